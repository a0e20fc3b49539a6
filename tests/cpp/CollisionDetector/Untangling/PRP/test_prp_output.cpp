// The output stages of the PRP method: finalisation of the selected hit lists, the
// pre-finalize merge graph with the greedy suppression of adjacent contours, the
// constraint pairs with their index records, their append to the narrow-phase list on
// host and device, and the contour-side region lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/constraints.h"
#include "Solver/CollisionDetector/Untangling/PRP/finalize.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "Solver/CollisionDetector/Untangling/PRP/merge.h"
#include "log_capture.h"
#include "prp_fixtures.h"
#include "scene_params_fixture.h"

namespace tolv {
namespace {

using testing::LogCapture;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Pair words carry a flag in their top bit beside a vertex id in the lower bits. Code that uses
// such a word as an index has to mask this bit off first, as the region check does with
// kPairIndexMask.
constexpr uint kBit31 = 0x80000000u;
using Pair = CollisionPair::CollisionPairTemplate;

// Builds one hit with fixed weights and a fixed unit direction (0.36 + 0.64 = 1). Against a normal
// of (0, 0, 1) that direction has the cosine 0.8, which the orientation class tests rely on. Only
// as many vertex slots are written as ids are given, so the lists must match the hit kind: one and
// three for VF, three and one for FV, two and two for EE.
PRPHitRecord make_hit(uint type, uint source_id, uint target_id, std::vector<uint> src, std::vector<uint> tgt,
                      float depth = 0.01f, uint side = 0) {
    PRPHitRecord h;
    h.hit_type = type;
    h.source_id = source_id;
    h.target_id = target_id;
    h.source_side = side;
    for (size_t k = 0; k < src.size(); ++k) h.source_verts[k] = src[k];
    for (size_t k = 0; k < tgt.size(); ++k) h.target_verts[k] = tgt[k];
    h.weights[0] = 0.25f;
    h.weights[1] = 0.5f;
    h.dir[0] = 0.6f, h.dir[1] = 0.0f, h.dir[2] = 0.8f;
    h.depth = depth;
    return h;
}

// A byte comparison is stricter than comparing the fields: it tells 0.0 from -0.0, treats equal
// NaN patterns as equal and takes in the flag bits of the index words. Pairs that were merely
// copied must pass it.
bool same_bytes(const Pair &a, const Pair &b) { return std::memcmp(&a, &b, sizeof(Pair)) == 0; }

// EXPECT_DEATH matches its pattern against the stderr of the child process, so a fatal message has
// to be logged there. Call it first inside the death statement: the statement runs in the child,
// and the parent's logger gets no extra sink.
void log_to_stderr() {
    spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

// ---------------------------------------------------------------------------------------
// Finalisation on hand hit lists

// Ten vertices, three faces, four edges; three anchors:
//   pair 0: edge (0, 1) on side 0, face (5, 6, 7)
//   pair 1: edge (5, 6) on side 1, face (0, 2, 3)
//   pair 2: edge (2, 3) on side 0, face (8, 9, 7)
struct AnchorScene {
    MeshData<std::vector> mesh;
    CollisionData<std::vector> collision;
    UntanglingData<std::vector> untangling;
    // These lists are handed to finalisation separately from the mesh, whose own area lists stay
    // empty in this scene. An EE source edge adds 0.2 to a hit list's area, whichever edge it is.
    std::vector<float> face_areas{0.3f, 0.4f, 0.5f}, edge_areas{0.2f, 0.2f, 0.2f, 0.2f}, vertex_areas;
    std::vector<float3> face_normals, edge_normals, vertex_normals;
    std::vector<PrpStandardContourRuntime> runtimes;

    AnchorScene() {
        mesh.num_verts = 10;
        mesh.num_faces = 3;
        mesh.num_edges = 4;
        mesh.sa_vert_mass.assign(10, 1.0f);
        // A different area for each vertex shows in the sum which source vertices were counted:
        // vertex 0 gives 0.1 and vertex 2 gives 0.3.
        for (uint v = 0; v < 10; ++v) vertex_areas.push_back(0.1f * float(v + 1));
        face_normals.assign(3, float3(0, 0, 1));
        edge_normals.assign(4, float3(0, 0, 1));
        vertex_normals.assign(10, float3(0, 0, 1));
        // Takes exactly five ids, the two edge vertices first and then the three face vertices. A
        // shorter list would be read past its end.
        auto ef = [](std::vector<uint> ids) {
            CollisionPair::EfPair p{};
            for (uint k = 0; k < 5; ++k) p.indices[k] = ids[k];
            return p;
        };
        // Bit 31 of a pair word is not part of the vertex id.
        collision.narrow_phase_list_ef = {ef({0, 1 | kBit31, 5, 6, 7}), ef({5, 6, 0, 2, 3}), ef({2, 3, 8, 9, 7})};
        // Side of the contour on which each pair's edge lies; the pair's face lies on the other
        // side. Pair 1 therefore has its edge (5, 6) on side 1 and its face (0, 2, 3) on side 0.
        untangling.ef_pair_mesh_index = {0, 1, 0};
        runtimes.resize(2);
        // Contour 0 owns all three pairs and contour 1 has none, so an anchor count of 3 can come
        // only from contour 0.
        runtimes[0].ef_pairs = {0, 1, 2};
    }

    void finalize(std::vector<PRPMinContourHitInfo> &selected, const std::vector<uint> &contours) {
        finalize_selected_best_hit_infos(selected, runtimes, contours, untangling, collision, mesh, face_areas,
                                         edge_areas, vertex_areas, face_normals, edge_normals, vertex_normals);
    }
};

// Marks side 0 {0}, side 1 {5, 8, 9}: covers pairs 0 and 1, and pair 2's face side only.
const PRPHitRecord kCovers01 = make_hit(PRPHitRecord::VF, 0, 1, {0}, {5, 8, 9}, 0.02f);
// Marks vertex 2 on side 1, the wrong side for pair 2's edge.
const PRPHitRecord kWrongSide2 = make_hit(PRPHitRecord::VF, 2, 0, {2}, {4, 4, 4}, 0.01f, 1);
// Edge (2, 3) on side 0 against edge (8, 9): covers pair 2.
const PRPHitRecord kCovers2 = make_hit(PRPHitRecord::EE, 3, 2, {2, 3}, {8, 9}, 0.03f);

// Fills a record as selection might leave it, with measured values that do not fit the hits: depth
// 9, hit count 99, one covered anchor and a coverage of 0.25. Finalisation has to replace these,
// while the combination index, direction, eligibility and ring size must come through unchanged.
PRPMinContourHitInfo selected_record(uint c, std::vector<PRPHitRecord> hits) {
    PRPMinContourHitInfo r;
    r.contour_idx = c;
    r.combo_idx = 7;
    r.sep_dir = float3(0.0f, 1.0f, 0.0f);
    r.eligible = true;
    r.kring_src = 3;
    r.covered_anchor_count = 1;
    r.contour_coverage = 0.25f;
    r.depth = 9.0f;
    r.hit_count = 99;
    r.hits = std::move(hits);
    return r;
}

using PrpFinalize = testing::SceneParamsTest;

// An anchor counts as covered when the hits mark a vertex of its edge on the edge's side and a
// vertex of its face on the other side. kCovers01 marks vertex 0 on side 0 and 5, 8, 9 on side 1.
// That meets both halves of pairs 0 and 1, but for pair 2 neither vertex 2 nor 3 is marked on side
// 0, so the result is 2 of 3.
TEST_F(PrpFinalize, CoverageAndScoresOfHandHitLists) {
    struct Case {
        const char *what;
        std::vector<PRPHitRecord> hits;
        bool no_anchors;
        uint covered;
        float depth, area;  // expected maximum depth and summed source areas
    } cases[] = {
        {"one VF hit covers two of three anchors", {kCovers01}, false, 2, 0.02f, 0.1f},
        {"an edge vertex marked on the wrong side covers nothing", {kCovers01, kWrongSide2}, false, 2, 0.02f, 0.4f},
        {"an EE hit completes the coverage", {kCovers01, kCovers2}, false, 3, 0.03f, 0.3f},
        {"a flipped record without hits", {}, false, 0, 0.0f, 0.0f},
        {"a contour without anchors", {kCovers01}, true, 0, 0.02f, 0.1f},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The scene is built anew for each case, since the case without anchors empties contour
        // 0's pair list.
        AnchorScene s;
        if (k.no_anchors) s.runtimes[0].ef_pairs.clear();
        std::vector<PRPMinContourHitInfo> selected{selected_record(0, k.hits)};
        s.finalize(selected, {0});
        const PRPMinContourHitInfo &r = selected[0];
        const uint anchors = k.no_anchors ? 0u : 3u;
        EXPECT_EQ(r.hit_count, k.hits.size());
        EXPECT_EQ(r.boundary_anchor_count, anchors);
        EXPECT_EQ(r.covered_anchor_count, k.covered);
        // Without anchors the coverage is defined as 0, which avoids dividing 0 by 0 and keeps a
        // NaN out of the scores.
        EXPECT_FLOAT_EQ(r.contour_coverage, anchors ? float(k.covered) / float(anchors) : 0.0f);
        EXPECT_FLOAT_EQ(r.depth, k.depth);
        EXPECT_FLOAT_EQ(r.area, k.area);
        // The objective is the summed source area times the squared maximum depth. For the first
        // case that is 0.1 * 0.02 * 0.02 = 4e-5.
        EXPECT_NEAR(r.objective, double(k.area) * k.depth * k.depth, 1e-9);
        // With nothing covered both ratios would divide by zero. They are set to infinity instead,
        // so such a record can never look cheaper than one that covers an anchor.
        if (k.covered == 0) {
            EXPECT_EQ(r.normalized_objective, kInf);
            EXPECT_EQ(r.cost_per_covered_anchor, kInf);
        } else {
            // Dividing by the squared coverage penalises partial cover. In the first case 4e-5 /
            // (2/3)^2 = 9e-5, while at full coverage the objective stays as it is.
            const double q = double(r.objective) / (double(r.contour_coverage) * r.contour_coverage);
            EXPECT_FLOAT_EQ(r.normalized_objective, float(q));
            EXPECT_FLOAT_EQ(r.cost_per_covered_anchor, r.cost / float(k.covered));
        }
        if (k.hits.empty()) {
            EXPECT_EQ(r.cost, 0.0f);
        }
        // Selection's fields and the hit list itself stay as they were.
        EXPECT_EQ(r.combo_idx, 7u);
        EXPECT_EQ(r.sep_dir, float3(0.0f, 1.0f, 0.0f));
        EXPECT_TRUE(r.eligible);
        EXPECT_EQ(r.kring_src, 3u);
        // The size check must be an ASSERT: the loop after it indexes both lists and would run
        // past the end of a shorter one.
        ASSERT_EQ(r.hits.size(), k.hits.size());
        for (size_t i = 0; i < k.hits.size(); ++i)
            EXPECT_EQ(std::memcmp(&r.hits[i], &k.hits[i], sizeof(PRPHitRecord)), 0);
    }
}

TEST_F(PrpFinalize, TerminalAndOutOfRangeContoursAreLeftAlone) {
    AnchorScene s;
    // Set before finalisation, because the report line and the per-contour statistics checked
    // below belong to the debug output.
    params->prp_debug = true;
    PRPMinContourHitInfo terminal;
    reset_min_contour_hit_info(terminal, 1);
    // The flag is set after the reset, so it holds whatever the reset writes. The depth of 5
    // serves as a marker that would change if the record were evaluated.
    terminal.terminal = true;
    terminal.depth = 5.0f;
    std::vector<PRPMinContourHitInfo> selected{selected_record(0, {kCovers01}), terminal};
    LogCapture log;
    // The terminal and the out-of-range contour come before contour 0 in the batch, so each must
    // be skipped on its own. If either ended the loop, contour 0 would keep its old depth of 9 and
    // the checks below would fail.
    s.finalize(selected, {1, 5, 0});  // 5 is outside both lists
    EXPECT_EQ(selected[1].depth, 5.0f);
    EXPECT_EQ(selected[1].boundary_anchor_count, 0u);
    // Uses count() because operator[] would insert the key it is asked for and so create the entry
    // whose absence is being checked.
    EXPECT_EQ(params->uint_stats.count("prp.c1.finalize.post_hit_count"), 0u);
    // Only contour 0 reports, with the values before and after.
    const std::vector<std::string> info = log.at(spdlog::level::info);
    ASSERT_EQ(info.size(), 1u);
    // The old hit count in the report is the size of the hit list, 1, and not the stored field,
    // which holds 99. The old coverage combines the stored count 1 with the new anchor total 3,
    // followed by the stored fraction 0.25, so the two do not agree here.
    EXPECT_EQ(info[0], "  [Finalize response evaluation] Contour 0: hits 1 -> 1, coverage 1/3 (0.250000) -> 2/3 "
                       "(0.666667), depth 9.000000e+00 -> 2.000000e-02, objective 0.000000e+00 -> 4.000000e-05, "
                       "cost 0.000000e+00 -> " +
                           fmt::format("{:.6e}", selected[0].cost) + ".");
    const std::string p = "prp.c0.finalize.";
    EXPECT_EQ(params->uint_stats[p + "pre_hit_count"], 1u);
    EXPECT_EQ(params->uint_stats[p + "post_hit_count"], 1u);
    EXPECT_EQ(params->uint_stats[p + "pre_covered_anchor_count"], 1u);
    EXPECT_EQ(params->uint_stats[p + "post_covered_anchor_count"], 2u);
    EXPECT_FLOAT_EQ(params->float_stats[p + "pre_contour_coverage"], 0.25f);
    EXPECT_FLOAT_EQ(params->float_stats[p + "post_contour_coverage"], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(params->float_stats[p + "pre_penetration_depth"], 9.0f);
    EXPECT_FLOAT_EQ(params->float_stats[p + "post_penetration_depth"], 0.02f);
    EXPECT_EQ(params->float_stats[p + "pre_penetration_objective"], 0.0f);
    EXPECT_FLOAT_EQ(params->float_stats[p + "post_penetration_objective"], selected[0].objective);
    EXPECT_EQ(params->float_stats[p + "pre_displacement_cost"], 0.0f);
    EXPECT_FLOAT_EQ(params->float_stats[p + "post_displacement_cost"], selected[0].cost);
}

// Each of these inputs must end the process with a message that names the offending value. The
// threadsafe style runs the statement in a freshly started copy of the test program instead of a
// plain fork, which matters when other threads may already exist.
TEST_F(PrpFinalize, InvalidHitsAndAnchorsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The messages are regular expressions, hence the escaped full stops. The side 2 case also has
    // the source vertex 99, which is out of range as well. Expecting the role message fixes the
    // order of the checks: the side is tested before any vertex id is used.
    struct Case {
        const char *what;
        std::vector<PRPHitRecord> hits;
        bool terminal;
        // Zero can stand for no bad anchor because pair 0 is valid and already in the list. The
        // value 3 is the first index past the three stored EF pairs, the tightest case for the
        // bounds check.
        uint bad_anchor;  // 0: none
        const char *message;
    } cases[] = {
        {"terminal with hits", {kCovers01}, true, 0,
         "PRP no-response contour 0 unexpectedly contains 1 materialized Hits\\."},
        {"side 2", {make_hit(PRPHitRecord::VF, 0, 1, {99}, {5, 8, 9}, 0.02f, 2)}, false, 0,
         "Finalized PRP Hit has invalid source mesh role 2\\."},
        {"source vertex", {make_hit(PRPHitRecord::EE, 0, 1, {1, 10}, {5, 8})}, false, 0,
         "Finalized PRP source vertex 10 exceeds vertex count 10\\."},
        {"target vertex", {make_hit(PRPHitRecord::FV, 0, 12, {0, 2, 3}, {12})}, false, 0,
         "Finalized PRP target vertex 12 exceeds vertex count 10\\."},
        {"anchor outside the EF storage", {kCovers01}, false, 3, "Finalized PRP contour pair 3 exceeds EF storage\\."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_DEATH(
            {
                log_to_stderr();
                AnchorScene s;
                if (k.bad_anchor) s.runtimes[0].ef_pairs.push_back(k.bad_anchor);
                std::vector<PRPMinContourHitInfo> selected{selected_record(0, k.hits)};
                selected[0].terminal = k.terminal;
                s.finalize(selected, {0});
            },
            k.message);
    }
    // Kept apart from the table because the fault lies in the scene's own EF data, not in a hit or
    // an anchor index. The role of pair 0 is valid, so the message must name pair 1.
    EXPECT_DEATH(
        {
            log_to_stderr();
            AnchorScene s;
            s.untangling.ef_pair_mesh_index[1] = 2;
            std::vector<PRPMinContourHitInfo> selected{selected_record(0, {kCovers01})};
            s.finalize(selected, {0});
        },
        "Finalized PRP EF pair 1 has invalid mesh role 2\\.");
}

// ---------------------------------------------------------------------------------------
// Pre-finalize merge and suppression

// Areas and normals of a small mesh for the constraint tables: vertex v has area
// 0.1 (v + 1), edge e 0.2, face f 0.3 + 0.1 f.
struct ConstraintMesh {
    // Only counts, areas and normals are filled. The vertex lists of edges and faces stay empty,
    // since each hit brings the vertex ids that go into its pair.
    MeshData<std::vector> mesh;
    std::vector<float3> face_normals, edge_normals, vertex_normals;
    ConstraintMesh() {
        mesh.num_verts = 10;
        mesh.num_faces = 3;
        mesh.num_edges = 4;
        for (uint v = 0; v < 10; ++v) mesh.sa_vert_area.push_back(0.1f * float(v + 1));
        mesh.sa_edge_area.assign(4, 0.2f);
        mesh.sa_face_area = {0.3f, 0.4f, 0.5f};
        face_normals.assign(3, float3(0, 0, 1));
        edge_normals.assign(4, float3(0, 0, 1));
        vertex_normals.assign(10, float3(0, 0, 1));
    }
    // Appends to both lists and does not clear them. The position of a record in the selected list
    // serves as its contour number in the index records, whatever its contour_idx field says.
    void build(std::vector<Pair> &pairs, std::vector<uint4> &indices,
               const std::vector<PRPMinContourHitInfo> &selected) const {
        construct_constraints(pairs, indices, mesh, face_normals, edge_normals, vertex_normals, selected);
    }
};


using PrpMerge = testing::SceneParamsTest;

// Boundary lists of ten vertices around three contours; vertex 1 lies on side 0 of
// contours 0 and 1 and side 1 of contour 2, the face (4, 5, 6) on side 1 of contours 0
// and 1 and side 0 of contour 2.
std::vector<std::vector<uint>> merge_boundary_lists() {
    // Each entry is a region id, 2 * contour + side. The list {0, 2, 5} of vertex 1 thus reads:
    // contour 0 side 0, contour 1 side 0, contour 2 side 1. Flipping the lowest bit gives the
    // opposite side of the same contour.
    std::vector<std::vector<uint>> lists(10);
    lists[1] = {0, 2, 5};
    lists[4] = {1, 3, 4};
    // Id 6, side 0 of contour 3, is held by vertex 5 alone, so it drops out once the lists of a
    // whole face are intersected.
    lists[5] = {1, 3, 4, 6};
    // Vertex 6 lacks id 1, so the face (4, 5, 6) as a whole does not lie on side 1 of contour 0.
    lists[6] = {3, 4};
    lists[7] = {0, 1};
    lists[8] = {0, 1};
    return lists;
}

TEST_F(PrpMerge, AdjacentContoursOfOneHit) {
    const auto lists = merge_boundary_lists();
    // A contour is adjacent when all source vertices share one of its sides and all target
    // vertices share the opposite one. Vertices 4, 5 and 6 have the ids {3, 4} in common. With the
    // side bit flipped these become 2 and 5, both in the list of vertex 1, which gives contours 1
    // and 2.
    const PRPHitRecord across = make_hit(PRPHitRecord::VF, 1, 0, {1}, {4, 5, 6});
    EXPECT_EQ(collect_pre_finalize_adjacent_contours(across, lists, 0), (std::vector<uint>{1, 2}));
    // Seen from contour 1: vertex 6 is not on contour 0's side 1, so only contour 2 is left.
    EXPECT_EQ(collect_pre_finalize_adjacent_contours(across, lists, 1), (std::vector<uint>{2}));
    // Vertex 7 and edge (8, 7) share only contour 0's sides.
    EXPECT_TRUE(collect_pre_finalize_adjacent_contours(make_hit(PRPHitRecord::EE, 0, 1, {7, 8}, {8, 7}), lists, 0)
                    .empty());
    // An FV hit takes three source vertices and one target vertex.
    EXPECT_EQ(collect_pre_finalize_adjacent_contours(make_hit(PRPHitRecord::FV, 0, 1, {4, 5, 6}, {1}), lists, 0),
              (std::vector<uint>{1, 2}));
}

// Adjacent contours are kept only if they separate the same two objects. The pair is compared
// without regard to order, so (0, 1) matches (1, 0). An object id of -1 rules a contour out, as
// the third case shows for contour 1.
TEST_F(PrpMerge, CaptureKeepsContoursBetweenTheSameTwoObjects) {
    const auto lists = merge_boundary_lists();
    const PRPHitRecord across = make_hit(PRPHitRecord::VF, 1, 0, {1}, {4, 5, 6});
    struct Case {
        const char *what;
        std::vector<int2> object_ids;
        std::vector<uint> graph0;
        const char *printed;
    } cases[] = {
        {"same pair in either order", {int2(0, 1), int2(1, 0), int2(0, 1)}, {1, 2}, "[1, 2]"},
        {"another object pair", {int2(0, 1), int2(1, 0), int2(0, 2)}, {1}, "[1]"},
        {"an unknown object", {int2(0, 1), int2(-1, 0), int2(1, 0)}, {2}, "[2]"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<PRPMinContourHitInfo> selected(3);
        // The same hit twice must still list each neighbour once.
        selected[0].hits = {across, across};
        selected[0].area = 2.5f;
        selected[1].area = 1.5f;  // no hits
        // The 9 is a marker. Contours in the batch must have their list replaced, even by an empty
        // one as for contour 1, while contour 2 is not in the batch and has to keep it.
        std::vector<std::vector<uint>> graph(3, std::vector<uint>{9});
        std::vector<float> area(3, -1.0f);
        LogCapture log;
        capture_pre_finalize_contour_merge(graph, area, selected, {1, 0}, lists, k.object_ids);
        EXPECT_EQ(graph[0], k.graph0);
        EXPECT_TRUE(graph[1].empty());
        EXPECT_EQ(graph[2], std::vector<uint>{9});  // outside the batch
        EXPECT_EQ(area, (std::vector<float>{2.5f, 1.5f, -1.0f}));
        // Only contour 0 warns. Contour 1 is processed first but finds no neighbours, and an empty
        // result is not reported. Its area of 1.5 is stored all the same.
        const std::vector<std::string> warn = log.at(spdlog::level::warn);
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0], std::string("  => Contour 0: Found adjacent contours from pre-finalize ray-cast hits: ") +
                               k.printed);
    }
}

TEST_F(PrpMerge, GreedySuppression) {
    // Contours that have neighbours are visited by falling area, and by rising index where areas
    // are equal. One that is not yet suppressed when its turn comes suppresses its active
    // neighbours; one already suppressed has no effect on others. In the first case contour 1,
    // with area 3, goes first and removes 0 and 2.
    struct Case {
        const char *what;
        std::vector<std::vector<uint>> graph;
        std::vector<float> area;
        std::vector<uint> active, suppressed;
    } cases[] = {
        {"the largest keeps, its neighbours go", {{1}, {0, 2}, {1}}, {1.0f, 3.0f, 2.0f}, {0, 1, 2}, {0, 2}},
        {"equal areas: the lower index stays", {{1}, {0}}, {2.0f, 2.0f}, {1, 0}, {1}},
        {"a non-candidate can be suppressed", {{}, {0}}, {5.0f, 1.0f}, {0, 1}, {0}},
        {"a kept candidate is suppressed later", {{}, {}, {}, {}, {0}, {}, {}, {4}}, {0, 0, 0, 0, 3.0f, 0, 0, 1.0f},
         {4, 7, 0}, {0, 4}},
        {"inactive contours are never suppressed", {{1, 2}, {}, {}}, {1.0f, 0.0f, 0.0f}, {0, 2}, {2}},
        {"zero and minus zero tie", {{1}, {0}}, {0.0f, -0.0f}, {0, 1}, {1}},
        {"nothing active", {{1}, {0}}, {1.0f, 1.0f}, {}, {}},
    };
    // Area alone does not protect a contour. In the third case contour 0 has the larger area but
    // no neighbours of its own, so it takes no turn and contour 1 removes it. In the fourth,
    // contour 4 is visited first and removes 0, then 7 removes 4, although 4 has the larger area.
    // The result is listed by rising index, {0, 4}, not in the order of removal.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(suppress_adjacent_contours(k.graph, k.area, k.active), k.suppressed);
    }
}

// Two contours between the same two objects whose responses reach across each other:
// the smaller one loses its response, and only the larger one's pairs are built.
TEST_F(PrpMerge, AContourTouchingALargerOneLosesItsResponse) {
    // Entries are region ids again, 2 * contour + side. Vertices 0 and 3 lie on opposite sides of
    // both contours: {0, 2} against {1, 3}. A hit between them therefore links whichever contour
    // owns it to the other one.
    std::vector<std::vector<uint>> lists(8);
    // Contour 0 separates vertices {0, 1} (side 0) from {2, 3} (side 1), contour 1
    // separates {0, 2} (side 0) from {1, 3} (side 1).
    lists[0] = {0, 2};
    lists[1] = {0, 3};
    lists[2] = {1, 2};
    lists[3] = {1, 3};
    std::vector<PRPMinContourHitInfo> selected(2);
    selected[0].hits = {make_hit(PRPHitRecord::VF, 0, 0, {0}, {3, 3, 3})};  // across contour 1
    selected[0].area = 2.0f;
    // The second hit, from vertex 2 with {1, 2} to vertex 1 with {0, 3}, also crosses contour 0.
    // Both hits name the same neighbour, so the list of contour 1 holds just one entry.
    selected[1].hits = {make_hit(PRPHitRecord::VF, 1, 1, {0}, {3, 3, 3}),
                        make_hit(PRPHitRecord::VF, 2, 2, {2}, {1, 1, 1})};
    selected[1].area = 1.0f;
    std::vector<std::vector<uint>> graph(2);
    std::vector<float> area(2, 0.0f);
    const std::vector<int2> objects{int2(3, 4), int2(4, 3)};
    // The two calls handle separate batches and fill the same graph and area lists. Each writes
    // only the entries of its own batch, so the results add up. Suppression must wait until both
    // are in.
    capture_pre_finalize_contour_merge(graph, area, selected, {0}, lists, objects);
    capture_pre_finalize_contour_merge(graph, area, selected, {1}, lists, objects);
    EXPECT_EQ(graph[0], std::vector<uint>{1});
    EXPECT_EQ(graph[1], std::vector<uint>{0});
    const std::vector<uint> suppressed = suppress_adjacent_contours(graph, area, {0, 1});
    ASSERT_EQ(suppressed, std::vector<uint>{1});
    for (uint c : suppressed) {
        // The reset empties the hit list, and that is what keeps contour 1 out of the constraints:
        // without hits it contributes no pair. Had it kept its two hits, three pairs would be
        // built instead of one.
        reset_min_contour_hit_info(selected[c], c);
        selected[c].terminal = true;
    }
    std::vector<Pair> pairs;
    std::vector<uint4> indices;
    ConstraintMesh().build(pairs, indices, selected);
    ASSERT_EQ(pairs.size(), 1u);
    // The bits from 9 upwards of the flag word hold the contour, so the single remaining pair
    // belongs to contour 0.
    EXPECT_EQ(indices[0][2] >> 9, 0u);
}

TEST_F(PrpMerge, InconsistentInputsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::vector<uint>> graph{{1}, {0}};
    const std::vector<float> area{1.0f, 2.0f};
    // The inner parentheses turn logging and call into a single comma expression. Without them the
    // preprocessor would split the macro arguments at the commas inside the braces.
    EXPECT_DEATH((log_to_stderr(), suppress_adjacent_contours(graph, area, {1, 0, 1})),
                 "Active contour 1 is duplicated in pre-finalize merge selection\\.");
    EXPECT_DEATH((log_to_stderr(), suppress_adjacent_contours(graph, area, {2})),
                 "Active contour 2 exceeds pre-finalize merge graph size 2\\.");
    // A NaN area has no place in an ordering by size: it compares false with every number, which
    // would break the strict ordering that sorting needs. It is therefore refused before any
    // contour is chosen.
    EXPECT_DEATH((log_to_stderr(), suppress_adjacent_contours(graph, {1.0f, kNaN}, {0, 1})),
                 "Contour 1 has non-finite pre-finalize penetration area nan during merge selection\\.");
    // The four lists are indexed by the same contour number and must have equal length. Here the
    // area list has one entry against two in the others.
    EXPECT_DEATH(
        {
            log_to_stderr();
            std::vector<std::vector<uint>> g(2);
            std::vector<float> a(1);
            capture_pre_finalize_contour_merge(g, a, std::vector<PRPMinContourHitInfo>(2), {0},
                                               merge_boundary_lists(), std::vector<int2>(2));
        },
        "Pre-finalize contour merge storage mismatch: selected 2, adjacency 2, area 1, object ids 2\\.");
}

// ---------------------------------------------------------------------------------------
// Constraint pairs

using PrpConstraints = testing::SceneParamsTest;

// Fixes the layout of a pair and of its index record for each hit kind. Pairs follow the order of
// the contours and, within a contour, that of its hits, and the two output lists grow in step.
TEST_F(PrpConstraints, PairLayoutOfTheThreeHitKinds) {
    ConstraintMesh m;
    std::vector<PRPMinContourHitInfo> selected(3);
    selected[0].hits = {make_hit(PRPHitRecord::VF, 4, 1, {4}, {5, 6, 7})};
    // Contour 1 has no hits (a suppressed or skipped contour) and adds nothing.
    selected[2].hits = {make_hit(PRPHitRecord::FV, 2, 3, {7, 8, 9}, {3}, 0.01f, 1),
                        make_hit(PRPHitRecord::EE, 1, 2, {1, 2}, {5, 6})};
    // The depth of 0.5 lies far above the cap on the response, so the target value is still
    // -0.003, the same as for contour 0 with its depth left at the default.
    selected[2].depth = 0.5f;
    std::vector<Pair> pairs(1);  // an earlier pair stays in front
    std::vector<uint4> indices(1, uint4(9, 9, 9, 9));
    m.build(pairs, indices, selected);
    ASSERT_EQ(pairs.size(), 4u);
    ASSERT_EQ(indices.size(), 4u);
    // dir (0.6, 0, 0.8) against normals (0, 0, 1): cosines 0.8, class 8.
    const float C = -0.003f, k_vf = 1e8f * 0.45f, k_ee = 1e8f * 0.2f;
    // FV pairs are stored vertex first, like VF pairs, so the ids swap roles and the direction
    // changes sign. J is half the sum of the two areas: vertex 4 and face 1 give 0.5 * (0.5 + 0.4)
    // = 0.45. The flag word is contour << 9, class << 1 and source side; for the FV hit that is
    // 1024 + 16 + 1 = 1041. The last word is the kind: 0 for VF, 1 for FV, 2 for EE.
    struct Expected {
        uint4 ids;
        float3 normal;
        float J, k2;
        uint4 record;
    } expected[] = {
        {uint4(4, 5, 6 | kBit31, 7), float3(0.6f, 0.0f, 0.8f), 0.45f, k_vf, uint4(4, 1, (0u << 9) | (8u << 1) | 0u, 0)},
        {uint4(3, 7, 8 | kBit31, 9), float3(-0.6f, -0.0f, -0.8f), 0.45f, k_vf,
         uint4(3, 2, (2u << 9) | (8u << 1) | 1u, 1)},
        {uint4(1, 2, 5, 6 | kBit31), float3(0.6f, 0.0f, 0.8f), 0.2f, k_ee, uint4(1, 2, (2u << 9) | (8u << 1), 2)},
    };
    for (uint i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Pair &p = pairs[i + 1];
        const Expected &e = expected[i];
        EXPECT_EQ(p.indices, e.ids);
        EXPECT_EQ(p.vec1, float4(e.normal, e.J));
        EXPECT_FLOAT_EQ(p.vec2[1], e.k2);
        EXPECT_FLOAT_EQ(p.vec2[0], C * e.k2);
        EXPECT_EQ(p.vec2[2], 0.25f);
        EXPECT_EQ(p.vec2[3], 0.5f);
        EXPECT_EQ(p.vec3, float4(0, 0, 0, 0));
        EXPECT_EQ(indices[i + 1], e.record);
        EXPECT_EQ(unpack_template_pair_index(indices[i + 1]).pair_kind, e.record[3]);
    }
    // VF and FV hits share one pair type because both store a vertex followed by a face. The
    // original kind can be read only from the index record.
    EXPECT_EQ(collision_pair_type(pairs[1]), kPairTypeVF);
    EXPECT_EQ(collision_pair_type(pairs[2]), kPairTypeVF);
    EXPECT_EQ(collision_pair_type(pairs[3]), kPairTypeEE);
}

TEST_F(PrpConstraints, OrientationClassAndFlags) {
    const float s75 = std::sqrt(0.75f), s19 = std::sqrt(0.19f);
    // Each cosine between the direction and a normal falls into one of three bins: 0 for clearly
    // negative, 1 for near zero, 2 for clearly positive. The class is 3 * first bin + second bin.
    // Cosines of -0.5 and 0.05 give 3 * 0 + 1 = 1, and 0.5 with 0.9 gives 3 * 2 + 2 = 8. A zero
    // direction, a NaN normal or a nearly zero normal falls into the middle bin.
    struct Case {
        const char *what;
        float3 dir, n_src, n_tgt;
        uint cls;
    } cases[] = {
        {"A 0.5, B 0.9 (normals not unit)", float3(2, 0, 0), float3(1.0f, 2 * s75, 0), float3(0.9f, s19, 0), 8},
        {"zero direction", float3(0, 0, 0), float3(1, 0, 0), float3(1, 0, 0), 4},
        {"A -0.5, B 0.05", float3(1, 0, 0), float3(-0.5f, s75, 0), float3(0.05f, std::sqrt(1 - 0.0025f), 0), 1},
        {"NaN normal, B -0.9", float3(1, 0, 0), float3(kNaN, 0, 0), float3(-0.9f, s19, 0), 3},
        {"tiny normal, A -1", float3(0, 0, 1), float3(0, 0, 1e-13f), float3(0, 0, -1), 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(prp_orientation_class(k.dir, k.n_src, k.n_tgt), k.cls);
    }
    // 5 << 9 is 2560 and 8 << 1 is 16, together 2576; the lowest bit is the side. The region id
    // drops the class and joins the rest: 2 * 5 + 1 = 11.
    EXPECT_EQ(prp_pair_flags(5, 8, 0), 2576u);
    EXPECT_EQ(prp_pair_flags(5, 8, 1), 2577u);
    EXPECT_EQ(prp_pair_region_id(2577u), 11u);

    // Through the construction: a zero ray direction gives class 4 and a zero normal.
    ConstraintMesh m;
    // Six records are needed so that the hit can sit at position 5, which becomes the contour
    // number in its flags.
    std::vector<PRPMinContourHitInfo> selected(6);
    PRPHitRecord h = make_hit(PRPHitRecord::VF, 0, 0, {0}, {1, 2, 3});
    h.dir[0] = h.dir[1] = h.dir[2] = 0.0f;
    selected[5].hits = {h};
    std::vector<Pair> pairs;
    std::vector<uint4> indices;
    m.build(pairs, indices, selected);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(indices[0][2], (5u << 9) | (4u << 1));
    // The direction is not divided by its zero length, so the normal stays zero and no NaN gets
    // into the pair. J does not depend on the direction and is 0.5 * (0.1 + 0.3) = 0.2.
    EXPECT_EQ(pairs[0].vec1, float4(0, 0, 0, 0.5f * (0.1f + 0.3f)));
}

TEST_F(PrpConstraints, TargetValueAndAreaFloor) {
    // The expected values follow C = -min(depth + 0.003, response depth). A depth of 0.004 under a
    // cap of 0.01 gives -0.007, while 0.02 under the same cap would give 0.023 and is cut to
    // -0.01.
    struct Case {
        float response_depth, depth, C;
        bool tiny;
    } cases[] = {
        {0.003f, 0.0f, -0.003f, false}, {0.003f, 0.2f, -0.003f, false}, {0.01f, 0.004f, -0.007f, false},
        {0.01f, 0.02f, -0.01f, false},  {0.003f, 0.0f, -0.003f, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.response_depth << " " << k.depth << " tiny " << k.tiny);
        params->untangling_response_depth = k.response_depth;
        params->stiffness_untangling = 1e6f;
        ConstraintMesh m;
        if (k.tiny) {
            // The mean of two areas of 1e-7 lies below the floor of 3e-6, so J takes the floor.
            // This keeps the stiffness of pairs on tiny primitives from vanishing.
            m.mesh.sa_edge_area.assign(4, 1e-7f);
        }
        std::vector<PRPMinContourHitInfo> selected(1);
        selected[0].depth = k.depth;
        selected[0].hits = {make_hit(PRPHitRecord::EE, 0, 1, {0, 1}, {2, 3}),
                            make_hit(PRPHitRecord::EE, 2, 3, {4, 5}, {6, 7})};
        std::vector<Pair> pairs;
        std::vector<uint4> indices;
        m.build(pairs, indices, selected);
        ASSERT_EQ(pairs.size(), 2u);
        const float J = k.tiny ? 3e-6f : 0.2f;
        for (const Pair &p : pairs) {
            EXPECT_FLOAT_EQ(p.vec1.w, J);
            EXPECT_FLOAT_EQ(p.vec2.y, 1e6f * J);
            // The first component holds C times the stiffness, so dividing by the second recovers
            // C. The quotient is the same for both hits because the depth belongs to the contour
            // and not to the single hit.
            EXPECT_NEAR(p.vec2.x / p.vec2.y, k.C, 1e-7);
        }
    }
}

// A non-finite stiffness would reach the Newton system as NaN, whatever the hit kind:
// construction raises before the contour is appended and the lists keep equal length.
TEST_F(PrpConstraints, NonFiniteStiffnessOfEveryKindRaises) {
    // Each message must name the hit by its source and target ids in the order of its own kind. An
    // FV failure names the face first, although the stored pair would begin with the vertex.
    struct Case {
        const char *what;
        PRPHitRecord hit;
        float stiffness, response_depth;
        const char *message;
    } cases[] = {
        {"VF overflow", make_hit(PRPHitRecord::VF, 9, 2, {9}, {5, 6, 7}), FLT_MAX, 0.003f,
         "Invalid stiffness computed for VF pair: vid 9, fid 2"},
        {"EE overflow", make_hit(PRPHitRecord::EE, 3, 2, {2, 3}, {8, 9}), FLT_MAX, 0.003f,
         "Invalid stiffness computed for EE pair: source edge 3, target edge 2"},
        {"FV overflow", make_hit(PRPHitRecord::FV, 2, 9, {7, 8, 9}, {9}), FLT_MAX, 0.003f,
         "Invalid stiffness computed for FV pair: fid 2, vid 9"},
        {"EE infinite stiffness", make_hit(PRPHitRecord::EE, 0, 1, {0, 1}, {2, 3}), kInf, 0.003f,
         "Invalid stiffness computed for EE pair"},
        {"FV NaN response depth", make_hit(PRPHitRecord::FV, 0, 1, {0, 2, 3}, {1}), 1e8f, kNaN,
         "Invalid stiffness computed for FV pair"},
        {"VF NaN response depth", make_hit(PRPHitRecord::VF, 1, 0, {1}, {0, 2, 3}), 1e8f, kNaN,
         "Invalid stiffness computed for VF pair"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        params->stiffness_untangling = k.stiffness;
        params->untangling_response_depth = k.response_depth;
        ConstraintMesh m;
        // Areas of the hit's primitives large enough for the product to overflow.
        m.mesh.sa_vert_area[9] = 10.0f;
        // With areas of 10 on both primitives J is 10, and FLT_MAX * 10 overflows to infinity. The
        // other hit of the contour, vertex 0 on face 0, has J = 0.2 and stays finite, so in the
        // overflow cases only the first hit fails.
        m.mesh.sa_edge_area.assign(4, 10.0f);
        m.mesh.sa_face_area[2] = 10.0f;
        std::vector<PRPMinContourHitInfo> selected(3);
        // The failing hit comes first: with an infinite stiffness or a NaN depth cap every
        // hit fails, and the first one in list order is named.
        selected[1].hits = {k.hit, make_hit(PRPHitRecord::VF, 0, 0, {0}, {1, 2, 3})};
        // Both lists start with two entries, so the size checks at the end also catch a pair that
        // was added before the error was raised, or one added for the valid second hit.
        std::vector<Pair> pairs(2);
        std::vector<uint4> indices(2);
        try {
            m.build(pairs, indices, selected);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("the frame is not committed"), std::string::npos);
        }
        EXPECT_EQ(pairs.size(), 2u);
        EXPECT_EQ(indices.size(), 2u);
    }
}

// ---------------------------------------------------------------------------------------
// Region lists

using PrpRegions = testing::SceneParamsTest;

// Splits a packed list into its rows. The first m + 1 entries are positions in the same array and
// the ids follow them, so the first row begins at m + 1 and the last position equals the total
// size. For two rows {6, 7} and {7} the array is {3, 5, 6, 6, 7, 7}.
std::vector<std::vector<uint>> csr_rows(const std::vector<uint> &csr, uint m) {
    std::vector<std::vector<uint>> rows;
    EXPECT_GE(csr.size(), size_t(m) + 1);
    // EXPECT_GE records a failure but does not stop the function, so this return is what prevents
    // reads past the end. The ASSERT macros are no option here because the function returns a
    // value.
    if (csr.size() < size_t(m) + 1) return rows;
    EXPECT_EQ(csr[0], m + 1);
    EXPECT_EQ(csr[m], csr.size());
    for (uint j = 0; j < m; ++j) {
        EXPECT_LE(csr[j], csr[j + 1]);
        rows.emplace_back(csr.begin() + csr[j], csr.begin() + csr[j + 1]);
    }
    return rows;
}

TEST_F(PrpRegions, HandCaseOfOneResponseAndOneEfPair) {
    // Vertices 0-5, faces (3, 4, 5) and (0, 1, 2), edges (0, 1), (1, 2), (4, 5).
    MeshData<std::vector> mesh;
    mesh.num_verts = 6, mesh.num_faces = 2, mesh.num_edges = 3;
    mesh.sa_faces = {uint3(3, 4, 5), uint3(0, 1, 2)};
    mesh.sa_edges = {uint2(0, 1), uint2(1, 2), uint2(4, 5)};
    UntanglingData<std::vector> u;
    // A VF response of contour 3 cast from side 0: vertex 0 against face (3, 4, 5).
    std::vector<Pair> pairs(1);
    write_vf_collision_pair(pairs[0], uint4(0, 3, 4, 5), float3(0, 1, 0), -1, 1, 1, float3(0.2f, 0.3f, 0));
    const std::vector<uint4> indices{
        pack_template_pair_index({0, 0, prp_pair_flags(3, 4, 0), PRPTemplatePairIndex::VF})};
    // An EF pair of contour 3 with its edge (0, 1) on side 1 and face (3, 4, 5); a second
    // pair outside every contour adds nothing.
    u.ef_pair_contour_index = {3, 0xFFFFFFFFu};
    u.ef_pair_mesh_index = {1, 0};
    const std::vector<uint2> ef_indices{uint2(0, 0), uint2(1, 1)};
    upload_vertex_region_indices(pairs, indices, ef_indices, mesh, u);
    using L = std::vector<std::vector<uint>>;
    // Contour 3 has the region ids 6 and 7. The response puts vertex 0 on side 0 (6) and 3, 4, 5
    // on side 1 (7). The EF pair puts 0 and 1 on side 1 (7) and 3, 4, 5 on side 0 (6). Faces and
    // edges take the union over their vertices, so edge (1, 2) has only the 7 of vertex 1.
    EXPECT_EQ(csr_rows(u.vert_region_indices_csr, 6), (L{{6, 7}, {7}, {}, {6, 7}, {6, 7}, {6, 7}}));
    EXPECT_EQ(csr_rows(u.face_region_indices_csr, 2), (L{{6, 7}, {6, 7}}));
    EXPECT_EQ(csr_rows(u.edge_region_indices_csr, 3), (L{{6, 7}, {7}, {6, 7}}));

    // Without any vertices, faces or edges each list is the single begin position 1.
    MeshData<std::vector> empty;
    UntanglingData<std::vector> e;
    upload_vertex_region_indices({}, {}, {}, empty, e);
    EXPECT_EQ(e.vert_region_indices_csr, std::vector<uint>{1});
    EXPECT_EQ(e.edge_region_indices_csr, std::vector<uint>{1});
    EXPECT_EQ(e.face_region_indices_csr, std::vector<uint>{1});
}

// ---------------------------------------------------------------------------------------
// Whole scenes: hand responses on the tangled fixtures, finalised, turned into pairs,
// appended to the narrow-phase list of host and device, and their region lists.

// Per EF pair of contour 0: a VF hit from its edge onto its face when the edge lies on
// side 0, an FV hit from its face onto its edge's first vertex otherwise; plus one EE hit
// from the first side-0 edge onto an edge of its face.
std::vector<PRPHitRecord> hits_covering_every_anchor(testing::PrpScene &s, const std::vector<uint> &pairs) {
    // For each pair one hit marks a vertex of its edge on the edge's side and its whole face on
    // the other, which is what covering an anchor takes. All hits are cast from side 0, so a pair
    // whose edge lies on side 1 needs the face as the source: an FV hit.
    const MeshData<std::vector> &mesh = s.mesh();
    std::vector<PRPHitRecord> hits;
    bool ee_done = false;
    for (uint p : pairs) {
        const uint e = s.collision().narrow_phase_list_ef_indices[p].x;
        const uint f = s.collision().narrow_phase_list_ef_indices[p].y;
        const uint2 ev = mesh.sa_edges[e];
        const uint3 fv = mesh.sa_faces[f];
        if (s.untangling().ef_pair_mesh_index[p] == 0) {
            hits.push_back(make_hit(PRPHitRecord::VF, ev.x, f, {ev.x}, {fv.x, fv.y, fv.z}, 0.004f));
            if (!ee_done) {
                const uint t = mesh.face_edges[f].x;
                const uint2 tv = mesh.sa_edges[t];
                // Keeps the default depth of 0.01, which is greater than the 0.004 and 0.006 of
                // the other hits. When this hit exists, it sets the contour's depth.
                hits.push_back(make_hit(PRPHitRecord::EE, e, t, {ev.x, ev.y}, {tv.x, tv.y}));
                ee_done = true;
            }
        } else {
            hits.push_back(make_hit(PRPHitRecord::FV, f, ev.x, {fv.x, fv.y, fv.z}, {ev.x}, 0.006f));
        }
    }
    return hits;
}

TEST(PrpOutputScenes, ResponsesAppendedAfterTheNarrowPhasePairs) {
    using testing::PrpFixture;
    for (PrpFixture which : {PrpFixture::CrossingSquares, PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        SCOPED_TRACE(int(which));
        testing::PrpScene s = testing::make_prp_scene(which);
        const MeshData<std::vector> &mesh = s.mesh();
        UntanglingData<std::vector> &u = s.untangling();
        CollisionData<std::vector> &hc = s.collision();
        // The rest of the loop works on contour 0 alone, and the checks on contour bits and full
        // coverage assume that there is no other.
        ASSERT_EQ(u.intersection_contours.size(), 1u);
        const std::vector<uint> &contour = u.intersection_contours[0];

        std::vector<float3> fn(mesh.num_faces), en(mesh.num_edges), vn(mesh.num_verts);
        utils::compute_normals(mesh, s.sim(), fn, en, vn);
        std::vector<PrpStandardContourRuntime> runtimes(1);
        runtimes[0].ef_pairs = contour;
        std::vector<PRPMinContourHitInfo> selected(1);
        selected[0].hits = hits_covering_every_anchor(s, contour);
        const uint h = uint(selected[0].hits.size());
        finalize_selected_best_hit_infos(selected, runtimes, {0}, u, hc, mesh, mesh.sa_face_area, mesh.sa_edge_area,
                                         mesh.sa_vert_area, fn, en, vn);
        EXPECT_EQ(selected[0].covered_anchor_count, contour.size());
        EXPECT_EQ(selected[0].contour_coverage, 1.0f);
        float deepest = 0.0f;
        for (const PRPHitRecord &hit : selected[0].hits) deepest = std::max(deepest, hit.depth);
        EXPECT_EQ(selected[0].depth, deepest);
        // Construction appends, so anything already in these lists would come before the new pairs
        // and shift the comparison by position.
        u.target_point_template_pairs.clear();
        u.target_point_template_pairs_indices.clear();
        construct_constraints(u.target_point_template_pairs, u.target_point_template_pairs_indices, mesh, fn, en, vn,
                              selected);
        ASSERT_EQ(u.target_point_template_pairs.size(), h);
        ASSERT_EQ(u.target_point_template_pairs_indices.size(), h);
        for (uint i = 0; i < h; ++i) {
            const PRPHitRecord &hit = selected[0].hits[i];
            const PRPTemplatePairIndex r = unpack_template_pair_index(u.target_point_template_pairs_indices[i]);
            const uint kind = hit.hit_type == PRPHitRecord::VF ? 0u : hit.hit_type == PRPHitRecord::FV ? 1u : 2u;
            EXPECT_EQ(r.pair_kind, kind);
            EXPECT_EQ(r.pair_flags >> 9, 0u);
            // The record puts the vertex of a vertex-face pair first. For an FV hit the vertex is
            // the target, so source and target swap places.
            EXPECT_EQ(r.primary_id, hit.hit_type == PRPHitRecord::FV ? hit.target_id : hit.source_id);
            EXPECT_EQ(r.secondary_id, hit.hit_type == PRPHitRecord::FV ? hit.source_id : hit.target_id);
            EXPECT_EQ(collision_pair_type(u.target_point_template_pairs[i]), kind == 2 ? kPairTypeEE : kPairTypeVF);
        }

        // Three narrow-phase pairs already on a device list of four: the list grows, the
        // three come through, the responses follow them.
        nuvra::compute::Device &device = *s.solver->device_resources.active_device;
        nuvra::compute::Stream &stream = *s.solver->device_resources.active_stream;
        CollisionData<nuvra::compute::Buffer> &dc = s.solver->collision_data;
        const uint old = 3;
        // The fourth slot is spare room and is not counted. Three pairs plus at least two
        // responses exceed the capacity of four, which forces the device list to grow.
        std::vector<Pair> existing(4);
        std::vector<uint2> existing_indices(4);
        for (uint i = 0; i < old; ++i) {
            existing[i].indices = uint4(i, i + 1, i + 2, i + 3);
            existing[i].vec1 = float4(float(i), 1, 2, 3);
            existing_indices[i] = uint2(100 + i, 200 + i);
        }
        dc.narrow_phase_list = device.create_buffer<Pair>(4);
        dc.narrow_phase_list_indices = device.create_buffer<uint2>(4);
        stream << dc.narrow_phase_list.copy_from(existing.data());
        stream << dc.narrow_phase_list_indices.copy_from(existing_indices.data());
        // This host count alone says how many device entries are in use. It sets both where the
        // responses are appended and how much has to survive the growth.
        hc.narrow_phase_collision_count[0] = old;
        hc.narrow_phase_list.assign(1, Pair{});  // host copies that are stale and short
        hc.narrow_phase_list_indices.clear();
        upload_prp_response_pairs(device, stream, u, hc, dc);
        stream.synchronize();
        const uint total = old + h;
        EXPECT_EQ(hc.narrow_phase_collision_count[0], total);
        // Growth allocates twice the new total and not just the space needed. With five responses
        // the total is 8 and the capacity becomes 16.
        EXPECT_EQ(dc.narrow_phase_list.size(), 2 * size_t(total));
        EXPECT_EQ(dc.narrow_phase_list_indices.size(), 2 * size_t(total));
        std::vector<uint> device_count(dc.narrow_phase_collision_count.size());
        stream << dc.narrow_phase_collision_count.copy_to(device_count.data());
        std::vector<Pair> device_list(dc.narrow_phase_list.size());
        std::vector<uint2> device_indices(dc.narrow_phase_list_indices.size());
        stream << dc.narrow_phase_list.copy_to(device_list.data());
        stream << dc.narrow_phase_list_indices.copy_to(device_indices.data());
        // The copies are queued on the stream, so the host vectors may be read only after this
        // call returns.
        stream.synchronize();
        EXPECT_EQ(device_count[0], total);
        for (uint i = 0; i < old; ++i) {
            EXPECT_TRUE(same_bytes(device_list[i], existing[i])) << i;
            // The host list began with a single blank entry, so the earlier pairs can match only
            // if they were fetched from the device. Appending to the stale host copy would leave
            // them wrong.
            EXPECT_TRUE(same_bytes(hc.narrow_phase_list[i], existing[i])) << i;
            EXPECT_EQ(device_indices[i], existing_indices[i]);
        }
        for (uint i = 0; i < h; ++i) {
            EXPECT_TRUE(same_bytes(device_list[old + i], u.target_point_template_pairs[i])) << i;
            EXPECT_TRUE(same_bytes(hc.narrow_phase_list[old + i], u.target_point_template_pairs[i])) << i;
            // The index list of the narrow phase holds two ids per entry, so just the primary and
            // secondary id of the record are carried over. Flags and kind remain in the four-word
            // records.
            const uint4 r = u.target_point_template_pairs_indices[i];
            EXPECT_EQ(device_indices[old + i], uint2(r[0], r[1]));
            EXPECT_EQ(hc.narrow_phase_list_indices[old + i], uint2(r[0], r[1]));
        }

        // A second pass into lists that are large enough: no growth, only the append.
        upload_prp_response_pairs(device, stream, u, hc, dc);
        // The second append still fits: 3 + 2h entries are needed and 2 * (3 + h) are allocated.
        // The upload does not look for pairs added earlier, so calling it twice adds the same
        // responses twice.
        EXPECT_EQ(hc.narrow_phase_collision_count[0], total + h);
        EXPECT_EQ(dc.narrow_phase_list.size(), 2 * size_t(total));
        // Nothing to append changes nothing, not even the count.
        UntanglingData<std::vector> none;
        upload_prp_response_pairs(device, stream, none, hc, dc);
        EXPECT_EQ(hc.narrow_phase_collision_count[0], total + h);

        // Region lists against sets built from their definition.
        upload_vertex_region_indices(u.target_point_template_pairs, u.target_point_template_pairs_indices,
                                     hc.narrow_phase_list_ef_indices, mesh, u);
        // Sets hold each id once and in rising order. Comparing them with the packed rows
        // therefore also requires those rows to be sorted and free of duplicates.
        std::vector<std::set<uint>> ref_v(mesh.num_verts), ref_f(mesh.num_faces), ref_e(mesh.num_edges);
        for (uint i = 0; i < h; ++i) {
            const PRPTemplatePairIndex r = unpack_template_pair_index(u.target_point_template_pairs_indices[i]);
            const uint id = 2 * (r.pair_flags >> 9) + (r.pair_flags & 1);
            const uint source_count = r.pair_kind == 0 ? 1 : r.pair_kind == 2 ? 2 : 3;
            for (uint k = 0; k < 4; ++k) {
                // Which words belong to the source depends on the kind: word 0 for VF, words 1 to
                // 3 for FV, where the target vertex is stored first, and words 0 and 1 for EE.
                // Source words get the region of the cast side, the others the opposite one.
                const bool source = r.pair_kind == 1 ? k >= 1 : k < source_count;
                ref_v[u.target_point_template_pairs[i].indices[k] & kPairIndexMask].insert(source ? id : id ^ 1);
            }
        }
        // The EF pairs add the vertices along the contour itself: the edge's two on the recorded
        // side and the face's three on the other. No pair is skipped, so each one must carry a
        // valid contour index.
        for (uint p = 0; p < s.ef_pair_count(); ++p) {
            const uint id = 2 * u.ef_pair_contour_index[p] + u.ef_pair_mesh_index[p];
            const uint2 ev = mesh.sa_edges[hc.narrow_phase_list_ef_indices[p].x];
            const uint3 fv = mesh.sa_faces[hc.narrow_phase_list_ef_indices[p].y];
            ref_v[ev.x].insert(id), ref_v[ev.y].insert(id);
            ref_v[fv.x].insert(id ^ 1), ref_v[fv.y].insert(id ^ 1), ref_v[fv.z].insert(id ^ 1);
        }
        // Faces and edges hold the union of their vertices' regions. One that spans the contour
        // can thus carry both ids of it, even if each of its vertices has only one.
        for (uint f = 0; f < mesh.num_faces; ++f)
            for (uint v : {mesh.sa_faces[f].x, mesh.sa_faces[f].y, mesh.sa_faces[f].z})
                ref_f[f].insert(ref_v[v].begin(), ref_v[v].end());
        for (uint e = 0; e < mesh.num_edges; ++e)
            for (uint v : {mesh.sa_edges[e].x, mesh.sa_edges[e].y}) ref_e[e].insert(ref_v[v].begin(), ref_v[v].end());
        auto as_lists = [](const std::vector<std::set<uint>> &sets) {
            std::vector<std::vector<uint>> out;
            for (const auto &set : sets) out.emplace_back(set.begin(), set.end());
            return out;
        };
        EXPECT_EQ(csr_rows(u.vert_region_indices_csr, mesh.num_verts), as_lists(ref_v));
        EXPECT_EQ(csr_rows(u.face_region_indices_csr, mesh.num_faces), as_lists(ref_f));
        EXPECT_EQ(csr_rows(u.edge_region_indices_csr, mesh.num_edges), as_lists(ref_e));
    }
}

TEST(PrpOutputDeathTest, MismatchedResponseListsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Pairs and index records are matched by position, so unequal lengths would attach a region to
    // the wrong pair or read past the shorter list. The mesh is empty here, so the mismatch must
    // be found from the counts alone.
    EXPECT_DEATH(
        {
            log_to_stderr();
            MeshData<std::vector> mesh;
            UntanglingData<std::vector> u;
            upload_vertex_region_indices(std::vector<Pair>(2), std::vector<uint4>(1), {}, mesh, u);
        },
        "PRP response pair/index count mismatch before CCD cull upload: 2 pairs vs 1 indices\\.");
    // Both response lists are empty and thus equal in length, which lets the call reach the EF
    // check. The expected count of 3 is that of the mesh indices; the EF index list agrees with it
    // and only the contour list is short.
    EXPECT_DEATH(
        {
            log_to_stderr();
            MeshData<std::vector> mesh;
            UntanglingData<std::vector> u;
            u.ef_pair_mesh_index.assign(3, 0);
            u.ef_pair_contour_index.assign(2, 0);
            upload_vertex_region_indices({}, {}, std::vector<uint2>(3), mesh, u);
        },
        "EF region upload expects 3 pair indices and contour indices, got 3 EF indices and 2 contour indices\\.");
}

}  // namespace
}  // namespace tolv
