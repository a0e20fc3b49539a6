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

// D x, formed as (x.x * column 0 + x.y * column 1) + x.z * column 2.
inline float3 diag_block_product(const float3x3 &d, const float3 &x) { return d * x; }

// The record's block times v, column by column in the same order as diag_block_product.
inline float3 triplet_block_product(const MatrixTriplet3x3 &t, const float3 &v) {
    const float *m = t.values;
    float3 r = float3(m[0], m[1], m[2]) * v.x;
    r += float3(m[3], m[4], m[5]) * v.y;
    r += float3(m[6], m[7], m[8]) * v.z;
    return r;
}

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
