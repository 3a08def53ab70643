// Python classes TLCExtSolver and TLCMain.
#include <stdexcept>

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "module/bindings.h"
#include "tlc/tlc_ext_solver.h"
#include "tlc/tlc_main.h"

namespace {

// A float64 array taken as it is. Anything else is refused with TypeError: a
// converted temporary would receive the rows and be dropped, reporting success.
struct Float64Array {
    py::array array;
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<Float64Array> {
    PYBIND11_TYPE_CASTER(Float64Array, const_name("numpy.ndarray[numpy.float64]"));

    bool load(handle src, bool) {
        if (!isinstance<array>(src))
            return false;
        auto candidate = reinterpret_borrow<array>(src);
        if (!npy_api::get().PyArray_EquivTypes_(candidate.dtype().ptr(), dtype::of<double>().ptr()))
            return false;
        value.array = std::move(candidate);
        return true;
    }

    static handle cast(const Float64Array& src, return_value_policy, handle) { return src.array.inc_ref(); }
};

}  // namespace pybind11::detail

namespace {

// Checks the array against `rows` x 3 and the closure index against `count`, in
// this order, then returns the address of its first element for writing.
char* checked_rows(Float64Array& out, py::ssize_t rows, int index, int count) {
    py::array& a = out.array;
    if (a.ndim() != 2)
        throw std::runtime_error("Input should be 2-D NumPy array");
    if (a.shape(0) != rows || a.shape(1) != 3)
        throw std::runtime_error(fmt::format("Dimensions of np.array are not right: ({}; {}) instead of ({}; 3)",
                                             a.shape(0), a.shape(1), rows));
    if (index < 0 || index >= count)
        throw py::index_error(fmt::format("Closure index {} is out of range: {} closures", index, count));
    return static_cast<char*>(a.mutable_data());  // ValueError when read-only
}

void put(Float64Array& out, char* base, py::ssize_t row, const double* xyz) {
    for (py::ssize_t column = 0; column < 3; ++column)
        *reinterpret_cast<double*>(base + row * out.array.strides(0) + column * out.array.strides(1)) = xyz[column];
}

void bind_tlc_main(py::class_<TLCMain>& c) {
    c.def(py::init<>());
    c.def("solve", [](TLCMain& self, py::list lengths, py::list angles, py::list torsions) {
        // Each value is stored as soon as it is read.
        for (int i = 0; i < 9; ++i) {
            self.lengths[i] = lengths[i].cast<double>();
            self.angles[i] = angles[i].cast<double>();
        }
        for (int i = 0; i < 3; ++i)
            self.torsions[i] = torsions[i].cast<double>();
        return self.compute_closures();
    });
    c.def("set_solution", [](const TLCMain& self, Float64Array array, int index) {
        char* base = checked_rows(array, 9, index, self.closure_count);
        for (int r = 0; r < 3; ++r) {
            put(array, base, 3 * r, self.solution_n[index][r]);
            put(array, base, 3 * r + 1, self.solution_ca[index][r]);
            put(array, base, 3 * r + 2, self.solution_c[index][r]);
        }
    });
}

}  // namespace

void add_tlc(py::module_& m) {
    py::class_<TLCExtSolver> ext_solver(m, "TLCExtSolver");
    py::class_<TLCMain> tlc_main(m, "TLCMain");
    ext_solver.def(py::init<>());
    bind_tlc_main(tlc_main);
}
