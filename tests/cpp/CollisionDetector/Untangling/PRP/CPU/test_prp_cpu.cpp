// The CPU PRP path: evaluation of one combo against brute-force casts in double
// precision, and the driver on the tangled fixtures (responses, determinism lines across
// runs and thread counts, profile, summary lines, counters).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/eval.h"
#include "Solver/CollisionDetector/Untangling/PRP/det_hash.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/search.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "Solver/Utils/scheduler.h"
#include "log_capture.h"
#include "prp_fixtures.h"
#include "test_support.h"

namespace tolv {
namespace {

using testing::LogCapture;
using testing::make_prp_scene;
using testing::PrpFixture;
using testing::PrpScene;

// A 6 x 6 cloth grid (spacing 0.3, plane y = 1) pierced by two small rigid boxes in two
// cells apart: two contours between the cloth and a box each.
PrpScene make_two_box_scene() {
    PrpScene scene{std::make_unique<NewtonSolver>()};
    NewtonSolver &s = *scene.solver;
    // The parameters are one global object, so the flags set here stay in force after the scene is
    // returned, until other code changes them.
    SceneParams &params = get_scene_params();
    params.use_floor = false;
    params.use_untangling = params.use_untangling_PRP = true;
    params.use_untangling_ICM = params.use_untangling_GIA = params.use_gpu_untangling = false;
    params.prp_debug = false;
    Initializer::WorldData grid = testing::make_cloth_grid(6, 0.3f, Material::ClothMaterial{}.stretch_model, "grid");
    grid.translation = float3(0.0f, 1.0f, 0.0f);
    s.register_world_data(grid);
    // The second offset, 0.6, is two grid spacings of 0.3, so the second box sits at the same
    // place within its cell as the first, two cells further along both x and z.
    for (float offset : {0.0f, 0.6f}) {
        Initializer::WorldData box = testing::make_unit_cube(true, "box");
        box.scale = float3(0.12f);
        box.translation = float3(0.42f + offset, 0.9f, 0.39f + offset);
        s.register_world_data(box);
    }
    testing::prepare_prp_scene(scene);
    return scene;
}

// Everything the driver prepares before its search, for one fixture scene.
struct CpuRig {
    PrpScene scene;
    std::vector<float3> face_normals, edge_normals, vertex_normals;
    std::vector<std::vector<uint32_t>> boundary_lists;
    std::vector<PRPMinContourHitInfo> selected;
    std::vector<PRPDebugStats> statistics;
    std::vector<double> raycast_ms;
    std::vector<uint32_t> ef_counts;
    std::vector<int2> object_ids, component_ids;
    // The id lists and hierarchies live in these caches and the runtimes keep plain pointers into
    // them, so the caches must outlast any use of `runtimes`.
    PrpIdListCache face_ids, edge_ids;
    RaycastBvhCache dst_faces, dst_edges, src_faces;
    PrpHitBuckets buckets;
    uint32_t contour_count = 0;
    std::vector<PrpStandardContourRuntime> runtimes;

    explicit CpuRig(PrpFixture which) : CpuRig(make_prp_scene(which)) {}
    // Takes over the scene and then works in dependency order: the normals and boundary lists need
    // the finished scene, and the per-contour arrays need the contour count read from it.
    explicit CpuRig(PrpScene &&made) : scene(std::move(made)) {
        const MeshData<std::vector> &m = scene.mesh();
        face_normals.resize(m.num_faces);
        edge_normals.resize(m.num_edges);
        vertex_normals.resize(m.num_verts);
        utils::compute_normals(m, scene.sim(), face_normals, edge_normals, vertex_normals);
        boundary_lists.resize(m.num_verts);
        // Fills, for each vertex, the codes of the contours and sides it borders. A test that
        // changes the pair labels afterwards has to run this again.
        utils::compute_vert_in_boundary_flag(scene.collision(), scene.untangling(), m, boundary_lists);
        contour_count = uint32_t(scene.untangling().intersection_contours.size());
        selected.resize(contour_count);
        raycast_ms.assign(contour_count, 0.0);
        ef_counts.assign(contour_count, 0);
        // -1 marks a pair of ids not yet known; building a contour's runtime writes the object ids
        // through the search data.
        object_ids.assign(contour_count, int2{-1, -1});
        component_ids.assign(contour_count, int2{-1, -1});
        buckets.resize_for(m);
        runtimes.resize(contour_count);
    }
    HostPrpSearchData search() {
        // Positional initialisation, so the order must follow the members of HostPrpSearchData.
        // The result refers back to the rig's arrays, which is how tests see the search's output
        // in `selected` or `object_ids`; the rig must outlive it.
        return {scene.collision(), scene.untangling(), scene.mesh(), scene.sim(), boundary_lists, face_normals,
                edge_normals,      vertex_normals,     selected,     statistics,  raycast_ms,     ef_counts,
                object_ids,        component_ids,      face_ids,     edge_ids,    dst_faces,      dst_edges,
                src_faces};
    }
    HostPrpBatchContext context() {
        const MeshData<std::vector> &m = scene.mesh();
        // Also positional and also tied to the rig's storage. Two contexts from one rig share the
        // buckets and the timing array; `ray_reuse` is left at its default, so a test that wants
        // reuse sets it itself.
        return {contour_count,  m,              scene.sim(),        boundary_lists,    buckets,
                face_normals,   edge_normals,   scene.untangling(), scene.collision(), m.sa_face_area,
                m.sa_edge_area, m.sa_vert_area, vertex_normals,     raycast_ms};
    }
};

using d3 = std::array<double, 3>;
d3 to_d(const float3 &v) { return {v.x, v.y, v.z}; }
d3 sub(const d3 &a, const d3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dotd(const d3 &a, const d3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
d3 crossd(const d3 &a, const d3 &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Solves o + t d = a + u (b - a) + v (c - a) (Cramer's rule); false when singular.
bool solve3(const d3 &col0, const d3 &col1, const d3 &col2, const d3 &rhs, d3 &out) {
    // The determinant is the triple product of the columns, and each unknown below replaces one
    // column by `rhs`. Callers therefore get the unknowns in the order in which they passed the
    // columns.
    const double det = dotd(col0, crossd(col1, col2));
    // An absolute threshold: a direction parallel to the face, parallel edges or a degenerate
    // element ends here, and `out` is left untouched.
    if (std::fabs(det) < 1e-14) return false;
    out = {dotd(rhs, crossd(col1, col2)) / det, dotd(col0, crossd(rhs, col2)) / det,
           dotd(col0, crossd(col1, rhs)) / det};
    return true;
}

// A brute-force hit: type, source id, target id, depth; `clear` when every parameter
// stands at least 1e-3 inside its range, so no tolerance of the casters can reject it.
struct RefHit {
    // Together these three identify a crossing, and the test looks up a caster's hit by them. For
    // FV the source is the face and the target is the vertex.
    uint32_t type, source, target;
    double depth;
    bool clear;
};

// margin of x inside [lo, hi] (negative outside).
double inside(double x, double lo, double hi) { return std::min(x - lo, hi - x); }

bool hop_ok(const std::vector<uint32_t> *hops, uint32_t k, std::initializer_list<uint32_t> verts) {
    // Without a hop table, or with the limit at ~0, everything passes; this is how the whole-side
    // evaluation switches the filter off.
    if (!hops || k == 0xFFFFFFFFu) return true;
    // One vertex beyond the limit rejects the whole element: with k = 1, hop distances 0, 1, 2
    // fail because of the 2. A vertex past the end of the table is not filtered.
    for (uint32_t v : verts)
        if (v < hops->size() && (*hops)[v] > k) return false;
    return true;
}

// Every VF, EE and FV crossing of one combo over the candidate lists, no hierarchy.
std::vector<RefHit> brute_force_hits(const PrpStandardContourRuntime &r, uint32_t combo, bool ring,
                                     const MeshData<std::vector> &m, const std::vector<float3> &x) {
    const d3 d = to_d(r.combo_dirs[combo]);
    // Index 0 is the source side and index 1 the target side, in the ring lists as in the full
    // side lists.
    const auto &sv = ring ? r.ring_vertices[0] : r.side_vertices[0];
    const auto &dv = ring ? r.ring_vertices[1] : r.side_vertices[1];
    const auto &se = ring ? r.ring_edges[0] : r.side_edges[0];
    const auto &de = ring ? r.ring_edges[1] : r.side_edges[1];
    const auto &sf = ring ? r.ring_faces[0] : r.side_faces[0];
    const auto &df = ring ? r.ring_faces[1] : r.side_faces[1];
    const std::vector<uint32_t> *hops_src = ring ? &r.hop_distance[0] : nullptr;
    const std::vector<uint32_t> *hops_dst = ring ? &r.hop_distance[1] : nullptr;
    // A limit of ~0 matches what the evaluation reports as its ring size when it runs on whole
    // sides.
    const uint32_t k_src = ring ? r.k_src : 0xFFFFFFFFu, k_dst = ring ? r.k_dst : 0xFFFFFFFFu;
    std::vector<RefHit> out;
    // Serves both vertex types. Moving a source face along +d meets a resting target vertex
    // exactly where that vertex moving along -d meets the resting face, so FV only flips the sign
    // and the depth stays the same.
    auto vertex_face = [&](uint32_t type, uint32_t v, uint32_t f, double sign) {
        const uint3 t = m.sa_faces[f];
        const d3 a = to_d(x[t.x]), b = to_d(x[t.y]), c = to_d(x[t.z]), o = to_d(x[v]);
        const d3 dir = {sign * d[0], sign * d[1], sign * d[2]};
        d3 s;  // (t, u, v) of o + t dir = a + u (b - a) + v (c - a)
        // Moving the unknowns to one side gives -t dir + u (b - a) + v (c - a) = o - a, hence the
        // negated direction in the first column.
        if (!solve3({-dir[0], -dir[1], -dir[2]}, sub(b, a), sub(c, a), sub(o, a), s)) return;
        // The smallest slack of all constraints: t = 0.4, u = 0.2, v = 0.3 gives min(0.4, 0.2,
        // 0.3, 0.5) = 0.2. The direction is not normalised, so t = 1 means the full length of the
        // combo's vector.
        const double margin = std::min({inside(s[0], 0, 1), s[1], s[2], 1 - s[1] - s[2]});
        // Crossings up to 1e-3 outside are kept but not marked clear, since a caster with a
        // tolerance may accept them. They widen the upper bound without raising the lower one.
        if (margin < -1e-3) return;
        out.push_back({type, type == PRPHitRecord::VF ? v : f, type == PRPHitRecord::VF ? f : v, s[0],
                       margin > 1e-3});
    };
    // Only the element being hit is filtered by hops, here the target face against `k_dst`; the
    // source vertices are taken from the list as they are.
    for (uint32_t v : sv)
        for (uint32_t f : df) {
            const uint3 t = m.sa_faces[f];
            if (hop_ok(hops_dst, k_dst, {t.x, t.y, t.z})) vertex_face(PRPHitRecord::VF, v, f, 1.0);
        }
    // The mirrored case: target vertices are cast back at source faces, so the source hop table
    // and `k_src` apply.
    for (uint32_t v : dv)
        for (uint32_t f : sf) {
            const uint3 t = m.sa_faces[f];
            if (hop_ok(hops_src, k_src, {t.x, t.y, t.z})) vertex_face(PRPHitRecord::FV, v, f, -1.0);
        }
    // Sweep length as the driver defines it: to the far end of the dst edges.
    double max_p = -1e300;
    // The maximum runs over every target edge of the list, including those the hop test drops
    // below, because the sweep length depends on the list and not on the surviving pairs.
    for (uint32_t e : de)
        for (uint32_t v : {m.sa_edges[e].x, m.sa_edges[e].y}) max_p = std::max(max_p, dotd(to_d(x[v]), d));
    const double dd = dotd(d, d);
    for (uint32_t e : se)
        for (uint32_t g : de) {
            const uint2 pe = m.sa_edges[e], qe = m.sa_edges[g];
            if (!hop_ok(hops_dst, k_dst, {qe.x, qe.y})) continue;
            const d3 p0 = to_d(x[pe.x]), p1 = to_d(x[pe.y]), q0 = to_d(x[qe.x]), q1 = to_d(x[qe.y]);
            // Distance from the source edge's lower end to the farthest target point, in units of
            // d, plus a little slack. With d = (0, 2, 0), farthest target y = 1 and lowest source
            // y = 0.5, it is (2 - 1) / 4 + 1e-5 = 0.25001.
            const double len =
                std::clamp((max_p - std::min(dotd(p0, d), dotd(p1, d))) / dd + 1e-5, 0.0, 1.0);
            d3 s;  // (t, alpha, beta) of p0 + alpha (p1 - p0) + t d = q0 + beta (q1 - q0)
            // The reversed target edge brings beta to the left side: t d + alpha (p1 - p0) + beta
            // (q0 - q1) = q0 - p0.
            const d3 nq = sub(q0, q1);
            if (!solve3(d, sub(p1, p0), nq, sub(q0, p0), s)) continue;
            // Here t is measured against the shortened sweep `len` and not against 1, so a
            // crossing close to the end of the sweep does not count as clear.
            const double margin = std::min({inside(s[0], 0, len), inside(s[1], 0, 1), inside(s[2], 0, 1)});
            if (margin < -1e-3) continue;
            out.push_back({PRPHitRecord::EE, e, g, s[0], margin > 1e-3});
        }
    return out;
}

// The casters hit every clear crossing and nothing far from a crossing; every kept hit
// matches a crossing's depth; the record carries the combo and ring sizes.
TEST(PrpCpuEvaluation, AgreesWithBruteForceCrossings) {
    for (PrpFixture which : {PrpFixture::CrossingSquares, PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        CpuRig rig(which);
        HostPrpSearchData data = rig.search();
        // Fills runtime 0 with its candidate lists and combo directions, and with pointers into
        // the rig's hierarchy caches; everything below reads that runtime.
        host_build_standard_runtime_contour(data, rig.runtimes, 0);
        PrpStandardContourRuntime &r = rig.runtimes[0];
        ASSERT_FALSE(r.combo_dirs.empty());
        // Has to run before any evaluation with `ring` true. Evaluations of the whole sides do
        // without it, as the empty-list test shows.
        build_candidate_deformed_distances(rig.runtimes, {0}, rig.scene.mesh(), rig.scene.sim());
        HostPrpBatchContext ctx = rig.context();
        uint32_t kept_total = 0;
        for (bool ring : {false, true}) {
            for (uint32_t combo = 0; combo < r.combo_dirs.size(); ++combo) {
                SCOPED_TRACE(::testing::Message()
                             << "fixture " << int(which) << " ring " << ring << " combo " << combo);
                const std::vector<PRPMinContourHitInfo> result =
                    evaluate_batched_contours_of_single_combo(ctx, rig.runtimes, {0}, combo, ring);
                // The result has one record per contour of the scene, indexed by contour number,
                // however few contours were asked for.
                ASSERT_EQ(result.size(), rig.contour_count);
                const PRPMinContourHitInfo &R = result[0];
                const std::vector<RefHit> ref =
                    brute_force_hits(r, combo, ring, rig.scene.mesh(), rig.scene.sim().x_iter);
                const uint32_t clear =
                    uint32_t(std::count_if(ref.begin(), ref.end(), [](const RefHit &h) { return h.clear; }));
                // The count before culling is bracketed: with 5 crossings of which 1 lies within
                // 1e-3 of a limit, the casters may report 4 or 5. Demanding equality would make
                // the test depend on rounding at edges and corners.
                EXPECT_GE(R.unculled, clear);
                EXPECT_LE(R.unculled, ref.size());
                EXPECT_EQ(R.combo_idx, combo);
                EXPECT_EQ(R.sep_dir.x, r.combo_dirs[combo].x);
                EXPECT_EQ(R.sep_dir.z, r.combo_dirs[combo].z);
                EXPECT_EQ(R.kring_src, ring ? r.k_src : 0xFFFFFFFFu);
                EXPECT_EQ(R.kring_dst, ring ? r.k_dst : 0xFFFFFFFFu);
                EXPECT_EQ(R.hit_count, R.hits.size());
                EXPECT_LE(R.hits.size(), R.unculled);
                for (const PRPHitRecord &h : R.hits) {
                    // The slot is the hit's position in the list of contours passed to the call,
                    // here {0}, and not the contour number.
                    EXPECT_EQ(h.slot, 0u);
                    const auto match = std::find_if(ref.begin(), ref.end(), [&](const RefHit &q) {
                        return q.type == h.hit_type && q.source == h.source_id && q.target == h.target_id;
                    });
                    // Must be an ASSERT, because `match` is dereferenced right after it.
                    ASSERT_NE(match, ref.end()) << "hit type " << h.hit_type << " " << h.source_id << " -> "
                                                << h.target_id << " is no crossing";
                    // The tolerance covers the gap between the casters' result and the reference
                    // solved in double precision.
                    EXPECT_NEAR(h.depth, match->depth, 1e-4);
                    // Kept hits lie in the contour's boundary-touching cluster.
                }
                if (!R.hits.empty()) {
                    EXPECT_GT(R.covered_anchor_count, 0u);
                    // One hit touching the contour's boundary is enough: the other hits of the
                    // kept cluster may lie further in.
                    EXPECT_TRUE(std::any_of(R.hits.begin(), R.hits.end(), [&](const PRPHitRecord &h) {
                        return in_candidate_lists(h, rig.boundary_lists, 0);
                    }));
                }
                // Summed over both modes and all combos, since a single combo may rightly keep
                // nothing. The check after the loops stops a fixture from passing without having
                // compared any hit.
                kept_total += uint32_t(R.hits.size());
            }
        }
        EXPECT_GT(kept_total, 0u) << "fixture " << int(which) << " found no kept hit under any combo";
        EXPECT_GT(rig.raycast_ms[0], 0.0);
        // The buckets are left empty for the next evaluation.
        for (const auto &b : rig.buckets.vertex_hit_buckets) EXPECT_TRUE(b.empty());
        for (const auto &b : rig.buckets.face_hit_buckets) EXPECT_TRUE(b.empty());
    }
}

// Two ways of having no work: no contour requested, and a contour whose candidate lists hold no
// faces or edges. Both must still return well-formed records.
TEST(PrpCpuEvaluation, EmptyCallsAndEmptyCandidateLists) {
    CpuRig rig(PrpFixture::PiercedCloth);
    HostPrpSearchData data = rig.search();
    host_build_standard_runtime_contour(data, rig.runtimes, 0);
    HostPrpBatchContext ctx = rig.context();
    // No contours: default records, no time.
    std::vector<PRPMinContourHitInfo> none = evaluate_batched_contours_of_single_combo(ctx, rig.runtimes, {}, 0, false);
    // The scene has one contour, so even an empty request yields one record, left at its defaults.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].kring_src, 0xFFFFFFFFu);
    EXPECT_EQ(none[0].unculled, 0u);
    EXPECT_TRUE(none[0].hits.empty());
    // The rig starts the timings at zero, so any time booked by the empty call would show here.
    EXPECT_EQ(rig.raycast_ms[0], 0.0);
    // Nothing to cast at: no requests, unculled 0.
    PrpStandardContourRuntime &r = rig.runtimes[0];
    // The vertex lists stay filled, so there are still ray origins. Dropping faces and edges on
    // both sides removes the targets of VF and FV and both partners of EE.
    for (int s = 0; s < 2; ++s) r.side_faces[s].clear(), r.side_edges[s].clear();
    const std::vector<PRPMinContourHitInfo> empty =
        evaluate_batched_contours_of_single_combo(ctx, rig.runtimes, {0}, 0, false);
    EXPECT_EQ(empty[0].unculled, 0u);
    EXPECT_TRUE(empty[0].hits.empty());
    // Unlike an unrequested contour, this one was asked for, so its record has to carry its own
    // number even though nothing was cast.
    EXPECT_EQ(empty[0].contour_idx, 0u);
}

// A hit is boundary-adjacent only when every vertex it uses lists the contour's code of
// its side: removing any one vertex from the table, on either side, clears the flag.
TEST(PrpCpuEvaluation, BoundaryAdjacencyNeedsEveryVertexOfTheHit) {
    // A contour's code is twice its number plus the side, so contour 1 uses the codes 2 and 3. A
    // nonzero contour is chosen so that code 0 can stand for a different one.
    constexpr uint32_t kContour = 1, kNo = PRPHitRecord::kNoVertex;
    // Source vertices 10-12, target vertices 20-22; slot k (source 0-2, target 3-5) missing.
    struct Case {
        // The cases name only slots their type uses: VF has one source and three target vertices
        // (0, 3, 4, 5), EE two of each (0, 1, 3, 4), FV three and one (0, 1, 2, 3).
        uint32_t type;
        int missing;  // -1: none
        bool adjacent;
    } cases[] = {
        {PRPHitRecord::VF, -1, true}, {PRPHitRecord::VF, 0, false}, {PRPHitRecord::VF, 3, false},
        {PRPHitRecord::VF, 4, false}, {PRPHitRecord::VF, 5, false},
        {PRPHitRecord::EE, -1, true}, {PRPHitRecord::EE, 0, false}, {PRPHitRecord::EE, 1, false},
        {PRPHitRecord::EE, 3, false}, {PRPHitRecord::EE, 4, false},
        {PRPHitRecord::FV, -1, true}, {PRPHitRecord::FV, 0, false}, {PRPHitRecord::FV, 1, false},
        {PRPHitRecord::FV, 2, false}, {PRPHitRecord::FV, 3, false},
    };
    // Running both source sides shows that the target is looked up under the opposite side's code,
    // and that side 0 is not simply taken to be the source.
    for (uint32_t source_side : {0u, 1u})
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << "type " << c.type << " missing slot " << c.missing << " source side "
                                              << source_side);
            PRPHitRecord h;
            h.hit_type = c.type;
            h.source_side = source_side;
            const uint32_t ns = prp_hit_source_vertex_count(c.type), nt = prp_hit_target_vertex_count(c.type);
            for (uint32_t k = 0; k < 3; ++k) {
                // Unused places hold kNoVertex, which the lookup must skip: as an index it would
                // lie far outside the table.
                h.source_verts[k] = k < ns ? 10 + k : kNo;
                h.target_verts[k] = k < nt ? 20 + k : kNo;
            }
            // Every vertex lists the code of its own side, and vertex 10 also that of
            // another contour, so lookups must match the code, not the list's size.
            std::vector<std::vector<uint32_t>> lists(24);
            // With source side 0 the source vertices list code 2 and the target vertices code 3;
            // with source side 1 the two are swapped.
            for (uint32_t k = 0; k < 3; ++k) {
                lists[10 + k] = {2 * kContour + source_side};
                lists[20 + k] = {2 * kContour + (source_side ^ 1u)};
            }
            // Put in front of the right code, so a lookup that reads only the first entry would
            // fail the cases expected to be adjacent.
            lists[10].insert(lists[10].begin(), 0u);
            if (c.missing >= 0) {
                // Slots from 3 up count into the target vertices: slot 4 is target_verts[1],
                // vertex 21. With source side 0 its list changes from {3} to {2}, the same contour
                // seen from the wrong side.
                const uint32_t v = c.missing < 3 ? h.source_verts[c.missing] : h.target_verts[c.missing - 3];
                // Guards the table above: a case naming a slot its type does not use would index
                // `lists` out of range.
                ASSERT_NE(v, kNo);
                // The vertex is on the contour, but on the other side.
                lists[v] = {2 * kContour + ((c.missing < 3 ? source_side : source_side ^ 1u) ^ 1u)};
            }
            EXPECT_EQ(in_candidate_lists(h, lists, kContour), c.adjacent);
        }
}

// Two contours evaluated in one call, sharing the cloth's hierarchy, get exactly the
// records they get alone.
TEST(PrpCpuEvaluation, ContoursOfOneCallAreIndependent) {
    CpuRig rig(make_two_box_scene());
    ASSERT_EQ(rig.contour_count, 2u);
    HostPrpSearchData data = rig.search();
    for (uint32_t c : {0u, 1u}) host_build_standard_runtime_contour(data, rig.runtimes, c);
    const PrpStandardContourRuntime &r0 = rig.runtimes[0], &r1 = rig.runtimes[1];
    // Compares addresses, so it holds only if one hierarchy object is really used by both
    // contours. All four pairings are tried because the cloth may be the source of one contour and
    // the target of the other.
    const auto shares = [](const PrpStandardContourRuntime &a, const PrpStandardContourRuntime &b) {
        for (const RaycastBvh *x : {a.dst_face_hierarchy, a.src_face_hierarchy})
            for (const RaycastBvh *y : {b.dst_face_hierarchy, b.src_face_hierarchy})
                if (x == y) return true;
        return false;
    };
    EXPECT_TRUE(shares(r0, r1));
    build_candidate_deformed_distances(rig.runtimes, {0, 1}, rig.scene.mesh(), rig.scene.sim());
    HostPrpBatchContext ctx = rig.context();
    // Each contour has its own list of directions, so only combo numbers valid for both are
    // compared.
    const uint32_t combos = uint32_t(std::min(r0.combo_dirs.size(), r1.combo_dirs.size()));
    ASSERT_GT(combos, 0u);
    uint32_t hits = 0;
    for (uint32_t combo = 0; combo < combos; ++combo) {
        // The contours are passed in reverse on purpose: slot and contour number then differ, and
        // code that confuses the two fails.
        const auto both = evaluate_batched_contours_of_single_combo(ctx, rig.runtimes, {1, 0}, combo, true);
        for (uint32_t c : {0u, 1u}) {
            SCOPED_TRACE(::testing::Message() << "combo " << combo << " contour " << c);
            const auto alone = evaluate_batched_contours_of_single_combo(ctx, rig.runtimes, {c}, combo, true);
            // Both results are indexed by contour number, even though contour 1 came first in the
            // joint call.
            const PRPMinContourHitInfo &a = alone[c], &b = both[c];
            EXPECT_EQ(a.unculled, b.unculled);
            EXPECT_EQ(a.objective, b.objective);
            EXPECT_EQ(a.contour_coverage, b.contour_coverage);
            ASSERT_EQ(a.hits.size(), b.hits.size());
            for (size_t k = 0; k < a.hits.size(); ++k) {
                // Contour 1 was first in {1, 0} and gets slot 0; contour 0 gets slot 1.
                EXPECT_EQ(b.hits[k].slot, c == 1 ? 0u : 1u);
                // The slot is the one field allowed to differ, so it is levelled in copies before
                // the records are compared byte for byte.
                PRPHitRecord x = a.hits[k], y = b.hits[k];
                x.slot = y.slot = 0;
                EXPECT_EQ(std::memcmp(&x, &y, sizeof(x)), 0) << k;
            }
            hits += uint32_t(a.hits.size());
        }
    }
    EXPECT_GT(hits, 0u);
}

// Evaluations that reuse the rays of earlier rings (growing, shrinking, and with the dst
// limit changed, which must cast everything again) give exactly the records of full casts.
TEST(PrpCpuEvaluation, ReusedRaysGiveTheHitsOfFullCasts) {
    CpuRig rig(make_two_box_scene());
    HostPrpSearchData data = rig.search();
    host_build_standard_runtime_contour(data, rig.runtimes, 0);
    PrpStandardContourRuntime &r = rig.runtimes[0];
    ASSERT_FALSE(r.combo_dirs.empty());
    // Both contexts work on the same rig and runtimes; the cache attached to the second is the
    // only difference between them.
    HostPrpBatchContext full = rig.context();
    HostPrpBatchContext reusing = rig.context();
    PrpRayReuseCache cache;
    reusing.ray_reuse = &cache;
    uint32_t hits = 0, reused = 0;
    // The source limit grows from 0 to 4 and shrinks back to 2 while the target limit stays 1. The
    // step to {4, 3} changes the target limit, and {8, 3} then grows the source again under the
    // new limit.
    const std::array<std::array<uint32_t, 2>, 7> rings{{{0, 1}, {1, 1}, {2, 1}, {4, 1}, {2, 1}, {4, 3}, {8, 3}}};
    for (const auto &[k_src, k_dst] : rings) {
        r.k_src = k_src, r.k_dst = k_dst;
        // The distances have to be rebuilt after each change of the limits and before either
        // evaluation, so that both see the same rings.
        build_candidate_deformed_distances(rig.runtimes, {0}, rig.scene.mesh(), rig.scene.sim());
        for (uint32_t combo = 0; combo < r.combo_dirs.size(); ++combo) {
            SCOPED_TRACE(::testing::Message() << "k " << k_src << "/" << k_dst << " combo " << combo);
            // Looked up before the reusing evaluation runs, so the count covers only hits left
            // behind by earlier rings.
            const auto it = cache.entries.find(uint64_t(combo));
            if (it != cache.entries.end()) reused += uint32_t(it->second[0].hits.size() + it->second[1].hits.size());
            // The full cast is the reference. It never touches the cache, so running it first
            // cannot influence the evaluation that reuses rays.
            const PRPMinContourHitInfo a =
                evaluate_batched_contours_of_single_combo(full, rig.runtimes, {0}, combo, true)[0];
            const PRPMinContourHitInfo b =
                evaluate_batched_contours_of_single_combo(reusing, rig.runtimes, {0}, combo, true)[0];
            EXPECT_EQ(a.unculled, b.unculled);
            // Compares the bits of the float and not its value, so even a different sign of zero
            // would count as a difference.
            EXPECT_EQ(std::memcmp(&a.objective, &b.objective, sizeof(float)), 0);
            ASSERT_EQ(a.hits.size(), b.hits.size());
            for (size_t k = 0; k < a.hits.size(); ++k)
                EXPECT_EQ(std::memcmp(&a.hits[k], &b.hits[k], sizeof(PRPHitRecord)), 0) << k;
            hits += a.unculled;
        }
    }
    // Neither total may be zero: without hits the comparisons are empty, and without stored hits
    // the reuse would not have been exercised.
    EXPECT_GT(hits, 0u);
    EXPECT_GT(reused, 0u);
}

// Asking twice for the same object must give the same list and the same hierarchy by address, not
// equal copies.
TEST(PrpCpuSearch, IdListsAndHierarchiesAreSharedPerObject) {
    CpuRig rig(PrpFixture::CrossingSquares);
    const MeshData<std::vector> &m = rig.scene.mesh();
    const std::vector<uint32_t> &a = cached_contour_slot(rig.face_ids, m.face_prefix, 1);
    const std::vector<uint32_t> &b = cached_contour_slot(rig.face_ids, m.face_prefix, 1);
    EXPECT_EQ(&a, &b);
    ASSERT_EQ(a.size(), m.face_prefix[2] - m.face_prefix[1]);
    // An object's list is simply its run of global face ids, from its prefix up to the next
    // object's prefix.
    for (uint32_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], m.face_prefix[1] + i);
    HostPrpSearchData data = rig.search();
    host_build_standard_runtime_contour(data, rig.runtimes, 0);
    // A second, separate set of runtimes is built through the same search data, so equal pointers
    // can only come from the rig's caches.
    std::vector<PrpStandardContourRuntime> again(1);
    host_build_standard_runtime_contour(data, again, 0);
    EXPECT_EQ(rig.runtimes[0].dst_face_hierarchy, again[0].dst_face_hierarchy);
    EXPECT_EQ(rig.runtimes[0].src_face_hierarchy, again[0].src_face_hierarchy);
    // The two squares are different objects, so source and target must not end up with one
    // hierarchy.
    EXPECT_NE(rig.runtimes[0].dst_face_hierarchy, rig.runtimes[0].src_face_hierarchy);
    EXPECT_EQ(rig.object_ids[0].x, rig.runtimes[0].object_ids[0]);
    EXPECT_EQ(rig.object_ids[0].y, rig.runtimes[0].object_ids[1]);
}

// A contour that runs into a third object (one pair's edge relabelled onto the other
// side) cannot be searched: the search warns and leaves it without a response.
TEST(PrpCpuSearch, UnsearchableContourGetsNoResponse) {
    CpuRig rig(PrpFixture::CrossingSquares);
    UntanglingData<std::vector> &u = rig.scene.untangling();
    // Pins the fixture: the warning expected below names vertex 5, which must belong to the pair
    // relabelled on the next line.
    ASSERT_EQ(rig.scene.collision().narrow_phase_list_ef[3].indices[0], 5u);
    u.ef_pair_mesh_index[3] = 0;
    // The constructor derived the lists from the old labels, so they are rebuilt for the
    // relabelled pair to reach the search.
    utils::compute_vert_in_boundary_flag(rig.scene.collision(), u, rig.scene.mesh(), rig.boundary_lists);
    // The counter lives in the global parameters and may hold a value from an earlier test; from
    // zero, the final value of 1 belongs to this search.
    get_scene_params().uint_stats[kPrpNoResponseContourCountKey] = 0;
    LogCapture log;
    HostPrpSearchData data = rig.search();
    find_contours_hits_batched(data);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Contour 0 has boundary vertex 5 outside the object 0 of its side 0; "
                                             "the contour gets no response."));
    // Giving up still marks the record terminal, with no hits; the zero time below shows that the
    // contour was dropped before any casting.
    EXPECT_TRUE(rig.selected[0].terminal);
    EXPECT_TRUE(rig.selected[0].hits.empty());
    EXPECT_EQ(get_scene_params().uint_stats[kPrpNoResponseContourCountKey], 1u);
    EXPECT_EQ(rig.raycast_ms[0], 0.0);
}

// ---- The driver ------------------------------------------------------------------------------

struct DriverRun {
    std::vector<std::string> det, info;
    uint32_t responses = 0, no_responses = 0, response_pairs = 0, num_contours = 0;
};

// The scene arrives by value and is already built, so the settings below override what its builder
// put into the global parameters, such as `prp_debug`.
DriverRun run_driver_on(PrpScene s, uint32_t threads, bool prp_debug, uint32_t process_count, uint32_t batch_size) {
    SceneParams &p = get_scene_params();
    p.prp_debug = prp_debug;
    p.untangling_process_contours_count = process_count;
    p.PRP_cpu_contour_batch_size = batch_size;
    // The driver has to overwrite this and not add to it; a stale 77 would show up in the response
    // counts the tests compare.
    p.uint_stats[kPrpResponseContourCountKey] = 77;  // left over from an earlier call
    TaskScheduler scheduler(threads);
    scheduler.bind();
    DriverRun out;
    {
        // The capture is limited to this block, so its messages are copied out before it ends.
        LogCapture log;
        NewtonSolver &n = *s.solver;
        host_resolve_intersections_PRP(*n.device_resources.active_device, *n.device_resources.active_stream,
                                       n.collision_data, n.host_collision_data, n.host_untangling_data,
                                       n.host_mesh_data, n.host_sim_data);
        // `rfind` with position 0 can match only at the start, which makes it a prefix test.
        // Determinism lines go to `det`, and the remaining info lines go to `info`.
        for (const std::string &m : log.at(spdlog::level::info))
            (m.rfind("[DET]", 0) == 0 ? out.det : out.info).push_back(m);
    }
    // Unbound while the scheduler still exists, since it is destroyed when this function returns.
    scheduler.unbind();
    out.responses = p.uint_stats[kPrpResponseContourCountKey];
    out.no_responses = p.uint_stats[kPrpNoResponseContourCountKey];
    out.response_pairs = uint32_t(s.untangling().target_point_template_pairs.size());
    out.num_contours = p.uint_stats["num_contours"];
    return out;
}

// The default limit of 256 is far above the one or two contours these scenes form, so by default
// none is left out.
DriverRun run_driver(PrpFixture which, uint32_t threads, bool prp_debug = true, uint32_t process_count = 256) {
    return run_driver_on(make_prp_scene(which), threads, prp_debug, process_count, 32);
}

bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(PrpCpuDriver, RespondsDeterministicallyOnEveryFixture) {
    for (PrpFixture which : {PrpFixture::CrossingSquares, PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        SCOPED_TRACE(int(which));
        // Two runs with the same setting catch variation from run to run, and the run with thread
        // setting 1 catches results that depend on how work is divided.
        const DriverRun a = run_driver(which, 0), b = run_driver(which, 0), one = run_driver(which, 1);
        EXPECT_EQ(a.responses, 1u);
        EXPECT_EQ(a.no_responses, 0u);
        EXPECT_GT(a.response_pairs, 0u);
        // An ASSERT, because the fixed positions below are read without a further check. The order
        // of the lines is part of what is tested.
        ASSERT_EQ(a.det.size(), 20u);
        EXPECT_EQ(a.det[0].rfind("[DET] P2_contours ", 0), 0u);
        EXPECT_EQ(a.det[1].rfind("[DET] P3_classify ", 0), 0u);
        EXPECT_EQ(a.det[2].rfind("[DET] P4a_eval_scalars ", 0), 0u);
        EXPECT_EQ(a.det[3].rfind("[DET] P4f_contour_idx ", 0), 0u);
        EXPECT_EQ(a.det[16].rfind("[DET] P4f_terminal ", 0), 0u);
        EXPECT_EQ(a.det[17].rfind("[DET] P4b_eval_hitlists ", 0), 0u);
        EXPECT_EQ(a.det[18].rfind("[DET] P4c_canonical_hitsets ", 0), 0u);
        EXPECT_EQ(a.det[19].rfind("[DET] P5_response_pairs ", 0), 0u);
        // Whole lines are compared, fingerprints included, so a difference in any logged stage
        // fails and the line shows which stage it was.
        EXPECT_EQ(a.det, b.det);
        EXPECT_EQ(a.det, one.det);
        EXPECT_TRUE(has_line(a.info, "  Active contours = [0]"));
        EXPECT_TRUE(has_line(a.info, "End of ray-casting for all contours."));
        EXPECT_TRUE(has_line(a.info, "  Suppressed contours: []"));
        EXPECT_TRUE(has_line(a.info, "  CPU PRP contour evaluation: 1 contours, 1 batches (up to 32 contours/batch)."));
    }
}

// Batches of one contour select what one batch of both selects.
TEST(PrpCpuDriver, BatchingDoesNotChangeTheResponses) {
    // With two contours, a batch size of 32 gives one batch and a size of 1 gives two.
    const DriverRun one_batch = run_driver_on(make_two_box_scene(), 0, true, 256, 32);
    const DriverRun two_batches = run_driver_on(make_two_box_scene(), 0, true, 256, 1);
    EXPECT_TRUE(
        has_line(two_batches.info, "  CPU PRP contour evaluation: 2 contours, 2 batches (up to 1 contours/batch)."));
    EXPECT_TRUE(has_line(two_batches.info, "  Active contours = [0, 1]"));
    EXPECT_EQ(one_batch.responses, 2u);
    EXPECT_EQ(two_batches.responses, 2u);
    // Every line but the hit-list images, whose hits carry their slot in the batch.
    const auto without_hit_lists = [](std::vector<std::string> lines) {
        // Works on a copy, as the lines come in by value. The second contour's hits carry slot 1
        // in a joint batch but slot 0 in a batch of their own, so these two images differ although
        // the selection is the same.
        std::erase_if(lines, [](const std::string &l) {
            return l.rfind("[DET] P4b_", 0) == 0 || l.rfind("[DET] P4c_", 0) == 0;
        });
        return lines;
    };
    ASSERT_EQ(one_batch.det.size(), 20u);
    EXPECT_EQ(without_hit_lists(one_batch.det), without_hit_lists(two_batches.det));
    EXPECT_EQ(one_batch.response_pairs, two_batches.response_pairs);
    // Only the first contour searched: one response, the other contour keeps the default.
    const DriverRun first = run_driver_on(make_two_box_scene(), 0, true, 1, 32);
    EXPECT_EQ(first.responses, 1u);
    EXPECT_TRUE(has_line(first.info, "  Active contours = [0]"));
    // Fewer pairs than with both contours shows that the contour left out added none of its own.
    EXPECT_LT(first.response_pairs, one_batch.response_pairs);
}

TEST(PrpCpuDriver, ProfileHasTheRootFirst) {
    // The returned run is not needed: the driver leaves its profile in global state, and the
    // snapshot below reads it from there.
    run_driver(PrpFixture::PiercedCloth, 0, false);
    std::vector<PrpProfileEntry> rows = snapshot_prp_profile();
    ASSERT_FALSE(rows.empty());
    // The root is found as the row with the largest total time, since it encloses all the others;
    // its path is then checked to be "total".
    const auto root = std::max_element(rows.begin(), rows.end(), [](const auto &x, const auto &y) {
        return x.total_ms < y.total_ms;
    });
    EXPECT_EQ(root->path, "total");
    EXPECT_EQ(root->ratio_to_root, 1.0);
    EXPECT_EQ(root->count, 1u);
    for (const PrpProfileEntry &e : rows)
        if (e.path != "total") {
            // Any other row must hang below the root, so a stage timed outside the driver's own
            // scope would show up here.
            EXPECT_EQ(e.path.rfind("total/", 0), 0u) << e.path;
        }
}

// A stage that raises (a response pair with a non-finite stiffness) leaves through the
// driver as a RuntimeError, with the call's profile still exported.
class PrpCpuDriverFiles : public tolv::test::TempDirTest {};

TEST_F(PrpCpuDriverFiles, RaisingStageStillExportsTheProfile) {
    PrpScene s = make_prp_scene(PrpFixture::PiercedCloth);
    // The profile path is relative: write it below this test's own folder.
    const std::filesystem::path cwd = std::filesystem::current_path();
    // Changes the working directory of the whole process, which is why the old one is saved first
    // and put back at the end.
    std::filesystem::current_path(dir);
    // Set after the scene is built, so that only the driver call meets the infinite stiffness.
    get_scene_params().stiffness_untangling = std::numeric_limits<float>::infinity();
    // Drops rows of earlier runs, so the count of 1 checked below can only come from the call that
    // raises.
    reset_prp_profile();
    NewtonSolver &n = *s.solver;
    // Read before the call, to show afterwards that the failed stage left the shared pair list as
    // it was.
    const uint32_t pairs_before = n.host_collision_data.narrow_phase_collision_count[0];
    EXPECT_THROW(host_resolve_intersections_PRP(*n.device_resources.active_device, *n.device_resources.active_stream,
                                                n.collision_data, n.host_collision_data, n.host_untangling_data,
                                                n.host_mesh_data, n.host_sim_data),
                 std::runtime_error);
    const std::vector<PrpProfileEntry> rows = snapshot_prp_profile();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const PrpProfileEntry &e) {
        return e.path == "total" && e.count == 1 && e.ratio_to_root == 1.0;
    }));
    // The path is relative, so the file must be opened before the working directory is restored.
    std::ifstream file(prp_profile_json_path(PrpProfileDriver::CPU));
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The stage that raised must itself appear in the file: its timing is closed while the
    // exception passes through.
    EXPECT_NE(text.find("\"path\": \"total/construct_constraints\""), std::string::npos);
    // Nothing was appended to the narrow-phase list.
    EXPECT_EQ(n.host_collision_data.narrow_phase_collision_count[0], pairs_before);
    std::filesystem::current_path(cwd);
}

// With a process count of 0 the driver still runs to its end and logs its summary, with empty
// lists in place of contours.
TEST(PrpCpuDriver, NothingProcessedAndStaleCounters) {
    // Without prp_debug the maps are not cleared: the counters are still this call's.
    const DriverRun r = run_driver(PrpFixture::FoldedStrip, 0, false, 0);
    // `run_driver_on` planted 77 in this counter, so 0 proves that the driver writes it even when
    // no contour is processed.
    EXPECT_EQ(r.responses, 0u);
    EXPECT_EQ(r.no_responses, 0u);
    EXPECT_TRUE(r.det.empty());
    EXPECT_EQ(r.response_pairs, 0u);
    EXPECT_TRUE(has_line(r.info, "  Active contours = []"));
    EXPECT_TRUE(has_line(r.info, "  => Ray Count = []"));
    EXPECT_TRUE(has_line(r.info, "  => Response Objectives = "));
    EXPECT_TRUE(has_line(r.info, "  Suppressed contours: []"));
    EXPECT_TRUE(has_line(r.info, "  CPU PRP contour evaluation: 0 contours, 0 batches (up to 32 contours/batch)."));
    EXPECT_TRUE(has_line(r.info, "  CPU PRP batches complete: 0/0, 0 contours; [Adaptive Krings] max expansion src "
                                 "0/dst 0, 0 unfinished."));
    // Formed and counted all the same.
    EXPECT_EQ(r.num_contours, 1u);
}

TEST(PrpCpuDriverDeathTest, ZeroBatchSizeIsFatal) {
    // In this style the child process starts the test binary afresh and runs only this test, so
    // threads left by earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is matched against the child's stderr, so a stderr sink is added to the
    // logger inside the statement. The batch size is zeroed after the scene is made, just before
    // the driver reads it.
    EXPECT_DEATH(
        {
            spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
            PrpScene s = make_prp_scene(PrpFixture::CrossingSquares);
            get_scene_params().PRP_cpu_contour_batch_size = 0;
            NewtonSolver &n = *s.solver;
            host_resolve_intersections_PRP(*n.device_resources.active_device, *n.device_resources.active_stream,
                                           n.collision_data, n.host_collision_data, n.host_untangling_data,
                                           n.host_mesh_data, n.host_sim_data);
        },
        "PRP_cpu_contour_batch_size must be positive.");
}

// Both drivers log these fingerprints: the unset ring levels (~0) are widened as -1, and the
// direction slot's unused fourth word never reaches the hash.
TEST(PrpDeterminismHashes, RingLevelsSignExtendedAndFourthWordIgnored) {
    PRPMinContourHitInfo info;
    info.contour_idx = 3;
    info.combo_idx = 1;
    info.sep_dir = nuvra::float3{0.0f, 1.0f, 0.0f};
    info.depth = 0.25f;
    // The ring levels were not set above, so this pins their default, on which the widening
    // checked below depends.
    ASSERT_EQ(info.kring_src, 0xFFFFFFFFu);
    const auto hashes = prp_selection_hashes({info});
    ASSERT_FALSE(hashes.empty());
    ASSERT_EQ(hashes.front().first, "P4a_eval_scalars");

    // Rebuilds the first fingerprint by hand. Fields must be mixed in exactly this order and
    // width, so adding or moving a field in the hash has to be repeated here.
    DetHash expected;
    expected.mix_u64(info.contour_idx);
    expected.mix_u64(info.combo_idx);
    expected.mix_float3(info.sep_dir);
    // The five floats are laid side by side and mixed as one run of 20 bytes, not as five separate
    // values.
    const float five[5] = {info.depth, info.volume, info.objective, info.area, info.cost};
    expected.mix_bytes(five, sizeof(five));
    expected.mix_u64(info.hit_count);
    expected.mix_u64(info.unculled);
    // An unset level enters as 64 one bits. Plain widening of the 32-bit ~0 would give
    // 0x00000000FFFFFFFF and a different fingerprint.
    expected.mix_u64(int64_t(-1));
    // A level that is set would keep its value, for instance 2 stays 2; only ~0 turns into -1.
    expected.mix_u64(int64_t(info.kring_dst == 0xFFFFFFFFu ? -1 : int64_t(info.kring_dst)));
    expected.mix_u64(info.eligible);
    expected.mix_u64(info.terminal);
    EXPECT_EQ(hashes.front().second, expected.value());

    PRPMinContourHitInfo dirty = info;
    uint32_t garbage = 0xDEADBEEFu;
    // Three floats take 12 bytes, so this writes the fourth word of the direction's slot and
    // leaves x, y and z alone.
    std::memcpy(reinterpret_cast<unsigned char *>(&dirty.sep_dir) + 12, &garbage, 4);
    // Goes through every fingerprint and not just the first, since the direction may enter several
    // of them; the stage name in the message tells which one picked up the extra word.
    for (size_t k = 0; k < hashes.size(); ++k)
        EXPECT_EQ(prp_selection_hashes({dirty})[k].second, hashes[k].second) << hashes[k].first;
}

}  // namespace
}  // namespace tolv
