// Continuous collision queries of the line search: one kernel thread per vertex-face or
// edge-edge candidate of the swept broad phase lowers the step bound; and the host
// reports that test every combination of two element lists without a broad phase.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::Stream;

// Lowers the bound of one pair side: for each vertex the entry of the DOF that moves it
// (its own for a cloth vertex, the body's first DOF for a vertex of an affine body).
template <size_t N> void lower_side_toi(const CcdQueryArgs &a, const uint (&verts)[N], float r) {
    // Many candidate threads can reach the same entry at once, and vertices of one affine body
    // share an entry, so the update is an atomic minimum. Repeating it with the same r changes
    // nothing, and the result does not depend on thread order.
    for (uint v : verts) nuvra::compute::atomic_fetch_min(a.toi[a.vert_to_dof[v].dof()], r);
}

// The common tail of both query kernels: the bound of candidate p from its CCD result.
template <typename Eval, typename Lower, typename Quad>
void ccd_query_thread(uint i, const CcdQueryArgs &a, bool vf, Eval &&eval, Lower &&lower, Quad &&quad) {
    // i restarts at 0 in each chunk. Thread 5 of a chunk with offset 1000 handles candidate 1005,
    // whose two words are 2010 and 2011.
    const uint p = i + a.offset;
    const uint w0 = a.candidates[2 * p], w1 = a.candidates[2 * p + 1];
    // A filter mark on either word drops the candidate before any evaluation, so it is neither
    // counted, recorded nor marked below.
    if ((w0 | w1) & kCandidateFilterMarks) return;
    uint2 verts;
    // The mark bits are masked off because eval uses the words as element indices. verts has no
    // value before this call, so eval has to fill it for the fixup counters that follow.
    const AccdResult r0 = eval(w0 & kCandidateIndexMask, w1 & kCandidateIndexMask, verts);
    uint fixup;
    const float r = conservative_ccd_bound(r0, fixup);
    if (fixup != kNoFixup) count_ccd_fixup(a.fixups, fixup, verts);
    if (ccd_pass_limit_inside_thickness(r0)) count_ccd_fixup(a.fixups, kFixupCcdInsideThickness, verts);
    // Recorded ahead of the early return below, so a pair in the band is kept even when its bound
    // leaves the whole step free.
    if (r0.in_band) record_band_pair(a.band, vf, quad(w0 & kCandidateIndexMask, w1 & kCandidateIndexMask));
    // A bound of exactly 1 does not shorten the step. Nothing is lowered, and the candidate keeps
    // its words without the restrict mark.
    if (r == 1.0f) return;
    // In global mode all candidates lower the single entry 0. Otherwise only the entries of DOFs
    // that move this pair are lowered, and the rest of the scene keeps its own bounds.
    if (a.use_global_ccd) nuvra::compute::atomic_fetch_min(a.toi[0], r);
    else lower(w0 & kCandidateIndexMask, w1 & kCandidateIndexMask, r);
    // The mark is added to the unmasked words, so the index and the other bits survive. Each
    // thread owns the two words of its candidate, which is why plain stores are enough here.
    a.candidates[2 * p] = w0 | kCandidateRestrictMark;
    a.candidates[2 * p + 1] = w1 | kCandidateRestrictMark;
}

// A count array that is too short, or still empty, reads as zero, which makes the callers skip
// their work instead of reading past the end.
uint word_or_zero(const std::vector<uint> &v, size_t i) { return i < v.size() ? v[i] : 0u; }

// The resolver's vertex flags of this iteration while it has edge-face pairs: the pairs at
// flagged vertices are swept without the float floor.
nuvra::compute::BufferView<uint> resolver_flags(const CollisionData<nuvra::compute::Buffer> &c,
                                                const CollisionData<std::vector> &h) {
    // The empty view takes the place of the flags when untangling is off or word 1 counts no
    // pairs. The count comes from the host copy, so it must be current when a query is recorded.
    if (!get_scene_params().use_untangling || word_or_zero(h.narrow_phase_collision_count, 1) == 0) return {};
    return c.vert_collision_work.view();
}

}  // namespace

// Must run before the queries: it creates the kernels they dispatch as well as the fixup and band
// buffers they bind.
void NarrowPhasesDetector::compile_ccd_query(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;
    // 1 is the neutral value for step bounds, since the query kernels only ever take minima
    // against it.
    fill_one_kernel = device.compile([](uint i, View<float> v) { v[i] = 1.0f; });
    fill_zero_uint_kernel = device.compile([](uint i, View<uint> v) { v[i] = 0u; });
    fill_zero_kernel = device.compile([](uint i, View<float> v) { v[i] = 0.0f; });
    // Clears bit 6 and keeps the other bits: 0x7F becomes 0x3F.
    vertex_property_pass_kernel =
        device.compile([](uint i, View<VertexProperty> p) { p[i].value = p[i].value & ~(1u << 6); });
    // The shared thread body is specialised by three callables: the CCD evaluation, the lowering
    // of both sides, and the four vertices for the band record. The first candidate word is the
    // vertex and the second the face.
    vf_ccd_query_kernel = device.compile([](uint i, CcdQueryArgs a) {
        ccd_query_thread(
            i, a, true, [&](uint v, uint f, uint2 &verts) { return vf_ccd_candidate_toi(a.in, v, f, verts); },
            [&](uint v, uint fid, float r) {
                const uint3 f = a.in.faces[fid];
                // Both sides get the same r, because the bound was computed with the vertex and
                // the face moving together.
                lower_side_toi(a, {v}, r);
                lower_side_toi(a, {f.x, f.y, f.z}, r);
            },
            [&](uint v, uint fid) {
                const uint3 f = a.in.faces[fid];
                return uint4(v, f.x, f.y, f.z);
            });
    });
    // Same scheme as the vertex-face kernel, with both words naming entries of one edge list. The
    // false flag tells the band record that its four vertices are two edges.
    ee_ccd_query_kernel = device.compile([](uint i, CcdQueryArgs a) {
        ccd_query_thread(
            i, a, false, [&](uint l, uint r, uint2 &verts) { return ee_ccd_candidate_toi(a.in, l, r, verts); },
            [&](uint l, uint r, float t) {
                const uint2 ea = a.in.edges[l], eb = a.in.edges[r];
                lower_side_toi(a, {ea.x, ea.y}, t);
                lower_side_toi(a, {eb.x, eb.y}, t);
            },
            [&](uint l, uint r) {
                const uint2 ea = a.in.edges[l], eb = a.in.edges[r];
                return uint4(ea.x, ea.y, eb.x, eb.y);
            });
    });
    query_fixups = device.create_buffer<uint>(kNumQueryFixupWords);
    // One leading word is followed by room for kInitialBandPairs records of kBandPairWords each.
    band_pairs = device.create_buffer<uint>(1 + kBandPairWords * kInitialBandPairs);
}

namespace {
// Dispatches one query kernel over the n candidates of a list, in chunks.
void run_ccd_query(Stream &stream, const NarrowPhasesDetector::Shader<CcdQueryArgs> &kernel, const char *name, uint n,
                   CcdQueryArgs a) {
    if (n == 0) return;
    // Each candidate takes two words, so 10 candidates need a list of 20. The product is formed in
    // 64 bits because a count of 2147483648 would double to 0 in 32 bits and pass the check.
    if (uint64_t(n) * 2 > a.candidates.size())
        nuvra::log_fatal("{}: {} candidates counted for a list of {} words", name, n, a.candidates.size());
    // a is a copy, so the callers leave the global flag and the offset unset and both are filled
    // in here.
    a.use_global_ccd = get_scene_params().use_global_ccd;
    NarrowPhasesDetector::dispatch_in_chunks(n, [&](uint count, uint offset) {
        // The offset has to be set before the kernel is bound to the arguments, or the chunks
        // would all process the first candidates.
        a.offset = offset;
        stream << kernel(a).dispatch(count);
    });
}
}  // namespace

// Lowers toi_per_dof without resetting it, so bounds already there stay in force and both queries
// can add to the same array. The edge view stays empty because this kernel reads only faces.
void NarrowPhasesDetector::vf_ccd_query(Stream &stream, View<float3> start, View<float3> end, View<uint3> faces,
                                        View<VertexProperty> vert_property, View<VertexToDofMap> vert_to_dof,
                                        View<float>, View<float> thickness) {
    const CcdQueryArgs a{collision_data->broad_phase_list_vf.view(), collision_data->toi_per_dof.view(),
                         CcdQueryInputs{start, end, faces, {}, vert_property, thickness,
                                        resolver_flags(*collision_data, *host_collision_data)},
                         vert_to_dof,
                         query_fixups.view(),
                         band_pairs.view()};
    // Word 2 of the host's broad phase counts is the number of vertex-face candidates; the
    // edge-edge query reads word 3.
    run_ccd_query(stream, vf_ccd_query_kernel, "vf_ccd_query",
                  word_or_zero(host_collision_data->broad_phase_collision_count, 2), a);
}

void NarrowPhasesDetector::ee_ccd_query(Stream &stream, View<float3> start, View<float3> end, View<uint2> edges,
                                        View<VertexProperty> vert_property, View<VertexToDofMap> vert_to_dof,
                                        View<float>, View<float> thickness) {
    const CcdQueryArgs a{collision_data->broad_phase_list_ee.view(), collision_data->toi_per_dof.view(),
                         CcdQueryInputs{start, end, {}, edges, vert_property, thickness,
                                        resolver_flags(*collision_data, *host_collision_data)},
                         vert_to_dof,
                         query_fixups.view(),
                         band_pairs.view()};
    run_ccd_query(stream, ee_ccd_query_kernel, "ee_ccd_query",
                  word_or_zero(host_collision_data->broad_phase_collision_count, 3), a);
}

// ---- Host reports ------------------------------------------------------------------------------

namespace {

// Smallest result over k in [0, n), in blocks of 256 combined in block order.
template <typename Eval> float host_min_toi(uint64_t n, const char *operation, Eval &&eval) {
    // The index is narrowed to 32 bits below. 50000 vertices against 50000 faces give 2500000000
    // combinations and are refused.
    if (n > uint64_t(std::numeric_limits<int32_t>::max()))
        nuvra::log_error_and_throw("{}: {} combinations exceed the supported 2147483647", operation, n);
    // Also covers an empty face or edge list: eval is not called, so its division by the list
    // length never sees zero.
    if (n == 0) return 1.0f;
    return parallel_block_reduce(
        uint32_t(n), 1.0f, [&](uint32_t k) { return eval(k); }, [](float a, float b) { return std::min(a, b); });
}

}  // namespace

// Returns a reference into the host's toi_per_dof, which stays valid only until that vector is
// resized. Entry 0 keeps its earlier value if that is smaller, so successive reports accumulate.
float &NarrowPhasesDetector::host_report_vf_ccd(Stream &, const std::vector<float3> &vert_start,
                                                const std::vector<float3> &vert_end,
                                                const std::vector<float3> &face_start,
                                                const std::vector<float3> &face_end, const std::vector<uint3> &faces,
                                                float thickness_a, float thickness_b) {
    const uint64_t F = faces.size();
    // vert_end may be longer than vert_start, since only the vertices of vert_start are tested.
    // The face positions must match exactly.
    if (vert_end.size() < vert_start.size() || face_end.size() != face_start.size())
        nuvra::log_error_and_throw("host_report_vf_ccd: start and end positions differ in length");
    // Checked once up front, because the parallel loop indexes the positions without further
    // tests.
    for (const uint3 &f : faces)
        if (f.x >= face_start.size() || f.y >= face_start.size() || f.z >= face_start.size())
            nuvra::log_error_and_throw("host_report_vf_ccd: face {} names a vertex beyond the {} positions", f,
                                       face_start.size());
    const float t = thickness_a + thickness_b;
    const float found = host_min_toi(F * vert_start.size(), "host_report_vf_ccd", [&](uint32_t k) {
        // k runs through all faces for one vertex before moving to the next. With 3 faces, k = 7
        // is vertex 2 and face 1.
        const uint v = uint(k / F);
        const uint3 f = faces[k % F];
        // Equal indices are taken as the same vertex, which would touch its own face from the
        // start. Returning 1 leaves the minimum unchanged.
        if (v == f.x || v == f.y || v == f.z) return 1.0f;
        uint fixup;
        const float r = conservative_ccd_bound(
            host_point_triangle_ccd_result(vert_start[v], vert_end[v], face_start[f.x], face_start[f.y],
                                           face_start[f.z], face_end[f.x], face_end[f.y], face_end[f.z], t),
            fixup);
        if (r == 1.0f) return 1.0f;
        // Sums the weighted offsets of the corners from p. With weights that add up to one, this
        // is the vector from p to the closest point of the triangle.
        auto dist = [](const float3 &p, const float3 &a, const float3 &b, const float3 &c) {
            const float3 w = host_point_triangle_closest_weights(p, a, b, c);
            return length(w[0] * (a - p) + w[1] * (b - p) + w[2] * (c - p));
        };
        nuvra::log_info("VF pair {}/{}: toi = {}, init dist = {}, end dist = {}", v, f, r,
                        dist(vert_start[v], face_start[f.x], face_start[f.y], face_start[f.z]),
                        dist(vert_end[v], face_end[f.x], face_end[f.y], face_end[f.z]));
        return r;
    });
    std::vector<float> &toi = host_collision_data->toi_per_dof;
    // An empty array gets one entry of 1, so the minimum below has something to lower.
    if (toi.empty()) toi.resize(1, 1.0f);
    toi[0] = std::min(toi[0], found);
    return toi[0];
}

// The order is both starts, then both ends, unlike the vertex-face report, which takes start and
// end side by side. The four lists have the same type, so swapped arguments would compile.
float &NarrowPhasesDetector::host_report_ee_ccd(Stream &, const std::vector<float3> &start_a,
                                                const std::vector<float3> &start_b, const std::vector<float3> &end_a,
                                                const std::vector<float3> &end_b, const std::vector<uint2> &edges_a,
                                                const std::vector<uint2> &edges_b, float thickness_a,
                                                float thickness_b) {
    const uint64_t E = edges_b.size();
    if (end_a.size() != start_a.size() || end_b.size() != start_b.size())
        nuvra::log_error_and_throw("host_report_ee_ccd: start and end positions differ in length");
    for (const uint2 &e : edges_a)
        if (e.x >= start_a.size() || e.y >= start_a.size())
            nuvra::log_error_and_throw("host_report_ee_ccd: edge {} names a vertex beyond the {} positions", e,
                                       start_a.size());
    for (const uint2 &e : edges_b)
        if (e.x >= start_b.size() || e.y >= start_b.size())
            nuvra::log_error_and_throw("host_report_ee_ccd: edge {} names a vertex beyond the {} positions", e,
                                       start_b.size());
    const float t = thickness_a + thickness_b;
    const float found = host_min_toi(E * edges_a.size(), "host_report_ee_ccd", [&](uint32_t k) {
        // Edges of b vary fastest: with 4 of them, k = 9 pairs edge 2 of a with edge 1 of b.
        const uint2 a = edges_a[k / E], b = edges_b[k % E];
        // Edges with a common endpoint index count as neighbours that touch by construction and do
        // not limit the step.
        if (a.x == b.x || a.x == b.y || a.y == b.x || a.y == b.y) return 1.0f;
        uint fixup;
        const float r = conservative_ccd_bound(host_edge_edge_ccd_result(start_a[a.x], start_a[a.y], start_b[b.x],
                                                                         start_b[b.y], end_a[a.x], end_a[a.y],
                                                                         end_b[b.x], end_b[b.y], t),
                                               fixup);
        if (r == 1.0f) return 1.0f;
        // Weights 0 and 1 place the closest point on edge a, weights 2 and 3 the one on edge b;
        // the result is the length between them.
        auto dist = [](const float3 &a0, const float3 &a1, const float3 &b0, const float3 &b1) {
            const float4 w = host_edge_edge_closest_weights(a0, a1, b0, b1);
            return length((w[2] * b0 + w[3] * b1) - (w[0] * a0 + w[1] * a1));
        };
        nuvra::log_info("EE pair {}/{}: toi = {}, init dist = {}, end dist = {}", a, b, r,
                        dist(start_a[a.x], start_a[a.y], start_b[b.x], start_b[b.y]),
                        dist(end_a[a.x], end_a[a.y], end_b[b.x], end_b[b.y]));
        return r;
    });
    std::vector<float> &toi = host_collision_data->toi_per_dof;
    if (toi.empty()) toi.resize(1, 1.0f);
    // Uses the same entry 0 as the vertex-face report, so running both leaves the smaller of the
    // two bounds.
    toi[0] = std::min(toi[0], found);
    return toi[0];
}

}  // namespace tolv
