// Python classes TLCExtSolver and TLCMain.
#include "module/bindings.h"
#include "tlc/tlc_ext_solver.h"
#include "tlc/tlc_main.h"

void add_tlc(py::module_& m) {
    py::class_<TLCExtSolver> ext_solver(m, "TLCExtSolver");
    py::class_<TLCMain> tlc_main(m, "TLCMain");
    ext_solver.def(py::init<>());
    tlc_main.def(py::init<>());
}
