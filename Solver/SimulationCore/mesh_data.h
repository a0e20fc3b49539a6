#pragma once
// The flattened picture of every registered object after setup: all vertices,
// triangles, edges, dihedral edges and tetrahedra in one global numbering (objects in
// sorted order, each object's elements in input order), with per-element geometry,
// masses, thicknesses and topology tables, and the maps between registration ids and
// sorted indices.
#include <vector>

#include "Solver/Core/float_n.h"
#include "nuvra/runtime.h"

namespace tolv {

// Container is std::vector on the host and nuvra::compute::Buffer on the device; both
// instances have the same members in the same order. Host-only members are plain
// vectors in both and stay empty in the device instance.
//
// A CSR array holds n + 1 absolute begin positions into the same array, then the
// concatenated lists (see flatten_to_csr). Empty slots of fixed-size adjacency entries
// hold 0xffffffff. Every element id stored is global; per-mesh arrays are indexed by
// sorted index. Arrays marked "freed after setup" are read only while the records are
// built; the solver's setup empties them in both instances (release_setup_only_arrays).
template <template <typename...> class Container> struct MeshData {
    uint num_meshes = 0;          // M
    uint num_verts = 0;           // V
    uint num_faces = 0;           // F, triangles
    uint num_edges = 0;           // E
    uint num_dihedral_edges = 0;  // D
    uint num_tets = 0;            // T

    Container<float3> sa_rest_x;          // V: input position after scale, rotation, translation
    Container<float3> sa_rest_v;          // V: all zero (freed after setup)
    Container<float3> sa_model_x;         // V: input position as loaded (freed after setup)
    Container<float3> sa_scaled_model_x;  // V: input position times the object scale (freed after setup)
    Container<float2> sa_material_x;      // V: (x, z) of the untransformed input position
    Container<uint3> sa_faces;            // F: three global vertex ids
    Container<uint2> sa_edges;            // E: two global vertex ids
    Container<uint4> sa_dihedral_edges;   // D: four global vertex ids
    Container<uint4> sa_tets;             // T: four global vertex ids
    Container<uint> sa_mesh_face_orientation;  // M
    Container<float> sa_mesh_mass;             // M: body mass
    Container<float> sa_vert_mass;             // V: lumped mass, at least 1e-7
    Container<float> sa_vert_mass_inv;         // V: 1 / mass, 0 for a fixed vertex
    Container<uint> sa_is_fixed;               // V: 1 for a fixed vertex
    Container<float> sa_fixed_stiffness;       // V: 0 when not fixed
    Container<uint> sa_vert_mesh_type;         // V: material type of the vertex's object
    Container<uint> sa_vert_local_id;          // V: index within its object
    Container<uint> sa_vert_mesh_id;           // V: sorted index of its object
    Container<uint> sa_face_mesh_id;           // F
    Container<uint> sa_edge_mesh_id;           // E
    Container<uint> sa_dihedral_edge_mesh_id;  // D
    Container<uint> sa_tet_mesh_id;            // T
    Container<float> sa_mesh_surface_area;     // M: sum of the object's triangle areas
    Container<float> sa_mesh_volume;           // M: volume the body mass is derived from
    Container<float> sa_vert_area;             // V: a third of its triangles' areas
    Container<float> sa_edge_area;             // E: a third of its triangles' areas
    Container<float> sa_face_area;             // F
    Container<float> sa_tet_volume;            // T: signed, at least 1e-8
    Container<float> sa_vert_volume;           // V: the vertex's share of the body volume
    Container<float> sa_vert_thickness;        // V
    Container<float> sa_edge_thickness;        // E
    Container<float> sa_face_thickness;        // F
    Container<float3> sa_mesh_translation;     // M
    Container<float3> sa_mesh_scale;           // M
    Container<float3> sa_mesh_rotation;        // M: radians about x, y, z
    Container<uint> vert_neighbors;            // CSR: per vertex the other ends of its edges
    Container<uint> vert_adj_faces;            // CSR: per vertex its triangles
    Container<uint> vert_adj_edges;            // CSR: per vertex its edges
    Container<uint> vert_adj_dihedral_edges;   // CSR: per vertex the dihedral edges naming it (freed after setup)
    Container<uint> vert_adj_tets;             // CSR: per vertex its tetrahedra (freed after setup)
    Container<uint2> edge_adj_faces;           // E: first two triangles containing the edge
    Container<uint4> edge_adj_edges;           // E: first four other edges of its triangles
    Container<uint3> face_edges;               // F: edges (v0 v1), (v1 v2), (v2 v0)
    Container<uint3> face_adj_faces;           // F: first three edge neighbours (freed after setup)
    Container<uint> edge_adj_faces_csr;        // CSR: per edge all its triangles
    Container<uint> edge_adj_edges_csr;        // CSR: per edge all other edges of its triangles
    Container<uint> face_adj_faces_csr;        // CSR: per triangle all its edge neighbours (freed after setup)

    // Host only.
    std::vector<uint> vert_prefix;           // M + 1: first global vertex per mesh, then V
    std::vector<uint> face_prefix;           // M + 1
    std::vector<uint> edge_prefix;           // M + 1
    std::vector<uint> dihedral_edge_prefix;  // M + 1
    std::vector<uint> tet_prefix;            // M + 1
    std::vector<uint> sorted_index_to_registration_id;  // M
    std::vector<uint> registration_id_to_sorted_index;  // M
    std::vector<uint> vert_component_id;  // V: connected component within its mesh
    std::vector<std::vector<uint>> vert_neighbor_lists;
    std::vector<std::vector<uint>> vert_adj_face_lists;
    std::vector<std::vector<uint>> vert_adj_edge_lists;
    std::vector<std::vector<uint>> vert_adj_dihedral_edge_lists;
    std::vector<std::vector<uint>> vert_adj_tet_lists;
    std::vector<std::vector<uint>> edge_adj_face_lists;
    std::vector<std::vector<uint>> edge_adj_edge_lists;
    std::vector<std::vector<uint>> face_adj_face_lists;
    std::vector<uint> fixed_verts;  // global ids, mesh by mesh in fixed-point order
    std::vector<std::vector<uint>> fixed_verts_per_mesh;  // M
};

}  // namespace tolv
