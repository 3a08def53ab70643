"""Conformers of a drug-like macrocycle from random dihedrals and analytic ring closure.

    .venv/bin/python examples/macrocycle_conformers.py [SDF] [--tries N] [--output XYZ]

Each try gives every free dihedral a random value in (-pi, pi] and lets `apply_ps` close each
flexible ring by loop closure, taking one of its closures at random. The valid (status 0)
conformers go into a `Confpool`. Two conformers are duplicates when their heavy-atom RMSD, after
the best proper rotation and over the automorphisms of the molecule's own bond graph without its
hydrogens, is below 0.5 A; duplicates are removed and the rest is saved as one multi-structure
XYZ file. Should duplicate removal fail, every valid conformer is saved and the exit status is 1.
"""
import argparse
import collections
import math
import pathlib
import sys
import tempfile
import time

import networkx as nx
import numpy as np

import pluvo_base
from pluvo import strategy

DEFAULT_SDF = pathlib.Path(__file__).resolve().parent / "data" / "macrolactone14.sdf"
DEFAULT_TRIES = 10000
RMSD_CUTOFF = 0.5  # angstrom: closer conformers count as one
SEED = 2024
BLOCK = 1024  # tries whose random values are drawn together
STATUS = {
    0: "valid",
    1: "ring not closed",
    2: "ring not closed (roots rejected)",
    3: "van der Waals overlap",
    4: "geometry check failed",
}


def load(sdf):
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(sdf), nx, strategy)
    return mol


def sample(mol, tries, rng, progress=None):
    """Run `apply_ps` on `tries` random DOF values: the valid coordinates and the status counts."""
    _, dihedrals = mol.get_ps()  # free dihedrals in radians; apply_ps reads this very array
    _, closures = mol.get_discrete_ps()  # closure index per flexible ring
    closures[:] = -1  # a random closure each time
    apply_ps, get_xyz = mol.apply_ps, mol.get_xyz  # looked up once: the loop is the hot path
    conformers, status_list = [], []
    done = 0
    while done < tries:
        # Values for a block of tries at once: the same stream as one draw per try, cheaper.
        block = math.pi - rng.uniform(0.0, 2.0 * math.pi, (min(BLOCK, tries - done), len(dihedrals)))
        for values in block:  # each row in (-pi, pi]
            dihedrals[...] = values
            status = apply_ps()
            status_list.append(status)
            if status == 0:
                conformers.append(get_xyz())
            done += 1
            if progress:
                progress(done)
    return conformers, collections.Counter(status_list)


def pool_with_symbols(symbols):
    """An empty pool that knows its atoms: structures given as arrays then keep these symbols.

    The pool takes natoms and the symbols from the first structure of a file; the first array
    into a pool without them would leave empty symbols. So one placeholder structure is read
    from a file and deleted again.
    """
    pool = pluvo_base.Confpool()
    with tempfile.TemporaryDirectory() as folder:
        atoms = pathlib.Path(folder) / "atoms.xyz"
        atoms.write_text(f"{len(symbols)}\n\n" + "".join(f"{symbol} 0 0 0\n" for symbol in symbols))
        pool.include_from_file(str(atoms))
    del pool[0]
    return pool


def remove_duplicates(pool, molgraph):
    """The pool without near-duplicates (a filtered copy) and the number removed."""
    pool.generate_connectivity(0, graph=molgraph, ignore_elements=["H"])
    pool.generate_isomorphisms()
    # Proper rotations only: a mirror image of a chiral conformer is another conformer.
    stats = pool.rmsd_filter(RMSD_CUTOFF, mirror_match=False, inplace=False)
    return stats["Object"], stats["DelCount"]


def progress_bar(total, width=40):
    step = max(total // 100, 1)

    def show(done):
        if done % step == 0 or done == total:
            filled = width * done // total
            print(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total}", end="",
                  file=sys.stderr, flush=True)
            if done == total:
                print(file=sys.stderr)

    return show


def argument_error(tries, output):
    """What makes the arguments unusable, or None: checked before any sampling."""
    if tries < 1:
        return f"--tries must be 1 or more, got {tries}"
    if not output.parent.is_dir():
        return f"--output: directory {output.parent} does not exist"
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sdf", nargs="?", default=DEFAULT_SDF, help="V2000 SDF with hydrogens")
    parser.add_argument("--tries", type=int, default=DEFAULT_TRIES)
    parser.add_argument("--output", help="XYZ file (default: <SDF name>_conformers.xyz)")
    args = parser.parse_args(argv)
    output = pathlib.Path(args.output or pathlib.Path(args.sdf).stem + "_conformers.xyz")
    error = argument_error(args.tries, output)
    if error:
        print(f"{parser.prog}: error: {error}", file=sys.stderr)
        return 2

    mol = load(args.sdf)
    start = time.perf_counter()
    conformers, statuses = sample(mol, args.tries, np.random.default_rng(SEED),
                                  progress_bar(args.tries))
    seconds = time.perf_counter() - start
    pool = pool_with_symbols(mol.get_symbols())
    for number, xyz in enumerate(conformers):
        pool.include_from_xyz(xyz, f"conformer {number}")

    removed, failure, removal_seconds = 0, None, 0.0
    if conformers:
        print(f"removing duplicates among {len(conformers)} conformers", flush=True)
        start = time.perf_counter()
        try:
            pool, removed = remove_duplicates(pool, mol.molgraph_access())
        except Exception as error:  # the conformers are saved all the same
            failure = error
        removal_seconds = time.perf_counter() - start
        pool.save(str(output))
    else:
        print(f"no valid conformer in {args.tries} tries: {output} is left empty")
        output.write_text("")

    print(f"tries               {args.tries}")
    for status, name in STATUS.items():
        print(f"  {name:33s} {statuses[status] / max(args.tries, 1):6.1%}")
    print(f"valid conformers    {len(conformers)} ({len(conformers) / seconds:.0f} per second)")
    if conformers and failure is None:
        print(f"unique conformers   {len(pool)} ({removed} within {RMSD_CUTOFF} A heavy-atom RMSD"
              f" removed in {removal_seconds:.2f} s)")
    print(f"saved to            {output}")
    if failure is not None:
        print(f"duplicate removal failed after {removal_seconds:.2f} s: {failure}\n"
              f"all {len(pool)} valid conformers saved", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
