// Connectivity, automorphisms, RMSD between structures, the RMSD matrix and the duplicate filter.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "confpool/confpool.h"
#include "utils/errors.h"
#include "utils/pyarray.h"
#include "utils/pyrepr.h"

namespace {

// Starting value of `best` in remove_duplicates and the MinRMSD it reports when no pair was
// recorded; any finite RMSD is below it.
constexpr double largest = std::numeric_limits<double>::max();
const char* const no_isomorphisms =
    "No isomorphisms were generated yet. Run generate_connectivity and generate_isomorphisms";

// A misspelt keyword would otherwise run silently with the default.
void check_keywords(const char* function, const py::dict& kwargs, std::initializer_list<const char*> known) {
    // Only the first unknown name is reported, in the dict's iteration order; each key is cast to
    // std::string before the comparison.
    for (const auto& item : kwargs) {
        const std::string name = item.first.cast<std::string>();
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; }))
            throw py::type_error(
                fmt::format("{}() got an unexpected keyword argument {}", function, Utils::py_repr(item.first)));
    }
}

// A key that is present always overrides the fallback, whatever its value casts to.
bool bool_keyword(const py::dict& kwargs, const char* name, bool fallback) {
    return kwargs.contains(name) ? kwargs[name].cast<bool>() : fallback;
}

// The nine values are copied into a buffer the array owns, so the array does not alias the
// calculator's result; they are read row-major, as search stores rotation[3 * r + c].
py::array_t<double> matrix3_to_numpy(const double* values) {
    auto buffer = std::make_unique<double[]>(9);
    std::copy(values, values + 9, buffer.get());
    return array_from_buffer(std::move(buffer), {3, 3});
}

py::array_t<double> vector3_to_numpy(const double* values) {
    auto buffer = std::make_unique<double[]>(3);
    std::copy(values, values + 3, buffer.get());
    return array_from_buffer(std::move(buffer), {3});
}

// A sequence that is not text, item by item as native ints.
std::vector<int> int_sequence(const py::handle& object) {
    // str and bytes pass PySequence_Check, so they are rejected explicitly; an item that does not
    // cast to int makes the cast throw.
    if (!PySequence_Check(object.ptr()) || PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()))
        throw py::cast_error("Unable to convert " + Utils::py_repr(object) + " to a sequence of ints");
    std::vector<int> result;
    for (const auto& item : py::reinterpret_borrow<py::sequence>(object))
        result.push_back(item.cast<int>());
    return result;
}

// Nanoseconds to milliseconds, e.g. 2500000 ns gives 2.5 ms.
double elapsed_ms(std::chrono::nanoseconds elapsed) { return static_cast<double>(elapsed.count()) / 1000000.0; }

}  // namespace

// An empty list from a successful generate_isomorphisms also fails here, since the calculators
// need at least one automorphism to compare anything.
void Confpool::check_isomorphisms() const {
    if (isomorphisms.empty())
        Utils::fail(no_isomorphisms);
}

// Steps 0 and 1 and a pool of one show 0.00 rather than "-0.00" or NaN.
void Confpool::print_progress(std::size_t step, std::size_t total) {
    // Fraction of the pairs among the first `step` structures out of all pairs: step 5 of total 10
    // gives 100 * 5 * 4 / (10 * 9) = 22.22%.
    const double percent =
        step > 1 ? 100.0 * static_cast<double>(step) * static_cast<double>(step - 1) /
                       (static_cast<double>(total) * static_cast<double>(total - 1))
                 : 0.0;
    // The revision taken before printing is handed with the step to check_unchanged after the
    // message, which may run Python code.
    const std::uint64_t before = revision;
    print_message(fmt::format("Progress {:5.2f}%, step = {}/{}", percent, step, total));
    check_unchanged(before, step);
}

void Confpool::generate_connectivity(int index, const py::kwargs& kwargs) {
    // The keyword arguments are copied into a dict and passed positionally to the Python helper;
    // isomorphisms stay those of the previous graph until generate_isomorphisms runs again.
    connectivity = moltopology.attr("generate_connectivity")(self_object(), index, py::dict(kwargs));
}

void Confpool::generate_connectivity_from_graph(const py::object& x, const py::object& y) {
    connectivity = moltopology.attr("generate_connectivity_from_graph")(self_object(), x, y);
}

// Both lists are converted before either is replaced.
int Confpool::generate_isomorphisms() {
    if (connectivity.is_none())
        Utils::fail("No connectivity graph was generated yet. Run generate_connectivity first");
    const py::object found = moltopology.attr("generate_isomorphisms")(connectivity);
    // Each automorphism is a sequence of atom rows for the second structure, entry i matched with
    // graph node i.
    if (!PySequence_Check(found.ptr()) || PyUnicode_Check(found.ptr()) || PyBytes_Check(found.ptr()))
        throw py::cast_error("Unable to convert " + Utils::py_repr(found) + " to a list of automorphisms");
    std::vector<std::vector<int>> new_isomorphisms;
    for (const auto& item : py::reinterpret_borrow<py::sequence>(found))
        new_isomorphisms.push_back(int_sequence(item));
    // A networkx node view iterates but is no sequence.
    std::vector<int> new_nodes;
    // Node order matters: load_first takes the first structure's atoms in this order, and
    // automorphism entries are matched by position.
    for (const auto& node : connectivity.attr("nodes")())
        new_nodes.push_back(node.cast<int>());
    isomorphisms = std::move(new_isomorphisms);
    graph_nodes = std::move(new_nodes);
    // Every later RMSD tries up to this many automorphisms per pair.
    return static_cast<int>(isomorphisms.size());
}

py::tuple Confpool::pair_rmsd(int i, int j, const py::dict& kwargs) {
    check_keywords("rmsd", kwargs, {"mirror_match"});
    // With mirror_match false, superpose flips the last column of U when det(U) det(V) < 0, so
    // only proper rotations are allowed.
    const bool mirror_match = bool_keyword(kwargs, "mirror_match", true);
    // The conversion may run Python code that shrinks the pool.
    check_index(i);
    check_index(j);
    check_isomorphisms();
    // A cutoff of -1 never exceeds an RMSD, so the search does not stop early; the calculator
    // keeps pointers to isomorphisms and graph_nodes, which outlive it here.
    RmsdCalculator calculator(static_cast<int>(graph_nodes.size()), -1.0, isomorphisms, graph_nodes, mirror_match);
    // The centroid returned belongs to the second structure's atoms under the last automorphism
    // visited.
    const RmsdTransform result = calculator.calc_rmsd_transform(coord[i], coord[j]);
    return py::make_tuple(result.rmsd, matrix3_to_numpy(result.rotation.data()),
                          vector3_to_numpy(result.centroid.data()));
}

py::array_t<double> Confpool::get_rmsd_matrix(const py::kwargs& kwargs) {
    check_keywords("get_rmsd_matrix", kwargs, {"mirror_match", "print_status", "print_stats"});
    const auto start = std::chrono::steady_clock::now();
    const bool mirror_match = bool_keyword(kwargs, "mirror_match", true);
    const bool print_status = bool_keyword(kwargs, "print_status", false);
    const bool print_stats = bool_keyword(kwargs, "print_stats", false);
    // Counted after the conversions above, which may run Python code that changes the pool.
    const std::size_t n = size();
    // A matrix of largest doubles would look like data; an empty pool still gives (0, 0).
    if (n > 0)
        check_isomorphisms();
    // Every entry is written below, the diagonal included.
    auto buffer = std::make_unique<double[]>(n * n);
    // With cutoff -1 and calc_rmsd's unbounded limit, each value is the exact minimum over the
    // automorphisms that are not proven worse.
    RmsdCalculator calculator(static_cast<int>(graph_nodes.size()), -1.0, isomorphisms, graph_nodes, mirror_match);
    for (std::size_t i = 0; i < n; ++i) {
        if (print_status)
            print_progress(i, n);
        // j runs from i down to 0, diagonal included; each value fills both halves. For n = 3 that
        // is 1 + 2 + 3 = 6 calculations, the count used below.
        for (std::size_t j = i + 1; j-- > 0;) {
            const double value = calculator.calc_rmsd(coord[i], coord[j]);
            buffer[i * n + j] = value;
            buffer[j * n + i] = value;
        }
    }
    if (print_stats) {
        const double elapsed = elapsed_ms(std::chrono::steady_clock::now() - start);
        // n(n+1)/2 counts the diagonal, matching the loop above.
        const double evaluations = static_cast<double>(n) * static_cast<double>(n + 1) / 2.0;
        print_message(fmt::format("RMSD matrix statistics:\nTime elapsed = {} ms\nPer RMSD calc = {} ms", elapsed,
                                  elapsed / evaluations));
    }
    const auto side = static_cast<py::ssize_t>(n);
    return array_from_buffer(std::move(buffer), {side, side});
}

py::dict Confpool::rmsd_filter(const py::float_& cutoff, const py::kwargs& kwargs) {
    check_consistency();
    check_keywords("rmsd_filter", kwargs,
                   {"inplace", "energy_threshold", "energy_key", "mirror_match", "print_status", "rmsd_matrix"});
    // No RMSD is below a negative or NaN cutoff: the call would delete nothing and say nothing.
    const double limit = cutoff.cast<double>();
    if (!(limit >= 0.0))
        Utils::fail("RMSD cutoff must be 0 or greater. {} given.", limit);
    // inplace defaults to true: only an explicit false runs the filter on a copy, leaving this
    // pool unchanged and returning the copy under "Object".
    if (kwargs.contains("inplace") && !kwargs["inplace"].cast<bool>()) {
        py::object copy = python_copy();
        py::dict result = copy.cast<Confpool&>().remove_duplicates(limit, kwargs);
        result["Object"] = copy;
        return result;
    }
    return remove_duplicates(limit, kwargs);
}

py::dict Confpool::remove_duplicates(double cutoff, const py::dict& kwargs) {
    // The window is on only when energy_threshold is given; energy_key must then be given as well.
    const bool window = kwargs.contains("energy_threshold");
    double energy_threshold = 0.0;
    std::string energy_key;
    if (window) {
        energy_threshold = kwargs["energy_threshold"].cast<double>();
        energy_key = kwargs["energy_key"].cast<std::string>();
        // Looked up before any structure is removed; the reference is fetched again in each pass
        // because removals change the pool.
        key_column(energy_key);
    }
    const bool mirror_match = bool_keyword(kwargs, "mirror_match", true);
    const bool print_status = bool_keyword(kwargs, "print_status", false);
    py::array_t<double> matrix;
    const bool precomputed = kwargs.contains("rmsd_matrix");
    if (precomputed) {
        matrix = kwargs["rmsd_matrix"].cast<py::array_t<double>>();
        if (matrix.ndim() != 2)
            throw std::out_of_range(fmt::format("The RMSD matrix must have two dimensions, not {}", matrix.ndim()));
        // Both sides must equal the current size, checked after the conversions above.
        if (static_cast<std::size_t>(matrix.shape(0)) != size() || static_cast<std::size_t>(matrix.shape(1)) != size())
            Utils::fail("Mismatch between dimensions of RMSD matrix {}x{} and Nstructures={}", matrix.shape(0),
                        matrix.shape(1), size());
    }
    const auto start = std::chrono::system_clock::now();
    check_isomorphisms();

    // With the real cutoff the search stops at the first automorphism below it, which is enough to
    // prove a duplicate.
    RmsdCalculator calculator(static_cast<int>(graph_nodes.size()), cutoff, isomorphisms, graph_nodes, mirror_match);
    // Maps current positions to rows of the precomputed matrix: removing structure 1 of [0, 1, 2,
    // 3] leaves [0, 2, 3], so position 2 reads row 3.
    std::vector<std::size_t> original;
    if (precomputed)
        for (std::size_t i = 0; i < size(); ++i)
            original.push_back(i);

    // i + deleted is the structure's position in the pool as it was before the filter, so the
    // progress keeps counting over the original size.
    const std::size_t total = size();
    double best = largest;
    // Removals only happen at the current i, beyond every recorded pair, so pair_a and pair_b stay
    // valid positions in the final pool.
    int pair_a = -1, pair_b = -1, deleted = 0;
    long long evaluations = 0, skipped = 0;
    try {
        // Each structure is compared with earlier kept ones; the later structure of a close pair
        // is removed, and i then stays put, so the next structure moves into that position.
        for (std::size_t i = 0; i < size();) {
            if (print_status)
                print_progress(i + deleted, total);
            // No call into Python below: the pool cannot change under these references.
            const std::vector<double>* energies = window ? &key_column(energy_key) : nullptr;
            // Starting at `best` means only values below the overall minimum set local_j; if none
            // does, the test after the loop is false.
            double local = best;
            int local_j = -1;
            bool removed = false;
            for (std::size_t j = i; j-- > 0;) {
                // E.g. a threshold of 1.0 and energies 3.0 and 4.5 differ by 1.5, so the pair is
                // not compared.
                if (window && std::abs((*energies)[i] - (*energies)[j]) > energy_threshold) {
                    ++skipped;
                    continue;
                }
                // A value at or above both the cutoff and `local` changes nothing, so it need not be exact.
                const double r = precomputed ? matrix.at(original[i], original[j])
                                             : calculator.calc_rmsd_below(coord[i], coord[j], std::max(cutoff, local));
                ++evaluations;
                // The test is strict: a cutoff of 0 never removes anything.
                if (r < cutoff) {
                    remove_structure(static_cast<int>(i));
                    if (precomputed)
                        original.erase(original.begin() + static_cast<std::ptrdiff_t>(i));
                    ++deleted;
                    removed = true;
                    break;
                }
                if (r < local) {
                    local = r;
                    local_j = static_cast<int>(j);
                }
            }
            if (removed)
                continue;
            if (local < best) {
                // local < best can only hold if some r lowered local, which also sets local_j.
                if (local_j == -1)
                    Utils::fail("A bug detected. 306");
                pair_a = static_cast<int>(i);
                pair_b = local_j;
                best = local;
            }
            ++i;
        }
    } catch (...) {
        // Removals already made stay; the other containers are brought in line with them before
        // the exception propagates.
        sync_containers();
        throw;
    }
    const double elapsed = elapsed_ms(std::chrono::system_clock::now() - start);
    // No recorded pair is a valid outcome (an energy window that excludes every pair,
    // NaN RMSDs): the statistics then say so with -1 and the largest double.
    if (pair_a != -1 && pair_b == -1 && size() > 1)
        Utils::fail("A bug detected. 316");

    // MinRMSD is the smallest value among compared pairs that both stayed; NRMSDCalcs also counts
    // lookups in a given matrix.
    py::dict result;
    result["DelCount"] = deleted;
    result["MinRMSD_pairA"] = pair_a;
    result["MinRMSD_pairB"] = pair_b;
    result["MinRMSD"] = best;
    result["TimeElapsed"] = elapsed;
    result["NRMSDCalcs"] = evaluations;
    result["NSkipped"] = skipped;
    sync_containers();
    return result;
}

void Confpool::set_confsearch_settings(const ConfsearchSettings& settings) {
    check_isomorphisms();
    // The calculator keeps pointers to these members and the cutoff that include_if_unique uses.
    confsearch = RmsdCalculator(static_cast<int>(graph_nodes.size()), settings.cutoff, isomorphisms, graph_nodes,
                                settings.mirror_match);
}

void Confpool::start_structure(const Coordinates& xyz) {
    // The first structure fixes natoms and sets blank symbols; every later one must then be natoms
    // by 3.
    if (!natoms_known()) {
        natoms = static_cast<std::uint32_t>(xyz.matrix.size1());
        symbols.assign(natoms, std::string());
        print_message(fmt::format("The object is initialized with {} atoms and empty element symbols.", natoms));
    }
    if (xyz.matrix.size1() != natoms || xyz.matrix.size2() != 3)
        Utils::fail("Expected dimensions ({}, {}). Got ({}, {})", natoms, 3, xyz.matrix.size1(), xyz.matrix.size2());
}

void Confpool::add_centred(const Coordinates& xyz, const std::string& description) {
    check_consistency();
    Coordinates centred(xyz);
    const std::size_t rows = centred.matrix.size1();
    // Each column is shifted by its mean, putting the centroid at the origin: x values 1 and 3
    // have mean 2 and become -1 and 1.
    for (std::size_t c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (std::size_t k = 0; k < rows; ++k)
            sum += centred.matrix(k, c);
        const double mean = sum / static_cast<double>(rows);
        for (std::size_t k = 0; k < rows; ++k)
            centred.matrix(k, c) -= mean;
    }
    append_structure(std::move(centred), std::string(description));
    sync_containers();
}

void Confpool::include_structure(const Coordinates& xyz, const std::string& description) {
    start_structure(xyz);
    add_centred(xyz, description);
}

bool Confpool::include_if_unique(const Coordinates& xyz, const std::string& description) {
    start_structure(xyz);
    check_isomorphisms();
    // natoms of -1 marks a calculator not built by set_confsearch_settings.
    if (confsearch.natoms == -1)
        Utils::fail("Settings for confsearch were not provided.");
    // xyz is compared before it is centred; the calculator centres both sides, so the RMSD is the
    // same. The first stored structure within the cutoff rejects it.
    for (std::size_t k = 0; k < size(); ++k)
        if (confsearch.calc_rmsd_below(coord[k], xyz, confsearch.cutoff) < confsearch.cutoff)
            return false;
    add_centred(xyz, description);
    return true;
}
