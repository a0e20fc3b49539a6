/*
 * Builds, for every ray hit, the list of hits adjacent to it. Hits come in slots, contiguous
 * ranges of the hit array, and each slot is handled alone. Its hits are bucketed by source
 * element, then each hit runs the shared adjacency rules over the mesh and gathers matching hits
 * from the buckets in parallel. An optional serial step adds links through the inside of solids,
 * after which the lists are checked to be mirrored and confined to the slot. The buckets are
 * shared scratch: they must be empty on entry, and they are emptied after each slot.
 */
#include "Solver/CollisionDetector/Untangling/PRP/CPU/hit_adjacency.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_adjacency_rules.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/set_utils.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

constexpr uint32_t kSearchBlock = 32;

// List i of a CSR array of count lists, bounds-checked.
struct CsrRange {
    const uint32_t *first;
    const uint32_t *last;
    const uint32_t *begin() const { return first; }
    const uint32_t *end() const { return last; }
};
// The array holds its own offsets: count + 1 of them come first, and they index the same array,
// not a separate data part. For the two lists {5} and {7, 8} it is {3, 4, 6, 5, 7, 8}: list 1 runs
// from A[1] = 4 to A[2] = 6 and yields 7 and 8. The result points into A, so A must not be resized
// while it is in use.
CsrRange csr_range(const std::vector<uint32_t> &A, uint32_t count, uint32_t i, const char *what) {
    // Widening count before adding one matters for the largest 32-bit value, where count + 1 would
    // wrap to 0 and pass the size test.
    if (i >= count || size_t(count) + 1 > A.size())
        nuvra::log_fatal("PRP hit adjacency: {} list {} out of range {} (array of {} entries).", what, i, count,
                         A.size());
    const uint32_t b = A[i], e = A[i + 1];
    if (b > e || e > A.size())
        nuvra::log_fatal("PRP hit adjacency: {} list {} spans [{}, {}) of {} entries.", what, i, b, e, A.size());
    return {A.data() + b, A.data() + e};
}

const std::vector<uint32_t> &bucket(const std::vector<std::vector<uint32_t>> &table, uint32_t id, const char *what) {
    if (id >= table.size())
        nuvra::log_fatal("PRP hit adjacency: {} {} out of range of its bucket table ({}).", what, id, table.size());
    return table[id];
}

// Hit types go to the shared rules as they are, and the rules answer with their own kind
// constants, so both sets of values must agree.
static_assert(PRPHitRecord::VF == kPrpHitVF && PRPHitRecord::EE == kPrpHitEE && PRPHitRecord::FV == kPrpHitFV);

// The host mesh through the accessors the shared adjacency rules call; every id is checked.
struct HostMeshLists {
    const MeshData<std::vector> &mesh;

    uint3 face(uint32_t f) const {
        if (f >= mesh.sa_faces.size())
            nuvra::log_fatal("PRP hit adjacency: face {} out of range {}.", f, mesh.sa_faces.size());
        return mesh.sa_faces[f];
    }
    uint2 edge(uint32_t e) const {
        if (e >= mesh.sa_edges.size())
            nuvra::log_fatal("PRP hit adjacency: edge {} out of range {}.", e, mesh.sa_edges.size());
        return mesh.sa_edges[e];
    }
    uint3 face_edges(uint32_t f) const {
        if (f >= mesh.face_edges.size())
            nuvra::log_fatal("PRP hit adjacency: face {} out of range {}.", f, mesh.face_edges.size());
        return mesh.face_edges[f];
    }
    template <typename Visit> void for_each(PrpMeshList l, uint32_t x, Visit &&visit) const {
        const uint32_t V = mesh.num_verts, E = mesh.num_edges;
        // Starts as an empty range, so a list kind that matches no case visits nothing.
        CsrRange r{};
        switch (l) {
        case PrpMeshList::VertexVertices: r = csr_range(mesh.vert_neighbors, V, x, "vertex neighbour"); break;
        case PrpMeshList::VertexFaces: r = csr_range(mesh.vert_adj_faces, V, x, "vertex face"); break;
        case PrpMeshList::VertexEdges: r = csr_range(mesh.vert_adj_edges, V, x, "vertex edge"); break;
        case PrpMeshList::EdgeFaces: r = csr_range(mesh.edge_adj_faces_csr, E, x, "edge face"); break;
        case PrpMeshList::EdgeEdges: r = csr_range(mesh.edge_adj_edges_csr, E, x, "edge edge"); break;
        }
        for (uint32_t v : r) visit(v);
    }
    // Answers membership for three of the five list kinds; asking for either of the other two is a
    // fatal error, while for_each walks all five.
    bool contains(PrpMeshList l, uint32_t row, uint32_t value) const {
        switch (l) {
        case PrpMeshList::VertexVertices: return vertex_neighbours_contain(mesh, row, value);
        // Here row is the edge and value the face; this helper takes the face first, unlike its
        // two neighbours.
        case PrpMeshList::EdgeFaces: return edge_faces_contain(mesh, value, row);
        case PrpMeshList::EdgeEdges: return edge_edges_contain(mesh, row, value);
        default: nuvra::log_fatal("PRP hit adjacency: no rule reads list {} by membership.", uint32_t(l));
        }
        return false;
    }
};

// Numbers the types 0, 1 and 2 for the log regardless of the enumerator values; whatever is
// neither VF nor EE prints as 2.
uint32_t printed_type(uint32_t t) { return t == PRPHitRecord::VF ? 0u : t == PRPHitRecord::EE ? 1u : 2u; }

bool contains(const std::vector<uint32_t> &list, uint32_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

}  // namespace

// Serves a single hit with a fresh list. The buckets must already hold the hits to search: once
// build_hit_adjacency has returned, the ones it filled are empty again and this would find
// nothing.
std::vector<uint32_t> find_hit_adjacency_candidates(const std::vector<PRPHitRecord> &hits, uint32_t g,
                                                    const MeshData<std::vector> &mesh, const PrpHitBuckets &b) {
    std::vector<uint32_t> out;
    out.reserve(16);
    append_hit_adjacency_candidates(hits, g, mesh, b, out);
    return out;
}

// Appends to out without clearing it, so the caller decides what it starts with. It only reads the
// hits and buckets, which lets many hits be searched at once as long as each has its own out.
void append_hit_adjacency_candidates(const std::vector<PRPHitRecord> &hits, uint32_t g,
                                     const MeshData<std::vector> &mesh, const PrpHitBuckets &b,
                                     std::vector<uint32_t> &out) {
    const PRPHitRecord &h = hits[g];
    // Adds every hit k != g bucketed under (kind, element) whose source and target pass test.
    auto row = [&](uint32_t element, uint32_t kind, auto &&test) {
        const std::vector<uint32_t> &list =
            kind == kPrpHitVF   ? bucket(b.vertex_hit_buckets, element, "vertex")
            : kind == kPrpHitEE ? bucket(b.edge_hit_buckets, element, "edge")
                                : bucket(b.face_hit_buckets, element, "face");
        // A hit sits in a bucket itself and would otherwise become its own neighbour. The test
        // gets only source and target, since the choice of bucket already fixes the hit type.
        for (uint32_t k : list)
            if (k != g && test(hits[k].source_id, hits[k].target_id)) out.push_back(k);
    };
    for_each_prp_adjacency_rule(HostMeshLists{mesh}, h.hit_type, h.source_id, h.target_id, row);
}

// slot_offset and slot_count describe the ranges of hits, one per slot, and the resulting lists
// hold indices into the whole hit array, not positions in the slot. hit_contour is read only for
// an error message.
void build_hit_adjacency(const std::vector<PRPHitRecord> &hits, const std::vector<uint32_t> &slot_offset,
                         const std::vector<uint32_t> &slot_count, const std::vector<uint32_t> &hit_contour,
                         const MeshData<std::vector> &mesh, const std::vector<float3> &face_normals,
                         const std::vector<float3> &edge_normals, PrpHitBuckets &b,
                         std::vector<std::vector<uint32_t>> &hit_adjacency) {
    const uint32_t N = uint32_t(hits.size());
    // Resizing and clearing come before the early return, so that a call with no hits or one hit
    // does not leave lists from an earlier call behind. Clearing the inner lists keeps their
    // storage.
    hit_adjacency.resize(N);
    for (std::vector<uint32_t> &list : hit_adjacency) list.clear();
    if (N < 2) return;
    PrpProfileScope scope("evaluate_batched_contours_of_single_combo.build_hit_adjacency");

    const SceneParams &params = get_scene_params();
    const bool solid_links = params.PRP_solid_interior_adjacency;
    const bool all_meshes = params.PRP_solid_interior_adjacency_all_meshes;
    const float eps_n = params.PRP_solid_interior_adjacency_normal_eps;
    const float eps_d = params.PRP_solid_interior_adjacency_dist_eps;
    const bool debug = params.prp_debug;

    std::vector<uint32_t> touched_vertices, touched_edges, touched_faces, touched_fv_targets;
    auto put = [](std::vector<std::vector<uint32_t>> &table, uint32_t id, uint32_t g, std::vector<uint32_t> &touched,
                  const char *what) {
        if (id >= table.size())
            nuvra::log_fatal("PRP hit adjacency: hit {} has {} {} out of range of its bucket table ({}).", g, what, id,
                             table.size());
        // An id is noted only when its bucket goes from empty to filled, so each appears once in
        // touched. A bucket that was already filled on entry would never be noted, and so never
        // emptied.
        if (table[id].empty()) touched.push_back(id);
        table[id].push_back(g);
    };
    auto normal_of = [](const std::vector<float3> &normals, uint32_t id, const char *what) -> const float3 & {
        if (id >= normals.size())
            nuvra::log_fatal("PRP hit adjacency: {} normal {} out of range {}.", what, id, normals.size());
        return normals[id];
    };
    // Writes both directions so the mirror check below holds, and skips entries the candidate
    // search already found. The count is of list entries: a new pair adds 2, a known pair 0.
    // Because it changes two lists, it must not run inside the parallel search.
    auto link = [&](uint32_t a, uint32_t c, uint32_t &count) {
        if (!contains(hit_adjacency[a], c)) hit_adjacency[a].push_back(c), ++count;
        if (!contains(hit_adjacency[c], a)) hit_adjacency[c].push_back(a), ++count;
    };
    // With all_meshes set, the type table is not read at all and may be empty.
    auto is_solid = [&](uint32_t vertex) {
        if (all_meshes) return true;
        if (vertex >= mesh.sa_vert_mesh_type.size())
            nuvra::log_fatal("PRP hit adjacency: vertex {} has no simulation type ({}).", vertex,
                             mesh.sa_vert_mesh_type.size());
        const uint32_t t = mesh.sa_vert_mesh_type[vertex];
        return t == 1u || t == 2u;  // Tetrahedral, Rigid
    };
    std::vector<uint32_t> run;

    const uint32_t slots = uint32_t(slot_count.size());
    if (slot_offset.size() < slots)
        nuvra::log_fatal("PRP hit adjacency: {} slot offsets for {} slots.", slot_offset.size(), slots);
    for (uint32_t s = 0; s < slots; ++s) {
        const uint32_t n = slot_count[s], o = slot_offset[s];
        if (n == 0) continue;
        // The sum is taken in 64 bits because it could wrap in 32: offset 4294967295 with 2 hits
        // would end at 1 and pass. Once this check holds, o + n fits in 32 bits for the loops
        // below.
        if (uint64_t(o) + n > N)
            nuvra::log_fatal("PRP hit adjacency: slot {} spans [{}, {}) of {} hits.", s, o, uint64_t(o) + n, N);
        touched_vertices.clear(), touched_edges.clear(), touched_faces.clear(), touched_fv_targets.clear();

        // Bucketing in hit order.
        for (uint32_t g = o; g < o + n; ++g) {
            const PRPHitRecord &h = hits[g];
            switch (h.hit_type) {
            case PRPHitRecord::VF: put(b.vertex_hit_buckets, h.source_id, g, touched_vertices, "source vertex"); break;
            case PRPHitRecord::EE: put(b.edge_hit_buckets, h.source_id, g, touched_edges, "source edge"); break;
            case PRPHitRecord::FV:
                put(b.face_hit_buckets, h.source_id, g, touched_faces, "source face");
                // A target beyond this table is skipped rather than fatal. The hit still takes
                // part in the candidate search through its face bucket and only misses pass 2, the
                // one reader of this table.
                if (h.target_id < b.fv_target_vertex_buckets.size())
                    put(b.fv_target_vertex_buckets, h.target_id, g, touched_fv_targets, "target vertex");
                break;
            default: break;
            }
        }

        // Candidate search: each hit writes only its own list.
        // Each hit's list was emptied above and keeps its storage from earlier calls.
        parallel_for(o, o + n, kSearchBlock,
                     [&](uint32_t g) { append_hit_adjacency_candidates(hits, g, mesh, b, hit_adjacency[g]); });

        // Solid-interior links between consecutive hits (by depth) of one source element
        // that enter and leave the same solid object.
        if (solid_links) {
            // The links are added serially, after the search has finished, as link edits the lists
            // of two hits.
            uint32_t added = 0;
            // pass 1: VF hits by source vertex; 2: FV hits by target vertex; 3: EE by source edge.
            auto solid_pass = [&](const std::vector<uint32_t> &touched, const std::vector<std::vector<uint32_t>> &table,
                                  uint32_t type, int pass) {
                for (uint32_t id : touched) {
                    run.clear();
                    for (uint32_t k : table[id])
                        if (k >= o && k < o + n && hits[k].hit_type == type) run.push_back(k);
                    // A link needs an entry and an exit, so a lone hit has nothing to pair with.
                    if (run.size() < 2) continue;
                    // NaN compares false with everything, which would break the ordering std::sort
                    // requires. Treating it as infinity puts such hits last.
                    auto key = [&](uint32_t k) { return std::isnan(hits[k].depth) ? INFINITY : hits[k].depth; };
                    std::sort(run.begin(), run.end(), [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
                    // Only direct neighbours in depth are paired, so a hit on another object in
                    // between prevents the link. With depths 1, 2, 3 on objects A, B, A, both
                    // pairs mix objects and nothing is linked.
                    for (size_t i = 1; i < run.size(); ++i) {
                        const PRPHitRecord &ha = hits[run[i - 1]], &hb = hits[run[i]];
                        // Entry and exit elements: target faces (1), source faces (2), target edges (3).
                        const uint32_t fa = pass == 2 ? ha.source_id : ha.target_id;
                        const uint32_t fb = pass == 2 ? hb.source_id : hb.target_id;
                        uint32_t first_vertex_a, object_a, object_b;
                        float3 na, nb;
                        if (pass == 3) {
                            if (fa >= mesh.sa_edges.size() || fb >= mesh.sa_edges.size())
                                nuvra::log_fatal("PRP hit adjacency: edge {} or {} out of range {}.", fa, fb,
                                                 mesh.sa_edges.size());
                            // The object of an edge is looked up through its first vertex; faces
                            // have an object table of their own.
                            first_vertex_a = mesh.sa_edges[fa].x;
                            const uint32_t first_vertex_b = mesh.sa_edges[fb].x;
                            if (std::max(first_vertex_a, first_vertex_b) >= mesh.sa_vert_mesh_id.size())
                                nuvra::log_fatal("PRP hit adjacency: vertex {} or {} has no object ({}).",
                                                 first_vertex_a, first_vertex_b, mesh.sa_vert_mesh_id.size());
                            object_a = mesh.sa_vert_mesh_id[first_vertex_a];
                            object_b = mesh.sa_vert_mesh_id[first_vertex_b];
                            na = normal_of(edge_normals, fa, "edge");
                            nb = normal_of(edge_normals, fb, "edge");
                        } else {
                            if (fa >= mesh.sa_faces.size() || fb >= mesh.sa_faces.size() ||
                                std::max(fa, fb) >= mesh.sa_face_mesh_id.size())
                                nuvra::log_fatal("PRP hit adjacency: face {} or {} out of range {}.", fa, fb,
                                                 mesh.sa_faces.size());
                            first_vertex_a = mesh.sa_faces[fa].x;
                            object_a = mesh.sa_face_mesh_id[fa];
                            object_b = mesh.sa_face_mesh_id[fb];
                            na = normal_of(face_normals, fa, "face");
                            nb = normal_of(face_normals, fb, "face");
                        }
                        // Only the first element's type is tested, because the second belongs to
                        // the same object.
                        if (object_a != object_b || !is_solid(first_vertex_a)) continue;
                        // Written as a negated comparison so that a NaN difference, from a NaN
                        // depth or two infinite ones, is rejected too. With eps_d = 0.01, depths
                        // 1.0 and 1.005 are not linked.
                        if (!(hb.depth - ha.depth > eps_d)) continue;
                        const float3 d(ha.dir[0], ha.dir[1], ha.dir[2]);
                        const float da = dot(d, na), db = dot(d, nb);
                        // For VF and EE the ray must enter against the first normal and leave
                        // along the second: with d = (0, 0, 1), normals (0, 0, -1) and (0, 0, 1)
                        // give da = -1 and db = 1, which passes for eps_n below 1. In pass 2 the
                        // rays start on the faces and end at the shared vertex, so the deeper face
                        // is the one entered and the signs swap.
                        const bool through = pass == 2 ? (da > eps_n && db < -eps_n) : (da < -eps_n && db > eps_n);
                        if (through) link(run[i - 1], run[i], added);
                    }
                }
            };
            solid_pass(touched_vertices, b.vertex_hit_buckets, PRPHitRecord::VF, 1);
            solid_pass(touched_fv_targets, b.fv_target_vertex_buckets, PRPHitRecord::FV, 2);
            solid_pass(touched_edges, b.edge_hit_buckets, PRPHitRecord::EE, 3);
            if (debug && added != 0)
                nuvra::log_info("PRP Solid Interior Adjacency: established {} volumetric connections across solid "
                                "interior.",
                                added);
        }

        // Every link stays in the slot and has its mirror: checked in parallel, and on a
        // failure walked again in hit order to report the first broken link.
        std::atomic<bool> broken{false};
        // The lists are only read here, and the sole shared write is a flag that goes from false
        // to true, so relaxed order is enough. The range test comes first, so that k is known to
        // be a valid index before its list is read.
        parallel_for(o, o + n, kSearchBlock, [&](uint32_t g) {
            for (uint32_t k : hit_adjacency[g])
                if (k < o || k >= o + n || !contains(hit_adjacency[k], g))
                    broken.store(true, std::memory_order_relaxed);
        });
        if (broken.load()) {
            for (uint32_t g = o; g < o + n; ++g)
                for (uint32_t k : hit_adjacency[g]) {
                    if (k < o || k >= o + n)
                        nuvra::log_fatal("PRP hit adjacency escaped its slot: slot={}, local_src={}, src_global={}, "
                                         "dst_global={}, slot=[{}, {}).",
                                         s, g - o, g, k, o, o + n);
                    if (!contains(hit_adjacency[k], g)) {
                        const PRPHitRecord &x = hits[g], &y = hits[k];
                        nuvra::log_fatal("PRP hit adjacency is not dual: slot={}, contour={}, src_global={}, "
                                         "dst_global={}, src(type={}, src_id={}, dst_id={}), dst(type={}, src_id={}, "
                                         "dst_id={}).",
                                         s, g < hit_contour.size() ? hit_contour[g] : 0xFFFFFFFFu, g, k,
                                         printed_type(x.hit_type), x.source_id, x.target_id, printed_type(y.hit_type),
                                         y.source_id, y.target_id);
                    }
                }
        }

        // Emptying only the touched buckets costs time by the number of hits, not the size of the
        // mesh, and keeps their storage. It must happen before the next slot is bucketed, or hits
        // of this slot would turn up there as candidates.
        for (uint32_t v : touched_vertices) b.vertex_hit_buckets[v].clear();
        for (uint32_t e : touched_edges) b.edge_hit_buckets[e].clear();
        for (uint32_t f : touched_faces) b.face_hit_buckets[f].clear();
        for (uint32_t v : touched_fv_targets) b.fv_target_vertex_buckets[v].clear();
    }
}

}  // namespace tolv
