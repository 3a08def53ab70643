// Roots of the closure polynomial that a real-root finder may miss: where two closures
// share their first rotation (as in a symmetric ring) the polynomial has a double root,
// which rounding can turn into a pair of complex roots that no real-root finder sees, and
// where more share it (a planar ring) a cluster of roots.
#pragma once

namespace tlc {

// Rounding noise of the closure polynomial's coefficients, from the largest coefficient
// magnitude of each joint's condition (as joint_maxima gives them): they are sums of many
// products of four coefficients of each joint.
double closure_polynomial_noise(const double* joint_maxima);

// The slope of the polynomial at its root t0 against the first rotation, relative to
// the sum of its terms' magnitudes there: about 1 for a root far from others, tiny for one
// of a cluster of roots, which a real-root finder may have counted wrong.
double root_slope(const double* poly, double t0);

// First rotations tau0 (t0 = tan(tau0 / 2)) where the polynomial may have roots that the
// roots `known` (values of t0 a real-root finder gave) do not account for: real roots it
// missed, and pairs of roots within a thousandth of a radian of the real axis, which
// rounding may have made complex where two closures share or nearly share their first
// rotation, or a cluster of roots where several do. At most `capacity`, ascending.
// poly has 17 coefficients, constant term first. `lowest` receives the smallest magnitude
// of the polynomial at the samples, weighed by (1 + t^2)^-8: near its rounding noise where
// a cluster of roots blurs it. `wide_pairs` admits pairs twice as far from the real axis,
// for a polynomial whose joints lie near a singular configuration: its coefficients lose
// accuracy there, and rounding splits a double root wider. `dense` samples the circle
// twice as closely, for a polynomial whose closures symmetry pairs: a double root then may
// hide between the usual samples.
int missed_rotations(const double* poly, const double* known, int known_count, double* out, int capacity,
                     double& lowest, bool wide_pairs = false, bool dense = false);

// First rotations at the real and nearly real roots (within 1e-2 of the real axis,
// relative) of `common`, of `order` (constant term first), the factor that poly nearly
// shares with its slope: they are poly's near-multiple roots, closures that share their
// first rotation. Each is refined on the slope of poly. At most `capacity`.
int shared_rotations(const double* poly, const double* common, int order, double* out, int capacity);

// The roots of c[0] + c[1] x + ... + c[order] x^order (c[order] != 0, order up to
// order_capacity), real and imaginary parts, from the eigenvalues of its companion matrix.
constexpr int order_capacity = 16;
void companion_roots(const double* c, int order, double* re, double* im);

// The real parts of its real and nearly real roots (within `near_real` of the real axis,
// relative), one per complex pair; none where c[order] is 0. At most `capacity`.
int near_real_roots(const double* c, int order, double* out, int capacity, double near_real = 1e-3);

}  // namespace tlc
