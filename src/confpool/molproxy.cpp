// Views of single structures: key values, description, coordinates, distances and angles.
#include "confpool/molproxy.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "confpool/confpool.h"
#include "utils/errors.h"
#include "utils/pyarray.h"
#include "utils/pyrepr.h"

namespace {

// Row pointer to the Vec3 that get_dihedral takes.
Vec3 position(const double* xyz) { return make_vec3(xyz[0], xyz[1], xyz[2]); }

}  // namespace

// Called first in every public method, so a proxy whose index has moved past the end of the pool
// fails instead of reading past the end.
void MolProxy::check() const { pool->check_index(index); }

double MolProxy::getitem(const py::object& key) const {
    check();
    if (!py::isinstance<py::str>(key))
        Utils::fail("Expected string as a key. Got {}", Utils::py_repr(key));
    const auto found = pool->keys.find(key.cast<std::string>());
    if (found == pool->keys.end())
        throw std::out_of_range(fmt::format("No key column {}", Utils::py_repr(key)));
    return found->second[index];
}

void MolProxy::setitem(const py::object& key, const py::object& value) const {
    check();
    if (!py::isinstance<py::str>(key))
        Utils::fail("Expected string as a key. Got {}", Utils::py_repr(key));
    // Only Python floats, subclasses included: 1 is rejected, 1.0 is accepted.
    if (!PyFloat_Check(value.ptr()))
        Utils::fail("Keys must refer to floats. Got {}", Utils::py_repr(value));
    const double number = PyFloat_AsDouble(value.ptr());
    // A new key creates the column; resize pads with 0.0, so in a pool of 4, setting the key on
    // structure 2 gives [0, 0, x, 0].
    auto& column = pool->keys[key.cast<std::string>()];
    column.resize(pool->size(), 0.0);
    column[index] = number;
}

py::object MolProxy::getattr(const py::str& name) const {
    check();
    const std::string attr = name.cast<std::string>();
    if (attr == "xyz") {
        const auto& matrix = pool->coord[index].matrix;
        const std::size_t rows = matrix.size1();
        // A copy: writing to the returned array leaves the pool unchanged.
        auto buffer = std::make_unique<double[]>(rows * 3);
        for (std::size_t k = 0; k < rows; ++k)
            for (std::size_t c = 0; c < 3; ++c)
                buffer[3 * k + c] = matrix(k, c);
        return array_from_buffer(std::move(buffer), {static_cast<py::ssize_t>(rows), 3});
    }
    if (attr == "idx")
        return py::int_(index);
    if (attr == "descr")
        return py::cast(pool->descr_list[index]);
    Utils::fail("Unknown attr {}", attr);
}

void MolProxy::setattr(const py::str& name, const py::object& value) const {
    check();
    const std::string attr = name.cast<std::string>();
    if (attr != "descr")
        Utils::fail("Unknown attr {}", attr);
    if (!py::isinstance<py::str>(value))
        Utils::fail("Description is expected to be a string. Got {}", Utils::py_repr(value));
    pool->descr_list[index] = value.cast<std::string>();
}

// Atom numbers are 1-based, so number 1 reads row 0; std::out_of_range reaches Python as
// IndexError.
const double* MolProxy::atom(int number) const {
    const auto& xyz = pool->coord[index];
    const auto rows = static_cast<int>(xyz.matrix.size1());
    if (number < 1 || number > rows)
        throw std::out_of_range(fmt::format("Atom number {} is out of range 1..{}", number, rows));
    return xyz.at(number - 1);
}

double MolProxy::l(int a, int b) const {
    check();
    const double* pa = atom(a);
    const double* pb = atom(b);
    return std::sqrt((pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[1] - pb[1]) * (pa[1] - pb[1]) +
                     (pa[2] - pb[2]) * (pa[2] - pb[2]));
}

double MolProxy::v(int a, int b, int c) const {
    check();
    // Called only to check the numbers, since valence_angle_deg takes 0-based indices directly.
    atom(a);
    atom(b);
    atom(c);
    return valence_angle_deg(pool->coord[index], a - 1, b - 1, c - 1);
}

double MolProxy::z(int a, int b, int c, int d) const {
    check();
    return Utils::get_dihedral(position(atom(a)), position(atom(b)), position(atom(c)), position(atom(d)));
}

py::tuple MolProxy::rmsd(const MolProxy& other, const py::kwargs& kwargs) const {
    // pair_rmsd indexes a single pool, so both structures must belong to it.
    if (pool != other.pool)
        Utils::fail("Structures appear to be from different Confpool objects");
    check();
    other.check();
    // pair_rmsd checks both indices again after converting its keyword arguments.
    return pool->pair_rmsd(index, other.index, kwargs);
}

py::object MolProxy::get_connectivity() const {
    check();
    // The graph is shared by the whole pool, so every proxy returns the same object.
    return pool->connectivity;
}
