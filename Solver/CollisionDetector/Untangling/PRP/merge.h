#pragma once
// Thinning of adjacent PRP contours before finalisation. A contour is adjacent to
// another when one of its selected hits reaches across the other contour (its source
// vertices on one side of it, its target vertices on the other) and both contours lie
// between the same two objects. Adjacent contours are thinned greedily, largest
// pre-finalize penetration area first: a kept contour drops the responses of the
// contours it is adjacent to.
//
// Contour-side id: 2 * contour + side; xor 1 gives the other side of the same contour.
// Vertex boundary lists: per mesh vertex its contour-side ids, ascending and
// duplicate-free.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"

namespace tolv {

// The contours d != contour such that every source vertex of the hit lies on one side of
// d and every target vertex on the other; ascending.
std::vector<uint> collect_pre_finalize_adjacent_contours(const PRPHitRecord &hit,
                                                         const std::vector<std::vector<uint>> &vertex_boundary_lists,
                                                         uint contour);

// For every contour c of batch_contours: pre_finalize_area[c] = selected_hit_infos[c].area
// and merge_graph[c] = the contours its selected hits are adjacent to (ascending), kept
// only when both contours have known object ids (not -1) and the same unordered pair of
// them. merge_graph, pre_finalize_area and contour_object_ids (side 0, side 1 object of
// each contour) hold one entry per contour of selected_hit_infos; the caller creates them
// before the first batch. A non-empty entry is reported at warn level.
void capture_pre_finalize_contour_merge(std::vector<std::vector<uint>> &merge_graph,
                                        std::vector<float> &pre_finalize_area,
                                        const std::vector<PRPMinContourHitInfo> &selected_hit_infos,
                                        const std::vector<uint> &batch_contours,
                                        const std::vector<std::vector<uint>> &vertex_boundary_lists,
                                        const std::vector<int2> &contour_object_ids);

// The active contours whose responses are dropped, ascending. Candidates are the active
// contours with a non-empty graph entry, taken by pre-finalize area descending (then by
// index); a candidate not yet dropped drops every active contour of its entry. Each
// active contour is listed once.
std::vector<uint> suppress_adjacent_contours(const std::vector<std::vector<uint>> &merge_graph,
                                             const std::vector<float> &pre_finalize_area,
                                             const std::vector<uint> &active_contours);

}  // namespace tolv
