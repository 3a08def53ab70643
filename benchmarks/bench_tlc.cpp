// Loop-closure kernel throughput: TLCMain on a fixed tripeptide and on a pool of
// random feasible ones.
#include <array>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tlc/tlc_ext_solver.h"
#include "tlc/tlc_main.h"

namespace {

// Input of one closure problem: nine bond lengths, nine angles in degrees and three torsions,
// passed to TLCMain as plain arrays.
struct Tripeptide {
    double lengths[9], angles[9], torsions[3];
};

// The fixed case: eight closures.
const Tripeptide fixed_case{{1.4673, 1.3607, 1.5158, 1.4423, 1.5415, 1.5133, 1.3261, 2.7928, 1.4985},
                            {105.6, 107.478, 122.47, 120.402, 109.845, 111.434, 105.724, 59.126, 78.148},
                            {-39.805, 4.509, 142.992}};

// Peptide-like random inputs that have at least one closure.
std::vector<Tripeptide> feasible_pool(std::size_t size) {
    // Fixed seed, so every run draws the same pool and results can be compared across runs.
    std::mt19937_64 engine(2024);
    std::uniform_real_distribution<double> length(1.30, 1.56), angle(105.0, 124.0), torsion(-180.0, 180.0);
    std::vector<Tripeptide> pool;
    TLCMain kernel;
    while (pool.size() < size) {
        Tripeptide t;
        for (int i = 0; i < 9; ++i) {
            t.lengths[i] = length(engine);
            t.angles[i] = angle(engine);
        }
        for (double& w : t.torsions)
            w = torsion(engine);
        // Rejection sampling: a draw is kept only when the kernel reports at least one closure,
        // and the loop runs until size such draws are found.
        if (kernel.set_geometry_and_compute(t.lengths, t.angles, t.torsions) > 0)
            pool.push_back(t);
    }
    return pool;
}

void run(benchmark::State& state, const std::vector<Tripeptide>& cases) {
    TLCMain kernel;
    std::size_t i = 0;
    long closures = 0;
    for (auto _ : state) {
        const Tripeptide& t = cases[i];
        // Cycles through the cases and wraps to 0 after the last one, so with a single case that
        // case is solved on every iteration.
        i = i + 1 == cases.size() ? 0 : i + 1;
        // The return value is the number of closures found, and it is summed for the closures/s
        // rate.
        closures += kernel.set_geometry_and_compute(t.lengths, t.angles, t.torsions);
        // Reading one solution coordinate keeps the compiler from dropping the solve as unused.
        benchmark::DoNotOptimize(kernel.solution_c[0][0][0]);
    }
    state.counters["solves/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["closures/s"] = benchmark::Counter(double(closures), benchmark::Counter::kIsRate);
}

void BM_TLCMain_fixed(benchmark::State& state) { run(state, {fixed_case}); }
BENCHMARK(BM_TLCMain_fixed);

void BM_TLCMain_random_pool(benchmark::State& state) {
    // Built once on the first run and outside the timed loop, so drawing the 1000
    // rejection-sampled inputs is not part of the timing.
    static const std::vector<Tripeptide> pool = feasible_pool(1000);
    run(state, pool);
}
BENCHMARK(BM_TLCMain_random_pool);

// A ring with real-looking geometry: lengths 1.53, angles 112-116 degrees.
TLCExtSolver ring_solver(int n, const std::array<int, 3>& axial) {
    // Every bond is sorted into one of the three kinds; none are fixed here.
    TLCDofPairMap pairs{{"solved", {}}, {"variable", {}}, {"fixed", {}}};
    for (int p = 0; p < n; ++p) {
        bool solved = false;
        // Bond (p, p+1 mod n) is solved when either end is an axial atom. For n = 9 and axial {0,
        // 3, 6}, only bonds (1,2), (4,5) and (7,8) stay variable.
        for (int a : axial)
            solved = solved || p == a || (p + 1) % n == a;
        pairs[solved ? "solved" : "variable"].emplace_back(p, (p + 1) % n);
    }
    std::vector<double> angles(n);
    for (int i = 0; i < n; ++i)
        angles[i] = (112.0 + 4.0 * ((i * 7) % 5) / 4.0) * 0.017453292519943295;
    return TLCExtSolver(n, pairs, axial, std::vector<double>(n, 1.53), angles, {});
}

// One variable dihedral swept through 360 values, the others at gauche/anti values.
void run_ring(benchmark::State& state, int n, const std::array<int, 3>& axial) {
    TLCExtSolver solver = ring_solver(n, axial);
    const int variable = solver.bonds.n_variable;
    std::vector<double> values(variable);
    for (int i = 0; i < variable; ++i)
        values[i] = (i % 2 ? -1.1 : 2.9);
    int step = 0;
    long feasible = 0, closures = 0;
    for (auto _ : state) {
        // step 0..359 maps to -180..179 degrees, in radians, one degree per iteration.
        values[0] = (step - 180) * 0.017453292519943295;
        step = step == 359 ? 0 : step + 1;
        const int count = solver.compute_ring_closures(values);
        // Counts the sweep steps with at least one closure; divided by the iterations it gives
        // feasible_share.
        feasible += count > 0;
        closures += count;
        benchmark::DoNotOptimize(solver.kernel.solution_c[0][0][0]);
    }
    state.counters["solves/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["closures/s"] = benchmark::Counter(double(closures), benchmark::Counter::kIsRate);
    state.counters["feasible_share"] = double(feasible) / double(state.iterations());
}

void BM_TLCExtSolver_ring9(benchmark::State& state) { run_ring(state, 9, {0, 3, 6}); }
BENCHMARK(BM_TLCExtSolver_ring9);

void BM_TLCExtSolver_ring12(benchmark::State& state) { run_ring(state, 12, {0, 4, 8}); }
BENCHMARK(BM_TLCExtSolver_ring12);

}  // namespace

BENCHMARK_MAIN();
