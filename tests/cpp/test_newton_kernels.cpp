// The Newton solver's own kernels against their host twins and against direct
// references, on a small scene (a pinned cloth grid and a rotated rigid cube) set up
// through init_solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "sim_test_scenes.h"

using namespace tolv;
using nuvra::compute::Buffer;
using nuvra::compute::Stream;

namespace {

// Deterministic values in [lo, hi).
struct Lcg {
    // The whole generator state. Unsigned 64-bit overflow wraps, which is the modulus of the
    // recurrence, so one seed gives one sequence on every platform.
    uint64_t s;
    float next(float lo = -1.0f, float hi = 1.0f) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The top 24 bits give a fraction in [0, 1) that a float holds exactly; the low bits of
        // such a generator repeat with short periods and are dropped. With the default range, s >>
        // 40 equal to 2^23 gives the fraction 0.5 and the result -1 + 2 * 0.5 = 0.
        return lo + (hi - lo) * float(double(s >> 40) / double(1ull << 24));
    }
    float3 next3(float lo = -1.0f, float hi = 1.0f) { return float3(next(lo, hi), next(lo, hi), next(lo, hi)); }
    // Uses up 3 n draws, so adding, removing or reordering a call changes the values of whatever
    // is drawn after it in the same test.
    std::vector<float3> vec(size_t n, float lo = -1.0f, float hi = 1.0f) {
        std::vector<float3> v(n);
        for (float3 &e : v) e = next3(lo, hi);
        return v;
    }
};

// Compares the three floats as 12 raw bytes. This is stricter than ==, since 0.0 and -0.0 differ,
// and it also lets two NaNs with the same bits match, which == would reject.
bool same_bits(const float3 &a, const float3 &b) { return std::memcmp(&a, &b, 12) == 0; }

// The copy is queued on the stream, so the wait has to come before h is returned; otherwise the
// caller could read the vector before the copy has filled it.
template <typename T> std::vector<T> download(Stream &stream, const Buffer<T> &b) {
    std::vector<T> h(b.size());
    stream << b.copy_to(h.data()) << nuvra::compute::synchronize();
    return h;
}

// Stops at the first differing entry and prints both values. The assertions return from this
// helper alone: the calling test is marked as failed but runs on.
void expect_same_bits(const std::vector<float3> &a, const std::vector<float3> &b, const char *what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_TRUE(same_bits(a[i], b[i])) << what << " differs at " << i << ": " << a[i].x << "," << a[i].y << ","
                                           << a[i].z << " vs " << b[i].x << "," << b[i].y << "," << b[i].z;
}

// The expected values are doubles, so a reference computed in double is compared without first
// being rounded to float. The tolerance is absolute and applies to each component separately.
void expect_near3(const float3 &a, double x, double y, double z, double tol, const std::string &what) {
    EXPECT_NEAR(a.x, x, tol) << what;
    EXPECT_NEAR(a.y, y, tol) << what;
    EXPECT_NEAR(a.z, z, tol) << what;
}

// Fixture that sets up one solver and keeps its host and device records in step. A typical test
// writes the same input to both through put, runs a kernel on the stream and the matching host
// method, compares the two bit by bit, and then checks the host result against a reference in
// double. The tests rely on a fixed numbering: DOFs and vertices 0 to 35 are the cloth, DOFs 36 to
// 39 the cube, vertices 36 to 43 its corners.
class NewtonKernels : public ::testing::Test {
protected:
    void SetUp() override {
        Initializer::WorldData cloth = tolv::testing::make_cloth_grid(6, 0.1f, Material::StretchModel::FEM_Membrane, "cloth");
        // Pins the two ends of the first row of six vertices. Tests name vertices 0 and 5 as the
        // fixed ones, so another choice here has to be repeated there.
        cloth.select_fixed_points_by_indices({0, 5}, 1e6f, {});
        Initializer::WorldData cube = tolv::testing::make_unit_cube(true, "cube");
        cube.translation = float3(2.0f, 0.5f, 0.0f);
        cube.rotation = float3(0.3f, 0.2f, 0.1f);
        s.scene_params->use_floor = false;  // the cloth lies at the floor's height
        s.register_world_data(cloth);
        s.register_world_data(cube);
        s.create_device("", "");
        s.init_solver();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // solver that did not finish its setup.
        ASSERT_TRUE(s.init_solver_completed);
        stream = s.device_resources.active_stream;
        nd = s.host_sim_data.num_dofs;
        nv = s.host_sim_data.num_verts;
        // The counts behind the literals in the tests: 6 x 6 = 36 cloth vertices with one DOF
        // each, and one cube with 8 vertices but 4 DOFs (a translation and three columns), so 36 +
        // 4 = 40 DOFs and 36 + 8 = 44 vertices.
        ASSERT_EQ(s.host_sim_data.num_verts_soft, 36u);
        ASSERT_EQ(s.host_sim_data.num_affine_bodies, 1u);
        ASSERT_EQ(nd, 40u);
        ASSERT_EQ(nv, 44u);
    }

    // Writes the host array and uploads it.
    template <typename T> void put(std::vector<T> &host, Buffer<T> &device, const std::vector<T> &values) {
        // The new values must have the size the solver allocated, because the assignment below
        // would otherwise resize the host array and part it from its device buffer.
        ASSERT_EQ(host.size(), values.size());
        host = values;
        buffer_upload(*stream, host, device);
    }

    // Writes and uploads the start and direction arrays of a step.
    void put_step_state(const std::vector<float3> &q0, const std::vector<float3> &dq, const std::vector<float3> &x0,
                        const std::vector<float3> &dx) {
        // The x arrays are taken as given and not checked against the map of the q arrays. A test
        // that needs a consistent state has to compute x0 and dx with host_dof_to_positions first.
        auto &h = s.host_sim_data;
        auto &d = s.sim_data;
        put(h.q_iter_start, d.q_iter_start, q0);
        put(h.q_direction, d.q_direction, dq);
        put(h.x_iter_start, d.x_iter_start, x0);
        put(h.x_direction, d.x_direction, dx);
    }

    // Random start and direction arrays, drawn in a fixed order.
    void put_random_step_state() {
        // The vertex arrays are drawn independently of the DOFs, so x0 is not the map of q0. A
        // step that advanced the vertices from x_iter_start would therefore give other positions
        // than the map of the stepped DOFs, and the tests would see it.
        const std::vector<float3> q0 = rng.vec(nd), dq = rng.vec(nd), x0 = rng.vec(nv), dx = rng.vec(nv);
        put_step_state(q0, dq, x0, dx);
    }

    // x = q[k] + r.x q[k+1] + r.y q[k+2] + r.z q[k+3] in double, or the copy for a soft vertex.
    std::array<double, 3> affine_reference(const std::vector<float3> &q, uint v) const {
        const VertexToDofMap m = s.host_sim_data.vert_to_dof[v];
        // For a soft vertex this is its own DOF. For a body vertex it is the body's first DOF, the
        // translation, with the three columns in the next three slots: each cube vertex has k = 36
        // and reads q[36] to q[39].
        const uint k = m.dof();
        std::array<double, 3> out{};
        for (int c = 0; c < 3; ++c) {
            if (!m.is_affine()) {
                out[c] = q[k][c];
                continue;
            }
            const float3 r = s.host_sim_data.x_local_rest[v];
            // With r = (0.5, -0.5, 0.5) this is q[k] + 0.5 q[k+1] - 0.5 q[k+2] + 0.5 q[k+3]. The
            // casts make each product a double, so the reference carries no float rounding of its
            // own.
            out[c] = double(q[k][c]) + double(r.x) * q[k + 1][c] + double(r.y) * q[k + 2][c] + double(r.z) * q[k + 3][c];
        }
        return out;
    }

    NewtonSolver s;
    // Borrowed from the solver's device resources in SetUp and null until then; the fixture does
    // not own it.
    Stream *stream = nullptr;
    uint nd = 0, nv = 0;
    // GoogleTest builds a new fixture for each test, so each one starts from this seed and a
    // failure repeats with the same numbers, whichever tests ran before.
    Lcg rng{12345};
};

// The rule checked is q_tilde = base + h (v + h g), where the two mode flags choose the base and
// drop the velocity, and the kind of DOF decides whether gravity acts.
TEST_F(NewtonKernels, PredictionMatchesHostAndRuleInEveryMode) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    put(h.q_rest, d.q_rest, rng.vec(nd));
    put(h.q_step_start, d.q_step_start, rng.vec(nd));
    put(h.q_v_iter, d.q_v_iter, rng.vec(nd));
    SceneParams &p = *s.scene_params;
    p.implicit_dt = 0.02f;
    p.num_substep = 2;
    p.gravity = float3(0.5f, -9.8f, 1.5f);
    // The substep length the kernel gets: 0.02 / 2 = 0.01. Passing the full implicit_dt would
    // double the velocity term and quadruple the gravity term.
    const double hh = 0.01;

    struct Mode {
        bool quasi, stat;
    };
    for (const Mode mode : {Mode{false, false}, Mode{true, false}, Mode{false, true}, Mode{true, true}}) {
        p.use_quasi_static_mode = mode.quasi;
        p.use_static_mode = mode.stat;
        *stream << s.predict_position_kernel(float(p.implicit_dt / float(p.num_substep)), p.gravity, mode.quasi, mode.stat)
                       .dispatch(nd);
        // Fetched before the host method runs, so that the device result is kept in a vector of
        // its own when q_tilde is written again.
        const std::vector<float3> device = download(*stream, d.q_tilde);
        s.host_predict_position();
        expect_same_bits(device, h.q_tilde, "q_tilde");

        for (uint i = 0; i < nd; ++i) {
            const DofProperty prop = h.dof_property[i];
            // Soft DOFs are the first 36; 0 and 5 are pinned; DOF 36 is the cube's translation.
            const bool fixed = i == 0 || i == 5;
            // DOFs 37 to 39 are the columns of the cube's affine map. Gravity moves the
            // translation in DOF 36 and must leave the columns alone, or it would deform the body.
            const bool column = i > 36;
            ASSERT_EQ(prop.is_fixed(), fixed) << i;
            const bool gravity = !fixed && !column;
            // The static flag decides the base even when both flags are set; quasi-static mode
            // alone still starts from the step's start.
            const float3 base = mode.stat ? h.q_rest[i] : h.q_step_start[i];
            for (int c = 0; c < 3; ++c) {
                // For a free DOF at rest the y part is 0.01 * -9.8 = -0.098, which moves it by
                // 0.01 * -0.098 = -0.00098. A fixed DOF loses gravity here but keeps its velocity
                // term in the next line.
                double a = gravity ? hh * p.gravity[c] : 0.0;
                if (!mode.quasi && !mode.stat) a += h.q_v_iter[i][c];
                EXPECT_NEAR(h.q_tilde[i][c], base[c] + hh * a, 1e-5) << "dof " << i << " mode " << mode.quasi << mode.stat;
            }
        }
    }
}

TEST_F(NewtonKernels, VelocityUpdateMatchesHostAndRule) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    SceneParams &p = *s.scene_params;
    p.implicit_dt = 0.02f;
    p.num_substep = 1;
    // A rate of 0 gives the factor 1, the plain difference quotient; a rate of 2 over 0.02 s gives
    // exp(-0.04), about 0.961.
    for (const float damping : {0.0f, 2.0f}) {
        for (const bool fix_scene : {false, true}) {
            // Fresh arrays for each case, because the update writes to all three in place and the
            // next case would otherwise start from its results.
            const std::vector<float3> start = rng.vec(nd), iterate = rng.vec(nd), vel = rng.vec(nd);
            put(h.q_step_start, d.q_step_start, start);
            put(h.q_iter, d.q_iter, iterate);
            put(h.q_v_iter, d.q_v_iter, vel);
            p.damping_rate = damping;
            p.fix_scene = fix_scene;
            *stream << s.update_velocity_kernel(0.02f, fix_scene, damping).dispatch(nd);
            s.host_update_velocity();
            expect_same_bits(download(*stream, d.q_v_iter), h.q_v_iter, "q_v");
            expect_same_bits(download(*stream, d.q_iter), h.q_iter, "q");
            expect_same_bits(download(*stream, d.q_step_start), h.q_step_start, "q_step_start");
            for (uint i = 0; i < nd; ++i) {
                // A fixed scene takes the iterate back to the step's start and leaves the velocity
                // as it was. These are plain copies, so bits are compared and no tolerance is
                // allowed.
                if (fix_scene) {
                    EXPECT_TRUE(same_bits(h.q_iter[i], start[i]));
                    EXPECT_TRUE(same_bits(h.q_v_iter[i], vel[i]));
                    EXPECT_TRUE(same_bits(h.q_step_start[i], start[i]));
                    continue;
                }
                // The accepted iterate becomes the start of the next step. The velocity has to be
                // taken from the old start before it is overwritten; in the other order the
                // difference would be zero.
                EXPECT_TRUE(same_bits(h.q_step_start[i], iterate[i]));
                // The velocity tolerance below is wider than for positions because dividing by
                // 0.02 multiplies rounding errors by 50, and the values reach about 100.
                const double f = std::exp(-double(damping) * 0.02);
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(h.q_v_iter[i][c], (double(iterate[i][c]) - start[i][c]) / 0.02 * f, 1e-3) << i;
            }
        }
    }
}

TEST_F(NewtonKernels, PositionsFromDofsFollowTheAffineMap) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    // The rest DOFs carry the body-frame positions to the rest positions.
    std::vector<float3> x_rest(nv);
    // Checks x_local_rest and q_rest as a pair: the local positions mean something only together
    // with the rest DOFs that map them back.
    s.host_dof_to_positions(h.q_rest, x_rest);
    for (uint v = 0; v < nv; ++v) expect_near3(x_rest[v], h.x_rest[v].x, h.x_rest[v].y, h.x_rest[v].z, 1e-5, "rest");

    // Arbitrary DOFs: device and host agree bitwise and match the map in double.
    const std::vector<float3> q = rng.vec(nd, -2.0f, 2.0f);
    // The direction arrays serve as plain storage here. The map is linear in q and does not care
    // whether its input is a position or a direction.
    put(h.q_direction, d.q_direction, q);
    s.device_dof_to_positions(*stream, d.q_direction.view(), d.x_direction.view());
    const std::vector<float3> device = download(*stream, d.x_direction);
    std::vector<float3> host(nv);
    s.host_dof_to_positions(q, host);
    expect_same_bits(device, host, "x from q");
    for (uint v = 0; v < nv; ++v) {
        const auto ref = affine_reference(q, v);
        expect_near3(host[v], ref[0], ref[1], ref[2], 1e-5, "vertex " + std::to_string(v));
        // The single-vertex form must agree with the array form to the last bit, so that callers
        // can mix the two without moving a vertex.
        EXPECT_TRUE(same_bits(NewtonSolver::vertex_value_from_dofs(h.vert_to_dof, h.x_local_rest, q, v), host[v]));
    }
    // Soft vertices are plain copies.
    for (uint v = 0; v < 36; ++v) EXPECT_TRUE(same_bits(host[v], q[v]));
}

TEST_F(NewtonKernels, UniformStepMatchesReferenceOnBothPaths) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    put_random_step_state();
    // Both ends of the allowed range and a fraction that binary floats cannot hold exactly, so
    // that rounding differences between the two paths can show.
    for (const float alpha : {0.0f, 0.37f, 1.0f}) {
        s.device_apply_step(*stream, alpha);
        s.host_apply_step(alpha);
        expect_same_bits(download(*stream, d.q_iter), h.q_iter, "q");
        expect_same_bits(download(*stream, d.x_iter), h.x_iter, "x");
        for (uint k = 0; k < nd; ++k) {
            // A step of zero must return the start bit for bit; the tolerance used below would let
            // a small drift through.
            if (alpha == 0.0f) {
                EXPECT_TRUE(same_bits(h.q_iter[k], h.q_iter_start[k]));
            }
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(h.q_iter[k][c], double(h.q_iter_start[k][c]) + alpha * double(h.q_direction[k][c]), 1e-6);
        }
        // The vertices are the map of the stepped DOFs.
        std::vector<float3> mapped(nv);
        // x_iter must come from mapping the new q_iter. The start vertices are random here, so
        // adding alpha times x_direction to them would fail this comparison.
        s.host_dof_to_positions(h.q_iter, mapped);
        expect_same_bits(h.x_iter, mapped, "x from the stepped q");
    }
}

// A frame's Newton iterations step a rotating body many times; its vertices must stay on
// the map of its DOFs, which is where the next frame starts them. Stepped on their own
// they drifted from it by the rounding of each step (3.6e-7 m over a capped frame of the
// squeezed boxes), and the next frame moved them by that drift without a step bound.
TEST_F(NewtonKernels, StepsKeepBodyVerticesOnTheMapOfTheirDofs) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    // Starts from the rest DOFs with x as their map, so the first iteration already has the
    // property the test checks at the end.
    std::vector<float3> q = h.q_rest, x(nv);
    s.host_dof_to_positions(q, x);
    for (int iteration = 0; iteration < 50; ++iteration) {
        std::vector<float3> dq = rng.vec(nd, -0.02f, 0.02f), dx(nv);
        s.host_dof_to_positions(dq, dx);
        put_step_state(q, dq, x, dx);
        // Cycles through 0.30 to 0.36. Such lengths round in nearly every step, which gives a
        // vertex path of its own 50 chances to leave the map.
        const float alpha = 0.3f + 0.01f * float(iteration % 7);
        s.device_apply_step(*stream, alpha);
        s.host_apply_step(alpha);
        // The next iteration starts where this one ended, as device_start_iteration_state does.
        q = download(*stream, d.q_iter);
        expect_same_bits(q, h.q_iter, "q");
        x = download(*stream, d.x_iter);
        expect_same_bits(x, h.x_iter, "x");
    }
    // Bits are compared, not distances: a drift far below a usual tolerance would still be motion
    // that the next frame applies unseen.
    std::vector<float3> mapped(nv);
    s.host_dof_to_positions(q, mapped);
    expect_same_bits(x, mapped, "x after 50 steps against the map of q");
}

TEST_F(NewtonKernels, PerElementStepUsesEachElementsOwnBound) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    // A consistent state: vertex arrays are the map of the DOF arrays.
    const std::vector<float3> q0 = rng.vec(nd), dq = rng.vec(nd);
    std::vector<float3> x0(nv), dx(nv);
    s.host_dof_to_positions(q0, x0);
    s.host_dof_to_positions(dq, dx);
    put_step_state(q0, dq, x0, dx);

    // A bound of 1 is a full step. DOF 3 goes half way, DOF 7 stays in place, and the others not
    // listed below move freely.
    std::vector<float> toi(nd, 1.0f);
    toi[3] = 0.5f;
    toi[7] = 0.0f;
    toi[36] = 0.25f;  // the cube's first DOF
    toi[37] = 0.9f;   // other body slots are never read
    toi[38] = 0.1f;
    Buffer<float> &dev_toi = s.collision_data.toi_per_dof;
    ASSERT_EQ(dev_toi.size(), nd);
    *stream << dev_toi.copy_from(toi.data());
    s.device_apply_step_per_element(*stream, dev_toi);
    s.host_apply_step_per_element(toi);
    expect_same_bits(download(*stream, d.q_iter), h.q_iter, "q");
    expect_same_bits(download(*stream, d.x_iter), h.x_iter, "x");

    // The whole body moves by the bound in its first slot, 0.25. Separate lengths for the
    // translation and the columns would bend its path away from the straight one the bound was
    // computed for.
    auto expected_length = [&](uint dof) { return dof >= 36 ? 0.25f : toi[dof]; };
    for (uint k = 0; k < nd; ++k)
        EXPECT_TRUE(same_bits(h.q_iter[k], q0[k] + expected_length(k) * dq[k])) << "dof " << k;
    // Holds bit for bit because x0 is a plain copy of q0 for a soft vertex, so stepping the vertex
    // and copying the stepped DOF are the same arithmetic.
    for (uint v = 0; v < 36; ++v) EXPECT_TRUE(same_bits(h.x_iter[v], x0[v] + expected_length(v) * dx[v])) << "vertex " << v;
    EXPECT_TRUE(same_bits(h.x_iter[7], x0[7]));
    // The body's vertices are the affine map of its new DOFs, within rounding of its step.
    std::vector<float3> mapped(nv);
    s.host_dof_to_positions(h.q_iter, mapped);
    expect_same_bits(h.x_iter, mapped, "x from the stepped q");
    // Body vertices get a tolerance here: mapping the stepped DOFs and stepping the mapped
    // vertices are equal in exact arithmetic but round differently.
    for (uint v = 36; v < nv; ++v)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(h.x_iter[v][c], x0[v][c] + 0.25 * double(dx[v][c]), 1e-5);
}

TEST_F(NewtonKernels, DeviceStepKeepsElementsWithAnUnusableBoundInPlace) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    put_random_step_state();
    std::vector<float> toi(nd, 1.0f);
    // One bound that is not a number and, on the next line, one above 1. Neither is a usable step
    // length: a NaN would spread into the positions, and 1.5 would go past the end of the
    // direction.
    toi[4] = std::numeric_limits<float>::quiet_NaN();
    toi[36] = 1.5f;
    Buffer<float> &dev_toi = s.collision_data.toi_per_dof;
    *stream << dev_toi.copy_from(toi.data());
    // The counter runs on across dispatches, so the test looks at its growth. It is read again
    // after the downloads, which wait for the step to finish.
    const uint64_t asserts = nuvra::compute::device_assert_count();
    s.device_apply_step_per_element(*stream, dev_toi);
    const std::vector<float3> q = download(*stream, d.q_iter), x = download(*stream, d.x_iter);
    EXPECT_EQ(nuvra::compute::device_assert_count() - asserts, 1u /*dof 4*/ + 4 /*the body's DOFs*/);
    for (uint k = 0; k < nd; ++k) {
        // The bound in slot 36 speaks for the whole body, so DOFs 36 to 39 all stay although slots
        // 37 to 39 hold a valid 1. The remaining DOFs take their full step.
        const bool held = k == 4 || k >= 36;
        EXPECT_TRUE(same_bits(q[k], held ? h.q_iter_start[k] : h.q_iter_start[k] + h.q_direction[k])) << k;
        EXPECT_FALSE(is_nan_float3(q[k]));
    }
    // The vertices follow the DOFs, the held ones included.
    std::vector<float3> mapped(nv);
    s.host_dof_to_positions(q, mapped);
    expect_same_bits(x, mapped, "x from q");
}

TEST_F(NewtonKernels, FloorTimeOfImpactMatchesBruteForce) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    CollisionData<std::vector> &hc = s.host_collision_data;
    Buffer<float> &dev_toi = s.collision_data.toi_per_dof;
    // Start positions above the floor at 0.2, trial positions spread around it.
    std::vector<float3> start(nv), end(nv);
    // Starts lie between 0.25 and 0.7, ends between -0.1 and 0.5, so some paths cross the floor at
    // 0.2 and others do not. x and z stay the same, which leaves height as the only motion.
    for (uint v = 0; v < nv; ++v) {
        start[v] = float3(rng.next(), 0.2f + rng.next(0.05f, 0.5f), rng.next());
        end[v] = float3(start[v].x, 0.2f + rng.next(-0.3f, 0.3f), start[v].z);
    }
    put(h.x_iter_start, d.x_iter_start, start);
    put(h.x_iter, d.x_iter, end);
    const std::vector<float> offset = download(*stream, d.vert_thickness);
    const std::vector<uint> fixed = download(*stream, s.mesh_data.sa_is_fixed);
    ASSERT_EQ(fixed[0], 1u);

    // In the global form every vertex lowers slot 0; otherwise each lowers the slot of its own
    // DOF.
    for (const bool global : {false, true}) {
        for (const bool use_floor : {true, false}) {
            *stream << s.fill_float_kernel(dev_toi.view(), 1.0f).dispatch(nd)
                    << s.ground_ccd_kernel(0.2f, use_floor, global).dispatch(nv);
            const std::vector<float> got = download(*stream, dev_toi);
            std::vector<double> want(nd, 1.0);
            uint lowered = 0;
            if (use_floor)
                for (uint v = 0; v < nv; ++v) {
                    // Fixed vertices take no bound, nor does a vertex whose end, less its
                    // thickness, is still at or above the floor. The latter leaves its slot at 1.
                    if (fixed[v] != 0 || !(end[v].y - offset[v] < 0.2f)) continue;
                    // The share of the path after which the lower side of the vertex meets the
                    // floor. From 0.5 to 0.1 with an offset of 0.01 it is (0.49 - 0.2) / 0.4 =
                    // 0.725; the offset cancels in the denominator.
                    const double t = (double(start[v].y - offset[v]) - 0.2) / (double(start[v].y) - end[v].y);
                    const uint slot = global ? 0 : h.vert_to_dof[v].dof();
                    // The eight cube vertices share slot 36, and in the global form all vertices
                    // share slot 0, so the earliest contact has to win whatever the order of
                    // writes.
                    want[slot] = std::min(want[slot], t);
                    ++lowered;
                }
            if (use_floor) {
                // Makes sure that the random paths really hit the floor; without hits the
                // comparison below would pass on an array of ones.
                EXPECT_GT(lowered, 3u);
            }
            for (uint k = 0; k < nd; ++k) EXPECT_NEAR(got[k], want[k], 1e-5) << "slot " << k << " global " << global;
            if (global) {
                // The other slots must keep the 1 they were filled with, exactly, as a reader of
                // slot 0 alone would not notice stray writes.
                for (uint k = 1; k < nd; ++k) EXPECT_EQ(got[k], 1.0f);
            }
        }
    }

    // Scaling keeps exactly 1 and 0 and scales everything else.
    std::vector<float> vals(nd);
    // Mixes the two special values with others from -0.2 to 0.4: k = 5 gives 0.1 * 5 - 0.2 = 0.3,
    // which is scaled to 0.27.
    for (uint k = 0; k < nd; ++k) vals[k] = k % 3 == 0 ? 1.0f : (k % 3 == 1 ? 0.0f : 0.1f * float(k % 7) - 0.2f);
    *stream << dev_toi.copy_from(vals.data()) << s.scale_toi_kernel(dev_toi.view(), 0.9f).dispatch(nd);
    const std::vector<float> scaled = download(*stream, dev_toi);
    // A bound of exactly 1 means nothing was hit, so shrinking it would shorten steps that are
    // free. The comparison is exact, which requires the kernel to do the same single float
    // product.
    for (uint k = 0; k < nd; ++k) EXPECT_EQ(scaled[k], vals[k] == 1.0f ? 1.0f : 0.9f * vals[k]) << k;
    (void)hc;
}

TEST_F(NewtonKernels, ResetsRestoreLayoutAndZeroTheSystem) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    const uint nt = uint(h.hessian_triplets.size());
    ASSERT_GT(nt, 0u);
    // Corrupt every record (header and block), reset on the device and copy the result,
    // then corrupt again and reset on the host: the two records may share the triplets.
    std::vector<MatrixTriplet3x3> junk(nt);
    for (uint i = 0; i < nt; ++i) {
        // The index makes each header different, so a record that was skipped or restored from the
        // wrong slot cannot look right by chance.
        for (uint &w : junk[i].header) w = 0xdeadbeefu ^ i;
        for (float &f : junk[i].values) f = rng.next();
    }
    std::copy(junk.begin(), junk.end(), h.hessian_triplets.begin());
    buffer_upload(*stream, h.hessian_triplets, d.hessian_triplets);
    // The device clears the whole system in one dispatch.
    put(h.cg_x, d.cg_x, rng.vec(nd));
    put(h.cg_b, d.cg_b, rng.vec(nd));
    std::vector<float3x3> blocks(nd);
    for (float3x3 &b : blocks) b = float3x3::identity() * 3.0f;
    put(h.hessian_diag, d.hessian_diag, blocks);
    s.device_clear_gradient_hessian(*stream);
    // All device results are copied out before the host arrays are filled with junk again, as that
    // junk could reach them through shared memory.
    const std::vector<MatrixTriplet3x3> device = download(*stream, d.hessian_triplets);
    const std::vector<float3x3> ddiag = download(*stream, d.hessian_diag);
    const std::vector<float3> dx = download(*stream, d.cg_x), db = download(*stream, d.cg_b);
    // Corrupt the host system again (some arrays may be shared with the device record).
    std::copy(junk.begin(), junk.end(), h.hessian_triplets.begin());
    const std::vector<float3> junk_x = rng.vec(nd), junk_b = rng.vec(nd);
    std::copy(junk_x.begin(), junk_x.end(), h.cg_x.begin());
    std::copy(junk_b.begin(), junk_b.end(), h.cg_b.begin());
    std::copy(blocks.begin(), blocks.end(), h.hessian_diag.begin());
    // The host needs two calls for what the device does in one: this one restores headers and
    // zeroes the blocks, the next clears the gradient, the solution and the diagonal.
    s.host_reset_hessian_triplets();
    s.host_clear_gradient_hessian();
    for (uint i = 0; i < nt; ++i) {
        const uint3 p = h.hessian_triplet_property[i];
        // Both copies are held to the same property table, which fixes row, column and flags of
        // each record. The cast gives the two pointers one type, as the list needs.
        for (const MatrixTriplet3x3 *t : {&device[i], static_cast<const MatrixTriplet3x3 *>(&h.hessian_triplets[i])}) {
            ASSERT_EQ(t->header[0], p.x);
            ASSERT_EQ(t->header[1], p.y);
            ASSERT_EQ(t->header[2], p.z);
            for (float f : t->values) ASSERT_EQ(f, 0.0f);
        }
    }

    for (uint i = 0; i < nd; ++i) {
        EXPECT_TRUE(same_bits(dx[i], float3(0.0f)) && same_bits(db[i], float3(0.0f)));
        EXPECT_TRUE(same_bits(h.cg_x[i], float3(0.0f)) && same_bits(h.cg_b[i], float3(0.0f)));
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) EXPECT_TRUE(ddiag[i][c][r] == 0.0f && h.hessian_diag[i][c][r] == 0.0f);
    }
}

TEST_F(NewtonKernels, HessianProductsAgreeWithDenseReference) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    // Diagonal blocks and energy blocks with arbitrary values in the fixed layout.
    std::vector<float3x3> diag(nd);
    // The blocks are not symmetric on purpose: a product that swapped rows and columns would go
    // unnoticed with symmetric ones.
    for (float3x3 &b : diag)
        for (int c = 0; c < 3; ++c) b[c] = rng.next3();
    put(h.hessian_diag, d.hessian_diag, diag);
    // Zeroes the blocks and restores the headers, so the live flags read below are those of the
    // layout, and records that are not live stay zero and add nothing to a product.
    s.host_reset_hessian_triplets();
    uint live = 0;
    for (MatrixTriplet3x3 &t : h.hessian_triplets)
        if (t.header[2] & kTripletLive) {
            for (float &f : t.values) f = rng.next();
            ++live;
        }
    // Guards against an almost empty system, in which the diagonal alone would decide the result.
    ASSERT_GT(live, 100u);
    buffer_upload(*stream, h.hessian_triplets, d.hessian_triplets);
    // The reference sums the diagonal and the triplets and has no term for contacts, so it fits
    // the solver's product only while this count is zero.
    ASSERT_EQ(s.host_collision_data.narrow_phase_collision_count.at(5), 0u);

    const std::vector<float3> x = rng.vec(nd);
    std::vector<std::array<double, 3>> ref(nd);
    for (uint i = 0; i < nd; ++i)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) ref[i][r] += double(diag[i][c][r]) * x[i][c];
    // Blocks are stored column by column: row 1, column 2 is values[7]. The product goes to the
    // row in header[0] and reads x at the column in header[1].
    for (const MatrixTriplet3x3 &t : h.hessian_triplets)
        if (t.header[2] & kTripletLive)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) ref[t.header[0]][r] += double(t.values[3 * c + r]) * x[t.header[1]][c];

    auto check = [&](const std::vector<float3> &y, const char *what) {
        ASSERT_EQ(y.size(), nd);
        for (uint i = 0; i < nd; ++i)
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(y[i][r], ref[i][r], 1e-4) << what << " row " << i;
    };
    // Borrows two work buffers of the linear solver for input and output; no solve runs in this
    // test, so nothing in them is lost.
    Buffer<float3> &dx = d.cg_work0, &dy = d.cg_work1;
    *stream << dx.copy_from(x.data());
    s.device_spmv(*stream, dx.view(), dy.view());
    check(download(*stream, dy), "device_spmv");
    std::vector<float3> y(nd);
    for (const bool serial : {false, true}) {
        s.scene_params->consistent_solve = serial;
        s.host_spmv(*stream, x, y);
        check(y, serial ? "host_spmv serial" : "host_spmv");
    }
    // The row-gather and one-sided segment forms, each after the diagonal product.
    *stream << s.diag_product_kernel(dx.view(), dy.view()).dispatch(nd)
            << s.csr_row_product_kernel(dx.view(), dy.view()).dispatch(nd);
    // dy still holds the previous product when these kernels start, so the diagonal product must
    // overwrite it and the second kernel add to it. Swapping the two would lose the off-diagonal
    // part.
    check(download(*stream, dy), "csr_row_product_kernel");
    *stream << s.diag_product_kernel(dx.view(), dy.view()).dispatch(nd)
            << s.warp_segment_product_kernel(dx.view(), dy.view()).dispatch(uint(h.hessian_triplets.size()));
    check(download(*stream, dy), "warp_segment_product_kernel");
}

TEST_F(NewtonKernels, DirectionSolveFillsBothDirectionsOnBothSides) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    // A = 4 I with no off-diagonal blocks: the direction is b / 4.
    s.host_reset_hessian_triplets();
    buffer_upload(*stream, h.hessian_triplets, d.hessian_triplets);
    // With a multiple of the identity the exact answer is known without a reference solve, and an
    // error must come from how the solver handles its input and output.
    put(h.hessian_diag, d.hessian_diag, std::vector<float3x3>(nd, float3x3::identity() * 4.0f));
    const std::vector<float3> b = rng.vec(nd);
    put(h.cg_b, d.cg_b, b);
    s.scene_params->print_pcg_info = false;
    s.device_solve_direction(*stream, std::nullopt);
    for (uint k = 0; k < nd; ++k) expect_near3(h.q_direction[k], b[k].x / 4.0, b[k].y / 4.0, b[k].z / 4.0, 1e-5, "dq");
    expect_same_bits(download(*stream, d.q_direction), h.q_direction, "dq device");
    std::vector<float3> mapped(nv);
    // The map is linear, so applying it to the DOF direction gives the vertex direction. The step
    // bounds work on x_direction, which therefore has to match q_direction to the bit.
    s.host_dof_to_positions(h.q_direction, mapped);
    expect_same_bits(h.x_direction, mapped, "dx");
    expect_same_bits(download(*stream, d.x_direction), h.x_direction, "dx device");
}

TEST_F(NewtonKernels, TransfersMoveExactlyTheWholeArray) {
    Buffer<float3> &dev = s.sim_data.q_tilde;
    std::vector<float3> host = rng.vec(nd);
    buffer_upload(*stream, host, dev);
    // Filled with 7, outside the range of the random values, so an entry the download missed would
    // show.
    std::vector<float3> back(nd, float3(7.0f));
    buffer_download(*stream, dev, back, true);
    expect_same_bits(back, host, "round trip");
    // A larger buffer next to it is untouched by a transfer of this one.
    const std::vector<float3> neighbour = download(*stream, s.sim_data.q_step_start);
    buffer_upload(*stream, rng.vec(nd), dev);
    expect_same_bits(download(*stream, s.sim_data.q_step_start), neighbour, "neighbour");
}

TEST_F(NewtonKernels, StepAndIterationTransfersMoveTheirArraysOnly) {
    auto &h = s.host_sim_data;
    auto &d = s.sim_data;
    // 9 and -9 lie outside the random range of -1 to 1, so an array overwritten by a transfer
    // cannot be mistaken for one left alone.
    const std::vector<float3> sentinel_q(nd, float3(9.0f)), sentinel_x(nv, float3(-9.0f));
    for (Buffer<float3> *b : {&d.q_tilde, &d.q_iter_start, &d.q_direction})
        *stream << b->copy_from(sentinel_q.data());
    *stream << d.x_iter_start.copy_from(sentinel_x.data()) << d.v_iter.copy_from(sentinel_x.data());
    h.q_iter_start = sentinel_q;

    h.q_step_start = rng.vec(nd);
    h.q_v_iter = rng.vec(nd);
    // Needs just the DOFs and their velocities from the host: the vertex positions of the step's
    // start are computed from them, and the iterates on both sides begin there.
    s.device_start_step_state(*stream);
    expect_same_bits(download(*stream, d.q_step_start), h.q_step_start, "q_step_start");
    expect_same_bits(download(*stream, d.q_v_iter), h.q_v_iter, "q_v");
    std::vector<float3> x_start(nv);
    // The expected vertices come from the DOFs, so the step must start on the map and not from
    // whatever x held before.
    s.host_dof_to_positions(h.q_step_start, x_start);
    expect_same_bits(download(*stream, d.x_step_start), x_start, "x_step_start");
    expect_same_bits(h.x_iter, x_start, "host x");
    expect_same_bits(h.q_iter, h.q_step_start, "host q");
    expect_same_bits(download(*stream, d.x_iter), x_start, "device x");
    // Arrays the start of a step does not own keep their contents.
    expect_same_bits(download(*stream, d.q_tilde), sentinel_q, "q_tilde");
    expect_same_bits(download(*stream, d.q_iter_start), sentinel_q, "q_iter_start");
    expect_same_bits(h.q_iter_start, sentinel_q, "host q_iter_start");
    expect_same_bits(download(*stream, d.v_iter), sentinel_x, "v");

    // A Newton iteration starts from the device iterate.
    const std::vector<float3> q_now = rng.vec(nd), x_now = rng.vec(nv);
    *stream << d.q_iter.copy_from(q_now.data()) << d.x_iter.copy_from(x_now.data());
    // Control passes from the device iterate to the start arrays. The host gets copies of both,
    // for code that works on the iteration's start there.
    s.device_start_iteration_state(*stream);
    expect_same_bits(h.q_iter_start, q_now, "host q_iter_start");
    expect_same_bits(h.x_iter_start, x_now, "host x_iter_start");
    expect_same_bits(download(*stream, d.x_iter_start), x_now, "x_iter_start");
    expect_same_bits(download(*stream, d.q_direction), sentinel_q, "q_direction");

    // The end of a step brings the four result arrays to the host.
    const std::vector<float3> v_now = rng.vec(nv), qv_now = rng.vec(nd);
    *stream << d.v_iter.copy_from(v_now.data()) << d.q_v_iter.copy_from(qv_now.data());
    // Clears the host results first, so the comparisons below can succeed only through the
    // download.
    h.q_iter.assign(nd, float3(0.0f));
    h.x_iter.assign(nv, float3(0.0f));
    s.download_step_results(*stream);
    expect_same_bits(h.q_iter, q_now, "q");
    expect_same_bits(h.q_v_iter, qv_now, "q_v");
    expect_same_bits(h.x_iter, x_now, "x");
    expect_same_bits(h.v_iter, v_now, "v");
}

TEST_F(NewtonKernels, EmptyInputsAndNormsBehave) {
    // No entries is told apart from entries of zero length: the first gives -1e9, below every real
    // length, the second 0.
    EXPECT_EQ(NewtonSolver::host_inf_norm({}), -1e9f);
    EXPECT_EQ(NewtonSolver::host_inf_norm(std::vector<float3>(600, float3(0.0f))), 0.0f);
    std::vector<float3> v = rng.vec(700, -0.1f, 0.1f);
    // The norm is the greatest Euclidean length, not the greatest component: sqrt(9 + 16 + 144) =
    // 13, where a maximum over components would give 12.
    v[517] = float3(3.0f, -4.0f, 12.0f);
    EXPECT_EQ(NewtonSolver::host_inf_norm(v), 13.0f);
    // A NaN entry anywhere (before or after the largest one) makes the norm NaN, so a
    // broken direction cannot pass for a small finite one.
    for (const uint at : {3u, 517u, 699u}) {
        // Works on a copy, so that each position is tried with a single NaN. An ordinary maximum
        // loses a NaN or keeps it depending on the order of its comparisons.
        std::vector<float3> w = v;
        w[at].y = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE(std::isnan(NewtonSolver::host_inf_norm(w))) << at;
    }
    v[20].z = std::numeric_limits<float>::infinity();
    EXPECT_EQ(NewtonSolver::host_inf_norm(v), std::numeric_limits<float>::infinity());

    // A solver without vertices or DOFs: every host loop runs nothing and the map
    // accepts an empty output.
    NewtonSolver empty;
    // Serves as input and output of the map below, where both must have length zero to match a
    // solver that was never set up.
    std::vector<float3> none;
    empty.host_predict_position();
    empty.host_update_velocity();
    empty.host_reset_hessian_triplets();
    empty.host_clear_gradient_hessian();
    empty.host_apply_step(0.5f);
    empty.host_apply_step_per_element({});
    empty.host_dof_to_positions(none, none);
    EXPECT_TRUE(none.empty());
}

using NewtonKernelsDeathTest = NewtonKernels;

// The fatal message goes to the default logger; the child process sends it to stderr.
#define EXPECT_FATAL(statement, message)                                                    \
    EXPECT_DEATH(                                                                          \
        {                                                                                  \
            spdlog::set_default_logger(spdlog::stderr_logger_mt("death"));                 \
            statement;                                                                     \
        },                                                                                 \
        message)

TEST_F(NewtonKernelsDeathTest, UnsafeStepsAndSizeMismatchesAreFatalBeforeAnythingMoves) {
    // In this style the child starts the test program anew and runs the test from the beginning,
    // rather than continuing a fork of a process that already has device threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The smallest float above 1, about 1.00000012: the upper limit is exact and has no allowance
    // for rounding.
    const float above_one = std::nextafter(1.0f, 2.0f);
    for (const float alpha : {nan, above_one, -0.5f}) {
        // The statement runs in the child process, so s in this process is unchanged and can be
        // used for the checks that follow.
        EXPECT_FATAL(s.device_apply_step(*stream, alpha), "Alpha is not safe");
        EXPECT_FATAL(s.host_apply_step(alpha), "Alpha is not safe");
    }
    std::vector<float> toi(nd, 1.0f);
    // The host path ends the program on a bad bound, while the device path counts an assertion and
    // holds the element in place. Slot 36 is one the step does read, being the cube's first.
    toi[36] = nan;
    EXPECT_FATAL(s.host_apply_step_per_element(toi), "Alpha is not safe");
    Buffer<float> never_created;
    EXPECT_FATAL(s.device_apply_step_per_element(*stream, never_created), "Alpha buffer is not safe");

    // One entry too many and one too few, so a check that merely asks for enough room would not
    // pass.
    std::vector<float3> too_long(nv + 1), too_short(nv - 1);
    EXPECT_FATAL(s.host_dof_to_positions(s.host_sim_data.q_rest, too_long), "Output x size mismatch 45 != 44");
    EXPECT_FATAL(s.host_dof_to_positions(s.host_sim_data.q_rest, too_short), "Output x size mismatch 43 != 44");

    std::vector<float3> wrong(nd + 1), none;
    EXPECT_FATAL(buffer_upload(*stream, wrong, s.sim_data.q_tilde), "buffer_upload size mismatch 41 != 40");
    EXPECT_FATAL(buffer_download(*stream, s.sim_data.q_tilde, wrong, false), "buffer_download size mismatch 41 != 40");
    // A buffer that was never created, paired with an empty host array. The message must name the
    // invalid buffer and not a difference in size.
    Buffer<float3> invalid;
    EXPECT_FATAL(buffer_upload(*stream, none, invalid), "buffer_upload failed: destination buffer is invalid");
    EXPECT_FATAL(buffer_download(*stream, invalid, none, false), "buffer_download failed: source buffer is invalid");
}

}  // namespace
