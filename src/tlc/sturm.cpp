// Sturm-sequence root isolation, regula falsi and bisection refinement.
#include "tlc/sturm.h"

#include <cmath>
#include <limits>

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
int remainder_member(const SturmPolynomial& u, const SturmPolynomial& v, SturmPolynomial& r) {
    const int a = u.order, m = v.order, d = a - m;
    for (int i = 0; i <= a; ++i)
        r.coefficients[i] = u.coefficients[i];
    if (v.coefficients[m] < 0.0) {
        for (int k = d - 1; k >= 0; k -= 2)
            r.coefficients[k] = -r.coefficients[k];
        for (int j = d; j >= 0; --j)
            for (int i = m + j - 1; i >= j; --i)
                r.coefficients[i] = -r.coefficients[i] - r.coefficients[m + j] * v.coefficients[i - j];
    } else {
        for (int j = d; j >= 0; --j)
            for (int i = m + j - 1; i >= j; --i)
                r.coefficients[i] -= r.coefficients[m + j] * v.coefficients[i - j];
    }
    int k = m - 1;
    for (; k >= 0 && std::fabs(r.coefficients[k]) < negligible_remainder; --k)
        r.coefficients[k] = 0.0;
    return k < 0 ? 0 : k;
}

// The chain transposed (coefficient-major, members zero-padded to the top order), so
// that the members advance their Horner steps together. Padding leaves each member's
// arithmetic exactly as in its own Horner loop: its value stays zero until its
// leading coefficient enters, which then comes in exactly.
struct ChainTable {
    static constexpr int lanes = 20;  // 17 members at most, padded to the vector width
    int last;
    int top;
    alignas(32) double c[max_order + 1][lanes];

    ChainTable(int last_member, const SturmPolynomial* chain) : last(last_member), top(chain[0].order) {
        for (auto& row : c)
            for (double& x : row)
                x = 0.0;
        for (int m = 0; m <= last; ++m)
            for (int d = 0; d <= chain[m].order; ++d)
                c[d][m] = chain[m].coefficients[d];
    }

    int sign_changes(double x) const {
        alignas(32) double f[lanes] = {};
        for (int d = top; d >= 0; --d)
            for (int m = 0; m < lanes; ++m)
                f[m] = x * f[m] + c[d][m];
        // Branch-free: the signs flip unpredictably from one bisection step to the next.
        int changes = 0;
        for (int m = 0; m < last; ++m)
            changes += static_cast<int>(f[m] == 0.0) | static_cast<int>(f[m] * f[m + 1] < 0.0);
        return changes;
    }
};

void bisect_table(const ChainTable& table, const SturmPolynomial* chain, double min, double max, int changes_min,
                  int changes_max, double* roots, int first_slot);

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

int make_sturm_chain(int order, SturmPolynomial* chain) {
    const double* p = chain[0].coefficients;
    chain[0].order = order;
    chain[1].order = order - 1;
    const double scale = std::fabs(order * p[order]);
    for (int i = 1; i <= order; ++i)
        chain[1].coefficients[i - 1] = i * p[i] / scale;

    int k = 2;
    for (;; ++k) {
        SturmPolynomial& r = chain[k];
        r.order = remainder_member(chain[k - 2], chain[k - 1], r);
        if (r.order == 0)
            break;
        const double lead = -std::fabs(r.coefficients[r.order]);
        for (int i = r.order; i >= 0; --i)
            r.coefficients[i] /= lead;
    }
    chain[k].coefficients[0] = -chain[k].coefficients[0];
    return k;
}

int count_real_roots(int last, const SturmPolynomial* chain, int& changes_minus_inf, int& changes_plus_inf) {
    changes_minus_inf = 0;
    changes_plus_inf = 0;
    double previous = chain[0].coefficients[chain[0].order];
    for (int i = 1; i <= last; ++i) {
        const double f = chain[i].coefficients[chain[i].order];
        if (previous == 0.0 || previous * f < 0.0)
            ++changes_plus_inf;
        previous = f;
    }
    previous = chain[0].coefficients[chain[0].order];
    if (chain[0].order & 1)
        previous = -previous;
    for (int i = 1; i <= last; ++i) {
        double f = chain[i].coefficients[chain[i].order];
        if (chain[i].order & 1)
            f = -f;
        if (previous == 0.0 || previous * f < 0.0)
            ++changes_minus_inf;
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

namespace {

void bisect_table(const ChainTable& table, const SturmPolynomial* chain, double min, double max, int changes_min,
                  int changes_max, double* roots, int first_slot) {
    if (first_slot > max_roots - 1 || first_slot < 0)
        return;
    double mid = std::numeric_limits<double>::quiet_NaN();
    if (changes_min - changes_max == 1) {
        if (refine_root_regula_falsi(chain[0].order, chain[0].coefficients, min, max, roots[first_slot]))
            return;
        for (int step = 0; step < max_bisection_steps; ++step) {
            mid = (min + max) * 0.5;
            // The count at mid only steers the next halving, so it waits for the width test.
            if (std::fabs(mid) > root_tolerance) {
                if (std::fabs((max - min) / mid) < root_tolerance) {
                    roots[first_slot] = mid;
                    return;
                }
            } else if (std::fabs(max - min) < root_tolerance) {
                roots[first_slot] = mid;
                return;
            }
            if (table.sign_changes(mid) == changes_min)
                min = mid;
            else
                max = mid;
        }
        report_bisection_overflow(stderr, min, max, max - min, 1, 0, 0);
        roots[first_slot] = mid;
        return;
    }
    for (int step = 0; step < max_bisection_steps; ++step) {
        mid = (min + max) * 0.5;
        const int changes_mid = table.sign_changes(mid);
        const int n1 = changes_min - changes_mid;
        const int n2 = changes_mid - changes_max;
        if (n1 != 0 && n2 != 0) {
            bisect_table(table, chain, min, mid, changes_min, changes_mid, roots, first_slot);
            bisect_table(table, chain, mid, max, changes_mid, changes_max, roots, first_slot + n1);
            return;
        }
        if (n1 == 0)
            min = mid;
        else
            max = mid;
    }
    // Roots too close to separate share the last midpoint.
    for (int slot = first_slot; slot < first_slot + (changes_min - changes_max) && slot < max_roots; ++slot)
        roots[slot] = mid;
}

}  // namespace

void sbisect(int last, const SturmPolynomial* chain, double min, double max, int changes_min, int changes_max,
             double* roots, int first_slot) {
    const ChainTable table(last, chain);
    bisect_table(table, chain, min, max, changes_min, changes_max, roots, first_slot);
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
    const ChainTable table(last, chain);
    int changes_min = 0, changes_max = 0;
    if (count_real_roots(last, chain, changes_min, changes_max) == 0) {
        root_count = 0;
        return;
    }

    // Widen by factors of 10 until the count matches the one at that infinity.
    auto bracket = [&table](double bound, int& changes_at_infinity, const char* side) {
        int changes = table.sign_changes(bound);
        for (int i = 0; changes != changes_at_infinity && i < max_bracket_powers; ++i) {
            bound *= 10.0;
            changes = table.sign_changes(bound);
        }
        if (changes != changes_at_infinity) {
            std::printf("solve: unable to bracket all %s roots\n", side);
            changes_at_infinity = changes;
        }
        return bound;
    };
    const double min = bracket(-1.0, changes_min, "negative");
    const double max = bracket(1.0, changes_max, "positive");

    int count = changes_min - changes_max;
    // Rounding can upset the counts; never report more than the slots that exist.
    count = count < 0 ? 0 : (count > max_roots ? max_roots : count);
    if (count > 0)
        bisect_table(table, chain, min, max, changes_min, changes_max, roots, 0);
    root_count = count;
}

}  // namespace sturm
