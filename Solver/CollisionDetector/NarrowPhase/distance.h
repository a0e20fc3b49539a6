#pragma once
// Closest points of a point and a triangle and of two segments, as barycentric weights,
// and the squared distances built from them.
//
// Two families: the kernel-side routines (callable from a kernel body: values only, no
// allocation, no logging) and the host routines used by the CPU paths. They share their
// region logic, including the rule for badly conditioned triangles and nearly parallel
// segments, and differ only in the degenerate-edge threshold.
//
// The returned weights always describe points of the triangle or the segments, so the
// distance they give is never below the true minimum, and the region logic makes sure it
// is not above it either (beyond float rounding): a step bounded by these distances
// cannot pass through a contact.
#include <cmath>

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"

namespace tolv {

// Solves the symmetric 2x2 system m x = r through the inverse matrix. When the
// determinant is exactly 0 the system is left unsolved, x keeps its value and the result
// is false.
inline bool solve_symmetric_2x2(const float2x2 &m, const float2 &r, float2 &x) {
    const float m00 = m[0][0], m01 = m[1][0], m10 = m[0][1], m11 = m[1][1];
    const float det = m00 * m11 - m10 * m01;
    if (det == 0.0f) return false;
    float2x2 inv;
    inv[0][0] = m11 / det;
    inv[1][0] = -m01 / det;
    inv[0][1] = -m10 / det;
    inv[1][1] = m00 / det;
    x = inv * r;
    return true;
}

namespace distance_detail {

// Squared edge length above which a segment counts as non-degenerate.
inline constexpr float kKernelDegenerateEdge = 1.1920929e-07f;  // 2^-23
inline constexpr float kHostDegenerateEdge = 1e-8f;

// Rows of a two-row matrix of three-component vectors as three rows of two components.
inline XMatrix<3, 2> transpose_rows(const XMatrix<2, 3> &m) {
    XMatrix<3, 2> t;
    for (size_t k = 0; k < 3; ++k) t[k] = float2(m[0][k], m[1][k]);
    return t;
}

// Gram matrix E E^T and right-hand side E d of the rows E, accumulated component by
// component (x, y, z) from zero.
inline void gram_system(const XMatrix<2, 3> &rows, const float3 &d, float2x2 &gram, float2 &rhs) {
    const XMatrix<3, 2> t = transpose_rows(rows);
    gram = float2x2();
    rhs = float2(0.0f, 0.0f);
    for (size_t k = 0; k < 3; ++k) {
        gram = gram + outer(t[k], t[k]);
        rhs = rhs + t[k] * d[k];
    }
}

inline bool in_unit_range(const float3 &w) {
    return w.x <= 1.0f && w.y <= 1.0f && w.z <= 1.0f && w.x >= 0.0f && w.y >= 0.0f && w.z >= 0.0f;
}

inline bool outside_unit_range(const float4 &w) {
    for (size_t i = 0; i < 4; ++i)
        if (w[i] < 0.0f || w[i] > 1.0f) return true;
    return false;
}

inline float point_triangle_weights_distance_squared(const float3 &w, const float3 &p, const float3 &t0,
                                                     const float3 &t1, const float3 &t2) {
    const float3 m = (w.x * (t0 - p) + w.y * (t1 - p)) + w.z * (t2 - p);
    return dot(m, m);
}

inline float edge_edge_weights_distance_squared(const float4 &w, const float3 &a0, const float3 &a1,
                                                const float3 &b0, const float3 &b1) {
    const float3 m = (w.x * a0 + w.y * a1) - (w.z * b0 + w.w * b1);
    return dot(m, m);
}

// (1 - t, t) for the projection of p on the line a-b; (0.5, 0.5) for an edge whose squared
// length is not above the threshold.
inline float2 point_segment_weights(const float3 &p, const float3 &a, const float3 &b, float degenerate) {
    const float3 e = b - a;
    const float len2 = dot(e, e);
    float2 r(0.5f, 0.5f);
    if (len2 > degenerate) {
        const float t = dot(e, p - a) / len2;
        r = float2(1.0f - t, t);
    }
    return r;
}

// Plane projection weights from the Gram system of the triangle; `solved` is false for a
// Gram determinant of 0, which gives (1/3, 1/3, 1/3).
inline float3 plane_weights_of_system(const float2x2 &gram, const float2 &rhs, bool &solved) {
    float2 uv(0.0f, 0.0f);
    solved = solve_symmetric_2x2(gram, rhs, uv);
    if (!solved) uv = float2(1.0f / 3.0f, 1.0f / 3.0f);
    return float3((1.0f - uv.x) - uv.y, uv.x, uv.y);
}

// Gram system of the triangle edges t1 - t0, t2 - t0 against p - t0.
inline void triangle_gram_system(const float3 &p, const float3 &t0, const float3 &t1, const float3 &t2,
                                 float2x2 &gram, float2 &rhs) {
    XMatrix<2, 3> rows;
    rows[0] = t1 - t0;
    rows[1] = t2 - t0;
    gram_system(rows, p - t0, gram, rhs);
}

// Closest point of the triangle edge (first, second) in the weights of the triangle;
// ia and ib are the triangle slots of the two endpoints.
inline float3 triangle_edge_weights(const float3 &p, const float3 (&t)[3], int ia, int ib, float degenerate) {
    const float2 ab = point_segment_weights(p, t[ia], t[ib], degenerate);
    float3 w(0.0f, 0.0f, 0.0f);
    if (ab.x >= 0.0f && ab.x <= 1.0f) {
        w[ia] = ab.x;
        w[ib] = ab.y;
    } else if (ab.x > 1.0f) {
        w[ia] = 1.0f;
    } else {
        w[ib] = 1.0f;
    }
    return w;
}

// Relative size of the Gram determinant (the squared sine of the angle between the two
// edges) below which a 2x2 normal system solved in float is too badly conditioned to
// trust. The error of the float solution grows like the float epsilon over this value
// (times the size of the configuration); at 0.1 (angles below about 18 degrees) it stays
// within a few tens of float units. Smaller values are solved again in double, and that
// solution only competes with the boundary candidates.
inline constexpr float kIllConditioned = 1e-1f;

// True when the triangle's Gram determinant is too small against the product of the two
// squared edge lengths (also for NaN input and for collapsed triangles).
inline bool badly_conditioned(const float2x2 &gram) {
    const float det = gram[0][0] * gram[1][1] - gram[0][1] * gram[1][0];
    return !(det > kIllConditioned * gram[0][0] * gram[1][1]);
}

// Two segments count as nearly parallel below this squared sine of their angle (the 1e-8
// keeps the quotient finite for degenerate segments, which count as parallel).
inline bool nearly_parallel(const float3 &ea, const float3 &eb) {
    const float3 c = cross(ea, eb);
    const float sin2 = dot(c, c) / (dot(ea, ea) * dot(eb, eb) + 1e-8f);
    return sin2 < kIllConditioned;
}

// Double-precision vector arithmetic on float inputs, for the badly conditioned systems.
// Differences and products of floats are exact or nearly so in double.
struct Dvec {
    double x, y, z;
};
inline Dvec dsub(const float3 &a, const float3 &b) {
    return {double(a.x) - double(b.x), double(a.y) - double(b.y), double(a.z) - double(b.z)};
}
inline double ddot(const Dvec &a, const Dvec &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Dvec dcross(const Dvec &a, const Dvec &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Solves u e1 + v e2 = d in the least-squares sense in double: with n = e1 x e2,
// u = ((d x e2) . n) / |n|^2 and v = ((e1 x d) . n) / |n|^2. The normal keeps its relative
// accuracy at small angles, where the Gram determinant (its square) would not. False for
// parallel or degenerate e1, e2 and for input that is not finite.
inline bool solve_in_plane_double(const Dvec &e1, const Dvec &e2, const Dvec &d, double &u, double &v) {
    const Dvec n = dcross(e1, e2);
    const double nn = ddot(n, n);
    if (!(nn > 0.0) || !std::isfinite(nn)) return false;
    u = ddot(dcross(d, e2), n) / nn;
    v = ddot(dcross(e1, d), n) / nn;
    return std::isfinite(u) && std::isfinite(v);
}

// Keeps candidate c when it is strictly nearer than the best so far.
inline void keep_nearer_triangle_point(const float3 &c, const float3 &p, const float3 &t0, const float3 &t1,
                                       const float3 &t2, float3 &best, float &best_d) {
    const float d = point_triangle_weights_distance_squared(c, p, t0, t1, t2);
    if (d < best_d) {
        best = c;
        best_d = d;
    }
}

// Closest weights on a badly conditioned (nearly or exactly degenerate) triangle: the
// nearest of the three edge points and, when it lies inside the triangle, the plane
// projection solved in double. Every candidate is a point of the triangle, so the distance
// is never below the true one; the nearest is taken, so it is not overstated either.
inline float3 ill_conditioned_triangle_weights(const float3 &p, const float3 (&t)[3], float degenerate) {
    float3 best = triangle_edge_weights(p, t, 1, 2, degenerate);
    float best_d = point_triangle_weights_distance_squared(best, p, t[0], t[1], t[2]);
    keep_nearer_triangle_point(triangle_edge_weights(p, t, 0, 2, degenerate), p, t[0], t[1], t[2], best, best_d);
    keep_nearer_triangle_point(triangle_edge_weights(p, t, 0, 1, degenerate), p, t[0], t[1], t[2], best, best_d);
    double u = 0.0, v = 0.0;
    if (solve_in_plane_double(dsub(t[1], t[0]), dsub(t[2], t[0]), dsub(p, t[0]), u, v) && u >= 0.0 && v >= 0.0 &&
        u + v <= 1.0)
        keep_nearer_triangle_point(float3(float((1.0 - u) - v), float(u), float(v)), p, t[0], t[1], t[2], best,
                                   best_d);
    return best;
}

// Point-triangle closest weights with the given degenerate-edge threshold.
//
// The plane projection is the answer when it lies inside the triangle. Otherwise the edge
// facing the first negative weight is taken. When the projection lies in a vertex region
// (two negative weights) the other edge at that vertex is examined too, since at an obtuse
// corner the closest point may lie inside it. A triangle whose Gram system is too badly
// conditioned for float (nearly collinear or coincident corners) gives plane weights that
// cannot be trusted, not even their signs; it takes the nearest of its edge points and of
// its plane projection solved in double. The nearest point wins, the first one examined
// on ties.
inline float3 point_triangle_closest_weights(const float3 &p, const float3 &t0, const float3 &t1, const float3 &t2,
                                             float degenerate) {
    float2x2 gram;
    float2 rhs;
    triangle_gram_system(p, t0, t1, t2, gram, rhs);
    const float3 t[3] = {t0, t1, t2};
    if (badly_conditioned(gram)) return ill_conditioned_triangle_weights(p, t, degenerate);
    bool solved = false;
    const float3 w = plane_weights_of_system(gram, rhs, solved);
    if (solved && in_unit_range(w)) return w;
    // Edges as pairs of triangle slots, in examination order.
    int edges[2][2];
    int count = 0;
    auto add_edge = [&](int ia, int ib) {
        edges[count][0] = ia;
        edges[count][1] = ib;
        ++count;
    };
    if (w.x < 0.0f) {
        add_edge(1, 2);
        if (w.y < 0.0f) add_edge(0, 2);       // beyond t2
        else if (w.z < 0.0f) add_edge(0, 1);  // beyond t1
    } else if (w.y < 0.0f) {
        add_edge(0, 2);
        if (w.z < 0.0f) add_edge(0, 1);  // beyond t0
    } else {
        add_edge(0, 1);
    }
    float3 best = triangle_edge_weights(p, t, edges[0][0], edges[0][1], degenerate);
    if (count > 1) {
        float best_d = point_triangle_weights_distance_squared(best, p, t0, t1, t2);
        keep_nearer_triangle_point(triangle_edge_weights(p, t, edges[1][0], edges[1][1], degenerate), p, t0, t1, t2,
                                   best, best_d);
    }
    return best;
}

// Clamped weights (1 - t, t) of point q against segment x0-x1: (0.5, 0.5) for a segment of
// squared length up to the threshold.
inline float2 clamped_point_segment_weights(const float3 &q, const float3 &x0, const float3 &x1, float degenerate) {
    const float2 zero(0.0f, 0.0f), one(1.0f, 1.0f);
    return min(max(point_segment_weights(q, x0, x1, degenerate), zero), one);
}

// The best of the four endpoint-against-segment candidates (a0, a1 against b0-b1, then
// b0, b1 against a0-a1); ties go to the earlier candidate. Returns its squared distance.
inline float edge_edge_candidates(const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1,
                                  float degenerate, float4 &result) {
    const float2 c0 = clamped_point_segment_weights(a0, b0, b1, degenerate);
    const float2 c1 = clamped_point_segment_weights(a1, b0, b1, degenerate);
    const float2 c2 = clamped_point_segment_weights(b0, a0, a1, degenerate);
    const float2 c3 = clamped_point_segment_weights(b1, a0, a1, degenerate);
    const float4 candidates[4] = {float4(1.0f, 0.0f, c0.x, c0.y), float4(0.0f, 1.0f, c1.x, c1.y),
                                  float4(c2.x, c2.y, 1.0f, 0.0f), float4(c3.x, c3.y, 0.0f, 1.0f)};
    int best = 0;
    float min_d = 3.4028235e+38f;
    for (int i = 0; i < 4; ++i) {
        const float d = edge_edge_weights_distance_squared(candidates[i], a0, a1, b0, b1);
        if (d < min_d) {
            min_d = d;
            best = i;
        }
    }
    result = candidates[best];
    return min_d;
}

// Closest weights of two segments with the given degenerate-edge threshold. The float line
// solution is the answer when the segments are not nearly parallel and it lies inside
// both. Otherwise the nearest endpoint candidate is taken; for nearly parallel segments
// the line solution solved in double competes with it when it lies inside both segments,
// since at a small angle the closest points may lie well inside them.
inline float4 edge_edge_closest_weights(const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1,
                                        float4 line, float degenerate) {
    const bool parallel = nearly_parallel(a1 - a0, b1 - b0);
    if (!parallel && !outside_unit_range(line)) return line;
    float4 best;
    const float best_d = edge_edge_candidates(a0, a1, b0, b1, degenerate, best);
    if (parallel) {
        // s ea - t eb = b0 - a0 for the closest points a0 + s ea and b0 + t eb of the lines.
        const Dvec eb = dsub(b1, b0), neg_eb{-eb.x, -eb.y, -eb.z};
        double s = 0.0, t = 0.0;
        if (solve_in_plane_double(dsub(a1, a0), neg_eb, dsub(b0, a0), s, t) && s >= 0.0 && s <= 1.0 && t >= 0.0 &&
            t <= 1.0) {
            const float4 w(float(1.0 - s), float(s), float(1.0 - t), float(t));
            if (edge_edge_weights_distance_squared(w, a0, a1, b0, b1) < best_d) best = w;
        }
    }
    return best;
}

}  // namespace distance_detail

// ---------------------------------------------------------------------------------------
// Kernel-side routines.

// Weights (w0, w1, w2) of the projection of p on the plane of the triangle; a degenerate
// triangle gives (1/3, 1/3, 1/3).
inline float3 point_plane_weights(const float3 &p, const float3 &t0, const float3 &t1, const float3 &t2) {
    float2x2 gram;
    float2 rhs;
    distance_detail::triangle_gram_system(p, t0, t1, t2, gram, rhs);
    bool solved = false;
    return distance_detail::plane_weights_of_system(gram, rhs, solved);
}

// (1 - t, t) for the orthogonal projection of p on the line a-b, not clamped; a segment of
// squared length up to the float epsilon gives (0.5, 0.5).
inline float2 point_segment_weights(const float3 &p, const float3 &a, const float3 &b) {
    return distance_detail::point_segment_weights(p, a, b, distance_detail::kKernelDegenerateEdge);
}

// Weights (w0, w1, w2) of the point of triangle t0 t1 t2 closest to p.
inline float3 point_triangle_closest_weights(const float3 &p, const float3 &t0, const float3 &t1, const float3 &t2) {
    return distance_detail::point_triangle_closest_weights(p, t0, t1, t2, distance_detail::kKernelDegenerateEdge);
}

inline float point_triangle_distance_squared(const float3 &p, const float3 &t0, const float3 &t1, const float3 &t2) {
    const float3 w = point_triangle_closest_weights(p, t0, t1, t2);
    return distance_detail::point_triangle_weights_distance_squared(w, p, t0, t1, t2);
}

// Weights (1 - s, s, 1 - t, t) of the closest points of the infinite lines through a0-a1
// and b0-b1; parallel lines give (0.5, 0.5, 0.5, 0.5).
inline float4 segment_line_weights(const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1) {
    XMatrix<2, 3> rows;
    rows[0] = a1 - a0;
    rows[1] = -(b1 - b0);
    float2x2 gram;
    float2 rhs;
    distance_detail::gram_system(rows, b0 - a0, gram, rhs);
    float2 st(0.0f, 0.0f);
    float4 w(0.5f, 0.5f, 0.5f, 0.5f);
    if (solve_symmetric_2x2(gram, rhs, st)) w = float4(1.0f - st.x, st.x, 1.0f - st.y, st.y);
    return w;
}

// The best of the four endpoint-against-segment candidates (a0, a1 against b0-b1, then
// b0, b1 against a0-a1, weights clamped to [0, 1]); ties go to the earlier candidate.
inline void edge_edge_candidate_weights(const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1,
                                        float4 &result) {
    distance_detail::edge_edge_candidates(a0, a1, b0, b1, distance_detail::kKernelDegenerateEdge, result);
}

// Weights (wa0, wa1, wb0, wb1) of the closest points of segments a0-a1 and b0-b1. Line
// solutions outside either segment go through the endpoint candidates; nearly parallel
// segments (sin^2 of the angle below kIllConditioned) take the nearest of the endpoint
// candidates and of the line solution solved in double.
inline float4 edge_edge_closest_weights(const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1) {
    return distance_detail::edge_edge_closest_weights(a0, a1, b0, b1, segment_line_weights(a0, a1, b0, b1),
                                                      distance_detail::kKernelDegenerateEdge);
}

inline float edge_edge_distance_squared(const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1) {
    const float4 w = edge_edge_closest_weights(a0, a1, b0, b1);
    return distance_detail::edge_edge_weights_distance_squared(w, a0, a1, b0, b1);
}

// ---------------------------------------------------------------------------------------
// Host routines.

// Weights (w0, w1, w2) of the point of triangle t0 t1 t2 closest to p; edges of squared
// length up to 1e-8 count as degenerate and give their midpoint.
inline float3 host_point_triangle_closest_weights(const float3 &p, const float3 &t0, const float3 &t1,
                                                  const float3 &t2) {
    return distance_detail::point_triangle_closest_weights(p, t0, t1, t2, distance_detail::kHostDegenerateEdge);
}

// Weights (wa0, wa1, wb0, wb1) of the closest points of segments a0-a1 and b0-b1, by the
// same rule as the kernel routine, with edges of squared length up to 1e-8 degenerate.
inline float4 host_edge_edge_closest_weights(const float3 &a0, const float3 &a1, const float3 &b0,
                                             const float3 &b1) {
    return distance_detail::edge_edge_closest_weights(a0, a1, b0, b1, segment_line_weights(a0, a1, b0, b1),
                                                      distance_detail::kHostDegenerateEdge);
}

}  // namespace tolv
