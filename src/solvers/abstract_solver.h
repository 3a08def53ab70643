// The ring-solver interface: one solver per IK sub-problem of a cyclic part.
#pragma once

#include <set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // for the casts to std containers, in every file that makes them

#include "cyclic_part/cyclic_dofs.h"
#include "utils/geometry.h"
#include "utils/mol_data.h"

using AtomPairs = std::vector<std::pair<unsigned, unsigned>>;

class AbstractSolver {
public:
    std::vector<int> implicated_ps;           // free-DOF positions of the sub-problem's free CP-DOFs
    std::vector<int> implicated_discrete_ps;  // its discrete DOF, if any

    // The dihedrals the solver exposes to the part, as (a, b, c, d) about b-c.
    virtual std::vector<AtomQuad> setup_dihedrals(const pybind11::handle& graph, const pybind11::list& linking_bonds,
                                                  const AtomPairs& requests) = 0;
    // Binds the solver to its block of CP-DOF values and to the molecule's starting geometry.
    virtual void bind_dofs(int index, MolData* mol, CyclicDofs* dofs) = 0;
    // 0 when solved; 1 or 2 when a ring could not be closed.
    virtual int find_solution(MolData* mol) = 0;
    // Positions of the sub-problem's atoms in its own frame.
    virtual Utils::XyzMap get_solution_xyz() const = 0;
    virtual std::set<int> get_atoms() const = 0;

protected:
    // Solvers are held and destroyed by their concrete type only.
    AbstractSolver() = default;
    AbstractSolver(const AbstractSolver&) = default;
    AbstractSolver(AbstractSolver&&) = default;
    AbstractSolver& operator=(const AbstractSolver&) = default;
    AbstractSolver& operator=(AbstractSolver&&) = default;
    ~AbstractSolver() = default;
};
