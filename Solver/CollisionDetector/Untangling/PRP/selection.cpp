// Response selection of the PRP search.
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"

#include "Application/scene_params.h"
#include "nuvra/log.h"

namespace tolv {

void add_prp_counter(bool accumulate, std::unordered_map<std::string, uint> &stats, const std::string &key,
                     uint value) {
    if (accumulate)
        stats[key] += value;  // unsigned: wraps modulo 2^32
    else
        stats[key] = value;
}

// Plain writes rather than additions, so accumulating calls of select_runtime_best_results that
// follow sum their batches from 0.
void reset_prp_response_counters() {
    auto &stats = get_scene_params().uint_stats;
    add_prp_counter(false, stats, kPrpResponseContourCountKey, 0);
    add_prp_counter(false, stats, kPrpNoResponseContourCountKey, 0);
}

// Counts in two local variables and touches the shared counters once, after the loop; an index
// that makes at() throw therefore leaves both counters unwritten.
void select_runtime_best_results(std::vector<PRPMinContourHitInfo> &selected_hit_infos,
                                 std::vector<PRPDebugStats> &contour_statistics,
                                 const std::vector<PrpStandardContourRuntime> &runtimes,
                                 const std::vector<uint> &contours, bool accumulate) {
    uint responses = 0, no_responses = 0;
    for (uint c : contours) {
        const PrpStandardContourRuntime &r = runtimes.at(c);
        PRPMinContourHitInfo &selected = selected_hit_infos.at(c);
        const uint best = find_best_hit_info_index(r.combo_hit_infos);
        // The sentinel must be tested before best is used as an index into combo_hit_infos.
        if (best == kPrpNoBestHitInfo) {
            // The expansion records every contour it gave up on; a contour that reaches
            // here without that record gets no response either, but says so.
            if (!r.no_accepted_response)
                spdlog::warn("PRP contour {} has no selectable response without an explicit no-response terminal "
                             "state; it gets no response.",
                             r.contour_idx);
            // The flag is set after the reset, so nothing the reset writes can undo it.
            reset_min_contour_hit_info(selected, c);
            selected.terminal = true;
            ++no_responses;
        } else {
            const PRPMinContourHitInfo &x = r.combo_hit_infos[best];
            // Counted before the flip test, so a contour skipped as flipped still counts as a
            // response, and the two counts add up to contours.size(). With five contours, one
            // without an eligible combo and one flipped, the counters receive 4 and 1.
            ++responses;
            if (x.self_collision_flipped) {
                spdlog::warn("Contour {}, Optimal combo {} is self-collision flipped; skipping response injection "
                             "for this contour this iteration.",
                             c, x.combo_idx);
                reset_min_contour_hit_info(selected, c);
                selected.self_collision_flipped = true;
            } else {
                selected = x;
            }
        }
        // Statistics are optional: a contour beyond contour_statistics is passed over silently,
        // whereas the at() calls above throw for a bad index.
        if (get_scene_params().prp_debug && c < contour_statistics.size())
            record_prp_contour_statistics(r, contour_statistics[c]);
    }
    auto &stats = get_scene_params().uint_stats;
    add_prp_counter(accumulate, stats, kPrpResponseContourCountKey, responses);
    add_prp_counter(accumulate, stats, kPrpNoResponseContourCountKey, no_responses);
}

}  // namespace tolv
