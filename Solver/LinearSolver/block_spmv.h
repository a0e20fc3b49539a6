#pragma once
// The block-sparse Hessian product y = A x of the Newton systems, on the device and
// on the host. A is the sum of the per-DOF diagonal blocks, the energy off-diagonal
// blocks and the contact off-diagonal blocks; the last two are lists of
// MatrixTriplet3x3 whose flag words group consecutive records of one row into
// segments, so one segment sum (not one add per record) reaches y[row].
//
// The diagonal product overwrites y; the triplet products add to it.
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "nuvra/runtime.h"

namespace tolv {

using DiagProductShader =
    nuvra::compute::Shader<1, nuvra::compute::BufferView<float3>, nuvra::compute::BufferView<float3>>;
// (triplets, x, y, all_shared): with all_shared every segment sum is added atomically,
// whatever bit 2 says, so any row-grouped list is safe; the layouts of this system
// carry bit 2 where needed and are dispatched with false.
using TripletProductShader =
    nuvra::compute::Shader<1, nuvra::compute::BufferView<MatrixTriplet3x3>, nuvra::compute::BufferView<float3>,
                           nuvra::compute::BufferView<float3>, bool>;

#if defined(__SSE2__)
namespace spmv_detail {
// The three components of a 4-wide result, its fourth word cleared: the pad of a float3
// stays zero whatever the extra lane computed (0 * Inf there is NaN).
inline float3 store_xyz(__m128 r) {
    const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    float3 out;
    _mm_store_ps(&out.x, _mm_and_ps(r, keep));
    return out;
}
// (c0 v.x + c1 v.y) + c2 v.z lane by lane: per component the operations, and so the
// bits, of the scalar column-by-column product.
// The components of v are broadcast one by one: a 16-byte load of a float3 that was just
// formed component by component would wait for the stores to retire.
inline float3 columns_times(__m128 c0, __m128 c1, __m128 c2, const float3 &v) {
    __m128 r = _mm_mul_ps(c0, _mm_set1_ps(v.x));
    r = _mm_add_ps(r, _mm_mul_ps(c1, _mm_set1_ps(v.y)));
    r = _mm_add_ps(r, _mm_mul_ps(c2, _mm_set1_ps(v.z)));
    return store_xyz(r);
}
}  // namespace spmv_detail
#endif

// D x, formed as (x.x * column 0 + x.y * column 1) + x.z * column 2.
inline float3 diag_block_product(const float3x3 &d, const float3 &x) {
#if defined(__SSE2__)
    return spmv_detail::columns_times(_mm_load_ps(&d[0].x), _mm_load_ps(&d[1].x), _mm_load_ps(&d[2].x), x);
#else
    return d * x;
#endif
}

#if defined(__SSE2__)
namespace spmv_detail {
// The record's block times v in the first three lanes (the fourth holds junk). v is read
// as 16 bytes: it must lie in memory that was not just written piece by piece.
inline __m128 triplet_columns_times(const MatrixTriplet3x3 &t, const float3 &v) {
    // Columns at values 0-2, 3-5 and 6-8, read in three loads that stay inside the record.
    const float *m = t.values;
    const __m128 c2 = _mm_loadu_ps(m + 5);
    const __m128 x = _mm_load_ps(&v.x);
    __m128 r = _mm_mul_ps(_mm_loadu_ps(m), _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 0, 0, 0)));
    r = _mm_add_ps(r, _mm_mul_ps(_mm_loadu_ps(m + 3), _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1))));
    r = _mm_add_ps(r, _mm_mul_ps(_mm_shuffle_ps(c2, c2, _MM_SHUFFLE(3, 3, 2, 1)),
                                 _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 2, 2))));
    return r;
}
}  // namespace spmv_detail
#endif

// Asks for the cache line at `bytes` past p ahead of its use (no fault, no effect on the
// results; the address may lie past the end of the array).
inline void prefetch_ahead(const void *p, size_t bytes) {
#if defined(__SSE2__)
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) + bytes), _MM_HINT_T0);
#endif
}
// How far ahead a walk over the records asks for them.
inline constexpr size_t kTripletPrefetchBytes = 48 * 64;

// The record's block times v, column by column in the same order as diag_block_product.
inline float3 triplet_block_product(const MatrixTriplet3x3 &t, const float3 &v) {
#if defined(__SSE2__)
    return spmv_detail::store_xyz(spmv_detail::triplet_columns_times(t, v));
#else
    const float *m = t.values;
    float3 r = float3(m[0], m[1], m[2]) * v.x;
    r += float3(m[3], m[4], m[5]) * v.y;
    r += float3(m[6], m[7], m[8]) * v.z;
    return r;
#endif
}

// The running sum of a segment's products, starting at +0 and adding
// triplet_block_product(t, v) for each record: the same bits as summing float3 values,
// kept in one register where the machine has 4-wide floats (the fourth lane is junk
// until value() drops it).
class TripletRowSum {
public:
#if defined(__SSE2__)
    void add(const MatrixTriplet3x3 &t, const float3 &v) { s_ = _mm_add_ps(s_, spmv_detail::triplet_columns_times(t, v)); }
    float3 value() const { return spmv_detail::store_xyz(s_); }
    void clear() { s_ = _mm_setzero_ps(); }

private:
    __m128 s_ = _mm_setzero_ps();
#else
    void add(const MatrixTriplet3x3 &t, const float3 &v) { s_ = s_ + triplet_block_product(t, v); }
    float3 value() const { return s_; }
    void clear() { s_ = float3(0.0f); }

private:
    float3 s_ = float3(0.0f);
#endif
};

// Entries a device dispatch covers for `count` contact records: count rounded up to a
// multiple of 256 (0 for none).
inline uint contact_dispatch_size(uint count) { return count == 0 ? 0u : ((count - 1u) & ~255u) + 256u; }

// Kernel y[i] = D_i x[i] with D bound at build time.
DiagProductShader make_diag_product_kernel(const nuvra::compute::Device &device,
                                           nuvra::compute::BufferView<float3x3> diag);
// Kernel dispatched with one thread per record, run in 256-record blocks; each segment
// end adds its segment's sum into y[row].
TripletProductShader make_spmv_triplet_kernel(const nuvra::compute::Device &device);

struct DeviceSpmvOperands {
    nuvra::compute::BufferView<MatrixTriplet3x3> offdiag;  // energy blocks, whole array
    nuvra::compute::BufferView<MatrixTriplet3x3> contact;  // contact blocks, padded with empty records
    uint contact_count = 0;                                // records of `contact` in use
};

// Enqueues y = diag x, then the energy blocks, then (when contact_count is not 0) the
// contact blocks over contact_count rounded up to 256, as separate dispatches on
// `stream`, without synchronising. The contact dispatch never reaches past the buffer.
void device_block_spmv(nuvra::compute::Stream &stream, const DiagProductShader &diag_kernel,
                       const TripletProductShader &triplet_kernel, nuvra::compute::BufferView<float3> x,
                       nuvra::compute::BufferView<float3> y, const DeviceSpmvOperands &operands);
// The triplet part of device_block_spmv alone: adds the energy and contact blocks times x to y.
void device_block_spmv_off_diagonal(nuvra::compute::Stream &stream, const TripletProductShader &triplet_kernel,
                                    nuvra::compute::BufferView<float3> x, nuvra::compute::BufferView<float3> y,
                                    const DeviceSpmvOperands &operands);

// Per-block lists of the segment sums of shared rows, reused between products.
struct HostSpmvScratch {
    std::vector<uint> rows;
    std::vector<float3> sums;
    std::vector<uint> counts;
};

// y[i] = D_i x[i] for i < x.size(), in parallel blocks of 256.
void host_diag_product(const std::vector<float3x3> &diag, const std::vector<float3> &x, std::vector<float3> &y);

// Adds the product of the first `count` records into y. A running sum walks the
// records in order; a live record adds its block times x[col]; a segment end adds
// the running sum to y[row] and clears it.
//  - serial: one thread walks all records in order.
//  - otherwise: 256-record blocks run in parallel; a segment end without bit 2 (the
//    only writer of its row) adds at once, the sums of rows shared between blocks are
//    kept per block and added afterwards in block order.
// Both forms add the same sums in the same order, so they give the same bits, for any
// number of worker threads. all_shared treats every segment as shared.
void host_spmv_triplets(const MatrixTriplet3x3 *triplets, uint count, const std::vector<float3> &x,
                        std::vector<float3> &y, bool serial, HostSpmvScratch &scratch, bool all_shared = false);

struct HostSpmvOperands {
    const std::vector<float3x3> *diag = nullptr;
    const std::vector<MatrixTriplet3x3> *offdiag = nullptr;  // whole array
    const std::vector<MatrixTriplet3x3> *contact = nullptr;  // first contact_count records used
    uint contact_count = 0;
};

// y = diag x + energy blocks x + contact blocks x on the host; `serial` selects the
// single-thread walk of the triplet lists (same bits either way).
void host_block_spmv(const HostSpmvOperands &operands, const std::vector<float3> &x, std::vector<float3> &y,
                     bool serial, HostSpmvScratch &scratch);
// The triplet part of host_block_spmv alone: adds the energy and contact blocks times x to y
// (operands.diag is not read).
void host_block_spmv_off_diagonal(const HostSpmvOperands &operands, const std::vector<float3> &x,
                                  std::vector<float3> &y, bool serial, HostSpmvScratch &scratch);

}  // namespace tolv
