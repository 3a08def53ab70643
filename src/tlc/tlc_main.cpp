// TLCMain: driver and the reconstruction of closed chains from the polynomial's roots.
#include "tlc/tlc_main.h"

#include <cmath>
#include <limits>

#include "tlc/sturm.h"
#include "tlc/tlc_vector.h"

using namespace tlc;

namespace {

// Largest change of a joint rotation per polishing step (radians), and the step count.
constexpr double polish_step_bound = 0.02;
constexpr int polish_steps = 40;
// A kept closure's N-CA-C angles must match the valence angles this closely (radians).
constexpr double acceptance_tolerance = 0.01;

double radians(double degrees) { return degrees / 180.0 * pi; }

// Point at distance `length` from `origin`, at angle a (cos, sin) from `axis` and with
// the direction (cos b) u1 + (sin b) u2 across it.
void cone_point(const double* origin, double length, double cos_a, double sin_a, const double* axis, double cos_b,
                double sin_b, const double* u1, const double* u2, double* out) {
    double across[3] = {0.0, 0.0, 0.0};
    axpy(cos_b, u1, across);
    axpy(sin_b, u2, across);
    double direction[3] = {0.0, 0.0, 0.0};
    axpy(cos_a, axis, direction);
    axpy(sin_a, across, direction);
    copy(origin, out);
    axpy(length, direction, out);
}

// out = u (x - origin) + origin
void rotate_about(const double* u, const double* origin, const double* x, double* out) {
    double relative[3];
    difference(x, origin, relative);
    rotate(u, relative, out);
    axpy(1.0, origin, out);
}

double valence_angle(const double* n, const double* ca, const double* c) {
    double u[3], v[3];
    difference(n, ca, u);
    difference(c, ca, v);
    scale(1.0 / norm(u), u);
    scale(1.0 / norm(v), v);
    return bond_angle(u, v);
}

}  // namespace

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

    // Slots the root finder leaves unwritten must never pass as roots.
    double roots[sturm::max_roots];
    for (double& r : roots)
        r = std::numeric_limits<double>::quiet_NaN();
    int n = 0;
    sturm::solve(16, n, poly, roots);
    closures_from_roots_if_any(n, roots, n1, ca1, ca3, c3);
    closure_count = n;
    return n;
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
// phi_m(x) phi_k(y), the biquadratic divided by (1 + tx^2)(1 + ty^2); bounded and
// smooth also where a tangent runs off to infinity. Returns the largest |f|.
double joint_conditions(const double (*rows[3])[3], const double* tau, double* f, double (*jac)[3]) {
    static const int row_var[3] = {0, 2, 0};
    static const int power_var[3] = {1, 1, 2};
    double c[3], s[3];
    for (int j = 0; j < 3; ++j) {
        c[j] = std::cos(tau[j]);
        s[j] = std::sin(tau[j]);
    }
    double largest = 0.0;
    for (int i = 0; i < 3; ++i) {
        const int x = row_var[i], y = power_var[i];
        const double px[3] = {(1.0 + c[x]) / 2.0, s[x] / 2.0, (1.0 - c[x]) / 2.0};
        const double dx[3] = {-s[x] / 2.0, c[x] / 2.0, s[x] / 2.0};
        const double py[3] = {(1.0 + c[y]) / 2.0, s[y] / 2.0, (1.0 - c[y]) / 2.0};
        const double dy[3] = {-s[y] / 2.0, c[y] / 2.0, s[y] / 2.0};
        double value = 0.0, dvx = 0.0, dvy = 0.0;
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m) {
                const double coefficient = rows[k][i][m];
                value += coefficient * px[m] * py[k];
                dvx += coefficient * dx[m] * py[k];
                dvy += coefficient * px[m] * dy[k];
            }
        f[i] = value;
        largest = std::fmax(largest, std::fabs(value));
        if (jac) {
            for (int j = 0; j < 3; ++j)
                jac[i][j] = 0.0;
            jac[i][x] += dvx;
            jac[i][y] += dvy;
        }
    }
    return largest;
}

double determinant(const double (*m)[3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

}  // namespace

void TLCMain::polish_rotations(double* tau) const {
    const double(*rows[3])[3] = {C0, C1, C2};
    double f[3], jac[3][3];
    double residual = joint_conditions(rows, tau, f, jac);
    for (int step = 0; step < polish_steps && residual > 0.0; ++step) {
        const double det = determinant(jac);
        if (!std::isfinite(det) || det == 0.0)
            return;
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
            largest = std::fmax(largest, std::fabs(v));
        if (!std::isfinite(largest))
            return;
        double factor = largest > polish_step_bound ? polish_step_bound / largest : 1.0;
        // Only steps that lower the residual are taken: near a double root Newton
        // would otherwise wander along the flat direction.
        double trial[3], trial_f[3], trial_jac[3][3], trial_residual = residual;
        int halving = 0;
        for (; halving < 4; ++halving, factor /= 2.0) {
            for (int j = 0; j < 3; ++j)
                trial[j] = tau[j] + factor * delta[j];
            trial_residual = joint_conditions(rows, trial, trial_f, trial_jac);
            if (trial_residual < residual)
                break;
        }
        if (halving == 4)
            return;
        for (int j = 0; j < 3; ++j) {
            tau[j] = trial[j];
            f[j] = trial_f[j];
            for (int q = 0; q < 3; ++q)
                jac[j][q] = trial_jac[j][q];
        }
        residual = trial_residual;
        if (largest * factor < 1e-12)  // the next step would be below rounding
            return;
    }
}

void TLCMain::closures_from_roots_if_any(int& root_count, const double* roots, const double* n1, const double* ca1,
                                         const double* ca3, const double* c3) {
    if (root_count > 0)
        closures_from_roots(root_count, roots, n1, ca1, ca3, c3);
}

void TLCMain::closures_from_roots(int& root_count, const double* roots, const double* n1, const double* ca1,
                                  const double* ca3, const double* c3) {
    double ex[3], ey[3], ez[3], d1n[3];
    copy(e_a1a3, ex);
    difference(n1, ca1, d1n);
    cross_product(d1n, ex, ez);
    const double ez_norm = norm(ez);
    for (double& x : ez)
        x /= ez_norm;
    cross_product(ez, ex, ey);

    double b12[3] = {0.0, 0.0, 0.0}, b32[3] = {0.0, 0.0, 0.0}, w0[3] = {0.0, 0.0, 0.0}, w1[3] = {0.0, 0.0, 0.0};
    axpy(-cos_alpha[0], ex, b12);
    axpy(sin_alpha[0], ey, b12);
    axpy(cos_alpha[2], ex, b32);
    axpy(sin_alpha[2], ey, b32);
    axpy(sin_alpha[0], ex, w0);
    axpy(cos_alpha[0], ey, w0);
    axpy(sin_alpha[2], ex, w1);
    axpy(-cos_alpha[2], ey, w1);

    auto negated = [](const double* v, double* out) {
        for (int i = 0; i < 3; ++i)
            out[i] = -v[i];
    };
    // Cone frames: axis p_s with s1, s2 on the N side, axis p_t with t1, t2 on the C side.
    double p_s[3][3], s1[3][3], s2[3][3], p_t[3][3], t1[3][3], t2[3][3];
    negated(ex, p_s[0]), copy(ez, s1[0]), copy(ey, s2[0]);
    copy(b12, p_t[0]), copy(ez, t1[0]), copy(w0, t2[0]);
    negated(b12, p_s[1]), negated(ez, s1[1]), copy(w0, s2[1]);
    negated(b32, p_t[1]), negated(ez, t1[1]), copy(w1, t2[1]);
    copy(b32, p_s[2]), copy(ez, s1[2]), copy(w1, s2[2]);
    copy(ex, p_t[2]), copy(ez, t1[2]), negated(ey, t2[2]);

    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = (d1n[i] / len_na[0] - cos_xi[0] * p_s[0][i]) / sin_xi[0];
    double sigma_ref = bond_angle(s1[0], v);
    if (dot(v, s2[0]) < 0.0)
        sigma_ref = -sigma_ref;

    double ca[3][3];
    copy(ca1, ca[0]);
    copy(ca1, ca[1]);
    axpy(len_aa[1], b12, ca[1]);
    copy(ca3, ca[2]);

    double minus_ex[3];
    negated(ex, minus_ex);
    static const int delta_of_residue[3] = {3, 1, 2};
    int kept = 0;
    for (int root = 0; root < root_count; ++root) {
        const double t0 = roots[root];
        const double t2_value = tangent2_from_root(t0);
        const double t1_value = tangent3_from_roots(t0, t2_value);
        double tau[3] = {2.0 * std::atan(t0), 2.0 * std::atan(t1_value), 2.0 * std::atan(t2_value)};
        polish_rotations(tau);
        double cos_tau[4], sin_tau[4];
        for (int k = 0; k < 3; ++k) {
            cos_tau[k] = std::cos(tau[k]);
            sin_tau[k] = std::sin(tau[k]);
        }
        cos_tau[3] = cos_tau[0];
        sin_tau[3] = sin_tau[0];

        double n[3][3], c[3][3];
        double cos_sigma[3], sin_sigma[3];
        for (int r = 0; r < 3; ++r) {
            const double cd = cos_delta[delta_of_residue[r]], sd = sin_delta[delta_of_residue[r]];
            cos_sigma[r] = cd * cos_tau[r] + sd * sin_tau[r];
            sin_sigma[r] = sd * cos_tau[r] - cd * sin_tau[r];
            cone_point(ca[r], len_na[r], cos_xi[r], sin_xi[r], p_s[r], cos_sigma[r], sin_sigma[r], s1[r], s2[r], n[r]);
            cone_point(ca[r], len_ac[r], cos_eta[r], sin_eta[r], p_t[r], cos_tau[r + 1], sin_tau[r + 1], t1[r],
                       t2[r], c[r]);
        }

        // Turn the chain about CA1-CA3 so that N of residue 0 lands on N1.
        const double sigma = std::atan2(sin_sigma[0], cos_sigma[0]);
        double q[4], u[9];
        tan_quarter_quaternion(minus_ex, -(sigma - sigma_ref), q);
        quaternion_to_matrix(q, u);

        copy(n1, solution_n[kept][0]);
        rotate_about(u, ca1, n[1], solution_n[kept][1]);
        rotate_about(u, ca1, n[2], solution_n[kept][2]);
        copy(ca1, solution_ca[kept][0]);
        rotate_about(u, ca1, ca[1], solution_ca[kept][1]);
        copy(ca3, solution_ca[kept][2]);
        rotate_about(u, ca1, c[0], solution_c[kept][0]);
        rotate_about(u, ca1, c[1], solution_c[kept][1]);
        copy(c3, solution_c[kept][2]);

        bool accepted = true;
        for (int r = 0; r < 3 && accepted; ++r) {
            const double angle = valence_angle(solution_n[kept][r], solution_ca[kept][r], solution_c[kept][r]);
            accepted = std::fabs(angle - theta[r]) < acceptance_tolerance;  // NaN fails
        }
        if (accepted)
            ++kept;
        else
            rejected = true;
    }
    root_count = kept;
}
