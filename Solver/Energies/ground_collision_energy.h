#pragma once
// Contact and friction of every vertex with the ground plane (entries "Ground Collision" and "Ground Friction").
#include "Solver/Core/float_n.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "nuvra/runtime.h"

namespace tolv {

class GroundCollisionEnergy final : public Energy {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    // energy_per_term: the device per-term energy array the energy kernel adds to.
    explicit GroundCollisionEnergy(View<float> energy_per_term = {}) : energy_per_term(energy_per_term) {}

    void compile(AsyncCompiler &compiler) override;
    double get_energy(const std::vector<float> &host_energy_per_term) const override {
        return energy_entry(host_energy_per_term, EnergyTerm::GroundCollision);
    }

    View<float> energy_per_term;
    Shader<Constitutions::SoftInertia, View<float3>, float> energy_kernel;
    Shader<Constitutions::SoftInertia, View<float3>, float> soft_gradient_hessian_kernel;
    Shader<Constitutions::AbdInertia, View<float3>, float> affine_gradient_hessian_kernel;
};

}  // namespace tolv
