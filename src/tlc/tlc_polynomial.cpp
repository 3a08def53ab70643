// TLCMain: geometric set-up, feasibility tests and the degree-16 closure polynomial.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "tlc/instruction_set.h"
#include "tlc/tlc_main.h"
#include "tlc/tlc_poly.h"
#include "tlc/tlc_vector.h"

using namespace tlc;

namespace {

const double x_axis[3] = {1.0, 0.0, 0.0};
// Relative slack of the feasibility tests: a planar chain meets them with equality.
constexpr double feasibility_margin = 1e-12;
// The CA angles come from cosines good to about this; near 0 or pi (CA atoms nearly in a
// line) the angle is then good only to this over its sine, and the cone tests allow it,
// up to cone_margin_cap.
constexpr double cosine_rounding = 1e-14, cone_margin_cap = 1e-8;

// Coefficients B0..B8 of one joint's biquadratic condition.
void joint_coefficients(double alpha_cos, double alpha_sin, double xi_cos, double xi_sin, double eta_cos,
                        double eta_sin, double theta_cos, double delta_cos, double delta_sin, double* b) {
    const double a0 = alpha_cos * xi_cos * eta_cos - theta_cos;
    const double a1 = -alpha_sin * xi_cos * eta_sin;
    const double a2 = alpha_sin * xi_sin * eta_cos;
    const double a3 = xi_sin * eta_sin;
    const double a4 = a3 * alpha_cos;
    b[0] = a0 + a2 * delta_sin + a3 * delta_cos;
    b[1] = 2.0 * (a1 + a4 * delta_sin);
    b[2] = 2.0 * (a3 * delta_sin - a2 * delta_cos);
    b[3] = -4.0 * a4 * delta_cos;
    b[4] = a0 + a2 * delta_sin - a3 * delta_cos;
    b[5] = a0 - a2 * delta_sin - a3 * delta_cos;
    b[6] = -2.0 * (a2 * delta_cos + a3 * delta_sin);
    b[7] = 2.0 * (a1 - a4 * delta_sin);
    b[8] = a0 - a2 * delta_sin + a3 * delta_cos;
}

}  // namespace

// The elimination kernels, for the baseline instruction set and, on x86-64, for AVX2.
namespace plain {
#include "tlc/tlc_elimination.inc"
}  // namespace plain

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "tlc/tlc_elimination.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

void TLCMain::setup_closure_frame() {
    const double* b = work_lengths;
    const double* g = work_angles;
    for (int i = 0; i < 2; ++i) {
        // Local frame with C at the origin: CA_a, C, N, CA_b.
        const AngleTrig &at_c = trig_of_angle(3 * i + 1, g[3 * i + 1]), &at_n = trig_of_angle(3 * i + 2, g[3 * i + 2]);
        double ca_a[3] = {b[3 * i] * at_c.cos, b[3 * i] * at_c.sin, 0.0};
        const double n[3] = {b[3 * i + 1], 0.0, 0.0};
        const double arm[3] = {-b[3 * i + 2] * at_n.cos, b[3 * i + 2] * at_n.sin, 0.0};
        double q[4], rx[9], ca_b[3];
        tan_quarter_quaternion(x_axis, work_torsions[i], q);
        quaternion_to_matrix(q, rx);
        rotate(rx, arm, ca_b);
        axpy(1.0, n, ca_b);

        double ab[3];
        difference(ca_b, ca_a, ab);
        len_aa[i + 1] = norm(ab);
        double u_ca[3], u_aa[3], u_an[3];
        for (int k = 0; k < 3; ++k) {
            u_ca[k] = ca_a[k] / b[3 * i];
            u_aa[k] = ab[k] / len_aa[i + 1];
            u_an[k] = (n[k] - ca_b[k]) / b[3 * i + 2];
        }
        xi[i + 1] = pi - bond_angle(u_aa, u_an);
        eta[i] = pi - bond_angle(u_aa, u_ca);
        delta[i + 1] = pi - dihedral_angle(u_ca, u_aa, u_an);
    }

    const double s = xi[1] + eta[1];
    const double a = len_aa[1], bb = len_aa[2];
    // The angle at CA2 cannot go below 0: a wider cone than the valence angle lets
    // CA1 and CA3 come as close as |A - B|.
    const double lower = g[3] - s > 0.0 ? g[3] - s : 0.0;
    window_min_sq = a * a + bb * bb - 2.0 * a * bb * std::cos(lower);
    const double upper_cos = g[3] + s > pi ? -1.0 : std::cos(g[3] + s);
    window_max_sq = a * a + bb * bb - 2.0 * a * bb * upper_cos;
}

bool TLCMain::compute_end_angles(const double* n1, const double* ca1, const double* ca3, const double* c3) {
    difference(ca3, ca1, r_a1a3);
    len_aa[0] = norm(r_a1a3);
    const double dist_sq = len_aa[0] * len_aa[0];
    // Planar chains lie on the window's bounds, which rounding may cross.
    const double margin = feasibility_margin * (len_aa[1] * len_aa[1] + len_aa[2] * len_aa[2]);
    if (dist_sq < window_min_sq - margin || dist_sq > window_max_sq + margin)
        return false;

    difference(n1, ca1, r_a1n1);
    difference(c3, ca3, r_a3c3);
    len_na[0] = norm(r_a1n1);
    len_na[1] = work_lengths[2];
    len_na[2] = work_lengths[5];
    len_ac[0] = work_lengths[0];
    len_ac[1] = work_lengths[3];
    len_ac[2] = norm(r_a3c3);

    unit_difference(ca3, ca1, len_aa[0], e_a1a3);
    unit_difference(n1, ca1, len_na[0], e_a1n1);
    unit_difference(c3, ca3, len_ac[2], e_a3c3);

    const double minus_e1n[3] = {-e_a1n1[0], -e_a1n1[1], -e_a1n1[2]};
    delta[3] = dihedral_angle(minus_e1n, e_a1a3, e_a3c3);
    xi[0] = bond_angle(minus_e1n, e_a1a3);
    eta[2] = bond_angle(e_a1a3, e_a3c3);

    theta[0] = work_angles[0];
    theta[1] = work_angles[3];
    theta[2] = work_angles[6];

    const double d0 = len_aa[0], d1 = len_aa[1], d2 = len_aa[2];
    // Rounding at the window bound can push these cosines just past +-1.
    cos_alpha[0] = clip_unit(-(d1 * d1 + d0 * d0 - d2 * d2) / (2.0 * d0 * d1));
    alpha[0] = std::acos(cos_alpha[0]);
    cos_alpha[1] = clip_unit((d2 * d2 + d1 * d1 - d0 * d0) / (2.0 * d1 * d2));
    alpha[1] = std::acos(cos_alpha[1]);
    alpha[2] = pi - alpha[0] + alpha[1];
    cos_alpha[2] = std::cos(alpha[2]);
    sin_alpha[2] = std::sin(alpha[2]);
    sin_alpha[0] = std::sin(alpha[0]);
    sin_alpha[1] = std::sin(alpha[1]);

    for (int i = 0; i < 3; ++i) {
        cos_theta[i] = cos_of_ca_angle(i, theta[i]);
        cos_delta[i + 1] = std::cos(delta[i + 1]);
        sin_delta[i + 1] = std::sin(delta[i + 1]);
        cos_xi[i] = std::cos(xi[i]);
        cos_eta[i] = std::cos(eta[i]);
        sin_xi[i] = std::sin(xi[i]);
        sin_eta[i] = std::sin(eta[i]);
    }

    const double thinnest = std::min(std::fabs(sin_alpha[0]), std::fabs(sin_alpha[1]));
    const double margin_angle = feasibility_margin + std::min(cosine_rounding / thinnest, cone_margin_cap);
    for (int i = 0; i < 3; ++i)
        if (!cones_intersect(alpha[i], theta[i], xi[i], eta[i] + margin_angle))
            return false;
    return true;
}

void TLCMain::build_closure_polynomial() {
    static const int delta_of_joint[3] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
        const int d = delta_of_joint[i];
        double b[9];
        joint_coefficients(cos_alpha[i], sin_alpha[i], cos_xi[i], sin_xi[i], cos_eta[i], sin_eta[i], cos_theta[i],
                           cos_delta[d], sin_delta[d], b);
        if (i == 0) {
            C0[i][0] = b[0], C0[i][1] = b[2], C0[i][2] = b[5];
            C1[i][0] = b[1], C1[i][1] = b[3], C1[i][2] = b[7];
            C2[i][0] = b[4], C2[i][1] = b[6], C2[i][2] = b[8];
        } else {
            C0[i][0] = b[0], C0[i][1] = b[1], C0[i][2] = b[4];
            C1[i][0] = b[2], C1[i][1] = b[3], C1[i][2] = b[6];
            C2[i][0] = b[5], C2[i][1] = b[7], C2[i][2] = b[8];
        }
    }

    // The eliminations, in the build for the processor's instruction set (the same bits).
#if defined(__x86_64__)
    if (use_avx2_kernels())
        avx2::eliminate(C0, C1, C2, q_coeffs, r_coeffs, poly);
    else
        plain::eliminate(C0, C1, C2, q_coeffs, r_coeffs, poly);
#else
    plain::eliminate(C0, C1, C2, q_coeffs, r_coeffs, poly);
#endif
    if (poly[16] < 0.0)
        for (double& x : poly)
            x = -x;
}
