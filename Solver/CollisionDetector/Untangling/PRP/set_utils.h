#pragma once
// Small pure helpers shared by the PRP resolution stages: the inverse effective mass of a
// ray-cast hit, set operations on ascending id lists, and mesh membership tests.
#include <cstdint>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/SimulationCore/mesh_data.h"

namespace tolv {

// Sum over the vertices of both primitives of (interpolation weight)^2 / max(1e-8, mass),
// source vertices first, terms added in vertex order; 1 for an unknown hit type. A vertex
// id outside masses is fatal.
float hit_inverse_effective_mass(const PRPHitRecord &hit, const std::vector<float> &masses);

// Elements of a that also occur in b (one per match), ascending; a and b ascending.
std::vector<uint32_t> sorted_set_intersection(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b);
// Elements of a that do not occur in b, ascending; a and b ascending.
std::vector<uint32_t> sorted_set_difference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b);

// Membership tests on the host mesh data; element ids outside their lists are fatal. The
// list tests search linearly (the lists need not be sorted).
bool edge_has_vertex(const MeshData<std::vector> &mesh, uint32_t edge, uint32_t vertex);
bool face_has_vertex(const MeshData<std::vector> &mesh, uint32_t face, uint32_t vertex);
// face occurs in the adjacent-face list of edge.
bool edge_faces_contain(const MeshData<std::vector> &mesh, uint32_t face, uint32_t edge);
// other occurs in the adjacent-edge list of edge.
bool edge_edges_contain(const MeshData<std::vector> &mesh, uint32_t edge, uint32_t other);
// other occurs in the neighbour list of vertex.
bool vertex_neighbours_contain(const MeshData<std::vector> &mesh, uint32_t vertex, uint32_t other);

}  // namespace tolv
