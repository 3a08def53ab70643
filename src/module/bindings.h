// Registration functions of the module's areas, called in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void add_molecule(py::module_& m);          // Molecule
void add_tlc(py::module_& m);               // TLCExtSolver, TLCMain
void add_problem(py::module_& m);           // Problem
void add_confpool(py::module_& m);          // Confpool, MolProxy
void add_module_functions(py::module_& m);  // tables, status feed, attributes

// Only type calls reach a class's own tp_new; pybind11 makes the objects it returns
// without it. The base's __new__, called directly, refuses a class whose tp_new differs.
inline PyObject* constructed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    return base->tp_new(type, args, kwargs);
}

// Makes a bare Class.__new__(Class) a TypeError: it would hand out an object whose C++
// part was never constructed, and its methods would read uninitialised memory.
inline void refuse_bare_new(const py::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = constructed_new;
    PyType_Modified(type);
}
