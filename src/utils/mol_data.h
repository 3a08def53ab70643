// The molecule's data bundle, its continuous and discrete DOF lists and the geometry checklist.
#pragma once

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pcg_random.hpp>
#include <pybind11/pybind11.h>

#include "utils/geometry.h"
#include "utils/polyhedron.h"

// Molecule-level dihedral DOFs; entry i of the first four lists describes DOF i.
struct Dofs {
    std::vector<std::pair<int, int>> bond_atoms;
    std::vector<std::pair<int, int>> side_atoms;
    std::vector<double> values;  // radians
    std::vector<unsigned char> free_flags;
    std::map<int, int> free_positions;  // DOF number to position in the parameter array
    double* value_buffer = nullptr;     // behind value_array (or export_values); not owned
    pybind11::object value_array;
    std::vector<double> export_values;
    std::map<std::pair<int, int>, int> bond_to_dof;  // both orientations
    int bridge_count = 0;
    std::vector<int> part_first_dof;
    std::vector<int> part_dof_count;
    std::vector<std::pair<int, int>> requested_dofs;
    bool best_sequence_required = false;
    int fixed_count = 0;
    int free_count = 0;

    // Appends one DOF; a bond that already has one is refused before anything changes.
    void add_dof(std::pair<int, int> bond, std::pair<int, int> sides, unsigned char free, double value);
};

// Molecule-level discrete DOFs: the solution index of each loop-closure sub-problem.
struct DiscreteDofs {
    std::vector<std::set<int>> atom_sets;
    std::vector<int> values;  // -1: pick a solution at random
    int* value_buffer = nullptr;
    pybind11::object value_array;
    std::vector<int> export_values;
    std::vector<int> part_first_dof;
    std::vector<int> part_dof_count;
};

// Bond number and owning fragment of the bond to one neighbour.
struct NeighborInfo {
    int bond;
    int fragment;
};

using AtomQuad = std::array<int, 4>;

class MolData {
public:
    Utils::BoostXyzContainer<3> coords;
    Utils::Boost4DAdapter<Utils::BoostXyzContainer<4>> local_coords;
    pybind11::object molgraph;
    std::vector<std::string> symbols;
    std::vector<Polyhedron> polyhedra;
    std::vector<int> bond_types;
    std::vector<double> bond_lengths;
    std::vector<std::set<int>> fragment_atom_sets;
    std::vector<Mat4> fragment_frames;
    std::vector<std::vector<int>> fragment_children;
    std::vector<std::map<int, NeighborInfo>> neighbor_maps;
    std::vector<int> atom_fragment;
    std::map<int, Mat4> edge_frames;
    pcg32 rng;
    Dofs* dofs = nullptr;
    std::uniform_real_distribution<double> angle_distribution{-3.141592653589793, 3.141592653589793};
    std::vector<int> failed_ps;
    bool default_sampling = true;
    std::set<int> uniformly_sampled_ps;
    std::unordered_map<int, std::pair<double, double>> custom_sampling;
    DiscreteDofs* discrete_dofs = nullptr;
    std::uniform_int_distribution<int> solution_distribution{0, 2147483647};
    std::vector<int> failed_discrete_ps;
    bool input_is_graph = false;
    std::map<AtomQuad, double> fixed_dihedral_values;  // degrees, 0-based atoms

    MolData() : MolData(0, 0, nullptr, nullptr) {}
    // Coordinates start at zero. A negative bond count is a std::length_error.
    MolData(unsigned natoms, int nbonds, Dofs* dofs, DiscreteDofs* discrete_dofs);

    int atom_count() const { return static_cast<int>(coords.matrix.size1()); }
    // First neighbour of atom, in ascending order, other than banned.
    int pick_neighbor(int atom, int banned) const;
};

// The bonds, valence angles and DOFs behind the molecule's geometry checks.
struct GeometryChecklist {
    std::vector<std::pair<int, int>> bond_pairs;  // (atom, neighbour), neighbour < atom
    std::vector<int> bond_numbers;
    std::vector<std::tuple<int, int, int>> angle_triples;  // (a, centre, b), a < b
    std::vector<int> dof_indices;
};

namespace Utils {
GeometryChecklist list_bonds_and_angles(const MolData& mol, const std::vector<std::pair<int, int>>& dof_bonds);
}
