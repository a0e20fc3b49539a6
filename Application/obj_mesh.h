#pragma once
// Triangle-mesh input from Wavefront OBJ files and the mesh topology derived
// from triangle and tetrahedron lists.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Application/world_data.h"

namespace tolv {

// Reads an OBJ file (and the MTL files it references, looked up in the OBJ
// file's folder) through tinyobjloader, triangulated, into mesh: positions,
// texture coordinates, triangles with their normal and texture-coordinate index
// triples and material ids, material names, the triangles rejected because two
// corners share a vertex ("Illigal Face Input ..." on stderr), then the unique and
// dihedral edges. Meant for an empty record: positions (and uvs / uv_to_vertex
// when the file has texture coordinates) are resized and the edge lists rebuilt,
// every other list is appended to.
//
// A file that cannot be parsed, a face index outside the file's vertex, normal
// or texture-coordinate lists, and a face the library had to drop (fewer than
// three corners, or a bad index in a polygon) are input errors: logged,
// std::runtime_error thrown, mesh left unchanged. Returns true.
bool load_obj_mesh(std::string_view path, Initializer::InputMesh &mesh);

// The unique edges (a < b, ascending) of faces and, with with_dihedral, one
// dihedral edge (a, b, c_i, c_j) for every pair of triangles i < j sharing the
// edge (c: the vertex opposite the edge). Both outputs are emptied first.
void extract_unique_edges(const std::vector<std::array<uint32_t, 3>> &faces,
                          std::vector<std::array<uint32_t, 2>> &edges,
                          std::vector<std::array<uint32_t, 4>> &dihedral_edges, bool with_dihedral);

// The boundary of a tetrahedral mesh: the faces that belong to exactly one
// tetrahedron, oriented to face away from its fourth vertex (sorted-record
// order); their vertices, ascending; and the split of the tetrahedra into those
// with a boundary vertex (appended to boundary_tets) and the others (appended to
// interior_tets). A tetrahedron index outside positions is an input error that
// changes no output.
void extract_tet_surface_faces(const std::vector<std::array<float, 3>> &positions,
                               const std::vector<std::array<uint32_t, 4>> &tets, std::vector<uint32_t> &interior_tets,
                               std::vector<uint32_t> &boundary_tets,
                               std::vector<std::array<uint32_t, 3>> &boundary_faces,
                               std::vector<uint32_t> &boundary_vertices);

}  // namespace tolv
