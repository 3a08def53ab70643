// Module entry: the interpreter version check and "initialization failed" come from
// PYBIND11_MODULE; the body registers every name in the module's fixed order.
#include "module/bindings.h"

namespace {

// Only type calls reach a class's own tp_new; pybind11 makes the objects it returns
// without it. The base's __new__, called directly, refuses a class whose tp_new differs.
PyObject* constructed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    return base->tp_new(type, args, kwargs);
}

}  // namespace

void refuse_bare_new(const py::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = constructed_new;
    PyType_Modified(type);
}

PYBIND11_MODULE(pluvo_base, m) {
    add_molecule(m);
    add_tlc(m);
    add_problem(m);
    add_confpool(m);
    add_module_functions(m);
}
