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
#include "confpool/rmsd_calculator.h"
#include "utils/geometry.h"

namespace py = pybind11;

// Settings of the conformer-search operations (include_if_unique).
struct ConfsearchSettings {
    double cutoff;
    bool mirror_match;
};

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
    RmsdCalculator confsearch;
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

    // Filters, cut-offs, sorting, subsets and numbers from descriptions.
    void include_subset(const Confpool& other, const py::list& indices);
    void float_from_descr(const py::str& key, const py::int_& n);
    py::object filter(const py::function& f, const py::bool_& inplace);
    py::object upper_cutoff(const py::str& key, const py::float_& cutoff, const py::bool_& inplace);
    py::object lower_cutoff(const py::str& key, const py::float_& cutoff, const py::bool_& inplace);
    py::object sort(const py::str& key, const py::bool_& ascending, const py::bool_& inplace);

    // Connectivity graph, automorphisms and RMSD.
    void generate_connectivity(int index, const py::kwargs& kwargs);
    void generate_connectivity_from_graph(const py::object& x, const py::object& y);
    int generate_isomorphisms();
    py::dict rmsd_filter(const py::float_& cutoff, const py::kwargs& kwargs);
    py::array_t<double> get_rmsd_matrix(const py::kwargs& kwargs);
    py::tuple pair_rmsd(int i, int j, const py::dict& kwargs);
    void set_confsearch_settings(const ConfsearchSettings& settings);
    void include_structure(const Coordinates& xyz, const std::string& description);
    bool include_if_unique(const Coordinates& xyz, const std::string& description);

private:
    // Set once the first structure arrives, so zero-atom structures fix natoms too.
    bool natoms_fixed = false;
    // Changes whenever structures or key columns are added, removed or reordered;
    // callbacks into Python are checked against it.
    std::uint64_t revision = 0;
    // Views 0 .. views_checked-1 have passed check_consistency.
    mutable std::size_t views_checked = 0;

    bool natoms_known() const { return natoms != 0 || natoms_fixed; }
    void append_structure(Coordinates&& xyz, std::string&& description);
    void repoint_views();
    // The key column of that name; IndexError when there is none.
    std::vector<double>& key_column(const std::string& name);
    // This pool's Python object, or a new one that does not own it.
    py::object self_object();
    // A copy owned by a new Python object, so its views can keep it alive.
    py::object python_copy() const;
    void check_isomorphisms() const;
    void print_progress(std::size_t step, std::size_t total);
    void start_structure(const Coordinates& xyz);
    void add_centred(const Coordinates& xyz, const std::string& description);
    py::dict remove_duplicates(double cutoff, const py::dict& kwargs);
    py::object cut_off(const py::str& key, const py::float_& cutoff, const py::bool_& inplace, bool upper);
    // A new Python view of structure i that keeps this pool's Python object alive.
    py::object make_view(std::size_t i);
    // RuntimeError when a callback changed the pool's structure.
    void check_unchanged(std::uint64_t before, std::size_t structure) const;
};
