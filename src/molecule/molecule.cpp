// Molecule construction: the two constructors, ring systems, DOF set-up and the fragment tree.
#include "molecule/molecule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace {

// Every atom reachable from atom 0 through bonds.
void require_connected(const MolData& data) {
    // Fails first when no atom has a neighbour, so seen[0] is never touched in that case. It then
    // walks depth first from atom 0 with an explicit stack and counts each atom when it is first
    // marked. Example: atoms 0-1 bonded and atom 2 alone give reached 2 of 3, so the message lists
    // [2].
    const int n = data.atom_count();
    bool any_bond = false;
    for (const auto& neighbours : data.neighbor_maps)
        any_bond = any_bond || !neighbours.empty();
    if (!any_bond)
        Utils::fail("The molecule has no bonds");
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    std::vector<int> stack{0};
    seen[0] = true;
    int reached = 1;
    while (!stack.empty()) {
        const int a = stack.back();
        stack.pop_back();
        for (const auto& item : data.neighbor_maps[static_cast<std::size_t>(a)])
            if (!seen[static_cast<std::size_t>(item.first)]) {
                seen[static_cast<std::size_t>(item.first)] = true;
                ++reached;
                stack.push_back(item.first);
            }
    }
    if (reached != n) {
        std::vector<int> missing;
        for (int a = 0; a < n; ++a)
            if (!seen[static_cast<std::size_t>(a)])
                missing.push_back(a);
        Utils::fail("The molecule is not connected: atoms {} are not bonded to atom 0", Utils::py_repr(missing));
    }
}

// The turn of a link whose DOF is idle.
const double no_turn = 0.0;

// Copies one atom's three coordinates out of the container row into a Vec3 for the dihedral
// helper.
Vec3 row_of(const Utils::BoostXyzContainer<3>& coords, int atom) {
    const double* p = coords.at(atom);
    return make_vec3(p[0], p[1], p[2]);
}

}  // namespace

// The data bundle gets pointers to this object's own DOF containers. The value arrays start at
// zero length.
Molecule::Molecule() : mol(0, 0, &dofs, &discrete_dofs) {
    dofs.value_array = py::array_t<double>(0);
    discrete_dofs.value_array = py::array_t<int>(0);
}

// Passes only in the built state. An empty molecule gets a hint to call a constructor; building
// and failed states both get the "construction failed" message.
void Molecule::require_built(const char* operation) const {
    if (state == State::built)
        return;
    if (state == State::empty)
        Utils::fail("{}: the molecule was never built; call sdf_constructor or graph_constructor first", operation);
    Utils::fail("{}: the molecule's construction failed; build a new Molecule", operation);
}

// The connectivity check runs before anything is stored. A disconnected input therefore leaves the
// modules unset, the bundle unmoved and the state still empty.
void Molecule::start_building(MolData&& data, const py::module_& graph_module_,
                              const py::module_& strategy_module_) {
    require_connected(data);
    graph_module = graph_module_;
    strategy_module = strategy_module_;
    mol = std::move(data);
    state = State::building;
}

void Molecule::sdf_constructor(const std::string& path, const py::module_& graph_module_,
                               const py::module_& strategy_module_) {
    // Only an empty molecule may be filled. A failure while reading or in start_building's
    // connectivity check leaves it empty, so it can be tried again.
    if (state != State::empty)
        Utils::fail("sdf_constructor: the molecule was already filled; build a new Molecule");
    MolData data = read_sdf(path, graph_module_);
    start_building(std::move(data), graph_module_, strategy_module_);
    // Set before find_cyclic_parts, which hands the name to every ring system it creates.
    source_name = path;
    // Any failure from here on leaves a half-built molecule that refuses further use.
    state = State::failed;
    // The order is needed. setup_dofs reads each ring system's exposed dihedrals, and
    // build_fragments cuts the bridge DOFs' bonds and reads idle_dofs and the DOF values.
    find_cyclic_parts();
    setup_dofs();
    build_fragments();
    state = State::built;
}

void Molecule::graph_constructor(const py::dict& input, const py::module_& graph_module_,
                                 const py::module_& strategy_module_) {
    if (state != State::empty)
        Utils::fail("graph_constructor: the molecule was already filled; build a new Molecule");
    MolData data = read_molgraph(input["graph"], graph_module_);
    // A list of (key, value) pairs serves as well as a dict.
    const py::object fixed = input["fixed_dihedrals"];
    // Keys are four atom numbers counted from 1; values are in degrees and are converted in
    // add_bridge_dofs.
    const py::dict fixed_dict(fixed);
    for (const auto& [key, value] : fixed_dict) {
        const auto atoms = key.cast<std::array<int, 4>>();
        // Shifted to count from 0, so key (1, 2, 3, 4) is stored as {0, 1, 2, 3}. A repeated
        // quadruple keeps its last value.
        data.fixed_dihedral_values[{atoms[0] - 1, atoms[1] - 1, atoms[2] - 1, atoms[3] - 1}] = value.cast<double>();
    }
    start_building(std::move(data), graph_module_, strategy_module_);
    // Graph input has no file, so the ring systems receive an empty name.
    source_name.clear();
    state = State::failed;
    find_cyclic_parts();
    setup_dofs();
    build_fragments();
    state = State::built;
}

void Molecule::set_requested_dofs(const py::list& requested) {
    // Replaces any earlier request with the list cast to (int, int) pairs.
    dofs.requested_dofs = requested.cast<std::vector<std::pair<int, int>>>();
}

void Molecule::require_best_sequence() { dofs.best_sequence_required = true; }

// Ring systems are the connected components of the graph formed by the non-bridge edges, that is,
// the edges lying on some cycle.
void Molecule::find_cyclic_parts() {
    const py::object graph_class = graph_module.attr("Graph");
    std::vector<std::pair<int, int>> edges;
    py::list edge_list;
    for (py::handle e : mol.molgraph.attr("edges")) {
        // Each edge is stored as (smaller, larger) so it compares equal to a bridge reported in
        // either direction. Example: edge (5, 2) becomes (2, 5).
        const int a = e[py::int_(0)].cast<int>(), b = e[py::int_(1)].cast<int>();
        edges.emplace_back(std::min(a, b), std::max(a, b));
        edge_list.append(py::make_tuple(edges.back().first, edges.back().second));
    }
    // A fresh graph holding only the edge pairs, so bridges are found on plain topology.
    const py::object graph = graph_class();
    graph.attr("add_edges_from")(edge_list);
    std::set<std::pair<int, int>> bridges;
    for (py::handle bridge : graph_module.attr("bridges")(graph)) {
        const int a = bridge[py::int_(0)].cast<int>(), b = bridge[py::int_(1)].cast<int>();
        bridges.emplace(std::min(a, b), std::max(a, b));
    }
    py::list cyclic_edges;
    for (const auto& e : edges)
        if (!bridges.count(e))
            cyclic_edges.append(py::make_tuple(e.first, e.second));
    const py::object cyclic_graph = graph_class();
    cyclic_graph.attr("add_edges_from")(cyclic_edges);
    std::vector<std::vector<int>> systems;
    // Only atoms on some cycle appear, because cyclic_graph is built from edges alone.
    for (py::handle component : graph_module.attr("connected_components")(cyclic_graph)) {
        auto sorted = py::list(py::set(py::reinterpret_borrow<py::object>(component))).cast<std::vector<int>>();
        std::sort(sorted.begin(), sorted.end());
        systems.push_back(std::move(sorted));
    }
    // Each system is sorted and the systems are disjoint, so this ordering numbers the systems by
    // their smallest atom. The numbering is therefore stable across runs.
    std::sort(systems.begin(), systems.end());

    // -1 marks an atom that lies in no ring system.
    atom_ring_system.assign(static_cast<std::size_t>(mol.atom_count()), -1);
    for (std::size_t s = 0; s < systems.size(); ++s)
        for (int a : systems[s])
            atom_ring_system.at(static_cast<std::size_t>(a)) = static_cast<int>(s);
    // Parts hold pointers into their own storage and the fragments point at the parts: no reallocation.
    cyclic_parts.reserve(systems.size());
    for (const auto& atoms : systems) {
        py::list nodes;
        for (int a : atoms)
            nodes.append(a);
        // The part gets molgraph's subgraph on its atoms, which keeps every bond among them. It is
        // built right after emplace_back, while already at its final address.
        cyclic_parts.emplace_back(&mol, &dofs, &discrete_dofs, mol.molgraph.attr("subgraph")(nodes), source_name);
        cyclic_parts.back().build_part(graph_module, strategy_module);
    }
}

void Molecule::add_bridge_dofs() {
    std::vector<int> unstated;  // non-free DOFs of graph input without a value
    // Bridges of the full molecular graph; ring bonds are never among them.
    for (py::handle item : graph_module.attr("bridges")(mol.molgraph)) {
        const py::tuple bridge(py::reinterpret_borrow<py::object>(item));
        const int u = bridge[0].cast<int>(), v = bridge[1].cast<int>();
        const auto& u_neighbours = mol.neighbor_maps.at(static_cast<std::size_t>(u));
        // A bridge with a one-neighbour end has no dihedral, so it gets no DOF.
        if (u_neighbours.size() < 2 || mol.neighbor_maps.at(static_cast<std::size_t>(v)).size() < 2)
            continue;
        // The smallest neighbour off the bond's line: one on it leaves the dihedral undefined.
        std::array<SideWalk, 2> sides{find_side(mol, u, v), find_side(mol, v, u)};
        // k lies on u's side and w on v's side, giving dihedral k-u-v-w.
        const int k = sides[0].side, w = sides[1].side;
        // Only a bond of type 1 is free. The bond number comes from u's neighbour entry for v.
        const bool free = mol.bond_types.at(static_cast<std::size_t>(u_neighbours.at(v).bond)) == 1;
        double value = 0.0;
        // For file input the value is measured from the coordinates.
        if (!mol.input_is_graph) {
            // A side with every atom on the line has no dihedral to measure: 0, never NaN.
            if (sides[0].off_line && sides[1].off_line)
                value = Utils::get_dihedral(row_of(mol.coords, k), row_of(mol.coords, u), row_of(mol.coords, v),
                                            row_of(mol.coords, w));
        } else {
            // Graph input is looked up by the exact quadruple (k, u, v, w); the reversed (w, v, u,
            // k) does not match.
            const auto found = mol.fixed_dihedral_values.find({k, u, v, w});
            if (found != mol.fixed_dihedral_values.end()) {
                // Degrees to radians by pi/180, so 180 becomes pi.
                value = found->second * 0.017453292519943295;
            } else if (!free) {
                // A free DOF without a value stays 0 with no warning. A non-free one is recorded
                // by the index add_dof is about to give it, which is the current DOF count.
                unstated.push_back(static_cast<int>(dofs.bond_atoms.size()));
            }
        }
        dofs.add_dof({u, v}, {k, w}, free ? 1 : 0, value);
        // Pushed alongside each DOF, so bridge_sides[d] belongs to DOF d.
        bridge_sides.push_back(std::move(sides));
    }
    // Bridge DOFs occupy indices 0 to bridge_count - 1, ahead of every ring DOF.
    dofs.bridge_count = static_cast<int>(dofs.bond_atoms.size());
    // Must run before the warning loop, which skips idle DOFs.
    mark_idle_dofs();
    // A DOF that turns nothing needs no value.
    for (int d : unstated) {
        if (idle_dofs[static_cast<std::size_t>(d)])
            continue;
        const auto [u, v] = dofs.bond_atoms[static_cast<std::size_t>(d)];
        const auto [k, w] = dofs.side_atoms[static_cast<std::size_t>(d)];
        // Atoms are printed counting from 1, as in the input.
        fmt::print("[WARNING] Dihedral {}-{}-{}-{} was not provided. Taking the default value = {}\n", k + 1, u + 1,
                   v + 1, w + 1, dofs.values[static_cast<std::size_t>(d)]);
        // Flushed so the warning is written out at once.
        std::fflush(stdout);
    }
}

// After the bridges, each ring system adds its exposed dihedrals as one contiguous run, recorded
// by first index and count.
void Molecule::setup_dofs() {
    add_bridge_dofs();
    // Each part's exposed dihedral a-b-c-d becomes the DOF over bond (c, b) with sides (d, a).
    for (const CyclicPart& part : cyclic_parts) {
        const int first = static_cast<int>(dofs.bond_atoms.size());
        dofs.part_first_dof.push_back(first);
        const CyclicDofs& cp = part.cyclic_dofs;
        for (std::size_t i = 0; i < cp.dihedrals.size(); ++i) {
            if (!cp.exposed[i])
                continue;
            const auto [a, b, c, d] = cp.dihedrals[i];
            // A bond that already has a DOF adds nothing. Its stored sides must equal this
            // dihedral's sides swapped to (d, a); otherwise construction fails.
            const auto existing = dofs.bond_to_dof.find({b, c});
            if (existing != dofs.bond_to_dof.end()) {
                const auto sides = dofs.side_atoms.at(static_cast<std::size_t>(existing->second));
                if (sides != std::make_pair(d, a))
                    Utils::fail("Mismatch of sides my={} added={} for dof={}", Utils::py_repr(sides),
                                Utils::py_repr(std::make_pair(d, a)), Utils::py_repr(py::make_tuple(a, b, c, d)));
                continue;
            }
            // Any kind other than kind_fixed is free, and the ring system's current value is
            // taken.
            dofs.add_dof({c, b}, {d, a}, cp.kinds[i] != CyclicDofs::kind_fixed ? 1 : 0, cp.values[i]);
        }
        // The count can be below the number of exposed dihedrals when a bond repeats.
        dofs.part_dof_count.push_back(static_cast<int>(dofs.bond_atoms.size()) - first);
    }
    dofs.bond_atoms.shrink_to_fit();
    dofs.side_atoms.shrink_to_fit();
    dofs.values.shrink_to_fit();
    dofs.free_flags.shrink_to_fit();
    // Free flags are only 0 or 1 here, so these two counts add up to the DOF total.
    dofs.fixed_count = static_cast<int>(std::count(dofs.free_flags.begin(), dofs.free_flags.end(), 0));
    dofs.free_count = static_cast<int>(std::count(dofs.free_flags.begin(), dofs.free_flags.end(), 1));
    // resize keeps the bridge flags and adds 0 for every ring DOF.
    idle_dofs.resize(dofs.bond_atoms.size(), 0);  // a ring dihedral always turns its part
    // Binding waits until every DOF is added, so each part sees its final range.
    for (std::size_t i = 0; i < cyclic_parts.size(); ++i)
        cyclic_parts[i].bind_continuous_dofs(dofs.part_first_dof[i], dofs.part_dof_count[i]);

    // Each ring system's TLC atom sets become discrete DOFs, laid out per part like the continuous
    // ones. Each value starts at -1.
    for (const CyclicPart& part : cyclic_parts) {
        discrete_dofs.part_first_dof.push_back(static_cast<int>(discrete_dofs.atom_sets.size()));
        const std::vector<std::set<int>> sets = part.get_tlc_atom_sets();
        discrete_dofs.part_dof_count.push_back(static_cast<int>(sets.size()));
        for (const auto& atoms : sets) {
            discrete_dofs.atom_sets.push_back(atoms);
            discrete_dofs.values.push_back(-1);
        }
    }
    discrete_dofs.atom_sets.shrink_to_fit();
    discrete_dofs.values.shrink_to_fit();
    for (std::size_t j = 0; j < cyclic_parts.size(); ++j)
        cyclic_parts[j].bind_discrete_dofs(discrete_dofs.part_first_dof[j], discrete_dofs.part_dof_count[j]);
}

// Marks each bridge DOF idle or not from its side walks. Ring DOFs are handled by setup_dofs, not
// here.
void Molecule::mark_idle_dofs() {
    idle_dofs.assign(dofs.bond_atoms.size(), 0);
    // Every DOF on one straight chain sets the same dihedral, between the first atoms off the line
    // at its two ends: the first free one carries it (the first one when none is free).
    std::map<std::pair<int, int>, std::vector<std::size_t>> chains;
    for (std::size_t d = 0; d < bridge_sides.size(); ++d) {
        const auto& [k_side, w_side] = bridge_sides[d];
        if (!k_side.off_line || !w_side.off_line) {
            idle_dofs[d] = 1;
        } else if (k_side.path.size() > 2 || w_side.path.size() > 2) {
            const int a = k_side.path.back(), b = w_side.path.back();
            chains[{std::min(a, b), std::max(a, b)}].push_back(d);
        }
    }
    for (const auto& item : chains) {
        const std::vector<std::size_t>& members = item.second;
        const auto carrier = std::find_if(members.begin(), members.end(),
                                          [this](std::size_t d) { return dofs.free_flags[d] != 0; });
        // Members are in ascending DOF order, so the lowest-numbered free DOF carries the chain,
        // else the lowest-numbered one. Example: members {4, 6, 7} with only 6 free leave 6 active
        // and mark 4 and 7 idle.
        const std::size_t chosen = carrier == members.end() ? members.front() : *carrier;
        for (std::size_t d : members)
            idle_dofs[d] = d == chosen ? 0 : 1;
    }
}

// Removing every bridge DOF's bond splits the molecule into rigid fragments, numbered by the order
// of the components. The fragments form a tree linked by those DOFs, rooted at fragment 0.
void Molecule::build_fragments() {
    const py::object graph_class = graph_module.attr("Graph");
    const py::object cut = graph_class();
    cut.attr("add_edges_from")(mol.molgraph.attr("edges"));
    const auto bridge_count = static_cast<std::size_t>(dofs.bridge_count);
    for (std::size_t d = 0; d < bridge_count; ++d)
        cut.attr("remove_edge")(dofs.bond_atoms[d].first, dofs.bond_atoms[d].second);

    const py::list components(graph_module.attr("connected_components")(cut));
    std::vector<std::vector<int>> dof_fragments(bridge_count);
    mol.fragment_atom_sets.clear();
    for (std::size_t k = 0; k < components.size(); ++k) {
        const auto atoms = py::set(py::object(components[k])).cast<std::set<int>>();
        for (int a : atoms)
            mol.atom_fragment.at(static_cast<std::size_t>(a)) = static_cast<int>(k);
        // Cutting a bridge separates its ends, so each DOF collects exactly its two fragments, in
        // ascending order. Example: atom 3 in fragment 0 and atom 4 in fragment 2 give link (0,
        // 2).
        for (std::size_t d = 0; d < bridge_count; ++d)
            if (atoms.count(dofs.bond_atoms[d].first) || atoms.count(dofs.bond_atoms[d].second))
                dof_fragments[d].push_back(static_cast<int>(k));
        mol.fragment_atom_sets.push_back(atoms);
    }
    std::map<std::pair<int, int>, int> dof_of_link;
    py::list links;
    for (std::size_t d = 0; d < bridge_count; ++d) {
        const auto& pair = dof_fragments[d];
        // Keyed by (smaller, larger), which matches the min/max lookup below.
        dof_of_link[{pair.at(0), pair.at(1)}] = static_cast<int>(d);
        links.append(py::make_tuple(pair.at(0), pair.at(1)));
    }

    const py::object fragment_graph = graph_class();
    // With no links the single fragment must still be a node of the graph.
    if (components.size() == 1)
        fragment_graph.attr("add_node")(0);
    else
        fragment_graph.attr("add_edges_from")(links);
    root_fragment = 0;
    std::vector<int> leaves;
    for (py::handle node : fragment_graph.attr("nodes")) {
        const int f = node.cast<int>();
        // Degree-one nodes other than the root are the leaves.
        if (f != 0 && py::len(py::list(fragment_graph.attr("neighbors")(node))) == 1)
            leaves.push_back(f);
    }
    const int count = fragment_graph.attr("number_of_nodes")().cast<int>();
    dependency_graph = DependencyGraph(static_cast<std::size_t>(count));
    const py::object shortest_path = graph_module.attr("shortest_path");
    // The fragment graph is a tree, so the paths from every leaf to the root cover each link.
    // Edges point from the node farther from the root to the nearer one, so a node's in-edges come
    // from its children.
    for (int leaf : leaves) {
        const auto path = py::list(shortest_path(fragment_graph, leaf, 0)).cast<std::vector<int>>();
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            const int a = path[i], b = path[i + 1];
            // Paths from different leaves share edges near the root; each edge is added once.
            if (!boost::edge(a, b, dependency_graph).second)
                boost::add_edge(a, b, DfgEdgeProps<int>{dof_of_link.at({std::min(a, b), std::max(a, b)})},
                                dependency_graph);
        }
    }

    // A ring system stands for the fragment holding its first atom; every other number gets a Fragment.
    fragments_by_index.assign(static_cast<std::size_t>(count), nullptr);
    for (CyclicPart& part : cyclic_parts) {
        const int first = py::list(part.graph.attr("nodes"))[0].cast<int>();
        for (std::size_t k = 0; k < mol.fragment_atom_sets.size(); ++k)
            if (mol.fragment_atom_sets[k].count(first)) {
                fragments_by_index.at(k) = &part;
                break;
            }
    }
    fragments.clear();
    // Reserving the exact remainder keeps the Fragment addresses stored in fragments_by_index
    // valid.
    fragments.reserve(static_cast<std::size_t>(count) - cyclic_parts.size());
    for (int k = 0; k < count; ++k)
        if (fragments_by_index[static_cast<std::size_t>(k)] == nullptr) {
            fragments.emplace_back(&mol, &dofs, &discrete_dofs, k);
            fragments_by_index[static_cast<std::size_t>(k)] = &fragments.back();
        }
    // Attach runs only after the dependency graph is complete.
    for (int k = 0; k < count; ++k)
        fragments_by_index[static_cast<std::size_t>(k)]->attach(graph_module, mol.molgraph, dependency_graph, k);

    dofs.free_positions.clear();
    for (std::size_t d = 0; d < dofs.free_flags.size(); ++d)
        if (dofs.free_flags[d])
            dofs.free_positions.emplace(static_cast<int>(d), static_cast<int>(dofs.free_positions.size()));

    dfs_stack.clear();
    dfs_stack.reserve(static_cast<std::size_t>(count));
    // Only the root starts at the identity. The other frames start as zero and are set when the
    // fragments are placed.
    mol.fragment_frames.assign(mol.fragment_atom_sets.size(), ublas::zero_matrix<double>(4, 4));
    mol.fragment_frames.at(static_cast<std::size_t>(root_fragment)) = ublas::identity_matrix<double>(4);
    mol.fragment_children.assign(static_cast<std::size_t>(count), {});
    child_links.assign(static_cast<std::size_t>(count), {});
    for (int v = 0; v < count; ++v)
        for (auto [e, end] = boost::in_edges(static_cast<std::size_t>(v), dependency_graph); e != end; ++e) {
            const int d = dependency_graph[*e].value;
            mol.fragment_children[static_cast<std::size_t>(v)].push_back(
                static_cast<int>(boost::source(*e, dependency_graph)));
            // Map nodes never move and the DOF values are never resized once set up, so both can
            // be read through these pointers on every call.
            const auto dof = static_cast<std::size_t>(d);
            // An idle DOF's link reads the constant zero turn instead of its value.
            child_links[static_cast<std::size_t>(v)].emplace_back(&mol.edge_frames[d],
                                                                  idle_dofs.at(dof) ? &no_turn : &dofs.values.at(dof));
        }

    // Must follow the filling of free_positions.
    for (CyclicPart& part : cyclic_parts)
        part.map_free_dofs();

    free_dofs.assign(dofs.free_positions.begin(), dofs.free_positions.end());
    fragment_atoms.clear();
    for (const auto& atoms : mol.fragment_atom_sets)
        fragment_atoms.emplace_back(atoms.begin(), atoms.end());
    // Depth first from the root, the last child first.
    placement_order.clear();
    dfs_stack.assign(1, root_fragment);
    while (!dfs_stack.empty()) {
        const int f = dfs_stack.back();
        dfs_stack.pop_back();
        placement_order.push_back(f);
        const auto& children = mol.fragment_children[static_cast<std::size_t>(f)];
        // Children are pushed in order, so the last child is popped first. Example: root 0 with
        // children [1, 2] gives order 0, 2, 1.
        dfs_stack.insert(dfs_stack.end(), children.begin(), children.end());
    }

    free_bridge_dof_positions.clear();
    for (std::size_t d = 0; d < bridge_count; ++d)
        if (dofs.free_flags[d])
            free_bridge_dof_positions.push_back(dofs.free_positions.at(static_cast<int>(d)));
    geometry_checklist = Utils::list_bonds_and_angles(mol, dofs.bond_atoms);
    auto& checked = geometry_checklist.dof_indices;
    // Idle DOFs turn nothing, so their bonds and angles are left out of the checks.
    checked.erase(std::remove_if(checked.begin(), checked.end(),
                                 [this](int d) { return idle_dofs.at(static_cast<std::size_t>(d)) != 0; }),
                  checked.end());
    refresh_check_bands();
    // Built from the coordinates of the input.
    overlap_checker = Utils::OverlapChecker(graph_module, mol.molgraph, mol.coords, mol.symbols, "molecule");
}

// Each band is shrunk by a relative margin so that rounding cannot place a failing entry inside
// it. Bond bands hold squared lengths and leave the squared fields at 0. Example: length 1.5 gives
// about 2.1025 to 2.4025.
void Molecule::refresh_check_bands() {
    constexpr double tolerance = 0.05, margin = 1e-9, infinity = std::numeric_limits<double>::infinity();
    const auto& list = geometry_checklist;
    bond_bands.clear();
    for (std::size_t i = 0; i < list.bond_pairs.size(); ++i) {
        const double length = mol.bond_lengths.at(static_cast<std::size_t>(list.bond_numbers[i]));
        const double low = length - tolerance, high = length + tolerance;
        // When length - 0.05 is not positive, no lower bound applies.
        bond_bands.push_back(
            {length, low > 0.0 ? low * low * (1.0 + margin) : -infinity, high * high * (1.0 - margin), 0.0, 0.0});
    }
    angle_bands.clear();
    for (const auto& [a, c, b] : list.angle_triples) {
        // The reference angle comes from the centre atom's polyhedron, not from the current
        // coordinates.
        const double angle = valence_angle_deg(mol.polyhedra.at(static_cast<std::size_t>(c)).unit_vectors, b, c, a);
        const double widest = angle + tolerance, narrowest = angle - tolerance;
        const double degree = 0.017453292519943295;
        // Cosine falls as the angle grows, so the widest angle gives the lower bound. Example:
        // 109.5 degrees gives cosines of about -0.3346 to -0.3330. An angle band reaching 180 or 0
        // degrees loses that bound.
        const double low = widest >= 180.0 ? -infinity : std::cos(widest * degree) + margin;
        const double high = narrowest <= 0.0 ? infinity : std::cos(narrowest * degree) - margin;
        angle_bands.push_back({angle, low, high, low * low, high * high});
    }
}
