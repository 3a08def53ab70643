// IK method selection for one sub-problem: loop closure for a flexible monocycle, else keep it as is.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "solvers/abstract_solver.h"  // for AtomPairs

struct IKMethodChoice {
    std::vector<std::pair<int, int>> pairs;  // requests loop closure cannot honour, as atom pairs
    std::string warning;                     // JSON warning record, empty when none
    bool tlc = false;
};

IKMethodChoice choose_ik_method(const pybind11::handle& graph, const pybind11::list& linking_bonds,
                                const AtomPairs& requests);

// Sorted, distinct ring bond positions of the linking bonds and of the bonds whose "type" is false.
std::vector<int> fixed_bond_positions(const pybind11::handle& graph, const pybind11::list& linking_bonds,
                                      const std::unordered_map<int, int>& position);

// Sorted, distinct ring bond positions of the requested bonds. A pair of ring atoms that
// are not neighbours on the ring is refused.
std::vector<int> request_positions(const AtomPairs& requests, const std::unordered_map<int, int>& position);
