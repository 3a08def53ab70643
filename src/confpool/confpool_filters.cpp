// Filters, cut-offs and sorting of a conformer pool, subsets of other pools, and numbers from descriptions.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "confpool/confpool.h"
#include "utils/errors.h"
#include "utils/pyrepr.h"

namespace {

// Indices ordering the values; stable, with NaN last in either direction.
std::vector<std::size_t> argsort(const std::vector<double>& values, bool ascending) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so equal values keep their pool order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double x = values[a], y = values[b];
        // NaN is never before anything and everything else is before NaN, so NaN sorts last in
        // both directions. For example, [3, NaN, 1] ascending gives order [2, 0, 1].
        if (std::isnan(x))
            return false;
        if (std::isnan(y))
            return true;
        return ascending ? x < y : x > y;
    });
    return order;
}

// new[k] = old[order[k]], by swaps along the cycles of the permutation.
template <typename T>
void apply_permutation(std::vector<T>& items, const std::vector<std::size_t>& order) {
    std::vector<bool> placed(items.size());
    for (std::size_t start = 0; start < items.size(); ++start) {
        if (placed[start])
            continue;
        std::size_t k = start;
        // Follows the cycle that start begins; each swap brings old[order[k]] to position k. Order
        // [2,0,1] on [a,b,c]: swapping 0 and 2 gives [c,b,a], then swapping 2 and 1 gives [c,a,b].
        while (order[k] != start) {
            using std::swap;
            swap(items[k], items[order[k]]);
            placed[k] = true;
            k = order[k];
        }
        placed[k] = true;
    }
}

// Result of a deletion that was not in place: the number deleted and the filtered copy.
py::dict deletion_result(int deleted, const py::object& copy) {
    py::dict result;
    result["DelCount"] = deleted;
    result["Object"] = copy;
    return result;
}

}  // namespace

py::object Confpool::filter(const py::function& f, const py::bool_& inplace) {
    check_consistency();
    if (!inplace) {
        // Not in place: the same filter runs in place on a copy, and this pool is left untouched.
        py::object copy = python_copy();
        return deletion_result(copy.cast<Confpool&>().filter(f, py::bool_(true)).cast<int>(), copy);
    }
    int deleted = 0;
    try {
        // Runs from last to first, so removing structure i leaves the numbers of the structures
        // still to be visited unchanged.
        for (std::size_t i = size(); i-- > 0;) {
            const std::uint64_t before = revision;
            const bool keep = f(make_view(i)).cast<bool>();
            check_unchanged(before, i);
            if (!keep) {
                remove_structure(static_cast<int>(i));
                ++deleted;
            }
        }
    } catch (...) {
        // On a callback error the removals already made stay, and the views are trimmed to match
        // before the error propagates.
        sync_containers();
        throw;
    }
    sync_containers();
    return py::int_(deleted);
}

py::object Confpool::upper_cutoff(const py::str& key, const py::float_& cutoff, const py::bool_& inplace) {
    return cut_off(key, cutoff, inplace, true);
}

py::object Confpool::lower_cutoff(const py::str& key, const py::float_& cutoff, const py::bool_& inplace) {
    return cut_off(key, cutoff, inplace, false);
}

py::object Confpool::cut_off(const py::str& key, const py::float_& cutoff, const py::bool_& inplace, bool upper) {
    check_consistency();
    if (!inplace) {
        py::object copy = python_copy();
        return deletion_result(copy.cast<Confpool&>().cut_off(key, cutoff, py::bool_(true), upper).cast<int>(), copy);
    }
    const double limit = cutoff.cast<double>();
    // Written so that NaN is refused too.
    if (!(limit > 0.0))
        Utils::fail("Cutoff value must be > 0. {} given.", limit);
    std::vector<double>& values = key_column(key.cast<std::string>());
    // The reference skips NaN values; with none left nothing is deleted.
    double reference = std::numeric_limits<double>::quiet_NaN();
    // The reference is the minimum for the upper cut-off and the maximum for the lower one. With
    // values [1, 3, 7], limit 5 and upper, only 7 is deleted, since 7 - 1 > 5.
    for (double value : values)
        if (!std::isnan(value) && (std::isnan(reference) || (upper ? value < reference : value > reference)))
            reference = value;
    int deleted = 0;
    for (std::size_t i = values.size(); i-- > 0;) {
        // NaN values give a NaN distance and are kept, and every value is kept when the reference
        // stays NaN.
        const double distance = upper ? values[i] - reference : reference - values[i];
        if (distance > limit) {
            remove_structure(static_cast<int>(i));
            ++deleted;
        }
    }
    sync_containers();
    return py::int_(deleted);
}

py::object Confpool::sort(const py::str& key, const py::bool_& ascending, const py::bool_& inplace) {
    check_consistency();
    if (!inplace) {
        py::object copy = python_copy();
        copy.cast<Confpool&>().sort(key, ascending, py::bool_(true));
        return copy;
    }
    // One permutation from the key is applied to every parallel container; views need none, since
    // they hold only numbers.
    const std::vector<std::size_t> order = argsort(key_column(key.cast<std::string>()), ascending);
    apply_permutation(descr_list, order);
    apply_permutation(coord, order);
    for (auto& [name, column] : keys)
        apply_permutation(column, order);
    // Reordering counts as a change for callback checks.
    ++revision;
    return py::none();
}

void Confpool::include_subset(const Confpool& other, const py::list& indices) {
    check_consistency();
    std::vector<int> chosen;
    for (const auto& item : indices)
        chosen.push_back(item.cast<int>());
    // All indices are checked before anything changes, so a bad one leaves this pool as it was.
    for (int d : chosen)
        other.check_index(d);
    // A pool whose natoms is not yet known takes the other pool's atoms. Otherwise, a non-empty
    // subset must match both the atom count and the symbols.
    if (!natoms_known()) {
        natoms = other.natoms;
        symbols = other.symbols;
    } else if (!chosen.empty()) {
        if (other.natoms != natoms)
            Utils::fail("Wrong numer of atoms");
        if (other.symbols != symbols)
            Utils::fail("Unexpected atom types");
    }
    // Copied first: `other` may be this pool, whose containers grow below.
    std::vector<Coordinates> new_coord;
    std::vector<std::string> new_descr;
    for (int d : chosen) {
        new_coord.push_back(other.coord[d]);
        new_descr.push_back(other.descr_list[d]);
    }
    std::vector<std::pair<std::string, std::vector<double>>> new_values;
    for (const auto& [name, column] : other.keys) {
        std::vector<double> values;
        for (int d : chosen)
            values.push_back(column[d]);
        new_values.emplace_back(name, std::move(values));
    }

    // Keys new to this pool get zeros for the existing structures before the new values are
    // appended.
    for (auto& [name, values] : new_values)
        if (keys.find(name) == keys.end())
            keys[name] = std::vector<double>(size(), 0.0);
    for (std::size_t k = 0; k < new_coord.size(); ++k)
        append_structure(std::move(new_coord[k]), std::move(new_descr[k]));
    // Keys of this pool that other lacks are padded with zeros by sync_containers.
    for (auto& [name, values] : new_values) {
        auto& column = keys[name];
        column.insert(column.end(), values.begin(), values.end());
    }
    sync_containers();
}

void Confpool::float_from_descr(const py::str& key, const py::int_& n) {
    check_consistency();
    const std::string name = key.cast<std::string>();
    if (keys.find(name) == keys.end())
        keys[name] = std::vector<double>(size(), 0.0);
    int overflow = 0;
    // Upward overflow means a position no description can reach, which leaves every value NaN.
    // Downward overflow, or a value below 1, is refused.
    long long wanted = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0)
        wanted = LLONG_MAX;
    if (overflow < 0 || wanted < 1)
        Utils::fail("Index must be 1 or greater. {} was given.", Utils::py_repr(n));

    // An exponent belongs to its number: "1e-3" is one number, not 1 and -3.
    const py::str number_pattern("[-+]?(?:\\d*\\.\\d+|\\d+)(?:[eE][-+]?\\d+)?");
    // Matches made only of digits are skipped below.
    const py::str digits_pattern("^\\d+$");
    const py::object get_matches = utils.attr("get_matches");
    for (std::size_t i = 0; i < size(); ++i) {
        const std::uint64_t before = revision;
        py::object found = get_matches(number_pattern, py::str(descr_list[i]));
        // Any other iterable returned by get_matches is turned into a list.
        if (!py::isinstance<py::list>(found))
            found = py::list(found);
        // Signed or decimal numbers count; plain digit runs (counters, dates) do not.
        double value = std::numeric_limits<double>::quiet_NaN();
        long long candidates = 0;
        for (const auto& text : found) {
            if (py::len(get_matches(digits_pattern, py::str(text))) != 0)
                continue;
            if (++candidates == wanted) {
                // Python's conversion: an exponent beyond the double range gives +-inf, not an error.
                value = py::float_(py::str(text)).cast<double>();
                break;
            }
        }
        check_unchanged(before, i);
        // A structure without enough qualifying numbers gets NaN. With wanted 2, "E = -1.5 step 3"
        // gives NaN, since 3 is a plain digit run.
        key_column(name)[i] = value;
    }
}
