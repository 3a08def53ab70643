// RMSD of two structures after optimal superposition (Kabsch, Acta Cryst. A32 (1976) 922),
// minimised over the automorphisms of the molecular graph.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "utils/geometry.h"

// (a's matched atoms - their centroid) * rotation approximates (b's matched atoms - centroid).
struct RmsdTransform {
    double rmsd;
    std::array<double, 9> rotation;  // row-major 3x3
    std::array<double, 3> centroid;
};

class RmsdCalculator {
public:
    using Coordinates = Utils::BoostXyzContainer<3>;

    int natoms = -1;  // -1: not configured
    double cutoff = -1.0;
    RowMatrix work_a;
    RowMatrix work_b;
    const std::vector<std::vector<int>>* automorphisms = nullptr;
    const std::vector<int>* nodes = nullptr;
    bool mirror_match = true;

    RmsdCalculator() = default;
    RmsdCalculator(int natoms, double cutoff, const std::vector<std::vector<int>>& automorphisms,
                   const std::vector<int>& nodes, bool mirror_match);
    RmsdCalculator(const RmsdCalculator&) = default;
    RmsdCalculator& operator=(const RmsdCalculator&) = default;
    // uBLAS matrices deep-copy on move; these swap.
    RmsdCalculator(RmsdCalculator&& other) noexcept;
    RmsdCalculator& operator=(RmsdCalculator&& other) noexcept;
    ~RmsdCalculator() = default;

    // Refer to another owner's lists (a copied or moved pool).
    void rebind(const std::vector<std::vector<int>>& new_automorphisms, const std::vector<int>& new_nodes);

    // Smallest RMSD over the automorphisms; the largest double when there are none.
    // With a cutoff, returns as soon as the running minimum falls below it.
    double calc_rmsd(const Coordinates& a, const Coordinates& b);
    // The same value when it is below `limit`; otherwise some value at or above `limit`.
    double calc_rmsd_below(const Coordinates& a, const Coordinates& b, double limit);
    // The same search, with the rotation of the best automorphism and b's matched centroid.
    RmsdTransform calc_rmsd_transform(const Coordinates& a, const Coordinates& b);

private:
    // Exact evaluation of one automorphism (also kept for the screening).
    Eigen::Matrix3d h_;         // covariance of the centred matched atoms
    Eigen::Matrix3d v_;         // its right singular vectors
    Eigen::Matrix3d rotation_;  // the superposition M
    double b_mean_[3] = {0.0, 0.0, 0.0};

    // Screening: a certified lower bound on an automorphism's RMSD from its covariance,
    // computed with b shifted once per pair.
    bool screening_ = false;
    Eigen::Matrix3d v_ref_;
    double v_ref_error_ = 0.0;
    std::vector<double> b_shifted_;
    std::vector<unsigned char> first_image_;  // atoms of b that the first automorphism matches
    std::vector<std::uint64_t> seen_;         // stamp_ of the last automorphism that matched each atom
    std::uint64_t stamp_ = 0;
    double norm_a_ = 0.0, norm_b_ = 0.0, tolerance_ = 0.0, margin_ = 0.0;
    double bound_limit_ = 0.0;  // a nuclear-norm bound at or below this excludes an automorphism

    template <bool Transform>
    double search(const Coordinates& a, const Coordinates& b, double limit, RmsdTransform* result);
    void load_first(const Coordinates& a);
    void covariance(std::size_t k, const std::vector<int>& p, const Coordinates& b);
    double superpose();
    void start_screening(const Coordinates& b);
    void set_reference(const Eigen::Matrix3d& v);
    void set_limit(double limit);
    bool excluded(const std::vector<int>& p, const Coordinates& b);
    bool bound_excludes(const Eigen::Matrix3d& h) const;
};
