#pragma once
// Inertia of one affine body over its four DOF points (translation p, then the columns
// a1, a2, a3 of its affine matrix): w / (2 dt^2) * sum_ij M_ij (d_i . d_j) with
// d_k = q_k - q_tilde_k and M the body's symmetric 4x4 mass matrix.
#include "Solver/Energies/energy_element.h"

namespace tolv {

struct AbdInertiaInputs {
    float3 q[4];        // DOF positions of the current iterate
    float3 q_tilde[4];  // inertia targets
    float4x4 mass_matrix = float4x4::identity();  // M_ij = mass_matrix[i][j]
    float inertia_weight = 1.0f;
    float dt = 0.0f;  // substep length
};

namespace detail {
inline uint abd_inertia_input_status(const AbdInertiaInputs &in) {
    bool ok = is_finite(in.dt) && in.dt != 0.0f;
    for (int k = 0; k < 4; ++k) ok = ok && is_finite(in.q[k]) && is_finite(in.q_tilde[k]);
    if (!ok) return kElementBadInput;
    if (!is_finite(in.mass_matrix) || !is_finite(in.inertia_weight)) return kElementBadRest;
    return kElementOk;
}
}  // namespace detail

inline ElementEnergy abd_inertia_energy(const AbdInertiaInputs &in, InertiaSwitches sw) {
    if (!sw.gradient) return {};
    if (const uint st = detail::abd_inertia_input_status(in)) return flagged_energy(st);
    const float inv = 1.0f / (in.dt * in.dt);
    float3 d[4];
    for (int k = 0; k < 4; ++k) d[k] = in.q[k] - in.q_tilde[k];
    float e = 0.0f;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) e += ((inv * dot(d[i], d[j])) * in.mass_matrix[i][j]) / 2.0f;
    e = e * in.inertia_weight;
    if (!is_finite(e)) return flagged_energy(kElementSingular);
    return {e, kElementOk};
}

inline ElementGradientHessian<4> abd_inertia_gradient_hessian(const AbdInertiaInputs &in, InertiaSwitches sw) {
    ElementGradientHessian<4> r;
    if (!sw.gradient && !sw.hessian) return r;
    if (const uint st = detail::abd_inertia_input_status(in)) {
        r.flag(st);
        return r;
    }
    const float inv = 1.0f / (in.dt * in.dt);
    const float u = in.inertia_weight * inv;
    if (sw.gradient) {
        float3 d[4];
        for (int k = 0; k < 4; ++k) d[k] = in.q[k] - in.q_tilde[k];
        for (int k = 0; k < 4; ++k) {
            float3 sum = d[0] * in.mass_matrix[k][0];
            for (int j = 1; j < 4; ++j) sum += d[j] * in.mass_matrix[k][j];
            r.gradients[k] = u * sum;
        }
    }
    const float h = sw.hessian ? u : 0.0f;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r.hessians[4 * i + j] = float3x3::identity() * (h * in.mass_matrix[i][j]);
    r.check_outputs();
    return r;
}

}  // namespace tolv
