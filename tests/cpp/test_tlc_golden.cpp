// Bit-for-bit regression of the loop-closure kernel against stored outputs: root
// finder, TLCMain and TLCExtSolver on a fixed corpus (tests/data/tlc_golden.bin).
//
// The corpus and its outputs were written once by this file's writer mode:
//   PLUVO_TLC_GOLDEN_WRITE=tests/data/tlc_golden.bin build/release/tests/cpp/test_tlc_golden
// Rewrite it only for a deliberate change of results; speed work must leave it as it is.
// The outputs hold for IEEE double arithmetic without contraction (no FMA) and the
// C library's sin, cos, tan, acos, atan and atan2 of the build machine.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tlc/sturm.h"
#include "tlc/tlc_ext_solver.h"
#include "tlc/tlc_main.h"

namespace {

using Word = std::uint64_t;
using Words = std::vector<Word>;

// Output buffers are prefilled with NaN, so any slot the kernel leaves unwritten shows up in the
// record as NaN bits instead of leftover values.
const double nan_value = std::numeric_limits<double>::quiet_NaN();
// This is the first word of every golden file. compare_with rejects a file that does not start
// with it.
constexpr Word magic = 0x31444c4f47434c54;  // "TLCGOLD1"

// Records are compared as raw bits rather than with == on doubles. That way -0.0 and +0.0 differ,
// and NaN compares equal to itself.
Word word_of(double x) {
    Word w;
    std::memcpy(&w, &x, sizeof w);
    return w;
}

double double_of(Word w) {
    double x;
    std::memcpy(&x, &w, sizeof x);
    return x;
}

void put(Words& out, double x) { out.push_back(word_of(x)); }
// Stores the two's-complement bits. Reader::integer casts them back.
void put_int(Words& out, std::int64_t v) { out.push_back(static_cast<Word>(v)); }

template <class Reals>
void put_all(Words& out, const Reals& values) {
    for (double x : values)
        put(out, x);
}

// Sequential reader over the stored words.
struct Reader {
    // Points into the stored words. at is the index of the next unread word, and compare_with also
    // moves it directly to skip outputs.
    const Words& w;
    std::size_t at = 0;
    bool done() const { return at >= w.size(); }
    // Throws when reading past the end, so a truncated file ends the test with an error instead of
    // reading beyond the vector.
    Word next() {
        if (at >= w.size())
            throw std::out_of_range("golden file ends early");
        return w[at++];
    }
    double real() { return double_of(next()); }
    std::int64_t integer() { return static_cast<std::int64_t>(next()); }
};

// Example: ".../tests/cpp/test_tlc_golden.cpp" becomes ".../tests/data/" + name. The source path
// must contain "/cpp/".
std::string data_path(const char* name) {
    std::string here = __FILE__;  // .../tests/cpp/test_tlc_golden.cpp
    return here.substr(0, here.rfind("/cpp/")) + "/data/" + name;
}

// ---- records: inputs followed by outputs, one per case ----

// 17 coefficients; root count and roots.
Words poly_record(const double* coefficients) {
    // The 17 coefficients describe a degree-16 polynomial.
    Words r;
    for (int i = 0; i < 17; ++i)
        put(r, coefficients[i]);
    double roots[16];
    std::fill(std::begin(roots), std::end(roots), nan_value);
    // count starts at -1, so a call that leaves it unset shows up in the record as -1.
    int count = -1;
    sturm::solve(16, count, coefficients, roots);
    put_int(r, count);
    // Only the count roots that were found are stored, so the record length varies and readers
    // must use skip_poly_outputs.
    for (int i = 0; i < count; ++i)
        put(r, roots[i]);
    return r;
}

// The root finder under other limits: the limits, then the polynomial's record.
Words limited_record(double tolerance, int bisection_steps, int regula_falsi_steps, const double* coefficients) {
    // The limits are written before the polynomial's record. compare_with reads them back in this
    // order.
    Words r;
    put(r, tolerance);
    put_int(r, bisection_steps);
    put_int(r, regula_falsi_steps);
    sturm::set_root_finder_limits(tolerance, bisection_steps, regula_falsi_steps);
    const Words poly = poly_record(coefficients);
    // Restores the limits that TLCGolden::SetUp sets, so every later record runs under the
    // defaults.
    sturm::set_root_finder_limits(1e-15, 100, 20);
    r.insert(r.end(), poly.begin(), poly.end());
    return r;
}

struct Tripeptide {
    double lengths[9], angles[9], torsions[3];
};

// 64-bit FNV-1a over the bytes of some words (or of a text).
Word digest(const unsigned char* bytes, std::size_t size) {
    Word h = 0xcbf29ce484222325;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ bytes[i]) * 0x100000001b3;
    return h;
}
Word digest(const Words& w) {
    // Hashes the words' in-memory bytes. Like the raw file itself, the result depends on the
    // host's byte order.
    return digest(reinterpret_cast<const unsigned char*>(w.data()), w.size() * sizeof(Word));
}

// Inputs; whether a polynomial was built, then its roots and a digest of its
// coefficients; the rejected flag, the closure count, a digest of every closure's 27
// coordinates and, when `full`, the coordinates themselves (kept for every fifth
// case only, so that the file stays small).
Words tripeptide_record(TLCMain& kernel, const Tripeptide& t, bool full) {
    Words r;
    put_all(r, t.lengths);
    put_all(r, t.angles);
    put_all(r, t.torsions);
    // Filling poly with NaN makes it possible to tell whether set_geometry_and_compute built a
    // polynomial in this call.
    std::fill(std::begin(kernel.poly), std::end(kernel.poly), nan_value);
    const int count = kernel.set_geometry_and_compute(t.lengths, t.angles, t.torsions);
    const bool built = !std::isnan(kernel.poly[16]);
    put_int(r, built);
    if (built) {
        // Runs the root finder again on the kernel's polynomial. The stored roots come from this
        // call.
        const Words poly = poly_record(kernel.poly);
        // Skips the 17 coefficients and keeps the count followed by the roots. The coefficients
        // are stored only as a digest.
        r.insert(r.end(), poly.begin() + 17, poly.end());  // the roots
        r.push_back(digest(Words(poly.begin(), poly.begin() + 17)));
    }
    put_int(r, kernel.rejected);
    put_int(r, count);
    Words chains;
    // Each closure adds 27 words, interleaved per atom k and coordinate j as N, CA, C.
    for (int s = 0; s < count; ++s)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) {
                put(chains, kernel.solution_n[s][k][j]);
                put(chains, kernel.solution_ca[s][k][j]);
                put(chains, kernel.solution_c[s][k][j]);
            }
    r.push_back(digest(chains));
    put_int(r, full);
    // The full flag is stored, so the reader knows whether 27 × count coordinate words follow.
    if (full)
        r.insert(r.end(), chains.begin(), chains.end());
    return r;
}

struct RingSetup {
    // n is the ring size. Bond p joins ring atoms p and (p + 1) mod n, and lengths and angles hold
    // one entry per position. fixed_values gives the dihedral of each fixed bond, in the order of
    // fixed.
    int n;
    std::array<int, 3> axial;
    std::vector<int> fixed;
    std::vector<double> lengths, angles, fixed_values;
    std::vector<std::vector<double>> value_sets;  // variable dihedrals, radians, ascending bond order
};

// A bond p is not variable if it is an axial a, the bond before one ((a + n - 1) mod n), or a
// fixed bond. Example: with n = 6, axial {0, 2, 4} and no fixed bonds, all six bonds are excluded
// and the result is empty.
std::vector<int> variable_bonds(const RingSetup& s) {
    std::vector<int> out;
    for (int p = 0; p < s.n; ++p) {
        bool taken = false;
        for (int a : s.axial)
            taken = taken || p == a || p == (a + s.n - 1) % s.n;
        for (int f : s.fixed)
            taken = taken || p == f;
        if (!taken)
            out.push_back(p);
    }
    return out;
}

TLCExtSolver make_solver(const RingSetup& s) {
    TLCDofPairMap pairs{{"solved", {}}, {"variable", {}}, {"fixed", {}}};
    // Each axial atom contributes the two bonds around it, so there are six solved pairs in all.
    for (int a : s.axial)
        for (int p : {(a + s.n - 1) % s.n, a})
            pairs["solved"].emplace_back(p, (p + 1) % s.n);
    for (int p : variable_bonds(s))
        pairs["variable"].emplace_back(p, (p + 1) % s.n);
    for (int p : s.fixed)
        pairs["fixed"].emplace_back(p, (p + 1) % s.n);
    return TLCExtSolver(s.n, pairs, s.axial, s.lengths, s.angles, s.fixed_values);
}

// Set-up words; then per value set: the values, the rejected flag, the closure count
// and every closure's N x 3 ring coordinates.
Words ring_record(const RingSetup& s) {
    // Only the set-up words are stored ahead of the outputs. The variable count is not stored,
    // because read_ring_setup derives it again with variable_bonds.
    Words r;
    put_int(r, s.n);
    for (int a : s.axial)
        put_int(r, a);
    put_int(r, static_cast<std::int64_t>(s.fixed.size()));
    for (int f : s.fixed)
        put_int(r, f);
    put_all(r, s.lengths);
    put_all(r, s.angles);
    put_all(r, s.fixed_values);
    put_int(r, static_cast<std::int64_t>(s.value_sets.size()));
    // One solver is built and reused for every value set, and it is rebuilt the same way when the
    // file is compared.
    TLCExtSolver solver = make_solver(s);
    std::vector<double> xyz(static_cast<std::size_t>(s.n) * 3);
    for (const auto& values : s.value_sets) {
        put_all(r, values);
        const int count = solver.compute_ring_closures(values);
        put_int(r, solver.kernel.rejected);
        put_int(r, count);
        for (int c = 0; c < count; ++c) {
            // Prefilling with NaN marks any coordinate that write_solution does not set.
            std::fill(xyz.begin(), xyz.end(), nan_value);
            solver.write_solution(xyz.data(), c);
            for (double x : xyz)
                put(r, x);
        }
    }
    return r;
}

// ---- reading the stored cases back: inputs, and the extent of each record ----

std::vector<double> reals(Reader& in, std::size_t count) {
    std::vector<double> v(count);
    for (double& x : v)
        x = in.real();
    return v;
}

void skip_poly_outputs(Reader& in) {
    // A root record is the count followed by that many roots.
    const auto count = in.integer();
    in.at += static_cast<std::size_t>(count);
}

// Rebuilds a ring's inputs and moves the reader past all of its outputs, so that ring_record can
// be run again on them.
RingSetup read_ring_setup(Reader& in) {
    RingSetup s;
    s.n = static_cast<int>(in.integer());
    for (int& a : s.axial)
        a = static_cast<int>(in.integer());
    s.fixed.resize(static_cast<std::size_t>(in.integer()));
    for (int& f : s.fixed)
        f = static_cast<int>(in.integer());
    s.lengths = reals(in, s.n);
    s.angles = reals(in, s.n);
    s.fixed_values = reals(in, s.fixed.size());
    const auto sets = in.integer();
    const std::size_t variables = variable_bonds(s).size();
    for (std::int64_t k = 0; k < sets; ++k) {
        s.value_sets.push_back(reals(in, variables));
        in.integer();  // rejected
        const auto count = in.integer();
        // Skips count closures of n × 3 coordinates each.
        in.at += static_cast<std::size_t>(count) * s.n * 3;
    }
    return s;
}

// ---- the corpus (writer mode only) ----

struct Random {
    std::mt19937_64 engine;
    explicit Random(std::uint64_t seed) : engine(seed) {}
    // The standard fixes mt19937_64's output sequence but not the algorithms of its distributions.
    // Scaling the top 53 bits by 2⁻⁵³ gives a value in [0, 1) that is the same with every library.
    double uniform(double lo, double hi) { return lo + (hi - lo) * double(engine() >> 11) * 0x1p-53; }
    int below(int n) { return static_cast<int>(engine() % static_cast<std::uint64_t>(n)); }
};

// lead * prod (x - r) * prod (x^2 + q), padded with zeros to 17 coefficients.
std::array<double, 17> from_roots(const std::vector<double>& roots, const std::vector<double>& quadratics,
                                  double lead) {
    // Coefficients are stored in ascending powers, c[0] being the constant. Multiplying by (x - r)
    // uses {-r, 1}. Example: lead 2 with root 3 gives {2}·{-3, 1} = {-6, 2}, that is 2x - 6.
    std::vector<double> c{lead};
    auto multiply = [&c](std::initializer_list<double> factor) {
        std::vector<double> out(c.size() + factor.size() - 1, 0.0);
        std::size_t j = 0;
        for (double f : factor) {
            for (std::size_t i = 0; i < c.size(); ++i)
                out[i + j] += c[i] * f;
            ++j;
        }
        c = out;
    };
    for (double r : roots)
        multiply({-r, 1.0});
    for (double q : quadratics)
        multiply({q, 0.0, 1.0});
    // Terms above degree 16 would be dropped here, but the corpus never builds a degree above 16.
    std::array<double, 17> a{};
    for (std::size_t i = 0; i < c.size() && i < 17; ++i)
        a[i] = c[i];
    return a;
}

std::vector<std::array<double, 17>> poly_corpus() {
    Random rng(17);
    std::vector<std::array<double, 17>> out;
    // The corpus is 2 fixed polynomials, 200 with random coefficients and 700 built from roots:
    // 902 cases in all.
    out.push_back({});  // zero polynomial
    std::array<double, 17> constant{};
    constant[0] = 3.0;
    out.push_back(constant);
    for (int k = 0; k < 200; ++k) {  // random coefficients over many scales
        std::array<double, 17> a{};
        // Magnitudes range from 10⁻⁴ to 10⁴, with either sign.
        for (double& x : a)
            x = rng.uniform(-1.0, 1.0) * std::pow(10.0, rng.uniform(-4.0, 4.0));
        out.push_back(a);
    }
    for (int k = 0; k < 700; ++k) {
        // Pattern 0 keeps plain random roots. Patterns 1 to 6 apply the variants below.
        const int pattern = k % 7;
        const int real_count = rng.below(17);
        std::vector<double> roots, quadratics;
        for (int i = 0; i < real_count; ++i)
            roots.push_back(rng.uniform(-8.0, 8.0));
        if (pattern == 1 && real_count >= 2)  // close pairs
            roots[1] = roots[0] * (1.0 + std::pow(10.0, -rng.uniform(5.0, 15.0)));
        if (pattern == 2 && real_count >= 2)  // exact double root
            roots[1] = roots[0];
        if (pattern == 3 && real_count >= 1)  // huge roots, some beyond 1e32
            roots[0] = (rng.below(2) ? 1.0 : -1.0) * std::pow(10.0, rng.uniform(4.0, 38.0));
        if (pattern == 4)  // near zero
            for (double& r : roots)
                r *= std::pow(10.0, -rng.uniform(0.0, 17.0));
        if (pattern == 5)  // clustered
            for (double& r : roots)
                r = 0.7 + r * 1e-6;
        int degree = real_count;
        // Pads with quadratics that have no real roots, up to degree 15 or 16. Example: 5 real
        // roots get 5 quadratics, giving degree 15.
        while (degree + 2 <= 16) {
            quadratics.push_back(rng.uniform(0.01, 20.0));
            degree += 2;
        }
        // Zero leading coefficients: drop factors so the order falls below 16.
        const int drop = pattern == 6 ? 1 + rng.below(6) : 0;
        for (int d = 0; d < drop && !quadratics.empty(); ++d)
            quadratics.pop_back();
        // The leading factor is drawn from [-3, 3].
        out.push_back(from_roots(roots, quadratics, rng.uniform(-3.0, 3.0)));
    }
    return out;
}

std::vector<Tripeptide> tripeptide_corpus() {
    std::vector<Tripeptide> out;
    // A fixed hand-written case comes first. Lengths are followed by bond angles and torsions,
    // both in degrees.
    out.push_back({{1.4673, 1.3607, 1.5158, 1.4423, 1.5415, 1.5133, 1.3261, 2.7928, 1.4985},
                   {105.6, 107.478, 122.47, 120.402, 109.845, 111.434, 105.724, 59.126, 78.148},
                   {-39.805, 4.509, 142.992}});
    Random rng(2024);
    TLCMain kernel;
    // Peptide-like and wider geometries; mostly feasible ones, some that are not.
    struct Family {
        // l0–l1 is the range for lengths and a0–a1 the range for angles. feasible and infeasible
        // are the quotas of closing and non-closing cases.
        double l0, l1, a0, a1;
        int feasible, infeasible;
    };
    // The quotas add up to 2800 cases, which with the fixed case makes 2801.
    const Family families[] = {{1.30, 1.56, 105.0, 124.0, 1900, 150}, {0.8, 2.8, 60.0, 150.0, 600, 150}};
    for (const Family& f : families) {
        int feasible = 0, infeasible = 0;
        // Draws until both quotas are met. Once a quota is full, further cases of that kind are
        // discarded.
        while (feasible < f.feasible || infeasible < f.infeasible) {
            Tripeptide t;
            for (int i = 0; i < 9; ++i) {
                t.lengths[i] = rng.uniform(f.l0, f.l1);
                t.angles[i] = rng.uniform(f.a0, f.a1);
            }
            for (double& w : t.torsions)
                w = rng.uniform(-180.0, 180.0);
            // A case counts as closing when the kernel returns at least one closure.
            const bool closes = kernel.set_geometry_and_compute(t.lengths, t.angles, t.torsions) > 0;
            if (closes && feasible < f.feasible) {
                ++feasible;
                out.push_back(t);
            } else if (!closes && infeasible < f.infeasible) {
                ++infeasible;
                out.push_back(t);
            }
        }
    }
    return out;
}

double ring_dihedral(const double* a, const double* b, const double* c, const double* d) {  // IUPAC
    double b0[3], b1[3], b2[3];
    for (int i = 0; i < 3; ++i) {
        b0[i] = a[i] - b[i];
        b1[i] = c[i] - b[i];
        b2[i] = d[i] - c[i];
    }
    // Projects the outer bonds onto the plane normal to the unit central bond b1, then takes atan2
    // of (b1 × v)·w over v·w. The result lies in [-π, π].
    const double len = std::sqrt(b1[0] * b1[0] + b1[1] * b1[1] + b1[2] * b1[2]);
    for (double& x : b1)
        x /= len;
    const double p0 = b0[0] * b1[0] + b0[1] * b1[1] + b0[2] * b1[2];
    const double p2 = b2[0] * b1[0] + b2[1] * b1[1] + b2[2] * b1[2];
    double v[3], w[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = b0[i] - p0 * b1[i];
        w[i] = b2[i] - p2 * b1[i];
    }
    const double cx[3] = {b1[1] * v[2] - b1[2] * v[1], b1[2] * v[0] - b1[0] * v[2], b1[0] * v[1] - b1[1] * v[0]};
    return std::atan2(cx[0] * w[0] + cx[1] * w[1] + cx[2] * w[2], v[0] * w[0] + v[1] * w[1] + v[2] * w[2]);
}

std::vector<RingSetup> ring_corpus() {
    // The file holds an object of named rings, each with its xyz coordinates and its fixed bonds.
    std::ifstream file(data_path("tlc_rings.json"));
    const auto rings = nlohmann::json::parse(file);
    Random rng(99);
    std::vector<RingSetup> out;
    for (const auto& [name, ring] : rings.items()) {
        const auto xyz = ring.at("xyz").get<std::vector<std::array<double, 3>>>();
        const auto fixed = ring.at("fixed").get<std::vector<int>>();
        const int n = static_cast<int>(xyz.size());
        // Indices wrap around the ring in both directions. For example, at(-1) is xyz[n - 1].
        auto at = [&](int i) { return xyz[((i % n) + n) % n].data(); };
        std::vector<double> lengths(n), angles(n), values(n);
        for (int p = 0; p < n; ++p) {
            const double *a = at(p - 1), *b = at(p), *c = at(p + 1);
            double u[3], v[3];
            for (int i = 0; i < 3; ++i) {
                u[i] = a[i] - b[i];
                v[i] = c[i] - b[i];
            }
            // The length of bond p (from atom p to atom p + 1), and the angle at atom p from
            // atan2(|u × v|, u·v), in radians within [0, π].
            lengths[p] = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            const double cr[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            angles[p] = std::atan2(std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]),
                                   u[0] * v[0] + u[1] * v[1] + u[2] * v[2]);
            values[p] = -ring_dihedral(at(p - 1), at(p), at(p + 1), at(p + 2));  // kernel sign
        }
        std::vector<std::array<int, 3>> triples;
        for (int a = 0; a < n; ++a)
            for (int b = a + 2; b < n; ++b)
                for (int c = b + 2; c < n; ++c) {
                    // This also needs a gap of at least 2 going round from c back to a. With n =
                    // 6, (0, 2, 4) is kept and any triple with a = 0, c = 5 is skipped.
                    if (n - c + a - 1 < 1)
                        continue;
                    bool clash = false;
                    // Rejects a triple when a fixed bond is an axial bond or the bond before one,
                    // which is the same exclusion used by variable_bonds.
                    for (int f : fixed)
                        for (int x : {a, b, c})
                            clash = clash || f == x || f == (x + n - 1) % n;
                    if (!clash)
                        triples.push_back({a, b, c});
                }
        // Example: 20 triples give a stride of 3, so t = 0, 3, …, 18 picks 7 of them.
        const std::size_t stride = triples.size() / 8 + 1;  // at most 8 triples per ring
        for (std::size_t t = 0; t < triples.size(); t += stride) {
            RingSetup s{n, triples[t], fixed, lengths, angles, {}, {}};
            for (int f : fixed)
                s.fixed_values.push_back(values[f]);
            const std::vector<int> variable = variable_bonds(s);
            std::vector<double> own;
            for (int p : variable)
                own.push_back(values[p]);
            // The first value set reproduces the input ring's own dihedrals.
            s.value_sets.push_back(own);
            for (int k = 0; k < 2; ++k) {  // perturbed
                std::vector<double> v = own;
                for (double& x : v)
                    x += rng.uniform(-0.7, 0.7);
                s.value_sets.push_back(v);
            }
            if (!own.empty())
                for (int k = 0; k < 3; ++k) {  // one dihedral swept round
                    std::vector<double> v = own;
                    // The first variable dihedral is set to -3, -1 and 1 rad in turn.
                    v[0] = -3.0 + 2.0 * k;
                    s.value_sets.push_back(v);
                }
            out.push_back(s);
        }
    }
    return out;
}

// ---- the file: magic, then four sections (polynomials, polynomials under other
// limits, tripeptides, rings), each a case count and its records; then the digests
// of standard output and standard error ----

void append(Words& out, const Words& record) { out.insert(out.end(), record.begin(), record.end()); }

Words write_corpus() {
    // Sections go in file order: polynomials, limited polynomials, tripeptides, rings.
    // compare_with must read them in exactly this order.
    Words out{magic};
    const auto polys = poly_corpus();
    put_int(out, static_cast<std::int64_t>(polys.size()));
    for (const auto& p : polys)
        append(out, poly_record(p.data()));
    // Short step limits reach the overflow line and the shared midpoints.
    struct Limits {
        double tolerance;
        int bisection, regula_falsi;
    };
    const Limits limits[] = {{1e-15, 12, 3}, {1e-15, 40, 0}, {1e-12, 100, 20}, {1e-15, 0, 20}};
    // Every fourth polynomial is taken under each of 4 limit sets, giving 4 × ⌈902/4⌉ = 904
    // records. The count is written before them.
    put_int(out, static_cast<std::int64_t>(std::size(limits) * ((polys.size() + 3) / 4)));
    for (const Limits& l : limits)
        for (std::size_t k = 0; k < polys.size(); k += 4)
            append(out, limited_record(l.tolerance, l.bisection, l.regula_falsi, polys[k].data()));
    const auto tripeptides = tripeptide_corpus();
    put_int(out, static_cast<std::int64_t>(tripeptides.size()));
    // One kernel serves all tripeptide cases in order, just as in compare_with.
    TLCMain kernel;
    for (std::size_t k = 0; k < tripeptides.size(); ++k)
        append(out, tripeptide_record(kernel, tripeptides[k], k % 5 == 0));
    const auto rings = ring_corpus();
    put_int(out, static_cast<std::int64_t>(rings.size()));
    for (const auto& s : rings)
        append(out, ring_record(s));
    return out;
}

std::string hex(Word w) {
    char text[64];
    // %a prints a double's exact hexadecimal form, so every differing bit is visible.
    std::snprintf(text, sizeof text, "%a", double_of(w));
    return text;
}

// Compares the recomputed record with the stored one starting at `from`.
::testing::AssertionResult same_record(const Words& stored, std::size_t from, std::size_t to, const Words& got,
                                       const char* section, std::int64_t index) {
    // from..to is the stored record's extent, found by the reader skipping past it. Reports the
    // first differing word within the shorter of the two records, then any difference in length.
    const std::size_t expected_size = to - from;
    for (std::size_t i = 0; i < expected_size && i < got.size(); ++i)
        if (stored[from + i] != got[i])
            return ::testing::AssertionFailure() << section << " case " << index << ", word " << i << ": stored "
                                                 << hex(stored[from + i]) << " (" << stored[from + i] << "), got "
                                                 << hex(got[i]) << " (" << got[i] << ")";
    if (expected_size != got.size())
        return ::testing::AssertionFailure() << section << " case " << index << ": stored " << expected_size
                                             << " words, got " << got.size();
    return ::testing::AssertionSuccess();
}

Word text_digest(const std::string& text) {
    return digest(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Recomputes every stored case; returns the mismatches (at most ten described).
std::vector<std::string> compare_with(const Words& stored, std::int64_t counts[4]) {
    std::vector<std::string> failures;
    Reader in{stored};
    if (in.next() != magic)
        return {"not a golden file"};
    // Called after the stored inputs and outputs have been read or skipped, so in.at marks where
    // the record ends.
    auto check = [&](std::size_t from, const Words& got, const char* section, std::int64_t index) {
        const auto result = same_record(stored, from, in.at, got, section, index);
        if (!result)
            failures.push_back(result.message());
    };

    counts[0] = in.integer();
    for (std::int64_t k = 0; k < counts[0]; ++k) {
        const std::size_t from = in.at;
        const auto c = reals(in, 17);
        skip_poly_outputs(in);
        check(from, poly_record(c.data()), "polynomial", k);
    }

    counts[3] = in.integer();
    for (std::int64_t k = 0; k < counts[3]; ++k) {
        const std::size_t from = in.at;
        const double tolerance = in.real();
        const auto bisection = static_cast<int>(in.integer());
        const auto regula_falsi = static_cast<int>(in.integer());
        const auto c = reals(in, 17);
        skip_poly_outputs(in);
        check(from, limited_record(tolerance, bisection, regula_falsi, c.data()), "limited polynomial", k);
    }

    counts[1] = in.integer();
    TLCMain kernel;
    for (std::int64_t k = 0; k < counts[1]; ++k) {
        const std::size_t from = in.at;
        Tripeptide t;
        for (double& x : t.lengths)
            x = in.real();
        for (double& x : t.angles)
            x = in.real();
        for (double& x : t.torsions)
            x = in.real();
        // The built flag is followed by a root record and then one word of coefficient digest.
        if (in.integer()) {  // polynomial built: roots and coefficient digest
            skip_poly_outputs(in);
            in.next();
        }
        in.integer();  // rejected
        const auto closures = in.integer();
        in.next();  // chain digest
        const bool full = in.integer() != 0;
        // When the full flag is set, the stored coordinates take 27 words per closure.
        if (full)
            in.at += static_cast<std::size_t>(closures) * 27;
        check(from, tripeptide_record(kernel, t, full), "tripeptide", k);
    }

    counts[2] = in.integer();
    for (std::int64_t k = 0; k < counts[2]; ++k) {
        const std::size_t from = in.at;
        const RingSetup s = read_ring_setup(in);
        check(from, ring_record(s), "ring", k);
    }
    // Once the four sections are read, exactly the two text digests must be left.
    if (in.at + 2 != stored.size())
        failures.push_back("the stored words do not end with the two text digests");
    return failures;
}

// Digest of the C library's functions that the kernel calls, over a fixed spread of
// arguments. glibc picks its implementations by CPU, and their last bits may differ
// between variants; the stored chains are only comparable where this digest is the same.
Word libm_digest() {
    volatile double first = -3.5;  // keeps the compiler from folding the calls at build time
    const double start = first;
    Words values;
    for (int i = 0; i < 2000; ++i) {
        // 2000 arguments from -3.5 in steps of about 0.0035, ending near 3.52. acos gets c ×
        // 0.999, which stays within its domain.
        const double x = start + i * 0.0035123456789;
        const double c = std::cos(x);
        put(values, std::sin(x));
        put(values, c);
        put(values, std::tan(x * 0.4));
        put(values, std::acos(c * 0.999));
        put(values, std::atan(x));
        put(values, std::atan2(x, c));
    }
    return digest(reinterpret_cast<const unsigned char*>(values.data()), values.size() * sizeof(Word));
}

// The digest on the machine that wrote tests/data/tlc_golden.bin.
constexpr Word corpus_libm_digest = 0x02b6962f5c30cb32;

class TLCGolden : public ::testing::Test {
protected:
    // These limits are the defaults that limited_record restores after each of its cases.
    void SetUp() override { sturm::set_root_finder_limits(1e-15, 100, 20); }
};

TEST_F(TLCGolden, OutputsMatchStoredBitForBit) {
    const char* target = std::getenv("PLUVO_TLC_GOLDEN_WRITE");
    Words stored;
    // Writer mode never skips. Only comparison needs the same C library results as the machine
    // that wrote the corpus.
    if (!target && libm_digest() != corpus_libm_digest)
        GTEST_SKIP() << "this C library's sin/cos/acos/atan differ in the last bits from those the "
                        "corpus was written with";
    if (!target) {
        std::ifstream file(data_path("tlc_golden.bin"), std::ios::binary);
        ASSERT_TRUE(file.good()) << data_path("tlc_golden.bin");
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Any trailing bytes beyond a whole number of words are ignored.
        stored.resize(bytes.size() / sizeof(Word));
        std::memcpy(stored.data(), bytes.data(), stored.size() * sizeof(Word));
        // The smallest acceptable file is the magic word plus the two text digests.
        ASSERT_GE(stored.size(), 3u);
    }

    // The root finder prints diagnostic lines for some cases: they are compared by digest.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::int64_t counts[4] = {0, 0, 0, 0};
    std::vector<std::string> failures;
    Words written;
    if (target)
        written = write_corpus();
    else
        failures = compare_with(stored, counts);
    // Flushes the C stdio buffers so their output is captured before the captured text is read.
    std::fflush(stdout);
    std::fflush(stderr);
    const Word out_digest = text_digest(::testing::internal::GetCapturedStdout());
    const Word err_digest = text_digest(::testing::internal::GetCapturedStderr());

    if (target) {
        // The two digests go at the end, which is where compare_with and the checks below look for
        // them.
        written.push_back(out_digest);
        written.push_back(err_digest);
        std::ofstream file(target, std::ios::binary);
        file.write(reinterpret_cast<const char*>(written.data()),
                   static_cast<std::streamsize>(written.size() * sizeof(Word)));
        ASSERT_TRUE(file.good()) << target;
        return;
    }
    // At most ten mismatches are described. The size check below still reports how many there were
    // in total.
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i)
        ADD_FAILURE() << failures[i];
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_EQ(stored[stored.size() - 2], out_digest) << "standard output of the root finder differs";
    EXPECT_EQ(stored[stored.size() - 1], err_digest) << "standard error of the root finder differs";
    // Minimum case counts catch a file that reads cleanly but holds too few cases. The writer
    // produces 902, 904, 2801 and one ring set-up per chosen triple.
    EXPECT_GT(counts[0], 800);
    EXPECT_GT(counts[3], 800);
    EXPECT_GT(counts[1], 2500);
    EXPECT_GT(counts[2], 50);
}

}  // namespace
