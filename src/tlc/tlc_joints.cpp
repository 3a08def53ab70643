// Joint conditions in the rotations: the rotations at a given first rotation, and the
// scan along it.
#include "tlc/tlc_joints.h"

#include <algorithm>
#include <cmath>

#include "tlc/tlc_vector.h"

namespace tlc {

namespace {

// Joint i's condition from the powers of its row and power rotations.
double condition_of_powers(const JointRows& rows, int i, const double* px, const double* py, double& scale) {
    double value = 0.0;
    scale = 0.0;
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m) {
            const double term = rows[k][i][m] * px[m] * py[k];
            value += term;
            scale += std::fabs(term);
        }
    return value;
}

// Appends tau to rows 0 .. count - 1, kept in ascending order of their keys.
void insert_sorted(double (*rows)[3], double* keys, int& count, const double* tau, double key) {
    int at = count++;
    for (; at > 0 && keys[at - 1] > key; --at) {
        keys[at] = keys[at - 1];
        std::copy(rows[at - 1], rows[at - 1] + 3, rows[at]);
    }
    keys[at] = key;
    std::copy(tau, tau + 3, rows[at]);
}

// The rotations tau with sum_k e_k phi_k(tau) = 0: A cos tau + B sin tau = -C. A
// cosine just past +-1 by rounding counts as the double solution. Returns their number.
int solve_powers(const double* e, double* out) {
    const double a = e[0] - e[2], b = e[1], c = e[0] + e[2];
    const double r = std::hypot(a, b);
    if (!(r > 0.0))
        return 0;
    double q = -c / r;
    if (q > 1.0 + 1e-9 || q < -1.0 - 1e-9)
        return 0;
    q = clip_unit(q);
    const double base = std::atan2(b, a), spread = std::acos(q);
    out[0] = base + spread;
    out[1] = base - spread;
    return 2;
}

// The power rotations that satisfy joint i at its row rotation tau.
int solve_joint(const JointRows& rows, int i, double tau, double* out) {
    double p[3], e[3];
    rotation_powers(std::cos(tau), std::sin(tau), p);
    for (int k = 0; k < 3; ++k)
        e[k] = rows[k][i][0] * p[0] + rows[k][i][1] * p[1] + rows[k][i][2] * p[2];
    return solve_powers(e, out);
}

constexpr int scan_samples = 256;
constexpr int scan_refinements = 48;
// Relative residuals below this are rounding: a branch that stays there is a continuum
// of closures, whose sign changes mark nothing.
constexpr double scan_noise = 1e-10;

// Joint 1's relative residual on the four branches at tau0 (branch 2a + b takes tau1
// solution a and tau2 solution b); NaN where a branch has no real rotations.
struct Branches {
    double value[4];
    double tau[4][3];
};

Branches branches_at(const JointRows& rows, double tau0) {
    Branches out;
    double tau1[2], tau2[2];
    const int n1 = solve_joint(rows, 0, tau0, tau1), n2 = solve_joint(rows, 2, tau0, tau2);
    for (int b = 0; b < 4; ++b) {
        out.value[b] = std::nan("");
        if (n1 == 0 || n2 == 0)
            continue;
        double* tau = out.tau[b];
        tau[0] = tau0, tau[1] = tau1[b / 2], tau[2] = tau2[b % 2];
        double scale;
        const double value = joint_condition(rows, 1, tau, scale);
        out.value[b] = value / scale;
    }
    return out;
}

// Bisection of branch b's sign change between lo and hi; the rotations at the end.
void refine_branch(const JointRows& rows, int b, double lo, double hi, double value_lo, double* tau) {
    Branches at = branches_at(rows, lo);
    std::copy(at.tau[b], at.tau[b] + 3, tau);
    for (int step = 0; step < scan_refinements; ++step) {
        const double mid = 0.5 * (lo + hi);
        at = branches_at(rows, mid);
        const double v = at.value[b];
        if (std::isnan(v))
            return;
        std::copy(at.tau[b], at.tau[b] + 3, tau);
        if ((v < 0.0) == (value_lo < 0.0))
            lo = mid, value_lo = v;
        else
            hi = mid;
    }
}

}  // namespace

int scan_rotations(const JointRows& rows, double (*out)[3], int capacity) {
    const double step = 2.0 * pi / scan_samples;
    const Branches first = branches_at(rows, -pi + 0.5 * step);
    Branches previous = first;
    double keys[4 * scan_samples], continuum[4 * scan_samples][3];
    int count = 0, on_continuum = 0;
    for (int j = 1; j <= scan_samples && count < capacity; ++j) {
        const double tau0 = -pi + (j + 0.5) * step;  // the last one is the first again
        const Branches current = j == scan_samples ? first : branches_at(rows, tau0);
        for (int b = 0; b < 4 && count < capacity; ++b) {
            const double u = previous.value[b], v = current.value[b];
            if (std::isnan(u) || std::isnan(v))
                continue;
            if (std::fabs(u) < scan_noise && std::fabs(v) < scan_noise) {
                std::copy(current.tau[b], current.tau[b] + 3, continuum[on_continuum++]);
                continue;
            }
            if ((u < 0.0) == (v < 0.0))
                continue;
            double tau[3];
            refine_branch(rows, b, tau0 - step, tau0, u, tau);
            tau[0] = std::remainder(tau[0], 2.0 * pi);
            insert_sorted(out, keys, count, tau, tau[0]);
        }
        previous = current;
    }
    // The isolated closures first; the rest of the room goes to points evenly spread
    // along the continuum.
    const int room = std::min(capacity - count, on_continuum);
    for (int i = 0; i < room; ++i) {
        const double* tau = continuum[i * on_continuum / room];
        insert_sorted(out, keys, count, tau, std::remainder(tau[0], 2.0 * pi));
    }
    return count;
}

double joint_condition(const JointRows& rows, int i, const double* tau, double& scale) {
    double px[3], py[3];
    rotation_powers(std::cos(tau[joint_row[i]]), std::sin(tau[joint_row[i]]), px);
    rotation_powers(std::cos(tau[joint_power[i]]), std::sin(tau[joint_power[i]]), py);
    return condition_of_powers(rows, i, px, py, scale);
}

void joint_maxima(const JointRows& rows, double* maxima) {
    for (int i = 0; i < 3; ++i) {
        double largest = 0.0;
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m)
                largest = larger_magnitude(largest, rows[k][i][m]);
        maxima[i] = largest;
    }
}

int rotations_at(const JointRows& rows, double tau0, double (*out)[3], double* residuals) {
    double tau1[2], tau2[2];
    const int n1 = solve_joint(rows, 0, tau0, tau1), n2 = solve_joint(rows, 2, tau0, tau2);
    int count = 0;
    for (int a = 0; a < n1; ++a)
        for (int b = 0; b < n2; ++b) {
            const double tau[3] = {tau0, tau1[a], tau2[b]};
            double scale;
            const double r = std::fabs(joint_condition(rows, 1, tau, scale)) / scale;
            insert_sorted(out, residuals, count, tau, r == r ? r : std::numeric_limits<double>::infinity());
        }
    return count;
}

}  // namespace tlc
