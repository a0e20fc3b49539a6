#pragma once
// One 3x3 Hessian block of the block-sparse system, its helpers, and the flag word that
// lets a kernel with one thread per record sum all blocks of a row inside a thread block.
#include <array>
#include <cstddef>
#include <type_traits>

#include "Solver/Core/float_n.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"
#include "nuvra/runtime.h"

namespace tolv {

// header = {block row, block column, flag word}; values[3c + r] is row r of column c.
struct MatrixTriplet3x3 {
    uint header[3];
    float values[9];
};
static_assert(sizeof(MatrixTriplet3x3) == 48 && alignof(MatrixTriplet3x3) == 4);
static_assert(offsetof(MatrixTriplet3x3, header) == 0 && offsetof(MatrixTriplet3x3, values) == 12);
static_assert(std::is_trivially_copyable_v<MatrixTriplet3x3> && std::is_standard_layout_v<MatrixTriplet3x3>);

// Flag word bits (header[2]).
inline constexpr uint kTripletSegmentStart = 0x1;   // first record of the row's segment in its block
inline constexpr uint kTripletSegmentEnd = 0x2;     // last record of the row's segment in its block
inline constexpr uint kTripletCrossBlock = 0x4;     // (end) the row spans several blocks: add atomically
inline constexpr uint kTripletLive = 0x8;           // the record holds a contributing block
inline constexpr uint kTripletWarpLocal = 0x10;     // (start, end) the segment lies within one warp
// (end) bits 8-15: lane of the segment's first record when warp-local, else its warp in the block.
inline constexpr uint triplet_start_slot(uint flags) { return (flags >> 8) & 0xffu; }
// (end) bits 16-23: position of the segment's first record in its block.
inline constexpr uint triplet_start_position(uint flags) { return (flags >> 16) & 0xffu; }

inline MatrixTriplet3x3 init_matrix_triplet() {
    MatrixTriplet3x3 t;
    for (uint &h : t.header) h = 0;
    for (float &v : t.values) v = 0.0f;
    return t;
}

inline MatrixTriplet3x3 make_matrix_triplet(uint row, uint column, uint flags, const float3x3 &m) {
    MatrixTriplet3x3 t = init_matrix_triplet();
    t.header[0] = row;
    t.header[1] = column;
    t.header[2] = flags;
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) t.values[3 * c + r] = m[c][r];
    return t;
}

inline float3x3 get_triplet_block(const MatrixTriplet3x3 &t) {
    const float3 c2(t.values[6], t.values[7], t.values[8]);
    const float3 c1(t.values[3], t.values[4], t.values[5]);
    const float3 c0(t.values[0], t.values[1], t.values[2]);
    return nuvra::make_float3x3(c0, c1, c2);
}

// Same as get_triplet_block, for a record value just read from a buffer.
inline float3x3 get_triplet_block_expr(MatrixTriplet3x3 t) { return get_triplet_block(t); }

// Nine independent atomic float additions onto element `index` (column outer, row inner).
inline void atomic_add_triplet_block(nuvra::compute::BufferView<MatrixTriplet3x3> buffer, uint index,
                                     const float3x3 &m) {
    MatrixTriplet3x3 &t = buffer[index];
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) nuvra::compute::atomic_fetch_add(t.values[3 * c + r], m[c][r]);
}

// Flag word of record i whose row occupies records [first, last] (both inclusive).
inline uint block_segmented_reduce_triplet(uint i, uint first, uint last) {
    uint flags = kTripletLive;
    const uint block = i / 256u;
    const uint block_begin = block * 256u;
    const uint block_end = block_begin + 256u;
    const uint seg_first = block_begin > first ? block_begin : first;
    const uint seg_last = block_end - 1u < last ? block_end - 1u : last;
    if (i == seg_first) {
        flags |= kTripletSegmentStart;
        if (i / 32u == seg_last / 32u) flags |= kTripletWarpLocal;
    }
    if (i == seg_last) {
        flags |= kTripletSegmentEnd;
        if (i / 32u == seg_first / 32u) {
            flags |= kTripletWarpLocal;
            flags |= (seg_first % 32u) << 8;
        } else {
            flags |= ((seg_first % 256u) / 32u) << 8;
        }
        flags |= (seg_first % 256u) << 16;
        if (first / 256u != last / 256u) flags |= kTripletCrossBlock;
    }
    return flags;
}

// Flag-driven segmented sum over the records of one block, one record per lane.
// flags[r] is the flag word of lane r's record and contribution[r] its contribution
// (ignored unless the record is live). For every active lane r that ends a segment,
// emit(r, sum, atomic) is called with the sum of the segment's contributions; atomic
// is true when other blocks hold parts of the same row, so the caller must add the
// sum atomically; otherwise a plain read-add-write of the row's entry suffices.
// The sum is formed as P(end) - P(start) + c(end) from the block's exclusive prefix P.
template <typename T, typename Emit>
void block_segmented_sum(const nuvra::compute::Block &b, const nuvra::compute::LaneArray<uint> &flags,
                         const nuvra::compute::LaneArray<T> &contribution, Emit &&emit) {
    using namespace nuvra::compute;
    static_assert(kBlockSize == 256 && kWarpSize == 32);

    LaneArray<T> c{};
    b.lanes([&](uint r) { c[r] = (flags[r] & kTripletLive) ? contribution[r] : T{}; });

    // Exclusive prefix over the block: within the warp, plus the totals of earlier warps.
    LaneArray<T> x{};
    warp_prefix_sum(b, c, x);
    std::array<T, 32> warp_total{};
    b.lanes([&](uint r) {
        const uint w = r / kWarpSize, l = r % kWarpSize;
        if (l == warp_active_count(b, w) - 1) warp_total[w] = x[r] + c[r];
    });
    b.barrier();
    std::array<T, 32> warp_offset{};
    T running{};
    for (uint w = 0; w < kWarpsPerBlock; ++w) {
        warp_offset[w] = running;
        running = running + warp_total[w];
    }
    LaneArray<T> p{};
    b.lanes([&](uint r) { p[r] = warp_offset[r / kWarpSize] + x[r]; });

    // Segment starts that run past their warp publish their prefix at their warp's slot.
    std::array<T, 32> start_prefix{};
    b.lanes([&](uint r) {
        if ((flags[r] & kTripletSegmentStart) && !(flags[r] & kTripletWarpLocal)) start_prefix[r / kWarpSize] = p[r];
    });
    b.barrier();

    b.lanes([&](uint r) {
        const uint f = flags[r];
        if (!(f & kTripletSegmentEnd)) return;
        const uint slot = triplet_start_slot(f);
        device_assert(slot < (f & kTripletWarpLocal ? kWarpSize : kWarpsPerBlock),
                      "Segment end at lane {} names start slot {} (flags {:#x})", r, slot, f);
        const uint s = slot % kWarpSize;
        const T start = (f & kTripletWarpLocal) ? p[(r / kWarpSize) * kWarpSize + s] : start_prefix[s];
        emit(r, p[r] - start + c[r], (f & kTripletCrossBlock) != 0);
    });
}

}  // namespace tolv
