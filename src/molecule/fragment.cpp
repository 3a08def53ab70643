// Local coordinates of a fragment and the frames of its links to child fragments.
#include "molecule/fragment.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <pybind11/stl.h>  // for the casts of paths to std::vector

#include "molecule/dof_sides.h"
#include "utils/errors.h"

namespace py = pybind11;

namespace {

// Reverses the first and third axes of a frame: it then looks back along the bond.
Mat4 flip(Mat4 m) {
    for (int i = 0; i < 4; ++i) {
        m(i, 0) = -m(i, 0);
        m(i, 2) = -m(i, 2);
    }
    return m;
}

// flip(rotation by v about the first axis), multiplied from the right.
Mat4 times_flipped_turn(const Mat4& m, double v) {
    const double c = std::cos(v), s = std::sin(v);
    Mat4 r = m;
    for (int i = 0; i < 4; ++i) {
        r(i, 0) = -m(i, 0);
        r(i, 1) = m(i, 1) * c - m(i, 2) * s;
        r(i, 2) = -m(i, 1) * s - m(i, 2) * c;
    }
    return r;
}

// The frame at centre whose first axis points to `toward` and whose second points to the side
// atom of a DOF on that bond. A side atom that is no bonded atom off the bond's line (one further
// along a straight chain, or an end with every atom on the line) gives way to a direction off the
// line that every frame at this centre shares, so a link's turn carries it on unchanged.
Mat4 side_frame(const MolData& mol, Utils::XyzMap& local, int centre, int toward, int side, int origin) {
    const Polyhedron& poly = mol.polyhedra.at(static_cast<std::size_t>(centre));
    const auto& bonded = mol.neighbor_maps.at(static_cast<std::size_t>(centre));
    if (bonded.count(side) && local.data.count(side) && !on_one_line(poly, toward, side))
        return poly.local_frame4(local, {toward, side}, origin);
    constexpr int off_line = -1;  // no atom has this number
    local.data[off_line] = local.data.at(centre) + off_line_direction(local, centre, bonded.begin()->first);
    const Mat4 frame = poly.local_frame4(local, {toward, off_line}, origin);
    local.data.erase(off_line);
    return frame;
}

struct Link {
    int dof;
    int u, v;
};

Link link_of(const DependencyGraph::edge_descriptor& e, const DependencyGraph& g, const Dofs& dofs) {
    const int d = g[e].value;
    const auto& bond = dofs.bond_atoms.at(static_cast<std::size_t>(d));
    return {d, bond.first, bond.second};
}

}  // namespace

void Fragment::attach(const py::handle& graph_module, const py::handle& graph,
                      const DependencyGraph& dependency_graph, int index_) {
    if (index_ != index)
        Utils::fail("Unexpected index {} vs. {}", index_, index);
    const std::set<int>& atoms = mol->fragment_atom_sets.at(static_cast<std::size_t>(index));
    const auto inside = [&atoms](int a) { return atoms.count(a) > 0; };
    const auto foreign_bond = [this](const Link& l) {
        Utils::fail("Not either atom of the bond {}-{} belongs to atoms of the fragment {}", l.u, l.v, index);
    };

    // The anchor sits on the bond to the parent, or is the smallest atom of the root.
    int anchor = *atoms.begin();
    bool has_parent = false;
    Link parent{-1, -1, -1};
    const auto vertex = static_cast<DependencyGraph::vertex_descriptor>(index);
    if (boost::out_degree(vertex, dependency_graph) == 1) {
        parent = link_of(*boost::out_edges(vertex, dependency_graph).first, dependency_graph, *dofs);
        if (inside(parent.v))
            anchor = parent.v;
        else if (inside(parent.u))
            anchor = parent.u;
        else
            foreign_bond(parent);
        has_parent = true;
    }

    std::vector<Link> children;
    std::set<int> ends;
    for (auto [e, e_end] = boost::in_edges(vertex, dependency_graph); e != e_end; ++e) {
        const Link child = link_of(*e, dependency_graph, *dofs);
        if (inside(child.v))
            ends.insert(child.u);
        else if (inside(child.u))
            ends.insert(child.v);
        else
            foreign_bond(child);
        children.push_back(child);
    }

    py::list first_atoms;
    for (int a : atoms)
        first_atoms.append(a);
    for (int a : ends)
        first_atoms.append(a);
    const py::object sub1 = graph.attr("subgraph")(first_atoms);
    std::vector<int> atom_of_number;
    std::map<int, int> number_of_atom;
    for (py::handle node : sub1.attr("nodes")) {
        const int a = node.cast<int>();
        number_of_atom[a] = static_cast<int>(atom_of_number.size());
        atom_of_number.push_back(a);
        if (a != anchor && py::len(py::list(sub1.attr("neighbors")(node))) == 1)
            ends.insert(a);
    }

    const Polyhedron& anchor_poly = mol->polyhedra.at(static_cast<std::size_t>(anchor));
    py::list second_atoms;
    for (int a : atoms)
        second_atoms.append(a);
    for (int a : ends)
        second_atoms.append(a);
    for (const auto& item : anchor_poly.unit_vectors.data)
        second_atoms.append(item.first);
    const py::object sub2 = graph.attr("subgraph")(second_atoms);

    // Placement tree from the anchor to every end atom, out-edges in insertion order.
    std::vector<std::vector<int>> tree(atom_of_number.size());
    const py::object shortest_path = graph_module.attr("shortest_path");
    for (int e : ends) {
        const auto path = py::list(shortest_path(sub2, anchor, e)).cast<std::vector<int>>();
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            auto& out = tree.at(static_cast<std::size_t>(number_of_atom.at(path[i])));
            const int next = number_of_atom.at(path[i + 1]);
            if (std::find(out.begin(), out.end(), next) == out.end())
                out.push_back(next);
        }
    }

    Utils::XyzMap local;
    local.data[anchor] = make_vec3(0.0, 0.0, 0.0);
    const auto& anchor_bonds = mol->neighbor_maps.at(static_cast<std::size_t>(anchor));
    for (const auto& [n, u] : anchor_poly.unit_vectors.data)
        if (n != anchor)
            local.data[n] = mol->bond_lengths.at(static_cast<std::size_t>(anchor_bonds.at(n).bond)) * u;

    std::vector<std::pair<int, int>> stack;
    for (int t : tree.at(static_cast<std::size_t>(number_of_atom.at(anchor))))
        stack.emplace_back(anchor, atom_of_number[static_cast<std::size_t>(t)]);
    std::sort(stack.begin(), stack.end());
    while (!stack.empty()) {
        const auto [prev, cur] = stack.back();
        stack.pop_back();
        if (ends.count(cur))
            continue;
        const Polyhedron& prev_poly = mol->polyhedra.at(static_cast<std::size_t>(prev));
        const Polyhedron& cur_poly = mol->polyhedra.at(static_cast<std::size_t>(cur));
        if (mol->neighbor_maps.at(static_cast<std::size_t>(prev)).size() < 2) {
            const Mat4 t = flip(frame_from_atoms(prev_poly, local, cur, cur));
            cur_poly.place_neighbors_by_atom(local, {prev, cur}, *mol, t);
        } else {
            const auto d = static_cast<std::size_t>(dofs->bond_to_dof.at({prev, cur}));
            const int v = dofs->bond_atoms.at(d).second;
            const auto [k, w] = dofs->side_atoms.at(d);
            const int side_prev = v == cur ? k : w;
            const int side_cur = v == cur ? w : k;
            const Mat4 m = side_frame(*mol, local, prev, cur, side_prev, cur);
            cur_poly.place_neighbors_by_pair(local, {prev, side_cur}, *mol, times_flipped_turn(m, dofs->values.at(d)));
        }
        for (int t : tree.at(static_cast<std::size_t>(number_of_atom.at(cur))))
            stack.emplace_back(cur, atom_of_number[static_cast<std::size_t>(t)]);
    }

    // Entry frame: at the anchor, first axis along the bond from the parent.
    Mat4 entry = ublas::identity_matrix<double>(4);
    if (has_parent) {
        const auto [k, w] = dofs->side_atoms.at(static_cast<std::size_t>(parent.dof));
        if (!inside(parent.v))
            entry = flip(side_frame(*mol, local, parent.u, parent.v, k, parent.u));
        else
            entry = flip(side_frame(*mol, local, parent.v, parent.u, w, parent.v));
    }
    const Mat4 entry_inverse = Utils::invert_matrix(entry);

    for (int a : atoms) {
        const auto found = local.data.find(a);
        const Vec3 p = found == local.data.end() ? make_vec3(0.0, 0.0, 0.0) : found->second;
        double* row = mol->local_coords.at(a);
        for (int i = 0; i < 4; ++i)
            row[i] = entry_inverse(i, 0) * p[0] + entry_inverse(i, 1) * p[1] + entry_inverse(i, 2) * p[2] +
                     entry_inverse(i, 3);
    }

    for (const Link& child : children) {
        const auto [k, w] = dofs->side_atoms.at(static_cast<std::size_t>(child.dof));
        const Mat4 c = !inside(child.v) ? side_frame(*mol, local, child.u, child.v, k, child.v)
                                        : side_frame(*mol, local, child.v, child.u, w, child.u);
        mol->edge_frames[child.dof] = Frames::multiply(entry_inverse, c);
    }

    for (std::size_t a = 0; a < tree.size(); ++a)
        for (int b : tree[a]) {
            const int atom_a = atom_of_number[a], atom_b = atom_of_number[static_cast<std::size_t>(b)];
            mol->neighbor_maps.at(static_cast<std::size_t>(atom_a)).at(atom_b).fragment = index;
            mol->neighbor_maps.at(static_cast<std::size_t>(atom_b)).at(atom_a).fragment = index;
        }
}

void Fragment::reattach(const py::handle& graph_module, const py::handle& graph,
                        const DependencyGraph& dependency_graph) {
    attach(graph_module, graph, dependency_graph, index);
}
