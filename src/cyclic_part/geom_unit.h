// Geometric units of a cyclic part, dependent-DOF records and the part's internal graphs.
#pragma once

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // for the casts to std containers, in every file that makes them

#include "molecule/dependency_graph.h"
#include "utils/mol_data.h"
#include "utils/overlap_checker.h"

// An edge of the sub-problem graph with the range of its dependent-DOF records.
struct LinkProps {
    int link_number = 0;
    int first_dep = 0;
    int num_deps = 0;
};

using LinkGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, boost::no_property,
                                        LinkProps, boost::no_property, boost::listS>;
// Parent to head; the edge's number indexes the part's frame transforms.
using BuildDag = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, boost::no_property,
                                       DfgEdgeProps<int>, boost::no_property, boost::listS>;

// Carries a shared ring dihedral from one sub-problem into another.
struct DependentDof {
    double* target = nullptr;  // CP-DOF value in the target sub-problem
    double* source = nullptr;  // the source's CP-DOF value, or null: then the dihedral is measured
    AtomQuad dihedral{};       // the source dihedral
    bool measure = false;
    double offset = 0.0;  // radians from the source dihedral to the target's, in the atoms' local geometry
    Utils::XyzMap* xyz = nullptr;  // the part's working coordinates
};

class GeomUnit {
public:
    Utils::OverlapChecker checker;
    int head = -1;
    int exit_subproblem = -1;
    std::vector<int> subproblems;
    std::unordered_map<int, std::pair<int, int>> frame_neighbors;  // atom to its two lowest unit neighbours
    std::vector<int> implicated_ps;
    std::vector<int> implicated_discrete_ps;
    std::vector<int> external_atoms;
    std::vector<Vec3> external_xyz;
    bool has_external = false;
    std::unordered_set<int> atoms;  // the keys of frame_neighbors, as the frame transforms take them

    GeomUnit() = default;
    GeomUnit(const pybind11::handle& unit_graph, const pybind11::handle& region_graph, int head, const MolData* mol,
             const pybind11::handle& graph_module);

    void add_external_atoms(const std::set<int>& candidates);
    void reserve_external_xyz();
};
