/*
 * Computes the inertia term that pulls soft vertices towards their targets x_tilde, as an energy
 * and as a gradient with one 3x3 Hessian block per vertex. Device kernels and CPU loops both
 * gather SoftInertiaInputs, derive InertiaSwitches from the fixed flag and scene modes, and call
 * the same element functions. compile must precede the device evaluations. Energy paths look
 * positions up through the group's indices, gradient paths directly by element.
 */
#include "Solver/Energies/soft_inertia_energy.h"

#include "Application/scene_params.h"
#include "Solver/Energies/soft_inertia_element.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace tolv {

namespace {

const char *term_name() { return kEnergyTermNames[size_t(EnergyTerm::SoftInertia)]; }

// The inertia inputs of element t; dt is the substep length.
template <typename Group, typename Positions, typename Targets>
SoftInertiaInputs inertia_inputs(const Group &g, const Positions &x, const Targets &x_tilde, uint vertex, uint t,
                                 float dt) {
    // Two indices are needed: vertex selects the position, while t selects the target, mass and
    // weight.
    SoftInertiaInputs in;
    in.x = x[vertex];
    in.x_tilde = x_tilde[t];
    in.mass = g.mass[t];
    in.inertia_weight = g.inertia_weight[t];
    in.dt = dt;
    return in;
}

}  // namespace

void SoftInertiaEnergy::compile(AsyncCompiler &compiler) {
    flags.create(compiler.device);
    // Copied to locals so that the energy lambda captures the views by value and does not depend
    // on this.
    const View<float3> targets = q_tilde;
    const View<uint> fixed = dof_is_fixed;
    partials.compile(compiler.device, energy_per_term, uint(EnergyTerm::SoftInertia));
    energy_kernel = compile_energy_kernel<Constitutions::SoftInertia, View<float3>, float, bool, uint>(
        compiler.device, &partials, flags.energy_view(),
        [targets, fixed](const Constitutions::SoftInertia &g, const View<float3> &x, float dt, bool qs, uint mode,
                         uint t) {
            // The static-mode argument is fixed to false, so that mode does not affect the energy.
            // If the gradient switch is off, the element energy is zero.
            const InertiaSwitches sw = inertia_switches(fixed[t] != 0, qs, false, QuasiStaticInertiaMode(mode));
            return soft_inertia_energy(inertia_inputs(g, x, targets, g.indices[t], t, dt), sw);
        });
    // This lambda captures this and reads the member views, so the object must stay at its address
    // while the kernel can use it.
    gradient_hessian_kernel = compile_gradient_hessian_kernel<1, Constitutions::SoftInertia, View<float3>, float, bool, bool, uint>(
        compiler.device, flags.gradient_view(),
        [this](const Constitutions::SoftInertia &g, const View<float3> &x, float dt, bool qs, bool st, uint mode,
               uint t) { return element_gradient_hessian(g, x, dt, qs, st, mode, t); });
}

ElementGradientHessian<1> SoftInertiaEnergy::element_gradient_hessian(const Constitutions::SoftInertia &group,
                                                                      const View<float3> &positions, float dt,
                                                                      bool quasi_static, bool static_mode, uint mode,
                                                                      uint t) const {
    const InertiaSwitches sw =
        inertia_switches(dof_is_fixed[t] != 0, quasi_static, static_mode, QuasiStaticInertiaMode(mode));
    // With mass 2, dt 0.1, weight 1 and an offset of 0.01 along x, 1/dt^2 is 100, so the gradient
    // is 2 along x and the Hessian diagonal is 200. The energy at that point is 0.01.
    return soft_inertia_gradient_hessian(inertia_inputs(group, positions, q_tilde, t, t, dt), sw);
}

void SoftInertiaEnergy::device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::SoftInertia &group,
                                               View<float3> positions, float dt, uint count) const {
    // Modes are read when the dispatch is recorded and passed as arguments, so changing them needs
    // no recompilation. The enum travels as a uint and is cast back in the kernel.
    const SceneParams &p = get_scene_params();
    partials.dispatch(stream, energy_kernel(group, positions, dt, p.use_quasi_static_mode, uint(p.qs_inertia_mode)), count);
}

void SoftInertiaEnergy::device_evaluate_gradient_hessian(nuvra::compute::Stream &stream,
                                                         const Constitutions::SoftInertia &group,
                                                         View<float3> positions, float dt, uint count) const {
    const SceneParams &p = get_scene_params();
    stream << gradient_hessian_kernel(group, positions, dt, p.use_quasi_static_mode, p.use_static_mode,
                                      uint(p.qs_inertia_mode))
                  .dispatch(count);
}

ElementFlagReport SoftInertiaEnergy::host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const {
    auto &g = host.soft_inertia;
    if (g.indices.empty()) return {};
    const SceneParams &p = get_scene_params();
    // The CPU path takes the step length from the scene, whereas the device methods receive dt
    // from the caller.
    const float dt = p.get_substep_dt();
    const bool qs = p.use_quasi_static_mode, st = p.use_static_mode;
    const QuasiStaticInertiaMode mode = p.qs_inertia_mode;
    return host_gradient_hessian_loop<1>(term_name(), host.num_verts_soft, 256, g, [&](uint i) {
        const InertiaSwitches sw = inertia_switches(host.dof_is_fixed[i] != 0, qs, st, mode);
        return soft_inertia_gradient_hessian(inertia_inputs(g, host.q_iter, host.q_tilde, i, i, dt), sw);
    });
}

double SoftInertiaEnergy::host_evaluate_energy(const SimulationData<std::vector> &host,
                                               const std::vector<float3> &positions) const {
    const auto &g = host.soft_inertia;
    if (g.indices.empty()) return 0.0;
    const SceneParams &p = get_scene_params();
    const float dt = p.get_substep_dt();
    const bool qs = p.use_quasi_static_mode;
    const QuasiStaticInertiaMode mode = p.qs_inertia_mode;
    return host_energy_loop(term_name(), host.num_verts_soft, 256, [&](uint i) {
        const InertiaSwitches sw = inertia_switches(host.dof_is_fixed[i] != 0, qs, false, mode);
        // positions must be laid out for g.indices[i], while q_tilde is read at i.
        return soft_inertia_energy(inertia_inputs(g, positions, host.q_tilde, g.indices[i], i, dt), sw);
    });
}

}  // namespace tolv
