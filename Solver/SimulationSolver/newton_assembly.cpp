// Gradient and Hessian assembly: the energy terms' per-element gradients and 3x3 blocks
// gathered into the right-hand side, the diagonal blocks and the off-diagonal triplets.
// Both paths run one work item per DOF that walks the DOF's element lists of every group
// in a fixed order and writes only its own entries (the triplets of its row), so no
// addition is atomic, the sums do not depend on the number of workers, and the device
// and host systems are equal bit for bit.
#include <vector>

#include "Solver/SimulationCore/constitution_bindings.h"
#include "Solver/SimulationSolver/newton_assembly_math.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

constexpr uint kLoopBlock = 256;

// A non-finite element gradient fails the frame: the system would carry NaN into the
// direction and the positions.
void check_gradient(const float3 &g, const char *constraint_name, uint e, uint v) {
    if (assembly::is_nan_or_inf(g))
        nuvra::log_error_and_throw("NaN/INF detected in assembly: grad of constraint {} (eid = {}, vertex = {}) is {}",
                                   constraint_name, e, v, g);
}

// Failures of the host gather stop the frame: a non-finite gradient is an input error, a
// broken layout is fatal.
struct HostChecks {
    static void gradient(const float3 &g, const char *constraint_name, uint e, uint v) {
        check_gradient(g, constraint_name, e, v);
    }
    template <typename Index>
    static bool vertex_found(uint ii, uint v, const char *constraint_name, uint e, const Index &indices) {
        if (ii == assembly::kNoLocalIndex)
            nuvra::log_fatal("Error in assembly: Can not find vertex {} in constraint {}, eid = {}, elements = {}", v,
                             constraint_name, e, indices);
        return true;
    }
    static bool slot_in_range(uint s, size_t num_triplets) {
        if (s >= num_triplets)
            nuvra::log_fatal("Error in assembly: triplet_idx {} out of range (size = {})", s, num_triplets);
        return true;
    }
    static void header(const MatrixTriplet3x3 &t, uint s, uint v, uint adj) {
        if (!assembly::triplet_matches(t, v, adj))
            nuvra::log_fatal("Error in assembly: triplet_idx {} points to ({}, {}), but expected pair ({}, {})", s,
                             t.header[0], t.header[1], v, adj);
    }
};

// A kernel cannot stop: the device gather logs and counts a failure and goes on. An
// element that does not list the DOF, or a slot beyond the triplets, is skipped; a
// triplet of another pair still receives its block. Non-finite gradients are left to the
// element kernels' flags, which the step checks after the assembly.
struct DeviceChecks {
    static void gradient(const float3 &, const char *, uint, uint) {}
    template <typename Index>
    static bool vertex_found(uint ii, uint v, const char *constraint_name, uint e, const Index &indices) {
        nuvra::compute::device_assert(ii != assembly::kNoLocalIndex,
                                      "Error in assembly: Can not find vertex {} in constraint {}, eid = {}, elements = {}",
                                      v, constraint_name, e, indices);
        return ii != assembly::kNoLocalIndex;
    }
    static bool slot_in_range(uint s, size_t num_triplets) {
        nuvra::compute::device_assert(s < num_triplets, "Error in assembly: triplet_idx {} out of range (size = {})", s,
                                      num_triplets);
        return s < num_triplets;
    }
    static void header(const MatrixTriplet3x3 &t, uint, uint v, uint adj) {
        nuvra::compute::device_assert(assembly::triplet_matches(t, v, adj),
                                      "Error in assembly: triplet index does not match expected (vid, adj_vid) pair.");
    }
};

// DOF v of a group of N-vertex elements: for each element listing v, the gradient and
// diagonal block of v's local vertex into b and d, and the blocks of v's row into their
// triplets. The group is a host group or a device binding (both index their arrays).
template <uint N, typename Checks, typename Group, typename Triplets>
void gather_dof(uint v, const Group &group, const char *constraint_name, float3 &b, float3x3 &d, Triplets &triplets) {
    if (group.indices.size() == 0) return;
    const auto &list = group.vert_adj_elements;
    const uint begin = list[v];
    const uint end = list[v + 1];
    const size_t num_triplets = triplets.size();
    for (uint k = begin; k < end; ++k) {
        const uint e = list[k];
        const auto indices = group.indices[e];
        const uint ii = assembly::local_index<N>(indices, v);
        if (!Checks::vertex_found(ii, v, constraint_name, e, indices)) continue;
        const float3 g = group.gradients[assembly::gradient_position<N>(e, ii)];
        Checks::gradient(g, constraint_name, e, v);
        assembly::subtract_gradient(b, g);
        assembly::add_block(d, group.hessians[assembly::block_position<N>(e, ii, ii)]);

        uint jj = 0;
        for (uint j = 0; j < N; ++j) {
            if (j == ii) continue;
            const uint adj = assembly::index_entry(indices, j);
            const uint s = group.triplet_indices[assembly::slot_position<N>(e, ii, jj)];
            ++jj;
            if (!Checks::slot_in_range(s, num_triplets)) continue;
            MatrixTriplet3x3 &t = triplets[s];
            Checks::header(t, s, v, adj);
            assembly::add_block_to_triplet(t, group.hessians[assembly::block_position<N>(e, ii, j)]);
        }
    }
}

// The element groups of one assembly, host groups or device bindings.
template <typename Soft, typename Spring, typename Face, typename Bending, typename AbdInertia, typename AbdOrtho>
struct AssemblyGroups {
    const Soft &soft_inertia;
    const Spring &stretch_spring;
    const Face &stretch_face;
    const Bending &bending_edge;
    const AbdInertia &abd_inertia;
    const AbdOrtho &abd_orthogonality;
};

// Every entry of DOF v: the soft groups for v < num_soft, the affine-body groups above,
// each in this fixed order, summed from the cleared values in rhs[v] and diag[v].
template <typename Checks, typename Groups, typename Rhs, typename Diag, typename Triplets>
void assemble_dof(uint v, uint num_soft, const Groups &g, Rhs &rhs, Diag &diag, Triplets &triplets) {
    float3 b = rhs[v];
    float3x3 d = diag[v];
    if (v < num_soft) {
        gather_dof<1, Checks>(v, g.soft_inertia, "Soft Body Inertia", b, d, triplets);
        gather_dof<2, Checks>(v, g.stretch_spring, "Stretch Spring", b, d, triplets);
        gather_dof<3, Checks>(v, g.stretch_face, "Stretch Face", b, d, triplets);
        gather_dof<4, Checks>(v, g.bending_edge, "Bending Edge", b, d, triplets);
    } else {
        gather_dof<4, Checks>(v, g.abd_inertia, "Affine Body Inertia", b, d, triplets);
        gather_dof<3, Checks>(v, g.abd_orthogonality, "Affine Body Orthogonality", b, d, triplets);
    }
    rhs[v] = b;
    diag[v] = d;
}

// The DOFs the assembly covers: the soft vertices and four per affine body.
uint assembled_dofs(const SimulationData<std::vector> &host) { return host.num_verts_soft + 4u * host.num_affine_bodies; }

// The gradients of one device group, element by element and vertex by vertex, through
// the test of the host assembly; the first non-finite one raises its error.
template <uint N, typename DeviceGroup>
void check_device_group_gradients(nuvra::compute::Stream &stream, const DeviceGroup &group, const char *constraint_name) {
    if (!group.indices.valid() || group.indices.size() == 0 || !group.gradients.valid()) return;
    std::vector<typename DeviceGroup::index_type> indices(group.indices.size());
    std::vector<float3> gradients(group.gradients.size());
    stream << group.indices.copy_to(indices.data()) << group.gradients.copy_to(gradients.data())
           << nuvra::compute::synchronize();
    for (uint e = 0; e < uint(indices.size()); ++e)
        for (uint i = 0; i < N; ++i) {
            const size_t k = size_t(N) * e + i;
            if (k < gradients.size()) check_gradient(gradients[k], constraint_name, e, assembly::index_entry(indices[e], i));
        }
}

}  // namespace

void NewtonSolver::compile_assembly_kernels(const nuvra::compute::Device &device) {
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    assemble_system_kernel.release();
    assemble_system_kernel = device.compile(
        [rhs = sim.cg_b.view(), diag = sim.hessian_diag.view(), triplets = sim.hessian_triplets.view()](
            uint v, const Constitutions::SoftInertia &soft, const Constitutions::StretchSpring &spring,
            const Constitutions::StretchFace &face, const Constitutions::BendingEdge &bending,
            const Constitutions::AbdInertia &abd, const Constitutions::AbdOrthogonality &ortho, uint num_soft) {
            const AssemblyGroups<Constitutions::SoftInertia, Constitutions::StretchSpring, Constitutions::StretchFace,
                                 Constitutions::BendingEdge, Constitutions::AbdInertia, Constitutions::AbdOrthogonality>
                groups{soft, spring, face, bending, abd, ortho};
            assemble_dof<DeviceChecks>(v, num_soft, groups, rhs, diag, triplets);
        });
}

void NewtonSolver::compile_cloth_gradient_kernel(const nuvra::compute::Device &device) {
    cloth_gradient_kernel.release();
    soft_vertex_gradient_kernel.release();
    if (energy_soft_inertia && energy_ground_collision) {
        const auto *soft = &static_cast<const SoftInertiaEnergy &>(*energy_soft_inertia);
        const auto *ground = &static_cast<const GroundCollisionEnergy &>(*energy_ground_collision);
        const View<uint> soft_flags = soft->flags.gradient_view();
        soft_vertex_gradient_kernel = device.compile(
            [soft, ground, soft_flags](uint t, const Constitutions::SoftInertia &g, const View<float3> &q, float dt,
                                       bool quasi_static, bool static_mode, uint mode, uint num_soft, float floor_y,
                                       bool use_floor, float stiffness, uint contact_energy_type, bool first) {
                if (t < g.indices.size())
                    store_element_result<1>(soft->element_gradient_hessian(g, q, dt, quasi_static, static_mode, mode, t),
                                            t, g, soft_flags);
                if (t < num_soft)
                    ground->add_soft_vertex_gradient_hessian(g, floor_y, use_floor, stiffness, contact_energy_type,
                                                             first, dt, t);
            });
    }
    if (!energy_spring || !energy_stretch_face || !energy_bending) return;
    const View<uint> spring_flags = static_cast<const SpringEnergy &>(*energy_spring).flags.gradient_view();
    const View<uint> face_flags = static_cast<const StretchFaceEnergy &>(*energy_stretch_face).flags.gradient_view();
    const View<uint> bending_flags = static_cast<const BendingEnergy &>(*energy_bending).flags.gradient_view();
    cloth_gradient_kernel = device.compile([spring_flags, face_flags, bending_flags](
                                               uint t, const Constitutions::StretchSpring &spring,
                                               const Constitutions::StretchFace &face,
                                               const Constitutions::BendingEdge &bending, const View<float3> &x,
                                               float bending_scale) {
        if (t < spring.indices.size())
            store_element_result<2>(SpringEnergy::element_gradient_hessian(spring, x, t), t, spring, spring_flags);
        if (t < face.indices.size())
            store_element_result<3>(StretchFaceEnergy::element_gradient_hessian(face, x, t), t, face, face_flags);
        if (t < bending.indices.size())
            store_element_result<4>(BendingEnergy::element_gradient_hessian(bending, x, bending_scale, t), t, bending,
                                    bending_flags);
    });
}

void NewtonSolver::device_assemble_gradient_hessian(nuvra::compute::Stream &stream) {
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const uint n = assembled_dofs(host_sim_data);
    if (n == 0) return;
    if (sim.cg_b.size() < n || sim.hessian_diag.size() < n)
        nuvra::log_fatal("device assembly: system buffers shorter than the {} DOFs", n);
    stream << assemble_system_kernel(make_soft_inertia_binding(sim), make_stretch_spring_binding(sim),
                                     make_stretch_face_binding(sim), make_bending_edge_binding(sim),
                                     make_abd_inertia_binding(sim), make_abd_orthogonality_binding(sim),
                                     host_sim_data.num_verts_soft)
                  .dispatch(n);
}

void NewtonSolver::device_check_element_gradients(nuvra::compute::Stream &stream) {
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    check_device_group_gradients<1>(stream, sim.soft_inertia, "Soft Body Inertia");
    check_device_group_gradients<2>(stream, sim.stretch_spring, "Stretch Spring");
    check_device_group_gradients<3>(stream, sim.stretch_face, "Stretch Face");
    check_device_group_gradients<4>(stream, sim.bending_edge, "Bending Edge");
    check_device_group_gradients<4>(stream, sim.abd_inertia, "Affine Body Inertia");
    check_device_group_gradients<3>(stream, sim.abd_orthogonality, "Affine Body Orthogonality");
}

void NewtonSolver::host_assemble_gradient_hessian() {
    SimulationData<std::vector> &host = host_sim_data;
    const uint n = assembled_dofs(host);
    if (n == 0) return;
    if (host.cg_b.size() < n || host.hessian_diag.size() < n)
        nuvra::log_fatal("host assembly: system arrays shorter than the {} DOFs", n);
    const AssemblyGroups groups{host.soft_inertia,  host.stretch_spring, host.stretch_face,
                                host.bending_edge,  host.abd_inertia,    host.abd_orthogonality};
    const uint num_soft = host.num_verts_soft;
    auto body = [&](uint v) { assemble_dof<HostChecks>(v, num_soft, groups, host.cg_b, host.hessian_diag, host.hessian_triplets); };
    // consistent_solve runs the DOFs in order on this thread.
    if (scene_params->consistent_solve) {
        for (uint v = 0; v < n; ++v) body(v);
        return;
    }
    parallel_for(0, n, kLoopBlock, body);
}

}  // namespace tolv
