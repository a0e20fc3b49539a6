// Finalisation of the selected PRP responses.
#include "Solver/CollisionDetector/Untangling/PRP/finalize.h"

#include <limits>
#include <string>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_evaluation.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Fatal unless every vertex the hit uses lies inside the mesh and its side is 0 or 1.
void check_finalized_hit(const PRPHitRecord &hit, uint vertex_count) {
    // Only sides 0 and 1 exist, matching the two mark arrays that finalize_selected_best_hit_infos
    // sets up per contour.
    if (hit.source_side > 1) nuvra::log_fatal("Finalized PRP Hit has invalid source mesh role {}.", hit.source_side);
    // Checks only as many slots as the hit type uses; the remaining slots are not looked at and
    // may hold any value.
    for (uint k = 0; k < prp_hit_source_vertex_count(hit.hit_type); ++k)
        if (hit.source_verts[k] >= vertex_count)
            nuvra::log_fatal("Finalized PRP source vertex {} exceeds vertex count {}.", hit.source_verts[k],
                             vertex_count);
    for (uint k = 0; k < prp_hit_target_vertex_count(hit.hit_type); ++k)
        if (hit.target_verts[k] >= vertex_count)
            nuvra::log_fatal("Finalized PRP target vertex {} exceeds vertex count {}.", hit.target_verts[k],
                             vertex_count);
}

// Fatal unless the anchor lies inside the EF storage, has side 0 or 1 and names mesh
// vertices only.
void check_finalized_anchor(uint p, const UntanglingData<std::vector> &untangling,
                            const CollisionData<std::vector> &collision, uint vertex_count) {
    // The pair id indexes both tables below, so it has to be inside both before either is read.
    if (p >= untangling.ef_pair_mesh_index.size() || p >= collision.narrow_phase_list_ef.size())
        nuvra::log_fatal("Finalized PRP contour pair {} exceeds EF storage.", p);
    const uint t = untangling.ef_pair_mesh_index[p];
    if (t > 1) nuvra::log_fatal("Finalized PRP EF pair {} has invalid mesh role {}.", p, t);
    // Bit 31 is masked off before the comparison because it is not part of the vertex id:
    // 0x80000005 is checked as vertex 5, while unmasked it would exceed any normal vertex count
    // and stop the run.
    for (uint k = 0; k < 5; ++k)
        if ((collision.narrow_phase_list_ef[p].indices[k] & 0x7FFFFFFFu) >= vertex_count)
            nuvra::log_fatal("Finalized PRP EF pair {} references a vertex outside {} vertices.", p, vertex_count);
}

// Holds a copy of the reported values, needed because finalisation overwrites the record in place
// and the old numbers would otherwise be lost.
struct FinalizeSnapshot {
    uint hit_count = 0;
    uint covered = 0;
    float coverage = 0.0f;
    float depth = 0.0f;
    float objective = 0.0f;
    float cost = 0.0f;
};

// The hit count is a separate argument because the "before" snapshot uses the real list length,
// while the record's own hit_count is only set to that length later. The initialiser is
// positional, so its order must follow the struct's members.
FinalizeSnapshot snapshot(const PRPMinContourHitInfo &r, uint hit_count) {
    return FinalizeSnapshot{hit_count, r.covered_anchor_count, r.contour_coverage, r.depth, r.objective, r.cost};
}

// The one boundary count, taken from the current anchors, is printed as the denominator on both
// sides. The coverage in brackets is the stored value and is not recomputed from it, so the
// earlier pair of numbers need not agree.
void report_finalize(SceneParams &params, uint c, const FinalizeSnapshot &pre, const FinalizeSnapshot &post,
                     uint boundary) {
    nuvra::log_info("  [Finalize response evaluation] Contour {}: hits {} -> {}, coverage {}/{} ({:.6f}) -> {}/{} "
                    "({:.6f}), depth {:.6e} -> {:.6e}, objective {:.6e} -> {:.6e}, cost {:.6e} -> {:.6e}.",
                    c, pre.hit_count, post.hit_count, pre.covered, boundary, pre.coverage, post.covered, boundary,
                    post.coverage, pre.depth, post.depth, pre.objective, post.objective, pre.cost, post.cost);
    // Contour 4 gives keys such as "prp.c4.finalize.pre_hit_count". The key carries no pass
    // number, so finalising the same contour again overwrites its entries.
    const std::string prefix = "prp.c" + std::to_string(c) + ".finalize.";
    params.uint_stats[prefix + "pre_hit_count"] = pre.hit_count;
    params.uint_stats[prefix + "post_hit_count"] = post.hit_count;
    params.uint_stats[prefix + "pre_covered_anchor_count"] = pre.covered;
    params.uint_stats[prefix + "post_covered_anchor_count"] = post.covered;
    params.float_stats[prefix + "pre_contour_coverage"] = pre.coverage;
    params.float_stats[prefix + "post_contour_coverage"] = post.coverage;
    params.float_stats[prefix + "pre_penetration_depth"] = pre.depth;
    params.float_stats[prefix + "post_penetration_depth"] = post.depth;
    params.float_stats[prefix + "pre_penetration_objective"] = pre.objective;
    params.float_stats[prefix + "post_penetration_objective"] = post.objective;
    params.float_stats[prefix + "pre_displacement_cost"] = pre.cost;
    params.float_stats[prefix + "post_displacement_cost"] = post.cost;
}

}  // namespace

// Works on each record in place, in an order that matters: check the hit vertices, score the hits,
// mark their vertices, count the covered anchors, then derive the ratios that need both score and
// coverage.
void finalize_selected_best_hit_infos(std::vector<PRPMinContourHitInfo> &selected_hit_infos,
                                      const std::vector<PrpStandardContourRuntime> &runtimes,
                                      const std::vector<uint> &contours, const UntanglingData<std::vector> &untangling,
                                      const CollisionData<std::vector> &collision, const MeshData<std::vector> &mesh,
                                      const std::vector<float> &face_areas, const std::vector<float> &edge_areas,
                                      const std::vector<float> &vertex_areas, const std::vector<float3> &face_normals,
                                      const std::vector<float3> &edge_normals,
                                      const std::vector<float3> &vertex_normals) {
    const uint V = mesh.num_verts;
    for (uint c : contours) {
        if (c >= selected_hit_infos.size() || c >= runtimes.size()) continue;
        PRPMinContourHitInfo &R = selected_hit_infos[c];
        // A terminal record skips all checks below, so it must carry no hits; otherwise unchecked
        // ones could reach constraint construction.
        if (R.terminal) {
            if (!R.hits.empty())
                nuvra::log_fatal("PRP no-response contour {} unexpectedly contains {} materialized Hits.", c,
                                 R.hits.size());
            continue;
        }
        const FinalizeSnapshot pre = snapshot(R, uint(R.hits.size()));
        // Checked before the evaluation, which reads the same vertices.
        for (const PRPHitRecord &hit : R.hits) check_finalized_hit(hit, V);

        // All five scores come from this single evaluation of the final list, so they agree with
        // one another whatever the search stored before.
        const HitListEvaluation e = evaluate_contour_hit_list_parallel(R.hits, face_areas, edge_areas, vertex_areas,
                                                                       mesh.sa_vert_mass, face_normals, edge_normals,
                                                                       vertex_normals);
        R.depth = e.depth;
        R.volume = e.volume;
        R.objective = e.objective;
        R.area = e.area;
        R.cost = e.cost;
        R.hit_count = uint(R.hits.size());

        // One byte per mesh vertex for each side, so 100,000 vertices take 200,000 bytes. The
        // arrays are created anew for each contour, because marks left by another contour's hits
        // would count anchors as covered that this one does not reach.
        std::vector<uint8_t> marks[2] = {std::vector<uint8_t>(V, 0), std::vector<uint8_t>(V, 0)};
        for (const PRPHitRecord &hit : R.hits) mark_hit_vertices(hit, marks);
        const std::vector<uint> &anchors = runtimes[c].ef_pairs;
        // All anchors are checked before counting starts, since the count works from the same pair
        // ids and vertex marks.
        for (uint p : anchors) check_finalized_anchor(p, untangling, collision, V);
        R.boundary_anchor_count = uint(anchors.size());
        R.covered_anchor_count = count_covered_anchors(anchors, marks, untangling, collision);
        // Six covered anchors out of eight give 0.75. The casts prevent integer division, which
        // would give 0, and the empty case avoids 0/0, which would be NaN.
        R.contour_coverage =
            anchors.empty() ? 0.0f : float(R.covered_anchor_count) / float(R.boundary_anchor_count);
        // Must follow the updates of both objective and coverage, or it would mix old and new
        // values.
        R.normalized_objective = prp_normalized_objective(R.objective, R.contour_coverage);
        // A cost of 0.12 over 6 covered anchors gives 0.02. With none covered, infinity makes the
        // record compare worse than any finite cost, and a zero cost does not turn into NaN.
        R.cost_per_covered_anchor = R.covered_anchor_count > 0 ? R.cost / float(R.covered_anchor_count)
                                                               : std::numeric_limits<float>::infinity();

        SceneParams &params = get_scene_params();
        // The second snapshot is taken only after every reported field has been updated, and only
        // when the report is wanted.
        if (params.prp_debug) report_finalize(params, c, pre, snapshot(R, R.hit_count), R.boundary_anchor_count);
    }
}

}  // namespace tolv
