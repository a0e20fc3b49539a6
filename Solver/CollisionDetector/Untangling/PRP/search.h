#pragma once
// The PRP search over candidate combos of every contour of a batch: the adaptive growth
// of the two candidate rings (k-ring expansion) and the trust-region refinement of each
// contour's best ray direction. Both reach the ray casting only through the driver's
// callbacks, so the CPU and the device driver share them.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

namespace tolv {

// Rebuilds the ring candidates of the listed contours for their current k_src, k_dst.
using PrpBuildCandidatesCallback = std::function<void(const std::vector<uint> &contours)>;
// Evaluates one combo for the listed contours. The result is indexed by contour index
// and must be longer than every listed index; entries of unlisted contours are ignored.
using PrpEvaluateCombosCallback = std::function<std::vector<PRPMinContourHitInfo>(
    const std::vector<uint> &contours, uint combo, bool use_ring_candidates)>;
// Re-evaluates the optimised combo of each listed contour with the direction now in
// its combo table (the drivers run the expansion again with first_pass false).
using PrpEvaluateDirectionsCallback =
    std::function<void(std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours)>;

// Levels an expansion may take before the contours still open give up.
inline constexpr uint kPrpMaxExpansionLevels = 65;

// Usable result: hits, a covered anchor, a finite objective and a positive finite
// coverage (the eligibility test without the eligible flag).
bool prp_hit_info_has_usable_result(const PRPMinContourHitInfo &info);

// The first ranking key of a hit info, its normalized objective (+inf when unusable).
inline float hit_info_objective(const PRPMinContourHitInfo &info) {
    return prp_normalized_objective(info.objective, info.contour_coverage);
}

// Grows the src and dst rings of every listed contour level by level (doubling, capped
// at the side's largest ring), re-evaluating every open combo at each level, until no
// combo of the contour is open: a combo closes when its result is eligible (usable and
// inside every ring that can still grow), when both rings are at their maximum, or when
// an eligible combo of its contour has a normalized objective no greater.
// A contour whose rings cannot grow any further while a combo is open, and the contours
// still open after kPrpMaxExpansionLevels levels, leave the search with a warning and
// expansion_finished false; they keep the eligible results found so far, and
// no_accepted_response is set when there is none.
// A contour index outside the runtime list, or outside the list evaluate_combos returns,
// throws std::out_of_range; an active combo outside the per-combo lists and an open combo
// left unevaluated are broken invariants and fatal.
void expand_adaptive_krings(std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                            bool first_pass, const PrpBuildCandidatesCallback &build_candidates,
                            const PrpEvaluateCombosCallback &evaluate_combos);

// Unnormalised geometric normal of a hit at the given positions: the face normal for VF
// and FV hits, the cross product of the two edges for EE hits (the offset between the two
// closest points when the edges are parallel), (0, 1, 0) for any other type.
float3 hit_geometric_normal(const PRPHitRecord &hit, const std::vector<float3> &positions);

// Smallest trust radius of the direction refinement: a rejection at it ends the contour's refinement.
inline constexpr float kPrpMinTrustRadius = 0.01f;

// Trust radius after one refinement trial of radius `radius`: a rejected trial halves it
// (down to kPrpMinTrustRadius); an accepted one doubles it (up to 1) when its objective
// gain exceeds 3/4 of the model's predicted gain, and keeps it otherwise.
inline float prp_next_trust_radius(float radius, bool accepted, float gain, float predicted_gain) {
    if (!accepted) return std::max(0.5f * radius, kPrpMinTrustRadius);
    if (predicted_gain > 1e-20f && gain / predicted_gain > 0.75f) return std::min(2.0f * radius, 1.0f);
    return radius;
}

// Refines the direction of each listed contour's best combo for `iterations` trust-region
// steps on the sphere of directions, on a quadratic model of the displacement cost of its
// hits; a trial direction is kept only when its re-evaluation ranks better, otherwise
// the direction, the hit info and the active combo list are restored. Reads the host
// masses (sa_vert_mass) and current positions (x_iter).
void optimize_best_directions(std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                              const MeshData<std::vector> &mesh, const SimulationData<std::vector> &sim,
                              uint iterations, const PrpEvaluateDirectionsCallback &evaluate_directions);

}  // namespace tolv
