// Sturm-sequence root isolation, regula falsi and bisection refinement.
#include "tlc/sturm.h"

#include <cmath>
#include <cstring>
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

// Two doubles side by side (an SSE2 register). Products and sums stay separate
// instructions (the build enables no FMA): a fused step would round differently.
typedef double Lanes2 __attribute__((vector_size(16)));

inline Lanes2 load2(const double* p) {  // unaligned
    Lanes2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, Lanes2 v) { std::memcpy(p, &v, sizeof v); }

typedef long long Bits2 __attribute__((vector_size(16)));

inline Lanes2 abs2(Lanes2 v) {  // clears the sign bits
    const Bits2 magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    return (Lanes2)((Bits2)v & magnitude);
}

// The chain transposed (coefficient-major, members zero-padded to the top order), so
// that the members advance their Horner steps together, four lanes at a time. Padding
// leaves each member's arithmetic exactly as in its own Horner loop: its value stays
// zero until its leading coefficient enters, which then comes in exactly. A block of
// four members starts at the order of its first member, the highest in the block.
struct ChainTable {
    static constexpr int blocks = 5;  // 17 members at most
    static constexpr int lanes = 4 * blocks;
    int last;
    int block_count;
    int block_order[blocks] = {};
    Bits2 pair_mask[2 * blocks];  // lanes m < last: the pairs (m, m + 1)
    alignas(32) double c[max_order + 1][lanes];

    ChainTable(int last_member, const SturmPolynomial* chain) : last(last_member) {
        block_count = last / 4 + 1;
        for (int d = 0; d <= max_order; ++d)
            for (int m = 0; m < 4 * block_count; ++m)
                c[d][m] = 0.0;
        for (int m = 0; m <= last; ++m)
            for (int d = 0; d <= chain[m].order; ++d)
                c[d][m] = chain[m].coefficients[d];
        for (int b = 0; b < block_count; ++b)
            block_order[b] = chain[4 * b].order;
        for (int k = 0; k < 2 * blocks; ++k)
            for (int i = 0; i < 2; ++i)
                pair_mask[k][i] = 2 * k + i < last ? -1 : 0;
    }

    // Horner values of every member at x, lane m for member m; with `absolute`, of the
    // polynomials of their absolute coefficients.
    template <bool absolute = false>
    void values(double x, double* f) const {
        Lanes2 v[2 * blocks + 1];
        evaluate<absolute>(x, v);
        for (int k = 0; k < 2 * block_count; ++k)
            store2(f + 2 * k, v[k]);
    }

    int sign_changes(double x) const {
        Lanes2 v[2 * blocks + 1];
        evaluate<false>(x, v);
        // Pairs (m, m + 1) two at a time, from the registers; branch-free, since the
        // signs flip unpredictably from one bisection step to the next.
        const Lanes2 zero = {0.0, 0.0};
        Bits2 total = {0, 0};
        for (int k = 0; k < 2 * block_count; ++k) {
            const Lanes2 next = __builtin_shufflevector(v[k], v[k + 1], 1, 2);
            total += ((v[k] == zero) | (v[k] * next < zero)) & pair_mask[k];
        }
        return static_cast<int>(-(total[0] + total[1]));
    }

private:
    // The blocks advance together (their chains overlap), each joining at its top
    // order; v[2 * block_count] stays zero.
    template <bool absolute>
    void evaluate(double x, Lanes2* v) const {
        const Lanes2 xv = {x, x};
        for (int k = 0; k <= 2 * blocks; ++k)
            v[k] = Lanes2{0.0, 0.0};
        const int d = block_order[0];
        switch (block_count) {
        case 5: run<5, absolute>(v, xv, d);
            break;
        case 4: run<4, absolute>(v, xv, d);
            break;
        case 3: run<3, absolute>(v, xv, d);
            break;
        case 2: run<2, absolute>(v, xv, d);
            break;
        default: run<1, absolute>(v, xv, d);
        }
        if (block_count < blocks)
            v[2 * block_count] = Lanes2{0.0, 0.0};
    }

    // Steps d, d - 1, ... with the blocks joined so far; the next block joins at its
    // top order, up to `count` blocks.
    template <int count, bool absolute>
    void run(Lanes2* v, Lanes2 xv, int d) const {
        for (int active = 1;; ++active) {
            const int stop = active < count ? block_order[active] : -1;
            for (; d > stop; --d) {
                const double* row = c[d];
                for (int k = 0; k < 2 * count; ++k)
                    if (k < 2 * active) {
                        Lanes2 ck = load2(row + 2 * k);
                        if (absolute)
                            ck = abs2(ck);
                        v[k] = xv * v[k] + ck;
                    }
            }
            if (active == count)
                return;
        }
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


// ---- All isolated roots refined together ----
//
// The same steps as bisect_table, in another order: the intervals are first split
// down to one root each; then all roots take their regula falsi steps side by side,
// round by round, and the roots it did not settle are bisected side by side, each
// round evaluating the midpoints of a bisection's next levels at once. The dependency
// chains of the Horner evaluations of all roots thus overlap. Every value comes from
// the same operations as in bisect_table; the roots, and the overflow lines, are
// written in its order at the end.

constexpr int max_tasks = 32;
constexpr int max_events = 64;
constexpr int max_depth = 4;                      // bisection levels per round
constexpr int tree_size = (1 << max_depth) - 1;  // their midpoints
constexpr int lane_block = 8;                     // points evaluated side by side
constexpr int point_capacity = max_tasks * (tree_size + 2) + lane_block;
constexpr int max_dynamic = 3;  // more members than this take the full count per point

// Horner values of one polynomial at n points, in whole blocks; the same operations as
// horner_value, point by point.
void horner_block(const SturmPolynomial& p, const double* x, double* out, int n) {
    const double* c = p.coefficients;
    for (int j0 = 0; j0 < n; j0 += lane_block) {
        const Lanes2 x0 = load2(x + j0), x1 = load2(x + j0 + 2), x2 = load2(x + j0 + 4), x3 = load2(x + j0 + 6);
        const double top = c[p.order];
        Lanes2 f0 = {top, top}, f1 = f0, f2 = f0, f3 = f0;
        for (int i = p.order - 1; i >= 0; --i) {
            const Lanes2 ci = {c[i], c[i]};
            f0 = x0 * f0 + ci;
            f1 = x1 * f1 + ci;
            f2 = x2 * f2 + ci;
            f3 = x3 * f3 + ci;
        }
        store2(out + j0, f0);
        store2(out + j0 + 2, f1);
        store2(out + j0 + 4, f2);
        store2(out + j0 + 6, f3);
    }
}

// The chain members a bisection must evaluate on its bracket; the others keep one
// sign, never zero, at every point of it. With c the bracket's centre, R a bound of
// |c| + |x - c| over the bracket and P the polynomial of the absolute coefficients,
// the computed value at any x of the bracket lies within
// g P(|c|) + (P(R) - P(|c|)) + g P(R) of the computed value at c (Horner's error
// bound, g = 32 units of roundoff for order 16, and the Taylor bound of the change);
// the margins below are far wider than that.
struct Certificate {
    signed char sign[ChainTable::lanes];  // +1 or -1 when certified, else 0
    int dynamic[ChainTable::lanes];       // members evaluated at each point, member 0 first
    int dynamic_count;
    int pair[ChainTable::lanes];  // neighbour pairs (m, m + 1) with a dynamic member
    int pair_count;
    int static_changes;  // changes between certified neighbours
    bool only_first;     // member 0 alone is dynamic

    // Within this reach Horner's values stay finite and underflow adds below 1e-200.
    static constexpr double certified_reach = 1e6;
    // Certified values exceed this, so that their products with values above the
    // guard cannot underflow to zero.
    static constexpr double smallest_certified = 1e-100;
    static constexpr double underflow_guard = 1e-200;

    void make(const ChainTable& table, double min, double max) {
        const int last = table.last;
        const double centre = (min + max) * 0.5;  // within the bracket
        // |centre| + |x - centre| for every x of the bracket stays below this (each
        // rounding covered by the factors).
        const double radius = std::fmax(max - centre, centre - min) * (1.0 + 1e-12);
        const double reach = (std::fabs(centre) + radius) * (1.0 + 1e-12);
        for (int m = 0; m <= last; ++m)
            sign[m] = 0;
        if (reach <= certified_reach) {
            alignas(32) double value[ChainTable::lanes], near[ChainTable::lanes], far[ChainTable::lanes];
            table.values(centre, value);
            table.values<true>(std::fabs(centre), near);
            table.values<true>(reach, far);
            for (int m = 1; m <= last; ++m) {  // member 0 has the root
                const double spread = (far[m] * (1.0 + 1e-12) - near[m] * (1.0 - 1e-12)) * 1.01 + 1e-200;
                if (std::fabs(value[m]) - spread >= smallest_certified)
                    sign[m] = value[m] > 0.0 ? 1 : -1;
            }
        }
        dynamic_count = pair_count = static_changes = 0;
        for (int m = 0; m <= last; ++m)
            if (sign[m] == 0)
                dynamic[dynamic_count++] = m;
        for (int m = 0; m < last; ++m) {
            if (sign[m] == 0 || sign[m + 1] == 0)
                pair[pair_count++] = m;
            else
                static_changes += sign[m] != sign[m + 1];
        }
        only_first = dynamic_count == 1;
    }

    // The count at point j from the dynamic members' values (values[m][j]); -1 when a
    // product with a certified member could underflow, so that only the full
    // evaluation can tell.
    int sign_changes(const double (*values)[point_capacity], int j) const {
        if (only_first) {  // the pair (0, 1) alone
            const double u = values[0][j];
            if (u != 0.0 && std::fabs(u) < underflow_guard)
                return -1;
            return static_changes + (static_cast<int>(u == 0.0) | static_cast<int>(u * sign[1] < 0.0));
        }
        int changes = static_changes;
        for (int k = 0; k < pair_count; ++k) {
            const int m = pair[k];
            if (sign[m] == 0 && sign[m + 1] == 0) {
                const double u = values[m][j], v = values[m + 1][j];
                changes += static_cast<int>(u == 0.0) | static_cast<int>(u * v < 0.0);
            } else if (sign[m] == 0) {
                const double u = values[m][j];
                if (u != 0.0 && std::fabs(u) < underflow_guard)
                    return -1;
                changes += static_cast<int>(u == 0.0) | static_cast<int>(u * sign[m + 1] < 0.0);
            } else {
                const double v = values[m + 1][j];
                if (v != 0.0 && std::fabs(v) < underflow_guard)
                    return -1;
                changes += static_cast<int>(v * sign[m] < 0.0);
            }
        }
        return changes;
    }
};

// One isolated root: bisect_table's regula falsi and, on the same bracket, its bisection.
struct RootTask {
    enum { pending, running, failed, found };
    double min, max;  // the bisection's bracket
    int changes_min;
    // regula falsi
    int rf_state;
    double a, b, fa, fb, previous, x, rf_root;
    int rf_steps;
    int rf_point;
    // bisection
    bool bisected;
    int bisection_steps;
    double mid;  // the last midpoint
    bool overflow;
    double bisection_root;
    bool certified;        // a certificate leaves at most max_dynamic members to evaluate
    double certify_width;  // a certificate is (re)made at or below this width
    Certificate certificate;
    // this round's levels: node i has children 2i + 1 (lower half) and 2i + 2
    int depth;
    bool test_width;  // some node could pass the width test
    double node_mid[tree_size];
    int node_changes[tree_size];  // full counts, without a certificate
    int first_point;

    bool finished() const { return rf_state == found || (rf_state == failed && bisected); }
    double root() const { return rf_state == found ? rf_root : bisection_root; }
};

// A root slot written at the end: from a task, or a midpoint shared by roots that
// could not be separated.
struct Event {
    int slot;
    int task;  // -1: `value`
    double value;
};

bool narrow_enough(double mid, double min, double max) {
    if (std::fabs(mid) > root_tolerance)
        return std::fabs((max - min) / mid) < root_tolerance;
    return std::fabs(max - min) < root_tolerance;
}

class LockstepRefiner {
public:
    LockstepRefiner(const ChainTable& table, const SturmPolynomial* chain) : table_(table), chain_(chain) {}

    // False when the intervals do not fit the fixed storage; nothing is written then.
    bool run(double min, double max, int changes_min, int changes_max, double* roots) {
        if (!isolate(min, max, changes_min, changes_max, 0))
            return false;
        refine();
        for (int e = 0; e < event_count_; ++e) {
            const Event& event = events_[e];
            if (event.task < 0) {
                roots[event.slot] = event.value;
                continue;
            }
            const RootTask& t = tasks_[event.task];
            if (t.rf_state != RootTask::found && t.overflow)
                report_bisection_overflow(stderr, t.min, t.max, t.max - t.min, 1, 0, 0);
            roots[event.slot] = t.root();
        }
        return true;
    }

private:
    // The first certificate waits until the bracket has narrowed by this factor (early
    // ones rarely leave few members); a failed one is tried again a few levels later.
    static constexpr double certify_shrink = 1.0 / 256.0;
    static constexpr double recertify_shrink = 1.0 / 8.0;

    const ChainTable& table_;
    const SturmPolynomial* chain_;
    RootTask tasks_[max_tasks];
    int task_count_ = 0;
    Event events_[max_events];
    int event_count_ = 0;
    alignas(32) double points_[point_capacity];
    alignas(32) double values_[max_order + 1][point_capacity];  // values_[m][point]

    // bisect_table's splitting, with each one-root interval left as a task.
    bool isolate(double min, double max, int changes_min, int changes_max, int first_slot) {
        if (first_slot > max_roots - 1 || first_slot < 0)
            return true;
        if (changes_min - changes_max == 1) {
            if (task_count_ == max_tasks || event_count_ == max_events)
                return false;
            RootTask& t = tasks_[task_count_];
            t.min = min;
            t.max = max;
            t.changes_min = changes_min;
            t.rf_state = max_regula_falsi_steps > 0 ? RootTask::pending : RootTask::failed;
            t.bisected = false;
            t.bisection_steps = 0;
            t.mid = std::numeric_limits<double>::quiet_NaN();
            t.overflow = false;
            t.certified = false;
            t.certify_width = (max - min) * certify_shrink;
            events_[event_count_++] = {first_slot, task_count_++, 0.0};
            return true;
        }
        double mid = std::numeric_limits<double>::quiet_NaN();
        for (int step = 0; step < max_bisection_steps; ++step) {
            mid = (min + max) * 0.5;
            const int changes_mid = table_.sign_changes(mid);
            const int n1 = changes_min - changes_mid;
            const int n2 = changes_mid - changes_max;
            if (n1 != 0 && n2 != 0)
                return isolate(min, mid, changes_min, changes_mid, first_slot) &&
                       isolate(mid, max, changes_mid, changes_max, first_slot + n1);
            if (n1 == 0)
                min = mid;
            else
                max = mid;
        }
        for (int slot = first_slot; slot < first_slot + (changes_min - changes_max) && slot < max_roots; ++slot) {
            if (event_count_ == max_events)
                return false;
            events_[event_count_++] = {slot, -1, mid};
        }
        return true;
    }

    void gather_regula_falsi(RootTask& t, int& n) {
        if (t.rf_state == RootTask::pending) {
            t.a = t.min;
            t.b = t.max;
            t.rf_point = n;
            points_[n++] = t.a;
            points_[n++] = t.b;
        } else if (t.rf_state == RootTask::running) {
            double x = (t.a * t.fb - t.b * t.fa) / (t.fb - t.fa);
            if (x < t.a || x > t.b)
                x = (t.a + t.b) * 0.5;
            t.x = x;
            t.rf_point = n;
            points_[n++] = x;
        }
    }

    // The midpoints of this round's levels of task t's bisection: as points to evaluate
    // under its certificate, or counted in full at once.
    void gather_bisection(RootTask& t, int& n, int tasks) {
        t.first_point = n;
        const double width = t.max - t.min;
        if (!t.certified && width <= t.certify_width) {
            t.certificate.make(table_, t.min, t.max);
            t.certified = t.certificate.dynamic_count <= max_dynamic;
            t.certify_width = width * recertify_shrink;
        }
        // Look further ahead when fewer roots share the round, and when counts are cheap.
        int depth = tasks <= 2 ? 2 : 1;
        if (t.certified)
            depth = tasks <= 2 ? 4 : (tasks <= 4 ? 3 : 2);
        const int left = max_bisection_steps - t.bisection_steps;
        t.depth = left <= 0 ? 0 : (depth < left ? depth : left);
        const double scale = std::fmax(std::fmax(std::fabs(t.min), std::fabs(t.max)), 1.0);
        // Node widths halve level by level: none of them can pass the width test while
        // the bracket is this wide (a factor 8 to spare).
        t.test_width = !(width > root_tolerance * scale * double(8 << t.depth));
        if (t.depth == 1) {
            const double mid = (t.min + t.max) * 0.5;
            t.node_mid[0] = mid;
            if (t.certified)
                points_[n++] = mid;
            else if (!(t.test_width && narrow_enough(mid, t.min, t.max)))
                t.node_changes[0] = table_.sign_changes(mid);
            return;
        }
        double node_min[tree_size] = {}, node_max[tree_size] = {};
        node_min[0] = t.min;
        node_max[0] = t.max;
        const int nodes = (1 << t.depth) - 1;
        for (int i = 0; i < nodes; ++i) {
            const double mid = (node_min[i] + node_max[i]) * 0.5;
            t.node_mid[i] = mid;
            if (!t.certified)
                t.node_changes[i] = table_.sign_changes(mid);  // some are not needed
            else
                points_[n++] = mid;  // unused when the node ends the bisection
            if (2 * i + 2 < nodes) {
                node_min[2 * i + 1] = node_min[i];
                node_max[2 * i + 1] = mid;
                node_min[2 * i + 2] = mid;
                node_max[2 * i + 2] = node_max[i];
            }
        }
    }

    void advance_regula_falsi(RootTask& t) {
        const double* p = values_[0];
        if (t.rf_state == RootTask::pending) {
            t.fa = p[t.rf_point];
            t.fb = p[t.rf_point + 1];
            if (t.fa * t.fb > 0.0) {
                t.rf_state = RootTask::failed;
                return;
            }
            t.previous = t.fa;
            t.rf_steps = 0;
            t.rf_state = RootTask::running;
            return;
        }
        const double x = t.x, fx = p[t.rf_point];
        if (std::fabs(x) > root_tolerance ? std::fabs(fx / x) < root_tolerance : std::fabs(fx) < root_tolerance) {
            t.rf_root = x;
            t.rf_state = RootTask::found;
            return;
        }
        // Illinois step: halve the stale end's value so it cannot stall the bracket.
        if (t.fa * fx < 0.0) {
            t.b = x;
            t.fb = fx;
            if (t.previous * fx > 0.0)
                t.fa /= 2.0;
        } else {
            t.a = x;
            t.fa = fx;
            if (t.previous * fx > 0.0)
                t.fb /= 2.0;
        }
        t.previous = fx;
        if (++t.rf_steps == max_regula_falsi_steps)
            t.rf_state = RootTask::failed;
    }

    void advance_bisection(RootTask& t) {
        int i = 0;
        for (int level = 0;; ++level) {
            if (t.bisection_steps >= max_bisection_steps) {
                t.overflow = true;
                t.bisection_root = t.mid;
                t.bisected = true;
                return;
            }
            if (level == t.depth)
                return;
            t.mid = t.node_mid[i];
            if (t.test_width && narrow_enough(t.mid, t.min, t.max)) {
                t.bisection_root = t.mid;
                t.bisected = true;
                return;
            }
            int changes;
            if (!t.certified) {
                changes = t.node_changes[i];
            } else {
                const int j = t.first_point + i;
                changes = t.certificate.sign_changes(values_, j);
                if (changes < 0)
                    changes = table_.sign_changes(points_[j]);
            }
            if (changes == t.changes_min) {
                t.min = t.mid;
                i = 2 * i + 2;
            } else {
                t.max = t.mid;
                i = 2 * i + 1;
            }
            ++t.bisection_steps;
        }
    }

    // Member 0 at the round's n points.
    void evaluate_first_member(int n) {
        // Blocks may reach past the last point (a task's block past its own): give those
        // lanes a value.
        for (int j = n; j < n + lane_block; ++j)
            points_[j] = 0.0;
        horner_block(chain_[0], points_, values_[0], n);
    }

    void refine() {
        int active[max_tasks];
        int active_count = 0;
        for (int k = 0; k < task_count_; ++k)
            if (tasks_[k].rf_state == RootTask::pending)
                active[active_count++] = k;
        while (active_count > 0) {
            int n = 0;
            for (int a = 0; a < active_count; ++a)
                gather_regula_falsi(tasks_[active[a]], n);
            evaluate_first_member(n);
            int still = 0;
            for (int a = 0; a < active_count; ++a) {
                RootTask& t = tasks_[active[a]];
                advance_regula_falsi(t);
                if (t.rf_state == RootTask::running)
                    active[still++] = active[a];
            }
            active_count = still;
        }

        for (int k = 0; k < task_count_; ++k)
            if (tasks_[k].rf_state == RootTask::failed)
                active[active_count++] = k;
        while (active_count > 0) {
            int n = 0;
            for (int a = 0; a < active_count; ++a)
                gather_bisection(tasks_[active[a]], n, active_count);
            evaluate_first_member(n);
            for (int a = 0; a < active_count; ++a) {
                const RootTask& t = tasks_[active[a]];
                if (!t.certified || t.depth == 0)
                    continue;
                const int count = (1 << t.depth) - 1;
                for (int d = 1; d < t.certificate.dynamic_count; ++d) {
                    const int m = t.certificate.dynamic[d];
                    horner_block(chain_[m], points_ + t.first_point, values_[m] + t.first_point, count);
                }
            }
            int still = 0;
            for (int a = 0; a < active_count; ++a) {
                RootTask& t = tasks_[active[a]];
                advance_bisection(t);
                if (!t.bisected)
                    active[still++] = active[a];
            }
            active_count = still;
        }
    }
};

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
    if (count > 0) {
        LockstepRefiner refiner(table, chain);
        if (!refiner.run(min, max, changes_min, changes_max, roots))
            bisect_table(table, chain, min, max, changes_min, changes_max, roots, 0);
    }
    root_count = count;
}

}  // namespace sturm
