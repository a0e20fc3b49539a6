#pragma once
// Contact and friction of every vertex with the ground plane (entries "Ground Collision" and "Ground Friction").
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/energy_kernels.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/runtime.h"

namespace tolv {

template <template <typename...> class Container> struct MeshData;

// Contact and friction energies of the ground term on the CPU.
struct GroundEnergies {
    double contact = 0.0;
    double friction = 0.0;
};

class GroundCollisionEnergy final : public Energy {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    // Per-vertex area, fixed flag, contact thickness, activation distance and friction;
    // step-start and iterate positions; body-frame rest positions and the vertex-to-DOF
    // map of affine-body vertices; the device per-term energy array; the vertex velocities
    // at the step start (read by the first Newton iteration's friction); the friction carries
    // of the step (ground_friction_step_carry; none where the view is shorter).
    explicit GroundCollisionEnergy(View<float> vert_area = {}, View<uint> vert_is_fixed = {},
                                   View<float> vert_thickness = {}, View<float> vert_d_hat = {},
                                   View<float> vert_friction_mu = {}, View<float3> x_step_start = {},
                                   View<float3> x_iter = {}, View<float3> x_local_rest = {},
                                   View<VertexToDofMap> vert_to_dof = {}, View<float> energy_per_term = {},
                                   View<float3> v_step_start = {}, View<float4> friction_carry = {})
        : vert_area(vert_area), vert_is_fixed(vert_is_fixed), vert_thickness(vert_thickness), vert_d_hat(vert_d_hat),
          vert_friction_mu(vert_friction_mu), x_step_start(x_step_start), x_iter(x_iter), x_local_rest(x_local_rest),
          vert_to_dof(vert_to_dof), energy_per_term(energy_per_term), v_step_start(v_step_start),
          friction_carry(friction_carry) {}

    void compile(AsyncCompiler &compiler) override;
    double get_energy(const std::vector<float> &host_energy_per_term) const override {
        return energy_entry(host_energy_per_term, EnergyTerm::GroundCollision);
    }

    View<float> vert_area;
    View<uint> vert_is_fixed;
    View<float> vert_thickness;
    View<float> vert_d_hat;
    View<float> vert_friction_mu;
    View<float3> x_step_start;
    View<float3> x_iter;
    View<float3> x_local_rest;
    View<VertexToDofMap> vert_to_dof;
    View<float> energy_per_term;
    View<float3> v_step_start;
    View<float4> friction_carry;
    // Records the energy kernel over `count` mesh vertices: contact into entry 1, friction
    // into entry 7.
    void device_evaluate_energy(nuvra::compute::Stream &stream, View<float3> positions, float floor_y, bool use_floor,
                                float stiffness, uint contact_energy_type, uint count) const;
    // Adds the contributions of the `count` soft vertices into the SoftInertia outputs.
    // first_iteration: the step's first Newton iteration, whose friction Hessian reads the
    // step-start velocities; h: the step length.
    void device_evaluate_gradient_hessian_soft(nuvra::compute::Stream &stream, const Constitutions::SoftInertia &group,
                                               float floor_y, bool use_floor, float stiffness,
                                               uint contact_energy_type, uint count, bool first_iteration,
                                               float h) const;
    // Adds the contributions of the `count` affine-body vertices (mesh vertices S and on)
    // into the AbdInertia outputs of their bodies.
    void device_evaluate_gradient_hessian_affine(nuvra::compute::Stream &stream, const Constitutions::AbdInertia &group,
                                                 float floor_y, bool use_floor, float stiffness, uint num_verts_soft,
                                                 uint contact_energy_type, uint count, bool first_iteration,
                                                 float h) const;
    // The same additions on the CPU from the host x_iter (nothing unless use_floor is set);
    // in the first Newton iteration (scene parameters) from the host v_iter as well.
    // Affine bodies gather their own vertices in index order, so the sums do not depend on
    // the number of threads.
    ElementFlagReport host_evaluate_gradient_hessian(SimulationData<std::vector> &host,
                                                     const MeshData<std::vector> &mesh) const;
    // Friction anchors of the floor contact, one record per mesh vertex (x y z the carried
    // displacement, w the friction weight it was built with; 0: none).
    // Before a step, from the host step-start positions and the vertex velocities v_start:
    // each vertex's carry for the step, from the anchors the step starts with (none past
    // their end), into host.ground_friction_carry (ground_friction_step_carry).
    void host_begin_step_friction(SimulationData<std::vector> &host, const MeshData<std::vector> &mesh,
                                  const std::vector<float4> &anchors, const std::vector<float3> &v_start) const;
    // After a step, from the host x_iter: the anchors for the next step
    // (ground_friction_anchor_at_step_end).
    void host_end_step_friction(const SimulationData<std::vector> &host, const MeshData<std::vector> &mesh,
                                std::vector<float4> &anchors) const;
    // Contact and friction energies on the CPU, summed in block order.
    // Largest move dx of a vertex in floor contact, with the step's start positions x_start
    // (ground_vertex_step_move).
    float host_max_contact_move(const SimulationData<std::vector> &host, const MeshData<std::vector> &mesh,
                             const std::vector<float3> &x_start, const std::vector<float3> &dx) const;
    GroundEnergies host_evaluate_energy(const SimulationData<std::vector> &host, const MeshData<std::vector> &mesh,
                                        const std::vector<float3> &positions) const;
    // Flagged vertices counted by the device kernels since the last call; logs and clears.
    std::pair<ElementFlagReport, ElementFlagReport> take_device_flags(nuvra::compute::Stream &stream) {
        return flags.take(stream, kEnergyTermNames[size_t(EnergyTerm::GroundCollision)]);
    }

    // Soft vertex t's contribution added into the SoftInertia outputs on the device: the
    // soft gradient kernel's work item, also called by kernels that evaluate several terms
    // in one dispatch.
    void add_soft_vertex_gradient_hessian(const Constitutions::SoftInertia &group, float floor_y, bool use_floor,
                                          float stiffness, uint contact_energy_type, bool first_iteration, float h,
                                          uint t) const;
    // The soft gradient's input check for `count` vertices (step-start velocities in the
    // first iteration); fatal when they are missing.
    void require_soft_inputs(bool first_iteration, uint count) const;

    // positions, floor y, use floor, stiffness, contact energy type
    Shader<View<float3>, float, bool, float, uint> energy_kernel;
    // group, floor y, use floor, stiffness, contact energy type, first iteration, h
    Shader<Constitutions::SoftInertia, float, bool, float, uint, bool, float> soft_gradient_hessian_kernel;
    // group, floor y, use floor, stiffness, soft-vertex count, contact energy type, first iteration, h
    Shader<Constitutions::AbdInertia, float, bool, float, uint, uint, bool, float> affine_gradient_hessian_kernel;
    DeviceFlagCounters flags;
    // Block sums of the energy kernel (contact, friction), added in block order.
    mutable EnergyBlockPartials partials;
};

}  // namespace tolv
