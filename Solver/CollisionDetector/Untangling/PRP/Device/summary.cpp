// After the device selection: the per-task debug summaries (with prp_debug) and the one
// synchronised readback of the flags and counters that the hit graph and the selection
// leave behind, with their checks. A selection that had more valid clusters than dense
// mask rows runs again with exactly as many rows as the counter (which keeps counting
// past the rows) reports; every other failed check fails the frame with a RuntimeError.
#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/stages.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Host copies of six device words. Nonzero means failure for keyed_overflow, keyed_fill_failed and
// selection_error, while converged means failure when it is zero. The other two are counts that
// the caller compares with limits.
struct Readback {
    uint keyed_overflow = 0, keyed_entries = 0, keyed_fill_failed = 0;
    uint valid_roots = 0, selection_error = 0, converged = 0;
};

// Records the summary pass without waiting for it. The summaries are cleared first, so a second
// recording after a repeated selection does not start from the values of the first.
void record_summaries(const PrpGpuContext &ctx, const PrpBatchState &b,
                      std::vector<PRPDeviceComboSummary> &summaries) {
    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const DevicePRPPrecomputeShaders &k = ctx.shaders;
    const MeshData<nuvra::compute::Buffer> &m = ctx.mesh;
    const uint T = b.T, H = b.exact_total;
    PrpProfileScope scope("evaluate_batched_combos.device_summary");
    ctx.stream << k.clear_combo_summaries(u.prp_batch_combo_summary, T).dispatch(T);
    ctx.stream << k.device_summary(u.prp_runtime_uint2_indices, u.prp_runtime_hit_attrs, u.prp_batch_compact_task_id,
                                   u.prp_runtime_flags, u.prp_batch_combo_dirs, u.prp_batch_task_boundary_hop_dense,
                                   m.sa_faces, m.sa_edges, ctx.sim.x_iter, m.sa_vert_area, m.sa_edge_area,
                                   m.sa_face_area, m.sa_vert_mass, u.vertex_normals, u.edge_normals, u.face_normals,
                                   u.prp_batch_combo_summary, ctx.host_mesh.num_verts, H)
                      .dispatch(H);
    // The vector must already hold T elements and must not be resized or destroyed before the
    // stream is synchronised, since the copy writes straight into its storage.
    ctx.stream << u.prp_batch_combo_summary.view(0, T).copy_to(summaries.data());
}

// The keyed table's words lie behind the per-task part of the counts buffer: for T = 8 they are
// words 12, 13 and 14. The selection error is read from the cc_changed word.
Readback read_flags(const PrpGpuContext &ctx, const PrpBatchState &b) {
    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const uint T = b.T;
    Readback r;
    ctx.stream << u.prp_total_counts.view(T + 4, 1).copy_to(&r.keyed_overflow)
               << u.prp_total_counts.view(T + 5, 1).copy_to(&r.keyed_entries)
               << u.prp_total_counts.view(T + 6, 1).copy_to(&r.keyed_fill_failed)
               << u.prp_runtime_valid_root_count.view(0, 1).copy_to(&r.valid_roots)
               << u.prp_runtime_cc_changed.view(0, 1).copy_to(&r.selection_error)
               << u.prp_scratch_word.view(0, 1).copy_to(&r.converged);
    // Must come before the return, because the copies target the local struct. It also completes
    // the summary copy and the download of the exact overflow flag recorded earlier.
    ctx.stream.synchronize();
    return r;
}

}  // namespace

// Reads the flags once, repeats the selection at most once, and then checks. The stored capacity
// and stride are updated on a repeat, so a later error message reports the limits really used.
void prp_gpu_summary_and_checks(const PrpGpuContext &ctx, const PrpBatchState &b, const PrpGpuExactStage &exact,
                                const PrpGpuHitGraph &graph, PrpGpuSelection &sel) {
    const uint H = b.exact_total, T = b.T;
    std::vector<PRPDeviceComboSummary> summaries;
    if (sel.summaries) {
        summaries.resize(T, PRPDeviceComboSummary{});
        record_summaries(ctx, b, summaries);
    }
    Readback r = read_flags(ctx, b);

    // Both conditions are needed: an error with the root count inside the capacity has another
    // cause, which more rows would not cure. For 10 tasks the capacity is max(640, 2048) = 2048,
    // so 3000 valid roots lead to a second selection with 3000 rows.
    if (r.selection_error != 0 && r.valid_roots > sel.dense_capacity) {
        // The dense-id counter is exact past its rows: select again with that many rows,
        // from the flags the exact stage set.
        nuvra::log_warn("GPU PRP cluster selection: {} valid clusters exceed {} dense rows; selecting again.",
                        r.valid_roots, sel.dense_capacity);
        sel.dense_capacity = r.valid_roots;
        sel.mask_stride = prp_gpu_detail::coverage_mask_stride(ctx.host_mesh.num_verts, sel.dense_capacity);
        // The first selection changed the hit flags, so all H of them return to 1 before the
        // selection is recorded again.
        ctx.stream << ctx.shaders.fill_uint_buffer(ctx.untangling.prp_runtime_flags.view(0, H), 1u).dispatch(H);
        prp_gpu_detail::record_device_selection(ctx, b, sel.dense_capacity, sel.mask_stride);
        // The summary kernel reads the hit flags, so the earlier summaries describe the discarded
        // selection and are recorded anew.
        if (sel.summaries) record_summaries(ctx, b, summaries);
        r = read_flags(ctx, b);
    }

    // Reached with the error set either when the first selection failed for another reason or when
    // the repeated one failed too.
    if (r.selection_error != 0)
        nuvra::log_error_and_throw("GPU PRP device cluster selection failed: coverage dense mask or valid root count "
                                   "overflow or invalid component parent (hits={}, valid_roots={}, max_dense_roots={})",
                                   H, r.valid_roots, sel.dense_capacity);
    if (r.converged == 0)
        nuvra::log_error_and_throw("Cluster culling failed to converge after {} iterations.", sel.pass_bound);
    // This flag is valid only after the synchronisation in read_flags, as the scatter merely
    // recorded its download.
    if (b.exact_overflow_flag != 0)
        nuvra::log_error_and_throw("GPU indexed exact filter wrote past compact hit capacity {} for {} active contours.",
                                   H, T);

    // Counts are summed over the tasks, while depth is their maximum, starting from 0: depths 0.2,
    // 0.5 and 0.1 give 0.5, and negative values leave 0.
    if (sel.summaries) {
        uint valid = 0, vf = 0, ee = 0, fv = 0;
        float depth = 0.0f;
        for (const PRPDeviceComboSummary &s : summaries) {
            valid += s.counts0.x;
            vf += s.counts0.y;
            ee += s.counts0.z;
            fv += s.counts0.w;
            if (s.eval0.y > depth) depth = s.eval0.y;
        }
        SceneParams &params = get_scene_params();
        // The summaries depend on the debug setting as it was when culling began; publishing also
        // needs it to be on now.
        if (params.prp_debug) {
            params.uint_stats["prp.gpu.shadow_eval.valid_hit_count"] = valid;
            params.uint_stats["prp.gpu.shadow_eval.vf_hit_count"] = vf;
            params.uint_stats["prp.gpu.shadow_eval.ee_hit_count"] = ee;
            params.uint_stats["prp.gpu.shadow_eval.fv_hit_count"] = fv;
            params.float_stats["prp.gpu.shadow_eval.max_penetration_depth"] = depth;
        }
    }
    // If a check above throws, these resets are skipped and the destruction of the selection
    // closes the scopes, again the inner one first because it is declared last.
    sel.selection_scope.reset();
    sel.culling_scope.reset();

    if (r.keyed_overflow != 0)
        nuvra::log_error_and_throw("GPU PRP keyed primitive CSR hash overflow: hits={}, hash_capacity={}", H,
                                   graph.hash_capacity);
    // The hit count is an inclusive limit: with 100 hits, 100 entries pass and 101 raise the
    // error.
    if (r.keyed_entries > H)
        nuvra::log_error_and_throw("GPU PRP keyed primitive CSR count exceeded raw hit count: entries={}, raw_hits={}",
                                   r.keyed_entries, H);
    if (r.keyed_fill_failed != 0)
        nuvra::log_error_and_throw("GPU PRP keyed primitive CSR fill lookup failed: hits={}, hash_capacity={}", H,
                                   graph.hash_capacity);
}

}  // namespace tolv
