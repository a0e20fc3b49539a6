#pragma once
// The buffers of one linear bounding volume hierarchy (face tree or edge tree).
// A tree over n primitives has n - 1 internal nodes and 2n - 1 nodes in all.
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/runtime.h"

namespace tolv {

template <template <typename...> class Container> struct LbvhData {
    Container<float3> sa_primitive_center;
    Container<XMatrix<2, 3>> sa_block_aabb;
    Container<ulong> sa_morton_key;
    Container<ulong> sa_sorted_morton_key;
    Container<uint> sa_sorted_id;
    Container<uint> sa_parent;
    Container<uint2> sa_children;
    Container<uint> sa_node_primitive;
    Container<XMatrix<2, 3>> sa_node_aabb;
    Container<uint> sa_is_healthy;
    Container<uint> sa_num_leaves;

    std::vector<ulong> host_morton_key;
    std::vector<uint> host_sorted_id;
    std::vector<uint> host_is_healthy;

    uint num_leaves = 0;
    uint num_nodes = 0;
    uint num_inner_nodes = 0;
    int lbvh_type = 0;  // 0 vertices, 1 faces, 2 edges
};

}  // namespace tolv
