// Geometry, matrix and text helpers.
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "utils/errors.h"
#include "utils/frame_arrays.h"

namespace Utils {

namespace {

// LU with partial pivoting, then substitution against the identity, on N x N row-major arrays.
// The operations are those of ublas::lu_factorize and lu_substitute in their order: the pivot is
// the first entry of largest magnitude, the column is scaled by the reciprocal of the pivot, zero
// right-hand sides are skipped. A zero pivot is not reported: the result is then non-finite.
template <std::size_t N>
void invert_lu(const double* matrix, double* inverse) {
    double lu[N * N];
    std::copy(matrix, matrix + N * N, lu);
    std::size_t pivots[N];
    for (std::size_t i = 0; i < N; ++i)
        pivots[i] = i;
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t p = i;
        double largest = 0.0;
        for (std::size_t k = i; k < N; ++k) {
            const double u = std::abs(lu[k * N + i]);
            if (u > largest) {
                p = k;
                largest = u;
            }
        }
        if (lu[p * N + i] != 0.0) {
            if (p != i) {
                pivots[i] = p;
                for (std::size_t l = 0; l < N; ++l)
                    std::swap(lu[p * N + l], lu[i * N + l]);
            }
            const double reciprocal = 1.0 / lu[i * N + i];
            for (std::size_t k = i + 1; k < N; ++k)
                lu[k * N + i] *= reciprocal;
        }
        for (std::size_t k = i + 1; k < N; ++k)
            for (std::size_t l = i + 1; l < N; ++l)
                lu[k * N + l] -= lu[k * N + i] * lu[i * N + l];
    }
    for (std::size_t k = 0; k < N * N; ++k)
        inverse[k] = k % (N + 1) == 0 ? 1.0 : 0.0;
    for (std::size_t i = 0; i < N; ++i)
        if (pivots[i] != i)
            for (std::size_t l = 0; l < N; ++l)
                std::swap(inverse[i * N + l], inverse[pivots[i] * N + l]);
    // Unit lower triangle forwards, then the upper triangle backwards.
    for (std::size_t n = 0; n < N; ++n)
        for (std::size_t l = 0; l < N; ++l) {
            const double t = inverse[n * N + l];
            if (t != 0.0)
                for (std::size_t m = n + 1; m < N; ++m)
                    inverse[m * N + l] -= lu[m * N + n] * t;
        }
    for (std::size_t n = N; n-- > 0;)
        for (std::size_t l = N; l-- > 0;) {
            const double t = inverse[n * N + l] /= lu[n * N + n];
            if (t != 0.0)
                for (std::size_t m = n; m-- > 0;)
                    inverse[m * N + l] -= lu[m * N + n] * t;
        }
}

}  // namespace

Mat3 invert_matrix(const Mat3& matrix) {
    Mat3 inverse;
    invert_lu<3>(&matrix.data()[0], &inverse.data()[0]);
    return inverse;
}

Mat4 invert_matrix(const Mat4& matrix) {
    Mat4 inverse;
    invert_lu<4>(&matrix.data()[0], &inverse.data()[0]);
    return inverse;
}

double get_dihedral(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    return Frames::dihedral_angle(&p0[0], &p1[0], &p2[0], &p3[0]);
}

}  // namespace Utils

double valence_angle_deg(const Utils::BasicCoordinates& coords, int a, int b, int c) {
    const double* pa = coords.at(a);
    const double* pb = coords.at(b);
    const double* pc = coords.at(c);
    Vec3 u = make_vec3(pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]);
    Vec3 w = make_vec3(pc[0] - pb[0], pc[1] - pb[1], pc[2] - pb[2]);
    u /= ublas::norm_2(u);
    w /= ublas::norm_2(w);
    // Clamped so collinear atoms give 180 rather than NaN; coincident atoms stay NaN.
    const double cosine = std::clamp(ublas::inner_prod(u, w), -1.0, 1.0);
    return std::acos(cosine) * 57.29577951308232;
}

Vec3 orthonormal_cross(Vec3& a, Vec3& b) {
    Vec3 c;
    Frames::orthonormal_cross3(&a[0], &b[0], &c[0]);
    return c;
}

std::vector<std::string> read_text_lines(const std::string& path) {
    // A NUL would silently truncate the path the OS sees.
    if (path.find('\0') != std::string::npos)
        Utils::fail("File path {} contains a NUL character", path.substr(0, path.find('\0')) + "\\0...");
    std::ifstream input(path);
    if (!input.is_open())
        Utils::fail("File " + path + " not found");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(input, line)) {
        line.erase(std::remove_if(line.begin(), line.end(),
                                  [](char ch) {
                                      const auto code = static_cast<unsigned char>(ch);
                                      return code < 32 || code > 126;
                                  }),
                   line.end());
        lines.push_back(std::move(line));
        line.clear();
    }
    return lines;
}
