"""Module entry, registration order and module attributes."""
import copy
import pathlib
import shutil
import subprocess

import pytest

import pluvo_base

CLASSES = ["Molecule", "TLCExtSolver", "TLCMain", "Problem", "Confpool", "MolProxy"]
MODULE_LEVEL = [
    "use_qatil",
    "use_overlap_detection",
    "get_vdw_radii",
    "set_vdw_radii",
    "set_radius_multiplier",
    "get_status_feed",
    "clear_status_feed",
    "warning_codes",
    "build_flags",
]


def test_registration_order():
    names = [n for n in vars(pluvo_base) if not n.startswith("__")]
    assert names == CLASSES + MODULE_LEVEL


def test_classes_belong_to_module():
    for name in CLASSES:
        cls = getattr(pluvo_base, name)
        assert cls.__module__ == "pluvo_base"
        assert cls.__bases__ == (pluvo_base.Molecule.__bases__[0],)  # pybind11's base only


@pytest.mark.parametrize("name", CLASSES)
def test_bare_new_is_refused(name):
    # An object from __new__ alone has no C++ part; its methods would read garbage.
    cls = getattr(pluvo_base, name)
    subclass = type("Sub" + name, (cls,), {})
    for kind in (cls, subclass):
        with pytest.raises(TypeError, match=rf"__new__\((pluvo_base\.)?{kind.__name__}\) is not safe"):
            kind.__new__(kind)
    if name == "MolProxy":
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    elif name != "Problem":
        assert type(cls()) is cls and type(subclass()) is subclass
    if "__getattr__" not in vars(cls) and name != "Problem":
        with pytest.raises(TypeError):
            copy.copy(cls())  # the copy module would make the copy by __new__ alone


def test_attributes():
    assert pluvo_base.use_qatil is True
    assert pluvo_base.use_overlap_detection is True
    assert pluvo_base.build_flags == "-rmsd -eweak"
    assert pluvo_base.warning_codes == {
        "IK_NOT_APPLIED": "IK Not Applied",
        "SUBOPTIMAL_SOLN_SEQ": "Suboptimal solution sequence",
        "UNMET_DOF_REQUEST": "Unfulfilled DOF request",
        "NO_CONFORMERS": "No conformers found",
        "FREQUENT_TLC_FAILS": "Frequent TLC failures",
        "FREQUENT_GEOM_FAILS": "Frequent geometry failures",
        "UNKNOWN_ELEMENT": "Unknown element",
    }


def test_module_functions_take_no_keywords():
    with pytest.raises(TypeError):
        pluvo_base.set_radius_multiplier(multiplier=1.0)


def _other_python():
    root = pathlib.Path.home() / ".pyenv" / "versions"
    for exe in sorted(root.glob("3.1[0-9]*/bin/python")):
        return exe
    return shutil.which("python3.10") or shutil.which("python3.11")


def test_other_interpreter_version_is_refused():
    python = _other_python()
    if python is None:
        pytest.skip("no second interpreter on this machine")
    script = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('pluvo_base', {pluvo_base.__file__!r})\n"
        "spec = importlib.util.spec_from_loader('pluvo_base', loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([str(python), "-c", script], capture_output=True, text=True, check=True)
    version = subprocess.run(
        [str(python), "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.9, "
        f"but the interpreter version is incompatible: {version}."
    )
