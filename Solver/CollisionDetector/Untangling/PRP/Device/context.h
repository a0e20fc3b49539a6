#pragma once
// Working state of one call of the device PRP driver and of one batched evaluation:
// the driver context that every device stage reads (data records, kernels, the stream,
// host normals and areas), the caches kept between batches of one call (static request
// tables, per-task boundary tables), and the batch state that the ray-casting stage
// hands to the later stages of evaluate_batched_combos.
//
// Task t of a batch is the t-th contour of the batch list (at most 32). P is T rounded up
// to a multiple of 256. "prp_total_counts" holds 7P + 8 words:
//   [0, P)        from word T + 1 on, the keyed table's counters and flags
//   [P, 2P)       per-task exact offsets (the raw ranges' starts)
//   [2P, 2P + 4)  kind counters of the exact filter (the scatter's dropped hits)
//   2P + 4        exact total, 2P + 5 exact overflow flag, 2P + 6 raw total
//   2P + 7 ...    five ranges of T words used by cluster culling
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh_data.h"
#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "nuvra/runtime.h"

namespace tolv {

inline constexpr uint kPrpBatchMaxTasks = 32;
// Forest of the per-task ray-casting hierarchies: a node's link is (left, right) for an
// internal node and (kPrpForestLeaf | first primitive position, primitive count) for a
// leaf; roots hold three entries per task (dst faces, dst edges, src faces), kPrpNoTree
// for an empty list.
inline constexpr uint kPrpForestLeaf = 0x80000000u;
inline constexpr uint kPrpNoTree = 0xFFFFFFFFu;
inline constexpr uint kPrpForestTreesPerTask = 3;

// Largest per-task raw hit capacity of one ray-casting attempt.
inline constexpr uint kPrpMaxTaskCapacity = 1u << 20;
inline constexpr uint kPrpMaxRaycastAttempts = 8;

// T rounded up to a multiple of 256.
inline uint prp_padded_task_count(uint T) { return (T + 255u) & ~255u; }

// Element offsets inside "prp_total_counts" for padded task count P.
struct PrpTotalCountsLayout {
    uint P = 0;
    uint exact_counts() const { return 0; }
    uint exact_offsets() const { return P; }
    uint kind_counters() const { return 2 * P; }
    uint exact_total() const { return 2 * P + 4; }
    uint exact_overflow() const { return 2 * P + 5; }
    uint raw_total() const { return 2 * P + 6; }
    uint culling_range(uint k) const { return 2 * P + 7 + k * P; }  // k in [0, 5)
    uint size() const { return 7 * P + 8; }
};

// Device and stream through which the named uploads go.
struct PrpUploader {
    nuvra::compute::Device &device;
    nuvra::compute::Stream &stream;
};

// Grow the named buffer to max(host.size(), 1) elements and record an upload of the whole
// host list into its first elements. The host list must stay alive and unchanged until
// the stream has run the upload.
void upload_named_uint_buffer(const PrpUploader &up, nuvra::compute::Buffer<uint> &buffer,
                              const std::vector<uint> &host, std::string_view name);
void upload_named_uint2_buffer(const PrpUploader &up, nuvra::compute::Buffer<uint2> &buffer,
                               const std::vector<uint2> &host, std::string_view name);
void upload_named_float_buffer(const PrpUploader &up, nuvra::compute::Buffer<float> &buffer,
                               const std::vector<float> &host, std::string_view name);
void upload_named_uint3_buffer(const PrpUploader &up, nuvra::compute::Buffer<uint3> &buffer,
                               const std::vector<uint3> &host, std::string_view name);

// What the static packing of a batch produced; lives for one driver call. The host tables
// are kept here (not only the request lists) because the uploads read them from the stream.
struct PrpStaticPackCache {
    bool valid = false;
    std::vector<uint64_t> signature;
    // Request lists: VF source vertices, EE source edges, FV target vertices, each with the
    // task index of every request.
    std::vector<uint> vf_src_ids, vf_task_ids;
    std::vector<uint> ee_src_ids, ee_task_ids;
    std::vector<uint> fv_dst_ids, fv_task_ids;
    // Per-task tables of the last static packing.
    std::vector<uint> task_contour_idx;
    std::vector<uint2> target_face_range, target_edge_range, source_face_range;
    std::vector<uint> src_face_prefix, src_face_ids;
    std::vector<uint> dst_face_prefix, dst_face_ids;
    std::vector<uint> dst_edge_prefix, dst_edge_ids;
    // Per-task hierarchies over the three target lists above, built with the host
    // hierarchy builder at the current positions, flattened (host lists and their buffers).
    std::vector<DevicePRPPrecomputeShaders::NodeBox> forest_boxes;
    std::vector<uint2> forest_links;
    std::vector<uint> forest_prims, forest_roots;
    nuvra::compute::Buffer<DevicePRPPrecomputeShaders::NodeBox> forest_box_buffer;
    nuvra::compute::Buffer<uint2> forest_link_buffer;
    nuvra::compute::Buffer<uint> forest_prim_buffer, forest_root_buffer;
    // Dynamic tables of the last batch: per-task projection minimum, per-EE-request sweep.
    std::vector<float> target_edge_proj_min;
    std::vector<float> ee_ray_max_dist;
    uint static_pack_count = 0;  // static packings run in this call
    // Downloads of the host evaluation (exact hit words, attributes, flags), kept over the
    // batches of a call so that their pages are touched once, not faulted in per batch.
    std::vector<uint2> eval_words;
    std::vector<float4> eval_attrs;
    std::vector<uint> eval_flags;
};

// Per-task edge-face and boundary tables of the last batch (built by the exact stage).
// key = 0xFFFFFFFF, then the batch's contour indices in task order.
struct PrpTaskTableCache {
    bool valid = false;
    std::vector<uint64_t> key;
    // Host lists of the last build, alive until the stream has consumed their uploads.
    std::vector<uint> ef_prefix;
    std::vector<uint3> ef_edges, ef_faces;
    std::vector<uint> boundary_hop_dense;
    std::vector<float> boundary_geom_dense;
    std::vector<uint> locality_max_hop;
};

// Everything a device stage of one driver call reads; references into the driver's frame.
struct PrpGpuContext {
    uint contour_count = 0;  // N: length of every result list
    nuvra::compute::Device &device;
    nuvra::compute::Stream &stream;
    UntanglingData<nuvra::compute::Buffer> &untangling;
    const DevicePRPPrecomputeShaders &shaders;
    const SimulationData<nuvra::compute::Buffer> &sim;
    const MeshData<nuvra::compute::Buffer> &mesh;
    const LbvhData<nuvra::compute::Buffer> &face_tree;
    const LbvhData<nuvra::compute::Buffer> &edge_tree;
    PrpStaticPackCache &pack;
    PrpTaskTableCache &tables;
    uint num_verts = 0, num_edges = 0, num_faces = 0;
    const std::vector<CollisionPair::EfPair> &ef_pairs;
    const UntanglingData<std::vector> &host_untangling;
    const MeshData<std::vector> &host_mesh;
    const CollisionData<std::vector> &host_collision;
    const SimulationData<std::vector> &host_sim;
    // Host area weights (host mesh data) and normals downloaded by the driver.
    const std::vector<float> &face_areas, &edge_areas, &vertex_areas;
    const std::vector<float3> &face_normals, &edge_normals, &vertex_normals;
    // Test hook: when non-zero, the per-task capacity of the first ray-casting attempt (in
    // place of the request-count rule), so that small scenes exercise the capacity retry.
    uint initial_capacity_override = 0;

    PrpUploader uploader() const { return {device, stream}; }
};

// The state of one batch after the ray casting with retries (filled by
// run_batched_raycasts), read by the exact, hit-graph, culling, summary and host
// evaluation stages. Host lists that downloads write into live here for the whole batch.
struct PrpBatchState {
    uint combo = 0;
    bool use_level_candidates = true;
    std::vector<uint> contours;  // task -> contour index (distinct)
    std::vector<float3> dirs;    // task -> ray direction (uploaded to "prp_batch_combo_dirs")
    uint T = 0;
    uint P = 0;
    uint capacity = 0;           // per-task raw capacity of the accepted attempt
    uint attempts = 0;           // attempts run (1 without a retry)
    std::vector<uint> request_counts;  // per task: VF + EE + FV requests
    // Read back by the accepted attempt.
    std::vector<uint> raw_counts;      // per task, at most capacity
    std::vector<uint> exact_counts;    // per task
    std::vector<uint> exact_offsets;   // per task
    // Stored hits that the exact scatter dropped, by kind (VF, EE, FV, other); all zero
    // unless the ray casts broke their candidate lists.
    uint dropped_counts[4] = {0, 0, 0, 0};
    uint exact_total = 0;              // H
    uint raw_total = 0;
    uint fault_word = 0;
    // Host value receiving the exact scatter's overflow flag (read after a synchronise).
    uint exact_overflow_flag = 0;
    PrpTotalCountsLayout layout() const { return {P}; }
};

// ---- Stages of this side of the driver -------------------------------------------------

// Batch signature of the static packing: use flag, T, then 22 words per task (contour
// index, runtime contour id, both ring levels, size/first/last of the six chosen sets in
// the order src V, src E, src F, dst V, dst E, dst F), then one content hash of the ids of
// all six sets of every task, so that a set whose inner ids change is repacked.
std::vector<uint64_t> prp_batch_signature(const std::vector<PrpStandardContourRuntime> &runtimes,
                                          const std::vector<uint> &batch, bool use_level_candidates);

// Static and dynamic packing of one batch into the cache's host tables and their device
// buffers. The static part runs only when the signature differs from the stored one;
// returns true when it ran.
bool pack_static_batch_tables(PrpGpuContext &ctx, const std::vector<PrpStandardContourRuntime> &runtimes,
                              const std::vector<uint> &batch, bool use_level_candidates);
void pack_dynamic_batch_tables(PrpGpuContext &ctx, const std::vector<PrpStandardContourRuntime> &runtimes,
                               const std::vector<uint> &batch, uint combo, bool use_level_candidates);

// The evaluate-combos callback body: batches of at most 32 contours, packed, uploaded and
// evaluated; one hit info per contour of the frame (ctx.contour_count), evaluated entries
// filled. Adds each batch's wall time to ray_cast_ms of its contours.
std::vector<PRPMinContourHitInfo> update_runtime_candidates_pack_upload(PrpGpuContext &ctx,
                                                                        std::vector<PrpStandardContourRuntime> &runtimes,
                                                                        std::vector<double> &ray_cast_ms,
                                                                        const std::vector<uint> &contours, uint combo,
                                                                        bool use_level_candidates);

// Per-task capacity of the first attempt for T tasks whose busiest task has max_requests
// requests: min(max(base, max_requests << shift), 2^20), base and shift by T.
uint prp_initial_task_capacity(uint T, uint max_requests);
// Capacity after an attempt whose largest raw count was max_raw (> current): at least
// doubling, at least max_raw rounded up to a multiple of 1024, at most 2^20. max_raw above
// 2^20 cannot be served and throws std::runtime_error.
uint prp_grown_task_capacity(uint current, uint max_raw, uint T);

// Validation, direction upload, capacities and the ray casts with retries, the exact count
// and the acceptance checks. Fills `batch`. Returns false after the early finish (no exact
// hit: the batch's result entries are written and nothing else runs). Duplicate contour
// indices, an unserviceable capacity and a traversal fault throw std::runtime_error.
bool run_batched_raycasts(PrpGpuContext &ctx, PrpBatchState &batch, std::vector<PRPMinContourHitInfo> &results,
                          const std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                          uint combo, bool use_level_candidates);

// One combination for one batch: run_batched_raycasts, then (with exact hits) the exact,
// hit-graph, culling, summary and host-evaluation stages of stages.h. results
// becomes ctx.contour_count entries.
void evaluate_batched_combos(PrpGpuContext &ctx, std::vector<PRPMinContourHitInfo> &results,
                             std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                             uint combo, bool use_level_candidates);

// ---- Per-contour setup and the direction callbacks --------------------------------------

// What the per-contour setup tasks share; references into the driver's frame.
struct PrpGpuSetupState {
    const std::vector<uint> &active;               // position -> contour index
    const std::vector<int2> &side0_identity;  // per contour: (object label, component label)
    const std::vector<int2> &side1_identity;
    const std::vector<std::vector<uint>> &contours;
    std::vector<PrpStandardContourRuntime> &runtimes;
    const CollisionData<std::vector> &collision;
    const UntanglingData<std::vector> &untangling;
    const MeshData<std::vector> &mesh;
    const SimulationData<std::vector> &sim;
};

// Builds the runtime of the contour at `position` of the active list, with its per-edge
// (sorted by contour, then edge parameter) and per-face (pair order) EF entry lists.
void device_build_standard_runtime_contour(const PrpGpuSetupState &setup, uint position);

// The ring expansion of the listed contours with the device evaluation, under the scope
// "evaluate_current_runtime_directions"; batch times are added to ray_cast_ms.
void evaluate_current_runtime_directions(PrpGpuContext &ctx, std::vector<PrpStandardContourRuntime> &runtimes,
                                         std::vector<double> &ray_cast_ms, const std::vector<uint> &contours,
                                         bool first_pass);

}  // namespace tolv
