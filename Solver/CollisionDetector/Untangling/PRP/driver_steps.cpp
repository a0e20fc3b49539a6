/*
 * Runs the bookkeeping around a contour response search: it classifies contours, digests
 * intermediate results and hands the chosen hits on as constraint pairs. Classification derives
 * open-edge flags from the EF pair index table, fills the contour records held in the untangling
 * data and returns the count that the statistics and the record hash take as input. The hit infos
 * feed both the selection hashes and the summary log. The output step then builds, hashes and
 * uploads the pairs before it rebuilds the region lists from them. Tables that are too short stop
 * the run before they are indexed.
 */
#include "Solver/CollisionDetector/Untangling/PRP/driver_steps.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/PRP/constraints.h"
#include "Solver/CollisionDetector/Untangling/PRP/det_hash.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Joins the values in scientific notation with two decimals, so 0.01234 becomes "1.23e-02". It
// adds no brackets, and an empty vector gives an empty string.
std::string sci2_list(const std::vector<float> &values) {
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("{:.2e}", values[i]);
    }
    return s;
}

// The scalar fields of a hit info in hash order; each mixer hashes one of them.
using InfoMixer = void (*)(DetHash &, const PRPMinContourHitInfo &);
// The name becomes the tail of a "P4f_" tag in prp_selection_hashes, so renaming an entry changes
// the logged tag but not the hash value.
struct InfoField {
    const char *name;
    InfoMixer mix;
};
// Feeds the object's raw bytes, so the comparison is bitwise: 0.0f and -0.0f compare equal as
// floats but supply different bytes here.
template <typename T> void mix_float_field(DetHash &h, const T &v) { h.mix_bytes(&v, sizeof(v)); }
// Follows the mixing order of the combined scalar hash in prp_selection_hashes. A field added to
// one should be added to the other, or a mismatch in the combined hash can no longer be traced to
// a single field.
constexpr InfoField kInfoFields[] = {
    {"contour_idx", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(i.contour_idx); }},
    {"combo_idx", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(i.combo_idx); }},
    {"sep_dir", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_float3(i.sep_dir); }},
    {"depth", [](DetHash &h, const PRPMinContourHitInfo &i) { mix_float_field(h, i.depth); }},
    {"volume", [](DetHash &h, const PRPMinContourHitInfo &i) { mix_float_field(h, i.volume); }},
    {"objective", [](DetHash &h, const PRPMinContourHitInfo &i) { mix_float_field(h, i.objective); }},
    {"area", [](DetHash &h, const PRPMinContourHitInfo &i) { mix_float_field(h, i.area); }},
    {"cost", [](DetHash &h, const PRPMinContourHitInfo &i) { mix_float_field(h, i.cost); }},
    {"hit_count", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(i.hit_count); }},
    {"unculled", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(i.unculled); }},
    {"kring_src", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(int32_t(i.kring_src)); }},
    {"kring_dst", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(int32_t(i.kring_dst)); }},
    {"eligible", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(i.eligible); }},
    {"terminal", [](DetHash &h, const PRPMinContourHitInfo &i) { h.mix_u64(i.terminal); }},
};
// Five floats of 4 bytes make the 20 bytes that prp_selection_hashes reads as one block. A member
// added inside that span breaks the build here. Swapping the inner members would still pass, yet
// it would change the order of the hashed bytes.
static_assert(offsetof(PRPMinContourHitInfo, cost) + sizeof(float) - offsetof(PRPMinContourHitInfo, depth) == 20,
              "the scalar image runs from depth through cost");

}  // namespace

// Returns 17 tagged values in a fixed order: the combined scalars, the 14 single fields, the hit
// lists as stored and the hit lists sorted. The infos are mixed in vector order throughout. When
// P4b differs between two runs but P4c agrees, the hits are the same and only their order within
// the lists changed.
std::vector<std::pair<std::string, uint64_t>> prp_selection_hashes(const std::vector<PRPMinContourHitInfo> &infos) {
    std::vector<std::pair<std::string, uint64_t>> out;
    DetHash scalars;
    for (const PRPMinContourHitInfo &i : infos) {
        scalars.mix_u64(i.contour_idx);
        scalars.mix_u64(i.combo_idx);
        // The direction without its undefined fourth word, then depth through cost; the
        // ring-level fields default to -1 and are widened as signed values, as on the device.
        scalars.mix_float3(i.sep_dir);
        scalars.mix_bytes(reinterpret_cast<const unsigned char *>(&i) + offsetof(PRPMinContourHitInfo, depth), 20);
        scalars.mix_u64(i.hit_count);
        scalars.mix_u64(i.unculled);
        // The signed cast makes -1 widen to 0xFFFFFFFFFFFFFFFF; going through uint32_t would give
        // 0x00000000FFFFFFFF and a different hash.
        scalars.mix_u64(int32_t(i.kring_src));
        scalars.mix_u64(int32_t(i.kring_dst));
        scalars.mix_u64(i.eligible);
        scalars.mix_u64(i.terminal);
    }
    out.emplace_back("P4a_eval_scalars", scalars.value());
    for (const InfoField &f : kInfoFields) {
        DetHash h;
        for (const PRPMinContourHitInfo &i : infos) f.mix(h, i);
        out.emplace_back(std::string("P4f_") + f.name, h.value());
    }
    DetHash lists, canonical;
    std::vector<PRPHitRecord> sorted;
    for (const PRPMinContourHitInfo &i : infos) {
        lists.mix_array(i.hits);
        // Sorts a copy because the infos are const and their stored hit order must survive. The
        // buffer lives outside the loop so that its capacity is reused.
        sorted = i.hits;
        std::sort(sorted.begin(), sorted.end(), prp_hit_canonical_less);
        canonical.mix_array(sorted);
    }
    out.emplace_back("P4b_eval_hitlists", lists.value());
    out.emplace_back("P4c_canonical_hitsets", canonical.value());
    return out;
}

void log_prp_selection_hashes(const std::vector<PRPMinContourHitInfo> &infos) {
    for (const auto &[tag, value] : prp_selection_hashes(infos)) log_det_hash(tag, value);
}

uint64_t prp_classify_hash(const std::vector<PRPContourRecord> &records, uint32_t classified) {
    DetHash h;
    h.mix_u64(classified);
    for (const PRPContourRecord &r : records) {
        h.mix_u64(int32_t(r.type));
        h.mix_u64(r.mesh_closed[0]);
        h.mix_u64(r.mesh_closed[1]);
        h.mix_array(r.loop_pair_on_boundary);
    }
    return h.value();
}

// The side-label table is mixed at its full length, not cut to a pair count, so surplus entries at
// its end take part in the hash.
uint64_t prp_contours_hash(const UntanglingData<std::vector> &u) {
    DetHash h;
    for (const std::vector<uint> &c : u.intersection_contours) h.mix_array(c);
    h.mix_array(u.ef_pair_mesh_index);
    return h.value();
}

// Uses one byte per flag so that the parallel loop writes separate memory locations; the packed
// bits of std::vector<bool> would race between neighbouring pairs.
std::vector<uint8_t> ef_pair_open_edge_flags(const CollisionData<std::vector> &collision,
                                             const MeshData<std::vector> &mesh, uint32_t ef_count) {
    if (collision.narrow_phase_list_ef_indices.size() < ef_count)
        nuvra::log_fatal("EF pair index table holds {} entries for {} pairs.", collision.narrow_phase_list_ef_indices.size(),
                         ef_count);
    std::vector<uint8_t> open(ef_count, 0);
    parallel_for(0, ef_count, 256, [&](uint32_t p) {
        const uint32_t e = collision.narrow_phase_list_ef_indices[p].x;
        // The edge id must be checked before is_open_edge is asked about it, since the id comes
        // from the pair table and not from the mesh.
        if (e >= mesh.edge_adj_faces.size()) nuvra::log_fatal("EF pair {} edge {} beyond the edge table", p, e);
        open[p] = is_open_edge(mesh, e) ? 1 : 0;
    });
    return open;
}

uint32_t classify_prp_contours(UntanglingData<std::vector> &u, const CollisionData<std::vector> &collision,
                               const MeshData<std::vector> &mesh, uint32_t ef_count) {
    const std::vector<CollisionPair::EfPair> &pairs = collision.narrow_phase_list_ef;
    // All four tables are indexed by EF pair id, so each must cover the first ef_count pairs
    // before any contour is looked at. Longer tables are accepted.
    if (pairs.size() < ef_count || collision.narrow_phase_list_ef_indices.size() < ef_count ||
        u.ef_pair_mesh_index.size() < ef_count || u.ef_pair_adjacency.size() < ef_count)
        nuvra::log_fatal("PRP classification: EF pair tables shorter than the {} pairs.", ef_count);
    // Computed once for all pairs and shared by every contour in the loop below.
    const std::vector<uint8_t> open = ef_pair_open_edge_flags(collision, mesh, ef_count);
    const size_t nc = u.intersection_contours.size();
    // Resizing keeps the records of an earlier call, so classify_contour_record receives used
    // records and cannot count on default values in them.
    u.contour_records.resize(nc);
    uint32_t classified = 0;
    for (size_t c = 0; c < nc; ++c) {
        PRPContourRecord &r = u.contour_records[c];
        classify_contour_record(pairs, u.ef_pair_mesh_index, u.ef_pair_adjacency, open, u.intersection_contours[c], r);
        if (r.type != 0) ++classified;
    }
    return classified;
}

void record_prp_pass_counts(const MeshData<std::vector> &mesh, uint32_t ef_count, uint32_t contour_count,
                            uint32_t classified, uint32_t loop_pairs) {
    SceneParams &params = get_scene_params();
    // With both switches off nothing is written, and entries from an earlier pass stay in the
    // statistics as they were.
    if (!(params.prp_debug || params.collect_iteration_debug)) return;
    auto &us = params.uint_stats;
    us["num_verts"] = mesh.num_verts;
    us["num_edges"] = mesh.num_edges;
    us["num_faces"] = mesh.num_faces;
    // The same count is stored under two keys; keep both in step when changing either.
    us["num_pairs"] = us["ef_pair_count"] = ef_count;
    us["num_contours"] = us["contour_count"] = contour_count;
    us["classified_contour_count"] = classified;
    us["num_loop_pairs"] = us["loop_vertex_count"] = loop_pairs;
    // With no contours this compares 0 with 0 and records true.
    params.bool_stats["all_contours_classifiable_into_7_types"] = classified == contour_count;
}

// Each entry of active is used as an index into infos without a range check, so the caller must
// pass only indices below infos.size(). The printed lists all share the order of active, so the
// n-th value of each line belongs to the n-th contour.
void log_prp_response_summary(const std::vector<uint32_t> &active, const std::vector<PRPMinContourHitInfo> &infos,
                              double total_raycast_ms, const char *path) {
    std::vector<uint32_t> rays;
    std::vector<float> objectives, costs, depths;
    for (const uint32_t c : active) {
        const PRPMinContourHitInfo &i = infos[c];
        rays.push_back(i.hit_count);
        // Normalised here from the objective and the coverage, not read from the stored
        // normalized_objective, so the line does not depend on that field being up to date.
        objectives.push_back(prp_normalized_objective(i.objective, i.contour_coverage));
        costs.push_back(i.cost);
        depths.push_back(i.depth);
    }
    nuvra::log_info("  Active contours = [{}]", fmt::join(active, ", "));
    nuvra::log_info("  => Ray Count = [{}]", fmt::join(rays, ", "));
    nuvra::log_info("  => Response Objectives = {}", sci2_list(objectives));
    nuvra::log_info("  => Displacement Costs = {}", sci2_list(costs));
    nuvra::log_info("  => Penetration Depths = {}", sci2_list(depths));
    nuvra::log_info("  {} Total ray-casting time for all contours: {:.2f} ms", path, total_raycast_ms);
}

void output_prp_responses(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                          UntanglingData<std::vector> &u, CollisionData<std::vector> &host_collision,
                          CollisionData<nuvra::compute::Buffer> &device_collision, const MeshData<std::vector> &mesh,
                          const std::vector<float3> &face_normals, const std::vector<float3> &edge_normals,
                          const std::vector<float3> &vertex_normals, const std::vector<PRPMinContourHitInfo> &selected) {
    // Both vectors are emptied before construction so that no pairs of an earlier pass remain
    // beside the new ones.
    u.target_point_template_pairs.clear();
    u.target_point_template_pairs_indices.clear();
    {
        // The scope's lifetime ends at the closing brace, so the timing includes hashing and
        // upload but not the region lists.
        PrpProfileScope s("construct_constraints");
        construct_constraints(u.target_point_template_pairs, u.target_point_template_pairs_indices, mesh, face_normals,
                              edge_normals, vertex_normals, selected);
        // Hashes the host arrays as constructed, before the upload step receives the untangling
        // data.
        DetHash h;
        h.mix_array(u.target_point_template_pairs);
        h.mix_array(u.target_point_template_pairs_indices);
        log_det_hash("P5_response_pairs", h.value());
        upload_prp_response_pairs(device, stream, u, host_collision, device_collision);
    }
    upload_vertex_region_indices(u.target_point_template_pairs, u.target_point_template_pairs_indices,
                                 host_collision.narrow_phase_list_ef_indices, mesh, u);
}

}  // namespace tolv
