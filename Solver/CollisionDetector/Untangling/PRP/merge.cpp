// Pre-finalize contour merge graph and greedy suppression of adjacent contours.
#include "Solver/CollisionDetector/Untangling/PRP/merge.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include <fmt/ranges.h>

#include "nuvra/log.h"

namespace tolv {

namespace {

// Intersection of the boundary lists of `count` vertices (empty for none).
std::vector<uint> common_sides(const uint *verts, uint count, const std::vector<std::vector<uint>> &lists) {
    // Starts from the first vertex's list and narrows it with each further one: {2, 6}, {2, 7} and
    // {2} leave {2}. The result stays ascending, which the binary search in
    // collect_pre_finalize_adjacent_contours needs.
    std::vector<uint> result, next;
    for (uint k = 0; k < count; ++k) {
        if (verts[k] >= lists.size())
            nuvra::log_fatal("Pre-finalize Hit vertex {} has no boundary list ({} vertices).", verts[k],
                             lists.size());
        const std::vector<uint> &list = lists[verts[k]];
        if (k == 0) {
            result = list;
            continue;
        }
        next.clear();
        // Both inputs must be ascending, and the output may not overlap them, so the intersection
        // goes to a second buffer that is then swapped in.
        std::set_intersection(result.begin(), result.end(), list.begin(), list.end(), std::back_inserter(next));
        result.swap(next);
    }
    return result;
}

// The list without both sides of `contour`.
void drop_own_contour(std::vector<uint> &sides, uint contour) {
    // Shifting out the side bit gives the contour, so for contour 3 both ids 6 and 7 go. Without
    // this a hit reaching across its own contour would list that contour as its own neighbour.
    sides.erase(std::remove_if(sides.begin(), sides.end(), [&](uint s) { return (s >> 1) == contour; }), sides.end());
}

// Same unordered pair of known object ids.
bool same_object_pair(const int2 &a, const int2 &b) {
    // An unknown id matches nothing, not even another unknown one, so contours lacking an object
    // are never treated as adjacent.
    if (a.x == -1 || a.y == -1 || b.x == -1 || b.y == -1) return false;
    return std::min(a.x, a.y) == std::min(b.x, b.y) && std::max(a.x, a.y) == std::max(b.x, b.y);
}

}  // namespace

// A holds the sides shared by all source vertices, B those shared by all target vertices. A
// contour is reported when one of its sides is in A and the opposite one in B: A = {4} and B = {5,
// 9} give contour 2, since 4 ^ 1 is 5.
std::vector<uint> collect_pre_finalize_adjacent_contours(const PRPHitRecord &hit,
                                                         const std::vector<std::vector<uint>> &vertex_boundary_lists,
                                                         uint contour) {
    std::vector<uint> A = common_sides(hit.source_verts, prp_hit_source_vertex_count(hit.hit_type),
                                       vertex_boundary_lists);
    std::vector<uint> B = common_sides(hit.target_verts, prp_hit_target_vertex_count(hit.hit_type),
                                       vertex_boundary_lists);
    drop_own_contour(A, contour);
    drop_own_contour(B, contour);
    // The set gives ascending order and lists a contour once even if both of its sides qualify.
    std::set<uint> adjacent;
    // B is sorted: the other side of a is found by binary search.
    for (uint a : A)
        if (std::binary_search(B.begin(), B.end(), a ^ 1u)) adjacent.insert(a >> 1);
    return std::vector<uint>(adjacent.begin(), adjacent.end());
}

// Only the entries of the batch's contours are overwritten, so successive batches can fill the
// same arrays. The graph is directed: c lists d because of c's own hits, and d lists c only if its
// hits reach across c as well.
void capture_pre_finalize_contour_merge(std::vector<std::vector<uint>> &merge_graph,
                                        std::vector<float> &pre_finalize_area,
                                        const std::vector<PRPMinContourHitInfo> &selected_hit_infos,
                                        const std::vector<uint> &batch_contours,
                                        const std::vector<std::vector<uint>> &vertex_boundary_lists,
                                        const std::vector<int2> &contour_object_ids) {
    const size_t n = selected_hit_infos.size();
    if (merge_graph.size() != n || pre_finalize_area.size() != n || contour_object_ids.size() != n)
        nuvra::log_fatal("Pre-finalize contour merge storage mismatch: selected {}, adjacency {}, area {}, object "
                         "ids {}.",
                         n, merge_graph.size(), pre_finalize_area.size(), contour_object_ids.size());
    for (uint c : batch_contours) {
        if (c >= n) nuvra::log_fatal("Pre-finalize contour merge target {} exceeds contour count {}.", c, n);
        const PRPMinContourHitInfo &info = selected_hit_infos[c];
        pre_finalize_area[c] = info.area;
        // Gathers the neighbours over all selected hits of the contour. One without hits gets an
        // empty entry, which keeps it out of the candidates in suppress_adjacent_contours.
        std::set<uint> adjacent;
        for (const PRPHitRecord &hit : info.hits)
            for (uint d : collect_pre_finalize_adjacent_contours(hit, vertex_boundary_lists, c)) {
                if (d >= n)
                    nuvra::log_fatal("Contour {} pre-finalize Hit references adjacent contour {} outside {} contours.",
                                     c, d, n);
                // Crossing another contour is not enough; the two must also join the same objects.
                // Pairs (2, 5) and (5, 2) match, while (2, 5) and (2, 6) do not.
                if (d == c || !same_object_pair(contour_object_ids[c], contour_object_ids[d])) continue;
                adjacent.insert(d);
            }
        merge_graph[c].assign(adjacent.begin(), adjacent.end());
        if (!merge_graph[c].empty())
            nuvra::log_warn("  => Contour {}: Found adjacent contours from pre-finalize ray-cast hits: {}", c,
                            merge_graph[c]);
    }
}

// With areas 5, 3 and 1 for active contours 0, 1 and 2, and a graph 0 -> {1}, 1 -> {2}, contour 0
// goes first and drops 1. Contour 1 is then skipped, so 2 survives and the result is {1}.
std::vector<uint> suppress_adjacent_contours(const std::vector<std::vector<uint>> &merge_graph,
                                             const std::vector<float> &pre_finalize_area,
                                             const std::vector<uint> &active_contours) {
    const size_t n = merge_graph.size();
    if (pre_finalize_area.size() != n)
        nuvra::log_fatal("Pre-finalize contour merge area count {} does not match adjacency count {}.",
                         pre_finalize_area.size(), n);
    std::vector<uint8_t> active(n, 0);
    for (uint c : active_contours) {
        if (c >= n) nuvra::log_fatal("Active contour {} exceeds pre-finalize merge graph size {}.", c, n);
        // The flags double as a duplicate check: a second occurrence finds its flag already set.
        if (active[c]) nuvra::log_fatal("Active contour {} is duplicated in pre-finalize merge selection.", c);
        active[c] = 1;
    }
    std::vector<uint> candidates;
    for (uint c : active_contours) {
        if (merge_graph[c].empty()) continue;
        // A NaN area would break the strict ordering that std::sort requires. Contours with an
        // empty entry are never compared, so their area is not checked.
        if (!std::isfinite(pre_finalize_area[c]))
            nuvra::log_fatal("Contour {} has non-finite pre-finalize penetration area {} during merge selection.", c,
                             pre_finalize_area[c]);
        candidates.push_back(c);
    }
    std::sort(candidates.begin(), candidates.end(), [&](uint a, uint b) {
        const float fa = pre_finalize_area[a], fb = pre_finalize_area[b];
        // Ties go to the smaller index, so the greedy order does not depend on how the caller
        // ordered the active contours.
        return fa > fb || (fa == fb && a < b);
    });
    std::vector<uint8_t> suppressed(n, 0);
    for (uint p : candidates) {
        // A contour that has been dropped no longer drops others, which is why the order of the
        // candidates decides the outcome.
        if (suppressed[p]) continue;
        for (uint d : merge_graph[p]) {
            if (d >= n) nuvra::log_fatal("Contour {} merge adjacency {} exceeds graph size {}.", p, d, n);
            // Inactive neighbours are passed over, so the result contains active contours only.
            // Edges count one way: p can drop d without d listing p.
            if (d != p && active[d]) suppressed[d] = 1;
        }
    }
    std::vector<uint> result;
    for (uint i = 0; i < n; ++i)
        if (suppressed[i]) result.push_back(i);
    return result;
}

}  // namespace tolv
