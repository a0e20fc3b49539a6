// Contact-heavy frames: a square cloth of 1 m side with n x n vertices (n = 64, 128)
// draped over a rigid box of 0.4 m resting on the floor, with self-collision (cloth-box
// and cloth-cloth contact) on, on the device path and on the host path.
//
// The cloth starts 7 mm above the box's top face and the device path runs kSettleFrames
// frames first, outside the timing, so that the measured frames start with the middle of
// the cloth lying on the box and the overhang draping past its edges. That state is kept
// and every measured run starts from it, on either path.
//
// Frame runs (one_iteration=0): kMeasuredFrames frames per run, the time per frame split by stage from
// the step's stage timers (float statistics "stage_time_*_ms", taken with
// collect_iteration_debug): hierarchy rebuild, proximity broad phase, narrow phase,
// contact assembly, swept bound, CG, and the rest (frame time less the stages: energies
// and their assembly, ground contact, line search, state transfers).
//
// Iteration runs (one_iteration=1): one Newton iteration (a frame capped at one iteration) from the
// kept state with self-collision off and with it on, on the same mesh and path; the
// ratio on/off. The floor stays on in both, as the box rests on it. The iteration with
// contact on includes the frame's hierarchy rebuild.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "Application/scene_params.h"
#include "Application/world_data.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/stage_timer.h"
#include "bench/bench_common.h"
#include "tests/cpp/pinned_cloth_scene.h"

using namespace tolv;

namespace {

constexpr uint kSettleFrames = 10;
constexpr uint kMeasuredFrames = 3;
constexpr float kBoxSide = 0.4f;

std::unique_ptr<NewtonSolver> make_draped_cloth_solver(uint n) {
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");

    Initializer::WorldData cloth =
        testing::make_cloth_grid(n, 1.0f / float(n - 1), Material::StretchModel::FEM_Membrane, "cloth");
    cloth.translation = float3(0.0f, 0.003f + kBoxSide + 0.007f, 0.0f);
    cloth.physics_material = testing::bench_cloth_material();
    solver->register_world_data(cloth);

    // Under the middle of the cloth, just above the floor's contact band.
    Initializer::WorldData box = testing::make_unit_cube(true, "box");
    box.scale = float3(kBoxSide);
    box.translation = float3(0.5f - 0.5f * kBoxSide, 0.003f, 0.5f - 0.5f * kBoxSide);
    Material::RigidMaterial box_mat;
    box_mat.is_solid = true;
    box_mat.d_hat = 0.002f;
    box_mat.friction_mu = 0.3f;
    box.physics_material = box_mat;
    solver->register_world_data(box);

    SceneParams &p = *solver->scene_params;
    p.use_self_collision = true;
    testing::set_bench_step_params(p);
    p.collect_iteration_debug = true;
    solver->init_solver();
    return solver;
}

struct Scene {
    uint n = 0;
    std::unique_ptr<NewtonSolver> solver;
    std::vector<float3> q, q_v, x, v;

    explicit Scene(uint side) : n(side) {
        bench::quiet_logs("bench_contact");
        solver = make_draped_cloth_solver(n);
        for (uint f = 0; f < kSettleFrames; ++f) solver->physics_step_GPU();
        const SimulationData<std::vector> &d = solver->host_sim_data;
        q = d.q, q_v = d.q_v, x = d.x, v = d.v;
    }

    void restore() {
        SimulationData<std::vector> &d = solver->host_sim_data;
        d.q = q, d.q_v = q_v, d.x = x, d.v = v;
    }
};

// One scene at a time: the scene parameters are shared by every live solver.
Scene &scene(uint n) {
    static std::unique_ptr<Scene> current;
    if (!current || current->n != n) {
        current.reset();
        current = std::make_unique<Scene>(n);
    }
    return *current;
}

enum class Path { Device, Host };

void step(NewtonSolver &s, Path path) {
    if (path == Path::Device) s.physics_step_GPU();
    else s.physics_step_CPU();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct StageTotals {
    static constexpr const char *keys[] = {kStageTimeRebuild,         kStageTimeBroadPhase, kStageTimeNarrowPhase,
                                           kStageTimeContactAssembly, kStageTimeSweptBound, kStageTimeSolve};
    static constexpr const char *names[] = {"rebuild_ms", "broad_ms", "narrow_ms", "assembly_ms", "swept_ms", "cg_ms"};
    double ms[6] = {};
    void add(SceneParams &p) {
        for (int k = 0; k < 6; ++k) ms[k] += double(p.float_stats[keys[k]]);
    }
    double sum() const {
        double s = 0.0;
        for (double m : ms) s += m;
        return s;
    }
};

void run_frames(benchmark::State &state) {
    const Path path = state.range(1) == 0 ? Path::Device : Path::Host;
    Scene &sc = scene(uint(state.range(0)));
    NewtonSolver &s = *sc.solver;
    SceneParams &p = *s.scene_params;

    StageTotals stages;
    double frame_seconds = 0.0;
    uint64_t frames = 0, newton = 0, pairs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sc.restore();
        state.ResumeTiming();
        for (uint f = 0; f < kMeasuredFrames; ++f) {
            const auto t0 = std::chrono::steady_clock::now();
            step(s, path);
            frame_seconds += seconds_since(t0);
            stages.add(p);
            newton += p.uint_stats["nonlinear_iter"] + 1;
            pairs += p.uint_stats["narrow_phase_count"];
            ++frames;
        }
    }
    const double fr = double(frames);
    const double frame_ms = 1e3 * frame_seconds / fr;
    state.counters["frame_ms"] = frame_ms;
    for (int k = 0; k < 6; ++k) state.counters[StageTotals::names[k]] = stages.ms[k] / fr;
    state.counters["rest_ms"] = frame_ms - stages.sum() / fr;
    state.counters["newton_its"] = double(newton) / fr;
    state.counters["pairs_last_it"] = double(pairs) / fr;
    state.counters["cores"] = double(std::thread::hardware_concurrency());
}

// One Newton iteration from the kept state; returns its seconds and CG steps.
double one_iteration(Scene &sc, Path path, bool contact, uint &cg_steps) {
    NewtonSolver &s = *sc.solver;
    SceneParams &p = *s.scene_params;
    const uint iterations = p.nonlinear_iter_count;
    sc.restore();
    p.use_self_collision = contact;
    p.set_nonlinear_iter_count(1);
    const uint cg_before = p.uint_stats["pcg_solve_total_iterations"];
    const auto t0 = std::chrono::steady_clock::now();
    step(s, path);
    const double t = seconds_since(t0);
    cg_steps = p.uint_stats["pcg_solve_total_iterations"] - cg_before;
    p.set_nonlinear_iter_count(iterations);
    p.use_self_collision = true;
    return t;
}

void run_iterations(benchmark::State &state) {
    const Path path = state.range(1) == 0 ? Path::Device : Path::Host;
    Scene &sc = scene(uint(state.range(0)));
    double on = 0.0, off = 0.0;
    uint64_t cg_on = 0, cg_off = 0;
    for (auto _ : state) {
        uint cg = 0;
        off += one_iteration(sc, path, false, cg);
        cg_off += cg;
        on += one_iteration(sc, path, true, cg);
        cg_on += cg;
    }
    const double it = double(state.iterations());
    state.counters["off_ms"] = 1e3 * off / it;
    state.counters["on_ms"] = 1e3 * on / it;
    state.counters["on_over_off"] = off > 0.0 ? on / off : 0.0;
    state.counters["cg_off"] = double(cg_off) / it;
    state.counters["cg_on"] = double(cg_on) / it;
    sc.restore();
}

// Both kinds of run for one scene, so each scene is built and settled once. The frame
// runs take the real time; the iteration runs report their two timings as counters.
void BM_Contact(benchmark::State &state) {
    if (state.range(2) == 0) run_frames(state);
    else run_iterations(state);
}

void runs(benchmark::internal::Benchmark *b) {
    for (int64_t n : {64, 128})
        for (int64_t iteration : {0, 1})
            for (int64_t host : {0, 1}) b->Args({n, host, iteration});
}

BENCHMARK(BM_Contact)
    ->ArgNames({"n", "host", "one_iteration"})
    ->Apply(runs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
