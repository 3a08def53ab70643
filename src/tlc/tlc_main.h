// Tripeptide loop closure: the degree-16 closure polynomial and the closed chains
// rebuilt from its real roots (Coutsias, Seok, Jacobson and Dill, "A kinematic view
// of loop closure", J. Comput. Chem. 25, 510 (2004)).
#pragma once

#include <cmath>
#include <cstring>

namespace tlc {
constexpr int max_closures = 16;
constexpr double acceptance_tolerance = 0.01;  // radians: kept closures' N-CA-C angles match theta this closely
constexpr int polish_steps = 40;               // Newton steps on a closure's rotations at most

// The acceptance test's verdict on one CA angle from its arms CA->N and CA->C (not
// normalised) when their cosine settles it: 1 pass, 0 fail, -1 when the angle itself
// must be computed (NaN, extreme magnitudes, theta outside [0.1, pi - 0.1], a cosine
// within 1e-11 of the band's edges).
int acceptance_by_cosine(const double* to_n, const double* to_c, double theta, double cos_theta);
}  // namespace tlc

// The chain CA1-C1-N2-CA2-C2-N3-CA3-C3-N1 closing back to CA1. N1, CA1, CA3 and C3
// stay fixed in the kernel frame (C3 at the origin, CA3 on +x, N1 in the xy plane with
// y > 0); the six dihedrals at the three CA atoms are solved. Plain data, no heap.
class TLCMain {
public:
    bool rejected = false;  // a root was dropped by the acceptance test of the last computation

    // Input, in slot order: CA1-C1, C1-N2, N2-CA2, CA2-C2, C2-N3, N3-CA3, CA3-C3, C3-N1, N1-CA1.
    double lengths[9] = {};
    // Degrees, at CA1, C1, N2, CA2, C2, N3, CA3, C3, N1.
    double angles[9] = {};
    // Degrees, about C1-N2, C2-N3, C3-N1; a torsion w gives the IUPAC dihedral -w.
    double torsions[3] = {};

    double work_lengths[6] = {};
    double work_angles[7] = {};  // radians
    double work_torsions[2] = {};

    // cos and sin of the angles (radians) at slots 1, 2, 4, 5, 7 and 8, and cos of those at
    // the CA atoms, kept from the computation before: a ring's bond angles stay the same
    // from one computation to the next, only its dihedrals change.
    struct AngleTrig {
        double angle = 0.0, cos = 1.0, sin = 0.0;  // exact for 0.0; any other angle, NaN too, misses
    };
    AngleTrig angle_trig[9], ca_angle_cos[3];
    const AngleTrig& trig_of_angle(int slot, double radians) {
        AngleTrig& t = angle_trig[slot];
        if (!same_bits(t.angle, radians)) {
            t.angle = radians;
            t.cos = std::cos(radians);
            t.sin = std::sin(radians);
        }
        return t;
    }
    double cos_of_ca_angle(int residue, double radians) {
        AngleTrig& t = ca_angle_cos[residue];
        if (!same_bits(t.angle, radians)) {
            t.angle = radians;
            t.cos = std::cos(radians);
        }
        return t.cos;
    }
    // -0.0 and 0.0 compare equal, but their sines differ.
    static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    // Row i of Ck: coefficients (constant, linear, quadratic) of joint i's condition
    // for the power k of its other tangent.
    double C0[3][3] = {}, C1[3][3] = {}, C2[3][3] = {};

    double delta[4] = {};  // delta[1..3] used
    double xi[3] = {}, eta[3] = {}, alpha[3] = {}, theta[3] = {};
    double window_min_sq = 0.0, window_max_sq = 0.0;
    double cos_alpha[3] = {}, sin_alpha[3] = {}, cos_theta[3] = {};
    double cos_delta[4] = {}, sin_delta[4] = {};
    double cos_xi[3] = {}, cos_eta[3] = {}, sin_xi[3] = {}, sin_eta[3] = {};

    double r_a1a3[3] = {}, r_a1n1[3] = {}, r_a3c3[3] = {};  // end vectors
    double e_a1a3[3] = {}, e_a1n1[3] = {}, e_a3c3[3] = {};  // their unit vectors
    double len_na[3] = {}, len_ac[3] = {}, len_aa[3] = {};

    double poly[17] = {};          // closure polynomial in t0, constant term first
    double q_coeffs[5][17] = {};   // row a: the t2^a part, in t0
    double r_coeffs[3][17] = {};   // row k: the t2^k part, in t0

    // Closure s, residue r: positions of N, CA and C in the kernel frame.
    double solution_n[tlc::max_closures][3][3] = {};
    double solution_ca[tlc::max_closures][3][3] = {};
    double solution_c[tlc::max_closures][3][3] = {};

    int closure_count = 0;

    // Resets the root finder's process-wide limits.
    TLCMain();

    // Degrees and angstrom; returns the number of closures kept (0 to 16).
    int set_geometry_and_compute(const double* lengths, const double* angles, const double* torsions);
    int compute_closures();

    // The closure polynomial's steps.
    void setup_closure_frame();
    bool compute_end_angles(const double* n1, const double* ca1, const double* ca3, const double* c3);
    void build_closure_polynomial();

    // Rebuilds, polishes, tests and stores one chain per root; root_count becomes the number kept.
    void closures_from_roots(int& root_count, const double* roots, const double* n1, const double* ca1,
                             const double* ca3, const double* c3);
    void closures_from_roots_if_any(int& root_count, const double* roots, const double* n1, const double* ca1,
                                    const double* ca3, const double* c3);
    // The closures of the polynomial just built: from its real roots and its near-double
    // roots, or, when it is all rounding noise, from a scan of the joint conditions.
    // Returns their number.
    int closures_from_polynomial(const double* n1, const double* ca1, const double* ca3, const double* c3);
    // Where the closure polynomial tells nothing: the closures scanned for along the first
    // rotation, with the polynomial's roots as well where `with_roots`.
    int closures_from_scan(bool with_roots, const double* maxima, const double* n1, const double* ca1,
                           const double* ca3, const double* c3);
    double tangent2_from_root(double t0) const;
    double tangent3_from_roots(double t0, double t2) const;

    // At most max_steps Newton steps on the three joint rotations against the three joint
    // conditions; cos_tau and sin_tau receive the cosines and sines of the rotations
    // returned. The largest condition (in the rotations' form, bounded by the joint's
    // coefficients) at the start and at the end.
    struct Residuals {
        double start, end;
        int steps;  // Newton steps taken: many where the closure is singular, or nearly
    };
    // `largest_coefficient` (of C0, C1, C2) sets the conditions' rounding level. Closures in
    // `avoid` (rotation triples) are deflated: the polish looks for another one.
    Residuals polish_rotations(double* tau, double* cos_tau, double* sin_tau, double largest_coefficient,
                               int max_steps = tlc::polish_steps, const double (*avoid)[3] = nullptr,
                               int avoid_count = 0) const;
    // At rotations tau (cosines and sines given): in `direction`, the unit vector that the
    // conditions' Jacobian shrinks most, along which a cluster of closures spreads. Returns
    // the length the Jacobian gives it, relative to the Jacobian's longest row.
    double singular_direction(const double* cos_tau, const double* sin_tau, double* direction) const;
};

// |d - a| <= b + c
inline bool cones_intersect(double d, double a, double b, double c) {
    double diff = d - a;
    return (diff < 0.0 ? -diff : diff) <= b + c;
}
