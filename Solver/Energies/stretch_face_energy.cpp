/*
 * Evaluates the in-plane energy of cloth triangles with its gradients and Hessian blocks, either
 * in device kernels or in CPU loops. Each triangle is gathered into one input struct and handed to
 * the shared element functions, which keeps both routes on the same math. compile() must precede
 * the device methods, since it assigns the kernels they record.
 */
#include "Solver/Energies/stretch_face_energy.h"

#include "Solver/Energies/stretch_face_element.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace tolv {

namespace {

const char *term_name() { return kEnergyTermNames[size_t(EnergyTerm::StretchFace)]; }

// The corner order taken from the index triple must match the one inv_rest_shape was built for,
// because its columns combine the edges x1 - x0 and x2 - x0. It also fixes the output layout:
// gradients[i] and block 3 i + j refer to corners i and j.
template <typename Group, typename Positions> StretchFaceInputs face_inputs(const Group &g, const Positions &x, uint t) {
    const uint3 v = g.indices[t];
    StretchFaceInputs in;
    in.x[0] = x[v.x];
    in.x[1] = x[v.y];
    in.x[2] = x[v.z];
    in.inv_rest_shape = g.inv_rest_shape[t];
    in.rest_area = g.rest_area[t];
    in.stiffness = g.stiffness[t];
    return in;
}

}  // namespace

void StretchFaceEnergy::compile(AsyncCompiler &compiler) {
    flags.create(compiler.device);
    partials.compile(compiler.device, energy_per_term, uint(EnergyTerm::StretchFace));
    energy_kernel = compile_energy_kernel<Constitutions::StretchFace, View<float3>>(
        compiler.device, &partials, flags.energy_view(),
        [](const Constitutions::StretchFace &g, const View<float3> &x, uint t) {
            // With an identity inverse rest shape, area 0.5, stretch stiffness 100 and
            // perpendicular edges of length 1.1 and 1, the shear part is zero and the energy is
            // 0.5 * 0.5 * 100 * 0.01 = 0.25.
            return stretch_face_energy(face_inputs(g, x, t));
        });
    gradient_hessian_kernel = compile_gradient_hessian_kernel<3, Constitutions::StretchFace, View<float3>>(
        compiler.device, flags.gradient_view(), &StretchFaceEnergy::element_gradient_hessian);
}

ElementGradientHessian<3> StretchFaceEnergy::element_gradient_hessian(const Constitutions::StretchFace &group,
                                                                      const View<float3> &positions, uint t) {
    return stretch_face_gradient_hessian(face_inputs(group, positions, t));
}

void StretchFaceEnergy::device_evaluate_energy(nuvra::compute::Stream &stream, const Constitutions::StretchFace &group,
                                               View<float3> positions, uint count) const {
    // The bound kernel goes through partials, not straight to the stream, because the energy is
    // collected as block sums.
    partials.dispatch(stream, energy_kernel(group, positions), count);
}

void StretchFaceEnergy::device_evaluate_gradient_hessian(nuvra::compute::Stream &stream,
                                                         const Constitutions::StretchFace &group,
                                                         View<float3> positions, uint count) const {
    stream << gradient_hessian_kernel(group, positions).dispatch(count);
}

ElementFlagReport StretchFaceEnergy::host_evaluate_gradient_hessian(SimulationData<std::vector> &host) const {
    auto &g = host.stretch_face;
    // An empty group yields a default report and leaves the host arrays untouched.
    if (g.indices.empty()) return {};
    return host_gradient_hessian_loop<3>(term_name(), uint(g.indices.size()), 256, g, [&](uint i) {
        return stretch_face_gradient_hessian(face_inputs(g, host.x_iter, i));
    });
}

double StretchFaceEnergy::host_evaluate_energy(const SimulationData<std::vector> &host,
                                               const std::vector<float3> &positions) const {
    const auto &g = host.stretch_face;
    return host_energy_loop(term_name(), uint(g.indices.size()), 256,
                            [&](uint i) { return stretch_face_energy(face_inputs(g, positions, i)); });
}

}  // namespace tolv
