"""Molecules with ring systems: DOFs, conformers checked independently, closure choices, graph input."""
import collections
import itertools
import json
import math
import re
import types

import networkx as nx
import numpy as np
import pytest

import pluvo_base
from molcheck import (Reference, angle_diff, bond_lengths, graph_input, graph_library, kabsch_rmsd, module_dihedral,
                      read_sdf, valence_angles)
from pluvo import strategy

# name: (flexible rings, rigid rings)
RINGS = {
    "cyclohexane": (1, 0),
    "cyclononane": (1, 0),
    "cyclododecane": (1, 0),
    "ethyl_lactone14": (1, 0),
    "cyclodecene_trans": (1, 0),
    "fused_10_10": (2, 0),
    "spiro_8_8": (2, 0),
    "benzo_macrocycle14": (1, 1),
    "cyclooctyl_ethyl_phenyl": (1, 1),
    # Its benzene written with single bonds: a flexible ring whose only closure is planar.
    "ibuprofen_single_bonds": (1, 0),
}
ONLY_FLEXIBLE = [n for n, (_, rigid) in RINGS.items() if rigid == 0 and n not in ("cyclohexane", "ibuprofen_single_bonds")]
TRIES = 300


def build(path, requested=None):
    mol = pluvo_base.Molecule()
    if requested is not None:
        mol.set_requested_dofs(requested)
    mol.sdf_constructor(str(path), nx, strategy)
    return mol


def random_values(rng, n):
    """Uniform in (-pi, pi]."""
    return math.pi - rng.uniform(0.0, 2.0 * math.pi, n)


def bond(a, b):
    return (min(a, b), max(a, b))


def expected_bridge_labels(ref):
    """(k, u, v, w) of every bridge between two non-terminal atoms, sides the smallest other neighbours."""
    labels = []
    for u, v in nx.bridges(ref.graph):
        if ref.graph.degree(u) > 1 and ref.graph.degree(v) > 1:
            k = min(set(ref.graph.neighbors(u)) - {v})
            w = min(set(ref.graph.neighbors(v)) - {u})
            labels.append((k, u, v, w))
    return labels


@pytest.mark.parametrize("name", RINGS)
def test_dofs_of_ring_systems(name, data_path):
    ref = Reference(data_path(f"{name}.sdf"))
    mol = build(data_path(f"{name}.sdf"))
    flexible, rigid = RINGS[name]
    assert (mol.get_num_flexible_rings(), mol.get_num_rigid_rings()) == (flexible, rigid)
    labels, ps = mol.get_ps()
    sets, discrete = mol.get_discrete_ps()
    assert list(discrete) == [-1] * flexible and discrete.dtype == np.int32
    assert all(sorted(s) in ref.rings for s in sets)

    bridges = expected_bridge_labels(ref)
    assert labels[: len(bridges)] == bridges
    ring_labels = labels[len(bridges) :]
    # Per flexible ring: every free bond but the six the closure solves, two at each of three
    # axial atoms that are not neighbours.
    for ring in sets:
        ring_bonds = {bond(a, b) for a, b in ref.graph.subgraph(ring).edges}
        free = ring_bonds - set(ref.fixed_bonds)
        variable = {bond(u, v) for _, u, v, _ in ring_labels if bond(u, v) in ring_bonds}
        assert variable <= free
        solved = free - variable
        assert any(
            solved == {bond(a, n) for a in axial for n in ref.graph.subgraph(ring).neighbors(a)}
            for axial in itertools.combinations(ring, 3)
            if not any(ref.graph.has_edge(a, b) for a, b in itertools.combinations(axial, 2))
        )
    for k, u, v, w in ring_labels:
        assert ref.graph.has_edge(k, u) and ref.graph.has_edge(u, v) and ref.graph.has_edge(v, w)
        assert any({k, u, v, w} <= set(s) for s in sets)
    assert len(ring_labels) == sum(len(s) - 6 - len(ref.graph.subgraph(s).edges & set(ref.fixed_bonds)) for s in sets)
    np.testing.assert_allclose([module_dihedral(ref.coords, *label) for label in labels], ps, atol=1e-9)


@pytest.mark.parametrize("name", RINGS)
def test_conformers_pass_the_independent_checker(name, data_path):
    ref = Reference(data_path(f"{name}.sdf"))
    mol = build(data_path(f"{name}.sdf"))
    labels, ps = mol.get_ps()
    sets, discrete = mol.get_discrete_ps()
    rng = np.random.default_rng(11)
    statuses = collections.Counter()
    for _ in range(TRIES):
        ps[:] = random_values(rng, len(ps))
        discrete[:] = -1
        status = mol.apply_ps()
        statuses[status] += 1
        if status == 0:
            x = mol.get_xyz()
            ref.check_geometry(x, labels, ps)
            ref.check_rings(x, sets)
            assert ref.clashes(x) == []
    assert statuses[0] > 0 and statuses[4] == 0, statuses
    assert set(statuses) <= {0, 1, 2, 3}


def first_success(mol, ps, discrete, rng):
    while True:
        ps[:] = random_values(rng, len(ps))
        discrete[:] = -1
        if mol.apply_ps() == 0:
            return ps.copy(), mol.get_xyz()


@pytest.mark.parametrize("name", ["cyclononane", "fused_10_10", "benzo_macrocycle14"])
def test_replayed_closures_reproduce_the_conformer(name, data_path):
    mol = build(data_path(f"{name}.sdf"))
    _, ps = mol.get_ps()
    _, discrete = mol.get_discrete_ps()
    rng = np.random.default_rng(5)
    values, x = first_success(mol, ps, discrete, rng)
    _, chosen = mol.get_discrete_ps()  # the closures picked at random, now the molecule's input
    assert np.all(chosen >= 0)
    replay = chosen.copy()
    first_success(mol, ps, chosen, rng)  # something else in between
    ps[:] = values
    chosen[:] = replay
    assert mol.apply_ps() == 0
    np.testing.assert_allclose(mol.get_xyz(), x, atol=1e-12, rtol=0)
    for bad in (99, -2):
        chosen[0] = bad
        with pytest.raises(RuntimeError, match="Not enough solutions"):
            mol.apply_ps()


def test_two_molecules_make_the_same_random_choices(data_path):
    mols = [build(data_path("fused_10_10.sdf")) for _ in range(2)]
    arrays = [(m.get_ps()[1], m.get_discrete_ps()[1]) for m in mols]
    rng = np.random.default_rng(9)
    seen = collections.Counter()
    for _ in range(150):
        values = random_values(rng, len(arrays[0][0]))
        results = []
        for m, (ps, discrete) in zip(mols, arrays):
            ps[:] = values
            discrete[:] = -1
            results.append((m.apply_ps(), list(m.get_discrete_ps()[1]), m.get_xyz()))
        arrays = [(ps, m.get_discrete_ps()[1]) for m, (ps, _) in zip(mols, arrays)]
        assert results[0][:2] == results[1][:2]
        np.testing.assert_array_equal(results[0][2], results[1][2])
        seen[results[0][0]] += 1
    assert seen[0] > 0


def all_dihedrals(ref):
    """Every bonded quadruple in both directions, 1-based, in degrees, as graph input takes them."""
    fixed = {}
    for b, c in ref.graph.edges:
        for u, v in ((b, c), (c, b)):
            for a in ref.graph.neighbors(u):
                for d in ref.graph.neighbors(v):
                    if a != v and d != u:
                        value = math.degrees(module_dihedral(ref.coords, a, u, v, d))
                        fixed[(a + 1, u + 1, v + 1, d + 1)] = value
    return fixed


@pytest.mark.parametrize("name", ONLY_FLEXIBLE)
def test_graph_input_gives_the_sdf_conformers(name, data_path, capfd):
    path = data_path(f"{name}.sdf")
    ref = Reference(path)
    from_sdf = build(path)
    from_graph = pluvo_base.Molecule()
    from_graph.graph_constructor(graph_input(ref.symbols, ref.coords, ref.bonds, all_dihedrals(ref)), nx, strategy)
    assert "[WARNING]" not in capfd.readouterr().out
    (labels, ps_a), (labels_b, ps_b) = from_sdf.get_ps(), from_graph.get_ps()
    assert labels == labels_b
    np.testing.assert_allclose(ps_a, ps_b, atol=1e-9)
    (sets, d_a), (sets_b, d_b) = from_sdf.get_discrete_ps(), from_graph.get_discrete_ps()
    assert sets == sets_b
    rng = np.random.default_rng(3)
    seen = collections.Counter()
    for _ in range(60):
        ps_a[:] = ps_b[:] = random_values(rng, len(ps_a))
        d_a[:] = d_b[:] = -1
        status = from_sdf.apply_ps()
        assert from_graph.apply_ps() == status
        seen[status] += 1
        if status == 0:
            np.testing.assert_allclose(from_graph.get_xyz(), from_sdf.get_xyz(), atol=1e-8, rtol=0)
    assert seen[0] > 0


@pytest.mark.parametrize(
    "name, atoms", [("benzo_macrocycle14", [0, 1, 2, 3, 4, 5]), ("cyclooctyl_ethyl_phenyl", [10, 11, 12, 13, 14, 15])]
)
def test_graph_input_with_a_rigid_ring_is_refused(name, atoms, data_path):
    ref = Reference(data_path(f"{name}.sdf"))
    mol = pluvo_base.Molecule()
    text = f"XYZ-less conformer generation is impossible because the ring {atoms} cannot be generated through inverse kinematics"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        mol.graph_constructor(graph_input(ref.symbols, ref.coords, ref.bonds, all_dihedrals(ref)), nx, strategy)


def test_graph_input_without_ring_dihedrals_warns_about_fixed_ring_bonds(data_path, capfd):
    ref = Reference(data_path("cyclodecene_trans.sdf"))
    mol = pluvo_base.Molecule()
    mol.graph_constructor(graph_input(ref.symbols, ref.coords, ref.bonds), nx, strategy)
    lines = capfd.readouterr().out.splitlines()
    # The double bond 5-6 is the ring's one fixed dihedral: printed in reversed atom order, 1-based.
    assert len(lines) == 1 and re.fullmatch(r"\[WARNING\] Dihedral \d+-(7-6|6-7)-\d+ was not provided\. "
                                            r"Taking the default value = 0", lines[0])  # fmt: skip


@pytest.mark.parametrize(
    "name, requested, sampled, unmet",
    [
        # The closure would solve bond 2-3; asked for, it becomes a sampled DOF.
        ("cyclononane", [(3, 2)], [(2, 3)], []),
        # A double bond and a shared bond cannot be sampled: the molecule is built anyway.
        ("cyclodecene_trans", [(5, 6)], [], [[5, 6]]),
        ("fused_10_10", [(14, 5), (3, 4)], [(3, 4)], [[14, 5]]),
    ],
    ids=["solved-bond", "double-bond", "shared-bond"],
)
def test_requested_dofs(name, requested, sampled, unmet, data_path):
    mol = build(data_path(f"{name}.sdf"), requested)
    labels, _ = mol.get_ps()
    bonds = {bond(u, v) for _, u, v, _ in labels}
    assert all(bond(*b) in bonds for b in sampled)
    records = [json.loads(t) for t in pluvo_base.get_status_feed()]
    assert [r["atoms"] for r in records if r["subject"] == "Unfulfilled DOF request"] == unmet


def test_reconfigure_outside_and_at_a_ring_system(data_path):
    name = "cyclooctyl_ethyl_phenyl"
    ref = Reference(data_path(f"{name}.sdf"))
    mol = build(data_path(f"{name}.sdf"))
    hydrogen = max(ref.graph.neighbors(3))  # a hydrogen of ring atom 3
    changes = {(0, 1): 1.60, (3, hydrogen): 1.20}
    mol.reconfigure({"bonds": {"items": list(changes), "values": list(changes.values())}})
    lengths = ref.lengths.copy()
    for i, (a, b, _) in enumerate(ref.bonds):
        lengths[i] = changes.get((a, b), changes.get((b, a), lengths[i]))
    labels, ps = mol.get_ps()
    sets, discrete = mol.get_discrete_ps()
    values, x = first_success(mol, ps, discrete, np.random.default_rng(2))
    ref.check_geometry(x, labels, values, lengths=lengths)
    ref.check_rings(x, sets)


def strategy_with(**changes):
    """pluvo.strategy with some of its three functions replaced."""
    module = types.ModuleType("altered_strategy")
    for name in ("generate_ig", "get_strategy", "process_seq"):
        setattr(module, name, changes.get(name, getattr(strategy, name)))
    return module


def ig_without_benzene_links(graph):
    ig = strategy.generate_ig(graph)
    ig.nodes[0]["linking_bonds"] = []
    return ig


def test_shared_dihedral_measured_in_a_ring_that_exposes_none(data_path):
    """With no linking bond the benzene ring exposes no dihedral about the bond it shares: the
    macrocycle takes the dihedral measured in the benzene ring built before it."""
    name = "benzo_macrocycle14"
    ref = Reference(data_path(f"{name}.sdf"))
    mol = pluvo_base.Molecule()
    mol.sdf_constructor(str(data_path(f"{name}.sdf")), nx, strategy_with(generate_ig=ig_without_benzene_links))
    labels, ps = mol.get_ps()
    sets, discrete = mol.get_discrete_ps()
    rng = np.random.default_rng(4)
    for _ in range(3):
        values, x = first_success(mol, ps, discrete, rng)
        ref.check_geometry(x, labels, values)
        ref.check_rings(x, sets)
    # Built the other way round the benzene ring is not there yet to measure in.
    late = strategy_with(generate_ig=ig_without_benzene_links, get_strategy=lambda ig, *args: [1, 0])
    with pytest.raises(RuntimeError, match=r"common bond \(3, 4\) of sub-problems 0 and 1 would be measured in "
                                           r"sub-problem 0 before it is built"):  # fmt: skip
        pluvo_base.Molecule().sdf_constructor(str(data_path(f"{name}.sdf")), nx, late)


def without_link(seq, ig, requested):
    G = strategy.process_seq(seq, ig, requested)
    G.remove_edges_from(list(G.edges))
    return G


def renumbered(seq, ig, requested):
    return nx.relabel_nodes(strategy.process_seq(seq, ig, requested), {1: 5})


def ig_with_empty_link(graph):
    ig = strategy.generate_ig(graph)
    ig[0][1]["link"] = []
    return ig


@pytest.mark.parametrize(
    "name, changes, text",
    [
        ("fused_10_10", {"get_strategy": lambda *args: [1, 1],
                         "process_seq": lambda seq, ig, req: strategy.process_seq([0, 1], ig, req)},
         r"build sequence \[1, 1\] is not a permutation of the 2 sub-problems"),
        ("fused_10_10", {"process_seq": renumbered}, "links 0 and 5, but the sub-problems are 0 to 1"),
        ("spiro_8_8", {"process_seq": without_link},
         "sub-problem 1 is not linked to sub-problem 0: the sub-problems of one ring system must be connected"),
        ("spiro_8_8", {"generate_ig": ig_with_empty_link}, "link between sub-problems 0 and 1 names no atom"),
    ],
    ids=["sequence", "unknown-sub-problem", "not-connected", "empty-link"],
)  # fmt: skip
def test_inconsistent_strategy_output_is_refused(name, changes, text, data_path):
    with pytest.raises(RuntimeError, match=text):
        pluvo_base.Molecule().sdf_constructor(str(data_path(f"{name}.sdf")), nx, strategy_with(**changes))


@pytest.mark.parametrize(
    "changes, text",
    [
        ({"bonds": {"items": [(3, 4)], "values": [1.6]}}, "bond 3-4 lies inside a ring system"),
        ({"vangles": {"items": [(2, 3, 4)], "values": [2.0]}}, "valence angle 2-3-4 lies inside a ring system"),
        (
            {"bonds": {"items": [(0, 1), (4, 3)], "values": [1.6, 1.6]}},
            "bond 4-3 lies inside a ring system",
        ),
    ],
    ids=["ring-bond", "ring-angle", "valid-change-beside-a-ring-bond"],
)
def test_reconfigure_refuses_ring_geometry(changes, text, data_path):
    """Ring solvers keep their build-time geometry, so a change inside a ring system is refused
    and nothing is written: conformers afterwards are those of the unchanged molecule."""
    name = "cyclooctyl_ethyl_phenyl"
    ref = Reference(data_path(f"{name}.sdf"))
    mol = build(data_path(f"{name}.sdf"))
    with pytest.raises(RuntimeError, match=text):
        mol.reconfigure(changes)
    labels, ps = mol.get_ps()
    sets, discrete = mol.get_discrete_ps()
    values, x = first_success(mol, ps, discrete, np.random.default_rng(3))
    ref.check_geometry(x, labels, values)
    ref.check_rings(x, sets)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: m.set_requested_dofs([(i, i + 1) for i in range(500)]), None),
        (lambda m: m.get_ps(), RuntimeError),
        (lambda m: m.sdf_constructor("x.sdf", nx, strategy), RuntimeError),
    ],
    ids=["replace_requests", "get_ps", "second_constructor"],
)
def test_graph_library_calling_back_during_the_build(call, error, data_path):
    # The ring-system build calls the graph library; a callback into the molecule from
    # there must neither disturb the build nor reach half-built parts.
    mol = pluvo_base.Molecule()
    mol.set_requested_dofs([(0, 1), (1, 2)])
    calls, errors = [], []

    def has_edge(graph, a, b):
        calls.append((a, b))
        try:
            call(mol)
        except Exception as e:  # noqa: BLE001 - collected and checked below
            errors.append(type(e))
        return nx.Graph.has_edge(graph, a, b)

    mol.sdf_constructor(str(data_path("cyclooctyl_ethyl_phenyl.sdf")), graph_library(has_edge=has_edge), strategy)
    assert calls and set(errors) == ({error} if error else set())
    dihedrals, values = mol.get_ps()
    mol.get_discrete_ps()
    assert mol.apply_ps() in (0, 1, 2, 3, 4) and len(dihedrals) == len(values) > 0


@pytest.mark.parametrize(
    "name", ["cyclohexane", "cyclononane", "fused_10_10", "dicyclohexano_macro", "ibuprofen_single_bonds"])
def test_own_dof_values_give_the_input_back(name, data_path):
    """Some closure choice at the DOF values read from the input rebuilds the input itself:
    also the exactly symmetric chair, a macrocycle fused to two rigid rings, and a planar
    benzene written with single bonds."""
    ref = Reference(data_path(f"{name}.sdf"))
    mol = build(data_path(f"{name}.sdf"))
    _, discrete = mol.get_discrete_ps()
    mol.get_ps()  # the input's own values
    best = math.inf
    for choice in itertools.product(range(16), repeat=len(discrete)):
        discrete[:] = choice
        try:
            if mol.apply_ps() == 0:
                best = min(best, kabsch_rmsd(mol.get_xyz(), ref.coords))
        except RuntimeError as error:  # no closure with that number
            assert "Not enough solutions" in str(error)
        if best < 1e-6:
            break
    assert best < 1e-6


@pytest.mark.parametrize("name", ["dicyclohexano_macro", "fused_10_10", "benzo_macrocycle14"])
def test_rings_fused_to_rigid_rings_close_exactly(name, data_path):
    """Dihedrals carried between the parts of a ring system keep every digit: the conformers keep
    the input's lengths and angles and their DOF values to 1e-9."""
    ref = Reference(data_path(f"{name}.sdf"))
    mol = build(data_path(f"{name}.sdf"))
    labels, ps = mol.get_ps()
    _, discrete = mol.get_discrete_ps()
    rng = np.random.default_rng(17)
    built = 0
    for _ in range(400):
        ps[:] = random_values(rng, len(ps))
        discrete[:] = -1
        if mol.apply_ps() != 0:
            continue
        built += 1
        x = mol.get_xyz()
        np.testing.assert_allclose(bond_lengths(x, ref.bonds), ref.lengths, atol=1e-9, rtol=0)
        got = valence_angles(x, ref.graph)
        assert max(abs(got[key] - value) for key, value in ref.angles.items()) < 1e-9
        assert max(angle_diff(module_dihedral(x, *label), value) for label, value in zip(labels, ps)) < 1e-9
    assert built > 0
