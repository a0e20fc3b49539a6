// Cluster culling on the device: union-find upkeep, per-root tables, coverage masks,
// canonical keys and the per-task choice of one cluster. Every result that must be
// reproducible is formed by commuting atomics (add, min, max, or), so it does not depend
// on thread order; only the dense ids that address mask rows do.
#include <algorithm>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/hit_math.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_adjacency_rules.h"

namespace tolv {

using namespace prp;
using nuvra::compute::atomic_exchange;
using nuvra::compute::atomic_fetch_add;
using nuvra::compute::atomic_fetch_max;
using nuvra::compute::atomic_fetch_min;
using nuvra::compute::atomic_load;

namespace {

// The hit's vertices are on the contour's boundary (the shared rule; device hits run from
// side 0 of their contour).
bool boundary_attached(const SideVertices &src, const SideVertices &dst, View<uint> vertex_contours, uint contour) {
    return prp_hit_joins_contour_boundary(src.v, src.n, dst.v, dst.n, contour, 0u, [&](uint v, uint code) {
        return csr_row_contains(vertex_contours, v, code);
    });
}

// Stores that many hits of one cluster repeat (the same value into the same root entry)
// first read the entry: a read shares the line, a write takes it from the other cores.
void set_coverage_bit(View<uint> mask, uint row, uint mask_stride_words, uint side, uint vertex, uint vertex_stride) {
    const uint b = side * vertex_stride + vertex;
    std::atomic_ref<uint> word(mask[size_t(row) * mask_stride_words + (b >> 5)]);
    const uint bit = 1u << (b & 31);
    if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
}

void store_if_different(uint &entry, uint value) {
    if (atomic_load(entry) != value) prp::atomic_store(entry, value);
}

bool coverage_bit(View<uint> mask, uint row, uint mask_stride_words, uint side, uint vertex, uint vertex_stride) {
    const uint b = side * vertex_stride + vertex;
    return (mask[size_t(row) * mask_stride_words + (b >> 5)] >> (b & 31)) & 1u;
}

}  // namespace

void DevicePRPPrecomputeShaders::compile_cluster_culling_kernels(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;

    init_union_find_parents = device.compile([](uint i, View<uint> parent, uint element_count) {
        if (i < element_count) parent[i] = i;
    });

    // Points every element straight at its root. Other threads rewrite entries meanwhile,
    // but every value read is an ancestor, so each walk still ends at the same root. A
    // walk that meets an entry outside the elements stops there and stores it, so that the
    // later kernels see the bad entry and raise the error flag.
    resolve_union_find_roots = device.compile([](uint i, View<uint> parent, View<uint> converged, uint element_count) {
        if (i >= element_count || converged[0] != 0) return;
        uint p = atomic_load(parent[i]);
        while (p < element_count) {
            const uint q = atomic_load(parent[p]);
            if (q == p) break;
            p = q;
        }
        prp::atomic_store(parent[i], p);
    });

    update_union_find_convergence = device.compile([](uint i, View<uint> changed, View<uint> converged) {
        if (i != 0) return;
        if (changed[0] == 0) converged[0] = 1;
        changed[0] = 0;
    });

    reset_cluster_roots = device.compile(
        [](uint i, View<uint> root_task, View<uint> root_hit_count, View<uint> root_kept_hit_count,
           View<uint> root_boundary_attached, View<uint> root_coverage_count, View<uint> root_key_low,
           View<uint> root_key_high, View<float> root_max_kept_tgt_geom, View<uint> root_dense_id, uint element_count) {
            if (i >= element_count) return;
            root_task[i] = kNone;
            root_hit_count[i] = 0;
            root_kept_hit_count[i] = 0;
            root_boundary_attached[i] = 0;
            root_coverage_count[i] = 0;
            root_key_low[i] = kNone;
            root_key_high[i] = kNone;
            root_max_kept_tgt_geom[i] = 0.0f;
            root_dense_id[i] = kNone;
        });

    reset_task_selection = device.compile(
        [](uint t, View<uint> selected_roots, View<uint> selected_boundary_counts, View<uint> selected_hit_counts,
           View<uint> selected_keys, View<uint> selected_key_highs, View<uint> component_count,
           View<uint> largest_component_hits, View<float> max_kept_tgt_geom, uint task_count, uint no_root) {
            if (t >= task_count) return;
            selected_roots[t] = no_root;
            selected_boundary_counts[t] = 0;
            selected_hit_counts[t] = 0;
            selected_keys[t] = kNone;
            selected_key_highs[t] = kNone;
            component_count[t] = 0;
            largest_component_hits[t] = 0;
            max_kept_tgt_geom[t] = 0.0f;
        });

    // One block at a time, its hits in order: the counts of a run of hits with one root
    // are added once for the run, since the hits of a large cluster would otherwise all
    // add to the same two entries from every core.
    accumulate_cluster_roots = device.compile_block(
        [](nuvra::compute::Block &b, View<uint2> hits, View<uint> hit_task, View<uint> flags, View<uint> parent,
           View<uint3> faces, View<uint2> edges, View<uint> vertex_contours, View<uint> task_contour,
           View<uint> boundary_hop, View<float> boundary_geom, View<uint> locality_max_hop, View<uint> root_task,
           View<uint> root_hit_count, View<uint> root_kept_hit_count, View<uint> root_boundary_attached,
           View<uint> root_key_high, View<float> root_max_kept_tgt_geom, View<uint> error_flag, uint element_count,
           uint vertex_stride, uint locality_enabled) {
            uint run_root = kNone, run_hits = 0, run_kept = 0;
            auto flush = [&] {
                if (run_hits != 0) atomic_fetch_add(root_hit_count[run_root], run_hits);
                if (run_kept != 0) atomic_fetch_add(root_kept_hit_count[run_root], run_kept);
                run_hits = run_kept = 0;
            };
            b.lanes([&](uint lane) {
                const uint i = b.thread_id(lane);
                if (i >= element_count || flags[i] == 0) return;
                const HitWord h = decode_hit(hits[i]);
                const uint task = hit_task[i];
                const uint r = parent[i];
                if (r >= element_count) {
                    atomic_exchange(error_flag[0], 1u);
                    return;
                }
                if (r != run_root) {
                    flush();
                    run_root = r;
                }
                // All hits of a cluster share one task, so every writer stores the same value.
                store_if_different(root_task[r], task);
                ++run_hits;
                atomic_fetch_min(root_key_high[r], canonical_key_high(h));
                const SideVertices src = source_vertices(h, faces, edges);
                const SideVertices dst = target_vertices(h, faces, edges);
                if (boundary_attached(src, dst, vertex_contours, task_contour[task]))
                    store_if_different(root_boundary_attached[r], 1u);
                if (!hit_is_kept(dst, boundary_hop, locality_max_hop, task, vertex_stride, locality_enabled)) return;
                ++run_kept;
                const size_t row = size_t(2 * task + 1) * vertex_stride;
                for (uint k = 0; k < dst.n; ++k)
                    atomic_fetch_max(root_max_kept_tgt_geom[r], boundary_geom[row + dst.v[k]]);
            });
            flush();
        });

    // Dense ids for valid roots. The counter keeps counting past the capacity so that the
    // host learns the true number of valid roots; roots beyond it get no id.
    assign_root_dense_ids = device.compile([](uint i, View<uint> root_hit_count, View<uint> root_boundary_attached,
                                              View<uint> root_dense_id, View<uint> valid_root_count,
                                              View<uint> error_flag, uint element_count, uint dense_capacity) {
        if (i >= element_count) return;
        uint id = kNone;
        if (root_hit_count[i] > 0 && root_boundary_attached[i] > 0) {
            const uint old = atomic_fetch_add(valid_root_count[0], 1u);
            if (old < dense_capacity)
                id = old;
            else
                atomic_exchange(error_flag[0], 1u);
        }
        root_dense_id[i] = id;
    });

    clear_root_coverage_rows = device.compile([](uint i, View<uint> root_dense_id, View<uint> coverage_mask,
                                                 uint mask_stride_words, uint dense_capacity, uint element_count) {
        if (i >= element_count) return;
        const uint d = root_dense_id[i];
        if (d >= dense_capacity) return;
        uint *row = coverage_mask.data() + size_t(d) * mask_stride_words;
        std::fill(row, row + mask_stride_words, 0u);
    });

    mark_root_coverage =
        device.compile([](uint i, View<uint2> hits, View<uint> hit_task, View<uint> flags, View<uint> parent,
                          View<uint3> faces, View<uint2> edges, View<uint> boundary_hop, View<uint> locality_max_hop,
                          View<uint> root_dense_id, View<uint> coverage_mask, uint element_count, uint vertex_stride,
                          uint mask_stride_words, uint dense_capacity, uint locality_enabled) {
            if (i >= element_count || flags[i] == 0) return;
            const uint r = parent[i];
            if (r >= element_count) return;
            const uint d = root_dense_id[r];
            if (d >= dense_capacity) return;
            const HitWord h = decode_hit(hits[i]);
            const uint task = hit_task[i];
            const SideVertices dst = target_vertices(h, faces, edges);
            if (!hit_is_kept(dst, boundary_hop, locality_max_hop, task, vertex_stride, locality_enabled)) return;
            const SideVertices src = source_vertices(h, faces, edges);
            for (uint k = 0; k < src.n; ++k)
                set_coverage_bit(coverage_mask, d, mask_stride_words, 0, src.v[k], vertex_stride);
            for (uint k = 0; k < dst.n; ++k)
                set_coverage_bit(coverage_mask, d, mask_stride_words, 1, dst.v[k], vertex_stride);
        });

    // Intersection pairs of the root's task touched on both sides by its kept hits: some
    // vertex of the pair's edge on the edge's side and some vertex of its face on the other.
    count_root_coverage =
        device.compile([](uint i, View<uint> root_task, View<uint> root_hit_count, View<uint> root_boundary_attached,
                          View<uint> root_dense_id, View<uint> task_ef_prefix, View<uint3> task_ef_edges,
                          View<uint3> task_ef_faces, View<uint> coverage_mask, View<uint> root_coverage_count,
                          uint vertex_stride, uint mask_stride_words, uint dense_capacity, uint element_count) {
            if (i >= element_count || root_hit_count[i] == 0 || root_boundary_attached[i] == 0) return;
            const uint d = root_dense_id[i];
            if (d >= dense_capacity) return;
            const uint t = root_task[i];
            uint count = 0;
            auto covered = [&](uint side, uint v) {
                return coverage_bit(coverage_mask, d, mask_stride_words, side, v, vertex_stride);
            };
            for (uint k = task_ef_prefix[t]; k < task_ef_prefix[t + 1]; ++k) {
                const uint3 e = task_ef_edges[k];
                const uint3 f = task_ef_faces[k];
                const uint s = e.z, o = e.z ^ 1u;
                const bool edge_side = covered(s, e.y) || covered(s, e.x);
                const bool face_side = covered(o, f.z) || covered(o, f.y) || covered(o, f.x);
                count += (edge_side && face_side) ? 1u : 0u;
            }
            root_coverage_count[i] = count;
        });

    // Low key word of each cluster, from the hits that reach the cluster's high minimum.
    compute_root_canonical_keys =
        device.compile([](uint i, View<uint2> hits, View<uint> flags, View<uint> parent, View<uint> root_key_low,
                          View<uint> root_key_high, View<uint> error_flag, uint element_count) {
            if (i >= element_count || flags[i] == 0) return;
            const HitWord h = decode_hit(hits[i]);
            const uint r = parent[i];
            if (r >= element_count) {
                atomic_exchange(error_flag[0], 1u);
                return;
            }
            if (root_key_high[r] == canonical_key_high(h)) atomic_fetch_min(root_key_low[r], canonical_key_low(h));
        });

    // One stage of the per-task choice: larger coverage, then larger kept count, then
    // smaller key high word, key low word and root index. Each pass reduces among the
    // roots that tie on every earlier criterion, which earlier passes have settled.
    select_task_roots_pass = device.compile(
        [](uint i, View<uint> root_task, View<uint> root_hit_count, View<uint> root_boundary_attached,
           View<uint> root_coverage_count, View<uint> root_kept_hit_count, View<uint> root_key_low,
           View<uint> root_key_high, View<uint> best_coverage, View<uint> best_kept, View<uint> best_key_high,
           View<uint> best_key_low, View<uint> best_root, View<uint> component_count, View<uint> largest_component_hits,
           uint pass, uint element_count) {
            if (i >= element_count) return;
            const uint h = root_hit_count[i];
            const uint t = root_task[i];
            if (root_boundary_attached[i] == 0 || h == 0) return;
            const uint c = root_coverage_count[i];
            const uint k = root_kept_hit_count[i];
            switch (pass) {
                case 0:
                    atomic_fetch_add(component_count[t], 1u);
                    atomic_fetch_max(largest_component_hits[t], h);
                    atomic_fetch_max(best_coverage[t], c);
                    break;
                case 1:
                    if (c == best_coverage[t]) atomic_fetch_max(best_kept[t], k);
                    break;
                case 2:
                    if (k == best_kept[t] && c == best_coverage[t])
                        atomic_fetch_min(best_key_high[t], root_key_high[i]);
                    break;
                case 3:
                    if (root_key_high[i] == best_key_high[t] && k == best_kept[t] && c == best_coverage[t])
                        atomic_fetch_min(best_key_low[t], root_key_low[i]);
                    break;
                default:
                    if (root_key_low[i] == best_key_low[t] && root_key_high[i] == best_key_high[t] &&
                        k == best_kept[t] && c == best_coverage[t])
                        atomic_fetch_min(best_root[t], i);
                    break;
            }
        });

    write_selected_roots = device.compile(
        [](uint t, View<uint> best_coverage, View<uint> best_kept, View<uint> best_key_high, View<uint> best_key_low,
           View<uint> best_root, View<float> root_max_kept_tgt_geom, View<uint> selected_roots,
           View<uint> selected_boundary_counts, View<uint> selected_hit_counts, View<uint> selected_keys,
           View<uint> selected_key_highs, View<float> max_kept_tgt_geom, uint task_count, uint element_count) {
            if (t >= task_count) return;
            const uint root = best_root[t];
            selected_roots[t] = root;
            selected_boundary_counts[t] = best_coverage[t];
            selected_hit_counts[t] = best_kept[t];
            selected_key_highs[t] = best_key_high[t];
            selected_keys[t] = best_key_low[t];
            max_kept_tgt_geom[t] = root < element_count ? root_max_kept_tgt_geom[root] : 0.0f;
        });

    mark_selected_cluster_hits = device.compile(
        [](uint i, View<uint2> hits, View<uint> hit_task, View<uint> parent, View<uint3> faces, View<uint2> edges,
           View<uint> boundary_hop, View<uint> locality_max_hop, View<uint> selected_roots, View<uint> flags,
           uint element_count, uint vertex_stride, uint keep_whole_task, uint locality_enabled) {
            if (i >= element_count || flags[i] == 0) return;
            const uint t = hit_task[i];
            const uint sel = selected_roots[t];
            uint keep = 1;
            if (sel >= element_count)
                keep = 0;
            else if (keep_whole_task != 0)
                keep = 1;
            else if (parent[i] != sel)
                keep = 0;
            else if (!hit_is_kept(target_vertices(decode_hit(hits[i]), faces, edges), boundary_hop, locality_max_hop, t,
                                  vertex_stride, locality_enabled))
                keep = 0;
            flags[i] = keep;
        });
}

}  // namespace tolv
