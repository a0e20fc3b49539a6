#pragma once
// Test and benchmark systems in the solver's Hessian layout: header slots for the
// DOF, then every row's off-diagonal blocks in ascending row and column order with
// the segment flag words, then empty padding up to a multiple of 256. Symmetric
// positive definite systems come from 6x6 element Hessians on a list of edges plus
// a mass term, so their off-diagonal blocks are in general not symmetric.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"

namespace tolv::testing {

inline MatrixTriplet3x3 empty_triplet() {
    MatrixTriplet3x3 t = init_matrix_triplet();
    t.header[0] = 0xffffffffu;
    t.header[1] = 0xffffffffu;
    return t;
}

inline float3x3 to_float3x3(const Eigen::Matrix3d &m) {
    float3x3 r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) r[c][k] = float(m(k, c));
    return r;
}

inline uint aligned_256(uint n) { return (n + 255u) & ~255u; }

// A block system: diagonal blocks and the energy off-diagonal list in the layout.
struct BlockSystem {
    uint num_dof = 0;
    std::vector<float3x3> diag;
    std::vector<MatrixTriplet3x3> offdiag;
};

// Lays out rows[r] (a map column -> block, r != column) for num_dof rows.
inline std::vector<MatrixTriplet3x3> layout_rows(uint num_dof, const std::vector<std::map<uint, float3x3>> &rows) {
    std::vector<MatrixTriplet3x3> out(num_dof + 1, empty_triplet());
    for (uint r = 0; r < num_dof; ++r) {
        const uint first = uint(out.size());
        const uint last = first + uint(rows[r].size()) - 1u;
        for (const auto &[c, block] : rows[r]) {
            const uint p = uint(out.size());
            out.push_back(make_matrix_triplet(r, c, block_segmented_reduce_triplet(p, first, last), block));
        }
    }
    out.resize(aligned_256(uint(out.size())), empty_triplet());
    return out;
}

// SPD system: mass * I on every diagonal block plus, per edge (i, j), a 6x6 positive
// semi-definite element Hessian H = G G^T (G from `element`), scattered into
// (i,i), (i,j), (j,i), (j,j).
inline BlockSystem make_spd_system(uint num_dof, const std::vector<std::pair<uint, uint>> &edges,
                                   const std::function<Eigen::Matrix<double, 6, 6>(size_t)> &element,
                                   double mass) {
    std::vector<Eigen::Matrix3d> diag(num_dof, Eigen::Matrix3d::Identity() * mass);
    std::vector<std::map<uint, Eigen::Matrix3d>> rows(num_dof);
    for (size_t e = 0; e < edges.size(); ++e) {
        const auto [i, j] = edges[e];
        const Eigen::Matrix<double, 6, 6> g = element(e);
        const Eigen::Matrix<double, 6, 6> h = g * g.transpose();
        diag[i] += h.block<3, 3>(0, 0);
        diag[j] += h.block<3, 3>(3, 3);
        auto add = [&](uint r, uint c, const Eigen::Matrix3d &m) {
            auto it = rows[r].find(c);
            if (it == rows[r].end()) rows[r].emplace(c, m);
            else it->second += m;
        };
        add(i, j, h.block<3, 3>(0, 3));
        add(j, i, h.block<3, 3>(3, 0));
    }
    BlockSystem s;
    s.num_dof = num_dof;
    s.diag.resize(num_dof);
    for (uint i = 0; i < num_dof; ++i) s.diag[i] = to_float3x3(diag[i]);
    std::vector<std::map<uint, float3x3>> frows(num_dof);
    for (uint r = 0; r < num_dof; ++r)
        for (const auto &[c, m] : rows[r]) frows[r].emplace(c, to_float3x3(m));
    s.offdiag = layout_rows(num_dof, frows);
    return s;
}

// Random element Hessians of scale `stiffness`.
inline std::function<Eigen::Matrix<double, 6, 6>(size_t)> random_elements(uint seed, double stiffness) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, stiffness](size_t) {
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        Eigen::Matrix<double, 6, 6> g;
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) g(r, c) = u(*rng);
        return Eigen::Matrix<double, 6, 6>(g * std::sqrt(stiffness));
    };
}

// Grid of w x h vertices; every vertex coupled to its right, lower and two diagonal
// neighbours (so up to eight neighbours each).
inline std::vector<std::pair<uint, uint>> grid_edges(uint w, uint h) {
    std::vector<std::pair<uint, uint>> edges;
    auto id = [w](uint x, uint y) { return y * w + x; };
    for (uint y = 0; y < h; ++y)
        for (uint x = 0; x < w; ++x) {
            if (x + 1 < w) edges.emplace_back(id(x, y), id(x + 1, y));
            if (y + 1 < h) edges.emplace_back(id(x, y), id(x, y + 1));
            if (x + 1 < w && y + 1 < h) edges.emplace_back(id(x, y), id(x + 1, y + 1));
            if (x > 0 && y + 1 < h) edges.emplace_back(id(x, y), id(x - 1, y + 1));
        }
    return edges;
}

// Spring-like element Hessians of a grid at rest: k d d^T along the edge plus a
// weaker isotropic part, as [[K, -K], [-K, K]] = G G^T with G = [L; -L], L L^T = K.
inline std::function<Eigen::Matrix<double, 6, 6>(size_t)> spring_elements(
    uint w, const std::vector<std::pair<uint, uint>> &edges, double k) {
    return [w, &edges, k](size_t e) {
        const auto [i, j] = edges[e];
        Eigen::Vector3d d(double(int(j % w) - int(i % w)), double(int(j / w) - int(i / w)), 0.0);
        d.normalize();
        const Eigen::Matrix3d kk = k * (d * d.transpose()) + 0.05 * k * Eigen::Matrix3d::Identity();
        const Eigen::Matrix3d l = kk.llt().matrixL();
        Eigen::Matrix<double, 6, 6> g = Eigen::Matrix<double, 6, 6>::Zero();
        g.block<3, 3>(0, 0) = l;
        g.block<3, 3>(3, 0) = -l;
        return g;
    };
}

// The scalar matrix of diagonal blocks plus the live records of each list (first
// `count` records), in double precision.
inline Eigen::SparseMatrix<double> reference_matrix(
    uint num_dof, const std::vector<float3x3> &diag,
    const std::vector<std::pair<const std::vector<MatrixTriplet3x3> *, uint>> &lists) {
    std::vector<Eigen::Triplet<double>> entries;
    for (uint i = 0; i < num_dof; ++i)
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) entries.emplace_back(3 * i + r, 3 * i + c, double(diag[i][c][r]));
    for (const auto &[list, count] : lists)
        for (uint p = 0; p < count; ++p) {
            const MatrixTriplet3x3 &t = (*list)[p];
            if (!(t.header[2] & kTripletLive)) continue;
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r)
                    entries.emplace_back(3 * t.header[0] + r, 3 * t.header[1] + c, double(t.values[3 * c + r]));
        }
    Eigen::SparseMatrix<double> a(3 * num_dof, 3 * num_dof);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

inline Eigen::VectorXd to_eigen(const std::vector<float3> &v) {
    Eigen::VectorXd out(3 * v.size());
    for (size_t i = 0; i < v.size(); ++i)
        for (int k = 0; k < 3; ++k) out[3 * i + k] = v[i][k];
    return out;
}

inline std::vector<float3> random_vector(uint n, uint seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float3> v(n);
    for (auto &e : v) e = float3(u(rng), u(rng), u(rng));
    return v;
}

}  // namespace tolv::testing
