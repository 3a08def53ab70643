// 3-vector helpers of the loop-closure kernel: CBLAS for the linear algebra, plus
// cross products, angles and quaternion rotations.
#pragma once

#include <cmath>

#include <gsl/gsl_cblas.h>  // for cblas_ddot, cblas_dnrm2, cblas_daxpy, cblas_dgemv

namespace tlc {

constexpr double pi = 3.141592653589793;

inline double clip_unit(double c) { return c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c); }

inline double dot(const double* a, const double* b) { return cblas_ddot(3, a, 1, b, 1); }
inline double norm(const double* a) { return cblas_dnrm2(3, a, 1); }
inline void copy(const double* src, double* dst) { cblas_dcopy(3, src, 1, dst, 1); }
inline void scale(double factor, double* a) { cblas_dscal(3, factor, a, 1); }
// y += factor * x
inline void axpy(double factor, const double* x, double* y) { cblas_daxpy(3, factor, x, 1, y, 1); }

inline void difference(const double* a, const double* b, double* out) {  // a - b
    copy(a, out);
    axpy(-1.0, b, out);
}

// (a - b) / length
inline void unit_difference(const double* a, const double* b, double length, double* out) {
    for (int i = 0; i < 3; ++i)
        out[i] = (a[i] - b[i]) / length;
}

// Plain 3-vector steps for frames and cone points, which are not stored positions: the
// CBLAS calls above serve the rotation and the copies of the stored positions.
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

inline void negated(const double* v, double* out) {
    for (int i = 0; i < 3; ++i)
        out[i] = -v[i];
}

// Like fmax(largest, |x|): a NaN x leaves largest as it is.
inline double larger_magnitude(double largest, double x) { return std::fabs(x) > largest ? std::fabs(x) : largest; }

inline void cross_product(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// acos is exact to rounding for cosines below this (angles beyond about 0.014 from 0 and
// pi); nearer, it loses up to half the digits, where planar and straight geometry lies.
constexpr double acos_exact_below = 0.9999;

// The angle between u and v from its cosine c (u . v over their lengths); near 0 and pi
// taken with its sine, from |u x v|.
inline double angle_from_cosine(double c, const double* u, const double* v) {
    if (std::fabs(c) < acos_exact_below)
        return std::acos(c);
    double x[3];
    cross_product(u, v, x);
    return std::atan2(norm(x), dot(u, v));
}

// The angle between unit vectors u and v.
inline double bond_angle(const double* u, const double* v) { return angle_from_cosine(dot(u, v), u, v); }

// Signed dihedral of three consecutive bond vectors, in [-pi, pi]; near 0 and pi from
// its sine and cosine.
inline double dihedral_angle(const double* r1, const double* r2, const double* r3) {
    double p[3], q[3], s[3];
    cross_product(r1, r2, p);
    cross_product(r2, r3, q);
    cross_product(r3, r1, s);
    const double c = dot(p, q) / (norm(p) * norm(q));
    if (std::fabs(c) < acos_exact_below) {
        const double angle = std::acos(c);
        return dot(s, r2) < 0.0 ? -angle : angle;
    }
    double pq[3];
    cross_product(p, q, pq);  // along r2, |r2|^2 times the sine part
    return std::atan2(dot(pq, r2) / norm(r2), dot(p, q));
}

// Unit quaternion (w, x, y, z) of the rotation by phi about a unit axis, from tan(phi / 4).
inline void tan_quarter_quaternion(const double* axis, double phi, double* q) {
    const double t = std::tan(phi / 4.0);
    const double denominator = 1.0 + t * t;
    q[0] = (1.0 - t * t) / denominator;
    const double factor = 2.0 * t / denominator;
    q[1] = axis[0] * factor;
    q[2] = axis[1] * factor;
    q[3] = axis[2] * factor;
}

// Row-major rotation matrix acting on column vectors.
inline void quaternion_to_matrix(const double* q, double* m) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    m[0] = 2.0 * w * w + 2.0 * x * x - 1.0;
    m[1] = 2.0 * x * y - 2.0 * w * z;
    m[2] = 2.0 * x * z + 2.0 * w * y;
    m[3] = 2.0 * x * y + 2.0 * w * z;
    m[4] = 2.0 * w * w + 2.0 * y * y - 1.0;
    m[5] = 2.0 * y * z - 2.0 * w * x;
    m[6] = 2.0 * x * z - 2.0 * w * y;
    m[7] = 2.0 * y * z + 2.0 * w * x;
    m[8] = 2.0 * w * w + 2.0 * z * z - 1.0;
}

// out = m * v
inline void rotate(const double* m, const double* v, double* out) {
    cblas_dgemv(CblasRowMajor, CblasNoTrans, 3, 3, 1.0, m, 3, v, 1, 0.0, out, 1);
}

}  // namespace tlc
