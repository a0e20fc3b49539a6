// Device PRP driver, first half: packing and upload of a batch's candidate work, the
// static-table signature, batch validation, the per-task capacity rule and the ray casts
// with capacity retries, on the hand-made tangled scenes.
#include <gtest/gtest.h>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <tuple>

#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/Utils/csr.h"
#include "tangled_scene.h"
#include "log_capture.h"
#include "prp_fixtures.h"

namespace tolv {
namespace {

using nuvra::compute::Buffer;
using testing::PrpFixture;
using testing::PrpScene;

// Copies the first n elements of a device buffer to the host. The copy is only queued on the
// stream, so out may not be read until synchronize returns. With n = 0 no copy is queued, but the
// stream is still drained.
template <typename T> std::vector<T> download(nuvra::compute::Stream &stream, const Buffer<T> &b, size_t n) {
    std::vector<T> out(n);
    if (n) stream << b.view(0, n).copy_to(out.data());
    stream.synchronize();
    return out;
}

// A scene with its two hierarchies built at the current positions, one runtime per
// contour with its candidate rings at the largest ring sizes, and a driver context.
struct GpuHarness {
    PrpScene scene;
    std::vector<PrpStandardContourRuntime> runtimes;
    PrpStaticPackCache pack;
    PrpTaskTableCache tables;
    std::vector<float3> face_normals, edge_normals, vertex_normals;
    // The context works on this harness's own pack cache (the tests read h.pack after calls made
    // through *h.ctx), so a harness has to stay in place while its context is in use.
    std::unique_ptr<PrpGpuContext> ctx;

    // Delegates to the scene constructor, so fixture scenes and scenes built elsewhere get their
    // trees, runtimes and context in the same way.
    explicit GpuHarness(PrpFixture which) : GpuHarness(testing::make_prp_scene(which)) {}
    explicit GpuHarness(PrpScene built) : scene(std::move(built)) {
        NewtonSolver &s = *scene.solver;
        nuvra::compute::Stream &stream = *s.device_resources.active_stream;
        // The order matters: the overall bounds come first, the tree is constructed from them, the
        // leaf boxes are then written, and refit carries those boxes up to the inner nodes. x_iter
        // is passed for both position arguments, so the leaf boxes describe the current positions
        // and no motion.
        s.lbvh_face.reduce_face_aabb(stream, s.sim_data.x_iter, s.mesh_data.sa_faces);
        s.lbvh_face.construct_tree(stream);
        s.lbvh_face.update_face_leaf_aabb(stream, s.sim_data.vert_thickness, s.sim_data.x_iter, s.sim_data.x_iter,
                                          s.mesh_data.sa_faces);
        s.lbvh_face.refit(stream);
        s.lbvh_edge.reduce_edge_aabb(stream, s.sim_data.x_iter, s.mesh_data.sa_edges);
        s.lbvh_edge.construct_tree(stream);
        s.lbvh_edge.update_edge_leaf_aabb(stream, s.sim_data.vert_thickness, s.sim_data.x_iter, s.sim_data.x_iter,
                                          s.mesh_data.sa_edges);
        s.lbvh_edge.refit(stream);

        const auto &contours = scene.untangling().intersection_contours;
        runtimes.resize(contours.size());
        for (uint c = 0; c < contours.size(); ++c) {
            PrpStandardContourRuntime &r = runtimes[c];
            // A non-fatal EXPECT is needed here, because the fatal ASSERT macros contain a return
            // statement that a constructor cannot compile.
            EXPECT_TRUE(build_standard_contour_runtime(r, c, contours[c], scene.collision(), scene.untangling(),
                                                       scene.mesh(), scene.sim()));
            // The ring levels are set to their maxima before the distance computation, which takes
            // them as arguments. Tests that want another level change k_src afterwards.
            r.k_src = r.k_src_max;
            r.k_dst = r.k_dst_max;
            compute_deformed_boundary_distances(r, r.k_src, r.k_dst, scene.mesh(), &scene.sim());
        }
        const MeshData<std::vector> &m = scene.mesh();
        // The normal arrays get one slot per face, edge and vertex before compute_normals fills
        // them and before the context is given them.
        face_normals.resize(m.num_faces);
        edge_normals.resize(m.num_edges);
        vertex_normals.resize(m.num_verts);
        utils::compute_normals(m, scene.sim(), face_normals, edge_normals, vertex_normals);
        // Plain new is used because the context is an aggregate with designated initializers,
        // which std::make_unique cannot forward. contour_count is a number taken at this moment: a
        // test that adds runtimes later has to update it as well.
        ctx.reset(new PrpGpuContext{.contour_count = uint(runtimes.size()),
                                    .device = *s.device_resources.active_device,
                                    .stream = stream,
                                    .untangling = s.untangling_data,
                                    .shaders = s.intersection_resolver.prp_shaders,
                                    .sim = s.sim_data,
                                    .mesh = s.mesh_data,
                                    .face_tree = s.lbvh_data_face,
                                    .edge_tree = s.lbvh_data_edge,
                                    .pack = pack,
                                    .tables = tables,
                                    .num_verts = m.num_verts,
                                    .num_edges = m.num_edges,
                                    .num_faces = m.num_faces,
                                    .ef_pairs = scene.collision().narrow_phase_list_ef,
                                    .host_untangling = scene.untangling(),
                                    .host_mesh = m,
                                    .host_collision = scene.collision(),
                                    .host_sim = scene.sim(),
                                    .face_areas = m.sa_face_area,
                                    .edge_areas = m.sa_edge_area,
                                    .vertex_areas = m.sa_vert_area,
                                    .face_normals = face_normals,
                                    .edge_normals = edge_normals,
                                    .vertex_normals = vertex_normals});
    }
    // Per-vertex contour-side codes as the driver uploads them, with every code 2c + s of
    // contour 0 repeated for the copies c = 1 .. copies - 1 (copies share contour 0's pairs).
    void upload_vertex_contours(uint copies) {
        // The host computes one list of side codes per vertex, and the loop below widens each list
        // to the requested number of copies before the upload.
        std::vector<std::vector<uint>> lists;
        utils::compute_vert_in_boundary_flag(scene.collision(), scene.untangling(), scene.mesh(), lists);
        for (std::vector<uint> &l : lists) {
            std::vector<uint> grown;
            // Only the side bit of a code survives and the contour part is replaced by each c, so
            // this fits scenes whose one contour is 0. With copies = 3, code 1 becomes 1, 3 and 5.
            for (const uint code : l)
                for (uint c = 0; c < copies; ++c) grown.push_back(2 * c + (code & 1u));
            // Growing code by code mixes the copies: codes 0 and 1 with two copies give 0, 2, 1,
            // 3. Sorting restores ascending order, 0, 1, 2, 3.
            std::sort(grown.begin(), grown.end());
            l = grown;
        }
        // The lists become one array that begins with num_verts + 1 offsets, followed by the
        // codes. The first offset therefore equals num_verts + 1, the position of the first code.
        flatten_to_csr(vertex_csr, lists);
        upload_named_uint_buffer(ctx->uploader(), dev().prp_vert_adj_contours_csr, vertex_csr,
                                 "prp_vert_adj_contours_csr");
    }
    std::vector<uint> vertex_csr;
    nuvra::compute::Stream &stream() { return ctx->stream; }
    UntanglingData<Buffer> &dev() { return ctx->untangling; }

    // Appends a second task: a copy of runtime 0 whose candidate sets are thinned (every
    // other element dropped), so that the batch has two different tasks.
    void add_thinned_copy() {
        // The runtime is copied by value, since the push_back below may reallocate the vector and
        // invalidate a reference to its first element.
        PrpStandardContourRuntime r = runtimes[0];
        // The new contour index equals the position the copy will take in runtimes, so that index
        // and position stay the same number.
        r.contour_idx = uint(runtimes.size());
        for (int s = 0; s < 2; ++s)
            for (std::vector<uint> *set : {&r.ring_vertices[s], &r.ring_edges[s], &r.ring_faces[s]}) {
                // Keeps positions 0, 2, 4 and so on, which preserves the order of the ids. Five
                // ids leave three, and a set that had an element never becomes empty.
                std::vector<uint> kept;
                for (size_t i = 0; i < set->size(); i += 2) kept.push_back((*set)[i]);
                *set = kept;
            }
        runtimes.push_back(std::move(r));
        // Result vectors are sized by contour_count and indexed by contour, so the count must grow
        // together with runtimes.
        ctx->contour_count = uint(runtimes.size());
    }

    // The raw hits of every task as sorted (source word, target word) lists.
    std::vector<std::vector<std::tuple<uint, uint, float>>> task_hits(const PrpBatchState &b) {
        // Both buffers hold b.T blocks of b.capacity slots, one block per task. They keep the hits
        // of the latest cast only, so the lists have to be read before another batch is cast.
        const std::vector<uint2> words = download(stream(), dev().prp_batch_uint2_indices, size_t(b.capacity) * b.T);
        const std::vector<float4> attrs = download(stream(), dev().prp_batch_hit_attrs, size_t(b.capacity) * b.T);
        std::vector<std::vector<std::tuple<uint, uint, float>>> out(b.T);
        for (uint t = 0; t < b.T; ++t) {
            // Only the first raw_counts[t] slots of a block belong to this cast. This relies on a
            // finished state, in which no count exceeds the capacity.
            for (uint i = 0; i < b.raw_counts[t]; ++i) {
                // Words and attributes of one hit share this slot number. With a capacity of 4096,
                // hit 2 of task 1 is at 4098.
                const size_t k = size_t(t) * b.capacity + i;
                out[t].emplace_back(words[k].x, words[k].y, attrs[k].z);
            }
            // Sorting removes the slot order from the comparison, so two casts are equal when each
            // task has the same hits, wherever they were written.
            std::sort(out[t].begin(), out[t].end());
        }
        return out;
    }
};

// The sets a task packs (level candidates): src V, src E, src F, dst V, dst E, dst F.
const std::vector<uint> &set_of(const PrpStandardContourRuntime &r, int which) {
    // The quotient selects the side and the remainder the kind of element. For which = 5, 5 / 3 =
    // 1 is the destination side and 5 % 3 = 2 selects the faces.
    const int side = which / 3;
    switch (which % 3) {
    case 0: return r.ring_vertices[side];
    case 1: return r.ring_edges[side];
    default: return r.ring_faces[side];
    }
}

// ---- Per-contour setup: the per-edge and per-face EF entry lists ------------------------------

// The lists read back per element as a dense reference builds them from the contour's
// pairs: per edge sorted by contour, then edge parameter; per face in pair order.
TEST(PrpGpuSetup, EntryListsReadBackPerEdgeAndFace) {
    // Each fixture is built once and checked twice: with its real pair lists against a dense
    // reference, then with emptied lists.
    for (const PrpFixture which : {PrpFixture::CrossingSquares, PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        PrpScene s = testing::make_prp_scene(which);
        const UntanglingData<std::vector> &hu = s.untangling();
        const CollisionData<std::vector> &hc = s.collision();
        const MeshData<std::vector> &m = s.mesh();
        const std::vector<std::vector<uint>> &contours = hu.intersection_contours;
        const uint n = uint(contours.size());
        ASSERT_GT(n, 0u);
        std::vector<uint> active(n);
        // The active list is the identity, so position i in it and contour index i are the same
        // number in the calls below.
        for (uint c = 0; c < n; ++c) active[c] = c;
        const std::vector<int2> side0(n, int2(0, 0)), side1(n, int2(-1, -1));
        std::vector<PrpStandardContourRuntime> runtimes(n);
        // The setup state refers to runtimes rather than owning results: each build call fills the
        // runtime that is read back afterwards.
        const PrpGpuSetupState setup{active, side0, side1, contours, runtimes, hc, hu, m, s.sim()};
        for (uint i = 0; i < n; ++i) device_build_standard_runtime_contour(setup, i);
        for (uint c = 0; c < n; ++c) {
            const PrpStandardContourRuntime &rt = runtimes[c];
            // The reference spends one vector per mesh edge and face. That is wasteful but simple,
            // and it shares no lookup code with the sparse lists under test.
            std::vector<std::vector<PrpEdgeEfEntry>> edges(m.num_edges);
            std::vector<std::vector<PrpFaceEfEntry>> faces(m.num_faces);
            for (const uint p : contours[c]) {
                // For pair p, x is the edge and y the face. The first of its three stored
                // parameters lies along the edge, the other two are face weights.
                const uint2 ef = hc.narrow_phase_list_ef_indices[p];
                const auto &b = hc.narrow_phase_list_ef[p].baries;
                // The label stored with the pair is used instead of c, because that label is what
                // the entries carry and what the edge lists are sorted by.
                const uint k = hu.ef_pair_contour_index[p];
                edges[ef.x].push_back({k, b[0]});
                // The third face weight is what remains to one: 0.2 and 0.3 leave 0.5. The results
                // are compared exactly, so this expression has to round just as the builder's
                // does.
                faces[ef.y].push_back({k, b[0], {b[1], b[2], 1.0f - b[1] - b[2]}});
            }
            // A stable sort keeps pair order between entries with the same contour and edge
            // parameter. The face lists are left unsorted, since their expected order is pair
            // order.
            for (auto &l : edges)
                std::stable_sort(l.begin(), l.end(), [](const PrpEdgeEfEntry &x, const PrpEdgeEfEntry &y) {
                    return std::tie(x.contour_idx, x.edge_bary) < std::tie(y.contour_idx, y.edge_bary);
                });
            // The lists must answer for each mesh element, also those without a pair, before the
            // loops below may index them by element id.
            ASSERT_EQ(rt.edge_ef_entries.element_count(), m.num_edges);
            ASSERT_EQ(rt.face_ef_entries.element_count(), m.num_faces);
            EXPECT_EQ(rt.edge_ef_entries.entry_count(), contours[c].size());
            EXPECT_EQ(rt.face_ef_entries.entry_count(), contours[c].size());
            const std::string what = std::to_string(int(which)) + " contour " + std::to_string(c);
            // All edges are visited and not just the crossed ones, so an entry filed under a wrong
            // edge shows up as a size mismatch there too.
            for (uint e = 0; e < m.num_edges; ++e) {
                const std::span<const PrpEdgeEfEntry> got = rt.edge_ef_entries[e];
                ASSERT_EQ(got.size(), edges[e].size()) << what << " edge " << e;
                for (size_t j = 0; j < got.size(); ++j) {
                    EXPECT_EQ(got[j].contour_idx, edges[e][j].contour_idx) << what << " edge " << e;
                    EXPECT_EQ(got[j].edge_bary, edges[e][j].edge_bary) << what << " edge " << e;
                }
            }
            for (uint f = 0; f < m.num_faces; ++f) {
                const std::span<const PrpFaceEfEntry> got = rt.face_ef_entries[f];
                ASSERT_EQ(got.size(), faces[f].size()) << what << " face " << f;
                for (size_t j = 0; j < got.size(); ++j) {
                    EXPECT_EQ(got[j].contour_idx, faces[f][j].contour_idx) << what << " face " << f;
                    EXPECT_EQ(got[j].edge_bary, faces[f][j].edge_bary) << what << " face " << f;
                    for (int q = 0; q < 3; ++q)
                        EXPECT_EQ(got[j].face_bary[q], faces[f][j].face_bary[q]) << what << " face " << f;
                }
            }
            // Sparse storage: a few words per pair, whatever the mesh size.
            const size_t P = contours[c].size();
            // The bound allows each pair one entry and two words, plus four bytes in total. It
            // contains no mesh size, so an offset table with a slot per edge would exceed it on a
            // mesh with many more edges than pairs.
            EXPECT_LE(rt.edge_ef_entries.storage_bytes(), P * (sizeof(PrpEdgeEfEntry) + 2 * sizeof(uint)) + 4);
            EXPECT_LE(rt.face_ef_entries.storage_bytes(), P * (sizeof(PrpFaceEfEntry) + 2 * sizeof(uint)) + 4);
        }
        // An active contour whose pair list is empty gets its index and no entry lists.
        const std::vector<std::vector<uint>> emptied(n);
        std::vector<PrpStandardContourRuntime> bare(n);
        const PrpGpuSetupState none{active, side0, side1, emptied, bare, hc, hu, m, s.sim()};
        // Only the last contour is built. Its index must be set although there is nothing to list,
        // which shows that the index does not depend on the pairs.
        device_build_standard_runtime_contour(none, n - 1);
        EXPECT_EQ(bare[n - 1].contour_idx, n - 1);
        EXPECT_TRUE(bare[n - 1].ef_pairs.empty());
        // The element count is 0 here and not the number of mesh edges, so a mesh edge id is not a
        // valid index into the lists of a contour without pairs.
        EXPECT_EQ(bare[n - 1].edge_ef_entries.element_count(), 0u);
        EXPECT_EQ(bare[n - 1].face_ef_entries.entry_count(), 0u);
    }
}

// Lists built from hand-made items: order within an element, ties in item order, empty
// elements, and storage that depends on the items only, not on the element count.
TEST(PrpGpuSetup, SparseEntryListsOrderAndSize) {
    const auto by_contour_then_bary = [](const PrpEdgeEfEntry &x, const PrpEdgeEfEntry &y) {
        return std::tie(x.contour_idx, x.edge_bary) < std::tie(y.contour_idx, y.edge_bary);
    };
    // Each item is an element id with its entry. The ids arrive unsorted and repeated (7 three
    // times, 3 twice, 0 once), so grouping and ordering both have work to do.
    const std::vector<std::pair<uint, PrpEdgeEfEntry>> items{
        {7, {2, 0.5f}}, {3, {1, 0.9f}}, {7, {1, 0.75f}}, {7, {2, 0.25f}}, {0, {4, 0.1f}}, {3, {1, 0.2f}}};
    // Zero means that no size was recorded yet: the first round stores its size and the second
    // must match it.
    size_t bytes = 0;
    // Eight is the smallest count that admits element 7. The second count, 2^24 = 16777216, would
    // make any storage per element obvious.
    for (const uint count : {8u, 1u << 24}) {
        PrpElementEntryLists<PrpEdgeEfEntry> lists;
        lists.assign(count, items, by_contour_then_bary);
        EXPECT_EQ(lists.element_count(), count);
        // Elements that have entries are listed once each in ascending order, however often and in
        // whatever order they occur among the items.
        EXPECT_EQ(lists.elements(), (std::vector<uint>{0, 3, 7}));
        auto pairs_of = [&](uint e) {
            std::vector<std::pair<uint, float>> out;
            for (const PrpEdgeEfEntry &x : lists[e]) out.emplace_back(x.contour_idx, x.edge_bary);
            return out;
        };
        // Element 7 receives (2, 0.5), (1, 0.75), (2, 0.25) in item order. Contour 1 goes first in
        // spite of its larger parameter, then the two entries of contour 2 by parameter.
        EXPECT_EQ(pairs_of(7), (std::vector<std::pair<uint, float>>{{1, 0.75f}, {2, 0.25f}, {2, 0.5f}}));
        EXPECT_EQ(pairs_of(3), (std::vector<std::pair<uint, float>>{{1, 0.2f}, {1, 0.9f}}));
        EXPECT_EQ(pairs_of(0), (std::vector<std::pair<uint, float>>{{4, 0.1f}}));
        // Element 1 lies between the stored ids 0 and 3, and element 6 just before 7. A search
        // that settled for the nearest stored id would return entries here.
        EXPECT_TRUE(lists[1].empty());
        EXPECT_TRUE(lists[6].empty());
        // With a count of 8 the last element is 7, which does have entries, so the check applies
        // only to the large count.
        if (count > 8) {
            EXPECT_TRUE(lists[count - 1].empty());
        }
        if (bytes == 0) bytes = lists.storage_bytes();
        EXPECT_EQ(lists.storage_bytes(), bytes) << count;
    }
    EXPECT_LE(bytes, items.size() * (sizeof(PrpEdgeEfEntry) + 2 * sizeof(uint)) + 4);
    // Without an order, entries keep their item order.
    PrpElementEntryLists<PrpFaceEfEntry> faces;
    // The comparator is false for every pair, so all entries count as equal and only a stable
    // ordering leaves contour 5 before contour 3 in element 2.
    faces.assign(4, {{2, {5, 0.9f, {}}}, {1, {5, 0.1f, {}}}, {2, {3, 0.1f, {}}}},
                 [](const PrpFaceEfEntry &, const PrpFaceEfEntry &) { return false; });
    ASSERT_EQ(faces[2].size(), 2u);
    EXPECT_EQ(faces[2][0].contour_idx, 5u);
    EXPECT_EQ(faces[2][1].contour_idx, 3u);
    EXPECT_EQ(faces[1][0].edge_bary, 0.1f);
}

// Rebuilds each table of a two-task batch on the host with plain loops and compares it with the
// downloaded buffer. The per-request sweep lengths are then recomputed in double precision from
// the scene's positions.
TEST(PrpGpuPacking, BatchTablesMatchHostReference) {
    GpuHarness h(PrpFixture::PiercedCloth);
    h.add_thinned_copy();
    // The batch runs against contour order on purpose: task 0 is contour 1. A table filled by
    // contour index instead of task position would then differ from the reference.
    const std::vector<uint> batch = {1, 0};
    ASSERT_TRUE(pack_static_batch_tables(*h.ctx, h.runtimes, batch, true));
    // Combo 0 is packed here, and the sweep check below has to use the same direction,
    // combo_dirs[0].
    pack_dynamic_batch_tables(*h.ctx, h.runtimes, batch, 0, true);

    // Reference tables straight from the runtimes, in task order.
    std::vector<uint> contour_idx, prefix[3] = {{0}, {0}, {0}}, ids[3], req_src[3], req_task[3];
    std::vector<uint2> ranges[3];
    // Entry j of these arrays belongs together with entry j of the buffer arrays further down. The
    // numbers are the set numbers that set_of takes.
    const int list_set[3] = {2, 5, 4};   // src faces, dst faces, dst edges
    const int range_set[3] = {5, 4, 2};  // target faces, target edges, source faces
    const int req_set[3] = {0, 1, 3};    // VF src vertices, EE src edges, FV dst vertices
    for (uint k = 0; k < batch.size(); ++k) {
        const PrpStandardContourRuntime &r = h.runtimes[batch[k]];
        contour_idx.push_back(r.contour_idx);
        for (int j = 0; j < 3; ++j) {
            const std::vector<uint> &l = set_of(r, list_set[j]);
            // The ids of all tasks are laid end to end, and the prefix records where each task
            // ends. Sets of 10 and 5 ids give the prefix 0, 10, 15, one entry more than there are
            // tasks.
            ids[j].insert(ids[j].end(), l.begin(), l.end());
            prefix[j].push_back(uint(ids[j].size()));
            const std::vector<uint> &g = set_of(r, range_set[j]);
            // minmax_element returns the end iterator for an empty set, which must not be
            // dereferenced.
            ASSERT_FALSE(g.empty());
            const auto [lo, hi] = std::minmax_element(g.begin(), g.end());
            // A range is the lowest id and the number of ids up to the highest, including ids that
            // are not in the set. The ids 4, 9, 6 give (4, 6).
            ranges[j].push_back(uint2(*lo, *hi - *lo + 1));
            for (const uint id : set_of(r, req_set[j])) {
                // There is one request per source element, tagged with the task position k and not
                // with the contour index.
                req_src[j].push_back(id);
                req_task[j].push_back(k);
            }
        }
    }
    ASSERT_FALSE(req_src[1].empty());
    auto &s = h.stream();
    auto &d = h.dev();
    EXPECT_EQ(download(s, d.prp_batch_task_contour_idx, 2), contour_idx);
    const Buffer<uint2> *range_buf[3] = {&d.prp_batch_task_target_face_range, &d.prp_batch_task_target_edge_range,
                                         &d.prp_batch_task_source_face_range};
    const Buffer<uint> *prefix_buf[3] = {&d.prp_batch_task_src_face_prefix, &d.prp_batch_task_dst_face_prefix,
                                         &d.prp_batch_task_dst_edge_prefix};
    const Buffer<uint> *ids_buf[3] = {&d.prp_batch_task_src_face_ids, &d.prp_batch_task_dst_face_ids,
                                      &d.prp_batch_task_dst_edge_ids};
    const Buffer<uint> *src_buf[3] = {&d.prp_batch_vf_request_src_ids, &d.prp_batch_ee_request_src_ids,
                                      &d.prp_batch_fv_request_dst_ids};
    const Buffer<uint> *task_buf[3] = {&d.prp_batch_vf_request_task_id, &d.prp_batch_ee_request_task_id,
                                       &d.prp_batch_fv_request_task_id};
    for (int j = 0; j < 3; ++j) {
        const std::vector<uint2> got = download(s, *range_buf[j], 2);
        for (uint k = 0; k < 2; ++k) EXPECT_TRUE(got[k] == ranges[j][k]) << "range table " << j << " task " << k;
        EXPECT_EQ(download(s, *prefix_buf[j], 3), prefix[j]) << j;
        EXPECT_EQ(download(s, *ids_buf[j], ids[j].size()), ids[j]) << j;
        EXPECT_EQ(download(s, *src_buf[j], req_src[j].size()), req_src[j]) << j;
        EXPECT_EQ(download(s, *task_buf[j], req_task[j].size()), req_task[j]) << j;
    }
    // The pack cache also keeps host copies of the request tables, which must agree with what was
    // uploaded.
    EXPECT_EQ(h.pack.vf_task_ids, req_task[0]);
    EXPECT_EQ(h.pack.ee_src_ids, req_src[1]);

    // Sweep lengths: moving the lower end point of a source edge by length * d brings its
    // projection 1e-5 * |d|^2 past the highest target end point (before clamping).
    const std::vector<float> sweep = download(s, d.prp_batch_ee_request_ray_max_dist, req_src[1].size());
    const std::vector<float> proj_min = download(s, d.prp_batch_task_target_edge_proj_min, 2);
    const auto &x = h.scene.sim().x_iter;
    const auto &edges = h.scene.mesh().sa_edges;
    size_t unclamped = 0;
    for (uint k = 0; k < 2; ++k) {
        const PrpStandardContourRuntime &r = h.runtimes[batch[k]];
        // The sweep lengths depend on the direction, so the reference takes the one the dynamic
        // tables were packed with.
        const float3 dir = r.combo_dirs[0];
        auto proj = [&](uint v) { return double(x[v].x) * dir.x + double(x[v].y) * dir.y + double(x[v].z) * dir.z; };
        // The loop takes the extent of the target edges' end points along dir: lo is checked
        // against the uploaded minimum, and hi is needed for the expected sweep lengths.
        double hi = -1e300, lo = 1e300;
        for (const uint e : r.ring_edges[1])
            for (const uint v : {edges[e].x, edges[e].y}) hi = std::max(hi, proj(v)), lo = std::min(lo, proj(v));
        EXPECT_NEAR(proj_min[k], lo, 1e-5) << k;
        for (size_t i = 0; i < req_src[1].size(); ++i) {
            if (req_task[1][i] != k) continue;
            const uint e = req_src[1][i];
            // The lower end point has the longest way to go, so it determines the length. With hi
            // = 0.30 and m = 0.05 the wanted length is 0.25001.
            const double m = std::min(proj(edges[e].x), proj(edges[e].y));
            const double want = (hi - m) / 1.0 + 1e-5;  // |d| = 1
            EXPECT_GE(sweep[i], 0.0f);
            EXPECT_LE(sweep[i], 1.0f);
            // Inside (0, 1) the single-precision result is compared within a tolerance. Outside,
            // clamping must give exactly 0 or 1: a source edge already more than 1e-5 above the
            // targets gets 0, one that would need 1.2 gets 1.
            if (want > 0.0 && want < 1.0) {
                ++unclamped;
                EXPECT_NEAR(sweep[i], want, 1e-5) << "request " << i;
            } else {
                EXPECT_EQ(sweep[i], want <= 0.0 ? 0.0f : 1.0f) << "request " << i;
            }
        }
    }
    // Without this, the test could pass on clamped values alone and never check the length
    // formula.
    EXPECT_GT(unclamped, 0u);
}

// Repacks one batch after successive changes to its runtime. The return value tells whether the
// tables were written again, and the last step reads the device ids to see that the new ones
// arrived.
TEST(PrpGpuPacking, StaticSignatureSeesChangedInnerIds) {
    GpuHarness h(PrpFixture::PiercedCloth);
    const std::vector<uint> batch = {0};
    ASSERT_TRUE(pack_static_batch_tables(*h.ctx, h.runtimes, batch, true));
    // Same contours, same sets: the tables are reused; another ring level repacks.
    EXPECT_FALSE(pack_static_batch_tables(*h.ctx, h.runtimes, batch, true));
    EXPECT_EQ(h.pack.static_pack_count, 1u);
    // Only the level number changes; the ring lists in the runtime are not rebuilt here. The level
    // itself must therefore be part of what the signature compares.
    --h.runtimes[0].k_src;
    EXPECT_TRUE(pack_static_batch_tables(*h.ctx, h.runtimes, batch, true));

    // Two sets of equal size, first and last element that differ inside: the full target
    // face set without its second element, then without its third.
    std::vector<uint> &faces = h.runtimes[0].ring_faces[1];
    // Four elements are the least that work. From a, b, c, d the two erasures leave a, c, d and a,
    // b, d, with equal size and ends. With three elements, the second erasure would remove the
    // last one.
    ASSERT_GE(faces.size(), 4u);
    const std::vector<uint> full = faces;
    faces.erase(faces.begin() + 1);
    // This pack records the signature of the first variant. The next one must differ from it
    // although size, first id and last id are all the same.
    ASSERT_TRUE(pack_static_batch_tables(*h.ctx, h.runtimes, batch, true));
    faces = full;
    faces.erase(faces.begin() + 2);
    EXPECT_TRUE(pack_static_batch_tables(*h.ctx, h.runtimes, batch, true));
    EXPECT_EQ(download(h.stream(), h.dev().prp_batch_task_dst_face_ids, faces.size()), faces);
}

// Checks the two capacity rules by table: the size of the first attempt from task count and
// largest request count, and the size after an overflow.
TEST(PrpGpuCapacity, InitialAndGrownCapacities) {
    struct Case {
        uint T, max_requests, want;
    };
    // The task counts 8 and 9, and 23 and 24, lie on either side of a change in the rule. For 1000
    // requests, 23 tasks want 4 * 1000 = 4000 slots and 24 tasks want 16 * 1000 = 16000. At 32
    // tasks, 16 * 200000 exceeds 2^20 and is cut to it.
    for (const Case c : {Case{8, 100, 4096}, Case{9, 100, 1024}, Case{24, 1000, 16000}, Case{32, 200000, 1u << 20},
                         Case{1, 0, 4096}, Case{23, 1000, 4000}})
        EXPECT_EQ(prp_initial_task_capacity(c.T, c.max_requests), c.want) << c.T << " " << c.max_requests;
    struct Growth {
        uint cap, max_raw, want;
    };
    // At least doubling, at least the largest raw count rounded up to 1024, at most 2^20.
    for (const Growth g : {Growth{1024, 1025, 2048}, Growth{4096, 50000, 50176}, Growth{600000, 700000, 1u << 20},
                           Growth{1, 2, 1025}, Growth{1000, 1u << 20, 1u << 20}})
        EXPECT_EQ(prp_grown_task_capacity(g.cap, g.max_raw, 4), g.want) << g.cap << " " << g.max_raw;
    // A raw count above 2^20 fits in no permitted capacity, so growing throws instead of returning
    // a size that would lose hits.
    EXPECT_THROW(prp_grown_task_capacity(1u << 20, (1u << 20) + 1, 4), std::runtime_error);
}

// Ray casts of one batch with the first attempt's capacity forced.
PrpBatchState cast(GpuHarness &h, const std::vector<uint> &batch, uint first_capacity, uint combo = 0) {
    // Static tables come first, then those that depend on the combo, and both must be in place
    // before the rays are cast.
    pack_static_batch_tables(*h.ctx, h.runtimes, batch, true);
    pack_dynamic_batch_tables(*h.ctx, h.runtimes, batch, combo, true);
    // The override stays set in the context after this function returns, so each call writes it
    // anew. The retry test passes 0 for the run that must fit at once and 1 for the run that must
    // overflow.
    h.ctx->initial_capacity_override = first_capacity;
    // Results are indexed by contour and so need contour_count entries, even if the batch has
    // fewer tasks. They are dropped here: callers use the batch state and the device buffers.
    std::vector<PRPMinContourHitInfo> results(h.ctx->contour_count);
    PrpBatchState b;
    run_batched_raycasts(*h.ctx, b, results, h.runtimes, batch, combo, true);
    return b;
}

// Casts the same batch twice, once with room for all hits and once starting from a single slot per
// task, and requires equal counts and equal sorted hits from both.
TEST(PrpGpuRaycast, RetryWithSmallCapacityGivesTheSameHits) {
    for (const PrpFixture which : {PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        GpuHarness h(which);
        h.add_thinned_copy();
        const std::vector<uint> batch = {0, 1};
        auto &stats = get_scene_params().uint_stats;
        // The statistics live in the global scene parameters and survive from one fixture to the
        // next, so the retry counter has to start at zero here.
        stats["prp_ray_retry_count"] = 0;
        const PrpBatchState large = cast(h, batch, 0);
        // The hits are downloaded now because the second cast writes to the same device buffers.
        const auto large_hits = h.task_hits(large);
        EXPECT_EQ(stats["prp_ray_retry_count"], 0u);
        EXPECT_EQ(large.attempts, 1u);
        ASSERT_GT(large.exact_total, 1u) << int(which);
        const uint busiest = *std::max_element(large.raw_counts.begin(), large.raw_counts.end());
        // A task with at least two raw hits guarantees that a capacity of 1 overflows; otherwise
        // the second cast would not exercise the retry.
        ASSERT_GE(busiest, 2u);

        const PrpBatchState small = cast(h, batch, 1);
        EXPECT_GE(stats["prp_ray_retry_count"], 1u);
        EXPECT_EQ(small.attempts, 2u) << "the counters give the needed capacity, so one retry suffices";
        EXPECT_GE(small.capacity, busiest);
        // The final counts must not include anything from the overflowed attempt: a counter that
        // was not reset before the retry would come out larger.
        EXPECT_EQ(small.raw_counts, large.raw_counts);
        EXPECT_EQ(small.exact_counts, large.exact_counts);
        EXPECT_EQ(small.exact_total, large.exact_total);
        EXPECT_EQ(h.task_hits(small), large_hits) << int(which);
        EXPECT_GE(stats["prp_ray_max_task_hits"], busiest);
        EXPECT_GE(stats["prp_ray_max_task_capacity"], large.capacity);
    }
}

// Passes a duplicate and an out-of-range contour to the casts and expects both to be rejected. The
// valid batch comes last, so it also shows that the tables packed before are still usable after
// the two exceptions.
TEST(PrpGpuRaycast, BatchValidation) {
    GpuHarness h(PrpFixture::CrossingSquares);
    h.add_thinned_copy();
    std::vector<PRPMinContourHitInfo> results(h.ctx->contour_count);
    PrpBatchState b;
    pack_static_batch_tables(*h.ctx, h.runtimes, {0, 1}, true);
    pack_dynamic_batch_tables(*h.ctx, h.runtimes, {0, 1}, 0, true);
    // The same contour twice would share one result entry and one set of tables.
    EXPECT_THROW(run_batched_raycasts(*h.ctx, b, results, h.runtimes, {0, 0}, 0, true), std::runtime_error);
    // Only contours 0 and 1 exist in this harness, so 7 has neither a runtime nor a result entry.
    EXPECT_THROW(run_batched_raycasts(*h.ctx, b, results, h.runtimes, {0, 7}, 0, true), std::runtime_error);
    EXPECT_NO_THROW(run_batched_raycasts(*h.ctx, b, results, h.runtimes, {0, 1}, 0, true));
}

// Leaves the rays without targets and checks that the cast reports no hit, yet still fills in the
// result's combo, ring levels and direction.
TEST(PrpGpuRaycast, NoHitFinishesEarlyWithTheCombo) {
    GpuHarness h(PrpFixture::CrossingSquares);
    PrpStandardContourRuntime &r = h.runtimes[0];
    // Target sets emptied: no ray can hit anything.
    for (std::vector<uint> *set : {&r.ring_faces[0], &r.ring_faces[1], &r.ring_edges[1]}) set->clear();
    // The last active combo is used for packing and casting alike, and the result has to name that
    // same combo.
    const uint combo = r.active_combos.back();
    std::vector<PRPMinContourHitInfo> results(h.ctx->contour_count);
    pack_static_batch_tables(*h.ctx, h.runtimes, {0}, true);
    pack_dynamic_batch_tables(*h.ctx, h.runtimes, {0}, combo, true);
    PrpBatchState b;
    // The return value says whether the batch has hits to go on with; false lets the caller stop
    // at this point.
    EXPECT_FALSE(run_batched_raycasts(*h.ctx, b, results, h.runtimes, {0}, combo, true));
    EXPECT_EQ(b.exact_total, 0u);
    EXPECT_EQ(results[0].combo_idx, combo);
    EXPECT_EQ(results[0].kring_src, r.k_src);
    EXPECT_EQ(results[0].kring_dst, r.k_dst);
    EXPECT_TRUE(results[0].hits.empty());
    EXPECT_EQ(results[0].sep_dir.x, r.combo_dirs[combo].x);
}

// Damages the packed trees so that no walk can end by itself, and expects an exception from the
// casts instead of an endless loop or an incomplete hit list.
TEST(PrpGpuRaycast, TraversalFaultFailsTheBatch) {
    GpuHarness h(PrpFixture::PiercedCloth);
    pack_static_batch_tables(*h.ctx, h.runtimes, {0}, true);
    pack_dynamic_batch_tables(*h.ctx, h.runtimes, {0}, 0, true);
    // Every tree of the task with a root that lists itself as its children: every walk
    // that enters a root runs out of steps.
    for (const uint root : h.pack.forest_roots) {
        // The marker stands for a missing tree and is not a node number, so it must not be used as
        // an offset into the link buffer.
        if (root == kPrpNoTree) continue;
        const uint2 self(root, root);
        // The links are overwritten after packing, which supplies the roots, and before the casts,
        // which walk them.
        h.stream() << h.pack.forest_link_buffer.view(root, 1).copy_from(&self);
    }
    std::vector<PRPMinContourHitInfo> results(h.ctx->contour_count);
    PrpBatchState b;
    EXPECT_THROW(run_batched_raycasts(*h.ctx, b, results, h.runtimes, {0}, 0, true), std::runtime_error);
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// Byte images of a hit list in canonical order.
std::vector<PRPHitRecord> canonical(std::vector<PRPHitRecord> hits) {
    // The list is taken by value, so the caller's own hits keep their order while the sorted copy
    // is returned.
    std::sort(hits.begin(), hits.end(), prp_hit_canonical_less);
    return hits;
}

// Evaluates identical contours across a batch boundary. Since the copies differ only in their
// index, any difference between results must come from the task's position or its batch.
TEST(PrpGpuEvaluate, ThirtyThreeCopiesFormTwoBatchesWithEqualResults) {
    GpuHarness h(PrpFixture::PiercedCloth);
    // 33 copies of the one contour: batches of 32 and 1, each copy its own task.
    const PrpStandardContourRuntime original = h.runtimes[0];
    // The separate copy is required: vector::assign may not be given a reference to one of its own
    // elements.
    h.runtimes.assign(33, original);
    for (uint c = 0; c < 33; ++c) h.runtimes[c].contour_idx = c;
    h.ctx->contour_count = 34;  // one contour more than evaluated: it keeps its default
    std::vector<uint> contours(33);
    for (uint c = 0; c < 33; ++c) contours[c] = c;
    // Each copy needs its own side codes at the vertices. For 33 copies they run up to 2 * 32 + 1
    // = 65.
    h.upload_vertex_contours(33);
    std::vector<double> ms(34, 0.0);
    const uint combo = original.active_combos.front();
    const std::vector<PRPMinContourHitInfo> out =
        update_runtime_candidates_pack_upload(*h.ctx, h.runtimes, ms, contours, combo, true);
    ASSERT_EQ(out.size(), 34u);
    // The static tables are packed once per batch, so 33 tasks in batches of 32 and 1 give a count
    // of 2.
    EXPECT_EQ(h.pack.static_pack_count, 2u);
    ASSERT_FALSE(out[0].hits.empty());
    EXPECT_EQ(out[0].combo_idx, combo);
    const std::vector<PRPHitRecord> first = canonical(out[0].hits);
    for (uint c = 0; c < 33; ++c) {
        EXPECT_EQ(out[c].contour_idx, c);
        EXPECT_EQ(out[c].hit_count, out[0].hit_count) << c;
        const std::vector<PRPHitRecord> hits = canonical(out[c].hits);
        ASSERT_EQ(hits.size(), first.size()) << c;
        // Both lists are in canonical order and of equal length by now, so equal hits stand at
        // equal positions and their bytes can be compared directly. Contour 32 is the one that ran
        // alone in the second batch.
        EXPECT_EQ(std::memcmp(hits.data(), first.data(), hits.size() * sizeof(PRPHitRecord)), 0) << c;
        EXPECT_GT(ms[c], 0.0) << c;
    }
    // Contour 33 is inside the result range but was not requested, so neither its hits nor its
    // time may have been touched.
    EXPECT_TRUE(out[33].hits.empty());
    EXPECT_EQ(ms[33], 0.0);
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// Runs the whole device driver on the solver's own host and device data. It does not use the
// harness context, pack cache or runtimes; the results are read from the scene's host untangling
// and collision data.
void run_device_driver(GpuHarness &h) {
    NewtonSolver &s = *h.scene.solver;
    device_resolve_intersections_PRP(*s.device_resources.active_device, *s.device_resources.active_stream,
                                     s.collision_data, s.host_collision_data, s.untangling_data,
                                     s.host_untangling_data, s.mesh_data, s.host_mesh_data, s.sim_data,
                                     s.host_sim_data, s.lbvh_data_face, s.lbvh_data_edge,
                                     s.intersection_resolver.prp_shaders);
}

// Runs the driver on each fixture and checks its bookkeeping: one contour, one response, index and
// pair lists of equal length, and a contact count that grew by exactly the number of pairs.
TEST(PrpGpuDriver, EveryFixtureGetsResponsePairs) {
    for (const PrpFixture which : {PrpFixture::CrossingSquares, PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        GpuHarness h(which);
        SceneParams &params = get_scene_params();
        params.prp_debug = true;
        CollisionData<std::vector> &hc = h.scene.collision();
        // The count is taken before the run because response pairs are added to the contacts
        // already there and do not replace them.
        const uint contacts_before = hc.narrow_phase_collision_count[0];
        run_device_driver(h);
        // The flag is global, so it is cleared before the fatal assertions below, which could
        // leave the test early and pass it on to later ones.
        params.prp_debug = false;
        const UntanglingData<std::vector> &hu = h.scene.untangling();
        ASSERT_EQ(hu.intersection_contours.size(), 1u) << int(which);
        EXPECT_EQ(hu.contour_count[0], 1u);
        EXPECT_EQ(params.uint_stats["prp_response_contour_count"], 1u) << int(which);
        EXPECT_EQ(params.uint_stats["prp.regress.pass_stage_count"], 4u);
        ASSERT_FALSE(hu.target_point_template_pairs.empty()) << int(which);
        EXPECT_EQ(hu.target_point_template_pairs.size(), hu.target_point_template_pairs_indices.size());
        EXPECT_EQ(hc.narrow_phase_collision_count[0], contacts_before + hu.target_point_template_pairs.size());
        // Every response pair moves the source side along one direction, and each pair
        // names vertices of the mesh.
        for (const uint4 &idx : hu.target_point_template_pairs_indices) EXPECT_LE(idx[3], 2u);
        // The device per-pair uploads hold the host side labels.
        const uint n_ef = h.scene.ef_pair_count();
        // Only the first n_ef labels are compared, as the arrays may be longer than the number of
        // pairs in use.
        EXPECT_EQ(download(h.stream(), h.dev().ef_pair_mesh_index, n_ef),
                  std::vector<uint>(hu.ef_pair_mesh_index.begin(), hu.ef_pair_mesh_index.begin() + n_ef));
    }
}

// A direct call rebuilds the contour records: the loop-pair boundary flags left by an
// earlier call are replaced, not appended to.
TEST(PrpGpuDriver, RepeatedCallsReplaceTheContourRecords) {
    for (const PrpFixture which : {PrpFixture::CrossingSquares, PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        // Two equal scenes are built, so the only difference between the runs is the old record
        // planted in h.
        GpuHarness fresh(which), h(which);
        run_device_driver(fresh);
        h.scene.untangling().contour_records.assign(1, PRPContourRecord{});
        // Three flags are planted, so a driver that appended would end up with a longer list than
        // the fresh run.
        h.scene.untangling().contour_records[0].loop_pair_on_boundary = {1, 0, 1};  // an earlier call's flags
        run_device_driver(h);
        const std::vector<PRPContourRecord> &want = fresh.scene.untangling().contour_records;
        const std::vector<PRPContourRecord> &got = h.scene.untangling().contour_records;
        ASSERT_EQ(got.size(), want.size()) << int(which);
        for (size_t c = 0; c < want.size(); ++c) {
            EXPECT_EQ(got[c].loop_pair_on_boundary, want[c].loop_pair_on_boundary) << int(which) << " contour " << c;
            EXPECT_EQ(got[c].type, want[c].type);
        }
    }
}

// Sets the limit on processed contours to zero. The contours and their records must still be
// built, but no response pairs may appear.
TEST(PrpGpuDriver, NoActiveContourLeavesNoResponse) {
    GpuHarness h(PrpFixture::PiercedCloth);
    SceneParams &params = get_scene_params();
    // The limit is a global parameter, so its old value is saved and put back straight after the
    // run, ahead of any assertion.
    const uint saved = params.untangling_process_contours_count;
    params.untangling_process_contours_count = 0;
    run_device_driver(h);
    params.untangling_process_contours_count = saved;
    const UntanglingData<std::vector> &hu = h.scene.untangling();
    EXPECT_EQ(hu.intersection_contours.size(), 1u);
    EXPECT_EQ(hu.contour_records.size(), 1u);
    EXPECT_TRUE(hu.target_point_template_pairs.empty());
    // The adjacency CSR is still built: vertex count + 1 begins, the first equal to it.
    const std::vector<uint> csr = download(h.stream(), h.dev().prp_vert_adj_contours_csr, 1);
    EXPECT_EQ(csr[0], h.scene.mesh().num_verts + 1);
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// Host counterpart of run_device_driver: it takes no shaders, trees or device untangling data, and
// leaves its results in the same host structures, so both runs can be read in the same way.
void run_host_driver(GpuHarness &h) {
    NewtonSolver &s = *h.scene.solver;
    host_resolve_intersections_PRP(*s.device_resources.active_device, *s.device_resources.active_stream,
                                   s.collision_data, s.host_collision_data, s.host_untangling_data, s.host_mesh_data,
                                   s.host_sim_data);
}

// Response index records sorted, and the pairs in the same order.
std::vector<std::array<uint, 4>> sorted_indices(const UntanglingData<std::vector> &u) {
    std::vector<std::array<uint, 4>> out;
    // The records are copied into std::array, which has the lexicographic comparison that sort and
    // the equality checks need.
    for (const uint4 &r : u.target_point_template_pairs_indices) out.push_back({r[0], r[1], r[2], r[3]});
    std::sort(out.begin(), out.end());
    return out;
}

// The determinism lines of one driver run, by tag.
std::map<std::string, std::string> det_lines(const testing::LogCapture &log) {
    std::map<std::string, std::string> out;
    // Comparing rfind at position 0 with 0 tests for the prefix. If a tag is logged more than
    // once, the last line wins.
    for (const std::string &m : log.at(spdlog::level::info))
        if (m.rfind("[DET] ", 0) == 0) {
            // The prefix is six characters long, so the tag starts at 6 and ends at the next
            // space. In "[DET] P2_contours abc" that space is at 17, which gives the key
            // P2_contours and the value abc.
            const size_t space = m.find(' ', 6);
            out[m.substr(6, space - 6)] = m.substr(space + 1);
        }
    return out;
}

// Solves each fixture once per driver and compares the sorted response indices and the logged
// fingerprints. Debug output is switched on for both runs, since the fingerprints are read from
// the log.
TEST(PrpGpuDriver, AgreesWithTheHostDriverOnEveryFixture) {
    for (const PrpFixture which : {PrpFixture::CrossingSquares, PrpFixture::PiercedCloth, PrpFixture::FoldedStrip}) {
        GpuHarness device_run(which);
        SceneParams &params = get_scene_params();
        std::map<std::string, std::string> device_det, host_det;
        params.prp_debug = true;
        {
            // The capture lives in its own block, so it ends before the other driver runs and the
            // two sets of lines cannot mix.
            testing::LogCapture log;
            run_device_driver(device_run);
            device_det = det_lines(log);
        }
        const auto device_pairs = sorted_indices(device_run.scene.untangling());
        // The first run has already changed its scene, so the host driver starts from a newly
        // built one.
        GpuHarness host_run(which);
        params.prp_debug = true;
        {
            testing::LogCapture log;
            run_host_driver(host_run);
            host_det = det_lines(log);
        }
        params.prp_debug = false;
        const auto host_pairs = sorted_indices(host_run.scene.untangling());
        // Without this check, two drivers that both produced nothing would count as agreeing.
        ASSERT_FALSE(host_pairs.empty()) << int(which);
        EXPECT_EQ(device_pairs, host_pairs) << int(which);
        // The same contours, evaluations and kept hit sets on both paths. The device lists
        // each contour's hits in its own canonical order, so the response pairs come in
        // another order: they are compared as sorted sets above.
        for (const char *tag : {"P2_contours", "P4a_eval_scalars", "P4c_canonical_hitsets"}) {
            ASSERT_EQ(device_det.count(tag), 1u) << tag;
            EXPECT_EQ(device_det[tag], host_det[tag]) << tag << " fixture " << int(which);
        }
    }
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// A grid x grid cloth of 1 m side through a tilted rigid box of 0.6 m, its EF pairs found
// through the face tree's edge query and prepared, and its contours built.
PrpScene make_box_cloth_scene(uint grid) {
    // The steps depend on each other: the objects are registered before the device and solver data
    // are created, the pairs are detected on uploaded positions, and the contours are built last,
    // from pairs that are downloaded and prepared. GpuHarness expects the contours to exist
    // already.
    PrpScene scene{std::make_unique<NewtonSolver>()};
    NewtonSolver &s = *scene.solver;
    testing::prp_detail::use_prp_params();
    testing::register_cloth_through_box(s, grid);
    s.create_device("", "");
    s.init_solver();
    EXPECT_TRUE(s.init_solver_completed);
    nuvra::compute::Device &device = *s.device_resources.active_device;
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    // The iterate starts at the rest of the state's positions on the host and is then uploaded, so
    // host and device work on the same coordinates.
    s.host_sim_data.x_iter = s.host_sim_data.x;
    stream << s.sim_data.x_iter.copy_from(s.host_sim_data.x_iter.data());
    Initializer::ensure_untangling_data(s.host_untangling_data, s.untangling_data, device, s.host_mesh_data.num_verts,
                                        s.host_mesh_data.num_faces, s.host_mesh_data.num_edges);
    const bool stored = testing::detect_ef_pairs_through_face_tree(s);
    // A failed detection is reported without stopping, because this function has to return a
    // scene.
    EXPECT_TRUE(stored) << "EF list did not grow to its pairs";
    s.intersection_resolver.reset_untangling_outputs();
    s.intersection_resolver.download_ef_pairs(stream);
    s.intersection_resolver.prepare_ef_pairs(device, stream);
    build_intersection_contours(s.host_untangling_data, s.host_collision_data);
    return scene;
}

// The per-contour evaluation records of the last driver run, by key.
std::map<std::string, double> contour_records(uint contours) {
    const SceneParams &p = get_scene_params();
    std::map<std::string, double> out;
    for (uint c = 0; c < contours; ++c) {
        // Keys name the contour as well, as in prp.c0.eval.coverage, so the records of several
        // contours fit in one map.
        const std::string base = "prp.c" + std::to_string(c) + ".";
        for (const char *key : {"eval.best_combo", "eval.hit_count", "eval.unculled_hit_count",
                                "eval.covered_anchor_count", "eval.boundary_anchor_count"}) {
            const auto it = p.uint_stats.find(base + key);
            // A missing record becomes -1 instead of being left out. Each run thus has the same
            // keys, and a value written by only one driver normally shows up as a difference.
            out[base + key] = it == p.uint_stats.end() ? -1.0 : double(it->second);
        }
        for (const char *key : {"eval.coverage", "eval.penetration_depth", "eval.penetration_objective",
                                "eval.displacement_cost", "opt.best_direction.x", "opt.best_direction.y",
                                "opt.best_direction.z"}) {
            const auto it = p.float_stats.find(base + key);
            out[base + key] = it == p.float_stats.end() ? -1.0 : double(it->second);
        }
    }
    return out;
}

// Compares the drivers on a larger scene, in two steps. The device run is first repeated and must
// match bit for bit; it is then compared with the host run, exactly for indices and hit sets and
// within a tolerance for summed values.
TEST(PrpGpuDriver, AgreesWithTheHostDriverOnTheClothThroughABox) {
    struct Run {
        std::map<std::string, std::string> det;
        std::map<std::string, double> records;
        std::vector<std::array<uint, 4>> indices;
        std::vector<CollisionPair::CollisionPairTemplate> pairs;
        uint contours = 0;
    };
    auto run = [&](bool device, nuvra::compute::BlockOrder block_order = nuvra::compute::BlockOrder::Parallel) {
        GpuHarness h(make_box_cloth_scene(32));
        // The block order is set after the harness is built, so it applies to the driver's kernels
        // and not to the set-up of the scene.
        h.scene.solver->device_resources.active_device->set_block_order(block_order, 0x1234);
        SceneParams &params = get_scene_params();
        Run out;
        params.prp_debug = true;
        {
            testing::LogCapture log;
            if (device) run_device_driver(h);
            else run_host_driver(h);
            out.det = det_lines(log);
        }
        params.prp_debug = false;
        const UntanglingData<std::vector> &u = h.scene.untangling();
        out.contours = uint(u.intersection_contours.size());
        // The records come from global statistics that the next run overwrites, so they are copied
        // into the result here.
        out.records = contour_records(out.contours);
        out.indices = sorted_indices(u);
        // Positions are sorted instead of the pairs themselves. Applying the same order to the
        // pairs makes out.pairs[i] belong to out.indices[i], which the comparisons below rely on.
        std::vector<size_t> order(u.target_point_template_pairs_indices.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const uint4 &ra = u.target_point_template_pairs_indices[a], &rb = u.target_point_template_pairs_indices[b];
            return std::array<uint, 4>{ra[0], ra[1], ra[2], ra[3]} < std::array<uint, 4>{rb[0], rb[1], rb[2], rb[3]};
        });
        for (const size_t i : order) out.pairs.push_back(u.target_point_template_pairs[i]);
        return out;
    };
    const Run host = run(false), device = run(true);
    ASSERT_GE(host.contours, 1u);
    // The device run repeats itself exactly, in any block order: every fingerprint, every
    // response.
    for (const auto order : {nuvra::compute::BlockOrder::Parallel, nuvra::compute::BlockOrder::Shuffled}) {
        const Run again = run(true, order);
        EXPECT_EQ(again.det, device.det);
        // Equal sizes are required before the loop indexes both lists with the same i.
        ASSERT_EQ(again.pairs.size(), device.pairs.size());
        for (size_t i = 0; i < device.pairs.size(); ++i)
            EXPECT_EQ(std::memcmp(&again.pairs[i], &device.pairs[i], sizeof(device.pairs[i])), 0) << "pair " << i;
    }
    ASSERT_EQ(device.contours, host.contours);
    for (const auto &[key, value] : host.records) {
        ASSERT_EQ(device.records.count(key), 1u) << key;
        // The tolerance is absolute for small values and relative for large ones: 0.3 may differ
        // by 1e-5, while 250 may differ by 0.0025.
        EXPECT_NEAR(device.records.at(key), value, 1e-5 * std::max(1.0, std::abs(value))) << key;
    }
    // The same contours and the same kept hit sets; the evaluation scalars and the response
    // weights are sums in another order (and the normals come from the device), so they are
    // compared within a tolerance instead of by their bit images.
    for (const char *tag : {"P2_contours", "P4c_canonical_hitsets"}) {
        ASSERT_EQ(device.det.count(tag), 1u) << tag;
        ASSERT_EQ(host.det.count(tag), 1u) << tag;
        EXPECT_EQ(device.det.at(tag), host.det.at(tag)) << tag;
    }
    ASSERT_FALSE(host.indices.empty());
    EXPECT_EQ(device.indices.size(), host.indices.size());
    // This has to be fatal: the weights below are compared position by position, which makes sense
    // only if both runs have the same index records in the same order.
    ASSERT_EQ(device.indices, host.indices);
    for (size_t i = 0; i < host.pairs.size(); ++i) {
        const CollisionPair::CollisionPairTemplate &a = host.pairs[i], &b = device.pairs[i];
        // Pointers to members let one loop cover the three vectors of a pair, each with four
        // components.
        for (const auto member : {&CollisionPair::CollisionPairTemplate::vec1, &CollisionPair::CollisionPairTemplate::vec2,
                                  &CollisionPair::CollisionPairTemplate::vec3})
            for (int k = 0; k < 4; ++k) EXPECT_NEAR((b.*member)[k], (a.*member)[k], 1e-5) << "response pair " << i;
    }
}

}  // namespace
}  // namespace tolv

namespace tolv {
namespace {

// The casts walk hierarchies over each task's own candidates: a broken scene face tree
// (its root its own child) and an unhealthy scene edge tree change nothing.
TEST(PrpGpuDriver, CastsDoNotReadTheSceneTrees) {
    // The undamaged run supplies the expected response, which must not be empty for the comparison
    // to mean anything.
    GpuHarness sound(make_box_cloth_scene(32));
    run_device_driver(sound);
    const auto expected = sorted_indices(sound.scene.untangling());
    ASSERT_FALSE(expected.empty());
    GpuHarness broken(make_box_cloth_scene(32));
    const uint2 self(0u, 0u);
    const uint unhealthy = 0;
    // The damage is done after the harness is complete, since its constructor builds and refits
    // these same trees and would undo it.
    broken.stream() << broken.scene.solver->lbvh_data_face.sa_children.view(0, 1).copy_from(&self);
    broken.stream() << broken.scene.solver->lbvh_data_edge.sa_is_healthy.view(0, 1).copy_from(&unhealthy);
    run_device_driver(broken);
    // The sorted indices must be identical, with no tolerance: a cast that consulted either
    // damaged tree would be likely to lose or change hits.
    EXPECT_EQ(sorted_indices(broken.scene.untangling()), expected);
}

}  // namespace
}  // namespace tolv
