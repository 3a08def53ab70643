"""Molecule: construction, DOFs, parameter arrays, apply_ps and the accessors."""
import math

import networkx as nx
import numpy as np
import pytest

import pluvo_base
from pluvo import strategy
from molcheck import STRATEGY, Reference, angle_diff, graph_input, module_dihedral, read_sdf, write_sdf

ACYCLIC = ["butane.sdf", "dodecane.sdf"]


def build(path):
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(path), nx, STRATEGY)
    return mol


def random_values(rng, n):
    """Uniform in (-pi, pi]."""
    return math.pi - rng.uniform(0.0, 2.0 * math.pi, n)


def test_registration_order():
    expected = [
        "__init__", "sdf_constructor", "graph_constructor", "set_requested_dofs",
        "apply_ps", "get_xyz", "get_symbols", "reconfigure", "get_ps", "get_discrete_ps",
        "require_best_sequence", "customize_sampling", "get_biggest_ringfrag_atoms",
        "molgraph_access", "get_num_flexible_rings", "get_num_rigid_rings",
    ]  # fmt: skip
    assert [n for n in vars(pluvo_base.Molecule) if n in expected] == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda m, p: m.sdf_constructor(path=str(p), graph_module=nx, strategy=STRATEGY),
        lambda m, p: m.sdf_constructor(str(p), object(), STRATEGY),
        lambda m, p: m.sdf_constructor(str(p), nx, {}),
        lambda m, p: m.graph_constructor([], nx, STRATEGY),
        lambda m, p: m.set_requested_dofs(((0, 1),)),
        lambda m, p: m.reconfigure([]),
    ],
    ids=["keyword", "graph-not-module", "strategy-not-module", "input-not-dict", "tuple-not-list", "list-not-dict"],
)
def test_argument_kinds_are_checked_by_the_binding(call, data_path):
    mol = pluvo_base.Molecule()
    with pytest.raises(TypeError):
        call(mol, data_path("butane.sdf"))


@pytest.mark.parametrize("name", ACYCLIC)
def test_conformers_pass_the_independent_checker(name, data_path):
    """Every status-0 conformer keeps the input geometry and its DOF values; status 3 means a clash."""
    ref = Reference(data_path(name))
    mol = build(data_path(name))
    dihedrals, ps = mol.get_ps()
    rng = np.random.default_rng(7)
    seen = set()
    for _ in range(60):
        ps[:] = random_values(rng, len(ps))
        status = mol.apply_ps()
        x = mol.get_xyz()
        ref.check_geometry(x, dihedrals, ps)
        assert status == (3 if ref.clashes(x) else 0)
        seen.add(status)
    assert 0 in seen


def test_clashing_values_give_status_3(data_path):
    ref = Reference(data_path("dodecane.sdf"))
    mol = build(data_path("dodecane.sdf"))
    dihedrals, ps = mol.get_ps()
    # Every carbon backbone dihedral cis: the chain curls into itself.
    ps[:] = [0.0 if all(ref.symbols[a] == "C" for a in quad) else math.pi for quad in dihedrals]
    assert mol.apply_ps() == 3
    assert ref.clashes(mol.get_xyz())
    ps[:] = [math.pi] * len(ps)
    assert mol.apply_ps() == 0


def test_dofs_of_butane(data_path):
    """A DOF on every bond between two non-terminal atoms, valued as measured in the file."""
    ref = Reference(data_path("butane.sdf"))
    dihedrals, ps = build(data_path("butane.sdf")).get_ps()
    assert dihedrals == [(4, 0, 1, 2), (0, 1, 2, 3), (1, 2, 3, 11)]
    assert ps.dtype == np.float64 and ps.flags.writeable
    for quad, value in zip(dihedrals, ps):
        assert value == pytest.approx(module_dihedral(ref.coords, *quad), abs=1e-12)


def test_input_values_reproduce_the_input_shape(data_path):
    """Conformers are built in the root fragment's frame, so compare internal distances.

    Butane, not the ideal dodecane: a planar dihedral is measured clamped, 4.5e-6 rad short of pi."""
    ref = Reference(data_path("butane.sdf"))
    mol = build(data_path("butane.sdf"))
    mol.get_ps()
    assert mol.apply_ps() == 0
    x = mol.get_xyz()
    np.testing.assert_allclose(x[0], 0.0, atol=1e-12)  # smallest atom of the root fragment
    d_in = np.linalg.norm(ref.coords[:, None] - ref.coords[None], axis=-1)
    d_out = np.linalg.norm(x[:, None] - x[None], axis=-1)
    np.testing.assert_allclose(d_out, d_in, atol=1e-9)


def test_double_bond_dof_is_fixed(data_copy, tmp_path):
    symbols, coords, bonds = read_sdf(data_copy("butane.sdf"))
    bonds = [(a, b, 2 if (a, b) == (1, 2) else t) for a, b, t in bonds]
    mol = build(write_sdf(tmp_path / "butene.sdf", symbols, coords, bonds))
    dihedrals, ps = mol.get_ps()
    assert dihedrals == [(4, 0, 1, 2), (1, 2, 3, 11)]
    ps[:] = [1.0, -2.0]
    assert mol.apply_ps() == 0
    x = mol.get_xyz()
    assert module_dihedral(x, 0, 1, 2, 3) == pytest.approx(module_dihedral(coords, 0, 1, 2, 3), abs=1e-6)


def test_molecules_are_deterministic(data_path):
    a, b = build(data_path("dodecane.sdf")), build(data_path("dodecane.sdf"))
    (_, pa), (_, pb) = a.get_ps(), b.get_ps()
    rng = np.random.default_rng(3)
    for _ in range(5):
        pa[:] = pb[:] = random_values(rng, len(pa))
        assert a.apply_ps() == b.apply_ps()
        assert np.array_equal(a.get_xyz(), b.get_xyz())


@pytest.mark.parametrize("name", ACYCLIC)
def test_both_readers_give_the_same_conformers(name, data_path):
    symbols, coords, bonds = read_sdf(data_path(name))
    from_sdf = build(data_path(name))
    from_graph = pluvo_base.Molecule()
    from_graph.graph_constructor(graph_input(symbols, coords, bonds), nx, STRATEGY)
    (da, pa), (db, pb) = from_sdf.get_ps(), from_graph.get_ps()
    assert da == db
    assert np.all(pb == 0.0)  # graph input without fixed_dihedrals
    rng = np.random.default_rng(11)
    for _ in range(10):
        pa[:] = pb[:] = random_values(rng, len(pa))
        assert from_sdf.apply_ps() == from_graph.apply_ps()
        np.testing.assert_allclose(from_graph.get_xyz(), from_sdf.get_xyz(), atol=1e-9)
    assert from_graph.get_symbols() == symbols


def test_graph_input_fixed_dihedrals(data_path, capfd):
    symbols, coords, bonds = read_sdf(data_path("butane.sdf"))
    bonds = [(a, b, 2 if (a, b) == (1, 2) else t) for a, b, t in bonds]
    mol = pluvo_base.Molecule()
    mol.graph_constructor(graph_input(symbols, coords, bonds, {(1, 2, 3, 4): 60.0}), nx, STRATEGY)
    assert capfd.readouterr().out == ""
    _, ps = mol.get_ps()
    assert mol.apply_ps() == 0
    assert module_dihedral(mol.get_xyz(), 0, 1, 2, 3) == pytest.approx(math.radians(60.0), abs=1e-9)

    # The key is looked up in one orientation only; a missing one over a double bond is reported.
    for fixed in ({(4, 3, 2, 1): 60.0}, [((4, 3, 2, 1), 60.0)]):
        other = pluvo_base.Molecule()
        other.graph_constructor(graph_input(symbols, coords, bonds, fixed), nx, STRATEGY)
        out = capfd.readouterr().out
        assert out == "[WARNING] Dihedral 1-2-3-4 was not provided. Taking the default value = 0\n"
        other.get_ps()
        assert other.apply_ps() == 0


def test_parameter_array_values(data_path):
    mol = build(data_path("butane.sdf"))
    dihedrals, old = mol.get_ps()
    _, new = mol.get_ps()
    new[:] = 0.5
    assert mol.apply_ps() == 0
    before = mol.get_xyz()
    old[:] = -1.0  # an older array is no longer read
    assert mol.apply_ps() == 0
    np.testing.assert_array_equal(mol.get_xyz(), before)
    _, new = mol.get_ps()
    assert np.all(new == 0.5)

    # Outside (-pi, pi] the dihedral check fails; the equivalent value passes with the same shape.
    new[:] = [0.5, 4.0, 0.5]
    assert mol.apply_ps() == 4
    wrong = mol.get_xyz()
    new[1] = 4.0 - 2 * math.pi
    assert mol.apply_ps() == 0
    np.testing.assert_allclose(mol.get_xyz(), wrong, atol=1e-12)


@pytest.mark.parametrize("value", [math.pi, -math.pi, math.pi - 1e-12], ids=["pi", "-pi", "below-pi"])
def test_dof_values_at_pi_are_built_and_accepted(value, data_path):
    """A dihedral built at pi may measure -pi (and the reverse): the check must take them as equal."""
    ref = Reference(data_path("ibuprofen.sdf"))
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(data_path("ibuprofen.sdf")), nx, strategy)  # a benzene ring
    dihedrals, ps = mol.get_ps()
    ps[:] = value
    assert mol.apply_ps() == 0
    ref.check_geometry(mol.get_xyz(), dihedrals, ps)
    # One DOF at a time on a grid that holds the value, the others at their input values.
    start = ps.copy()
    for i in range(len(ps)):
        for other in (-2.0 * math.pi / 3, 0.0, math.pi / 3):
            ps[:] = start
            ps[i] = value
            ps[(i + 1) % len(ps)] = other
            status = mol.apply_ps()
            assert status == (3 if ref.clashes(mol.get_xyz()) else 0), (i, other)


@pytest.mark.parametrize("degrees", [180.0, -180.0])
def test_fixed_dihedral_at_180_degrees(degrees, data_path):
    """A non-free dihedral given as +-180 in graph input is built as pi and accepted on every call."""
    symbols, coords, bonds = read_sdf(data_path("butane.sdf"))
    bonds = [(a, b, 2 if (a, b) == (1, 2) else t) for a, b, t in bonds]
    mol = pluvo_base.Molecule()
    mol.graph_constructor(graph_input(symbols, coords, bonds, {(1, 2, 3, 4): degrees}), nx, STRATEGY)
    _, ps = mol.get_ps()
    rng = np.random.default_rng(5)
    for _ in range(100):
        ps[:] = random_values(rng, len(ps))
        assert mol.apply_ps() == 0
        assert angle_diff(module_dihedral(mol.get_xyz(), 0, 1, 2, 3), math.pi) < 1e-9


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_parameter_is_refused_before_anything_changes(bad, data_path):
    mol = build(data_path("butane.sdf"))
    _, ps = mol.get_ps()
    ps[:] = 0.25
    assert mol.apply_ps() == 0
    before = mol.get_xyz()
    ps[:] = [0.1, bad, 0.1]
    with pytest.raises(RuntimeError, match="not finite"):
        mol.apply_ps()
    np.testing.assert_array_equal(mol.get_xyz(), before)
    assert np.all(mol.get_ps()[1] == 0.25)


def test_apply_ps_needs_get_ps(data_path):
    mol = build(data_path("butane.sdf"))
    with pytest.raises(RuntimeError, match=r"^Array of continuous DOFs was not initialized. Call get_ps\(\) first.$"):
        mol.apply_ps()


def test_molecule_without_dofs(tmp_path):
    """Methane: no DOF, no get_ps needed; its terminal first atom lies exactly on the x axis."""
    # Tetrahedral hydrogens around a carbon at the origin, the first one along -x.
    dirs = np.array([(-1.0, 0.0, 0.0), (1 / 3, math.sqrt(8) / 3, 0.0),
                     (1 / 3, -math.sqrt(2) / 3, math.sqrt(2 / 3)), (1 / 3, -math.sqrt(2) / 3, -math.sqrt(2 / 3))])  # fmt: skip
    symbols = ["H", "C", "H", "H", "H"]
    coords = np.vstack([1.09 * dirs[0], (0, 0, 0), 1.09 * dirs[1:]])
    bonds = [(0, 1, 1), (1, 2, 1), (1, 3, 1), (1, 4, 1)]
    path = write_sdf(tmp_path / "methane.sdf", symbols, coords, bonds)
    ref = Reference(path)
    mol = build(path)
    dihedrals, ps = mol.get_ps()
    assert dihedrals == [] and ps.shape == (0,) and ps.dtype == np.float64
    sets, discrete = mol.get_discrete_ps()
    assert sets == [] and discrete.shape == (0,) and discrete.dtype == np.int32
    assert mol.apply_ps() == 0
    ref.check_geometry(mol.get_xyz(), [], [])


def test_linear_centre_passes_the_angle_check(tmp_path):
    """Carbon dioxide along the space diagonal: cosines at the centre round past -1."""
    d = np.array([1.0, 1.0, 1.0]) / math.sqrt(3)
    path = write_sdf(tmp_path / "co2.sdf", ["O", "C", "O"], [-1.16 * d, 0 * d, 1.16 * d], [(0, 1, 2), (1, 2, 2)])
    ref = Reference(path)
    mol = build(path)
    assert mol.apply_ps() == 0
    ref.check_geometry(mol.get_xyz(), [], [])


def test_accessors(data_path):
    mol = build(data_path("butane.sdf"))
    assert mol.get_symbols() == ["C"] * 4 + ["H"] * 10
    graph = mol.molgraph_access()
    assert graph is mol.molgraph_access()
    assert sorted(graph.nodes) == list(range(14)) and graph.number_of_edges() == 13
    assert mol.get_biggest_ringfrag_atoms() == [0, 4, 5, 6]  # four-atom fragments: the lower index wins
    assert mol.get_num_flexible_rings() == 0 and mol.get_num_rigid_rings() == 0
    x = mol.get_xyz()
    assert x.shape == (14, 3) and x.dtype == np.float64 and x.strides == (24, 8)
    x[:] = 0.0  # a copy
    assert np.any(mol.get_xyz() != 0.0)
    mol.customize_sampling({0: (0.0, 1.0)})
    with pytest.raises(RuntimeError):
        mol.customize_sampling({0: "ab"})
    # Settings that come after the constructor change nothing in the built molecule.
    mol.set_requested_dofs([(0, 1)])
    mol.require_best_sequence()
    with pytest.raises(RuntimeError):
        mol.set_requested_dofs([(0, 1, 2)])


def test_empty_molecule():
    mol = pluvo_base.Molecule()
    assert mol.molgraph_access() is None
    assert mol.get_xyz().shape == (0, 3)
    assert mol.get_symbols() == [] and mol.get_biggest_ringfrag_atoms() == []


@pytest.mark.parametrize(
    "call",
    [lambda m: m.apply_ps(), lambda m: m.get_ps(), lambda m: m.get_discrete_ps(), lambda m: m.reconfigure({})],
    ids=["apply_ps", "get_ps", "get_discrete_ps", "reconfigure"],
)
def test_unbuilt_and_failed_molecules_refuse_conformer_calls(call, data_path):
    with pytest.raises(RuntimeError, match="never built"):
        call(pluvo_base.Molecule())
    failed = pluvo_base.Molecule()
    # A ring system needs a strategy module: the empty stand-in fails the build half-way.
    with pytest.raises(AttributeError, match="generate_ig"):
        failed.sdf_constructor(str(data_path("ethylbenzene.sdf")), nx, STRATEGY)
    with pytest.raises(RuntimeError, match="construction failed"):
        call(failed)


def test_second_constructor_is_refused(data_path):
    mol = build(data_path("butane.sdf"))
    with pytest.raises(RuntimeError, match="already filled"):
        mol.sdf_constructor(str(data_path("dodecane.sdf")), nx, STRATEGY)
    symbols, coords, bonds = read_sdf(data_path("butane.sdf"))
    with pytest.raises(RuntimeError, match="already filled"):
        mol.graph_constructor(graph_input(symbols, coords, bonds), nx, STRATEGY)
    assert len(mol.get_symbols()) == 14
    mol.get_ps()
    assert mol.apply_ps() == 0


def test_unknown_element_is_reported_once(data_path):
    symbols, coords, bonds = read_sdf(data_path("butane.sdf"))
    symbols[13] = "Xx"
    mol = pluvo_base.Molecule()
    mol.graph_constructor(graph_input(symbols, coords, bonds), nx, STRATEGY)
    assert pluvo_base.get_status_feed() == [
        '{"atoms":[13],"file":"src/utils","line":770,'
        '"message":"The element \'Xx\' is unknown. Setting its VdW radius to that of hydrogen atom.",'
        '"subject":"Unknown element[important]"}'
    ]
    assert pluvo_base.get_vdw_radii()["Xx"] == 1.1
    pluvo_base.Molecule().graph_constructor(graph_input(symbols, coords, bonds), nx, STRATEGY)
    assert len(pluvo_base.get_status_feed()) == 1


def test_radius_multiplier_is_read_when_the_molecule_is_built(data_path):
    ref = Reference(data_path("dodecane.sdf"))
    mol = build(data_path("dodecane.sdf"))
    _, ps = mol.get_ps()
    pluvo_base.set_radius_multiplier(2.0)
    assert mol.apply_ps() == 0  # the checker keeps the radii it was built with
    big = build(data_path("dodecane.sdf"))
    big.get_ps()
    assert big.apply_ps() == 3
    assert ref.clashes(big.get_xyz(), multiplier=2.0)
