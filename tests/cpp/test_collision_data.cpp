/*
 * Pins the bit layouts and arithmetic of the contact records: packed vertex and DOF words,
 * collision pairs, their weights and their matrix slots. A pair is written with its indices and
 * scalars, its type is spread over the top bits of the four indices, and the weight and slot
 * helpers later decode it from there. The same helpers are run on the host and inside device
 * kernels under several block orders, which must agree bit for bit. The last test checks which
 * buffer of a record ends up in which member of the kernel argument group.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <tuple>
#include <vector>

#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/runtime.h"
#include "test_support.h"

using namespace tolv;
using namespace tolv::CollisionPair;
using namespace nuvra::compute;

namespace {

const auto &kOrders = tolv::test::kAllBlockOrders;
Device make_device(BlockOrder order) { return tolv::test::make_cpu_device(order); }

// Starts with every index bit set and nonzero vectors, so a writer that leaves a type bit or a
// padding component untouched is noticed.
CollisionPairTemplate garbage_pair() {
    CollisionPairTemplate p;
    p.indices = uint4(0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu);
    p.vec1 = p.vec2 = p.vec3 = float4(9.f, 9.f, 9.f, 9.f);
    return p;
}

}  // namespace

TEST(CollisionData, WordRecords) {
    const VertexProperty a = VertexProperty::make(true, true, 0x18005);
    // The two flags take the low two bits and the mesh id sits above them: 0x18005 << 2 = 0x60014,
    // plus 3 for both flags gives 0x60017.
    EXPECT_EQ(a.value, 0x60017u);
    EXPECT_TRUE(a.is_fixed() && a.is_affine());
    EXPECT_EQ(a.mesh_bits(), 0x18005u);
    // Bodies 2^15 apart are different bodies (a 15-bit field made them one).
    EXPECT_FALSE(vertex_pair_excluded({VertexProperty::make(false, true, 5)}, {VertexProperty::make(false, true, 5 + 32768)}));
    EXPECT_FALSE(same_affine_body(VertexProperty::make(false, true, 7), VertexProperty::make(false, true, 7 + 65536)));
    // The fixed flag plays no part in the body comparison, but the affine flag does: the next line
    // has equal ids without it and is not one body.
    EXPECT_TRUE(same_affine_body(VertexProperty::make(false, true, 100000), VertexProperty::make(true, true, 100000)));
    EXPECT_FALSE(same_affine_body(VertexProperty::make(false, false, 3), VertexProperty::make(false, false, 3)));
    // Every vertex of both primitives fixed, or both of the same affine body: the contact
    // kernels skip the pair.
    const VertexProperty fixed = VertexProperty::make(true, false, 1), free = VertexProperty::make(false, false, 1);
    EXPECT_TRUE(vertex_pair_excluded({fixed}, {VertexProperty::make(true, false, 2)}));
    EXPECT_TRUE(vertex_pair_excluded({fixed}, {fixed, fixed, fixed}));
    EXPECT_TRUE(vertex_pair_excluded({fixed, fixed}, {fixed, fixed}));
    // A pinned vertex or edge against a primitive with one free vertex is evaluated,
    // whichever vertex is free.
    EXPECT_FALSE(vertex_pair_excluded({fixed}, {fixed, fixed, free}));
    EXPECT_FALSE(vertex_pair_excluded({fixed}, {free, fixed, fixed}));
    EXPECT_FALSE(vertex_pair_excluded({free}, {fixed, fixed, fixed}));
    EXPECT_FALSE(vertex_pair_excluded({fixed, fixed}, {fixed, free}));
    EXPECT_FALSE(vertex_pair_excluded({fixed, free}, {fixed, fixed}));
    EXPECT_TRUE(vertex_pair_excluded({VertexProperty::make(false, true, 4)}, {VertexProperty::make(false, true, 4)}));
    EXPECT_FALSE(vertex_pair_excluded({VertexProperty::make(false, true, 4)}, {VertexProperty::make(false, true, 5)}));
    // Equal ids of vertices that are not affine do not exclude a pair, so a soft mesh can still
    // collide with itself.
    EXPECT_FALSE(vertex_pair_excluded({VertexProperty::make(false, false, 4)}, {VertexProperty::make(false, false, 4)}));
    // The two grounds do not combine: one side is fixed only, the other affine only, so neither
    // rule covers the whole pair.
    EXPECT_FALSE(vertex_pair_excluded({VertexProperty::make(true, false, 4)}, {VertexProperty::make(false, true, 4)}));

    EXPECT_EQ(VertexToDofMap::soft(17).value, 17u);
    // The top bit marks an affine entry and the rest is the index: 1000 is 0x3e8, giving
    // 0x800003e8. dof() has to strip that bit again.
    EXPECT_EQ(VertexToDofMap::affine(1000).value, 0x800003e8u);
    EXPECT_TRUE(VertexToDofMap::affine(1000).is_affine());
    EXPECT_EQ(VertexToDofMap::affine(1000).dof(), 1000u);
    EXPECT_FALSE(VertexToDofMap::soft(17).is_affine());

    EXPECT_EQ(DofProperty::make(true, false, 0).value, 1u);
    // 6 is the affine bit (2) plus the first-of-body bit (4). The latter needs both affine and
    // position 0: the line above has position 0 without affine and yields only the fixed bit.
    EXPECT_EQ(DofProperty::make(false, true, 0).value, 6u);
    // The position starts at bit 16: 3 << 16 = 0x30000, plus fixed (1) and affine (2). Bit 2 stays
    // clear because position 3 is not the first.
    EXPECT_EQ(DofProperty::make(true, true, 3).value, 0x30003u);
    EXPECT_EQ(DofProperty::make(true, true, 3).position_in_body(), 3u);
    EXPECT_FALSE(DofProperty::make(true, true, 3).is_first_of_body());

    XMatrix<2, 3> box{};
    box[0] = float3(-1, -2, -3);
    box[1] = float3(1, 2, 3);
    // Each float3 row takes four floats, so row 1 is words 4 to 6. Code that reads the matrix as
    // plain floats depends on this stride.
    const float *words = reinterpret_cast<const float *>(&box);
    EXPECT_EQ(words[4], 1.0f);  // row 1 starts at byte 16
    EXPECT_EQ(words[6], 3.0f);
}

TEST(CollisionData, VertexFacePairWriter) {
    CollisionPairTemplate p = garbage_pair();
    write_vf_collision_pair(p, uint4(10, 11, 12, 13), float3(0, 0, 1), 2.5f, 3.5f, 0.75f, float3(0.2f, 0.3f, 0.5f));
    // The vertex-face type sets only the top bit of index 2, so 12 becomes 0x8000000C and the
    // other three ids are stored unchanged. Any reader of an id has to mask with kPairIndexMask.
    EXPECT_EQ(p.indices, uint4(10, 11, 0x8000000Cu, 13));
    EXPECT_EQ(collision_pair_type(p), kPairTypeVF);
    for (uint k = 0; k < 4; ++k) EXPECT_EQ(p.indices[k] & kPairIndexMask, 10 + k);
    EXPECT_EQ(p.vec1, float4(0, 0, 1, 0.75f));
    // Only two of the three face weights are stored, behind the two scalars; the third follows
    // from their sum, 1 - 0.2 - 0.3 = 0.5.
    EXPECT_EQ(p.vec2, float4(2.5f, 3.5f, 0.2f, 0.3f));
    EXPECT_EQ(p.vec3, float4(0, 0, 0, 0));

    CollisionPairTemplate q = garbage_pair();
    write_ee_collision_pair(q, uint4(1, 2, 3, 4), float3(1, 0, 0), 1.f, 2.f, 0.5f, float2(0.25f, 0.75f),
                            float2(0.5f, 0.5f));
    EXPECT_EQ(q.indices, uint4(1, 2, 3, 0x80000004u));
    EXPECT_EQ(collision_pair_type(q), kPairTypeEE);
    // One weight per edge is kept, the first of each float2; its partner is 1 minus it.
    EXPECT_EQ(q.vec2, float4(1.f, 2.f, 0.25f, 0.5f));
    EXPECT_EQ(q.vec3, float4(0, 0, 0, 0));

    // Clearing the indices clears the type bits as well, so a reset pair has type 0.
    init_collision_pair(q);
    EXPECT_EQ(q.indices, uint4(0, 0, 0, 0));
    EXPECT_EQ(q.vec1, float4(0, 0, 0, 0));
    EXPECT_EQ(q.vec2, float4(0, 0, 0, 0));
    EXPECT_EQ(q.vec3, float4(0, 0, 0, 0));
}

TEST(CollisionData, TypePackingRoundTripsEveryType) {
    for (uint type = 0; type < 16; ++type) {
        CollisionPairTemplate p;
        init_collision_pair(p);
        // Indices go in before the type is packed, because assigning them afterwards would wipe
        // the type bits. 0x7fffffff is the largest id that fits below the bit.
        p.indices = uint4(0x7fffffffu, 5, 0x12345678u, 0);
        pack_collision_pair_type(p, type);
        EXPECT_EQ(collision_pair_type(p), type);
        EXPECT_EQ(p.indices[0] & kPairIndexMask, 0x7fffffffu);
        EXPECT_EQ(p.indices[2] & kPairIndexMask, 0x12345678u);
        // Bit k of the type lands in the top bit of index k. Type 5 (binary 0101) marks indices 0
        // and 2, which turns 0x12345678 into 0x92345678.
        for (uint k = 0; k < 4; ++k) EXPECT_EQ(p.indices[k] >> 31, (type >> k) & 1u);
    }
}

TEST(CollisionData, WeightsGiveTheDifferenceOfClosestPoints) {
    // Fills in just what the weights depend on: the type bits and the last two components of vec2.
    auto pair_of = [](uint type, float z, float w) {
        CollisionPairTemplate p;
        init_collision_pair(p);
        p.vec2 = float4(0, 0, z, w);
        pack_collision_pair_type(p, type);
        return p;
    };
    struct Case {
        uint type;
        float z, w;
        float4 weights;
    };
    // Types 4, 8, 1 and 2 give weights that sum to zero, so moving all four points together leaves
    // the difference unchanged; type 4 has 1 - 0.2 - 0.3 - 0.5 = 0. Type 1 ignores z and w and
    // uses points 0 and 2 only. Type 0 and values with two type bits set, such as 3 = 1 + 2 and 12
    // = 4 + 8, give zero weights and so contribute nothing.
    const Case cases[] = {
        {4, 0.2f, 0.3f, float4(1, -0.2f, -0.3f, -0.5f)}, {8, 0.25f, 0.5f, float4(0.25f, 0.75f, -0.5f, -0.5f)},
        {1, 0.4f, 0.6f, float4(1, 0, -1, 0)},            {2, 0.4f, 0.6f, float4(1, 0, -0.4f, -0.6f)},
        {0, 0.4f, 0.6f, float4(0, 0, 0, 0)},             {3, 0.4f, 0.6f, float4(0, 0, 0, 0)},
        {12, 0.4f, 0.6f, float4(0, 0, 0, 0)},
    };
    for (const Case &c : cases) {
        const float4 wts = collision_pair_weights(pair_of(c.type, c.z, c.w));
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(wts[k], c.weights[k]) << "type " << c.type << " k " << k;
    }
    // Vertex-face: sum w_k x_k = x0 - (z x1 + w x2 + (1 - z - w) x3).
    const float3 x[4] = {float3(0.3f, 0.2f, 1.0f), float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)};
    const float4 vf = collision_pair_weights(pair_of(4, 0.2f, 0.3f));
    // The face point is (0.3, 0.5, 0), so d comes out as (0, -0.3, 1).
    const float3 d = x[0] * vf[0] + x[1] * vf[1] + x[2] * vf[2] + x[3] * vf[3];
    const float3 face_point = x[1] * 0.2f + x[2] * 0.3f + x[3] * 0.5f;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], (x[0] - face_point)[k], 1e-6f);
    // Edge-edge: z weighs p0 on the first edge, w weighs p2 on the second.
    const float4 ee = collision_pair_weights(pair_of(8, 0.25f, 0.5f));
    // Here the points are (0.075, 0.05, 0.25) on the first edge and (0.5, 0.5, 0) on the second,
    // so e is (-0.425, -0.45, 0.25).
    const float3 e = x[0] * ee[0] + x[1] * ee[1] + x[2] * ee[2] + x[3] * ee[3];
    const float3 expected = (x[0] * 0.25f + x[1] * 0.75f) - (x[2] * 0.5f + x[3] * 0.5f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e[k], expected[k], 1e-6f);
}

// A and B are the numbers of slots the two sides take, with B's slots directly after A's and zeros
// in the rest. A soft vertex uses one slot: its id with its position in the pair's indices in the
// top two bits. An affine side always takes four, with id base + 4 * body + k and k shifted to bit
// 28. Body 5 with base 1000 thus fills 1020 to 1023.
TEST(CollisionData, TripletSlots) {
    struct Case {
        uint type;
        uint2 body;
        uint A, B;
        std::array<uint, 8> slots;
    };
    // Marks a side as soft, so that its slots come from the vertex ids.
    const uint none = kNotAffineBody;
    // Vertex ids 100..103; affine base 1000.
    const Case cases[] = {
        {4, uint2(none, none), 1, 3, {100, 101 | 0x40000000u, 102 | 0x80000000u, 103 | 0xC0000000u, 0, 0, 0, 0}},
        {8, uint2(none, 5), 2, 4,
         {100, 101 | 0x40000000u, 1020, 1021 | 0x10000000u, 1022 | 0x20000000u, 1023 | 0x30000000u, 0, 0}},
        {8, uint2(none, none), 2, 2, {100, 101 | 0x40000000u, 102 | 0x80000000u, 103 | 0xC0000000u, 0, 0, 0, 0}},
        {1, uint2(none, none), 1, 1, {100, 102 | 0x80000000u, 0, 0, 0, 0, 0, 0}},
        {2, uint2(none, none), 1, 2, {100, 102 | 0x80000000u, 103 | 0xC0000000u, 0, 0, 0, 0, 0}},
        {4, uint2(2, none), 4, 3,
         {1008, 1009 | 0x10000000u, 1010 | 0x20000000u, 1011 | 0x30000000u, 101 | 0x40000000u, 102 | 0x80000000u,
          103 | 0xC0000000u, 0}},
        {4, uint2(0, 1), 4, 4,
         {1000, 1001 | 0x10000000u, 1002 | 0x20000000u, 1003 | 0x30000000u, 1004, 1005 | 0x10000000u,
          1006 | 0x20000000u, 1007 | 0x30000000u}},
    };
    for (const Case &c : cases) {
        CollisionPairTemplate p;
        init_collision_pair(p);
        p.indices = uint4(100, 101, 102, 103);
        pack_collision_pair_type(p, c.type);
        // Filled with a nonzero pattern first, so the zeros expected in unused slots prove that
        // fill_uint_array8 cleared the array. A and B start at 77 for the same reason: both must
        // be written.
        std::array<uint, 8> slots;
        slots.fill(0xabcdu);
        fill_uint_array8(slots);
        uint A = 77, B = 77;
        // The helper has to strip the type bit from the ids. Type 1 sets the top bit of index 0,
        // yet the expected slot is plain 100; the tag on 102 is its position 2 shifted to bit 30,
        // not the slot number 1.
        collision_pair_triplet_slots(p, slots, A, B, c.body, 1000);
        EXPECT_EQ(A, c.A) << "type " << c.type;
        EXPECT_EQ(B, c.B) << "type " << c.type;
        EXPECT_EQ(slots, c.slots) << "type " << c.type << " bodies " << c.body[0] << "," << c.body[1];
    }
}

TEST(CollisionData, HelpersInsideThreadKernels) {
    // Each thread writes a pair, then derives its type, weights and slots on the device.
    const uint n = 1000;
    std::vector<CollisionPairTemplate> first;
    std::vector<uint> first_slots;
    for (BlockOrder order : kOrders) {
        Device device = make_device(order);
        Stream stream = device.create_stream();
        auto pairs = device.create_buffer<CollisionPairTemplate>(n);
        // Ten words per thread: A, B and then the eight slots.
        auto slots = device.create_buffer<uint>(n * 10);
        auto kernel = device.compile([](uint tid, BufferView<CollisionPairTemplate> pairs, BufferView<uint> out) {
            CollisionPairTemplate p;
            init_collision_pair(p);
            const uint4 ids(4 * tid, 4 * tid + 1, 4 * tid + 2, 4 * tid + 3);
            // z is at most 9/16, so the third face weight 0.75 - z stays positive and the three
            // weights sum to 1. Sixteenths are exact in float.
            const float z = float(tid % 10) / 16.0f;
            if (tid % 2 == 0)
                write_vf_collision_pair(p, ids, float3(0, 1, 0), 1.f, 2.f, 3.f, float3(z, 0.25f, 0.75f - z));
            else
                write_ee_collision_pair(p, ids, float3(1, 0, 0), 1.f, 2.f, 3.f, float2(z, 1 - z), float2(0.5f, 0.5f));
            pairs[tid] = p;
            std::array<uint, 8> s;
            fill_uint_array8(s);
            uint A, B;
            // Every third thread gives its second side an affine body. Vertex ids end at 3999,
            // below the base 5000, so soft and affine ids cannot be confused.
            collision_pair_triplet_slots(p, s, A, B, uint2(kNotAffineBody, tid % 3 == 0 ? tid : kNotAffineBody), 5000);
            out[10 * tid] = A;
            out[10 * tid + 1] = B;
            for (uint k = 0; k < 8; ++k) out[10 * tid + 2 + k] = s[k];
        });
        std::vector<CollisionPairTemplate> host(n);
        std::vector<uint> host_slots(n * 10);
        stream << kernel(pairs.view(), slots.view()).dispatch(n) << pairs.copy_to(host.data())
               << slots.copy_to(host_slots.data()) << synchronize();
        for (uint t = 0; t < n; ++t) {
            ASSERT_EQ(collision_pair_type(host[t]), t % 2 == 0 ? kPairTypeVF : kPairTypeEE);
            // Can be compared without a mask: neither of the two types used here sets the top bit
            // of index 0.
            ASSERT_EQ(host[t].indices[0], 4 * t);
            ASSERT_EQ(host_slots[10 * t], t % 2 == 0 ? 1u : 2u);
            // An affine side overrides the pair type: thread 0 (vertex-face) has B = 4, thread 1
            // (edge-edge) 2, thread 2 (vertex-face) 3 and thread 3 (edge-edge) 4.
            ASSERT_EQ(host_slots[10 * t + 1], t % 3 == 0 ? 4u : t % 2 == 0 ? 3u : 2u);
        }
        // The first block order supplies the reference for the later ones. Comparing bytes allows
        // no rounding difference between orders.
        if (first.empty()) {
            first = host;
            first_slots = host_slots;
        } else {
            EXPECT_EQ(std::memcmp(first.data(), host.data(), n * sizeof(CollisionPairTemplate)), 0);
            EXPECT_EQ(first_slots, host_slots);
        }
    }
}

namespace {

// A record of 25 device buffers in declaration order; member k holds k elements.
struct FakeCollisionRecord {
    explicit FakeCollisionRecord(const Device &d)
        : m1(d.create_buffer<uint>(1)), m2(d.create_buffer<uint>(2)), m3(d.create_buffer<uint>(3)),
          m4(d.create_buffer<uint>(4)), m5(d.create_buffer<float>(5)), m6(d.create_buffer<float>(6)),
          m7(d.create_buffer<CollisionPairTemplate>(7)), m8(d.create_buffer<uint2>(8)), m9(d.create_buffer<uint>(9)),
          m10(d.create_buffer<MatrixTriplet3x3>(10)), m11(d.create_buffer<uint2>(11)), m12(d.create_buffer<uint2>(12)),
          m13(d.create_buffer<uint>(13)), m14(d.create_buffer<uint>(14)), m15(d.create_buffer<uint>(15)),
          m16(d.create_buffer<uint>(16)), m17(d.create_buffer<uint>(17)), m18(d.create_buffer<uint>(18)),
          m19(d.create_buffer<uint>(19)), m20(d.create_buffer<uint>(20)), m21(d.create_buffer<uint>(21)),
          m22(d.create_buffer<uint>(22)), m23(d.create_buffer<uint>(23)), m24(d.create_buffer<EfPair>(24)),
          m25(d.create_buffer<uint2>(25)) {}
    Buffer<uint> m1, m2, m3, m4;
    Buffer<float> m5, m6;
    Buffer<CollisionPairTemplate> m7;
    Buffer<uint2> m8;
    Buffer<uint> m9;
    Buffer<MatrixTriplet3x3> m10;
    Buffer<uint2> m11, m12;
    Buffer<uint> m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23;
    Buffer<EfPair> m24;
    Buffer<uint2> m25;
    // A tuple of references in declaration order, so no buffer is copied and position k - 1 is
    // member k. A new member has to be added at the same place in both lists.
    auto buffers() const {
        return std::tie(m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21,
                        m22, m23, m24, m25);
    }
};

}  // namespace

TEST(CollisionData, BindingGroupOrder) {
    Device device = make_device(BlockOrder::Parallel);
    Stream stream = device.create_stream();
    FakeCollisionRecord rec(device);
    const CollisionDataGroup g = bind_collision_data_expr(rec);
    // Argument k of the group is record member expected[k].
    const std::pair<size_t, const void *> args[] = {
        {g.broad_phase_collision_count.size(), g.broad_phase_collision_count.data()},
        {g.narrow_phase_collision_count.size(), g.narrow_phase_collision_count.data()},
        {g.saved_narrow_phase_count.size(), g.saved_narrow_phase_count.data()},
        {g.broad_phase_list_vf.size(), g.broad_phase_list_vf.data()},
        {g.broad_phase_list_ee.size(), g.broad_phase_list_ee.data()},
        {g.ccd_toi.size(), g.ccd_toi.data()},
        {g.penetrating_vertex_flags.size(), g.penetrating_vertex_flags.data()},
        {g.contact_energy.size(), g.contact_energy.data()},
        {g.narrow_phase_list.size(), g.narrow_phase_list.data()},
        {g.narrow_phase_list_indices.size(), g.narrow_phase_list_indices.data()},
        {g.broad_phase_list_ef.size(), g.broad_phase_list_ef.data()},
        {g.narrow_phase_list_ef.size(), g.narrow_phase_list_ef.data()},
        {g.narrow_phase_list_ef_indices.size(), g.narrow_phase_list_ef_indices.data()},
        {g.dof_array_15.size(), g.dof_array_15.data()},
        {g.dof_array_16.size(), g.dof_array_16.data()},
        {g.dof_contact_count.size(), g.dof_contact_count.data()},
        {g.contact_row_count.size(), g.contact_row_count.data()},
        {g.dof_contact_offset.size(), g.dof_contact_offset.data()},
        {g.contact_row_offset.size(), g.contact_row_offset.data()},
    };
    // The group does not follow declaration order: member 21 comes third and member 22 seventh.
    // Members 9 to 14 are not among these arguments.
    const size_t expected[] = {1, 2, 21, 3, 4, 5, 22, 6, 7, 8, 23, 24, 25, 15, 16, 17, 18, 19, 20};
    const auto all = rec.buffers();
    const void *data[25];
    std::apply([&](const auto &...b) {
        size_t k = 0;
        ((data[k++] = b.data()), ...);
    }, all);
    // Has to hold before the loop, which is bounded by expected but also indexes args.
    ASSERT_EQ(std::size(args), std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k) {
        EXPECT_EQ(args[k].first, expected[k]) << "argument " << k;
        EXPECT_EQ(args[k].second, data[expected[k] - 1]) << "argument " << k;
    }
    // Counting from 0, contact_row_count is group member 16 and contact_row_offset 18.
    EXPECT_EQ(args[16].first, 18u);
    EXPECT_EQ(args[18].first, 20u);

    // The group is one kernel argument.
    auto kernel = device.compile([](uint tid, CollisionDataGroup g) {
        // Reads one member's size and writes through another, so both must have arrived correctly:
        // 24 elements give 24 * 100 + tid. The dispatch of 20 threads matches the 20 elements of
        // the buffer written.
        g.contact_row_offset[tid] = uint(g.narrow_phase_list_ef.size() * 100 + tid);
    });
    stream << kernel(g).dispatch(20);
    std::vector<uint> out(20);
    // Read back through the record, not the group, which shows that the kernel wrote into the
    // record's own buffer.
    stream << rec.m20.copy_to(out.data()) << synchronize();
    for (uint t = 0; t < 20; ++t) EXPECT_EQ(out[t], 2400 + t);
}
