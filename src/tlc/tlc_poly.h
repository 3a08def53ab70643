// Fixed-degree polynomial algebra of the closure polynomial: 1-D polynomials of
// degree D and 2-D polynomials of row degree R and column degree C, known at compile
// time so that every product unrolls. Each coefficient is summed in the order of the
// plain loops below (a's index ascending), starting from 0. The operators are always
// inlined, so that they compile for the instruction set of the code that uses them.
#pragma once

namespace tlc {

#define TLC_POLY_INLINE inline __attribute__((always_inline))

// Coefficient k of x^k; T is double, or a vector of doubles holding one polynomial
// per lane (the same operations, lane by lane).
template <int D, typename T = double>
struct Poly1 {
    T c[D + 1];
};

// Entry [i][j] multiplies (row variable)^i (column variable)^j.
template <int R, int C>
struct Poly2 {
    double c[R + 1][C + 1];
};

template <int DA, int DB, typename T>
TLC_POLY_INLINE Poly1<DA + DB, T> operator*(const Poly1<DA, T>& a, const Poly1<DB, T>& b) {
    Poly1<DA + DB, T> out;
    for (T& x : out.c)
        x = T{};
    for (int i = 0; i <= DA; ++i)
        for (int j = 0; j <= DB; ++j)
            out.c[i + j] += a.c[i] * b.c[j];
    return out;
}

template <int D, typename T>
TLC_POLY_INLINE Poly1<D, T> operator+(const Poly1<D, T>& a, const Poly1<D, T>& b) {
    Poly1<D, T> out;
    for (int i = 0; i <= D; ++i)
        out.c[i] = a.c[i] + b.c[i];
    return out;
}

template <int D>
TLC_POLY_INLINE Poly1<D> operator-(const Poly1<D>& a) {
    Poly1<D> out;
    for (int i = 0; i <= D; ++i)
        out.c[i] = -a.c[i];
    return out;
}

template <int RA, int CA, int RB, int CB>
TLC_POLY_INLINE Poly2<RA + RB, CA + CB> operator*(const Poly2<RA, CA>& a, const Poly2<RB, CB>& b) {
    Poly2<RA + RB, CA + CB> out;
    for (auto& row : out.c)
        for (double& x : row)
            x = 0.0;
    for (int i = 0; i <= RA; ++i)
        for (int j = 0; j <= CA; ++j)
            for (int k = 0; k <= RB; ++k)
                for (int l = 0; l <= CB; ++l)
                    out.c[i + k][j + l] += a.c[i][j] * b.c[k][l];
    return out;
}

template <int R, int C>
TLC_POLY_INLINE Poly2<R, C> operator-(const Poly2<R, C>& a, const Poly2<R, C>& b) {
    Poly2<R, C> out;
    for (int i = 0; i <= R; ++i)
        for (int j = 0; j <= C; ++j)
            out.c[i][j] = a.c[i][j] - b.c[i][j];
    return out;
}

#undef TLC_POLY_INLINE

}  // namespace tlc
