// Local geometry of one atom (unit bond vectors), local frames and frame transforms.
#pragma once

#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "utils/geometry.h"

class MolData;

// The input directions of the bonds around one centre atom.
class Polyhedron {
public:
    int centre = -1;
    // Neighbour to unit vector from the centre; the centre maps to the origin.
    Utils::XyzMap unit_vectors;
    // The vectors as built; reconfigure fits new vectors back onto these.
    Utils::XyzMap reference_vectors;

    Polyhedron() = default;
    // Unit vectors from the centre's row of coords to each graph neighbour.
    Polyhedron(const pybind11::handle& graph, const Utils::BoostXyzContainer<3>& coords, int centre);

    // Frame at the centre of m: first axis to m[a], second towards m[b], third their cross product.
    Mat3 local_frame(const Utils::XyzMap& m, std::pair<int, int> ab) const;
    // The same axes as a 4x4 frame positioned at m[origin].
    Mat4 local_frame4(const Utils::XyzMap& m, std::pair<int, int> ab, int origin) const;

    // Rotates (or reflects) the listed vectors of m by the least-squares fit onto the references.
    void align_to_reference(Utils::XyzMap& m, const std::vector<int>& atoms) const;
    // Puts every other neighbour into m from the current positions of the centre, a and b.
    void place_neighbors(Utils::XyzMap& m, std::pair<int, int> ab, const MolData& mol) const;
    // Places every neighbour but p through T, which maps the frame (p, s) at the centre.
    void place_neighbors_by_pair(Utils::XyzMap& out, std::pair<int, int> ps, const MolData& mol,
                                 const Mat4& t) const;
    // Places every neighbour but p through T, which maps the one-atom frame of p at the centre.
    void place_neighbors_by_atom(Utils::XyzMap& out, std::pair<int, int> ps, const MolData& mol,
                                 const Mat4& t) const;

private:
    void place_through(Utils::XyzMap& out, int skipped, const MolData& mol, const Mat4& x) const;
};

// Frame at the polyhedron's centre in m whose first axis points to m[atom] and whose second
// comes from the x direction (the y direction when the bond lies along x), positioned at m[origin].
Mat4 frame_from_atoms(const Polyhedron& poly, const Utils::XyzMap& m, int atom, int origin);

// Carries atoms from a frame at one atom of a coordinate map to a frame at the same atom of another.
struct FrameTransform {
    std::pair<int, int> first_pair{0, 0};
    int first_origin = 0;
    std::pair<int, int> second_pair{0, 0};
    int second_origin = 0;
    const Polyhedron* polyhedron = nullptr;
    Mat4 transform = ublas::zero_matrix<double>(4, 4);
    Utils::XyzMap* coords = nullptr;

    // Rotation from the first frame to the second in the polyhedron's own geometry.
    void compute_rotation();
    // Re-expresses the atoms of *coords, given in its first frame, in the second frame of g.
    void apply_to_atoms(const Utils::XyzMap& g, const std::unordered_set<int>& atoms);
    // The map apply_to_atoms applies, from the first frame a and the second frame b.
    Mat4 carrier(const Mat4& a, const Mat4& b) const;
};

// Small dense helpers shared by the frame code and conformer placement.
namespace Frames {
Mat4 multiply(const Mat4& a, const Mat4& b);
// First three components of m x (p, 1).
Vec3 apply(const Mat4& m, const Vec3& p);
}  // namespace Frames
