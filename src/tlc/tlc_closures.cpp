// TLCMain: the closed chains rebuilt from the closure polynomial: one per real root,
// with those its near-double and missed roots, its clusters of roots and the singular
// configurations of the joints hide, each polished, checked and kept once.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "tlc/sturm.h"
#include "tlc/tlc_joints.h"
#include "tlc/tlc_main.h"
#include "tlc/tlc_near_roots.h"
#include "tlc/tlc_vector.h"
#include "utils/frame_arrays.h"

using namespace tlc;

namespace {

// A point on a cone about one of the chain's joints: at distance `length` from
// `origin`, at angle a (cos, sin) from `axis` and with the direction
// (cos b) u1 + (sin b) u2 across it.
struct ConePoint {
    const double *origin, *axis, *u1, *u2;
    double length, cos_a, sin_a;

    void place(double cos_b, double sin_b, double* out) const {
        double across[3] = {0.0, 0.0, 0.0};
        add_scaled(cos_b, u1, across);
        add_scaled(sin_b, u2, across);
        double direction[3] = {0.0, 0.0, 0.0};
        add_scaled(cos_a, axis, direction);
        add_scaled(sin_a, across, direction);
        assign(origin, out);
        add_scaled(length, direction, out);
    }

    // The same point in a value of its own, which no store through other pointers can
    // touch: the four points of a closure are then computed side by side.
    struct Point {
        double x[3];
    };
    Point at(double cos_b, double sin_b) const {
        Point p;
        place(cos_b, sin_b, p.x);
        return p;
    }
};

// Rotations from the tangent formulas whose conditions hold to this (relative to their
// terms' magnitudes) are polished as they are; others are rebuilt from the first
// rotation alone, where the formulas divide by values that vanish (a second rotation
// near pi, a vanishing leading coefficient, two closures that share the first rotation).
constexpr double formula_tolerance = 1e-4;
// Of the rotations rebuilt from the first one, the best fitting is polished, and others
// whose last condition holds to this (two closures that share their first rotation). The
// first rotation is often known only loosely: a near-multiple root to about a root of its
// multiplicity of rounding, one of two close roots little better, and where a closure's
// other rotations lie at pi they may fit it only to a few thousandths.
constexpr double rebuild_tolerance = 1e-2;
// Two solutions of one joint closer than this (radians) are nearly its double solution.
constexpr double double_solution_gap = 1e-2;
// Two roots within this of a near-multiple root (relative) are its own, told apart.
constexpr double told_apart = 1e-6;
// A root whose tangents leave a relative residual above cluster_residual and whose
// relative slope (root_slope) lies below cluster_slope belongs to a cluster: all the
// other rotations at its first rotation are polished too.
constexpr double cluster_residual = 1e-11;
constexpr double cluster_slope = 1e-5;
// Such a root is known only roughly, so the other rotations at it fit it loosely; those
// whose last condition is off by more than this share of its scale miss it altogether.
constexpr double cluster_tolerance = 0.3;
// Two roots closer than this (relative) may be a multiple root that the root finder told
// apart, as where a joint holds whatever one of its rotations at one value of the other.
constexpr double close_roots = 1e-4;
// A root's closure whose first rotation, once polished, lies further than this (radians)
// from the root may be a close neighbour root's, the formulas having taken its branch.
constexpr double root_drift = 1e-6;
// A closure's conditions hold to this, relative to their scales, once polished.
constexpr double closed_tolerance = 1e-11;
// Two closures closer than this (angstrom, every coordinate) are the same closure.
constexpr double same_closure = 1e-6;
// A polynomial whose coefficients all lie within this many times its rounding noise tells
// nothing (a continuum of closures), and the closures are scanned for instead.
constexpr double degenerate_noise = 1e5;
// Above this many times its noise, such a polynomial still has roots worth polishing.
constexpr double informative_noise = 1e3;
// Rotations rebuilt from the first one alone only guess at a closure: one they do not
// reach within these steps is not theirs.
constexpr int rebuilt_polish_steps = 12;
// The screen's candidates are mostly valleys that hold no root, and a cluster's root stands
// for few closures beside its own: rotations rebuilt at one whose conditions start this far
// off (relative) reach no closure that another path misses, and are not polished.
constexpr double rebuild_start = 1e-2;
constexpr double infinite_start = std::numeric_limits<double>::infinity();
// Joint angles equal to this share are taken as one angle (JointShape::equal_angles).
constexpr double equal_angle = 1e-12;
// Joints within this share of their terms of a singular configuration (planar_rotations,
// linked_rotations) may have closures clustered there.
constexpr double planar_tolerance = 1e-4;
// Further from them, to this, closures may still cluster (a nearly planar ring), but a seed
// there is as often nowhere near one: its polish stops sooner.
constexpr double near_planar_tolerance = 1e-3;
constexpr int near_planar_polish_steps = 12;
// Nor does one reach a closure in those steps from conditions this far off (relative).
constexpr double near_planar_start = 0.03;
// Where the closure polynomial falls to within this many times its rounding noise at one of
// the samples round the circle, a cluster of roots blurs it (a nearly planar ring): its
// closures lie a few hundredths of a radian from singular configurations found to this,
// and are polished from them for longer.
constexpr double cluster_noise = 1e4;
constexpr double flat_tolerance = 1e-2;
constexpr int flat_polish_steps = 100;
// A polish from a seed may stall in a shallow dip of the conditions, this close to
// holding (relative), beside closures along its nearly singular direction: they are
// searched for from there as around a slow closure, where the polynomial falls to within
// stall_noise times its noise (a few polishes each, where the wider seeds cost many).
constexpr double stalled_residual = 1e-4;
constexpr double stall_noise = 1e6;
// Stalled points this close in every rotation (radians) lie in one dip.
constexpr double same_dip = 1e-3;
// A joint whose coefficients are this close (relative) to a singular matrix may hold
// whatever one of its rotations, at one value of the other.
constexpr double free_tolerance = 1e-3;
// Such a joint's folds matter where their first rotation lies this close (radians) to a
// near root's.
constexpr double fold_reach = 1e-2;
// Points that scans along different rotations find this close (radians, every rotation)
// are one: each scan refines its own to far below it.
constexpr double same_scan = 1e-8;
// The closures with every atom in the plane of the CA atoms are kept as they stand where
// their conditions hold to this (relative), rounding: beside a nearly planar ring's closure
// they hold only quadratically less, well within closed_tolerance.
constexpr double exact_planar = 1e-14;
// Two closures this close in every rotation (radians), whose midpoint closes to exact_planar,
// are one closure at a fold of the joints, where two closures meet: rounding splits it
// into two points about the square root of its noise away, on either side.
constexpr double fold_gap = 1e-4;
// The midpoint is the fold's closure only where its conditions hold this much better than
// at either point.
constexpr double fold_gain = 0.25;
// At most this many closures around one singular configuration (three joints at once).
constexpr int cluster_size = 8;
// A closure whose polish needed this many steps or more lies where the conditions are
// nearly singular in some direction, and other closures may lie along it that the roots
// blur (a nearly planar ring): they are sought from seeds this far along it, both ways,
// each polished for singular_polish_steps with the closures found deflated.
constexpr int slow_steps = 3;
constexpr double singular_reach[] = {1e-5, 1e-4, 1e-3, 1e-2, 0.1};
// The fold_reaches shortest of them only where the Jacobian shrinks the direction below this
// share of its longest row: beside a fold, whose two closures lie that close together.
constexpr double fold_shrink = 1e-3;
constexpr int fold_reaches = 2;
// A twin found there is another closure only where its conditions hold to rounding
// (exact_planar), as a simple root's do once polished, and those halfway to it rise above
// this (relative). Where they hold all the way, or the polish only creeps towards a point,
// the fold is flat, and its points are one closure blurred.
constexpr double twin_rise = 1e-13;
// Newton's steps on a closure kept short of rounding, once every candidate is in.
constexpr int finishing_steps = 60;
constexpr int singular_polish_steps = 12;
// There too, the root finder may miss roots of the cluster, or take two close ones for a
// complex pair: every nearly real eigenvalue of the polynomial's companion matrix
// (near_real_roots) is tried as a first rotation.
// Near a continuum of closures, conditions that hold to closed_tolerance may still leave an
// angle off by far more where a joint's condition barely moves with it: closures of these
// searches keep their angles to this (radians).
constexpr double searched_angle_tolerance = 1e-9;

// The rotations halfway between a and b, the short way round.
void midway(const double* a, const double* b, double* mid) {
    for (int q = 0; q < 3; ++q)
        mid[q] = a[q] + 0.5 * std::remainder(b[q] - a[q], 2.0 * pi);
}

// A first rotation within [-pi, pi]: polishing moves it little, so one turn at most.
double turned_once(double tau) {
    const double turned = tau > pi ? tau - 2.0 * pi : tau;
    return turned < -pi ? turned + 2.0 * pi : turned;
}

// How far apart two rotations lie, the short way round.
double rotation_gap(double a, double b) { return std::fabs(std::remainder(a - b, 2.0 * pi)); }

// Whether every rotation of a lies within `within` of b's (radians, round the circle).
bool same_rotations(const double* a, const double* b, double within) {
    for (int j = 0; j < 3; ++j)
        if (!(rotation_gap(a[j], b[j]) < within))
            return false;
    return true;
}

const int delta_of_residue[3] = {3, 1, 2};
// A cone whose half-angle's sine is below this has its atom on its axis: turning about
// the axis does not move it.
constexpr double degenerate_cone = 1e-6;

// What every closure of one computation shares: the frames about CA1-CA3, the cones
// of the atoms that turn about it, and the reference angle of N1.
struct ClosureFrame {
    double ex[3], ey[3], ez[3], minus_ex[3];
    double p_s[3][3], s1[3][3], s2[3][3], p_t[3][3], t1[3][3], t2[3][3];
    double ca[3][3];
    double sigma_ref, tau_ref;  // where N1 and C3 lie across their cones
    bool c_side;                // N1 on the axis: C3 fixes the turn
    double ca1_rows[5][3];
    double ca2_offset[3];  // CA2 - CA1, the same for every root
    ConePoint n_cone[2], c_cone[2];

    ClosureFrame(const TLCMain& k, const double* n1, const double* ca1, const double* ca3);
    ClosureFrame(const ClosureFrame&) = delete;
    ClosureFrame& operator=(const ClosureFrame&) = delete;

private:
    void set_cones(const TLCMain& k);
};

ClosureFrame::ClosureFrame(const TLCMain& k, const double* n1, const double* ca1, const double* ca3) {
    double d1n[3];
    assign(k.e_a1a3, ex);
    subtract(n1, ca1, d1n);
    cross_product(d1n, ex, ez);
    const double ez_norm = norm(ez);
    for (double& x : ez)
        x /= ez_norm;
    cross_product(ez, ex, ey);
    negated(ex, minus_ex);

    double b12[3] = {0.0, 0.0, 0.0}, b32[3] = {0.0, 0.0, 0.0}, w0[3] = {0.0, 0.0, 0.0}, w1[3] = {0.0, 0.0, 0.0};
    add_scaled(-k.cos_alpha[0], ex, b12);
    add_scaled(k.sin_alpha[0], ey, b12);
    add_scaled(k.cos_alpha[2], ex, b32);
    add_scaled(k.sin_alpha[2], ey, b32);
    add_scaled(k.sin_alpha[0], ex, w0);
    add_scaled(k.cos_alpha[0], ey, w0);
    add_scaled(k.sin_alpha[2], ex, w1);
    add_scaled(-k.cos_alpha[2], ey, w1);

    // Cone frames: axis p_s with s1, s2 on the N side, axis p_t with t1, t2 on the C side.
    negated(ex, p_s[0]), assign(ez, s1[0]), assign(ey, s2[0]);
    assign(b12, p_t[0]), assign(ez, t1[0]), assign(w0, t2[0]);
    negated(b12, p_s[1]), negated(ez, s1[1]), assign(w0, s2[1]);
    negated(b32, p_t[1]), negated(ez, t1[1]), assign(w1, t2[1]);
    assign(b32, p_s[2]), assign(ez, s1[2]), assign(w1, s2[2]);
    assign(ex, p_t[2]), assign(ez, t1[2]), negated(ey, t2[2]);

    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = (d1n[i] / k.len_na[0] - k.cos_xi[0] * p_s[0][i]) / k.sin_xi[0];
    sigma_ref = bond_angle(s1[0], v);
    if (dot(v, s2[0]) < 0.0)
        sigma_ref = -sigma_ref;
    c_side = std::fabs(k.sin_xi[0]) < degenerate_cone && std::fabs(k.sin_eta[2]) > std::fabs(k.sin_xi[0]);
    tau_ref = 0.0;
    if (c_side) {
        for (int i = 0; i < 3; ++i)
            v[i] = k.e_a3c3[i] - k.cos_eta[2] * p_t[2][i];
        tau_ref = std::atan2(dot(v, t2[2]), dot(v, t1[2]));
    }

    assign(ca1, ca[0]);
    assign(ca1, ca[1]);
    add_scaled(k.len_aa[1], b12, ca[1]);
    assign(ca3, ca[2]);
    for (auto& row : ca1_rows)
        copy(ca1, row);
    difference(ca[1], ca1, ca2_offset);
    set_cones(k);
}

// The atoms that turn about CA1-CA3: N2, N3, C1 and C2 from their cones. N1 and C3 stay
// in place, so their cone points are not needed.
void ClosureFrame::set_cones(const TLCMain& k) {
    n_cone[0] = {ca[1], p_s[1], s1[1], s2[1], k.len_na[1], k.cos_xi[1], k.sin_xi[1]};
    n_cone[1] = {ca[2], p_s[2], s1[2], s2[2], k.len_na[2], k.cos_xi[2], k.sin_xi[2]};
    c_cone[0] = {ca[0], p_t[0], t1[0], t2[0], k.len_ac[0], k.cos_eta[0], k.sin_eta[0]};
    c_cone[1] = {ca[1], p_t[1], t1[1], t2[1], k.len_ac[1], k.cos_eta[1], k.sin_eta[1]};
}

// The arms CA->N and CA->C of residue r of closure `slot`.
void arms(const TLCMain& k, int slot, int r, double* to_n, double* to_c) {
    subtract(k.solution_n[slot][r], k.solution_ca[slot][r], to_n);
    subtract(k.solution_c[slot][r], k.solution_ca[slot][r], to_c);
}

// The angle between two arms, each scaled to unit length in place.
double arm_angle(double* to_n, double* to_c) {
    scale(1.0 / norm(to_n), to_n);
    scale(1.0 / norm(to_c), to_c);
    return bond_angle(to_n, to_c);
}

// Whether the N-CA-C angles of closure `slot` match theta (the kernel's acceptance test).
inline __attribute__((always_inline)) bool accepted_angles(const TLCMain& k, int slot) {
    double to_n[3][3], to_c[3][3];
    for (int r = 0; r < 3; ++r)
        arms(k, slot, r, to_n[r], to_c[r]);
    for (int r = 0; r < 3; ++r) {
        const int verdict = tlc::acceptance_by_cosine(to_n[r], to_c[r], k.theta[r], k.cos_theta[r]);
        if (verdict >= 0) {
            if (verdict == 0)
                return false;
            continue;
        }
        if (!(std::fabs(arm_angle(to_n[r], to_c[r]) - k.theta[r]) < acceptance_tolerance))  // NaN fails
            return false;
    }
    return true;
}

// The number of the roots found within told_apart of t (relative).
int roots_told_apart(const double* roots, int n, double t) {
    int count = 0;
    for (int k = 0; k < n; ++k)
        count += std::fabs(roots[k] - t) <= told_apart * (1.0 + std::fabs(t));
    return count;
}

// Whether every N-CA-C angle of closure `slot` matches theta to `tolerance` (radians).
bool exact_angles(const TLCMain& k, int slot, double tolerance) {
    for (int r = 0; r < 3; ++r) {
        double to_n[3], to_c[3];
        arms(k, slot, r, to_n, to_c);
        if (!(std::fabs(arm_angle(to_n, to_c) - k.theta[r]) <= tolerance))  // NaN fails
            return false;
    }
    return true;
}

// Whether closure `slot` coincides with an earlier one (only N2, N3, C1, C2 and CA2 move),
// but slots `skip` and `also_skip`.
inline __attribute__((always_inline)) bool same_atoms(const TLCMain& k, int s, int slot) {
    const auto close = [](const double* a, const double* b) {
        return std::fabs(a[0] - b[0]) < same_closure && std::fabs(a[1] - b[1]) < same_closure &&
               std::fabs(a[2] - b[2]) < same_closure;
    };
    return close(k.solution_n[s][1], k.solution_n[slot][1]) && close(k.solution_n[s][2], k.solution_n[slot][2]) &&
           close(k.solution_c[s][0], k.solution_c[slot][0]) && close(k.solution_c[s][1], k.solution_c[slot][1]) &&
           close(k.solution_ca[s][1], k.solution_ca[slot][1]);
}

inline __attribute__((always_inline)) bool repeats_closure(const TLCMain& k, int slot, int skip = -1,
                                                         int also_skip = -1) {
    for (int s = 0; s < slot; ++s)
        if (s != skip && s != also_skip && same_atoms(k, s, slot))
            return true;
    return false;
}

}  // namespace

namespace {

enum class Outcome { kept, rejected, repeated, not_near, full };

// The joints' link dihedrals (cosine, sine) and angles, as the screens of singular
// configurations take them, and whether a joint lies within near_planar_tolerance of one,
// or within flat_tolerance.
struct JointShape {
    double delta[3][2];
    JointAngles angles[3];
    bool near_planar, near_flat;
    // The same angle at every joint, as in a ring built from ideal lengths and angles:
    // symmetry pairs its closures, which then share or nearly share the first rotation.
    bool equal_angles;
    explicit JointShape(const TLCMain& k) {
        for (int r = 0; r < 3; ++r) {
            delta[r][0] = k.cos_delta[delta_of_residue[r]], delta[r][1] = k.sin_delta[delta_of_residue[r]];
            angles[r] = {k.alpha[r], k.xi[r], k.eta[r], k.theta[r]};
        }
        // The narrower test holds only where the wider one does.
        near_flat = near_singular(delta, angles, flat_tolerance);
        near_planar = near_flat && near_singular(delta, angles, near_planar_tolerance);
        const auto same = [](double a, double b) { return std::fabs(a - b) <= equal_angle * std::fabs(a); };
        equal_angles = same(k.theta[0], k.theta[1]) && same(k.theta[1], k.theta[2]);
    }
};

// What the roots of the closure polynomial may miss: first rotations of its near-double
// and missed roots (missed_rotations), and rotation triples next to singular
// configurations of the joints, where closures cluster (planar_rotations, linked_rotations).
struct Missed {
    static constexpr int max_seeds = 32;
    double near[max_closures];
    int near_count = 0;
    // First rotations of the near-multiple roots that the polynomial shows by a factor it
    // nearly shares with its derivative: closures that share their first rotation.
    double shared[max_closures];
    int shared_count = 0;
    // Seeds next to singular configurations: within planar_tolerance first (`close_seeds`
    // of them), then the others within near_planar_tolerance, or flat_tolerance where the
    // polynomial shows a cluster (`flat`). Where polishes from them stall, the closures
    // beside them are searched for (`search_stalls`).
    double seeds[max_seeds][3];
    int seed_count = 0, close_seeds = 0;
    bool flat = false, search_stalls = false;
    // Where every joint's angle allows it, the rotations of +-pi/2 that put every C in the
    // plane of the CA atoms: in an exactly planar ring, its closure with no solving at all.
    double planar[8][3];
    int planar_count = 0;
    // Rotations where a joint holds whatever one of its rotations, each next to one closure,
    // and the closures scanned for along the branches where the polynomial cannot tell them apart.
    static constexpr int max_free = 24;
    double free_at[max_free][3];
    int free_count = 0;

    // Seeds where the joints' shape lies near a singular configuration: within
    // near_planar_tolerance, or flat_tolerance where the polynomial shows a cluster.
    void find_seeds(const TLCMain& k, const JointShape& shape, bool cluster_shown) {
        const double (*delta)[2] = shape.delta;
        const JointAngles* angles = shape.angles;
        const double wide = cluster_shown ? flat_tolerance : near_planar_tolerance;
        if (!(shape.near_planar || (cluster_shown && shape.near_flat)))
            return;
        if (all_planar(angles, planar_tolerance)) {
            for (int i = 0; i < 8; ++i)
                for (int r = 0; r < 3; ++r)
                    planar[i][r] = (i >> r) & 1 ? pi / 2.0 : -pi / 2.0;
            planar_count = 8;
        }
        flat = cluster_shown;
        const JointRows rows = {k.C0, k.C1, k.C2};
        // The close ones, where the screen lets any through, are among the wider ones.
        LinkBranches branches;
        if (near_singular(delta, angles, planar_tolerance))
            close_seeds = seed_count = singular_seeds(rows, delta, angles, planar_tolerance, seeds, max_seeds, branches);
        double wider[max_seeds][3];
        const int count = singular_seeds(rows, delta, angles, wide, wider, max_seeds, branches);
        for (int i = 0; i < count && seed_count < max_seeds; ++i)
            if (std::none_of(seeds, seeds + close_seeds, [&](const double* s) { return std::equal(s, s + 3, wider[i]); }))
                std::copy(wider[i], wider[i] + 3, seeds[seed_count++]);
    }

    // Where a joint holds whatever one of its rotations (free_rotations).
    void find_free(const TLCMain& k) {
        const JointRows rows = {k.C0, k.C1, k.C2};
        free_count = free_rotations(rows, free_tolerance, free_at, max_free);
    }

    // Next to a fold of a nearly singular joint (fold_rotations), closures cluster in the
    // first rotation, beyond what the polynomial resolves: it may show them only as complex
    // pairs, off by more than rotations rebuilt from their first rotation can reach. There
    // the joint's other rotation tells them apart, and they are scanned for along it.
    void find_folds(const TLCMain& k) {
        const JointRows rows = {k.C0, k.C1, k.C2};
        double folds[max_seeds][3];
        const int count = fold_rotations(rows, free_tolerance, folds, max_seeds);
        const auto near_root = [&](const double* tau) {
            return std::any_of(near, near + near_count,
                               [&](double t) { return rotation_gap(tau[0], t) < fold_reach; });
        };
        if (std::any_of(folds, folds + count, near_root))
            scan_along(k, singular_joint_rotations(rows, free_tolerance), true);
    }

    // The closures that scan_rotations finds along each rotation in `rotations` (bits),
    // among the free ones: each once.
    void scan_along(const TLCMain& k, unsigned rotations, bool fold_edges) {
        const JointRows rows = {k.C0, k.C1, k.C2};
        ContinuumSamples continuum;  // points along a continuum are not closures to polish
        for (int q = 0; q < 3; ++q) {
            if (!(rotations >> q & 1))
                continue;
            double found[max_free][3];
            const int count = scan_rotations(rows, found, max_free, &continuum, q, fold_edges);
            for (int i = 0; i < count && free_count < max_free; ++i) {
                const auto same = [&](const double* f) { return same_rotations(f, found[i], same_scan); };
                if (std::none_of(free_at, free_at + free_count, same))
                    std::copy(found[i], found[i] + 3, free_at[free_count++]);
            }
        }
    }

    static int singular_seeds(const JointRows& rows, const double (*delta)[2], const JointAngles* angles,
                              double tolerance, double (*out)[3], int capacity, LinkBranches& branches) {
        const int count = planar_rotations(rows, delta, angles, tolerance, out, capacity);
        return count + linked_rotations(rows, delta, tolerance, out + count, capacity - count, branches);
    }

    // The near-multiple roots of `common`, but those where the root finder told the
    // roots apart: their closures come with the roots.
    void find_shared(const double* poly, const sturm::SturmPolynomial& common, const double* roots, int n) {
        double found[max_closures];
        const int count = shared_rotations(poly, common.coefficients, common.order, found, max_closures);
        for (int i = 0; i < count; ++i)
            if (roots_told_apart(roots, n, std::tan(0.5 * found[i])) < 2)
                shared[shared_count++] = found[i];
    }
};

struct RefinedPoints;

// The closures of one computation, stored from slot 0 up in the kernel.
class ClosureStore {
public:
    // `maxima` as joint_maxima gives them.
    ClosureStore(TLCMain& k, const double* maxima, const double* n1, const double* ca1, const double* ca3,
                 const double* c3)
        : kernel(k), frame(k, n1, ca1, ca3), largest(std::max({maxima[0], maxima[1], maxima[2]})), scale(9.0 * largest),
          n1(n1), ca1(ca1), ca3(ca3), c3(c3) {}

    int kept = 0;

    // Polishes tau and stores its closure in the next slot, kept when the conditions then
    // hold, it passes the acceptance test and repeats no earlier closure.
    // `start_residual`, when given, receives the largest condition at tau relative to the
    // largest scale. `tolerance` bounds the conditions, relative to their scales.
    Outcome add(double* tau, double* start_residual = nullptr, int max_steps = polish_steps,
                double tolerance = closed_tolerance);
    // The closures of the roots of the closure polynomial (t0, ascending), then those they
    // may have missed (add_missed). Returns the number kept.
    int add_roots(const double* roots, int count, const Missed& missed);
    // Where the polynomial tells nothing, before any root: the exactly planar closures, then
    // those of the scan's rotations.
    void add_scanned(const Missed& missed, double (*rotations)[3], int count);
    // The closure of one root of the closure polynomial; a root that gives none is rejected.
    void add_root(double t0);
    // The closures rebuilt from their first rotation alone: the rotations that fit it best,
    // and others whose last condition holds to `tolerance`, from the `first` best on.
    // Whether any was kept.
    bool add_rebuilt(double tau0, double tolerance, int first = 0, double start_limit = infinite_start);
    // Before any root: the closures with every joint planar, exact as they stand, which
    // polishes near them would only blur (Missed::planar).
    void add_planar(const Missed& missed);
    // After every root: the closures that the roots alone may have missed, around the
    // singular configurations, at the near-double roots and next to the roots of a cluster,
    // each kept closure moved to its place in ascending order of the first rotation. They
    // never make a root rejected.
    void add_missed(const Missed& missed);

    // The closures around a seed next to a singular configuration, where the closure
    // polynomial cannot tell them apart: each polished from the seed with those found
    // before deflated, until one polish closes nothing.
    void add_cluster(const double* seed, int steps, bool search_stalls);
    // The closures polished from the seed with one rotation replaced by another solution of
    // a joint it takes part in (joint_variants).
    void add_joint_variants(const double* seed);
    // The closures along the directions in which the slowly converged closures' conditions
    // are nearly singular.
    void add_along_singular();
    // Drops each closure polished only to a blur that has exact closures beside it on
    // opposite sides, within fold_gap: a fold's two closures, which it stood for.
    void drop_blurred();
    // The closures at the nearly real eigenvalues of the closure polynomial's companion matrix.
    void add_near_real_roots();
    // A six-ring's continuum of closures (every atom between two axial ones a single atom,
    // so that the kernel's atoms are the ring's): its points that do not depend on which
    // atoms are axial, where a ring dihedral is 0 (the boats) or where the two beside a bond
    // are equal (the twist boats, in a ring of equal lengths and angles). The continuum turns
    // back in one rotation at some of them, so it is followed along each rotation in turn.
    void add_six_ring_continuum(const ContinuumSamples& samples);
    // Each pair of closures that is one closure at a fold, split by rounding, becomes that
    // closure: their midpoint.
    void merge_folds();

    // Every closure kept is searched around, not only the slow ones: where the closure
    // polynomial vanishes, the scan's closures stand for the roots.
    bool search_around_all = false;

private:
    // Stores polished rotations in the next slot: kept when the closure passes the
    // acceptance test and repeats no earlier one.
    Outcome store(const double* tau, double* cos_tau, double* sin_tau);
    // store(), for rotations polished to `residuals`, noting the closure kept for the
    // searches around slow ones and for polishing on where it stopped short of rounding.
    void store_polished(const double* tau, double* cos_tau, double* sin_tau, const TLCMain::Residuals& residuals);
    void place(const double* cos_tau, const double* sin_tau, int slot);
    // The functions of a six-ring closure at rotations tau whose zeros mark its continuum
    // (continuum_marks), placed in the next slot.
    void marks_at(const double* tau, double* marks);
    // Refines the point where `mark` changes sign on the branch between lo and hi and adds
    // it; whether it was refined, `tau` receiving its rotations.
    bool add_continuum_mark(int q, int branch, int mark, double lo, double hi, double at_lo, double at_hi,
                            double* tau);
    // Follows the continuum along rotation q from `start` over `span`, adding its points;
    // the extent of the steps on it (lo > hi where none is).
    void follow_continuum(int q, double start, double span, RefinedPoints& refined, double& lo, double& hi);
    void move_last_into_order();
    // Whether the conditions rise between closure rotations `from` and `tau` (twin_rise).
    bool twin_apart(const double* from, const double* tau) const;
    // The largest condition at rotations tau, unpolished.
    double conditions_at(const double* tau) const;
    // Whether the closure halfway between kept closures i and j closes to rounding and
    // repeats no other closure: it then replaces closure i, and closure j is dropped.
    bool merged_at_fold(int i, int j);
    // Closure `from`, with its rotations, into slot `to`.
    void copy_slot(int from, int to);
    // Drops closure s, the later ones moving up a slot.
    void drop_slot(int s);
    // Whether kept closure s has two closures that close to rounding within fold_gap of it,
    // on opposite sides.
    bool flanked(int s) const;
    // Next to a fold or in a cluster, Newton's steps may close in on a closure so slowly that
    // a polish stops short of rounding at one of many points around it, each kept as a
    // closure: every such closure is polished on at the end, and where it then repeats
    // another, it is that one.
    void note_unfinished(const double* tau, double end, Outcome outcome);
    // The slot of the kept closure with exactly these rotations; `kept` where none has them.
    int slot_of(const double* tau) const;
    void finish_unfinished();

    TLCMain& kernel;
    const ClosureFrame frame;
    const double largest;  // the joints' largest coefficient
    const double scale;    // a bound of every condition's terms
    const double *n1, *ca1, *ca3, *c3;
    double first_rotation[max_closures];  // of each kept closure
    bool in_order = false;                // kept closures go to their place, not last
    double cluster[max_closures];         // first rotations of the roots of clusters
    int clusters = 0;
    double kept_rotations[max_closures][3];  // of each kept closure, deflated in searches
    double slow[max_closures][3];            // rotations of the closures to search around
    double blurred[max_closures][3];         // of closures kept that polished short of rounding
    int blurred_count = 0;
    double unfinished[max_closures][3];      // of every closure kept short of rounding, to polish on
    int unfinished_count = 0;
    int slow_count = 0, stalled = 0;         // `stalled` of them where a polish stalled
    bool searching = false;  // closures stored come from the searches around slow ones
    const double* roots = nullptr;  // the closure polynomial's roots that the root finder found
    int root_count = 0;
    bool close_roots_kept = false;  // two roots' closures within fold_gap in the first rotation
    bool scanned = false;           // the scan's closures are in

    // Polishes from one seed often stall at the same dip: it is searched around once.
    void note_stalled(const double* tau) {
        const auto same = [&](const double* other) { return same_rotations(tau, other, same_dip); };
        if (slow_count < max_closures && std::none_of(slow, slow + slow_count, same)) {
            std::copy(tau, tau + 3, slow[slow_count++]);
            ++stalled;
        }
    }
    void note_slow(const double* tau, int steps, Outcome outcome) {
        if (outcome == Outcome::kept && (steps >= slow_steps || search_around_all) && slow_count < max_closures)
            std::copy(tau, tau + 3, slow[slow_count++]);
    }
};

Outcome ClosureStore::add(double* tau, double* start_residual, int max_steps, double tolerance) {
    if (kept == max_closures)
        return Outcome::full;
    double cos_tau[4], sin_tau[4];
    const TLCMain::Residuals residuals = kernel.polish_rotations(tau, cos_tau, sin_tau, largest, max_steps);
    if (start_residual != nullptr)
        *start_residual = residuals.start / scale;
    if (!(residuals.end <= tolerance * scale))
        return Outcome::rejected;
    const Outcome outcome = store(tau, cos_tau, sin_tau);
    note_unfinished(tau, residuals.end, outcome);
    // Short of rounding, the polish may have stopped between the two closures of a fold
    // that lie too close for its steps: they are searched for around it, as around a slow one.
    const bool blur = outcome == Outcome::kept && residuals.end > exact_planar * scale;
    if (blur && blurred_count < max_closures)
        std::copy(tau, tau + 3, blurred[blurred_count++]);
    note_slow(tau, blur ? slow_steps : residuals.steps, outcome);
    return outcome;
}

Outcome ClosureStore::store(const double* tau, double* cos_tau, double* sin_tau) {
    cos_tau[3] = cos_tau[0];
    sin_tau[3] = sin_tau[0];
    place(cos_tau, sin_tau, kept);
    if (!accepted_angles(kernel, kept))
        return Outcome::rejected;
    if (repeats_closure(kernel, kept))
        return Outcome::repeated;
    if (searching && !exact_angles(kernel, kept, searched_angle_tolerance))
        return Outcome::rejected;
    std::copy(tau, tau + 3, kept_rotations[kept]);
    first_rotation[kept++] = turned_once(tau[0]);
    if (in_order)
        move_last_into_order();
    return Outcome::kept;
}

void ClosureStore::store_polished(const double* tau, double* cos_tau, double* sin_tau,
                                  const TLCMain::Residuals& residuals) {
    const Outcome outcome = store(tau, cos_tau, sin_tau);
    note_unfinished(tau, residuals.end, outcome);
    note_slow(tau, residuals.steps, outcome);
}

void ClosureStore::add_cluster(const double* seed, int steps, bool search_stalls) {
    double found[cluster_size][3];
    for (int n = 0; n < cluster_size && kept < max_closures; ++n) {
        double tau[3] = {seed[0], seed[1], seed[2]}, cos_tau[4], sin_tau[4];
        const TLCMain::Residuals residuals = kernel.polish_rotations(tau, cos_tau, sin_tau, largest, steps, found, n);
        if (!(residuals.end <= closed_tolerance * scale)) {
            if (search_stalls && residuals.end <= stalled_residual * scale)
                note_stalled(tau);
            return;
        }
        std::copy(tau, tau + 3, found[n]);
        store_polished(tau, cos_tau, sin_tau, residuals);
    }
}

void ClosureStore::add_along_singular() {
    const int steps = search_around_all ? polish_steps : singular_polish_steps;
    for (int i = 0; i < slow_count; ++i) {
        double cos_tau[4], sin_tau[4], direction[3];
        for (int j = 0; j < 3; ++j)
            cos_tau[j] = std::cos(slow[i][j]), sin_tau[j] = std::sin(slow[i][j]);
        const bool at_fold = kernel.singular_direction(cos_tau, sin_tau, direction) < fold_shrink;
        for (int r = at_fold ? 0 : fold_reaches; r < static_cast<int>(std::size(singular_reach)); ++r)
            for (double sign : {1.0, -1.0}) {
                if (kept == max_closures)
                    return;
                double tau[3];
                for (int j = 0; j < 3; ++j)
                    tau[j] = slow[i][j] + sign * singular_reach[r] * direction[j];
                const TLCMain::Residuals residuals =
                    kernel.polish_rotations(tau, cos_tau, sin_tau, largest, steps, kept_rotations, kept);
                if (residuals.end <= closed_tolerance * scale &&
                    (r >= fold_reaches || (residuals.end <= exact_planar * scale && twin_apart(slow[i], tau))))
                    store_polished(tau, cos_tau, sin_tau, residuals);
            }
    }
}

void ClosureStore::add_joint_variants(const double* seed) {
    const JointRows rows = {kernel.C0, kernel.C1, kernel.C2};
    double variants[12][3];
    // Only closures that polish to rounding: beside a continuum, points along it hold to
    // closed_tolerance as well, with an angle off by far more.
    for (int v = 0, n = joint_variants(rows, seed, variants, 12); v < n; ++v)
        add(variants[v], nullptr, polish_steps, exact_planar);
}

bool ClosureStore::twin_apart(const double* from, const double* tau) const {
    double mid[3];
    midway(from, tau, mid);
    return conditions_at(mid) > twin_rise * scale;
}

double ClosureStore::conditions_at(const double* tau) const {
    double at[3] = {tau[0], tau[1], tau[2]}, cos_tau[3], sin_tau[3];
    return kernel.polish_rotations(at, cos_tau, sin_tau, largest, 0).end;
}

void ClosureStore::move_last_into_order() {
    for (int s = kept - 1; s > 0 && first_rotation[s - 1] > first_rotation[s]; --s) {
        std::swap(first_rotation[s - 1], first_rotation[s]);
        std::swap(kept_rotations[s - 1], kept_rotations[s]);
        for (auto* slots : {kernel.solution_n, kernel.solution_ca, kernel.solution_c})
            std::swap(slots[s - 1], slots[s]);
    }
}

void ClosureStore::add_missed(const Missed& missed) {
    in_order = true;
    for (int i = 0; i < missed.seed_count; ++i) {
        const bool near_planar = i >= missed.close_seeds && !missed.flat;
        if (near_planar && !(conditions_at(missed.seeds[i]) < near_planar_start * scale))
            continue;
        add_cluster(missed.seeds[i],
                    i < missed.close_seeds ? polish_steps : near_planar ? near_planar_polish_steps : flat_polish_steps,
                    missed.search_stalls);
    }
    // Beside near roots, a planar seed may sit at a point of symmetry between closures,
    // where no polish from it chooses a side: its joints' other solutions seed them.
    if (missed.near_count + missed.shared_count > 0)
        for (int i = 0; i < missed.close_seeds; ++i)
            add_joint_variants(missed.seeds[i]);
    for (int i = 0; i < missed.free_count; ++i) {
        double tau[3] = {missed.free_at[i][0], missed.free_at[i][1], missed.free_at[i][2]};
        add(tau);
    }
    for (int i = 0; i < missed.near_count; ++i)
        add_rebuilt(missed.near[i], rebuild_tolerance, 0, rebuild_start);
    for (int i = 0; i < missed.shared_count; ++i)
        add_rebuilt(missed.shared[i], rebuild_tolerance);
    // The best fitting rotations are the root's own closure, taken with the root.
    for (int i = 0; i < clusters; ++i)
        add_rebuilt(cluster[i], cluster_tolerance, 1, rebuild_start);
    searching = true;
    // For stalled polishes alone only where the polynomial shows a cluster: elsewhere the
    // eigenvalues cost more than they find.
    if ((slow_count > stalled || (missed.flat && slow_count > 0)) && missed.seed_count > 0 && !search_around_all)
        add_near_real_roots();
    add_along_singular();
    searching = false;
    drop_blurred();
}

int ClosureStore::slot_of(const double* tau) const {
    const auto same = [&](const double* kept_tau) { return std::equal(kept_tau, kept_tau + 3, tau); };
    return static_cast<int>(std::find_if(kept_rotations, kept_rotations + kept, same) - kept_rotations);
}

void ClosureStore::drop_blurred() {
    for (int b = 0; b < blurred_count; ++b) {
        const int s = slot_of(blurred[b]);
        if (s < kept && flanked(s))
            drop_slot(s);
    }
}

bool ClosureStore::flanked(int s) const {
    double apart[max_closures][3];
    int n = 0;
    for (int t = 0; t < kept; ++t) {
        if (t == s || !same_rotations(kept_rotations[s], kept_rotations[t], fold_gap) ||
            !(conditions_at(kept_rotations[t]) <= exact_planar * scale))
            continue;
        for (int j = 0; j < 3; ++j)
            apart[n][j] = std::remainder(kept_rotations[t][j] - kept_rotations[s][j], 2.0 * pi);
        ++n;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            if (dot(apart[i], apart[j]) < 0.0)
                return true;
    return false;
}

// Along a six-ring's continuum, the functions whose zeros mark it, of its ring dihedrals w
// in ring order: each w_i, and w_{i-1} - w_{i+1}.
constexpr int continuum_marks = 12;
// Continuum points are refined at most this often along the scan's step, to a mark or a
// step below mark_resolved (radians).
constexpr int mark_refinements = 48;
constexpr double mark_resolved = 1e-14;

void six_ring_marks(const TLCMain& k, int slot, double* marks) {
    const double* ring[6] = {k.solution_n[slot][0], k.solution_ca[slot][0], k.solution_c[slot][0],
                             k.solution_ca[slot][1], k.solution_c[slot][1], k.solution_ca[slot][2]};
    double w[6];
    for (int i = 0; i < 6; ++i)
        w[i] = Frames::dihedral_angle(ring[(i + 5) % 6], ring[i], ring[(i + 1) % 6], ring[(i + 2) % 6]);
    for (int i = 0; i < 6; ++i) {
        marks[i] = w[i];
        marks[6 + i] = w[(i + 5) % 6] - w[(i + 1) % 6];
    }
}

// A mark's sign change between two neighbouring points of a branch, not its jump across pi.
bool crosses_zero(double a, double b) { return (a < 0.0) != (b < 0.0) && std::fabs(a - b) < 1.0; }

void ClosureStore::marks_at(const double* tau, double* marks) {
    double cos_tau[4], sin_tau[4];
    for (int j = 0; j < 3; ++j)
        cos_tau[j] = std::cos(tau[j]), sin_tau[j] = std::sin(tau[j]);
    cos_tau[3] = cos_tau[0], sin_tau[3] = sin_tau[0];
    place(cos_tau, sin_tau, kept);
    six_ring_marks(kernel, kept, marks);
}

bool ClosureStore::add_continuum_mark(int q, int branch, int mark, double lo, double hi, double at_lo, double at_hi,
                                      double* tau) {
    // Regula falsi, halving the end that stays (Illinois): the marks are smooth along a branch.
    const JointRows rows = {kernel.C0, kernel.C1, kernel.C2};
    double marks[continuum_marks];
    int stays = 0;
    for (int step = 0; step < mark_refinements; ++step) {
        const double x = (at_hi * lo - at_lo * hi) / (at_hi - at_lo);
        const Branches at = branches_at(rows, q, x);
        if (!(std::fabs(at.value[branch]) < scan_noise))
            return false;  // next to a turn, where the rounding grows: another rotation sees it inside
        std::copy(at.tau[branch], at.tau[branch] + 3, tau);
        marks_at(tau, marks);
        const double f = marks[mark];
        if (!(std::fabs(f) > mark_resolved && hi - lo > mark_resolved))
            break;
        if ((f < 0.0) == (at_lo < 0.0)) {
            lo = x, at_lo = f;
            at_hi *= stays == 1 ? 0.5 : 1.0;
            stays = 1;
        } else {
            hi = x, at_hi = f;
            at_lo *= stays == -1 ? 0.5 : 1.0;
            stays = -1;
        }
    }
    add(tau);
    return true;
}

// The continuum points refined so far: a sign change on branch b of the scan along
// rotation q between lo and hi around one of them is that point again, seen another way.
struct RefinedPoints {
    double tau[max_closures + 1][3];  // the last one receives the point being refined
    int count = 0;

    double* next() { return tau[count]; }
    void keep() { count += count < max_closures ? 1 : 0; }

    bool holds(const JointRows& rows, int q, int b, double lo, double hi) const {
        constexpr double reach = 1e-9, same_point = 1e-6;  // radians
        for (int i = 0; i < count; ++i) {
            const double at = lo + std::remainder(tau[i][q] - lo, 2.0 * pi);
            if (at >= lo - reach && at <= hi + reach &&
                same_rotations(branches_at(rows, q, at).tau[b], tau[i], same_point))
                return true;
        }
        return false;
    }
};

// The arc of rotation q that a continuum's samples cover, wider each way by a quarter and
// by a step of the scan (its ends lie between samples), or the whole circle where they leave
// no gap of half of it: the continuum is followed along it in continuum_steps.
constexpr int continuum_steps = 32;

void covered_arc(const ContinuumSamples& samples, int q, double& start, double& span) {
    double values[ContinuumSamples::capacity];
    const int n = samples.count;
    for (int i = 0; i < n; ++i)
        values[i] = std::remainder(samples.tau[i][q], 2.0 * pi);
    std::sort(values, values + n);
    double gap = values[0] + 2.0 * pi - values[n - 1], after = values[0];
    for (int i = 1; i < n; ++i)
        if (values[i] - values[i - 1] > gap)
            gap = values[i] - values[i - 1], after = values[i];
    start = -pi, span = 2.0 * pi;
    if (gap > pi) {
        const double covered = 2.0 * pi - gap, margin = 0.25 * covered + 2.0 * pi / scan_samples;
        start = after - margin;
        span = covered + 2.0 * margin;
    }
}

void ClosureStore::follow_continuum(int q, double start, double span, RefinedPoints& refined, double& lo,
                                    double& hi) {
    const JointRows rows = {kernel.C0, kernel.C1, kernel.C2};
    const double step = span / continuum_steps;
    double last[4][continuum_marks];
    bool on_last[4] = {false, false, false, false};
    lo = start + span, hi = start;
    for (int j = 0; j <= continuum_steps && kept < max_closures; ++j) {
        const double at = start + j * step;
        const Branches branches = branches_at(rows, q, at);
        for (int b = 0; b < 4 && kept < max_closures; ++b) {
            const bool on = std::fabs(branches.value[b]) < scan_noise;
            double marks[continuum_marks];
            if (on) {
                marks_at(branches.tau[b], marks);
                lo = std::min(lo, at), hi = std::max(hi, at);
            }
            for (int m = 0; m < continuum_marks && on && on_last[b] && kept < max_closures; ++m) {
                if (!crosses_zero(last[b][m], marks[m]) || refined.holds(rows, q, b, at - step, at))
                    continue;
                if (add_continuum_mark(q, b, m, at - step, at, last[b][m], marks[m], refined.next()))
                    refined.keep();
            }
            on_last[b] = on;
            if (on)
                std::copy(marks, marks + continuum_marks, last[b]);
        }
    }
}

void ClosureStore::add_six_ring_continuum(const ContinuumSamples& samples) {
    RefinedPoints refined;
    for (int q = 0; q < 3; ++q) {
        double start, span, lo, hi;
        covered_arc(samples, q, start, span);
        follow_continuum(q, start, span, refined, lo, hi);
        // A small continuum (a nearly planar ring) fills little of the arc that the scan's
        // coarse samples allow for it: it is followed again over its own extent.
        const double step = span / continuum_steps;
        if (lo <= hi && hi - lo < 0.5 * span)
            follow_continuum(q, lo - step, hi - lo + 2.0 * step, refined, lo, hi);
    }
}

void ClosureStore::add_near_real_roots() {
    double near[order_capacity];
    const int count = near_real_roots(kernel.poly, 16, near, order_capacity);
    for (int k = 0; k < count; ++k)
        if (roots_told_apart(roots, root_count, near[k]) == 0)  // a root found has its closures
            add_rebuilt(2.0 * std::atan(near[k]), rebuild_tolerance);
}

void ClosureStore::add_planar(const Missed& missed) {
    for (int i = 0; i < missed.planar_count && kept < max_closures; ++i) {
        double tau[3] = {missed.planar[i][0], missed.planar[i][1], missed.planar[i][2]}, cos_tau[4], sin_tau[4];
        const TLCMain::Residuals residuals = kernel.polish_rotations(tau, cos_tau, sin_tau, largest, 0);
        if (residuals.end <= exact_planar * scale)  // add() with no steps, to this tighter bound
            note_slow(tau, residuals.steps, store(tau, cos_tau, sin_tau));
    }
}

void ClosureStore::add_scanned(const Missed& missed, double (*rotations)[3], int count) {
    add_planar(missed);
    for (int i = 0; i < count; ++i)
        add(rotations[i]);
    scanned = true;
}

int ClosureStore::add_roots(const double* found, int count, const Missed& missed) {
    roots = found, root_count = count;
    if (!scanned)  // the scan's closures came after them
        add_planar(missed);
    for (int i = 0; i < count; ++i)
        add_root(found[i]);
    add_missed(missed);
    // A fold's two points come from two close roots, or from the candidates beside them;
    // the scan's alone may stand for a continuum, where any midpoint closes.
    const bool beside = missed.near_count + missed.shared_count + missed.seed_count + missed.free_count > 0;
    if ((close_roots_kept || beside) && (!scanned || count > 0))
        merge_folds();
    finish_unfinished();
    return kept;
}

void ClosureStore::note_unfinished(const double* tau, double end, Outcome outcome) {
    if (outcome == Outcome::kept && end > exact_planar * scale && unfinished_count < max_closures)
        std::copy(tau, tau + 3, unfinished[unfinished_count++]);
}

void ClosureStore::finish_unfinished() {
    double* const slots[3] = {&kernel.solution_n[0][0][0], &kernel.solution_ca[0][0][0], &kernel.solution_c[0][0][0]};
    for (int u = 0; u < unfinished_count; ++u) {
        const int s = slot_of(unfinished[u]);
        if (s == kept)
            continue;  // merged at a fold, or given way to a twin
        double tau[3] = {unfinished[u][0], unfinished[u][1], unfinished[u][2]}, cos_tau[4], sin_tau[4];
        const TLCMain::Residuals residuals = kernel.polish_rotations(tau, cos_tau, sin_tau, largest, finishing_steps);
        if (!(residuals.end < residuals.start))
            continue;
        double before[3][9];  // the slot's atoms, in case the new point breaks an angle
        for (int a = 0; a < 3; ++a)
            std::copy(slots[a] + 9 * s, slots[a] + 9 * s + 9, before[a]);
        cos_tau[3] = cos_tau[0];
        sin_tau[3] = sin_tau[0];
        place(cos_tau, sin_tau, s);
        if (!accepted_angles(kernel, s)) {
            for (int a = 0; a < 3; ++a)
                std::copy(before[a], before[a] + 9, slots[a] + 9 * s);
            continue;
        }
        bool repeated = false;
        for (int t = 0; t < kept && !repeated; ++t)
            repeated = t != s && same_atoms(kernel, t, s);
        if (repeated) {
            drop_slot(s);  // another kept closure is the one it closes in on
            continue;
        }
        std::copy(tau, tau + 3, kept_rotations[s]);
        first_rotation[s] = turned_once(tau[0]);
    }
}

void ClosureStore::merge_folds() {
    for (int i = 0; i < kept; ++i)
        for (int j = i + 1; j < kept; ++j) {
            const double apart = std::fabs(first_rotation[i] - first_rotation[j]);
            if ((apart < fold_gap || apart > 2.0 * pi - fold_gap) &&
                same_rotations(kept_rotations[i], kept_rotations[j], fold_gap) && merged_at_fold(i, j))
                --j;  // slot j holds the next closure now
        }
}

bool ClosureStore::merged_at_fold(int i, int j) {
    if (kept == max_closures)
        return false;  // no spare slot to try it in
    double tau[3], cos_tau[4], sin_tau[4];
    midway(kept_rotations[i], kept_rotations[j], tau);
    const TLCMain::Residuals residuals = kernel.polish_rotations(tau, cos_tau, sin_tau, largest, 0);
    if (!(residuals.end <= exact_planar * scale))
        return false;
    // Where one of them is the fold itself, the midpoint is no nearer to it.
    for (const int end : {i, j})
        if (!(residuals.end < fold_gain * conditions_at(kept_rotations[end])))
            return false;
    cos_tau[3] = cos_tau[0];
    sin_tau[3] = sin_tau[0];
    place(cos_tau, sin_tau, kept);
    if (!accepted_angles(kernel, kept) || repeats_closure(kernel, kept, i, j))
        return false;
    std::copy(tau, tau + 3, kept_rotations[kept]);
    first_rotation[kept] = turned_once(tau[0]);
    copy_slot(kept, i);
    drop_slot(j);
    return true;
}

void ClosureStore::drop_slot(int s) {
    for (; s + 1 < kept; ++s)
        copy_slot(s + 1, s);
    --kept;
}

void ClosureStore::copy_slot(int from, int to) {
    for (auto* slots : {kernel.solution_n, kernel.solution_ca, kernel.solution_c})
        std::copy(&slots[from][0][0], &slots[from][0][0] + 9, &slots[to][0][0]);
    std::copy(kept_rotations[from], kept_rotations[from] + 3, kept_rotations[to]);
    first_rotation[to] = first_rotation[from];
}

void ClosureStore::add_root(double t0) {
    const double t2 = kernel.tangent2_from_root(t0);
    const double t1 = kernel.tangent3_from_roots(t0, t2);
    double tau[3] = {2.0 * std::atan(t0), 2.0 * std::atan(t1), 2.0 * std::atan(t2)};
    const double tau0 = tau[0];
    double start = 0.0;
    Outcome outcome = add(tau, &start);
    // Polished from rotations the formulas got wrong, the closure may be another root's.
    if (outcome == Outcome::kept && !(start <= formula_tolerance)) {
        --kept;
        outcome = Outcome::not_near;
    }
    // Beside a close root, the formulas may take that root's branch, and the polish its
    // closure: the root's own other rotations are rebuilt as well.
    if (outcome == Outcome::kept && !(start <= cluster_residual) &&
        !(rotation_gap(tau[0], tau0) <= root_drift))
        add_rebuilt(tau0, rebuild_tolerance);
    // The roots come in ascending order, and so do their closures.
    if (outcome == Outcome::kept && kept > 1 && first_rotation[kept - 1] - first_rotation[kept - 2] < fold_gap)
        close_roots_kept = true;
    // Two roots that polish to one closure lie at a fold, where its twin may lie along the
    // nearly singular direction, closer than the roots tell apart.
    if (outcome == Outcome::repeated && slow_count < max_closures)
        std::copy(tau, tau + 3, slow[slow_count++]);
    if (outcome != Outcome::kept && outcome != Outcome::full && !add_rebuilt(tau0, rebuild_tolerance))
        kernel.rejected = true;
    // A root of a cluster may stand for several closures with nearly its first rotation,
    // on other branches of the joints, that the root finder did not tell apart. Such a
    // root is known only roughly, so its tangents do not close before polishing.
    if (!(start <= cluster_residual) && clusters < max_closures && root_slope(kernel.poly, t0) < cluster_slope)
        cluster[clusters++] = tau0;
}

// Whether candidate i shares one rotation with another candidate and nearly shares the
// other: a joint next to its double solution there, where an error in the first rotation
// grows to its square root in that joint's rotation, so that the residual says little.
bool beside_double_solution(const double (*candidates)[3], int count, int i) {
    for (int j = 0; j < count; ++j)
        for (int q = 1; q <= 2 && j != i; ++q)
            if (candidates[j][3 - q] == candidates[i][3 - q] &&
                rotation_gap(candidates[j][q], candidates[i][q]) < double_solution_gap)
                return true;
    return false;
}

bool ClosureStore::add_rebuilt(double tau0, double tolerance, int first, double start_limit) {
    const JointRows rows = {kernel.C0, kernel.C1, kernel.C2};
    double candidates[4][3], residuals[4];
    const int count = rotations_at(rows, tau0, candidates, residuals);
    bool any = false;
    for (int i = first; i < count; ++i) {
        if (i > 0 && !(residuals[i] <= tolerance) && !beside_double_solution(candidates, count, i))
            continue;
        if (start_limit < infinite_start && !(conditions_at(candidates[i]) < start_limit * scale))
            continue;
        const Outcome outcome = add(candidates[i], nullptr, rebuilt_polish_steps);
        any = any || outcome == Outcome::kept || outcome == Outcome::full;
    }
    return any;
}

void ClosureStore::place(const double* cos_tau, const double* sin_tau, int slot) {
    double cos_sigma[3], sin_sigma[3];
    for (int r = 0; r < 3; ++r) {
        const double cd = kernel.cos_delta[delta_of_residue[r]], sd = kernel.sin_delta[delta_of_residue[r]];
        cos_sigma[r] = cd * cos_tau[r] + sd * sin_tau[r];
        sin_sigma[r] = sd * cos_tau[r] - cd * sin_tau[r];
    }
    const ConePoint::Point points[4] = {
        frame.n_cone[0].at(cos_sigma[1], sin_sigma[1]), frame.n_cone[1].at(cos_sigma[2], sin_sigma[2]),
        frame.c_cone[0].at(cos_tau[1], sin_tau[1]), frame.c_cone[1].at(cos_tau[2], sin_tau[2])};
    double moving[5][3], turned[5][3];
    for (int i = 0; i < 4; ++i)
        assign(points[i].x, moving[i]);
    assign(frame.ca2_offset, moving[4]);

    // Turn the chain about CA1-CA3 so that N of residue 0 lands on N1, or, where N1 lies
    // on that axis, C of residue 2 on C3.
    const double turn = frame.c_side ? frame.tau_ref - std::atan2(sin_tau[0], cos_tau[0])
                                     : std::atan2(sin_sigma[0], cos_sigma[0]) - frame.sigma_ref;
    double q[4], u[9];
    tan_quarter_quaternion(frame.minus_ex, -turn, q);
    quaternion_to_matrix(q, u);

    // out = u (x - CA1) + CA1, row by row
    cblas_daxpy(12, -1.0, frame.ca1_rows[0], 1, moving[0], 1);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 5, 3, 3, 1.0, moving[0], 3, u, 3, 0.0, turned[0], 3);
    cblas_daxpy(15, 1.0, frame.ca1_rows[0], 1, turned[0], 1);

    copy(n1, kernel.solution_n[slot][0]);
    cblas_dcopy(6, turned[0], 1, kernel.solution_n[slot][1], 1);
    copy(ca1, kernel.solution_ca[slot][0]);
    copy(turned[4], kernel.solution_ca[slot][1]);
    copy(ca3, kernel.solution_ca[slot][2]);
    cblas_dcopy(6, turned[2], 1, kernel.solution_c[slot][0], 1);
    copy(c3, kernel.solution_c[slot][2]);
}

}  // namespace

void TLCMain::closures_from_roots_if_any(int& root_count, const double* roots, const double* n1, const double* ca1,
                                         const double* ca3, const double* c3) {
    if (root_count > 0)
        closures_from_roots(root_count, roots, n1, ca1, ca3, c3);
}

void TLCMain::closures_from_roots(int& root_count, const double* roots, const double* n1, const double* ca1,
                                  const double* ca3, const double* c3) {
    const JointRows rows = {C0, C1, C2};
    double maxima[3];
    joint_maxima(rows, maxima);
    root_count = ClosureStore(*this, maxima, n1, ca1, ca3, c3).add_roots(roots, root_count, Missed());
}

namespace {

// The roots of the closure polynomial, by the root finder, and the candidates beside them
// that it may have missed (near and shared roots, free rotations).
struct RootCandidates {
    double roots[sturm::max_roots];
    int count = 0;
    double lowest = 0.0;  // the least sample of the polynomial round the circle, weighed (if screened)

    // The candidates of the denser screen that the first one did not give (both refine theirs
    // to far below same_scan), in ascending order with the others. Out of line: only
    // idealised rings take it.
    __attribute__((noinline)) void add_dense(const double* poly, Missed& missed, bool wide_pairs) const {
        double dense[max_closures], ignored;
        const int n = missed_rotations(poly, roots, count, dense, max_closures, ignored, wide_pairs, true);
        add_new_near(dense, n, missed);
    }

    // The screen once more, with the near-double roots found divided out as well, each twice:
    // beside a cluster of them, |P| falls so steeply that another double root's valley shows
    // on its slope only once they are gone. Out of line: only polynomials with near roots
    // take it, and only where the roots and pairs leave room in the degree.
    __attribute__((noinline)) void add_beside_near(const double* poly, Missed& missed, bool wide_pairs,
                                                   bool dense) const {
        double known[sturm::max_roots];
        int known_count = count;
        std::copy(roots, roots + count, known);
        for (int i = 0; i < missed.near_count; ++i) {
            if (i > 0 && rotation_gap(missed.near[i], missed.near[i - 1]) <= same_scan)
                continue;  // near roots come sorted: a repeat is the previous one
            if (known_count + 2 > sturm::max_roots)
                return;  // more than the degree holds: some candidates are no double roots
            const double t = std::tan(0.5 * missed.near[i]);
            known[known_count++] = t;
            known[known_count++] = t;
        }
        double beside[max_closures], ignored;
        const int n = missed_rotations(poly, known, known_count, beside, max_closures, ignored, wide_pairs, dense);
        add_new_near(beside, n, missed);
    }

    // Candidates that no near root has yet (both screens refine theirs to far below
    // same_scan), in ascending order with the others.
    static void add_new_near(const double* found, int n, Missed& missed) {
        for (int i = 0; i < n && missed.near_count < max_closures; ++i) {
            const auto same = [&](double t) { return rotation_gap(t, found[i]) <= same_scan; };
            if (std::none_of(missed.near, missed.near + missed.near_count, same))
                missed.near[missed.near_count++] = found[i];
        }
        std::sort(missed.near, missed.near + missed.near_count);
    }

    // Whether two roots lie within close_roots of each other: a multiple root told apart.
    bool close_pair() const {
        for (int i = 1; i < count; ++i)
            if (roots[i] - roots[i - 1] <= close_roots * (1.0 + std::fabs(roots[i])))
                return true;
        return false;
    }

    RootCandidates() {
        // Slots the root finder leaves unwritten must never pass as roots.
        for (double& r : roots)
            r = std::numeric_limits<double>::quiet_NaN();
    }
    RootCandidates(const TLCMain& k, Missed& missed, const JointShape& shape) : RootCandidates() {
        sturm::SturmPolynomial common;
        sturm::solve(16, count, k.poly, roots, common);
        // Closures share their first rotation through symmetry (equal angles) or near a
        // singular configuration of the joints. Other rings skip the screen, the costliest
        // of the searches beside the roots, and count as showing no cluster.
        if (shape.equal_angles || shape.near_flat)
            missed.near_count =
                missed_rotations(k.poly, roots, count, missed.near, max_closures, lowest, shape.near_planar);
        else
            lowest = std::numeric_limits<double>::infinity();
        // Where symmetry pairs the closures, a double root may hide between the samples: the
        // screen looks again between them.
        if (shape.equal_angles)
            add_dense(k.poly, missed, shape.near_planar);
        if (missed.near_count > 0)
            add_beside_near(k.poly, missed, shape.near_planar, shape.equal_angles);
        if (common.order > 0)
            missed.find_shared(k.poly, common, roots, count);
    }
};

}  // namespace

int TLCMain::closures_from_polynomial(const double* n1, const double* ca1, const double* ca3, const double* c3) {
    const JointRows rows = {C0, C1, C2};
    double maxima[3];
    joint_maxima(rows, maxima);
    const double noise = closure_polynomial_noise(maxima);
    double largest = 0.0;
    for (double c : poly)
        largest = larger_magnitude(largest, c);
    if (largest <= degenerate_noise * noise)
        return closures_from_scan(largest > informative_noise * noise, maxima, n1, ca1, ca3, c3);
    Missed missed;
    // Near a singular configuration the coefficients lose accuracy, and double roots split wider.
    const JointShape shape(*this);
    const RootCandidates found(*this, missed, shape);
    if (missed.near_count + missed.shared_count > 0 || found.close_pair())
        missed.find_free(*this);
    missed.find_seeds(*this, shape, found.lowest <= cluster_noise * noise);
    if (missed.near_count > 0)
        missed.find_folds(*this);
    // Nearly planar, with a cluster shown and seeds next to it, closures may crowd in the
    // first rotation beyond what the polynomial and the seeds resolve, yet lie apart in the
    // others.
    if (missed.flat && missed.seed_count > 0)
        missed.scan_along(*this, 0b111u, false);  // along every rotation
    missed.search_stalls = found.lowest <= stall_noise * noise;
    const int candidates = missed.near_count + missed.seed_count + missed.shared_count + missed.free_count;
    if (found.count + candidates + missed.planar_count == 0)
        return 0;
    return ClosureStore(*this, maxima, n1, ca1, ca3, c3).add_roots(found.roots, found.count, missed);
}

int TLCMain::closures_from_scan(bool with_roots, const double* maxima, const double* n1, const double* ca1,
                                const double* ca3, const double* c3) {
    // The polynomial vanishes where a joint's singular configuration closes the chain
    // as well, and the scan cannot tell closures there apart: they are seeded.
    // A six-ring's continuum gives its points that any axial atoms would give: points
    // spread along the first rotation, or found around others, would differ with them.
    const JointRows rows = {C0, C1, C2};
    double rotations[max_closures][3];
    const bool six_ring = lengths[1] == 0.0 && lengths[4] == 0.0 && lengths[7] == 0.0;  // links of one atom
    ContinuumSamples samples;
    const int count = scan_rotations(rows, rotations, max_closures, six_ring ? &samples : nullptr);
    ClosureStore store(*this, maxima, n1, ca1, ca3, c3);
    if (samples.count > 0) {  // seeds or roots would polish onto other points of it
        for (int i = 0; i < count; ++i)
            store.add(rotations[i]);
        store.add_six_ring_continuum(samples);  // with no searches around its points
        return store.kept;
    }
    Missed missed;
    const JointShape shape(*this);
    missed.find_free(*this);
    // A free joint's closures may lie along its other rotation rather than along tau0, which
    // the scan above steps through: they are scanned for along it too.
    if (missed.free_count > 0)
        missed.scan_along(*this, singular_joint_rotations(rows, free_tolerance), false);
    missed.find_seeds(*this, shape, true);
    missed.search_stalls = true;
    store.search_around_all = true;
    // Where the polynomial still holds above its noise (a nearly planar ring), its roots
    // find closures that the scan's steps pass over.
    const RootCandidates found = with_roots ? RootCandidates(*this, missed, shape) : RootCandidates();
    store.add_scanned(missed, rotations, count);
    return store.add_roots(found.roots, found.count, missed);
}
