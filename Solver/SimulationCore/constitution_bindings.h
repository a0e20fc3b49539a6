#pragma once
// Binding groups of the energy kernels drawn from the device simulation data: views of
// one element group's buffers in the order the kernels take them. A group that the
// upload left empty gives empty views (its term skips its dispatches).
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "nuvra/runtime.h"

namespace tolv {

namespace Constitutions {

// The tetrahedra of tetrahedral objects; no energy kernel takes them.
struct StressTet {
    nuvra::compute::BufferView<uint4> indices;
    nuvra::compute::BufferView<uint> triplet_indices;
    nuvra::compute::BufferView<float3> gradients;
    nuvra::compute::BufferView<float3x3> hessians;
    nuvra::compute::BufferView<uint> vert_adj_elements;
    nuvra::compute::BufferView<float> rest_volume;
    nuvra::compute::BufferView<float2> lame;
    nuvra::compute::BufferView<float3x3> inv_rest_shape;
};

}  // namespace Constitutions

using DeviceSimulationData = SimulationData<nuvra::compute::Buffer>;

Constitutions::SoftInertia make_soft_inertia_binding(const DeviceSimulationData &sim);
Constitutions::StretchSpring make_stretch_spring_binding(const DeviceSimulationData &sim);
Constitutions::StretchFace make_stretch_face_binding(const DeviceSimulationData &sim);
Constitutions::BendingEdge make_bending_edge_binding(const DeviceSimulationData &sim);
Constitutions::StressTet make_stress_tet_binding(const DeviceSimulationData &sim);
Constitutions::AbdInertia make_abd_inertia_binding(const DeviceSimulationData &sim);
Constitutions::AbdOrthogonality make_abd_orthogonality_binding(const DeviceSimulationData &sim);

}  // namespace tolv
