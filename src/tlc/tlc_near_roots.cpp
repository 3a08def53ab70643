// Near-double roots of the closure polynomial, from samples around the circle.
#include "tlc/tlc_near_roots.h"

#include <algorithm>
#include <cmath>

#include "tlc/tlc_vector.h"

namespace tlc {

namespace {

constexpr int order = 16;
constexpr int samples = 16;  // a power of 2
constexpr int block = samples / 2;
constexpr int newton_steps = 8;
// A first Newton step that leaves |p| above this share of its sampled value found a
// shallow minimum: a pair of complex roots far from the real axis.
constexpr double shallow = 0.25;
// Screens the sampled minima before any refinement (deep_minimum): a middle sample below
// this share of the lower neighbour, or a parabola that bottoms out below this share of
// the middle sample.
constexpr double deep_sample = 0.1, deep_parabola = 0.05;

// Sample j sits at tau = -pi + (j + 1/2) 2 pi / samples. Within |tau| < pi / 2 the
// polynomial is taken in t = tan(tau / 2); beyond it in u = cot(tau / 2), coefficients
// reversed, so that the variable stays within [-1, 1] (and a neighbour's within [-1.25, 1.25]).
bool reversed_at(int j) { return j < samples / 4 || j >= 3 * samples / 4; }

double variable_at(int j, bool reversed) {
    const double half = (-pi + (j + 0.5) * (2.0 * pi / samples)) / 2.0;
    return reversed ? 1.0 / std::tan(half) : std::tan(half);
}

// Per sample: its variable, the weight (1 + x^2)^-8 that bounds the polynomial around
// the circle, and the neighbours' variables in its own variable, which bound a minimum.
// Block 0 holds the samples in t, block 1 those in u, each in ascending tau.
struct SampleTable {
    double x[2][block], weight[2][block], low[2][block], high[2][block];
    SampleTable() {
        int n[2] = {0, 0};
        for (int j = 0; j < samples; ++j) {
            const bool reversed = reversed_at(j);
            const int b = reversed ? 1 : 0, i = n[b]++;
            x[b][i] = variable_at(j, reversed);
            const double w = 1.0 / (1.0 + x[b][i] * x[b][i]), w2 = w * w, w4 = w2 * w2;
            weight[b][i] = w4 * w4;
            const double before = variable_at(j - 1, reversed), after = variable_at(j + 1, reversed);
            low[b][i] = before < after ? before : after;
            high[b][i] = before < after ? after : before;
        }
    }
};

const SampleTable table;

// The weighed polynomial at every sample: both blocks advance their Horner steps
// together, sixteen independent chains on vector lanes.
inline void sample_blocks(const double* poly, double (*value)[block]) {
    double v[2][block];
    for (int n = 0; n < block; ++n) {
        v[0][n] = poly[order];
        v[1][n] = poly[0];
    }
    for (int i = 1; i <= order; ++i) {
        const double forward = poly[order - i], backward = poly[i];
        for (int n = 0; n < block; ++n) {
            v[0][n] = v[0][n] * table.x[0][n] + forward;
            v[1][n] = v[1][n] * table.x[1][n] + backward;
        }
    }
    for (int b = 0; b < 2; ++b)
        for (int n = 0; n < block; ++n)
            value[b][n] = v[b][n] * table.weight[b][n];
}

// The polynomial in t, or with its coefficients reversed in u = 1 / t, and its first
// two derivatives at x.
struct Value {
    double f, d1, d2;
};

Value evaluate(const double* c, bool reversed, double x) {
    Value v{0.0, 0.0, 0.0};
    for (int i = 0; i <= order; ++i) {
        const double coefficient = reversed ? c[i] : c[order - i];
        v.d2 = v.d2 * x + 2.0 * v.d1;
        v.d1 = v.d1 * x + v.f;
        v.f = v.f * x + coefficient;
    }
    return v;
}

double weighed(double f, double x) {
    const double w = 1.0 / (1.0 + x * x), w2 = w * w, w4 = w2 * w2;
    return f * (w4 * w4);
}

// Whether three samples around a minimum of |p| may hide a near-double root: the middle
// one far below the others (the root next to it), or a bowl whose parabola reaches far
// below the middle one (the root between samples). A pair of complex roots far from the
// real axis leaves a shallow bowl: its parabola bottoms out near the middle sample.
bool deep_minimum(double left, double here, double right) {
    const double lower = left < right ? left : right;
    if (here < deep_sample * lower)
        return true;
    // The parabola's bottom, here - slope^2 / (8 curvature), below deep * here.
    const double curvature = left + right - 2.0 * here, slope = right - left;
    return (1.0 - deep_parabola) * here * 8.0 * curvature < slope * slope;
}

// The rotation of the variable x of block b.
double rotation_of(double x, bool reversed) {
    const double tau = reversed ? 2.0 * std::atan2(1.0, x) : 2.0 * std::atan(x);
    return tau > pi ? tau - 2.0 * pi : tau;
}

// The minimum of |p| next to sample i of block b by Newton steps on p', kept between the
// neighbouring samples. A near-double root makes the bowl quadratic, so that the first
// step takes |p| down by orders of magnitude; a shallow minimum is left after it. Where p
// changes sign on the way, the bowl holds two close real roots.
struct Minimum {
    double x, weighed_value;
    bool crossed;
};

Minimum refine_minimum(const double* poly, bool reversed, double x, double lo, double hi) {
    Value v = evaluate(poly, reversed, x);
    const double start = v.f;
    for (int step = 0; step < newton_steps && v.d2 != 0.0; ++step) {
        const double next = x - v.d1 / v.d2;
        if (!(next >= lo && next <= hi))
            break;
        const Value w = evaluate(poly, reversed, next);
        if (!(std::fabs(w.f) <= std::fabs(v.f)) || (step == 0 && !(std::fabs(w.f) < shallow * std::fabs(start))))
            break;
        const bool settled = std::fabs(next - x) <= 1e-15 * (1.0 + std::fabs(x));
        x = next, v = w;
        if (settled)
            break;
    }
    return {x, weighed(v.f, x), (v.f < 0.0) != (start < 0.0)};
}

// The root of p between a and b, where it changes sign, by bisection: to a few digits
// more than a closure's polishing needs to start from.
double root_between(const double* poly, bool reversed, double a, double b) {
    const bool negative_at_a = evaluate(poly, reversed, a).f < 0.0;
    for (int step = 0; step < 40; ++step) {
        const double mid = 0.5 * (a + b);
        ((evaluate(poly, reversed, mid).f < 0.0) == negative_at_a ? a : b) = mid;
    }
    return 0.5 * (a + b);
}

// How many of the roots `known` (values of t0) lie strictly between the rotations a < b,
// the interval taken around the circle when a > b.
int known_between(const double* known, int count, double a, double b) {
    int inside = 0;
    for (int i = 0; i < count; ++i) {
        const double tau = 2.0 * std::atan(known[i]);
        inside += a < b ? (tau > a && tau < b) : (tau > a || tau < b);
    }
    return inside;
}

// Bit j set where sample j is a minimum of |p| between neighbours of its own sign. The
// tests run on whole arrays and combine bitwise: branch-free, and on vector lanes.
inline unsigned sampled_minima(const double* value) {
    double left[samples], right[samples];
    for (int j = 0; j < samples; ++j) {
        left[j] = value[(j + samples - 1) & (samples - 1)];
        right[j] = value[(j + 1) & (samples - 1)];
    }
    unsigned mask = 0;
    for (int j = 0; j < samples; ++j) {
        const double here = value[j];
        const unsigned minimum = static_cast<unsigned>(here * left[j] > 0.0) & static_cast<unsigned>(here * right[j] > 0.0) &
                                 static_cast<unsigned>(std::fabs(here) < std::fabs(left[j])) &
                                 static_cast<unsigned>(std::fabs(here) <= std::fabs(right[j]));
        mask |= minimum << j;
    }
    return mask;
}

}  // namespace

double root_slope(const double* poly, double t0) {
    // In u = 1 / t beyond |t| = 1, where p(t) = t^16 q(u), q(u) = sum p_k u^(16 - k).
    const bool far = std::fabs(t0) > 1.0;
    const double x = far ? 1.0 / t0 : t0, size_x = std::fabs(x);
    double slope = 0.0, value = 0.0, size = 0.0;
    for (int i = 0; i <= order; ++i) {
        const double c = far ? poly[i] : poly[order - i];
        slope = slope * x + value;
        value = value * x + c;
        size = size * size_x + std::fabs(c);
    }
    return std::fabs(slope) * (1.0 + x * x) / (2.0 * size);
}

double closure_polynomial_noise(const double* joint_maxima) {
    const double product = joint_maxima[0] * joint_maxima[1] * joint_maxima[2], squared = product * product;
    return 1e3 * 2.220446049250313e-16 * squared * squared;
}

namespace {

// The candidates of one deep sampled minimum, whose neighbours lie at lo and hi in the
// variable of its block: the bowl is sampled again, finer, since a minimum that matters
// may be narrower than the samples, and every finer minimum refined.
class Cell {
public:
    Cell(const double* poly, bool reversed, double limit, const double* known, int known_count)
        : poly(poly), reversed(reversed), limit(limit), known(known), known_count(known_count) {}

    void examine(double lo, double hi, double* out, int& count, int capacity) const {
        constexpr int fine = 16;
        double x[fine], value[fine];
        for (int k = 0; k < fine; ++k) {
            x[k] = lo + (hi - lo) * k / (fine - 1);
            value[k] = reversed ? poly[0] : poly[order];
        }
        for (int i = 1; i <= order; ++i) {  // the points' Horner steps side by side
            const double c = reversed ? poly[i] : poly[order - i];
            for (int k = 0; k < fine; ++k)
                value[k] = value[k] * x[k] + c;
        }
        for (int k = 1; k + 1 < fine && count < capacity; ++k)
            if (value[k] * value[k - 1] > 0.0 && value[k] * value[k + 1] > 0.0 &&
                std::fabs(value[k]) < std::fabs(value[k - 1]) && std::fabs(value[k]) <= std::fabs(value[k + 1]))
                take(x[k - 1], x[k], x[k + 1], out, count, capacity);
    }

private:
    void take(double lo, double x, double hi, double* out, int& count, int capacity) const {
        const Minimum minimum = refine_minimum(poly, reversed, x, lo, hi);
        if (minimum.crossed) {  // two roots, unless the root finder has them
            const double a = rotation_of(reversed ? hi : lo, reversed), b = rotation_of(reversed ? lo : hi, reversed);
            if (count + 2 > capacity || known_between(known, known_count, a, b) >= 2)
                return;
            out[count++] = rotation_of(root_between(poly, reversed, lo, minimum.x), reversed);
            out[count++] = rotation_of(root_between(poly, reversed, minimum.x, hi), reversed);
        } else if (std::fabs(minimum.weighed_value) <= limit) {
            out[count++] = rotation_of(minimum.x, reversed);
        }
    }

    const double* poly;
    bool reversed;
    double limit;
    const double* known;
    int known_count;
};

}  // namespace

// Built for AVX2 too where the processor has it: the samples and their tests run on
// vector lanes. Neither build contracts products and sums, so both give the same bits.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
int near_double_rotations(const double* poly, double limit, const double* known, int known_count, double* out,
                          int capacity) {
    // Samples 0 .. samples / 4 - 1 and from 3 samples / 4 on are block 1's, the others block 0's.
    double by_block[2][block], value[samples];
    sample_blocks(poly, by_block);
    constexpr int quarter = samples / 4;
    for (int i = 0; i < quarter; ++i) {
        value[i] = by_block[1][i];
        value[3 * quarter + i] = by_block[1][quarter + i];
    }
    for (int i = 0; i < block; ++i)
        value[quarter + i] = by_block[0][i];
    int count = 0;
    const Cell cells[2] = {{poly, false, limit, known, known_count}, {poly, true, limit, known, known_count}};
    for (unsigned mask = sampled_minima(value); mask != 0 && count < capacity; mask &= mask - 1) {
        const int j = __builtin_ctz(mask);
        const double left = value[(j + samples - 1) % samples], right = value[(j + 1) % samples];
        if (!deep_minimum(std::fabs(left), std::fabs(value[j]), std::fabs(right)))
            continue;
        const int b = reversed_at(j) ? 1 : 0, i = b == 1 ? (j < quarter ? j : j - block) : j - quarter;
        cells[b].examine(table.low[b][i], table.high[b][i], out, count, capacity);
    }
    std::sort(out, out + count);
    return count;
}

}  // namespace tlc
