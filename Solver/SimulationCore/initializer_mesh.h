#pragma once
// Setup stages that order the registered objects and build the host mesh record:
// global numbering of vertices and elements, rest positions, fixed points, topology
// tables, areas, volumes, thicknesses and masses; and its upload to the device.
#include <vector>

#include "Application/world_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "nuvra/runtime.h"

namespace tolv::Initializer {

// Floors of the mass-property stage.
inline constexpr float kMinArea = 1e-7f;    // triangle, vertex and edge areas, vertex masses
inline constexpr float kMinVolume = 1e-8f;  // tetrahedra

// Sorts the objects in place by material type, then registration id.
void sort_world_data(std::vector<WorldData> &objects);

// Orders the objects (sort_world_data), stores each one's sorted index, makes every
// material block agree with its object's material type (a block of another kind is
// replaced by the defaults of the right kind) and sets is_shell. Input errors: an
// object without positions, a rigid mesh that is not closed.
void prepare_world_data(std::vector<WorldData> &objects);

// Checks every index of every object's input lists against its own vertex count
// (triangles, edges, dihedral edges, tetrahedra, fixed points), that no triangle or
// edge repeats a vertex, and that each fixed point has its stiffness. Input error
// naming the object and the offending entry.
void validate_world_data_indices(const std::vector<WorldData> &objects);

// Builds host_mesh_data afresh from the sorted objects: the record is reset first, so
// a second call gives the same result as the first. Runs validate_world_data_indices,
// then the element stage, the topology stage and the mass-property stage.
// Input errors: no objects, a scene without vertices, triangles or edges, bad indices,
// a vertex in no triangle (tetrahedral objects: in no triangle and no tetrahedron), a
// tetrahedral object without tetrahedra, a triangle whose edges are missing from its
// object's edge list, and an object whose volume or body mass is not positive (a
// shell of thickness 0, a closed mesh wound inward).
void init_mesh_data(const std::vector<WorldData> &objects, MeshData<std::vector> &host_mesh_data);

// The three stages of init_mesh_data, in order, on a record reset beforehand.
void init_mesh_elements(const std::vector<WorldData> &objects, MeshData<std::vector> &host_mesh_data);
void init_mesh_topology(MeshData<std::vector> &host_mesh_data);
void init_mesh_mass_properties(const std::vector<WorldData> &objects, MeshData<std::vector> &host_mesh_data);

// Copies the counts and uploads every array to the device record, creating each buffer
// with the host array's length (re-creating one whose length differs). The dihedral
// arrays are skipped without dihedral edges, the tetrahedron arrays without
// tetrahedra. Waits for the stream.
void upload_mesh_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                      const MeshData<std::vector> &host_mesh_data, MeshData<nuvra::compute::Buffer> &mesh_data);

// Where the device mesh record keeps its arrays. Separate: buffers of their own filled
// from the host arrays. SharedWithHost: buffers over the host arrays' memory (the CPU
// device works in host memory), so the mesh is held once; sound because no array of the
// mesh record changes after setup. The host arrays must then stay in place (no resize)
// while the device record lives.
enum class MeshStorage { Separate, SharedWithHost };
void upload_mesh_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                      MeshData<std::vector> &host_mesh_data, MeshData<nuvra::compute::Buffer> &mesh_data,
                      MeshStorage storage);

// Frees, on both records, the mesh arrays that only setup reads once the simulation
// record is built: the model and scaled model positions and the rest velocities (the
// simulation record holds the last two as x_local_rest and v_rest), the vertex to
// dihedral-edge and vertex to tetrahedron CSR arrays and the face adjacency (fixed-size
// and CSR). In the shared form the device buffers lie over these host arrays, so both go.
void release_setup_only_arrays(MeshData<std::vector> &host_mesh_data, MeshData<nuvra::compute::Buffer> &mesh_data);

}  // namespace tolv::Initializer
