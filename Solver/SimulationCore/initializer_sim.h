#pragma once
// Setup stages that build the simulation data: degrees of freedom, energy element
// lists with their rest data, the fixed Hessian block layout, the upload to the
// device, the linear-solver work arrays and the pinned-point tables.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Application/pinned_targets.h"
#include "Application/world_data.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "nuvra/runtime.h"

namespace tolv::Initializer {

// Builds the host simulation data from the sorted objects and the host mesh data:
// element lists, DOF layout, rest state, rest data, constraint adjacency, Hessian
// block layout (verified) and the per-element triplet indices. Every list is built
// afresh, so a second call gives the same result as the first.
// A material that no simulation can use (a Poisson ratio outside (-1, 0.5)) is an
// input error.
void init_sim_data(const std::vector<WorldData> &objects, const MeshData<std::vector> &host_mesh_data,
                   SimulationData<std::vector> &host_sim_data);

// Where the device record keeps the per-element outputs (gradients and 3x3 blocks), the
// element groups' lists and rest data, the off-diagonal triplets and their layout and the
// arrays of the rest state and the vertex-DOF maps. Separate: device buffers of their own,
// filled from the host arrays. SharedWithHost: buffers over the host arrays' memory (the
// CPU device works in host memory), so the two records hold them once. Sharing is sound
// because the outputs are rewritten by whichever path evaluates the energies before its
// assembly reads them, the triplets are reset from the layout and assembled by whichever
// path runs the iteration before its product reads them, and the other shared arrays do
// not change after setup. A reader that compares one path's assembly with the other's
// must therefore copy the first before running the second. The host arrays must stay in
// place (no resize) while the device record lives. The step states stay separate (the
// host step runs its collision queries and line search on the device copies); the
// linear solver's arrays are placed by init_solver_work_arrays.
enum class ElementOutputStorage { Separate, SharedWithHost };

// Creates (where not yet valid) and fills the device record from the host record,
// then synchronises the stream.
void upload_sim_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                     const SimulationData<std::vector> &host_sim_data,
                     SimulationData<nuvra::compute::Buffer> &device_sim_data);
void upload_sim_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                     SimulationData<std::vector> &host_sim_data, SimulationData<nuvra::compute::Buffer> &device_sim_data,
                     ElementOutputStorage storage);

// Free the host lists that only setup reads, each as soon as its last reader has run
// (their CSR forms stay). The mesh's, once its record is built (nothing after
// init_mesh_data reads them): the vertex-neighbour, vertex-dihedral-edge,
// vertex-tetrahedron, edge and face adjacency lists; the vertex-edge and vertex-face lists
// stay, trimmed to their lengths, as queries and the intersection resolver read them after
// setup. The simulation record's, once init_sim_data has run: the DOF adjacency and the
// per-group element lists.
void release_setup_only_lists(MeshData<std::vector> &host_mesh_data);
void release_setup_only_lists(SimulationData<std::vector> &host_sim_data);

// Sizes the per-DOF arrays of the linear solver on the host (new diagonal and
// preconditioner blocks are the identity, everything else zero) and creates their
// device buffers anew. Nothing is uploaded. In the shared form the conjugate-gradient
// work arrays (solution, preconditioner, the four work vectors, partial sums and
// scalars) are buffers over the host arrays: each path's solve runs on its own record's
// arrays from start to end, and the device solve's result comes to the host copy of the
// solution anyway. The right-hand side and the diagonal blocks stay separate: the host
// step hands them to the device contact assembly and takes them back, the device step's
// untangling the other way round.
void init_solver_work_arrays(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                             const MeshData<std::vector> &host_mesh_data, SimulationData<std::vector> &host_sim_data,
                             SimulationData<nuvra::compute::Buffer> &device_sim_data);
void init_solver_work_arrays(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                             const MeshData<std::vector> &host_mesh_data, SimulationData<std::vector> &host_sim_data,
                             SimulationData<nuvra::compute::Buffer> &device_sim_data, ElementOutputStorage storage);

// The solver's pinned tables, filled by init_pinned_points.
struct PinnedPointTables {
    std::unordered_map<uint, uint> &vertex_slots;  // global vertex id -> index in vertex_targets
    std::unordered_map<uint, uint> &body_slots;    // sorted object index -> index in body_targets
    std::vector<PinnedVertexTarget> &vertex_targets;
    std::vector<PinnedBodyTarget> &body_targets;
};

// Rebuilds the pinned tables from scratch: one record per fixed point of a deformable
// object (its rest position as target) and one record per pinned rigid body (its rest
// transform, scale 1). A fixed index outside its object is an input error.
void init_pinned_points(const std::vector<WorldData> &objects, const MeshData<std::vector> &host_mesh_data,
                        const SimulationData<std::vector> &host_sim_data, PinnedPointTables tables);

// Rest position of vertex k of one object: its rest transform applied to stored
// position k. An index past the object's positions is an input error.
float3 get_rest_position(const WorldData &object, uint k);

// ---- Pieces of init_sim_data, also usable on their own -------------------------------

// A dihedral edge (x0, x1, x2, x3), x0-x1 the hinge, is usable for bending when its four
// ids differ and name positions, its hinge is not shorter than 1e-6 and neither wing is
// degenerate. NaN fails.
bool is_valid_dihedral_element(const uint4 &ids, const std::vector<float3> &positions);
// A stretch triangle needs three distinct vertices and a rest area above rounding.
bool is_valid_stretch_face(const uint3 &ids, const std::vector<float3> &positions);
// Signed rest angle of a stencil; flat consistently oriented wings give 0.
float bending_rest_angle(const float3 &x0, const float3 &x1, const float3 &x2, const float3 &x3);
// 3 / (A1 + A2) K K^T, K the cotangent weights of the hinge stencil; K annihilates
// every planar configuration of the stencil.
float4x4 bending_quadratic_form(const float3 &x0, const float3 &x1, const float3 &x2, const float3 &x3);
// Largest coefficient (stiffness times rest measure, at the scale of the Hessian) that an
// element may have: gradients, Hessians and their products with a step stay finite in
// single precision.
inline constexpr double kMaxElementCoefficient = 1e30;
// The coefficient of bending element i at a stiffness scale of 1: area_bending_stiffness
// x rest weight x |quadratic form|.
double bending_coefficient(const SimulationData<std::vector> &sim, size_t i);
// The coefficient of stretch face i: (mu + lambda) thickness x rest area x |Dm^-1|^2.
double stretch_face_coefficient(const SimulationData<std::vector> &sim, size_t i);
// The 4x4 mass matrix over (1, x, y, z) of the affine body of sorted object m, from its
// body-frame positions: lumped vertex masses for a shell or a body with tetrahedra, the
// exact moments of the enclosed solid times the density otherwise; diagonal entries
// raised to 2^-23.
float4x4 affine_body_mass_matrix(const WorldData &object, const MeshData<std::vector> &host_mesh_data,
                                 const std::vector<float3> &x_local_rest, uint m);

// Rebuilds the DOF adjacency (vert_adj_vert_lists, vert_adj_verts) and every group's
// per-DOF element lists from the groups' element lists; sizes gradients and hessians.
void init_constraint_adjacency(SimulationData<std::vector> &host_sim_data);

// Lays out hessian_triplets / hessian_triplet_property from vert_adj_verts.
void init_hessian_layout(SimulationData<std::vector> &host_sim_data);

// Walks the layout once and returns the first broken rule as its message, or nothing
// when the layout keeps every promise the block-sparse product relies on.
std::optional<std::string> verify_hessian_layout(const std::vector<TripletProperty> &layout,
                                                 const std::vector<uint> &vert_adj_verts);

// Fills every group's triplet_indices from the adjacency (after the layout).
void init_triplet_indices(SimulationData<std::vector> &host_sim_data);

// ---- Constraint clustering (not part of setup) -----------------------------------------

// Greedy colouring of the elements of one group: appends clusters (ascending element
// ids) so that no two elements of a cluster share a DOF. element_lists[d] lists the
// elements that contain DOF d. Logs "Cluster Count of {} = {}".
void cluster_constraints(const std::string &name, std::vector<std::vector<uint>> &clusters,
                         const std::vector<std::vector<uint>> &element_lists, const std::vector<uint2> &indices);
void cluster_constraints(const std::string &name, std::vector<std::vector<uint>> &clusters,
                         const std::vector<std::vector<uint>> &element_lists, const std::vector<uint4> &indices);
// The same over items whose conflicts are given as adjacency lists; prefix receives 0
// and the running sums of the cluster sizes.
void cluster_vertices(const std::vector<std::vector<uint>> &adjacency, std::vector<std::vector<uint>> &clusters,
                      std::vector<uint> &prefix);

// Builds the cluster members of the host record (springs, bending stencils, DOFs).
void init_constraint_clusters(SimulationData<std::vector> &host_sim_data);
// Enqueues the uploads of the cluster members (creating missing buffers).
void upload_constraint_clusters(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                                const SimulationData<std::vector> &host_sim_data,
                                SimulationData<nuvra::compute::Buffer> &device_sim_data);

}  // namespace tolv::Initializer
