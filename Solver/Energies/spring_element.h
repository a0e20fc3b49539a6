#pragma once
// Stretch spring between two soft vertices: 1/2 k (|x0 - x1| - L)^2. The blocks drop the
// transverse stiffness of a spring that is not longer than its rest length, so the 6x6
// spring matrix is positive semi-definite for k >= 0 and exact for l >= L.
#include "Solver/Energies/energy_element.h"

namespace tolv {

inline constexpr float kSpringMinLength = 1.1920929e-7f;  // 2^-23

struct SpringInputs {
    float3 x0, x1;
    float rest_length = 0.0f;
    float stiffness = 0.0f;
};

namespace detail {
inline uint spring_input_status(const SpringInputs &in) {
    if (!is_finite(in.x0) || !is_finite(in.x1)) return kElementBadInput;
    if (!is_finite(in.rest_length) || in.rest_length < 0.0f || !is_finite(in.stiffness)) return kElementBadRest;
    return kElementOk;
}
}  // namespace detail

inline ElementEnergy spring_energy(const SpringInputs &in) {
    if (const uint st = detail::spring_input_status(in)) return flagged_energy(st);
    const float3 e = in.x1 - in.x0;
    const float len = std::sqrt(dot(e, e));
    const float energy = ((0.5f * in.stiffness) * (len - in.rest_length)) * (len - in.rest_length);
    if (!is_finite(energy)) return flagged_energy(kElementSingular);
    return {energy, kElementOk};
}

// gradients[0] = dE/dx0 = -gradients[1]; blocks (0,0) = (1,1) = H, (0,1) = (1,0) = -H.
inline ElementGradientHessian<2> spring_gradient_hessian(const SpringInputs &in) {
    ElementGradientHessian<2> r;
    if (const uint st = detail::spring_input_status(in)) {
        r.flag(st);
        return r;
    }
    const float k = in.stiffness;
    const float3 diff = in.x0 - in.x1;
    const float l = std::fmax(length(diff), kSpringMinLength);
    const float3 d = diff / l;
    const float3 g = k * (l - in.rest_length) * d;
    const float s = k * std::fmax(0.0f, 1.0f - in.rest_length / l);
    const float3x3 ddt = outer(d, d);
    const float3x3 h = k * ddt + s * (float3x3::identity() - ddt);
    r.gradients[0] = g;
    r.gradients[1] = -g;
    r.hessians[0] = h;
    r.hessians[1] = -h;
    r.hessians[2] = -h;
    r.hessians[3] = h;
    r.check_outputs();
    return r;
}

}  // namespace tolv
