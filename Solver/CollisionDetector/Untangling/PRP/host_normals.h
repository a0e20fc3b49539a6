#pragma once
// Host preparation stages of the CPU PRP driver: unit normals of every face, edge and
// vertex at the current positions, and per vertex the contour sides whose EF pairs
// touch it.
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace tolv::utils {

// Face normals from the current positions (flipped for meshes with a set orientation
// flag; zero for a degenerate face), then edge and vertex normals as the normalised
// area-weighted sums of their faces' normals. The caller sizes the three arrays to the
// face, edge and vertex counts.
void compute_normals(const MeshData<std::vector> &mesh, const SimulationData<std::vector> &sim,
                     std::vector<float3> &face_normals, std::vector<float3> &edge_normals,
                     std::vector<float3> &vertex_normals);

// Per vertex the ascending, duplicate-free contour-side ids (2 * contour + side): a
// pair's edge vertices get its edge side, its face vertices the opposite side.
// Loop-vertex pairs and pairs outside every contour add nothing. The lists are replaced.
void compute_vert_in_boundary_flag(const CollisionData<std::vector> &collision,
                                   const UntanglingData<std::vector> &untangling, const MeshData<std::vector> &mesh,
                                   std::vector<std::vector<uint>> &vertex_boundary_lists);

}  // namespace tolv::utils
