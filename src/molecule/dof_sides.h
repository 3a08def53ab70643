// Side atoms of DOF bonds: the atoms off the bond's line whose dihedral about the bond a DOF sets.
#pragma once

#include <vector>

#include "utils/mol_data.h"

// How the side atom at one end of a DOF bond was found. path runs from the bond's other end
// through this end and on along the atoms that lie on the bond's line, up to the atom that
// carries the side atom; for a side atom bonded to this end it is just (other end, this end).
struct SideWalk {
    std::vector<int> path;
    int side = -1;
    // False when every atom on this side lies on the line (an end such as H-C#C-): there is no
    // dihedral, and side is this end's smallest other neighbour, as the plain rule gives.
    bool off_line = false;
};

// Whether the bonds from the polyhedron's centre to a and b lie on one line, either way round.
// Nearly straight counts: a side atom a hair off the line defines no usable dihedral.
bool on_one_line(const Polyhedron& poly, int a, int b);

// The smallest neighbour of end, other than partner, off the line of the bond end-partner; where
// every one lies on that line, the smallest atom off it further along the straight chain.
SideWalk find_side(const MolData& mol, int end, int partner);

// The first atom of the walk at which polyhedron_of(atom) no longer reads as the walk did (a
// straight atom bent, or the side atom brought onto the line), or -1 when it all still holds.
template <typename PolyhedronOf>
int first_changed_atom(const SideWalk& walk, const PolyhedronOf& polyhedron_of) {
    const std::vector<int>& path = walk.path;
    for (std::size_t i = 1; i + 1 < path.size(); ++i)
        if (!on_one_line(polyhedron_of(path[i]), path[i - 1], path[i + 1]))
            return path[i];
    const int root = path.back();
    if (walk.off_line && on_one_line(polyhedron_of(root), path[path.size() - 2], walk.side))
        return root;
    return -1;
}

// A unit direction off the line from centre to neighbour in m, a fixed function of those two
// positions, so every frame made at centre in m takes the same one.
Vec3 off_line_direction(const Utils::XyzMap& m, int centre, int neighbour);
