// The identity solver: starting coordinates of its sub-problem and one dihedral per linking bond.
#include "solvers/identity_solver.h"

#include <algorithm>
#include <limits>

#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace py = pybind11;

namespace {

// The lowest-numbered neighbour of atom in graph that is not an atom of bond.
unsigned side_atom(const py::handle& graph, const py::handle& bond, int atom) {
    // The found flag separates "no candidate yet" from a neighbour whose number happens to equal
    // the starting maximum.
    bool found = false;
    unsigned side = std::numeric_limits<unsigned>::max();
    for (py::handle n : py::list(graph.attr("neighbors")(atom))) {
        // Both atoms of the bond are skipped, so only neighbours outside the bond count.
        if (bond.attr("__contains__")(n).cast<bool>())
            continue;
        const auto candidate = n.cast<unsigned>();
        if (!found || candidate < side)
            side = candidate;
        found = true;
    }
    if (!found)
        Utils::fail("IdentitySolver: atom {} of the linking bond {} has no neighbour outside the bond", atom,
                    Utils::py_repr(bond));
    return side;
}

}  // namespace

std::vector<AtomQuad> IdentitySolver::setup_dihedrals(const py::handle& graph, const py::list& linking_bonds,
                                                      const AtomPairs& requests) {
    py::list nodes;
    for (py::handle node : graph.attr("nodes"))
        nodes.append(node);
    // Requests must already be empty here, because this solver exposes no free DOFs.
    if (!requests.empty())
        Utils::fail(
            "IdentitySolver got requests for free DOFs. They had to be filtered out way before this function is "
            "called. atoms={}",
            Utils::py_repr(nodes));
    for (py::handle node : graph.attr("nodes"))
        atom_xyz.data[node.cast<int>()] = make_vec3(0.0, 0.0, 0.0);
    for (py::handle bond : linking_bonds) {
        const auto atoms = bond.cast<std::vector<int>>();
        if (atoms.size() < 2)
            Utils::fail("IdentitySolver: the linking bond {} does not have two atoms", Utils::py_repr(bond));
        const unsigned side0 = side_atom(graph, bond, atoms[0]);
        const unsigned side1 = side_atom(graph, bond, atoms[1]);
        // Example: bond (3,4), with atom 3 bonded to {2,4,9} and atom 4 bonded to {3,5}, gives
        // side0 2, side1 5 and the dihedral {5,4,3,2}.
        exposed_dihedrals.push_back({static_cast<int>(side1), atoms[1], atoms[0], static_cast<int>(side0)});
    }
    exposed_dihedrals.shrink_to_fit();
    return exposed_dihedrals;
}

// Must run after setup_dihedrals, since only the atoms already keyed in atom_xyz are copied from
// mol->coords.
void IdentitySolver::bind_dofs(int index, MolData* mol, CyclicDofs* dofs) {
    cp_offset = dofs->offsets.at(static_cast<std::size_t>(index));
    cp_values = dofs->values.data() + cp_offset;
    for (auto& [atom, xyz] : atom_xyz.data) {
        const double* p = mol->coords.at(atom);
        xyz = make_vec3(p[0], p[1], p[2]);
    }
}

std::set<int> IdentitySolver::get_atoms() const {
    const std::vector<int> atoms = solution_atoms();
    return {atoms.begin(), atoms.end()};
}

// Atoms come in the map's iteration order, the same order write_solution_rows uses for its rows.
std::vector<int> IdentitySolver::solution_atoms() const {
    std::vector<int> atoms;
    for (const auto& item : atom_xyz.data)
        atoms.push_back(item.first);
    return atoms;
}

// out must have room for three doubles per atom; row i belongs to solution_atoms()[i].
void IdentitySolver::write_solution_rows(double* out) const {
    for (const auto& item : atom_xyz.data) {
        std::copy(item.second.begin(), item.second.end(), out);
        out += 3;
    }
}
