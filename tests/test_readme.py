"""Every command and snippet of the README is run: the Python blocks here, the make targets by
a dry run (the demo script itself runs in test_example.py, `make test` is this very suite)."""
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```", README, flags=re.S | re.M)
PYTHON = [code for language, code in BLOCKS if language == "python"]
COMMANDS = [line.split("#")[0].strip() for language, code in BLOCKS if language == "sh"
            for line in code.splitlines() if line.split("#")[0].strip()]


def test_readme_has_the_two_commands_first():
    assert COMMANDS[:2] == ["make demo", "make test"]


@pytest.mark.parametrize("command", COMMANDS)
def test_readme_command_is_a_make_target(command):
    words = command.split()
    assert words[0] == "make" and len(words) == 2, f"no test runs {command!r}"
    plan = subprocess.run(["make", "-n", words[1]], cwd=ROOT, capture_output=True, text=True)
    assert plan.returncode == 0, plan.stderr
    if words[1] == "demo":
        assert "examples/macrocycle_conformers.py" in plan.stdout


@pytest.mark.parametrize("call", ["graph_constructor(", "float_from_descr(", "upper_cutoff(", "sort("])
def test_readme_shows_by_a_running_snippet(call):
    """Graph input and the pool's surprises are shown in code that runs, not only described."""
    assert any(call in code for code in PYTHON)


@pytest.mark.parametrize("code", PYTHON, ids=[f"snippet{i}" for i in range(len(PYTHON))])
def test_readme_snippet_runs(code, tmp_path, monkeypatch):
    shutil.copytree(ROOT / "examples" / "data", tmp_path / "examples" / "data")
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
    if "pool.save(" in code:
        import pluvo_base

        saved = pluvo_base.Confpool()
        assert saved.include_from_file("conformers.xyz") > 0
