#pragma once
// The global mesh layout of all registered objects after setup: per-object vertex,
// face and edge ranges, the global topology, and the maps between registration ids,
// sorted indices and global and local vertex ids.
#include <vector>

#include "Solver/Core/float_n.h"
#include "nuvra/runtime.h"

namespace tolv {

// Container is std::vector on the host and nuvra::compute::Buffer on the device.
// Lists of lists live on the host only; the device instance leaves them empty.
template <template <typename...> class Container> struct MeshData {
    uint num_meshes = 0;  // laid-out objects
    uint num_verts = 0;   // global vertex count

    // Per sorted object its first global vertex, triangle and edge; last entry the total.
    Container<uint> prefix_num_verts;
    Container<uint> prefix_num_faces;
    Container<uint> prefix_num_edges;

    Container<uint3> sa_faces;  // global vertex ids, object after object
    Container<uint2> sa_edges;  // global vertex ids, object after object

    Container<uint> sorted_to_registration_id;    // per sorted index
    Container<uint> registration_to_sorted_index;  // per registration id

    Container<uint> sa_vert_local_id;  // per global vertex: index within its object
    Container<uint> sa_vert_mesh_id;   // per global vertex: sorted index of its object

    std::vector<std::vector<uint>> vert_adj_edges;  // per global vertex the ids of its edges

    Container<float2> sa_material_x;  // per global vertex the material-space position
};

}  // namespace tolv
