// IK method selection: ring count, rotatable ring bonds and the loop-closure applicability test.
#include "solvers/method_selection.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "tlc/ring_traversal.h"
#include "tlc/tlc_applicability.h"
#include "utils/errors.h"
#include "utils/pyrepr.h"
#include "utils/tables.h"

namespace py = pybind11;

namespace {

const char* const source_dir = "src/solvers";

// Bond position of two ring positions: the smaller when adjacent, else the larger (the closing bond).
int bond_position(int a, int b) { return std::abs(a - b) == 1 ? std::min(a, b) : std::max(a, b); }

// The ring walk assumes one simple cycle; anything else is refused before it starts.
void require_simple_cycle(const py::handle& graph, int nnodes) {
    std::map<int, std::vector<int>> adjacency;
    for (py::handle node : graph.attr("nodes"))
        adjacency[node.cast<int>()];
    for (py::handle edge : graph.attr("edges")) {
        const auto [a, b] = edge.cast<std::pair<int, int>>();
        adjacency[a].push_back(b);
        adjacency[b].push_back(a);
    }
    // An empty graph does not count as a simple cycle.
    bool simple = !adjacency.empty();
    for (const auto& item : adjacency)
        simple = simple && item.second.size() == 2;
    if (simple) {
        // Every atom has two neighbours: one walk around covers all atoms unless there are several rings.
        const int start = adjacency.begin()->first;
        // The walk always moves to the neighbour it did not just come from. Example: two separate
        // triangles (6 atoms, 6 bonds) close after 3 steps, not 6, and are refused.
        int previous = start, current = adjacency.begin()->second[0], steps = 1;
        while (current != start) {
            const auto& next = adjacency.at(current);
            const int step = next[0] == previous ? next[1] : next[0];
            previous = current;
            current = step;
            ++steps;
        }
        simple = steps == nnodes;
    }
    if (!simple) {
        std::vector<int> atoms;
        for (const auto& item : adjacency)
            atoms.push_back(item.first);
        Utils::fail("The cyclic part {} has as many bonds as atoms but is not one simple cycle", Utils::py_repr(atoms));
    }
}

// The IK_NOT_APPLIED record of one reason; line tells the reasons apart.
std::string ik_warning(bool important, const std::string& message, const std::vector<int>& atoms, int line) {
    // The important marker is appended to the IK_NOT_APPLIED code itself.
    return format_feed_warning(warning_codes.at("IK_NOT_APPLIED") + (important ? "[important]" : ""), message, atoms,
                               source_dir, line);
}

}  // namespace

// Linking bonds and ring bonds whose "type" is falsy are fixed. The std::set returns their
// positions sorted and without duplicates, which the binary searches in choose_ik_method rely on.
std::vector<int> fixed_bond_positions(const py::handle& graph, const py::list& linking_bonds,
                                      const std::unordered_map<int, int>& position) {
    std::set<int> fixed;
    for (py::handle bond : linking_bonds) {
        const auto atoms = bond.cast<std::vector<int>>();
        if (atoms.size() < 2)
            Utils::fail("Linking bond {} does not have two atoms", Utils::py_repr(bond));
        fixed.insert(bond_position(position.at(atoms[0]), position.at(atoms[1])));
    }
    for (py::handle edge : graph.attr("edges")) {
        const auto [u, v] = edge.cast<std::pair<int, int>>();
        const py::object type = graph[py::int_(u)][py::int_(v)]["type"];
        if (!py::bool_(type))
            fixed.insert(bond_position(position.at(u), position.at(v)));
    }
    return {fixed.begin(), fixed.end()};
}

std::vector<int> request_positions(const AtomPairs& requests, const std::unordered_map<int, int>& position) {
    const int n = static_cast<int>(position.size());
    std::set<int> positions;
    for (const auto& [a, b] : requests) {
        const int pa = position.at(static_cast<int>(a)), pb = position.at(static_cast<int>(b));
        // Example on a 6-ring: positions 0 and 5 are 5 apart, which is n - 1, so this is the
        // closing bond at position 5.
        const int gap = std::abs(pa - pb);
        if (gap != 1 && gap != n - 1)
            Utils::fail("Requested DOF {}-{} is not a bond of the ring", a, b);
        positions.insert(bond_position(pa, pb));
    }
    return {positions.begin(), positions.end()};
}

IKMethodChoice choose_ik_method(const py::handle& graph, const py::list& linking_bonds, const AtomPairs& requests) {
    const int nnodes = graph.attr("number_of_nodes")().cast<int>();
    const int nedges = graph.attr("number_of_edges")().cast<int>();
    // Edges minus nodes plus one counts independent rings. Example: a 6-ring with 6 edges gives 1;
    // two fused 6-rings, with 10 atoms and 11 bonds, give 2.
    const int rings = nedges - nnodes + 1;
    if (rings <= 0)
        Utils::fail("The provided cyclic part appears to have no rings (nedges - nnodes = {})", nedges - nnodes);
    IKMethodChoice choice;
    if (rings >= 2) {
        std::vector<int> atoms;
        for (py::handle node : graph.attr("nodes"))
            atoms.push_back(node.cast<int>());
        choice.warning = ik_warning(false,
                                    fmt::format("IK is unapplicable to rigid polycyclic (sub)fragment of {} atoms. "
                                                "This fragment will be kept as it is in the starting conformation.",
                                                nnodes),
                                    atoms, 207);
        return choice;
    }

    // ring_traversal_order relies on a single simple cycle, so this check must come first.
    require_simple_cycle(graph, nnodes);
    const RingTraversal order = ring_traversal_order(graph);
    const std::vector<int> fixed = fixed_bond_positions(graph, linking_bonds, order.position);
    // More than five free ring bonds are needed to try TLC. Example: a 7-ring with one fixed bond
    // has 6 and goes on; with two fixed bonds it has 5 and is treated as rigid.
    if (nedges - static_cast<int>(fixed.size()) > 5) {
        // Requests on fixed bonds cannot be honoured by any axial choice: they are unfulfilled
        // from the start, and the applicability test sees only the others.
        std::vector<int> requested = request_positions(requests, order.position);
        std::vector<std::pair<int, int>> unfulfilled;
        for (const auto& [a, b] : requests) {
            const int p = bond_position(order.position.at(static_cast<int>(a)), order.position.at(static_cast<int>(b)));
            if (std::binary_search(fixed.begin(), fixed.end(), p))
                unfulfilled.emplace_back(static_cast<int>(a), static_cast<int>(b));
        }
        requested.erase(std::remove_if(requested.begin(), requested.end(),
                                       [&fixed](int p) { return std::binary_search(fixed.begin(), fixed.end(), p); }),
                        requested.end());
        const TLCApplicability test = check_tlc_applicability(nnodes, fixed, requested);
        if (test.applicable) {
            choice.tlc = true;
            // The pairs list starts with the unfulfilled requests, followed by the test's position
            // pairs translated to atom numbers.
            choice.pairs = std::move(unfulfilled);
            for (const auto& [p, q] : test.pairs)
                choice.pairs.emplace_back(order.atoms.at(static_cast<std::size_t>(p)),
                                          order.atoms.at(static_cast<std::size_t>(q)));
            return choice;
        }
        choice.warning = ik_warning(true,
                                    fmt::format("TLC can not be applied to flexible {}-membered cycle due to "
                                                "coterminal pair restriction. This cycle will be kept as it is in "
                                                "the starting conformation.",
                                                nnodes),
                                    order.atoms, 231);
        return choice;
    }
    choice.warning = ik_warning(false,
                                fmt::format("IK is unapplicable to rigid {}-membered ring. This cycle will be kept as "
                                            "it is in the starting conformation.",
                                            nnodes),
                                order.atoms, 216);
    return choice;
}
