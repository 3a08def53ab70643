// Common base of the rigid pieces a molecule is cut into: fragments and ring systems.
#pragma once

#include <pybind11/pybind11.h>

#include "molecule/dependency_graph.h"
#include "utils/mol_data.h"

class GenericFragment {
public:
    MolData* mol = nullptr;
    Dofs* dofs = nullptr;
    DiscreteDofs* discrete_dofs = nullptr;

    GenericFragment(MolData* mol_, Dofs* dofs_, DiscreteDofs* discrete_dofs_)
        : mol(mol_), dofs(dofs_), discrete_dofs(discrete_dofs_) {}

    // Computes the piece's local coordinates and the frames of its links to child pieces.
    virtual void attach(const pybind11::handle& graph_module, const pybind11::handle& graph,
                        const DependencyGraph& dependency_graph, int index) = 0;
    // attach with the stored index, after bond lengths or angles changed.
    virtual void reattach(const pybind11::handle& graph_module, const pybind11::handle& graph,
                          const DependencyGraph& dependency_graph) = 0;

protected:
    // Pieces are held and destroyed by their concrete type only.
    GenericFragment(const GenericFragment&) = default;
    GenericFragment& operator=(const GenericFragment&) = default;
    ~GenericFragment() = default;
};
