// The device path of the PRP untangling method: contours of the iteration's EF pairs,
// their classification and identities, device normals, per-vertex contour adjacency, the
// per-contour search with batched device evaluation, selection, finalisation, merge and
// suppression, and the constraint pairs of the responses.
#include <algorithm>
#include <chrono>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/PRP/debug_stats.h"
#include "Solver/CollisionDetector/Untangling/PRP/det_hash.h"
#include "Solver/CollisionDetector/Untangling/PRP/driver_steps.h"
#include "Solver/CollisionDetector/Untangling/PRP/finalize.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "Solver/CollisionDetector/Untangling/PRP/merge.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/search.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "Solver/Utils/csr.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/resize_buffer.h"

namespace tolv {

namespace {

// Resizes the device buffer to n entries and records a copy of the first n host entries. A longer
// host array is accepted, but a shorter one is fatal because the copy would read past its end. The
// copy is recorded on the stream, so the host vector must stay alive and keep its storage until
// the stream has consumed it.
template <typename T>
void upload_per_pair(nuvra::compute::Device &device, nuvra::compute::Stream &stream, nuvra::compute::Buffer<T> &buffer,
                     const std::vector<T> &host, uint n, const char *name) {
    if (host.size() < n) nuvra::log_fatal("Host per-pair array {} holds {} entries for {} EF pairs.", name, host.size(), n);
    resize_buffer(device, buffer, n, name);
    stream << buffer.view(0, n).copy_from(host.data());
}

// The driver's stages under the root scope; the profile is exported while it is open.
void resolve_on_device(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                       CollisionData<nuvra::compute::Buffer> &collision_data, CollisionData<std::vector> &host_collision_data,
                       UntanglingData<nuvra::compute::Buffer> &untangling_data,
                       UntanglingData<std::vector> &host_untangling_data, MeshData<nuvra::compute::Buffer> &mesh_data,
                       MeshData<std::vector> &host_mesh_data, SimulationData<nuvra::compute::Buffer> &sim_data,
                       SimulationData<std::vector> &host_sim_data, LbvhData<nuvra::compute::Buffer> &lbvh_face,
                       LbvhData<nuvra::compute::Buffer> &lbvh_edge, DevicePRPPrecomputeShaders &shaders) {
    SceneParams &params = get_scene_params();
    if (params.prp_debug) {
        params.bool_stats.clear();
        params.uint_stats.clear();
        params.float_stats.clear();
    }
    // These three counters are reset on every call, with or without debug output, because the
    // raycast stage only increments them or raises them to a new maximum. Without the reset they
    // would carry values over from the previous call.
    params.uint_stats["prp_ray_retry_count"] = 0;
    params.uint_stats["prp_ray_max_task_hits"] = 0;
    params.uint_stats["prp_ray_max_task_capacity"] = 0;
    reset_prp_response_counters();
    PrpProfileScope root("device_resolve_intersections_PRP.total");

    UntanglingData<std::vector> &hu = host_untangling_data;
    CollisionData<std::vector> &hc = host_collision_data;
    const MeshData<std::vector> &hm = host_mesh_data;
    // Entry 1 of the narrow phase counts is the number of EF pairs. A count array with fewer than
    // two entries means zero pairs, and the stages below then run with nothing to upload.
    const uint n_ef = hc.narrow_phase_collision_count.size() > 1 ? hc.narrow_phase_collision_count[1] : 0u;
    const uint V = hm.num_verts, E = hm.num_edges, F = hm.num_faces;
    resize_buffer(device, untangling_data.ef_pair_mesh_index, n_ef, "ef_pair_mesh_index");
    resize_buffer(device, untangling_data.ef_pair_contour_index, n_ef, "ef_pair_contour_index");
    resize_buffer(device, untangling_data.ef_pair_length, n_ef, "ef_pair_length");
    resize_buffer(device, untangling_data.ef_pair_pos_3D, n_ef, "ef_pair_pos_3D");

    {
        PrpProfileScope s("build_intersection_contours");
        // Has to come first: the per-pair arrays uploaded below and the contour list that sizes
        // all later per-contour arrays are read from hu after this call.
        build_intersection_contours(hu, hc);
        // Guarantees that entry 0 exists before it is written, since the count array may still be
        // empty.
        if (hu.contour_count.empty()) hu.contour_count.push_back(0);
        hu.contour_count[0] = uint(hu.intersection_contours.size());
        if (n_ef > 0) {
            upload_per_pair(device, stream, untangling_data.ef_pair_mesh_index, hu.ef_pair_mesh_index, n_ef,
                            "ef_pair_mesh_index");
            upload_per_pair(device, stream, untangling_data.ef_pair_contour_index, hu.ef_pair_contour_index, n_ef,
                            "ef_pair_contour_index");
            upload_per_pair(device, stream, untangling_data.ef_pair_length, hu.ef_pair_length, n_ef, "ef_pair_length");
            upload_per_pair(device, stream, untangling_data.ef_pair_pos_3D, hu.ef_pair_pos_3D, n_ef, "ef_pair_pos_3D");
        }
    }
    // This is a reference into hu, not a copy. The count n_c taken from it sizes each per-contour
    // vector below, so the contour list must not grow, shrink or be reordered for the rest of the
    // call.
    const std::vector<std::vector<uint>> &contours = hu.intersection_contours;
    const uint n_c = uint(contours.size());
    log_det_hash("P2_contours", prp_contours_hash(hu));

    uint classified = 0;
    {
        PrpProfileScope s("classify_contours");
        classified = classify_prp_contours(hu, hc, hm, n_ef);
    }
    log_det_hash("P3_classify", prp_classify_hash(hu.contour_records, classified));

    // Identities.
    std::vector<int2> object_ids(n_c, int2(0, 0)), component_ids(n_c, int2(-1, -1));
    std::vector<int2> side0_identity(n_c, int2(0, 0)), side1_identity(n_c, int2(-1, -1));
    {
        PrpProfileScope s("build_intersection_contours_csr");
        for (uint i = 0; i < n_c; ++i) {
            // An empty contour has no first pair to take an identity from, so the check must stand
            // before the access to entry 0.
            if (contours[i].empty()) nuvra::log_fatal("Contour {} is empty!", i);
            // The first pair speaks for the whole contour, which relies on all pairs of a contour
            // sharing the same identity.
            const uint p = contours[i][0];
            const PrpContourIdentity id = resolve_contour_identity(hc.narrow_phase_list_ef[p], hu.ef_pair_mesh_index[p], hm);
            // The four identity values are regrouped in two ways: per side as (object, component),
            // and per kind as (side 0, side 1). With id = (3, 5, 0, 2), side 0 becomes (3, 0),
            // side 1 becomes (5, 2), the objects are (3, 5) and the components are (0, 2).
            side0_identity[i] = int2(id[0], id[2]);
            side1_identity[i] = int2(id[1], id[3]);
            object_ids[i] = int2(id[0], id[1]);
            component_ids[i] = int2(id[2], id[3]);
        }
    }
    record_prp_pass_counts(hm, n_ef, n_c, classified, uint(hu.loop_vertex_list.size()));

    std::vector<float3> face_normals, edge_normals, vertex_normals;
    {
        PrpProfileScope s("utils.compute_normals");
        // The normals are computed on the device and then read back, because finalisation and the
        // response output use them on the host. Meshes without elements of a kind skip that copy.
        utils::device_compute_normals(stream, untangling_data, mesh_data, sim_data, F, E, V, shaders);
        vertex_normals.resize(V);
        edge_normals.resize(E);
        face_normals.resize(F);
        if (V) stream << untangling_data.vertex_normals.view(0, V).copy_to(vertex_normals.data());
        if (E) stream << untangling_data.edge_normals.view(0, E).copy_to(edge_normals.data());
        if (F) stream << untangling_data.face_normals.view(0, F).copy_to(face_normals.data());
        // The host vectors hold valid normals only after this wait, and the context built below
        // hands them to the evaluation stages.
        stream.synchronize();
    }

    // One list per vertex, used twice: flattened into the device adjacency here, and read again on
    // the host when the contour merge is captured. It must therefore stay unchanged in between.
    std::vector<std::vector<uint>> vertex_contours(V);
    std::vector<uint> adjacency_csr;  // alive until the stream has consumed its upload
    {
        PrpProfileScope s("build_vert_adj_boundaries");
        // Per vertex the sorted, duplicate-free side codes of the pairs touching it.
        utils::compute_vert_in_boundary_flag(hc, hu, hm, vertex_contours);
        flatten_to_csr(adjacency_csr, vertex_contours);
        resize_buffer(device, untangling_data.prp_vert_adj_contours_csr, adjacency_csr.size(), "prp_vert_adj_contours_csr");
        stream << untangling_data.prp_vert_adj_contours_csr.view(0, adjacency_csr.size()).copy_from(adjacency_csr.data());
    }

    std::vector<PRPMinContourHitInfo> hit_infos(n_c);
    // Every contour gets its own number up front, including those beyond the processing limit, so
    // an entry that no later stage fills still names its contour.
    for (uint i = 0; i < n_c; ++i) hit_infos[i].contour_idx = i;
    std::vector<double> ray_cast_ms(n_c, 0.0);
    std::vector<uint> pair_counts(n_c);
    for (uint i = 0; i < n_c; ++i) pair_counts[i] = uint(contours[i].size());
    std::vector<uint> active;
    // Only the leading contours up to the configured limit are processed. With 12 contours and a
    // limit of 8, contours 0 to 7 are active and 8 to 11 keep their initial hit info. The list
    // holds distinct numbers, as the batch validation demands.
    for (uint i = 0; i < std::min(n_c, params.untangling_process_contours_count); ++i) active.push_back(i);
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<uint> suppressed;
    {
        PrpProfileScope s("find_contours_hits_batched");
        nuvra::log_info("  GPU PRP contour evaluation: global batched source elements across contours.");
        // Both caches live for this one driver call. The task tables are keyed by contour numbers
        // alone, and the same numbers can mean other contours in the next call, so keeping the
        // caches longer would serve stale tables.
        PrpStaticPackCache pack;
        PrpTaskTableCache tables;
        std::vector<std::vector<uint>> merge_graph(n_c);
        std::vector<float> merge_area(n_c, 0.0f);
        std::vector<PrpStandardContourRuntime> runtimes(n_c);
        // Bundles the device objects, caches and host data that the evaluation stages share. The
        // task table cache is reached through a reference, so what one evaluation builds is there
        // for the next.
        PrpGpuContext ctx{.contour_count = n_c,
                          .device = device,
                          .stream = stream,
                          .untangling = untangling_data,
                          .shaders = shaders,
                          .sim = sim_data,
                          .mesh = mesh_data,
                          .face_tree = lbvh_face,
                          .edge_tree = lbvh_edge,
                          .pack = pack,
                          .tables = tables,
                          .num_verts = V,
                          .num_edges = E,
                          .num_faces = F,
                          .ef_pairs = hc.narrow_phase_list_ef,
                          .host_untangling = hu,
                          .host_mesh = hm,
                          .host_collision = hc,
                          .host_sim = host_sim_data,
                          .face_areas = hm.sa_face_area,
                          .edge_areas = hm.sa_edge_area,
                          .vertex_areas = hm.sa_vert_area,
                          .face_normals = face_normals,
                          .edge_normals = edge_normals,
                          .vertex_normals = vertex_normals};
        if (!active.empty()) {
            PrpProfileScope b("build_standard_runtime");
            const PrpGpuSetupState setup{active, side0_identity, side1_identity, contours, runtimes, hc, hu, hm,
                                         host_sim_data};
            // The workers share one setup and each handles a different active contour, so a worker
            // may write only the runtime of its own contour.
            parallel_for(0, uint(active.size()), 256, [&](uint i) { device_build_standard_runtime_contour(setup, i); });
        }
        if (!active.empty()) {
            // The starting directions are evaluated for all active contours first. The optimiser
            // then calls the same evaluator through the lambda for whatever contour list it
            // passes, so both phases work on the same runtimes, caches and timing array.
            evaluate_current_runtime_directions(ctx, runtimes, ray_cast_ms, active, true);
            optimize_best_directions(runtimes, active, hm, host_sim_data, params.PRP_direction_optimization_iterations,
                                     [&](std::vector<PrpStandardContourRuntime> &rts, const std::vector<uint> &list) {
                                         evaluate_current_runtime_directions(ctx, rts, ray_cast_ms, list, false);
                                     });
            std::vector<PRPDebugStats> selection_stats;
            // Runs after the optimiser, so the choice for each contour covers the refined
            // directions too. The results go to hit_infos, which all later steps read instead of
            // the runtimes' own lists.
            select_runtime_best_results(hit_infos, selection_stats, runtimes, active, true);
            {
                PrpProfileScope m("select_runtime_best_results.capture_pre_finalize_contour_merge");
                // Must stay between selection and finalisation: it takes the merge graph and areas
                // from the hit infos as selection left them. Suppression uses the two results
                // further down.
                capture_pre_finalize_contour_merge(merge_graph, merge_area, hit_infos, active, vertex_contours,
                                                   object_ids);
            }
            // Finalisation receives the runtimes as well as the selected infos, so it has to run
            // before the hit lists of the other combinations are released below.
            finalize_selected_best_hit_infos(hit_infos, runtimes, active, hu, hc, hm, hm.sa_face_area,
                                             hm.sa_edge_area, hm.sa_vert_area, face_normals, edge_normals,
                                             vertex_normals);
            if (params.prp_debug)
                for (const uint c : active) record_prp_contour_statistics(runtimes[c], PRPDebugStatsRef::of(params));
            {
                PrpProfileScope r("select_runtime_best_results.release_unselected_hit_lists");
                for (const uint c : active) {
                    std::vector<PRPMinContourHitInfo> &infos = runtimes[c].combo_hit_infos;
                    // The winner is looked up by position in the list, and a contour without one
                    // keeps its lists. The other hit lists are swapped with an empty temporary
                    // because clear() would keep their memory allocated.
                    const uint best = find_best_hit_info_index(infos);
                    if (best == kPrpNoBestHitInfo) continue;
                    // Positions against the best position, not against a combo index.
                    for (uint i = 0; i < infos.size(); ++i)
                        if (i != best) std::vector<PRPHitRecord>().swap(infos[i].hits);
                }
            }
        }
        {
            PrpProfileScope sup("suppress_adjacent_contours");
            // Suppression comes last because it needs the captured merge graph and areas. The
            // contours it returns stay in the active list, and only their results are wiped.
            suppressed = suppress_adjacent_contours(merge_graph, merge_area, active);
            for (const uint c : suppressed) {
                // Zero pairs, zero time and a reset hit info make the contour appear without a
                // result in the summary, the metrics and the response output. The reset receives
                // the contour number again so that the entry still names its contour.
                pair_counts[c] = 0;
                ray_cast_ms[c] = 0.0;
                reset_min_contour_hit_info(hit_infos[c], c);
                nuvra::log_info("  Suppressed contour: {}", c);
            }
        }
    }
    nuvra::log_info("End of ray-casting for all contours.");
    // Suppression counts as a fifth stage only when it removed at least one contour. The number is
    // used for the debug statistics alone.
    const uint pass_stage_count = suppressed.empty() ? 4u : 5u;
    const double total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    log_prp_response_summary(active, hit_infos, total_ms, "GPU");
    if (params.prp_debug) {
        params.uint_stats["prp.regress.pass_stage_count"] = pass_stage_count;
        // The bound is the same as for the active list, so suppressed contours are recorded too,
        // with zero pairs and zero time.
        for (uint i = 0; i < std::min(n_c, params.untangling_process_contours_count); ++i)
            record_prp_contour_metrics(i, hit_infos[i], float(ray_cast_ms[i]), pair_counts[i], object_ids[i],
                                       component_ids[i], hu.contour_records[i].type);
    }

    log_prp_selection_hashes(hit_infos);
    // Takes the hit infos of all contours, including suppressed and unprocessed ones, so those
    // entries must be in their reset or initial state by now.
    output_prp_responses(device, stream, hu, hc, collision_data, hm, face_normals, edge_normals, vertex_normals,
                         hit_infos);
    export_prp_profile_json(prp_profile_json_path(PrpProfileDriver::GPU));
    // Waits for all recorded work before the function returns, because the stream may still be
    // reading local vectors such as adjacency_csr that are destroyed on return.
    stream.synchronize();
}

}  // namespace

// Entry point that wraps the stages in one error boundary. The profile is reset first so that it
// describes this call alone, whether the stages finish or throw.
void device_resolve_intersections_PRP(
    nuvra::compute::Device &device, nuvra::compute::Stream &stream, CollisionData<nuvra::compute::Buffer> &collision_data,
    CollisionData<std::vector> &host_collision_data, UntanglingData<nuvra::compute::Buffer> &untangling_data,
    UntanglingData<std::vector> &host_untangling_data, MeshData<nuvra::compute::Buffer> &mesh_data,
    MeshData<std::vector> &host_mesh_data, SimulationData<nuvra::compute::Buffer> &sim_data,
    SimulationData<std::vector> &host_sim_data, LbvhData<nuvra::compute::Buffer> &lbvh_face,
    LbvhData<nuvra::compute::Buffer> &lbvh_edge, DevicePRPPrecomputeShaders &shaders) {
    reset_prp_profile();
    try {
        resolve_on_device(device, stream, collision_data, host_collision_data, untangling_data, host_untangling_data,
                          mesh_data, host_mesh_data, sim_data, host_sim_data, lbvh_face, lbvh_edge, shaders);
    } catch (...) {
        // A raising stage (capacity beyond its limit, a traversal fault) leaves no response
        // pairs behind, and the profile still describes the call.
        host_untangling_data.target_point_template_pairs.clear();
        // The pairs and their index array are cleared together, since indices left over without
        // their pairs would point at nothing.
        host_untangling_data.target_point_template_pairs_indices.clear();
        // Unwinding has already closed the root scope here, whereas the normal path exports while
        // it is still open.
        export_prp_profile_json(prp_profile_json_path(PrpProfileDriver::GPU));
        // The bare rethrow passes on the original exception with its type intact, so the caller
        // still learns that the call failed.
        throw;
    }
}

}  // namespace tolv
