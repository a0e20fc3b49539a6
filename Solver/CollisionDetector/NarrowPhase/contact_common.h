#pragma once
// Names and small helpers shared by the contact stages of the narrow phase.
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/reduce_helper.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"
#include "nuvra/runtime.h"

namespace tolv::contact_detail {

using nuvra::compute::Block;
using nuvra::compute::Buffer;
using nuvra::compute::LaneArray;
using nuvra::compute::Stream;
template <typename T> using View = nuvra::compute::BufferView<T>;
using Pair = CollisionPair::CollisionPairTemplate;

// Word i of a host counter array, 0 when the array is shorter.
inline uint host_word(const std::vector<uint> &v, size_t i) { return i < v.size() ? v[i] : 0u; }

// offsets[i] = base + the sum of counts over the block's earlier indices, where the
// block's base is taken from `total` by one atomic add of the block's sum (so the blocks
// are placed in the order their adds happen).
inline void block_offsets_from_counts(const Block &b, View<uint> counts, View<uint> offsets, uint &total) {
    LaneArray<uint> count{};
    b.lanes([&](uint r) { count[r] = counts[b.thread_id(r)]; });
    LaneArray<uint> block_total{};
    const LaneArray<uint> prefix = block_reduce_uint(b, count, block_total);
    uint base = 0;
    b.lanes([&](uint r) {
        if (r == 0) base = nuvra::compute::atomic_fetch_add(total, block_total[0]);
    });
    b.barrier();
    b.lanes([&](uint r) { offsets[b.thread_id(r)] = base + prefix[r]; });
}

}  // namespace tolv::contact_detail
