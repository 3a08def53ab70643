// Python class Molecule.
#include "module/bindings.h"
#include "molecule/molecule.h"

void add_molecule(py::module_& m) {
    py::class_<Molecule> molecule(m, "Molecule");
    // Molecule() still runs pybind11's base __new__ and then __init__, so only a bare
    // Molecule.__new__(Molecule) with no __init__ behind it raises TypeError.
    refuse_bare_new(molecule);
    // The only constructor takes no arguments. apply_ps is wrapped so that its status reaches
    // Python as a plain int: 0 on success, 3 for overlaps, 4 for failed geometry checks, or a ring
    // system's nonzero code.
    molecule.def(py::init<>())
        .def("sdf_constructor", &Molecule::sdf_constructor)
        .def("graph_constructor", &Molecule::graph_constructor)
        .def("set_requested_dofs", &Molecule::set_requested_dofs)
        .def("apply_ps", [](Molecule& self) { return py::int_(self.apply_ps()); })
        .def("get_xyz", &Molecule::get_xyz)
        .def("get_symbols", &Molecule::get_symbols)
        .def("reconfigure", &Molecule::reconfigure)
        .def("get_ps", &Molecule::get_ps)
        .def("get_discrete_ps", &Molecule::get_discrete_ps)
        .def("require_best_sequence", &Molecule::require_best_sequence)
        .def("customize_sampling", &Molecule::customize_sampling)
        .def("get_biggest_ringfrag_atoms", &Molecule::get_biggest_ringfrag_atoms)
        .def("molgraph_access", &Molecule::molgraph_access)
        .def("get_num_flexible_rings", &Molecule::get_num_flexible_rings)
        .def("get_num_rigid_rings", &Molecule::get_num_rigid_rings);
}
