// Kabsch RMSD over automorphisms, with a certified screen that skips automorphisms that cannot win.
//
// Every automorphism that is evaluated goes through exactly the operations of the plain
// algorithm (same sums in the same order), so the results match it to the last bit. An
// automorphism is skipped only when a lower bound on its RMSD, with margins far above
// rounding, is at or above the running minimum: then it could not have changed the result.
//
// The bound: for centred A, B and any orthogonal R, |AR - B|^2 >= |A|^2 + |B|^2 - 2 |A^T B|_*,
// and the nuclear norm |H|_* is at most sqrt(3)|H|_F, and at most the sum of the column norms
// of H V for any orthogonal V (tight when V holds the right singular vectors of H).
#include "confpool/rmsd_calculator.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/LU>   // for determinant
#include <Eigen/SVD>
#include <fmt/format.h>

#include "utils/errors.h"

namespace {

constexpr double largest = std::numeric_limits<double>::max();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void automorphism_error(std::size_t k, std::size_t i, int atom, std::size_t rows) {
    throw std::out_of_range(fmt::format("Automorphism {} maps entry {} to atom {}, outside the structure of {} atoms",
                                        k, i, atom, rows));
}

void check_length(std::size_t k, std::size_t length, std::size_t natoms) {
    if (length < natoms)
        throw std::out_of_range(
            fmt::format("Automorphism {} has {} entries, {} atoms are compared", k, length, natoms));
}

const double* rows_of(const RmsdCalculator::Coordinates& xyz) { return xyz.matrix.data().begin(); }

double column_norm(const Eigen::Matrix3d& w, int j) {
    return std::sqrt(w(0, j) * w(0, j) + w(1, j) * w(1, j) + w(2, j) * w(2, j));
}

// Copies the rows `atoms[0..n)` of `source` to `out` and sets `mean` to their column means
// (summed in atom order). Returns n, or the position of the first atom outside the structure.
std::size_t gather_rows(const double* source, std::size_t rows, const int* atoms, std::size_t n, double* out,
                        double* mean) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const int atom = atoms[i];
        if (atom < 0 || static_cast<std::size_t>(atom) >= rows)
            return i;
        const double* row = source + 3 * static_cast<std::size_t>(atom);
        out[3 * i] = row[0];
        out[3 * i + 1] = row[1];
        out[3 * i + 2] = row[2];
        s0 += row[0];
        s1 += row[1];
        s2 += row[2];
    }
    const double dn = static_cast<double>(n);
    mean[0] = s0 / dn;
    mean[1] = s1 / dn;
    mean[2] = s2 / dn;
    return n;
}

// The covariance sums H += a x^T, one atom at a time.
struct Covariance {
    double h00 = 0.0, h01 = 0.0, h02 = 0.0, h10 = 0.0, h11 = 0.0, h12 = 0.0, h20 = 0.0, h21 = 0.0, h22 = 0.0;

    void add(const double* a, double x0, double x1, double x2) {
        const double a0 = a[0], a1 = a[1], a2 = a[2];
        h00 += a0 * x0;
        h01 += a0 * x1;
        h02 += a0 * x2;
        h10 += a1 * x0;
        h11 += a1 * x1;
        h12 += a1 * x2;
        h20 += a2 * x0;
        h21 += a2 * x1;
        h22 += a2 * x2;
    }

    Eigen::Matrix3d matrix() const {
        Eigen::Matrix3d h;
        h << h00, h01, h02, h10, h11, h12, h20, h21, h22;
        return h;
    }
};

// One-sided Jacobi rotation making columns j and k of w orthogonal; v follows the same
// rotation. Returns the cosine of the angle between the two columns before the rotation.
double orthogonalise(Eigen::Matrix3d& w, int j, int k, Eigen::Matrix3d* v = nullptr) {
    const double alpha = w.col(j).squaredNorm();
    const double beta = w.col(k).squaredNorm();
    const double gamma = w.col(j).dot(w.col(k));
    if (gamma == 0.0)
        return 0.0;
    const double zeta = (beta - alpha) / (2.0 * gamma);
    const double t = std::copysign(1.0, zeta) / (std::abs(zeta) + std::sqrt(1.0 + zeta * zeta));
    const double c = 1.0 / std::sqrt(1.0 + t * t);
    const double s = c * t;
    for (int r = 0; r < 3; ++r) {
        const double x = w(r, j);
        const double y = w(r, k);
        w(r, j) = c * x - s * y;
        w(r, k) = s * x + c * y;
        if (v) {
            const double p = (*v)(r, j);
            const double q = (*v)(r, k);
            (*v)(r, j) = c * p - s * q;
            (*v)(r, k) = s * p + c * q;
        }
    }
    return std::abs(gamma) / std::sqrt(alpha * beta);
}

// Right singular vectors of h, near enough for a tight bound, by one-sided Jacobi sweeps.
Eigen::Matrix3d singular_vectors(const Eigen::Matrix3d& h) {
    Eigen::Matrix3d w = h;
    Eigen::Matrix3d v = Eigen::Matrix3d::Identity();
    for (int sweep = 0; sweep < 6; ++sweep) {
        const double cosine =
            std::max({orthogonalise(w, 0, 1, &v), orthogonalise(w, 0, 2, &v), orthogonalise(w, 1, 2, &v)});
        // The bound's excess is of the order of the squared cosine (or NaN: give up).
        if (!(cosine > 1e-7))
            break;
    }
    return v;
}

}  // namespace

RmsdCalculator::RmsdCalculator(int natoms, double cutoff, const std::vector<std::vector<int>>& automorphisms,
                               const std::vector<int>& nodes, bool mirror_match)
    : natoms(natoms),
      cutoff(cutoff),
      work_a(std::max(natoms, 0), 3),
      work_b(std::max(natoms, 0), 3),
      automorphisms(&automorphisms),
      nodes(&nodes),
      mirror_match(mirror_match) {}

RmsdCalculator::RmsdCalculator(RmsdCalculator&& other) noexcept : RmsdCalculator() { *this = std::move(other); }

RmsdCalculator& RmsdCalculator::operator=(RmsdCalculator&& other) noexcept {
    if (this != &other) {
        natoms = other.natoms;
        cutoff = other.cutoff;
        work_a.swap(other.work_a);
        work_b.swap(other.work_b);
        automorphisms = other.automorphisms;
        nodes = other.nodes;
        mirror_match = other.mirror_match;
        // The screening state belongs to one call and is rebuilt by the next.
        screening_ = false;
        b_shifted_.swap(other.b_shifted_);
    }
    return *this;
}

void RmsdCalculator::rebind(const std::vector<std::vector<int>>& new_automorphisms,
                            const std::vector<int>& new_nodes) {
    automorphisms = &new_automorphisms;
    nodes = &new_nodes;
}

double RmsdCalculator::calc_rmsd(const Coordinates& a, const Coordinates& b) {
    return search<false>(a, b, largest, nullptr);
}

double RmsdCalculator::calc_rmsd_below(const Coordinates& a, const Coordinates& b, double limit) {
    return search<false>(a, b, limit, nullptr);
}

RmsdTransform RmsdCalculator::calc_rmsd_transform(const Coordinates& a, const Coordinates& b) {
    RmsdTransform result;
    search<true>(a, b, largest, &result);
    return result;
}

// An automorphism is skipped when its RMSD is proven at or above min(best, limit): at or
// above best it cannot change the minimum, at or above limit the caller needs no exact value.
template <bool Transform>
double RmsdCalculator::search(const Coordinates& a, const Coordinates& b, double limit, RmsdTransform* result) {
    if (natoms < 0)
        Utils::fail("The RMSD calculator is not configured");
    const auto& all = *automorphisms;
    double best = largest;
    if constexpr (Transform) {
        // Stays NaN when no automorphism gives a number.
        result->rotation.fill(not_a_number);
        result->centroid.fill(not_a_number);
        result->rmsd = best;
    }
    if (all.empty())
        return best;

    load_first(a);
    screening_ = false;
    std::size_t last = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        last = k;
        const auto& p = all[k];
        if (k == 0) {
            covariance(k, p, b);
            // With one automorphism and every value needed there is nothing to skip.
            if (all.size() > 1 || limit < largest)
                start_screening(b);
            set_limit(limit);
            if (screening_ && bound_limit_ >= 0.0) {
                set_reference(singular_vectors(h_));
                if (bound_excludes(h_))
                    continue;
            }
        } else {
            if (screening_ && excluded(p, b))
                continue;
            covariance(k, p, b);
        }
        const double d = superpose();
        if (screening_)
            set_reference(v_);
        if (d < best) {
            best = d;
            set_limit(std::min(best, limit));
            if constexpr (Transform)
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        result->rotation[3 * r + c] = rotation_(r, c);
        }
        if (cutoff > best)
            break;
    }

    if constexpr (Transform) {
        // The centroid the plain algorithm records last: that of the last automorphism visited.
        gather_rows(rows_of(b), b.matrix.size1(), all[last].data(), static_cast<std::size_t>(natoms),
                    work_b.data().begin(), result->centroid.data());
        result->rmsd = best;
    }
    return best;
}

// The first structure's matched atoms are the same for every automorphism: centred once.
void RmsdCalculator::load_first(const Coordinates& a) {
    const auto n = static_cast<std::size_t>(natoms);
    if (nodes->size() < n)
        throw std::out_of_range(fmt::format("The node list has {} entries, {} atoms are compared", nodes->size(), n));
    const std::size_t rows = a.matrix.size1();
    double* work = work_a.data().begin();
    double mean[3] = {0.0, 0.0, 0.0};  // set by gather_rows unless it reports a bad row
    const std::size_t bad = gather_rows(rows_of(a), rows, nodes->data(), n, work, mean);
    if (bad < n)
        throw std::out_of_range(fmt::format("Node {} (entry {} of the node list) is outside the structure of {} atoms",
                                            (*nodes)[bad], bad, rows));
    for (std::size_t i = 0; i < n; ++i) {
        work[3 * i] -= mean[0];
        work[3 * i + 1] -= mean[1];
        work[3 * i + 2] -= mean[2];
    }
}

// One automorphism, operation for operation as the plain algorithm: centre B, H = A^T B
// (here), then Jacobi SVD, optional reflection fix, M = U V^T, RMSD of A M against B (superpose).
void RmsdCalculator::covariance(std::size_t k, const std::vector<int>& p, const Coordinates& b) {
    const auto n = static_cast<std::size_t>(natoms);
    check_length(k, p.size(), n);
    const std::size_t rows = b.matrix.size1();
    const double* A = work_a.data().begin();
    double* B = work_b.data().begin();
    const std::size_t bad = gather_rows(rows_of(b), rows, p.data(), n, B, b_mean_);
    if (bad < n)
        automorphism_error(k, bad, p[bad], rows);

    Covariance h;
    for (std::size_t i = 0; i < n; ++i) {
        const double b0 = B[3 * i] - b_mean_[0];
        const double b1 = B[3 * i + 1] - b_mean_[1];
        const double b2 = B[3 * i + 2] - b_mean_[2];
        B[3 * i] = b0;
        B[3 * i + 1] = b1;
        B[3 * i + 2] = b2;
        h.add(A + 3 * i, b0, b1, b2);
    }
    h_ = h.matrix();
}

double RmsdCalculator::superpose() {
    const auto n = static_cast<std::size_t>(natoms);
    const double* A = work_a.data().begin();
    const double* B = work_b.data().begin();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h_, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    v_ = svd.matrixV();
    if (!mirror_match && u.determinant() * v_.determinant() < 0.0)
        u.col(2) = -u.col(2);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation_(r, c) = u(r, 0) * v_(c, 0) + u(r, 1) * v_(c, 1) + u(r, 2) * v_(c, 2);

    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a0 = A[3 * i], a1 = A[3 * i + 1], a2 = A[3 * i + 2];
        for (int c = 0; c < 3; ++c) {
            const double diff = a0 * rotation_(0, c) + a1 * rotation_(1, c) + a2 * rotation_(2, c) - B[3 * i + c];
            sum += diff * diff;
        }
    }
    return std::sqrt(sum / static_cast<double>(n));
}

// After the covariance of the first automorphism: b shifted by its centroid, the squared
// norms and the margins.
void RmsdCalculator::start_screening(const Coordinates& b) {
    const auto n = static_cast<std::size_t>(natoms);
    if (n == 0)
        return;
    const std::size_t rows = b.matrix.size1();
    const double* source = rows_of(b);
    b_shifted_.resize(3 * rows);
    double largest_coordinate = std::max({std::abs(b_mean_[0]), std::abs(b_mean_[1]), std::abs(b_mean_[2])});
    for (std::size_t j = 0; j < rows; ++j)
        for (std::size_t c = 0; c < 3; ++c) {
            b_shifted_[3 * j + c] = source[3 * j + c] - b_mean_[c];
            largest_coordinate = std::max(largest_coordinate, std::abs(source[3 * j + c]));
        }

    first_image_.assign(rows, 0);
    for (std::size_t i = 0; i < n; ++i)
        first_image_[static_cast<std::size_t>((*automorphisms)[0][i])] = 1;
    seen_.assign(rows, 0);
    stamp_ = 0;

    const double* A = work_a.data().begin();
    const double* B = work_b.data().begin();
    norm_a_ = 0.0;
    norm_b_ = 0.0;
    for (std::size_t i = 0; i < 3 * n; ++i) {
        norm_a_ += A[i] * A[i];
        norm_b_ += B[i] * B[i];
    }
    // Margins in squared angstrom: relative ones for the sums, absolute ones for the
    // rounding of shifted coordinates far from the origin; each far above the rounding bound.
    const double dn = static_cast<double>(n);
    const double shift_error = (dn + 8.0) * DBL_EPSILON * 2.0 * largest_coordinate;
    tolerance_ = 1e-12 * (dn + 64.0) * (norm_a_ + norm_b_) / dn +
                 10.0 *
                     (12.0 * shift_error * std::sqrt(dn * norm_a_) + 7.0 * shift_error * std::sqrt(dn * norm_b_) +
                      12.0 * dn * shift_error * shift_error) /
                     dn;
    margin_ = 1e-10 * (std::sqrt(norm_a_ / dn) + std::sqrt(norm_b_ / dn));
    bound_limit_ = -std::numeric_limits<double>::infinity();
    screening_ = true;
}

// Any orthogonal V gives a bound; its distance from orthogonality enters the margin.
void RmsdCalculator::set_reference(const Eigen::Matrix3d& v) {
    v_ref_ = v;
    v_ref_error_ = (v.transpose() * v - Eigen::Matrix3d::Identity()).norm();
}

// A bound U on |A^T B|_* at or below bound_limit_ proves an RMSD at or above `limit`.
void RmsdCalculator::set_limit(double limit) {
    if (!screening_)
        return;
    const double scaled = (limit + margin_) / (1.0 - 1e-10);
    const double dn = natoms;
    bound_limit_ = (norm_a_ + norm_b_ - dn * (scaled * scaled + tolerance_)) / 2.0;
}

bool RmsdCalculator::excluded(const std::vector<int>& p, const Coordinates& b) {
    if (!(bound_limit_ >= 0.0))
        return false;
    const auto n = static_cast<std::size_t>(natoms);
    if (p.size() < n)
        return false;  // the evaluation reports it
    const std::size_t rows = b.matrix.size1();
    const double* A = work_a.data().begin();
    const double* shifted = b_shifted_.data();

    // H from b shifted once per pair. The bound takes b's centred squared norm from the
    // first automorphism, so this one must match the same atoms: checked on the way.
    const std::uint64_t stamp = ++stamp_;
    const unsigned char* first_image = first_image_.data();
    std::uint64_t* seen = seen_.data();
    bool permutation = true;
    Covariance h;
    for (std::size_t i = 0; i < n; ++i) {
        const auto atom = static_cast<std::size_t>(static_cast<unsigned>(p[i]));
        if (atom >= rows)
            return false;  // the evaluation reports it
        permutation = permutation && first_image[atom] != 0 && seen[atom] != stamp;
        seen[atom] = stamp;
        const double* x = shifted + 3 * atom;
        h.add(A + 3 * i, x[0], x[1], x[2]);
    }
    return permutation && bound_excludes(h.matrix());
}

bool RmsdCalculator::bound_excludes(const Eigen::Matrix3d& h) const {
    const double limit = bound_limit_;
    if (!(limit >= 0.0))
        return false;
    const double frobenius2 = h.squaredNorm();
    if (3.0 * frobenius2 * (1.0 + 1e-13) <= limit * limit)
        return true;

    // Column norms of H V: one reference V, then up to two sweeps of one-sided Jacobi.
    const double frobenius = std::sqrt(frobenius2);
    Eigen::Matrix3d w = h * v_ref_;
    for (int rotations = 0; rotations <= 6; rotations += 3) {
        if (rotations > 0) {
            orthogonalise(w, 0, 1);
            orthogonalise(w, 0, 2);
            orthogonalise(w, 1, 2);
        }
        const double columns = column_norm(w, 0) + column_norm(w, 1) + column_norm(w, 2);
        const double bound = columns * (1.0 + 1e-14) +
                             1.7320508075688772 * (v_ref_error_ + 1e-13 * (1 + rotations)) * frobenius * (1.0 + 1e-14);
        if (bound <= limit)
            return true;
    }
    return false;
}
