"""The module's side of the comparisons with RDKit and spyrmsd (run_all.py drives them).

Conformers: the sampling loop of the example script (random DOF values, random closures,
`apply_ps`, `get_xyz` of the valid ones) for a CPU budget; every status-0 conformer is checked
again afterwards, outside the clock, with the overlap rule that the RDKit side uses.
RMSD: `MolProxy.rmsd` with proper rotations only, over the automorphisms of the pool's
connectivity graph, on the very pairs that the other tools evaluated.
"""
import contextlib
import io
import pathlib
import sys
import time

import numpy as np

import pluvo_base

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))
import macrocycle_conformers as example  # noqa: E402
from clash import ClashRule  # noqa: E402

CHUNK = 500  # tries between looks at the clock


def sdf_bonds(path):
    """The 0-based bonds of a V2000 molfile."""
    lines = pathlib.Path(path).read_text().splitlines()
    natoms, nbonds = int(lines[3][0:3]), int(lines[3][3:6])
    block = lines[4 + natoms:4 + natoms + nbonds]
    return [(int(line[0:3]) - 1, int(line[3:6]) - 1) for line in block]


def conformer_rate(sdf, seconds, seed=2024):
    """Tries, status counts, valid conformers and CPU seconds of the sampling loop."""
    mol = example.load(sdf)
    rng = np.random.default_rng(seed)
    tries, valid, statuses, cpu = 0, [], {}, 0.0
    while cpu < seconds:
        start = time.process_time()
        found, counts = example.sample(mol, CHUNK, rng)
        cpu += time.process_time() - start
        tries += CHUNK
        valid += found
        for status, count in counts.items():
            statuses[status] = statuses.get(status, 0) + count
    # The module's radius multiplier is 0.5 at load, the scale that ClashRule uses.
    rule = ClashRule(mol.get_symbols(), sdf_bonds(sdf), pluvo_base.get_vdw_radii())
    rejected = sum(not rule.clash_free(xyz) for xyz in valid)
    return {
        "tries": tries, "valid": len(valid), "cpu_s": cpu, "statuses": statuses,
        "clash_rejected": rejected, "atoms": len(mol.get_symbols()),
        "flexible_rings": mol.get_num_flexible_rings(), "rigid_rings": mol.get_num_rigid_rings(),
        "dofs": len(mol.get_ps()[1]), "conformers": valid,
    }


def write_xyz(path, symbols, conformers, limit):
    pool = pluvo_base.Confpool()
    with contextlib.redirect_stdout(io.StringIO()):  # the pool's note on its empty symbols
        for number, xyz in enumerate(conformers[:limit]):
            pool.include_from_xyz(xyz, f"conformer {number}")
    pool.atom_symbols = list(symbols)
    pool.save(str(path))


def rmsd_pairs(sdf, xyz, pairs, min_seconds=0.5):
    """RMSD of each pair and CPU seconds per pair, with the automorphism count."""
    pool = pluvo_base.Confpool()
    pool.include_from_file(str(xyz))
    pool.generate_connectivity(0)
    graph = pool.get_connectivity()
    found = {tuple(sorted(edge)) for edge in graph.edges()}
    if found != {tuple(sorted(bond)) for bond in sdf_bonds(sdf)}:
        raise RuntimeError(f"{xyz}: bonds guessed from distances differ from {sdf}")
    automorphisms = pool.generate_isomorphisms()
    views = list(pool)
    values = [views[i].rmsd(views[j], mirror_match=False)[0] for i, j in pairs]
    rounds, cpu = 0, 0.0
    while cpu < min_seconds:
        start = time.process_time()
        for i, j in pairs:
            views[i].rmsd(views[j], mirror_match=False)
        cpu += time.process_time() - start
        rounds += 1
    return {"values": values, "seconds_per_pair": cpu / (rounds * len(pairs)),
            "automorphisms": automorphisms, "atoms": len(pool.atom_symbols)}
