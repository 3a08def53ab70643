// Cyclic part build: bond types, sub-problems from the strategy module, solvers and CP-DOFs.
#include "cyclic_part/cyclic_part.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace py = pybind11;

namespace {

// The strategy module's output must describe one connected set of sub-problems built once each;
// otherwise the build or the first conformer would fail with an internal error.
void validate_strategy(const std::vector<int>& sequence, int n, const std::vector<std::pair<int, int>>& links) {
    // Sorting a copy and comparing it with 0..n-1 catches both repeats and gaps: for n = 3, the
    // sequence {2, 0, 0} sorts to {0, 0, 2}, which differs from {0, 1, 2}. A negative n is clamped
    // to an empty expected list.
    std::vector<int> sorted = sequence;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> expected(static_cast<std::size_t>(std::max(n, 0)));
    std::iota(expected.begin(), expected.end(), 0);
    if (sorted != expected)
        Utils::fail("The strategy module's build sequence {} is not a permutation of the {} sub-problems",
                    Utils::py_repr(sequence), n);
    // Union-find over the sub-problems: every sub-problem starts as its own root.
    std::vector<int> root(expected);
    const auto find = [&root](int x) {
        // Path halving: each node visited on the way up is repointed at its grandparent, which
        // keeps later lookups short.
        while (root[static_cast<std::size_t>(x)] != x)
            x = root[static_cast<std::size_t>(x)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(x)])];
        return x;
    };
    for (const auto& [u, v] : links) {
        // The range check must come before find, because find indexes root directly.
        if (u < 0 || v < 0 || u >= n || v >= n)
            Utils::fail("The strategy module's sub-problem graph links {} and {}, but the sub-problems are 0 to {}", u,
                        v, n - 1);
        // Union by attaching u's root under v's root, with no rank; duplicate or self links are
        // harmless.
        root[static_cast<std::size_t>(find(u))] = find(v);
    }
    // The graph is connected when every sub-problem shares sub-problem 0's root. For n of 0 or 1
    // the loop does not run and nothing fails.
    for (int i = 1; i < n; ++i)
        if (find(i) != find(0))
            Utils::fail("The strategy module's sub-problem {} is not linked to sub-problem 0: the sub-problems of one "
                        "ring system must be connected",
                        i);
}

}  // namespace

// Only stores the inputs; build_part fills in the sub-problems, solvers and CP-DOFs.
CyclicPart::CyclicPart(MolData* mol_, Dofs* dofs_, DiscreteDofs* discrete_dofs_, py::object graph_,
                       std::string source_name_)
    : GenericFragment(mol_, dofs_, discrete_dofs_), graph(std::move(graph_)), source_name(std::move(source_name_)) {}

// Member-wise copy first. The copied sub-problems, solvers and records still point into other's
// storage until relink rewrites them.
CyclicPart::CyclicPart(const CyclicPart& other)
    : GenericFragment(other), graph(other.graph), link_graph(other.link_graph), build_dag(other.build_dag),
      anchor_atoms(other.anchor_atoms), has_incoming(other.has_incoming), build_sequence(other.build_sequence),
      solver_pack(other.solver_pack), cyclic_dofs(other.cyclic_dofs), subproblems(other.subproblems),
      geom_units(other.geom_units), dep_links(other.dep_links), frame_transforms(other.frame_transforms),
      part_ps(other.part_ps), part_discrete_ps(other.part_discrete_ps), index(other.index),
      source_name(other.source_name), check_xyz(other.check_xyz), run(other.run) {
    // Passes other's values array and solver vectors, so each pointer is recognised by its address
    // there and redirected to the same element here.
    relink(other.cyclic_dofs.values.data(), other.solver_pack.tlc_solvers, other.solver_pack.identity_solvers);
}

CyclicPart::CyclicPart(CyclicPart&& other) noexcept
    : GenericFragment(other), graph(std::move(other.graph)), link_graph(std::move(other.link_graph)),
      build_dag(std::move(other.build_dag)), anchor_atoms(other.anchor_atoms), has_incoming(other.has_incoming),
      build_sequence(std::move(other.build_sequence)), solver_pack(std::move(other.solver_pack)),
      cyclic_dofs(std::move(other.cyclic_dofs)), subproblems(std::move(other.subproblems)),
      geom_units(std::move(other.geom_units)), dep_links(std::move(other.dep_links)),
      frame_transforms(std::move(other.frame_transforms)), part_ps(std::move(other.part_ps)),
      part_discrete_ps(std::move(other.part_discrete_ps)), index(other.index),
      source_name(std::move(other.source_name)), check_xyz(std::move(other.check_xyz)), run(std::move(other.run)) {
    // Vector and map storage moved along, so only pointers to the part's own members change.
    relink(cyclic_dofs.values.data(), solver_pack.tlc_solvers, solver_pack.identity_solvers);
}

// Needs values, tlc and identity to be the storage the current pointers were taken from; after a
// move these are the part's own, and each rewrite maps a pointer onto itself.
void CyclicPart::relink(const double* values, const std::vector<TLCSolver>& tlc,
                        const std::vector<IdentitySolver>& identity) {
    double* own = cyclic_dofs.values.data();
    // Rebases a pointer by its offset from the old values array; for example, values + 3 becomes
    // own + 3. A null pointer stays null.
    const auto moved = [values, own](double* p) { return p == nullptr ? nullptr : own + (p - values); };
    for (CyclicSubproblem& s : subproblems) {
        s.cyclic_dofs = &cyclic_dofs;
        // A solver pointer is matched by address against the old solver vectors and replaced by
        // the element at the same index in this part's vectors.
        for (std::size_t i = 0; i < tlc.size(); ++i)
            if (s.solver == static_cast<const AbstractSolver*>(&tlc[i]))
                s.solver = &solver_pack.tlc_solvers[i];
        for (std::size_t i = 0; i < identity.size(); ++i)
            if (s.solver == static_cast<const AbstractSolver*>(&identity[i]))
                s.solver = &solver_pack.identity_solvers[i];
    }
    for (TLCSolver& s : solver_pack.tlc_solvers)
        s.cp_values = moved(s.cp_values);
    for (IdentitySolver& s : solver_pack.identity_solvers)
        s.cp_values = moved(s.cp_values);
    // Dependent-DOF records keep their source and target CP-DOF slots and read coordinates from
    // this part's part_xyz.
    for (DependentDof& d : dep_links) {
        d.target = moved(d.target);
        d.source = moved(d.source);
        d.xyz = &solver_pack.part_xyz;
    }
    for (FrameTransform& t : frame_transforms)
        t.coords = &solver_pack.part_xyz;
    run.prepared = false;  // the tables point at the solvers
}

void CyclicPart::build_part(const py::handle& graph_module, const py::handle& strategy_module) {
    // Tags each part-graph edge with the molecule's bond type, found through the bond index in
    // neighbor_maps; .at throws for a pair the molecule does not bond.
    for (py::handle edge : graph.attr("edges")) {
        const auto [a, b] = edge.cast<std::pair<int, int>>();
        const int bond = mol->neighbor_maps.at(static_cast<std::size_t>(a)).at(b).bond;
        graph[py::int_(a)][py::int_(b)]["type"] = py::int_(mol->bond_types.at(static_cast<std::size_t>(bond)));
    }

    const py::object ig = strategy_module.attr("generate_ig")(graph);
    py::list requested;
    // A copy: has_edge may run Python code that replaces the molecule's request list.
    const auto requests = dofs->requested_dofs;
    // Only requests whose two atoms are bonded in the part graph go to the strategy module, as
    // tuples.
    for (const auto& [a, b] : requests)
        if (graph.attr("has_edge")(a, b).cast<bool>())
            requested.append(py::make_tuple(a, b));
    // get_strategy's result is the build sequence itself: a list of sub-problem numbers.
    const py::object strategy = strategy_module.attr("get_strategy")(ig, py::str(source_name), requested,
                                                                      py::bool_(dofs->best_sequence_required));
    build_sequence = strategy.cast<std::vector<int>>();
    // process_seq yields the sub-problem graph G: its nodes carry each sub-problem's ikprob and
    // linking_bonds, and its edges are the links.
    const py::object G = strategy_module.attr("process_seq")(strategy, ig, requested);
    const int n = G.attr("number_of_nodes")().cast<int>();
    std::vector<std::pair<int, int>> links;
    for (py::handle edge : G.attr("edges"))
        links.push_back(edge.cast<std::pair<int, int>>());
    // Validation runs before anything below indexes vectors by sub-problem number.
    validate_strategy(build_sequence, n, links);
    const auto count = static_cast<std::size_t>(n);

    // The link graph gets one vertex per sub-problem, and the link containers are emptied so the
    // numbering starts at 0.
    link_graph = LinkGraph(count);
    solver_pack.links.clear();
    solver_pack.links.reserve(count);
    solver_pack.link_numbers.clear();

    // The stored Problems lose the requests their own method selection could not honour.
    const py::object nodes = G.attr("nodes");
    for (int i = 0; i < n; ++i) {
        py::object attributes = nodes[py::int_(i)];
        ProblemModel p = py::object(attributes["ikprob"]).cast<ProblemModel>();
        // Each unfulfilled request is looked up in both orientations, so (5, 3) removes a stored
        // (3, 5). Erase removes one match only, so a repeated request needs one unfulfilled entry
        // per copy.
        for (const auto& [a, b] : p.unfulfilled_requests) {
            auto found = std::find(p.requests.begin(), p.requests.end(), std::make_pair(a, b));
            if (found == p.requests.end())
                found = std::find(p.requests.begin(), p.requests.end(), std::make_pair(b, a));
            if (found == p.requests.end())
                Utils::fail("Cannot find the DOF request");
            p.requests.erase(found);
        }
        // Written back to the node so that the second read of ikprob below sees the trimmed list.
        attributes["ikprob"] = py::cast(std::move(p));
    }

    // Inverts the build sequence: {2, 0, 1} gives positions {1, 2, 0}, since pos[2] = 0, pos[0] =
    // 1 and pos[1] = 2. This is well defined because the sequence was checked to be a permutation.
    solver_pack.sequence_positions.assign(count, 0);
    for (std::size_t j = 0; j < build_sequence.size(); ++j)
        solver_pack.sequence_positions.at(static_cast<std::size_t>(build_sequence[j])) = static_cast<int>(j);

    // A link's number is its position in G's edge order. It is stored in the edge properties, in
    // links and in link_numbers, which is keyed only by the (u, v) orientation G gave.
    for (std::size_t k = 0; k < links.size(); ++k) {
        const auto [u, v] = links[k];
        boost::add_edge(static_cast<std::size_t>(u), static_cast<std::size_t>(v),
                        LinkProps{static_cast<int>(k), 0, 0}, link_graph);
        solver_pack.links.emplace_back(u, v);
        solver_pack.link_numbers[{u, v}] = static_cast<int>(k);
    }

    solver_pack.subproblem_atoms.assign(count, {});
    subproblems.assign(count, CyclicSubproblem());
    cyclic_dofs.offsets.assign(count, 0);
    // With no sub-problems, finalizing yields all-zero counts.
    if (n == 0) {
        cyclic_dofs.finalize_dofs();
    } else {
        // A counting pass comes first so that reserve makes every later emplace_back
        // reallocation-free. The solver addresses handed to the sub-problems depend on that.
        // Method 1 is a TLC solver, method 0 an identity solver, and any other value fails.
        std::size_t tlc_count = 0, identity_count = 0;
        for (int i = 0; i < n; ++i) {
            const int method = py::object(py::object(nodes[py::int_(i)])["ikprob"]).cast<const ProblemModel&>().method;
            if (method == 1)
                ++tlc_count;
            else if (method == 0)
                ++identity_count;
            else
                Utils::fail("!!!");
        }
        solver_pack.tlc_solvers.reserve(tlc_count);
        solver_pack.identity_solvers.reserve(identity_count);

        for (int j = 0; j < n; ++j) {
            const py::object sg = py::object(ig.attr("nodes")[py::int_(j)])["graph"];
            auto& atoms = solver_pack.subproblem_atoms[static_cast<std::size_t>(j)];
            for (py::handle node : sg.attr("nodes"))
                atoms.push_back(node.cast<int>());
            const py::object attributes = nodes[py::int_(j)];
            const py::list lb = py::list(attributes["linking_bonds"]);
            const ProblemModel p = py::object(attributes["ikprob"]).cast<ProblemModel>();
            AbstractSolver* solver = nullptr;
            if (p.method == 1) {
                solver = &solver_pack.tlc_solvers.emplace_back();
            } else if (p.method == 0) {
                // Graph-only input cannot use a method-0 sub-problem, so the build stops naming
                // that ring's atoms.
                if (mol->input_is_graph)
                    Utils::fail("XYZ-less conformer generation is impossible because the ring {} cannot be generated "
                                "through inverse kinematics",
                                Utils::py_repr(atoms));
                solver = &solver_pack.identity_solvers.emplace_back();
            } else {
                Utils::fail("!!!");
            }
            // classify_ring_dihedrals appends sub-problem j's CP-DOFs after those of j-1, so the
            // offsets increase with j.
            CyclicSubproblem& record = subproblems[static_cast<std::size_t>(j)];
            record = CyclicSubproblem(sg, lb, solver, mol, dofs, &cyclic_dofs, p.requests);
            const DofClassification classification = record.classify_dofs(sg, lb);
            classify_ring_dihedrals(classification, j, mol, sg);
        }
        // Binding waits until the CP-DOF vectors have stopped growing. Solvers keep cp_values
        // pointers into values (relink rebases them), and both push_back and shrink_to_fit may
        // move that storage.
        cyclic_dofs.finalize_dofs();
        for (int j = 0; j < n; ++j) {
            CyclicSubproblem& record = subproblems[static_cast<std::size_t>(j)];
            record.solver->bind_dofs(j, record.mol, record.cyclic_dofs);
        }
    }
    cyclic_dofs.num_tlc = static_cast<int>(solver_pack.tlc_solvers.size());
    // Sized to every atom of the molecule and cleared before the conformer generation writes rows
    // into it.
    check_xyz = Utils::BoostXyzContainer<3>(static_cast<std::size_t>(mol->atom_count()));
    check_xyz.matrix.clear();

    // The units, dependent-DOF records and frame transforms need the finished sub-problems and
    // CP-DOFs, so they are built last, in this order.
    build_units(graph_module, ig, G);
    build_dependent_dofs(ig);
    build_frame_transforms(ig);
}

void CyclicPart::classify_ring_dihedrals(const DofClassification& classification, int subproblem,
                                         const MolData* data, const py::handle& subproblem_graph) {
    // Records where this sub-problem's CP-DOFs begin, which block_end later uses as the previous
    // block's end.
    cyclic_dofs.offsets.at(static_cast<std::size_t>(subproblem)) = cyclic_dofs.size();
    const auto listed = [&classification](const char* key, const AtomQuad& q) {
        // by_kind.at throws if the classification has no list under that key.
        const auto& list = classification.by_kind.at(key);
        return std::find(list.begin(), list.end(), q) != list.end();
    };
    for (const AtomQuad& s : classification.all) {
        const auto [a, b, c, d] = s;
        int kind;
        bool candidate;
        // A dihedral listed under more than one kind takes the first match in the order free, dep,
        // fixed. Only free and fixed dihedrals may be exposed.
        if (listed("free", s)) {
            kind = CyclicDofs::kind_free;
            candidate = true;
        } else if (listed("dep", s)) {
            kind = CyclicDofs::kind_dep;
            candidate = false;
        } else if (listed("fixed", s)) {
            kind = CyclicDofs::kind_fixed;
            candidate = true;
        } else {
            Utils::fail("WFT");
        }
        double value = 0.0;
        // For graph input, a provided value is in degrees and is multiplied by π/180 (60 becomes
        // about 1.047). A missing value stays 0, with a warning only when the bond type is not 1;
        // the warning gives the atoms 1-based and in the order d-c-b-a.
        if (data->input_is_graph) {
            const auto found = data->fixed_dihedral_values.find(s);
            if (found != data->fixed_dihedral_values.end()) {
                value = found->second * 0.017453292519943295;
            } else {
                const int bond = data->neighbor_maps.at(static_cast<std::size_t>(c)).at(b).bond;
                if (data->bond_types.at(static_cast<std::size_t>(bond)) != 1) {
                    fmt::print("[WARNING] Dihedral {}-{}-{}-{} was not provided. Taking the default value = {}\n",
                               d + 1, c + 1, b + 1, a + 1, value);
                    std::fflush(stdout);
                }
            }
        } else {
            const auto row = [data](int atom) {
                const double* p = data->coords.at(atom);
                return make_vec3(p[0], p[1], p[2]);
            };
            // With coordinates, the value is measured from the input geometry, with the atoms
            // taken in the order d, c, b, a.
            value = Utils::get_dihedral(row(d), row(c), row(b), row(a));
        }
        // The unrestrained attribute is read from bond (c, b) of the sub-problem graph. A
        // dependent dihedral is never exposed, whatever this says.
        const bool unrestrained = py::object(subproblem_graph[py::int_(c)][py::int_(b)]["unrestrained"]).cast<bool>();
        // The five per-DOF vectors are pushed together, so one index refers to the same dihedral
        // in each.
        cyclic_dofs.dihedrals.push_back(s);
        cyclic_dofs.bonds.emplace_back(c, b);
        cyclic_dofs.kinds.push_back(kind);
        cyclic_dofs.values.push_back(value);
        cyclic_dofs.exposed.push_back(unrestrained && candidate);
    }
}
