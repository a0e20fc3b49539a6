#pragma once
// Per-element work of the hierarchies, written once and called from the kernels of
// tolv::LBVH (and from any host loop): centres and first-level scene-box reduction,
// sort keys, the radix-tree build, leaf boxes, the bottom-up refit and the traversal
// that turns a query box into candidate pairs.
//
// Node numbering: with n leaves, internal nodes are 0 .. n - 2 (node 0 is the root when
// n >= 2) and the leaf of sorted position r is node n - 1 + r; with n = 1 the single leaf
// is node 0. The root's parent is kLbvhInvalid; a leaf's children entry holds its
// primitive twice; a node's primitive is kLbvhInvalid for internal nodes.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include "Solver/CollisionDetector/BroadPhase/lbvh_morton.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/reduce_helper.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"
#include "nuvra/runtime.h"

namespace tolv {

using nuvra::compute::BufferView;

inline constexpr uint kLbvhInvalid = 0xFFFFFFFFu;
// Pending internal nodes of one traversal. A binary radix tree over distinct 64-bit keys
// has internal nodes at depths 0 to 63 at most (prefix lengths strictly grow downwards);
// the traversal keeps at most one pending sibling per level above the popped node plus
// its two children, so 64 entries hold every tree the build can make.
inline constexpr uint kLbvhStackSize = 64;
// Guards against corrupt tables (cycles). A query pops each internal node of a sound
// tree at most once, so the query guard is raised to the node count for large trees.
inline constexpr uint kLbvhMaxQuerySteps = 100000;
inline constexpr uint kLbvhMaxRefitSteps = 100000;
inline constexpr uint kLbvhMaxChildWaitSpins = 1000;

// Box of a node: element 0 holds the minimum corner in xyz, element 1 the maximum. The
// w components carry the refit protocol: element 0 w counts arrived children (internal
// nodes), element 1 w is the ready flag (0 not written, 1 ready, 2 taken by the parent).
using LbvhNodeBox = XMatrix<2, 4>;
// Box of a block or the scene: element 0 minimum, element 1 maximum corner.
using LbvhBox = XMatrix<2, 3>;

inline LbvhBox aabb_of_two_points(const float3 &a, const float3 &b) {
    LbvhBox box;
    box[0] = nuvra::min(a, b);
    box[1] = nuvra::max(a, b);
    return box;
}

// Centre and bounding box of one primitive.
struct LbvhCenterBox {
    float3 center;
    float3 lo, hi;
};
inline LbvhCenterBox lbvh_vert_center_box(const float3 &p) { return {p, p, p}; }
inline LbvhCenterBox lbvh_edge_center_box(const float3 &p0, const float3 &p1) {
    return {(p0 + p1) * 0.5f, nuvra::min(p0, p1), nuvra::max(p0, p1)};
}
inline LbvhCenterBox lbvh_face_center_box(const float3 &p0, const float3 &p1, const float3 &p2) {
    return {(p0 + p1 + p2) * 0.333333f, nuvra::min(nuvra::min(p0, p1), p2), nuvra::max(nuvra::max(p0, p1), p2)};
}

// Atomics of the refit protocol. Acquire-release ordering makes a box written with plain
// stores before its ready flag visible to the thread that takes the flag.
inline float lbvh_atomic_cas(float &ref, float expected, float desired) {
    std::atomic_ref<float>(ref).compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                                        std::memory_order_acquire);
    return expected;
}
inline float lbvh_atomic_exchange(float &ref, float v) {
    return std::atomic_ref<float>(ref).exchange(v, std::memory_order_acq_rel);
}
inline void lbvh_atomic_store(float &ref, float v) { std::atomic_ref<float>(ref).store(v, std::memory_order_release); }

// The record's buffers as the kernels bind them.
struct LbvhTreeViews {
    BufferView<float3> primitive_center;
    BufferView<LbvhBox> block_aabb;
    BufferView<ulong> morton_key;
    BufferView<ulong> sorted_morton_key;
    BufferView<uint> sorted_id;
    BufferView<uint> parent;
    BufferView<uint2> children;
    BufferView<uint> node_primitive;
    BufferView<LbvhNodeBox> node_aabb;
    BufferView<uint> is_healthy;
    BufferView<uint> num_leaves;
};

// ---------------------------------------------------------------------------------------
// Scene box and keys

// First level: every active lane's primitive gives its centre (written to
// primitive_center) and box; the block's union box goes to block_aabb[block id].
// center_box(t) returns the LbvhCenterBox of primitive t.
template <typename CenterBoxFn>
void lbvh_block_aabb_reduce(const Block &b, const LbvhTreeViews &v, CenterBoxFn &&center_box) {
    LaneArray<float3> lo{}, hi{};
    b.lanes([&](uint r) {
        const uint t = b.thread_id(r);
        const LbvhCenterBox cb = center_box(t);
        v.primitive_center[t] = cb.center;
        lo[r] = cb.lo;
        hi[r] = cb.hi;
    });
    const LaneArray<float3> block_lo = block_reduce_with_op(b, lo, WarpMin{});
    const LaneArray<float3> block_hi = block_reduce_with_op(b, hi, WarpMax{});
    b.lanes([&](uint r) {
        const uint t = b.thread_id(r);
        if (t % 256 == 0) v.block_aabb[t / 256] = aabb_of_two_points(block_lo[r], block_hi[r]);
    });
}

// Element 0 of block_aabb may be folded into by other blocks while block 0 reads it.
inline LbvhBox lbvh_load_block_aabb(const LbvhTreeViews &v, uint t) {
    LbvhBox &src = v.block_aabb[t];
    if (t != 0) return src;
    LbvhBox box;
    for (int e = 0; e < 2; ++e)
        for (int a = 0; a < 3; ++a) box[e][a] = std::atomic_ref<float>(src[e][a]).load(std::memory_order_relaxed);
    return box;
}

// Second level: the union of the block boxes of this block's lanes.
inline LbvhBox lbvh_reduce_block_boxes(const Block &b, const LbvhTreeViews &v) {
    LaneArray<float3> lo{}, hi{};
    b.lanes([&](uint r) {
        const LbvhBox box = lbvh_load_block_aabb(v, b.thread_id(r));
        lo[r] = box[0];
        hi[r] = box[1];
    });
    const LaneArray<float3> block_lo = block_reduce_with_op(b, lo, WarpMin{});
    const LaneArray<float3> block_hi = block_reduce_with_op(b, hi, WarpMax{});
    return aabb_of_two_points(block_lo[0], block_hi[0]);
}

// Second level over at most 255 block boxes (one block): plain write of the scene box.
inline void lbvh_reduce_blocks(const Block &b, const LbvhTreeViews &v) {
    if (!b.active(0)) return;
    const LbvhBox box = lbvh_reduce_block_boxes(b, v);
    v.block_aabb[0] = box;
}

// Second level over several blocks: each block folds its union into element 0 with
// atomic minimum and maximum, which commute, so the arrival order does not matter.
inline void lbvh_reduce_blocks_atomic(const Block &b, const LbvhTreeViews &v) {
    if (!b.active(0)) return;
    const LbvhBox box = lbvh_reduce_block_boxes(b, v);
    LbvhBox &dst = v.block_aabb[0];
    for (int a = 0; a < 3; ++a) nuvra::compute::atomic_fetch_min(dst[0][a], box[0][a]);
    for (int a = 0; a < 3; ++a) nuvra::compute::atomic_fetch_max(dst[1][a], box[1][a]);
}

// Centre of primitive t normalised into the scene box, its key, identity sorted id.
inline void lbvh_morton_key(uint t, const LbvhTreeViews &v) {
    const LbvhBox scene = v.block_aabb[0];
    const float3 lo = scene[0], hi = scene[1];
    const float eps = float(1e-6);
    const float3 extent = nuvra::max(hi - lo, float3(eps, eps, eps));
    const float3 inv = float3(1.0f / extent.x, 1.0f / extent.y, 1.0f / extent.z);
    const float3 q = (v.primitive_center[t] - lo) * inv;
    v.primitive_center[t] = q;
    v.morton_key[t] = morton_key_64(q, t);
    v.sorted_id[t] = t;
}

// ---------------------------------------------------------------------------------------
// Tree construction

inline void lbvh_reset_tree(uint t, const LbvhTreeViews &v) {
    if (t == 0) {
        v.is_healthy[0] = 1u;
        v.parent[0] = kLbvhInvalid;
    }
    v.node_primitive[t] = kLbvhInvalid;
}

inline void lbvh_setup_leaf(uint r, const LbvhTreeViews &v) {
    const uint id = v.sorted_id[r];
    v.sorted_morton_key[r] = v.morton_key[id];
    const uint leaf = (v.num_leaves[0] - 1u) + r;
    v.children[leaf] = uint2(id, id);
    v.node_primitive[leaf] = id;
}

inline void lbvh_build_inner_node(uint node, const LbvhTreeViews &v) {
    const BufferView<ulong> &K = v.sorted_morton_key;
    const int m = int(v.num_leaves[0]);
    const int i = int(node);
    int2 range(0, m - 1);
    if (i != 0) range = lbvh_determine_range(i, K, m);
    const int split = lbvh_find_split(range, K);
    const int lo = range.x < range.y ? range.x : range.y;
    const int hi = range.x < range.y ? range.y : range.x;
    uint left = lo == split ? uint(m - 1 + split) : uint(split);
    uint right = hi == split + 1 ? uint(m - 1 + split + 1) : uint(split + 1);
    if (right >= uint(m - 1)) {
        const uint t = left;
        left = right;
        right = t;
    }
    v.parent[left] = node;
    v.parent[right] = node;
    v.children[node] = uint2(left, right);
}

inline void lbvh_check_health(uint i, const LbvhTreeViews &v) {
    const uint2 c = v.children[i];
    if (v.parent[c.x] != i || v.parent[c.y] != i) std::atomic_ref<uint>(v.is_healthy[0]).store(0u);
}

// ---------------------------------------------------------------------------------------
// Leaf boxes and refit

// The float next to finite r towards -infinity (+infinity with `up`).
inline float lbvh_float_step(float r, bool up) {
    const uint32_t b = std::bit_cast<uint32_t>(r);
    const bool negative = (b >> 31) != 0u;
    const uint32_t zero_step = up ? 0x00000001u : 0x80000001u;
    return std::bit_cast<float>((b & 0x7FFFFFFFu) == 0u ? zero_step : (negative != up ? b + 1u : b - 1u));
}
// v + s rounded away from v (down for `up` false): the rounding error of the float sum, exact
// by the two-sum, shows whether it rounded back towards v (a sum equal to v did, for s != 0).
inline float lbvh_grow(float v, float s, bool up) {
    const float r = v + s;
    const float back = r - v;
    const float error = (v - (r - back)) + (s - back);  // (v + s) - r exactly
    return (up ? error > 0.0f : error < 0.0f) ? lbvh_float_step(r, up) : r;
}
// The bounds of a box grown by margin m, rounded outward so that the grown box holds every
// point within m of the original one. Far from the origin a margin below half the float
// spacing of the coordinates would round away (below 1.2e-4 m at 3000 m), and the boxes of
// two surfaces in one plane (two layers of a cloth ending at the same x) would then only
// touch, which the strict overlap test below does not count: the pair would be no candidate
// of either pass, and nothing would keep it on its side.
inline void lbvh_grow_box(float3 &lo, float3 &hi, float m) {
    for (int k = 0; k < 3; ++k) {
        lo[k] = lbvh_grow(lo[k], -m, false);
        hi[k] = lbvh_grow(hi[k], m, true);
    }
}

// Writes the leaf of sorted position t: the box of the given points grown by margin m,
// marked ready.
template <size_t N>
inline void lbvh_write_leaf_box(uint t, const BufferView<LbvhNodeBox> &node_aabb, uint num_leaves,
                                const float3 (&points)[N], float m) {
    float3 lo = points[0], hi = points[0];
    for (size_t k = 1; k < N; ++k) {
        lo = nuvra::min(lo, points[k]);
        hi = nuvra::max(hi, points[k]);
    }
    lbvh_grow_box(lo, hi, m);
    LbvhNodeBox box;
    box[0] = float4(lo, 0.0f);
    box[1] = float4(hi, 1.0f);
    node_aabb[num_leaves - 1u + t] = box;
}

inline void lbvh_vert_leaf_box(uint t, const BufferView<uint> &sorted_id, const BufferView<LbvhNodeBox> &node_aabb,
                               const BufferView<float3> &start, const BufferView<float3> &end,
                               const BufferView<float> &margin, uint num_leaves) {
    const uint p = sorted_id[t];
    const float3 pts[2] = {start[p], end[p]};
    lbvh_write_leaf_box(t, node_aabb, num_leaves, pts, margin[p]);
}

inline void lbvh_edge_leaf_box(uint t, const BufferView<uint> &sorted_id, const BufferView<LbvhNodeBox> &node_aabb,
                               const BufferView<float3> &start, const BufferView<float3> &end,
                               const BufferView<uint2> &edges, const BufferView<float> &margin, uint num_leaves) {
    const uint p = sorted_id[t];
    const uint2 e = edges[p];
    const float3 pts[4] = {start[e.x], start[e.y], end[e.x], end[e.y]};
    lbvh_write_leaf_box(t, node_aabb, num_leaves, pts, margin[e.x]);
}

inline void lbvh_face_leaf_box(uint t, const BufferView<uint> &sorted_id, const BufferView<LbvhNodeBox> &node_aabb,
                               const BufferView<float3> &start, const BufferView<float3> &end,
                               const BufferView<uint3> &faces, const BufferView<float> &margin, uint num_leaves) {
    const uint p = sorted_id[t];
    const uint3 f = faces[p];
    const float3 pts[6] = {start[f.x], start[f.y], start[f.z], end[f.x], end[f.y], end[f.z]};
    lbvh_write_leaf_box(t, node_aabb, num_leaves, pts, margin[f.x]);
}

// Internal node t becomes the empty box with both protocol flags cleared.
inline void lbvh_reset_internal_box(uint t, const BufferView<LbvhNodeBox> &node_aabb) {
    LbvhNodeBox box;
    box[0] = float4(1e8f, 1e8f, 1e8f, 0.0f);
    box[1] = float4(-1e8f, -1e8f, -1e8f, 0.0f);
    node_aabb[t] = box;
}

// Takes child c once its box is ready (1 -> 2). Gives up after a bounded number of
// attempts and clears the health flag.
inline void lbvh_wait_child(uint c, const BufferView<LbvhNodeBox> &node_aabb, const BufferView<uint> &is_healthy) {
    uint spins = 0;
    while (true) {
        const float old = lbvh_atomic_cas(node_aabb[c][1].w, 1.0f, 2.0f);
        if (old == 1.0f) return;
        if (spins > kLbvhMaxChildWaitSpins) {
            std::atomic_ref<uint>(is_healthy[0]).store(0u);
            return;
        }
        ++spins;
    }
}

// One leaf's climb: the second child to arrive at a node merges the node's box,
// publishes it and climbs on; the first one stops.
inline void lbvh_refit_from_leaf(uint t, const BufferView<LbvhNodeBox> &node_aabb, uint num_leaves,
                                 const BufferView<uint> &parent_of, const BufferView<uint2> &children,
                                 const BufferView<uint> &is_healthy) {
    uint node = num_leaves - 1u + t;
    uint parent = parent_of[node];
    uint steps = 0;
    while (parent != kLbvhInvalid) {
        ++steps;
        if (steps > kLbvhMaxRefitSteps) {
            std::atomic_ref<uint>(is_healthy[0]).store(0u);
            nuvra::compute::device_assert(false, "LBVH refit exceed max iteration");
            break;
        }
        const float old = lbvh_atomic_cas(node_aabb[parent][0].w, 0.0f, 1.0f);
        if (old == 0.0f) break;
        if (old != 1.0f) {
            std::atomic_ref<uint>(is_healthy[0]).store(0u);
            break;
        }
        lbvh_atomic_cas(node_aabb[parent][0].w, 1.0f, 2.0f);
        const uint2 c = children[parent];
        lbvh_wait_child(c.x, node_aabb, is_healthy);
        lbvh_wait_child(c.y, node_aabb, is_healthy);
        const LbvhNodeBox a = node_aabb[c.x], b = node_aabb[c.y];
        const float3 lo = nuvra::min(a[0].xyz(), b[0].xyz());
        const float3 hi = nuvra::max(a[1].xyz(), b[1].xyz());
        LbvhNodeBox &dst = node_aabb[parent];
        for (int k = 0; k < 3; ++k) {
            dst[0][k] = lo[k];
            dst[1][k] = hi[k];
        }
        lbvh_atomic_store(dst[0].w, 0.0f);
        lbvh_atomic_store(dst[1].w, 0.0f);
        lbvh_atomic_exchange(dst[1].w, 1.0f);
        node = parent;
        parent = parent_of[node];
    }
}

// ---------------------------------------------------------------------------------------
// Queries

// Strict overlap: boxes that only touch do not overlap.
inline bool lbvh_overlap(const LbvhNodeBox &node, const float3 &qlo, const float3 &qhi) {
    return node[1].x > qlo.x && node[1].y > qlo.y && node[1].z > qlo.z && node[0].x < qhi.x && node[0].y < qhi.y &&
           node[0].z < qhi.z;
}

struct LbvhTreeRead {
    BufferView<LbvhNodeBox> node_aabb;
    BufferView<uint2> children;
    BufferView<uint> node_primitive;
    uint num_leaves;
};

// Output of a query pass: pairs go to the list below its capacity, every accepted leaf
// is counted.
struct LbvhPairSink {
    BufferView<uint> counter;  // one word
    BufferView<uint> pairs;    // two words per pair
    uint capacity;             // whole pairs
};

// The candidates of one query thread, handed to the list in batches: one atomic add on
// the shared counter per batch instead of one per candidate. Every candidate is still
// counted, and only slots below the capacity are written.
class LbvhPairBatch {
public:
    LbvhPairBatch(const LbvhPairSink &sink, uint q) : sink_(sink), q_(q) {}
    ~LbvhPairBatch() { flush(); }
    LbvhPairBatch(const LbvhPairBatch &) = delete;
    LbvhPairBatch &operator=(const LbvhPairBatch &) = delete;
    void add(uint p) {
        if (count_ == kSize) flush();
        leaf_[count_++] = p;
    }
    void flush() {
        if (count_ == 0) return;
        const uint slot = nuvra::compute::atomic_fetch_add(sink_.counter[0], count_);
        for (uint k = 0; k < count_; ++k) {
            // Compared one by one: slot + k may pass the capacity inside a batch.
            if (uint64_t(slot) + k >= sink_.capacity) break;
            const size_t s = size_t(slot) + k;
            sink_.pairs[2 * s] = q_;
            sink_.pairs[2 * s + 1] = leaf_[k];
        }
        count_ = 0;
    }

private:
    static constexpr uint kSize = 64;
    const LbvhPairSink &sink_;
    uint q_;
    uint count_ = 0;
    uint leaf_[kSize];
};

// Walks the tree for query primitive q with the query box (qlo, qhi); every leaf whose
// box overlaps and whose primitive the filter accepts becomes one pair (q, primitive).
// Children are tested before they are pushed; the root's own box is not tested, except
// in a tree of one leaf, where the root is that leaf and is tested once.
template <typename Filter>
void lbvh_traverse_query(const LbvhTreeRead &tree, uint q, const float3 &qlo, const float3 &qhi,
                         const LbvhPairSink &sink, Filter &&filter) {
    LbvhPairBatch out(sink, q);
    if (tree.num_leaves == 1) {
        if (lbvh_overlap(tree.node_aabb[0], qlo, qhi)) {
            const uint p = tree.node_primitive[0];
            if (filter(p)) out.add(p);
        }
        return;
    }
    const uint max_steps = tree.num_leaves > kLbvhMaxQuerySteps ? tree.num_leaves : kLbvhMaxQuerySteps;
    uint stack[kLbvhStackSize] = {};
    int count = 0;
    stack[count++] = 0;
    uint steps = 0;
    while (count > 0) {
        const uint node = stack[--count];
        const uint2 ch = tree.children[node];
        for (int k = 0; k < 2; ++k) {
            const uint c = k == 0 ? ch.x : ch.y;
            if (!lbvh_overlap(tree.node_aabb[c], qlo, qhi)) continue;
            const uint p = tree.node_primitive[c];
            if (p != kLbvhInvalid) {
                if (filter(p)) out.add(p);
            } else if (count < int(kLbvhStackSize)) {
                stack[count++] = c;
            } else {
                // Unreachable for a tree made by the build; a corrupt table is reported.
                nuvra::compute::device_assert(false, "LBVH query stack overflow");
                return;
            }
        }
        ++steps;
        if (steps > max_steps) {
            nuvra::compute::device_assert(false, "LBVH query exceed max iteration");
            return;
        }
    }
}

// Query box of points grown by m.
inline void lbvh_query_box(const float3 *pts, int n, float m, float3 &lo, float3 &hi) {
    lo = pts[0];
    hi = pts[0];
    for (int k = 1; k < n; ++k) {
        lo = nuvra::min(lo, pts[k]);
        hi = nuvra::max(hi, pts[k]);
    }
    lbvh_grow_box(lo, hi, m);
}

inline bool lbvh_query_healthy(const BufferView<uint> &is_healthy) {
    if (is_healthy[0] == 0u) {
        nuvra::compute::device_assert(false, "LBVH is unhealthy during query");
        return false;
    }
    return true;
}

// Vertex t against the face tree. With vertex properties (prop not empty, faces the face
// list), a face of the vertex's own affine body is no candidate: nothing on one body can
// collide with itself, and a body's own pairs would outnumber the real ones many times.
inline void lbvh_query_vf(uint t, const LbvhTreeRead &tree, const BufferView<float3> &start,
                          const BufferView<float3> &end, const LbvhPairSink &sink, const BufferView<uint> &is_healthy,
                          const BufferView<float> &margin_a, const BufferView<float> &margin_b,
                          const BufferView<VertexProperty> &prop, const BufferView<uint3> &faces) {
    if (!lbvh_query_healthy(is_healthy)) return;
    const float3 pts[2] = {start[t], end[t]};
    float3 lo, hi;
    lbvh_query_box(pts, 2, margin_a[t] + margin_b[t], lo, hi);
    if (prop.empty() || !prop[t].is_affine()) {
        lbvh_traverse_query(tree, t, lo, hi, sink, [](uint) { return true; });
        return;
    }
    const VertexProperty own = prop[t];
    lbvh_traverse_query(tree, t, lo, hi, sink, [&](uint p) { return !same_affine_body(own, prop[faces[p].x]); });
}

// Edge t against the edge tree (each unordered pair once, never an edge with itself)
// or against the face tree. With vertex properties (edge-edge only), an edge of the same
// affine body is no candidate, as for the vertex-face query.
template <bool EdgeEdge>
inline void lbvh_query_edge(uint t, const LbvhTreeRead &tree, const BufferView<float3> &start,
                            const BufferView<float3> &end, const BufferView<uint2> &edges, const LbvhPairSink &sink,
                            const BufferView<uint> &is_healthy, const BufferView<float> &margin_a,
                            const BufferView<float> &margin_b, const BufferView<VertexProperty> &prop = {}) {
    if (!lbvh_query_healthy(is_healthy)) return;
    const uint2 e = edges[t];
    const float3 pts[4] = {start[e.x], start[e.y], end[e.x], end[e.y]};
    float3 lo, hi;
    lbvh_query_box(pts, 4, margin_a[e.x] + margin_b[e.x], lo, hi);
    if constexpr (EdgeEdge) {
        if (prop.empty() || !prop[e.x].is_affine()) {
            lbvh_traverse_query(tree, t, lo, hi, sink, [t](uint p) { return t < p; });
            return;
        }
        const VertexProperty own = prop[e.x];
        lbvh_traverse_query(tree, t, lo, hi, sink,
                            [&](uint p) { return t < p && !same_affine_body(own, prop[edges[p].x]); });
    } else {
        lbvh_traverse_query(tree, t, lo, hi, sink, [](uint) { return true; });
    }
}

}  // namespace tolv
