"""Van der Waals radius table, radius multiplier and status feed."""
import pytest

import pluvo_base


def test_tables_at_load():
    assert pluvo_base.get_status_feed() == []
    radii = pluvo_base.get_vdw_radii()
    assert len(radii) == 95
    assert radii["H"] == 1.1 and radii["Au"] == 2.14 and radii["Cl"] == 1.75 and radii["Am"] == 2.44
    assert all(type(k) is str and type(v) is float for k, v in radii.items())


def test_get_vdw_radii_is_a_snapshot():
    radii = pluvo_base.get_vdw_radii()
    radii["C"] = 99.0
    assert pluvo_base.get_vdw_radii()["C"] == 1.7


class Number:
    def __float__(self):
        return 3.25


@pytest.mark.parametrize(
    "table, expected",
    [
        ({"C": 1.7}, {"C": 1.7}),
        ({"C": 2}, {"C": 2.0}),
        ({"X": Number()}, {"X": 3.25}),
        ({b"Na": 2.5}, {"Na": 2.5}),
        ({}, {}),
    ],
    ids=["float", "int", "float-like", "utf8-bytes-key", "empty"],
)
def test_set_vdw_radii_replaces_whole_table(table, expected):
    pluvo_base.set_vdw_radii(table)
    got = pluvo_base.get_vdw_radii()
    assert got == expected
    assert all(type(v) is float for v in got.values())


class DictSubclass(dict):
    pass


def test_set_vdw_radii_accepts_dict_subclass():
    pluvo_base.set_vdw_radii(DictSubclass(C=1.0))
    assert pluvo_base.get_vdw_radii() == {"C": 1.0}


@pytest.mark.parametrize(
    "argument, error, text",
    [
        ({"C": "1.7"}, RuntimeError, "str"),
        ({"C": None}, RuntimeError, "NoneType"),
        ({1: 1.7}, RuntimeError, "int"),
        ({"\ud800": 1.0}, RuntimeError, None),
        ({"C": 1.7, b"\xff": 1.0}, RuntimeError, "UTF-8"),
        ([("C", 1.7)], TypeError, None),
    ],
    ids=["str-value", "none-value", "int-key", "surrogate-key", "invalid-utf8-bytes-key", "not-a-dict"],
)
def test_set_vdw_radii_rejects_and_keeps_table(argument, error, text):
    before = pluvo_base.get_vdw_radii()
    with pytest.raises(error, match=text):
        pluvo_base.set_vdw_radii(argument)
    assert pluvo_base.get_vdw_radii() == before


@pytest.mark.parametrize("value", [1, 0.75, -2.0, Number()], ids=["int", "float", "negative", "float-like"])
def test_set_radius_multiplier_accepts_numbers(value):
    assert pluvo_base.set_radius_multiplier(value) is None


@pytest.mark.parametrize("value", ["0.5", None, [1.0]], ids=["str", "none", "list"])
def test_set_radius_multiplier_rejects_non_numbers(value):
    with pytest.raises(TypeError):
        pluvo_base.set_radius_multiplier(value)


def test_clear_status_feed_on_empty_feed():
    pluvo_base.clear_status_feed()
    assert pluvo_base.get_status_feed() == []
