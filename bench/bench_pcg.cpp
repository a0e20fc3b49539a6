// One conjugate gradient solve of a fixed number of iterations on the Newton system of
// an n x n vertex cloth (n = 64, 256, 512; every vertex coupled to its up to eight grid
// neighbours, blocks in the solver's Hessian layout): the device path and the CPU path on
// all cores, against Eigen's ConjugateGradient on the same matrix, row-major with both
// triangles stored (Lower|Upper) and a diagonal preconditioner, built with OpenMP and run
// on as many threads as the process may use cores (its affinity mask). Each reports the time per iteration; the
// products alone are timed too.
//
// The solver paths are given the product less its diagonal blocks, as the Newton step
// gives it, so the direction pass forms D p.
//
// Bandwidth bound: every benchmark reports "bytes_per_iter", the bytes one iteration of its
// method must move at the least (every operand read once per pass that needs it, every
// written vector counted twice for its write-allocate, gathers and the product's
// accumulation into Ap taken as cache hits), and BM_Memcpy the bus bandwidth of a copy of
// 1 GiB (3 bytes per byte copied: source read, destination write-allocate read and write)
// measured in the same run; "bound_bytes_per_second" over that rate is the share of the
// bound reached. Ours, per DOF (vectors of 16 bytes, blocks of 48): the direction pass
// p = z + beta p, Ap = D p reads z and p, writes p and Ap (5 vector passes, D's block);
// p . Ap reads both (2); the update x += a p, r -= a Ap, z = M r with r . r and r . z
// reads x, p, r, Ap, writes x, r, z (8, M's block): 15 passes and two blocks, 336 bytes,
// plus 48 bytes per triplet slot of the layout. Eigen's (CSR, 4-byte values and indices,
// vectors of 3 floats): per stored scalar 8 bytes, per scalar row 4 bytes of row start,
// and per DOF 21 vector passes of 12 bytes: the product writes Ap (2) and reads p (1),
// p . Ap (2), x += a p (3), r -= a Ap (3), |r|^2 (1), z = M r (1 for the inverse
// diagonal, 3), r . z (2), p = z + beta p (3).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <Eigen/IterativeLinearSolvers>

#include "Application/scene_params.h"
#include "Solver/LinearSolver/eigen_solves.h"
#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/Utils/scheduler.h"
#include "nuvra/runtime.h"
#include "tests/cpp/block_system_builder.h"
#include "tests/cpp/pcg_device_buffers.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

constexpr uint kIterations = 100;

using RowMajorMatrix = Eigen::SparseMatrix<float, Eigen::RowMajor>;

struct Fixture {
    explicit Fixture(uint side);
    uint side;
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    TaskScheduler scheduler{0};
    std::vector<std::pair<uint, uint>> edges = testing::grid_edges(side, side);
    testing::BlockSystem sys =
        testing::make_spd_system(side * side, edges, testing::spring_elements(side, edges, 1e4), 1.0);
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
    RowMajorMatrix a_rows;  // the same matrix, row-major, both triangles
    Eigen::VectorXf eb = Eigen::VectorXf::Zero(3 * n);

    // Least bytes one CG iteration moves (see the head of this file).
    double bytes_per_iteration() const { return 336.0 * n + 48.0 * double(sys.offdiag.size()); }
    double eigen_bytes_per_iteration() const {
        return 8.0 * double(a_rows.nonZeros()) + 4.0 * double(a_rows.outerSize()) + 21.0 * 12.0 * n;
    }

    void device_product(BufferView<float3> in, BufferView<float3> out) {
        device_block_spmv(stream, diag_kernel, triplet_kernel, in, out,
                          {dev.hessian_triplets.view(), d_contact.view(), 0});
    }
    void host_product(const std::vector<float3> &in, std::vector<float3> &out) {
        host_block_spmv({&host.hessian_diag, &host.hessian_triplets, nullptr, 0}, in, out, false, scratch);
    }
    void device_off_diagonal(BufferView<float3> in, BufferView<float3> out) {
        device_block_spmv_off_diagonal(stream, triplet_kernel, in, out,
                                       {dev.hessian_triplets.view(), d_contact.view(), 0});
    }
    void host_off_diagonal(const std::vector<float3> &in, std::vector<float3> &out) {
        host_block_spmv_off_diagonal({nullptr, &host.hessian_triplets, nullptr, 0}, in, out, false, scratch);
    }
};

Fixture::Fixture(uint side_) : side(side_) {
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
        a_rows = a;
        a_rows.makeCompressed();
        for (uint i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) eb[3 * i + k] = host.cg_b[i][k];
}

// One system at a time (the scene parameters are global).
Fixture &fixture(uint side) {
    static std::unique_ptr<Fixture> f;
    if (!f || f->side != side) {
        f.reset();
        f = std::make_unique<Fixture>(side);
    }
    return *f;
}

// Seconds per solver iteration (or per product), shown with an SI prefix.
void per_iteration(benchmark::State &state, uint iterations_per_run) {
    state.counters["time_per_iter"] = benchmark::Counter(double(state.iterations()) * iterations_per_run,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cores"] = double(TaskScheduler::hardware_threads());
}
void solver_counters(benchmark::State &state, double bytes_per_iteration) {
    per_iteration(state, kIterations);
    state.counters["bytes_per_iter"] = bytes_per_iteration;
    state.counters["bound_bytes_per_second"] = benchmark::Counter(
        double(state.iterations()) * kIterations * bytes_per_iteration, benchmark::Counter::kIsRate);
}

// Copy bandwidth of 1 GiB on all cores, in bus bytes (3 per byte copied).
void BM_Memcpy(benchmark::State &state) {
    const size_t bytes = size_t(1) << 30, chunk = size_t(1) << 20;
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    for (auto _ : state) {
        tbb::parallel_for(size_t(0), bytes / chunk,
                          [&](size_t c) { std::memcpy(dst.data() + c * chunk, src.data() + c * chunk, chunk); });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes) * 3);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcgDevice(benchmark::State &state) {
    Fixture &f = fixture(uint(state.range(0)));
    for (auto _ : state) {
        f.solver.device_solve(
            f.stream,
            PcgDeviceOffDiagonal{[&f](BufferView<float3> in, BufferView<float3> out) { f.device_off_diagonal(in, out); }},
            [] { return 0.0; }, std::nullopt);
        if (f.solver.last_result.iterations != kIterations) state.SkipWithError("the solve ended before its step cap");
    }
    solver_counters(state, f.bytes_per_iteration());
}
BENCHMARK(BM_PcgDevice)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcgHost(benchmark::State &state) {
    Fixture &f = fixture(uint(state.range(0)));
    for (auto _ : state) {
        f.solver.host_solve(
            f.stream, PcgHostOffDiagonal{[&f](const std::vector<float3> &in, std::vector<float3> &out) {
                f.host_off_diagonal(in, out);
            }},
            [] { return 0.0; }, std::nullopt);
        if (f.solver.last_result.iterations != kIterations) state.SkipWithError("the solve ended before its step cap");
    }
    solver_counters(state, f.bytes_per_iteration());
}
BENCHMARK(BM_PcgHost)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EigenCg(benchmark::State &state) {
    Fixture &f = fixture(uint(state.range(0)));
#ifdef _OPENMP
    Eigen::setNbThreads(int(TaskScheduler::hardware_threads()));
#endif
    Eigen::ConjugateGradient<RowMajorMatrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<float>> cg;
    cg.setMaxIterations(kIterations);
    cg.setTolerance(1e-30f);
    cg.compute(f.a_rows);
    Eigen::VectorXf x(3 * f.n);
    for (auto _ : state) {
        x = cg.solve(f.eb);
        benchmark::DoNotOptimize(x.data());
        if (cg.iterations() != kIterations) state.SkipWithError("Eigen ended before its step cap");
    }
    solver_counters(state, f.eigen_bytes_per_iteration());
    state.counters["eigen_threads"] = double(Eigen::nbThreads());
}
BENCHMARK(BM_EigenCg)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass of a device iteration alone, dispatched over and over on the solve's data
// after a solve has set it up: where the time of an iteration goes. Passes: 0 direction
// and diagonal, 1 triplet product, 2 p . Ap partials, 3 p . Ap final, 4 update and
// preconditioner, 5 residual final, 6 the three-scalar read.
void BM_PcgDevicePass(benchmark::State &state) {
    Fixture &f = fixture(uint(state.range(0)));
    const int pass = int(state.range(1));
    f.solver.device_solve(
        f.stream,
        PcgDeviceOffDiagonal{[&f](BufferView<float3> in, BufferView<float3> out) { f.device_off_diagonal(in, out); }},
        [] { return 0.0; }, std::nullopt);
    PcgKernels &k = f.solver.kernels;
    const uint n = f.n, blocks = std::min((n + 255u) / 256u, 256u);
    float scalars[3];
    // The update pass takes no step once p . Ap is cleared, so repeating it changes nothing.
    const float zero = 0.0f;
    f.stream << f.dev.cg_reduce_scratch.view().subview(2, 1).copy_from(&zero);
    for (auto _ : state) {
        switch (pass) {
        case 0: f.stream << k.pcg_direction_and_diagonal(0.0f).dispatch(n); break;
        case 1: f.device_off_diagonal(f.dev.cg_work0.view(), f.dev.cg_work1.view()); break;
        case 2: f.stream << k.pcg_pap_partial(0.0f).dispatch(n); break;
        case 3: f.stream << k.pcg_pap_final().dispatch(blocks) << f.dev.cg_reduce_scratch.view().subview(2, 1).copy_from(&zero); break;
        case 4: f.stream << k.pcg_update_and_precondition().dispatch(n); break;
        case 5: f.stream << k.pcg_residual_final().dispatch(blocks); break;
        case 6: f.stream << f.dev.cg_reduce_scratch.view().subview(0, 3).copy_to(scalars) << synchronize(); break;
        }
    }
    per_iteration(state, 1);
}
BENCHMARK(BM_PcgDevicePass)
    ->ArgsProduct({{64, 256, 512}, {0, 1, 2, 3, 4, 5, 6}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_ProductDevice(benchmark::State &state) {
    Fixture &f = fixture(uint(state.range(0)));
    for (auto _ : state) {
        f.device_product(f.dev.cg_work0.view(), f.dev.cg_work1.view());
        f.stream << synchronize();
    }
    per_iteration(state, 1);
}
BENCHMARK(BM_ProductDevice)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProductHost(benchmark::State &state) {
    Fixture &f = fixture(uint(state.range(0)));
    for (auto _ : state) f.host_product(f.host.cg_work0, f.host.cg_work1);
    per_iteration(state, 1);
}
BENCHMARK(BM_ProductHost)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProductEigen(benchmark::State &state) {
    Fixture &f = fixture(uint(state.range(0)));
#ifdef _OPENMP
    Eigen::setNbThreads(int(TaskScheduler::hardware_threads()));
#endif
    Eigen::VectorXf x = Eigen::VectorXf::Ones(3 * f.n), y(3 * f.n);
    for (auto _ : state) {
        y.noalias() = f.a_rows * x;
        benchmark::DoNotOptimize(y.data());
    }
    per_iteration(state, 1);
}
BENCHMARK(BM_ProductEigen)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
