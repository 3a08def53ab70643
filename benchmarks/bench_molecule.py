"""apply_ps speed: microseconds per call, share of each status and valid (status 0) conformers per
second, random DOF values in (-pi, pi] and a random closure for every flexible ring.

Run from the project root after `make build`: .venv/bin/python benchmarks/bench_molecule.py [calls]
"""
import collections
import math
import pathlib
import sys
import time

import networkx as nx
import numpy as np

import pluvo_base
from pluvo import strategy

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
ACYCLIC = ["butane.sdf", "dodecane.sdf"]  # 14 atoms, and a 38-atom chain
RINGS = ["cyclododecane.sdf", "ethyl_lactone14.sdf", "fused_10_10.sdf", "benzo_macrocycle14.sdf"]


def bench(name, calls, repeats=3):
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(DATA / name), nx, strategy)
    _, ps = mol.get_ps()
    _, discrete = mol.get_discrete_ps()
    rng = np.random.default_rng(2024)
    values = math.pi - rng.uniform(0.0, 2.0 * math.pi, (calls, len(ps)))
    best = math.inf
    for _ in range(repeats):
        statuses = collections.Counter()
        start = time.perf_counter()
        for row in values:
            ps[:] = row
            discrete[:] = -1
            statuses[mol.apply_ps()] += 1
        best = min(best, time.perf_counter() - start)
    # The same loop without apply_ps, to separate the cost of filling the arrays from Python.
    start = time.perf_counter()
    for row in values:
        ps[:] = row
        discrete[:] = -1
    fill = time.perf_counter() - start
    shares = "  ".join(f"{s}: {statuses[s] / calls:6.1%}" for s in range(5))
    print(
        f"{name:24s} atoms {len(mol.get_symbols()):3d}  DOFs {len(ps):3d}  rings {mol.get_num_flexible_rings()}+"
        f"{mol.get_num_rigid_rings()}  {best / calls * 1e6:8.2f} us/call (fill {fill / calls * 1e6:.2f})  "
        f"{shares}  valid/s {statuses[0] / best:9.0f}"
    )


if __name__ == "__main__":
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    for case in ACYCLIC + RINGS:
        bench(case, calls)
