/*
 * Compiles the device kernels that build, refit and query one bounding volume hierarchy, and
 * records their dispatches on the caller's stream. All methods share the record behind lbvh_data:
 * the kernels write its device buffers, and a few results are copied into its host arrays. A
 * rebuild reduces the primitives to a scene box, derives keys from it, sorts them on the host,
 * then links the nodes on the device. Leaf boxes come next, then the refit, and only then the pair
 * queries. Recorded work runs later, so host copies can be read only after the stream is
 * synchronised.
 */
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"

#include <algorithm>

#include <tbb/parallel_sort.h>

#include "nuvra/log.h"

namespace tolv {

using nuvra::compute::Block;
using nuvra::compute::Buffer;

// Entry check for the public operations; the name passed in only labels the message. log_fatal is
// relied on not to return, because the next statement dereferences the pointer. The method is
// const, yet the record it hands out is writable, since only the pointer belongs to this object.
LbvhData<Buffer> &LBVH::data(const char *operation) const {
    if (!lbvh_data) nuvra::log_fatal("LBVH::{}: the module is not bound to a hierarchy record", operation);
    return *lbvh_data;
}

// Dereferences lbvh_data without a check, so callers must have gone through data() or set the
// pointer themselves. The views are passed by position: reordering them here or in LbvhTreeViews
// would bind kernels to the wrong buffers.
LbvhTreeViews LBVH::tree_views() const {
    const LbvhData<Buffer> &d = *lbvh_data;
    return LbvhTreeViews{d.sa_primitive_center.view(), d.sa_block_aabb.view(), d.sa_morton_key.view(),
                         d.sa_sorted_morton_key.view(), d.sa_sorted_id.view(), d.sa_parent.view(),
                         d.sa_children.view(), d.sa_node_primitive.view(), d.sa_node_aabb.view(),
                         d.sa_is_healthy.view(), d.sa_num_leaves.view()};
}

// Releases in the exact reverse of the declaration order in the class. Both the destructor and the
// self-test rely on this list being complete, so a newly added kernel needs a line here too.
void LBVH::release_kernels() noexcept {
    shader_test_tree.release();
    shader_query_ef.release();
    shader_query_ee.release();
    shader_query_vf.release();
    shader_fill_uint.release();
    shader_refit.release();
    shader_reset_internal_aabb.release();
    shader_face_leaf_aabb.release();
    shader_edge_leaf_aabb.release();
    shader_vert_leaf_aabb.release();
    shader_check_health.release();
    shader_build_inner_nodes.release();
    shader_setup_leaves.release();
    shader_morton_keys.release();
    shader_reset_tree.release();
    shader_reduce_blocks_atomic.release();
    shader_reduce_blocks.release();
    shader_face_block_aabb.release();
    shader_edge_block_aabb.release();
    shader_vert_block_aabb.release();
}

void LBVH::compile(AsyncCompiler &compiler) {
    // Called only for its check; the result is dropped. It must come first because build_kernels
    // takes its views from the record unchecked.
    data("compile");
    build_kernels(compiler.device);
}

// The lambdas capture the views by value, since the kernels outlive this call. Each kernel that
// captures a view stays tied to the buffers the record held at this moment, so replacing those
// buffers means building the kernels again.
void LBVH::build_kernels(const Device &device) {
    const LbvhTreeViews v = tree_views();

    shader_reduce_blocks = device.compile_block([v](Block &b) { lbvh_reduce_blocks(b, v); });
    shader_reduce_blocks_atomic = device.compile_block([v](Block &b) { lbvh_reduce_blocks_atomic(b, v); });
    shader_vert_block_aabb = device.compile_block([v](Block &b, View<float3> positions) {
        lbvh_block_aabb_reduce(b, v, [&](uint t) { return lbvh_vert_center_box(positions[t]); });
    });
    shader_edge_block_aabb = device.compile_block([v](Block &b, View<float3> positions, View<uint2> edges) {
        lbvh_block_aabb_reduce(b, v, [&](uint t) {
            const uint2 e = edges[t];
            return lbvh_edge_center_box(positions[e.x], positions[e.y]);
        });
    });
    shader_face_block_aabb = device.compile_block([v](Block &b, View<float3> positions, View<uint3> faces) {
        lbvh_block_aabb_reduce(b, v, [&](uint t) {
            const uint3 f = faces[t];
            return lbvh_face_center_box(positions[f.x], positions[f.y], positions[f.z]);
        });
    });
    shader_reset_tree = device.compile([v](uint t) { lbvh_reset_tree(t, v); });
    shader_morton_keys = device.compile([v](uint t) { lbvh_morton_key(t, v); });
    shader_setup_leaves = device.compile([v](uint r) { lbvh_setup_leaf(r, v); });
    shader_build_inner_nodes = device.compile([v](uint i) { lbvh_build_inner_node(i, v); });
    shader_check_health = device.compile([v](uint i) { lbvh_check_health(i, v); });

    // Captured as a view, not as a number: the kernels read element 0 when they run. The leaf
    // count must therefore be uploaded to sa_num_leaves before the first dispatch, but not before
    // compilation.
    const View<uint> num_leaves = v.num_leaves;
    shader_vert_leaf_aabb = device.compile([num_leaves](uint t, View<uint> sorted_id, View<LbvhNodeBox> node_aabb,
                                                        View<float3> start, View<float3> end, View<float> margin) {
        lbvh_vert_leaf_box(t, sorted_id, node_aabb, start, end, margin, num_leaves[0]);
    });
    shader_edge_leaf_aabb =
        device.compile([num_leaves](uint t, View<uint> sorted_id, View<LbvhNodeBox> node_aabb, View<float3> start,
                                    View<float3> end, View<uint2> edges, View<float> margin) {
            lbvh_edge_leaf_box(t, sorted_id, node_aabb, start, end, edges, margin, num_leaves[0]);
        });
    shader_face_leaf_aabb =
        device.compile([num_leaves](uint t, View<uint> sorted_id, View<LbvhNodeBox> node_aabb, View<float3> start,
                                    View<float3> end, View<uint3> faces, View<float> margin) {
            lbvh_face_leaf_box(t, sorted_id, node_aabb, start, end, faces, margin, num_leaves[0]);
        });
    shader_reset_internal_aabb =
        device.compile([](uint t, View<LbvhNodeBox> node_aabb) { lbvh_reset_internal_box(t, node_aabb); });
    // The box buffer arrives as an argument, while the links, leaf count and health flag come from
    // the captured views. Passing another box buffer therefore still walks this record's tree.
    shader_refit = device.compile([v](uint t, View<LbvhNodeBox> node_aabb) {
        lbvh_refit_from_leaf(t, node_aabb, v.num_leaves[0], v.parent, v.children, v.is_healthy);
    });
    shader_fill_uint = device.compile([](uint t, View<uint> x) { x[t] = 0u; });

    shader_query_vf = device.compile([num_leaves](uint t, View<LbvhNodeBox> node_aabb, View<uint2> children,
                                                  View<uint> node_primitive, View<float3> start, View<float3> end,
                                                  View<uint> counter, View<uint> pairs, View<uint> is_healthy,
                                                  View<float> margin_a, View<float> margin_b, uint capacity,
                                                  View<VertexProperty> prop, View<uint3> faces) {
        // Packs the separate arguments into the read-only tree the traversal expects. The boxes,
        // children and node primitives must come from the same tree as the captured leaf count.
        const LbvhTreeRead tree{node_aabb, children, node_primitive, num_leaves[0]};
        lbvh_query_vf(t, tree, start, end, LbvhPairSink{counter, pairs, capacity}, is_healthy, margin_a, margin_b,
                      prop, faces);
    });
    shader_query_ee = device.compile([num_leaves](uint t, View<LbvhNodeBox> node_aabb, View<uint2> children,
                                                  View<uint> node_primitive, View<float3> start, View<float3> end,
                                                  View<uint2> edges, View<uint> counter, View<uint> pairs,
                                                  View<uint> is_healthy, View<float> margin_a, View<float> margin_b,
                                                  uint capacity, View<VertexProperty> prop) {
        const LbvhTreeRead tree{node_aabb, children, node_primitive, num_leaves[0]};
        // The edge-edge and edge-face queries share one traversal, selected by the template flag.
        // Only this instantiation is handed vertex properties, so only here can pairs within one
        // affine body be left out.
        lbvh_query_edge<true>(t, tree, start, end, edges, LbvhPairSink{counter, pairs, capacity}, is_healthy,
                              margin_a, margin_b, prop);
    });
    shader_query_ef = device.compile([num_leaves](uint t, View<LbvhNodeBox> node_aabb, View<uint2> children,
                                                  View<uint> node_primitive, View<float3> start, View<float3> end,
                                                  View<uint2> edges, View<uint> counter, View<uint> pairs,
                                                  View<uint> is_healthy, View<float> margin_a, View<float> margin_b,
                                                  uint capacity) {
        const LbvhTreeRead tree{node_aabb, children, node_primitive, num_leaves[0]};
        lbvh_query_edge<false>(t, tree, start, end, edges, LbvhPairSink{counter, pairs, capacity}, is_healthy,
                               margin_a, margin_b);
    });
}

// ---------------------------------------------------------------------------------------
// Scene box

void LBVH::reduce_second_level(Stream &stream, uint num_blocks) {
    // The block count decides the kernel: 65,280 primitives make 255 blocks and take the plain
    // one, while 65,281 make 256 and take the atomic one. The first level must already be recorded
    // on the same stream, as this step combines its boxes.
    if (num_blocks <= 255) stream << shader_reduce_blocks().dispatch(num_blocks);
    else stream << shader_reduce_blocks_atomic().dispatch(num_blocks);
}

namespace {
// The first level writes one box per block into sa_block_aabb, which is sized for the
// tree's leaves: the primitive count must be the tree's.
void check_primitive_count(const char *operation, const LbvhData<Buffer> &d, size_t count) {
    // A mismatch in either direction is fatal. For example, a 300-leaf tree has room for 2 block
    // boxes, while 600 primitives would write 3.
    if (count != d.num_leaves)
        nuvra::log_fatal("LBVH::{}: {} primitives given for a {}-tree of {} leaves", operation, count,
                         lbvh_type_name(d.lbvh_type), d.num_leaves);
}
// Rounds up, so a partly filled last block still counts: 256 gives 1, 257 gives 2, and 0 gives 0.
// It must agree with the size of sa_block_aabb in allocate_lbvh_data.
uint block_count(size_t n) { return uint((n + 255) / 256); }
}  // namespace

void LBVH::reduce_face_aabb(Stream &stream, View<float3> positions, View<uint3> faces) {
    const LbvhData<Buffer> &d = data("reduce_face_aabb");
    // Returns before the count check, because an empty tree has no block buffer to write to; faces
    // passed to such a tree are ignored.
    if (d.num_leaves == 0) return;
    check_primitive_count("reduce_face_aabb", d, faces.size());
    stream << shader_face_block_aabb(positions, faces).dispatch(uint(faces.size()));
    reduce_second_level(stream, block_count(faces.size()));
}

void LBVH::reduce_edge_aabb(Stream &stream, View<float3> positions, View<uint2> edges) {
    const LbvhData<Buffer> &d = data("reduce_edge_aabb");
    if (d.num_leaves == 0) return;
    check_primitive_count("reduce_edge_aabb", d, edges.size());
    // Dispatched over primitives, not blocks; the block size of the kernel groups them. The second
    // level that follows is dispatched over the blocks.
    stream << shader_edge_block_aabb(positions, edges).dispatch(uint(edges.size()));
    reduce_second_level(stream, block_count(edges.size()));
}

void LBVH::reduce_vert_aabb(Stream &stream, View<float3> positions) {
    const LbvhData<Buffer> &d = data("reduce_vert_aabb");
    // Tested before the empty-tree return, so it applies to an empty tree as well. The largest
    // accepted count, 65,536, fills exactly 256 blocks. The face and edge versions have no such
    // limit.
    if (positions.size() > 65536) nuvra::log_fatal("Buffer size out of reduce range");
    if (d.num_leaves == 0) return;
    check_primitive_count("reduce_vert_aabb", d, positions.size());
    stream << shader_vert_block_aabb(positions).dispatch(uint(positions.size()));
    reduce_second_level(stream, block_count(positions.size()));
}

// ---------------------------------------------------------------------------------------
// Tree construction

void LBVH::construct_tree(Stream &stream) {
    LbvhData<Buffer> &d = data("construct_tree");
    const uint n = d.num_leaves;
    if (n == 0) return;
    // The scene box must have been reduced earlier on this stream, since the keys are taken from
    // centres normalised into it. The ids are downloaded with the keys because the host sort
    // permutes them in place.
    stream << shader_reset_tree().dispatch(d.num_nodes) << shader_morton_keys().dispatch(n)
           << d.sa_morton_key.copy_to(d.host_morton_key.data()) << d.sa_sorted_id.copy_to(d.host_sorted_id.data())
           << nuvra::compute::synchronize();
    // The sort below reads the downloaded arrays on the host, so the copies must have finished by
    // this point. This is the one wait in a rebuild.
    stream.synchronize();

    // Keys are unique (index in the low word), so any correct sort gives the same order;
    // the parallel sort keeps the rebuild of large trees off a single core.
    const std::vector<ulong> &keys = d.host_morton_key;
    // Only the ids move; the keys stay in primitive order and are looked up through them. With
    // keys 30, 10, 20 for primitives 0, 1, 2 the ids become 1, 2, 0. Each id must be below n, as
    // it indexes the keys.
    tbb::parallel_sort(d.host_sorted_id.begin(), d.host_sorted_id.begin() + n,
                       [&keys](uint a, uint b) { return keys[a] < keys[b]; });

    // The sorted ids go up first, since the leaves are set up from them and the inner nodes are
    // built over the leaves' sorted keys. The health check follows the links it examines. Its flag
    // reaches the host only when the stream gets this far, so it cannot be tested on return.
    stream << d.sa_sorted_id.copy_from(d.host_sorted_id.data()) << shader_setup_leaves().dispatch(n)
           << shader_build_inner_nodes().dispatch(d.num_inner_nodes)
           << shader_check_health().dispatch(d.num_inner_nodes)
           << d.sa_is_healthy.copy_to(d.host_is_healthy.data());
}

// ---------------------------------------------------------------------------------------
// Leaf boxes and refit

void LBVH::check_leaf_inputs(const char *operation, size_t primitives, size_t start, size_t end) const {
    // Relies on the caller having passed data() already. Margin lengths and the vertex indices
    // inside the primitives are not examined here.
    const LbvhData<Buffer> &d = *lbvh_data;
    check_primitive_count(operation, d, primitives);
    if (start != end)
        nuvra::log_fatal("LBVH::{}: start positions ({}) and end positions ({}) differ in length", operation, start,
                         end);
}

void LBVH::update_vert_leaf_aabb(Stream &stream, View<float> margin, View<float3> start, View<float3> end) {
    LbvhData<Buffer> &d = data("update_vert_leaf_aabb");
    if (d.num_leaves == 0) return;
    // For vertices the positions are the primitives, so the start length serves as both counts and
    // must equal the number of leaves.
    check_leaf_inputs("update_vert_leaf_aabb", start.size(), start.size(), end.size());
    stream << shader_vert_leaf_aabb(d.sa_sorted_id.view(), d.sa_node_aabb.view(), start, end, margin)
                  .dispatch(uint(start.size()));
}

void LBVH::update_edge_leaf_aabb(Stream &stream, View<float> margin, View<float3> start, View<float3> end,
                                 View<uint2> edges) {
    LbvhData<Buffer> &d = data("update_edge_leaf_aabb");
    if (d.num_leaves == 0) return;
    // Here the edge list must match the leaves, while the position arrays may have a different
    // length because edges index into them; they only have to match each other.
    check_leaf_inputs("update_edge_leaf_aabb", edges.size(), start.size(), end.size());
    stream << shader_edge_leaf_aabb(d.sa_sorted_id.view(), d.sa_node_aabb.view(), start, end, edges, margin)
                  .dispatch(uint(edges.size()));
}

void LBVH::update_face_leaf_aabb(Stream &stream, View<float> margin, View<float3> start, View<float3> end,
                                 View<uint3> faces) {
    LbvhData<Buffer> &d = data("update_face_leaf_aabb");
    if (d.num_leaves == 0) return;
    check_leaf_inputs("update_face_leaf_aabb", faces.size(), start.size(), end.size());
    // Faces are given in primitive order; the sorted ids passed along let the kernel find which
    // face belongs to each leaf. The boxes are therefore stale once construct_tree has reordered
    // the leaves.
    stream << shader_face_leaf_aabb(d.sa_sorted_id.view(), d.sa_node_aabb.view(), start, end, faces, margin)
                  .dispatch(uint(faces.size()));
}

void LBVH::refit(Stream &stream) {
    LbvhData<Buffer> &d = data("refit");
    if (d.num_leaves == 0) return;
    // Internal boxes are reset before any leaf starts its climb, so this order must hold. With 8
    // leaves that is 7 resets, then 8 climbs. The flag is downloaded again because the refit
    // kernel is also given the health buffer.
    stream << shader_reset_internal_aabb(d.sa_node_aabb.view()).dispatch(d.num_inner_nodes)
           << shader_refit(d.sa_node_aabb.view()).dispatch(d.num_leaves)
           << d.sa_is_healthy.copy_to(d.host_is_healthy.data());
}

// ---------------------------------------------------------------------------------------
// Queries

void LBVH::broad_phase_query_vf(Stream &stream, View<float3> start, View<float3> end, View<uint> counter,
                                View<uint> pairs, View<float> margin_a, View<float> margin_b,
                                View<VertexProperty> prop, View<uint3> faces) {
    LbvhData<Buffer> &d = data("broad_phase_query_vf");
    // Returning here leaves the counter as it was. It is not cleared on the normal path either, so
    // the caller zeroes it when a new list starts.
    if (d.num_leaves == 0 || start.empty()) return;
    // An empty prop turns the body filter off, and the face list then goes unchecked and may be
    // empty too. With properties, 100 vertices against an 8-leaf tree need at least 100 properties
    // and 8 faces.
    if (!prop.empty() && (prop.size() < start.size() || faces.size() < d.num_leaves))
        nuvra::log_fatal("LBVH::broad_phase_query_vf: {} vertex properties for {} vertices, {} faces for {} leaves",
                         prop.size(), start.size(), faces.size(), d.num_leaves);
    // Each pair takes two words, so the capacity is half the buffer length: 200 words hold 100
    // pairs, and an odd last word is left over.
    stream << shader_query_vf(d.sa_node_aabb.view(), d.sa_children.view(), d.sa_node_primitive.view(), start, end,
                              counter, pairs, d.sa_is_healthy.view(), margin_a, margin_b, uint(pairs.size() / 2),
                              prop, faces)
                  .dispatch(uint(start.size()));
}

void LBVH::broad_phase_query_ee(Stream &stream, View<float3> start, View<float3> end, View<uint2> edges,
                                View<uint> counter, View<uint> pairs, View<float> margin_a, View<float> margin_b,
                                View<VertexProperty> prop) {
    LbvhData<Buffer> &d = data("broad_phase_query_ee");
    if (d.num_leaves == 0 || edges.empty()) return;
    // Compared with the number of vertices rather than edges, because properties are looked up per
    // vertex.
    if (!prop.empty() && prop.size() < start.size())
        nuvra::log_fatal("LBVH::broad_phase_query_ee: {} vertex properties for {} vertices", prop.size(),
                         start.size());
    stream << shader_query_ee(d.sa_node_aabb.view(), d.sa_children.view(), d.sa_node_primitive.view(), start, end,
                              edges, counter, pairs, d.sa_is_healthy.view(), margin_a, margin_b,
                              uint(pairs.size() / 2), prop)
                  .dispatch(uint(edges.size()));
}

void LBVH::broad_phase_query_ef(Stream &stream, View<float3> start, View<float3> end, View<uint2> edges,
                                View<uint> counter, View<uint> pairs, View<float> margin_a, View<float> margin_b) {
    LbvhData<Buffer> &d = data("broad_phase_query_ef");
    if (d.num_leaves == 0 || edges.empty()) return;
    // Takes no vertex properties, so pairs within one affine body stay in the result.
    stream << shader_query_ef(d.sa_node_aabb.view(), d.sa_children.view(), d.sa_node_primitive.view(), start, end,
                              edges, counter, pairs, d.sa_is_healthy.view(), margin_a, margin_b,
                              uint(pairs.size() / 2))
                  .dispatch(uint(edges.size()));
}

void LBVH::assert_healthy() const {
    const LbvhData<Buffer> &d = data("assert_healthy");
    // A record that was never allocated has an empty array and fails here without touching
    // front(). Allocation stores 0 for a tree with primitives, so it fails until a build or refit
    // has been downloaded, whereas an empty tree starts at 1 and passes.
    if (d.host_is_healthy.empty() || d.host_is_healthy.front() != 1u)
        nuvra::log_fatal("Assertion 'lbvh_data->host_is_healthy.front() == 1' failed: LBVH is unhealthy");
}

// ---------------------------------------------------------------------------------------
// Self-test

void LBVH::test_build_and_print(Device &device, Stream &stream) {
    LbvhData<Buffer> *const own = lbvh_data;
    // One query kernel stands for the whole set, since build_kernels creates them together. It
    // must be read before compile replaces the module's kernels below.
    const bool was_compiled = shader_query_vf.valid();
    {
        LbvhData<Buffer> local;
        allocate_lbvh_data(local, device, 8, 0);
        const uint n = 8;
        stream << local.sa_num_leaves.copy_from(&n);
        // Has to precede compile, which binds the kernels to whatever record lbvh_data points to.
        lbvh_data = &local;
        AsyncCompiler compiler(device);
        compile(compiler);

        const LbvhTreeViews v = tree_views();
        shader_test_tree = device.compile([v](uint i) {
            const float c = float(i) / 10.0f;
            // Stands in for the key sort: the centres rise from (0, 0, 0) to (0.7, 0.7, 0.7) with
            // i, so the keys are already in ascending order and go straight into the sorted array.
            v.sorted_morton_key[i] = morton_key_64(float3(c, c, c), i);
            // Eight leaves follow seven internal nodes, so leaf i is node 7 + i and the leaves
            // occupy nodes 7 to 14. A leaf names its primitive twice.
            v.children[7 + i] = uint2(i, i);
        });
        // The reset gives the root its parent entry; the build writes every other one.
        stream << shader_reset_tree().dispatch(15) << shader_test_tree().dispatch(8)
               << shader_build_inner_nodes().dispatch(7);
        std::vector<uint> parent(15);
        std::vector<uint2> children(15);
        stream << local.sa_parent.copy_to(parent.data()) << local.sa_children.copy_to(children.data())
               << nuvra::compute::synchronize();
        // The logging below reads the two host vectors, so both downloads must be complete first.
        stream.synchronize();
        for (uint i = 0; i < 15; ++i) nuvra::log_info("parrent of {} = {}", i, parent[i]);
        for (uint i = 0; i < 15; ++i) nuvra::log_info("children of {} = {}", i, children[i]);
        // The kernels must not outlive the local record they bind.
        release_kernels();
    }
    lbvh_data = own;
    // The module's earlier kernels were replaced by the test's, so they are built anew against its
    // own record. If it had no kernels or no record before, it is left without kernels.
    if (own && was_compiled) build_kernels(device);
}

}  // namespace tolv
