// Geometry, matrix and text helpers.
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <boost/numeric/ublas/lu.hpp>  // for lu_factorize, lu_substitute

#include "utils/errors.h"

namespace Utils {

namespace {

// LU with partial pivoting, then substitution against the identity. A zero pivot
// is not reported: the substitution divides by it and the result is non-finite.
template <typename M>
M invert_lu(const M& matrix) {
    M lu(matrix);
    ublas::permutation_matrix<std::size_t> pm(lu.size1());
    ublas::lu_factorize(lu, pm);
    M inverse = ublas::identity_matrix<double>(lu.size1());
    ublas::lu_substitute(lu, pm, inverse);
    return inverse;
}

// v minus its projection on the axis b.
Vec3 reject_from(const Vec3& v, const Vec3& b) {
    Vec3 r = v - (ublas::inner_prod(b, v) / ublas::inner_prod(b, b)) * b;
    return r / ublas::norm_2(r);
}

}  // namespace

Mat3 invert_matrix(const Mat3& matrix) { return invert_lu(matrix); }
Mat4 invert_matrix(const Mat4& matrix) { return invert_lu(matrix); }

double get_dihedral(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    const Vec3 b = p2 - p1;
    const Vec3 v = reject_from(p0 - p1, b);
    const Vec3 w = reject_from(p3 - p2, b);
    double c = ublas::inner_prod(v, w);
    if (c >= 1.0)
        c = 0.99999999999;
    else if (c <= -1.0)
        c = -0.99999999999;
    const double theta = std::acos(c);
    return ublas::inner_prod(v, cross(b, w)) < 0.0 ? -theta : theta;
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
    a /= ublas::norm_2(a);
    b -= ublas::inner_prod(a, b) * a;
    b /= ublas::norm_2(b);
    return cross(a, b);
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
