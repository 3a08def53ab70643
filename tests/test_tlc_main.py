"""TLCMain: tripeptide loop closure from Python."""
import numpy as np
import pytest

import pluvo_base
from tlc_geometry import (
    DEG,
    angle,
    kernel_frame,
    random_closed_chain,
    ring_internals,
    solve_closure_independently,
    to_frame,
    tripeptide_inputs,
)


def closures(kernel, count):
    out = []
    for i in range(count):
        a = np.zeros((9, 3))
        kernel.set_solution(a, i)
        out.append(a)
    return out


def solve(lengths, angles, torsions):
    kernel = pluvo_base.TLCMain()
    return closures(kernel, kernel.solve(list(lengths), list(angles), list(torsions)))


def wrapped(radians):
    return np.angle(np.exp(1j * np.asarray(radians)))


def chains(seed, count):
    rng = np.random.default_rng(seed)
    return [random_closed_chain(rng) for _ in range(count)]


def own_frame(chain):
    return to_frame(chain, kernel_frame(chain[8], chain[7], chain[0]))


@pytest.mark.parametrize("chain", chains(11, 12), ids=[f"chain{i}" for i in range(12)])
def test_closures_keep_geometry_and_include_own_chain(chain):
    lengths, angles, torsions = tripeptide_inputs(chain)
    found = solve(lengths, angles, torsions)
    assert found
    for xyz in found:
        l2, a2, t2 = tripeptide_inputs(xyz)
        np.testing.assert_allclose(l2, lengths, atol=1e-6)
        np.testing.assert_allclose(a2, angles, atol=1e-6 * DEG)
        assert np.max(np.abs(wrapped(np.radians(np.subtract(t2, torsions))))) < 1e-6
        # N1, CA1, CA3, C3 sit exactly at their frame positions.
        np.testing.assert_allclose(xyz[[0, 1, 7, 8]], found[0][[0, 1, 7, 8]], atol=0, rtol=0)
    np.testing.assert_allclose(found[0][8], 0.0, atol=0)
    assert found[0][7][1] == 0 and found[0][7][2] == 0 and found[0][7][0] > 0
    assert found[0][0][2] == 0 and found[0][0][1] > 0
    own = own_frame(chain)
    assert min(np.max(np.abs(xyz - own)) for xyz in found) < 1e-6


def test_ca_angles_exact_on_many_random_tripeptides():
    # Unpolished roots let CA valence angles drift by up to half a degree.
    kernel = pluvo_base.TLCMain()
    worst = 0.0
    for chain in chains(3, 400):
        lengths, angles, torsions = tripeptide_inputs(chain)
        theta = np.radians(np.array(angles)[[0, 3, 6]])
        for xyz in closures(kernel, kernel.solve(lengths, angles, torsions)):
            u, v = xyz[0::3] - xyz[1::3], xyz[2::3] - xyz[1::3]  # CA->N, CA->C per residue
            ca = np.arctan2(np.linalg.norm(np.cross(u, v), axis=1), np.sum(u * v, axis=1))
            worst = max(worst, np.max(np.abs(ca - theta)))
    assert worst < 1e-9


@pytest.mark.parametrize("seed", [5, 8, 13])
def test_independent_finder_finds_the_same_closures(seed):
    chain = chains(seed, 1)[0]
    lengths, angles, torsions = tripeptide_inputs(chain)
    mine = [ring_internals(np.roll(xyz, -1, axis=0))[2] for xyz in solve(lengths, angles, torsions)]
    theirs = solve_closure_independently(lengths, angles, torsions, np.random.default_rng(seed), starts=250)
    assert len(mine) == len(theirs)
    for d in theirs:
        assert min(np.max(np.abs(wrapped(d - m))) for m in mine) < 1e-6


@pytest.mark.parametrize("chain", chains(21, 4), ids=[f"chain{i}" for i in range(4)])
def test_mirror_and_scale(chain):
    lengths, angles, torsions = tripeptide_inputs(chain)
    base = solve(lengths, angles, torsions)
    mirrored = solve(lengths, angles, [-t for t in torsions])
    scaled = solve([2.5 * x for x in lengths], angles, torsions)
    assert len(mirrored) == len(scaled) == len(base)
    flip = np.array([1.0, 1.0, -1.0])
    for xyz in base:
        assert min(np.max(np.abs(xyz * flip - m)) for m in mirrored) < 1e-6
        assert min(np.max(np.abs(2.5 * xyz - s)) for s in scaled) < 1e-6


def test_infeasible_lengths_give_no_closure():
    chain = chains(11, 1)[0]
    lengths, angles, torsions = tripeptide_inputs(chain)
    lengths[7] = 9.0
    kernel = pluvo_base.TLCMain()
    assert kernel.solve(lengths, angles, torsions) == 0
    with pytest.raises(IndexError):
        kernel.set_solution(np.zeros((9, 3)), 0)


GOOD = tripeptide_inputs(chains(11, 1)[0])


@pytest.mark.parametrize(
    "lengths, angles, torsions, error",
    [
        (GOOD[0][:8], GOOD[1], GOOD[2], IndexError),
        (GOOD[0], GOOD[1][:8], GOOD[2], IndexError),
        (GOOD[0], GOOD[1], GOOD[2][:2], IndexError),
        (GOOD[0][:4] + ["x"] + GOOD[0][5:], GOOD[1], GOOD[2], RuntimeError),
        (GOOD[0], GOOD[1], GOOD[2][:2] + [None], RuntimeError),
    ],
    ids=["eight_lengths", "eight_angles", "two_torsions", "str_length", "none_torsion"],
)
def test_solve_errors_keep_previous_closures(lengths, angles, torsions, error):
    kernel = pluvo_base.TLCMain()
    count = kernel.solve(*GOOD)
    before = closures(kernel, count)
    with pytest.raises(error):
        kernel.solve(lengths, angles, torsions)
    after = closures(kernel, count)
    np.testing.assert_array_equal(before, after)


def test_solve_ignores_extra_items_and_accepts_ints():
    kernel = pluvo_base.TLCMain()
    count = kernel.solve(GOOD[0] + [99.0], GOOD[1] + ["junk"], GOOD[2] + [1.0])
    assert count == len(solve(*GOOD))
    assert pluvo_base.TLCMain().solve([1] * 9, [110] * 9, [180, 180, 180]) >= 0


@pytest.fixture
def solved():
    kernel = pluvo_base.TLCMain()
    count = kernel.solve(*GOOD)
    assert count > 0
    return kernel, count


@pytest.mark.parametrize(
    "array, index, error, text",
    [
        (np.zeros(27), 0, RuntimeError, "Input should be 2-D NumPy array"),
        (np.zeros((9, 4)), 0, RuntimeError, "Dimensions of np.array are not right: (9; 4) instead of (9; 3)"),
        (np.zeros((3, 9)), 0, RuntimeError, "Dimensions of np.array are not right: (3; 9) instead of (9; 3)"),
        (np.zeros((9, 3)), "count", IndexError, None),
        (np.zeros((9, 3)), -1, IndexError, None),
        (np.zeros((9, 3), dtype=np.int64), 0, TypeError, None),
        (np.zeros((9, 3), dtype=np.float32), 0, TypeError, None),
        (np.zeros((9, 3), dtype=">f8"), 0, TypeError, None),
        ([[0.0] * 3] * 9, 0, TypeError, None),
    ],
    ids=["1d", "9x4", "3x9", "index_count", "index_negative", "int64", "float32", "big_endian", "list"],
)
def test_set_solution_errors(solved, array, index, error, text):
    kernel, count = solved
    if index == "count":
        index = count
    before = np.array(array, copy=True)
    with pytest.raises(error) as info:
        kernel.set_solution(array, index)
    if text is not None:
        assert str(info.value) == text
    np.testing.assert_array_equal(np.asarray(array), before)


def test_set_solution_on_read_only_array(solved):
    kernel, _ = solved
    a = np.zeros((9, 3))
    a.setflags(write=False)
    with pytest.raises(ValueError):
        kernel.set_solution(a, 0)


def test_fresh_kernel_has_no_closure():
    with pytest.raises(IndexError):
        pluvo_base.TLCMain().set_solution(np.zeros((9, 3)), 0)


def test_set_solution_writes_through_strides(solved):
    kernel, _ = solved
    expected = np.zeros((9, 3))
    kernel.set_solution(expected, 0)
    big = np.full((18, 7), -5.0)
    view = big[::2, 1:7:2]
    kernel.set_solution(view, 0)
    np.testing.assert_array_equal(view, expected)
    untouched = np.ones(big.shape, bool)
    untouched[::2, 1:7:2] = False
    assert np.all(big[untouched] == -5.0)


def test_registration_order_and_signatures():
    names = [n for n in vars(pluvo_base.TLCMain) if n in {"__init__", "solve", "set_solution"}]
    assert names == ["__init__", "solve", "set_solution"]
    assert "solve(self: pluvo_base.TLCMain, arg0: list, arg1: list, arg2: list) -> int" in pluvo_base.TLCMain.solve.__doc__
    assert (
        "set_solution(self: pluvo_base.TLCMain, arg0: numpy.ndarray[numpy.float64], arg1: int) -> None"
        in pluvo_base.TLCMain.set_solution.__doc__
    )
    with pytest.raises(TypeError):
        pluvo_base.TLCMain().solve(lengths=[], angles=[], torsions=[])


def test_n1_on_the_ca1_ca3_axis_turns_the_chain_by_c3():
    """A piece folded into the third link leaves N1 on the line CA1-CA3: turning the chain
    about that line no longer moves N1, so C3 must fix the turn, or the angle at CA3 is off
    by up to half a degree."""
    lengths = [1.54, 0.0, 1.54, 1.54, 1.54, 1.54, 1.54, 5.8302233488221908, 1.54]
    angles = [109.47, 90.0, 90.0, 109.47, 109.47, 109.47, 109.47, 95.052174424733124, 14.4202668166658]
    torsions = [109.47, -60.000000000000021, 1.7988129533602521e-14]
    found = solve(lengths, angles, torsions)
    assert found
    for c in found:  # rows N1 CA1 C1 N2 CA2 C2 N3 CA3 C3
        at = lambda a, b, d: np.degrees(angle(c[a], c[b], c[d]))
        assert abs(at(0, 1, 2) - angles[0]) < 1e-9 and abs(at(3, 4, 5) - angles[3]) < 1e-9
        assert abs(at(6, 7, 8) - angles[6]) < 1e-9
        assert abs(at(7, 8, 0) - angles[7]) < 1e-9 and abs(at(8, 0, 1) - angles[8]) < 1e-9
