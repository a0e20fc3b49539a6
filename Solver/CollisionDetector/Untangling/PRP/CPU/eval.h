#pragma once
// Evaluation of one candidate combo for the contours of a batch on the CPU: rays from the
// src side of each contour against its dst side (VF, EE) and back (FV) along the combo's
// direction, all hits of the call packed into one array, boundary-adjacency marking, hit
// adjacency, cluster culling and the evaluation of each contour's kept hits.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/hit_adjacency.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace tolv {

// The VF and EE hits of each contour's last evaluation of a combo, with what they were
// cast against. A ray's hits depend only on its source element and on the key (target
// hierarchy, target hop table and limit, direction): when the key is unchanged, the next
// evaluation of the combo casts only the elements its ring gained and merges the hits it
// keeps in ring order, which gives exactly the hits a full cast gives. Valid for one
// expansion call (the keys hold addresses of the call's runtimes and hierarchies).
struct PrpRayReuseEntry {
    const void *tree = nullptr;
    const std::vector<uint32_t> *hops = nullptr;
    uint32_t max_hop = 0;
    float4 direction{0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<uint32_t> sources;   // ascending source elements of the cast
    std::vector<PRPHitRecord> hits;  // their hits in source order
};
struct PrpRayReuseCache {
    // By (contour << 32) | combo: the VF entry, then the EE entry.
    std::unordered_map<uint64_t, std::array<PrpRayReuseEntry, 2>> entries;
};

// The per-hit arrays of one evaluation, kept between the evaluations of a driver call so
// that their storage (and each hit's adjacency list) is reused instead of reallocated.
struct PrpEvalScratch {
    std::vector<PRPHitRecord> packed_hits;
    std::vector<uint32_t> hit_contour;
    std::vector<uint8_t> hit_boundary_adjacent, hit_kept;
    std::vector<int32_t> hit_cluster_id;
    std::vector<std::vector<uint32_t>> hit_adjacency;
};

// What the batched contour search prepares once per driver call and every evaluation of
// the call reads. All members are references to data the driver owns; the buckets are
// scratch that every evaluation leaves empty.
struct HostPrpBatchContext {
    const uint32_t &contour_count;                              // length of each result
    const MeshData<std::vector> &mesh;
    const SimulationData<std::vector> &sim;                     // current positions
    const std::vector<std::vector<uint32_t>> &vertex_boundary_lists;  // per vertex, ascending contour-side ids
    PrpHitBuckets &buckets;                                     // hit adjacency scratch
    const std::vector<float3> &face_normals;
    const std::vector<float3> &edge_normals;
    const UntanglingData<std::vector> &untangling;
    const CollisionData<std::vector> &collision;
    const std::vector<float> &face_areas;
    const std::vector<float> &edge_areas;
    const std::vector<float> &vertex_areas;
    const std::vector<float3> &vertex_normals;
    std::vector<double> &contour_raycast_ms;                    // per contour, accumulated
    // Hierarchies over the candidate lists the rays target, kept for the driver call (keyed
    // by the lists); null: each evaluation builds its own.
    RaycastBvhCache *candidate_hierarchies = nullptr;
    // Hits kept between the evaluations of one expansion; null: every evaluation casts all rays.
    PrpRayReuseCache *ray_reuse = nullptr;
    // Per-hit storage shared by the call's evaluations; null: each evaluation allocates its own.
    PrpEvalScratch *scratch = nullptr;
};

// Evaluates combo `combo` of every listed contour (indices into runtimes; any order, each
// at most once). Returns contour_count records indexed by contour index; only the listed
// contours' records are written, the rest keep their defaults. With use_ring_candidates
// the rays use the contours' ring candidates and hop limits, otherwise the complete side
// lists. Every ray walks a hierarchy over only the faces or edges its contour targets.
// The call's time is spread evenly over the listed contours' ray-cast times.
std::vector<PRPMinContourHitInfo> evaluate_batched_contours_of_single_combo(
    HostPrpBatchContext &context, const std::vector<PrpStandardContourRuntime> &runtimes,
    const std::vector<uint32_t> &contours, uint32_t combo, bool use_ring_candidates);

// Whether a hit of contour `contour` runs from vertices on the contour's boundary on the
// hit's source side to vertices on its boundary on the other side.
bool in_candidate_lists(const PRPHitRecord &hit, const std::vector<std::vector<uint32_t>> &vertex_boundary_lists,
                        uint32_t contour);

}  // namespace tolv
