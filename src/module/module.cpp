// Module entry: the interpreter version check and "initialization failed" come from
// PYBIND11_MODULE; the body registers every name in the module's fixed order.
#include "module/bindings.h"

PYBIND11_MODULE(pluvo_base, m) {
    add_molecule(m);
    add_tlc(m);
    add_problem(m);
    add_confpool(m);
    add_module_functions(m);
}
