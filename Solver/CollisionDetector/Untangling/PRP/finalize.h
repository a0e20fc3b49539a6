#pragma once
// Finalisation of the PRP responses: every selected hit list is scored once more, its
// vertex ids are checked against the mesh, and the coverage of the contour's EF pairs
// (its boundary anchors) is recomputed from the hits, so that constraint construction
// only sees validated hits. The hit lists themselves are not changed.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace tolv {

// For every contour c of `contours` with c inside both selected_hit_infos and runtimes
// (others are skipped): a no-response record (terminal) is left alone; every other record
// gets depth, volume, objective, area and cost from its hit list, hit_count, the anchor
// counts and contour_coverage over runtimes[c].ef_pairs, normalized_objective and
// cost_per_covered_anchor (+inf when no anchor is covered). With prp_debug set, one info
// line and the "prp.c<c>.finalize.*" statistics compare the values before and after.
// A terminal record with hits, a hit side above 1, a vertex id outside the mesh, or an
// anchor outside the EF storage or with a side above 1 is fatal.
void finalize_selected_best_hit_infos(std::vector<PRPMinContourHitInfo> &selected_hit_infos,
                                      const std::vector<PrpStandardContourRuntime> &runtimes,
                                      const std::vector<uint> &contours, const UntanglingData<std::vector> &untangling,
                                      const CollisionData<std::vector> &collision, const MeshData<std::vector> &mesh,
                                      const std::vector<float> &face_areas, const std::vector<float> &edge_areas,
                                      const std::vector<float> &vertex_areas, const std::vector<float3> &face_normals,
                                      const std::vector<float3> &edge_normals,
                                      const std::vector<float3> &vertex_normals);

}  // namespace tolv
