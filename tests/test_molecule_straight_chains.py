"""DOF bonds whose side atoms could lie on the bond's line: exactly straight chains (alkynes,
nitriles) and a centre with a neighbour trans to the bond (CH3-SF5).

A side atom on the line leaves the dihedral undefined, so each side takes the smallest neighbour
off the line, or, past straight atoms, the first atom off it further along. Every DOF on one
straight chain then names the same dihedral; the first free one sets it and the others turn
nothing. A DOF with no atom off the line at one end sets no dihedral at all.
"""
import math

import networkx as nx
import numpy as np
import pytest

import pluvo_base
from molcheck import Reference, graph_input, read_sdf, write_sdf
from pluvo import strategy

X = np.array([1.0, 0.0, 0.0])


def unit(v):
    return v / np.linalg.norm(v)


def tetrahedral(axis, ref, phase=0.0):
    """The other three bond directions of a tetrahedral centre whose fourth bond points along axis."""
    axis = unit(axis)
    e1 = unit(ref - np.dot(ref, axis) * axis)
    e2 = np.cross(axis, e1)
    r = math.sqrt(8) / 3
    return [-axis / 3 + r * (math.cos(phase + t) * e1 + math.sin(phase + t) * e2) for t in (0, 2 * math.pi / 3, 4 * math.pi / 3)]


def other_two(a1, a2):
    """The two remaining, roughly tetrahedral, bond directions at a centre with bonds along a1 and a2."""
    bisector = -unit(unit(a1) + unit(a2))
    normal = unit(np.cross(a1, a2))
    t = math.radians(54.75)
    return [bisector * math.cos(t) + s * normal * math.sin(t) for s in (1, -1)]


class Builder:
    def __init__(self):
        self.symbols, self.coords, self.bonds = [], [], []

    def add(self, symbol, position, bonded_to=None, order=1):
        self.symbols.append(symbol)
        self.coords.append(np.asarray(position, dtype=float))
        if bonded_to is not None:
            self.bonds.append((bonded_to, len(self.symbols) - 1, order))
        return len(self.symbols) - 1

    def hydrogens(self, centre, directions):
        for d in directions:
            self.add("H", self.coords[centre] + 1.09 * d, centre)


# Straight parts lie along coordinate axes, so the four-decimal file keeps them exactly straight.


def ethyne(b):
    c0 = b.add("C", (0, 0, 0))
    c1 = b.add("C", (1.2, 0, 0), c0, 3)
    b.add("H", (-1.06, 0, 0), c0)
    b.add("H", (2.26, 0, 0), c1)


def but_2_yne(b, tilt=0.0):
    """CH3-C#C-CH3; tilt (degrees) bends the chain at its second carbon."""
    c0 = b.add("C", (-2.06, 0, 0))
    c1 = b.add("C", (-0.6, 0, 0), c0)
    t = math.radians(tilt)
    c2 = b.add("C", (-0.6 + 1.2 * math.cos(t), 1.2 * math.sin(t), 0), c1, 3)
    c3 = b.add("C", b.coords[c2] + (1.46, 0, 0), c2)
    b.hydrogens(c0, tetrahedral(X, np.array([0, 1.0, 0])))
    b.hydrogens(c3, tetrahedral(-X, np.array([0, 1.0, 0]), math.pi / 3))


def pent_1_yne(b):
    c0 = b.add("C", (0, 0, 0))
    c1 = b.add("C", (1.2, 0, 0), c0, 3)
    c2 = b.add("C", (2.66, 0, 0), c1)
    d2 = tetrahedral(-X, np.array([0, 1.0, 0]))
    c3 = b.add("C", b.coords[c2] + 1.53 * d2[0], c2)
    d3 = tetrahedral(-d2[0], np.array([0, 1.0, 0]), math.pi / 3)
    c4 = b.add("C", b.coords[c3] + 1.53 * d3[0], c3)
    b.add("H", (-1.06, 0, 0), c0)
    b.hydrogens(c2, d2[1:])
    b.hydrogens(c3, d3[1:])
    b.hydrogens(c4, tetrahedral(-d3[0], np.array([0, 0, 1.0])))


def glutaronitrile(b):
    """N#C-CH2-CH2-CH2-C#N: one nitrile along -x, the other along +z."""
    r = math.sqrt(8) / 3
    u1 = np.array([1 / 3, r, 0.0])
    y = (6 * r - math.sqrt(36 * r * r - 4)) / 18  # u2 tetrahedral to -u1 and to +z
    u2 = np.array([1 - 3 * r * y, y, 1 / 3])
    ca1 = b.add("C", (0, 0, 0))
    cm = b.add("C", 1.53 * u1, ca1)
    ca2 = b.add("C", np.round(b.coords[cm] + 1.53 * u2, 4), cm)
    cn1 = b.add("C", (-1.47, 0, 0), ca1)
    b.add("N", (-2.63, 0, 0), cn1, 3)
    cn2 = b.add("C", b.coords[ca2] + (0, 0, 1.47), ca2)
    b.add("N", b.coords[ca2] + (0, 0, 2.63), cn2, 3)
    b.hydrogens(ca1, tetrahedral(-X, np.array([0, 1.0, 0]))[1:])
    b.hydrogens(cm, other_two(-u1, u2))
    b.hydrogens(ca2, other_two(-u2, np.array([0, 0, 1.0])))


def methyl_sf5(b, trans_first=True):
    """CH3-SF5 with the F trans to the carbon numbered before the other fluorines, or after them."""
    s = b.add("S", (0, 0, 0))
    c = b.add("C", (-1.8, 0, 0), s)
    equatorial = [(0, 1.58, 0), (0, 0, 1.58), (0, -1.58, 0), (0, 0, -1.58)]
    for f in [(1.58, 0, 0)] + equatorial if trans_first else equatorial + [(1.58, 0, 0)]:
        b.add("F", f, s)
    b.hydrogens(c, tetrahedral(X, np.array([0, 1.0, 1.0])))


def benzene(b, centre, first_direction, attach_to):
    """A benzene ring in the xy plane whose first atom lies towards first_direction, bonded to attach_to."""
    atoms = []
    for i in range(6):
        t = math.radians(60 * i)
        position = centre + 1.39 * (math.cos(t) * first_direction + math.sin(t) * np.array([0, 1.0, 0]))
        atoms.append(b.add("C", position, atoms[-1] if atoms else attach_to, 2 if i % 2 else 1))
    b.bonds.append((atoms[-1], atoms[0], 2))
    for a in atoms[1:]:
        b.add("H", b.coords[a] + 1.08 * unit(b.coords[a] - centre), a)


def phenylpropyne(b):
    """CH3-C#C-C6H5, the methyl first: the ring is a child of the straight chain."""
    c0 = b.add("C", (4.09, 0, 0))
    c1 = b.add("C", (2.63, 0, 0), c0)
    c2 = b.add("C", (1.43, 0, 0), c1, 3)
    b.hydrogens(c0, tetrahedral(-X, np.array([0, 0.3, 1.0])))
    benzene(b, np.array([-1.39, 0, 0]), X, c2)


def diphenylacetylene(b):
    """C6H5-C#C-C6H5: a straight chain between two ring systems."""
    c0 = b.add("C", (-0.6, 0, 0))
    c1 = b.add("C", (0.6, 0, 0), c0, 3)
    benzene(b, np.array([-3.42, 0, 0]), X, c0)
    benzene(b, np.array([3.42, 0, 0]), -X, c1)


# (id, builder, get_ps dihedrals, positions of the DOFs that set a dihedral of their own)
CASES = [
    ("ethyne", ethyne, [], []),
    # Both methyl DOFs name the methyl-methyl dihedral: the first sets it.
    ("but-2-yne", but_2_yne, [(4, 0, 1, 7), (4, 2, 3, 7)], [0]),
    # The bond next to H-C#C has no atom off its line on that side.
    ("pent-1-yne", pent_1_yne, [(0, 1, 2, 3), (1, 2, 3, 4), (2, 3, 4, 10)], [1, 2]),
    ("glutaronitrile", glutaronitrile, [(3, 0, 1, 2), (1, 0, 3, 4), (0, 1, 2, 5), (1, 2, 5, 6)], [0, 2]),
    # F 2 is trans to the carbon: the smallest fluorine off the line is 3.
    ("ch3-sf5-trans-first", methyl_sf5, [(3, 0, 1, 7)], [0]),
    ("ch3-sf5-trans-last", lambda b: methyl_sf5(b, trans_first=False), [(2, 0, 1, 7)], [0]),
    ("1-phenylpropyne", phenylpropyne, [(3, 0, 1, 7), (3, 2, 6, 7)], [0]),
    ("diphenylacetylene", diphenylacetylene, [(14, 0, 2, 3), (3, 1, 13, 14)], [0]),
    # Bent by half a degree the chain is no longer straight: the plain rule, as before.
    ("but-2-yne-bent", lambda b: but_2_yne(b, tilt=0.5), [(4, 0, 1, 2), (1, 2, 3, 7)], [0, 1]),
]
IDS = [c[0] for c in CASES]


@pytest.fixture
def straight(tmp_path):
    def make(case):
        b = Builder()
        case(b)
        path = write_sdf(tmp_path / "straight.sdf", b.symbols, b.coords, b.bonds)
        mol = pluvo_base.Molecule()
        mol.sdf_constructor(str(path), nx, strategy)
        return mol, Reference(path), path

    return make


@pytest.mark.parametrize("name, case, expected, active", CASES, ids=IDS)
def test_side_atoms_lie_off_the_line_and_every_conformer_is_built(name, case, expected, active, straight):
    mol, ref, _ = straight(case)
    dihedrals, ps = mol.get_ps()
    assert dihedrals == expected
    assert np.all(np.isfinite(ps))
    rng = np.random.default_rng(17)
    statuses = set()
    for _ in range(30):
        ps[:] = math.pi - rng.uniform(0, 2 * math.pi, len(ps))
        status = mol.apply_ps()
        x = mol.get_xyz()
        ref.check_geometry(x, [dihedrals[i] for i in active], [ps[i] for i in active])
        ref.check_rings(x, [])
        assert status == (3 if ref.clashes(x) else 0)
        statuses.add(status)
    assert 0 in statuses


@pytest.mark.parametrize("name, case, expected, active", CASES, ids=IDS)
def test_dofs_without_a_dihedral_of_their_own_turn_nothing(name, case, expected, active, straight):
    mol, ref, _ = straight(case)
    _, ps = mol.get_ps()
    # The input values give back the input shape.
    assert mol.apply_ps() == 0
    x = mol.get_xyz()
    d_in = np.linalg.norm(ref.coords[:, None] - ref.coords[None], axis=-1)
    np.testing.assert_allclose(np.linalg.norm(x[:, None] - x[None], axis=-1), d_in, atol=1e-6)
    idle = [i for i in range(len(ps)) if i not in active]
    ps[idle] = 2.5
    assert mol.apply_ps() == 0
    np.testing.assert_array_equal(mol.get_xyz(), x)
    # The DOFs that set a dihedral are still checked: outside (-pi, pi] fails.
    if active:
        ps[active[0]] += 2 * math.pi
        assert mol.apply_ps() == 4


@pytest.mark.parametrize("case", [but_2_yne, pent_1_yne, glutaronitrile], ids=["but-2-yne", "pent-1-yne", "glutaronitrile"])
def test_graph_input_reads_the_straight_chain_the_same_way(case, straight, capfd):
    from_sdf, ref, path = straight(case)
    symbols, coords, bonds = read_sdf(path)
    from_graph = pluvo_base.Molecule()
    from_graph.graph_constructor(graph_input(symbols, coords, bonds), nx, strategy)
    # The triple bonds' DOFs turn nothing, so no value is asked for.
    assert capfd.readouterr().out == ""
    (da, pa), (db, pb) = from_sdf.get_ps(), from_graph.get_ps()
    assert da == db
    rng = np.random.default_rng(4)
    for _ in range(10):
        pa[:] = pb[:] = math.pi - rng.uniform(0, 2 * math.pi, len(pa))
        status = from_sdf.apply_ps()
        assert status in (0, 3) and from_graph.apply_ps() == status
        np.testing.assert_allclose(from_graph.get_xyz(), from_sdf.get_xyz(), atol=1e-9)


@pytest.mark.parametrize(
    "item, angle, message",
    [
        # The first atom off the line at the chain's end brought onto it.
        ((4, 0, 1), math.pi, "reconfigure: the valence angles around atom 0 leave the dihedral 4-0-1-7 of DOF 0 undefined"),
        # A straight centre has no plane to bend in.
        ((0, 1, 2), 3.0, "reconfigure: the valence angles around atom 1 give no finite bond directions"),
    ],
    ids=["side-onto-line", "bend"],
)
def test_reconfigure_refuses_to_undo_the_straight_reading(item, angle, message, straight):
    mol, _, _ = straight(but_2_yne)
    _, ps = mol.get_ps()
    ps[:] = [0.7, -1.2]
    assert mol.apply_ps() == 0
    before = mol.get_xyz()
    with pytest.raises(RuntimeError) as caught:
        mol.reconfigure({"vangles": {"items": [item], "values": [angle]}})
    assert str(caught.value) == message
    assert mol.apply_ps() == 0
    np.testing.assert_array_equal(mol.get_xyz(), before)
