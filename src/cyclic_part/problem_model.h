// One IK sub-problem of a ring system (Python class Problem): its graph, method and requests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "solvers/abstract_solver.h"  // for AtomPairs

class ProblemModel {
public:
    int method = -1;  // 0 keep as is, 1 loop closure
    pybind11::object graph;
    pybind11::list linking_bonds;
    bool is_final = false;
    std::string pending_warning;  // JSON text; only a final problem keeps one
    AtomPairs requests;
    AtomPairs unfulfilled_requests;

    // A default record: no graph and an empty list of linking bonds.
    ProblemModel() = default;
    // Takes references to graph and linking bonds, converts the requests and chooses the method.
    ProblemModel(pybind11::object graph, pybind11::list linking_bonds, const pybind11::list& requests, bool final);

    // Selects the method again, after the graph's bond attributes or the linking bonds changed;
    // true when it is the same as before.
    bool recheck_method();
    void record_warning();
    pybind11::list get_unfulfilled_requests() const;
    // Every bond of the shared graph becomes fixed.
    void mark_edges_fixed();

    static void add_message_to_feed(const std::string& message);
    static pybind11::dict get_warning_codes();

protected:
    // Builds the model with the given requests and runs the method selection.
    ProblemModel(pybind11::object graph, pybind11::list linking_bonds, AtomPairs requests, bool final);
    bool select_method();
};
