"""Recorder of apply_ps results for the bit-for-bit regression test (tests/test_apply_golden.py).

For each fixture a fresh molecule takes a fixed series of DOF value sets: mostly random values
in (-pi, pi] with a random closure per flexible ring, some replays of an earlier try with the
closures it chose, some given closure indices (which may not exist) and some values outside
(-pi, pi]. Per try it keeps the status (-1 for a raised error), the discrete values after the call
and a digest of `get_xyz` (for some tries the coordinates themselves). The random closures come
from the molecule's own engine, so the chosen indices also pin down its sequence of draws.

The stored results were written once with

    .venv/bin/python tests/apply_golden.py

Rewrite them only for a deliberate change of results; speed work must leave them as they are.
They hold for IEEE double arithmetic without contraction and the C library's trigonometry of the
machine that wrote them: `libm_digest` tells whether that library gives the same bits here.
"""
import base64
import hashlib
import json
import math
import pathlib
import random
import struct

import networkx as nx
import numpy as np

import pluvo_base
from pluvo import strategy

DATA = pathlib.Path(__file__).resolve().parent / "data"
GOLDEN = DATA / "apply_golden.json"

# (case name, SDF file, tries, reconfigure changes or None)
CASES = [
    ("butane", "butane.sdf", 200, None),
    ("dodecane", "dodecane.sdf", 200, None),
    ("cyclohexane", "cyclohexane.sdf", 300, None),
    ("cyclononane", "cyclononane.sdf", 300, None),
    ("cyclodecene_trans", "cyclodecene_trans.sdf", 300, None),
    ("cyclododecane", "cyclododecane.sdf", 300, None),
    ("ethyl_lactone14", "ethyl_lactone14.sdf", 300, None),
    ("macrolactone14", "macrolactone14.sdf", 300, None),
    ("fused_10_10", "fused_10_10.sdf", 300, None),
    ("spiro_8_8", "spiro_8_8.sdf", 300, None),
    ("benzo_macrocycle14", "benzo_macrocycle14.sdf", 300, None),
    ("cyclooctyl_ethyl_phenyl", "cyclooctyl_ethyl_phenyl.sdf", 300, None),
    # Exocyclic bonds and angles of ring atoms and a chain bond changed after the build.
    (
        "cyclooctyl_ethyl_phenyl_reconfigured",
        "cyclooctyl_ethyl_phenyl.sdf",
        300,
        {
            "bonds": {"items": [(2, 20), (0, 1)], "values": [1.2, 1.62]},
            "vangles": {"items": [(21, 3, 22), (16, 0, 17)], "values": [1.75, 1.95]},
        },
    ),
]
FULL_EVERY = 25  # tries whose coordinates are kept whole


def digest(data):
    return hashlib.blake2b(data, digest_size=8).hexdigest()


def libm_digest():
    """Digest of the C library's sin, cos, tan, acos, atan and atan2 over a fixed spread of arguments.

    glibc picks its implementations by CPU and their last bits may differ between variants;
    Python's math module calls the same functions as the compiled module.
    """
    values = []
    for i in range(2000):
        x = -3.5 + i * 0.0035123456789
        c = math.cos(x)
        values += [math.sin(x), c, math.tan(x * 0.4), math.acos(c * 0.999), math.atan(x), math.atan2(x, c)]
    return digest(struct.pack(f"<{len(values)}d", *values))


def build(sdf, changes):
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(DATA / sdf), nx, strategy)
    if changes:
        mol.reconfigure(changes)
    return mol


def run_case(name, sdf, tries, changes):
    """The record of one case: per try its status, discrete values after the call and xyz digest."""
    mol = build(sdf, changes)
    _, ps = mol.get_ps()
    _, discrete = mol.get_discrete_ps()
    rng = random.Random(name)
    statuses, closures, digests, full, seen = [], [], [], {}, []
    for i in range(tries):
        kind = i % 10
        values = [math.pi - rng.random() * 2.0 * math.pi for _ in range(len(ps))]
        chosen = [-1] * len(discrete)
        if kind == 7 and seen:
            # A replay: an earlier try's values with the closures it took.
            values, chosen = seen[rng.randrange(len(seen))]
        elif kind == 8:
            chosen = [rng.randrange(4) for _ in range(len(discrete))]
        elif kind == 9:
            values = [v * 3.0 for v in values]
        ps[:] = values
        discrete[:] = chosen
        try:
            status = mol.apply_ps()
        except RuntimeError:
            status = -1
        after = [int(v) for v in discrete]
        if status == 0:
            seen.append((values, after))
        xyz = np.ascontiguousarray(mol.get_xyz(), dtype="<f8").tobytes()
        statuses.append(status)
        closures.append(after)
        digests.append(digest(xyz))
        if i % FULL_EVERY == 0:
            full[str(i)] = base64.b64encode(xyz).decode("ascii")
    return {"status": statuses, "discrete": closures, "xyz_digest": digests, "xyz": full}


def main():
    record = {"libm_digest": libm_digest(), "cases": {}}
    for name, sdf, tries, changes in CASES:
        record["cases"][name] = run_case(name, sdf, tries, changes)
        counts = {s: record["cases"][name]["status"].count(s) for s in (-1, 0, 1, 2, 3, 4)}
        print(f"{name:40s} {counts}")
    GOLDEN.write_text(json.dumps(record, separators=(",", ":")) + "\n")
    print(f"written {GOLDEN} ({GOLDEN.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
