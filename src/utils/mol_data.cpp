// The molecule data bundle, DOF registration, neighbour lookup and the geometry checklist.
#include "utils/mol_data.h"

#include <limits>
#include <stdexcept>

#include "utils/errors.h"
#include "utils/pyrepr.h"

// Registers a DOF under both orientations of its bond. A duplicate in either orientation throws
// before anything is pushed, so the four parallel vectors keep equal lengths.
void Dofs::add_dof(std::pair<int, int> bond, std::pair<int, int> sides, unsigned char free, double value) {
    const std::pair<int, int> reversed{bond.second, bond.first};
    if (bond_to_dof.count(bond))
        Utils::fail("Double addition of DOF at MOL-level {}", Utils::py_repr(bond));
    // A bond from an atom to itself meets its own first orientation here.
    if (bond_to_dof.count(reversed) || reversed == bond)
        Utils::fail("Double addition of DOF at MOL-level {}", Utils::py_repr(reversed));
    // The new DOF's number is its index in bond_atoms, side_atoms, free_flags and values; for
    // example, the third DOF added gets 2.
    const int number = static_cast<int>(bond_atoms.size());
    bond_atoms.push_back(bond);
    side_atoms.push_back(sides);
    free_flags.push_back(free);
    values.push_back(value);
    bond_to_dof[bond] = number;
    // Both orientations map to the same number, so a lookup by (a, b) or (b, a) finds the DOF.
    bond_to_dof[reversed] = number;
}

MolData::MolData(unsigned natoms, int nbonds, Dofs* dofs_, DiscreteDofs* discrete_dofs_)
    : dofs(dofs_), discrete_dofs(discrete_dofs_) {
    // Throws before any vector is sized when nbonds is negative or natoms exceeds the int range
    // used for atom indices.
    if (nbonds < 0 || natoms > static_cast<unsigned>(std::numeric_limits<int>::max()))
        throw std::length_error("cannot create std::vector larger than max_size()");
    coords = Utils::BoostXyzContainer<3>(natoms);
    coords.matrix.clear();  // zeros: graph input has no coordinates until the first conformer
    local_coords = Utils::Boost4DAdapter<Utils::BoostXyzContainer<4>>(natoms);
    local_coords.matrix.clear();
    symbols.resize(natoms);
    polyhedra.resize(natoms);
    bond_types.assign(static_cast<std::size_t>(nbonds), 0);
    bond_lengths.assign(static_cast<std::size_t>(nbonds), 0.0);
}

// Returns the first neighbour in iteration order that is not banned. It fails when banned is the
// atom's only neighbour or the atom has none.
int MolData::pick_neighbor(int atom, int banned) const {
    for (const auto& item : neighbor_maps.at(static_cast<std::size_t>(atom)))
        if (item.first != banned)
            return item.first;
    Utils::fail("Error while searching for appropriate neighbor of {} (banned = {})", atom, banned);
}

namespace Utils {

GeometryChecklist list_bonds_and_angles(const MolData& mol, const std::vector<std::pair<int, int>>& dof_bonds) {
    GeometryChecklist list;
    const int n = mol.atom_count();
    // Each bond is listed once, from its higher-numbered atom: bond 3-5 becomes (5, 3).
    for (int c = 0; c < n; ++c)
        for (const auto& [k, info] : mol.neighbor_maps.at(c))
            if (k < c) {
                list.bond_pairs.emplace_back(c, k);
                list.bond_numbers.push_back(info.bond);
            }
    for (int c = 0; c < n; ++c) {
        const auto& neighbours = mol.neighbor_maps.at(c);
        // Each unordered pair of c's neighbours gives one angle, with a before b in iteration
        // order.
        for (auto b = neighbours.begin(); b != neighbours.end(); ++b)
            for (auto a = neighbours.begin(); a != b; ++a)
                list.angle_triples.emplace_back(a->first, c, b->first);
    }
    // Takes one index per entry, from 0 to size - 1.
    for (std::size_t d = 0; d < dof_bonds.size(); ++d)
        list.dof_indices.push_back(static_cast<int>(d));
    list.bond_pairs.shrink_to_fit();
    list.bond_numbers.shrink_to_fit();
    list.angle_triples.shrink_to_fit();
    list.dof_indices.shrink_to_fit();
    return list;
}

}  // namespace Utils
