// Candidate work of a batch of contours as flat device tables: per-task ranges and sorted
// candidate lists, per-request source and task ids (static, reused while the batch
// signature is unchanged) and the direction-dependent EE sweep lengths (every batch).
#include <algorithm>
#include <cmath>

#include "Solver/CollisionDetector/Untangling/PRP/det_hash.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/resize_buffer.h"

namespace tolv {

namespace {

// Flattens a batch of contours into host tables and uploads them for the ray-casting kernels. A
// signature of the batch decides whether the static tables, meaning candidate lists, request lists
// and a forest of hierarchies, are rebuilt or kept in the pack cache. The sweep tables depend on
// the chosen direction and are refilled on each dynamic pack. A task is a position in the batch,
// and that index ties prefixes, ranges, roots and requests together. The static pack must run
// before the dynamic one for the same batch, because their edge requests are matched by position.
template <typename T>
void upload_named(const PrpUploader &up, nuvra::compute::Buffer<T> &buffer, const std::vector<T> &host,
                  std::string_view name) {
    // Asks for at least one element, so an empty table still has a buffer to bind.
    resize_buffer(up.device, buffer, std::max<uint64_t>(host.size(), 1), name);
    // The view covers just the host elements, so the placeholder element of an empty table is left
    // unwritten.
    if (!host.empty()) up.stream << buffer.view(0, host.size()).copy_from(host.data());
}

// Bounds-checked lookup. The signature pass sends each contour of the batch through it, which is
// why the static pack can index the runtimes directly afterwards.
const PrpStandardContourRuntime &runtime_of(const std::vector<PrpStandardContourRuntime> &runtimes, uint c) {
    if (c >= runtimes.size())
        throw std::out_of_range(fmt::format("GPU PRP batch contour {} is beyond the {} runtimes.", c, runtimes.size()));
    return runtimes[c];
}

// Builds one hierarchy per task and target list (dst faces, dst edges, src faces) with the
// builder the CPU path uses, and flattens them into the cache's forest.
void pack_task_forest(PrpStaticPackCache &pc, const std::vector<float3> &x, const MeshData<std::vector> &mesh) {
    // The task count comes from task_contour_idx, so that table and the three prefix and id lists
    // must be filled before this call.
    const uint T = uint(pc.task_contour_idx.size());
    const uint trees = kPrpForestTreesPerTask * T;
    std::vector<RaycastBvh> built(trees);
    // The position in this array is the tree's slot within its task and must agree with kTreeVF,
    // kTreeEE and kTreeFV in the kernels: 0 for dst faces, 1 for dst edges, 2 for src faces.
    const std::vector<uint> *prefix[kPrpForestTreesPerTask] = {&pc.dst_face_prefix, &pc.dst_edge_prefix,
                                                               &pc.src_face_prefix};
    const std::vector<uint> *ids[kPrpForestTreesPerTask] = {&pc.dst_face_ids, &pc.dst_edge_ids, &pc.src_face_ids};
    // Each iteration writes only built[i], so the builds need no lock, and the serial loop below
    // fixes the layout whatever order they finish in.
    parallel_for(0, trees, 1, [&](uint i) {
        // With three trees per task, i = 7 gives k = 2 and which = 1, the dst edge tree of task 2.
        const uint k = i / kPrpForestTreesPerTask, which = i % kPrpForestTreesPerTask;
        const std::vector<uint> &p = *prefix[which];
        const std::vector<uint> list(ids[which]->begin() + p[k], ids[which]->begin() + p[k + 1]);
        // An empty list leaves its hierarchy without nodes, so its root stays kPrpNoTree and the
        // kernels skip the cast.
        if (list.empty()) return;
        if (which == 1) build_edge_raycast_bvh(built[i], list, x, mesh.sa_edges);
        else build_face_raycast_bvh(built[i], list, x, mesh.sa_faces);
    });
    size_t nodes = 0, prims = 0;
    for (const RaycastBvh &b : built) nodes += b.nodes.size(), prims += b.prim_indices.size();
    // kPrpForestLeaf is a flag bit stored in the same word as a node or primitive index. An index
    // that reached it would be misread by the walk, so both totals must stay below it.
    if (nodes >= kPrpForestLeaf || prims >= kPrpForestLeaf)
        nuvra::log_error_and_throw("GPU PRP ray-casting forest of {} nodes over {} primitives exceeds its index range.",
                                   nodes, prims);
    pc.forest_boxes.resize(nodes);
    pc.forest_links.resize(nodes);
    pc.forest_prims.clear();
    pc.forest_prims.reserve(prims);
    pc.forest_roots.assign(trees, kPrpNoTree);
    uint base = 0;
    for (uint i = 0; i < trees; ++i) {
        const RaycastBvh &b = built[i];
        if (b.nodes.empty()) continue;
        // Taken before this tree's primitives are appended, so it is the offset of its first one.
        const uint prim_base = uint(pc.forest_prims.size());
        // Node 0 of each built hierarchy serves as its root, so the root's forest index is simply
        // the base.
        pc.forest_roots[i] = base;
        for (size_t n = 0; n < b.nodes.size(); ++n) {
            const RaycastBvhNode &node = b.nodes[n];
            DevicePRPPrecomputeShaders::NodeBox box;
            box[0] = float4(node.bmin, 0.0f);
            box[1] = float4(node.bmax, 0.0f);
            pc.forest_boxes[base + n] = box;
            // Links are rebased from tree-local to forest-wide indices. With base = 10 and
            // prim_base = 40, an inner node with children 1 and 2 becomes (11, 12), and a leaf
            // starting at 2 with 3 primitives becomes (kPrpForestLeaf | 42, 3).
            pc.forest_links[base + n] =
                node.left == -1 ? uint2(kPrpForestLeaf | (prim_base + uint(node.leaf_start)), node.leaf_count)
                                : uint2(base + uint(node.left), base + uint(node.right));
        }
        pc.forest_prims.insert(pc.forest_prims.end(), b.prim_indices.begin(), b.prim_indices.end());
        base += uint(b.nodes.size());
    }
}

}  // namespace

// This and the three functions below give the file-local template one externally callable entry
// per element type.
void upload_named_uint_buffer(const PrpUploader &up, nuvra::compute::Buffer<uint> &buffer,
                              const std::vector<uint> &host, std::string_view name) {
    upload_named(up, buffer, host, name);
}
void upload_named_uint2_buffer(const PrpUploader &up, nuvra::compute::Buffer<uint2> &buffer,
                               const std::vector<uint2> &host, std::string_view name) {
    upload_named(up, buffer, host, name);
}
void upload_named_float_buffer(const PrpUploader &up, nuvra::compute::Buffer<float> &buffer,
                               const std::vector<float> &host, std::string_view name) {
    upload_named(up, buffer, host, name);
}
void upload_named_uint3_buffer(const PrpUploader &up, nuvra::compute::Buffer<uint3> &buffer,
                               const std::vector<uint3> &host, std::string_view name) {
    upload_named(up, buffer, host, name);
}

// Key under which the static tables may be reused. Contours are added in batch order, so the same
// contours in another order give another key, as they must: task ids are batch positions.
std::vector<uint64_t> prp_batch_signature(const std::vector<PrpStandardContourRuntime> &runtimes,
                                          const std::vector<uint> &batch, bool use_level_candidates) {
    std::vector<uint64_t> sig;
    // Two header words, then 23 per contour: 4 identifiers, 3 words for each of 6 lists, and 1
    // hash. A batch of two takes 48.
    sig.reserve(2 + 23 * batch.size());
    sig.push_back(use_level_candidates ? 1u : 0u);
    sig.push_back(batch.size());
    for (const uint c : batch) {
        const PrpStandardContourRuntime &r = runtime_of(runtimes, c);
        const PrpCandidateLists s = prp_candidate_lists(r, use_level_candidates);
        sig.push_back(c);
        sig.push_back(r.contour_idx);
        sig.push_back(r.k_src);
        sig.push_back(r.k_dst);
        const std::vector<uint> *order[6] = {s.vertices[0], s.edges[0], s.faces[0], s.vertices[1], s.edges[1], s.faces[1]};
        DetHash content;
        for (const std::vector<uint> *set : order) {
            sig.push_back(set->size());
            // An empty list has no end elements to read, so a filler stands in; the size pushed
            // before it already tells the cases apart.
            sig.push_back(set->empty() ? 0xFFFFFFFFu : set->front());
            sig.push_back(set->empty() ? 0xFFFFFFFFu : set->back());
            content.mix_array(std::span<const uint>(*set));
        }
        // Size and end elements alone miss a changed inner id; the content hash does not.
        sig.push_back(content.value());
    }
    return sig;
}

// Returns true when the tables were rebuilt and uploaded, false when the cached ones still match
// the batch.
bool pack_static_batch_tables(PrpGpuContext &ctx, const std::vector<PrpStandardContourRuntime> &runtimes,
                              const std::vector<uint> &batch, bool use_level_candidates) {
    PrpStaticPackCache &pc = ctx.pack;
    // Computed before any table is cleared, so an out-of-range contour throws while the cache is
    // still intact.
    std::vector<uint64_t> sig = prp_batch_signature(runtimes, batch, use_level_candidates);
    if (pc.valid && pc.signature == sig) return false;

    PrpProfileScope scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload.static");
    for (std::vector<uint> *l : {&pc.vf_src_ids, &pc.vf_task_ids, &pc.ee_src_ids, &pc.ee_task_ids, &pc.fv_dst_ids,
                                 &pc.fv_task_ids, &pc.task_contour_idx, &pc.src_face_ids, &pc.dst_face_ids,
                                 &pc.dst_edge_ids})
        l->clear();
    pc.target_face_range.clear();
    pc.target_edge_range.clear();
    pc.source_face_range.clear();
    // Prefixes start with a 0, giving one entry more than there are tasks; task k owns the ids
    // from prefix[k] up to prefix[k + 1].
    pc.src_face_prefix.assign(1, 0u);
    pc.dst_face_prefix.assign(1, 0u);
    pc.dst_edge_prefix.assign(1, 0u);

    for (uint k = 0; k < batch.size(); ++k) {
        const PrpStandardContourRuntime &r = runtimes[batch[k]];
        const PrpCandidateLists s = prp_candidate_lists(r, use_level_candidates);
        pc.task_contour_idx.push_back(r.contour_idx);
        // The kernels test a hit against this range before searching the candidate list, and a
        // task whose range has y = 0 casts nothing.
        pc.target_face_range.push_back(prp_id_range(*s.faces[1], r.face_range[1].x));
        pc.target_edge_range.push_back(prp_id_range(*s.edges[1], r.edge_range[1].x));
        pc.source_face_range.push_back(prp_id_range(*s.faces[0], r.face_range[0].x));
        // Lists are appended in their given order. The kernels look ids up with
        // sorted_csr_contains, so each one must already be sorted.
        pc.src_face_ids.insert(pc.src_face_ids.end(), s.faces[0]->begin(), s.faces[0]->end());
        pc.dst_face_ids.insert(pc.dst_face_ids.end(), s.faces[1]->begin(), s.faces[1]->end());
        pc.dst_edge_ids.insert(pc.dst_edge_ids.end(), s.edges[1]->begin(), s.edges[1]->end());
        // Pushed after the append, so it closes the task's row. Tasks with 4 and 0 source faces
        // give 0, 4, 4.
        pc.src_face_prefix.push_back(uint(pc.src_face_ids.size()));
        pc.dst_face_prefix.push_back(uint(pc.dst_face_ids.size()));
        pc.dst_edge_prefix.push_back(uint(pc.dst_edge_ids.size()));
        // One request per source vertex, with its task alongside. Tasks with 2 and 3 vertices give
        // task ids 0, 0, 1, 1, 1.
        for (const uint v : *s.vertices[0]) {
            pc.vf_src_ids.push_back(v);
            pc.vf_task_ids.push_back(k);
        }
        // The dynamic pack walks the same edges in the same order; changing one loop alone would
        // pair edges with the wrong sweep lengths.
        for (const uint e : *s.edges[0]) {
            pc.ee_src_ids.push_back(e);
            pc.ee_task_ids.push_back(k);
        }
        // FV requests start from the destination side's vertices and are cast against the source
        // faces, the reverse of VF.
        for (const uint v : *s.vertices[1]) {
            pc.fv_dst_ids.push_back(v);
            pc.fv_task_ids.push_back(k);
        }
    }

    // Needs the finished prefixes and ids, and fills the forest arrays uploaded next.
    pack_task_forest(pc, ctx.host_sim.x_iter, ctx.host_mesh);

    const PrpUploader up = ctx.uploader();
    upload_named(up, pc.forest_box_buffer, pc.forest_boxes, "prp_forest_boxes");
    upload_named(up, pc.forest_link_buffer, pc.forest_links, "prp_forest_links");
    upload_named(up, pc.forest_prim_buffer, pc.forest_prims, "prp_forest_prims");
    upload_named(up, pc.forest_root_buffer, pc.forest_roots, "prp_forest_roots");
    UntanglingData<nuvra::compute::Buffer> &u = ctx.untangling;
    upload_named_uint_buffer(up, u.prp_batch_task_contour_idx, pc.task_contour_idx, "prp_batch_task_contour_idx");
    upload_named_uint2_buffer(up, u.prp_batch_task_target_face_range, pc.target_face_range,
                              "prp_batch_task_target_face_range");
    upload_named_uint2_buffer(up, u.prp_batch_task_target_edge_range, pc.target_edge_range,
                              "prp_batch_task_target_edge_range");
    upload_named_uint2_buffer(up, u.prp_batch_task_source_face_range, pc.source_face_range,
                              "prp_batch_task_source_face_range");
    upload_named_uint_buffer(up, u.prp_batch_task_src_face_prefix, pc.src_face_prefix, "prp_batch_task_src_face_prefix");
    upload_named_uint_buffer(up, u.prp_batch_task_src_face_ids, pc.src_face_ids, "prp_batch_task_src_face_ids");
    upload_named_uint_buffer(up, u.prp_batch_task_dst_face_prefix, pc.dst_face_prefix, "prp_batch_task_dst_face_prefix");
    upload_named_uint_buffer(up, u.prp_batch_task_dst_face_ids, pc.dst_face_ids, "prp_batch_task_dst_face_ids");
    upload_named_uint_buffer(up, u.prp_batch_task_dst_edge_prefix, pc.dst_edge_prefix, "prp_batch_task_dst_edge_prefix");
    upload_named_uint_buffer(up, u.prp_batch_task_dst_edge_ids, pc.dst_edge_ids, "prp_batch_task_dst_edge_ids");
    upload_named_uint_buffer(up, u.prp_batch_vf_request_src_ids, pc.vf_src_ids, "prp_batch_vf_request_src_ids");
    upload_named_uint_buffer(up, u.prp_batch_vf_request_task_id, pc.vf_task_ids, "prp_batch_vf_request_task_id");
    upload_named_uint_buffer(up, u.prp_batch_ee_request_src_ids, pc.ee_src_ids, "prp_batch_ee_request_src_ids");
    upload_named_uint_buffer(up, u.prp_batch_ee_request_task_id, pc.ee_task_ids, "prp_batch_ee_request_task_id");
    upload_named_uint_buffer(up, u.prp_batch_fv_request_dst_ids, pc.fv_dst_ids, "prp_batch_fv_request_dst_ids");
    upload_named_uint_buffer(up, u.prp_batch_fv_request_task_id, pc.fv_task_ids, "prp_batch_fv_request_task_id");
    pc.valid = true;
    pc.signature = std::move(sig);
    // Counts actual rebuilds; the early return above leaves it alone.
    ++pc.static_pack_count;
    return true;
}

// Fills the tables that change with the direction: one projection minimum per task and one sweep
// length per EE request. Expects the static pack to have run for the same batch and candidate
// choice.
void pack_dynamic_batch_tables(PrpGpuContext &ctx, const std::vector<PrpStandardContourRuntime> &runtimes,
                               const std::vector<uint> &batch, uint combo, bool use_level_candidates) {
    PrpProfileScope scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload.dynamic");
    PrpStaticPackCache &pc = ctx.pack;
    const std::vector<float3> &x = ctx.host_sim.x_iter;
    const std::vector<uint2> &edges = ctx.host_mesh.sa_edges;
    // Checks the edge id and both its vertices, so positions can be read through the returned pair
    // without another test.
    auto edge_at = [&](uint e) -> const uint2 & {
        if (e >= edges.size()) nuvra::log_fatal("GPU PRP candidate edge {} is beyond the {} mesh edges.", e, edges.size());
        const uint2 &ab = edges[e];
        if (ab.x >= x.size() || ab.y >= x.size())
            nuvra::log_fatal("GPU PRP edge {} has a vertex beyond the {} positions.", e, x.size());
        return ab;
    };
    pc.target_edge_proj_min.clear();
    pc.ee_ray_max_dist.clear();
    pc.target_edge_proj_min.reserve(batch.size());
    pc.ee_ray_max_dist.reserve(pc.ee_src_ids.size());
    for (uint k = 0; k < batch.size(); ++k) {
        const PrpStandardContourRuntime &r = runtimes[batch[k]];
        // Each contour has its own direction list, so the combo index is checked per contour.
        if (combo >= r.combo_dirs.size())
            nuvra::log_fatal("Combo idx {} has no direction for contour {}.", combo, r.contour_idx);
        const float3 d = r.combo_dirs[combo];
        const PrpCandidateLists s = prp_candidate_lists(r, use_level_candidates);
        const auto position = [&](uint v) -> const float3 & { return x[v]; };
        // The window summarises the task's target edges along d, so it is computed once and shared
        // by all of the task's source edges.
        const PrpSweepWindow window = prp_sweep_window(*s.edges[1], edge_at, position, d);
        // Pushed even for a task without source edges, because the kernel indexes this table by
        // task.
        pc.target_edge_proj_min.push_back(window.proj_min);
        for (const uint e : *s.edges[0]) {
            const uint2 &ab = edge_at(e);
            // The dot products place the edge's two ends along d; for d = (0, 0, 1) they are the z
            // coordinates. The kernel caps the resulting length by its global ray length and skips
            // the request unless the result is positive.
            pc.ee_ray_max_dist.push_back(prp_edge_sweep_length(window, dot(x[ab.x], d), dot(x[ab.y], d), d));
        }
    }
    const PrpUploader up = ctx.uploader();
    upload_named_float_buffer(up, ctx.untangling.prp_batch_task_target_edge_proj_min, pc.target_edge_proj_min,
                              "prp_batch_task_target_edge_proj_min");
    upload_named_float_buffer(up, ctx.untangling.prp_batch_ee_request_ray_max_dist, pc.ee_ray_max_dist,
                              "prp_batch_ee_request_ray_max_dist");
}

}  // namespace tolv
