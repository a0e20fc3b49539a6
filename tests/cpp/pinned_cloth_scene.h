#pragma once
// The benchmark scene: a square cloth of 1 m side with n x n vertices (FEM membrane,
// dihedral bending), pinned at the two corners of one edge, 5 mm above the floor,
// optionally beside rows of small rigid cubes (affine bodies); set up on the CPU device
// with ground contact and CCD line search, without self-collision, frames of 10 ms, at
// most 8 Newton iterations and 200 CG steps per solve.
#include <memory>
#include <string>

#include "Application/scene_params.h"
#include "Application/world_data.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "tests/cpp/sim_test_scenes.h"

namespace tolv::testing {

// The benchmark cloth: FEM membrane of 1 mm, dihedral bending, 200 kg/m^3, contact
// distance 2 mm, friction 0.3.
inline Material::ClothMaterial bench_cloth_material() {
    Material::ClothMaterial mat;
    mat.thickness = 0.001f;
    mat.youngs_modulus = 1e5f;
    mat.poisson_ratio = 0.3f;
    mat.area_bending_stiffness = 0.05f;
    mat.density = 200.0f;
    mat.d_hat = 0.002f;
    mat.friction_mu = 0.3f;
    mat.stretch_model = Material::StretchModel::FEM_Membrane;
    mat.bending_model = Material::BendingModel::DihedralAngle;
    return mat;
}

// The benchmark step: floor at y = 0, frames of 10 ms, at most 8 Newton iterations and
// 200 CG steps per solve, one CCD bound for the scene, no energy line search, quiet logs.
inline void set_bench_step_params(SceneParams &p) {
    p.use_floor = true;
    p.floor = float3(0.0f);
    p.set_implicit_dt(0.01f);
    p.set_nonlinear_iter_count(8);
    p.set_pcg_iter_count(200);
    p.stiffness_collision = 1e8f;
    p.stiffness_dirichlet = 1e9f;
    p.contact_energy_type = 1;
    p.use_ccd_linesearch = true;
    p.use_global_ccd = true;
    p.use_energy_linesearch = false;
    p.print_pcg_info = false;
    p.print_collision_info = false;
}

inline std::unique_ptr<NewtonSolver> make_pinned_cloth_solver(uint32_t n, uint32_t cubes) {
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");
    Initializer::WorldData cloth =
        make_cloth_grid(n, 1.0f / float(n - 1), Material::StretchModel::FEM_Membrane, "cloth");
    cloth.translation = float3(0.0f, 0.005f, 0.0f);
    cloth.physics_material = bench_cloth_material();
    cloth.select_fixed_points_by_indices({0u, n - 1u}, 1e6f, Initializer::FixedInfo{});
    solver->register_world_data(cloth);
    for (uint32_t c = 0; c < cubes; ++c) {
        Initializer::WorldData cube = make_unit_cube(true, ("cube" + std::to_string(c)).c_str());
        cube.scale = float3(0.05f);
        cube.translation = float3(1.2f + 0.1f * float(c % 10), 0.01f, 0.1f * float(c / 10));
        solver->register_world_data(cube);
    }
    SceneParams &p = *solver->scene_params;
    p.use_self_collision = false;
    set_bench_step_params(p);
    solver->init_solver();
    return solver;
}

}  // namespace tolv::testing
