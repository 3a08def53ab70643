// Sub-problem records: solver check and the free / dependent / fixed classification of ring dihedrals.
#include "cyclic_part/cyclic_subproblem.h"

#include <algorithm>

#include "solvers/identity_solver.h"
#include "solvers/tlc_solver.h"
#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace py = pybind11;

// The model is built as non-final, so no warning is kept. Method selection must leave no
// unfulfilled requests. Method 1 needs a TLCSolver and method 0 an IdentitySolver; any other
// method fails.
CyclicSubproblem::CyclicSubproblem(py::object graph_, py::list linking_bonds_, AbstractSolver* solver_, MolData* mol_,
                                   Dofs* dofs_, CyclicDofs* cyclic_dofs_, const AtomPairs& requests_)
    : ProblemModel(std::move(graph_), std::move(linking_bonds_), requests_, false), solver(solver_), mol(mol_),
      dofs(dofs_), cyclic_dofs(cyclic_dofs_) {
    if (!unfulfilled_requests.empty())
        Utils::fail("unfulfilled DOF requirements are not filtered out on Problem obj initialization");
    const bool matches = method == 1   ? dynamic_cast<TLCSolver*>(solver) != nullptr
                         : method == 0 ? dynamic_cast<IdentitySolver*>(solver) != nullptr
                                       : false;
    if (!matches)
        Utils::fail("Solvertype and provided solver instance do not match");
}

// Each solver dihedral is sorted by its central bond c–b. A falsy edge "type" makes it fixed.
// Otherwise a linking bond, in either direction, makes it dependent, and all others are free. The
// three lists are always present in by_kind, even when empty.
DofClassification CyclicSubproblem::classify_dofs(const py::handle& graph_, const py::list& linking_bonds_) {
    const std::vector<AtomQuad> dihedrals = solver->setup_dihedrals(graph_, linking_bonds_, requests);
    std::vector<std::pair<int, int>> linking;
    for (py::handle bond : linking_bonds_)
        linking.push_back(bond.cast<std::pair<int, int>>());
    DofClassification result;
    auto& free = result.by_kind["free"];
    auto& dep = result.by_kind["dep"];
    auto& fixed = result.by_kind["fixed"];
    for (const AtomQuad& q : dihedrals) {
        const int b = q[1], c = q[2];
        const py::object type = graph_[py::int_(c)][py::int_(b)]["type"];
        if (!type.cast<bool>())
            fixed.push_back(q);
        else if (std::find(linking.begin(), linking.end(), std::make_pair(c, b)) != linking.end() ||
                 std::find(linking.begin(), linking.end(), std::make_pair(b, c)) != linking.end())
            dep.push_back(q);
        else
            free.push_back(q);
    }
    result.all = free;
    result.all.insert(result.all.end(), dep.begin(), dep.end());
    result.all.insert(result.all.end(), fixed.begin(), fixed.end());
    return result;
}

std::array<int, 3> CyclicSubproblem::frame_atoms(int atom) const {
    auto neighbours = py::list(graph.attr("neighbors")(atom)).cast<std::vector<int>>();
    // The frame needs two distinct neighbours besides the atom itself.
    if (neighbours.size() < 2)
        Utils::fail("Atom {} has {} neighbours in the sub-problem {}; a frame needs two", atom, neighbours.size(),
                    Utils::py_repr(py::list(graph.attr("nodes"))));
    // For example, neighbours {9, 3, 5} give {5, 3, atom}.
    std::sort(neighbours.begin(), neighbours.end());
    return {neighbours[1], neighbours[0], atom};
}
