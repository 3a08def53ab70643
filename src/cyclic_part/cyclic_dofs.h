// The part-level DOFs of one ring system: every dihedral its solvers expose, with kind and value.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/mol_data.h"  // for AtomQuad

struct CyclicDofs {
    // Kinds: the value never changes, is carried over from another sub-problem, or comes from the molecule.
    static constexpr int kind_fixed = 0;
    static constexpr int kind_dep = 1;
    static constexpr int kind_free = 2;

    std::vector<std::pair<int, int>> bonds;  // (c, b) of the dihedral a-b-c-d
    std::vector<AtomQuad> dihedrals;
    std::vector<double> values;  // radians
    std::vector<int> kinds;
    std::vector<int> offsets;  // per sub-problem, its first CP-DOF
    std::vector<bool> exposed;
    std::unordered_map<int, int> cp_to_mol;
    std::unordered_map<int, int> cp_to_free_mol;
    std::unordered_map<int, int> discrete_index;  // loop-closure sub-problem to discrete DOF
    double* mol_values = nullptr;                 // not owned
    int* mol_discrete_values = nullptr;           // not owned
    int num_fixed = 0;
    int num_dep = 0;
    int num_free = 0;
    int num_exposed = 0;
    int num_tlc = 0;

    void finalize_dofs();
    int size() const { return static_cast<int>(dihedrals.size()); }
    // One past the last CP-DOF of sub-problem i.
    int block_end(int i) const {
        return i + 1 < static_cast<int>(offsets.size()) ? offsets.at(static_cast<std::size_t>(i) + 1) : size();
    }
};
