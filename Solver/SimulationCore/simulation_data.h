#pragma once
// The solver's working record of degrees of freedom (DOFs): DOF and vertex states, the
// maps between vertices and DOFs, the element groups of every energy term, the fixed
// Hessian block layout and the work arrays of the Newton and linear solvers.
//
// Soft vertices come first and are their own DOFs (soft vertex i is DOF i and mesh
// vertex i); affine body b then owns DOFs S + 4b (translation p) and S + 4b + 1..3 (the
// columns of its 3x3 matrix A), S being the soft-vertex count. A body vertex with
// body-frame rest position X sits at p + A X.
//
// State arrays come in families: the rest state (q_rest, x_rest, ...), the current
// state (q, q_v, x, v: host lists, what Python reads and the next frame starts from)
// and the step state (q_iter, q_v_iter, x_iter, v_iter, *_step_start, *_iter_start)
// that a frame works on; committing a frame copies the step results into the current
// state.
#include <array>
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/element_groups.h"
#include "nuvra/runtime.h"

namespace tolv {

// Layout record of one Hessian triplet slot: x row, y column, z flag word (the bits of
// block_segmented_reduce_triplet). The empty record is (0xffffffff, 0xffffffff, 0).
using TripletProperty = uint3;
inline constexpr TripletProperty kEmptyTripletProperty{0xffffffffu, 0xffffffffu, 0u};

// A 12x12 float matrix, column-major (entry (r, c) at 12 c + r).
using Float12x12 = std::array<float, 144>;

inline constexpr uint kEnergyPerTermLength = 10240;
inline constexpr uint kCgReduceScratchLength = 10240;

// Container is std::vector on the host and nuvra::compute::Buffer on the device. Members
// declared as std::vector are host lists in both instances and stay empty on the device.
template <template <typename...> class Container> struct SimulationData {
    // DOF state.
    Container<float3> q_rest;        // rest (initial) DOF positions
    Container<float3> q_v_rest;      // initial DOF velocities
    Container<float3> q_iter;        // current Newton iterate; copied into q at the end of a frame
    Container<float3> q_v_iter;      // step velocities; from q_v at the step start, into q_v at the end
    Container<float3> q_iter_start;  // positions at the start of the Newton iteration (line-search origin)
    Container<float3> q_step_start;  // positions at the start of the step
    Container<float3> q_tilde;       // predicted (inertial target) positions
    Container<float3> q_direction;   // Newton search direction
    Container<VertexProperty> vert_property;  // per vertex
    std::vector<float3> q;    // current DOF positions
    std::vector<float3> q_v;  // current DOF velocities

    // Vertex state.
    Container<float3> x_local_rest;  // model position times the object scale (body frame)
    Container<float3> x_rest;        // world rest position
    Container<float3> v_rest;        // initial vertex velocity
    Container<float3> x_iter;        // vertex positions of the iterate; copied into x at the end of a frame
    Container<float3> x_direction;   // per-vertex search direction
    Container<float3> v_iter;        // vertex velocities of the step; copied into v at the end of a frame
    Container<float3> x_step_start;  // vertex positions at the start of the step
    Container<float3> x_iter_start;  // vertex positions at the start of the Newton iteration
    // Per vertex, the floor friction's carry for the step (x y z) and 1 in w where the vertex
    // may anchor at the step's end (ground_friction_step_carry); written before each step.
    Container<float4> ground_friction_carry;
    Container<VertexToDofMap> vert_to_dof;  // per vertex
    Container<uint> dof_is_fixed;           // per DOF: 1 for a fixed (Dirichlet) DOF
    Container<DofProperty> dof_property;    // per DOF
    std::vector<float3> x;  // current vertex positions
    std::vector<float3> v;  // current vertex velocities

    uint num_verts = 0;
    uint num_verts_soft = 0;
    uint num_verts_rigid = 0;
    uint num_affine_bodies = 0;
    uint num_dofs = 0;  // num_verts_soft + 4 num_affine_bodies
    Container<uint> dof_count;          // one element holding num_dofs
    Container<float> energy_per_term;   // kEnergyPerTermLength entries; slots 0-7 used
    Container<uint> vert_to_body;       // per vertex its affine body, 0xffffffff for a soft vertex
    Container<uint> body_to_mesh;       // per affine body its sorted mesh index

    // Collision vertex, edge and face sets with per-vertex contact parameters.
    Container<uint> collision_verts;
    Container<uint> collision_edges;
    Container<uint> collision_faces;
    Container<float> vert_d_hat;
    Container<float> vert_thickness;
    Container<float> vert_friction_mu;

    // Conflict-free clusters of springs, bending stencils and DOFs.
    Container<uint2> clustered_spring_indices;
    Container<float> clustered_spring_rest_length;
    Container<uint4> clustered_bending_indices;
    Container<float> clustered_bending_rest_angle;
    Container<float4x4> clustered_bending_quadratic_form;
    uint num_spring_clusters = 0;
    Container<uint> spring_clusters;        // CSR
    Container<uint> spring_cluster_prefix;  // clusters + 1
    Container<float> clustered_spring_values;
    uint num_bending_clusters = 0;
    Container<uint> bending_clusters;        // CSR
    Container<uint> bending_cluster_prefix;  // clusters + 1
    Container<float> clustered_bending_values;
    uint num_vert_clusters = 0;
    Container<uint> vert_cluster_prefix;  // clusters + 1
    Container<uint> vert_clusters;        // CSR
    Container<uint> vert_cluster_id;      // per DOF
    Container<float> vert_cluster_values;  // 12 per DOF
    Container<XMatrix<4, 3>> vert_cluster_matrices;  // per DOF

    // Newton and linear-solver work arrays.
    std::vector<uint> dof_locks;  // per-DOF lock words of the CPU path
    Container<float3> cg_x;       // solution of the linear solve
    Container<float3> cg_b;       // right-hand side
    Container<float3x3> hessian_diag;  // diagonal Hessian blocks
    Container<MatrixTriplet3x3> hessian_triplets;        // off-diagonal blocks, fixed layout
    Container<TripletProperty> hessian_triplet_property;  // layout record per triplet slot
    Container<float3x3> cg_precond;  // Jacobi preconditioner blocks
    Container<float3> cg_work0;      // the matrix-vector product reads cg_work0 ...
    Container<float3> cg_work1;      // ... and writes cg_work1
    Container<float3> cg_work2;
    Container<float3> cg_work3;
    Container<float> cg_block_sums;      // 2 ceil(num_dofs / 256) partial sums
    Container<float> cg_reduce_scratch;  // kCgReduceScratchLength entries

    // DOF adjacency: per DOF the other DOFs sharing an element (ascending), and its CSR
    // form; position p past the header stands for the triplet (row, vert_adj_verts[p]).
    std::vector<std::vector<uint>> vert_adj_vert_lists;
    Container<uint> vert_adj_verts;

    // Element groups.
    ElementGroups::StretchSpring<Container> stretch_spring;
    ElementGroups::StretchFace<Container> stretch_face;
    ElementGroups::BendingEdge<Container> bending_edge;
    ElementGroups::AbdOrthogonality<Container> abd_orthogonality;
    ElementGroups::StressTet<Container> stress_tet;
    ElementGroups::AbdInertia<Container> abd_inertia;
    std::vector<Float12x12> abd_mass_matrix_full;  // per body M (x) I3
    ElementGroups::SoftInertia<Container> soft_inertia;
};

}  // namespace tolv
