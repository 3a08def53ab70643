// View of one structure of a conformer pool: its key values, description, coordinates and geometry.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

class Confpool;

// A structure number in a pool, not the structure itself: after deletions or sorting
// it shows whatever structure now has that number. Every operation checks the number.
class MolProxy {
public:
    Confpool* pool;
    int index;

    MolProxy(Confpool* pool = nullptr, int index = 0) : pool(pool), index(index) {}

    // Throws IndexError unless the index is below the size of the pool.
    void check() const;

    double getitem(const py::object& key) const;
    void setitem(const py::object& key, const py::object& value) const;
    py::object getattr(const py::str& name) const;
    void setattr(const py::str& name, const py::object& value) const;

    // Distance, valence angle (degrees) and dihedral (radians) of 1-based atom numbers.
    double l(int a, int b) const;
    double v(int a, int b, int c) const;
    double z(int a, int b, int c, int d) const;

    // (RMSD, rotation, centroid) of this structure against another of the same pool.
    py::tuple rmsd(const MolProxy& other, const py::kwargs& kwargs) const;

    py::object get_connectivity() const;

private:
    const double* atom(int number) const;
};
