// Traversal order of a monocyclic graph given through the graph library interface.
#include "tlc/ring_traversal.h"

#include "utils/errors.h"

namespace py = pybind11;

namespace {

// A node's two neighbours; more than two means the graph is not one simple cycle.
py::list two_neighbours(py::handle graph, int node) {
    py::list nb(graph.attr("neighbors")(node));
    if (py::len(nb) > 2)
        Utils::fail("ring_traversal_order: node {} has {} neighbours; the graph is not one simple cycle", node,
                    py::len(nb));
    return nb;
}

}  // namespace

RingTraversal ring_traversal_order(py::handle graph) {
    const int n = graph.attr("number_of_nodes")().cast<int>();
    int start = -1;
    bool first = true;
    for (py::handle node : py::list(graph.attr("nodes"))) {
        const int id = node.cast<int>();
        if (first || id < start)
            start = id;
        first = false;
    }

    RingTraversal order;
    order.atoms.reserve(n > 0 ? n : 0);
    order.atoms.push_back(start);
    order.position[start] = 0;
    py::list nb = two_neighbours(graph, start);
    const int a = nb[0].cast<int>(), b = nb[1].cast<int>();
    int v = a < b ? a : b;
    for (int i = 0; v != start; ++i) {
        // A simple cycle returns to the start after n steps; anything else never might.
        if (i + 1 >= n)
            Utils::fail("ring_traversal_order: the walk from node {} does not close within {} nodes; the graph is "
                        "not one simple cycle",
                        start, n);
        order.atoms.push_back(v);
        order.position[v] = i + 1;
        nb = two_neighbours(graph, v);
        const int first_nb = nb[0].cast<int>();
        v = first_nb == order.atoms[i] ? nb[1].cast<int>() : first_nb;
    }
    if (static_cast<int>(order.atoms.size()) != n)
        Utils::fail("ring_traversal_order: the cycle through node {} has {} of the graph's {} nodes; the graph is not "
                    "one simple cycle",
                    start, order.atoms.size(), n);
    return order;
}
