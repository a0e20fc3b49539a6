#pragma once
// CPU parallel loops: an index range cut into fixed blocks, claimed in runs of
// consecutive blocks from a shared atomic counter by min(hardware threads, blocks)
// tasks of the scheduler bound to the calling thread. The caller returns when every
// index has run.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "Solver/Utils/scheduler.h"
#include "nuvra/log.h"

namespace tolv {

namespace detail {
// Runs block_fn(lo, hi, k) for every block k of [begin, end) with block size B.
template <typename BlockFn>
void parallel_for_blocks(uint32_t begin, uint32_t end, uint64_t B, uint64_t S, BlockFn &&block_fn) {
    if (B == 0) nuvra::log_fatal("parallel_for: block size must be positive");
    if (end < begin) nuvra::log_fatal("parallel_for: begin {} > end {}", begin, end);
    const uint64_t n = uint64_t(end) - begin;
    const uint64_t K = (B + n - 1) / B;
    auto run_block = [&](uint64_t k) {
        const uint64_t lo = uint64_t(begin) + k * B;
        const uint64_t hi = uint64_t(begin) + std::min((k + 1) * B, n);
        block_fn(uint32_t(lo), uint32_t(hi), k);
    };
    if (K < S) {
        for (uint64_t k = 0; k < K; ++k) run_block(k);
        return;
    }
    TaskScheduler &scheduler = TaskScheduler::current();
    const uint64_t H = std::max<uint32_t>(1, scheduler.concurrency());
    const uint32_t T = n == 0 ? 1u : uint32_t(K > H ? H : K);
    // Tasks claim runs of consecutive blocks: a worker then streams through memory
    // instead of hopping between 256-entry stretches (which defeats the hardware
    // prefetcher and halves throughput on large arrays), and the shared counter is hit
    // less often. Runs stay short enough (about eight claims per task) to balance load.
    const uint64_t run = std::clamp<uint64_t>(K / (8 * uint64_t(T)), 1, 16);
    std::atomic<uint64_t> next_block{0};
    scheduler.run_tasks(T, [&](uint32_t) {
        for (uint64_t k0 = next_block.fetch_add(run); k0 < K; k0 = next_block.fetch_add(run))
            for (uint64_t k = k0, k_end = std::min(K, k0 + run); k < k_end; ++k) run_block(k);
    });
}
}  // namespace detail

// Calls body(i) exactly once for every i in [begin, end). With fewer than S blocks the
// loop runs on the calling thread, blocks in order.
template <typename Body>
void parallel_for(uint32_t begin, uint32_t end, uint64_t block_size, Body &&body, uint64_t serial_threshold = 1) {
    detail::parallel_for_blocks(begin, end, block_size, serial_threshold, [&](uint32_t lo, uint32_t hi, uint64_t) {
        for (uint32_t i = lo; i < hi; ++i) body(i);
    });
}

// Reduction of value(i) over [0, n): one partial per 256-entry block, each started at
// init and folded with combine in index order, then the partials folded in block order,
// so the result does not depend on the number of workers. init for n = 0.
template <typename T, typename Value, typename Combine>
T parallel_block_reduce(uint32_t n, T init, Value &&value, Combine &&combine) {
    const uint32_t blocks = (n + 255u) / 256u;
    std::vector<T> partial(blocks, init);
    parallel_for(0, blocks, 1, [&](uint32_t b) {
        T m = init;
        const uint32_t end = std::min(n, (b + 1) * 256u);
        for (uint32_t i = b * 256u; i < end; ++i) m = combine(m, value(i));
        partial[b] = m;
    });
    T result = init;
    for (const T &m : partial) result = combine(result, m);
    return result;
}

using IndexPredicate = std::function<bool(uint32_t)>;

// Number of indices in [begin, end) whose predicate holds, plus initial_value.
uint32_t parallel_count_if(uint32_t begin, uint32_t end, const IndexPredicate &predicate, uint32_t initial_value = 0,
                           uint32_t block_size = 256);

// Writes the indices of [begin, end) whose predicate holds, ascending, to
// output[start], output[start + 1], ...; the caller sizes output (count first).
// The predicate runs exactly once per index.
void parallel_select_indices(uint32_t begin, uint32_t end, const IndexPredicate &predicate,
                             std::vector<uint32_t> &output, const uint32_t &start = 0, uint32_t block_size = 256);

template <typename T> void parallel_copy(T *destination, const T *source, uint32_t n) {
    parallel_for(0, n, 256, [&](uint32_t i) { destination[i] = source[i]; }, 1);
}
template <typename T> void parallel_copy(std::vector<T> &destination, const std::vector<T> &source, uint32_t n) {
    if (destination.size() < n || source.size() < n)
        nuvra::log_fatal("parallel_copy of {} elements: destination {} source {}", n, destination.size(), source.size());
    parallel_copy(destination.data(), source.data(), n);
}

inline void parallel_fill(uint32_t *array, uint32_t value, uint32_t n) {
    parallel_for(0, n, 256, [&](uint32_t i) { array[i] = value; }, 1);
}
inline void parallel_fill(std::vector<uint32_t> &array, uint32_t value, uint32_t n) {
    if (array.size() < n) nuvra::log_fatal("parallel_fill of {} elements on {}", n, array.size());
    parallel_fill(array.data(), value, n);
}

}  // namespace tolv
