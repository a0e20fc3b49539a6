/*
 * Builds the flat array in two passes, the first turning list lengths into begin positions and the
 * second copying each list to its own.
 */
#include "Solver/Utils/csr.h"

#include <algorithm>

#include "nuvra/log.h"

namespace tolv {

uint32_t flatten_to_csr(std::vector<uint32_t> &output, const std::vector<std::vector<uint32_t>> &lists) {
    // Positions are 32-bit entries of the output itself, so the whole array must stay
    // addressable with 32-bit values.
    uint64_t total = uint64_t(lists.size()) + 1;
    for (const auto &list : lists) total += list.size();
    if (total > 0xffffffffull)
        nuvra::log_fatal("flatten_to_csr: {} lists with {} entries in all do not fit 32-bit positions", lists.size(),
                         total);

    const uint32_t n = uint32_t(lists.size());
    std::vector<uint32_t> begins(size_t(n) + 1);
    // The first list starts right after the n + 1 positions: lists {5, 6}, {}, {7} give begins 4,
    // 6, 6, 7, output 4 6 6 7 5 6 7 and a return of 2.
    uint32_t p = n + 1;
    uint32_t longest = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t len = uint32_t(lists[j].size());
        begins[j] = p;
        p += len;
        longest = std::max(longest, len);
    }
    begins[n] = p;

    output.assign(p, 0u);
    std::copy(begins.begin(), begins.end(), output.begin());
    for (uint32_t j = 0; j < n; ++j) std::copy(lists[j].begin(), lists[j].end(), output.begin() + begins[j]);
    return longest;
}

}  // namespace tolv
