// One sub-problem of a built cyclic part: its problem model, solver and DOF classification.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "cyclic_part/cyclic_dofs.h"
#include "cyclic_part/problem_model.h"
#include "solvers/abstract_solver.h"

// The dihedrals a solver exposes: all of them (free, then dependent, then fixed) and by kind.
struct DofClassification {
    std::vector<AtomQuad> all;
    std::unordered_map<std::string, std::vector<AtomQuad>> by_kind;  // "free", "dep", "fixed"
};

class CyclicSubproblem : public ProblemModel {
public:
    AbstractSolver* solver = nullptr;  // in the part's solver storage; not owned
    MolData* mol = nullptr;
    Dofs* dofs = nullptr;
    CyclicDofs* cyclic_dofs = nullptr;
    std::vector<int> implicated_ps;
    std::vector<int> implicated_discrete_ps;

    CyclicSubproblem() = default;
    // Selects the method anew (not final, so no warning is kept); it must honour every request
    // and match the solver's type.
    CyclicSubproblem(pybind11::object graph, pybind11::list linking_bonds, AbstractSolver* solver, MolData* mol,
                     Dofs* dofs, CyclicDofs* cyclic_dofs, const AtomPairs& requests);

    DofClassification classify_dofs(const pybind11::handle& graph, const pybind11::list& linking_bonds);
    // (second-lowest neighbour, lowest neighbour, atom) in the sub-problem's graph.
    std::array<int, 3> frame_atoms(int atom) const;
};
