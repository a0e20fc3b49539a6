#pragma once
// Per-element steps of the gradient and Hessian assembly, shared by the device kernels
// and the host loops: decoding a pair thread, finding a vertex's local index, the
// positions of an element's gradients, blocks and triplet slots, the triplet header
// test and the plain (non-atomic) block additions.
//
// An element of N local vertices owns gradients[N e + i], blocks[N² e + N i + j] and,
// for each ordered pair i != j, the slot entry N(N-1) e + (N-1) i + jj, where jj is the
// position of j among the other local vertices (j when j < i, j - 1 when j > i).
#include <bit>
#include <cstdint>
#include <type_traits>

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"

namespace tolv::assembly {

// Returned by local_index when the element does not list the vertex.
inline constexpr uint kNoLocalIndex = 0xffffffffu;

// One ordered pair (i, j) of element e; jj is j's position among the other vertices.
struct PairThread {
    uint e;
    uint i;
    uint jj;
    uint j;
};

// The pair handled by thread t of a kernel that runs N(N-1) threads per element.
template <uint N> inline PairThread decode_pair_thread(uint t) {
    static_assert(N >= 2);
    constexpr uint pairs = N * (N - 1);
    PairThread p;
    p.e = t / pairs;
    const uint r = t - p.e * pairs;
    p.i = r / (N - 1);
    p.jj = r - p.i * (N - 1);
    p.j = p.jj < p.i ? p.jj : p.jj + 1;
    return p;
}

template <uint N> inline uint gradient_position(uint e, uint i) { return e * N + i; }
template <uint N> inline uint block_position(uint e, uint i, uint j) { return e * N * N + i * N + j; }
template <uint N> inline uint slot_position(uint e, uint i, uint jj) { return e * N * (N - 1) + i * (N - 1) + jj; }

// Entry k of an element's index vector (a scalar for one-vertex elements).
template <typename Index> inline uint index_entry(const Index &indices, uint k) {
    if constexpr (std::is_same_v<Index, uint>) {
        (void)k;
        return indices;
    } else {
        return indices[k];
    }
}

// Local index of v in the element, the last matching position winning; kNoLocalIndex
// when the element does not list v.
template <uint N, typename Index> inline uint local_index(const Index &indices, uint v) {
    for (uint k = N; k-- > 0;)
        if (index_entry(indices, k) == v) return k;
    return kNoLocalIndex;
}

// NaN: differs from itself. Infinite: all exponent bits set and a zero mantissa.
inline bool is_nan_or_inf(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const bool inf = (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) == 0u;
    return x != x || inf;
}
inline bool is_nan_or_inf(const float3 &v) { return is_nan_or_inf(v.x) || is_nan_or_inf(v.y) || is_nan_or_inf(v.z); }

// The triplet belongs to the pair (v, adj) in either orientation.
inline bool triplet_matches(const MatrixTriplet3x3 &t, uint v, uint adj) {
    return (t.header[0] == v && t.header[1] == adj) || (t.header[0] == adj && t.header[1] == v);
}

// Plain additions, in the order column by column, row within column.
inline void add_block(float3x3 &target, const float3x3 &m) {
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) target[c][r] += m[c][r];
}
inline void add_block_to_triplet(MatrixTriplet3x3 &t, const float3x3 &m) {
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) t.values[3 * c + r] += m[c][r];
}
inline void subtract_gradient(float3 &rhs, const float3 &g) {
    rhs.x -= g.x;
    rhs.y -= g.y;
    rhs.z -= g.z;
}

}  // namespace tolv::assembly
