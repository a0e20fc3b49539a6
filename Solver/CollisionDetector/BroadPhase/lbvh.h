#pragma once
// The bounding volume hierarchy module: it owns the kernels that build, refit and
// query one tree; the tree's buffers live in the LbvhData record it points to.
//
// Per frame: reduce_*_aabb (scene box) then construct_tree. Per query pass: an
// update_*_leaf_aabb, then refit, then the broad_phase_query_* operations, which append
// candidate pairs to a list through a counter word (every candidate is counted, only
// those below the list's capacity are stored). Every operation records its work on the
// given stream. A tree of no primitives has no buffers; its operations do nothing and
// its queries find no candidates.
#include "Solver/CollisionDetector/BroadPhase/lbvh_data.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh_kernels.h"
#include "Solver/Core/float_n.h"
#include "Solver/Utils/async_compiler.h"
#include "nuvra/runtime.h"

namespace tolv {

class LBVH {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;
    using Stream = nuvra::compute::Stream;
    using Device = nuvra::compute::Device;

    LBVH() = default;
    LBVH(const LBVH &) = delete;
    LBVH &operator=(const LBVH &) = delete;
    // Kernels last built first.
    ~LBVH() { release_kernels(); }

    // The record this module's kernels bind; set by setup before the kernels are built.
    LbvhData<nuvra::compute::Buffer> *lbvh_data = nullptr;

    // Scene box (first level per primitive kind, second level) and tree build.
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
    // Leaf boxes: sorted ids, node boxes, start positions, end positions, [primitives,] margin.
    Shader<View<uint>, View<LbvhNodeBox>, View<float3>, View<float3>, View<float>> shader_vert_leaf_aabb;
    Shader<View<uint>, View<LbvhNodeBox>, View<float3>, View<float3>, View<uint2>, View<float>> shader_edge_leaf_aabb;
    Shader<View<uint>, View<LbvhNodeBox>, View<float3>, View<float3>, View<uint3>, View<float>> shader_face_leaf_aabb;
    Shader<View<LbvhNodeBox>> shader_reset_internal_aabb;
    Shader<View<LbvhNodeBox>> shader_refit;
    Shader<View<uint>> shader_fill_uint;
    // Queries: node boxes, children, node primitives, start, end, [edges,] counter word,
    // pair list, health flag, margin A, margin B, capacity in pairs[, vertex properties[, faces]].
    Shader<View<LbvhNodeBox>, View<uint2>, View<uint>, View<float3>, View<float3>, View<uint>, View<uint>, View<uint>,
           View<float>, View<float>, uint, View<VertexProperty>, View<uint3>>
        shader_query_vf;
    Shader<View<LbvhNodeBox>, View<uint2>, View<uint>, View<float3>, View<float3>, View<uint2>, View<uint>, View<uint>,
           View<uint>, View<float>, View<float>, uint, View<VertexProperty>>
        shader_query_ee;
    Shader<View<LbvhNodeBox>, View<uint2>, View<uint>, View<float3>, View<float3>, View<uint2>, View<uint>, View<uint>,
           View<uint>, View<float>, View<float>, uint>
        shader_query_ef;
    // The self-test's key and leaf writer.
    Shader<> shader_test_tree;

    // Builds every kernel on the compiler's device, bound to the buffers of *lbvh_data.
    void compile(AsyncCompiler &compiler);

    // Centres and the scene box of the primitives at the given positions.
    void reduce_face_aabb(Stream &stream, View<float3> positions, View<uint3> faces);
    void reduce_edge_aabb(Stream &stream, View<float3> positions, View<uint2> edges);
    void reduce_vert_aabb(Stream &stream, View<float3> positions);
    // Keys, host sort, leaves, internal nodes and health check. Waits for the stream once
    // (for the keys); host_is_healthy is current after the stream's next synchronisation.
    void construct_tree(Stream &stream);

    // Leaf boxes swept from start to end positions, grown by the first vertex's margin.
    void update_vert_leaf_aabb(Stream &stream, View<float> margin, View<float3> start, View<float3> end);
    void update_edge_leaf_aabb(Stream &stream, View<float> margin, View<float3> start, View<float3> end,
                               View<uint2> edges);
    void update_face_leaf_aabb(Stream &stream, View<float> margin, View<float3> start, View<float3> end,
                               View<uint3> faces);
    // Internal boxes bottom-up from the leaf boxes; consumes the leaves' ready flags, so
    // it needs fresh leaf boxes before every call. Downloads the health flag.
    void refit(Stream &stream);

    // Candidate pairs (query primitive, leaf primitive) of boxes grown by
    // margin_a[v] + margin_b[v] (v: the vertex, or the edge's first endpoint). Given the
    // vertex properties (and, for vertex-face, the face list of the tree), pairs within one
    // affine body are left out.
    void broad_phase_query_vf(Stream &stream, View<float3> start, View<float3> end, View<uint> counter,
                              View<uint> pairs, View<float> margin_a, View<float> margin_b,
                              View<VertexProperty> prop = {}, View<uint3> faces = {});
    void broad_phase_query_ee(Stream &stream, View<float3> start, View<float3> end, View<uint2> edges,
                              View<uint> counter, View<uint> pairs, View<float> margin_a, View<float> margin_b,
                              View<VertexProperty> prop = {});
    void broad_phase_query_ef(Stream &stream, View<float3> start, View<float3> end, View<uint2> edges,
                              View<uint> counter, View<uint> pairs, View<float> margin_a, View<float> margin_b);

    // Fatal unless the last downloaded health flag is 1.
    void assert_healthy() const;
    // Self-test: builds the internal nodes of an 8-leaf tree and logs its links. The
    // module is left bound to its own record again afterwards.
    void test_build_and_print(Device &device, Stream &stream);

private:
    void release_kernels() noexcept;
    void build_kernels(const Device &device);
    LbvhTreeViews tree_views() const;
    LbvhData<nuvra::compute::Buffer> &data(const char *operation) const;
    void reduce_second_level(Stream &stream, uint num_blocks);
    void check_leaf_inputs(const char *operation, size_t primitives, size_t start, size_t end) const;
};

}  // namespace tolv
