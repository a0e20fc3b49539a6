#pragma once
// Kernels and host loops of the Jacobi-preconditioned conjugate gradient solve.
//
// The per-entry math (diagonal scale, Jacobi block, preconditioned residual, dot
// terms) is written once below and used by the device kernels and the host loops.
// Device dot products are two-level: every 256-thread block writes one partial (or
// one pair), then one capped block sums the partials. Host reductions write one
// partial per 256-entry block and combine them in block order, so their results do
// not depend on the number of worker threads.
#include <cmath>
#include <limits>
#include <vector>

#include "Solver/Core/float_n.h"
#include "nuvra/runtime.h"

namespace tolv {

// Single-precision value nearest 1/3, used as a factor for the diagonal mean.
inline constexpr float kPcgOneThird = 0.33333334f;

// s = max(mean of the diagonal entries of D, 0); a NaN mean gives 0.
inline float pcg_diagonal_scale(const float3x3 &d) {
    const float mean = ((d[1][1] + d[0][0]) + d[2][2]) * kPcgOneThird;
    return mean > 0.0f ? mean : 0.0f;
}

inline bool pcg_finite3(const float3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

struct PcgJacobiBlock {
    float3x3 inverse;  // diagonal matrix
    bool valid;        // false when D or an inverse is not finite
};

// Jacobi block of the regularised diagonal d_k = D_kk + lambda s: 1 / d_k where d_k is
// positive with a finite inverse (at least the smallest normal float), 0 elsewhere (negative,
// zero or denormal entries). Entries are not compared with each other: a light cloth vertex
// has its inertia m / dt^2 alone across its face, next to a stretch stiffness along it that
// is 1e7 or more times larger on short edges, and a zero inverse there would freeze the
// vertex across the face (no solve could move it). A non-finite D gives a zero block and
// valid = false.
inline PcgJacobiBlock pcg_jacobi_block(const float3x3 &d, float lambda) {
    PcgJacobiBlock out{float3x3(), true};
    for (int c = 0; c < 3; ++c)
        if (!pcg_finite3(d[c])) out.valid = false;
    if (!out.valid) return out;
    const float s = lambda * pcg_diagonal_scale(d);
    for (int k = 0; k < 3; ++k) {
        const float reg = d[k][k] + s;
        const float inv = reg >= std::numeric_limits<float>::min() ? 1.0f / reg : 0.0f;
        if (!std::isfinite(inv)) out.valid = false;
        out.inverse[k][k] = inv;
    }
    return out;
}

// The search direction z + beta p.
inline float3 pcg_direction(const float3 &z, float beta, const float3 &p) { return z + beta * p; }

// z = M r.
inline float3 pcg_precondition(const float3x3 &minv, const float3 &r) { return minv * r; }

// (a.x b.x + a.y b.y) + a.z b.z, the one dot product of both paths.
inline float pcg_dot(const float3 &a, const float3 &b) { return dot(a, b); }

// Euclidean length sqrt((x x + y y) + z z).
inline float pcg_norm(const float3 &v) { return std::sqrt(dot(v, v)); }

// The device arrays the kernels bind when they are built.
struct PcgDeviceArrays {
    nuvra::compute::BufferView<uint> num_dof;  // one element
    nuvra::compute::BufferView<float3> x, b;
    nuvra::compute::BufferView<float3x3> a_diag, minv;
    nuvra::compute::BufferView<float3> p, ap, r, z;
    nuvra::compute::BufferView<float> partial_sums;  // 2 * ceil(n / 256)
    nuvra::compute::BufferView<float> scalars;       // [0] rTr [1] rTz [2] pAp [3] invalid flag
};

// The kernels, in creation order. An iteration runs update_direction and the product
// (or, given the product less its diagonal, direction_and_diagonal and that part),
// pap_partial, pap_final, update_and_precondition and residual_final, then reads its
// three scalars once: the regularization rides in the p . ap pass, and the solution
// update, whose step the kernel takes from the scalars, in the preconditioner pass, so
// each vector is streamed once per use.
struct PcgKernels {
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    Shader<View<float3>> pcg_fill_float3;       // 0: view[i] = 0
    Shader<View<float>> pcg_fill_float;         // 1: view[i] = 0
    Shader<View<uint>> pcg_fill_uint;           // 2: view[i] = 0
    Shader<> pcg_init;                          // 3: x = 0, r = b, p = ap = z = 0
    Shader<float> pcg_pap_partial;              // 4: ap += lambda s p when lambda > 0; block sums of p . ap
    Shader<> pcg_pap_final;                     // 5: scalars[2]
    Shader<float> pcg_update_direction;         // 6: p = z + beta p
    Shader<> pcg_update_and_precondition;       // 7: x += alpha p, r -= alpha ap (alpha from the scalars), then as 9
    Shader<float> pcg_build_jacobi;             // 8: minv, invalid flag
    Shader<> pcg_apply_preconditioner;          // 9: z = minv r; block sums of (r.r, r.z)
    Shader<> pcg_residual_final;                // 10: scalars[0], scalars[1]
    Shader<float> pcg_direction_and_diagonal;   // 11: p = z + beta p, ap = D p
};

// Builds the kernels on `device`, binding `arrays` (which must outlive them).
PcgKernels compile_pcg_kernels(const nuvra::compute::Device &device, const PcgDeviceArrays &arrays);

// Host reductions in fixed 256-entry blocks, combined in block order.
// Sum of pcg_dot(a[i], b[i]) for i < n; 0 for n = 0.
float parallel_dot(const float3 *a, const float3 *b, uint n);
// The same over the entries of a (b holds at least as many).
float parallel_dot(const std::vector<float3> &a, const std::vector<float3> &b);
// Largest Euclidean length of an entry; -1e9 for no entries.
float parallel_max_norm(const std::vector<float3> &v);

}  // namespace tolv
