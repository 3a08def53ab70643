// Python classes TLCExtSolver and TLCMain.
#include <stdexcept>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>  // for the dofs dict and the parameter lists

#include "module/bindings.h"
#include "tlc/tlc_ext_solver.h"
#include "tlc/tlc_main.h"

namespace {

// A float64 array taken as it is. Anything else is refused with TypeError: a
// converted temporary would receive the rows and be dropped, reporting success.
struct Float64Array {
    // Holds a reference to the caller's own array, so rows written through it land in the Python
    // object itself.
    py::array array;
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<Float64Array> {
    PYBIND11_TYPE_CASTER(Float64Array, const_name("numpy.ndarray[numpy.float64]"));

    bool load(handle src, bool) {
        // Returning false, even when conversion is allowed, means pybind11 converts nothing, so
        // lists, int arrays and the like get TypeError.
        if (!isinstance<array>(src))
            return false;
        auto candidate = reinterpret_borrow<array>(src);
        // Compares the array's dtype with float64's, so a float32 array, for example, fails here
        // instead of being copied into a new float64 array.
        if (!npy_api::get().PyArray_EquivTypes_(candidate.dtype().ptr(), dtype::of<double>().ptr()))
            return false;
        value.array = std::move(candidate);
        return true;
    }

    // Hands back the very array that was passed in, with its reference count raised.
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
    // Shape is checked before the closure index, so a wrong shape is reported even when the index
    // is also bad.
    if (a.shape(0) != rows || a.shape(1) != 3)
        throw std::runtime_error(fmt::format("Dimensions of np.array are not right: ({}; {}) instead of ({}; 3)",
                                             a.shape(0), a.shape(1), rows));
    if (index < 0 || index >= count)
        throw py::index_error(fmt::format("Closure index {} is out of range: {} closures", index, count));
    return static_cast<char*>(a.mutable_data());  // ValueError when read-only
}

void put(Float64Array& out, char* base, py::ssize_t row, const double* xyz) {
    // Strides are in bytes, so arrays that are not C-contiguous are filled correctly. A
    // C-contiguous (n, 3) array has strides (24, 8), which puts row 2, column 1 at base + 56.
    for (py::ssize_t column = 0; column < 3; ++column)
        *reinterpret_cast<double*>(base + row * out.array.strides(0) + column * out.array.strides(1)) = xyz[column];
}

// pi / 180, the factor from degrees to radians.
constexpr double to_radians = 0.017453292519943295;

void bind_ext_solver(py::class_<TLCExtSolver>& c) {
    c.def(py::init<>());
    // Static factory that returns a new solver. The dofs dict is converted first, so a malformed
    // dict fails before the axial list is looked at.
    c.def_static("initialize", [](int n, py::dict dofs, py::list axial, py::kwargs kwargs) {
        const auto pairs = dofs.cast<TLCDofPairMap>();
        if (py::len(axial) != 3)
            throw std::runtime_error("Expected a list of THREE axial atoms");
        std::array<int, 3> axial_atoms{};
        // Each axial atom is cast through unsigned, so a negative index fails to convert instead
        // of being stored.
        for (int k = 0; k < 3; ++k)
            axial_atoms[k] = static_cast<int>(axial[k].cast<unsigned>());
        // params wins when both keywords are given, and its three lists are passed on in order as
        // the solver's vector arguments.
        if (kwargs.contains("params")) {
            py::list params(kwargs["params"]);
            if (py::len(params) != 3)
                throw std::runtime_error(fmt::format("Expected 3 arguments in param list. Got {}", py::len(params)));
            return TLCExtSolver(n, pairs, axial_atoms, params[0].cast<std::vector<double>>(),
                                params[1].cast<std::vector<double>>(), params[2].cast<std::vector<double>>());
        }
        if (kwargs.contains("xyz"))
            throw std::runtime_error("Not implemented");
        throw std::runtime_error("Either 'xyz' or 'params' keyword argument must be provided to this function");
    });
    // Angles come in as degrees and are converted in a copy before solving, so 90 becomes about
    // 1.5708.
    c.def("solve", [](TLCExtSolver& self, py::list values) {
        auto radians = values.cast<std::vector<double>>();
        for (double& v : radians)
            v *= to_radians;
        return self.compute_ring_closures(radians);
    });
    c.def("set_solution", [](const TLCExtSolver& self, Float64Array array, int index) {
        const int n = self.ring_size();
        // A ring size of 0 is refused before the array is examined, so a shape error cannot hide
        // the missing ring.
        if (n == 0)
            throw std::runtime_error("TLCExtSolver has no ring: create it with TLCExtSolver.initialize");
        char* base = checked_rows(array, n, index, self.closure_count());
        // write_solution fills n rows of three doubles contiguously, and each row is then copied
        // through the array's strides; a six-atom ring uses 18 doubles.
        std::vector<double> rows(static_cast<std::size_t>(n) * 3);
        self.write_solution(rows.data(), index);
        for (int r = 0; r < n; ++r)
            put(array, base, r, rows.data() + 3 * r);
    });
}

void bind_tlc_main(py::class_<TLCMain>& c) {
    c.def(py::init<>());
    // Only the first nine lengths and angles and the first three torsions are read. A shorter list
    // raises at its first missing item, and the values read before it stay stored in self.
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
        // The nine rows hold three (N, CA, C) triples, with triple r filling rows 3r, 3r+1 and
        // 3r+2; for example, r = 1 writes rows 3, 4 and 5.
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
    refuse_bare_new(ext_solver);
    refuse_bare_new(tlc_main);
    bind_ext_solver(ext_solver);
    bind_tlc_main(tlc_main);
}
