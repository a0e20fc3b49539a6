#pragma once
// The steps both PRP drivers run around their search, in one place: the contour hash,
// the classification of the contours (with the open-edge flags of the EF pairs), the pass
// counts in the statistics, the summary lines of the responses and the response output
// (constraint pairs, their hash, their upload and the region lists).
#include <cstdint>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "nuvra/runtime.h"

namespace tolv {

// Hash of the contours (each as its EF pair list) and the pairs' side labels.
uint64_t prp_contours_hash(const UntanglingData<std::vector> &untangling);
// Hash of the contour records (type, side-closed flags, loop-pair flags) and the count of
// classified contours.
uint64_t prp_classify_hash(const std::vector<PRPContourRecord> &records, uint32_t classified);
// The selection fingerprints of the hit infos (prp_selection_hashes), one [DET] line each.
void log_prp_selection_hashes(const std::vector<PRPMinContourHitInfo> &infos);

// Per EF pair (of the first ef_count) 1 when its edge borders at most one face. An edge id
// outside the mesh is fatal.
std::vector<uint8_t> ef_pair_open_edge_flags(const CollisionData<std::vector> &collision,
                                             const MeshData<std::vector> &mesh, uint32_t ef_count);

// One contour record per contour (type, side-closed flags, loop-pair flags) into
// untangling.contour_records, which ends with exactly as many records as contours;
// returns how many are classified (type != 0). Pair tables shorter than ef_count are fatal.
uint32_t classify_prp_contours(UntanglingData<std::vector> &untangling, const CollisionData<std::vector> &collision,
                               const MeshData<std::vector> &mesh, uint32_t ef_count);

// The pass counts (mesh sizes, EF pairs, contours, classified contours, loop pairs) in the
// scene's statistics, with prp_debug or collect_iteration_debug.
void record_prp_pass_counts(const MeshData<std::vector> &mesh, uint32_t ef_count, uint32_t contour_count,
                            uint32_t classified, uint32_t loop_pairs);

// The summary lines of the responses of the active contours: ray counts, objectives,
// displacement costs and penetration depths, and the ray-casting time of the path
// (`path` "CPU" or "GPU").
void log_prp_response_summary(const std::vector<uint32_t> &active, const std::vector<PRPMinContourHitInfo> &infos,
                              double total_raycast_ms, const char *path);

// The response output: the constraint pairs of the selected hit infos replace the
// untangling data's pairs, their hash is logged, they are appended to the narrow-phase
// lists on host and device, and the region lists are rebuilt.
void output_prp_responses(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                          UntanglingData<std::vector> &host_untangling, CollisionData<std::vector> &host_collision,
                          CollisionData<nuvra::compute::Buffer> &device_collision, const MeshData<std::vector> &mesh,
                          const std::vector<float3> &face_normals, const std::vector<float3> &edge_normals,
                          const std::vector<float3> &vertex_normals, const std::vector<PRPMinContourHitInfo> &selected);

}  // namespace tolv
