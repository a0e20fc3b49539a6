/*
 * Evaluates the stretch springs' energy, gradients and Hessian blocks, on the device through
 * compiled kernels and on the CPU through host loops. Both routes gather one spring's data with
 * the same helper and pass it to the same element functions, so the formula exists once. The
 * device methods use kernels that compile() assigns, so it has to run before them; the host
 * methods need only the simulation data.
 */
#include "Solver/Energies/spring_energy.h"

#include "Solver/Energies/spring_element.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace tolv {

namespace {

const char *term_name() { return kEnergyTermNames[size_t(EnergyTerm::StretchSpring)]; }

// Being a template, this reads device views inside a kernel and host vectors alike. Endpoint order
// matters: v.x becomes x0, so gradients[0] belongs to v.x and gradients[1] to v.y.
template <typename Group, typename Positions> SpringInputs spring_inputs(const Group &g, const Positions &x, uint t) {
    const uint2 v = g.indices[t];
    SpringInputs in;
    in.x0 = x[v.x];
    in.x1 = x[v.y];
    in.rest_length = g.rest_length[t];
    in.stiffness = g.stiffness[t];
    return in;
}

}  // namespace

void SpringEnergy::compile(AsyncCompiler &compiler) {
    // The counters are created first because both kernels below are built with views taken from
    // them.
    flags.create(compiler.device);
    partials.compile(compiler.device, energy_per_term, uint(EnergyTerm::StretchSpring));
    energy_kernel = compile_energy_kernel<Constitutions::StretchSpring, View<float3>>(
        compiler.device, &partials, flags.energy_view(),
        [](const Constitutions::StretchSpring &g, const View<float3> &x, uint t) {
            // With stiffness 100, rest length 1 and current length 1.2 this gives 0.5 * 100 * 0.2
            // * 0.2 = 2.
            return spring_energy(spring_inputs(g, x, t));
        });
    gradient_hessian_kernel = compile_gradient_hessian_kernel<2, Constitutions::StretchSpring, View<float3>>(
        compiler.device, flags.gradient_view(), &SpringEnergy::element_gradient_hessian);
}

ElementGradientHessian<2> SpringEnergy::element_gradient_hessian(const Constitutions::StretchSpring &group,
                                                                 const View<float3> &positions, uint t) {
    return spring_gradient_hessian(spring_inputs(group, positions, t));
}

void SpringEnergy::device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::StretchSpring &group,
                                          View<float3> positions, uint count) const {
    partials.dispatch(stream, energy_kernel(group, positions), count);
}

void SpringEnergy::device_evaluate_gradient_hessian(nuvra::compute::Stream &stream,
                                                    const Constitutions::StretchSpring &group, View<float3> positions,
                                                    uint count) const {
    stream << gradient_hessian_kernel(group, positions).dispatch(count);
}

ElementFlagReport SpringEnergy::host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const {
    auto &g = host.stretch_spring;
    // Without springs an empty report is returned and the loop is never entered.
    if (g.indices.empty()) return {};
    return host_gradient_hessian_loop<2>(term_name(), uint(g.indices.size()), 256, g,
                                         [&](uint i) { return spring_gradient_hessian(spring_inputs(g, host.x_iter, i)); });
}

double SpringEnergy::host_evaluate_energy(const SimulationData<std::vector> &host,
                                          const std::vector<float3> &positions) const {
    const auto &g = host.stretch_spring;
    return host_energy_loop(term_name(), uint(g.indices.size()), 256,
                            [&](uint i) { return spring_energy(spring_inputs(g, positions, i)); });
}

}  // namespace tolv
