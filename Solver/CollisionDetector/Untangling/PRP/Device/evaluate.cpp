// Batched device evaluation of one combination: validation of the batch, the per-task
// hit capacity, the three ray casts into fixed-capacity per-task ranges with capacity
// retries, the exact-domain count and its acceptance checks.
#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/Utils/resize_buffer.h"

namespace tolv {

namespace {

// The sum is formed in 64 bits so that a value near the top of the uint range does not wrap. For
// example, round_up(5000, 1024) gives 5120 and zero stays zero. A result beyond the uint range is
// cut to the largest uint, which need not be a multiple. The multiple must not be zero.
uint round_up(uint value, uint multiple) {
    return uint(std::min<uint64_t>((uint64_t(value) + multiple - 1) / multiple * multiple, 0xFFFFFFFFull));
}

// Keeps the largest value seen since the driver reset the counter, so the order of the batches
// does not matter. A key that does not exist yet starts at zero.
void raise_ratchet_stat(const char *key, uint value) {
    uint &stat = get_scene_params().uint_stats[key];
    stat = std::max(stat, value);
}

}  // namespace

// Picks a first guess for the hit slots per task from the batch size and the busiest task's
// request count. Four tasks with at most 1000 requests get max(4096, 8000) = 8000 slots, while 16
// tasks get max(1024, 4000) = 4000. A guess that is too small costs a retry, not hits.
uint prp_initial_task_capacity(uint T, uint max_requests) {
    uint base = 8192, shift = 4;
    if (T < 9) base = 4096, shift = 3;
    else if (T < 24) base = 1024, shift = 2;
    // Widened before the shift, so a large request count cannot overflow before the limit is
    // applied.
    const uint64_t wanted = std::max<uint64_t>(base, uint64_t(max_requests) << shift);
    return uint(std::min<uint64_t>(wanted, kPrpMaxTaskCapacity));
}

// Chooses the capacity for the next attempt as the largest of three candidates: 1024 more slots,
// twice the current size, and the measured need rounded up to 1024. With a current size of 4096
// and a need of 9000 these are 5120, 8192 and 9216, so 9216 is used. A need beyond the limit
// throws, as no retry could satisfy it.
uint prp_grown_task_capacity(uint current, uint max_raw, uint T) {
    if (max_raw > kPrpMaxTaskCapacity)
        nuvra::log_error_and_throw("GPU PRP raycast capacity overflow: a task stored {} hits, beyond the "
                                        "per-task capacity limit {} for {} active tasks.",
                                        max_raw, kPrpMaxTaskCapacity, T);
    // The counters hold the exact need, so one regrown attempt fits every task.
    const uint64_t grown = std::max<uint64_t>({uint64_t(current) + 1024, 2ull * current, round_up(max_raw, 1024)});
    // The clamp cannot push the result below max_raw, since a larger need has already thrown
    // above.
    return uint(std::min<uint64_t>(grown, kPrpMaxTaskCapacity));
}

// Casts one combination for a batch of contours, where a task number is the contour's position in
// the given list. The request lists and trees in the pack must already be built for the same list
// in the same order. Returns true when hits wait for the exact stage. Returns false when nothing
// was hit, in which case the results are already filled in.
bool run_batched_raycasts(PrpGpuContext &ctx, PrpBatchState &b, std::vector<PRPMinContourHitInfo> &results,
                          const std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                          uint combo, bool use_level_candidates) {
    using nuvra::compute::Buffer;
    UntanglingData<Buffer> &u = ctx.untangling;
    const DevicePRPPrecomputeShaders &sh = ctx.shaders;
    nuvra::compute::Stream &stream = ctx.stream;
    const PrpStaticPackCache &pc = ctx.pack;

    // Drops everything from an earlier batch, so no old counts or contours can mix into this one.
    b = PrpBatchState{};
    b.combo = combo;
    b.use_level_candidates = use_level_candidates;

    // Validation: every contour once, its combination active and (with level candidates)
    // not yet converged.
    std::unordered_set<uint> seen;
    for (const uint c : contours) {
        if (c >= runtimes.size() || c >= results.size())
            nuvra::log_error_and_throw("GPU PRP batch contour {} is beyond the {} runtimes or {} results.", c,
                                            runtimes.size(), results.size());
        if (!seen.insert(c).second)
            nuvra::log_error_and_throw("GPU PRP batch lists contour {} twice; batch contours must be distinct.", c);
        const PrpStandardContourRuntime &r = runtimes[c];
        // The binary search needs active_combos in ascending order. It returns the first entry not
        // below combo, so the equality test is required: looking for 5 in {1, 4, 9} lands on 9 and
        // is rejected.
        const auto it = std::lower_bound(r.active_combos.begin(), r.active_combos.end(), combo);
        if (it == r.active_combos.end() || *it != combo)
            nuvra::log_fatal("Combo idx {} is not active for contour {}", combo, c);
        if (combo >= r.combo_dirs.size()) nuvra::log_fatal("Combo idx {} has no direction for contour {}.", combo, c);
        // A combination beyond the end of combo_done counts as not converged, so the list may be
        // shorter than the direction list.
        if (use_level_candidates && combo < r.combo_done.size() && r.combo_done[combo] != 0)
            nuvra::log_fatal("Combo idx {} is already converged for contour {}", combo, c);
        // Contours and directions are appended together, so entry t of both belongs to task t.
        b.contours.push_back(c);
        b.dirs.push_back(r.combo_dirs[combo]);
    }
    b.T = uint(b.contours.size());
    // Per-task device arrays use the padded count P, while only the first T slots belong to tasks.
    // The slots above T stay at zero after the clear because no request names them, so they add
    // nothing to the total.
    b.P = prp_padded_task_count(b.T);
    const uint T = b.T, P = b.P;
    const PrpTotalCountsLayout L = b.layout();

    // Sized for at least one entry, so an empty batch still has a buffer to bind.
    resize_buffer(ctx.device, u.prp_batch_combo_dirs, std::max<uint>(T, 1), "prp_batch_combo_dirs");
    stream << u.prp_batch_combo_dirs.view(0, T).copy_from(b.dirs.data());
    resize_buffer(ctx.device, u.prp_total_counts, L.size(), "prp_total_counts");
    resize_buffer(ctx.device, u.prp_runtime_count, P, "prp_runtime_count");
    resize_buffer(ctx.device, u.prp_runtime_prefix, P, "prp_runtime_prefix");
    resize_buffer(ctx.device, u.prp_scratch_word, 1, "prp_scratch_word");

    // Requests per task; the busiest task sets the capacity.
    b.request_counts.assign(T, 0u);
    for (const std::vector<uint> *tasks : {&pc.vf_task_ids, &pc.ee_task_ids, &pc.fv_task_ids})
        for (const uint t : *tasks) {
            // A task id outside the batch would index past request_counts here and past the
            // batch's hit slots on the device, so it stops the run before any dispatch.
            if (t >= T) nuvra::log_fatal("GPU PRP request task id {} out of range for {} active tasks.", t, T);
            ++b.request_counts[t];
        }
    const uint m = b.request_counts.empty() ? 0u : *std::max_element(b.request_counts.begin(), b.request_counts.end());
    // A nonzero override replaces the estimate but still obeys the per-task limit. Zero means no
    // override.
    uint cap = ctx.initial_capacity_override ? std::min(ctx.initial_capacity_override, kPrpMaxTaskCapacity)
                                             : prp_initial_task_capacity(T, m);

    // FV requests are counted by destination ids, because these rays start at destination vertices
    // and meet source faces, the reverse of VF.
    const uint n_vf = uint(pc.vf_src_ids.size()), n_ee = uint(pc.ee_src_ids.size()), n_fv = uint(pc.fv_dst_ids.size());
    b.raw_counts.assign(T, 0u);
    b.exact_counts.assign(T, 0u);
    b.exact_offsets.assign(T, 0u);
    auto total_view = [&](uint first, uint count) { return u.prp_total_counts.view(first, count); };
    auto clear = [&](nuvra::compute::BufferView<uint> v) { stream << sh.clear_uint_buffer(v).dispatch(uint(v.size())); };

    bool fits = false;
    // Each attempt casts all rays again from cleared counters. Hits of an attempt that ran out of
    // room are discarded, never extended.
    for (uint a = 0; a < kPrpMaxRaycastAttempts && !fits; ++a) {
        PrpProfileScope attempt_scope(fmt::format("evaluate_batched_combos.perform_raycasting_single_traversal_{}", a));
        b.attempts = a + 1;
        // Every task gets the same number of slots however few hits it has. Four tasks at 4096
        // slots need 16384 entries in each hit buffer.
        const uint total = cap * T;  // cap <= 2^20 and T <= 32: no overflow
        resize_buffer(ctx.device, u.prp_batch_uint2_indices, std::max<uint>(total, 1), "prp_batch_uint2_indices");
        resize_buffer(ctx.device, u.prp_batch_hit_attrs, std::max<uint>(total, 1), "prp_batch_hit_attrs");
        resize_buffer(ctx.device, u.prp_batch_hit_combo_id, std::max<uint>(total, 1), "prp_batch_hit_combo_id");
        const auto counts = u.prp_runtime_count.view(0, P);
        const auto fault = u.prp_scratch_word.view(0, 1);
        // Cleared once per attempt and not between the casts: VF, EE and FV share one counter per
        // task and append to the same slots, so a clear in between would overwrite earlier hits.
        clear(counts);
        clear(fault);
        // VF and FV rays share one kernel signature: vertex rays against a face tree of the task.
        auto cast_vertex_rays = [&](const auto &kernel, const char *scope, const Buffer<uint> &src,
                                    const Buffer<uint> &task, const Buffer<uint2> &range, const Buffer<uint> &prefix,
                                    const Buffer<uint> &ids, uint n) {
            // A kind without requests is skipped entirely, which avoids an empty dispatch.
            if (!n) return;
            PrpProfileScope s(scope);
            stream << kernel(ctx.sim.x_iter, ctx.mesh.sa_faces, pc.forest_box_buffer, pc.forest_link_buffer,
                             pc.forest_prim_buffer, pc.forest_root_buffer, src, task, range, prefix, ids, u.prp_batch_combo_dirs, 1.0f, counts,
                             u.prp_batch_uint2_indices, u.prp_batch_hit_attrs, u.prp_batch_hit_combo_id, cap, n, fault)
                          .dispatch(n);
        };
        cast_vertex_rays(sh.raycast_VF, "evaluate_batched_combos.perform_raycasting.raycast_VF",
                         u.prp_batch_vf_request_src_ids, u.prp_batch_vf_request_task_id,
                         u.prp_batch_task_target_face_range, u.prp_batch_task_dst_face_prefix,
                         u.prp_batch_task_dst_face_ids, n_vf);
        if (n_ee) {
            PrpProfileScope s("evaluate_batched_combos.perform_raycasting.raycast_EE");
            stream << sh.raycast_EE(ctx.sim.x_iter, ctx.mesh.sa_edges, pc.forest_box_buffer, pc.forest_link_buffer,
                                    pc.forest_prim_buffer, pc.forest_root_buffer, u.prp_batch_ee_request_src_ids,
                                    u.prp_batch_ee_request_ray_max_dist, u.prp_batch_ee_request_task_id,
                                    u.prp_batch_task_target_edge_range, u.prp_batch_task_target_edge_proj_min,
                                    u.prp_batch_task_dst_edge_prefix, u.prp_batch_task_dst_edge_ids,
                                    u.prp_batch_combo_dirs, 1.0f, counts, u.prp_batch_uint2_indices,
                                    u.prp_batch_hit_attrs, u.prp_batch_hit_combo_id, cap, n_ee, fault)
                          .dispatch(n_ee);
        }
        cast_vertex_rays(sh.raycast_FV, "evaluate_batched_combos.perform_raycasting.raycast_FV",
                         u.prp_batch_fv_request_dst_ids, u.prp_batch_fv_request_task_id,
                         u.prp_batch_task_source_face_range, u.prp_batch_task_src_face_prefix,
                         u.prp_batch_task_src_face_ids, n_fv);
        // Raw ranges: the stored hits of all tasks enumerated densely. Every stored hit lies in
        // its task's exact candidate domain (the rays only meet their task's candidate lists),
        // so the raw ranges are the exact ranges; the scatter filters and checks that.
        const auto raw_prefix = u.prp_runtime_prefix.view(0, P);
        {
            PrpProfileScope s("evaluate_batched_combos.perform_raycasting.raw_ranges");
            clear(raw_prefix);
            clear(total_view(L.raw_total(), 1));
            // Turns the per-task counters into starts of dense ranges and their sum. Counters of
            // 3, 0 and 5 give a raw total of 8.
            stream << sh.allocate_offsets_atomic(counts, raw_prefix, total_view(L.raw_total(), 1), 0u).dispatch(P);
            // The starts are also copied into the totals buffer, because the exact scatter reads
            // its offsets from there.
            stream << sh.copy_uint_buffer(raw_prefix, total_view(L.exact_offsets(), P), P).dispatch(P);
            stream << total_view(L.raw_total(), 1).copy_to(&b.raw_total);
            if (T) {
                stream << counts.subview(0, T).copy_to(b.raw_counts.data());
                stream << raw_prefix.subview(0, T).copy_to(b.exact_offsets.data());
            }
            stream << fault.copy_to(&b.fault_word);
            // The counts, offsets, total and fault word are only recorded copies until this wait,
            // and the checks below read them on the host.
            stream.synchronize();
        }
        // A walk that dropped a node or ran out of steps missed hits; a larger capacity
        // cannot bring them back, so the batch fails instead of using an incomplete set.
        if (b.fault_word != 0)
            nuvra::log_error_and_throw("GPU PRP ray traversal failed (fault bits {:#x}: {}{}) for {} active tasks; "
                                            "the hierarchy is too deep or broken.",
                                            b.fault_word, (b.fault_word & 1u) ? "full stack " : "",
                                            (b.fault_word & 2u) ? "step budget" : "", T);
        const uint max_raw = T ? *std::max_element(b.raw_counts.begin(), b.raw_counts.end()) : 0u;
        // The attempt is accepted only if the busiest task fits, with an exact fill allowed. When
        // a count exceeds cap, the offsets just read describe more hits than were stored, so they
        // must not be used.
        if (max_raw <= cap) {
            fits = true;
            b.capacity = cap;
            break;
        }
        ++get_scene_params().uint_stats["prp_ray_retry_count"];
        // Beyond the hard limit every offending task is logged first, because the growth call
        // below then throws and its message names only the largest count.
        if (max_raw > kPrpMaxTaskCapacity) {
            for (uint t = 0; t < T; ++t) {
                if (b.raw_counts[t] <= kPrpMaxTaskCapacity) continue;
                const PrpStandardContourRuntime &r = runtimes[b.contours[t]];
                nuvra::log_warn("GPU PRP ray capacity: contour {}, combo {}, k {}/{}, diameter {}/{}, hits {}, stored "
                                "hits {}, candidate V {}/{}, E {}/{}, F {}/{}.",
                                r.contour_idx, combo, r.k_src, r.k_dst, r.k_src_max, r.k_dst_max, b.raw_counts[t],
                                std::min(b.raw_counts[t], cap), r.ring_vertices[0].size(), r.ring_vertices[1].size(),
                                r.ring_edges[0].size(), r.ring_edges[1].size(), r.ring_faces[0].size(),
                                r.ring_faces[1].size());
            }
        }
        cap = prp_grown_task_capacity(cap, max_raw, T);
    }
    // Reached when the last permitted attempt still overflowed. Carrying on would use a truncated
    // hit set.
    if (!fits)
        nuvra::log_error_and_throw("GPU PRP raycast capacity did not converge after {} retries for {} active tasks.",
                                        kPrpMaxRaycastAttempts, T);

    // The raw counts serve as exact counts because the filter is expected to drop nothing. The
    // exact stage checks this and stops the run if a single hit was dropped.
    b.exact_counts = b.raw_counts;
    b.exact_total = b.raw_total;
    for (const uint c : b.raw_counts) raise_ratchet_stat("prp_ray_max_task_hits", c);
    raise_ratchet_stat("prp_ray_max_task_capacity", b.capacity);

    if (b.exact_total > 0) return true;
    // Early finish: nothing hit; every task gets its combination with an empty hit list.
    for (uint t = 0; t < T; ++t) {
        const uint c = b.contours[t];
        const PrpStandardContourRuntime &r = runtimes[c];
        PRPMinContourHitInfo &info = results[c];
        // Every contour still needs an entry for this combination, otherwise an empty result could
        // not be told from one that was not evaluated.
        begin_combo_hit_info(info, r, c, combo, use_level_candidates);
        // With level candidates the whole mesh counts as covered only when both levels have passed
        // their maxima: k_src 5 of 4 with k_dst 3 of 4 is still false. Without level candidates it
        // is always true.
        info.full_mesh_evaluated = use_level_candidates ? r.k_src > r.k_src_max && r.k_dst > r.k_dst_max : true;
    }
    // Tells the caller to skip the exact stage, which treats a batch without hits as fatal.
    return false;
}

}  // namespace tolv
