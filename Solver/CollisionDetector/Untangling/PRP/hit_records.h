#pragma once
// The records that carry PRP ray-cast results between the resolution stages and both
// drivers: one ray-cast hit (PRPHitRecord) and the evaluated hit list of one contour
// under one candidate direction (PRPMinContourHitInfo), with the reset, the usability
// predicate and the ranking every stage uses to choose between two hit infos.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Solver/Core/float_n.h"

namespace tolv {

// One ray-cast hit, 17 packed 4-byte fields (68 bytes), identical on both paths.
//   VF: a ray from a src-side vertex along dir hit a dst-side face.
//       source_verts (v, -1, -1), target_verts the face; target weights
//       weights[0], weights[1], 1 - weights[0] - weights[1]; source weight 1.
//   EE: a src-side edge moved along dir met a dst-side edge.
//       source weights weights[0], 1 - weights[0]; target weights weights[1], 1 - weights[1].
//   FV: a ray from a dst-side vertex against dir hit a src-side face.
//       source_verts the face with weights as VF's target; target_verts (v, -1, -1).
// For a face hit with barycentrics (u, v) of the face's second and third vertex,
// weights = (1 - u - v, u). dir is the direction of the combo (not negated for FV);
// moving the source hit point by depth * dir carries it onto the target hit point.
struct PRPHitRecord {
    enum Type : uint32_t { VF = 0, EE = 1, FV = 2 };
    static constexpr uint32_t kNoVertex = 0xFFFFFFFFu;

    uint32_t hit_type = VF;
    uint32_t slot = 0;         // CPU: position of the contour in its evaluation request; GPU: 0
    uint32_t source_side = 0;  // contour side of the source primitive (always 0 as written)
    uint32_t source_id = 0;    // vertex (VF), edge (EE) or face (FV)
    uint32_t target_id = 0;    // face (VF), edge (EE) or vertex (FV)
    uint32_t source_verts[3] = {kNoVertex, kNoVertex, kNoVertex};
    uint32_t target_verts[3] = {kNoVertex, kNoVertex, kNoVertex};
    float weights[2] = {0.0f, 0.0f};
    float dir[3] = {0.0f, 0.0f, 0.0f};
    float depth = 0.0f;
};
static_assert(sizeof(PRPHitRecord) == 68 && alignof(PRPHitRecord) == 4);
static_assert(offsetof(PRPHitRecord, source_verts) == 20 && offsetof(PRPHitRecord, weights) == 44 &&
              offsetof(PRPHitRecord, dir) == 52 && offsetof(PRPHitRecord, depth) == 64);

// Number of source / target vertex entries a hit of this type uses (0 for an unknown type).
constexpr uint32_t prp_hit_source_vertex_count(uint32_t hit_type) {
    return hit_type == PRPHitRecord::VF ? 1u : hit_type == PRPHitRecord::EE ? 2u : hit_type == PRPHitRecord::FV ? 3u : 0u;
}
constexpr uint32_t prp_hit_target_vertex_count(uint32_t hit_type) {
    return hit_type == PRPHitRecord::VF ? 3u : hit_type == PRPHitRecord::EE ? 2u : hit_type == PRPHitRecord::FV ? 1u : 0u;
}

// Interpolation weight of source (target) vertex entry k < the type's vertex count.
inline float prp_hit_source_weight(const PRPHitRecord &h, uint32_t k) {
    switch (h.hit_type) {
    case PRPHitRecord::VF: return 1.0f;
    case PRPHitRecord::EE: return k == 0 ? h.weights[0] : 1.0f - h.weights[0];
    case PRPHitRecord::FV: return k < 2 ? h.weights[k] : 1.0f - h.weights[0] - h.weights[1];
    default: return 0.0f;
    }
}
inline float prp_hit_target_weight(const PRPHitRecord &h, uint32_t k) {
    switch (h.hit_type) {
    case PRPHitRecord::VF: return k < 2 ? h.weights[k] : 1.0f - h.weights[0] - h.weights[1];
    case PRPHitRecord::EE: return k == 0 ? h.weights[1] : 1.0f - h.weights[1];
    case PRPHitRecord::FV: return 1.0f;
    default: return 0.0f;
    }
}

// The records both paths build from a crossing, so that a hit reads the same whichever
// path cast it. A vertex ray from `vertex` crossed face `face` (vertices fv) at weights u, v
// of the face's second and third vertex: a VF hit, or with `reverse` (the ray ran against
// dir from the other side) an FV hit whose source is the face. A swept edge `src_edge` (se)
// met edge `dst_edge` (te) at fractions alpha along se and beta along te. depth is the
// distance along dir, dir the combo's direction (not negated for FV), slot as the record says.
inline PRPHitRecord prp_vertex_face_hit_record(uint32_t slot, uint32_t vertex, uint32_t face, const uint3 &fv, float u,
                                               float v, const float3 &dir, float depth, bool reverse) {
    PRPHitRecord h;
    h.slot = slot;
    h.source_side = 0;
    if (reverse) {
        h.hit_type = PRPHitRecord::FV;
        h.source_id = face;
        h.target_id = vertex;
        h.source_verts[0] = fv.x, h.source_verts[1] = fv.y, h.source_verts[2] = fv.z;
        h.target_verts[0] = vertex;
    } else {
        h.hit_type = PRPHitRecord::VF;
        h.source_id = vertex;
        h.target_id = face;
        h.source_verts[0] = vertex;
        h.target_verts[0] = fv.x, h.target_verts[1] = fv.y, h.target_verts[2] = fv.z;
    }
    h.weights[0] = 1.0f - u - v;
    h.weights[1] = u;
    h.dir[0] = dir.x, h.dir[1] = dir.y, h.dir[2] = dir.z;
    h.depth = depth;
    return h;
}
inline PRPHitRecord prp_edge_edge_hit_record(uint32_t slot, uint32_t src_edge, const uint2 &se, uint32_t dst_edge,
                                             const uint2 &te, float alpha, float beta, const float3 &dir,
                                             float depth) {
    PRPHitRecord h;
    h.hit_type = PRPHitRecord::EE;
    h.slot = slot;
    h.source_side = 0;
    h.source_id = src_edge;
    h.target_id = dst_edge;
    h.source_verts[0] = se.x, h.source_verts[1] = se.y;
    h.target_verts[0] = te.x, h.target_verts[1] = te.y;
    h.weights[0] = 1.0f - alpha;
    h.weights[1] = 1.0f - beta;
    h.dir[0] = dir.x, h.dir[1] = dir.y, h.dir[2] = dir.z;
    h.depth = depth;
    return h;
}

// Canonical order of hit records: ascending by the 68-byte little-endian images compared
// as unsigned bytes (the determinism checkpoints hash lists sorted this way).
static_assert(std::endian::native == std::endian::little, "hit record images are compared as little-endian bytes");
inline bool prp_hit_canonical_less(const PRPHitRecord &a, const PRPHitRecord &b) {
    return std::memcmp(&a, &b, sizeof(PRPHitRecord)) < 0;
}

// The evaluation of one contour under one combo. The defaults are the reset values.
struct PRPMinContourHitInfo {
    uint32_t contour_idx = 0;
    uint32_t combo_idx = 0;                  // index into the contour's combo_dirs
    float3 sep_dir{0.0f, 0.0f, 0.0f};        // the combo's direction at evaluation time
    float depth = 0.0f;                      // largest hit depth, never below 0
    float volume = 0.0f;                     // sum of area * |normal . dir| * depth
    float objective = 0.0f;                  // area * depth^2
    float area = 0.0f;                       // sum of the source primitives' areas
    float cost = 0.0f;                       // sum of (depth + 0.003)^2 / inverse effective mass
    uint32_t hit_count = 0;                  // length of hits
    uint32_t unculled = 0;                   // hits before cluster culling
    uint32_t max_frontier_hop_src = 0;
    uint32_t max_frontier_hop_dst = 0;
    uint32_t kring_src = 0xFFFFFFFFu;        // ring size the src side was limited to; ~0 = none
    uint32_t kring_dst = 0xFFFFFFFFu;
    bool frontier_converged = true;
    bool full_mesh_evaluated = false;
    bool self_collision_flipped = false;
    float contour_coverage = 0.0f;           // covered / boundary anchors
    uint32_t covered_anchor_count = 0;
    uint32_t boundary_anchor_count = 0;
    float normalized_objective = std::numeric_limits<float>::infinity();
    float cost_per_covered_anchor = std::numeric_limits<float>::infinity();
    bool eligible = false;                   // accepted as a usable response by the expansion
    bool terminal = false;                   // explicit no-response state of response selection
    uint32_t expansion_level_count = 0;
    uint32_t opt_iter_count = 0;
    uint32_t opt_accepted_count = 0;
    std::vector<PRPHitRecord> hits;          // the kept hits
};

// Every field back to its default, contour_idx = contour, and the hit storage released.
inline void reset_min_contour_hit_info(PRPMinContourHitInfo &info, uint32_t contour) {
    std::vector<PRPHitRecord> released;
    released.swap(info.hits);
    info = PRPMinContourHitInfo{};
    info.contour_idx = contour;
}

// objective / coverage^2 in double precision, +inf when the objective is not finite, the
// coverage is not in (0, FLT_MAX], or the quotient is not a finite float.
inline float prp_normalized_objective(float objective, float coverage) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kMax = std::numeric_limits<float>::max();
    if (!std::isfinite(objective)) return kInf;
    if (!(coverage > 0.0f && coverage <= kMax)) return kInf;
    const double c = double(coverage);
    const double q = double(objective) / (c * c);
    if (!std::isfinite(q) || q > 3.4028234663852886e38) return kInf;
    return float(q);
}

// Usable as a response: accepted, hits present, at least one anchor covered, a finite
// objective and a coverage in (0, FLT_MAX].
inline bool is_eligible_hit_info(const PRPMinContourHitInfo &info) {
    return info.eligible && !info.hits.empty() && info.covered_anchor_count > 0 && std::isfinite(info.objective) &&
           info.contour_coverage > 0.0f && info.contour_coverage <= std::numeric_limits<float>::max();
}

namespace detail {
// -1: x (of a) better, 1: y (of b) better, 0: tie. Lower is better; a finite value beats a
// non-finite one; finite values within max(|x|, |y|) * 1e-5 + 1e-7 tie.
inline int compare_ranking_key(float x, float y) {
    const bool fx = std::isfinite(x), fy = std::isfinite(y);
    if (fx != fy) return fx ? -1 : 1;
    if (!fx) return 0;
    const float tol = std::max(std::fabs(x), std::fabs(y)) * 1e-5f + 1e-7f;
    if (y > x + tol) return -1;
    if (x > y + tol) return 1;
    return 0;
}
}  // namespace detail

// True when a ranks strictly before b: normalized objective, depth and cost (each lower
// is better, with a relative tolerance), then the smaller hit count, then the smaller
// combo index. Reads only scalar fields.
inline bool is_better_hit_info(const PRPMinContourHitInfo &a, const PRPMinContourHitInfo &b) {
    const float keys_a[3] = {prp_normalized_objective(a.objective, a.contour_coverage), a.depth, a.cost};
    const float keys_b[3] = {prp_normalized_objective(b.objective, b.contour_coverage), b.depth, b.cost};
    for (int k = 0; k < 3; ++k) {
        const int c = detail::compare_ranking_key(keys_a[k], keys_b[k]);
        if (c != 0) return c < 0;
    }
    if (a.hit_count != b.hit_count) return a.hit_count < b.hit_count;
    return a.combo_idx < b.combo_idx;
}

// Best eligible hit info of a contour's list (scanned in increasing combo index, the
// first eligible one kept unless a later one ranks strictly better); 0xFFFFFFFF when none
// is eligible.
inline uint32_t find_best_hit_info_index(const std::vector<PRPMinContourHitInfo> &infos) {
    uint32_t best = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < infos.size(); ++i) {
        if (!is_eligible_hit_info(infos[i])) continue;
        if (best == 0xFFFFFFFFu || is_better_hit_info(infos[i], infos[best])) best = i;
    }
    return best;
}

}  // namespace tolv
