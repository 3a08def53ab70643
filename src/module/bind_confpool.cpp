// Python classes Confpool and MolProxy.
#include "confpool/confpool.h"
#include "module/bindings.h"

namespace {

void bind_confpool(py::class_<Confpool>& confpool) {
    confpool
        .def(py::init([](const py::object& copy) {
                 if (copy.is_none())
                     return Confpool();
                 return Confpool(copy.cast<const Confpool&>());
             }),
             py::arg("copy") = py::none())
        .def("__getitem__", &Confpool::getitem)
        .def("__setitem__", &Confpool::setitem)
        .def("__getattr__", &Confpool::getattr)
        .def("__setattr__", &Confpool::setattr)
        .def("__delitem__", &Confpool::delitem)
        .def("__len__", &Confpool::size)
        .def("__iter__", &Confpool::iter, py::return_value_policy::reference)
        .def("__next__", &Confpool::next, py::keep_alive<0, 1>())
        .def("include_from_file", &Confpool::include_from_file)
        .def("include_from_xyz", &Confpool::include_from_xyz)
        .def("include_subset", &Confpool::include_subset)
        .def("float_from_descr", &Confpool::float_from_descr)
        .def("filter", &Confpool::filter, py::arg(), py::arg("inplace") = true)
        .def("count", &Confpool::count)
        .def("upper_cutoff", &Confpool::upper_cutoff, py::arg(), py::arg(), py::arg("inplace") = true)
        .def("lower_cutoff", &Confpool::lower_cutoff, py::arg(), py::arg(), py::arg("inplace") = true)
        .def("sort", &Confpool::sort, py::arg(), py::arg("ascending") = true, py::arg("inplace") = true)
        .def("generate_connectivity", &Confpool::generate_connectivity)
        .def("generate_isomorphisms", &Confpool::generate_isomorphisms)
        .def("get_num_isomorphisms", &Confpool::get_num_isomorphisms)
        .def("rmsd_filter", &Confpool::rmsd_filter)
        .def("get_rmsd_matrix", &Confpool::get_rmsd_matrix)
        .def("get_connectivity", &Confpool::get_connectivity)
        .def("save", &Confpool::save)
        .def("as_table", &Confpool::as_table);
}

void bind_molproxy(py::class_<MolProxy>& molproxy) {
    molproxy.def("__getitem__", &MolProxy::getitem)
        .def("__setitem__", &MolProxy::setitem)
        .def("__getattr__", &MolProxy::getattr)
        .def("__setattr__", &MolProxy::setattr)
        .def("l", &MolProxy::l)
        .def("v", &MolProxy::v)
        .def("z", &MolProxy::z)
        .def("rmsd", &MolProxy::rmsd)
        .def("get_connectivity", &MolProxy::get_connectivity);
}

}  // namespace

// Both classes are registered, and refuse_bare_new is applied to each before its methods are
// bound.
void add_confpool(py::module_& m) {
    py::class_<Confpool> confpool(m, "Confpool");
    py::class_<MolProxy> molproxy(m, "MolProxy");
    refuse_bare_new(confpool);
    refuse_bare_new(molproxy);
    bind_confpool(confpool);
    bind_molproxy(molproxy);
}
