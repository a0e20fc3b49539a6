#pragma once
// Per-pair contact math shared by the device kernels and the host loops: the vertex
// slots of each side of a pair, the pair's gradient and Hessian along its distance
// vector (normal terms plus lagged friction), the coefficients that carry them onto
// the degrees of freedom (DOFs) of a side, and the pair's contact and friction energy.
//
// A pair's distance vector is sum_k w_k x_k over its four slots (collision_pair_weights).
// Side 0 is the point of a vertex pair or the first edge of an edge-edge pair, side 1 the
// rest. A soft vertex is a DOF of its own; an affine side moves with the four DOFs
// S + 4b + j of its body b, vertex k with the coefficients (1, Xbar_k), Xbar_k being its
// body-frame rest position.
#include <cmath>

#include "Solver/CollisionDetector/NarrowPhase/contact_pair_rules.h"
#include "Solver/CollisionDetector/NarrowPhase/friction_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/SimulationCore/collision_data.h"

namespace tolv {

// The slots [first, first + count) of one side of a pair. Vertex-face: point 0 |
// triangle 1-3; edge-edge: 0-1 | 2-3; vertex-vertex: 0 | 2; vertex-edge: 0 | 2-3. The
// layout follows the DOF entries of collision_pair_triplet_slots. Unknown types have no
// slots.
struct PairSideSlots {
    uint first = 0;
    uint count = 0;
};
inline PairSideSlots contact_pair_side_slots(uint type, uint side) {
    if (type == kPairTypeVF) return side == 0 ? PairSideSlots{0, 1} : PairSideSlots{1, 3};
    if (type == kPairTypeEE) return side == 0 ? PairSideSlots{0, 2} : PairSideSlots{2, 2};
    if (type == kPairTypeVV) return side == 0 ? PairSideSlots{0, 1} : PairSideSlots{2, 1};
    if (type == kPairTypeVE) return side == 0 ? PairSideSlots{0, 1} : PairSideSlots{2, 2};
    return {};
}

// The representative vertex slot of a side: its body decides whether the side is affine.
inline constexpr uint contact_pair_side_representative(uint side) { return side == 0 ? 0u : 2u; }

// The four vertex ids of a pair, type bits cleared.
inline uint4 contact_pair_vertices(const CollisionPair::CollisionPairTemplate &pair) {
    return uint4(pair.indices[0] & kPairIndexMask, pair.indices[1] & kPairIndexMask, pair.indices[2] & kPairIndexMask,
                 pair.indices[3] & kPairIndexMask);
}

struct ContactPairDerivatives {
    float3 gradient;   // g = k1 n + g_f
    float3x3 hessian;  // H = k2 n n^T + H_f
};

// A friction pair in the first Newton iteration of its step: it still carries its barrier
// terms (k1) and already its friction weight. Its vector 3 holds the displacement it carries
// into the step (tangential part) or, without a carry, the length of its last step's steady
// slip (normal part; friction_first_iteration).
inline bool contact_pair_in_first_iteration(const CollisionPair::CollisionPairTemplate &pair) {
    return pair.vec2[0] != 0.0f && pair.vec3[3] != 0.0f;
}

// Friction gradient and Hessian of a pair with respect to its distance vector. In the
// first iteration the displacement is the pair's carry: without one there is no friction
// force, and the Hessian is the secant stiffness at the last step's slip (friction_kernel.h).
inline FrictionGradientHessian contact_pair_friction(const CollisionPair::CollisionPairTemplate &pair) {
    const float3 n(pair.vec1[0], pair.vec1[1], pair.vec1[2]);
    const float3 dx(pair.vec3[0], pair.vec3[1], pair.vec3[2]);
    if (!contact_pair_in_first_iteration(pair)) return friction_gradient_hessian(pair.vec3[3], n, dx, kFrictionEps);
    return friction_first_iteration(pair.vec3[3], n, dx, kFrictionEps);
}

// Gradient and Hessian of the pair's energy with respect to its distance vector, from
// the record as the proximity queries and the friction update left it.
inline ContactPairDerivatives contact_pair_derivatives(const CollisionPair::CollisionPairTemplate &pair) {
    const float3 n(pair.vec1[0], pair.vec1[1], pair.vec1[2]);
    const float k1 = pair.vec2[0], k2 = pair.vec2[1];
    const FrictionGradientHessian f = contact_pair_friction(pair);
    ContactPairDerivatives d;
    d.gradient = n * k1 + f.gradient;
    d.hessian = outer_product(n, n) * k2 + f.hessian;
    return d;
}

// Coefficients of a side on its body's four DOFs: c_j = sum over the side's slots of
// w_k (1, Xbar_k)[j]. rest(v) returns the body-frame rest position of vertex v.
template <typename Rest>
inline float4 contact_pair_affine_coefficients(const float4 &w, const uint4 &v, PairSideSlots side, Rest &&rest) {
    float4 c(0.0f, 0.0f, 0.0f, 0.0f);
    for (uint k = side.first; k < side.first + side.count; ++k) {
        const float3 X = rest(v[k]);
        c += float4(1.0f, X.x, X.y, X.z) * w[k];
    }
    return c;
}

// The (DOF, coefficient) entries of a pair, side 0 first: a soft side one entry per slot
// (its vertex, its weight), an affine side the four DOFs of its body with the summed
// coefficients. body_of(v) is vertex v's affine body (kNotAffineBody when soft), rest_of(v)
// its body-frame rest position. Returns the entry count (at most eight).
struct ContactDofEntry {
    uint dof;
    float coefficient;
};
template <typename BodyOf, typename RestOf>
inline uint contact_pair_dof_entries(const CollisionPair::CollisionPairTemplate &pair, BodyOf &&body_of,
                                     RestOf &&rest_of, uint soft_dofs, ContactDofEntry (&entries)[8]) {
    uint count = 0;
    const uint type = collision_pair_type(pair);
    const uint4 v = contact_pair_vertices(pair);
    const float4 w = collision_pair_weights(pair);
    for (uint side = 0; side < 2; ++side) {
        const PairSideSlots s = contact_pair_side_slots(type, side);
        if (s.count == 0) continue;
        const uint body = body_of(v[contact_pair_side_representative(side)]);
        if (body == kNotAffineBody) {
            for (uint k = s.first; k < s.first + s.count; ++k) entries[count++] = {v[k], w[k]};
        } else {
            const float4 c = contact_pair_affine_coefficients(w, v, s, rest_of);
            for (uint j = 0; j < 4; ++j) entries[count++] = {soft_dofs + 4u * body + j, c[j]};
        }
    }
    return count;
}

// The coefficient of one index word (DOF bits 0-27, position in the body bits 28-29,
// local slot bits 30-31) of a block request: a soft DOF takes the weight of its slot; an
// affine DOF sums w_k (1, Xbar_k)[j] over its side's slots.
template <typename Rest>
inline float contact_request_coefficient(uint word, uint soft_dofs, uint type, uint side, const float4 &w,
                                         const uint4 &v, Rest &&rest) {
    const uint dof = word & 0x0FFFFFFFu, j = (word >> 28) & 3u, slot = word >> 30;
    if (dof < soft_dofs) return w[slot];
    PairSideSlots s = contact_pair_side_slots(type, side);
    if (s.count == 0) s = {slot, 1};
    return contact_pair_affine_coefficients(w, v, s, rest)[j];
}

// ---- energy -------------------------------------------------------------------------------

struct ContactPairEnergy {
    float contact = 0.0f;
    float friction = 0.0f;
    bool gap_clamped = false;  // a barrier pair inside its thickness (pair_barrier_gap)
};

// Energy of one pair at positions x (x(v) returns vertex v's position) and step-start
// positions x0: the contact term for pairs that still carry k1 (0 quadratic penalty,
// 1 logarithmic barrier, any other type none), active while the distance is below
// thickness + d_hat, plus the lagged friction term on the displacement since the step start
// and the pair's carry (zero for a pair that carries none). The barrier takes its gap from
// pair_barrier_gap with the pair's step-start distance (its weights at x0), as the proximity
// queries do, so the energy stays finite and is the one their terms derive.
template <typename Pos, typename Pos0, typename DHat, typename Thickness>
inline ContactPairEnergy contact_pair_energy(const CollisionPair::CollisionPairTemplate &pair, Pos &&x, Pos0 &&x0,
                                             DHat &&d_hat_of, Thickness &&thickness_of, float stiffness,
                                             uint energy_type, const float3 &carry = float3(0.0f)) {
    ContactPairEnergy e;
    const uint4 v = contact_pair_vertices(pair);
    const float4 w = collision_pair_weights(pair);
    if (pair.vec2[0] != 0.0f && (energy_type == 0 || energy_type == 1)) {
        const float dhat = pair_d_hat(d_hat_of(v[0]), d_hat_of(v[2]));
        float3 points[4], points0[4];
        for (uint k = 0; k < 4; ++k) {
            points[k] = x(v[k]);
            points0[k] = x0(v[k]);
        }
        const float3 m = pair_difference(points, w), m0 = pair_difference(points0, w);
        const float float_floor = float_floor_of_points(points);
        const float h = floored_thickness(pair_thickness(thickness_of(v[0]), thickness_of(v[2])), float_floor);
        const float d2 = dot(m, m);
        if (d2 < (h + dhat) * (h + dhat)) {
            const GroundContactScalars c = pair_contact_scalars(std::sqrt(d2), length(m0), h, dhat,
                                                                stiffness * pair.vec1[3], energy_type, float_floor,
                                                                e.gap_clamped);
            if (c.active) e.contact = c.energy;
        }
    }
    const float fw = pair.vec3[3];
    if (fw != 0.0f) {
        float3 dx = carry;
        for (uint k = 0; k < 4; ++k) dx += (x(v[k]) - x0(v[k])) * w[k];
        e.friction = friction_energy(fw, float3(pair.vec1[0], pair.vec1[1], pair.vec1[2]), dx, kFrictionEps);
    }
    return e;
}

// Largest move that a step dx (dx(v) returns vertex v's move) gives a vertex of a pair (the
// slots that carry a weight): barrier pairs and friction pairs alike.
template <typename Dx> inline float contact_pair_step_move(const CollisionPair::CollisionPairTemplate &pair, Dx &&dx) {
    const uint4 v = contact_pair_vertices(pair);
    const float4 w = collision_pair_weights(pair);
    float most = 0.0f;
    for (uint k = 0; k < 4; ++k)
        if (w[k] != 0.0f) most = std::fmax(most, length(dx(v[k])));
    return most;
}

// ---- lagged friction update -----------------------------------------------------------------

// First Newton iteration of a step: friction weight mu |k1| (w = -mu k1), barrier terms
// kept, and in place of the displacement the pair's carry projected on its tangent plane
// or, for a pair without one, the length of its steady slip over the last step (h sum w_k
// v_k from the step-start velocities v(v)) along the normal, for the first iteration's
// Hessian (friction_first_iteration). Later iterations: the carry plus the weighted
// displacement since the step start, the first iteration's weight, barrier terms cleared.
// In the first iteration the carry (built under the weight carry_weight, 0: none) becomes
// the step's carry (friction_step_carry) and is written back to `carry`.
// Returns the length of the pair's tangential slip over the last step (first iteration).
template <typename Pos, typename Pos0, typename PerVertex, typename Vel>
inline float contact_pair_friction_update(CollisionPair::CollisionPairTemplate &pair, Pos &&x, Pos0 &&x0,
                                          PerVertex &&mu_of, Vel &&v_of, float h, bool first_iteration,
                                          float3 &carry, float carry_weight = 0.0f) {
    const uint4 v = contact_pair_vertices(pair);
    const float4 a = collision_pair_weights(pair);
    float w = 0.0f, last_slip = 0.0f;
    float3 dx(0.0f);
    if (first_iteration) {
        const float3 n(pair.vec1[0], pair.vec1[1], pair.vec1[2]);
        w = -pair_friction_mu(mu_of(v[0]), mu_of(v[2])) * pair.vec2[0];
        float3 slip(0.0f);
        for (uint k = 0; k < 4; ++k) slip += v_of(v[k]) * (h * a[k]);
        const float3 slip_t = slip - n * dot(n, slip);
        last_slip = length(slip_t);
        carry = friction_step_carry(n, float4(carry, carry_weight), w);
        dx = friction_first_iteration_displacement(n, carry, slip);
    } else {
        dx = carry;
        for (uint k = 0; k < 4; ++k) dx += (x(v[k]) - x0(v[k])) * a[k];
        w = pair.vec3[3];
        pair.vec2[0] = 0.0f;
        pair.vec2[1] = 0.0f;
    }
    pair.vec3 = float4(dx, w);
    return last_slip;
}

}  // namespace tolv
