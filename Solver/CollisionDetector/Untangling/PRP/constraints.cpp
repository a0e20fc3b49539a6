// Constraint pairs of the PRP responses, their append to the narrow-phase pair list and
// the contour-side region lists of the mesh.
#include "Solver/CollisionDetector/Untangling/PRP/constraints.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/Utils/concurrent_nested_vector.h"
#include "Solver/Utils/csr.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/resize_buffer.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// The order matters: primitive_geometry uses the value as an index into its names array.
enum class Primitive { Vertex, Edge, Face };

// Normal and mesh area of one primitive; an id outside the tables is an internal fault.
struct PrimitiveGeometry {
    float3 normal;
    float area = 0.0f;
};
PrimitiveGeometry primitive_geometry(Primitive kind, uint id, const MeshData<std::vector> &mesh,
                                     const std::vector<float3> &face_normals, const std::vector<float3> &edge_normals,
                                     const std::vector<float3> &vertex_normals) {
    static const char *const names[] = {"vertex", "edge", "face"};
    const std::vector<float3> &normals =
        kind == Primitive::Vertex ? vertex_normals : kind == Primitive::Edge ? edge_normals : face_normals;
    const std::vector<float> &areas =
        kind == Primitive::Vertex ? mesh.sa_vert_area : kind == Primitive::Edge ? mesh.sa_edge_area : mesh.sa_face_area;
    // Both tables are checked because the normals and the mesh areas come from separate arrays
    // whose lengths can differ.
    if (id >= normals.size() || id >= areas.size())
        nuvra::log_fatal("PRP constraint: {} {} outside its {} normals and {} areas.", names[int(kind)], id,
                         normals.size(), areas.size());
    return PrimitiveGeometry{normals[id], areas[id]};
}

float cosine_or_zero(const float3 &d, float d_len, const float3 &n) {
    const float n_len = length(n);
    // Written as negated comparisons so that a NaN length also takes this exit. The resulting 0
    // falls into the middle orientation bucket.
    if (!(n_len > 1e-12f) || !(d_len > 1e-12f)) return 0.0f;
    return dot(d * (1.0f / d_len), n * (1.0f / n_len));
}

// Sorts a cosine into 0 for against, 1 for roughly perpendicular and 2 for along. The 0.1 margin
// puts directions within about 6 degrees of perpendicular into the middle, as it does a non-finite
// cosine.
uint orientation_bucket(float a) {
    if (!std::isfinite(a)) return 1;
    if (a > 0.1f) return 2;
    if (a < -0.1f) return 0;
    return 1;
}

struct ConstraintOptions {
    // Bounds the size of the target value C, so deep contours are resolved by at most this much
    // per response.
    float response_depth = 0.0f;
    // Stiffness per unit area; it is multiplied by the pair's area J to give k2.
    float stiffness = 0.0f;
};

// Pair and index record of one hit of contour c with target value C. Returns whether k1
// and k2 are finite.
bool construct_constraint_task(CollisionPair::CollisionPairTemplate &pair, PRPTemplatePairIndex &record,
                               const PRPHitRecord &h, uint c, float C, float stiffness,
                               const MeshData<std::vector> &mesh,
                               const std::vector<float3> &face_normals, const std::vector<float3> &edge_normals,
                               const std::vector<float3> &vertex_normals) {
    // The defaults describe a VF hit, which is why that case below only breaks.
    Primitive src_kind = Primitive::Vertex, tgt_kind = Primitive::Face;
    switch (h.hit_type) {
    case PRPHitRecord::VF: break;
    case PRPHitRecord::EE: src_kind = tgt_kind = Primitive::Edge; break;
    case PRPHitRecord::FV: src_kind = Primitive::Face, tgt_kind = Primitive::Vertex; break;
    default: nuvra::log_fatal("Unknown PRP hit type while classifying RayCasting Solution.");
    }
    const PrimitiveGeometry src =
        primitive_geometry(src_kind, h.source_id, mesh, face_normals, edge_normals, vertex_normals);
    const PrimitiveGeometry tgt =
        primitive_geometry(tgt_kind, h.target_id, mesh, face_normals, edge_normals, vertex_normals);
    const float3 dir(h.dir[0], h.dir[1], h.dir[2]);
    const uint orientation = prp_orientation_class(dir, src.normal, tgt.normal);
    // Mean area of the two primitives with a floor, so that degenerate ones still get some
    // stiffness. Areas 2e-4 and 4e-4 give J = 3e-4; with stiffness 1e4 and C = -0.013, k2 is 3 and
    // k1 is -0.039.
    const float J = std::max(3e-6f, 0.5f * (src.area + tgt.area));
    const float k2 = stiffness * J;
    const float k1 = C * k2;
    const uint *sv = h.source_verts, *tv = h.target_verts;
    const float3 bary(h.weights[0], h.weights[1], 0.0f);
    // Carries contour, orientation and source side with the pair. upload_vertex_region_indices
    // later derives the region id from these flags, so packing and unpacking have to agree.
    record.pair_flags = prp_pair_flags(c, orientation, h.source_side);
    switch (h.hit_type) {
    case PRPHitRecord::VF:
        // VF layout: the source vertex is in slot 0 and the target face in slots 1 to 3. The
        // source masks in upload_vertex_region_indices depend on this slot order.
        write_vf_collision_pair(pair, uint4(sv[0], tv[0], tv[1], tv[2]), dir, k1, k2, J, bary);
        record.primary_id = h.source_id;
        record.secondary_id = h.target_id;
        record.pair_kind = PRPTemplatePairIndex::VF;
        break;
    case PRPHitRecord::FV:
        // The pair format wants the vertex first, so source and target trade places and the
        // direction is negated to match. The primary id is then the target vertex, and the source
        // face sits in slots 1 to 3.
        write_vf_collision_pair(pair, uint4(tv[0], sv[0], sv[1], sv[2]), -dir, k1, k2, J, bary);
        record.primary_id = h.target_id;
        record.secondary_id = h.source_id;
        record.pair_kind = PRPTemplatePairIndex::FV;
        break;
    default:
        // The source edge fills slots 0 and 1, the target edge slots 2 and 3. The two weights are
        // handed over separately, one for each edge.
        write_ee_collision_pair(pair, uint4(sv[0], sv[1], tv[0], tv[1]), dir, k1, k2, J,
                                float2(h.weights[0], 0.0f), float2(h.weights[1], 0.0f));
        record.primary_id = h.source_id;
        record.secondary_id = h.target_id;
        record.pair_kind = PRPTemplatePairIndex::EE;
        break;
    }
    return std::isfinite(k1) && std::isfinite(k2);
}

// Throws with the ids named according to the hit kind, since source and target mean vertex or face
// depending on it. It is called after the parallel loop, so the exception leaves from the calling
// thread.
[[noreturn]] void raise_invalid_stiffness(const PRPHitRecord &h, uint c, float J, float C, float k1, float k2) {
    const char *hint = "check stiffness_untangling and untangling_response_depth against the scene's scale; the frame "
                       "is not committed";
    switch (h.hit_type) {
    case PRPHitRecord::VF:
        nuvra::log_error_and_throw("Invalid stiffness computed for VF pair: vid {}, fid {}, area {}, C {}, k1 {}, "
                                   "k2 {} (contour {}); {}.",
                                   h.source_id, h.target_id, J, C, k1, k2, c, hint);
    case PRPHitRecord::FV:
        nuvra::log_error_and_throw("Invalid stiffness computed for FV pair: fid {}, vid {}, area {}, C {}, k1 {}, "
                                   "k2 {} (contour {}); {}.",
                                   h.source_id, h.target_id, J, C, k1, k2, c, hint);
    default:
        nuvra::log_error_and_throw("Invalid stiffness computed for EE pair: source edge {}, target edge {}, area {}, C "
                                   "{}, k1 {}, k2 {} (contour {}); {}.",
                                   h.source_id, h.target_id, J, C, k1, k2, c, hint);
    }
}

}  // namespace

// Combines the two buckets into one class from 0 to 8. A direction along the source normal and
// against the target normal gives 3 * 2 + 0 = 6; perpendicular to both gives 4.
uint32_t prp_orientation_class(const float3 &dir, const float3 &n_src, const float3 &n_tgt) {
    const float d_len = length(dir);
    const uint a = orientation_bucket(cosine_or_zero(dir, d_len, n_src));
    const uint b = orientation_bucket(cosine_or_zero(dir, d_len, n_tgt));
    return 3 * a + b;
}

// Appends one pair and one packed record per hit, in contour order, so pairs and indices grow in
// step. If a contour throws, those before it have already been appended.
void construct_constraints(std::vector<CollisionPair::CollisionPairTemplate> &pairs, std::vector<uint4> &indices,
                           const MeshData<std::vector> &mesh, const std::vector<float3> &face_normals,
                           const std::vector<float3> &edge_normals, const std::vector<float3> &vertex_normals,
                           const std::vector<PRPMinContourHitInfo> &selected_hit_infos) {
    const SceneParams &params = get_scene_params();
    const ConstraintOptions options{params.untangling_response_depth, params.stiffness_untangling};
    std::vector<CollisionPair::CollisionPairTemplate> scratch_pairs;
    std::vector<PRPTemplatePairIndex> scratch_records;
    // Bytes rather than bool, because vector<bool> packs its elements into shared words and
    // concurrent writes to neighbouring entries would race.
    std::vector<uint8_t> invalid;
    for (uint c = 0; c < selected_hit_infos.size(); ++c) {
        const std::vector<PRPHitRecord> &hits = selected_hit_infos[c].hits;
        const uint h = uint(hits.size());
        // The contour is skipped but still uses up its index. c goes into the pair flags, so empty
        // entries must not be removed from the input list beforehand.
        if (h == 0) continue;
        // Shared by all hits of the contour: the negated depth plus a 0.003 margin, limited by the
        // response depth. With a limit of 0.05, depth 0.01 gives C = -0.013, while depth 0.2 would
        // give -0.203 and is held at -0.05.
        const float C = std::max(-options.response_depth, -0.003f - selected_hit_infos[c].depth);
        // Assigning resets every slot to its default and reuses the storage of earlier contours.
        // Each task then writes only slot i.
        scratch_pairs.assign(h, CollisionPair::CollisionPairTemplate{});
        scratch_records.assign(h, PRPTemplatePairIndex{});
        invalid.assign(h, 0);
        parallel_for(0, h, 32, [&](uint i) {
            const bool finite = construct_constraint_task(scratch_pairs[i], scratch_records[i], hits[i], c, C,
                                                          options.stiffness, mesh, face_normals, edge_normals,
                                                          vertex_normals);
            invalid[i] = finite ? 0 : 1;
        });
        // A non-finite stiffness would reach the Newton system as NaN: the first such hit
        // is reported on this thread and the contour is not appended.
        const auto bad = std::find(invalid.begin(), invalid.end(), uint8_t(1));
        if (bad != invalid.end()) {
            const size_t i = size_t(bad - invalid.begin());
            const CollisionPair::CollisionPairTemplate &p = scratch_pairs[i];
            // J, k1 and k2 are read back from the finished pair, where vec1.w holds the area and
            // vec2.x and vec2.y the two stiffness values.
            raise_invalid_stiffness(hits[i], c, p.vec1.w, C, p.vec2.x, p.vec2.y);
        }
        pairs.insert(pairs.end(), scratch_pairs.begin(), scratch_pairs.end());
        indices.reserve(indices.size() + h);
        for (const PRPTemplatePairIndex &r : scratch_records) indices.push_back(pack_template_pair_index(r));
    }
}

// Appends the responses behind the existing narrow-phase pairs on host and device and raises the
// shared counter. The last copies are queued on the stream without a wait, so the caller has to
// synchronize before relying on them.
void upload_prp_response_pairs(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                               UntanglingData<std::vector> &host_untangling, CollisionData<std::vector> &host_collision,
                               CollisionData<nuvra::compute::Buffer> &device_collision) {
    const std::vector<CollisionPair::CollisionPairTemplate> &response = host_untangling.target_point_template_pairs;
    const std::vector<uint4> &records = host_untangling.target_point_template_pairs_indices;
    const uint m = uint(response.size());
    if (m == 0) return;
    if (records.size() != m)
        nuvra::log_fatal("PRP response pair/index count mismatch: {} pairs vs {} indices.", m, records.size());
    std::vector<uint> &counts = host_collision.narrow_phase_collision_count;
    if (counts.empty() || device_collision.narrow_phase_collision_count.size() == 0)
        nuvra::log_fatal("PRP response upload: the narrow-phase counter array is empty.");
    // The counter, not the vector size, says how many entries are in use; the lists may be longer.
    const uint old = counts[0];
    // Summed in 64 bits so that the limit check sees the true total instead of a wrapped one. The
    // limit is the largest signed 32-bit value.
    const uint64_t total = uint64_t(old) + m;
    if (total > 0x7fffffffull)
        nuvra::log_fatal("PRP response upload: {} narrow-phase pairs and {} responses exceed 32-bit indices.", old, m);

    std::vector<CollisionPair::CollisionPairTemplate> &list = host_collision.narrow_phase_list;
    std::vector<uint2> &list_indices = host_collision.narrow_phase_list_indices;
    // The lists only grow. This has to come before the download below, which writes the old
    // entries into them.
    if (list.size() < total) list.resize(total);
    if (list_indices.size() < total) list_indices.resize(total);

    auto &device_list = device_collision.narrow_phase_list;
    auto &device_indices = device_collision.narrow_phase_list_indices;
    // If either device list is too small, both are saved to the host, resized and restored, so the
    // old pairs do not depend on a resize keeping its contents. With enough room this is skipped
    // and the host's first old entries are not refreshed.
    if (device_list.size() < total || device_indices.size() < total) {
        if (old > 0) {
            if (device_list.size() < old || device_indices.size() < old)
                nuvra::log_fatal("PRP response upload: narrow-phase count {} exceeds the device lists ({}, {}).", old,
                                 device_list.size(), device_indices.size());
            stream << device_list.view(0, old).copy_to(list.data());
            stream << device_indices.view(0, old).copy_to(list_indices.data());
            // The download must be finished before the buffers it reads are resized and before the
            // host data is sent back.
            stream.synchronize();
        }
        resize_buffer(device, device_list, total, "narrow_phase_list");
        resize_buffer(device, device_indices, total, "narrow_phase_list_indices");
        if (old > 0) {
            stream << device_list.view(0, old).copy_from(list.data());
            stream << device_indices.view(0, old).copy_from(list_indices.data());
        }
    }

    parallel_for(0, m, 256, [&](uint i) {
        list[old + i] = response[i];
        // The narrow-phase index list holds two words per pair, so only the first two of the
        // packed four are carried over.
        list_indices[old + i] = uint2(records[i][0], records[i][1]);
    });
    counts[0] = uint(total);
    stream << device_collision.narrow_phase_collision_count.view(0, 1).copy_from(counts.data());
    // Only the appended range is sent: with old = 100 and m = 20, entries 100 to 119.
    stream << device_list.view(old, m).copy_from(list.data() + old);
    stream << device_indices.view(old, m).copy_from(list_indices.data() + old);
}

// Collects for each vertex the contour-side regions it takes part in, from response pairs and from
// EF pairs, then derives the edge and face lists from the vertex lists. Region ids come in pairs
// that differ in the lowest bit, so id ^ 1 is the opposite side of the same contour.
void upload_vertex_region_indices(const std::vector<CollisionPair::CollisionPairTemplate> &pairs,
                                  const std::vector<uint4> &indices, const std::vector<uint2> &ef_pair_indices,
                                  const MeshData<std::vector> &mesh, UntanglingData<std::vector> &untangling) {
    if (pairs.size() != indices.size())
        nuvra::log_fatal("PRP response pair/index count mismatch before CCD cull upload: {} pairs vs {} indices.",
                         pairs.size(), indices.size());
    PrpProfileScope scope("upload_vertex_region_indices");
    // The mesh index array sets the number of EF pairs; the two parallel arrays may be longer but
    // not shorter.
    const uint n = uint(untangling.ef_pair_mesh_index.size());
    if (ef_pair_indices.size() < n || untangling.ef_pair_contour_index.size() < n)
        nuvra::log_fatal("EF region upload expects {} pair indices and contour indices, got {} EF indices and {} "
                         "contour indices.",
                         n, ef_pair_indices.size(), untangling.ef_pair_contour_index.size());
    if (mesh.sa_edges.size() < mesh.num_edges || mesh.sa_faces.size() < mesh.num_faces)
        nuvra::log_fatal("EF region upload: the mesh lists {} edges and {} faces for counts {} and {}.",
                         mesh.sa_edges.size(), mesh.sa_faces.size(), mesh.num_edges, mesh.num_faces);

    ConcurrentNestedVector vert, face, edge;
    vert.resize(mesh.num_verts);
    face.resize(mesh.num_faces);
    edge.resize(mesh.num_edges);

    // Tasks push into the lists of vertices they share, which is why the nested vector has to
    // support concurrent pushes.
    parallel_for(0, uint(pairs.size()), 256, [&](uint i) {
        const PRPTemplatePairIndex r = unpack_template_pair_index(indices[i]);
        const uint id = prp_pair_region_id(r.pair_flags);
        // The source primitive carries the source side, the target primitive the other.
        uint source_mask = 0;
        // Bit k tells whether slot k belongs to the source primitive, following the slot order
        // written by construct_constraint_task. For FV the mask 0b1110 gives id to the face in
        // slots 1 to 3 and id ^ 1 to the vertex in slot 0.
        switch (r.pair_kind) {
        case PRPTemplatePairIndex::VF: source_mask = 0b0001; break;
        case PRPTemplatePairIndex::FV: source_mask = 0b1110; break;
        case PRPTemplatePairIndex::EE: source_mask = 0b0011; break;
        default: nuvra::log_fatal("PRP response pair {} has unknown pair kind {}.", i, r.pair_kind);
        }
        for (uint k = 0; k < 4; ++k)
            vert.push_back(pairs[i].indices[k] & kPairIndexMask, (source_mask >> k) & 1u ? id : id ^ 1u);
    });

    parallel_for(0, n, 256, [&](uint b) {
        uint id = 0;
        // Pairs for which no contour side is reported add nothing to the lists.
        if (!untangle::ef_pair_contour_side(untangling.ef_pair_contour_index[b], untangling.ef_pair_mesh_index[b], id))
            return;
        const uint e = ef_pair_indices[b].x, f = ef_pair_indices[b].y;
        if (e >= mesh.num_edges || f >= mesh.num_faces)
            nuvra::log_fatal("EF pair {} names edge {} / face {} outside {} edges / {} faces.", b, e, f,
                             mesh.num_edges, mesh.num_faces);
        const uint2 ev = mesh.sa_edges[e];
        const uint3 fv = mesh.sa_faces[f];
        // The edge's vertices take the reported side and the face's vertices the opposite one.
        vert.push_back(ev.x, id);
        vert.push_back(ev.y, id);
        for (uint k = 0; k < 3; ++k) vert.push_back(fv[k], id ^ 1u);
    });

    // Must wait until both push loops are done. Neighbouring pairs push the same id repeatedly and
    // in an order that depends on the threads; sorting and removing duplicates makes the lists
    // repeatable.
    parallel_for(0, mesh.num_verts, 32, [&](uint v) { vert.sort_unique(v); });

    // Sorted union of the lists of `count` vertices into `out`.
    auto union_of = [&](std::vector<uint> &out, const uint *vs, uint count) {
        out.clear();
        for (uint k = 0; k < count; ++k) {
            // The vertex lists are no longer modified at this point, so many tasks can read them
            // at once. Lists {2, 5}, {5} and {3} merge into {2, 3, 5}.
            const std::vector<uint> &list = vert.at(vs[k]);
            out.insert(out.end(), list.begin(), list.end());
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    };
    parallel_for(0, mesh.num_faces, 32, [&](uint f) {
        const uint3 fv = mesh.sa_faces[f];
        const uint vs[3] = {fv.x, fv.y, fv.z};
        // A face joins a region as soon as one of its vertices does, so faces bordering a region
        // are included. Each task writes only the list of its own face; the edge loop below works
        // the same way.
        union_of(face.lists[f], vs, 3);
    });
    parallel_for(0, mesh.num_edges, 32, [&](uint e) {
        const uint2 ev = mesh.sa_edges[e];
        const uint vs[2] = {ev.x, ev.y};
        union_of(edge.lists[e], vs, 2);
    });

    // Lists are passed with one entry per mesh element, including empty ones, so a row number
    // equals the vertex, edge or face id.
    flatten_to_csr(untangling.vert_region_indices_csr, vert.lists);
    flatten_to_csr(untangling.edge_region_indices_csr, edge.lists);
    flatten_to_csr(untangling.face_region_indices_csr, face.lists);
}

}  // namespace tolv
