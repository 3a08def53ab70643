// The solver of IK method 1: one flexible ring closed by tripeptide loop closure.
#pragma once

#include <array>
#include <cstdint>

#include <pcg_random.hpp>

#include "solvers/abstract_solver.h"
#include "tlc/ring_traversal.h"
#include "tlc/tlc_applicability.h"
#include "tlc/tlc_ext_solver.h"

// Second, empty base of the loop-closure solver.
class TLCSolverModel {};

class TLCSolver : public AbstractSolver, public TLCSolverModel {
public:
    std::array<int, 3> axial_positions{};
    TLCDofMap tlc_assignment;                 // ring positions (p+2, p+1, p, p-1) per bond p
    std::vector<AtomQuad> exposed_dihedrals;  // the variable dihedrals, then the fixed ones
    int num_fixed_dihedrals = 0;
    int num_variable_dihedrals = 0;
    int ring_size = 0;
    TLCExtSolver ext_solver;
    RingTraversal ring;
    double* cp_values = nullptr;     // first value of the sub-problem's block; not owned
    int* discrete_value = nullptr;   // the bound molecule-level discrete DOF; not owned
    int cp_offset = 0;
    TLCDofMap solver_dofs;           // the roles the closure receives
    std::vector<double> variable_values;  // the closure's input, kept to spare an allocation per call

    TLCSolver() = default;
    TLCSolver(const TLCSolver&) = default;
    TLCSolver(TLCSolver&&) = default;
    TLCSolver& operator=(const TLCSolver&) = default;
    TLCSolver& operator=(TLCSolver&&) = default;
    ~TLCSolver() = default;

    // The variable and fixed ring dihedrals; requests steer the choice of axial atoms.
    std::vector<AtomQuad> setup_dihedrals(const pybind11::handle& graph, const pybind11::list& linking_bonds,
                                          const AtomPairs& requests) override;
    void bind_dofs(int index, MolData* mol, CyclicDofs* dofs) override;
    // Closes the ring for the current variable dihedrals and takes the closure the discrete
    // DOF names, or a random one (written back into the DOF) when it is -1.
    int find_solution(MolData* mol) override;
    Utils::XyzMap get_solution_xyz() const override;
    std::set<int> get_atoms() const override;
    // What get_solution_xyz maps, without the map: the ring atoms, and their positions as rows.
    std::vector<int> solution_atoms() const { return ring.atoms; }
    void write_solution_rows(double* out) const;
};

// A uniform index in 0 .. n-1 from pcg32 by Lemire's multiply-and-shift method (n > 0);
// written out so that every standard library draws the same index.
std::uint32_t draw_index(pcg32& rng, std::uint32_t n);
