// Near-double roots of the closure polynomial: where two closures share their first
// rotation (as in a symmetric ring) the polynomial has a double root, which rounding
// can turn into a pair of complex roots that no real-root finder sees.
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

// Rotations tau0 (t0 = tan(tau0 / 2)) where |poly| has a local minimum within `limit` of
// zero and does not change sign, and the two close roots around a local minimum where it
// does, which a real-root finder may miss as well, unless two of the roots `known` (the
// values of t0 it found) lie there; at most `capacity`, ascending. poly has 17 coefficients,
// constant term first; the polynomial is weighed by (1 + t0^2)^-8, so that it stays
// bounded around the whole circle.
int near_double_rotations(const double* poly, double limit, const double* known, int known_count, double* out,
                          int capacity);

}  // namespace tlc
