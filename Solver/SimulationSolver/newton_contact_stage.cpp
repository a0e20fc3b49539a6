// The contact stage of the Newton iteration on the device step and on the host step.
#include <vector>

#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/stage_timer.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Pair preparation and the layout of the contact block list, shared by both steps.
void prepare_contact_layout(NarrowPhasesDetector &narrow, const SimulationData<nuvra::compute::Buffer> &sim,
                            uint soft_dofs, nuvra::compute::Device &device, nuvra::compute::Stream &stream) {
    narrow.device_prepare_contact_pairs(stream, sim.vert_to_body, soft_dofs);
    narrow.check_narrow_phase_capacity(stream);  // brings word 4 to the host for the growth
    narrow.resize_collision_buffers(device, stream);
    narrow.device_build_contact_triplet_info(stream, sim.vert_to_body, soft_dofs);
    narrow.device_collect_contact_triplets(stream);
    narrow.resize_collision_buffers(device, stream);
}

void device_assemble_contacts(NarrowPhasesDetector &narrow, const SimulationData<nuvra::compute::Buffer> &sim,
                              uint soft_dofs, nuvra::compute::Stream &stream) {
    narrow.device_evaluate_and_assemble_contact(stream, sim.x_iter, sim.x_step_start, sim.vert_friction_mu,
                                                sim.vert_d_hat, sim.vert_thickness, sim.v_iter, sim.vert_to_body,
                                                sim.x_local_rest, soft_dofs, sim.cg_b, sim.hessian_diag);
    narrow.device_assemble_contact_triplet(stream, sim.x_local_rest, soft_dofs);
}

// The untangling stage ahead of the contact pairs: the resolver works on the host copy of
// the iterate and adds its penalty terms into the host Newton system. When the system is
// assembled on the device (device step), the iterate, gradient and diagonal blocks go to
// the host around it and the system comes back with the terms added.
void untangling_stage(IntersectionResolver &resolver, SimulationData<nuvra::compute::Buffer> &sim,
                      SimulationData<std::vector> &host, bool device_system, nuvra::compute::Device &device,
                      nuvra::compute::Stream &stream) {
    const StageTimer timer(get_scene_params(), kStageTimeUntangling);
    const bool round_trip = device_system && resolver.host_ef_pair_count() != 0;
    if (round_trip) {
        buffer_download(stream, sim.x_iter, host.x_iter, false);
        buffer_download(stream, sim.cg_b, host.cg_b, false);
        buffer_download(stream, sim.hessian_diag, host.hessian_diag, true);
    }
    resolver.resolve_intersections(device, stream);
    if (round_trip) {
        buffer_upload(stream, host.cg_b, sim.cg_b);
        buffer_upload(stream, host.hessian_diag, sim.hessian_diag);
    }
    resolver.device_process_response_pairs(stream);
}

}  // namespace

void NewtonSolver::device_contact_stage(nuvra::compute::Device &device, nuvra::compute::Stream &stream) {
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const uint soft = host_sim_data.num_verts_soft;
    if (scene_params->use_untangling)
        untangling_stage(*data_pointers.intersection_resolver, sim, host_sim_data, true, device, stream);
    prepare_contact_layout(narrow, sim, soft, device, stream);
    device_assemble_contacts(narrow, sim, soft, stream);
}

void NewtonSolver::host_contact_stage(nuvra::compute::Device &device, nuvra::compute::Stream &stream) {
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    SimulationData<std::vector> &host = host_sim_data;
    const uint soft = host.num_verts_soft;
    // The friction update measures slip from the step's start positions on the device, and
    // its first iteration reads the vertex velocities at the step start (set by the step).
    if (scene_params->current_nonlinear_iter == 0) {
        buffer_upload(stream, host.x_step_start, sim.x_step_start);
        buffer_upload(stream, host.v_iter, sim.v_iter);
    }
    if (scene_params->use_untangling)
        untangling_stage(*data_pointers.intersection_resolver, sim, host, false, device, stream);
    prepare_contact_layout(narrow, sim, soft, device, stream);
    // The contact system is assembled on the host in canonical pair order (the device
    // scatter adds with float atomics, whose order varies from run to run): the same
    // input gives the same system. consistent_solve walks its list on one thread.
    narrow.device_evaluate_contact(stream, sim.x_iter, sim.x_step_start, sim.vert_friction_mu, sim.vert_d_hat,
                                   sim.vert_thickness, sim.v_iter);
    narrow.download_narrow_phase_list(stream);
    narrow.host_perPair_evaluate_gradient_hessian(host.vert_to_body, host.x_local_rest, soft, host.cg_b,
                                                  host.hessian_diag);
    if (scene_params->consistent_solve)
        narrow.consistent_solve(stream, host.vert_to_body, host.x_local_rest, soft);
    else
        narrow.host_assemble_contact_offdiag(stream, host.vert_to_body, host.x_local_rest, soft, true);
    buffer_upload(stream, host.cg_b, sim.cg_b);
    buffer_upload(stream, host.hessian_diag, sim.hessian_diag);
    stream << nuvra::compute::synchronize();
}

}  // namespace tolv
