// The contact stage of the Newton iteration in a set-up solver (cloth and an affine box),
// fed with hand-built contact pairs: the device step's stage and the host step's stage
// (device assembly, and deterministic host assembly with consistent_solve) give the same
// system as a dense reference built from the pairs with the affine coefficients; the
// system energy reports the pairs' contact and friction energy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "contact_test_rig.h"
#include "sim_test_scenes.h"

using namespace tolv;
using namespace tolv::testing;
using nuvra::compute::Buffer;
using nuvra::compute::Stream;

namespace {

class NewtonContactStage : public ::testing::Test {
protected:
    void SetUp() override {
        Initializer::WorldData cloth = make_cloth_grid(5, 0.1f, Material::StretchModel::FEM_Membrane, "cloth");
        Initializer::WorldData cube = make_unit_cube(true, "box");
        cube.scale = float3(0.3f);
        cube.translation = float3(1.0f, 0.0f, 0.0f);
        s.register_world_data(cloth);
        s.register_world_data(cube);
        s.create_device("", "");
        s.scene_params->use_floor = false;  // the cloth and the box lie at the floor's height
        s.init_solver();
        ASSERT_TRUE(s.init_solver_completed);
        stream = s.device_resources.active_stream;
        const SimulationData<std::vector> &h = s.host_sim_data;
        scene.soft = h.num_verts_soft;
        scene.bodies = h.num_affine_bodies;
        scene.per_body = h.num_affine_bodies ? h.num_verts_rigid / h.num_affine_bodies : 0;
        scene.vert_to_body = h.vert_to_body;
        scene.rest = h.x_local_rest;
        set_state(h.x_rest, h.x_rest);
    }

    // The step state the stages and the energies read on the device, written in full (the
    // set-up leaves these device arrays unwritten until a step starts): vertex iterate x and
    // step start x0 at rest velocity; the DOF iterate and step start are the cloth DOFs at
    // the vertices and the box at rest, with the inertial target at the iterate.
    void set_state(const std::vector<float3> &x, const std::vector<float3> &x0) {
        SimulationData<std::vector> &h = s.host_sim_data;
        const uint soft = h.num_verts_soft;
        h.x_iter = x;
        h.x_step_start = x0;
        std::fill(h.v_iter.begin(), h.v_iter.end(), float3(0.0f));
        h.q_iter = h.q_rest;
        std::copy(x.begin(), x.begin() + soft, h.q_iter.begin());
        h.q_step_start = h.q_rest;
        std::copy(x0.begin(), x0.begin() + soft, h.q_step_start.begin());
        h.q_tilde = h.q_iter;
        SimulationData<Buffer> &d = s.sim_data;
        buffer_upload(*stream, h.x_iter, d.x_iter);
        buffer_upload(*stream, h.x_step_start, d.x_step_start);
        buffer_upload(*stream, h.v_iter, d.v_iter);
        buffer_upload(*stream, h.q_iter, d.q_iter);
        buffer_upload(*stream, h.q_step_start, d.q_step_start);
        buffer_upload(*stream, h.q_tilde, d.q_tilde);
    }

    // The pairs as the first-iteration list of a step (all of them friction pairs).
    void set_pairs(const std::vector<Pair> &pairs) {
        CollisionData<Buffer> &c = s.collision_data;
        CollisionData<std::vector> &hc = s.host_collision_data;
        const uint n = uint(pairs.size());
        if (c.narrow_phase_list.size() < n) {
            c.narrow_phase_list = s.device_resources.active_device->create_buffer<Pair>(2 * n);
            c.narrow_phase_list_indices = s.device_resources.active_device->create_buffer<uint2>(2 * n);
        }
        *stream << c.narrow_phase_list.view(0, n).copy_from(pairs.data());
        s.scene_params->current_nonlinear_iter = 0;
        s.data_pointers.narrow_phase_detector->reset_narrow_phase_count(*stream);
        s.data_pointers.narrow_phase_detector->reset_contact_assembly_counts(*stream);
        std::fill(hc.narrow_phase_collision_count.begin(), hc.narrow_phase_collision_count.end(), 0u);
        hc.narrow_phase_collision_count[0] = n;
        hc.narrow_phase_count_saved.assign(1, n);
        *stream << c.narrow_phase_collision_count.view(0, 1).copy_from(&n)
                << c.narrow_phase_count_saved.copy_from(hc.narrow_phase_count_saved.data())
                << nuvra::compute::synchronize();
    }

    void zero_system() {
        SimulationData<std::vector> &h = s.host_sim_data;
        std::fill(h.cg_b.begin(), h.cg_b.end(), float3(0.0f));
        std::fill(h.hessian_diag.begin(), h.hessian_diag.end(), float3x3{});
        buffer_upload(*stream, h.cg_b, s.sim_data.cg_b);
        buffer_upload(*stream, h.hessian_diag, s.sim_data.hessian_diag);
    }

    // The pairs after the stage (friction weights filled in).
    std::vector<Pair> stage_pairs() {
        const uint n = s.host_collision_data.narrow_phase_collision_count[0];
        std::vector<Pair> out(n);
        *stream << s.collision_data.narrow_phase_list.view(0, n).copy_to(out.data()) << nuvra::compute::synchronize();
        return out;
    }

    NewtonSolver s;
    Stream *stream = nullptr;
    ContactScene scene;
};

TEST_F(NewtonContactStage, DeviceAndHostStagesGiveTheDenseContactSystem) {
    std::mt19937 rng(91);
    std::vector<Pair> pairs = make_random_pairs(scene, 120, rng);
    for (Pair &p : pairs) p.vec3 = float4(0.0f);  // the first-iteration update writes them
    const uint dofs = scene.num_dofs();

    struct Run {
        const char *what;
        bool device_step, consistent;
    };
    for (const Run &run : {Run{"device step", true, false}, Run{"host step", false, false},
                           Run{"host step, consistent_solve", false, true}}) {
        SCOPED_TRACE(run.what);
        s.scene_params->consistent_solve = run.consistent;
        set_pairs(pairs);
        zero_system();
        nuvra::compute::Device &device = *s.device_resources.active_device;
        if (run.device_step) s.device_contact_stage(device, *stream);
        else s.host_contact_stage(device, *stream);

        // Friction weights of the first iteration: mu |k1| with mu the mean at vertices 0, 2.
        const std::vector<Pair> evaluated = stage_pairs();
        for (size_t i = 0; i < pairs.size(); ++i) {
            const uint v0 = pairs[i].indices[0] & kPairIndexMask, v2 = pairs[i].indices[2] & kPairIndexMask;
            const float mu = 0.5f * (s.host_sim_data.vert_friction_mu[v0] + s.host_sim_data.vert_friction_mu[v2]);
            EXPECT_FLOAT_EQ(evaluated[i].vec3[3], -mu * pairs[i].vec2[0]);
        }
        MatX A_ref;
        VecX b_ref;
        dense_contact_system(evaluated, scene, A_ref, b_ref);

        std::vector<float3> b;
        std::vector<float3x3> diag;
        const std::vector<MatrixTriplet3x3> &list = s.host_collision_data.sa_cgA_contact_offdiag_triplet;
        const uint count = s.host_collision_data.narrow_phase_collision_count[5];
        if (run.device_step) {
            b.resize(dofs);
            diag.resize(dofs);
            buffer_download(*stream, s.sim_data.cg_b, b, false);
            buffer_download(*stream, s.sim_data.hessian_diag, diag, true);
            s.data_pointers.narrow_phase_detector->download_contact_triplets(*stream);
        } else {
            b = s.host_sim_data.cg_b;
            diag = s.host_sim_data.hessian_diag;
            // The host step leaves the same system on the device too.
            std::vector<float3> device_b(dofs);
            buffer_download(*stream, s.sim_data.cg_b, device_b, true);
            EXPECT_LT((dense_from_vectors(device_b, dofs) - dense_from_vectors(b, dofs)).norm(), 1e-6 * b_ref.norm());
        }
        const uint walked = run.consistent ? count : contact_dispatch_size(count);
        const MatX A = dense_from_blocks(diag, list.data(), walked, dofs);
        EXPECT_LT(rel_error(A, A_ref), 1e-5);
        EXPECT_LT((dense_from_vectors(b, dofs) - b_ref).norm(), 1e-5 * b_ref.norm());

        // The solver's own products see the contact blocks.
        std::vector<float3> x(dofs, float3(0.0f)), y(dofs);
        for (uint d = 0; d < dofs; ++d) x[d] = float3(float(d % 5) - 2.0f, 0.5f, float(d % 2));
        SimulationData<std::vector> &h = s.host_sim_data;
        const std::vector<float3x3> saved_diag = h.hessian_diag;
        const std::vector<MatrixTriplet3x3> saved_offdiag = h.hessian_triplets;
        h.hessian_diag = diag;
        for (MatrixTriplet3x3 &t : h.hessian_triplets) std::fill(std::begin(t.values), std::end(t.values), 0.0f);
        s.host_spmv(*stream, x, y);
        h.hessian_diag = saved_diag;
        // Restored in place: the device record's triplets lie over this array.
        std::copy(saved_offdiag.begin(), saved_offdiag.end(), h.hessian_triplets.begin());
        const VecX y_ref = A_ref * dense_from_vectors(x, dofs);
        EXPECT_LT((dense_from_vectors(y, dofs) - y_ref).norm(), 1e-5 * y_ref.norm());
    }
}

TEST_F(NewtonContactStage, SystemEnergyAddsContactAndFrictionOfThePairs) {
    s.scene_params->use_floor = false;  // the cloth lies on the floor plane
    SimulationData<std::vector> &h = s.host_sim_data;
    const float thickness = h.vert_thickness[0] + h.vert_thickness[2];
    const float d_hat = 0.5f * (h.vert_d_hat[0] + h.vert_d_hat[2]);
    const double gap = 0.5 * d_hat;
    // Cloth vertex 0 lifted above the point 0.4 x1 + 0.3 x2 + 0.3 x3 of three cloth
    // vertices; since the step start it slid by 3e-4 along x.
    std::vector<float3> x = h.x_rest;
    const float3 point = x[1] * 0.4f + x[2] * 0.3f + x[3] * 0.3f;
    x[0] = point + float3(0.0f, float(thickness + gap), 0.0f);
    std::vector<float3> x0 = x;
    x0[0].x -= 3e-4f;
    set_state(x, x0);
    std::mt19937 rng(2);
    Pair p = make_pair(kPairTypeVF, uint4(0, 1, 2, 3), 0.4f, 0.3f, rng);
    p.vec1 = float4(0.0f, 1.0f, 0.0f, 0.7f);
    const double kappa = double(s.scene_params->stiffness_collision) * 0.7;
    const double friction_weight = p.vec3[3];
    const double slip = 3e-4;  // above the mollifier width
    for (uint type : {0u, 1u}) {
        SCOPED_TRACE(::testing::Message() << "contact energy type " << type);
        s.scene_params->contact_energy_type = type;
        s.scene_params->collect_iteration_debug = true;
        set_pairs({});
        const double without = s.compute_system_energy(*stream, 0.0f);
        set_pairs({p});
        const double with = s.compute_system_energy(*stream, 0.0f);
        // The barrier's thickness is the pair's, raised to its float floor.
        const float3 points[4] = {x[0], x[1], x[2], x[3]};
        const double g = double(thickness) + gap - double(floored_thickness(thickness, float_floor_of_points(points)));
        const double law = type == 0 ? 0.5 * kappa * (g - d_hat) * (g - d_hat)
                                     : -kappa * (g - d_hat) * (g - d_hat) * std::log(g / d_hat);
        const double friction = friction_weight * (slip - 1e-4 / 3);
        EXPECT_NEAR(with - without, law + friction, 2e-3 * (law + friction));
        EXPECT_EQ(s.scene_params->uint_stats["contact_energy_clamped_gap_count"], 0u);
    }
}

}  // namespace
