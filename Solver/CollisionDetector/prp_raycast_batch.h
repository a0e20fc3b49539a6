#pragma once
// Batched CPU ray casts of the PRP search against the ray-casting hierarchies: vertex
// rays against faces (VF along the direction, FV backwards from the other side) and
// edges swept along the direction against edges (EE). Each caster answers one hit list
// per group (per contour slot of the evaluation). The per-ray and per-edge tests are
// inline so that host loops and device kernels share one implementation.
#include <cmath>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/prp_hit_records.h"
#include "Solver/CollisionDetector/prp_raycast_bvh.h"
#include "Solver/Core/float_n.h"

namespace tolv {

// One vertex ray. direction: x, y, z are used, w is carried along; need not be unit.
// target_range (start, count) bounds the target face ids (count 0xFFFFFFFF: all, 0: none).
// ray_max_dist is measured in lengths of direction. With hop_distances given and max_hop
// not 0xFFFFFFFF, a face with a vertex whose hop distance exceeds max_hop is skipped.
// target_candidates, when given, is the ascending list of the only accepted face ids.
struct PrpVertexRayRequest {
    uint32_t group_idx = 0;
    uint32_t source_vertex = 0;
    float4 direction{0.0f, 0.0f, 0.0f, 0.0f};
    uint32_t mode = 0;  // 0 VF: along direction; 1 FV: along -direction
    uint2 target_range{0u, 0xFFFFFFFFu};
    float ray_max_dist = 0.0f;
    const std::vector<uint32_t> *hop_distances = nullptr;
    uint32_t max_hop = 0xFFFFFFFFu;
    const std::vector<uint32_t> *target_candidates = nullptr;
};

// One swept edge, always along direction; the filters refer to target edge ids.
// target_edge_proj_min bounds from below the projection on direction of the target
// edges worth testing.
struct PrpEdgeRayRequest {
    uint32_t group_idx = 0;
    uint32_t source_edge = 0;
    float4 direction{0.0f, 0.0f, 0.0f, 0.0f};
    uint2 target_range{0u, 0xFFFFFFFFu};
    float ray_max_dist = 0.0f;
    float target_edge_proj_min = 0.0f;
    const std::vector<uint32_t> *hop_distances = nullptr;
    uint32_t max_hop = 0xFFFFFFFFu;
    const std::vector<uint32_t> *target_candidates = nullptr;
};

using PrpGroupHits = std::vector<std::vector<PRPHitRecord>>;

// Rays of the requests against a face hierarchy (kind Face) over the mesh face list;
// max_length caps every ray_max_dist. Hits stand per group in request order, per request
// in traversal order. A hierarchy without nodes or of another kind yields empty lists.
PrpGroupHits raycast_vertex_rays_batched(const RaycastBvh &bvh, const std::vector<PrpVertexRayRequest> &requests,
                                         const std::vector<uint3> &faces, uint32_t group_count, float max_length);

// Source edges of the requests swept against an edge hierarchy (kind Edge) whose ids
// index target_edges; source_edge indexes source_edges.
PrpGroupHits raycast_edge_rays_batched(const RaycastBvh &bvh, const std::vector<PrpEdgeRayRequest> &requests,
                                       const std::vector<uint2> &source_edges, const std::vector<uint2> &target_edges,
                                       uint32_t group_count, float max_length);

// Ray o + s*u (u unit, 0 <= s <= tmax) against triangle p0 p1 p2. Rejects rays nearly
// parallel to the plane (relative to the triangle's size) and crossings within 1e-6 of
// an edge or a corner (in barycentric terms). bary = weights of p0, p1, p2.
inline bool intersect_ray_triangle(const float3 &o, const float3 &u, float tmax, const float3 &p0, const float3 &p1,
                                   const float3 &p2, float &distance, float3 &bary) {
    const float3 e1 = p1 - p0, e2 = p2 - p0;
    const float3 n = cross(e1, e2);
    const float det = -dot(u, n);
    if (1e-6f * length(n) > std::fabs(det)) return false;
    const float3 s = o - p0;
    const float dist = dot(s, n) / det;
    if (!(dist >= 0.0f && dist <= tmax)) return false;
    const float3 q = cross(s, u);
    const float b1 = dot(e2, q) / det;
    if (!(b1 >= 1e-6f && b1 <= 0.999999f)) return false;
    const float b2 = -dot(e1, q) / det;
    if (!(b2 >= 1e-6f && b1 + b2 <= 0.999999f)) return false;
    distance = dist;
    bary = float3(1.0f - b1 - b2, b1, b2);
    return true;
}

// Segment origin -> end against the triangle; t is the crossing's fraction of the segment.
// Segments shorter than 1e-6 never hit.
inline bool intersect_ray_triangle_checked(const float3 &origin, const float3 &end, const float3 &p0,
                                           const float3 &p1, const float3 &p2, float &t, float3 &bary) {
    const float3 s = end - origin;
    const float len2 = dot(s, s);
    if (len2 < 1e-12f) return false;
    const float l = std::sqrt(len2);
    const float inv_l = 1.0f / l;
    float distance = 0.0f;
    if (!intersect_ray_triangle(origin, s * inv_l, l, p0, p1, p2, distance, bary)) return false;
    t = distance * inv_l;
    return true;
}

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

// Source edge P0 P1 swept by t * D, 0 <= t <= L, against target edge Q0 Q1. On a hit,
// the point P0 + alpha (P1 - P0) moved by t D meets Q0 + beta (Q1 - Q0).
inline bool intersect_swept_edge(const float3 &p0, const float3 &p1, const float3 &d, float L,
                                 const PrpSweptPlane &plane, const float3 &q0, const float3 &q1, float &t,
                                 float &alpha, float &beta) {
    if (plane.used) {
        const float s0 = dot(plane.normal, q0) - plane.offset;
        const float s1 = dot(plane.normal, q1) - plane.offset;
        if ((s0 > 1e-6f && s1 > 1e-6f) || (s0 < -1e-6f && s1 < -1e-6f)) return false;
    }
    const float3 e = p1 - p0, f = q1 - q0;
    const float3 g = cross(e, f);
    const float det = dot(d, g);
    if (!(std::fabs(det) >= 1e-10f)) return false;
    const float3 w = q0 - p0;
    const float tt = dot(w, g) / det;
    if (!(tt >= 0.0f)) return false;
    const float a = dot(d, cross(w, f)) / det;
    const float b = dot(d, cross(w, e)) / det;
    if (!(b >= 0.0f && b <= 1.0f && a >= 0.0f && a <= 1.0f && tt <= L)) return false;
    t = tt;
    alpha = a;
    beta = b;
    return true;
}

}  // namespace tolv
