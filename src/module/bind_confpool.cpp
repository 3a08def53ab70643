// Python classes Confpool and MolProxy.
#include "confpool/confpool.h"
#include "module/bindings.h"

void add_confpool(py::module_& m) {
    py::class_<Confpool> confpool(m, "Confpool");
    py::class_<MolProxy> molproxy(m, "MolProxy");
    confpool.def(py::init<>());
}
