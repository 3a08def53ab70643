// Loop closure applied to one N-membered ring: three axial atoms, three segments
// folded into the nine-atom kernel, up to 16 closed rings.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tlc/ring_tables.h"
#include "tlc/tlc_applicability.h"
#include "tlc/tlc_main.h"
#include "tlc/tlc_segment.h"

// "solved", "fixed", "variable": per dihedral the pair (bond position, next position);
// only the first value is read.
using TLCDofPairMap = std::unordered_map<std::string, std::vector<std::pair<int, int>>>;

class TLCExtSolver {
public:
    TLCMain kernel;  // first: its rejected flag tells why a ring has no closure
    TLCSegment segments[3];
    RingAtoms atoms;
    RingBonds bonds;
    bool kernel_current = false;  // the kernel's closures are those of its input arrays

    // No ring: compute_ring_closures and write_solution raise.
    TLCExtSolver();
    // Lengths by bond position (angstrom), valence angles by ring position and the
    // fixed dihedral values in "fixed" order (radians).
    TLCExtSolver(int n, const TLCDofPairMap& pairs, const std::array<int, 3>& axial, const std::vector<double>& lengths,
                 const std::vector<double>& angles, const std::vector<double>& fixed);
    TLCExtSolver(const TLCExtSolver& other);
    TLCExtSolver(TLCExtSolver&& other) noexcept = default;
    TLCExtSolver& operator=(const TLCExtSolver& other);
    TLCExtSolver& operator=(TLCExtSolver&& other) noexcept = default;
    ~TLCExtSolver() = default;

    int ring_size() const { return atoms.cycle.size; }
    int closure_count() const { return kernel.closure_count; }

    // Variable dihedrals in radians, in "variable" order; returns the number of closures.
    int compute_ring_closures(const std::vector<double>& values);
    // Closure `index` of the last computation as N x 3 row-major ring coordinates.
    void write_solution(double* out, int index) const;

private:
    void setup_segments();
};

TLCDofPairMap dof_map_to_bond_pairs(const TLCDofMap& dofs);
