// Per-contour setup of the device PRP driver and the callbacks through which the shared
// search stages reach the batched device evaluation.
#include <algorithm>
#include <chrono>

#include "Solver/CollisionDetector/Untangling/PRP/Device/context.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/stages.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/search.h"

namespace tolv {

// Fills the runtime of the contour at one position of the active list. The shared builder does the
// standard part; this function then adds tables of EF entries keyed by mesh edge and by mesh face.
// The contour index is used on runtimes and contours before any check, so both must cover every
// active contour.
void device_build_standard_runtime_contour(const PrpGpuSetupState &setup, uint position) {
    const uint c = setup.active[position];
    PrpStandardContourRuntime &rt = setup.runtimes[c];
    const std::vector<uint> &pairs = setup.contours[c];
    // A contour without pairs skips the builder, so its index is set here; the timing code later
    // reads it from the runtime. Both entry tables and the pair list are emptied so that nothing
    // from earlier use of this runtime stays in them.
    if (pairs.empty()) {
        rt.contour_idx = c;
        rt.ef_pairs.clear();
        rt.edge_ef_entries.clear();
        rt.face_ef_entries.clear();
        return;
    }
    // Checked before the builder runs; an index equal to the size of either identity array is
    // already fatal.
    if (c >= setup.side0_identity.size() || c >= setup.side1_identity.size())
        nuvra::log_fatal("Contour {} identity is missing from GPU PRP setup.", c);
    build_standard_contour_runtime(rt, c, pairs, setup.collision, setup.untangling, setup.mesh, setup.sim);

    const CollisionData<std::vector> &col = setup.collision;
    const std::vector<uint> &pair_contour = setup.untangling.ef_pair_contour_index;
    std::vector<std::pair<uint, PrpEdgeEfEntry>> edge_items;
    std::vector<std::pair<uint, PrpFaceEfEntry>> face_items;
    edge_items.reserve(pairs.size());
    face_items.reserve(pairs.size());
    // A pair index addresses three parallel arrays, so it must lie inside each of them, and the
    // edge and face it names must lie inside the mesh, because they become row numbers below.
    for (const uint p : pairs) {
        if (p >= col.narrow_phase_list_ef.size() || p >= col.narrow_phase_list_ef_indices.size() ||
            p >= pair_contour.size())
            nuvra::log_fatal("Contour {} lists EF pair {} beyond the stored pairs.", c, p);
        const uint2 ef = col.narrow_phase_list_ef_indices[p];
        if (ef.x >= setup.mesh.num_edges || ef.y >= setup.mesh.num_faces)
            nuvra::log_fatal("EF pair {} names edge {} / face {} outside the mesh.", p, ef.x, ef.y);
        const CollisionPair::EfPair &rec = col.narrow_phase_list_ef[p];
        // Entries carry the contour index stored for the pair, not the contour being built.
        const uint k = pair_contour[p];
        // Two face weights are stored and the third follows from their sum being 1: with b1 = 0.5
        // and b2 = 0.3 it is 0.2. The edge parameter goes into both entries.
        const float a = rec.baries[0], b1 = rec.baries[1], b2 = rec.baries[2];
        edge_items.push_back({ef.x, PrpEdgeEfEntry{k, a}});
        face_items.push_back({ef.y, PrpFaceEfEntry{k, a, {b1, b2, 1.0f - b1 - b2}}});
    }
    // Within an edge, entries order by contour and then by position along the edge: (2, 0.3), (2,
    // 0.9), (3, 0.1).
    rt.edge_ef_entries.assign(setup.mesh.num_edges, std::move(edge_items),
                              [](const PrpEdgeEfEntry &x, const PrpEdgeEfEntry &y) {
                                  if (x.contour_idx != y.contour_idx) return x.contour_idx < y.contour_idx;
                                  return x.edge_bary < y.edge_bary;
                              });
    // This comparison calls all face entries equal, so it sets no order among entries of one face.
    rt.face_ef_entries.assign(setup.mesh.num_faces, std::move(face_items),
                              [](const PrpFaceEfEntry &, const PrpFaceEfEntry &) { return false; });
}

// Evaluates one combo for one batch. Results are indexed by contour, not by batch position, and
// start as defaults for every contour. The exact stages need at least one exact hit and the state
// left by the ray casts, so they are skipped when the ray casts return false.
void evaluate_batched_combos(PrpGpuContext &ctx, std::vector<PRPMinContourHitInfo> &results,
                             std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                             uint combo, bool use_level_candidates) {
    PrpProfileScope scope("evaluate_batched_combos");
    results.assign(ctx.contour_count, PRPMinContourHitInfo{});
    if (contours.empty()) return;
    PrpBatchState batch;
    if (!run_batched_raycasts(ctx, batch, results, runtimes, contours, combo, use_level_candidates)) return;
    run_prp_gpu_exact_hit_stages(ctx, batch, runtimes, results);
}

// Splits the contours into batches of at most kPrpBatchMaxTasks and merges their results by
// contour. With a limit of 4, ten contours run as 4, 4 and 2. Contours not listed keep a default
// result.
std::vector<PRPMinContourHitInfo> update_runtime_candidates_pack_upload(PrpGpuContext &ctx,
                                                                        std::vector<PrpStandardContourRuntime> &runtimes,
                                                                        std::vector<double> &ray_cast_ms,
                                                                        const std::vector<uint> &contours, uint combo,
                                                                        bool use_level_candidates) {
    std::vector<PRPMinContourHitInfo> result(ctx.contour_count);
    for (size_t start = 0; start < contours.size(); start += kPrpBatchMaxTasks) {
        const std::vector<uint> batch(contours.begin() + start,
                                      contours.begin() + std::min(contours.size(), start + kPrpBatchMaxTasks));
        {
            PrpProfileScope scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload");
            // Emptied for each batch before packing, so distances of the previous batch cannot
            // remain in front of the new ones.
            ctx.pack.ee_ray_max_dist.clear();
            pack_static_batch_tables(ctx, runtimes, batch, use_level_candidates);
            pack_dynamic_batch_tables(ctx, runtimes, batch, combo, use_level_candidates);
        }
        std::vector<PRPMinContourHitInfo> batch_result;
        // The clock starts after packing and covers the whole evaluation, exact stages included.
        const auto t0 = std::chrono::steady_clock::now();
        evaluate_batched_combos(ctx, batch_result, runtimes, batch, combo, use_level_candidates);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        for (const uint c : batch) {
            const uint id = runtimes[c].contour_idx;
            // Each contour is charged the full batch time, not a share: a batch of three taking 6
            // ms adds 6 ms to each, so the sum over contours exceeds the elapsed time.
            if (id < ray_cast_ms.size()) ray_cast_ms[id] += ms;
            if (c < result.size() && c < batch_result.size()) result[c] = std::move(batch_result[c]);
        }
    }
    return result;
}

// Connects the shared k-ring search to the device: the search receives one callback that builds
// candidate distances on the host and one that packs, uploads and evaluates a combo.
void evaluate_current_runtime_directions(PrpGpuContext &ctx, std::vector<PrpStandardContourRuntime> &runtimes,
                                         std::vector<double> &ray_cast_ms, const std::vector<uint> &contours,
                                         bool first_pass) {
    PrpProfileScope scope("evaluate_current_runtime_directions");
    const MeshData<std::vector> &mesh = ctx.host_mesh;
    const SimulationData<std::vector> &sim = ctx.host_sim;
    // Both callbacks capture by reference, so they may run only while the context, runtimes and
    // timing vector of this call are alive.
    const PrpBuildCandidatesCallback build_candidates = [&runtimes, &mesh, &sim](const std::vector<uint> &list) {
        PrpProfileScope s("evaluate_current_runtime_directions.build_candidates");
        build_candidate_deformed_distances(runtimes, list, mesh, sim);
    };
    const PrpEvaluateCombosCallback evaluate_combos = [&ctx, &runtimes, &ray_cast_ms](const std::vector<uint> &list,
                                                                                     uint combo, bool use_level) {
        return update_runtime_candidates_pack_upload(ctx, runtimes, ray_cast_ms, list, combo, use_level);
    };
    expand_adaptive_krings(runtimes, contours, first_pass, build_candidates, evaluate_combos);
}

}  // namespace tolv
