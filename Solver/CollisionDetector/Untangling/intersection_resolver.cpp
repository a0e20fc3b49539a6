/*
 * Detects edges that pass through triangles (EF pairs), has the PRP, ICM or GIA method compute a
 * response, and makes contacts and the solver respect the result. Detection appends pairs on the
 * device; resolve_intersections then takes them to the host, prepares and resolves them, and
 * uploads the pairs with any region labels. The contact pass and the candidate filter use those
 * labels and per-vertex flags, while the step model and the Hessian products use the prepared
 * pairs. Word 1 of the narrow-phase counter is the pair count throughout, and its host copy must
 * be current before these later steps run.
 */
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"

#include <algorithm>
#include <chrono>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_pair_math.h"
#include "Solver/CollisionDetector/Untangling/PRP/driver_steps.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/resize_buffer.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"

namespace tolv {

using CollisionPair::CollisionPairTemplate;
using CollisionPair::EfPair;
using nuvra::compute::device_assert;
namespace un = untangle;

namespace {

template <typename T> using View = nuvra::compute::BufferView<T>;

// Appends one pair and its key when the slot is below the capacity; the counter counts
// every attempt.
inline void append_ef_pair(const CollisionDataGroup &c, uint capacity, uint2 key, const EfPair &pair) {
    // The fetched value is a slot no other invocation gets. Attempts past the end are dropped but
    // still counted: with capacity 100 the 101st attempt gets k = 100, writes nothing and leaves
    // the counter at 101, so a count read back can exceed what is stored.
    const uint k = nuvra::compute::atomic_fetch_add(c.narrow_phase_collision_count[1], 1u);
    if (k < capacity) {
        c.narrow_phase_list_ef_indices[k] = key;
        c.narrow_phase_list_ef[k] = pair;
    }
}

inline uint ef_capacity(const CollisionDataGroup &c) {
    return uint(std::min(c.narrow_phase_list_ef.size(), c.narrow_phase_list_ef_indices.size()));
}

inline bool ids_below(const uint4 &ids, size_t n) {
    return ids.x < n && ids.y < n && ids.z < n && ids.w < n;
}

inline uint4 pair_ids(const CollisionPairTemplate &p) {
    return uint4(p.indices[0] & kPairIndexMask, p.indices[1] & kPairIndexMask, p.indices[2] & kPairIndexMask,
                 p.indices[3] & kPairIndexMask);
}

// Takes the pair out of the solve by zeroing its gradient factor vec2[0] and its Hessian factor
// vec2[1]. The entry stays in the list, so counts, slot numbers and the matching keys remain
// valid.
inline void disable_pair(CollisionPairTemplate &p) {
    p.vec2[1] = 0.0f;
    p.vec2[0] = 0.0f;
}

// Region-pair test over three device region lists.
inline uint classify_region_pair_views(uint type, uint p, uint q, const View<uint> &v, const View<uint> &e,
                                       const View<uint> &f) {
    // The callers act on the result 1 alone, which they take as opposite contour sides. For a VF
    // pair p and q are a vertex and a face id, for an EE pair two edge ids.
    return un::classify_region_pair(type, p, q, v, v.size(), e, e.size(), f, f.size());
}

// Marks of one candidate: bit 31 across contour sides, bit 30 at a flagged vertex.
inline uint candidate_marks(bool opposite, bool flagged) {
    return (opposite ? un::kOppositeRegionMark : 0u) | (flagged ? un::kFlaggedVertexMark : 0u);
}

// Penetration flags: bit 0 a vertex of a contact pair at or inside its thickness (its
// contacts are switched off and it does not bound the step), bit 1 a vertex of an
// edge-face intersection (its contacts are switched off; it still bounds the step, so
// that nothing else passes through where the surfaces cross).
inline constexpr uint kPenetratingFlag = 1u;
inline constexpr uint kIntersectingFlag = 2u;
inline bool flag_set(const View<uint> &flags, uint v, uint bits = kPenetratingFlag | kIntersectingFlag) {
    // An id beyond the buffer counts as unflagged, so an empty view turns the test off instead of
    // reading out of range.
    return v < flags.size() && (flags[v] & bits) != 0u;
}

// Whether both sides of a candidate touch a vertex of an edge-face intersection: the
// primitives of the tangle itself and their one-ring, which a method without contour
// regions (ICM) has to move back through each other.
template <size_t NA, size_t NB>
inline bool within_tangle(const View<uint> &flags, const uint (&a)[NA], const uint (&b)[NB]) {
    bool side_a = false, side_b = false;
    for (uint v : a) side_a = side_a || flag_set(flags, v, kIntersectingFlag);
    for (uint v : b) side_b = side_b || flag_set(flags, v, kIntersectingFlag);
    return side_a && side_b;
}

}  // namespace

// ---- Compilation -----------------------------------------------------------------------------

void IntersectionResolver::compile(AsyncCompiler &compiler) {
    if (!collision_data || !host_collision_data || !untangling_data || !host_untangling_data || !mesh_data ||
        !host_mesh_data || !sim_data || !host_sim_data || !lbvh_face || !lbvh_edge)
        nuvra::log_fatal("IntersectionResolver::compile: the data records are not set");
    // The host assembly adds into per-DOF entries under one lock word each; an affine
    // body of fewer than four vertices has more DOFs than vertices, so the words cover
    // both counts.
    const uint locks = std::max(host_mesh_data->num_verts, host_sim_data->num_dofs);
    std::vector<uint> &words = host_untangling_data->vertex_locks;
    words.resize(locks, 0u);
    std::fill(words.begin(), words.end(), 0u);

    clear_uint_kernel.release();
    clear_uint_kernel = compiler.device.compile([](uint i, View<uint> buffer) { buffer[i] = 0u; });
    compile_ef_pair_shaders(compiler);
    compile_response_shaders(compiler);
    prp_shaders.compile_all(compiler, *mesh_data);
}

// Builds the two kernels that fill the EF list: one tests the broad-phase candidates, the other
// derives pairs from contacts whose two sides practically touch. Both append through
// append_ef_pair, so their pairs share one list and one counter and arrive in no fixed order.
void IntersectionResolver::compile_ef_pair_shaders(AsyncCompiler &compiler) {
    const Device &device = compiler.device;
    detect_ef_pairs_kernel.release();
    detect_ef_pairs_kernel = device.compile([](uint i, CollisionDataGroup c, View<float3> x, View<uint2> edges,
                                               View<uint3> faces, View<VertexProperty> prop, View<float> d_hat,
                                               uint capacity) {
        // A candidate takes two words, the edge and then the face: candidate 3 reads words 6 and
        // 7. Widening to size_t keeps 2 * i + 1 from wrapping for a large i.
        if (2 * size_t(i) + 1 >= c.broad_phase_list_ef.size()) return;
        const uint eid = c.broad_phase_list_ef[2 * i], fid = c.broad_phase_list_ef[2 * i + 1];
        if (eid >= edges.size() || fid >= faces.size()) {
            device_assert(false, "EF candidate {} names edge {} / face {} beyond {} / {}", i, eid, fid, edges.size(),
                          faces.size());
            return;
        }
        const uint2 e = edges[eid];
        const uint3 f = faces[fid];
        const size_t nv = std::min({x.size(), prop.size(), d_hat.size()});
        if (e.x >= nv || e.y >= nv || f.x >= nv || f.y >= nv || f.z >= nv) {
            device_assert(false, "EF candidate {} has a vertex beyond {}", i, nv);
            return;
        }
        EfPair pair;
        if (!un::detect_ef_candidate(
                e, f, [&](uint v) { return x[v]; }, [&](uint v) { return prop[v]; }, [&](uint v) { return d_hat[v]; },
                pair))
            return;
        append_ef_pair(c, std::min(capacity, ef_capacity(c)), uint2(eid, fid), pair);
    });

    convert_touching_contacts_kernel.release();
    convert_touching_contacts_kernel = device.compile([](uint i, CollisionDataGroup c, View<float3> x,
                                                         View<uint2> edges, View<uint3> faces,
                                                         View<uint> vert_adj_edges, View<uint> edge_adj_faces,
                                                         uint contact_capacity, uint capacity, bool later_iteration) {
        // After the first Newton iteration this pass appends behind the first iteration's
        // records (kept for friction with their old weights): only its own pairs are live.
        const uint first = later_iteration && c.saved_narrow_phase_count.size() > 0
                               ? nuvra::compute::atomic_load(c.saved_narrow_phase_count[0])
                               : 0u;
        const uint limit = std::min({nuvra::compute::atomic_load(c.narrow_phase_collision_count[0]), contact_capacity,
                                     uint(c.narrow_phase_list.size()), uint(c.narrow_phase_list_indices.size())});
        // The sum is formed in 64 bits so that it cannot wrap. The dispatch covers an upper bound,
        // so surplus invocations end here: with 80 saved records and a count of 200, invocations 0
        // to 119 handle records 80 to 199 and number 120 returns.
        if (uint64_t(first) + i >= limit) return;
        i += first;
        const CollisionPairTemplate pair = c.narrow_phase_list[i];
        const uint type = collision_pair_type(pair);
        if (type != kPairTypeVF && type != kPairTypeEE) return;
        const uint4 ids = pair_ids(pair);
        if (!ids_below(ids, x.size())) {
            device_assert(false, "Contact pair {} has a vertex beyond {}", i, x.size());
            return;
        }
        const float4 w = collision_pair_weights(pair);
        // The weights of the two sides have opposite signs, so the sum is the vector between the
        // closest points. The limit 1e-10 applies to the squared length, so only pairs closer than
        // 1e-5 are converted.
        const float3 d = x[ids.x] * w.x + x[ids.y] * w.y + x[ids.z] * w.z + x[ids.w] * w.w;
        if (dot(d, d) >= 1e-10f) return;
        const uint cap = std::min(capacity, ef_capacity(c));
        const uint2 prim = c.narrow_phase_list_indices[i];
        if (type == kPairTypeVF) {
            // The vertex touches the face, so each edge at that vertex is taken to meet the face
            // there: four incident edges give four pairs.
            const uint v = ids.x, fid = prim.y;
            uint begin = 0, count = 0;
            if (fid >= faces.size() || !un::csr_range(vert_adj_edges, vert_adj_edges.size(), v, begin, count)) {
                device_assert(false, "Contact pair {}: face {} or vertex {} outside the mesh tables", i, fid, v);
                return;
            }
            const uint3 f = faces[fid];
            for (uint k = 0; k < count; ++k) {
                const uint e = vert_adj_edges[begin + k];
                if (e >= edges.size()) continue;
                const uint2 ev = edges[e];
                // The edge point is the vertex itself, hence weight 1 on the first endpoint if
                // that is v, else 0. The face side uses magnitudes because its contact weights
                // carry the other sign: weights 1, -0.2, -0.3, -0.5 pass on 0.2 and 0.3.
                append_ef_pair(c, cap, uint2(e, fid),
                               un::make_ef_pair(ev.x, ev.y, f.x, f.y, f.z, ev.x == v ? 1.0f : 0.0f, std::fabs(w.y),
                                                std::fabs(w.z)));
            }
            return;
        }
        // Edge-edge: each edge against the triangles of the other that contain it.
        if (prim.x >= edges.size() || prim.y >= edges.size()) {
            device_assert(false, "Contact pair {}: edges {} / {} beyond {}", i, prim.x, prim.y, edges.size());
            return;
        }
        const float2 wA(std::fabs(w.x), std::fabs(w.y)), wB(std::fabs(w.z), std::fabs(w.w));
        auto pass = [&](uint edge_id, uint other_edge, float2 w_edge, float2 w_other) {
            const uint2 a = edges[edge_id], o = edges[other_edge];
            uint begin = 0, count = 0;
            if (!un::csr_range(edge_adj_faces, edge_adj_faces.size(), other_edge, begin, count)) return;
            for (uint k = 0; k < count; ++k) {
                const uint g = edge_adj_faces[begin + k];
                if (g >= faces.size()) continue;
                const uint3 gv = faces[g];
                // A triangle that shares a vertex with the edge always meets it there, which is no
                // crossing, so it is left out.
                if (gv.x == a.x || gv.x == a.y || gv.y == a.x || gv.y == a.y || gv.z == a.x || gv.z == a.y) continue;
                float wt[3];
                uint m = 0;
                // Carries the other edge's weights over to the triangle's own corner order, with
                // zero for the corner off that edge. For o = (7, 9), w_other = (0.25, 0.75) and gv
                // = (9, 4, 7), wt becomes (0.75, 0, 0.25) and m is 2.
                for (uint j = 0; j < 3; ++j) {
                    wt[j] = 0.0f;
                    if (gv[j] == o.x) {
                        wt[j] = w_other.x;
                        ++m;
                    } else if (gv[j] == o.y) {
                        wt[j] = w_other.y;
                        ++m;
                    }
                }
                if (m != 2) continue;
                append_ef_pair(c, cap, uint2(edge_id, g),
                               un::make_ef_pair(a.x, a.y, gv.x, gv.y, gv.z, w_edge.x, wt[0], wt[1]));
            }
        };
        pass(prim.x, prim.y, wA, wB);
        pass(prim.y, prim.x, wB, wA);
    });
}

// Builds the kernels that flag vertices, switch contacts off, mark broad-phase candidates and
// multiply by the edge-face Hessian. Those that switch off flagged contacts or mark candidates
// read what the flagging kernels wrote, so the callers dispatch the flagging first.
void IntersectionResolver::compile_response_shaders(AsyncCompiler &compiler) {
    const Device &device = compiler.device;
    mark_penetrating_vertices_kernel.release();
    mark_penetrating_vertices_kernel = device.compile([](uint i, CollisionDataGroup c, View<float3> x,
                                                         View<float> thickness) {
        if (i >= c.narrow_phase_list.size()) return;
        const CollisionPairTemplate pair = c.narrow_phase_list[i];
        const uint4 u = pair_ids(pair);
        const size_t nv = std::min({x.size(), thickness.size(), c.penetrating_vertex_flags.size()});
        if (!ids_below(u, nv)) {
            device_assert(false, "Contact pair {} has a vertex beyond {}", i, nv);
            return;
        }
        const float4 w = collision_pair_weights(pair);
        const float3 d = x[u.x] * w.x + x[u.y] * w.y + x[u.z] * w.z + x[u.w] * w.w;
        // In both layouts (a vertex and three face corners, or two ends for each of two edges) u.x
        // lies on one side and u.z on the other, so this adds one thickness from each side.
        const float h = thickness[u.x] + thickness[u.z];
        // With 0.001 per side, h is 0.002 and the pair is flagged when the squared distance is
        // below 4e-6 + 1e-10. The small term keeps touching pairs flagged when the thickness is
        // zero. The plain store replaces the whole word, so this kernel has to run before the one
        // that adds kIntersectingFlag.
        if (dot(d, d) < h * h + 1e-10f)
            for (uint k = 0; k < 4; ++k) c.penetrating_vertex_flags[u[k]] = kPenetratingFlag;
    });

    // The five vertices of every edge-face intersection: contacts between primitives that
    // already cross must not hold them where they are (with a thin or zero thickness the
    // distance test above finds few of them).
    mark_intersecting_vertices_kernel.release();
    mark_intersecting_vertices_kernel = device.compile([](uint i, CollisionDataGroup c) {
        if (i >= c.narrow_phase_list_ef.size()) return;
        const EfPair pair = c.narrow_phase_list_ef[i];
        const size_t nv = c.penetrating_vertex_flags.size();
        // Neighbouring intersections can share vertices, so the bit is added atomically, which
        // also keeps a kPenetratingFlag already set. Ids beyond the flag buffer are passed over.
        for (uint k = 0; k < 5; ++k) {
            const uint v = un::ef_id(pair, k);
            if (v < nv) nuvra::compute::atomic_fetch_or(c.penetrating_vertex_flags[v], kIntersectingFlag);
        }
    });

    disable_flagged_contacts_kernel.release();
    disable_flagged_contacts_kernel = device.compile([](uint i, CollisionDataGroup c) {
        if (i >= c.narrow_phase_list.size()) return;
        CollisionPairTemplate pair = c.narrow_phase_list[i];
        const uint4 u = pair_ids(pair);
        bool hit = false;
        // Either flag is enough here, and a single flagged vertex among the four switches the
        // whole contact off, even if its own weight is zero.
        for (uint k = 0; k < 4; ++k) hit = hit || flag_set(c.penetrating_vertex_flags, u[k]);
        if (hit) {
            disable_pair(pair);
            c.narrow_phase_list[i] = pair;
        }
    });

    // Repulsion between surfaces on opposite sides of a contour would hold the crossing in place,
    // so those contacts are switched off; any result other than 1 leaves the pair as it was. The
    // key in prims must sit in the same slot as its pair.
    disable_opposite_region_contacts_kernel.release();
    disable_opposite_region_contacts_kernel = device.compile([](uint i, View<CollisionPairTemplate> pairs,
                                                                View<uint2> prims, View<uint> v, View<uint> e,
                                                                View<uint> f) {
        if (i >= pairs.size() || i >= prims.size()) return;
        CollisionPairTemplate pair = pairs[i];
        const uint2 pq = prims[i];
        if (classify_region_pair_views(collision_pair_type(pair), pq.x, pq.y, v, e, f) == 1u) {
            disable_pair(pair);
            pairs[i] = pair;
        }
    });

    // Marks a vertex-face candidate in place instead of removing it, so the list keeps its length
    // and order. Each candidate must arrive unmarked: on a second pass the marked face id would
    // lie beyond the face table and trip the assertion.
    filter_vf_candidates_kernel.release();
    filter_vf_candidates_kernel = device.compile([](uint i, View<uint> list, View<uint> flags, View<uint> rv,
                                                    View<uint> re, View<uint> rf, View<uint3> faces, uint offset,
                                                    bool tangle) {
        const size_t j = size_t(i) + offset;
        if (2 * j + 1 >= list.size()) return;
        const uint v = list[2 * j], fid = list[2 * j + 1];
        if (fid >= faces.size()) {
            device_assert(false, "VF candidate {} names face {} beyond {}", j, fid, faces.size());
            return;
        }
        const uint3 f = faces[fid];
        // Only the penetration bit counts here. Testing kIntersectingFlag as well would mark
        // candidates at every crossing, although those vertices still have to bound the step.
        const uint b = kPenetratingFlag;
        const bool flagged =
            flag_set(flags, v, b) || flag_set(flags, f.x, b) || flag_set(flags, f.y, b) || flag_set(flags, f.z, b);
        const bool opposite = classify_region_pair_views(kPairTypeVF, v, fid, rv, re, rf) == 1u ||
                              (tangle && within_tangle(flags, {v}, {f.x, f.y, f.z}));
        if (!flagged && !opposite) return;
        const uint marks = candidate_marks(opposite, flagged);
        // Both words get the same marks, so both must be masked before they are used as ids. For v
        // = 5 and fid = 12 with only a flagged vertex, the words become 0x40000005 and 0x4000000C.
        list[2 * j] = v | marks;
        list[2 * j + 1] = fid | marks;
    });

    filter_ee_candidates_kernel.release();
    filter_ee_candidates_kernel = device.compile([](uint i, View<uint> list, View<uint> flags, View<uint> rv,
                                                    View<uint> re, View<uint> rf, View<uint2> edges, uint offset,
                                                    bool tangle) {
        const size_t j = size_t(i) + offset;
        if (2 * j + 1 >= list.size()) return;
        const uint a = list[2 * j], b = list[2 * j + 1];
        if (a >= edges.size() || b >= edges.size()) {
            device_assert(false, "EE candidate {} names edges {} / {} beyond {}", j, a, b, edges.size());
            return;
        }
        const uint2 ea = edges[a], eb = edges[b];
        const bool flagged =
            flag_set(flags, ea.x, kPenetratingFlag) || flag_set(flags, ea.y, kPenetratingFlag) ||
            flag_set(flags, eb.x, kPenetratingFlag) || flag_set(flags, eb.y, kPenetratingFlag);
        // In tangle mode a candidate also counts as opposite when each edge has at least one end
        // in an intersection, so ICM gets its marks without region labels.
        const bool opposite = classify_region_pair_views(kPairTypeEE, a, b, rv, re, rf) == 1u ||
                              (tangle && within_tangle(flags, {ea.x, ea.y}, {eb.x, eb.y}));
        if (!flagged && !opposite) return;
        const uint marks = candidate_marks(opposite, flagged);
        list[2 * j] = a | marks;
        list[2 * j + 1] = b | marks;
    });

    // Adds one pair's Hessian product with x to y. Since y is accumulated, it must already hold
    // zero or the other terms; x must be a different buffer, because other invocations change y
    // while this one reads x.
    intersection_hessian_product_kernel.release();
    intersection_hessian_product_kernel = device.compile([](uint p, CollisionDataGroup c,
                                                            View<VertexToDofMap> vert_to_dof, View<float3> rest,
                                                            uint num_dofs, View<float3> x, View<float3> y) {
        if (p >= c.narrow_phase_list_ef.size()) return;
        const EfPair pair = c.narrow_phase_list_ef[p];
        const float k = pair.stiff;
        if (k == 0.0f) return;
        un::DofEntry entries[un::kMaxEfDofEntries];
        const uint dofs = std::min<uint>(num_dofs, uint(std::min(x.size(), y.size())));
        // A vertex may depend on several DOFs, so the pair's five vertices expand into a list of
        // DOFs with coefficients, bounded by kMaxEfDofEntries. A count of zero reports an id
        // outside the limits passed in.
        const uint count = un::ef_pair_dof_entries(
            pair, uint(std::min(vert_to_dof.size(), rest.size())), dofs, [&](uint v) { return vert_to_dof[v]; },
            [&](uint v) { return rest[v]; }, entries);
        if (count == 0) {
            device_assert(false, "EF pair {} names a vertex or DOF outside the maps", p);
            return;
        }
        float3 acc[un::kMaxEfDofEntries];
        un::ef_offdiag_product(entries, count, un::ef_response_direction(pair), k, [&](uint d) { return x[d]; }, acc);
        // Pairs that share a DOF can run at the same time, so each component is added atomically.
        for (uint e = 0; e < count; ++e)
            for (uint comp = 0; comp < 3; ++comp)
                nuvra::compute::atomic_fetch_add(y[entries[e].dof][comp], acc[e][comp]);
    });
}

// ---- Detection --------------------------------------------------------------------------------

uint IntersectionResolver::host_ef_pair_count() const {
    // Word 1 counts edge-face pairs, word 0 contacts. Until the counter has two words the result
    // is zero, which the callers treat as nothing to resolve.
    const std::vector<uint> &counts = host_collision_data->narrow_phase_collision_count;
    return counts.size() >= 2 ? counts[1] : 0u;
}

// Queues two passes: the direct test of the broad-phase candidates, then the conversion of
// touching contacts. The host copy of the broad-phase counts must be current, because it sets the
// dispatch sizes, and the contact list has to be filled on the device beforehand, because the
// second pass reads it.
void IntersectionResolver::device_detect_ef_pairs(Stream &stream, View<float3> x, View<uint2> edges,
                                                  View<uint3> faces, View<VertexProperty> vert_property,
                                                  View<float> d_hat) {
    CollisionData<nuvra::compute::Buffer> &c = *collision_data;
    const CollisionDataGroup group = bind_collision_data_expr(c);
    // The flagging kernels set words only for the vertices they meet, so flags of an earlier
    // detection have to be cleared here.
    stream << clear_uint_kernel(c.vert_collision_work.view()).dispatch(uint(c.vert_collision_work.size()));

    const std::vector<uint> &bp = host_collision_data->broad_phase_collision_count;
    const uint stored_ef = uint(c.broad_phase_list_ef.size() / 2);
    // Word 4 holds the number of edge-face candidates. The list stores two words for each, so a
    // list of 1000 words caps the dispatch at 500.
    const uint n_ef = bp.size() > 4 ? std::min(bp[4], stored_ef) : 0u;
    const uint capacity = uint(c.narrow_phase_list_ef.size());
    if (n_ef > 0)
        stream << detect_ef_pairs_kernel(group, x, edges, faces, vert_property, d_hat, capacity).dispatch(n_ef);

    if (get_scene_params().ignore_near_zero_dist_pairs) return;
    // Every candidate of this pass appends at most one contact pair: words 2 + 3 bound
    // the pairs of the pass, which start behind the first iteration's records.
    const uint contact_capacity = uint(c.narrow_phase_list.size());
    const uint64_t bound = bp.size() > 3 ? uint64_t(bp[2]) + bp[3] : 0u;
    // The kernel reads the real contact count on the device, so the dispatch only needs a bound
    // and the excess invocations return. With 300 VF and 500 EE candidates and a capacity of 600,
    // n is 600.
    const uint n = uint(std::min<uint64_t>(bound, contact_capacity));
    if (n == 0) return;
    const bool later_iteration = get_scene_params().current_nonlinear_iter != 0;
    stream << convert_touching_contacts_kernel(group, x, edges, faces, mesh_data->vert_adj_edges.view(),
                                               mesh_data->edge_adj_faces_csr.view(), contact_capacity, capacity,
                                               later_iteration)
                  .dispatch(n);
}

// ---- Resolution entry --------------------------------------------------------------------------

void record_input_ef_pair_count(const uint &count) {
    SceneParams &params = get_scene_params();
    if (params.prp_debug || params.collect_iteration_debug)
        params.uint_stats["intersection_resolver_input_ef_pair_count"] = count;
}

// Splits n items into dispatches of at most kDispatchChunk and passes each its size and start: n =
// kDispatchChunk + 5 gives f(kDispatchChunk, 0) and f(5, kDispatchChunk), while n = 0 gives no
// call. The 64-bit offset keeps the last step past n from wrapping, which would restart the loop.
void dispatch_in_chunks(const std::function<void(uint, uint)> &f, uint n) {
    for (uint64_t offset = 0; offset < n; offset += un::kDispatchChunk)
        f(uint(std::min<uint64_t>(n - offset, un::kDispatchChunk)), uint(offset));
}

// Empties what the previous resolution left on the host. Other methods draw conclusions from these
// sizes: an empty vertex region list means no labels for this iteration, and the number of target
// point pairs says how many response pairs the contact list holds. It must therefore run even when
// no pair was found.
void IntersectionResolver::reset_untangling_outputs() {
    UntanglingData<std::vector> &u = *host_untangling_data;
    if (!u.contour_count.empty()) u.contour_count[0] = 0;
    for (auto &list : u.intersection_contours) std::vector<uint>().swap(list);
    u.intersection_contours.clear();
    u.contour_records.clear();
    u.target_point_template_pairs.clear();
    u.target_point_template_pairs_indices.clear();
    u.vert_region_indices_csr.clear();
    u.edge_region_indices_csr.clear();
    u.face_region_indices_csr.clear();
}

// Runs one resolution, after the narrow-phase counts have reached the host: reset, download,
// prepare, resolve by one method, upload. With no pairs it returns early and uploads nothing, so
// later stages have to go by the host count.
void IntersectionResolver::resolve_intersections(Device &device, Stream &stream) {
    Initializer::ensure_untangling_data(*host_untangling_data, *untangling_data, device, host_mesh_data->num_verts,
                                        host_mesh_data->num_faces, host_mesh_data->num_edges);
    SceneParams &params = get_scene_params();
    params.validate_untangling_config();
    uint n = host_ef_pair_count();
    if (params.current_nonlinear_iter == 0) {
        // Taken in the first iteration only, so later iterations can still see the count and, for
        // GIA, the positions they started from.
        frame_start_ef_pair_count = n;
        if (params.prp_debug || params.collect_iteration_debug) params.uint_stats["frame_start_ef_pair_count"] = n;
        if (params.use_untangling_GIA) frame_start_positions = host_sim_data->x_iter;
    }
    record_input_ef_pair_count(n);
    if (n != 0) nuvra::log_info("Intersection pairs count: {}", n);
    reset_untangling_outputs();
    // Without pairs the PRP pass statistics describe this detection too: no pairs, no
    // contours (they are written by the passes only).
    auto no_pairs_left = [&] {
        if (params.use_untangling_PRP) record_prp_pass_counts(*host_mesh_data, 0, 0, 0, 0);
    };
    if (n == 0) return no_pairs_left();

    download_ef_pairs(stream);
    prepare_ef_pairs(device, stream);
    // Preparation can change the number of pairs, so the count is read again; the earlier value
    // need not match the prepared lists.
    n = host_ef_pair_count();
    if (n == 0) {
        record_input_ef_pair_count(0);
        return no_pairs_left();
    }

    // At most one method runs, tested in the order PRP, ICM, GIA; with none of them the prepared
    // pairs are uploaded as they are. PRP also replaces the raw count recorded above by the
    // prepared one.
    if (params.use_untangling_PRP) {
        if (params.use_gpu_untangling) device_untangling(device, stream);
        else host_untangling(device, stream);
        record_input_ef_pair_count(n);
    } else if (params.use_untangling_ICM) {
        build_intersection_contours(*host_untangling_data, *host_collision_data);
        compute_icm_response();
    } else if (params.use_untangling_GIA) {
        build_intersection_contours(*host_untangling_data, *host_collision_data);
        classify_contour_types();
        gia_contour_parallel_step();
        build_region_pairs();
        if (params.GIA_use_EF_response) compute_gia_ef_response();
    }

    // Region lists (the face list only together with the edge list).
    UntanglingData<std::vector> &hu = *host_untangling_data;
    UntanglingData<nuvra::compute::Buffer> &du = *untangling_data;
    if (!hu.vert_region_indices_csr.empty()) {
        resize_buffer(device, du.vert_region_indices_csr, hu.vert_region_indices_csr.size(), "vert_region_indices_csr");
        stream << du.vert_region_indices_csr.view(0, hu.vert_region_indices_csr.size())
                      .copy_from(hu.vert_region_indices_csr.data());
    }
    if (!hu.edge_region_indices_csr.empty()) {
        resize_buffer(device, du.edge_region_indices_csr, hu.edge_region_indices_csr.size(), "edge_region_indices_csr");
        resize_buffer(device, du.face_region_indices_csr, hu.face_region_indices_csr.size(), "face_region_indices_csr");
        stream << du.edge_region_indices_csr.view(0, hu.edge_region_indices_csr.size())
                      .copy_from(hu.edge_region_indices_csr.data());
        if (!hu.face_region_indices_csr.empty())
            stream << du.face_region_indices_csr.view(0, hu.face_region_indices_csr.size())
                          .copy_from(hu.face_region_indices_csr.data());
    }

    // The pairs with their responses back to the device (the keys went with the prepared list).
    CollisionData<nuvra::compute::Buffer> &dc = *collision_data;
    CollisionData<std::vector> &hc = *host_collision_data;
    // The copy below takes n pairs, so a shorter host list would be read past its end.
    if (hc.narrow_phase_list_ef.size() < n || hc.narrow_phase_list_ef_indices.size() < n)
        nuvra::log_error_and_throw("Prepared EF list holds {} pairs and {} keys, fewer than its count {}",
                         hc.narrow_phase_list_ef.size(), hc.narrow_phase_list_ef_indices.size(), n);
    resize_buffer(device, dc.narrow_phase_list_ef, n, "narrow_phase_list_ef region property");
    // Only word 1 is written: the pair count follows the prepared list, while the contact count in
    // word 0 stays as the device has it.
    stream << dc.narrow_phase_collision_count.view(1, 1).copy_from(&hc.narrow_phase_collision_count[1]);
    stream << dc.narrow_phase_list_ef.view(0, n).copy_from(hc.narrow_phase_list_ef.data());
}

namespace {
// With prp_debug: the milliseconds since t0 as "untangling_total_time".
void record_untangling_time(std::chrono::steady_clock::time_point t0) {
    SceneParams &params = get_scene_params();
    if (!params.prp_debug) return;
    // The factor 1e-6 below turns nanoseconds into milliseconds, so 2,500,000 ns is stored as 2.5.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    params.float_stats["untangling_total_time"] = float(double(ns) * 1e-6);
}
}  // namespace

void IntersectionResolver::host_untangling(Device &device, Stream &stream) {
    const auto t0 = std::chrono::steady_clock::now();
    host_resolve_intersections_PRP(device, stream, *collision_data, *host_collision_data, *host_untangling_data,
                                   *host_mesh_data, *host_sim_data);
    record_untangling_time(t0);
}

// Unlike the host variant, this one also needs the device mesh and simulation records, both trees
// and the PRP kernels, so compile must have run.
void IntersectionResolver::device_untangling(Device &device, Stream &stream) {
    const auto t0 = std::chrono::steady_clock::now();
    device_resolve_intersections_PRP(device, stream, *collision_data, *host_collision_data, *untangling_data,
                                     *host_untangling_data, *mesh_data, *host_mesh_data, *sim_data, *host_sim_data,
                                     *lbvh_face, *lbvh_edge, prp_shaders);
    record_untangling_time(t0);
}

// ---- Response pairs and candidate filter -------------------------------------------------------

void IntersectionResolver::device_process_response_pairs(Stream &stream) {
    const std::vector<uint> &counts = host_collision_data->narrow_phase_collision_count;
    const uint n = counts.size() > 0 ? counts[0] : 0u, e = counts.size() > 1 ? counts[1] : 0u;
    const uint m = uint(host_untangling_data->target_point_template_pairs.size());
    // Without this stop n - m would wrap around to a huge unsigned count. With n = 500 and m = 20
    // the kernels get slots 0 to 479.
    if (n < m) nuvra::log_fatal("PRP response pair count {} exceeds narrow-phase pair count {}.", m, n);
    if (n == m || e == 0) return;
    CollisionData<nuvra::compute::Buffer> &c = *collision_data;
    const uint count = uint(std::min<size_t>(n - m, c.narrow_phase_list.size()));
    const CollisionDataGroup group = bind_collision_data_expr(c);
    stream << mark_penetrating_vertices_kernel(group, sim_data->x_iter.view(), sim_data->vert_thickness.view())
                  .dispatch(count);
    stream << mark_intersecting_vertices_kernel(group).dispatch(
        uint(std::min<size_t>(e, collision_data->narrow_phase_list_ef.size())));
    stream << disable_flagged_contacts_kernel(group).dispatch(count);
    if (!host_untangling_data->vert_region_indices_csr.empty() && get_scene_params().use_untangling) {
        const UntanglingData<nuvra::compute::Buffer> &u = *untangling_data;
        stream << disable_opposite_region_contacts_kernel(c.narrow_phase_list.view(), c.narrow_phase_list_indices.view(),
                                                          u.vert_region_indices_csr.view(),
                                                          u.edge_region_indices_csr.view(),
                                                          u.face_region_indices_csr.view())
                      .dispatch(count);
    }
}

// Flags the vertices of the intersections, then marks candidates that cross contour sides or, with
// ICM, lie within the tangle. It relies on resolve_intersections having uploaded the pairs and
// labels, and on candidate lists that are still unmarked.
void IntersectionResolver::filter_broad_phase_pairs(Stream &stream) {
    const uint ef = host_ef_pair_count();
    const bool regions = !host_untangling_data->vert_region_indices_csr.empty();
    const bool tangle = leaves_out_tangle_candidates();
    if (ef == 0) return;
    CollisionData<nuvra::compute::Buffer> &c = *collision_data;
    // The vertices of the intersections (also marked by the contact stage when it has
    // pairs; marking twice changes nothing): the tangle test below and the swept bound's
    // float floor read them.
    stream << mark_intersecting_vertices_kernel(bind_collision_data_expr(c))
                  .dispatch(uint(std::min<size_t>(ef, c.narrow_phase_list_ef.size())));
    if (!regions && !tangle) return;
    const UntanglingData<nuvra::compute::Buffer> &u = *untangling_data;
    const std::vector<uint> &bp = host_collision_data->broad_phase_collision_count;
    const uint n_vf = bp.size() > 2 ? std::min<uint>(bp[2], uint(c.broad_phase_list_vf.size() / 2)) : 0u;
    const uint n_ee = bp.size() > 3 ? std::min<uint>(bp[3], uint(c.broad_phase_list_ee.size() / 2)) : 0u;
    const View<uint> flags = c.vert_collision_work.view();
    // The device region lists hold this iteration's labels only when the host lists do.
    const View<uint> rv = regions ? u.vert_region_indices_csr.view() : View<uint>{};
    const View<uint> re = regions ? u.edge_region_indices_csr.view() : View<uint>{};
    const View<uint> rf = regions ? u.face_region_indices_csr.view() : View<uint>{};
    if (n_vf != 0)
        dispatch_in_chunks(
            [&](uint count, uint offset) {
                stream << filter_vf_candidates_kernel(c.broad_phase_list_vf.view(), flags, rv, re, rf,
                                                      mesh_data->sa_faces.view(), offset, tangle)
                              .dispatch(count);
            },
            n_vf);
    if (n_ee != 0)
        dispatch_in_chunks(
            [&](uint count, uint offset) {
                stream << filter_ee_candidates_kernel(c.broad_phase_list_ee.view(), flags, rv, re, rf,
                                                      mesh_data->sa_edges.view(), offset, tangle)
                              .dispatch(count);
            },
            n_ee);
}

// ---- Intersection Hessian product --------------------------------------------------------------

namespace {
// Decides whether edge-face penalties take part in the linear system. PRP is absent because its
// responses are contact-layout pairs. The products and the step model share this test; if they
// differed, slope and curvature would describe another system than the one multiplied.
bool intersection_product_gate() {
    const SceneParams &p = get_scene_params();
    return p.use_untangling_ICM || (p.use_untangling_GIA && p.GIA_use_EF_response);
}
}  // namespace

bool IntersectionResolver::leaves_out_tangle_candidates() const {
    const SceneParams &p = get_scene_params();
    return p.use_untangling && p.use_untangling_ICM && host_ef_pair_count() != 0;
}

// Sums the slope and curvature of the untangling terms along a step. Edge-face pairs act on DOFs
// and use q_direction, response pairs act on vertices and use x_direction, so both must describe
// the same step.
UntanglingStepModel IntersectionResolver::step_model(const std::vector<float3> &q_direction,
                                                     const std::vector<float3> &x_direction) const {
    UntanglingStepModel model;
    const SceneParams &params = get_scene_params();
    if (!params.use_untangling) return model;
    // Edge-face penalties (ICM, GIA): gradient sign k b_e G, Hessian k (b b^T) (x) (n n^T).
    if (intersection_product_gate()) {
        const float sign = params.use_untangling_ICM ? 1.0f : -1.0f;
        const std::vector<EfPair> &pairs = host_collision_data->narrow_phase_list_ef;
        const uint n = std::min<uint>(host_ef_pair_count(), uint(pairs.size()));
        const SimulationData<std::vector> &sim = *host_sim_data;
        const uint num_dofs = uint(std::min(size_t(sim.num_dofs), q_direction.size()));
        const uint num_verts = uint(std::min(sim.vert_to_dof.size(), sim.x_local_rest.size()));
        for (uint i = 0; i < n; ++i) {
            const EfPair &pair = pairs[i];
            if (pair.stiff == 0.0f) continue;
            un::DofEntry entries[un::kMaxEfDofEntries];
            // A vertex or DOF outside the limits gives a count of zero, so such a pair adds
            // nothing here, whereas the products report it as an error.
            const uint count = un::ef_pair_dof_entries(
                pair, num_verts, num_dofs, [&](uint v) { return sim.vert_to_dof[v]; },
                [&](uint v) { return sim.x_local_rest[v]; }, entries);
            const float3 G = un::ef_gradient(pair), nrm = un::ef_response_direction(pair);
            // Projects the step on G for the slope and on the response direction for the
            // curvature. With stiffness 4, along_g = 0.5 and along_n = 0.25, the pair adds 0.25 to
            // the curvature and +2 to the slope under ICM, or -2 under GIA.
            double along_g = 0.0, along_n = 0.0;
            for (uint e = 0; e < count; ++e) {
                along_g += double(entries[e].coefficient) * double(dot(G, q_direction[entries[e].dof]));
                along_n += double(entries[e].coefficient) * double(dot(nrm, q_direction[entries[e].dof]));
            }
            model.slope += double(sign) * double(pair.stiff) * along_g;
            model.curvature += double(pair.stiff) * along_n * along_n;
        }
    }
    // PRP responses: contact-layout pairs with gradient k1 n and Hessian k2 n n^T along
    // their distance vector sum_k w_k x_k.
    const std::vector<CollisionPair::CollisionPairTemplate> &responses = host_untangling_data->target_point_template_pairs;
    model.response_pairs = uint(responses.size());
    for (const CollisionPair::CollisionPairTemplate &pair : responses) {
        const float4 w = collision_pair_weights(pair);
        const uint4 v = contact_pair_vertices(pair);
        // Collects how far the pair's distance vector moves under the step. If its component s
        // along vec1 is 0.5, then vec2[0] = 2 and vec2[1] = 10 add 1 to the slope and 2.5 to the
        // curvature.
        float3 dm(0.0f);
        for (uint k = 0; k < 4; ++k)
            if (w[k] != 0.0f && v[k] < x_direction.size()) dm += w[k] * x_direction[v[k]];
        const double s = double(dot(float3(pair.vec1[0], pair.vec1[1], pair.vec1[2]), dm));
        model.slope += double(pair.vec2[0]) * s;
        model.curvature += double(pair.vec2[1]) * s * s;
    }
    return model;
}

void IntersectionResolver::host_intersection_hessian_product(const std::vector<float3> &x, std::vector<float3> &y) {
    if (!intersection_product_gate()) return;
    host_intersection_hessian_product_parallel(x, y);
}

// Does the work without asking the gate, so a direct caller has to decide whether the pairs belong
// in the system. x is read without a lock while y is written, so they must be separate vectors.
void IntersectionResolver::host_intersection_hessian_product_parallel(const std::vector<float3> &x,
                                                                      std::vector<float3> &y) {
    const std::vector<EfPair> &pairs = host_collision_data->narrow_phase_list_ef;
    const uint n = std::min<uint>(host_ef_pair_count(), uint(pairs.size()));
    if (n == 0) return;
    const SimulationData<std::vector> &sim = *host_sim_data;
    const uint num_dofs = uint(std::min({size_t(sim.num_dofs), x.size(), y.size()}));
    std::vector<uint> &locks = host_untangling_data->vertex_locks;
    // The loop indexes the lock words by DOF, so too few of them would mean locking past the end.
    if (locks.size() < num_dofs) nuvra::log_error_and_throw("{} lock words for {} DOFs", locks.size(), num_dofs);
    const uint num_verts = uint(std::min(sim.vert_to_dof.size(), sim.x_local_rest.size()));
    parallel_for(0, n, 256, [&](uint p) {
        const EfPair &pair = pairs[p];
        if (pair.stiff == 0.0f) return;
        un::DofEntry entries[un::kMaxEfDofEntries];
        const uint count = un::ef_pair_dof_entries(
            pair, num_verts, num_dofs, [&](uint v) { return sim.vert_to_dof[v]; },
            [&](uint v) { return sim.x_local_rest[v]; }, entries);
        if (count == 0) nuvra::log_error_and_throw("EF pair {} names a vertex or DOF outside the maps", p);
        // The whole product is formed before a lock is taken, and each lock covers one addition. A
        // thread holds one lock at a time, so two pairs that share several DOFs cannot block each
        // other for good.
        float3 acc[un::kMaxEfDofEntries];
        un::ef_offdiag_product(entries, count, un::ef_response_direction(pair), pair.stiff,
                               [&](uint d) { return x[d]; }, acc);
        for (uint e = 0; e < count; ++e) {
            const uint d = entries[e].dof;
            un::lock_word(locks[d]);
            y[d] += acc[e];
            un::unlock_word(locks[d]);
        }
    });
}

void IntersectionResolver::device_intersection_hessian_product(Stream &stream, View<float3> x, View<float3> y) {
    if (!intersection_product_gate()) return;
    device_dispatch_intersection_hessian_product(stream, x, y);
}

// Ungated like the host's parallel version. The kernel limits the DOFs again by the sizes of x and
// y, so with shorter views a pair fails its range check instead of writing outside them.
void IntersectionResolver::device_dispatch_intersection_hessian_product(Stream &stream, View<float3> x,
                                                                        View<float3> y) {
    const uint n = std::min<uint>(host_ef_pair_count(), uint(collision_data->narrow_phase_list_ef.size()));
    if (n == 0) return;
    stream << intersection_hessian_product_kernel(bind_collision_data_expr(*collision_data), sim_data->vert_to_dof.view(),
                                                  sim_data->x_local_rest.view(), host_sim_data->num_dofs, x, y)
                  .dispatch(n);
}

// Draws on host records alone, so the curves show the last resolution; when that found no pairs,
// reset_untangling_outputs has left the contour lists empty.
void IntersectionResolver::get_visualize_curves(std::vector<float3> &points, std::vector<uint2> &segments,
                                                std::vector<float3> &colors) const {
    compute_visualize_curves(points, segments, colors, *host_untangling_data, *host_collision_data, *host_sim_data);
}

}  // namespace tolv
