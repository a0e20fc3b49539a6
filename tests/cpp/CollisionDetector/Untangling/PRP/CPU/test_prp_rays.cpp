// PRP ray-casting hierarchies, their cache and the batched vertex and edge casts.
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <tuple>
#include <random>
#include <set>
#include <unordered_map>

#include "Solver/CollisionDetector/Untangling/PRP/CPU/raycast_batch.h"
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"
#include "Solver/Utils/parallel_for.h"
#include "test_support.h"

namespace tolv {
namespace {

using Hits = std::vector<PRPHitRecord>;

// gtest death tests match the child's stderr, while spdlog's default logger writes to stdout, so
// fatal messages would not be seen without this extra sink. It is called inside each death
// statement, which runs in the child process only, so the parent's logger stays unchanged.
void log_to_stderr() { spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

// Gives n consecutive ids starting at first: iota_ids(200, 50) is 50 to 249, and iota_ids(0) is
// empty.
std::vector<uint32_t> iota_ids(uint32_t n, uint32_t first = 0) {
    std::vector<uint32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = first + i;
    return ids;
}

// Checks the structural invariants of a built hierarchy: pre-order layout, internal nodes
// with two children and no primitives, leaves of 1 to 8 primitives, every primitive in
// exactly one leaf, and boxes enclosing every vertex below them.
template <size_t K>
void expect_valid_tree(const RaycastBvh &bvh, const std::vector<uint32_t> &ids, const std::vector<float3> &x,
                       const std::vector<std::array<uint32_t, K>> &prims) {
    // A fatal assertion in a void helper returns from the helper only; the calling test goes on
    // with its remaining checks.
    ASSERT_FALSE(bvh.nodes.empty());
    std::vector<uint32_t> seen;
    uint32_t next = 0;  // pre-order: each visited node is the next index
    // A std::function rather than auto, because the lambda calls itself by name. pmin and pmax are
    // the parent's box. An ASSERT in here ends this visit only, and the visits above it carry on.
    std::function<void(int32_t, float3, float3)> walk = [&](int32_t i, float3 pmin, float3 pmax) {
        // Left child is i + 1 and the right child follows the whole left subtree. A node reached
        // twice, or a link back to an ancestor, breaks the count and returns here, so a cycle
        // cannot recurse forever.
        ASSERT_EQ(uint32_t(i), next++);
        const RaycastBvhNode &n = bvh.nodes[uint32_t(i)];
        for (int a = 0; a < 3; ++a) {
            // A child's box must lie within its parent's; traversal may skip a subtree on the
            // parent's box alone, so a child sticking out could lose hits.
            EXPECT_LE(pmin[a], n.bmin[a]);
            EXPECT_GE(pmax[a], n.bmax[a]);
        }
        if (n.leaf_count > 0) {
            EXPECT_EQ(n.left, -1);
            EXPECT_EQ(n.right, -1);
            EXPECT_LE(n.leaf_count, 8u);
            for (uint32_t k = 0; k < n.leaf_count; ++k) {
                // leaf_start is an offset into prim_indices; the value stored there is the
                // primitive's own id, used directly to index prims. With ids 50 to 249 the two
                // differ.
                const uint32_t p = bvh.prim_indices[uint32_t(n.leaf_start) + k];
                seen.push_back(p);
                for (uint32_t v : prims[p])
                    for (int a = 0; a < 3; ++a) {
                        // Compared without tolerance: a box rounded inwards by even one bit fails.
                        EXPECT_LE(n.bmin[a], x[v][a]);
                        EXPECT_GE(n.bmax[a], x[v][a]);
                    }
            }
        } else {
            EXPECT_EQ(n.leaf_start, -1);
            ASSERT_NE(n.left, -1);
            ASSERT_NE(n.right, -1);
            // Left before right, since the running index above assumes that order.
            walk(n.left, n.bmin, n.bmax);
            walk(n.right, n.bmin, n.bmax);
        }
    };
    // The root has no parent, so it gets limits wider than any test coordinate.
    const float big = 1e30f;
    walk(0, float3(-big, -big, -big), float3(big, big, big));
    // Equal counts mean no node is left unreachable from the root.
    EXPECT_EQ(next, bvh.nodes.size());
    // Both lists are sorted and compared whole, so a primitive that is missing, present twice or
    // never asked for shows up, while the order inside the hierarchy stays free.
    std::sort(seen.begin(), seen.end());
    std::vector<uint32_t> expect = ids;
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(seen, expect);
}

// Turns named members into arrays so that expect_valid_tree can loop over the vertices of faces (K
// = 3) and edges (K = 2) with the same code.
std::vector<std::array<uint32_t, 3>> as_arrays(const std::vector<uint3> &faces) {
    std::vector<std::array<uint32_t, 3>> out;
    for (const uint3 &f : faces) out.push_back({f.x, f.y, f.z});
    return out;
}
std::vector<std::array<uint32_t, 2>> as_arrays(const std::vector<uint2> &edges) {
    std::vector<std::array<uint32_t, 2>> out;
    for (const uint2 &e : edges) out.push_back({e.x, e.y});
    return out;
}

// Small triangles of equal extent on every axis, one per centre: vertices 3i, 3i + 1, 3i + 2 around centre i.
void triangles_at(const std::vector<float3> &centres, std::vector<float3> &x, std::vector<uint3> &faces) {
    // The outputs are replaced, not appended to, so vertex 3i always belongs to centre i.
    x.clear();
    faces.clear();
    for (uint32_t i = 0; i < centres.size(); ++i) {
        const float3 c = centres[i];
        // The first two vertices are opposite corners of a box centred on c, 0.02 wide on each
        // axis. Since every triangle has the same shape, sorting by box centre or by vertex mean
        // gives the order of the centres.
        x.push_back(c + float3(-0.01f, -0.01f, -0.01f));
        x.push_back(c + float3(0.01f, 0.01f, 0.01f));
        x.push_back(c + float3(0.01f, -0.01f, 0.0f));
        faces.push_back(uint3(3 * i, 3 * i + 1, 3 * i + 2));
    }
}

TEST(PrpRaycastBvh, LeafLayoutOfOneEightAndNinePrimitives) {
    // One is the smallest tree, eight the fullest single leaf, and nine the first count that has
    // to split.
    for (uint32_t n : {1u, 8u, 9u}) {
        std::vector<float3> centres;
        // For n = 9 the centres span 8 on x but only 1 on y and 0 on z, so x is clearly the
        // longest axis.
        for (uint32_t i = 0; i < n; ++i) centres.push_back(float3(float(i), 0.5f * float(i % 3), 0.0f));
        std::vector<float3> x;
        std::vector<uint3> faces;
        triangles_at(centres, x, faces);
        RaycastBvh bvh;
        const std::vector<uint32_t> ids = iota_ids(n);
        build_face_raycast_bvh(bvh, ids, x, faces);
        EXPECT_EQ(bvh.kind, int32_t(RaycastBvhKind::Face));
        // The hierarchy stores the address of the position vector, so that vector has to outlive
        // it and stay where it is.
        EXPECT_EQ(bvh.positions, &x);
        expect_valid_tree(bvh, ids, x, as_arrays(faces));
        if (n <= 8) {
            ASSERT_EQ(bvh.nodes.size(), 1u) << n;
            EXPECT_EQ(bvh.nodes[0].leaf_start, 0);
            EXPECT_EQ(bvh.nodes[0].leaf_count, n);
        } else {
            // Nine primitives split at the median, 9 / 2 = 4 to the left and 5 to the right, which
            // makes a root and two leaves. Node 1 is the left leaf and node 2 the right one.
            ASSERT_EQ(bvh.nodes.size(), 3u);
            EXPECT_EQ(bvh.nodes[0].leaf_count, 0u);
            EXPECT_EQ(bvh.nodes[1].leaf_start, 0);
            EXPECT_EQ(bvh.nodes[1].leaf_count, 4u);
            EXPECT_EQ(bvh.nodes[2].leaf_start, 4);
            EXPECT_EQ(bvh.nodes[2].leaf_count, 5u);
            // Split on x (the longest extent): the four leftmost triangles go left.
            std::vector<uint32_t> left(bvh.prim_indices.begin(), bvh.prim_indices.begin() + 4);
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, iota_ids(4));
        }
    }
    // An empty id list yields no nodes at all, yet kind is still set, so callers can tell which
    // sort of hierarchy they hold.
    RaycastBvh empty;
    std::vector<float3> x;
    build_edge_raycast_bvh(empty, {}, x, {});
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_EQ(empty.kind, int32_t(RaycastBvhKind::Edge));
}

// Nine triangles whose centroid ranks differ per axis; the four in the left child reveal
// the split axis. Extents are set per axis; ties go to the lower axis.
TEST(PrpRaycastBvh, SplitAxisOfLargestExtent) {
    struct Case {
        float ex, ey, ez;
        int axis;
    } cases[] = {
        {3, 1, 1, 0}, {1, 3, 1, 1}, {1, 1, 3, 2},  // one longest axis
        {2, 2, 1, 0}, {1, 2, 2, 1}, {2, 1, 2, 0},  // two equal longest axes: the lower one
        {2, 2, 2, 0},                              // a cube: x
    };
    // Each row is a permutation of 0 to 8, and the four lowest ranks fall on different triangles:
    // 0, 1, 2, 3 on x; 3, 4, 5, 6 on y; 2, 4, 6, 8 on z. The members of the left child therefore
    // name the axis.
    const uint32_t rank[3][9] = {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {8, 6, 4, 2, 0, 1, 3, 5, 7}, {4, 8, 0, 7, 1, 6, 2, 5, 3}};
    for (const Case &c : cases) {
        const float e[3] = {c.ex, c.ey, c.ez};
        std::vector<float3> centres(9);
        // Ranks 0 to 8 divided by 8 make the centres span exactly e[a]: with e = 3 they run from 0
        // to 3. The triangles widen every axis by the same amount, so equal extents remain equal.
        for (uint32_t i = 0; i < 9; ++i)
            for (int a = 0; a < 3; ++a) centres[i][a] = e[a] * float(rank[a][i]) / 8.0f;
        std::vector<float3> x;
        std::vector<uint3> faces;
        triangles_at(centres, x, faces);
        RaycastBvh bvh;
        build_face_raycast_bvh(bvh, iota_ids(9), x, faces);
        ASSERT_EQ(bvh.nodes.size(), 3u);
        // The left child owns the first four entries of prim_indices. Sets are compared because
        // the order within a leaf does not matter here.
        std::set<uint32_t> left(bvh.prim_indices.begin(), bvh.prim_indices.begin() + 4), expect;
        for (uint32_t i = 0; i < 9; ++i)
            if (rank[c.axis][i] < 4) expect.insert(i);
        EXPECT_EQ(left, expect) << "extents " << c.ex << " " << c.ey << " " << c.ez;
    }
}

TEST(PrpRaycastBvh, RandomTreesAndCoincidentCentroids) {
    // A fixed seed makes the same soup on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float3> x(400);
    for (float3 &p : x) p = float3(u(rng), u(rng), 0.3f * u(rng));
    std::uniform_int_distribution<uint32_t> vid(0, 399);
    std::vector<uint3> faces(300);
    std::vector<uint2> edges(500);
    // The three vertices are drawn independently, so a face may repeat one and collapse to a
    // segment or a point; the tree must still enclose and list it.
    for (uint3 &f : faces) f = uint3(vid(rng), vid(rng), vid(rng));
    for (uint2 &e : edges) e = uint2(vid(rng), vid(rng));
    // Faces: a sub-range in shuffled order; edges: all.
    std::vector<uint32_t> face_ids = iota_ids(200, 50);
    // Shuffled ids that do not start at 0 catch a builder that mistakes a position in the list for
    // a primitive id.
    std::shuffle(face_ids.begin(), face_ids.end(), rng);
    RaycastBvh fb, eb;
    build_face_raycast_bvh(fb, face_ids, x, faces);
    build_edge_raycast_bvh(eb, iota_ids(500), x, edges);
    expect_valid_tree(fb, face_ids, x, as_arrays(faces));
    expect_valid_tree(eb, iota_ids(500), x, as_arrays(edges));
    // A binary tree whose leaves hold at least one primitive has at most n leaves and n - 1
    // internal nodes: 399 for these 200 faces.
    EXPECT_LE(fb.nodes.size(), 2 * face_ids.size() - 1);

    // Forty copies of one triangle: the median split still divides them.
    std::vector<uint3> same(40, uint3(0, 1, 2));
    RaycastBvh sb;
    build_face_raycast_bvh(sb, iota_ids(40), x, same);
    // With identical centroids a split by coordinate would put all forty on one side. The limit of
    // 8 per leaf checked here means at least five leaves must come out.
    expect_valid_tree(sb, iota_ids(40), x, as_arrays(same));
}

TEST(PrpRaycastBvh, HashOfUintLists) {
    // The hash starts from the list's length, which is 0 here, and no element changes it.
    EXPECT_EQ(hash_uint_vector({}), 0u);
    // One step worked by hand: h becomes h ^ (value + constant + (h << 6) + (h >> 2)). For one
    // element h starts at 1, so the shifts give 64 and 0.
    const uint64_t h1 = 1ull ^ (5ull + 0x9E3779B97F4A7C15ull + (1ull << 6) + (1ull >> 2));
    EXPECT_EQ(hash_uint_vector({5}), h1);
    // The start value is now 2, the new length, so even the step for the shared first element 5
    // differs from the one above.
    const uint64_t h2 = 2ull ^ (5ull + 0x9E3779B97F4A7C15ull + (2ull << 6) + (2ull >> 2));
    EXPECT_EQ(hash_uint_vector({5, 7}), h2 ^ (7ull + 0x9E3779B97F4A7C15ull + (h2 << 6) + (h2 >> 2)));
    // Each step mixes in the running hash, which makes the result depend on order.
    EXPECT_NE(hash_uint_vector({1, 2}), hash_uint_vector({2, 1}));
}

// Two objects whose (tag, object id, 0) hashes agree in their low 32 bits: keyed by those
// bits they would share a hierarchy; keyed exactly, each gets its own.
TEST(PrpRaycastBvh, CacheKeysObjectsExactly) {
    // Maps the low half of each hash to the first object that produced it.
    std::unordered_map<uint32_t, uint32_t> low_bits;
    uint32_t a = 0, b = 0;
    for (uint32_t obj = 0; obj < (1u << 22); ++obj) {
        const uint32_t low = uint32_t(hash_uint_vector({0, obj, 0}));
        // emplace leaves an existing entry alone and returns it with fresh false, so it->second is
        // the earlier object of the pair and obj the later one.
        auto [it, fresh] = low_bits.emplace(low, obj);
        if (!fresh) {
            a = it->second;
            b = obj;
            break;
        }
    }
    // Both ids are still 0 if the search ran out, and the rest of the test would then compare an
    // object with itself.
    ASSERT_NE(a, b) << "no colliding pair found";
    ASSERT_EQ(uint32_t(hash_uint_vector({0, a, 0})), uint32_t(hash_uint_vector({0, b, 0})));

    std::vector<float3> x;
    std::vector<uint3> faces;
    triangles_at({float3(0, 0, 0), float3(1, 0, 0), float3(2, 0, 0), float3(3, 0, 0)}, x, faces);
    RaycastBvhCache cache;
    // ha is read again after several more insertions, so the cache must keep its entries at fixed
    // addresses while it grows.
    const RaycastBvh &ha = get_or_build_face_raycast_bvh(cache, {0, 1}, x, faces, raycast_bvh_object_key(0, a));
    const RaycastBvh &hb = get_or_build_face_raycast_bvh(cache, {2, 3}, x, faces, raycast_bvh_object_key(0, b));
    EXPECT_NE(&ha, &hb);
    // Contents are checked as well as addresses: objects a and b pass different lists, so a mix-up
    // would show the other's triangles. The extra parentheses around the expected set keep its
    // comma from splitting the macro's arguments.
    EXPECT_EQ(std::set<uint32_t>(ha.prim_indices.begin(), ha.prim_indices.end()), (std::set<uint32_t>{0, 1}));
    EXPECT_EQ(std::set<uint32_t>(hb.prim_indices.begin(), hb.prim_indices.end()), (std::set<uint32_t>{2, 3}));
    // The same object and tag again: the cached entry, whatever list is passed.
    EXPECT_EQ(&get_or_build_face_raycast_bvh(cache, {3}, x, faces, raycast_bvh_object_key(0, a)), &ha);
    // Another tag of the same object is another entry.
    EXPECT_NE(&get_or_build_face_raycast_bvh(cache, {3}, x, faces, raycast_bvh_object_key(3, a)), &ha);

    // Keyed by the list: equal lists share, different lists do not.
    const RaycastBvh &l1 = get_or_build_face_raycast_bvh(cache, {1, 2}, x, faces, kRaycastBvhKeyFromList);
    EXPECT_EQ(&get_or_build_face_raycast_bvh(cache, {1, 2}, x, faces, kRaycastBvhKeyFromList), &l1);
    // The same members in another order count as a different list, in line with the
    // order-dependent hash.
    EXPECT_NE(&get_or_build_face_raycast_bvh(cache, {2, 1}, x, faces, kRaycastBvhKeyFromList), &l1);

    // Edge hierarchies go through their own getter and a cache of their own here; the face entries
    // above are not involved.
    std::vector<uint2> edges = {uint2(0, 1), uint2(1, 2)};
    RaycastBvhCache edge_cache;
    const RaycastBvh &e0 = get_or_build_edge_raycast_bvh(edge_cache, {0, 1}, x, edges, raycast_bvh_object_key(1, a));
    EXPECT_EQ(e0.kind, int32_t(RaycastBvhKind::Edge));
    EXPECT_EQ(e0.prim_indices.size(), 2u);
}

// Used by the test that calls parallel_for and by the two large comparisons with brute force; the
// small casts use plain TEST.
class PrpRaycastParallel : public test::SchedulerTest {};

TEST_F(PrpRaycastParallel, ConcurrentCacheRequestsBuildOnce) {
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<float3> centres;
    for (int i = 0; i < 64; ++i) centres.push_back(float3(float(i), 0, 0));
    triangles_at(centres, x, faces);
    RaycastBvhCache cache;
    // Sized beforehand so that each task writes only its own element and the results need no lock.
    std::vector<const RaycastBvh *> got(256);
    parallel_for(0, 256, 1, [&](uint32_t i) {
        // 256 requests compete for four keys, 64 for each. The id list is the same for all, so the
        // four entries can only come from the object key, not from the list.
        got[i] = &get_or_build_face_raycast_bvh(cache, iota_ids(64), x, faces, raycast_bvh_object_key(0, i % 4));
    });
    // A key built twice and handed out from both copies would give more than four addresses;
    // by_key confirms that the map itself holds four entries.
    std::set<const RaycastBvh *> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(cache.by_key.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// Casts

// One triangle in z = 1 (vertices 0, 1, 2) and probe vertices below and above it.
struct OneTriangle {
    std::vector<float3> x = {float3(0, 0, 1), float3(1, 0, 1), float3(0, 1, 1)};
    std::vector<uint3> faces = {uint3(0, 1, 2)};
    // build() makes this point at x, so copying or moving the struct afterwards would leave the
    // copy's hierarchy reading the old object's vertices.
    RaycastBvh bvh;
    // Returns the new vertex's index. The triangle takes 0 to 2, so the first probe is 3.
    uint32_t add(float3 p) {
        x.push_back(p);
        return uint32_t(x.size() - 1);
    }
    void build() { build_face_raycast_bvh(bvh, {0}, x, faces); }
    // A request that hits if nothing else forbids it: the range covers face 0 and the reach is one
    // full direction length. Tests change single fields from here.
    PrpVertexRayRequest ray(uint32_t v, float3 d, uint32_t mode = 0, uint32_t group = 0) const {
        PrpVertexRayRequest r;
        r.group_idx = group;
        r.source_vertex = v;
        // The fourth component is nonzero although the expected depths and dirs are worked out
        // from x, y and z alone.
        r.direction = float4(d, 0.25f);
        r.mode = mode;
        // The range is a first id and a count, not a first and a last id.
        r.target_range = uint2(0, 1);
        r.ray_max_dist = 1.0f;
        return r;
    }
    // Returns the hits of group 0 only; tests with more groups call the batched cast directly. The
    // list is copied out before the temporary result is destroyed.
    Hits cast(const std::vector<PrpVertexRayRequest> &rs, uint32_t groups = 1) const {
        return raycast_vertex_rays_batched(bvh, rs, faces, groups, 1.0f).at(0);
    }
};

TEST(PrpRaycastBatch, VertexAndFaceHitsWithKnownDepthAndWeights) {
    OneTriangle m;
    // The ray from z = 0 along (0, 0, 2) meets the plane z = 1 at t = 0.5, at point (0.25, 0.25).
    const uint32_t below = m.add(float3(0.25f, 0.25f, 0.0f));
    const uint32_t above = m.add(float3(0.5f, 0.125f, 2.0f));
    m.build();
    const Hits vf = m.cast({m.ray(below, float3(0, 0, 2))});
    ASSERT_EQ(vf.size(), 1u);
    EXPECT_EQ(vf[0].hit_type, PRPHitRecord::VF);
    EXPECT_EQ(vf[0].source_id, below);
    EXPECT_EQ(vf[0].target_id, 0u);
    EXPECT_EQ(vf[0].source_side, 0u);
    EXPECT_EQ(vf[0].source_verts[0], below);
    // A vertex fills one slot on its side of the record; the others hold the kNoVertex marker.
    EXPECT_EQ(vf[0].source_verts[1], PRPHitRecord::kNoVertex);
    EXPECT_EQ(vf[0].target_verts[2], 2u);
    EXPECT_FLOAT_EQ(vf[0].depth, 0.5f);  // half of the direction's length
    // Barycentric weights at (0.25, 0.25): vertex 0 gets 1 - 0.25 - 0.25 = 0.5 and vertex 1 gets
    // 0.25. Only two are stored, since the third is one minus their sum.
    EXPECT_FLOAT_EQ(vf[0].weights[0], 0.5f);
    EXPECT_FLOAT_EQ(vf[0].weights[1], 0.25f);
    // The direction is stored as given, not normalised, so depth times dir is the displacement to
    // the contact.
    EXPECT_EQ(vf[0].dir[2], 2.0f);

    // Cast backwards from the vertex above: written from the face's side, dir not negated.
    const Hits fv = m.cast({m.ray(above, float3(0, 0, 4), 1)});
    ASSERT_EQ(fv.size(), 1u);
    EXPECT_EQ(fv[0].hit_type, PRPHitRecord::FV);
    // In mode 1 the roles swap: the face becomes the source and the casting vertex the target.
    EXPECT_EQ(fv[0].source_id, 0u);
    EXPECT_EQ(fv[0].target_id, above);
    EXPECT_EQ(fv[0].source_verts[1], 1u);
    EXPECT_EQ(fv[0].target_verts[0], above);
    EXPECT_EQ(fv[0].target_verts[1], PRPHitRecord::kNoVertex);
    // From z = 2 down to z = 1 is a quarter of the length 4. At (0.5, 0.125) the weights are 1 -
    // 0.5 - 0.125 = 0.375 and 0.5.
    EXPECT_FLOAT_EQ(fv[0].depth, 0.25f);
    EXPECT_FLOAT_EQ(fv[0].weights[0], 0.375f);
    EXPECT_FLOAT_EQ(fv[0].weights[1], 0.5f);
    EXPECT_EQ(fv[0].dir[2], 4.0f);
    // The FV ray along +d misses: the face lies behind.
    EXPECT_TRUE(m.cast({m.ray(above, float3(0, 0, 4), 0)}).empty());
}

TEST(PrpRaycastBatch, VertexRayRejections) {
    OneTriangle m;
    const uint32_t corner = m.add(float3(0, 0, 0));        // under vertex 0
    const uint32_t on_edge = m.add(float3(0.5f, 0, 0));    // under edge 0-1
    const uint32_t inside = m.add(float3(0.2f, 0.2f, 0));  // under the interior
    // The plane z = 1 is 1.5 away from this probe, beyond one unit direction but within two.
    const uint32_t far = m.add(float3(0.2f, 0.2f, -0.5f));
    m.build();
    const float3 up(0, 0, 1);
    struct Case {
        const char *what;
        PrpVertexRayRequest r;
        // The batch-wide cap: the shorter of this and the request's own ray_max_dist limits the
        // ray.
        float max_length;
        size_t hits;
    };
    // Takes the request by value, edits that copy and returns it, so each table row can state its
    // one change in place.
    auto with = [&](PrpVertexRayRequest r, auto f) {
        f(r);
        return r;
    };
    // One entry per vertex, three for the triangle and four for the probes. Vertex 2 is marked
    // unreached, and one such vertex is enough to reject the face once max_hop is set.
    const std::vector<uint32_t> hop_far = {0, 0, 0xFFFFFFFFu, 0, 0, 0, 0};
    // The largest hop on the triangle is 3, so max_hop 2 rejects it and 3 accepts it: the limit is
    // inclusive.
    const std::vector<uint32_t> hop_near = {1, 2, 3, 0, 0, 0, 0};
    // The requests keep pointers to these lists, which therefore have to live until the casts have
    // run. Face 0 is the only target, so a list without 0 excludes everything.
    const std::vector<uint32_t> cand_other = {1, 5}, cand_this = {0, 5};
    // Rays through a corner or along an edge of the triangle count as misses. A range count of
    // 0xFFFFFFFF lifts the range test whatever the first id is, hence the hit with first id 7; (1,
    // 4) covers ids 1 to 4 and misses face 0. The last row gives a hop table but leaves max_hop at
    // its default, so the table is not applied.
    const Case cases[] = {
        {"interior", m.ray(inside, up), 1.0f, 1},
        {"corner", m.ray(corner, up), 1.0f, 0},
        {"along an edge", m.ray(on_edge, up), 1.0f, 0},
        {"zero direction", m.ray(inside, float3(0, 0, 0)), 1.0f, 0},
        {"length 0", with(m.ray(inside, up), [](auto &r) { r.ray_max_dist = 0.0f; }), 1.0f, 0},
        {"negative length", with(m.ray(inside, up), [](auto &r) { r.ray_max_dist = -1.0f; }), 1.0f, 0},
        {"range count 0", with(m.ray(inside, up), [](auto &r) { r.target_range = uint2(0, 0); }), 1.0f, 0},
        {"outside range", with(m.ray(inside, up), [](auto &r) { r.target_range = uint2(1, 4); }), 1.0f, 0},
        {"range all", with(m.ray(inside, up), [](auto &r) { r.target_range = uint2(7, 0xFFFFFFFFu); }), 1.0f, 1},
        {"1.5 away, capped at 1", with(m.ray(far, up), [](auto &r) { r.ray_max_dist = 2.0f; }), 1.0f, 0},
        {"1.5 away, cap 2", with(m.ray(far, up), [](auto &r) { r.ray_max_dist = 2.0f; }), 2.0f, 1},
        {"not a candidate", with(m.ray(inside, up), [&](auto &r) { r.target_candidates = &cand_other; }), 1.0f, 0},
        {"a candidate", with(m.ray(inside, up), [&](auto &r) { r.target_candidates = &cand_this; }), 1.0f, 1},
        {"unreached vertex",
         with(m.ray(inside, up), [&](auto &r) { r.hop_distances = &hop_far, r.max_hop = 5; }), 1.0f, 0},
        {"hop above max",
         with(m.ray(inside, up), [&](auto &r) { r.hop_distances = &hop_near, r.max_hop = 2; }), 1.0f, 0},
        {"hops within max",
         with(m.ray(inside, up), [&](auto &r) { r.hop_distances = &hop_near, r.max_hop = 3; }), 1.0f, 1},
        {"hop test off", with(m.ray(inside, up), [&](auto &r) { r.hop_distances = &hop_far; }), 1.0f, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(raycast_vertex_rays_batched(m.bvh, {c.r}, m.faces, 1, c.max_length)[0].size(), c.hits) << c.what;
}

TEST(PrpRaycastBatch, GroupsCollectInRequestOrder) {
    OneTriangle m;
    const uint32_t a = m.add(float3(0.2f, 0.2f, 0));
    const uint32_t b = m.add(float3(0.3f, 0.2f, 0));
    const uint32_t c = m.add(float3(0.4f, 0.2f, 0));
    m.build();
    const float3 up(0, 0, 1);
    // The requests run c, a, b with groups 1, 2, 1. Group 1 must therefore hold c before b
    // although c has the higher vertex id, which rules out sorting by source.
    const PrpGroupHits g =
        raycast_vertex_rays_batched(m.bvh, {m.ray(c, up, 0, 1), m.ray(a, up, 0, 2), m.ray(b, up, 0, 1)}, m.faces, 3,
                                    1.0f);
    ASSERT_EQ(g.size(), 3u);
    // A group without requests still gets its own empty list, so results can be indexed by group
    // directly.
    EXPECT_TRUE(g[0].empty());
    ASSERT_EQ(g[1].size(), 2u);
    EXPECT_EQ(g[1][0].source_id, c);
    EXPECT_EQ(g[1][1].source_id, b);
    EXPECT_EQ(g[1][0].slot, 1u);
    ASSERT_EQ(g[2].size(), 1u);
    EXPECT_EQ(g[2][0].slot, 2u);

    // A hierarchy of the wrong kind or without nodes: every group empty.
    RaycastBvh edge_kind = m.bvh;
    // Nodes and positions are those of the working hierarchy; the changed kind alone has to stop
    // the cast.
    edge_kind.kind = int32_t(RaycastBvhKind::Edge);
    RaycastBvh no_nodes;
    build_face_raycast_bvh(no_nodes, {}, m.x, m.faces);
    for (const RaycastBvh *h : {&edge_kind, &no_nodes}) {
        // The result still has one list per group, so callers need no special case for an unusable
        // hierarchy.
        const PrpGroupHits e = raycast_vertex_rays_batched(*h, {m.ray(a, up)}, m.faces, 2, 1.0f);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_TRUE(e[0].empty() && e[1].empty());
    }
}

// Edges: source edges 0..3, target edges 4.. over one position array.
struct EdgeScene {
    std::vector<float3> x;
    std::vector<uint2> edges;
    RaycastBvh bvh;
    // Adds two new vertices for every edge, so edges made this way never share one; tests that
    // need a shared vertex push to x and edges themselves. Returns the edge's id.
    uint32_t edge(float3 a, float3 b) {
        x.push_back(a);
        x.push_back(b);
        edges.push_back(uint2(uint32_t(x.size() - 2), uint32_t(x.size() - 1)));
        return uint32_t(edges.size() - 1);
    }
    PrpEdgeRayRequest sweep(uint32_t e, float3 d) const {
        PrpEdgeRayRequest r;
        r.source_edge = e;
        r.direction = float4(d, 0.0f);
        r.ray_max_dist = 1.0f;
        // A value this low keeps the projection window from excluding anything.
        r.target_edge_proj_min = -1e30f;
        return r;
    }
    // Rebuilds the hierarchy on each call, so edges added between casts are picked up. Edges from
    // first_target onward are targets and the lower ids serve as sources; first_target must not
    // exceed the edge count, or the unsigned subtraction wraps.
    Hits cast(const PrpEdgeRayRequest &r, uint32_t first_target) {
        build_edge_raycast_bvh(bvh, iota_ids(uint32_t(edges.size()) - first_target, first_target), x, edges);
        return raycast_edge_rays_batched(bvh, {r}, edges, edges, 1, 1.0f)[0];
    }
};

TEST(PrpRaycastBatch, EdgeSweeps) {
    {
        EdgeScene s;
        const uint32_t src = s.edge(float3(-1, 0, 0), float3(1, 0, 0));
        // The target crosses above the source at (0.5, 0, 0.5). The source gets there after moving
        // 0.5, at 1.5 / 2 = 0.75 of its length, and the target is met at its midpoint.
        const uint32_t tgt = s.edge(float3(0.5f, -1, 0.5f), float3(0.5f, 1, 0.5f));
        const Hits h = s.cast(s.sweep(src, float3(0, 0, 1)), 1);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].hit_type, PRPHitRecord::EE);
        EXPECT_EQ(h[0].source_id, src);
        EXPECT_EQ(h[0].target_id, tgt);
        EXPECT_EQ(h[0].source_verts[1], 1u);
        // An edge fills two of the vertex slots and leaves the third at the marker.
        EXPECT_EQ(h[0].source_verts[2], PRPHitRecord::kNoVertex);
        EXPECT_EQ(h[0].target_verts[0], 2u);
        EXPECT_FLOAT_EQ(h[0].depth, 0.5f);
        EXPECT_FLOAT_EQ(h[0].weights[0], 0.25f);  // alpha 0.75 from the first vertex
        EXPECT_FLOAT_EQ(h[0].weights[1], 0.5f);
        // Out of reach, behind the edge, or beyond the projection window.
        PrpEdgeRayRequest shorter = s.sweep(src, float3(0, 0, 1));
        // The crossing is at 0.5, just past this reach of 0.4.
        shorter.ray_max_dist = 0.4f;
        EXPECT_TRUE(s.cast(shorter, 1).empty());
        EXPECT_TRUE(s.cast(s.sweep(src, float3(0, 0, -1)), 1).empty());
        PrpEdgeRayRequest window = s.sweep(src, float3(0, 0, 1));
        // Both ends of the target project to 0.5 on the direction, just below this minimum of 0.6.
        window.target_edge_proj_min = 0.6f;
        EXPECT_TRUE(s.cast(window, 1).empty());
    }
    {
        // A target edge sharing a vertex would be met at depth 0 without the shared-vertex
        // filter; one that shares none at the same place is reported.
        EdgeScene s;
        const uint32_t src = s.edge(float3(0, 0, 0), float3(1, 0, 0));
        s.x.push_back(float3(0.5f, 1, 0.5f));
        s.edges.push_back(uint2(1, 2));  // shares vertex 1, where the sweep starts
        EXPECT_TRUE(s.cast(s.sweep(src, float3(0, 0, 1)), 1).empty());
        s.x.push_back(float3(1, 0, 0));  // vertex 3 sits on vertex 1
        s.edges.push_back(uint2(3, 2));
        // Edges 1 and 2 are now both targets in the same place, yet only edge 2 is reported: the
        // filter compares vertex ids, not positions. Depth 0 is a valid hit, so contact at the
        // very start of a sweep counts.
        const Hits h = s.cast(s.sweep(src, float3(0, 0, 1)), 1);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].target_id, 2u);
        EXPECT_EQ(h[0].depth, 0.0f);
    }
    {
        // Source edge along the direction, and parallel source and target edges.
        EdgeScene s;
        // Swept along its own direction this edge covers no area, so there is no plane to
        // intersect.
        const uint32_t along = s.edge(float3(0, 0, 0), float3(0, 0, 1));
        const uint32_t flat = s.edge(float3(-1, 0, 0), float3(1, 0, 0));
        s.edge(float3(0, -1, 0.5f), float3(0, 1, 0.5f));
        // This target lies in the plane swept by flat and would overlap it along its full length,
        // so there is no single crossing point to report.
        s.edge(float3(-1, 0.0f, 0.5f), float3(1, 0.0f, 0.5f));
        EXPECT_TRUE(s.cast(s.sweep(along, float3(0, 0, 1)), 2).empty());
        const Hits h = s.cast(s.sweep(flat, float3(0, 0, 1)), 2);
        ASSERT_EQ(h.size(), 1u);  // the crossing edge; the parallel one never hits
        EXPECT_EQ(h[0].target_id, 2u);
    }
}

// ---------------------------------------------------------------------------------------
// Batched casts against a brute-force cast over every primitive.

struct Soup {
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    std::vector<uint32_t> hop;
    // Random triangles with their edges and hop distances, the same for the same seed. nv has to
    // be at least 3: with fewer vertices the redraw loops below could never find three different
    // ids.
    Soup(uint32_t nv, uint32_t nf, uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        x.resize(nv);
        for (float3 &p : x) p = float3(u(rng), u(rng), u(rng));
        std::uniform_int_distribution<uint32_t> vid(0, nv - 1);
        for (uint32_t f = 0; f < nf; ++f) {
            uint32_t a = vid(rng), b = vid(rng), c = vid(rng);
            while (b == a) b = vid(rng);
            while (c == a || c == b) c = vid(rng);
            faces.push_back(uint3(a, b, c));
            // Three edges per face, so there are 3 * nf edges, and two faces that share a vertex
            // pair give the same edge under two ids.
            edges.push_back(uint2(a, b));
            edges.push_back(uint2(b, c));
            edges.push_back(uint2(c, a));
        }
        std::uniform_int_distribution<uint32_t> hd(0, 6);
        // Every 17th vertex is unreached and the others get hops 0 to 6, so the limit of 4 used by
        // the tests both accepts and rejects.
        for (uint32_t v = 0; v < nv; ++v) hop.push_back(v % 17 == 0 ? 0xFFFFFFFFu : hd(rng));
    }
};

// Restates the per-target filters in their simplest form as a reference: id range, candidate list,
// then hop distance of every vertex. A null list or table switches its test off.
bool brute_filters(uint32_t p, const uint2 &range, const std::vector<uint32_t> *cand,
                   const std::vector<uint32_t> *hop, uint32_t max_hop, std::initializer_list<uint32_t> verts) {
    // The end of the range is computed in 64 bits, because first + count could wrap in 32. For
    // (30, 150) the ids 30 to 179 pass.
    if (range.y != 0xFFFFFFFFu && (p < range.x || uint64_t(p) >= uint64_t(range.x) + range.y)) return false;
    // A linear search, so the reference does not depend on the candidates being sorted.
    if (cand && std::find(cand->begin(), cand->end(), p) == cand->end()) return false;
    if (hop && max_hop != 0xFFFFFFFFu)
        for (uint32_t v : verts)
            if ((*hop)[v] > max_hop) return false;
    return true;
}

// A source and a target meet at most once per request, and the tests send one request per source,
// so this key identifies a hit.
auto hit_key(const PRPHitRecord &h) { return std::make_tuple(h.hit_type, h.source_id, h.target_id); }

// Takes both lists by value because it sorts them; traversal order and brute-force order of the
// targets differ, and only the set of hits has to agree.
void expect_same_hits(Hits got, Hits want, const char *what) {
    auto by_key = [](const PRPHitRecord &a, const PRPHitRecord &b) { return hit_key(a) < hit_key(b); };
    std::sort(got.begin(), got.end(), by_key);
    std::sort(want.begin(), want.end(), by_key);
    // Fatal, since the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(hit_key(got[i]), hit_key(want[i])) << what;
        // Compares whole records bit for bit: 0.0 and -0.0 differ, and unused vertex slots must
        // hold their defaults. The expected floats therefore have to be computed with the same
        // operations in the same order as in the cast.
        EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(PRPHitRecord)), 0) << what;
    }
}

TEST_F(PrpRaycastParallel, VertexRaysMatchBruteForce) {
    const Soup s(320, 240, 11);
    std::vector<uint32_t> face_ids = iota_ids(200, 20);  // faces 20..219 are targets
    RaycastBvh bvh;
    build_face_raycast_bvh(bvh, face_ids, s.x, s.faces);

    std::mt19937 rng(5);
    // Lengths reach 1.3, above the batch cap of 1, so some rays depend on the clamp.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), len(0.0f, 1.3f);
    std::vector<uint32_t> cand;
    for (uint32_t f = 0; f < 240; f += 2) cand.push_back(f);
    const uint32_t groups = 5;
    std::vector<PrpVertexRayRequest> rs;
    for (uint32_t v = 0; v < 320; ++v) {
        PrpVertexRayRequest r;
        r.group_idx = v % groups;
        r.source_vertex = v;
        r.direction = float4(u(rng), u(rng), u(rng), 0.0f);
        r.mode = v % 3 == 0 ? 1 : 0;
        // Every 11th ray has a negative length and must report nothing.
        r.ray_max_dist = v % 11 == 0 ? -0.5f : len(rng);
        // The second range takes faces 30 to 179, which lies inside the targets 20 to 219 and so
        // really cuts some off.
        r.target_range = v % 4 == 0 ? uint2(0, 0xFFFFFFFFu) : uint2(30, 150);
        if (v % 5 == 0) r.target_candidates = &cand;
        if (v % 2 == 0) r.hop_distances = &s.hop, r.max_hop = 4;
        rs.push_back(r);
    }
    const PrpGroupHits got = raycast_vertex_rays_batched(bvh, rs, s.faces, groups, 1.0f);

    PrpGroupHits want(groups);
    size_t total = 0;
    for (const PrpVertexRayRequest &r : rs) {
        // The usable length: 1.3 becomes 1 and -0.5 becomes 0, which drops the request.
        const float L = std::clamp(r.ray_max_dist, 0.0f, 1.0f);
        if (L <= 0.0f) continue;
        float3 d = r.direction.xyz();
        // Only the ray is reversed; the record further down keeps the request's own direction.
        if (r.mode == 1) d = -d;
        const float3 o = s.x[r.source_vertex];
        for (uint32_t p : face_ids) {
            const uint3 f = s.faces[p];
            if (!brute_filters(p, r.target_range, r.target_candidates, r.hop_distances, r.max_hop, {f.x, f.y, f.z}))
                continue;
            // A face that contains the casting vertex would be touched at distance 0 and is no
            // contact.
            if (f.x == r.source_vertex || f.y == r.source_vertex || f.z == r.source_vertex) continue;
            float t;
            float3 w;
            // The segment runs from o to o + d * L, so t is a fraction of that segment and
            // anything above 1 lies past its end.
            if (!intersect_ray_triangle_checked(o, o + d * L, s.x[f.x], s.x[f.y], s.x[f.z], t, w) || t > 1.0f)
                continue;
            PRPHitRecord h;
            h.hit_type = r.mode == 1 ? PRPHitRecord::FV : PRPHitRecord::VF;
            h.slot = r.group_idx;
            h.source_id = r.mode == 1 ? p : r.source_vertex;
            h.target_id = r.mode == 1 ? r.source_vertex : p;
            // Both modes fill the same data; these two pointers choose which side of the record
            // gets the face and which the vertex.
            uint32_t *face_verts = r.mode == 1 ? h.source_verts : h.target_verts;
            uint32_t *vert = r.mode == 1 ? h.target_verts : h.source_verts;
            face_verts[0] = f.x, face_verts[1] = f.y, face_verts[2] = f.z;
            vert[0] = r.source_vertex;
            h.weights[0] = w.x, h.weights[1] = w.y;
            h.dir[0] = r.direction.x, h.dir[1] = r.direction.y, h.dir[2] = r.direction.z;
            // Converts the fraction of the shortened segment back to a multiple of the direction:
            // t = 0.5 with L = 0.8 gives depth 0.4.
            h.depth = t * L;
            want[r.group_idx].push_back(h);
            ++total;

            // Independent check in double precision: the source point moved by depth * dir
            // lands on the face point of the stored weights.
            const double sgn = r.mode == 1 ? -1.0 : 1.0;
            for (int a = 0; a < 3; ++a) {
                const double ray = double(o[a]) + sgn * double(h.depth) * double(r.direction[a]);
                const double face = double(w.x) * s.x[f.x][a] + double(w.y) * s.x[f.y][a] +
                                    (1.0 - double(w.x) - double(w.y)) * s.x[f.z][a];
                // The brute-force loop calls the library's own triangle test, so this is what
                // would catch an error common to both. The tolerance leaves room for
                // single-precision rounding.
                EXPECT_NEAR(ray, face, 2e-4);
            }
        }
    }
    // Without a minimum number of hits, two empty results would pass as equal.
    EXPECT_GT(total, 100u);
    for (uint32_t g = 0; g < groups; ++g) {
        expect_same_hits(got[g], want[g], "vertex rays");
        // Request order within the group: sources (unique per request) never go back.
        for (size_t i = 1; i < got[g].size(); ++i) {
            // Requests were made in rising vertex order, so the casting vertex must not decrease
            // along the list. It sits in target_id for FV hits, and equal neighbours are fine
            // because one ray can hit several faces.
            auto src = [](const PRPHitRecord &h) { return h.hit_type == PRPHitRecord::FV ? h.target_id : h.source_id; };
            EXPECT_LE(src(got[g][i - 1]), src(got[g][i]));
        }
    }
}

TEST_F(PrpRaycastParallel, EdgeSweepsMatchBruteForce) {
    const Soup s(300, 200, 23);
    const uint32_t E = uint32_t(s.edges.size());
    // The soup has 600 edges: 0 to 299 are swept and 300 to 599 are targets.
    const std::vector<uint32_t> target_ids = iota_ids(E / 2, E / 2);
    RaycastBvh bvh;
    build_edge_raycast_bvh(bvh, target_ids, s.x, s.edges);

    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-0.6f, 0.6f), len(0.0f, 1.2f);
    std::vector<uint32_t> cand;
    for (uint32_t e = 0; e < E; e += 3) cand.push_back(e);
    const uint32_t groups = 3;
    std::vector<PrpEdgeRayRequest> rs;
    for (uint32_t e = 0; e < E / 2; ++e) {
        PrpEdgeRayRequest r;
        r.group_idx = e % groups;
        r.source_edge = e;
        r.direction = float4(u(rng), u(rng), u(rng), 0.0f);
        r.ray_max_dist = e % 13 == 0 ? 0.0f : len(rng);
        // The second range takes ids 310 to 509, part of the targets.
        r.target_range = e % 4 == 0 ? uint2(0, 0xFFFFFFFFu) : uint2(E / 2 + 10, E / 3);
        if (e % 5 == 0) r.target_candidates = &cand;
        if (e % 2 == 0) r.hop_distances = &s.hop, r.max_hop = 4;
        // The lowest projection of any target vertex on the direction, taken over all targets
        // whatever the other filters say. As a true lower bound it must not cost a hit, and the
        // brute-force loop takes no account of it.
        float pmin = 1e30f;
        for (uint32_t p : target_ids)
            pmin = std::min({pmin, dot(s.x[s.edges[p].x], r.direction.xyz()), dot(s.x[s.edges[p].y], r.direction.xyz())});
        r.target_edge_proj_min = pmin;
        rs.push_back(r);
    }
    const PrpGroupHits got = raycast_edge_rays_batched(bvh, rs, s.edges, s.edges, groups, 1.0f);

    PrpGroupHits want(groups);
    size_t total = 0;
    for (const PrpEdgeRayRequest &r : rs) {
        const float L = std::clamp(r.ray_max_dist, 0.0f, 1.0f);
        if (L <= 0.0f) continue;
        const uint2 se = s.edges[r.source_edge];
        const float3 D = r.direction.xyz();
        // Plane and box depend only on the source edge, direction and length, so they are computed
        // once per request and reused for each target.
        const PrpSweptPlane plane = prp_swept_plane(s.x[se.x], s.x[se.y], D);
        float3 smin, smax;
        prp_swept_box(s.x[se.x], s.x[se.y], D, L, smin, smax);
        for (uint32_t p : target_ids) {
            const uint2 te = s.edges[p];
            if (!brute_filters(p, r.target_range, r.target_candidates, r.hop_distances, r.max_hop, {te.x, te.y}))
                continue;
            // Edges joined at a vertex already touch there, so they are skipped by vertex id.
            if (te.x == se.x || te.x == se.y || te.y == se.x || te.y == se.y) continue;
            float t, alpha, beta;
            if (!intersect_swept_edge(s.x[se.x], s.x[se.y], D, L, plane, smin, smax, s.x[te.x], s.x[te.y], t, alpha,
                                      beta))
                continue;
            PRPHitRecord h;
            h.hit_type = PRPHitRecord::EE;
            h.slot = r.group_idx;
            h.source_id = r.source_edge;
            h.target_id = p;
            h.source_verts[0] = se.x, h.source_verts[1] = se.y;
            h.target_verts[0] = te.x, h.target_verts[1] = te.y;
            // alpha and beta run from the first vertex to the second, while the record stores the
            // first vertex's weight, hence one minus each.
            h.weights[0] = 1.0f - alpha, h.weights[1] = 1.0f - beta;
            h.dir[0] = D.x, h.dir[1] = D.y, h.dir[2] = D.z;
            // Unlike the triangle test, the swept-edge test returns its distance in direction
            // lengths already, so there is no multiplication by L.
            h.depth = t;
            want[r.group_idx].push_back(h);
            ++total;
            // Checks the contact itself in double precision: the source point moved by t * D must
            // land on the target point given by the stored weights.
            for (int a = 0; a < 3; ++a) {
                const double src = double(h.weights[0]) * s.x[se.x][a] + (1.0 - double(h.weights[0])) * s.x[se.y][a] +
                                   double(t) * D[a];
                const double tgt = double(h.weights[1]) * s.x[te.x][a] + (1.0 - double(h.weights[1])) * s.x[te.y][a];
                EXPECT_NEAR(src, tgt, 2e-4);
            }
        }
    }
    EXPECT_GT(total, 100u);
    for (uint32_t g = 0; g < groups; ++g) expect_same_hits(got[g], want[g], "edge sweeps");
}

TEST(PrpRaycastBatchDeathTest, BrokenRequestsAreFatal) {
    // In this style the child process runs the test binary again from the start instead of going
    // on from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneTriangle m;
    const uint32_t v = m.add(float3(0.2f, 0.2f, 0));
    m.build();
    const float3 up(0, 0, 1);
    // Two groups allow indices 0 and 1, so 2 is the first invalid one.
    EXPECT_DEATH(
        {
            log_to_stderr();
            raycast_vertex_rays_batched(m.bvh, {m.ray(v, up, 0, 2)}, m.faces, 2, 1.0f);
        },
        "Batched vertex ray request 0 has group_idx 2 out of range 2.");
    // The first request is valid, so the message has to name the failing request's index, 1. The
    // mesh has 4 vertices: the triangle and one probe.
    EXPECT_DEATH(
        {
            log_to_stderr();
            raycast_vertex_rays_batched(m.bvh, {m.ray(v, up), m.ray(9, up)}, m.faces, 1, 1.0f);
        },
        "Batched vertex ray request 1 has source vertex 9 out of range 4.");
    // The table covers vertices 0 and 1 but face 0 also uses vertex 2. The message names the face,
    // so the ray must really reach it for this check to run.
    auto short_hop_table = [&] {
        log_to_stderr();
        const std::vector<uint32_t> hop(2, 0u);
        PrpVertexRayRequest r = m.ray(v, up);
        r.hop_distances = &hop;
        r.max_hop = 3;
        raycast_vertex_rays_batched(m.bvh, {r}, m.faces, 1, 1.0f);
    };
    // The expected text is a regular expression, so literal parentheses need escaping.
    EXPECT_DEATH(short_hop_table(),
        "Batched vertex ray request 0 reached face 0 with vertex ids \\(0, 1, 2\\) out of hop-distance range 2.");
    EXPECT_DEATH(
        {
            log_to_stderr();
            raycast_vertex_rays_batched(m.bvh, {m.ray(v, up, 2)}, m.faces, 1, 1.0f);
        },
        "Batched vertex ray request 0 has mode 2 \\(0 for VF, 1 for FV\\).");
    // Works on a copy that keeps its nodes and its face kind, so neither of the cases that give an
    // empty result applies and the null positions are what stops the cast.
    EXPECT_DEATH(
        {
            log_to_stderr();
            RaycastBvh b = m.bvh;
            b.positions = nullptr;
            raycast_vertex_rays_batched(b, {m.ray(v, up)}, m.faces, 1, 1.0f);
        },
        "Batched vertex raycast BVH has null vertex-position storage.");
    EXPECT_DEATH(
        {
            log_to_stderr();
            EdgeScene s;
            s.edge(float3(0, 0, 0), float3(1, 0, 0));
            s.edge(float3(0, 1, 0), float3(1, 1, 0));
            build_edge_raycast_bvh(s.bvh, {1}, s.x, s.edges);
            raycast_edge_rays_batched(s.bvh, {s.sweep(0, up), s.sweep(5, up)}, s.edges, s.edges, 1, 1.0f);
        },
        "Batched edge ray request 1 has source edge 5 out of range 2.");
    // The hierarchy holds edge 1, but the target array passed has one element. Source edge 0 is
    // valid, and its sweep meets edge 1 at depth 0.5, which is where the bad id comes up.
    EXPECT_DEATH(
        {
            log_to_stderr();
            EdgeScene s;
            s.edge(float3(0, 0, 0), float3(1, 0, 0));
            s.edge(float3(0.5f, -1, 0.5f), float3(0.5f, 1, 0.5f));
            build_edge_raycast_bvh(s.bvh, {1}, s.x, s.edges);
            raycast_edge_rays_batched(s.bvh, {s.sweep(0, up)}, s.edges, {s.edges[0]}, 1, 1.0f);
        },
        "Batched edge ray request 0 reached target edge 1 out of range 1.");
}

}  // namespace
}  // namespace tolv
