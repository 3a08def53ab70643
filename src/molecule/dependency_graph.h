// The graph type that links fragments and ring systems, child to parent.
#pragma once

#include <boost/graph/adjacency_list.hpp>

struct DfgVertexProps {};

template <typename T>
struct DfgEdgeProps {
    T value{};
};

// Vertex descriptors are the fragment numbers; edges iterate in insertion order.
using DependencyGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, DfgVertexProps,
                                              DfgEdgeProps<int>, boost::no_property, boost::listS>;
