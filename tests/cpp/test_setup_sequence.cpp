// The whole setup sequence on a solver: stage and log order, the records it leaves,
// a second setup, and failures that leave the process and later solvers working.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/scene_runner_demo_config.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "log_capture.h"
#include "test_support.h"

using namespace tolv;
using Initializer::WorldData;
using tolv::test::runtime_error_of;
using tolv::testing::LogCapture;

namespace {

// Setting material_type does not touch the physics_material variant, so the rigid case stores a
// RigidMaterial beside it. Other types keep the variant the object already holds.
WorldData mesh_object(const std::string &file, Material::MaterialType type, const char *name) {
    WorldData w;
    w.name = name;
    w.load_mesh_from_file(std::string(TOLV_RESOURCES_DIR) + "/InputMesh/" + file);
    w.material_type = type;
    if (type == Material::MaterialType::Rigid) w.physics_material = Material::RigidMaterial{};
    return w;
}

// A rigid box registered first and a pinned cloth grid second, 0.1 m below it.
void register_box_and_cloth(NewtonSolver &s) {
    s.scene_params->use_floor = false;  // the cloth lies at the floor's height
    WorldData box = mesh_object("box.obj", Material::MaterialType::Rigid, "box");
    box.translation = float3(0, 0.6f, 0);
    WorldData cloth = mesh_object("cloth_grid_20.obj", Material::MaterialType::Cloth, "cloth");
    // These two indices become the two entries that the tests below count in
    // pinned_vertex_targets.
    cloth.select_fixed_points_by_indices({0, 19}, 1e6f, {});
    // The box gets registration id 0 and the cloth id 1, while setup sorts the cloth to the front.
    // The two orders therefore differ, and a mix-up of sorted index and registration id shows up
    // in the id map checks.
    s.register_world_data(box);
    s.register_world_data(cloth);
}

// Position of each wanted message in the log, in order; -1 when missing.
std::vector<long> positions_of(const LogCapture &log, const std::vector<std::string> &wanted) {
    std::vector<long> out;
    for (const std::string &w : wanted) {
        long at = -1;
        const auto &m = log.messages();
        // rfind(w, 0) can match only at index 0, so this is a starts-with test: messages that end
        // in a time or a size are found by their fixed beginning. The first hit is kept, so a
        // message logged twice counts at its earlier place.
        for (size_t i = 0; i < m.size(); ++i)
            if (m[i].second.rfind(w, 0) == 0) {
                at = long(i);
                break;
            }
        out.push_back(at);
    }
    return out;
}

}  // namespace

// Calls init_solver() once without a device, where it must refuse, and once with one, then
// compares the log and the host and device records of that single successful run.
TEST(SetupSequence, StagesLogInOrderAndLeaveEveryRecordInPlace) {
    NewtonSolver s;
    register_box_and_cloth(s);
    // The refusal has to come before any sorting: the box is still at index 0 afterwards, while a
    // finished setup puts the cloth there.
    EXPECT_EQ(runtime_error_of([&] { s.init_solver(); }),
              "Device not initialized. Call create_device() or set_device_from_pointers() first.");
    EXPECT_EQ(s.registered_world_data[0].name, "box");  // nothing ran
    s.create_device("", "");
    // Created after the refused call, so that whatever that call logged stays out of the order
    // check and the no-errors check.
    LogCapture log;
    s.init_solver();
    ASSERT_TRUE(s.init_solver_completed);

    // The totals are those of a 20 by 20 cloth grid plus the box: 400 + 8 vertices, 722 + 12 faces
    // and 1121 + 18 edges. The face and edge hierarchies get one leaf per face and per edge, hence
    // 734 and 1139 again.
    const std::vector<std::string> order = {"Init mesh data...",
                                            "Mesh : (numVerts : 408) (numFaces : 734)  (numEdges : 1139)",
                                            "Mesh 0's volume",
                                            "Max force per area",
                                            "Allocate for Face-LBVH data : num_leaves = 734",
                                            "Allocate for Edge-LBVH data : num_leaves = 1139",
                                            "Allocated collision buffer size",
                                            "JIT Compiling Energy Kernels...",
                                            "JIT Compiling LBVH construction kernels...",
                                            "JIT Compiling Narrow Phase Detector...",
                                            "JIT Compiling Solver...",
                                            "JIT Compiling Intersection Resolver...",
                                            "Shader compile done with time ",
                                            "Simulation begin..."};
    const std::vector<long> at = positions_of(log, order);
    // Presence is checked apart from the order because a missing message yields -1, and a leading
    // run of -1 would still pass is_sorted.
    for (size_t i = 0; i < order.size(); ++i) EXPECT_GE(at[i], 0) << order[i];
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_TRUE(log.at(spdlog::level::err).empty());

    // Cloth first: sorted order and the id maps.
    EXPECT_EQ(s.registered_world_data[0].name, "cloth");
    EXPECT_EQ(s.host_mesh_data.sorted_index_to_registration_id, (std::vector<uint>{1, 0}));
    EXPECT_EQ(s.query_registration_id_from_global_vid(0), 1u);
    EXPECT_EQ(s.query_registration_id_from_global_vid(400), 0u);
    // The box follows the cloth's 400 vertices, so its local vertex 3 is global vertex 400 + 3 =
    // 403.
    EXPECT_EQ(s.query_global_vid_from_registration_id_and_local_vid(0, 3), 403u);

    // Both collision byte lines describe the records as sized.
    const std::vector<std::string> info = log.at(spdlog::level::info);
    std::vector<std::string> byte_lines;
    for (const std::string &m : info)
        if (m.rfind("Allocated collision buffer size ", 0) == 0) byte_lines.push_back(m);
    // Comparing the whole vectors fixes the number and order of the lines as well: host record
    // first, device record second. The shift by 20 turns bytes into whole units of 1048576,
    // dropping the remainder.
    EXPECT_EQ(byte_lines,
              (std::vector<std::string>{
                  "Allocated collision buffer size " + std::to_string(count_collision_buffer_bytes(s.host_collision_data) >> 20) + " MB",
                  "Allocated collision buffer size " + std::to_string(count_collision_buffer_bytes(s.collision_data) >> 20) + " MB"}));

    // Device records and hierarchies.
    const uint nv = 408, ne = 1139;
    // Two entries per vertex and per edge: 2 * (408 + 1139) = 3094.
    EXPECT_EQ(s.collision_data.narrow_phase_list.size(), 2u * (nv + ne));
    // Sized by DOFs, not vertices: the box's eight vertices share the four DOFs of one body.
    EXPECT_EQ(s.collision_data.toi_per_dof.size(), s.host_sim_data.num_dofs);
    // Untangling is off: its record waits for the first resolution to be sized.
    EXPECT_EQ(s.untangling_data.ef_pair_adj_pairs.size(), 0u);
    EXPECT_EQ(s.host_untangling_data.ef_pair_adj_pairs.size(), 0u);
    // Unlike the pair lists above, the host locks are already sized per vertex and zeroed.
    EXPECT_EQ(s.host_untangling_data.vertex_locks, std::vector<uint>(nv, 0u));
    EXPECT_EQ(s.lbvh_data_face.num_leaves, 734u);
    // A binary tree with n leaves has n - 1 inner nodes, so 1139 edges give 1138.
    EXPECT_EQ(s.lbvh_data_edge.num_inner_nodes, ne - 1);
    uint leaves = 0;
    *s.device_resources.active_stream << s.lbvh_data_edge.sa_num_leaves.copy_to(&leaves);
    EXPECT_EQ(leaves, ne);
    EXPECT_EQ(s.mesh_data.sa_rest_x.size(), nv);
    EXPECT_EQ(s.sim_data.collision_verts.size(), nv);
    EXPECT_TRUE(s.reset_energy_per_term.valid());
    EXPECT_TRUE(s.intersection_resolver.clear_uint_kernel.valid());
    // Both cloth and rigid body terms are expected, as the scene holds one object of each kind.
    // The ground collision term must exist too, although the scene switches the floor off.
    for (const auto *term : {&s.energy_soft_inertia, &s.energy_abd_inertia, &s.energy_ground_collision, &s.energy_spring,
                             &s.energy_stretch_face, &s.energy_bending, &s.energy_abd_ortho})
        EXPECT_NE(term->get(), nullptr);
    EXPECT_EQ(s.pinned_vertex_targets.size(), 2u);
    // The current state is the rest state.
    EXPECT_EQ(s.host_sim_data.x.size(), nv);
}

TEST(SetupSequence, SecondSetupRebuildsTheSameRecords) {
    NewtonSolver s;
    register_box_and_cloth(s);
    s.create_device("", "");
    s.init_solver();
    // A copy, not a reference: the second setup rewrites s.host_mesh_data in place, and a
    // reference would compare the record with itself. The sizes below are saved as numbers for the
    // same reason.
    const MeshData<std::vector> first = s.host_mesh_data;
    const size_t triplets = s.host_collision_data.sa_cgA_contact_offdiag_triplet.size();
    const size_t pinned = s.pinned_vertex_targets.size();
    const size_t locks = s.host_untangling_data.vertex_locks.size();
    s.init_solver();
    ASSERT_TRUE(s.init_solver_completed);
    const MeshData<std::vector> &again = s.host_mesh_data;
    EXPECT_EQ(again.vert_adj_edge_lists, first.vert_adj_edge_lists);
    EXPECT_EQ(again.vert_adj_face_lists, first.vert_adj_face_lists);
    EXPECT_EQ(again.fixed_verts, first.fixed_verts);
    EXPECT_EQ(again.sa_vert_area, first.sa_vert_area);
    EXPECT_EQ(again.sa_vert_mass, first.sa_vert_mass);
    EXPECT_EQ(again.vert_neighbors, first.vert_neighbors);
    EXPECT_EQ(s.mesh_data.vert_neighbors.size(), first.vert_neighbors.size());
    EXPECT_EQ(s.host_collision_data.sa_cgA_contact_offdiag_triplet.size(), triplets);
    // A setup that appended instead of rebuilding would leave four pinned targets here instead of
    // two.
    EXPECT_EQ(s.pinned_vertex_targets.size(), pinned);
    EXPECT_EQ(s.host_untangling_data.vertex_locks.size(), locks);
    EXPECT_NE(s.energy_ground_collision.get(), nullptr);

    // An object registered after a completed setup would never be simulated: refused,
    // nothing registered, and a further setup lays out the same objects.
    WorldData tri;
    tri.name = "tri";
    tri.load_mesh_from_arrays({{0, 2, 0}, {1, 2, 0}, {0, 2, 1}}, {{0, 1, 2}});
    EXPECT_EQ(runtime_error_of([&] { s.register_world_data(tri); }),
              "Cannot register 'tri' after init_solver(): register every object before calling init_solver().");
    EXPECT_EQ(s.registered_world_data.size(), 2u);
    s.init_solver();
    // Had the refused triangle slipped in, this total would be three higher.
    EXPECT_EQ(s.host_mesh_data.num_verts, first.num_verts);
}

TEST(SetupSequence, FailedSetupIsAnInputErrorAndTheProcessGoesOn) {
    struct Case {
        const char *what;
        // Registers the objects of the case. It must not throw itself, since the error is expected
        // from init_solver().
        std::function<void(NewtonSolver &)> scene;
        std::string message;
    };
    // The open mesh numbers fit a plane of 4 by 4 cells: 25 vertices, 40 grid edges + 16 diagonals
    // = 56 edges, and 16 border edges that belong to a single triangle.
    const std::vector<Case> cases = {
        {"open rigid",
         [](NewtonSolver &s) { s.register_world_data(mesh_object("quad_plane.obj", Material::MaterialType::Rigid, "q")); },
         "The solid mesh is not closed (rigid body 'q'): 16 of its 56 edges are not shared by exactly two triangles. "
         "A rigid body must be a closed surface: close the mesh, or simulate the object as cloth."},
        {"fixed index",
         [](NewtonSolver &s) {
             WorldData w = mesh_object("quad_plane.obj", Material::MaterialType::Cloth, "plane");
             // Valid indices run from 0 to 24, so 25 is the first one out of range. Selection and
             // registration accept it; setup reports it.
             w.select_fixed_points_by_indices({25}, 1.0f, {});
             s.register_world_data(w);
         },
         "Mesh 'plane' (sorted index 0): fixed point 0 references vertex 25, but the mesh has 25 vertices."},
        {"nothing registered", [](NewtonSolver &) {}, "No objects registered: register world data before init_solver()."},
    };
    for (const Case &c : cases) {
        NewtonSolver s;
        c.scene(s);
        // Without a device, init_solver() would stop at the device check and the scene error would
        // not be reached.
        s.create_device("", "");
        EXPECT_EQ(runtime_error_of([&] { s.init_solver(); }), c.message) << c.what;
        EXPECT_FALSE(s.init_solver_completed) << c.what;
        // Asking again gives the same answer rather than working on half-built records.
        EXPECT_EQ(runtime_error_of([&] { s.init_solver(); }), c.message) << c.what;
    }
    // A fresh solver in the same process, after three scenes that each failed twice: state left
    // behind outside the failed solvers would show up here.
    NewtonSolver good;
    register_box_and_cloth(good);
    good.create_device("", "");
    good.init_solver();
    EXPECT_TRUE(good.init_solver_completed);
}
