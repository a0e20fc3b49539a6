#pragma once
// Pinned targets of the solver: the records setup makes for fixed vertices and for
// pinned rigid bodies, and the per-target math of the Dirichlet velocities.
#include <array>
#include <cstdint>

#include "Solver/Core/float_n.h"

namespace tolv {

// One pinned soft vertex: its global vertex id (= its DOF row) and target position.
struct PinnedVertexTarget {
    uint32_t vid = 0;
    float3 target{};
};

// One pinned affine body: its first DOF row (it owns that row and the next three),
// target translation, rotation (radians, object-matrix convention) and scale.
struct PinnedBodyTarget {
    uint32_t dof_start = 0;
    float3 translation{};
    float3 rotation{};
    float3 scale{1.0f, 1.0f, 1.0f};
};

// The body's target matrix T * Rx * Ry * Rz * S, built like the object matrix.
float4x4 compute_pinned_body_target_q(const PinnedBodyTarget &body);
float4x4 compute_pinned_body_target_q(const float3 &translation, const float3 &rotation, const float3 &scale);

// The four target DOF rows of a body: translation (column 3), then columns 0, 1, 2.
std::array<float3, 4> pinned_body_target_rows(const PinnedBodyTarget &body);

// The velocity that carries q onto target over one step of length h: (target - q) / h.
inline float3 dirichlet_velocity(const float3 &target, const float3 &q, float h) { return (target - q) / h; }

}  // namespace tolv
