#pragma once
// Hit adjacency of one CPU combo evaluation: links each hit to the hits of the same
// contour slot whose source and target primitives are incident or adjacent on the mesh,
// and optionally hits that enter and leave one solid object along the ray, so that
// cluster culling can find connected groups of hits.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"

namespace tolv {

// Per mesh element the packed-hit indices of the current slot: VF hits by source vertex,
// EE hits by source edge, FV hits by source face and by target vertex. Sized to the
// mesh once per driver call; every list is empty between slots.
struct PrpHitBuckets {
    std::vector<std::vector<uint32_t>> vertex_hit_buckets;
    std::vector<std::vector<uint32_t>> edge_hit_buckets;
    std::vector<std::vector<uint32_t>> face_hit_buckets;
    std::vector<std::vector<uint32_t>> fv_target_vertex_buckets;

    void resize_for(const MeshData<std::vector> &mesh) {
        vertex_hit_buckets.assign(mesh.num_verts, {});
        edge_hit_buckets.assign(mesh.num_edges, {});
        face_hit_buckets.assign(mesh.num_faces, {});
        fv_target_vertex_buckets.assign(mesh.num_verts, {});
    }
};

// The hits of slot s are packed_hits[slot_offset[s], slot_offset[s] + slot_count[s]),
// of contour hit_contour[g]. Fills hit_adjacency (resized to one list per packed hit,
// all emptied first) with symmetric links that never leave a slot: first the
// candidate-search links in rule order, then the solid-interior links (scene parameter
// PRP_solid_interior_adjacency and its options). Runs under the profiler scope
// "evaluate_batched_contours_of_single_combo.build_hit_adjacency"; with fewer than two
// hits in all nothing runs and every list stays empty. Leaves the buckets empty. A link
// that escapes its slot or has no mirror is fatal (broken mesh adjacency).
void build_hit_adjacency(const std::vector<PRPHitRecord> &packed_hits, const std::vector<uint32_t> &slot_offset,
                         const std::vector<uint32_t> &slot_count, const std::vector<uint32_t> &hit_contour,
                         const MeshData<std::vector> &mesh, const std::vector<float3> &face_normals,
                         const std::vector<float3> &edge_normals, PrpHitBuckets &buckets,
                         std::vector<std::vector<uint32_t>> &hit_adjacency);

// The candidate-search neighbours of hit g among the bucketed hits (room for 16 reserved).
std::vector<uint32_t> find_hit_adjacency_candidates(const std::vector<PRPHitRecord> &packed_hits, uint32_t g,
                                                    const MeshData<std::vector> &mesh, const PrpHitBuckets &buckets);
// The same neighbours appended to out.
void append_hit_adjacency_candidates(const std::vector<PRPHitRecord> &packed_hits, uint32_t g,
                                     const MeshData<std::vector> &mesh, const PrpHitBuckets &buckets,
                                     std::vector<uint32_t> &out);

}  // namespace tolv
