#pragma once
// The buffers of one linear bounding volume hierarchy (face tree or edge tree).
// A tree over n primitives has n - 1 internal nodes and 2n - 1 nodes in all; node
// numbering and the meaning of each array are described in lbvh_kernels.h.
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/log.h"
#include "nuvra/runtime.h"

namespace tolv {

template <template <typename...> class Container> struct LbvhData {
    // Per primitive, in primitive order: its centre, then the centre normalised into the
    // scene box.
    Container<float3> sa_primitive_center;
    // One box per 256-primitive block; element 0 then holds the scene box.
    Container<XMatrix<2, 3>> sa_block_aabb;
    // Per primitive: Morton code of its centre (high word) and its index (low word).
    Container<ulong> sa_morton_key;
    // Per sorted position: the key and the primitive.
    Container<ulong> sa_sorted_morton_key;
    Container<uint> sa_sorted_id;
    // Per node: parent (0xFFFFFFFF for the root), children (a leaf: its primitive twice),
    // primitive (0xFFFFFFFF for internal nodes) and box (min, max; w carries the refit flags).
    Container<uint> sa_parent;
    Container<uint2> sa_children;
    Container<uint> sa_node_primitive;
    Container<XMatrix<2, 4>> sa_node_aabb;
    // 1 healthy, 0 broken.
    Container<uint> sa_is_healthy;
    // Device copy of num_leaves, uploaded by setup.
    Container<uint> sa_num_leaves;

    std::vector<ulong> host_morton_key;
    std::vector<uint> host_sorted_id;
    // Per-node host arrays sized with the record, for reading a tree back.
    std::vector<uint> host_parent;
    std::vector<uint2> host_children;
    std::vector<XMatrix<2, 4>> host_node_aabb;
    std::vector<XMatrix<2, 4>> host_node_aabb_swept;
    std::vector<uint> host_node_primitive;
    std::vector<uint> host_is_healthy;

    uint num_leaves = 0;
    uint num_nodes = 0;
    uint num_inner_nodes = 0;
    int lbvh_type = 0;  // 0 vertices, 1 faces, 2 edges

    LbvhData() = default;
    LbvhData(const LbvhData &) = delete;
    LbvhData &operator=(const LbvhData &) = delete;
    LbvhData(LbvhData &&) noexcept = default;
    LbvhData &operator=(LbvhData &&) noexcept = default;
    // Host arrays first, then the device buffers, last declared first.
    ~LbvhData() {
        host_is_healthy = {};
        host_node_primitive = {};
        host_node_aabb_swept = {};
        host_node_aabb = {};
        host_children = {};
        host_parent = {};
        host_sorted_id = {};
        host_morton_key = {};
        sa_num_leaves = {};
        sa_is_healthy = {};
        sa_node_aabb = {};
        sa_node_primitive = {};
        sa_children = {};
        sa_parent = {};
        sa_sorted_id = {};
        sa_sorted_morton_key = {};
        sa_morton_key = {};
        sa_block_aabb = {};
        sa_primitive_center = {};
    }
};

inline const char *lbvh_type_name(int kind) { return kind == 0 ? "Vert" : kind == 1 ? "Face" : "Edge"; }

// Whether allocate_lbvh_data sizes the per-node host mirrors (parent, children, node
// boxes, swept node boxes, node primitive). No step reads them, so the solver's setup
// leaves them out; a reader that needs the tree on the host sizes them.
enum class NodeHostMirrors { Sized, Omitted };

// Sizes a record for n primitives of the given kind (0 vertices, 1 faces, 2 edges):
// the counts, every device buffer and the host arrays (new entries zero). The caller
// then uploads num_leaves into sa_num_leaves. A tree of no primitives gets no buffers
// (and counts of 0 rather than wrapped ones); every operation on it does nothing.
inline void allocate_lbvh_data(LbvhData<nuvra::compute::Buffer> &data, const nuvra::compute::Device &device, uint n,
                               int kind, NodeHostMirrors node_mirrors = NodeHostMirrors::Sized) {
    data.num_leaves = n;
    data.num_nodes = n == 0 ? 0u : 2u * n - 1u;
    data.num_inner_nodes = n == 0 ? 0u : n - 1u;
    data.lbvh_type = kind;
    nuvra::log_info("Allocate for {}-LBVH data : num_leaves = {}", lbvh_type_name(kind), n);
    // An empty tree has nothing that could be broken.
    data.host_is_healthy.assign(1, n == 0 ? 1u : 0u);
    if (n == 0) return;
    data.sa_num_leaves = device.create_buffer<uint>(1);
    data.sa_primitive_center = device.create_buffer<float3>(n);
    data.sa_block_aabb = device.create_buffer<XMatrix<2, 3>>((size_t(n) + 255) / 256);
    data.sa_morton_key = device.create_buffer<ulong>(n);
    data.sa_sorted_morton_key = device.create_buffer<ulong>(n);
    data.sa_sorted_id = device.create_buffer<uint>(n);
    data.sa_parent = device.create_buffer<uint>(data.num_nodes);
    data.sa_children = device.create_buffer<uint2>(data.num_nodes);
    data.sa_node_primitive = device.create_buffer<uint>(data.num_nodes);
    data.sa_node_aabb = device.create_buffer<XMatrix<2, 4>>(data.num_nodes);
    data.sa_is_healthy = device.create_buffer<uint>(1);
    data.host_morton_key.resize(n);
    data.host_sorted_id.resize(n);
    if (node_mirrors == NodeHostMirrors::Omitted) return;
    data.host_parent.resize(data.num_nodes);
    data.host_children.resize(data.num_nodes);
    data.host_node_aabb.resize(data.num_nodes);
    data.host_node_aabb_swept.resize(data.num_nodes);
    data.host_node_primitive.resize(data.num_nodes);
}

}  // namespace tolv
