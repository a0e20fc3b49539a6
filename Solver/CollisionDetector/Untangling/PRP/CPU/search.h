#pragma once
// Batched contour search of the CPU PRP driver: per batch of contours, the runtime
// records with their ray-casting hierarchies, the adaptive ring expansion over every
// combo, the direction optimisation, response selection, the pre-finalize merge capture
// and finalisation; after the last batch, suppression of touching contours.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/CPU/eval.h"
#include "Solver/CollisionDetector/Untangling/PRP/debug_stats.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"
#include "Solver/CollisionDetector/Untangling/PRP/search.h"
#include "Solver/Core/float_n.h"

namespace tolv {

// "[a, b, c]"; "[]" for an empty list.
std::string prp_bracket_list(const std::vector<uint32_t> &values);

// Per object, its element ids [prefix[m], prefix[m + 1]) in ascending order, made on
// first use. Entries never move once inserted.
struct PrpIdListCache {
    std::unordered_map<uint32_t, std::vector<uint32_t>> lists;
    std::mutex mutex;
};

// The object's id list, created on first use under the cache's lock. An object id
// outside the prefix array is fatal.
const std::vector<uint32_t> &cached_contour_slot(PrpIdListCache &cache, const std::vector<uint32_t> &prefix,
                                                 uint32_t object_id);

// The driver's working data the search reads and writes, all owned by the driver.
struct HostPrpSearchData {
    const CollisionData<std::vector> &collision;
    UntanglingData<std::vector> &untangling;
    const MeshData<std::vector> &mesh;
    const SimulationData<std::vector> &sim;
    const std::vector<std::vector<uint32_t>> &vertex_boundary_lists;
    const std::vector<float3> &face_normals;
    const std::vector<float3> &edge_normals;
    const std::vector<float3> &vertex_normals;
    std::vector<PRPMinContourHitInfo> &selected_hit_infos;  // per contour
    std::vector<PRPDebugStats> &contour_statistics;         // per contour with prp_debug, else empty
    std::vector<double> &contour_raycast_ms;                // per contour
    std::vector<uint32_t> &contour_ef_pair_counts;          // per contour
    std::vector<int2> &contour_object_ids;                  // per contour, side 0 then side 1
    std::vector<int2> &contour_component_ids;
    PrpIdListCache &face_id_cache;
    PrpIdListCache &edge_id_cache;
    RaycastBvhCache &dst_face_bvh_cache;
    RaycastBvhCache &dst_edge_bvh_cache;
    RaycastBvhCache &src_face_bvh_cache;
};

// Searches every contour below untangling_process_contours_count in batches of
// PRP_cpu_contour_batch_size contours (0 is fatal) and leaves the responses in
// selected_hit_infos.
void find_contours_hits_batched(HostPrpSearchData &data);

// Builds runtimes[contour] for the search: identity, side lists, directions, rings, and
// the three hierarchies from the caches.
void host_build_standard_runtime_contour(HostPrpSearchData &data, std::vector<PrpStandardContourRuntime> &runtimes,
                                         uint32_t contour);

// The expansion of the listed contours with callbacks bound to `runtimes`.
void host_evaluate_current_runtime_directions(HostPrpBatchContext &context,
                                              std::vector<PrpStandardContourRuntime> &runtimes,
                                              const std::vector<uint32_t> &contours, bool first_pass);

}  // namespace tolv
