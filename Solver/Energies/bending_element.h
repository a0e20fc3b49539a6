#pragma once
// Dihedral-angle bending of a stencil of four soft vertices: x0-x1 is the shared edge,
// x2 and x3 the opposite vertices of the triangles (x0, x2, x1) and (x0, x1, x3).
// Energy 1/2 k d^2 with k = stiffness * s_ui * weight and d = theta - theta0 taken modulo
// 2 pi into [-pi, pi]; the blocks are the Gauss-Newton matrix k grad(theta) grad(theta)^T,
// positive semi-definite for k >= 0.
#include "Solver/Energies/energy_element.h"
#include "Solver/Energies/stretch_face_matrix.h"

namespace tolv {

inline constexpr float kBendingMinNormalProduct = 1e-12f;  // lower bound of |N|^2
inline constexpr float kBendingMinEdgeLength = 1e-6f;
inline constexpr float kBendingPi = 3.14159265358979f;

// Signed dihedral angle in [-pi, pi]: 0 for a flat stencil, positive or negative by the side
// to which it folds, and +-pi when the two triangles lie folded flat onto each other. Taken
// with atan2 over the full range, so it is accurate near 0 and pi alike and passes through
// the fold with the same gradient on both sides. A stencil with a collapsed triangle or
// edge has no normal to measure and gets 0.
inline float bending_angle(const float3 &x0, const float3 &x1, const float3 &x2, const float3 &x3) {
    const float3 n1 = cross(x1 - x2, x0 - x2);
    const float3 n2 = cross(x0 - x3, x1 - x3);
    const float3 e = x0 - x1;
    // |N1| |N2| |e| sin(theta) and |N1| |N2| |e| cos(theta): N1 x N2 is parallel to e.
    const float s = dot(cross(n1, n2), e);
    const float c = dot(n1, n2) * length(e);
    if (s == 0.0f && c == 0.0f) return 0.0f;
    return std::atan2(s == 0.0f ? 0.0f : s, c);  // a flat fold (s = -0) reads +pi
}

// theta - theta0 taken modulo 2 pi into [-pi, pi]: the bending energy is then a function of
// the stencil's shape alone, continuous where theta wraps from +pi to -pi at the fold.
inline float bending_angle_offset(float theta, float rest_angle) {
    float d = theta - rest_angle;
    if (d > kBendingPi) d -= 2.0f * kBendingPi;
    else if (d < -kBendingPi) d += 2.0f * kBendingPi;
    return d;
}

struct BendingAngleGradient {
    float theta = 0.0f;
    float3 grad[4];  // d theta / d x_i; the four sum to zero
};

inline BendingAngleGradient bending_angle_gradient(const float3 &x0, const float3 &x1, const float3 &x2,
                                                   const float3 &x3) {
    BendingAngleGradient r;
    r.theta = bending_angle(x0, x1, x2, x3);
    const float3 n1 = cross(x1 - x2, x0 - x2);
    const float3 n2 = cross(x0 - x3, x1 - x3);
    const float3 e = x0 - x1;
    const float l = std::fmax(length(e), kBendingMinEdgeLength);
    const float q1 = std::fmax(dot(n1, n1), kBendingMinNormalProduct);
    const float q2 = std::fmax(dot(n2, n2), kBendingMinNormalProduct);
    r.grad[2] = -(l / q1) * n1;
    r.grad[3] = -(l / q2) * n2;
    r.grad[0] = (dot(x2 - x1, e) / (l * q1)) * n1 + (dot(x3 - x1, e) / (l * q2)) * n2;
    r.grad[1] = -(dot(x2 - x0, e) / (l * q1)) * n1 - (dot(x3 - x0, e) / (l * q2)) * n2;
    return r;
}

struct BendingInputs {
    float3 x[4];
    float rest_angle = 0.0f;
    float stiffness = 0.0f;
    float weight = 0.0f;  // (A1 + A2) / (3 L0) of the rest stencil
    float stiffness_scale = 1.0f;  // the global bending scale s_ui
};

namespace detail {
inline uint bending_input_status(const BendingInputs &in) {
    bool ok = is_finite(in.stiffness_scale);
    for (int i = 0; i < 4; ++i) ok = ok && is_finite(in.x[i]);
    if (!ok) return kElementBadInput;
    if (!is_finite(in.rest_angle) || !is_finite(in.stiffness) || !is_finite(in.weight)) return kElementBadRest;
    return kElementOk;
}
}  // namespace detail

inline ElementEnergy bending_energy(const BendingInputs &in) {
    if (const uint st = detail::bending_input_status(in)) return flagged_energy(st);
    const float dtheta = bending_angle_offset(bending_angle(in.x[0], in.x[1], in.x[2], in.x[3]), in.rest_angle);
    const float e = 0.5f * in.stiffness * in.stiffness_scale * in.weight * dtheta * dtheta;
    if (!is_finite(e)) return flagged_energy(kElementSingular);
    return {e, kElementOk};
}

inline ElementGradientHessian<4> bending_gradient_hessian(const BendingInputs &in) {
    ElementGradientHessian<4> r;
    if (const uint st = detail::bending_input_status(in)) {
        r.flag(st);
        return r;
    }
    const BendingAngleGradient a = bending_angle_gradient(in.x[0], in.x[1], in.x[2], in.x[3]);
    const float k = in.stiffness * in.stiffness_scale * in.weight;
    const float f = k * bending_angle_offset(a.theta, in.rest_angle);
    for (int i = 0; i < 4; ++i) r.gradients[i] = f * a.grad[i];
    for (int i = 0; i < 4; ++i) {
        const float3 ki = k * a.grad[i];
        for (int j = 0; j < 4; ++j) r.hessians[4 * i + j] = outer(ki, a.grad[j]);
    }
    r.check_outputs();
    return r;
}

}  // namespace tolv
