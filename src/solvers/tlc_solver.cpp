// The loop-closure solver: axial atoms and bond roles, closure input from the molecule, solution choice.
#include "solvers/tlc_solver.h"

#include "solvers/method_selection.h"
#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace py = pybind11;

// The high 32 bits of the 64-bit product of a draw and n are the index. A draw whose low 32 bits
// fall below (2^32 - n) mod n is redrawn. For n = 3 the threshold is 1, so only a low part of 0 is
// rejected.
std::uint32_t draw_index(pcg32& rng, std::uint32_t n) {
    std::uint64_t m = static_cast<std::uint64_t>(rng()) * n;
    auto low = static_cast<std::uint32_t>(m);
    if (low < n) {
        const std::uint32_t threshold = (0u - n) % n;  // (2^32 - n) mod n
        while (low < threshold) {
            m = static_cast<std::uint64_t>(rng()) * n;
            low = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

std::vector<AtomQuad> TLCSolver::setup_dihedrals(const py::handle& graph, const py::list& linking_bonds,
                                                 const AtomPairs& requests) {
    // The node count, ring order, axial positions and assignment set here are read by bind_dofs
    // and the solution methods, so this must run first.
    ring_size = graph.attr("number_of_nodes")().cast<int>();
    ring = ring_traversal_order(graph);
    const std::vector<int> fixed = fixed_bond_positions(graph, linking_bonds, ring.position);
    const std::vector<int> requested = request_positions(requests, ring.position);
    TLCDofAssignment assignment = assign_tlc_dofs(ring_size, fixed, ring.atoms, requested);
    axial_positions = assignment.axial;
    tlc_assignment = std::move(assignment.dofs);

    // Turns four ring positions into graph node ids. at throws when a position lies outside the
    // ring.
    const auto atoms_of = [this](const std::array<int, 4>& positions) {
        AtomQuad quad;
        for (int i = 0; i < 4; ++i)
            quad[static_cast<std::size_t>(i)] = ring.atoms.at(static_cast<std::size_t>(positions[static_cast<std::size_t>(i)]));
        return quad;
    };
    const auto& variable = tlc_assignment["variable"];
    const auto& fixed_entries = tlc_assignment["fixed"];
    exposed_dihedrals.clear();
    exposed_dihedrals.reserve(variable.size() + fixed_entries.size());
    for (const auto& entry : variable)
        exposed_dihedrals.push_back(atoms_of(entry));
    for (const auto& entry : fixed_entries)
        exposed_dihedrals.push_back(atoms_of(entry));
    return exposed_dihedrals;
}

void TLCSolver::bind_dofs(int index, MolData* mol, CyclicDofs* dofs) {
    cp_offset = dofs->offsets.at(static_cast<std::size_t>(index));
    cp_values = dofs->values.data() + cp_offset;
    // Rebuilt on every bind. Solved and variable entries are copied as they are, while each fixed
    // entry is sorted below by its kind in the bound block.
    solver_dofs = {{"variable", {}}, {"solved", {}}, {"fixed", {}}};
    auto& variable = solver_dofs["variable"];
    auto& fixed = solver_dofs["fixed"];
    const auto& assigned = tlc_assignment;
    // Using find, an absent role yields an empty list and leaves the assignment unchanged.
    const auto entries = [&assigned](const char* key) -> const std::vector<std::array<int, 4>>& {
        static const std::vector<std::array<int, 4>> none;
        const auto found = assigned.find(key);
        return found == assigned.end() ? none : found->second;
    };
    for (const auto& entry : entries("solved"))
        solver_dofs["solved"].push_back(entry);
    for (const auto& entry : entries("variable"))
        variable.push_back(entry);

    // Only this sub-problem's dihedrals, from cp_offset to the block end, are searched for a fixed
    // entry's four atoms.
    const int end = dofs->block_end(index);
    for (const auto& entry : entries("fixed")) {
        AtomQuad quad;
        for (std::size_t i = 0; i < 4; ++i)
            quad[i] = ring.atoms.at(static_cast<std::size_t>(entry[i]));
        // Stays -1 when the four atoms are not in the block. A free kind is refused as well.
        int kind = -1;
        for (int k = cp_offset; k < end; ++k)
            if (dofs->dihedrals.at(static_cast<std::size_t>(k)) == quad) {
                kind = dofs->kinds.at(static_cast<std::size_t>(k));
                break;
            }
        const std::string repr = Utils::py_repr(py::make_tuple(quad[0], quad[1], quad[2], quad[3]));
        if (kind == -1)
            Utils::fail("Bug found (cp.dep_index 2) dof={}", repr);
        if (kind == CyclicDofs::kind_free)
            Utils::fail("Free DOF (cp.dep_index 2) dof={}", repr);
        // A dependent dihedral is set by the part before every solve, so the closure reads it as input.
        (kind == CyclicDofs::kind_dep ? variable : fixed).push_back(entry);
    }

    const TLCDofPairMap pairs = dof_map_to_bond_pairs(solver_dofs);
    // These counts are taken after the dependent dihedrals joined the variable role. The block is
    // read as these variable values followed by the fixed ones.
    num_variable_dihedrals = static_cast<int>(pairs.at("variable").size());
    num_fixed_dihedrals = static_cast<int>(pairs.at("fixed").size());

    const std::size_t n = ring.atoms.size();
    std::vector<double> lengths(n), angles(n);
    // For each ring position k, the length is that of the bond to the next atom, and the angle is
    // the valence angle at atom k, taken from degrees to radians by pi/180. The indices wrap, so
    // for N = 5 position 0 uses atom 4 as its previous atom.
    for (std::size_t k = 0; k < n; ++k) {
        const int atom = ring.atoms[k], next = ring.atoms[(k + 1) % n], previous = ring.atoms[(k + n - 1) % n];
        const int bond = mol->neighbor_maps.at(static_cast<std::size_t>(atom)).at(next).bond;
        lengths[k] = mol->bond_lengths.at(static_cast<std::size_t>(bond));
        angles[k] = valence_angle_deg(mol->polyhedra.at(static_cast<std::size_t>(atom)).unit_vectors, previous, atom,
                                      next) *
                    0.017453292519943295;
    }
    const std::vector<double> fixed_values(cp_values + num_variable_dihedrals,
                                           cp_values + num_variable_dihedrals + num_fixed_dihedrals);
    // The closure is rebuilt on each bind, freezing the geometry and the fixed values read now.
    // The variable values are read again on each solve.
    ext_solver = TLCExtSolver(ring_size, pairs, axial_positions, lengths, angles, fixed_values);
}

int TLCSolver::find_solution(MolData* mol) {
    variable_values.assign(cp_values, cp_values + num_variable_dihedrals);
    const int n = ext_solver.compute_ring_closures(variable_values);
    const int v = *discrete_value;
    // -1 asks for a random pick. With no closure, the molecule records the implicated parameters,
    // and the result is 2 when the kernel rejected the input, else 1.
    if (v == -1) {
        if (n == 0) {
            mol->failed_ps = implicated_ps;
            mol->failed_discrete_ps = implicated_discrete_ps;
            return ext_solver.kernel.rejected ? 2 : 1;
        }
        mol->solution_distribution.param(std::uniform_int_distribution<int>::param_type(0, n - 1));
        *discrete_value = static_cast<int>(draw_index(mol->rng, static_cast<std::uint32_t>(n)));
        return 0;
    }
    // A named solution must index an existing closure, so any value of 0 or more fails when there
    // is no closure.
    if (v < -1 || v >= n)
        Utils::fail("Not enough solutions");
    return 0;
}

void TLCSolver::write_solution_rows(double* out) const { ext_solver.write_solution(out, *discrete_value); }

Utils::XyzMap TLCSolver::get_solution_xyz() const {
    const std::size_t n = ring.atoms.size();
    std::vector<double> rows(3 * n);
    write_solution_rows(rows.data());
    Utils::XyzMap xyz;
    for (std::size_t k = 0; k < n; ++k)
        xyz.data.emplace(ring.atoms[k], make_vec3(rows[3 * k], rows[3 * k + 1], rows[3 * k + 2]));
    return xyz;
}

std::set<int> TLCSolver::get_atoms() const { return {ring.atoms.begin(), ring.atoms.end()}; }
