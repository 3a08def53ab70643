// RMSD calculator against the plain per-automorphism evaluation, and pool internals Python cannot reach.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>  // for AngleAxis
#include <Eigen/LU>
#include <Eigen/SVD>
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "test_support.h"

#include "confpool/confpool.h"
#include "confpool/rmsd_calculator.h"

namespace {

using Coordinates = RmsdCalculator::Coordinates;
using Automorphisms = std::vector<std::vector<int>>;

// The algorithm written out plainly: every automorphism refills and centres both
// matrices, computes H, the SVD, M and the RMSD.
RmsdTransform plain_search(const Coordinates& a, const Coordinates& b, int natoms, double cutoff,
                           const Automorphisms& automorphisms, const std::vector<int>& nodes, bool mirror_match) {
    // Starts at the largest double with NaN rotation and centroid, which is what an empty
    // automorphism list returns (see NoAutomorphismsGiveTheLargestDouble).
    RmsdTransform result;
    result.rmsd = std::numeric_limits<double>::max();
    result.rotation.fill(std::numeric_limits<double>::quiet_NaN());
    result.centroid.fill(std::numeric_limits<double>::quiet_NaN());
    const int n = natoms;
    // A takes a's rows through nodes and B takes b's rows through the automorphism, so row i of A
    // is compared with row p[i] of b.
    RowMatrix A(n, 3), B(n, 3);
    for (const auto& p : automorphisms) {
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) {
                A(i, c) = a.matrix(nodes.at(i), c);
                // Bounds-checked so a bad target throws std::out_of_range like the calculator;
                // p.at and nodes.at cover lists that are too short.
                if (p.at(i) < 0 || p.at(i) >= static_cast<int>(b.matrix.size1()))
                    throw std::out_of_range("atom");
                B(i, c) = b.matrix(p.at(i), c);
            }
        for (int c = 0; c < 3; ++c) {
            double sum_a = 0.0, sum_b = 0.0;
            for (int i = 0; i < n; ++i) {
                sum_a += A(i, c);
                sum_b += B(i, c);
            }
            // With zero atoms this is 0/0, so both means are NaN.
            const double mean_a = sum_a / n, mean_b = sum_b / n;
            // Rewritten for every automorphism tried, so the centroid returned is b's mean from
            // the last one evaluated, not necessarily the best one.
            result.centroid[c] = mean_b;
            for (int i = 0; i < n; ++i) {
                A(i, c) -= mean_a;
                B(i, c) -= mean_b;
            }
        }
        // h(r, c) is the sum over atoms of A(i, r) B(i, c), the 3x3 correlation of the two centred
        // sets.
        Eigen::Matrix3d h;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (int i = 0; i < n; ++i)
                    sum += A(i, r) * B(i, c);
                h(r, c) = sum;
            }
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d u = svd.matrixU();
        const Eigen::Matrix3d v = svd.matrixV();
        // Without mirror matching, a negative product of determinants means U V^T would reflect;
        // flipping U's last column, which JacobiSVD pairs with the smallest singular value, makes
        // it a proper rotation.
        if (!mirror_match && u.determinant() * v.determinant() < 0)
            u.col(2) *= -1.0;
        double m[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[r][c] = u(r, 0) * v(c, 0) + u(r, 1) * v(c, 1) + u(r, 2) * v(c, 2);
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) {
                // Row A_i times m is compared with B_i, so m acts on row vectors from the right.
                const double diff = A(i, 0) * m[0][c] + A(i, 1) * m[1][c] + A(i, 2) * m[2][c] - B(i, c);
                sum += diff * diff;
            }
        // Zero atoms give sqrt(0/0) = NaN; the comparison below is then false, so rmsd stays at
        // the largest double.
        const double d = std::sqrt(sum / n);
        // Strictly less, so on ties the earlier automorphism's rotation is kept.
        if (d < result.rmsd) {
            result.rmsd = d;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    result.rotation[3 * r + c] = m[r][c];
        }
        // A cutoff of -1 never stops the search; with 0.1, the first automorphism that gives less
        // than 0.1 ends it.
        if (cutoff > result.rmsd)
            break;
    }
    return result;
}

// Compares representations, so identical NaNs match and 0.0 differs from -0.0, where EXPECT_EQ
// would fail on any NaN.
bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Aggregate initialisation is positional, so a case that sets a late field must spell out every
// earlier one, as compared_subset does.
struct RmsdCase {
    std::string name;
    int core;      // atoms that only map to themselves
    int groups;    // groups of three interchangeable atoms
    double noise;  // displacement of b's atoms
    bool mirror_match = true;
    double cutoff = -1.0;
    bool mirrored = false;   // b is a's mirror image
    bool planar = false;     // every atom at z = 0
    bool collinear = false;  // every atom on the x axis
    double offset = 0.0;     // both structures translated far from the origin
    bool scrambled = false;  // automorphisms that are not permutations
    bool nan = false;        // one coordinate of b is NaN
    bool subset = false;     // the last atom is not compared, but automorphisms may match it
};

struct Problem {
    Coordinates a, b;
    Automorphisms automorphisms;
    std::vector<int> nodes;
};

// Interchangeable triples give 6^groups automorphisms; b is a noisy, rotated copy of a
// whose equivalent atoms are relabelled, so the best automorphism is not the first.
Problem make_problem(const RmsdCase& c, std::uint64_t seed) {
    // Seeded per call, so each seed gives the same problem on every run.
    std::mt19937_64 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // For example, core 8 and groups 3 give 17 atoms and 216 automorphisms.
    const int n = c.core + 3 * c.groups;
    Problem problem{Coordinates(n), Coordinates(n), {}, {}};
    for (int i = 0; i < n; ++i) {
        problem.nodes.push_back(i);
        for (int k = 0; k < 3; ++k)
            problem.a.matrix(i, k) = 2.0 * gauss(random);
        if (c.planar || c.collinear)
            problem.a.matrix(i, 2) = 0.0;
        if (c.collinear)
            problem.a.matrix(i, 1) = 0.0;
    }
    // Begins with the identity alone; each group multiplies the list by the six orders of its
    // triple.
    Automorphisms automorphisms{problem.nodes};
    const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int g = 0; g < c.groups; ++g) {
        Automorphisms extended;
        for (const auto& p : automorphisms)
            for (const auto& order : orders) {
                auto q = p;
                for (int k = 0; k < 3; ++k)
                    q[c.core + 3 * g + k] = c.core + 3 * g + order[k];
                extended.push_back(q);
            }
        automorphisms = extended;
    }
    problem.automorphisms = automorphisms;
    // Odd-numbered entries copy their last target into slot 0, so two atoms share a target; entry
    // 0, the identity, is left untouched.
    if (c.scrambled)
        for (std::size_t k = 1; k < problem.automorphisms.size(); k += 2)
            problem.automorphisms[k][0] = problem.automorphisms[k][n - 1];

    // A rotation about an oblique axis (kept in the plane or on the line when degenerate).
    const double angle = 0.7;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // Planar cases rotate about z so z stays 0; collinear keeps the identity so every atom stays
    // on the x axis.
    if (!c.planar && !c.collinear)
        rotation = Eigen::AngleAxisd(angle, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()).toRotationMatrix();
    else if (c.planar)
        rotation = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // The middle automorphism relabels b; with no groups there is one entry and the relabelling is
    // the identity.
    const auto& relabel = automorphisms[automorphisms.size() / 2];
    for (int i = 0; i < n; ++i) {
        Eigen::Vector3d x(problem.a.matrix(relabel[i], 0), problem.a.matrix(relabel[i], 1),
                          problem.a.matrix(relabel[i], 2));
        // Mirroring negates x before the rotation.
        if (c.mirrored)
            x[0] = -x[0];
        Eigen::Vector3d y = rotation * x;
        for (int k = 0; k < 3; ++k) {
            const bool flat = (c.planar && k == 2) || (c.collinear && k > 0);
            // Flat components get no noise, so the degenerate cases stay exactly planar or
            // collinear; every coordinate is shifted by 1.5.
            problem.b.matrix(i, k) = y[k] + (flat ? 0.0 : c.noise * gauss(random)) + 1.5;
        }
    }
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            // Both sets move by the same offset, which exercises centring at large magnitudes.
            problem.a.matrix(i, k) += c.offset;
            problem.b.matrix(i, k) += c.offset;
        }
    // A single NaN in the y coordinate of b's middle row.
    if (c.nan)
        problem.b.matrix(n / 2, 1) = std::numeric_limits<double>::quiet_NaN();
    return problem;
}

class RmsdMatchesPlainEvaluation : public ::testing::TestWithParam<RmsdCase> {};

TEST_P(RmsdMatchesPlainEvaluation, BitForBit) {
    const RmsdCase& c = GetParam();
    // Six seeds, each compared in both directions.
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        const Problem problem = make_problem(c, seed);
        // In compared_subset the last atom is left out of n while automorphisms may still map onto
        // it.
        const int n = static_cast<int>(problem.nodes.size()) - (c.subset ? 1 : 0);
        for (const auto* pair : {&problem.a, &problem.b}) {
            const Coordinates& first = *pair;
            const Coordinates& second = pair == &problem.a ? problem.b : problem.a;
            const RmsdTransform expected =
                plain_search(first, second, n, c.cutoff, problem.automorphisms, problem.nodes, c.mirror_match);
            RmsdCalculator calculator(n, c.cutoff, problem.automorphisms, problem.nodes, c.mirror_match);
            EXPECT_PRED2(same_bits, calculator.calc_rmsd(first, second), expected.rmsd) << "seed " << seed;
            const RmsdTransform got = calculator.calc_rmsd_transform(first, second);
            EXPECT_PRED2(same_bits, got.rmsd, expected.rmsd) << "seed " << seed;
            for (int k = 0; k < 9; ++k)
                EXPECT_PRED2(same_bits, got.rotation[k], expected.rotation[k]) << "seed " << seed << " entry " << k;
            for (int k = 0; k < 3; ++k)
                EXPECT_PRED2(same_bits, got.centroid[k], expected.centroid[k]) << "seed " << seed;
            // Below a limit the value is exact; at or above it, any value at or above the limit.
            for (double limit : {0.0, 0.01, expected.rmsd, std::nextafter(expected.rmsd, 10.0), 0.5, 2.0}) {
                // expected.rmsd itself is not below the limit, so only a value at or above it is
                // required; the next double above it must give the exact result.
                const double below = calculator.calc_rmsd_below(first, second, limit);
                if (expected.rmsd < limit)
                    EXPECT_PRED2(same_bits, below, expected.rmsd) << "seed " << seed << " limit " << limit;
                else
                    EXPECT_GE(below, limit) << "seed " << seed;
            }
            // A structure against itself: the identity is among the automorphisms.
            if (!c.nan && !c.scrambled) {
                // The tolerance grows with the offset; at 1e6 it is about 1.000001.
                EXPECT_LT(calculator.calc_rmsd(first, first), 1e-6 * (1.0 + std::abs(c.offset)));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Confpool, RmsdMatchesPlainEvaluation,
    ::testing::Values(RmsdCase{"identical", 6, 2, 0.0}, RmsdCase{"jittered", 8, 3, 0.05},
                      RmsdCase{"other_conformer", 8, 3, 0.8}, RmsdCase{"proper_only", 8, 2, 0.05, false},
                      RmsdCase{"mirrored", 8, 2, 0.05, true, -1.0, true},
                      RmsdCase{"mirrored_proper_only", 8, 2, 0.05, false, -1.0, true},
                      RmsdCase{"planar", 6, 2, 0.05, false, -1.0, false, true},
                      RmsdCase{"planar_mirror", 6, 2, 0.05, true, -1.0, false, true},
                      RmsdCase{"collinear", 3, 2, 0.05, false, -1.0, false, false, true},
                      RmsdCase{"far_from_origin", 8, 2, 0.01, true, -1.0, false, false, false, 1e6},
                      RmsdCase{"early_stop", 8, 3, 0.05, true, 0.1},
                      RmsdCase{"early_stop_unreached", 8, 3, 0.8, true, 0.01},
                      RmsdCase{"single_atom", 1, 0, 0.1}, RmsdCase{"two_groups_only", 0, 2, 0.1},
                      RmsdCase{"not_permutations", 6, 2, 0.05, true, -1.0, false, false, false, 0.0, true},
                      RmsdCase{"nan_coordinate", 6, 2, 0.05, true, -1.0, false, false, false, 0.0, false, true},
                      RmsdCase{"drug_sized", 30, 4, 0.3},
                      RmsdCase{"compared_subset", 2, 3, 0.05, true, -1.0, false, false, false, 0.0, false, false,
                               true}),
    [](const auto& info) { return info.param.name; });

// With an empty list no automorphism is evaluated at all.
TEST(RmsdCalculator, NoAutomorphismsGiveTheLargestDouble) {
    const Automorphisms none;
    const std::vector<int> nodes{0};
    Coordinates a(1), b(1);
    RmsdCalculator calculator(1, -1.0, none, nodes, true);
    EXPECT_EQ(calculator.calc_rmsd(a, b), std::numeric_limits<double>::max());
    const RmsdTransform t = calculator.calc_rmsd_transform(a, b);
    EXPECT_EQ(t.rmsd, std::numeric_limits<double>::max());
    EXPECT_TRUE(std::isnan(t.rotation[0]));
}

TEST(RmsdCalculator, ZeroAtomsMatchThePlainEvaluation) {
    // One empty automorphism over zero atoms, which plain_search leaves at the largest double.
    const Automorphisms empty{{}};
    const std::vector<int> nodes;
    Coordinates a(0), b(0);
    RmsdCalculator calculator(0, -1.0, empty, nodes, true);
    EXPECT_PRED2(same_bits, calculator.calc_rmsd(a, b), plain_search(a, b, 0, -1.0, empty, nodes, true).rmsd);
}

TEST(RmsdCalculator, BadIndicesAreIndexErrors) {
    Coordinates a(3), b(3);
    const std::vector<int> nodes{0, 1, 2};
    // Target 3 is past the last of three rows.
    const Automorphisms outside{{0, 1, 2}, {0, 1, 3}};
    EXPECT_THROW(RmsdCalculator(3, -1.0, outside, nodes, true).calc_rmsd(a, b), std::out_of_range);
    // The second automorphism has two entries for three atoms.
    const Automorphisms shorter{{0, 1, 2}, {0, 1}};
    EXPECT_THROW(RmsdCalculator(3, -1.0, shorter, nodes, true).calc_rmsd(a, b), std::out_of_range);
    const Automorphisms fine{{0, 1, 2}};
    const std::vector<int> short_nodes{0, 1};
    EXPECT_THROW(RmsdCalculator(3, -1.0, fine, short_nodes, true).calc_rmsd(a, b), std::out_of_range);
    // A default-constructed calculator throws runtime_error rather than out_of_range.
    EXPECT_THROW(RmsdCalculator().calc_rmsd(a, b), std::runtime_error);
}

// ---------------------------------------------------------------- pool internals

class PoolInternals : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ensure_interpreter();
        // Stand-ins for the package's modules: the pool imports them on construction.
        pybind11::exec(R"(
import sys, types
printed = []
for name in ["pluvo", "pluvo.pyutils", "pluvo.pyutils.qatil",
             "pluvo.pyutils.qatil.moltopology", "pluvo.pyutils.qatil.utils"]:
    sys.modules[name] = types.ModuleType(name)
sys.modules["pluvo.pyutils.qatil.utils"].py_print = printed.append
)");
    }

    static Coordinates structure(std::initializer_list<double> values) {
        // values.size() / 3 rows, filled row-major.
        Coordinates xyz(values.size() / 3);
        std::copy(values.begin(), values.end(), xyz.matrix.data().begin());
        return xyz;
    }

    // A right triangle whose automorphisms swap atoms 1 and 2; set_confsearch_settings needs the
    // automorphisms in place, as IncludeIfUniqueNeedsAutomorphismsAndSettings shows, so it comes
    // last.
    static Confpool triangle_pool() {
        Confpool pool;
        pool.include_structure(structure({0, 0, 0, 1, 0, 0, 0, 1, 0}), "first");
        pool.isomorphisms = {{0, 1, 2}, {0, 2, 1}};
        pool.graph_nodes = {0, 1, 2};
        pool.set_confsearch_settings({0.1, true});
        return pool;
    }
};

TEST_F(PoolInternals, IncludeStructureCentresAndInitialises) {
    Confpool pool;
    pool.include_structure(structure({0, 0, 0, 3, 0, 0, 0, 3, 3}), "one");
    EXPECT_EQ(pool.natoms, 3u);
    EXPECT_EQ(pool.symbols, std::vector<std::string>(3, ""));
    // The centroid is (1, 1, 1), so atom 1's x becomes 3 - 1 = 2 and atom 0's z becomes 0 - 1 =
    // -1.
    EXPECT_DOUBLE_EQ(pool.coord[0].matrix(1, 0), 2.0);
    EXPECT_DOUBLE_EQ(pool.coord[0].matrix(0, 2), -1.0);
    EXPECT_EQ(pybind11::eval("printed[-1]").cast<std::string>(),
              "The object is initialized with 3 atoms and empty element symbols.");
    // One atom against a pool of three throws and leaves the pool at one structure.
    EXPECT_THROW(pool.include_structure(structure({0, 0, 0}), "two"), std::runtime_error);
    EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolInternals, IncludeIfUniqueNeedsAutomorphismsAndSettings) {
    Confpool pool;
    pool.include_structure(structure({0, 0, 0, 1, 0, 0, 0, 1, 0}), "first");
    EXPECT_THROW(pool.include_if_unique(structure({0, 0, 0, 1, 0, 0, 0, 1, 0}), "x"), std::runtime_error);
    // Settings are refused while the pool has no automorphisms.
    EXPECT_THROW(pool.set_confsearch_settings({0.1, true}), std::runtime_error);
    pool.isomorphisms = {{0, 1, 2}};
    pool.graph_nodes = {0, 1, 2};
    try {
        pool.include_if_unique(structure({0, 0, 0, 1, 0, 0, 0, 1, 0}), "x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Settings for confsearch were not provided.");
    }
}

TEST_F(PoolInternals, IncludeIfUniqueUsesAutomorphisms) {
    Confpool pool = triangle_pool();
    // The same triangle with atoms 1 and 2 swapped, translated: a duplicate.
    EXPECT_FALSE(pool.include_if_unique(structure({5, 5, 5, 5, 6, 5, 6, 5, 5}), "swapped"));
    // Doubling the triangle gives a nonzero RMSD, enough for it to count as new here.
    EXPECT_TRUE(pool.include_if_unique(structure({0, 0, 0, 2, 0, 0, 0, 2, 0}), "larger"));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.descr_list[1], "larger");
}

TEST_F(PoolInternals, CopiesAndMovesReferToTheirOwnLists) {
    // The original is cleared and destroyed before the copy is used, so any pointer left into it
    // would dangle.
    auto original = std::make_unique<Confpool>(triangle_pool());
    Confpool copy(*original);
    original->isomorphisms.clear();
    original.reset();
    EXPECT_EQ(copy.confsearch.automorphisms, &copy.isomorphisms);
    EXPECT_EQ(copy.confsearch.nodes, &copy.graph_nodes);
    EXPECT_EQ(copy.proxies.at(0).pool, &copy);
    // The copy still finds the swap automorphism in its own list and rejects the duplicate.
    EXPECT_FALSE(copy.include_if_unique(structure({1, 1, 1, 1, 2, 1, 2, 1, 1}), "dup"));

    Confpool moved(std::move(copy));
    EXPECT_EQ(moved.confsearch.automorphisms, &moved.isomorphisms);
    EXPECT_EQ(moved.proxies.at(0).pool, &moved);
    Confpool assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.confsearch.automorphisms, &assigned.isomorphisms);
    EXPECT_EQ(assigned.proxies.at(0).pool, &assigned);
    // The triangle scaled by three is new, so the moved-to pool still accepts structures.
    EXPECT_TRUE(assigned.include_if_unique(structure({0, 0, 0, 3, 0, 0, 0, 3, 0}), "new"));
    assigned.check_consistency();
}

TEST_F(PoolInternals, SetAtomSymbols) {
    Confpool pool;
    pool.set_atom_symbols({"C", "H"});
    EXPECT_EQ(pool.natoms, 2u);
    // A mismatched count throws and leaves the symbols unchanged.
    EXPECT_THROW(pool.set_atom_symbols({"C"}), std::runtime_error);
    EXPECT_EQ(pool.symbols, (std::vector<std::string>{"C", "H"}));
}

}  // namespace
