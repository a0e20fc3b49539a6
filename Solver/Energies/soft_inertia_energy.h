#pragma once
// Inertia of soft vertices: the kinetic term that pulls every soft DOF row towards its predicted position.
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/energy_kernels.h"
#include "nuvra/runtime.h"

namespace tolv {

template <template <typename...> class Container> struct SimulationData;

namespace Constitutions {

// Device buffers of the SoftInertia elements, in binding order.
struct SoftInertia {
    nuvra::compute::BufferView<uint> indices;
    nuvra::compute::BufferView<uint> triplet_indices;
    nuvra::compute::BufferView<float3> gradients;
    nuvra::compute::BufferView<float3x3> hessians;
    nuvra::compute::BufferView<uint> vert_adj_elements;
    nuvra::compute::BufferView<float> mass;
    nuvra::compute::BufferView<float> inertia_weight;
};

}  // namespace Constitutions

class SoftInertiaEnergy final : public Energy {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    // q_tilde: predicted DOF positions; dof_is_fixed: 1 per fixed DOF; energy_per_term:
    // the device per-term energy array the energy kernel adds to.
    explicit SoftInertiaEnergy(View<float3> q_tilde = {}, View<uint> dof_is_fixed = {}, View<float> energy_per_term = {})
        : q_tilde(q_tilde), dof_is_fixed(dof_is_fixed), energy_per_term(energy_per_term) {}

    void compile(AsyncCompiler &compiler) override;
    double get_energy(const std::vector<float> &host_energy_per_term) const override {
        return energy_entry(host_energy_per_term, EnergyTerm::SoftInertia);
    }

    // Records the energy kernel over `count` soft vertices, positions per mesh vertex
    // (x_iter); the quasi-static switches come from the scene parameters.
    void device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::SoftInertia &group,
                                View<float3> positions, float dt, uint count) const;
    // Records the gradient and Hessian kernel over `count` elements, positions per DOF (q_iter).
    void device_evaluate_gradient_hessian(nuvra::compute::Stream &stream, const Constitutions::SoftInertia &group,
                                          View<float3> positions, float dt, uint count) const;
    // The same outputs on the CPU from the host q_iter; flagged elements are logged.
    ElementFlagReport host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const;
    // The term's energy on the CPU from per-vertex positions, summed in block order.
    double host_evaluate_energy(const SimulationData<std::vector> &host, const std::vector<float3> &positions) const;
    // Flagged elements counted by the device kernels since the last call; logs and clears.
    std::pair<ElementFlagReport, ElementFlagReport> take_device_flags(nuvra::compute::Stream &stream) {
        return flags.take(stream, kEnergyTermNames[size_t(EnergyTerm::SoftInertia)]);
    }

    View<float3> q_tilde;
    View<uint> dof_is_fixed;
    View<float> energy_per_term;
    // group, positions, dt, quasi-static, inertia mode
    Shader<Constitutions::SoftInertia, View<float3>, float, bool, uint> energy_kernel;
    // group, positions, dt, quasi-static, static, inertia mode
    Shader<Constitutions::SoftInertia, View<float3>, float, bool, bool, uint> gradient_hessian_kernel;
    // Element t's gradient and block on the device: the gradient kernel's math, also
    // called by kernels that evaluate several terms in one dispatch.
    ElementGradientHessian<1> element_gradient_hessian(const Constitutions::SoftInertia &group,
                                                       const View<float3> &positions, float dt, bool quasi_static,
                                                       bool static_mode, uint mode, uint t) const;
    DeviceFlagCounters flags;
    // Block sums of the energy kernel, added in block order.
    mutable EnergyBlockPartials partials;
};

}  // namespace tolv
