/*
 * Brings float element results into dense double-precision form, so that they can be compared with
 * numerical derivatives. Points are stacked three entries each into one vector, and an energy
 * written over that vector is differenced coordinate by coordinate, which gives gradients and
 * Hessians in the same ordering as the dense element forms. The remaining helpers measure relative
 * differences, test or enforce positive semi-definiteness, and draw seeded random inputs.
 */
#pragma once
// Double-precision helpers for checking the per-element energy math: dense forms of the
// element results, central differences and symmetric / positive semi-definite checks.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "Solver/Energies/energy_element.h"

namespace tolv::test {

using Vec3 = Eigen::Vector3d;
using VecX = Eigen::VectorXd;
using MatX = Eigen::MatrixXd;
using EnergyFn = std::function<double(const VecX &)>;

inline Vec3 to_d(const float3 &v) { return {v.x, v.y, v.z}; }
inline float3 to_f(const Vec3 &v) { return float3(float(v.x()), float(v.y()), float(v.z())); }
// Inverse of the stacking below: point 2 is read from entries 6, 7 and 8.
inline Vec3 point(const VecX &x, int i) { return x.segment<3>(3 * i); }

template <size_t N> VecX stack(const float3 (&p)[N]) {
    VecX x(3 * N);
    for (size_t i = 0; i < N; ++i) x.segment<3>(3 * i) = to_d(p[i]);
    return x;
}

template <uint N> VecX dense_gradient(const ElementGradientHessian<N> &r) {
    VecX g(3 * N);
    for (uint i = 0; i < N; ++i)
        for (int c = 0; c < 3; ++c) g(3 * i + c) = r.gradients[i][c];
    return g;
}

// Entry (3i + row, 3j + col) is row `row`, column `col` of block (i, j).
template <uint N> MatX dense_hessian(const ElementGradientHessian<N> &r) {
    MatX h(3 * N, 3 * N);
    for (uint i = 0; i < N; ++i)
        for (uint j = 0; j < N; ++j)
            for (int col = 0; col < 3; ++col)
                for (int row = 0; row < 3; ++row) h(3 * i + row, 3 * j + col) = r.block(i, j)[col][row];
    return h;
}

inline MatX dense3(const float3x3 &m) {
    MatX h(3, 3);
    // The float matrix is indexed column first, so m[c][r] belongs at (r, c); swapping them would
    // transpose a non-symmetric block.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) h(r, c) = m[c][r];
    return h;
}

inline VecX fd_gradient(const EnergyFn &f, const VecX &x, double h) {
    VecX g(x.size());
    for (int a = 0; a < x.size(); ++a) {
        // Fresh copies for every coordinate keep earlier shifts out of later differences.
        VecX xp = x, xm = x;
        xp(a) += h;
        xm(a) -= h;
        g(a) = (f(xp) - f(xm)) / (2 * h);
    }
    return g;
}

// Second central differences of the energy.
inline MatX fd_hessian(const EnergyFn &f, const VecX &x, double h) {
    const int n = int(x.size());
    MatX H(n, n);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            auto at = [&](double sa, double sb) {
                VecX y = x;
                y(a) += sa * h;
                y(b) += sb * h;
                return f(y);
            };
            // For a == b both shifts land on the same coordinate, so this becomes (f(x + 2h) - 2
            // f(x) + f(x - 2h)) / (4 h^2), still a valid second difference.
            H(a, b) = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h * h);
        }
    return H;
}

// Largest absolute difference relative to the largest entry of the reference.
template <typename A, typename B> double rel_diff(const Eigen::MatrixBase<A> &got, const Eigen::MatrixBase<B> &ref) {
    // The floor avoids dividing by zero for an all-zero reference, where even a tiny difference
    // then gives a huge result.
    const double scale = std::max(ref.cwiseAbs().maxCoeff(), 1e-30);
    return (got - ref).cwiseAbs().maxCoeff() / scale;
}

inline void expect_symmetric_psd(const MatX &H, double rtol, const std::string &what) {
    // Both tolerances scale with the largest entry: at 1e4 and rtol 1e-6, asymmetry up to 0.01 and
    // eigenvalues down to -0.01 pass.
    const double scale = std::max(H.cwiseAbs().maxCoeff(), 1e-30);
    EXPECT_LE((H - H.transpose()).cwiseAbs().maxCoeff(), rtol * scale) << what << " not symmetric\n" << H;
    // The solver reads only one triangle, so averaging with the transpose lets both halves count.
    Eigen::SelfAdjointEigenSolver<MatX> es(0.5 * (H + H.transpose()));
    EXPECT_GE(es.eigenvalues().minCoeff(), -rtol * scale) << what << " not PSD, eigenvalues "
                                                          << es.eigenvalues().transpose();
}

// Positive semi-definite projection: eigenvalues clamped at zero.
inline MatX psd_projection(const MatX &H) {
    Eigen::SelfAdjointEigenSolver<MatX> es(0.5 * (H + H.transpose()));
    // Eigenvalues (3, -1) become (3, 0); the eigenvectors stay unchanged.
    const VecX ev = es.eigenvalues().cwiseMax(0.0);
    return es.eigenvectors() * ev.asDiagonal() * es.eigenvectors().transpose();
}

struct Rng {
    std::mt19937 gen;
    explicit Rng(unsigned seed) : gen(seed) {}
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); }
    float3 vec(double a, double b) { return float3(float(uniform(a, b)), float(uniform(a, b)), float(uniform(a, b))); }
    // A random rotation from a random unit quaternion.
    Eigen::Matrix3d rotation() {
        Eigen::Quaterniond q(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
        // The conversion yields a rotation only for a unit quaternion.
        q.normalize();
        return q.toRotationMatrix();
    }
};

}  // namespace tolv::test
