// The array forms of the frame arithmetic, the dihedral and the written-out LU inverse give the
// bits of the uBLAS expressions they replaced, on random input and on zeros, infinities and NaNs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <boost/numeric/ublas/lu.hpp>
#include <gtest/gtest.h>

#include "utils/frame_arrays.h"
#include "utils/geometry.h"

namespace {

// ---- the uBLAS forms, as the code had them ----

Vec3 ublas_orthonormal_cross(Vec3& a, Vec3& b) {
    a /= ublas::norm_2(a);
    b -= ublas::inner_prod(a, b) * a;
    b /= ublas::norm_2(b);
    return cross(a, b);
}

Mat3 ublas_frame3(const Vec3& pc, const Vec3& pa, const Vec3& pb) {
    // The frame's columns are the two edges from pc after orthonormalisation, followed by their
    // cross product.
    Vec3 e1 = pa - pc, e2 = pb - pc;
    const Vec3 e3 = ublas_orthonormal_cross(e1, e2);
    Mat3 f;
    for (int i = 0; i < 3; ++i) {
        f(i, 0) = e1[i];
        f(i, 1) = e2[i];
        f(i, 2) = e3[i];
    }
    return f;
}

Vec3 ublas_place(const Mat3& current, const Mat3& inverse, const Vec3& u, double length, const Vec3& centre) {
    // The placed point is centre + length * (current * inverse) * u.
    const Mat3 r = ublas::prod(current, inverse);
    return centre + length * Vec3(ublas::prod(r, u));
}

Vec3 ublas_reject(const Vec3& v, const Vec3& b) {
    // v loses its component along b and is then normalised. A zero b or a v parallel to b gives a
    // division by zero, which the array form must reproduce bit for bit.
    Vec3 r = v - (ublas::inner_prod(b, v) / ublas::inner_prod(b, b)) * b;
    return r / ublas::norm_2(r);
}

double ublas_dihedral(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    const Vec3 b = p2 - p1;
    const Vec3 v = ublas_reject(p0 - p1, b);
    const Vec3 w = ublas_reject(p3 - p2, b);
    const double sine = ublas::inner_prod(v, cross(b, w)) / ublas::norm_2(b);
    // With |sine| as the first argument, atan2 gives theta in [0, pi]. The sign of sine then sets
    // the sign of the result.
    const double theta = std::atan2(std::fabs(sine), ublas::inner_prod(v, w));
    return sine < 0.0 ? -theta : theta;
}

template <typename M>
M ublas_inverse(const M& matrix) {
    M lu(matrix);
    ublas::permutation_matrix<std::size_t> pm(lu.size1());
    // The singular-row index from lu_factorize is not looked at, so singular input still goes
    // through substitution. Those infinities and NaNs are part of what the written-out inverse is
    // compared against.
    ublas::lu_factorize(lu, pm);
    M inverse = ublas::identity_matrix<double>(lu.size1());
    ublas::lu_substitute(lu, pm, inverse);
    return inverse;
}

// ---- inputs ----

std::uint64_t bits(double x) {
    std::uint64_t b;
    // memcpy reinterprets the double's bits, which tells -0.0 apart from 0.0 and separates NaN
    // payloads, neither of which == does.
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The same bits, or both NaN: which NaN comes out of an operation on two NaNs depends on the
// operand order the compiler picks for a commutative operation, in either form.
::testing::AssertionResult same(const double* got, const double* expected, int n, int item) {
    for (int i = 0; i < n; ++i)
        if (bits(got[i]) != bits(expected[i]) && !(std::isnan(got[i]) && std::isnan(expected[i])))
            return ::testing::AssertionFailure()
                   << "item " << item << ", entry " << i << ": " << got[i] << " vs " << expected[i];
    return ::testing::AssertionSuccess();
}

// Mostly ordinary numbers of mixed sizes; now and then an exact zero of either sign, a repeated
// value, a small integer, an infinity or a NaN, so that pivots tie, vanish and overflow.
struct Draw {
    // The fixed seed makes every run draw the same inputs.
    std::mt19937_64 engine{20261214};
    double operator()(double special_share) {
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        // u * 0.5 + 0.5 maps u from [-1, 1) to [0, 1). A share of 0.0 therefore never yields a
        // special value.
        if (unit(engine) * 0.5 + 0.5 < special_share) {
            switch (engine() % 7) {
            case 0: return 0.0;
            case 1: return -0.0;
            // This case yields one of the integers -2 to 2.
            case 2: return static_cast<double>(static_cast<int>(engine() % 5) - 2);
            case 3: return std::numeric_limits<double>::infinity();
            case 4: return -std::numeric_limits<double>::infinity();
            case 5: return std::numeric_limits<double>::quiet_NaN();
            default: return 1e-300;
            }
        }
        // Ordinary values are a uniform number in (-1, 1) scaled by 10^k, with k from -3 to 3.
        return unit(engine) * std::pow(10.0, static_cast<int>(engine() % 7) - 3);
    }
    Vec3 vec(double special_share) {
        // The three draws are separate statements because the order in which function arguments
        // are evaluated is unspecified, and that would make x, y and z depend on the compiler.
        const double x = (*this)(special_share), y = (*this)(special_share);
        return make_vec3(x, y, (*this)(special_share));
    }
};

TEST(FrameArrays, FramesPlacementAndDihedralsMatchUblas) {
    Draw draw;
    for (int item = 0; item < 200000; ++item) {
        // One item in four gets special values, with a share of 0.2.
        const double special = item % 4 == 0 ? 0.2 : 0.0;
        const Vec3 pc = draw.vec(special), pa = draw.vec(special), pb = draw.vec(special);
        // Coincident and collinear points now and then.
        const Vec3 qa = item % 11 == 0 ? pc : pa;
        const Vec3 qb = item % 13 == 0 ? Vec3(2.0 * qa - pc) : pb;

        // Each form gets its own copies, because both change their inputs.
        Vec3 a = qa, b = qb, a2 = qa, b2 = qb;
        const Vec3 expected = ublas_orthonormal_cross(a, b);
        double c[3];
        Frames::orthonormal_cross3(&a2[0], &b2[0], c);
        ASSERT_TRUE(same(c, &expected[0], 3, item));
        ASSERT_TRUE(same(&a2[0], &a[0], 3, item));
        ASSERT_TRUE(same(&b2[0], &b[0], 3, item));

        const Mat3 f = ublas_frame3(pc, qa, qb);
        double g[9];
        Frames::frame3(&pc[0], &qa[0], &qb[0], g);
        ASSERT_TRUE(same(g, &f.data()[0], 9, item));

        const Vec3 po = draw.vec(special);
        double h[16];
        Frames::frame4(&pc[0], &qa[0], &qb[0], &po[0], h);
        for (int i = 0; i < 3; ++i) {
            // Row i of the 4x4 frame holds row i of the 3x3 frame followed by po[i]. The fourth
            // row must be exactly 0, 0, 0, 1.
            ASSERT_TRUE(same(h + 4 * i, &f.data()[3 * i], 3, item));
            ASSERT_TRUE(same(h + 4 * i + 3, &po[i], 1, item));
        }
        const double last_row[4] = {0.0, 0.0, 0.0, 1.0};
        ASSERT_TRUE(same(h + 12, last_row, 4, item));

        const double dihedral = Utils::get_dihedral(qa, pc, qb, po);
        const double expected_dihedral = ublas_dihedral(qa, pc, qb, po);
        ASSERT_TRUE(same(&dihedral, &expected_dihedral, 1, item));

        Mat3 inverse;
        for (int k = 0; k < 9; ++k)
            inverse.data()[k] = draw(special);
        const Vec3 u = draw.vec(special);
        const double length = draw(special);
        const Vec3 placed = ublas_place(f, inverse, u, length, pc);
        double r[9], out[3];
        // The frame is multiplied by a random matrix, and the result places u from pc. This
        // matches ublas_place on the same inputs.
        Frames::multiply3(g, &inverse.data()[0], r);
        Frames::place3(r, &u[0], length, &pc[0], out);
        ASSERT_TRUE(same(out, &placed[0], 3, item));
    }
}

template <typename M>
void check_inverses(int count, Draw& draw) {
    // n comes from the bounded type's size: 3 for Mat3 and 4 for Mat4.
    constexpr std::size_t n = M::max_size1;
    for (int item = 0; item < count; ++item) {
        M m;
        const double special = item % 3 == 0 ? 0.3 : 0.0;
        for (std::size_t k = 0; k < n * n; ++k)
            m.data()[k] = draw(special);
        // Rank-deficient and permuted-identity matrices now and then.
        if (item % 17 == 0)
            for (std::size_t j = 0; j < n; ++j)
                m(n - 1, j) = m(0, j);
        if (item % 19 == 0) {
            // Every 19th matrix is a permuted diagonal: one ordinary entry per row, with the
            // column shifted by item. This makes LU pivot by row swaps.
            m = ublas::zero_matrix<double>(n, n);
            for (std::size_t i = 0; i < n; ++i)
                m(i, (i + static_cast<std::size_t>(item)) % n) = draw(0.0);
        }
        const M expected = ublas_inverse(m);
        const M got = Utils::invert_matrix(m);
        ASSERT_TRUE(same(&got.data()[0], &expected.data()[0], static_cast<int>(n * n), item));
    }
}

TEST(FrameArrays, LuInverseMatchesUblas) {
    Draw draw;
    // One Draw serves both calls, so the 4x4 matrices get a different stretch of the random
    // sequence than the 3x3 ones.
    check_inverses<Mat3>(300000, draw);
    check_inverses<Mat4>(300000, draw);
}

TEST(FrameArrays, RoughAcosStaysWellInsideItsBound) {
    double worst = 0.0;
    const auto check = [&worst](double x) { worst = std::max(worst, std::abs(Frames::rough_acos(x) - std::acos(x))); };
    // The check covers 4,000,001 evenly spaced points across [-1, 1], endpoints included.
    for (int i = -2000000; i <= 2000000; ++i)
        check(i / 2000000.0);
    // Points approach 1 and -1 from inside, with d growing 1% per step from 1e-17. For d below
    // about 1.1e-16, 1 - d rounds to exactly 1.0.
    for (double d = 1e-17; d < 1.0; d *= 1.01) {
        check(1.0 - d);
        check(-1.0 + d);
    }
    check(0.99999999999);
    check(-0.99999999999);
    // The largest error found must stay under a tenth of the declared bound.
    EXPECT_LT(worst, Frames::rough_acos_error / 10);
}

}  // namespace
