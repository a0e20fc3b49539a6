#pragma once
// What the intersection resolver leaves on the host and device: edge-face pair
// attributes, pair adjacency, contours with their records, and the response pairs
// handed to the Newton solve.
#include <vector>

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

// Container is std::vector on the host and nuvra::compute::Buffer on the device.
// Lists live on the host only; the device instance leaves them empty.
// Per-pair members are indexed by the position in narrow_phase_list_ef.
template <template <typename...> class Container> struct UntanglingData {
    Container<uint> ef_pair_contour_index;  // contour of each pair, 0xffffffff for none
    Container<uint> ef_pair_mesh_index;
    Container<float3> ef_pair_pos_3D;  // point on the edge
    Container<float4> ef_pair_pos_2D;  // edge point and face point in 2D coordinates

    std::vector<std::vector<uint>> ef_pair_adj_pairs_ext;  // per pair its adjacent pairs
    std::vector<std::vector<uint>> intersection_contours;  // per contour its pair ids
    std::vector<PRPContourRecord> contour_records;         // one per contour

    // Response pairs of the untangling stage, with one index record each.
    std::vector<CollisionPair::CollisionPairTemplate> target_point_template_pairs;
    std::vector<uint4> target_point_template_pairs_indices;
};

}  // namespace tolv
