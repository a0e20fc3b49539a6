/*
 * Checks a sparse product y = A x, with A made of 3x3 blocks, by running it on the CPU device and
 * on the host and comparing both with a double-precision reference matrix. Builders produce
 * scenes, each holding a diagonal, an off-diagonal record list and a contact list whose flag words
 * mark segments inside blocks of 256 records. The product helpers start y from junk values, write
 * the diagonal part first and then add the record lists. Agreement with the reference is judged by
 * a tolerance scaled to each row, while runs expected to add in the same order are compared bit
 * for bit. Further tests cover rows without the shared bit, NaN reporting, dispatch rounding and
 * records outside segments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/Utils/scheduler.h"
#include "block_system_builder.h"
#include "log_capture.h"
#include "nuvra/runtime.h"

using namespace tolv;
using namespace tolv::testing;
using namespace nuvra::compute;

namespace {

float3x3 random_block(std::mt19937 &rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float3x3 m;
    for (int c = 0; c < 3; ++c) m[c] = float3(u(rng), u(rng), u(rng));
    return m;
}

// Rows with segment lengths chosen to give one-record, in-warp, cross-warp and
// cross-block (up to three blocks) segments, and rows without records.
std::vector<MatrixTriplet3x3> varied_layout(uint num_dof, std::mt19937 &rng) {
    const uint lengths[] = {1, 3, 31, 32, 33, 40, 100, 399, 0, 7, 64, 150, 2, 5, 257};
    std::vector<std::map<uint, float3x3>> rows(num_dof);
    for (uint r = 0; r < num_dof; ++r) {
        // A row has num_dof - 1 possible off-diagonal columns, so longer table entries are cut to
        // that. With 400 unknowns the entry 399 gives a completely full row.
        const uint len = std::min(lengths[r % std::size(lengths)], num_dof - 1);
        std::vector<uint> cols;
        for (uint c = 0; c < num_dof; ++c)
            if (c != r) cols.push_back(c);
        // The shuffle decides which columns are used, not their order: the map keeps each row
        // sorted by column and holds a column at most once.
        std::shuffle(cols.begin(), cols.end(), rng);
        for (uint k = 0; k < len; ++k) rows[r].emplace(cols[k], random_block(rng));
    }
    return layout_rows(num_dof, rows);
}

// Clears the block bit on some records (segment ends included) and fills their
// blocks with values that must not reach the product.
void strip_some_blocks(std::vector<MatrixTriplet3x3> &list, std::mt19937 &rng) {
    // Each live record has a 1 in 20 chance of being stripped.
    std::uniform_int_distribution<int> pick(0, 19);
    for (auto &t : list)
        if ((t.header[2] & kTripletLive) && pick(rng) == 0) {
            // Only the live bit goes. The row, column, segment bits and start position stay, so a
            // stripped record at a segment end still closes its segment.
            t.header[2] &= ~kTripletLive;
            for (float &v : t.values) v = 1e3f;
        }
}

// Contact-style list: `count` blocks on random (row, column) pairs, repeated pairs
// included, sorted by row, flagged per row range, then padded with empty records to
// `length`.
std::vector<MatrixTriplet3x3> contact_list(uint num_dof, uint count, uint length, std::mt19937 &rng) {
    // Needs count <= length, since the final resize would otherwise cut off real records.
    std::uniform_int_distribution<uint> dof(0, num_dof - 1);
    std::vector<std::pair<uint, uint>> pairs;
    while (pairs.size() < count) {
        const uint r = dof(rng) % 23, c = dof(rng);  // few rows, so rows repeat across blocks
        if (r == c) continue;
        pairs.emplace_back(r, c);
        // Repeats the pair just added whenever the size reaches a multiple of 17, so entry 18
        // equals entry 17. The size check keeps the list from growing past count.
        if (pairs.size() % 17 == 0 && pairs.size() < count) pairs.emplace_back(r, c);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](auto a, auto b) { return a.first < b.first; });
    std::vector<MatrixTriplet3x3> out;
    for (uint p = 0; p < count; ++p) {
        // Finds the inclusive range of positions that share this row. A row at positions 250 to
        // 260 gives first = 250 and last = 260 for each of its records, and so crosses the block
        // edge at 256.
        uint first = p, last = p;
        while (first > 0 && pairs[first - 1].first == pairs[p].first) --first;
        while (last + 1 < count && pairs[last + 1].first == pairs[p].first) ++last;
        const uint flags = block_segmented_reduce_triplet(p, first, last);
        out.push_back(make_matrix_triplet(pairs[p].first, pairs[p].second, flags, random_block(rng)));
    }
    // Padding goes after the flags are computed, so empty records never count as part of a row's
    // range.
    out.resize(length, empty_triplet());
    return out;
}

// One test system. The first contact_count entries of contact are real and the rest is padding, so
// contact_count must not exceed contact.size(). diag needs num_dof entries, because it is copied
// to a buffer of that size.
struct Scene {
    const char *name;
    uint num_dof;
    std::vector<float3x3> diag;
    std::vector<MatrixTriplet3x3> offdiag;
    std::vector<MatrixTriplet3x3> contact;
    uint contact_count;
};

// The scenes draw from one generator in sequence, so adding or reordering one changes the random
// data of those after it. The NaN test also picks its scene by index 3.
std::vector<Scene> scenes() {
    std::mt19937 rng(7);
    std::vector<Scene> out;
    {
        Scene s{"varied segments", 400, {}, varied_layout(400, rng), contact_list(400, 300, 512, rng), 300};
        for (uint i = 0; i < s.num_dof; ++i) s.diag.push_back(random_block(rng));
        out.push_back(std::move(s));
    }
    {
        // 512 contact records fill exactly two blocks, leaving no padding.
        Scene s{"blocks without the block bit", 400, {}, varied_layout(400, rng), contact_list(400, 512, 512, rng),
                512};
        strip_some_blocks(s.offdiag, rng);
        strip_some_blocks(s.contact, rng);
        for (uint i = 0; i < s.num_dof; ++i) s.diag.push_back(random_block(rng));
        out.push_back(std::move(s));
    }
    {
        // The contact buffer ends right after its 300 records, so the second block holds just 44
        // and a dispatch rounded up to 512 would run past the buffer.
        const BlockSystem sys = make_spd_system(144, grid_edges(12, 12), random_elements(3, 1.0), 1.0);
        Scene s{"grid system, unpadded contact buffer", sys.num_dof, sys.diag, sys.offdiag,
                contact_list(144, 300, 300, rng), 300};
        out.push_back(std::move(s));
    }
    {
        // Stiff rows (1e8) share blocks with soft rows (1e-2).
        Scene s{"stiff and soft rows in one block", 400, {}, varied_layout(400, rng), contact_list(400, 300, 512, rng),
                300};
        // Scaling goes by row index: rows 0, 3, 6 and so on get 1e8, the others 1e-2. Neighbouring
        // segments then differ by ten orders of magnitude, so a sum that picked up rounding from
        // another row's records would miss the soft row's tolerance.
        for (auto *list : {&s.offdiag, &s.contact})
            for (auto &t : *list)
                for (float &v : t.values) v *= (t.header[0] % 3 == 0) ? 1e8f : 1e-2f;
        for (uint i = 0; i < s.num_dof; ++i) s.diag.push_back(random_block(rng));
        out.push_back(std::move(s));
    }
    {
        const BlockSystem sys = make_spd_system(50, grid_edges(10, 5), random_elements(4, 1.0), 1.0);
        // The contact list still holds one empty record, so its buffer has a nonzero size while
        // the count of 0 says there is nothing to add.
        out.push_back(Scene{"no contact blocks", sys.num_dof, sys.diag, sys.offdiag, {empty_triplet()}, 0});
    }
    return out;
}

Device make_device(BlockOrder order) {
    Context ctx("");
    DeviceConfig cfg;
    cfg.block_order = order;
    return ctx.create_device("cpu", &cfg);
}

// Runs the product on a fresh device with the given block order. With all_shared set, the kernels
// are dispatched by hand so that the triplet kernel's last argument can be true; otherwise
// device_block_spmv does the whole sequence.
std::vector<float3> device_product(const Scene &s, BlockOrder order, const std::vector<float3> &x,
                                   bool all_shared = false) {
    Device device = make_device(order);
    Stream stream = device.create_stream();
    auto diag = device.create_buffer<float3x3>(s.num_dof);
    auto offdiag = device.create_buffer<MatrixTriplet3x3>(s.offdiag.size());
    auto contact = device.create_buffer<MatrixTriplet3x3>(s.contact.size());
    auto bx = device.create_buffer<float3>(s.num_dof);
    auto by = device.create_buffer<float3>(s.num_dof);
    // The diagonal step has to overwrite y. If it added instead, these values would remain in the
    // result and fail the comparison.
    const std::vector<float3> garbage(s.num_dof, float3(1e6f, -1e6f, 3.0f));
    stream << diag.copy_from(s.diag.data()) << offdiag.copy_from(s.offdiag.data())
           << contact.copy_from(s.contact.data()) << bx.copy_from(x.data()) << by.copy_from(garbage.data());
    const DiagProductShader diag_kernel = make_diag_product_kernel(device, diag.view());
    const TripletProductShader triplet_kernel = make_spmv_triplet_kernel(device);
    if (all_shared) {
        // The diagonal goes first because it sets y, and the triplet kernel then adds to it.
        stream << diag_kernel(bx.view(), by.view()).dispatch(s.num_dof)
               << triplet_kernel(offdiag.view(), bx.view(), by.view(), true).dispatch(uint(s.offdiag.size()));
        // The dispatch is rounded up to whole blocks but held to the buffer size. 700 contacts
        // give 768, which is also the padded length used by the all-shared test.
        if (s.contact_count)
            stream << triplet_kernel(contact.view(), bx.view(), by.view(), true)
                          .dispatch(std::min<uint>(contact_dispatch_size(s.contact_count), uint(s.contact.size())));
    } else {
        device_block_spmv(stream, diag_kernel, triplet_kernel, bx.view(), by.view(),
                          {offdiag.view(), contact.view(), s.contact_count});
    }
    std::vector<float3> y(s.num_dof);
    // Waits for the copy to finish, since y is read as soon as this returns.
    stream << by.copy_to(y.data()) << synchronize();
    return y;
}

// Host counterpart of device_product, starting from the same junk in y. The caller owns scratch
// and may pass it to several calls.
std::vector<float3> host_product(const Scene &s, const std::vector<float3> &x, bool serial, HostSpmvScratch &scratch) {
    std::vector<float3> y(s.num_dof, float3(1e6f, -1e6f, 3.0f));
    host_block_spmv({&s.diag, &s.offdiag, &s.contact, s.contact_count}, x, y, serial, scratch);
    return y;
}

// |y - A x| within float rounding of the row's own terms.
void expect_matches_reference(const Scene &s, const std::vector<float3> &x, const std::vector<float3> &y,
                              const char *form) {
    const auto a =
        reference_matrix(s.num_dof, s.diag, {{&s.offdiag, uint(s.offdiag.size())}, {&s.contact, s.contact_count}});
    const Eigen::VectorXd xd = to_eigen(x);
    const Eigen::VectorXd ref = a * xd;
    // |A| |x| is the size of the terms summed in each row, before any cancellation. A row whose
    // terms add up to 1e8 may be off by 1e3, one adding up to 1 by just 1e-5. The extra 1e-30
    // keeps the bound above zero for a row whose terms are all zero.
    const Eigen::VectorXd mag = a.cwiseAbs() * xd.cwiseAbs();
    for (uint i = 0; i < s.num_dof; ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(y[i][k], ref[3 * i + k], 1e-5 * mag[3 * i + k] + 1e-30)
                << s.name << ", " << form << ", row " << i << "." << k;
}

// Stricter than comparing floats: 0.0 and -0.0 differ, and NaNs with the same bits count as equal.
bool bitwise_equal(const std::vector<float3> &a, const std::vector<float3> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float3)) == 0;
}

}  // namespace

TEST(BlockSpmv, DeviceAndHostFormsMatchDenseReference) {
    for (const Scene &s : scenes()) {
        const std::vector<float3> x = random_vector(s.num_dof, 11);
        std::vector<float3> device_in_order;
        // All three orders must meet the tolerance, but only the OneThread result is kept for the
        // exact comparison, as float sums depend on the order of addition.
        for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
            const std::vector<float3> y = device_product(s, order, x);
            expect_matches_reference(s, x, y, "device");
            if (order == BlockOrder::OneThread) device_in_order = y;
        }

        // The same scratch serves all four host runs, so data left by an earlier run must not
        // change a later result.
        HostSpmvScratch scratch;
        TaskScheduler one(1), all(0);
        // Each scheduler is bound around its own pair of runs, and the first is unbound before the
        // second is bound.
        one.bind();
        const std::vector<float3> parallel_one = host_product(s, x, false, scratch);
        const std::vector<float3> serial_one = host_product(s, x, true, scratch);
        one.unbind();
        all.bind();
        const std::vector<float3> parallel_all = host_product(s, x, false, scratch);
        const std::vector<float3> serial_all = host_product(s, x, true, scratch);
        all.unbind();
        expect_matches_reference(s, x, parallel_all, "host parallel");
        expect_matches_reference(s, x, serial_all, "host serial");
        // The one-scheduler results are not compared with the reference directly. Bitwise equality
        // with the checked results covers them.
        EXPECT_TRUE(bitwise_equal(parallel_one, parallel_all)) << s.name;
        EXPECT_TRUE(bitwise_equal(serial_one, serial_all)) << s.name;
        EXPECT_TRUE(bitwise_equal(parallel_all, serial_all)) << s.name;
        // Blocks run in order add the shared rows' sums in record order too.
        EXPECT_TRUE(bitwise_equal(device_in_order, serial_all)) << s.name;
    }
}

TEST(BlockSpmv, AllSharedAddsRowsThatLackTheSharedBit) {
    // Without bit 2 a row spread over several blocks is only correct when every
    // segment sum is added as a shared one.
    std::mt19937 rng(5);
    // 700 sorted records on at most 23 rows span three blocks, with edges at 256 and 512 where a
    // row can be split.
    Scene s{"contact rows without bit 2", 60, {}, {empty_triplet()}, contact_list(60, 700, 768, rng), 700};
    for (uint i = 0; i < s.num_dof; ++i) s.diag.push_back(random_block(rng));
    for (auto &t : s.contact) t.header[2] &= ~kTripletCrossBlock;
    const std::vector<float3> x = random_vector(s.num_dof, 2);
    expect_matches_reference(s, x, device_product(s, BlockOrder::Parallel, x, true), "device");
    std::vector<float3> y(s.num_dof);
    // Must come before the triplets, which add to the y it writes.
    host_diag_product(s.diag, x, y);
    HostSpmvScratch scratch;
    host_spmv_triplets(s.contact.data(), s.contact_count, x, y, false, scratch, true);
    expect_matches_reference(s, x, y, "host");
}

TEST(BlockSpmv, NanSegmentRaisesDeviceAssertion) {
    std::vector<Scene> all = scenes();
    Scene &s = all[3];
    for (auto &t : s.offdiag)
        if (t.header[2] & kTripletLive) {
            // Blocks are stored column by column, so index 4 is column 1, row 1. One bad entry is
            // enough to turn its segment's sum, and so one row of y, into NaN.
            t.values[4] = NAN;
            break;
        }
    LogCapture log;
    // The check below is on the increase, so assertions counted earlier in the process do not
    // matter.
    const uint64_t before = device_assert_count();
    const std::vector<float3> x = random_vector(s.num_dof, 1);
    device_product(s, BlockOrder::Parallel, x);
    // Only the segment holding the NaN reports it.
    EXPECT_EQ(device_assert_count(), before + 1);
    EXPECT_TRUE(log.has(spdlog::level::err, "Device assertion failed: Error NaN detected in SpMV block rbk!"));
    // The host product has no check: the NaN reaches y.
    HostSpmvScratch scratch;
    const std::vector<float3> y = host_product(s, x, false, scratch);
    uint nan_rows = 0;
    for (const float3 &v : y) nan_rows += is_nan_float3(v);
    EXPECT_EQ(nan_rows, 1u);
}

TEST(BlockSpmv, ContactDispatchSize) {
    // Counts round up to whole blocks of 256: 300 needs two blocks, 513 needs three, and zero
    // dispatches nothing.
    EXPECT_EQ(contact_dispatch_size(0), 0u);
    EXPECT_EQ(contact_dispatch_size(1), 256u);
    EXPECT_EQ(contact_dispatch_size(256), 256u);
    EXPECT_EQ(contact_dispatch_size(300), 512u);
    EXPECT_EQ(contact_dispatch_size(513), 768u);
}

// A segment sums its own records from the start position in its flag word: a live
// record before it that no segment covers (here record 1 of each block) never reaches y,
// nor does a record after the block's last segment end.
TEST(BlockSpmv, SegmentSumsOnlyItsOwnRecords) {
    std::mt19937 rng(9);
    const uint num_dof = 4;
    auto record = [&](uint row, uint col, uint flags) {
        MatrixTriplet3x3 t = empty_triplet();
        t.header[0] = row;
        t.header[1] = col;
        // Every record made here is live, so an uncovered one can be left out only because of the
        // segment bounds, not because of a cleared bit.
        t.header[2] = flags | kTripletLive;
        const float3x3 m = random_block(rng);
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) t.values[3 * c + r] = m[c][r];
        return t;
    };
    std::vector<MatrixTriplet3x3> list;
    for (uint block = 0; block < 2; ++block) {
        const uint row = 2 * block;
        list.push_back(record(row, 1, kTripletSegmentStart | kTripletSegmentEnd));  // row's own segment
        list.push_back(record(3, 0, 0));                                             // uncovered
        list.push_back(record(row + 1, 2, kTripletSegmentStart));
        // The upper half of the flag word holds the segment's start, counted within the block. It
        // is 2 in both blocks, even though the second block's segment starts at list index 258.
        list.push_back(record(row + 1, 0, kTripletSegmentEnd | (2u << 16)));
        list.push_back(record(0, 3, 0));  // after the last segment end
        // Fills the block to 256 records so that the next one starts on a block edge.
        list.resize((block + 1) * 256, empty_triplet());
    }
    Scene s{"uncovered records", num_dof, {}, list, {empty_triplet()}, 0};
    for (uint i = 0; i < num_dof; ++i) s.diag.push_back(random_block(rng));
    const std::vector<float3> x = random_vector(num_dof, 4);
    // Reference: the diagonal plus the covered records only.
    std::vector<MatrixTriplet3x3> covered;
    // Positions 0, 2 and 3 of each block are the covered ones, six records in total.
    for (uint k = 0; k < list.size(); ++k)
        if (k % 256 == 0 || k % 256 == 2 || k % 256 == 3) covered.push_back(list[k]);
    // Used for the reference matrix only. Its records have moved, so their start positions no
    // longer match and the list must not be given to the kernels.
    const Scene ref{"covered records", num_dof, s.diag, covered, {empty_triplet()}, 0};
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled})
        expect_matches_reference(ref, x, device_product(s, order, x), "device");
}
