/*
 * Evaluates the penalty that keeps the three axis columns of each affine body orthonormal, on the
 * device and on the CPU. axis_inputs gathers the columns and material values for both paths, and
 * the shared element functions do the arithmetic. The device kernels read positions from the
 * buffer bound at compile time, whereas the host energy takes them as an argument.
 */
#include "Solver/Energies/abd_ortho_energy.h"

#include "Solver/Energies/abd_ortho_element.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace tolv {

namespace {

// The same EnergyTerm value selects this name, the slot given to partials and the entry get_energy
// reads, so the three must change together.
const char *term_name() { return kEnergyTermNames[size_t(EnergyTerm::AbdOrthogonality)]; }

template <typename Group, typename Positions> AbdOrthoInputs axis_inputs(const Group &g, const Positions &q, uint t) {
    const uint3 v = g.indices[t];
    AbdOrthoInputs in;
    in.a[0] = q[v.x];
    in.a[1] = q[v.y];
    in.a[2] = q[v.z];
    // Stiffness and volume enter as a product. Orthogonal axes stretched to length 1.1 give three
    // residuals of 1.21 - 1 = 0.21, so the energy is 3 * 0.0441 = 0.1323 times that product.
    in.stiffness = g.stiffness[t];
    in.volume = g.volume[t];
    return in;
}

}  // namespace

void AbdOrthoEnergy::compile(AsyncCompiler &compiler) {
    flags.create(compiler.device);
    // Captured by value: to evaluate other positions on the device, they must be in this buffer
    // when the kernel runs, since the kernels take only the group.
    const View<float3> q = q_iter;
    partials.compile(compiler.device, energy_per_term, uint(EnergyTerm::AbdOrthogonality));
    energy_kernel = compile_energy_kernel<Constitutions::AbdOrthogonality>(
        compiler.device, &partials, flags.energy_view(),
        [q](const Constitutions::AbdOrthogonality &g, uint t) { return abd_ortho_energy(axis_inputs(g, q, t)); });
    gradient_hessian_kernel = compile_gradient_hessian_kernel<3, Constitutions::AbdOrthogonality>(
        compiler.device, flags.gradient_view(), [q](const Constitutions::AbdOrthogonality &g, uint t) {
            return abd_ortho_gradient_hessian(axis_inputs(g, q, t));
        });
}

void AbdOrthoEnergy::device_evaluate_energy(nuvra::compute::Stream &stream,
                                            const Constitutions::AbdOrthogonality &group, uint count) const {
    partials.dispatch(stream, energy_kernel(group), count);
}

void AbdOrthoEnergy::device_evaluate_gradient_hessian(nuvra::compute::Stream &stream,
                                                      const Constitutions::AbdOrthogonality &group, uint count) const {
    stream << gradient_hessian_kernel(group).dispatch(count);
}

ElementFlagReport AbdOrthoEnergy::host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const {
    auto &g = host.abd_orthogonality;
    if (g.indices.empty()) return {};
    return host_gradient_hessian_loop<3>(term_name(), uint(g.indices.size()), 32, g, [&](uint b) {
        return abd_ortho_gradient_hessian(axis_inputs(g, host.q_iter, b));
    });
}

double AbdOrthoEnergy::host_evaluate_energy(const SimulationData<std::vector> &host,
                                            const std::vector<float3> &positions) const {
    const auto &g = host.abd_orthogonality;
    return host_energy_loop(term_name(), uint(g.indices.size()), 32,
                            [&](uint b) { return abd_ortho_energy(axis_inputs(g, positions, b)); });
}

}  // namespace tolv
