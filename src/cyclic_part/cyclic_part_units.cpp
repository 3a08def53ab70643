// Cyclic part build, second stage: build DAG, geometric units, dependent DOFs and frame transforms.
#include <algorithm>
#include <unordered_map>

#include <pybind11/stl.h>

#include "cyclic_part/cyclic_part.h"
#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace py = pybind11;

namespace {

// Copies the values into a new Python list in the same order, so they can be passed to the graph
// module's calls.
py::list int_list(const std::vector<int>& values) {
    py::list list;
    for (int v : values)
        list.append(v);
    return list;
}

// The smallest neighbour of atom in a sub-problem graph other than partner.
int outside_neighbour(const py::handle& graph, int atom, int partner, const std::pair<int, int>& bond) {
    // The neighbours are sorted so the choice does not depend on the graph's order. For example,
    // neighbours {7, 3, 5} with partner 3 give 5.
    auto neighbours = py::list(graph.attr("neighbors")(atom)).cast<std::vector<int>>();
    std::sort(neighbours.begin(), neighbours.end());
    for (int n : neighbours)
        if (n != partner)
            return n;
    // This is reached when the atom's only neighbour is partner, or when it has no neighbours at
    // all.
    Utils::fail("Atom {} of the common bond {} has no neighbour outside the bond in its sub-problem", atom,
                Utils::py_repr(bond));
}

}  // namespace

// Each slot k of build_sequence gets a geometric unit. The unit covers the connected region of
// already-built sub-problems (sequence[0..k] in ig) that holds the head h. The region's
// sub-problems that have no outgoing dg edge yet become parents of h. Each parent unit records its
// exit sub-problem toward h. Finally, dg's edges are copied into build_dag and numbered.
void CyclicPart::build_units(const py::handle& graph_module, const py::object& ig, const py::object& G) {
    const auto& sequence = build_sequence;
    const auto& positions = solver_pack.sequence_positions;
    const auto n = subproblems.size();
    const py::object dg = graph_module.attr("DiGraph")();
    dg.attr("add_nodes_from")(int_list(sequence));
    // Each slot is replaced at index k below. Units are indexed by sequence position, while dg and
    // build_dag vertices are sub-problem indices.
    geom_units.assign(n, GeomUnit());

    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const int h = sequence[k];
        // This is the prefix of sub-problems built so far, h included. For example, sequence [2,
        // 0, 1] at k = 1 gives [2, 0].
        const py::list prefix = int_list(std::vector<int>(sequence.begin(), sequence.begin() + static_cast<long>(k) + 1));
        const py::object sub = ig.attr("subgraph")(prefix);
        const py::list components(graph_module.attr("connected_components")(sub));
        py::list region_nodes;
        bool found = false;
        for (py::handle component : components) {
            py::list members(py::reinterpret_borrow<py::object>(component));
            if (members.attr("__contains__")(h).cast<bool>()) {
                region_nodes = members;
                found = true;
                break;
            }
        }
        // The prefix always holds h, so this is reached only if the subgraph of ig drops h.
        if (!found)
            Utils::fail("Suction! headnode={} build_sequence={} build_subsequence={} conn_comps={}", h,
                        Utils::py_repr(int_list(sequence)), Utils::py_repr(prefix), Utils::py_repr(components));
        const py::object region = G.attr("subgraph")(region_nodes);
        py::list atoms;
        // The unit's atoms are the concatenated atom lists of every sub-problem in the region, in
        // the order of the region's nodes.
        for (py::handle node : region.attr("nodes"))
            atoms.attr("__iadd__")(int_list(solver_pack.subproblem_atoms.at(node.cast<std::size_t>())));
        const py::object unit_graph = graph.attr("subgraph")(atoms);
        geom_units[k] = GeomUnit(unit_graph, region, h, mol, graph_module);

        // A region made only of h has no parents, so h stays a root of the build DAG.
        if (py::len(region_nodes) > 1) {
            // Parents: the region's sub-problems that nothing depends on yet, most recent first.
            std::vector<int> parents;
            // This walks i from k-1 down to 0, so parents are gathered most recent first.
            for (std::size_t i = k; i-- > 0;) {
                const int candidate = sequence[i];
                if (region.attr("has_node")(candidate).cast<bool>() &&
                    py::len(py::list(dg.attr("neighbors")(candidate))) == 0)
                    parents.push_back(candidate);
            }
            // The region has more than one node, and all of them come before h, so at least one
            // should lack an outgoing edge.
            if (parents.empty())
                Utils::fail("Bug found");
            for (int p : parents)
                dg.attr("add_edge")(p, h);
            // The parent unit is found through the parent's sequence position, which equals its
            // unit index. The loop runs backward, so the last assignment wins. The exit becomes
            // the earliest-built sub-problem of the parent unit that touches h. For example, with
            // unit sub-problems [4, 1], sequence [4, 1, 3] and both adjacent to 3, the exit is 4.
            for (int p : parents) {
                GeomUnit& parent = geom_units.at(static_cast<std::size_t>(positions.at(static_cast<std::size_t>(p))));
                for (std::size_t i = k; i-- > 0;) {
                    const int candidate = sequence[i];
                    if (std::find(parent.subproblems.begin(), parent.subproblems.end(), candidate) !=
                            parent.subproblems.end() &&
                        region.attr("has_edge")(h, candidate).cast<bool>())
                        parent.exit_subproblem = candidate;
                }
            }
        }
    }

    // The vertices are sub-problem indices 0..n-1. Each edge's number is its place in dg's edge
    // listing, and it later indexes frame_transforms.
    build_dag = BuildDag(n);
    int number = 0;
    for (py::handle edge : dg.attr("edges")) {
        const auto [p, h] = edge.cast<std::pair<int, int>>();
        boost::add_edge(static_cast<std::size_t>(p), static_cast<std::size_t>(h), DfgEdgeProps<int>{number++},
                        build_dag);
    }
}

// For each link-graph edge u→v, one record is made per common bond. The record ties the target
// CP-DOF in v to a source: either u's CP-DOF value, or a dihedral measured in the part's
// coordinates. It also stores the angle offset between the two dihedral definitions. Afterwards,
// atoms reachable from two parents of one unit are registered as external atoms of both parents.
void CyclicPart::build_dependent_dofs(const py::object& ig) {
    const auto& positions = solver_pack.sequence_positions;
    // This returns the indices in sub-problem s's CP-DOF block [offsets[s], block_end(s)) whose
    // bond equals bond in either direction.
    const auto matches = [this](int subproblem, std::pair<int, int> bond) {
        std::vector<int> found;
        const int end = cyclic_dofs.block_end(subproblem);
        for (int i = cyclic_dofs.offsets.at(static_cast<std::size_t>(subproblem)); i < end; ++i) {
            const auto& b = cyclic_dofs.bonds.at(static_cast<std::size_t>(i));
            if (b == bond || b == std::make_pair(bond.second, bond.first))
                found.push_back(i);
        }
        return found;
    };
    dep_links.clear();
    // Edges in link-number order: the edge list keeps insertion order.
    for (auto [e, end] = boost::edges(link_graph); e != end; ++e) {
        const int u = static_cast<int>(boost::source(*e, link_graph)), v = static_cast<int>(boost::target(*e, link_graph));
        LinkProps& props = link_graph[*e];
        const py::object common = py::object(ig[py::int_(u)][py::int_(v)])["common_bonds"];
        // The link's records occupy dep_links[first_dep, first_dep + num_deps).
        props.first_dep = static_cast<int>(dep_links.size());
        for (const auto& [x, y] : py::list(common).cast<std::vector<std::pair<int, int>>>()) {
            DependentDof record;
            const std::vector<int> sources = matches(u, {x, y});
            if (sources.size() > 1)
                Utils::fail("Bug: several dep DOFs found");
            if (sources.size() == 1) {
                record.dihedral = cyclic_dofs.dihedrals[static_cast<std::size_t>(sources[0])];
                record.source = &cyclic_dofs.values[static_cast<std::size_t>(sources[0])];
            } else {
                // Nothing to copy: the source dihedral is measured in the part's coordinates, which
                // hold the source sub-problem only once it is built.
                if (positions.at(static_cast<std::size_t>(u)) > positions.at(static_cast<std::size_t>(v)))
                    Utils::fail("The dihedral about the common bond {} of sub-problems {} and {} would be measured in "
                                "sub-problem {} before it is built",
                                Utils::py_repr(std::make_pair(x, y)), u, v, u);
                const py::object source_graph = subproblems.at(static_cast<std::size_t>(u)).graph;
                // The measured dihedral uses the lowest outside neighbour on each side. For
                // example, for bond (5, 6), 5 with neighbours {4, 6, 9} gives nx = 4, and 6 with
                // {5, 7} gives ny = 7, so the dihedral is {7, 6, 5, 4}.
                const int nx = outside_neighbour(source_graph, x, y, {x, y});
                const int ny = outside_neighbour(source_graph, y, x, {x, y});
                record.dihedral = {ny, y, x, nx};
            }
            const std::vector<int> targets = matches(v, {x, y});
            if (targets.empty())
                Utils::fail("Bug: unable to find the dep DOF");
            if (targets.size() > 1)
                Utils::fail("Bug: several dep DOFs found");
            const AtomQuad& t = cyclic_dofs.dihedrals[static_cast<std::size_t>(targets[0])];
            const auto [a, b, c, d] = record.dihedral;
            // If the target lists the bond the other way round, its end atoms are swapped. That
            // way a_target sits on b's side, like a.
            const bool same_way = t[1] == b && t[2] == c;
            const int a_target = same_way ? t[0] : t[3], d_target = same_way ? t[3] : t[0];
            const auto& pb = mol->polyhedra.at(static_cast<std::size_t>(b)).unit_vectors.data;
            const auto& pc = mol->polyhedra.at(static_cast<std::size_t>(c)).unit_vectors.data;
            // The offset sums two angles taken in the unit-vector sets of b and c. The first is
            // from the target's end atom to the source's on b's side; the second is the same on
            // c's side.
            record.offset = Utils::get_dihedral(pb.at(a_target), pb.at(b), pb.at(c), pb.at(a)) +
                            Utils::get_dihedral(pc.at(d_target), pc.at(c), pc.at(b), pc.at(d));
            record.target = &cyclic_dofs.values[static_cast<std::size_t>(targets[0])];
            // Measuring is chosen exactly when no source value could be linked.
            record.measure = record.source == nullptr;
            record.xyz = &solver_pack.part_xyz;
            dep_links.push_back(record);
        }
        props.num_deps = static_cast<int>(dep_links.size()) - props.first_dep;
    }
    dep_links.shrink_to_fit();

    // Atoms that two parents of one unit share get saved and restored around each unit's build.
    std::set<int> part_atoms;
    for (py::handle node : graph.attr("nodes"))
        part_atoms.insert(node.cast<int>());
    std::unordered_map<int, std::set<int>> reach;
    // Units are visited in sequence order, and every parent comes earlier than its head. So each
    // parent's reach entry exists before reach.at needs it.
    for (GeomUnit& unit : geom_units) {
        std::vector<int> parents;
        for (auto [e, end] = boost::in_edges(static_cast<std::size_t>(unit.head), build_dag); e != end; ++e)
            parents.push_back(static_cast<int>(boost::source(*e, build_dag)));
        // Each parent must be the head of the unit stored at its sequence position, because reach
        // and the external atoms are looked up that way.
        for (int q : parents)
            if (geom_units.at(static_cast<std::size_t>(positions.at(static_cast<std::size_t>(q)))).head != q)
                Utils::fail("ASDHAKLSF");
        // For every pair of parents, atoms in both reach sets are added to both parents.
        // add_external_atoms skips atoms a parent already owns as frame atoms.
        for (std::size_t i = 0; i < parents.size(); ++i)
            for (std::size_t j = i + 1; j < parents.size(); ++j) {
                const std::set<int>& first = reach.at(parents[i]);
                const std::set<int>& second = reach.at(parents[j]);
                std::set<int> shared;
                std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                                      std::inserter(shared, shared.end()));
                if (!shared.empty()) {
                    geom_units.at(static_cast<std::size_t>(positions.at(static_cast<std::size_t>(parents[i]))))
                        .add_external_atoms(shared);
                    geom_units.at(static_cast<std::size_t>(positions.at(static_cast<std::size_t>(parents[j]))))
                        .add_external_atoms(shared);
                }
            }
        // A unit's reach is every part atom in the unit-vector sets of its frame atoms.
        std::set<int>& mine = reach[unit.head];
        for (const auto& item : unit.frame_neighbors)
            for (const auto& vector : mol->polyhedra.at(static_cast<std::size_t>(item.first)).unit_vectors.data)
                if (part_atoms.count(vector.first))
                    mine.insert(vector.first);
    }
    // This runs only after all pairs are handled, so the coordinate buffers match the final
    // external lists.
    for (GeomUnit& unit : geom_units)
        unit.reserve_external_xyz();
}

// For each DAG edge p→h, this takes the parent unit's exit sub-problem x and the lowest atom l of
// the x–h link. It pairs x's frame around l with h's frame around l and computes the rotation. The
// result is stored at the edge's number.
void CyclicPart::build_frame_transforms(const py::object& ig) {
    const auto& positions = solver_pack.sequence_positions;
    // The vector is sized to the edge count, so the edge numbers 0..E-1 from build_units index it
    // directly.
    frame_transforms.assign(boost::num_edges(build_dag), FrameTransform());
    for (auto [e, end] = boost::edges(build_dag); e != end; ++e) {
        const int p = static_cast<int>(boost::source(*e, build_dag)), h = static_cast<int>(boost::target(*e, build_dag));
        const int x = geom_units.at(static_cast<std::size_t>(positions.at(static_cast<std::size_t>(p)))).exit_subproblem;
        const auto link = py::list(py::object(ig[py::int_(x)][py::int_(h)])["link"]).cast<std::vector<int>>();
        if (link.empty())
            Utils::fail("The strategy module's link between sub-problems {} and {} names no atom", x, h);
        // For example, link [12, 8] gives l = 8.
        const int l = *std::min_element(link.begin(), link.end());
        const auto fx = subproblems.at(static_cast<std::size_t>(x)).frame_atoms(l);
        const auto fh = subproblems.at(static_cast<std::size_t>(h)).frame_atoms(l);
        FrameTransform& t = frame_transforms.at(static_cast<std::size_t>(build_dag[*e].value));
        t.first_pair = {fx[0], fx[1]};
        t.first_origin = fx[2];
        t.second_pair = {fh[0], fh[1]};
        t.second_origin = fh[2];
        t.polyhedron = &mol->polyhedra.at(static_cast<std::size_t>(l));
        t.coords = nullptr;
        t.compute_rotation();
    }
}
