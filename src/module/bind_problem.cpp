// Python class Problem.
#include "cyclic_part/problem_model.h"
#include "module/bindings.h"

void add_problem(py::module_& m) { py::class_<ProblemModel> problem(m, "Problem"); }
