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


@pytest.mark.parametrize("make", [Confpool, lambda: pool_of(acetate())], ids=["empty_pool", "filled_pool"])
def test_isomorphisms_need_a_connectivity_graph(make):
    pool = make()
    with pytest.raises(RuntimeError, match="^No connectivity graph was generated yet. Run generate_connectivity first$"):
        pool.generate_isomorphisms()
    assert pool.get_num_isomorphisms() == 0


def test_utils(capsys):
    utils.py_print("one line")
    assert capsys.readouterr().out == "one line\n"
    text = "E = -12.5 step 3 \u0663\u0664 x+.5"
    assert utils.get_matches(r"[-+]?(?:\d*\.\d+|\d+)", text) == ["-12.5", "3", "+.5"]
    assert utils.get_matches(r"^\d+$", "\u0663") == []


def networkx_automorphisms(graph):
    """Reference listing: networkx's matcher, identity first, the rest sorted."""
    nodes = list(graph.nodes())
    matcher = nx.algorithms.isomorphism.GraphMatcher(
        graph, graph, node_match=lambda a, b: a["symbol"] == b["symbol"])
    found = sorted([mapping[node] for node in nodes] for mapping in matcher.isomorphisms_iter())
    found.remove(nodes)
    return [nodes] + found


def shuffled_graph(graph, seed=7):
    """The same graph with its nodes inserted in a shuffled order, edges too."""
    order = np.random.default_rng(seed).permutation(list(graph.nodes())).tolist()
    shuffled = nx.Graph()
    shuffled.add_nodes_from((node, graph.nodes[node]) for node in order)
    shuffled.add_edges_from(reversed(list(graph.edges())))
    return shuffled


def looped_chain():
    graph = nx.Graph()
    graph.add_nodes_from((node, {"symbol": "C"}) for node in range(5))
    graph.add_edges_from([(0, 1), (1, 2), (2, 3), (3, 4), (0, 0), (4, 4)])
    return graph


def empty_graph():
    return nx.Graph()


def fixture_graph(name, **options):
    def build(data_path):
        pool = Confpool()
        pool.include_from_file(str(data_path(name)))
        return moltopology.generate_connectivity(pool, 0, options)
    return build


@pytest.mark.parametrize(
    "build",
    [lambda d: moltopology.generate_connectivity(pool_of(ethane()), 0, {}),
     lambda d: shuffled_graph(moltopology.generate_connectivity(pool_of(benzene()), 0, {})),
     lambda d: moltopology.generate_connectivity(pool_of(acetate()), 0, {"ignore_elements": ["H"]}),
     fixture_graph("cyclohexane.xyz"), fixture_graph("butane.xyz"),
     lambda d: shuffled_graph(fixture_graph("cyclododecane.xyz", ignore_elements=["H"])(d)),
     lambda d: looped_chain(), lambda d: empty_graph()],
    ids=["ethane", "benzene-shuffled", "acetate-heavy", "cyclohexane", "butane",
         "cyclododecane-heavy-shuffled", "looped-chain", "empty"],
)
def test_automorphisms_match_networkx_in_order(build, data_path):
    graph = build(data_path)
    assert moltopology.generate_isomorphisms(graph) == networkx_automorphisms(graph)


def test_cap_is_counted_before_listing():
    """A star of 15 hydrogens has 15! automorphisms: refused at once, not after listing 100000."""
    graph = nx.star_graph(15)
    nx.set_node_attributes(graph, "H", "symbol")
    graph.nodes[0]["symbol"] = "C"
    with pytest.raises(RuntimeError, match=r"more than 100000 automorphisms \(1307674368000;"):
        moltopology.generate_isomorphisms(graph)


@pytest.mark.parametrize(
    "options,cap,count",
    [({}, 100000, 72), ({"max_isomorphisms": 72}, 72, 72), ({"max_isomorphisms": 71}, 71, None)],
    ids=["default", "at-count", "below-count"],
)
def test_cap_kept_with_the_graph(options, cap, count):
    graph = moltopology.generate_connectivity(pool_of(ethane()), 0, options)
    assert graph.graph["max_isomorphisms"] == cap
    if count is None:
        with pytest.raises(RuntimeError, match=f"more than {cap} automorphisms"):
            moltopology.generate_isomorphisms(graph)
    else:
        assert len(moltopology.generate_isomorphisms(graph)) == count
    # An explicit argument overrides the graph's cap.
    assert len(moltopology.generate_isomorphisms(graph, max_isomorphisms=72)) == 72


def test_cap_through_the_pool(data_path):
    """spiro_8_8 has 131072 all-atom automorphisms: above the default cap, compared once raised."""
    pool = Confpool()
    pool.include_from_file(str(data_path("spiro_8_8.xyz")))
    pool.filter(lambda m: m.idx < 2)
    pool.generate_connectivity(0)
    with pytest.raises(RuntimeError, match=r"more than 100000 automorphisms \(131072;"):
        pool.generate_isomorphisms()
    assert pool.get_num_isomorphisms() == 0
    pool.generate_connectivity(0, max_isomorphisms=131072)
    assert pool.generate_isomorphisms() == 131072
    assert pool[0].rmsd(pool[0])[0] < 1e-6


@pytest.mark.parametrize(
    "symbols,ignore,kept,count",
    [(["C", "C", "O", "O", "H", "H", "H"], ["H"], [0, 1, 2, 3], 2),
     (["c", "C", "o", "O", "h", "D", "t"], ["H"], [0, 1, 2, 3], 2),
     (["C", "C", "O", "O", "H", "H", "H"], ["h"], [0, 1, 2, 3], 2),
     (["C", "C", "O", "O", "H", "D", "H"], ["D"], [0, 1, 2, 3], 2),
     (["C", "C", "O", "O", "H", "H", "H"], ["O", "H"], [0, 1], 2),
     (["C", "C", "O", "O", "H", "D", "T"], [], list(range(7)), 12),
     (["C", "C", "O", "O", "Xx", "H", "H"], ["XX"], [0, 1, 2, 3, 5, 6], 4)],
    ids=["hydrogens", "any-case-and-isotopes", "lowercase-keyword", "deuterium-keyword",
         "two-elements", "isotopes-are-hydrogen", "unknown-element-ignored"],
)
def test_heavy_atom_graph(symbols, ignore, kept, count):
    pool = pool_of(acetate())
    pool.atom_symbols = symbols
    graph = moltopology.generate_connectivity(pool, 0, {"ignore_elements": ignore})
    assert list(graph.nodes()) == kept
    assert {frozenset(e) for e in graph.edges()} == {
        frozenset(e) for e in [(0, 1), (1, 2), (1, 3), (0, 4), (0, 5), (0, 6)] if set(e) <= set(kept)}
    assert len(moltopology.generate_isomorphisms(graph)) == count


@pytest.mark.parametrize(
    "symbols,expected",
    [(["c", "C", "CL", "cl", "Cl", "D", "T", "d", "h", "BR"],
      ["C", "C", "Cl", "Cl", "Cl", "H", "H", "H", "H", "Br"])],
)
def test_symbols_read_in_any_case(symbols, expected):
    assert [moltopology.element(s) for s in symbols] == expected
    pool = Confpool()
    pool.include_from_xyz(np.array([[0.0, 0, 0], [1.27, 0, 0]]), "HCl")
    for first, second in (("h", "CL"), ("D", "cl")):
        pool.atom_symbols = [first, second]
        graph = moltopology.generate_connectivity(pool, 0, {})
        assert list(graph.edges()) == [(0, 1)]
        assert nx.get_node_attributes(graph, "symbol") == {0: "H", 1: "Cl"}


def phantom_acetate():
    """Acetate with a methyl hydrogen pushed 1.0 A from an oxygen, as a strained conformer may hold."""
    symbols, atoms = acetate()
    atoms = [np.array(a, dtype=float) for a in atoms]
    atoms[4] = atoms[2] + np.array([0.0, 1.0, 0.0])
    return symbols, atoms


def test_bonds_from_the_molecules_graph():
    pool = pool_of(phantom_acetate())
    bonds = graph_of([(0, 1), (1, 2), (1, 3), (0, 4), (0, 5), (0, 6)])
    guessed = moltopology.generate_connectivity(pool, 0, {})
    assert guessed.has_edge(2, 4)  # the contact taken for a bond
    assert len(moltopology.generate_isomorphisms(guessed)) < 12
    given = moltopology.generate_connectivity(pool, 0, {"graph": bonds})
    assert {frozenset(e) for e in given.edges()} == {frozenset(e) for e in bonds.edges()}
    assert len(moltopology.generate_isomorphisms(given)) == 12
    # Through the pool's binding: the keywords reach the module.
    pool.generate_connectivity(0, graph=bonds, ignore_elements=["H"], max_isomorphisms=5)
    connectivity = pool.get_connectivity()
    assert list(connectivity.nodes()) == [0, 1, 2, 3]
    assert connectivity.graph["max_isomorphisms"] == 5
    assert pool.generate_isomorphisms() == 2


@pytest.mark.parametrize(
    "options,error,message",
    [({"graph": graph_of([(0, 1)])}, ValueError, "nodes must be 0..6"),
     ({"ignore_elements": "H"}, TypeError, "ignore_elements must be a list of element symbols"),
     ({"ignore_elements": None}, TypeError, "ignore_elements must be a list of element symbols"),
     ({"ignore_elements": ["C", "O", "H"]}, ValueError, "no atom left"),
     ({"max_isomorphisms": 0}, ValueError, "max_isomorphisms must be a positive int"),
     ({"max_isomorphisms": True}, ValueError, "max_isomorphisms must be a positive int"),
     ({"max_isomorphisms": 10.0}, ValueError, "max_isomorphisms must be a positive int"),
     # No bonds, or every atom bonded: either gives a flood of automorphisms later.
     ({"mult": -1}, ValueError, "mult must be a positive finite number, got -1$"),
     ({"mult": 0}, ValueError, "mult must be a positive finite number, got 0$"),
     ({"mult": math.nan}, ValueError, "mult must be a positive finite number, got nan$"),
     ({"mult": math.inf}, ValueError, "mult must be a positive finite number, got inf$"),
     ({"mult": "1.2"}, ValueError, "mult must be a positive finite number, got '1.2'$"),
     ({"mult": -1, "graph": graph_of([(0, 1)])}, ValueError, "mult must be a positive finite number")],
    ids=["graph-nodes", "str", "none", "all-ignored", "zero-cap", "bool-cap", "float-cap", "negative-mult",
         "zero-mult", "nan-mult", "infinite-mult", "str-mult", "negative-mult-with-graph"],
)
def test_keyword_errors(options, error, message):
    pool = pool_of(acetate())
    with pytest.raises(error, match=message):
        pool.generate_connectivity(0, **options)
    assert pool.get_connectivity() is None
