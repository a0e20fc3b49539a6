/*
 * Tests the 48-byte matrix record, three header words and nine values, and the segmented sum that
 * its flag words drive. Known ranges pin the flag words first; the sum tests then build whole
 * layouts with the same flag function, run them on the CPU device in every listed block order and
 * compare with a plain sum by rows on the host. The inputs are small integers and halves, so float
 * sums come out exact in whatever order threads add, and results are compared without a tolerance.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Solver/Core/matrix_triplet.h"
#include "nuvra/runtime.h"
#include "test_support.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

const auto &kOrders = tolv::test::kAllBlockOrders;
Device make_device(BlockOrder order) { return tolv::test::make_cpu_device(order); }

// Nine different values, given column by column, so that a swapped row and column or a shifted
// index changes the result.
float3x3 sample_matrix() {
    return nuvra::make_float3x3(float3(1, 2, 3), float3(4, 5, 6), float3(7, 8, 9.5f));
}

}  // namespace

TEST(MatrixTriplet, BuildReadBackAndClear) {
    const float3x3 m = sample_matrix();
    const MatrixTriplet3x3 t = make_matrix_triplet(7, 11, 0x19, m);
    EXPECT_EQ(t.header[0], 7u);
    EXPECT_EQ(t.header[1], 11u);
    EXPECT_EQ(t.header[2], 0x19u);
    const float expected[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9.5f};  // column by column
    for (int k = 0; k < 9; ++k) EXPECT_EQ(t.values[k], expected[k]) << k;
    EXPECT_EQ(get_triplet_block(t), m);
    EXPECT_EQ(get_triplet_block_expr(t), m);
    // Byte layout: header words at 0, 4, 8; values from byte 12.
    unsigned char bytes[48];
    std::memcpy(bytes, &t, 48);
    uint row;
    float v8;
    std::memcpy(&row, bytes + 0, 4);
    std::memcpy(&v8, bytes + 12 + 8 * 4, 4);
    EXPECT_EQ(row, 7u);
    EXPECT_EQ(v8, 9.5f);

    const MatrixTriplet3x3 z = init_matrix_triplet();
    EXPECT_EQ(get_triplet_block(z), float3x3());
    EXPECT_EQ(z.header[0] | z.header[1] | z.header[2], 0u);
}

TEST(MatrixTriplet, FlagWordsOfKnownRanges) {
    struct Case {
        uint i, first, last, flags;
    };
    // Record i belongs to the row [first, last], both ends included. 255 in [250, 260] ends its
    // block's segment: start thread 250 = 0xfa, start lane 26 = 0x1a, then 0x1e for end, atomic,
    // live, one warp. Record 77 is a row of its own: thread 0x4d, lane 0x0d, 0x1b. [0, 255]
    // crosses warps but stays in one block, so its end is 0xa without the atomic bit, while 256 in
    // [0, 256] stands alone in its block and has it: 0x1f.
    const Case cases[] = {
        {250, 250, 260, 0x19},     {255, 250, 260, 0xfa1a1e}, {256, 250, 260, 0x19}, {260, 250, 260, 0x1e},
        {251, 250, 260, 0x8},      {0, 0, 40, 0x9},           {20, 0, 40, 0x8},      {40, 0, 40, 0xa},
        {77, 77, 77, 0x4d0d1b},    {0, 0, 255, 0x9},          {255, 0, 255, 0xa},    {256, 0, 256, 0x1f},
        // Row spanning three blocks: the middle block's segment starts at its first record.
        {512, 300, 900, 0x9},      {767, 300, 900, 0xe},      {300, 300, 900, 0x9},
        {511, 300, 900, (0x2c << 16) | (0x1 << 8) | 0xe},
    };
    for (const Case &c : cases)
        EXPECT_EQ(block_segmented_reduce_triplet(c.i, c.first, c.last), c.flags)
            << std::hex << "i=" << std::dec << c.i << " [" << c.first << ", " << c.last << "]";
}

TEST(MatrixTriplet, AtomicAddAccumulatesColumnByColumn) {
    for (BlockOrder order : kOrders) {
        Device device = make_device(order);
        Stream stream = device.create_stream();
        auto buffer = device.create_buffer<MatrixTriplet3x3>(3);
        std::vector<MatrixTriplet3x3> host(3, init_matrix_triplet());
        // The headers get recognisable values because the atomic add must touch the nine floats
        // and nothing else; they are checked after the dispatch.
        for (uint k = 0; k < 3; ++k) host[k].header[0] = 100 + k, host[k].header[2] = 0x8;
        const float3x3 m = sample_matrix();
        // 4096 threads, element tid % 3 receives (tid % 4 + 1) * M from each of its threads.
        auto kernel = device.compile([](uint tid, BufferView<MatrixTriplet3x3> b, float3x3 m) {
            atomic_add_triplet_block(b, tid % 3, m * float(tid % 4 + 1));
        });
        stream << buffer.copy_from(host.data()) << kernel(buffer.view(), m).dispatch(4096)
               << buffer.copy_to(host.data()) << synchronize();
        // Over 12 consecutive tids an element receives the factors 1, 2, 3 and 4 once, 10 in
        // total. 4096 = 341 * 12 + 4, so the weights are 3415, 3412 and 3413. The largest entry,
        // 9.5 * 3415 = 32442.5, is exact in float, which allows the strict comparison.
        for (uint k = 0; k < 3; ++k) {
            float weight = 0;
            for (uint tid = 0; tid < 4096; ++tid)
                if (tid % 3 == k) weight += float(tid % 4 + 1);
            EXPECT_EQ(get_triplet_block(host[k]), m * weight) << k;
            EXPECT_EQ(host[k].header[0], 100 + k);
            EXPECT_EQ(host[k].header[1], 0u);
            EXPECT_EQ(host[k].header[2], 0x8u);
        }
    }
    // Twice onto a zero element gives 2M, values in column order.
    MatrixTriplet3x3 one = init_matrix_triplet();
    // The view wraps a host variable here, so the same add is exercised outside a kernel.
    BufferView<MatrixTriplet3x3> view(&one, 1);
    atomic_add_triplet_block(view, 0, sample_matrix());
    atomic_add_triplet_block(view, 0, sample_matrix());
    const float expected[9] = {2, 4, 6, 8, 10, 12, 14, 16, 19};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(one.values[k], expected[k]);
}

namespace {

// A list of records: rows occupy contiguous ranges, padding records lie between them.
struct Layout {
    std::vector<uint> flags;
    std::vector<uint> row;  // row of each record (padding: an arbitrary row)
    uint num_rows = 0;
};

// Appends a row behind the records so far. The flags depend on the absolute position of a record
// within its block and warp, so what was appended before decides where the row is cut. length must
// be at least 1: on an empty layout, 0 would make last wrap to 0xffffffff.
void add_row(Layout &l, uint length) {
    const uint first = uint(l.flags.size()), last = first + length - 1;
    for (uint i = first; i <= last; ++i) {
        l.flags.push_back(block_segmented_reduce_triplet(i, first, last));
        l.row.push_back(l.num_rows);
    }
    ++l.num_rows;
}
void add_padding(Layout &l, uint length) {
    for (uint k = 0; k < length; ++k) {
        l.flags.push_back(0);
        // Padding points at the row before it, or at row 0 if there is none yet, so a padding
        // value that leaks into the sum lands in a row that is checked.
        l.row.push_back(l.num_rows == 0 ? 0 : l.num_rows - 1);
    }
}

Layout random_layout(uint n, uint seed) {
    std::mt19937 rng(seed);
    Layout l;
    while (l.flags.size() < n) {
        const uint left = n - uint(l.flags.size());
        // Of ten kinds, two give padding of 1 to 5 records, three give rows of 1 to 3, three give
        // rows of 4 to 40 and two give rows of 41 to 600, which cross warps and often blocks.
        const uint kind = rng() % 10;
        if (kind < 2) {
            add_padding(l, std::min<uint>(left, 1 + rng() % 5));
            continue;
        }
        uint len = kind < 5 ? 1 + rng() % 3 : kind < 8 ? 4 + rng() % 37 : 41 + rng() % 560;
        // Clamping to what is left makes the layout exactly n records long.
        add_row(l, std::min(len, left));
    }
    return l;
}

// The documented flag-word ranges plus the shapes that stress the sum.
Layout fixed_layout() {
    Layout l;
    add_row(l, 41);    // [0, 40]: crosses warps in block 0
    add_padding(l, 3); // 41..43
    add_row(l, 7);     // [44, 50]: inside warp 1
    add_row(l, 1);     // [51, 51]
    add_row(l, 198);   // [52, 249]
    add_row(l, 11);    // [250, 260]: crosses into block 1
    add_row(l, 640);   // [261, 900]: spans blocks 1, 2 and 3
    add_padding(l, 10);
    add_row(l, 113);   // [911, 1023]: ends at a block end
    add_row(l, 1);     // [1024, 1024]
    add_row(l, 255);   // [1025, 1279]
    add_row(l, 256);   // [1280, 1535]: exactly one block
    add_row(l, 32);    // [1536, 1567]: exactly one warp
    add_padding(l, 1);
    add_row(l, 132);   // [1569, 1700]: the last block is partial
    return l;
}

// Segmented sums through the executor, compared with a dense reference. Padding records
// carry non-zero values that must not reach any row.
void check_segmented_sum(const Layout &l, uint seed) {
    const uint n = uint(l.flags.size());
    std::mt19937 rng(seed);
    std::vector<float3> contrib(n);
    // Small integers keep the sums exact: the longest fixed row has 640 records of size 8 at most,
    // so no sum passes 5120.
    for (auto &c : contrib) c = float3(float(int(rng() % 17) - 8), float(int(rng() % 9) - 4), float(rng() % 5));
    std::vector<float3> reference(l.num_rows, float3(0.f));
    for (uint i = 0; i < n; ++i)
        if (l.flags[i] & kTripletLive) reference[l.row[i]] += contrib[i];

    for (BlockOrder order : kOrders) {
        Device device = make_device(order);
        Stream stream = device.create_stream();
        auto flags = device.create_buffer<uint>(n);
        auto rows = device.create_buffer<uint>(n);
        auto values = device.create_buffer<float3>(n);
        auto result = device.create_buffer<float3>(l.num_rows);
        std::vector<float3> out(l.num_rows, float3(0.f));
        auto kernel = device.compile_block([](Block &b, BufferView<uint> flags, BufferView<uint> rows,
                                              BufferView<float3> values, BufferView<float3> result) {
            LaneArray<uint> f{};
            LaneArray<float3> c{};
            // Values are loaded for padding as well, so the sum itself has to leave them out by
            // their flag word of 0.
            b.lanes([&](uint r) {
                f[r] = flags[b.thread_id(r)];
                c[r] = values[b.thread_id(r)];
            });
            // A row that is cut at a block edge is added in parts by several blocks, hence the
            // atomic branch; a row inside one block is written once and takes the plain add.
            block_segmented_sum(b, f, c, [&](uint r, const float3 &sum, bool atomic) {
                float3 &dst = result[rows[b.thread_id(r)]];
                if (atomic)
                    for (int k = 0; k < 3; ++k) atomic_fetch_add(dst[k], sum[k]);
                else
                    dst = dst + sum;
            });
        });
        stream << flags.copy_from(l.flags.data()) << rows.copy_from(l.row.data()) << values.copy_from(contrib.data())
               << result.copy_from(out.data())
               << kernel(flags.view(), rows.view(), values.view(), result.view()).dispatch(n)
               << result.copy_to(out.data()) << synchronize();
        // A failed ASSERT leaves just this function, so the caller still goes on to its next
        // layout.
        for (uint row = 0; row < l.num_rows; ++row)
            ASSERT_EQ(out[row], reference[row]) << "row " << row << " order " << int(order) << " seed " << seed;
    }
}

}  // namespace

TEST(MatrixTriplet, SegmentedSumMatchesDenseReference) {
    const Layout fixed = fixed_layout();
    ASSERT_EQ(fixed.flags.size(), 1701u);
    ASSERT_EQ(fixed.flags[255], 0xfa1a1eu);  // the layout uses the flags named for [250, 260]
    check_segmented_sum(fixed, 1);
    // The sizes run from 600 to 4967 records and none is a multiple of 256, so each of these
    // layouts ends in a partial block.
    for (uint seed = 0; seed < 12; ++seed) check_segmented_sum(random_layout(600 + seed * 397, seed), 100 + seed);
}
