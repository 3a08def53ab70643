// The solver of IK method 0: the sub-problem keeps its starting geometry.
#pragma once

#include "solvers/abstract_solver.h"

class IdentitySolver : public AbstractSolver {
public:
    Utils::XyzMap atom_xyz;
    std::vector<AtomQuad> exposed_dihedrals;
    double* cp_values = nullptr;  // first value of the sub-problem's block; not owned, never read
    int cp_offset = 0;

    IdentitySolver() = default;
    IdentitySolver(const IdentitySolver&) = default;
    IdentitySolver(IdentitySolver&&) = default;
    IdentitySolver& operator=(const IdentitySolver&) = default;
    IdentitySolver& operator=(IdentitySolver&&) = default;
    ~IdentitySolver() = default;

    // One dihedral per linking bond, from its second atom to its first, each flanked by the
    // lowest-numbered neighbour outside the bond.
    std::vector<AtomQuad> setup_dihedrals(const pybind11::handle& graph, const pybind11::list& linking_bonds,
                                          const AtomPairs& requests) override;
    void bind_dofs(int index, MolData* mol, CyclicDofs* dofs) override;
    int find_solution(MolData*) override { return 0; }
    Utils::XyzMap get_solution_xyz() const override { return atom_xyz; }
    std::set<int> get_atoms() const override;
    // What get_solution_xyz maps, without the map: the atoms ascending, and their positions as rows.
    std::vector<int> solution_atoms() const;
    void write_solution_rows(double* out) const;
};
