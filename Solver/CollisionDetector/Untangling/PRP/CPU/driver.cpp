// The PRP untangling stage of the CPU path for one Newton iteration.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/PRP/constraints.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/search.h"
#include "Solver/CollisionDetector/Untangling/PRP/det_hash.h"
#include "Solver/CollisionDetector/Untangling/PRP/debug_stats.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

bool is_loop_vertex_pair(const CollisionPair::EfPair &p) { return p.indices[0] == p.indices[1]; }

std::string joined(const std::vector<std::string> &texts) {
    std::string s;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) s += ", ";
        s += texts[i];
    }
    return s;
}

std::string sci2(float v) { return fmt::format("{:.2e}", v); }

uint64_t prp_contours_hash(const UntanglingData<std::vector> &u) {
    DetHash h;
    for (const std::vector<uint> &c : u.intersection_contours) h.mix_array(c);
    h.mix_array(u.ef_pair_mesh_index);
    return h.value();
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

// The scalar fields of a hit info in hash order; each mixer hashes one of them.
using InfoMixer = void (*)(DetHash &, const PRPMinContourHitInfo &);
struct InfoField {
    const char *name;
    InfoMixer mix;
};
template <typename T> void mix_float_field(DetHash &h, const T &v) { h.mix_bytes(&v, sizeof(v)); }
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
static_assert(offsetof(PRPMinContourHitInfo, cost) + sizeof(float) - offsetof(PRPMinContourHitInfo, depth) == 20,
              "the scalar image runs from depth through cost");

uint64_t prp_response_pairs_hash(const UntanglingData<std::vector> &u) {
    DetHash h;
    h.mix_array(u.target_point_template_pairs);
    h.mix_array(u.target_point_template_pairs_indices);
    return h.value();
}

void classify_prp_contours(UntanglingData<std::vector> &u, const CollisionData<std::vector> &collision,
                           const MeshData<std::vector> &mesh, uint32_t ef_count) {
    const std::vector<CollisionPair::EfPair> &pairs = collision.narrow_phase_list_ef;
    if (pairs.size() < ef_count || collision.narrow_phase_list_ef_indices.size() < ef_count ||
        u.ef_pair_mesh_index.size() < ef_count || u.ef_pair_adjacency.size() < ef_count)
        nuvra::log_fatal("PRP classification: EF pair tables shorter than the {} pairs.", ef_count);
    std::vector<uint8_t> boundary(ef_count, 0);
    parallel_for(0, ef_count, 256, [&](uint32_t p) {
        const uint32_t e = collision.narrow_phase_list_ef_indices[p].x;
        if (e >= mesh.num_edges)
            nuvra::log_fatal("PRP classification: EF pair {} names edge {} of {}.", p, e, mesh.num_edges);
        boundary[p] = csr_row(mesh.edge_adj_faces_csr, e, "edge_adj_faces_csr").size() <= 1 ? 1 : 0;
    });
    const size_t nc = u.intersection_contours.size();
    u.contour_records.resize(nc);
    for (size_t c = 0; c < nc; ++c) {
        PRPContourRecord &r = u.contour_records[c];
        const std::vector<uint> &contour = u.intersection_contours[c];
        classify_contour_record(pairs, u.ef_pair_mesh_index, u.ef_pair_adjacency, boundary, contour, r);
    }
}

}  // namespace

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
        sorted = i.hits;
        std::sort(sorted.begin(), sorted.end(), prp_hit_canonical_less);
        canonical.mix_array(sorted);
    }
    out.emplace_back("P4b_eval_hitlists", lists.value());
    out.emplace_back("P4c_canonical_hitsets", canonical.value());
    return out;
}

void host_resolve_intersections_PRP(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                                    CollisionData<nuvra::compute::Buffer> &collision_data,
                                    CollisionData<std::vector> &host_collision_data,
                                    UntanglingData<std::vector> &host_untangling_data,
                                    MeshData<std::vector> &host_mesh_data, SimulationData<std::vector> &host_sim_data) {
    reset_prp_profile();
    const std::string profile_path = prp_profile_json_path(PrpProfileDriver::CPU);
    // The profile describes the call also when a stage raises (the root scope has closed
    // by the time the handler runs).
    try {
        PrpProfileScope total("total");
        SceneParams &params = get_scene_params();
        if (params.prp_debug) {
            params.bool_stats.clear();
            params.uint_stats.clear();
            params.float_stats.clear();
        }
        // The response counters describe this call even when no batch selects anything.
        reset_prp_response_counters();
        UntanglingData<std::vector> &u = host_untangling_data;
        const CollisionData<std::vector> &hc = host_collision_data;
        const MeshData<std::vector> &mesh = host_mesh_data;
        const uint32_t ef_count = hc.narrow_phase_collision_count.size() > 1 ? hc.narrow_phase_collision_count[1] : 0u;
        const uint32_t nv = mesh.num_verts, nf = mesh.num_faces, ne = mesh.num_edges;
        std::vector<float3> face_normals(nf), edge_normals(ne), vertex_normals(nv);
        {
            PrpProfileScope s("utils.compute_normals");
            utils::compute_normals(mesh, host_sim_data, face_normals, edge_normals, vertex_normals);
        }
        {
            PrpProfileScope s("build_intersection_contours");
            build_intersection_contours(u, hc);
        }
        log_det_hash("P2_contours", prp_contours_hash(u));
        const uint32_t nc = uint32_t(u.intersection_contours.size());
        {
            PrpProfileScope s("classify_contours");
            classify_prp_contours(u, hc, mesh, ef_count);
        }
        uint32_t classified = 0;
        for (const PRPContourRecord &r : u.contour_records) classified += r.type != 0 ? 1u : 0u;
        log_det_hash("P3_classify", prp_classify_hash(u.contour_records, classified));
        const uint32_t loop_pairs = uint32_t(u.loop_vertex_list.size());
        nuvra::log_info("  #EF pairs = {}, #contours = {}, #classified_contours = {}, #loop_pairs = {}", ef_count, nc,
                        classified, loop_pairs);
        if (params.prp_debug || params.collect_iteration_debug) {
            auto &us = params.uint_stats;
            us["num_verts"] = nv;
            us["num_edges"] = ne;
            us["num_faces"] = nf;
            us["num_pairs"] = ef_count;
            us["num_contours"] = nc;
            us["classified_contour_count"] = classified;
            us["num_loop_pairs"] = loop_pairs;
            us["contour_count"] = nc;
            us["ef_pair_count"] = ef_count;
            us["loop_vertex_count"] = loop_pairs;
            params.bool_stats["all_contours_classifiable_into_7_types"] = classified == nc;
        }
        u.target_point_template_pairs.clear();
        u.target_point_template_pairs_indices.clear();

        PrpIdListCache face_ids, edge_ids;
        RaycastBvhCache dst_faces, dst_edges, src_faces;
        std::vector<std::vector<uint32_t>> vertex_boundary_lists(nv);
        {
            PrpProfileScope s("utils.compute_vert_in_boundary_flag");
            utils::compute_vert_in_boundary_flag(hc, u, mesh, vertex_boundary_lists);
        }
        std::vector<PRPMinContourHitInfo> selected(nc);
        std::vector<double> raycast_ms(nc, 0.0);
        std::vector<uint32_t> ef_counts(nc);
        for (uint32_t c = 0; c < nc; ++c) ef_counts[c] = uint32_t(u.intersection_contours[c].size());
        std::vector<int2> object_ids(nc, int2{-1, -1}), component_ids(nc, int2{-1, -1});
        std::vector<PRPDebugStats> statistics(params.prp_debug && nc > 0 ? nc : 0);
        HostPrpSearchData search{hc,           u,           mesh,       host_sim_data, vertex_boundary_lists,
                                 face_normals, edge_normals, vertex_normals, selected,  statistics,
                                 raycast_ms,   ef_counts,   object_ids, component_ids, face_ids,
                                 edge_ids,     dst_faces,   dst_edges,  src_faces};
        const auto t0 = std::chrono::steady_clock::now();
        find_contours_hits_batched(search);
        const double total_raycast_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

        const uint32_t process_limit = uint32_t(params.untangling_process_contours_count);
        for (uint32_t c = 0; c < nc && c < process_limit; ++c) {
            if (!params.prp_debug) continue;
            if (c < statistics.size()) {
                for (const auto &[k, v] : statistics[c].bool_stats) params.bool_stats[k] = v;
                for (const auto &[k, v] : statistics[c].uint_stats) params.uint_stats[k] = v;
                for (const auto &[k, v] : statistics[c].float_stats) params.float_stats[k] = v;
            }
            record_prp_contour_metrics(c, selected[c], float(raycast_ms[c]), ef_counts[c], object_ids[c],
                                       component_ids[c], u.contour_records[c].type);
        }
        nuvra::log_info("End of ray-casting for all contours.");

        std::vector<uint32_t> active, ray_counts;
        std::vector<std::string> objectives, costs, depths;
        for (uint32_t c = 0; c < nc && c < process_limit; ++c) {
            const PRPMinContourHitInfo &i = selected[c];
            active.push_back(c);
            ray_counts.push_back(i.hit_count);
            objectives.push_back(sci2(prp_normalized_objective(i.objective, i.contour_coverage)));
            costs.push_back(sci2(i.cost));
            depths.push_back(sci2(i.depth));
        }
        nuvra::log_info("  Active contours = {}", prp_bracket_list(active));
        nuvra::log_info("  => Ray Count = {}", prp_bracket_list(ray_counts));
        nuvra::log_info("  => Response Objectives = {}", joined(objectives));
        nuvra::log_info("  => Displacement Costs = {}", joined(costs));
        nuvra::log_info("  => Penetration Depths = {}", joined(depths));
        nuvra::log_info("  CPU Total ray-casting time for all contours: {:.2f} ms", total_raycast_ms);

        for (const auto &[tag, value] : prp_selection_hashes(selected)) {
            if (tag.rfind("P4f_", 0) == 0) {
                if (params.prp_debug) nuvra::log_info("[DET] {} {:016x}", tag, value);
            } else {
                log_det_hash(tag, value);
            }
        }
        {
            PrpProfileScope s("construct_constraints");
            construct_constraints(u.target_point_template_pairs, u.target_point_template_pairs_indices, mesh,
                                  face_normals, edge_normals, vertex_normals, selected);
            log_det_hash("P5_response_pairs", prp_response_pairs_hash(u));
            upload_prp_response_pairs(device, stream, u, host_collision_data, collision_data);
        }
        upload_vertex_region_indices(u.target_point_template_pairs, u.target_point_template_pairs_indices,
                                     hc.narrow_phase_list_ef_indices, mesh, u);
    } catch (...) {
        export_prp_profile_json(profile_path);
        throw;
    }
    export_prp_profile_json(profile_path);
}

}  // namespace tolv
