#include "Solver/LinearSolver/pcg_kernels.h"

#include <algorithm>
#include <cmath>

#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"

namespace tolv {

using nuvra::compute::Block;
using nuvra::compute::BufferView;
using nuvra::compute::kBlockSize;
using nuvra::compute::kWarpSize;

namespace {

// Lanes of the block inside the dispatch; they are its first lanes.
uint block_live_lanes(const Block &b) {
    const uint base = b.thread_id(0), n = b.dispatch_size();
    return base >= n ? 0u : std::min(kBlockSize, n - base);
}

// Sum of v[0, live) in the order of a block reduction with warp sums: every warp of 32
// lanes sums its lanes in lane order, then the warp sums are added in warp order. A sum
// started at -0 has the bits of one started at its first term (-0 + t is t for every t,
// +0 and -0 included), and the eight warp sums of a full block run as independent chains.
inline float warp_order_sum(const float *v, uint live) {
    constexpr uint kWarps = kBlockSize / kWarpSize;
    float warp[kWarps];
    for (float &w : warp) w = -0.0f;
    const uint full = live / kWarpSize;
    if (full == kWarps) {
        for (uint l = 0; l < kWarpSize; ++l)
            for (uint w = 0; w < kWarps; ++w) warp[w] += v[w * kWarpSize + l];
    } else {
        for (uint w = 0; w < full; ++w)
            for (uint l = 0; l < kWarpSize; ++l) warp[w] += v[w * kWarpSize + l];
        for (uint l = full * kWarpSize; l < live; ++l) warp[full] += v[l];
    }
    const uint warps = (live + kWarpSize - 1) / kWarpSize;
    float total = -0.0f;
    for (uint w = 0; w < warps; ++w) total += warp[w];
    return total;
}

}  // namespace

PcgKernels compile_pcg_kernels(const nuvra::compute::Device &device, const PcgDeviceArrays &a) {
    PcgKernels k;
    k.pcg_fill_float3 = device.compile([](uint i, BufferView<float3> v) { v[i] = float3(0.0f); });
    k.pcg_fill_float = device.compile([](uint i, BufferView<float> v) { v[i] = 0.0f; });
    k.pcg_fill_uint = device.compile([](uint i, BufferView<uint> v) { v[i] = 0u; });

    k.pcg_init = device.compile([a](uint i) {
        a.x[i] = float3(0.0f);
        a.r[i] = a.b[i];
        a.p[i] = float3(0.0f);
        a.ap[i] = float3(0.0f);
        a.z[i] = float3(0.0f);
    });

    k.pcg_pap_partial = device.compile_block([a](Block &b, float lambda) {
        const uint lo = b.thread_id(0), live = block_live_lanes(b);
        float v[kBlockSize];
        for (uint r = 0; r < live; ++r) {
            const uint i = lo + r;
            if (lambda > 0.0f) a.ap[i] = a.ap[i] + (lambda * pcg_diagonal_scale(a.a_diag[i])) * a.p[i];
            v[r] = pcg_dot(a.p[i], a.ap[i]);
        }
        if (live != 0) a.partial_sums[b.block_id()] = warp_order_sum(v, live);
    });

    // One block of at most 256 threads; thread t sums partials t, t + 256, ...
    k.pcg_pap_final = device.compile_block([a](Block &b) {
        const uint nb = (a.num_dof[0] + 256u - 1u) / 256u, live = block_live_lanes(b);
        float v[kBlockSize];
        for (uint r = 0; r < live; ++r) {
            float s = 0.0f;
            for (uint j = b.thread_id(r); j < nb; j += 256u) s += a.partial_sums[j];
            v[r] = s;
        }
        if (live != 0) a.scalars[2] = warp_order_sum(v, live);
    });

    k.pcg_update_direction =
        device.compile([a](uint i, float beta) { a.p[i] = pcg_direction(a.z[i], beta, a.p[i]); });


    k.pcg_build_jacobi = device.compile([a](uint i, float lambda) {
        const PcgJacobiBlock m = pcg_jacobi_block(a.a_diag[i], lambda);
        if (!m.valid) nuvra::compute::atomic_exchange(a.scalars[3], 1.0f);
        a.minv[i] = m.inverse;
    });

    // z = minv r with the block sums of (r.r, r.z); with update, x and r first take the
    // step alpha along p and ap.
    auto precondition = [a](Block &b, bool update, float alpha) {
        const uint lo = b.thread_id(0), live = block_live_lanes(b);
        float rr[kBlockSize], rz[kBlockSize];
        for (uint q = 0; q < live; ++q) {
            const uint i = lo + q;
            if (update) {
                a.x[i] = a.x[i] + alpha * a.p[i];
                a.r[i] = a.r[i] - alpha * a.ap[i];
            }
            const float3 res = a.r[i];
            const float3 z = pcg_precondition(a.minv[i], res);
            a.z[i] = z;
            rr[q] = pcg_dot(res, res);
            rz[q] = pcg_dot(res, z);
        }
        if (live == 0) return;
        a.partial_sums[2 * b.block_id()] = warp_order_sum(rr, live);
        a.partial_sums[2 * b.block_id() + 1] = warp_order_sum(rz, live);
    };
    k.pcg_apply_preconditioner = device.compile_block([precondition](Block &b) { precondition(b, false, 0.0f); });
    // The step alpha = r.z / p.ap from the scalars, taken only when the solve goes on
    // with it (p.ap finite and positive, alpha finite); the host checks the same values.
    k.pcg_update_and_precondition = device.compile_block([precondition, a](Block &b) {
        const float pAp = a.scalars[2];
        const float alpha = a.scalars[1] / pAp;
        precondition(b, std::isfinite(pAp) && pAp > 0.0f && std::isfinite(alpha), alpha);
    });

    k.pcg_residual_final = device.compile_block([a](Block &b) {
        const uint nb = (a.num_dof[0] + 256u - 1u) / 256u, live = block_live_lanes(b);
        float sx[kBlockSize], sy[kBlockSize];
        for (uint r = 0; r < live; ++r) {
            float2 s(0.0f, 0.0f);
            for (uint j = b.thread_id(r); j < nb; j += 256u) {
                s.x += a.partial_sums[2 * j];
                s.y += a.partial_sums[2 * j + 1];
            }
            sx[r] = s.x;
            sy[r] = s.y;
        }
        if (live == 0) return;
        a.scalars[0] = warp_order_sum(sx, live);
        a.scalars[1] = warp_order_sum(sy, live);
    });
    k.pcg_direction_and_diagonal = device.compile([a](uint i, float beta) {
        const float3 p = pcg_direction(a.z[i], beta, a.p[i]);
        a.p[i] = p;
        a.ap[i] = diag_block_product(a.a_diag[i], p);
    });
    return k;
}

float parallel_dot(const float3 *a, const float3 *b, uint k) {
    if (k == 0) return 0.0f;
    const uint blocks = (k + 255u) / 256u;
    std::vector<float> partial(blocks, 0.0f);
    parallel_for(0, blocks, 1, [&](uint blk) {
        const uint lo = blk * 256u, hi = std::min(lo + 256u, k);
        float s = 0.0f;
        for (uint i = lo; i < hi; ++i) s += pcg_dot(a[i], b[i]);
        partial[blk] = s;
    });
    float sum = 0.0f;
    for (float p : partial) sum += p;
    return sum;
}

float parallel_dot(const std::vector<float3> &a, const std::vector<float3> &b) {
    if (b.size() < a.size()) nuvra::log_fatal("parallel_dot: {} entries against {}", a.size(), b.size());
    return parallel_dot(a.data(), b.data(), uint(a.size()));
}

float parallel_max_norm(const std::vector<float3> &v) {
    const uint k = uint(v.size());
    const uint blocks = (k + 255u) / 256u;
    std::vector<float> partial(blocks, -1e9f);
    parallel_for(0, blocks, 1, [&](uint blk) {
        const uint lo = blk * 256u, hi = std::min(lo + 256u, k);
        float m = -1e9f;
        for (uint i = lo; i < hi; ++i) {
            const float len = pcg_norm(v[i]);
            m = m < len ? len : m;
        }
        partial[blk] = m;
    });
    float result = -1e9f;
    for (float p : partial) result = result < p ? p : result;
    return result;
}

}  // namespace tolv
