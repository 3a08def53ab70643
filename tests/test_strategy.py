"""The strategy module: rings of a ring system, their links, build order and Problems."""
import json
import math
import types

import networkx as nx
import numpy as np
import pytest

import pluvo_base
from molcheck import Reference
from pluvo import strategy


def cycle(atoms):
    return list(zip(atoms, atoms[1:] + atoms[:1]))


def part(bonds, double=()):
    """A part graph as the cyclic-part build hands it over: "type" is the bond order."""
    g = nx.Graph()
    for a, b in bonds:
        g.add_edge(a, b, type=2 if (a, b) in double or (b, a) in double else 1)
    return g


def path(atoms):
    return list(zip(atoms, atoms[1:]))


# Adamantane's carbons: bridgeheads 0-3, each pair joined through one of 4-9.
ADAMANTANE = [(0, 4), (4, 1), (0, 5), (5, 2), (0, 6), (6, 3), (1, 7), (7, 2), (1, 8), (8, 3), (2, 9), (9, 3)]
KEKULE = [(0, 1), (2, 3), (4, 5)]

SYSTEMS = [
    # name, part graph, methods, {ring pair: (link, common bonds)}, linking bonds per ring
    ("single", part(cycle(list(range(6)))), [1], {}, [[]]),
    ("fused", part(cycle(list(range(10))) + path([1] + list(range(10, 18)) + [0])), [1, 1],
     {(0, 1): ([0, 1], [(0, 1)])}, [[(0, 1)], [(0, 1)]]),
    ("spiro", part(cycle(list(range(8))) + cycle([0] + list(range(8, 15)))), [1, 1], {(0, 1): ([0], [])}, [[], []]),
    # bicyclo[6.6.1]: two 9-membered rings sharing the one-atom bridge.
    ("bridged", part(path(list(range(8))) + path([0] + list(range(8, 14)) + [7]) + path([0, 14, 7])), [1, 1],
     {(0, 1): ([0, 7, 14], [(0, 14), (7, 14)])}, [[(0, 14), (7, 14)], [(0, 14), (7, 14)]]),
    ("benzo-macrocycle", part(cycle(list(range(6))) + path([3] + list(range(6, 18)) + [4]), double=KEKULE), [0, 1],
     {(0, 1): ([3, 4], [(3, 4)])}, [[(3, 4)], [(3, 4)]]),
    ("adamantane", part(ADAMANTANE), [0, 0, 0],
     {(0, 1): ([0, 1, 4], [(0, 4), (1, 4)]), (0, 2): ([0, 2, 5], [(0, 5), (2, 5)]),
      (1, 2): ([0, 3, 6], [(0, 6), (3, 6)])},
     [[(0, 4), (0, 5), (1, 4), (2, 5)], [(0, 4), (0, 6), (1, 4), (3, 6)], [(0, 5), (0, 6), (2, 5), (3, 6)]]),
]  # fmt: skip


def run(graph, requested=()):
    ig = strategy.generate_ig(graph)
    seq = strategy.get_strategy(ig, "", list(requested), False)
    return ig, seq, strategy.process_seq(seq, ig, list(requested))


@pytest.mark.parametrize("name, graph, methods, links, linking", SYSTEMS, ids=[s[0] for s in SYSTEMS])
def test_ring_systems(name, graph, methods, links, linking):
    ig, seq, G = run(graph)
    assert sorted(seq) == list(range(len(methods)))
    assert [G.nodes[i]["ikprob"].method for i in sorted(G.nodes)] == methods
    assert {(u, v): (d["link"], d["common_bonds"]) for u, v, d in ig.edges(data=True)} == links
    assert sorted(G.edges) == sorted(ig.edges)
    for i in sorted(ig.nodes):
        g = ig.nodes[i]["graph"]
        # The very objects the Problem was built from.
        assert G.nodes[i]["linking_bonds"] is ig.nodes[i]["linking_bonds"]
        assert G.nodes[i]["linking_bonds"] == linking[i]
        assert all(d == 2 for _, d in g.degree) and nx.is_connected(g)
        for a, b, data in g.edges(data=True):
            single = graph[a][b]["type"] == 1 and methods[i] == 1
            assert data["type"] is single
            assert data["unrestrained"] is (single and (min(a, b), max(a, b)) not in linking[i])
    # Only the rings kept rigid leave a record, each once.
    records = [json.loads(t) for t in pluvo_base.get_status_feed()]
    assert sorted(r["atoms"][0] for r in records) == sorted(
        min(ig.nodes[i]["graph"].nodes) for i in ig.nodes if methods[i] == 0
    )


def test_build_order_is_breadth_first_from_ring_0():
    # Three rings in a chain whose middle ring sorts last: 0 - 2 - 1.
    graph = part(cycle([0] + list(range(20, 27))) + cycle([1] + list(range(10, 17))) + cycle([16, 30, 31, 32, 26, 33, 34, 35]))
    ig = strategy.generate_ig(graph)
    assert sorted(ig.edges) == [(0, 2), (1, 2)]
    assert strategy.get_strategy(ig, "mol.sdf", [], True) == [0, 2, 1]


def spiro_triangle():
    """Three flexible rings pairwise spiro-joined at different atoms, as an interaction graph."""
    rings = [list(range(8)), [4] + list(range(8, 15)), [0, 15, 16, 17, 11, 18, 19, 20]]
    ig = nx.Graph()
    for i, atoms in enumerate(rings):
        g = nx.Graph()
        g.add_edges_from(cycle(atoms), type=True, unrestrained=True)
        ig.add_node(i, graph=g, linking_bonds=[])
    for (i, j), atom in {(0, 1): 4, (0, 2): 0, (1, 2): 11}.items():
        ig.add_edge(i, j, link=[atom], common_bonds=[])
    return ig


def test_ring_sharing_separate_pieces_makes_the_rings_so_far_rigid():
    ig = spiro_triangle()
    G = strategy.process_seq([0, 1, 2], ig, [])
    assert [G.nodes[i]["ikprob"].method for i in range(3)] == [0, 0, 0]
    records = [json.loads(t) for t in pluvo_base.get_status_feed()]
    reason = [r for r in records if r["file"] == "pluvo/strategy.py"]
    assert len(reason) == 1 and reason[0]["subject"] == "IK Not Applied"
    assert reason[0]["atoms"] == sorted(set(range(21)))
    assert "shares separate pieces" in reason[0]["message"]
    # Built as 0, 2, 1 the last ring still touches two separate pieces.
    pluvo_base.clear_status_feed()
    G = strategy.process_seq([0, 2, 1], spiro_triangle(), [])
    assert [G.nodes[i]["ikprob"].method for i in range(3)] == [0, 0, 0]


# Three 10-membered rings fused in a row, the middle one numbered 0: 1 - 0 - 2.
FUSED_CHAIN = part(cycle(list(range(10))) + path([3] + list(range(10, 18)) + [2]) + path([8] + list(range(18, 26)) + [7]))


def spiro_chain_and_triangle():
    """The spiro triangle with a fourth ring spiro-joined to ring 1 only."""
    ig = spiro_triangle()
    g = nx.Graph()
    g.add_edges_from(cycle([9] + list(range(21, 28))), type=True, unrestrained=True)
    ig.add_node(3, graph=g, linking_bonds=[])
    ig.add_edge(1, 3, link=[9], common_bonds=[])
    return ig


def rigid_ring_records():
    return [json.loads(t) for t in pluvo_base.get_status_feed() if "separate pieces" in t]


@pytest.mark.parametrize(
    "make_ig, seq, methods, kept_atoms",
    [
        # The first two rings share nothing; the middle ring joins them through one bond each.
        (lambda: strategy.generate_ig(FUSED_CHAIN), [1, 2, 0], [1, 1, 1], None),
        (lambda: strategy.generate_ig(FUSED_CHAIN), [2, 1, 0], [1, 1, 1], None),
        # Ring 1 meets two separate atoms of the region {0, 2} and one atom of the region {3}:
        # only its own region is kept rigid.
        (spiro_chain_and_triangle, [3, 0, 2, 1], [0, 0, 0, 1], list(range(21))),
    ],
    ids=["fused-ends-first", "fused-end-then-far-end", "spiro-two-regions"],
)
def test_build_order_with_separate_regions(make_ig, seq, methods, kept_atoms):
    ig = make_ig()
    G = strategy.process_seq(seq, ig, [])
    assert [G.nodes[i]["ikprob"].method for i in sorted(G.nodes)] == methods
    records = rigid_ring_records()
    assert [r["atoms"] for r in records] == ([] if kept_atoms is None else [kept_atoms])


def test_molecule_built_from_separate_regions(data_path):
    """The cyclic-part build joins regions built apart; every conformer keeps the input's
    bond lengths, angles, shared dihedrals and free DOF values."""
    path = data_path("fused_10_10_10.sdf")
    ordered = types.ModuleType("ends_first")
    ordered.generate_ig, ordered.process_seq = strategy.generate_ig, strategy.process_seq
    ordered.get_strategy = lambda ig, *args: [1, 2, 0]
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(path), nx, ordered)
    assert rigid_ring_records() == []
    ref = Reference(path)
    labels, ps = mol.get_ps()
    sets, discrete = mol.get_discrete_ps()
    assert len(sets) == 3
    rng = np.random.default_rng(3)
    found = 0
    for _ in range(400):
        ps[:] = math.pi - rng.uniform(0.0, 2.0 * math.pi, len(ps))
        discrete[:] = -1
        if mol.apply_ps() == 0:
            x = mol.get_xyz()
            ref.check_geometry(x, labels, ps.copy())
            ref.check_rings(x, sets)
            found += 1
    assert found > 0


@pytest.mark.parametrize(
    "graph, requested, unfulfilled, unmet",
    [
        # A free bond of ring 0 stays variable; the shared bond is fixed in both rings.
        (SYSTEMS[1][1], [(3, 2), (0, 1)], [[], []], [((0, 1), "is not a free bond")]),
        # In a six-membered ring the loop closure solves every bond.
        (SYSTEMS[0][1], [(1, 0)], [[(0, 1)]], [((1, 0), "is solved by the loop closure")]),
        # A single bond of the rigid benzene ring, a pair that is no bond, and one request given twice.
        (SYSTEMS[4][1], [(1, 2), (0, 7), (8, 7), (7, 8)], [[(1, 2)], []],
         [((1, 2), "kept as it is"), ((0, 7), "is not a free bond")]),
    ],
    ids=["fused", "six-ring", "benzo"],
)  # fmt: skip
def test_requests(graph, requested, unfulfilled, unmet):
    ig, seq, G = run(graph, requested)
    assert [G.nodes[i]["ikprob"].get_unfulfilled_requests() for i in sorted(G.nodes)] == unfulfilled
    records = [json.loads(t) for t in pluvo_base.get_status_feed()]
    got = [(tuple(r["atoms"]), r["message"]) for r in records if r["subject"] == "Unfulfilled DOF request"]
    assert len(got) == len(unmet)
    for (atoms, message), (pair, reason) in zip(got, unmet):
        assert atoms == pair and reason in message


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: strategy.generate_ig(part(path(range(5)))), "has no rings"),
        (lambda: strategy.process_seq([0, 0], strategy.generate_ig(SYSTEMS[1][1]), []), "not a permutation"),
        (lambda: strategy.process_seq([0], strategy.generate_ig(SYSTEMS[1][1]), []), "not a permutation"),
    ],
    ids=["no-rings", "repeated", "missing"],
)
def test_inconsistent_input_is_refused(call, text):
    with pytest.raises(RuntimeError, match=text):
        call()


def test_rings_that_share_nothing_have_no_order():
    ig = spiro_triangle()
    ig.remove_edges_from(list(ig.edges))
    with pytest.raises(RuntimeError, match=r"rings \[1, 2\] share no atom with ring 0"):
        strategy.get_strategy(ig, "", [], False)
