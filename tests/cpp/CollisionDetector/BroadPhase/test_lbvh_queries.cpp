// Candidate pairs of the three queries on random scenes against a brute-force double
// loop: every overlapping box pair exactly once, static and swept, in every block order,
// with list overflow counted and recovered by a second pass at the counted size.
#include <gtest/gtest.h>

#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "lbvh_test_util.h"

using namespace tolv;
using namespace tolv::testing;

namespace {

struct Case {
    const char *name;
    Scene scene;
};

// The two trees of a scene, built and refitted the way the solver's passes do it.
struct SceneTrees {
    TreeHarness face, edge;
    Buffer<float3> x0, x1;
    Buffer<uint3> faces;
    Buffer<uint2> edges;
    Buffer<float> d_hat, contact_offset;
    SceneTrees(const Scene &s, BlockOrder order)
        : face(uint(s.faces.size()), 1, order), edge(uint(s.edges.size()), 2, face) {
        Stream &st = face.stream;
        x0 = upload(face.device, st, s.start);
        x1 = upload(face.device, st, s.end);
        faces = upload(face.device, st, s.faces);
        edges = upload(face.device, st, s.edges);
        d_hat = upload(face.device, st, s.d_hat);
        contact_offset = upload(face.device, st, s.contact_offset);
        face.lbvh.reduce_face_aabb(st, x0, faces);
        edge.lbvh.reduce_edge_aabb(st, x0, edges);
        face.lbvh.construct_tree(st);
        edge.lbvh.construct_tree(st);
        face.lbvh.update_face_leaf_aabb(st, contact_offset, x0, x1, faces);
        face.lbvh.refit(st);
        edge.lbvh.update_edge_leaf_aabb(st, contact_offset, x0, x1, edges);
        edge.lbvh.refit(st);
    }
};

enum class Query { VF, EE, EF };

// One pass of a query into a list of `capacity` pairs; returns the counter and the list.
std::pair<uint, std::vector<uint>> run_query(SceneTrees &t, Query q, uint capacity) {
    Stream &st = t.face.stream;
    Buffer<uint> counter = upload(t.face.device, st, std::vector<uint>(8, 0u));
    // Distinct sentinel words show that nothing is written past the capacity.
    const size_t words = 2 * size_t(capacity) + 2;
    Buffer<uint> list = upload(t.face.device, st, std::vector<uint>(words, 0xABABABABu));
    const BufferView<uint> pairs = list.view(0, 2 * size_t(capacity) + 1);  // an odd tail word is not a pair
    switch (q) {
    case Query::VF:
        t.face.lbvh.broad_phase_query_vf(st, t.x0, t.x1, counter.view(2, 1), pairs, t.d_hat, t.contact_offset);
        break;
    case Query::EE:
        t.edge.lbvh.broad_phase_query_ee(st, t.x0, t.x1, t.edges, counter.view(3, 1), pairs, t.d_hat,
                                         t.contact_offset);
        break;
    case Query::EF:
        t.face.lbvh.broad_phase_query_ef(st, t.x0, t.x1, t.edges, counter.view(4, 1), pairs, t.d_hat,
                                         t.contact_offset);
        break;
    }
    const auto c = download(st, counter, 8);
    for (int w = 0; w < 8; ++w) {
        if (w == 2 + int(q)) continue;
        EXPECT_EQ(c[w], 0u) << "only the query's own counter word changes";
    }
    return {c[2 + int(q)], download(st, list, words)};
}

}  // namespace

TEST(LbvhQueryRandom, EveryOverlappingPairExactlyOnce) {
    for (const bool swept : {false, true}) {
        std::vector<Case> cases;
        cases.push_back({"soup", triangle_soup(2500, 17 + swept, swept)});
        cases.push_back({"folded cloth", folded_cloth(48, 23 + swept, swept)});
        for (const Case &c : cases) {
            const Scene &s = c.scene;
            const std::vector<ulong> ref[3] = {
                ref_pairs(ref_vertex_queries(s), ref_face_leaves(s), false),
                ref_pairs(ref_edge_queries(s), ref_edge_leaves(s), true),
                ref_pairs(ref_edge_queries(s), ref_face_leaves(s), false),
            };
            for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
                SceneTrees trees(s, order);
                ASSERT_EQ(trees.face.healthy(), 1u);
                ASSERT_EQ(trees.edge.healthy(), 1u);
                for (Query q : {Query::VF, Query::EE, Query::EF}) {
                    SCOPED_TRACE(fmt::format("{} swept {} order {} query {}", c.name, swept, int(order), int(q)));
                    const std::vector<ulong> &expected = ref[int(q)];
                    ASSERT_GT(expected.size(), 1000u) << "the fixture must produce many candidates";

                    // Too small a list: every candidate is counted, the first `capacity`
                    // slots hold distinct true candidates, nothing lies beyond them.
                    const uint small = uint(expected.size() / 3);
                    const auto [count, list] = run_query(trees, q, small);
                    EXPECT_EQ(count, expected.size());
                    const std::vector<ulong> stored = sorted_pairs(list, small);
                    EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end()) << "duplicates";
                    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), stored.begin(), stored.end()));
                    for (size_t w = 2 * size_t(small); w < list.size(); ++w) EXPECT_EQ(list[w], 0xABABABABu);

                    // Again with the counted size: exactly the brute-force set.
                    const auto [count2, list2] = run_query(trees, q, count);
                    EXPECT_EQ(count2, expected.size());
                    EXPECT_EQ(sorted_pairs(list2, count2), expected);
                }
            }
        }
    }
}
