// One ring system of a molecule: its IK sub-problems, solvers, part-level DOFs and geometric units.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "cyclic_part/cyclic_dofs.h"
#include "cyclic_part/cyclic_subproblem.h"
#include "cyclic_part/geom_unit.h"
#include "molecule/dependency_graph.h"
#include "molecule/generic_fragment.h"
#include "solvers/identity_solver.h"
#include "solvers/tlc_solver.h"
#include "utils/polyhedron.h"

// The solvers of a part and what it keeps per sub-problem and per link.
struct SolverPack {
    std::vector<std::pair<int, int>> links;  // edges of the sub-problem graph; position = link number
    std::map<std::pair<int, int>, int> link_numbers;
    std::vector<std::vector<int>> subproblem_atoms;
    std::vector<TLCSolver> tlc_solvers;  // reserved once: sub-problems point at the elements
    std::vector<IdentitySolver> identity_solvers;
    Utils::XyzMap part_xyz;  // working coordinates of the conformer being built
    std::vector<int> sequence_positions;  // per sub-problem, its position in the build sequence
};

class CyclicPart : public GenericFragment {
public:
    pybind11::object graph;  // the part graph: the molecular graph on the ring system's atoms
    LinkGraph link_graph;
    BuildDag build_dag;
    std::array<int, 3> anchor_atoms{-1, -1, -1};  // outside atom, part atom and its side atom of the incoming bond
    bool has_incoming = false;
    std::vector<int> build_sequence;
    SolverPack solver_pack;
    CyclicDofs cyclic_dofs;
    std::vector<CyclicSubproblem> subproblems;
    std::vector<GeomUnit> geom_units;  // one per build position
    std::vector<DependentDof> dep_links;
    std::vector<FrameTransform> frame_transforms;  // one per edge of build_dag
    std::vector<int> part_ps;
    std::vector<int> part_discrete_ps;
    int index = -1;
    std::string source_name;
    // part_xyz as rows by atom: the overlap tests read it without map lookups.
    Utils::BoostXyzContainer<3> check_xyz;

    CyclicPart(MolData* mol, Dofs* dofs, DiscreteDofs* discrete_dofs, pybind11::object graph, std::string source_name);
    // Internal references always point at the part's own members.
    CyclicPart(const CyclicPart& other);
    CyclicPart(CyclicPart&& other) noexcept;
    CyclicPart& operator=(const CyclicPart&) = delete;
    CyclicPart& operator=(CyclicPart&&) = delete;
    ~CyclicPart() = default;

    // Splits the ring system through the strategy module and builds solvers, CP-DOFs,
    // geometric units, dependent-DOF records and frame transforms.
    void build_part(const pybind11::handle& graph_module, const pybind11::handle& strategy_module);

    // Binding to the molecule's DOFs (called by the molecule's DOF set-up, then the fragment build).
    void bind_continuous_dofs(int first, int count);
    std::vector<std::set<int>> get_tlc_atom_sets() const;
    void bind_discrete_dofs(int first, int count);
    void map_free_dofs();

    void attach(const pybind11::handle& graph_module, const pybind11::handle& graph,
                const DependencyGraph& dependency_graph, int index) override;
    void reattach(const pybind11::handle& graph_module, const pybind11::handle& graph,
                  const DependencyGraph& dependency_graph) override;

    // 0, or the first failure: 1 or 2 (a ring not closed), 3 (an overlap inside a unit).
    int generate_conformer();
    // Writes the part's atoms in the frame of its incoming bond, and the frames of its child links.
    void place_part(const DependencyGraph& dependency_graph);

private:
    void classify_ring_dihedrals(const DofClassification& classification, int subproblem, const MolData* mol,
                                 const pybind11::handle& subproblem_graph);
    void build_units(const pybind11::handle& graph_module, const pybind11::object& ig, const pybind11::object& G);
    void build_dependent_dofs(const pybind11::object& ig);
    void build_frame_transforms(const pybind11::object& ig);
    // Points sub-problems, solvers, records and transforms at this part's members; `values` is
    // where the CP-DOF values lived in the part they were copied from.
    void relink(const double* values, const std::vector<TLCSolver>& tlc, const std::vector<IdentitySolver>& identity);
};
