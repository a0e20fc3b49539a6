// Host evaluation of a batch's kept hits: one download of the exact hits and their flags
// for all tasks, grouping by task range, conversion into hit records and the shared hit-list
// evaluation of every task into its contour's result entry.
#include <algorithm>
#include <array>
#include <cstring>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/stages.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_evaluation.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

void add_saturating(uint &stat, uint value) {
    const uint64_t sum = uint64_t(stat) + value;
    stat = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint(sum);
}

}  // namespace

PRPHitRecord prp_gpu_hit_record(uint2 word, float4 a, const float3 &d, const std::vector<uint3> &faces,
                                const std::vector<uint2> &edges) {
    const uint kind = word.x >> 30, src = word.x & 0x3FFFFFFFu, dst = word.y & 0x3FFFFFFFu;
    auto face = [&](uint f) {
        if (f >= faces.size()) nuvra::log_fatal("GPU PRP hit names face {} of {}.", f, faces.size());
        return faces[f];
    };
    auto edge = [&](uint e) {
        if (e >= edges.size()) nuvra::log_fatal("GPU PRP hit names edge {} of {}.", e, edges.size());
        return edges[e];
    };
    // Attributes (u, v, depth): a face crossing's weights of the second and third vertex,
    // or an edge pair's fractions along the source and the target edge.
    if (kind == 0) return prp_vertex_face_hit_record(0, src, dst, face(dst), a.x, a.y, d, a.z, false);
    if (kind == 1) return prp_edge_edge_hit_record(0, src, edge(src), dst, edge(dst), a.x, a.y, d, a.z);
    // Kind 3 is never kept by the exact filter; it would read like FV.
    return prp_vertex_face_hit_record(0, dst, src, face(src), a.x, a.y, d, a.z, true);
}

void prp_gpu_host_evaluation(const PrpGpuContext &ctx, const PrpBatchState &b,
                             std::vector<PrpStandardContourRuntime> &runtimes,
                             std::vector<PRPMinContourHitInfo> &results) {
    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const uint H = b.exact_total, T = b.T;
    // Each task writes its own contour's runtime and result entry.
    for (uint t = 0; t < T; ++t) {
        const uint c = b.contours[t];
        if (c >= runtimes.size() || c >= results.size())
            nuvra::log_fatal("GPU PRP task {} names contour {} beyond {} runtimes and {} results.", t, c,
                             runtimes.size(), results.size());
        for (uint s = 0; s < t; ++s)
            if (b.contours[s] == c) nuvra::log_fatal("GPU PRP batch holds contour {} twice (tasks {} and {}).", c, s, t);
    }

    PrpProfileScope stage_scope("evaluate_batched_combos.host_evaluation");
    // The exact hits lie densely in their tasks' ranges; one download of the words, the
    // attributes and the flags, and each task gathers its flagged hits from its own range.
    std::vector<uint2> &words = ctx.pack.eval_words;
    std::vector<float4> &attrs = ctx.pack.eval_attrs;
    std::vector<uint> &flags = ctx.pack.eval_flags;
    words.resize(H);
    attrs.resize(H);
    flags.resize(H);
    if (H > 0) {
        PrpProfileScope scope("evaluate_batched_combos.host_evaluation.readback_valid_buffers");
        ctx.stream << u.prp_runtime_uint2_indices.view(0, H).copy_to(words.data())
                   << u.prp_runtime_hit_attrs.view(0, H).copy_to(attrs.data())
                   << u.prp_runtime_flags.view(0, H).copy_to(flags.data());
        ctx.stream.synchronize();
    }
    for (uint t = 0; t < T; ++t)
        if (uint64_t(b.exact_offsets[t]) + b.exact_counts[t] > H)
            nuvra::log_fatal("GPU PRP task {} range [{}, +{}) exceeds the {} exact hits.", t, b.exact_offsets[t],
                             b.exact_counts[t], H);

    struct KeptHit {
        uint2 word;
        float4 attrs;
    };
    std::vector<std::vector<KeptHit>> task_hits(T);
    {
        PrpProfileScope scope("evaluate_batched_combos.host_evaluation.group_valid_by_task");
        // The scatter hands out slots by atomic add, so the order within a task depends on
        // scheduling. Sorting each task's hits by their words and attribute bits makes the
        // hit lists, and the sums taken over them, the same in every run.
        parallel_for(0, T, 1, [&](uint t) {
            std::vector<KeptHit> &list = task_hits[t];
            const uint first = b.exact_offsets[t], end = first + b.exact_counts[t];
            uint n = 0;
            for (uint i = first; i < end; ++i) n += flags[i] != 0 ? 1u : 0u;
            list.reserve(n);
            for (uint i = first; i < end; ++i)
                if (flags[i] != 0) list.push_back({words[i], attrs[i]});
            static_assert(sizeof(float4) == 16);
            std::sort(list.begin(), list.end(), [](const KeptHit &p, const KeptHit &q) {
                if (p.word.x != q.word.x) return p.word.x < q.word.x;
                if (p.word.y != q.word.y) return p.word.y < q.word.y;
                std::array<uint32_t, 4> a, c;
                std::memcpy(a.data(), &p.attrs, sizeof(float4));
                std::memcpy(c.data(), &q.attrs, sizeof(float4));
                return a < c;
            });
        });
    }
    uint kept = 0;
    for (uint t = 0; t < T; ++t) kept += uint(task_hits[t].size());
    if (get_scene_params().prp_debug) {
        SceneParams &params = get_scene_params();
        add_saturating(params.uint_stats["prp.gpu.host_eval.raw_hit_count"], H);
        add_saturating(params.uint_stats["prp.gpu.host_eval.valid_hit_count"], kept);
    }

    const std::vector<uint3> &faces = ctx.host_mesh.sa_faces;
    const std::vector<uint2> &edges = ctx.host_mesh.sa_edges;
    // Tasks run on worker threads: their scopes nest under this stage's, not at the top.
    const PrpProfileParent parent;
    auto evaluate_task = [&](uint t) {
        const PrpProfileAdoptParent adopt(parent);
        const uint c = b.contours[t];
        PrpStandardContourRuntime &rt = runtimes[c];
        PRPMinContourHitInfo &info = results[c];
        if (b.combo >= rt.combo_dirs.size())
            nuvra::log_fatal("GPU PRP combo {} has no direction for contour {} ({} combos).", b.combo, c,
                             rt.combo_dirs.size());
        begin_combo_hit_info(info, rt, rt.contour_idx, b.combo, b.use_level_candidates);
        info.unculled = b.exact_counts[t];
        const std::vector<KeptHit> &list = task_hits[t];
        const uint n = uint(list.size());
        if (n == 0) return;
        std::vector<PRPHitRecord> records(n);
        {
            PrpProfileScope scope("evaluate_batched_combos.host_evaluation.reconstruct_hitinfo");
            const float3 d = info.sep_dir;
            parallel_for(0, n, 256, [&](uint j) {
                records[j] = prp_gpu_hit_record(list[j].word, list[j].attrs, d, faces, edges);
            });
        }
        {
            PrpProfileScope scope("evaluate_batched_combos.host_evaluation.ensure_sparse_hop");
            ensure_sparse_hop(rt, ctx.host_mesh, records);
        }
        evaluate_contour_hit_list(info, rt, records, ctx.host_untangling, ctx.host_collision, ctx.host_mesh,
                                  ctx.face_areas, ctx.edge_areas, ctx.vertex_areas, ctx.face_normals,
                                  ctx.edge_normals, ctx.vertex_normals);
        {
            PrpProfileScope scope("evaluate_batched_combos.host_evaluation.store_hit_list");
            info.hits = std::move(records);
        }
    };
    parallel_for(0, T, 1, evaluate_task);
}

void run_prp_gpu_exact_hit_stages(const PrpGpuContext &ctx, PrpBatchState &batch,
                                  std::vector<PrpStandardContourRuntime> &runtimes,
                                  std::vector<PRPMinContourHitInfo> &results) {
    const PrpGpuExactStage exact = prp_gpu_exact_stage(ctx, batch, runtimes);
    const PrpGpuHitGraph graph = prp_gpu_build_hit_graph(ctx, batch, exact);
    PrpGpuSelection selection = prp_gpu_cluster_culling(ctx, batch, exact);
    prp_gpu_summary_and_checks(ctx, batch, exact, graph, selection);
    prp_gpu_host_evaluation(ctx, batch, runtimes, results);
}

}  // namespace tolv
