// Gradient and Hessian assembly: the energy terms' per-element gradients and 3x3 blocks
// scattered into the right-hand side, the diagonal blocks and the off-diagonal triplets.
// The device kernels run one thread per ordered element pair and add atomically; the
// host loops gather DOF by DOF, so every entry is written by one task in list order and
// the sums do not depend on the number of workers.
#include <vector>

#include "Solver/SimulationSolver/newton_assembly_math.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::BufferView;

constexpr uint kLoopBlock = 256;

void atomic_subtract_gradient(float3 &target, const float3 &g) {
    nuvra::compute::atomic_fetch_add(target.x, -g.x);
    nuvra::compute::atomic_fetch_add(target.y, -g.y);
    nuvra::compute::atomic_fetch_add(target.z, -g.z);
}

void atomic_add_diag_block(float3x3 &target, const float3x3 &m) {
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) nuvra::compute::atomic_fetch_add(target[c][r], m[c][r]);
}

// The vertex terms of one local vertex: -gradient into the right-hand side, its
// diagonal block into the DOF's diagonal block.
void accumulate_vertex_gradient_diag(BufferView<float3> rhs, BufferView<float3x3> diag, uint vid, const float3 &g,
                                     const float3x3 &d) {
    atomic_subtract_gradient(rhs[vid], g);
    atomic_add_diag_block(diag[vid], d);
}

// One thread of a pair kernel over an element group of N local vertices.
template <uint N, typename Group>
void assemble_pair_thread(uint t, const Group &group, BufferView<float3> rhs, BufferView<float3x3> diag,
                          BufferView<MatrixTriplet3x3> triplets) {
    const assembly::PairThread p = assembly::decode_pair_thread<N>(t);
    const auto indices = group.indices[p.e];
    const uint vid = assembly::index_entry(indices, p.i);
    const uint adj_vid = assembly::index_entry(indices, p.j);
    if (p.jj == 0) {
        accumulate_vertex_gradient_diag(rhs, diag, vid, group.gradients[assembly::gradient_position<N>(p.e, p.i)],
                                        group.hessians[assembly::block_position<N>(p.e, p.i, p.i)]);
    }
    const float3x3 h = group.hessians[assembly::block_position<N>(p.e, p.i, p.j)];
    const uint s = group.triplet_indices[assembly::slot_position<N>(p.e, p.i, p.jj)];
    nuvra::compute::device_assert(assembly::triplet_matches(triplets[s], vid, adj_vid),
                                  "Error in assembly: triplet index does not match expected (vid, adj_vid) pair.");
    atomic_add_triplet_block(triplets, s, h);
}

// ---- Host -------------------------------------------------------------------------------

template <typename Index> struct HostGroupView {
    const std::vector<Index> &indices;
    const std::vector<uint> &triplet_indices;
    const std::vector<float3> &gradients;
    const std::vector<float3x3> &hessians;
    const std::vector<uint> &vert_adj_elements;
};

template <typename G> HostGroupView<typename G::index_type> host_view(const G &g) {
    return {g.indices, g.triplet_indices, g.gradients, g.hessians, g.vert_adj_elements};
}

// A non-finite element gradient fails the frame: the system would carry NaN into the
// direction and the positions.
void check_gradient(const float3 &g, const char *constraint_name, uint e, uint v) {
    if (assembly::is_nan_or_inf(g))
        nuvra::log_error_and_throw("NaN/INF detected in assembly: grad of constraint {} (eid = {}, vertex = {}) is {}",
                                   constraint_name, e, v, g);
}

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

// DOF v of a one-vertex group: each listed element's gradient and block.
void host_assemble_soft_inertia(uint v, const HostGroupView<uint> &group, std::vector<float3> &rhs,
                                std::vector<float3x3> &diag) {
    const std::vector<uint> &list = group.vert_adj_elements;
    for (uint k = list[v]; k < list[v + 1]; ++k) {
        const uint e = list[k];
        const float3 g = group.gradients[e];
        check_gradient(g, "Soft Body Inertia", e, v);
        assembly::subtract_gradient(rhs[v], g);
        assembly::add_block(diag[v], group.hessians[e]);
    }
}

// DOF v of a group of N-vertex elements: vertex terms and the blocks of v's row.
template <uint N, typename Index>
void host_assemble_constraint(uint v, const HostGroupView<Index> &group, const char *constraint_name,
                              std::vector<float3> &rhs, std::vector<float3x3> &diag,
                              std::vector<MatrixTriplet3x3> &triplets) {
    const std::vector<uint> &list = group.vert_adj_elements;
    const uint begin = list[v];
    const uint end = list[v + 1];
    if (end <= begin) return;
    const size_t num_triplets = triplets.size();
    for (uint k = begin; k < end; ++k) {
        const uint e = list[k];
        const Index indices = group.indices[e];
        const uint ii = assembly::local_index<N>(indices, v);
        if (ii == assembly::kNoLocalIndex)
            nuvra::log_fatal("Error in assembly: Can not find vertex {} in constraint {}, eid = {}, elements = {}", v,
                             constraint_name, e, indices);
        const float3 g = group.gradients[assembly::gradient_position<N>(e, ii)];
        check_gradient(g, constraint_name, e, v);
        assembly::subtract_gradient(rhs[v], g);
        assembly::add_block(diag[v], group.hessians[assembly::block_position<N>(e, ii, ii)]);

        uint jj = 0;
        for (uint j = 0; j < N; ++j) {
            if (j == ii) continue;
            const uint adj = assembly::index_entry(indices, j);
            const uint s = group.triplet_indices[assembly::slot_position<N>(e, ii, jj)];
            if (s >= num_triplets)
                nuvra::log_fatal("Error in assembly: triplet_idx {} out of range (size = {})", s, num_triplets);
            MatrixTriplet3x3 &t = triplets[s];
            if (!assembly::triplet_matches(t, v, adj))
                nuvra::log_fatal("Error in assembly: triplet_idx {} points to ({}, {}), but expected pair ({}, {})", s,
                                 t.header[0], t.header[1], v, adj);
            assembly::add_block_to_triplet(t, group.hessians[assembly::block_position<N>(e, ii, j)]);
            ++jj;
        }
    }
}

void host_assemble_constraint2(uint v, const HostGroupView<uint2> &group, std::vector<float3> &rhs,
                               std::vector<float3x3> &diag, std::vector<MatrixTriplet3x3> &triplets) {
    host_assemble_constraint<2>(v, group, "Stretch Spring", rhs, diag, triplets);
}
void host_assemble_constraint3(uint v, const HostGroupView<uint3> &group, std::vector<float3> &rhs,
                               std::vector<float3x3> &diag, std::vector<MatrixTriplet3x3> &triplets) {
    host_assemble_constraint<3>(v, group, "Stretch Face", rhs, diag, triplets);
}
void host_assemble_constraint4(uint v, const HostGroupView<uint4> &group, std::vector<float3> &rhs,
                               std::vector<float3x3> &diag, std::vector<MatrixTriplet3x3> &triplets) {
    host_assemble_constraint<4>(v, group, "Bending Edge", rhs, diag, triplets);
}
void host_assemble_abd_inertia(uint v, const HostGroupView<uint4> &group, std::vector<float3> &rhs,
                               std::vector<float3x3> &diag, std::vector<MatrixTriplet3x3> &triplets) {
    host_assemble_constraint<4>(v, group, "Affine Body Inertia", rhs, diag, triplets);
}
void host_assemble_abd_ortho(uint v, const HostGroupView<uint3> &group, std::vector<float3> &rhs,
                             std::vector<float3x3> &diag, std::vector<MatrixTriplet3x3> &triplets) {
    host_assemble_constraint<3>(v, group, "Affine Body Orthogonality", rhs, diag, triplets);
}

// Runs body(v) for v in [begin, end): in order on this thread, or in parallel blocks.
template <typename Body> void run_dof_pass(bool serial, uint begin, uint end, Body &&body) {
    if (end <= begin) return;
    if (serial) {
        for (uint v = begin; v < end; ++v) body(v);
        return;
    }
    parallel_for(0, end - begin, kLoopBlock, [&](uint i) { body(begin + i); });
}

}  // namespace

void NewtonSolver::compile_assembly_kernels(const nuvra::compute::Device &device) {
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const View<float3> rhs = sim.cg_b.view();
    const View<float3x3> diag = sim.hessian_diag.view();
    const View<MatrixTriplet3x3> triplets = sim.hessian_triplets.view();

    assemble_constraint2_kernel.release();
    assemble_constraint2_kernel =
        device.compile([rhs, diag, triplets](uint t, Constitutions::StretchSpring group) {
            assemble_pair_thread<2>(t, group, rhs, diag, triplets);
        });
    assemble_constraint3_kernel.release();
    assemble_constraint3_kernel = device.compile([rhs, diag, triplets](uint t, Constitutions::StretchFace group) {
        assemble_pair_thread<3>(t, group, rhs, diag, triplets);
    });
    assemble_constraint4_kernel.release();
    assemble_constraint4_kernel = device.compile([rhs, diag, triplets](uint t, Constitutions::BendingEdge group) {
        assemble_pair_thread<4>(t, group, rhs, diag, triplets);
    });
    assemble_vertex_kernel.release();
    assemble_vertex_kernel = device.compile([rhs, diag](uint vid, Constitutions::SoftInertia group) {
        const BufferView<uint> list = group.vert_adj_elements;
        const uint end = list[vid + 1];
        for (uint k = list[vid]; k < end; ++k) {
            const uint e = list[k];
            accumulate_vertex_gradient_diag(rhs, diag, vid, group.gradients[e], group.hessians[e]);
        }
    });
    // The uniform (the first affine DOF) is part of the dispatch but not needed here:
    // the element index vectors hold global DOF ids.
    assemble_abd_inertia_kernel.release();
    assemble_abd_inertia_kernel =
        device.compile([rhs, diag, triplets](uint t, Constitutions::AbdInertia group, uint /*first_affine_dof*/) {
            assemble_pair_thread<4>(t, group, rhs, diag, triplets);
        });
    assemble_abd_ortho_kernel.release();
    assemble_abd_ortho_kernel =
        device.compile([rhs, diag, triplets](uint t, Constitutions::AbdOrthogonality group, uint /*first_affine_dof*/) {
            assemble_pair_thread<3>(t, group, rhs, diag, triplets);
        });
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
    const bool serial = scene_params->consistent_solve;
    const uint num_soft = host.num_verts_soft;
    const uint affine_end = num_soft + 4u * host.num_affine_bodies;
    std::vector<float3> &rhs = host.cg_b;
    std::vector<float3x3> &diag = host.hessian_diag;
    std::vector<MatrixTriplet3x3> &triplets = host.hessian_triplets;

    if (!host.soft_inertia.indices.empty()) {
        const auto group = host_view(host.soft_inertia);
        run_dof_pass(serial, 0, num_soft, [&](uint v) { host_assemble_soft_inertia(v, group, rhs, diag); });
    }
    // One pass of a pair group over [begin, end) with its per-DOF function.
    auto pair_pass = [&](const auto &elements, uint begin, uint end, auto assemble_dof) {
        if (elements.indices.empty()) return;
        const auto group = host_view(elements);
        run_dof_pass(serial, begin, end, [&](uint v) { assemble_dof(v, group, rhs, diag, triplets); });
    };
    pair_pass(host.stretch_spring, 0, num_soft, host_assemble_constraint2);
    pair_pass(host.stretch_face, 0, num_soft, host_assemble_constraint3);
    pair_pass(host.bending_edge, 0, num_soft, host_assemble_constraint4);
    pair_pass(host.abd_inertia, num_soft, affine_end, host_assemble_abd_inertia);
    pair_pass(host.abd_orthogonality, num_soft, affine_end, host_assemble_abd_ortho);
}

}  // namespace tolv
