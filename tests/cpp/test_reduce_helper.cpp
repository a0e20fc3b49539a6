/*
 * Checks the block-wide scan, reductions and bitonic sort on a CPU device by comparing them with
 * serial loops or known values on the host. The run helpers share one path: create a device for a
 * given block order, upload the input, dispatch a block kernel, copy the results back and
 * synchronize before the host reads them. A block has 256 lanes in eight warps of 32, and blocks
 * are independent, so expectations restart every 256 threads. Most checks repeat over the shared
 * list of block orders, because the outcome must not depend on the order in which blocks run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Solver/Utils/reduce_helper.h"
#include "nuvra/runtime.h"
#include "test_support.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

const auto &kOrders = tolv::test::kAllBlockOrders;
Device make_device(BlockOrder order) { return tolv::test::make_cpu_device(order); }

// Prefix and total hold one entry per thread, while counter holds one entry per block: the number
// of warps that reported.
struct ScanResult {
    std::vector<uint> prefix, total, counter;
};

// Exclusive block scan of values[0, n); lanes whose lane-in-warp is >= warp_width end
// before the call (warp_width 32: none).
ScanResult run_scan(BlockOrder order, const std::vector<uint> &values, uint n, uint warp_width) {
    Device device = make_device(order);
    Stream stream = device.create_stream();
    // Rounds up so that a partial last block gets its own counter: 40 threads need one block, 257
    // need two.
    const uint blocks = (n + 255) / 256;
    auto in = device.create_buffer<uint>(n);
    auto prefix = device.create_buffer<uint>(n);
    auto total = device.create_buffer<uint>(n);
    auto counter = device.create_buffer<uint>(blocks);
    // The fill value is uploaded before the dispatch, so a thread that ended early can be
    // recognised by finding it unchanged.
    ScanResult out{std::vector<uint>(n, 0xdeadu), std::vector<uint>(n, 0xdeadu), std::vector<uint>(blocks, 0xdeadu)};
    auto kernel = device.compile_block([](Block &b, BufferView<uint> in, BufferView<uint> prefix,
                                          BufferView<uint> total, BufferView<uint> counter, uint warp_width) {
        // Lanes are ended before anything is loaded, so they must neither add to the scan nor
        // write a result.
        for (uint r = 0; r < kBlockSize; ++r)
            if (r % kWarpSize >= warp_width) b.exit_lane(r);
        LaneArray<uint> v{}, t{};
        b.lanes([&](uint r) { v[r] = in[b.thread_id(r)]; });
        uint warps = 0;
        // The prefix is the return value, while the block total and the warp count come back
        // through the other arguments.
        const LaneArray<uint> p = block_reduce_uint(b, v, t, &warps);
        b.lanes([&](uint r) {
            prefix[b.thread_id(r)] = p[r];
            total[b.thread_id(r)] = t[r];
        });
        // This runs once per block, outside the lane loop, because the count belongs to the block
        // and not to a lane.
        counter[b.block_id()] = warps;
    });
    // The fills must come before the kernel and the read-backs after it. The counter needs no
    // fill, since each block writes its own entry.
    stream << in.copy_from(values.data()) << prefix.copy_from(out.prefix.data()) << total.copy_from(out.total.data())
           << kernel(in.view(), prefix.view(), total.view(), counter.view(), warp_width).dispatch(n)
           << prefix.copy_to(out.prefix.data()) << total.copy_to(out.total.data())
           << counter.copy_to(out.counter.data()) << synchronize();
    return out;
}

}  // namespace

TEST(BlockReduceUint, FullBlockOfOnes) {
    for (BlockOrder order : kOrders) {
        const ScanResult s = run_scan(order, std::vector<uint>(512, 1u), 512, 32);
        // The prefix restarts at zero at thread 256, which shows that nothing carries over between
        // blocks, and 256 lanes make 8 reporting warps.
        for (uint t = 0; t < 512; ++t) {
            ASSERT_EQ(s.prefix[t], t % 256) << t;
            ASSERT_EQ(s.total[t], 256u) << t;
        }
        EXPECT_EQ(s.counter[0], 8u);
        EXPECT_EQ(s.counter[1], 8u);
    }
}

TEST(BlockReduceUint, PartialBlocksAndEarlyLanesMatchSerialScan) {
    std::mt19937 rng(7);
    struct Case {
        uint n, warp_width;
    };
    // 40 threads; several blocks with a partial last one; every warp's top lanes ended.
    for (const Case c : {Case{40, 32}, Case{3 * 256 + 40, 32}, Case{1000, 20}, Case{257, 8}}) {
        std::vector<uint> values(c.n);
        // Values stay below 1000, so a block sums to at most 255744 and cannot overflow.
        for (auto &v : values) v = rng() % 1000;
        for (BlockOrder order : kOrders) {
            const ScanResult s = run_scan(order, values, c.n, c.warp_width);
            for (uint block = 0; block * 256 < c.n; ++block) {
                // The serial scan for one block; both counts start again at zero for the next.
                uint running = 0, warps = 0;
                for (uint r = 0; r < 256 && block * 256 + r < c.n; ++r) {
                    if (r % 32 >= c.warp_width) continue;
                    // Lane 0 of a warp is live at each tested width, so meeting it counts the warp
                    // once. With 1000 threads the last block has 232 lanes and therefore 8 warps,
                    // the last of them partial.
                    if (r % 32 == 0) ++warps;
                    const uint t = block * 256 + r;
                    // Checked before the lane's own value is added, which is what makes the scan
                    // exclusive.
                    ASSERT_EQ(s.prefix[t], running) << "n=" << c.n << " t=" << t;
                    running += values[t];
                }
                // A second pass is needed because the total is known only after the whole block
                // has been summed.
                for (uint r = 0; r < 256 && block * 256 + r < c.n; ++r) {
                    const uint t = block * 256 + r;
                    ASSERT_EQ(s.total[t], r % 32 < c.warp_width ? running : 0xdeadu) << "n=" << c.n << " t=" << t;
                    if (r % 32 >= c.warp_width) {
                        ASSERT_EQ(s.prefix[t], 0xdeadu);
                    }
                }
                EXPECT_EQ(s.counter[block], warps) << "n=" << c.n << " block " << block;
            }
        }
    }
    // The named case: 40 threads, two reporting warps, thread 39 sees the sum of 0..38.
    std::vector<uint> values(40);
    // The values 1 to 40 sum to 40 * 41 / 2 = 820, and thread 39 sees that less its own 40, which
    // is 780. The 40 lanes fill one warp and 8 lanes of a second.
    for (uint i = 0; i < 40; ++i) values[i] = i + 1;
    const ScanResult s = run_scan(BlockOrder::Parallel, values, 40, 32);
    EXPECT_EQ(s.counter[0], 2u);
    EXPECT_EQ(s.total[0], 820u);
    EXPECT_EQ(s.prefix[39], 780u);
}

namespace {

// Block reduction of values[0, n) under op; also returns each block's reporting warps.
template <typename T, typename Op>
std::pair<std::vector<T>, std::vector<uint>> run_reduce(BlockOrder order, const std::vector<T> &values, uint n, Op op) {
    Device device = make_device(order);
    Stream stream = device.create_stream();
    const uint blocks = (n + 255) / 256;
    auto in = device.create_buffer<T>(n);
    auto out = device.create_buffer<T>(n);
    auto counter = device.create_buffer<uint>(blocks);
    std::vector<T> result(n);
    std::vector<uint> warps(blocks);
    // The operator is captured by value, so the kernel holds its own copy.
    auto kernel = device.compile_block([op](Block &b, BufferView<T> in, BufferView<T> out, BufferView<uint> counter) {
        LaneArray<T> v{};
        b.lanes([&](uint r) { v[r] = in[b.thread_id(r)]; });
        uint reported = 0;
        // Only lanes numbered below the reported warp count receive the block's result; the others
        // keep the result of their own warp, and the tests rely on both.
        const LaneArray<T> res = block_reduce<T>(b, v, op, &reported);
        b.lanes([&](uint r) { out[b.thread_id(r)] = res[r]; });
        counter[b.block_id()] = reported;
    });
    stream << in.copy_from(values.data()) << kernel(in.view(), out.view(), counter.view()).dispatch(n)
           << out.copy_to(result.data()) << counter.copy_to(warps.data()) << synchronize();
    return {result, warps};
}

}  // namespace

TEST(BlockReduce, FloatSumOfOnes) {
    for (BlockOrder order : kOrders) {
        Device device = make_device(order);
        Stream stream = device.create_stream();
        auto out = device.create_buffer<float>(768);
        std::vector<float> host(768);
        auto kernel = device.compile_block([](Block &b, BufferView<float> out) {
            LaneArray<float> ones;
            ones.fill(1.0f);
            // A compute-layer warp operation serves as the operator directly.
            const LaneArray<float> res = block_reduce_float(b, ones, warp_active_sum<float>);
            b.lanes([&](uint r) { out[b.thread_id(r)] = res[r]; });
        });
        stream << kernel(out.view()).dispatch(768) << out.copy_to(host.data()) << synchronize();
        // Eight warps report, so lanes 0 to 7 of each block hold the full sum of 256 and the
        // remaining lanes hold their warp's 32.
        for (uint t = 0; t < 768; ++t) ASSERT_EQ(host[t], t % 256 < 8 ? 256.0f : 32.0f) << t;
    }
}

TEST(BlockReduce, SumsMinMaxOverFullAndPartialBlocks) {
    std::mt19937 rng(11);
    const uint n = 2 * 256 + 100;  // last block: warps 0-2 full, warp 3 with four lanes
    std::vector<float2> v2(n);
    std::vector<float3> v3(n);
    for (uint i = 0; i < n; ++i) {
        // The components are small whole numbers, so float sums are exact in whatever grouping the
        // reduction uses and can be compared for equality.
        v2[i] = float2(float(int(rng() % 201) - 100), float(rng() % 50));
        std::uniform_real_distribution<float> u(-5, 5);
        // Fractions are fine here because minimum and maximum pick an existing value and never
        // round.
        v3[i] = float3(u(rng), u(rng), u(rng));
    }
    // Folds values[lo, hi) serially, starting from init, to give the reference result.
    auto over = [&](uint lo, uint hi, auto &&values, auto init, auto &&combine) {
        auto acc = init;
        for (uint i = lo; i < hi; ++i) acc = combine(acc, values[i]);
        return acc;
    };
    auto add = [](auto a, auto b) { return a + b; };
    auto vmin = [](float3 a, float3 b) { return nuvra::min(a, b); };
    auto vmax = [](float3 a, float3 b) { return nuvra::max(a, b); };
    // Lies far outside the input range of -5 to 5, so it works as the neutral start for the
    // minimum and, negated, for the maximum.
    const float big = 1e30f;
    for (BlockOrder order : kOrders) {
        const auto [sum2, w2] = run_reduce<float2>(order, v2, n, WarpSum{});
        const auto [min3, w3] = run_reduce<float3>(order, v3, n, WarpMin{});
        const auto [max3, w4] = run_reduce<float3>(order, v3, n, WarpMax{});
        for (uint block = 0; block < 3; ++block) {
            const uint lo = block * 256, hi = std::min(n, lo + 256);
            // Rounds up to whole warps: the last block has 100 lanes, so (100 + 31) / 32 gives 4.
            const uint reported = (hi - lo + 31) / 32;
            EXPECT_EQ(w2[block], reported);
            EXPECT_EQ(w3[block], reported);
            EXPECT_EQ(w4[block], reported);
            for (uint t = lo; t < hi; ++t) {
                const uint r = t - lo;
                // Lanes below the reporting warps hold the block's value, the others their warp's.
                const uint a = r < reported ? lo : lo + r / 32 * 32;
                // The range [a, b) is what the lane should cover. In the last block, which starts
                // at 512, lane 3 is below 4 and covers 512 to 612, while lane 97 covers only its
                // warp, 608 to 612, where the clamp to hi cuts off the absent lanes.
                const uint b = r < reported ? hi : std::min(hi, lo + r / 32 * 32 + 32);
                ASSERT_EQ(sum2[t], over(a, b, v2, float2(0.f), add)) << t;
                ASSERT_EQ(min3[t], over(a, b, v3, float3(big), vmin)) << t;
                ASSERT_EQ(max3[t], over(a, b, v3, float3(-big), vmax)) << t;
            }
        }
        // The float3 wrapper is the same reduction.
        Device device = make_device(order);
        Stream stream = device.create_stream();
        auto out = device.create_buffer<float3>(256);
        std::vector<float3> host(256);
        auto kernel = device.compile_block([](Block &b, BufferView<float3> out) {
            LaneArray<float3> v{};
            // The three components rise, fall and repeat with the lane, so the maximum comes from
            // a different lane in each.
            b.lanes([&](uint r) { v[r] = float3(float(r), -float(r), float(r % 7)); });
            const LaneArray<float3> res = block_reduce_with_op(b, v, WarpMax{});
            b.lanes([&](uint r) { out[r] = res[r]; });
        });
        stream << kernel(out.view()).dispatch(256) << out.copy_to(host.data()) << synchronize();
        EXPECT_EQ(host[0], float3(255, 0, 6));
        EXPECT_EQ(host[7], float3(255, 0, 6));
        // Lane 8 is the first one past the 8 reporting warps, so it shows the maximum of warp 0,
        // lanes 0 to 31.
        EXPECT_EQ(host[8], float3(31, 0, 6));
        // Lane 40 lies in warp 1, lanes 32 to 63, so the largest negated index is -32.
        EXPECT_EQ(host[40], float3(63, -32, 6));
        EXPECT_EQ(host[255], float3(255, -224, 6));
    }
}

namespace {

// Sorts each block of 256 separately and overwrites both host vectors with the result. The payload
// must be as long as the keys, because the key count sizes both buffers.
void run_sort(BlockOrder order, std::vector<ulong> &keys, std::vector<ushort> &payload, bool ascending) {
    Device device = make_device(order);
    Stream stream = device.create_stream();
    const uint n = uint(keys.size());
    auto k = device.create_buffer<ulong>(n);
    auto p = device.create_buffer<ushort>(n);
    auto kernel = device.compile_block([](Block &b, BufferView<ulong> k, BufferView<ushort> p, bool ascending) {
        LaneArray<ulong> keys{};
        LaneArray<ushort> payload{};
        b.lanes([&](uint r) {
            keys[r] = k[b.thread_id(r)];
            payload[r] = p[b.thread_id(r)];
        });
        b.barrier();
        // The payload is passed before the keys, and both arrays are rearranged in place.
        block_bitonic_sort(b, payload, keys, ascending);
        b.lanes([&](uint r) {
            k[b.thread_id(r)] = keys[r];
            p[b.thread_id(r)] = payload[r];
        });
    });
    stream << k.copy_from(keys.data()) << p.copy_from(payload.data())
           << kernel(k.view(), p.view(), ascending).dispatch(n) << k.copy_to(keys.data()) << p.copy_to(payload.data())
           << synchronize();
}

}  // namespace

TEST(BlockBitonicSort, ReversedKeysBothDirections) {
    for (BlockOrder order : kOrders)
        for (bool ascending : {true, false}) {
            std::vector<ulong> keys(256);
            std::vector<ushort> payload(256);
            for (uint r = 0; r < 256; ++r) {
                keys[r] = 255 - r;
                // The payload is computed from the key, so after sorting it can be checked from
                // the key alone. The largest, 255 * 97 + 3 = 24738, fits in a ushort.
                payload[r] = ushort((255 - r) * 97 + 3);
            }
            run_sort(order, keys, payload, ascending);
            for (uint r = 0; r < 256; ++r) {
                // For the descending case the input is already in its final order, so the sort has
                // to leave it as it is.
                const ulong expected = ascending ? r : 255 - r;
                ASSERT_EQ(keys[r], expected) << r;
                ASSERT_EQ(payload[r], ushort(expected * 97 + 3)) << r;
            }
        }
}

TEST(BlockBitonicSort, RandomWideKeysWithDuplicatesPerBlock) {
    std::mt19937_64 rng(3);
    const uint n = 4 * 256;
    std::vector<ulong> keys0(n);
    std::vector<ushort> payload0(n);
    for (uint i = 0; i < n; ++i) {
        // At most 40 * 3 = 120 distinct keys exist, so each block of 256 must contain duplicates.
        // The main part sits above bit 32, so comparing only the low half would give a wrong
        // order.
        keys0[i] = (ulong(rng() % 40) << 40) | (rng() % 3);  // above 32 bits, many equal keys
        // The index is unique over all 1024 entries, so a lost or doubled payload can be detected.
        payload0[i] = ushort(i);
    }
    // The result of the first block order is kept as the reference for the others.
    std::vector<ulong> first_keys;
    std::vector<ushort> first_payload;
    for (BlockOrder order : kOrders) {
        std::vector<ulong> keys = keys0;
        std::vector<ushort> payload = payload0;
        run_sort(order, keys, payload, true);
        for (uint block = 0; block < 4; ++block) {
            const uint lo = block * 256;
            // Payloads of equal keys may end up in any order, so both lists are sorted as pairs
            // and compared as sets with repeats.
            std::vector<std::pair<ulong, ushort>> before, after;
            for (uint r = 0; r < 256; ++r) {
                before.emplace_back(keys0[lo + r], payload0[lo + r]);
                after.emplace_back(keys[lo + r], payload[lo + r]);
            }
            // Sortedness is checked inside one block only, since keys are not ordered across
            // blocks.
            EXPECT_TRUE(std::is_sorted(keys.begin() + lo, keys.begin() + lo + 256)) << block;
            std::sort(before.begin(), before.end());
            std::sort(after.begin(), after.end());
            EXPECT_EQ(before, after) << "payloads travel with their keys, block " << block;
        }
        if (first_keys.empty()) {
            first_keys = keys;
            first_payload = payload;
        } else {
            // Across block orders the match must be exact, including how payloads of equal keys
            // are arranged, so ties have to be resolved the same way on each run.
            EXPECT_EQ(keys, first_keys);
            EXPECT_EQ(payload, first_payload);
        }
    }
}
