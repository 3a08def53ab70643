// Python repr texts and the repr of the coordinate containers.
#include "utils/pyrepr.h"

#include "utils/errors.h"
#include "utils/geometry.h"

namespace Utils {

// Goes through Python's repr, so the texts match what Python itself would print.
std::string py_repr(const py::handle& object) { return py::repr(object).cast<std::string>(); }

bool is_utf8(const std::string& text) {
    // The decoder returns null and sets a Python error on bad bytes; clearing it keeps that error
    // from surfacing at a later, unrelated Python call.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    // Only the verdict is needed, so the decoded object is released at once.
    Py_DECREF(decoded);
    return true;
}

std::string utf8_text(const py::handle& object, const std::string& what) {
    std::string text = object.cast<std::string>();
    if (!is_utf8(text))
        fail("{} is not valid UTF-8 text: {}", what, py_repr(object));
    return text;
}

// Built as a Python set, so the text uses set syntax, e.g. {1, 2}, and an empty set gives set().
std::string py_repr(const std::set<int>& values) {
    py::set result;
    for (int v : values)
        result.add(py::int_(v));
    return py_repr(result);
}

std::string py_repr(const std::pair<int, int>& values) {
    return py_repr(py::make_tuple(values.first, values.second));
}

std::string py_repr(const std::tuple<unsigned, unsigned, unsigned, unsigned>& values) {
    return py_repr(py::make_tuple(std::get<0>(values), std::get<1>(values), std::get<2>(values),
                                  std::get<3>(values)));
}

std::string py_repr(const std::vector<int>& values) {
    py::list result;
    for (int v : values)
        result.append(v);
    return py_repr(result);
}

std::string py_repr(int value) { return py_repr(py::int_(value)); }

// Each component becomes a Python float.
py::list xyz_to_list(const double* xyz) {
    py::list result;
    for (int k = 0; k < 3; ++k)
        result.append(py::float_(xyz[k]));
    return result;
}

// Reads data row-major: entry (i, j) is at i * columns + j.
std::string matrix_repr(const double* data, std::size_t rows, std::size_t columns) {
    py::list outer;
    for (std::size_t i = 0; i < rows; ++i) {
        py::list row;
        for (std::size_t j = 0; j < columns; ++j)
            row.append(py::float_(data[i * columns + j]));
        outer.append(row);
    }
    return py_repr(outer);
}

std::string matrix_repr(const RowMatrix& matrix) {
    // An empty matrix passes null with zero rows, so the loops never read it.
    return matrix_repr(matrix.size1() ? &matrix.data()[0] : nullptr, matrix.size1(), matrix.size2());
}

template <std::size_t N>
std::string BoostXyzContainer<N>::repr() const {
    return matrix_repr(matrix);
}

template <typename Map>
std::string MapXyzContainer<Map>::repr() const {
    py::list outer;
    for (const auto& item : data)
        outer.append(xyz_to_list(&item.second[0]));
    return py_repr(outer);
}

// Explicit instantiations make the repr members defined here available to other translation units.
template class MapXyzContainer<std::map<int, Vec3>>;
template class BoostXyzContainer<3>;
template class BoostXyzContainer<4>;

}  // namespace Utils
