#pragma once
// Cluster culling of one CPU combo evaluation: per contour slot, the hits connected
// through the hit adjacency form clusters; only clusters that reach the contour's
// boundary are candidates, and of those the one that anchors the most EF pairs (then
// the larger, then the one with the smallest cluster key) is kept.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace tolv {

// The read-only inputs shared by all slots of one evaluation. runtimes is indexed by
// contour index; hit_boundary_adjacent and hit_adjacency by packed-hit index.
struct PrpClusterCullingInput {
    const std::vector<PRPHitRecord> &packed_hits;
    const std::vector<uint8_t> &hit_boundary_adjacent;
    const std::vector<std::vector<uint32_t>> &hit_adjacency;
    const std::vector<PrpStandardContourRuntime> &runtimes;
    const UntanglingData<std::vector> &untangling;
    const CollisionData<std::vector> &collision;
    uint32_t num_verts;
};

// (type code << 62) | ((source_id & 0x3FFFFFFF) << 31) | (target_id & 0x7FFFFFFF), type
// code 0 for VF, 1 for EE, 2 for any other type.
constexpr uint64_t prp_cluster_key(const PRPHitRecord &h) {
    const uint64_t c = h.hit_type == PRPHitRecord::VF ? 0u : h.hit_type == PRPHitRecord::EE ? 1u : 2u;
    return (c << 62) | (uint64_t(h.source_id & 0x3FFFFFFFu) << 31) | uint64_t(h.target_id & 0x7FFFFFFFu);
}

// Culls the slot of hits [slot_offset, slot_offset + slot_count) of contour `contour`:
// hit_cluster_id gets each candidate cluster's index among the slot's candidates (other
// hits keep -1) and hit_kept 1 for the hits of the selected cluster. Writes only the
// slot's own entries of the two outputs, which the caller prepared (-1 and 0).
void host_parallel_cluster_culling(const PrpClusterCullingInput &in, uint32_t slot_offset, uint32_t slot_count,
                                   uint32_t contour, std::vector<int32_t> &hit_cluster_id,
                                   std::vector<uint8_t> &hit_kept);

// Every slot in parallel, one slot per work item, under the profiler scope
// "parallel_cluster_culling".
void parallel_cluster_culling(const PrpClusterCullingInput &in, const std::vector<uint32_t> &slot_offset,
                              const std::vector<uint32_t> &slot_count, const std::vector<uint32_t> &slot_contour,
                              std::vector<int32_t> &hit_cluster_id, std::vector<uint8_t> &hit_kept);

}  // namespace tolv
