// The ring tables of a TLCExtSolver: its linked atom and bond cycles with the ring's
// geometry and the nine-atom kernel input built from them.
#pragma once

#include <vector>

#include "tlc/ring_cycle.h"

struct RingAtoms {
    RingCycle cycle;
    std::vector<double> valence;  // valence angle at each ring position, radians
    // cos and sin of pi - valence: the turn at each atom, fixed while the angles are,
    // so the segment folding of every solve reads them instead of calling sincos.
    std::vector<double> turn_cos, turn_sin;
    double tlc_angles[9] = {};    // kernel angles, degrees
    int tlc_atoms[9] = {};        // ring positions of CA1, C1, N2, CA2, C2, N3, CA3, C3, N1
};

struct RingBonds {
    RingCycle cycle;
    std::vector<double> lengths;          // by bond position
    std::vector<double> dihedral_values;  // the variable values, then the fixed ones (radians)
    double tlc_lengths[9] = {};
    double tlc_torsions[3] = {};  // degrees
    int n_fixed = 0;
    int n_variable = 0;
    std::vector<int> value_index;  // per bond position: index into dihedral_values, -1 when solved

    double dihedral(int bond_position) const { return dihedral_values[value_index[bond_position]]; }
};
