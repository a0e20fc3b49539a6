// Construction of the per-contour runtime record of the PRP search: identity, the side
// lists of the two objects, boundary vertices, distance tables, combo table and the ring
// sizes the expansion starts from.
#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"

#include <algorithm>
#include <cmath>

#include "nuvra/log.h"

namespace tolv {

namespace {

// Keeps the low 31 bits of a stored vertex id. Every read of pair.indices in the code below
// applies it, so an id with its top bit set, such as 0x80000005, is used as vertex 5 instead of
// failing the range checks or counting as a different vertex.
constexpr uint kVertexIdMask = 0x7FFFFFFFu;

// A prefix over n objects holds n + 1 entries, so the check asks for entry object + 1 as well,
// which lets object_range read the range's end without a test of its own. The negative test must
// come first: -1 cast to size_t and incremented wraps to 0 and would pass the size comparison.
uint object_prefix_at(const std::vector<uint> &prefix, int object, const char *what) {
    if (object < 0 || size_t(object) + 1 >= prefix.size())
        nuvra::log_fatal("Object {} has no {} range in a prefix of {} entries.", object, what, prefix.size());
    return prefix[size_t(object)];
}

// (first id, count) of the object's range in a per-object prefix array.
uint2 object_range(const std::vector<uint> &prefix, int object, const char *what) {
    const uint begin = object_prefix_at(prefix, object, what);
    const uint end = prefix[size_t(object) + 1];
    // Checked ahead of the subtraction because the counts are unsigned: a begin of 8 and an end of
    // 5 would wrap to a count of about four billion.
    if (end < begin) nuvra::log_fatal("Object {} has a decreasing {} prefix ({} > {}).", object, what, begin, end);
    return uint2(begin, end - begin);
}

// Expands (first id, count) to ascending ids: (10, 3) gives 10, 11, 12, and a zero count gives an
// empty list.
std::vector<uint> iota_list(const uint2 &range) {
    std::vector<uint> ids(range.y);
    for (uint i = 0; i < range.y; ++i) ids[i] = range.x + i;
    return ids;
}

}  // namespace

// Takes the object and component labels of the first vertex as reference, requires the other
// vertices to match, and only then writes them to identity[slot] and identity[2 + slot]. count
// must be at least 1 because vertices[0] is read unconditionally, and slot must be 0 or 1.
void check_shared_topology_component(const MeshData<std::vector> &mesh, PrpContourIdentity &identity, uint slot,
                                     const uint *vertices, uint count, const char *name) {
    const uint V = mesh.num_verts;
    const uint first = vertices[0];
    if (first >= V) nuvra::log_fatal("{} vertex {} exceeds mesh vertex count {}.", name, first, V);
    const int object = int(mesh.sa_vert_mesh_id[first]);
    const int component = int(mesh.vert_component_id[first]);
    // Unlabelled vertices all carry -1 and would compare equal in the loop below, so they have to
    // be rejected here.
    if (component == -1) nuvra::log_fatal("{} vertex {} has no topology component label.", name, first);
    for (uint i = 0; i < count; ++i) {
        const uint v = vertices[i];
        if (v >= V) nuvra::log_fatal("{} vertex {} exceeds mesh vertex count {}.", name, v, V);
        if (int(mesh.sa_vert_mesh_id[v]) != object || int(mesh.vert_component_id[v]) != component)
            nuvra::log_fatal("{} vertices do not share one registered object and topology component.", name);
    }
    identity[slot] = object;
    identity[2 + slot] = component;
}

// The edge's labels go to slot edge_side and the face's to the opposite slot. With edge_side 1,
// the edge fills entries 1 and 3 and the face entries 0 and 2.
PrpContourIdentity resolve_contour_identity(const CollisionPair::EfPair &pair, uint edge_side,
                                            const MeshData<std::vector> &mesh) {
    if (edge_side >= 2) nuvra::log_fatal("EF edge side {} is invalid while resolving contour identity.", edge_side);
    // With both label arrays exactly num_verts long, the later test of each vertex against
    // num_verts is enough to index either of them.
    if (mesh.sa_vert_mesh_id.size() != mesh.num_verts || mesh.vert_component_id.size() != mesh.num_verts)
        nuvra::log_fatal("Contour identity requires {} object and topology labels, got {} and {}.", mesh.num_verts,
                         mesh.sa_vert_mesh_id.size(), mesh.vert_component_id.size());
    PrpContourIdentity identity = {-1, -1, -1, -1};
    const uint edge[2] = {pair.indices[0] & kVertexIdMask, pair.indices[1] & kVertexIdMask};
    const uint face[3] = {pair.indices[2] & kVertexIdMask, pair.indices[3] & kVertexIdMask,
                          pair.indices[4] & kVertexIdMask};
    check_shared_topology_component(mesh, identity, edge_side, edge, 2, "EF edge");
    check_shared_topology_component(mesh, identity, 1 - edge_side, face, 3, "EF face");
    return identity;
}

// Reads r.object_ids, so the identity must be stored first. The id lists are expanded from the
// ranges just computed; when both sides name the same object, they get equal lists.
void init_prp_candidate_ranges(PrpStandardContourRuntime &r, const MeshData<std::vector> &mesh) {
    for (int s = 0; s < 2; ++s) {
        const int o = r.object_ids[s];
        r.vertex_range[s] = object_range(mesh.vert_prefix, o, "vertex");
        r.edge_range[s] = object_range(mesh.edge_prefix, o, "edge");
        r.face_range[s] = object_range(mesh.face_prefix, o, "face");
        r.side_vertices[s] = iota_list(r.vertex_range[s]);
        r.side_edges[s] = iota_list(r.edge_range[s]);
        r.side_faces[s] = iota_list(r.face_range[s]);
    }
}

void collect_boundary_vertices(PrpStandardContourRuntime &r, const std::vector<uint> &ef_pairs,
                               const CollisionData<std::vector> &collision,
                               const UntanglingData<std::vector> &untangling) {
    std::vector<uint> sides[2];
    for (const uint p : ef_pairs) {
        if (p >= collision.narrow_phase_list_ef.size() || p >= untangling.ef_pair_mesh_index.size())
            nuvra::log_fatal("Contour {} lists EF pair {} beyond the {} pairs.", r.contour_idx, p,
                             collision.narrow_phase_list_ef.size());
        // The label names the edge's side, and the face's vertices go to the other one. For label
        // 1, edge (7, 4) and face (9, 2, 5), side 1 receives 4 and 7 and side 0 receives 2, 5 and
        // 9.
        const uint s = untangling.ef_pair_mesh_index[p];
        if (s >= 2) nuvra::log_fatal("EF pair {} has side label {}.", p, s);
        const CollisionPair::EfPair &pair = collision.narrow_phase_list_ef[p];
        for (int k = 0; k < 2; ++k) sides[s].push_back(pair.indices[k] & kVertexIdMask);
        for (int k = 2; k < 5; ++k) sides[1 - s].push_back(pair.indices[k] & kVertexIdMask);
    }
    for (int s = 0; s < 2; ++s) {
        // Pairs can share edges, faces or single vertices, so ids repeat. std::unique drops only
        // adjacent repeats, hence the sort before it.
        std::sort(sides[s].begin(), sides[s].end());
        sides[s].erase(std::unique(sides[s].begin(), sides[s].end()), sides[s].end());
        r.boundary_vertices[s] = std::move(sides[s]);
    }
}

// Both outputs are indexed by position in ef_pairs, not by pair id, so points[i] and weights[i]
// belong to the same pair.
void gather_contour_pair_points(const std::vector<uint> &ef_pairs, const UntanglingData<std::vector> &untangling,
                                std::vector<float3> &points, std::vector<float> &weights) {
    points.resize(ef_pairs.size());
    weights.resize(ef_pairs.size());
    for (size_t i = 0; i < ef_pairs.size(); ++i) {
        const uint p = ef_pairs[i];
        if (p >= untangling.ef_pair_pos_3D.size() || p >= untangling.ef_pair_length.size())
            nuvra::log_fatal("EF pair {} has no point or length ({} points, {} lengths).", p,
                             untangling.ef_pair_pos_3D.size(), untangling.ef_pair_length.size());
        points[i] = untangling.ef_pair_pos_3D[p];
        weights[i] = untangling.ef_pair_length[p];
    }
}

// Sizes every per-combo array to combo_dirs, so it must run after that table is final. All combos
// start active, in table order, with their flags cleared and blank hit records; an empty table
// leaves all the arrays empty.
void init_combo_state(PrpStandardContourRuntime &r) {
    const size_t n = r.combo_dirs.size();
    r.active_combos.resize(n);
    for (size_t i = 0; i < n; ++i) r.active_combos[i] = uint(i);
    r.combo_done.assign(n, 0);
    r.objective_pruned.assign(n, 0);
    r.combo_evaluated.assign(n, 0);
    r.combo_hit_infos.assign(n, PRPMinContourHitInfo{});
}

// The starting ring size is the rounded-up square root of the side's boundary vertex count, capped
// at the largest hop H and then raised to at least 3. 50 vertices with H = 20 give 8; 400 with H =
// 12 give 12. The floor is applied last, so H = 2 gives a start of 3 while the maximum stays 2.
void init_kring_limits(PrpStandardContourRuntime &r) {
    for (int s = 0; s < 2; ++s) {
        const uint n = uint(r.boundary_vertices[s].size());
        const uint H = r.max_side_hop[s];
        uint initial = 3;
        if (H != 0) {
            const uint t = uint(std::ceil(std::sqrt(float(n))));
            initial = std::max(3u, std::min(t, H));
        }
        if (s == 0) {
            r.k_src_max = H;
            r.k_src_initial = r.k_src = initial;
        } else {
            r.k_dst_max = H;
            r.k_dst_initial = r.k_dst = initial;
        }
    }
}

// The stages run in dependency order: identity gives the objects, the objects give the side
// ranges, the pairs give the boundary vertices, and those seed the distance tables that the ring
// sizes are derived from.
bool build_standard_contour_runtime(PrpStandardContourRuntime &r, uint contour_idx, const std::vector<uint> &ef_pairs,
                                    const CollisionData<std::vector> &collision,
                                    const UntanglingData<std::vector> &untangling, const MeshData<std::vector> &mesh,
                                    const SimulationData<std::vector> &sim, std::vector<int2> *contour_object_ids,
                                    std::vector<int2> *contour_component_ids) {
    r.contour_idx = contour_idx;
    r.ef_pairs = ef_pairs;
    // An empty list has no front pair to take an identity from. The result is still true, so true
    // alone does not mean that there are combos to search.
    if (ef_pairs.empty()) return true;

    const uint first = ef_pairs.front();
    if (first >= collision.narrow_phase_list_ef.size() || first >= untangling.ef_pair_mesh_index.size())
        nuvra::log_fatal("Contour {} lists EF pair {} beyond the {} pairs.", contour_idx, first,
                         collision.narrow_phase_list_ef.size());
    // Only the first pair decides the identity. Later pairs are not compared with it here; a
    // vertex of theirs outside these objects shows up in the distance stage below.
    const PrpContourIdentity id =
        resolve_contour_identity(collision.narrow_phase_list_ef[first], untangling.ef_pair_mesh_index[first], mesh);
    for (int s = 0; s < 2; ++s) {
        r.object_ids[s] = id[s];
        r.component_ids[s] = id[2 + s];
    }
    // Both optional lists are checked before either is written, and a null list is skipped.
    for (std::vector<int2> *out : {contour_object_ids, contour_component_ids})
        if (out && contour_idx >= out->size())
            nuvra::log_fatal("Contour {} has no identity slot in a list of {}.", contour_idx, out->size());
    if (contour_object_ids) (*contour_object_ids)[contour_idx] = int2(id[0], id[1]);
    if (contour_component_ids) (*contour_component_ids)[contour_idx] = int2(id[2], id[3]);

    init_prp_candidate_ranges(r, mesh);
    collect_boundary_vertices(r, ef_pairs, collision, untangling);

    uint2 outside{};
    // Fills the record's tables in place and doubles as the test that each boundary vertex belongs
    // to its side's object.
    const bool searchable =
        compute_boundary_hop_distances(r.hop_distance, r.rest_geodesic_distance, r.max_side_hop,
                                       r.min_boundary_separation, r.max_boundary_separation, mesh,
                                       r.boundary_vertices, r.object_ids, &outside);
    if (searchable) {
        std::vector<float3> points;
        std::vector<float> weights;
        gather_contour_pair_points(ef_pairs, untangling, points, weights);
        r.combo_dirs = compute_contour_ray_directions(points, weights, r.boundary_vertices, sim, mesh);
    } else {
        // The contour reaches beyond the two objects its first pair names (for example
        // where three surfaces meet): the sides are not two objects, so no direction
        // search is meaningful. The contour gets no combos and so no response.
        nuvra::log_warn(
            "Contour {} has boundary vertex {} outside the object {} of its side {}; the contour gets no response.",
            contour_idx, outside.x, r.object_ids[outside.y], outside.y);
        r.combo_dirs.clear();
        r.no_accepted_response = true;
    }
    // Runs on both branches, so an unsearchable contour also ends with per-combo arrays that match
    // its empty direction table.
    init_combo_state(r);
    init_kring_limits(r);
    return searchable;
}

}  // namespace tolv
