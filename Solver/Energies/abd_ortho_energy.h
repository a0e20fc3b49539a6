#pragma once
// Orthogonality penalty that keeps an affine body's linear map close to a rotation.
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/energy_kernels.h"
#include "nuvra/runtime.h"

namespace tolv {

template <template <typename...> class Container> struct SimulationData;

namespace Constitutions {

// Device buffers of the AbdOrthogonality elements, in binding order.
struct AbdOrthogonality {
    nuvra::compute::BufferView<uint3> indices;
    nuvra::compute::BufferView<uint> triplet_indices;
    nuvra::compute::BufferView<float3> gradients;
    nuvra::compute::BufferView<float3x3> hessians;
    nuvra::compute::BufferView<uint> vert_adj_elements;
    nuvra::compute::BufferView<float> stiffness;
    nuvra::compute::BufferView<float> volume;
};

}  // namespace Constitutions

class AbdOrthoEnergy final : public Energy {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    // energy_per_term: the device per-term energy array the energy kernel adds to;
    // q_iter: the DOF positions of the iterate.
    explicit AbdOrthoEnergy(View<float> energy_per_term = {}, View<float3> q_iter = {})
        : energy_per_term(energy_per_term), q_iter(q_iter) {}

    void compile(AsyncCompiler &compiler) override;
    double get_energy(const std::vector<float> &host_energy_per_term) const override {
        return energy_entry(host_energy_per_term, EnergyTerm::AbdOrthogonality);
    }

    // Records the energy kernel over `count` bodies; positions are the bound q_iter.
    void device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::AbdOrthogonality &group,
                                uint count) const;
    // Records the gradient and Hessian kernel over `count` bodies.
    void device_evaluate_gradient_hessian(nuvra::compute::Stream &stream, const Constitutions::AbdOrthogonality &group,
                                          uint count) const;
    // The same outputs on the CPU from the host q_iter, in blocks of 32 bodies.
    ElementFlagReport host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const;
    // The term's energy on the CPU from DOF positions, summed in block order.
    double host_evaluate_energy(const SimulationData<std::vector> &host, const std::vector<float3> &positions) const;
    // Flagged elements counted by the device kernels since the last call; logs and clears.
    std::pair<ElementFlagReport, ElementFlagReport> take_device_flags(nuvra::compute::Stream &stream) {
        return flags.take(stream, kEnergyTermNames[size_t(EnergyTerm::AbdOrthogonality)]);
    }

    View<float> energy_per_term;
    View<float3> q_iter;
    Shader<Constitutions::AbdOrthogonality> energy_kernel;
    Shader<Constitutions::AbdOrthogonality> gradient_hessian_kernel;
    DeviceFlagCounters flags;
    // Block sums of the energy kernel, added in block order.
    mutable EnergyBlockPartials partials;
};

}  // namespace tolv
