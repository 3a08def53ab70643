// TLCExtSolver: ring tables, validation of the bond roles, closure and ring coordinates.
#include "tlc/tlc_ext_solver.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tlc/tlc_vector.h"
#include "utils/errors.h"

namespace {

constexpr double to_degrees = 57.29577951308232;
constexpr int smallest_ring = 6;  // three axial atoms with an atom between each two

// Works like unordered_map::at and throws the same exception, so "solved" and "fixed" must be
// present in the pairs; "variable" is optional and is read through a separate lookup below.
const std::vector<std::pair<int, int>>& entries(const TLCDofPairMap& pairs, const char* key) {
    const auto it = pairs.find(key);
    if (it == pairs.end())
        throw std::out_of_range("unordered_map::at");
    return it->second;
}

}  // namespace

// Only numbers the segments: the cycles stay empty, so ring_size() is 0 until the full constructor
// or an assignment gives the solver a ring.
TLCExtSolver::TLCExtSolver() {
    for (int k = 0; k < 3; ++k)
        segments[k].index = k;
}

TLCExtSolver::TLCExtSolver(int n, const TLCDofPairMap& pairs, const std::array<int, 3>& axial,
                           const std::vector<double>& lengths, const std::vector<double>& angles,
                           const std::vector<double>& fixed)
    : TLCExtSolver() {
    if (n < smallest_ring)
        Utils::fail("TLCExtSolver: a ring of {} atoms is too small for loop closure (at least {} needed)", n,
                    smallest_ring);
    atoms.cycle = RingCycle(n);
    bonds.cycle = RingCycle(n);
    link_ring_cycle(atoms.cycle, bonds.cycle);

    const auto& solved = entries(pairs, "solved");
    const auto& fixed_pairs = entries(pairs, "fixed");
    static const std::vector<std::pair<int, int>> none;
    const auto variable_it = pairs.find("variable");
    const auto& variable = variable_it == pairs.end() ? none : variable_it->second;
    // Only pair.first is read. Flags are set per bond, so a bond named twice in one list is still
    // flagged once.
    for (const auto& pair : solved)
        bonds.cycle.at(pair.first).value.is_solved = true;
    for (const auto& pair : fixed_pairs)
        bonds.cycle.at(pair.first).value.is_free = false;

    // A bond marked fixed counts as fixed even if it is also solved; a bond counts as variable
    // only when it is neither. Example: n = 7 with six solved and one fixed gives n_fixed = 1 and
    // n_variable = 0.
    for (const RingNode& bond : bonds.cycle.nodes) {
        if (!bond.value.is_free)
            ++bonds.n_fixed;
        else if (!bond.value.is_solved)
            ++bonds.n_variable;
    }
    // Catches a list that names the same bond twice. Two entries on one bond set a single flag, so
    // the list size no longer matches the count.
    if (static_cast<int>(fixed_pairs.size()) != bonds.n_fixed)
        Utils::fail("Error while parsing fixed dihedrals. {} were provided but {} were parsed", fixed_pairs.size(),
                    bonds.n_fixed);
    if (static_cast<int>(variable.size()) != bonds.n_variable)
        Utils::fail("Error while parsing variable dihedrals. {} were provided but {} were parsed", variable.size(),
                    bonds.n_variable);

    // Every bond takes exactly one role; otherwise a value would be read for the wrong bond.
    std::vector<int> named(n, 0);
    for (const auto* list : {&solved, &variable, &fixed_pairs})
        for (const auto& pair : *list)
            ++named[bonds.cycle.ring_index(pair.first)];
    for (int p = 0; p < n; ++p)
        if (named[p] != 1)
            Utils::fail("TLCExtSolver: the dofs name bond {} {} times; each ring bond must be solved, variable or "
                        "fixed exactly once",
                        p, named[p]);

    // value_index maps a ring bond to its slot in dihedral_values: variable bonds first, then
    // fixed bonds, in list order; solved bonds keep -1. Example: variable bond 2 and fixed bond 5
    // give order {2, 5}, so value_index[2] = 0 and value_index[5] = 1.
    std::vector<int> order;
    for (const auto* list : {&variable, &fixed_pairs})
        for (const auto& pair : *list)
            order.push_back(bonds.cycle.ring_index(pair.first));
    bonds.value_index.assign(n, -1);
    for (int p = 0; p < n; ++p)
        if (!bonds.cycle.nodes[p].value.is_solved)
            for (std::size_t i = 0; i < order.size(); ++i)
                if (order[i] == p) {
                    bonds.value_index[p] = static_cast<int>(i);
                    break;
                }

    // ring_position brings an index onto the ring, so a0 - 1 below names the atom before a0 even
    // when a0 is 0.
    const int a0 = ring_position(axial[0], n), a1 = ring_position(axial[1], n), a2 = ring_position(axial[2], n);
    if (a0 == a1 || a1 == a2 || a2 == a0)
        Utils::fail("TLCExtSolver: the axial atoms ({}, {}, {}) must be three different ring positions", a0, a1, a2);
    // Compares the offsets of a1 and a2 from a0 along the ring, so a1 must be met first. Example:
    // n = 9 with axial (0, 6, 3) gives offsets 6 > 3 and fails.
    if (ring_position(a1 - a0, n) > ring_position(a2 - a0, n))
        Utils::fail("TLCExtSolver: the axial atoms ({}, {}, {}) must follow each other along the ring", a0, a1, a2);
    // Each axial atom appears with its two ring neighbours, in the same order as the kernel atoms
    // read by write_solution. Slots 0, 3 and 6 are the axial atoms that setup_segments reads.
    const int tlc[9] = {a0, a0 + 1, a1 - 1, a1, a1 + 1, a2 - 1, a2, a2 + 1, a0 - 1};
    for (int k = 0; k < 9; ++k)
        atoms.tlc_atoms[k] = ring_position(tlc[k], n);
    // Must run after tlc_atoms is filled, because the segments are built from its axial slots.
    setup_segments();

    // The closure solves exactly the two bonds of each axial atom.
    for (int a : {a0, a1, a2})
        for (int p : {a - 1, a})
            if (!bonds.cycle.at(p).value.is_solved)
                Utils::fail("TLCExtSolver: bond {} next to axial atom {} must be in \"solved\"", ring_position(p, n), a);
    // Together with the check above and the one-role rule, this leaves no other bond solved.
    if (solved.size() != 6)
        Utils::fail("TLCExtSolver: \"solved\" must hold the six bonds next to the axial atoms ({} given)",
                    solved.size());

    if (static_cast<int>(lengths.size()) != n)
        Utils::fail("Bond length array must have {} elements. ({} were provided)", n, lengths.size());
    if (static_cast<int>(angles.size()) != n)
        Utils::fail("There must be {} valence angles. ({} were provided)", n, angles.size());
    if (static_cast<int>(fixed.size()) != bonds.n_fixed)
        Utils::fail("There must be {} fixed dihedrals. ({} were provided)", bonds.n_fixed, fixed.size());
    bonds.lengths = lengths;
    atoms.valence = angles;
    atoms.turn_cos.resize(angles.size());
    atoms.turn_sin.resize(angles.size());
    // Each valence angle is turned into its exterior turn, and the turn's cosine and sine are
    // stored. Example: a valence angle of 2pi/3 gives a turn of pi/3, so cos = 0.5 and sin is
    // about 0.866.
    for (std::size_t i = 0; i < angles.size(); ++i) {
        const double turn = tlc::pi - angles[i];
        atoms.turn_cos[i] = std::cos(turn);
        atoms.turn_sin[i] = std::sin(turn);
    }
    // The first n_variable slots are placeholders that compute_ring_closures overwrites. The fixed
    // values follow them, matching value_index.
    bonds.dihedral_values.assign(bonds.n_variable, 0.0);
    bonds.dihedral_values.insert(bonds.dihedral_values.end(), fixed.begin(), fixed.end());

    // Fills slots 3k and 3k + 2 of the kernel lengths, and slot 3k of the kernel angles, for
    // segment k.
    for (const TLCSegment& segment : segments) {
        const int k = segment.index;
        bonds.tlc_lengths[3 * k] = bonds.lengths[segment.start_bond->value.position];
        bonds.tlc_lengths[3 * k + 2] = bonds.lengths[segment.end_bond->value.position];
        atoms.tlc_angles[3 * k] = atoms.valence[segment.start_axial->value.position] * to_degrees;
    }
}

// kernel_current is not copied and starts false, so the copy's first compute_ring_closures always
// runs the kernel.
TLCExtSolver::TLCExtSolver(const TLCExtSolver& other)
    : kernel(other.kernel), atoms(other.atoms), bonds(other.bonds) {
    for (int k = 0; k < 3; ++k)
        segments[k].index = k;
    if (ring_size() == 0)
        return;
    // The copied nodes still point into the source: link them to our own storage.
    link_ring_cycle(atoms.cycle, bonds.cycle);
    setup_segments();
    // These are copied after setup_segments, so the source's values are the ones that remain.
    for (int k = 0; k < 3; ++k) {
        segments[k].local_coords = other.segments[k].local_coords;
        segments[k].reference_offset = other.segments[k].reference_offset;
    }
}

// Builds a full copy, which relinks the nodes, then move-assigns it into this object.
TLCExtSolver& TLCExtSolver::operator=(const TLCExtSolver& other) {
    if (this != &other)
        *this = TLCExtSolver(other);
    return *this;
}

void TLCExtSolver::setup_segments() {
    // The first axial atom is repeated at the end, so segment 2 runs from the third axial atom
    // back to the first.
    const int axial[4] = {atoms.tlc_atoms[0], atoms.tlc_atoms[3], atoms.tlc_atoms[6], atoms.tlc_atoms[0]};
    for (int k = 0; k < 3; ++k)
        segments[k].setup_segment(atoms.cycle.at(axial[k]), atoms.cycle.at(axial[k + 1]), atoms, bonds);
}

int TLCExtSolver::compute_ring_closures(const std::vector<double>& values) {
    if (ring_size() == 0)
        Utils::fail("TLCExtSolver has no ring: create it with TLCExtSolver.initialize");
    if (static_cast<int>(values.size()) != bonds.n_variable)
        Utils::fail("There must be {} variable dihedrals. ({} were provided)", bonds.n_variable, values.size());
    // Only the leading variable slots are replaced; the fixed values after them stay as they are.
    std::copy(values.begin(), values.end(), bonds.dihedral_values.begin());
    for (TLCSegment& segment : segments)
        segment.segment_to_tlc_params(atoms, bonds);
    // The kernel holds the closures of the geometry it was last given: the same geometry
    // again (a ring whose dihedrals are all solved meets it on every call) needs no
    // second computation.
    const auto same = [](const double* a, const double* b, int n) { return std::memcmp(a, b, n * sizeof(double)) == 0; };
    // memcmp compares bit patterns, so 0.0 and -0.0 count as different and a NaN matches an
    // identical NaN. A mismatch only costs a recomputation.
    if (kernel_current && same(bonds.tlc_lengths, kernel.lengths, 9) && same(atoms.tlc_angles, kernel.angles, 9) &&
        same(bonds.tlc_torsions, kernel.torsions, 3))
        return kernel.closure_count;
    kernel_current = true;
    return kernel.set_geometry_and_compute(bonds.tlc_lengths, atoms.tlc_angles, bonds.tlc_torsions);
}

void TLCExtSolver::write_solution(double* out, int index) const {
    if (ring_size() == 0)
        Utils::fail("TLCExtSolver has no ring: create it with TLCExtSolver.initialize");
    // The range comes from the last computation, so the index must be taken from the latest
    // compute_ring_closures result.
    if (index < 0 || index >= kernel.closure_count)
        throw std::out_of_range(
            fmt::format("Closure index {} is out of range: {} closures", index, kernel.closure_count));
    // Kernel atoms CA1, C1, N2, CA2, C2, N3, CA3, C3, N1.
    const double* kernel_atoms[9] = {
        kernel.solution_ca[index][0], kernel.solution_c[index][0], kernel.solution_n[index][1],
        kernel.solution_ca[index][1], kernel.solution_c[index][1], kernel.solution_n[index][2],
        kernel.solution_ca[index][2], kernel.solution_c[index][2], kernel.solution_n[index][0]};
    // Kernel atom k is written to row tlc_atoms[k] of out. Example: tlc_atoms[2] = a1 - 1 receives
    // N2.
    for (int k = 0; k < 9; ++k)
        tlc::copy(kernel_atoms[k], out + 3 * atoms.tlc_atoms[k]);
    // The segments then place the remaining ring atoms, so out must hold 3 * n doubles.
    for (const TLCSegment& segment : segments)
        segment.place_segment_atoms(out);
}

// Each entry must have at least three elements: entry[2] becomes the bond position that the solver
// reads, and entry[1] becomes the second value of the pair.
TLCDofPairMap dof_map_to_bond_pairs(const TLCDofMap& dofs) {
    TLCDofPairMap pairs;
    for (const auto& [key, list] : dofs) {
        auto& out = pairs[key];
        for (const auto& entry : list)
            out.emplace_back(entry[2], entry[1]);
    }
    return pairs;
}
