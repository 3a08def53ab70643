// The ring piece between two consecutive axial atoms, folded into one virtual C-N
// link of the loop-closure kernel and unfolded back onto the ring after closure.
#pragma once

#include <cstdint>
#include <vector>

#include "tlc/ring_cycle.h"
#include "tlc/ring_tables.h"

// Node pointers point into the owner's cycles: a copied owner sets its segments up again.
class TLCSegment {
public:
    int index = 0;  // 0, 1 or 2: kernel slots 3 index .. 3 index + 2 and torsion index
    int kind = 0;   // atoms between the axial atoms: 0 one, 1 two, 2 three or more
    std::vector<RingNode*> chain_atoms;  // kind 2: from two after CA to two before CA'
    RingNode* start_axial = nullptr;     // CA
    RingNode* end_axial = nullptr;       // CA'
    RingNode* first_inner = nullptr;     // C (kind 0: the single atom)
    RingNode* last_inner = nullptr;      // N
    std::vector<RingNode*> chain_bonds;  // kind 2: bonds between consecutive chain atoms
    RingNode* start_bond = nullptr;      // CA-C
    RingNode* end_bond = nullptr;        // N-CA'
    RingNode* first_inner_bond = nullptr;
    RingNode* last_inner_bond = nullptr;
    std::vector<double> local_coords;  // kind 2: one row of 3 per chain atom, row-major
    std::int64_t anchor_offsets[4] = {};  // 3 x position of CA, C, N and the first chain atom
    // 3 x position of the atom that fixes the local frame's y axis: N, or CA' where N lies
    // on the line CA-C (a straight virtual angle at C); -1 where both do.
    std::int64_t reference_offset = 0;
    std::int64_t rows_before_wrap = 0;
    std::int64_t rows_after_wrap = 0;
    bool wraps = false;

    void setup_segment(const RingCycleIterator& start, const RingCycleIterator& end, RingAtoms& atoms,
                       RingBonds& bonds);
    // Writes the virtual link into the kernel input and, for kind 2, the local coordinates.
    void segment_to_tlc_params(RingAtoms& atoms, RingBonds& bonds);
    // Kind 2: the chain atoms into an N x 3 row-major array that holds the solved CA, C and N.
    void place_segment_atoms(double* out) const;
};
