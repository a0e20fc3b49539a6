// Batched contour search of the CPU PRP driver.
#include "Solver/CollisionDetector/Untangling/PRP/CPU/search.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/finalize.h"
#include "Solver/CollisionDetector/Untangling/PRP/merge.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

// The separator goes before every value but the first, so {3, 7} gives "[3, 7]" and an empty list
// gives "[]".
std::string prp_bracket_list(const std::vector<uint32_t> &values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(values[i]);
    }
    return s + "]";
}

namespace {

// Growth of a ring over its initial size, 0 when either size is unset or it shrank.
uint32_t ring_expansion(uint32_t k, uint32_t k_initial) {
    // The k < k_initial test keeps the unsigned subtraction from wrapping, and the sentinel tests
    // keep an unset size out of the maxima logged later. Growth from 2 to 5 gives 3.
    if (k == kPrpNoRingSize || k_initial == kPrpNoRingSize || k < k_initial) return 0;
    return k - k_initial;
}

}  // namespace

// Returns the element ids of one object, built on first request from the prefix array. The lock
// covers lookup and fill because contours are set up in parallel. The reference is used after the
// lock is released, so an entry must stay in place and unchanged while callers hold it.
const std::vector<uint32_t> &cached_contour_slot(PrpIdListCache &cache, const std::vector<uint32_t> &prefix,
                                                 uint32_t object_id) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.lists.find(object_id);
    if (it != cache.lists.end()) return it->second;
    // Widening before the addition matters: object id 0xFFFFFFFF would wrap to 0 in 32 bits and
    // pass the bound test.
    if (size_t(object_id) + 1 >= prefix.size() || prefix[object_id] > prefix[object_id + 1])
        nuvra::log_fatal("PRP id-list cache: object {} outside the {}-entry prefix array.", object_id, prefix.size());
    std::vector<uint32_t> &list = cache.lists[object_id];
    // With prefix {0, 4, 9}, object 1 gets the five ids 4 to 8. Equal neighbours give an empty
    // list.
    list.resize(prefix[object_id + 1] - prefix[object_id]);
    for (uint32_t i = 0; i < list.size(); ++i) list[i] = prefix[object_id] + i;
    return list;
}

// Runs concurrently for different contours. Each call writes only its own element of runtimes,
// which must not be resized meanwhile; the id and hierarchy caches are shared between the calls.
void host_build_standard_runtime_contour(HostPrpSearchData &d, std::vector<PrpStandardContourRuntime> &runtimes,
                                         uint32_t c) {
    PrpStandardContourRuntime &R = runtimes.at(c);
    const std::vector<uint32_t> &pairs = d.untangling.intersection_contours.at(c);
    R.contour_idx = c;
    R.ef_pairs = pairs;
    if (pairs.empty()) return;
    // A contour that cannot be searched keeps no combos and needs no hierarchies.
    if (!build_standard_contour_runtime(R, c, pairs, d.collision, d.untangling, d.mesh, d.sim, &d.contour_object_ids,
                                        &d.contour_component_ids))
        return;
    // The object ids may be read only after the builder has succeeded; entry 0 is the source
    // object, entry 1 the destination.
    const uint32_t src = uint32_t(R.object_ids[0]), dst = uint32_t(R.object_ids[1]);
    const std::vector<uint32_t> &dst_faces = cached_contour_slot(d.face_id_cache, d.mesh.face_prefix, dst);
    const std::vector<uint32_t> &dst_edges = cached_contour_slot(d.edge_id_cache, d.mesh.edge_prefix, dst);
    const std::vector<uint32_t> &src_faces = cached_contour_slot(d.face_id_cache, d.mesh.face_prefix, src);
    // The runtime keeps plain pointers to cached hierarchies, so the cache entries must outlive
    // it. Contours with the same destination object ask for the same key.
    R.dst_face_hierarchy = &get_or_build_face_raycast_bvh(d.dst_face_bvh_cache, dst_faces, d.sim.x_iter,
                                                          d.mesh.sa_faces, raycast_bvh_object_key(0, dst));
    R.dst_edge_hierarchy = &get_or_build_edge_raycast_bvh(d.dst_edge_bvh_cache, dst_edges, d.sim.x_iter,
                                                          d.mesh.sa_edges, raycast_bvh_object_key(1, dst));
    R.src_face_hierarchy = &get_or_build_face_raycast_bvh(d.src_face_bvh_cache, src_faces, d.sim.x_iter,
                                                          d.mesh.sa_faces, raycast_bvh_object_key(3, src));
}

// Runs the ring expansion for the given contours by handing it two callbacks, one that prepares
// candidate distances and one that evaluates a single combo. The ray cache lives for one call, so
// nothing cached here reaches the next call.
void host_evaluate_current_runtime_directions(HostPrpBatchContext &ctx,
                                              std::vector<PrpStandardContourRuntime> &runtimes,
                                              const std::vector<uint32_t> &contours, bool first_pass) {
    const MeshData<std::vector> &mesh = ctx.mesh;
    const SimulationData<std::vector> &sim = ctx.sim;
    // The rings only grow during the expansion, so each level casts only the rays of the
    // elements its rings gained (see PrpRayReuseCache).
    PrpRayReuseCache reuse;
    const PrpBuildCandidatesCallback build = [&runtimes, &mesh, &sim, &reuse](const std::vector<uint> &list) {
        // Entries of contours that left the expansion and of closed combos are never read again.
        for (auto it = reuse.entries.begin(); it != reuse.entries.end();) {
            // The key packs the contour into the high 32 bits and the combo into the low ones:
            // contour 2, combo 5 is 0x0000000200000005.
            const uint32_t c = uint32_t(it->first >> 32), combo = uint32_t(it->first);
            const PrpStandardContourRuntime &r = runtimes[c];
            // An entry survives only while its contour is still listed and its combo is neither
            // done nor pruned. The size tests come before the flags are indexed, so a combo beyond
            // either array counts as closed.
            const bool open = std::find(list.begin(), list.end(), c) != list.end() && combo < r.combo_done.size() &&
                              combo < r.objective_pruned.size() && !r.combo_done[combo] && !r.objective_pruned[combo];
            // erase returns the following iterator; advancing the erased one would be invalid.
            it = open ? std::next(it) : reuse.entries.erase(it);
        }
        build_candidate_deformed_distances(runtimes, list, mesh, sim);
    };
    const PrpEvaluateCombosCallback evaluate = [&ctx, &runtimes](const std::vector<uint> &list, uint combo,
                                                                 bool use_ring_candidates) {
        return evaluate_batched_contours_of_single_combo(ctx, runtimes, list, combo, use_ring_candidates);
    };
    // The cache is a local object, so the old pointer must be restored on both the normal and the
    // throwing path; otherwise ctx would keep a dangling pointer.
    PrpRayReuseCache *const previous = ctx.ray_reuse;
    ctx.ray_reuse = &reuse;
    try {
        expand_adaptive_krings(runtimes, contours, first_pass, build, evaluate);
    } catch (...) {
        ctx.ray_reuse = previous;
        throw;
    }
    ctx.ray_reuse = previous;
}

// Works through the contours in batches: build runtimes, evaluate directions, optimize them,
// select the best hits, record merge data, finalize, release. The merge graph and areas span all
// batches, so suppression can run only after the last one.
void find_contours_hits_batched(HostPrpSearchData &d) {
    PrpProfileScope whole("find_contours_hits_batched");
    SceneParams &params = get_scene_params();
    const MeshData<std::vector> &mesh = d.mesh;
    const uint32_t contour_count = uint32_t(d.untangling.intersection_contours.size());
    // These lists are sized by the caller and later indexed by contour, so a short one is caught
    // before any work starts.
    if (d.selected_hit_infos.size() < contour_count || d.contour_raycast_ms.size() < contour_count ||
        d.contour_ef_pair_counts.size() < contour_count || d.contour_object_ids.size() < contour_count ||
        d.contour_component_ids.size() < contour_count)
        nuvra::log_fatal("PRP contour search: per-contour lists shorter than the {} contours.", contour_count);

    PrpHitBuckets buckets;
    {
        PrpProfileScope s("init_shared_adjacency_buckets");
        buckets.resize_for(mesh);
    }
    std::vector<std::vector<uint32_t>> merge_graph(contour_count);
    std::vector<float> merge_areas(contour_count, 0.0f);
    std::vector<PrpStandardContourRuntime> runtimes(contour_count);
    std::vector<uint32_t> active;
    // The cast turns a negative setting into a huge unsigned one, -1 into 4294967295, which leaves
    // only contour_count as the limit.
    const uint32_t process_limit = uint32_t(params.untangling_process_contours_count);
    for (uint32_t c = 0; c < contour_count && c < process_limit; ++c) active.push_back(c);

    const uint32_t B = uint32_t(params.PRP_cpu_contour_batch_size);
    if (B == 0) nuvra::log_fatal("PRP_cpu_contour_batch_size must be positive.");
    const uint32_t active_count = uint32_t(active.size());
    // Rounds up without risking overflow: 10 contours with B = 4 give 9 / 4 + 1 = 3 batches. Zero
    // needs its own case because 0 - 1 would wrap.
    const uint32_t batch_count = active_count == 0 ? 0u : (active_count - 1) / B + 1;
    nuvra::log_info("  CPU PRP contour evaluation: {} contours, {} batches (up to {} contours/batch).", active_count,
                    batch_count, B);

    RaycastBvhCache candidate_hierarchies;
    // The context borrows the buckets and the hierarchy cache declared above, and one context
    // serves all batches.
    HostPrpBatchContext ctx{contour_count,     mesh,
                            d.sim,             d.vertex_boundary_lists,
                            buckets,           d.face_normals,
                            d.edge_normals,    d.untangling,
                            d.collision,       mesh.sa_face_area,
                            mesh.sa_edge_area, mesh.sa_vert_area,
                            d.vertex_normals,  d.contour_raycast_ms,
                            &candidate_hierarchies};
    PrpEvalScratch scratch;
    ctx.scratch = &scratch;
    uint32_t max_src = 0, max_dst = 0, unfinished = 0;
    const uint32_t opt_iterations = params.PRP_direction_optimization_iterations;
    for (uint32_t b = 0; b < batch_count; ++b) {
        const uint32_t first = b * B;
        // The last batch may be short: with 10 contours and B = 4, batch 2 starts at 8 and takes
        // min(4, 2) = 2 contours.
        const std::vector<uint32_t> batch(active.begin() + first,
                                          active.begin() + first + std::min(B, active_count - first));
        {
            PrpProfileScope s("build_standard_runtime");
            // Returns only when all runtimes of the batch are built, as the evaluation below works
            // on the whole batch together.
            parallel_for(0, uint32_t(batch.size()), 1,
                         [&](uint32_t i) { host_build_standard_runtime_contour(d, runtimes, batch[i]); });
        }
        {
            PrpProfileScope s("batched_direction_standard");
            host_evaluate_current_runtime_directions(ctx, runtimes, batch, true);
            uint32_t batch_unfinished = 0;
            // Ring growth and unfinished contours are read before the optimization, so the logged
            // figures describe the first pass only.
            for (uint32_t c : batch) {
                const PrpStandardContourRuntime &r = runtimes[c];
                max_src = std::max(max_src, ring_expansion(r.k_src, r.k_src_initial));
                max_dst = std::max(max_dst, ring_expansion(r.k_dst, r.k_dst_initial));
                if (!r.expansion_finished) ++batch_unfinished;
            }
            // The optimizer calls back into the same evaluation for the contours it lists, now
            // with first_pass false.
            const PrpEvaluateDirectionsCallback directions =
                [&ctx](std::vector<PrpStandardContourRuntime> &rts, const std::vector<uint> &list) {
                    host_evaluate_current_runtime_directions(ctx, rts, list, false);
                };
            optimize_best_directions(runtimes, batch, mesh, d.sim, opt_iterations, directions);
            {
                PrpProfileScope sel("batched_direction_standard.select_runtime_best_results");
                select_runtime_best_results(d.selected_hit_infos, d.contour_statistics, runtimes, batch, b != 0);
            }
            {
                PrpProfileScope cap("batched_direction_standard.capture_pre_finalize_contour_merge");
                // Must stay between selection and finalization: it takes the selected hits as
                // chosen, before the next step processes the same selected_hit_infos.
                capture_pre_finalize_contour_merge(merge_graph, merge_areas, d.selected_hit_infos, batch,
                                                   d.vertex_boundary_lists, d.contour_object_ids);
            }
            {
                PrpProfileScope fin("batched_direction_standard.finalize_selected_best_hit_infos");
                finalize_selected_best_hit_infos(d.selected_hit_infos, runtimes, batch, d.untangling, d.collision, mesh,
                                                 mesh.sa_face_area, mesh.sa_edge_area, mesh.sa_vert_area,
                                                 d.face_normals, d.edge_normals, d.vertex_normals);
            }
            unfinished += batch_unfinished;
        }
        // Frees the per-contour data once the batch is finalized. runtimes has a slot for every
        // contour, but only one batch is filled at a time, which bounds memory by the batch size.
        for (uint32_t c : batch) runtimes[c] = PrpStandardContourRuntime{};
    }
    nuvra::log_info("  CPU PRP batches complete: {}/{}, {} contours; [Adaptive Krings] max expansion src {}/dst {}, {} "
                    "unfinished.",
                    batch_count, batch_count, active_count, max_src, max_dst, unfinished);
    {
        PrpProfileScope s("suppress_adjacent_contours");
        const std::vector<uint32_t> suppressed = suppress_adjacent_contours(merge_graph, merge_areas, active);
        for (uint32_t c : suppressed) {
            if (c >= contour_count) nuvra::log_fatal("PRP suppression returned contour {} of {}.", c, contour_count);
            // A suppressed contour keeps its slot, so contour indices stay valid; its pair count
            // and time become zero and its selected hit is reset.
            d.contour_ef_pair_counts[c] = 0;
            d.contour_raycast_ms[c] = 0.0;
            reset_min_contour_hit_info(d.selected_hit_infos[c], c);
        }
        nuvra::log_info("  Suppressed contours: {}", prp_bracket_list(suppressed));
    }
}

}  // namespace tolv
