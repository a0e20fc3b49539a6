// Memory footprint of a fixed scene, counted from the records: the bound per vertex, the
// device's live buffers against the record count, and the storage that the host and
// device records share.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "Solver/SimulationSolver/solver_footprint.h"
#include "tests/cpp/pinned_cloth_scene.h"

using namespace tolv;

namespace {

// A 64 x 64 cloth beside four rigid cubes (4128 vertices).
class FootprintTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        spdlog::set_level(spdlog::level::warn);
        solver = tolv::testing::make_pinned_cloth_solver(64, 4).release();
    }
    static void TearDownTestSuite() {
        delete solver;
        solver = nullptr;
    }
    static NewtonSolver *solver;
};
NewtonSolver *FootprintTest::solver = nullptr;

uint64_t record_bytes(const SolverFootprint &fp, const char *record, const char *member) {
    for (const FootprintEntry &e : fp.entries)
        if (e.record == record && e.member == member) return e.bytes;
    ADD_FAILURE() << "no entry " << record << " " << member;
    return 0;
}

}  // namespace

TEST_F(FootprintTest, StaysUnderItsBoundPerVertex) {
    const SolverFootprint fp = solver_footprint(*solver);
    ASSERT_EQ(fp.num_verts, 64u * 64u + 4u * 8u);
    const double per_vertex = double(fp.total_without_contact()) / double(fp.num_verts);
    // Measured 16 760 bytes at this size (about 22 000 before the device record shared the
    // per-element outputs and setup freed its own lists); the bound leaves 4 % of room.
    EXPECT_LT(per_vertex, 17.0 * 1024.0);
    // The largest group: element outputs held once for both paths.
    const double outputs = double(fp.group_total(FootprintGroup::ElementOutputs)) / double(fp.num_verts);
    EXPECT_LT(outputs, 4.0 * 1024.0);
    // Setup-only lists are gone; the lists that queries read after setup stay.
    EXPECT_EQ(record_bytes(fp, "host mesh data", "edge_adj_edge_lists"), 0u);
    EXPECT_EQ(record_bytes(fp, "host simulation data", "vert_adj_vert_lists"), 0u);
    EXPECT_GT(record_bytes(fp, "host mesh data", "vert_adj_edge_lists"), 0u);
    EXPECT_EQ(record_bytes(fp, "device edge hierarchy", "host_node_aabb_swept"), 0u);
}

TEST_F(FootprintTest, RecordsAccountForTheDeviceBuffers) {
    const SolverFootprint fp = solver_footprint(*solver);
    uint64_t counted = 0;
    for (const FootprintEntry &e : fp.entries)
        if (e.device) counted += e.bytes;
    // Every live device byte but the modules' few small buffers belongs to a record.
    ASSERT_GT(fp.device_live_bytes, 0u);
    EXPECT_LE(counted, fp.device_live_bytes);
    EXPECT_LT(fp.device_live_bytes - counted, 256u * 1024u);
}

TEST_F(FootprintTest, DeviceOutputsLieOverTheHostArrays) {
    const SimulationData<std::vector> &host = solver->host_sim_data;
    const SimulationData<nuvra::compute::Buffer> &dev = solver->sim_data;
    auto shared = [](const auto &h, const auto &d) {
        return !d.owns_memory() && d.data() == h.data() && d.size() == h.size();
    };
    EXPECT_TRUE(shared(host.bending_edge.hessians, dev.bending_edge.hessians));
    EXPECT_TRUE(shared(host.stretch_face.gradients, dev.stretch_face.gradients));
    EXPECT_TRUE(shared(host.abd_inertia.hessians, dev.abd_inertia.hessians));
    EXPECT_TRUE(shared(host.soft_inertia.triplet_indices, dev.soft_inertia.triplet_indices));
    EXPECT_TRUE(shared(host.hessian_triplet_property, dev.hessian_triplet_property));
    // The states and the assembled matrix stay separate on the two paths.
    EXPECT_TRUE(dev.q_iter.owns_memory());
    EXPECT_TRUE(dev.hessian_triplets.owns_memory());
}
