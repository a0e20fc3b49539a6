#pragma once
// Per-pair contact quantities from per-vertex values. One rule for every stage that forms
// a pair (proximity queries, continuous collision queries, contact evaluation, energy):
// a pair is represented by its vertex 0 and its vertex 2, that is the vertex and the
// face's first vertex of a vertex-face pair, or the first vertex of each edge of an
// edge-edge pair.
#include <cstdint>

#include "Solver/CollisionDetector/NarrowPhase/accd.h"
#include "Solver/Energies/ground_collision_element.h"

namespace tolv {

// Activation distance of a pair: the mean of the two representative vertices' values.
inline float pair_d_hat(float d_hat_v0, float d_hat_v2) { return 0.5f * (d_hat_v0 + d_hat_v2); }

// Contact thickness of a pair: the sum of the two representative vertices' shares
// (each share is half of the owning object's contact offset).
inline float pair_thickness(float thickness_v0, float thickness_v2) { return thickness_v0 + thickness_v2; }

// Gap below which the barrier goes on as its second-order expansion at this gap: a pair at
// or inside the thickness its barrier uses (gap <= 0, where the barrier has no finite value)
// keeps a finite energy that still rises as it sinks, with the force and stiffness of that
// energy, so the line search sees what the terms push against. It is 1e-3 d_hat, and no more than a
// 32nd of the pair's float floor `float_floor` (about the float resolution of its distance):
// the barrier keeps its full strength down to where the floats can no longer tell the gap, so
// that a pair pressed by any load the floats can represent rests at a gap the swept bound lets
// it reach (a rigid box pinned at the default stiffness presses a cloth with about 2e5 N per
// pair, which the barrier balances at a gap of about 1.5e-7 m).
inline constexpr float kBarrierGapFloorFraction = 1e-3f;
inline constexpr float kBarrierGapFloorOfFloatFloor = 1.0f / 32.0f;
inline float pair_barrier_gap_floor(float d_hat, float float_floor = INFINITY) {
    const float a = kBarrierGapFloorFraction * d_hat, b = kBarrierGapFloorOfFloatFloor * float_floor;
    return a < b ? a : b;
}

// Thickness the barrier of a pair uses, from the pair's distance d0 at the step start. A pair
// that started at or inside its thickness h has no finite barrier there: it takes a thickness
// below d0, so that its gap at the step start is its depth h - d0, but at most d_hat / 2 and
// at most 3/4 of d0. The barrier is then finite and smooth over the step and pushes a deep
// pair apart with a bounded force; the pair regains its thickness over some steps. The
// thickness also stays two gap floors (one of them for rounding) below the distance the
// swept bound lets such a pair reach (it closes by half its depth, at most 3/8 of d0: this cap
// decides only for pairs within a few gap floors of h), so that a step the bound allows never
// ends in the floored-gap band.
inline constexpr float kInsideThicknessFraction = 0.25f;
inline constexpr float kInsideGapFraction = 0.5f;
inline float pair_barrier_thickness(float h, float d0, float d_hat, float float_floor = INFINITY) {
    if (d0 > h) return h;
    float gap = h - d0;
    if (gap > kInsideGapFraction * d_hat) gap = kInsideGapFraction * d_hat;
    if (gap > (1.0f - kInsideThicknessFraction) * d0) gap = (1.0f - kInsideThicknessFraction) * d0;
    const float reach = ccd_min_separation(d0, h) - 2.0f * pair_barrier_gap_floor(d_hat, float_floor);
    const float thickness = d0 - gap;
    return thickness < reach ? thickness : (reach > 0.0f ? reach : 0.0f);
}

// Barrier gap of a pair at distance d (step-start distance d0, thickness h): the distance
// over the barrier's thickness, and the gap floor below which the barrier is expanded.
// `fixed_up` marks a pair that started inside its thickness or lies below the floor. Energy,
// gradient and Hessian all take their gap from here and their values from
// pair_barrier_scalars.
struct PairBarrierGap {
    float gap;
    float floor;
    bool fixed_up;
};
inline PairBarrierGap pair_barrier_gap(float d, float d0, float h, float d_hat, float float_floor = INFINITY) {
    const float h_eff = pair_barrier_thickness(h, d0, d_hat, float_floor);
    const float gap = d - h_eff;
    const float floor = pair_barrier_gap_floor(d_hat, float_floor);
    return {gap, floor, h_eff != h || !(gap >= floor)};
}

// Energy, dE/dgap and d2E/dgap2 of a barrier pair (contact_energy_type 1): the barrier above
// the gap floor, its second-order expansion at the floor below it (continuous with its first
// two derivatives there, and rising without bound as the pair sinks).
inline GroundContactScalars pair_barrier_scalars(const PairBarrierGap &b, float d_hat, float kappa) {
    if (b.gap >= b.floor) return ground_contact_scalars(b.gap, d_hat, kappa, 1u);
    GroundContactScalars c = ground_contact_scalars(b.floor, d_hat, kappa, 1u);
    const float s = b.gap - b.floor;
    c.energy += s * (c.g + 0.5f * s * c.h);
    c.g += s * c.h;
    return c;
}

// Energy, dE/dd and d2E/dd2 of a contact pair at distance d (d0 at the step start, thickness
// h), for the proximity terms and the pair energy alike: type 1 the barrier on the gap of
// pair_barrier_gap (`fixed_up` as there), 0 the quadratic penalty on d - h, any other type
// none.
inline GroundContactScalars pair_contact_scalars(float d, float d0, float h, float d_hat, float kappa, uint type,
                                                 float float_floor, bool &fixed_up) {
    fixed_up = false;
    if (type == 0) return ground_contact_scalars(d - h, d_hat, kappa, 0u);
    if (type != 1) return {};
    const PairBarrierGap b = pair_barrier_gap(d, d0, h, d_hat, float_floor);
    fixed_up = b.fixed_up;
    return pair_barrier_scalars(b, d_hat, kappa);
}

// Area weight of a pair's barrier: the smaller of its two sides' areas. A mean would let a
// coarse side (a rigid face of 0.3 m^2 under cloth vertices of 2.5e-4 m^2) make the barrier
// hundreds of times stiffer than the fine side's share of the contact: the gap that balances
// the load then lies within a few float ulps of the activation distance, the normal force a
// frame ends with is a rounding accident, and the lagged friction built on it is too.
inline float pair_area_weight(float area_a, float area_b) { return area_a < area_b ? area_a : area_b; }

// Friction coefficient of a pair: the mean of the two representative vertices' values.
inline float pair_friction_mu(float mu_v0, float mu_v2) { return 0.5f * (mu_v0 + mu_v2); }

}  // namespace tolv
