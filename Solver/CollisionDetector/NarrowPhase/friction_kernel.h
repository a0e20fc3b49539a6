#pragma once
// Lagged friction shared by every contact of the solver (contact pairs and the ground):
// a friction weight w (coefficient times the normal force of the step's first Newton
// iteration) times a mollified length of the tangential displacement,
//   E = w f0(|P dx|),  P = I - n n^T,
//   f0(y) = y^2/eps - y^3/(3 eps^2) for y < eps, y - eps/3 otherwise.
// The functions are called by the device kernels and by the host loops alike.
#include <cmath>

#include "Solver/Core/float_n.h"

namespace tolv {

inline constexpr float kFrictionEps = 1e-4f;              // mollifier width used by every caller
inline constexpr float kFrictionMinSquaredSlip = 1e-12f;  // below: no friction force

struct FrictionGradientHessian {
    float3 gradient;
    float3x3 hessian;
};

inline float friction_mollifier_f0(float y, float eps) {
    return y < eps ? y * y / eps - y * y * y / (3.0f * eps * eps) : y - eps / 3.0f;
}

// The energy has no cut-off below the gradient's slip threshold: a contact that carries
// about that much (a body at rest under a slight load) would otherwise step its energy by
// w 1e-8 between the line search's start and every trial, and stall the search.
inline float friction_energy(float w, const float3 &n, const float3 &dx, float eps) {
    const float3 u = dx - n * dot(n, dx);
    return w * friction_mollifier_f0(length(u), eps);
}

// Gradient w v u and Hessian w (v P + (f1'(y) - v) u u^T / y^2) with respect to dx, where
// v = f1(y)/y and f1 = f0'. In the tangent plane the eigenvalues are w v and w f1'(y), both
// non-negative for w >= 0, so the Hessian is positive semi-definite. Below the slip
// threshold the gradient is zero and the Hessian its limit for vanishing slip, w (2/eps) P.
inline FrictionGradientHessian friction_gradient_hessian(float w, const float3 &n, const float3 &dx, float eps) {
    const float3x3 p = float3x3::identity() - outer(n, n);
    const float3 u = dx - n * dot(n, dx);
    const float t = dot(u, u);
    const float y = std::sqrt(t);
    const float v = y < eps ? 2.0f / eps - y / (eps * eps) : 1.0f / y;
    FrictionGradientHessian r;
    if (t < kFrictionMinSquaredSlip) {
        r.hessian = p * (w * v);
        return r;
    }
    const float f1_prime = y < eps ? 2.0f / eps - 2.0f * y / (eps * eps) : 0.0f;
    r.gradient = u * (w * v);
    r.hessian = (p * v + outer(u, u) * ((f1_prime - v) / t)) * w;
    return r;
}

// A contact slides steadily when its relative motion stays in the tangent plane: its normal
// part is at most this fraction of the tangential part.
inline constexpr float kFrictionSteadySlipNormalRatio = 0.01f;

// Hessian of a step's first Newton iteration. There the displacement is still zero, where
// the law is at its stiffest (w (2/eps) P): a contact that slid over the last step would be
// modelled as stuck, and the first direction would predict a friction force many times w.
// A contact that slid steadily over the last step (slip s, nearly tangential) takes instead
// the isotropic secant stiffness at that slip, w f1(y)/y P with y = |P s|, whose force at
// the slip s is w once y >= eps. A contact at rest, or one whose last motion approached or
// left the surface (an impact, a lift-off: its last slip says little about this step),
// keeps the sticking limit. The gradient there is zero either way: only the first Newton
// direction changes, not the solution.
//
// The length of the slip that decides it: |P s| for a steady slip, 0 (the sticking limit)
// otherwise.
inline float friction_steady_slip_length(const float3 &n, const float3 &slip) {
    const float normal = dot(n, slip);
    const float3 u = slip - n * normal;
    const float t = dot(u, u);
    const float y = std::sqrt(t);
    const bool steady = t >= kFrictionMinSquaredSlip && std::fabs(normal) <= kFrictionSteadySlipNormalRatio * y;
    return steady ? y : 0.0f;
}
// The first iteration's Hessian at a steady slip of length y (0: the sticking limit).
inline float3x3 friction_first_iteration_hessian_at(float w, const float3 &n, float y, float eps) {
    const float3x3 p = float3x3::identity() - outer(n, n);
    const float v = y * y < kFrictionMinSquaredSlip ? 2.0f / eps : (y < eps ? 2.0f / eps - y / (eps * eps) : 1.0f / y);
    return p * (w * v);
}
inline float3x3 friction_first_iteration_hessian(float w, const float3 &n, const float3 &slip, float eps) {
    return friction_first_iteration_hessian_at(w, n, friction_steady_slip_length(n, slip), eps);
}

// A contact that sticks carries its tangential displacement from one step into the next
// (its friction anchor), so the force it built against a steady load holds from the step's
// start instead of being rebuilt by sliding again every step. In the first iteration its
// displacement is that carry, and its friction force and Hessian are those at the carry.
// The first iteration's record holds both cases in one vector d: its tangential part is the
// carried displacement, its normal part the steady slip length of a contact without one.
inline FrictionGradientHessian friction_first_iteration(float w, const float3 &n, const float3 &d, float eps) {
    const float normal = dot(n, d);
    const float3 u = d - n * normal;
    if (dot(u, u) >= kFrictionMinSquaredSlip) return friction_gradient_hessian(w, n, u, eps);
    FrictionGradientHessian r;
    r.hessian = friction_first_iteration_hessian_at(w, n, normal > 0.0f ? normal : 0.0f, eps);
    return r;
}

// A contact anchors (begins to carry its displacement) when its relative tangential motion
// over the step before stayed below a tenth of the smoothing length, that is when it is at
// rest. One that is still coming to rest does not: its displacement in that step is the
// motion the friction stopped, not a load it holds, and a carry of it would push the
// contact back by as much once it rests.
inline constexpr float kFrictionAnchorRestSlip = 0.1f * kFrictionEps;

// The carry a contact takes into the next step, from its total tangential displacement u at
// the step's end (carry included): u while it stays within the smoothing length (sticking).
// Beyond it the contact slid, and it carries nothing: the next step measures its slip from
// the step start, as a sliding contact's does.
inline bool friction_anchor_holds(const float3 &u, float eps) { return dot(u, u) < eps * eps; }

// The carry of a contact in a step, from its anchor (x y z the carried displacement, w the
// weight it was built with; w = 0: none): its tangential displacement, kept as it was under
// the step's weight w (none where w is 0). The force follows the contact's own normal force.
// A rigid body's contacts share one displacement, so the load they hold moves between them
// as their normal forces do; had each kept its force, a contact whose normal force fell (as
// the body settles onto a tilted load) would be carried past what its weight holds and lose
// its anchor, the others would take its share and lose theirs, and a body close to mu would
// creep by the sticking displacement every step, as without anchors.
inline float3 friction_step_carry(const float3 &n, const float4 &anchor, float w) {
    if (!(w > 0.0f) || !(anchor[3] > 0.0f)) return float3(0.0f);
    const float3 c(anchor[0], anchor[1], anchor[2]);
    return c - n * dot(n, c);
}

// The first iteration's displacement record d of a contact (friction_first_iteration): its
// carry where it has one, else the length of its steady slip over the last step (`slip`,
// h times the step-start velocity) along n.
inline float3 friction_first_iteration_displacement(const float3 &n, const float3 &carry, const float3 &slip) {
    return dot(carry, carry) >= kFrictionMinSquaredSlip ? carry : n * friction_steady_slip_length(n, slip);
}

// Whether a contact may anchor at the end of its step: it carried an anchor into the step,
// or its tangential slip over the step before stayed below kFrictionAnchorRestSlip.
inline bool friction_may_anchor(bool anchored, float last_slip) {
    return anchored || last_slip < kFrictionAnchorRestSlip;
}

// The anchor a contact of friction weight w leaves for the next step, from its total
// displacement d at the step's end (carry included): (P d, w) when it may anchor and P d
// holds (friction_anchor_holds); (0, 0, 0, 0), no anchor, otherwise.
inline float4 friction_anchor_at_step_end(float w, const float3 &n, const float3 &d, bool may_anchor) {
    const float4 none(0.0f, 0.0f, 0.0f, 0.0f);
    if (!(w > 0.0f) || !may_anchor) return none;
    const float3 u = d - n * dot(n, d);
    return friction_anchor_holds(u, kFrictionEps) ? float4(u, w) : none;
}

// The host loops call the same arithmetic.
inline FrictionGradientHessian host_friction_gradient_hessian(float w, const float3 &n, const float3 &dx, float eps) {
    return friction_gradient_hessian(w, n, dx, eps);
}

}  // namespace tolv
