#pragma once
// Orthogonality of one affine body: kappa * V * sum_ij (a_i . a_j - delta_ij)^2 over the
// three axis columns a_0, a_1, a_2 of its affine matrix. The blocks are the exact second
// derivatives (no projection): strongly compressed axes give indefinite blocks.
#include "Solver/Energies/energy_element.h"

namespace tolv {

struct AbdOrthoInputs {
    float3 a[3];  // axis columns of the affine matrix
    float stiffness = 0.0f;
    float volume = 0.0f;
};

namespace detail {
inline uint abd_ortho_input_status(const AbdOrthoInputs &in) {
    if (!is_finite(in.a[0]) || !is_finite(in.a[1]) || !is_finite(in.a[2])) return kElementBadInput;
    if (!is_finite(in.stiffness) || !is_finite(in.volume)) return kElementBadRest;
    return kElementOk;
}
}  // namespace detail

inline ElementEnergy abd_ortho_energy(const AbdOrthoInputs &in) {
    if (const uint st = detail::abd_ortho_input_status(in)) return flagged_energy(st);
    float e = 0.0f;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            const float r = dot(in.a[i], in.a[j]) - (i == j ? 1.0f : 0.0f);
            e += r * r;
        }
    e = e * (in.stiffness * in.volume);
    if (!is_finite(e)) return flagged_energy(kElementSingular);
    return {e, kElementOk};
}

inline ElementGradientHessian<3> abd_ortho_gradient_hessian(const AbdOrthoInputs &in) {
    ElementGradientHessian<3> r;
    if (const uint st = detail::abd_ortho_input_status(in)) {
        r.flag(st);
        return r;
    }
    const float3 *a = in.a;
    const float s = 4.0f * in.stiffness * in.volume;
    float dots[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) dots[i][j] = dot(a[i], a[j]);

    for (int i = 0; i < 3; ++i) {
        float3 sum = a[0] * dots[i][0];
        for (int j = 1; j < 3; ++j) sum += a[j] * dots[i][j];
        r.gradients[i] = s * (sum - a[i]);
    }

    const float3x3 eye = float3x3::identity();
    const float3x3 frame = outer(a[0], a[0]) + outer(a[1], a[1]) + outer(a[2], a[2]);
    for (int i = 0; i < 3; ++i) {
        const float3x3 diag = frame + outer(a[i], a[i]) + eye * (dots[i][i] - 1.0f);
        r.hessians[4 * i] = diag * s;
        for (int j = i + 1; j < 3; ++j) {
            const float3x3 off = (outer(a[j], a[i]) + eye * dots[i][j]) * s;
            r.hessians[3 * i + j] = off;
            r.hessians[3 * j + i] = transpose(off);
        }
    }
    r.check_outputs();
    return r;
}

}  // namespace tolv
