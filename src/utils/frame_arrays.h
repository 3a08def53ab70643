// Frame arithmetic on plain arrays for the per-conformer paths. Each helper performs the
// floating-point operations of the uBLAS form it stands for in the same order (sums start from
// zero, scalars on the same side), so both give the same bits, signed zeros and NaNs included.
#pragma once

#include <cmath>

namespace Frames {

// inner_prod of two 3-vectors.
inline double dot3(const double* a, const double* b) {
    double t = 0.0;
    t += a[0] * b[0];
    t += a[1] * b[1];
    t += a[2] * b[2];
    return t;
}

// norm_2 of a 3-vector: squares of the magnitudes summed from zero.
inline double norm3(const double* a) {
    double t = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double u = std::abs(a[i]);
        t += u * u;
    }
    return std::sqrt(t);
}

// Normalises a, makes b a unit vector orthogonal to it and writes a x b into c.
inline void orthonormal_cross3(double* a, double* b, double* c) {
    const double na = norm3(a);
    for (int i = 0; i < 3; ++i)
        a[i] /= na;
    const double s = dot3(a, b);
    for (int i = 0; i < 3; ++i)
        b[i] -= s * a[i];
    const double nb = norm3(b);
    for (int i = 0; i < 3; ++i)
        b[i] /= nb;
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

// The axes of the frame at centre: first towards pa, second towards pb, third their cross product.
inline void axes3(const double* centre, const double* pa, const double* pb, double* e1, double* e2, double* e3) {
    for (int i = 0; i < 3; ++i) {
        e1[i] = pa[i] - centre[i];
        e2[i] = pb[i] - centre[i];
    }
    orthonormal_cross3(e1, e2, e3);
}

// Those axes as the columns of a row-major 3x3 matrix f.
inline void frame3(const double* centre, const double* pa, const double* pb, double* f) {
    double e1[3], e2[3], e3[3];
    axes3(centre, pa, pb, e1, e2, e3);
    for (int i = 0; i < 3; ++i) {
        f[3 * i] = e1[i];
        f[3 * i + 1] = e2[i];
        f[3 * i + 2] = e3[i];
    }
}

// The same axes as a row-major 4x4 frame positioned at origin.
inline void frame4(const double* centre, const double* pa, const double* pb, const double* origin, double* f) {
    double e1[3], e2[3], e3[3];
    axes3(centre, pa, pb, e1, e2, e3);
    for (int i = 0; i < 3; ++i) {
        f[4 * i] = e1[i];
        f[4 * i + 1] = e2[i];
        f[4 * i + 2] = e3[i];
        f[4 * i + 3] = origin[i];
        f[12 + i] = 0.0;
    }
    f[15] = 1.0;
}

// prod of two row-major 3x3 matrices.
inline void multiply3(const double* a, const double* b, double* r) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double t = 0.0;
            t += a[3 * i] * b[j];
            t += a[3 * i + 1] * b[3 + j];
            t += a[3 * i + 2] * b[6 + j];
            r[3 * i + j] = t;
        }
}

// centre + length * prod(r, u): a neighbour placed from a 3x3 rotation and its unit vector.
inline void place3(const double* r, const double* u, double length, const double* centre, double* out) {
    double w[3];
    for (int i = 0; i < 3; ++i) {
        double t = 0.0;
        t += r[3 * i] * u[0];
        t += r[3 * i + 1] * u[1];
        t += r[3 * i + 2] * u[2];
        w[i] = t;
    }
    for (int i = 0; i < 3; ++i)
        out[i] = centre[i] + length * w[i];
}

// v minus its projection on the axis b, normalised.
inline void reject3(const double* v, const double* b, double* r) {
    const double s = dot3(b, v) / dot3(b, b);
    for (int i = 0; i < 3; ++i)
        r[i] = v[i] - s * b[i];
    const double n = norm3(r);
    for (int i = 0; i < 3; ++i)
        r[i] /= n;
}

// The parts of the dihedral p0-p1-p2-p3: the axis b = p2 - p1, p0 - p1 and p3 - p2 with
// their projections on b taken away and normalised (v and w), and b x w.
struct DihedralArms {
    double b[3], v[3], w[3], bw[3];
    DihedralArms(const double* p0, const double* p1, const double* p2, const double* p3) {
        double d0[3], d3[3];
        for (int i = 0; i < 3; ++i) {
            b[i] = p2[i] - p1[i];
            d0[i] = p0[i] - p1[i];
            d3[i] = p3[i] - p2[i];
        }
        reject3(d0, b, v);
        reject3(d3, b, w);
        bw[0] = b[1] * w[2] - b[2] * w[1], bw[1] = b[2] * w[0] - b[0] * w[2], bw[2] = b[0] * w[1] - b[1] * w[0];
    }
};

// The dihedral p0-p1-p2-p3 from both its cosine and its sine, so that it keeps full
// precision at 0 and pi, where an arc cosine alone loses half the digits. Positive when
// p0 lies on the side of p1->p2 x p2->p3 that get_dihedral counts positive; a planar
// quadruple gives +0 or +pi. NaN when p0 or p3 lies on the axis.
inline double dihedral_angle(const double* p0, const double* p1, const double* p2, const double* p3) {
    const DihedralArms arms(p0, p1, p2, p3);
    const double sine = dot3(arms.v, arms.bw) / norm3(arms.b);
    const double theta = std::atan2(std::fabs(sine), dot3(arms.v, arms.w));
    return sine < 0.0 ? -theta : theta;
}

// The clamped cosine of the dihedral p0-p1-p2-p3 and whether its sign is negative, for
// comparisons that settle most cases without an arc cosine: the dihedral is about
// (negative ? -1 : 1) acos(cosine), to the precision of the arc cosine.
struct DihedralParts {
    double cosine;
    bool negative;
};

inline DihedralParts dihedral_parts(const double* p0, const double* p1, const double* p2, const double* p3) {
    const DihedralArms arms(p0, p1, p2, p3);
    double c = dot3(arms.v, arms.w);
    if (c >= 1.0)
        c = 0.99999999999;
    else if (c <= -1.0)
        c = -0.99999999999;
    return {c, dot3(arms.v, arms.bw) < 0.0};
}

// acos(x) for x in [-1, 1] within rough_acos_error (Abramowitz and Stegun 4.4.46, whose error
// is about 2e-8): enough to settle most comparisons of an angle without the exact arc cosine.
constexpr double rough_acos_error = 1e-6;

inline double rough_acos(double x) {
    const double a = std::abs(x);
    const double p =
        1.5707963050 +
        a * (-0.2145988016 +
             a * (0.0889789874 +
                  a * (-0.0501743046 + a * (0.0308918810 + a * (-0.0170881256 + a * (0.0066700901 + a * -0.0012624911))))));
    const double r = std::sqrt(1.0 - a) * p;
    return x < 0.0 ? 3.141592653589793 - r : r;
}

// The first three components of m x (p, 1) for a row-major 4x4 m; out may not alias p.
inline void apply4(const double* m, const double* p, double* out) {
    for (int i = 0; i < 3; ++i)
        out[i] = m[4 * i] * p[0] + m[4 * i + 1] * p[1] + m[4 * i + 2] * p[2] + m[4 * i + 3];
}

}  // namespace Frames
