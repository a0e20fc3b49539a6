#pragma once
// Contact of one mesh vertex with the ground plane y = floor_y, plus lagged friction.
// Contact: with d = x.y - floor_y - thickness, active for d < d_hat, either the quadratic
// penalty kappa/2 (d - d_hat)^2 or the barrier -kappa (d - d_hat)^2 ln(d / d_hat), with
// kappa = vertex area * stiffness. Friction: the normal force of the same law at the
// step-start position, times the friction coefficient, weighs a mollified tangential
// displacement energy. The displacement is the vertex's move since the step start plus the
// displacement it carries into the step (its friction anchor, as a contact pair's: a vertex
// that sticks keeps the force it built against a steady load instead of sliding again every
// step). In a step's first Newton iteration the friction Hessian is the one at the carry or,
// without one, that of friction_first_iteration_hessian at the vertex's slip over the last
// step (h times its velocity at the step start).
#include "Solver/CollisionDetector/NarrowPhase/friction_kernel.h"
#include "Solver/Energies/energy_element.h"

namespace tolv {

inline constexpr float kGroundFrictionEps = kFrictionEps;  // mollifier width of the friction law

// ---- contact law ----------------------------------------------------------------------

struct GroundContactScalars {
    bool active = false;
    float energy = 0.0f;
    float g = 0.0f;  // dE/dd
    float h = 0.0f;  // d2E/dd2
};

// contact_energy_type 0: quadratic penalty; any other value: logarithmic barrier.
inline GroundContactScalars ground_contact_scalars(float d, float d_hat, float kappa, uint contact_energy_type) {
    GroundContactScalars c;
    if (!(d < d_hat)) return c;
    c.active = true;
    if (contact_energy_type == 0) {
        c.energy = kappa / 2.0f * (d - d_hat) * (d - d_hat);
        c.g = kappa * (d - d_hat);
        c.h = kappa;
    } else {
        const float r = d / d_hat;
        const float ln_r = std::log(r);
        const float t = d_hat / d;
        c.energy = -kappa * (d - d_hat) * (d - d_hat) * ln_r;
        c.g = kappa * ((d_hat - d) * (2.0f * ln_r + 1.0f - t));
        c.h = kappa * ((t + 2.0f) * t - 2.0f * ln_r - 3.0f);
    }
    return c;
}

// ---- one vertex -----------------------------------------------------------------------

struct GroundParams {
    float floor_y = 0.0f;
    float stiffness = 0.0f;  // k_c
    uint contact_energy_type = 1;
    bool use_floor = true;
    bool first_iteration = false;  // the step's first Newton iteration
    float dt = 0.0f;               // step length h: the last step's slip is h v_start
};

struct GroundVertexInputs {
    float3 x;        // current position
    float3 x_start;  // position at the start of the step (lagged friction)
    float3 v_start;  // velocity at the start of the step (read in the first iteration only)
    float3 carry;    // tangential displacement carried into the step (ground_friction_step_carry)
    bool fixed = false;
    float area = 0.0f;
    float d_hat = 0.0f;
    float thickness = 0.0f;
    float friction_mu = 0.0f;
};

struct GroundVertexEnergy {
    float contact = 0.0f;
    float friction = 0.0f;
    uint status = kElementOk;
};

struct GroundVertexGradientHessian {
    float3 gradient;
    float3x3 hessian;
    bool touched = false;  // contact or friction active
    uint status = kElementOk;
};

namespace detail {
inline uint ground_input_status(const GroundVertexInputs &v, const GroundParams &p) {
    if (!is_finite(v.x) || !is_finite(v.x_start) || !is_finite(p.floor_y) || !is_finite(p.stiffness))
        return kElementBadInput;
    if (!is_finite(v.area) || !is_finite(v.d_hat) || !is_finite(v.thickness) || !is_finite(v.friction_mu))
        return kElementBadRest;
    return kElementOk;
}
// A barrier needs a positive distance; at or below the plane it has no finite value.
inline bool ground_contact_defined(float d, float d_hat, uint contact_energy_type) {
    return contact_energy_type == 0 || !(d < d_hat) || d > 0.0f;
}
// Gaps to the plane now (d) and at the step start (ds); `defined` is false where either
// barrier has no finite value.
struct GroundGaps {
    float d, ds;
    bool defined;
};
inline GroundGaps ground_gaps(const GroundVertexInputs &v, const GroundParams &p) {
    const float d = v.x.y - p.floor_y - v.thickness;
    const float ds = v.x_start.y - p.floor_y - v.thickness;
    return {d, ds,
            ground_contact_defined(d, v.d_hat, p.contact_energy_type) &&
                ground_contact_defined(ds, v.d_hat, p.contact_energy_type)};
}
}  // namespace detail

inline GroundVertexEnergy ground_vertex_energy(const GroundVertexInputs &v, const GroundParams &p) {
    GroundVertexEnergy e;
    if (!p.use_floor || v.fixed) return e;
    if (const uint st = detail::ground_input_status(v, p)) {
        e.status = st;
        e.contact = st == kElementBadInput ? kElementInfinity : 0.0f;
        return e;
    }
    const float3 n(0.0f, 1.0f, 0.0f);
    const float kappa = v.area * p.stiffness;
    const detail::GroundGaps gap = detail::ground_gaps(v, p);
    if (!gap.defined) {
        e.contact = kElementInfinity;
        e.status = kElementSingular;
        return e;
    }
    const GroundContactScalars c = ground_contact_scalars(gap.d, v.d_hat, kappa, p.contact_energy_type);
    if (c.active) e.contact = c.energy;
    const GroundContactScalars cs = ground_contact_scalars(gap.ds, v.d_hat, kappa, p.contact_energy_type);
    if (cs.active) {
        e.friction = friction_energy(-cs.g * v.friction_mu, n, v.carry + (v.x - v.x_start), kGroundFrictionEps);
    }
    if (!is_finite(e.contact) || !is_finite(e.friction)) {
        e = GroundVertexEnergy{};
        e.contact = kElementInfinity;
        e.status = kElementSingular;
    }
    return e;
}

inline GroundVertexGradientHessian ground_vertex_gradient_hessian(const GroundVertexInputs &v, const GroundParams &p) {
    GroundVertexGradientHessian r;
    if (!p.use_floor || v.fixed) return r;
    if (const uint st = detail::ground_input_status(v, p)) {
        r.status = st;
        return r;
    }
    const float3 n(0.0f, 1.0f, 0.0f);
    const float kappa = v.area * p.stiffness;
    const detail::GroundGaps gap = detail::ground_gaps(v, p);
    if (!gap.defined) {
        r.status = kElementSingular;
        return r;
    }
    const GroundContactScalars c = ground_contact_scalars(gap.d, v.d_hat, kappa, p.contact_energy_type);
    if (c.active) {
        r.gradient = n * c.g;
        r.hessian[1][1] = c.h;
        r.touched = true;
    }
    const GroundContactScalars cs = ground_contact_scalars(gap.ds, v.d_hat, kappa, p.contact_energy_type);
    if (cs.active) {
        const float lambda = -cs.g * v.friction_mu;
        FrictionGradientHessian f =
            friction_gradient_hessian(lambda, n, v.carry + (v.x - v.x_start), kGroundFrictionEps);
        if (p.first_iteration)
            f.hessian = friction_first_iteration(lambda, n,
                                                 friction_first_iteration_displacement(n, v.carry, v.v_start * p.dt),
                                                 kGroundFrictionEps)
                            .hessian;
        r.gradient += f.gradient;
        r.hessian += f.hessian;
        r.touched = true;
    }
    if (!is_finite(r.gradient) || !is_finite(r.hessian)) {
        r = GroundVertexGradientHessian{};
        r.status = kElementSingular;
    }
    return r;
}

// ---- friction anchors -------------------------------------------------------------------

// The vertex's friction weight: mu times the normal force of the contact law at the
// step-start height; 0 without friction contact (floor off, fixed vertex, above the band,
// bad input, or a barrier without a finite value there).
inline float ground_friction_weight(const GroundVertexInputs &v, const GroundParams &p) {
    if (!p.use_floor || v.fixed || detail::ground_input_status(v, p) != kElementOk) return 0.0f;
    const detail::GroundGaps gap = detail::ground_gaps(v, p);
    if (!detail::ground_contact_defined(gap.ds, v.d_hat, p.contact_energy_type)) return 0.0f;
    const GroundContactScalars cs = ground_contact_scalars(gap.ds, v.d_hat, v.area * p.stiffness, p.contact_energy_type);
    const float w = cs.active ? -cs.g * v.friction_mu : 0.0f;
    return std::isfinite(w) && w > 0.0f ? w : 0.0f;
}

// Before a step: the vertex's carry for the step (x y z) from the anchor it starts the step
// with (x y z the carried displacement, w the weight it was built with, 0: none); in w, 1
// where the vertex may anchor at the step's end (it carried an anchor in, or its tangential
// slip over the last step, h v_start, was that of a vertex at rest), else 0. Reads v.x_start
// and v.v_start; none without a friction weight.
// The carry keeps its displacement under the step's weight (friction_step_carry).
inline float4 ground_friction_step_carry(const GroundVertexInputs &v, const GroundParams &p, const float4 &anchor) {
    const float w = ground_friction_weight(v, p);
    if (!(w > 0.0f)) return float4(0.0f);
    const float3 n(0.0f, 1.0f, 0.0f);
    const float3 slip = v.v_start * p.dt;
    const float last_slip = length(slip - n * dot(n, slip));
    return float4(friction_step_carry(n, anchor, w), friction_may_anchor(anchor[3] > 0.0f, last_slip) ? 1.0f : 0.0f);
}

// After a step: the anchor the vertex leaves for the next one (friction_anchor_at_step_end),
// from its step-end position v.x, its step-start position and its step carry (as
// ground_friction_step_carry gave it).
inline float4 ground_friction_anchor_at_step_end(const GroundVertexInputs &v, const GroundParams &p,
                                                 const float4 &step_carry) {
    const float3 n(0.0f, 1.0f, 0.0f);
    return friction_anchor_at_step_end(ground_friction_weight(v, p), n, step_carry.xyz() + (v.x - v.x_start),
                                       step_carry[3] != 0.0f);
}

// Move |dx| of a vertex in floor contact (its barrier active now, or its friction from the
// step start), as ground_vertex_gradient_hessian decides; 0 elsewhere.
inline float ground_vertex_step_move(const GroundVertexInputs &v, const GroundParams &p, const float3 &dx) {
    if (!p.use_floor || v.fixed || detail::ground_input_status(v, p) != kElementOk) return 0.0f;
    const detail::GroundGaps gap = detail::ground_gaps(v, p);
    if (gap.defined && !(gap.d < v.d_hat) && !(gap.ds < v.d_hat)) return 0.0f;
    return length(dx);
}

// For any flagged status (bad input or rest data, barrier at or below zero distance): a
// NaN gradient for the assembly to find, instead of a vertex silently left without force.
inline void expose_non_finite(GroundVertexGradientHessian &r) {
    if (r.status == kElementOk) return;
    r.gradient = float3(std::numeric_limits<float>::quiet_NaN());
    r.touched = true;
}

// Maps a vertex gradient G and block B of an affine-body vertex with body-frame rest position
// X onto the body's four DOF points with weights w = (1, X.x, X.y, X.z): gradient i gets
// w_i G, block (i, j) gets (w_i w_j) B.
inline ElementGradientHessian<4> ground_affine_vertex_to_body(const float3 &x_local_rest, const float3 &G,
                                                              const float3x3 &B) {
    ElementGradientHessian<4> r;
    const float w[4] = {1.0f, x_local_rest.x, x_local_rest.y, x_local_rest.z};
    for (int i = 0; i < 4; ++i) {
        r.gradients[i] = G * w[i];
        for (int j = 0; j < 4; ++j) r.hessians[4 * i + j] = B * (w[i] * w[j]);
    }
    return r;
}

}  // namespace tolv
