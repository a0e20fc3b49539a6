#pragma once
// Membrane stretch of cloth triangles.
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/energy_kernels.h"
#include "nuvra/runtime.h"

namespace tolv {

template <template <typename...> class Container> struct SimulationData;

namespace Constitutions {

// Device buffers of the StretchFace elements, in binding order.
struct StretchFace {
    nuvra::compute::BufferView<uint3> indices;
    nuvra::compute::BufferView<uint> triplet_indices;
    nuvra::compute::BufferView<float3> gradients;
    nuvra::compute::BufferView<float3x3> hessians;
    nuvra::compute::BufferView<uint> vert_adj_elements;
    nuvra::compute::BufferView<float> rest_area;
    nuvra::compute::BufferView<float2> stiffness;
    nuvra::compute::BufferView<float2x2> inv_rest_shape;
};

}  // namespace Constitutions

class StretchFaceEnergy final : public Energy {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    // energy_per_term: the device per-term energy array the energy kernel adds to.
    explicit StretchFaceEnergy(View<float> energy_per_term = {}) : energy_per_term(energy_per_term) {}

    void compile(AsyncCompiler &compiler) override;
    double get_energy(const std::vector<float> &host_energy_per_term) const override {
        return energy_entry(host_energy_per_term, EnergyTerm::StretchFace);
    }

    // Records the energy kernel over `count` elements with per-vertex positions (x_iter).
    void device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::StretchFace &group,
                                View<float3> positions, uint count) const;
    // Records the gradient and Hessian kernel over `count` elements.
    void device_evaluate_gradient_hessian(nuvra::compute::Stream &stream, const Constitutions::StretchFace &group,
                                          View<float3> positions, uint count) const;
    // The same outputs on the CPU from the host x_iter; flagged elements are logged.
    ElementFlagReport host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const;
    // The term's energy on the CPU, summed in block order.
    double host_evaluate_energy(const SimulationData<std::vector> &host, const std::vector<float3> &positions) const;
    // Flagged elements counted by the device kernels since the last call; logs and clears.
    std::pair<ElementFlagReport, ElementFlagReport> take_device_flags(nuvra::compute::Stream &stream) {
        return flags.take(stream, kEnergyTermNames[size_t(EnergyTerm::StretchFace)]);
    }

    View<float> energy_per_term;
    Shader<Constitutions::StretchFace, View<float3>> energy_kernel;
    Shader<Constitutions::StretchFace, View<float3>> gradient_hessian_kernel;
    // Element t's gradients and blocks on the device: the gradient kernel's math, also
    // called by kernels that evaluate several groups in one dispatch.
    static ElementGradientHessian<3> element_gradient_hessian(const Constitutions::StretchFace &group,
                                                              const View<float3> &positions, uint t);
    DeviceFlagCounters flags;
    // Block sums of the energy kernel, added in block order.
    mutable EnergyBlockPartials partials;
};

}  // namespace tolv
