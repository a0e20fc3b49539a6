#pragma once
// Per-pair contact quantities from per-vertex values. One rule for every stage that forms
// a pair (proximity queries, continuous collision queries, contact evaluation, energy):
// a pair is represented by its vertex 0 and its vertex 2, that is the vertex and the
// face's first vertex of a vertex-face pair, or the first vertex of each edge of an
// edge-edge pair.
#include <cstdint>

namespace tolv {

// Activation distance of a pair: the mean of the two representative vertices' values.
inline float pair_d_hat(float d_hat_v0, float d_hat_v2) { return 0.5f * (d_hat_v0 + d_hat_v2); }

// Contact thickness of a pair: the sum of the two representative vertices' shares
// (each share is half of the owning object's contact offset).
inline float pair_thickness(float thickness_v0, float thickness_v2) { return thickness_v0 + thickness_v2; }

// Smallest gap the barrier is evaluated at: a pair at or inside its thickness (gap <= 0,
// where the barrier has no finite value) is treated as lying at this gap, so it pushes
// apart with a large but finite force.
inline constexpr float kBarrierGapFloorFraction = 1e-3f;
inline float pair_barrier_gap_floor(float d_hat) { return kBarrierGapFloorFraction * d_hat; }
inline float pair_barrier_gap(float gap, float d_hat) {
    const float floor = pair_barrier_gap_floor(d_hat);
    return gap >= floor ? gap : floor;
}

// Friction coefficient of a pair: the mean of the two representative vertices' values.
inline float pair_friction_mu(float mu_v0, float mu_v2) { return 0.5f * (mu_v0 + mu_v2); }

}  // namespace tolv
