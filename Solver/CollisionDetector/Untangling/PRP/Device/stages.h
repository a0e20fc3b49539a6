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

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/resize_buffer.h"
#include "nuvra/runtime.h"

namespace tolv {

// The stages work on the driver context and the batch state of context.h. The
// union passes' converged flag is the untangling data's one-word `prp_scratch_word`.

// What the exact stage hands on to the hit graph. The scatter's overflow flag goes to the
// batch's exact_overflow_flag by a download that the readback synchronisation completes.
struct PrpGpuExactStage {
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

// ---- Exact candidate domain and boundary tables ----------------------------------------------

// Scatters the batch's exact hits densely by task, builds (or reuses, by the cache key)
// the per-task tables, and sets every exact hit's flag to 1.
PrpGpuExactStage prp_gpu_exact_stage(const PrpGpuContext &ctx, PrpBatchState &batch,
                                     const std::vector<PrpStandardContourRuntime> &runtimes);
// The scatter alone (a download of the overflow flag into batch.exact_overflow_flag is
// recorded).
void prp_gpu_exact_scatter(const PrpGpuContext &ctx, PrpBatchState &batch);
// The per-task tables of the batch's contours, kept with their key in ctx.tables; nothing
// is built when the key matches. Returns true when the tables were built and uploaded.
bool prp_gpu_upload_task_tables(const PrpGpuContext &ctx, const std::vector<uint> &tasks,
                                const std::vector<PrpStandardContourRuntime> &runtimes);

// ---- Hit graph --------------------------------------------------------------------------------

// The keyed primitive table of the exact hits and the union passes over it.
PrpGpuHitGraph prp_gpu_build_hit_graph(const PrpGpuContext &ctx, const PrpBatchState &batch,
                                       const PrpGpuExactStage &exact);
// max(ceil(log2(max(max_task_hits, 1))) + 2, 20).
uint prp_gpu_union_pass_count(uint max_task_hits);
// 2 max(H, 1), at least 1024, rounded up to a multiple of 256.
uint prp_gpu_hash_capacity(uint hit_count);

// ---- Cluster culling with device selection -----------------------------------------------------

// Opens the culling scopes and records the device selection: afterwards only the hits of
// each task's chosen cluster keep flag 1.
PrpGpuSelection prp_gpu_cluster_culling(const PrpGpuContext &ctx, const PrpBatchState &batch,
                                        const PrpGpuExactStage &exact);

namespace prp_gpu_detail {
// The device selection's commands with dense capacity D and mask stride (words per row).
void record_device_selection(const PrpGpuContext &ctx, const PrpBatchState &batch, uint dense_capacity,
                             uint mask_stride);
// Words of coverage mask per dense root; raises when D rows leave the 32-bit index range.
uint coverage_mask_stride(uint vertex_count, uint dense_capacity);
}  // namespace prp_gpu_detail

// ---- Device summary and readback checks -------------------------------------------------------

// With prp_debug (as read when culling began) the per-task summaries and their shadow
// statistics; always the six flag and counter readbacks and their checks. Closes the
// culling scopes.
void prp_gpu_summary_and_checks(const PrpGpuContext &ctx, const PrpBatchState &batch,
                                const PrpGpuExactStage &exact, const PrpGpuHitGraph &graph,
                                PrpGpuSelection &selection);

// ---- Host evaluation of the kept hits ----------------------------------------------------------

// Downloads the exact hits with their flags, groups the kept ones by task range and
// evaluates every task into results[contour]. Extends the runtimes' sparse hop data.
void prp_gpu_host_evaluation(const PrpGpuContext &ctx, const PrpBatchState &batch,
                             std::vector<PrpStandardContourRuntime> &runtimes,
                             std::vector<PRPMinContourHitInfo> &results);

// The hit record of an encoded hit (x, y) with attributes (u, v, t, .) along direction d.
PRPHitRecord prp_gpu_hit_record(uint2 word, float4 attributes, const float3 &direction,
                                const std::vector<uint3> &faces, const std::vector<uint2> &edges);

// ---- Chain ---------------------------------------------------------------------------------------

// Every stage above in order, for a batch with H >= 1.
void run_prp_gpu_exact_hit_stages(const PrpGpuContext &ctx, PrpBatchState &batch,
                                  std::vector<PrpStandardContourRuntime> &runtimes,
                                  std::vector<PRPMinContourHitInfo> &results);

}  // namespace tolv
