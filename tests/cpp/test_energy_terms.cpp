// The energy terms on both paths: device kernels against the CPU loops element by
// element, device and CPU energies against double-precision sums written here, and the
// reporting of flagged elements. Inputs are random group records uploaded into a device
// simulation record, so the kernels see the views the setup's binding builders give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/Utils/scheduler.h"
#include "Solver/SimulationCore/constitution_bindings.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"
#include "log_capture.h"
#include "nuvra/runtime.h"
#include "sim_test_scenes.h"

using namespace tolv;
using nuvra::compute::Buffer;
using nuvra::compute::BufferView;
using nuvra::compute::Context;
using nuvra::compute::Device;
using nuvra::compute::DeviceConfig;
using nuvra::compute::Stream;

namespace {

using HostSim = SimulationData<std::vector>;

// Shared fixture for the term tests. A derived build() fills the host record, uploads it into dev,
// then constructs and compiles the term. A test then runs the device kernel and the CPU loop on
// the same inputs and compares their outputs with each other and with a double-precision
// reference.
class EnergyTermsTest : public ::testing::Test {
protected:
    void SetUp() override {
        params = std::make_shared<SceneParams>();
        // The global parameters share this object, so switches a test sets through
        // get_scene_params() reach the CPU loops, which take no step size or stiffness as
        // arguments.
        set_global_scene_params(params);
        DeviceConfig cfg;
        // Blocks run out of index order by default, so a kernel whose result depended on that
        // order would tend to disagree with the CPU loop in the exact comparisons.
        cfg.block_order = nuvra::compute::BlockOrder::Shuffled;
        device = ctx.create_device("cpu", &cfg);
        stream = device.create_stream();
        // One float per term, indexed by EnergyTerm. It must exist before a derived build() runs,
        // because the terms take a view of it in their constructors.
        dev.energy_per_term = device.create_buffer<float>(kEnergyPerTermLength);
        reset_energy = device.compile([](uint i, BufferView<float> e) { e[i] = 0.0f; });
    }
    void TearDown() override {
        // The pointer is emptied before it is installed, so the global no longer refers to this
        // test's parameters. The next SetUp installs a fresh object, and no switch set by one test
        // carries over into another.
        params.reset();
        set_global_scene_params(params);
    }

    // Returns a new buffer each time. Assigning it to a member of dev replaces the old buffer, so
    // a binding or term that holds a view of the old one has to be made again. The wait before
    // returning lets the caller change or drop the host vector at once.
    template <typename T> Buffer<T> upload(const std::vector<T> &host) {
        Buffer<T> b = device.create_buffer<T>(host.size());
        stream << b.view().copy_from(host.data()) << nuvra::compute::synchronize();
        return b;
    }
    // The copy is queued on the same stream as the kernels and waited for, so the result includes
    // the work dispatched before it.
    template <typename T> std::vector<T> download(const Buffer<T> &b) {
        std::vector<T> host(b.size());
        stream << b.view().copy_to(host.data()) << nuvra::compute::synchronize();
        return host;
    }
    // Uploads the four per-vertex arrays the soft-body terms share; the element groups are
    // uploaded by each build(). It has to run before a term is constructed that keeps views of
    // q_tilde or dof_is_fixed.
    void upload_state() {
        dev.q_iter = upload(host.q_iter);
        dev.x_iter = upload(host.x_iter);
        dev.q_tilde = upload(host.q_tilde);
        dev.dof_is_fixed = upload(host.dof_is_fixed);
    }
    float device_energy_entry(EnergyTerm term) {
        std::vector<float> e = download(dev.energy_per_term);
        return e[size_t(term)];
    }
    // Zeroes entries 0 to 7 and waits. A nonzero entry read after the next energy dispatch was
    // therefore written by that dispatch and is not left from an earlier case.
    void clear_energy() { stream << reset_energy(dev.energy_per_term.view()).dispatch(8) << nuvra::compute::synchronize(); }

    float3 random_point(float scale) {
        std::uniform_real_distribution<float> u(-scale, scale);
        return float3(u(rng), u(rng), u(rng));
    }
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

    // Exact agreement of two element outputs (same math and operation order on both paths).
    static void expect_same_outputs(const std::vector<float3> &ga, const std::vector<float3> &gb,
                                    const std::vector<float3x3> &ha, const std::vector<float3x3> &hb) {
        // The size checks come first so the loops cannot index past the shorter vector. A failed
        // ASSERT leaves only this helper, and the calling test goes on. NaN compares unequal to
        // itself, so outputs that may hold NaN cannot be passed here.
        ASSERT_EQ(ga.size(), gb.size());
        ASSERT_EQ(ha.size(), hb.size());
        for (size_t i = 0; i < ga.size(); ++i)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(ga[i][c], gb[i][c]) << "gradient " << i;
        for (size_t i = 0; i < ha.size(); ++i)
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r) ASSERT_EQ(ha[i][c][r], hb[i][c][r]) << "block " << i;
    }

    std::shared_ptr<SceneParams> params;
    // The seed is fixed and googletest builds a new fixture for each test, so each test sees the
    // same sequence on every run. Adding or moving a draw changes all the values drawn after it.
    std::mt19937 rng{12345};
    // Members are destroyed in reverse order of declaration: the buffers in dev and the shader go
    // first, then the stream, the device and the context. Keep the context ahead of whatever was
    // created from it.
    Context ctx{""};
    Device device;
    Stream stream;
    nuvra::compute::Shader<1, BufferView<float>> reset_energy;
    HostSim host;
    DeviceSimulationData dev;
};

// ---------------------------------------------------------------------------------------
// Soft-body inertia.

class SoftInertiaTermTest : public EnergyTermsTest {
protected:
    // n soft vertices with random positions, targets, masses and weights; every fifth fixed.
    void build(uint n) {
        // Soft vertices are their own degrees of freedom here, one per vertex, so the three counts
        // are equal and q and x share the same indices.
        host.num_verts_soft = host.num_verts = host.num_dofs = n;
        auto &g = host.soft_inertia;
        for (uint i = 0; i < n; ++i) {
            host.q_iter.push_back(random_point(2.0f));
            host.q_tilde.push_back(random_point(2.0f));
            // Vertices 0, 5, 10 and so on are fixed and get a weight between 10 and 1000 below,
            // while free ones have weight 1. With n = 300 that makes 60 fixed vertices. The spot
            // check in the first test relies on vertex 0 being one of them.
            host.dof_is_fixed.push_back(i % 5 == 0 ? 1u : 0u);
            g.indices.push_back(i);
            g.mass.push_back(uniform(0.1f, 2.0f));
            g.inertia_weight.push_back(i % 5 == 0 ? uniform(10.0f, 1000.0f) : 1.0f);
            g.triplet_indices.push_back(0);
        }
        host.x_iter = host.q_iter;
        // The outputs start from values that are not zero. An element that one path leaves
        // unwritten, or adds into where it should overwrite, then fails the comparison or the
        // formula check for vertex 0.
        g.gradients.assign(n, float3(7.0f));
        g.hessians.assign(n, float3x3::identity());
        upload_state();
        auto &d = dev.soft_inertia;
        d.indices = upload(g.indices);
        d.triplet_indices = upload(g.triplet_indices);
        d.gradients = upload(g.gradients);
        d.hessians = upload(g.hessians);
        d.mass = upload(g.mass);
        d.inertia_weight = upload(g.inertia_weight);
        // The term takes its views of the targets and fixed flags here, so upload_state() has to
        // come first. Replacing dev.q_tilde later means constructing the term again.
        term = std::make_unique<SoftInertiaEnergy>(dev.q_tilde.view(), dev.dof_is_fixed.view(),
                                                   dev.energy_per_term.view());
        AsyncCompiler compiler(device);
        term->compile(compiler);
    }

    // Double-precision energy with the term's switches.
    double reference_energy(float dt) const {
        // Sums w * m / (2 dt^2) * |x - target|^2 over the vertices. For w = 1, m = 2, dt = 0.02
        // and a distance of 0.1 this gives 2 / 0.0008 * 0.01 = 25.
        const SceneParams &p = get_scene_params();
        const auto &g = host.soft_inertia;
        double sum = 0.0;
        for (uint i = 0; i < host.num_verts_soft; ++i) {
            const bool fixed = host.dof_is_fixed[i] != 0;
            // In quasi-static mode a free vertex counts only when the inertia mode is Full; a
            // fixed one always counts. The static switch is not consulted, because it is not
            // expected to change the energy.
            if (p.use_quasi_static_mode && !fixed && p.qs_inertia_mode != QuasiStaticInertiaMode::Full) continue;
            double d2 = 0.0;
            for (int c = 0; c < 3; ++c) {
                // Both operands are widened before the subtraction, so the small difference of two
                // close floats is not rounded a second time in single precision.
                const double d = double(host.x_iter[i][c]) - double(host.q_tilde[i][c]);
                d2 += d * d;
            }
            sum += double(g.inertia_weight[i]) * double(g.mass[i]) / (2.0 * double(dt) * double(dt)) * d2;
        }
        return sum;
    }

    std::unique_ptr<SoftInertiaEnergy> term;
};

TEST_F(SoftInertiaTermTest, DeviceAndCpuAgreeAndEnergyMatchesDoubleSumUnderEverySwitch) {
    build(300);  // two blocks, the second partial
    struct Case {
        bool qs, st;
        QuasiStaticInertiaMode mode;
        uint substeps;
    };
    // In the third and fourth cases only the 60 fixed vertices contribute energy. In the other
    // three all 300 do, including the last one, where Full overrides the quasi-static omission.
    const Case cases[] = {{false, false, QuasiStaticInertiaMode::Full, 1},
                          {false, true, QuasiStaticInertiaMode::Full, 2},
                          {true, false, QuasiStaticInertiaMode::HessianOnly, 1},
                          {true, false, QuasiStaticInertiaMode::Off, 3},
                          {true, true, QuasiStaticInertiaMode::Full, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "qs " << c.qs << " st " << c.st << " mode " << int(c.mode));
        SceneParams &p = get_scene_params();
        p.use_quasi_static_mode = c.qs;
        p.use_static_mode = c.st;
        p.qs_inertia_mode = c.mode;
        p.implicit_dt = 0.02f;
        p.num_substep = c.substeps;
        // Read after the time step and the substep count are set. The CPU calls take no step
        // argument, so the device has to be given the scene's own step for the two paths to agree.
        const float dt = p.get_substep_dt();

        const auto group = make_soft_inertia_binding(dev);
        term->device_evaluate_gradient_hessian(stream, group, dev.q_iter.view(), dt, uint(group.indices.size()));
        // The evaluation is queued on the stream, so it is waited for before its outputs are
        // compared. The CPU loop on the next line writes its results into the output arrays of the
        // host record itself.
        stream << nuvra::compute::synchronize();
        const ElementFlagReport cpu = term->host_evaluate_gradient_hessian(host);
        EXPECT_EQ(cpu.count, 0u);
        expect_same_outputs(download(dev.soft_inertia.gradients), host.soft_inertia.gradients,
                            download(dev.soft_inertia.hessians), host.soft_inertia.hessians);

        // A fixed vertex keeps its whole term in every mode; spot-check it against the formula.
        const double k = double(host.soft_inertia.inertia_weight[0]) * host.soft_inertia.mass[0] / (double(dt) * dt);
        // Vertex 0 is fixed, so its gradient is k times its offset from the target in all five
        // cases. The tolerance scales with k and not with the offset: for w = 100, m = 2 and dt =
        // 0.02, k is 500000 and the allowed error about 5.
        EXPECT_NEAR(host.soft_inertia.gradients[0].x, k * (host.q_iter[0].x - host.q_tilde[0].x),
                    1e-5 * std::abs(k) + 1e-6);
        // In static mode the block of a fixed vertex is expected to be zero, although its
        // gradient, checked above, keeps its full value.
        EXPECT_NEAR(host.soft_inertia.hessians[0][1][1], c.st ? 0.0 : k, 1e-5 * k);

        clear_energy();
        // The energy is evaluated at x_iter and the gradient at q_iter. build() copied one into
        // the other, so both calls see the same positions.
        term->device_evaluate_energy(stream, group, dev.x_iter.view(), dt, host.num_verts_soft);
        stream << nuvra::compute::synchronize();
        const double ref = reference_energy(dt);
        EXPECT_NEAR(device_energy_entry(EnergyTerm::SoftInertia), ref, 1e-5 * ref);
        EXPECT_NEAR(term->host_evaluate_energy(host, host.x_iter), ref, 1e-5 * ref);
        // The pair holds the energy flags first and the gradient flags second.
        EXPECT_EQ(term->take_device_flags(stream).first.count, 0u);
    }
}

TEST_F(SoftInertiaTermTest, NonFiniteTargetIsFlaggedLoggedOnceAndExposedAsNaNGradient) {
    build(40);
    // One NaN and one infinite target, in different components and on two free vertices, so both
    // kinds of non-finite input are covered.
    host.q_tilde[7] = float3(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f);
    host.q_tilde[9] = float3(0.0f, std::numeric_limits<float>::infinity(), 0.0f);
    dev.q_tilde = upload(host.q_tilde);
    // The upload above created a new buffer while the term still held a view of the old one. It is
    // therefore constructed and compiled again before any dispatch.
    term = std::make_unique<SoftInertiaEnergy>(dev.q_tilde.view(), dev.dof_is_fixed.view(), dev.energy_per_term.view());
    AsyncCompiler compiler(device);
    term->compile(compiler);
    const float dt = get_scene_params().get_substep_dt();
    const auto group = make_soft_inertia_binding(dev);

    // The capture has to be in place before the flags are read and before the CPU loop runs,
    // because the warnings counted below come from those calls.
    tolv::testing::LogCapture capture;
    term->device_evaluate_gradient_hessian(stream, group, dev.q_iter.view(), dt, 40);
    term->device_evaluate_energy(stream, group, dev.x_iter.view(), dt, 40);
    stream << nuvra::compute::synchronize();
    // The device flags are taken before the CPU loop runs. That order puts the CPU's warning last
    // and makes warnings[2] the right one to inspect.
    const auto [energy_flags, gradient_flags] = term->take_device_flags(stream);
    EXPECT_EQ(energy_flags.count, 2u);
    EXPECT_EQ(gradient_flags.count, 2u);
    // Compared for equality, so no other status may be mixed in with the bad-input one.
    EXPECT_EQ(gradient_flags.status, uint(kElementBadInput));
    const ElementFlagReport cpu = term->host_evaluate_gradient_hessian(host);
    EXPECT_EQ(cpu.count, 2u);
    const auto warnings = capture.at(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 3u);  // device energy, device gradient, CPU gradient: one line each
    for (const auto &w : warnings) EXPECT_NE(w.find("2 element(s)"), std::string::npos) << w;
    EXPECT_NE(warnings[2].find("non-finite position or parameter"), std::string::npos);

    const auto grads = download(dev.soft_inertia.gradients);
    const auto blocks = download(dev.soft_inertia.hessians);
    // The flagged elements carry NaN gradients for the assembly to refuse, and zero blocks.
    for (uint i : {7u, 9u}) {
        // The whole gradient turns NaN, not just the component that was bad. Vertex 9 has its
        // infinity in y, yet x is NaN on the device; vertex 7 has its NaN in x, yet y is NaN on
        // the CPU.
        EXPECT_TRUE(std::isnan(grads[i].x));
        EXPECT_EQ(blocks[i][0][0], 0.0f);
        EXPECT_TRUE(std::isnan(host.soft_inertia.gradients[i].y));
    }
    for (uint i = 0; i < grads.size(); ++i) EXPECT_EQ(is_finite(grads[i]), i != 7u && i != 9u) << i;
    // An unusable target makes the energy infinite (a line search rejects it), never NaN.
    EXPECT_EQ(device_energy_entry(EnergyTerm::SoftInertia), std::numeric_limits<float>::infinity());
    // The counters were cleared by the read.
    EXPECT_EQ(term->take_device_flags(stream).first.count, 0u);
}

// ---------------------------------------------------------------------------------------
// Stretch springs.

class SpringTermTest : public EnergyTermsTest {
protected:
    void build(uint verts, uint springs) {
        host.num_verts_soft = host.num_verts = host.num_dofs = verts;
        for (uint i = 0; i < verts; ++i) host.x_iter.push_back(random_point(1.0f));
        host.q_iter = host.x_iter;
        // Springs do not use the targets or the fixed flags, but upload_state() uploads both, so
        // they are filled with plain values of the right length.
        host.q_tilde = host.x_iter;
        host.dof_is_fixed.assign(verts, 0u);
        auto &g = host.stretch_spring;
        std::uniform_int_distribution<uint> pick(0, verts - 1);
        for (uint s = 0; s < springs; ++s) {
            uint a = pick(rng), b = pick(rng);
            // A spring needs two different ends, since one of zero length has no direction. A
            // repeated draw moves b to the next vertex and wraps at the end: with 20 vertices, a =
            // b = 19 gives b = 0.
            if (a == b) b = (a + 1) % verts;
            g.indices.push_back(uint2(a, b));
            // Rest lengths around the current length: both stretched and compressed springs.
            g.rest_length.push_back(length(host.x_iter[a] - host.x_iter[b]) * uniform(0.5f, 1.5f));
            g.stiffness.push_back(uniform(1.0f, 100.0f));
            g.triplet_indices.push_back(0);
            g.triplet_indices.push_back(0);
        }
        // Each spring owns two consecutive gradients and four consecutive blocks, so spring s
        // writes from 2s and from 4s. Springs that share a vertex do not share outputs, which is
        // what makes an exact comparison possible.
        g.gradients.assign(2 * springs, float3(3.0f));
        g.hessians.assign(4 * springs, float3x3::identity());
        upload_state();
        auto &d = dev.stretch_spring;
        d.indices = upload(g.indices);
        d.triplet_indices = upload(g.triplet_indices);
        d.gradients = upload(g.gradients);
        d.hessians = upload(g.hessians);
        d.rest_length = upload(g.rest_length);
        d.stiffness = upload(g.stiffness);
        // Only the energy view is kept. Positions are passed with each dispatch, so a test may
        // replace dev.x_iter without constructing this term again.
        term = std::make_unique<SpringEnergy>(dev.energy_per_term.view());
        AsyncCompiler compiler(device);
        term->compile(compiler);
    }
    // Sums 0.5 * k * (length - rest)^2. A spring with k = 50 and rest length 1 that is stretched
    // to 1.2 contributes 0.5 * 50 * 0.04 = 1.
    double reference_energy() const {
        const auto &g = host.stretch_spring;
        double sum = 0.0;
        for (size_t s = 0; s < g.indices.size(); ++s) {
            const float3 a = host.x_iter[g.indices[s].x], b = host.x_iter[g.indices[s].y];
            double l2 = 0.0;
            for (int c = 0; c < 3; ++c) l2 += (double(a[c]) - b[c]) * (double(a[c]) - b[c]);
            const double d = std::sqrt(l2) - g.rest_length[s];
            sum += 0.5 * g.stiffness[s] * d * d;
        }
        return sum;
    }
    std::unique_ptr<SpringEnergy> term;
};

TEST_F(SpringTermTest, DeviceAndCpuAgreeElementByElementAndEnergyMatchesDoubleSum) {
    build(200, 513);  // three blocks, the last holding one spring
    const auto group = make_stretch_spring_binding(dev);
    term->device_evaluate_gradient_hessian(stream, group, dev.x_iter.view(), uint(group.indices.size()));
    stream << nuvra::compute::synchronize();
    EXPECT_EQ(term->host_evaluate_gradient_hessian(host).count, 0u);
    expect_same_outputs(download(dev.stretch_spring.gradients), host.stretch_spring.gradients,
                        download(dev.stretch_spring.hessians), host.stretch_spring.hessians);
    // Every spring's two gradients cancel and its blocks follow the +H / -H pattern.
    const auto &g = host.stretch_spring;
    // The host outputs are checked here; the device ones were just found equal to them, so the
    // check holds for both. It samples one component per gradient and one entry per block.
    for (size_t s = 0; s < g.indices.size(); ++s) {
        EXPECT_EQ(g.gradients[2 * s].x, -g.gradients[2 * s + 1].x);
        EXPECT_EQ(g.hessians[4 * s + 1][0][0], -g.hessians[4 * s][0][0]);
    }

    clear_energy();
    term->device_evaluate_energy(stream, group, dev.x_iter.view(), uint(group.indices.size()));
    stream << nuvra::compute::synchronize();
    const double ref = reference_energy();
    EXPECT_NEAR(device_energy_entry(EnergyTerm::StretchSpring), ref, 1e-5 * ref);
    EXPECT_NEAR(term->host_evaluate_energy(host, host.x_iter), ref, 1e-5 * ref);
    // Other entries stay untouched.
    EXPECT_EQ(device_energy_entry(EnergyTerm::SoftInertia), 0.0f);
}

TEST_F(SpringTermTest, NonFinitePositionIsFlaggedAndExposedOnlyInItsGradients) {
    build(20, 30);
    // The vertex is taken from an existing spring, so at least one element is sure to be hit.
    // Other springs drawn at random may share it, which is why the count below has only a lower
    // bound.
    const uint bad = host.stretch_spring.indices[4].x;
    host.x_iter[bad] = float3(std::numeric_limits<float>::quiet_NaN());
    dev.x_iter = upload(host.x_iter);
    const auto group = make_stretch_spring_binding(dev);
    tolv::testing::LogCapture capture;
    term->device_evaluate_gradient_hessian(stream, group, dev.x_iter.view(), 30);
    stream << nuvra::compute::synchronize();
    const ElementFlagReport cpu = term->host_evaluate_gradient_hessian(host);
    // Only the gradient kernel was dispatched, so the second half of the pair is the one that
    // matters. Taking it adds one warning and the CPU loop another, the two counted at the end.
    const auto device_flags = term->take_device_flags(stream).second;
    EXPECT_GE(cpu.count, 1u);
    EXPECT_EQ(cpu.count, device_flags.count);
    // A flagged element hands NaN gradients on (for the assembly to refuse the system)
    // and zero blocks; every other element is finite. Both paths agree.
    const auto dev_grads = download(dev.stretch_spring.gradients);
    // The flagged gradients are NaN and would fail an equality test, so two identical filler
    // vectors take the gradients' place and only the blocks are compared here. The loop below
    // checks the gradients one by one.
    expect_same_outputs(std::vector<float3>(host.stretch_spring.gradients.size()),
                        std::vector<float3>(host.stretch_spring.gradients.size()),
                        download(dev.stretch_spring.hessians), host.stretch_spring.hessians);
    uint non_finite = 0;
    for (size_t e = 0; e < host.stretch_spring.indices.size(); ++e) {
        const uint2 ix = host.stretch_spring.indices[e];
        const bool flagged = ix.x == bad || ix.y == bad;
        for (size_t i = 2 * e; i < 2 * e + 2; ++i) {
            EXPECT_EQ(is_finite(host.stretch_spring.gradients[i]), !flagged) << e;
            EXPECT_EQ(is_finite(dev_grads[i]), !flagged) << e;
            if (!flagged) {
                EXPECT_EQ(dev_grads[i], host.stretch_spring.gradients[i]);
            }
            // Adds one for each gradient of a flagged spring, so three flagged springs would give
            // 6. Comparing with twice the reported count ties the report to the springs that
            // really touch the bad vertex.
            non_finite += flagged;
        }
    }
    EXPECT_EQ(non_finite, 2u * cpu.count);
    for (const float3x3 &h : host.stretch_spring.hessians) EXPECT_TRUE(is_finite(h));
    EXPECT_EQ(capture.at(spdlog::level::warn).size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Stretch faces and bending on a membrane cloth built by the real setup, with the iterate
// displaced randomly from the rest shape.

double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// The output must not be the same array as an input, because out[0] is written before a[0] and
// b[0] are read for the other components.
void cross3(const double *a, const double *b, double *out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}
void sub3(const float3 &a, const float3 &b, double *out) {
    for (int c = 0; c < 3; ++c) out[c] = double(a[c]) - double(b[c]);
}

// Holds both cloth terms over one mesh, so the block-order and thread tests can evaluate the two
// on the same state. Each reference below recomputes its energy from the host record in double
// precision.
class ClothTermsTest : public EnergyTermsTest {
protected:
    // folded: the grid's far half folded back flat over its near half (the hinges along the
    // fold line at an angle of about +-pi, on either side by the noise) and random rest
    // angles, so many stencils sit across the wrap of the angle.
    void build(uint n, bool folded = false) {
        // The grid has n vertices on a side and two faces per cell, so n = 13 gives 2 * 12 * 12 =
        // 288 faces and n = 33 gives 2048.
        objects = {tolv::testing::make_cloth_grid(n, 0.1f, Material::StretchModel::FEM_Membrane, "membrane")};
        tolv::testing::build_mesh_data(objects, mesh);
        Initializer::init_sim_data(objects, mesh, host);
        host.x_iter = host.x_rest;
        const float fold = 0.1f * float(n / 2);
        // Folding mirrors the far half about z = fold and lifts it slightly. With n = 13 the fold
        // lies at 0.6, so a vertex at z = 1.0 lands at z = 0.2 with y = 0.0008. The noise is
        // smaller in the folded case, to keep the hinges on the fold line near +-pi, but large
        // enough to put them on either side.
        for (float3 &x : host.x_iter) {
            if (folded && x.z > fold) x = float3(x.x, 0.002f * (x.z - fold), 2.0f * fold - x.z);
            x = x + random_point(folded ? 0.001f : 0.03f);
        }
        // The rest angles are changed before upload_sim_data, since the device gets its bending
        // group from that upload. Changing them later would leave the CPU and the kernels with
        // different rest angles.
        if (folded)
            for (float &a : host.bending_edge.rest_angle) a = std::uniform_real_distribution<float>(-3.1f, 3.1f)(rng);
        host.q_iter = host.x_iter;
        Initializer::upload_sim_data(device, stream, host, dev);
        dev.x_iter = upload(host.x_iter);
        AsyncCompiler compiler(device);
        face = std::make_unique<StretchFaceEnergy>(dev.energy_per_term.view());
        face->compile(compiler);
        bending = std::make_unique<BendingEnergy>(dev.energy_per_term.view());
        bending->compile(compiler);
    }

    // The face energy is built from the deformation gradient F. Each of its two columns should
    // keep unit length (stretch) and the two should stay perpendicular (shear), so an undeformed
    // face contributes zero.
    double reference_face_energy() const {
        const auto &g = host.stretch_face;
        double sum = 0.0;
        for (size_t f = 0; f < g.indices.size(); ++f) {
            const uint3 v = g.indices[f];
            double e1[3], e2[3];
            sub3(host.x_iter[v.y], host.x_iter[v.x], e1);
            sub3(host.x_iter[v.z], host.x_iter[v.x], e2);
            // The inverse rest shape maps the current edges to the columns of F: column k combines
            // e1 and e2 with the entries m[k][0] and m[k][1].
            const float2x2 &m = g.inv_rest_shape[f];
            double F[2][3];
            for (int k = 0; k < 2; ++k)
                for (int c = 0; c < 3; ++c) F[k][c] = e1[c] * double(m[k][0]) + e2[c] * double(m[k][1]);
            const double l0 = std::sqrt(dot3(F[0], F[0])), l1 = std::sqrt(dot3(F[1], F[1]));
            const double s = dot3(F[0], F[1]);
            // The first stiffness acts on the length changes and the second on the dot product of
            // the columns. For area 0.005, k_st = 100, l0 = 1.1, l1 = 1 and s = 0, the face adds
            // 0.005 * 0.5 * 100 * 0.01 = 0.0025.
            const double k_st = g.stiffness[f].x, k_sh = g.stiffness[f].y;
            sum += double(g.rest_area[f]) *
                   (0.5 * k_st * ((l0 - 1) * (l0 - 1) + (l1 - 1) * (l1 - 1)) + 0.5 * k_sh * s * s);
        }
        return sum;
    }

    double reference_bending_energy(double scale) const {
        const auto &g = host.bending_edge;
        double sum = 0.0;
        for (size_t e = 0; e < g.indices.size(); ++e) {
            const uint4 v = g.indices[e];
            const float3 &x0 = host.x_iter[v.x], &x1 = host.x_iter[v.y], &x2 = host.x_iter[v.z], &x3 = host.x_iter[v.w];
            // x0 and x1 span the shared edge, and x2 and x3 are the opposite corners. n1 and n2
            // are the unnormalised normals of the two triangles, ordered so that they point the
            // same way when the pair is flat.
            double a[3], b[3], c[3], d[3], n1[3], n2[3], n12[3], e01[3];
            sub3(x1, x2, a);
            sub3(x0, x2, b);
            sub3(x0, x3, c);
            sub3(x1, x3, d);
            cross3(a, b, n1);
            cross3(c, d, n2);
            cross3(n1, n2, n12);
            sub3(x0, x1, e01);
            // The first argument is the signed sine and the second the cosine, both scaled by
            // |n1||n2|. atan2 depends only on their ratio and signs, so the normals need no
            // normalising. Flat gives 0 and folded shut gives +-pi.
            const double theta = std::atan2(dot3(n12, e01) / std::sqrt(dot3(e01, e01)), dot3(n1, n2));
            // The angle jumps at +-pi, so the plain difference can be off by a full turn. With
            // theta = 3.1 and a rest angle of -3.1 it is 6.2, which wraps to about -0.083, the
            // short way round.
            const double dt = std::remainder(theta - g.rest_angle[e], 2.0 * M_PI);  // in [-pi, pi]
            sum += 0.5 * double(g.stiffness[e]) * scale * double(g.weight[e]) * dt * dt;
        }
        return sum;
    }

    // Device kernels against the CPU loop, both energies against the double-precision sum,
    // with the global scale 2.5.
    void check_bending_term(bool folded) {
        build(13, folded);
        // More than one block of 256 stencils is needed, so that the summing of energies across
        // blocks is exercised as well.
        ASSERT_GT(host.bending_edge.indices.size(), 256u);
        // The CPU loop reads the bending scale from the scene parameters, while the device calls
        // take it as an argument. The two must be the same number for the outputs to match.
        get_scene_params().stiffness_bending_ui = 2.5f;
        const auto group = make_bending_edge_binding(dev);
        bending->device_evaluate_gradient_hessian(stream, group, dev.x_iter.view(), 2.5f,
                                                  uint(group.indices.size()));
        stream << nuvra::compute::synchronize();
        EXPECT_EQ(bending->host_evaluate_gradient_hessian(host).count, 0u);
        expect_same_outputs(download(dev.bending_edge.gradients), host.bending_edge.gradients,
                            download(dev.bending_edge.hessians), host.bending_edge.hessians);

        clear_energy();
        bending->device_evaluate_energy(stream, group, dev.x_iter.view(), 2.5f, uint(group.indices.size()));
        stream << nuvra::compute::synchronize();
        const double ref = reference_bending_energy(2.5);
        // The tolerances below are relative to ref; a zero reference would leave no room for
        // rounding and would show that nothing was bent.
        ASSERT_GT(ref, 0.0);
        EXPECT_NEAR(device_energy_entry(EnergyTerm::ClothBending), ref, 1e-3 * ref);
        EXPECT_NEAR(bending->host_evaluate_energy(host, host.x_iter), ref, 1e-3 * ref);
    }

    std::vector<Initializer::WorldData> objects;
    MeshData<std::vector> mesh;
    std::unique_ptr<StretchFaceEnergy> face;
    std::unique_ptr<BendingEnergy> bending;
};

TEST_F(ClothTermsTest, StretchFaceDeviceAndCpuAgreeAndEnergyMatchesDoubleSum) {
    build(13);  // 288 faces: two blocks
    ASSERT_GT(host.stretch_face.indices.size(), 256u);
    const auto group = make_stretch_face_binding(dev);
    face->device_evaluate_gradient_hessian(stream, group, dev.x_iter.view(), uint(group.indices.size()));
    stream << nuvra::compute::synchronize();
    EXPECT_EQ(face->host_evaluate_gradient_hessian(host).count, 0u);
    expect_same_outputs(download(dev.stretch_face.gradients), host.stretch_face.gradients,
                        download(dev.stretch_face.hessians), host.stretch_face.hessians);

    clear_energy();
    face->device_evaluate_energy(stream, group, dev.x_iter.view(), uint(group.indices.size()));
    stream << nuvra::compute::synchronize();
    const double ref = reference_face_energy();
    ASSERT_GT(ref, 0.0);
    EXPECT_NEAR(device_energy_entry(EnergyTerm::StretchFace), ref, 1e-4 * ref);
    EXPECT_NEAR(face->host_evaluate_energy(host, host.x_iter), ref, 1e-4 * ref);
    EXPECT_EQ(face->take_device_flags(stream).second.count, 0u);
}

// The block sums are added in block order: the device energies have the same bits
// whatever order the device runs the blocks in.
TEST_F(ClothTermsTest, DeviceEnergyIsBitwiseEqualWhateverTheBlockOrder) {
    build(33);  // 2048 faces and about 3000 bending stencils: 8 and 12 blocks
    const auto faces = make_stretch_face_binding(dev);
    // A grid of 32 by 32 cells cut into triangles has 3 * 1024 - 64 = 3008 interior edges, which
    // agrees with the twelve blocks of 256 given above.
    const auto stencils = make_bending_edge_binding(dev);
    ASSERT_GT(faces.indices.size(), 2000u);
    // Runs both energies under one block order and returns the two entries. The order stays set on
    // the device until the next call, and the entries are cleared each time so nothing carries
    // over from the previous run.
    auto energies = [&](nuvra::compute::BlockOrder order, uint64_t seed) {
        device.set_block_order(order, seed);
        clear_energy();
        face->device_evaluate_energy(stream, faces, dev.x_iter.view(), uint(faces.indices.size()));
        bending->device_evaluate_energy(stream, stencils, dev.x_iter.view(), 1.0f, uint(stencils.indices.size()));
        stream << nuvra::compute::synchronize();
        return std::array<float, 2>{float(device_energy_entry(EnergyTerm::StretchFace)),
                                    float(device_energy_entry(EnergyTerm::ClothBending))};
    };
    // The run on one thread is the reference for all the others. Both energies must be positive,
    // or comparing the bits would only show that zero equals zero.
    const std::array<float, 2> one_thread = energies(nuvra::compute::BlockOrder::OneThread, 0);
    EXPECT_GT(one_thread[0], 0.0f);
    EXPECT_GT(one_thread[1], 0.0f);
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
        const std::array<float, 2> shuffled = energies(nuvra::compute::BlockOrder::Shuffled, seed);
        // Compares the bit patterns and not the values. That is stricter than ==, which would
        // accept +0 for -0.
        EXPECT_EQ(std::memcmp(shuffled.data(), one_thread.data(), sizeof(one_thread)), 0)
            << "seed " << seed << ": " << shuffled[0] << " " << shuffled[1];
    }
    EXPECT_EQ(std::memcmp(energies(nuvra::compute::BlockOrder::Parallel, 0).data(), one_thread.data(),
                          sizeof(one_thread)),
              0);
}

// The flat case: the cloth is only disturbed by the noise, and the rest angles stay those given by
// the setup.
TEST_F(ClothTermsTest, BendingDeviceAndCpuAgreeAndEnergyMatchesDoubleSumWithScale) { check_bending_term(false); }

TEST_F(ClothTermsTest, BendingFoldedFlatDeviceAndCpuAgreeAndEnergyMatchesDoubleSum) { check_bending_term(true); }

TEST_F(ClothTermsTest, CpuEnergyIsBitwiseEqualWithOneAndManyThreads) {
    build(30);  // > 1600 faces and bending stencils: several blocks per worker
    double one_face = 0, one_bend = 0, many_face = 0, many_bend = 0;
    {
        // A scheduler is bound around the loops it should run and unbound before it goes out of
        // scope. The inner braces make sure that the first one is gone before the second is bound.
        TaskScheduler single(1);
        single.bind();
        one_face = face->host_evaluate_energy(host, host.x_iter);
        one_bend = bending->host_evaluate_energy(host, host.x_iter);
        single.unbind();
    }
    {
        TaskScheduler all(0);
        all.bind();
        many_face = face->host_evaluate_energy(host, host.x_iter);
        many_bend = bending->host_evaluate_energy(host, host.x_iter);
        all.unbind();
    }
    // Exact equality of doubles is intended: the CPU sum must not depend on how its blocks are
    // spread over the workers.
    EXPECT_EQ(one_face, many_face);
    EXPECT_EQ(one_bend, many_bend);
}

// ---------------------------------------------------------------------------------------
// Affine bodies: a solid cube, a shell cube pinned through one vertex and a cloth, built by
// the real setup; iterate and targets displaced randomly from the rest state.

class AffineTermsTest : public EnergyTermsTest {
protected:
    // Each body has four vector degrees of freedom, the translation and three axes, stored after
    // the soft vertices. The cloth is there so that body indices do not start at zero and a
    // forgotten offset would show.
    void build() {
        Initializer::WorldData solid = tolv::testing::make_unit_cube(true, "solid");
        solid.rotation = float3(0.3f, -0.2f, 0.5f);
        Initializer::WorldData pinned = tolv::testing::make_unit_cube(false, "pinned");
        pinned.translation = float3(3.0f, 0.0f, 0.0f);
        // Pinning vertex 5 is what marks this body's degrees of freedom as fixed; pinned_body()
        // finds it by that mark.
        pinned.select_fixed_points_by_indices({5}, kPinStiffness, {});
        objects = {tolv::testing::make_cloth_grid(3, 0.5f, Material::StretchModel::Spring, "cloth"), solid, pinned};
        tolv::testing::build_mesh_data(objects, mesh);
        Initializer::init_sim_data(objects, mesh, host);
        host.q_iter = host.q_rest;
        host.q_tilde = host.q_rest;
        // Only the bodies' degrees of freedom are displaced; the cloth stays at rest. The iterate
        // moves further than the target, so the offsets between them are not zero.
        for (uint d = host.num_verts_soft; d < host.num_dofs; ++d) {
            host.q_iter[d] = host.q_iter[d] + random_point(0.2f);
            host.q_tilde[d] = host.q_tilde[d] + random_point(0.05f);
        }
        Initializer::upload_sim_data(device, stream, host, dev);
        dev.q_iter = upload(host.q_iter);
        dev.q_tilde = upload(host.q_tilde);
        AsyncCompiler compiler(device);
        inertia = std::make_unique<AbdInertiaEnergy>(dev.q_tilde.view(), dev.dof_is_fixed.view(),
                                                     dev.energy_per_term.view());
        inertia->compile(compiler);
        // This term takes the view of q_iter when it is constructed, unlike the inertia term,
        // which is given it with each dispatch. dev.q_iter must therefore be uploaded before this
        // line, and replacing it afterwards requires a new term.
        ortho = std::make_unique<AbdOrthoEnergy>(dev.energy_per_term.view(), dev.q_iter.view());
        ortho->compile(compiler);
    }
    // Finds the body whose first degree of freedom is fixed and returns ~0u if there is none, so
    // callers must check the result before using it as an index.
    uint pinned_body() const {
        const auto &g = host.abd_inertia;
        for (uint b = 0; b < g.indices.size(); ++b)
            if (host.dof_is_fixed[g.indices[b].x] != 0) return b;
        return ~0u;
    }
    // Set skip_free for quasi-static mode with Hessian-only inertia, where a free body contributes
    // no energy and the pinned one still does.
    double reference_inertia_energy(double dt, bool skip_free) const {
        const auto &g = host.abd_inertia;
        double sum = 0.0;
        for (uint b = 0; b < g.indices.size(); ++b) {
            const uint4 v = g.indices[b];
            if (skip_free && host.dof_is_fixed[v.x] == 0) continue;
            const uint dofs[4] = {v.x, v.y, v.z, v.w};
            double d[4][3];
            for (int k = 0; k < 4; ++k) sub3(host.q_iter[dofs[k]], host.q_tilde[dofs[k]], d[k]);
            // The quadratic form of the offsets under the 4x4 mass matrix, each entry acting alike
            // on x, y and z. If only the translation is off, by 0.1, and its mass entry is 2, e is
            // 0.02; with weight 1 and dt = 0.005 the body adds 0.02 / 0.00005 = 400.
            double e = 0.0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) e += double(g.mass_matrix[b][i][j]) * dot3(d[i], d[j]);
            sum += double(g.inertia_weight[b]) * e / (2.0 * dt * dt);
        }
        return sum;
    }
    // Measures how far the three axes are from orthonormal: stiffness times volume times the
    // squared entries of A^T A - I, with no factor of one half. Any pure rotation gives zero.
    double reference_ortho_energy() const {
        const auto &g = host.abd_orthogonality;
        double sum = 0.0;
        for (uint b = 0; b < g.indices.size(); ++b) {
            const uint3 v = g.indices[b];
            const uint dofs[3] = {v.x, v.y, v.z};
            double a[3][3];
            for (int k = 0; k < 3; ++k)
                for (int c = 0; c < 3; ++c) a[k][c] = host.q_iter[dofs[k]][c];
            double e = 0.0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    // Axes all scaled by 1.1 give 1.21 - 1 = 0.21 on the diagonal and 0 elsewhere,
                    // so e = 3 * 0.0441 = 0.1323.
                    const double r = dot3(a[i], a[j]) - (i == j ? 1.0 : 0.0);
                    e += r * r;
                }
            sum += double(g.stiffness[b]) * double(g.volume[b]) * e;
        }
        return sum;
    }

    static constexpr float kPinStiffness = 2e5f;
    std::vector<Initializer::WorldData> objects;
    MeshData<std::vector> mesh;
    std::unique_ptr<AbdInertiaEnergy> inertia;
    std::unique_ptr<AbdOrthoEnergy> ortho;
};

TEST_F(AffineTermsTest, InertiaDeviceAndCpuAgreeAndPinnedBodyCarriesItsPinStiffness) {
    build();
    // Exactly two bodies are required, because 1 - pinned is used below as the index of the free
    // one.
    ASSERT_EQ(host.abd_inertia.indices.size(), 2u);
    const uint pinned = pinned_body();
    ASSERT_NE(pinned, ~0u);
    // The pin stiffness takes the place of the inertia weight, so the pin acts as very stiff
    // inertia towards the target. The free body keeps weight 1.
    EXPECT_EQ(host.abd_inertia.inertia_weight[pinned], kPinStiffness);
    EXPECT_EQ(host.abd_inertia.inertia_weight[1 - pinned], 1.0f);

    SceneParams &p = get_scene_params();
    p.implicit_dt = 0.01f;
    p.num_substep = 2;
    const float dt = p.get_substep_dt();
    for (const bool qs : {false, true}) {
        SCOPED_TRACE(qs ? "quasi-static, Hessian only" : "dynamic");
        p.use_quasi_static_mode = qs;
        p.qs_inertia_mode = QuasiStaticInertiaMode::HessianOnly;
        const auto group = make_abd_inertia_binding(dev);
        inertia->device_evaluate_gradient_hessian(stream, group, dev.q_iter.view(), dt, uint(group.indices.size()));
        stream << nuvra::compute::synchronize();
        EXPECT_EQ(inertia->host_evaluate_gradient_hessian(host).count, 0u);
        expect_same_outputs(download(dev.abd_inertia.gradients), host.abd_inertia.gradients,
                            download(dev.abd_inertia.hessians), host.abd_inertia.hessians);
        // The pinned body keeps its gradient, weighted by the pin stiffness; a free body
        // in quasi-static mode keeps only its blocks.
        const uint4 v = host.abd_inertia.indices[pinned];
        double d[4][3];
        const uint dofs[4] = {v.x, v.y, v.z, v.w};
        for (int k = 0; k < 4; ++k) sub3(host.q_iter[dofs[k]], host.q_tilde[dofs[k]], d[k]);
        double g0 = 0.0;
        // The x component of the gradient for the translation row: the first row of the mass
        // matrix times the x offsets of all four degrees of freedom, then scaled by weight / dt^2.
        for (int j = 0; j < 4; ++j) g0 += double(host.abd_inertia.mass_matrix[pinned][0][j]) * d[j][0];
        g0 *= double(kPinStiffness) / (double(dt) * dt);
        // Body b owns four gradients from 4b and sixteen blocks from 16b, which is where the
        // indices here and below come from.
        EXPECT_NEAR(host.abd_inertia.gradients[4 * pinned].x, g0, 1e-4 * std::abs(g0) + 1e-3);
        const float3 free_g = host.abd_inertia.gradients[4 * (1 - pinned)];
        if (qs) {
            EXPECT_EQ(free_g.x, 0.0f);
        }
        else EXPECT_NE(free_g.x, 0.0f);
        EXPECT_GT(host.abd_inertia.hessians[16 * (1 - pinned)][0][0], 0.0f);

        clear_energy();
        inertia->device_evaluate_energy(stream, group, dev.q_iter.view(), dt, uint(group.indices.size()));
        stream << nuvra::compute::synchronize();
        const double ref = reference_inertia_energy(dt, qs);
        EXPECT_NEAR(device_energy_entry(EnergyTerm::RigidInertia), ref, 1e-5 * ref);
        EXPECT_NEAR(inertia->host_evaluate_energy(host, host.q_iter), ref, 1e-5 * ref);
    }
}

TEST_F(AffineTermsTest, OrthogonalityDeviceAndCpuAgreeAndEnergyMatchesDoubleSum) {
    build();
    const auto group = make_abd_orthogonality_binding(dev);
    // No positions are passed, since the kernel reads them through the view given to the
    // constructor. The CPU energy call below still takes them as an argument.
    ortho->device_evaluate_gradient_hessian(stream, group, uint(group.indices.size()));
    stream << nuvra::compute::synchronize();
    EXPECT_EQ(ortho->host_evaluate_gradient_hessian(host).count, 0u);
    expect_same_outputs(download(dev.abd_orthogonality.gradients), host.abd_orthogonality.gradients,
                        download(dev.abd_orthogonality.hessians), host.abd_orthogonality.hessians);
    clear_energy();
    ortho->device_evaluate_energy(stream, group, uint(group.indices.size()));
    stream << nuvra::compute::synchronize();
    const double ref = reference_ortho_energy();
    ASSERT_GT(ref, 0.0);
    EXPECT_NEAR(device_energy_entry(EnergyTerm::AbdOrthogonality), ref, 1e-4 * ref);
    EXPECT_NEAR(ortho->host_evaluate_energy(host, host.q_iter), ref, 1e-4 * ref);
}

// ---------------------------------------------------------------------------------------
// Ground contact and friction: a cloth and many cubes hovering within the activation
// distance of the floor, built by the real setup.

class GroundTermTest : public EnergyTermsTest {
protected:
    // The activation distance. Heights are drawn from 0.0005 to 0.015, so about two thirds of the
    // vertices fall below it and the rest feel no contact.
    static constexpr float kDHat = 0.01f;
    static constexpr float kMu = 0.3f;

    void build(uint cubes) {
        objects = {tolv::testing::make_cloth_grid(6, 0.2f, Material::StretchModel::Spring, "cloth")};
        // Solid and shell cubes alternate, and each is shifted by 2 along x so that they do not
        // overlap. Their heights do not matter here, because each vertex gets a random height
        // below.
        for (uint c = 0; c < cubes; ++c) {
            Initializer::WorldData cube = tolv::testing::make_unit_cube(c % 2 == 0, "cube");
            cube.translation = float3(2.0f * float(c), 0.0f, 3.0f);
            objects.push_back(cube);
        }
        tolv::testing::build_mesh_data(objects, mesh);
        Initializer::init_sim_data(objects, mesh, host);
        const uint V = host.num_verts;
        host.vert_d_hat.assign(V, kDHat);
        // With zero thickness and a floor at 0 the contact distance is simply the vertex height,
        // which is what the reference energy uses.
        host.vert_thickness.assign(V, 0.0f);
        host.vert_friction_mu.assign(V, kMu);
        host.x_iter = host.x_rest;
        host.x_step_start = host.x_rest;
        for (uint v = 0; v < V; ++v) {
            // Heights inside and outside the activation distance; lateral slips below and
            // above the friction mollifier width.
            host.x_iter[v].y = uniform(0.0005f, 0.015f);
            host.x_step_start[v] = host.x_iter[v] + float3(uniform(-2e-4f, 2e-4f), 0.0f, uniform(-2e-4f, 2e-4f));
            // The starting height is drawn independently of the current one. Contact depends on
            // the current height and friction on the starting one, so some vertices have just one
            // of the two.
            host.x_step_start[v].y = uniform(0.0005f, 0.015f);
        }
        // Step-start velocities for the first Newton iteration: a third slid tangentially
        // over the last step (below and above the mollifier width), a third also moved
        // vertically, a third is at rest.
        host.v_iter.assign(V, float3(0.0f));
        // Dividing by the substep expresses the velocities as a displacement per step: a speed of
        // 0.001 / h moves a vertex by 0.001 over one step.
        const float h = get_scene_params().get_substep_dt();
        for (uint v = 0; v < V; ++v) {
            if (v % 3 == 2) continue;
            host.v_iter[v] = float3(uniform(-1e-3f, 1e-3f), 0.0f, uniform(-1e-3f, 1e-3f)) / h;
            if (v % 3 == 1) host.v_iter[v].y = uniform(-2e-4f, 2e-4f) / h;
        }
        // Friction carries (tangential, below the mollifier width) on two vertices in three.
        host.ground_friction_carry.assign(V, float4(0.0f));
        for (uint v = 0; v < V; ++v)
            if (v % 3 != 0) host.ground_friction_carry[v] = float4(uniform(-6e-5f, 6e-5f), 0.0f, uniform(-6e-5f, 6e-5f), 1.0f);
        // Inertia outputs the ground term adds into.
        for (float3 &g : host.soft_inertia.gradients) g = random_point(1.0f);
        for (float3 &g : host.abd_inertia.gradients) g = random_point(1.0f);
        // The ground term adds into the inertia outputs, so each run changes them. These copies
        // allow a later run to start from the same values again.
        baseline_soft = host.soft_inertia;
        baseline_abd = host.abd_inertia;
        Initializer::upload_sim_data(device, stream, host, dev);
        dev.x_iter = upload(host.x_iter);
        dev.x_step_start = upload(host.x_step_start);
        dev.vert_d_hat = upload(host.vert_d_hat);
        dev.vert_thickness = upload(host.vert_thickness);
        dev.vert_friction_mu = upload(host.vert_friction_mu);
        dev.v_iter = upload(host.v_iter);
        dev.ground_friction_carry = upload(host.ground_friction_carry);
        // The areas and fixed flags come from the mesh and not from the simulation record. The
        // term keeps views of these buffers, so they are members that live as long as it does.
        mesh_area = upload(mesh.sa_vert_area);
        mesh_fixed = upload(mesh.sa_is_fixed);
        // The term holds views of all its inputs from here on, so those buffers must not be
        // replaced afterwards. The inertia outputs come in through the binding of each call and
        // may be uploaded again.
        term = std::make_unique<GroundCollisionEnergy>(
            mesh_area.view(), mesh_fixed.view(), dev.vert_thickness.view(), dev.vert_d_hat.view(),
            dev.vert_friction_mu.view(), dev.x_step_start.view(), dev.x_iter.view(), dev.x_local_rest.view(),
            dev.vert_to_dof.view(), dev.energy_per_term.view(), dev.v_iter.view(), dev.ground_friction_carry.view());
        AsyncCompiler compiler(device);
        term->compile(compiler);
    }
    // Call this before each CPU gradient run; without it the contributions of the previous run
    // would be counted twice.
    void restore_baseline() {
        host.soft_inertia = baseline_soft;
        host.abd_inertia = baseline_abd;
    }

    // Double-precision contact and friction energies.
    std::pair<double, double> reference_energy(uint type) const {
        const double k_c = get_scene_params().stiffness_collision, dh = kDHat, eps = kGroundFrictionEps;
        // Gives the energy e and its derivative g at distance d, or returns false without touching
        // them when d is not below the activation distance. Writing the test as !(d < dh) turns
        // away NaN as well.
        auto law = [&](double d, double kappa, double &e, double &g) {
            if (!(d < dh)) return false;
            // The quadratic penalty. With kappa = 1000, dh = 0.01 and d = 0.004, e = 500 * 0.006^2
            // = 0.018 and g = -6.
            if (type == 0) {
                e = kappa / 2 * (d - dh) * (d - dh);
                g = kappa * (d - dh);
            } else {
                // The logarithmic barrier, which grows without limit as d approaches 0. With kappa
                // = 1000, dh = 0.01 and d = 0.005, e is about 0.0173 and g about -11.9.
                e = -kappa * (d - dh) * (d - dh) * std::log(d / dh);
                g = kappa * (dh - d) * (2 * std::log(d / dh) + 1 - dh / d);
            }
            return true;
        };
        double contact = 0, friction = 0;
        for (uint v = 0; v < host.num_verts; ++v) {
            if (mesh.sa_is_fixed[v]) continue;
            const double kappa = double(mesh.sa_vert_area[v]) * k_c;
            double e = 0, g = 0;
            if (law(double(host.x_iter[v].y), kappa, e, g)) contact += e;
            // Friction takes its normal force from the height at the start of the step, so the
            // force stays constant while the iterate moves. Here only g is used, and e is
            // overwritten without being added.
            if (law(double(host.x_step_start[v].y), kappa, e, g)) {
                const double ux = double(host.x_iter[v].x) - host.x_step_start[v].x + host.ground_friction_carry[v].x;
                const double uz = double(host.x_iter[v].z) - host.x_step_start[v].z + host.ground_friction_carry[v].z;
                const double y = std::sqrt(ux * ux + uz * uz);
                // The smoothed slip length, quadratic near zero so that friction has no kink at
                // rest. Both branches give 2/3 eps at y = eps, so they join without a jump; at y =
                // eps / 2 the value is 5/24 eps.
                const double f0 = y < eps ? y * y / eps - y * y * y / (3 * eps * eps) : y - eps / 3;
                // g is negative inside the activation distance, so -g is the pressing force and
                // the friction energy is never negative.
                friction += -g * kMu * f0;
            }
        }
        return {contact, friction};
    }

    std::vector<Initializer::WorldData> objects;
    MeshData<std::vector> mesh;
    Buffer<float> mesh_area;
    Buffer<uint> mesh_fixed;
    ElementGroups::SoftInertia<std::vector> baseline_soft;
    ElementGroups::AbdInertia<std::vector> baseline_abd;
    std::unique_ptr<GroundCollisionEnergy> term;
};

// The tolerance is absolute near zero and relative for large values: with rel = 1e-4 and a
// reference of 50 it is 0.0051. The second argument is the reference.
void expect_close(const std::vector<float3> &a, const std::vector<float3> &b, double rel) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(a[i][c], b[i][c], rel * (1.0 + std::abs(b[i][c]))) << i;
}
void expect_close(const std::vector<float3x3> &a, const std::vector<float3x3> &b, double rel) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) ASSERT_NEAR(a[i][c][r], b[i][c][r], rel * (1.0 + std::abs(b[i][c][r]))) << i;
}

TEST_F(GroundTermTest, DeviceAndCpuAgreeAndEnergiesMatchDoubleSumsForBothContactLaws) {
    build(5);
    SceneParams &p = get_scene_params();
    p.stiffness_collision = 1e4f;
    p.floor = float3(0.0f);
    for (const uint type : {0u, 1u}) {
        SCOPED_TRACE(type == 0 ? "penalty" : "barrier");
        p.contact_energy_type = type;
        // A later Newton iteration, then the first (its friction Hessian reads the
        // step-start velocities): the CPU follows the scene's iteration index.
        std::vector<float3x3> later_soft_hessians;
        for (const uint iteration : {1u, 0u}) {
            SCOPED_TRACE(iteration == 0 ? "first iteration" : "later iteration");
            // The CPU loop reads the iteration from the scene, while the device calls get it as a
            // flag. Both must be set alike in each pass.
            p.current_nonlinear_iter = iteration;
            const bool first = iteration == 0;
            // Both paths have to start from the same baseline. The host copy is restored first and
            // then uploaded, and the bindings are made afterwards so that they refer to the new
            // buffers.
            restore_baseline();
            dev.soft_inertia.gradients = upload(host.soft_inertia.gradients);
            dev.soft_inertia.hessians = upload(host.soft_inertia.hessians);
            dev.abd_inertia.gradients = upload(host.abd_inertia.gradients);
            dev.abd_inertia.hessians = upload(host.abd_inertia.hessians);
            term->device_evaluate_gradient_hessian_soft(stream, make_soft_inertia_binding(dev), 0.0f, true,
                                                        p.stiffness_collision, type, host.num_verts_soft, first,
                                                        p.get_substep_dt());
            // The arguments are ordered differently from the soft call: here the soft vertex count
            // comes before the contact type and the rigid count after it.
            term->device_evaluate_gradient_hessian_affine(stream, make_abd_inertia_binding(dev), 0.0f, true,
                                                          p.stiffness_collision, host.num_verts_soft, type,
                                                          host.num_verts_rigid, first, p.get_substep_dt());
            stream << nuvra::compute::synchronize();
            // One CPU call covers the soft vertices and the bodies, which take two separate
            // dispatches on the device.
            EXPECT_EQ(term->host_evaluate_gradient_hessian(host, mesh).count, 0u);
            // Soft vertices: one work item per element, same operations: exact.
            expect_same_outputs(download(dev.soft_inertia.gradients), host.soft_inertia.gradients,
                                download(dev.soft_inertia.hessians), host.soft_inertia.hessians);
            // Affine bodies: device atomics add in any order, the CPU gathers in index order.
            expect_close(download(dev.abd_inertia.gradients), host.abd_inertia.gradients, 1e-4);
            expect_close(download(dev.abd_inertia.hessians), host.abd_inertia.hessians, 1e-4);
            // The ground term did add something.
            double changed = 0;
            for (size_t i = 0; i < host.abd_inertia.gradients.size(); ++i)
                changed += std::abs(host.abd_inertia.gradients[i].y - baseline_abd.gradients[i].y);
            EXPECT_GT(changed, 0.0);
            // The first iteration changes the friction blocks of the touched vertices only.
            if (!first) {
                later_soft_hessians = host.soft_inertia.hessians;
                continue;
            }
            // Counts the block entries that differ between the two iterations. At least one has
            // to, or the first-iteration flag would have had no effect.
            uint differ = 0;
            for (size_t i = 0; i < later_soft_hessians.size(); ++i)
                for (int c = 0; c < 3; ++c)
                    for (int r = 0; r < 3; ++r)
                        differ += later_soft_hessians[i][c][r] != host.soft_inertia.hessians[i][c][r];
            EXPECT_GT(differ, 0u);
        }

        // The energies do not take the iteration flag, so they are evaluated once per contact law,
        // after both gradient passes.
        clear_energy();
        term->device_evaluate_energy(stream, dev.x_iter.view(), 0.0f, true, p.stiffness_collision, type,
                                     host.num_verts);
        stream << nuvra::compute::synchronize();
        const auto [contact, friction] = reference_energy(type);
        ASSERT_GT(contact, 0.0);
        ASSERT_GT(friction, 0.0);
        EXPECT_NEAR(device_energy_entry(EnergyTerm::GroundCollision), contact, 1e-4 * contact);
        EXPECT_NEAR(device_energy_entry(EnergyTerm::GroundFriction), friction, 1e-4 * friction);
        const GroundEnergies cpu = term->host_evaluate_energy(host, mesh, host.x_iter);
        EXPECT_NEAR(cpu.contact, contact, 1e-4 * contact);
        EXPECT_NEAR(cpu.friction, friction, 1e-4 * friction);
    }
}

TEST_F(GroundTermTest, AffineGatherIsBitwiseEqualWithOneAndManyThreads) {
    build(70);  // three blocks of 32 bodies
    get_scene_params().stiffness_collision = 1e4f;
    std::vector<float3> one_g, many_g;
    std::vector<float3x3> one_h, many_h;
    {
        TaskScheduler single(1);
        single.bind();
        restore_baseline();
        term->host_evaluate_gradient_hessian(host, mesh);
        one_g = host.abd_inertia.gradients;
        one_h = host.abd_inertia.hessians;
        single.unbind();
    }
    {
        TaskScheduler all(0);
        all.bind();
        restore_baseline();
        term->host_evaluate_gradient_hessian(host, mesh);
        many_g = host.abd_inertia.gradients;
        many_h = host.abd_inertia.hessians;
        all.unbind();
    }
    expect_same_outputs(one_g, many_g, one_h, many_h);
    // Against a double-precision gather of every body's touched vertices.
    std::vector<double> ref(one_g.size() * 3, 0.0);
    // The reference starts from the baseline gradients because the term adds to them.
    for (size_t i = 0; i < baseline_abd.gradients.size(); ++i)
        for (int c = 0; c < 3; ++c) ref[3 * i + c] = baseline_abd.gradients[i][c];
    GroundParams gp;
    gp.stiffness = 1e4f;
    gp.contact_energy_type = get_scene_params().contact_energy_type;
    for (uint v = host.num_verts_soft; v < host.num_verts; ++v) {
        GroundVertexInputs in;
        in.x = host.x_iter[v], in.x_start = host.x_step_start[v], in.area = mesh.sa_vert_area[v];
        in.d_hat = kDHat, in.friction_mu = kMu, in.carry = host.ground_friction_carry[v].xyz();
        const GroundVertexGradientHessian r = ground_vertex_gradient_hessian(in, gp);
        // Turns a degree of freedom into a body index, four per body after the soft vertices. With
        // the 36 vertices of the 6 by 6 cloth, degree of freedom 44 belongs to body 2.
        const uint b = (host.vert_to_dof[v].dof() - host.num_verts_soft) / 4;
        const float3 X = host.x_local_rest[v];
        // A body vertex sits at the translation plus its rest coordinates times the three axes. By
        // the chain rule its gradient therefore enters the four rows with the weights 1, X.x, X.y
        // and X.z.
        const double w[4] = {1.0, X.x, X.y, X.z};
        for (int i = 0; i < 4; ++i)
            for (int c = 0; c < 3; ++c) ref[3 * (4 * b + i) + c] += w[i] * double(r.gradient[c]);
    }
    for (size_t i = 0; i < one_g.size(); ++i)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(one_g[i][c], ref[3 * i + c], 1e-4 * (1.0 + std::abs(ref[3 * i + c])));
}

TEST_F(GroundTermTest, BarrierBelowThePlaneIsReportedNotFatalAndExposedAsNaNGradient) {
    build(1);
    get_scene_params().contact_energy_type = 1;
    const uint soft_v = 3, body_v = host.num_verts_soft + 2;
    // The logarithm of the barrier has no value below the plane, so these two vertices are
    // singular: one on the cloth and one on the body. Only the host record is changed, so this
    // test runs the CPU path alone.
    host.x_iter[soft_v].y = -0.001f;
    host.x_iter[body_v].y = -0.002f;
    restore_baseline();
    tolv::testing::LogCapture capture;
    const ElementFlagReport r = term->host_evaluate_gradient_hessian(host, mesh);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.status, uint(kElementSingular));
    const auto warnings = capture.at(spdlog::level::warn);
    // One line covers both vertices, although one belongs to the soft part and the other to the
    // body.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("singular configuration"), std::string::npos);
    // The two vertices get NaN gradients (the frame then fails at the assembly instead
    // of leaving them without force); every other entry and every block stays finite.
    for (uint i = 0; i < host.soft_inertia.gradients.size(); ++i)
        EXPECT_EQ(is_finite(host.soft_inertia.gradients[i]), i != soft_v) << i;
    for (const float3x3 &h : host.abd_inertia.hessians) EXPECT_TRUE(is_finite(h));
    // One bad vertex is enough to spoil all four gradients of its body, since it adds to each of
    // them and NaN stays NaN under any weight, even zero.
    for (const float3 &g : host.abd_inertia.gradients) EXPECT_FALSE(is_finite(g));  // the one body
    // The energy is +inf, so a line search refuses the state.
    EXPECT_EQ(term->host_evaluate_energy(host, mesh, host.x_iter).contact, std::numeric_limits<double>::infinity());
}

TEST_F(GroundTermTest, FloorOffLeavesOutputsAndEntriesUntouched) {
    build(2);
    // The switch is read by the CPU loop. The device calls get it as an argument, so they are
    // passed false below.
    get_scene_params().use_floor = false;
    restore_baseline();
    EXPECT_EQ(term->host_evaluate_gradient_hessian(host, mesh).count, 0u);
    expect_same_outputs(host.abd_inertia.gradients, baseline_abd.gradients, host.abd_inertia.hessians,
                        baseline_abd.hessians);
    clear_energy();
    term->device_evaluate_gradient_hessian_soft(stream, make_soft_inertia_binding(dev), 0.0f, false, 1e4f, 1,
                                                host.num_verts_soft, true, 0.01f);
    term->device_evaluate_energy(stream, dev.x_iter.view(), 0.0f, false, 1e4f, 1, host.num_verts);
    stream << nuvra::compute::synchronize();
    EXPECT_EQ(device_energy_entry(EnergyTerm::GroundCollision), 0.0f);
    EXPECT_EQ(device_energy_entry(EnergyTerm::GroundFriction), 0.0f);
    // The device buffers were filled from the same values in build(), so they must still equal the
    // baseline exactly after the dispatch with the floor off.
    expect_same_outputs(download(dev.soft_inertia.gradients), baseline_soft.gradients,
                        download(dev.soft_inertia.hessians), baseline_soft.hessians);
}

}  // namespace
