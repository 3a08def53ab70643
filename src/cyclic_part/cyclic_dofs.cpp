// Part-level DOF bookkeeping.
#include "cyclic_part/cyclic_dofs.h"

#include <algorithm>

// Trims the spare capacity of the per-DOF vectors and recounts the fixed, dependent and exposed
// entries; every kind that is neither fixed nor dependent is counted as free, so an unknown kind
// value still lands in num_free.
void CyclicDofs::finalize_dofs() {
    bonds.shrink_to_fit();
    dihedrals.shrink_to_fit();
    values.shrink_to_fit();
    kinds.shrink_to_fit();
    exposed.shrink_to_fit();
    num_fixed = static_cast<int>(std::count(kinds.begin(), kinds.end(), kind_fixed));
    num_dep = static_cast<int>(std::count(kinds.begin(), kinds.end(), kind_dep));
    num_free = static_cast<int>(kinds.size()) - num_fixed - num_dep;
    num_exposed = static_cast<int>(std::count(exposed.begin(), exposed.end(), true));
}
