// Module attributes and the functions over the process-wide tables.
#include <string>
#include <unordered_map>

#include "module/bindings.h"
#include "utils/pyrepr.h"
#include "utils/tables.h"

namespace {

py::dict get_vdw_radii() {
    py::dict result;
    for (const auto& [symbol, radius] : vdw_radii)
        result[py::str(symbol)] = py::float_(radius);
    return result;
}

// Convert everything first, then swap, so a bad item leaves the table as it was.
void set_vdw_radii(const py::dict& radii) {
    std::unordered_map<std::string, double> table;
    for (const auto& [key, value] : radii) {
        table[Utils::utf8_text(key, "set_vdw_radii: element symbol")] = py::cast<double>(value);
    }
    vdw_radii.swap(table);
}

void set_radius_multiplier(double multiplier) { radius_multiplier = multiplier; }

py::list get_status_feed() {
    py::list result;
    for (const auto& text : status_feed)
        result.append(py::str(text));  // every entry is UTF-8: add_message_to_feed refuses other bytes
    return result;
}

void clear_status_feed() { status_feed.clear(); }

}  // namespace

void add_module_functions(py::module_& m) {
    m.attr("use_qatil") = py::bool_(true);
    m.attr("use_overlap_detection") = py::bool_(true);
    m.def("get_vdw_radii", &get_vdw_radii);
    m.def("set_vdw_radii", &set_vdw_radii);
    m.def("set_radius_multiplier", &set_radius_multiplier);
    m.def("get_status_feed", &get_status_feed);
    m.def("clear_status_feed", &clear_status_feed);
    py::dict codes;
    for (const auto& [code, description] : warning_codes)
        codes[py::str(code)] = py::str(description);
    m.attr("warning_codes") = codes;
    m.attr("build_flags") = py::str("-rmsd -eweak");
}
