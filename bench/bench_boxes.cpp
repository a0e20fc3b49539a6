// Frame time of scenes of many rigid boxes (affine bodies, 8 vertices and 12 triangles
// each), on the device path and on the CPU path (all cores), with the scene parameters at
// their defaults (contact, energy line search, swept bound, global CCD, gravity, floor).
//
// Two layouts of N boxes of 10 cm:
// - separated: a cubic lattice of spacing 30 cm starting 1 m above the floor; the boxes
//   fall without touching anything during the measured frames;
// - pile: layers of sqrt(N / 20) x sqrt(N / 20) boxes, 4 mm apart, slightly turned and
//   shifted (fixed seed), the lowest layer 4 mm above the floor; the boxes land on the
//   floor and on each other.
// The first frames (the second argument) run before measuring; the state they leave is
// kept and every measured run of kMeasuredFrames frames starts from it.
//
// Counters per frame: Newton iterations, CG steps, the stage times of the step (collision
// rebuild, broad phase, narrow phase, contact assembly, swept bound, solve), contact pairs
// at the last iteration, the CPU seconds of the process per frame, and the cores other
// processes kept busy meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Application/scene_params.h"
#include "Application/world_data.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/stage_timer.h"
#include "bench/bench_common.h"
#include "tests/cpp/sim_test_scenes.h"

using namespace tolv;

namespace {

constexpr uint kMeasuredFrames = 2;
constexpr float kHalf = 0.05f;

Initializer::WorldData box(uint i, const float3 &at, const float3 &turn) {
    std::vector<std::array<float, 3>> pos;
    for (float x : {-kHalf, kHalf})
        for (float y : {-kHalf, kHalf})
            for (float z : {-kHalf, kHalf}) pos.push_back({x, y, z});
    const std::vector<std::array<uint32_t, 3>> faces = {{0, 3, 2}, {0, 1, 3}, {4, 6, 7}, {4, 7, 5},
                                                        {0, 5, 1}, {0, 4, 5}, {2, 3, 7}, {2, 7, 6},
                                                        {0, 6, 4}, {0, 2, 6}, {1, 5, 7}, {1, 7, 3}};
    Material::RigidMaterial mat;  // the material's defaults
    Initializer::WorldData w =
        testing::world_object(("box" + std::to_string(i)).c_str(), pos, faces, mat, Material::MaterialType::Rigid);
    w.translation = at;
    w.rotation = turn;
    return w;
}

struct CommittedState {
    std::vector<float3> q, q_v, x, v;
};

struct Scene {
    uint n = 0, layout = 0, warmup = 0;
    std::unique_ptr<NewtonSolver> solver;
    CommittedState start;
    double setup_seconds = 0.0;

    Scene(uint count, uint pile, uint warmup_frames) : n(count), layout(pile), warmup(warmup_frames) {
        bench::quiet_logs("bench_boxes");
        const auto t0 = std::chrono::steady_clock::now();
        solver = std::make_unique<NewtonSolver>();
        solver->create_device("", "cpu");
        solver->scene_params->collect_iteration_debug = true;
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
        if (pile) {
            const float gap = 0.004f, pitch = 2.0f * kHalf + gap, tilt = 0.1f * gap / kHalf;
            const uint side = uint(std::ceil(std::sqrt(double(n) / 20.0)));
            for (uint i = 0; i < n; ++i) {
                const uint layer = i / (side * side), a = (i % (side * side)) / side, b = i % side;
                const float3 at(float(a) * pitch + 0.0005f * jitter(rng), kHalf + gap + float(layer) * pitch,
                                float(b) * pitch + 0.0005f * jitter(rng));
                const float3 turn(tilt * jitter(rng), tilt * jitter(rng), tilt * jitter(rng));
                solver->register_world_data(box(i, at, turn));
            }
        } else {
            const uint side = uint(std::ceil(std::cbrt(double(n))));
            for (uint i = 0; i < n; ++i) {
                const uint layer = i / (side * side), a = (i % (side * side)) / side, b = i % side;
                solver->register_world_data(
                    box(i, float3(0.3f * float(a), 1.0f + 0.3f * float(layer), 0.3f * float(b)), float3(0.0f)));
            }
        }
        solver->init_solver();
        setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (uint f = 0; f < warmup; ++f) solver->physics_step_GPU();
        const SimulationData<std::vector> &d = solver->host_sim_data;
        start = {d.q, d.q_v, d.x, d.v};
    }

    void restore() {
        SimulationData<std::vector> &d = solver->host_sim_data;
        d.q = start.q;
        d.q_v = start.q_v;
        d.x = start.x;
        d.v = start.v;
    }
};

// One scene at a time: the scene parameters are shared by every live solver.
Scene &scene(uint n, uint pile, uint warmup) {
    static std::unique_ptr<Scene> current;
    if (!current || current->n != n || current->layout != pile || current->warmup != warmup) {
        current.reset();
        current = std::make_unique<Scene>(n, pile, warmup);
    }
    return *current;
}

void BM_Boxes(benchmark::State &state) {
    const uint n = uint(state.range(0));
    Scene &sc = scene(n, uint(state.range(1)), uint(state.range(2)));
    const bool host = state.range(3) != 0;
    NewtonSolver &s = *sc.solver;
    SceneParams &p = *s.scene_params;
    const bench::CpuSample begin = bench::cpu_sample();
    const std::array<const char *, 6> stages = {kStageTimeRebuild,         kStageTimeBroadPhase, kStageTimeNarrowPhase,
                                                kStageTimeContactAssembly, kStageTimeSweptBound, kStageTimeSolve};
    std::array<double, 6> stage_ms{};
    uint64_t newton = 0, cg = 0, frames = 0, pairs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sc.restore();
        state.ResumeTiming();
        for (uint f = 0; f < kMeasuredFrames; ++f) {
            const uint cg_before = p.uint_stats["pcg_solve_total_iterations"];
            if (host) s.physics_step_CPU();
            else s.physics_step_GPU();
            newton += p.uint_stats["nonlinear_iter"] + 1;
            cg += p.uint_stats["pcg_solve_total_iterations"] - cg_before;
            pairs += p.uint_stats["narrow_phase_count"];
            for (size_t k = 0; k < stages.size(); ++k) stage_ms[k] += p.float_stats[stages[k]];
            ++frames;
        }
    }
    using C = benchmark::Counter;
    const double fr = double(frames);
    state.counters["boxes"] = double(n);
    state.counters["frame_time"] = C(fr, C::kIsRate | C::kInvert);
    state.counters["setup_s"] = sc.setup_seconds;
    state.counters["newton_its"] = double(newton) / fr;
    state.counters["cg_its"] = double(cg) / fr;
    state.counters["pairs"] = double(pairs) / fr;
    const std::array<const char *, 6> names = {"rebuild_s", "broad_s", "narrow_s", "contact_s", "swept_s", "solve_s"};
    for (size_t k = 0; k < stages.size(); ++k) state.counters[names[k]] = 1e-3 * stage_ms[k] / fr;
    state.counters["cores"] = double(std::thread::hardware_concurrency());
    const bench::CpuSample end = bench::cpu_sample();
    const double wall = end.wall - begin.wall;
    // CPU seconds of this process per frame (all its threads, setup excluded): the work of
    // a frame, which the load of other processes changes far less than the wall time.
    state.counters["process_cpu_s"] = (end.self - begin.self) / fr;
    if (begin.valid && end.valid && wall > 0.0)
        state.counters["other_busy_cores"] = std::max(0.0, ((end.busy - begin.busy) - (end.self - begin.self)) / wall);
}

// Each scene once, both paths from it.
void scenes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {1000, 10000, 100000})
        for (int64_t path : {0, 1}) b->Args({n, 0, 1, path});
    for (int64_t n : {200, 2000})
        for (int64_t path : {0, 1}) b->Args({n, 1, 30, path});
}
BENCHMARK(BM_Boxes)
    ->ArgNames({"boxes", "pile", "warmup", "host"})
    ->Apply(scenes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
