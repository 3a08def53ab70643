// Side atoms of DOF bonds: the atoms off the bond's line whose dihedral about the bond a DOF sets.
#include "molecule/dof_sides.h"

#include <cmath>

bool on_one_line(const Polyhedron& poly, int a, int b) {
    // sin of the angle between the bonds: 1e-6 keeps any side atom left in play far enough off
    // the line that rounding moves its dihedral by no more than about 1e-10.
    constexpr double sine_limit = 1e-6;
    const Vec3& u = poly.unit_vectors.data.at(a);
    const Vec3& w = poly.unit_vectors.data.at(b);
    const double uu = ublas::inner_prod(u, u), ww = ublas::inner_prod(w, w);
    const Vec3 c = cross(u, w);
    return !(ublas::inner_prod(c, c) > sine_limit * sine_limit * uu * ww);
}

SideWalk find_side(const MolData& mol, int end, int partner) {
    SideWalk walk;
    walk.path = {partner, end};
    // No straight chain is longer than the molecule; the bound ends a walk round a ring of
    // straight centres, which only hand-made polyhedra can describe.
    for (int step = 0; step < mol.atom_count(); ++step) {
        const int before = walk.path[walk.path.size() - 2], at = walk.path.back();
        const Polyhedron& poly = mol.polyhedra.at(static_cast<std::size_t>(at));
        int along = -1;
        for (const auto& item : mol.neighbor_maps.at(static_cast<std::size_t>(at))) {
            if (item.first == before)
                continue;
            if (!on_one_line(poly, before, item.first)) {
                walk.side = item.first;
                walk.off_line = true;
                return walk;
            }
            if (along < 0)
                along = item.first;
        }
        if (along < 0)
            break;
        walk.path.push_back(along);
    }
    walk.side = mol.pick_neighbor(end, partner);
    return walk;
}

Vec3 off_line_direction(const Utils::XyzMap& m, int centre, int neighbour) {
    const Vec3 c = m.data.at(neighbour) - m.data.at(centre);
    // The coordinate axis least along the line, with its part along the line removed.
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::abs(c[i]) < std::abs(c[axis]))
            axis = i;
    Vec3 p = -(c[axis] / ublas::inner_prod(c, c)) * c;
    p[axis] += 1.0;
    return p / ublas::norm_2(p);
}
