// Cyclic part at run time: binding to molecule-level DOFs, attach, conformer generation and placement.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cyclic_part/cyclic_part.h"
#include "utils/errors.h"
#include "utils/frame_arrays.h"
#include "utils/pyrepr.h"

namespace py = pybind11;

namespace {

constexpr double pi = 3.141592653589793;

// Negates columns 0 and 2 in all four rows and keeps columns 1 and 3. If the first three columns
// hold a right-handed basis, this is a half turn about the second axis, and the determinant is
// unchanged so handedness is kept. place_part applies it to the entry frame of a part with an
// incoming link.
Mat4 flipped(Mat4 m) {
    for (int i = 0; i < 4; ++i) {
        m(i, 0) = -m(i, 0);
        m(i, 2) = -m(i, 2);
    }
    return m;
}

// Python tuple of a dihedral's four atoms, used only to format the error messages of
// bind_continuous_dofs.
py::tuple quad_tuple(const AtomQuad& q) { return py::make_tuple(q[0], q[1], q[2], q[3]); }

// A row of the working coordinates; -1 marks an atom that part_xyz lacks.
[[noreturn]] void absent_atom() { throw std::out_of_range("map::at"); }

// Pointer to row `row` of a packed array of three doubles per row; for example, row 4 starts at
// xyz + 12. The size_t cast keeps the product out of int arithmetic. A negative row throws
// std::out_of_range, the type std::map::at throws, so an atom without a row fails the way a
// missing map key does.
inline double* at_row(double* xyz, int row) {
    if (row < 0)
        absent_atom();
    return xyz + 3 * static_cast<std::size_t>(row);
}

// Read-only twin of the overload above, with the same check on negative rows.
inline const double* at_row(const double* xyz, int row) {
    if (row < 0)
        absent_atom();
    return xyz + 3 * static_cast<std::size_t>(row);
}

// Copies the three doubles of a row into a Vec3; a negative row throws as at_row does.
inline Vec3 vec_at(const double* xyz, int row) {
    const double* p = at_row(xyz, row);
    return make_vec3(p[0], p[1], p[2]);
}

#ifdef __SSE2__
// Puts coordinate i of two points in one register. _mm_set_pd takes the high lane first, so p[0]
// goes to the low lane and p[1] to the high one. Every packed routine here keeps that order, with
// lane 0 for the first placement.
inline __m128d lanes_of(const double* const p[2], int i) { return _mm_set_pd(p[1][i], p[0][i]); }

// Frames::frame3 of (centre, a, b) times the inverse reference, as Frames::multiply3 gives it,
// for two placements at once, one per lane: the operations of the scalar helpers in their order,
// so each lane has the scalar result's bits.
void two_rotations(const double* const centre[2], const double* const a[2], const double* const b[2],
                   const double* const inverse[2], __m128d r[9]) {
    const __m128d zero = _mm_setzero_pd();
    // All bits but the sign bit; and-ing with it gives the absolute value of each lane.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    // Euclidean length per lane, summing the squares of x, y and z into zero in that order.
    const auto norm = [zero, magnitude](const __m128d* v) {
        __m128d t = zero;
        for (int i = 0; i < 3; ++i) {
            const __m128d u = _mm_and_pd(v[i], magnitude);
            t = _mm_add_pd(t, _mm_mul_pd(u, u));
        }
        return _mm_sqrt_pd(t);
    };
    // Gram–Schmidt frame per lane. e1 is a - centre made unit; e2 is b - centre with its e1 part
    // removed, made unit; e3 = e1 × e2 completes a right-handed orthonormal basis. If a equals the
    // centre, or b lies on the line through centre and a, a norm is zero and that lane comes out
    // as NaN or infinity, with no error raised.
    __m128d e1[3], e2[3], e3[3];
    for (int i = 0; i < 3; ++i) {
        const __m128d c = lanes_of(centre, i);
        e1[i] = _mm_sub_pd(lanes_of(a, i), c);
        e2[i] = _mm_sub_pd(lanes_of(b, i), c);
    }
    const __m128d n1 = norm(e1);
    for (int i = 0; i < 3; ++i)
        e1[i] = _mm_div_pd(e1[i], n1);
    __m128d s = zero;
    for (int i = 0; i < 3; ++i)
        s = _mm_add_pd(s, _mm_mul_pd(e1[i], e2[i]));
    for (int i = 0; i < 3; ++i)
        e2[i] = _mm_sub_pd(e2[i], _mm_mul_pd(s, e1[i]));
    const __m128d n2 = norm(e2);
    for (int i = 0; i < 3; ++i)
        e2[i] = _mm_div_pd(e2[i], n2);
    e3[0] = _mm_sub_pd(_mm_mul_pd(e1[1], e2[2]), _mm_mul_pd(e1[2], e2[1]));
    e3[1] = _mm_sub_pd(_mm_mul_pd(e1[2], e2[0]), _mm_mul_pd(e1[0], e2[2]));
    e3[2] = _mm_sub_pd(_mm_mul_pd(e1[0], e2[1]), _mm_mul_pd(e1[1], e2[0]));
    // r = [e1 e2 e3] times the inverse reference, both row-major: r[3i+j] = e1[i]·inv[j] +
    // e2[i]·inv[3+j] + e3[i]·inv[6+j], with the basis vectors as the columns of the current frame.
    // Each sum starts from zero.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            __m128d t = _mm_add_pd(zero, _mm_mul_pd(e1[i], lanes_of(inverse, j)));
            t = _mm_add_pd(t, _mm_mul_pd(e2[i], lanes_of(inverse, 3 + j)));
            r[3 * i + j] = _mm_add_pd(t, _mm_mul_pd(e3[i], lanes_of(inverse, 6 + j)));
        }
}

// Frames::place3 for one neighbour of each of two placements, one per lane.
void two_places(const __m128d r[9], const double* const unit[2], __m128d length, const double* const centre[2],
                double* const out[2]) {
    // Per lane, out = centre + length · (r · unit), with r row-major. For example, with r the
    // identity, unit (1,0,0) and length 1.5, the atom lands 1.5 along x from the centre. The low
    // lane is stored to out[0] and the high lane to out[1].
    const __m128d zero = _mm_setzero_pd();
    for (int i = 0; i < 3; ++i) {
        __m128d t = _mm_add_pd(zero, _mm_mul_pd(r[3 * i], lanes_of(unit, 0)));
        t = _mm_add_pd(t, _mm_mul_pd(r[3 * i + 1], lanes_of(unit, 1)));
        t = _mm_add_pd(t, _mm_mul_pd(r[3 * i + 2], lanes_of(unit, 2)));
        const __m128d p = _mm_add_pd(lanes_of(centre, i), _mm_mul_pd(length, t));
        _mm_storel_pd(out[0] + i, p);
        _mm_storeh_pd(out[1] + i, p);
    }
}
#endif

}  // namespace

// Links each exposed cyclic dihedral to the one molecule-level DOF in [first, first + count) that
// describes it; relink runs first on every call, even when nothing is exposed. A dihedral (a, b,
// c, d) matches a DOF with bond atoms (c, b) and side atoms (d, a), the same torsion written from
// the other end. No match or two matches fails. The match goes to cp_to_mol, and also to
// cp_to_free_mol when that DOF is free.
void CyclicPart::bind_continuous_dofs(int first, int count) {
    relink(cyclic_dofs.values.data(), solver_pack.tlc_solvers, solver_pack.identity_solvers);
    if (cyclic_dofs.num_exposed <= 0) {
        cyclic_dofs.mol_values = nullptr;
        return;
    }
    // Base of the molecule's DOF values, into which the molecule-level indices stored below are
    // offsets; .at(0) throws if the molecule holds no values.
    cyclic_dofs.mol_values = &dofs->values.at(0);
    for (int i = 0; i < cyclic_dofs.size(); ++i) {
        if (!cyclic_dofs.exposed[static_cast<std::size_t>(i)])
            continue;
        const auto [a, b, c, d] = cyclic_dofs.dihedrals[static_cast<std::size_t>(i)];
        const auto repr = [&] { return Utils::py_repr(quad_tuple(cyclic_dofs.dihedrals[static_cast<std::size_t>(i)])); };
        // With an empty range nothing can match, so the first exposed dihedral fails here.
        if (count <= 0)
            Utils::fail("Exposed CP-DOF {} was not assigned at MOL-level", repr());
        int match = -1;
        for (int j = first; j < first + count; ++j) {
            const auto sides = dofs->side_atoms.at(static_cast<std::size_t>(j));
            const auto bond = dofs->bond_atoms.at(static_cast<std::size_t>(j));
            if (bond == std::make_pair(c, b) && sides == std::make_pair(d, a)) {
                if (match != -1)
                    Utils::fail("Attempting to bind several MOL-level dofs to one dihedral {}", repr());
                match = j;
            }
        }
        if (match == -1)
            Utils::fail("Exposed CP-DOF {} was not assigned at MOL-level", repr());
        cyclic_dofs.cp_to_mol[i] = match;
        if (dofs->free_flags.at(static_cast<std::size_t>(match)))
            cyclic_dofs.cp_to_free_mol[i] = match;
    }
}

// Atom sets of the subproblems with method 1, in subproblem order, skipping empty ones; these are
// the sets bind_discrete_dofs matches against molecule-level discrete DOFs.
std::vector<std::set<int>> CyclicPart::get_tlc_atom_sets() const {
    std::vector<std::set<int>> sets;
    for (const CyclicSubproblem& s : subproblems)
        if (s.method == 1) {
            std::set<int> atoms = s.solver->get_atoms();
            if (!atoms.empty())
                sets.push_back(std::move(atoms));
        }
    return sets;
}

// Each method-1 subproblem with a non-empty atom set must find exactly one molecule-level discrete
// DOF in [first, first + count) with an equal atom set, and its index goes to discrete_index. The
// second loop then points every subproblem whose method is not 0 at its slot of the molecule's
// discrete values. Such a subproblem must therefore hold a TLCSolver and have a discrete_index
// entry.
void CyclicPart::bind_discrete_dofs(int first, int count) {
    if (cyclic_dofs.num_tlc <= 0) {
        cyclic_dofs.mol_discrete_values = nullptr;
    } else {
        cyclic_dofs.mol_discrete_values = &discrete_dofs->values.at(0);
        for (std::size_t i = 0; i < subproblems.size(); ++i) {
            if (subproblems[i].method != 1)
                continue;
            const std::set<int> atoms = subproblems[i].solver->get_atoms();
            if (atoms.empty())
                continue;
            int match = -1;
            for (int j = first; j < first + count; ++j)
                if (discrete_dofs->atom_sets.at(static_cast<std::size_t>(j)) == atoms) {
                    if (match != -1)
                        Utils::fail("Attempting to bind several MOL-level discrete dofs to one set of atoms {}",
                                    Utils::py_repr(atoms));
                    match = j;
                }
            if (count <= 0 || match == -1)
                Utils::fail("Discrete CP-DOF was not assigned at MOL-level. Atoms={}", Utils::py_repr(atoms));
            cyclic_dofs.discrete_index[static_cast<int>(i)] = match;
        }
    }
    for (std::size_t i = 0; i < subproblems.size(); ++i)
        if (subproblems[i].method != 0) {
            auto* solver = dynamic_cast<TLCSolver*>(subproblems[i].solver);
            if (solver == nullptr)
                Utils::fail("Solvertype and provided solver instance do not match");
            // The solver reads its discrete choice through this pointer, so later changes to the
            // molecule's discrete values reach it without binding again.
            solver->discrete_value = cyclic_dofs.mol_discrete_values + cyclic_dofs.discrete_index.at(static_cast<int>(i));
        }
}

// Turns the bindings into lists of free-parameter positions. part_ps covers the whole part, each
// subproblem's implicated_ps comes from its own block of CP-DOFs, and each geometric unit's lists
// come from its head subproblem. generate_conformer copies a unit's lists into mol->failed_ps and
// mol->failed_discrete_ps when its overlap check fails. Reads the maps filled by
// bind_continuous_dofs and bind_discrete_dofs.
void CyclicPart::map_free_dofs() {
    part_ps.clear();
    for (const auto& [cp, m] : cyclic_dofs.cp_to_free_mol)
        part_ps.push_back(dofs->free_positions.at(m));
    part_ps.shrink_to_fit();
    part_discrete_ps.clear();
    for (const auto& item : cyclic_dofs.discrete_index)
        part_discrete_ps.push_back(item.second);
    part_discrete_ps.shrink_to_fit();

    for (std::size_t i = 0; i < subproblems.size(); ++i) {
        CyclicSubproblem& s = subproblems[i];
        s.implicated_ps.clear();
        // Subproblem i owns CP-DOF indices [offsets[i], block_end(i)). Only kind_free entries
        // count, and each needs a free molecule-level DOF or cp_to_free_mol.at throws.
        const int begin = cyclic_dofs.offsets.at(i), end = cyclic_dofs.block_end(static_cast<int>(i));
        for (int k = begin; k < end; ++k)
            if (cyclic_dofs.kinds.at(static_cast<std::size_t>(k)) == CyclicDofs::kind_free)
                s.implicated_ps.push_back(dofs->free_positions.at(cyclic_dofs.cp_to_free_mol.at(k)));
        s.implicated_ps.shrink_to_fit();
        s.implicated_discrete_ps.clear();
        if (s.method != 0)
            s.implicated_discrete_ps.push_back(cyclic_dofs.discrete_index.at(static_cast<int>(i)));
        s.implicated_discrete_ps.shrink_to_fit();
        s.solver->implicated_ps = s.implicated_ps;
        s.solver->implicated_discrete_ps = s.implicated_discrete_ps;
    }
    for (GeomUnit& unit : geom_units) {
        const CyclicSubproblem& head = subproblems.at(static_cast<std::size_t>(unit.head));
        unit.implicated_ps = head.implicated_ps;
        unit.implicated_discrete_ps = head.implicated_discrete_ps;
        // A head with no parameters of its own gives the unit the concatenation of all its member
        // subproblems' lists, in member order.
        if (unit.implicated_ps.empty() && unit.implicated_discrete_ps.empty())
            for (int member : unit.subproblems) {
                const CyclicSubproblem& s = subproblems.at(static_cast<std::size_t>(member));
                unit.implicated_ps.insert(unit.implicated_ps.end(), s.implicated_ps.begin(), s.implicated_ps.end());
                unit.implicated_discrete_ps.insert(unit.implicated_discrete_ps.end(), s.implicated_discrete_ps.begin(),
                                                   s.implicated_discrete_ps.end());
            }
    }
}

// Binds the part to its vertex in the dependency graph, numbered by the fragment index; the first
// call fixes index and later calls must pass the same one. The two Python handles are not read.
// Out-edges are counted as parents: none makes the part a root, one gives the incoming DOF, more
// fails. The part's bonds are then stamped in the neighbour maps, and the run and child tables are
// rebuilt.
void CyclicPart::attach(const py::handle&, const py::handle&, const DependencyGraph& dependency_graph, int index_) {
    if (index == -1)
        index = index_;
    if (index != index_)
        Utils::fail("Mismatch of indices given by MOL: this->index={} but got {}", index, index_);
    const auto rows = static_cast<int>(check_xyz.matrix.size1());
    // Zeroes, in part_xyz and in check_xyz, every atom with a unit vector on the polyhedra of the
    // last unit's frame_neighbors. operator[] creates absent part_xyz entries, and check_xyz rows
    // are touched only when in range.
    if (!geom_units.empty())
        for (const auto& item : geom_units.back().frame_neighbors)
            for (const auto& vector : mol->polyhedra.at(static_cast<std::size_t>(item.first)).unit_vectors.data) {
                solver_pack.part_xyz.data[vector.first] = make_vec3(0.0, 0.0, 0.0);
                if (vector.first >= 0 && vector.first < rows)
                    std::fill(check_xyz.at(vector.first), check_xyz.at(vector.first) + 3, 0.0);
            }

    const std::set<int>& atoms = mol->fragment_atom_sets.at(static_cast<std::size_t>(index));
    const auto vertex = static_cast<DependencyGraph::vertex_descriptor>(index);
    const auto parents = boost::out_degree(vertex, dependency_graph);
    if (parents == 0) {
        has_incoming = false;
    } else if (parents == 1) {
        const int d = dependency_graph[*boost::out_edges(vertex, dependency_graph).first].value;
        const auto [u, v] = dofs->bond_atoms.at(static_cast<std::size_t>(d));
        const auto [k, w] = dofs->side_atoms.at(static_cast<std::size_t>(d));
        has_incoming = true;
        // Anchor (x, y, z) is (v, u, k) when v lies outside the fragment, else (u, v, w).
        // prepare_children builds the entry frame from the centre of y's polyhedron with x, z and
        // y.
        anchor_atoms = atoms.count(v) == 0 ? std::array<int, 3>{v, u, k} : std::array<int, 3>{u, v, w};
    } else {
        Utils::fail("Experiencing problems with the tree");
    }

    // Marks bond a–b with this fragment in both atoms' neighbour maps; .at throws if either atom
    // is not listed as a neighbour of the other.
    const auto stamp = [this](int a, int b) {
        mol->neighbor_maps.at(static_cast<std::size_t>(a)).at(b).fragment = index;
        mol->neighbor_maps.at(static_cast<std::size_t>(b)).at(a).fragment = index;
    };
    // Stamped bonds are every edge of graph, every bond from a node of graph to an atom of the
    // fragment, and the bond of each child DOF (the in-edges of the vertex).
    for (py::handle edge : graph.attr("edges")) {
        const auto [a, b] = edge.cast<std::pair<int, int>>();
        stamp(a, b);
    }
    for (py::handle node : graph.attr("nodes")) {
        const int a = node.cast<int>();
        for (const auto& item : mol->neighbor_maps.at(static_cast<std::size_t>(a)))
            if (atoms.count(item.first))
                stamp(a, item.first);
    }
    for (auto [e, end] = boost::in_edges(vertex, dependency_graph); e != end; ++e) {
        const auto [u, v] = dofs->bond_atoms.at(static_cast<std::size_t>(dependency_graph[*e].value));
        stamp(u, v);
    }
    // prepare_run must come before prepare_children: it may add part_xyz entries, and
    // prepare_children only gives rows to atoms present there.
    prepare_run();
    prepare_children(dependency_graph);
}

// Runs attach again with the stored index, so the index check passes.
void CyclicPart::reattach(const py::handle& graph_module, const py::handle& graph_,
                          const DependencyGraph& dependency_graph) {
    attach(graph_module, graph_, dependency_graph, index);
}

// Builds one conformer, unit by unit, in check_xyz's rows, in geom_units order, so each unit sees
// the rows earlier units wrote. Returns 0 on success and the head solver's status when that is
// non-zero. Returns 3 when a unit's overlap check fails, after storing that unit's parameter lists
// in mol->failed_ps and mol->failed_discrete_ps.
int CyclicPart::generate_conformer() {
    if (!run.prepared)
        prepare_run();
    // Copies the current values of the bound free molecule-level DOFs into the CP-DOF values the
    // solvers read.
    for (const auto& [cp, m] : run.free_values)
        cyclic_dofs.values[static_cast<std::size_t>(cp)] = cyclic_dofs.mol_values[m];

    // xyz is the base of check_xyz's rows, used as one packed array of three doubles per row.
    double* xyz = check_xyz.at(0);
    // part_xyz takes the rows' values once the call wrote any, however the call ends.
    struct CopyBack {
        CyclicPart& part;
        bool written = false;
        // Runs on every exit, including early returns and exceptions from fail or a missing row,
        // so rows written before a failure also reach part_xyz.
        ~CopyBack() {
            if (written)
                part.copy_rows_to_part_xyz();
        }
    } copy_back{*this};

    for (std::size_t k = 0; k < geom_units.size(); ++k) {
        GeomUnit& unit = geom_units[k];
        const PartRunTables::Unit& plan = run.units[k];
        // Shared dihedrals this sub-problem takes over from the sub-problems it is linked to.
        for (const PartRunTables::Dependent& dependent : plan.dependent) {
            const DependentDof& record = dep_links[static_cast<std::size_t>(dependent.record)];
            double value;
            // A measured dependent reads the torsion from the current rows, taking its four rows
            // in reverse order; otherwise it copies the value behind record.source.
            if (record.measure) {
                const int* r = dependent.rows;
                value = Utils::get_dihedral(vec_at(xyz, r[3]), vec_at(xyz, r[2]), vec_at(xyz, r[1]), vec_at(xyz, r[0]));
            } else {
                value = *record.source;
            }
            // After the offset, the value is wrapped into [-pi, pi] by whole turns: 3.5 becomes
            // 3.5 - 2pi ≈ -2.78, and -4 becomes -4 + 2pi ≈ 2.28.
            value += record.offset;
            if (value < -pi)
                while (value < -pi)
                    value += 2.0 * pi;
            else
                while (value > pi)
                    value -= 2.0 * pi;
            *record.target = value;
        }

        const auto s = static_cast<std::size_t>(unit.head);
        CyclicSubproblem& head = subproblems[s];
        // A non-zero status ends the call at once, and later units are not built.
        const int status = head.solver->find_solution(head.mol);
        if (status != 0)
            return status;
        // The head solver writes three doubles per solution atom into the shared buffer, in its
        // solution_atoms order; a head of neither solver kind writes nothing.
        double* solution = run.solution.data();
        if (run.tlc_solvers[s])
            run.tlc_solvers[s]->write_solution_rows(solution);
        else if (run.identity_solvers[s])
            run.identity_solvers[s]->write_solution_rows(solution);
        // Joins run before the solution is copied into the rows, so frame a still sees the part as
        // built so far. The transform x from carrier(a, b) is then applied in place to every row
        // of the parent unit.
        for (const PartRunTables::Join& join : plan.joins) {
            if (geom_units[static_cast<std::size_t>(join.parent)].exit_subproblem == -1)
                Utils::fail("Incoming node was not assigned");
            // The parent unit, built in the frame at the link atom of the part so far, moves to
            // the same frame in the new solution.
            Mat4 a, b;
            // f holds rows of the part. g holds positions in the head's solution list, read from
            // the buffer, and -1 there throws.
            const int* f = join.first;
            Frames::frame4(at_row(xyz, f[0]), at_row(xyz, f[1]), at_row(xyz, f[2]), at_row(xyz, f[3]), &a.data()[0]);
            const int* g = join.solution;
            Frames::frame4(at_row(solution, g[0]), at_row(solution, g[1]), at_row(solution, g[2]),
                           at_row(solution, g[3]), &b.data()[0]);
            const Mat4 x = frame_transforms[static_cast<std::size_t>(join.transform)].carrier(a, b);
            copy_back.written = true;
            for (int row : run.unit_rows[static_cast<std::size_t>(join.parent)]) {
                double* p = at_row(xyz, row);
                // apply4 reads a copy, so its input and output never overlap.
                const double old[3] = {p[0], p[1], p[2]};
                Frames::apply4(&x.data()[0], old, p);
            }
        }
        const std::vector<int>& solution_rows = run.solution_rows[s];
        copy_back.written = true;
        // Solution atom i goes to row solution_rows[i]. prepare_run created these rows, so only an
        // atom outside check_xyz gives -1 and throws.
        for (std::size_t i = 0; i < solution_rows.size(); ++i)
            std::copy(solution + 3 * i, solution + 3 * i + 3, at_row(xyz, solution_rows[i]));
        // External atoms' coordinates are saved before neighbour placement and put back after the
        // overlap check. The check sees what placement wrote to them, but they leave the unit with
        // their earlier values.
        if (unit.has_external)
            for (std::size_t i = 0; i < plan.external_rows.size(); ++i)
                unit.external_xyz[i] = vec_at(xyz, plan.external_rows[i]);
        place_neighbours(plan, xyz);
        const bool clear = unit.checker.check_overlaps(check_xyz);
        if (unit.has_external)
            for (std::size_t i = 0; i < plan.external_rows.size(); ++i)
                std::copy(unit.external_xyz[i].begin(), unit.external_xyz[i].end(), at_row(xyz, plan.external_rows[i]));
        if (!clear) {
            mol->failed_ps = unit.implicated_ps;
            mol->failed_discrete_ps = unit.implicated_discrete_ps;
            return 3;
        }
    }
    return 0;
}

// For each placement, the frame from the centre and its two reference atoms, times the inverse
// reference frame, gives a rotation r. Each neighbour then goes to centre + bond length · (r ·
// unit vector). With SSE2, a pair marked with_next by pair_placements is done at once.
void CyclicPart::place_neighbours(const PartRunTables::Unit& plan, double* xyz) const {
    // Every atom of the unit places its other neighbours from its two lowest unit neighbours,
    // in the order of frame_neighbors (a later atom may read what an earlier one placed).
    const auto place = [this, xyz](const PartRunTables::Placement& placement, const double* r) {
        const double* centre = at_row(xyz, placement.centre);
        for (int j = placement.first; j < placement.first + placement.count; ++j) {
            const PartRunTables::Neighbour& neighbour = run.neighbours[static_cast<std::size_t>(j)];
            // A neighbour with no bond to the centre throws like an absent row.
            if (neighbour.bond < 0)
                absent_atom();
            const double length = mol->bond_lengths[static_cast<std::size_t>(neighbour.bond)];
            Frames::place3(r, neighbour.unit, length, centre, at_row(xyz, neighbour.row));
        }
    };
    for (int i = plan.first; i < plan.first + plan.count; ++i) {
        const PartRunTables::Placement& placement = run.placements[static_cast<std::size_t>(i)];
#ifdef __SSE2__
        if (placement.with_next) {
            // Two placements whose frames do not depend on each other: their rotations together.
            const PartRunTables::Placement& next = run.placements[static_cast<std::size_t>(i) + 1];
            const double* const centre[2] = {at_row(xyz, placement.centre), at_row(xyz, next.centre)};
            const double* const a[2] = {at_row(xyz, placement.a), at_row(xyz, next.a)};
            const double* const b[2] = {at_row(xyz, placement.b), at_row(xyz, next.b)};
            const double* const inverse[2] = {placement.inverse_reference, next.inverse_reference};
            __m128d r[9];
            two_rotations(centre, a, b, inverse, r);
            // Their neighbours side by side, then the rest of the one with more, scalar.
            const int common = std::min(placement.count, next.count);
            for (int j = 0; j < common; ++j) {
                const PartRunTables::Neighbour& n0 = run.neighbours[static_cast<std::size_t>(placement.first + j)];
                const PartRunTables::Neighbour& n1 = run.neighbours[static_cast<std::size_t>(next.first + j)];
                const double* const unit[2] = {n0.unit, n1.unit};
                const __m128d length = _mm_set_pd(mol->bond_lengths[static_cast<std::size_t>(n1.bond)],
                                                  mol->bond_lengths[static_cast<std::size_t>(n0.bond)]);
                double* const out[2] = {at_row(xyz, n0.row), at_row(xyz, n1.row)};
                two_places(r, unit, length, centre, out);
            }
            // For example, counts 3 and 1 place one neighbour of each in lanes. The first
            // placement's last two then follow from first + 1, using the low lane's rotation; the
            // high lane is used when next is the longer one.
            if (placement.count != next.count) {
                const PartRunTables::Placement& longer = placement.count > next.count ? placement : next;
                double rest[9];
                for (int k = 0; k < 9; ++k)
                    rest[k] = placement.count > next.count ? _mm_cvtsd_f64(r[k])
                                                           : _mm_cvtsd_f64(_mm_unpackhi_pd(r[k], r[k]));
                PartRunTables::Placement tail = longer;
                tail.first += common;
                tail.count -= common;
                place(tail, rest);
            }
            // Skips next, which is already placed.
            ++i;
            continue;
        }
#endif
        const double* centre = at_row(xyz, placement.centre);
        double current[9], r[9];
        Frames::frame3(centre, at_row(xyz, placement.a), at_row(xyz, placement.b), current);
        // A placement whose reference frame could not be inverted (count -1) throws here, when it
        // is reached, rather than when the tables were built.
        if (placement.count < 0)
            absent_atom();
        Frames::multiply3(current, placement.inverse_reference, r);
        place(placement, r);
    }
}

// Expresses the part in its entry frame. Every fragment atom's coordinates go to mol->local_coords
// through the inverse of that frame, and each child DOF's edge frame becomes that inverse times
// the child's frame. A root part uses the identity; otherwise the frame is built at the anchor
// rows and flipped.
void CyclicPart::place_part(const DependencyGraph& dependency_graph) {
    // Child tables are tied to the graph's address, so a different graph object rebuilds them.
    if (run.children_of != &dependency_graph)
        prepare_children(dependency_graph);
    const double* xyz = check_xyz.at(0);
    Mat4 entry = ublas::identity_matrix<double>(4);
    if (has_incoming) {
        const int* f = run.anchor_rows;
        Frames::frame4(at_row(xyz, f[0]), at_row(xyz, f[1]), at_row(xyz, f[2]), at_row(xyz, f[3]), &entry.data()[0]);
        entry = flipped(entry);
    }
    const Mat4 inverse = Utils::invert_matrix(entry);
    for (const auto& [a, row] : run.part_atoms) {
        const double* p = at_row(xyz, row);
        double* local = mol->local_coords.at(a);
        // All four components of inverse times (p, 1) are written.
        for (int i = 0; i < 4; ++i)
            local[i] = inverse(i, 0) * p[0] + inverse(i, 1) * p[1] + inverse(i, 2) * p[2] + inverse(i, 3);
    }
    for (const PartRunTables::ChildLink& link : run.children) {
        Mat4 child;
        const int* f = link.rows;
        Frames::frame4(at_row(xyz, f[0]), at_row(xyz, f[1]), at_row(xyz, f[2]), at_row(xyz, f[3]), &child.data()[0]);
        *link.edge_frame = Frames::multiply(inverse, child);
    }
}
