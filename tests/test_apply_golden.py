"""apply_ps gives bit for bit the stored results: statuses, chosen closures and coordinates.

The records were written by tests/apply_golden.py; see there for what each case runs.
"""
import base64
import json

import numpy as np
import pytest

import apply_golden

STORED = json.loads(apply_golden.GOLDEN.read_text())


@pytest.fixture(scope="module", autouse=True)
def same_libm():
    if apply_golden.libm_digest() != STORED["libm_digest"]:
        pytest.skip(
            "this C library's sin/cos/tan/acos/atan differ in the last bits from those the stored "
            "apply_ps results were written with, so they cannot be compared bit for bit here"
        )


def first_difference(got, stored):
    for i, (a, b) in enumerate(zip(got, stored)):
        if a != b:
            return i
    return None


@pytest.mark.parametrize("name, sdf, tries, changes", apply_golden.CASES, ids=[c[0] for c in apply_golden.CASES])
def test_apply_ps_matches_stored_results(name, sdf, tries, changes):
    got = apply_golden.run_case(name, sdf, tries, changes)
    stored = STORED["cases"][name]
    assert len(got["status"]) == len(stored["status"]) == tries
    for key in ("status", "discrete"):
        i = first_difference(got[key], stored[key])
        assert i is None, f"try {i}: {key} {got[key][i]} differs from the stored {stored[key][i]}"
    # The whole coordinates first, where kept: a difference then shows its size.
    assert got["xyz"].keys() == stored["xyz"].keys()
    for i, text in stored["xyz"].items():
        expected = np.frombuffer(base64.b64decode(text), dtype="<f8")
        actual = np.frombuffer(base64.b64decode(got["xyz"][i]), dtype="<f8")
        np.testing.assert_array_equal(actual, expected, err_msg=f"coordinates of try {i}")
    i = first_difference(got["xyz_digest"], stored["xyz_digest"])
    assert i is None, f"try {i}: the coordinates differ from the stored ones"
