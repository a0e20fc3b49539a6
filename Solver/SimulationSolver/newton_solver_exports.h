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
// stiffnesses, area, the two points each pair pulls together (from x_iter_start),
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

}  // namespace tolv
