#pragma once
// Per-hit math shared by the PRP hit-graph and cluster-culling kernels: hit decoding,
// the keyed primitive table's key, hash and probe sequence, CSR membership, canonical
// key words and the locality rule. Plain inline functions over buffer views, so that
// kernels and host loops call the same code.
#include <algorithm>
#include <atomic>

#include "Solver/Core/float_n.h"
#include "nuvra/atomic.h"
#include "nuvra/runtime.h"

namespace tolv {
struct DevicePRPPrecomputeShaders;
}

namespace tolv::prp {

template <typename T>
using View = nuvra::compute::BufferView<T>;

inline constexpr uint kNone = 0xffffffffu;    // empty slot, no hop, no dense id
inline constexpr uint kIdMask = 0x3fffffffu;  // element id bits of a hit word
inline constexpr uint kKeyedProbeLimit = 64;  // slots examined per key
inline constexpr uint kKindVF = 0, kKindEE = 1, kKindFV = 2;

// A hit word: kind in the top two bits of x, source element below; target element in y.
struct HitWord {
    uint kind, src, dst;
};
inline HitWord decode_hit(uint2 w) { return {w.x >> 30, w.x & kIdMask, w.y & kIdMask}; }

// 32-bit integer mix with low bias; all arithmetic wraps.
inline uint lowbias32_hash(uint x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Element index in [0, V + E + F) of one side of a hit of kind `mode`: vertices first,
// then edges, then faces.
inline uint select_index_by_mode(uint mode, uint id, uint vertex_count, uint edge_count, bool is_source) {
    if (mode == kKindVF) return is_source ? id : vertex_count + edge_count + id;
    if (mode == kKindEE) return vertex_count + id;
    return is_source ? vertex_count + edge_count + id : id;
}

// Key of the keyed table: the task's block of element indices, then the element.
inline uint keyed_row_key(uint task, uint elem_count, uint element_index) { return task * elem_count + element_index; }

// The row holding `key`, following the probe sequence from the key's hashed slot and
// stopping at the first empty slot; kNone when the key is absent (or the table has no slot).
inline uint find_keyed_row(View<uint> hash_keys, uint hash_capacity, uint key) {
    if (hash_capacity == 0) return kNone;
    uint slot = lowbias32_hash(key) % hash_capacity;
    for (uint step = 0; step < kKeyedProbeLimit; ++step) {
        const uint k = hash_keys[slot];
        if (k == key) return slot;
        if (k == kNone) return kNone;
        slot = slot + 1 == hash_capacity ? 0 : slot + 1;
    }
    return kNone;
}

// Whether `value` occurs in row `row` of a flat CSR list (absolute begin positions first).
inline bool csr_row_contains(View<uint> list, uint row, uint value) {
    const uint end = list[row + 1];
    for (uint k = list[row]; k < end; ++k)
        if (list[k] == value) return true;
    return false;
}

// The vertices of one side of a hit: up to three ids.
struct SideVertices {
    uint v[3];
    uint n;
};
// Source side: the VF vertex, the EE source edge's two vertices, the FV face's three.
inline SideVertices source_vertices(const HitWord &h, View<uint3> faces, View<uint2> edges) {
    if (h.kind == kKindVF) return {{h.src, 0, 0}, 1};
    if (h.kind == kKindEE) {
        const uint2 e = edges[h.src];
        return {{e.x, e.y, 0}, 2};
    }
    const uint3 f = faces[h.src];
    return {{f.x, f.y, f.z}, 3};
}
// Target side: the VF face's three vertices, the EE target edge's two, the FV vertex.
inline SideVertices target_vertices(const HitWord &h, View<uint3> faces, View<uint2> edges) {
    if (h.kind == kKindVF) {
        const uint3 f = faces[h.dst];
        return {{f.x, f.y, f.z}, 3};
    }
    if (h.kind == kKindEE) {
        const uint2 e = edges[h.dst];
        return {{e.x, e.y, 0}, 2};
    }
    return {{h.dst, 0, 0}, 1};
}

// The two words of the 64-bit canonical key kind * 2^62 + src * 2^31 + dst.
inline uint canonical_key_high(const HitWord &h) { return (h.kind << 30) | (h.src >> 1); }
inline uint canonical_key_low(const HitWord &h) { return (h.src << 31) | h.dst; }

// Smallest target-side boundary hop of a hit in its task's dense table (kNone when none).
inline uint target_min_hop(const SideVertices &target, View<uint> boundary_hop, uint task, uint vertex_stride) {
    uint m = kNone;
    const size_t row = size_t(2 * task + 1) * vertex_stride;
    for (uint k = 0; k < target.n; ++k) m = std::min(m, boundary_hop[row + target.v[k]]);
    return m;
}

// The locality rule: a hit is kept when locality is off, the task has no hop limit, or
// its nearest target-side vertex lies within the limit.
inline bool hit_is_kept(const SideVertices &target, View<uint> boundary_hop, View<uint> locality_max_hop, uint task,
                        uint vertex_stride, uint locality_enabled) {
    if (locality_enabled == 0) return true;
    const uint limit = locality_max_hop[task];
    if (limit == kNone) return true;
    return target_min_hop(target, boundary_hop, task, vertex_stride) <= limit;
}

// Plain store that other threads may read at the same time.
inline void atomic_store(uint &ref, uint v) { std::atomic_ref<uint>(ref).store(v, std::memory_order_relaxed); }

// The keyed primitive table as the kernels that read it bind it.
struct KeyedRows {
    View<uint> row_counts, row_begin, row_hits, hash_keys;
    View<uint2> hits;
    uint vertex_count, edge_count, elem_count, hash_capacity;
};

// Visits visit(j, hit word of j) for every hit j != self of kind `kind` in the row keyed
// by (task, source element `id` of that kind).
template <typename Visit>
inline void for_each_hit_in_keyed_row(const KeyedRows &t, uint self, uint task, uint id, uint kind, Visit &&visit) {
    const uint index = select_index_by_mode(kind, id, t.vertex_count, t.edge_count, true);
    const uint row = find_keyed_row(t.hash_keys, t.hash_capacity, keyed_row_key(task, t.elem_count, index));
    if (row == kNone) return;
    const uint begin = t.row_begin[row], count = t.row_counts[row];
    for (uint q = 0; q < count; ++q) {
        const uint j = t.row_hits[begin + q];
        if (j == self) continue;
        const uint2 w = t.hits[j];
        if ((w.x >> 30) == kind) visit(j, w);
    }
}

// Builds the insert and fill kernels of the keyed table (slots 30 and 31) on `device`.
void build_keyed_csr_hash_kernels(const nuvra::compute::Device &device, DevicePRPPrecomputeShaders &shaders);

// Root of x in a forest whose parents only ever decrease, halving the path on the way:
// each visited entry is moved up to its grandparent, which is still an ancestor, so
// concurrent walks and joins keep every tree intact.
inline uint find_root_halving(View<uint> parent, uint x) {
    while (true) {
        const uint p = nuvra::compute::atomic_load(parent[x]);
        if (p == x) return x;
        const uint g = nuvra::compute::atomic_load(parent[p]);
        if (g == p) return p;
        nuvra::compute::atomic_compare_exchange(parent[x], p, g);
        x = g;
    }
}

// Union of two elements of that forest: the larger root is hung under the smaller one by
// a compare-exchange that only succeeds while it is still a root; when another thread
// hung it first, the walk goes on from there. A join therefore never gets lost, so one
// pass over the edges gives the components, each rooted at its smallest element. A join
// raises `changed`.
inline void union_roots(View<uint> parent, View<uint> changed, uint a, uint b) {
    while (true) {
        a = find_root_halving(parent, a);
        b = find_root_halving(parent, b);
        if (a == b) return;
        const uint hi = std::max(a, b), lo = std::min(a, b);
        if (nuvra::compute::atomic_compare_exchange(parent[hi], hi, lo) == hi) {
            if (nuvra::compute::atomic_load(changed[0]) == 0) nuvra::compute::atomic_exchange(changed[0], 1u);
            return;
        }
        a = hi;
        b = lo;
    }
}

}  // namespace tolv::prp
