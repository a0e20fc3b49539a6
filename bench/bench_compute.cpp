// Compute layer throughput: a memory-bound thread kernel (y = a*x + y) dispatched through
// the layer on all cores, the same loop on one thread, memcpy on all cores and on one, and
// the cost of an empty and of a one-thread dispatch, without and with dispatch timing, and
// TBB fork-joins of the same size built in several ways.
//
// Sizes: 2^24 floats (64 MiB per array, which the last-level cache of a large machine may
// partly hold) and 2^28 floats (1 GiB per array, far beyond any cache). Bytes counted are
// the bytes that cross the memory bus: axpy reads x and y and writes y (12 bytes per
// element; y's lines are read anyway, so the stores need no extra read); memcpy with
// ordinary stores reads the source, reads each destination line before writing it
// (write-allocate) and writes it back: 3 bytes moved per byte copied.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "Solver/Utils/parallel_for.h"
#include "nuvra/runtime.h"

using namespace nuvra;
using namespace nuvra::compute;

namespace {
constexpr uint kN = 1u << 28;  // the largest size: 1 GiB per array

struct Fixture {
    Context context{""};
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    Buffer<float> x = device.create_buffer<float>(kN);
    Buffer<float> y = device.create_buffer<float>(kN);
    Shader<1, float, BufferView<float>, BufferView<float>> axpy =
        device.compile([](uint i, float a, BufferView<float> xs, BufferView<float> ys) { ys[i] = a * xs[i] + ys[i]; });
    Fixture() {
        auto fill = device.compile([](uint i, BufferView<float> a, BufferView<float> b) { a[i] = b[i] = 1.0f; });
        stream << fill(x.view(), y.view()).dispatch(kN) << synchronize();
    }
};
Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_AxpyDevice(benchmark::State &state) {
    auto &f = fixture();
    const uint n = uint(state.range(0));
    for (auto _ : state) {
        f.stream << f.axpy(1e-7f, f.x.view(), f.y.view()).dispatch(n) << synchronize();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n * 12);
}
BENCHMARK(BM_AxpyDevice)->Arg(1 << 24)->Arg(1 << 28)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AxpyOneThread(benchmark::State &state) {
    auto &f = fixture();
    const uint n = uint(state.range(0));
    float *xs = f.x.data(), *ys = f.y.data();
    for (auto _ : state) {
        for (uint i = 0; i < n; ++i) ys[i] = 1e-7f * xs[i] + ys[i];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n * 12);
}
BENCHMARK(BM_AxpyOneThread)->Arg(1 << 24)->Arg(1 << 28)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyAllCores(benchmark::State &state) {
    auto &f = fixture();
    const size_t bytes = size_t(state.range(0)) * 4, chunk = size_t(1) << 20;
    char *dst = reinterpret_cast<char *>(f.y.data());
    const char *src = reinterpret_cast<const char *>(f.x.data());
    for (auto _ : state) {
        tbb::parallel_for(size_t(0), bytes / chunk, [&](size_t c) { std::memcpy(dst + c * chunk, src + c * chunk, chunk); });
        benchmark::ClobberMemory();
    }
    // Source read, destination write-allocate read and destination write.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes) * 3);
}
BENCHMARK(BM_MemcpyAllCores)->Arg(1 << 24)->Arg(1 << 28)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOneThread(benchmark::State &state) {
    auto &f = fixture();
    const size_t bytes = size_t(state.range(0)) * 4;
    for (auto _ : state) {
        std::memcpy(f.y.data(), f.x.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes) * 3);
}
BENCHMARK(BM_MemcpyOneThread)->Arg(1 << 24)->Arg(1 << 28)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatchEmpty(benchmark::State &state) {
    auto &f = fixture();
    const uint n = uint(state.range(0));
    for (auto _ : state) f.stream << f.axpy(0.0f, f.x.view(), f.y.view()).dispatch(n);
}
BENCHMARK(BM_DispatchEmpty)->Arg(0)->Arg(1)->Arg(256 * 64);

// The same with the device's dispatch timing on: the cost of the two clock reads.
void BM_DispatchEmptyTimed(benchmark::State &state) {
    auto &f = fixture();
    const uint n = uint(state.range(0));
    f.device.set_dispatch_timing(true);
    for (auto _ : state) f.stream << f.axpy(0.0f, f.x.view(), f.y.view()).dispatch(n);
    f.device.set_dispatch_timing(false);
}
BENCHMARK(BM_DispatchEmptyTimed)->Arg(1)->Arg(256 * 64);

// The pieces a fork-join over 64 empty blocks can be built from with TBB, to tell where
// a dispatch's fixed cost goes: a parallel_for inside an explicit arena with one chunk
// per block, the same with grains of 8 chunks per core, with an affinity partitioner
// replayed between calls, and a bare parallel_for in the default arena.
enum class TbbForm { ArenaSimple, ArenaGrain, ArenaAffinity, Bare };
void BM_TbbForkJoin(benchmark::State &state) {
    const TbbForm form = TbbForm(state.range(0));
    const unsigned cores = nuvra::compute::usable_cores();
    tbb::task_arena arena{int(cores)};
    tbb::affinity_partitioner affinity;
    const uint64_t blocks = 64, grain = std::max<uint64_t>(1, blocks / (8 * cores));
    std::vector<uint64_t> sink(blocks);
    auto body = [&](const tbb::blocked_range<uint64_t> &r) {
        for (uint64_t b = r.begin(); b < r.end(); ++b) benchmark::DoNotOptimize(sink[b]);
    };
    for (auto _ : state) {
        switch (form) {
        case TbbForm::ArenaSimple:
            arena.execute([&] { tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, 1), body, tbb::simple_partitioner()); });
            break;
        case TbbForm::ArenaGrain:
            arena.execute([&] { tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, grain), body, tbb::simple_partitioner()); });
            break;
        case TbbForm::ArenaAffinity:
            arena.execute([&] { tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, grain), body, affinity); });
            break;
        case TbbForm::Bare:
            tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, grain), body);
            break;
        }
    }
}
BENCHMARK(BM_TbbForkJoin)->ArgName("form")->DenseRange(0, 3);

void BM_ParallelForEmpty(benchmark::State &state) {
    tolv::TaskScheduler scheduler;
    scheduler.bind();
    for (auto _ : state) tolv::parallel_for(0, uint32_t(state.range(0)), 256, [](uint32_t) {});
    scheduler.unbind();
}
BENCHMARK(BM_ParallelForEmpty)->Arg(1)->Arg(256 * 64);

}  // namespace

BENCHMARK_MAIN();
