// A ring as linked cycles of atom and bond nodes, and cursors over them. Ring
// positions run 0 to N-1 in cycle order; bond p joins positions p and p+1.
#pragma once

#include <vector>

// An atom node uses `position`; a bond node also carries the two flags. `is_free`
// false: the bond's dihedral is fixed; free and solved: the closure computes it;
// free and not solved: a variable input.
struct RingNode {
    struct Value {
        bool is_free = true;
        bool is_solved = false;
        int position = 0;
    } value;
    RingNode* prev = nullptr;
    RingNode* next = nullptr;
};

// Nodes point into the other cycle's storage: a copied pair must be linked again;
// a moved cycle keeps its storage and its links.
struct RingCycle {
    int size = 0;
    std::vector<RingNode> nodes;

    RingCycle() = default;
    explicit RingCycle(int n);  // n nodes at positions 0 .. n-1, bonds free and not solved

    // The node of an int position (negative values wrap).
    RingNode& at(int position) { return nodes[ring_index(position)]; }
    const RingNode& at(int position) const { return nodes[ring_index(position)]; }
    int ring_index(int position) const { return ((position % size) + size) % size; }
};

// Ring position of any int: the same as adding N while negative, then taking it modulo N.
inline int ring_position(int value, int n) { return ((value % n) + n) % n; }

// Bond position of two ring positions: the smaller when they differ by one, else the larger.
inline int bond_position(int a, int b) {
    const int diff = a > b ? a - b : b - a;
    if (diff == 1)
        return a < b ? a : b;
    return a > b ? a : b;
}

void link_ring_cycle(RingCycle& atoms, RingCycle& bonds);

// A cursor is a copy of one node; stepping replaces the copy by the target node.
using RingCycleIterator = RingNode;

RingCycleIterator step_forward(RingCycleIterator& cursor);
RingCycleIterator step_backward(RingCycleIterator& cursor);
RingCycleIterator advance(const RingCycleIterator& cursor, int n);
RingCycleIterator retreat(const RingCycleIterator& cursor, int n);
void advance_in_place(RingCycleIterator& cursor, int n);
void retreat_in_place(RingCycleIterator& cursor, int n);

// Atom nodes whose previous and next bonds are both free, in ring order.
std::vector<RingNode*> select_flagged_atoms(RingCycle& atoms);
