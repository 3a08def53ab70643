"""Conformers of a drug-like macrocycle from random dihedrals and analytic ring closure.

    .venv/bin/python examples/macrocycle_conformers.py [SDF] [--tries N] [--output XYZ]

Each try gives every free dihedral a random value in (-pi, pi] and lets `apply_ps` close each
flexible ring by loop closure, taking one of its closures at random. The valid (status 0)
conformers go into a `Confpool`, near-duplicates are removed by RMSD over the automorphisms of
the molecular graph, and the rest is saved as one multi-structure XYZ file.
"""
import argparse
import collections
import math
import pathlib
import sys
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


def unique_pool(conformers, symbols):
    """A pool of the conformers without near-duplicates, and the number removed."""
    pool = pluvo_base.Confpool()
    for number, xyz in enumerate(conformers):
        pool.include_from_xyz(xyz, f"conformer {number}")
    pool.atom_symbols = symbols
    if len(pool) == 0:
        return pool, 0
    pool.generate_connectivity(0)
    pool.generate_isomorphisms()
    # The molecule is chiral: a mirror image is another conformer, not a duplicate.
    stats = pool.rmsd_filter(RMSD_CUTOFF, mirror_match=False)
    return pool, stats["DelCount"]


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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sdf", nargs="?", default=DEFAULT_SDF, help="V2000 SDF with hydrogens")
    parser.add_argument("--tries", type=int, default=DEFAULT_TRIES)
    parser.add_argument("--output", help="XYZ file (default: <SDF name>_conformers.xyz)")
    args = parser.parse_args(argv)
    output = pathlib.Path(args.output or pathlib.Path(args.sdf).stem + "_conformers.xyz")

    mol = load(args.sdf)
    start = time.perf_counter()
    conformers, statuses = sample(mol, args.tries, np.random.default_rng(SEED),
                                  progress_bar(args.tries))
    seconds = time.perf_counter() - start
    print(f"removing duplicates among {len(conformers)} conformers", flush=True)
    pool, removed = unique_pool(conformers, mol.get_symbols())
    pool.save(str(output))

    print(f"tries               {args.tries}")
    for status, name in STATUS.items():
        print(f"  {name:33s} {statuses[status] / args.tries:6.1%}")
    print(f"valid conformers    {len(conformers)} ({len(conformers) / seconds:.0f} per second)")
    print(f"unique conformers   {len(pool)} ({removed} within {RMSD_CUTOFF} A RMSD removed)")
    print(f"saved to            {output}")


if __name__ == "__main__":
    main()
