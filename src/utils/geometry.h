// Coordinate containers and stateless geometry, matrix and text helpers.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

namespace ublas = boost::numeric::ublas;

using Vec3 = ublas::fixed_vector<double, 3>;
using Mat3 = ublas::bounded_matrix<double, 3, 3>;
using Mat4 = ublas::bounded_matrix<double, 4, 4>;
using RowMatrix = ublas::matrix<double, ublas::row_major>;

namespace Utils {

// Abstract source of atom coordinates. Containers are always destroyed through
// their own type, so the destructor is protected rather than virtual.
class BasicCoordinates {
public:
    // Python repr of the coordinates as a list of [x, y, z] lists.
    virtual std::string repr() const = 0;
    // Address of the atom's first coordinate; the others follow contiguously.
    virtual const double* at(int atom) const = 0;

protected:
    BasicCoordinates() = default;
    BasicCoordinates(const BasicCoordinates&) = default;
    BasicCoordinates& operator=(const BasicCoordinates&) = default;
    ~BasicCoordinates() = default;
};

// One row per atom, N columns, row-major.
template <std::size_t N>
class BoostXyzContainer : public BasicCoordinates {
public:
    RowMatrix matrix;

    BoostXyzContainer() = default;
    BoostXyzContainer(std::size_t atoms) : matrix(atoms, N) {}
    BoostXyzContainer(const BoostXyzContainer&) = default;
    BoostXyzContainer& operator=(const BoostXyzContainer&) = default;
    // uBLAS matrices deep-copy on move; swapping their storage is O(1).
    BoostXyzContainer(BoostXyzContainer&& other) noexcept { matrix.swap(other.matrix); }
    BoostXyzContainer& operator=(BoostXyzContainer&& other) noexcept {
        if (this != &other) {
            RowMatrix empty;
            matrix.swap(empty);
            matrix.swap(other.matrix);
        }
        return *this;
    }
    ~BoostXyzContainer() = default;

    void swap(BoostXyzContainer& other) noexcept { matrix.swap(other.matrix); }

    std::string repr() const override;
    const double* at(int atom) const override { return &matrix.data()[0] + std::size_t(atom) * N; }
    double* at(int atom) { return &matrix.data()[0] + std::size_t(atom) * N; }
};

// The molecule's n x 4 matrix (homogeneous coordinates).
template <typename Base>
class Boost4DAdapter : public Base {
public:
    using Base::Base;
};

// Coordinates of a subset of atoms, keyed by atom index.
template <typename Map = std::map<int, Vec3>>
class MapXyzContainer : public BasicCoordinates {
public:
    Map data;

    std::string repr() const override;
    // A missing atom raises std::out_of_range "map::at".
    const double* at(int atom) const override { return &data.at(atom)[0]; }
};

using XyzMap = MapXyzContainer<std::map<int, Vec3>>;

extern template class BoostXyzContainer<3>;
extern template class BoostXyzContainer<4>;
extern template class MapXyzContainer<std::map<int, Vec3>>;

// Python repr text of a list of row lists of floats.
std::string matrix_repr(const RowMatrix& matrix);
std::string matrix_repr(const double* data, std::size_t rows, std::size_t columns);

Mat3 invert_matrix(const Mat3& matrix);
Mat4 invert_matrix(const Mat4& matrix);

// Dihedral p0-p1-p2-p3 in radians, with the sign opposite to the IUPAC torsion.
double get_dihedral(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3);

}  // namespace Utils

// Angle a-b-c at b in degrees.
double valence_angle_deg(const Utils::BasicCoordinates& coords, int a, int b, int c);

// Normalises a, makes b a unit vector orthogonal to it and returns a x b.
Vec3 orthonormal_cross(Vec3& a, Vec3& b);

// The file's lines with every character outside ASCII 32..126 removed.
std::vector<std::string> read_text_lines(const std::string& path);

inline Vec3 make_vec3(double x, double y, double z) {
    Vec3 v;
    v[0] = x;
    v[1] = y;
    v[2] = z;
    return v;
}

inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return make_vec3(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}
