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

double radians(double degrees) { return degrees / 180.0 * pi; }

// Plain 3-vector steps for the frames and cone points, which are not stored positions:
// the CBLAS calls are kept for the rotation and the copies of the stored positions.
// y += a x, element by element as cblas_daxpy does, which leaves y alone when a is 0.
inline void add_scaled(double a, const double* x, double* y) {
    if (a == 0.0)
        return;
    for (int i = 0; i < 3; ++i)
        y[i] += a * x[i];
}

inline void assign(const double* x, double* y) {
    for (int i = 0; i < 3; ++i)
        y[i] = x[i];
}

// out = a - b, element by element: the bits of copying a and adding -1 times b.
inline void subtract(const double* a, const double* b, double* out) {
    for (int i = 0; i < 3; ++i)
        out[i] = a[i] - b[i];
}

// A point on a cone about one of the chain's joints: at distance `length` from
// `origin`, at angle a (cos, sin) from `axis` and with the direction
// (cos b) u1 + (sin b) u2 across it.
struct ConePoint {
    const double *origin, *axis, *u1, *u2;
    double length, cos_a, sin_a;

    void place(double cos_b, double sin_b, double* out) const {
        double across[3] = {0.0, 0.0, 0.0};
        add_scaled(cos_b, u1, across);
        add_scaled(sin_b, u2, across);
        double direction[3] = {0.0, 0.0, 0.0};
        add_scaled(cos_a, axis, direction);
        add_scaled(sin_a, across, direction);
        assign(origin, out);
        add_scaled(length, direction, out);
    }
};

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
// smooth also where a tangent runs off to infinity.
const int row_var[3] = {0, 2, 0};
const int power_var[3] = {1, 1, 2};

// phi_0..2 of a rotation with cosine c and sine s.
void rotation_powers(double c, double s, double* p) { p[0] = (1.0 + c) / 2.0, p[1] = s / 2.0, p[2] = (1.0 - c) / 2.0; }

// Their derivatives with respect to the rotation.
void rotation_slopes(double c, double s, double* d) { d[0] = -s / 2.0, d[1] = c / 2.0, d[2] = s / 2.0; }

// Like fmax(largest, |x|): a NaN x leaves largest as it is.
double larger_magnitude(double largest, double x) { return std::fabs(x) > largest ? std::fabs(x) : largest; }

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
        const int x = row_var[i], y = power_var[i];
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
void joint_jacobian(const double (*rows[3])[3], const double* c, const double* s, double (*jac)[3]) {
    for (int i = 0; i < 3; ++i) {
        const int x = row_var[i], y = power_var[i];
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

void TLCMain::polish_rotations(double* tau, double* cos_tau, double* sin_tau) const {
    const double(*rows[3])[3] = {C0, C1, C2};
    double f[3], jac[3][3];
    double residual = joint_conditions(rows, tau, f, cos_tau, sin_tau);
    for (int step = 0; step < polish_steps && residual > 0.0; ++step) {
        joint_jacobian(rows, cos_tau, sin_tau, jac);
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
            largest = larger_magnitude(largest, v);
        if (!std::isfinite(largest))
            return;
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
                return;
            trial_residual = joint_conditions(rows, trial, trial_f, trial_cos, trial_sin);
            if (trial_residual < residual)
                break;
        }
        if (halving == 4)
            return;
        for (int j = 0; j < 3; ++j) {
            tau[j] = trial[j];
            cos_tau[j] = trial_cos[j];
            sin_tau[j] = trial_sin[j];
            f[j] = trial_f[j];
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
    assign(e_a1a3, ex);
    subtract(n1, ca1, d1n);
    cross_product(d1n, ex, ez);
    const double ez_norm = norm(ez);
    for (double& x : ez)
        x /= ez_norm;
    cross_product(ez, ex, ey);

    double b12[3] = {0.0, 0.0, 0.0}, b32[3] = {0.0, 0.0, 0.0}, w0[3] = {0.0, 0.0, 0.0}, w1[3] = {0.0, 0.0, 0.0};
    add_scaled(-cos_alpha[0], ex, b12);
    add_scaled(sin_alpha[0], ey, b12);
    add_scaled(cos_alpha[2], ex, b32);
    add_scaled(sin_alpha[2], ey, b32);
    add_scaled(sin_alpha[0], ex, w0);
    add_scaled(cos_alpha[0], ey, w0);
    add_scaled(sin_alpha[2], ex, w1);
    add_scaled(-cos_alpha[2], ey, w1);

    auto negated = [](const double* v, double* out) {
        for (int i = 0; i < 3; ++i)
            out[i] = -v[i];
    };
    // Cone frames: axis p_s with s1, s2 on the N side, axis p_t with t1, t2 on the C side.
    double p_s[3][3], s1[3][3], s2[3][3], p_t[3][3], t1[3][3], t2[3][3];
    negated(ex, p_s[0]), assign(ez, s1[0]), assign(ey, s2[0]);
    assign(b12, p_t[0]), assign(ez, t1[0]), assign(w0, t2[0]);
    negated(b12, p_s[1]), negated(ez, s1[1]), assign(w0, s2[1]);
    negated(b32, p_t[1]), negated(ez, t1[1]), assign(w1, t2[1]);
    assign(b32, p_s[2]), assign(ez, s1[2]), assign(w1, s2[2]);
    assign(ex, p_t[2]), assign(ez, t1[2]), negated(ey, t2[2]);

    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = (d1n[i] / len_na[0] - cos_xi[0] * p_s[0][i]) / sin_xi[0];
    double sigma_ref = bond_angle(s1[0], v);
    if (dot(v, s2[0]) < 0.0)
        sigma_ref = -sigma_ref;

    double ca[3][3];
    assign(ca1, ca[0]);
    assign(ca1, ca[1]);
    add_scaled(len_aa[1], b12, ca[1]);
    assign(ca3, ca[2]);

    double minus_ex[3];
    negated(ex, minus_ex);
    static const int delta_of_residue[3] = {3, 1, 2};

    // The atoms that turn about CA1-CA3, in rows: N2, N3, C1 and C2 from their cones,
    // and CA2, whose offset from CA1 is the same for every root. N1 and C3 stay in
    // place, so their cone points are not needed.
    const ConePoint n_cone[2] = {{ca[1], p_s[1], s1[1], s2[1], len_na[1], cos_xi[1], sin_xi[1]},
                                 {ca[2], p_s[2], s1[2], s2[2], len_na[2], cos_xi[2], sin_xi[2]}};
    const ConePoint c_cone[2] = {{ca[0], p_t[0], t1[0], t2[0], len_ac[0], cos_eta[0], sin_eta[0]},
                                 {ca[1], p_t[1], t1[1], t2[1], len_ac[1], cos_eta[1], sin_eta[1]}};
    double moving[5][3], turned[5][3], ca1_rows[5][3];
    for (auto& row : ca1_rows)
        copy(ca1, row);
    difference(ca[1], ca1, moving[4]);

    int kept = 0;
    for (int root = 0; root < root_count; ++root) {
        const double t0 = roots[root];
        const double t2_value = tangent2_from_root(t0);
        const double t1_value = tangent3_from_roots(t0, t2_value);
        double tau[3] = {2.0 * std::atan(t0), 2.0 * std::atan(t1_value), 2.0 * std::atan(t2_value)};
        double cos_tau[4], sin_tau[4];
        polish_rotations(tau, cos_tau, sin_tau);
        cos_tau[3] = cos_tau[0];
        sin_tau[3] = sin_tau[0];

        double cos_sigma[3], sin_sigma[3];
        for (int r = 0; r < 3; ++r) {
            const double cd = cos_delta[delta_of_residue[r]], sd = sin_delta[delta_of_residue[r]];
            cos_sigma[r] = cd * cos_tau[r] + sd * sin_tau[r];
            sin_sigma[r] = sd * cos_tau[r] - cd * sin_tau[r];
        }
        n_cone[0].place(cos_sigma[1], sin_sigma[1], moving[0]);
        n_cone[1].place(cos_sigma[2], sin_sigma[2], moving[1]);
        c_cone[0].place(cos_tau[1], sin_tau[1], moving[2]);
        c_cone[1].place(cos_tau[2], sin_tau[2], moving[3]);

        // Turn the chain about CA1-CA3 so that N of residue 0 lands on N1.
        const double sigma = std::atan2(sin_sigma[0], cos_sigma[0]);
        double q[4], u[9];
        tan_quarter_quaternion(minus_ex, -(sigma - sigma_ref), q);
        quaternion_to_matrix(q, u);

        // out = u (x - CA1) + CA1, row by row
        cblas_daxpy(12, -1.0, ca1_rows[0], 1, moving[0], 1);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 5, 3, 3, 1.0, moving[0], 3, u, 3, 0.0, turned[0], 3);
        cblas_daxpy(15, 1.0, ca1_rows[0], 1, turned[0], 1);

        copy(n1, solution_n[kept][0]);
        cblas_dcopy(6, turned[0], 1, solution_n[kept][1], 1);
        copy(ca1, solution_ca[kept][0]);
        copy(turned[4], solution_ca[kept][1]);
        copy(ca3, solution_ca[kept][2]);
        cblas_dcopy(6, turned[2], 1, solution_c[kept][0], 1);
        copy(c3, solution_c[kept][2]);

        // The N-CA-C angles, from unit vectors CA->N and CA->C.
        double to_n[3][3], to_c[3][3];
        for (int r = 0; r < 3; ++r) {
            subtract(solution_n[kept][r], solution_ca[kept][r], to_n[r]);
            subtract(solution_c[kept][r], solution_ca[kept][r], to_c[r]);
        }
        bool accepted = true;
        for (int r = 0; r < 3 && accepted; ++r) {
            const int verdict = tlc::acceptance_by_cosine(to_n[r], to_c[r], theta[r], cos_theta[r]);
            if (verdict >= 0) {
                accepted = verdict == 1;
                continue;
            }
            scale(1.0 / norm(to_n[r]), to_n[r]);
            scale(1.0 / norm(to_c[r]), to_c[r]);
            const double angle = bond_angle(to_n[r], to_c[r]);
            accepted = std::fabs(angle - theta[r]) < acceptance_tolerance;  // NaN fails
        }
        if (accepted)
            ++kept;
        else
            rejected = true;
    }
    root_count = kept;
}
