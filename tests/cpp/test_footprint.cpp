// Memory footprint of a fixed scene, counted from the records: the bound per vertex, the
// device's live buffers against the record count, and the storage that the host and
// device records share.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <memory>
#include <vector>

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
    // Measured 7 117 bytes at this size (8 077 while the device record held its own
    // triplets and solver work arrays and the mesh kept its setup-only arrays; 16 760
    // while the untangling record was sized at setup; about 22 000 before that); the
    // bound leaves about 3.5 % of room.
    EXPECT_LT(per_vertex, 7.2 * 1024.0) << per_vertex;
    // Untangling is off in this scene: its record holds only the lock words.
    EXPECT_LT(fp.group_total(FootprintGroup::Untangling), 8u * uint64_t(fp.num_verts));
    // The largest group: element outputs held once for both paths.
    const double outputs = double(fp.group_total(FootprintGroup::ElementOutputs)) / double(fp.num_verts);
    EXPECT_LT(outputs, 4.0 * 1024.0);
    // Setup-only lists and arrays are gone from both records; the lists that queries read
    // after setup stay, trimmed to their lengths.
    EXPECT_EQ(record_bytes(fp, "host mesh data", "edge_adj_edge_lists"), 0u);
    EXPECT_EQ(record_bytes(fp, "host simulation data", "vert_adj_vert_lists"), 0u);
    // The hierarchies' per-node host mirrors are never sized by setup (no step reads them).
    for (const char *tree : {"device face hierarchy", "device edge hierarchy"})
        for (const char *member :
             {"host_parent", "host_children", "host_node_aabb", "host_node_aabb_swept", "host_node_primitive"})
            EXPECT_EQ(record_bytes(fp, tree, member), 0u) << tree << " " << member;
    EXPECT_GT(record_bytes(fp, "device edge hierarchy", "host_morton_key"), 0u);
    const MeshData<std::vector> &hm = solver->host_mesh_data;
    const MeshData<nuvra::compute::Buffer> &dm = solver->mesh_data;
    for (const char *member : {"sa_model_x", "sa_scaled_model_x", "sa_rest_v", "vert_adj_dihedral_edges",
                               "vert_adj_tets", "face_adj_faces", "face_adj_faces_csr"})
        EXPECT_EQ(record_bytes(fp, "host mesh data", member), 0u) << member;
    EXPECT_FALSE(dm.sa_scaled_model_x.valid());
    EXPECT_FALSE(dm.vert_adj_dihedral_edges.valid());
    EXPECT_FALSE(dm.face_adj_faces_csr.valid());
    ASSERT_EQ(hm.vert_adj_edge_lists.size(), hm.num_verts);
    ASSERT_EQ(hm.vert_adj_face_lists.size(), hm.num_verts);
    for (uint v = 0; v < hm.num_verts; ++v) {
        ASSERT_EQ(hm.vert_adj_edge_lists[v].capacity(), hm.vert_adj_edge_lists[v].size()) << v;
        ASSERT_EQ(hm.vert_adj_face_lists[v].capacity(), hm.vert_adj_face_lists[v].size()) << v;
    }
    // The arrays that steps read stay, sized by their counts.
    EXPECT_EQ(hm.sa_rest_x.size(), hm.num_verts);
    EXPECT_EQ(hm.face_edges.size(), hm.num_faces);
    EXPECT_EQ(hm.vert_adj_edges.size(), hm.num_verts + 1 + 2 * hm.num_edges);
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

// Each entry names the array's own contiguous storage (for counting its resident pages):
// the whole count for a flat array or a buffer that owns its memory, the outer array of a
// nested list, nothing for a buffer over host memory.
TEST_F(FootprintTest, EntriesNameTheirOwnStorage) {
    const SolverFootprint fp = solver_footprint(*solver);
    auto entry = [&](const char *record, const char *group, const char *member) -> const FootprintEntry & {
        for (const FootprintEntry &e : fp.entries)
            if (e.record == record && e.element_group == group && e.member == member) return e;
        ADD_FAILURE() << "no entry " << record << " " << group << "." << member;
        return fp.entries.front();
    };
    const SimulationData<std::vector> &host = solver->host_sim_data;
    const FootprintEntry &hessians = entry("host simulation data", "bending_edge", "hessians");
    EXPECT_EQ(hessians.data, host.bending_edge.hessians.data());
    EXPECT_EQ(hessians.contiguous_bytes, hessians.bytes);
    EXPECT_EQ(hessians.bytes, host.bending_edge.hessians.capacity() * sizeof(float3x3));
    const FootprintEntry &shared = entry("device simulation data", "bending_edge", "hessians");
    EXPECT_EQ(shared.data, nullptr);
    EXPECT_EQ(shared.contiguous_bytes, 0u);
    const FootprintEntry &owned = entry("device simulation data", "", "q_iter");
    EXPECT_EQ(owned.data, solver->sim_data.q_iter.data());
    EXPECT_EQ(owned.contiguous_bytes, owned.bytes);
    const MeshData<std::vector> &hm = solver->host_mesh_data;
    const FootprintEntry &nested = entry("host mesh data", "", "vert_adj_edge_lists");
    EXPECT_EQ(nested.data, hm.vert_adj_edge_lists.data());
    EXPECT_EQ(nested.contiguous_bytes, hm.vert_adj_edge_lists.capacity() * sizeof(std::vector<uint>));
    EXPECT_GT(nested.bytes, nested.contiguous_bytes);
    for (const FootprintEntry &e : fp.entries) EXPECT_LE(e.contiguous_bytes, e.bytes) << e.record << " " << e.member;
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
    EXPECT_TRUE(shared(host.bending_edge.quadratic_form, dev.bending_edge.quadratic_form));
    EXPECT_TRUE(shared(host.x_rest, dev.x_rest));
    EXPECT_TRUE(shared(host.vert_adj_verts, dev.vert_adj_verts));
    const MeshData<std::vector> &hm = solver->host_mesh_data;
    const MeshData<nuvra::compute::Buffer> &dm = solver->mesh_data;
    EXPECT_TRUE(shared(hm.sa_faces, dm.sa_faces));
    EXPECT_TRUE(shared(hm.sa_vert_area, dm.sa_vert_area));
    EXPECT_TRUE(shared(hm.edge_adj_edges_csr, dm.edge_adj_edges_csr));
    EXPECT_TRUE(shared(host.vert_to_body, dev.vert_to_body));
    EXPECT_TRUE(shared(host.vert_thickness, dev.vert_thickness));
    EXPECT_TRUE(shared(host.collision_edges, dev.collision_edges));
    // The off-diagonal triplets and the solve's work arrays are held once: each path
    // resets, assembles and solves on them itself.
    EXPECT_TRUE(shared(host.hessian_triplets, dev.hessian_triplets));
    EXPECT_TRUE(shared(host.cg_x, dev.cg_x));
    EXPECT_TRUE(shared(host.cg_precond, dev.cg_precond));
    EXPECT_TRUE(shared(host.cg_work3, dev.cg_work3));
    EXPECT_TRUE(shared(host.cg_reduce_scratch, dev.cg_reduce_scratch));
    // The states, the right-hand side and the diagonal blocks stay separate on the two
    // paths: the contact stages hand the last two from one path to the other.
    EXPECT_TRUE(dev.q_iter.owns_memory());
    EXPECT_TRUE(dev.x_iter.owns_memory());
    EXPECT_TRUE(dev.vert_property.owns_memory());
    EXPECT_TRUE(dev.cg_b.owns_memory());
    EXPECT_TRUE(dev.hessian_diag.owns_memory());
}

// Without untangling at setup the record is sized by the first resolution, to the sizes
// a setup with untangling on gives it, member by member on both records.
TEST(UntanglingRecord, FirstResolutionSizesItAsSetupWould) {
    spdlog::set_level(spdlog::level::warn);
    std::unique_ptr<NewtonSolver> solver = tolv::testing::make_pinned_cloth_solver(8, 1);
    SceneParams &p = *solver->scene_params;
    const SceneParams saved = p;
    auto untangling_entries = [&] {
        std::vector<FootprintEntry> out;
        for (const FootprintEntry &e : solver_footprint(*solver).entries)
            if (e.group == FootprintGroup::Untangling && e.member != "vertex_locks") out.push_back(e);
        return out;
    };
    for (const FootprintEntry &e : untangling_entries()) EXPECT_EQ(e.bytes, 0u) << e.record << " " << e.member;
    EXPECT_TRUE(solver->untangling_data.ef_pair_adj_pairs.size() == 0);

    p.use_self_collision = true;
    p.use_untangling = true;
    p.use_untangling_ICM = true;
    p.use_untangling_GIA = false;
    p.use_untangling_PRP = false;
    solver->intersection_resolver.resolve_intersections(*solver->device_resources.active_device,
                                                        *solver->device_resources.active_stream);
    const std::vector<FootprintEntry> lazy = untangling_entries();
    EXPECT_EQ(solver->untangling_data.ef_pair_adj_pairs.size(), solver->host_mesh_data.num_edges);
    EXPECT_EQ(solver->host_untangling_data.prp_runtime_flags.size(), 4u * solver->host_mesh_data.num_edges);

    solver->init_solver();  // a second setup, now with untangling on
    const std::vector<FootprintEntry> at_setup = untangling_entries();
    p = saved;
    ASSERT_EQ(lazy.size(), at_setup.size());
    uint64_t total = 0;
    for (size_t i = 0; i < lazy.size(); ++i) {
        EXPECT_EQ(lazy[i].member, at_setup[i].member);
        EXPECT_EQ(lazy[i].bytes, at_setup[i].bytes) << lazy[i].record << " " << lazy[i].member;
        total += lazy[i].bytes;
    }
    EXPECT_GT(total, 0u);
}
