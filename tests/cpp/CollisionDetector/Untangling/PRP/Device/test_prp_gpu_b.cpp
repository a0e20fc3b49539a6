// The device PRP stages after the ray casts (exact scatter and task tables, hit graph,
// cluster culling, readback checks, host evaluation) on tangled scenes built through the
// solver. Each batch is loaded the way the ray-casting stage leaves it, from hits cast by
// brute force on the host, and every stage is checked against a host reference: brute
// force components, the CPU cluster culling and the CPU hit-list scoring on the same hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "Solver/CollisionDetector/Untangling/PRP/CPU/cluster_culling.h"
#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/stages.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/hit_adjacency.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_evaluation.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/raycast_batch.h"
#include "Solver/Utils/csr.h"
#include "prp_fixtures.h"
#include "scene_params_fixture.h"

namespace tolv {
namespace {

using nuvra::compute::BlockOrder;
using testing::PrpFixture;
using testing::PrpScene;

// One encoded hit as the ray casts store it.
struct Hit {
    // The top two bits of x hold the kind (0 vertex on face, 1 edge on edge, 2 face on vertex) and
    // the low 30 bits the source id; y holds the target id. For example x = 0x40000005 is an edge
    // pair whose source is edge 5.
    uint2 word;
    // x and y are the two interpolation parameters, z is the distance along the ray and w is
    // filled with 0. For a triangle the parameters are the weights of its second and third
    // corners, the first being 1 - x - y.
    float4 attr;
};
using HitKey = std::tuple<uint, uint, uint, uint>;  // task, kind, source, target
// Hits are matched by key because the host shuffles them and the device stores them at its own
// indices. The key leaves the attributes out, so it identifies a hit as long as a task holds no
// two hits with the same kind, source and target.
HitKey key_of(uint task, uint2 w) { return {task, w.x >> 30, w.x & 0x3FFFFFFFu, w.y}; }

// ---- Scenes --------------------------------------------------------------------------------

// Three tangles side by side in one scene, one contour each: squares crossing at the
// origin, a cloth pierced by a box at x = 3, a folded strip at x = 6.
void register_three_tangles(NewtonSolver &s) {
    using P = testing::prp_detail::Positions;
    // The upright square stands at z = 0.5 and spans x from 0.15 to 0.75, so it cuts the flat one
    // at y = 1 along a segment that ends inside the flat square and away from its border.
    s.register_world_data(testing::prp_detail::cloth("flat", {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}},
                                                      {{0, 2, 1}, {0, 3, 2}}));
    s.register_world_data(testing::prp_detail::cloth(
        "upright", {{0.15f, 0.6f, 0.5f}, {0.75f, 0.6f, 0.5f}, {0.75f, 1.5f, 0.5f}, {0.15f, 1.5f, 0.5f}},
        {{0, 1, 2}, {0, 2, 3}}));
    P grid;
    testing::prp_detail::Faces grid_faces;
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i) grid.push_back({3.0f + 0.3f * float(i), 1.0f, 0.3f * float(j)});
    // Vertices are numbered row by row, four to a row. Cell i = 1, j = 2 gives a = 9, b = 10, c =
    // 13, d = 14 and the triangles (9, 13, 10) and (10, 13, 14), which share the diagonal 10-13
    // and have the same winding.
    for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t a = 4 * j + i, b = a + 1, c = a + 4, d = c + 1;
            grid_faces.push_back({a, c, b});
            grid_faces.push_back({b, c, d});
        }
    s.register_world_data(testing::prp_detail::cloth("grid", grid, grid_faces));
    Initializer::WorldData box = testing::make_unit_cube(true, "box");
    box.scale = float3(0.12f);
    box.translation = float3(3.42f, 0.9f, 0.39f);
    s.register_world_data(box);
    // The x and y of the strip's cross-section. It runs right along y = 1, climbs to y = 2, comes
    // back and then dives from (1, 2) to (0.6, 0.5). That last segment passes y = 1 at x of about
    // 0.73, inside the first segment from x = 0 to 1, which is the self-crossing.
    const float profile[6][2] = {{0, 1}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {0.6f, 0.5f}};
    P strip;
    for (int i = 0; i < 6; ++i) {
        // The last two rows are narrowed to z from 0.2 to 0.8, so the diving segment crosses the
        // first one inside its width of 0 to 1 and not along its border edges.
        const float lo = i < 4 ? 0.0f : 0.2f, hi = i < 4 ? 1.0f : 0.8f;
        // Each profile point adds its low and then its high vertex, so row i owns vertices 2i and
        // 2i + 1. Six rows make the five segments passed to strip_faces below.
        strip.push_back({6.0f + profile[i][0], profile[i][1], lo});
        strip.push_back({6.0f + profile[i][0], profile[i][1], hi});
    }
    s.register_world_data(testing::prp_detail::cloth("strip", strip, testing::prp_detail::strip_faces(5)));
}

// The fixture's preparation with other objects.
PrpScene make_scene(const std::function<void(NewtonSolver &)> &register_objects) {
    PrpScene scene{std::make_unique<NewtonSolver>()};
    NewtonSolver &s = *scene.solver;
    testing::prp_detail::use_prp_params();
    register_objects(s);
    testing::prepare_prp_scene(scene);
    return scene;
}

// A scene with its runtimes, host normals, vertex side lists and a driver context.
struct Bench {
    // Owns the solver whose buffers, shaders and host data the context below is built over. It is
    // declared first and therefore destroyed last, after the context.
    PrpScene scene;
    std::vector<PrpStandardContourRuntime> runtimes;
    // One list per vertex with entries 2 * contour + side, so side 1 of contour 3 is entry 7. The
    // CPU reference looks entries up by binary search, which needs the lists sorted.
    std::vector<std::vector<uint>> vertex_sides;
    std::vector<float3> fn, en, vn;
    PrpStaticPackCache pack;
    // The context works on this very object and not on a copy: clearing its valid flag from a test
    // makes the next table upload rebuild.
    PrpTaskTableCache tables;
    std::unique_ptr<PrpGpuContext> ctx;

    explicit Bench(PrpScene s) : scene(std::move(s)) {
        NewtonSolver &n = *scene.solver;
        const MeshData<std::vector> &m = n.host_mesh_data;
        const auto &contours = n.host_untangling_data.intersection_contours;
        runtimes.resize(contours.size());
        // The checks are EXPECT because a fatal ASSERT returns from the function, which gtest does
        // not allow in a constructor. A contour that fails to build is reported, but the setup
        // goes on, so later failures in the same test may only follow from this one.
        for (uint c = 0; c < contours.size(); ++c)
            EXPECT_TRUE(build_standard_contour_runtime(runtimes[c], c, contours[c], n.host_collision_data,
                                                       n.host_untangling_data, m, n.host_sim_data));
        fn.resize(m.num_faces), en.resize(m.num_edges), vn.resize(m.num_verts);
        utils::compute_normals(m, n.host_sim_data, fn, en, vn);
        utils::compute_vert_in_boundary_flag(n.host_collision_data, n.host_untangling_data, m, vertex_sides);
        UntanglingData<nuvra::compute::Buffer> &u = n.untangling_data;
        nuvra::compute::Stream &st = stream();
        // These three buffers are written without being resized here, so the scene's preparation
        // must already have made them large enough for one normal per face, edge and vertex.
        st << u.face_normals.view(0, fn.size()).copy_from(fn.data())
           << u.edge_normals.view(0, en.size()).copy_from(en.data())
           << u.vertex_normals.view(0, vn.size()).copy_from(vn.data());
        std::vector<uint> csr;
        flatten_to_csr(csr, vertex_sides);
        // The length of the flattened lists depends on the contours, so this buffer is sized here
        // before the upload. TaskWithoutKeptHitsKeepsDefaults later replaces its contents to take
        // every vertex off the boundaries.
        resize_buffer(device(), u.prp_vert_adj_contours_csr, csr.size(), "prp_vert_adj_contours_csr");
        st << u.prp_vert_adj_contours_csr.view(0, csr.size()).copy_from(csr.data());
        // The fields are filled by position. Several neighbours share a type, such as the three
        // element counts, the three area arrays and the three normal arrays, so swapping two of
        // them would still compile and only show up as wrong results.
        ctx.reset(new PrpGpuContext{uint(contours.size()), device(), st, u, n.intersection_resolver.prp_shaders,
                                    n.sim_data, n.mesh_data, n.lbvh_data_face, n.lbvh_data_edge, pack, tables,
                                    m.num_verts, m.num_edges, m.num_faces, n.host_collision_data.narrow_phase_list_ef,
                                    n.host_untangling_data, m, n.host_collision_data, n.host_sim_data, m.sa_face_area,
                                    m.sa_edge_area, m.sa_vert_area, fn, en, vn});
    }
    nuvra::compute::Device &device() { return *scene.solver->device_resources.active_device; }
    nuvra::compute::Stream &stream() { return *scene.solver->device_resources.active_stream; }
    UntanglingData<nuvra::compute::Buffer> &u() { return scene.solver->untangling_data; }
    const DevicePRPPrecomputeShaders &shaders() { return scene.solver->intersection_resolver.prp_shaders; }
    const MeshData<std::vector> &mesh() const { return scene.mesh(); }
    uint contour_count() const { return uint(runtimes.size()); }

    // Reads n elements starting at first. The vector is returned right after the copy with no
    // explicit wait, so the callers rely on the stream having finished the copy when the statement
    // ends. A length of 0 skips the device and gives an empty vector.
    template <typename T> std::vector<T> down(const nuvra::compute::Buffer<T> &b, size_t first, size_t n) {
        std::vector<T> h(n);
        if (n) stream() << b.view(first, n).copy_to(h.data());
        return h;
    }
    // Grows or shrinks the buffer to the data and uploads it. An empty list still gets a buffer of
    // one element, whose content is not written, because a contour side may lack faces or edges
    // while the stages still need a buffer to bind.
    template <typename T> void up(nuvra::compute::Buffer<T> &b, const std::vector<T> &h, const char *name) {
        resize_buffer(device(), b, std::max<size_t>(h.size(), 1), name);
        if (!h.empty()) stream() << b.view(0, h.size()).copy_from(h.data());
    }
};

// Brute-force casts of one combo over the contour's complete side lists: vertex rays of
// side 0 onto side-1 faces (VF), side-0 edges swept onto side-1 edges (EE), vertex rays of
// side 1 backwards onto side-0 faces (FV); ray length 1.
std::vector<Hit> cast_hits(const Bench &b, uint contour, uint combo) {
    // The side lists used here are the complete ones, so the result is every hit of the combo for
    // this contour, grouped by kind. The direction is read by index, so combo must be within the
    // runtime's combo_dirs.
    const PrpStandardContourRuntime &r = b.runtimes[contour];
    const std::vector<float3> &x = b.scene.solver->host_sim_data.x_iter;
    const MeshData<std::vector> &m = b.mesh();
    const float3 d = r.combo_dirs[combo];
    std::vector<Hit> hits;
    // Casts from vertex v along dir onto face f. The caller passes kind, source and target
    // separately because the ray's vertex is the source of a VF hit but the target of an FV hit.
    // Only the last two barycentric weights are stored, since the first follows from them.
    auto tri = [&](uint v, uint f, const float3 &dir, uint kind, uint src, uint dst) {
        const uint3 q = m.sa_faces[f];
        float t;
        float3 bary, normal;
        if (ray_triangle_core_dsl(x[v], dir, 1.0f, x[q.x], x[q.y], x[q.z], t, bary, normal))
            hits.push_back({uint2((kind << 30) | src, dst), float4(bary.y, bary.z, t, 0.0f)});
    };
    for (uint v : r.side_vertices[0])
        for (uint f : r.side_faces[1]) tri(v, f, d, 0, v, f);
    for (uint e : r.side_edges[0]) {
        const float3 p0 = x[m.sa_edges[e].x], p1 = x[m.sa_edges[e].y];
        // The plane and the box depend only on the source edge, the direction and the ray length,
        // so they are computed once and reused for every target edge in the inner loop.
        const PrpSweptPlane plane = prp_swept_plane(p0, p1, d);
        float3 lo, hi;
        prp_swept_box(p0, p1, d, 1.0f, lo, hi);
        for (uint g : r.side_edges[1]) {
            float t, alpha, beta;
            if (intersect_swept_edge(p0, p1, d, 1.0f, plane, lo, hi, x[m.sa_edges[g].x], x[m.sa_edges[g].y], t, alpha,
                                     beta))
                hits.push_back({uint2((1u << 30) | e, g), float4(alpha, beta, t, 0.0f)});
        }
    }
    // The ray starts on side 1 and runs along -d, yet the hit is stored with the side-0 face as
    // source and the vertex as target. This keeps the source on side 0 for all three kinds, which
    // the boundary test in the CPU reference depends on.
    for (uint v : r.side_vertices[1])
        for (uint f : r.side_faces[0]) tri(v, f, -d, 2, f, v);
    return hits;
}

// The record of an encoded hit, written out from the decoding table.
PRPHitRecord reference_record(const Hit &h, const float3 &d, const MeshData<std::vector> &m) {
    const uint kind = h.word.x >> 30, src = h.word.x & 0x3FFFFFFFu, dst = h.word.y & 0x3FFFFFFFu;
    const float u = h.attr.x, v = h.attr.y;
    // Fields not assigned below keep their defaults. The comparison with the device path runs
    // memcmp over whole records, so these defaults have to agree with the decoder's as well.
    PRPHitRecord r;
    r.source_id = src, r.target_id = dst;
    const uint N = PRPHitRecord::kNoVertex;
    if (kind == 0) {
        const uint3 f = m.sa_faces[dst];
        r.hit_type = PRPHitRecord::VF;
        std::copy_n(std::array<uint, 6>{src, N, N, f.x, f.y, f.z}.data(), 3, r.source_verts);
        std::copy_n(std::array<uint, 3>{f.x, f.y, f.z}.data(), 3, r.target_verts);
        // Weights of the first two corners of the target face; the third is what remains. With u =
        // 0.25 and v = 0.5 they are 0.25 and 0.25, leaving 0.5 for the last corner.
        r.weights[0] = 1 - u - v, r.weights[1] = u;
    } else if (kind == 1) {
        const uint2 a = m.sa_edges[src], c = m.sa_edges[dst];
        r.hit_type = PRPHitRecord::EE;
        std::copy_n(std::array<uint, 3>{a.x, a.y, N}.data(), 3, r.source_verts);
        std::copy_n(std::array<uint, 3>{c.x, c.y, N}.data(), 3, r.target_verts);
        // An edge pair has two independent parameters, one weight each, and not two parts of one
        // triangle weight. With u = 0 and v = 1 the weights are 1 and 0.
        r.weights[0] = 1 - u, r.weights[1] = 1 - v;
    } else {
        const uint3 f = m.sa_faces[src];
        r.hit_type = PRPHitRecord::FV;
        std::copy_n(std::array<uint, 3>{f.x, f.y, f.z}.data(), 3, r.source_verts);
        std::copy_n(std::array<uint, 3>{dst, N, N}.data(), 3, r.target_verts);
        // The same formula as for VF, but the weights belong to the source face here, because the
        // backward ray was cast onto the side-0 face.
        r.weights[0] = 1 - u - v, r.weights[1] = u;
    }
    r.dir[0] = d.x, r.dir[1] = d.y, r.dir[2] = d.z;
    r.depth = h.attr.z;
    return r;
}

// The order of hits inside a list depends on the shuffle and on how the device scattered them.
// Both lists are brought into one fixed order so that they can be compared element by element or
// as raw bytes.
std::vector<PRPHitRecord> canonical(std::vector<PRPHitRecord> list) {
    std::sort(list.begin(), list.end(), prp_hit_canonical_less);
    return list;
}

// ---- Loading a batch as the ray casts leave it ----------------------------------------------

// The raw ranges of every task (shuffled inside each), the raw counts and dense prefix, the
// exact counts and offsets (the tasks' ranges laid out in reverse task order, so that the
// stages must follow the offsets), the domain lists, directions and task contours.
struct LoadedBatch {
    // Holds what the later stages read about the batch: task count and padding, capacity, counts,
    // offsets, directions. The same values are also uploaded, so the two must describe the same
    // layout.
    PrpBatchState state;
    std::vector<std::vector<Hit>> hits;  // per task, in raw order
};

// Hits and directions come from the casts of the combo unless given per task.
LoadedBatch load_batch(Bench &b, const std::vector<uint> &contours, uint combo, uint seed = 7,
                       const std::vector<std::vector<Hit>> *given_hits = nullptr,
                       const std::vector<float3> *given_dirs = nullptr) {
    // The generator is seeded by the caller, so equal arguments give the same raw order. The block
    // order test needs this to feed an identical batch to each run.
    std::mt19937 rng(seed);
    LoadedBatch out;
    PrpBatchState &s = out.state;
    s.combo = combo;
    s.contours = contours;
    s.T = uint(contours.size());
    // Per-task device arrays are sized and strided by the padded count P and not by T. Slots from
    // T to P - 1 keep a count of 0.
    s.P = prp_padded_task_count(s.T);
    std::vector<uint> vf_prefix{0}, vf_ids, ee_prefix{0}, ee_ids, fv_prefix{0}, fv_ids, task_contour;
    for (uint t = 0; t < s.T; ++t) {
        const PrpStandardContourRuntime &r = b.runtimes[contours[t]];
        // Given hits are indexed by task, not by contour, and replace the casts entirely. The
        // domain lists further down still come from the contour's runtime.
        std::vector<Hit> h = given_hits ? (*given_hits)[t] : cast_hits(b, contours[t], combo);
        std::shuffle(h.begin(), h.end(), rng);
        s.capacity = std::max<uint>(s.capacity, uint(h.size()));
        out.hits.push_back(std::move(h));
        s.dirs.push_back(given_dirs ? (*given_dirs)[t] : r.combo_dirs[combo]);
        task_contour.push_back(r.contour_idx);
        // The lists name the elements that the hits of each kind may touch: side-1 faces for VF,
        // side-1 edges for EE and side-0 faces for FV. They are appended task by task and the
        // prefixes close each range, so a prefix has T + 1 entries beginning with 0.
        vf_ids.insert(vf_ids.end(), r.side_faces[1].begin(), r.side_faces[1].end());
        ee_ids.insert(ee_ids.end(), r.side_edges[1].begin(), r.side_edges[1].end());
        fv_ids.insert(fv_ids.end(), r.side_faces[0].begin(), r.side_faces[0].end());
        vf_prefix.push_back(uint(vf_ids.size()));
        ee_prefix.push_back(uint(ee_ids.size()));
        fv_prefix.push_back(uint(fv_ids.size()));
    }
    s.capacity = std::max(s.capacity, 1u) + 3;  // free slots behind every task's hits
    // Task t owns the slots from t * capacity on. If the fullest task has 5 hits the capacity is 8
    // and task 2 begins at slot 16. Unused slots hold filler values, so a stage reading past a
    // task's count would bring in hits that match nothing.
    std::vector<uint2> raw(size_t(s.capacity) * s.T, uint2(0xDEADBEEFu));
    std::vector<float4> raw_attr(raw.size(), float4(-1.0f));
    std::vector<uint> counts(s.P, 0), prefix(s.P, 0), totals(7 * s.P + 8, 0);
    uint next = 0;
    // The dense prefix runs in task order and is built from the raw counts, unlike the exact
    // offsets computed after this loop. Counts 5, 2, 4 give the prefix 0, 5, 7 and a raw total of
    // 11.
    for (uint t = 0; t < s.T; ++t) {
        for (size_t j = 0; j < out.hits[t].size(); ++j)
            raw[t * s.capacity + j] = out.hits[t][j].word, raw_attr[t * s.capacity + j] = out.hits[t][j].attr;
        counts[t] = uint(out.hits[t].size());
        prefix[t] = s.raw_total;
        s.raw_total += counts[t];
        s.raw_counts.push_back(counts[t]);
        s.exact_counts.push_back(counts[t]);
    }
    s.exact_offsets.resize(s.T);
    // Walks from the last task down. Counts 5, 2, 4 give task 2 offset 0, task 1 offset 4 and task
    // 0 offset 6, with 11 in total. A stage that assumed ascending task order would write into
    // another task's range.
    for (uint t = s.T; t-- > 0;) s.exact_offsets[t] = next, next += counts[t];
    s.exact_total = next;
    // The first block of P entries holds the exact counts and the second the offsets. The second
    // starts at P and not at T, so the padded stride matters as soon as T is not already padded.
    for (uint t = 0; t < s.T; ++t) totals[t] = counts[t], totals[s.P + t] = s.exact_offsets[t];

    UntanglingData<nuvra::compute::Buffer> &u = b.u();
    b.up(u.prp_batch_uint2_indices, raw, "prp_batch_uint2_indices");
    b.up(u.prp_batch_hit_attrs, raw_attr, "prp_batch_hit_attrs");
    b.up(u.prp_runtime_count, counts, "prp_runtime_count");
    b.up(u.prp_runtime_prefix, prefix, "prp_runtime_prefix");
    b.up(u.prp_total_counts, totals, "prp_total_counts");
    b.up(u.prp_batch_task_dst_face_prefix, vf_prefix, "prp_batch_task_dst_face_prefix");
    b.up(u.prp_batch_task_dst_face_ids, vf_ids, "prp_batch_task_dst_face_ids");
    b.up(u.prp_batch_task_dst_edge_prefix, ee_prefix, "prp_batch_task_dst_edge_prefix");
    b.up(u.prp_batch_task_dst_edge_ids, ee_ids, "prp_batch_task_dst_edge_ids");
    b.up(u.prp_batch_task_src_face_prefix, fv_prefix, "prp_batch_task_src_face_prefix");
    b.up(u.prp_batch_task_src_face_ids, fv_ids, "prp_batch_task_src_face_ids");
    b.up(u.prp_batch_combo_dirs, s.dirs, "prp_batch_combo_dirs");
    b.up(u.prp_batch_task_contour_idx, task_contour, "prp_batch_task_contour_idx");
    return out;
}

// ---- Host references -----------------------------------------------------------------------

// Product adjacency of two hits of one task, from the mesh by brute force: the source
// elements are neighbours and the targets pass the rule of the pair of kinds.
struct BruteMesh {
    const MeshData<std::vector> &m;
    bool face_has(uint f, uint v) const { return m.sa_faces[f].x == v || m.sa_faces[f].y == v || m.sa_faces[f].z == v; }
    bool edge_has(uint e, uint v) const { return m.sa_edges[e].x == v || m.sa_edges[e].y == v; }
    // An edge belongs to a face when both its ends are corners of it. This needs no edge-to-face
    // table, which keeps the reference independent of the adjacency the device code uses.
    bool edge_in_face(uint e, uint f) const { return face_has(f, m.sa_edges[e].x) && face_has(f, m.sa_edges[e].y); }
    // Two different vertices are neighbours when some mesh edge joins them. A vertex is not its
    // own neighbour. The scan over every edge is slow but fine for these small scenes.
    bool neighbours(uint a, uint b) const {
        for (uint e = 0; e < m.num_edges; ++e)
            if (edge_has(e, a) && edge_has(e, b) && a != b) return true;
        return false;
    }
    // True for two different edges of one triangle. Edges that merely meet at a vertex without a
    // common face do not count.
    bool edges_share_face(uint a, uint b) const {
        if (a == b) return false;
        for (uint f = 0; f < m.num_faces; ++f)
            if (edge_in_face(a, f) && edge_in_face(b, f)) return true;
        return false;
    }
    // The rule seen from hit h (kind, src, dst) towards hit o.
    bool rule(uint hk, uint hs, uint hd, uint ok, uint os, uint od) const {
        if (hk == 0) {
            // Two VF hits join when their source vertices are neighbours and the target face is
            // the same. The same source vertex hitting two neighbouring faces is not joined by
            // this rule.
            if (ok == 0) return neighbours(hs, os) && od == hd;
            if (ok == 2) return face_has(os, hs) && face_has(hd, od);
            // A VF and an EE hit join when the vertex is an end of the source edge and the target
            // edge bounds the target face, so both sides move to an incident element.
            return edge_has(os, hs) && edge_in_face(od, hd);
        }
        // The mirror image of the VF rules: two FV hits need the same source face and neighbouring
        // target vertices, while the mixed cases compare incident elements on both sides.
        if (hk == 2) {
            if (ok == 0) return face_has(hs, os) && face_has(od, hd);
            if (ok == 2) return os == hs && neighbours(hd, od);
            return edge_in_face(os, hs) && edge_has(od, hd);
        }
        if (ok == 0) return edge_has(hs, os) && edge_in_face(hd, od);
        if (ok == 2) return edge_in_face(hs, os) && edge_has(hd, od);
        // Two EE hits join when one edge is shared and the other two lie in a common face.
        // Changing both edges at once is not a single step and does not join them.
        return (os == hs && edges_share_face(hd, od)) || (edges_share_face(hs, os) && od == hd);
    }
    bool adjacent(uint2 a, uint2 b) const {
        const uint ak = a.x >> 30, as = a.x & 0x3FFFFFFFu, bk = b.x >> 30, bs = b.x & 0x3FFFFFFFu;
        // The rule is tried from both hits and either result is enough, so the relation is
        // symmetric and callers may test each unordered pair once.
        return rule(ak, as, a.y, bk, bs, b.y) || rule(bk, bs, b.y, ak, as, a.y);
    }
};

// The CPU path on the same hits: records, boundary flags, CPU adjacency and culling,
// and the scores of each task's kept records.
struct CpuReference {
    // records holds all hits of a task in raw order, kept those that the CPU culling leaves. Both
    // are indexed by task, while the device results are indexed by contour.
    std::vector<std::vector<PRPHitRecord>> records, kept;  // per task
    std::vector<PRPMinContourHitInfo> infos;                // per task
};

CpuReference cpu_reference(Bench &b, const LoadedBatch &lb) {
    const PrpBatchState &s = lb.state;
    CpuReference ref;
    std::vector<PRPHitRecord> packed;
    std::vector<uint8_t> boundary;
    std::vector<uint32_t> offset, count, contour, hit_contour;
    for (uint t = 0; t < s.T; ++t) {
        const uint c = s.contours[t];
        // Records are laid end to end in ascending task order. This layout is private to the CPU
        // path and differs from the device offsets, so results of the two are compared by key or
        // in canonical order and not by index.
        offset.push_back(uint(packed.size()));
        count.push_back(uint(lb.hits[t].size()));
        contour.push_back(c);
        std::vector<PRPHitRecord> recs;
        for (const Hit &h : lb.hits[t]) recs.push_back(reference_record(h, s.dirs[t], b.mesh()));
        for (const PRPHitRecord &r : recs) {
            auto on = [&](uint v, uint side) {
                return std::binary_search(b.vertex_sides[v].begin(), b.vertex_sides[v].end(), 2 * c + side);
            };
            // A hit counts as a boundary hit when every source vertex lies on side 0 and every
            // target vertex on side 1 of this contour. The loops stop at the vertex count of the
            // kind, so the kNoVertex placeholders are not used as indices into vertex_sides.
            bool all = true;
            for (uint k = 0; k < prp_hit_source_vertex_count(r.hit_type); ++k) all = all && on(r.source_verts[k], 0);
            for (uint k = 0; k < prp_hit_target_vertex_count(r.hit_type); ++k) all = all && on(r.target_verts[k], 1);
            boundary.push_back(all);
            hit_contour.push_back(c);
        }
        // The copy into the packed list has to come before the next line, which moves recs away
        // and leaves it without usable contents.
        packed.insert(packed.end(), recs.begin(), recs.end());
        ref.records.push_back(std::move(recs));
    }
    PrpHitBuckets buckets;
    buckets.resize_for(b.mesh());
    std::vector<std::vector<uint32_t>> adjacency;
    build_hit_adjacency(packed, offset, count, hit_contour, b.mesh(), b.fn, b.en, buckets, adjacency);
    std::vector<int32_t> cluster(packed.size(), -1);
    std::vector<uint8_t> kept(packed.size(), 0);
    const PrpClusterCullingInput in{packed, boundary, adjacency, b.runtimes,
                                    b.scene.untangling(), b.scene.collision(), b.mesh().num_verts};
    parallel_cluster_culling(in, offset, count, contour, cluster, kept);
    for (uint t = 0; t < s.T; ++t) {
        std::vector<PRPHitRecord> k;
        for (uint j = 0; j < count[t]; ++j)
            if (kept[offset[t] + j]) k.push_back(packed[offset[t] + j]);
        // A task that keeps nothing skips the evaluation and retains the default scores, with just
        // its ring levels filled in.
        PRPMinContourHitInfo info;
        const PrpStandardContourRuntime &rt = b.runtimes[s.contours[t]];
        info.kring_src = rt.k_src, info.kring_dst = rt.k_dst;
        if (!k.empty())
            evaluate_contour_hit_list(info, rt, k, b.scene.untangling(), b.scene.collision(), b.mesh(),
                                      b.mesh().sa_face_area, b.mesh().sa_edge_area, b.mesh().sa_vert_area, b.fn, b.en,
                                      b.vn);
        ref.kept.push_back(std::move(k));
        ref.infos.push_back(info);
    }
    return ref;
}

// Device hits after a stage, by key: the flag of each exact hit and its root's key.
struct DeviceHits {
    // Nonzero for a hit that is still selected. Its meaning depends on when it is read: all ones
    // after the exact stage, the chosen hits after culling.
    std::map<HitKey, uint> flag;
    std::map<HitKey, HitKey> root;
};
DeviceHits device_hits(Bench &b, uint H) {
    UntanglingData<nuvra::compute::Buffer> &u = b.u();
    const auto words = b.down(u.prp_runtime_uint2_indices, 0, H);
    const auto task = b.down(u.prp_batch_compact_task_id, 0, H);
    const auto flags = b.down(u.prp_runtime_flags, 0, H);
    const auto parent = b.down(u.prp_runtime_cc_parent, 0, H);
    DeviceHits d;
    for (uint i = 0; i < H; ++i) {
        d.flag[key_of(task[i], words[i])] = flags[i];
        // A parent outside the H exact hits gets no root entry, because it could not be turned
        // into a key. The hit graph test checks that the entry exists before it reads it.
        if (parent[i] < H) d.root[key_of(task[i], words[i])] = key_of(task[parent[i]], words[parent[i]]);
    }
    return d;
}

// Fresh scene parameters for every test.
class PrpGpuStages : public testing::SceneParamsTest {};

// ---- Exact scatter and per-task tables ---------------------------------------------------------

TEST_F(PrpGpuStages, ExactScatterAndTaskTables) {
    Bench b(make_scene(register_three_tangles));
    ASSERT_EQ(b.contour_count(), 3u);
    // The order differs from the contour order on purpose to the test: task 0 is contour 2. Mixing
    // up a task index with a contour index then changes the result.
    const std::vector<uint> tasks = {2, 0, 1};
    LoadedBatch lb = load_batch(b, tasks, 0);
    PrpBatchState &s = lb.state;
    ASSERT_GT(s.exact_total, 0u);
    const PrpGpuExactStage ex = prp_gpu_exact_stage(*b.ctx, s, b.runtimes);
    UntanglingData<nuvra::compute::Buffer> &u = b.u();
    const uint H = s.exact_total;

    // Every task's range holds exactly its raw hits, each with its task, and every flag is 1.
    const auto words = b.down(u.prp_runtime_uint2_indices, 0, H);
    const auto attrs = b.down(u.prp_runtime_hit_attrs, 0, H);
    const auto task = b.down(u.prp_batch_compact_task_id, 0, H);
    const auto flags = b.down(u.prp_runtime_flags, 0, H);
    for (uint t = 0; t < s.T; ++t) {
        // The scatter may place a task's hits in any order, so the range is compared as a
        // multiset. Unlike a set it also catches a hit written twice in place of another.
        std::multiset<std::tuple<uint, uint, float, float, float>> want, got;
        for (const Hit &h : lb.hits[t]) want.insert({h.word.x, h.word.y, h.attr.x, h.attr.y, h.attr.z});
        for (uint i = s.exact_offsets[t]; i < s.exact_offsets[t] + s.exact_counts[t]; ++i) {
            got.insert({words[i].x, words[i].y, attrs[i].x, attrs[i].y, attrs[i].z});
            EXPECT_EQ(task[i], t);
        }
        EXPECT_EQ(got, want) << "task " << t;
    }
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 1u), std::ptrdiff_t(H));
    EXPECT_EQ(s.exact_overflow_flag, 0u);
    const MeshData<std::vector> &m = b.mesh();
    EXPECT_EQ(ex.elem_count, m.num_verts + m.num_edges + m.num_faces);
    EXPECT_EQ(ex.max_task_hits, *std::max_element(s.exact_counts.begin(), s.exact_counts.end()));
    // The dispatch size is the hit count rounded up to a multiple of 256: 256 stays 256 and 300
    // becomes 512.
    EXPECT_EQ(ex.hit_dispatch, (H + 255) / 256 * 256);

    // Tables against the runtimes and the pair records.
    const uint V = m.num_verts;
    const auto prefix = b.down(u.prp_batch_task_ef_prefix, 0, s.T + 1);
    // The dense tables have one row of V entries per task and side, row 2t + side. Side 1 of task
    // 1 is therefore row 3 and begins at 3V.
    const auto hops = b.down(u.prp_batch_task_boundary_hop_dense, 0, 2 * s.T * V);
    const auto geom = b.down(u.prp_batch_task_boundary_geom_dense, 0, 2 * s.T * V);
    const auto locality = b.down(u.prp_batch_task_locality_max_hop, 0, s.T);
    // The lengths of the pair lists come from the last prefix entry, so the prefix has to be read
    // back before these two.
    const auto ef_edges = b.down(u.prp_batch_task_ef_edges, 0, prefix[s.T]);
    const auto ef_faces = b.down(u.prp_batch_task_ef_faces, 0, prefix[s.T]);
    EXPECT_EQ(prefix[0], 0u);
    for (uint t = 0; t < s.T; ++t) {
        const PrpStandardContourRuntime &r = b.runtimes[tasks[t]];
        ASSERT_EQ(prefix[t + 1] - prefix[t], r.ef_pairs.size());
        for (uint k = 0; k < r.ef_pairs.size(); ++k) {
            const uint p = r.ef_pairs[k];
            const CollisionPair::EfPair &e = b.scene.collision().narrow_phase_list_ef[p];
            // The mask drops the top bit of the stored indices before comparing. Entries 0 and 1
            // are the edge's vertices and 2 to 4 the face's; the third component of the edge row
            // is the pair's mesh index.
            EXPECT_EQ(ef_edges[prefix[t] + k], uint3(e.indices[0] & 0x7FFFFFFF, e.indices[1] & 0x7FFFFFFF,
                                                     b.scene.untangling().ef_pair_mesh_index[p]));
            EXPECT_EQ(ef_faces[prefix[t] + k],
                      uint3(e.indices[2] & 0x7FFFFFFF, e.indices[3] & 0x7FFFFFFF, e.indices[4] & 0x7FFFFFFF));
        }
        for (uint side = 0; side < 2; ++side)
            for (uint v = 0; v < V; ++v) {
                EXPECT_EQ(hops[(2 * t + side) * V + v], r.hop_distance[side][v]);
                EXPECT_EQ(geom[(2 * t + side) * V + v], r.rest_geodesic_distance[side][v]);
            }
        EXPECT_EQ(locality[t], 0xFFFFFFFFu);
    }

    // Built once per contour list: the same list again is reused, another order rebuilds.
    EXPECT_FALSE(prp_gpu_upload_task_tables(*b.ctx, tasks, b.runtimes));
    // The call returns whether it built the tables. The same three contours in another order count
    // as a different list, because the rows are laid out by task position.
    EXPECT_TRUE(prp_gpu_upload_task_tables(*b.ctx, {0, 1, 2}, b.runtimes));
    EXPECT_FALSE(prp_gpu_upload_task_tables(*b.ctx, {0, 1, 2}, b.runtimes));
    EXPECT_TRUE(prp_gpu_upload_task_tables(*b.ctx, {0, 1}, b.runtimes));
    // Invalidating the cache forces a rebuild although the list has not changed.
    b.tables.valid = false;
    EXPECT_TRUE(prp_gpu_upload_task_tables(*b.ctx, {0, 1}, b.runtimes));
}

TEST_F(PrpGpuStages, SizeLimitsFailTheFrame) {
    Bench b(make_scene([](NewtonSolver &s) { testing::prp_detail::register_objects(s, PrpFixture::CrossingSquares); }));
    // 2 x 32 x 2^26 dense boundary entries do not fit below the 32-bit sentinel.
    MeshData<std::vector> big;
    // Equals 2^26, so 2 * 32 * 2^26 is exactly 2^32, one more than the largest 32-bit value. Only
    // the count is set and no arrays are filled, so the limit has to be checked before any
    // per-vertex data of this mesh is touched.
    big.num_verts = 67108864;
    PrpGpuContext &c = *b.ctx;
    // Repeats the bench's context with only the host mesh exchanged for the oversized one. The
    // fields are positional, so this list has to follow the one in Bench.
    PrpGpuContext wide{c.contour_count, c.device, c.stream, c.untangling, c.shaders, c.sim, c.mesh, c.face_tree,
                       c.edge_tree, c.pack, c.tables, c.num_verts, c.num_edges, c.num_faces, c.ef_pairs,
                       c.host_untangling, big, c.host_collision, c.host_sim, c.face_areas, c.edge_areas,
                       c.vertex_areas, c.face_normals, c.edge_normals, c.vertex_normals};
    std::vector<uint> tasks(32);
    std::iota(tasks.begin(), tasks.end(), 0u);
    EXPECT_THROW(prp_gpu_upload_task_tables(wide, tasks, b.runtimes), std::runtime_error);
    // Coverage mask rows of 2V bits for D = 2048 roots.
    EXPECT_EQ(prp_gpu_detail::coverage_mask_stride(33554416, 2048), 2097151u);
    // One vertex more changes the outcome. 33554416 vertices need 67108832 bits or 2097151 words,
    // and 2048 such rows stay just under 2^32 words. 33554417 vertices need 2097152 words, and
    // 2048 rows reach 2^32 exactly.
    EXPECT_THROW(prp_gpu_detail::coverage_mask_stride(33554417, 2048), std::runtime_error);
}

TEST(PrpGpuStageSizes, PassesAndHashCapacity) {
    // The expected values have a floor of 20 and then grow by one with each doubling: 2^18 still
    // gives 20, one more gives 21 and 2^20 gives 22.
    const std::pair<uint, uint> passes[] = {{0, 20}, {1, 20}, {1u << 18, 20}, {(1u << 18) + 1, 21}, {1u << 20, 22}};
    for (auto [m, p] : passes) EXPECT_EQ(prp_gpu_union_pass_count(m), p) << m;
    // The expected capacity is twice the hit count rounded up to a multiple of 256, but at least
    // 1024. 513 hits need 1026 slots, which round up to 1280. The last case is the largest listed
    // and its doubled value still fits in 32 bits.
    const std::pair<uint, uint> caps[] = {{0, 1024}, {1, 1024}, {512, 1024}, {513, 1280}, {0x7FFFFF80u, 0xFFFFFF00u}};
    for (auto [h, c] : caps) EXPECT_EQ(prp_gpu_hash_capacity(h), c) << h;
}

// ---- Hit graph ---------------------------------------------------------------------------------

TEST_F(PrpGpuStages, HitGraphUnionsAreTheBruteForceComponents) {
    // The brute-force rules know only shared and incident elements. With the solid-interior union
    // switched on the device could join hits that BruteMesh keeps apart.
    get_scene_params().PRP_solid_interior_adjacency = false;
    Bench b(make_scene(register_three_tangles));
    const BruteMesh brute{b.mesh()};
    uint checked = 0;
    for (uint combo = 0; combo < 3; ++combo) {
        LoadedBatch lb = load_batch(b, {0, 1, 2}, combo, 11 + combo);
        PrpBatchState &s = lb.state;
        if (s.exact_total == 0) continue;
        const PrpGpuExactStage ex = prp_gpu_exact_stage(*b.ctx, s, b.runtimes);
        // The graph is built from the exact hits that the stage before it scattered, so the two
        // calls must run in this order on the same batch.
        const PrpGpuHitGraph g = prp_gpu_build_hit_graph(*b.ctx, s, ex);
        EXPECT_EQ(g.hash_capacity, prp_gpu_hash_capacity(s.exact_total));
        EXPECT_EQ(b.down(b.u().prp_scratch_word, 0, 1)[0], 1u) << "converged";
        const DeviceHits d = device_hits(b, s.exact_total);
        for (uint t = 0; t < s.T; ++t) {
            const std::vector<Hit> &h = lb.hits[t];
            // Host union-find over every pair; the device root is the smallest hit index
            // of the component, so compare partitions through their member sets.
            std::vector<uint> comp(h.size());
            std::iota(comp.begin(), comp.end(), 0u);
            // Follows parents to the root and points every visited entry straight at it, which
            // keeps later lookups short.
            std::function<uint(uint)> find = [&](uint x) { return comp[x] == x ? x : comp[x] = find(comp[x]); };
            for (uint i = 0; i < h.size(); ++i)
                for (uint j = i + 1; j < h.size(); ++j)
                    if (brute.adjacent(h[i].word, h[j].word)) comp[find(i)] = find(j);
            // want groups keys by the host root and got by the device root. The representatives
            // differ, so below the group labels are thrown away and the sets of members are
            // compared.
            std::map<uint, std::set<HitKey>> want;
            std::map<HitKey, std::set<HitKey>> got;
            for (uint i = 0; i < h.size(); ++i) {
                const HitKey k = key_of(t, h[i].word);
                want[find(i)].insert(k);
                ASSERT_TRUE(d.root.count(k));
                got[d.root.at(k)].insert(k);
            }
            std::set<std::set<HitKey>> a, c;
            for (auto &[r, m] : want) a.insert(m);
            for (auto &[r, m] : got) c.insert(m);
            EXPECT_EQ(c, a) << "combo " << combo << " task " << t;
            // Counts tasks with neither a single component nor all hits on their own. Of 6 hits, 2
            // to 5 components qualify. Without such a task the comparison would also pass for a
            // graph that joins everything or nothing.
            checked += a.size() > 1 && a.size() < h.size();
        }
    }
    EXPECT_GT(checked, 0u) << "no batch with a non-trivial partition";
}

// A vertex ray through the rigid box enters and leaves it: the two hits share no element,
// so only the solid-interior union joins them, as the CPU hit adjacency links them.
TEST_F(PrpGpuStages, RayThroughTheBoxJoinsEntryAndExit) {
    Bench b(make_scene([](NewtonSolver &s) { testing::prp_detail::register_objects(s, PrpFixture::PiercedCloth); }));
    ASSERT_EQ(b.contour_count(), 1u);
    const PrpStandardContourRuntime &r = b.runtimes[0];
    const MeshData<std::vector> &m = b.mesh();
    const std::vector<float3> &x = b.scene.solver->host_sim_data.x_iter;
    // The box's side; the ray starts at a cloth vertex of the other side.
    const uint box = m.sa_vert_mesh_type[r.side_vertices[0][0]] == uint(Material::MaterialType::Rigid) ? 0 : 1;
    // The mean of the box side's vertices serves as the aim point, so the ray is directed through
    // the box instead of grazing its surface.
    float3 centre(0.0f);
    for (uint v : r.side_vertices[box]) centre += x[v] * (1.0f / float(r.side_vertices[box].size()));
    const uint v = r.side_vertices[1 - box][5];
    const float3 towards = normalize(centre - x[v]);
    // VF rays run along the direction from side 0, FV rays against it from side 1.
    const float3 d = box == 1 ? towards : -towards;
    // The hits are cast by hand along this one ray, because the combo directions need not lead
    // through the box.
    std::vector<Hit> hits;
    for (uint f : r.side_faces[box]) {
        const uint3 q = m.sa_faces[f];
        float t;
        float3 bary, normal;
        if (!ray_triangle_core_dsl(x[v], towards, 1.0f, x[q.x], x[q.y], x[q.z], t, bary, normal)) continue;
        // The encoding follows the box's side. If the box is side 1 the cloth vertex is the source
        // of a VF hit; if it is side 0 the hit is FV, with the face as source and the vertex as
        // target.
        hits.push_back(box == 1 ? Hit{uint2(v, f), float4(bary.y, bary.z, t, 0)}
                                : Hit{uint2((2u << 30) | f, v), float4(bary.y, bary.z, t, 0)});
    }
    // One hit to enter and one to leave. Any other number would mean that the ray missed, started
    // inside or ran through a shared edge, and the comparison below would prove nothing.
    ASSERT_EQ(hits.size(), 2u);
    const HitKey a = key_of(0, hits[0].word), c = key_of(0, hits[1].word);
    const std::vector<std::vector<Hit>> task_hits{hits};
    const std::vector<float3> dirs{d};
    for (bool solid : {false, true}) {
        get_scene_params().PRP_solid_interior_adjacency = solid;
        // The given hits and direction replace the casts, so combo 0 is merely a label here. The
        // batch is loaded again for each setting, since the stages write into its state and
        // buffers.
        LoadedBatch lb = load_batch(b, {0}, 0, 1, &task_hits, &dirs);
        const PrpGpuExactStage ex = prp_gpu_exact_stage(*b.ctx, lb.state, b.runtimes);
        prp_gpu_build_hit_graph(*b.ctx, lb.state, ex);
        const DeviceHits dh = device_hits(b, lb.state.exact_total);
        EXPECT_EQ(dh.root.at(a) == dh.root.at(c), solid) << "solid " << solid;
        // The CPU adjacency of the same records.
        std::vector<PRPHitRecord> recs;
        for (const Hit &h : hits) recs.push_back(reference_record(h, d, m));
        PrpHitBuckets buckets;
        buckets.resize_for(m);
        std::vector<std::vector<uint32_t>> adjacency;
        build_hit_adjacency(recs, {0}, {2}, {0, 0}, m, b.fn, b.en, buckets, adjacency);
        // With the solid rule the first hit lists exactly the other one; without it the list is
        // empty. This ties the device result above to the CPU adjacency.
        EXPECT_EQ(adjacency[0].size(), solid ? 1u : 0u) << "solid " << solid;
    }
}

// ---- Cluster culling, summary and host evaluation against the CPU path --------------------------

// The full chain on one batch; the results of the batch's contours.
std::vector<PRPMinContourHitInfo> run_chain(Bench &b, LoadedBatch &lb) {
    // Sized by the number of contours and not of tasks, because the host evaluation writes each
    // task's result at its contour index.
    std::vector<PRPMinContourHitInfo> results(b.contour_count());
    run_prp_gpu_exact_hit_stages(*b.ctx, lb.state, b.runtimes, results);
    return results;
}

void expect_scores_near(const PRPMinContourHitInfo &got, const PRPMinContourHitInfo &want, const std::string &what) {
    auto near = [&](float a, float w, const char *name) {
        // The tolerance is relative for values above 1 and absolute below: 200 may differ by 0.002
        // and 0.01 by 0.00001. The counts further down have to match exactly.
        EXPECT_NEAR(a, w, 1e-5f * std::max(1.0f, std::fabs(w))) << what << " " << name;
    };
    near(got.depth, want.depth, "depth");
    near(got.volume, want.volume, "volume");
    near(got.area, want.area, "area");
    near(got.objective, want.objective, "objective");
    near(got.cost, want.cost, "cost");
    EXPECT_EQ(got.hit_count, want.hit_count) << what;
    EXPECT_EQ(got.covered_anchor_count, want.covered_anchor_count) << what;
    EXPECT_EQ(got.boundary_anchor_count, want.boundary_anchor_count) << what;
    EXPECT_EQ(got.max_frontier_hop_src, want.max_frontier_hop_src) << what;
    EXPECT_EQ(got.max_frontier_hop_dst, want.max_frontier_hop_dst) << what;
    EXPECT_EQ(got.frontier_converged, want.frontier_converged) << what;
}

TEST_F(PrpGpuStages, CullingAndEvaluationMatchTheCpuPath) {
    for (bool solid : {false, true}) {
        get_scene_params().PRP_solid_interior_adjacency = solid;
        Bench b(make_scene(register_three_tangles));
        uint responses = 0;
        for (uint combo = 0; combo < 4; ++combo) {
            // The task order again differs from the contour order, and the seed changes with the
            // combo so that each batch has its own raw order.
            LoadedBatch lb = load_batch(b, {1, 2, 0}, combo, 3 * combo + 1);
            if (lb.state.exact_total == 0) continue;
            const CpuReference ref = cpu_reference(b, lb);
            PrpBatchState &s = lb.state;
            // Stage by stage, to look at the kept flags before the host evaluation.
            const PrpGpuExactStage ex = prp_gpu_exact_stage(*b.ctx, s, b.runtimes);
            const PrpGpuHitGraph g = prp_gpu_build_hit_graph(*b.ctx, s, ex);
            // The selection is not const because the next stage may run it again with more mask
            // rows and update it.
            PrpGpuSelection sel = prp_gpu_cluster_culling(*b.ctx, s, ex);
            prp_gpu_summary_and_checks(*b.ctx, s, ex, g, sel);
            // The flags are read after the summary and not right after culling, since the summary
            // may repeat the selection and rewrite them.
            const DeviceHits d = device_hits(b, s.exact_total);
            std::vector<PRPMinContourHitInfo> results(b.contour_count());
            prp_gpu_host_evaluation(*b.ctx, s, b.runtimes, results);
            for (uint t = 0; t < s.T; ++t) {
                const std::string what = "solid " + std::to_string(solid) + " combo " + std::to_string(combo) +
                                         " task " + std::to_string(t);
                std::set<HitKey> want;
                // The record's hit type is used directly as the key's kind. This works as long as
                // VF, EE and FV have the values 0, 1 and 2 of the encoding.
                for (const PRPHitRecord &r : ref.kept[t])
                    want.insert({t, r.hit_type, r.source_id, r.target_id});
                std::set<HitKey> got;
                for (const Hit &h : lb.hits[t])
                    if (d.flag.at(key_of(t, h.word))) got.insert(key_of(t, h.word));
                EXPECT_EQ(got, want) << what;

                // Results are looked up by contour and the reference by task. With tasks {1, 2,
                // 0}, task 0 is compared with results[1].
                const uint c = s.contours[t];
                const PRPMinContourHitInfo &info = results[c];
                EXPECT_EQ(info.contour_idx, c) << what;
                EXPECT_EQ(info.combo_idx, combo) << what;
                EXPECT_EQ(info.sep_dir, b.runtimes[c].combo_dirs[combo]) << what;
                EXPECT_EQ(info.unculled, s.exact_counts[t]) << what;
                EXPECT_EQ(info.kring_src, b.runtimes[c].k_src) << what;
                EXPECT_EQ(info.kring_dst, b.runtimes[c].k_dst) << what;
                const std::vector<PRPHitRecord> gh = canonical(info.hits), wh = canonical(ref.kept[t]);
                ASSERT_EQ(gh.size(), wh.size()) << what;
                // The records must agree bit for bit, weights and depths included, so decoder and
                // reference have to compute them with the same expressions. Only the scores are
                // given a tolerance.
                EXPECT_EQ(std::memcmp(gh.data(), wh.data(), gh.size() * sizeof(PRPHitRecord)), 0) << what;
                if (!wh.empty()) expect_scores_near(info, ref.infos[t], what);
                // Counts contours that cover at least one anchor, so that the test cannot pass on
                // batches whose results are all empty.
                responses += info.covered_anchor_count > 0;
            }
        }
        EXPECT_GT(responses, 0u) << "solid " << solid;
    }
}

// The same batch under parallel, one-thread and shuffled block orders gives the same
// selection, hit sets and scores.
TEST_F(PrpGpuStages, BlockOrderDoesNotChangeResults) {
    Bench b(make_scene(register_three_tangles));
    std::vector<std::vector<PRPMinContourHitInfo>> runs;
    for (BlockOrder order : {BlockOrder::Parallel, BlockOrder::OneThread, BlockOrder::Shuffled}) {
        b.device().set_block_order(order, 0x1234);
        // The seed is the same in every round, so the block order is the only thing that differs
        // between the runs.
        LoadedBatch lb = load_batch(b, {0, 1, 2}, 1, 5);
        ASSERT_GT(lb.state.exact_total, 0u);
        runs.push_back(run_chain(b, lb));
    }
    // The order is a setting of the device and stays until it is changed, so it is put back before
    // the results are compared.
    b.device().set_block_order(BlockOrder::Parallel);
    for (size_t r = 1; r < runs.size(); ++r)
        for (uint c = 0; c < b.contour_count(); ++c) {
            const std::string what = "order " + std::to_string(r) + " contour " + std::to_string(c);
            const auto a = canonical(runs[0][c].hits), o = canonical(runs[r][c].hits);
            ASSERT_EQ(a.size(), o.size()) << what;
            EXPECT_EQ(std::memcmp(a.data(), o.data(), a.size() * sizeof(PRPHitRecord)), 0) << what;
            expect_scores_near(runs[r][c], runs[0][c], what);
        }
}

// The host evaluation hands its tasks to worker threads; their scopes still record under
// the scope open around the evaluation, never as rows of their own at the top.
TEST_F(PrpGpuStages, HostEvaluationScopesOnWorkersNestUnderTheCaller) {
    Bench b(make_scene(register_three_tangles));
    // Clears what the scene's preparation or earlier tests may have recorded, since every entry
    // found later must lie under the outer scope.
    reset_prp_profile();
    uint evaluated = 0;
    {
        PrpProfileScope outer("outer");
        // Which thread takes a task varies from run to run, so the batches are repeated to give
        // the workers many chances to record a scope.
        for (int repeat = 0; repeat < 16; ++repeat)
            for (uint combo = 0; combo < 4; ++combo) {
                LoadedBatch lb = load_batch(b, {0, 1, 2}, combo, 11 + combo);
                if (lb.state.exact_total == 0) continue;
                // Counts the results with kept hits. The reconstruction scope is expected once for
                // each of them, which the sum at the end checks, so a scope lost or doubled on a
                // worker shows up.
                for (const PRPMinContourHitInfo &info : run_chain(b, lb)) evaluated += !info.hits.empty();
            }
    }
    ASSERT_GT(evaluated, 0u);
    uint64_t reconstructed = 0;
    for (const PrpProfileEntry &e : snapshot_prp_profile()) {
        // Finding "outer/" at position 0 is a prefix test: it accepts the nested rows and rejects
        // a row that a worker opened at the top.
        EXPECT_TRUE(e.path == "outer" || e.path.rfind("outer/", 0) == 0) << e.path;
        if (e.path.find("reconstruct_hitinfo") != std::string::npos) reconstructed += e.count;
    }
    EXPECT_EQ(reconstructed, evaluated);
    reset_prp_profile();
}

// ---- Summary lanes and readback checks ---------------------------------------------------------

TEST_F(PrpGpuStages, ShadowStatisticsFollowTheKeptHits) {
    Bench b(make_scene(register_three_tangles));
    SceneParams &params = get_scene_params();
    params.prp_debug = true;
    // Starts 15 below the largest 32-bit value. Adding more than 15 raw hits would wrap to a small
    // number without the clamp, while the clamped sum stays at 0xFFFFFFFF.
    params.uint_stats["prp.gpu.host_eval.raw_hit_count"] = 0xFFFFFFF0u;
    params.uint_stats["prp.gpu.host_eval.valid_hit_count"] = 0;
    LoadedBatch lb = load_batch(b, {0, 1, 2}, 0);
    ASSERT_GT(lb.state.exact_total, 0u);
    const std::vector<PRPMinContourHitInfo> results = run_chain(b, lb);
    uint counts[3] = {0, 0, 0}, total = 0;
    float depth = 0.0f;
    for (uint c = 0; c < b.contour_count(); ++c)
        for (const PRPHitRecord &h : results[c].hits) ++counts[h.hit_type], ++total, depth = std::max(depth, h.depth);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(params.uint_stats["prp.gpu.shadow_eval.valid_hit_count"], total);
    EXPECT_EQ(params.uint_stats["prp.gpu.shadow_eval.vf_hit_count"], counts[0]);
    EXPECT_EQ(params.uint_stats["prp.gpu.shadow_eval.ee_hit_count"], counts[1]);
    EXPECT_EQ(params.uint_stats["prp.gpu.shadow_eval.fv_hit_count"], counts[2]);
    // Compared for exact equality, because a maximum picks one of the stored depths and does no
    // arithmetic on them.
    EXPECT_EQ(params.float_stats["prp.gpu.shadow_eval.max_penetration_depth"], depth);
    // The host evaluation's counts add up over batches and stop at the top of the range.
    EXPECT_EQ(params.uint_stats["prp.gpu.host_eval.raw_hit_count"], 0xFFFFFFFFu);
    EXPECT_EQ(params.uint_stats["prp.gpu.host_eval.valid_hit_count"], total);

    // Without prp_debug no shadow statistic is written.
    params.prp_debug = false;
    // Emptying the maps first makes a key that is written again visible. The checks then cover
    // every statistic and not just the shadow ones.
    params.uint_stats.clear();
    params.float_stats.clear();
    LoadedBatch again = load_batch(b, {0, 1, 2}, 0);
    run_chain(b, again);
    EXPECT_TRUE(params.uint_stats.empty());
    EXPECT_TRUE(params.float_stats.empty());
}

// A value read back after the device stages that shows a broken invariant fails the frame
// with a RuntimeError naming it; the process goes on.
TEST_F(PrpGpuStages, ReadbackChecksRaise) {
    Bench b(make_scene(register_three_tangles));
    struct Case {
        const char *message;
        std::function<void(Bench &, PrpBatchState &)> corrupt;
    };
    const Case cases[] = {
        {"Cluster culling failed to converge after 20 iterations.",
         [](Bench &x, PrpBatchState &) { x.up(x.u().prp_scratch_word, std::vector<uint>{0u}, "converged"); }},
        {"GPU indexed exact filter wrote past compact hit capacity",
         [](Bench &, PrpBatchState &s) { s.exact_overflow_flag = 1; }},
        {"GPU PRP keyed primitive CSR hash overflow: hits=",
         [](Bench &x, PrpBatchState &s) {
             x.stream() << x.u().prp_total_counts.view(s.T + 4, 1).copy_from(std::vector<uint>{1u}.data());
         }},
        {"GPU PRP keyed primitive CSR count exceeded raw hit count",
         [](Bench &x, PrpBatchState &s) {
             // One above H is the smallest count that must be refused. H itself is accepted, as
             // the end of the test shows.
             const uint over = s.exact_total + 1;
             x.stream() << x.u().prp_total_counts.view(s.T + 5, 1).copy_from(&over);
         }},
        {"GPU PRP keyed primitive CSR fill lookup failed",
         [](Bench &x, PrpBatchState &s) {
             x.stream() << x.u().prp_total_counts.view(s.T + 6, 1).copy_from(std::vector<uint>{1u}.data());
         }},
    };
    for (const Case &c : cases) {
        // Every case starts from a fresh batch, so a value corrupted by the previous case is
        // overwritten and cannot cause the wrong error here.
        LoadedBatch lb = load_batch(b, {0, 1, 2}, 0);
        PrpBatchState &s = lb.state;
        const PrpGpuExactStage ex = prp_gpu_exact_stage(*b.ctx, s, b.runtimes);
        const PrpGpuHitGraph g = prp_gpu_build_hit_graph(*b.ctx, s, ex);
        // The corruption has to come after the hit graph, which produces these values, and before
        // the summary, which reads them back. Done any earlier it would be overwritten.
        c.corrupt(b, s);
        PrpGpuSelection sel = prp_gpu_cluster_culling(*b.ctx, s, ex);
        // Caught by hand and not with EXPECT_THROW, because the message decides which check fired.
        // A stage that returns normally is reported as a failure of its own.
        try {
            prp_gpu_summary_and_checks(*b.ctx, s, ex, g, sel);
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Entries equal to H pass.
    LoadedBatch lb = load_batch(b, {0, 1, 2}, 0);
    PrpBatchState &s = lb.state;
    const PrpGpuExactStage ex = prp_gpu_exact_stage(*b.ctx, s, b.runtimes);
    const PrpGpuHitGraph g = prp_gpu_build_hit_graph(*b.ctx, s, ex);
    b.stream() << b.u().prp_total_counts.view(s.T + 5, 1).copy_from(&s.exact_total);
    PrpGpuSelection sel = prp_gpu_cluster_culling(*b.ctx, s, ex);
    EXPECT_NO_THROW(prp_gpu_summary_and_checks(*b.ctx, s, ex, g, sel));
}

// More valid clusters than dense mask rows: the selection runs again with as many rows as
// the exact counter reports and chooses what a roomy selection chooses.
TEST_F(PrpGpuStages, DenseRowOverflowSelectsAgain) {
    get_scene_params().PRP_solid_interior_adjacency = false;
    Bench b(make_scene(register_three_tangles));
    auto kept_after = [&](bool squeeze) {
        LoadedBatch lb = load_batch(b, {0, 1, 2}, 0);
        PrpBatchState &s = lb.state;
        const PrpGpuExactStage ex = prp_gpu_exact_stage(*b.ctx, s, b.runtimes);
        const PrpGpuHitGraph g = prp_gpu_build_hit_graph(*b.ctx, s, ex);
        PrpGpuSelection sel = prp_gpu_cluster_culling(*b.ctx, s, ex);
        if (squeeze) {
            // Pretends that the selection had room for one dense row only. The flags are set back
            // to 1 before it is recorded again, because the first culling has already cleared
            // those of the dropped hits.
            sel.dense_capacity = 1;
            b.stream() << b.shaders().fill_uint_buffer(b.u().prp_runtime_flags.view(0, s.exact_total), 1u)
                              .dispatch(s.exact_total);
            prp_gpu_detail::record_device_selection(*b.ctx, s, 1, sel.mask_stride);
        }
        // This call notices that there are more valid roots than rows and repeats the selection,
        // so the flags may be read only after it.
        prp_gpu_summary_and_checks(*b.ctx, s, ex, g, sel);
        const uint valid = b.down(b.u().prp_runtime_valid_root_count, 0, 1)[0];
        if (squeeze) {
            EXPECT_EQ(sel.dense_capacity, valid);
            // Makes sure that one row really was too few; with a single valid cluster the second
            // selection would not be exercised.
            EXPECT_GT(valid, 1u);
        }
        std::map<HitKey, uint> flags = device_hits(b, s.exact_total).flag;
        return flags;
    };
    const auto roomy = kept_after(false);
    EXPECT_EQ(kept_after(true), roomy);
}

// ---- Host evaluation ---------------------------------------------------------------------------

TEST(PrpGpuHitRecord, DecodesEveryKind) {
    // Tiny hand-made tables, so every expected vertex can be read off directly: target face 1
    // gives 7, 8, 9 and source edge 0 gives 1, 2.
    const std::vector<uint3> faces = {uint3(4, 5, 6), uint3(7, 8, 9)};
    const std::vector<uint2> edges = {uint2(1, 2), uint2(3, 4)};
    const float3 d(0, 1, 0);
    const uint N = PRPHitRecord::kNoVertex;
    struct Case {
        uint kind, src, dst;
        float u, v;
        // The expected vertices are the three source entries followed by the three target entries,
        // padded with kNoVertex.
        uint type, verts[6];
        float w0, w1;
    };
    // The numbers are exact binary fractions, so the weights can be compared without a tolerance.
    // In the first row 1 - 0.25 - 0.5 gives 0.25. The last row shows that kind 3 decodes like kind
    // 2.
    const Case cases[] = {
        {0, 3, 1, 0.25f, 0.5f, PRPHitRecord::VF, {3, N, N, 7, 8, 9}, 0.25f, 0.25f},
        {1, 0, 1, 0.0f, 1.0f, PRPHitRecord::EE, {1, 2, N, 3, 4, N}, 1.0f, 0.0f},
        {2, 1, 5, 0.25f, 0.5f, PRPHitRecord::FV, {7, 8, 9, 5, N, N}, 0.25f, 0.25f},
        {3, 0, 2, 0.5f, 0.25f, PRPHitRecord::FV, {4, 5, 6, 2, N, N}, 0.25f, 0.5f},
    };
    for (const Case &c : cases) {
        const PRPHitRecord r =
            prp_gpu_hit_record(uint2((c.kind << 30) | c.src, c.dst), float4(c.u, c.v, 0.375f, 0), d, faces, edges);
        EXPECT_EQ(r.hit_type, c.type) << c.kind;
        EXPECT_EQ(r.slot, 0u);
        EXPECT_EQ(r.source_side, 0u);
        EXPECT_EQ(r.source_id, c.src);
        EXPECT_EQ(r.target_id, c.dst);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.source_verts[k], c.verts[k]) << c.kind;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.target_verts[k], c.verts[3 + k]) << c.kind;
        EXPECT_EQ(r.weights[0], c.w0) << c.kind;
        EXPECT_EQ(r.weights[1], c.w1) << c.kind;
        EXPECT_EQ(r.dir[1], 1.0f);
        EXPECT_EQ(r.depth, 0.375f);
    }
}

// A task whose hits culling drops entirely keeps the default scores and an empty list but
// is stamped with its contour, combo, exact count and (clear flag) no ring levels.
TEST_F(PrpGpuStages, TaskWithoutKeptHitsKeepsDefaults) {
    Bench b(make_scene(register_three_tangles));
    LoadedBatch lb = load_batch(b, {0, 1, 2}, 0);
    PrpBatchState &s = lb.state;
    s.use_level_candidates = false;
    ASSERT_GT(s.exact_total, 0u);
    // No vertex is on any contour's boundary: no cluster is valid, every flag ends at 0.
    const std::vector<uint> empty_csr = [&] {
        std::vector<uint> csr;
        // An empty list for each vertex, and not an empty table, so that a lookup for any vertex
        // still finds its range.
        flatten_to_csr(csr, std::vector<std::vector<uint>>(b.mesh().num_verts));
        return csr;
    }();
    // Replaces the lists that the bench uploaded, before any stage of this batch runs. The host
    // copy in vertex_sides is left as it was.
    b.up(b.u().prp_vert_adj_contours_csr, empty_csr, "prp_vert_adj_contours_csr");
    const std::vector<PRPMinContourHitInfo> results = run_chain(b, lb);
    for (uint t = 0; t < s.T; ++t) {
        const PRPMinContourHitInfo &info = results[s.contours[t]];
        EXPECT_TRUE(info.hits.empty());
        EXPECT_EQ(info.hit_count, 0u);
        EXPECT_EQ(info.contour_idx, s.contours[t]);
        EXPECT_EQ(info.unculled, s.exact_counts[t]);
        // With use_level_candidates off the ring levels are all ones in place of the runtime's
        // k_src and k_dst, which the culling test compares with.
        EXPECT_EQ(info.kring_src, 0xFFFFFFFFu);
        EXPECT_EQ(info.kring_dst, 0xFFFFFFFFu);
        EXPECT_TRUE(std::isinf(info.normalized_objective));
    }
    // A selected root equal to the exact hit count, one past the last valid index, means that the
    // task chose no cluster.
    const auto roots = b.down(b.u().prp_batch_selected_roots, 0, s.T);
    for (uint r : roots) EXPECT_EQ(r, s.exact_total);
}

}  // namespace
}  // namespace tolv
