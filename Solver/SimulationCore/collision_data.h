#pragma once
// Per-vertex, per-degree-of-freedom and per-pair records that kernels read, the contact
// pair helpers, and the binding group of collision buffers that the contact kernels take.
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "nuvra/runtime.h"

namespace tolv {

// Bit 0: fixed (for an affine-body vertex: the body has a fixed vertex); bit 1: vertex of
// an affine body; bits 2-31: the vertex's mesh index (scenes may hold far more than 2^15
// bodies, and two bodies must never share the field).
struct VertexProperty {
    uint value;
    static constexpr VertexProperty make(bool fixed, bool affine, uint mesh_index) {
        return {(fixed ? 1u : 0u) | (affine ? 2u : 0u) | ((mesh_index & 0x3fffffffu) << 2)};
    }
    constexpr bool is_fixed() const { return (value & 1u) != 0; }
    constexpr bool is_affine() const { return (value & 2u) != 0; }
    constexpr uint mesh_bits() const { return value >> 2; }
};
// Two vertices of the same affine body: nothing between them can collide (the body moves
// as one). The broad phase drops such candidates and the contact kernels skip them.
constexpr bool same_affine_body(const VertexProperty &a, const VertexProperty &b) {
    return a.is_affine() && b.is_affine() && a.mesh_bits() == b.mesh_bits();
}
// Contact kernels skip a pair of primitives (vertex, edge or triangle; the property words
// of all their vertices) when every vertex of both is fixed, since nothing of the pair can
// move, or when both belong to the same affine body (the first vertex of each tells it).
// A pinned edge against a triangle with a free vertex is evaluated.
template <size_t NA, size_t NB>
constexpr bool vertex_pair_excluded(const VertexProperty (&a)[NA], const VertexProperty (&b)[NB]) {
    static_assert(NA > 0 && NB > 0);
    bool all_fixed = true;
    for (const VertexProperty &p : a) all_fixed = all_fixed && p.is_fixed();
    for (const VertexProperty &p : b) all_fixed = all_fixed && p.is_fixed();
    return all_fixed || same_affine_body(a[0], b[0]);
}

// The degree of freedom that moves a vertex: a cloth vertex's own index, or the first
// degree of freedom of the vertex's affine body or-ed with 0x80000000.
struct VertexToDofMap {
    uint value;
    static constexpr VertexToDofMap soft(uint dof) { return {dof}; }
    static constexpr VertexToDofMap affine(uint first_dof) { return {first_dof | 0x80000000u}; }
    constexpr bool is_affine() const { return (value & 0x80000000u) != 0; }
    constexpr uint dof() const { return value & 0x7fffffffu; }
};

// Bit 0: fixed; bit 1: one of the four degrees of freedom of an affine body; bit 2: the
// first of them; bits 16-31: position within the body (0 to 3).
struct DofProperty {
    uint value;
    static constexpr DofProperty make(bool fixed, bool affine, uint position_in_body) {
        return {(fixed ? 1u : 0u) | (affine ? 2u : 0u) | (affine && position_in_body == 0 ? 4u : 0u) |
                (position_in_body << 16)};
    }
    constexpr bool is_fixed() const { return (value & 1u) != 0; }
    constexpr bool is_affine() const { return (value & 2u) != 0; }
    constexpr bool is_first_of_body() const { return (value & 4u) != 0; }
    constexpr uint position_in_body() const { return value >> 16; }
};
static_assert(sizeof(VertexProperty) == 4 && alignof(VertexProperty) == 4);
static_assert(sizeof(VertexToDofMap) == 4 && alignof(VertexToDofMap) == 4);
static_assert(sizeof(DofProperty) == 4 && alignof(DofProperty) == 4);

// A small fixed array of N float vectors of M components (three-component vectors take
// 16 bytes each). XMatrix<2, 3> is a box (row 0 minimum, row 1 maximum corner);
// XMatrix<4, 3> the four degrees of freedom of one affine body.
template <size_t N, size_t M> struct XMatrix {
    nuvra::Vector<float, M> rows[N];
    constexpr nuvra::Vector<float, M> &operator[](size_t i) { return rows[i]; }
    constexpr const nuvra::Vector<float, M> &operator[](size_t i) const { return rows[i]; }
};
static_assert(sizeof(XMatrix<2, 3>) == 32 && alignof(XMatrix<2, 3>) == 16);
static_assert(sizeof(XMatrix<4, 3>) == 64 && alignof(XMatrix<4, 3>) == 16);

namespace CollisionPair {

// One contact or constraint pair of four vertices. Bit 31 of indices[k] is bit k of the
// pair type; bits 0-30 are the vertex id.
struct alignas(16) CollisionPairTemplate {
    uint4 indices;
    float4 vec1;  // contact normal (x, y, z), area weight
    float4 vec2;  // stiffness 0, stiffness 1, stored weights z and w
    float4 vec3;  // cleared by the writers; filled later by the narrow phase
};
static_assert(sizeof(CollisionPairTemplate) == 64 && alignof(CollisionPairTemplate) == 16);
static_assert(offsetof(CollisionPairTemplate, vec1) == 16 && offsetof(CollisionPairTemplate, vec2) == 32 &&
              offsetof(CollisionPairTemplate, vec3) == 48);

// One edge-face intersection pair: edge e0, e1 then face f0, f1, f2 (bit 31 of a word is
// not part of the id); baries (a, b1, b2) place the crossing on the edge and the face.
struct EfPair {
    uint indices[5];
    float baries[3];
    float gradient[3];
    float stiff;
};
static_assert(sizeof(EfPair) == 48 && alignof(EfPair) == 4);
static_assert(offsetof(EfPair, baries) == 20 && offsetof(EfPair, gradient) == 32 && offsetof(EfPair, stiff) == 44);

}  // namespace CollisionPair

// Pair types: vertex-vertex, vertex-edge, vertex-face, edge-edge.
inline constexpr uint kPairTypeVV = 1;
inline constexpr uint kPairTypeVE = 2;
inline constexpr uint kPairTypeVF = 4;
inline constexpr uint kPairTypeEE = 8;
inline constexpr uint kPairIndexMask = 0x7fffffffu;  // strips the type bit from an index word
inline constexpr uint kNotAffineBody = 0xffffffffu;  // a pair side that is not an affine body

inline void init_collision_pair(CollisionPair::CollisionPairTemplate &pair) {
    pair.indices = uint4(0u, 0u, 0u, 0u);
    pair.vec1 = float4(0.f, 0.f, 0.f, 0.f);
    pair.vec2 = float4(0.f, 0.f, 0.f, 0.f);
    pair.vec3 = float4(0.f, 0.f, 0.f, 0.f);
}

// indices[k] |= bit k of type, in bit 31.
inline void pack_collision_pair_type(CollisionPair::CollisionPairTemplate &pair, uint type) {
    for (uint k = 0; k < 4; ++k) pair.indices[k] = pair.indices[k] | (((type >> k) & 1u) << 31);
}

inline uint collision_pair_type(const CollisionPair::CollisionPairTemplate &pair) {
    uint type = 0;
    for (uint k = 0; k < 4; ++k) type += (pair.indices[k] & 0x80000000u) >> (31 - k);
    return type;
}

// Vertex p0 against triangle p1-p2-p3; bary holds the weights of p1, p2 and p3.
inline void write_vf_collision_pair(CollisionPair::CollisionPairTemplate &pair, uint4 indices, float3 normal,
                                    float stiffness0, float stiffness1, float area, float3 bary) {
    pair.indices = indices;
    pair.vec1 = float4(normal, area);
    pair.vec2 = float4(stiffness0, stiffness1, bary[0], bary[1]);
    pair.vec3 = float4(0.f, 0.f, 0.f, 0.f);
    pack_collision_pair_type(pair, kPairTypeVF);
}

// Edge p0-p1 against edge p2-p3; edge_weights0[0] is the weight of p0, edge_weights1[0]
// the weight of p2.
inline void write_ee_collision_pair(CollisionPair::CollisionPairTemplate &pair, uint4 indices, float3 normal,
                                    float stiffness0, float stiffness1, float area, float2 edge_weights0,
                                    float2 edge_weights1) {
    pair.indices = indices;
    pair.vec1 = float4(normal, area);
    pair.vec2 = float4(stiffness0, stiffness1, edge_weights0[0], edge_weights1[0]);
    pair.vec3 = float4(0.f, 0.f, 0.f, 0.f);
    pack_collision_pair_type(pair, kPairTypeEE);
}

// Slot weights of a vertex-face pair from the face's first two barycentric weights, and of an
// edge-edge pair from each edge's first weight: the proximity queries form the pair's
// difference vector with these, as every later stage does from the stored record.
inline float4 vf_pair_weights(float z, float w) { return float4(1.f, -z, -w, z + w - 1.f); }
inline float4 ee_pair_weights(float z, float w) { return float4(z, 1.f - z, -w, w - 1.f); }

// Weights w0..w3 that combine the four vertices into the pair's difference vector (first
// side minus second); zero for an unknown type.
inline float4 collision_pair_weights(const CollisionPair::CollisionPairTemplate &pair) {
    const uint t = collision_pair_type(pair);
    const float z = pair.vec2[2], w = pair.vec2[3];
    float4 weights(0.f, 0.f, 0.f, 0.f);
    if (t == kPairTypeVF) weights = vf_pair_weights(z, w);
    else if (t == kPairTypeEE) weights = ee_pair_weights(z, w);
    else if (t == kPairTypeVV) weights = float4(1.f, 0.f, -1.f, 0.f);
    else if (t == kPairTypeVE) weights = float4(1.f, 0.f, -z, -w);
    return weights;
}

inline void fill_uint_array8(std::array<uint, 8> &array) {
    for (uint &v : array) v = 0;
}

// The degree-of-freedom words the pair touches: slots[0, A) for the first side,
// slots[A, A + B) for the second. A cloth vertex contributes its id or-ed with its
// position in the pair << 30; an affine body (body[side] != kNotAffineBody) its four
// degrees of freedom affine_base + 4 * body + k, each or-ed with k << 28.
inline void collision_pair_triplet_slots(const CollisionPair::CollisionPairTemplate &pair, std::array<uint, 8> &slots,
                                         uint &A, uint &B, uint2 body, uint affine_base) {
    const uint type = collision_pair_type(pair);
    uint ids[4];
    for (uint k = 0; k < 4; ++k) ids[k] = pair.indices[k] & kPairIndexMask;
    A = 0;
    B = 0;
    if (body[0] == kNotAffineBody) {
        if (type == kPairTypeVV || type == kPairTypeVE || type == kPairTypeVF) {
            slots[A] = ids[0];
            A += 1;
        } else {
            slots[A] = ids[0];
            slots[A + 1] = ids[1] | 0x40000000u;
            A += 2;
        }
    } else {
        for (uint k = 0; k < 4; ++k) slots[A + k] = (affine_base + 4u * body[0] + k) | (k << 28);
        A += 4;
    }
    B = A;
    if (body[1] == kNotAffineBody) {
        if (type == kPairTypeVV) {
            slots[B] = ids[2] | 0x80000000u;
            B += 1;
        } else if (type == kPairTypeVE || type == kPairTypeEE) {
            slots[B] = ids[2] | 0x80000000u;
            slots[B + 1] = ids[3] | 0xC0000000u;
            B += 2;
        } else {
            for (uint i = 0; i < 3; ++i) slots[B + i] = ids[i + 1] | ((i + 1) * 0x40000000u);
            B += 3;
        }
    } else {
        for (uint k = 0; k < 4; ++k) slots[B + k] = (affine_base + 4u * body[1] + k) | (k << 28);
        B += 4;
    }
    B = B - A;
}

// The nineteen collision buffers that the contact kernels take as one argument, in
// argument order. The six buffers of the contact Hessian blocks are a separate group.
struct CollisionDataGroup {
    template <typename T> using View = nuvra::compute::BufferView<T>;
    View<uint> broad_phase_collision_count;                          // record member 1
    View<uint> narrow_phase_collision_count;                         // 2
    View<uint> saved_narrow_phase_count;                             // 21
    View<uint> broad_phase_list_vf;                                  // 3
    View<uint> broad_phase_list_ee;                                  // 4
    View<float> ccd_toi;                                             // 5
    View<uint> penetrating_vertex_flags;                             // 22
    View<float> contact_energy;                                      // 6
    View<CollisionPair::CollisionPairTemplate> narrow_phase_list;    // 7
    View<uint2> narrow_phase_list_indices;                           // 8
    View<uint> broad_phase_list_ef;                                  // 23
    View<CollisionPair::EfPair> narrow_phase_list_ef;                // 24
    View<uint2> narrow_phase_list_ef_indices;                        // 25
    View<uint> dof_array_15;                                         // 15 (per degree of freedom)
    View<uint> dof_array_16;                                         // 16 (per degree of freedom)
    View<uint> dof_contact_count;                                    // 17
    View<uint> contact_row_count;                                    // 18
    View<uint> dof_contact_offset;                                   // 19
    View<uint> contact_row_offset;                                   // 20
};
static_assert(std::is_trivially_copyable_v<CollisionDataGroup>);

namespace detail {
// View of record member K (counting from 1) of the record's buffer tuple, checked to hold T.
template <typename T, size_t K, typename Tuple> nuvra::compute::BufferView<T> collision_member(const Tuple &members) {
    const auto &buffer = std::get<K - 1>(members);
    static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(buffer)>::value_type, T>,
                  "collision record member has the wrong element type");
    return buffer.view();
}
}  // namespace detail

// Builds the group from a device collision record. The record exposes its 25 device
// buffers, in declaration order, through `buffers()` returning a tuple of references
// (std::tie of the members). Each buffer enters the group as its whole range.
template <typename Record> CollisionDataGroup bind_collision_data_expr(const Record &record) {
    const auto members = record.buffers();
    static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(members)>> == 25,
                  "the collision record has 25 device buffers");
    using CollisionPair::CollisionPairTemplate;
    using CollisionPair::EfPair;
    using detail::collision_member;
    return CollisionDataGroup{
        collision_member<uint, 1>(members),
        collision_member<uint, 2>(members),
        collision_member<uint, 21>(members),
        collision_member<uint, 3>(members),
        collision_member<uint, 4>(members),
        collision_member<float, 5>(members),
        collision_member<uint, 22>(members),
        collision_member<float, 6>(members),
        collision_member<CollisionPairTemplate, 7>(members),
        collision_member<uint2, 8>(members),
        collision_member<uint, 23>(members),
        collision_member<EfPair, 24>(members),
        collision_member<uint2, 25>(members),
        collision_member<uint, 15>(members),
        collision_member<uint, 16>(members),
        collision_member<uint, 17>(members),
        collision_member<uint, 18>(members),
        collision_member<uint, 19>(members),
        collision_member<uint, 20>(members),
    };
}

}  // namespace tolv
