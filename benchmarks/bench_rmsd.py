"""RMSD speed on one core.

1. Microseconds per automorphism evaluation (RMSD matrix time / (pairs x automorphisms)) for
   molecules of about 20, 50 and 100 atoms, and the cost of one exact Kabsch evaluation.
2. The RMSD matrix of 100 conformers of a drug-sized molecule (about 2,000 automorphisms),
   spot-checked against a numpy brute force over every automorphism.
3. rmsd_filter on 10,000 structures with planted duplicates and an energy window.

Run after `make build`:  .venv/bin/python benchmarks/bench_rmsd.py
"""
import pathlib
import time

import numpy as np

from pluvo.pyutils.qatil import moltopology
from pluvo_base import Confpool

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
RNG = np.random.default_rng(2024)


def load(name):
    pool = Confpool()
    pool.include_from_file(str(DATA / f"{name}.xyz"))
    pool.generate_connectivity(0)
    pool.generate_isomorphisms()
    return pool


def automorphisms(pool):
    return moltopology.generate_isomorphisms(pool.get_connectivity())


def with_automorphisms(pool, perms):
    """Gives the pool these automorphisms through the topology module's entry point."""
    original = moltopology.generate_isomorphisms
    moltopology.generate_isomorphisms = lambda graph: perms
    try:
        pool.generate_isomorphisms()
    finally:
        moltopology.generate_isomorphisms = original


def best_time(call, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def union_pool(names):
    """One structure per conformer number made of several molecules side by side; its
    automorphisms are those of each molecule with the others fixed."""
    parts = [load(name) for name in names]
    count = min(len(p) for p in parts)
    pool = Confpool()
    for k in range(count):
        blocks = [p[k].xyz + [40.0 * c, 0.0, 0.0] for c, p in enumerate(parts)]
        pool.include_from_xyz(np.vstack(blocks), f"union {k}")
    pool.atom_symbols = [s for p in parts for s in p.atom_symbols]
    pool.generate_connectivity(0)
    total = len(pool.atom_symbols)
    perms = [list(range(total))]
    offset = 0
    for part in parts:
        for q in automorphisms(part)[1:]:
            p = list(range(total))
            p[offset:offset + len(q)] = [offset + x for x in q]
            perms.append(p)
        offset += len(part.atom_symbols)
    with_automorphisms(pool, perms)
    return pool


def per_automorphism(label, pool):
    n, k = len(pool), pool.get_num_isomorphisms()
    pairs = n * (n + 1) // 2
    elapsed = best_time(pool.get_rmsd_matrix)
    exact = Confpool(pool)
    with_automorphisms(exact, [list(range(len(pool.atom_symbols)))])
    exact_elapsed = best_time(exact.get_rmsd_matrix)
    print(f"{label:<42} atoms {len(pool.atom_symbols):>3}  automorphisms {k:>6}  "
          f"{1e6 * elapsed / (pairs * k):6.3f} us per automorphism  "
          f"(exact evaluation alone {1e6 * exact_elapsed / pairs:5.2f} us)")


def variants(pool, count, noise):
    """`count` more conformers: moved, rotated, renumbered by an automorphism and jittered."""
    perms = automorphisms(pool)
    base = [m.xyz for m in pool]
    for k in range(count):
        xyz = base[k % len(base)][perms[RNG.integers(len(perms))]]
        rotation = np.linalg.qr(RNG.normal(size=(3, 3)))[0]
        rotation *= np.linalg.det(rotation)
        xyz = xyz @ rotation + RNG.normal(size=3) + RNG.normal(scale=noise, size=xyz.shape)
        pool.include_from_xyz(xyz, f"variant {k}")


def brute_force(first, second, perms, nodes):
    a = first[nodes] - first[nodes].mean(axis=0)
    b = second[perms]
    b = b - b.mean(axis=1, keepdims=True)
    u, _, vt = np.linalg.svd(np.einsum("ir,kic->krc", a, b))
    residual = np.einsum("ir,krc->kic", a, u @ vt) - b
    return np.sqrt((residual ** 2).sum(axis=(1, 2)) / len(nodes)).min()


def drug_matrix():
    pool = load("cyclooctyl_ethyl_phenyl")
    variants(pool, 80, 0.15)
    elapsed = best_time(pool.get_rmsd_matrix, repeats=1)
    matrix = pool.get_rmsd_matrix()
    perms = np.array(automorphisms(pool))
    nodes = np.array(list(pool.get_connectivity().nodes()))
    checked = [(int(i), int(j)) for i, j in RNG.integers(len(pool), size=(25, 2))]
    deviation = max(abs(matrix[i, j] - brute_force(pool[i].xyz, pool[j].xyz, perms, nodes)) for i, j in checked)
    n = len(pool)
    print(f"RMSD matrix, {n} conformers of cyclooctyl_ethyl_phenyl ({len(pool.atom_symbols)} atoms, "
          f"{len(perms)} automorphisms): {elapsed:.3f} s, {1e3 * elapsed / (n * (n + 1) // 2):.3f} ms per pair; "
          f"largest deviation from numpy over {len(checked)} pairs {deviation:.1e}")


def planted_filter(unique=2000, duplicates=8000):
    source = load("ethylbenzene")
    perms = automorphisms(source)
    base = [m.xyz for m in source]
    structures, energies = [], []
    # Distinct structures (the first one undistorted: it gives the bond graph), then
    # duplicates of them: moved, rotated, renumbered by an automorphism and jittered.
    for k in range(unique):
        noise = 0.0 if k == 0 else 0.1
        structures.append(base[k % len(base)] + RNG.normal(scale=noise, size=base[0].shape))
        energies.append(RNG.uniform(0.0, 40.0))
    for _ in range(duplicates):
        k = int(RNG.integers(unique))
        rotation = np.linalg.qr(RNG.normal(size=(3, 3)))[0]
        rotation *= np.linalg.det(rotation)
        xyz = structures[k][perms[RNG.integers(len(perms))]] @ rotation + RNG.normal(size=3)
        structures.append(xyz + RNG.normal(scale=0.005, size=xyz.shape))
        energies.append(energies[k] + RNG.normal(scale=0.01))
    order = np.concatenate([np.arange(unique), unique + RNG.permutation(duplicates)])
    pool = Confpool()
    for k in order:
        pool.include_from_xyz(structures[k], f"{energies[k]:.6f}")
    pool.atom_symbols = source.atom_symbols
    pool.generate_connectivity(0)
    pool.generate_isomorphisms()
    pool.float_from_descr("E", 1)
    start = time.perf_counter()
    stats = pool.rmsd_filter(0.1, energy_threshold=1.0, energy_key="E")
    elapsed = time.perf_counter() - start
    assert stats["DelCount"] == duplicates
    print(f"rmsd_filter, {unique + duplicates} ethylbenzene structures ({duplicates} planted duplicates, "
          f"{pool.get_num_isomorphisms()} automorphisms, energy window 1.0): {elapsed:.3f} s, "
          f"deleted {stats['DelCount']}, {stats['NRMSDCalcs']} RMSD evaluations "
          f"({1e6 * elapsed / max(stats['NRMSDCalcs'], 1):.2f} us each), {stats['NSkipped']} pairs skipped")


def main():
    per_automorphism("cyclohexane", load("cyclohexane"))
    per_automorphism("benzo_macrocycle14", load("benzo_macrocycle14"))
    per_automorphism("benzo_macrocycle14 + cyclooctyl_ethyl_phenyl + butane",
                     union_pool(["benzo_macrocycle14", "cyclooctyl_ethyl_phenyl", "butane"]))
    drug_matrix()
    planted_filter()


if __name__ == "__main__":
    main()
