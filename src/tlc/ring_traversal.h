// Ring positions of a monocyclic Python graph: its atoms in cycle order.
#pragma once

#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

struct RingTraversal {
    std::vector<int> atoms;                 // graph node ids; index = ring position
    std::unordered_map<int, int> position;  // graph node id -> ring position
};

// Walks the ring once from its smallest node id towards that node's smaller
// neighbour. A graph that is not one simple cycle raises a runtime error.
RingTraversal ring_traversal_order(pybind11::handle graph);
