/*
 * Evaluates the inertia of affine bodies, as an energy or as gradient and Hessian blocks, on the
 * device and on the CPU. Both paths gather a body's data with body_inputs, turn its fixed flag and
 * the scene modes into switches, and call the same element functions, so the formula lives in one
 * place. compile must run before the device methods, which launch the kernels it builds; the host
 * methods need no kernels.
 */
#include "Solver/Energies/abd_inertia_energy.h"

#include "Application/scene_params.h"
#include "Solver/Energies/abd_inertia_element.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace tolv {

namespace {

const char *term_name() { return kEnergyTermNames[size_t(EnergyTerm::RigidInertia)]; }

// The inputs of body t. The weight is the group's: 1 for a free body, the pin stiffness
// of a pinned one as the setup stored it.
template <typename Group, typename Positions, typename Targets>
AbdInertiaInputs body_inputs(const Group &g, const Positions &q, const Targets &q_tilde, uint t, float dt) {
    // Translation comes first, then the three axis columns, in the order of the mass matrix rows.
    // With indices (12, 13, 14, 15), in.q[0] is the translation at DOF 12, and mass_matrix[0][2]
    // couples it with the column at DOF 14.
    const uint4 v = g.indices[t];
    const uint dofs[4] = {v.x, v.y, v.z, v.w};
    AbdInertiaInputs in;
    for (int k = 0; k < 4; ++k) {
        in.q[k] = q[dofs[k]];
        in.q_tilde[k] = q_tilde[dofs[k]];
    }
    in.mass_matrix = g.mass_matrix[t];
    in.inertia_weight = g.inertia_weight[t];
    // The element divides by dt squared: dt = 0.01 with weight 1 scales the mass entries by 10000
    // in the Hessian. A zero dt is flagged as bad input unless the switches have already turned
    // the element off.
    in.dt = dt;
    return in;
}

}  // namespace

void AbdInertiaEnergy::compile(AsyncCompiler &compiler) {
    // The counters are created before their views are bound into the kernels below.
    flags.create(compiler.device);
    // The lambdas capture these view copies by value, so assigning q_tilde or dof_is_fixed later
    // does not reach kernels already compiled.
    const View<float3> targets = q_tilde;
    const View<uint> fixed = dof_is_fixed;
    partials.compile(compiler.device, energy_per_term, uint(EnergyTerm::RigidInertia));
    energy_kernel = compile_energy_kernel<Constitutions::AbdInertia, View<float3>, float, bool, uint>(
        compiler.device, &partials, flags.energy_view(),
        [targets, fixed](const Constitutions::AbdInertia &g, const View<float3> &q, float dt, bool qs, uint mode,
                         uint t) {
            // The flag of the translation DOF decides for the whole body. Static mode is passed as
            // false for the energy, while the gradient receives the scene's value; the host
            // methods keep the same split.
            const InertiaSwitches sw = inertia_switches(fixed[g.indices[t].x] != 0, qs, false, QuasiStaticInertiaMode(mode));
            return abd_inertia_energy(body_inputs(g, q, targets, t, dt), sw);
        });
    gradient_hessian_kernel =
        compile_gradient_hessian_kernel<4, Constitutions::AbdInertia, View<float3>, float, bool, bool, uint>(
            compiler.device, flags.gradient_view(),
            [targets, fixed](const Constitutions::AbdInertia &g, const View<float3> &q, float dt, bool qs, bool st,
                             uint mode, uint t) {
                const InertiaSwitches sw =
                    inertia_switches(fixed[g.indices[t].x] != 0, qs, st, QuasiStaticInertiaMode(mode));
                return abd_inertia_gradient_hessian(body_inputs(g, q, targets, t, dt), sw);
            });
}

void AbdInertiaEnergy::device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::AbdInertia &group,
                                              View<float3> positions, float dt, uint count) const {
    const SceneParams &p = get_scene_params();
    partials.dispatch(stream, energy_kernel(group, positions, dt, p.use_quasi_static_mode, uint(p.qs_inertia_mode)), count);
}

void AbdInertiaEnergy::device_evaluate_gradient_hessian(nuvra::compute::Stream &stream,
                                                        const Constitutions::AbdInertia &group,
                                                        View<float3> positions, float dt, uint count) const {
    const SceneParams &p = get_scene_params();
    // Arguments follow the lambda's parameter order. The quasi-static and static settings are both
    // bool, so swapping them would still compile.
    stream << gradient_hessian_kernel(group, positions, dt, p.use_quasi_static_mode, p.use_static_mode,
                                      uint(p.qs_inertia_mode))
                  .dispatch(count);
}

ElementFlagReport AbdInertiaEnergy::host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const {
    auto &g = host.abd_inertia;
    if (g.indices.empty()) return {};
    const SceneParams &p = get_scene_params();
    // The device methods take dt from their caller instead, so the two paths agree only when that
    // caller passes this same substep length.
    const float dt = p.get_substep_dt();
    const bool qs = p.use_quasi_static_mode, st = p.use_static_mode;
    const QuasiStaticInertiaMode mode = p.qs_inertia_mode;
    return host_gradient_hessian_loop<4>(term_name(), uint(g.indices.size()), 32, g, [&](uint b) {
        const InertiaSwitches sw = inertia_switches(host.dof_is_fixed[g.indices[b].x] != 0, qs, st, mode);
        return abd_inertia_gradient_hessian(body_inputs(g, host.q_iter, host.q_tilde, b, dt), sw);
    });
}

double AbdInertiaEnergy::host_evaluate_energy(const SimulationData<std::vector> &host,
                                              const std::vector<float3> &positions) const {
    const auto &g = host.abd_inertia;
    if (g.indices.empty()) return 0.0;
    const SceneParams &p = get_scene_params();
    const float dt = p.get_substep_dt();
    const bool qs = p.use_quasi_static_mode;
    const QuasiStaticInertiaMode mode = p.qs_inertia_mode;
    return host_energy_loop(term_name(), uint(g.indices.size()), 32, [&](uint b) {
        const InertiaSwitches sw = inertia_switches(host.dof_is_fixed[g.indices[b].x] != 0, qs, false, mode);
        return abd_inertia_energy(body_inputs(g, positions, host.q_tilde, b, dt), sw);
    });
}

}  // namespace tolv
