// OverlapChecker: partner lists from graph distances, strict radius comparison, unknown elements.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "test_support.h"

#include "utils/overlap_checker.h"
#include "utils/tables.h"

namespace py = pybind11;

namespace {

class OverlapCheckerTest : public ::testing::Test {
protected:
    // The interpreter is needed because the graph object below is a Python object.
    static void SetUpTestSuite() {
        ensure_interpreter();
    }
    void SetUp() override {
        // Tests change the global vdw_radii table, so it is saved here and restored in TearDown.
        // Clearing status_feed lets each test count only its own messages.
        saved_radii = vdw_radii;
        status_feed.clear();
        // A chain 0-1-2-...: the graph distance is the index difference.
        py::dict scope;
        // Builds an object whose shortest_path_length(g, a, b) returns |a - b|. This is the graph
        // distance of a linear chain.
        py::exec("import types\n"
                 "chain = types.SimpleNamespace(shortest_path_length=lambda g, a, b: abs(a - b))\n",
                 scope);
        chain = scope["chain"];
    }
    void TearDown() override {
        vdw_radii = saved_radii;
        // Puts the multiplier back to 0.5, the value the expected sums in these tests are worked
        // out with.
        radius_multiplier = 0.5;
        status_feed.clear();
    }
    py::object chain;
    std::unordered_map<std::string, double> saved_radii;
};

// Places the atoms along the x axis. clear() zeroes the matrix, so y and z stay 0.
Utils::BoostXyzContainer<3> on_x(const std::vector<double>& xs) {
    Utils::BoostXyzContainer<3> c(xs.size());
    c.matrix.clear();
    for (std::size_t i = 0; i < xs.size(); ++i)
        c.matrix(i, 0) = xs[i];
    return c;
}

TEST_F(OverlapCheckerTest, OnlyPairsMoreThanTwoBondsApartAndTouchingIsNoOverlap) {
    const std::vector<std::string> carbons(4, "C");
    const Utils::OverlapChecker checker(chain, py::none(), on_x({0, 0.1, 0.2, 1.7}), carbons, "molecule");
    // Only the pair (0, 3) is three bonds apart, so it is the only partner pair. It is listed
    // once, under atom 0.
    EXPECT_EQ(checker.partners, (std::vector<std::vector<int>>{{3}, {}, {}, {}}));
    EXPECT_EQ(checker.name, "molecule");
    // Carbon radius 1.7 × 0.5 = 0.85 per atom, so the sum is 1.7. A distance equal to the sum
    // passes, because only a strictly smaller distance is an overlap.
    EXPECT_TRUE(checker.check_overlaps(on_x({0, 0.1, 0.2, 1.7})));  // 0.85 + 0.85 == 1.7
    // At 1.69 < 1.7 the pair overlaps, and the check returns false. A true result means no
    // overlap.
    EXPECT_FALSE(checker.check_overlaps(on_x({0, 0.1, 0.2, 1.69})));
    Utils::XyzMap map;
    map.data = {{0, make_vec3(0, 0, 0)}, {1, make_vec3(5, 0, 0)}, {2, make_vec3(9, 0, 0)}, {3, make_vec3(0, 1.0, 1.0)}};
    // Atoms 0 and 3 are √2 ≈ 1.414 apart, which is under 1.7.
    EXPECT_FALSE(checker.check_overlaps(map));
    map.data.erase(3);
    // The map form needs an entry for every partner atom.
    EXPECT_THROW(checker.check_overlaps(map), std::out_of_range);
}

TEST_F(OverlapCheckerTest, RadiiAreFixedWhenBuilt) {
    const std::vector<std::string> carbons(4, "C");
    const Utils::OverlapChecker before(chain, py::none(), std::set<int>{0, 3}, carbons, "geomunit");
    // The multiplier is read at construction. before uses sums of 1.7 and after uses sums of 3.4,
    // so at distance 2.0 only after reports an overlap.
    radius_multiplier = 1.0;
    const Utils::OverlapChecker after(chain, py::none(), std::set<int>{0, 3}, carbons, "geomunit");
    const auto xyz = on_x({0, 0, 0, 2.0});
    EXPECT_TRUE(before.check_overlaps(xyz));
    EXPECT_FALSE(after.check_overlaps(xyz));
    // A checker built from an empty atom set passes these same coordinates.
    EXPECT_TRUE(Utils::OverlapChecker(chain, py::none(), std::set<int>{}, carbons, "geomunit").check_overlaps(xyz));
}

TEST_F(OverlapCheckerTest, UnknownElementTakesTheRadiusOfHydrogenOnce) {
    const std::vector<std::string> symbols{"C", "Qq", "Qq", "C"};
    Utils::OverlapChecker(chain, py::none(), on_x({0, 1, 2, 3}), symbols, "molecule");
    // Two atoms share the unknown symbol, but only one status message is emitted. After that the
    // symbol is in the table.
    ASSERT_EQ(status_feed.size(), 1u);
    EXPECT_EQ(status_feed[0],
              R"({"atoms":[1],"file":"src/utils","line":770,"message":"The element 'Qq' is unknown. )"
              R"(Setting its VdW radius to that of hydrogen atom.","subject":"Unknown element[important]"})");
    // The symbol is added to vdw_radii with hydrogen's radius, 1.1.
    EXPECT_EQ(vdw_radii.at("Qq"), 1.1);

    // Without hydrogen in the table both get 0.0, and such atoms never overlap.
    vdw_radii = {{"C", 1.7}};
    const Utils::OverlapChecker bare(chain, py::none(), on_x({0, 1, 2, 3}), {"Zz", "C", "C", "Zz"}, "molecule");
    EXPECT_EQ(vdw_radii.at("H"), 0.0);
    EXPECT_EQ(vdw_radii.at("Zz"), 0.0);
    // Atoms 0 and 3 coincide, but with radius 0 their sum is 0. Distance 0 is not strictly
    // smaller, so there is no overlap.
    EXPECT_TRUE(bare.check_overlaps(on_x({0, 1, 2, 0})));
}

}  // namespace
