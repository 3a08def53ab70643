// Linked ring cycles and cursors.
#include "tlc/ring_cycle.h"

RingCycle::RingCycle(int n) : size(n), nodes(n) {
    for (int i = 0; i < n; ++i)
        nodes[i].value.position = i;
}

// Bond k sits between atom k and atom k + 1, wrapping around. For N = 4, atom 0's prev is bond 3
// and bond 3's next is atom 0.
void link_ring_cycle(RingCycle& atoms, RingCycle& bonds) {
    const int na = atoms.size, nb = bonds.size;
    for (int k = 0; k < na; ++k) {
        RingNode& atom = atoms.nodes[k];
        RingNode& bond = bonds.nodes[k % nb];
        atom.prev = &bonds.nodes[(k - 1 + nb) % nb];
        atom.next = &bond;
        bond.prev = &atom;
        bond.next = &atoms.nodes[(k + 1) % na];
    }
}

// Two links forward reach the next atom node. Only the cursor's copy is overwritten; the nodes
// themselves are untouched.
RingCycleIterator step_forward(RingCycleIterator& cursor) {
    cursor = *cursor.next->next;
    return cursor;
}

RingCycleIterator step_backward(RingCycleIterator& cursor) {
    cursor = *cursor.prev->prev;
    return cursor;
}

// A count of zero or less leaves the cursor where it is.
void advance_in_place(RingCycleIterator& cursor, int n) {
    for (int i = 0; i < n; ++i)
        step_forward(cursor);
}

void retreat_in_place(RingCycleIterator& cursor, int n) {
    for (int i = 0; i < n; ++i)
        step_backward(cursor);
}

// Moves a copy, so the caller's cursor stays put.
RingCycleIterator advance(const RingCycleIterator& cursor, int n) {
    RingCycleIterator moved = cursor;
    advance_in_place(moved, n);
    return moved;
}

RingCycleIterator retreat(const RingCycleIterator& cursor, int n) {
    RingCycleIterator moved = cursor;
    retreat_in_place(moved, n);
    return moved;
}

// Needs linked cycles, since an unlinked node's prev and next are null.
std::vector<RingNode*> select_flagged_atoms(RingCycle& atoms) {
    std::vector<RingNode*> flagged;
    for (RingNode& atom : atoms.nodes)
        if (atom.prev->value.is_free && atom.next->value.is_free)
            flagged.push_back(&atom);
    return flagged;
}
