// PRP device kernels: normals, uint buffer utilities, ray-cast scatter, exact-domain
// filter and the geometric tests they share.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "lbvh_test_util.h"
#include "test_support.h"

using namespace tolv;
using nuvra::compute::BlockOrder;
using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;
using NodeBox = DevicePRPPrecomputeShaders::NodeBox;
template <typename T> using View = nuvra::compute::BufferView<T>;

namespace {

const auto &kOrders = tolv::test::kAllBlockOrders;
// Serves two roles here: the primitive entry of an internal tree node, and a slot that has no
// owner in the offset tiling test.
constexpr uint kNone = 0xFFFFFFFFu;

// A device in one block order and the compiled kernel set.
struct Kernels {
    Device device;
    Stream stream;
    DevicePRPPrecomputeShaders shaders;
    // Members are initialised in declaration order, so device has to stay declared before stream,
    // which is created from it.
    explicit Kernels(BlockOrder order = BlockOrder::Parallel)
        : device(tolv::test::make_cpu_device(order)), stream(device.create_stream()) {
        AsyncCompiler compiler(device);
        MeshData<Buffer> mesh;
        shaders.compile_all(compiler, mesh);
    }
    // An empty vector still gets a one-element buffer, so a kernel can be bound to it, but nothing
    // is copied into that element. The upload is only put on the stream; a kernel sent to the same
    // stream afterwards is expected to see the data.
    template <typename T> Buffer<T> up(const std::vector<T> &host) {
        Buffer<T> b = device.create_buffer<T>(std::max<size_t>(host.size(), 1));
        if (!host.empty()) stream << b.view(0, host.size()).copy_from(host.data());
        return b;
    }
    // Waits for the stream after the copy, so the returned vector is filled and the commands
    // queued before it have taken effect. With n = 0 it returns an empty vector without touching
    // the stream, which also means it does not wait.
    template <typename T> std::vector<T> down(const Buffer<T> &b, size_t n) {
        std::vector<T> host(n);
        if (n) stream << b.view(0, n).copy_to(host.data()) << nuvra::compute::synchronize();
        return host;
    }
};

// ---- Kernel set ------------------------------------------------------------------------

TEST(PrpKernelSet, CompileAllBuildsOnceAndSetsTheFlag) {
    Kernels k;
    const DevicePRPPrecomputeShaders &s = k.shaders;
    EXPECT_TRUE(s.compiled);
    // The fixed size guards the list in both directions: an entry too many does not compile, and
    // an entry too few leaves a trailing false that the loop below reports by slot number.
    const bool slots[35] = {bool(s.compute_face_normals),
                            bool(s.compute_edge_normals),
                            bool(s.compute_vert_normals),
                            bool(s.clear_uint_buffer),
                            bool(s.fill_uint_buffer),
                            bool(s.copy_uint_buffer),
                            bool(s.allocate_offsets_atomic),
                            bool(s.raycast_VF),
                            bool(s.raycast_EE),
                            bool(s.raycast_FV),
                            bool(s.clear_root_coverage_rows),
                            bool(s.clear_combo_summaries),
                            bool(s.device_summary),
                            bool(s.indexed_exact_filter),
                            bool(s.init_union_find_parents),
                            bool(s.resolve_union_find_roots),
                            bool(s.update_union_find_convergence),
                            bool(s.reset_cluster_roots),
                            bool(s.reset_task_selection),
                            bool(s.accumulate_cluster_roots),
                            bool(s.assign_root_dense_ids),
                            bool(s.mark_root_coverage),
                            bool(s.count_root_coverage),
                            bool(s.compute_root_canonical_keys),
                            bool(s.select_task_roots_pass),
                            bool(s.write_selected_roots),
                            bool(s.mark_selected_cluster_hits),
                            bool(s.gather_touched_row_counts),
                            bool(s.scatter_touched_row_prefix),
                            bool(s.reset_touched_fill_counts),
                            bool(s.keyed_csr_hash_count),
                            bool(s.keyed_csr_hash_fill),
                            bool(s.union_product_adjacency),
                            bool(s.union_solid_interior_adjacency),
                            bool(s.find_solid_interior_partners)};
    for (uint i = 0; i < 35; ++i) EXPECT_TRUE(slots[i]) << "slot " << i;
    // Counting the shaders on the device as well shows that the 35 slots do not share shaders and
    // that compile_all leaves no extra one alive.
    const size_t live = k.device.impl()->live_shaders();
    EXPECT_EQ(live, 35u);
    AsyncCompiler compiler(k.device);
    MeshData<Buffer> mesh;
    // A second call on a compiled set must leave the number of live shaders as it was, and the
    // slots must still hold usable kernels.
    k.shaders.compile_all(compiler, mesh);
    EXPECT_EQ(k.device.impl()->live_shaders(), live);
    EXPECT_TRUE(k.shaders.raycast_VF);
}

// ---- Normals ---------------------------------------------------------------------------

// CSR of per-element lists: n + 1 absolute begins, then the lists.
std::vector<uint> csr_of(const std::vector<std::vector<uint>> &lists) {
    // The begins index into the same array that holds the lists, so the first one is n + 1. For
    // {{0, 1}, {0}, {2}, {}, {0, 3}} the result is 6 8 9 10 10 12 followed by 0 1 0 2 0 3. The
    // empty list shows as two equal begins, and the last begin is the total length.
    std::vector<uint> out;
    uint pos = uint(lists.size() + 1);
    for (const auto &l : lists) {
        out.push_back(pos);
        pos += uint(l.size());
    }
    out.push_back(pos);
    for (const auto &l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
}

// Compares the squared length, so vectors up to a length of 1e-10 count as zero. Returning zero
// avoids the division by zero that a degenerate face or a cancelled sum would cause.
std::array<double, 3> unit_or_zero_ref(std::array<double, 3> n) {
    const double l2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    if (l2 <= 1e-20) return {0, 0, 0};
    const double l = std::sqrt(l2);
    return {n[0] / l, n[1] / l, n[2] / l};
}

void expect_near3(const float3 &a, const std::array<double, 3> &b, const char *what, uint i) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 1e-6) << what << " " << i << " component " << c;
}

// Rebuilds the normals on the host in double and compares them with the kernels under each block
// order. Face normals are unit cross products, negated for a reversed object; edge and vertex
// normals are the area-weighted sums of those, made unit length again or left at zero.
TEST(PrpNormals, FaceEdgeAndVertexNormalsMatchADoubleReference) {
    // Vertices 0-3 two triangles of opposite objects, 4-5 with 1 a degenerate triangle,
    // 6-8 a tilted triangle, 9 isolated.
    const std::vector<float3> x{{0, 0, 0}, {1, 0, 0},    {0, 1, 0},    {1, 1, 0},       {2, 0, 0},
                                {3, 0, 0}, {0.2f, 0, 1}, {1, 0.3f, 2}, {0.1f, 1, 1.5f}, {5, 5, 5}};
    // Faces 0 and 1 are both wound to give +z, so the opposite normal of face 1 comes purely from
    // its object's orientation. Face 2 has its three vertices on the x axis, which makes its cross
    // product zero.
    const std::vector<uint3> faces{{0, 1, 2}, {1, 3, 2}, {1, 4, 5}, {6, 7, 8}};
    const std::vector<uint> face_mesh{0, 1, 1, 2};
    // Indexed by object, not by face: a face reaches its entry through face_mesh. The value 7
    // checks that the kernel tests for non-zero and does not compare with 1.
    const std::vector<uint> orientation{0, 7, 0};  // object 1 reversed (any non-zero value)
    // The weights are not the true areas: degenerate face 2 has 0.3, for instance. A kernel that
    // derived the area from the positions would therefore not match the reference.
    const std::vector<float> area{0.5f, 0.5f, 0.3f, 0.8f};
    // Edge 0 between the two opposite triangles (equal weights cancel), 1 on one face,
    // 2 on the degenerate face, 3 on none, 4 on the two non-cancelling faces 0 and 3.
    const std::vector<std::vector<uint>> edge_faces{{0, 1}, {0}, {2}, {}, {0, 3}};
    // Derived from the faces, so it cannot disagree with them. Vertex 9 is in no face and keeps an
    // empty list.
    std::vector<std::vector<uint>> vert_faces(x.size());
    for (uint f = 0; f < faces.size(); ++f)
        for (uint v : {faces[f].x, faces[f].y, faces[f].z}) vert_faces[v].push_back(f);

    // Reference in double.
    std::vector<std::array<double, 3>> fn(faces.size());
    for (uint f = 0; f < faces.size(); ++f) {
        const float3 a = x[faces[f].x], b = x[faces[f].y], c = x[faces[f].z];
        // The coordinates are widened before the subtraction, so the reference does not inherit
        // float rounding in the edge vectors.
        const double e1[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
        const double e2[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
        std::array<double, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
        n = unit_or_zero_ref(n);
        // The sign is applied after normalising, so a degenerate face stays zero whatever the
        // orientation of its object; a negative zero still compares equal to zero.
        const double s = orientation[face_mesh[f]] ? -1.0 : 1.0;
        fn[f] = {s * n[0], s * n[1], s * n[2]};
    }
    // Sums unit normals times area, then normalises. Edge 0 gives 0.5 * (0, 0, 1) + 0.5 * (0, 0,
    // -1), which is zero and is returned as zero instead of NaN.
    auto summed = [&](const std::vector<uint> &list) {
        std::array<double, 3> acc{0, 0, 0};
        for (uint g : list)
            for (int c = 0; c < 3; ++c) acc[c] += fn[g][c] * area[g];
        return unit_or_zero_ref(acc);
    };

    for (BlockOrder order : kOrders) {
        Kernels k(order);
        MeshData<Buffer> mesh;
        SimulationData<Buffer> sim;
        UntanglingData<Buffer> un;
        mesh.sa_faces = k.up(faces);
        mesh.sa_face_mesh_id = k.up(face_mesh);
        mesh.sa_mesh_face_orientation = k.up(orientation);
        mesh.sa_face_area = k.up(area);
        mesh.edge_adj_faces_csr = k.up(csr_of(edge_faces));
        mesh.vert_adj_faces = k.up(csr_of(vert_faces));
        sim.x_iter = k.up(x);
        // The outputs start at 9, a value that no unit or zero normal can have, so an element that
        // a kernel skipped shows up as a mismatch.
        un.face_normals = k.up(std::vector<float3>(faces.size(), float3(9.0f)));
        un.edge_normals = k.up(std::vector<float3>(edge_faces.size(), float3(9.0f)));
        un.vertex_normals = k.up(std::vector<float3>(x.size(), float3(9.0f)));
        // The edge and vertex results depend on the face normals written in the same call, so this
        // also checks that the face kernel's output is visible to the two kernels after it.
        utils::device_compute_normals(k.stream, un, mesh, sim, uint(faces.size()), uint(edge_faces.size()),
                                      uint(x.size()), k.shaders);
        const auto f = k.down(un.face_normals, faces.size());
        const auto e = k.down(un.edge_normals, edge_faces.size());
        const auto v = k.down(un.vertex_normals, x.size());
        for (uint i = 0; i < f.size(); ++i) expect_near3(f[i], fn[i], "face", i);
        for (uint i = 0; i < e.size(); ++i) expect_near3(e[i], summed(edge_faces[i]), "edge", i);
        for (uint i = 0; i < v.size(); ++i) expect_near3(v[i], summed(vert_faces[i]), "vertex", i);
        // The cases the reference must not hide.
        EXPECT_EQ(f[0], float3(0, 0, 1));
        // These exact comparisons hold because the inputs give normals of exactly one unit on the
        // z axis. The 1e-6 tolerance of the loops above would also let through a small residue
        // where a true zero is expected.
        EXPECT_EQ(f[1], float3(0, 0, -1));  // reversed object
        EXPECT_EQ(f[2], float3(0.0f));      // degenerate, also reversed
        EXPECT_EQ(e[0], float3(0.0f));      // opposite normals of equal weight cancel
        EXPECT_EQ(e[3], float3(0.0f));      // no faces
        EXPECT_EQ(v[9], float3(0.0f));
        // The sum for this edge mixes two different directions and weights, 0.5 and 0.8, so a unit
        // length shows that the result was normalised after the sum.
        EXPECT_NEAR(length(e[4]), 1.0f, 1e-6f);
    }
}

// With a face count of zero the face buffers of the mesh are left unset, so the face kernel must
// not be run at all. The edge and vertex kernels still run and have to replace the old values,
// because empty lists mean a zero normal.
TEST(PrpNormals, WithoutFacesOnlyEdgeAndVertexKernelsRunAndWriteZero) {
    Kernels k;
    MeshData<Buffer> mesh;
    SimulationData<Buffer> sim;
    UntanglingData<Buffer> un;
    // Two empty lists give the begins 3 3 3 with no entries after them, so a kernel that reads an
    // entry here would leave the array.
    mesh.edge_adj_faces_csr = k.up(csr_of({{}, {}}));
    mesh.vert_adj_faces = k.up(csr_of({{}, {}, {}}));
    sim.x_iter = k.up(std::vector<float3>(3, float3(1.0f)));
    un.face_normals = k.up(std::vector<float3>(1, float3(9.0f)));
    un.edge_normals = k.up(std::vector<float3>(2, float3(9.0f)));
    un.vertex_normals = k.up(std::vector<float3>(3, float3(9.0f)));
    utils::device_compute_normals(k.stream, un, mesh, sim, 0, 2, 3, k.shaders);
    // The old 9 must survive, which shows that no face thread wrote to the buffer.
    EXPECT_EQ(k.down(un.face_normals, 1)[0], float3(9.0f));
    for (const float3 &n : k.down(un.edge_normals, 2)) EXPECT_EQ(n, float3(0.0f));
    for (const float3 &n : k.down(un.vertex_normals, 3)) EXPECT_EQ(n, float3(0.0f));
}

// ---- Buffer utilities --------------------------------------------------------------------

TEST(PrpBufferKernels, ClearFillAndCopyTouchOnlyTheirRange) {
    Kernels k;
    Buffer<uint> a = k.up(std::vector<uint>{1, 2, 3, 4, 5, 6});
    Buffer<uint> b = k.up(std::vector<uint>(6, 77u));
    // The view starts at element 1, so thread 0 has to land on element 1 and the elements on both
    // sides stay unchanged.
    k.stream << k.shaders.clear_uint_buffer(a.view(1, 2)).dispatch(2);
    EXPECT_EQ(k.down(a, 6), (std::vector<uint>{1, 0, 0, 4, 5, 6}));
    // The view covers three elements but two threads run, so the last element keeps its 6. The
    // size of the dispatch, not of the view, sets how much is filled.
    k.stream << k.shaders.fill_uint_buffer(a.view(3, 3), 9u).dispatch(2);
    EXPECT_EQ(k.down(a, 6), (std::vector<uint>{1, 0, 0, 9, 9, 6}));
    // Far more threads run than either buffer has elements, so the count argument 4 must stop the
    // rest. Elements 4 and 5 of the target keep 77.
    k.stream << k.shaders.copy_uint_buffer(a.view(), b.view(), 4u).dispatch(256);
    EXPECT_EQ(k.down(b, 6), (std::vector<uint>{1, 0, 0, 9, 77, 77}));
}

// The start offset given to each element, and the value of the shared counter after the dispatch.
struct OffsetsResult {
    std::vector<uint> offsets;
    uint counter;
};
// Runs the kernel once, one thread per count, and returns what it wrote. The counter starts at
// counter_start, so the offsets begin there and the final counter is that start plus the sum of
// the counts.
OffsetsResult allocate_offsets(BlockOrder order, const std::vector<uint> &counts, uint counter_start) {
    Kernels k(order);
    Buffer<uint> c = k.up(counts);
    Buffer<uint> o = k.up(std::vector<uint>(counts.size(), 0xdeadu));
    // The counter is the middle word, selected by the index argument 1. The words around it must
    // still be 5 afterwards, which catches a kernel that ignores the index.
    Buffer<uint> counter = k.up(std::vector<uint>{5u, counter_start, 5u});
    k.stream << k.shaders.allocate_offsets_atomic(c.view(), o.view(), counter.view(), 1u).dispatch(uint(counts.size()));
    const std::vector<uint> words = k.down(counter, 3);
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[2], 5u);
    return {k.down(o, counts.size()), words[1]};
}

// Within one block of 256 threads the offsets are a running sum that excludes the element itself,
// on top of a base taken from the counter. The order in which blocks take their base is free, so
// the test fixes the layout inside a block but accepts either order between blocks.
TEST(PrpBufferKernels, AllocateOffsetsGivesContiguousRangesPerBlock) {
    for (BlockOrder order : kOrders) {
        // (3, 0, 5) at the start of a block, the rest zero.
        std::vector<uint> counts(256, 0u);
        // Counts 3, 0, 5 give the offsets 0, 3, 3, and 8 for the remaining elements. An element
        // with a zero count gets the offset of the one after it.
        counts[0] = 3;
        counts[2] = 5;
        OffsetsResult r = allocate_offsets(order, counts, 0);
        EXPECT_EQ(r.offsets[0], 0u);
        EXPECT_EQ(r.offsets[1], 3u);
        EXPECT_EQ(r.offsets[2], 3u);
        for (uint i = 3; i < 256; ++i) ASSERT_EQ(r.offsets[i], 8u) << i;
        EXPECT_EQ(r.counter, 8u);

        // All zero: every offset is the counter's start and the counter stays.
        r = allocate_offsets(order, std::vector<uint>(300, 0u), 7);
        // 300 elements span a full block and a partial one; as neither adds anything, both see the
        // same base of 7.
        for (uint off : r.offsets) ASSERT_EQ(off, 7u);
        EXPECT_EQ(r.counter, 7u);

        // Two blocks with totals 10 and 4: either block may come first.
        counts.assign(512, 0u);
        // Elements 0 and 100 belong to the first block (6 + 4 = 10), elements 256 and 511 to the
        // second (1 + 3 = 4), placed at the ends of the block to check its limits.
        counts[0] = 6;
        counts[100] = 4;
        counts[256] = 1;
        counts[511] = 3;
        r = allocate_offsets(order, counts, 0);
        EXPECT_EQ(r.counter, 14u);
        // The first element of the first block shows which block came first: its offset is 0, or 4
        // if the second block took its range earlier. The other base then follows, 10 or 0, and
        // the expected offsets are built from the pair.
        const bool first_block_first = r.offsets[0] == 0u;
        const uint base0 = first_block_first ? 0u : 4u, base1 = first_block_first ? 10u : 0u;
        EXPECT_EQ(r.offsets[0], base0);
        EXPECT_EQ(r.offsets[100], base0 + 6);
        EXPECT_EQ(r.offsets[255], base0 + 10);
        EXPECT_EQ(r.offsets[256], base1);
        EXPECT_EQ(r.offsets[511], base1 + 1);
    }
}

// Checks the property that later passes need whatever the block order is: the ranges of the
// elements do not overlap and leave no gap.
TEST(PrpBufferKernels, AllocateOffsetsRangesTileTheOutputUnderEveryOrder) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint> c(0, 9);
    std::vector<uint> counts(1000);
    // At least four draws in ten become zero, so empty ranges are common. The 1000 elements also
    // leave the last block partly filled.
    for (uint &v : counts) v = c(rng) < 4 ? 0u : c(rng);
    const uint sum = std::accumulate(counts.begin(), counts.end(), 0u);
    for (BlockOrder order : kOrders) {
        const OffsetsResult r = allocate_offsets(order, counts, 3);
        EXPECT_EQ(r.counter, 3 + sum);
        // Holds the element that claimed each output slot. The counter starts at 3, so slots 0 to
        // 2 belong to nobody.
        std::vector<uint> owner(sum + 3, kNone);
        for (uint i = 0; i < counts.size(); ++i)
            for (uint j = 0; j < counts[i]; ++j) {
                ASSERT_LT(r.offsets[i] + j, owner.size());
                ASSERT_EQ(owner[r.offsets[i] + j], kNone) << "overlap at element " << i;
                owner[r.offsets[i] + j] = i;
            }
        // The ranges claim exactly sum slots, without overlap and below sum + 3. If one of them
        // had taken a slot below 3, a slot from 3 upwards would be left unclaimed and counted
        // here.
        EXPECT_EQ(std::count(owner.begin() + 3, owner.end(), kNone), 0);
    }
}

// ---- Geometric callables -------------------------------------------------------------

TEST(PrpGeometry, SegmentTriangleBoundaryCases) {
    // Fixes which borders count as a hit. The ends of the segment are inside (t = 0 and t = 1),
    // while the edges and corners of the triangle are outside, so u, v and 1 - u - v must be
    // strictly positive. Segments lying in the plane or shorter than 1e-6 miss as well.
    const float3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    const float third = 1.0f / 3.0f;
    // u and v are the weights of corners b and c, and t is the fraction of the way from p to q.
    // They are zero for a miss.
    struct Case {
        const char *name;
        float3 p, q;
        bool hit;
        float u, v, t;
    } cases[] = {
        {"centroid", {third, third, 1}, {third, third, -1}, true, third, third, 0.5f},
        {"ends exactly on the face", {0.25f, 0.25f, 1}, {0.25f, 0.25f, 0}, true, 0.25f, 0.25f, 1.0f},
        {"starts on the face", {0.25f, 0.5f, 0}, {0.25f, 0.5f, -2}, true, 0.25f, 0.5f, 0.0f},
        {"stops short", {0.25f, 0.25f, 1}, {0.25f, 0.25f, 0.001f}, false, 0, 0, 0},
        {"through a corner", {0, 0, 1}, {0, 0, -1}, false, 0, 0, 0},
        {"through an edge midpoint", {0.5f, 0, 1}, {0.5f, 0, -1}, false, 0, 0, 0},
        {"through the hypotenuse", {0.5f, 0.5f, 1}, {0.5f, 0.5f, -1}, false, 0, 0, 0},
        {"outside", {0.8f, 0.8f, 1}, {0.8f, 0.8f, -1}, false, 0, 0, 0},
        {"in the plane", {-1, 0.25f, 0}, {2, 0.25f, 0}, false, 0, 0, 0},
        {"shorter than 1e-6", {0.25f, 0.25f, 4e-7f}, {0.25f, 0.25f, -4e-7f}, false, 0, 0, 0},
    };
    for (const Case &k : cases) {
        // The result packs u, v, t and a hit flag in w. A miss must return zero in all four
        // components, not leftover values with the flag cleared.
        const float4 r = segment_triangle_hit(k.p, k.q, a, b, c);
        EXPECT_EQ(r.w > 0.5f, k.hit) << k.name;
        if (k.hit) {
            EXPECT_NEAR(r.x, k.u, 1e-6f) << k.name;
            EXPECT_NEAR(r.y, k.v, 1e-6f) << k.name;
            EXPECT_NEAR(r.z, k.t, 1e-6f) << k.name;
        } else {
            EXPECT_EQ(r, float4(0.0f)) << k.name;
        }
    }
    // A degenerate triangle never hits.
    EXPECT_EQ(segment_triangle_hit({0.5f, 0, 1}, {0.5f, 0, -1}, a, b, float3(2, 0, 0)).w, 0.0f);
}

// The returned normal must oppose the ray, whichever side of the triangle is hit and in whichever
// order its corners are given. Both ray directions are combined with both windings to cover this.
TEST(PrpGeometry, CoreNormalFacesTheRayForBothWindings) {
    for (float dz : {-1.0f, 1.0f})
        for (bool flip : {false, true}) {
            // Swapping b and c reverses the geometric normal without moving the triangle, so the
            // expected results do not depend on flip.
            const float3 a(0, 0, 0), b = flip ? float3(0, 1, 0) : float3(1, 0, 0),
                                     c = flip ? float3(1, 0, 0) : float3(0, 1, 0);
            float t = -1;
            float3 bary(-1.0f), normal(0.0f);
            const float3 dir(0, 0, dz);
            // The origin lies at z = -dz, on the side the ray comes from, so the plane z = 0 is
            // reached at t = 1 for both signs. The limit 2 allows it; the limit 0.5 used below
            // does not.
            ASSERT_TRUE(ray_triangle_core_dsl(float3(0.2f, 0.3f, -dz), dir, 2.0f, a, b, c, t, bary, normal));
            EXPECT_FLOAT_EQ(t, 1.0f);
            EXPECT_EQ(normal, float3(0, 0, -dz)) << dz << " " << flip;
            EXPECT_NEAR(bary.x + bary.y + bary.z, 1.0f, 1e-6f);
            // Beyond t_max: no hit and nothing written.
            float t2 = -1;
            EXPECT_FALSE(ray_triangle_core_dsl(float3(0.2f, 0.3f, -dz), dir, 0.5f, a, b, c, t2, bary, normal));
            EXPECT_EQ(t2, -1.0f);
        }
}

// Segment-triangle crossing in double precision: (hit, u, v, t).
std::tuple<bool, double, double, double> segment_triangle_ref(float3 p, float3 q, float3 a, float3 b, float3 c) {
    // Solves the crossing as a 3 by 3 linear system by Cramer's rule. It is written independently
    // of the code under test so that the two can be compared.
    auto sub = [](float3 x, float3 y) {
        return std::array<double, 3>{double(x.x) - y.x, double(x.y) - y.y, double(x.z) - y.z};
    };
    const auto e1 = sub(b, a), e2 = sub(c, a), w = sub(q, p), s = sub(p, a);
    // Solve s + t w = u e1 + v e2.
    auto det3 = [](const std::array<double, 3> &x, const std::array<double, 3> &y, const std::array<double, 3> &z) {
        return x[0] * (y[1] * z[2] - y[2] * z[1]) - x[1] * (y[0] * z[2] - y[2] * z[0]) +
               x[2] * (y[0] * z[1] - y[1] * z[0]);
    };
    // The system is rearranged to s = u e1 + v e2 + t (-w), so the negated segment vector is the
    // third column and each unknown is found by putting s in place of its own column.
    const std::array<double, 3> mw{-w[0], -w[1], -w[2]};
    const double d = det3(e1, e2, mw);
    // The determinant vanishes for a flat triangle or a segment parallel to it. The zeros returned
    // here put the caller's smallest slack at 0, so the random test skips such a draw instead of
    // judging it.
    if (std::fabs(d) < 1e-12) return {false, 0, 0, 0};
    const double u = det3(s, e2, mw) / d, v = det3(e1, s, mw) / d, t = det3(e1, e2, s) / d;
    // Uses the same borders as the boundary cases: t includes both ends, while u, v and their sum
    // are strict.
    return {t >= 0 && t <= 1 && u > 0 && v > 0 && u + v < 1, u, v, t};
}

TEST(PrpGeometry, SegmentTriangleAgreesWithADoubleReferenceOnRandomSegments) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    uint hits = 0;
    for (int n = 0; n < 20000; ++n) {
        const float3 a(u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng)), c(u(rng), u(rng), u(rng));
        const float3 p(u(rng), u(rng), u(rng)), q(u(rng), u(rng), u(rng));
        const auto [ref_hit, ru, rv, rt] = segment_triangle_ref(p, q, a, b, c);
        // Skip draws within a tolerance of a boundary, where float and double may differ.
        const double margin = 1e-3;
        // The five values are the distances to the limits of u, v, u + v and t, positive inside
        // and negative outside. The smallest decides: 0.0005 or -0.0005 is too close and is
        // skipped, while 0.2 is a clear hit and -0.2 a clear miss.
        if (std::min({ru, rv, 1 - ru - rv, rt, 1 - rt}) > -margin &&
            std::min({ru, rv, 1 - ru - rv, rt, 1 - rt}) < margin)
            continue;
        const float4 r = segment_triangle_hit(p, q, a, b, c);
        ASSERT_EQ(r.w > 0.5f, ref_hit) << n;
        if (!ref_hit) continue;
        ++hits;
        EXPECT_NEAR(r.x, ru, 1e-4) << n;
        EXPECT_NEAR(r.y, rv, 1e-4) << n;
        EXPECT_NEAR(r.z, rt, 1e-4) << n;
    }
    // Makes sure the test compared a useful number of real hits, since misses and skipped draws
    // alone would let the loop pass.
    EXPECT_GT(hits, 500u);
}

// Edge p0-p1 moves along d by up to t_max and is tested against the fixed edge q0-q1. The limits
// are inclusive here, unlike the triangle test: contact at an end point of either edge, at t = 0
// and at t = t_max all count.
TEST(PrpGeometry, SweptEdgeEdgeBoundaryCases) {
    // A box large enough never to reject anything, so the outcome rests on the edges alone. The
    // last case repeats the geometry of the first with a box that misses the target edge and must
    // be rejected for that reason.
    const float3 big_min(-10.0f), big_max(10.0f);
    const float3 d(0, 0, 1);
    struct Case {
        const char *name;
        float3 p0, p1, q0, q1;
        // In the first case the target edge lies 0.25 along d and crosses at y = 0.5. The moving
        // edge runs from y = -1 to 1, so t = 0.25, u = 1.5 / 2 = 0.75 and v = 0.5.
        float t_max;
        bool hit;
        float t, u, v;
        float3 box_min, box_max;
    };
    // clang-format off
    const Case cases[] = {
        {"crossing", {0, -1, 0}, {0, 1, 0}, {-1, 0.5f, 0.25f}, {1, 0.5f, 0.25f}, 1, true, 0.25f, 0.75f, 0.5f, big_min, big_max},
        {"meets at source end point", {0, 0, 0}, {0, 1, 0}, {-1, 0, 0.5f}, {1, 0, 0.5f}, 1, true, 0.5f, 0.0f, 0.5f, big_min, big_max},
        {"meets at target end point", {0, -1, 0}, {0, 1, 0}, {0, 0.5f, 0.5f}, {1, 0.5f, 0.5f}, 1, true, 0.5f, 0.75f, 0.0f, big_min, big_max},
        {"meets at t = t_max", {0, -1, 0}, {0, 1, 0}, {-1, 0, 0.5f}, {1, 0, 0.5f}, 0.5f, true, 0.5f, 0.5f, 0.5f, big_min, big_max},
        {"meets at t = 0", {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, 0.5f, true, 0.0f, 0.5f, 0.5f, big_min, big_max},
        {"beyond t_max", {0, -1, 0}, {0, 1, 0}, {-1, 0, 0.5f}, {1, 0, 0.5f}, 0.49f, false, 0, 0, 0, big_min, big_max},
        {"behind", {0, -1, 0}, {0, 1, 0}, {-1, 0, -0.5f}, {1, 0, -0.5f}, 1, false, 0, 0, 0, big_min, big_max},
        {"passes beside", {0, -1, 0}, {0, 1, 0}, {0.5f, 0, 0.5f}, {1, 0, 0.5f}, 1, false, 0, 0, 0, big_min, big_max},
        {"parallel edges", {0, -1, 0}, {0, 1, 0}, {0, -1, 0.5f}, {0, 1, 0.5f}, 1, false, 0, 0, 0, big_min, big_max},
        {"sweep in the edges' plane", {0, -1, 0}, {0, 1, 0}, {0, 0, 0.5f}, {0, 1, 1.5f}, 1, false, 0, 0, 0, big_min, big_max},
        {"box cull", {0, -1, 0}, {0, 1, 0}, {-1, 0.5f, 0.25f}, {1, 0.5f, 0.25f}, 1, false, 0, 0, 0, float3(2.0f), float3(3.0f)},
    };
    // clang-format on
    for (const Case &k : cases) {
        // The result is ordered t, u, v, hit, with u along the moving edge and v along the fixed
        // one. The triangle test returns t in third place instead, so the two must not be read
        // alike.
        const float4 r = swept_edge_edge_hit(k.p0, k.p1, k.q0, k.q1, k.box_min, k.box_max, d, k.t_max);
        EXPECT_EQ(r.w > 0.5f, k.hit) << k.name;
        if (k.hit) {
            EXPECT_NEAR(r.x, k.t, 1e-6f) << k.name;
            EXPECT_NEAR(r.y, k.u, 1e-6f) << k.name;
            EXPECT_NEAR(r.z, k.v, 1e-6f) << k.name;
        } else {
            EXPECT_EQ(r, float4(0.0f)) << k.name;
        }
    }
}

// Packs the lower corner in the first row and the upper corner in the second, with both w
// components zero.
NodeBox node_box(float3 lo, float3 hi) {
    NodeBox b;
    b[0] = float4(lo, 0.0f);
    b[1] = float4(hi, 0.0f);
    return b;
}

// Covers the two tests that prune tree nodes. A wrong rejection would lose hits, so boxes that
// just touch a limit have to pass.
TEST(PrpGeometry, NodeTests) {
    const float inf = INFINITY;
    // The inverse of a zero direction component is infinite. With x = 0.5 inside [0, 1] the two
    // slab distances are minus and plus infinity and do not limit the ray. With x = 1.5 both are
    // minus infinity and the box is missed. No case puts the origin exactly on a side, where zero
    // times infinity would be NaN.
    const float3 dir(0, 0, 1), inv(inf, inf, 1);
    struct RayCase {
        const char *name;
        float3 origin, inv_dir;
        NodeBox box;
        float t_max;
        bool pass;
    } rays[] = {
        {"origin inside", {0.5f, 0.5f, 0.5f}, inv, node_box(float3(0.0f), float3(1.0f)), 1, true},
        {"ahead", {0.5f, 0.5f, -0.5f}, inv, node_box(float3(0.0f), float3(1.0f)), 1, true},
        {"entirely behind", {0.5f, 0.5f, 2}, inv, node_box(float3(0.0f), float3(1.0f)), 1, false},
        {"beyond t_max", {0.5f, 0.5f, -2}, inv, node_box(float3(0.0f), float3(1.0f)), 1, false},
        {"reaches at t_max", {0.5f, 0.5f, -1}, inv, node_box(float3(0.0f), float3(1.0f)), 1, true},
        {"zero component outside the slab", {1.5f, 0.5f, -0.5f}, inv, node_box(float3(0.0f), float3(1.0f)), 1, false},
        {"negative direction", {0.5f, 0.5f, 2}, float3(inf, inf, -1), node_box(float3(0.0f), float3(1.0f)), 1.5f, true},
    };
    for (const RayCase &k : rays) EXPECT_EQ(ray_node_box_test(k.origin, k.inv_dir, k.box, k.t_max), k.pass) << k.name;

    // Swept edge (0, 0, 0)-(1, 1, 0) along z by 1: box [0, 1]^3, plane x = y.
    const float3 smin(0.0f), smax(1.0f), pn = normalize(float3(1, -1, 0));
    // The slab limits refer to the projection on the sweep direction, here z. A box from z = 0.2
    // to 0.4 misses a slab starting at 0.5 and touches one starting at 0.4. In the box overlap
    // case the slab is opened to -10..10 so that the overlap test alone can reject the node.
    struct SweepCase {
        const char *name;
        NodeBox box;
        bool plane_valid;
        float slab_min, slab_max;
        bool pass;
    } sweeps[] = {
        {"straddles the plane", node_box({0.4f, 0.4f, 0.2f}, {0.6f, 0.6f, 0.4f}), true, 0, 1, true},
        {"touches the plane", node_box({0.5f, 0.2f, 0.2f}, {0.8f, 0.5f, 0.4f}), true, 0, 1, true},
        {"box overlap miss", node_box({0.4f, 0.4f, 1.5f}, {0.6f, 0.6f, 2}), true, -10, 10, false},
        {"slab miss", node_box({0.4f, 0.4f, 0.2f}, {0.6f, 0.6f, 0.4f}), true, 0.5f, 1, false},
        {"slab touch", node_box({0.4f, 0.4f, 0.2f}, {0.6f, 0.6f, 0.4f}), true, 0.4f, 1, true},
        {"beside the plane", node_box({0.8f, 0, 0.2f}, {1, 0.2f, 0.4f}), true, 0, 1, false},
        {"beside the plane, no plane", node_box({0.8f, 0, 0.2f}, {1, 0.2f, 0.4f}), false, 0, 1, true},
    };
    // The last two sweeps use the same box, where x - y is at least 0.6. It is rejected with a
    // valid plane and accepted without one, so a sweep that has no usable plane falls back to the
    // other tests.
    for (const SweepCase &k : sweeps)
        EXPECT_EQ(swept_edge_node_test(smin, smax, pn, 0.0f, k.plane_valid, k.slab_min, k.slab_max, dir, k.box), k.pass)
            << k.name;
}

TEST(PrpGeometry, IndexRangeAndSortedMembership) {
    // An empty range contains nothing, not even its own begin, including at the largest index.
    for (uint x : {0u, 1u, 5u, 0xFFFFFFFFu}) EXPECT_FALSE(in_index_range(x, x, 0)) << x;
    EXPECT_TRUE(in_index_range(3, 3, 2));
    EXPECT_TRUE(in_index_range(4, 3, 2));
    EXPECT_FALSE(in_index_range(5, 3, 2));
    EXPECT_FALSE(in_index_range(2, 3, 2));
    // The distance from begin is 5, which is below 0x20. The sum of begin and count wraps to 0x10,
    // so a test against the end of the range would give the wrong answer.
    EXPECT_TRUE(in_index_range(0xFFFFFFF5u, 0xFFFFFFF0u, 0x20u));  // begin + count would wrap
    // Encodes three lists: an empty one, {2, 5, 9} and {7}. The 7 is stored right after the second
    // list, so finding it there would mean that the search ran past the end of the list.
    const std::vector<uint> prefix{0, 0, 3, 4}, ids{2, 5, 9, 7};
    for (uint v : {2u, 5u, 9u}) EXPECT_TRUE(sorted_csr_contains(prefix, ids, 1, v)) << v;
    for (uint v : {0u, 4u, 7u, 10u}) EXPECT_FALSE(sorted_csr_contains(prefix, ids, 1, v)) << v;
    EXPECT_FALSE(sorted_csr_contains(prefix, ids, 0, 2));
    EXPECT_TRUE(sorted_csr_contains(prefix, ids, 2, 7));
}

// ---- Ray casts -------------------------------------------------------------------------

enum class Cast { VF, EE, FV };

// The tables of one set of ray casts; the hierarchy is either built by the broad phase's
// tree module or given node by node (children of internal nodes, kNone as their primitive),
// and every task casts into it (health 0: no task has a tree).
struct CastInput {
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    // Boxes, children and primitive are parallel arrays indexed by node, with the root at node 0.
    std::vector<NodeBox> boxes;
    std::vector<uint2> children;
    // A face index for VF and FV or an edge index for EE at a leaf, and kNone at an internal node.
    // run_cast uses this entry to tell the two apart.
    std::vector<uint> primitive;
    uint health = 1;
    // One entry per request: the casting vertex (VF, FV) or edge (EE), and the task whose
    // direction, range and candidate list apply to it.
    std::vector<uint> src, task;
    // Sweep length per request, passed to the EE kernel only and limited there by ray_length.
    std::vector<float> max_dist;
    // First primitive and number of primitives that a task may hit. The number of tasks is taken
    // from the length of this vector.
    std::vector<uint2> range;
    // Per task, a lower bound of the projections of its target edges on its direction. It is
    // passed to the EE kernel only, so the other kinds may leave it empty.
    std::vector<float> proj_min;
    std::vector<std::vector<uint>> candidates;  // per task, ascending
    // One direction per task. An FV cast travels against it.
    std::vector<float3> dirs;
    float ray_length = 1.0f;
    // Hit slots reserved per task. Task t owns the slots from t * capacity up to (t + 1) *
    // capacity.
    uint capacity = 64;
    int request_count = -1;  // the request list's length when negative
};

// Hits, attributes and hit tasks share one slot index, task * capacity + position. A count can
// exceed the capacity, so a reader has to take the smaller of the two before walking the slots.
struct CastOutput {
    std::vector<uint> counts;
    std::vector<uint2> hits;
    std::vector<float4> attrs;
    std::vector<uint> hit_task;
    uint fault = 0;
};

// Unlike csr_of, the begins are relative to a separate array of entries, the one made by concat.
// For {{}, {9}, {}} it returns 0 0 1 1.
std::vector<uint> prefix_of(const std::vector<std::vector<uint>> &lists) {
    std::vector<uint> p{0};
    for (const auto &l : lists) p.push_back(p.back() + uint(l.size()));
    return p;
}
std::vector<uint> concat(const std::vector<std::vector<uint>> &lists) {
    std::vector<uint> out;
    for (const auto &l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
}

// Fills the output slots before a kernel runs, so a slot that still holds it was not written.
constexpr uint kSentinel = 0xABCD1234u;

// Uploads the input, translates the tree, runs one kernel and reads its outputs back. The same
// CastInput works for the three kinds, and new output buffers on every call keep one run from
// affecting the next.
CastOutput run_cast(Kernels &k, Cast kind, const CastInput &in) {
    const uint tasks = uint(in.range.size());
    const uint slots = tasks * in.capacity;
    Buffer<float3> x = k.up(in.x);
    Buffer<uint3> faces = k.up(in.faces);
    Buffer<uint2> edges = k.up(in.edges);
    Buffer<NodeBox> boxes = k.up(in.boxes);
    // The node list in the casts' forest layout: one-primitive leaves, one root per task and kind.
    std::vector<uint2> link_list(in.children.size());
    std::vector<uint> prim_list;
    for (size_t n = 0; n < in.children.size(); ++n) {
        if (in.primitive[n] == kNone) {
            link_list[n] = in.children[n];
        } else {
            // A leaf stores the leaf flag combined with its position in prim_list, and a count of
            // one primitive. For primitives {kNone, 9} the list becomes {9} and node 1 links to
            // position 0. Internal nodes keep their child indices, as the node numbering is
            // unchanged.
            link_list[n] = uint2(kPrpForestLeaf | uint(prim_list.size()), 1u);
            prim_list.push_back(in.primitive[n]);
        }
    }
    Buffer<uint2> children = k.up(link_list);
    Buffer<uint> primitive = k.up(prim_list.empty() ? std::vector<uint>{0u} : prim_list);
    // Holds the root node for each task and kind of tree. As the tasks share one tree, the entries
    // are all 0, or the marker for no tree when health is 0.
    Buffer<uint> health = k.up(std::vector<uint>(kPrpForestTreesPerTask * std::max(tasks, 1u), in.health ? 0u : kPrpNoTree));
    Buffer<uint> src = k.up(in.src), task = k.up(in.task);
    Buffer<float> max_dist = k.up(in.max_dist), proj_min = k.up(in.proj_min);
    Buffer<uint2> range = k.up(in.range);
    Buffer<uint> prefix = k.up(prefix_of(in.candidates)), ids = k.up(concat(in.candidates));
    Buffer<float3> dirs = k.up(in.dirs);
    // Has to start at zero, because a task's count is built up from the hits of its requests.
    Buffer<uint> counts = k.up(std::vector<uint>(tasks, 0u));
    Buffer<uint2> hits = k.up(std::vector<uint2>(slots, uint2(kSentinel)));
    Buffer<float4> attrs = k.up(std::vector<float4>(slots, float4(-7.0f)));
    Buffer<uint> hit_task = k.up(std::vector<uint>(slots, kSentinel));
    Buffer<uint> fault = k.up(std::vector<uint>{0u});
    const uint dispatched = uint(in.src.size());
    // The dispatch follows the number of requests, while n is the count given to the kernel. A
    // smaller n leaves threads that must do nothing, as happens when the request list was
    // allocated larger than it is filled.
    const uint n = in.request_count < 0 ? dispatched : uint(in.request_count);
    const DevicePRPPrecomputeShaders &s = k.shaders;
    // VF and FV take the same arguments and differ only in the kernel chosen. EE has its own call
    // because it also needs the sweep lengths and proj_min.
    if (kind == Cast::EE)
        k.stream << s.raycast_EE(x, edges, boxes, children, primitive, health, src, max_dist, task, range, proj_min,
                                 prefix, ids, dirs, in.ray_length, counts, hits, attrs, hit_task, in.capacity, n, fault)
                        .dispatch(dispatched);
    else
        k.stream << (kind == Cast::VF ? s.raycast_VF : s.raycast_FV)(
                        x, faces, boxes, children, primitive, health, src, task, range, prefix, ids, dirs,
                        in.ray_length, counts, hits, attrs, hit_task, in.capacity, n, fault)
                        .dispatch(dispatched);
    return {k.down(counts, tasks), k.down(hits, slots), k.down(attrs, slots), k.down(hit_task, slots),
            k.down(fault, 1)[0]};
}

// A tree of one leaf holding primitive q, by default with a box around everything.
void single_leaf_tree(CastInput &in, uint q, NodeBox box = node_box(float3(-100.0f), float3(100.0f))) {
    in.boxes = {box};
    // The children of a leaf are placeholders: run_cast replaces them, since the node has a
    // primitive.
    in.children = {uint2(0, 0)};
    in.primitive = {q};
}

// Two unit triangles: face 9 at z = 0 (vertices 0-2), its copy face 8 at z = 0.5
// (vertices 3-5); vertex 6 below both; faces 0-7 unused.
CastInput two_layer_scene() {
    CastInput in;
    in.x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.5f}, {1, 0, 0.5f}, {0, 1, 0.5f}, {0.25f, 0.25f, -0.5f}};
    in.faces.assign(10, uint3(0, 1, 2));
    in.faces[8] = uint3(3, 4, 5);
    return in;
}

// Pins the format of a hit. The top two bits of the first word give the kind (0 VF, 1 EE, 2 FV)
// and the lower 30 bits an index. The pair holds vertex and face for VF, source edge and target
// edge for EE, but face and vertex for FV. The attributes are two surface parameters, the distance
// and a zero.
TEST(PrpRaycast, HitWordsAndAttributes) {
    Kernels k;
    // VF: vertex 5 of a small scene casts along +z onto face 9.
    {
        CastInput in;
        in.x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {}, {}, {0.2f, 0.3f, -0.5f}};
        in.faces.assign(10, uint3(0, 1, 2));
        // The box has no thickness along the ray, which is the normal case for a flat face, and
        // must still be entered.
        single_leaf_tree(in, 9, node_box(float3(0.0f), float3(1, 1, 0)));  // the face's own box
        in.src = {5};
        in.task = {0};
        in.range = {uint2(0, 10)};
        in.candidates = {{9}};
        in.dirs = {float3(0, 0, 1)};
        const CastOutput r = run_cast(k, Cast::VF, in);
        ASSERT_EQ(r.counts[0], 1u);
        EXPECT_EQ(r.hits[0], uint2(5, 9));
        EXPECT_NEAR(r.attrs[0].x, 0.2f, 1e-6f);
        EXPECT_NEAR(r.attrs[0].y, 0.3f, 1e-6f);
        EXPECT_NEAR(r.attrs[0].z, 0.5f, 1e-6f);
        EXPECT_EQ(r.attrs[0].w, 0.0f);
        EXPECT_EQ(r.hit_task[0], 0u);
        // FV: the same vertex as a target-side vertex, the task direction reversed.
        in.dirs = {float3(0, 0, -1)};
        const CastOutput f = run_cast(k, Cast::FV, in);
        ASSERT_EQ(f.counts[0], 1u);
        // The kind bit and the face come first and the casting vertex second, the reverse of VF.
        // The attributes still describe the point on the face, so they equal those of the VF cast.
        EXPECT_EQ(f.hits[0], uint2(0x80000009u, 5));
        EXPECT_NEAR(f.attrs[0].x, 0.2f, 1e-6f);
        EXPECT_NEAR(f.attrs[0].y, 0.3f, 1e-6f);
        EXPECT_NEAR(f.attrs[0].z, 0.5f, 1e-6f);
        EXPECT_EQ(f.fault, 0u);
    }
    // EE: edge 5 along x swept by +z onto edge 9 along y, 0.25 above its midpoint.
    {
        CastInput in;
        in.x = {{0, 0, 0}, {1, 0, 0}, {0.75f, -1, 0.25f}, {0.75f, 1, 0.25f}};
        in.edges.assign(10, uint2(2, 3));
        in.edges[5] = uint2(0, 1);
        // Passing the end points as corners works because x[2] is not greater than x[3] in any
        // component. The box collapses to the edge itself, so inclusive comparisons are needed to
        // reach the leaf.
        single_leaf_tree(in, 9, node_box(in.x[2], in.x[3]));  // the target edge's own box
        // proj_min is the target edge's projection on the direction exactly.
        in.src = {5};
        in.max_dist = {0.5f};
        in.task = {0};
        in.range = {uint2(9, 1)};
        // With the target at exactly 0.25 this bound leaves no slack, so a strict comparison in
        // the culling would lose the hit.
        in.proj_min = {0.25f};
        in.candidates = {{9}};
        in.dirs = {float3(0, 0, 1)};
        const CastOutput r = run_cast(k, Cast::EE, in);
        ASSERT_EQ(r.counts[0], 1u);
        EXPECT_EQ(r.hits[0], uint2(0x40000005u, 9));
        EXPECT_NEAR(r.attrs[0].x, 0.75f, 1e-6f);  // along the source edge
        EXPECT_NEAR(r.attrs[0].y, 0.5f, 1e-6f);   // along the target edge
        EXPECT_NEAR(r.attrs[0].z, 0.25f, 1e-6f);  // along the direction
        EXPECT_EQ(r.attrs[0].w, 0.0f);
        // Sweep lengths: non-positive casts nothing, 0.2 stops short, above the ray length
        // sweeps only the ray length.
        const struct {
            // The effective length is max_dist cut to ray_length and the target is 0.25 away. So 5
            // with a ray length of 0.2 misses, and 5 with 0.3 hits. A NaN length must behave like
            // zero.
            float max_dist, ray_length;
            uint count;
        } sweeps[] = {{0.0f, 1.0f, 0}, {-1.0f, 1.0f, 0}, {NAN, 1.0f, 0},
                      {0.2f, 1.0f, 0}, {5.0f, 0.2f, 0},  {5.0f, 0.3f, 1}};
        for (const auto &c : sweeps) {
            in.max_dist = {c.max_dist};
            in.ray_length = c.ray_length;
            EXPECT_EQ(run_cast(k, Cast::EE, in).counts[0], c.count) << c.max_dist << " " << c.ray_length;
        }
    }
}

// Starts from a cast that is known to hit and changes one condition at a time, so each zero count
// can be traced to a single filter. The slots are checked as well, because a rejected hit must
// leave no partial write.
TEST(PrpRaycast, FiltersAndGuardsWriteNothing) {
    Kernels k;
    CastInput base = two_layer_scene();
    single_leaf_tree(base, 9);
    base.src = {6};
    base.task = {0};
    base.range = {uint2(0, 10)};
    base.candidates = {{9}};
    base.dirs = {float3(0, 0, 1)};
    // Without this baseline hit the zero counts below would prove nothing.
    ASSERT_EQ(run_cast(k, Cast::VF, base).counts[0], 1u);
    struct Case {
        const char *name;
        void (*change)(CastInput &);
    } cases[] = {
        {"task without a tree", [](CastInput &in) { in.health = 0; }},
        {"empty target range", [](CastInput &in) { in.range = {uint2(0, 0)}; }},
        {"face outside the target range", [](CastInput &in) { in.range = {uint2(0, 9)}; }},
        {"face missing from the candidate list",
         [](CastInput &in) {
             in.candidates = {{3, 8}};
         }},
        {"ray too short", [](CastInput &in) { in.ray_length = 0.4f; }},
        {"thread beyond the request count", [](CastInput &in) { in.request_count = 0; }},
    };
    for (const Case &c : cases) {
        CastInput in = base;
        c.change(in);
        for (Cast kind : {Cast::VF, Cast::FV}) {
            // The copy is reused for both kinds, so VF has to run first on the original direction.
            // The flip then makes the FV cast travel the same way as the VF cast did.
            if (kind == Cast::FV) in.dirs = {-in.dirs[0]};
            const CastOutput r = run_cast(k, kind, in);
            EXPECT_EQ(r.counts[0], 0u) << c.name;
            EXPECT_EQ(r.hits[0], uint2(kSentinel)) << c.name;
            EXPECT_EQ(r.hit_task[0], kSentinel) << c.name;
        }
    }
    // Edge (0, 1) swept along z meets edge (v, 3) at its first end point (t 0, u 1, v 0,
    // inside the inclusive bounds). With v = 1 the edges share a vertex and the hit is
    // never reported; with v = 4, a copy of vertex 1, it is.
    CastInput in;
    // Vertex 4 repeats the position of vertex 1, so the two target edges coincide in space and
    // differ only in their vertex indices. Both are in the range and the candidate list, which
    // leaves the shared-vertex rule as the one thing that can separate them.
    in.x = {{0, 0, 0}, {1, 0, 0}, {}, {1, 1, 0.5f}, {1, 0, 0}};
    in.edges = {uint2(0, 1), uint2(1, 3), uint2(4, 3)};
    in.src = {0};
    in.max_dist = {1.0f};
    in.task = {0};
    in.range = {uint2(0, 3)};
    in.proj_min = {0.0f};
    in.candidates = {{1, 2}};
    in.dirs = {float3(0, 0, 1)};
    single_leaf_tree(in, 1);
    EXPECT_EQ(run_cast(k, Cast::EE, in).counts[0], 0u);
    single_leaf_tree(in, 2);
    const CastOutput r = run_cast(k, Cast::EE, in);
    ASSERT_EQ(r.counts[0], 1u);
    EXPECT_EQ(r.hits[0], uint2(0x40000000u, 2));
}

// The count has to go on past the capacity so that the caller learns how much room was needed,
// while the writes stop at the end of the task's own slots.
TEST(PrpRaycast, OverflowingTaskKeepsCountingAndStaysInItsRange) {
    for (BlockOrder order : kOrders) {
        Kernels k(order);
        CastInput in = two_layer_scene();
        single_leaf_tree(in, 9);
        // Six vertices under face 9 in task 1; task 0 and task 2 cast nothing.
        in.x.resize(7);
        // These become vertices 7 to 12, with x from 0.1 to 0.35 at y = 0.2, well inside the
        // triangle, so each of the six rays hits.
        for (uint i = 0; i < 6; ++i) in.x.push_back(float3(0.1f + 0.05f * i, 0.2f, -0.5f));
        for (uint i = 0; i < 6; ++i) {
            in.src.push_back(7 + i);
            in.task.push_back(1);
        }
        in.range = {uint2(0, 0), uint2(0, 10), uint2(0, 0)};
        in.candidates = {{}, {9}, {}};
        in.dirs = {float3(0, 0, 1), float3(0, 0, 1), float3(0, 0, 1)};
        // Six hits meet four slots. Which four are stored depends on the block order, so the test
        // accepts any four different vertices.
        in.capacity = 4;
        const CastOutput r = run_cast(k, Cast::VF, in);
        EXPECT_EQ(r.counts, (std::vector<uint>{0, 6, 0}));
        std::vector<uint> seen;
        // Task 1 owns slots 4 to 7. Slots 0 to 3 and 8 to 11 belong to its neighbours and are
        // checked below for stray writes.
        for (uint j = 0; j < 4; ++j) {
            EXPECT_EQ(r.hits[4 + j].y, 9u);
            EXPECT_EQ(r.hit_task[4 + j], 1u);
            seen.push_back(r.hits[4 + j].x);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
        for (uint v : seen) EXPECT_TRUE(v >= 7 && v < 13) << v;
        for (uint j : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u}) {
            EXPECT_EQ(r.hits[j], uint2(kSentinel)) << j;
            EXPECT_EQ(r.hit_task[j], kSentinel) << j;
        }
    }
}

// Internal nodes 0..depth-1 each with a leaf first and the next internal node second, so
// every level leaves one pending node on the stack.
void caterpillar_tree(CastInput &in, uint depth, uint leaf_primitive) {
    // The leaves follow the internal nodes. For depth 3, node 0 has children 3 and 1, node 1 has 4
    // and 2, and node 2 has 5 and 6. This gives depth + 1 leaves in 2 * depth + 1 nodes. They hold
    // the same primitive and are boxed around everything, so a ray that hits it scores once per
    // leaf.
    const NodeBox all = node_box(float3(-100.0f), float3(100.0f));
    in.boxes.assign(2 * depth + 1, all);
    in.children.assign(2 * depth + 1, uint2(0, 0));
    in.primitive.assign(2 * depth + 1, kNone);
    for (uint i = 0; i < depth; ++i) {
        const uint leaf = depth + i;
        in.children[i] = uint2(leaf, i + 1 < depth ? i + 1 : 2 * depth);
        in.primitive[leaf] = leaf_primitive;
    }
    in.primitive[2 * depth] = leaf_primitive;
}

// A traversal that cannot finish has to report it, since missing hits would otherwise look like a
// clean result. Word 1 stands for a full stack and word 2 for a used-up step budget.
TEST(PrpRaycast, TraversalFaultsSetTheFaultWord) {
    Kernels k;
    // Two requests per kind, each hitting the primitive of every leaf it reaches.
    CastInput vf = two_layer_scene();
    vf.src = {6, 6};
    vf.task = {0, 0};
    vf.range = {uint2(0, 10)};
    vf.candidates = {{9}};
    vf.dirs = {float3(0, 0, 1)};
    // Larger than the 162 hits the deepest tree could give, so slot overflow plays no part in this
    // test.
    vf.capacity = 1000;
    CastInput ee;
    ee.x = {{0, 0, 0}, {1, 0, 0}, {0.75f, -1, 0.25f}, {0.75f, 1, 0.25f}};
    ee.edges = {uint2(0, 1), uint2(2, 3)};
    ee.src = {0, 0};
    ee.max_dist = {1.0f, 1.0f};
    ee.task = {0, 0};
    ee.range = {uint2(0, 2)};
    ee.proj_min = {0.0f};
    ee.candidates = {{1}};
    ee.dirs = {float3(0, 0, 1)};
    ee.capacity = 1000;
    for (Cast kind : {Cast::VF, Cast::EE, Cast::FV}) {
        const uint leaf = kind == Cast::EE ? 1u : 9u;
        const auto run = [&](auto &&make_tree) {
            CastInput in = kind == Cast::EE ? ee : vf;
            if (kind == Cast::FV) in.dirs = {float3(0, 0, -1)};
            make_tree(in);
            // The assert counter is shared across runs, so it is reset right before the cast to
            // count this run alone.
            nuvra::compute::reset_device_assert_count();
            const CastOutput r = run_cast(k, kind, in);
            return std::make_pair(r, nuvra::compute::device_assert_count());
        };
        // A sound tree: no fault, every leaf reached.
        const auto [shallow, shallow_asserts] = run([&](CastInput &in) { caterpillar_tree(in, 10, leaf); });
        EXPECT_EQ(shallow.fault, 0u) << int(kind);
        EXPECT_EQ(shallow_asserts, 0u) << int(kind);
        // Two requests times the eleven leaves of a tree of depth 10.
        EXPECT_EQ(shallow.counts[0], 2u * 11u) << int(kind);
        // More pending nodes than the stack holds: nodes are dropped and the word says so.
        const auto [deep, deep_asserts] = run([&](CastInput &in) { caterpillar_tree(in, 80, leaf); });
        EXPECT_EQ(deep.fault, 1u) << int(kind);
        EXPECT_EQ(deep_asserts, 2u) << int(kind);  // once per request
        // The traversal carries on after dropping nodes, so some leaves are still hit, but fewer
        // than the full 81 per request.
        EXPECT_GT(deep.counts[0], 0u) << int(kind);
        EXPECT_LT(deep.counts[0], 2u * 81u) << int(kind);
        // A cycle (the root is its own child) runs into the step budget.
        const auto [cyclic, cyclic_asserts] = run([&](CastInput &in) {
            // The second node's box lies away from the rays, so the walk keeps coming back to the
            // root without gathering pending nodes. That makes the step budget, and not the stack,
            // the limit that is reached.
            in.boxes = {node_box(float3(-100.0f), float3(100.0f)), node_box(float3(50.0f), float3(60.0f))};
            in.children = {uint2(0, 1), uint2(1, 1)};
            in.primitive = {kNone, leaf};
        });
        EXPECT_EQ(cyclic.fault, 2u) << int(kind);
        EXPECT_EQ(cyclic_asserts, 2u) << int(kind);
    }
}

// ---- Ray casts against brute force on random scenes ---------------------------------------

struct RandomScene {
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
};

// The hierarchy tests' triangle soup in the unit cube, each triangle grown fourfold about
// its centroid so that rays cross several.
RandomScene random_soup(uint num_faces, uint seed) {
    // Scaling moves the vertices in place, which is right only as long as no two faces share a
    // vertex; a shared one would be moved once for each of its faces.
    const tolv::testing::Scene soup = tolv::testing::triangle_soup(num_faces, seed, false);
    RandomScene s{soup.start, soup.faces, soup.edges};
    for (const uint3 &f : s.faces) {
        const float3 c = (s.x[f.x] + s.x[f.y] + s.x[f.z]) * (1.0f / 3.0f);
        for (uint v : {f.x, f.y, f.z}) s.x[v] = c + (s.x[v] - c) * 4.0f;
    }
    return s;
}

// The broad phase's tree over the faces (kind 1) or edges (kind 2) at positions x.
void build_tree(CastInput &in, const Device &device, const RandomScene &s, int kind) {
    using tolv::testing::TreeHarness;
    const uint n = uint(kind == 1 ? s.faces.size() : s.edges.size());
    // The tree lives in a harness that is gone when this function returns, so its arrays are
    // downloaded into the host input. They can then be uploaded again to a device of any block
    // order.
    TreeHarness h(n, kind, device.share());
    Buffer<float3> x = tolv::testing::upload(h.device, h.stream, s.x);
    // With a zero margin, and the same positions passed twice to the leaf update, the leaf boxes
    // fit the primitives at rest.
    Buffer<float> margin = tolv::testing::upload(h.device, h.stream, std::vector<float>(s.x.size(), 0.0f));
    if (kind == 1) {
        Buffer<uint3> f = tolv::testing::upload(h.device, h.stream, s.faces);
        h.lbvh.reduce_face_aabb(h.stream, x, f);
        h.lbvh.construct_tree(h.stream);
        h.lbvh.update_face_leaf_aabb(h.stream, margin, x, x, f);
    } else {
        Buffer<uint2> e = tolv::testing::upload(h.device, h.stream, s.edges);
        h.lbvh.reduce_edge_aabb(h.stream, x, e);
        h.lbvh.construct_tree(h.stream);
        h.lbvh.update_edge_leaf_aabb(h.stream, margin, x, x, e);
    }
    h.lbvh.refit(h.stream);
    // A fatal gtest assertion returns from the current function only and requires it to return
    // void, which is why the results go into the parameter.
    ASSERT_EQ(h.healthy(), 1u);
    in.boxes = tolv::testing::download(h.stream, h.data.sa_node_aabb, h.data.num_nodes);
    in.children = tolv::testing::download(h.stream, h.data.sa_children, h.data.num_nodes);
    in.primitive = tolv::testing::download(h.stream, h.data.sa_node_primitive, h.data.num_nodes);
}

// Random tasks over the scene: directions, target ranges, sorted candidate lists that
// stray outside the range, and requests of every task.
void random_tasks(CastInput &in, uint num_primitives, uint num_sources, uint num_tasks, uint num_requests, uint seed) {
    // Appends to the input and does not clear it, so it expects the request and task vectors to be
    // empty. The fixed seed makes the tasks repeatable.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f), len(0.2f, 1.2f);
    std::uniform_int_distribution<uint> prim(0, num_primitives - 1), source(0, num_sources - 1), task(0, num_tasks - 1);
    for (uint t = 0; t < num_tasks; ++t) {
        float3 d(u(rng), u(rng), u(rng));
        d = normalize(d);
        // Replaces the drawn direction afterwards, so the random sequence for the rest of the
        // scene is not shifted.
        if (t == 0) d = float3(0, 0, 1);  // zero direction components
        in.dirs.push_back(d);
        // Keeps the range inside the primitives and never empty, except for task 1, which is empty
        // on purpose. With 600 primitives, first is at most 149 and the cut at the end at most 74,
        // so at least 377 remain.
        const uint first = prim(rng) / 4;
        in.range.push_back(t == 1 ? uint2(0, 0) : uint2(first, num_primitives - first - prim(rng) / 8));
        std::vector<uint> list;
        // Walking the primitives upwards keeps the list ascending, as the binary searches need.
        // About three quarters are listed, without regard to the range, so both filters have
        // something to reject.
        for (uint q = 0; q < num_primitives; ++q)
            if (rng() % 4 != 0) list.push_back(q);
        in.candidates.push_back(list);
    }
    for (uint r = 0; r < num_requests; ++r) {
        in.src.push_back(source(rng));
        in.task.push_back(task(rng));
        // Lengths from 0.2 to 1.2 lie on both sides of the default ray length of 1, so some sweeps
        // are limited by the request and others by the ray.
        in.max_dist.push_back(len(rng));
    }
}

using HitKey = std::tuple<uint, uint, uint, float, float, float>;  // task, x, y, u, v, t

// Every accepted hit of every request, by testing every primitive.
std::vector<HitKey> brute_force(Cast kind, const CastInput &in) {
    // Applies the filters of the kernels without any tree: range, candidate list, shared vertices
    // and the geometric test. As the test compares the floats for exact equality, the end points
    // and distances must be formed here in the same way as in the kernels.
    std::vector<HitKey> out;
    for (uint i = 0; i < in.src.size(); ++i) {
        const uint k = in.task[i], s = in.src[i];
        const uint2 range = in.range[k];
        if (range.y == 0) continue;
        const auto &list = in.candidates[k];
        const auto listed = [&](uint q) { return std::binary_search(list.begin(), list.end(), q); };
        if (kind == Cast::EE) {
            const float3 d = in.dirs[k];
            const float h = std::min(std::max(in.max_dist[i], 0.0f), in.ray_length);
            // Written as a negated comparison so that a NaN length is skipped together with zero.
            if (!(h > 0)) continue;
            const uint2 se = in.edges[s];
            const float3 p0 = in.x[se.x], p1 = in.x[se.y];
            // The bounds of the swept edge cover its two end points before and after the move by
            // h.
            const float3 lo = nuvra::min(nuvra::min(p0, p1), nuvra::min(p0 + d * h, p1 + d * h));
            const float3 hi = nuvra::max(nuvra::max(p0, p1), nuvra::max(p0 + d * h, p1 + d * h));
            for (uint q = range.x; q < range.x + range.y; ++q) {
                const uint2 te = in.edges[q];
                if (!listed(q) || se.x == te.x || se.x == te.y || se.y == te.x || se.y == te.y) continue;
                const float4 r = swept_edge_edge_hit(p0, p1, in.x[te.x], in.x[te.y], lo, hi, d, h);
                // The edge test returns t first, while a hit stores u, v and then t, so the
                // components are reordered.
                if (r.w > 0.5f) out.emplace_back(k, s | 0x40000000u, q, r.y, r.z, r.x);
            }
        } else {
            const float3 d = kind == Cast::FV ? -in.dirs[k] : in.dirs[k];
            // The triangle test works on a segment and returns t as a fraction of it. The stored
            // attribute is a distance, hence the multiplication by ray_length below.
            const float3 o = in.x[s], e = o + d * in.ray_length;
            for (uint q = range.x; q < range.x + range.y; ++q) {
                const uint3 f = in.faces[q];
                if (!listed(q) || f.x == s || f.y == s || f.z == s) continue;
                const float4 r = segment_triangle_hit(o, e, in.x[f.x], in.x[f.y], in.x[f.z]);
                if (r.w > 0.5f && r.z >= 0.0f)
                    out.push_back(kind == Cast::FV ? HitKey(k, q | 0x80000000u, s, r.x, r.y, r.z * in.ray_length)
                                                   : HitKey(k, s, q, r.x, r.y, r.z * in.ray_length));
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Collects the stored hits in sorted order, because the order of the slots within a task depends
// on how the blocks ran. The smaller of count and capacity limits the walk, since an overflowing
// count goes beyond the slots that were written.
std::vector<HitKey> device_hits(const CastInput &in, const CastOutput &r) {
    std::vector<HitKey> out;
    for (uint k = 0; k < r.counts.size(); ++k)
        for (uint j = 0; j < std::min(r.counts[k], in.capacity); ++j) {
            const size_t slot = size_t(k) * in.capacity + j;
            EXPECT_EQ(r.hit_task[slot], k);
            EXPECT_EQ(r.attrs[slot].w, 0.0f);
            out.emplace_back(k, r.hits[slot].x, r.hits[slot].y, r.attrs[slot].x, r.attrs[slot].y, r.attrs[slot].z);
        }
    std::sort(out.begin(), out.end());
    return out;
}

// Compares the tree casts with the brute-force list, first with room for each hit and then with
// too little. A hit lost by pruning, or reported twice, changes the counts or the sorted list.
TEST(PrpRaycast, ScatterEqualsBruteForceOnRandomScenesInEveryBlockOrder) {
    const RandomScene scene = random_soup(600, 21);
    const uint tasks = 6;
    for (Cast kind : {Cast::VF, Cast::EE, Cast::FV}) {
        CastInput in;
        in.x = scene.x;
        in.faces = scene.faces;
        in.edges = scene.edges;
        {
            // These kernels only lend their device to the tree build. The tree is built once per
            // kind, so each block order works on identical nodes.
            Kernels k;
            build_tree(in, k.device, scene, kind == Cast::EE ? 2 : 1);
        }
        const uint prims = uint(kind == Cast::EE ? scene.edges.size() : scene.faces.size());
        const uint sources = uint(kind == Cast::EE ? scene.edges.size() : scene.x.size());
        random_tasks(in, prims, sources, tasks, 1000, 100 + uint(kind));
        // The lower bound of the target edges' projections on each task's direction.
        in.proj_min.assign(tasks, INFINITY);
        // Task 1 has an empty range and keeps an infinite bound. Only the EE cast is given these
        // values.
        for (uint t = 0; t < tasks; ++t)
            for (uint q = in.range[t].x; q < in.range[t].x + in.range[t].y; ++q)
                for (uint v : {scene.edges[q].x, scene.edges[q].y})
                    in.proj_min[t] = std::min(in.proj_min[t], dot(scene.x[v], in.dirs[t]));
        const std::vector<HitKey> expected = brute_force(kind, in);
        std::vector<uint> expected_counts(tasks, 0u);
        for (const HitKey &h : expected) ++expected_counts[std::get<0>(h)];
        // The largest count of a task is the smallest capacity at which nothing overflows.
        const uint most = *std::max_element(expected_counts.begin(), expected_counts.end());
        ASSERT_GT(expected.size(), 300u) << int(kind);
        for (BlockOrder order : kOrders) {
            Kernels k(order);
            in.capacity = most;
            const CastOutput r = run_cast(k, kind, in);
            EXPECT_EQ(r.fault, 0u);
            EXPECT_EQ(r.counts, expected_counts) << int(kind) << " " << int(order);
            EXPECT_EQ(device_hits(in, r), expected) << int(kind) << " " << int(order);
            // A capacity too small for most tasks: the counts stay exact and every stored
            // hit is a true hit of its task.
            in.capacity = std::max(1u, most / 3);
            const CastOutput s = run_cast(k, kind, in);
            EXPECT_EQ(s.counts, expected_counts) << int(kind) << " " << int(order);
            const std::vector<HitKey> kept = device_hits(in, s);
            // Both lists are sorted, as std::includes requires. Which hits survive may vary with
            // the order, so only membership is checked.
            EXPECT_TRUE(std::includes(expected.begin(), expected.end(), kept.begin(), kept.end()));
            size_t stored = 0;
            // An overflowing task must fill its slots completely and the others must lose nothing,
            // which fixes the number of stored hits exactly.
            for (uint c : expected_counts) stored += std::min(c, in.capacity);
            EXPECT_EQ(kept.size(), stored);
        }
    }
}

// ---- Exact-domain filter -----------------------------------------------------------------

struct FilterInput {
    // Raw hits sit at task * capacity + position, the layout that the ray casts write.
    std::vector<uint2> raw_hits;
    std::vector<float4> raw_attrs;
    // raw_count may exceed the capacity. raw_prefix is the running sum of the counts after cutting
    // them to the capacity: counts 2, 0, 6, 1 with capacity 4 give 0, 2, 2, 6.
    std::vector<uint> raw_count, raw_prefix;
    // Per task and kind, the ascending indices that a hit may refer to.
    std::vector<std::vector<uint>> vf, ee, fv;
    uint capacity = 4;
};

struct FilterOutput {
    // The cursor depends on the pass: kept hits per task after counting, the end of each task's
    // range after scattering, and the unchanged starts after placing. The kinds hold VF, EE, FV
    // and total for the kept hits, but in the placing pass they count the dropped hits by kind.
    std::vector<uint> cursor, kinds;
    uint overflow = 0;
    std::vector<uint2> hits;
    std::vector<float4> attrs;
    std::vector<uint> task;
};

// Count pass, host ranges from the per-task counts, scatter pass with exact_capacity; with
// place_starts, the placing pass alone from those task starts (both results are its).
std::pair<FilterOutput, FilterOutput> run_filter(Kernels &k, const FilterInput &in, uint exact_capacity,
                                                 uint scatter_slots,
                                                 const std::vector<uint> *place_starts = nullptr) {
    const uint tasks = uint(in.raw_count.size());
    Buffer<uint2> raw_hits = k.up(in.raw_hits);
    Buffer<float4> raw_attrs = k.up(in.raw_attrs);
    Buffer<uint> count = k.up(in.raw_count), prefix = k.up(in.raw_prefix);
    Buffer<uint> vfp = k.up(prefix_of(in.vf)), vfi = k.up(concat(in.vf));
    Buffer<uint> eep = k.up(prefix_of(in.ee)), eei = k.up(concat(in.ee));
    Buffer<uint> fvp = k.up(prefix_of(in.fv)), fvi = k.up(concat(in.fv));
    Buffer<uint> cursor = k.up(std::vector<uint>(std::max(tasks, 1u), 0u));
    Buffer<uint> kinds = k.up(std::vector<uint>(4, 0u));
    Buffer<uint> flag = k.up(std::vector<uint>{0u});
    const uint out_slots = std::max(exact_capacity, 1u);
    Buffer<uint2> hits = k.up(std::vector<uint2>(out_slots, uint2(kSentinel)));
    Buffer<float4> attrs = k.up(std::vector<float4>(out_slots, float4(-7.0f)));
    Buffer<uint> task = k.up(std::vector<uint>(out_slots, kSentinel));
    // Modes: 0 counts, 1 scatters to compact ranges, 2 places at given starts. At least one thread
    // is sent even when there are no slots, so the kernel itself has to cope with having no work.
    const auto pass = [&](uint slots, uint mode) {
        k.stream << k.shaders
                        .indexed_exact_filter(raw_hits, raw_attrs, count, prefix, vfp, vfi, eep, eei, fvp, fvi, cursor,
                                              kinds, flag, hits, attrs, task, in.capacity, tasks, slots, exact_capacity,
                                              mode)
                        .dispatch(std::max(slots, 1u));
        FilterOutput o{k.down(cursor, tasks),   k.down(kinds, 4),         k.down(flag, 1)[0],
                       k.down(hits, out_slots), k.down(attrs, out_slots), k.down(task, out_slots)};
        return o;
    };
    if (place_starts) {
        if (tasks) k.stream << cursor.view(0, tasks).copy_from(place_starts->data());
        const FilterOutput placed = pass(scatter_slots, 2);
        return {placed, placed};
    }
    // The count pass visits every raw slot, including those past a task's count, so the kernel
    // must skip stale ones itself. The later passes run over scatter_slots threads, in the worked
    // example 2 + 0 + 4 + 1 = 7.
    const FilterOutput counted = pass(tasks * in.capacity, 0);
    std::vector<uint> starts(tasks);
    uint total = 0;
    for (uint t = 0; t < tasks; ++t) {
        starts[t] = total;
        total += counted.cursor[t];
    }
    // The counts in the cursor are replaced by the range starts, which the scatter pass then
    // advances. Kinds and flag are not reset, so they must come out of the scatter pass unchanged
    // unless it overflows.
    if (tasks) k.stream << cursor.view(0, tasks).copy_from(starts.data());
    return {counted, pass(scatter_slots, 1)};
}

// Stores the raw slot number in the first component, so a filtered hit shows which slot it was
// copied from.
float4 attr_of(uint slot) { return float4(float(slot), 0.5f, 0.25f, 0.0f); }

// Four tasks of capacity 4: task 0 two VF hits, one outside its list; task 1 none; task 2
// an overflowed range (count 6) with an EE hit, two FV hits tested by their x word and a
// kind-3 word; task 3 one VF hit followed by stale slots that would pass the filter.
FilterInput worked_filter_input() {
    FilterInput in;
    // The filler is a VF hit on index 10, which the list of each task contains. If the filter read
    // past a count, the extra hits would be kept and change the results.
    in.raw_hits.assign(16, uint2(1, 10));
    in.raw_hits[0] = uint2(3, 10);
    in.raw_hits[1] = uint2(4, 11);
    in.raw_hits[8] = uint2(0x40000007u, 20);
    in.raw_hits[9] = uint2(0x80000005u, 2);
    // An FV hit is tested by the index in its first word. Here 5 is in {3, 5}, so it is kept
    // although its second word, 2, is not. The next hit is the opposite: 6 is not listed, though
    // its second word 5 is.
    in.raw_hits[10] = uint2(0x80000006u, 5);
    in.raw_hits[11] = uint2(0xC0000001u, 10);
    // The top bits give kind 3, which is no valid kind, so it is dropped even though its second
    // word is in the VF list.
    in.raw_hits[12] = uint2(1, 10);
    for (uint i = 0; i < 16; ++i) in.raw_attrs.push_back(attr_of(i));
    in.raw_count = {2, 0, 6, 1};
    in.raw_prefix = {0, 2, 2, 6};
    in.vf = {{2, 10}, {10}, {1, 10}, {10}};
    in.ee = {{20}, {20}, {19, 20, 21}, {}};
    in.fv = {{}, {5}, {3, 5}, {}};
    return in;
}

TEST(PrpExactFilter, WorkedTasksCountThenScatter) {
    for (BlockOrder order : kOrders) {
        Kernels k(order);
        const FilterInput in = worked_filter_input();
        const auto [counted, scattered] = run_filter(k, in, 4, 7);
        // Task 2 keeps two of its four stored hits, and its count of 6 is cut to the capacity
        // first. The kinds below read two VF, one EE, one FV and four in total.
        EXPECT_EQ(counted.cursor, (std::vector<uint>{1, 0, 2, 1}));
        EXPECT_EQ(counted.kinds, (std::vector<uint>{2, 1, 1, 4}));
        EXPECT_EQ(counted.hits[0], uint2(kSentinel));  // the count pass writes no hit
        EXPECT_EQ(scattered.overflow, 0u);
        // The starts 0, 1, 1, 3 have moved on by the kept counts 1, 0, 2, 1. Each cursor thus ends
        // where its task's range ends.
        EXPECT_EQ(scattered.cursor, (std::vector<uint>{1, 1, 3, 4}));
        EXPECT_EQ(scattered.kinds, counted.kinds);
        EXPECT_EQ(scattered.hits[0], uint2(3, 10));
        EXPECT_EQ(scattered.attrs[0], attr_of(0));
        EXPECT_EQ(scattered.task[0], 0u);
        // Task 2's two hits in either order.
        const bool ee_first = scattered.hits[1].x == 0x40000007u;
        EXPECT_EQ(scattered.hits[ee_first ? 1 : 2], uint2(0x40000007u, 20));
        EXPECT_EQ(scattered.attrs[ee_first ? 1 : 2], attr_of(8));
        EXPECT_EQ(scattered.hits[ee_first ? 2 : 1], uint2(0x80000005u, 2));
        EXPECT_EQ(scattered.attrs[ee_first ? 2 : 1], attr_of(9));
        EXPECT_EQ(scattered.task[1], 2u);
        EXPECT_EQ(scattered.task[2], 2u);
        EXPECT_EQ(scattered.hits[3], uint2(1, 10));
        EXPECT_EQ(scattered.attrs[3], attr_of(12));
        EXPECT_EQ(scattered.task[3], 3u);
    }
}

// The driver's pass over ranges sized by the raw counts: each kept hit at its task's start
// plus its raw position, the starts unchanged, the dropped hits counted by kind.
TEST(PrpExactFilter, WorkedTasksPlacedAtTheirRawPositions) {
    for (BlockOrder order : kOrders) {
        Kernels k(order);
        const FilterInput in = worked_filter_input();
        const std::vector<uint> starts = in.raw_prefix;
        const FilterOutput placed = run_filter(k, in, 7, 7, &starts).first;
        EXPECT_EQ(placed.cursor, starts);
        // These are dropped hits: one VF, no EE, one FV and one word of kind 3. The last entry is
        // therefore a kind of its own here, not the total as in the count pass.
        EXPECT_EQ(placed.kinds, (std::vector<uint>{1, 0, 1, 1}));
        EXPECT_EQ(placed.overflow, 0u);
        const uint2 s(kSentinel);
        // The gaps are the dropped hits, whose slots stay unwritten. Task 2 starts at 2 and keeps
        // its raw positions 0 and 1, which gives slots 2 and 3.
        EXPECT_EQ(placed.hits, (std::vector<uint2>{uint2(3, 10), s, uint2(0x40000007u, 20), uint2(0x80000005u, 2), s,
                                                   s, uint2(1, 10)}));
        EXPECT_EQ(placed.task, (std::vector<uint>{0, kSentinel, 2, 2, kSentinel, kSentinel, 3}));
        EXPECT_EQ(placed.attrs[2], attr_of(8));
        EXPECT_EQ(placed.attrs[6], attr_of(12));
    }
    // A range that runs past the capacity raises the overflow flag; the hits inside land.
    Kernels k;
    // Task 2 starts at 6, so its first hit takes the last slot of 7 and its second would need slot
    // 7, which does not exist.
    const std::vector<uint> late = {0, 1, 6, 5};
    const FilterOutput placed = run_filter(k, worked_filter_input(), 7, 7, &late).first;
    EXPECT_EQ(placed.overflow, 1u);
    EXPECT_EQ(placed.hits[0], uint2(3, 10));
    EXPECT_EQ(placed.hits[5], uint2(1, 10));
    EXPECT_EQ(placed.hits[6], uint2(0x40000007u, 20));
}

TEST(PrpExactFilter, CompactOverflowDropsTheExcessAndSetsTheFlag) {
    Kernels k;
    // Four hits are kept but three slots exist. The starts are 0, 1, 1, 3, so the single hit of
    // task 3 falls outside and raises the flag, while the earlier tasks fit.
    const auto [counted, scattered] = run_filter(k, worked_filter_input(), 3, 7);
    EXPECT_EQ(counted.kinds[3], 4u);
    EXPECT_EQ(scattered.overflow, 1u);
    EXPECT_EQ(scattered.hits[0], uint2(3, 10));
    EXPECT_EQ(scattered.task[1], 2u);
    EXPECT_EQ(scattered.task[2], 2u);
}

TEST(PrpExactFilter, NoTasksDoNothing) {
    Kernels k;
    FilterInput in = worked_filter_input();
    in.raw_count.clear();
    in.raw_prefix.clear();
    // The raw hits are still present and 16 threads run in the scatter pass, so the task count of
    // zero is what must stop them.
    const auto [counted, scattered] = run_filter(k, in, 4, 16);
    EXPECT_EQ(counted.kinds, (std::vector<uint>(4, 0u)));
    EXPECT_EQ(scattered.hits[0], uint2(kSentinel));
    EXPECT_EQ(scattered.overflow, 0u);
}

TEST(PrpExactFilter, AgreesWithAHostFilterOnRandomHitsInEveryBlockOrder) {
    std::mt19937 rng(3);
    const uint tasks = 40, cap = 12, ids = 50;
    FilterInput in;
    in.capacity = cap;
    for (uint t = 0; t < tasks; ++t) {
        // Counts reach 17 against a capacity of 12, and at least a fifth of the draws give an
        // empty task.
        in.raw_count.push_back(rng() % 5 == 0 ? 0u : rng() % (cap + 6));  // some overflowed
        for (auto *lists : {&in.vf, &in.ee, &in.fv}) {
            std::vector<uint> l;
            for (uint q = 0; q < ids; ++q)
                if (rng() % 2) l.push_back(q);
            lists->push_back(l);
        }
    }
    uint total = 0;
    for (uint t = 0; t < tasks; ++t) {
        in.raw_prefix.push_back(total);
        total += std::min(in.raw_count[t], cap);
    }
    for (uint i = 0; i < tasks * cap; ++i) {
        // One word in eight gets the invalid kind 3 and the rest are spread over the three real
        // kinds. Slots beyond a task's count are filled too, so stale data looks like real hits.
        const uint kind = rng() % 8 == 0 ? 3u : rng() % 3;
        in.raw_hits.push_back(uint2((kind << 30) | (rng() % ids), rng() % ids));
        in.raw_attrs.push_back(attr_of(i));
    }
    // Host filter: (task, word, attribute slot), and the per-kind counts.
    std::vector<std::tuple<uint, uint, uint, float>> expected;
    std::vector<uint> kinds(4, 0u), per_task(tasks, 0u);
    for (uint t = 0; t < tasks; ++t)
        for (uint j = 0; j < std::min(in.raw_count[t], cap); ++j) {
            const uint2 h = in.raw_hits[t * cap + j];
            const uint kind = h.x >> 30;
            if (kind == 3) continue;
            const auto &list = (kind == 0 ? in.vf : kind == 1 ? in.ee : in.fv)[t];
            // FV is tested by the face in the low 30 bits of the first word, the other two kinds
            // by the second word.
            const uint tested = kind == 2 ? (h.x & 0x3fffffffu) : h.y;
            if (!std::binary_search(list.begin(), list.end(), tested)) continue;
            expected.emplace_back(t, h.x, h.y, in.raw_attrs[t * cap + j].x);
            ++kinds[kind];
            ++kinds[3];
            ++per_task[t];
        }
    std::sort(expected.begin(), expected.end());
    for (BlockOrder order : kOrders) {
        Kernels k(order);
        // The output has exactly as many slots as hits are kept, so one hit too many would raise
        // the overflow flag and one too few would leave a sentinel in the comparison.
        const uint exact = kinds[3];
        const auto [counted, scattered] = run_filter(k, in, exact, total);
        EXPECT_EQ(counted.cursor, per_task);
        EXPECT_EQ(counted.kinds, kinds);
        EXPECT_EQ(scattered.overflow, 0u);
        std::vector<std::tuple<uint, uint, uint, float>> got;
        for (uint s = 0; s < exact; ++s)
            got.emplace_back(scattered.task[s], scattered.hits[s].x, scattered.hits[s].y, scattered.attrs[s].x);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        // Each task's hits lie in its own range.
        uint start = 0;
        // The ranges follow each other in task order, each as long as the task's kept count,
        // although the hits inside a range may come in any order.
        for (uint t = 0; t < tasks; ++t) {
            for (uint s = start; s < start + per_task[t]; ++s) ASSERT_EQ(scattered.task[s], t);
            start += per_task[t];
        }
    }
}

}  // namespace
