// Joint conditions in the rotations: the rotations at a given first rotation, and the
// scan along it.
#include "tlc/tlc_joints.h"

#include <algorithm>
#include <cmath>

#include "tlc/tlc_near_roots.h"
#include "tlc/tlc_vector.h"

namespace tlc {

namespace {

// Joint i's condition from the powers of its row and power rotations.
double condition_of_powers(const JointRows& rows, int i, const double* px, const double* py, double& scale) {
    double value = 0.0;
    scale = 0.0;
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m) {
            const double term = rows[k][i][m] * px[m] * py[k];
            value += term;
            scale += std::fabs(term);
        }
    return value;
}

// Appends tau to rows 0 .. count - 1, kept in ascending order of their keys.
void insert_sorted(double (*rows)[3], double* keys, int& count, const double* tau, double key) {
    int at = count++;
    for (; at > 0 && keys[at - 1] > key; --at) {
        keys[at] = keys[at - 1];
        std::copy(rows[at - 1], rows[at - 1] + 3, rows[at]);
    }
    keys[at] = key;
    std::copy(tau, tau + 3, rows[at]);
}

// A joint's cosine this far past +-1 is still its double solution: at a fold of the
// closure, where two closures meet at a joint's double solution, the other rotation is
// known only to about the square root of rounding, which moves the cosine by about as much.
constexpr double double_solution_rounding = 1e-8;

// The rotations tau with sum_k e_k phi_k(tau) = 0: A cos tau + B sin tau = -C. A
// cosine just past +-1 by rounding counts as the double solution; with `nearest`, any
// cosine past +-1 gives the rotation nearest to a solution, once. Returns their number.
int solve_powers(const double* e, double* out, bool nearest) {
    const double a = e[0] - e[2], b = e[1], c = e[0] + e[2];
    const double r = std::hypot(a, b);
    if (!(r > 0.0))
        return 0;
    const double q = -c / r;
    if (!nearest && (q > 1.0 + double_solution_rounding || q < -1.0 - double_solution_rounding))
        return 0;
    const double base = std::atan2(b, a);
    if (nearest && !(q > -1.0 && q < 1.0)) {
        out[0] = q > 0.0 ? base : base + pi;
        return q == q ? 1 : 0;
    }
    const double spread = std::acos(clip_unit(q));
    out[0] = base + spread;
    out[1] = base - spread;
    return 2;
}

// The other rotation of joint i, beside its rotation q.
int other_rotation(int i, int q) { return joint_row[i] == q ? joint_power[i] : joint_row[i]; }

// Joint i's coefficients with its rotation q first: e[a][b] multiplies phi_a of rotation q
// and phi_b of the other.
void joint_slice(const JointRows& rows, int i, int q, double (*e)[3]) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            e[a][b] = q == joint_power[i] ? rows[a][i][b] : rows[b][i][a];
}

// Joint i solved for rotation q (its row or its power rotation) at the other one, whose
// powers are p.
int solve_joint_at_powers(const JointRows& rows, int i, int q, const double* p, double* out, bool nearest) {
    double slice[3][3], e[3];
    joint_slice(rows, i, q, slice);
    for (int a = 0; a < 3; ++a)
        e[a] = slice[a][0] * p[0] + slice[a][1] * p[1] + slice[a][2] * p[2];
    return solve_powers(e, out, nearest);
}

// Joint i solved for rotation q at the other one, `known`.
int solve_joint_for(const JointRows& rows, int i, int q, double known, double* out, bool nearest) {
    double p[3];
    rotation_powers(std::cos(known), std::sin(known), p);
    return solve_joint_at_powers(rows, i, q, p, out, nearest);
}

// The power rotations that satisfy joint i at its row rotation tau.
int solve_joint(const JointRows& rows, int i, double tau, double* out, bool nearest = false) {
    return solve_joint_for(rows, i, joint_power[i], tau, out, nearest);
}

constexpr int scan_refinements = 48;
// Sign changes are refined to this width (radians): a few rounding units of a rotation.
constexpr double scan_width = 1e-15;

// The joints that rotation q takes part in, and their other rotations; returns the third joint.
int joints_of(int q, int* joints, int* others) {
    int n = 0;
    for (int j = 0; j < 3; ++j)
        if (joint_row[j] == q || joint_power[j] == q) {
            joints[n] = j;
            others[n++] = other_rotation(j, q);
        }
    return 3 - joints[0] - joints[1];
}

}  // namespace

Branches branches_at(const JointRows& rows, int q, double tau_q, int only) {
    int joints[2], others[2];
    const int third = joints_of(q, joints, others);
    double p[3], first[2], second[2];
    rotation_powers(std::cos(tau_q), std::sin(tau_q), p);
    const bool real = solve_joint_at_powers(rows, joints[0], others[0], p, first, false) > 0 &&
                      solve_joint_at_powers(rows, joints[1], others[1], p, second, false) > 0;
    Branches out;
    std::fill(out.value, out.value + 4, std::nan(""));
    if (!real)
        return out;
    // Each of the four other rotations takes part in two branches: its powers are taken once,
    // and only for the branches asked for.
    const int from = only < 0 ? 0 : only, to = only < 0 ? 4 : only + 1;
    double powers[2][2][3];
    for (int a = 0; a < 2; ++a) {
        if (only < 0 || a == only / 2)
            rotation_powers(std::cos(first[a]), std::sin(first[a]), powers[0][a]);
        if (only < 0 || a == only % 2)
            rotation_powers(std::cos(second[a]), std::sin(second[a]), powers[1][a]);
    }
    const int row = joint_row[third] == others[0] ? 0 : 1;  // which of them is the third joint's row
    for (int b = from; b < to; ++b) {
        double* tau = out.tau[b];
        tau[q] = tau_q, tau[others[0]] = first[b / 2], tau[others[1]] = second[b % 2];
        const double* by_rotation[2] = {powers[0][b / 2], powers[1][b % 2]};
        double scale;
        const double value = condition_of_powers(rows, third, by_rotation[row], by_rotation[1 - row], scale);
        out.value[b] = value / scale;
    }
    return out;
}

namespace {

// Branch b's sign change between lo and hi, by false position with the Illinois halving
// of a stuck end: superlinear where the condition is smooth, as bisection where it is not.
// The rotations at the point of least |value| at the end, from those at lo (`tau_lo`) on.
void refine_branch(const JointRows& rows, int q, int b, double lo, double hi, double value_lo, double value_hi,
                   const double* tau_lo, double* tau) {
    std::copy(tau_lo, tau_lo + 3, tau);
    double best = std::fabs(value_lo);
    int stuck = 0;  // the end moved on the last step: -1 lo, 1 hi
    for (int step = 0; step < scan_refinements && hi - lo > scan_width; ++step) {
        double next = (lo * value_hi - hi * value_lo) / (value_hi - value_lo);
        if (!(next > lo && next < hi))
            next = 0.5 * (lo + hi);
        const Branches at = branches_at(rows, q, next, b);
        const double v = at.value[b];
        if (std::isnan(v))
            return;
        if (std::fabs(v) <= best) {
            best = std::fabs(v);
            std::copy(at.tau[b], at.tau[b] + 3, tau);
        }
        if (v == 0.0)
            return;
        if ((v < 0.0) == (value_lo < 0.0)) {
            lo = next, value_lo = v;
            value_hi *= stuck == -1 ? 0.5 : 1.0;
            stuck = -1;
        } else {
            hi = next, value_hi = v;
            value_lo *= stuck == 1 ? 0.5 : 1.0;
            stuck = 1;
        }
    }
}

}  // namespace

int scan_rotations(const JointRows& rows, double (*out)[3], int capacity, ContinuumSamples* samples, int q,
                   bool fold_edges) {
    const double step = 2.0 * pi / scan_samples;
    const Branches first = branches_at(rows, q, -pi + 0.5 * step);
    Branches previous = first;
    double keys[4 * scan_samples], continuum[4 * scan_samples][3];
    int count = 0, on_continuum = 0;
    for (int j = 1; j <= scan_samples && count < capacity; ++j) {
        const double at = -pi + (j + 0.5) * step;  // the last one is the first again
        const Branches current = j == scan_samples ? first : branches_at(rows, q, at);
        for (int b = 0; b < 4 && count < capacity; ++b) {
            const double u = previous.value[b], v = current.value[b];
            if (fold_edges && std::isnan(u) != std::isnan(v)) {
                const double* tau = std::isnan(u) ? current.tau[b] : previous.tau[b];
                insert_sorted(out, keys, count, tau, std::remainder(tau[0], 2.0 * pi));
            }
            if (std::isnan(u) || std::isnan(v))
                continue;
            if (std::fabs(u) < scan_noise && std::fabs(v) < scan_noise) {
                std::copy(current.tau[b], current.tau[b] + 3, continuum[on_continuum++]);
                continue;
            }
            if ((u < 0.0) == (v < 0.0))
                continue;
            double tau[3];
            refine_branch(rows, q, b, at - step, at, u, v, previous.tau[b], tau);
            tau[0] = std::remainder(tau[0], 2.0 * pi);
            insert_sorted(out, keys, count, tau, tau[0]);
        }
        previous = current;
    }
    if (samples != nullptr) {
        std::copy(continuum[0], continuum[0] + 3 * on_continuum, samples->tau[0]);
        samples->count = on_continuum;
    }
    // The isolated closures first; the rest of the room goes to points evenly spread
    // along the continuum, unless its samples were asked for.
    const int room = samples != nullptr ? 0 : std::min(capacity - count, on_continuum);
    for (int i = 0; i < room; ++i) {
        const double* tau = continuum[i * on_continuum / room];
        insert_sorted(out, keys, count, tau, std::remainder(tau[0], 2.0 * pi));
    }
    return count;
}

double joint_condition(const JointRows& rows, int i, const double* tau, double& scale) {
    double px[3], py[3];
    rotation_powers(std::cos(tau[joint_row[i]]), std::sin(tau[joint_row[i]]), px);
    rotation_powers(std::cos(tau[joint_power[i]]), std::sin(tau[joint_power[i]]), py);
    return condition_of_powers(rows, i, px, py, scale);
}

void joint_maxima(const JointRows& rows, double* maxima) {
    for (int i = 0; i < 3; ++i) {
        double largest = 0.0;
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m)
                largest = larger_magnitude(largest, rows[k][i][m]);
        maxima[i] = largest;
    }
}

int rotations_at(const JointRows& rows, double tau0, double (*out)[3], double* residuals) {
    double tau1[2], tau2[2];
    const int n1 = solve_joint(rows, 0, tau0, tau1, true), n2 = solve_joint(rows, 2, tau0, tau2, true);
    int count = 0;
    for (int a = 0; a < n1; ++a)
        for (int b = 0; b < n2; ++b) {
            const double tau[3] = {tau0, tau1[a], tau2[b]};
            double scale;
            const double r = std::fabs(joint_condition(rows, 1, tau, scale)) / scale;
            insert_sorted(out, residuals, count, tau, r == r ? r : std::numeric_limits<double>::infinity());
        }
    return count;
}

namespace {

// The roots (up to 4) of c[0] + c[1] x + ... + c[4] x^4 with |x| <= 1 (`closed`) or < 1,
// from the eigenvalues of its companion matrix: also double roots, which rounding may have
// made a close complex pair, count (once), as their imaginary part is below `near_real`.
int unit_roots(const double* c, bool closed, double* out) {
    constexpr double near_real = 1e-6;
    int order = 4;
    double largest = 0.0;
    for (int k = 0; k <= 4; ++k)
        largest = larger_magnitude(largest, c[k]);
    while (order > 0 && !(std::fabs(c[order]) > 1e-14 * largest))
        --order;  // roots beyond the unit circle: the other variable has them
    if (order == 0)
        return 0;
    double re[4], im[4];
    companion_roots(c, order, re, im);
    int count = 0;
    for (int k = 0; k < order; ++k) {
        const double x = re[k];
        const bool inside = closed ? std::fabs(x) <= 1.0 : std::fabs(x) < 1.0;
        if (inside && std::fabs(im[k]) <= near_real && (im[k] >= 0.0 || im[k] < -near_real))
            out[count++] = x;
    }
    return count;
}

// The rotations x (up to 8, in out) at which joint i, solved for rotation q at x, has a
// double solution: the real roots of its discriminant e1^2 - 4 e0 e2, a quartic in
// tan(x / 2) once multiplied by (1 + tan^2)^2, and in cot(x / 2) near x = pi.
int branch_points(const JointRows& rows, int i, int q, double* out) {
    double e[3][3];  // e_a(x) = (e[a][0] + e[a][1] t + e[a][2] t^2) / (1 + t^2)
    joint_slice(rows, i, q, e);
    double quartic[5] = {0.0, 0.0, 0.0, 0.0, 0.0}, reversed[5];
    for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 3; ++n)
            quartic[m + n] += e[1][m] * e[1][n] - 4.0 * e[0][m] * e[2][n];
    for (int k = 0; k < 5; ++k)
        reversed[k] = quartic[4 - k];
    double roots[4];
    int count = 0;
    for (int k = 0, n = unit_roots(quartic, true, roots); k < n; ++k)
        out[count++] = 2.0 * std::atan(roots[k]);
    for (int k = 0, n = unit_roots(reversed, false, roots); k < n; ++k)
        out[count++] = 2.0 * std::atan2(1.0, roots[k]);
    return count;
}

// Whether the joint's N-CA-C angle in one of its planar configurations, alpha +- xi +-
// eta, comes near theta: a screen, in angle, well wider than `tolerance` in condition.
bool planar_angle_near(const JointAngles& a, double tolerance) {
    const double reach = 10.0 * tolerance + 1e-9;
    for (double x : {a.alpha + a.xi + a.eta, a.alpha + a.xi - a.eta, a.alpha - a.xi + a.eta, a.alpha - a.xi - a.eta}) {
        x = std::fabs(x);  // the angle between the atoms, folded into [0, pi]
        x = x > 2.0 * pi ? x - 2.0 * pi : x;
        x = x > pi ? 2.0 * pi - x : x;
        if (std::fabs(x - a.theta) <= reach)
            return true;
    }
    return false;
}

// Appends tau with rotation q replaced by each rotation at which joint j holds.
void complete_from(const JointRows& rows, int j, int q, const double* tau, double (*out)[3], int& count,
                   int capacity) {
    double solutions[2];
    const int n = solve_joint_for(rows, j, q, tau[other_rotation(j, q)], solutions, true);
    for (int k = 0; k < n && count < capacity; ++k) {
        std::copy(tau, tau + 3, out[count]);
        out[count++][q] = solutions[k];
    }
}

}  // namespace

int planar_rotations(const JointRows& rows, const double (*delta)[2], const JointAngles* angles, double tolerance,
                     double (*out)[3], int capacity) {
    int count = 0;
    for (int r = 0; r < 3; ++r) {
        if (!planar_angle_near(angles[r], tolerance))
            continue;
        const int next = (r + 1) % 3, third = (r + 2) % 3;
        // N in the plane: cos(delta - tau_r) = 0; C in the plane: cos(tau_next) = 0. The
        // powers come from the offset's cosine and sine: no trigonometry on every call.
        const double c = delta[r][0], s = delta[r][1];
        const double n_cos[2] = {s, -s}, n_sin[2] = {-c, c};  // tau_r = delta -+ pi / 2
        for (int a = 0; a < 2; ++a)
            for (double c_sin : {1.0, -1.0}) {
                double pn[3], pc[3];
                rotation_powers(n_cos[a], n_sin[a], pn);
                rotation_powers(0.0, c_sin, pc);
                const bool n_is_row = joint_row[r] == r;
                double scale;
                const double value = condition_of_powers(rows, r, n_is_row ? pn : pc, n_is_row ? pc : pn, scale);
                if (!(std::fabs(value) <= tolerance * scale))
                    continue;
                double tau[3];
                tau[r] = std::atan2(n_sin[a], n_cos[a]), tau[next] = c_sin * pi / 2.0, tau[third] = 0.0;
                for (int j : {next, third})  // the third rotation from each joint it takes part in
                    complete_from(rows, j, third, tau, out, count, capacity);
            }
    }
    return count;
}

int linked_rotations(const JointRows& rows, const double (*delta)[2], double tolerance, double (*out)[3],
                     int capacity, LinkBranches& known) {
    int count = 0;
    for (int q = 0; q < 3; ++q) {
        if (std::fabs(delta[q][1]) > tolerance)
            continue;
        int joints[2], others[2];
        const int third = joints_of(q, joints, others);
        const double(*branch)[8] = known.at[q];
        const int* counts = known.count[q];
        if (!known.known[q]) {
            for (int s = 0; s < 2; ++s)
                known.count[q][s] = branch_points(rows, joints[s], q, known.at[q][s]);
            known.known[q] = true;
        }
        for (int a = 0; a < counts[0]; ++a)
            for (int b = 0; b < counts[1]; ++b) {
                double tau[3];
                tau[others[0]] = branch[0][a], tau[others[1]] = branch[1][b], tau[q] = 0.0;
                double scale;
                if (!(std::fabs(joint_condition(rows, third, tau, scale)) <= tolerance * scale))
                    continue;
                for (int j : joints)
                    complete_from(rows, j, q, tau, out, count, capacity);
            }
    }
    return count;
}

namespace {

// The rotations tau at which a joint with coefficients m[a][b] (a: powers of its other
// rotation, b: of tau) holds whatever the other rotation, to `tolerance`: where m phi(tau)
// vanishes. Of rank 1, m is u v^T, and v . phi(tau) = 0 has up to two; of rank 2, its null
// vector must be phi(tau) itself. Returns their number.
int vanishing_rotations(const double (*m)[3], double tolerance, double* tau) {
    double v[3] = {0.0, 0.0, 0.0}, size = 0.0, longest = 0.0;
    const double* row = m[0];
    for (int a = 0; a < 3; ++a) {
        double w[3];
        cross_product(m[a], m[(a + 1) % 3], w);
        const double n = std::sqrt(dot(w, w));
        if (n > size)
            size = n, std::copy(w, w + 3, v);
        const double length = std::sqrt(dot(m[a], m[a]));
        if (length > longest)
            longest = length, row = m[a];
    }
    if (size <= tolerance * longest * longest)
        return solve_powers(row, tau, false);  // every row along the longest one
    for (int a = 0; a < 3; ++a)  // the row left out of the product must vanish on v as well
        if (!(std::fabs(dot(m[a], v)) <= tolerance * longest * size))
            return 0;
    const double sum = v[0] + v[2];  // phi_0 + phi_2 = 1
    if (!(std::fabs(sum) > tolerance * size))
        return 0;
    const double c = (v[0] - v[2]) / sum, s = 2.0 * v[1] / sum;
    if (!(std::fabs(c * c + s * s - 1.0) <= tolerance))
        return 0;
    tau[0] = std::atan2(s, c);
    return 1;
}

// The joint that links rotations x and y.
int joint_of(int x, int y) {
    for (int i = 0; i < 3; ++i)
        if ((joint_row[i] == x && joint_power[i] == y) || (joint_row[i] == y && joint_power[i] == x))
            return i;
    return -1;
}

// Whether joint j's coefficients lie within `tolerance` (relative, by Hadamard's bound on
// their determinant) of a singular matrix.
bool singular_coefficients(const JointRows& rows, int j, double tolerance) {
    const double *r0 = rows[0][j], *r1 = rows[1][j], *r2 = rows[2][j];
    const double det = r0[0] * (r1[1] * r2[2] - r1[2] * r2[1]) - r0[1] * (r1[0] * r2[2] - r1[2] * r2[0]) +
                       r0[2] * (r1[0] * r2[1] - r1[1] * r2[0]);
    return det * det <= tolerance * tolerance * dot(r0, r0) * dot(r1, r1) * dot(r2, r2);
}

}  // namespace

int joint_variants(const JointRows& rows, const double* tau, double (*out)[3], int capacity) {
    int count = 0;
    for (int j = 0; j < 3; ++j)
        for (int q : {joint_row[j], joint_power[j]})
            complete_from(rows, j, q, tau, out, count, capacity);
    return count;
}

int free_rotations(const JointRows& rows, double tolerance, double (*out)[3], int capacity) {
    int count = 0;
    for (int j = 0; j < 3; ++j) {
        // A screen on the determinant of its coefficients first: singular whichever rotation is free.
        if (!singular_coefficients(rows, j, tolerance))
            continue;
        for (int free : {joint_row[j], joint_power[j]}) {
            const int fixed = other_rotation(j, free), third = 3 - free - fixed;
            double m[3][3], fixed_at[2];
            joint_slice(rows, j, free, m);
            for (int f = 0, nf = vanishing_rotations(m, tolerance, fixed_at); f < nf; ++f) {
                double tau[3], thirds[2];
                tau[fixed] = fixed_at[f];
                const int n = solve_joint_for(rows, joint_of(fixed, third), third, tau[fixed], thirds, true);
                for (int k = 0; k < n; ++k) {
                    tau[third] = thirds[k], tau[free] = 0.0;
                    complete_from(rows, joint_of(free, third), free, tau, out, count, capacity);
                }
            }
        }
    }
    return count;
}

int fold_rotations(const JointRows& rows, double tolerance, double (*out)[3], int capacity) {
    int count = 0;
    for (int j = 0; j < 3; ++j) {
        if (!singular_coefficients(rows, j, tolerance))
            continue;
        for (int q : {joint_row[j], joint_power[j]}) {
            const int other = other_rotation(j, q), third = 3 - q - other;
            double folds[8];
            for (int f = 0, nf = branch_points(rows, j, q, folds); f < nf; ++f) {
                double tau[3], at_fold[2];
                tau[other] = folds[f];
                if (solve_joint_for(rows, j, q, tau[other], at_fold, true) == 0)
                    continue;
                tau[q] = at_fold[0], tau[third] = 0.0;  // the two solutions meet there
                complete_from(rows, joint_of(other, third), third, tau, out, count, capacity);
            }
        }
    }
    return count;
}

unsigned singular_joint_rotations(const JointRows& rows, double tolerance) {
    unsigned rotations = 0;
    for (int j = 0; j < 3; ++j)
        if (singular_coefficients(rows, j, tolerance))
            rotations |= (1u << joint_row[j]) | (1u << joint_power[j]);
    return rotations & ~1u;
}

bool all_planar(const JointAngles* angles, double tolerance) {
    return planar_angle_near(angles[0], tolerance) && planar_angle_near(angles[1], tolerance) &&
           planar_angle_near(angles[2], tolerance);
}

bool near_singular(const double (*delta)[2], const JointAngles* angles, double tolerance) {
    for (int r = 0; r < 3; ++r)
        if (planar_angle_near(angles[r], tolerance) || std::fabs(delta[r][1]) <= tolerance)
            return true;
    return false;
}

}  // namespace tlc
