#pragma once
// Setup stages of the collision side: which vertices, edges and triangles collide and
// each vertex's contact thickness, activation distance and friction; the first sizes of
// the collision record on host and device; and the first sizes of the untangling record.
#include <cstdint>
#include <functional>
#include <vector>

#include "Application/world_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "nuvra/runtime.h"

namespace tolv::Initializer {

// Fills collision_verts, collision_faces, collision_edges, vert_d_hat, vert_thickness
// and vert_friction_mu of the host simulation data (afresh). Only surface vertices of
// tetrahedral objects collide; an edge collides when both its vertices do; every
// triangle collides. The host collision data is not touched.
void init_collision_data(const std::vector<WorldData> &objects, const MeshData<std::vector> &host_mesh_data,
                         SimulationData<std::vector> &host_sim_data, CollisionData<std::vector> &host_collision_data);

// Local feature size of every vertex at the rest positions: the shortest incident edge
// and the smallest height of an incident triangle (1e10 for a vertex without either).
// Without `with_fixed`, edges and triangles with a fixed vertex are left out, as for the
// contact thickness: a vertex's thickness is at most half of kFeatureFraction times it.
std::vector<float> local_feature_sizes(const MeshData<std::vector> &host_mesh_data, bool with_fixed);
inline constexpr float kFeatureFraction = 0.9f;

// Uploads the six collision members of the simulation data, creating each buffer with
// the host array's length (re-creating one of another length); waits for the stream.
void upload_collision_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                           const SimulationData<std::vector> &host_sim_data,
                           SimulationData<nuvra::compute::Buffer> &sim_data,
                           const CollisionData<std::vector> &host_collision_data,
                           CollisionData<nuvra::compute::Buffer> &collision_data);
// In the shared form the six members become buffers over the host arrays: no step
// writes them after setup.
void upload_collision_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                           SimulationData<std::vector> &host_sim_data, SimulationData<nuvra::compute::Buffer> &sim_data,
                           const CollisionData<std::vector> &host_collision_data,
                           CollisionData<nuvra::compute::Buffer> &collision_data, ElementOutputStorage storage);

// Host counters and per-DOF work arrays (new entries zero, existing ones kept).
void size_host_collision_data(CollisionData<std::vector> &host_collision_data, const nuvra::compute::Device &device,
                              uint num_verts, uint num_faces, uint num_edges, uint num_dofs);
// The device twins of size_host_collision_data, created anew.
void allocate_fixed_device_collision_buffers(CollisionData<nuvra::compute::Buffer> &collision_data,
                                             const nuvra::compute::Device &device, uint num_verts, uint num_dofs);

// First capacities of the pair lists and of the contact-block list, then the byte-total
// log lines. The host version resizes (new entries zero), the device version creates.
void allocate_host_collision_buffers(CollisionData<std::vector> &host_collision_data,
                                     const nuvra::compute::Device &device, uint num_verts, uint num_faces,
                                     uint num_edges, uint num_dofs, bool pair_lists, bool contact_triplets);
void allocate_device_collision_buffers(CollisionData<nuvra::compute::Buffer> &collision_data,
                                       const nuvra::compute::Device &device, uint num_verts, uint num_faces,
                                       uint num_edges, uint num_dofs, bool pair_lists, bool contact_triplets);

// First sizes of every container member of the untangling record, derived from the
// vertex, triangle and edge counts. num_dofs and the two flags are not used.
void allocate_host_untangling_data(UntanglingData<std::vector> &host_untangling_data,
                                   const nuvra::compute::Device &device, uint num_verts, uint num_faces,
                                   uint num_edges, uint num_dofs, bool flag0, bool flag1);
void allocate_device_untangling_data(UntanglingData<nuvra::compute::Buffer> &untangling_data,
                                     const nuvra::compute::Device &device, uint num_verts, uint num_faces,
                                     uint num_edges, uint num_dofs, bool flag0, bool flag1);

// Gives both untangling records their first sizes unless they already have them; the
// lazy form of the two calls above for the first resolution of a scene whose setup left
// them empty.
void ensure_untangling_data(UntanglingData<std::vector> &host_untangling_data,
                            UntanglingData<nuvra::compute::Buffer> &untangling_data,
                            const nuvra::compute::Device &device, uint num_verts, uint num_faces, uint num_edges);

}  // namespace tolv::Initializer
