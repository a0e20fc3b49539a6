/*
 * Scores the hit list of one contour and direction, and measures how well the hits cover that
 * contour. Hits are reduced in fixed blocks on parallel workers, each block filling its own
 * partial, and the partials are then merged serially into depth, volume, area, cost and objective.
 * Coverage takes a separate serial path: hits mark vertices per contour side, and EF pairs are
 * tested against those marks. evaluate_contour_hit_list joins both paths, then compares the hop
 * reach with the ring sizes already stored in the info.
 */
#include "Solver/CollisionDetector/Untangling/PRP/hit_evaluation.h"

#include <algorithm>
#include <cmath>

#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/set_utils.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Fixes where float sums are split. Another value regroups the additions, so the last bits of
// volume, area and cost may change.
constexpr uint32_t kHitBlock = 256;

// Area, normal and inverse effective mass of one hit, combined into its block partial.
void accumulate_hit(HitListEvaluation &acc, const PRPHitRecord &h, const std::vector<float> &face_areas,
                    const std::vector<float> &edge_areas, const std::vector<float> &vertex_areas,
                    const std::vector<float> &masses, const std::vector<float3> &face_normals,
                    const std::vector<float3> &edge_normals, const std::vector<float3> &vertex_normals) {
    // These defaults serve an unknown hit type: it adds no area or volume, but its depth still
    // enters the maximum and its cost is taken with an inverse mass of 1.
    float area = 0.0f, proj = 0.0f, inv_mass = 1.0f;
    const std::vector<float> *areas = nullptr;
    const std::vector<float3> *normals = nullptr;
    switch (h.hit_type) {
    case PRPHitRecord::VF: areas = &vertex_areas, normals = &vertex_normals; break;
    case PRPHitRecord::EE: areas = &edge_areas, normals = &edge_normals; break;
    case PRPHitRecord::FV: areas = &face_areas, normals = &face_normals; break;
    default: break;
    }
    if (areas) {
        // Areas and normals are separate arrays indexed by the same source id, so both lengths are
        // checked before either is read.
        if (h.source_id >= areas->size() || h.source_id >= normals->size())
            nuvra::log_fatal("PRP hit evaluation: source primitive {} of a type {} hit is out of range ({} areas, {} "
                             "normals).",
                             h.source_id, h.hit_type, areas->size(), normals->size());
        area = (*areas)[h.source_id];
        const float3 &n = (*normals)[h.source_id];
        // The absolute value makes the sign of the normal irrelevant. With area 2, a normal
        // component of -0.5 along dir and depth 0.1, proj is 1 and the volume grows by 0.1.
        proj = std::fabs(n.x * h.dir[0] + n.y * h.dir[1] + n.z * h.dir[2]) * area;
        inv_mass = hit_inverse_effective_mass(h, masses);
    }
    // The 0.003 offset keeps a zero-depth hit from being free. Depth 0.007 with inverse mass 2
    // costs 0.01^2 / 2 = 0.00005. An inverse mass of 1e-8 or less adds nothing, which avoids
    // dividing by almost zero.
    const float g = inv_mass > 1e-8f ? (h.depth + 0.003f) * (h.depth + 0.003f) / inv_mass : 0.0f;
    acc.volume += proj * h.depth;
    if (h.depth > acc.depth) acc.depth = h.depth;  // a NaN depth leaves the maximum unchanged
    acc.area += area;
    acc.cost += g;
}

}  // namespace

HitListEvaluation evaluate_contour_hit_list_parallel(const std::vector<PRPHitRecord> &hits,
                                                     const std::vector<float> &face_areas,
                                                     const std::vector<float> &edge_areas,
                                                     const std::vector<float> &vertex_areas,
                                                     const std::vector<float> &masses,
                                                     const std::vector<float3> &face_normals,
                                                     const std::vector<float3> &edge_normals,
                                                     const std::vector<float3> &vertex_normals) {
    HitListEvaluation result;
    const uint32_t n = uint32_t(hits.size());
    if (n == 0) return result;
    // Rounds up so that a short last block gets a slot: 600 hits give 855 / 256 = 3 blocks, the
    // last holding 88 hits.
    std::vector<HitListEvaluation> partial((n + kHitBlock - 1) / kHitBlock);
    detail::parallel_for_blocks(0, n, kHitBlock, 1, [&](uint32_t lo, uint32_t hi, uint64_t k) {
        HitListEvaluation acc;
        for (uint32_t i = lo; i < hi; ++i)
            accumulate_hit(acc, hits[i], face_areas, edge_areas, vertex_areas, masses, face_normals, edge_normals,
                           vertex_normals);
        // Each block writes only its own slot, so the workers need no lock.
        partial[k] = acc;
    });
    for (const HitListEvaluation &p : partial) {
        result.volume += p.volume;
        result.depth = std::max(result.depth, p.depth);
        result.area += p.area;
        result.cost += p.cost;
    }
    // Built from the merged totals, since a block's partial leaves its objective at 0. Summed area
    // 2 and maximum depth 0.1 give 0.02.
    result.objective = (result.area * result.depth) * result.depth;
    return result;
}

uint2 hit_max_frontier_hop(const PrpStandardContourRuntime &runtime, const std::vector<PRPHitRecord> &hits,
                           uint32_t i) {
    const PRPHitRecord &h = hits[i];
    // Starting at 0 means that a result of 0 can stand for hop 0 or for no known hop.
    uint2 best(0u, 0u);
    auto known_max = [&](uint32_t side, const uint32_t *verts, uint32_t count, uint32_t &out) {
        for (uint32_t k = 0; k < count; ++k) {
            if (verts[k] == PRPHitRecord::kNoVertex) continue;
            const uint32_t hop = lookup_hop_distance(runtime, side, verts[k]);
            // A vertex without a known hop is passed over, so the no-hop marker can't become the
            // maximum.
            if (hop != kPrpNoHop) out = std::max(out, hop);
        }
    };
    known_max(0, h.source_verts, prp_hit_source_vertex_count(h.hit_type), best.x);
    known_max(1, h.target_verts, prp_hit_target_vertex_count(h.hit_type), best.y);
    return best;
}

uint2 compute_standard_hit_max_frontier_hop(const PrpStandardContourRuntime &runtime,
                                            const std::vector<PRPHitRecord> &hits) {
    PrpProfileScope scope("compute_standard_hit_max_frontier_hop");
    const uint32_t n = uint32_t(hits.size());
    uint2 result(0u, 0u);
    if (n == 0) return result;
    std::vector<uint2> partial((n + kHitBlock - 1) / kHitBlock, uint2(0u, 0u));
    detail::parallel_for_blocks(0, n, kHitBlock, 1, [&](uint32_t lo, uint32_t hi, uint64_t k) {
        uint2 acc(0u, 0u);
        for (uint32_t i = lo; i < hi; ++i) {
            const uint2 m = hit_max_frontier_hop(runtime, hits, i);
            acc = uint2(std::max(acc.x, m.x), std::max(acc.y, m.y));
        }
        partial[k] = acc;
    });
    for (const uint2 &p : partial) result = uint2(std::max(result.x, p.x), std::max(result.y, p.y));
    return result;
}

void mark_hit_vertices(const PRPHitRecord &hit, std::vector<uint8_t> (&marks)[2]) {
    set_hit_vertex_marks(hit, marks, 1);
}

// Marks are flags, not counts: writing 0 also clears a vertex that another hit shares, so a caller
// taking one hit back must set the remaining hits' marks again.
void set_hit_vertex_marks(const PRPHitRecord &hit, std::vector<uint8_t> (&marks)[2], uint8_t value) {
    // Masking to 0 or 1 keeps both s and 1 - s valid indices into the two arrays.
    const uint32_t s = hit.source_side & 1u;
    const uint32_t ns = prp_hit_source_vertex_count(hit.hit_type), nt = prp_hit_target_vertex_count(hit.hit_type);
    for (uint32_t k = 0; k < ns; ++k)
        if (hit.source_verts[k] < marks[s].size()) marks[s][hit.source_verts[k]] = value;
    for (uint32_t k = 0; k < nt; ++k)
        if (hit.target_verts[k] < marks[1 - s].size()) marks[1 - s][hit.target_verts[k]] = value;
}

uint32_t count_covered_anchors(const std::vector<uint32_t> &ef_pairs, const std::vector<uint8_t> (&marks)[2],
                               const UntanglingData<std::vector> &untangling,
                               const CollisionData<std::vector> &collision) {
    auto marked = [&](uint32_t side, uint32_t entry) {
        // Drops the top bit of the entry and keeps the low 31 as the vertex id, so 0x80000005
        // reads as vertex 5.
        const uint32_t v = entry & 0x7FFFFFFFu;
        return v < marks[side].size() && marks[side][v] != 0;
    };
    uint32_t covered = 0;
    for (uint32_t p : ef_pairs) {
        if (p >= untangling.ef_pair_mesh_index.size() || p >= collision.narrow_phase_list_ef.size())
            nuvra::log_fatal("PRP anchor coverage: EF pair {} out of range ({} sides, {} pairs).", p,
                             untangling.ef_pair_mesh_index.size(), collision.narrow_phase_list_ef.size());
        const uint32_t t = untangling.ef_pair_mesh_index[p] & 1u;
        const uint32_t *idx = collision.narrow_phase_list_ef[p].indices;
        // Entries 0 and 1 are the edge's vertices, 2 to 4 the face's. One marked vertex on each is
        // enough, but both sides must be touched.
        const bool edge_side = marked(t, idx[0]) || marked(t, idx[1]);
        const bool face_side = marked(1 - t, idx[2]) || marked(1 - t, idx[3]) || marked(1 - t, idx[4]);
        if (edge_side && face_side) ++covered;
    }
    return covered;
}

void evaluate_contour_hit_list(PRPMinContourHitInfo &info, const PrpStandardContourRuntime &runtime,
                               const std::vector<PRPHitRecord> &hits, const UntanglingData<std::vector> &untangling,
                               const CollisionData<std::vector> &collision, const MeshData<std::vector> &mesh,
                               const std::vector<float> &face_areas, const std::vector<float> &edge_areas,
                               const std::vector<float> &vertex_areas, const std::vector<float3> &face_normals,
                               const std::vector<float3> &edge_normals, const std::vector<float3> &vertex_normals) {
    const HitListEvaluation r = evaluate_contour_hit_list_parallel(
        hits, face_areas, edge_areas, vertex_areas, mesh.sa_vert_mass, face_normals, edge_normals, vertex_normals);
    info.depth = r.depth;
    info.volume = r.volume;
    info.objective = r.objective;
    info.area = r.area;
    info.cost = r.cost;
    info.hit_count = uint32_t(hits.size());

    const std::vector<uint32_t> &anchors = runtime.ef_pairs;
    info.boundary_anchor_count = uint32_t(anchors.size());
    info.covered_anchor_count = 0;
    // Without anchors the two mesh-sized mark arrays are never allocated.
    if (!anchors.empty()) {
        std::vector<uint8_t> marks[2] = {std::vector<uint8_t>(mesh.num_verts, 0),
                                         std::vector<uint8_t>(mesh.num_verts, 0)};
        for (const PRPHitRecord &h : hits) mark_hit_vertices(h, marks);
        info.covered_anchor_count = count_covered_anchors(anchors, marks, untangling, collision);
    }
    // Three covered anchors of four give 0.75. No anchors gives 0, which makes the normalized
    // objective below infinite.
    info.contour_coverage =
        anchors.empty() ? 0.0f : float(info.covered_anchor_count) / float(info.boundary_anchor_count);
    // Left untouched when nothing is covered, so an info being reused must be reset first to read
    // infinity here.
    if (info.covered_anchor_count > 0) info.cost_per_covered_anchor = info.cost / float(info.covered_anchor_count);
    // Needs the coverage set just above. Objective 0.02 at coverage 0.5 becomes 0.08, so poor
    // coverage ranks worse.
    info.normalized_objective = prp_normalized_objective(info.objective, info.contour_coverage);

    const uint2 hop = compute_standard_hit_max_frontier_hop(runtime, hits);
    info.max_frontier_hop_src = hop.x;
    info.max_frontier_hop_dst = hop.y;
    // Strict on both sides: with a ring size of 4, a largest hop of 3 converges and 4 doesn't,
    // because the hits then reach the ring limit. The default ring size of 0xFFFFFFFF sets no
    // practical limit.
    info.frontier_converged = hop.x < info.kring_src && hop.y < info.kring_dst;
}

}  // namespace tolv
