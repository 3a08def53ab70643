// TLCMain: the driver, the tangent formulas and the polishing of closures.
#include "tlc/tlc_main.h"

#include <cmath>

#include "tlc/sturm.h"
#include "tlc/tlc_joints.h"
#include "tlc/tlc_vector.h"

using namespace tlc;

namespace {

// Largest change of a joint rotation per polishing step (radians).
constexpr double polish_step_bound = 0.02;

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
    const double a7 = radians(angles[7]), a8 = radians(angles[8]);
    const double t = radians(-torsions[2]);
    const double l6 = lengths[6], l7 = lengths[7], l8 = lengths[8];
    const double c3[3] = {0.0, 0.0, 0.0};
    const double ca3[3] = {l6, 0.0, 0.0};
    const double n1[3] = {l7 * std::cos(a7), l7 * std::sin(a7), 0.0};
    const double ca1[3] = {
        l7 * std::cos(a7) - l8 * (std::cos(a7) * std::cos(a8) - std::cos(t) * std::sin(a7) * std::sin(a8)),
        l7 * std::sin(a7) - l8 * (std::cos(t) * std::cos(a7) * std::sin(a8) + std::cos(a8) * std::sin(a7)),
        -l8 * std::sin(t) * std::sin(a8)};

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

TLCMain::Residuals TLCMain::polish_rotations(double* tau, double* cos_tau, double* sin_tau, int max_steps) const {
    const double(*rows[3])[3] = {C0, C1, C2};
    double f[3], jac[3][3];
    double residual = joint_conditions(rows, tau, f, cos_tau, sin_tau);
    const double start = residual;
    for (int step = 0; step < max_steps && residual > 0.0; ++step) {
        joint_jacobian(rows, cos_tau, sin_tau, jac);
        const double det = determinant(jac);
        if (!std::isfinite(det) || det == 0.0)
            return {start, residual};
        double delta[3];  // Cramer's rule for jac * delta = -f
        for (int col = 0; col < 3; ++col) {
            double m[3][3];
            for (int r = 0; r < 3; ++r)
                for (int q = 0; q < 3; ++q)
                    m[r][q] = q == col ? -f[r] : jac[r][q];
            delta[col] = determinant(m) / det;
        }
        double largest = 0.0;
        for (double v : delta)
            largest = larger_magnitude(largest, v);
        if (!std::isfinite(largest))
            return {start, residual};
        double factor = largest > polish_step_bound ? polish_step_bound / largest : 1.0;
        // Only steps that lower the residual are taken: near a double root Newton
        // would otherwise wander along the flat direction.
        double trial[3], trial_f[3], trial_cos[3], trial_sin[3], trial_residual = residual;
        int halving = 0;
        for (; halving < 4; ++halving, factor /= 2.0) {
            for (int j = 0; j < 3; ++j)
                trial[j] = tau[j] + factor * delta[j];
            // A step lost in rounding stays lost when halved: the residual cannot drop.
            if (trial[0] == tau[0] && trial[1] == tau[1] && trial[2] == tau[2])
                return {start, residual};
            trial_residual = joint_conditions(rows, trial, trial_f, trial_cos, trial_sin);
            if (trial_residual < residual)
                break;
        }
        if (halving == 4)
            return {start, residual};
        for (int j = 0; j < 3; ++j) {
            tau[j] = trial[j];
            cos_tau[j] = trial_cos[j];
            sin_tau[j] = trial_sin[j];
            f[j] = trial_f[j];
        }
        residual = trial_residual;
        if (largest * factor < 1e-12)  // the next step would be below rounding
            return {start, residual};
    }
    return {start, residual};
}

