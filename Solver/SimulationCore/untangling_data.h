#pragma once
// What the intersection resolver works in: edge-face pair attributes and adjacency,
// contours with their records, the response pairs handed to the Newton solve, region
// labels, normals and the working buffers of the PRP drivers.
#include <cstdint>
#include <set>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/Device/combo_summary.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/runtime.h"

namespace tolv {

// One intersection contour. type: 1 Closed, 2 Eight, 3 LL, 4 BLI, 5 Cross, 6 BIBI,
// 7 BBII, 0 none of these.
struct PRPContourRecord {
    uint pair_count = 0;
    int type = 0;
    std::vector<uint> loop_pairs;
    std::vector<uint> boundary_pairs;
    bool mesh_closed[2] = {false, false};
    std::vector<uint8_t> loop_pair_on_boundary;
};

// Container is std::vector on the host and nuvra::compute::Buffer on the device; both
// instances have the same members in the same order. Members declared as std::vector
// are host lists in both instances and stay empty on the device. Per-pair members are
// indexed by the position in narrow_phase_list_ef. The container members get their
// first sizes (allocate_host_untangling_data / allocate_device_untangling_data) at setup
// when untangling is on then, else on the first resolution (ensure_untangling_data):
// about 7.5 KB per vertex that a scene without untangling never needs. The PRP drivers
// grow some of them by name.
template <template <typename...> class Container> struct UntanglingData {
    Container<uint2> ef_pair_adj_pairs;    // first two neighbours, 0xffffffff when missing
    Container<uint> ef_pair_contour_index;  // contour of each pair, 0xffffffff for none
    Container<uint> ef_pair_mesh_index;     // side label 0 or 1
    Container<uint> ef_pair_region_code;    // region code of the GIA method
    Container<float> ef_pair_length;        // half the summed distance to the neighbours
    Container<uint> contour_count;          // element 0: number of contours
    std::vector<std::vector<uint>> intersection_contours;  // per contour its pair ids
    std::vector<PRPContourRecord> contour_records;         // one per contour
    std::vector<CollisionPair::CollisionPairTemplate> target_point_template_pairs;  // response pairs
    std::vector<uint4> target_point_template_pairs_indices;  // one index record per response pair
    std::vector<std::set<uint>> region_vertex_sets;  // four regions per contour, after growth
    std::vector<std::set<uint>> region_seed_sets;    // the same after seeding
    Container<float4> ef_pair_pos_2d;  // edge point and face point in 2D coordinates
    Container<float3> ef_pair_pos_3D;  // point on the edge
    std::vector<uint2> loop_vertex_list;                // (loop vertex, its pair)
    std::vector<std::vector<uint>> ef_pair_adjacency;   // neighbour list of each pair
    std::vector<float3> refined_positions;
    std::vector<uint2> refined_edges;
    std::vector<uint2> refined_ef_pair_indices;
    std::vector<std::vector<int>> ef_pair_adjacency_parity;
    Container<uint> vert_region_indices_csr;  // per-vertex region labels (CSR)
    Container<uint> edge_region_indices_csr;
    Container<uint> face_region_indices_csr;
    Container<float3> face_normals;
    Container<float3> edge_normals;
    Container<float3> vertex_normals;
    Container<uint> prp_vert_adj_contours_csr;
    Container<uint> prp_total_counts;
    Container<uint> prp_scratch_per_edge;  // PRP driver scratch, one word per edge at setup
    Container<uint> prp_runtime_count;
    Container<uint> prp_runtime_prefix;
    Container<uint> prp_runtime_flags;
    Container<uint> prp_keyed_csr_fill_counts;
    Container<uint2> prp_runtime_uint2_indices;
    Container<float4> prp_runtime_hit_attrs;
    Container<uint2> prp_batch_uint2_indices;  // ray-cast hit keys
    Container<float4> prp_batch_hit_attrs;     // ray-cast hit attributes
    Container<float3> prp_batch_combo_dirs;    // candidate directions
    Container<uint> prp_batch_hit_combo_id;
    Container<uint> prp_batch_selected_roots;
    Container<uint> prp_batch_vf_request_src_ids;
    Container<uint> prp_batch_vf_request_task_id;
    Container<uint> prp_batch_ee_request_src_ids;
    Container<float> prp_batch_ee_request_ray_max_dist;
    Container<uint> prp_batch_ee_request_task_id;
    Container<uint> prp_batch_fv_request_dst_ids;
    Container<uint> prp_batch_fv_request_task_id;
    Container<uint> prp_batch_task_contour_idx;
    Container<uint2> prp_batch_task_target_face_range;
    Container<uint2> prp_batch_task_target_edge_range;
    Container<float> prp_batch_task_target_edge_proj_min;
    Container<uint2> prp_batch_task_source_face_range;
    Container<uint> prp_batch_task_src_face_prefix;
    Container<uint> prp_batch_task_src_face_ids;
    Container<uint> prp_batch_task_dst_face_prefix;
    Container<uint> prp_batch_task_dst_face_ids;
    Container<uint> prp_batch_task_dst_edge_prefix;
    Container<uint> prp_batch_task_dst_edge_ids;
    Container<uint> prp_batch_task_boundary_hop_dense;
    Container<float> prp_batch_task_boundary_geom_dense;
    Container<uint> prp_batch_task_locality_max_hop;
    Container<uint2> prp_batch_task_hit_range;
    Container<uint> prp_batch_compact_task_id;
    Container<PRPDeviceComboSummary> prp_batch_combo_summary;
    Container<uint> prp_keyed_csr_count_src;
    Container<uint> prp_csr_touched_rows;
    Container<uint> prp_keyed_csr_prefix_src;
    Container<uint> prp_csr_touched_counts;
    Container<uint> prp_keyed_csr_data_src;
    Container<uint> prp_csr_touched_prefix;
    Container<uint> prp_runtime_cc_parent;
    Container<uint> prp_runtime_cc_changed;
    Container<uint> prp_scratch_word;  // PRP driver scratch, one word at setup
    Container<uint> prp_runtime_root_task_idx;
    Container<uint> prp_runtime_root_hit_count;
    Container<uint> prp_runtime_root_kept_hit_count;
    Container<uint> prp_runtime_root_boundary_attached;
    Container<uint> prp_runtime_root_coverage_count;
    Container<uint> prp_runtime_root_canonical_key;
    Container<uint> prp_runtime_root_canonical_key_high;
    Container<float> prp_runtime_root_max_kept_tgt_geom;
    Container<uint> prp_keyed_csr_hash_keys;
    Container<uint> prp_runtime_coverage_dense_mask;
    Container<uint> prp_runtime_root_dense_id;
    Container<uint> prp_runtime_valid_root_count;
    Container<uint> prp_batch_task_ef_prefix;
    Container<uint3> prp_batch_task_ef_edges;
    Container<uint3> prp_batch_task_ef_faces;
    Container<uint> prp_batch_selected_boundary_counts;
    Container<uint> prp_batch_selected_hit_counts;
    Container<uint> prp_batch_selected_keys;
    Container<uint> prp_batch_selected_key_highs;
    Container<uint> prp_batch_task_component_count;
    Container<uint> prp_batch_task_largest_component_hits;
    Container<float> prp_batch_task_max_kept_tgt_geom;
    std::vector<uint> vertex_locks;  // one lock word per vertex (0 free, 1 held)
    bool containers_sized = false;   // the container members have their first sizes
};

}  // namespace tolv
