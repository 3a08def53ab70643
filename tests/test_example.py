"""The example script on the bundled macrocycle with a small budget: it runs, reports a summary
that adds up, and saves valid conformers no two of which are duplicates."""
import itertools
import math
import pathlib
import re
import subprocess
import sys

import pytest

import pluvo_base

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "examples" / "macrocycle_conformers.py"
SDF = ROOT / "examples" / "data" / "macrolactone14.sdf"
TRIES = 300


def sdf_atoms_and_bonds(path):
    lines = path.read_text().splitlines()
    natoms, nbonds = int(lines[3][0:3]), int(lines[3][3:6])
    atoms = [line.split() for line in lines[4:4 + natoms]]
    symbols = [atom[3] for atom in atoms]
    xyz = [[float(value) for value in atom[:3]] for atom in atoms]
    bonds = [(int(line[0:3]) - 1, int(line[3:6]) - 1) for line in lines[4 + natoms:4 + natoms + nbonds]]
    return symbols, xyz, bonds


@pytest.mark.parametrize(
    "arguments, saved",
    [([], "macrolactone14_conformers.xyz"), ([str(SDF), "--output", "out/c.xyz"], "out/c.xyz")],
    ids=["bundled-defaults", "explicit-arguments"],
)
def test_example_saves_unique_valid_conformers(arguments, saved, tmp_path):
    (tmp_path / "out").mkdir()
    done = subprocess.run([sys.executable, str(SCRIPT), "--tries", str(TRIES), *arguments],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    shares = [float(share) for share in re.findall(r"^  .*?(\d+\.\d)%$", out, flags=re.M)]
    assert len(shares) == 5 and math.isclose(sum(shares), 100.0, abs_tol=0.3)
    valid = int(re.search(r"^valid conformers +(\d+)", out, flags=re.M).group(1))
    line = re.search(r"^unique conformers +(\d+) \(\d+ within ([\d.]+) A", out, flags=re.M)
    unique, cutoff = int(line.group(1)), float(line.group(2))
    assert 0 < unique <= valid <= TRIES
    assert f"saved to            {saved}" in out

    pool = pluvo_base.Confpool()
    assert pool.include_from_file(str(tmp_path / saved)) == unique
    symbols, start, bonds = sdf_atoms_and_bonds(SDF)
    assert pool.atom_symbols == symbols
    lengths = [math.dist(start[a], start[b]) for a, b in bonds]
    for view in pool:
        assert [view.l(a + 1, b + 1) for a, b in bonds] == pytest.approx(lengths, abs=1e-5)
    pool.generate_connectivity(0)
    pool.generate_isomorphisms()
    matrix = pool.get_rmsd_matrix(mirror_match=False)
    for i, j in itertools.combinations(range(len(pool)), 2):
        assert matrix[i][j] >= cutoff
