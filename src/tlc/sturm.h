// Distinct real roots of a polynomial of order up to 16 through a Sturm sequence
// (after Hook and McAree, "Using Sturm sequences to bracket real roots of
// polynomial equations", Graphics Gems I, 1990).
#pragma once

#include <cstdio>

namespace sturm {

constexpr int max_order = 16;
constexpr int max_roots = 16;
constexpr int chain_capacity = 32;

// Coefficient k multiplies x^k; entries above `order` are never read.
struct SturmPolynomial {
    int order;
    double coefficients[max_order + 1];
};

// Process-wide limits; every TLCMain construction resets them.
extern double root_tolerance;
extern int max_bisection_steps;
extern int max_regula_falsi_steps;

void set_root_finder_limits(const double& tolerance, const int& bisection_steps, const int& regula_falsi_steps);

// Writes the number of distinct real roots (0 to 16) to root_count and the roots,
// ascending, to roots[0 .. root_count - 1]; no other slot is written.
void solve(int order, int& root_count, const double* coefficients, double* roots);

// The same, and where the chain shows that the polynomial and its derivative nearly share
// a factor of order 4 at most (one of the last remainders falls to rounding level: the
// polynomial has near-multiple roots, which rounding may hide from the count), that
// factor in `common`; otherwise common.order is 0.
void solve(int order, int& root_count, const double* coefficients, double* roots, SturmPolynomial& common);

// chain[0] holds the polynomial on entry; returns the index of the last member.
int make_sturm_chain(int order, SturmPolynomial* chain);

// Changes at minus infinity minus changes at plus infinity.
int count_real_roots(int last, const SturmPolynomial* chain, int& changes_minus_inf, int& changes_plus_inf);

int count_sign_changes(int last, const SturmPolynomial* chain, double x);

double horner_value(int order, const double* coefficients, double x);

// 1 with the root written when the Illinois regula falsi settles within the limits, else 0.
int refine_root_regula_falsi(int order, const double* coefficients, double a, double b, double& root);

void sbisect(int last, const SturmPolynomial* chain, double min, double max, int changes_min, int changes_max,
             double* roots, int first_slot);

void report_bisection_overflow(std::FILE* stream, double min, double max, double diff, int nroot, int n1, int n2);

}  // namespace sturm
