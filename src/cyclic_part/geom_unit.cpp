// Geometric units: frame neighbours of the unit's atoms and an overlap checker over them.
#include "cyclic_part/geom_unit.h"

namespace py = pybind11;

// Each unit atom is mapped to its two lowest neighbours in the unit graph. The overlap checker
// tests every atom that appears in those atoms' unit-vector sets.
GeomUnit::GeomUnit(const py::handle& unit_graph, const py::handle& region_graph, int head_, const MolData* mol,
                   const py::handle& graph_module)
    : head(head_) {
    for (py::handle node : unit_graph.attr("nodes")) {
        py::list sorted(unit_graph.attr("neighbors")(node));
        sorted.attr("sort")();
        const int atom = node.cast<int>();
        frame_neighbors[atom] = {py::object(sorted[0]).cast<int>(), py::object(sorted[1]).cast<int>()};
    }
    for (py::handle node : region_graph.attr("nodes"))
        subproblems.push_back(node.cast<int>());
    subproblems.shrink_to_fit();
    std::set<int> tested;
    for (const auto& item : frame_neighbors) {
        atoms.insert(item.first);
        for (const auto& vector : mol->polyhedra.at(static_cast<std::size_t>(item.first)).unit_vectors.data)
            tested.insert(vector.first);
    }
    checker = Utils::OverlapChecker(graph_module, mol->molgraph, tested, mol->symbols, "geomunit");
}

void GeomUnit::add_external_atoms(const std::set<int>& candidates) {
    // Atoms the unit owns as frame atoms are skipped, so only atoms outside the unit become
    // external.
    for (int atom : candidates)
        if (!frame_neighbors.count(atom))
            external_atoms.push_back(atom);
}

void GeomUnit::reserve_external_xyz() {
    external_atoms.shrink_to_fit();
    // One zero vector is reserved per external atom, and has_external is set only when there is at
    // least one.
    external_xyz.assign(external_atoms.size(), make_vec3(0.0, 0.0, 0.0));
    has_external = !external_atoms.empty();
}
