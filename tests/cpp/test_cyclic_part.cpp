// Copied and moved cyclic parts refer to their own storage and build the same conformers.
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include "test_support.h"

#include "../../src/module/bind_problem.cpp"  // the Problem class that the strategy module builds
#include "molecule/molecule.h"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(pluvo_base, m) { add_problem(m); }

namespace {

// The repository root is everything before the last "/tests/cpp/" in this file's path; if that
// text is absent, rfind gives npos and substr keeps the whole path.
const std::string root = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/cpp/"));

template <typename T>
bool inside(const T* p, const std::vector<T>& storage) {
    // Half-open range test [data, data + size). For an empty vector the range is empty, so any
    // pointer fails.
    return p >= storage.data() && p < storage.data() + storage.size();
}

class CyclicPartCopy : public WithInterpreter {
protected:
    void SetUp() override {
        // The project's virtual environment holds networkx; the embedded interpreter does not see it.
        py::module_ sys = py::module_::import("sys");
        sys.attr("path").attr("insert")(0, root + "/.venv/lib/python3.9/site-packages");
        // Both calls insert at position 0, so the root ends up ahead of the site-packages path in
        // the search order.
        sys.attr("path").attr("insert")(0, root);
        try {
            graph_module = py::module_::import("networkx");
        } catch (const py::error_already_set&) {
            // A GTEST_SKIP inside SetUp stops the test before its body runs, so the test is
            // skipped rather than failed.
            GTEST_SKIP() << "networkx is not installed in " << root << "/.venv";
        }
        strategy_module = py::module_::import("pluvo.strategy");
    }
    // Every internal reference of the part points at its own members.
    static void expect_own_storage(CyclicPart& part) {
        for (const CyclicSubproblem& s : part.subproblems) {
            EXPECT_EQ(s.cyclic_dofs, &part.cyclic_dofs);
            // dynamic_cast yields nullptr when the solver is not a TLCSolver. The ASSERT_NE that
            // follows then returns from this helper only, and the calling test carries on.
            const auto* tlc = dynamic_cast<const TLCSolver*>(s.solver);
            ASSERT_NE(tlc, nullptr);
            EXPECT_TRUE(inside(tlc, part.solver_pack.tlc_solvers));
            EXPECT_TRUE(inside(const_cast<const double*>(tlc->cp_values), part.cyclic_dofs.values));
        }
        // The emptiness checks make sure the loops below test at least one element, instead of
        // passing with nothing to check.
        ASSERT_FALSE(part.dep_links.empty());
        for (const DependentDof& d : part.dep_links) {
            EXPECT_TRUE(inside(const_cast<const double*>(d.target), part.cyclic_dofs.values));
            EXPECT_TRUE(d.source == nullptr || inside(const_cast<const double*>(d.source), part.cyclic_dofs.values));
            EXPECT_EQ(d.xyz, &part.solver_pack.part_xyz);
        }
        ASSERT_FALSE(part.frame_transforms.empty());
        for (const FrameTransform& t : part.frame_transforms)
            EXPECT_EQ(t.coords, &part.solver_pack.part_xyz);
    }
    py::module_ graph_module, strategy_module;
};

TEST_F(CyclicPartCopy, CopyAndMoveOutliveTheirSources) {
    Molecule molecule;
    molecule.sdf_constructor(root + "/tests/data/fused_10_10.sdf", graph_module, strategy_module);
    ASSERT_EQ(molecule.cyclic_parts.size(), 1u);
    CyclicPart& original = molecule.cyclic_parts[0];

    // The part is copied, the copy is moved, and the copy is then destroyed. Any pointer that
    // still leads into the original or into the destroyed copy shows up in expect_own_storage as
    // storage that is not the moved part's own.
    auto copy = std::make_unique<CyclicPart>(original);
    CyclicPart moved(std::move(*copy));
    copy.reset();
    moved.bind_continuous_dofs(molecule.dofs.part_first_dof[0], molecule.dofs.part_dof_count[0]);
    expect_own_storage(moved);

    // Values for which the original closes both rings; the copy then repeats its closures.
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    int status = -1;
    // Random angles are drawn until the original closes both rings (status 0), giving up after 500
    // tries. The discrete values are reset to -1 before each attempt.
    for (int attempt = 0; attempt < 500 && status != 0; ++attempt) {
        for (double& v : molecule.dofs.values)
            v = angle(engine);
        std::fill(molecule.discrete_dofs.values.begin(), molecule.discrete_dofs.values.end(), -1);
        status = original.generate_conformer();
    }
    ASSERT_EQ(status, 0);
    const Utils::XyzMap expected = original.solver_pack.part_xyz;
    // Every discrete value is non-negative here, so each ring has a chosen closure for the moved
    // part to repeat.
    for (int v : molecule.discrete_dofs.values)
        ASSERT_GE(v, 0);
    // Clearing the moved part's coordinates means its result cannot be a leftover from the copy.
    moved.solver_pack.part_xyz.data.clear();
    moved.attach(graph_module, molecule.mol.molgraph, molecule.dependency_graph, original.index);
    ASSERT_EQ(moved.generate_conformer(), 0);
    ASSERT_EQ(moved.solver_pack.part_xyz.data.size(), expected.data.size());
    // The comparison is exact, not within a tolerance, because both parts run from the same DOF
    // values and the same chosen closures.
    for (const auto& [atom, p] : expected.data)
        for (int i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(moved.solver_pack.part_xyz.data.at(atom)[i], p[i]) << atom;
}

}  // namespace
