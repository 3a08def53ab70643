// Molecule data bundle, DOF registration and the local frames of Polyhedron and FrameTransform.
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include "test_support.h"

#include "utils/mol_data.h"
#include "utils/polyhedron.h"

namespace {

Vec3 v(double x, double y, double z) { return make_vec3(x, y, z); }

// The first call registers bond {5, 2} under both of its orders, so any later pair that matches
// either order is refused. The remaining assertions check that a refused call appends nothing.
TEST_F(WithInterpreter, AddDofRefusesBeforeAppending) {
    Dofs dofs;
    dofs.add_dof({5, 2}, {1, 7}, 1, 0.5);
    // The reversed pair (2, 5) is refused, and the message gives the pair in the order it was
    // passed, not the stored order.
    EXPECT_EQ(message_of([&] { dofs.add_dof({2, 5}, {7, 1}, 0, 1.0); }), "Double addition of DOF at MOL-level (2, 5)");
    // The self-pair (3, 3) is refused with the same message, even though no DOF on it was added.
    EXPECT_EQ(message_of([&] { dofs.add_dof({3, 3}, {1, 4}, 0, 1.0); }), "Double addition of DOF at MOL-level (3, 3)");
    // After two refused calls each per-DOF vector still has exactly one entry, so the duplicate
    // check runs before anything is appended.
    EXPECT_EQ(dofs.bond_atoms.size(), 1u);
    EXPECT_EQ(dofs.side_atoms.size(), 1u);
    EXPECT_EQ(dofs.values.size(), 1u);
    EXPECT_EQ(dofs.free_flags.size(), 1u);
    // The one accepted bond has two keys here, (5, 2) and (2, 5), which is how a reversed pair is
    // found.
    EXPECT_EQ(dofs.bond_to_dof.size(), 2u);
    dofs.add_dof({2, 9}, {5, 0}, 0, 1.0);
    // The next accepted DOF gets index 1, and it can be looked up through the reversed pair (9,
    // 2).
    EXPECT_EQ(dofs.bond_to_dof.at({9, 2}), 1);
}

// Builds a linear molecule of n atoms and n - 1 bonds in which bond i joins atoms i and i + 1.
// With n = 0 the bond count would be -1, which the constructor rejects (see
// SizesAndNegativeBondCount).
MolData chain(int n) {
    MolData mol(static_cast<unsigned>(n), n - 1, nullptr, nullptr);
    mol.neighbor_maps.resize(static_cast<std::size_t>(n));
    for (int i = 0; i + 1 < n; ++i) {
        // Each bond goes into both atoms' maps. The first value is the bond index, the second is
        // -1.
        mol.neighbor_maps[static_cast<std::size_t>(i)][i + 1] = {i, -1};
        mol.neighbor_maps[static_cast<std::size_t>(i + 1)][i] = {i, -1};
    }
    return mol;
}

TEST_F(WithInterpreter, PickNeighbor) {
    MolData mol(10, 3, nullptr, nullptr);
    mol.neighbor_maps.resize(10);
    // Atom 5 has neighbours 9, 1 and 3. The results below match taking the lowest-numbered
    // neighbour that is not banned.
    mol.neighbor_maps[5] = {{9, {0, -1}}, {1, {1, -1}}, {3, {2, -1}}};
    mol.neighbor_maps[7] = {{3, {0, -1}}};
    // When 1 is banned, 3 is the lowest neighbour left.
    EXPECT_EQ(mol.pick_neighbor(5, 1), 3);
    // Atom 4 is not a neighbour at all, so nothing is excluded and 1 is returned.
    EXPECT_EQ(mol.pick_neighbor(5, 4), 1);
    // The only neighbour of atom 7 is the banned atom, so the search fails with this message.
    EXPECT_EQ(message_of([&] { mol.pick_neighbor(7, 3); }),
              "Error while searching for appropriate neighbor of 7 (banned = 3)");
}

TEST(MolData, SizesAndNegativeBondCount) {
    const MolData mol(3, 2, nullptr, nullptr);
    EXPECT_EQ(mol.atom_count(), 3);
    // Cartesian coordinates have 3 columns and local coordinates have 4. Entries start at zero.
    EXPECT_EQ(mol.coords.matrix.size2(), 3u);
    EXPECT_EQ(mol.local_coords.matrix.size2(), 4u);
    EXPECT_EQ(mol.coords.matrix(2, 2), 0.0);
    EXPECT_EQ(mol.bond_lengths.size(), 2u);
    // There is one polyhedron per atom, while bond_lengths is sized by the bond count.
    EXPECT_EQ(mol.polyhedra.size(), 3u);
    EXPECT_TRUE(mol.default_sampling);
    // A bond count of -1 shows up as std::length_error, which is what a standard container raises
    // when asked for an impossible size.
    EXPECT_THROW(MolData(3, -1, nullptr, nullptr), std::length_error);
}

TEST(ListBondsAndAngles, ThreeAtomChain) {
    const MolData mol = chain(3);
    const auto list = Utils::list_bonds_and_angles(mol, {});
    // Each bond is listed with its higher-numbered atom first, in bond-number order. The only
    // angle is centred on atom 1.
    EXPECT_EQ(list.bond_pairs, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}}));
    EXPECT_EQ(list.bond_numbers, (std::vector<int>{0, 1}));
    EXPECT_EQ(list.angle_triples, (std::vector<std::tuple<int, int, int>>{{0, 1, 2}}));
    EXPECT_TRUE(list.dof_indices.empty());
    // When DOF pairs are given, dof_indices holds the bond numbers of those pairs: here bonds 0
    // and 1.
    EXPECT_EQ(Utils::list_bonds_and_angles(mol, {{0, 1}, {1, 2}}).dof_indices, (std::vector<int>{0, 1}));
}

// A tetrahedral centre 0 with neighbours 1, 2, 3, 4 and bonds 0..3 of lengths 1.0, 1.1, 1.2, 1.3.
struct Tetrahedron {
    // The molecule has five atoms (the centre plus four neighbours) and four bonds.
    MolData mol{5, 4, nullptr, nullptr};
    Polyhedron poly;

    Tetrahedron() {
        const Vec3 dirs[4] = {v(1, 1, 1), v(1, -1, -1), v(-1, 1, -1), v(-1, -1, 1)};
        mol.neighbor_maps.resize(5);
        poly.centre = 0;
        for (int i = 0; i < 4; ++i) {
            // Neighbour i + 1 points along a cube-corner direction scaled to unit length. For
            // example, (1, 1, 1)/√3 has length 1.
            poly.unit_vectors.data[i + 1] = dirs[i] / std::sqrt(3.0);
            // Bond i joins the centre to neighbour i + 1, so atoms 1 to 4 have bond lengths 1.0,
            // 1.1, 1.2 and 1.3.
            mol.neighbor_maps[0][i + 1] = {i, -1};
            mol.bond_lengths[static_cast<std::size_t>(i)] = 1.0 + 0.1 * i;
        }
        poly.unit_vectors.data[0] = v(0, 0, 0);
        // The reference directions equal the unit vectors, so alignment can be checked against the
        // same directions.
        poly.reference_vectors = poly.unit_vectors;
    }
};

// Rotation about z by a, then about x by b.
Mat3 rotation(double a, double b) {
    Mat3 rz = ublas::identity_matrix<double>(3), rx = ublas::identity_matrix<double>(3);
    rz(0, 0) = std::cos(a), rz(0, 1) = -std::sin(a), rz(1, 0) = std::sin(a), rz(1, 1) = std::cos(a);
    rx(1, 1) = std::cos(b), rx(1, 2) = -std::sin(b), rx(2, 1) = std::sin(b), rx(2, 2) = std::cos(b);
    return ublas::prod(rx, rz);
}

// Checks each component separately. A tolerance of 0.0 requires exact equality.
void expect_near(const Vec3& a, const Vec3& b, double tolerance = 1e-12) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

TEST(Polyhedron, PlaceNeighborsFollowsAMovedFrame) {
    Tetrahedron t;
    const Mat3 r = rotation(0.7, -1.1);
    const Vec3 shift = v(2.0, -1.0, 0.5);
    Utils::XyzMap m;
    m.data[0] = shift;
    // Atoms 1 and 2 are given at their true bond lengths, 1.0 and 1.1, in the rotated and shifted
    // frame.
    m.data[1] = shift + Vec3(ublas::prod(r, t.poly.unit_vectors.data[1])) * 1.0;
    m.data[2] = shift + Vec3(ublas::prod(r, t.poly.unit_vectors.data[2])) * 1.1;
    // Atoms 3 and 4 start at the origin, so passing the next check shows place_neighbors
    // overwrites them.
    m.data[3] = v(0, 0, 0);
    m.data[4] = v(0, 0, 0);
    t.poly.place_neighbors(m, {1, 2}, t.mol);
    // Each placed atom lies at the centre plus its own bond length (1.2 and 1.3) times its rotated
    // unit vector.
    expect_near(m.data[3], shift + 1.2 * Vec3(ublas::prod(r, t.poly.unit_vectors.data[3])));
    expect_near(m.data[4], shift + 1.3 * Vec3(ublas::prod(r, t.poly.unit_vectors.data[4])));

    Utils::XyzMap missing;
    // Atom 4 has no entry in this map, and the call throws std::out_of_range. The map must
    // therefore already hold every neighbour that is to be placed.
    missing.data = {{0, m.data[0]}, {1, m.data[1]}, {2, m.data[2]}, {3, m.data[3]}};
    EXPECT_THROW(t.poly.place_neighbors(missing, {1, 2}, t.mol), std::out_of_range);
}

TEST(Polyhedron, PlacementByPairMatchesPlaceNeighbors) {
    Tetrahedron t;
    const Mat3 r = rotation(-0.3, 2.0);
    Utils::XyzMap m;
    m.data[0] = v(1, 2, 3);
    // Every neighbour here sits at distance 1, yet the expected positions below use bond lengths
    // 1.1 to 1.3. This shows placement takes only directions from the input.
    for (int n = 1; n <= 4; ++n)
        m.data[n] = m.data[0] + Vec3(ublas::prod(r, t.poly.unit_vectors.data[n]));
    Utils::XyzMap expected = m;
    t.poly.place_neighbors(expected, {1, 2}, t.mol);
    Utils::XyzMap out;
    out.data[0] = m.data[0];
    out.data[1] = m.data[1];
    // The output map holds only atoms 0 and 1. The frame is precomputed from m, and unlike
    // place_neighbors this call inserts the atoms it places.
    t.poly.place_neighbors_by_pair(out, {1, 2}, t.mol, t.poly.local_frame4(m, {1, 2}, 0));
    EXPECT_EQ(out.data.count(2), 1u);  // s is rewritten too
    expect_near(out.data[2], m.data[0] + 1.1 * Vec3(ublas::prod(r, t.poly.unit_vectors.data[2])));
    for (int n = 3; n <= 4; ++n)
        expect_near(out.data[n], expected.data[n]);
}

TEST(FrameFromAtoms, BondAlongTheReferenceDirectionStillGivesAFrame) {
    // The bonds include both signs along x, a length of 2.5, and one in the xy plane. For (0.3,
    // 0.4, 0) the norm is 0.5, so the expected first axis is (0.6, 0.8, 0).
    for (const Vec3& bond : {v(1, 0, 0), v(-2.5, 0, 0), v(0.3, 0.4, 0)}) {
        Polyhedron poly;
        poly.centre = 0;
        Utils::XyzMap m;
        m.data[0] = v(0, 0, 0);
        m.data[1] = bond;
        const Mat4 f = frame_from_atoms(poly, m, 1, 1);
        Mat3 axes;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                ASSERT_TRUE(std::isfinite(f(i, j)));
                axes(i, j) = f(i, j);
            }
        // If Aᵀ·A is the identity, the three axis columns are orthonormal.
        const Mat3 identity = ublas::prod(ublas::trans(axes), axes);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(identity(i, j), i == j ? 1.0 : 0.0, 1e-12);
        expect_near(v(f(0, 0), f(1, 0), f(2, 0)), bond / ublas::norm_2(bond));
        // The translation column equals atom 1's coordinates. The centre is at the origin.
        expect_near(v(f(0, 3), f(1, 3), f(2, 3)), bond);
    }
}

TEST(FrameFromAtoms, SecondAxisComesFromX) {
    Polyhedron poly;
    poly.centre = 0;
    Utils::XyzMap m;
    m.data[0] = v(0, 0, 0);
    m.data[1] = v(0, 0, 2);
    // The bond lies along z, so the first axis is z. The columns (z, x, y) are right-handed
    // because z × x = y.
    const Mat4 f = frame_from_atoms(poly, m, 1, 0);
    expect_near(v(f(0, 1), f(1, 1), f(2, 1)), v(1, 0, 0));
    expect_near(v(f(0, 2), f(1, 2), f(2, 2)), v(0, 1, 0));
}

TEST(Polyhedron, AlignToReferenceUndoesARotation) {
    Tetrahedron t;
    const Mat3 r = rotation(1.3, 0.4);
    Utils::XyzMap m;
    for (int n : {1, 3})
        m.data[n] = ublas::prod(r, t.poly.reference_vectors.data[n]);  // two vectors span only a plane
    // Two rotated reference vectors are enough to recover and undo the rotation to within 1e-12.
    t.poly.align_to_reference(m, {1, 3});
    for (int n : {1, 3})
        expect_near(m.data[n], t.poly.reference_vectors.data[n]);

    Utils::XyzMap untouched;
    untouched.data[2] = v(5, 6, 7);
    // With an empty list the map stays exactly as it was, which is why the tolerance below is 0.
    t.poly.align_to_reference(untouched, {});
    expect_near(untouched.data[2], v(5, 6, 7), 0.0);
}

TEST(FrameTransform, EqualPairsGiveTheIdentity) {
    Tetrahedron t;
    Utils::XyzMap own;
    own.data = {{0, v(0, 0, 0)}, {1, v(1, 0, 0)}, {2, v(0, 1, 0)}, {7, v(0.5, 0.5, 0.5)}};
    FrameTransform ft;
    // The source and target pairs and origins are the same, so the transform between them must be
    // the identity.
    ft.first_pair = ft.second_pair = {1, 2};
    ft.first_origin = ft.second_origin = 0;
    ft.polyhedron = &t.poly;
    ft.coords = &own;
    ft.compute_rotation();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(ft.transform(i, j), i == j ? 1.0 : 0.0, 1e-12);

    // The target has the same shape turned and moved: atom 7 follows, atom 9 is inserted at the origin first.
    const Mat3 r = rotation(0.9, 0.2);
    // The target is the own geometry turned by r and moved by shift.
    const Vec3 shift = v(-1, 4, 2);
    Utils::XyzMap target;
    for (int n : {0, 1, 2})
        target.data[n] = shift + Vec3(ublas::prod(r, own.data[n]));
    // Frames for the expected value of atom 9: a is built in the own coordinates and b in the
    // target coordinates, both with the pair in the order {2, 1}.
    const Mat4 a = t.poly.local_frame4(own, {2, 1}, 0);
    const Mat4 b = t.poly.local_frame4(target, {2, 1}, 0);
    // b·a⁻¹ carries a point from own coordinates to target coordinates. Atom 9 does not exist yet
    // and enters at the own origin, so its expected position is b·a⁻¹ applied to (0, 0, 0).
    const Vec3 expected9 = Frames::apply(Frames::multiply(b, Utils::invert_matrix(a)), v(0, 0, 0));
    // Reads the target and rewrites atoms 7 and 9 in own, the map ft.coords points to.
    ft.apply_to_atoms(target, {7, 9});
    // Atom 7 follows the same rigid motion as the frame atoms: shift + r·(0.5, 0.5, 0.5).
    expect_near(own.data[7], shift + Vec3(ublas::prod(r, v(0.5, 0.5, 0.5))));
    expect_near(own.data[9], expected9);
}

TEST(FrameTransform, RotationBetweenTwoPairsOfTheSameCentre) {
    Tetrahedron t;
    FrameTransform ft;
    ft.first_pair = {1, 2};
    ft.second_pair = {3, 4};
    ft.polyhedron = &t.poly;
    // No coordinates or origins are set, so the rotation comes from the polyhedron's unit vectors
    // alone.
    ft.compute_rotation();
    // Coordinates in the first frame, carried to the second, describe the same point.
    const Mat3 f1 = t.poly.local_frame(t.poly.unit_vectors, {2, 1});
    const Mat3 f2 = t.poly.local_frame(t.poly.unit_vectors, {4, 3});
    const Vec3 local = v(0.3, -0.2, 0.9);
    Mat4 r4 = ft.transform;
    const Vec3 carried = Frames::apply(r4, local);
    // If f2·(R·x) = f1·x for any x, R takes coordinates in the first frame to coordinates in the
    // second.
    expect_near(Vec3(ublas::prod(f2, carried)), Vec3(ublas::prod(f1, local)));
    // The homogeneous corner is 1 and the translation is exactly zero, so the transform is a pure
    // rotation.
    EXPECT_DOUBLE_EQ(r4(3, 3), 1.0);
    EXPECT_EQ(r4(0, 3), 0.0);
}

}  // namespace
