// Self-check of the compute layer: runs a few kernels on the "cpu" device and checks
// their results; prints the throughput of a y = a*x + y kernel.
#include <chrono>
#include <cstdio>
#include <vector>

#include "nuvra/atomic.h"
#include "nuvra/runtime.h"

using namespace nuvra;
using namespace nuvra::compute;

int main() {
    Context context("");
    for (const char *backend : {"cpu", "cuda", "dx", "metal"})
        std::printf("backend %-5s: %zu device(s)\n", backend, context.backend_device_names(backend).size());
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();

    const uint n = 1u << 24;
    auto x = device.create_buffer<float>(n);
    auto y = device.create_buffer<float>(n);
    std::vector<float> hx(n), hy(n);
    for (uint i = 0; i < n; ++i) {
        hx[i] = float(i % 1000);
        hy[i] = 1.0f;
    }
    auto axpy = device.compile([](uint i, float a, BufferView<float> xs, BufferView<float> ys) {
        ys[i] = a * xs[i] + ys[i];
    });
    stream << x.copy_from(hx.data()) << y.copy_from(hy.data());
    const int reps = 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) stream << axpy(0.5f, x.view(), y.view()).dispatch(n);
    // The clock is read after this wait, so that kernels still pending on the stream count towards
    // the time.
    stream << synchronize();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stream << y.copy_to(hy.data());
    bool ok = true;
    // Exact comparison works here: every intermediate value is a multiple of 0.5 no larger than 1
    // + 20 * 0.5 * 999 = 9991, which a float holds without rounding.
    for (uint i = 0; i < n; ++i) ok &= hy[i] == 1.0f + reps * 0.5f * float(i % 1000);

    auto sum = device.create_buffer<float>(1);
    float zero = 0, total = 0;
    // All 2^20 invocations add to the same element, so a plain += could lose updates across
    // threads. The total stays below 2^24, up to which a float counts in ones exactly.
    auto add = device.compile([](uint, BufferView<float> s) { atomic_fetch_add(s[0], 1.0f); });
    stream << sum.copy_from(&zero) << add(sum.view()).dispatch(1u << 20) << sum.copy_to(&total);
    ok &= total == float(1u << 20);

    // Each element moves three floats (read x, read y, write y), 12 bytes: 20 passes over 2^24
    // elements are about 4.03e9 bytes, so one second prints 4.0.
    std::printf("axpy over 2^24 floats: %.1f GB/s on %u threads\n", reps * 3.0 * 4.0 * n / secs / 1e9,
                device.impl()->concurrency());
    std::printf("self-check %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
