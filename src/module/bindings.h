// Registration functions of the module's areas, called in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void add_molecule(py::module_& m);          // Molecule
void add_tlc(py::module_& m);               // TLCExtSolver, TLCMain
void add_problem(py::module_& m);           // Problem
void add_confpool(py::module_& m);          // Confpool, MolProxy
void add_module_functions(py::module_& m);  // tables, status feed, attributes

// Makes a bare Class.__new__(Class) a TypeError: it would hand out an object whose C++
// part was never constructed, and its methods would read uninitialised memory.
void refuse_bare_new(const py::handle& cls);
