/*
 * Flattens the results of the direction search into named flags, counters and floats that are
 * looked up by string key. A record builds a prefix such as "prp.c2.combo5.eval.", and a KeyWriter
 * appends the metric name and stores the value in one of three maps it holds by reference. The two
 * per-combo entry points share record_combo_metrics, and record_prp_contour_statistics calls both
 * for each direction of a contour. That function writes to the maps its caller passes in but reads
 * its settings from the global scene parameters, while record_prp_contour_metrics writes straight
 * into the scene parameters' maps.
 */
#include "Solver/CollisionDetector/Untangling/PRP/debug_stats.h"

#include <algorithm>

#include "Application/scene_params.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Writes under one prefix; flag_and_count writes a flag and its 0/1 counter twin.
struct KeyWriter {
    // Holds references, so the const methods below can still write, and the maps must outlive the
    // writer.
    PRPDebugStatsRef stats;
    std::string prefix;

    // Plain concatenation with no separator added, so a prefix has to end with its own dot.
    std::string key(std::string_view name) const {
        std::string k = prefix;
        k += name;
        return k;
    }
    void flag(std::string_view name, bool v) const { stats.bool_stats[key(name)] = v; }
    void count(std::string_view name, uint32_t v) const { stats.uint_stats[key(name)] = v; }
    void real(std::string_view name, float v) const { stats.float_stats[key(name)] = v; }
    // Both writes use the same key without clashing, because flags and counters live in different
    // maps.
    void flag_and_count(std::string_view name, bool v) const {
        flag(name, v);
        count(name, v ? 1u : 0u);
    }
};

std::string contour_prefix(uint32_t contour) { return "prp.c" + std::to_string(contour) + "."; }

std::string combo_prefix(uint32_t contour, uint32_t combination) {
    return "prp.c" + std::to_string(contour) + ".combo" + std::to_string(combination) + ".";
}

void record_combo_metrics(uint32_t contour, uint32_t combination, std::string_view stage,
                          const PRPMinContourHitInfo &info, bool present, PRPDebugStatsRef stats) {
    std::string prefix = combo_prefix(contour, combination);
    prefix += stage;
    prefix += '.';
    const KeyWriter w{stats, std::move(prefix)};
    // An absent combo is reported as having no valid hits, whatever its info still holds.
    const bool valid = present && is_eligible_hit_info(info);
    w.flag("present", present);
    w.flag("has_valid_hits", valid);
    w.count("present", present ? 1u : 0u);
    w.count("has_valid_hits", valid ? 1u : 0u);
    // Keys from an earlier record of this combo and stage stay in the maps after this return, so a
    // reader has to check "present" before using the other metrics.
    if (!present) return;
    w.count("hit_count", info.hit_count);
    w.count("unculled_hit_count", info.unculled);
    w.count("opt_iter_count", info.opt_iter_count);
    w.count("opt_accepted_count", info.opt_accepted_count);
    w.flag_and_count("self_collision_flipped", info.self_collision_flipped);
    w.real("penetration_depth", info.depth);
    w.real("penetration_volume", info.volume);
    w.real("penetration_objective", info.objective);
    // The same value as "penetration_objective", kept under a second key; a change to one has to
    // be made to both.
    w.real("response_objective", info.objective);
    w.real("displacement_cost", info.cost);
    w.count("covered_anchor_count", info.covered_anchor_count);
    w.count("boundary_anchor_count", info.boundary_anchor_count);
    w.flag("response_eligible", info.eligible);
    w.flag("frontier_converged", info.frontier_converged);
    w.flag("full_mesh_evaluated", info.full_mesh_evaluated);
    // Without the zero test, a contour with no boundary anchors would compare 0 == 0 and count as
    // fully covered. With 12 boundary anchors, 12 covered gives true and 11 gives false.
    w.flag("full_contour_coverage",
           info.boundary_anchor_count != 0 && info.covered_anchor_count == info.boundary_anchor_count);
    w.count("expansion_level_count", info.expansion_level_count);
    w.count("evaluated_kring_src", info.kring_src);
    w.count("evaluated_kring_dst", info.kring_dst);
    w.count("max_frontier_hop_src", info.max_frontier_hop_src);
    w.count("max_frontier_hop_dst", info.max_frontier_hop_dst);
    w.real("best_direction.x", info.sep_dir.x);
    w.real("best_direction.y", info.sep_dir.y);
    w.real("best_direction.z", info.sep_dir.z);
}

}  // namespace

PRPDebugStatsRef PRPDebugStatsRef::of(SceneParams &params) {
    return PRPDebugStatsRef(params.bool_stats, params.uint_stats, params.float_stats);
}

void record_prp_combo_eval_metrics(uint32_t contour, uint32_t combination, std::string_view stage,
                                   const PRPMinContourHitInfo &info, bool present, PRPDebugStatsRef stats) {
    record_combo_metrics(contour, combination, stage, info, present, stats);
}

void record_prp_combo_opt_eval_metrics(uint32_t contour, uint32_t combination, std::string_view stage,
                                       const PRPMinContourHitInfo &info, bool present, PRPDebugStatsRef stats) {
    record_combo_metrics(contour, combination, stage, info, present, stats);
}

// The size check comes before any write, so the loops below can index the hit infos and evaluated
// flags without further tests. The prp_debug test comes first, so a mismatch goes unnoticed while
// debugging is off.
void record_prp_contour_statistics(const PrpStandardContourRuntime &runtime, PRPDebugStatsRef stats) {
    const SceneParams &params = get_scene_params();
    if (!params.prp_debug) return;
    const uint32_t contour = runtime.contour_idx;
    const size_t combos = runtime.combo_dirs.size();
    if (runtime.combo_hit_infos.size() < combos || runtime.combo_evaluated.size() < combos)
        nuvra::log_fatal("record_prp_contour_statistics: contour {} has {} directions but {} hit infos and {} "
                         "evaluated flags.",
                         contour, combos, runtime.combo_hit_infos.size(), runtime.combo_evaluated.size());

    const KeyWriter c{stats, contour_prefix(contour)};
    c.count("combo_count", uint32_t(combos));

    // Prefixes nest by extending the parent's string: for contour 4 this one is
    // "prp.c4.intrinsic_contour_side_candidates.", and side 1 below adds "role1.".
    const KeyWriter s{stats, c.prefix + "intrinsic_contour_side_candidates."};
    s.flag("use_rest_geodesic_distance", params.PRP_use_rest_geodesic_distance_for_intrinsic_candidates);
    s.flag("use_blended_coordinates", params.PRP_use_blended_intrinsic_coordinates);
    s.real("blend_weight", params.PRP_intrinsic_blend_weight);
    s.flag("enabled", params.PRP_use_intrinsic_contour_side_candidates);
    // "enabled" is the setting and "applied" is what happened on this contour, so the two can
    // differ.
    s.flag("applied", runtime.intrinsic_applied);
    s.count("enabled", params.PRP_use_intrinsic_contour_side_candidates ? 1u : 0u);
    s.count("applied", runtime.intrinsic_applied ? 1u : 0u);
    s.flag_and_count("use_deformed_boundary_distance", params.PRP_use_deformed_boundary_distance_for_intrinsic_candidates);
    // The two sides are folded into one range: the smaller of the minima here, the larger of the
    // maxima next.
    s.real("min_boundary_separation", std::min(runtime.min_boundary_separation[0], runtime.min_boundary_separation[1]));
    s.real("max_boundary_separation", std::max(runtime.max_boundary_separation[0], runtime.max_boundary_separation[1]));

    for (uint32_t side = 0; side < 2; ++side) {
        const KeyWriter r{stats, s.prefix + "role" + std::to_string(side) + "."};
        r.count("vertex_count_before", runtime.vertex_count_before[side]);
        r.count("edge_count_before", runtime.edge_count_before[side]);
        r.count("face_count_before", runtime.face_count_before[side]);
        // The "before" counts were stored in the runtime earlier, while the "after" counts are the
        // current sizes of the ring lists. Recording has to happen while those lists still hold
        // the final selection.
        r.count("vertex_count_after", uint32_t(runtime.ring_vertices[side].size()));
        r.count("edge_count_after", uint32_t(runtime.ring_edges[side].size()));
        r.count("face_count_after", uint32_t(runtime.ring_faces[side].size()));
        // The number of queries is the number of cache entries. With 8 entries of which 2 were
        // shortened, the ratio below is 0.25; with none it is 0 instead of a division by zero.
        const uint32_t q = uint32_t(runtime.deformed_distance_cache[side].size());
        const uint32_t shortened = uint32_t(runtime.deformed_distance_shortened[side].size());
        r.count("deformed_distance_query_count", q);
        r.count("deformed_distance_shortened_count", shortened);
        // Without a query the minimum still holds its start value (the largest float).
        r.real("deformed_distance_shortened_ratio", q > 0 ? float(shortened) / float(q) : 0.0f);
        r.real("deformed_distance_min", q > 0 ? runtime.deformed_distance_min[side] : 0.0f);
        r.real("deformed_distance_max", q > 0 ? runtime.deformed_distance_max[side] : 0.0f);
    }

    for (uint32_t k = 0; k < combos; ++k) {
        const PRPMinContourHitInfo &info = runtime.combo_hit_infos[k];
        const KeyWriter w{stats, combo_prefix(contour, k)};
        // A combo counts as selected once the direction search has tried at least one step on it,
        // since the search stores its iteration count in the info after accepted and rejected
        // steps alike.
        w.flag_and_count("opt_selected", info.opt_iter_count != 0);
        w.count("opt_iter_count", info.opt_iter_count);
        w.count("opt_accepted_count", info.opt_accepted_count);
        // objective_pruned is not part of the size check above, so a list that is empty or too
        // short reads as "not pruned".
        w.flag_and_count("objective_pruned", k < runtime.objective_pruned.size() && runtime.objective_pruned[k] != 0);
        record_prp_combo_eval_metrics(contour, k, "eval", info, runtime.combo_evaluated[k] != 0, stats);
        // Both stages are fed the same info. "opt_eval" is present only after an accepted step,
        // and "eval" then shows the refined values too.
        record_prp_combo_opt_eval_metrics(contour, k, "opt_eval", info, info.opt_accepted_count != 0, stats);
    }
}

void record_prp_contour_metrics(uint32_t contour, const PRPMinContourHitInfo &info, float raycast_ms,
                                uint32_t ef_pair_count, int2 object_ids, int2 component_ids, int32_t contour_type) {
    // The destination is fixed here and prp_debug is not tested, so a call made with debugging off
    // would still fill the maps.
    const PRPDebugStatsRef stats = PRPDebugStatsRef::of(get_scene_params());
    const std::string base = "prp.c" + std::to_string(contour);
    const KeyWriter e{stats, base + ".eval."};
    e.count("best_combo", info.combo_idx);
    e.count("hit_count", info.hit_count);
    e.count("unculled_hit_count", info.unculled);
    e.real("penetration_depth", info.depth);
    e.real("penetration_volume", info.volume);
    e.real("penetration_objective", info.objective);
    e.real("response_objective", info.objective);
    e.real("coverage", info.contour_coverage);
    e.count("covered_anchor_count", info.covered_anchor_count);
    e.count("boundary_anchor_count", info.boundary_anchor_count);
    e.real("raycast_ms", raycast_ms);
    e.real("displacement_cost", info.cost);
    const KeyWriter m{stats, base + ".meta."};
    m.count("contour_ef_pair_count", ef_pair_count);
    // An unresolved id of -1 wraps to 4294967295 in the unsigned map.
    m.count("object_id0", uint32_t(object_ids.x));
    m.count("object_id1", uint32_t(object_ids.y));
    // Equal objects are not enough: the components must match and be resolved. Objects 3 and 3
    // with components 5 and 5 give true, while components -1 and -1 give false.
    m.flag("is_self_intersection",
           object_ids.x == object_ids.y && component_ids.x != -1 && component_ids.x == component_ids.y);
    const KeyWriter b{stats, base + "."};
    b.count("contour_type", uint32_t(contour_type));
    // These keys sit beside "eval." and "meta.", for example "prp.c2.opt.best_direction.x".
    b.real("opt.best_direction.x", info.sep_dir.x);
    b.real("opt.best_direction.y", info.sep_dir.y);
    b.real("opt.best_direction.z", info.sep_dir.z);
}

}  // namespace tolv
