#pragma once
// Stretch springs along the cloth edges.
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/energy_kernels.h"
#include "nuvra/runtime.h"

namespace tolv {

template <template <typename...> class Container> struct SimulationData;

namespace Constitutions {

// Device buffers of the StretchSpring elements, in binding order.
struct StretchSpring {
    nuvra::compute::BufferView<uint2> indices;
    nuvra::compute::BufferView<uint> triplet_indices;
    nuvra::compute::BufferView<float3> gradients;
    nuvra::compute::BufferView<float3x3> hessians;
    nuvra::compute::BufferView<uint> vert_adj_elements;
    nuvra::compute::BufferView<float> rest_length;
    nuvra::compute::BufferView<float> stiffness;
};

}  // namespace Constitutions

class SpringEnergy final : public Energy {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    // energy_per_term: the device per-term energy array the energy kernel adds to.
    explicit SpringEnergy(View<float> energy_per_term = {}) : energy_per_term(energy_per_term) {}

    void compile(AsyncCompiler &compiler) override;
    double get_energy(const std::vector<float> &host_energy_per_term) const override {
        return energy_entry(host_energy_per_term, EnergyTerm::StretchSpring);
    }

    // Records the energy kernel over `count` springs with per-vertex positions (x_iter).
    void device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::StretchSpring &group,
                                View<float3> positions, uint count) const;
    // Records the gradient and Hessian kernel over `count` springs.
    void device_evaluate_gradient_hessian(nuvra::compute::Stream &stream, const Constitutions::StretchSpring &group,
                                          View<float3> positions, uint count) const;
    // The same outputs on the CPU from the host x_iter; flagged elements are logged.
    ElementFlagReport host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const;
    // The term's energy on the CPU, summed in block order.
    double host_evaluate_energy(const SimulationData<std::vector> &host, const std::vector<float3> &positions) const;
    std::pair<ElementFlagReport, ElementFlagReport> take_device_flags(nuvra::compute::Stream &stream) {
        return flags.take(stream, kEnergyTermNames[size_t(EnergyTerm::StretchSpring)]);
    }

    View<float> energy_per_term;
    Shader<Constitutions::StretchSpring, View<float3>> energy_kernel;
    Shader<Constitutions::StretchSpring, View<float3>> gradient_hessian_kernel;
    // Element t's gradients and blocks on the device: the gradient kernel's math, also
    // called by kernels that evaluate several groups in one dispatch.
    static ElementGradientHessian<2> element_gradient_hessian(const Constitutions::StretchSpring &group,
                                                              const View<float3> &positions, uint t);
    DeviceFlagCounters flags;
    // Block sums of the energy kernel, added in block order.
    mutable EnergyBlockPartials partials;
};

}  // namespace tolv
