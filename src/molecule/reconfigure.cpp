// Changing bond lengths and valence angles of a built molecule.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "molecule/molecule.h"
#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace {

constexpr double pi = 3.141592653589793;

// Rotation by t about the z axis. Example: rz(pi/2) turns (1,0,0) into (0,1,0).
Mat3 rz(double t) {
    Mat3 m = ublas::identity_matrix<double>(3);
    m(0, 0) = std::cos(t), m(0, 1) = -std::sin(t);
    m(1, 0) = std::sin(t), m(1, 1) = std::cos(t);
    return m;
}

// Rotation by t about the x axis.
Mat3 rx(double t) {
    Mat3 m = ublas::identity_matrix<double>(3);
    m(1, 1) = std::cos(t), m(1, 2) = -std::sin(t);
    m(2, 1) = std::sin(t), m(2, 2) = std::cos(t);
    return m;
}

Mat3 product(const Mat3& a, const Mat3& b) { return ublas::prod(a, b); }

// The image of the x axis under m, which is the direction a frame points along.
Vec3 first_column(const Mat3& m) { return make_vec3(m(0, 0), m(1, 0), m(2, 0)); }

// In the angle graphs that reconfigure builds, the edge attribute "length" holds the angle in
// radians, not a distance.
double angle_of(const py::handle& group, int a, int b) {
    return group[py::int_(a)][py::int_(b)]["length"].cast<double>();
}

// Unit vectors of a tree-shaped group of angles around one centre, built outwards from its root.
void rebuild_constraint_group(const py::handle& graph_module, const Polyhedron& poly, const py::handle& group,
                              Utils::XyzMap& positions) {
    const auto nodes = py::list(group.attr("nodes")).cast<std::vector<int>>();
    // The root is whichever node the graph library lists first.
    const int root = nodes.at(0);
    std::map<int, int> number;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        number[nodes[i]] = static_cast<int>(i);
    std::vector<std::vector<int>> tree(nodes.size());
    const py::object shortest_path = graph_module.attr("shortest_path");
    // The caller has checked that the group is a tree (one more node than edges). Merging the
    // root-to-leaf path of every leaf (a node with one neighbour) gives the child lists of the
    // tree hung from the root.
    for (int e : nodes) {
        if (e == root || py::len(py::list(group.attr("neighbors")(e))) != 1)
            continue;
        const auto path = py::list(shortest_path(group, root, e)).cast<std::vector<int>>();
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto& out = tree[static_cast<std::size_t>(number.at(path[i]))];
            // Paths to different leaves share their first steps, so each child is added only once.
            if (std::find(out.begin(), out.end(), path[i + 1]) == out.end())
                out.push_back(path[i + 1]);
        }
    }

    const auto& u = poly.unit_vectors.data;
    std::map<int, Mat3> frames;
    std::vector<std::pair<int, int>> stack;
    // The root keeps its current unit vector; every other direction is placed relative to it.
    positions.data[root] = u.at(root);
    for (int t : tree[static_cast<std::size_t>(number.at(root))]) {
        // Each child of the root is placed by turning the root-t local frame about its z axis by
        // the requested angle.
        frames[t] = product(poly.local_frame(poly.unit_vectors, {root, t}), rz(angle_of(group, root, t)));
        positions.data[t] = first_column(frames[t]);
        stack.emplace_back(root, t);
    }
    // Depth-first walk. A grandchild t of q keeps the dihedral p-centre-q-t of the vectors in
    // poly.unit_vectors: the frame of q is turned by pi - d about x, then by the q-t angle about
    // z.
    while (!stack.empty()) {
        const auto [p, q] = stack.back();
        stack.pop_back();
        for (int t : tree[static_cast<std::size_t>(number.at(q))]) {
            const double d = Utils::get_dihedral(u.at(p), u.at(poly.centre), u.at(q), u.at(t));
            frames[t] = product(product(frames.at(q), rx(pi - d)), rz(angle_of(group, q, t)));
            positions.data[t] = first_column(frames[t]);
            stack.emplace_back(q, t);
        }
    }
}

[[noreturn]] void out_of_range_atom(int atom, int n) {
    // Throws std::out_of_range, unlike the Utils::fail calls around it.
    throw std::out_of_range(fmt::format("Atom {} is out of range: the molecule has {} atoms", atom, n));
}

}  // namespace

// The side atoms of every bridge DOF were chosen off its bond's line, some along a straight chain:
// new angles that put a side atom on the line, or bend such a chain, leave the DOF's value without
// the dihedral it was set up to give.
void Molecule::require_dof_sides_hold(const std::vector<std::pair<int, Utils::XyzMap>>& new_vectors) const {
    std::map<int, Polyhedron> changed;
    for (const auto& [c, vectors] : new_vectors) {
        // These copies carry the proposed vectors, so mol.polyhedra stays untouched while the
        // check runs.
        Polyhedron poly = mol.polyhedra[static_cast<std::size_t>(c)];
        poly.unit_vectors = vectors;
        changed.emplace(c, std::move(poly));
    }
    // Returns the proposed polyhedron for a centre being changed, and the current one for any
    // other atom.
    const auto polyhedron_of = [this, &changed](int a) -> const Polyhedron& {
        const auto found = changed.find(a);
        return found == changed.end() ? mol.polyhedra.at(static_cast<std::size_t>(a)) : found->second;
    };
    for (std::size_t d = 0; d < bridge_sides.size(); ++d)
        for (const SideWalk& walk : bridge_sides[d]) {
            // A negative result means the walk is unaffected; any other atom stops the call with
            // an error naming the DOF.
            const int atom = first_changed_atom(walk, polyhedron_of);
            if (atom < 0)
                continue;
            const auto [u, v] = dofs.bond_atoms[d];
            const auto [k, w] = dofs.side_atoms[d];
            Utils::fail("reconfigure: the valence angles around atom {} leave the dihedral {}-{}-{}-{} of DOF {} undefined",
                        atom, k, u, v, w, d);
        }
}

void Molecule::reconfigure(const py::dict& changes) {
    require_built("reconfigure");
    const int n = mol.atom_count();
    const auto check_atom = [n](int a) {
        if (a < 0 || a >= n)
            out_of_range_atom(a, n);
    };
    // Both atoms must carry the same ring-system number, and it must be at least 0; a negative
    // number never matches.
    const auto in_ring_system = [this](int a, int b) {
        const int s = atom_ring_system.at(static_cast<std::size_t>(a));
        return s >= 0 && s == atom_ring_system.at(static_cast<std::size_t>(b));
    };

    // Everything is read and checked first; nothing is written unless all of it is sound.
    std::vector<std::tuple<int, double, int>> new_lengths;  // bond number, length, owning fragment
    std::set<int> marked;
    // Only indices within range whose entry is a Fragment are kept. The set reattaches each
    // fragment once, in ascending order.
    const auto mark = [this, &marked](int f) {
        if (f >= 0 && f < static_cast<int>(fragments_by_index.size()) &&
            dynamic_cast<Fragment*>(fragments_by_index[static_cast<std::size_t>(f)]) != nullptr)
            marked.insert(f);
    };
    if (changes.contains("bonds")) {
        const py::object entry = changes["bonds"];
        const auto items = py::object(entry["items"]).cast<std::vector<std::pair<int, int>>>();
        const auto values = py::object(entry["values"]).cast<std::vector<double>>();
        if (items.size() != values.size())
            Utils::fail("Lists of bond items and values have different sizes: {} vs. {}", items.size(), values.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto [a, b] = items[i];
            check_atom(a);
            check_atom(b);
            // .at throws std::out_of_range when a and b are not bonded, before the value is
            // checked.
            const NeighborInfo& info = mol.neighbor_maps[static_cast<std::size_t>(a)].at(b);
            if (!std::isfinite(values[i]) || values[i] <= 0.0)
                Utils::fail("reconfigure: the length {} of bond {}-{} is not a positive number", values[i], a, b);
            if (in_ring_system(a, b))
                Utils::fail("reconfigure: bond {}-{} lies inside a ring system, whose geometry is fixed", a, b);
            new_lengths.emplace_back(info.bond, values[i], info.fragment);
        }
    }

    std::vector<std::pair<int, Utils::XyzMap>> new_vectors;  // centre, its unit vectors
    if (changes.contains("vangles")) {
        const py::object entry = changes["vangles"];
        const auto items = py::object(entry["items"]).cast<std::vector<std::array<int, 3>>>();
        const auto values = py::object(entry["values"]).cast<std::vector<double>>();
        if (items.size() != values.size())
            Utils::fail("Lists of vangle items and values have different sizes: {} vs. {}", items.size(),
                        values.size());
        // Angles are grouped by their central atom. The std::map processes centres in ascending
        // order.
        std::map<int, std::vector<std::tuple<int, int, double>>> by_centre;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto [a, c, b] = items[i];
            check_atom(a);
            check_atom(b);
            check_atom(c);
            const auto& neighbours = mol.neighbor_maps[static_cast<std::size_t>(c)];
            // The lookups are there only to throw if a or b is not bonded to c; their results are
            // not used.
            neighbours.at(a);
            neighbours.at(b);
            if (!std::isfinite(values[i]) || values[i] <= 0.0 || values[i] > pi)
                Utils::fail("reconfigure: the angle {} of {}-{}-{} is not in (0, pi]", values[i], a, c, b);
            if (in_ring_system(c, a) || in_ring_system(c, b))
                Utils::fail("reconfigure: valence angle {}-{}-{} lies inside a ring system, whose geometry is fixed",
                            a, c, b);
            by_centre[c].emplace_back(a, b, values[i]);
        }

        const py::object graph_class = graph_module.attr("Graph");
        for (const auto& [c, angles] : by_centre) {
            Polyhedron poly = mol.polyhedra[static_cast<std::size_t>(c)];
            // Starting from the reference vectors keeps repeated reconfigure calls from building
            // on one another's results.
            poly.unit_vectors = poly.reference_vectors;
            // The nodes are c's neighbours and each edge is one requested angle. A repeated a-b
            // pair keeps its last value.
            const py::object graph = graph_class();
            py::list pairs;
            for (const auto& [a, b, value] : angles)
                pairs.append(py::make_tuple(a, b));
            graph.attr("add_edges_from")(pairs);
            for (const auto& [a, b, value] : angles)
                graph[py::int_(a)][py::int_(b)]["length"] = value;
            Utils::XyzMap positions;
            // Each connected set of angles is solved on its own: a triangle in closed form, a tree
            // by rebuild_constraint_group, and anything else fails.
            for (py::handle component : graph_module.attr("connected_components")(graph)) {
                const py::object group = graph.attr("subgraph")(component);
                const int nodes = group.attr("number_of_nodes")().cast<int>();
                const int edges = group.attr("number_of_edges")().cast<int>();
                const auto members = py::list(group.attr("nodes")).cast<std::vector<int>>();
                if (nodes == 3 && edges == 3) {
                    // The node list comes from the graph library: checked, not trusted.
                    const int a0 = members.at(0), a1 = members.at(1), a2 = members.at(2);
                    const double t01 = angle_of(group, a0, a1), t12 = angle_of(group, a1, a2),
                                 t20 = angle_of(group, a2, a0);
                    // Spherical law of cosines: x is the cosine of the turn phi about the a0-a1
                    // plane that gives a2 its angle t20 to a0. Example: all three angles pi/2 give
                    // x = 0 and phi = pi/2, which places a2 at (0,0,1).
                    double x = (std::cos(t20) - std::cos(t01) * std::cos(t12)) / (std::sin(t01) * std::sin(t12));
                    // Rounding may push an exactly flat triangle a hair past one.
                    if (std::isfinite(x) && std::abs(x) > 1.0 && std::abs(x) <= 1.0 + 1e-12)
                        x = x > 0 ? 1.0 : -1.0;
                    // Example: t01 = t12 = 0.5 and t20 = 1.5 give x ≈ (0.071 - 0.770) / 0.230 ≈
                    // -3.04, so no direction can satisfy all three angles.
                    if (!std::isfinite(x) || std::abs(x) > 1.0)
                        Utils::fail("reconfigure: the angles {}, {} and {} around atom {} cannot be realised together",
                                    t01, t12, t20, c);
                    const double phi = std::acos(x);
                    positions.data[a0] = make_vec3(1.0, 0.0, 0.0);
                    positions.data[a1] = make_vec3(std::cos(t01), std::sin(t01), 0.0);
                    positions.data[a2] = first_column(product(product(rz(t01), rx(pi - phi)), rz(t12)));
                } else if (nodes - edges == 1) {
                    rebuild_constraint_group(graph_module, poly, group, positions);
                } else {
                    py::list named;
                    for (const auto& [a, b, value] : angles)
                        named.append(py::make_tuple(a, b));
                    Utils::fail("Constraint group for atoms {} is too complicated (n_nodes={}, n_edges={})",
                                Utils::py_repr(named), nodes, edges);
                }
                // Positions built in the component's own frame go through align_to_reference, and
                // only the component's members are copied in. Entries left from earlier components
                // are not copied.
                poly.align_to_reference(positions, members);
                for (int x : members)
                    poly.unit_vectors.data[x] = positions.data.at(x);
            }
            for (const auto& item : poly.unit_vectors.data)
                for (int k = 0; k < 3; ++k)
                    if (!std::isfinite(item.second[k]))
                        Utils::fail("reconfigure: the valence angles around atom {} give no finite bond directions", c);
            new_vectors.emplace_back(c, std::move(poly.unit_vectors));
        }
    }

    // Every check comes before the first write, so a failure anywhere leaves the molecule
    // unchanged.
    require_dof_sides_hold(new_vectors);

    for (const auto& [bond, length, fragment] : new_lengths) {
        mol.bond_lengths[static_cast<std::size_t>(bond)] = length;
        mark(fragment);
    }
    for (auto& [c, vectors] : new_vectors) {
        mol.polyhedra[static_cast<std::size_t>(c)].unit_vectors = std::move(vectors);
        // The changed centre's fragment is marked for reattachment, like the owning fragment of
        // each changed bond.
        mark(mol.atom_fragment[static_cast<std::size_t>(c)]);
    }
    for (int f : marked)
        fragments_by_index[static_cast<std::size_t>(f)]->reattach(graph_module, mol.molgraph, dependency_graph);
    // Ring parts keep the unit vectors of their neighbour placements.
    for (CyclicPart& part : cyclic_parts)
        part.refresh_run_tables();
    refresh_check_bands();
}
