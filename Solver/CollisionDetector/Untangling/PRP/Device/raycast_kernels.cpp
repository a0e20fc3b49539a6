// Ray casts of the PRP evaluation. One thread per request walks its task's hierarchy over
// the task's target faces (a vertex ray: dst faces for VF, src faces for FV) or target
// edges (a swept edge, EE), keeps the leaves of the task's candidate domain, runs the
// exact primitive test and scatters each accepted hit into
// the task's fixed-capacity range. The per-task counter counts every accepted hit, also
// those past the capacity, so the caller can see an overflow and retry larger.
//
// A walk that drops a node on a full stack, or stops at its step budget, misses hits:
// it sets a bit in the fault word (bit 0 full stack, bit 1 step budget), which the caller
// reads back with the counts and treats as a failed attempt.
#include <atomic>
#include <initializer_list>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "nuvra/atomic.h"

namespace tolv {

namespace {

template <typename T> using View = nuvra::compute::BufferView<T>;
using NodeBox = DevicePRPPrecomputeShaders::NodeBox;

constexpr int kTraversalStackSize = 64;
constexpr uint kTraversalStepBudget = 200000;
constexpr uint kFaultStackFull = 1u;
constexpr uint kFaultStepBudget = 2u;
constexpr uint kKindEE = 0x40000000u;
constexpr uint kKindFV = 0x80000000u;

// The forest of per-task hierarchies (links and roots as context.h lays them out).
struct TreeViews {
    View<NodeBox> boxes;
    View<uint2> links;
    View<uint> prims;
    View<uint> roots;
};
// Tree of a task per cast kind: dst faces (VF), dst edges (EE), src faces (FV).
constexpr uint kTreeVF = 0, kTreeEE = 1, kTreeFV = 2;

struct HitOutputs {
    View<uint> counts;
    View<uint2> hits;
    View<float4> attrs;
    View<uint> task;
    uint capacity;
};

struct TraversalMessages {
    const char *stack_overflow;
    const char *step_budget;
};
constexpr TraversalMessages kVFMessages{"PRP task VF scatter traversal stack overflow.",
                                        "PRP task VF scatter traversal exceeded iteration budget."};
constexpr TraversalMessages kEEMessages{"PRP task EE scatter traversal stack overflow.",
                                        "PRP task EE scatter traversal exceeded iteration budget."};
constexpr TraversalMessages kFVMessages{"PRP task FV scatter traversal stack overflow.",
                                        "PRP task FV scatter traversal exceeded iteration budget."};

// Depth-first walk from `root`. Nodes failing node_test are pruned; leaf(q) receives each
// primitive of every passing leaf. The second child is visited first.
// Returns the fault bits of the walk; hits handed out before a fault stay.
template <typename NodeTest, typename Leaf>
uint walk_tree(const TreeViews &tree, uint root, NodeTest &&node_test, Leaf &&leaf, const TraversalMessages &messages) {
    uint stack[kTraversalStackSize] = {};
    int sp = 0;
    stack[sp++] = root;
    uint steps = 0, fault = 0;
    while (sp > 0) {
        const uint node = stack[--sp];
        if (node_test(tree.boxes[node])) {
            const uint2 c = tree.links[node];
            if (c.x & kPrpForestLeaf) {
                const uint first = c.x & ~kPrpForestLeaf;
                for (uint q = 0; q < c.y; ++q) leaf(tree.prims[first + q]);
            } else {
                for (const uint child : {c.x, c.y}) {
                    if (sp < kTraversalStackSize) {
                        stack[sp++] = child;
                    } else {
                        if (!(fault & kFaultStackFull))
                            nuvra::compute::device_assert(false, "{}", messages.stack_overflow);
                        fault |= kFaultStackFull;
                    }
                }
            }
        }
        if (++steps > kTraversalStepBudget) {
            nuvra::compute::device_assert(false, "{}", messages.step_budget);
            fault |= kFaultStepBudget;
            break;
        }
    }
    return fault;
}

inline void report_fault(const View<uint> &fault_word, uint fault) {
    if (fault) std::atomic_ref<uint>(fault_word[0]).fetch_or(fault, std::memory_order_relaxed);
}

// Reserves the next slot of task k; writes the hit only when the slot is inside the
// task's range. The count grows either way.
inline void emit_hit(const HitOutputs &out, uint k, uint2 word, float4 attr) {
    const uint j = nuvra::compute::atomic_fetch_add(out.counts[k], 1u);
    if (j >= out.capacity) return;
    const size_t slot = size_t(k) * out.capacity + j;
    out.hits[slot] = word;
    out.attrs[slot] = attr;
    out.task[slot] = k;
}

// Leaves a task may hit: inside its id range and in its sorted candidate list.
inline bool in_task_domain(uint q, uint2 range, const View<uint> &prefix, const View<uint> &ids, uint k) {
    return in_index_range(q, range.x, range.y) && sorted_csr_contains(prefix, ids, k, q);
}

// The tables every cast reads: the tree, the requests, the per-task range, candidate
// list and direction, and the outputs.
struct CastTables {
    TreeViews tree;
    View<uint> src_ids, task_id;
    View<uint2> range;
    View<uint> prefix, ids;
    View<float3> dirs;
    float ray_length;
    HitOutputs out;
    uint request_count;
    View<uint> fault_word;
};

inline CastTables cast_tables(View<NodeBox> boxes, View<uint2> links, View<uint> prims, View<uint> roots,
                              View<uint> src_ids, View<uint> task_id, View<uint2> range, View<uint> prefix,
                              View<uint> ids, View<float3> dirs, float ray_length, View<uint> counts, View<uint2> hits,
                              View<float4> attrs, View<uint> hit_task, uint capacity, uint request_count,
                              View<uint> fault_word) {
    return {{boxes, links, prims, roots},      src_ids,       task_id,   range, prefix, ids, dirs, ray_length,
            {counts, hits, attrs, hit_task, capacity}, request_count, fault_word};
}

// Whether request i casts at all (a real request, a task with a non-empty target range and
// a tree over it); gives its task, the task's target range and the tree's root.
inline bool cast_prologue(uint i, const CastTables &c, uint tree_kind, uint &k, uint2 &range, uint &root) {
    if (i >= c.request_count) return false;
    k = c.task_id[i];
    range = c.range[k];
    root = c.tree.roots[kPrpForestTreesPerTask * k + tree_kind];
    return range.y != 0u && root != kPrpNoTree;
}

// A vertex ray of request i: from vertex s along the task direction (negated for FV)
// over ray_length, against the faces of the task's domain that do not contain s.
inline void cast_vertex_ray(uint i, const View<float3> &x, const View<uint3> &faces, const CastTables &c, bool reverse,
                            const TraversalMessages &messages) {
    uint k = 0, root = 0;
    uint2 range;
    if (!cast_prologue(i, c, reverse ? kTreeFV : kTreeVF, k, range, root)) return;
    const uint s = c.src_ids[i];
    const float3 d = reverse ? -c.dirs[k] : c.dirs[k];
    const float3 o = x[s];
    const float3 e = o + d * c.ray_length;
    const float3 inv_d = float3(1.0f) / d;
    const uint fault = walk_tree(
        c.tree, root, [&](const NodeBox &box) { return ray_node_box_test(o, inv_d, box, c.ray_length); },
        [&](uint q) {
            if (!in_task_domain(q, range, c.prefix, c.ids, k)) return;
            const uint3 f = faces[q];
            if (f.x == s || f.y == s || f.z == s) return;
            const float4 r = segment_triangle_hit(o, e, x[f.x], x[f.y], x[f.z]);
            if (!(r.z >= 0.0f && r.w > 0.5f)) return;
            const uint2 word = reverse ? uint2(q | kKindFV, s) : uint2(s, q);
            emit_hit(c.out, k, word, float4(r.x, r.y, r.z * c.ray_length, 0.0f));
        },
        messages);
    report_fault(c.fault_word, fault);
}

// Edge s of request i moved along the task direction by its own length limit (at most
// ray_length), against the edges of the task's domain that share no vertex with it: the
// edge sweep both paths cast (prp_edge_sweep).
inline void cast_swept_edge(uint i, const View<float3> &x, const View<uint2> &edges, const View<float> &max_dist,
                            const View<float> &proj_min, const CastTables &c) {
    uint k = 0, root = 0;
    uint2 range;
    if (!cast_prologue(i, c, kTreeEE, k, range, root)) return;
    const float3 d = c.dirs[k];
    const float h = prp_capped_ray_length(max_dist[i], c.ray_length);
    if (!(h > 0.0f)) return;
    const uint s = c.src_ids[i];
    const uint2 se = edges[s];
    const PrpEdgeSweep sweep = prp_edge_sweep(x[se.x], x[se.y], d, h, proj_min[k]);
    const uint fault = walk_tree(
        c.tree, root, [&](const NodeBox &box) { return prp_edge_sweep_node_test(sweep, box); },
        [&](uint q) {
            if (!in_task_domain(q, range, c.prefix, c.ids, k)) return;
            const uint2 te = edges[q];
            if (se.x == te.x || se.x == te.y || se.y == te.x || se.y == te.y) return;
            float t = 0.0f, alpha = 0.0f, beta = 0.0f;
            if (!prp_edge_sweep_hit(sweep, x[te.x], x[te.y], t, alpha, beta)) return;
            emit_hit(c.out, k, uint2(s | kKindEE, q), float4(alpha, beta, t, 0.0f));
        },
        kEEMessages);
    report_fault(c.fault_word, fault);
}

}  // namespace

void DevicePRPPrecomputeShaders::compile_raycast_kernels(AsyncCompiler &compiler) {
    compile_exact_filter_kernel(compiler);
    const nuvra::compute::Device &device = compiler.device;
    const auto vertex_ray = [](bool reverse, TraversalMessages messages) {
        return [reverse, messages](uint i, View<float3> x, View<uint3> faces, View<NodeBox> boxes, View<uint2> links,
                                   View<uint> prims, View<uint> roots, View<uint> src_ids, View<uint> task_id,
                                   View<uint2> range, View<uint> prefix, View<uint> ids, View<float3> dirs,
                                   float ray_length, View<uint> counts, View<uint2> hits, View<float4> attrs,
                                   View<uint> hit_task, uint capacity, uint request_count, View<uint> fault_word) {
            const CastTables c =
                cast_tables(boxes, links, prims, roots, src_ids, task_id, range, prefix, ids, dirs, ray_length,
                            counts, hits, attrs, hit_task, capacity, request_count, fault_word);
            cast_vertex_ray(i, x, faces, c, reverse, messages);
        };
    };
    build_kernel(device, raycast_VF, vertex_ray(false, kVFMessages));
    build_kernel(device, raycast_EE,
                 [](uint i, View<float3> x, View<uint2> edges, View<NodeBox> boxes, View<uint2> links,
                    View<uint> prims, View<uint> roots, View<uint> src_ids, View<float> max_dist,
                    View<uint> task_id, View<uint2> range, View<float> proj_min, View<uint> prefix, View<uint> ids,
                    View<float3> dirs, float ray_length, View<uint> counts, View<uint2> hits, View<float4> attrs,
                    View<uint> hit_task, uint capacity, uint request_count, View<uint> fault_word) {
                     const CastTables c =
                         cast_tables(boxes, links, prims, roots, src_ids, task_id, range, prefix, ids, dirs,
                                     ray_length, counts, hits, attrs, hit_task, capacity, request_count, fault_word);
                     cast_swept_edge(i, x, edges, max_dist, proj_min, c);
                 });
    build_kernel(device, raycast_FV, vertex_ray(true, kFVMessages));
}

}  // namespace tolv
