// Sturm-sequence root isolation, regula falsi and bisection refinement.
#include "tlc/sturm.h"

#include <algorithm>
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
    // Both ends in one pass: each member's leading coefficient is read once.
    int plus_changes = 0, minus_changes = 0;
    double plus = chain[0].coefficients[chain[0].order], minus = chain[0].order & 1 ? -plus : plus;
    for (int i = 1; i <= last; ++i) {
        const double f = chain[i].coefficients[chain[i].order], g = chain[i].order & 1 ? -f : f;
        plus_changes += static_cast<int>(plus == 0.0) | static_cast<int>(plus * f < 0.0);
        minus_changes += static_cast<int>(minus == 0.0) | static_cast<int>(minus * g < 0.0);
        plus = f, minus = g;
    }
    changes_plus_inf = plus_changes;
    changes_minus_inf = minus_changes;
    return minus_changes - plus_changes;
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

// The isolation and refinement kernels, for the baseline instruction set and, on x86-64,
// for AVX2; other processors have the baseline build alone.
namespace plain {
constexpr bool wide_lanes = false;
#include "tlc/sturm_lanes.inc"
}  // namespace plain

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr bool wide_lanes = true;
#include "tlc/sturm_lanes.inc"
#include "tlc/sturm_full_order_chain.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

int make_sturm_chain(int order, SturmPolynomial* chain) {
    const double* p = chain[0].coefficients;
    chain[0].order = order;
    chain[1].order = order - 1;
    const double scale = std::fabs(order * p[order]);
#if defined(__x86_64__)
    if (order == max_order && tlc::use_avx2_kernels())
        return avx2::full_order_chain(chain, scale);
#endif
    for (int i = 1; i <= order; ++i)
        chain[1].coefficients[i - 1] = i * p[i] / scale;
    return finish_chain(chain, 2);
}

void sbisect(int last, const SturmPolynomial* chain, double min, double max, int changes_min, int changes_max,
             double* roots, int first_slot) {
#if defined(__x86_64__)
    if (tlc::use_avx2_kernels())
        avx2::bisect(last, chain, min, max, changes_min, changes_max, roots, first_slot);
    else
        plain::bisect(last, chain, min, max, changes_min, changes_max, roots, first_slot);
#else
    plain::bisect(last, chain, min, max, changes_min, changes_max, roots, first_slot);
#endif
}

namespace {

// Coefficient `at` of the remainder of u by v (whose leading coefficient is +1 or -1),
// before the chain scaled it: the quotient's terms from the top, on the coefficients that
// reach it only. A divisor one order lower, the usual case, takes two terms.
double remainder_coefficient(const SturmPolynomial& u, const SturmPolynomial& v, int at) {
    const int m = v.order, d = u.order - m;
    const double* a = u.coefficients;
    const double* b = v.coefficients;
    if (d == 1) {
        const double q1 = a[m + 1] * b[m], q0 = (a[m] - q1 * b[m - 1]) * b[m];
        return a[at] - q0 * b[at] - (at > 0 ? q1 * b[at - 1] : 0.0);
    }
    double top[max_order + 1];
    for (int i = m; i <= u.order; ++i)
        top[i] = a[i];
    double value = a[at];
    for (int j = d; j >= 0; --j) {
        const double q = top[m + j] * b[m];
        for (int i = m; i < m + j; ++i)
            top[i] -= q * b[i - j];
        if (at >= j)
            value -= q * b[at - j];
    }
    return value;
}

// A remainder below this share of its divisor's leading coefficient is rounding: the
// member before it is a factor the polynomial nearly shares with its slope.
constexpr double common_share = 1e-6;
// Only the last remainders are looked at: factors of up to this order.
constexpr int common_members = 4;

// The member of the chain before the first of its last remainders that falls below
// common_share of its divisors, the near common factor; order 0 when there is none.
void near_common_factor(int last, const SturmPolynomial* chain, SturmPolynomial& common) {
    common.order = 0;
    for (int k = std::max(2, last + 1 - common_members); k <= last; ++k) {
        const SturmPolynomial &u = chain[k - 2], &r = chain[k];
        // The last member keeps its value; the others were scaled to a leading +-1, as
        // was every divisor but the polynomial itself.
        const double lead = r.order == 0 ? r.coefficients[0] : remainder_coefficient(u, chain[k - 1], r.order);
        if (std::fabs(lead) < common_share * std::fabs(u.coefficients[u.order])) {
            common = chain[k - 1];
            return;
        }
    }
}

void solve_with_chain(int order, int& root_count, const double* coefficients, double* roots, SturmPolynomial* common) {
    if (common != nullptr)
        common->order = 0;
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
#if defined(__x86_64__)
    root_count = tlc::use_avx2_kernels() ? avx2::find_roots(last, chain, roots) : plain::find_roots(last, chain, roots);
#else
    root_count = plain::find_roots(last, chain, roots);
#endif
    if (common != nullptr)
        near_common_factor(last, chain, *common);
}

}  // namespace

void solve(int order, int& root_count, const double* coefficients, double* roots) {
    solve_with_chain(order, root_count, coefficients, roots, nullptr);
}

void solve(int order, int& root_count, const double* coefficients, double* roots, SturmPolynomial& common) {
    solve_with_chain(order, root_count, coefficients, roots, &common);
}

}  // namespace sturm
