#pragma once
// The stages of the batched device evaluation of one candidate combo that follow the
// accepted ray-cast attempt: the exact scatter with the per-task tables, the hit graph,
// the cluster culling with its device selection, the readback checks (with the debug
// summaries) and the host evaluation of the kept hits. They run in this order on the
// solver's stream; `run_prp_gpu_exact_hit_stages` chains them.
//
// Failures that a scene can reach (a value read back from the device that shows a broken
// selection, an overflowing table, or a size beyond the 32-bit index range) raise
// std::runtime_error after an error log, so that the frame is not committed; broken
// invariants of the caller stay fatal.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Solver/CollisionDetector/intersection_resolver_gpu.h"
#include "Solver/CollisionDetector/prp_contour_runtime.h"
#include "Solver/CollisionDetector/prp_hit_records.h"
#include "Solver/CollisionDetector/prp_profiler.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/resize_buffer.h"
#include "nuvra/runtime.h"

namespace tolv {

// The per-task intersection-pair and boundary tables on the device were built for the
// batch whose key is `key` (0xFFFFFFFF, then the batch's contours in task order). The
// driver clears `valid` at the start of every call.
struct PrpGpuTableCache {
    bool valid = false;
    std::vector<uint64_t> key;
};

// What the stages reach of the driver call; every member refers to data the driver owns.
// The union passes' converged flag is the untangling data's one-word `prp_scratch_word`.
struct PrpGpuStageContext {
    nuvra::compute::Device &device;
    nuvra::compute::Stream &stream;
    const DevicePRPPrecomputeShaders &shaders;
    UntanglingData<nuvra::compute::Buffer> &untangling;
    const MeshData<nuvra::compute::Buffer> &mesh;
    const SimulationData<nuvra::compute::Buffer> &sim;  // x_iter: the positions of the casts
    const MeshData<std::vector> &host_mesh;
    const UntanglingData<std::vector> &host_untangling;
    const CollisionData<std::vector> &host_collision;
    const std::vector<float> &face_areas;
    const std::vector<float> &edge_areas;
    const std::vector<float> &vertex_areas;
    const std::vector<float3> &face_normals;
    const std::vector<float3> &edge_normals;
    const std::vector<float3> &vertex_normals;
    PrpGpuTableCache &table_cache;
};

// One batch as the accepted ray-cast attempt left it: the raw hits of task t in
// [t * raw_capacity, t * raw_capacity + raw count t) of the raw arrays with their counts
// and dense prefix, the exact counts and offsets in "prp_total_counts" [0, 2P), and
// their host copies. exact_total (H) is at least 1 when the stages run.
struct PrpGpuBatch {
    const std::vector<uint> &tasks;  // contour index of each task, distinct
    uint combo = 0;
    bool use_level_candidates = true;
    uint task_count = 0;     // T, 1 to 32 in the driver
    uint task_pad = 0;       // P: T rounded up to a multiple of 256
    uint raw_capacity = 0;   // per-task raw slots of the accepted attempt
    uint raw_total = 0;      // stored raw hits of all tasks
    uint exact_total = 0;    // H
    const std::vector<uint> &exact_counts;   // T host values
    const std::vector<uint> &exact_offsets;  // T host values
};

// What the exact stage hands on. exact_overflow receives the scatter's overflow flag by a
// download that completes at the readback synchronisation.
struct PrpGpuExactStage {
    uint exact_overflow = 0;
    uint elem_count = 0;       // V + E + F
    uint max_task_hits = 0;    // largest exact count of a task
    uint hit_dispatch = 0;     // max(H, 1) rounded up to a multiple of 256
};

struct PrpGpuHitGraph {
    uint hash_capacity = 0;
    uint union_passes = 0;
};

// Cluster culling's sizes, and its two profiler scopes, which stay open through the
// readback checks (those close them, the inner one first).
struct PrpGpuSelection {
    uint dense_capacity = 0;  // D = max(64 T, 2048)
    uint mask_stride = 0;     // 32-bit words of coverage mask per dense root
    uint pass_bound = 0;      // union passes, for the convergence message
    bool summaries = false;   // prp_debug when culling began
    std::unique_ptr<PrpProfileScope> culling_scope, selection_scope;
};

// Grows the named buffer to max(host size, 1) and records the upload of the host list
// (when it is not empty); the stream copies the list when the upload is recorded.
template <typename T>
void prp_gpu_upload_named(const PrpGpuStageContext &ctx, nuvra::compute::Buffer<T> &buffer,
                          const std::vector<T> &host, std::string_view name) {
    resize_buffer(ctx.device, buffer, std::max<uint64_t>(host.size(), 1), name);
    if (!host.empty()) ctx.stream << buffer.view(0, host.size()).copy_from(host.data());
}

// ---- Exact candidate domain and boundary tables ----------------------------------------------

// Scatters the batch's exact hits densely by task, builds (or reuses, by the cache key)
// the per-task tables, and sets every exact hit's flag to 1.
PrpGpuExactStage prp_gpu_exact_stage(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch,
                                     const std::vector<PrpStandardContourRuntime> &runtimes);
// The scatter alone (a download of the overflow flag into `exact_overflow` is recorded).
void prp_gpu_exact_scatter(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch, uint &exact_overflow);
// The per-task tables of the batch's contours; nothing is built when the cache holds them.
// Returns true when the tables were built and uploaded.
bool prp_gpu_upload_task_tables(const PrpGpuStageContext &ctx, const std::vector<uint> &tasks,
                                const std::vector<PrpStandardContourRuntime> &runtimes);

// ---- Hit graph --------------------------------------------------------------------------------

// The keyed primitive table of the exact hits and the union passes over it.
PrpGpuHitGraph prp_gpu_build_hit_graph(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch,
                                       const PrpGpuExactStage &exact);
// max(ceil(log2(max(max_task_hits, 1))) + 2, 20).
uint prp_gpu_union_pass_count(uint max_task_hits);
// 2 max(H, 1), at least 1024, rounded up to a multiple of 256.
uint prp_gpu_hash_capacity(uint hit_count);

// ---- Cluster culling with device selection -----------------------------------------------------

// Opens the culling scopes and records the device selection: afterwards only the hits of
// each task's chosen cluster keep flag 1.
PrpGpuSelection prp_gpu_cluster_culling(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch,
                                        const PrpGpuExactStage &exact);

namespace prp_gpu_detail {
// The device selection's commands with dense capacity D and mask stride (words per row).
void record_device_selection(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch, uint dense_capacity,
                             uint mask_stride);
// Words of coverage mask per dense root; raises when D rows leave the 32-bit index range.
uint coverage_mask_stride(uint vertex_count, uint dense_capacity);
}  // namespace prp_gpu_detail

// ---- Device summary and readback checks -------------------------------------------------------

// With prp_debug (as read when culling began) the per-task summaries and their shadow
// statistics; always the six flag and counter readbacks and their checks. Closes the
// culling scopes.
void prp_gpu_summary_and_checks(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch,
                                const PrpGpuExactStage &exact, const PrpGpuHitGraph &graph,
                                PrpGpuSelection &selection);

// ---- Host evaluation of the kept hits ----------------------------------------------------------

// Compacts and downloads the kept hits, groups them by task and evaluates every task into
// results[contour]. Extends the runtimes' sparse hop data.
void prp_gpu_host_evaluation(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch,
                             std::vector<PrpStandardContourRuntime> &runtimes,
                             std::vector<PRPMinContourHitInfo> &results);

// The hit record of an encoded hit (x, y) with attributes (u, v, t, .) along direction d.
PRPHitRecord prp_gpu_hit_record(uint2 word, float4 attributes, const float3 &direction,
                                const std::vector<uint3> &faces, const std::vector<uint2> &edges);

// ---- Chain ---------------------------------------------------------------------------------------

// Every stage above in order, for a batch with H >= 1.
void run_prp_gpu_exact_hit_stages(const PrpGpuStageContext &ctx, const PrpGpuBatch &batch,
                                  std::vector<PrpStandardContourRuntime> &runtimes,
                                  std::vector<PRPMinContourHitInfo> &results);

}  // namespace tolv
