/*
 * Packs the device buffers of one element group into the binding struct declared for its energy
 * term. Each function picks its group out of the device simulation data and returns a braced list
 * of views: first the five members that all groups share, then the group's own rest data. Values
 * are matched by position, so the order must follow the binding struct and not
 * ElementGroups::Common, which declares indices last.
 */
#include "Solver/SimulationCore/constitution_bindings.h"

namespace tolv {

Constitutions::SoftInertia make_soft_inertia_binding(const DeviceSimulationData &sim) {
    const auto &g = sim.soft_inertia;
    return {g.indices.view(),           g.triplet_indices.view(), g.gradients.view(), g.hessians.view(),
            g.vert_adj_elements.view(), g.mass.view(),            g.inertia_weight.view()};
}

// Rest length and stiffness are both float buffers, so exchanging the last two views would still
// compile and feed each to the other's slot.
Constitutions::StretchSpring make_stretch_spring_binding(const DeviceSimulationData &sim) {
    const auto &g = sim.stretch_spring;
    return {g.indices.view(),           g.triplet_indices.view(), g.gradients.view(), g.hessians.view(),
            g.vert_adj_elements.view(), g.rest_length.view(),     g.stiffness.view()};
}

Constitutions::StretchFace make_stretch_face_binding(const DeviceSimulationData &sim) {
    const auto &g = sim.stretch_face;
    return {g.indices.view(),           g.triplet_indices.view(), g.gradients.view(),
            g.hessians.view(),          g.vert_adj_elements.view(), g.rest_area.view(),
            g.stiffness.view(),         g.inv_rest_shape.view()};
}

Constitutions::BendingEdge make_bending_edge_binding(const DeviceSimulationData &sim) {
    const auto &g = sim.bending_edge;
    return {g.indices.view(),    g.triplet_indices.view(), g.gradients.view(),      g.hessians.view(),
            g.vert_adj_elements.view(), g.rest_angle.view(), g.stiffness.view(), g.quadratic_form.view(),
            g.weight.view()};
}

// The order follows Constitutions::StressTet: the float2 lame pairs sit between the rest volumes
// and the inverse rest shapes.
Constitutions::StressTet make_stress_tet_binding(const DeviceSimulationData &sim) {
    const auto &g = sim.stress_tet;
    return {g.indices.view(),           g.triplet_indices.view(), g.gradients.view(), g.hessians.view(),
            g.vert_adj_elements.view(), g.rest_volume.view(),     g.lame.view(),      g.inv_rest_shape.view()};
}

Constitutions::AbdInertia make_abd_inertia_binding(const DeviceSimulationData &sim) {
    const auto &g = sim.abd_inertia;
    return {g.indices.view(),           g.triplet_indices.view(), g.gradients.view(), g.hessians.view(),
            g.vert_adj_elements.view(), g.inertia_weight.view(),  g.mass_matrix.view()};
}

// Stiffness comes before volume; both hold floats, so the compiler cannot catch a swap.
Constitutions::AbdOrthogonality make_abd_orthogonality_binding(const DeviceSimulationData &sim) {
    const auto &g = sim.abd_orthogonality;
    return {g.indices.view(),           g.triplet_indices.view(), g.gradients.view(), g.hessians.view(),
            g.vert_adj_elements.view(), g.stiffness.view(),       g.volume.view()};
}

}  // namespace tolv
