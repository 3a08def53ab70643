// Local atom geometry: frames from three points, neighbour placement and frame transforms.
#include "utils/polyhedron.h"

#include <cmath>

#include <Eigen/Dense>  // for JacobiSVD

#include "utils/frame_arrays.h"
#include "utils/mol_data.h"

namespace py = pybind11;

namespace Frames {

// A plain row-by-column product of two 4x4 matrices, written out term by term.
Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j) + a(i, 3) * b(3, j);
    return r;
}

Vec3 apply(const Mat4& m, const Vec3& p) {
    Vec3 r;
    // apply4 reads the matrix's contiguous storage and the point, and writes three components into
    // r.
    apply4(&m.data()[0], &p[0], &r[0]);
    return r;
}

}  // namespace Frames

namespace {

// Returns a copy; at throws std::out_of_range when the atom has no entry.
Vec3 position(const Utils::XyzMap& m, int atom) { return m.data.at(atom); }

}  // namespace

// Neighbours come from the graph's neighbors query, and each direction is normalised, so bond
// lengths are dropped here and come from MolData when neighbours are placed.
Polyhedron::Polyhedron(const py::handle& graph, const Utils::BoostXyzContainer<3>& coords, int centre_)
    : centre(centre_) {
    const double* c = coords.at(centre);
    for (py::handle node : graph.attr("neighbors")(centre)) {
        const int n = node.cast<int>();
        const double* p = coords.at(n);
        Vec3 u = make_vec3(p[0] - c[0], p[1] - c[1], p[2] - c[2]);
        unit_vectors.data[n] = u / ublas::norm_2(u);
    }
    // The centre's zero entry lets frame code look up the centre in the same map as its
    // neighbours.
    unit_vectors.data[centre] = make_vec3(0.0, 0.0, 0.0);
    // Taken after all entries exist, so the references equal the starting unit vectors until
    // unit_vectors is changed elsewhere.
    reference_vectors = unit_vectors;
}

Mat3 Polyhedron::local_frame(const Utils::XyzMap& m, std::pair<int, int> ab) const {
    const Vec3& pc = m.data.at(centre);
    const Vec3& pa = m.data.at(ab.first);
    const Vec3& pb = m.data.at(ab.second);
    Mat3 f;
    Frames::frame3(&pc[0], &pa[0], &pb[0], &f.data()[0]);
    return f;
}

// Uses the same pc, pa and pb as local_frame; po only supplies the translation.
Mat4 Polyhedron::local_frame4(const Utils::XyzMap& m, std::pair<int, int> ab, int origin) const {
    const Vec3& pc = m.data.at(centre);
    const Vec3& pa = m.data.at(ab.first);
    const Vec3& pb = m.data.at(ab.second);
    const Vec3& po = m.data.at(origin);
    Mat4 f;
    Frames::frame4(&pc[0], &pa[0], &pb[0], &po[0], &f.data()[0]);
    return f;
}

Mat4 frame_from_atoms(const Polyhedron& poly, const Utils::XyzMap& m, int atom, int origin) {
    const Vec3 pc = position(m, poly.centre);
    const Vec3 pa = position(m, atom);
    const Vec3 e1 = pa - pc;
    Vec3 q = make_vec3(1.0, 0.0, 0.0);
    const Vec3 e2 = q - pc;
    // A bond along the reference direction leaves no second axis; any other direction serves,
    // since the frame's turn about the bond is free here.
    const Vec3 u1 = e1 / ublas::norm_2(e1);
    const Vec3 rest = e2 - ublas::inner_prod(u1, e2) * u1;
    if (!(ublas::norm_2(rest) > 1e-6 * ublas::norm_2(e2)))
        q = make_vec3(0.0, 1.0, 0.0);
    const Vec3 po = position(m, origin);
    Mat4 f;
    Frames::frame4(&pc[0], &pa[0], &q[0], &po[0], &f.data()[0]);
    return f;
}

// The vectors are used as they stand, with no centroid removed, so the fit is a pure rotation or
// reflection about the origin.
void Polyhedron::align_to_reference(Utils::XyzMap& m, const std::vector<int>& atoms) const {
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    std::vector<Eigen::Vector3d> q;
    q.reserve(atoms.size());
    for (int atom : atoms) {
        const double* qi = m.at(atom);
        const double* pi = reference_vectors.at(atom);
        q.emplace_back(qi[0], qi[1], qi[2]);
        // h sums q times p transposed; from its SVD U S V^T, r = V U^T maps each q onto its
        // reference in the least-squares sense, and with no determinant check r can be a
        // reflection.
        h += q.back() * Eigen::Vector3d(pi[0], pi[1], pi[2]).transpose();
    }
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d r = svd.matrixV() * svd.matrixU().transpose();
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const Eigen::Vector3d moved = r * q[i];
        m.data[atoms[i]] = make_vec3(moved[0], moved[1], moved[2]);
    }
}

void Polyhedron::place_neighbors(Utils::XyzMap& m, std::pair<int, int> ab, const MolData& mol) const {
    // current is the frame of the present positions and inverse undoes the same frame built from
    // the unit vectors, so r carries reference directions onto current ones.
    const Mat3 current = local_frame(m, ab);
    const Mat3 inverse = Utils::invert_matrix(local_frame(unit_vectors, ab));
    double r[9];
    Frames::multiply3(&current.data()[0], &inverse.data()[0], r);
    const auto& neighbours = mol.neighbor_maps.at(static_cast<std::size_t>(centre));
    for (const auto& [n, u] : unit_vectors.data) {
        // The centre, a and b already have positions and define the frame, so they are left where
        // they are.
        if (n == centre || n == ab.first || n == ab.second)
            continue;
        // The length comes from the bond number of this neighbour around the centre;
        // neighbor_maps, the neighbour entry and bond_lengths all go through at and throw when
        // missing.
        const double length = mol.bond_lengths.at(static_cast<std::size_t>(neighbours.at(n).bond));
        Vec3& target = m.data.at(n);
        Frames::place3(r, &u[0], length, &m.data.at(centre)[0], &target[0]);
    }
}

void Polyhedron::place_through(Utils::XyzMap& out, int skipped, const MolData& mol, const Mat4& x) const {
    const auto& neighbours = mol.neighbor_maps.at(static_cast<std::size_t>(centre));
    for (const auto& [n, u] : unit_vectors.data) {
        if (n == centre || n == skipped)
            continue;
        const double length = mol.bond_lengths.at(static_cast<std::size_t>(neighbours.at(n).bond));
        // Each neighbour lands at x applied to its unit vector scaled by the bond length, and out
        // gains an entry if it had none.
        out.data[n] = Frames::apply(x, length * u);
    }
}

void Polyhedron::place_neighbors_by_pair(Utils::XyzMap& out, std::pair<int, int> ps, const MolData& mol,
                                         const Mat4& t) const {
    // e is the pair frame in the polyhedron's own geometry, at the centre (which unit_vectors
    // holds at the origin); t times e inverse first undoes e, then applies t.
    const Mat4 e = local_frame4(unit_vectors, ps, centre);
    place_through(out, ps.first, mol, Frames::multiply(t, Utils::invert_matrix(e)));
}

void Polyhedron::place_neighbors_by_atom(Utils::XyzMap& out, std::pair<int, int> ps, const MolData& mol,
                                         const Mat4& t) const {
    // The same chain as place_neighbors_by_pair but with the one-atom frame; ps.second is not used
    // here.
    const Mat4 e = frame_from_atoms(*this, unit_vectors, ps.first, centre);
    place_through(out, ps.first, mol, Frames::multiply(t, Utils::invert_matrix(e)));
}

void FrameTransform::compute_rotation() {
    // Both frames are built with their pairs reversed, so each pair's second atom gives the first
    // axis.
    const Mat3 f1 = polyhedron->local_frame(polyhedron->unit_vectors, {first_pair.second, first_pair.first});
    const Mat3 f2 = polyhedron->local_frame(polyhedron->unit_vectors, {second_pair.second, second_pair.first});
    // r = inverse(f2) times f1; it fills the upper-left 3x3 of an identity 4x4, so transform
    // carries no translation.
    const Mat3 r = ublas::prod(Utils::invert_matrix(f2), f1);
    transform = ublas::identity_matrix<double>(4);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            transform(i, j) = r(i, j);
}

void FrameTransform::apply_to_atoms(const Utils::XyzMap& g, const std::unordered_set<int>& atoms) {
    const Mat4 a = polyhedron->local_frame4(*coords, {first_pair.second, first_pair.first}, first_origin);
    const Mat4 b = polyhedron->local_frame4(g, {second_pair.second, second_pair.first}, second_origin);
    // x = b times transform times inverse(a), taking coordinates from a's frame into b's.
    const Mat4 x = carrier(a, b);
    for (int atom : atoms) {
        // An atom missing from *coords is inserted at the origin first, so it ends up at the image
        // of the origin under x.
        Vec3& p = coords->data.try_emplace(atom, make_vec3(0.0, 0.0, 0.0)).first->second;
        p = Frames::apply(x, p);
    }
}

Mat4 FrameTransform::carrier(const Mat4& a, const Mat4& b) const {
    return Frames::multiply(Frames::multiply(b, transform), Utils::invert_matrix(a));
}
