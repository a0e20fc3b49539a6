// The combo table of a contour: candidate ray directions from the geometry of the contour
// at the current positions, and the small single-precision tools they need.
#include <Eigen/Dense>
#include <cmath>
#include <iostream>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

bool finite3(const float3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A direction slot: the three components and a zero fourth word (hashed as 16 bytes).
float3 direction_slot(float x, float y, float z) {
    float3 d(x, y, z);
    d.pad_ = 0.0f;
    return d;
}

// The caller passes the squared length it has already tested; a zero length here would divide by
// zero.
void append_unit(std::vector<float3> &table, const float3 &v, float len2) {
    const float len = std::sqrt(len2);
    table.push_back(direction_slot(v.x / len, v.y / len, v.z / len));
}

// Adds w (p - c)(p - c)^T to the row-major symmetric scatter s.
void add_scatter(std::array<float, 9> &s, const float3 &p, const float3 &c, float w) {
    const float d[3] = {p.x - c.x, p.y - c.y, p.z - c.z};
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            // Computes the upper triangle and mirrors it, so the matrix is exactly symmetric; the
            // diagonal is added once.
            const float v = w * d[i] * d[j];
            s[3 * i + j] += v;
            if (j != i) s[3 * j + i] += v;
        }
}

bool all_finite(const std::array<float, 9> &m) {
    for (const float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

float vertex_weight(const MeshData<std::vector> &mesh, uint v) {
    if (v >= mesh.sa_vert_area.size())
        nuvra::log_fatal("Vertex {} has no area ({} areas).", v, mesh.sa_vert_area.size());
    // The floor keeps a vertex of zero area in the sums with a tiny weight. A NaN area also
    // becomes 1e-8, because the comparison inside std::max is then false.
    return std::max(1e-8f, mesh.sa_vert_area[v]);
}

const float3 &current_position(const SimulationData<std::vector> &sim, uint v) {
    if (v >= sim.x_iter.size()) nuvra::log_fatal("Vertex {} has no current position ({}).", v, sim.x_iter.size());
    return sim.x_iter[v];
}

}  // namespace

// Adds v and its opposite as neighbours, or neither: (0, 0, 2) appends (0, 0, 1) and (0, 0, -1). A
// dropped vector moves later entries forward, so a position in the table does not identify how a
// direction was made.
void push_direction_pair(std::vector<float3> &table, const float3 &v) {
    if (!finite3(v)) return;
    const float len2 = length_squared(v);
    if (!(len2 > 1e-12f)) return;
    append_unit(table, v, len2);
    append_unit(table, -v, len2);
}

// start is added to the sum but not counted in the divisor, so it shifts the result unless it is
// zero. Values 2 and 4 with weights 1 and 3 give 14 / 4 = 3.5.
float3 get_weighted_mean(const std::vector<float3> &values, const float3 &start, const std::vector<float> &weights) {
    if (values.empty()) nuvra::log_fatal("get_weighted_mean requires at least one value.");
    const float count = float(values.size());
    auto plain_mean = [&] {
        float3 sum = start;
        for (const float3 &v : values) sum += v;
        return sum / count;
    };
    if (weights.empty()) return plain_mean();
    if (weights.size() != values.size())
        nuvra::log_fatal("get_weighted_mean value count {} != weight count {}.", values.size(), weights.size());
    float W = 0.0f;
    for (const float w : weights) W += w;
    // Weights that sum to exactly zero cannot be divided by, so the values then count equally.
    if (W == 0.0f) return plain_mean();
    float3 sum = start;
    for (size_t i = 0; i < values.size(); ++i) sum += values[i] * weights[i];
    return sum / W;
}

// Eigenvalues come out in ascending order, with vectors[k] belonging to values[k]; callers rely on
// this to pick the least or most spread axis. On failure ok is false and the result is the
// coordinate axes with zero values.
PrpEigen3 eigen_decompose_symmetric3(const std::array<float, 9> &m) {
    PrpEigen3 out;
    auto identity = [&] {
        out.ok = false;
        out.vectors[0] = direction_slot(1, 0, 0);
        out.vectors[1] = direction_slot(0, 1, 0);
        out.vectors[2] = direction_slot(0, 0, 1);
        out.values[0] = out.values[1] = out.values[2] = 0.0f;
    };
    if (!all_finite(m)) {
        identity();
        return out;
    }
    Eigen::Matrix3f M;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) M(i, j) = m[3 * i + j];
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    // The closed-form 3x3 solver, which trades some accuracy for speed against the iterative
    // compute().
    solver.computeDirect(M, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) {
        nuvra::log_warn("Eigen decomposition failed (status={}), falling back to identity.", int(solver.info()));
        std::cout << "Input matrix S:\n" << M << "\n";
        identity();
        return out;
    }
    const Eigen::Matrix3f &E = solver.eigenvectors();
    for (int k = 0; k < 3; ++k) {
        // Eigen stores the eigenvectors as columns, hence the fixed second index.
        out.vectors[k] = direction_slot(E(0, k), E(1, k), E(2, k));
        out.values[k] = solver.eigenvalues()(k);
    }
    out.ok = true;
    return out;
}

// Always returns three usable axes, ordered from least to most spread. The fallback starts with
// the y axis, unlike the identity returned by a failed decomposition, so ok has to be checked
// before the vectors are used.
std::array<float3, 3> compute_eigen_basis3(const std::array<float3, 3> &rows) {
    const std::array<float3, 3> fallback = {direction_slot(0, 1, 0), direction_slot(1, 0, 0), direction_slot(0, 0, 1)};
    std::array<float, 9> m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[3 * i + j] = rows[i][j];
    if (!all_finite(m)) return fallback;
    const float trace = m[0] + m[4] + m[8];
    float squares = 0.0f;
    for (const float v : m) squares += v * v;
    // A scatter this small means the points practically coincide and no axis stands out.
    if (trace < 1e-10f || squares < 1e-20f) return fallback;
    const PrpEigen3 e = eigen_decompose_symmetric3(m);
    if (!e.ok) return fallback;
    std::array<float3, 3> basis;
    for (int k = 0; k < 3; ++k) {
        const float len2 = length_squared(e.vectors[k]);
        if (len2 > 1e-12f) {
            const float len = std::sqrt(len2);
            basis[k] = direction_slot(e.vectors[k].x / len, e.vectors[k].y / len, e.vectors[k].z / len);
        } else {
            basis[k] = fallback[k];
        }
    }
    return basis;
}

// The eigenvector of the smallest eigenvalue is the normal of the plane that fits the points best.
// For points spread over the xz plane that is the y axis, up to sign.
float3 compute_lda_direction(const std::vector<float3> &points, const std::vector<float> &weights) {
    if (points.empty()) nuvra::log_fatal("Cannot compute LDA direction with zero points.");
    const float3 up = direction_slot(0, 1, 0);
    // Also checks that the weights match the points in number, which the indexing in the loop
    // below depends on.
    const float3 mu = get_weighted_mean(points, float3(0.0f), weights);
    std::array<float, 9> L{};
    for (size_t i = 0; i < points.size(); ++i) add_scatter(L, points[i], mu, weights.empty() ? 1.0f : weights[i]);
    if (!all_finite(L) || L[0] + L[4] + L[8] < 1e-10f) return up;
    const PrpEigen3 e = eigen_decompose_symmetric3(L);
    if (!e.ok) return up;
    const float len2 = length_squared(e.vectors[0]);
    if (len2 < 1e-12f) return up;
    const float len = std::sqrt(len2);
    return direction_slot(e.vectors[0].x / len, e.vectors[0].y / len, e.vectors[0].z / len);
}

// Builds at most ten unit directions: three axis pairs, one direction per side and one pair from
// the scene centre. pair_points must not be empty, because the mean is fatal then.
std::vector<float3> compute_contour_ray_directions(const std::vector<float3> &pair_points,
                                                   const std::vector<float> &pair_weights,
                                                   const std::vector<uint> (&boundary)[2],
                                                   const SimulationData<std::vector> &sim,
                                                   const MeshData<std::vector> &mesh) {
    const float3 Q = get_weighted_mean(pair_points, float3(0.0f), pair_weights);
    float3 side_mean[2];
    std::array<float, 9> S{};
    for (int s = 0; s < 2; ++s) {
        float W = 0.0f;
        float3 sum(0.0f);
        for (const uint v : boundary[s]) {
            const float w = vertex_weight(mesh, v);
            const float3 &x = current_position(sim, v);
            W += w;
            sum += x * w;
            // Both sides add to one scatter, taken about the curve centre and not about their own
            // means, so a side lying off the curve also stretches the axes.
            add_scatter(S, x, Q, w);
        }
        // An empty side gets the curve centre itself, which makes its direction zero below and
        // selects the fallback axis.
        side_mean[s] = W > 1e-8f ? sum / W : Q;
    }
    const std::array<float3, 3> rows = {float3(S[0], S[1], S[2]), float3(S[3], S[4], S[5]),
                                        float3(S[6], S[7], S[8])};
    const std::array<float3, 3> e = compute_eigen_basis3(rows);

    std::vector<float3> table;
    table.reserve(10);
    for (int k = 0; k < 3; ++k) push_direction_pair(table, e[k]);
    // Each side's centre seen from the curve centre; a side centred on the curve falls
    // back to the middle (src) or largest (dst) principal axis.
    for (int s = 0; s < 2; ++s) {
        // Points from the side's centre towards the curve. Only this orientation is added, without
        // its opposite.
        float3 d = Q - side_mean[s];
        if (!(finite3(d) && length_squared(d) > 1e-12f)) {
            d = s == 0 ? e[1] : e[2];
            if (!finite3(d)) continue;
        }
        const float len2 = length_squared(d);
        if (len2 > 1e-12f) append_unit(table, d, len2);
    }
    // The curve centre seen from the area-weighted centre of the whole scene.
    float W = 0.0f;
    float3 sum(0.0f);
    // Runs over all vertices of the scene for each call, and needs an area and a current position
    // for each of them.
    for (uint v = 0; v < mesh.num_verts; ++v) {
        const float w = vertex_weight(mesh, v);
        W += w;
        sum += current_position(sim, v) * w;
    }
    // If the two centres coincide, the difference is zero and push_direction_pair adds nothing.
    if (W > 1e-8f) push_direction_pair(table, Q - sum / W);
    if (table.empty()) push_direction_pair(table, compute_lda_direction(pair_points, pair_weights));
    return table;
}

}  // namespace tolv
