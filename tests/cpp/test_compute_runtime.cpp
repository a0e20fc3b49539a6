/*
 * Checks the compute runtime on its CPU backend: devices, streams, buffers, kernels, atomics,
 * block dispatch and statistics. A typical test compiles a lambda into a kernel, streams an
 * upload, a dispatch and a download, and compares the host array with values worked out by hand.
 * Dispatches are split into blocks of 256 indices, so many sizes sit on or next to a multiple of
 * 256. Several tests repeat under parallel, single-thread and shuffled block order, which must
 * give the same results. Host arrays are often read right after the stream statement, without an
 * explicit synchronize.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nuvra/atomic.h"
#include "nuvra/runtime.h"

using namespace nuvra;
using namespace nuvra::compute;

namespace {
// The context and the configuration are locals that end with this call, so the returned device has
// to work without them.
Device make_cpu_device(BlockOrder order = BlockOrder::Parallel) {
    Context ctx("");
    DeviceConfig cfg;
    cfg.block_order = order;
    return ctx.create_device("cpu", &cfg);
}
}  // namespace

TEST(ComputeContext, BackendsListDevices) {
    Context ctx("/some/path");
    EXPECT_EQ(ctx.path(), "/some/path");
    EXPECT_EQ(ctx.backend_device_names("cpu").size(), 1u);
    // Names other than the CPU backend, the empty one included, list no devices and make device
    // creation throw.
    for (const char *b : {"cuda", "dx", "metal", "vulkan", ""}) {
        EXPECT_TRUE(ctx.backend_device_names(b).empty()) << b;
        EXPECT_THROW(ctx.create_device(b), std::runtime_error) << b;
    }
    // EXPECT_THROW does not look at the message, so it is caught here. If nothing were thrown this
    // block would pass silently, but the loop above already requires the throw for the same name.
    try {
        ctx.create_device("cuda");
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "No hardware device found for backend: cuda");
    }
}

TEST(ComputeDispatch, EveryIndexExactlyOnce) {
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
        Device device = make_cpu_device(order);
        Stream stream = device.create_stream();
        // The kernel adds instead of storing, so an index that runs twice leaves 2 and a skipped
        // one leaves 0. A plain store would hide the repeat.
        auto kernel = device.compile([](uint tid, BufferView<uint> hits) { atomic_fetch_add(hits[tid], 1u); });
        // Sizes around one block: 1, 255 and 256 fit in a single block, 257 needs a second one
        // with one index, and 1000000 needs 3907, the last with 64 indices.
        for (uint n : {1u, 255u, 256u, 257u, 1000000u}) {
            // Seven entries past the dispatch size have to stay 0, which shows a partial last
            // block running too far.
            auto hits = device.create_buffer<uint>(n + 7);
            std::vector<uint> host(n + 7, 0);
            stream << hits.copy_from(host.data()) << kernel(hits.view()).dispatch(n) << hits.copy_to(host.data())
                   << synchronize();
            for (uint i = 0; i < n + 7; ++i) ASSERT_EQ(host[i], i < n ? 1u : 0u) << "n=" << n << " i=" << i;
        }
    }
}

TEST(ComputeAtomics, FloatAddsFromManyBlocksSumExactly) {
    Device device = make_cpu_device();
    Stream stream = device.create_stream();
    auto acc = device.create_buffer<float>(1);
    float zero = 0.0f;
    // All 4096 blocks add to the same element, so a lost update would make the sum too small. The
    // expected total is 262144 in whatever order the additions happen.
    auto kernel = device.compile([](uint tid, BufferView<float> a, float v) { atomic_fetch_add(a[0], v); });
    // 2^20 additions of 0.25: every partial sum is exactly representable.
    const uint n = 1u << 20;
    float result = -1;
    stream << acc.copy_from(&zero) << kernel(acc.view(), 0.25f).dispatch(n) << acc.copy_to(&result);
    EXPECT_EQ(result, 0.25f * n);
}

TEST(ComputeAtomics, MinMaxExchangeCompare) {
    float f = 3.0f;
    // The atomic functions return the value from before the operation, so each result is checked
    // together with the variable afterwards.
    EXPECT_EQ(atomic_fetch_min(f, 1.0f), 3.0f);
    EXPECT_EQ(f, 1.0f);
    // A NaN operand leaves the stored value alone in both minimum and maximum.
    atomic_fetch_min(f, std::nanf(""));
    EXPECT_EQ(f, 1.0f);
    atomic_fetch_max(f, std::nanf(""));
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(atomic_fetch_max(f, 5.0f), 1.0f);
    EXPECT_EQ(f, 5.0f);
    uint u = 7;
    EXPECT_EQ(atomic_exchange(u, 9u), 7u);
    // Compare-exchange returns the old value whether or not it stored. Here 9 is not the expected
    // 8 and u stays 9; in the next call 9 matches and u becomes 1. A caller detects success by
    // comparing the result with the expected value.
    EXPECT_EQ(atomic_compare_exchange(u, 8u, 1u), 9u);
    EXPECT_EQ(u, 9u);
    EXPECT_EQ(atomic_compare_exchange(u, 9u, 1u), 9u);
    EXPECT_EQ(u, 1u);
    EXPECT_EQ(atomic_fetch_max(u, 4u), 1u);
    EXPECT_EQ(atomic_fetch_min(u, 2u), 4u);
    EXPECT_EQ(u, 2u);
}

TEST(ComputeStream, PartialTransfersAndCopies) {
    Device device = make_cpu_device();
    Stream stream = device.create_stream();
    auto a = device.create_buffer<float3>(10);
    auto b = device.create_buffer<float3>(10);
    std::vector<float3> host(10), back(10), part(3);
    for (int i = 0; i < 10; ++i) host[i] = float3(float(i), float(2 * i), float(3 * i));
    std::vector<float3> patch = {float3(-1.f), float3(-2.f), float3(-3.f)};
    // The order matters: the patch replaces elements 4 to 6 after the full upload, and b copies a
    // after that. The view of b starting at 3 then reads host[3], patch[0] and patch[1].
    stream << a.copy_from(host.data()) << a.view(4, 3).copy_from(patch.data()) << b.copy_from(a.view())
           << b.view(3, 3).copy_to(part.data()) << b.copy_to(back.data());
    for (int i = 0; i < 10; ++i) {
        const float3 expect = (i >= 4 && i < 7) ? patch[i - 4] : host[i];
        EXPECT_EQ(back[i], expect) << i;
    }
    EXPECT_EQ(part[0], host[3]);
    EXPECT_EQ(part[1], patch[0]);
    // A view keeps its offset and size in elements, not in bytes.
    EXPECT_EQ(a.view(4, 3).offset(), 4u);
    EXPECT_EQ(a.view(4, 3).size(), 3u);
    // Three uploads or buffer copies and two downloads; each transfer counts as one command,
    // whatever its length.
    EXPECT_EQ(stream.command_count(), 5u);
}

TEST(ComputeStream, UploadCopiesSourceWhenRecorded) {
    Device device = make_cpu_device();
    Stream stream = device.create_stream();
    auto a = device.create_buffer<uint>(4);
    std::vector<uint> src = {1, 2, 3, 4}, dst(4);
    stream << a.copy_from(src.data());
    // Overwrites the source once the upload has been handed to the stream. The download still has
    // to see 1 to 4, so a caller may reuse its array after the statement.
    src.assign(4, 99);
    stream << a.copy_to(dst.data()) << synchronize();
    EXPECT_EQ(dst, (std::vector<uint>{1, 2, 3, 4}));
}

TEST(ComputeResources, HandlesOutliveTheirDevice) {
    Buffer<float> buffer;
    Shader<1, BufferView<float>> shader;
    EXPECT_FALSE(buffer.valid());
    EXPECT_FALSE(shader.valid());
    // A weak pointer observes the device implementation without keeping it alive, so the test can
    // tell when the last handle lets go.
    std::weak_ptr<nuvra::compute::detail::DeviceImpl> weak;
    {
        Device device = make_cpu_device();
        weak = device.impl();
        buffer = device.create_buffer<float>(16);
        shader = device.compile([](uint tid, BufferView<float> x) { x[tid] = float(tid); });
        EXPECT_EQ(device.impl()->live_buffers(), 1u);
        EXPECT_EQ(device.impl()->live_shaders(), 1u);
    }
    // The device object is gone; its implementation stays while handles hold it.
    ASSERT_FALSE(weak.expired());
    // Runs the kernel directly, without a stream, taking its arguments as a tuple. This works
    // after the Device is gone because the shader and the buffer still hold the implementation.
    shader.run(16, std::make_tuple(buffer.view()));
    EXPECT_EQ(buffer.data()[15], 15.0f);
    // A temporary strong reference, needed to read the counters after both handles have let go. It
    // has to be dropped again before the final check, or the implementation would not expire.
    auto impl = weak.lock();
    shader.release();
    EXPECT_EQ(impl->live_shaders(), 0u);
    // Assigning an empty handle frees the old buffer at once, which takes the count and the byte
    // total back to 0.
    buffer = Buffer<float>();
    EXPECT_EQ(impl->live_buffers(), 0u);
    EXPECT_EQ(impl->live_buffer_bytes(), 0u);
    impl.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ComputeResources, ZeroSizeBufferIsAnError) {
    Device device = make_cpu_device();
    // A size of zero throws when the buffer is created and does not yield an empty handle.
    EXPECT_THROW(device.create_buffer<float>(0), std::runtime_error);
}

TEST(ComputeResources, BufferOverHostMemorySharesAndNeverFrees) {
    Device device = make_cpu_device();
    Stream stream = device.create_stream();
    std::vector<float> host(1000, 1.0f);
    {
        // The buffer refers to the vector's own memory, so the vector must outlive it and must not
        // reallocate meanwhile. Such a buffer is not counted among the live buffers or their
        // bytes.
        Buffer<float> shared = device.create_buffer_over_host(host);
        EXPECT_FALSE(shared.owns_memory());
        EXPECT_EQ(shared.data(), host.data());
        EXPECT_EQ(shared.size(), host.size());
        EXPECT_EQ(device.impl()->live_buffers(), 0u);
        EXPECT_EQ(device.impl()->live_buffer_bytes(), 0u);
        auto fill = device.compile([](uint tid, BufferView<float> x) { x[tid] = float(tid); });
        // The kernel writes straight into the host vector, so the result is visible there without
        // a download.
        stream << fill(shared.view()).dispatch(1000);
        EXPECT_EQ(host[999], 999.0f);
        // A transfer between the host array and the buffer over it leaves both as they are.
        stream << shared.copy_from(host.data()) << shared.copy_to(host.data());
        EXPECT_EQ(host[998], 998.0f);
        // Moved handles keep the non-owning state; the moved-from one is empty.
        Buffer<float> moved = std::move(shared);
        EXPECT_FALSE(moved.owns_memory());
        EXPECT_FALSE(shared.valid());
        // An emptied handle reports that it owns memory although it has none, so this flag says
        // something useful just for a valid handle.
        EXPECT_TRUE(shared.owns_memory());
    }
    // The handles are gone and the host array is intact (AddressSanitizer would flag a free).
    EXPECT_EQ(host[500], 500.0f);
    std::vector<float> empty;
    // An empty host array is rejected, as a buffer of size zero is.
    EXPECT_THROW(device.create_buffer_over_host(empty), std::runtime_error);
}

TEST(ComputeLayouts, ElementSizes) {
    // Three-component vectors take 16 bytes, not 12, and a 3x3 matrix takes three such columns.
    // Host code that computes byte counts or copies raw memory has to include the padding.
    static_assert(sizeof(float3) == 16 && sizeof(uint3) == 16 && sizeof(float3x3) == 48);
    float3 v(1, 2, 3);
    uint32_t words[4];
    std::memcpy(words, &v, 16);
    // The fourth word is padding, and the constructor sets it to zero, so equal vectors built this
    // way have equal bytes.
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(fmt::format("{}", float3(1, 2, 3)), "float3(1, 2, 3)");
    EXPECT_EQ(fmt::format("{}", uint2(4, 7)), "uint2(4, 7)");
    EXPECT_EQ(fmt::format("{}", float4(0.5f, 1, 2, 3)), "float4(0.5, 1, 2, 3)");
    EXPECT_EQ(fmt::format("{}", uint3(1, 2, 3)), "uint3(1, 2, 3)");
}

TEST(ComputeRegistry, LiveDevicesAndStreamsOnly) {
    // The optionals let the test end each handle at a chosen point while the storage, and so the
    // address, stays in place.
    std::optional<Device> device = make_cpu_device();
    std::optional<Stream> stream = device->create_stream();
    const uint64_t daddr = reinterpret_cast<uintptr_t>(&*device);
    const uint64_t saddr = reinterpret_cast<uintptr_t>(&*stream);
    // The lookup goes by the address of the handle object and returns another handle that shares
    // the same implementation.
    auto borrowed = Device::from_address(daddr);
    ASSERT_TRUE(borrowed.has_value());
    EXPECT_EQ(borrowed->impl(), device->impl());
    EXPECT_TRUE(Stream::from_address(saddr).has_value());
    // Devices and streams are looked up separately: the address of one kind is not found as the
    // other, and an unknown number gives an empty result.
    EXPECT_FALSE(Device::from_address(saddr).has_value());
    EXPECT_FALSE(Stream::from_address(daddr).has_value());
    EXPECT_FALSE(Device::from_address(0x1234).has_value());
    // Destroying the handle removes its address from the registry, so an old address is not found
    // even though the memory behind it still exists.
    stream.reset();
    device.reset();
    EXPECT_FALSE(Stream::from_address(saddr).has_value());
    // The borrowed handle keeps the device alive and registered at its own address.
    EXPECT_TRUE(Device::from_address(reinterpret_cast<uintptr_t>(&*borrowed)).has_value());
}

TEST(ComputeAssert, LogsCountsAndContinues) {
    Device device = make_cpu_device();
    Stream stream = device.create_stream();
    // The failure count is not tied to one device, so it is cleared before the dispatch.
    reset_device_assert_count();
    auto out = device.create_buffer<uint>(300);
    auto kernel = device.compile([](uint tid, BufferView<uint> o) {
        // Fails for indices 0, 100 and 200, hence the count of 3 below. A failed check does not
        // end the kernel, and the statement after it still runs.
        device_assert(tid % 100 != 0, "thread {} hit the check", tid);
        o[tid] = tid;
    });
    std::vector<uint> host(300);
    stream << kernel(out.view()).dispatch(300) << out.copy_to(host.data());
    EXPECT_EQ(device_assert_count(), 3u);
    EXPECT_EQ(host[299], 299u);
}

TEST(ComputeBlockKernel, LanesAndWarpsFollowDispatchSize) {
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
        Device device = make_cpu_device(order);
        Stream stream = device.create_stream();
        auto out = device.create_buffer<uint>(600);
        // Each lane writes the number of active lanes of its warp.
        auto kernel = device.compile_block([](Block &b, BufferView<uint> o) {
            // A lane number is local to its block; thread_id turns it into the dispatch index, and
            // dividing by the warp size gives the warp inside the block.
            b.lanes([&](uint r) { o[b.thread_id(r)] = warp_active_count(b, r / kWarpSize); });
        });
        std::vector<uint> host(600, 0);
        stream << out.copy_from(host.data()) << kernel(out.view()).dispatch(520) << out.copy_to(host.data());
        // A dispatch of 520 is two full blocks and a third with 8 active lanes. The full blocks
        // have 32 lanes in each warp, the third has 8 in its first warp, and inactive lanes write
        // nothing.
        for (uint i = 0; i < 512; ++i) ASSERT_EQ(host[i], 32u);
        for (uint i = 512; i < 520; ++i) ASSERT_EQ(host[i], 8u);
        for (uint i = 520; i < 600; ++i) ASSERT_EQ(host[i], 0u);
    }
}

TEST(ComputeStats, CountDispatchesBlocksTimeAndDownloadsPerDevice) {
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
        Device device = make_cpu_device(order);
        // A second device that does no work, used to show that the counters are kept per device.
        Device other = make_cpu_device(order);
        Stream stream = device.create_stream();
        auto a = device.create_buffer<uint>(300000);
        auto b = device.create_buffer<uint>(300000);
        std::vector<uint> host(300000, 1);
        // The result depends on the old value and on the index, so a repeated, skipped or
        // reordered dispatch changes the numbers checked at the end.
        auto kernel = device.compile([](uint tid, BufferView<uint> x) { x[tid] = x[tid] * 3u + tid; });
        auto block_kernel = device.compile_block([](Block &blk, BufferView<uint> x) {
            blk.lanes([&](uint r) { x[blk.thread_id(r)] += 1u; });
        });
        // Uploads and copies between buffers are not downloads; n = 0 is no dispatch.
        stream << a.copy_from(host.data()) << b.copy_from(a.view()) << kernel(a.view()).dispatch(0);
        DispatchStats s = device.dispatch_stats();
        EXPECT_EQ(s.dispatches, 0u);
        EXPECT_EQ(s.blocks, 0u);
        EXPECT_EQ(s.dispatch_ns, 0u);
        EXPECT_EQ(s.downloads, 0u);

        // 1 + 2 + 1172 blocks (300000 = 1171 full blocks and one partial); the wall time
        // is taken only while timing is on.
        EXPECT_FALSE(device.dispatch_timing());
        stream << kernel(a.view()).dispatch(1);
        EXPECT_EQ(device.dispatch_stats().dispatch_ns, 0u);
        device.set_dispatch_timing(true);
        // Size 257 takes two blocks and touches indices 0 to 256. The partial download counts like
        // the full one; its three values land at the start of the host array and are overwritten
        // by the full download, so the two must stay in this order.
        stream << block_kernel(a.view()).dispatch(257)
               << kernel(a.view()).dispatch(300000) << a.view(5, 3).copy_to(host.data()) << a.copy_to(host.data());
        s = device.dispatch_stats();
        EXPECT_EQ(s.dispatches, 3u);
        EXPECT_EQ(s.blocks, 1u + 2u + 1172u);
        EXPECT_GT(s.dispatch_ns, 0u);
        EXPECT_EQ(s.downloads, 2u);
        // The work was done as counted.
        EXPECT_EQ(host[0], ((1u * 3u + 0u + 1u) * 3u + 0u));
        EXPECT_EQ(host[299999], 1u * 3u + 299999u);

        const DispatchStats untouched = other.dispatch_stats();
        EXPECT_EQ(untouched.dispatches + untouched.blocks + untouched.downloads, 0u);

        // The reset clears the counters but leaves timing switched on: the dispatch below is timed
        // without enabling it again.
        device.reset_dispatch_stats();
        s = device.dispatch_stats();
        EXPECT_EQ(s.dispatches + s.blocks + s.dispatch_ns + s.downloads, 0u);
        stream << kernel(a.view()).dispatch(512);
        s = device.dispatch_stats();
        EXPECT_EQ(s.dispatches, 1u);
        EXPECT_EQ(s.blocks, 2u);
        EXPECT_GT(s.dispatch_ns, 0u);
    }
}

// Back-to-back dispatches of changing sizes, dispatches from several threads at once
// and a dispatch nested in a kernel all run every index exactly once.
TEST(ComputeDispatch, RepeatedConcurrentAndNestedDispatches) {
    Device device = make_cpu_device();
    Stream stream = device.create_stream();
    const uint n = 70000;
    auto hits = device.create_buffer<uint>(n);
    auto count = device.compile([](uint tid, BufferView<uint> h) { atomic_fetch_add(h[tid], 1u); });
    std::vector<uint> host(n, 0);
    stream << hits.copy_from(host.data());
    // 600 dispatches over 1 to 274 blocks: index i runs once for every size above it.
    std::vector<uint> expect(n, 0);
    for (uint k = 0; k < 600; ++k) {
        // The step through the sizes mixes small and large ones: k = 0 gives 1, k = 8 gives 63353
        // and k = 9 gives 1272. The remainder plus one stays within 1 to n.
        const uint size = 1u + (k * 7919u) % n;
        stream << count(hits.view()).dispatch(size);
        ++expect[size - 1];
    }
    // Each size was marked at its last index; summing from the end turns the marks into the number
    // of dispatches that reached an index. Sizes 1 and 3 leave marks at 0 and 2 and become 2, 1,
    // 1.
    for (uint i = n - 1; i > 0; --i) expect[i - 1] += expect[i];
    stream << hits.copy_to(host.data());
    ASSERT_EQ(host, expect);

    // Four host threads, each with its own stream and buffer.
    std::vector<Buffer<uint>> own;
    // All four buffers are created before the threads start, because growing the vector would move
    // handles that a thread is using.
    for (int t = 0; t < 4; ++t) own.push_back(device.create_buffer<uint>(n));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The threads share the device and the compiled kernel, but each has its own stream
            // and writes its own buffer. 200 dispatches over n indices leave 200 in every entry.
            Stream s = device.create_stream();
            std::vector<uint> zero(n, 0);
            s << own[t].copy_from(zero.data());
            for (int k = 0; k < 200; ++k) s << count(own[t].view()).dispatch(n);
        });
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        std::vector<uint> back(n);
        stream << own[t].copy_to(back.data());
        ASSERT_EQ(back, std::vector<uint>(n, 200u)) << t;
    }

    // Each of 64 outer blocks dispatches over its own 1000 entries.
    auto nested = device.create_buffer<uint>(64 * 1000);
    std::vector<uint> zero(64 * 1000, 0), back(64 * 1000);
    stream << nested.copy_from(zero.data());
    auto outer = device.compile_block([&](Block &b) {
        // The ranges do not overlap: block 0 covers entries 0 to 999, block 1 covers 1000 to 1999.
        // The inner dispatch has to finish even while workers are busy with other outer blocks.
        count.run(1000, std::make_tuple(nested.view(b.block_id() * 1000, 1000)));
    });
    // 64 * 256 indices make exactly 64 blocks, and the outer kernel body runs once for each.
    stream << outer().dispatch(64 * 256) << nested.copy_to(back.data());
    EXPECT_EQ(back, std::vector<uint>(64 * 1000, 1u));
}

// A kernel whose measured work is a few microseconds runs on the calling thread (waking
// workers would cost more); one with much work per block keeps going to the workers.
TEST(ComputeDispatch, LittleWorkRunsOnTheCallingThreadAndMuchWorkSpreads) {
    if (usable_cores() < 2) GTEST_SKIP() << "one core: every dispatch runs on the caller";
    Device device = make_cpu_device();
    Stream stream = device.create_stream();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<uint> elsewhere{0};
    // Counts calls that did not run on the dispatching thread. Relaxed order is enough because
    // just the total matters, and it is read after the dispatch has finished.
    auto note = [&] {
        if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1, std::memory_order_relaxed);
    };

    const uint small = 3 * 256;  // above the blocks a dispatch always keeps on the caller
    // One call per block: next to no work, also under a sanitizer.
    auto mark = device.compile_block([&](Block &) { note(); });
    device.reset_dispatch_stats();
    for (int k = 0; k < 50; ++k) stream << mark().dispatch(small);
    // The first dispatch measures the work; most of the rest run on the caller (fewer
    // where the system preempted the thread while it measured).
    EXPECT_GE(device.dispatch_stats().caller_dispatches, 25u);
    EXPECT_EQ(device.dispatch_stats().dispatches, 50u);

    const uint large = 8 * 256;
    auto wide = device.create_buffer<uint>(large);
    auto slow = device.compile([&](uint tid, BufferView<uint> o) {
        // One index per block spins for 200 microseconds, so eight blocks hold about 1.6 ms of
        // work, far above the cost of waking workers.
        if (tid % 256 == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < until) {
            }
            note();
        }
        o[tid] = tid;
    });
    device.reset_dispatch_stats();
    // The light kernel may have run on workers before its work was measured, so its calls are
    // cleared from the count.
    elsewhere = 0;
    for (int k = 0; k < 10; ++k) stream << slow(wide.view()).dispatch(large);
    // None of the ten may stay on the caller, the first one included.
    EXPECT_EQ(device.dispatch_stats().caller_dispatches, 0u);
    EXPECT_GT(elsewhere.load(), 0u);  // workers took blocks

    // Four such blocks may go to four participants (small dispatches otherwise give each
    // participant two blocks at the least, so at most two blocks run at once): each block
    // waits, up to 100 ms, until three blocks run at the same time.
    if (usable_cores() < 4) return;
    std::atomic<int> running{0}, most{0};
    auto waits_for_company = device.compile([&](uint tid) {
        if (tid % 256 != 0) return;
        const int now = running.fetch_add(1) + 1;
        // Raises the recorded peak to this block's count. A failed exchange reloads seen, so the
        // loop ends once the value is stored or another block has recorded one at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // The time limit lets a block leave even if company never comes, so a dispatch with too
        // few participants fails the check below and does not hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (running.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        running.fetch_sub(1);
    });
    // Tries up to five times, since a busy machine may start workers late, and stops once three
    // blocks have met. The peak is used because the running count falls again as blocks leave.
    for (int k = 0; k < 5 && most.load() < 3; ++k) stream << waits_for_company().dispatch(4 * 256);
    EXPECT_GE(most.load(), 3);
}

// A kernel that throws hands the error to the dispatching thread in every block order,
// and the device runs the next dispatch in full.
TEST(ComputeDispatch, KernelErrorReachesTheCaller) {
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
        Device device = make_cpu_device(order);
        Stream stream = device.create_stream();
        const uint n = 100000;
        auto hits = device.create_buffer<uint>(n);
        auto failing = device.compile([](uint tid, BufferView<uint> h) {
            // Index 77777 lies in block 303 of 391, so blocks before and after it can be running
            // or waiting when the error is thrown.
            if (tid == 77777u) throw std::runtime_error("kernel failure");
            h[tid] = 1u;
        });
        auto fill = device.compile([](uint tid, BufferView<uint> h) { h[tid] = 2u; });
        EXPECT_THROW(stream << failing(hits.view()).dispatch(n), std::runtime_error);
        std::vector<uint> back(n);
        // Uses the same device, stream and buffer after the failure. The value 2 differs from the
        // 1 of the failed kernel, so an index left out of this dispatch shows up.
        stream << fill(hits.view()).dispatch(n) << hits.copy_to(back.data());
        EXPECT_EQ(back, std::vector<uint>(n, 2u));
    }
}
