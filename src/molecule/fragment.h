// A rigid piece of the molecule outside every ring system.
#pragma once

#include "molecule/generic_fragment.h"

class Fragment : public GenericFragment {
public:
    // The fragment's number, given at construction; build_fragments passes the same number to
    // attach, and reattach, which takes no index, works from this stored one.
    int index;

    Fragment(MolData* mol_, Dofs* dofs_, DiscreteDofs* discrete_dofs_, int index_)
        : GenericFragment(mol_, dofs_, discrete_dofs_), index(index_) {}
    // Public copying, which the base keeps protected, lets Fragment objects be stored by value in
    // a vector.
    Fragment(const Fragment&) = default;
    Fragment& operator=(const Fragment&) = default;
    ~Fragment() = default;

    void attach(const pybind11::handle& graph_module, const pybind11::handle& graph,
                const DependencyGraph& dependency_graph, int index) override;
    void reattach(const pybind11::handle& graph_module, const pybind11::handle& graph,
                  const DependencyGraph& dependency_graph) override;
};
