// Frame time of the Newton step on a pinned cloth lying on the ground, at 32^2 to 256^2
// vertices, on the device path and on the CPU path (all cores).
//
// Scene: a square cloth of 1 m side with n x n vertices, pinned at the two corner vertices
// of one edge, laid flat 5 mm above the floor (contact distance 2 mm), no self-collision,
// frames of 10 ms. The device path runs a number of warm-up frames first (the second
// argument): 2 frames leave the cloth just before it lands, so the measured frames take
// the landing and the settling ("landing"); 20 frames leave it lying on the floor
// ("resting"). That state is kept and every measured run starts from it, on either path.
// A run is kMeasuredFrames consecutive frames.
//
// Counters per frame: Newton iterations (last iteration index + 1) and CG steps (difference
// of the running total), linear solves and the solves that stopped at the step cap; the
// time per vertex; the share of vertices in ground contact after the run. Separately, the
// last Newton system of a run is solved once more on its own path with a far higher step
// cap, timed: the cost of one CG step per vertex on the real matrix, and the steps the
// tolerance needs.
//
// Layer counters per frame, on either path (the CPU path dispatches device kernels too, in
// its line search and collision stages): dispatches, blocks per dispatch, the wall time
// inside dispatches, and host reads (downloads from a device buffer), plus the wall time
// of the linear solves and of the other timed stages (the step's own stage timers:
// rebuild, broad phase, narrow phase, contact assembly, swept bound).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "Application/scene_params.h"
#include "Application/world_data.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/stage_timer.h"
#include "bench/bench_common.h"
#include "nuvra/runtime.h"
#include "tests/cpp/pinned_cloth_scene.h"

using namespace tolv;

namespace {

constexpr uint kMeasuredFrames = 5;
constexpr uint kResolveCap = 20000;

// Counts the solves that stop without reaching the tolerance and drops every other message,
// so the frame logs neither slow the run nor flood the report. Errors still reach stderr.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    uint64_t unconverged = 0;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.find("PCG did not converge") != std::string_view::npos) ++unconverged;
        if (msg.level >= spdlog::level::err) fprintf(stderr, "[error] %.*s\n", int(text.size()), text.data());
    }
    void flush_() override {}
};

std::shared_ptr<CountingSink> &counting_sink() {
    static std::shared_ptr<CountingSink> sink = [] {
        auto s = std::make_shared<CountingSink>();
        auto logger = std::make_shared<spdlog::logger>("bench_step", s);
        logger->set_level(spdlog::level::warn);
        spdlog::set_default_logger(logger);
        return s;
    }();
    return sink;
}

struct CommittedState {
    std::vector<float3> q, q_v, x, v;
};

struct Scene {
    uint n = 0, warmup = 0;
    std::unique_ptr<NewtonSolver> solver;
    CommittedState start;
    uint start_contact = 0;  // vertices within the contact distance in the kept state

    Scene(uint side, uint warmup_frames) : n(side), warmup(warmup_frames) {
        counting_sink();
        solver = testing::make_pinned_cloth_solver(n, 0);

        for (uint f = 0; f < warmup; ++f) solver->physics_step_GPU();
        const SimulationData<std::vector> &d = solver->host_sim_data;
        start = {d.q, d.q_v, d.x, d.v};
        start_contact = contact_vertices();
    }

    void restore() {
        SimulationData<std::vector> &d = solver->host_sim_data;
        d.q = start.q;
        d.q_v = start.q_v;
        d.x = start.x;
        d.v = start.v;
    }

    // Vertices within the contact distance of the floor in the committed state.
    uint contact_vertices() const {
        const SimulationData<std::vector> &d = solver->host_sim_data;
        const float floor_y = solver->scene_params->floor.y;
        uint count = 0;
        for (size_t v = 0; v < d.x.size(); ++v)
            if (d.x[v].y - floor_y - d.vert_thickness[v] < d.vert_d_hat[v]) ++count;
        return count;
    }
};

// One scene at a time: the scene parameters are shared by every live solver.
Scene &scene(uint n, uint warmup) {
    static std::unique_ptr<Scene> current;
    if (!current || current->n != n || current->warmup != warmup) {
        current.reset();
        current = std::make_unique<Scene>(n, warmup);
    }
    return *current;
}

enum class Path { Device, Host };

void step(NewtonSolver &s, Path path) {
    if (path == Path::Device) s.physics_step_GPU();
    else s.physics_step_CPU();
}

// Solves the system left by the last Newton iteration once more, with a step cap far above
// the frame's, and returns its seconds: the cost of a CG step on the real matrix, and the
// steps the tolerance needs when the cap does not cut the solve short.
double resolve_seconds(NewtonSolver &s, Path path, uint &iterations, bool &converged) {
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    SceneParams &p = *s.scene_params;
    const uint cap = p.pcg_iter_count;
    p.set_pcg_iter_count(kResolveCap);
    const auto t0 = std::chrono::steady_clock::now();
    if (path == Path::Device) {
        s.device_solve_direction(stream, std::nullopt);
    } else {
        s.pcg_solver.host_solve(
            stream,
            PcgHostOffDiagonal{
                [&s](const std::vector<float3> &in, std::vector<float3> &out) { s.host_spmv_off_diagonal(in, out); }},
            [] { return 0.0; }, std::nullopt);
    }
    const auto t1 = std::chrono::steady_clock::now();
    p.set_pcg_iter_count(cap);
    iterations = s.pcg_solver.last_result.iterations;
    converged = s.pcg_solver.last_result.converged;
    return std::chrono::duration<double>(t1 - t0).count();
}

void run_frames(benchmark::State &state, Path path) {
    const uint n = uint(state.range(0));
    Scene &sc = scene(n, uint(state.range(1)));
    NewtonSolver &s = *sc.solver;
    SceneParams &p = *s.scene_params;
    const double verts = double(n) * double(n);
    CountingSink &sink = *counting_sink();
    const bench::CpuSample begin = bench::cpu_sample();

    uint64_t newton = 0, cg = 0, solves = 0, capped = 0, frames = 0, resolve_its = 0, resolve_converged = 0;
    double resolve_time = 0.0, frame_seconds = 0.0, solve_ms = 0.0;
    // Wall time of the other timed stages, to tell where the rest of the frame goes.
    const std::pair<const char *, const char *> stages[] = {{kStageTimeRebuild, "rebuild_time"},
                                                            {kStageTimeBroadPhase, "broad_phase_time"},
                                                            {kStageTimeNarrowPhase, "narrow_phase_time"},
                                                            {kStageTimeContactAssembly, "contact_assembly_time"},
                                                            {kStageTimeSweptBound, "swept_bound_time"}};
    double stage_ms[std::size(stages)] = {};
    nuvra::compute::Device &device = *s.device_resources.active_device;
    nuvra::compute::DispatchStats layer{};
    auto add_layer = [&layer](const nuvra::compute::DispatchStats &a, const nuvra::compute::DispatchStats &b) {
        layer.dispatches += b.dispatches - a.dispatches;
        layer.blocks += b.blocks - a.blocks;
        layer.dispatch_ns += b.dispatch_ns - a.dispatch_ns;
        layer.downloads += b.downloads - a.downloads;
    };
    uint contact = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sc.restore();
        device.set_dispatch_timing(true);
        const nuvra::compute::DispatchStats layer_before = device.dispatch_stats();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (uint f = 0; f < kMeasuredFrames; ++f) {
            const uint cg_before = p.uint_stats["pcg_solve_total_iterations"];
            const uint solves_before = p.uint_stats["pcg_solve_total_count"];
            const uint64_t capped_before = sink.unconverged;
            step(s, path);
            newton += p.uint_stats["nonlinear_iter"] + 1;
            cg += p.uint_stats["pcg_solve_total_iterations"] - cg_before;
            solves += p.uint_stats["pcg_solve_total_count"] - solves_before;
            capped += sink.unconverged - capped_before;
            solve_ms += p.float_stats[kStageTimeSolve];
            for (size_t k = 0; k < std::size(stages); ++k) stage_ms[k] += p.float_stats[stages[k].first];
            ++frames;
        }
        frame_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        add_layer(layer_before, device.dispatch_stats());
        device.set_dispatch_timing(false);
        contact = sc.contact_vertices();
        uint its = 0;
        bool converged = false;
        resolve_time += resolve_seconds(s, path, its, converged);
        resolve_its += its;
        resolve_converged += converged ? 1 : 0;
        state.ResumeTiming();
    }

    using C = benchmark::Counter;
    const double fr = double(frames);
    state.counters["vertices"] = verts;
    state.counters["frame_time"] = C(fr, C::kIsRate | C::kInvert);
    state.counters["time_per_vertex"] = C(fr * verts, C::kIsRate | C::kInvert);
    state.counters["newton_its"] = double(newton) / fr;
    state.counters["cg_its"] = double(cg) / fr;
    state.counters["solves"] = double(solves) / fr;
    state.counters["capped_solves"] = double(capped) / fr;
    state.counters["time_per_cg_it_vertex"] = C(double(cg) * verts, C::kIsRate | C::kInvert);
    state.counters["resolve_cg_its"] = double(resolve_its) / double(state.iterations());
    state.counters["resolve_converged"] = double(resolve_converged) / double(state.iterations());
    state.counters["resolve_time_per_cg_it_vertex"] =
        resolve_its == 0 ? 0.0 : resolve_time / (double(resolve_its) * verts);
    // Estimated share of the frame time spent in the linear solves: CG steps of the frames
    // at the cost per step of the timed re-solve.
    if (resolve_its != 0 && frame_seconds > 0.0)
        state.counters["cg_share"] = double(cg) * (resolve_time / double(resolve_its)) / frame_seconds;
    state.counters["dispatches"] = double(layer.dispatches) / fr;
    state.counters["blocks_per_dispatch"] = layer.dispatches == 0 ? 0.0 : double(layer.blocks) / double(layer.dispatches);
    state.counters["dispatch_time"] = 1e-9 * double(layer.dispatch_ns) / fr;
    state.counters["host_reads"] = double(layer.downloads) / fr;
    state.counters["solve_time"] = 1e-3 * solve_ms / fr;
    for (size_t k = 0; k < std::size(stages); ++k) state.counters[stages[k].second] = 1e-3 * stage_ms[k] / fr;
    state.counters["contact_share_start"] = double(sc.start_contact) / verts;
    state.counters["contact_share"] = double(contact) / verts;
    state.counters["cores"] = double(TaskScheduler::hardware_threads());
    // Other work on the machine slows the parallel paths a lot: the cores that other
    // processes kept busy on average during the benchmark tell a quiet run from a busy one.
    const bench::CpuSample end = bench::cpu_sample();
    const double wall = end.wall - begin.wall;
    if (begin.valid && end.valid && wall > 0.0)
        state.counters["other_busy_cores"] = std::max(0.0, ((end.busy - begin.busy) - (end.self - begin.self)) / wall);
}

// One benchmark for both paths, so the two run from the same built scene.
void BM_Frame(benchmark::State &state) { run_frames(state, state.range(2) == 0 ? Path::Device : Path::Host); }

// Sizes in order, both paths per scene state, so each scene is built once.
void scenes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {32, 64, 128, 256})
        for (int64_t warmup : {2, 20})
            for (int64_t path : {0, 1}) b->Args({n, warmup, path});
}
BENCHMARK(BM_Frame)
    ->ArgNames({"n", "warmup", "host"})
    ->Apply(scenes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
