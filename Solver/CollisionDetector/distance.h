#pragma once
// Closest points of a point and a triangle and of two segments, as barycentric weights,
// and the squared distances built from them.
//
// Two families: the kernel-side routines (callable from a kernel body: values only, no
// allocation, no logging) and the host routines used by the CPU paths. They share their
// region logic and differ in the degenerate-edge threshold, in how parallel and
// near-parallel segments are treated and in the starting minimum of the endpoint search.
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

// Plane projection weights; `solved` is false for a triangle whose Gram determinant is 0,
// which gives (1/3, 1/3, 1/3).
inline float3 point_plane_weights(const float3 &p, const float3 &t0, const float3 &t1, const float3 &t2,
                                  bool &solved) {
    XMatrix<2, 3> rows;
    rows[0] = t1 - t0;
    rows[1] = t2 - t0;
    float2x2 gram;
    float2 rhs;
    gram_system(rows, p - t0, gram, rhs);
    float2 uv(0.0f, 0.0f);
    solved = solve_symmetric_2x2(gram, rhs, uv);
    if (!solved) uv = float2(1.0f / 3.0f, 1.0f / 3.0f);
    return float3((1.0f - uv.x) - uv.y, uv.x, uv.y);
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

// Point-triangle closest weights with the given degenerate-edge threshold.
//
// The plane projection is the answer when it lies inside the triangle. Otherwise the edge
// facing the first negative weight is taken. When the projection lies in a vertex region
// (two negative weights) the other edge at that vertex is examined too, since at an obtuse
// corner the closest point may lie inside it; and a triangle with a vanishing Gram
// determinant has no plane projection, so all three edges are examined. The nearest edge
// point wins, the first one examined on ties.
inline float3 point_triangle_closest_weights(const float3 &p, const float3 &t0, const float3 &t1, const float3 &t2,
                                             float degenerate) {
    bool solved = false;
    const float3 w = point_plane_weights(p, t0, t1, t2, solved);
    if (solved && in_unit_range(w)) return w;
    const float3 t[3] = {t0, t1, t2};
    // Edges as pairs of triangle slots, in examination order.
    int edges[3][2];
    int count = 0;
    auto add_edge = [&](int ia, int ib) {
        edges[count][0] = ia;
        edges[count][1] = ib;
        ++count;
    };
    if (!solved) {
        add_edge(1, 2);
        add_edge(0, 2);
        add_edge(0, 1);
    } else if (w.x < 0.0f) {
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
        for (int k = 1; k < count; ++k) {
            const float3 c = triangle_edge_weights(p, t, edges[k][0], edges[k][1], degenerate);
            const float d = point_triangle_weights_distance_squared(c, p, t0, t1, t2);
            if (d < best_d) {
                best = c;
                best_d = d;
            }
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
    bool solved = false;
    return distance_detail::point_plane_weights(p, t0, t1, t2, solved);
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
    const float2 zero(0.0f, 0.0f), one(1.0f, 1.0f);
    const float2 c0 = min(max(point_segment_weights(a0, b0, b1), zero), one);
    const float2 c1 = min(max(point_segment_weights(a1, b0, b1), zero), one);
    const float2 c2 = min(max(point_segment_weights(b0, a0, a1), zero), one);
    const float2 c3 = min(max(point_segment_weights(b1, a0, a1), zero), one);
    const float4 candidates[4] = {float4(1.0f, 0.0f, c0.x, c0.y), float4(0.0f, 1.0f, c1.x, c1.y),
                                  float4(c2.x, c2.y, 1.0f, 0.0f), float4(c3.x, c3.y, 0.0f, 1.0f)};
    int best = 0;
    float min_d = 3.4028235e+38f;
    for (int i = 0; i < 4; ++i) {
        const float d = distance_detail::edge_edge_weights_distance_squared(candidates[i], a0, a1, b0, b1);
        if (d < min_d) {
            min_d = d;
            best = i;
        }
    }
    result = candidates[best];
}

// Weights (wa0, wa1, wb0, wb1) of the closest points of segments a0-a1 and b0-b1. Nearly
// parallel segments (sin^2 of the angle below 1e-4) and line solutions outside either
// segment go through the endpoint candidates.
inline float4 edge_edge_closest_weights(const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1) {
    const float3 ea = a1 - a0, eb = b1 - b0;
    const float3 c = cross(ea, eb);
    const float sin2 = dot(c, c) / (dot(ea, ea) * dot(eb, eb) + 1e-8f);
    float4 w = segment_line_weights(a0, a1, b0, b1);
    if (sin2 < 1e-4f || distance_detail::outside_unit_range(w)) edge_edge_candidate_weights(a0, a1, b0, b1, w);
    return w;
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

// Weights (wa0, wa1, wb0, wb1) of the closest points of segments a0-a1 and b0-b1. The line
// solution is taken whenever it lies inside both segments, however small the angle;
// otherwise, and for exactly parallel or degenerate segments (Gram determinant 0), the
// nearest endpoint-against-segment candidate is taken.
inline float4 host_edge_edge_closest_weights(const float3 &a0, const float3 &a1, const float3 &b0,
                                             const float3 &b1) {
    const float3 ea = a1 - a0, eb = b1 - b0;
    const float aa = dot(ea, ea), bb = dot(eb, eb), ab = dot(ea, eb);
    const float det = aa * bb - ab * ab;
    if (det != 0.0f) {
        const float4 w = segment_line_weights(a0, a1, b0, b1);
        bool inside = true;
        for (size_t i = 0; i < 4; ++i)
            if (!(w[i] >= 0.0f && w[i] <= 1.0f)) inside = false;
        if (inside) return w;
    }
    // Endpoint q against segment x0-x1: (1 - tau, tau), limited to the segment.
    auto endpoint = [](const float3 &q, const float3 &x0, const float3 &x1) {
        const float3 e = x1 - x0;
        const float len2 = dot(e, e);
        if (len2 <= distance_detail::kHostDegenerateEdge) return float2(0.5f, 0.5f);
        const float tau = dot(e, q - x0) / len2;
        const float a = 1.0f - tau;
        if (a < 0.0f) return float2(0.0f, 1.0f);
        if (a > 1.0f) return float2(1.0f, 0.0f);
        return float2(a, tau);
    };
    const float2 c0 = endpoint(a0, b0, b1), c1 = endpoint(a1, b0, b1);
    const float2 c2 = endpoint(b0, a0, a1), c3 = endpoint(b1, a0, a1);
    const float4 candidates[4] = {float4(1.0f, 0.0f, c0.x, c0.y), float4(0.0f, 1.0f, c1.x, c1.y),
                                  float4(c2.x, c2.y, 1.0f, 0.0f), float4(c3.x, c3.y, 0.0f, 1.0f)};
    int best = 0;
    float min_d = 1e8f;
    for (int i = 0; i < 4; ++i) {
        const float d = distance_detail::edge_edge_weights_distance_squared(candidates[i], a0, a1, b0, b1);
        if (d < min_d) {
            min_d = d;
            best = i;
        }
    }
    return candidates[best];
}

}  // namespace tolv
