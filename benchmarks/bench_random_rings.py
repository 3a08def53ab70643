"""Loop closure on random rings: each ring's own geometry must be among its closures.

Each ring is an open chain of N atoms (N from 6 to 30) with bond lengths of 1.3-1.6 A,
valence angles of 100-125 degrees and uniform dihedrals, closed by the bond from its
last atom to its first as measured. A random valid axial triple is solved; every other
ring dihedral is variable and keeps its own value. The closures are checked here, with
numpy alone: lengths, angles and the variable dihedrals against the ring's own (1e-6 A
and rad), no two closures within 1e-6 A of each other, and the ring itself among them.

    .venv/bin/python benchmarks/bench_random_rings.py [--rings 100000] [--seed 1] [--jobs 4]

The last line is the JSON row that benchmarks/run_all.py puts in its summary table.
"""
import argparse
import json
import multiprocessing
import time

import numpy as np

import pluvo_base

TOLERANCE = 1e-6
DEG = 180.0 / np.pi


def dihedrals_of(xyz):
    """IUPAC dihedrals (radians) of the ring bonds p -> p+1, measured with atan2."""
    a, b, c, d = (np.roll(xyz, -k, axis=0) for k in (-1, 0, 1, 2))
    b1 = c - b
    b1 /= np.linalg.norm(b1, axis=1)[:, None]
    v = (a - b) - np.sum((a - b) * b1, axis=1)[:, None] * b1
    w = (d - c) - np.sum((d - c) * b1, axis=1)[:, None] * b1
    return np.arctan2(np.sum(np.cross(b1, v) * w, axis=1), np.sum(v * w, axis=1))


def internals(xyz):
    """Lengths of bonds p -> p+1, angles at p and dihedrals of bonds p -> p+1 (radians)."""
    forward = np.roll(xyz, -1, axis=0) - xyz
    backward = np.roll(xyz, 1, axis=0) - xyz
    lengths = np.linalg.norm(forward, axis=1)
    angles = np.arctan2(np.linalg.norm(np.cross(backward, forward), axis=1), np.sum(backward * forward, axis=1))
    return lengths, angles, dihedrals_of(xyz)


def open_chain(rng, n):
    lengths = rng.uniform(1.3, 1.6, n - 1)
    angles = np.radians(rng.uniform(100.0, 125.0, n - 2))
    torsions = rng.uniform(-np.pi, np.pi, n - 3)
    xyz = np.zeros((n, 3))
    xyz[1] = [lengths[0], 0.0, 0.0]
    xyz[2] = xyz[1] + lengths[1] * np.array([-np.cos(angles[0]), np.sin(angles[0]), 0.0])
    for k in range(3, n):
        a, b, c = xyz[k - 3], xyz[k - 2], xyz[k - 1]
        bc = (c - b) / np.linalg.norm(c - b)
        normal = np.cross(b - a, bc)
        normal /= np.linalg.norm(normal)
        across = np.cross(normal, bc)
        ang, dih = angles[k - 2], torsions[k - 3]
        xyz[k] = c + lengths[k - 1] * (-np.cos(ang) * bc + np.sin(ang) * (np.cos(dih) * across + np.sin(dih) * normal))
    return xyz


def axial_triple(rng, n):
    """Three ring positions with at least one atom between each two."""
    while True:
        triple = np.sort(rng.choice(n, 3, replace=False))
        gaps = (triple[1] - triple[0], triple[2] - triple[1], n - triple[2] + triple[0])
        if min(gaps) >= 2:
            return [int(a) for a in triple]


def wrapped(x):
    return np.abs(np.angle(np.exp(1j * x)))


def check_ring(rng):
    """(own ring found, has a duplicate pair, closures failing the check, closure count)."""
    n = int(rng.integers(6, 31))
    xyz = open_chain(rng, n)
    lengths, angles, own = internals(xyz)
    axial = axial_triple(rng, n)
    solved = sorted({(a - 1) % n for a in axial} | set(axial))
    variable = [p for p in range(n) if p not in solved]
    pairs = lambda bonds: [(p, (p + 1) % n) for p in bonds]
    solver = pluvo_base.TLCExtSolver.initialize(
        n, {"solved": pairs(solved), "variable": pairs(variable), "fixed": []}, axial,
        params=[list(lengths), list(angles), []])
    count = solver.solve([-own[p] * DEG for p in variable])  # ring values take the sign opposite to IUPAC
    closures = []
    for i in range(count):
        out = np.zeros((n, 3))
        solver.set_solution(out, i)
        closures.append(out)
    failing, found = 0, False
    for c in closures:
        l2, a2, d2 = internals(c)
        bad = (np.max(np.abs(l2 - lengths)) > TOLERANCE or np.max(np.abs(a2 - angles)) > TOLERANCE
               or np.max(wrapped(d2[variable] - own[variable]), initial=0.0) > TOLERANCE)
        failing += int(bad)
        found = found or np.max(wrapped(d2 - own)) < TOLERANCE
    duplicate = any(np.max(np.abs(closures[i] - closures[j])) < TOLERANCE
                    for i in range(count) for j in range(i))
    return found, duplicate, failing, count


def run_chunk(args):
    seed, rings = args
    rng = np.random.default_rng(seed)
    lost = duplicates = failing = closures = 0
    for _ in range(rings):
        found, duplicate, bad, count = check_ring(rng)
        lost += int(not found)
        duplicates += int(duplicate)
        failing += bad
        closures += count
    return lost, duplicates, failing, closures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rings", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    chunks = 100
    sizes = [args.rings // chunks + (1 if i < args.rings % chunks else 0) for i in range(chunks)]
    start = time.perf_counter()
    with multiprocessing.Pool(args.jobs) as pool:
        results = pool.map(run_chunk, [(args.seed * 1000003 + i, s) for i, s in enumerate(sizes) if s])
    lost, duplicates, failing, closures = (sum(r[k] for r in results) for k in range(4))
    print(f"random rings: {args.rings:,} (N 6-30, seed {args.seed}), {closures:,} closures, "
          f"{time.perf_counter() - start:.0f} s")
    print(f"own ring lost: {lost} (target at most 1)")
    print(f"rings with a duplicate closure: {duplicates} (target 0)")
    print(f"closures failing the independent check at {TOLERANCE:g}: {failing} (target 0)")
    met = lost <= 1 and duplicates == 0 and failing == 0
    print(json.dumps({
        "benchmark": "random rings: own geometry among the closures",
        "case": f"{args.rings:,} rings of 6-30 atoms, seed {args.seed}",
        "figure": f"own ring lost {lost}; rings with a duplicate closure {duplicates}; "
                  f"closures failing the check at {TOLERANCE:g}: {failing} ({closures:,} closures)",
        "compared": "", "ratio": "",
        "target": f"lost <= 1, duplicates 0, failing 0: {'met' if met else 'NOT met'}"}))


if __name__ == "__main__":
    main()
