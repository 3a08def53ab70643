"""TLCExtSolver: loop closure of one N-membered ring from Python."""
import itertools
import json

import numpy as np
import pytest

import pluvo_base
from molcheck import kabsch_rmsd
from tlc_geometry import DEG, build_chain, ring_internals, tripeptide_inputs

DATA = __import__("pathlib").Path(__file__).parent / "data"
RINGS = json.loads((DATA / "tlc_rings.json").read_text())
# Random rings whose own geometry was lost, returned twice or rebuilt inexactly: two
# closures that share their first rotation, roots in close pairs and clusters, a second
# rotation near pi.
HARD_RINGS = json.loads((DATA / "tlc_hard_rings.json").read_text())


def wrapped(radians):
    return np.angle(np.exp(1j * np.asarray(radians)))


def pairs(bonds, n):
    return [(p, (p + 1) % n) for p in bonds]


def valid_triples(n, fixed):
    for t in itertools.combinations(range(n), 3):
        gaps = (t[1] - t[0] - 1, t[2] - t[1] - 1, n - t[2] + t[0] - 1)
        solved = {(a - 1) % n for a in t} | set(t)
        if min(gaps) >= 1 and not solved & set(fixed):
            yield t


def ring_solver(xyz, fixed, axial, geometry=None):
    """Solver for a ring given by coordinates; returns it with the variable values (degrees).
    `geometry`, where given, holds the exact lengths and angles the coordinates stand for,
    and may hold their exact IUPAC dihedrals third: close roots move with the last bits."""
    n = len(xyz)
    lengths, angles, iupac = ring_internals(np.asarray(xyz))
    if geometry is not None:
        lengths, angles = geometry[:2]
        if len(geometry) > 2:
            iupac = np.asarray(geometry[2])
    values = -iupac  # the ring dihedral values take the sign opposite to IUPAC
    solved = sorted({(a - 1) % n for a in axial} | set(axial))
    variable = [p for p in range(n) if p not in solved and p not in fixed]
    dofs = {"solved": pairs(solved, n), "variable": pairs(variable, n), "fixed": pairs(fixed, n)}
    solver = pluvo_base.TLCExtSolver.initialize(
        n, dofs, list(axial), params=[list(lengths), list(angles), [values[p] for p in fixed]]
    )
    return solver, [values[p] * DEG for p in variable], solved


def all_closures(solver, values, n):
    out = []
    for i in range(solver.solve(values)):
        a = np.zeros((n, 3))
        solver.set_solution(a, i)
        out.append(a)
    return out


def check_closures(xyz, axial, fixed=(), geometry=None):
    """Every closure of the ring in xyz keeps its lengths, angles and unsolved dihedrals to 1e-6
    and comes once; returns the largest dihedral difference of the closest one to the ring."""
    n = len(xyz)
    lengths, angles, iupac = ring_internals(xyz)
    solver, values, solved = ring_solver(xyz, list(fixed), axial, geometry)
    found = all_closures(solver, values, n)
    kept = [p for p in range(n) if p not in solved]
    best = np.inf
    for i, c in enumerate(found):
        l2, a2, d2 = ring_internals(c)
        assert np.max(np.abs(l2 - lengths)) < 1e-6
        assert np.max(np.abs(a2 - angles)) < 1e-6
        assert np.max(np.abs(wrapped(d2[kept] - iupac[kept])), initial=0) < 1e-6
        assert all(np.max(np.abs(c - other)) > 1e-6 for other in found[:i]), "a closure comes twice"
        best = min(best, np.max(np.abs(wrapped(d2 - iupac))))
    return best


@pytest.mark.parametrize("name", sorted(RINGS))
def test_every_triple_keeps_geometry_and_finds_own_ring(name):
    xyz = np.array(RINGS[name]["xyz"])
    fixed = RINGS[name]["fixed"]
    n = len(xyz)
    lengths, angles, iupac = ring_internals(xyz)
    triples = list(valid_triples(n, fixed))
    assert triples
    for axial in triples:
        solver, values, solved = ring_solver(xyz, fixed, axial)
        found = all_closures(solver, values, n)
        kept = [p for p in range(n) if p not in solved]
        best = np.inf
        for c in found:
            l2, a2, d2 = ring_internals(c)
            assert np.max(np.abs(l2 - lengths)) < 1e-6, axial
            assert np.max(np.abs(a2 - angles)) < 1e-6, axial
            assert np.max(np.abs(wrapped(d2[kept] - iupac[kept])), initial=0) < 1e-6, axial
            best = min(best, np.max(np.abs(wrapped(d2 - iupac))))
            # Kernel frame: C3 at the origin, CA3 on +x, N1 in the xy plane with y > 0.
            a0, a2_ = axial[0], axial[2]
            np.testing.assert_allclose(c[(a2_ + 1) % n], 0.0, atol=1e-12)
            assert abs(c[a2_][1]) < 1e-12 and abs(c[a2_][2]) < 1e-12 and c[a2_][0] > 0
            if (a2_ + 1) % n != (a0 - 1) % n:  # one atom between: C3 and N1 coincide
                assert abs(c[(a0 - 1) % n][2]) < 1e-12 and c[(a0 - 1) % n][1] > 0
        assert best < 1e-6, axial


def chair(raised=0.0):
    """A carbon chair (radius 1.45 A, puckering +-0.25 A), atom 0 raised: all its bonds and angles
    alike, so that its closure polynomial vanishes or has double roots."""
    k = np.arange(6)
    xyz = np.stack([1.45 * np.cos(k * np.pi / 3), 1.45 * np.sin(k * np.pi / 3), np.where(k % 2, -0.25, 0.25)], axis=1)
    xyz[0, 2] += raised
    return xyz


@pytest.mark.parametrize("raised", [0.0, 1e-6, 1e-4, 3e-3, 0.1])
@pytest.mark.parametrize("axial", [(0, 2, 4), (1, 3, 5)])
def test_symmetric_chair_finds_its_own_ring(raised, axial):
    assert check_closures(chair(raised), axial) < 1e-6


@pytest.mark.parametrize("name", sorted(HARD_RINGS))
def test_hard_random_ring_finds_its_own_ring_once(name):
    ring = HARD_RINGS[name]
    assert check_closures(np.array(ring["xyz"]), tuple(ring["axial"])) < 1e-6


def test_random_rings_find_their_own_ring_once():
    rng = np.random.default_rng(7)
    for _ in range(300):
        n = int(rng.integers(6, 25))
        lengths = np.concatenate([rng.uniform(1.3, 1.6, n - 1), [0.0]])
        angles = np.concatenate([[0.0], rng.uniform(np.radians(100), np.radians(125), n - 2), [0.0]])
        dihedrals = np.concatenate([[0.0], rng.uniform(-np.pi, np.pi, n - 3), [0.0, 0.0]])
        xyz = build_chain(lengths, angles, dihedrals, n)
        while True:
            axial = np.sort(rng.choice(n, 3, replace=False))
            if min(axial[1] - axial[0], axial[2] - axial[1], n - axial[2] + axial[0]) >= 2:
                break
        assert check_closures(xyz, tuple(int(a) for a in axial)) < 1e-6, (n, axial)


def test_nine_ring_matches_tlc_main():
    xyz = np.array(RINGS["cyclononane"]["xyz"])
    solver, values, _ = ring_solver(xyz, [], (0, 3, 6))
    ring = all_closures(solver, values, 9)
    kernel = pluvo_base.TLCMain()
    chain = np.roll(xyz, 1, axis=0)  # N1 CA1 C1 ... C3: ring positions 8, 0, 1, ..., 7
    count = kernel.solve(*tripeptide_inputs(chain))
    assert count == len(ring) > 0
    for i in range(count):
        rows = np.zeros((9, 3))
        kernel.set_solution(rows, i)
        np.testing.assert_allclose(np.roll(rows, -1, axis=0), ring[i], atol=1e-9)


def closure_dihedrals(found):
    return [ring_internals(c)[2] for c in found]


def same_sets(a, b):
    return len(a) == len(b) and all(min(np.max(np.abs(wrapped(x - y))) for y in b) < 1e-6 for x in a)


@pytest.mark.parametrize("name, axial", [("cyclodecene_trans", (0, 3, 7)), ("cyclododecane", (1, 5, 8))])
def test_shift_reversal_and_mirror(name, axial):
    xyz = np.array(RINGS[name]["xyz"])
    fixed = RINGS[name]["fixed"]
    n = len(xyz)
    solver, values, _ = ring_solver(xyz, fixed, axial)
    base = closure_dihedrals(all_closures(solver, values, n))
    assert base

    shift = 3
    shifted_xyz = np.roll(xyz, -shift, axis=0)
    moved = lambda p: (p - shift) % n
    axial_s = sorted(moved(a) for a in axial)
    fixed_s = [moved(p) for p in fixed]
    solver, values, _ = ring_solver(shifted_xyz, fixed_s, axial_s)
    shifted = closure_dihedrals(all_closures(solver, values, n))
    assert same_sets([np.roll(d, -shift) for d in base], shifted)

    # Reversed order: atom p goes to n-1-p, bond p to n-2-p, dihedral values keep their sign.
    reversed_xyz = xyz[::-1]
    axial_r = sorted(n - 1 - a for a in axial)
    fixed_r = [(n - 2 - p) % n for p in fixed]
    solver, values, _ = ring_solver(reversed_xyz, fixed_r, axial_r)
    rev = closure_dihedrals(all_closures(solver, values, n))
    assert same_sets([np.array([d[(n - 2 - q) % n] for q in range(n)]) for d in base], rev)

    mirrored_xyz = xyz * np.array([1.0, 1.0, -1.0])
    solver, values, _ = ring_solver(mirrored_xyz, fixed, axial)
    mirrored = closure_dihedrals(all_closures(solver, values, n))
    assert same_sets([-d for d in base], mirrored)


def nine_ring_dofs():
    return {"solved": pairs([0, 2, 3, 5, 6, 8], 9), "variable": pairs([1, 4, 7], 9), "fixed": []}


NINE = np.array(RINGS["cyclononane"]["xyz"])
NINE_PARAMS = [list(ring_internals(NINE)[0]), list(ring_internals(NINE)[1]), []]


def make(n=9, dofs=None, axial=(0, 3, 6), **kwargs):
    if not kwargs:
        kwargs = {"params": NINE_PARAMS}
    return pluvo_base.TLCExtSolver.initialize(n, nine_ring_dofs() if dofs is None else dofs, list(axial), **kwargs)


def dofs_with(**changes):
    d = nine_ring_dofs()
    d.update(changes)
    return d


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"axial": (0, 3)}, RuntimeError, "Expected a list of THREE axial atoms"),
        ({"axial": (0, 3, -6)}, RuntimeError, None),
        ({"params": [[1.5] * 9, [2.0] * 9]}, RuntimeError, "Expected 3 arguments in param list. Got 2"),
        ({"xyz": np.zeros((9, 3))}, RuntimeError, "Not implemented"),
        ({"other": 1}, RuntimeError, "Either 'xyz' or 'params' keyword argument must be provided to this function"),
        ({"dofs": {"solved": [], "variable": []}}, IndexError, "unordered_map::at"),
        ({"dofs": dofs_with(fixed=pairs([1, 1], 9), variable=pairs([4, 7], 9))}, RuntimeError,
         "Error while parsing fixed dihedrals. 2 were provided but 1 were parsed"),
        ({"dofs": dofs_with(variable=pairs([1, 4], 9))}, RuntimeError,
         "Error while parsing variable dihedrals. 2 were provided but 3 were parsed"),
        ({"dofs": dofs_with(variable=pairs([1, 1, 4], 9))}, RuntimeError, None),
        ({"dofs": dofs_with(variable=pairs([1, 4, 8], 9), solved=pairs([0, 2, 3, 5, 6, 7], 9))}, RuntimeError, None),
        ({"dofs": {"solved": [("a", 1)], "fixed": []}}, RuntimeError, None),
        ({"axial": (0, 1, 5)}, RuntimeError, "The fragment is too small. This shouldn't have happened"),
        ({"axial": (0, 0, 5)}, RuntimeError, None),
        ({"axial": (0, 6, 3)}, RuntimeError, None),
        ({"n": 5, "dofs": {"solved": [], "fixed": []}}, RuntimeError, None),
        ({"params": [[1.5] * 8, NINE_PARAMS[1], []]}, RuntimeError, "Bond length array must have 9 elements. (8 were provided)"),
        ({"params": [NINE_PARAMS[0], [2.0] * 10, []]}, RuntimeError, "There must be 9 valence angles. (10 were provided)"),
        ({"params": [NINE_PARAMS[0], NINE_PARAMS[1], [1.0]]}, RuntimeError, "There must be 0 fixed dihedrals. (1 were provided)"),
    ],
    ids=["two_axial", "negative_axial", "two_params", "xyz_only", "no_keyword", "no_fixed_key", "fixed_twice",
         "variable_missing", "variable_twice_missing_one", "solved_not_next_to_axial", "bad_pair", "adjacent_axial",
         "equal_axial", "axial_out_of_order", "ring_of_five", "short_lengths", "long_angles", "extra_fixed"],
)
def test_initialize_errors(kwargs, error, text):
    kwargs = dict(kwargs)
    args = {k: kwargs.pop(k) for k in ("n", "dofs", "axial") if k in kwargs}
    with pytest.raises(error) as info:
        make(**args, **kwargs)
    if text is not None:
        assert str(info.value) == text or info.value.args[0] == text


def test_initialize_prefers_params_and_allows_missing_variable():
    solver = make(params=NINE_PARAMS, xyz=None)
    assert solver.solve([180.0, 180.0, 180.0]) >= 0
    ring6 = {"solved": pairs(range(6), 6), "fixed": []}
    hexa = np.array(RINGS["synthetic6"]["xyz"])
    l6, a6, _ = ring_internals(hexa)
    s6 = pluvo_base.TLCExtSolver.initialize(6, ring6, [0, 2, 4], params=[list(l6), list(a6), []])
    assert s6.solve([]) > 0


def test_fixed_bond_given_as_minus_one():
    xyz = np.array(RINGS["cyclodecene_trans"]["xyz"])
    n = len(xyz)
    shifted = np.roll(xyz, -6, axis=0)  # the fixed bond 5 becomes bond 9 = -1
    lengths, angles, iupac = ring_internals(shifted)
    dofs = {"solved": pairs([0, 1, 3, 4, 6, 7], n), "variable": pairs([2, 5, 8], n), "fixed": [(-1, 0)]}
    solver = pluvo_base.TLCExtSolver.initialize(n, dofs, [1, 4, 7], params=[list(lengths), list(angles), [-iupac[9]]])
    found = all_closures(solver, [-iupac[p] * DEG for p in (2, 5, 8)], n)
    assert min(np.max(np.abs(wrapped(ring_internals(c)[2] - iupac))) for c in found) < 1e-6


@pytest.mark.parametrize(
    "values, error, text",
    [
        ([1.0, 2.0, 3.0, 4.0], RuntimeError, "There must be 3 variable dihedrals. (4 were provided)"),
        ([1.0, "x", 3.0], RuntimeError, None),
        ((1.0, 2.0, 3.0), TypeError, None),
    ],
    ids=["four_values", "str_value", "tuple"],
)
def test_solve_errors(values, error, text):
    solver = make()
    with pytest.raises(error) as info:
        solver.solve(values)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize(
    "array, index, error, text",
    [
        (np.zeros(27), 0, RuntimeError, "Input should be 2-D NumPy array"),
        (np.zeros((9, 4)), 0, RuntimeError, "Dimensions of np.array are not right: (9; 4) instead of (9; 3)"),
        (np.zeros((9, 3)), "count", IndexError, None),
        (np.zeros((9, 3), dtype=np.int64), 0, TypeError, None),
        ([[0.0] * 3] * 9, 0, TypeError, None),
    ],
    ids=["1d", "9x4", "index_count", "int64", "list"],
)
def test_set_solution_errors(array, index, error, text):
    solver, values, _ = ring_solver(NINE, [], (0, 3, 6))
    count = solver.solve(values)
    assert count > 0
    before = np.array(array, copy=True)
    with pytest.raises(error) as info:
        solver.set_solution(array, count if index == "count" else index)
    if text is not None:
        assert str(info.value) == text
    np.testing.assert_array_equal(np.asarray(array), before)


def test_no_index_before_first_solve_and_no_ring():
    with pytest.raises(IndexError):
        make().set_solution(np.zeros((9, 3)), 0)
    empty = pluvo_base.TLCExtSolver()
    with pytest.raises(RuntimeError):
        empty.solve([])
    with pytest.raises(RuntimeError):
        empty.set_solution(np.zeros((9, 3)), 0)


def test_set_solution_writes_through_strides():
    solver, values, _ = ring_solver(NINE, [], (0, 3, 6))
    solver.solve(values)
    expected = np.zeros((9, 3))
    solver.set_solution(expected, 0)
    big = np.full((18, 6), 7.0)
    view = big[::2, ::2]
    solver.set_solution(view, 0)
    np.testing.assert_array_equal(view, expected)
    assert np.all(big[1::2] == 7.0) and np.all(big[:, 1::2] == 7.0)


def test_registration_order_and_signatures():
    names = [n for n in vars(pluvo_base.TLCExtSolver) if n in {"__init__", "initialize", "solve", "set_solution"}]
    assert names == ["__init__", "initialize", "solve", "set_solution"]
    doc = pluvo_base.TLCExtSolver.initialize.__doc__
    assert "initialize(arg0: int, arg1: dict, arg2: list, **kwargs) -> pluvo_base.TLCExtSolver" in doc
    assert "solve(self: pluvo_base.TLCExtSolver, arg0: list) -> int" in pluvo_base.TLCExtSolver.solve.__doc__


# Rings of grid, planar and idealised geometry whose closures are singular (a joint or a
# link lying in the plane of the CA atoms, two closures meeting at a joint's double
# solution) or share their first rotation by symmetry, also beside a cluster of such
# double roots: their own geometry, or a closure solved again with another axial triple,
# was lost. The near_flat_joint rings, a nearly flat one and one of random dihedrals, lie
# within 1e-2 of a singular configuration but not within 1e-3: their own closure needs the
# screen for hidden double roots there too.
SPECIAL_RINGS = json.loads((DATA / "tlc_special_rings.json").read_text())


def special_geometry(ring):
    """The exact lengths, angles and dihedrals a special ring holds, as ring_solver takes them."""
    return tuple(ring[key] for key in ("lengths", "angles", "dihedrals") if key in ring) or None


@pytest.mark.parametrize("name", sorted(SPECIAL_RINGS))
def test_planar_and_symmetric_ring_finds_its_own_ring_once(name):
    ring = SPECIAL_RINGS[name]
    geometry = special_geometry(ring)
    assert check_closures(np.array(ring["xyz"]), tuple(ring["axial"]), geometry=geometry) < 1e-6


# Grid rings with a fold so flat that its conditions stay within the acceptance bound over
# 1e-4 rad: its points are one closure, not a cloud of them (here filling all sixteen slots).
@pytest.mark.parametrize("name, count", [("flat_fold_1", 3), ("flat_fold_2", 5)])
def test_flat_fold_gives_its_closure_once(name, count):
    ring = SPECIAL_RINGS[name]
    xyz = np.array(ring["xyz"])
    solver, values, _ = ring_solver(xyz, [], tuple(ring["axial"]))
    assert len(all_closures(solver, values, len(xyz))) == count
    assert check_closures(xyz, tuple(ring["axial"])) < 1e-6


# Grid rings whose own closure lies at a fold, where two closures meet: rounding splits it into
# two points about 1e-6 rad either side, each closing to the acceptance bound.
@pytest.mark.parametrize("name", ["fold_1", "fold_2", "fold_3", "fold_4"])
def test_closure_at_a_fold_comes_as_the_fold_itself(name):
    ring = SPECIAL_RINGS[name]
    assert check_closures(np.array(ring["xyz"]), tuple(ring["axial"])) < 1e-8


# Rings whose own closure is one of two at a fold that lie 1e-5 rad apart, both exact: a polish
# that stopped between them, closing only to about 1e-11, stood for both. The two come back
# instead, and nothing inexact.
@pytest.mark.parametrize("name", ["fold_twins_1", "fold_twins_2", "fold_twins_3"])
def test_fold_twins_come_back_exact(name):
    ring = SPECIAL_RINGS[name]
    xyz, axial = np.array(ring["xyz"]), tuple(ring["axial"])
    geometry = special_geometry(ring)
    assert check_closures(xyz, axial, geometry=geometry) < 1e-6
    solver, values, solved = ring_solver(xyz, [], axial, geometry)
    lengths, angles, iupac = ring_internals(xyz)
    if geometry is not None:
        lengths, angles = geometry[:2]
    kept = [p for p in range(len(xyz)) if p not in solved]
    for c in all_closures(solver, values, len(xyz)):
        l2, a2, d2 = ring_internals(c)
        error = max(np.max(np.abs(l2 - lengths)), np.max(np.abs(a2 - angles)),
                    np.max(np.abs(wrapped(d2[kept] - iupac[kept]))))
        assert error < 1e-12


# A grid seven-ring next to a fold, where Newton's steps close in on its closure only slowly:
# polishes from nine starts stopped short of rounding at nine points up to 1.2e-5 rad apart.
# They are one closure, which comes once and exact.
def test_closure_closed_in_on_slowly_comes_once_and_exact():
    ring = SPECIAL_RINGS["crowded_fold_1"]
    xyz, axial, geometry = np.array(ring["xyz"]), tuple(ring["axial"]), special_geometry(ring)
    solver, values, _ = ring_solver(xyz, [], axial, geometry)
    found = all_closures(solver, values, len(xyz))
    assert len(found) == 1
    lengths, angles, _ = ring_internals(found[0])
    assert max(np.max(np.abs(lengths - geometry[0])), np.max(np.abs(angles - geometry[1]))) < 1e-12


# A planar six-ring with one angle within 1e-4 of 180 degrees and every bond solved, next to
# a continuum of closures: where its conditions barely move with one angle, closures
# searched for around slowly converging ones left that angle off by up to 1e-6.
FLAT_SIX_LENGTHS = [1.5165172859550369, 1.5491854730955448, 1.4316399487096818, 1.3013793106614893,
                    1.5241295928934095, 1.0557552045791156]
FLAT_SIX_ANGLES = [1.399037503150648, 2.128923247269806, 2.1536397159832927, 1.9440282629044108,
                   1.7992441649090227, 3.1414977201419925]


def test_closures_near_a_continuum_keep_every_angle():
    n = 6
    solver = pluvo_base.TLCExtSolver.initialize(
        n, {"solved": pairs(range(n), n), "variable": [], "fixed": []}, [1, 3, 5],
        params=[FLAT_SIX_LENGTHS, FLAT_SIX_ANGLES, []])
    found = all_closures(solver, [], n)
    assert found
    for c in found:
        lengths, angles, _ = ring_internals(c)
        assert np.max(np.abs(lengths - FLAT_SIX_LENGTHS)) < 1e-6
        assert np.max(np.abs(angles - FLAT_SIX_ANGLES)) < 1e-6


def six_ring_forms(dihedrals):
    """(chairs, boats, twist boats) among a six-ring's closures, by their ring dihedrals."""
    chairs = boats = twists = 0
    for d in dihedrals:
        if np.max(np.abs(d - d[0] * (-1.0) ** np.arange(6))) < 1e-6:
            chairs += 1
        elif sum(abs(x) < 1e-6 for x in d) == 2:
            boats += 1
        elif sum(abs(d[i - 1] - d[(i + 1) % 6]) < 1e-6 for i in range(6)) == 2:
            twists += 1
    return chairs, boats, twists


# Equal bonds and angles give a six-ring a continuum of closures (the flexible boat and twist
# forms besides the two chairs): both axial triples must return the same points of it.
@pytest.mark.parametrize("degrees", [100.0, 109.47, 112.0, 119.5, 119.999])
def test_idealised_six_ring_gives_the_same_closures_for_either_triple(degrees):
    n = 6
    params = [[1.54] * n, [np.radians(degrees)] * n, []]
    sets = []
    for axial in [(0, 2, 4), (1, 3, 5)]:
        solver = pluvo_base.TLCExtSolver.initialize(
            n, {"solved": pairs(range(n), n), "variable": [], "fixed": []}, list(axial), params=params)
        found = all_closures(solver, [], n)
        for c in found:
            lengths, angles, _ = ring_internals(c)
            assert np.max(np.abs(lengths - 1.54)) < 1e-6
            assert np.max(np.abs(angles - np.radians(degrees))) < 1e-6
        sets.append(closure_dihedrals(found))
    assert same_sets(sets[0], sets[1])
    assert len(sets[0]) == 14 and six_ring_forms(sets[0]) == (2, 6, 6)


def polygon(n, pucker=0.0, moved=0.0):
    """A regular polygon with bonds of 1.4 A, atoms alternately raised and lowered by
    `pucker`, then every atom moved at random by up to `moved` along each axis."""
    k = np.arange(n)
    radius = 1.4 / (2.0 * np.sin(np.pi / n))
    xyz = np.stack([radius * np.cos(2 * np.pi * k / n), radius * np.sin(2 * np.pi * k / n), pucker * (-1.0) ** k], axis=1)
    return xyz + np.random.default_rng(n).uniform(-moved, moved, (n, 3))


# Exactly planar, puckered and randomly moved polygons of every size; puckered by 0.03 A only
# where every triple is found (on larger ones, closures that share their first rotation by
# the pucker's symmetry are not all found).
SIZES = (6, 7, 8, 10, 12, 14, 16)
POLYGONS = [(n, pucker, moved) for n in SIZES
            for pucker, moved in ((0.0, 0.0), (0.002, 0.0), (0.01, 0.0), (0.0, 0.001), (0.0, 0.01))] + [
    (n, 0.03, 0.0) for n in (6, 7, 8, 10, 12, 14)]


@pytest.mark.parametrize("n, pucker, moved", POLYGONS)
def test_polygon_finds_its_own_ring_for_every_triple(n, pucker, moved):
    xyz = polygon(n, pucker, moved)
    for axial in valid_triples(n, ()):
        solver, values, _ = ring_solver(xyz, [], axial)
        found = all_closures(solver, values, n)
        assert min((kabsch_rmsd(c, xyz) for c in found), default=np.inf) < 1e-6, axial


def test_straight_virtual_link_gives_exact_closures():
    """A 14-ring whose piece between two axial atoms runs straight from C to N: its frame
    comes from the next axial atom, and every closure keeps every length and angle."""
    n, axial = 14, (3, 6, 13)
    dihedrals = np.radians([180, 180, 180, 180, -60, 60, 180, 180, 60, 180, 60, 60, 60, 180])
    solved = sorted({(a - 1) % n for a in axial} | set(axial))
    variable = [p for p in range(n) if p not in solved]
    solver = pluvo_base.TLCExtSolver.initialize(
        n, {"solved": pairs(solved, n), "variable": pairs(variable, n), "fixed": []}, list(axial),
        params=[[1.54] * n, [np.radians(112.0)] * n, []])
    found = all_closures(solver, list(dihedrals[variable] * DEG), n)
    assert found
    for c in found:
        lengths, angles, iupac = ring_internals(c)
        assert np.max(np.abs(lengths - 1.54)) < 1e-9
        assert np.max(np.abs(angles - np.radians(112.0))) < 1e-9
        assert np.max(np.abs(wrapped(-iupac[variable] - dihedrals[variable]))) < 1e-9
