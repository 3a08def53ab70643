import pathlib
import shutil

import pytest

import pluvo_base

DATA = pathlib.Path(__file__).parent / "data"


@pytest.fixture
def data_path():
    """Path of a file in tests/data."""
    return lambda name: DATA / name


@pytest.fixture
def data_copy(tmp_path):
    """A writable copy of a file in tests/data."""

    def copy(name):
        target = tmp_path / name
        shutil.copyfile(DATA / name, target)
        return target

    return copy


@pytest.fixture(autouse=True)
def fresh_tables():
    """Every test starts and ends with the process-wide tables as they are at load."""
    radii = pluvo_base.get_vdw_radii()
    pluvo_base.clear_status_feed()
    yield
    pluvo_base.set_vdw_radii(radii)
    pluvo_base.set_radius_multiplier(0.5)
    pluvo_base.clear_status_feed()
