#pragma once
// Sort keys of the hierarchies and the key arithmetic of the radix-tree build.
//
// A key is a 30-bit Morton code of the primitive's centre (normalised into the scene
// box) in the high word and the primitive's index in the low word, so keys of different
// primitives always differ. The build finds each internal node's key range and split
// from common-prefix lengths of neighbouring sorted keys.
#include <cstdint>

#include "Solver/Core/float_n.h"

namespace tolv {

// Spreads the low 10 bits of v so that bit k lands on bit 3k.
constexpr uint expand_bits(uint v) {
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// 30-bit Morton code of a point of the unit cube: 10 bits per axis, x highest. Each
// coordinate is scaled by 1024 and clamped to [0, 1023]; NaN gives 1023 (the first
// comparison fails), -inf 0 and +inf 1023.
inline uint morton_code_30(const float3 &q) {
    const float scale = 1024.0f, top = 1023.0f;
    uint u[3];
    for (int a = 0; a < 3; ++a) {
        float v = q[a] * scale;
        v = (v < top) ? v : top;
        v = (v > 0.0f) ? v : 0.0f;
        u[a] = uint(v);
    }
    return (expand_bits(u[0]) << 2) | (expand_bits(u[1]) << 1) | expand_bits(u[2]);
}

inline ulong morton_key_64(const float3 &q, uint index) {
    return (ulong(morton_code_30(q)) << 32) | (ulong(index) & 0xFFFFFFFFull);
}

// Number of leading zero bits of x (64 for 0).
constexpr int lbvh_common_prefix(ulong x) {
    int count = 0;
    while (x != 0) {
        ++count;
        x >>= 1;
    }
    return 64 - count;
}

// Common-prefix length of key_i and sorted key j; -1 when j lies outside [0, m).
template <typename Keys> inline int lbvh_delta(int /*i*/, ulong key_i, int j, const Keys &K, int m) {
    if (j < 0 || uint(j) >= uint(m)) return -1;
    return lbvh_common_prefix(key_i ^ K[uint(j)]);
}

// Range of sorted leaves covered by internal node i (i > 0): (i, other end), unsorted.
template <typename Keys> inline int2 lbvh_determine_range(int i, const Keys &K, int m) {
    const ulong key_i = K[uint(i)];
    const int d_minus = lbvh_delta(i, key_i, i - 1, K, m);
    const int d_plus = lbvh_delta(i, key_i, i + 1, K, m);
    const int d = d_minus < d_plus ? 1 : -1;
    const int delta_min = d_minus < d_plus ? d_minus : d_plus;
    int l_max = 2;
    while (lbvh_delta(i, key_i, i + l_max * d, K, m) > delta_min) l_max <<= 1;
    int l = 0;
    for (int t = l_max >> 1; t >= 1; t >>= 1)
        if (lbvh_delta(i, key_i, i + (l + t) * d, K, m) > delta_min) l += t;
    return int2(i, i + l * d);
}

// Position of the last leaf of the left half of a range: the highest position whose key
// shares more than the range's common prefix with the range's first key.
template <typename Keys> inline int lbvh_find_split(int2 range, const Keys &K) {
    int first = range.x, last = range.y;
    if (first > last) {
        const int t = first;
        first = last;
        last = t;
    }
    const ulong first_key = K[uint(first)], last_key = K[uint(last)];
    const int common = lbvh_common_prefix(first_key ^ last_key);
    if (first_key == last_key) return (first + last) >> 1;
    int split = first;
    int step = last - first;
    do {
        step = (step + 1) >> 1;
        const int candidate = split + step;
        if (candidate < last && lbvh_common_prefix(first_key ^ K[uint(candidate)]) > common) split = candidate;
    } while (step > 1);
    return split;
}

}  // namespace tolv
