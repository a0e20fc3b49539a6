#pragma once
// Per-element routines of the intersection resolver, shared by its kernels and its host
// loops: edge-face pair detection (a segment-triangle test in double precision) and conversion
// of touching contacts, the region-pair test, the edge-face pair weights and their mapping
// onto degrees of freedom, the off-diagonal penalty product of one pair, the ICM and GIA
// direction terms, the determinism hash and the per-DOF spin lock of the host assembly.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>

#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace tolv::untangle {

inline constexpr uint kNone = 0xffffffffu;
inline constexpr uint kIdMask = 0x7fffffffu;
// Candidate-list marks of the region filter: opposite sides, flagged vertex.
inline constexpr uint kOppositeRegionMark = 0x80000000u;
inline constexpr uint kFlaggedVertexMark = 0x40000000u;
// Chunk length of dispatches over long candidate lists (a multiple of 256).
inline constexpr uint kDispatchChunk = 0xFFFF00u;

// Contour-side id 2 * contour + side of an EF pair into `id`; false (and no id) for a
// pair outside every contour, which separates nothing.
inline bool ef_pair_contour_side(uint contour, uint side, uint &id) {
    if (contour == kNone) return false;
    id = 2u * contour + side;
    return true;
}

// ---- Edge-face pair records ------------------------------------------------------------

inline CollisionPair::EfPair make_ef_pair(uint e0, uint e1, uint f0, uint f1, uint f2, float a, float b1, float b2) {
    CollisionPair::EfPair p{};
    p.indices[0] = e0;
    p.indices[1] = e1;
    p.indices[2] = f0;
    p.indices[3] = f1;
    p.indices[4] = f2;
    p.baries[0] = a;
    p.baries[1] = b1;
    p.baries[2] = b2;
    return p;
}

// A crossing with a weight (the edge's a, 1 - a, the face's b1, b2, 1 - b1 - b2) below this
// lies on a border of the face or at an end of the edge. The exact test leaves those to the
// touching-contact conversion, whose pairs lie there by construction (a weight of 0 or 1),
// and the preparation drops such pairs unless they sit next to a crossing. The bound stays
// well under the touching distance (1e-5) over the size of a face: a crossing farther from
// the border than the touching distance is recorded by nothing else, for instance an edge
// through a box's wall just above its bottom edge, where the bottom face is not crossed.
inline constexpr float kEfBorderWeight = 1e-6f;

// An edge end nearer the face's plane than this fraction of the face's length scale lies in
// the plane at the resolution of float positions (a face of 4 cm at 1 m from the origin:
// 4e-8 m, a third of a float step there); the exact test leaves it to the touching
// conversion. Any larger distance is a crossing nothing else records: a sheet folded flat
// onto itself on the floor passes through its other layer with edge ends a micrometre
// from the other layer's planes.
inline constexpr double kEfPlaneTolerance = 1e-6;

inline bool ef_pair_at_border(const CollisionPair::EfPair &p) {
    const float a = p.baries[0], b1 = p.baries[1], b2 = p.baries[2];
    return std::fmin(a, 1.0f - a) < kEfBorderWeight || std::fmin(std::fmin(b1, b2), (1.0f - b1) - b2) < kEfBorderWeight;
}

inline uint ef_id(const CollisionPair::EfPair &p, uint k) { return p.indices[k] & kIdMask; }
inline bool is_loop_vertex_pair(const CollisionPair::EfPair &p) { return ef_id(p, 0) == ef_id(p, 1); }
inline float3 ef_gradient(const CollisionPair::EfPair &p) {
    return float3(p.gradient[0], p.gradient[1], p.gradient[2]);
}
inline void set_ef_gradient(CollisionPair::EfPair &p, const float3 &g) {
    p.gradient[0] = g.x;
    p.gradient[1] = g.y;
    p.gradient[2] = g.z;
}

// Slot weights e0, e1, f0, f1, f2: the combination sum w_i x_i is the edge point minus
// the face point.
inline void ef_pair_weights(const CollisionPair::EfPair &p, float w[5]) {
    const float a = p.baries[0], b1 = p.baries[1], b2 = p.baries[2];
    w[0] = a;
    w[1] = 1.0f - a;
    w[2] = -b1;
    w[3] = -b2;
    w[4] = b1 + b2 - 1.0f;
}

// Segment p-q through the inside of triangle (x0, x1, x2), in double precision from the
// float positions: the differences are exact there and the products nearly so, so the
// signs hold for the float positions down to a tiny fraction of the face's size. (The
// float ray test loses edges that run nearly in the face's plane, where its parameter along
// the edge is noise, and takes some that do not cross.) On a crossing writes the parameter
// t along p-q, the weights w of x0, x1, x2, the ends' signed distances d0, d1 from the
// plane and the face's length scale h = sqrt(|n|), n = (x1 - x0) x (x2 - x0). A segment
// with an end exactly in the plane, or meeting a border of the face exactly, does not cross.
inline bool segment_crosses_triangle_double(const float3 &p, const float3 &q, const float3 &x0, const float3 &x1,
                                            const float3 &x2, double &t, double w[3], double &d0, double &d1,
                                            double &h) {
    using distance_detail::dcross, distance_detail::ddot, distance_detail::dsub, distance_detail::Dvec;
    const Dvec n = dcross(dsub(x1, x0), dsub(x2, x0));
    const double s0 = ddot(dsub(p, x0), n), s1 = ddot(dsub(q, x0), n);
    if (!((s0 < 0.0 && s1 > 0.0) || (s0 > 0.0 && s1 < 0.0))) return false;
    // Volumes of the segment against the face's edges opposite x0, x1, x2: the crossing
    // point's weights up to their common sum, inside when all three share its sign.
    const Dvec pq = dsub(q, p);
    const double v0 = ddot(pq, dcross(dsub(x1, p), dsub(x2, p)));
    const double v1 = ddot(pq, dcross(dsub(x2, p), dsub(x0, p)));
    const double v2 = ddot(pq, dcross(dsub(x0, p), dsub(x1, p)));
    if (!((v0 > 0.0 && v1 > 0.0 && v2 > 0.0) || (v0 < 0.0 && v1 < 0.0 && v2 < 0.0))) return false;
    const double sum = v0 + v1 + v2, nl = std::sqrt(ddot(n, n));
    t = s0 / (s0 - s1);
    w[0] = v0 / sum;
    w[1] = v1 / sum;
    w[2] = v2 / sum;
    d0 = s0 / nl;
    d1 = s1 / nl;
    h = std::sqrt(nl);
    return std::isfinite(t) && std::isfinite(h) && std::isfinite(w[0] + w[1] + w[2]);
}

// Exact test of one broad-phase candidate (edge (e0, e1) against face (f0, f1, f2)), skipped
// like a contact candidate when the primitives share a vertex or the pair is excluded by the
// flags of all their vertices. Accessors give positions, vertex properties and contact
// distances by vertex id.
template <typename Pos, typename Prop, typename DHat>
inline bool detect_ef_candidate(uint2 edge, uint3 face, Pos &&x, Prop &&prop, DHat &&d_hat,
                                CollisionPair::EfPair &out) {
    const uint e0 = edge.x, e1 = edge.y, f0 = face.x, f1 = face.y, f2 = face.z;
    if (e0 == f0 || e0 == f1 || e0 == f2 || e1 == f0 || e1 == f1 || e1 == f2) return false;
    if (vertex_pair_excluded({prop(e0), prop(e1)}, {prop(f0), prop(f1), prop(f2)})) return false;
    if (d_hat(e0) + d_hat(f0) == 0.0f) return false;
    double t = 0.0, w[3] = {0.0, 0.0, 0.0}, d0 = 0.0, d1 = 0.0, h = 0.0;
    if (!segment_crosses_triangle_double(x(e0), x(e1), x(f0), x(f1), x(f2), t, w, d0, d1, h)) return false;
    if (std::fmin(std::fabs(d0), std::fabs(d1)) < kEfPlaneTolerance * h) return false;
    const CollisionPair::EfPair pair = make_ef_pair(e0, e1, f0, f1, f2, float(1.0 - t), float(w[0]), float(w[1]));
    if (ef_pair_at_border(pair)) return false;
    out = pair;
    return true;
}

// ---- Region labels ---------------------------------------------------------------------

// A label list entry is 2c + s; L and L ^ 1 are the two sides of one contour.
template <typename ListA, typename ListB>
inline bool has_opposite_region_labels(const ListA &A, const ListB &B, uint sA, uint sB, uint nA, uint nB) {
    bool found = false;
    if (nA > 0 && nB > 0)
        for (uint i = 0; i < nA; ++i) {
            const uint ra = A[sA + i];
            for (uint j = 0; j < nB; ++j)
                if (ra == (B[sB + j] ^ 1u)) {
                    found = true;
                    break;
                }
        }
    return found;
}

// Bounds of list p of a CSR array of n lists; false when p or its range is outside.
template <typename Csr> inline bool csr_range(const Csr &A, size_t size, uint p, uint &begin, uint &count) {
    begin = 0;
    count = 0;
    if (size == 0 || size_t(p) + 1 >= size) return false;
    const uint b = A[p], e = A[p + 1];
    if (e < b || e > size) return false;
    begin = b;
    count = e - b;
    return true;
}

// 0: neither primitive in any region; 1: on opposite sides of one contour; 2: otherwise.
// Vertex-face pairs look up (vertex p, face q), edge-edge pairs (edge p, edge q); other
// pair types give 0. Primitive ids outside their lists count as unlabelled.
template <typename VList, typename EList, typename FList>
inline uint classify_region_pair(uint type, uint p, uint q, const VList &verts, size_t nv, const EList &edges,
                                 size_t ne, const FList &faces, size_t nf) {
    uint sA = 0, sB = 0, nA = 0, nB = 0;
    if (type == kPairTypeVF) {
        csr_range(verts, nv, p, sA, nA);
        csr_range(faces, nf, q, sB, nB);
        if (nA != 0 || nB != 0) return has_opposite_region_labels(verts, faces, sA, sB, nA, nB) ? 1u : 2u;
    } else if (type == kPairTypeEE) {
        csr_range(edges, ne, p, sA, nA);
        csr_range(edges, ne, q, sB, nB);
        if (nA != 0 || nB != 0) return has_opposite_region_labels(edges, edges, sA, sB, nA, nB) ? 1u : 2u;
    }
    return 0u;
}

// ---- Degrees of freedom of a pair ---------------------------------------------------------

// One degree of freedom a pair touches and the coefficient that carries a vertex-space
// quantity onto it.
struct DofEntry {
    uint dof;
    float coefficient;
};
inline constexpr uint kMaxEfDofEntries = 20;

// Entries of the five slots: a soft vertex gives (its DOF, w); a vertex of an affine body
// with body-frame position X gives the body's four DOFs with w * (1, X.x, X.y, X.z).
// Returns the entry count; 0 when a vertex or DOF is outside the maps (checked by the
// caller). vert_to_dof(v) and rest(v) are accessors; num_dofs bounds the DOF ids.
template <typename VertToDof, typename Rest>
inline uint ef_pair_dof_entries(const CollisionPair::EfPair &p, uint num_verts, uint num_dofs, VertToDof &&vert_to_dof,
                                Rest &&rest, DofEntry out[kMaxEfDofEntries]) {
    float w[5];
    ef_pair_weights(p, w);
    uint n = 0;
    for (uint i = 0; i < 5; ++i) {
        const uint v = ef_id(p, i);
        if (v >= num_verts) return 0;
        const VertexToDofMap m = vert_to_dof(v);
        const uint d = m.dof();
        if (m.is_affine()) {
            if (uint64_t(d) + 3 >= num_dofs) return 0;
            const float3 X = rest(v);
            out[n++] = {d, w[i]};
            out[n++] = {d + 1, w[i] * X.x};
            out[n++] = {d + 2, w[i] * X.y};
            out[n++] = {d + 3, w[i] * X.z};
        } else {
            if (d >= num_dofs) return 0;
            out[n++] = {d, w[i]};
        }
    }
    return n;
}

// Unit direction of a stored response; zero for a gradient of squared length <= 1e-12.
inline float3 ef_response_direction(const CollisionPair::EfPair &p) {
    const float3 g = ef_gradient(p);
    const float s = dot(g, g);
    return s > 1e-12f ? g / std::sqrt(s) : float3(0.0f);
}

// Off-diagonal part of one pair's penalty Hessian k (b b^T) (x) (n n^T) applied to x:
// acc[e] = sum over f != e of k b_e b_f (n n^T) x(d_f). The diagonal terms (f = e) are
// the blocks the response step assembles.
template <typename X>
inline void ef_offdiag_product(const DofEntry *entries, uint count, const float3 &n, float k, X &&x, float3 *acc) {
    float s[kMaxEfDofEntries];
    for (uint f = 0; f < count; ++f) s[f] = dot(n, x(entries[f].dof));
    for (uint e = 0; e < count; ++e) {
        float sum = 0.0f;
        for (uint f = 0; f < count; ++f)
            if (f != e) sum += entries[f].coefficient * s[f];
        acc[e] = n * (k * entries[e].coefficient * sum);
    }
}

// ---- ICM and GIA direction terms ----------------------------------------------------------

struct IcmTerms {
    float3 T{0.0f};  // oriented contour direction sum
    float3 R{0.0f};  // normal correction sum
    float3 N{0.0f};  // the face's unit normal
};

// Edge (e0, e1) against face (p0, p1, p2); adj_faces[0..count) are the edge's triangles
// (kNone entries skipped), given with their vertex ids.
template <typename Pos>
inline IcmTerms icm_edge_face_terms(uint2 edge, uint3 face, const uint3 *adj_faces, uint count, Pos &&x) {
    IcmTerms r;
    const float3 n = cross(x(face.y) - x(face.x), x(face.z) - x(face.x));
    const float nl = length(n);
    r.N = nl > 1e-8f ? n / nl : n;
    const float3 d = x(edge.y) - x(edge.x);
    const float dn = dot(r.N, d);
    if (std::fabs(dn) < 1e-8f) return r;
    for (uint i = 0; i < count; ++i) {
        const uint3 j = adj_faces[i];
        const float3 m = cross(x(j.y) - x(j.x), x(j.z) - x(j.x));
        const float ml = length(m);
        if (ml <= 1e-8f) continue;
        const float3 M = m / ml;
        const float3 t = cross(r.N, M);
        const float tl = length(t);
        if (tl <= 1e-8f) continue;
        float s = dot(M, d) * dot(r.N, M) - dn;
        const uint k = edge.x == j.x ? 1u : (edge.x == j.y ? 2u : 0u);
        if (edge.y != j[k]) s = -s;
        float3 tp = t / tl;
        if (s < 0.0f) tp = -tp;
        r.T += tp;
        r.R += r.N * (-2.0f * dot(tp, d) / dn);
    }
    return r;
}

// Vector along G of length 0.01 g / sqrt(g^2 + 1) (always below 0.01).
inline float3 icm_limited(const float3 &G) {
    const float g = length(G);
    return G / (g + 1e-10f) * (0.01f * g / std::sqrt(g * g + 1.0f));
}

// Adds to acc a push from the face (x0, x1, x2) towards p of p's distance from the face plus
// 0.001: the whole way to bring p back 1 mm past the face, of which the frame's bound
// (gia_frame_bounded_push) takes what a frame may move. (A push of at most 0.002 per Newton
// iteration made a frame's progress follow the Newton cap: a low cap parted a tangle more
// slowly.) Nothing when p lies on the face (squared distance <= 1e-20) or the distance is
// not finite.
template <typename ClosestWeights>
inline void gia_vertex_push(const float3 &x0, const float3 &x1, const float3 &x2, float3 &acc, const float3 &p,
                            ClosestWeights &&closest_weights) {
    const float3 w = closest_weights(p, x0, x1, x2);
    const float3 m = (p - x0) * w.x + (p - x1) * w.y + (p - x2) * w.z;
    const float q = dot(m, m);
    if (!(q > 1e-20f) || !std::isfinite(q)) return;
    const float r = std::sqrt(q);
    acc += (m / r) * (0.001f + r);
}

// Relative speed (m/s) at which GIA's pushes move an edge point against its face: a frame's
// pushes move each pair by at most this times the frame's time step, counted from the
// positions the frame started from.
inline constexpr float kGiaPushSpeed = 1.6f;

// A GIA push bounded by what is left of its frame's motion. `push` is the iteration's
// push of the edge point against the face, `moved` the motion of the edge point against
// the face point since the frame started (both by the pair's current weights), `budget`
// the frame's motion. The push keeps its line and is shortened to what is left along it;
// past the budget it turns into a pull back to it (a push that stopped at the budget would
// switch pairs on and off from one iteration to the next). So the pushes of one frame add
// up to the budget however many Newton iterations the frame runs, and the solve meets its
// stop test while the pairs still exist. A push of squared length <= 1e-12 or not finite
// is returned as it is (the assembly resets it).
inline float3 gia_frame_bounded_push(const float3 &push, const float3 &moved, float budget) {
    const float q = dot(push, push);
    if (!(q > 1e-12f) || !std::isfinite(q)) return push;
    const float len = std::sqrt(q);
    const float3 dir = push / len;
    const float left = budget - dot(dir, moved);
    return dir * std::fmin(len, left);
}

// ---- Determinism hash -----------------------------------------------------------------------

inline constexpr uint64_t kDetHashSeed = 0x14650fb0739d0383ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline uint64_t fnv1a_bytes(uint64_t h, const void *data, size_t bytes) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < bytes; ++i) {
        h ^= uint64_t(p[i]);
        h *= kFnvPrime;
    }
    return h;
}

// ---- Host spin lock on one word ---------------------------------------------------------------

inline void cpu_pause() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_pause();
#endif
}
inline void lock_word(uint &word) {
    std::atomic_ref<uint> a(word);
    while (a.exchange(1u, std::memory_order_seq_cst) == 1u) {
        cpu_pause();
        while (a.load(std::memory_order_relaxed) != 0u) std::this_thread::yield();
    }
}
inline void unlock_word(uint &word) { std::atomic_ref<uint>(word).store(0u, std::memory_order_release); }

}  // namespace tolv::untangle
