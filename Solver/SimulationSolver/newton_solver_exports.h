#pragma once
// Snapshots of the solver's host records for inspection from Python: the response
// pairs of the untangling stage, the intersection contours, and the material-space
// positions. Each export is an ordered list of named arrays with a fixed element type
// and shape; the Python module turns every entry into a numpy array of a dict.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace tolv {

// One named array in row-major order; the element type is the held vector's.
struct ExportArray {
    std::string key;
    std::vector<size_t> shape;
    std::variant<std::vector<uint8_t>, std::vector<uint32_t>, std::vector<float>> data;

    size_t element_count() const;
};
using ExportTable = std::vector<ExportArray>;

// The response pairs handed to the Newton solve: vertex ids, weights, type, normal,
// stiffnesses, area, the two points each pair pulls together (from sa_x_iter_start),
// and the index records.
ExportTable export_response_pair_data(const UntanglingData<std::vector> &untangling,
                                      const SimulationData<std::vector> &sim);

// The edge-face pairs with their contour and mesh indices and positions, the pair
// adjacency and the contours as prefix/data arrays, the contour types, and fixed
// placeholder entries of the PRP debug view.
ExportTable export_intersection_contour_data(const CollisionData<std::vector> &collision,
                                             const UntanglingData<std::vector> &untangling);

// Material-space positions in global vertex order and per object by registration id.
// Inconsistent records are reported with std::runtime_error.
struct MaterialPositionExport {
    std::vector<float2> global_positions;
    std::vector<std::vector<float2>> mesh_positions;  // indexed by registration id
};
MaterialPositionExport export_material_position_data(const MeshData<std::vector> &mesh);

// Sum of element count times element size over every array of the collision record.
template <template <typename...> class Container> uint64_t count_collision_buffer_bytes(const CollisionData<Container> &c) {
    uint64_t bytes = 0;
    auto add = [&](const auto &array) {
        bytes += uint64_t(array.size()) * sizeof(typename std::decay_t<decltype(array)>::value_type);
    };
    add(c.broad_phase_collision_count);
    add(c.narrow_phase_collision_count);
    add(c.broad_phase_list_vf);
    add(c.broad_phase_list_ee);
    add(c.toi_per_dof);
    add(c.contact_energy);
    add(c.narrow_phase_list);
    add(c.narrow_phase_list_indices);
    add(c.sa_triplet_info);
    add(c.sa_cgA_contact_offdiag_triplet);
    add(c.sa_cgA_contact_offdiag_triplet_indices);
    add(c.sa_cgA_contact_offdiag_triplet_indices2);
    add(c.sa_cgA_contact_offdiag_triplet_property);
    add(c.sa_cgA_contact_offdiag_triplet_property2);
    add(c.contact_dof_work0);
    add(c.contact_dof_work1);
    add(c.contact_dof_count0);
    add(c.contact_dof_count1);
    add(c.contact_dof_offset0);
    add(c.contact_dof_offset1);
    add(c.narrow_phase_count_saved);
    add(c.vert_collision_work);
    add(c.broad_phase_list_ef);
    add(c.narrow_phase_list_ef);
    add(c.narrow_phase_list_ef_indices);
    return bytes;
}

}  // namespace tolv
