// Whether loop closure fits a ring, and the choice of its three axial atoms.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct TLCApplicability {
    bool applicable = false;
    // Requested bonds that the chosen axial atoms would make solved, as the ring
    // positions of their two atoms (lower first; the closing bond as (N-1, 0)).
    std::vector<std::pair<int, int>> pairs;
};

// "solved", "variable", "fixed": per ring bond p the positions (p+2, p+1, p, p-1) mod N.
using TLCDofMap = std::unordered_map<std::string, std::vector<std::array<int, 4>>>;

struct TLCDofAssignment {
    TLCDofMap dofs;
    std::array<int, 3> axial;  // in the order of the chosen triple
};

TLCApplicability check_tlc_applicability(int n, const std::vector<int>& fixed, const std::vector<int>& requested);

// ring_atoms is accepted and not read. Raises when a requested bond is fixed or no
// valid triple exists.
TLCDofAssignment assign_tlc_dofs(int n, const std::vector<int>& fixed, const std::vector<int>& ring_atoms,
                                 const std::vector<int>& requested);
