/*
 * Counts or gathers the indices that satisfy a predicate, using the block loop. Both functions
 * evaluate the predicate in parallel and combine the results on the calling thread, so the outcome
 * does not depend on task timing. The predicate may run on several threads at once and must allow
 * that.
 */
#include "Solver/Utils/parallel_for.h"

namespace tolv {

uint32_t parallel_count_if(uint32_t begin, uint32_t end, const IndexPredicate &predicate, uint32_t initial_value,
                           uint32_t block_size) {
    if (!predicate) nuvra::log_fatal("parallel_count_if: empty predicate");
    const uint64_t n = end > begin ? uint64_t(end) - begin : 0;
    // Rounds up, so 600 indices in blocks of 256 need 3 partials. A zero block size skips the
    // division here and is reported by the block loop.
    const uint64_t K = block_size == 0 ? 0 : (block_size + n - 1) / block_size;
    std::vector<uint32_t> partials(K, 0);
    detail::parallel_for_blocks(begin, end, block_size, 1, [&](uint32_t lo, uint32_t hi, uint64_t k) {
        uint32_t count = 0;
        for (uint32_t i = lo; i < hi; ++i) count += predicate(i) ? 1u : 0u;
        partials[k] = count;
    });
    uint32_t total = initial_value;
    for (uint32_t c : partials) total += c;  // block order: independent of scheduling
    return total;
}

void parallel_select_indices(uint32_t begin, uint32_t end, const IndexPredicate &predicate,
                             std::vector<uint32_t> &output, const uint32_t &start, uint32_t block_size) {
    if (!predicate) nuvra::log_fatal("parallel_select_indices: empty predicate");
    if (end <= begin) return;
    const uint32_t n = end - begin;
    std::vector<uint32_t> scan(n, 0);
    detail::parallel_for_blocks(begin, end, block_size, 1, [&](uint32_t lo, uint32_t hi, uint64_t) {
        for (uint32_t i = lo; i < hi; ++i) scan[i - begin] = predicate(i) ? 1u : 0u;
    });
    // Inclusive scan on the calling thread: scan[k] = number selected in [0, k].
    uint32_t running = 0;
    // Flags 1 0 1 1 become 1 1 2 3.
    for (uint32_t k = 0; k < n; ++k) {
        running += scan[k];
        scan[k] = running;
    }
    if (uint64_t(start) + running > output.size())
        nuvra::log_fatal("parallel_select_indices: {} selected from {} do not fit an output of {}", running, start,
                         output.size());
    detail::parallel_for_blocks(begin, end, block_size, 1, [&](uint32_t lo, uint32_t hi, uint64_t) {
        for (uint32_t i = lo; i < hi; ++i) {
            const uint32_t k = i - begin;
            const uint32_t before = k == 0 ? 0u : scan[k - 1];
            // The scan rises exactly at selected indices, so each writes a different slot without
            // locking: with those flags and start 10, k = 2 goes to output[11].
            if (scan[k] != before) output[start + scan[k] - 1] = i;
        }
    });
}

}  // namespace tolv
