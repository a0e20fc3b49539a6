#pragma once
// Inertia of soft vertices: the kinetic term that pulls every soft DOF row towards its predicted position.
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "nuvra/runtime.h"

namespace tolv {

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

    // energy_per_term: the device per-term energy array the energy kernel adds to.
    explicit SoftInertiaEnergy(View<float> energy_per_term = {}) : energy_per_term(energy_per_term) {}

    void compile(AsyncCompiler &compiler) override;
    double get_energy(const std::vector<float> &host_energy_per_term) const override {
        return energy_entry(host_energy_per_term, EnergyTerm::SoftInertia);
    }

    View<float> energy_per_term;
    Shader<Constitutions::SoftInertia, View<float3>> energy_kernel;
    Shader<Constitutions::SoftInertia, View<float3>> gradient_hessian_kernel;
};

}  // namespace tolv
