// TLC ring segments: virtual links from the ring geometry, and chain atoms back onto the ring.
#include "tlc/tlc_segment.h"

#include <cmath>

#include "tlc/tlc_vector.h"
#include "utils/errors.h"

using namespace tlc;

namespace {

constexpr double to_degrees = 57.29577951308232;
// N and CA' within this share of their distance from the line CA-C lie on it: a frame
// taken from them would turn on rounding, while turning about the line moves them less
// than that share.
constexpr double straight_piece = 1e-8;
// Below this share of its distance from C, N's distance from the line CA-C costs the frame
// taken from it digits.
constexpr double near_axis = 1e-3;

// A unit vector normal to the unit vector x.
void any_normal(const double* x, double* out) {
    const double axis[3] = {std::fabs(x[0]) < 0.5 ? 1.0 : 0.0, std::fabs(x[0]) < 0.5 ? 0.0 : 1.0, 0.0};
    double n[3];
    cross_product(x, axis, n);
    scale(1.0 / norm(n), n);
    assign(n, out);
}

using Mat4x4 = double[4][4];

void identity(Mat4x4 m) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i][j] = i == j ? 1.0 : 0.0;
}

// m = m * S(X), S(X) = Rz(pi - theta) T(d) Rx(-phi) for atom X and its outgoing bond;
// c and s are cos and sin of pi - theta.
// The bottom row of m stays (0, 0, 0, 1) and is not touched. Only the products with
// the step's non-zero entries are summed, in the order of the full 4x4 product: each
// sum starts from +0.0 and so never holds -0.0, and adding an exact zero to it
// changes no bit.
void append_step(Mat4x4 m, double c, double s, double d, double phi) {
    const double cp = std::cos(phi), sp = std::sin(phi);
    // Rows 0 to 2 of the step; its entries [2][0] and [2][3] are zero.
    const double s00 = c, s01 = -s * cp, s02 = -s * sp, s03 = c * d;
    const double s10 = s, s11 = c * cp, s12 = c * sp, s13 = s * d;
    const double s21 = -sp, s22 = cp;
    for (int i = 0; i < 3; ++i) {
        double* r = m[i];
        const double r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
        r[0] = 0.0 + r0 * s00 + r1 * s10;
        r[1] = 0.0 + r0 * s01 + r1 * s11 + r2 * s21;
        r[2] = 0.0 + r0 * s02 + r1 * s12 + r2 * s22;
        r[3] = 0.0 + r0 * s03 + r1 * s13 + r3;
    }
}

}  // namespace

void TLCSegment::setup_segment(const RingCycleIterator& start, const RingCycleIterator& end, RingAtoms& atoms,
                               RingBonds& /*bonds*/) {
    const int n = atoms.cycle.size;
    const int s = start.value.position, e = end.value.position;
    const int between = e > s ? e - s - 1 : n - (s - e) - 1;
    if (between == 0)
        Utils::fail("The fragment is too small. This shouldn't have happened");

    start_axial = &atoms.cycle.at(s);
    end_axial = &atoms.cycle.at(e);
    start_bond = start_axial->next;
    end_bond = end_axial->prev;
    first_inner = &atoms.cycle.at(advance(start, 1).value.position);
    last_inner = nullptr;
    first_inner_bond = last_inner_bond = nullptr;
    chain_atoms.clear();
    chain_bonds.clear();
    local_coords.clear();
    wraps = false;
    rows_before_wrap = rows_after_wrap = 0;
    if (between == 1) {
        kind = 0;
        return;
    }
    last_inner = &atoms.cycle.at(retreat(end, 1).value.position);
    first_inner_bond = first_inner->next;
    if (between == 2) {
        kind = 1;
        return;
    }
    kind = 2;
    last_inner_bond = last_inner->prev;
    RingNode* atom = &atoms.cycle.at(advance(start, 2).value.position);
    chain_atoms.push_back(atom);
    for (RingNode* bond = atom->next; bond != last_inner_bond; bond = bond->next->next) {
        chain_bonds.push_back(bond);
        chain_atoms.push_back(bond->next);
    }
    const auto count = static_cast<std::int64_t>(chain_atoms.size());
    local_coords.assign(static_cast<std::size_t>(count) * 3, 0.0);
    anchor_offsets[0] = 3 * std::int64_t(s);
    anchor_offsets[1] = 3 * std::int64_t(first_inner->value.position);
    anchor_offsets[2] = 3 * std::int64_t(last_inner->value.position);
    anchor_offsets[3] = 3 * std::int64_t(chain_atoms[0]->value.position);
    rows_before_wrap = count;
    for (std::int64_t i = 1; i < count; ++i)
        if (chain_atoms[i]->value.position == 0) {
            wraps = true;
            rows_before_wrap = i;
            rows_after_wrap = count - i;
            break;
        }
}

void TLCSegment::segment_to_tlc_params(RingAtoms& atoms, RingBonds& bonds) {
    const int k = index;
    if (kind == 0) {
        // A zero-length link with two right angles: its torsion is the angle CA-M-CA'.
        bonds.tlc_lengths[3 * k + 1] = 0.0;
        atoms.tlc_angles[3 * k + 1] = 90.0;
        atoms.tlc_angles[3 * k + 2] = 90.0;
        bonds.tlc_torsions[k] = atoms.valence[first_inner->value.position] * to_degrees;
        return;
    }
    if (kind == 1) {
        const int bond = first_inner_bond->value.position;
        bonds.tlc_lengths[3 * k + 1] = bonds.lengths[bond];
        atoms.tlc_angles[3 * k + 1] = atoms.valence[first_inner->value.position] * to_degrees;
        atoms.tlc_angles[3 * k + 2] = atoms.valence[last_inner->value.position] * to_degrees;
        bonds.tlc_torsions[k] = bonds.dihedral(bond) * to_degrees;
        return;
    }

    // The rigid piece CA ... CA' in a frame with C at the origin and CA on -x.
    auto step_of = [&](const RingNode* atom, const RingNode* bond, double m[4][4]) {
        const int a = atom->value.position, b = bond->value.position;
        append_step(m, atoms.turn_cos[a], atoms.turn_sin[a], bonds.lengths[b], bonds.dihedral(b));
    };
    double m[4][4];
    identity(m);
    step_of(first_inner, first_inner_bond, m);
    const std::size_t count = chain_atoms.size();
    for (std::size_t j = 0; j < count; ++j) {
        for (int r = 0; r < 3; ++r)
            local_coords[3 * j + r] = m[r][3];  // the atom's position; projected below
        step_of(chain_atoms[j], j + 1 < count ? chain_bonds[j] : last_inner_bond, m);
    }
    const double v[3] = {m[0][3], m[1][3], m[2][3]};
    // Unit direction N -> CA': the first column of m Rz(pi - theta) T(d), the same sums as append_step's.
    const int last = last_inner->value.position;
    const double c = atoms.turn_cos[last], s = atoms.turn_sin[last];
    double e[3];
    for (int i = 0; i < 3; ++i)
        e[i] = 0.0 + m[i][0] * c + m[i][1] * s;

    const double a[3] = {-1.0, 0.0, 0.0};
    const double minus_a[3] = {1.0, 0.0, 0.0}, minus_v[3] = {-v[0], -v[1], -v[2]};
    // Angles from sine and cosine: planar and straight pieces keep every digit.
    const double length = norm(v);
    bonds.tlc_lengths[3 * k + 1] = length;
    atoms.tlc_angles[3 * k + 1] = angle_from_cosine(dot(a, v) / length, a, v) * to_degrees;
    atoms.tlc_angles[3 * k + 2] = angle_from_cosine(-dot(e, v) / length, minus_v, e) * to_degrees;
    bonds.tlc_torsions[k] = -dihedral_angle(minus_a, v, e) * to_degrees;

    // Local frame: x along CA -> C, y across towards C from the reference atom, z = x cross y.
    const double* end = v;  // N
    double end_axial_at[3];
    assign(v, end_axial_at);
    add_scaled(bonds.lengths[end_bond->value.position], e, end_axial_at);
    // N, unless it lies so near the line CA-C that CA' fixes the frame better.
    const auto off_axis = [](const double* p) { return p[1] * p[1] + p[2] * p[2]; };  // squared
    const bool n_on_axis = off_axis(end) < near_axis * near_axis * (off_axis(end) + end[0] * end[0]);
    const double* reference = n_on_axis && off_axis(end_axial_at) > off_axis(end) ? end_axial_at : end;
    reference_offset = reference == end ? anchor_offsets[2] : 3 * std::int64_t(end_axial->value.position);
    double y[3] = {0.0, -reference[1], -reference[2]};
    const double across_sq = off_axis(reference);
    if (!(across_sq > straight_piece * straight_piece * (across_sq + reference[0] * reference[0]))) {
        // CA, C, N and CA' on one line: every turn of the chain about it closes the ring.
        reference_offset = -1;
        y[1] = 1.0, y[2] = 0.0;
    } else {
        scale(1.0 / norm(y), y);
    }
    const double x[3] = {1.0, 0.0, 0.0};
    double z[3];
    cross_product(x, y, z);
    for (std::size_t j = 0; j < count; ++j) {
        const double p[3] = {local_coords[3 * j], local_coords[3 * j + 1], local_coords[3 * j + 2]};
        local_coords[3 * j] = dot(x, p);
        local_coords[3 * j + 1] = dot(y, p);
        local_coords[3 * j + 2] = dot(z, p);
    }
}

void TLCSegment::place_segment_atoms(double* out) const {
    if (kind != 2)
        return;
    const double* ca = out + anchor_offsets[0];
    const double* c = out + anchor_offsets[1];
    double* first_block = out + anchor_offsets[3];
    for (std::int64_t i = 0; i < rows_before_wrap; ++i)
        copy(c, first_block + 3 * i);
    if (wraps)
        for (std::int64_t i = 0; i < rows_after_wrap; ++i)
            copy(c, out + 3 * i);

    double frame[9];  // rows x, y, z
    double* x = frame;
    double* y = frame + 3;
    double* z = frame + 6;
    difference(c, ca, x);
    scale(1.0 / norm(x), x);
    if (reference_offset >= 0) {
        difference(c, out + reference_offset, y);
        axpy(-dot(y, x), x, y);
        scale(1.0 / norm(y), y);
    } else {
        any_normal(x, y);
    }
    cross_product(x, y, z);

    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(rows_before_wrap), 3, 3, 1.0, local_coords.data(), 3,
                frame, 3, 1.0, first_block, 3);
    if (wraps)
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(rows_after_wrap), 3, 3, 1.0,
                    local_coords.data() + 3 * rows_before_wrap, 3, frame, 3, 1.0, out, 3);
}
