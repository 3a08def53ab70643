"""apply_ps speed: microseconds per call and share of status 0, random DOF values in (-pi, pi].

Run from the project root after `make build`: .venv/bin/python benchmarks/bench_molecule.py
"""
import math
import pathlib
import sys
import time
import types

import networkx as nx
import numpy as np

import pluvo_base

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
CASES = ["butane.sdf", "dodecane.sdf"]  # 14 atoms, and a 38-atom chain


def bench(name, calls, repeats=5):
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(DATA / name), nx, types.ModuleType("strategy"))
    _, ps = mol.get_ps()
    rng = np.random.default_rng(2024)
    values = math.pi - rng.uniform(0.0, 2.0 * math.pi, (calls, len(ps)))
    best = math.inf
    for _ in range(repeats):
        ok = 0
        start = time.perf_counter()
        for row in values:
            ps[:] = row
            ok += mol.apply_ps() == 0
        best = min(best, time.perf_counter() - start)
    # The same loop without apply_ps, to separate the cost of filling the array from Python.
    start = time.perf_counter()
    for row in values:
        ps[:] = row
    fill = time.perf_counter() - start
    atoms = len(mol.get_symbols())
    print(
        f"{name:14s} atoms {atoms:3d}  DOFs {len(ps):3d}  "
        f"{best / calls * 1e6:7.2f} us/call (array fill {fill / calls * 1e6:.2f} us)  "
        f"status 0: {ok / calls:6.1%}"
    )


if __name__ == "__main__":
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    for case in CASES:
        bench(case, calls)
