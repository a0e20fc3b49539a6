#pragma once
// Inertia of one soft vertex: w * m / (2 dt^2) * |x - x_tilde|^2, with w the fixed-point
// stiffness of a pinned vertex (1 for a free one).
#include "Solver/Energies/energy_element.h"

namespace tolv {

struct SoftInertiaInputs {
    float3 x;        // DOF position of the current iterate
    float3 x_tilde;  // inertia target
    float mass = 0.0f;
    float inertia_weight = 1.0f;
    float dt = 0.0f;  // substep length
};

namespace detail {
inline uint soft_inertia_input_status(const SoftInertiaInputs &in) {
    if (!is_finite(in.x) || !is_finite(in.x_tilde) || !is_finite(in.dt) || in.dt == 0.0f) return kElementBadInput;
    if (!is_finite(in.mass) || !is_finite(in.inertia_weight)) return kElementBadRest;
    return kElementOk;
}
}  // namespace detail

inline ElementEnergy soft_inertia_energy(const SoftInertiaInputs &in, InertiaSwitches sw) {
    if (!sw.gradient) return {};
    if (const uint st = detail::soft_inertia_input_status(in)) return flagged_energy(st);
    const float inv = 1.0f / (in.dt * in.dt);
    const float3 d = in.x - in.x_tilde;
    float e = ((inv * dot(d, d)) * in.mass) / 2.0f;
    e = in.inertia_weight * e;
    if (!is_finite(e)) return flagged_energy(kElementSingular);
    return {e, kElementOk};
}

inline ElementGradientHessian<1> soft_inertia_gradient_hessian(const SoftInertiaInputs &in, InertiaSwitches sw) {
    ElementGradientHessian<1> r;
    if (!sw.gradient && !sw.hessian) return r;
    if (const uint st = detail::soft_inertia_input_status(in)) {
        r.flag(st);
        return r;
    }
    const float inv = 1.0f / (in.dt * in.dt);
    float3 g(0.0f);
    float3x3 b{};
    if (sw.gradient) g = (in.mass * inv) * (in.x - in.x_tilde);
    if (sw.hessian) b = (float3x3::identity() * in.mass) * inv;
    r.gradients[0] = in.inertia_weight * g;
    r.hessians[0] = in.inertia_weight * b;
    r.check_outputs();
    return r;
}

}  // namespace tolv
