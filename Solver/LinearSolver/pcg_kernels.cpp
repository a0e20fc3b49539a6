#include "Solver/LinearSolver/pcg_kernels.h"

#include <cmath>

#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/reduce_helper.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"

namespace tolv {

using nuvra::compute::Block;
using nuvra::compute::BufferView;
using nuvra::compute::LaneArray;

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
        LaneArray<float> v{};
        b.lanes([&](uint r) {
            const uint i = b.thread_id(r);
            if (lambda > 0.0f) a.ap[i] = a.ap[i] + (lambda * pcg_diagonal_scale(a.a_diag[i])) * a.p[i];
            v[r] = pcg_dot(a.p[i], a.ap[i]);
        });
        const LaneArray<float> sum = block_reduce_float(b, v, WarpSum{});
        b.lanes([&](uint r) {
            if (r == 0) a.partial_sums[b.block_id()] = sum[0];
        });
    });

    // One block of at most 256 threads; thread t sums partials t, t + 256, ...
    k.pcg_pap_final = device.compile_block([a](Block &b) {
        const uint nb = (a.num_dof[0] + 256u - 1u) / 256u;
        LaneArray<float> v{};
        b.lanes([&](uint r) {
            float s = 0.0f;
            for (uint j = b.thread_id(r); j < nb; j += 256u) s += a.partial_sums[j];
            v[r] = s;
        });
        const LaneArray<float> sum = block_reduce_float(b, v, WarpSum{});
        b.lanes([&](uint r) {
            if (r == 0) a.scalars[2] = sum[0];
        });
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
        LaneArray<float2> v{};
        b.lanes([&](uint r) {
            const uint i = b.thread_id(r);
            if (update) {
                a.x[i] = a.x[i] + alpha * a.p[i];
                a.r[i] = a.r[i] - alpha * a.ap[i];
            }
            const float3 res = a.r[i];
            const float3 z = pcg_precondition(a.minv[i], res);
            a.z[i] = z;
            v[r] = float2(pcg_dot(res, res), pcg_dot(res, z));
        });
        const LaneArray<float2> sum = block_reduce_float2(b, v, WarpSum{});
        b.lanes([&](uint r) {
            if (r != 0) return;
            a.partial_sums[2 * b.block_id()] = sum[0].x;
            a.partial_sums[2 * b.block_id() + 1] = sum[0].y;
        });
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
        const uint nb = (a.num_dof[0] + 256u - 1u) / 256u;
        LaneArray<float2> v{};
        b.lanes([&](uint r) {
            float2 s(0.0f, 0.0f);
            for (uint j = b.thread_id(r); j < nb; j += 256u) {
                s.x += a.partial_sums[2 * j];
                s.y += a.partial_sums[2 * j + 1];
            }
            v[r] = s;
        });
        const LaneArray<float2> sum = block_reduce_float2(b, v, WarpSum{});
        b.lanes([&](uint r) {
            if (r != 0) return;
            a.scalars[0] = sum[0].x;
            a.scalars[1] = sum[0].y;
        });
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
