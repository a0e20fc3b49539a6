#pragma once
// Geometric tests shared by the PRP ray-cast kernels and the exact-domain filter: the
// ray-triangle core and its segment form, the swept edge-edge test and the edge sweep of
// the PRP casts (window, length, box, plane, slab), the node tests of the hierarchy walks,
// and the index-range and sorted CSR membership tests. Plain inline functions, callable
// from kernels and host loops.
//
// Hit results packed in a float4 carry the hit flag in w: 1 for a hit, and the whole
// value is (0, 0, 0, 0) for no hit, so callers test w > 0.5.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "Solver/Core/float_n.h"
#include "Solver/Energies/stretch_face_matrix.h"

namespace tolv {

// n scaled to unit length, or zero when its squared length is at most 1e-20.
inline float3 unit_or_zero(const float3 &n) {
    const float l2 = dot(n, n);
    return l2 > 1e-20f ? n * (1.0f / std::sqrt(l2)) : float3(0.0f);
}

// Unit normal of triangle (p0, p1, p2) in winding order, zero when degenerate, negated
// when the owning object's face orientation is reversed.
inline float3 oriented_face_normal(const float3 &p0, const float3 &p1, const float3 &p2, bool reversed) {
    return unit_or_zero(cross(p1 - p0, p2 - p0)) * (reversed ? -1.0f : 1.0f);
}

// Ray origin + t dir (0 <= t <= t_max) against triangle (a, b, c). On a hit writes the
// distance t along dir, the barycentric weights (of a, b, c) and the unit normal turned
// against the ray, and returns true; otherwise writes nothing. Hits whose weights fall
// below about 1e-6 (on or next to an edge or corner) are rejected, as are rays parallel
// to the plane and degenerate triangles (the tolerance scales with the triangle's area).
inline bool ray_triangle_core_dsl(const float3 &origin, const float3 &dir, float t_max, const float3 &a,
                                  const float3 &b, const float3 &c, float &t, float3 &bary, float3 &normal) {
    const float3 e1 = b - a, e2 = c - a;
    const float3 n = cross(e1, e2);
    const float3 nd = -dir;
    const float det = dot(nd, n);
    // A zero-area triangle has det = 0 = |n|: rejected too, as is any NaN below (every
    // test is written in its accepting form).
    if (!(std::fabs(det) >= 1e-6f * length(n) && det != 0.0f)) return false;
    const float inv = 1.0f / det;
    const float3 s = origin - a;
    const float tt = dot(s, n) * inv;
    if (!(tt >= 0.0f && tt <= t_max)) return false;
    const float3 m = cross(nd, s);
    const float u = dot(e2, m) * inv;
    if (!(u >= 1e-6f && u <= 0.999999f)) return false;
    const float v = -dot(e1, m) * inv;
    if (!(v >= 1e-6f && u + v <= 0.999999f)) return false;
    t = tt;
    bary = float3(1.0f - u - v, u, v);
    normal = normalize(n) * dsl_sign(det);
    return true;
}

// Segment p -> q against triangle (a, b, c). Sets hit; on a hit also writes bary (the
// weights of a, b, c) and t, the parameter along the segment in [0, 1]. Segments shorter
// than 1e-6 never hit.
inline void intersect_ray_triangle_dsl(bool &hit, const float3 &p, const float3 &q, const float3 &a, const float3 &b,
                                       const float3 &c, float3 &bary, float &t) {
    hit = false;
    const float3 w = q - p;
    const float l2 = dot(w, w);
    if (l2 < 1e-12f) return;
    const float len = std::sqrt(l2);
    const float inv_len = 1.0f / len;
    const float3 dir = w * inv_len;
    float3 normal;
    if (!ray_triangle_core_dsl(p, dir, len, a, b, c, t, bary, normal)) return;
    t = t * inv_len;
    hit = true;
}

// (u, v, t, 1) on a hit: u, v the weights of b and c, t the parameter along p -> q.
inline float4 segment_triangle_hit(const float3 &p, const float3 &q, const float3 &a, const float3 &b,
                                   const float3 &c) {
    bool hit = false;
    float3 bary(0.0f);
    float t = 0.0f;
    intersect_ray_triangle_dsl(hit, p, q, a, b, c, bary, t);
    return hit ? float4(bary.y, bary.z, t, 1.0f) : float4(0.0f);
}

// Edge p0 -> p1 moved along d by up to t_max (in units of |d|) against edge q0 -> q1:
// (t, u, v, 1) when p0 + u (p1 - p0) + t d = q0 + v (q1 - q0) with t in [0, t_max] and
// u, v in [0, 1], all bounds inclusive. The swept box culls first; a sweep lying in the
// plane of the two edges, and parallel or degenerate edges, never hit.
inline float4 swept_edge_edge_hit(const float3 &p0, const float3 &p1, const float3 &q0, const float3 &q1,
                                  const float3 &sweep_min, const float3 &sweep_max, const float3 &d, float t_max) {
    const float3 lo = nuvra::min(q0, q1), hi = nuvra::max(q0, q1);
    for (int i = 0; i < 3; ++i)
        if (!(sweep_max[i] >= lo[i] && sweep_min[i] <= hi[i])) return float4(0.0f);
    const float3 es = p1 - p0, et = q1 - q0, w = q0 - p0;
    const float3 n = cross(es, et);
    const float denom = -dot(d, n);
    if (std::fabs(denom) <= 1e-10f) return float4(0.0f);
    const float inv = 1.0f / denom;
    const float t = -dot(w, n) * inv;
    const float u = -dot(d, cross(w, et)) * inv;
    const float v = dot(d, cross(es, w)) * inv;
    if (t >= 0.0f && t <= t_max && u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f) return float4(t, u, v, 1.0f);
    return float4(0.0f);
}

// Whether a hierarchy node (box[0] minimum, box[1] maximum corner in xyz) can hold an edge
// hit by a swept edge: the boxes overlap, the node's extent along d meets the slab
// [slab_min, slab_max], and, with a valid plane, the node straddles or touches the plane
// the edge sweeps. Tests run from cheapest to most selective.
template <typename Box> inline bool swept_edge_node_test(const float3 &sweep_min, const float3 &sweep_max,
                                                         const float3 &plane_normal, float plane_offset,
                                                         bool plane_valid, float slab_min, float slab_max,
                                                         const float3 &d, const Box &node_box) {
    const float3 bmin(node_box[0].x, node_box[0].y, node_box[0].z);
    const float3 bmax(node_box[1].x, node_box[1].y, node_box[1].z);
    for (int i = 0; i < 3; ++i)
        if (!(sweep_max[i] >= bmin[i] && sweep_min[i] <= bmax[i])) return false;
    const float3 c = (bmin + bmax) * 0.5f, e = (bmax - bmin) * 0.5f;
    const float s = dot(c, d);
    const float r = e.x * std::fabs(d.x) + e.y * std::fabs(d.y) + e.z * std::fabs(d.z);
    if (!(s - r <= slab_max + 1e-6f && s + r >= slab_min - 1e-6f)) return false;
    if (!plane_valid) return true;
    const float reach =
        e.x * std::fabs(plane_normal.x) + e.y * std::fabs(plane_normal.y) + e.z * std::fabs(plane_normal.z) + 1e-6f;
    return std::fabs(dot(plane_normal, c) - plane_offset) <= reach;
}

// The edge sweep of the PRP ray casts, one rule for both paths.
//
// Swept plane of a source edge P0 P1 moved along D: normal N (unit) and offset c = N.P0;
// absent when the edge is (nearly) parallel to D.
struct PrpSweptPlane {
    float3 normal{0.0f, 0.0f, 0.0f};
    float offset = 0.0f;
    bool used = false;
};
inline PrpSweptPlane prp_swept_plane(const float3 &p0, const float3 &p1, const float3 &d) {
    PrpSweptPlane plane;
    const float3 nrm = cross(p1 - p0, d);
    const float len = length(nrm);
    if (len >= 1e-10f) {
        plane.normal = nrm * (1.0f / len);
        plane.offset = dot(plane.normal, p0);
        plane.used = true;
    }
    return plane;
}

// Source edge P0 P1 swept by t * D, 0 <= t <= L, against target edge Q0 Q1: a target
// edge strictly on one side of the swept plane is skipped, then the shared swept
// edge-edge test runs. On a hit, P0 + alpha (P1 - P0) moved by t D meets Q0 + beta (Q1 - Q0).
inline bool intersect_swept_edge(const float3 &p0, const float3 &p1, const float3 &d, float L,
                                 const PrpSweptPlane &plane, const float3 &sweep_min, const float3 &sweep_max,
                                 const float3 &q0, const float3 &q1, float &t, float &alpha, float &beta) {
    if (plane.used) {
        const float s0 = dot(plane.normal, q0) - plane.offset;
        const float s1 = dot(plane.normal, q1) - plane.offset;
        if ((s0 > 1e-6f && s1 > 1e-6f) || (s0 < -1e-6f && s1 < -1e-6f)) return false;
    }
    const float4 hit = swept_edge_edge_hit(p0, p1, q0, q1, sweep_min, sweep_max, d, L);
    if (!(hit.w > 0.5f)) return false;
    t = hit.x;
    alpha = hit.y;
    beta = hit.z;
    return true;
}

// Component-wise bounds of an edge P0 P1 and its copy moved by L * D.
inline void prp_swept_box(const float3 &p0, const float3 &p1, const float3 &d, float L, float3 &smin, float3 &smax) {
    const float3 p0_end = p0 + d * L, p1_end = p1 + d * L;
    for (int a = 0; a < 3; ++a) {
        smin[a] = std::min(std::min(p0[a], p1[a]), std::min(p0_end[a], p1_end[a]));
        smax[a] = std::max(std::max(p0[a], p1[a]), std::max(p0_end[a], p1_end[a]));
    }
}

// A ray length as asked for, within [0, cap] (NaN: 0).
inline float prp_capped_ray_length(float requested, float cap) { return std::fmin(std::fmax(requested, 0.0f), cap); }

// The window of a contour's target edges along d: the smallest and the largest projection
// of their vertices on d; (0, 0) for no target edge. edge_vertices(e) gives an edge's two
// vertex ids and position(v) a vertex position (the caller's checked lookups).
struct PrpSweepWindow {
    float proj_min = 0.0f;
    float proj_max = 0.0f;
};
template <typename Edges, typename EdgeVertices, typename Position>
inline PrpSweepWindow prp_sweep_window(const Edges &target_edges, EdgeVertices &&edge_vertices, Position &&position,
                                       const float3 &d) {
    PrpSweepWindow w;
    if (target_edges.empty()) return w;
    w.proj_max = -3.4028235e38f, w.proj_min = 3.4028235e38f;
    for (const uint e : target_edges) {
        const uint2 ab = edge_vertices(e);
        for (const uint v : {ab.x, ab.y}) {
            const float p = dot(position(v), d);
            w.proj_max = std::max(w.proj_max, p);
            w.proj_min = std::min(w.proj_min, p);
        }
    }
    return w;
}

// How far (in lengths of d, within [0, 1]) a source edge whose vertices project to pa and
// pb on d is swept: until it passes the window's far end, with a margin of 1e-5; 1 when d
// is (nearly) zero, 0 for NaN.
inline float prp_edge_sweep_length(const PrpSweepWindow &w, float pa, float pb, const float3 &d) {
    const float dd = dot(d, d);
    if (!(dd > 1e-12f)) return 1.0f;
    const float value = (w.proj_max - std::min(pa, pb)) / dd + 1e-5f;
    return value > 1.0f ? 1.0f : std::max(0.0f, value);
}

// One source edge P0 P1 swept by t d, 0 <= t <= length: its swept box and plane, and the
// slab on d that a target edge worth testing meets (from the window's smallest projection
// of the target edges, less 1e-5, to the far end of the sweep).
struct PrpEdgeSweep {
    float3 p0, p1, d;
    float length = 0.0f;
    PrpSweptPlane plane;
    float3 box_min, box_max;
    float slab_min = 0.0f, slab_max = 0.0f;
};
inline PrpEdgeSweep prp_edge_sweep(const float3 &p0, const float3 &p1, const float3 &d, float length,
                                   float target_proj_min) {
    PrpEdgeSweep s;
    s.p0 = p0, s.p1 = p1, s.d = d, s.length = length;
    s.plane = prp_swept_plane(p0, p1, d);
    prp_swept_box(p0, p1, d, length, s.box_min, s.box_max);
    const float d0 = dot(d, p0), d1 = dot(d, p1);
    s.slab_min = std::max(target_proj_min - 1e-5f, std::min(d0, d1));
    s.slab_max = std::max(d0, d1) + length * dot(d, d);
    return s;
}
// Whether a hierarchy node (box[0] minimum, box[1] maximum corner) can hold a hit of the sweep.
template <typename Box> inline bool prp_edge_sweep_node_test(const PrpEdgeSweep &s, const Box &node_box) {
    return swept_edge_node_test(s.box_min, s.box_max, s.plane.normal, s.plane.offset, s.plane.used, s.slab_min,
                                s.slab_max, s.d, node_box);
}
// The sweep against target edge Q0 Q1 (intersect_swept_edge).
inline bool prp_edge_sweep_hit(const PrpEdgeSweep &s, const float3 &q0, const float3 &q1, float &t, float &alpha,
                               float &beta) {
    return intersect_swept_edge(s.p0, s.p1, s.d, s.length, s.plane, s.box_min, s.box_max, q0, q1, t, alpha, beta);
}

// Slab test of the ray origin + t dir, 0 <= t <= t_max, given 1 / dir per component
// (infinite for a zero component), against a node box. NaN slab ends (origin on a slab
// plane of a zero direction component) are ignored by fmin and fmax.
template <typename Box>
inline bool ray_node_box_test(const float3 &origin, const float3 &inv_dir, const Box &node_box, float t_max) {
    float tnear = -INFINITY, tfar = INFINITY;
    for (int i = 0; i < 3; ++i) {
        const float t1 = (node_box[0][i] - origin[i]) * inv_dir[i];
        const float t2 = (node_box[1][i] - origin[i]) * inv_dir[i];
        tnear = std::fmax(tnear, std::fmin(t1, t2));
        tfar = std::fmin(tfar, std::fmax(t1, t2));
    }
    return tfar >= std::fmax(tnear, 0.0f) && tnear <= t_max;
}

// begin <= x < begin + count, without wrapping past 2^32.
inline bool in_index_range(uint x, uint begin, uint count) { return x >= begin && x - begin < count; }

// Whether value occurs in row `row` of a CSR list (ids[prefix[row] .. prefix[row + 1])),
// which must be sorted ascending: binary search.
template <typename Prefix, typename Ids>
inline bool sorted_csr_contains(const Prefix &prefix, const Ids &ids, uint row, uint value) {
    uint lo = prefix[row], hi = prefix[row + 1];
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        const uint x = ids[mid];
        if (x < value)
            lo = mid + 1;
        else if (x == value)
            return true;
        else
            hi = mid;
    }
    return false;
}

}  // namespace tolv
