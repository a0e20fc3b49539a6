#pragma once
// The solver's working state: degrees of freedom (DOF rows) and vertices.
//
// Soft vertices own one DOF row each and come first, so a soft vertex's row equals
// its global vertex id; every affine body then owns four consecutive rows (its
// translation and the three columns of its linear map).
//
// Three sets of state arrays exist:
//  - the rest state (sa_rest_*), written by setup;
//  - the current state (sa_x, sa_v, sa_q, sa_q_v): what Python reads and writes and
//    what the next frame starts from;
//  - the step state (sa_q_step_start, the *_step arrays and sa_x_iter_start) that a
//    frame works on; committing a frame copies the step results into the current state.
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/runtime.h"

namespace tolv {

// Container is std::vector on the host and nuvra::compute::Buffer on the device.
template <template <typename...> class Container> struct SimulationData {
    uint num_verts = 0;
    uint num_dof = 0;

    // Rest state.
    Container<float3> sa_rest_x;    // per vertex
    Container<float3> sa_rest_v;    // per vertex
    Container<float3> sa_rest_q;    // per DOF row
    Container<float3> sa_rest_q_v;  // per DOF row

    // Current state.
    Container<float3> sa_x;    // per vertex, global vertex order
    Container<float3> sa_v;    // per vertex
    Container<float3> sa_q;    // per DOF row, exactly num_dof rows
    Container<float3> sa_q_v;  // per DOF row

    // Step state.
    Container<float3> sa_q_step_start;  // DOF positions at the start of the step
    Container<float3> sa_q_v_step;      // DOF velocities the step starts from and updates
    Container<float3> sa_q_step;        // DOF positions the step ends with
    Container<float3> sa_x_step;        // vertex positions the step ends with
    Container<float3> sa_v_step;        // vertex velocities the step ends with
    Container<float3> sa_x_iter_start;  // vertex positions at the start of the Newton iteration

    // Vertex of an affine body: x = q[k] + r.x q[k+1] + r.y q[k+2] + r.z q[k+3], r = sa_x_bar.
    Container<float3> sa_x_bar;
    Container<VertexToDofMap> sa_vert_dof_map;  // per vertex
};

}  // namespace tolv
