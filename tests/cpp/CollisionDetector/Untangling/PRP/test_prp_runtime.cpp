// The PRP contour runtime on hand-made tangled scenes whose EF pairs and contours come
// from the resolver: identities, side lists, boundary vertices, hop and rest-geodesic
// tables (hand values and a double-precision Dijkstra), separations, ring sizes, the
// combo directions against a double-precision eigen reference, the sparse hop rings
// against the dense tables, candidate rings with the intrinsic filter, host normals and
// the per-vertex contour-side lists.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <set>
#include <tuple>
#include <spdlog/sinks/stdout_sinks.h>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "log_capture.h"
#include "prp_fixtures.h"

namespace tolv {
namespace {

using testing::make_prp_scene;
using testing::PrpFixture;
using testing::PrpScene;
using U = std::vector<uint>;

// Marks a vertex the reference search never reached; expect_rest_table maps it to the FLT_MAX that
// the runtime tables hold for the same case.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The success check is non-fatal, so a failed build still returns its record and the caller's own
// checks run on it. A contour index the scene does not have throws from at().
PrpStandardContourRuntime build_record(PrpScene &s, uint contour = 0) {
    PrpStandardContourRuntime r;
    EXPECT_TRUE(build_standard_contour_runtime(r, contour, s.untangling().intersection_contours.at(contour),
                                               s.collision(), s.untangling(), s.mesh(), s.sim()));
    return r;
}

// Half-open range, so id_range(4, 8) gives 4, 5, 6, 7 and an empty or reversed range gives an
// empty list.
U id_range(uint begin, uint end) {
    U out;
    for (uint i = begin; i < end; ++i) out.push_back(i);
    return out;
}

// ---- Independent references (double precision) ---------------------------------------------

// Shortest rest path lengths from the seeds along the edge list, inside [begin, end).
std::vector<double> reference_geodesic(const MeshData<std::vector> &m, const U &seeds, uint begin, uint end) {
    std::vector<std::vector<std::pair<uint, double>>> adj(m.num_verts);
    for (const uint2 &e : m.sa_edges) {
        // An edge counts only when both ends lie in the range, which keeps paths inside one
        // object. Vertices outside the range stay at infinity.
        if (e.x < begin || e.x >= end || e.y < begin || e.y >= end) continue;
        const float3 a = m.sa_rest_x[e.x], b = m.sa_rest_x[e.y];
        const double l = std::sqrt(double(a.x - b.x) * (a.x - b.x) + double(a.y - b.y) * (a.y - b.y) +
                                   double(a.z - b.z) * (a.z - b.z));
        adj[e.x].push_back({e.y, l});
        adj[e.y].push_back({e.x, l});
    }
    std::vector<double> d(m.num_verts, kInf);
    using Item = std::pair<double, uint>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    // The assignment inside the push sets the distance and the heap key together, so the two
    // cannot disagree. A seed listed twice is harmless.
    for (uint v : seeds) heap.push({d[v] = 0.0, v});
    while (!heap.empty()) {
        auto [t, v] = heap.top();
        heap.pop();
        // The heap has no decrease-key: an improved vertex is pushed again and its older, longer
        // entry stays behind. Such an entry is dropped here when it surfaces.
        if (t > d[v]) continue;
        for (auto [w, l] : adj[v])
            if (t + l < d[w]) heap.push({d[w] = t + l, w});
    }
    return d;
}

// Unreached vertices must hold exactly FLT_MAX. The others may differ by a tolerance that grows
// with the path, for instance 4e-5 at a distance of 3, because the table sums floats and the
// reference sums doubles.
void expect_rest_table(const std::vector<float> &table, const std::vector<double> &ref) {
    ASSERT_EQ(table.size(), ref.size());
    for (size_t v = 0; v < ref.size(); ++v) {
        if (ref[v] == kInf) {
            EXPECT_EQ(table[v], FLT_MAX) << v;
        }
        else EXPECT_NEAR(table[v], ref[v], 1e-5 * (1 + ref[v])) << v;
    }
}

using D3 = Eigen::Vector3d;
D3 d3(const float3 &v) { return {v.x, v.y, v.z}; }

// Compares signed components, so a reversed direction fails. Where the sign is arbitrary, as for
// eigenvectors, the caller has to compare the absolute dot product instead.
void expect_unit_direction(const float3 &got, const D3 &want, const char *what) {
    EXPECT_NEAR(got.x, want.x(), 2e-4) << what;
    EXPECT_NEAR(got.y, want.y(), 2e-4) << what;
    EXPECT_NEAR(got.z, want.z(), 2e-4) << what;
}

// The combo table against double-precision principal axes, side offsets and scene offset.
void expect_combo_table_matches_reference(PrpScene &s, const PrpStandardContourRuntime &r) {
    const UntanglingData<std::vector> &u = s.untangling();
    const std::vector<float3> &x = s.sim().x_iter;
    // Q is the mean of the pair points weighted by pair length. It is the common origin of the
    // scatter matrix and of all offsets below, so an error in it would show in every entry of the
    // table.
    D3 Q = D3::Zero();
    double W = 0;
    for (uint p : r.ef_pairs) {
        Q += u.ef_pair_length[p] * d3(u.ef_pair_pos_3D[p]);
        W += u.ef_pair_length[p];
    }
    Q /= W;
    Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
    D3 mean[2];
    for (int side = 0; side < 2; ++side) {
        double ws = 0;
        mean[side] = D3::Zero();
        for (uint v : r.boundary_vertices[side]) {
            // The floor keeps a vertex of zero area in the sums and keeps the total weight above
            // zero, so the divisions by ws and wg stay defined.
            const double w = std::max(1e-8, double(s.mesh().sa_vert_area[v]));
            // Both sides add to one matrix, and the scatter is taken about Q rather than about
            // either side's mean. The axes therefore also reflect how far the sides lie from the
            // contour.
            S += w * (d3(x[v]) - Q) * (d3(x[v]) - Q).transpose();
            mean[side] += w * d3(x[v]);
            ws += w;
        }
        mean[side] /= ws;
    }
    // G runs over every vertex of the scene, not only the boundary vertices, so the last two
    // directions depend on geometry far from the contour.
    D3 G = D3::Zero();
    double wg = 0;
    for (uint v = 0; v < s.mesh().num_verts; ++v) {
        const double w = std::max(1e-8, double(s.mesh().sa_vert_area[v]));
        G += w * d3(x[v]);
        wg += w;
    }
    G /= wg;
    // Ten entries: three axes, each followed by its opposite, at 0 to 5, one offset per side at 6
    // and 7, and the scene offset with its reverse at 8 and 9. This must be a fatal check, since
    // the code below indexes up to 9.
    ASSERT_EQ(r.combo_dirs.size(), 10u);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(S);
    // Eigen returns the eigenvalues in increasing order, so k = 0 is the axis of least spread, and
    // the gap to the neighbours on either side is enough to judge separation.
    const Eigen::Vector3d ev = es.eigenvalues();
    int compared = 0;
    for (int k = 0; k < 3; ++k) {
        // Eigenvectors are compared only where their eigenvalue stands apart.
        const double gap = std::min(k > 0 ? ev(k) - ev(k - 1) : kInf, k < 2 ? ev(k + 1) - ev(k) : kInf);
        // Where two eigenvalues nearly coincide, any rotation within their plane is an equally
        // valid pair of axes, and float and double may settle on different ones. The threshold is
        // relative to the largest eigenvalue, so it does not depend on the scene's scale.
        if (gap > 1e-3 * ev.cwiseAbs().maxCoeff()) {
            const D3 e = es.eigenvectors().col(k);
            // An eigenvector is defined only up to sign, so only the size of the dot product is
            // compared. The opposite entry is checked against the table's own vector, not against
            // the reference.
            const double c = d3(r.combo_dirs[2 * k]).dot(e);
            EXPECT_NEAR(std::abs(c), 1.0, 1e-4) << "axis " << k;
            ++compared;
        }
        expect_unit_direction(r.combo_dirs[2 * k + 1], -d3(r.combo_dirs[2 * k]), "opposite axis");
    }
    // Without this, a scene whose eigenvalues all coincide would skip every axis comparison and
    // still pass.
    EXPECT_GE(compared, 1);
    expect_unit_direction(r.combo_dirs[6], (Q - mean[0]).normalized(), "src offset");
    expect_unit_direction(r.combo_dirs[7], (Q - mean[1]).normalized(), "dst offset");
    expect_unit_direction(r.combo_dirs[8], (Q - G).normalized(), "scene offset");
    expect_unit_direction(r.combo_dirs[9], -(Q - G).normalized(), "scene offset, reversed");
    for (const float3 &d : r.combo_dirs) {
        uint32_t fourth;
        // Reads the four bytes after z, which relies on float3 occupying 16 bytes. They must be
        // zero because directions are also compared bytewise with memcmp elsewhere in these tests,
        // where leftover padding would count as a difference.
        std::memcpy(&fourth, reinterpret_cast<const char *>(&d) + 12, 4);
        EXPECT_EQ(fourth, 0u);
    }
}

// Per-combo bookkeeping of a freshly built record.
void expect_fresh_combo_state(const PrpStandardContourRuntime &r) {
    // Every combo starts active, in index order, and none is done, pruned or evaluated. The
    // per-combo arrays must all have the length of the direction table, because they share its
    // index.
    const size_t n = r.combo_dirs.size();
    EXPECT_EQ(r.active_combos, id_range(0, uint(n)));
    EXPECT_EQ(r.combo_done, std::vector<uint8_t>(n, 0));
    EXPECT_EQ(r.objective_pruned, std::vector<uint8_t>(n, 0));
    EXPECT_EQ(r.combo_evaluated, std::vector<uint8_t>(n, 0));
    ASSERT_EQ(r.combo_hit_infos.size(), n);
    for (const PRPMinContourHitInfo &h : r.combo_hit_infos) {
        EXPECT_EQ(h.kring_src, 0xFFFFFFFFu);
        EXPECT_TRUE(h.hits.empty());
        EXPECT_FALSE(h.eligible);
    }
}

// ---- Construction ---------------------------------------------------------------------------

TEST(ContourRuntime, CrossingSquaresOfTwoObjects) {
    PrpScene s = make_prp_scene(PrpFixture::CrossingSquares);
    ASSERT_EQ(s.ef_pair_count(), 4u);
    ASSERT_EQ(s.untangling().intersection_contours.size(), 1u);
    // The filler value 9 exposes stray writes: the record is built as contour 1, so only slot 1
    // may change and slot 0 must still read (9, 9) afterwards.
    std::vector<int2> objects(2, int2(9, 9)), components(2, int2(9, 9));
    PrpStandardContourRuntime r;
    EXPECT_TRUE(build_standard_contour_runtime(r, 1, s.untangling().intersection_contours[0], s.collision(),
                                               s.untangling(), s.mesh(), s.sim(), &objects, &components));
    EXPECT_EQ(r.contour_idx, 1u);
    EXPECT_EQ(r.object_ids[0], 0);
    EXPECT_EQ(r.object_ids[1], 1);
    EXPECT_EQ(r.component_ids[0], 0);
    EXPECT_EQ(r.component_ids[1], 0);
    EXPECT_EQ(objects[1], int2(0, 1));
    EXPECT_EQ(components[1], int2(0, 0));
    EXPECT_EQ(objects[0], int2(9, 9));
    EXPECT_EQ(r.side_vertices[0], id_range(0, 4));
    EXPECT_EQ(r.side_vertices[1], id_range(4, 8));
    const MeshData<std::vector> &m = s.mesh();
    EXPECT_EQ(r.side_edges[1], id_range(m.edge_prefix[1], m.edge_prefix[2]));
    EXPECT_EQ(r.side_faces[0], id_range(0, 2));
    EXPECT_EQ(r.face_range[1], uint2(2, 2));
    EXPECT_EQ(r.edge_range[0], uint2(0, m.edge_prefix[1]));
    EXPECT_EQ(r.boundary_vertices[0], id_range(0, 4));
    EXPECT_EQ(r.boundary_vertices[1], id_range(4, 8));
    // Each side reaches only its own object; different objects have no separation.
    for (int side = 0; side < 2; ++side) {
        for (uint v = 0; v < 8; ++v) {
            // All four vertices of each square are boundary vertices, so a side is at distance
            // zero throughout its own object and unreachable in the other one.
            const bool own = (v < 4) == (side == 0);
            EXPECT_EQ(r.hop_distance[side][v], own ? 0u : kPrpNoHop);
            EXPECT_EQ(r.rest_geodesic_distance[side][v], own ? 0.0f : FLT_MAX);
        }
        EXPECT_EQ(r.max_side_hop[side], 0u);
        EXPECT_EQ(r.min_boundary_separation[side], 0.0f);
        EXPECT_EQ(r.max_boundary_separation[side], 0.0f);
    }
    // The initial ring size is not clamped to the largest hop: it stays 3 although no vertex here
    // lies further out than hop 0.
    EXPECT_EQ(r.k_src, 3u);
    EXPECT_EQ(r.k_dst_initial, 3u);
    EXPECT_EQ(r.k_src_max, 0u);
    expect_combo_table_matches_reference(s, r);
    expect_fresh_combo_state(r);

    // Vertex words with bit 31 set read as their low 31 bits.
    CollisionData<std::vector> marked = s.collision();
    for (auto &pair : marked.narrow_phase_list_ef)
        for (uint &word : pair.indices) word |= 0x80000000u;
    PrpStandardContourRuntime q;
    build_standard_contour_runtime(q, 1, r.ef_pairs, marked, s.untangling(), s.mesh(), s.sim());
    EXPECT_EQ(q.boundary_vertices[0], r.boundary_vertices[0]);
    EXPECT_EQ(q.boundary_vertices[1], r.boundary_vertices[1]);
    EXPECT_EQ(q.object_ids[1], 1);
    EXPECT_EQ(q.hop_distance[1], r.hop_distance[1]);
    ASSERT_EQ(q.combo_dirs.size(), r.combo_dirs.size());
    // A bytewise comparison is stricter than a tolerance: the marked words must lead to the same
    // vertices in the same order of summation, or the last bits could differ.
    EXPECT_EQ(0, std::memcmp(q.combo_dirs.data(), r.combo_dirs.data(), r.combo_dirs.size() * sizeof(float3)));
}

TEST(ContourRuntime, ClothPiercedByABox) {
    PrpScene s = make_prp_scene(PrpFixture::PiercedCloth);
    ASSERT_EQ(s.untangling().intersection_contours.size(), 1u);
    const PrpStandardContourRuntime r = build_record(s);
    EXPECT_EQ(r.object_ids[0], 0);
    EXPECT_EQ(r.object_ids[1], 1);
    EXPECT_EQ(r.vertex_range[1], uint2(16, 8));
    EXPECT_EQ(r.boundary_vertices[0], (U{5, 6, 9, 10}));
    // The box is small enough that all eight of its vertices are boundary vertices, which is why
    // its side has a largest hop of 0 below.
    EXPECT_EQ(r.boundary_vertices[1], id_range(16, 24));
    // Hops over the grid (diagonals run from (i + 1, j) to (i, j + 1)) from the middle cell.
    const U cloth_hops = {2, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 2};
    EXPECT_EQ(U(r.hop_distance[0].begin(), r.hop_distance[0].begin() + 16), cloth_hops);
    EXPECT_EQ(U(r.hop_distance[0].begin() + 16, r.hop_distance[0].end()), U(8, kPrpNoHop));
    EXPECT_EQ(U(r.hop_distance[1].begin(), r.hop_distance[1].begin() + 16), U(16, kPrpNoHop));
    EXPECT_EQ(U(r.hop_distance[1].begin() + 16, r.hop_distance[1].end()), U(8, 0u));
    // The range passed to the reference is the object's vertex range: 0 to 16 for the cloth and 16
    // to 24 for the box.
    expect_rest_table(r.rest_geodesic_distance[0], reference_geodesic(s.mesh(), r.boundary_vertices[0], 0, 16));
    expect_rest_table(r.rest_geodesic_distance[1], reference_geodesic(s.mesh(), r.boundary_vertices[1], 16, 24));
    EXPECT_FLOAT_EQ(r.rest_geodesic_distance[0][0], 0.6f);  // two grid steps
    EXPECT_EQ(r.max_side_hop[0], 2u);
    EXPECT_EQ(r.max_side_hop[1], 0u);
    // Separation is measured along the rest surface between the two boundaries, so it stays 0 when
    // the sides belong to different objects.
    EXPECT_EQ(r.min_boundary_separation[0], 0.0f);
    EXPECT_EQ(r.max_boundary_separation[1], 0.0f);
    EXPECT_EQ(r.k_src, 3u);
    EXPECT_EQ(r.k_src_max, 2u);
    EXPECT_EQ(r.k_dst, 3u);
    EXPECT_EQ(r.k_dst_max, 0u);
    expect_combo_table_matches_reference(s, r);
    expect_fresh_combo_state(r);
}

TEST(ContourRuntime, FoldedStripIntersectingItself) {
    PrpScene s = make_prp_scene(PrpFixture::FoldedStrip);
    ASSERT_EQ(s.untangling().intersection_contours.size(), 1u);
    const PrpStandardContourRuntime r = build_record(s);
    EXPECT_EQ(r.object_ids[0], 0);
    EXPECT_EQ(r.object_ids[1], 0);
    EXPECT_EQ(r.component_ids[0], r.component_ids[1]);
    // Both sides lie on one object, so their lists are identical and only the boundary vertices
    // tell the sides apart. This is the case in which each side's tables reach the other side's
    // boundary.
    EXPECT_EQ(r.side_vertices[0], r.side_vertices[1]);
    EXPECT_EQ(r.side_faces[0], id_range(0, 10));
    EXPECT_EQ(r.boundary_vertices[0], id_range(0, 4));
    EXPECT_EQ(r.boundary_vertices[1], id_range(8, 12));
    // Vertices come in pairs along the strip, so the hop count rises by one per pair beyond the
    // boundary: 4 and 5 are at 1, and the far end 10 and 11 at 4. The other side's table is the
    // mirror image.
    EXPECT_EQ(r.hop_distance[0], (U{0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_EQ(r.hop_distance[1], (U{4, 4, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0}));
    expect_rest_table(r.rest_geodesic_distance[0], reference_geodesic(s.mesh(), r.boundary_vertices[0], 0, 12));
    expect_rest_table(r.rest_geodesic_distance[1], reference_geodesic(s.mesh(), r.boundary_vertices[1], 0, 12));
    // Along the strip: two unit steps, then across to the narrowed end (sqrt(1.04)); the
    // far end adds its descending edge (sqrt(2.41)).
    const float bridge = 2.0f + std::sqrt(1.04f);
    EXPECT_NEAR(r.min_boundary_separation[0], bridge, 1e-5);
    // A side's range is taken over its own boundary vertices, each measured to the other boundary.
    // On side 0, vertices 2 and 3 give about 3.02, and 0 and 1 lie one unit step further, at about
    // 4.02. On side 1 the furthest are 10 and 11, at about 4.57.
    EXPECT_NEAR(r.max_boundary_separation[0], bridge + 1.0f, 1e-5);
    EXPECT_NEAR(r.min_boundary_separation[1], bridge, 1e-5);
    EXPECT_NEAR(r.max_boundary_separation[1], bridge + std::sqrt(2.41f), 1e-5);
    EXPECT_EQ(r.max_side_hop[0], 4u);
    EXPECT_EQ(r.k_src, 3u);
    EXPECT_EQ(r.k_dst_max, 4u);
    expect_combo_table_matches_reference(s, r);
}

TEST(ContourRuntime, BoundaryVertexOutsideItsObjectGivesTheContourNoResponse) {
    // One pair's edge relabelled to the other side, as where a contour runs on into a
    // third object: its vertices 5 and 6 join side 0, whose object holds 0-3.
    PrpScene s = make_prp_scene(PrpFixture::CrossingSquares);
    UntanglingData<std::vector> u = s.untangling();
    // Pins the pair order the resolver gives, since the relabelling below has to hit the pair
    // whose edge starts at vertex 5. If the order changes, the test stops here instead of failing
    // obscurely later.
    ASSERT_EQ(s.collision().narrow_phase_list_ef[3].indices[0], 5u);
    u.ef_pair_mesh_index[3] = 0;
    PrpStandardContourRuntime r;
    testing::LogCapture log;
    EXPECT_FALSE(build_standard_contour_runtime(r, 0, u.intersection_contours[0], s.collision(), u, s.mesh(), s.sim()));
    EXPECT_TRUE(log.has(spdlog::level::warn, "Contour 0 has boundary vertex 5 outside the object 0 of its side 0; "
                                             "the contour gets no response."));
    EXPECT_TRUE(r.combo_dirs.empty());
    EXPECT_TRUE(r.active_combos.empty());
    EXPECT_TRUE(r.combo_hit_infos.empty());
    EXPECT_TRUE(r.no_accepted_response);
    // The boundary lists survive the failed build and show the foreign vertices 5 and 6, while the
    // distance tables are reset to unreachable and the combo lists stay empty.
    EXPECT_EQ(r.boundary_vertices[0], (U{0, 2, 3, 5, 6}));
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(r.hop_distance[side], U(8, kPrpNoHop));
        EXPECT_EQ(r.rest_geodesic_distance[side], std::vector<float>(8, FLT_MAX));
        EXPECT_EQ(r.max_side_hop[side], 0u);
        EXPECT_EQ(r.min_boundary_separation[side], 0.0f);
    }
    // The later stages see an empty search.
    compute_deformed_boundary_distances(r, r.k_src, r.k_dst, s.mesh(), &s.sim());
    EXPECT_TRUE(r.ring_vertices[0].empty() && r.ring_faces[1].empty());

    // Filled with 7 so that the check below proves the function wrote it. On failure it receives
    // the offending vertex and its side, here vertex 5 on side 0.
    uint2 seed(7, 7);
    EXPECT_FALSE(compute_boundary_hop_distances(r.hop_distance, r.rest_geodesic_distance, r.max_side_hop,
                                                r.min_boundary_separation, r.max_boundary_separation, s.mesh(),
                                                r.boundary_vertices, r.object_ids, &seed));
    EXPECT_EQ(seed, uint2(5, 0));
}

TEST(ContourRuntime, EmptyPairListAndSparseHopsOfCompletedRecords) {
    PrpScene s = make_prp_scene(PrpFixture::PiercedCloth);
    PrpStandardContourRuntime r;
    // An empty pair list is not a failure: the call returns true but leaves the record unfilled,
    // with ring sizes at 0xFFFFFFFF and component ids at -1. Callers cannot take the return value
    // to mean that there is a response to search.
    EXPECT_TRUE(build_standard_contour_runtime(r, 7, {}, s.collision(), s.untangling(), s.mesh(), s.sim()));
    EXPECT_EQ(r.contour_idx, 7u);
    EXPECT_TRUE(r.combo_dirs.empty() && r.combo_hit_infos.empty() && r.hop_distance[0].empty());
    EXPECT_EQ(r.k_src, 0xFFFFFFFFu);
    EXPECT_EQ(r.component_ids[1], -1);
    // Nothing seeds the sparse rings of such a record: every lookup answers no hop, and
    // the first expansion only marks the side done.
    PRPHitRecord hit;
    // A vertex-face hit has one source vertex and three target vertices. Here the source is on the
    // cloth, side 0, and the target face is on the box, side 1.
    hit.hit_type = PRPHitRecord::VF;
    hit.source_verts[0] = 0;
    hit.target_verts[0] = 16, hit.target_verts[1] = 17, hit.target_verts[2] = 18;
    ensure_sparse_hop(r, s.mesh(), {hit});
    EXPECT_EQ(lookup_hop_distance(r, 0, 0), kPrpNoHop);
    EXPECT_EQ(lookup_hop_distance(r, 1, 16), kPrpNoHop);
    expand_sparse_hop_frontier(r, s.mesh(), 0);
    EXPECT_EQ(r.sparse_hop_done[0], 1);
    EXPECT_TRUE(r.sparse_hops[0].empty());

    // A completed record is left alone.
    PrpStandardContourRuntime full = build_record(s);
    // When the dense hop table exists, the sparse rings are neither seeded nor marked done, and
    // lookups are answered from the dense table, as for corner 15 below.
    ensure_sparse_hop(full, s.mesh(), {hit});
    EXPECT_TRUE(full.sparse_hops[0].empty() && full.sparse_frontier[0].empty());
    EXPECT_EQ(full.sparse_hop_done[0], 0);
    EXPECT_EQ(lookup_hop_distance(full, 0, 15), 2u);
}

TEST(ContourRuntime, SeededSparseRingsAgreeWithTheDenseTables) {
    PrpScene s = make_prp_scene(PrpFixture::PiercedCloth);
    const PrpStandardContourRuntime dense = build_record(s);
    // Turns a finished record into one that has to use the sparse path: the dense hop tables are
    // emptied, and the boundary vertices are entered by hand as hop 0 and as the first frontier.
    // Side 1 is deliberately left without seeds.
    PrpStandardContourRuntime r = dense;
    for (int side = 0; side < 2; ++side) r.hop_distance[side].clear();
    r.max_side_hop[0] = 0;
    for (uint b : dense.boundary_vertices[0]) r.sparse_hops[0].push_back(uint2(b, 0));
    r.sparse_frontier[0] = dense.boundary_vertices[0];
    // The far corners 0 and 15 lie two hops out.
    PRPHitRecord a, b;
    a.hit_type = b.hit_type = PRPHitRecord::VF;
    a.source_verts[0] = 0;
    b.source_verts[0] = 15;
    for (uint k = 0; k < 3; ++k) a.target_verts[k] = b.target_verts[k] = 16 + k;
    // Expansion stops as soon as the vertices of the hits are found. From the 4 seeds, the first
    // step adds 10 vertices and the second adds 0 and 15, which makes 16 entries at level 2.
    ensure_sparse_hop(r, s.mesh(), {a, b});
    EXPECT_EQ(r.sparse_hop_level[0], 2u);
    // Not done yet, although every cloth vertex has been found: the frontier still holds the two
    // corners, and only an expansion that adds nothing sets the flag.
    EXPECT_EQ(r.sparse_hop_done[0], 0);
    EXPECT_EQ(r.sparse_hop_done[1], 1);  // no frontier on the box side
    EXPECT_EQ(r.max_side_hop[0], 2u);
    ASSERT_EQ(r.sparse_hops[0].size(), 16u);
    for (uint v = 0; v < 16; ++v) EXPECT_EQ(lookup_hop_distance(r, 0, v), dense.hop_distance[0][v]) << v;
    EXPECT_EQ(lookup_hop_distance(r, 0, 20), kPrpNoHop);
    // Sources: the boundary vertex each vertex was first reached from (least id on ties).
    auto source_of = [&](uint v) {
        for (const uint2 &e : r.sparse_hop_sources[0])
            if (e.x == v) return e.y;
        return kPrpNoHop;
    };
    // Vertex 0 touches only 1 and 4, and both were reached from 5, so the source is passed on
    // along the path. Vertex 3 is reached directly from 6 over the diagonal.
    EXPECT_EQ(source_of(0), 5u);
    EXPECT_EQ(source_of(15), 10u);
    EXPECT_EQ(source_of(3), 6u);
    EXPECT_EQ(source_of(5), kPrpNoHop);  // seeds carry no source
    EXPECT_EQ(r.sparse_frontier[0], (U{0, 15}));
    expand_sparse_hop_frontier(r, s.mesh(), 0);
    EXPECT_EQ(r.sparse_hop_done[0], 1);
    EXPECT_TRUE(r.sparse_frontier[0].empty());
    // The empty expansion does not raise the level, so it still names the furthest hop that holds
    // a vertex.
    EXPECT_EQ(r.sparse_hop_level[0], 2u);
}

TEST(ContourRuntime, InitialRingSizes) {
    struct Case {
        uint boundary, largest_hop, initial;
    } cases[] = {{0, 5, 3}, {17, 40, 5}, {100, 6, 6}, {100, 50, 10}, {100, 0, 3}, {4, 1, 3}, {9, 2, 3}};
    // The expected sizes fit the rounded-up square root of the boundary count, capped by the
    // largest hop and then raised to at least 3. For 17 vertices and 40 hops that gives 5, for 100
    // and 6 it gives 6, and for 100 and 0 the lower bound wins with 3.
    for (const Case &c : cases) {
        PrpStandardContourRuntime r;
        r.boundary_vertices[0] = U(c.boundary, 0u);
        r.boundary_vertices[1] = U(c.boundary, 0u);
        r.max_side_hop[0] = c.largest_hop;
        r.max_side_hop[1] = c.largest_hop;
        init_kring_limits(r);
        EXPECT_EQ(r.k_src_initial, c.initial) << c.boundary << " " << c.largest_hop;
        EXPECT_EQ(r.k_src, c.initial);
        EXPECT_EQ(r.k_dst, c.initial);
        EXPECT_EQ(r.k_src_max, c.largest_hop);
        EXPECT_EQ(r.k_dst_max, c.largest_hop);
    }
}

// A death test matches its pattern against the child's stderr, so the fatal message has to reach
// that stream. Calling this inside the death statement adds the sink in the child only and leaves
// the parent's logger unchanged.
void log_to_stderr() { spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

TEST(ContourRuntimeDeathTest, InconsistentPairVerticesAreFatal) {
    // In this style the child runs the test binary again from the start instead of continuing from
    // a bare fork, which matters when other threads may exist. The set-up above each death
    // statement is therefore repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PrpScene s = make_prp_scene(PrpFixture::CrossingSquares);
    CollisionPair::EfPair pair = s.collision().narrow_phase_list_ef[0];
    // In a pair, words 0 and 1 are the edge and words 2 to 4 the face. Vertex 5 belongs to the
    // second square, so the edge now spans two objects.
    pair.indices[1] = 5;  // edge from object 0 into object 1
    EXPECT_DEATH(
        {
            log_to_stderr();
            resolve_contour_identity(pair, 0, s.mesh());
        },
        "EF edge vertices do not share one registered object and topology component\\.");
    MeshData<std::vector> unlabelled = s.mesh();
    // All bits set means that the vertex has no component label. The face chosen below lies wholly
    // in object 1 and starts with vertex 5, so the missing label is the only fault to report.
    unlabelled.vert_component_id[5] = 0xFFFFFFFFu;
    pair = s.collision().narrow_phase_list_ef[0];
    pair.indices[2] = 5, pair.indices[3] = 4, pair.indices[4] = 6;
    EXPECT_DEATH(
        {
            log_to_stderr();
            resolve_contour_identity(pair, 0, unlabelled);
        },
        "EF face vertex 5 has no topology component label\\.");
    // Only sides 0 and 1 exist. The labelled mesh is used again here, so that the check on the
    // side is the one that fires.
    EXPECT_DEATH(
        {
            log_to_stderr();
            resolve_contour_identity(pair, 2, s.mesh());
        },
        "EF edge side 2 is invalid while resolving contour identity\\.");
}

// ---- Ray directions -----------------------------------------------------------------------

TEST(RayDirections, SyntheticContours) {
    // Four vertices with unit areas at given positions; pair points set Q.
    MeshData<std::vector> mesh;
    mesh.num_verts = 4;
    // Equal areas turn every weighted mean into a plain average, so the expected centres can be
    // worked out by hand.
    mesh.sa_vert_area.assign(4, 1.0f);
    SimulationData<std::vector> sim;
    const U src = {0, 1}, dst = {2, 3};
    const std::vector<uint> both[2] = {src, dst};
    // Each call replaces the positions in the shared simulation data, while the side lists and
    // areas stay fixed across the cases.
    auto table = [&](std::vector<float3> x, std::vector<float3> points, std::vector<float> weights) {
        sim.x_iter = std::move(x);
        return compute_contour_ray_directions(points, weights, both, sim, mesh);
    };
    // On a straight line through Q (the x axis): the largest axis is that line.
    auto t = table({float3(-2, 0, 0), float3(-1, 0, 0), float3(1, 0, 0), float3(3, 0, 0)}, {float3(0, 0, 0)}, {1});
    ASSERT_EQ(t.size(), 10u);
    // All spread is along x, so the largest eigenvalue is 4 + 1 + 1 + 9 = 15 and the other two are
    // 0. Entries 0 to 3 are not checked, since any two axes across the line would do.
    EXPECT_FLOAT_EQ(std::abs(t[4].x), 1.0f);
    EXPECT_FLOAT_EQ(t[5].x, -t[4].x);
    // Each offset points from a centre towards Q. The source centre is (-2 - 1) / 2 = -1.5, giving
    // +x; the target centre is (1 + 3) / 2 = 2, giving -x; the scene centre is 1 / 4 = 0.25, also
    // -x.
    expect_unit_direction(t[6], D3(1, 0, 0), "src centre at -1.5");
    expect_unit_direction(t[7], D3(-1, 0, 0), "dst centre at 2");
    expect_unit_direction(t[8], D3(-1, 0, 0), "scene centre at 0.25");
    // Every boundary vertex on Q, which is also the scene centre: fallback axes, side
    // offsets from the fallback, and no scene offset.
    t = table(std::vector<float3>(4, float3(1, 2, 3)), {float3(1, 2, 3)}, {1});
    // Eight entries rather than ten: a scene offset of zero length adds no pair, so code that
    // reads the table must not assume that entries 8 and 9 exist. The side offsets keep their
    // places by taking fallback axes.
    ASSERT_EQ(t.size(), 8u);
    const D3 want[8] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0, 0, 1}};
    for (int k = 0; k < 8; ++k) expect_unit_direction(t[k], want[k], "degenerate");
    // Pair weights summing to 0: Q is the plain mean of the pair points (here the origin).
    t = table({float3(-2, 0, 0), float3(-1, 0, 0), float3(1, 0, 0), float3(3, 0, 0)},
              {float3(-1, 0, 0), float3(1, 0, 0)}, {1, -1});
    // Dividing by the weight sum would divide by zero here. With the plain mean, Q is the origin,
    // as in the first case, and the source offset is +x again.
    expect_unit_direction(t[6], D3(1, 0, 0), "plain mean");
    // A non-finite position: fallback basis for entries 0 to 5.
    t = table({float3(NAN, 0, 0), float3(-1, 0, 0), float3(1, 0, 0), float3(3, 0, 0)}, {float3(0, 0, 0)}, {1});
    // One NaN spoils the whole scatter matrix, so all three axes are replaced, not just one. The
    // offsets after them are not checked here.
    for (int k = 0; k < 6; ++k) expect_unit_direction(t[k], want[k], "non-finite");

    // An empty weight list means equal weights. With weights 3 and 1 the mean is (3 * 1 + 1 * 3) /
    // 4 = 1.5, which floats hold exactly, so plain equality is enough.
    EXPECT_EQ(get_weighted_mean({float3(1, 0, 0), float3(3, 0, 0)}, float3(0.0f), {}), float3(2, 0, 0));
    EXPECT_EQ(get_weighted_mean({float3(1, 0, 0), float3(3, 0, 0)}, float3(0.0f), {3, 1}), float3(1.5f, 0, 0));
    // Points in the plane z = 2: the best-fit normal is the z axis.
    const float3 n = compute_lda_direction({float3(0, 0, 2), float3(1, 0, 2), float3(0, 1, 2), float3(1, 1, 2)}, {});
    EXPECT_FLOAT_EQ(std::abs(n.z), 1.0f);
    // A single point defines no plane, so the result is the fallback direction +y.
    EXPECT_EQ(compute_lda_direction({float3(1, 1, 1)}, {}), float3(0, 1, 0));
    std::vector<float3> pushed;
    // A vector too short to normalise reliably and a non-finite one are both refused, and neither
    // leaves half a pair behind. This is how a direction table can end up with fewer entries.
    push_direction_pair(pushed, float3(1e-7f, 0, 0));
    push_direction_pair(pushed, float3(INFINITY, 0, 0));
    EXPECT_TRUE(pushed.empty());
}

// ---- Candidate rings --------------------------------------------------------------------------

struct IntrinsicParams {
    bool on = true, rest = true, deformed = false, blend = false;
    float tau = 0.25f, weight = 0.5f;
};

// Writes to the global scene parameters, which keep their values after a test ends. Every test
// whose rings depend on the filter therefore has to call this before it computes them.
void set_intrinsic(const IntrinsicParams &p) {
    SceneParams &sp = get_scene_params();
    sp.PRP_use_intrinsic_contour_side_candidates = p.on;
    sp.PRP_use_rest_geodesic_distance_for_intrinsic_candidates = p.rest;
    sp.PRP_use_deformed_boundary_distance_for_intrinsic_candidates = p.deformed;
    sp.PRP_use_blended_intrinsic_coordinates = p.blend;
    sp.PRP_intrinsic_tau = p.tau;
    sp.PRP_intrinsic_blend_weight = p.weight;
}

TEST(CandidateRings, HopRingsOfThePiercedClothUnfiltered) {
    PrpScene s = make_prp_scene(PrpFixture::PiercedCloth);
    PrpStandardContourRuntime r = build_record(s);
    const MeshData<std::vector> &m = s.mesh();
    for (IntrinsicParams p : {IntrinsicParams{false, true, true}, IntrinsicParams{true, true, false}}) {
        // Off, or rest distances only across two objects: nothing is filtered.
        set_intrinsic(p);
        compute_deformed_boundary_distances(r, 0, 0, m, &s.sim());
        EXPECT_FALSE(r.intrinsic_applied);
        EXPECT_EQ(r.ring_vertices[0], (U{5, 6, 9, 10}));
        // Before filtering, an edge belongs to a ring only when both its ends are within the hop
        // limit. Edges leading out of the middle cell are left out at limit 0.
        ASSERT_EQ(r.ring_edges[0].size(), 5u);  // the middle cell's four sides and diagonal
        for (uint e : r.ring_edges[0]) {
            const std::set<uint> cell = {5, 6, 9, 10};
            EXPECT_TRUE(cell.count(m.sa_edges[e].x) && cell.count(m.sa_edges[e].y));
        }
        EXPECT_EQ(r.ring_faces[0].size(), 2u);
        EXPECT_EQ(r.ring_vertices[1], id_range(16, 24));
        EXPECT_EQ(r.ring_faces[1], id_range(18, 30));
        // The counts are taken before the intrinsic filter, so they equal the ring sizes here,
        // where nothing is removed. The same record is used in both rounds, which also shows that
        // a new call replaces the rings instead of adding to them.
        EXPECT_EQ(r.vertex_count_before[0], 4u);
        EXPECT_EQ(r.edge_count_before[0], 5u);
        EXPECT_EQ(r.face_count_before[1], 12u);
    }
    // One hop out: everything but the corners 0 and 15 and what touches them.
    compute_deformed_boundary_distances(r, 1, 0, m, &s.sim());
    U want = id_range(1, 15);
    EXPECT_EQ(r.ring_vertices[0], want);
    // The 4 by 4 grid has 12 + 12 + 9 = 33 edges and 18 faces. Each of the two missing corners
    // takes away two edges and one face.
    EXPECT_EQ(r.ring_edges[0].size(), 33u - 4u);
    EXPECT_EQ(r.ring_faces[0].size(), 18u - 2u);
    EXPECT_EQ(r.edge_count_before[0], 29u);
}

TEST(CandidateRings, IntrinsicFilterOnTheFoldedStrip) {
    PrpScene s = make_prp_scene(PrpFixture::FoldedStrip);
    const PrpStandardContourRuntime built = build_record(s);
    const MeshData<std::vector> &m = s.mesh();
    const std::vector<float3> &x = s.sim().x_iter;
    // Straight-line distances to each side's boundary vertices, in double.
    auto nearest = [&](uint v, int side) {
        double d = kInf;
        for (uint b : built.boundary_vertices[side]) d = std::min(d, (d3(x[v]) - d3(x[b])).norm());
        return d;
    };
    // The comparison is inclusive, so a vertex equally far from both boundaries is kept on both
    // sides, as it is by the filter at tau 0.
    U deformed_keep[2];
    for (int side = 0; side < 2; ++side)
        for (uint v = 0; v < 12; ++v)
            if (nearest(v, side) <= nearest(v, 1 - side)) deformed_keep[side].push_back(v);
    ASSERT_FALSE(deformed_keep[0].empty());
    // At tau 0 a vertex goes to the side it is nearer to along the rest surface. Vertices 4 and 5
    // are 1 from side 0 and about 2.02 from side 1, while 6 and 7 are 2 and about 1.02 away, so
    // the split falls between 5 and 6.
    const U rest_keep[2] = {id_range(0, 6), id_range(6, 12)};
    // The filter compares (own - other) / (own + other) with tau. That value cannot exceed 1, so
    // tau 1 keeps every vertex. In the blend, weight 1 leaves only the rest distances and weight 0
    // only the deformed ones; a NaN weight passes no vertex.
    struct Case {
        const char *name;
        IntrinsicParams p;
        U keep0, keep1;
    } cases[] = {
        {"rest, tau 0", {true, true, false, false, 0.0f}, rest_keep[0], rest_keep[1]},
        {"rest, tau 1", {true, true, false, false, 1.0f}, id_range(0, 12), id_range(0, 12)},
        {"deformed, tau 0", {true, false, true, false, 0.0f}, deformed_keep[0], deformed_keep[1]},
        {"blend weight 2 acts as 1", {true, true, true, true, 0.0f, 2.0f}, rest_keep[0], rest_keep[1]},
        {"blend weight -1 acts as 0", {true, true, true, true, 0.0f, -1.0f}, deformed_keep[0], deformed_keep[1]},
        {"blend weight NaN rejects", {true, true, true, true, 0.0f, NAN}, {}, {}},
    };
    for (const Case &c : cases) {
        set_intrinsic(c.p);
        PrpStandardContourRuntime r = built;
        // A limit of 4 hops covers the whole strip from either side, so all 12 vertices and 21
        // edges enter and the filter alone decides what stays.
        compute_deformed_boundary_distances(r, 4, 4, m, &s.sim());
        EXPECT_TRUE(r.intrinsic_applied) << c.name;
        EXPECT_EQ(r.vertex_count_before[0], 12u) << c.name;
        EXPECT_EQ(r.edge_count_before[1], 21u) << c.name;
        EXPECT_EQ(r.ring_vertices[0], c.keep0) << c.name;
        EXPECT_EQ(r.ring_vertices[1], c.keep1) << c.name;
        // An edge (face) stays when one of its vertices passes.
        for (int side = 0; side < 2; ++side) {
            // Unlike the hop limit, which needs every vertex of an edge or face, the filter needs
            // only one. Elements that straddle the split therefore appear in both sides' rings.
            // With nothing kept, both counts are 0.
            const std::set<uint> keep(side == 0 ? c.keep0.begin() : c.keep1.begin(),
                                      side == 0 ? c.keep0.end() : c.keep1.end());
            size_t edges = 0, faces = 0;
            for (uint e = 0; e < m.num_edges; ++e) edges += keep.count(m.sa_edges[e].x) || keep.count(m.sa_edges[e].y);
            for (uint f = 0; f < m.num_faces; ++f)
                faces += keep.count(m.sa_faces[f].x) || keep.count(m.sa_faces[f].y) || keep.count(m.sa_faces[f].z);
            EXPECT_EQ(r.ring_edges[side].size(), edges) << c.name;
            EXPECT_EQ(r.ring_faces[side].size(), faces) << c.name;
        }
    }
    // Single rest-only tests: vertex 4 lies 1 from the flat side and 2.02 from the end,
    // vertex 6 lies 2 and 1.02 away; coordinate (2 - 1.02) / 3.02 = 0.32.
    PrpStandardContourRuntime single = built;
    // The last two values bracket the coordinate of vertex 6, about 0.32: it is rejected at tau
    // 0.3 and accepted at 0.35.
    for (auto [tau, v, keep] : {std::tuple{0.0f, 4u, true}, {0.0f, 6u, false}, {0.3f, 6u, false}, {0.35f, 6u, true}}) {
        set_intrinsic({true, true, false, false, tau});
        EXPECT_EQ(intrinsic_candidate_test(single, 0, v, true, false, &s.sim()), keep) << tau << " " << v;
    }
    // A test on rest distances alone must not compute deformed distances, so the cache stays
    // empty.
    EXPECT_TRUE(single.deformed_distance_cache[0].empty());

    // Deformed distances: cached once per vertex, shorter than the rest path at the folded end.
    set_intrinsic({true, true, true, false, 0.25f});
    PrpStandardContourRuntime r = built;
    const float d10 = deformed_distance_matrix(r, 0, 10, &s.sim());
    EXPECT_NEAR(d10, nearest(10, 0), 1e-6);
    // Vertex 10 is about 4.57 away along the rest strip, but the fold brings it much closer in a
    // straight line. The set records such vertices.
    EXPECT_TRUE(r.deformed_distance_shortened[0].count(10));
    EXPECT_EQ(deformed_distance_matrix(r, 0, 10, &s.sim()), d10);
    EXPECT_EQ(r.deformed_distance_cache[0].size(), 1u);
    EXPECT_EQ(r.deformed_distance_min[0], d10);
    EXPECT_EQ(r.deformed_distance_max[0], d10);
    // Vertex 2 is itself on the boundary, so both distances are 0. It is not marked as shortened,
    // because the deformed distance must be strictly smaller, but it does lower the recorded
    // minimum to 0.
    EXPECT_EQ(deformed_distance_matrix(r, 0, 2, &s.sim()), 0.0f);
    EXPECT_FALSE(r.deformed_distance_shortened[0].count(2));
    EXPECT_EQ(r.deformed_distance_min[0], 0.0f);
}

TEST(CandidateRings, ParallelBuildOverListedContours) {
    PrpScene s = make_prp_scene(PrpFixture::FoldedStrip);
    set_intrinsic({true, true, true, false, 0.25f});
    const PrpStandardContourRuntime built = build_record(s);
    std::vector<PrpStandardContourRuntime> records(3, built);
    // Different limits per record reveal a mix-up between contours. The list below is out of order
    // and leaves out record 1, which must stay untouched.
    records[0].k_src = 1, records[0].k_dst = 2;
    records[2].k_src = 4, records[2].k_dst = 0;
    build_candidate_deformed_distances(records, {2, 0}, s.mesh(), s.sim());
    for (uint c : {0u, 2u}) {
        // The reference starts from the same built record and uses the same limits, so the
        // parallel build has to give identical rings, including their order.
        PrpStandardContourRuntime serial = built;
        compute_deformed_boundary_distances(serial, records[c].k_src, records[c].k_dst, s.mesh(), &s.sim());
        for (int side = 0; side < 2; ++side) {
            EXPECT_EQ(records[c].ring_vertices[side], serial.ring_vertices[side]);
            EXPECT_EQ(records[c].ring_edges[side], serial.ring_edges[side]);
            EXPECT_EQ(records[c].ring_faces[side], serial.ring_faces[side]);
        }
    }
    EXPECT_TRUE(records[1].ring_vertices[0].empty());
    EXPECT_FALSE(records[1].intrinsic_applied);
}

// ---- Host normals and boundary lists ----------------------------------------------------------

TEST(HostNormals, MatchDoubleReferenceWithFlippedMeshAndDegenerateFace) {
    PrpScene s = make_prp_scene(PrpFixture::PiercedCloth);
    MeshData<std::vector> m = s.mesh();
    m.sa_mesh_face_orientation[1] = 1;  // the box's faces flipped
    SimulationData<std::vector> &sim = s.sim();
    // Moving vertex 0 onto vertex 1 gives the face two equal corners and a zero cross product.
    // This changes the scene's own simulation data, so the reference below reads the same
    // positions.
    sim.x_iter[0] = sim.x_iter[1];  // face (0, 4, 1) degenerate
    std::vector<float3> fn(m.num_faces), en(m.num_edges), vn(m.num_verts);
    utils::compute_normals(m, sim, fn, en, vn);
    std::vector<D3> ref(m.num_faces);
    for (uint f = 0; f < m.num_faces; ++f) {
        const uint3 t = m.sa_faces[f];
        const D3 n = (d3(sim.x_iter[t.y]) - d3(sim.x_iter[t.x])).cross(d3(sim.x_iter[t.z]) - d3(sim.x_iter[t.x]));
        // Below the threshold the normal is set to zero instead of being normalised, which would
        // divide by almost nothing. The sign is flipped for the faces of mesh 1, whose orientation
        // flag was set above.
        ref[f] = n.norm() < 1e-10 ? D3::Zero() : D3(n.normalized() * (m.sa_face_mesh_id[f] == 1 ? -1.0 : 1.0));
        expect_unit_direction(fn[f], ref[f], "face");
    }
    EXPECT_EQ(fn[0], float3(0.0f));
    EXPECT_NEAR(fn[1].y, 1.0f, 1e-6);  // the grid's faces point up
    auto blended = [&](auto begin, auto end) {
        D3 sum = D3::Zero();
        // The weights are the face areas stored in the mesh, not areas recomputed from the moved
        // positions. The degenerate face adds nothing, because its normal is zero.
        for (auto it = begin; it != end; ++it) sum += m.sa_face_area[*it] * ref[*it];
        return sum.norm() < 1e-10 ? D3::Zero() : D3(sum.normalized());
    };
    for (uint e = 0; e < m.num_edges; ++e) {
        const std::span<const uint> faces = csr_row(m.edge_adj_faces_csr, e, "edge faces");
        expect_unit_direction(en[e], blended(faces.begin(), faces.end()), "edge");
    }
    for (uint v = 0; v < m.num_verts; ++v) {
        const std::span<const uint> faces = csr_row(m.vert_adj_faces, v, "vertex faces");
        expect_unit_direction(vn[v], blended(faces.begin(), faces.end()), "vertex");
    }
    EXPECT_EQ(vn[0], float3(0.0f));  // its only face is degenerate
    // An outward box normal, flipped: the box's top faces point down.
    EXPECT_NEAR(vn[22].y + vn[22].x + vn[22].z, -std::sqrt(3.0f), 1e-5);
}

TEST(HostNormals, VertexBoundaryListsOfContourSides) {
    PrpScene s = make_prp_scene(PrpFixture::PiercedCloth);
    const MeshData<std::vector> &m = s.mesh();
    // Starts with the wrong length and a stale value, so the call has to resize the lists and
    // clear what they held.
    std::vector<std::vector<uint>> lists(3, U{99});
    utils::compute_vert_in_boundary_flag(s.collision(), s.untangling(), m, lists);
    ASSERT_EQ(lists.size(), m.num_verts);
    const std::set<uint> cloth = {5, 6, 9, 10};
    for (uint v = 0; v < m.num_verts; ++v) {
        // An entry is twice the contour index plus the side, so contour 0 gives 0 on the cloth and
        // 1 on the box. Vertices away from the contour get an empty list.
        const U want = cloth.count(v) ? U{0} : v >= 16 ? U{1} : U{};
        EXPECT_EQ(lists[v], want) << v;
    }
    // Contour 3: edge vertices of side 0 get 6, the face vertices of those pairs 7; a
    // vertex touched from both sides carries both. A loop-vertex pair adds nothing.
    UntanglingData<std::vector> u = s.untangling();
    CollisionData<std::vector> c = s.collision();
    for (uint &ci : u.ef_pair_contour_index) ci = 3;
    // These two checks pin which pair is at position 3, since the expected lists below depend on
    // its edge and face.
    ASSERT_EQ(c.narrow_phase_list_ef[3].indices[0], 16u);
    ASSERT_EQ(c.narrow_phase_list_ef[3].indices[2], 5u);
    u.ef_pair_mesh_index[3] = 0;  // edge (16, 19) on side 0: its face (5, 9, 6) gets 7
    CollisionPair::EfPair loop = c.narrow_phase_list_ef[0];
    // Both edge words name the same vertex, which marks a loop vertex rather than an edge. Were it
    // counted, vertex 0 would get an entry for contour 1, and the check that its list is empty
    // would fail.
    loop.indices[0] = loop.indices[1] = 0;
    c.narrow_phase_list_ef.push_back(loop);
    u.ef_pair_contour_index.push_back(1);
    u.ef_pair_mesh_index.push_back(0);
    // The pair list, the two per-pair arrays and the count at index 1 describe the same pairs and
    // must grow together. A pair beyond the count would not be read.
    ++c.narrow_phase_collision_count[1];
    utils::compute_vert_in_boundary_flag(c, u, m, lists);
    // Vertex 5 is touched only by the relabelled pair and gets 2 * 3 + 1 = 7. Vertex 9 also
    // belongs to faces of the unchanged pairs, which give 6, and vertex 10 only to those. On the
    // box, 16 is on the relabelled edge and on others, so it has both.
    EXPECT_EQ(lists[5], (U{7}));
    EXPECT_EQ(lists[9], (U{6, 7}));
    EXPECT_EQ(lists[10], (U{6}));
    EXPECT_EQ(lists[16], (U{6, 7}));
    EXPECT_EQ(lists[17], (U{7}));
    EXPECT_TRUE(lists[0].empty());
    // A pair outside every contour adds nothing: the lists are those without it.
    {
        UntanglingData<std::vector> u_out = u, u_without = u;
        CollisionData<std::vector> c_without = c;
        u_out.ef_pair_contour_index[3] = 0xFFFFFFFFu;
        // The same position has to be erased from the pair list and from both per-pair arrays, or
        // every later pair would take its neighbour's contour and side.
        c_without.narrow_phase_list_ef.erase(c_without.narrow_phase_list_ef.begin() + 3);
        u_without.ef_pair_contour_index.erase(u_without.ef_pair_contour_index.begin() + 3);
        u_without.ef_pair_mesh_index.erase(u_without.ef_pair_mesh_index.begin() + 3);
        --c_without.narrow_phase_collision_count[1];
        std::vector<std::vector<uint>> without;
        utils::compute_vert_in_boundary_flag(c_without, u_without, m, without);
        utils::compute_vert_in_boundary_flag(c, u_out, m, lists);
        EXPECT_EQ(lists, without);
    }
    // The count, not the length of the list, decides how many pairs are read. At zero the lists
    // from the previous call must still be cleared.
    c.narrow_phase_collision_count[1] = 0;
    utils::compute_vert_in_boundary_flag(c, u, m, lists);
    for (const U &l : lists) EXPECT_TRUE(l.empty());
}

}  // namespace
}  // namespace tolv
