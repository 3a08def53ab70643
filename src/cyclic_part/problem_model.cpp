// The problem model: method selection with its warning, unfulfilled requests and the status feed.
#include "cyclic_part/problem_model.h"

#include <pybind11/stl.h>

#include "solvers/method_selection.h"
#include "utils/errors.h"
#include "utils/tables.h"

namespace py = pybind11;

ProblemModel::ProblemModel(py::object graph_, py::list linking_bonds_, AtomPairs requests_, bool final)
    : graph(std::move(graph_)), linking_bonds(std::move(linking_bonds_)), is_final(final),
      requests(std::move(requests_)) {
    // select_method returns true for loop closure, which is stored as method 1; otherwise method
    // is 0.
    method = select_method() ? 1 : 0;
}

ProblemModel::ProblemModel(py::object graph_, py::list linking_bonds_, const py::list& requests_, bool final)
    : ProblemModel(std::move(graph_), std::move(linking_bonds_), requests_.cast<AtomPairs>(), final) {}

bool ProblemModel::select_method() {
    IKMethodChoice choice = choose_ik_method(graph, linking_bonds, requests);
    // Only a final problem keeps a warning, and only the first one, until pending_warning is empty
    // again.
    if (pending_warning.empty() && !choice.warning.empty() && is_final)
        pending_warning = choice.warning;
    if (choice.tlc) {
        // With loop closure, the unfulfilled requests are the pairs the selection returns.
        unfulfilled_requests.clear();
        for (const auto& [a, b] : choice.pairs)
            unfulfilled_requests.emplace_back(static_cast<unsigned>(a), static_cast<unsigned>(b));
        return true;
    }
    // Without loop closure, every bond is fixed and every request counts as unfulfilled.
    mark_edges_fixed();
    unfulfilled_requests = requests;
    return false;
}

bool ProblemModel::recheck_method() {
    const int old = method;
    method = select_method() ? 1 : 0;
    // method is updated before the comparison, so the caller sees the new method either way.
    return method == old;
}

void ProblemModel::record_warning() {
    if (pending_warning.empty())
        return;
    if (!is_final)
        Utils::fail("record_warning call on non-final ProblemModel");
    add_feed_message(pending_warning);
}

py::list ProblemModel::get_unfulfilled_requests() const {
    py::list pairs;
    for (const auto& [a, b] : unfulfilled_requests)
        pairs.append(py::make_tuple(a, b));
    return pairs;
}

void ProblemModel::mark_edges_fixed() {
    for (py::handle edge : graph.attr("edges")) {
        // The attribute dict belongs to the Python graph, so the change is seen by everything else
        // holding that graph.
        py::object attributes = graph[edge[py::int_(0)]][edge[py::int_(1)]];
        attributes["type"] = py::bool_(false);
        attributes["unrestrained"] = py::bool_(false);
    }
}

void ProblemModel::add_message_to_feed(const std::string& message) { add_feed_message(message); }

// This builds a fresh dict on each call, with the warning codes as string keys and their
// descriptions as values.
py::dict ProblemModel::get_warning_codes() {
    py::dict codes;
    for (const auto& [code, description] : warning_codes)
        codes[py::str(code)] = py::str(description);
    return codes;
}
