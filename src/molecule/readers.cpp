// SDF (V2000) and molecular-graph input into a fresh molecule data bundle.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>  // for trim_copy, split
#include <boost/lexical_cast.hpp>
#include <pybind11/stl.h>

#include "molecule/molecule.h"
#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace {

// Fixed-width field: characters [start, start + 3) cut at the line's end, trimmed, read whole.
int fixed_int(const std::string& line, std::size_t start) {
    // Takes the three characters at start, trimmed, as an integer; substr throws std::out_of_range
    // when start is past the line's end, and lexical_cast throws on a blank or non-numeric field.
    // Example: for a counts line beginning "  5  4", fixed_int(line, 0) reads "  5" as 5 and
    // fixed_int(line, 3) reads "  4" as 4.
    return boost::lexical_cast<int>(boost::trim_copy(line.substr(start, 3)));
}

[[noreturn]] void corrupted(const std::string& path) {
    Utils::fail("Provided file {} seems to be corrupted", path);
}

// Bond number bonds.size(): its type and length, its graph edge and its place in the bond list.
void add_bond(MolData& data, const py::object& graph, std::vector<std::pair<int, int>>& bonds, int a, int b,
              int type, double length) {
    // The index is taken before the pair is appended, so bond_types, bond_lengths and bonds all
    // use the same number for this bond. The .at calls throw if data was sized for fewer bonds
    // than are added.
    const std::size_t i = bonds.size();
    data.bond_types.at(i) = type;
    data.bond_lengths.at(i) = length;
    graph.attr("add_edge")(a, b);
    bonds.emplace_back(a, b);
}

// True only when all three components are finite, so a single NaN or infinity rejects the vector.
bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

// For each atom, maps every bonded atom to the bond's index in bonds, with the second field set to
// -1. Example: bonds [(0,1),(1,2)] give maps[1] = {0: {0,-1}, 2: {1,-1}}. If a pair appears twice,
// the later index overwrites the earlier one.
std::vector<std::map<int, NeighborInfo>> build_neighbour_maps(int natoms,
                                                              const std::vector<std::pair<int, int>>& bonds) {
    // One map per atom; an atom number outside 0..natoms-1 in bonds makes .at throw.
    std::vector<std::map<int, NeighborInfo>> maps(static_cast<std::size_t>(natoms));
    for (std::size_t i = 0; i < bonds.size(); ++i) {
        const auto [a, b] = bonds[i];
        maps.at(static_cast<std::size_t>(a))[b] = {static_cast<int>(i), -1};
        maps.at(static_cast<std::size_t>(b))[a] = {static_cast<int>(i), -1};
    }
    return maps;
}

MolData Molecule::read_sdf(const std::string& path, const py::handle& graph_module) {
    // The layout is three header lines, the counts line at index 3, then natoms atom lines and
    // nbonds bond lines. Five lines is the least that holds a counts line and one atom.
    const std::vector<std::string> lines = read_text_lines(path);
    if (lines.size() < 5)
        corrupted(path);
    const std::string& counts = lines[3];
    const int natoms = fixed_int(counts, 0);
    const int nbonds = fixed_int(counts, 3);
    // Counts are checked against the file before anything is sized by them.
    if (natoms <= 0 || nbonds < 0 || lines.size() < 4 + static_cast<std::size_t>(natoms) + static_cast<std::size_t>(nbonds))
        corrupted(path);

    MolData data(static_cast<unsigned>(natoms), nbonds, &dofs, &discrete_dofs);
    // A new empty graph from graph_module is filled below and kept in data.molgraph.
    const py::object graph = graph_module.attr("Graph")();
    data.molgraph = graph;
    data.input_is_graph = false;

    for (int j = 0; j < natoms; ++j) {
        const std::string line = boost::trim_copy(lines[4 + static_cast<std::size_t>(j)]);
        std::vector<std::string> fields;
        // Runs of spaces count as one separator, so fields 0 to 2 are x, y, z and field 3 is the
        // symbol. Example: "1.2340 -0.5000 0.0000 C 0 0" gives symbol "C".
        boost::split(fields, line, [](char ch) { return ch == ' '; }, boost::token_compress_on);
        if (fields.size() < 4)
            corrupted(path);
        double* row = data.coords.at(j);
        for (int k = 0; k < 3; ++k) {
            // lexical_cast throws on text that is not a number; the isfinite test then rejects
            // values that parse but are NaN or infinite.
            row[k] = boost::lexical_cast<double>(fields[static_cast<std::size_t>(k)]);
            if (!std::isfinite(row[k]))
                corrupted(path);
        }
        // Graph node j is the atom on the j-th atom line, which is also row j of coords.
        graph.attr("add_node")(j);
        data.symbols[static_cast<std::size_t>(j)] = fields[3];
    }

    std::vector<std::pair<int, int>> bonds;
    bonds.reserve(static_cast<std::size_t>(nbonds));
    for (int b = 0; b < nbonds; ++b) {
        const std::string& line = lines[4 + static_cast<std::size_t>(natoms) + static_cast<std::size_t>(b)];
        // SDF atom numbers start at 1. Example: a bond line "  1  2  1" gives first 0, second 1,
        // type 1.
        const int first = fixed_int(line, 0) - 1;
        const int second = fixed_int(line, 3) - 1;
        const int type = fixed_int(line, 6);
        if (first < 0 || first >= natoms || second < 0 || second >= natoms || first == second)
            corrupted(path);
        const double* p = data.coords.at(first);
        const double* q = data.coords.at(second);
        const double length =
            std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
        // A bond without a direction leaves the local frames undefined: every conformer would be NaN.
        if (!(length > 0.0) || !std::isfinite(length))
            Utils::fail("Bond {}-{} has length {}; bonded atoms must lie apart. Check {}", first + 1, second + 1,
                        length, path);
        // Bonds are numbered in file order, so bond b here becomes bond b in data.
        add_bond(data, graph, bonds, first, second, type, length);
    }

    // Built only after every bond is read, so each atom's map lists all of its neighbours.
    data.neighbor_maps = build_neighbour_maps(natoms, bonds);
    // All atoms start in fragment 0.
    data.atom_fragment.assign(static_cast<std::size_t>(natoms), 0);
    for (py::handle node : graph.attr("nodes")) {
        const int a = node.cast<int>();
        // Each Polyhedron is built from the finished graph and coordinates, which is why this loop
        // runs after both the atom loop and the bond loop.
        data.polyhedra.at(static_cast<std::size_t>(a)) = Polyhedron(graph, data.coords, a);
    }
    return data;
}

MolData Molecule::read_molgraph(const py::handle& input, const py::handle& graph_module) {
    const int n = input.attr("number_of_nodes")().cast<int>();
    const int m = input.attr("number_of_edges")().cast<int>();
    // The views are taken first, so their sizes bound what is allocated.
    const py::list node_keys(input.attr("nodes"));
    const py::list edge_list(input.attr("edges"));
    if (n < 0 || m < 0 || py::len(node_keys) != static_cast<std::size_t>(n) ||
        py::len(edge_list) != static_cast<std::size_t>(m))
        Utils::fail("The molecular graph reports {} nodes and {} edges but lists {} and {}", n, m,
                    py::len(node_keys), py::len(edge_list));

    MolData data(static_cast<unsigned>(n), m, &dofs, &discrete_dofs);
    const py::object graph = graph_module.attr("Graph")();
    data.molgraph = graph;
    data.input_is_graph = true;

    // There are n keys, each in 0..n-1 and none repeated, so every atom number from 0 to n-1
    // appears exactly once.
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (py::handle v : node_keys) {
        const int a = v.cast<int>();
        if (a < 0 || a >= n || seen[static_cast<std::size_t>(a)])
            Utils::fail("Graph node {} is not one of the distinct atom numbers 0..{}", Utils::py_repr(v), n - 1);
        seen[static_cast<std::size_t>(a)] = true;
        // The key object itself is added to the new graph, so its nodes are in the same order as
        // node_keys.
        graph.attr("add_node")(v);
        data.symbols[static_cast<std::size_t>(a)] =
            Utils::utf8_text(input.attr("nodes")[v]["symbol"], fmt::format("Symbol of atom {}", a));
    }

    std::vector<std::pair<int, int>> bonds;
    bonds.reserve(static_cast<std::size_t>(m));
    for (py::handle e : edge_list) {
        const int u = e[py::int_(0)].cast<int>();
        const int w = e[py::int_(1)].cast<int>();
        if (u < 0 || u >= n || w < 0 || w >= n || u == w)
            Utils::fail("Graph edge ({}, {}) does not join two different atoms of 0..{}", u, w, n - 1);
        // The edge's attribute mapping must provide "bond_type" and "length"; a missing key raises
        // a Python error.
        const py::object attributes = input[py::int_(u)][py::int_(w)];
        const int type = attributes["bond_type"].cast<int>();
        const double length = attributes["length"].cast<double>();
        if (!std::isfinite(length) || length <= 0.0)
            Utils::fail("Bond {}-{} has an invalid length {}", u, w, length);
        // Bonds are numbered in the order of edge_list.
        add_bond(data, graph, bonds, u, w, type, length);
    }

    data.neighbor_maps = build_neighbour_maps(n, bonds);
    data.atom_fragment.assign(static_cast<std::size_t>(n), 0);
    for (py::handle v : graph.attr("nodes")) {
        const int a = v.cast<int>();
        // Each node's "poly" entry pairs a list of atom numbers ("idxs") with one three-number
        // vector per entry ("coords").
        const py::object poly = input.attr("nodes")[v]["poly"];
        const auto idxs = poly["idxs"].cast<std::vector<int>>();
        const py::object coords = poly["coords"];
        // A str or bytes value is refused with its own message before the cast to nested vectors
        // is tried.
        if (py::isinstance<py::str>(coords) || py::isinstance<py::bytes>(coords))
            Utils::fail("The \"coords\" of atom {} are not a sequence of vectors", a);
        const auto vectors = coords.cast<std::vector<std::vector<double>>>();
        if (idxs.size() != vectors.size())
            Utils::fail("List sizes are not equal");
        // Placement looks up the bond of every listed atom and the vector of every bonded one;
        // a terminal atom is never a centre, so its own vector may be left out.
        const auto& neighbours = data.neighbor_maps.at(static_cast<std::size_t>(a));
        for (int idx : idxs)
            if (idx != a && neighbours.count(idx) == 0)
                Utils::fail("The \"poly\" of atom {} lists atom {}, which is not bonded to it", a, idx);
        // Example: atom 2 bonded to 1 and 3, with idxs [1], fails on atom 3. An atom with a single
        // bond passes with any list.
        if (neighbours.size() > 1)
            for (const auto& item : neighbours)
                if (std::find(idxs.begin(), idxs.end(), item.first) == idxs.end())
                    Utils::fail("The \"poly\" of atom {} has no vector for its bonded atom {}", a, item.first);
        Polyhedron& target = data.polyhedra.at(static_cast<std::size_t>(a));
        target.centre = a;
        // Previous vectors are dropped, so only the listed atoms and the centre end up with
        // entries. A repeated idx keeps its last vector. The vectors are stored as given and are
        // not normalised.
        target.unit_vectors.data.clear();
        for (std::size_t j = 0; j < idxs.size(); ++j) {
            const auto& c = vectors[j];
            if (c.size() < 3)
                Utils::fail("Bond vector {} of atom {} has fewer than three numbers", j, a);
            const Vec3 u = make_vec3(c[0], c[1], c[2]);
            if (!finite3(u) || ublas::norm_2(u) == 0.0)
                Utils::fail("Bond vector {} of atom {} is zero or not finite", j, a);
            target.unit_vectors.data[idxs[j]] = u;
        }
        // The centre's own entry is always the zero vector, even if idxs listed atom a.
        target.unit_vectors.data[a] = make_vec3(0.0, 0.0, 0.0);
        // The reference copy is the starting point that reconfigure resets to before applying new
        // angles.
        target.reference_vectors = target.unit_vectors;
    }
    return data;
}
