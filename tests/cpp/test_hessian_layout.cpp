/*
 * Checks the slot layout of a block-sparse matrix that shares the index space of the adjacency
 * CSR: the row offsets come first, then one slot for each adjacency entry, padded to a multiple of
 * 256. Hand-computed flag words pin the encoding of segments inside a warp (32 lanes), across
 * warps and across blocks (256 threads). Random scenes then go through adjacency, layout,
 * verification and triplet indices in that order, and their flags drive a device product that must
 * match a dense one. The last test damages a valid layout in one way at a time and expects the
 * verifier's exact message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/Utils/scheduler.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"
#include "nuvra/runtime.h"
#include "test_support.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

using HessianLayoutTest = tolv::test::SchedulerTest;

// A simulation record whose adjacency CSR has rows of the given lengths (columns are
// not read by the layout).
SimulationData<std::vector> with_row_lengths(const std::vector<uint> &lengths) {
    SimulationData<std::vector> sim;
    sim.num_dofs = uint(lengths.size());
    std::vector<std::vector<uint>> lists;
    for (uint len : lengths) lists.emplace_back(len, 0u);
    sim.vert_adj_vert_lists = lists;
    // The CSR carries its own offsets: with n rows the columns start at n + 1, which is therefore
    // the first word. For {27, 10} the offsets are 3, 30 and 40, so row 1 owns the slots [30, 40).
    // An empty row repeats the offset before it.
    sim.vert_adj_verts.push_back(uint(lengths.size()) + 1);
    for (uint len : lengths) sim.vert_adj_verts.push_back(sim.vert_adj_verts.back() + len);
    // The columns can go in only after the last offset, because the loop above reads back() as the
    // previous offset.
    for (uint len : lengths) sim.vert_adj_verts.insert(sim.vert_adj_verts.end(), len, 0u);
    Initializer::init_hessian_layout(sim);
    return sim;
}

// A slot's property is (row, column, flag word). The low bits of the word mark a segment start
// (0x1), a segment end (0x2), an atomic add (0x4), a real entry (0x8) and a segment inside one
// warp (0x10). An end word also records where its segment starts: the lane or warp in bits 8 to 15
// and the thread within the block from bit 16 up.
uint flags(const SimulationData<std::vector> &sim, uint p) { return sim.hessian_triplet_property[p].z; }

}  // namespace

TEST_F(HessianLayoutTest, FlagWordsOfTheDescribedRows) {
    {  // [300, 303): one warp-local segment
        // Three rows take four offset words, so row 1 is [300, 303). Slot 300 is thread 44 of
        // block 1 and lane 12 of its warp. The end word at 302 repeats that start, 0x2C = 44 and
        // 0x0C = 12, and its low byte 0x1A says end, real entry, one warp.
        const auto sim = with_row_lengths({296, 3, 0});
        EXPECT_EQ(flags(sim, 300), 0x19u);
        EXPECT_EQ(flags(sim, 301), 0x8u);
        EXPECT_EQ(flags(sim, 302), 0x2C0C1Au);
        EXPECT_EQ(sim.hessian_triplet_property[301], uint3(1, 0, 0x8));
        EXPECT_FALSE(Initializer::verify_hessian_layout(sim.hessian_triplet_property, sim.vert_adj_verts));
    }
    {  // [30, 40): spans warps 0 and 1
        // Slot 30 is in warp 0 and slot 39 in warp 1, so 0x10 stays clear and bits 8 to 15 of the
        // end word hold the start's warp, 0, in place of its lane. 0x1E is the start thread, 30.
        const auto sim = with_row_lengths({27, 10});
        EXPECT_EQ(flags(sim, 30), 0x9u);
        for (uint p = 31; p <= 38; ++p) EXPECT_EQ(flags(sim, p), 0x8u) << p;
        EXPECT_EQ(flags(sim, 39), 0x1E000Au);
        EXPECT_FALSE(Initializer::verify_hessian_layout(sim.hessian_triplet_property, sim.vert_adj_verts));
    }
    {  // [250, 262): spans blocks 0 and 1, both ends add atomically
        // A segment stops at a block edge, so the row is cut into [250, 256) and [256, 262). The
        // first end records thread 0xFA = 250 and lane 0x1A = 26; the second piece starts at
        // thread 0, which leaves just the low byte 0x1E. Both pieces fit in one warp, so both
        // starts are 0x19. Both ends carry 0x4 because two blocks add to the same row.
        const auto sim = with_row_lengths({247, 12});
        EXPECT_EQ(flags(sim, 250), 0x19u);
        for (uint p = 251; p <= 254; ++p) EXPECT_EQ(flags(sim, p), 0x8u);
        EXPECT_EQ(flags(sim, 255), 0xFA1A1Eu);
        EXPECT_EQ(flags(sim, 256), 0x19u);
        for (uint p = 257; p <= 260; ++p) EXPECT_EQ(flags(sim, p), 0x8u);
        EXPECT_EQ(flags(sim, 261), 0x1Eu);
        EXPECT_FALSE(Initializer::verify_hessian_layout(sim.hessian_triplet_property, sim.vert_adj_verts));
    }
    {  // four DOFs, the only triplet at slot 5: header and padding slots stay empty
        // Five offset words put the entry at slot 5. It starts and ends its own segment, so the
        // low byte is 0x1B and the two bytes above it name slot 5 itself, as lane 5 and thread 5.
        const auto sim = with_row_lengths({0, 1, 0, 0});
        EXPECT_EQ(flags(sim, 5), 0x5051Bu);
        // The loop below indexes 256 slots, so a shorter array has to stop the test here.
        ASSERT_EQ(sim.hessian_triplet_property.size(), 256u);
        for (uint p = 0; p < 256; ++p) {
            if (p != 5) {
                EXPECT_EQ(sim.hessian_triplet_property[p], kEmptyTripletProperty) << p;
            }
        }
        for (const MatrixTriplet3x3 &t : sim.hessian_triplets) {
            for (uint h : t.header) EXPECT_EQ(h, 0u);
            for (float v : t.values) EXPECT_EQ(v, 0.0f);
        }
    }
    // 512 entries need no padding, 513 need a third block.
    EXPECT_EQ(with_row_lengths({509, 0}).hessian_triplet_property.size(), 512u);
    // Two rows bring three offset words, so this is 3 + 510 = 513 slots, one more than two blocks
    // hold.
    EXPECT_EQ(with_row_lengths({510, 0}).hessian_triplet_property.size(), 768u);
}

TEST_F(HessianLayoutTest, OneSpringAdjacencyAndTripletIndices) {
    SimulationData<std::vector> sim;
    sim.num_dofs = 3;
    sim.stretch_spring.indices = {uint2(0, 1)};
    sim.soft_inertia.indices = {0, 1, 2};
    // The order matters: the layout is derived from the adjacency built first, and the triplet
    // indices are positions in that adjacency.
    Initializer::init_constraint_adjacency(sim);
    Initializer::init_hessian_layout(sim);
    Initializer::init_triplet_indices(sim);
    // Offsets 4, 5, 6, 6, then the columns 1 and 0. DOF 2 shares no element with another DOF, so
    // its row is empty; the soft inertia groups name one DOF each and add no entry.
    EXPECT_EQ(sim.vert_adj_verts, (std::vector<uint>{4, 5, 6, 6, 1, 0}));
    EXPECT_EQ(sim.stretch_spring.triplet_indices, (std::vector<uint>{4, 5}));
    EXPECT_EQ(sim.hessian_triplet_property[4], uint3(0, 1, 0x4041B));
    EXPECT_EQ(sim.hessian_triplet_property[5], uint3(1, 0, 0x5051B));
    // A group of one DOF has no off-diagonal pair, yet the expected list is a single 0 and not
    // empty. The stretch faces below, which have no elements, do get an empty list.
    EXPECT_EQ(sim.soft_inertia.triplet_indices, (std::vector<uint>{0}));
    EXPECT_EQ(sim.soft_inertia.vert_adj_element_lists, (std::vector<std::vector<uint>>{{0}, {1}, {2}}));
    // One spring with two DOFs takes 2 gradients and 2 * 2 Hessian blocks, and the blocks start
    // out as identity.
    EXPECT_EQ(sim.stretch_spring.gradients.size(), 2u);
    EXPECT_EQ(sim.stretch_spring.hessians, std::vector<float3x3>(4, float3x3::identity()));
    EXPECT_TRUE(sim.stretch_face.triplet_indices.empty());
}

namespace {

// Random groups over num_dofs DOFs; DOF 0 is a hub that shares a spring with many
// others, so its row spans blocks.
SimulationData<std::vector> random_scene(uint num_dofs, uint hub_degree, std::mt19937 &rng) {
    SimulationData<std::vector> sim;
    sim.num_dofs = num_dofs;
    // The range starts at 1 so that the random elements leave DOF 0 alone. Its row then holds just
    // the hub springs, and the test can check its length against hub_degree.
    std::uniform_int_distribution<uint> dof(1, num_dofs - 1);
    // Distinct corners keep an element from pairing a DOF with itself, which would ask for a
    // diagonal slot.
    auto distinct = [&](uint k) { return tolv::test::distinct_draws(dof, rng, k); };
    // hub_degree must stay below num_dofs, since d is used as a DOF. With 300 DOFs and degree 255
    // the hub's row is [301, 556), cut at 512; with 700 and 200 it is [701, 901), cut at 768; with
    // 40 and 39 it is [41, 80), which crosses just the warp edge at 64.
    for (uint d = 1; d <= hub_degree; ++d) sim.stretch_spring.indices.push_back(uint2(0, d));
    for (uint i = 0; i < num_dofs; ++i) {
        const auto a = distinct(2);
        sim.stretch_spring.indices.push_back(uint2(a[0], a[1]));
    }
    for (uint i = 0; i < num_dofs / 2; ++i) {
        const auto a = distinct(3);
        sim.stretch_face.indices.push_back(uint3(a[0], a[1], a[2]));
    }
    for (uint i = 0; i < num_dofs / 3; ++i) {
        const auto a = distinct(4);
        sim.bending_edge.indices.push_back(uint4(a[0], a[1], a[2], a[3]));
        const auto t = distinct(4);
        sim.stress_tet.indices.push_back(uint4(t[0], t[1], t[2], t[3]));
    }
    for (uint d = 0; d < num_dofs; ++d) sim.soft_inertia.indices.push_back(d);
    return sim;
}

// Hands check the two DOFs of each ordered pair of different corners, with the slot stored for
// that pair. An element owns S * (S - 1) consecutive indices, row by row without the diagonal: for
// S = 3 the places 0 to 5 are (0,1), (0,2), (1,0), (1,2), (2,0), (2,1). k must therefore stand
// still on the diagonal.
template <typename G, typename Check> void for_each_element_pair(const G &g, Check &&check) {
    constexpr uint S = G::stride;
    for (uint e = 0; e < g.indices.size(); ++e) {
        uint k = 0;
        for (uint ii = 0; ii < S; ++ii)
            for (uint jj = 0; jj < S; ++jj)
                if (ii != jj) check(g.indices[e][ii], g.indices[e][jj], g.triplet_indices[e * S * (S - 1) + k++]);
    }
}

}  // namespace

TEST_F(HessianLayoutTest, RandomAdjacencyVerifiesAndItsFlagDrivenProductEqualsTheDenseProduct) {
    // One generator with a fixed seed serves all cases, so a change to the draws or to the case
    // order changes the later scenes too.
    std::mt19937 rng(7);
    Context ctx("");
    for (const BlockOrder order : {BlockOrder::Shuffled, BlockOrder::Parallel}) {
        for (const auto &[num_dofs, hub] : {std::pair<uint, uint>{40, 39}, {300, 255}, {700, 200}}) {
            SimulationData<std::vector> sim = random_scene(num_dofs, hub, rng);
            Initializer::init_constraint_adjacency(sim);
            Initializer::init_hessian_layout(sim);
            const auto error = Initializer::verify_hessian_layout(sim.hessian_triplet_property, sim.vert_adj_verts);
            // The message is dereferenced only when the assertion fails, which is when the
            // optional holds one.
            ASSERT_FALSE(error) << *error;
            Initializer::init_triplet_indices(sim);

            // The pattern is exactly the set of DOF pairs that share an element.
            std::set<std::pair<uint, uint>> pairs, slots;
            // Slot t must lie inside row a and name column b. ASSERT_LT returns from the lambda
            // alone, which is enough to keep a bad t from being used as an index below.
            auto check = [&](uint a, uint b, uint t) {
                pairs.insert({a, b});
                ASSERT_LT(t, sim.vert_adj_verts.size());
                EXPECT_EQ(sim.vert_adj_verts[t], b);
                EXPECT_GE(t, sim.vert_adj_verts[a]);
                EXPECT_LT(t, sim.vert_adj_verts[a + 1]);
                EXPECT_EQ(sim.hessian_triplet_property[t], uint3(a, b, sim.hessian_triplet_property[t].z));
            };
            for_each_element_pair(sim.stretch_spring, check);
            for_each_element_pair(sim.stretch_face, check);
            for_each_element_pair(sim.bending_edge, check);
            for_each_element_pair(sim.stress_tet, check);
            // Starts behind the num_dofs + 1 offset words, whose slots are no matrix entries.
            for (uint p = num_dofs + 1; p < sim.vert_adj_verts.size(); ++p) {
                const TripletProperty prop = sim.hessian_triplet_property[p];
                EXPECT_TRUE(prop.z & kTripletLive);
                slots.insert({prop.x, prop.y});
            }
            // Comparing the sets catches both a pair without a slot and a slot without a pair.
            EXPECT_EQ(slots, pairs);
            EXPECT_EQ(sim.vert_adj_vert_lists[0].size(), hub);

            // Random blocks in the layout; the flag-driven block product on the device
            // against a dense product in double.
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            // The copies keep the row, column and flags of the layout; just the slots with the
            // live bit get random values.
            std::vector<MatrixTriplet3x3> triplets = sim.hessian_triplets;
            for (size_t p = 0; p < triplets.size(); ++p) {
                const TripletProperty prop = sim.hessian_triplet_property[p];
                float3x3 m;
                if (prop.z & kTripletLive)
                    for (int c = 0; c < 3; ++c) m[c] = float3(u(rng), u(rng), u(rng));
                triplets[p] = make_matrix_triplet(prop.x, prop.y, prop.z, m);
            }
            std::vector<float3> x(num_dofs);
            for (float3 &v : x) v = float3(u(rng), u(rng), u(rng));
            std::vector<double> dense(3 * num_dofs, 0.0);
            for (const MatrixTriplet3x3 &t : triplets) {
                // Offset and padding slots hold no entry, so their header words must not pick a
                // row or column.
                if (!(t.header[2] & kTripletLive)) continue;
                const float3x3 m = get_triplet_block(t);
                // Matrices are indexed by column first, so m[c][r] is the entry in row r and
                // column c.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) dense[3 * t.header[0] + r] += double(m[c][r]) * x[t.header[1]][c];
            }

            const DeviceConfig config{.block_order = order};
            Device device = ctx.create_device("cpu", &config);
            Stream stream = device.create_stream();
            auto d_triplets = device.create_buffer<MatrixTriplet3x3>(triplets.size());
            auto d_x = device.create_buffer<float3>(num_dofs);
            auto d_y = device.create_buffer<float3>(num_dofs);
            const std::vector<float3> zero(num_dofs, float3(0.0f));
            auto product = device.compile_block(
                [](Block &b, BufferView<MatrixTriplet3x3> t, BufferView<float3> xv, BufferView<float3> yv) {
                    // Both arrays start at zero: a slot without the live bit keeps a zero
                    // contribution, and its column word is not used to index xv.
                    LaneArray<uint> f{};
                    LaneArray<float3> contribution{};
                    b.lanes([&](uint r) {
                        const MatrixTriplet3x3 rec = t[b.thread_id(r)];
                        f[r] = rec.header[2];
                        if (f[r] & kTripletLive) contribution[r] = get_triplet_block(rec) * xv[rec.header[1]];
                    });
                    // The flags tell the sum where segments begin and end, and the callback
                    // receives a lane whose record names the row. atomic is set for a row cut at a
                    // block edge: another block adds to the same element of y, and a plain read
                    // and write could lose its part.
                    block_segmented_sum(b, f, contribution, [&](uint r, const float3 &sum, bool atomic) {
                        float3 &out = yv[t[b.thread_id(r)].header[0]];
                        if (atomic) {
                            for (int c = 0; c < 3; ++c) atomic_fetch_add(out[c], sum[c]);
                        } else {
                            out = out + sum;
                        }
                    });
                });
            std::vector<float3> y(num_dofs);
            // The kernel adds to y, so y has to be zeroed first. The dispatch size is the padded
            // slot count, which makes it a whole number of blocks.
            stream << d_triplets.copy_from(triplets.data()) << d_x.copy_from(x.data()) << d_y.copy_from(zero.data())
                   << product(d_triplets.view(), d_x.view(), d_y.view()).dispatch(uint(triplets.size()))
                   << d_y.copy_to(y.data()) << synchronize();
            // The device sums in float and the reference in double, so the tolerance grows with
            // the entry and has a floor of 1e-4 for entries near zero.
            for (uint i = 0; i < num_dofs; ++i)
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(y[i][c], dense[3 * i + c], 1e-4 * (1.0 + std::fabs(dense[3 * i + c])))
                        << num_dofs << " row " << i << "," << c;
        }
    }
}

TEST_F(HessianLayoutTest, VerifierCatchesEachCorruption) {
    // Rows: a one-slot segment [6, 7), a warp-local one [7, 12), a cross-warp one
    // [12, 52), one that spans blocks [52, 272) and a short one [272, 275).
    const auto base = with_row_lengths({1, 5, 40, 220, 3});
    ASSERT_EQ(base.vert_adj_verts[0], 6u);
    ASSERT_FALSE(Initializer::verify_hessian_layout(base.hessian_triplet_property, base.vert_adj_verts));

    struct Case {
        const char *what;
        std::function<void(std::vector<TripletProperty> &)> corrupt;
        std::string message;
    };
    // Replaces bits 8 to 15, where an end word keeps the start lane of its segment, or the start
    // warp if the segment crosses warps. value must be below 256 to leave the bits above
    // untouched.
    const auto set_slot = [](uint &z, uint value) { z = (z & ~0xff00u) | (value << 8); };
    // A missing end shows in two ways. The start at slot 12 finds [7, 12) still open and reports
    // it as not closed, but a segment open at the end of a block or of the array is reported
    // through its first slot, 52 or 272, as not accessed. A live slot outside a segment is no
    // error on sight, so a start missing at 7 is noticed at the end bit in 11.
    const std::vector<Case> cases = {
        {"end bit cleared mid-block", [](auto &l) { l[11].z &= ~kTripletSegmentEnd; }, "Last segment not closed"},
        {"start bit cleared", [](auto &l) { l[7].z &= ~kTripletSegmentStart; }, "Last segment not started"},
        {"end bit cleared on the block's last segment", [](auto &l) { l[255].z &= ~kTripletSegmentEnd; },
         "Triplet 52 has not been accessed"},
        {"end bit cleared on the array's last segment", [](auto &l) { l[274].z &= ~kTripletSegmentEnd; },
         "Triplet 272 has not been accessed"},
        {"row of an end changed", [](auto &l) { l[11].x = 99; }, "RowIdx not match"},
        {"reduce mode of a start cleared", [](auto &l) { l[7].z &= ~kTripletWarpLocal; },
         "Reduce mode not match : false - true : (Triplet Range 7 - 11) startTriplet = 7 (threadIdx = 7, warpIdx = "
         "0), endTriplet = 11 (threadIdx = 11, warpIdx = 0)"},
        {"cross-warp segment marked warp-local",
         [](auto &l) {
             // Both ends change together, since a change to one would be reported as a mismatch of
             // the reduce modes. Slot 12 is in warp 0 and slot 51 in warp 1.
             l[12].z |= kTripletWarpLocal;
             l[51].z |= kTripletWarpLocal;
         },
         "Not in the same warp"},
        {"wrong start lane", [&](auto &l) { set_slot(l[11].z, 8); }, "LaneIdx not match!!"},
        {"warp-local segment marked cross-warp",
         [](auto &l) {
             // Again both ends change, but here 7 and 11 share warp 0, so claiming a cross-warp
             // segment is what is wrong.
             l[7].z &= ~kTripletWarpLocal;
             l[11].z &= ~kTripletWarpLocal;
         },
         "In the same warp"},
        {"wrong start warp", [&](auto &l) { set_slot(l[51].z, 3); },
         "WarpIdx not match: startTriplet = 12 (threadIdx = 12, warpIdx = 0), endTriplet = 51 (threadIdx = 51, "
         "Desire for 3)"},
        {"real triplet outside every segment",
         [](auto &l) {
             // The live bit stays set, so slot 6 still counts as an entry that some segment has to
             // cover.
             l[6].z &= ~(kTripletSegmentStart | kTripletSegmentEnd);
         },
         "Triplet 6 has not been accessed"},
    };
    for (const Case &c : cases) {
        // Each case damages a fresh copy, so the expected message belongs to one corruption.
        std::vector<TripletProperty> layout = base.hessian_triplet_property;
        c.corrupt(layout);
        const auto error = Initializer::verify_hessian_layout(layout, base.vert_adj_verts);
        // Stops the test before *error reads an empty optional.
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(*error, c.message) << c.what;
    }
}
