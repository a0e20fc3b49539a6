/*
 * Builds binary box trees over a list of face or edge ids and hands them out through a locked
 * cache. FacePrims and EdgePrims give the shared template code one interface to vertex ids and
 * centroids. A build copies the id list, checks the ids against the mesh, computes centroids, and
 * then lets Builder split the copied list recursively while it appends nodes. The cached getters
 * run that build inside the lock on a miss and return the stored tree unchanged on a hit.
 */
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"

#include <algorithm>
#include <limits>

#include "nuvra/log.h"

namespace tolv {

namespace {

// Vertex ids of a primitive: three for a face, two for an edge.
struct FacePrims {
    const std::vector<uint3> &list;
    static constexpr uint32_t kVerts = 3;
    static constexpr const char *kName = "face";
    uint32_t vertex(uint32_t p, uint32_t k) const { return list[p][k]; }
    float3 centroid(const std::vector<float3> &x, uint32_t p) const {
        const float3 &a = x[list[p][0]], &b = x[list[p][1]], &c = x[list[p][2]];
        // The centroid only steers the median split. The boxes come from the vertices themselves,
        // so rounding here can change the tree's shape but not what its boxes cover.
        return ((a + b) + c) / 3.0f;
    }
};
struct EdgePrims {
    const std::vector<uint2> &list;
    static constexpr uint32_t kVerts = 2;
    static constexpr const char *kName = "edge";
    uint32_t vertex(uint32_t p, uint32_t k) const { return list[p][k]; }
    float3 centroid(const std::vector<float3> &x, uint32_t p) const {
        return (x[list[p][0]] + x[list[p][1]]) * 0.5f;
    }
};

// Axis of the largest extent, ties to the lower axis.
int split_axis(const float3 &e) {
    // The mixed > and >= settle ties: extents (1, 2, 2) give axis 1, (2, 1, 2) give axis 0, and a
    // zero-extent box gives axis 0.
    if (e.y > e.x && e.y >= e.z) return 1;
    if (e.z > e.x && e.z > e.y) return 2;
    return 0;
}

// Recursive builder over bvh.prim_indices. It holds only references, so it must not outlive the
// arguments of the build that creates it.
template <typename Prims> struct Builder {
    RaycastBvh &bvh;
    const Prims &prims;
    const std::vector<float3> &x;
    const std::vector<float3> &centroids;

    // Appends the subtree for positions [start, end) of prim_indices and returns its root's index.
    // The halves are split by count, so depth stays logarithmic even when centroids coincide. With
    // 20 primitives, the root splits at 10 and both halves split again into leaves of 5: seven
    // nodes, with the root's children at indices 1 and 4.
    int32_t build(uint32_t start, uint32_t end) {
        RaycastBvhNode node;
        constexpr float kMax = std::numeric_limits<float>::max();
        node.bmin = float3(kMax, kMax, kMax);
        node.bmax = float3(-kMax, -kMax, -kMax);
        for (uint32_t i = start; i < end; ++i) {
            const uint32_t p = bvh.prim_indices[i];
            for (uint32_t k = 0; k < Prims::kVerts; ++k) {
                const float3 &v = x[prims.vertex(p, k)];
                for (int a = 0; a < 3; ++a) {
                    node.bmin[a] = std::min(node.bmin[a], v[a]);
                    node.bmax[a] = std::max(node.bmax[a], v[a]);
                }
            }
        }
        const int32_t index = int32_t(bvh.nodes.size());
        // The node is pushed before its children so that parents precede them. From here on it is
        // reached by index, because the recursive calls append to the same vector.
        bvh.nodes.push_back(node);
        if (end - start <= kRaycastBvhLeafSize) {
            bvh.nodes[index].leaf_start = int32_t(start);
            bvh.nodes[index].leaf_count = end - start;
            return index;
        }
        const int axis = split_axis(node.bmax - node.bmin);
        const uint32_t mid = (start + end) / 2;
        auto first = bvh.prim_indices.begin();
        // Partial ordering is enough: positions before mid get centroids no greater on the axis
        // than those from mid on. Only this range is permuted, so ranges already given to other
        // subtrees stay intact.
        std::nth_element(first + start, first + mid, first + end,
                         [&](uint32_t a, uint32_t b) { return centroids[a][axis] < centroids[b][axis]; });
        const int32_t left = build(start, mid);
        const int32_t right = build(mid, end);
        bvh.nodes[index].left = left;
        bvh.nodes[index].right = right;
        return index;
    }
};

template <typename Prims>
void build_raycast_bvh(RaycastBvh &bvh, const std::vector<uint32_t> &prim_ids, const std::vector<float3> &positions,
                       const Prims &prims, RaycastBvhKind kind) {
    // A copy, because the build reorders it in place.
    bvh.prim_indices = prim_ids;
    bvh.positions = &positions;
    bvh.kind = int32_t(kind);
    bvh.nodes.clear();
    const size_t n = prim_ids.size();
    // Leaves are never empty, so n primitives need at most 2n - 1 nodes and the vector does not
    // reallocate during recursion.
    bvh.nodes.reserve(2 * n + 1);
    if (n > std::numeric_limits<int32_t>::max() / 2)
        nuvra::log_fatal("Raycast BVH over {} {}s exceeds the node index range.", n, Prims::kName);

    uint32_t max_id = 0;
    for (uint32_t p : prim_ids) {
        // The centroid and box loops index without bounds checks, so ids are checked here first.
        if (p >= prims.list.size())
            nuvra::log_fatal("Raycast BVH {} {} out of range {}.", Prims::kName, p, prims.list.size());
        for (uint32_t k = 0; k < Prims::kVerts; ++k)
            if (prims.vertex(p, k) >= positions.size())
                nuvra::log_fatal("Raycast BVH {} {} has vertex id {} out of range {}.", Prims::kName, p,
                                 prims.vertex(p, k), positions.size());
        max_id = std::max(max_id, p);
    }
    // Indexed by primitive id, not by list position, because the split compares ids. Ids missing
    // from the list keep a zero entry that is not read.
    std::vector<float3> centroids(n == 0 ? 1 : size_t(max_id) + 1, float3(0.0f, 0.0f, 0.0f));
    for (uint32_t p : prim_ids) centroids[p] = prims.centroid(positions, p);
    // An empty list leaves nodes empty, so there is no root to visit.
    if (n != 0) Builder<Prims>{bvh, prims, positions, centroids}.build(0, uint32_t(n));
}

template <typename BuildFn>
const RaycastBvh &get_or_build(RaycastBvhCache &cache, const std::vector<uint32_t> &prim_ids, uint64_t key,
                               BuildFn &&build) {
    // Held through the build as well, so a second thread asking for the same entry waits and then
    // finds it complete. Requests for other entries wait too.
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (key == kRaycastBvhKeyFromList) {
        auto found = cache.by_list.find(prim_ids);
        if (found != cache.by_list.end()) return found->second;
        RaycastBvh &bvh = cache.by_list.emplace(prim_ids, RaycastBvh{}).first->second;
        build(bvh);
        return bvh;
    }
    auto found = cache.by_key.find(key);
    // A hit ignores the caller's primitive list, positions and mesh list; the tree still refers to
    // the positions it was built with.
    if (found != cache.by_key.end()) return found->second;
    RaycastBvh &bvh = cache.by_key.emplace(key, RaycastBvh{}).first->second;
    build(bvh);
    return bvh;
}

}  // namespace

void build_face_raycast_bvh(RaycastBvh &bvh, const std::vector<uint32_t> &prim_ids,
                            const std::vector<float3> &positions, const std::vector<uint3> &faces) {
    build_raycast_bvh(bvh, prim_ids, positions, FacePrims{faces}, RaycastBvhKind::Face);
}

void build_edge_raycast_bvh(RaycastBvh &bvh, const std::vector<uint32_t> &prim_ids,
                            const std::vector<float3> &positions, const std::vector<uint2> &edges) {
    build_raycast_bvh(bvh, prim_ids, positions, EdgePrims{edges}, RaycastBvhKind::Edge);
}

uint64_t hash_uint_vector(const std::vector<uint32_t> &values) {
    // Starting from the size makes an empty list hash to 0. The shifted h feeds back into each
    // step, so element order matters.
    uint64_t h = values.size();
    for (uint32_t v : values) h ^= uint64_t(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

const RaycastBvh &get_or_build_face_raycast_bvh(RaycastBvhCache &cache, const std::vector<uint32_t> &prim_ids,
                                                const std::vector<float3> &positions,
                                                const std::vector<uint3> &faces, uint64_t key) {
    return get_or_build(cache, prim_ids, key,
                        [&](RaycastBvh &bvh) { build_face_raycast_bvh(bvh, prim_ids, positions, faces); });
}

const RaycastBvh &get_or_build_edge_raycast_bvh(RaycastBvhCache &cache, const std::vector<uint32_t> &prim_ids,
                                                const std::vector<float3> &positions,
                                                const std::vector<uint2> &edges, uint64_t key) {
    return get_or_build(cache, prim_ids, key,
                        [&](RaycastBvh &bvh) { build_edge_raycast_bvh(bvh, prim_ids, positions, edges); });
}

}  // namespace tolv
