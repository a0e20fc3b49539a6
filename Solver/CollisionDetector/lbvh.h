#pragma once
// The bounding volume hierarchy module: it owns the kernels that build, refit and
// query one tree; the tree's buffers live in the LbvhData record it points to.
#include "Solver/CollisionDetector/lbvh_data.h"
#include "Solver/Core/float_n.h"
#include "nuvra/runtime.h"

namespace tolv {

class LBVH {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    LBVH() = default;
    LBVH(const LBVH &) = delete;
    LBVH &operator=(const LBVH &) = delete;

    // The record this module's kernels bind; set by setup before the kernels are built.
    LbvhData<nuvra::compute::Buffer> *lbvh_data = nullptr;

    Shader<View<float3>> shader_vert_block_aabb;
    Shader<View<float3>, View<uint2>> shader_edge_block_aabb;
    Shader<View<float3>, View<uint3>> shader_face_block_aabb;
    Shader<> shader_reduce_blocks;
    Shader<> shader_reduce_blocks_atomic;
    Shader<> shader_reset_tree;
    Shader<> shader_morton_keys;
    Shader<> shader_setup_leaves;
    Shader<> shader_build_inner_nodes;
    Shader<> shader_check_health;
    Shader<View<float3>, View<float3>, View<float>> shader_vert_leaf_aabb;
    Shader<View<float3>, View<float3>, View<uint2>, View<float>> shader_edge_leaf_aabb;
    Shader<View<float3>, View<float3>, View<uint3>, View<float>> shader_face_leaf_aabb;
    Shader<> shader_reset_internal_aabb;
    Shader<> shader_refit;
    Shader<View<uint>> shader_fill_uint;
    Shader<View<uint>, View<uint>, uint> shader_query_vf;
    Shader<View<uint>, View<uint>, uint> shader_query_ee;
    Shader<View<uint>, View<uint>, uint> shader_query_ef;
    Shader<> shader_test_tree;
};

}  // namespace tolv
