// Van der Waals overlap test over a set of atoms more than two bonds apart.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "utils/geometry.h"

namespace Utils {

class OverlapChecker {
public:
    std::vector<std::vector<int>> partners;  // per position i, positions j > i to test
    std::vector<int> atoms;                  // ascending
    std::vector<double> radii;               // scaled when built
    std::string name;

    OverlapChecker() = default;
    // Over all rows of coords.
    OverlapChecker(const pybind11::handle& graph_module, const pybind11::handle& graph,
                   const BoostXyzContainer<3>& coords, const std::vector<std::string>& symbols,
                   const std::string& name);
    // Over the given atoms.
    OverlapChecker(const pybind11::handle& graph_module, const pybind11::handle& graph, const std::set<int>& atoms,
                   const std::vector<std::string>& symbols, const std::string& name);

    // True when no tested pair is closer than the sum of its radii.
    bool check_overlaps(const XyzMap& coords) const;
    bool check_overlaps(const BoostXyzContainer<3>& coords) const;

private:
    // Every tested pair by atom, with its radius sum: one flat pass per test. A pair found
    // overlapping moves halfway to the front, so the pairs that overlap most often are tested
    // first; the answer does not depend on the order.
    struct Pair {
        int a, b;
        double limit, squared_bound;
    };
    mutable std::vector<Pair> pairs_;

    void build(const pybind11::handle& graph_module, const pybind11::handle& graph,
               const std::vector<std::string>& symbols);
    template <typename Position>
    bool check(const Position& position) const;
};

}  // namespace Utils
