// One full evaluation of the cloth energy terms (energy, gradient and Hessian blocks of
// soft inertia, ground contact, stretch faces and bending) on a cloth of 256 x 256
// vertices lying just above the floor: the device path, and the CPU path on all cores
// and on one (a TaskScheduler of one thread bound).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/constitution_bindings.h"
#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/Utils/async_compiler.h"
#include "Solver/Utils/scheduler.h"
#include "nuvra/runtime.h"
#include "tests/cpp/sim_test_scenes.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

// The grid spacing passed below is 0.01, so 256 vertices per side span 255 * 0.01 = 2.55 m, and
// the cloth has 256 * 256 = 65536 vertices.
constexpr uint kSide = 256;

// Member order matters. Construction follows it, so the context exists before the device and the
// device before the stream. Destruction reverses it, so the energy objects, which are built from
// views of `dev`, `mesh_area` and `mesh_fixed`, go before those buffers do.
struct Fixture {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    TaskScheduler scheduler{0};
    Context context{""};
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    std::vector<Initializer::WorldData> objects;
    MeshData<std::vector> mesh;
    SimulationData<std::vector> host;
    SimulationData<Buffer> dev;
    Buffer<float> mesh_area, energy_reset_dummy;
    Buffer<uint> mesh_fixed;
    Shader<1, BufferView<float>> reset;
    std::unique_ptr<SoftInertiaEnergy> inertia;
    std::unique_ptr<GroundCollisionEnergy> ground;
    std::unique_ptr<StretchFaceEnergy> face;
    std::unique_ptr<BendingEnergy> bending;

    // The copy is queued from a raw pointer into `v`, so the wait before returning keeps the
    // source alive until the copy has finished.
    template <typename T> Buffer<T> upload(const std::vector<T> &v) {
        Buffer<T> b = device.create_buffer<T>(v.size());
        stream << b.view().copy_from(v.data()) << synchronize();
        return b;
    }

    Fixture() {
        set_global_scene_params(params);
        scheduler.bind();
        objects = {testing::make_cloth_grid(kSide, 0.01f, Material::StretchModel::FEM_Membrane, "cloth")};
        testing::build_mesh_data(objects, mesh);
        Initializer::init_sim_data(objects, mesh, host);
        // The fixed seed gives each run of the same build the same perturbed cloth, so timings
        // compare like with like.
        std::mt19937 rng(7);
        // Sideways shifts of up to 2 mm are a fifth of the 10 mm spacing, so grid neighbours never
        // swap places. Heights run from 0.5 to 20 mm; with a floor at height 0, about half of them
        // (9.5 / 19.5) fall below the 10 mm set in `vert_d_hat`.
        std::uniform_real_distribution<float> u(-0.002f, 0.002f), h(0.0005f, 0.02f);
        host.x_iter = host.x_rest;
        for (float3 &x : host.x_iter) x = float3(x.x + u(rng), h(rng), x.z + u(rng));
        // The step start equals the iterate, so displacement over the step is zero, while
        // `q_tilde` stays at the rest positions and so differs from `q_iter`.
        host.x_step_start = host.x_iter;
        host.q_iter = host.x_iter;
        host.q_tilde = host.x_rest;
        host.vert_d_hat.assign(host.num_verts, 0.01f);
        host.vert_thickness.assign(host.num_verts, 0.0f);
        host.vert_friction_mu.assign(host.num_verts, 0.3f);
        Initializer::upload_sim_data(device, stream, host, dev);
        // These buffers are replaced before the energy objects are built below. A view taken
        // earlier would refer to the buffer being replaced.
        dev.x_iter = upload(host.x_iter);
        dev.x_step_start = upload(host.x_step_start);
        dev.q_iter = upload(host.q_iter);
        dev.q_tilde = upload(host.q_tilde);
        dev.vert_d_hat = upload(host.vert_d_hat);
        dev.vert_thickness = upload(host.vert_thickness);
        dev.vert_friction_mu = upload(host.vert_friction_mu);
        mesh_area = upload(mesh.sa_vert_area);
        mesh_fixed = upload(mesh.sa_is_fixed);
        // The energy constructors below take a view of this buffer, so it has to exist by now even
        // if the upload did not create it.
        if (!dev.energy_per_term.valid()) dev.energy_per_term = device.create_buffer<float>(kEnergyPerTermLength);
        reset = device.compile([](uint i, BufferView<float> e) { e[i] = 0.0f; });
        AsyncCompiler compiler(device);
        inertia = std::make_unique<SoftInertiaEnergy>(dev.q_tilde.view(), dev.dof_is_fixed.view(),
                                                      dev.energy_per_term.view());
        inertia->compile(compiler);
        ground = std::make_unique<GroundCollisionEnergy>(
            mesh_area.view(), mesh_fixed.view(), dev.vert_thickness.view(), dev.vert_d_hat.view(),
            dev.vert_friction_mu.view(), dev.x_step_start.view(), dev.x_iter.view(), dev.x_local_rest.view(),
            dev.vert_to_dof.view(), dev.energy_per_term.view(), dev.v_iter.view());
        ground->compile(compiler);
        face = std::make_unique<StretchFaceEnergy>(dev.energy_per_term.view());
        face->compile(compiler);
        bending = std::make_unique<BendingEnergy>(dev.energy_per_term.view());
        bending->compile(compiler);
    }
    // This body runs before the members are destroyed, so the scheduler is unbound while it still
    // exists and the global parameters are cleared before the fixture lets go of its own pointer.
    ~Fixture() {
        scheduler.unbind();
        set_global_scene_params(nullptr);
    }

    // Queues the whole evaluation on one stream: clear the energy slots, then the four energies,
    // then the four gradient and Hessian passes. The explicit wait comes only with the readback at
    // the end, so a timed iteration covers finished work, not just submission.
    void device_evaluation() {
        const SceneParams &p = *params;
        const float dt = p.get_substep_dt();
        const auto soft = make_soft_inertia_binding(dev);
        const auto faces = make_stretch_face_binding(dev);
        const auto edges = make_bending_edge_binding(dev);
        const uint S = host.num_verts_soft;
        // Clears the same 8 slots that are read back below, so no value from the previous
        // iteration remains in them.
        stream << reset(dev.energy_per_term.view()).dispatch(8);
        inertia->device_evaluate_energy(stream, soft, dev.x_iter.view(), dt, S);
        ground->device_evaluate_energy(stream, dev.x_iter.view(), p.floor.y, true, p.stiffness_collision,
                                       p.contact_energy_type, host.num_verts);
        face->device_evaluate_energy(stream, faces, dev.x_iter.view(), uint(faces.indices.size()));
        bending->device_evaluate_energy(stream, edges, dev.x_iter.view(), p.stiffness_bending_ui,
                                        uint(edges.indices.size()));
        inertia->device_evaluate_gradient_hessian(stream, soft, dev.q_iter.view(), dt, S);
        // Nothing in this benchmark advances `current_nonlinear_iter`, so the first-iteration flag
        // is the same in each evaluation.
        ground->device_evaluate_gradient_hessian_soft(stream, soft, p.floor.y, true, p.stiffness_collision,
                                                      p.contact_energy_type, S, p.current_nonlinear_iter == 0, dt);
        face->device_evaluate_gradient_hessian(stream, faces, dev.x_iter.view(), uint(faces.indices.size()));
        bending->device_evaluate_gradient_hessian(stream, edges, dev.x_iter.view(), p.stiffness_bending_ui,
                                                  uint(edges.indices.size()));
        float energies[8];
        // The target is a stack array, so the copy must complete before this function returns.
        stream << dev.energy_per_term.view(0, 8).copy_to(energies) << synchronize();
        benchmark::DoNotOptimize(energies);
    }

    // Evaluates the same four terms from the host arrays the device buffers were filled from. It
    // picks no thread count itself; the caller does so by the scheduler it has bound.
    void host_evaluation() {
        double e = inertia->host_evaluate_energy(host, host.x_iter);
        const GroundEnergies g = ground->host_evaluate_energy(host, mesh, host.x_iter);
        e += g.contact + g.friction;
        e += face->host_evaluate_energy(host, host.x_iter);
        e += bending->host_evaluate_energy(host, host.x_iter);
        inertia->host_evaluate_gradient_hessian(host);
        ground->host_evaluate_gradient_hessian(host, mesh);
        face->host_evaluate_gradient_hessian(host);
        bending->host_evaluate_gradient_hessian(host);
        benchmark::DoNotOptimize(e);
    }
};

// Built on the first call and shared by the three benchmarks. Each calls it before its timing
// loop, so setup is not timed.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void label(benchmark::State &state, double threads) {
    Fixture &f = fixture();
    state.counters["threads"] = threads;
    state.counters["cores"] = double(std::thread::hardware_concurrency());
    state.counters["faces"] = double(f.host.stretch_face.indices.size());
    state.counters["bending_stencils"] = double(f.host.bending_edge.indices.size());
}

void BM_EnergiesDevice(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) f.device_evaluation();
    label(state, double(std::thread::hardware_concurrency()));
}
// Wall time is used because the work may run on other threads, which the default CPU time of the
// main thread would miss.
BENCHMARK(BM_EnergiesDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnergiesHostAllCores(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) f.host_evaluation();
    label(state, double(TaskScheduler::current().concurrency()));
}
BENCHMARK(BM_EnergiesHostAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnergiesHostOneCore(benchmark::State &state) {
    Fixture &f = fixture();
    // The fixture must be fetched first: its constructor binds its own scheduler, and on a first
    // call made after this bind it would take the place of the single thread.
    TaskScheduler single(1);
    single.bind();
    for (auto _ : state) f.host_evaluation();
    label(state, 1.0);
    // Unbinds before `single` goes out of scope, so no destroyed scheduler stays bound.
    single.unbind();
}
BENCHMARK(BM_EnergiesHostOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
