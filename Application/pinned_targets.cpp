/*
 * Builds the target matrix of a pinned affine body and splits it into four DOF rows.
 */
#include "Application/pinned_targets.h"

#include "Application/world_data.h"

namespace tolv {

float4x4 compute_pinned_body_target_q(const float3 &translation, const float3 &rotation, const float3 &scale) {
    return make_object_transform(translation, rotation, scale);
}

float4x4 compute_pinned_body_target_q(const PinnedBodyTarget &body) {
    return compute_pinned_body_target_q(body.translation, body.rotation, body.scale);
}

std::array<float3, 4> pinned_body_target_rows(const PinnedBodyTarget &body) {
    const float4x4 M = compute_pinned_body_target_q(body);
    // With translation t, zero rotation and scale (2, 1, 1) the rows are t, (2, 0, 0), (0, 1, 0),
    // (0, 0, 1).
    return {M[3].xyz(), M[0].xyz(), M[1].xyz(), M[2].xyz()};
}

}  // namespace tolv
