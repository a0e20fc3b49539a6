// Hit graph of a batch: a keyed table of the exact hits by (task, source element), the
// solid-interior partner of every hit, then one union pass that joins adjacent hits of one
// task into clusters. Nothing is read back here; the readback checks look at the table's
// flags and the converged flag.
#include <cmath>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/stages.h"
#include "nuvra/log.h"

namespace tolv {

uint prp_gpu_union_pass_count(uint max_task_hits) {
    const double passes = std::ceil(std::log2(double(std::max(max_task_hits, 1u)))) + 2.0;
    return uint(std::max(passes, 20.0));
}

uint prp_gpu_hash_capacity(uint hit_count) {
    const uint cap = 2u * std::max(hit_count, 1u);
    return cap <= 1024u ? 1024u : (cap + 255u) & ~255u;
}

PrpGpuHitGraph prp_gpu_build_hit_graph(const PrpGpuContext &ctx, const PrpBatchState &b,
                                       const PrpGpuExactStage &exact) {
    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    const DevicePRPPrecomputeShaders &k = ctx.shaders;
    nuvra::compute::Stream &stream = ctx.stream;
    const uint H = b.exact_total, T = b.T;
    const uint V = ctx.host_mesh.num_verts, E = ctx.host_mesh.num_edges;
    const uint elems = exact.elem_count;

    PrpProfileScope graph_scope("evaluate_batched_combos.build_csr_for_cluster_culling");
    const uint Hr = exact.hit_dispatch;
    resize_buffer(ctx.device, u.prp_csr_touched_rows, Hr, "prp_csr_touched_rows");
    resize_buffer(ctx.device, u.prp_csr_touched_counts, Hr, "prp_csr_touched_counts");
    resize_buffer(ctx.device, u.prp_csr_touched_prefix, Hr, "prp_csr_touched_prefix");
    resize_buffer(ctx.device, u.prp_runtime_cc_parent, H, "prp_runtime_cc_parent");
    resize_buffer(ctx.device, u.prp_runtime_cc_changed, 1, "prp_runtime_cc_changed");

    std::vector<uint2> ranges(T);
    for (uint t = 0; t < T; ++t) ranges[t] = uint2(b.exact_offsets[t], b.exact_counts[t]);
    // Stream commands run when recorded, so the local list outlives its upload.
    upload_named_uint2_buffer(ctx.uploader(), u.prp_batch_task_hit_range, ranges, "prp_batch_task_hit_range");
    stream << k.init_union_find_parents(u.prp_runtime_cc_parent, H).dispatch(H);

    PrpProfileScope union_scope("evaluate_batched_combos.build_csr_for_cluster_culling.direct_union");
    // Keys must stay below the empty-slot marker; both limits are reachable by a large
    // enough scene, so they fail the frame rather than the process.
    if (uint64_t(T) * elems >= 0xFFFFFFFFull)
        nuvra::log_error_and_throw("GPU PRP keyed primitive CSR key space exceeds uint sentinel range: tasks={}, elems={}",
                                   T, elems);
    if (H > 0x7FFFFF80u) nuvra::log_error_and_throw("GPU PRP keyed hash capacity exceeds uint range: raw_hits={}", H);
    PrpGpuHitGraph out;
    const uint cap = out.hash_capacity = prp_gpu_hash_capacity(H);
    resize_buffer(ctx.device, u.prp_keyed_csr_hash_keys, cap, "prp_keyed_csr_hash_keys");
    resize_buffer(ctx.device, u.prp_keyed_csr_count_src, cap, "prp_keyed_csr_count_src");
    resize_buffer(ctx.device, u.prp_keyed_csr_prefix_src, cap, "prp_keyed_csr_prefix_src");
    resize_buffer(ctx.device, u.prp_keyed_csr_data_src, std::max(H, 1u), "prp_keyed_csr_data_src");
    resize_buffer(ctx.device, u.prp_keyed_csr_fill_counts, cap, "prp_keyed_csr_fill_counts");
    const auto unlisted = u.prp_total_counts.view(T + 1, 1);  // row list counter, unused here
    const auto hash_overflow = u.prp_total_counts.view(T + 4, 1);
    const auto entries = u.prp_total_counts.view(T + 5, 1);
    const auto fill_missing = u.prp_total_counts.view(T + 6, 1);
    {
        PrpProfileScope scope("evaluate_batched_combos.build_csr_for_cluster_culling.keyed_primitive_csr");
        // The rows lie over the table's slots in slot order (an empty slot is an empty row),
        // so no list of claimed rows is kept: the slots are 2H, the work stays with the hits.
        stream << k.fill_uint_buffer(u.prp_keyed_csr_hash_keys.view(0, cap), 0xFFFFFFFFu).dispatch(cap);
        stream << k.clear_uint_buffer(u.prp_keyed_csr_count_src.view(0, cap)).dispatch(cap);
        stream << k.clear_uint_buffer(u.prp_keyed_csr_fill_counts.view(0, cap)).dispatch(cap);
        stream << k.clear_uint_buffer(hash_overflow).dispatch(1);
        stream << k.clear_uint_buffer(fill_missing).dispatch(1);
        stream << k.clear_uint_buffer(entries).dispatch(1);
        stream << k.keyed_csr_hash_count(u.prp_runtime_uint2_indices, u.prp_batch_compact_task_id,
                                         u.prp_keyed_csr_hash_keys, u.prp_keyed_csr_count_src,
                                         u.prp_csr_touched_rows, unlisted, hash_overflow, V, E, elems, cap, H, 2u)
                      .dispatch(Hr);
        stream << k.allocate_offsets_atomic(u.prp_keyed_csr_count_src.view(0, cap),
                                            u.prp_keyed_csr_prefix_src.view(0, cap), entries, 0u)
                      .dispatch(cap);
        stream << k.keyed_csr_hash_fill(u.prp_runtime_uint2_indices, u.prp_batch_compact_task_id,
                                        u.prp_keyed_csr_hash_keys, u.prp_keyed_csr_prefix_src,
                                        u.prp_keyed_csr_fill_counts, u.prp_keyed_csr_data_src, fill_missing, V, E,
                                        elems, cap, H, 2u)
                      .dispatch(Hr);
    }

    const SceneParams &params = get_scene_params();
    const bool solid_interior = params.PRP_solid_interior_adjacency;
    // The touched-row lists serve as scratch of the partner search: the counts hold each
    // hit's solid-interior partner, the prefixes the ray order the search sorts.
    const auto solid_partner = u.prp_csr_touched_counts.view(0, H);
    if (solid_interior) {
        PrpProfileScope scope("evaluate_batched_combos.build_csr_for_cluster_culling.solid_interior_partners");
        stream << k.find_solid_interior_partners(
                          u.prp_runtime_uint2_indices, u.prp_runtime_hit_attrs, u.prp_batch_task_hit_range,
                          u.prp_batch_combo_dirs, u.prp_csr_touched_prefix.view(0, H), solid_partner,
                          ctx.mesh.sa_faces, ctx.mesh.sa_edges, ctx.mesh.sa_face_mesh_id, ctx.mesh.sa_vert_mesh_id,
                          ctx.mesh.sa_vert_mesh_type, u.face_normals, u.edge_normals, T, H,
                          params.PRP_solid_interior_adjacency_all_meshes ? 1u : 0u,
                          params.PRP_solid_interior_adjacency_normal_eps, params.PRP_solid_interior_adjacency_dist_eps)
                      .dispatch(T * nuvra::compute::kBlockSize);
    }

    // One pass joins every adjacent pair (the joins never get lost), then every hit points
    // straight at its root, the smallest hit of its cluster. The converged flag is set after
    // the resolve, which it would otherwise skip.
    out.union_passes = 1;
    const auto changed = u.prp_runtime_cc_changed.view(0, 1);
    const auto converged = u.prp_scratch_word.view(0, 1);
    stream << k.clear_uint_buffer(changed).dispatch(1);
    stream << k.clear_uint_buffer(converged).dispatch(1);
    stream << k.union_product_adjacency(u.prp_keyed_csr_count_src, u.prp_keyed_csr_prefix_src,
                                        u.prp_keyed_csr_data_src, u.prp_keyed_csr_hash_keys,
                                        u.prp_runtime_uint2_indices, u.prp_runtime_hit_attrs,
                                        u.prp_batch_compact_task_id, u.prp_runtime_cc_parent, changed, converged, V, E,
                                        elems, cap, H)
                  .dispatch(Hr);
    if (solid_interior)
        stream << k.union_solid_interior_adjacency(solid_partner, u.prp_runtime_cc_parent, changed, converged, H)
                      .dispatch(Hr);
    stream << k.resolve_union_find_roots(u.prp_runtime_cc_parent, converged, H).dispatch(H);
    stream << k.fill_uint_buffer(converged, 1u).dispatch(1);
    return out;
}

}  // namespace tolv
