#pragma once
// Small host-side ray-casting hierarchies over the faces or the edges of one object: a
// binary tree of axis-aligned boxes over a list of primitive ids, built from the current
// vertex positions, cached for one call of the CPU PRP driver and traversed read-only by
// the batched casters.
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Solver/Core/float_n.h"

namespace tolv {

// Stored in RaycastBvh::kind; the numbers match the device hierarchies' face and edge kinds.
enum class RaycastBvhKind : int32_t { None = 0, Face = 1, Edge = 2 };

struct RaycastBvhNode {
    float3 bmin{0.0f, 0.0f, 0.0f};
    float3 bmax{0.0f, 0.0f, 0.0f};
    int32_t left = -1;
    int32_t right = -1;
    int32_t leaf_start = -1;  // first position in prim_indices of a leaf, -1 for an internal node
    uint32_t leaf_count = 0;  // 1 to 8 for a leaf, 0 for an internal node
};

// Nodes in pre-order, root 0. A leaf owns prim_indices[leaf_start, leaf_start + leaf_count).
// positions refers to the caller's per-vertex array, which must outlive the hierarchy and
// stay unchanged while it is used. The face or edge list is not kept.
struct RaycastBvh {
    std::vector<RaycastBvhNode> nodes;
    std::vector<uint32_t> prim_indices;
    const std::vector<float3> *positions = nullptr;
    int32_t kind = int32_t(RaycastBvhKind::None);
};

inline constexpr uint32_t kRaycastBvhLeafSize = 8;

// Rebuild over the given face (edge) ids of the mesh face (edge) list.
void build_face_raycast_bvh(RaycastBvh &bvh, const std::vector<uint32_t> &prim_ids,
                            const std::vector<float3> &positions, const std::vector<uint3> &faces);
void build_edge_raycast_bvh(RaycastBvh &bvh, const std::vector<uint32_t> &prim_ids,
                            const std::vector<float3> &positions, const std::vector<uint2> &edges);

// h = size; per element h ^= v + 0x9E3779B97F4A7C15 + (h << 6) + (h >> 2) (wrapping).
uint64_t hash_uint_vector(const std::vector<uint32_t> &values);

// The exact cache key of an object's hierarchy: (tag << 32) | object id. Tags in use:
// 0 the dst side's faces, 1 the dst side's edges, 3 the src side's faces.
constexpr uint64_t raycast_bvh_object_key(uint32_t tag, uint32_t object_id) {
    return (uint64_t(tag) << 32) | uint64_t(object_id);
}
// Passed as the key: the entry is keyed by the primitive id list itself.
inline constexpr uint64_t kRaycastBvhKeyFromList = ~uint64_t(0);

// Get-or-build cache of hierarchies. Entries never move once inserted, so returned
// references stay valid until the cache is destroyed. Object-keyed entries are found by
// their exact key; list-keyed entries by the exact id list (hashed with hash_uint_vector),
// so two different requests never share an entry through a hash collision.
struct RaycastBvhCache {
    struct ListHash {
        size_t operator()(const std::vector<uint32_t> &v) const { return size_t(hash_uint_vector(v)); }
    };
    std::unordered_map<uint64_t, RaycastBvh> by_key;
    std::unordered_map<std::vector<uint32_t>, RaycastBvh, ListHash> by_list;
    std::mutex mutex;
};

// The cached hierarchy for key (raycast_bvh_object_key, or kRaycastBvhKeyFromList),
// built under the cache's lock on a miss. A hit under an object key is returned as it
// stands: one key names one object's primitive range for the life of the cache.
const RaycastBvh &get_or_build_face_raycast_bvh(RaycastBvhCache &cache, const std::vector<uint32_t> &prim_ids,
                                                const std::vector<float3> &positions,
                                                const std::vector<uint3> &faces, uint64_t key);
const RaycastBvh &get_or_build_edge_raycast_bvh(RaycastBvhCache &cache, const std::vector<uint32_t> &prim_ids,
                                                const std::vector<float3> &positions,
                                                const std::vector<uint2> &edges, uint64_t key);

}  // namespace tolv
