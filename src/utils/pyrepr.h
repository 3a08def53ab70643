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

// Whether Python's strict UTF-8 decoder accepts the bytes.
bool is_utf8(const std::string& text);

// `object` by the binding layer's string conversion (str, bytes or bytearray), refused with a
// runtime error naming `what` unless it is valid UTF-8: stored text is handed back to Python as
// str, and one undecodable entry would break every later read.
std::string utf8_text(const py::handle& object, const std::string& what);

// A new Python list of three floats.
py::list xyz_to_list(const double* xyz);

}  // namespace Utils
