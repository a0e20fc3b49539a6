// Collision elements and contact parameters, first sizes of the collision and
// untangling records on host and device, and their byte totals and log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Application/obj_mesh.h"
#include "Application/scene_params.h"
#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/SimulationCore/initializer_mesh.h"
#include "Solver/Utils/scheduler.h"
#include "log_capture.h"
#include "sim_test_scenes.h"
#include "nuvra/runtime.h"

using namespace tolv;
using Initializer::WorldData;
using tolv::testing::build_mesh_data;
using tolv::testing::LogCapture;

namespace {

using Positions = std::vector<std::array<float, 3>>;
using Faces = std::vector<std::array<uint32_t, 3>>;

// Gives a test a bound task scheduler, scene parameters and a CPU stream. gtest builds a new
// fixture object for each test, so these members do not carry over. The context creates the device
// and the device creates the stream in member initializers, so their declaration order has to
// stay.
class CollisionSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        scheduler.bind();
        // Parameters that are already set globally are reused with the values they hold; a default
        // set is installed when there are none. The member keeps its reference until the fixture
        // is destroyed.
        params = lock_global_scene_params();
        if (!params) {
            params = std::make_shared<SceneParams>();
            set_global_scene_params(params);
        }
    }
    // Runs while the scheduler member still exists, since members are destroyed after TearDown
    // returns.
    void TearDown() override { scheduler.unbind(); }
    TaskScheduler scheduler{0};
    std::shared_ptr<SceneParams> params;
    nuvra::compute::Context context{""};
    nuvra::compute::Device device = context.create_device("cpu", nullptr, false);
    nuvra::compute::Stream stream = device.create_stream();
};

// Builds a cloth object from raw arrays with fixed contact values: activation distance 0.001 and
// friction 0.3. The thickness test reads both numbers back, so a change here has to be matched
// there. The contact offset is the one material value a caller can vary.
WorldData cloth(const Positions &p, const Faces &f, float contact_offset = 0.0f) {
    WorldData w;
    w.name = "cloth";
    w.load_mesh_from_arrays(p, f);
    Material::ClothMaterial m;
    m.contact_offset = contact_offset;
    m.d_hat = 0.001f;
    m.friction_mu = 0.3f;
    w.physics_material = m;
    return w;
}

// Expected byte total: every member but the per-vertex work array and the edge-face
// candidate list, at the given element counts.
uint64_t expected_bytes(uint64_t nv, uint64_t ne, uint64_t dofs, bool pair_lists) {
    // E is the capacity of the vertex-face and edge-edge pair lists, two slots per vertex and per
    // edge. For nv = 10, ne = 15, dofs = 12 it is 50, and the fixed part below is 84 + 16 + 48 +
    // 192 + 104 = 444 bytes.
    const uint64_t E = 2 * (nv + ne);
    uint64_t b = (8 + 12 + 1) * 4 + 4 * 4 + dofs * 4 + 4 * dofs * 4 + 2 * (dofs + 1) * 4;
    // These lists take memory on the device but stay empty on the host, so the host total leaves
    // them out. With the counts above they add 20040 bytes.
    if (pair_lists)
        b += 4 * nv * 4 + 4 * ne * 4 + E * 64 + E * 8 + 8 * (nv + ne) * 4 + 2 * 24 * (nv + ne) * 8 +
             2 * 24 * (nv + ne) * 4 + ne * 48 + ne * 8;
    // The off-diagonal triplets are counted on both sides and never fall below 256 entries of 48
    // bytes. For E = 50 that is 12288 bytes, giving 12732 for the host and 32772 for the device.
    return b + std::max<uint64_t>(256, E) * 48;
}

}  // namespace

TEST_F(CollisionSetupTest, CapacitiesByteTotalsAndLogLines) {
    // The second row is small enough to hit the 256-entry minimum and has dofs different from nv,
    // so an array sized by the wrong count shows up. The third row is large enough for both totals
    // to reach whole megabytes.
    struct Case {
        uint nv, ne, dofs;
    } cases[] = {{100, 150, 100}, {10, 15, 12}, {40000, 120000, 40000}};
    for (const Case &c : cases) {
        const uint nf = c.ne;  // not used by the sizes
        // A new capture for each row keeps the log check at two lines, because lines of earlier
        // rows are not in it.
        LogCapture log;
        CollisionData<std::vector> host;
        CollisionData<nuvra::compute::Buffer> dev;
        // The calls run in the order sizing, fixed device buffers, host, device. The log check
        // below expects the host line before the device line, so the last two cannot be swapped.
        Initializer::size_host_collision_data(host, device, c.nv, nf, c.ne, c.dofs);
        Initializer::allocate_fixed_device_collision_buffers(dev, device, c.nv, c.dofs);
        Initializer::allocate_host_collision_buffers(host, device, c.nv, nf, c.ne, c.dofs, false, true);
        Initializer::allocate_device_collision_buffers(dev, device, c.nv, nf, c.ne, c.dofs, true, true);

        const size_t E = 2 * (size_t(c.nv) + c.ne);
        EXPECT_EQ(dev.narrow_phase_list.size(), E);
        EXPECT_EQ(dev.narrow_phase_list_indices.size(), E);
        // The minimum applies to the second row alone: E is 500, 50 and 320000 for the three rows.
        EXPECT_EQ(dev.sa_cgA_contact_offdiag_triplet.size(), std::max<size_t>(256, E));
        EXPECT_EQ(dev.sa_cgA_contact_offdiag_triplet_property2.size(), 24 * (size_t(c.nv) + c.ne));
        EXPECT_EQ(dev.sa_triplet_info.size(), 8 * (size_t(c.nv) + c.ne));
        EXPECT_EQ(dev.broad_phase_list_vf.size(), 4u * c.nv);
        EXPECT_EQ(dev.broad_phase_list_ef.size(), 4u * c.ne);
        EXPECT_EQ(dev.narrow_phase_list_ef.size(), c.ne);
        EXPECT_EQ(dev.contact_dof_offset1.size(), c.dofs + 1u);
        EXPECT_EQ(dev.vert_collision_work.size(), c.nv);
        // The host keeps its pair lists empty until the CPU path downloads into them.
        EXPECT_TRUE(host.narrow_phase_list.empty());
        // Unlike the pair lists, this array has its full capacity on the host too, which is why
        // expected_bytes counts it outside the pair_lists branch.
        EXPECT_EQ(host.sa_cgA_contact_offdiag_triplet.size(), dev.sa_cgA_contact_offdiag_triplet.size());
        EXPECT_EQ(host.toi_per_dof.size(), c.dofs);
        // These 8 and 12 counters are the first two terms of the 8 + 12 + 1 in expected_bytes.
        EXPECT_EQ(host.broad_phase_collision_count.size(), 8u);
        EXPECT_EQ(host.narrow_phase_collision_count.size(), 12u);

        const uint64_t host_bytes = expected_bytes(c.nv, c.ne, c.dofs, false);
        const uint64_t dev_bytes = expected_bytes(c.nv, c.ne, c.dofs, true);
        EXPECT_EQ(count_collision_buffer_bytes(host), host_bytes);
        EXPECT_EQ(count_collision_buffer_bytes(dev), dev_bytes);
        // The shift by 20 rounds down to whole megabytes. The third row has 16480108 host bytes
        // and 146080108 device bytes, logged as 15 MB and 139 MB; the second row logs 0 MB twice.
        EXPECT_EQ(log.at(spdlog::level::info),
                  (std::vector<std::string>{"Allocated collision buffer size " + std::to_string(host_bytes >> 20) + " MB",
                                            "Allocated collision buffer size " + std::to_string(dev_bytes >> 20) +
                                                " MB"}));
    }
}

TEST_F(CollisionSetupTest, UntanglingSizesOnHostAndDevice) {
    // P is twice the edge count in both rows, and M equals the largest of the three mesh counts. S
    // and R are both 256 for the single triangle and grow to 512 and 1024 for the larger mesh.
    struct Case {
        uint nv, nf, ne;
        size_t P, M, S, R;
    } cases[] = {{3, 1, 1, 2, 3, 256, 256}, {100, 150, 240, 480, 240, 512, 1024}};
    for (const Case &c : cases) {
        UntanglingData<std::vector> host;
        UntanglingData<nuvra::compute::Buffer> dev;
        host.contour_records.resize(2);  // lists are not touched
        Initializer::allocate_host_untangling_data(host, device, c.nv, c.nf, c.ne, 7, true, true);
        Initializer::allocate_device_untangling_data(dev, device, c.nv, c.nf, c.ne, 7, true, true);
        // A generic lambda, because the host vector and the device buffer are different types that
        // share just size(). The text names the array when a check fails, as the failing line is
        // the same for all of them.
        auto both = [&](const auto &h, const auto &d, size_t n, const char *what) {
            EXPECT_EQ(h.size(), n) << what;
            EXPECT_EQ(d.size(), n) << what;
        };
        both(host.ef_pair_adj_pairs, dev.ef_pair_adj_pairs, c.ne, "ef_pair_adj_pairs");
        both(host.contour_count, dev.contour_count, 1, "contour_count");
        both(host.ef_pair_pos_3D, dev.ef_pair_pos_3D, c.ne, "ef_pair_pos_3D");
        // Two entries per vertex plus one for the closing offset of the CSR layout: 7 for three
        // vertices, 201 for a hundred.
        both(host.vert_region_indices_csr, dev.vert_region_indices_csr, 2 * c.nv + 1, "vert_region");
        both(host.face_region_indices_csr, dev.face_region_indices_csr, 2 * c.nf + 1, "face_region");
        both(host.prp_vert_adj_contours_csr, dev.prp_vert_adj_contours_csr, 5 * c.ne, "adj contours");
        both(host.prp_total_counts, dev.prp_total_counts, 100, "total counts");
        both(host.prp_runtime_prefix, dev.prp_runtime_prefix, c.M, "runtime prefix");
        both(host.prp_keyed_csr_fill_counts, dev.prp_keyed_csr_fill_counts, c.R, "fill counts");
        both(host.prp_batch_combo_dirs, dev.prp_batch_combo_dirs, c.P, "combo dirs");
        both(host.prp_batch_ee_request_ray_max_dist, dev.prp_batch_ee_request_ray_max_dist, 4 * c.P, "ray dist");
        both(host.prp_batch_task_dst_edge_prefix, dev.prp_batch_task_dst_edge_prefix, c.P + 1, "edge prefix");
        both(host.prp_batch_combo_summary, dev.prp_batch_combo_summary, c.P, "summary");
        both(host.prp_csr_touched_counts, dev.prp_csr_touched_counts, c.S, "touched counts");
        both(host.prp_runtime_root_max_kept_tgt_geom, dev.prp_runtime_root_max_kept_tgt_geom, 4 * c.ne, "root geom");
        // This array starts with a single element in both rows, whatever the mesh counts are.
        both(host.prp_batch_task_ef_faces, dev.prp_batch_task_ef_faces, 1, "ef faces");
        both(host.prp_batch_task_max_kept_tgt_geom, dev.prp_batch_task_max_kept_tgt_geom, c.P, "task geom");
        // The two records put in before the allocation are still there, and the lock list has not
        // been given a size.
        EXPECT_EQ(host.contour_records.size(), 2u);
        EXPECT_TRUE(host.vertex_locks.empty());
    }
}

TEST_F(CollisionSetupTest, SurfaceVerticesOfATetrahedralObjectCollide) {
    const Positions cube = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1},
                            {0.5f, 0.5f, 0.5f}};
    const Faces faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                         {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    WorldData t;
    t.name = "tet cube";
    t.input_mesh.positions = cube;
    t.input_mesh.faces = faces;
    // The closed surface has 8 vertices and 12 triangles, so Euler's formula gives 8 + 12 - 2 = 18
    // unique edges. They are extracted before the inner edge is appended, which makes 19 in the
    // input.
    extract_unique_edges(faces, t.input_mesh.edges, t.input_mesh.dihedral_edges, true);
    // Each surface triangle, with its winding reversed, is joined to the centre vertex 8, which
    // gives 12 tetrahedra filling the cube.
    for (const auto &f : faces) t.input_mesh.tets.push_back({f[0], f[2], f[1], 8});
    // An inner edge from a surface vertex to the centre; it does not collide.
    t.input_mesh.edges.push_back({0, 8});
    t.material_type = Material::MaterialType::Tetrahedral;
    t.physics_material = Material::TetMaterial{};
    WorldData c = cloth({{0, 2, 0}, {1, 2, 0}, {0, 2, 1}}, {{0, 1, 2}});
    // The cube is passed first although the cloth gets the lower vertex numbers, so the expected
    // indices below depend on the sorting and not on the input order.
    std::vector<WorldData> objects{t, c};
    MeshData<std::vector> md = build_mesh_data(objects);
    SimulationData<std::vector> sim;
    CollisionData<std::vector> coll;
    Initializer::init_collision_data(objects, md, sim, coll);
    // Sorted: the cloth (vertices 0-2), then the cube (3-11, centre 11).
    EXPECT_EQ(sim.collision_verts, (std::vector<uint>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // 12 cube faces and one cloth triangle. The edges below are 3 of the cloth and 18 of the cube,
    // so the inner edge has been dropped.
    EXPECT_EQ(sim.collision_faces.size(), 13u);
    EXPECT_EQ(sim.collision_edges.size(), 3u + 18u);
    EXPECT_TRUE(coll.narrow_phase_list.empty());
}

TEST_F(CollisionSetupTest, ContactThicknessAndActivationDistanceFromFeatureSize) {
    // Right triangle with legs L: the feature size of every vertex is the height on the
    // hypotenuse, L / sqrt(2).
    struct Case {
        // Thickness expected per row: 0, then 0.005, then 0.0018 where the small triangle limits
        // it, then 0.005 with all vertices fixed. The activation distance comes out as 0.001 in
        // all four.
        float leg, contact_offset;
        bool fixed;
    } cases[] = {{1.0f, 0.0f, false}, {1.0f, 0.01f, false}, {0.004f * std::sqrt(2.0f), 0.01f, false},
                 {1.0f, 0.01f, true}};
    for (const Case &k : cases) {
        WorldData w = cloth({{0, 0, 0}, {k.leg, 0, 0}, {0, 0, k.leg}}, {{0, 1, 2}}, k.contact_offset);
        if (k.fixed) w.select_fixed_points_by_indices({0, 1, 2}, 1.0f, {});
        std::vector<WorldData> objects{w};
        MeshData<std::vector> md = build_mesh_data(objects);
        SimulationData<std::vector> sim;
        CollisionData<std::vector> coll;
        Initializer::init_collision_data(objects, md, sim, coll);
        // With all three vertices fixed the expected feature size is a huge constant, so the
        // triangle no longer limits the result.
        const double feature = k.fixed ? 1e10 : double(k.leg) / std::sqrt(2.0);
        const double e = 0.9 * feature;
        // Half the contact offset is used if it fits within 0.9 of the feature size, otherwise
        // half of that limit. In the third row the feature is 0.004 and the limit 0.0036; 0.005
        // does not fit, so the thickness is 0.0018.
        const double thickness = e > 0.5 * k.contact_offset ? 0.5 * k.contact_offset : 0.5 * e;
        for (uint v = 0; v < 3; ++v) {
            EXPECT_NEAR(sim.vert_thickness[v], thickness, 1e-6) << k.leg;
            // The activation distance may use just the room the thickness leaves. In the third row
            // that is 0.0036 - 0.0018 = 0.0018, still above the 0.001 of the material.
            EXPECT_NEAR(sim.vert_d_hat[v], std::min(e - thickness, 0.001), 1e-6) << k.leg;
            EXPECT_EQ(sim.vert_friction_mu[v], 0.3f);
        }
    }
}

TEST_F(CollisionSetupTest, UploadCreatesOrReplacesBuffersOfTheHostLength) {
    SimulationData<std::vector> host;
    SimulationData<nuvra::compute::Buffer> dev;
    CollisionData<std::vector> hc;
    CollisionData<nuvra::compute::Buffer> dc;
    host.collision_verts = {0, 1, 2};
    host.collision_faces = {0};
    host.collision_edges = {0, 1, 2};
    host.vert_d_hat = {0.1f, 0.2f, 0.3f};
    host.vert_thickness = {0, 0, 0};
    host.vert_friction_mu = {0.5f, 0.5f, 0.5f};
    // This buffer already exists with one element and has to be replaced, while the other device
    // buffers start out invalid and have to be created. Copying three indices into the old one
    // would overrun it.
    dev.collision_verts = device.create_buffer<uint>(1);  // left from a smaller scene
    Initializer::upload_collision_data(device, stream, host, dev, hc, dc);
    ASSERT_EQ(dev.collision_verts.size(), 3u);
    std::vector<uint> verts(3);
    std::vector<float> d_hat(3);
    stream << dev.collision_verts.copy_to(verts.data()) << dev.vert_d_hat.copy_to(d_hat.data());
    EXPECT_EQ(verts, host.collision_verts);
    EXPECT_EQ(d_hat, host.vert_d_hat);
    // The host collision record is empty, and the upload leaves the matching device list without a
    // buffer.
    EXPECT_FALSE(dc.broad_phase_list_vf.valid());
}
