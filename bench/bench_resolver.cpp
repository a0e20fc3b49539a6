// The intersection resolver's stages on a tangled scene: a 64 x 64 cloth (1 m side) through
// a tilted rigid box of 0.6 m, both paths where the stage has two. Each benchmark times one
// stage of one Newton iteration's untangling; BM_Frame times one frame of the same scene
// without untangling (and without self-collision), for the resolver's share of a frame.
//
// Stages: "detect" (both trees built, edge-face broad phase on the face tree, exact test
// on the device and the counter download), "prepare" (download, validation, canonical order, adjacency, loop
// vertices, per-pair data, upload), "contours", "icm" (ICM response and assembly), "gia"
// (types, regions, labels, response and assembly), "product" (the untangling term of one
// matrix-vector product, host or device), "prp" (the CPU PRP driver at two cloth sizes, with
// the profiler's split of its stages).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "tests/cpp/tangled_scene.h"

using namespace tolv;

namespace {

constexpr uint kGrid = 64;

struct Bench {
    std::unique_ptr<NewtonSolver> s;
    nuvra::compute::Device *device = nullptr;
    nuvra::compute::Stream *stream = nullptr;
};

// The tangled scene on a fresh solver, with a grid x grid cloth.
Bench make_scene(uint grid = kGrid) {
    Bench out;
    out.s = std::make_unique<NewtonSolver>();
    NewtonSolver &s = *out.s;
    tolv::testing::register_cloth_through_box(s, grid);
    s.create_device("", "");
    s.init_solver();
    out.device = s.device_resources.active_device;
    out.stream = s.device_resources.active_stream;
    s.host_sim_data.x_iter = s.host_sim_data.x;
    *out.stream << s.sim_data.x_iter.copy_from(s.host_sim_data.x_iter.data());
    return out;
}

Bench &scene() {
    static Bench b = make_scene();
    return b;
}

void use_method(bool icm) {
    SceneParams &p = get_scene_params();
    p.use_untangling = true;
    p.use_untangling_ICM = icm;
    p.use_untangling_GIA = !icm;
    p.use_untangling_PRP = false;
    p.accumulate_ICM_correction = false;
    p.collect_iteration_debug = false;
    p.prp_debug = false;
}

// Both trees at the current positions and the iteration's EF pairs.
void detect(Bench &b) { tolv::testing::detect_ef_pairs_through_face_tree(*b.s); }

void prepare(Bench &b) {
    b.s->intersection_resolver.reset_untangling_outputs();
    b.s->intersection_resolver.download_ef_pairs(*b.stream);
    b.s->intersection_resolver.prepare_ef_pairs(*b.device, *b.stream);
}

void contours(Bench &b) {
    build_intersection_contours(b.s->host_untangling_data, b.s->host_collision_data);
}

void BM_Detect(benchmark::State &state) {
    Bench &b = scene();
    use_method(true);
    for (auto _ : state) detect(b);
    state.counters["candidates"] = b.s->host_collision_data.broad_phase_collision_count[4];
    state.counters["ef_pairs"] = b.s->host_collision_data.narrow_phase_collision_count[1];
}

void BM_Prepare(benchmark::State &state) {
    Bench &b = scene();
    use_method(true);
    for (auto _ : state) {
        state.PauseTiming();
        detect(b);
        state.ResumeTiming();
        prepare(b);
    }
    state.counters["pairs"] = b.s->host_collision_data.narrow_phase_collision_count[1];
}

void BM_Contours(benchmark::State &state) {
    Bench &b = scene();
    use_method(true);
    detect(b);
    prepare(b);
    for (auto _ : state) contours(b);
    state.counters["contours"] = double(b.s->host_untangling_data.intersection_contours.size());
}

// The untimed part of a response benchmark: fresh contours and a cleared Newton system.
void contours_with_clear_system(Bench &b) {
    detect(b);
    prepare(b);
    contours(b);
    b.s->host_clear_gradient_hessian();
}

void BM_Icm(benchmark::State &state) {
    Bench &b = scene();
    use_method(true);
    for (auto _ : state) {
        state.PauseTiming();
        contours_with_clear_system(b);
        state.ResumeTiming();
        b.s->intersection_resolver.compute_icm_response();
    }
}

void BM_Gia(benchmark::State &state) {
    Bench &b = scene();
    use_method(false);
    for (auto _ : state) {
        state.PauseTiming();
        contours_with_clear_system(b);
        state.ResumeTiming();
        IntersectionResolver &r = b.s->intersection_resolver;
        r.classify_contour_types();
        r.gia_contour_parallel_step();
        r.build_region_pairs();
        r.compute_gia_ef_response();
    }
}

// Untangling term of one product; argument 0 host, 1 device.
void BM_Product(benchmark::State &state) {
    Bench &b = scene();
    use_method(true);
    detect(b);
    b.s->host_clear_gradient_hessian();
    b.s->intersection_resolver.resolve_intersections(*b.device, *b.stream);  // pairs with responses on the device
    const uint nd = b.s->host_sim_data.num_dofs;
    std::vector<float3> x(nd, float3(0.1f, 0.2f, 0.3f)), y(nd, float3(0.0f));
    auto dx = b.device->create_buffer<float3>(nd), dy = b.device->create_buffer<float3>(nd);
    *b.stream << dx.copy_from(x.data()) << dy.copy_from(y.data());
    for (auto _ : state) {
        if (state.range(0) == 0) b.s->intersection_resolver.host_intersection_hessian_product(x, y);
        else b.s->intersection_resolver.device_intersection_hessian_product(*b.stream, dx.view(), dy.view());
    }
    state.counters["pairs"] = b.s->host_collision_data.narrow_phase_collision_count[1];
}

// One frame of the same scene without untangling; argument 0 device step, 1 CPU step.
void BM_Frame(benchmark::State &state) {
    Bench &b = scene();
    SceneParams &p = get_scene_params();
    p.use_untangling = false;
    p.use_self_collision = false;
    p.use_untangling_ICM = p.use_untangling_GIA = false;
    for (auto _ : state) {
        if (state.range(0) == 0) b.s->physics_step_GPU();
        else b.s->physics_step_CPU();
    }
}

// One frame of the tangled scene with untangling in the Newton step, on a fresh solver
// each time (the first frame changes the tangle). Argument 0: 0 device step, 1 CPU step;
// argument 1: 0 ICM, 1 GIA. Counters: the stage times of the frame (ms, summed over its
// Newton iterations) and the untangling share of the frame's wall time.
void BM_TangledFrame(benchmark::State &state) {
    const bool cpu = state.range(0) == 1, gia = state.range(1) == 1;
    std::map<std::string, double> totals;
    double frame_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        Bench b = make_scene();
        SceneParams &p = get_scene_params();
        use_method(!gia);
        p.use_self_collision = true;
        p.use_floor = false;
        p.gravity = float3(0.0f);
        p.use_ccd_linesearch = gia;  // ICM runs without the swept bound; GIA switches it off itself
        p.nonlinear_iter_count = 8;
        p.collect_iteration_debug = true;
        p.print_pcg_info = p.print_collision_info = false;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (cpu) b.s->physics_step_CPU();
        else b.s->physics_step_GPU();
        frame_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        for (const char *key : {kStageTimeUntangling, "stage_time_narrow_phase_ms", "stage_time_broad_phase_ms",
                                "stage_time_contact_assembly_ms", "stage_time_swept_bound_ms", "stage_time_cg_ms"})
            totals[key] += p.float_stats[key];
        b.s.reset();
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    for (const auto &[key, value] : totals) state.counters[key] = value / n;
    state.counters["frame_ms"] = frame_ms / n;
    state.counters["untangling_share"] = totals[kStageTimeUntangling] / frame_ms;
}

// The PRP driver of one Newton iteration (after detection and preparation, untimed) on the
// scene with a first-argument x first-argument cloth, on the CPU (second argument 0) or the
// device (1). Counters: EF pairs, contours, response pairs, and per profiler scope down to
// three levels below the root and every stage of the combo evaluation (both drivers), its
// mean milliseconds per call.
void BM_PrpStage(benchmark::State &state) {
    const uint grid = uint(state.range(0));
    Bench b = make_scene(grid);
    SceneParams &p = get_scene_params();
    p.use_untangling = true;
    p.use_untangling_ICM = p.use_untangling_GIA = false;
    p.use_untangling_PRP = true;
    p.use_gpu_untangling = state.range(1) != 0;
    p.collect_iteration_debug = false;
    p.prp_debug = false;
    NewtonSolver &s = *b.s;
    // The untangling record is sized on the first resolution; this calls the driver directly.
    Initializer::ensure_untangling_data(s.host_untangling_data, s.untangling_data, *b.device, s.host_mesh_data.num_verts,
                                        s.host_mesh_data.num_faces, s.host_mesh_data.num_edges);
    std::map<std::string, double> split;
    for (auto _ : state) {
        state.PauseTiming();
        detect(b);
        prepare(b);
        state.ResumeTiming();
        if (p.use_gpu_untangling) s.intersection_resolver.device_untangling(*b.device, *b.stream);
        else s.intersection_resolver.host_untangling(*b.device, *b.stream);
        state.PauseTiming();
        for (const PrpProfileEntry &e : snapshot_prp_profile())
            if (e.depth <= 3 || e.path.find("/evaluate_batched_co") != std::string::npos)
                split[e.path] += e.total_ms;
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    for (const auto &[path, ms] : split) state.counters[path] = ms / n;
    state.counters["ef_pairs"] = s.host_collision_data.narrow_phase_collision_count[1];
    state.counters["contours"] = double(s.host_untangling_data.intersection_contours.size());
    state.counters["response_pairs"] = double(s.host_untangling_data.target_point_template_pairs.size());
}

}  // namespace

BENCHMARK(BM_PrpStage)
    ->Args({32, 0})
    ->Args({32, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({128, 0})
    ->Args({128, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Icm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gia)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Product)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TangledFrame)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
