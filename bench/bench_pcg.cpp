// One conjugate gradient solve of a fixed number of iterations on the Newton system of
// a 256 x 256 vertex cloth (every vertex coupled to its up to eight grid neighbours,
// blocks in the solver's Hessian layout): the device path and the CPU path on all
// cores, against Eigen's ConjugateGradient (lower triangle, diagonal preconditioner)
// on the same matrix. Each reports the time per iteration; the products alone are
// timed too.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include <Eigen/IterativeLinearSolvers>

#include "Application/scene_params.h"
#include "Solver/LinearSolver/eigen_solves.h"
#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/SimulationSolver/block_spmv.h"
#include "Solver/Utils/scheduler.h"
#include "nuvra/runtime.h"
#include "tests/cpp/block_system_builder.h"
#include "tests/cpp/pcg_device_buffers.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

constexpr uint kSide = 256;
constexpr uint kIterations = 100;

struct Fixture {
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    TaskScheduler scheduler{0};
    std::vector<std::pair<uint, uint>> edges = testing::grid_edges(kSide, kSide);
    testing::BlockSystem sys =
        testing::make_spd_system(kSide * kSide, edges, testing::spring_elements(kSide, edges, 1e4), 1.0);
    uint n = sys.num_dof;

    Context context{""};
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    SimulationData<std::vector> host;
    SimulationData<Buffer> dev;
    Buffer<MatrixTriplet3x3> d_contact = device.create_buffer<MatrixTriplet3x3>(256);
    ConjugateGradientSolver solver;
    DiagProductShader diag_kernel;
    TripletProductShader triplet_kernel;
    HostSpmvScratch scratch;

    EigenSparseMatrix a;
    Eigen::VectorXf eb = Eigen::VectorXf::Zero(3 * n);

    Fixture() {
        set_global_scene_params(params);
        params->pcg_iter_count = kIterations;
        params->print_pcg_info = false;
        scheduler.bind();

        host.num_dofs = n;
        host.cg_b = testing::random_vector(n, 1);
        host.hessian_diag = sys.diag;
        host.hessian_triplets = sys.offdiag;
        host.cg_x.assign(n, float3(0.0f));
        host.cg_work0 = testing::random_vector(n, 2);  // the product benchmarks read it
        for (auto *v : {&host.cg_work1, &host.cg_work2, &host.cg_work3}) v->assign(n, float3(0.0f));
        host.cg_precond.assign(n, float3x3());

        testing::allocate_pcg_buffers(device, dev, n, n, sys.offdiag.size());
        stream << dev.dof_count.copy_from(&n) << dev.cg_b.copy_from(host.cg_b.data())
               << dev.hessian_diag.copy_from(sys.diag.data()) << dev.hessian_triplets.copy_from(sys.offdiag.data())
               << dev.cg_work0.copy_from(host.cg_work0.data()) << synchronize();

        solver.host_sim_data = &host;
        solver.sim_data = &dev;
        AsyncCompiler compiler(device);
        solver.compile(compiler);
        diag_kernel = make_diag_product_kernel(device, dev.hessian_diag.view());
        triplet_kernel = make_spmv_triplet_kernel(device);

        a = assemble_eigen_system({n, &host.cg_b, &sys.diag, &sys.offdiag, nullptr, 0});
        for (uint i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) eb[3 * i + k] = host.cg_b[i][k];
    }

    void device_product(BufferView<float3> in, BufferView<float3> out) {
        device_block_spmv(stream, diag_kernel, triplet_kernel, in, out,
                          {dev.hessian_triplets.view(), d_contact.view(), 0});
    }
    void host_product(const std::vector<float3> &in, std::vector<float3> &out) {
        host_block_spmv({&host.hessian_diag, &host.hessian_triplets, nullptr, 0}, in, out, false, scratch);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Seconds per solver iteration (or per product), shown with an SI prefix.
void per_iteration(benchmark::State &state, uint iterations_per_run) {
    state.counters["time_per_iter"] = benchmark::Counter(double(state.iterations()) * iterations_per_run,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cores"] = double(std::thread::hardware_concurrency());
}

void BM_PcgDevice(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        f.solver.device_solve(
            f.stream, [&f](BufferView<float3> in, BufferView<float3> out) { f.device_product(in, out); },
            [] { return 0.0; }, std::nullopt);
        if (f.solver.last_result.iterations != kIterations) state.SkipWithError("the solve ended before its step cap");
    }
    per_iteration(state, kIterations);
}
BENCHMARK(BM_PcgDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcgHost(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        f.solver.host_solve(
            f.stream, [&f](const std::vector<float3> &in, std::vector<float3> &out) { f.host_product(in, out); },
            [] { return 0.0; }, std::nullopt);
        if (f.solver.last_result.iterations != kIterations) state.SkipWithError("the solve ended before its step cap");
    }
    per_iteration(state, kIterations);
}
BENCHMARK(BM_PcgHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EigenCg(benchmark::State &state) {
    Fixture &f = fixture();
    Eigen::ConjugateGradient<EigenSparseMatrix, Eigen::Lower, Eigen::DiagonalPreconditioner<float>> cg;
    cg.setMaxIterations(kIterations);
    cg.setTolerance(1e-30f);
    cg.compute(f.a);
    Eigen::VectorXf x(3 * f.n);
    for (auto _ : state) {
        x = cg.solve(f.eb);
        benchmark::DoNotOptimize(x.data());
        if (cg.iterations() != kIterations) state.SkipWithError("Eigen ended before its step cap");
    }
    per_iteration(state, kIterations);
}
BENCHMARK(BM_EigenCg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProductDevice(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        f.device_product(f.dev.cg_work0.view(), f.dev.cg_work1.view());
        f.stream << synchronize();
    }
    per_iteration(state, 1);
}
BENCHMARK(BM_ProductDevice)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProductHost(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) f.host_product(f.host.cg_work0, f.host.cg_work1);
    per_iteration(state, 1);
}
BENCHMARK(BM_ProductHost)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProductEigen(benchmark::State &state) {
    Fixture &f = fixture();
    Eigen::VectorXf x = Eigen::VectorXf::Ones(3 * f.n), y(3 * f.n);
    for (auto _ : state) {
        y.noalias() = f.a.selfadjointView<Eigen::Lower>() * x;
        benchmark::DoNotOptimize(y.data());
    }
    per_iteration(state, 1);
}
BENCHMARK(BM_ProductEigen)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
