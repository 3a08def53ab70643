// RMSD kernel: time per automorphism for fixture conformer pools (all pairs, each automorphism
// screened or evaluated), and the time of one exact Kabsch evaluation.
// Needs the project's .venv (networkx) for the automorphisms: run after `make bench-build`.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "confpool/confpool.h"

namespace {

// Project root: the part of this source path before its last "/benchmarks/". If the path has no
// such segment, rfind gives npos and the whole path is kept.
const std::string root = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/benchmarks/"));

Confpool& fixture(const std::string& name) {
    // Started on the first call and kept for the whole process. It must exist before any pybind11
    // use, because the Confpool constructor itself imports Python modules.
    static pybind11::scoped_interpreter interpreter;
    // Each fixture is read and analysed once. Later benchmarks on the same name get the cached
    // pool through a linear search by name.
    static std::vector<std::pair<std::string, Confpool>> loaded;
    for (auto& [key, pool] : loaded)
        if (key == name)
            return pool;
    // The root and the virtual environment's site-packages must be on sys.path before the Confpool
    // below imports its package modules and before the automorphisms need networkx.
    pybind11::module_::import("sys").attr("path").attr("extend")(
        pybind11::make_tuple(root, root + "/.venv/lib/python3.9/site-packages"));
    Confpool pool;
    pool.read_xyz_file(root + "/tests/data/" + name + ".xyz");
    // The topology module reads a structure through the pool's Python protocol; a stand-in does here.
    pybind11::array_t<double> xyz({static_cast<pybind11::ssize_t>(pool.natoms), pybind11::ssize_t{3}});
    // Copies the first conformer's coordinates into an natoms by 3 array, so the file must hold at
    // least one structure.
    std::copy(pool.coord[0].matrix.data().begin(), pool.coord[0].matrix.data().end(), xyz.mutable_data());
    pybind11::dict scope;
    scope["xyz"] = xyz;
    scope["symbols"] = pool.symbols;
    pybind11::exec(R"(
import types
structure = types.SimpleNamespace(xyz=xyz)
class View:
    atom_symbols = symbols
    def __getitem__(self, index):
        return structure
view = View()
)", scope);
    // Connectivity is built from structure 0 with no options, and it is set before
    // generate_isomorphisms is called.
    pool.connectivity = pool.moltopology.attr("generate_connectivity")(scope["view"], 0, pybind11::dict());
    pool.generate_isomorphisms();
    // The pool is moved into the cache, and the move constructor repoints its views and settings
    // at the stored copy.
    loaded.emplace_back(name, std::move(pool));
    return loaded.back().second;
}

void per_automorphism(benchmark::State& state, const std::string& name) {
    Confpool& pool = fixture(name);
    RmsdCalculator calculator(static_cast<int>(pool.graph_nodes.size()), -1.0, pool.isomorphisms, pool.graph_nodes,
                              true);
    const std::size_t n = pool.size();
    std::size_t i = 0, j = 0;
    // Walks every pair with j <= i, diagonal included, and wraps after the last row: (0,0), (1,0),
    // (1,1), (2,0), and so on.
    for (auto _ : state) {
        benchmark::DoNotOptimize(calculator.calc_rmsd(pool.coord[i], pool.coord[j]));
        if (++j > i) {
            j = 0;
            i = (i + 1) % n;
        }
    }
    state.counters["automorphisms"] = static_cast<double>(pool.isomorphisms.size());
    // Iterations times automorphisms, reported as an inverted rate, gives seconds per
    // automorphism. For example, 1000 iterations of a 4-automorphism pool in 0.01 s report 2.5
    // microseconds.
    state.counters["per_automorphism"] = benchmark::Counter(
        static_cast<double>(state.iterations() * pool.isomorphisms.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void exact_evaluation(benchmark::State& state, const std::string& name) {
    Confpool& pool = fixture(name);
    // A single mapping, graph_nodes itself, so each call is given only one mapping to evaluate.
    const std::vector<std::vector<int>> identity{pool.graph_nodes};
    RmsdCalculator calculator(static_cast<int>(pool.graph_nodes.size()), -1.0, identity, pool.graph_nodes, true);
    std::size_t i = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calculator.calc_rmsd(pool.coord[0], pool.coord[i]));
        // Cycles i through 1 .. size-1 and never reaches 0: with four structures it goes 1, 2, 3,
        // 1. The pool needs at least two structures.
        i = i % (pool.size() - 1) + 1;
    }
}

}  // namespace

BENCHMARK_CAPTURE(per_automorphism, cyclohexane_18_atoms, std::string("cyclohexane"));
BENCHMARK_CAPTURE(per_automorphism, benzo_macrocycle14_46_atoms, std::string("benzo_macrocycle14"));
BENCHMARK_CAPTURE(per_automorphism, cyclooctyl_ethyl_phenyl_40_atoms, std::string("cyclooctyl_ethyl_phenyl"));
BENCHMARK_CAPTURE(exact_evaluation, cyclohexane_18_atoms, std::string("cyclohexane"));
BENCHMARK_CAPTURE(exact_evaluation, benzo_macrocycle14_46_atoms, std::string("benzo_macrocycle14"));

BENCHMARK_MAIN();
