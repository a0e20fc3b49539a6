// Candidate rings of a contour for given ring sizes, filtered to the vertices that lie
// clearly on their own side: an intrinsic coordinate compares the distance to the own
// side's boundary vertices (rest geodesic, or straight-line at the current positions)
// with the distance to the other side's.
#include <algorithm>
#include <cmath>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

constexpr float kValidDistanceLimit = 1.7014117e38f;  // 2^127: FLT_MAX marks unreached

// Rejects infinity, NaN and the FLT_MAX that deformed_distance_matrix returns for a side without
// boundary vertices, so these never enter the arithmetic of intrinsic_coordinate.
bool valid_distance(float d) { return std::isfinite(d) && d < kValidDistanceLimit; }

// Negative: nearer the own side.
float intrinsic_coordinate(float a, float b) {
    // Two valid distances give a normalized difference between -1 and 1: a = 1 and b = 3 give
    // about -0.5, equal distances give 0. The small term in the divisor keeps 0 and 0 from
    // dividing by zero. If just one side is reached, the result is the extreme value for that
    // side; if neither is, it is the neutral 0.
    const bool va = valid_distance(a), vb = valid_distance(b);
    if (va && vb) return (a - b) / (a + b + 1e-6f);
    if (va) return -1.0f;
    if (vb) return 1.0f;
    return 0.0f;
}

// A vertex beyond the table counts as unreached, so a short or empty geodesic table is accepted
// and valid_distance filters the result.
float rest_distance(const PrpStandardContourRuntime &r, uint side, uint v) {
    const std::vector<float> &t = r.rest_geodesic_distance[side];
    return v < t.size() ? t[v] : INFINITY;
}

bool finite3(const float3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

const SimulationData<std::vector> &require_positions(const SimulationData<std::vector> *sim) {
    // The dereference below relies on log_fatal not returning.
    if (!sim) nuvra::log_fatal("Deformed boundary distance requires host simulation positions.");
    return *sim;
}

// Rebuilds one side's rings from scratch. An edge or face enters only if all its vertices lie
// within k hops, so with k = 2 an edge whose ends are at hops 2 and 3 stays out. A side without
// vertices ends with three empty rings.
void build_side_rings(PrpStandardContourRuntime &r, uint s, uint k, const MeshData<std::vector> &mesh) {
    r.ring_vertices[s].clear();
    r.ring_edges[s].clear();
    r.ring_faces[s].clear();
    if (r.side_vertices[s].empty()) return;
    auto within = [&](uint v) { return lookup_hop_distance(r, s, v) <= k; };
    for (const uint v : r.side_vertices[s])
        if (within(v)) r.ring_vertices[s].push_back(v);
    for (const uint e : r.side_edges[s]) {
        const uint2 ev = mesh.sa_edges[e];
        if (within(ev.x) && within(ev.y)) r.ring_edges[s].push_back(e);
    }
    for (const uint f : r.side_faces[s]) {
        const uint3 fv = mesh.sa_faces[f];
        if (within(fv.x) && within(fv.y) && within(fv.z)) r.ring_faces[s].push_back(f);
    }
}

}  // namespace

// Straight-line distance from v to the nearest boundary vertex of side s, computed by brute force
// and then cached. The cache is keyed by side and vertex alone, so its entries hold only for the
// x_iter they were computed from. The function changes r and must not run concurrently on the same
// record.
float deformed_distance_matrix(PrpStandardContourRuntime &r, uint s, uint v, const SimulationData<std::vector> *sim) {
    const float a = rest_distance(r, s, v);
    auto cached = r.deformed_distance_cache[s].find(v);
    if (cached != r.deformed_distance_cache[s].end()) {
        // A cached distance is still compared with the rest distance, so the shortened set is kept
        // up on this path too. Positions are not touched here, and sim may be null.
        if (a > cached->second) r.deformed_distance_shortened[s].insert(v);
        return cached->second;
    }
    const std::vector<float3> &P = require_positions(sim).x_iter;
    if (v >= P.size())
        nuvra::log_fatal("Contour {} candidate vertex {} exceeds current-position array size {}.", r.contour_idx, v,
                         P.size());
    if (!finite3(P[v]))
        nuvra::log_fatal("Contour {} candidate vertex {} has a non-finite current position.", r.contour_idx, v);
    // Stays FLT_MAX if the side has no boundary vertices. That value is finite, so it passes
    // isfinite, but valid_distance treats it as unreached.
    float d = FLT_MAX;
    for (const uint b : r.boundary_vertices[s]) {
        if (b >= P.size())
            nuvra::log_fatal("Contour {} boundary vertex {} exceeds current-position array size {}.", r.contour_idx, b,
                             P.size());
        if (!finite3(P[b]))
            nuvra::log_fatal("Contour {} boundary vertex {} has a non-finite current position.", r.contour_idx, b);
        d = std::min(length(P[v] - P[b]), d);
    }
    if (!r.boundary_vertices[s].empty() && !std::isfinite(d))
        nuvra::log_fatal("Contour {} role {} produced a non-finite deformed boundary distance for vertex {}.",
                         r.contour_idx, s, v);
    r.deformed_distance_cache[s].emplace(v, d);
    // The range is updated only when a distance is first computed; a repeated lookup could not
    // change it.
    r.deformed_distance_min[s] = std::min(d, r.deformed_distance_min[s]);
    r.deformed_distance_max[s] = std::max(d, r.deformed_distance_max[s]);
    // An unreached rest distance is infinite when the table is too short, so such a vertex also
    // counts as shortened once d is finite.
    if (a > d) r.deformed_distance_shortened[s].insert(v);
    return d;
}

namespace {

// The scene options the intrinsic test reads, taken once per ring build.
struct IntrinsicOptions {
    // Largest coordinate that still passes. At 0 a vertex must be at least as near its own side as
    // the other; a negative value demands a clearer margin.
    float tau;
    // Takes effect only when both the rest and the deformed distance are switched on; otherwise
    // the enabled tests are applied one after the other.
    bool blend;
    // Share of the rest coordinate, clamped to 0..1 where it is used. The deformed coordinate gets
    // the remainder.
    float blend_weight;
    static IntrinsicOptions current() {
        const SceneParams &p = get_scene_params();
        return {p.PRP_intrinsic_tau, p.PRP_use_blended_intrinsic_coordinates, p.PRP_intrinsic_blend_weight};
    }
};

bool intrinsic_test(PrpStandardContourRuntime &r, uint s, uint v, bool use_rest, bool use_deformed,
                    const SimulationData<std::vector> *sim, const IntrinsicOptions &opt) {
    const float tau = opt.tau;
    // Sides are 0 and 1, so this is the opposite one.
    const uint o = 1 - s;
    const float rA = rest_distance(r, s, v), rB = rest_distance(r, o, v);
    if (opt.blend && use_rest && use_deformed) {
        const float dB = deformed_distance_matrix(r, o, v, sim);
        const float dA = deformed_distance_matrix(r, s, v, sim);
        if (!std::isfinite(opt.blend_weight)) return false;
        // The own side has to be reached by at least one of the two measures. Below, a measure
        // that lacks either of its distances drops out and the other decides alone.
        if (!valid_distance(rA) && !valid_distance(dA)) return false;
        const float xd = intrinsic_coordinate(dA, dB);
        if (!valid_distance(rA) || !valid_distance(rB)) return xd <= tau;
        const float xr = intrinsic_coordinate(rA, rB);
        if (!valid_distance(dA) || !valid_distance(dB)) return xr <= tau;
        const float w = std::clamp(opt.blend_weight, 0.0f, 1.0f);
        // With w = 0.25, xr = -0.4 and xd = 0.2 the blend is -0.1 + 0.15 = 0.05, so the vertex
        // passes for a tau of 0.05 or more, up to rounding.
        return w * xr + (1.0f - w) * xd <= tau;
    }
    // Without blending, each enabled measure can reject on its own. An unreached own side rejects,
    // while an unreached other side leaves nothing to compare against and lets the vertex through
    // that measure.
    if (use_rest) {
        if (!valid_distance(rA)) return false;
        if (valid_distance(rB) && !(intrinsic_coordinate(rA, rB) <= tau)) return false;
    }
    if (use_deformed) {
        const float dB = deformed_distance_matrix(r, o, v, sim);
        const float dA = deformed_distance_matrix(r, s, v, sim);
        if (!valid_distance(dA)) return false;
        if (!valid_distance(dB)) return true;
        return intrinsic_coordinate(dA, dB) <= tau;
    }
    return true;
}

}  // namespace

bool intrinsic_candidate_test(PrpStandardContourRuntime &r, uint s, uint v, bool use_rest, bool use_deformed,
                              const SimulationData<std::vector> *sim) {
    // Reads the scene options on every call, which suits single queries; the ring build calls
    // intrinsic_test directly with one shared copy.
    return intrinsic_test(r, s, v, use_rest, use_deformed, sim, IntrinsicOptions::current());
}

// Builds both hop rings, records their sizes, then filters them in place if the intrinsic test
// applies. With the test off or not applicable, the plain hop rings are the result.
void compute_deformed_boundary_distances(PrpStandardContourRuntime &r, uint k_src, uint k_dst,
                                         const MeshData<std::vector> &mesh, const SimulationData<std::vector> *sim) {
    build_side_rings(r, 0, k_src, mesh);
    build_side_rings(r, 1, k_dst, mesh);

    const SceneParams &p = get_scene_params();
    const bool use_rest = p.PRP_use_rest_geodesic_distance_for_intrinsic_candidates;
    const bool use_deformed = p.PRP_use_deformed_boundary_distance_for_intrinsic_candidates;
    bool applies = false;
    if (p.PRP_use_intrinsic_contour_side_candidates && (use_rest || use_deformed)) {
        // Straight-line distances can be compared across objects, so two known objects suffice.
        // Rest distances alone need both sides on the same known component of one object.
        if (use_deformed) applies = r.object_ids[0] != -1 && r.object_ids[1] != -1;
        else
            applies = r.object_ids[0] == r.object_ids[1] && r.component_ids[0] == r.component_ids[1] &&
                      r.component_ids[0] != -1;
    }
    r.intrinsic_applied = applies;
    // Sizes are taken before the early return and before filtering, so they are set for unfiltered
    // contours as well.
    for (int s = 0; s < 2; ++s) {
        r.vertex_count_before[s] = uint(r.ring_vertices[s].size());
        r.edge_count_before[s] = uint(r.ring_edges[s].size());
        r.face_count_before[s] = uint(r.ring_faces[s].size());
    }
    if (!applies) return;
    if (use_deformed) {
        // Called only for its check, so missing positions are reported before any vertex is
        // tested.
        require_positions(sim);
        if (r.boundary_vertices[0].empty() || r.boundary_vertices[1].empty())
            nuvra::log_fatal("Contour {} cannot compute deformed boundary distance with empty side anchors ({}, {}).",
                             r.contour_idx, r.boundary_vertices[0].size(), r.boundary_vertices[1].size());
    }
    const IntrinsicOptions options = IntrinsicOptions::current();
    for (uint s = 0; s < 2; ++s) {
        // Vertices recur in the vertex, edge and face rings; the distance cache makes the repeated
        // deformed tests cheap.
        auto passes = [&](uint v) { return intrinsic_test(r, s, v, use_rest, use_deformed, sim, options); };
        std::vector<uint> &verts = r.ring_vertices[s];
        verts.erase(std::remove_if(verts.begin(), verts.end(), [&](uint v) { return !passes(v); }), verts.end());
        std::vector<uint> &edges = r.ring_edges[s];
        edges.erase(std::remove_if(edges.begin(), edges.end(),
                                   [&](uint e) {
                                       const uint2 ev = mesh.sa_edges[e];
                                       // An edge survives if one endpoint passes, and a face below
                                       // if one corner does. Surviving primitives can therefore
                                       // use vertices that were removed from ring_vertices.
                                       return !(passes(ev.x) || passes(ev.y));
                                   }),
                    edges.end());
        std::vector<uint> &faces = r.ring_faces[s];
        faces.erase(std::remove_if(faces.begin(), faces.end(),
                                   [&](uint f) {
                                       const uint3 fv = mesh.sa_faces[f];
                                       return !(passes(fv.x) || passes(fv.y) || passes(fv.z));
                                   }),
                    faces.end());
    }
}

void build_candidate_deformed_distances(std::vector<PrpStandardContourRuntime> &records,
                                        const std::vector<uint> &contours, const MeshData<std::vector> &mesh,
                                        const SimulationData<std::vector> &sim) {
    // Indices are checked up front, before any record is modified.
    for (const uint c : contours)
        if (c >= records.size()) nuvra::log_fatal("Contour {} is beyond the {} runtime records.", c, records.size());
    // Each task changes only its own record, so no locking is needed. This requires the contour
    // indices to be distinct.
    parallel_for(0, uint(contours.size()), 1, [&](uint i) {
        PrpStandardContourRuntime &r = records[contours[i]];
        compute_deformed_boundary_distances(r, r.k_src, r.k_dst, mesh, &sim);
    });
}

}  // namespace tolv
