"""RDKit's side of the conformer-generation comparison (runs in the benchmark environment).

ETKDGv3 with macrocycle torsions on, one thread, on the given SDF files; a conformer is valid
when it passes the module's overlap rule (clash.py). CPU time counts the embedding only.
Prints one JSON record per file. Driven by run_all.py:
    .venv-bench/bin/python benchmarks/bench_rdkit_conformers.py --radii radii.json [--seconds S] SDF...
"""
import argparse
import json
import pathlib
import sys
import time

from rdkit import Chem, rdBase
from rdkit.Chem import AllChem

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from clash import ClashRule  # noqa: E402

FIRST_BATCH = 10  # conformers of the first call; later calls fill the rest of the time
# RDKit seeds conformer k of a batch from the batch seed plus k: batches far apart never overlap.
SEED_STEP = 100003


def etkdg(seed):
    params = AllChem.ETKDGv3()
    params.useMacrocycleTorsions = True
    params.numThreads = 1
    params.randomSeed = seed
    return params


def write_xyz(path, mol, conformers):
    symbols = [atom.GetSymbol() for atom in mol.GetAtoms()]
    lines = []
    for number, xyz in enumerate(conformers):
        lines += [str(len(symbols)), f"ETKDGv3 conformer {number}"]
        lines += [f"{s:>2}  {x:12.8f}  {y:12.8f}  {z:12.8f}" for s, (x, y, z) in zip(symbols, xyz)]
    pathlib.Path(path).write_text("\n".join(lines) + "\n")


def bench(path, radii, seconds, keep, seed=1):
    mol = Chem.MolFromMolFile(str(path), removeHs=False)
    bonds = [(b.GetBeginAtomIdx(), b.GetEndAtomIdx()) for b in mol.GetBonds()]
    rule = ClashRule([a.GetSymbol() for a in mol.GetAtoms()], bonds, radii)
    generated = valid = 0
    cpu = 0.0
    kept = []
    batch = FIRST_BATCH
    while cpu < seconds:
        work = Chem.Mol(mol)
        start = time.process_time()
        ids = AllChem.EmbedMultipleConfs(work, batch, etkdg(seed))
        cpu += time.process_time() - start
        seed += SEED_STEP
        for cid in ids:
            xyz = work.GetConformer(cid).GetPositions()
            generated += 1
            if rule.clash_free(xyz):
                valid += 1
                if len(kept) < keep:
                    kept.append(xyz)
        # Each call pays a set-up of several milliseconds (about half a conformer of a
        # 12-ring): few large calls, as a user would make, keep it out of the rate.
        batch = max(FIRST_BATCH, round(generated / cpu * (seconds - cpu)))
    return {"generated": generated, "valid": valid, "cpu_s": cpu}, mol, kept


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sdf", nargs="+")
    parser.add_argument("--radii", required=True, help="JSON file: element symbol to radius")
    parser.add_argument("--seconds", type=float, default=5.0, help="CPU seconds per file")
    parser.add_argument("--xyz-dir", help="write up to --keep valid conformers per file here")
    parser.add_argument("--keep", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1, help="seed of the first batch")
    args = parser.parse_args()
    radii = json.loads(pathlib.Path(args.radii).read_text())
    for path in args.sdf:
        record, mol, kept = bench(path, radii, args.seconds, args.keep, args.seed)
        if args.xyz_dir:
            write_xyz(pathlib.Path(args.xyz_dir) / (pathlib.Path(path).stem + ".xyz"), mol, kept)
        record.update(file=str(path), tool=f"RDKit {rdBase.rdkitVersion} ETKDGv3")
        print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main()
