// Python repr texts for error messages, and Python views of coordinates.
#pragma once

#include <array>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace Utils {

namespace py = pybind11;

std::string py_repr(const py::handle& object);
std::string py_repr(const std::set<int>& values);
std::string py_repr(const std::pair<int, int>& values);
std::string py_repr(const std::tuple<unsigned, unsigned, unsigned, unsigned>& values);
std::string py_repr(const std::vector<int>& values);
std::string py_repr(int value);

// A new Python list of three floats.
py::list xyz_to_list(const double* xyz);

}  // namespace Utils
