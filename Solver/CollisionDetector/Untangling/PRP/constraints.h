#pragma once
// The output of a PRP resolution pass: every hit of every selected response becomes one
// constraint pair of the Newton solve (vertex-face or edge-edge layout) with a 16-byte
// companion index record; the pairs are appended to the narrow-phase pair list on the
// host and the device, and the contour-side region lists of every vertex, edge and face
// are rebuilt for the candidate filter ahead of the line search.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "nuvra/runtime.h"

namespace tolv {

// Companion record of one response pair, stored as a uint4 in the untangling data's
// target_point_template_pairs_indices (same field order).
struct PRPTemplatePairIndex {
    enum Kind : uint32_t { VF = 0, FV = 1, EE = 2 };
    uint32_t primary_id = 0;    // VF: source vertex; FV: target vertex; EE: source edge
    uint32_t secondary_id = 0;  // VF: target face; FV: source face; EE: target edge
    uint32_t pair_flags = 0;    // bit 0 source side, bits 1-4 orientation class, bits 9-31 contour
    uint32_t pair_kind = VF;
};
static_assert(sizeof(PRPTemplatePairIndex) == 16);

inline uint4 pack_template_pair_index(const PRPTemplatePairIndex &r) {
    return uint4(r.primary_id, r.secondary_id, r.pair_flags, r.pair_kind);
}
inline PRPTemplatePairIndex unpack_template_pair_index(const uint4 &w) {
    return PRPTemplatePairIndex{w[0], w[1], w[2], w[3]};
}
// pair_flags = contour << 9 | orientation class << 1 | (source side & 1).
inline uint32_t prp_pair_flags(uint32_t contour, uint32_t orientation_class, uint32_t source_side) {
    return (contour << 9) | (orientation_class << 1) | (source_side & 1u);
}
// The contour-side id of the hit's source side: 2 * contour + source side.
inline uint32_t prp_pair_region_id(uint32_t pair_flags) { return ((pair_flags >> 9) << 1) | (pair_flags & 1u); }

// Orientation class 3a + b (0..8) of a direction against a source and a target normal:
// a from the cosine A of dir and n_src (2 above 0.1, 0 below -0.1, 1 otherwise and for a
// zero vector or a non-finite cosine), b likewise from n_tgt.
uint32_t prp_orientation_class(const float3 &dir, const float3 &n_src, const float3 &n_tgt);

// Appends, contour by contour and in hit order, one pair and one index record per hit of
// selected_hit_infos[c].hits. Target value C = max(-untangling_response_depth, -0.003 -
// depth); area J = max(3e-6, mean area of the two primitives); k2 = stiffness_untangling
// * J, k1 = C * k2. A hit whose k1 or k2 is not finite (any kind) raises a
// std::runtime_error naming it before its contour is appended; pairs of earlier contours
// stay in the lists, which keep equal length.
void construct_constraints(std::vector<CollisionPair::CollisionPairTemplate> &pairs, std::vector<uint4> &indices,
                           const MeshData<std::vector> &mesh, const std::vector<float3> &face_normals,
                           const std::vector<float3> &edge_normals, const std::vector<float3> &vertex_normals,
                           const std::vector<PRPMinContourHitInfo> &selected_hit_infos);

// Appends the untangling data's response pairs behind the host narrow-phase count on the
// host and the device (growing the device buffers, with their first pairs carried over,
// when they are too short) and raises the count on both; the uploads stay pending on the
// stream. Nothing happens without response pairs.
void upload_prp_response_pairs(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                               UntanglingData<std::vector> &host_untangling, CollisionData<std::vector> &host_collision,
                               CollisionData<nuvra::compute::Buffer> &device_collision);

// Rebuilds vert/edge/face_region_indices_csr of the untangling data: per vertex the
// contour-side ids of the response pairs (source side on the source primitive, the other
// side on the target) and of the EF pairs (edge side on the edge, the other on the face)
// that touch it; per face and edge the union over its vertices. Lists are ascending and
// duplicate-free. EF pairs without a contour add nothing.
void upload_vertex_region_indices(const std::vector<CollisionPair::CollisionPairTemplate> &pairs,
                                  const std::vector<uint4> &indices, const std::vector<uint2> &ef_pair_indices,
                                  const MeshData<std::vector> &mesh, UntanglingData<std::vector> &untangling);

}  // namespace tolv
