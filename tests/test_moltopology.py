"""The package's topology and utility modules that every conformer pool imports."""
import math

import networkx as nx
import numpy as np
import pytest

from pluvo.pyutils.qatil import moltopology, utils
from pluvo_base import Confpool


def tetrahedral_hydrogens(centre, bond_axis, length=1.09):
    """Three hydrogens on `centre`, staggered around the unit vector `bond_axis` pointing away."""
    axis = bond_axis / np.linalg.norm(bond_axis)
    ortho = np.cross(axis, [0.0, 0.0, 1.0] if abs(axis[2]) < 0.9 else [1.0, 0.0, 0.0])
    ortho /= np.linalg.norm(ortho)
    third = np.cross(axis, ortho)
    tilt = math.radians(180 - 109.5)
    return [centre + length * (math.cos(tilt) * axis + math.sin(tilt) *
                               (math.cos(t) * ortho + math.sin(t) * third))
            for t in (0.0, 2 * math.pi / 3, 4 * math.pi / 3)]


def ethane():
    c1, c2 = np.array([0.0, 0, 0]), np.array([1.53, 0, 0])
    atoms = [c1, c2] + tetrahedral_hydrogens(c1, c1 - c2) + tetrahedral_hydrogens(c2, c2 - c1)
    return ["C", "C"] + ["H"] * 6, atoms


def benzene():
    angles = [k * math.pi / 3 for k in range(6)]
    carbons = [1.39 * np.array([math.cos(a), math.sin(a), 0]) for a in angles]
    hydrogens = [2.47 * np.array([math.cos(a), math.sin(a), 0]) for a in angles]
    return ["C"] * 6 + ["H"] * 6, carbons + hydrogens


def acetate():
    methyl, carboxyl = np.array([0.0, 0, 0]), np.array([1.52, 0, 0])
    o1 = carboxyl + 1.25 * np.array([math.cos(math.radians(60)), math.sin(math.radians(60)), 0])
    o2 = carboxyl + 1.25 * np.array([math.cos(math.radians(-60)), math.sin(math.radians(-60)), 0])
    return (["C", "C", "O", "O"] + ["H"] * 3,
            [methyl, carboxyl, o1, o2] + tetrahedral_hydrogens(methyl, methyl - carboxyl))


def graph_of(edges):
    graph = nx.Graph()
    graph.add_edges_from(edges)
    return graph


def pool_of(molecule):
    symbols, atoms = molecule
    pool = Confpool()
    pool.include_from_xyz(np.array(atoms), "built")
    pool.atom_symbols = symbols
    return pool


@pytest.mark.parametrize(
    "molecule,bonds,count",
    [(ethane, 7, 72), (benzene, 12, 12), (acetate, 6, 12)],
    ids=["ethane", "benzene", "acetate"],
)
def test_automorphisms_of_small_molecules(molecule, bonds, count):
    pool = pool_of(molecule())
    graph = moltopology.generate_connectivity(pool, 0, {})
    assert graph.number_of_edges() == bonds
    assert nx.get_node_attributes(graph, "symbol") == dict(enumerate(pool.atom_symbols))
    perms = moltopology.generate_isomorphisms(graph)
    nodes = list(graph.nodes())
    assert len(perms) == count
    assert perms[0] == nodes and perms[1:] == sorted(perms[1:])
    assert len({tuple(p) for p in perms}) == count
    edges = {frozenset(e) for e in graph.edges()}
    for p in perms:
        assert sorted(p) == nodes
        mapping = dict(zip(nodes, p))
        assert all(graph.nodes[n]["symbol"] == graph.nodes[mapping[n]]["symbol"] for n in nodes)
        assert {frozenset((mapping[a], mapping[b])) for a, b in graph.edges()} == edges


def test_acetate_oxygens_swap():
    graph = moltopology.generate_connectivity(pool_of(acetate()), 0, {})
    assert any(p[2] == 3 and p[3] == 2 for p in moltopology.generate_isomorphisms(graph))


def test_bond_multiplier_and_index():
    pool = pool_of(ethane())
    symbols, atoms = ethane()
    pool.include_from_xyz(2.0 * np.array(atoms), "stretched")
    assert moltopology.generate_connectivity(pool, 1, {}).number_of_edges() == 0
    assert moltopology.generate_connectivity(pool, 1, {"mult": 2.5}).number_of_edges() == 7
    with pytest.raises(IndexError):
        moltopology.generate_connectivity(pool, 2, {})


def test_automorphism_cap_is_an_error():
    graph = moltopology.generate_connectivity(pool_of(ethane()), 0, {})
    assert len(moltopology.generate_isomorphisms(graph, max_isomorphisms=72)) == 72
    with pytest.raises(RuntimeError, match="more than 71 automorphisms"):
        moltopology.generate_isomorphisms(graph, max_isomorphisms=71)


def test_connectivity_from_graph():
    pool = pool_of(acetate())
    given = graph_of([(0, 1), (1, 2), (1, 3), (0, 4), (0, 5), (0, 6)])
    graph = moltopology.generate_connectivity_from_graph(pool, given, None)
    assert nx.utils.graphs_equal(graph, moltopology.generate_connectivity(pool, 0, {}))
    with pytest.raises(ValueError, match="nodes must be 0..6"):
        moltopology.generate_connectivity_from_graph(pool, graph_of([(0, 1)]), {})


@pytest.mark.parametrize(
    "prepare,call,error,message",
    [
        (lambda p: setattr(p, "atom_symbols", ["C", "C", "O", "Xx", "H", "H", "H"]),
         lambda p: moltopology.generate_connectivity(p, 0, {}), ValueError, "unknown element 'Xx' \\(atom 3\\)"),
        (lambda p: setattr(p, "atom_symbols", [""] * 7),
         lambda p: moltopology.generate_connectivity(p, 0, {}), ValueError, "atom 0 has no element symbol"),
        (lambda p: None, lambda p: moltopology.generate_connectivity(p, 0, {"multiplier": 2}),
         TypeError, "unexpected keyword argument 'multiplier'"),
        (lambda p: None, lambda p: moltopology.generate_connectivity_from_graph(p, nx.Graph(), {"x": 1}),
         TypeError, "unexpected keyword argument 'x'"),
        (lambda p: None, lambda p: moltopology.generate_isomorphisms(graph_of([(0, 1)])),
         ValueError, "node 0 has no element symbol"),
    ],
    ids=["unknown_element", "missing_symbols", "unknown_keyword", "unknown_option", "graph_without_symbols"],
)
def test_topology_errors(prepare, call, error, message):
    pool = pool_of(acetate())
    prepare(pool)
    with pytest.raises(error, match=message):
        call(pool)


def test_utils(capsys):
    utils.py_print("one line")
    assert capsys.readouterr().out == "one line\n"
    text = "E = -12.5 step 3 \u0663\u0664 x+.5"
    assert utils.get_matches(r"[-+]?(?:\d*\.\d+|\d+)", text) == ["-12.5", "3", "+.5"]
    assert utils.get_matches(r"^\d+$", "\u0663") == []
