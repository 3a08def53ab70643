// Conformer pool container: copying, invariants, and the Python item, attribute and iteration protocol.
#include "confpool/confpool.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace {

// Thrown as std::out_of_range, which pybind11 turns into a Python IndexError. The index is passed
// as text so that huge Python ints can still be shown.
[[noreturn]] void index_error(const std::string& index, std::size_t size) {
    throw std::out_of_range(fmt::format("Index {} is invalid. Size of the pool is {}", index, size));
}

// The structure number of a Python int, refused with the pool's IndexError when it
// lies outside the pool, however many digits it has.
std::size_t structure_index(const py::handle& key, std::size_t size) {
    int overflow = 0;
    // For values outside the long long range, the call returns -1 and sets overflow to +1 or -1
    // instead of raising.
    const long long value = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    // -1 is also a valid result, so only a pending Python error marks a failed conversion.
    if (value == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow != 0)
        index_error(py::str(key).cast<std::string>(), size);
    // Negative numbers are refused, not counted from the end: key -1 raises with "Index -1".
    if (value < 0 || static_cast<unsigned long long>(value) >= size)
        index_error(std::to_string(value), size);
    return static_cast<std::size_t>(value);
}

// Capacity for one more item, doubling when full.
template <typename T>
void make_room(std::vector<T>& items) {
    // Capacity grows 0, 16, 32, 64 and so on, and is reserved only when full, so the push_back
    // that follows cannot reallocate.
    if (items.size() == items.capacity())
        items.reserve(std::max<std::size_t>(16, 2 * items.capacity()));
}

template <typename T>
py::list to_list(const std::vector<T>& values) {
    py::list result;
    for (const auto& value : values)
        result.append(py::cast(value));
    return result;
}

}  // namespace

// connectivity starts as None. The two module imports need a running interpreter with the package
// on its path, and construction throws if either import fails.
Confpool::Confpool()
    : connectivity(py::none()),
      moltopology(py::module_::import("pluvo.pyutils.qatil.moltopology")),
      utils(py::module_::import("pluvo.pyutils.qatil.utils")) {}

// revision is not copied and starts at 0 in the copy. views_checked is kept, since the copied
// views carry the same numbers.
Confpool::Confpool(const Confpool& other)
    : symbols(other.symbols),
      coord(other.coord),
      descr_list(other.descr_list),
      keys(other.keys),
      proxies(other.proxies),
      isomorphisms(other.isomorphisms),
      graph_nodes(other.graph_nodes),
      natoms(other.natoms),
      cursor(other.cursor),
      connectivity(other.connectivity),
      confsearch(other.confsearch),
      moltopology(other.moltopology),
      utils(other.utils),
      natoms_fixed(other.natoms_fixed),
      views_checked(other.views_checked) {
    repoint_views();
}

Confpool::Confpool(Confpool&& other) noexcept
    : symbols(std::move(other.symbols)),
      coord(std::move(other.coord)),
      descr_list(std::move(other.descr_list)),
      keys(std::move(other.keys)),
      proxies(std::move(other.proxies)),
      isomorphisms(std::move(other.isomorphisms)),
      graph_nodes(std::move(other.graph_nodes)),
      natoms(other.natoms),
      cursor(other.cursor),
      connectivity(std::move(other.connectivity)),
      confsearch(std::move(other.confsearch)),
      moltopology(std::move(other.moltopology)),
      utils(std::move(other.utils)),
      natoms_fixed(other.natoms_fixed),
      views_checked(other.views_checked) {
    repoint_views();
}

// Copy, then move: if copying throws, this pool stays as it was.
Confpool& Confpool::operator=(const Confpool& other) {
    if (this != &other) {
        Confpool copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// revision is this pool's own counter and is raised rather than taken from other. That way a
// callback that replaced the pool by assignment is caught by check_unchanged.
Confpool& Confpool::operator=(Confpool&& other) noexcept {
    if (this != &other) {
        symbols = std::move(other.symbols);
        coord = std::move(other.coord);
        descr_list = std::move(other.descr_list);
        keys = std::move(other.keys);
        proxies = std::move(other.proxies);
        isomorphisms = std::move(other.isomorphisms);
        graph_nodes = std::move(other.graph_nodes);
        natoms = other.natoms;
        cursor = other.cursor;
        connectivity = std::move(other.connectivity);
        confsearch = std::move(other.confsearch);
        moltopology = std::move(other.moltopology);
        utils = std::move(other.utils);
        natoms_fixed = other.natoms_fixed;
        views_checked = other.views_checked;
        ++revision;
        repoint_views();
    }
    return *this;
}

// The views and the conformer-search settings refer to this pool's own lists.
void Confpool::repoint_views() {
    // Copied or moved views still hold the source pool's address until this loop runs.
    for (auto& proxy : proxies)
        proxy.pool = this;
    confsearch.rebind(isomorphisms, graph_nodes);
}

void Confpool::check_consistency() const {
    if (descr_list.size() != coord.size())
        Utils::fail("Mismatch of container sizes (coord and descr): {} vs. {}", coord.size(),
                    descr_list.size());
    for (const auto& [name, column] : keys)
        if (column.size() != coord.size())
            Utils::fail("Mismatch of container sizes (key='{}' container != coord): {} != {}", name,
                        column.size(), coord.size());
    if (proxies.size() != coord.size())
        Utils::fail("Mismatch of container sizes (coord and proxy container): {} vs. {}", coord.size(),
                    proxies.size());
    // Only views not yet checked are walked: a view's number never changes once it is stored,
    // so a pool that grows one structure at a time is not walked whole every time.
    for (std::size_t i = views_checked; i < proxies.size(); ++i)
        if (proxies[i].index != static_cast<int>(i))
            Utils::fail("MolProxy #{} has number {} (must be equal)", i, proxies[i].index);
    // Records how far the views are verified; the field is mutable so this const check can update
    // it.
    views_checked = proxies.size();
}

void Confpool::sync_containers() {
    // A descr_list of the wrong size cannot be repaired here and is fatal, unlike key columns and
    // views.
    if (descr_list.size() != coord.size())
        Utils::fail("Mismatch of container sizes (coord and descr): {} vs. {}", coord.size(),
                    descr_list.size());
    for (auto& [name, column] : keys) {
        if (column.size() > coord.size())
            Utils::fail("Mismatch of container sizes (key container > coord): {} < {}", column.size(),
                        coord.size());
        // Short columns are padded with 0.0: a column of 3 in a pool grown to 5 structures gets
        // two zeros.
        column.resize(coord.size(), 0.0);
    }
    // Views below the old size already are {this, i}: only the new ones are written.
    if (proxies.size() > coord.size()) {
        // remove_structure leaves views alone, so after removals the extra views are cut from the
        // end. Views 0..size-1 keep index equal to position, because a view's number never
        // depended on its structure.
        proxies.resize(coord.size());
        // Views beyond the new size no longer count as checked.
        views_checked = std::min(views_checked, proxies.size());
    }
    for (std::size_t i = proxies.size(); i < coord.size(); ++i)
        proxies.emplace_back(this, static_cast<int>(i));
}

// Views are not trimmed here and i is not checked. Callers pass a valid index and run
// sync_containers afterwards.
void Confpool::remove_structure(int i) {
    coord.erase(coord.begin() + i);
    descr_list.erase(descr_list.begin() + i);
    for (auto& [name, column] : keys)
        column.erase(column.begin() + i);
    ++revision;
}

void Confpool::remove_key(const std::string& key) {
    // Removing a key that does not exist does nothing and leaves revision unchanged.
    if (keys.erase(key) != 0)
        ++revision;
}

void Confpool::set_atom_symbols(const std::vector<std::string>& new_symbols) {
    // The first symbol list sets natoms when no structure has fixed it yet; any later list must
    // match that count.
    if (!natoms_known())
        natoms = static_cast<std::uint32_t>(new_symbols.size());
    else if (new_symbols.size() != natoms)
        Utils::fail("Mismatch between natoms and symbols.size()");
    symbols = new_symbols;
}

// Printed through the Python utilities module's py_print.
void Confpool::print_message(const std::string& text) const { utils.attr("py_print")(py::str(text)); }

void Confpool::check_index(long long i) const {
    if (i < 0 || static_cast<unsigned long long>(i) >= size())
        index_error(std::to_string(i), size());
}

void Confpool::append_structure(Coordinates&& xyz, std::string&& description) {
    // Both vectors have room first, so the two moves below cannot fail half-way; the room
    // doubles, so filling a pool costs amortised constant time per structure.
    make_room(coord);
    make_room(descr_list);
    coord.push_back(std::move(xyz));
    descr_list.push_back(std::move(description));
    // From here on natoms counts as known even if it is 0, so later symbol lists must match it.
    natoms_fixed = true;
    ++revision;
}

std::vector<double>& Confpool::key_column(const std::string& name) {
    const auto found = keys.find(name);
    if (found == keys.end())
        throw std::out_of_range(fmt::format("No key column {}", Utils::py_repr(py::str(name))));
    return found->second;
}

py::object Confpool::self_object() { return py::cast(this, py::return_value_policy::reference); }

py::object Confpool::python_copy() const { return py::cast(Confpool(*this)); }

py::object Confpool::make_view(std::size_t i) {
    py::object view = py::cast(MolProxy(this, static_cast<int>(i)));
    // The view keeps this pool's Python object alive, so the pool lives at least as long as the
    // view.
    py::detail::keep_alive_impl(view, self_object());
    return view;
}

void Confpool::check_unchanged(std::uint64_t before, std::size_t structure) const {
    if (revision != before)
        Utils::fail("The pool was changed by the callback at structure {}; the operation was stopped",
                    structure);
}

py::object Confpool::getitem(const py::object& key) {
    // A Python bool passes this int check, so pool[True] gives structure 1.
    if (py::isinstance<py::int_>(key))
        return make_view(structure_index(key, size()));
    if (py::isinstance<py::str>(key)) {
        // The column is returned as a new list, so changing that list does not change the pool.
        return to_list(key_column(key.cast<std::string>()));
    }
    Utils::fail("Expected either an integer (conformer index) or a string (a key). Got a {}",
                Utils::py_repr(key));
}

void Confpool::setitem(const py::object& key, const py::object& f) {
    if (!py::isinstance<py::str>(key))
        Utils::fail("Expected str as key. Got a {}", Utils::py_repr(key));
    if (!PyCallable_Check(f.ptr()))
        Utils::fail("Expected a function for keyvalue modification. Got a {}", Utils::py_repr(f));
    check_consistency();
    const std::string name = key.cast<std::string>();
    // A new key gets a zero-filled column before any callback runs. If a callback raises, the
    // column stays with the values written so far.
    if (keys.find(name) == keys.end())
        keys[name] = std::vector<double>(size(), 0.0);
    // No reference into the pool is held across the call: the callback may change it.
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t before = revision;
        // Each callback gets a fresh view and must return something convertible to float.
        const double value = f(make_view(i)).cast<double>();
        check_unchanged(before, i);
        key_column(name)[i] = value;
    }
}

py::object Confpool::getattr(const py::str& name) const {
    const std::string attr = name.cast<std::string>();
    // Only size and atom_symbols can be read.
    if (attr == "size")
        return py::int_(size());
    if (attr == "atom_symbols")
        return to_list(symbols);
    Utils::fail("Unknown attr {}", attr);
}

void Confpool::setattr(const py::str& name, const py::object& value) {
    const std::string attr = name.cast<std::string>();
    // Assigning descr takes a function of a view and replaces every description with its text
    // result.
    if (attr == "descr") {
        if (!PyCallable_Check(value.ptr()))
            Utils::fail("Expected a function for description modification. Got a {}", Utils::py_repr(value));
        check_consistency();
        const std::size_t n = size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t before = revision;
            std::string description =
                Utils::utf8_text(value(make_view(i)), fmt::format("Description of structure {}", i));
            check_unchanged(before, i);
            descr_list[i] = std::move(description);
        }
        return;
    }
    if (attr == "atom_symbols") {
        // Only a list is accepted; a tuple is refused.
        if (!py::isinstance<py::list>(value))
            Utils::fail("Expected a list of strs. Got a {}", Utils::py_repr(value));
        std::vector<std::string> new_symbols;
        for (const auto& item : value)
            new_symbols.push_back(Utils::utf8_text(item, fmt::format("Atom symbol {}", new_symbols.size())));
        // Unlike set_atom_symbols, this does not set natoms from the list when natoms is still
        // unknown.
        if (natoms_known() && new_symbols.size() != natoms)
            Utils::fail("Mismatch between natoms and symbols.size()");
        symbols = std::move(new_symbols);
        return;
    }
    Utils::fail("Unknown attr {}", attr);
}

void Confpool::delitem(const py::object& key) {
    if (py::isinstance<py::int_>(key)) {
        // The structure is removed and the views trimmed to match; all invariants are checked
        // below.
        remove_structure(static_cast<int>(structure_index(key, size())));
        sync_containers();
    } else if (py::isinstance<py::str>(key)) {
        // A missing key is ignored silently.
        remove_key(key.cast<std::string>());
    } else {
        Utils::fail("Expected either keyname or structure index for deletion. Got {}", Utils::py_repr(key));
    }
    check_consistency();
}

Confpool& Confpool::iter() {
    // The pool is its own iterator with one shared cursor, so nested loops over the same pool
    // share a position.
    cursor = 0;
    return *this;
}

MolProxy Confpool::next() {
    if (cursor >= size())
        throw py::stop_iteration();
    // Post-increment: the view gets the current number and the cursor moves past it.
    return MolProxy(this, static_cast<int>(cursor++));
}

int Confpool::count(const py::function& f) {
    check_consistency();
    int result = 0;
    // Visits structures from the last to the first.
    for (std::size_t i = size(); i-- > 0;) {
        const std::uint64_t before = revision;
        const bool truth = f(make_view(i)).cast<bool>();
        check_unchanged(before, i);
        result += truth ? 1 : 0;
    }
    return result;
}

py::dict Confpool::as_table() const {
    py::dict table;
    // The order follows the unordered_map, not the order in which keys were added.
    for (const auto& [name, column] : keys)
        table[py::str(name)] = to_list(column);
    return table;
}
