#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "lbvh_test_util.h"
#include "log_capture.h"

using namespace tolv;
using namespace tolv::testing;
using nuvra::compute::device_assert_count;

namespace {

constexpr uint kInv = 0xFFFFFFFFu;

// Runs the build kernels (reset, leaves, internal nodes, health check) on given keys,
// listed in primitive order with the identity as sorted order (keys must be ascending).
void build_from_keys(TreeHarness &h, const std::vector<ulong> &keys) {
    const uint n = uint(keys.size());
    std::vector<uint> ids(n);
    for (uint i = 0; i < n; ++i) ids[i] = i;
    h.stream << h.lbvh.shader_reset_tree().dispatch(h.data.num_nodes) << h.data.sa_morton_key.copy_from(keys.data())
             << h.data.sa_sorted_id.copy_from(ids.data()) << h.lbvh.shader_setup_leaves().dispatch(n)
             << h.lbvh.shader_build_inner_nodes().dispatch(h.data.num_inner_nodes)
             << h.lbvh.shader_check_health().dispatch(h.data.num_inner_nodes)
             << h.data.sa_is_healthy.copy_to(h.data.host_is_healthy.data());
}

struct TreeLinks {
    std::vector<uint> parent, primitive, sorted_id;
    std::vector<uint2> children;
};
TreeLinks download_links(TreeHarness &h) {
    return {download(h.stream, h.data.sa_parent, h.data.num_nodes),
            download(h.stream, h.data.sa_node_primitive, h.data.num_nodes),
            download(h.stream, h.data.sa_sorted_id, h.data.num_leaves),
            download(h.stream, h.data.sa_children, h.data.num_nodes)};
}

float3 point_of(float x) { return float3(x, x, x); }

// Gives each of the n leaves the box of point c grown by margin, refits, and queries one
// vertex at c: no device asserts, and every leaf reported once. stop_at_first_miss ends
// the check at the first wrong pair (for trees too large to list every miss).
void expect_point_query_hits_every_leaf(TreeHarness &h, uint n, float3 c, float margin, bool stop_at_first_miss) {
    Buffer<float3> x = upload(h.device, h.stream, std::vector<float3>(n, c));
    Buffer<float> m = upload(h.device, h.stream, std::vector<float>(n, margin));
    h.lbvh.update_vert_leaf_aabb(h.stream, m, x, x);
    h.lbvh.refit(h.stream);
    ASSERT_EQ(h.healthy(), 1u);
    Buffer<uint> counter = upload(h.device, h.stream, std::vector<uint>{0u});
    Buffer<uint> list = h.device.create_buffer<uint>(2 * n);
    const uint64_t before = device_assert_count();
    h.lbvh.broad_phase_query_vf(h.stream, x.view(0, 1), x.view(0, 1), counter, list, m, m);
    EXPECT_EQ(device_assert_count(), before);
    ASSERT_EQ(download(h.stream, counter, 1)[0], n);
    const auto pairs = sorted_pairs(download(h.stream, list, 2 * n), n);
    for (uint p = 0; p < n; ++p) {
        if (stop_at_first_miss) {
            ASSERT_EQ(pairs[p], pair_key(0, p));
        } else {
            EXPECT_EQ(pairs[p], pair_key(0, p));
        }
    }
}

}  // namespace

// ---- Keys ------------------------------------------------------------------------------

TEST(LbvhKeys, MortonCodesAndKeys) {
    EXPECT_EQ(expand_bits(0u), 0u);
    EXPECT_EQ(expand_bits(1u), 1u);
    EXPECT_EQ(expand_bits(3u), 9u);
    EXPECT_EQ(expand_bits(0x3FFu), 0x09249249u);
    EXPECT_EQ(expand_bits(0x7FFu), 0x09249249u) << "only the low 10 bits are spread";

    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float3 q;
        uint code;
    } cases[] = {
        {{0.5f, 0.f, 0.f}, 0x20000000u},      // u_x = 512: bit 9 -> bit 27 -> shifted by 2
        {{0.f, 0.5f, 0.f}, 0x10000000u},      // y one bit lower
        {{0.f, 0.f, 0.5f}, 0x08000000u},      // z lowest
        {{1.f, 1.f, 1.f}, 0x3FFFFFFFu},       // 1024 clamps to 1023
        {{0.f, 0.f, 0.f}, 0u},                //
        {{-0.3f, 2.f, 0.f}, 0x12492492u},     // clamped on both sides: u = (0, 1023, 0)
        {{nan, 0.f, 0.f}, 0x24924924u},       // NaN gives 1023
        {{-inf, inf, 0.f}, 0x12492492u},      // -inf 0, +inf 1023
        {{1.f / 1024.f, 0.f, 0.f}, 0x4u},     // u_x = 1
    };
    for (const Case &c : cases) EXPECT_EQ(morton_code_30(c.q), c.code) << fmt::format("{}", c.q);

    EXPECT_EQ(morton_key_64(float3(0.f, 0.f, 0.f), 5), 5ull);
    EXPECT_EQ(morton_key_64(float3(1.f, 1.f, 1.f), 5), 0x3FFFFFFF00000005ull);

    EXPECT_EQ(lbvh_common_prefix(0), 64);
    EXPECT_EQ(lbvh_common_prefix(1), 63);
    EXPECT_EQ(lbvh_common_prefix(1ull << 63), 0);
    EXPECT_EQ(lbvh_common_prefix(0x00000F0000000000ull), 20);
}

// Centres normalised into the scene box end to end: positions -> keys on the device.
TEST(LbvhKeys, DeviceKeysFromSceneBox) {
    // Vertex tree: primitive 5 at the box minimum, primitive 2 at the maximum, primitive
    // 4 half way along x only.
    const std::vector<float3> pts = {point_of(0.3f), point_of(0.7f), point_of(3.f),  float3(0.5f, 1.f, -1.f),
                                     float3(1.f, -1.f, -1.f), point_of(-1.f), point_of(0.f)};
    TreeHarness h(uint(pts.size()), 0);
    Buffer<float3> x = upload(h.device, h.stream, pts);
    h.lbvh.reduce_vert_aabb(h.stream, x);
    h.lbvh.construct_tree(h.stream);
    const auto keys = download(h.stream, h.data.sa_morton_key, pts.size());
    const auto scene = download(h.stream, h.data.sa_block_aabb, 1)[0];
    EXPECT_EQ(scene[0], point_of(-1.f));
    EXPECT_EQ(scene[1], point_of(3.f));
    EXPECT_EQ(keys[5], 5ull);
    EXPECT_EQ(keys[2], 0x3FFFFFFF00000002ull);
    EXPECT_EQ(keys[4], 0x2000000000000004ull);  // normalised (0.5, 0, 0)
    for (uint i = 0; i < pts.size(); ++i) EXPECT_EQ(keys[i] & 0xFFFFFFFFull, i);
    EXPECT_EQ(h.healthy(), 1u);

    // A flat sheet at constant y: that axis' extent clamps to 1e-6, contributes no bits,
    // and equal codes still give distinct keys.
    const std::vector<float3> flat = {float3(0.f, 2.f, 0.f), float3(1.f, 2.f, 1.f), float3(0.f, 2.f, 1.f),
                                      float3(0.f, 2.f, 1.f)};
    TreeHarness f(4, 0);
    Buffer<float3> fx = upload(f.device, f.stream, flat);
    f.lbvh.reduce_vert_aabb(f.stream, fx);
    f.lbvh.construct_tree(f.stream);
    const auto fkeys = download(f.stream, f.data.sa_morton_key, 4);
    const auto centers = download(f.stream, f.data.sa_primitive_center, 4);
    for (uint i = 0; i < 4; ++i) {
        EXPECT_EQ(centers[i].y, 0.f);
        EXPECT_EQ((fkeys[i] >> 32) & 0x12492492ull, 0ull) << "no y bits";
    }
    EXPECT_EQ(fkeys[1] >> 32, 0x3FFFFFFFull & ~0x12492492ull);
    EXPECT_EQ(fkeys[2] >> 32, fkeys[3] >> 32);
    EXPECT_NE(fkeys[2], fkeys[3]);
}

// The scene box equals the exact bounds of all primitive vertices, for either second
// level (at most 255 block results in one block, or more with atomics) and block order.
TEST(LbvhSceneBox, TwoLevelReductionMatchesBounds) {
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
        for (uint num_faces : {1u, 255u, 257u, 65280u, 65281u, 70000u}) {
            SCOPED_TRACE(fmt::format("order {} faces {}", int(order), num_faces));
            Scene s = triangle_soup(num_faces, num_faces, false);
            // Extremes in the last, partly filled block and in block 0.
            s.start[3 * (num_faces - 1)] = float3(-2.f, 5.f, 0.5f);
            s.start[1] = float3(0.5f, -3.f, 7.f);
            float3 lo = s.start[0], hi = s.start[0];
            for (const float3 &p : s.start) {
                lo = nuvra::min(lo, p);
                hi = nuvra::max(hi, p);
            }
            TreeHarness h(num_faces, 1, order);
            Buffer<float3> x = upload(h.device, h.stream, s.start);
            Buffer<uint3> faces = upload(h.device, h.stream, s.faces);
            h.lbvh.reduce_face_aabb(h.stream, x, faces);
            const auto box = download(h.stream, h.data.sa_block_aabb, 1)[0];
            EXPECT_EQ(box[0], lo);
            EXPECT_EQ(box[1], hi);
            // First-level centres are the centroids, scaled by the float nearest 0.333333.
            const auto centers = download(h.stream, h.data.sa_primitive_center, num_faces);
            const uint3 f = s.faces[num_faces / 2];
            EXPECT_EQ(centers[num_faces / 2], (s.start[f.x] + s.start[f.y] + s.start[f.z]) * 0.333333f);
        }
    }
}

TEST(LbvhSceneBox, EdgeCentresAndVertexLimit) {
    const Scene s = triangle_soup(300, 3, false);
    TreeHarness h(uint(s.edges.size()), 2);
    Buffer<float3> x = upload(h.device, h.stream, s.start);
    Buffer<uint2> edges = upload(h.device, h.stream, s.edges);
    h.lbvh.reduce_edge_aabb(h.stream, x, edges);
    const auto centers = download(h.stream, h.data.sa_primitive_center, s.edges.size());
    for (size_t e = 0; e < s.edges.size(); e += 97)
        EXPECT_EQ(centers[e], (s.start[s.edges[e].x] + s.start[s.edges[e].y]) * 0.5f);

    // The vertex variant accepts 65536 positions (256 block results, atomic second level).
    std::vector<float3> pts(65536);
    for (uint i = 0; i < pts.size(); ++i) pts[i] = float3(float(i % 91), float(i % 7), float(i));
    TreeHarness v(65536, 0);
    Buffer<float3> px = upload(v.device, v.stream, pts);
    v.lbvh.reduce_vert_aabb(v.stream, px);
    const auto box = download(v.stream, v.data.sa_block_aabb, 1)[0];
    EXPECT_EQ(box[0], float3(0.f, 0.f, 0.f));
    EXPECT_EQ(box[1], float3(90.f, 6.f, 65535.f));
}

// Fatal misuse: more positions than the vertex reduction handles, a primitive list that
// does not match the tree, and the health assertion on a broken tree.
TEST(LbvhDeathTest, FatalChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            log_to_stderr();
            TreeHarness v(65537, 0);
            Buffer<float3> px = upload(v.device, v.stream, std::vector<float3>(65537));
            v.lbvh.reduce_vert_aabb(v.stream, px);
        },
        "Buffer size out of reduce range");
    EXPECT_DEATH(
        {
            log_to_stderr();
            TreeHarness f(2, 1);
            Buffer<float3> x = upload(f.device, f.stream, std::vector<float3>(3));
            Buffer<uint3> faces = upload(f.device, f.stream, std::vector<uint3>(3, uint3(0, 1, 2)));
            f.lbvh.reduce_face_aabb(f.stream, x, faces);
        },
        "LBVH::reduce_face_aabb: 3 primitives given for a Face-tree of 2 leaves");
    EXPECT_DEATH(
        {
            log_to_stderr();
            TreeHarness f(1, 1);
            Buffer<float3> x = upload(f.device, f.stream, std::vector<float3>(3));
            Buffer<uint3> faces = upload(f.device, f.stream, std::vector<uint3>(1, uint3(0, 1, 2)));
            Buffer<float> m = upload(f.device, f.stream, std::vector<float>(3));
            f.lbvh.update_face_leaf_aabb(f.stream, m, x, x.view(0, 2), faces);
        },
        "start positions \\(3\\) and end positions \\(2\\) differ");
    EXPECT_DEATH(
        {
            log_to_stderr();
            TreeHarness e(2, 2);
            Buffer<float3> x = upload(e.device, e.stream, std::vector<float3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
            Buffer<uint2> edges = upload(e.device, e.stream, std::vector<uint2>{{0, 1}, {1, 2}});
            Buffer<float> m = upload(e.device, e.stream, std::vector<float>(3));
            e.lbvh.reduce_edge_aabb(e.stream, x, edges);
            e.lbvh.construct_tree(e.stream);
            e.lbvh.update_edge_leaf_aabb(e.stream, m, x, x, edges);
            e.lbvh.refit(e.stream);
            e.lbvh.refit(e.stream);
            e.stream.synchronize();
            e.lbvh.assert_healthy();
        },
        "Assertion 'lbvh_data->host_is_healthy.front\\(\\) == 1' failed: LBVH is unhealthy");
}

// ---- Tree construction -------------------------------------------------------------------

// The worked trees: node 0 is the root, leaves are nodes n - 1 + sorted position.
TEST(LbvhBuild, WorkedTrees) {
    struct Case {
        std::vector<uint> codes;
        std::vector<uint2> children;  // internal nodes
        std::vector<uint> parent;     // all nodes
    } cases[] = {
        {{3, 5}, {{2, 1}}, {kInv, 0, 0}},
        {{1, 2, 4, 5}, {{1, 2}, {4, 3}, {6, 5}}, {kInv, 0, 0, 1, 1, 2, 2}},
        {{0, 0, 0}, {{4, 1}, {3, 2}}, {kInv, 0, 1, 1, 0}},
    };
    for (const Case &c : cases) {
        const uint n = uint(c.codes.size());
        SCOPED_TRACE(n);
        TreeHarness h(n, 1);
        std::vector<ulong> keys;
        for (uint i = 0; i < n; ++i) keys.push_back((ulong(c.codes[i]) << 32) | i);
        build_from_keys(h, keys);
        const TreeLinks t = download_links(h);
        for (uint i = 0; i + 1 < n; ++i) {
            EXPECT_EQ(t.children[i], c.children[i]) << "node " << i;
            EXPECT_EQ(t.primitive[i], kInv);
        }
        EXPECT_EQ(t.parent, c.parent);
        for (uint r = 0; r < n; ++r) {
            EXPECT_EQ(t.children[n - 1 + r], uint2(r, r));
            EXPECT_EQ(t.primitive[n - 1 + r], r);
        }
        EXPECT_EQ(h.healthy(), 1u);
    }
}

// A single primitive: node 0 is the leaf and the root.
TEST(LbvhBuild, OneLeaf) {
    TreeHarness h(1, 1);
    Buffer<float3> x = upload(h.device, h.stream, std::vector<float3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    Buffer<uint3> f = upload(h.device, h.stream, std::vector<uint3>{{0, 1, 2}});
    h.lbvh.reduce_face_aabb(h.stream, x, f);
    h.lbvh.construct_tree(h.stream);
    const TreeLinks t = download_links(h);
    EXPECT_EQ(t.parent[0], kInv);
    EXPECT_EQ(t.children[0], uint2(0, 0));
    EXPECT_EQ(t.primitive[0], 0u);
    EXPECT_EQ(h.healthy(), 1u);
}

// Primitives out of key order: the sorted ids list them in key order and leaves carry
// the primitives' own indices.
TEST(LbvhBuild, SortsPrimitivesByKey) {
    const std::vector<float3> pts = {point_of(0.9f), point_of(0.1f), point_of(0.5f), point_of(0.3f)};
    TreeHarness h(4, 0);
    Buffer<float3> x = upload(h.device, h.stream, pts);
    h.lbvh.reduce_vert_aabb(h.stream, x);
    h.lbvh.construct_tree(h.stream);
    const TreeLinks t = download_links(h);
    EXPECT_EQ(t.sorted_id, (std::vector<uint>{1, 3, 2, 0}));
    EXPECT_EQ(h.data.host_sorted_id, t.sorted_id);
    for (uint r = 0; r < 4; ++r) {
        EXPECT_EQ(t.primitive[3 + r], t.sorted_id[r]);
        EXPECT_EQ(t.children[3 + r], uint2(t.sorted_id[r], t.sorted_id[r]));
    }
    EXPECT_EQ(h.healthy(), 1u);
}

// Random scenes: the parallel build agrees with a top-down radix split of the sorted keys
// (every internal node covers a contiguous range that starts or ends at its own index,
// split after the last key sharing more than the range's common prefix).
TEST(LbvhBuild, MatchesTopDownRadixSplit) {
    for (const bool clustered : {false, true}) {
        for (uint n : {2u, 5u, 1000u, 4099u}) {
            SCOPED_TRACE(fmt::format("n {} clustered {}", n, clustered));
            std::mt19937 rng(n);
            std::uniform_real_distribution<float> u(0.f, 1.f);
            std::vector<float3> pts(n);
            // Clustered points share Morton codes, so the index bits shape the tree.
            for (float3 &p : pts) p = clustered ? float3(float(rng() % 4), float(rng() % 3), 0.f)
                                                : float3(u(rng), u(rng), u(rng));
            TreeHarness h(n, 0);
            Buffer<float3> x = upload(h.device, h.stream, pts);
            h.lbvh.reduce_vert_aabb(h.stream, x);
            h.lbvh.construct_tree(h.stream);
            const TreeLinks t = download_links(h);
            const auto K = download(h.stream, h.data.sa_sorted_morton_key, n);
            ASSERT_EQ(h.healthy(), 1u);
            ASSERT_TRUE(std::is_sorted(K.begin(), K.end()));
            ASSERT_EQ(std::adjacent_find(K.begin(), K.end()), K.end());

            std::vector<int> visits(2 * n - 1, 0);
            // Returns the sorted range under node, checking every internal node on the way.
            std::function<std::pair<uint, uint>(uint)> walk = [&](uint node) -> std::pair<uint, uint> {
                ++visits[node];
                if (node >= n - 1) {
                    const uint r = node - (n - 1);
                    EXPECT_EQ(t.primitive[node], t.sorted_id[r]);
                    return {r, r};
                }
                const uint2 c = t.children[node];
                EXPECT_EQ(t.parent[c.x], node);
                EXPECT_EQ(t.parent[c.y], node);
                auto a = walk(c.x), b = walk(c.y);
                if (a.first > b.first) std::swap(a, b);
                EXPECT_EQ(a.second + 1, b.first) << "children ranges must be adjacent";
                const uint first = a.first, last = b.second;
                EXPECT_TRUE(node == 0 || node == first || node == last) << node;
                const int common = lbvh_common_prefix(K[first] ^ K[last]);
                uint split = first;
                for (uint j = first; j < last; ++j)
                    if (lbvh_common_prefix(K[first] ^ K[j]) > common) split = j;
                EXPECT_EQ(a.second, split) << "node " << node;
                return {first, last};
            };
            const auto root = walk(0);
            EXPECT_EQ(root.first, 0u);
            EXPECT_EQ(root.second, n - 1);
            EXPECT_EQ(t.parent[0], kInv);
            EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), std::ptrdiff_t(2 * n - 1));
        }
    }
}

// A corrupted link clears the health flag; the next build restores it.
TEST(LbvhBuild, HealthCheckAndRebuild) {
    const std::vector<float3> pts = {point_of(0.f), point_of(0.2f), point_of(0.4f), point_of(0.6f)};
    TreeHarness h(4, 0);
    Buffer<float3> x = upload(h.device, h.stream, pts);
    h.lbvh.reduce_vert_aabb(h.stream, x);
    h.lbvh.construct_tree(h.stream);
    ASSERT_EQ(h.healthy(), 1u);
    const uint wrong = 2;
    h.stream << h.data.sa_parent.view(3, 1).copy_from(&wrong) << h.lbvh.shader_check_health().dispatch(3)
             << h.data.sa_is_healthy.copy_to(h.data.host_is_healthy.data());
    EXPECT_EQ(h.healthy(), 0u);
    h.lbvh.reduce_vert_aabb(h.stream, x);
    h.lbvh.construct_tree(h.stream);
    EXPECT_EQ(h.healthy(), 1u);
}

// ---- Leaf boxes and refit ----------------------------------------------------------------

TEST(LbvhRefit, BoxesAreUnionsOfChildren) {
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
        const Scene s = folded_cloth(60, 11, true);
        const uint n = uint(s.faces.size());
        SCOPED_TRACE(int(order));
        TreeHarness h(n, 1, order);
        Buffer<float3> x0 = upload(h.device, h.stream, s.start), x1 = upload(h.device, h.stream, s.end);
        Buffer<uint3> faces = upload(h.device, h.stream, s.faces);
        Buffer<float> margin = upload(h.device, h.stream, s.contact_offset);
        h.lbvh.reduce_face_aabb(h.stream, x0, faces);
        h.lbvh.construct_tree(h.stream);
        // Twice in a row, each with fresh leaf boxes.
        for (int pass = 0; pass < 2; ++pass) {
            h.lbvh.update_face_leaf_aabb(h.stream, margin, x0, x1, faces);
            h.lbvh.refit(h.stream);
            ASSERT_EQ(h.healthy(), 1u);
        }
        const TreeLinks t = download_links(h);
        const auto boxes = download(h.stream, h.data.sa_node_aabb, h.data.num_nodes);
        const std::vector<RefBox> leaves = ref_face_leaves(s);
        for (uint r = 0; r < n; ++r) {
            const auto &b = boxes[n - 1 + r];
            const RefBox &ref = leaves[t.sorted_id[r]];
            for (int a = 0; a < 3; ++a) {
                ASSERT_EQ(b[0][a], ref.lo[a]);
                ASSERT_EQ(b[1][a], ref.hi[a]);
            }
            EXPECT_EQ(b[0].w, 0.f);
            EXPECT_EQ(b[1].w, 2.f) << "taken by the parent";
        }
        for (uint i = 0; i + 1 < n; ++i) {
            const auto &b = boxes[i], &l = boxes[t.children[i].x], &r = boxes[t.children[i].y];
            for (int a = 0; a < 3; ++a) {
                ASSERT_EQ(b[0][a], std::min(l[0][a], r[0][a]));
                ASSERT_EQ(b[1][a], std::max(l[1][a], r[1][a]));
            }
            EXPECT_EQ(b[0].w, 0.f);
            EXPECT_EQ(b[1].w, i == 0 ? 1.f : 2.f);
        }
    }
}

// Only the first vertex's margin grows a leaf; zero margins give exact bounds; a single
// leaf is the whole tree's box.
TEST(LbvhRefit, LeafMarginsAndOneLeaf) {
    const std::vector<float3> x0 = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}}, x1 = {{0, 0, 1}, {1, 0, 1}, {0, 2, -1}};
    const std::vector<uint3> faces = {{1, 0, 2}};
    for (const float m0 : {0.f, 0.25f}) {
        TreeHarness h(1, 1);
        Buffer<float3> a = upload(h.device, h.stream, x0), b = upload(h.device, h.stream, x1);
        Buffer<uint3> f = upload(h.device, h.stream, faces);
        Buffer<float> margin = upload(h.device, h.stream, std::vector<float>{7.f, m0, 9.f});
        h.lbvh.reduce_face_aabb(h.stream, a, f);
        h.lbvh.construct_tree(h.stream);
        h.lbvh.update_face_leaf_aabb(h.stream, margin, a, b, f);
        h.lbvh.refit(h.stream);
        const auto box = download(h.stream, h.data.sa_node_aabb, 1)[0];
        EXPECT_EQ(box[0].xyz(), float3(-m0, -m0, -1.f - m0));
        EXPECT_EQ(box[1].xyz(), float3(1.f + m0, 2.f + m0, 1.f + m0));
        EXPECT_EQ(box[1].w, 1.f);
        EXPECT_EQ(h.healthy(), 1u);
    }
}

// Refit consumes the leaves' ready flags: a second refit without new leaf boxes gives up
// waiting and marks the tree unhealthy; every query then refuses to run.
TEST(LbvhRefit, SecondRefitWithoutLeavesMarksUnhealthy) {
    const Scene s = triangle_soup(40, 5, false);
    TreeHarness face(40, 1);
    TreeHarness edge(uint(s.edges.size()), 2, face);
    Buffer<float3> x = upload(face.device, face.stream, s.start);
    Buffer<uint3> faces = upload(face.device, face.stream, s.faces);
    Buffer<uint2> edges = upload(face.device, face.stream, s.edges);
    Buffer<float> dh = upload(face.device, face.stream, s.d_hat), co = upload(face.device, face.stream, s.contact_offset);
    face.lbvh.reduce_face_aabb(face.stream, x, faces);
    face.lbvh.construct_tree(face.stream);
    edge.lbvh.reduce_edge_aabb(edge.stream, x, edges);
    edge.lbvh.construct_tree(edge.stream);
    face.lbvh.update_face_leaf_aabb(face.stream, co, x, x, faces);
    face.lbvh.refit(face.stream);
    edge.lbvh.update_edge_leaf_aabb(edge.stream, co, x, x, edges);
    edge.lbvh.refit(edge.stream);
    ASSERT_EQ(face.healthy(), 1u);
    ASSERT_EQ(edge.healthy(), 1u);
    face.lbvh.refit(face.stream);
    edge.lbvh.refit(edge.stream);
    EXPECT_EQ(face.healthy(), 0u);
    EXPECT_EQ(edge.healthy(), 0u);

    LogCapture logs;
    const std::vector<uint> zero(3, 0);
    Buffer<uint> counter = upload(face.device, face.stream, zero);
    Buffer<uint> list = face.device.create_buffer<uint>(4096);
    const uint64_t before = device_assert_count();
    face.lbvh.broad_phase_query_vf(face.stream, x, x, counter.view(0, 1), list, dh, co);
    edge.lbvh.broad_phase_query_ee(face.stream, x, x, edges, counter.view(1, 1), list, dh, co);
    face.lbvh.broad_phase_query_ef(face.stream, x, x, edges, counter.view(2, 1), list, dh, co);
    EXPECT_EQ(download(face.stream, counter, 3), zero);
    EXPECT_EQ(device_assert_count() - before, s.start.size() + 2 * s.edges.size());
    EXPECT_TRUE(logs.has(spdlog::level::err, "Device assertion failed: LBVH is unhealthy during query"));

    // The next build makes the tree usable again.
    face.lbvh.reduce_face_aabb(face.stream, x, faces);
    face.lbvh.construct_tree(face.stream);
    face.lbvh.update_face_leaf_aabb(face.stream, co, x, x, faces);
    face.lbvh.refit(face.stream);
    EXPECT_EQ(face.healthy(), 1u);
    EXPECT_NO_FATAL_FAILURE(face.lbvh.assert_healthy());
}

// ---- Queries on small fixtures -----------------------------------------------------------

// One triangle filling [0,1]^3 in its box; a vertex query box that only touches it finds
// nothing, any overlap finds it once; capacity 0 counts without writing.
TEST(LbvhQuery, StrictOverlapOneLeafAndCapacityZero) {
    const std::vector<float3> tri = {{0, 0, 0}, {1, 1, 0}, {0, 1, 1}};
    struct Case {
        float3 vertex;
        float margin;
        uint expected;
    } cases[] = {
        {{2.f, 0.5f, 0.5f}, 1.0f, 0},    // touches the face x = 1
        {{2.f, 2.f, 2.f}, 1.0f, 0},      // touches the corner
        {{1.f, 0.5f, 0.5f}, 0.0f, 0},    // a point box on the face
        {{2.f, 0.5f, 0.5f}, 1.01f, 1},   // overlaps
        {{0.5f, 0.5f, 0.5f}, 0.0f, 1},   // inside
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.vertex, c.margin));
        TreeHarness h(1, 1);
        std::vector<float3> pts = tri;
        pts.push_back(c.vertex);
        Buffer<float3> x = upload(h.device, h.stream, pts);
        Buffer<uint3> f = upload(h.device, h.stream, std::vector<uint3>{{0, 1, 2}});
        Buffer<float> zero = upload(h.device, h.stream, std::vector<float>(4, 0.f));
        Buffer<float> m = upload(h.device, h.stream, std::vector<float>{0.f, 0.f, 0.f, c.margin});
        h.lbvh.reduce_face_aabb(h.stream, x, f);
        h.lbvh.construct_tree(h.stream);
        h.lbvh.update_face_leaf_aabb(h.stream, zero, x, x, f);
        h.lbvh.refit(h.stream);
        Buffer<uint> counter = upload(h.device, h.stream, std::vector<uint>{0u, 0u});
        const std::vector<uint> sentinel(8, 77u);
        Buffer<uint> list = upload(h.device, h.stream, sentinel);
        Buffer<uint> tiny = upload(h.device, h.stream, std::vector<uint>{77u});
        h.lbvh.broad_phase_query_vf(h.stream, x.view(3, 1), x.view(3, 1), counter.view(0, 1), list, m.view(3, 1),
                                    zero.view(0, 1));
        h.lbvh.broad_phase_query_vf(h.stream, x.view(3, 1), x.view(3, 1), counter.view(1, 1), tiny, m.view(3, 1),
                                    zero.view(0, 1));
        const auto cnt = download(h.stream, counter, 2);
        EXPECT_EQ(cnt[0], c.expected) << "a one-leaf tree reports its leaf once";
        EXPECT_EQ(cnt[1], c.expected) << "capacity 0 still counts";
        EXPECT_EQ(download(h.stream, tiny, 1)[0], 77u);
        const auto l = download(h.stream, list, 8);
        if (c.expected) {
            EXPECT_EQ(l[0], 0u);  // query index within the dispatch
            EXPECT_EQ(l[1], 0u);
        }
        for (size_t k = 2 * c.expected; k < 8; ++k) EXPECT_EQ(l[k], 77u);
    }
}

// A margin smaller than half the float spacing of the coordinates (far from the origin) still
// grows the boxes: a vertex at the same x as a triangle's lowest x, half a margin above its
// plane, is a candidate wherever the scene lies, with the margin on the query or on the leaf.
// Rounded to nearest, lo - m and hi + m gave back lo and hi at 3000 m (spacing 2.4e-4) for
// m = 1e-4, and the two boxes only touched.
TEST(LbvhQuery, MarginsFarFromTheOriginDoNotRoundAway) {
    struct Case {
        float x;
        float margin;
        bool on_leaf;
    } cases[] = {
        {0.5f, 1e-4f, false}, {3000.f, 1e-4f, false}, {1e4f, 1e-4f, false},
        {1e4f, 1e-3f, false}, {3000.f, 1e-4f, true},  {1e4f, 1e-4f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fmt::format("x {} margin {} on the leaf {}", c.x, c.margin, c.on_leaf));
        TreeHarness h(1, 1);
        const std::vector<float3> pts = {
            {c.x, 0.f, 0.f}, {c.x + 0.03f, 0.f, 0.f}, {c.x, 0.f, 0.03f}, {c.x, 0.5f * c.margin, 0.01f}};
        Buffer<float3> x = upload(h.device, h.stream, pts);
        Buffer<uint3> f = upload(h.device, h.stream, std::vector<uint3>{{0, 1, 2}});
        const float leaf = c.on_leaf ? c.margin : 0.f, query = c.on_leaf ? 0.f : c.margin;
        Buffer<float> leaf_m = upload(h.device, h.stream, std::vector<float>(3, leaf));
        Buffer<float> query_m = upload(h.device, h.stream, std::vector<float>{query});
        Buffer<float> zero = upload(h.device, h.stream, std::vector<float>{0.f});
        h.lbvh.reduce_face_aabb(h.stream, x, f);
        h.lbvh.construct_tree(h.stream);
        h.lbvh.update_face_leaf_aabb(h.stream, leaf_m, x, x, f);
        h.lbvh.refit(h.stream);
        // The grown leaf holds every point within its margin.
        const auto box = download(h.stream, h.data.sa_node_aabb, 1)[0];
        EXPECT_LE(double(box[0].x), double(c.x) - double(leaf));
        EXPECT_GE(double(box[1].y), double(leaf));
        Buffer<uint> counter = upload(h.device, h.stream, std::vector<uint>{0u});
        Buffer<uint> list = upload(h.device, h.stream, std::vector<uint>(2, 77u));
        h.lbvh.broad_phase_query_vf(h.stream, x.view(3, 1), x.view(3, 1), counter.view(0, 1), list, query_m,
                                    zero);
        EXPECT_EQ(download(h.stream, counter, 1)[0], 1u);
    }
}

// Edge trees of one leaf: the edge never meets itself; against a one-face tree it does.
TEST(LbvhQuery, OneLeafEdgeTrees) {
    const std::vector<float3> pts = {{0, 0, 0}, {1, 1, 1}, {0, 1, 0}};
    TreeHarness e(1, 2);
    TreeHarness f(1, 1, e);
    Buffer<float3> x = upload(e.device, e.stream, pts);
    Buffer<uint2> edges = upload(e.device, e.stream, std::vector<uint2>{{0, 1}});
    Buffer<uint3> faces = upload(e.device, e.stream, std::vector<uint3>{{0, 1, 2}});
    Buffer<float> m = upload(e.device, e.stream, std::vector<float>(3, 0.01f));
    e.lbvh.reduce_edge_aabb(e.stream, x, edges);
    e.lbvh.construct_tree(e.stream);
    e.lbvh.update_edge_leaf_aabb(e.stream, m, x, x, edges);
    e.lbvh.refit(e.stream);
    f.lbvh.reduce_face_aabb(e.stream, x, faces);
    f.lbvh.construct_tree(e.stream);
    f.lbvh.update_face_leaf_aabb(e.stream, m, x, x, faces);
    f.lbvh.refit(e.stream);
    Buffer<uint> counter = upload(e.device, e.stream, std::vector<uint>{0u, 0u});
    Buffer<uint> list = e.device.create_buffer<uint>(16);
    e.lbvh.broad_phase_query_ee(e.stream, x, x, edges, counter.view(0, 1), list, m, m);
    f.lbvh.broad_phase_query_ef(e.stream, x, x, edges, counter.view(1, 1), list, m, m);
    EXPECT_EQ(download(e.stream, counter, 2), (std::vector<uint>{0u, 1u}));
}

// A tree of no primitives has no buffers; building, refitting and querying it do nothing.
TEST(LbvhQuery, EmptyTreeIsSkipped) {
    TreeHarness h(0, 1);
    EXPECT_EQ(h.data.num_nodes, 0u);
    EXPECT_EQ(h.data.num_inner_nodes, 0u);
    EXPECT_FALSE(h.data.sa_node_aabb.valid());
    Buffer<float3> x = upload(h.device, h.stream, std::vector<float3>{{0, 0, 0}, {1, 0, 0}});
    Buffer<uint2> edges = upload(h.device, h.stream, std::vector<uint2>{{0, 1}});
    Buffer<float> m = upload(h.device, h.stream, std::vector<float>(2, 0.1f));
    Buffer<uint> counter = upload(h.device, h.stream, std::vector<uint>{0u});
    Buffer<uint> list = h.device.create_buffer<uint>(8);
    h.lbvh.reduce_face_aabb(h.stream, x, BufferView<uint3>{});
    h.lbvh.construct_tree(h.stream);
    h.lbvh.update_face_leaf_aabb(h.stream, m, x, x, BufferView<uint3>{});
    h.lbvh.refit(h.stream);
    h.lbvh.broad_phase_query_vf(h.stream, x, x, counter, list, m, m);
    h.lbvh.broad_phase_query_ef(h.stream, x, x, edges, counter, list, m, m);
    EXPECT_EQ(download(h.stream, counter, 1)[0], 0u);
    EXPECT_EQ(h.healthy(), 1u);
    EXPECT_NO_FATAL_FAILURE(h.lbvh.assert_healthy());
}

// The deepest trees the build can make: each level keeps a pending two-leaf sibling on
// the stack while the walk goes down the other side. Every leaf is still found.
TEST(LbvhQuery, DeepTreeFindsEveryLeaf) {
    // Level d (0..61): keys "d ones, 0, 0" and "d ones, 0, 1" from the top bit; last the
    // two keys with 62 leading ones.
    std::vector<ulong> keys;
    auto ones = [](int d) { return d == 0 ? 0ull : ~0ull << (64 - d); };
    for (int d = 0; d < 62; ++d) {
        keys.push_back(ones(d));
        keys.push_back(ones(d) | (1ull << (61 - d)));
    }
    keys.push_back(ones(62));
    keys.push_back(ones(62) | 2ull);
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    const uint n = uint(keys.size());
    TreeHarness h(n, 0);
    build_from_keys(h, keys);
    ASSERT_EQ(h.healthy(), 1u);
    // Depth of the deepest leaf: 63 internal levels above it.
    const TreeLinks t = download_links(h);
    uint depth = 0;
    for (uint node = n - 1 + n - 1; t.parent[node] != kInv; node = t.parent[node]) ++depth;
    EXPECT_EQ(depth, 63u);

    // All leaves are one point grown by a margin; one query vertex at that point.
    expect_point_query_hits_every_leaf(h, n, float3(0.5f, 0.5f, 0.5f), 0.1f, false);
}

// A query that overlaps every box of a tree of more than 100000 leaves visits every
// internal node once; the walk is not cut short and every leaf is reported.
TEST(LbvhQuery, QueryOverlappingAllOfALargeTree) {
    const uint n = 120000;
    std::vector<ulong> keys(n);
    for (uint i = 0; i < n; ++i) keys[i] = i;  // all centres alike: the indices shape the tree
    TreeHarness h(n, 0);
    build_from_keys(h, keys);
    expect_point_query_hits_every_leaf(h, n, float3(1.f, 2.f, 3.f), 0.01f, true);
}

// The self-test logs the links of an 8-leaf tree and leaves the module bound to its own
// record, still working.
TEST(LbvhSelfTest, BuildAndPrintKeepsModuleUsable) {
    const Scene s = triangle_soup(50, 9, false);
    TreeHarness h(50, 1);
    Buffer<float3> x = upload(h.device, h.stream, s.start);
    Buffer<uint3> faces = upload(h.device, h.stream, s.faces);
    Buffer<float> dh = upload(h.device, h.stream, s.d_hat), co = upload(h.device, h.stream, s.contact_offset);
    {
        LogCapture logs;
        h.lbvh.test_build_and_print(h.device, h.stream);
        const auto info = logs.at(spdlog::level::info);
        EXPECT_TRUE(logs.has(spdlog::level::info, "Allocate for Vert-LBVH data : num_leaves = 8"));
        // Keys grow with i; the highest differing bits split {0..4 | 5..7}, {0..2 | 3, 4},
        // {0, 1 | 2} and {5, 6 | 7}.
        const uint parent[15] = {kInv, 2, 4, 4, 0, 0, 5, 1, 1, 2, 3, 3, 6, 6, 5};
        for (uint i = 0; i < 15; ++i)
            EXPECT_TRUE(logs.has(spdlog::level::info, fmt::format("parrent of {} = {}", i, parent[i]))) << i;
        const char *children[7] = {"uint2(4, 5)", "uint2(8, 7)", "uint2(9, 1)", "uint2(11, 10)",
                                   "uint2(2, 3)", "uint2(14, 6)", "uint2(13, 12)"};
        for (uint i = 0; i < 7; ++i)
            EXPECT_TRUE(logs.has(spdlog::level::info, fmt::format("children of {} = {}", i, children[i]))) << i;
        EXPECT_TRUE(logs.has(spdlog::level::info, "children of 14 = uint2(7, 7)"));
        EXPECT_EQ(std::count_if(info.begin(), info.end(),
                                [](const std::string &m) { return m.rfind("children of ", 0) == 0; }),
                  15);
    }
    EXPECT_EQ(h.lbvh.lbvh_data, &h.data);
    h.lbvh.reduce_face_aabb(h.stream, x, faces);
    h.lbvh.construct_tree(h.stream);
    h.lbvh.update_face_leaf_aabb(h.stream, co, x, x, faces);
    h.lbvh.refit(h.stream);
    ASSERT_EQ(h.healthy(), 1u);
    Buffer<uint> counter = upload(h.device, h.stream, std::vector<uint>{0u});
    Buffer<uint> list = h.device.create_buffer<uint>(2 * 4096);
    h.lbvh.broad_phase_query_vf(h.stream, x, x, counter, list, dh, co);
    const uint count = download(h.stream, counter, 1)[0];
    EXPECT_EQ(sorted_pairs(download(h.stream, list, 2 * count), count),
              ref_pairs(ref_vertex_queries(s), ref_face_leaves(s), false));
}
