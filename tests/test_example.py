"""The example script with a small budget: it runs, reports a summary that adds up, and saves
valid conformers no two of which are duplicates by heavy-atom RMSD, even on a drug-sized
macrocycle; with no valid try, or when duplicate removal fails, it still leaves a file."""
import importlib.util
import itertools
import math
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import pluvo_base
from molcheck import (bond_lengths, graph_of, heavy_atom_automorphisms, heavy_atom_rmsd, read_sdf,
                      valence_angles)
from pluvo.pyutils.qatil import moltopology

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
SCRIPT = ROOT / "examples" / "macrocycle_conformers.py"
SDF = ROOT / "examples" / "data" / "macrolactone14.sdf"
TRIES = 300


def run_example(arguments, cwd):
    done = subprocess.run([sys.executable, str(SCRIPT), *arguments],
                          cwd=cwd, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "empty element symbols" not in done.stdout
    return done.stdout


def summary(out, tries):
    shares = [float(share) for share in re.findall(r"^  .*?(\d+\.\d)%$", out, flags=re.M)]
    assert len(shares) == 5 and math.isclose(sum(shares), 100.0, abs_tol=0.3)
    valid = int(re.search(r"^valid conformers +(\d+)", out, flags=re.M).group(1))
    line = re.search(r"^unique conformers +(\d+) \((\d+) within ([\d.]+) A heavy-atom RMSD removed"
                     r" in [\d.]+ s\)", out, flags=re.M)
    unique, removed, cutoff = int(line.group(1)), int(line.group(2)), float(line.group(3))
    assert 0 < unique <= valid <= tries and unique + removed == valid
    return unique, cutoff


def check_saved(sdf, saved, count, cutoff):
    """Input bond lengths and valence angles kept; no two heavy-atom RMSDs below the cutoff
    (proper rotations only), by an independent Kabsch over the heavy atoms' automorphisms."""
    pool = pluvo_base.Confpool()
    assert pool.include_from_file(str(saved)) == count
    symbols, start, bonds = read_sdf(sdf)
    assert pool.atom_symbols == symbols
    graph = graph_of(bonds, len(symbols))
    lengths, angles = bond_lengths(start, bonds), valence_angles(start, graph)
    conformers = [view.xyz for view in pool]
    for xyz in conformers:
        np.testing.assert_allclose(bond_lengths(xyz, bonds), lengths, atol=1e-5)
        assert valence_angles(xyz, graph) == pytest.approx(angles, abs=1e-5)
    heavy, perms = heavy_atom_automorphisms(symbols, bonds)
    for a, b in itertools.combinations(conformers, 2):
        assert heavy_atom_rmsd(a, b, heavy, perms) >= cutoff


@pytest.mark.parametrize(
    "arguments, saved",
    [([], "macrolactone14_conformers.xyz"), ([str(SDF), "--output", "out/c.xyz"], "out/c.xyz")],
    ids=["bundled-defaults", "explicit-arguments"],
)
def test_example_saves_unique_valid_conformers(arguments, saved, tmp_path):
    (tmp_path / "out").mkdir()
    out = run_example(["--tries", str(TRIES), *arguments], tmp_path)
    unique, cutoff = summary(out, TRIES)
    assert cutoff == 0.5
    assert f"saved to            {saved}" in out
    check_saved(SDF, tmp_path / saved, unique, cutoff)


@pytest.mark.parametrize(
    "arguments, message",
    [(["--tries", "-5"], "--tries must be 1 or more, got -5"),
     (["--tries", "0"], "--tries must be 1 or more, got 0"),
     (["--output", "missing/c.xyz"], "--output: directory missing does not exist"),
     (["--output", "file/c.xyz"], "--output: directory file does not exist")],
    ids=["negative-tries", "no-tries", "missing-directory", "directory-is-a-file"],
)
def test_bad_arguments_are_refused_before_sampling(arguments, message, tmp_path):
    (tmp_path / "file").write_text("")
    done = subprocess.run([sys.executable, str(SCRIPT), *arguments],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    # One line, no traceback and no progress bar: nothing was sampled.
    assert done.stderr.splitlines() == [f"macrocycle_conformers.py: error: {message}"]
    assert done.stdout == "" and sorted(p.name for p in tmp_path.iterdir()) == ["file"]


def test_drug_sized_macrocycle(tmp_path):
    """Tacrolimus: millions of all-atom automorphisms (its methyl groups), few without hydrogens."""
    sdf = DATA / "tacrolimus.sdf"
    out = run_example([str(sdf), "--tries", "3000", "--output", "t.xyz"], tmp_path)
    unique, cutoff = summary(out, 3000)
    check_saved(sdf, tmp_path / "t.xyz", unique, cutoff)


def test_no_valid_try_leaves_an_empty_file(tmp_path):
    """Ethylene with its cis hydrogens pressed together overlaps in every try."""
    out = run_example([str(DATA / "ethylene_clash.sdf"), "--tries", "20", "--output", "e.xyz"], tmp_path)
    assert "no valid conformer in 20 tries" in out
    assert re.search(r"^valid conformers +0 ", out, flags=re.M)
    assert (tmp_path / "e.xyz").read_text() == ""
    assert pluvo_base.Confpool().include_from_file(str(tmp_path / "e.xyz")) == 0


def test_failed_duplicate_removal_saves_every_conformer(tmp_path, monkeypatch, capsys):
    spec = importlib.util.spec_from_file_location("macrocycle_conformers", SCRIPT)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)

    def fail(graph):
        raise RuntimeError("no automorphisms today")

    monkeypatch.setattr(moltopology, "generate_isomorphisms", fail)
    saved = tmp_path / "all.xyz"
    assert example.main([str(SDF), "--tries", "100", "--output", str(saved)]) == 1
    out, err = capsys.readouterr()
    valid = int(re.search(r"^valid conformers +(\d+)", out, flags=re.M).group(1))
    assert valid > 0 and "unique conformers" not in out
    assert "duplicate removal failed" in err and "no automorphisms today" in err
    assert f"all {valid} valid conformers saved" in err
    assert pluvo_base.Confpool().include_from_file(str(saved)) == valid
