/*
 * Splits one slot's packed hits into connected groups, gives an index to those that contain a
 * boundary-adjacent hit and marks the hits of the best of them as kept. The single-slot routine
 * walks the adjacency first and scores the candidates afterwards, working with slot-local indices
 * and adding the slot's offset only when it touches a shared array. The parallel entry point runs
 * that routine once per slot on the same two output vectors without a lock, so the slots' ranges
 * must not overlap.
 */
#include "Solver/CollisionDetector/Untangling/PRP/CPU/cluster_culling.h"

#include "Solver/CollisionDetector/Untangling/PRP/hit_evaluation.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

void host_parallel_cluster_culling(const PrpClusterCullingInput &in, uint32_t o, uint32_t n, uint32_t contour,
                                   std::vector<int32_t> &hit_cluster_id, std::vector<uint8_t> &hit_kept) {
    if (n == 0) return;
    // The sum is taken in 64 bits: in 32 bits an offset near the top of the range could wrap to a
    // small end and pass the size checks.
    const uint64_t end = uint64_t(o) + n;
    if (end > in.packed_hits.size() || end > in.hit_boundary_adjacent.size() || end > in.hit_adjacency.size() ||
        end > hit_cluster_id.size() || end > hit_kept.size())
        nuvra::log_fatal("PRP cluster culling: slot [{}, {}) exceeds the {} packed hits or their per-hit arrays.", o,
                         end, in.packed_hits.size());
    if (contour >= in.runtimes.size())
        nuvra::log_fatal("PRP cluster culling: contour {} out of range {}.", contour, in.runtimes.size());

    const std::vector<uint8_t> boundary(in.hit_boundary_adjacent.begin() + o, in.hit_boundary_adjacent.begin() + end);
    std::vector<uint8_t> visited(n, 0);
    std::vector<uint32_t> stack;
    std::vector<std::vector<uint32_t>> candidates;
    std::vector<uint32_t> cluster;

    // Depth-first discovery from every unvisited hit in order; neighbours in other slots
    // are ignored.
    for (uint32_t j = 0; j < n; ++j) {
        if (visited[j]) continue;
        cluster.clear();
        bool flagged = false;
        // A hit is marked when it is pushed, not when it is popped, so one reached from two
        // neighbours enters the stack once. The cluster therefore holds no duplicates, which the
        // size comparison below relies on.
        visited[j] = 1;
        stack.push_back(j);
        while (!stack.empty()) {
            const uint32_t h = stack.back();
            stack.pop_back();
            cluster.push_back(h);
            if (boundary[h]) flagged = true;
            for (uint32_t g : in.hit_adjacency[o + h]) {
                // With o = 10 and n = 5, g = 12 gives 2 and is followed, g = 15 gives 5 and g = 8
                // gives 4294967294, and both fail the single test local < n.
                const uint32_t local = g - o;  // wraps for g < o
                if (local < n && !visited[local]) {
                    visited[local] = 1;
                    stack.push_back(local);
                }
            }
        }
        if (!flagged) continue;
        // The id is taken before the push, so it equals the cluster's position in candidates;
        // unflagged clusters use up no id.
        for (uint32_t h : cluster) hit_cluster_id[o + h] = int32_t(candidates.size());
        candidates.push_back(cluster);
    }
    if (candidates.empty()) return;

    // Coverage of the contour's anchors, size, and the smallest key of each candidate.
    const std::vector<uint32_t> &anchors = in.runtimes[contour].ef_pairs;
    std::vector<uint8_t> marks[2];
    size_t best = 0;
    uint32_t best_coverage = 0;
    uint64_t best_key = 0;
    // The marks are cleared once and each candidate takes its own marks back after counting.
    marks[0].assign(in.num_verts, 0);
    marks[1].assign(in.num_verts, 0);
    for (size_t c = 0; c < candidates.size(); ++c) {
        uint64_t key = ~uint64_t(0);
        for (uint32_t h : candidates[c]) {
            const PRPHitRecord &hit = in.packed_hits[o + h];
            mark_hit_vertices(hit, marks);
            key = std::min(key, prp_cluster_key(hit));
        }
        const uint32_t coverage = count_covered_anchors(anchors, marks, in.untangling, in.collision);
        for (uint32_t h : candidates[c]) set_hit_vertex_marks(in.packed_hits[o + h], marks, 0);
        const size_t size = candidates[c].size();
        // Candidates with coverage 3, 5, 5 and sizes 9, 4, 6 select the third. The c == 0 case is
        // needed because best_key starts at 0: a first candidate with no coverage would otherwise
        // never store its key, and no later one could win a tie on it. On a full tie the earlier
        // candidate stays.
        const bool better = c == 0 || coverage > best_coverage ||
                            (coverage == best_coverage && size > candidates[best].size()) ||
                            (coverage == best_coverage && size == candidates[best].size() && key < best_key);
        if (better) best = c, best_coverage = coverage, best_key = key;
    }
    for (uint32_t h : candidates[best]) hit_kept[o + h] = 1;
}

void parallel_cluster_culling(const PrpClusterCullingInput &in, const std::vector<uint32_t> &slot_offset,
                              const std::vector<uint32_t> &slot_count, const std::vector<uint32_t> &slot_contour,
                              std::vector<int32_t> &hit_cluster_id, std::vector<uint8_t> &hit_kept) {
    PrpProfileScope scope("parallel_cluster_culling");
    const uint32_t slots = uint32_t(slot_count.size());
    if (slot_offset.size() < slots || slot_contour.size() < slots)
        nuvra::log_fatal("PRP cluster culling: {} slots with {} offsets and {} contours.", slots, slot_offset.size(),
                         slot_contour.size());
    // Threads may write neighbouring elements at the same time because int32_t and uint8_t
    // elements are separate memory locations; a std::vector<bool> would not allow this.
    parallel_for(0, slots, 1, [&](uint32_t s) {
        host_parallel_cluster_culling(in, slot_offset[s], slot_count[s], slot_contour[s], hit_cluster_id, hit_kept);
    });
}

}  // namespace tolv
