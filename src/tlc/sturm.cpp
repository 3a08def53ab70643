// Sturm-sequence root isolation, regula falsi and bisection refinement.
#include "tlc/sturm.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "tlc/instruction_set.h"

// The lane helpers of the kernels are always inlined, so no vector crosses a call
// boundary whose convention the baseline build would change.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace sturm {

double root_tolerance = 1e-15;
int max_bisection_steps = 100;
int max_regula_falsi_steps = 20;

namespace {

// Remainder coefficients below this are rounding noise of the division.
constexpr double negligible_remainder = 1e-18;
// Bracketing stops after this many factors of 10 (|x| up to 1e32).
constexpr int max_bracket_powers = 32;

// Member k = remainder of u by v (leading coefficient +1 or -1); returns its order.
// For one j the updates below position m + j are independent of each other, so they
// run in ascending order, which vectorises without reversing lanes.
int remainder_member(const SturmPolynomial& u, const SturmPolynomial& v, SturmPolynomial& r) {
    const int a = u.order, m = v.order, d = a - m;
    double* __restrict out = r.coefficients;
    const double* __restrict divisor = v.coefficients;
    for (int i = 0; i <= a; ++i)
        out[i] = u.coefficients[i];
    if (divisor[m] < 0.0) {
        for (int k = d - 1; k >= 0; k -= 2)
            out[k] = -out[k];
        for (int j = d; j >= 0; --j) {
            const double top = out[m + j];
            for (int i = j; i < m + j; ++i)
                out[i] = -out[i] - top * divisor[i - j];
        }
    } else {
        for (int j = d; j >= 0; --j) {
            const double top = out[m + j];
            for (int i = j; i < m + j; ++i)
                out[i] -= top * divisor[i - j];
        }
    }
    int k = m - 1;
    for (; k >= 0 && std::fabs(out[k]) < negligible_remainder; --k)
        out[k] = 0.0;
    return k < 0 ? 0 : k;
}

// Members k, k + 1, ... up to the constant one; returns the index of the last member.
int finish_chain(SturmPolynomial* chain, int k) {
    for (;; ++k) {
        SturmPolynomial& r = chain[k];
        r.order = remainder_member(chain[k - 2], chain[k - 1], r);
        if (r.order == 0)
            break;
        const double lead = -std::fabs(r.coefficients[r.order]);
        for (int i = 0; i <= r.order; ++i)
            r.coefficients[i] /= lead;
    }
    chain[k].coefficients[0] = -chain[k].coefficients[0];
    return k;
}

}  // namespace

void set_root_finder_limits(const double& tolerance, const int& bisection_steps, const int& regula_falsi_steps) {
    root_tolerance = tolerance;
    max_bisection_steps = bisection_steps;
    max_regula_falsi_steps = regula_falsi_steps;
}

double horner_value(int order, const double* coefficients, double x) {
    double f = coefficients[order];
    for (int i = order - 1; i >= 0; --i)
        f = x * f + coefficients[i];
    return f;
}

// Branch-free: the signs follow no pattern a predictor could learn.
int count_real_roots(int last, const SturmPolynomial* chain, int& changes_minus_inf, int& changes_plus_inf) {
    changes_minus_inf = 0;
    changes_plus_inf = 0;
    double previous = chain[0].coefficients[chain[0].order];
    for (int i = 1; i <= last; ++i) {
        const double f = chain[i].coefficients[chain[i].order];
        changes_plus_inf += static_cast<int>(previous == 0.0) | static_cast<int>(previous * f < 0.0);
        previous = f;
    }
    previous = chain[0].coefficients[chain[0].order];
    if (chain[0].order & 1)
        previous = -previous;
    for (int i = 1; i <= last; ++i) {
        const double f = (chain[i].order & 1) != 0 ? -chain[i].coefficients[chain[i].order]
                                                   : chain[i].coefficients[chain[i].order];
        changes_minus_inf += static_cast<int>(previous == 0.0) | static_cast<int>(previous * f < 0.0);
        previous = f;
    }
    return changes_minus_inf - changes_plus_inf;
}

int count_sign_changes(int last, const SturmPolynomial* chain, double x) {
    int changes = 0;
    double previous = horner_value(chain[0].order, chain[0].coefficients, x);
    for (int i = 1; i <= last; ++i) {
        const double f = horner_value(chain[i].order, chain[i].coefficients, x);
        if (previous == 0.0 || previous * f < 0.0)
            ++changes;
        previous = f;
    }
    return changes;
}

int refine_root_regula_falsi(int order, const double* coefficients, double a, double b, double& root) {
    double fa = horner_value(order, coefficients, a);
    double fb = horner_value(order, coefficients, b);
    if (fa * fb > 0.0 || max_regula_falsi_steps <= 0)
        return 0;
    double previous = fa;
    for (int step = 0; step < max_regula_falsi_steps; ++step) {
        double x = (a * fb - b * fa) / (fb - fa);
        if (x < a || x > b)
            x = (a + b) * 0.5;
        const double fx = horner_value(order, coefficients, x);
        if (std::fabs(x) > root_tolerance) {
            if (std::fabs(fx / x) < root_tolerance) {
                root = x;
                return 1;
            }
        } else if (std::fabs(fx) < root_tolerance) {
            root = x;
            return 1;
        }
        // Illinois step: halve the stale end's value so it cannot stall the bracket.
        if (fa * fx < 0.0) {
            b = x;
            fb = fx;
            if (previous * fx > 0.0)
                fa /= 2.0;
        } else {
            a = x;
            fa = fx;
            if (previous * fx > 0.0)
                fb /= 2.0;
        }
        previous = fx;
    }
    return 0;
}

void report_bisection_overflow(std::FILE* stream, double min, double max, double diff, int nroot, int n1, int n2) {
    std::fprintf(stream, "sbisect: overflow min %f max %f\t\t\t\t\tdiff %e nroot %d n1 %d n2 %d\n", min, max, diff,
                 nroot, n1, n2);
}

// The isolation and refinement kernels, for the baseline instruction set and for AVX2.
namespace plain {
constexpr bool wide_lanes = false;
#include "tlc/sturm_lanes.inc"
}  // namespace plain

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr bool wide_lanes = true;
#include "tlc/sturm_lanes.inc"

// The chain of a full-order polynomial when every remainder is one order lower than its
// divisor, the usual case. The steps are unrolled per order and the values the next member
// waits for (its divisor's two top coefficients after the leading +-1) skip the round trip
// through memory: one step's division is the latency that bounds the chain. Each
// coefficient takes the same operations as in remainder_member, so the bits are the
// same; a step that would trim more than its top coefficient, or meets an inf or NaN
// (whose signs and payloads could follow the operand order), hands over to finish_chain.
namespace {

typedef double Half __attribute__((vector_size(16)));
typedef long long HalfBits __attribute__((vector_size(16)));

constexpr long long sign_bit = static_cast<long long>(0x8000000000000000ull);

// x, negated when sign is sign_bit; in the vector unit, so no value leaves it.
inline __attribute__((always_inline)) double flip_sign(double x, long long sign) {
    const HalfBits bits = (HalfBits)Half{x, 0.0} ^ HalfBits{sign, 0};
    return ((Half)bits)[0];
}

inline __attribute__((always_inline)) Lanes flip_signs(Lanes x, long long sign) {
    return (Lanes)((LaneBits)x ^ LaneBits{sign, sign, sign, sign});
}

// chain[k] from u = chain[k - 2] (order M + 1) and v = chain[k - 1] (order M), whose top
// coefficients below the leading one are `second` and `third`. `sign` is sign_bit when v's
// leading coefficient is -1; u's leading coefficient is -1 when `top_sign` is, +1 otherwise
// (flipping the sign is then the product, as no operand is NaN), except that the first
// step (u the polynomial itself) multiplies by `top`.
template <int M, bool first>
__attribute__((noinline)) int chain_step(SturmPolynomial* chain, int k, double top, long long top_sign,
                                          long long sign, double second, double third) {
    constexpr int vectors = (M + 3) / 4;  // remainder lanes 0 .. M - 1
    const double* u = chain[k - 2].coefficients;
    const double* v = chain[k - 1].coefficients;
    double* r = chain[k].coefficients;
    const auto times_top = [&](double x) { return first ? top * x : flip_sign(x, top_sign); };
    const double top0 = flip_sign(u[M], sign) - times_top(second);
    Lanes t[vectors];
    Lanes non_finite = splat(0.0);  // NaN in a lane where some remainder lane is inf or NaN
#pragma GCC unroll 4
    for (int j = 0; j < vectors; ++j) {
        const Lanes vj = load(v + 4 * j);
        const Lanes below = j == 0 ? __builtin_shuffle(vj, LaneBits{0, 0, 1, 2}) : load(v + 4 * j - 1);
        Lanes product = first ? splat(top) * below : flip_signs(below, top_sign);
        if (j == 0)  // coefficient 0 has no term from the higher quotient coefficient
            product = (Lanes)((LaneBits)product & LaneBits{0, -1, -1, -1});
        t[j] = flip_signs(flip_signs(load(u + 4 * j), sign) - product, sign) - splat(top0) * vj;
        Lanes difference = t[j] - t[j];
        if (j == vectors - 1 && M % 4 != 0)
            difference = (Lanes)((LaneBits)difference & LaneBits{-1, M % 4 > 1 ? -1 : 0, M % 4 > 2 ? -1 : 0, 0});
        non_finite += difference;
    }
    if (any_lane((LaneBits)(non_finite != non_finite)))
        return finish_chain(chain, k);
    if constexpr (M == 1) {
        chain[k].order = 0;
        r[0] = -(std::fabs(t[0][0]) < negligible_remainder ? 0.0 : t[0][0]);
        return k;
    } else {
        const double leading = flip_sign(flip_sign(u[M - 1], sign) - times_top(third), sign) - top0 * second;
        const double magnitude = std::fabs(leading);
        if (!(magnitude >= negligible_remainder))
            return finish_chain(chain, k);
        chain[k].order = M - 1;
        const double lead = -magnitude;
        const long long next_sign = leading > 0.0 ? sign_bit : 0;
        // Lanes 0 .. M - 2 are divided (two of them in a half vector when no more are left),
        // those the next step waits for first; the leading one is +-1.
        constexpr int divided = (M + 2) / 4, top_lanes = M - 1 - 4 * (divided - 1);
        constexpr int j2 = (M - 2) / 4, j3 = M >= 3 ? (M - 3) / 4 : j2;
        Lanes w[vectors];
        const auto divide = [&](int j) {
            if (j == divided - 1 && top_lanes <= 2) {
                const Half h = Half{t[j][0], t[j][1]} / Half{lead, lead};
                w[j] = Lanes{h[0], h[1], 0.0, 0.0};
            } else {
                w[j] = t[j] / splat(lead);
            }
        };
        divide(j2);
        if constexpr (j3 != j2)
            divide(j3);
#pragma GCC unroll 4
        for (int j = divided - 1; j >= 0; --j)
            if (j != j2 && j != j3)
                divide(j);
        const double unit = flip_sign(1.0, next_sign);
        if constexpr ((M - 1) % 4 == 0)
            w[vectors - 1] = splat(unit);
        else
            w[vectors - 1][(M - 1) % 4] = unit;
#pragma GCC unroll 4
        for (int j = 0; j < vectors; ++j)
            store(r + 4 * j, w[j]);
        // (With M = 2 there is no third coefficient; the last step does not read it.)
        return chain_step<M - 1, false>(chain, k + 1, 0.0, sign, next_sign, w[j2][(M - 2) % 4], w[j3][(M + 1) % 4]);
    }
}

}  // namespace

int full_order_chain(SturmPolynomial* chain, double scale) {
    ClearUpperOnExit clear_upper;
    const double* p = chain[0].coefficients;
    double* derivative = chain[1].coefficients;
    for (int j = 0; j < 4; ++j)
        store(derivative + 4 * j,
              Lanes{4.0 * j + 1, 4.0 * j + 2, 4.0 * j + 3, 4.0 * j + 4} * load(p + 1 + 4 * j) / splat(scale));
    return chain_step<max_order - 1, true>(chain, 2, p[max_order], 0, derivative[max_order - 1] < 0.0 ? sign_bit : 0,
                                           derivative[max_order - 2], derivative[max_order - 3]);
}
}  // namespace avx2
#pragma GCC pop_options

int make_sturm_chain(int order, SturmPolynomial* chain) {
    const double* p = chain[0].coefficients;
    chain[0].order = order;
    chain[1].order = order - 1;
    const double scale = std::fabs(order * p[order]);
    if (order == max_order && tlc::use_avx2_kernels())
        return avx2::full_order_chain(chain, scale);
    for (int i = 1; i <= order; ++i)
        chain[1].coefficients[i - 1] = i * p[i] / scale;
    return finish_chain(chain, 2);
}

void sbisect(int last, const SturmPolynomial* chain, double min, double max, int changes_min, int changes_max,
             double* roots, int first_slot) {
    if (tlc::use_avx2_kernels())
        avx2::bisect(last, chain, min, max, changes_min, changes_max, roots, first_slot);
    else
        plain::bisect(last, chain, min, max, changes_min, changes_max, roots, first_slot);
}

void solve(int order, int& root_count, const double* coefficients, double* roots) {
    // A zero leading coefficient would divide by zero in the chain: lower the order.
    while (order > 0 && coefficients[order] == 0.0)
        --order;
    if (order <= 0) {
        root_count = 0;  // a constant, also the zero polynomial, has no isolated root
        return;
    }
    SturmPolynomial chain[chain_capacity];
    for (int i = 0; i <= order; ++i)
        chain[0].coefficients[i] = coefficients[i];
    const int last = make_sturm_chain(order, chain);
    root_count = tlc::use_avx2_kernels() ? avx2::find_roots(last, chain, roots) : plain::find_roots(last, chain, roots);
}

}  // namespace sturm
