#pragma once
// Membrane stretch of cloth triangles.
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "nuvra/runtime.h"

namespace tolv {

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

    View<float> energy_per_term;
    Shader<Constitutions::StretchFace, View<float3>> energy_kernel;
    Shader<Constitutions::StretchFace, View<float3>> gradient_hessian_kernel;
};

}  // namespace tolv
