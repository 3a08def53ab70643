// Parameter arrays, conformer generation with its geometry checks, and read-only accessors.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <pybind11/stl.h>

#include "molecule/molecule.h"
#include "utils/errors.h"
#include "utils/frame_arrays.h"
#include "utils/pyarray.h"

namespace {

// One tolerance serves three units: bond lengths in their own unit, valence angles in degrees and
// dihedrals in radians.
constexpr double tolerance = 0.05;
constexpr double pi = 3.141592653589793;

// How far a measured dihedral lies from its DOF value. A value in [-pi, pi] is compared modulo
// 2 pi, since a dihedral built at pi may measure -pi; a value outside keeps the plain difference.
double dihedral_gap(double measured, double value) {
    const double gap = std::abs(measured - value);
    // Example: measured -3.13 against a value of 3.13 gives a gap of 6.26, which is above pi, so
    // the result is 2 pi - 6.26, about 0.023. A value of 4.0 keeps the plain gap of 7.13.
    return gap > pi && std::abs(value) <= pi ? 2.0 * pi - gap : gap;
}

// Whether the cosine x / sqrt(p) of a valence angle surely lies inside the band (low, high),
// judged from squares without the square root and the division; p is the product of the two
// squared bond vectors. A degenerate or overflowing product is left to the exact test.
template <typename Band>
bool cosine_in_band(double x, double p, const Band& band) {
    // !(p > 0) also catches NaN. Returning false here only means that the exact arc cosine test
    // runs.
    if (!(p > 0.0) || p == std::numeric_limits<double>::infinity())
        return false;
    const double xx = x * x;
    // With a negative low, the cosine is above it when x >= 0 or when its square is below low
    // squared; with low >= 0, x must be positive and its square above. Example: low -0.5 with
    // low_squared 0.25, x = -1 and p = 16 gives 1 < 4, a cosine of -0.25, which is above -0.5.
    const bool above = band.low == -std::numeric_limits<double>::infinity() ||
                       (band.low < 0.0 ? x >= 0.0 || xx < band.low_squared * p : x > 0.0 && xx > band.low_squared * p);
    // The same test for the upper limit, with the signs reversed.
    const bool below = band.high == std::numeric_limits<double>::infinity() ||
                       (band.high > 0.0 ? x <= 0.0 || xx < band.high_squared * p : x < 0.0 && xx > band.high_squared * p);
    return above && below;
}

}  // namespace

// Builds a fresh array on each call, with each DOF value at its position p, and keeps it in dofs
// so that apply_ps reads whatever Python writes into the returned array.
py::tuple Molecule::get_ps() {
    require_built("get_ps");
    py::list dihedrals;
    auto buffer = std::make_unique<double[]>(dofs.free_positions.size());
    for (const auto& [d, p] : dofs.free_positions) {
        const auto [u, v] = dofs.bond_atoms.at(static_cast<std::size_t>(d));
        const auto [k, w] = dofs.side_atoms.at(static_cast<std::size_t>(d));
        dihedrals.append(py::make_tuple(k, u, v, w));
        buffer[static_cast<std::size_t>(p)] = dofs.values.at(static_cast<std::size_t>(d));
    }
    // The pointer is taken before the move, which leaves buffer empty.
    double* raw = buffer.get();
    auto array = array_from_buffer(std::move(buffer), {static_cast<py::ssize_t>(dofs.free_positions.size())});
    // Holding the array keeps its memory alive. A later get_ps or export_ps_buffer repoints
    // value_buffer, and from then on an earlier array no longer feeds apply_ps.
    dofs.value_array = array;
    dofs.value_buffer = raw;
    return py::make_tuple(dihedrals, array);
}

py::tuple Molecule::get_discrete_ps() {
    require_built("get_discrete_ps");
    const std::size_t n = discrete_dofs.values.size();
    auto buffer = std::make_unique<int[]>(n);
    std::copy(discrete_dofs.values.begin(), discrete_dofs.values.end(), buffer.get());
    int* raw = buffer.get();
    auto array = array_from_buffer(std::move(buffer), {static_cast<py::ssize_t>(n)});
    // As in get_ps, the array and its raw pointer are kept so that apply_ps copies the integers
    // Python has set.
    discrete_dofs.value_array = array;
    discrete_dofs.value_buffer = raw;
    py::list sets;
    for (const auto& atoms : discrete_dofs.atom_sets)
        sets.append(py::cast(atoms));
    return py::make_tuple(sets, array);
}

// Holds the same values as get_ps, but the returned pointer points into dofs.export_values, which
// the molecule owns, so no Python array is involved.
Molecule::PsBuffer Molecule::export_ps_buffer() {
    require_built("export_ps_buffer");
    PsBuffer result;
    dofs.export_values.resize(dofs.free_positions.size());
    for (const auto& [d, p] : dofs.free_positions) {
        const auto [u, v] = dofs.bond_atoms.at(static_cast<std::size_t>(d));
        const auto [k, w] = dofs.side_atoms.at(static_cast<std::size_t>(d));
        result.dihedrals.emplace_back(k, u, v, w);
        dofs.export_values.at(static_cast<std::size_t>(p)) = dofs.values.at(static_cast<std::size_t>(d));
    }
    // An empty vector gets an explicit nullptr, so apply_ps on a molecule that has DOF bonds but
    // no exported values still reports the missing array.
    dofs.value_buffer = dofs.export_values.empty() ? nullptr : dofs.export_values.data();
    result.buffer = dofs.value_buffer;
    return result;
}

Molecule::DiscretePsBuffer Molecule::export_discrete_ps_buffer() {
    require_built("export_discrete_ps_buffer");
    // Copies the current discrete values, and the result carries the atom sets alongside the
    // pointer.
    discrete_dofs.export_values = discrete_dofs.values;
    discrete_dofs.value_buffer = discrete_dofs.export_values.empty() ? nullptr : discrete_dofs.export_values.data();
    return {discrete_dofs.atom_sets, discrete_dofs.value_buffer};
}

// Returns 0 on success, the first nonzero ring-system status, 4 when the geometry checks fail or 3
// when atoms overlap. Coordinates written before a 3 or a 4 stay in place.
int Molecule::apply_ps() {
    require_built("apply_ps");
    // The array is required only when the molecule has any DOF bonds at all.
    if (!dofs.bond_atoms.empty() && dofs.value_buffer == nullptr)
        Utils::fail("Array of continuous DOFs was not initialized. Call get_ps() first.");
    // Checked before anything changes, so a bad array leaves the molecule as it was.
    for (const auto& [d, p] : free_dofs)
        if (!std::isfinite(dofs.value_buffer[p]))
            Utils::fail("apply_ps: the value {} at position {} of the DOF array is not finite", dofs.value_buffer[p], p);
    // Each (d, p) pair copies array position p into DOF d.
    for (const auto& [d, p] : free_dofs)
        dofs.values[static_cast<std::size_t>(d)] = dofs.value_buffer[p];
    if (!discrete_dofs.values.empty()) {
        // The discrete array is required only when discrete DOFs exist, and it is read in full,
        // values.size() integers.
        if (discrete_dofs.value_buffer == nullptr)
            Utils::fail("Array of discrete DOFs was not initialized. Call get_discrete_ps() first.");
        std::copy(discrete_dofs.value_buffer, discrete_dofs.value_buffer + discrete_dofs.values.size(),
                  discrete_dofs.values.begin());
    }
    // Ring systems first: the first one that cannot be built ends the call before anything is placed.
    for (CyclicPart& part : cyclic_parts)
        if (const int status = part.generate_conformer())
            return status;
    for (CyclicPart& part : cyclic_parts)
        part.place_part(dependency_graph);

    // Fragments depth first from the root: coordinates from local ones, children's frames from edge frames.
    double* xyz = mol.coords.at(0);
    // placement_order must list each parent before its children, because a child's frame is
    // written while its parent is processed and read when the child's own turn comes.
    for (const int fragment : placement_order) {
        const auto f = static_cast<std::size_t>(fragment);
        const Mat4& t = mol.fragment_frames[f];
        for (int a : fragment_atoms[f]) {
            const double* l = mol.local_coords.at(a);
            double* out = xyz + 3 * static_cast<std::size_t>(a);
            // Local coordinates are homogeneous, so the fourth column of t adds the fragment's
            // translation.
            for (int i = 0; i < 3; ++i)
                out[i] = t(i, 0) * l[0] + t(i, 1) * l[1] + t(i, 2) * l[2] + t(i, 3) * l[3];
        }
        const auto& children = mol.fragment_children[f];
        const auto& links = child_links[f];
        for (std::size_t i = 0; i < children.size(); ++i) {
            // The child frame is the parent frame times the edge frame of the linking DOF,
            // followed by the turn below.
            const Mat4 m = Frames::multiply(t, *links[i].first);
            // Right-multiplied by the rotation by minus the DOF value about the first axis.
            const double v = *links[i].second;
            const double c = std::cos(v), s = std::sin(v);
            Mat4& child = mol.fragment_frames[static_cast<std::size_t>(children[i])];
            for (int r = 0; r < 4; ++r) {
                child(r, 0) = m(r, 0);
                // The rotation by -v about the first axis has rows (1,0,0), (0,c,s) and (0,-s,c).
                // With v = pi/2, the new second column is minus the old third and the new third is
                // the old second.
                child(r, 1) = m(r, 1) * c - m(r, 2) * s;
                child(r, 2) = m(r, 1) * s + m(r, 2) * c;
                child(r, 3) = m(r, 3);
            }
        }
    }

    // Geometry is checked before overlaps, so a structure that fails both returns 4.
    if (!geometry_is_sound()) {
        mol.failed_ps = free_bridge_dof_positions;
        mol.failed_discrete_ps.clear();
        return 4;
    }
    if (!overlap_checker.check_overlaps(mol.coords)) {
        mol.failed_ps = free_bridge_dof_positions;
        mol.failed_discrete_ps.clear();
        return 3;
    }
    mol.failed_ps.clear();
    mol.failed_discrete_ps.clear();
    return 0;
}

bool Molecule::geometry_is_sound() const {
    // Any non-finite coordinate fails at once, before any distance is worked out.
    const double* xyz = mol.coords.at(0);
    const std::size_t n = 3 * static_cast<std::size_t>(mol.atom_count());
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(xyz[i]))
            return false;

    const auto& list = geometry_checklist;
    for (std::size_t i = 0; i < list.bond_pairs.size(); ++i) {
        const double* pa = mol.coords.at(list.bond_pairs[i].first);
        const double* pb = mol.coords.at(list.bond_pairs[i].second);
        const double dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
        const double squared = dx * dx + dy * dy + dz * dz;
        const CheckBand& band = bond_bands[i];
        // band.low and band.high bound the squared distance, so a bond inside them passes without
        // a square root; outside them, the exact length is compared with the reference.
        if (squared > band.low && squared < band.high)
            continue;
        if (std::abs(std::sqrt(squared) - band.reference) > tolerance)
            return false;
    }
    for (std::size_t i = 0; i < list.angle_triples.size(); ++i) {
        // c is the angle's centre, and u and w run from it to b and to a.
        const auto [a, c, b] = list.angle_triples[i];
        const double* pa = mol.coords.at(a);
        const double* pb = mol.coords.at(b);
        const double* pc = mol.coords.at(c);
        const double u[3] = {pb[0] - pc[0], pb[1] - pc[1], pb[2] - pc[2]};
        const double w[3] = {pa[0] - pc[0], pa[1] - pc[1], pa[2] - pc[2]};
        const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
        const double ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
        const double uw = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
        // x is u·w and p is |u|²|w|², so x / sqrt(p) is the angle's cosine.
        if (cosine_in_band(uw, uu * ww, angle_bands[i]))
            continue;
        const double nu = std::sqrt(uu), nw = std::sqrt(ww);
        // Clamped: rounding at an exactly linear centre must not turn 180 degrees into NaN.
        const double cosine =
            std::clamp((u[0] / nu) * (w[0] / nw) + (u[1] / nu) * (w[1] / nw) + (u[2] / nu) * (w[2] / nw), -1.0, 1.0);
        // 57.29577951308232 is 180 / pi, so this comparison is in degrees.
        if (std::abs(std::acos(cosine) * 57.29577951308232 - angle_bands[i].reference) > tolerance)
            return false;
    }
    // Dihedrals are measured only after every bond and angle has passed.
    return dihedrals_are_sound();
}

bool Molecule::dihedrals_are_sound() const {
    // Only the DOFs listed in the checklist are measured.
    for (int d : geometry_checklist.dof_indices) {
        const auto [u, v] = dofs.bond_atoms[static_cast<std::size_t>(d)];
        const auto [k, w] = dofs.side_atoms[static_cast<std::size_t>(d)];
        const double value = dofs.values[static_cast<std::size_t>(d)];
        const Frames::DihedralParts parts = Frames::dihedral_parts(mol.coords.at(k), mol.coords.at(u), mol.coords.at(v),
                                                                   mol.coords.at(w));
        // The bounded arc cosine decides unless the dihedral lies near the edge of the tolerance.
        const double rough = parts.negative ? -Frames::rough_acos(parts.cosine) : Frames::rough_acos(parts.cosine);
        const double gap = dihedral_gap(rough, value);
        // A gap that is below or above the tolerance by more than rough_acos_error is settled by
        // the rough value; only a gap within that margin of the tolerance pays for std::acos.
        if (gap < tolerance - Frames::rough_acos_error)
            continue;
        if (gap > tolerance + Frames::rough_acos_error)
            return false;
        const double theta = std::acos(parts.cosine);
        if (dihedral_gap(parts.negative ? -theta : theta, value) > tolerance)
            return false;
    }
    return true;
}

// Copies the coordinates into a new n x 3 array, so later apply_ps calls leave the returned array
// unchanged.
py::array_t<double> Molecule::get_xyz() const {
    if (mol.coords.matrix.size2() != 3)
        Utils::fail("Unexpected behavior");
    const std::size_t n = mol.coords.matrix.size1();
    auto buffer = std::make_unique<double[]>(3 * n);
    // With no atoms, coords.at(0) is never touched.
    if (n)
        std::copy(mol.coords.at(0), mol.coords.at(0) + 3 * n, buffer.get());
    return array_from_buffer(std::move(buffer), {static_cast<py::ssize_t>(n), 3});
}

py::list Molecule::get_symbols() const {
    py::list symbols;
    for (const auto& s : mol.symbols)
        symbols.append(py::str(s));
    return symbols;
}

void Molecule::customize_sampling(const py::dict& sampling) {
    // Keys are positions p in the DOF array, and each free position without a key is put in the
    // uniformly sampled set.
    const auto settings = sampling.cast<std::unordered_map<int, std::pair<double, double>>>();
    mol.default_sampling = false;
    mol.uniformly_sampled_ps.clear();
    for (const auto& item : dofs.free_positions)
        if (!settings.count(item.second))
            mol.uniformly_sampled_ps.insert(item.second);
    // custom_sampling is merged rather than cleared, so ranges from an earlier call remain, and
    // keys that are not free positions are stored too.
    for (const auto& [p, range] : settings)
        mol.custom_sampling[p] = range;
}

py::list Molecule::get_biggest_ringfrag_atoms() const {
    py::list atoms;
    // Strict > keeps the first of equally large sets. Atoms come out in ascending order, and
    // having no sets gives an empty list.
    const std::set<int>* biggest = nullptr;
    for (const auto& set : mol.fragment_atom_sets)
        if (biggest == nullptr || set.size() > biggest->size())
            biggest = &set;
    if (biggest)
        for (int a : *biggest)
            atoms.append(a);
    return atoms;
}

// A null molgraph handle is returned as None.
py::object Molecule::molgraph_access() const { return mol.molgraph ? mol.molgraph : py::none(); }

int Molecule::get_num_flexible_rings() const {
    // Sums the TLC solvers over all ring systems.
    std::size_t count = 0;
    for (const CyclicPart& part : cyclic_parts)
        count += part.solver_pack.tlc_solvers.size();
    return static_cast<int>(count);
}

int Molecule::get_num_rigid_rings() const {
    // Sums the identity solvers over all ring systems.
    std::size_t count = 0;
    for (const CyclicPart& part : cyclic_parts)
        count += part.solver_pack.identity_solvers.size();
    return static_cast<int>(count);
}
