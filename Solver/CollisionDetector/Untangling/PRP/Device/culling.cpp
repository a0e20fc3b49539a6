// Cluster culling of a batch on the device: per-root tables of the union-find clusters,
// the coverage of each task's intersection pairs by every valid cluster, canonical keys,
// and the per-task choice of one cluster by five ordered atomic passes (coverage, kept
// hits, key high word, key low word, root index). Only the chosen clusters' hits keep
// their flag. Nothing is read back here.
#include <cmath>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/stages.h"
#include "nuvra/log.h"

namespace tolv {

namespace prp_gpu_detail {

// Records the 23 commands of the device selection with dense capacity D; only the mask
// rows of valid roots are cleared.
void record_device_selection(const PrpGpuContext &ctx, const PrpBatchState &b, uint D, uint stride) {
    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const DevicePRPPrecomputeShaders &k = ctx.shaders;
    nuvra::compute::Stream &stream = ctx.stream;
    const uint H = b.exact_total, T = b.T, Tp = b.P;
    const uint V = ctx.host_mesh.num_verts;
    // First word after the exact and raw totals. The five selection ranges follow it T words
    // apart, not P: with T = 3 and P = 256 they start at 519, 522, 525, 528 and 531, and end well
    // inside the 1800 words of the buffer.
    const uint B = 2 * Tp + 7;
    // Cannot wrap in 32 bits, because the caller gets stride from coverage_mask_stride, which
    // throws when the product reaches 2^32.
    const uint mask_words = stride * D;

    // A cluster is named by the index of its root hit, so the per-root tables need one entry per
    // exact hit. Only the coverage mask uses the smaller dense numbering, since a whole mask row
    // per hit would cost far more memory.
    resize_buffer(ctx.device, u.prp_runtime_root_task_idx, H, "prp_runtime_root_task_idx");
    resize_buffer(ctx.device, u.prp_runtime_root_hit_count, H, "prp_runtime_root_hit_count");
    resize_buffer(ctx.device, u.prp_runtime_root_kept_hit_count, H, "prp_runtime_root_kept_hit_count");
    resize_buffer(ctx.device, u.prp_runtime_root_boundary_attached, H, "prp_runtime_root_boundary_attached");
    resize_buffer(ctx.device, u.prp_runtime_root_coverage_count, H, "prp_runtime_root_coverage_count");
    resize_buffer(ctx.device, u.prp_runtime_root_canonical_key, H, "prp_runtime_root_canonical_key");
    resize_buffer(ctx.device, u.prp_runtime_root_canonical_key_high, H, "prp_runtime_root_canonical_key_high");
    resize_buffer(ctx.device, u.prp_runtime_root_max_kept_tgt_geom, H, "prp_runtime_root_max_kept_tgt_geom");
    resize_buffer(ctx.device, u.prp_runtime_root_dense_id, H, "prp_runtime_root_dense_id");
    resize_buffer(ctx.device, u.prp_runtime_valid_root_count, 1, "prp_runtime_valid_root_count");
    resize_buffer(ctx.device, u.prp_runtime_coverage_dense_mask, mask_words, "prp_runtime_coverage_dense_mask");
    resize_buffer(ctx.device, u.prp_batch_selected_roots, T, "prp_batch_selected_roots");
    resize_buffer(ctx.device, u.prp_batch_selected_boundary_counts, T, "prp_batch_selected_boundary_counts");
    resize_buffer(ctx.device, u.prp_batch_selected_hit_counts, T, "prp_batch_selected_hit_counts");
    resize_buffer(ctx.device, u.prp_batch_selected_keys, T, "prp_batch_selected_keys");
    resize_buffer(ctx.device, u.prp_batch_selected_key_highs, T, "prp_batch_selected_key_highs");
    resize_buffer(ctx.device, u.prp_batch_task_component_count, T, "prp_batch_task_component_count");
    resize_buffer(ctx.device, u.prp_batch_task_largest_component_hits, T, "prp_batch_task_largest_component_hits");
    resize_buffer(ctx.device, u.prp_batch_task_max_kept_tgt_geom, T, "prp_batch_task_max_kept_tgt_geom");

    const auto converged = u.prp_scratch_word.view(0, 1);
    // The union-find's change word serves as the error word from here on; its earlier content is
    // lost at the clear below.
    const auto error = u.prp_runtime_cc_changed.view(0, 1);
    const auto faces = ctx.mesh.sa_faces.view();
    const auto edges = ctx.mesh.sa_edges.view();
    const auto R0 = u.prp_total_counts.view(B, T), R1 = u.prp_total_counts.view(B + T, T),
               R2 = u.prp_total_counts.view(B + 2 * T, T), R3 = u.prp_total_counts.view(B + 3 * T, T),
               R4 = u.prp_total_counts.view(B + 4 * T, T);

    // Must come first: the accumulation, coverage, key and final marking kernels all take the
    // parent table to get from a hit to its cluster.
    stream << k.resolve_union_find_roots(u.prp_runtime_cc_parent, converged, H).dispatch(H);
    stream << k.reset_cluster_roots(u.prp_runtime_root_task_idx, u.prp_runtime_root_hit_count,
                                    u.prp_runtime_root_kept_hit_count, u.prp_runtime_root_boundary_attached,
                                    u.prp_runtime_root_coverage_count, u.prp_runtime_root_canonical_key,
                                    u.prp_runtime_root_canonical_key_high, u.prp_runtime_root_max_kept_tgt_geom,
                                    u.prp_runtime_root_dense_id, H)
                  .dispatch(H);
    // Runs over the padded count P while the tables are sized for T entries, so T goes in as the
    // bound: three tasks still mean a dispatch of 256.
    stream << k.reset_task_selection(u.prp_batch_selected_roots, u.prp_batch_selected_boundary_counts,
                                     u.prp_batch_selected_hit_counts, u.prp_batch_selected_keys,
                                     u.prp_batch_selected_key_highs, u.prp_batch_task_component_count,
                                     u.prp_batch_task_largest_component_hits, u.prp_batch_task_max_kept_tgt_geom, T, H)
                  .dispatch(Tp);
    // Cleared once, before the first of the three kernels that take it (accumulation, dense ids,
    // canonical keys). Another clear between them would lose an error reported earlier.
    stream << k.clear_uint_buffer(error).dispatch(1);
    stream << k.clear_uint_buffer(u.prp_runtime_valid_root_count.view(0, 1)).dispatch(1);
    stream << k.accumulate_cluster_roots(u.prp_runtime_uint2_indices, u.prp_batch_compact_task_id, u.prp_runtime_flags,
                                         u.prp_runtime_cc_parent, faces, edges, u.prp_vert_adj_contours_csr,
                                         u.prp_batch_task_contour_idx, u.prp_batch_task_boundary_hop_dense,
                                         u.prp_batch_task_boundary_geom_dense, u.prp_batch_task_locality_max_hop,
                                         u.prp_runtime_root_task_idx, u.prp_runtime_root_hit_count,
                                         u.prp_runtime_root_kept_hit_count, u.prp_runtime_root_boundary_attached,
                                         u.prp_runtime_root_canonical_key_high, u.prp_runtime_root_max_kept_tgt_geom,
                                         error, H, V, 1u)
                  .dispatch(H);
    // Needs the hit counts and boundary flags that the accumulation has just filled. It gives
    // valid roots their mask rows, of which there are D, and it receives the error word along with
    // that limit.
    stream << k.assign_root_dense_ids(u.prp_runtime_root_hit_count, u.prp_runtime_root_boundary_attached,
                                      u.prp_runtime_root_dense_id, u.prp_runtime_valid_root_count, error, H, D)
                  .dispatch(H);
    // Has to sit between the id assignment and the marking: it finds the rows to clear through the
    // dense ids, and the mask buffer may still hold bits of an earlier batch.
    stream << k.clear_root_coverage_rows(u.prp_runtime_root_dense_id, u.prp_runtime_coverage_dense_mask, stride, D, H)
                  .dispatch(H);
    stream << k.mark_root_coverage(u.prp_runtime_uint2_indices, u.prp_batch_compact_task_id, u.prp_runtime_flags,
                                   u.prp_runtime_cc_parent, faces, edges, u.prp_batch_task_boundary_hop_dense,
                                   u.prp_batch_task_locality_max_hop, u.prp_runtime_root_dense_id,
                                   u.prp_runtime_coverage_dense_mask, H, V, stride, D, 1u)
                  .dispatch(H);
    // Runs over roots, not hits, and holds the finished mask rows against the edge-face pairs of
    // the root's task, so all marking must be done before it.
    stream << k.count_root_coverage(u.prp_runtime_root_task_idx, u.prp_runtime_root_hit_count,
                                    u.prp_runtime_root_boundary_attached, u.prp_runtime_root_dense_id,
                                    u.prp_batch_task_ef_prefix, u.prp_batch_task_ef_edges, u.prp_batch_task_ef_faces,
                                    u.prp_runtime_coverage_dense_mask, u.prp_runtime_root_coverage_count, V, stride, D,
                                    H)
                  .dispatch(H);
    // Completes the keys that passes 2 and 3 of the selection compare, and so has to precede the
    // loop.
    stream << k.compute_root_canonical_keys(u.prp_runtime_uint2_indices, u.prp_runtime_flags, u.prp_runtime_cc_parent,
                                            u.prp_runtime_root_canonical_key, u.prp_runtime_root_canonical_key_high,
                                            error, H)
                  .dispatch(H);
    // Starting values for the atomic passes: zero where the largest value wins (coverage, kept
    // hits), all ones where the smallest wins (both key words).
    stream << k.clear_uint_buffer(R0).dispatch(T);
    stream << k.clear_uint_buffer(R1).dispatch(T);
    stream << k.fill_uint_buffer(R2, 0xFFFFFFFFu).dispatch(T);
    stream << k.fill_uint_buffer(R3, 0xFFFFFFFFu).dispatch(T);
    // H is one past the last root index, so any real root is smaller, and a task without a
    // candidate keeps H.
    stream << k.fill_uint_buffer(R4, H).dispatch(T);
    // Each pass settles one criterion among the roots that tie on the earlier ones, so the passes
    // cannot be merged or reordered. If roots 4 and 9 of a task agree in coverage, kept hits and
    // both key words, the last pass takes 4, which makes the choice independent of thread order.
    for (uint pass = 0; pass < 5; ++pass)
        stream << k.select_task_roots_pass(u.prp_runtime_root_task_idx, u.prp_runtime_root_hit_count,
                                           u.prp_runtime_root_boundary_attached, u.prp_runtime_root_coverage_count,
                                           u.prp_runtime_root_kept_hit_count, u.prp_runtime_root_canonical_key,
                                           u.prp_runtime_root_canonical_key_high, R0, R1, R2, R3, R4,
                                           u.prp_batch_task_component_count, u.prp_batch_task_largest_component_hits,
                                           pass, H)
                      .dispatch(H);
    stream << k.write_selected_roots(R0, R1, R2, R3, R4, u.prp_runtime_root_max_kept_tgt_geom,
                                     u.prp_batch_selected_roots, u.prp_batch_selected_boundary_counts,
                                     u.prp_batch_selected_hit_counts, u.prp_batch_selected_keys,
                                     u.prp_batch_selected_key_highs, u.prp_batch_task_max_kept_tgt_geom, T, H)
                  .dispatch(Tp);
    // Stays last because it rewrites the hit flags, which the accumulation, coverage and key
    // kernels above read as input.
    stream << k.mark_selected_cluster_hits(u.prp_runtime_uint2_indices, u.prp_batch_compact_task_id,
                                           u.prp_runtime_cc_parent, faces, edges, u.prp_batch_task_boundary_hop_dense,
                                           u.prp_batch_task_locality_max_hop, u.prp_batch_selected_roots,
                                           u.prp_runtime_flags, H, V, 0u, 1u)
                  .dispatch(H);
}

// 32-bit words of coverage mask per dense root, after the check that D rows fit the
// 32-bit index range (a mesh large enough reaches it: the frame fails).
uint coverage_mask_stride(uint V, uint D) {
    // A row holds 2V bits, rounded up to whole words: V = 100 gives 200 bits and 7 words. The
    // 64-bit literal keeps 2 * V from wrapping.
    const uint stride = uint((2ull * V + 31) / 32);
    // The product is formed in 64 bits, as a 32-bit one would wrap and pass the test. With D =
    // 2048 the stride must stay below 2^21 words, which allows 33,554,416 vertices.
    if (uint64_t(stride) * D >= (1ull << 32))
        nuvra::log_error_and_throw("GPU PRP coverage dense mask exceeds uint range: roots={}, stride={}", D, stride);
    return stride;
}

}  // namespace prp_gpu_detail

// Only records work on the stream; the results exist once the stream has run. Expects at least one
// exact hit and a union-find already recorded for the batch. The returned object carries the sizes
// used here and the two profile scopes, which stay open until its owner releases them.
PrpGpuSelection prp_gpu_cluster_culling(const PrpGpuContext &ctx, const PrpBatchState &b,
                                        const PrpGpuExactStage &exact) {
    PrpGpuSelection s;
    s.summaries = get_scene_params().prp_debug;
    if (s.summaries)
        resize_buffer(ctx.device, ctx.untangling.prp_batch_combo_summary, b.T, "prp_batch_combo_summary");
    s.culling_scope = std::make_unique<PrpProfileScope>("evaluate_batched_combos.cluster_culling");
    // Derived from the busiest task's hit count, not from H, since clusters are formed within a
    // task.
    s.pass_bound = prp_gpu_union_pass_count(exact.max_task_hits);
    s.selection_scope = std::make_unique<PrpProfileScope>("evaluate_batched_combos.cluster_culling.device_selection");
    // 64 rows per task reach 2048 at T = 32, the batch limit, so every batch within that limit
    // gets 2048 rows.
    s.dense_capacity = std::max(64u * b.T, 2048u);
    // Throws before any selection command is recorded or the mask is resized.
    s.mask_stride = prp_gpu_detail::coverage_mask_stride(ctx.host_mesh.num_verts, s.dense_capacity);
    prp_gpu_detail::record_device_selection(ctx, b, s.dense_capacity, s.mask_stride);
    return s;
}

}  // namespace tolv
