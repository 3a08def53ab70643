// The three joint conditions of loop closure in the rotations themselves (bounded and
// smooth where a half-angle tangent runs off to infinity): the rotations that satisfy
// two of them at a given first rotation, and a scan along the first rotation for
// closures the closure polynomial cannot show.
#pragma once

namespace tlc {

// Rows C0, C1, C2 of TLCMain: joint i's condition is the sum over k, m of
// rows[k][i][m] phi_m(tau_row) phi_k(tau_power), with the row and power rotations of
// joint i given by joint_row and joint_power.
using JointRows = const double (*[3])[3];

constexpr int joint_row[3] = {0, 2, 0};
constexpr int joint_power[3] = {1, 1, 2};

// phi_0..2 of a rotation with cosine c and sine s: the biquadratic's powers of the
// half-angle tangent, divided by 1 + tan^2.
inline void rotation_powers(double c, double s, double* p) {
    p[0] = (1.0 + c) / 2.0, p[1] = s / 2.0, p[2] = (1.0 - c) / 2.0;
}

// Joint i's condition at rotations tau; `scale` receives the sum of its terms' magnitudes.
double joint_condition(const JointRows& rows, int i, const double* tau, double& scale);

// Per joint, the largest magnitude of its coefficients. Nine times it bounds the
// condition's terms (the powers of a rotation lie within [-1, 1]).
void joint_maxima(const JointRows& rows, double* maxima);

// Rotation triples (tau0, tau1, tau2) that may lie near closures with the given tau0:
// tau1 from joint 0, tau2 from joint 2, in ascending order of joint 1's relative
// residual, which `residuals` receives. Returns their number (up to 4).
int rotations_at(const JointRows& rows, double tau0, double (*out)[3], double* residuals);

// Rotation triples at which joint r's N and C atoms lie in the plane of the three CA
// atoms, where its condition has a critical point (a closure there is a multiple root of
// the closure polynomial, which rounding may hide), for each joint whose condition holds
// there to `tolerance` of its terms' magnitudes; the third rotation from each of the
// other two joints. `delta` holds cos and sin of the N side's offset at each joint,
// `angles` each joint's angles. Returns their number (up to 48 and `capacity`).
struct JointAngles {
    double alpha, xi, eta, theta;  // between the cone axes, the cones' half-angles, the angle sought
};
int planar_rotations(const JointRows& rows, const double (*delta)[2], const JointAngles* angles, double tolerance,
                     double (*out)[3], int capacity);

// The branch points of the joints of each planar link, as linked_rotations finds them, kept
// between its calls at other tolerances: they cost two eigenvalue problems per joint.
struct LinkBranches {
    double at[3][2][8];
    int count[3][2];
    bool known[3] = {false, false, false};
};

// Rotation triples at which rotation q, whose link is planar (its offset within
// `tolerance` of 0 or pi), may leave both joints it takes part in at a double solution:
// a singular closure, a multiple root of the closure polynomial. Their other rotations
// are branch points of those joints, where the third joint holds; `branches` keeps them.
// Returns their number (up to 192 and `capacity`).
int linked_rotations(const JointRows& rows, const double (*delta)[2], double tolerance, double (*out)[3],
                     int capacity, LinkBranches& branches);

// Rotation triples at which a joint holds whatever one of its rotations, at one value of
// the other: where its coefficients, to `tolerance`, are of rank 1 (its condition factors)
// or of rank 2 with the powers of that value as their null vector. Closures there share the
// value (in tau0, a root of high multiplicity of the closure polynomial, whose rebuilt
// rotations miss them). The third rotation comes from its joint with that one, the free
// one from the third joint. Returns their number (up to `capacity`).
int free_rotations(const JointRows& rows, double tolerance, double (*out)[3], int capacity);

// Rotation triples at the folds of each joint whose coefficients lie within `tolerance` of
// a singular matrix (two of its branches nearly cross there), where the joint's rotations
// meet at a double solution, with the third rotation from its joint with the other one.
// Closures cluster there, where the third joint meets the branches: a cluster of roots
// that the closure polynomial may show only as complex pairs. Returns their number (up to
// 32 and `capacity`).
int fold_rotations(const JointRows& rows, double tolerance, double (*out)[3], int capacity);

// tau with each rotation replaced by each solution of each joint it takes part in, at
// that joint's other rotation. Returns their number (up to 12 and `capacity`).
int joint_variants(const JointRows& rows, const double* tau, double (*out)[3], int capacity);

// Whether every joint's angle may lie within `tolerance` of a planar configuration, as in a
// closure with every atom in the plane of the CA atoms: a screen, as near_singular.
bool all_planar(const JointAngles* angles, double tolerance);

// Whether either kind of singular configuration may lie within `tolerance`: a screen,
// before any of them is computed.
bool near_singular(const double (*delta)[2], const JointAngles* angles, double tolerance);

// The scan's steps round the circle of the first rotation.
constexpr int scan_samples = 256;
// Relative residuals below this are rounding: a branch that stays there is a continuum
// of closures, whose sign changes mark nothing.
constexpr double scan_noise = 1e-10;

// The four branches of rotations at rotation q's value tau_q: the two joints that rotation
// q takes part in solved for their other rotations (branch 2a + b takes the first one's
// solution a and the second one's solution b), and the third joint's relative residual
// there, NaN where a branch has no real rotations. A branch keeps to one solution of each
// joint as tau_q moves, up to where two solutions meet.
struct Branches {
    double value[4];
    double tau[4][3];
};
// With `only` set, that branch alone; the others' values are NaN.
Branches branches_at(const JointRows& rows, int q, double tau_q, int only = -1);

// Closures found by following the branches of rotation q (tau0 unless given) over the whole
// circle: each sign change of the third joint's condition on a branch, refined, and where
// the condition stays at rounding level along a branch (a continuum of closures), points
// spread evenly along it to fill the room left. Returns their number (up to `capacity`),
// rotation triples in ascending tau0. Where `continuum` is given, it receives the points
// met along continua instead of any spread ones. With `fold_edges`, the last point of a
// branch before it ends at a fold of a joint comes too: closures there may lie closer to
// the fold than a step.
struct ContinuumSamples {
    static constexpr int capacity = 4 * scan_samples;  // four branches at each step of the scan
    double tau[capacity][3];
    int count = 0;
};
int scan_rotations(const JointRows& rows, double (*out)[3], int capacity, ContinuumSamples* continuum = nullptr,
                   int q = 0, bool fold_edges = false);

// The rotations other than tau0 of the joints whose coefficients lie within `tolerance` of
// a singular matrix, as bits.
unsigned singular_joint_rotations(const JointRows& rows, double tolerance);

}  // namespace tlc
