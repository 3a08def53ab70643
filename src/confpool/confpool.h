// Conformer pool: structures of one molecule with descriptions, key columns and views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "confpool/molproxy.h"
#include "utils/geometry.h"

namespace py = pybind11;

class Confpool {
public:
    using Coordinates = Utils::BoostXyzContainer<3>;

    std::vector<std::string> symbols;
    std::vector<Coordinates> coord;
    std::vector<std::string> descr_list;
    std::unordered_map<std::string, std::vector<double>> keys;
    std::vector<MolProxy> proxies;
    std::vector<std::vector<int>> isomorphisms;
    std::vector<int> graph_nodes;
    std::uint32_t natoms = 0;
    std::uint32_t cursor = 0;
    py::object connectivity;
    py::module_ moltopology;
    py::module_ utils;

    // Imports the package's topology and utility modules.
    Confpool();
    // Views and settings of a copy or a moved pool refer to that pool.
    Confpool(const Confpool& other);
    Confpool(Confpool&& other) noexcept;
    Confpool& operator=(const Confpool& other);
    Confpool& operator=(Confpool&& other) noexcept;
    ~Confpool() = default;

    std::size_t size() const { return coord.size(); }

    // Invariants of counts and view numbers.
    void check_consistency() const;
    void sync_containers();
    void remove_structure(int i);
    void remove_key(const std::string& key);
    void set_atom_symbols(const std::vector<std::string>& new_symbols);
    void print_message(const std::string& text) const;

    // Throws the pool's IndexError unless 0 <= i < size.
    void check_index(long long i) const;

    // Python item, attribute and iteration protocol.
    py::object getitem(const py::object& key);
    void setitem(const py::object& key, const py::object& f);
    py::object getattr(const py::str& name) const;
    void setattr(const py::str& name, const py::object& value);
    void delitem(const py::object& key);
    Confpool& iter();
    MolProxy next();
    int count(const py::function& f);
    int get_num_isomorphisms() const { return static_cast<int>(isomorphisms.size()); }
    py::object get_connectivity() const { return connectivity; }
    py::dict as_table() const;

    // Multi-structure XYZ files and arrays.
    int include_from_file(const py::str& path);
    int read_xyz_file(const std::string& path);
    void include_from_xyz(const py::array_t<double>& xyz, const py::str& description);
    void save(const py::str& path) const;

private:
    // Set once the first structure arrives, so zero-atom structures fix natoms too.
    bool natoms_fixed = false;
    // Changes whenever structures or key columns are added, removed or reordered;
    // callbacks into Python are checked against it.
    std::uint64_t revision = 0;

    bool natoms_known() const { return natoms != 0 || natoms_fixed; }
    void append_structure(Coordinates&& xyz, std::string&& description);
    void repoint_views();
    // A new Python view of structure i that keeps this pool's Python object alive.
    py::object make_view(std::size_t i);
    // RuntimeError when a callback changed the pool's structure.
    void check_unchanged(std::uint64_t before, std::size_t structure) const;
};
