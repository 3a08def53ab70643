"""Conformer pool growth: microseconds per structure for every way structures enter a pool, at
10,000 and 100,000 structures of 50 atoms. Linear growth shows as a per-structure time that stays
about the same from the small pool to the large one (ratio near 1).

1. include_from_xyz, one call per structure, into an empty pool.
2. include_from_file of a multi-structure XYZ file (written by `save`) into an empty pool.
3. include_subset, one structure per call, from a full pool into an empty one.
4. filter(..., inplace=False), which copies the pool and keeps every structure.

The last lines are the table rows (JSON, one per way of adding) that run_all.py adds to the summary.
Run after `make build`:  .venv/bin/python benchmarks/bench_confpool.py [sizes, e.g. 10000,100000]
"""
import contextlib
import io
import json
import pathlib
import sys
import tempfile

import numpy as np

from pluvo_base import Confpool
from timing import timed

ATOMS = 50
SIZES = [10_000, 100_000]
# Growth is linear when the per-structure time of the largest pool stays within this factor of
# the smallest one's.
GROWTH_LIMIT = 2.0


def fill_from_arrays(coords):
    pool = Confpool()
    add = pool.include_from_xyz
    # The first structure's status line ("initialized with 50 atoms") is not part of the figures.
    with contextlib.redirect_stdout(io.StringIO()):
        seconds, _ = timed(lambda: [add(xyz, "E=-1.0") for xyz in coords])
    return seconds, pool


def measure(n, tmp):
    coords = np.random.default_rng(n).normal(size=(n, ATOMS, 3))
    per = {}
    seconds, source = fill_from_arrays(coords)
    per["include_from_xyz"] = seconds / n
    source.atom_symbols = ["C"] * ATOMS

    path = tmp / f"pool_{n}.xyz"
    source.save(str(path))
    pool = Confpool()
    seconds, added = timed(lambda: pool.include_from_file(str(path)))
    assert added == n and len(pool) == n
    per["include_from_file"] = seconds / n
    path.unlink()

    target = Confpool()
    seconds, _ = timed(lambda: [target.include_subset(source, [i]) for i in range(n)])
    assert len(target) == n
    per["include_subset"] = seconds / n

    seconds, result = timed(lambda: source.filter(lambda m: True, inplace=False))
    assert len(result["Object"]) == n
    per["filter_copy"] = seconds / n
    return per


def table_row(name, sizes, figures):
    """The summary-table row of one way of adding, from its microseconds per structure."""
    ratio = figures[-1] / figures[0]
    verdict = "met" if ratio <= GROWTH_LIMIT else "NOT met"
    return {"benchmark": "conformer pool: us per structure", "case": f"{name} ({ATOMS} atoms)",
            "figure": "; ".join(f"{n:,}: {f:.2f} us" for n, f in zip(sizes, figures)), "compared": "", "ratio": "",
            "target": f"linear: {sizes[-1]:,} within {GROWTH_LIMIT:g}x of {sizes[0]:,} {verdict} ({ratio:.2f}x)"}


def main():
    sizes = sorted(int(s) for s in sys.argv[1].split(",")) if len(sys.argv) > 1 else SIZES
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            results[n] = measure(n, pathlib.Path(tmp))
    paths = list(results[sizes[0]])
    figures = {name: [results[n][name] * 1e6 for n in sizes] for name in paths}
    print(f"{'path':18s}" + "".join(f"{n:>14,d}" for n in sizes) + "   us per structure; ratio last/first")
    for name in paths:
        print(f"{name:18s}" + "".join(f"{f:14.2f}" for f in figures[name]) +
              f"   {figures[name][-1] / figures[name][0]:.2f}")
    for name in paths:
        print(json.dumps(table_row(name, sizes, figures[name])))


if __name__ == "__main__":
    main()
