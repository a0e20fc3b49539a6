/*
 * Checks the parallel loop, count, select, copy and fill helpers against results that can be
 * worked out by hand, such as hit counters that must all equal one. The loops take no scheduler
 * argument: they use the one bound to the calling thread, or a default one when nothing is bound,
 * so bind() and unbind() decide where the bodies run. Bodies that may run on several threads write
 * to atomics or to slots of their own. The last test narrows the CPU affinity and restores it
 * before comparing what it measured.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Solver/Utils/parallel_for.h"
#include "nuvra/runtime.h"

using namespace tolv;

TEST(ParallelFor, VisitsEveryIndexOnce) {
    TaskScheduler scheduler;
    scheduler.bind();
    // The sizes cover an empty range, a single index, and one less than, exactly and one more than
    // 256, so whole, short and one-entry last blocks occur.
    for (uint32_t n : {0u, 1u, 255u, 256u, 257u, 10000u}) {
        for (uint64_t B : {1ull, 32ull, 64ull, 256ull}) {
            // The loop starts at 10, so the first ten counters must stay 0; a loop that ignored
            // its start would hit them.
            std::vector<std::atomic<uint32_t>> hits(n + 10);
            parallel_for(10, 10 + n, B, [&](uint32_t i) { hits[i].fetch_add(1); });
            for (uint32_t i = 0; i < n + 10; ++i) ASSERT_EQ(hits[i].load(), i >= 10 ? 1u : 0u);
        }
    }
    scheduler.unbind();
}

TEST(ParallelFor, SerialBelowThresholdRunsInOrderOnCaller) {
    // A plain vector and bool suffice only because this loop must stay on the caller: 600 indices
    // make three blocks of 256, under the 4 passed as last argument.
    std::vector<uint32_t> order;
    const auto caller = std::this_thread::get_id();
    bool same_thread = true;
    parallel_for(0, 600, 256, [&](uint32_t i) {
        order.push_back(i);
        same_thread &= std::this_thread::get_id() == caller;
    }, 4);
    ASSERT_EQ(order.size(), 600u);
    for (uint32_t i = 0; i < 600; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(same_thread);
}

TEST(ParallelFor, NestedLoopsWork) {
    TaskScheduler scheduler;
    scheduler.bind();
    // Each (outer, inner) pair has its own slot, outer * 300 + inner, so a lost or repeated inner
    // loop shows as a count other than 1.
    std::vector<std::atomic<uint32_t>> hits(64 * 300);
    parallel_for(0, 64, 1, [&](uint32_t outer) {
        parallel_for(0, 300, 32, [&](uint32_t inner) { hits[outer * 300 + inner].fetch_add(1); });
    });
    for (auto &h : hits) ASSERT_EQ(h.load(), 1u);
    scheduler.unbind();
}

TEST(ParallelFor, TwoSchedulersOnOneThread) {
    // Held by pointer so that the scheduler bound first can also be destroyed first, while the
    // second is still bound.
    auto a = std::make_unique<TaskScheduler>();
    a->bind();
    auto b = std::make_unique<TaskScheduler>();
    b->bind();
    EXPECT_EQ(&TaskScheduler::current(), b.get());
    // Destroying the first leaves the second bound and working.
    a->unbind();
    a.reset();
    EXPECT_EQ(&TaskScheduler::current(), b.get());
    std::atomic<uint32_t> sum{0};
    parallel_for(0, 1000, 256, [&](uint32_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
    b->unbind();
    b.reset();
    // With nothing bound the default scheduler still runs loops.
    sum = 0;
    parallel_for(0, 1000, 256, [&](uint32_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 999u * 1000u / 2u);
}

TEST(ParallelFor, ExceptionInBodyReachesCaller) {
    // Index 4000 falls in the sixteenth block of 256, which may run on a worker, so the exception
    // has to cross threads. The second call has ten indices and a threshold of 100, and covers the
    // serial route.
    EXPECT_THROW(parallel_for(0, 5000, 256, [](uint32_t i) {
        if (i == 4000) throw std::runtime_error("boom");
    }), std::runtime_error);
    EXPECT_THROW(parallel_for(0, 10, 256, [](uint32_t i) {
        if (i == 3) throw std::runtime_error("boom");
    }, 100), std::runtime_error);
}

TEST(ParallelCountSelect, CountsAndSelectsAscending) {
    // The output has exactly as many entries as the predicate accepts; callers count first and
    // size the vector from that, as the larger case below does.
    std::vector<uint32_t> out(3, 77);
    auto pred = [](uint32_t i) { return i == 1 || i == 4 || i == 5; };
    EXPECT_EQ(parallel_count_if(0, 6, pred), 3u);
    parallel_select_indices(0, 6, pred, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 4, 5}));

    std::vector<uint32_t> untouched(2, 9);
    EXPECT_EQ(parallel_count_if(0, 1000, [](uint32_t) { return false; }), 0u);
    parallel_select_indices(0, 1000, [](uint32_t) { return false; }, untouched);
    EXPECT_EQ(untouched, (std::vector<uint32_t>{9, 9}));
    EXPECT_EQ(parallel_count_if(5, 5, [](uint32_t) { return true; }), 0u);

    // Many blocks: ascending order whatever order the blocks ran in.
    const uint32_t n = 100000;
    auto every7 = [](uint32_t i) { return i % 7 == 3; };
    const uint32_t count = parallel_count_if(0, n, every7);
    std::vector<uint32_t> sel(count);
    parallel_select_indices(0, n, every7, sel);
    // The accepted indices are 3, 10, 17 and so on, so the count is (n - 3) / 7 rounded up: 100003
    // / 7 gives 14286.
    ASSERT_EQ(count, (n - 3 + 6) / 7);
    for (uint32_t k = 0; k < count; ++k) ASSERT_EQ(sel[k], 7 * k + 3);
}

TEST(ParallelCopyFill, CopiesAndFills) {
    std::vector<nuvra::float3> src(1000), dst(1000);
    for (uint32_t i = 0; i < 1000; ++i) src[i] = nuvra::float3(float(i));
    parallel_copy(dst, src, 1000);
    EXPECT_EQ(dst, src);
    std::vector<uint32_t> a(700, 1);
    parallel_fill(a, 0u, 699);
    EXPECT_EQ(a[698], 0u);
    EXPECT_EQ(a[699], 1u);
}

TEST(ParallelFor, SchedulerDestroyedOnAnotherThreadLeavesNoBinding) {
    auto s = std::make_unique<TaskScheduler>(2);
    s->bind();
    EXPECT_EQ(&TaskScheduler::current(), s.get());
    // The destructor runs on a thread that never bound the scheduler, and join() makes sure it has
    // finished before the loop below starts.
    std::thread([&] { s.reset(); }).join();
    // The binding went with the scheduler; loops fall back to the default one.
    std::atomic<uint32_t> count{0};
    parallel_for(0, 2000, 256, [&](uint32_t) { count++; });
    EXPECT_EQ(count.load(), 2000u);
}

TEST(ParallelFor, NestedLoopStaysOnItsScheduler) {
    TaskScheduler outer(3);
    outer.bind();
    std::atomic<bool> all_same{true};
    parallel_for(0, 16, 1, [&](uint32_t) {
        if (&TaskScheduler::current() != &outer) all_same = false;
        parallel_for(0, 512, 64, [&](uint32_t) {
            if (&TaskScheduler::current() != &outer) all_same = false;
        });
    });
    EXPECT_TRUE(all_same.load());
    outer.unbind();
}

// Pools are sized from the process's CPU affinity, not from the machine's core count: under
// a mask of two CPUs (as taskset gives) the scheduler and the device each run two threads.
TEST(ParallelFor, PoolsFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // With only two CPUs allowed, the narrowed mask would equal the saved one and the test would
    // prove nothing.
    if (CPU_COUNT(&saved) < 3) GTEST_SKIP() << "needs three CPUs to narrow the mask";
    EXPECT_EQ(nuvra::compute::usable_cores(), uint32_t(CPU_COUNT(&saved)));
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes the first two CPUs that the saved mask allows, so a mask of {4, 5, 6} becomes {4, 5}.
    for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &two);
            ++picked;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    // Everything is measured into locals and compared after the mask is restored, so a failed
    // comparison cannot leave later tests confined to two CPUs.
    const uint32_t cores = nuvra::compute::usable_cores();
    const uint32_t scheduler_threads = tolv::TaskScheduler(0).concurrency();
    nuvra::compute::Context context("");
    const std::vector<std::string> names = context.backend_device_names("cpu");
    const uint32_t device_threads = context.create_device("cpu").impl()->concurrency();
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(cores, 2u);
    EXPECT_EQ(scheduler_threads, 2u);
    EXPECT_EQ(device_threads, 2u);
    EXPECT_EQ(names, std::vector<std::string>{"CPU (2 threads)"});
}
