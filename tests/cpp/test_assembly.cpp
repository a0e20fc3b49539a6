// Gradient and Hessian assembly on both paths. Element gradients and blocks are filled
// with the same pseudo-random values on the host and the device; the device kernel and
// the host loop must give the same system bit for bit, and both must match a dense
// double-precision sum over the elements. A hand-made two-face fixture covers the
// transposed triplet header, untouched DOFs, the device assertion and the fatal checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Solver/SimulationCore/constitution_bindings.h"
#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "log_capture.h"
#include <spdlog/sinks/stdout_sinks.h>
#include "sim_test_scenes.h"
#include "test_support.h"

using namespace tolv;
using HostSim = SimulationData<std::vector>;
using DevSim = SimulationData<nuvra::compute::Buffer>;

namespace {

struct System {
    std::vector<float3> rhs;
    std::vector<float3x3> diag;
    std::vector<MatrixTriplet3x3> triplets;
};

System host_system(const HostSim &h) { return {h.cg_b, h.hessian_diag, h.hessian_triplets}; }

System download_system(nuvra::compute::Stream &stream, const DevSim &d) {
    System out;
    out.rhs.resize(d.cg_b.size());
    out.diag.resize(d.hessian_diag.size());
    out.triplets.resize(d.hessian_triplets.size());
    buffer_download(stream, d.cg_b, out.rhs, false);
    buffer_download(stream, d.hessian_diag, out.diag, false);
    buffer_download(stream, d.hessian_triplets, out.triplets, true);
    return out;
}

bool bitwise_equal(const System &a, const System &b) {
    auto same = [](const auto &x, const auto &y) {
        using T = typename std::decay_t<decltype(x)>::value_type;
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
    };
    return same(a.rhs, b.rhs) && same(a.diag, b.diag) && same(a.triplets, b.triplets);
}

void expect_near(float a, double b, const std::string &what) {
    EXPECT_NEAR(a, b, 1e-5 * (1.0 + std::abs(b))) << what;
}

// Dense 3n x 3n matrix and 3n right-hand side in double precision.
struct Dense {
    explicit Dense(size_t dofs) : n(dofs), a(9 * dofs * dofs, 0.0), b(3 * dofs, 0.0) {}
    double &at(size_t row_dof, size_t col_dof, uint r, uint c) { return a[(3 * row_dof + r) * 3 * n + 3 * col_dof + c]; }
    void add_block(size_t row_dof, size_t col_dof, const float3x3 &m) {
        for (uint c = 0; c < 3; ++c)
            for (uint r = 0; r < 3; ++r) at(row_dof, col_dof, r, c) += double(m[c][r]);
    }
    size_t n;
    std::vector<double> a, b;
};

uint entry(uint v, uint) { return v; }
template <typename V> uint entry(const V &v, uint k) { return v[k]; }

// Every element's gradients and blocks summed by the DOF ids it lists.
template <uint N, typename Group> void add_group(Dense &d, const Group &g) {
    for (size_t e = 0; e < g.indices.size(); ++e)
        for (uint i = 0; i < N; ++i) {
            const uint vi = entry(g.indices[e], i);
            for (uint c = 0; c < 3; ++c) d.b[3 * vi + c] -= double(g.gradients[N * e + i][c]);
            for (uint j = 0; j < N; ++j) d.add_block(vi, entry(g.indices[e], j), g.hessians[N * N * e + N * i + j]);
        }
}

Dense reference_system(const HostSim &h) {
    Dense d(h.num_dofs);
    add_group<1>(d, h.soft_inertia);
    add_group<2>(d, h.stretch_spring);
    add_group<3>(d, h.stretch_face);
    add_group<4>(d, h.bending_edge);
    add_group<4>(d, h.abd_inertia);
    add_group<3>(d, h.abd_orthogonality);
    return d;
}

// The assembled system as a dense matrix: diagonal blocks plus each triplet at (row, column).
Dense dense_of(const System &s) {
    Dense d(s.rhs.size());
    for (size_t v = 0; v < s.rhs.size(); ++v) {
        d.add_block(v, v, s.diag[v]);
        for (uint c = 0; c < 3; ++c) d.b[3 * v + c] = s.rhs[v][c];
    }
    for (const MatrixTriplet3x3 &t : s.triplets) {
        if (t.header[0] < s.rhs.size()) {
            d.add_block(t.header[0], t.header[1], get_triplet_block(t));
            continue;
        }
        // A padding record: it must have received nothing.
        for (float v : t.values) EXPECT_EQ(v, 0.0f) << "padding triplet written";
    }
    return d;
}

void expect_dense_match(const Dense &got, const Dense &want, const char *label) {
    ASSERT_EQ(got.n, want.n);
    for (size_t i = 0; i < want.b.size(); ++i) expect_near(float(got.b[i]), want.b[i], std::string(label) + " rhs " + std::to_string(i));
    size_t bad = 0;
    for (size_t i = 0; i < want.a.size(); ++i)
        if (std::abs(got.a[i] - want.a[i]) > 1e-5 * (1.0 + std::abs(want.a[i])) && ++bad <= 5)
            ADD_FAILURE() << label << " matrix entry (" << i / (3 * want.n) << ", " << i % (3 * want.n) << "): " << got.a[i]
                          << " != " << want.a[i];
    EXPECT_EQ(bad, 0u) << label;
}

void expect_headers_unchanged(const System &s, const std::vector<MatrixTriplet3x3> &before) {
    ASSERT_EQ(s.triplets.size(), before.size());
    for (size_t k = 0; k < before.size(); ++k)
        for (uint w = 0; w < 3; ++w) ASSERT_EQ(s.triplets[k].header[w], before[k].header[w]) << "triplet " << k;
}

template <typename G> void randomize(G &g, std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float3 &v : g.gradients) v = float3(u(rng), u(rng), u(rng));
    for (float3x3 &m : g.hessians)
        for (uint c = 0; c < 3; ++c) m[c] = float3(u(rng), u(rng), u(rng));
}

template <typename H, typename D> void upload_outputs(nuvra::compute::Stream &stream, const H &h, const D &d) {
    if (h.gradients.empty()) return;
    buffer_upload(stream, h.gradients, d.gradients);
    buffer_upload(stream, h.hessians, d.hessians);
}

// Cleared system on both paths (the device gets the host's cleared arrays).
void clear_systems(NewtonSolver &s, nuvra::compute::Stream &stream) {
    s.host_clear_gradient_hessian();
    s.host_reset_hessian_triplets();
    buffer_upload(stream, s.host_sim_data.cg_b, s.sim_data.cg_b);
    buffer_upload(stream, s.host_sim_data.hessian_diag, s.sim_data.hessian_diag);
    buffer_upload(stream, s.host_sim_data.hessian_triplets, s.sim_data.hessian_triplets);
}

void device_assemble(NewtonSolver &s, nuvra::compute::Stream &stream) {
    s.device_assemble_gradient_hessian(stream);
    stream << nuvra::compute::synchronize();
}

// A spring cloth of 18 x 18 and a membrane cloth of side x side vertices (both with
// bending) 5 cm above it, optionally a rigid cube above both, set up by the solver; device
// blocks run shuffled.
void set_up_scene(NewtonSolver &s, uint membrane_side, bool cube) {
    s.scene_params->use_floor = false;  // the grids lie at the floor's height
    s.register_world_data(tolv::testing::make_cloth_grid(18, 0.1f, Material::StretchModel::Spring, "springs"));
    Initializer::WorldData membrane =
        tolv::testing::make_cloth_grid(membrane_side, 0.1f, Material::StretchModel::FEM_Membrane, "membrane");
    membrane.translation = float3(0.0f, 0.05f, 0.0f);
    s.register_world_data(membrane);
    if (cube) {
        Initializer::WorldData box = tolv::testing::make_unit_cube(true);
        box.translation = float3(0.0f, 0.5f, 0.0f);
        s.register_world_data(box);
    }
    s.create_device("", "cpu");
    s.init_solver();
    ASSERT_TRUE(s.init_solver_completed);
    s.device_resources.active_device->set_block_order(nuvra::compute::BlockOrder::Shuffled);
}

}  // namespace

// The spring and membrane cloths and a rigid cube; every group filled with random
// element outputs.
TEST(Assembly, DeviceAndHostMatchDenseReferenceOnAClothAndRigidScene) {
    NewtonSolver s;
    set_up_scene(s, 4, true);
    ASSERT_TRUE(s.init_solver_completed);
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;

    HostSim &h = s.host_sim_data;
    ASSERT_EQ(h.num_verts_soft, 324u + 16u);  // more than one block of 256 DOFs
    ASSERT_EQ(h.num_affine_bodies, 1u);
    for (size_t n : {h.soft_inertia.indices.size(), h.stretch_spring.indices.size(), h.stretch_face.indices.size(),
                     h.bending_edge.indices.size(), h.abd_inertia.indices.size(), h.abd_orthogonality.indices.size()})
        ASSERT_GT(n, 0u);

    std::mt19937 rng(2024);
    randomize(h.soft_inertia, rng);
    randomize(h.stretch_spring, rng);
    randomize(h.stretch_face, rng);
    randomize(h.bending_edge, rng);
    randomize(h.abd_inertia, rng);
    randomize(h.abd_orthogonality, rng);
    upload_outputs(stream, h.soft_inertia, s.sim_data.soft_inertia);
    upload_outputs(stream, h.stretch_spring, s.sim_data.stretch_spring);
    upload_outputs(stream, h.stretch_face, s.sim_data.stretch_face);
    upload_outputs(stream, h.bending_edge, s.sim_data.bending_edge);
    upload_outputs(stream, h.abd_inertia, s.sim_data.abd_inertia);
    upload_outputs(stream, h.abd_orthogonality, s.sim_data.abd_orthogonality);

    clear_systems(s, stream);
    const std::vector<MatrixTriplet3x3> cleared = h.hessian_triplets;
    nuvra::compute::reset_device_assert_count();
    device_assemble(s, stream);
    EXPECT_EQ(nuvra::compute::device_assert_count(), 0u);
    // A copy of the device system: the records share the triplets, so the host assembly
    // below overwrites the device's.
    const System device = download_system(stream, s.sim_data);

    clear_systems(s, stream);
    s.scene_params->consistent_solve = false;
    s.host_assemble_gradient_hessian();
    const System parallel = host_system(h);
    clear_systems(s, stream);
    s.scene_params->consistent_solve = true;
    s.host_assemble_gradient_hessian();
    const System serial = host_system(h);
    EXPECT_TRUE(bitwise_equal(parallel, serial));

    expect_headers_unchanged(device, cleared);
    expect_headers_unchanged(serial, cleared);
    const Dense want = reference_system(h);
    expect_dense_match(dense_of(device), want, "device");
    expect_dense_match(dense_of(serial), want, "host");
    // The device walks the same element lists in the same order with the same additions.
    EXPECT_TRUE(bitwise_equal(device, serial));
}

// The step evaluates springs, faces and bending stencils in one dispatch, and the soft
// vertices' inertia and floor terms in another: their outputs are those of the terms' own
// kernels, bit for bit, on a displaced configuration.
TEST(Assembly, ClothGradientKernelMatchesTheTermsOwnKernels) {
    NewtonSolver s;
    set_up_scene(s, 9, false);
    ASSERT_TRUE(s.init_solver_completed);
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    HostSim &h = s.host_sim_data;
    DevSim &d = s.sim_data;
    // Counts differ, so the longest group's tail runs alone.
    ASSERT_NE(h.stretch_spring.indices.size(), h.bending_edge.indices.size());
    ASSERT_GT(h.stretch_face.indices.size(), 0u);

    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-0.02f, 0.02f);
    std::vector<float3> x = h.x_rest;
    for (float3 &p : x) p = p + float3(u(rng), u(rng), u(rng));
    buffer_upload(stream, x, d.x_iter);
    const float scale = s.scene_params->stiffness_bending_ui;

    auto outputs = [&](const auto &group) {
        std::vector<float3> g(group.gradients.size());
        std::vector<float3x3> m(group.hessians.size());
        buffer_download(stream, group.gradients, g, false);
        buffer_download(stream, group.hessians, m, true);
        return std::make_pair(g, m);
    };
    auto same = [](const auto &a, const auto &b) {
        return a.first.size() == b.first.size() && a.second.size() == b.second.size() &&
               std::memcmp(a.first.data(), b.first.data(), a.first.size() * sizeof(float3)) == 0 &&
               std::memcmp(a.second.data(), b.second.data(), a.second.size() * sizeof(float3x3)) == 0;
    };
    const auto springs = make_stretch_spring_binding(d);
    const auto faces = make_stretch_face_binding(d);
    const auto stencils = make_bending_edge_binding(d);
    static_cast<SpringEnergy &>(*s.energy_spring)
        .device_evaluate_gradient_hessian(stream, springs, d.x_iter.view(), uint(springs.indices.size()));
    static_cast<StretchFaceEnergy &>(*s.energy_stretch_face)
        .device_evaluate_gradient_hessian(stream, faces, d.x_iter.view(), uint(faces.indices.size()));
    static_cast<BendingEnergy &>(*s.energy_bending)
        .device_evaluate_gradient_hessian(stream, stencils, d.x_iter.view(), scale, uint(stencils.indices.size()));
    const auto want_spring = outputs(d.stretch_spring), want_face = outputs(d.stretch_face),
               want_bending = outputs(d.bending_edge);

    // Outputs overwritten, then the fused kernel.
    auto overwrite = [&](auto &host, auto &device) {
        std::fill(host.gradients.begin(), host.gradients.end(), float3(7.0f));
        std::fill(host.hessians.begin(), host.hessians.end(), float3x3::identity() * 7.0f);
        buffer_upload(stream, host.gradients, device.gradients);
        buffer_upload(stream, host.hessians, device.hessians);
    };
    overwrite(h.stretch_spring, d.stretch_spring);
    overwrite(h.stretch_face, d.stretch_face);
    overwrite(h.bending_edge, d.bending_edge);
    const size_t n = std::max({springs.indices.size(), faces.indices.size(), stencils.indices.size()});
    stream << s.cloth_gradient_kernel(springs, faces, stencils, d.x_iter.view(), scale).dispatch(uint(n))
           << nuvra::compute::synchronize();
    EXPECT_TRUE(same(outputs(d.stretch_spring), want_spring));
    EXPECT_TRUE(same(outputs(d.stretch_face), want_face));
    EXPECT_TRUE(same(outputs(d.bending_edge), want_bending));

    // Inertia and then the floor of the soft vertices in one dispatch, against the two
    // terms' kernels; the floor lies within the contact distance of the lowest vertex.
    ASSERT_EQ(h.num_dofs, h.num_verts_soft);
    buffer_upload(stream, x, d.q_iter);
    // The inertia targets: a step writes them at its start; after setup they hold nothing.
    buffer_upload(stream, h.q_rest, d.q_tilde);
    // The floor's friction reads the step's start and its start velocities: at rest, here.
    buffer_upload(stream, x, d.x_step_start);
    const std::vector<float3> at_rest(d.v_iter.size(), float3(0.0f));
    buffer_upload(stream, at_rest, d.v_iter);
    float lowest = x[0].y;
    for (const float3 &p : x) lowest = std::min(lowest, p.y);
    const float floor_y = lowest - h.vert_thickness[0] - 0.5f * h.vert_d_hat[0];
    const SceneParams &p = *s.scene_params;
    const float dt = p.get_substep_dt();
    const uint ns = h.num_verts_soft;
    const float kappa = p.stiffness_collision;
    const auto inertia = make_soft_inertia_binding(d);
    auto &soft = static_cast<SoftInertiaEnergy &>(*s.energy_soft_inertia);
    soft.device_evaluate_gradient_hessian(stream, inertia, d.q_iter.view(), dt, ns);
    const auto inertia_only = outputs(d.soft_inertia);
    static_cast<GroundCollisionEnergy &>(*s.energy_ground_collision)
        .device_evaluate_gradient_hessian_soft(stream, inertia, floor_y, true, kappa, p.contact_energy_type, ns, true, dt);
    const auto want_vertices = outputs(d.soft_inertia);
    EXPECT_FALSE(same(want_vertices, inertia_only));  // the floor touched some vertex
    overwrite(h.soft_inertia, d.soft_inertia);
    stream << s.soft_vertex_gradient_kernel(inertia, d.q_iter.view(), dt, p.use_quasi_static_mode, p.use_static_mode,
                                            uint(p.qs_inertia_mode), ns, floor_y, true, kappa, p.contact_energy_type,
                                            true)
                  .dispatch(ns)
           << nuvra::compute::synchronize();
    EXPECT_TRUE(same(outputs(d.soft_inertia), want_vertices));
    EXPECT_EQ(s.take_element_flags(stream), 0u);
}

namespace {

// Four soft DOFs plus an isolated fifth; faces (0, 1, 2) and (2, 1, 3) share the edge
// 1-2. Each ordered pair has its own triplet, except that face 1's slot for (1, 2)
// points at the triplet of row 2 (a transposed header) -- so that triplet receives
// H(face 0; 2, 1) + H(face 1; 1, 2) and the (1, 2) triplet only H(face 0; 1, 2).
class AssemblyFixture : public ::testing::Test {
protected:
    static constexpr uint kDofs = 5;

    void SetUp() override {
        s.create_device("", "cpu");
        HostSim &h = s.host_sim_data;
        h.num_verts_soft = h.num_verts = h.num_dofs = kDofs;
        h.num_affine_bodies = 0;
        h.cg_b.assign(kDofs, float3(0.0f));
        h.hessian_diag.assign(kDofs, float3x3{});
        const uint pairs[][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {1, 3}, {2, 0}, {2, 1}, {2, 3}, {3, 1}, {3, 2}};
        for (const auto &p : pairs) h.hessian_triplets.push_back(make_matrix_triplet(p[0], p[1], 0x8u, float3x3{}));
        auto slot = [&](uint r, uint c) {
            for (uint k = 0; k < 10; ++k)
                if (pairs[k][0] == r && pairs[k][1] == c) return k;
            return 99u;
        };
        auto &g = h.stretch_face;
        g.indices = {uint3(0, 1, 2), uint3(2, 1, 3)};
        for (const uint3 &f : g.indices)
            for (uint i = 0; i < 3; ++i)
                for (uint j = 0; j < 3; ++j)
                    if (i != j) g.triplet_indices.push_back(slot(f[i], f[j]));
        // face 1 = (2, 1, 3): local i = 1 (vertex 1), jj = 0 (j = 0, vertex 2).
        g.triplet_indices[6 + 1 * 2 + 0] = slot(2, 1);
        // CSR: begins for 5 DOFs + end, then lists: 0:{0} 1:{0,1} 2:{0,1} 3:{1} 4:{}.
        g.vert_adj_elements = {6, 7, 9, 11, 12, 12, 0, 0, 1, 0, 1, 1};
        std::mt19937 rng(7);
        g.gradients.resize(6);
        g.hessians.resize(18);
        randomize(g, rng);
        upload_all();
        s.wire_data_pointers();
        s.compile_assembly_kernels(*s.device_resources.active_device);
    }

    void upload_all() {
        const HostSim &h = s.host_sim_data;
        DevSim &d = s.sim_data;
        const nuvra::compute::Device &dev = *s.device_resources.active_device;
        auto up = [&](const auto &host, auto &buf) {
            using T = typename std::decay_t<decltype(host)>::value_type;
            buf = dev.create_buffer<T>(host.size());
            buffer_upload(*s.device_resources.active_stream, host, buf);
        };
        up(h.cg_b, d.cg_b);
        up(h.hessian_diag, d.hessian_diag);
        up(h.hessian_triplets, d.hessian_triplets);
        up(h.stretch_face.indices, d.stretch_face.indices);
        up(h.stretch_face.triplet_indices, d.stretch_face.triplet_indices);
        up(h.stretch_face.gradients, d.stretch_face.gradients);
        up(h.stretch_face.hessians, d.stretch_face.hessians);
        up(h.stretch_face.vert_adj_elements, d.stretch_face.vert_adj_elements);
    }

    // The expected system: per (element, i, j) added into the slot the table names.
    System expected() const {
        const auto &g = s.host_sim_data.stretch_face;
        System want{std::vector<float3>(kDofs, float3(0.0f)), std::vector<float3x3>(kDofs, float3x3{}),
                    s.host_sim_data.hessian_triplets};
        for (uint e = 0; e < 2; ++e)
            for (uint i = 0; i < 3; ++i) {
                const uint v = g.indices[e][i];
                want.rhs[v] = want.rhs[v] - g.gradients[3 * e + i];
                want.diag[v] = want.diag[v] + g.hessians[9 * e + 4 * i];
                for (uint j = 0, jj = 0; j < 3; ++j) {
                    if (j == i) continue;
                    MatrixTriplet3x3 &t = want.triplets[g.triplet_indices[6 * e + 2 * i + jj++]];
                    const float3x3 m = get_triplet_block(t) + g.hessians[9 * e + 3 * i + j];
                    t = make_matrix_triplet(t.header[0], t.header[1], t.header[2], m);
                }
            }
        return want;
    }

    static void expect_close(const System &got, const System &want) {
        for (uint v = 0; v < kDofs; ++v)
            for (uint c = 0; c < 3; ++c) {
                EXPECT_NEAR(got.rhs[v][c], want.rhs[v][c], 1e-6f) << "rhs " << v;
                for (uint r = 0; r < 3; ++r) EXPECT_NEAR(got.diag[v][c][r], want.diag[v][c][r], 1e-6f) << "diag " << v;
            }
        for (size_t k = 0; k < want.triplets.size(); ++k) {
            for (uint w = 0; w < 3; ++w) EXPECT_EQ(got.triplets[k].header[w], want.triplets[k].header[w]);
            for (uint f = 0; f < 9; ++f) EXPECT_NEAR(got.triplets[k].values[f], want.triplets[k].values[f], 1e-6f) << k;
        }
    }

    NewtonSolver s;
};

}  // namespace

TEST_F(AssemblyFixture, TransposedHeaderGetsTheUntransposedBlockAndIsolatedDofStaysZero) {
    const System want = expected();
    s.host_assemble_gradient_hessian();
    expect_close(host_system(s.host_sim_data), want);
    const float3x3 zero{};
    EXPECT_EQ(std::memcmp(&s.host_sim_data.hessian_diag[4], &zero, sizeof zero), 0);

    nuvra::compute::reset_device_assert_count();
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    device_assemble(s, stream);
    EXPECT_EQ(nuvra::compute::device_assert_count(), 0u);
    const System device = download_system(stream, s.sim_data);
    expect_close(device, want);
    EXPECT_TRUE(bitwise_equal(device, host_system(s.host_sim_data)));
}

TEST_F(AssemblyFixture, DeviceHeaderMismatchAssertsAndStillAdds) {
    // Triplet (0, 1) relabelled (0, 3): DOF 0 finds the wrong pair in face 0's slot for (0, 1).
    s.host_sim_data.hessian_triplets[0].header[1] = 3;
    buffer_upload(*s.device_resources.active_stream, s.host_sim_data.hessian_triplets, s.sim_data.hessian_triplets);
    const System want = expected();
    tolv::testing::LogCapture log;
    nuvra::compute::reset_device_assert_count();
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    device_assemble(s, stream);
    EXPECT_EQ(nuvra::compute::device_assert_count(), 1u);
    const auto errors = log.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Error in assembly: triplet index does not match expected (vid, adj_vid) pair."),
              std::string::npos)
        << errors[0];
    expect_close(download_system(stream, s.sim_data), want);
}

// A broken layout on the device: the kernel logs the failure, skips what it cannot place
// and assembles the rest.
TEST_F(AssemblyFixture, DeviceLayoutFaultsAssertAndSkip) {
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    auto &g = s.host_sim_data.stretch_face;
    struct Case {
        const char *name;
        std::function<void()> corrupt;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"slot equal to the length", [&] { g.triplet_indices[1] = 10; },
         "Error in assembly: triplet_idx 10 out of range (size = 10)"},
        {"vertex missing from its element", [&] { g.indices[1] = uint3(2, 4, 3); },
         "Error in assembly: Can not find vertex 1 in constraint Stretch Face, eid = 1, elements = uint3(2, 4, 3)"},
    };
    const auto clean_slots = g.triplet_indices;
    const auto clean_indices = g.indices;
    // The host system stays as set up (cleared); the device gets it and the face layout.
    auto upload_layout_and_cleared_system = [&] {
        buffer_upload(stream, g.triplet_indices, s.sim_data.stretch_face.triplet_indices);
        buffer_upload(stream, g.indices, s.sim_data.stretch_face.indices);
        buffer_upload(stream, s.host_sim_data.cg_b, s.sim_data.cg_b);
        buffer_upload(stream, s.host_sim_data.hessian_diag, s.sim_data.hessian_diag);
        buffer_upload(stream, s.host_sim_data.hessian_triplets, s.sim_data.hessian_triplets);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g.triplet_indices = clean_slots;
        g.indices = clean_indices;
        c.corrupt();
        upload_layout_and_cleared_system();
        tolv::testing::LogCapture log;
        nuvra::compute::reset_device_assert_count();
        device_assemble(s, stream);
        EXPECT_GE(nuvra::compute::device_assert_count(), 1u);
        const auto errors = log.at(spdlog::level::err);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string &e) { return e.find(c.message) != std::string::npos; }));
    }
    // The out-of-range slot is the only fault of its case: everything else is assembled.
    g.indices = clean_indices;
    g.triplet_indices = clean_slots;
    g.triplet_indices[1] = 10;
    upload_layout_and_cleared_system();
    g.triplet_indices = clean_slots;
    System want = expected();
    // Face 0's block (0, 2) had nowhere to go.
    MatrixTriplet3x3 &t02 = want.triplets[1];
    t02 = make_matrix_triplet(t02.header[0], t02.header[1], t02.header[2], float3x3{});
    nuvra::compute::reset_device_assert_count();
    device_assemble(s, stream);
    EXPECT_EQ(nuvra::compute::device_assert_count(), 1u);
    expect_close(download_system(stream, s.sim_data), want);
}

namespace {

std::string regex_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

using AssemblyDeathTest = AssemblyFixture;

TEST_F(AssemblyDeathTest, HostChecksRefuseOrAbortWithTheirMessages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto &g = s.host_sim_data.stretch_face;
    struct Case {
        const char *name;
        std::function<void()> corrupt;
        std::string message;
    };
    // A non-finite gradient fails the frame with an input error; the process goes on.
    const std::vector<float3> clean = g.gradients;
    const std::vector<Case> refused = {
        {"nan gradient", [&] { g.gradients[3 * 1 + 2].y = nan; },
         "NaN/INF detected in assembly: grad of constraint Stretch Face (eid = 1, vertex = 3) is float3("},
        {"inf gradient", [&] { g.gradients[0].z = -inf; },
         "NaN/INF detected in assembly: grad of constraint Stretch Face (eid = 0, vertex = 0) is float3("},
    };
    for (const Case &c : refused) {
        for (const bool serial : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (serial ? " serial" : " parallel"));
            g.gradients = clean;
            c.corrupt();
            s.scene_params->consistent_solve = serial;
            const std::string err = tolv::test::runtime_error_of([&] { s.host_assemble_gradient_hessian(); });
            EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        }
    }
    // The full vector is printed, NaN included.
    g.gradients = clean;
    g.gradients[3 * 1 + 2] = float3(0.5f, nan, 1.0f);
    EXPECT_NE(tolv::test::runtime_error_of([&] { s.host_assemble_gradient_hessian(); })
                  .find("(eid = 1, vertex = 3) is float3(0.5, nan, 1)"),
              std::string::npos);
    g.gradients = clean;

    const std::vector<Case> cases = {
        {"slot equal to the length", [&] { g.triplet_indices[1] = 10; },
         "Error in assembly: triplet_idx 10 out of range (size = 10)"},
        {"header of another pair", [&] { s.host_sim_data.hessian_triplets[0].header[1] = 3; },
         "Error in assembly: triplet_idx 0 points to (0, 3), but expected pair (0, 1)"},
        {"vertex missing from its element", [&] { g.indices[1] = uint3(2, 4, 3); },
         "Error in assembly: Can not find vertex 1 in constraint Stretch Face, eid = 1, elements = uint3(2, 4, 3)"},
    };
    for (const Case &c : cases) {
        for (const bool serial : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (serial ? " serial" : " parallel"));
            EXPECT_DEATH(
                {
                    spdlog::set_default_logger(spdlog::stderr_logger_mt("death"));
                    c.corrupt();
                    s.scene_params->consistent_solve = serial;
                    s.host_assemble_gradient_hessian();
                },
                regex_escape(c.message));
        }
    }

}

// An element that lists its DOF twice is assembled from the last of those positions:
// its gradient, its diagonal block and the block towards the first position.
TEST(Assembly, HostTakesTheLastPositionOfARepeatedVertex) {
    NewtonSolver s;
    HostSim &h = s.host_sim_data;
    h.num_verts_soft = h.num_verts = h.num_dofs = 1;
    h.cg_b.assign(1, float3(0.0f));
    h.hessian_diag.assign(1, float3x3{});
    h.hessian_triplets = {make_matrix_triplet(0, 0, 0x8u, float3x3{})};
    auto &g = h.stretch_spring;
    g.indices = {uint2(0, 0)};
    g.triplet_indices = {0, 0};
    g.vert_adj_elements = {2, 3, 0};
    g.gradients = {float3(1, 2, 3), float3(4, 5, 6)};
    g.hessians.resize(4);
    for (uint k = 0; k < 4; ++k) g.hessians[k] = nuvra::make_float3x3(float3(float(k + 1)), float3(0.0f), float3(0.0f));
    s.host_assemble_gradient_hessian();
    EXPECT_EQ(h.cg_b[0].x, -4.0f);
    EXPECT_EQ(h.cg_b[0].z, -6.0f);
    EXPECT_EQ(h.hessian_diag[0][0][0], 4.0f);  // block (1, 1)
    EXPECT_EQ(h.hessian_triplets[0].values[0], 3.0f);  // block (1, 0)
}
