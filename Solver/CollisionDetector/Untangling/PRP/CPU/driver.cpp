// The PRP untangling stage of the CPU path for one Newton iteration.
#include <chrono>
#include <string>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/search.h"
#include "Solver/CollisionDetector/Untangling/PRP/det_hash.h"
#include "Solver/CollisionDetector/Untangling/PRP/debug_stats.h"
#include "Solver/CollisionDetector/Untangling/PRP/driver_steps.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "nuvra/log.h"

namespace tolv {

// Works through stages that depend on each other: contours are built from the narrow-phase pairs,
// classified, and given per-vertex boundary lists; the batched search then fills one selection per
// contour, and the responses are written from those selections. Arrays made here per contour are
// indexed by the contour's position in u.intersection_contours, so that list must not change after
// it is counted.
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
            // The combo evaluation writes its own entries straight into these maps during the
            // search, so they have to be emptied before it starts.
            params.bool_stats.clear();
            params.uint_stats.clear();
            params.float_stats.clear();
        }
        // The response counters describe this call even when no batch selects anything.
        reset_prp_response_counters();
        UntanglingData<std::vector> &u = host_untangling_data;
        const CollisionData<std::vector> &hc = host_collision_data;
        const MeshData<std::vector> &mesh = host_mesh_data;
        // The pair count is read from entry 1; a shorter count vector is taken as no pairs.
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
        // Read only after the contours are built, since this count sizes the per-contour arrays
        // below.
        const uint32_t nc = uint32_t(u.intersection_contours.size());
        uint32_t classified = 0;
        {
            PrpProfileScope s("classify_contours");
            classified = classify_prp_contours(u, hc, mesh, ef_count);
        }
        log_det_hash("P3_classify", prp_classify_hash(u.contour_records, classified));
        const uint32_t loop_pairs = uint32_t(u.loop_vertex_list.size());
        nuvra::log_info("  #EF pairs = {}, #contours = {}, #classified_contours = {}, #loop_pairs = {}", ef_count, nc,
                        classified, loop_pairs);
        record_prp_pass_counts(mesh, ef_count, nc, classified, loop_pairs);
        u.target_point_template_pairs.clear();
        u.target_point_template_pairs_indices.clear();

        // These caches are local, so the trees and id lists in them last for this call only and
        // the next Newton iteration starts from empty ones.
        PrpIdListCache face_ids, edge_ids;
        RaycastBvhCache dst_faces, dst_edges, src_faces;
        // One list per mesh vertex. The hit test in the evaluation looks contour codes up by
        // binary search, so each list has to be in ascending order.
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
        // Stays empty unless debugging is on, which is why the loop over the results checks its
        // size before reading an entry.
        std::vector<PRPDebugStats> statistics(params.prp_debug && nc > 0 ? nc : 0);
        // The search reports back through the arrays passed here: the selections, timings, ids and
        // statistics are read again below, so they must outlive it.
        HostPrpSearchData search{hc,           u,           mesh,       host_sim_data, vertex_boundary_lists,
                                 face_normals, edge_normals, vertex_normals, selected,  statistics,
                                 raycast_ms,   ef_counts,   object_ids, component_ids, face_ids,
                                 edge_ids,     dst_faces,   dst_edges,  src_faces};
        // This is the wall time of the whole search; raycast_ms instead collects a share for each
        // contour.
        const auto t0 = std::chrono::steady_clock::now();
        find_contours_hits_batched(search);
        const double total_raycast_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

        // The limit bounds the recorded metrics and the logged summary here, while
        // output_prp_responses receives the full selection array. A limit above nc has no effect,
        // and 0 leaves the summary with no active contour.
        const uint32_t process_limit = uint32_t(params.untangling_process_contours_count);
        for (uint32_t c = 0; c < nc && c < process_limit; ++c) {
            if (!params.prp_debug) continue;
            if (c < statistics.size()) {
                // All contours share one map, so when two use the same key the later contour's
                // value replaces the earlier one.
                for (const auto &[k, v] : statistics[c].bool_stats) params.bool_stats[k] = v;
                for (const auto &[k, v] : statistics[c].uint_stats) params.uint_stats[k] = v;
                for (const auto &[k, v] : statistics[c].float_stats) params.float_stats[k] = v;
            }
            record_prp_contour_metrics(c, selected[c], float(raycast_ms[c]), ef_counts[c], object_ids[c],
                                       component_ids[c], u.contour_records[c].type);
        }
        nuvra::log_info("End of ray-casting for all contours.");

        std::vector<uint32_t> active;
        for (uint32_t c = 0; c < nc && c < process_limit; ++c) active.push_back(c);
        log_prp_response_summary(active, selected, total_raycast_ms, "CPU");
        log_prp_selection_hashes(selected);
        output_prp_responses(device, stream, u, host_collision_data, collision_data, mesh, face_normals, edge_normals,
                             vertex_normals, selected);
    } catch (...) {
        export_prp_profile_json(profile_path);
        // Rethrows the original exception, so the caller still sees the failure after the profile
        // is written.
        throw;
    }
    // Placed after the try block, where the total scope has been destroyed and its time is
    // complete.
    export_prp_profile_json(profile_path);
}

}  // namespace tolv
