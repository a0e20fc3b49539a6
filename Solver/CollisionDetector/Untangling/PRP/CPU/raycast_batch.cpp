/*
 * Casts batches of vertex rays and swept edges against a box hierarchy and sorts the hits into one
 * list per group. Both entry points check the hierarchy, bind the mesh arrays into a tracer and
 * pass it to the shared cast_batched, which traces blocks of requests in parallel. For each
 * request the tracer validates its indices, walks the tree and filters leaf primitives by id, hop
 * distance and shared vertices before the geometric test. Threads write only their own block's
 * hits and their own requests' counts. A serial pass then uses those counts to cut the block lists
 * back into requests, so the hit order does not depend on thread timing.
 */
#include "Solver/CollisionDetector/Untangling/PRP/CPU/raycast_batch.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Serves both as the parallel block size and as the stride of the merge loop, which must agree: 70
// requests form blocks of 32, 32 and 6.
constexpr uint32_t kRequestBlock = 32;
// Equals the default max_hop of a request and switches the hop filter off even when hop distances
// are given.
constexpr uint32_t kNoHopLimit = 0xFFFFFFFFu;

// The all-ones count is tested first and accepts every id, whatever start the range holds.
bool in_target_range(uint32_t p, const uint2 &range) {
    return range.y == 0xFFFFFFFFu || in_index_range(p, range.x, range.y);
}

// A null list means no filter, whereas an empty list rejects every id. The binary search needs
// ascending ids; an unsorted list would silently lose hits.
bool in_candidates(uint32_t p, const std::vector<uint32_t> *candidates) {
    return !candidates || std::binary_search(candidates->begin(), candidates->end(), p);
}

// Walks the hierarchy right child first; node_ok(node) culls, leaf(prim) tests.
template <typename NodeTest, typename PrimTest>
void traverse(const RaycastBvh &bvh, std::vector<int32_t> &stack, NodeTest &&node_ok, PrimTest &&test_prim) {
    // The stack is shared by the requests of a block, so leftovers must go; clearing keeps its
    // capacity.
    stack.clear();
    // Node 0 is the root, so the hierarchy must have at least one node; both entry points return
    // early otherwise.
    stack.push_back(0);
    while (!stack.empty()) {
        const RaycastBvhNode &node = bvh.nodes[uint32_t(stack.back())];
        stack.pop_back();
        if (!node_ok(node)) continue;
        // Left is pushed before right, so right is popped and fully walked first. This order
        // decides the order of hits within a request.
        if (node.left != -1) {
            stack.push_back(node.left);
            if (node.right != -1) stack.push_back(node.right);
        } else if (node.right == -1) {
            // A leaf has neither child and owns a run of prim_indices: leaf_start 8 with
            // leaf_count 3 tests entries 8, 9 and 10.
            for (uint32_t k = 0; k < node.leaf_count; ++k) test_prim(bvh.prim_indices[uint32_t(node.leaf_start) + k]);
        } else {
            // A node with only a right child is passed through, so its subtree is not lost.
            stack.push_back(node.right);
        }
    }
}

// Node box as the shared node tests take it: [0] minimum, [1] maximum corner.
std::array<float3, 2> node_box(const RaycastBvhNode &node) { return {node.bmin, node.bmax}; }

// Borrows the mesh arrays, which must outlive the cast. trace is const and takes its stack and hit
// list from the caller, so one tracer can serve all threads.
struct VertexTracer {
    const RaycastBvh &bvh;
    const std::vector<float3> &x;
    const std::vector<uint3> &faces;
    uint32_t group_count;
    float max_length;

    void trace(uint32_t i, const PrpVertexRayRequest &r, std::vector<int32_t> &stack,
               std::vector<PRPHitRecord> &hits) const {
        const uint32_t V = uint32_t(x.size());
        if (r.group_idx >= group_count)
            nuvra::log_fatal("Batched vertex ray request {} has group_idx {} out of range {}.", i, r.group_idx,
                             group_count);
        if (r.source_vertex >= V)
            nuvra::log_fatal("Batched vertex ray request {} has source vertex {} out of range {}.", i,
                             r.source_vertex, V);
        if (r.mode > 1)
            nuvra::log_fatal("Batched vertex ray request {} has mode {} (0 for VF, 1 for FV).", i, r.mode);
        // L counts lengths of direction, not distance units. The negated comparison also stops a
        // NaN length. The index checks come first, so a bad request is fatal even if it would cast
        // nothing.
        const float L = prp_capped_ray_length(r.ray_max_dist, max_length);
        if (!(L > 0.0f) || r.target_range.y == 0) return;

        float3 d = r.direction.xyz();
        // Only the walked ray is reversed for FV; the hit record below still receives the
        // direction of the request.
        if (r.mode == 1) d = -d;
        const float3 o = x[r.source_vertex];
        // The triangle test takes a segment, so t comes back as a fraction of it: with L = 2, t =
        // 0.25 is recorded as 0.5 lengths of direction.
        const float3 e = o + d * L;
        const float3 inv(1.0f / d.x, 1.0f / d.y, 1.0f / d.z);
        const bool hop_test = r.hop_distances && r.max_hop != kNoHopLimit;

        traverse(
            bvh, stack, [&](const RaycastBvhNode &node) { return ray_node_box_test(o, inv, node_box(node), L); },
            [&](uint32_t p) {
                // The id filters run before the index checks, so faces the request excludes are
                // neither validated nor tested.
                if (!in_target_range(p, r.target_range) || !in_candidates(p, r.target_candidates)) return;
                if (p >= faces.size())
                    nuvra::log_fatal("Batched vertex ray request {} reached target face {} out of range {}.", i, p,
                                     faces.size());
                const uint3 f = faces[p];
                if (f.x >= V || f.y >= V || f.z >= V)
                    nuvra::log_fatal("Batched vertex ray request {} reached face {} with vertex ids ({}, {}, {}) out "
                                     "of range {}.",
                                     i, p, f.x, f.y, f.z, V);
                if (hop_test) {
                    const std::vector<uint32_t> &hop = *r.hop_distances;
                    if (f.x >= hop.size() || f.y >= hop.size() || f.z >= hop.size())
                        nuvra::log_fatal("Batched vertex ray request {} reached face {} with vertex ids ({}, {}, {}) "
                                         "out of hop-distance range {}.",
                                         i, p, f.x, f.y, f.z, hop.size());
                    // One distant corner is enough to drop the face: hops 1, 2 and 4 with max_hop
                    // 3 are rejected.
                    if (hop[f.x] > r.max_hop || hop[f.y] > r.max_hop || hop[f.z] > r.max_hop) return;
                }
                // A face that contains the source vertex touches the ray at its origin and would
                // otherwise count as a contact at distance zero.
                if (f.x == r.source_vertex || f.y == r.source_vertex || f.z == r.source_vertex) return;
                float t = 0.0f;
                float3 bary;
                if (!intersect_ray_triangle_checked(o, e, x[f.x], x[f.y], x[f.z], t, bary)) return;
                if (!(t >= 0.0f && t <= 1.0f)) return;
                // bary.y and bary.z are the weights of the second and third corner; the first
                // follows as one minus their sum.
                hits.push_back(prp_vertex_face_hit_record(r.group_idx, r.source_vertex, p, f, bary.y, bary.z,
                                                          r.direction.xyz(), t * L, r.mode == 1));
            });
    }
};

// Source and target edges come from separate lists, so their edge ids are not comparable, but both
// lists index the same positions x.
struct EdgeTracer {
    const RaycastBvh &bvh;
    const std::vector<float3> &x;
    const std::vector<uint2> &source_edges;
    const std::vector<uint2> &target_edges;
    uint32_t group_count;
    float max_length;

    void trace(uint32_t i, const PrpEdgeRayRequest &r, std::vector<int32_t> &stack,
               std::vector<PRPHitRecord> &hits) const {
        const uint32_t V = uint32_t(x.size());
        if (r.group_idx >= group_count)
            nuvra::log_fatal("Batched edge ray request {} has group_idx {} out of range {}.", i, r.group_idx,
                             group_count);
        if (r.source_edge >= source_edges.size())
            nuvra::log_fatal("Batched edge ray request {} has source edge {} out of range {}.", i, r.source_edge,
                             source_edges.size());
        const uint2 se = source_edges[r.source_edge];
        if (se.x >= V || se.y >= V)
            nuvra::log_fatal("Batched edge ray request {} reached source edge {} with vertex ids ({}, {}) out of "
                             "range {}.",
                             i, r.source_edge, se.x, se.y, V);
        const float L = prp_capped_ray_length(r.ray_max_dist, max_length);
        if (!(L > 0.0f) || r.target_range.y == 0) return;

        const float3 D = r.direction.xyz();
        // The sweep is prepared once per request and serves both the node test and the edge test.
        const PrpEdgeSweep sweep = prp_edge_sweep(x[se.x], x[se.y], D, L, r.target_edge_proj_min);
        const bool hop_test = r.hop_distances && r.max_hop != kNoHopLimit;

        auto node_ok = [&](const RaycastBvhNode &node) { return prp_edge_sweep_node_test(sweep, node_box(node)); };
        traverse(bvh, stack, node_ok, [&](uint32_t p) {
            if (!in_target_range(p, r.target_range) || !in_candidates(p, r.target_candidates)) return;
            if (p >= target_edges.size())
                nuvra::log_fatal("Batched edge ray request {} reached target edge {} out of range {}.", i, p,
                                 target_edges.size());
            const uint2 te = target_edges[p];
            if (te.x >= V || te.y >= V)
                nuvra::log_fatal("Batched edge ray request {} reached target edge {} with vertex ids ({}, {}) out of "
                                 "range {}.",
                                 i, p, te.x, te.y, V);
            if (hop_test) {
                const std::vector<uint32_t> &hop = *r.hop_distances;
                if (te.x >= hop.size() || te.y >= hop.size())
                    nuvra::log_fatal("Batched edge ray request {} reached target edge {} with vertex ids ({}, {}) out "
                                     "of hop-distance range {}.",
                                     i, p, te.x, te.y, hop.size());
                if (hop[te.x] > r.max_hop || hop[te.y] > r.max_hop) return;
            }
            // Edges with a common endpoint already touch before any motion. Comparing vertex ids
            // also excludes the source edge itself when it appears among the targets.
            if (te.x == se.x || te.x == se.y || te.y == se.x || te.y == se.y) return;
            float t = 0.0f, alpha = 0.0f, beta = 0.0f;
            if (!prp_edge_sweep_hit(sweep, x[te.x], x[te.y], t, alpha, beta)) return;
            // Here t goes into the record as the sweep test returns it, without the scaling by L
            // that the vertex tracer applies.
            hits.push_back(prp_edge_edge_hit_record(r.group_idx, r.source_edge, se, p, te, alpha, beta, D, t));
        });
    }
};

// Traces the requests of each block of kRequestBlock into the block's own list in
// parallel (request after request, so a request's hits are contiguous), then appends the
// hits to their groups in request order on the calling thread.
template <typename Request, typename Tracer>
PrpGroupHits cast_batched(const std::vector<Request> &requests, uint32_t group_count, const Tracer &tracer,
                          const char *caster) {
    PrpGroupHits result(group_count);
    const uint32_t n = uint32_t(requests.size());
    // Rounds up so that a partial last block gets a list: 70 requests give (70 + 31) / 32 = 3.
    const uint32_t blocks = (n + kRequestBlock - 1) / kRequestBlock;
    std::vector<std::vector<PRPHitRecord>> block_hits(blocks);
    std::vector<uint32_t> hit_counts(n, 0);
    // block_hits and hit_counts have their full size before the threads start, and each thread
    // writes distinct elements, so no lock is needed.
    detail::parallel_for_blocks(0, n, kRequestBlock, 1, [&](uint32_t lo, uint32_t hi, uint64_t block) {
        std::vector<int32_t> stack;
        stack.reserve(64);
        std::vector<PRPHitRecord> &hits = block_hits[block];
        for (uint32_t i = lo; i < hi; ++i) {
            // The list already holds hits of earlier requests in the block, so the growth gives
            // this request's count.
            const size_t before = hits.size();
            tracer.trace(i, requests[i], stack, hits);
            hit_counts[i] = uint32_t(hits.size() - before);
        }
    });
    std::vector<size_t> group_sizes(group_count, 0);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t g = requests[i].group_idx;
        if (g >= group_count)
            nuvra::log_fatal("Batched {} ray request {} has group_idx {} out of range {}.", caster, i, g, group_count);
        group_sizes[g] += hit_counts[i];
    }
    for (uint32_t g = 0; g < group_count; ++g) result[g].reserve(group_sizes[g]);
    for (uint32_t b = 0; b < blocks; ++b) {
        // Walks the block list in step with the counts: counts 2, 0 and 3 give the slices [0, 2),
        // [2, 2) and [2, 5).
        const PRPHitRecord *next = block_hits[b].data();
        const uint32_t lo = b * kRequestBlock, hi = std::min(n, lo + kRequestBlock);
        for (uint32_t i = lo; i < hi; ++i) {
            result[requests[i].group_idx].insert(result[requests[i].group_idx].end(), next, next + hit_counts[i]);
            next += hit_counts[i];
        }
        // Swapping with a temporary releases the memory at once, which clear would not do, so
        // blocks already copied do not add to the peak.
        std::vector<PRPHitRecord>().swap(block_hits[b]);
    }
    return result;
}

}  // namespace

// An unusable hierarchy or an empty batch still yields group_count empty lists, so callers can
// index any group without a check.
PrpGroupHits raycast_vertex_rays_batched(const RaycastBvh &bvh, const std::vector<PrpVertexRayRequest> &requests,
                                         const std::vector<uint3> &faces, uint32_t group_count, float max_length) {
    if (bvh.nodes.empty() || requests.empty() || bvh.kind != int32_t(RaycastBvhKind::Face))
        return PrpGroupHits(group_count);
    if (!bvh.positions) nuvra::log_fatal("Batched vertex raycast BVH has null vertex-position storage.");
    const VertexTracer tracer{bvh, *bvh.positions, faces, group_count, max_length};
    return cast_batched(requests, group_count, tracer, "vertex");
}

PrpGroupHits raycast_edge_rays_batched(const RaycastBvh &bvh, const std::vector<PrpEdgeRayRequest> &requests,
                                       const std::vector<uint2> &source_edges, const std::vector<uint2> &target_edges,
                                       uint32_t group_count, float max_length) {
    if (bvh.nodes.empty() || requests.empty() || bvh.kind != int32_t(RaycastBvhKind::Edge))
        return PrpGroupHits(group_count);
    if (!bvh.positions) nuvra::log_fatal("Batched edge raycast BVH has null vertex-position storage.");
    // The tracer holds references only; this is sound because cast_batched joins its work before
    // returning.
    const EdgeTracer tracer{bvh, *bvh.positions, source_edges, target_edges, group_count, max_length};
    return cast_batched(requests, group_count, tracer, "edge");
}

}  // namespace tolv
