/*
 * Checks how springs, bending stencils and DOFs are split into clusters in which no two members
 * touch. Adjacency lists must be built first, because both the clustering calls and the full build
 * work from them; the full build then fills the flat cluster arrays and the element copies in
 * cluster order, which the upload sends to the device. Small hand-made cases pin exact arrays, and
 * random element lists are checked against the properties a valid clustering must have.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/Utils/scheduler.h"
#include "log_capture.h"
#include "nuvra/runtime.h"
#include "test_support.h"

using namespace tolv;

namespace {

using ClusteringTest = tolv::test::SchedulerTest;

// Works for uint2 with stride 2 and uint4 with stride 4, since it only needs operator[]; stride
// must not exceed the component count of Index.
template <typename Index> std::vector<uint> dofs_of(const Index &e, uint stride) {
    std::vector<uint> out;
    for (uint k = 0; k < stride; ++k) out.push_back(e[k]);
    return out;
}

// Every element in exactly one cluster, clusters ascending, no shared DOF inside one.
template <typename Index>
void expect_valid_partition(const std::vector<std::vector<uint>> &clusters, const std::vector<Index> &indices,
                            uint stride) {
    // A counter rather than a flag: 0 at the end means an element was left out, 2 that it was
    // placed twice. The second case also covers a repeat inside one cluster, which is_sorted
    // accepts.
    std::vector<int> seen(indices.size(), 0);
    for (const auto &cluster : clusters) {
        EXPECT_TRUE(std::is_sorted(cluster.begin(), cluster.end()));
        std::set<uint> used;
        for (const uint e : cluster) {
            // Stops this helper before an out-of-range id is used as an index into seen. It leaves
            // only the helper; the calling test goes on.
            ASSERT_LT(e, indices.size());
            ++seen[e];
            for (const uint d : dofs_of(indices[e], stride)) EXPECT_TRUE(used.insert(d).second) << "DOF " << d;
        }
    }
    for (size_t e = 0; e < seen.size(); ++e) EXPECT_EQ(seen[e], 1) << e;
}

}  // namespace

// Traces the chain 0-1-2-3. Spring 0 opens cluster 0, spring 1 shares DOF 1 with it and goes to
// cluster 1, and spring 2 meets only spring 1, so it returns to cluster 0.
TEST_F(ClusteringTest, SpringChainAndItsDofs) {
    SimulationData<std::vector> sim;
    sim.num_dofs = 4;
    sim.stretch_spring.indices = {uint2(0, 1), uint2(1, 2), uint2(2, 3)};
    sim.stretch_spring.rest_length = {0.5f, 1.5f, 2.5f};
    Initializer::init_constraint_adjacency(sim);
    // Set up just before the cluster build, whose count lines are checked below.
    tolv::testing::LogCapture log;
    Initializer::init_constraint_clusters(sim);

    EXPECT_TRUE(log.has(spdlog::level::info, "Cluster Count of Distance  Spring Constraint = 2"));
    EXPECT_TRUE(log.has(spdlog::level::info, "Cluster Count of Bending   Angle  Constraint = 1"));
    EXPECT_EQ(sim.num_spring_clusters, 2u);
    // Header and payload share one array. With 2 clusters the first 3 words are absolute start
    // positions and the end: cluster 0 is words 3 to 4 (springs 0 and 2), cluster 1 is word 5
    // (spring 1).
    EXPECT_EQ(sim.spring_clusters, (std::vector<uint>{3, 5, 6, 0, 2, 1}));
    // The same boundaries without the header, for indexing the clustered_* arrays: each value is
    // the header word minus 3.
    EXPECT_EQ(sim.spring_cluster_prefix, (std::vector<uint>{0, 2, 3}));
    EXPECT_EQ(sim.clustered_spring_indices, (std::vector<uint2>{uint2(0, 1), uint2(2, 3), uint2(1, 2)}));
    EXPECT_EQ(sim.clustered_spring_rest_length, (std::vector<float>{0.5f, 2.5f, 1.5f}));
    EXPECT_EQ(sim.clustered_spring_values, std::vector<float>(3, 0.0f));

    EXPECT_EQ(sim.num_vert_clusters, 2u);
    EXPECT_EQ(sim.vert_clusters, (std::vector<uint>{3, 5, 7, 0, 2, 1, 3}));
    EXPECT_EQ(sim.vert_cluster_prefix, (std::vector<uint>{0, 2, 4}));
    EXPECT_EQ(sim.vert_cluster_id, (std::vector<uint>{0, 1, 0, 1}));
    // 12 values for each of the 4 DOFs.
    EXPECT_EQ(sim.vert_cluster_values.size(), 48u);
    EXPECT_EQ(sim.vert_cluster_matrices.size(), 4u);

    // No stencils: one empty bending cluster.
    EXPECT_EQ(sim.num_bending_clusters, 1u);
    EXPECT_EQ(sim.bending_cluster_prefix, (std::vector<uint>{0, 0}));
    // The header alone: start and end are both 2, the position just past the two header words. The
    // array is therefore not empty even though the group has no elements.
    EXPECT_EQ(sim.bending_clusters, (std::vector<uint>{2, 2}));
    EXPECT_TRUE(sim.clustered_bending_indices.empty());

    // The upload skips the empty bending group and mirrors the rest.
    using namespace nuvra::compute;
    Context ctx("");
    Device device = ctx.create_device("cpu");
    Stream stream = device.create_stream();
    SimulationData<Buffer> dev;
    Initializer::upload_constraint_clusters(device, stream, sim, dev);
    EXPECT_EQ(dev.num_spring_clusters, 2u);
    EXPECT_FALSE(dev.clustered_bending_indices.valid());
    EXPECT_FALSE(dev.bending_clusters.valid());
    std::vector<uint2> springs(3);
    std::vector<uint> ids(4);
    // The copies are only queued here, so the host vectors may be read only after synchronize.
    stream << dev.clustered_spring_indices.copy_to(springs.data()) << dev.vert_cluster_id.copy_to(ids.data())
           << synchronize();
    EXPECT_EQ(springs, sim.clustered_spring_indices);
    EXPECT_EQ(ids, sim.vert_cluster_id);
}

TEST_F(ClusteringTest, DisjointSpringsShareOneClusterAndAStarNeedsOneEach) {
    std::vector<std::vector<uint>> clusters;
    const std::vector<uint2> disjoint = {uint2(0, 1), uint2(2, 3), uint2(4, 5)};
    // Entry d of the adjacency argument lists the elements that touch DOF d.
    Initializer::cluster_constraints("d", clusters, {{0}, {0}, {1}, {1}, {2}, {2}}, disjoint);
    EXPECT_EQ(clusters, (std::vector<std::vector<uint>>{{0, 1, 2}}));

    clusters.clear();
    const std::vector<uint2> star = {uint2(0, 1), uint2(0, 2), uint2(0, 3)};
    // DOF 0 is in all three springs, so each pair of springs conflicts and no cluster can hold
    // two.
    Initializer::cluster_constraints("s", clusters, {{0, 1, 2}, {0}, {1}, {2}}, star);
    EXPECT_EQ(clusters, (std::vector<std::vector<uint>>{{0}, {1}, {2}}));
}

TEST_F(ClusteringTest, RandomElementListsGiveConflictFreeClusters) {
    std::mt19937 rng(11);
    for (const uint num_dofs : {5u, 40u, 400u}) {
        std::uniform_int_distribution<uint> dof(0, num_dofs - 1);
        // An element that named a DOF twice would conflict with itself and fail the partition
        // check, hence distinct draws.
        auto distinct = [&](uint k) { return tolv::test::distinct_draws(dof, rng, k); };
        SimulationData<std::vector> sim;
        sim.num_dofs = num_dofs;
        // With 5 DOFs this gives 15 springs over only 10 possible pairs, so repeated springs are
        // certain. A cluster then holds at most 2 springs, which forces at least 8 clusters.
        for (uint i = 0; i < 3 * num_dofs; ++i) {
            const auto a = distinct(2);
            sim.stretch_spring.indices.push_back(uint2(a[0], a[1]));
            // The value is the element's own index, so after reordering it tells which element was
            // copied. The rest angle and q[0][0] serve the same way for stencils.
            sim.stretch_spring.rest_length.push_back(float(i));
        }
        for (uint i = 0; i < num_dofs; ++i) {
            const auto a = distinct(4);
            sim.bending_edge.indices.push_back(uint4(a[0], a[1], a[2], a[3]));
            sim.bending_edge.rest_angle.push_back(float(i));
            float4x4 q;
            q[0][0] = float(i);
            sim.bending_edge.quadratic_form.push_back(q);
        }
        // A DOF that shares no element with any other.
        sim.num_dofs += 1;
        // Must follow the raised num_dofs, so that the isolated DOF gets its own, empty adjacency
        // entry.
        Initializer::init_constraint_adjacency(sim);

        std::vector<std::vector<uint>> springs, stencils, verts;
        Initializer::cluster_constraints("springs", springs, sim.stretch_spring.vert_adj_element_lists,
                                         sim.stretch_spring.indices);
        Initializer::cluster_constraints("stencils", stencils, sim.bending_edge.vert_adj_element_lists,
                                         sim.bending_edge.indices);
        expect_valid_partition(springs, sim.stretch_spring.indices, 2);
        expect_valid_partition(stencils, sim.bending_edge.indices, 4);
        EXPECT_EQ(springs.front().front(), 0u);

        // Greedy bound: at most one more cluster than the most conflicts of one element.
        auto max_conflicts = [](const auto &indices, const auto &lists, uint stride) {
            size_t worst = 0;
            for (const auto &e : indices) {
                std::set<uint> others;
                for (uint k = 0; k < stride; ++k)
                    for (const uint j : lists[e[k]]) others.insert(j);
                // The set contains e itself, since e is listed under its own DOFs; hence the minus
                // 1, which cannot wrap below zero. In a chain of three springs the middle one has
                // 2 conflicts, so the bound is 3 clusters where 2 are enough.
                worst = std::max(worst, others.size() - 1);
            }
            return worst;
        };
        EXPECT_LE(springs.size(), max_conflicts(sim.stretch_spring.indices, sim.stretch_spring.vert_adj_element_lists, 2) + 1);
        EXPECT_LE(stencils.size(), max_conflicts(sim.bending_edge.indices, sim.bending_edge.vert_adj_element_lists, 4) + 1);

        std::vector<uint> prefix;
        Initializer::cluster_vertices(sim.vert_adj_vert_lists, verts, prefix);
        ASSERT_EQ(prefix.size(), verts.size() + 1);
        std::vector<int> seen(sim.num_dofs, 0);
        for (size_t k = 0; k < verts.size(); ++k) {
            EXPECT_EQ(prefix[k + 1] - prefix[k], verts[k].size());
            const std::set<uint> members(verts[k].begin(), verts[k].end());
            for (const uint d : verts[k]) {
                ++seen[d];
                for (const uint n : sim.vert_adj_vert_lists[d]) EXPECT_FALSE(members.count(n)) << d << "-" << n;
            }
        }
        for (int s : seen) EXPECT_EQ(s, 1);
        // The local num_dofs still has the old count, which is the index of the DOF added above.
        // Having no neighbours, nothing keeps it out of cluster 0.
        EXPECT_NE(std::find(verts[0].begin(), verts[0].end(), num_dofs), verts[0].end()) << "isolated DOF first";

        // The full build copies the element data into cluster order.
        Initializer::init_constraint_clusters(sim);
        EXPECT_EQ(sim.spring_cluster_prefix.back(), sim.stretch_spring.indices.size());
        for (uint k = 0; k < sim.num_spring_clusters; ++k)
            for (uint p = sim.spring_cluster_prefix[k]; p < sim.spring_cluster_prefix[k + 1]; ++p) {
                // p runs over the reordered arrays, so it is turned into an offset within cluster
                // k and added to that cluster's start. In the chain above, k = 1 and p = 2 give
                // word 5 + (2 - 2) = 5, which holds spring 1.
                const uint s = sim.spring_clusters[sim.spring_clusters[k] + (p - sim.spring_cluster_prefix[k])];
                EXPECT_EQ(sim.clustered_spring_indices[p], sim.stretch_spring.indices[s]);
                EXPECT_EQ(sim.clustered_spring_rest_length[p], float(s));
            }
        for (uint k = 0; k < sim.num_bending_clusters; ++k)
            for (uint p = sim.bending_cluster_prefix[k]; p < sim.bending_cluster_prefix[k + 1]; ++p) {
                const uint s = sim.bending_clusters[sim.bending_clusters[k] + (p - sim.bending_cluster_prefix[k])];
                EXPECT_EQ(sim.clustered_bending_indices[p], sim.bending_edge.indices[s]);
                EXPECT_EQ(sim.clustered_bending_rest_angle[p], float(s));
                EXPECT_EQ(sim.clustered_bending_quadratic_form[p][0][0], float(s));
            }
        // verts comes from the separate cluster_vertices call, so this also requires the full
        // build to arrive at the same clusters from the same adjacency.
        for (uint d = 0; d < sim.num_dofs; ++d)
            EXPECT_NE(std::find(verts[sim.vert_cluster_id[d]].begin(), verts[sim.vert_cluster_id[d]].end(), d),
                      verts[sim.vert_cluster_id[d]].end());
    }
}
