/*
 * Evaluates dihedral bending over stencils of four cloth vertices, on the device and on the CPU.
 * Positions and the global stiffness scale are kernel arguments, so compiled kernels can be
 * launched again with different values of either. bending_inputs gathers a stencil for both paths
 * before the shared element functions compute its energy or its gradient and Hessian.
 */
#include "Solver/Energies/bending_energy_kernel.h"

#include "Application/scene_params.h"
#include "Solver/Energies/bending_element.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace tolv {

namespace {

const char *term_name() { return kEnergyTermNames[size_t(EnergyTerm::ClothBending)]; }

template <typename Group, typename Positions>
BendingInputs bending_inputs(const Group &g, const Positions &x, float stiffness_scale, uint t) {
    // The order carries the sign of the angle: x and y are the shared edge, z and w the opposite
    // vertices. Swapping z and w alone negates theta, so a stencil resting at 0.5 would read -0.5
    // and get an offset of -1 instead of 0.
    const uint4 v = g.indices[t];
    BendingInputs in;
    in.x[0] = x[v.x];
    in.x[1] = x[v.y];
    in.x[2] = x[v.z];
    in.x[3] = x[v.w];
    in.rest_angle = g.rest_angle[t];
    in.stiffness = g.stiffness[t];
    in.weight = g.weight[t];
    // Scale, stiffness and weight multiply into one factor k. Stiffness 2, scale 0.5 and weight 3
    // give k = 3, and an angle offset of 0.2 then costs 0.5 * 3 * 0.04 = 0.06.
    in.stiffness_scale = stiffness_scale;
    return in;
}

}  // namespace

void BendingEnergy::compile(AsyncCompiler &compiler) {
    flags.create(compiler.device);
    partials.compile(compiler.device, energy_per_term, uint(EnergyTerm::ClothBending));
    energy_kernel = compile_energy_kernel<Constitutions::BendingEdge, View<float3>, float>(
        compiler.device, &partials, flags.energy_view(),
        [](const Constitutions::BendingEdge &g, const View<float3> &x, float s, uint t) {
            return bending_energy(bending_inputs(g, x, s, t));
        });
    gradient_hessian_kernel = compile_gradient_hessian_kernel<4, Constitutions::BendingEdge, View<float3>, float>(
        compiler.device, flags.gradient_view(), &BendingEnergy::element_gradient_hessian);
}

// Uses nothing but its arguments, which lets compile pass it as a plain function in place of a
// lambda.
ElementGradientHessian<4> BendingEnergy::element_gradient_hessian(const Constitutions::BendingEdge &group,
                                                                  const View<float3> &positions, float stiffness_scale,
                                                                  uint t) {
    return bending_gradient_hessian(bending_inputs(group, positions, stiffness_scale, t));
}

void BendingEnergy::device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::BendingEdge &group,
                                           View<float3> positions, float stiffness_scale, uint count) const {
    partials.dispatch(stream, energy_kernel(group, positions, stiffness_scale), count);
}

void BendingEnergy::device_evaluate_gradient_hessian(nuvra::compute::Stream &stream,
                                                     const Constitutions::BendingEdge &group, View<float3> positions,
                                                     float stiffness_scale, uint count) const {
    stream << gradient_hessian_kernel(group, positions, stiffness_scale).dispatch(count);
}

ElementFlagReport BendingEnergy::host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const {
    auto &g = host.bending_edge;
    if (g.indices.empty()) return {};
    // Read once, so all stencils share one scale. The device methods get theirs from the caller,
    // and results match only if both values are equal.
    const float s = get_scene_params().get_bending_stiffness_scaling();
    return host_gradient_hessian_loop<4>(term_name(), uint(g.indices.size()), 256, g, [&](uint i) {
        return bending_gradient_hessian(bending_inputs(g, host.x_iter, s, i));
    });
}

double BendingEnergy::host_evaluate_energy(const SimulationData<std::vector> &host,
                                           const std::vector<float3> &positions) const {
    const auto &g = host.bending_edge;
    if (g.indices.empty()) return 0.0;
    const float s = get_scene_params().get_bending_stiffness_scaling();
    return host_energy_loop(term_name(), uint(g.indices.size()), 256,
                            [&](uint i) { return bending_energy(bending_inputs(g, positions, s, i)); });
}

}  // namespace tolv
