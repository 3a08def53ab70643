"""The example's duplicate removal on its bundled macrocycle (macrolactone14, 50 atoms):
heavy-atom RMSD over the automorphisms of the molecule's own bond graph, proper rotations only,
cutoff 0.5 A, against the former way (every atom, bonds guessed from structure 0's distances).

Run after `make build`:  .venv/bin/python benchmarks/bench_duplicates.py [tries]
The last line is the table row (JSON) that run_all.py adds to the summary.
"""
import json
import pathlib
import sys

import numpy as np

from timing import timed

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import macrocycle_conformers as example  # noqa: E402

TRIES = example.DEFAULT_TRIES  # as `make demo` runs it


def conformer_pool(mol, tries):
    conformers, _ = example.sample(mol, tries, np.random.default_rng(example.SEED))
    pool = example.pool_with_symbols(mol.get_symbols())
    for number, xyz in enumerate(conformers):
        pool.include_from_xyz(xyz, f"conformer {number}")
    return pool


def all_atoms(pool):
    """The former removal: every atom, bonds from structure 0's distances."""
    pool.generate_connectivity(0)
    pool.generate_isomorphisms()
    stats = pool.rmsd_filter(example.RMSD_CUTOFF, mirror_match=False, inplace=False)
    return stats["Object"], stats["DelCount"]


def main():
    tries = int(sys.argv[1]) if len(sys.argv) > 1 else TRIES
    mol = example.load(example.DEFAULT_SDF)
    pool = conformer_pool(mol, tries)
    seconds, (unique, _) = timed(lambda: example.remove_duplicates(pool, mol.molgraph_access()))
    heavy = pool.get_num_isomorphisms()
    old_seconds, (old_unique, _) = timed(lambda: all_atoms(pool))
    every = pool.get_num_isomorphisms()
    case = f"macrolactone14, {len(pool):,} conformers of {tries:,} tries"
    figure = f"{seconds:.2f} s, {len(unique)} unique (heavy atoms, {heavy} automorphisms)"
    compared = (f"all atoms, bonds from distances: {old_seconds:.2f} s, {len(old_unique)} unique"
                f" ({every} automorphisms)")
    print(f"{case}: {figure}; {compared}")
    print(json.dumps({"benchmark": "example duplicate removal", "case": case, "figure": figure,
                      "compared": compared, "ratio": f"{old_seconds / seconds:,.1f}x", "target": ""}))


if __name__ == "__main__":
    main()
