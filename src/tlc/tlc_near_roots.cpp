// Roots of the closure polynomial that a real-root finder may miss, from samples around
// the circle of the polynomial with the roots it found divided out.
#include "tlc/tlc_near_roots.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <Eigen/Eigenvalues>  // for companion matrices

#include "tlc/tlc_vector.h"

namespace tlc {

namespace {

constexpr int order = 16;
constexpr int newton_steps = 8;
// A minimum of |g| whose samples, in sqrt |g|, form a V that reaches below valley_share of
// the middle one, or whose middle one lies below near_tip of the lower other one, may hide
// roots (valley): a double root makes sqrt |g| a V with its tip at 0, a pair of complex
// roots far from the real axis a shallow bowl. The sides' slopes may differ, as the
// other roots weigh on them.
constexpr double valley_share = 0.3, near_tip = 0.35;
// A V whose tip lies within this share of the middle sample is examined at once; other
// minima are sampled again at half the spacing first, which costs a fraction of it.
constexpr double clear_share = 0.05;
// The neighbours of such a minimum within this factor of it are looked at as well.
constexpr double low_region = 1.5;  // in sqrt |g|
// A V in the samples has a neighbour above this many times its lowest sample (in |g|); a
// bowl of complex roots a sample spacing or more from the real axis has none. But a V's tip
// midway between two samples, its sides bent by the other roots, looks like a bowl as well:
// bowls are sampled again at half the spacing.
constexpr double bowl_rise = 2.5;
// A pair of complex roots whose imaginary part, in the first rotation, lies below this
// may stand for two closures that share it; wider pairs are complex for good.
constexpr double pair_width = 1e-3, wide_pair_width = 2e-3;

// Sample j sits at tau = -pi + (j + 1/2) 2 pi / samples. Within |tau| < pi / 2 the
// polynomial is taken in t = tan(tau / 2); beyond it in u = cot(tau / 2), coefficients
// reversed, so that the variable stays within [-1, 1] (and a neighbour's within [-1.25, 1.25]).
template <int samples>
bool reversed_at(int j) { return j < samples / 4 || j >= 3 * samples / 4; }

// Half the rotation of sample j (or of a point between samples).
template <int samples>
double half_rotation(double j) { return (-pi + (j + 0.5) * (2.0 * pi / samples)) / 2.0; }

template <int samples>
double variable_at(double j, bool reversed) {
    const double half = half_rotation<samples>(j);
    return reversed ? 1.0 / std::tan(half) : std::tan(half);
}

// Per sample: its variable, the weight (1 + x^2)^-8 that bounds the polynomial around
// the circle, and the neighbours' variables in its own variable, which bound a minimum;
// block 0 holds the samples in t, block 1 those in u, each in ascending tau. By sample,
// in ascending tau: sin and cos of tau / 2, for the known roots' factors.
template <int samples>
struct SampleTable {
    static constexpr int block = samples / 2;
    double x[2][block], weight[2][block], low[2][block], high[2][block];
    double half_sin[samples], half_cos[samples];
    // Halfway to the sample before and to the one after, in the sample's own variable.
    double mid_x[samples][2], mid_weight[samples][2], mid_sin[samples][2], mid_cos[samples][2];
    SampleTable() {
        int n[2] = {0, 0};
        for (int j = 0; j < samples; ++j) {
            for (int side = 0; side < 2; ++side) {
                const double at = j + (side == 0 ? -0.5 : 0.5), v = variable_at<samples>(at, reversed_at<samples>(j));
                const double w = 1.0 / (1.0 + v * v), w2 = w * w, w4 = w2 * w2;
                mid_x[j][side] = v, mid_weight[j][side] = w4 * w4;
                const double half = half_rotation<samples>(at);
                mid_sin[j][side] = std::sin(half), mid_cos[j][side] = std::cos(half);
            }
            half_sin[j] = std::sin(half_rotation<samples>(j));
            half_cos[j] = std::cos(half_rotation<samples>(j));
            const bool reversed = reversed_at<samples>(j);
            const int b = reversed ? 1 : 0, i = n[b]++;
            x[b][i] = variable_at<samples>(j, reversed);
            const double w = 1.0 / (1.0 + x[b][i] * x[b][i]), w2 = w * w, w4 = w2 * w2;
            weight[b][i] = w4 * w4;
            const double before = variable_at<samples>(j - 1, reversed), after = variable_at<samples>(j + 1, reversed);
            low[b][i] = before < after ? before : after;
            high[b][i] = before < after ? after : before;
        }
    }
};

template <int samples>
const SampleTable<samples> table;

// The weighed polynomial at every sample: both blocks advance their Horner steps
// together, one independent chain per sample on vector lanes.
template <int samples>
inline void sample_blocks(const double* poly, double (*value)[SampleTable<samples>::block]) {
    constexpr int block = SampleTable<samples>::block;
    const SampleTable<samples>& table = tlc::table<samples>;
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

// The rotation of the variable x of block b.
double rotation_of(double x, bool reversed) {
    const double tau = reversed ? 2.0 * std::atan2(1.0, x) : 2.0 * std::atan(x);
    return tau > pi ? tau - 2.0 * pi : tau;
}

// The known roots as factors sin((tau - rho) / 2) = cos(rho / 2) sin(tau / 2) - sin(rho / 2)
// cos(tau / 2): bounded everywhere, also for a root near tau = pi.
struct Factors {
    double c[order], s[order];
    int count;
    Factors(const double* roots, int n) : count(n) {
        for (int i = 0; i < n; ++i) {
            const double r = roots[i];
            const double inverse = std::fabs(r) < 1e150 ? 1.0 / std::sqrt(1.0 + r * r) : 0.0;
            c[i] = inverse;
            s[i] = std::fabs(r) < 1e150 ? r * inverse : (r < 0.0 ? -1.0 : 1.0);
        }
    }
};

// p with the known roots divided out, in the variable of its block: t (the factors
// x c - s) or u = 1 / t (c - s u). Its real zeros are the roots the root finder missed.
struct Deflated {
    const double* poly;
    const Factors* factors;
    bool reversed;

    double operator()(double x) const { return evaluate(poly, reversed, x).f / divisor(x); }
    // g at `fine` points spread evenly over [lo, hi], both included: their Horner steps
    // and factors side by side, on vector lanes.
    static constexpr int fine = 16;
    void sample(double lo, double hi, double* x, double* value) const {
        double d[fine], v[fine];
        for (int k = 0; k < fine; ++k) {
            x[k] = lo + (hi - lo) * k / (fine - 1);
            d[k] = 1.0;
        }
        const double first = reversed ? poly[0] : poly[order];
        for (int k = 0; k < fine; ++k)
            v[k] = first;
        for (int i = 1; i <= order; ++i) {
            const double c = reversed ? poly[i] : poly[order - i];
            for (int k = 0; k < fine; ++k)
                v[k] = v[k] * x[k] + c;
        }
        for (int i = 0; i < factors->count; ++i) {
            const double a = slope(i), b = offset(i);
            for (int k = 0; k < fine; ++k)
                d[k] *= a * x[k] + b;
        }
        for (int k = 0; k < fine; ++k)
            value[k] = v[k] / d[k];
    }
    // Known root i's factor is slope(i) x + offset(i): x c - s in t, c - s u in u.
    double slope(int i) const { return reversed ? -factors->s[i] : factors->c[i]; }
    double offset(int i) const { return reversed ? factors->c[i] : -factors->s[i]; }
    double divisor(double x) const {
        double d = 1.0;
        for (int i = 0; i < factors->count; ++i)
            d *= slope(i) * x + offset(i);
        return d;
    }
    // g at x, and the first two derivatives of log |g| there, from one pass over the
    // polynomial and one over the known roots' factors.
    struct Point {
        double value, d1, d2;
    };
    Point at(double x) const {
        const Value v = evaluate(poly, reversed, x);
        const double q = v.d1 / v.f;
        Point p{0.0, q, v.d2 / v.f - q * q};
        double d = 1.0;
        for (int i = 0; i < factors->count; ++i) {
            const double factor = slope(i) * x + offset(i), ratio = slope(i) / factor;
            d *= factor;
            p.d1 -= ratio, p.d2 += ratio * ratio;
        }
        p.value = v.f / d;
        return p;
    }
};

// The zero of g between a and b, where it changes sign, by bisection: to a few digits
// more than a closure's polishing needs to start from.
double root_between(const Deflated& g, double a, double b) {
    const bool negative_at_a = g(a) < 0.0;
    for (int step = 0; step < 40; ++step) {
        const double mid = 0.5 * (a + b);
        ((g(mid) < 0.0) == negative_at_a ? a : b) = mid;
    }
    return 0.5 * (a + b);
}

// The minimum of |g| next to x by Newton steps on g', kept within [lo, hi] and
// taken only while |g| falls. A cluster of roots converges slowly, but a closure's
// polishing needs only a start near it.
struct Minimum {
    double x, value, curvature;  // curvature: g'' / g at x
};

Minimum refine_minimum(const Deflated& g, double x, double lo, double hi) {
    Deflated::Point here = g.at(x);
    for (int step = 0; step < newton_steps; ++step) {
        const double curvature = here.d2 + here.d1 * here.d1;  // g'' / g
        if (!(curvature > 0.0))
            break;
        const double next = x - here.d1 / curvature;  // Newton's step on g' = 0
        if (!(next >= lo && next <= hi))
            break;
        const Deflated::Point there = g.at(next);
        if (!(std::fabs(there.value) < std::fabs(here.value)))
            break;
        x = next;
        if ((there.value < 0.0) != (here.value < 0.0))
            return {x, there.value, 0.0};  // crossed: two roots
        here = there;
    }
    return {x, here.value, here.d2 + here.d1 * here.d1};
}

// Near a pair of roots x0 +- i b, g goes as (x - x0)^2 + b^2, so that g'' / g at its
// minimum is 2 / b^2: b in the variable, then in the rotation (d tau = 2 dx / (1 + x^2)).
double pair_imaginary_part(const Minimum& m) {
    return m.curvature > 0.0 ? std::sqrt(2.0 / m.curvature) * 2.0 / (1.0 + m.x * m.x)
                             : std::numeric_limits<double>::infinity();
}

// Whether three samples around a minimum, given as sqrt |g|, may hide roots: the tip of
// the V they span, with the slopes of its two sides equal, lies below `share` of the
// middle one, or the middle one lies below near_tip of the lower other one.
bool valley(double l, double m, double r, double share = valley_share) {
    return m - 0.5 * std::fabs(l - r) < share * m || m < near_tip * std::min(l, r);
}

// Whether the tip of a V in sqrt |g| may lie between a minimum and its lower neighbour,
// where both sit on its sides: the lines through each of them and the sample beyond it
// meet below valley_share of the gentler slope. The sides' slopes may differ much where
// other roots weigh on one side.
// y1 is the minimum, y2 its lower neighbour, y0 and y3 the samples beyond them.
bool valley_beside(double y0, double y1, double y2, double y3) {
    const double s1 = y1 - y0, s2 = y3 - y2;
    if (!(s1 < 0.0 && s2 > 0.0))
        return false;
    const double x = (y2 - s2 - y1) / (s1 - s2);  // from sample j towards its neighbour
    const double height = y1 + s1 * x;
    return x > -0.25 && x < 1.25 && height < valley_share * std::min(-s1, s2);
}

// Over n samples (n even), with each one's left and right neighbours given: bit j set
// where g changes sign between sample j and its right neighbour (only where g is not 0 at
// j, if so asked), in `minima` where |g| has a minimum at j between neighbours of its own
// sign, and in `risen` where a neighbour stands above `rise` times |g| at j. Two samples
// at a time on vector lanes, then into bits.
inline __attribute__((always_inline)) unsigned changes_and_minima(const double* left, const double* value,
                                                                  const double* right, int n, bool skip_zero,
                                                                  double rise, unsigned& minima, unsigned& risen) {
    unsigned changes = 0;
    minima = risen = 0;
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd(), rises = _mm_set1_pd(rise), sign = _mm_set1_pd(-0.0);
    for (int j = 0; j < n; j += 2) {
        const __m128d here = _mm_loadu_pd(value + j), l = _mm_loadu_pd(left + j), r = _mm_loadu_pd(right + j);
        const __m128d to_left = _mm_mul_pd(here, l), to_right = _mm_mul_pd(here, r);
        const __m128d al = _mm_andnot_pd(sign, l), ar = _mm_andnot_pd(sign, r), h = _mm_andnot_pd(sign, here);
        const __m128d high = _mm_mul_pd(rises, h);
        __m128d change = _mm_cmple_pd(to_right, zero);
        if (skip_zero)
            change = _mm_and_pd(change, _mm_cmpneq_pd(here, zero));
        changes |= static_cast<unsigned>(_mm_movemask_pd(change)) << j;
        const __m128d same_sign = _mm_and_pd(_mm_cmpgt_pd(to_left, zero), _mm_cmpgt_pd(to_right, zero));
        const __m128d lowest = _mm_and_pd(_mm_cmplt_pd(h, al), _mm_cmple_pd(h, ar));
        const __m128d above = _mm_or_pd(_mm_cmpgt_pd(al, high), _mm_cmpgt_pd(ar, high));
        minima |= static_cast<unsigned>(_mm_movemask_pd(_mm_and_pd(same_sign, lowest))) << j;
        risen |= static_cast<unsigned>(_mm_movemask_pd(above)) << j;
    }
#else
    for (int j = 0; j < n; ++j) {
        const double here = value[j], l = std::fabs(left[j]), r = std::fabs(right[j]), h = std::fabs(here);
        changes |= static_cast<unsigned>(here * right[j] <= 0.0 && !(skip_zero && here == 0.0)) << j;
        minima |= static_cast<unsigned>(here * left[j] > 0.0 && here * right[j] > 0.0 && h < l && h <= r) << j;
        risen |= static_cast<unsigned>(l > rise * h || r > rise * h) << j;
    }
#endif
    return changes;
}

// Bit j set where g changes sign between sample j and j + 1, or sample j is a minimum of
// |g| between neighbours of its own sign that is clearly a valley, which may hide roots.
// `wrap` is the sign g takes on going once round the circle: (-1)^(number of known roots).
// Minima that are not clearly valleys, and the low neighbours of those that are, go to
// `doubtful`: sampled again at half the spacing before they are examined.
// `padded` holds the samples from 1 on, with room for a neighbour either side.
template <int samples>
inline __attribute__((always_inline)) unsigned marked_samples(double* padded, double wrap, unsigned& doubtful) {
    const double* value = padded + 1;
    padded[0] = value[samples - 1] * wrap;
    padded[samples + 1] = value[0] * wrap;
    // A minimum whose neighbours both lie within bowl_rise of it is a bowl, or a V in disguise.
    unsigned minima, risen;
    unsigned marked = changes_and_minima(padded, value, value + 1, samples, false, bowl_rise, minima, risen);
    doubtful |= minima & ~risen;
    minima &= risen;
    double root[samples];  // sqrt |g|, taken where a minimum needs it
    for (unsigned m = minima; m != 0; m &= m - 1) {
        const int j = __builtin_ctz(m);
        for (int d = -2; d <= 2; ++d) {
            const int i = (j + d + samples) & (samples - 1);
            root[i] = std::sqrt(std::fabs(value[i]));
        }
    }
    for (; minima != 0; minima &= minima - 1) {
        const int j = __builtin_ctz(minima);
        const int before = (j + samples - 1) & (samples - 1), after = (j + 1) & (samples - 1);
        const double m = root[j];
        if (!valley(root[before], m, root[after], clear_share)) {
            doubtful |= 1u << j;
            continue;
        }
        marked |= 1u << j;
        // A valley within a broad low region (a cluster of roots near the real axis) may
        // hold its roots beside the lowest sample: its lower neighbour is looked at too
        // when that is low as well.
        const int lower = root[before] < root[after] ? before : after;
        if (root[lower] < low_region * m)
            doubtful |= 1u << lower;
    }
    return marked;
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

// Whether the minimum of |g| at k among n samples may hide roots: valley, or valley_beside
// where the minimum and its lower neighbour have a sample beyond each.
template <int n>
bool valley_among(const double* value, int k) {
    const auto root = [&](int i) { return std::sqrt(std::fabs(value[i])); };
    if (valley(root(k - 1), root(k), root(k + 1)))
        return true;
    const int step = root(k + 1) < root(k - 1) ? 1 : -1;
    const int beyond = k + 2 * step;
    return beyond >= 0 && beyond < n && valley_beside(root(k - step), root(k), root(k + step), root(beyond));
}

// The candidates of one marked sample, whose neighbours lie at lo and hi in the variable
// of its block: the deflated polynomial sampled again, finer, since what matters may be
// narrower than the samples. A sign change there is a missed root; a deep minimum, a pair
// of roots that rounding may have made complex, or the middle of a cluster.
// Returns bit 0 where |g| falls towards lo at its end, bit 1 where it falls towards hi.
inline __attribute__((always_inline)) unsigned examine_cell(const Deflated& g, double lo, double hi, double* out,
                                                            int& count, int capacity, double width) {
    constexpr int fine = Deflated::fine;
    double x[fine], padded[fine + 2];  // a 0 either side: neither a sign change nor a minimum
    double* value = padded + 1;
    padded[0] = padded[fine + 1] = 0.0;
    g.sample(lo, hi, x, value);
    const auto take = [&](double root) {
        if (count < capacity)
            out[count++] = rotation_of(root, g.reversed);
    };
    unsigned minima, risen;
    unsigned changes = changes_and_minima(padded, value, value + 1, fine, true, 0.0, minima, risen);
    for (changes &= (1u << (fine - 1)) - 1; changes != 0; changes &= changes - 1) {
        const int k = __builtin_ctz(changes);
        take(root_between(g, x[k], x[k + 1]));
    }
    for (; minima != 0; minima &= minima - 1) {
        const int k = __builtin_ctz(minima);
        if (!valley_among<fine>(value, k))
            continue;
        const Minimum minimum = refine_minimum(g, x[k], x[k - 1], x[k + 1]);
        if ((minimum.value < 0.0) != (value[k] < 0.0)) {  // two close roots
            take(root_between(g, x[k - 1], minimum.x));
            take(root_between(g, minimum.x, x[k + 1]));
        } else if (minimum.value == 0.0 || pair_imaginary_part(minimum) < width) {  // 0: a root hit
            take(minimum.x);
        }
    }
    const auto falls = [&](int end, int inner) {
        return value[end] * value[inner] > 0.0 && std::fabs(value[end]) < std::fabs(value[inner]);
    };
    return (falls(0, 1) ? 1u : 0u) | (falls(fine - 1, fine - 2) ? 2u : 0u);
}

// A minimum j of the samples whose shape is in doubt, with g taken again halfway to either
// neighbour: a root beside it, or a valley among the five values, sends it on to be
// examined. The other roots bend the sides of a valley less over the shorter spans.
template <int samples>
bool valley_at_half_spacing(const double* poly, const Factors& factors, const double* value, double wrap, int j) {
    const SampleTable<samples>& table = tlc::table<samples>;
    const bool reversed = reversed_at<samples>(j);
    const double *x = table.mid_x[j], *half_sin = table.mid_sin[j], *half_cos = table.mid_cos[j];
    double v[2], d[2];  // both midpoints side by side, on vector lanes
#if defined(__SSE2__)
    const __m128d at = _mm_loadu_pd(x), hs = _mm_loadu_pd(half_sin), hc = _mm_loadu_pd(half_cos);
    __m128d pv = _mm_set1_pd(reversed ? poly[0] : poly[order]), pd = _mm_set1_pd(1.0);
    for (int i = 1; i <= order; ++i)
        pv = _mm_add_pd(_mm_mul_pd(pv, at), _mm_set1_pd(reversed ? poly[i] : poly[order - i]));
    for (int i = 0; i < factors.count; ++i)
        pd = _mm_mul_pd(pd, _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(factors.c[i]), hs),
                                       _mm_mul_pd(_mm_set1_pd(factors.s[i]), hc)));
    _mm_storeu_pd(v, pv);
    _mm_storeu_pd(d, pd);
#else
    v[0] = v[1] = reversed ? poly[0] : poly[order];
    d[0] = d[1] = 1.0;
    for (int side = 0; side < 2; ++side) {
        for (int i = 1; i <= order; ++i)
            v[side] = v[side] * x[side] + (reversed ? poly[i] : poly[order - i]);
        for (int i = 0; i < factors.count; ++i)
            d[side] *= factors.c[i] * half_sin[side] - factors.s[i] * half_cos[side];
    }
#endif
    const double five[5] = {value[(j + samples - 1) & (samples - 1)] * (j == 0 ? wrap : 1.0),
                            v[0] * table.mid_weight[j][0] / d[0], value[j], v[1] * table.mid_weight[j][1] / d[1],
                            value[(j + 1) & (samples - 1)] * (j == samples - 1 ? wrap : 1.0)};
    for (int k = 0; k + 1 < 5; ++k)
        if (five[k] * five[k + 1] <= 0.0)
            return true;
    for (int k = 1; k + 1 < 5; ++k)
        if (std::fabs(five[k]) < std::fabs(five[k - 1]) && std::fabs(five[k]) <= std::fabs(five[k + 1]) &&
            valley_among<5>(five, k))
            return true;
    return false;
}

// The least |value| of the samples: four running minima side by side, as one chain over
// them all would wait on each step.
template <int samples>
double lowest_magnitude(const double* value) {
    double low[4];
    for (int k = 0; k < 4; ++k)
        low[k] = std::fabs(value[k]);
    for (int j = 4; j < samples; j += 4)
        for (int k = 0; k < 4; ++k)
            low[k] = std::min(low[k], std::fabs(value[j + k]));
    return std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
}

// The samples with the known roots' factors divided out.
template <int samples>
void divide_out(const Factors& factors, double* value) {
    const SampleTable<samples>& table = tlc::table<samples>;
    double divisor[samples];
    for (int j = 0; j < samples; ++j)
        divisor[j] = 1.0;
    for (int i = 0; i < factors.count; ++i) {
        const double c = factors.c[i], s = factors.s[i];
        for (int j = 0; j < samples; ++j)
            divisor[j] *= c * table.half_sin[j] - s * table.half_cos[j];
    }
    for (int j = 0; j < samples; ++j)
        value[j] /= divisor[j];
}

// The baseline build only: its samples are too few to repay the switch to wide vector
// registers between the root finder's kernels, which made the ring solver slower.
template <int samples>
int missed_rotations_of(const double* poly, const double* known, int known_count, double* out, int capacity,
                        double& lowest, bool wide_pairs) {
    static_assert((samples & (samples - 1)) == 0 && samples <= 32, "a power of 2, one bit per sample");
    constexpr int block = SampleTable<samples>::block;
    const SampleTable<samples>& table = tlc::table<samples>;
    // Samples 0 .. samples / 4 - 1 and from 3 samples / 4 on are block 1's, the others block 0's.
    double by_block[2][block], padded[samples + 2];  // the samples, and a neighbour either side
    double* value = padded + 1;
    sample_blocks<samples>(poly, by_block);
    constexpr int quarter = samples / 4;
    for (int i = 0; i < quarter; ++i) {
        value[i] = by_block[1][i];
        value[3 * quarter + i] = by_block[1][quarter + i];
    }
    for (int i = 0; i < block; ++i)
        value[quarter + i] = by_block[0][i];
    lowest = lowest_magnitude<samples>(value);
    const Factors factors(known, known_count);
    if (known_count > 0)
        divide_out<samples>(factors, value);
    int count = 0;
    const Deflated cells[2] = {{poly, &factors, false}, {poly, &factors, true}};
    const double wrap = known_count % 2 ? -1.0 : 1.0;
    unsigned doubtful = 0;
    unsigned mask = marked_samples<samples>(padded, wrap, doubtful);
    for (; doubtful != 0; doubtful &= doubtful - 1) {
        const int j = __builtin_ctz(doubtful);
        if (valley_at_half_spacing<samples>(poly, factors, value, wrap, j))
            mask |= 1u << j;
    }
    const double width = wide_pairs ? wide_pair_width : pair_width;
    const unsigned marked = mask;
    for (; mask != 0 && count < capacity; mask &= mask - 1) {
        const int j = __builtin_ctz(mask);
        const int b = reversed_at<samples>(j) ? 1 : 0, i = b == 1 ? (j < quarter ? j : j - block) : j - quarter;
        const unsigned edges = examine_cell(cells[b], table.low[b][i], table.high[b][i], out, count, capacity, width);
        // Where |g| falls to the cell's end and the sample beyond that end stands higher, a
        // minimum lies between them that the samples passed over: beside a deeper one, a
        // double root's V shows only as a shoulder. Its span is sampled finer too.
        for (int side = 0; side < 2; ++side) {
            if (!(edges & (1u << side)))
                continue;
            const int step = (side == 0) != (b == 1) ? -1 : 1;  // in a block in u, u falls as tau rises
            const int end = (j + step) & (samples - 1), beyond = (j + 2 * step) & (samples - 1);
            if ((marked >> end & 1) || (marked >> beyond & 1) || !(std::fabs(value[beyond]) > std::fabs(value[end])))
                continue;
            const bool reversed = reversed_at<samples>(end);
            const double a = variable_at<samples>(j + step, reversed), c = variable_at<samples>(j + 2 * step, reversed);
            examine_cell(cells[reversed ? 1 : 0], std::min(a, c), std::max(a, c), out, count, capacity, width);
        }
    }
    std::sort(out, out + count);
    return count;
}

}  // namespace

int missed_rotations(const double* poly, const double* known, int known_count, double* out, int capacity,
                     double& lowest, bool wide_pairs, bool dense) {
    return dense ? missed_rotations_of<32>(poly, known, known_count, out, capacity, lowest, wide_pairs)
                 : missed_rotations_of<16>(poly, known, known_count, out, capacity, lowest, wide_pairs);
}

namespace {

// Near a double root the polynomial's slope has a simple root: Newton's steps on it, in t or,
// beyond |t| = 1, in u = 1 / t. A step that does not lower the slope is not taken.
double refined_multiple_root(const double* poly, double t) {
    const bool reversed = std::fabs(t) > 1.0;
    double x = reversed ? 1.0 / t : t;
    Value v = evaluate(poly, reversed, x);
    for (int step = 0; step < 4 && v.d2 != 0.0; ++step) {
        const double next = x - v.d1 / v.d2;
        const Value w = evaluate(poly, reversed, next);
        if (!(std::fabs(w.d1) < std::fabs(v.d1)))
            break;
        x = next, v = w;
    }
    return rotation_of(x, reversed);
}

}  // namespace

// Room for the largest order on the stack: no allocation on each call.
using Companion = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, order_capacity, order_capacity>;

void companion_roots(const double* c, int order, double* re, double* im) {
    Companion companion = Companion::Zero(order, order);
    for (int k = 0; k < order; ++k) {
        companion(k, order - 1) = -c[k] / c[order];
        if (k > 0)
            companion(k, k - 1) = 1.0;
    }
    // The companion matrix is upper Hessenberg already: its real Schur form is taken
    // directly, without a reduction that would leave it as it is.
    const double scale = companion.cwiseAbs().maxCoeff();
    const bool usable = scale > 0.0 && std::isfinite(scale);
    Eigen::RealSchur<Companion> schur(order);
    if (usable)
        schur.computeFromHessenberg(companion / scale, companion, false);
    if (!usable || schur.info() != Eigen::Success) {
        std::fill(re, re + order, std::numeric_limits<double>::quiet_NaN());
        std::fill(im, im + order, 0.0);
        return;
    }
    const Companion t = schur.matrixT() * scale;
    for (int i = 0; i < order;) {
        if (i == order - 1 || t(i + 1, i) == 0.0) {
            re[i] = t(i, i), im[i] = 0.0;
            ++i;
            continue;
        }
        // A 2 x 2 block: a complex pair, its width scaled against overflow.
        const double p = 0.5 * (t(i, i) - t(i + 1, i + 1));
        const double largest = std::max({std::fabs(p), std::fabs(t(i + 1, i)), std::fabs(t(i, i + 1))});
        const double q = p / largest, lower = t(i + 1, i) / largest, upper = t(i, i + 1) / largest;
        const double z = largest * std::sqrt(std::fabs(q * q + lower * upper));
        re[i] = re[i + 1] = t(i + 1, i + 1) + p;
        im[i] = z, im[i + 1] = -z;
        i += 2;
    }
}

int near_real_roots(const double* c, int order, double* out, int capacity, double near_real) {
    if (order < 1 || !(c[order] != 0.0))
        return 0;
    double re[order_capacity], im[order_capacity];
    companion_roots(c, order, re, im);
    int count = 0;
    for (int k = 0; k < order && count < capacity; ++k)
        if (std::isfinite(re[k]) && im[k] >= 0.0 && im[k] <= near_real * (1.0 + std::fabs(re[k])))
            out[count++] = re[k];
    return count;
}

int shared_rotations(const double* poly, const double* common, int order, double* out, int capacity) {
    // The factor holds only multiple roots, which rounding splits by about the k-th root of
    // the noise for a k-fold one: a cluster's pairs lie wider than a lone double root's.
    constexpr double shared_pair_width = 1e-2;
    const int count = near_real_roots(common, order, out, capacity, shared_pair_width);
    for (int i = 0; i < count; ++i)
        out[i] = refined_multiple_root(poly, out[i]);
    return count;
}

}  // namespace tlc
