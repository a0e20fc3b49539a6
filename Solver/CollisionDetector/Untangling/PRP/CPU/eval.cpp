// Evaluation of one candidate combo for the contours of a CPU batch.
#include "Solver/CollisionDetector/Untangling/PRP/CPU/eval.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/cluster_culling.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_adjacency_rules.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_evaluation.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/raycast_batch.h"
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// No 32-bit hop count exceeds this value. It goes with a null hop table when ring candidates are
// off.
constexpr uint32_t kNoHopLimit = 0xFFFFFFFFu;

// Requests of one kind, one entry per hierarchy, entries in first-use order.
template <typename Request> using RequestGroup = std::vector<std::pair<const RaycastBvh *, std::vector<Request>>>;

// Searches linearly and appends an empty entry when the tree is new. Keeping the entries in a
// vector makes the order of the casts follow the slots rather than pointer values. The returned
// reference is good only until the next append, which may move the entries.
template <typename Request>
std::vector<Request> &find_or_append_pointer_key(RequestGroup<Request> &group, const RaycastBvh *bvh) {
    for (auto &entry : group)
        if (entry.first == bvh) return entry.second;
    group.emplace_back(bvh, std::vector<Request>{});
    return group.back().second;
}

// The list must be ascending, as binary_search gives no meaningful answer otherwise.
bool has_sorted_member(const std::vector<uint32_t> &list, uint32_t id) {
    return std::binary_search(list.begin(), list.end(), id);
}

// Looks for a neighbouring pair a >= b, so duplicates fail as well: {3, 5, 9} passes and {3, 5, 5}
// does not. Empty and one-element lists pass.
bool strictly_ascending(const std::vector<uint32_t> &list) {
    return std::adjacent_find(list.begin(), list.end(), std::greater_equal<uint32_t>()) == list.end();
}

// Turns `reused` into the hits of a full cast over `sources` (ascending): drops the reused
// hits whose source left the list and merges in the new hits (of the other sources) by
// source element, in place from the back so that the entry's storage is kept. Both inputs
// hold each source's hits contiguously in ascending source order, as the casters write
// them for ascending requests, so the merge keeps every source's own hit order.
void merge_reused_hits(std::vector<PRPHitRecord> &reused, const std::vector<PRPHitRecord> &cast,
                       const std::vector<uint32_t> &sources, uint32_t slot) {
    // For example, reused hits of sources 2, 2, 5, 9 with sources {2, 7, 9} and one cast hit of
    // source 7: the first loop keeps 2, 2, 9, and the merge then writes 9, 7 from the back and
    // leaves 2, 2 in place. The index m only moves forward because both sequences ascend.
    size_t kept = 0, m = 0;
    for (size_t i = 0; i < reused.size(); ++i) {
        const uint32_t id = reused[i].source_id;
        while (m < sources.size() && sources[m] < id) ++m;
        if (m < sources.size() && sources[m] == id) {
            reused[kept] = reused[i];
            // A contour can sit at another slot of this batch than when its hits were cast, so the
            // stored slot is replaced.
            reused[kept++].slot = slot;
        }
    }
    // From here k equals i + j, so a write never lands on a kept hit that is still to be read.
    // When the cast hits run out, k equals i and the remaining kept hits are already where they
    // belong.
    reused.resize(kept + cast.size());
    size_t i = kept, j = cast.size(), k = reused.size();
    while (j > 0) {
        if (i > 0 && reused[i - 1].source_id > cast[j - 1].source_id) reused[--k] = reused[--i];
        else reused[--k] = cast[--j];
    }
}

}  // namespace

// Tests whether the hit ties in with the boundary of the given contour, using the per-vertex code
// lists for membership. A vertex beyond the end of those lists counts as having no codes. It only
// reads its inputs, so the parallel marking pass can call it for many hits at once.
bool in_candidate_lists(const PRPHitRecord &hit, const std::vector<std::vector<uint32_t>> &vertex_boundary_lists,
                        uint32_t contour) {
    return prp_hit_joins_contour_boundary(
        hit.source_verts, prp_hit_source_vertex_count(hit.hit_type), hit.target_verts,
        prp_hit_target_vertex_count(hit.hit_type), contour, hit.source_side, [&](uint32_t v, uint32_t code) {
            return v < vertex_boundary_lists.size() && has_sorted_member(vertex_boundary_lists[v], code);
        });
}

// Casts the rays of one combo direction for a batch of contours, packs the hits slot by slot,
// culls them to one cluster per slot and evaluates what is left. Inside, arrays are indexed by
// slot, the position in contours; the returned vector is indexed by contour, and contours outside
// the batch keep a default entry. A contour should appear once, as two slots of it would share one
// result and one reuse entry.
std::vector<PRPMinContourHitInfo> evaluate_batched_contours_of_single_combo(
    HostPrpBatchContext &ctx, const std::vector<PrpStandardContourRuntime> &runtimes,
    const std::vector<uint32_t> &contours, uint32_t combo, bool use_ring_candidates) {
    const auto t0 = std::chrono::steady_clock::now();
    PrpProfileScope whole("evaluate_batched_contours_of_single_combo");
    const uint32_t n = uint32_t(contours.size());
    const std::vector<float3> &x = ctx.sim.x_iter;
    const MeshData<std::vector> &mesh = ctx.mesh;

    // Holding the scope in an optional lets a stage end and the next begin in the middle of the
    // function, without a block that would hide the variables declared in it.
    std::optional<PrpProfileScope> stage;
    stage.emplace("evaluate_batched_contours_of_single_combo.init_scratch");
    std::vector<PRPMinContourHitInfo> result(ctx.contour_count);
    std::vector<std::array<uint32_t, 3>> slot_ray_hit_counts(n, {0u, 0u, 0u});
    // Done for the whole batch before any work starts, because the later stages index runtimes and
    // combo_dirs without checking.
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t c = contours[s];
        if (c >= ctx.contour_count || c >= runtimes.size())
            nuvra::log_fatal("PRP combo evaluation: contour {} outside {} contours and {} runtimes.", c,
                             ctx.contour_count, runtimes.size());
        if (combo >= runtimes[c].combo_dirs.size())
            nuvra::log_fatal("PRP combo evaluation: combo {} outside the {} directions of contour {}.", combo,
                             runtimes[c].combo_dirs.size(), c);
    }

    stage.reset();
    stage.emplace("evaluate_batched_contours_of_single_combo.prepare_requests");
    // One hierarchy per slot and kind over exactly the slot's target list, so that a ray
    // visits only nodes of its own contour's candidates (the whole object's tree made the
    // walks grow with the object, not with the contour).
    RaycastBvhCache local_hierarchies;
    // Reuse entries recognise a tree by its address, so carrying hits from one call to the next
    // depends on trees that outlive the call. Those in the local cache are destroyed on return.
    RaycastBvhCache &hierarchies = ctx.candidate_hierarchies ? *ctx.candidate_hierarchies : local_hierarchies;
    // Columns are the trees for VF, EE and FV. VF and EE shoot from side 0 at side 1, and FV
    // shoots from side 1 back at the faces of side 0. A null entry means the target list is empty,
    // and the slot then gets no rays of that kind.
    std::vector<std::array<const RaycastBvh *, 3>> slot_trees(n, {nullptr, nullptr, nullptr});
    // Each work item writes only its own slot's entry, but all of them use one cache at the same
    // time. The get-or-build functions must therefore cope with concurrent calls, and inserting a
    // tree must not move those already handed out.
    parallel_for(0, n, 1, [&](uint32_t s) {
        const PrpCandidateLists l = prp_candidate_lists(runtimes[contours[s]], use_ring_candidates);
        if (!l.faces[1]->empty())
            slot_trees[s][0] = &get_or_build_face_raycast_bvh(hierarchies, *l.faces[1], x, mesh.sa_faces,
                                                              kRaycastBvhKeyFromList);
        if (!l.edges[1]->empty())
            slot_trees[s][1] = &get_or_build_edge_raycast_bvh(hierarchies, *l.edges[1], x, mesh.sa_edges,
                                                              kRaycastBvhKeyFromList);
        if (!l.faces[0]->empty())
            slot_trees[s][2] = &get_or_build_face_raycast_bvh(hierarchies, *l.faces[0], x, mesh.sa_faces,
                                                              kRaycastBvhKeyFromList);
    });
    // Reuse of the hits of the combo's previous evaluation (VF and EE): per slot and kind
    // the cache entry, the slot's source list and, when the entry's key still holds, the
    // source elements that need rays.
    std::vector<std::array<PrpRayReuseEntry *, 2>> reuse(n, {nullptr, nullptr});
    std::vector<std::array<const std::vector<uint32_t> *, 2>> reuse_sources(n, {nullptr, nullptr});
    std::vector<std::array<std::vector<uint32_t>, 2>> fresh(n);
    std::vector<std::array<uint8_t, 2>> reusing(n, {0u, 0u});
    if (ctx.ray_reuse) {
        for (uint32_t s = 0; s < n; ++s) {
            const uint32_t c = contours[s];
            const PrpStandardContourRuntime &r = runtimes[c];
            const PrpCandidateLists l = prp_candidate_lists(r, use_ring_candidates);
            const float3 &dir = r.combo_dirs[combo];
            const float4 d{dir.x, dir.y, dir.z, dir.pad_};
            const std::vector<uint32_t> *hops = use_ring_candidates ? &r.hop_distance[1] : nullptr;
            const uint32_t max_hop = use_ring_candidates ? r.k_dst : kNoHopLimit;
            const std::vector<uint32_t> *sources[2] = {l.vertices[0], l.edges[0]};
            for (uint32_t k = 0; k < 2; ++k) {
                // Without a tree there is nothing to cast, and an unsorted or repeating source
                // list would break the set difference and the merge. In both cases the entry stays
                // null, so the slot gets a plain full cast that is not stored.
                if (!slot_trees[s][k] || !strictly_ascending(*sources[k])) continue;
                // Contour 3 with combo 5 gives the key 0x300000005; the cast before the shift
                // keeps the contour bits. The entry's address is held until the casts are done, so
                // adding entries for other slots must not move it.
                PrpRayReuseEntry &e = ctx.ray_reuse->entries[(uint64_t(c) << 32) | combo][k];
                reuse[s][k] = &e;
                reuse_sources[s][k] = sources[k];
                // Stored hits depend on the tree, the hop table and limit, and the direction, so a
                // change in any of them discards the entry. The tables are compared by address and
                // the direction bit by bit, so even 0.0 against -0.0 leads to a new cast.
                if (e.tree != slot_trees[s][k] || e.hops != hops || e.max_hop != max_hop ||
                    std::memcmp(&e.direction, &d, sizeof(float4)) != 0) {
                    e.tree = slot_trees[s][k], e.hops = hops, e.max_hop = max_hop, e.direction = d;
                    // Cleared together with the key change, so the entry never pairs a new key
                    // with old hits. reusing stays 0, which makes the slot cast all its sources
                    // and store the result afterwards.
                    e.sources.clear();
                    e.hits.clear();
                    continue;
                }
                reusing[s][k] = 1;
                // With sources {2, 5, 7} now and {2, 5, 9} before, only 7 gets rays; the merge
                // later drops the hits of 9. The comparison uses the stored source list and not
                // the hits, so a source that was cast and hit nothing is not cast again.
                std::set_difference(sources[k]->begin(), sources[k]->end(), e.sources.begin(), e.sources.end(),
                                    std::back_inserter(fresh[s][k]));
            }
        }
    }
    // The source elements of slot s and kind k that get rays.
    auto ray_sources = [&](uint32_t s, uint32_t k, const std::vector<uint32_t> &all) -> const std::vector<uint32_t> & {
        // An empty fresh list is a valid answer and means that every hit comes from the entry. The
        // declared reference return type avoids copying the list.
        return reusing[s][k] ? fresh[s][k] : all;
    };

    RequestGroup<PrpVertexRayRequest> vf_group, fv_group;
    RequestGroup<PrpEdgeRayRequest> ee_group;
    {
        // Counting pass: every request list is reserved at its final size.
        std::unordered_map<const RaycastBvh *, size_t> counts;
        // Slots that share a tree add up in one count. This pass also creates every group entry,
        // so the filling pass below finds its entries and never appends one, and the list
        // references it takes stay valid.
        for (uint32_t s = 0; s < n; ++s) {
            const PrpCandidateLists l = prp_candidate_lists(runtimes[contours[s]], use_ring_candidates);
            if (const RaycastBvh *h = slot_trees[s][0]) {
                counts[h] += ray_sources(s, 0, *l.vertices[0]).size();
                find_or_append_pointer_key(vf_group, h);
            }
            if (const RaycastBvh *h = slot_trees[s][1]) {
                counts[h] += ray_sources(s, 1, *l.edges[0]).size();
                find_or_append_pointer_key(ee_group, h);
            }
            if (const RaycastBvh *h = slot_trees[s][2]) {
                counts[h] += l.vertices[1]->size();
                find_or_append_pointer_key(fv_group, h);
            }
        }
        for (auto &e : vf_group) e.second.reserve(counts[e.first]);
        for (auto &e : ee_group) e.second.reserve(counts[e.first]);
        for (auto &e : fv_group) e.second.reserve(counts[e.first]);
    }
    for (uint32_t s = 0; s < n; ++s) {
        const PrpStandardContourRuntime &r = runtimes[contours[s]];
        const PrpCandidateLists l = prp_candidate_lists(r, use_ring_candidates);
        const float3 &dir = r.combo_dirs[combo];
        const float4 d{dir.x, dir.y, dir.z, dir.pad_};
        // Hop tables belong to the side being hit: hops_dst goes with the rays at side 1 and
        // hops_src with the FV rays at side 0. Without ring candidates both are null.
        const std::vector<uint32_t> *hops_src = use_ring_candidates ? &r.hop_distance[0] : nullptr;
        const std::vector<uint32_t> *hops_dst = use_ring_candidates ? &r.hop_distance[1] : nullptr;
        const uint32_t max_hop_src = use_ring_candidates ? r.k_src : kNoHopLimit;
        const uint32_t max_hop_dst = use_ring_candidates ? r.k_dst : kNoHopLimit;
        if (!l.faces[1]->empty()) {
            std::vector<PrpVertexRayRequest> &list = find_or_append_pointer_key(vf_group, slot_trees[s][0]);
            const uint2 range = prp_id_range(*l.faces[1]);
            // Each request carries its slot number, which is how the hits of a tree shared by
            // several slots find their way back to the right one.
            for (uint32_t v : ray_sources(s, 0, *l.vertices[0]))
                list.push_back({s, v, d, 0u, range, 1.0f, hops_dst, max_hop_dst, l.faces[1]});
        }
        if (!l.edges[1]->empty()) {
            std::vector<PrpEdgeRayRequest> &list = find_or_append_pointer_key(ee_group, slot_trees[s][1]);
            const uint2 range = prp_id_range(*l.edges[1]);
            const float3 D{dir.x, dir.y, dir.z};
            auto position = [&](uint32_t v) -> const float3 & {
                if (v >= x.size()) nuvra::log_fatal("PRP edge sweep: vertex {} outside {} positions.", v, x.size());
                return x[v];
            };
            auto edge = [&](uint32_t e) {
                if (e >= mesh.sa_edges.size())
                    nuvra::log_fatal("PRP edge sweep: edge {} outside {} edges.", e, mesh.sa_edges.size());
                return mesh.sa_edges[e];
            };
            // The window is computed once from all target edges of the slot. Each source edge then
            // gets its own sweep length from that window and the projections of its two end points
            // on the direction.
            const PrpSweepWindow window = prp_sweep_window(*l.edges[1], edge, position, D);
            for (uint32_t e : ray_sources(s, 1, *l.edges[0])) {
                const uint2 ev = edge(e);
                const float len = prp_edge_sweep_length(window, dot(position(ev.x), D), dot(position(ev.y), D), D);
                list.push_back({s, e, d, range, len, window.proj_min, hops_dst, max_hop_dst, l.edges[1]});
            }
        }
        if (!l.faces[0]->empty()) {
            std::vector<PrpVertexRayRequest> &list = find_or_append_pointer_key(fv_group, slot_trees[s][2]);
            const uint2 range = prp_id_range(*l.faces[0]);
            // FV takes the full vertex list and never the fresh one, because only VF and EE have
            // reuse entries. The direction is the same as for VF; the requests differ in the 1u,
            // the side 0 face list and its hops.
            for (uint32_t v : *l.vertices[1])
                list.push_back({s, v, d, 1u, range, 1.0f, hops_src, max_hop_src, l.faces[0]});
        }
    }
    stage.reset();

    // Per kind and slot the hits of the cast and the slot's final list of that kind (the
    // cast merged with the reused hits, held by the reuse entry, or the cast itself). A
    // slot's hits are its VF, then its EE, then its FV hits.
    std::array<std::vector<std::vector<PRPHitRecord>>, 3> kind_hits;
    // Sized once and not resized until the hits are packed, because slot_lists stores the
    // addresses of these inner vectors.
    for (auto &per_slot : kind_hits) per_slot.resize(n);
    std::vector<std::array<const std::vector<PRPHitRecord> *, 3>> slot_lists(n);
    {
        PrpProfileScope raycasting("raycasting");
        // A slot has at most one tree per kind, so only one group should bring hits for it. Its
        // list is then moved rather than copied.
        auto collect = [&](PrpGroupHits &&group_hits, uint32_t kind) {
            for (uint32_t s = 0; s < n; ++s) {
                std::vector<PRPHitRecord> &src = group_hits[s];
                std::vector<PRPHitRecord> &dst = kind_hits[kind][s];
                if (dst.empty()) dst = std::move(src);
                else dst.insert(dst.end(), src.begin(), src.end());
            }
        };
        // Runs once all groups of a kind have been cast, since it needs the slot's complete new
        // hits. It chooses the slot's final list and brings the reuse entry up to date.
        auto settle = [&](uint32_t kind) {
            for (uint32_t s = 0; s < n; ++s) {
                std::vector<PRPHitRecord> &cast = kind_hits[kind][s];
                PrpRayReuseEntry *e = kind < 2 ? reuse[s][kind] : nullptr;
                if (e) {
                    const std::vector<uint32_t> &sources = *reuse_sources[s][kind];
                    if (reusing[s][kind]) merge_reused_hits(e->hits, cast, sources, s);
                    else e->hits.assign(cast.begin(), cast.end());
                    // Recorded along with the hits, so that the next evaluation compares its
                    // sources with the list these hits stand for.
                    e->sources = sources;
                    // Swapping with a temporary releases the storage, which clear() would keep;
                    // the hits now live in the entry.
                    std::vector<PRPHitRecord>().swap(cast);
                }
                slot_lists[s][kind] = e ? &e->hits : &cast;
                slot_ray_hit_counts[s][kind] += uint32_t(slot_lists[s][kind]->size());
            }
        };
        {
            PrpProfileScope vf("raycasting.raycast_VF");
            for (auto &e : vf_group)
                collect(raycast_vertex_rays_batched(*e.first, e.second, mesh.sa_faces, n, 1.0f), 0);
            settle(0);
        }
        {
            PrpProfileScope ee("raycasting.raycast_EE");
            for (auto &e : ee_group)
                collect(raycast_edge_rays_batched(*e.first, e.second, mesh.sa_edges, mesh.sa_edges, n, 1.0f), 1);
            settle(1);
        }
        {
            PrpProfileScope fv("raycasting.raycast_FV");
            for (auto &e : fv_group)
                collect(raycast_vertex_rays_batched(*e.first, e.second, mesh.sa_faces, n, 1.0f), 2);
            settle(2);
        }
    }

    stage.emplace("evaluate_batched_contours_of_single_combo.pack_hits");
    std::vector<uint32_t> slot_offset(n), slot_count(n), slot_contour(n);
    uint32_t total = 0;
    for (uint32_t s = 0; s < n; ++s) {
        // A running sum makes the slots adjoin without gaps: counts 3, 0, 4 give offsets 0, 3, 3
        // and a total of 7.
        slot_offset[s] = total;
        slot_count[s] = slot_ray_hit_counts[s][0] + slot_ray_hit_counts[s][1] + slot_ray_hit_counts[s][2];
        slot_contour[s] = contours[s];
        total += slot_count[s];
    }
    PrpEvalScratch local_scratch;
    // A scratch from the context keeps its capacity between calls, so its vectors arrive with old
    // contents and each must be cleared or overwritten before it is read.
    PrpEvalScratch &scratch = ctx.scratch ? *ctx.scratch : local_scratch;
    std::vector<PRPHitRecord> &packed_hits = scratch.packed_hits;
    std::vector<uint32_t> &hit_contour = scratch.hit_contour;
    packed_hits.clear();
    packed_hits.reserve(total);
    // Resizing leaves old values in place. The fill in the next loop replaces them all because the
    // slots together cover the range from 0 to total.
    hit_contour.resize(total);
    for (uint32_t s = 0; s < n; ++s) {
        // The order VF, EE, FV and the order of the slots must agree with the counts summed above,
        // since later stages find a slot's hits by offset and count alone.
        for (const std::vector<PRPHitRecord> *list : slot_lists[s])
            packed_hits.insert(packed_hits.end(), list->begin(), list->end());
        std::fill_n(hit_contour.begin() + slot_offset[s], slot_count[s], contours[s]);
    }
    // The pointers in slot_lists may lead into these vectors, so they are released only after
    // packing, and slot_lists is not read again.
    for (auto &per_slot : kind_hits) std::vector<std::vector<PRPHitRecord>>().swap(per_slot);
    std::vector<uint8_t> &hit_boundary_adjacent = scratch.hit_boundary_adjacent, &hit_kept = scratch.hit_kept;
    std::vector<int32_t> &hit_cluster_id = scratch.hit_cluster_id;
    // The culling only sets entries for candidate and selected hits and relies on these starting
    // values for the others: 0 for not kept and -1 for no candidate cluster.
    hit_boundary_adjacent.assign(total, 0);
    hit_kept.assign(total, 0);
    hit_cluster_id.assign(total, -1);
    std::vector<std::vector<uint32_t>> &hit_adjacency = scratch.hit_adjacency;
    stage.reset();

    if (total > 0) {
        stage.emplace("evaluate_batched_contours_of_single_combo.mark_boundary_adjacency");
        parallel_for(0, total, 64, [&](uint32_t g) {
            hit_boundary_adjacent[g] = in_candidate_lists(packed_hits[g], ctx.vertex_boundary_lists, hit_contour[g]);
        });
        stage.reset();
    }

    // Must come before the culling, which stops with a fatal error when there are fewer adjacency
    // lists than packed hits.
    build_hit_adjacency(packed_hits, slot_offset, slot_count, hit_contour, mesh, ctx.face_normals, ctx.edge_normals,
                        ctx.buckets, hit_adjacency);

    const PrpClusterCullingInput culling{packed_hits, hit_boundary_adjacent, hit_adjacency, runtimes,
                                         ctx.untangling,  ctx.collision,         mesh.num_verts};
    parallel_cluster_culling(culling, slot_offset, slot_count, slot_contour, hit_cluster_id, hit_kept);

    stage.emplace("evaluate_batched_contours_of_single_combo.assemble_contour_results");
    SceneParams &params = get_scene_params();
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t c = contours[s];
        const PrpStandardContourRuntime &r = runtimes[c];
        PRPMinContourHitInfo &R = result[c];
        // Called before the early exits, so a contour without hits still gets its contour and
        // combo data and an unculled count of 0.
        begin_combo_hit_info(R, r, c, combo, use_ring_candidates);
        R.unculled = slot_ray_hit_counts[s][0] + slot_ray_hit_counts[s][1] + slot_ray_hit_counts[s][2];
        if (slot_count[s] == 0) continue;
        std::vector<PRPHitRecord> kept;
        {
            PrpProfileScope build("assemble_contour_results.build_hit_list");
            const uint32_t o = slot_offset[s], end = o + slot_count[s];
            kept.reserve(
                size_t(std::count_if(hit_kept.begin() + o, hit_kept.begin() + end, [](uint8_t k) { return k != 0; })));
            for (uint32_t g = o; g < end; ++g)
                if (hit_kept[g]) kept.push_back(packed_hits[g]);
        }
        // Happens when no cluster of the slot reaches the boundary. The result then has a nonzero
        // unculled count but an empty hit list.
        if (kept.empty()) continue;
        evaluate_contour_hit_list(R, r, kept, ctx.untangling, ctx.collision, mesh, ctx.face_areas, ctx.edge_areas,
                                  ctx.vertex_areas, ctx.face_normals, ctx.edge_normals, ctx.vertex_normals);
        if (params.prp_debug) {
            const std::string p = "prp.c" + std::to_string(c) + ".";
            const uint32_t o = slot_offset[s], end = o + slot_count[s];
            // Cluster ids of a slot are 0, 1, ... in discovery order; the first hit met
            // of each id is its first hit in packed order.
            std::vector<int32_t> seen;
            uint32_t attached = 0;
            for (uint32_t g = o; g < end; ++g) {
                const int32_t id = hit_cluster_id[g];
                if (id == -1 || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
                seen.push_back(id);
                if (hit_boundary_adjacent[g]) ++attached;
            }
            params.uint_stats[p + "raw_hit_count"] = slot_count[s];
            params.uint_stats[p + "valid_hit_count"] = uint32_t(kept.size());
            // Counts candidate clusters only, as hits of clusters away from the boundary carry the
            // id -1 and are passed over.
            params.uint_stats[p + "component_count"] = uint32_t(seen.size());
            params.uint_stats[p + "boundary_attached_component_count"] = attached;
            params.float_stats[p + "coverage"] = R.contour_coverage;
            params.uint_stats[p + "covered_anchor_count"] = R.covered_anchor_count;
            params.uint_stats[p + "boundary_anchor_count"] = R.boundary_anchor_count;
        }
        // Moved last, because both the evaluation and the debug counts above still read the list.
        R.hits = std::move(kept);
    }
    stage.reset();

    if (n > 0) {
        // The batch time is split evenly: 8 ms for 4 contours adds 2 ms to each. The shares are
        // added up, so a contour evaluated for several combos collects the time of all of them.
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / double(n);
        for (uint32_t c : contours)
            if (c < ctx.contour_raycast_ms.size()) ctx.contour_raycast_ms[c] += ms;
    }
    return result;
}

}  // namespace tolv
