// The molecule model: input readers, ring systems, fragments and conformer generation.
#pragma once

#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cyclic_part/cyclic_part.h"
#include "molecule/dependency_graph.h"
#include "molecule/dof_sides.h"
#include "molecule/fragment.h"
#include "utils/mol_data.h"
#include "utils/overlap_checker.h"

namespace py = pybind11;

class Molecule {
public:
    py::object graph_module = py::none();
    py::object strategy_module = py::none();
    MolData mol;
    std::vector<CyclicPart> cyclic_parts;  // reserved once: fragments point at the elements
    Dofs dofs;
    DiscreteDofs discrete_dofs;
    DependencyGraph dependency_graph;
    std::vector<Fragment> fragments;
    std::vector<GenericFragment*> fragments_by_index;
    int root_fragment = 0;
    std::vector<int> dfs_stack;
    std::vector<int> free_bridge_dof_positions;
    GeometryChecklist geometry_checklist;
    Utils::OverlapChecker overlap_checker;
    std::string source_name;

    Molecule();
    // The data bundle and the fragments point into the molecule.
    Molecule(const Molecule&) = delete;
    Molecule& operator=(const Molecule&) = delete;
    Molecule(Molecule&&) = delete;
    Molecule& operator=(Molecule&&) = delete;

    void sdf_constructor(const std::string& path, const py::module_& graph_module,
                         const py::module_& strategy_module);
    void graph_constructor(const py::dict& input, const py::module_& graph_module,
                           const py::module_& strategy_module);
    void set_requested_dofs(const py::list& requested);
    void require_best_sequence();

    int apply_ps();
    py::array_t<double> get_xyz() const;
    py::list get_symbols() const;
    void reconfigure(const py::dict& changes);
    py::tuple get_ps();
    py::tuple get_discrete_ps();
    void customize_sampling(const py::dict& sampling);
    py::list get_biggest_ringfrag_atoms() const;
    py::object molgraph_access() const;
    int get_num_flexible_rings() const;
    int get_num_rigid_rings() const;

    struct PsBuffer {
        std::vector<std::tuple<int, int, int, int>> dihedrals;
        double* buffer;
    };
    struct DiscretePsBuffer {
        std::vector<std::set<int>> atom_sets;
        int* buffer;
    };
    // The parameter arrays without Python: the values live in the DOF containers.
    PsBuffer export_ps_buffer();
    DiscretePsBuffer export_discrete_ps_buffer();

private:
    enum class State { empty, building, built, failed };
    State state = State::empty;
    std::vector<int> atom_ring_system;  // per atom, its ring system or -1
    // Per checklist bond (squared length) and angle (cosine): a band inside which the check
    // surely passes, so only entries near or beyond the tolerance are measured exactly.
    struct CheckBand {
        double reference;  // bond length, or valence angle of the centre's polyhedron in degrees
        double low, high;
        double low_squared, high_squared;  // for angles: the cosine test without a square root
    };
    std::vector<CheckBand> bond_bands;
    std::vector<CheckBand> angle_bands;
    // Per bridge DOF, how its side atoms (k, w) were found.
    std::vector<std::array<SideWalk, 2>> bridge_sides;
    // Per DOF, 1 when its value sets no dihedral of its own: one end has no atom off the bond's
    // line, or another DOF on the same straight chain carries the chain's one dihedral. Such a
    // DOF turns nothing and is not checked.
    std::vector<unsigned char> idle_dofs;
    // Per fragment, the edge frame and the turn (a DOF value, or zero) of each child link, in
    // fragment_children order.
    std::vector<std::vector<std::pair<const Mat4*, const double*>>> child_links;
    // What apply_ps walks, taken once from the maps and sets: (DOF, array position) of every free
    // DOF, the fragments in the depth-first order of their placement, and each fragment's atoms.
    std::vector<std::pair<int, int>> free_dofs;
    std::vector<int> placement_order;
    std::vector<std::vector<int>> fragment_atoms;

    void start_building(MolData&& data, const py::module_& graph_module, const py::module_& strategy_module);
    void find_cyclic_parts();
    void setup_dofs();
    void add_bridge_dofs();
    void mark_idle_dofs();
    void build_fragments();
    void refresh_check_bands();
    void require_dof_sides_hold(const std::vector<std::pair<int, Utils::XyzMap>>& new_vectors) const;
    void require_built(const char* operation) const;
    bool geometry_is_sound() const;
    bool dihedrals_are_sound() const;
    // A scratch bundle for a reader; the caller moves it in once the input is read.
    MolData read_sdf(const std::string& path, const py::handle& graph_module);
    MolData read_molgraph(const py::handle& graph, const py::handle& graph_module);
};

// Neighbour to (bond number, fragment -1) for each atom; a repeated pair keeps its last bond.
std::vector<std::map<int, NeighborInfo>> build_neighbour_maps(int natoms,
                                                              const std::vector<std::pair<int, int>>& bonds);
