#pragma once
// Response selection of the PRP search: per contour, the best eligible combo becomes the
// contour's response for this Newton iteration, a self-collision-flipped optimum is
// skipped, and a contour without any eligible combo gets the no-response terminal state.
// The outcomes are counted in the scene parameters' counters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/debug_stats.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"

namespace tolv {

// find_best_hit_info_index without an eligible record.
inline constexpr uint kPrpNoBestHitInfo = 0xFFFFFFFFu;

inline constexpr const char *kPrpResponseContourCountKey = "prp_response_contour_count";
inline constexpr const char *kPrpNoResponseContourCountKey = "prp_no_response_contour_count";

// accumulate: stats[key] += value (wrapping, created with 0); else stats[key] = value.
void add_prp_counter(bool accumulate, std::unordered_map<std::string, uint> &stats, const std::string &key,
                     uint value);

// Sets both response counters to 0. The drivers call it at the start of every call, so a
// call that selects nothing (no batch) does not leave the previous call's counts.
void reset_prp_response_counters();

// For every contour c of `contours`, in order, writes selected_hit_infos[c]: a copy of the
// best eligible combo of runtimes[c] (with its hits); the skipped record (reset, flag
// self_collision_flipped) when that combo is self-collision flipped; the no-response
// record (reset, flag terminal) when no combo is eligible. A contour without an eligible
// combo whose expansion did not record no_accepted_response gets the no-response record
// with a warning. With prp_debug set, each contour's statistics go to
// contour_statistics[c] when c is inside that list. Then adds (accumulate)
// or writes the two counts to the scene parameters' counters. Every index of `contours`
// must be valid in selected_hit_infos and in runtimes.
void select_runtime_best_results(std::vector<PRPMinContourHitInfo> &selected_hit_infos,
                                 std::vector<PRPDebugStats> &contour_statistics,
                                 const std::vector<PrpStandardContourRuntime> &runtimes,
                                 const std::vector<uint> &contours, bool accumulate);

// Determinism fingerprints of a list of hit infos, the same on both drivers: "P4a_eval_scalars",
// one "P4f_<field>" per field, "P4b_eval_hitlists" and "P4c_canonical_hitsets".
std::vector<std::pair<std::string, uint64_t>> prp_selection_hashes(const std::vector<PRPMinContourHitInfo> &infos);

}  // namespace tolv
