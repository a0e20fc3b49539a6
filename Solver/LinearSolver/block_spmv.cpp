#include "Solver/LinearSolver/block_spmv.h"

#include <algorithm>

#include "Solver/Utils/parallel_for.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"
#include "nuvra/log.h"

namespace tolv {

using nuvra::compute::Block;
using nuvra::compute::BufferView;

DiagProductShader make_diag_product_kernel(const nuvra::compute::Device &device, BufferView<float3x3> diag) {
    return device.compile([diag](uint i, BufferView<float3> x, BufferView<float3> y) {
        y[i] = diag_block_product(diag[i], x[i]);
    });
}

TripletProductShader make_spmv_triplet_kernel(const nuvra::compute::Device &device) {
    // Each segment end adds its segment's sum, over the live blocks times x from the start
    // position its flag word carries, in record order, to y[row] (atomically when the row
    // is shared between blocks). Summing the segment itself, rather than differencing
    // block-wide prefix sums, keeps each row's sum exact to its own terms: a stiff row
    // earlier in the block neither swamps a soft row's sum nor carries a NaN or Inf into
    // it, and the sums have the same bits as the host product's.
    //
    // A block walks its records once, in order, with a running sum that restarts after
    // each segment end: for a segment that starts right after the previous one (or at the
    // block's start) that running sum is the segment's sum, term for term. A segment that
    // starts elsewhere is summed over its own records.
    return device.compile_block([](Block &b, BufferView<MatrixTriplet3x3> triplets, BufferView<float3> x,
                                   BufferView<float3> y, bool all_shared) {
        const uint base = b.thread_id(0), n = b.dispatch_size();
        const uint end = base >= n ? base : std::min(base + nuvra::compute::kBlockSize, n);
        uint run_start = base;
        TripletRowSum run;
        for (uint i = base; i < end; ++i) {
            const MatrixTriplet3x3 &last = triplets[i];
            prefetch_ahead(&last, kTripletPrefetchBytes);
            const uint f = last.header[2];
            if (f & kTripletLive) run.add(last, x[last.header[1]]);
            if (!(f & kTripletSegmentEnd)) continue;
            const uint start = base + triplet_start_position(f);
            float3 sum = run.value();
            if (start != run_start) {
                TripletRowSum own;
                for (uint q = start; q <= i; ++q) {
                    const MatrixTriplet3x3 &t = triplets[q];
                    if (t.header[2] & kTripletLive) own.add(t, x[t.header[1]]);
                }
                sum = own.value();
            }
            run.clear();
            run_start = i + 1;
            nuvra::compute::device_assert(!is_nan_float3(sum), "Error NaN detected in SpMV block rbk!");
            float3 &out = y[last.header[0]];
            if ((f & kTripletCrossBlock) || all_shared) {
                nuvra::compute::atomic_fetch_add(out.x, sum.x);
                nuvra::compute::atomic_fetch_add(out.y, sum.y);
                nuvra::compute::atomic_fetch_add(out.z, sum.z);
            } else {
                out = out + sum;
            }
        }
    });
}

void device_block_spmv(nuvra::compute::Stream &stream, const DiagProductShader &diag_kernel,
                       const TripletProductShader &triplet_kernel, BufferView<float3> x, BufferView<float3> y,
                       const DeviceSpmvOperands &operands) {
    stream << diag_kernel(x, y).dispatch(uint(x.size()));
    device_block_spmv_off_diagonal(stream, triplet_kernel, x, y, operands);
}

void device_block_spmv_off_diagonal(nuvra::compute::Stream &stream, const TripletProductShader &triplet_kernel,
                                    BufferView<float3> x, BufferView<float3> y, const DeviceSpmvOperands &operands) {
    stream << triplet_kernel(operands.offdiag, x, y, false).dispatch(uint(operands.offdiag.size()));
    const uint count = operands.contact_count;
    if (count != 0) {
        if (count > operands.contact.size())
            nuvra::log_fatal("Contact block count {} exceeds the contact block buffer of {} records", count,
                             operands.contact.size());
        // The records from count up to the next multiple of 256 are empty padding; a
        // buffer that ends earlier ends the dispatch with it.
        const uint n = std::min<uint>(contact_dispatch_size(count), uint(operands.contact.size()));
        stream << triplet_kernel(operands.contact, x, y, false).dispatch(n);
    }
}

void host_diag_product(const std::vector<float3x3> &diag, const std::vector<float3> &x, std::vector<float3> &y) {
    const uint n = uint(x.size());
    if (n == 0) return;
    if (diag.size() < n || y.size() < n)
        nuvra::log_fatal("host_diag_product: {} entries, diagonal {} output {}", n, diag.size(), y.size());
    parallel_for(0, n, 256, [&](uint i) { y[i] = diag_block_product(diag[i], x[i]); });
}

void host_spmv_triplets(const MatrixTriplet3x3 *triplets, uint count, const std::vector<float3> &x,
                        std::vector<float3> &y, bool serial, HostSpmvScratch &scratch, bool all_shared) {
    if (count == 0) return;
    if (serial) {
        TripletRowSum sum;
        for (uint p = 0; p < count; ++p) {
            const MatrixTriplet3x3 &t = triplets[p];
            const uint f = t.header[2];
            if (f & kTripletLive) sum.add(t, x[t.header[1]]);
            if (f & kTripletSegmentEnd) {
                float3 &out = y[t.header[0]];
                out = out + sum.value();
                sum.clear();
            }
        }
        return;
    }

    const uint blocks = uint((uint64_t(count) + 255u) / 256u);
    if (scratch.rows.size() < count) {
        scratch.rows.resize(count);
        scratch.sums.resize(count);
    }
    if (scratch.counts.size() < blocks) scratch.counts.resize(blocks);
    uint *shared_rows = scratch.rows.data();
    float3 *shared_sums = scratch.sums.data();
    uint *shared_counts = scratch.counts.data();

    parallel_for(0, blocks, 1, [&](uint b) {
        const uint lo = b * 256u;
        const uint hi = std::min(lo + 256u, count);
        uint kept = 0;
        TripletRowSum sum;
        for (uint p = lo; p < hi; ++p) {
            const MatrixTriplet3x3 &t = triplets[p];
            prefetch_ahead(&t, kTripletPrefetchBytes);
            const uint f = t.header[2];
            if (f & kTripletLive) sum.add(t, x[t.header[1]]);
            if (f & kTripletSegmentEnd) {
                if ((f & kTripletCrossBlock) || all_shared) {
                    shared_rows[lo + kept] = t.header[0];
                    shared_sums[lo + kept] = sum.value();
                    ++kept;
                } else {
                    float3 &out = y[t.header[0]];
                    out = out + sum.value();
                }
                sum.clear();
            }
        }
        shared_counts[b] = kept;
    });
    // Rows shared between blocks receive their segment sums in record order.
    for (uint b = 0; b < blocks; ++b)
        for (uint k = 0; k < shared_counts[b]; ++k) {
            float3 &out = y[shared_rows[b * 256u + k]];
            out = out + shared_sums[b * 256u + k];
        }
}

void host_block_spmv(const HostSpmvOperands &operands, const std::vector<float3> &x, std::vector<float3> &y,
                     bool serial, HostSpmvScratch &scratch) {
    host_diag_product(*operands.diag, x, y);
    host_block_spmv_off_diagonal(operands, x, y, serial, scratch);
}

void host_block_spmv_off_diagonal(const HostSpmvOperands &operands, const std::vector<float3> &x,
                                  std::vector<float3> &y, bool serial, HostSpmvScratch &scratch) {
    if (operands.offdiag)
        host_spmv_triplets(operands.offdiag->data(), uint(operands.offdiag->size()), x, y, serial, scratch);
    if (operands.contact && operands.contact_count != 0) {
        if (operands.contact_count > operands.contact->size())
            nuvra::log_fatal("Contact block count {} exceeds the {} host contact blocks", operands.contact_count,
                             operands.contact->size());
        host_spmv_triplets(operands.contact->data(), operands.contact_count, x, y, serial, scratch);
    }
}

}  // namespace tolv
