// Fixed-size polynomial algebra of the closure polynomial: 1-D polynomials of up to
// 17 coefficients and 2-D polynomials of up to 5 x 5 coefficients.
#pragma once

namespace tlc {

constexpr int poly1d_size = 17;
constexpr int poly2d_size = 5;

// Coefficient k of x^k; entries beyond the degree are 0.
struct Poly1d {
    double c[poly1d_size];
    int degree;
};

// Entry [i][j] multiplies (row variable)^i (column variable)^j.
struct Poly2d {
    double c[poly2d_size][poly2d_size];
    int column_degree;
    int row_degree;
};

inline void poly1d_zero(Poly1d& p, int degree) {
    for (double& x : p.c)
        x = 0.0;
    p.degree = degree;
}

inline void poly1d_multiply(const Poly1d& a, const Poly1d& b, Poly1d& out) {
    poly1d_zero(out, a.degree + b.degree);
    for (int i = 0; i <= a.degree; ++i)
        for (int j = 0; j <= b.degree; ++j)
            out.c[i + j] += a.c[i] * b.c[j];
}

// a * b + c * d
inline void poly1d_multiply_add(const Poly1d& a, const Poly1d& b, const Poly1d& c, const Poly1d& d, Poly1d& out) {
    Poly1d ab, cd;
    poly1d_multiply(a, b, ab);
    poly1d_multiply(c, d, cd);
    const int degree = ab.degree > cd.degree ? ab.degree : cd.degree;
    poly1d_zero(out, degree);
    for (int i = 0; i <= degree; ++i)
        out.c[i] = ab.c[i] + cd.c[i];
}

inline void poly2d_zero(Poly2d& p, int column_degree, int row_degree) {
    for (auto& row : p.c)
        for (double& x : row)
            x = 0.0;
    p.column_degree = column_degree;
    p.row_degree = row_degree;
}

inline void poly2d_multiply(const Poly2d& a, const Poly2d& b, Poly2d& out) {
    poly2d_zero(out, a.column_degree + b.column_degree, a.row_degree + b.row_degree);
    for (int i = 0; i <= a.row_degree; ++i)
        for (int j = 0; j <= a.column_degree; ++j)
            for (int k = 0; k <= b.row_degree; ++k)
                for (int l = 0; l <= b.column_degree; ++l)
                    out.c[i + k][j + l] += a.c[i][j] * b.c[k][l];
}

inline void poly2d_subtract(const Poly2d& a, const Poly2d& b, Poly2d& out) {
    const int column_degree = a.column_degree > b.column_degree ? a.column_degree : b.column_degree;
    const int row_degree = a.row_degree > b.row_degree ? a.row_degree : b.row_degree;
    Poly2d r;
    poly2d_zero(r, column_degree, row_degree);
    for (int i = 0; i <= row_degree; ++i)
        for (int j = 0; j <= column_degree; ++j)
            r.c[i][j] = a.c[i][j] - b.c[i][j];  // entries beyond a degree are 0
    out = r;
}

// a * b - c * d
inline void poly2d_multiply_subtract(const Poly2d& a, const Poly2d& b, const Poly2d& c, const Poly2d& d,
                                     Poly2d& out) {
    Poly2d ab, cd;
    poly2d_multiply(a, b, ab);
    poly2d_multiply(c, d, cd);
    poly2d_subtract(ab, cd, out);
}

}  // namespace tlc
