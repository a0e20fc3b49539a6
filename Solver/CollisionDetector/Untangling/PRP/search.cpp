// Adaptive k-ring expansion of the PRP search.
#include "Solver/CollisionDetector/Untangling/PRP/search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "nuvra/log.h"

namespace tolv {

// The coverage comparisons also reject NaN, which fails > 0, and infinity, which exceeds FLT_MAX.
bool prp_hit_info_has_usable_result(const PRPMinContourHitInfo &info) {
    return !info.hits.empty() && info.covered_anchor_count > 0 && std::isfinite(info.objective) &&
           info.contour_coverage > 0.0f && info.contour_coverage <= FLT_MAX;
}

namespace {

// Ring size after one growth step: 0 -> 1, else doubled and capped at the side's maximum.
uint grown_ring_size(uint k, uint k_max) {
    // Zero needs its own step because doubling would leave it at zero. The product is taken in 64
    // bits so that a large k cannot wrap before the cap. With a maximum of 10, a ring of 3 grows
    // to 6 and then to 10.
    if (k == 0) return 1;
    return uint(std::min<uint64_t>(2ull * uint64_t(k), uint64_t(k_max)));
}

// Binary search requires active_combos to be in ascending order; in an unsorted list an active
// combo could be missed and not evaluated.
bool in_active_combos(const PrpStandardContourRuntime &r, uint combo) {
    return std::binary_search(r.active_combos.begin(), r.active_combos.end(), combo);
}

// Whether some active combo of the runtime holds an eligible result.
bool has_accepted_combo(const PrpStandardContourRuntime &r) {
    for (uint b : r.active_combos) {
        const PRPMinContourHitInfo &x = r.combo_hit_infos[b];
        if (x.eligible && prp_hit_info_has_usable_result(x)) return true;
    }
    return false;
}

// Takes a contour out of the search before all its combos closed.
void abandon_contour(PrpStandardContourRuntime &r) {
    // Stored hit infos are left alone, so an eligible result from an earlier level still counts as
    // a response.
    r.expansion_finished = false;
    r.no_accepted_response = !has_accepted_combo(r);
}

// Restarts a contour from its initial ring sizes, so the expansion can be run again on the same
// runtime. Only active combos are reset; the slots of the others keep their earlier contents.
void prepare_contour(PrpStandardContourRuntime &r, uint c) {
    for (int s = 0; s < 2; ++s) {
        r.ring_vertices[s].clear();
        r.ring_edges[s].clear();
        r.ring_faces[s].clear();
    }
    r.k_src = r.k_src_initial;
    r.k_dst = r.k_dst_initial;
    r.expansion_finished = false;
    r.no_accepted_response = false;
    for (uint b : r.active_combos) {
        // Later steps index these lists by combo without checking, so this check has to cover each
        // of them.
        if (b >= r.combo_dirs.size() || b >= r.combo_done.size() || b >= r.objective_pruned.size() ||
            b >= r.combo_hit_infos.size() || b >= r.combo_evaluated.size())
            nuvra::log_fatal("Invalid PRP combo {} for contour {}.", b, c);
        r.combo_done[b] = 0;
        r.objective_pruned[b] = 0;
        r.combo_evaluated[b] = 0;
        reset_min_contour_hit_info(r.combo_hit_infos[b], 0);
    }
}

// Stores one combo's evaluation of contour c at the given level.
void record_evaluation(PrpStandardContourRuntime &r, uint c, uint j, uint level, PRPMinContourHitInfo &x,
                       bool debug) {
    x.contour_idx = c;
    x.combo_idx = j;
    x.expansion_level_count = level + 1;
    const bool src_full = r.k_src >= r.k_src_max;
    const bool dst_full = r.k_dst >= r.k_dst_max;
    x.full_mesh_evaluated = src_full && dst_full;
    // A frontier hop equal to the ring size means the result touches the ring's edge and a larger
    // ring could change it. With k_src 4 and a maximum of 16, hop 3 passes and hop 4 does not;
    // once k_src is 16, the hop no longer matters.
    x.eligible = prp_hit_info_has_usable_result(x) && (src_full || x.max_frontier_hop_src < r.k_src) &&
                 (dst_full || x.max_frontier_hop_dst < r.k_dst);
    // With both rings at their maximum the combo closes even without a usable result, since there
    // is nothing left to grow.
    r.combo_done[j] = x.eligible ? 1 : uint8_t(x.full_mesh_evaluated);
    r.combo_evaluated[j] = 1;
    if (debug) {
        auto &stats = get_scene_params().uint_stats;
        const std::string p = fmt::format("prp.c{}.combo{}.range{}.", c, j, level);
        stats[p + "k_src"] = r.k_src;
        stats[p + "k_dst"] = r.k_dst;
        stats[p + "raw_hits"] = x.unculled;
        stats[p + "kept_hits"] = x.hit_count;
        stats[p + "covered_anchors"] = x.covered_anchor_count;
        stats[p + "anchors"] = x.boundary_anchor_count;
    }
    PRPMinContourHitInfo &slot = r.combo_hit_infos[j];
    // Moves the hits out of the caller's result, so the debug values above must be read before
    // this.
    slot = std::move(x);
    x.hits.clear();
}

// Prunes the combos that cannot beat the contour's best eligible combo and decides which
// sides grow. Returns false when the contour leaves the search (finished or stalled).
bool advance_contour(PrpStandardContourRuntime &r, uint c) {
    float best = std::numeric_limits<float>::infinity();
    bool found = false;
    for (uint b : r.active_combos) {
        const PRPMinContourHitInfo &x = r.combo_hit_infos[b];
        if (x.eligible && prp_hit_info_has_usable_result(x)) {
            found = true;
            best = std::min(best, hit_info_objective(x));
        }
    }
    // Without the found guard, best would still be infinite and unusable combos, whose objective
    // is also infinite, would be pruned before they could grow. Ties are pruned too: with best
    // 2.0, an open combo at 2.0 is dropped and one at 1.9 stays.
    if (found)
        for (uint b : r.active_combos)
            if (!r.combo_done[b] && r.combo_evaluated[b] && hit_info_objective(r.combo_hit_infos[b]) >= best)
                r.objective_pruned[b] = 1;

    bool open = false, grow_src = false, grow_dst = false;
    for (uint b : r.active_combos) {
        // Combo flags start at 0 in prepare_contour, so this catches an active combo that no level
        // has evaluated.
        if (!r.combo_evaluated[b]) nuvra::log_fatal("PRP contour {} combo {} was not evaluated.", c, b);
        if (r.combo_done[b] || r.objective_pruned[b]) continue;
        open = true;
        const PRPMinContourHitInfo &x = r.combo_hit_infos[b];
        const bool usable = prp_hit_info_has_usable_result(x);
        // Mirrors the eligibility test: an unusable result asks both sides to grow, a usable one
        // only the side whose frontier reached its ring. With rings 4/2 and hops 4/1, src grows to
        // 8 if its maximum allows and dst stays at 2. One open combo is enough to grow the ring
        // its whole contour shares.
        if (r.k_src < r.k_src_max && (!usable || x.max_frontier_hop_src >= r.k_src)) grow_src = true;
        if (r.k_dst < r.k_dst_max && (!usable || x.max_frontier_hop_dst >= r.k_dst)) grow_dst = true;
    }
    if (!open) {
        r.expansion_finished = true;
        r.no_accepted_response = !found;
        return false;
    }
    const uint new_src = grow_src ? grown_ring_size(r.k_src, r.k_src_max) : r.k_src;
    const uint new_dst = grow_dst ? grown_ring_size(r.k_dst, r.k_dst_max) : r.k_dst;
    if (new_src <= r.k_src && new_dst <= r.k_dst) {
        // The rings cannot grow although a combo is open: the contour keeps what it found.
        spdlog::warn("PRP expansion stalled for contour {} at k {}/{}; it keeps the responses found so far.", c,
                     r.k_src, r.k_dst);
        abandon_contour(r);
        return false;
    }
    // The new sizes take effect at the next build_candidates call, which has to come before the
    // next evaluation.
    r.k_src = new_src;
    r.k_dst = new_dst;
    return true;
}

}  // namespace

// Each level rebuilds candidates, evaluates combo by combo across the contours that still need it,
// and then lets advance_contour decide who continues. The contour list must not repeat an index:
// record_evaluation empties the result it stores, so a second visit would overwrite it with one
// that has no hits. first_pass only affects the closing debug report.
void expand_adaptive_krings(std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                            bool first_pass, const PrpBuildCandidatesCallback &build_candidates,
                            const PrpEvaluateCombosCallback &evaluate_combos) {
    const bool debug = get_scene_params().prp_debug;
    size_t combo_count = 0;
    for (uint c : contours) {
        // The checked access here covers the unchecked runtimes[c] accesses below, which use the
        // same indices.
        PrpStandardContourRuntime &r = runtimes.at(c);
        prepare_contour(r, c);
        combo_count = std::max(combo_count, r.combo_dirs.size());
    }

    std::vector<uint> active = contours;
    std::vector<uint> next;
    std::vector<uint> listed;
    for (uint level = 0; !active.empty(); ++level) {
        // Tested before any work, so the last level that runs is kPrpMaxExpansionLevels - 1.
        if (level >= kPrpMaxExpansionLevels) {
            spdlog::warn("PRP expansion exceeded {} levels for contours [{}]; they keep the responses found so far.",
                         kPrpMaxExpansionLevels, fmt::join(active, ", "));
            for (uint c : active) abandon_contour(runtimes[c]);
            break;
        }
        build_candidates(active);
        for (uint j = 0; j < combo_count; ++j) {
            listed.clear();
            for (uint c : active) {
                const PrpStandardContourRuntime &r = runtimes[c];
                // Membership is tested first because combo_count is the largest table size in the
                // batch; for a contour with a shorter table, j may lie beyond its flag lists.
                if (in_active_combos(r, j) && !r.combo_done[j] && !r.objective_pruned[j]) listed.push_back(c);
            }
            if (listed.empty()) continue;
            std::vector<PRPMinContourHitInfo> results = evaluate_combos(listed, j, true);
            // Results are looked up by contour index, not by position in listed.
            for (uint c : listed) record_evaluation(runtimes[c], c, j, level, results.at(c), debug);
        }
        next.clear();
        // Advancing waits until the level's combos are all recorded, because pruning compares them
        // with each other.
        for (uint c : active)
            if (advance_contour(runtimes[c], c)) next.push_back(c);
        active.swap(next);
    }

    if (!first_pass || !debug) return;
    for (uint c : contours) {
        const std::vector<PRPMinContourHitInfo> &infos = runtimes[c].combo_hit_infos;
        const uint best = find_best_hit_info_index(infos);
        if (best == kPrpNoBestHitInfo) {
            spdlog::info("Contour {}: no usable Cluster Culling response.", c);
            continue;
        }
        const PRPMinContourHitInfo &x = infos[best];
        spdlog::info("Contour {}: combo {}, k {}/{}, hits {}, coverage {}/{}, objective {}.", c, x.combo_idx,
                     x.kring_src, x.kring_dst, x.hit_count, x.covered_anchor_count, x.boundary_anchor_count,
                     hit_info_objective(x));
    }
}

}  // namespace tolv
