"""Molecule.reconfigure: new bond lengths and valence angles, validated before anything is written."""
import math

import networkx as nx
import numpy as np
import pytest

import pluvo_base
from molcheck import STRATEGY, Reference, graph_library, valence_angles


@pytest.fixture
def butane(data_path):
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(data_path("butane.sdf")), nx, STRATEGY)
    return mol, Reference(data_path("butane.sdf"))


def samples(mol, count=8, seed=5):
    """(dihedrals, values, status, coordinates) for random DOF values."""
    dihedrals, ps = mol.get_ps()
    rng = np.random.default_rng(seed)
    for _ in range(count):
        ps[:] = math.pi - rng.uniform(0, 2 * math.pi, len(ps))
        status = mol.apply_ps()
        yield dihedrals, ps, status, mol.get_xyz()


@pytest.mark.parametrize("bond, length", [((1, 2), 1.7), ((0, 4), 1.25), ((13, 3), 0.9)], ids=["dof-bond", "c-h", "reversed"])
def test_bond_length_changes_in_every_later_conformer(butane, bond, length):
    mol, ref = butane
    mol.reconfigure({"bonds": {"items": [bond], "values": [length]}})
    index = [i for i, (a, b, _) in enumerate(ref.bonds) if {a, b} == set(bond)][0]
    lengths = ref.lengths.copy()
    lengths[index] = length
    for dihedrals, ps, status, x in samples(mol):
        assert status in (0, 3)
        ref.check_geometry(x, dihedrals, ps, lengths=lengths)


def test_tree_of_angles(butane):
    mol, ref = butane
    mol.reconfigure({"vangles": {"items": [(4, 0, 5), (5, 0, 1)], "values": [1.8, 2.0]}})
    kept = {key: value for key, value in ref.angles.items() if key[1] != 0}
    statuses = set()
    for dihedrals, ps, status, x in samples(mol):
        ref.check_geometry(x, dihedrals, ps, angles=kept)
        got = valence_angles(x, ref.graph)
        assert got[(4, 0, 5)] == pytest.approx(1.8, abs=1e-9)
        assert got[(1, 0, 5)] == pytest.approx(2.0, abs=1e-9)
        statuses.add(status)
    assert 0 in statuses


def test_triangle_of_angles(butane):
    mol, ref = butane
    mol.reconfigure({"vangles": {"items": [(11, 3, 12), (12, 3, 13), (13, 3, 11)], "values": [1.85, 1.9, 1.95]}})
    for dihedrals, ps, status, x in samples(mol):
        got = valence_angles(x, ref.graph)
        assert got[(11, 3, 12)] == pytest.approx(1.85, abs=1e-9)
        assert got[(12, 3, 13)] == pytest.approx(1.9, abs=1e-9)
        assert got[(11, 3, 13)] == pytest.approx(1.95, abs=1e-9)
        assert status in (0, 3)


def test_reference_angles_change_nothing(butane):
    mol, ref = butane
    before = [x for *_, x in samples(mol)]
    items = [(0, 1, 7), (7, 1, 8)]
    mol.reconfigure({"vangles": {"items": items, "values": [ref.angles[(0, 1, 7)], ref.angles[(7, 1, 8)]]}})
    mol.reconfigure({})
    for old, (*_, x) in zip(before, samples(mol)):
        np.testing.assert_allclose(x, old, atol=1e-9)


@pytest.mark.parametrize("items", [[(4, 0, 5)], [(2, 1, 7)], [(4, 0, 5), (2, 1, 7)]], ids=["h-c-h", "c-c-h", "both"])
def test_straight_angles_that_leave_every_dof_defined(butane, items):
    """No DOF side atom on a DOF bond's line: the straight angles are built and checked."""
    mol, ref = butane
    mol.reconfigure({"vangles": {"items": items, "values": [math.pi] * len(items)}})
    centres = {c for _, c, _ in items}
    kept = {key: value for key, value in ref.angles.items() if key[1] not in centres}
    statuses = set()
    for dihedrals, ps, status, x in samples(mol):
        ref.check_geometry(x, dihedrals, ps, angles=kept)
        got = valence_angles(x, ref.graph)
        for a, c, b in items:
            assert got[(min(a, b), c, max(a, b))] == pytest.approx(math.pi, abs=1e-6)
        assert status == (3 if ref.clashes(x) else 0)
        statuses.add(status)
    assert 0 in statuses


GOOD_BOND = {"items": [(1, 2)], "values": [1.7]}

INVALID = [
    ("bond-sizes", {"bonds": {"items": [(0, 1), (1, 2)], "values": [1.5]}}, RuntimeError,
     "Lists of bond items and values have different sizes: 2 vs. 1"),
    ("vangle-sizes", {"vangles": {"items": [(0, 1, 2)], "values": [1.5, 1.6]}}, RuntimeError,
     "Lists of vangle items and values have different sizes: 1 vs. 2"),
    ("four-cycle", {"vangles": {"items": [(0, 1, 7), (7, 1, 2), (2, 1, 8), (8, 1, 0)], "values": [1.9] * 4}},
     RuntimeError, "Constraint group for atoms [(0, 7), (7, 2), (2, 8), (8, 0)] is too complicated (n_nodes=4, n_edges=4)"),
    ("not-a-bond", {"bonds": {"items": [(0, 2)], "values": [1.5]}}, IndexError, "map::at"),
    ("atom-beyond", {"bonds": {"items": [(0, 14)], "values": [1.5]}}, IndexError,
     "Atom 14 is out of range: the molecule has 14 atoms"),
    ("atom-negative", {"vangles": {"items": [(-1, 1, 2)], "values": [1.5]}}, IndexError,
     "Atom -1 is out of range: the molecule has 14 atoms"),
    ("not-a-neighbour", {"vangles": {"items": [(0, 1, 3)], "values": [1.5]}}, IndexError, "map::at"),
    ("length-zero", {"bonds": {"items": [(0, 1)], "values": [0.0]}}, RuntimeError,
     "reconfigure: the length 0 of bond 0-1 is not a positive number"),
    ("length-nan", {"bonds": {"items": [(0, 1)], "values": [math.nan]}}, RuntimeError,
     "reconfigure: the length nan of bond 0-1 is not a positive number"),
    ("angle-zero", {"vangles": {"items": [(0, 1, 2)], "values": [0.0]}}, RuntimeError, "reconfigure: the angle 0 of 0-1-2 is not in (0, pi]"),
    ("angle-beyond-pi", {"vangles": {"items": [(0, 1, 2)], "values": [3.2]}}, RuntimeError, "reconfigure: the angle 3.2 of 0-1-2 is not in (0, pi]"),
    ("angle-inf", {"vangles": {"items": [(0, 1, 2)], "values": [math.inf]}}, RuntimeError, "reconfigure: the angle inf of 0-1-2 is not in (0, pi]"),
    # Atom 2 on the line of bond 1-0: the dihedral 4-0-1-2 of DOF 0 would be undefined.
    ("straight-dof-side", {"vangles": {"items": [(0, 1, 2)], "values": [math.pi]}}, RuntimeError,
     "reconfigure: the valence angles around atom 1 leave the dihedral 4-0-1-2 of DOF 0 undefined"),
    ("no-triangle", {"vangles": {"items": [(4, 0, 5), (5, 0, 6), (6, 0, 4)], "values": [1.0, 1.0, 2.5]}},
     RuntimeError, "reconfigure: the angles 1, 1 and 2.5 around atom 0 cannot be realised together"),
    ("item-not-pair", {"bonds": {"items": [(0, 1, 2)], "values": [1.5]}}, RuntimeError,
     "Unable to cast Python instance of type <class 'list'> to C++ type 'std::vector<std::pair<int, int>, std::allocator<std::pair<int, int> > >'"),
    ("no-values", {"bonds": {"items": [(0, 1)]}}, KeyError, "'values'"),
]  # fmt: skip


@pytest.mark.parametrize("name, change, error, message", INVALID, ids=[c[0] for c in INVALID])
def test_invalid_changes_change_nothing(butane, name, change, error, message):
    mol, _ = butane
    before = [x for *_, x in samples(mol)]
    if "bonds" not in change:
        change = dict(change, bonds=GOOD_BOND)  # a sound part must not be written either
    with pytest.raises(error) as caught:
        mol.reconfigure(change)
    assert str(caught.value) == message
    for old, (*_, x) in zip(before, samples(mol)):
        np.testing.assert_array_equal(x, old)


class ClaimsTriangle:
    """A constraint group that reports three nodes and three edges but lists one node."""

    nodes = [0]

    def number_of_nodes(self):
        return 3

    def number_of_edges(self):
        return 3


def test_graph_library_node_list_is_checked(data_path):
    library = graph_library()
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(data_path("butane.sdf")), library, STRATEGY)
    before = [x for *_, x in samples(mol)]
    library.Graph = graph_library(subgraph=lambda self, nodes: ClaimsTriangle()).Graph
    with pytest.raises(IndexError):
        mol.reconfigure({"vangles": {"items": [(0, 1, 2)], "values": [1.9]}})
    for old, (*_, x) in zip(before, samples(mol)):
        np.testing.assert_array_equal(x, old)
