// Ring cycles, segments, the applicability test, the axial-atom choice and
// TLCExtSolver copies.
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "test_support.h"

#include "tlc/ring_cycle.h"
#include "tlc/ring_traversal.h"
#include "tlc/tlc_applicability.h"
#include "tlc/tlc_ext_solver.h"

namespace {

// Atoms and bonds are linked alternately, so atom i is followed by bond i and bond i is followed
// by atom i+1. The last bond closes the ring back onto atom 0.
TEST(RingCycle, LinksAndCursors) {
    RingCycle atoms(5), bonds(5);
    link_ring_cycle(atoms, bonds);
    EXPECT_EQ(atoms.nodes[0].prev, &bonds.nodes[4]);
    EXPECT_EQ(bonds.nodes[4].next, &atoms.nodes[0]);
    EXPECT_EQ(atoms.nodes[4].next, &bonds.nodes[4]);
    // Cursor moves count atom positions and wrap around the ring. Advancing 2 from atom 4 gives (4
    // + 2) mod 5 = 1, retreating 1 from atom 0 gives 4, and a zero step returns the same atom.
    EXPECT_EQ(advance(atoms.nodes[4], 2).value.position, 1);
    EXPECT_EQ(retreat(atoms.nodes[0], 1).value.position, 4);
    EXPECT_EQ(advance(atoms.nodes[3], 0).value.position, 3);
    // at() accepts any integer and reduces it into [0, n): -1 gives 4, 11 gives 1 and -6 gives 4.
    // ring_position applies the same rule, so -7 in a 5-ring is 3 and not the -2 that C++ % would
    // give.
    EXPECT_EQ(atoms.at(-1).value.position, 4);
    EXPECT_EQ(atoms.at(11).value.position, 1);
    EXPECT_EQ(atoms.at(-6).value.position, 4);
    EXPECT_EQ(ring_position(-7, 5), 3);
}

// Bond 2 sits between atoms 2 and 3, so fixing it removes both of those atoms from the selection.
// Atoms 0, 1, 4 and 5 remain, in ring order.
TEST(RingCycle, FlaggedAtomsSkipFixedBonds) {
    RingCycle atoms(6), bonds(6);
    link_ring_cycle(atoms, bonds);
    bonds.at(2).value.is_free = false;
    std::vector<int> got;
    for (RingNode* a : select_flagged_atoms(atoms))
        got.push_back(a->value.position);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 4, 5}));
}

// The expected result is given as the verdict plus the atom pairs reported back. Bond indices may
// be negative, and -1 names the last bond.
struct ApplicabilityCase {
    const char* name;
    int n;
    std::vector<int> fixed, requested;
    bool applicable;
    std::vector<std::pair<int, int>> pairs;
};

class Applicability : public ::testing::TestWithParam<ApplicabilityCase> {};

// Each case checks the verdict and the pair list together, so an applicable answer with unexpected
// pairs still fails.
TEST_P(Applicability, Answers) {
    const auto& c = GetParam();
    const TLCApplicability a = check_tlc_applicability(c.n, c.fixed, c.requested);
    EXPECT_EQ(a.applicable, c.applicable);
    EXPECT_EQ(a.pairs, c.pairs);
}

// In the 6-ring cases, any fixed bond makes the ring inapplicable, while requesting a bond keeps
// it applicable. In the 7-ring cases, a single fixed bond still leaves room for three axial atoms.
INSTANTIATE_TEST_SUITE_P(
    TLC, Applicability,
    ::testing::Values(ApplicabilityCase{"six_free", 6, {}, {}, true, {}},
                      ApplicabilityCase{"nine_bond0_requested", 9, {}, {0}, true, {}},
                      ApplicabilityCase{"six_bond2_fixed", 6, {2}, {}, false, {}},
                      ApplicabilityCase{"eight_bonds0_4_fixed", 8, {0, 4}, {}, false, {}},
                      ApplicabilityCase{"all_fixed", 6, {0, 1, 2, 3, 4, 5}, {}, false, {}},
                      ApplicabilityCase{"minus_one_fixes_last_bond", 6, {-1}, {}, false, {}},
                      // The scan stops at (1, 5); the full search finds (0, 2, 5).
                      ApplicabilityCase{"seven_bond3_fixed", 7, {3}, {}, true, {}},
                      ApplicabilityCase{"seven_bond5_fixed", 7, {5}, {}, true, {}},
                      // Every triple of a 6-ring touches a requested bond 1: its atom pair comes back.
                      ApplicabilityCase{"six_bond1_requested", 6, {}, {1}, true, {{1, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The variable field holds the third position of each variable entry, in order. An empty list
// means every bond is solved or fixed.
struct AssignCase {
    const char* name;
    int n;
    std::vector<int> fixed, requested;
    std::array<int, 3> axial;
    std::vector<int> variable;
};

class AssignDofs : public ::testing::TestWithParam<AssignCase> {};

// The third argument of assign_tlc_dofs is always empty here. Every case expects exactly six
// solved entries, which are the two bonds beside each of the three axial atoms. Fixed entries are
// expected to match the fixed input one to one.
TEST_P(AssignDofs, ChoosesAxialAtoms) {
    const auto& c = GetParam();
    const TLCDofAssignment a = assign_tlc_dofs(c.n, c.fixed, {}, c.requested);
    EXPECT_EQ(a.axial, c.axial);
    std::vector<int> variable;
    for (const auto& e : a.dofs.at("variable"))
        variable.push_back(e[2]);
    EXPECT_EQ(variable, c.variable);
    EXPECT_EQ(a.dofs.at("solved").size(), 6u);
    EXPECT_EQ(a.dofs.at("fixed").size(), c.fixed.size());
}

INSTANTIATE_TEST_SUITE_P(
    TLC, AssignDofs,
    ::testing::Values(AssignCase{"six_free", 6, {}, {}, {0, 2, 4}, {}},
                      AssignCase{"nine_free", 9, {}, {}, {0, 3, 6}, {1, 4, 7}},
                      // The spaced search examines only (0, 2, 6): the full search is the fallback.
                      AssignCase{"seven_bond3_requested", 7, {}, {3}, {0, 2, 5}, {3}},
                      AssignCase{"ten_bond5_fixed", 10, {5}, {}, {0, 3, 7}, {1, 4, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each entry is four ring positions around one bond, wrapping past 0. For example, {2, 1, 0, 8}
// surrounds bond 1-0 and {1, 0, 8, 7} surrounds bond 0-8. With axial atoms 0, 3 and 6, the
// variable bonds are the three that touch no axial atom: 1-2, 4-5 and 7-8.
TEST(AssignDofs, EntriesAreFourPositions) {
    const TLCDofAssignment a = assign_tlc_dofs(9, {}, {}, {});
    EXPECT_EQ(a.dofs.at("solved").front(), (std::array<int, 4>{2, 1, 0, 8}));
    EXPECT_EQ(a.dofs.at("solved").back(), (std::array<int, 4>{1, 0, 8, 7}));
    const TLCDofPairMap pairs = dof_map_to_bond_pairs(a.dofs);
    EXPECT_EQ(pairs.at("variable"), (std::vector<std::pair<int, int>>{{1, 2}, {4, 5}, {7, 8}}));
}

// The cases are a bond both fixed and requested, the same bond requested twice, and a fixed bond
// in a 6-ring. The last one matches the inapplicable six_bond2_fixed case above.
TEST(AssignDofs, Errors) {
    EXPECT_THROW(assign_tlc_dofs(9, {2}, {}, {2}), std::runtime_error);
    EXPECT_THROW(assign_tlc_dofs(9, {}, {}, {4, 4}), std::runtime_error);
    EXPECT_THROW(assign_tlc_dofs(6, {2}, {}, {}), std::runtime_error);
}

// The before and after fields are the expected rows on each side of the wrap. ten_at_zero also
// uses before without any wrapping segment.
struct SegmentCase {
    const char* name;
    int n;
    std::array<int, 3> axial;
    std::array<int, 3> kinds;
    int wrap_segment;  // -1: none
    long before, after;
};

class Segments : public ::testing::TestWithParam<SegmentCase> {};

// Bond p joins p and (p + 1) % n. A bond is solved when either end is axial and variable
// otherwise, so no bond is ever fixed. Every bond gets 1.53 and every position gets 1.95;
// VirtualLinks shows the 1.95 coming back as torsions in degrees.
TLCExtSolver ring_solver(int n, const std::array<int, 3>& axial) {
    TLCDofPairMap pairs{{"solved", {}}, {"variable", {}}, {"fixed", {}}};
    for (int p = 0; p < n; ++p) {
        const bool solved = p == axial[0] || p == axial[1] || p == axial[2] || (p + 1) % n == axial[0] ||
                            (p + 1) % n == axial[1] || (p + 1) % n == axial[2];
        pairs[solved ? "solved" : "variable"].emplace_back(p, (p + 1) % n);
    }
    return TLCExtSolver(n, pairs, axial, std::vector<double>(n, 1.53), std::vector<double>(n, 1.95), {});
}

// Only the segment named by wrap_segment may report wraps. In these cases the kinds follow axial
// spacing: a spacing of 2 gives 0, 3 gives 1, and 4 or 6 gives 2.
TEST_P(Segments, KindsAndWrapping) {
    const auto& c = GetParam();
    const TLCExtSolver solver = ring_solver(c.n, c.axial);
    for (int k = 0; k < 3; ++k) {
        const TLCSegment& s = solver.segments[k];
        EXPECT_EQ(s.kind, c.kinds[k]) << k;
        if (k == c.wrap_segment) {
            EXPECT_TRUE(s.wraps);
            EXPECT_EQ(s.rows_before_wrap, c.before);
            EXPECT_EQ(s.rows_after_wrap, c.after);
        } else {
            EXPECT_FALSE(s.wraps);
        }
    }
    // When the last segment passes atom 0 without wrapping, as in ten_at_zero (8 to 2 in a
    // 10-ring), its rows_before_wrap is still checked.
    if (c.wrap_segment < 0 && c.before > 0) {
        EXPECT_EQ(solver.segments[2].rows_before_wrap, c.before);
    }
}

INSTANTIATE_TEST_SUITE_P(TLC, Segments,
                         ::testing::Values(SegmentCase{"six", 6, {0, 2, 4}, {0, 0, 0}, -1, 0, 0},
                                           SegmentCase{"nine", 9, {0, 3, 6}, {1, 1, 1}, -1, 0, 0},
                                           SegmentCase{"twelve", 12, {0, 4, 8}, {2, 2, 2}, -1, 0, 0},
                                           SegmentCase{"twelve_wrapping", 12, {2, 5, 8}, {1, 1, 2}, 2, 2, 1},
                                           SegmentCase{"ten_at_zero", 10, {2, 5, 8}, {1, 1, 2}, -1, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// In the 6-ring every bond is solved, so each segment gets a zero-length link at 3k + 1 with
// 90-degree angles on both sides. Each torsion is the 1.95 input converted by 180/pi. In the
// 9-ring, the three variable values passed in come back in order, also converted from radians to
// degrees.
TEST(Segments, VirtualLinks) {
    TLCExtSolver six = ring_solver(6, {0, 2, 4});
    six.compute_ring_closures({});
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(six.bonds.tlc_lengths[3 * k + 1], 0.0);
        EXPECT_EQ(six.atoms.tlc_angles[3 * k + 1], 90.0);
        EXPECT_EQ(six.atoms.tlc_angles[3 * k + 2], 90.0);
        EXPECT_DOUBLE_EQ(six.bonds.tlc_torsions[k], 1.95 * 57.29577951308232);
    }
    TLCExtSolver nine = ring_solver(9, {0, 3, 6});
    nine.compute_ring_closures({0.1, -0.2, 0.3});
    EXPECT_DOUBLE_EQ(nine.bonds.tlc_torsions[0], 0.1 * 57.29577951308232);
    EXPECT_DOUBLE_EQ(nine.bonds.tlc_torsions[1], -0.2 * 57.29577951308232);
    EXPECT_DOUBLE_EQ(nine.bonds.tlc_torsions[2], 0.3 * 57.29577951308232);
}

// The copy and the assigned solver must both keep working after the source is destroyed. The
// start_axial check shows that segment pointers are rebased onto each object's own atom nodes
// rather than left pointing into the freed source.
TEST(TLCExtSolver, CopyOutlivesItsSource) {
    // A 12-ring with angles near tetrahedral and one free dihedral per segment pair.
    auto source = std::make_unique<TLCExtSolver>(ring_solver(12, {0, 4, 8}));
    std::vector<double> values(source->bonds.n_variable, 1.1);
    const int count = source->compute_ring_closures(values);
    std::vector<double> expected(36, 0.0);
    // When no closure is found, nothing is written, expected stays all zeros and the per-solver
    // comparison below is skipped.
    if (count > 0)
        source->write_solution(expected.data(), 0);
    TLCExtSolver copy(*source);
    TLCExtSolver assigned;
    assigned = *source;
    source.reset();
    for (TLCExtSolver* s : {&copy, &assigned}) {
        ASSERT_EQ(s->closure_count(), count);
        if (count > 0) {
            std::vector<double> got(36, 0.0);
            s->write_solution(got.data(), 0);
            EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(s->compute_ring_closures(values), count);
        EXPECT_EQ(s->segments[0].start_axial, &s->atoms.cycle.nodes[0]);
    }
    // The move constructor must leave the moved-to solver able to recompute the same number of
    // closures.
    TLCExtSolver moved(std::move(copy));
    EXPECT_EQ(moved.compute_ring_closures(values), count);
}

// A default-constructed solver has no ring, so both computing and writing a solution throw instead
// of touching empty storage.
TEST(TLCExtSolver, DefaultHasNoRing) {
    TLCExtSolver empty;
    EXPECT_THROW(empty.compute_ring_closures({}), std::runtime_error);
    double out[3];
    EXPECT_THROW(empty.write_solution(out, 0), std::runtime_error);
}

namespace py = pybind11;

// The Python class is defined once for the whole suite, in the interpreter's global scope. graph()
// later refers to it by name.
class RingTraversalOrder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensure_interpreter();
        // The graph library interface the walk uses, over an edge list.
        py::exec(R"(
class EdgeGraph:
    def __init__(self, nodes, edges):
        self._nodes = list(nodes)
        self._adj = {n: [] for n in self._nodes}
        for a, b in edges:
            self._adj[a].append(b)
            self._adj[b].append(a)
    def number_of_nodes(self):
        return len(self._nodes)
    @property
    def nodes(self):
        return iter(self._nodes)
    def neighbors(self, n):
        return iter(self._adj[n])
)");
    }
    // Nodes and edges are Python literal text pasted into an expression. Their element types
    // therefore reach the walk as Python objects, including the floats in PythonErrorsPassThrough.
    static py::object graph(const char* nodes, const char* edges) {
        return py::eval(std::string("EdgeGraph(") + nodes + ", " + edges + ")");
    }
};

// The walk starts at the smallest label and steps first to its smaller neighbour. In the 4-ring,
// atom 3 has neighbours 7 and 4, so the order is 3, 4, 10, 7. The position map inverts that order.
TEST_F(RingTraversalOrder, StartsAtSmallestTowardsItsSmallerNeighbour) {
    const RingTraversal four = ring_traversal_order(graph("[10, 3, 7, 4]", "[(3, 7), (7, 10), (10, 4), (4, 3)]"));
    EXPECT_EQ(four.atoms, (std::vector<int>{3, 4, 10, 7}));
    EXPECT_EQ(four.position.at(3), 0);
    EXPECT_EQ(four.position.at(4), 1);
    EXPECT_EQ(four.position.at(10), 2);
    EXPECT_EQ(four.position.at(7), 3);
    const RingTraversal three = ring_traversal_order(graph("[5, 8, 6]", "[(5, 8), (8, 6), (6, 5)]"));
    EXPECT_EQ(three.atoms, (std::vector<int>{5, 6, 8}));
}

TEST_F(RingTraversalOrder, RefusesWhatIsNotOneSimpleCycle) {
    // A cycle with a tail, two disjoint cycles, two cycles sharing a node.
    EXPECT_THROW(ring_traversal_order(graph("[0, 1, 2, 3]", "[(0, 1), (1, 2), (2, 0), (2, 3)]")), std::runtime_error);
    EXPECT_THROW(ring_traversal_order(graph("[0, 1, 2, 3, 4, 5]", "[(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3)]")),
                 std::runtime_error);
    EXPECT_THROW(ring_traversal_order(graph("[0, 1, 2, 3, 4]", "[(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 2)]")),
                 std::runtime_error);
}

// In the two-node graph, node 0 has only one neighbour, and the Python IndexError is passed
// through unchanged. Float labels fail the conversion to int and surface as py::cast_error.
TEST_F(RingTraversalOrder, PythonErrorsPassThrough) {
    try {
        ring_traversal_order(graph("[0, 1]", "[(0, 1)]"));  // a node with one neighbour
        FAIL() << "expected IndexError";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_IndexError));
    }
    EXPECT_THROW(ring_traversal_order(graph("[0.0, 1.0, 2.0]", "[(0.0, 1.0), (1.0, 2.0), (2.0, 0.0)]")),
                 py::cast_error);
}

}  // namespace
