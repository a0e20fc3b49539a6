#pragma once
// Lists of lists flattened into one array: n + 1 absolute begin positions into the same
// array, then the concatenated lists. List j occupies positions [A[j], A[j + 1]).
#include <cstdint>
#include <vector>

namespace tolv {

// Replaces output with the flattened form of lists; returns the longest list's length
// (0 when there is none).
uint32_t flatten_to_csr(std::vector<uint32_t> &output, const std::vector<std::vector<uint32_t>> &lists);

}  // namespace tolv
