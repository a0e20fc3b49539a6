#pragma once
// Stretch springs along the cloth edges.
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "nuvra/runtime.h"

namespace tolv {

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

    View<float> energy_per_term;
    Shader<Constitutions::StretchSpring, View<float3>> energy_kernel;
    Shader<Constitutions::StretchSpring, View<float3>> gradient_hessian_kernel;
};

}  // namespace tolv
