// Python class Problem.
#include <pybind11/stl.h>

#include "cyclic_part/problem_model.h"
#include "module/bindings.h"
#include "utils/pyrepr.h"

void add_problem(py::module_& m) {
    py::class_<ProblemModel> problem(m, "Problem");
    // As with Molecule, a bare Problem.__new__(Problem) is refused, so no Problem exists unless
    // its four-argument constructor has run.
    refuse_bare_new(problem);
    problem.def(py::init<py::object, py::list, const py::list&, bool>())
        .def("recheck_method", &ProblemModel::recheck_method)
        .def("record_warning", &ProblemModel::record_warning)
        .def("get_unfulfilled_requests", &ProblemModel::get_unfulfilled_requests)
        .def_static("add_message_to_feed",
                    [](const std::string& message) {
                        // The str arrives as UTF-8 bytes, and wrapping them in py::bytes lets
                        // Utils::utf8_text check them under this label before they enter the
                        // shared status feed.
                        ProblemModel::add_message_to_feed(Utils::utf8_text(py::bytes(message), "Status feed message"));
                    })
        .def_static("get_warning_codes", &ProblemModel::get_warning_codes)
        .def_property_readonly("method", [](const ProblemModel& self) { return self.method; });
}
