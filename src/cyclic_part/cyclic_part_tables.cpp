// Run-time tables of a cyclic part: what the conformer generation and placement walk, taken
// from the part's maps, sets and graphs once rather than per conformer.
#include <algorithm>
#include <stdexcept>

#include "cyclic_part/cyclic_part.h"

// Turns the part's maps, sets and graphs into index tables for generate_conformer and
// place_neighbours, rebuilt from scratch: rows per solver, unit, join and placement, with -1 where
// an atom has no row. A row is the atom's own index into check_xyz. mirror is built last, once
// every part_xyz entry this call adds exists, and prepared is set after it.
void CyclicPart::prepare_run() {
    Utils::XyzMap& xyz = solver_pack.part_xyz;
    const auto rows = static_cast<int>(check_xyz.matrix.size1());
    // Rows the generation reads: an atom part_xyz lacks is an error once it is reached.
    const auto row_of = [&xyz, rows](int atom) { return atom >= 0 && atom < rows && xyz.data.count(atom) ? atom : -1; };
    // Rows the generation writes unasked get their entry now, as the first write would make it.
    const auto entry_of = [this, &xyz, &row_of](int atom) {
        if (row_of(atom) < 0 && atom >= 0 && atom < static_cast<int>(check_xyz.matrix.size1())) {
            xyz.data.try_emplace(atom, make_vec3(0.0, 0.0, 0.0));
            std::fill(check_xyz.at(atom), check_xyz.at(atom) + 3, 0.0);
        }
        return row_of(atom);
    };
    // Index of an atom in a list, or -1 if absent; used to locate join atoms within the head's
    // solution list.
    const auto position_in = [](const std::vector<int>& atoms, int atom) {
        const auto found = std::find(atoms.begin(), atoms.end(), atom);
        return found == atoms.end() ? -1 : static_cast<int>(found - atoms.begin());
    };

    run.free_values.assign(cyclic_dofs.cp_to_free_mol.begin(), cyclic_dofs.cp_to_free_mol.end());

    const std::size_t count = subproblems.size();
    run.tlc_solvers.assign(count, nullptr);
    run.identity_solvers.assign(count, nullptr);
    run.solution_rows.assign(count, {});
    std::size_t longest = 0;
    for (std::size_t s = 0; s < count; ++s) {
        std::vector<int> atoms;
        if (const auto* tlc = dynamic_cast<const TLCSolver*>(subproblems[s].solver)) {
            run.tlc_solvers[s] = tlc;
            atoms = tlc->solution_atoms();
        } else if (const auto* identity = dynamic_cast<const IdentitySolver*>(subproblems[s].solver)) {
            run.identity_solvers[s] = identity;
            atoms = identity->solution_atoms();
        }
        for (int atom : atoms)
            run.solution_rows[s].push_back(entry_of(atom));
        longest = std::max(longest, atoms.size());
    }
    // One buffer sized for the longest solution, three doubles per atom; lists of 6 and 9 atoms
    // give 27 doubles.
    run.solution.assign(3 * longest, 0.0);

    run.unit_rows.assign(geom_units.size(), {});
    for (std::size_t k = 0; k < geom_units.size(); ++k)
        for (int atom : geom_units[k].atoms)
            run.unit_rows[k].push_back(entry_of(atom));

    run.units.assign(geom_units.size(), {});
    run.placements.clear();
    run.neighbours.clear();
    for (std::size_t k = 0; k < geom_units.size(); ++k) {
        const GeomUnit& unit = geom_units[k];
        PartRunTables::Unit& plan = run.units[k];
        const auto s = static_cast<std::size_t>(unit.head);
        // A unit's dependent dihedrals are the records [first_dep, first_dep + num_deps) on
        // link_graph edges into its head subproblem. Only measured ones need rows, stored in
        // dihedral order.
        for (auto [e, end] = boost::in_edges(s, link_graph); e != end; ++e) {
            const LinkProps& props = link_graph[*e];
            for (int r = props.first_dep; r < props.first_dep + props.num_deps; ++r) {
                PartRunTables::Dependent dependent{r, {-1, -1, -1, -1}};
                const DependentDof& record = dep_links.at(static_cast<std::size_t>(r));
                if (record.measure)
                    for (int i = 0; i < 4; ++i)
                        dependent.rows[i] = row_of(record.dihedral[static_cast<std::size_t>(i)]);
                plan.dependent.push_back(dependent);
            }
        }
        // Each build_dag edge into the head is a join. The parent unit is the source's sequence
        // position. The frame transform's two sides give rows in the part (first) and positions in
        // the head's solution list (solution).
        for (auto [e, end] = boost::in_edges(s, build_dag); e != end; ++e) {
            const auto p = boost::source(*e, build_dag);
            PartRunTables::Join join;
            join.transform = build_dag[*e].value;
            join.parent = solver_pack.sequence_positions.at(p);
            const FrameTransform& t = frame_transforms.at(static_cast<std::size_t>(join.transform));
            const int first[4] = {t.polyhedron->centre, t.first_pair.second, t.first_pair.first, t.first_origin};
            const int second[4] = {t.polyhedron->centre, t.second_pair.second, t.second_pair.first, t.second_origin};
            for (int i = 0; i < 4; ++i) {
                join.first[i] = row_of(first[i]);
                join.solution[i] = position_in(run.solution_rows[s], second[i]);
            }
            plan.joins.push_back(join);
        }
        for (int atom : unit.external_atoms)
            plan.external_rows.push_back(entry_of(atom));

        plan.first = static_cast<int>(run.placements.size());
        for (const auto& [atom, pair] : unit.frame_neighbors) {
            const Polyhedron& poly = mol->polyhedra.at(static_cast<std::size_t>(atom));
            PartRunTables::Placement placement;
            placement.centre = row_of(poly.centre);
            placement.a = row_of(pair.first);
            placement.b = row_of(pair.second);
            placement.first = static_cast<int>(run.neighbours.size());
            // When a reference frame names an atom without a unit vector, out_of_range is thrown.
            // The placement is kept with count -1 so the indices stay in order, and the error is
            // raised when generate_conformer reaches it.
            try {
                const Mat3 inverse = Utils::invert_matrix(poly.local_frame(poly.unit_vectors, pair));
                std::copy(&inverse.data()[0], &inverse.data()[0] + 9, placement.inverse_reference);
            } catch (const std::out_of_range&) {
                placement.count = -1;  // the reference frame names an atom without a unit vector
                run.placements.push_back(placement);
                continue;
            }
            const auto& bonds = mol->neighbor_maps.at(static_cast<std::size_t>(poly.centre));
            // Neighbours are all unit-vector atoms of the polyhedron except its centre and the two
            // reference atoms. One missing from the centre's neighbour map gets bond -1.
            for (const auto& [n, u] : poly.unit_vectors.data) {
                if (n == poly.centre || n == pair.first || n == pair.second)
                    continue;
                PartRunTables::Neighbour neighbour;
                neighbour.row = row_of(n);
                const auto bond = bonds.find(n);
                neighbour.bond = bond == bonds.end() ? -1 : bond->second.bond;
                std::copy(u.begin(), u.end(), neighbour.unit);
                run.neighbours.push_back(neighbour);
            }
            placement.count = static_cast<int>(run.neighbours.size()) - placement.first;
            run.placements.push_back(placement);
        }
        plan.count = static_cast<int>(run.placements.size()) - plan.first;
        pair_placements(plan);
    }
    run.mirror.clear();
    // Pointers into part_xyz's stored vectors, which copy_rows_to_part_xyz writes through.
    for (auto& [atom, p] : xyz.data)
        if (atom >= 0 && atom < rows)
            run.mirror.emplace_back(atom, &p[0]);
    run.prepared = true;
}

// Marks adjacent placements k and k + 1 of one unit with with_next when they can run together. In
// a pair, both rotations are built before any write and neighbours are written alternately. So p
// must not write q's centre, reference atoms or any row q writes, and q must not write p's centre.
// Both must also be complete, since the paired path reads bond lengths with no check on the bond
// index. A marked pair skips k + 1.
void CyclicPart::pair_placements(const PartRunTables::Unit& plan) {
    const auto complete = [this](const PartRunTables::Placement& p) {
        if (p.centre < 0 || p.a < 0 || p.b < 0 || p.count < 0)
            return false;
        for (int j = p.first; j < p.first + p.count; ++j) {
            const PartRunTables::Neighbour& n = run.neighbours[static_cast<std::size_t>(j)];
            if (n.row < 0 || n.bond < 0)
                return false;
        }
        return true;
    };
    const auto writes = [this](const PartRunTables::Placement& p, int row) {
        for (int j = p.first; j < p.first + p.count; ++j)
            if (run.neighbours[static_cast<std::size_t>(j)].row == row)
                return true;
        return false;
    };
    const auto end = static_cast<std::size_t>(plan.first + plan.count);
    for (auto k = static_cast<std::size_t>(plan.first); k + 1 < end; ++k) {
        PartRunTables::Placement& p = run.placements[k];
        const PartRunTables::Placement& q = run.placements[k + 1];
        bool apart = !writes(p, q.centre) && !writes(p, q.a) && !writes(p, q.b) && !writes(q, p.centre);
        for (int j = q.first; apart && j < q.first + q.count; ++j)
            apart = !writes(p, run.neighbours[static_cast<std::size_t>(j)].row);
        if (apart && complete(p) && complete(q)) {
            p.with_next = true;
            ++k;
        }
    }
}

// Builds the tables place_part walks: (atom, row) for every fragment atom; the anchor rows, being
// the centre of the middle anchor atom's polyhedron, then the first, third and middle atoms; and,
// for each child DOF, its frame rows and the mol->edge_frames slot it fills. The graph's address
// is kept in children_of.
void CyclicPart::prepare_children(const DependencyGraph& dependency_graph) {
    const Utils::XyzMap& xyz = solver_pack.part_xyz;
    const auto rows = static_cast<int>(check_xyz.matrix.size1());
    const auto row_of = [&xyz, rows](int atom) { return atom >= 0 && atom < rows && xyz.data.count(atom) ? atom : -1; };
    const std::set<int>& atoms = mol->fragment_atom_sets.at(static_cast<std::size_t>(index));

    run.part_atoms.clear();
    for (int a : atoms)
        run.part_atoms.emplace_back(a, row_of(a));
    if (has_incoming) {
        const auto [a0, a1, a2] = anchor_atoms;
        const int frame[4] = {mol->polyhedra.at(static_cast<std::size_t>(a1)).centre, a0, a2, a1};
        for (int i = 0; i < 4; ++i)
            run.anchor_rows[i] = row_of(frame[i]);
    }
    run.children.clear();
    const auto vertex = static_cast<DependencyGraph::vertex_descriptor>(index);
    for (auto [e, end] = boost::in_edges(vertex, dependency_graph); e != end; ++e) {
        const int d = dependency_graph[*e].value;
        const auto [u, v] = dofs->bond_atoms.at(static_cast<std::size_t>(d));
        const auto [k, w] = dofs->side_atoms.at(static_cast<std::size_t>(d));
        // With v outside the fragment, the frame is the centre of u's polyhedron with v, k, v;
        // otherwise it is the centre of v's polyhedron with u, w, u.
        const bool outside = atoms.count(v) == 0;
        const int centre = mol->polyhedra.at(static_cast<std::size_t>(outside ? u : v)).centre;
        const int frame[4] = {centre, outside ? v : u, outside ? k : w, outside ? v : u};
        PartRunTables::ChildLink link;
        for (int i = 0; i < 4; ++i)
            link.rows[i] = row_of(frame[i]);
        link.edge_frame = &mol->edge_frames[d];
        run.children.push_back(link);
    }
    run.children_of = &dependency_graph;
}

// Copies each mirrored row into its part_xyz vector; rows not in mirror are not copied.
void CyclicPart::copy_rows_to_part_xyz() {
    const double* xyz = check_xyz.at(0);
    for (const auto& [row, p] : run.mirror)
        std::copy(xyz + 3 * static_cast<std::size_t>(row), xyz + 3 * static_cast<std::size_t>(row) + 3, p);
}
