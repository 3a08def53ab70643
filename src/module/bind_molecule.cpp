// Python class Molecule.
#include "module/bindings.h"
#include "molecule/molecule.h"

void add_molecule(py::module_& m) {
    py::class_<Molecule> molecule(m, "Molecule");
    molecule.def(py::init<>());
}
