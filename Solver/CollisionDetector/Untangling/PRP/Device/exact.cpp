// Exact hits of a batch: the dense scatter of the stored raw hits into per-task ranges,
// the per-task intersection-pair and boundary tables that culling and the summaries read
// (built once per contour list of a driver call), and the hit flags.
#include <algorithm>

#include "Solver/CollisionDetector/Untangling/PRP/Device/stages.h"
#include "nuvra/log.h"

namespace tolv {

// Packs the hits from the fixed-size slots of each task into one dense array of H entries. Two
// tasks with 3 and 5 hits in 4096 slots each end up in 8 entries. A parallel array keeps each
// hit's task number, which the position alone no longer shows. The counters and prefixes of the
// accepted raycast must still be in their buffers.
void prp_gpu_exact_scatter(const PrpGpuContext &ctx, PrpBatchState &b) {
    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const DevicePRPPrecomputeShaders &k = ctx.shaders;
    const uint H = b.exact_total, T = b.T, P = b.P;
    resize_buffer(ctx.device, u.prp_runtime_uint2_indices, H, "prp_runtime_uint2_indices");
    resize_buffer(ctx.device, u.prp_runtime_hit_attrs, H, "prp_runtime_hit_attrs");
    resize_buffer(ctx.device, u.prp_batch_compact_task_id, H, "prp_batch_compact_task_id");

    PrpProfileScope scope("evaluate_batched_combos.perform_raycasting.indexed_exact_scatter");
    // These positions must match the layout the raycast stage uses for the same buffer. With P = 8
    // the offsets occupy words 8 to 15, the four drop counters 16 to 19, and the overflow flag
    // word 21.
    const auto offsets = u.prp_total_counts.view(P, P);
    const auto kinds = u.prp_total_counts.view(2 * P, 4);
    const auto overflow = u.prp_total_counts.view(2 * P + 5, 1);
    // The totals buffer is reused between batches, so the flag and the drop counters have to start
    // from zero for this one.
    ctx.stream << k.clear_uint_buffer(overflow).dispatch(1);
    ctx.stream << k.clear_uint_buffer(kinds).dispatch(4);
    ctx.stream << k.indexed_exact_filter(u.prp_batch_uint2_indices, u.prp_batch_hit_attrs, u.prp_runtime_count.view(0, P),
                                         u.prp_runtime_prefix.view(0, P), u.prp_batch_task_dst_face_prefix,
                                         u.prp_batch_task_dst_face_ids, u.prp_batch_task_dst_edge_prefix,
                                         u.prp_batch_task_dst_edge_ids, u.prp_batch_task_src_face_prefix,
                                         u.prp_batch_task_src_face_ids, offsets, kinds, overflow,
                                         u.prp_runtime_uint2_indices, u.prp_runtime_hit_attrs,
                                         u.prp_batch_compact_task_id, b.capacity, T, b.raw_total, H, 2u)
                      .dispatch(b.raw_total);
    // Both copies land in b only after the caller synchronises, so b must stay in place until
    // then.
    ctx.stream << overflow.copy_to(&b.exact_overflow_flag);
    ctx.stream << kinds.copy_to(b.dropped_counts);
}

// Builds and uploads the tables for a task list, or returns false when the cached ones still
// apply. The key holds contour numbers in task order, so {2, 5} and {5, 2} count as different
// lists. The runtimes' contents are not compared, so their pairs and distance tables must stay
// fixed while the cache lives.
bool prp_gpu_upload_task_tables(const PrpGpuContext &ctx, const std::vector<uint> &tasks,
                                const std::vector<PrpStandardContourRuntime> &runtimes) {
    std::vector<uint64_t> key;
    key.reserve(tasks.size() + 1);
    key.push_back(0xFFFFFFFFull);
    for (uint c : tasks) key.push_back(c);
    PrpTaskTableCache &cache = ctx.tables;
    if (cache.valid && cache.key == key) return false;

    const uint T = uint(tasks.size());
    const uint V = ctx.host_mesh.num_verts;
    // A mesh this large is input, not a broken invariant: the frame fails, the process lives.
    const uint64_t dense = 2ull * T * V;
    if (dense >= 0xFFFFFFFFull)
        nuvra::log_error_and_throw("GPU PRP boundary table exceeds uint range: tasks={}, verts={}", T, V);

    // The lists stay in the cache until the next build, so the uploads never outlive them.
    std::vector<uint> &ef_prefix = cache.ef_prefix;
    std::vector<uint3> &ef_edges = cache.ef_edges, &ef_faces = cache.ef_faces;
    std::vector<uint> &hops = cache.boundary_hop_dense;
    std::vector<float> &geom = cache.boundary_geom_dense;
    std::vector<uint> &locality = cache.locality_max_hop;
    // Marked invalid before the lists are touched. If a check below throws halfway, the next call
    // rebuilds instead of trusting half-filled tables.
    cache.valid = false;
    // The prefix starts with 0 and gains one end per task, giving T + 1 entries. Tasks with 3 and
    // 2 pairs yield 0, 3, 5, and task t owns the records from entry t up to entry t + 1.
    ef_prefix.assign(1, 0u);
    ef_edges.clear(), ef_faces.clear(), hops.clear(), geom.clear();
    locality.assign(T, 0xFFFFFFFFu);
    hops.reserve(dense);
    geom.reserve(dense);
    ef_prefix.reserve(T + 1);
    const std::vector<CollisionPair::EfPair> &pairs = ctx.host_collision.narrow_phase_list_ef;
    const std::vector<uint> &sides = ctx.host_untangling.ef_pair_mesh_index;
    for (uint c : tasks) {
        if (c >= runtimes.size())
            nuvra::log_fatal("GPU PRP task contour {} has no runtime ({} runtimes).", c, runtimes.size());
        const PrpStandardContourRuntime &rt = runtimes[c];
        for (uint p : rt.ef_pairs) {
            if (p >= pairs.size() || p >= sides.size())
                nuvra::log_fatal("GPU PRP contour {} names EF pair {} of {}.", rt.contour_idx, p, pairs.size());
            const uint *id = pairs[p].indices;
            // The top bit of each stored index is masked off so that only the index remains:
            // 0x80000007 becomes 7. The third component keeps the pair's side value next to its
            // edge.
            ef_edges.push_back(uint3(id[0] & 0x7FFFFFFFu, id[1] & 0x7FFFFFFFu, sides[p]));
            ef_faces.push_back(uint3(id[2] & 0x7FFFFFFFu, id[3] & 0x7FFFFFFFu, id[4] & 0x7FFFFFFFu));
        }
        // Checked before the size is narrowed to uint, so the prefix cannot wrap.
        if (ef_edges.size() >= 0xFFFFFFFFull) nuvra::log_error_and_throw("GPU PRP task EF records exceed uint range.");
        ef_prefix.push_back(uint(ef_edges.size()));
        for (uint s = 0; s < 2; ++s) {
            // Both tables must hold exactly V entries per side, because readers compute positions
            // instead of looking them up. The value for task t, side s and vertex v sits at (2t +
            // s) * V + v, so with V = 100, task 1, side 0 and vertex 7 it is entry 207.
            if (rt.hop_distance[s].size() != V || rt.rest_geodesic_distance[s].size() != V)
                nuvra::log_fatal("GPU PRP requires dense boundary tables for contour {} side {}.", rt.contour_idx, s);
            hops.insert(hops.end(), rt.hop_distance[s].begin(), rt.hop_distance[s].end());
            geom.insert(geom.end(), rt.rest_geodesic_distance[s].begin(), rt.rest_geodesic_distance[s].end());
        }
    }

    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const PrpUploader up = ctx.uploader();
    upload_named_uint_buffer(up, u.prp_batch_task_ef_prefix, ef_prefix, "prp_batch_task_ef_prefix");
    upload_named_uint3_buffer(up, u.prp_batch_task_ef_edges, ef_edges, "prp_batch_task_ef_edges");
    upload_named_uint3_buffer(up, u.prp_batch_task_ef_faces, ef_faces, "prp_batch_task_ef_faces");
    upload_named_uint_buffer(up, u.prp_batch_task_boundary_hop_dense, hops, "prp_batch_task_boundary_hop_dense");
    upload_named_float_buffer(up, u.prp_batch_task_boundary_geom_dense, geom, "prp_batch_task_boundary_geom_dense");
    upload_named_uint_buffer(up, u.prp_batch_task_locality_max_hop, locality, "prp_batch_task_locality_max_hop");
    // Set only after all uploads are recorded, together with the key that describes them.
    cache.valid = true;
    cache.key = std::move(key);
    return true;
}

// Runs after a raycast that reported hits: scatters them, checks that none was lost, provides the
// task tables and prepares the flags. A batch with no hits or with short count lists is fatal
// here.
PrpGpuExactStage prp_gpu_exact_stage(const PrpGpuContext &ctx, PrpBatchState &b,
                                     const std::vector<PrpStandardContourRuntime> &runtimes) {
    if (b.contours.size() != b.T || b.exact_counts.size() < b.T ||
        b.exact_offsets.size() < b.T || b.exact_total == 0)
        nuvra::log_fatal("GPU PRP exact stage: {} tasks for T = {}, {} counts, {} offsets, H = {}.", b.contours.size(),
                         b.T, b.exact_counts.size(), b.exact_offsets.size(), b.exact_total);
    PrpGpuExactStage out;
    prp_gpu_exact_scatter(ctx, b);
    // The ranges were taken from the raw counts; every stored hit must have passed the filter.
    ctx.stream.synchronize();
    // Readable only after the wait above, which completes the copy of the drop counters.
    const uint *d = b.dropped_counts;
    if (d[0] + d[1] + d[2] + d[3] != 0)
        nuvra::log_fatal("GPU PRP stored hits outside the exact candidate domain: {} VF, {} EE, {} FV, {} other.", d[0],
                         d[1], d[2], d[3]);
    prp_gpu_upload_task_tables(ctx, b.contours, runtimes);

    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const uint H = b.exact_total;
    resize_buffer(ctx.device, u.prp_runtime_flags, H, "prp_runtime_flags");
    // Each hit starts with flag 1. The fill is needed because the buffer may still hold flags from
    // an earlier batch.
    ctx.stream << ctx.shaders.fill_uint_buffer(u.prp_runtime_flags.view(0, H), 1u).dispatch(H);

    const MeshData<std::vector> &m = ctx.host_mesh;
    out.elem_count = m.num_verts + m.num_edges + m.num_faces;
    for (uint t = 0; t < b.T; ++t) out.max_task_hits = std::max(out.max_task_hits, b.exact_counts[t]);
    // Rounds the hit count up to a multiple of 256, with 256 as the minimum: 1 gives 256, 256
    // stays 256 and 300 gives 512. A dispatch of this size also covers positions past the last
    // hit, so its kernel has to compare against the real count.
    out.hit_dispatch = (std::max(H, 1u) + 255u) & ~255u;
    return out;
}

}  // namespace tolv
