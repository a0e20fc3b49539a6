#pragma once
// Scores of a PRP hit list: penetration depth, area, volume and objective, the
// displacement cost of pushing the hit vertices apart, how many of the contour's EF
// pairs (its boundary anchors) the hits cover, and how far the hits reach into the hop
// rings around the contour.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace tolv {

// Sums and maximum over a hit list (single precision); objective = area * depth^2.
struct HitListEvaluation {
    float volume = 0.0f;
    float depth = 0.0f;
    float area = 0.0f;
    float objective = 0.0f;
    float cost = 0.0f;
};

// Fills the score fields of info from hits: depth, volume, objective, area, cost,
// hit_count, the anchor counts and coverage, cost_per_covered_anchor (only when an
// anchor is covered), normalized_objective, the frontier hops and frontier_converged
// (against the kring_src / kring_dst the caller set). Other fields are left alone and
// hits is neither changed nor stored. Normals: x, y, z of each entry are used.
void evaluate_contour_hit_list(PRPMinContourHitInfo &info, const PrpStandardContourRuntime &runtime,
                               const std::vector<PRPHitRecord> &hits, const UntanglingData<std::vector> &untangling,
                               const CollisionData<std::vector> &collision, const MeshData<std::vector> &mesh,
                               const std::vector<float> &face_areas, const std::vector<float> &edge_areas,
                               const std::vector<float> &vertex_areas, const std::vector<float3> &face_normals,
                               const std::vector<float3> &edge_normals, const std::vector<float3> &vertex_normals);

// Blocks of 256 hits reduced in index order, the block partials combined in block order:
// the result depends on the hit order only, not on the number of workers.
HitListEvaluation evaluate_contour_hit_list_parallel(const std::vector<PRPHitRecord> &hits,
                                                     const std::vector<float> &face_areas,
                                                     const std::vector<float> &edge_areas,
                                                     const std::vector<float> &vertex_areas,
                                                     const std::vector<float> &masses,
                                                     const std::vector<float3> &face_normals,
                                                     const std::vector<float3> &edge_normals,
                                                     const std::vector<float3> &vertex_normals);

// Largest known src-side hop of the hits' source vertices (x) and dst-side hop of their
// target vertices (y); 0 where nothing is known.
uint2 compute_standard_hit_max_frontier_hop(const PrpStandardContourRuntime &runtime,
                                            const std::vector<PRPHitRecord> &hits);
uint2 hit_max_frontier_hop(const PrpStandardContourRuntime &runtime, const std::vector<PRPHitRecord> &hits,
                           uint32_t i);

// Anchor coverage, shared with cluster culling. marks[s][v] != 0 when vertex v is touched
// on contour side s; both arrays hold one byte per mesh vertex.
// Marks a hit's source vertices on side source_side and its target vertices on the other
// side; ids not below the arrays' length are skipped, unknown types mark nothing.
void mark_hit_vertices(const PRPHitRecord &hit, std::vector<uint8_t> (&marks)[2]);
// The same entries set to value (0 takes a hit's marks back).
void set_hit_vertex_marks(const PRPHitRecord &hit, std::vector<uint8_t> (&marks)[2], uint8_t value);
// EF pairs p of ef_pairs with an edge vertex marked on side ef_pair_mesh_index[p] and a
// face vertex marked on the other side.
uint32_t count_covered_anchors(const std::vector<uint32_t> &ef_pairs, const std::vector<uint8_t> (&marks)[2],
                               const UntanglingData<std::vector> &untangling,
                               const CollisionData<std::vector> &collision);

}  // namespace tolv
