// The solver's Eigen solve of its own host system against a dense double-precision
// reference, and the floor-hold check of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Solver/SimulationSolver/newton_solver.h"
#include "log_capture.h"
#include "sim_test_scenes.h"
#include "test_support.h"

using namespace tolv;

namespace {

// A pinned cloth above the floor and a rotated rigid cube, set up on the CPU device.
void build_scene(NewtonSolver &s) {
    Initializer::WorldData cloth = tolv::testing::make_cloth_grid(5, 0.1f, Material::StretchModel::FEM_Membrane, "cloth");
    cloth.translation = float3(0.0f, 0.5f, 0.0f);
    cloth.select_fixed_points_by_indices({0, 4}, 1e6f, {});
    Initializer::WorldData cube = tolv::testing::make_unit_cube(true, "cube");
    cube.scale = float3(0.2f);
    cube.translation = float3(1.0f, 0.3f, 0.0f);
    cube.rotation = float3(0.3f, 0.2f, 0.1f);
    s.register_world_data(cloth);
    s.register_world_data(cube);
    s.create_device("", "");
    s.init_solver();
    ASSERT_TRUE(s.init_solver_completed);
    s.scene_params->use_self_collision = false;
    s.scene_params->print_pcg_info = false;
}

// The host system as a dense matrix: diagonal blocks and every live energy block, entry
// (m, c) of a block (stored column by column) at row 3 row + m, column 3 col + c.
Eigen::MatrixXd dense_system(const NewtonSolver &s) {
    const SimulationData<std::vector> &d = s.host_sim_data;
    const Eigen::Index n = 3 * Eigen::Index(d.num_dofs);
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    for (uint i = 0; i < d.num_dofs; ++i)
        for (int c = 0; c < 3; ++c)
            for (int m = 0; m < 3; ++m) a(3 * i + m, 3 * i + c) += d.hessian_diag[i][c][m];
    for (const MatrixTriplet3x3 &t : d.hessian_triplets) {
        if (!(t.header[2] & kTripletLive)) continue;
        for (int c = 0; c < 3; ++c)
            for (int m = 0; m < 3; ++m) a(3 * t.header[0] + m, 3 * t.header[1] + c) += t.values[3 * c + m];
    }
    return a;
}

}  // namespace

// After a frame the host records hold the last iteration's system; eigen_solve solves
// it as a dense LDLT in double precision does, and logs its residual line even with
// print_pcg_info off.
TEST(NewtonEigenSolve, SolvesTheAssembledSystemLikeADenseReference) {
    NewtonSolver s;
    build_scene(s);
    s.scene_params->nonlinear_iter_count = 1;
    s.physics_step_CPU();
    const SimulationData<std::vector> &d = s.host_sim_data;
    const Eigen::MatrixXd a = dense_system(s);
    ASSERT_LT((a - a.transpose()).cwiseAbs().maxCoeff(), 1e-3 * a.cwiseAbs().maxCoeff());  // symmetric
    Eigen::VectorXd b(3 * d.num_dofs);
    for (uint i = 0; i < d.num_dofs; ++i)
        for (int k = 0; k < 3; ++k) b[3 * i + k] = d.cg_b[i][k];
    ASSERT_GT(b.norm(), 0.0);
    const Eigen::VectorXd exact = a.ldlt().solve(b);

    s.host_sim_data.cg_x.assign(d.num_dofs, float3(7.0f));
    tolv::testing::LogCapture log;
    s.eigen_solve();
    Eigen::VectorXd x(3 * d.num_dofs);
    for (uint i = 0; i < d.num_dofs; ++i)
        for (int k = 0; k < 3; ++k) x[3 * i + k] = d.cg_x[i][k];
    EXPECT_LT((x - exact).norm(), 1e-3 * exact.norm());
    const auto info = log.at(spdlog::level::info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind("  In newton iter  0, EigenSolve error = ", 0), 0u) << info[0];

    // A zero right-hand side gives a zero solution; a non-finite one is refused.
    s.host_sim_data.cg_b.assign(d.num_dofs, float3(0.0f));
    s.eigen_solve();
    for (const float3 &v : d.cg_x) EXPECT_EQ(v, float3(0.0f));
    s.host_sim_data.cg_b[3].y = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(tolv::test::runtime_error_of([&] { s.eigen_solve(); }).rfind("cgX exist NAN/INF value : ", 0), 0u);
}

// A cloth pinned along two edges, one edge's targets moved 1 cm up: the first Newton
// direction of the frame against the dense solve of its own system. Without the pinned
// rows solved first, the first solve stops after one step that moves only the pins (the
// pins' pull is nearly all of the gradient) and the rest of the cloth stays put.
constexpr uint kPinnedGrid = 8;

uint build_pinned_strip(NewtonSolver &s) {
    const uint n = kPinnedGrid;
    Initializer::WorldData cloth = tolv::testing::make_cloth_grid(n, 0.05f, Material::StretchModel::FEM_Membrane, "cloth");
    cloth.translation = float3(0.0f, 0.5f, 0.0f);
    std::vector<uint> pins;
    for (uint j = 0; j < n; ++j) pins.insert(pins.end(), {j * n, j * n + n - 1});
    cloth.select_fixed_points_by_indices(pins, 1e6f, {});
    const uint id = s.register_world_data(cloth);
    s.create_device("", "");
    s.init_solver();
    return id;
}

void move_pinned_edge(NewtonSolver &s, uint id) {
    for (uint j = 0; j < kPinnedGrid; ++j) {
        const uint v = j * kPinnedGrid + kPinnedGrid - 1;
        s.update_pinned_vertex_target(id, v, s.host_sim_data.x[v] + float3(0.0f, 0.01f, 0.0f));
    }
}

void first_direction_of_moved_pins(bool device) {
    // The device path keeps its system on the device: a host step from the same start is
    // the reference for both paths.
    NewtonSolver s, ref;
    const uint id = build_pinned_strip(s);
    ASSERT_EQ(build_pinned_strip(ref), id);
    ASSERT_TRUE(s.init_solver_completed && ref.init_solver_completed);
    SceneParams &p = *s.scene_params;  // shared by both solvers
    p.use_self_collision = false;
    p.print_pcg_info = false;
    p.nonlinear_iter_count = 1;  // the frame's first iteration alone
    move_pinned_edge(s, id);
    move_pinned_edge(ref, id);
    if (device) s.physics_step_GPU();
    else s.physics_step_CPU();
    ref.physics_step_CPU();

    const Eigen::MatrixXd a = dense_system(ref);
    const SimulationData<std::vector> &r = ref.host_sim_data, &d = s.host_sim_data;
    Eigen::VectorXd b(3 * r.num_dofs);
    for (uint i = 0; i < r.num_dofs; ++i)
        for (int k = 0; k < 3; ++k) b[3 * i + k] = r.cg_b[i][k];
    const Eigen::VectorXd exact = a.ldlt().solve(b);
    double err = 0.0, norm = 0.0, pinned_err = 0.0;
    for (uint i = 0; i < d.num_dofs; ++i)
        for (int k = 0; k < 3; ++k) {
            const double e = double(d.q_direction[i][k]) - exact[3 * i + k];
            if (d.dof_is_fixed[i]) {
                pinned_err = std::max(pinned_err, std::abs(e));
            } else {
                err += e * e;
                norm += exact[3 * i + k] * exact[3 * i + k];
            }
        }
    const char *path = device ? "device" : "host";
    // The free cloth follows the pins: its part of the direction is millimetres.
    ASSERT_GT(std::sqrt(norm), 1e-3);
    EXPECT_LT(std::sqrt(err), 0.05 * std::sqrt(norm)) << path << " path";
    EXPECT_LT(pinned_err, 1e-4) << path << " path";
}

TEST(NewtonFirstSolve, MovedPinsCarryTheClothInTheFirstDirectionOnTheHost) { first_direction_of_moved_pins(false); }
TEST(NewtonFirstSolve, MovedPinsCarryTheClothInTheFirstDirectionOnTheDevice) { first_direction_of_moved_pins(true); }

// Inside a frame: a free vertex whose iteration starts inside the floor band and whose
// direction heads down would get a bound of 0; the check names it. Fixed vertices,
// vertices above the band and moves up pass.
TEST(NewtonFloorHold, AFreeVertexHeldInTheBandFailsTheFrame) {
    NewtonSolver s;
    build_scene(s);
    SceneParams &p = *s.scene_params;
    p.use_floor = true;
    p.use_ccd_linesearch = true;
    SimulationData<std::vector> &d = s.host_sim_data;
    d.x_iter_start = d.x;
    d.x_direction.assign(d.num_verts, float3(0.0f, -0.1f, 0.0f));
    EXPECT_NO_THROW(s.require_no_vertex_held_by_floor());

    const uint free_vertex = 7, pinned_vertex = 0;
    ASSERT_EQ(s.host_mesh_data.sa_is_fixed[pinned_vertex], 1u);
    d.x_iter_start[pinned_vertex].y = p.floor.y;
    EXPECT_NO_THROW(s.require_no_vertex_held_by_floor());
    d.x_iter_start[free_vertex].y = p.floor.y + d.vert_thickness[free_vertex];  // at the band's top
    EXPECT_NE(tolv::test::runtime_error_of([&] { s.require_no_vertex_held_by_floor(); })
                  .find("vertex 7 of object 'cloth' (registration id 0) is held in the floor band"),
              std::string::npos);
    d.x_direction[free_vertex] = float3(0.0f, 0.1f, 0.0f);  // moving up is free
    EXPECT_NO_THROW(s.require_no_vertex_held_by_floor());
    d.x_direction[free_vertex] = float3(0.1f, -0.1f, 0.0f);
    p.use_ccd_linesearch = false;  // no bound, nothing held
    EXPECT_NO_THROW(s.require_no_vertex_held_by_floor());
}
