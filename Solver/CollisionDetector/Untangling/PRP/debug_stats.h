#pragma once
// Named PRP statistics: the per-contour statistics of the direction search and the metric
// records of candidate and selected responses. Keys are "prp.c<contour>." followed by
// dotted lower-case names; Python reads them from the scene parameters' three maps.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"

namespace tolv {

struct SceneParams;

// A statistics triple: flags, counters, floats. A write replaces an earlier value under
// the same key; nothing is removed.
struct PRPDebugStats {
    std::unordered_map<std::string, bool> bool_stats;
    std::unordered_map<std::string, uint32_t> uint_stats;
    std::unordered_map<std::string, float> float_stats;
};

// Where the recorders write: a staging triple or the scene parameters' own three maps.
struct PRPDebugStatsRef {
    std::unordered_map<std::string, bool> &bool_stats;
    std::unordered_map<std::string, uint32_t> &uint_stats;
    std::unordered_map<std::string, float> &float_stats;

    PRPDebugStatsRef(PRPDebugStats &stats)  // NOLINT: implicit on purpose
        : bool_stats(stats.bool_stats), uint_stats(stats.uint_stats), float_stats(stats.float_stats) {}
    PRPDebugStatsRef(std::unordered_map<std::string, bool> &b, std::unordered_map<std::string, uint32_t> &u,
                     std::unordered_map<std::string, float> &f)
        : bool_stats(b), uint_stats(u), float_stats(f) {}
    // The scene parameters' maps.
    static PRPDebugStatsRef of(SceneParams &params);
};

// With prp_debug set: the contour's combo count, the intrinsic side-candidate settings
// and what the filter did on each side, the deformed boundary distances of each side,
// per combo its optimisation and pruning flags, and the "eval" and "opt_eval" metrics of
// every combo. Without prp_debug nothing is written. The runtime must hold a hit info
// and an evaluated flag for every direction (fatal otherwise).
void record_prp_contour_statistics(const PrpStandardContourRuntime &runtime, PRPDebugStatsRef stats);

// Metrics of one combo's hit info under "prp.c<contour>.combo<combination>.<stage>.":
// "present" and "has_valid_hits" always, everything else only when present.
void record_prp_combo_eval_metrics(uint32_t contour, uint32_t combination, std::string_view stage,
                                   const PRPMinContourHitInfo &info, bool present, PRPDebugStatsRef stats);
void record_prp_combo_opt_eval_metrics(uint32_t contour, uint32_t combination, std::string_view stage,
                                       const PRPMinContourHitInfo &info, bool present, PRPDebugStatsRef stats);

// The selected response of a contour and facts about the contour, written into the scene
// parameters' maps (the caller checks prp_debug). object_ids and component_ids hold side
// 0 then side 1, -1 while unresolved.
void record_prp_contour_metrics(uint32_t contour, const PRPMinContourHitInfo &info, float raycast_ms,
                                uint32_t ef_pair_count, int2 object_ids, int2 component_ids, int32_t contour_type);

}  // namespace tolv
