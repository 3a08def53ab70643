"""Splits a ring system into one sub-problem per ring, orders them and builds their Problems.

The molecule's cyclic-part build calls, in this order, ``generate_ig`` (the interaction graph
of the rings), ``get_strategy`` (the build order) and ``process_seq`` (the sub-problem graph
with one ``pluvo_base.Problem`` per ring).

The rings are a minimum cycle basis of the ring system. A bond shared by two rings is a
linking bond of both: its dihedral stays at its starting value, and the ring built later takes
it over from the ring built earlier, so both rings agree about the atoms they share. The rings
built so far form connected regions; a ring that shares no atom with them starts a new one, and
a ring may join several, each through the one connected piece (one atom, or one path of shared
bonds) that it shares with that region. When it shares separate pieces with one region, their
placement would depend on that region's free dihedrals, so the ring and every ring of that
region are kept rigid.
"""
import inspect
import json

import networkx as nx

import pluvo_base

SOURCE_FILE = "pluvo/strategy.py"


def _bond(a, b):
    return (a, b) if a <= b else (b, a)


def _record(code, message, atoms):
    """Adds a warning record in the module's own format to the status feed."""
    record = {
        "atoms": [int(a) for a in atoms],
        "file": SOURCE_FILE,
        "line": inspect.currentframe().f_back.f_lineno,
        "message": message,
        "subject": pluvo_base.Problem.get_warning_codes()[code],
    }
    pluvo_base.Problem.add_message_to_feed(json.dumps(record, separators=(",", ":"), ensure_ascii=False))


def _ring_bonds(part_graph, atoms):
    """The bonds of one basis ring, which must be a simple cycle over its atoms."""
    sub = part_graph.subgraph(atoms)
    bonds = sorted(_bond(a, b) for a, b in sub.edges)
    if len(bonds) != len(atoms) or any(d != 2 for _, d in sub.degree) or not nx.is_connected(sub):
        raise RuntimeError(f"generate_ig: the ring over atoms {sorted(atoms)} is not a simple cycle")
    return bonds


def generate_ig(part_graph):
    """Interaction graph: node i is ring i with its "graph" and "linking_bonds"; rings that
    share atoms are joined by an edge with the shared atoms ("link") and bonds ("common_bonds").

    Rings are ordered by their sorted atom lists. Ring graphs carry, per bond, "type" (True for a
    single bond) and "unrestrained" (a single bond that no other ring shares).
    """
    rings = sorted(sorted(int(a) for a in cycle) for cycle in nx.minimum_cycle_basis(part_graph))
    if not rings:
        raise RuntimeError("generate_ig: the ring system has no rings")
    bonds = [_ring_bonds(part_graph, atoms) for atoms in rings]
    uses = {}
    for ring in bonds:
        for bond in ring:
            uses[bond] = uses.get(bond, 0) + 1

    ig = nx.Graph()
    for i, (atoms, ring) in enumerate(zip(rings, bonds)):
        linking = [bond for bond in ring if uses[bond] > 1]
        g = nx.Graph()
        g.add_nodes_from(atoms)
        for a, b in ring:
            single = bool(part_graph[a][b]["type"] == 1)
            g.add_edge(a, b, type=single, unrestrained=single and uses[(a, b)] == 1)
        ig.add_node(i, graph=g, linking_bonds=linking)
    for i in range(len(rings)):
        for j in range(i + 1, len(rings)):
            shared = sorted(set(rings[i]) & set(rings[j]))
            if shared:
                common = sorted(set(bonds[i]) & set(bonds[j]))
                ig.add_edge(i, j, link=shared, common_bonds=common)
    return ig


def get_strategy(ig, source_name, requested, best_sequence):
    """Build order: breadth first from ring 0, neighbours in ascending order.

    There is one decomposition, so the source name and the best-sequence flag change nothing.
    """
    del source_name, requested, best_sequence
    nodes = sorted(ig.nodes)
    if not nodes:
        return []
    order, seen = [nodes[0]], {nodes[0]}
    for node in order:
        for nb in sorted(ig.neighbors(node)):
            if nb not in seen:
                seen.add(nb)
                order.append(nb)
    if len(order) != len(nodes):
        missing = sorted(set(nodes) - seen)
        raise RuntimeError(f"get_strategy: rings {missing} share no atom with ring {nodes[0]}")
    return order


def _make_rigid(g):
    for a, b in g.edges:
        g[a][b]["type"] = False
        g[a][b]["unrestrained"] = False


def _rigid_rings(seq, ig):
    """Rings that must be rigid.

    The rings built so far form connected regions; a ring that shares nothing with them starts
    a region of its own, and one that touches several joins them (each region is then placed
    through the piece it shares with that ring). Only a ring that shares separate pieces with
    one region needs that region's geometry fixed: the ring and every ring of that region.
    """
    regions = []  # (rings, atoms, bonds) of each connected region built so far
    rigid = set()
    for h in seq:
        g = ig.nodes[h]["graph"]
        ring_atoms, ring_bonds = set(g.nodes), {_bond(a, b) for a, b in g.edges}
        touched = [r for r in regions if r[1] & ring_atoms]
        split = [r for r in touched if not _one_piece(ring_atoms & r[1], ring_bonds & r[2])]
        regions = [r for r in regions if not r[1] & ring_atoms]
        joined = ({h}, set(ring_atoms), set(ring_bonds))
        for rings, atoms, bonds in touched:
            joined[0].update(rings)
            joined[1].update(atoms)
            joined[2].update(bonds)
        regions.append(joined)
        if split:
            kept_rings = {h}.union(*(r[0] for r in split))
            rigid |= kept_rings
            _record(
                "IK_NOT_APPLIED",
                f"The ring of atoms {sorted(ring_atoms)} shares separate pieces with the rings built before it, "
                "so they cannot be placed consistently. These rings will be kept as they are in the "
                "starting conformation.",
                sorted({int(a) for s in kept_rings for a in ig.nodes[s]["graph"].nodes}),
            )
    return rigid


def _one_piece(atoms, bonds):
    piece = nx.Graph()
    piece.add_nodes_from(atoms)
    piece.add_edges_from(bonds)
    return nx.is_connected(piece)


def process_seq(seq, ig, requested):
    """The sub-problem graph: the nodes and edges of ``ig``, node i carrying "ikprob" (the
    final Problem of ring i) and "linking_bonds" (the list object of ig's node i).

    Each ring gets the requests that are free bonds of it; requests that no ring can honour are
    reported to the status feed.
    """
    seq = [int(s) for s in seq]
    if sorted(seq) != sorted(int(n) for n in ig.nodes):
        raise RuntimeError(f"process_seq: the build sequence {seq} is not a permutation of the rings {sorted(ig.nodes)}")
    for h in _rigid_rings(seq, ig):
        _make_rigid(ig.nodes[h]["graph"])

    wanted, seen = [], set()
    for item in requested:
        a, b = (int(x) for x in item)
        if _bond(a, b) not in seen:
            seen.add(_bond(a, b))
            wanted.append((a, b))

    result = nx.Graph()
    honoured, reasons = set(), {}
    for i in sorted(ig.nodes):
        g = ig.nodes[i]["graph"]
        linking = ig.nodes[i]["linking_bonds"]
        free = {_bond(a, b) for a, b, unrestrained in g.edges(data="unrestrained") if unrestrained}
        mine = [r for r in wanted if _bond(*r) in free]
        problem = pluvo_base.Problem(g, linking, mine, True)
        problem.record_warning()
        unmet = {_bond(a, b) for a, b in problem.get_unfulfilled_requests()}
        for r in mine:
            if _bond(*r) not in unmet:
                honoured.add(_bond(*r))
            elif problem.method == 0:
                reasons[_bond(*r)] = "lies in a ring that is kept as it is in the starting conformation"
            else:
                reasons[_bond(*r)] = "is solved by the loop closure of its ring"
        result.add_node(i, ikprob=problem, linking_bonds=linking)
    result.add_edges_from(sorted(_bond(u, v) for u, v in ig.edges))

    for a, b in wanted:
        if _bond(a, b) not in honoured:
            reason = reasons.get(_bond(a, b), "is not a free bond of any ring (not single, or shared by two rings)")
            _record(
                "UNMET_DOF_REQUEST",
                f"The requested dihedral about the bond {a}-{b} {reason}. It will not be sampled.",
                [a, b],
            )
    return result
