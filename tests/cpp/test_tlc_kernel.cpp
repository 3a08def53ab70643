// Loop-closure kernel internals: the Sturm root finder and the closure polynomial.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tlc/instruction_set.h"
#include "tlc/sturm.h"
#include "tlc/tlc_joints.h"
#include "tlc/tlc_main.h"
#include "tlc/tlc_near_roots.h"
#include "tlc/tlc_vector.h"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Whether this processor can run the AVX2 kernels; other processors than x86-64 have none.
bool avx2_available() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Coefficients (constant first) of lead * prod (x - r) * prod (x^2 + q), padded to order 16.
std::vector<double> from_roots(const std::vector<double>& roots, const std::vector<double>& quadratics = {},
                               double lead = 1.0) {
    std::vector<double> c{lead};
    auto multiply = [&c](const std::vector<double>& factor) {
        std::vector<double> out(c.size() + factor.size() - 1, 0.0);
        for (std::size_t i = 0; i < c.size(); ++i)
            for (std::size_t j = 0; j < factor.size(); ++j)
                out[i + j] += c[i] * factor[j];
        c = out;
    };
    for (double r : roots)
        multiply({-r, 1.0});
    for (double q : quadratics)
        multiply({q, 0.0, 1.0});
    c.resize(17, 0.0);
    return c;
}

struct RootCase {
    const char* name;
    std::vector<double> coefficients;
    std::vector<double> expected;  // ascending
    double tolerance;              // relative to max(1, |root|)
    const char* stdout_text;
};

class SturmSolve : public ::testing::TestWithParam<RootCase> {
protected:
    void SetUp() override { sturm::set_root_finder_limits(1e-15, 100, 20); }
};

TEST_P(SturmSolve, FindsDistinctRealRootsAscending) {
    const auto& c = GetParam();
    double roots[16];
    std::fill(std::begin(roots), std::end(roots), nan_value);
    int count = -7;
    ::testing::internal::CaptureStdout();
    sturm::solve(16, count, c.coefficients.data(), roots);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdout_text);
    ASSERT_EQ(count, static_cast<int>(c.expected.size()));
    for (int i = 0; i < count; ++i)
        EXPECT_NEAR(roots[i], c.expected[i], c.tolerance * std::max(1.0, std::fabs(c.expected[i]))) << "slot " << i;
    for (int i = count; i < 16; ++i)
        EXPECT_TRUE(std::isnan(roots[i])) << "slot " << i << " written";
}

std::vector<double> sixteen_roots() {
    std::vector<double> r;
    for (int i = 0; i < 16; ++i)
        r.push_back(-2.0 + 0.27 * i);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Sturm, SturmSolve,
    ::testing::Values(
        RootCase{"both_signs", from_roots({7.0, -0.25, 2.0, -3.0, 0.1}, {1.0}), {-3.0, -0.25, 0.1, 2.0, 7.0}, 1e-12,
                 ""},
        // Near a close pair the polynomial is flat, so the residual test settles early.
        RootCase{"close_pair", from_roots({0.5, 0.5 + 1e-7, -1.5}, {2.0, 0.5}), {-1.5, 0.5, 0.5 + 1e-7}, 5e-9, ""},
        RootCase{"sixteen_roots", from_roots(sixteen_roots()), sixteen_roots(), 1e-9, ""},
        RootCase{"no_real_roots", from_roots({}, {1.0, 4.0, 0.3}), {}, 0.0, ""},
        RootCase{"zero_leading_coefficient", from_roots({-1.0, 0.5, 3.0}), {-1.0, 0.5, 3.0}, 1e-12, ""},
        RootCase{"zero_polynomial", std::vector<double>(17, 0.0), {}, 0.0, ""},
        RootCase{"nonzero_constant", from_roots({}, {}, 5.0), {}, 0.0, ""},
        RootCase{"beyond_plus_1e32", from_roots({1e33, 2.0}), {2.0}, 1e-12,
                 "solve: unable to bracket all positive roots\n"},
        RootCase{"beyond_minus_1e32", from_roots({-1e33, 3.0}), {3.0}, 1e-12,
                 "solve: unable to bracket all negative roots\n"},
        RootCase{"large_within_reach", from_roots({-3e31, 0.0, 5e30}), {-3e31, 0.0, 5e30}, 1e-12, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sturm, OneRootOutOfStepsPrintsOverflowLine) {
    sturm::set_root_finder_limits(1e-15, 3, 0);
    const auto c = from_roots({0.3}, {1.0});
    double roots[16];
    std::fill(std::begin(roots), std::end(roots), nan_value);
    int count = 0;
    ::testing::internal::CaptureStderr();
    sturm::solve(16, count, c.data(), roots);
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "sbisect: overflow min 0.250000 max 0.500000\t\t\t\t\tdiff 2.500000e-01 nroot 1 n1 0 n2 0\n");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(roots[0], 0.25);  // the last midpoint
    sturm::set_root_finder_limits(1e-15, 100, 20);
}

TEST(Sturm, InseparableRootsShareLastMidpointSilently) {
    sturm::set_root_finder_limits(1e-15, 5, 20);
    const auto c = from_roots({0.30, 0.31}, {1.0});
    double roots[16];
    std::fill(std::begin(roots), std::end(roots), nan_value);
    int count = 0;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    sturm::solve(16, count, c.data(), roots);
    std::fflush(stdout);
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(roots[0], 0.3125);
    EXPECT_EQ(roots[1], 0.3125);
    sturm::set_root_finder_limits(1e-15, 100, 20);
}

TEST(Sturm, FirstSlotBeyondFifteenWritesNothing) {
    sturm::SturmPolynomial chain[sturm::chain_capacity];
    const auto c = from_roots({0.5});
    chain[0].order = 1;
    std::copy(c.begin(), c.begin() + 2, chain[0].coefficients);
    const int last = sturm::make_sturm_chain(1, chain);
    double roots[17];
    std::fill(std::begin(roots), std::end(roots), nan_value);
    sturm::sbisect(last, chain, 0.0, 1.0, 1, 0, roots, 16);
    for (double r : roots)
        EXPECT_TRUE(std::isnan(r));
}

TEST(Sturm, ConstructingAKernelResetsTheLimits) {
    sturm::set_root_finder_limits(0.5, 1, 2);
    TLCMain kernel;
    EXPECT_EQ(sturm::root_tolerance, 1e-15);
    EXPECT_EQ(sturm::max_bisection_steps, 100);
    EXPECT_EQ(sturm::max_regula_falsi_steps, 20);
}

// Everything one solve leaves: count, root bits and the diagnostic lines.
struct SolveRecord {
    int count;
    std::vector<std::uint64_t> bits;
    std::string out, err;
    bool operator==(const SolveRecord& o) const {
        return count == o.count && bits == o.bits && out == o.out && err == o.err;
    }
};

// What `run` leaves (it returns the root count and writes the roots).
template <typename Run>
SolveRecord record(Run run) {
    double roots[16];
    std::fill(std::begin(roots), std::end(roots), nan_value);
    SolveRecord r{-1, {}, {}, {}};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.count = run(roots);
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    for (double x : roots) {
        std::uint64_t w;
        std::memcpy(&w, &x, sizeof w);
        r.bits.push_back(w);
    }
    return r;
}

SolveRecord solve_record(const std::vector<double>& c) {
    return record([&c](double* roots) {
        int count = -1;
        sturm::solve(16, count, c.data(), roots);
        return count;
    });
}

// The root finder's procedure step by step through its public pieces: chain, counts at
// the infinities, bracketing by factors of 10, then sbisect with its regula falsi and
// bisection, one interval at a time.
SolveRecord reference_record(const std::vector<double>& c) {
    return record([&c](double* roots) {
        int order = 16;
        while (order > 0 && c[order] == 0.0)
            --order;
        if (order <= 0)
            return 0;
        sturm::SturmPolynomial chain[sturm::chain_capacity];
        std::copy(c.begin(), c.begin() + order + 1, chain[0].coefficients);
        const int last = sturm::make_sturm_chain(order, chain);
        int changes_min = 0, changes_max = 0;
        if (sturm::count_real_roots(last, chain, changes_min, changes_max) == 0)
            return 0;
        auto bracket = [&](double bound, int& at_infinity, const char* side) {
            int changes = sturm::count_sign_changes(last, chain, bound);
            for (int i = 0; changes != at_infinity && i < 32; ++i) {
                bound *= 10.0;
                changes = sturm::count_sign_changes(last, chain, bound);
            }
            if (changes != at_infinity) {
                std::printf("solve: unable to bracket all %s roots\n", side);
                at_infinity = changes;
            }
            return bound;
        };
        const double min = bracket(-1.0, changes_min, "negative");
        const double max = bracket(1.0, changes_max, "positive");
        const int count = std::clamp(changes_min - changes_max, 0, 16);
        if (count > 0)
            sturm::sbisect(last, chain, min, max, changes_min, changes_max, roots, 0);
        return count;
    });
}

// Polynomials of the kinds the kernels treat differently: random coefficients over
// many scales, close and double roots, huge roots, roots near zero, clusters, lower orders.
std::vector<std::vector<double>> kernel_corpus() {
    std::mt19937_64 engine(5);
    auto uniform = [&engine](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine); };
    std::vector<std::vector<double>> out;
    for (int k = 0; k < 60; ++k) {
        std::vector<double> c(17);
        for (double& x : c)
            x = uniform(-1.0, 1.0) * std::pow(10.0, uniform(-4.0, 4.0));
        out.push_back(c);
    }
    for (int k = 0; k < 240; ++k) {
        const int pattern = k % 6;
        std::vector<double> roots(static_cast<std::size_t>(uniform(0.0, 16.99)));
        for (double& r : roots)
            r = uniform(-8.0, 8.0);
        if (pattern == 1 && roots.size() >= 2)
            roots[1] = roots[0] * (1.0 + std::pow(10.0, -uniform(5.0, 15.0)));
        if (pattern == 2 && roots.size() >= 2)
            roots[1] = roots[0];
        if (pattern == 3 && !roots.empty())
            roots[0] = std::pow(10.0, uniform(4.0, 38.0)) * (k % 12 < 6 ? 1.0 : -1.0);
        if (pattern == 4)
            for (double& r : roots)
                r *= std::pow(10.0, -uniform(0.0, 17.0));
        if (pattern == 5)
            for (double& r : roots)
                r = 0.7 + r * 1e-6;
        std::vector<double> quadratics;
        for (std::size_t degree = roots.size(); degree + 2 <= 16 - (k % 4 == 0 ? 4 : 0); degree += 2)
            quadratics.push_back(uniform(0.01, 20.0));
        out.push_back(from_roots(roots, quadratics, uniform(-3.0, 3.0)));
    }
    return out;
}

TEST(Sturm, BaselineAndAvx2KernelsGiveTheSameBits) {
    if (!avx2_available())
        GTEST_SKIP() << "no AVX2 on this processor: the baseline kernels run alone";
    struct Limits {
        double tolerance;
        int bisection, regula_falsi;
    };
    const Limits limits[] = {{1e-15, 100, 20}, {1e-15, 12, 3}, {1e-15, 40, 0}, {1e-12, 100, 20}};
    int compared = 0, differing = 0, first = -1;
    for (const Limits& l : limits)
        for (const auto& c : kernel_corpus()) {
            sturm::set_root_finder_limits(l.tolerance, l.bisection, l.regula_falsi);
            tlc::use_baseline_kernels(true);
            const SolveRecord baseline = solve_record(c);
            tlc::use_baseline_kernels(false);
            if (!(solve_record(c) == baseline) && differing++ == 0)
                first = compared;
            ++compared;
        }
    sturm::set_root_finder_limits(1e-15, 100, 20);
    EXPECT_EQ(differing, 0) << "first differing polynomial: " << first << " of " << compared;

    // Closure polynomials of random tripeptides, with their chains.
    std::mt19937_64 engine(11);
    std::uniform_real_distribution<double> length(1.3, 1.56), angle(105.0, 124.0), torsion(-180.0, 180.0);
    int closures = 0;
    for (int k = 0; k < 300; ++k) {
        double lengths[9], angles[9], torsions[3];
        for (int i = 0; i < 9; ++i) {
            lengths[i] = length(engine);
            angles[i] = angle(engine);
        }
        for (double& w : torsions)
            w = torsion(engine);
        TLCMain kernels[2];
        for (int variant = 0; variant < 2; ++variant) {
            tlc::use_baseline_kernels(variant == 0);
            kernels[variant].set_geometry_and_compute(lengths, angles, torsions);
        }
        ASSERT_EQ(std::memcmp(kernels[0].poly, kernels[1].poly, sizeof kernels[0].poly), 0) << "tripeptide " << k;
        ASSERT_EQ(kernels[0].closure_count, kernels[1].closure_count) << "tripeptide " << k;
        closures += kernels[0].closure_count;
        ASSERT_EQ(std::memcmp(kernels[0].solution_n, kernels[1].solution_n, sizeof kernels[0].solution_n), 0) << k;
        ASSERT_EQ(std::memcmp(kernels[0].solution_c, kernels[1].solution_c, sizeof kernels[0].solution_c), 0) << k;
    }
    tlc::use_baseline_kernels(false);
    EXPECT_GT(closures, 300);
}

// solve refines all roots together, on lanes, skipping counts it can certify and
// overlapping the regula falsi with the first bisection levels; every root, count and
// diagnostic line must still be those of the procedure run one interval at a time, also
// with limits that end bisections early or leave out the regula falsi.
TEST(Sturm, RefiningTogetherIsTheOneByOneProcedure) {
    const double limits[][3] = {{1e-15, 100, 20}, {1e-15, 12, 3}, {1e-15, 40, 0}, {1e-12, 100, 20}, {1e-15, 100, 1}};
    // The corpus, and every fifth of its polynomials with a coefficient that is infinite,
    // NaN, subnormal or a signed zero.
    std::vector<std::vector<double>> corpus = kernel_corpus();
    const double odd[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), nan_value,
                          5e-324, -0.0, 1e300};
    for (std::size_t k = 0; k < 300; k += 5) {
        std::vector<double> c = corpus[k];
        c[(k * 7) % 17] = odd[k % 6];
        corpus.push_back(c);
    }
    for (int kernel = 0; kernel < 2; ++kernel) {
        if (kernel == 1 && !avx2_available())
            continue;
        tlc::use_baseline_kernels(kernel == 0);
        int compared = 0, differing = 0, first = -1;
        for (const auto& l : limits)
            for (const auto& c : corpus) {
                sturm::set_root_finder_limits(l[0], static_cast<int>(l[1]), static_cast<int>(l[2]));
                if (!(solve_record(c) == reference_record(c)) && differing++ == 0)
                    first = compared;
                ++compared;
            }
        EXPECT_EQ(differing, 0) << (kernel == 0 ? "baseline" : "AVX2") << " kernels, first differing polynomial "
                                << first << " of " << compared;
    }
    tlc::use_baseline_kernels(false);
    sturm::set_root_finder_limits(1e-15, 100, 20);
}

// The AVX2 kernels build the chain of a full-order polynomial by their own unrolled
// steps, handing back to the general loop where a remainder drops more than one order
// or meets an inf or NaN; member by member the chain must be the baseline's, bit for bit.
TEST(Sturm, Avx2ChainIsTheBaselineChain) {
    if (!avx2_available())
        GTEST_SKIP() << "no AVX2 on this processor: the baseline kernels run alone";
    std::vector<std::vector<double>> polynomials = kernel_corpus();
    const std::size_t plain = polynomials.size();
    for (std::size_t k = 0; k < plain; k += 7) {  // the same with an inf or a NaN coefficient
        std::vector<double> c = polynomials[k];
        c[(k / 7) % 17] = (k / 7) % 2 ? std::numeric_limits<double>::infinity() : nan_value;
        polynomials.push_back(c);
    }
    int full_order = 0;
    for (std::size_t k = 0; k < polynomials.size(); ++k) {
        sturm::SturmPolynomial chains[2][32];
        int last[2];
        for (int variant = 0; variant < 2; ++variant) {
            tlc::use_baseline_kernels(variant == 0);
            std::copy(polynomials[k].begin(), polynomials[k].end(), chains[variant][0].coefficients);
            last[variant] = sturm::make_sturm_chain(16, chains[variant]);
        }
        tlc::use_baseline_kernels(false);
        full_order += last[0] == 16;
        ASSERT_EQ(last[1], last[0]) << "polynomial " << k;
        for (int m = 0; m <= last[0]; ++m) {
            ASSERT_EQ(chains[1][m].order, chains[0][m].order) << "polynomial " << k << " member " << m;
            ASSERT_EQ(std::memcmp(chains[1][m].coefficients, chains[0][m].coefficients,
                                  sizeof(double) * static_cast<std::size_t>(chains[0][m].order + 1)),
                      0)
                << "polynomial " << k << " member " << m;
        }
    }
    // Most chains take the unrolled steps to the end; the others hand back on the way.
    EXPECT_GT(full_order, static_cast<int>(plain) / 2);
    EXPECT_LT(full_order, static_cast<int>(polynomials.size()));
}

// A tripeptide measured (and rounded) from a closed chain; it has eight closures.
TLCMain solved_kernel() {
    const double lengths[9] = {1.4673, 1.3607, 1.5158, 1.4423, 1.5415, 1.5133, 1.3261, 2.7928, 1.4985};
    const double angles[9] = {105.6, 107.478, 122.47, 120.402, 109.845, 111.434, 105.724, 59.126, 78.148};
    const double torsions[3] = {-39.805, 4.509, 142.992};
    TLCMain kernel;
    kernel.set_geometry_and_compute(lengths, angles, torsions);
    return kernel;
}

double eval(const double* c, int degree, double x) {
    double f = 0.0;
    for (int i = degree; i >= 0; --i)
        f = f * x + c[i];
    return f;
}

// Determinant of the 6 x 6 Sylvester matrix by Gaussian elimination.
double sylvester_determinant(const TLCMain& k, double t0) {
    double a[5], b[3];
    for (int i = 0; i < 5; ++i)
        a[i] = eval(k.q_coeffs[i], 4, t0);
    for (int i = 0; i < 3; ++i)
        b[i] = eval(k.r_coeffs[i], 2, t0);
    double m[6][6] = {};
    for (int row = 0; row < 2; ++row)
        for (int j = 0; j < 5; ++j)
            m[row][row + j] = a[4 - j];
    for (int row = 0; row < 4; ++row)
        for (int j = 0; j < 3; ++j)
            m[2 + row][row + j] = b[2 - j];
    double det = 1.0;
    for (int col = 0; col < 6; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 6; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col]))
                pivot = r;
        if (pivot != col) {
            std::swap(m[pivot], m[col]);
            det = -det;
        }
        det *= m[col][col];
        for (int r = col + 1; r < 6; ++r) {
            const double f = m[r][col] / m[col][col];
            for (int q = col; q < 6; ++q)
                m[r][q] -= f * m[col][q];
        }
    }
    return det;
}

struct CommonCase {
    const char* name;
    std::vector<double> coefficients;
    bool shared;  // a near-multiple root at `root`
    double root;
};

class SturmCommonFactor : public ::testing::TestWithParam<CommonCase> {
protected:
    void SetUp() override { sturm::set_root_finder_limits(1e-15, 100, 20); }
};

// A double root, also one that rounding made a close complex pair which the count misses,
// shows as a factor the polynomial nearly shares with its slope; simple roots do not. The
// roots found are the same bits as without the factor.
TEST_P(SturmCommonFactor, ShowsNearMultipleRootsOnly) {
    const auto& c = GetParam();
    double plain[16], with[16];
    std::fill(std::begin(plain), std::end(plain), nan_value);
    std::fill(std::begin(with), std::end(with), nan_value);
    int plain_count = 0, with_count = 0;
    sturm::SturmPolynomial common;
    common.order = -1;
    sturm::solve(16, plain_count, c.coefficients.data(), plain);
    sturm::solve(16, with_count, c.coefficients.data(), with, common);
    ASSERT_EQ(with_count, plain_count);
    EXPECT_EQ(std::memcmp(plain, with, sizeof(double) * plain_count), 0);
    if (!c.shared) {
        EXPECT_EQ(common.order, 0);
        return;
    }
    ASSERT_GE(common.order, 1);
    double value = 0.0, size = 0.0;  // the factor at the root, and its terms at max(1, |root|)
    for (int i = common.order; i >= 0; --i) {
        value = value * c.root + common.coefficients[i];
        size = size * std::max(1.0, std::fabs(c.root)) + std::fabs(common.coefficients[i]);
    }
    EXPECT_LT(std::fabs(value), 1e-6 * size);
}

INSTANTIATE_TEST_SUITE_P(
    Sturm, SturmCommonFactor,
    ::testing::Values(CommonCase{"double_root", from_roots({0.3, 0.3, -1.2, 2.5}, {1.0, 0.5}), true, 0.3},
                      CommonCase{"double_root_far_out", from_roots({4.5, 4.5, -0.7, 1.1}, {2.0}), true, 4.5},
                      CommonCase{"double_root_made_complex", from_roots({-1.2, 2.5}, {1e-14, 1.0}), true, 0.0},
                      CommonCase{"simple_roots", from_roots({-1.5, -0.2, 0.5, 2.0, 3.0}, {1.0}), false, 0.0},
                      CommonCase{"sixteen_roots", from_roots(sixteen_roots()), false, 0.0},
                      CommonCase{"no_real_roots", from_roots({}, {1.0, 4.0, 0.3}), false, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The companion matrix's eigenvalues are the polynomial's roots: real ones, complex pairs
// (the Schur form's 2 x 2 blocks), and all sixteen of a degree-16 polynomial.
TEST(CompanionRoots, AreThePolynomialsRoots) {
    struct Case {
        std::vector<double> real, quadratics;  // roots, and factors x^2 + q (roots +-i sqrt q)
        int order;
    };
    for (const Case& c : {Case{{1.0, -2.0, 3.5}, {}, 3}, Case{{0.5}, {4.0, 0.25}, 5}, Case{{}, {1e-6}, 2},
                          Case{sixteen_roots(), {}, 16}}) {
        std::vector<std::pair<double, double>> expected;
        for (double r : c.real)
            expected.emplace_back(r, 0.0);
        for (double q : c.quadratics)
            expected.emplace_back(0.0, std::sqrt(q)), expected.emplace_back(0.0, -std::sqrt(q));
        const std::vector<double> coefficients = from_roots(c.real, c.quadratics);
        double re[16], im[16];
        tlc::companion_roots(coefficients.data(), c.order, re, im);
        for (const auto& [x, y] : expected) {
            double nearest = std::numeric_limits<double>::infinity();
            for (int k = 0; k < c.order; ++k)
                nearest = std::min(nearest, std::hypot(re[k] - x, im[k] - y));
            EXPECT_LT(nearest, 1e-8 * std::max(1.0, std::hypot(x, y))) << c.order << " " << x << " " << y;
        }
    }
}

// Coefficients that are not finite give roots that are not either, which callers skip.
TEST(CompanionRoots, NotFiniteCoefficientsGiveNoRoots) {
    const double c[4] = {1.0, nan_value, 2.0, 1.0};
    double re[3], im[3];
    tlc::companion_roots(c, 3, re, im);
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(std::isfinite(re[k]));
}

TEST(ClosurePolynomial, IsTheSylvesterResultant) {
    const TLCMain kernel = solved_kernel();
    ASSERT_EQ(kernel.closure_count, 8);
    EXPECT_GE(kernel.poly[16], 0.0);
    double sign = 0.0;
    for (double t0 : {-3.0, -0.7, 0.0, 0.4, 1.3, 2.9}) {
        const double det = sylvester_determinant(kernel, t0);
        const double value = eval(kernel.poly, 16, t0);
        if (sign == 0.0)
            sign = value * det < 0.0 ? -1.0 : 1.0;
        EXPECT_NEAR(value, sign * det, 1e-9 * std::max(std::fabs(det), 1e-12)) << "t0 = " << t0;
    }
}

TEST(ClosurePolynomial, VanishesOnEveryClosure) {
    const TLCMain kernel = solved_kernel();
    double scale = 0.0;
    for (double c : kernel.poly)
        scale = std::max(scale, std::fabs(c));
    double roots[16];
    int count = 0;
    sturm::solve(16, count, kernel.poly, roots);
    ASSERT_GE(count, kernel.closure_count);
    for (int i = 0; i < count; ++i) {
        const double t0 = roots[i];
        const double t2 = kernel.tangent2_from_root(t0);
        const double t1 = kernel.tangent3_from_roots(t0, t2);
        // Joint conditions G_0(t1, t0), G_1(t2, t1), G_2(t0, t2) in their row form.
        const double x[3] = {t0, t2, t0}, y[3] = {t1, t1, t2};
        for (int j = 0; j < 3; ++j) {
            const double g = eval(kernel.C0[j], 2, x[j]) + eval(kernel.C1[j], 2, x[j]) * y[j] +
                             eval(kernel.C2[j], 2, x[j]) * y[j] * y[j];
            EXPECT_NEAR(g / ((1 + x[j] * x[j]) * (1 + y[j] * y[j])), 0.0, 1e-8) << "root " << i << " joint " << j;
        }
    }
}

TEST(ClosureWindow, ConeWiderThanTheAngleOpensTheWindowToItsMinimum) {
    TLCMain kernel;
    const double lengths[6] = {1.5, 1.3, 1.4, 1.5, 1.3, 1.4};
    const double angles[7] = {1.9, 2.0, 2.1, 0.2, 2.0, 2.1, 1.9};  // 0.2 rad at CA2
    std::copy(lengths, lengths + 6, kernel.work_lengths);
    std::copy(angles, angles + 7, kernel.work_angles);
    kernel.work_torsions[0] = 3.0;
    kernel.work_torsions[1] = -2.5;
    kernel.setup_closure_frame();
    ASSERT_GT(kernel.xi[1] + kernel.eta[1], angles[3]);
    const double a = kernel.len_aa[1], b = kernel.len_aa[2];
    EXPECT_DOUBLE_EQ(kernel.window_min_sq, a * a + b * b - 2.0 * a * b);
}

TEST(ClosureWindow, UpperBoundIsTheFullStretchPastPi) {
    TLCMain kernel;
    const double lengths[6] = {1.5, 1.3, 1.4, 1.5, 1.3, 1.4};
    const double angles[7] = {1.9, 2.0, 2.1, 3.0, 2.0, 2.1, 1.9};
    std::copy(lengths, lengths + 6, kernel.work_lengths);
    std::copy(angles, angles + 7, kernel.work_angles);
    kernel.work_torsions[0] = 3.0;
    kernel.work_torsions[1] = -2.5;
    kernel.setup_closure_frame();
    ASSERT_GT(kernel.xi[1] + kernel.eta[1] + angles[3], 3.141592653589793);
    const double a = kernel.len_aa[1], b = kernel.len_aa[2];
    EXPECT_DOUBLE_EQ(kernel.window_max_sq, (a + b) * (a + b));
}

TEST(TLCMain, OutsideTheWindowGivesNoClosureAndNoRejection) {
    const double lengths[9] = {1.52, 1.33, 1.46, 1.53, 1.32, 1.47, 1.51, 9.0, 1.45};  // C3-N1 far too long
    const double angles[9] = {111.0, 116.5, 121.0, 109.5, 117.0, 122.0, 112.0, 115.0, 120.0};
    const double torsions[3] = {176.0, -172.0, 169.0};
    TLCMain kernel;
    EXPECT_EQ(kernel.set_geometry_and_compute(lengths, angles, torsions), 0);
    EXPECT_EQ(kernel.closure_count, 0);
    EXPECT_FALSE(kernel.rejected);
}

TEST(TLCMain, CopiedKernelKeepsItsClosures) {
    const TLCMain kernel = solved_kernel();
    TLCMain copy = kernel;
    ASSERT_EQ(copy.closure_count, kernel.closure_count);
    for (int s = 0; s < kernel.closure_count; ++s)
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(copy.solution_c[s][r][j], kernel.solution_c[s][r][j]);
}

// A kernel keeps what it computed of the bond angles for the next computation: reused on
// other angles (a zero of either sign, a NaN), it must give the bits of a fresh kernel.
TEST(TLCMain, ReusedKernelGivesTheBitsOfAFreshOne) {
    const double lengths[9] = {1.4673, 1.3607, 1.5158, 1.4423, 1.5415, 1.5133, 1.3261, 2.7928, 1.4985};
    const double first[9] = {105.6, 107.478, 122.47, 120.402, 109.845, 111.434, 105.724, 59.126, 78.148};
    const double torsions[3] = {-39.805, 4.509, 142.992};
    std::vector<std::vector<double>> angle_sets = {std::vector<double>(first, first + 9)};
    for (int k : {1, 4, 7, 8, 0, 3}) {  // one slot moved at a time: the others stay known
        angle_sets.push_back(angle_sets.back());
        angle_sets.back()[k] += 0.5;
    }
    angle_sets.push_back(angle_sets.back());
    angle_sets.back()[2] = 0.0;
    angle_sets.push_back(angle_sets.back());
    angle_sets.back()[2] = -0.0;
    angle_sets.push_back(angle_sets.back());
    angle_sets.back()[5] = nan_value;
    angle_sets.push_back(angle_sets.front());
    TLCMain reused;
    for (std::size_t i = 0; i < angle_sets.size(); ++i) {
        TLCMain fresh;
        const int count = fresh.set_geometry_and_compute(lengths, angle_sets[i].data(), torsions);
        ASSERT_EQ(reused.set_geometry_and_compute(lengths, angle_sets[i].data(), torsions), count) << "set " << i;
        if (count > 0) {  // else the computation may stop before the polynomial
            EXPECT_EQ(std::memcmp(reused.poly, fresh.poly, sizeof fresh.poly), 0) << "set " << i;
        }
        EXPECT_EQ(std::memcmp(reused.solution_c, fresh.solution_c, count * sizeof fresh.solution_c[0]), 0) << "set " << i;
        if (std::isnan(angle_sets[i][5])) {
            EXPECT_EQ(count, 0);
        }
    }
}

}  // namespace

// The acceptance shortcut must give the verdict of the angle test itself: arms at an
// angle of theta +- 0.01 + offset, of very different lengths.
TEST(TLCMain, AcceptanceByCosineAgreesWithTheAngleTest) {
    struct Case {
        double theta, offset, n_length, c_length;
        int expected;  // -1: left to the angle test
    };
    const Case cases[] = {
        {1.9, 0.0, 1.0, 1.0, 1},          {1.9, -0.0099, 1e-60, 1e40, 1},
        {1.9, 0.0099, 1.5, 2.0, 1},       {1.9, 0.0101, 1.5, 2.0, 0},
        {1.9, -0.0101, 1.5, 2.0, 0},      {1.9, 0.01 - 1e-9, 1.0, 1.0, 1},
        {1.9, 0.01 + 1e-9, 1.0, 1.0, 0},  {1.9, -0.01 + 1e-9, 1.0, 1.0, 1},
        {1.9, -0.01 - 1e-9, 1.0, 1.0, 0}, {1.9, 0.01 - 1e-14, 1.0, 1.0, -1},
        {1.9, 0.01 + 1e-14, 1.0, 1.0, -1}, {0.15, 0.005, 1.0, 3.0, 1},
        {2.99, -0.02, 1.0, 3.0, 0},       {0.05, 0.0, 1.0, 1.0, -1},
        {3.1, 0.0, 1.0, 1.0, -1},         {1.9, 0.0, 1e-110, 1.0, -1},
        {1.9, 0.0, 1.0, 1e110, -1},       {1.9, 0.0, 0.0, 1.0, -1},
    };
    for (const Case& c : cases) {
        const double angle = c.theta + c.offset;
        const double unit[3] = {0.6, 0.8, 0.0}, across[3] = {-0.8, 0.6, 0.0};
        double to_n[3], to_c[3];
        for (int i = 0; i < 3; ++i) {
            to_n[i] = c.n_length * unit[i];
            to_c[i] = c.c_length * (std::cos(angle) * unit[i] + std::sin(angle) * across[i]);
        }
        const int verdict = tlc::acceptance_by_cosine(to_n, to_c, c.theta, std::cos(c.theta));
        EXPECT_EQ(verdict, c.expected) << "theta " << c.theta << " offset " << c.offset;
        if (verdict >= 0) {
            EXPECT_EQ(verdict == 1, std::fabs(angle - c.theta) < tlc::acceptance_tolerance);
        }
    }
    const double nan_arm[3] = {nan_value, 0.0, 1.0}, arm[3] = {1.0, 0.0, 0.0};
    EXPECT_EQ(tlc::acceptance_by_cosine(nan_arm, arm, 1.9, std::cos(1.9)), -1);
    EXPECT_EQ(tlc::acceptance_by_cosine(arm, arm, nan_value, nan_value), -1);
}

// Angles a hair from 0 and pi, where planar rings lie: acos of their cosine would keep only
// half the digits.
TEST(KernelGeometry, AnglesNearZeroAndPiKeepEveryDigit) {
    for (double angle : {1e-9, 3e-6, 0.5, 2.0, tlc::pi - 3e-6, tlc::pi - 1e-9}) {
        const double u[3] = {1.0, 0.0, 0.0}, v[3] = {std::cos(angle), std::sin(angle), 0.0};
        EXPECT_NEAR(tlc::bond_angle(u, v), angle, 1e-15 * (1.0 + angle));
        // Bonds x, then y, then a turn of `angle` about y.
        const double r1[3] = {1.0, 0.0, 0.0}, r2[3] = {0.0, 1.0, 0.0};
        const double r3[3] = {-std::cos(angle), 0.0, -std::sin(angle)};
        EXPECT_NEAR(std::fabs(tlc::dihedral_angle(r1, r2, r3)), angle, 1e-15 * (1.0 + angle));
    }
}

// Joint 0's coefficients built singular, so that it holds whatever tau1 where tau0 = 0.7:
// of rank 1 (its condition factors) and of rank 2 (its null vector the powers of 0.7).
// Joints 1 and 2 are generic: some triples at that tau0 must close them as well (others
// take the nearest rotation where a joint has no solution). Generic coefficients give none.
TEST(FreeRotations, SingularJointGivesItsSharedRotation) {
    const double at = 0.7;
    const double powers[3] = {(1.0 + std::cos(at)) / 2.0, std::sin(at) / 2.0, (1.0 - std::cos(at)) / 2.0};
    const double others[3][3] = {{0.3, -1.1, 0.4}, {-0.7, 0.2, 0.9}, {0.5, 0.8, -0.6}};
    double across[3][3];  // rows orthogonal to the powers of 0.7
    for (int a = 0; a < 3; ++a)
        tlc::cross_product(powers, others[a], across[a]);
    const double u[3] = {1.0, -0.5, 0.3};
    for (int rank : {1, 2, 3}) {
        double c[3][3][3];  // c[k][i][m]: C_k, joint i, power m of its row rotation
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m) {
                c[k][0][m] = rank == 1 ? u[k] * across[0][m] : rank == 2 ? across[k][m] : others[k][m] + (k == m);
                c[k][1][m] = others[(k + 1) % 3][m] + 0.25 * (k == m);
                c[k][2][m] = others[(k + 2) % 3][(m + 1) % 3] - 0.5 * (k == m);
            }
        const tlc::JointRows rows = {c[0], c[1], c[2]};
        double found[24][3];
        const int count = tlc::free_rotations(rows, 1e-3, found, 24);
        if (rank == 3) {
            EXPECT_EQ(count, 0);
            continue;
        }
        int closed = 0;
        for (int i = 0; i < count; ++i) {
            if (std::fabs(std::remainder(found[i][0] - at, 2.0 * tlc::pi)) > 1e-12)
                continue;  // of rank 1, tau1 may be the shared one instead
            bool holds = true;
            for (int joint : {1, 2}) {
                double scale;
                const double value = tlc::joint_condition(rows, joint, found[i], scale);
                holds = holds && std::fabs(value) < 1e-12 * scale;
            }
            closed += holds ? 1 : 0;
            for (double tau1 : {-2.0, 0.1, 1.3}) {  // joint 0 holds whatever tau1
                const double tau[3] = {at, tau1, found[i][2]};
                double scale;
                const double value = tlc::joint_condition(rows, 0, tau, scale);
                EXPECT_LT(std::fabs(value), 1e-12 * scale) << "rank " << rank;
            }
        }
        EXPECT_GT(closed, 0) << "rank " << rank;
    }
}
