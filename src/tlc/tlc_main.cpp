// TLCMain: the driver, the tangent formulas and the polishing of closures.
#include "tlc/tlc_main.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tlc/sturm.h"
#include "tlc/tlc_joints.h"
#include "tlc/tlc_vector.h"

using namespace tlc;

namespace {

// Largest change of a joint rotation per polishing step (radians).
constexpr double polish_step_bound = 0.02;
// Conditions within this share of the largest coefficient are at their rounding level,
// where a step longer than wander_step (radians) follows rounding, not the closure.
constexpr double rounding_floor = 2e-15, wander_step = 1e-10;

double radians(double degrees) { return degrees / 180.0 * pi; }

}  // namespace

// The pass band of the cosine is (cos(theta + tolerance), cos(theta - tolerance)). The
// cosine from the unnormalised arms is within about 1e-15 of the one the test takes,
// and acos moves at least as fast as its argument, so a margin of 1e-11 leaves every
// verdict as the test gives it. On [0.1, pi - 0.1] sin(theta) from cos(theta) is
// accurate and the band has both edges.
int tlc::acceptance_by_cosine(const double* to_n, const double* to_c, double theta, double cos_theta) {
    constexpr double cos_tolerance = 0.99995000041666528, sin_tolerance = 0.0099998333341666645;
    constexpr double margin = 1e-11;
    if (!(theta >= 0.1 && theta <= pi - 0.1))
        return -1;
    const auto inner = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const double nn = inner(to_n, to_n), cc = inner(to_c, to_c);
    if (!(nn > 1e-200 && nn < 1e200 && cc > 1e-200 && cc < 1e200))
        return -1;
    const double c = inner(to_n, to_c) / (std::sqrt(nn) * std::sqrt(cc));
    const double sin_theta = std::sqrt(1.0 - cos_theta * cos_theta);
    const double low = cos_theta * cos_tolerance - sin_theta * sin_tolerance;   // cos(theta + tolerance)
    const double high = cos_theta * cos_tolerance + sin_theta * sin_tolerance;  // cos(theta - tolerance)
    if (c > low + margin && c < high - margin)
        return 1;
    if (c < low - margin || c > high + margin)
        return 0;
    return -1;
}

TLCMain::TLCMain() {
    const double tolerance = 1e-15;
    const int bisection_steps = 100, regula_falsi_steps = 20;
    sturm::set_root_finder_limits(tolerance, bisection_steps, regula_falsi_steps);
    closure_count = 0;
}

int TLCMain::set_geometry_and_compute(const double* lengths_in, const double* angles_in,
                                      const double* torsions_in) {
    for (int i = 0; i < 9; ++i) {
        lengths[i] = lengths_in[i];
        angles[i] = angles_in[i];
    }
    for (int i = 0; i < 3; ++i)
        torsions[i] = torsions_in[i];
    return compute_closures();
}

int TLCMain::compute_closures() {
    const AngleTrig &a7 = trig_of_angle(7, radians(angles[7])), &a8 = trig_of_angle(8, radians(angles[8]));
    const double t = radians(-torsions[2]);
    const double l6 = lengths[6], l7 = lengths[7], l8 = lengths[8];
    const double c3[3] = {0.0, 0.0, 0.0};
    const double ca3[3] = {l6, 0.0, 0.0};
    const double n1[3] = {l7 * a7.cos, l7 * a7.sin, 0.0};
    const double ca1[3] = {l7 * a7.cos - l8 * (a7.cos * a8.cos - std::cos(t) * a7.sin * a8.sin),
                           l7 * a7.sin - l8 * (std::cos(t) * a7.cos * a8.sin + a8.cos * a7.sin),
                           -l8 * std::sin(t) * a8.sin};

    for (int i = 0; i < 6; ++i)
        work_lengths[i] = lengths[i];
    for (int i = 0; i < 7; ++i)
        work_angles[i] = radians(angles[i]);
    for (int i = 0; i < 2; ++i)
        work_torsions[i] = radians(-torsions[i]);

    rejected = false;
    setup_closure_frame();
    if (!compute_end_angles(n1, ca1, ca3, c3)) {
        closure_count = 0;
        return 0;
    }
    build_closure_polynomial();
    closure_count = closures_from_polynomial(n1, ca1, ca3, c3);
    return closure_count;
}

double TLCMain::tangent2_from_root(double t0) const {
    double a[5], b[3];
    for (int k = 0; k < 5; ++k)
        a[k] = q_coeffs[k][0] + t0 * (q_coeffs[k][1] + t0 * (q_coeffs[k][2] + t0 * (q_coeffs[k][3] + t0 * q_coeffs[k][4])));
    for (int k = 0; k < 3; ++k)
        b[k] = r_coeffs[k][0] + t0 * (r_coeffs[k][1] + t0 * r_coeffs[k][2]);
    const double k0 = a[2] * b[2] - a[4] * b[0];
    const double k1 = a[3] * b[2] - a[4] * b[1];
    const double k2 = a[1] * b[2] * b[2] - k1 * b[0];
    const double k3 = k0 * b[2] - k1 * b[1];
    return (k3 * b[0] - a[0] * b[2] * b[2] * b[2]) / (k2 * b[2] - k3 * b[1]);
}

double TLCMain::tangent3_from_roots(double t0, double t2) const {
    auto value = [](const double* row, double x) { return row[0] + row[1] * x + row[2] * x * x; };
    const double c = value(C2[0], t0);
    const double d = value(C2[1], t2);
    return (value(C0[1], t2) * c - value(C0[0], t0) * d) / (value(C1[0], t0) * d - value(C1[1], t2) * c);
}

namespace {

// Joint i's condition in the rotations themselves: sum over k, m of Ck[i][m]
// phi_m(x) phi_k(y), x and y its row and power rotations, the biquadratic divided by
// (1 + tx^2)(1 + ty^2); bounded and smooth also where a tangent runs off to infinity.

// The derivatives of rotation_powers with respect to the rotation.
void rotation_slopes(double c, double s, double* d) { d[0] = -s / 2.0, d[1] = c / 2.0, d[2] = s / 2.0; }

// The conditions f at rotations tau; returns the largest |f|. c and s receive the
// cosines and sines of the rotations.
double joint_conditions(const double (*rows[3])[3], const double* tau, double* f, double* c, double* s) {
    for (int j = 0; j < 3; ++j) {
        const double angle = tau[j];  // a copy the stores cannot change, so that cos and sin merge
        c[j] = std::cos(angle);
        s[j] = std::sin(angle);
    }
    double largest = 0.0;
    for (int i = 0; i < 3; ++i) {
        const int x = joint_row[i], y = joint_power[i];
        double px[3], py[3];
        rotation_powers(c[x], s[x], px);
        rotation_powers(c[y], s[y], py);
        double value = 0.0;
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m)
                value += rows[k][i][m] * px[m] * py[k];
        f[i] = value;
        largest = larger_magnitude(largest, value);
    }
    return largest;
}

// Their Jacobian, apart from the values: a Newton step needs it only where it starts.
inline __attribute__((always_inline)) void joint_jacobian(const double (*rows[3])[3], const double* c, const double* s,
                                                      double (*jac)[3]) {
    for (int i = 0; i < 3; ++i) {
        const int x = joint_row[i], y = joint_power[i];
        double px[3], dx[3], py[3], dy[3];
        rotation_powers(c[x], s[x], px);
        rotation_slopes(c[x], s[x], dx);
        rotation_powers(c[y], s[y], py);
        rotation_slopes(c[y], s[y], dy);
        double dvx = 0.0, dvy = 0.0;
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m) {
                const double coefficient = rows[k][i][m];
                dvx += coefficient * dx[m] * py[k];
                dvy += coefficient * px[m] * dy[k];
            }
        for (int j = 0; j < 3; ++j)
            jac[i][j] = 0.0;
        jac[i][x] += dvx;
        jac[i][y] += dvy;
    }
}

double determinant(const double (*m)[3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

}  // namespace

namespace {

// Rotations with their conditions, cosines and sines, the largest |condition| and the
// score that steps must lower: the residual, times the deflation's weight.
struct PolishPoint {
    double tau[3], f[3], c[3], s[3], residual, score;
};

// A difference of rotations brought within about [-pi, pi]: cheaper than std::remainder,
// and the deflation's weights need no exact turn.
inline double turn_difference(double d) {
    constexpr double turn = 2.0 * pi, per_turn = 1.0 / turn;
    return d - turn * std::nearbyint(d * per_turn);
}

// Closures already found, which a polish for another one keeps away from: the conditions
// are weighed by 1 + sum 1 / |tau - closure|^2 (Farrell, Birkisson and Funke, "Deflation
// techniques for finding distinct solutions of nonlinear partial differential equations",
// SIAM J. Sci. Comput. 37, A2026 (2015)), which no longer vanishes at them.
struct Deflation {
    const double (*points)[3];
    int count;

    // The weight at tau; `gradient`, when given, receives its gradient.
    double weight(const double* tau, double* gradient = nullptr) const {
        double w = 1.0;
        if (gradient != nullptr)
            gradient[0] = gradient[1] = gradient[2] = 0.0;
        for (int i = 0; i < count; ++i) {
            double d[3], squared = 0.0;
            for (int j = 0; j < 3; ++j) {
                d[j] = turn_difference(tau[j] - points[i][j]);
                squared += d[j] * d[j];
            }
            w += 1.0 / squared;
            if (gradient != nullptr)
                for (int j = 0; j < 3; ++j)
                    gradient[j] -= 2.0 * d[j] / (squared * squared);
        }
        return w;
    }
    // Newton's step for the weighed conditions from that for the conditions themselves.
    void adjust(const double* tau, double* delta) const {
        double gradient[3];
        const double w = weight(tau, gradient);
        const double factor = 1.0 - (gradient[0] * delta[0] + gradient[1] * delta[1] + gradient[2] * delta[2]) / w;
        if (factor != 0.0)
            for (int j = 0; j < 3; ++j)
                delta[j] /= factor;
    }
};

enum class Step { taken, lost, refused };

// Moves p by `factor` times delta where that lowers the residual, halving the factor up
// to four times. Only steps that lower it are taken: near a double root Newton would
// otherwise wander along the flat direction.
inline __attribute__((always_inline)) Step try_step(const double (*rows[3])[3], const Deflation& deflation,
                                                 const double* delta, double factor,
               PolishPoint& p) {
    PolishPoint trial;
    for (int halving = 0; halving < 4; ++halving, factor /= 2.0) {
        for (int j = 0; j < 3; ++j)
            trial.tau[j] = p.tau[j] + factor * delta[j];
        // A step lost in rounding stays lost when halved: the residual cannot drop.
        if (trial.tau[0] == p.tau[0] && trial.tau[1] == p.tau[1] && trial.tau[2] == p.tau[2])
            return Step::lost;
        trial.residual = joint_conditions(rows, trial.tau, trial.f, trial.c, trial.s);
        trial.score = deflation.count == 0 ? trial.residual : trial.residual * deflation.weight(trial.tau);
        if (trial.score < p.score) {
            p = trial;
            return Step::taken;
        }
    }
    return Step::refused;
}

// Solves m x = b by Cramer's rule; false where m is singular or the result not finite.
inline __attribute__((always_inline)) bool solve3(const double (*m)[3], const double* b, double* x) {
    const double det = determinant(m);
    if (!std::isfinite(det) || det == 0.0)
        return false;
    for (int col = 0; col < 3; ++col) {
        double k[3][3];
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q)
                k[r][q] = q == col ? b[r] : m[r][q];
        x[col] = determinant(k) / det;
    }
    return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
}

// The bound on a step's size: the factor that brings its largest component to it.
inline double bounded(const double* delta, double& largest) {
    largest = 0.0;
    for (int j = 0; j < 3; ++j)
        largest = larger_magnitude(largest, delta[j]);
    return largest > polish_step_bound ? polish_step_bound / largest : 1.0;
}

// Where Newton's step is undefined or does not lower the residual (a start at a joint's
// tangency, a closure at which several meet, where the Jacobian is singular): damped
// least-squares steps, from light to heavy damping. Returns the step's size, 0 for none.
double damped_step(const double (*rows[3])[3], const Deflation& deflation, const double (*jac)[3], PolishPoint& p) {
    double normal[3][3], gradient[3], largest_diagonal = 0.0;
    for (int a = 0; a < 3; ++a) {
        gradient[a] = 0.0;
        for (int r = 0; r < 3; ++r)
            gradient[a] -= jac[r][a] * p.f[r];
        for (int b = 0; b < 3; ++b) {
            normal[a][b] = 0.0;
            for (int r = 0; r < 3; ++r)
                normal[a][b] += jac[r][a] * jac[r][b];
        }
        largest_diagonal = std::max(largest_diagonal, normal[a][a]);
    }
    if (!(largest_diagonal > 0.0 && largest_diagonal < std::numeric_limits<double>::infinity()))
        return 0.0;
    for (double damping : {1e-6, 1e-3, 1.0}) {
        double m[3][3], delta[3], largest;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                m[a][b] = normal[a][b] + (a == b ? damping * largest_diagonal : 0.0);
        if (!solve3(m, gradient, delta))
            continue;
        const double factor = bounded(delta, largest);
        if (try_step(rows, deflation, delta, factor, p) == Step::taken)
            return largest * factor;
    }
    return 0.0;
}

}  // namespace

TLCMain::Residuals TLCMain::polish_rotations(double* tau, double* cos_tau, double* sin_tau,
                                             double largest_coefficient, int max_steps, const double (*avoid)[3],
                                             int avoid_count) const {
    const double(*rows[3])[3] = {C0, C1, C2};
    const Deflation deflation{avoid, avoid_count};
    PolishPoint p;
    std::copy(tau, tau + 3, p.tau);
    p.residual = joint_conditions(rows, p.tau, p.f, p.c, p.s);
    p.score = avoid_count == 0 ? p.residual : p.residual * deflation.weight(p.tau);
    const double start = p.residual;
    const double floor = rounding_floor * largest_coefficient;
    int step = 0;
    for (; step < max_steps && p.residual > 0.0; ++step) {
        double jac[3][3], minus_f[3] = {-p.f[0], -p.f[1], -p.f[2]}, delta[3], size = 0.0;
        joint_jacobian(rows, p.c, p.s, jac);
        Step outcome = Step::refused;
        if (solve3(jac, minus_f, delta)) {
            if (avoid_count > 0)
                deflation.adjust(p.tau, delta);
            double largest;
            const double factor = bounded(delta, largest);
            // At a singular closure, conditions at rounding level still ask for long steps
            // along the flat direction, which would only wander off.
            if (p.residual <= floor && largest * factor > wander_step)
                break;
            outcome = try_step(rows, deflation, delta, factor, p);
            size = largest * factor;
        }
        if (outcome == Step::refused && p.residual <= floor)
            break;
        if (outcome == Step::lost)
            break;
        if (outcome == Step::refused && !((size = damped_step(rows, deflation, jac, p)) > 0.0))
            break;
        // Below rounding, or with the conditions brought to their rounding level, a further
        // step would only move within rounding.
        if (size < 1e-12 || (outcome == Step::taken && p.residual <= floor))
            break;
    }
    std::copy(p.tau, p.tau + 3, tau);
    std::copy(p.c, p.c + 3, cos_tau);
    std::copy(p.s, p.s + 3, sin_tau);
    return {start, p.residual, step};
}

double TLCMain::singular_direction(const double* cos_tau, const double* sin_tau, double* direction) const {
    const double(*rows[3])[3] = {C0, C1, C2};
    double jac[3][3], largest = 0.0;
    direction[0] = 1.0, direction[1] = direction[2] = 0.0;
    joint_jacobian(rows, cos_tau, sin_tau, jac);
    // Across the two rows that span the most: what both leave unchanged, and the third,
    // where the Jacobian is nearly singular, nearly so.
    for (int i = 0; i < 3; ++i) {
        double across[3];
        cross_product(jac[(i + 1) % 3], jac[(i + 2) % 3], across);
        const double size = norm(across);
        if (size > largest) {
            largest = size;
            for (int j = 0; j < 3; ++j)
                direction[j] = across[j] / size;
        }
    }
    double shrunk = 0.0, widest = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double along = dot(jac[i], direction);
        shrunk += along * along;
        widest = std::max(widest, norm(jac[i]));
    }
    return widest > 0.0 ? std::sqrt(shrunk) / widest : 0.0;
}
