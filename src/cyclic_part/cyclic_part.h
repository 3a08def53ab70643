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

// What generate_conformer and place_part walk per conformer, taken once from the part's maps,
// sets and graphs: flat lists in the orders those containers iterate in, atoms as rows of the
// working coordinates, and the inverse reference frames of the neighbour placements. A row of
// -1 stands for an atom that part_xyz lacks; reaching it raises the map's out-of-range error.
struct PartRunTables {
    struct Dependent {  // a DependentDof record with the rows of its measured dihedral
        int record = 0;
        int rows[4]{};
    };
    struct Join {  // an incoming build-DAG edge: the parent unit carried into the new solution
        int transform = 0;
        int parent = 0;       // position of the parent unit
        int first[4]{};       // rows of the first frame's centre, pair (second, first) and origin
        int solution[4]{};    // the same atoms of the second frame as rows of the solution
    };
    struct Placement {  // an entry of a unit's frame_neighbors: the centre's other neighbours
        int centre = 0, a = 0, b = 0;
        double inverse_reference[9]{};  // inverse of the frame (a, b) over the unit vectors
        int first = 0, count = 0;       // range in `neighbours`
        // Built together with the next placement: all rows present, neither reads what the other
        // writes and they write different rows, so the order of their steps does not matter.
        bool with_next = false;
    };
    struct Neighbour {
        int row = 0;
        int bond = -1;  // -1: the centre has no bond to it
        double unit[3]{};
    };
    struct Unit {
        std::vector<Dependent> dependent;  // in the order they are applied
        std::vector<Join> joins;
        std::vector<int> external_rows;
        int first = 0, count = 0;  // range in `placements`
    };
    struct ChildLink {  // an incoming edge of the molecule's dependency graph
        int rows[4]{};  // centre, pair and origin of the child's frame
        Mat4* edge_frame = nullptr;
    };
    std::vector<std::pair<int, int>> free_values;  // (CP-DOF, molecule-level DOF)
    std::vector<Unit> units;
    std::vector<Placement> placements;
    std::vector<Neighbour> neighbours;
    std::vector<std::vector<int>> unit_rows;      // per unit, the rows of GeomUnit::atoms
    std::vector<std::vector<int>> solution_rows;  // per sub-problem, the row of each solution atom
    std::vector<const TLCSolver*> tlc_solvers;    // per sub-problem, its solver by type (or null)
    std::vector<const IdentitySolver*> identity_solvers;
    std::vector<double> solution;                 // the current solution, row by row
    std::vector<std::pair<int, int>> part_atoms;  // the part's fragment atoms ascending, with their rows
    // Per part_xyz entry with a row, the row and the entry's storage: map nodes stay put until
    // the next preparation, which alone (with attach before it) adds entries.
    std::vector<std::pair<int, double*>> mirror;
    int anchor_rows[4]{};                         // centre, pair and origin of the incoming bond's frame
    std::vector<ChildLink> children;
    const DependencyGraph* children_of = nullptr;  // the graph `children` was taken from
    bool prepared = false;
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
    // The working coordinates as rows by atom, which the conformer generation reads and writes;
    // part_xyz takes their values whenever a call wrote them.
    Utils::BoostXyzContainer<3> check_xyz;
    PartRunTables run;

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
    // Rebuilds the run-time tables from the part's members (on the next conformer); for after
    // the molecule's geometry or DOF binding changed.
    void refresh_run_tables() { run.prepared = false; }

private:
    void classify_ring_dihedrals(const DofClassification& classification, int subproblem, const MolData* mol,
                                 const pybind11::handle& subproblem_graph);
    void build_units(const pybind11::handle& graph_module, const pybind11::object& ig, const pybind11::object& G);
    void build_dependent_dofs(const pybind11::object& ig);
    void build_frame_transforms(const pybind11::object& ig);
    // Points sub-problems, solvers, records and transforms at this part's members; `values` is
    // where the CP-DOF values lived in the part they were copied from.
    void relink(const double* values, const std::vector<TLCSolver>& tlc, const std::vector<IdentitySolver>& identity);
    void prepare_run();
    void prepare_children(const DependencyGraph& dependency_graph);
    void copy_rows_to_part_xyz();
    void pair_placements(const PartRunTables::Unit& plan);
    void place_neighbours(const PartRunTables::Unit& plan, double* xyz) const;
};
