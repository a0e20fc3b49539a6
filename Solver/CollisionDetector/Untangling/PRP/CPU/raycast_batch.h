#pragma once
// Batched CPU ray casts of the PRP search against the ray-casting hierarchies: vertex
// rays against faces (VF along the direction, FV backwards from the other side) and
// edges swept along the direction against edges (EE). Each caster answers one hit list
// per group (per contour slot of the evaluation). The geometric tests, the edge sweep
// and the hit records are those the device kernels use (PRP/geometry.h, PRP/hit_records.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"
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
    uint32_t mode = 0;  // 0 VF: along direction; 1 FV: along -direction; other values are fatal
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

// Ray o + s*u (u unit, 0 <= s <= tmax) against triangle p0 p1 p2 (the shared core of
// the device kernels): rays nearly parallel to the plane (relative to the triangle's
// size) and crossings within 1e-6 of an edge or a corner (in barycentric terms) are
// rejected. bary = weights of p0, p1, p2.
inline bool intersect_ray_triangle(const float3 &o, const float3 &u, float tmax, const float3 &p0, const float3 &p1,
                                   const float3 &p2, float &distance, float3 &bary) {
    float3 normal;
    return ray_triangle_core_dsl(o, u, tmax, p0, p1, p2, distance, bary, normal);
}

// Segment origin -> end against the triangle; t is the crossing's fraction of the segment.
// Segments shorter than 1e-6 never hit.
inline bool intersect_ray_triangle_checked(const float3 &origin, const float3 &end, const float3 &p0,
                                           const float3 &p1, const float3 &p2, float &t, float3 &bary) {
    bool hit = false;
    intersect_ray_triangle_dsl(hit, origin, end, p0, p1, p2, bary, t);
    return hit;
}

}  // namespace tolv
