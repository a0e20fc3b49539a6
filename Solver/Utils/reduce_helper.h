#pragma once
// Cooperative operations of one thread block of 256 lanes: block reductions under a
// caller's warp operator, a block-wide exclusive scan with the block total, and an
// in-block bitonic sort of 64-bit keys with 16-bit payloads.
//
// Each helper is called from a block kernel with per-lane values in lane arrays; lane r
// is thread r % 256 of the block. Shared arrays are locals of each call. Lanes that
// ended before the call (inactive in the Block) take no part; callers let only the
// highest lanes of a block (and, within a warp, only its highest lanes) end early, and
// keep the block's first lanes running: the second phase combines the partials of the
// reporting warps in lanes 0 to (reporting warps - 1).
#include <array>
#include <utility>

#include "Solver/Core/float_n.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"

namespace tolv {

using nuvra::compute::Block;
using nuvra::compute::LaneArray;

static_assert(nuvra::compute::kBlockSize == 256 && nuvra::compute::kWarpSize == 32,
              "block helpers run in blocks of 256 lanes with warps of 32");

// Warp operators: out[r] = combination of in over the active lanes of r's warp.
struct WarpSum {
    template <typename T> void operator()(const Block &b, const LaneArray<T> &in, LaneArray<T> &out) const {
        nuvra::compute::warp_active_sum(b, in, out);
    }
};
struct WarpMin {
    template <typename T> void operator()(const Block &b, const LaneArray<T> &in, LaneArray<T> &out) const {
        nuvra::compute::warp_active_min(b, in, out);
    }
};
struct WarpMax {
    template <typename T> void operator()(const Block &b, const LaneArray<T> &in, LaneArray<T> &out) const {
        nuvra::compute::warp_active_max(b, in, out);
    }
};

namespace detail {
// The block with only the active lanes that satisfy pred(r): the lanes that run the
// body of a conditional.
template <typename Pred> Block lanes_where(const Block &b, Pred &&pred) {
    Block inner = b;
    for (uint r = 0; r < nuvra::compute::kBlockSize; ++r)
        if (inner.active(r) && !pred(r)) inner.exit_lane(r);
    return inner;
}
}  // namespace detail

// Block reduction of value under the warp operator op. The lanes below the number of
// warps that reported (in a full block lanes 0 to 7) receive the combination over the
// whole block; every other active lane keeps its warp's combination. When given,
// *reporting_warps receives that number of warps.
template <typename T, typename WarpOp>
LaneArray<T> block_reduce(const Block &b, const LaneArray<T> &value, WarpOp &&op, uint *reporting_warps = nullptr) {
    using nuvra::compute::kWarpSize;
    LaneArray<T> result{};
    op(b, value, result);

    uint counter[1];
    std::array<T, 32> partial{};
    b.lanes([&](uint r) {
        if (r == 0) counter[0] = 0;
    });
    b.barrier();
    b.lanes([&](uint r) {
        if (r % kWarpSize == 0) {
            partial[r / kWarpSize] = result[r];
            nuvra::compute::atomic_fetch_add(counter[0], 1u);
        }
    });
    b.barrier();
    const Block reducing = detail::lanes_where(b, [&](uint r) { return r < counter[0]; });
    LaneArray<T> gathered{};
    reducing.lanes([&](uint r) { gathered[r] = partial[r]; });
    LaneArray<T> combined{};
    op(reducing, gathered, combined);
    reducing.lanes([&](uint r) { result[r] = combined[r]; });
    if (reporting_warps) *reporting_warps = b.any_active() ? counter[0] : 0u;
    return result;
}

// float3 reduction; the callers pass the component-wise warp minimum or maximum.
template <typename WarpOp>
LaneArray<float3> block_reduce_with_op(const Block &b, const LaneArray<float3> &value, WarpOp &&op,
                                       uint *reporting_warps = nullptr) {
    return block_reduce<float3>(b, value, op, reporting_warps);
}
template <typename WarpOp>
LaneArray<float2> block_reduce_float2(const Block &b, const LaneArray<float2> &value, WarpOp &&op,
                                      uint *reporting_warps = nullptr) {
    return block_reduce<float2>(b, value, op, reporting_warps);
}
template <typename WarpOp>
LaneArray<float> block_reduce_float(const Block &b, const LaneArray<float> &value, WarpOp &&op,
                                    uint *reporting_warps = nullptr) {
    return block_reduce<float>(b, value, op, reporting_warps);
}

// Block-wide exclusive prefix sum: lane r receives the sum of value over the active
// lanes of the block before it, and total[r] the sum over the whole block, for every
// active lane. Each warp's last active lane reports the warp total. When given,
// *reporting_warps receives the number of warps that reported.
inline LaneArray<uint> block_reduce_uint(const Block &b, const LaneArray<uint> &value, LaneArray<uint> &total,
                                         uint *reporting_warps = nullptr) {
    using nuvra::compute::kWarpSize;
    LaneArray<uint> x{};
    nuvra::compute::warp_prefix_sum(b, value, x);

    uint counter[1];
    uint block_total[1] = {0};
    std::array<uint, 32> partial{};
    b.lanes([&](uint r) {
        if (r == 0) counter[0] = 0;
    });
    b.barrier();
    b.lanes([&](uint r) {
        const uint w = r / kWarpSize, l = r % kWarpSize;
        if (l == nuvra::compute::warp_active_count(b, w) - 1) {
            partial[w] = x[r] + value[r];
            nuvra::compute::atomic_fetch_add(counter[0], 1u);
        }
    });
    b.barrier();
    const Block scanning = detail::lanes_where(b, [&](uint r) { return r < counter[0]; });
    LaneArray<uint> s{};
    scanning.lanes([&](uint r) { s[r] = partial[r]; });
    LaneArray<uint> scanned{};
    nuvra::compute::warp_prefix_sum(scanning, s, scanned);
    scanning.lanes([&](uint r) {
        partial[r] = scanned[r];
        if (r == counter[0] - 1) block_total[0] = partial[r] + s[r];
    });
    b.barrier();
    LaneArray<uint> result{};
    b.lanes([&](uint r) {
        total[r] = block_total[0];
        result[r] = partial[r / kWarpSize] + x[r];
    });
    if (reporting_warps) *reporting_warps = b.any_active() ? counter[0] : 0u;
    return result;
}

// Sorts keys and payloads together in place (ascending or descending keys): a bitonic
// network of 36 compare-and-swap steps with a barrier after each. Equal keys are never
// swapped. The caller writes both arrays completely before the call; every lane of the
// block should be active, since each pair is handled by its lower lane.
inline void block_bitonic_sort(const Block &b, LaneArray<ushort> &payload, LaneArray<ulong> &keys, bool ascending) {
    for (uint k = 2; k <= 256; k <<= 1) {
        for (uint j = k >> 1; j != 0; j >>= 1) {
            b.lanes([&](uint r) {
                const uint partner = r ^ j;
                if (partner <= r) return;
                const bool up = (r & k) == 0;
                const bool swap = (up != ascending && keys[r] < keys[partner]) ||
                                  (up == ascending && keys[r] > keys[partner]);
                if (swap) {
                    std::swap(keys[r], keys[partner]);
                    std::swap(payload[r], payload[partner]);
                }
            });
            b.barrier();
        }
    }
}

}  // namespace tolv
