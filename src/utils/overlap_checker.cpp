// Van der Waals overlap checker: partner lists from graph distances, radii from the process table.
#include "utils/overlap_checker.h"

#include <cmath>
#include <utility>

#include "utils/tables.h"

namespace py = pybind11;

namespace Utils {

// Covers every row of coords, so atoms holds 0 to n-1 in order and position i is atom i.
OverlapChecker::OverlapChecker(const py::handle& graph_module, const py::handle& graph,
                               const BoostXyzContainer<3>& coords, const std::vector<std::string>& symbols,
                               const std::string& name_)
    : name(name_) {
    const int n = static_cast<int>(coords.matrix.size1());
    atoms.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        atoms.push_back(i);
    build(graph_module, graph, symbols);
}

// The set iterates in ascending order, which keeps atoms sorted; positions here then differ from
// atom numbers.
OverlapChecker::OverlapChecker(const py::handle& graph_module, const py::handle& graph,
                               const std::set<int>& atom_set, const std::vector<std::string>& symbols,
                               const std::string& name_)
    : atoms(atom_set.begin(), atom_set.end()), name(name_) {
    build(graph_module, graph, symbols);
}

void OverlapChecker::build(const py::handle& graph_module, const py::handle& graph,
                           const std::vector<std::string>& symbols) {
    const std::size_t m = atoms.size();
    partners.assign(m, {});
    const py::object path_length = graph_module.attr("shortest_path_length");
    // Only pairs more than two bonds apart in the graph become partners, so bonded atoms and the
    // two ends of a valence angle are never tested; one graph query per pair makes this quadratic
    // in the atom count.
    for (std::size_t i = 0; i + 1 < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j)
            if (path_length(graph, atoms[i], atoms[j]).cast<int>() > 2)
                partners[i].push_back(static_cast<int>(j));
        partners[i].shrink_to_fit();
    }
    for (std::size_t i = 0; i < m; ++i) {
        const std::string& symbol = symbols.at(static_cast<std::size_t>(atoms[i]));
        // An unknown symbol is written into the process-wide table with hydrogen's radius, so the
        // warning comes once per symbol and later checkers take that radius silently.
        if (vdw_radii.find(symbol) == vdw_radii.end()) {
            record_feed_warning(warning_codes["UNKNOWN_ELEMENT"] + "[important]",
                                "The element '" + symbol +
                                    "' is unknown. Setting its VdW radius to that of hydrogen atom.",
                                {atoms[i]}, "src/utils", 770);
            const double hydrogen = vdw_radii["H"];
            vdw_radii[symbol] = hydrogen;
        }
    }
    radii.resize(m);
    // With the multiplier at 0.5, two carbons get 0.85 each, which gives a pair limit of 1.7.
    for (std::size_t i = 0; i < m; ++i)
        radii[i] = vdw_radii[symbols.at(static_cast<std::size_t>(atoms[i]))] * radius_multiplier;
    pairs_.clear();
    for (std::size_t i = 0; i < m; ++i)
        for (int j : partners[i]) {
            const double limit = radii[static_cast<std::size_t>(j)] + radii[i];
            // The squared bound sits just above limit squared (1.7 gives about 2.89000000289), so
            // rounding in the squares never skips a pair the square-root test would catch.
            pairs_.push_back({atoms[i], atoms[static_cast<std::size_t>(j)], limit, limit * limit * (1.0 + 1e-9)});
        }
}

template <typename Position>
bool OverlapChecker::check(const Position& position) const {
    // Pairs store atom numbers, not positions, so position must accept atom indices.
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& pair = pairs_[i];
        const double* a = position(pair.a);
        const double* b = position(pair.b);
        const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        const double squared = dx * dx + dy * dy + dz * dz;
        // The square root only where the squares cannot decide: touching spheres must not overlap.
        if (squared > pair.squared_bound)
            continue;
        if (pair.limit > std::sqrt(squared)) {
            // The overlapping pair moves from index i to i / 2, for example from 10 to 5; pairs_
            // is mutable so this reordering is allowed in a const method.
            std::swap(pairs_[i], pairs_[i / 2]);
            return false;
        }
    }
    return true;
}

bool OverlapChecker::check_overlaps(const XyzMap& coords) const {
    return check([&coords](int atom) { return coords.at(atom); });
}

bool OverlapChecker::check_overlaps(const BoostXyzContainer<3>& coords) const {
    // Row-major storage with three columns puts atom k at base + 3k.
    const double* base = coords.matrix.data().begin();
    return check([base](int atom) { return base + 3 * static_cast<std::size_t>(atom); });
}

}  // namespace Utils
