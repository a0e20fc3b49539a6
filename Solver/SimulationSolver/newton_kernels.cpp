// The Newton solver's own kernels and their host twins: prediction, velocity update,
// floor time of impact, fills and resets, the Hessian products, step application and
// positions from DOFs. The per-element math lives in newton_step_math.h and is shared
// by both paths.
#include <algorithm>
#include <array>
#include <cmath>

#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/newton_step_math.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/atomic.h"
#include "nuvra/block.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::Block;
using nuvra::compute::BufferView;
using nuvra::compute::LaneArray;

constexpr uint kBlock = 256;

// Adds the three components with separate atomic operations. The final sum is complete whatever
// the interleaving, but a thread reading the target while others still add may see some components
// updated and others not.
void atomic_add_float3(float3 &target, const float3 &v) {
    nuvra::compute::atomic_fetch_add(target.x, v.x);
    nuvra::compute::atomic_fetch_add(target.y, v.y);
    nuvra::compute::atomic_fetch_add(target.z, v.z);
}

}  // namespace

// The lambdas capture views of the simulation, mesh and collision buffers as they stand at this
// call, so those buffers must be allocated before it runs. Kernels that take their views as
// arguments, such as the fills and the step kernels, get them at dispatch instead.
void NewtonSolver::compile(AsyncCompiler &compiler) {
    compile_options = compiler.option;
    const nuvra::compute::Device &device = compiler.device;
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    MeshData<nuvra::compute::Buffer> &mesh = *data_pointers.mesh_data;
    CollisionData<nuvra::compute::Buffer> &col = *data_pointers.collision_data;

    // Row 1: inertial target.
    predict_position_kernel = device.compile(
        [dof_property = sim.dof_property.view(), q_rest = sim.q_rest.view(), q_step_start = sim.q_step_start.view(),
         q_v = sim.q_v_iter.view(), q_tilde = sim.q_tilde.view()](uint i, float h, float3 gravity, bool quasi_static,
                                                                   bool static_mode) {
            q_tilde[i] = newton::predict_position(dof_property[i], q_rest[i], q_step_start[i], q_v[i], h, gravity,
                                                  quasi_static, static_mode);
        });
    // Row 2: velocities after the Newton loop.
    update_velocity_kernel =
        device.compile([q_step_start = sim.q_step_start.view(), q = sim.q_iter.view(), q_v = sim.q_v_iter.view()](
                           uint i, float h, bool fix_scene, float damping_rate) {
            // Both values are read first because the step start is overwritten at the end of this
            // kernel, after the velocity has been computed from it.
            const float3 s = q_step_start[i];
            const float3 x = q[i];
            // A fixed scene puts the DOF back where the step began and returns early, so the
            // velocity and the step start keep their values.
            if (fix_scene) {
                q[i] = s;
                return;
            }
            q_v[i] = newton::damped_velocity(x, s, h, damping_rate);
            // The end position becomes the start of the next step. This has to follow the velocity
            // line, which needs the old start.
            q_step_start[i] = x;
        });

    // Rows 3-8: gradient and Hessian assembly.
    compile_assembly_kernels(device);
    compile_cloth_gradient_kernel(device);

    // Row 9: floor time of impact into the step bounds.
    ground_ccd_kernel = device.compile(
        [is_fixed = mesh.sa_is_fixed.view(), offset = sim.vert_thickness.view(), x = sim.x_iter.view(),
         x_iter_start = sim.x_iter_start.view(), toi = col.toi_per_dof.view(),
         vert_to_dof = sim.vert_to_dof.view()](uint i, float floor_y, bool use_floor, bool use_global_ccd) {
            // Fixed vertices are left out so that they cannot shorten the step of anything sharing
            // their slot.
            if (!use_floor || is_fixed[i] != 0) return;
            const float t = newton::ground_toi(x_iter_start[i], x[i], offset[i], floor_y);
            // A bound of 1 allows the full step, and step lengths are at most 1, so it could not
            // tighten the slot. Returning here saves an atomic operation for each vertex that does
            // not reach the floor.
            if (t == 1.0f) return;
            // With a global bound every vertex lowers slot 0, so one early hit shortens the step
            // of the whole system. Otherwise the slot comes from the vertex's DOF mapping and only
            // the elements reading that slot are held back.
            const uint slot = use_global_ccd ? 0u : newton::toi_slot_of_vertex(vert_to_dof[i]);
            // Several vertices can share a slot, hence the atomic minimum. It can only lower a
            // value, so the bounds must be filled with their starting value before this kernel
            // runs.
            nuvra::compute::atomic_fetch_min(toi[slot], t);
        });

    // Fills, and the system clears of an iteration in one dispatch.
    clear_system_kernel = device.compile(
        [x = sim.cg_x.view(), b = sim.cg_b.view(), diag = sim.hessian_diag.view(), triplets = sim.hessian_triplets.view(),
         property = sim.hessian_triplet_property.view()](uint i) {
            // The dispatch covers the longest of the buffers, so each write is guarded by the size
            // of its own buffer.
            if (i < x.size()) x[i] = float3(0.0f);
            if (i < b.size()) b[i] = float3(0.0f);
            if (i < diag.size()) diag[i] = float3x3{};
            // Triplets are rebuilt from their property record rather than zeroed. The guard tests
            // only the triplet count, so the property buffer must have the same length, which
            // device_clear_gradient_hessian checks before the dispatch.
            if (i < triplets.size()) triplets[i] = newton::reset_triplet(property[i]);
        });
    fill_float_kernel = device.compile([](uint i, View<float> v, float value) { v[i] = value; });
    scale_toi_kernel =
        device.compile([](uint i, View<float> v, float factor) { v[i] = newton::scale_toi(v[i], factor); });
    // Row 14: diagonal product.
    diag_product_kernel = make_diag_product_kernel(device, sim.hessian_diag.view());
    // The pinned rows of a frame's first solve.
    pinned_row_step_kernel =
        device.compile([dof = sim.dof_property.view(), diag = sim.hessian_diag.view(), b = sim.cg_b.view(),
                        lift = sim.q_direction.view()](uint i) { lift[i] = newton::pinned_row_step(diag[i], b[i], dof[i]); });
    // Computes y += s * x in place. The pin lift uses it with s = -1 to take a product out of the
    // right-hand side and with s = 1 to put it back.
    add_scaled_kernel = device.compile([](uint i, View<float3> y, View<float3> x, float s) { y[i] = y[i] + s * x[i]; });
    // Row 16: row-gather product over the DOF adjacency; position k of the adjacency is
    // the triplet (row, adjacency[k]).
    csr_row_product_kernel =
        device.compile([csr = sim.vert_adj_verts.view(), triplets = sim.hessian_triplets.view()](
                           uint i, View<float3> x, View<float3> y) {
            // The sum starts from the present y, so this kernel adds to whatever earlier products
            // left there.
            float3 sum = y[i];
            // Offsets and neighbours share one array, and the offsets are absolute positions in
            // it. For two vertices adjacent to each other the array is [3, 4, 5, 1, 0]: row 0
            // visits only k = 3, reads neighbour 1 and multiplies triplets[3] by x[1]. The triplet
            // buffer must therefore use the same positions as the adjacency, including the stretch
            // taken up by the offsets.
            for (uint k = csr[i]; k < csr[i + 1]; ++k) sum = sum + triplet_block_product(triplets[k], x[csr[k]]);
            y[i] = sum;
        });
    // Row 17: one-sided segmented product of the energy blocks.
    warp_segment_product_kernel = device.compile_block(
        [triplets = sim.hessian_triplets.view()](Block &b, View<float3> x, View<float3> y) {
            LaneArray<uint> flags{};
            LaneArray<uint> rows{};
            LaneArray<float3> products{};
            // Each lane loads one triplet and keeps its row, flags and product for the segmented
            // sum that follows. The arrays start out zeroed, so a lane whose triplet is not live
            // contributes a zero product while its flags still take part in the sum.
            b.lanes([&](uint r) {
                const MatrixTriplet3x3 t = triplets[b.thread_id(r)];
                rows[r] = t.header[0];
                flags[r] = t.header[2];
                if (flags[r] & kTripletLive) products[r] = triplet_block_product(t, x[t.header[1]]);
            });
            block_segmented_sum(b, flags, products, [&](uint r, const float3 &sum, bool atomic) {
                // A sum marked atomic goes through the atomic adds because its row may be written
                // from elsewhere at the same time. The plain read and write in the other branch is
                // correct only while no other thread touches that row.
                if (atomic) atomic_add_float3(y[rows[r]], sum);
                else y[rows[r]] = y[rows[r]] + sum;
            });
        });
    // Row 18: segmented triplet product.
    spmv_triplet_kernel = make_spmv_triplet_kernel(device);
    // Row 19: per-vertex values from DOFs.
    dof_to_positions_kernel =
        device.compile([vert_to_dof = sim.vert_to_dof.view(), x_body = sim.x_local_rest.view()](
                           uint i, View<float3> in, View<float3> out) {
            const VertexToDofMap m = vert_to_dof[i];
            // Only affine vertices have a meaningful body-frame position, so the others pass zero
            // and skip the read. The input may hold positions or directions, since the solve sends
            // its direction through this kernel too.
            out[i] = newton::vertex_value_from_dofs(m, m.is_affine() ? x_body[i] : float3(0.0f),
                                                    [&](uint k) { return in[k]; });
        });
    // Rows 20-21: steps.
    apply_step_kernel = device.compile([](uint i, View<float3> out, View<float3> start, View<float3> dir, float alpha) {
        out[i] = newton::apply_step(start[i], dir[i], alpha);
    });
    apply_step_per_dof_kernel = device.compile([](uint i, View<float3> out, View<float3> start, View<float3> dir,
                                                  View<float> toi, View<DofProperty> property) {
        // The slot depends on the DOF's property and not on its index alone, so that DOFs which
        // must move together can read one common bound.
        const float a = toi[newton::toi_slot_of_dof(i, property[i])];
        // The buffer's values cannot be inspected before the dispatch without a download, so each
        // thread tests its own bound. A DOF with a bad length stays at its start position, which
        // keeps a NaN out of the state.
        if (!newton::step_length_is_safe(a)) {
            nuvra::compute::device_assert(false, "Alpha buffer is not safe: DOF {} has step length {}", i, a);
            out[i] = start[i];
            return;
        }
        out[i] = newton::apply_step(start[i], dir[i], a);
    });
}

// ---- Host loops ----------------------------------------------------------------------

void NewtonSolver::host_predict_position() {
    SimulationData<std::vector> &d = host_sim_data;
    const SceneParams &p = *scene_params;
    const float h = p.get_substep_dt();
    const float3 gravity = p.gravity;
    const bool quasi_static = p.use_quasi_static_mode, static_mode = p.use_static_mode;
    const uint n = d.num_dofs;
    // The vectors are indexed without bounds checks inside the parallel loop, so all the lengths
    // are tested once here. Longer arrays are accepted, since only the first num_dofs entries are
    // used.
    for (const std::vector<float3> *v : {&d.q_rest, &d.q_step_start, &d.q_v_iter, &d.q_tilde})
        if (v->size() < n) nuvra::log_fatal("host_predict_position: DOF array of {} entries for {} DOFs", v->size(), n);
    if (d.dof_property.size() < n) nuvra::log_fatal("host_predict_position: {} DOF properties for {} DOFs", d.dof_property.size(), n);
    parallel_for(0, n, kBlock, [&](uint i) {
        d.q_tilde[i] = newton::predict_position(d.dof_property[i], d.q_rest[i], d.q_step_start[i], d.q_v_iter[i], h,
                                                gravity, quasi_static, static_mode);
    });
}

void NewtonSolver::host_update_velocity() {
    SimulationData<std::vector> &d = host_sim_data;
    const SceneParams &p = *scene_params;
    const float h = p.get_substep_dt();
    const bool fix_scene = p.fix_scene;
    const float damping_rate = p.damping_rate;
    const uint n = d.num_dofs;
    for (const std::vector<float3> *v : {&d.q_step_start, &d.q_iter, &d.q_v_iter})
        if (v->size() < n) nuvra::log_fatal("host_update_velocity: DOF array of {} entries for {} DOFs", v->size(), n);
    parallel_for(0, n, kBlock, [&](uint i) {
        const float3 s = d.q_step_start[i];
        const float3 x = d.q_iter[i];
        // As in the device kernel, a fixed scene restores the position and leaves the velocity and
        // step start alone.
        if (fix_scene) {
            d.q_iter[i] = s;
            return;
        }
        d.q_v_iter[i] = newton::damped_velocity(x, s, h, damping_rate);
        d.q_step_start[i] = x;
    });
}

void NewtonSolver::host_reset_hessian_triplets() {
    SimulationData<std::vector> &d = host_sim_data;
    const uint n = uint(d.hessian_triplets.size());
    // Each triplet is rebuilt from the property at the same index, so the two arrays must match
    // exactly in length.
    if (d.hessian_triplet_property.size() != n)
        nuvra::log_fatal("Buffer size mismatch {} != {}", d.hessian_triplet_property.size(), n);
    parallel_for(0, n, kBlock, [&](uint i) { d.hessian_triplets[i] = newton::reset_triplet(d.hessian_triplet_property[i]); });
}

// Clears each array over its own length. Unlike the device clear, it does not touch the
// off-diagonal triplets; host_reset_hessian_triplets does that separately.
void NewtonSolver::host_clear_gradient_hessian() {
    SimulationData<std::vector> &d = host_sim_data;
    const float3x3 zero_block{};
    const float3 zero(0.0f);
    parallel_for(0, uint(d.hessian_diag.size()), kBlock, [&](uint i) { d.hessian_diag[i] = zero_block; }, 1);
    parallel_for(0, uint(d.cg_b.size()), kBlock, [&](uint i) { d.cg_b[i] = zero; }, 1);
    parallel_for(0, uint(d.cg_x.size()), kBlock, [&](uint i) { d.cg_x[i] = zero; }, 1);
}

void NewtonSolver::device_clear_gradient_hessian(nuvra::compute::Stream &stream) {
    const SimulationData<nuvra::compute::Buffer> &d = *data_pointers.sim_data;
    if (d.hessian_triplet_property.size() != d.hessian_triplets.size())
        nuvra::log_fatal("Buffer size mismatch {} != {}", d.hessian_triplet_property.size(), d.hessian_triplets.size());
    // One dispatch covers all four buffers, so it runs over the longest. With 100 DOFs and 900
    // triplets, 900 threads run and those from 100 on touch only triplets.
    const size_t n = std::max({d.cg_x.size(), d.cg_b.size(), d.hessian_diag.size(), d.hessian_triplets.size()});
    if (n > 0) stream << clear_system_kernel().dispatch(uint(n));
}

// ---- Step application ----------------------------------------------------------------

namespace {

// Rejects a step length outside [0, 1]; NaN is rejected as well.
void check_alpha(float alpha) {
    if (!newton::step_length_is_safe(alpha)) nuvra::log_fatal("Alpha is not safe : {}", alpha);
}

}  // namespace

// Steps from the iteration's saved start and not from the current iterate, so a second call with a
// smaller alpha replaces the first trial instead of adding to it. device_start_iteration_state
// must have saved that start, and the direction must be solved, before this is called.
void NewtonSolver::device_apply_step(nuvra::compute::Stream &stream, float alpha) {
    check_alpha(alpha);
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const uint nd = host_sim_data.num_dofs, nv = host_sim_data.num_verts;
    if (nd > 0) {
        if (sim.q_iter.size() < nd || sim.q_iter_start.size() < nd || sim.q_direction.size() < nd)
            nuvra::log_fatal("device_apply_step: DOF buffers shorter than the {} DOFs", nd);
        stream << apply_step_kernel(sim.q_iter.view(), sim.q_iter_start.view(), sim.q_direction.view(), alpha).dispatch(nd);
    }
    // Vertex positions are recomputed from the moved DOFs instead of being stepped along
    // x_direction, so that x_iter and q_iter describe the same state.
    if (nv > 0) device_dof_to_positions(stream, sim.q_iter.view(), sim.x_iter.view());
}

// Does the same as device_apply_step on the host arrays: the DOFs move from the saved start, then
// the vertex positions are derived from them.
void NewtonSolver::host_apply_step(float alpha) {
    check_alpha(alpha);
    SimulationData<std::vector> &d = host_sim_data;
    const uint nd = d.num_dofs, nv = d.num_verts;
    if (d.q_iter.size() < nd || d.q_iter_start.size() < nd || d.q_direction.size() < nd)
        nuvra::log_fatal("host_apply_step: DOF arrays shorter than the {} DOFs", nd);
    if (nd > 0)
        parallel_for(0, nd, kBlock, [&](uint k) { d.q_iter[k] = newton::apply_step(d.q_iter_start[k], d.q_direction[k], alpha); });
    if (nv > 0) host_dof_to_positions(d.q_iter, d.x_iter);
}

void NewtonSolver::device_apply_step_per_element(nuvra::compute::Stream &stream, const Buffer<float> &toi) {
    const uint nd = host_sim_data.num_dofs, nv = host_sim_data.num_verts;
    // Only the buffer's existence and length are tested here. The bounds themselves are tested by
    // the kernel, DOF by DOF, whereas the host version tests them all before anything moves.
    if (!toi.valid() || toi.size() < nd) nuvra::log_fatal("Alpha buffer is not safe");
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    if (nd > 0) {
        if (sim.q_iter.size() < nd || sim.q_iter_start.size() < nd || sim.q_direction.size() < nd ||
            sim.dof_property.size() < nd)
            nuvra::log_fatal("device_apply_step_per_element: DOF buffers shorter than the {} DOFs", nd);
        stream << apply_step_per_dof_kernel(sim.q_iter.view(), sim.q_iter_start.view(), sim.q_direction.view(),
                                            toi.view(), sim.dof_property.view())
                      .dispatch(nd);
    }
    if (nv > 0) device_dof_to_positions(stream, sim.q_iter.view(), sim.x_iter.view());
}

void NewtonSolver::host_apply_step_per_element(const std::vector<float> &toi) {
    SimulationData<std::vector> &d = host_sim_data;
    const uint nd = d.num_dofs, nv = d.num_verts;
    if (toi.size() < nd) nuvra::log_fatal("Alpha buffer is not safe");
    if (d.q_iter.size() < nd || d.q_iter_start.size() < nd || d.q_direction.size() < nd || d.dof_property.size() < nd)
        nuvra::log_fatal("host_apply_step_per_element: DOF arrays shorter than the {} DOFs", nd);
    if (d.x_iter.size() < nv || d.x_iter_start.size() < nv || d.x_direction.size() < nv || d.vert_to_dof.size() < nv)
        nuvra::log_fatal("host_apply_step_per_element: vertex arrays shorter than the {} vertices", nv);
    // Every slot an element reads is checked before anything moves: a NaN or
    // out-of-range length would otherwise spread into the positions.
    for (uint k = 0; k < nd; ++k) {
        const uint slot = newton::toi_slot_of_dof(k, d.dof_property[k]);
        // The slot range is tested first, so the short circuit prevents a read past the end of the
        // bounds. The message prints NaN when there is no such slot.
        if (slot >= toi.size() || !newton::step_length_is_safe(toi[slot]))
            nuvra::log_fatal("Alpha is not safe : {} (step bound of DOF {})", slot < toi.size() ? toi[slot] : NAN, k);
    }
    // Vertex slots are tested as well, although the loop that moves the DOFs reads its bounds
    // through the DOF slots.
    for (uint v = 0; v < nv; ++v) {
        const uint slot = newton::toi_slot_of_vertex(d.vert_to_dof[v]);
        if (slot >= toi.size() || !newton::step_length_is_safe(toi[slot]))
            nuvra::log_fatal("Alpha is not safe : {} (step bound of vertex {})", slot < toi.size() ? toi[slot] : NAN, v);
    }
    if (nd > 0)
        parallel_for(0, nd, kBlock, [&](uint k) {
            const float a = toi[newton::toi_slot_of_dof(k, d.dof_property[k])];
            d.q_iter[k] = newton::apply_step(d.q_iter_start[k], d.q_direction[k], a);
        });
    if (nv > 0) host_dof_to_positions(d.q_iter, d.x_iter);
}

// ---- Positions from DOFs -------------------------------------------------------------

void NewtonSolver::device_dof_to_positions(nuvra::compute::Stream &stream, View<float3> in, View<float3> out) {
    const uint nv = host_sim_data.num_verts;
    // The output must have exactly one entry per vertex, while the input only has to cover the
    // DOFs and may be longer.
    if (out.size() != nv) nuvra::log_fatal("Output x size mismatch {} != {}", out.size(), nv);
    if (in.size() < host_sim_data.num_dofs)
        nuvra::log_fatal("Input q size mismatch {} < {}", in.size(), host_sim_data.num_dofs);
    if (nv == 0) return;
    stream << dof_to_positions_kernel(in, out).dispatch(nv);
}

void NewtonSolver::host_dof_to_positions(const std::vector<float3> &in, std::vector<float3> &out) {
    const SimulationData<std::vector> &d = host_sim_data;
    const uint nv = d.num_verts;
    if (out.size() != nv) nuvra::log_fatal("Output x size mismatch {} != {}", out.size(), nv);
    if (nv == 0) return;
    if (in.size() < d.num_dofs) nuvra::log_fatal("Input q size mismatch {} < {}", in.size(), d.num_dofs);
    if (d.vert_to_dof.size() < nv || d.x_local_rest.size() < nv)
        nuvra::log_fatal("host_dof_to_positions: vertex maps shorter than the {} vertices", nv);
    // Each vertex writes its own output entry and only reads the shared DOFs, so the loop needs no
    // synchronisation as long as the input and output are different arrays.
    parallel_for(0, nv, kBlock, [&](uint v) { out[v] = vertex_value_from_dofs(d.vert_to_dof, d.x_local_rest, in, v); });
}

float3 NewtonSolver::vertex_value_from_dofs(const std::vector<VertexToDofMap> &vert_to_dof,
                                            const std::vector<float3> &x_local_rest, const std::vector<float3> &dofs,
                                            uint vid) {
    if (vid >= vert_to_dof.size()) nuvra::log_fatal("Vertex {} beyond the {} mapped vertices", vid, vert_to_dof.size());
    const VertexToDofMap m = vert_to_dof[vid];
    // An affine vertex reads four consecutive DOFs, any other vertex just one. An affine vertex
    // whose first DOF is 12 has last = 15: an array of 16 DOFs passes the check below and one of
    // 15 is rejected.
    const uint last = m.is_affine() ? m.dof() + 3 : m.dof();
    if (last >= dofs.size()) nuvra::log_fatal("Vertex {} maps to DOF {} beyond the {} DOFs", vid, last, dofs.size());
    if (m.is_affine() && vid >= x_local_rest.size())
        nuvra::log_fatal("Vertex {} has no body-frame position ({} given)", vid, x_local_rest.size());
    return newton::vertex_value_from_dofs(m, m.is_affine() ? x_local_rest[vid] : float3(0.0f),
                                          [&](uint k) { return dofs[k]; });
}

namespace {

// Maximum that keeps a NaN once seen, so a non-finite entry cannot hide behind the
// finite ones and the callers' finiteness checks see it.
float max_keep_nan(float m, float v) { return (std::isnan(v) || v > m) && !std::isnan(m) ? v : m; }

}  // namespace

// Returns the largest Euclidean length among the vectors, not the largest single component: (3, 4,
// 0) and (0, 0, 4.5) give 5. The start value of -1e9 lies below any length, so the first entry
// replaces it even when that entry is zero.
float NewtonSolver::host_inf_norm(const std::vector<float3> &values) {
    return parallel_block_reduce(
        uint(values.size()), -1e9f,
        [&](uint i) {
            const float3 &v = values[i];
            return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        },
        max_keep_nan);
}

// ---- Frame state transfers -----------------------------------------------------------

void NewtonSolver::device_start_step_state(nuvra::compute::Stream &stream) {
    SimulationData<std::vector> &h = host_sim_data;
    SimulationData<nuvra::compute::Buffer> &d = *data_pointers.sim_data;
    // The host's step start and velocity are the source here. The vertex positions are then
    // derived on the device, and both iterates begin as copies of the step start, so this order
    // matters.
    buffer_upload(stream, h.q_step_start, d.q_step_start);
    buffer_upload(stream, h.q_v_iter, d.q_v_iter);
    device_dof_to_positions(stream, d.q_step_start.view(), d.x_step_start.view());
    stream << d.x_iter.copy_from(d.x_step_start.view()) << d.q_iter.copy_from(d.q_step_start.view());
    // These downloads are queued without waiting. The host arrays may be read only after the
    // synchronize at the end.
    buffer_download(stream, d.x_iter, h.x_iter, false);
    buffer_download(stream, d.q_iter, h.q_iter, false);
    stream << nuvra::compute::synchronize();
}

void NewtonSolver::device_start_iteration_state(nuvra::compute::Stream &stream) {
    SimulationData<std::vector> &h = host_sim_data;
    SimulationData<nuvra::compute::Buffer> &d = *data_pointers.sim_data;
    // Saves the current iterate as the base that step application starts from and that the floor
    // test measures its motion from. It must run before the iterate is moved in this iteration.
    stream << d.x_iter_start.copy_from(d.x_iter.view()) << d.q_iter_start.copy_from(d.q_iter.view());
    buffer_download(stream, d.x_iter_start, h.x_iter_start, false);
    buffer_download(stream, d.q_iter_start, h.q_iter_start, false);
    stream << nuvra::compute::synchronize();
}

// Queues four downloads and waits once at the end, so the stream is not drained after each copy.
void NewtonSolver::download_step_results(nuvra::compute::Stream &stream) {
    SimulationData<std::vector> &h = host_sim_data;
    SimulationData<nuvra::compute::Buffer> &d = *data_pointers.sim_data;
    buffer_download(stream, d.q_iter, h.q_iter, false);
    buffer_download(stream, d.q_v_iter, h.q_v_iter, false);
    buffer_download(stream, d.x_iter, h.x_iter, false);
    buffer_download(stream, d.v_iter, h.v_iter, false);
    stream << nuvra::compute::synchronize();
}

// ---- Hessian product and direction solve ---------------------------------------------

void NewtonSolver::device_spmv(nuvra::compute::Stream &stream, View<float3> x, View<float3> y) {
    // The diagonal product goes first because the off-diagonal products accumulate into y.
    // Reversing the two calls would break the result.
    stream << diag_product_kernel(x, y).dispatch(uint(x.size()));
    device_spmv_off_diagonal(stream, x, y);
}

void NewtonSolver::device_spmv_off_diagonal(nuvra::compute::Stream &stream, View<float3> x, View<float3> y) {
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    CollisionData<nuvra::compute::Buffer> &col = *data_pointers.collision_data;
    const std::vector<uint> &counts = data_pointers.host_collision_data->narrow_phase_collision_count;
    DeviceSpmvOperands operands;
    operands.offdiag = sim.hessian_triplets.view();
    operands.contact = col.sa_cgA_contact_offdiag_triplet.view();
    // The count comes from the host copy of the narrow-phase counters, so that copy must be up to
    // date with the device triplets. If the list is too short to hold the entry, no contact
    // triplets are used. The view spans the whole buffer, so the count is what keeps old entries
    // out of the product.
    operands.contact_count = counts.size() > 5 ? counts[5] : 0u;
    device_block_spmv_off_diagonal(stream, spmv_triplet_kernel, x, y, operands);
    // The untangling term is not part of the triplets, so its product is applied to the same y
    // separately.
    if (scene_params->use_untangling) data_pointers.intersection_resolver->device_intersection_hessian_product(stream, x, y);
}

void NewtonSolver::host_spmv(nuvra::compute::Stream &, const std::vector<float3> &x, std::vector<float3> &y) {
    host_diag_product(host_sim_data.hessian_diag, x, y);
    host_spmv_off_diagonal(x, y);
}

// Gathers the same operands as the device version from the host arrays and adds their product to
// y, so y must already hold the diagonal product.
void NewtonSolver::host_spmv_off_diagonal(const std::vector<float3> &x, std::vector<float3> &y) {
    const CollisionData<std::vector> &col = *data_pointers.host_collision_data;
    HostSpmvOperands operands;
    operands.offdiag = &host_sim_data.hessian_triplets;
    operands.contact = &col.sa_cgA_contact_offdiag_triplet;
    operands.contact_count = col.narrow_phase_collision_count.size() > 5 ? col.narrow_phase_collision_count[5] : 0u;
    host_block_spmv_off_diagonal(operands, x, y, scene_params->consistent_solve, host_spmv_scratch);
    if (scene_params->use_untangling) data_pointers.intersection_resolver->host_intersection_hessian_product(x, y);
}

void NewtonSolver::device_solve_direction(nuvra::compute::Stream &stream, std::optional<float> lambda) {
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    // Decided once and kept, because the begin and end calls must be paired: begin changes the
    // right-hand side and end restores it.
    const bool lift = pin_lift_applies(lambda);
    if (lift) device_pin_lift_begin(stream);
    // The solver is given only the off-diagonal product, not the full device_spmv, so the diagonal
    // must not be added inside this callback.
    data_pointers.pcg_solver->device_solve(
        stream, PcgDeviceOffDiagonal{[this, &stream](View<float3> in, View<float3> out) {
            device_spmv_off_diagonal(stream, in, out);
        }},
        [] { return 0.0; }, lambda);
    // Must come before the copy below. Until then q_direction holds the lift, and the copy
    // overwrites it with the full solution.
    if (lift) device_pin_lift_end(stream);
    stream << sim.q_direction.copy_from(sim.cg_x.view());
    // The vertex direction comes from the same DOF map as the positions.
    device_dof_to_positions(stream, sim.q_direction.view(), sim.x_direction.view());
    buffer_download(stream, sim.q_direction, host_sim_data.q_direction, false);
    buffer_download(stream, sim.x_direction, host_sim_data.x_direction, false);
    stream << nuvra::compute::synchronize();
    // The solver saw only the system left after the lift, so its recorded norm would leave out the
    // pinned motion. It is measured again on the full direction, which is on the host only after
    // the synchronize.
    if (lift) data_pointers.pcg_solver->last_result.infinity_norm = host_inf_norm(host_sim_data.q_direction);
}

// ---- Pinned rows of a frame's first solve ---------------------------------------------------

bool NewtonSolver::pin_lift_applies(std::optional<float> lambda) const {
    // The bodies' scan runs only for a first undamped solve, not every iteration.
    return newton::pin_lift_applies(scene_params->current_nonlinear_iter, lambda.has_value(), true) &&
           (!pinned_vertex_targets.empty() || !pinned_body_first_dofs().empty());
}

std::vector<uint> NewtonSolver::pinned_body_first_dofs() const {
    const SimulationData<std::vector> &d = host_sim_data;
    std::vector<uint> first;
    if (pinned_body_targets.empty()) return first;
    // The shortest of the arrays read below sets the limit, so every index the scan uses is valid
    // in each of them.
    const uint n = uint(std::min({d.dof_property.size(), d.cg_b.size(), d.q_tilde.size(), d.q_iter_start.size()}));
    // A body within the stop test's step of its target has no pull to take out of the solve.
    const float still = newton::small_step_threshold(scene_params->implicit_dt);
    // Bodies follow the soft vertices in groups of four DOFs, and k + 3 < n skips an incomplete
    // last group. With 10 soft vertices and n = 18 the scan visits 10 and 14, since 14 + 3 = 17
    // still fits.
    for (uint k = d.num_verts_soft; k + 3 < n; k += 4) {
        // The property of the first DOF stands for the whole group of four.
        if (!d.dof_property[k].is_fixed() || !d.dof_property[k].is_affine()) continue;
        float move = 0.0f;
        // A body counts as moving if any one of its four DOFs is far enough from its target, so
        // the largest distance decides.
        for (uint j = 0; j < 4; ++j) move = std::max(move, length(d.q_tilde[k + j] - d.q_iter_start[k + j]));
        if (move >= still) first.push_back(k);
    }
    return first;
}

// Finds the move of each listed body from its own dense block of the matrix and writes it into the
// lift. The matrix is never read directly: apply returns its product with a probe vector. Entries
// of the lift that belong to no listed body are left alone, and b must still be the full
// right-hand side.
void NewtonSolver::solve_pinned_body_rows(const std::vector<uint> &bodies, const std::vector<float3> &b,
                                          std::vector<float3> &lift,
                                          const std::function<const std::vector<float3> &(const std::vector<float3> &)> &apply) {
    constexpr int R = newton::kBodyRows;
    const size_t n = b.size();
    std::vector<std::array<double, R * R>> blocks(bodies.size());
    std::vector<float3> probe(n, float3(0.0f));
    // Marks the DOFs of the listed bodies, so that a nonzero product anywhere else reveals
    // coupling to the rest of the system.
    std::vector<char> own(n, 0);
    for (uint f : bodies)
        for (uint k = f; k < f + 4 && k < n; ++k) own[k] = 1;
    // Probe j is 1 at component j % 3 of DOF j / 3 of every pinned body at once. Whether the
    // bodies' rows reach any other DOF (a contact with what rests on them) shows in the same
    // products.
    bool coupled = false;
    for (int j = 0; j < R; ++j) {
        // Probe 7, for example, sets component 1 of DOF 2 in each body. Probing all bodies
        // together costs R products however many there are, and the rows read back hold a body's
        // own block where no other listed body shares a matrix block with it.
        for (uint f : bodies) probe[f + j / 3][j % 3] = 1.0f;
        const std::vector<float3> &column = apply(probe);
        // Column j is stored at once because apply may return the same vector each time, with the
        // next product overwriting it.
        for (size_t i = 0; i < bodies.size(); ++i)
            for (int r = 0; r < R; ++r) blocks[i][r * R + j] = column[bodies[i] + r / 3][r % 3];
        // The search for coupling stops at the first hit, but the probing goes on because the
        // blocks need all their columns.
        for (size_t k = 0; k < n && !coupled; ++k)
            coupled = !own[k] && (column[k][0] != 0.0f || column[k][1] != 0.0f || column[k][2] != 0.0f);
        // Resets only the entries that were set, so the next probe again has a single 1 per body.
        for (uint f : bodies) probe[f + j / 3][j % 3] = 0.0f;
    }
    // Bodies that touch nothing move nothing else: the solve finds their move as it is, and
    // the lift would only change how.
    if (!coupled) return;
    for (size_t i = 0; i < bodies.size(); ++i) {
        double a[R][R], rhs[R], x[R];
        for (int r = 0; r < R; ++r) {
            // The products of float blocks are not exactly symmetric; their mean is.
            for (int c = 0; c < R; ++c) a[r][c] = 0.5 * (blocks[i][r * R + c] + blocks[i][c * R + r]);
            rhs[r] = b[bodies[i] + r / 3][r % 3];
        }
        // If the small solve fails, the body keeps the lift already computed row by row by
        // pinned_row_step.
        if (!newton::pinned_body_rows_step(a, rhs, x)) continue;
        for (int r = 0; r < R; ++r) lift[bodies[i] + r / 3][r % 3] = float(x[r]);
    }
}

// Splits the solution into a known lift for the pinned rows and a remainder for the solver, by
// replacing b with b - H * lift. In one dimension with H = 4, b = 8 and a lift of 1.5, b becomes
// 2, the solver finds 0.5, and the end call adds the lift to give 2, which is 8 / 4. The lift
// stays in q_direction until then.
void NewtonSolver::device_pin_lift_begin(nuvra::compute::Stream &stream) {
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const uint n = uint(sim.cg_b.size());
    if (sim.q_direction.size() != n || sim.cg_work1.size() != n || sim.dof_property.size() < n)
        nuvra::log_fatal("pin lift: DOF arrays of {} / {} / {} entries for {} DOFs", sim.q_direction.size(),
                         sim.cg_work1.size(), sim.dof_property.size(), n);
    // Fills the lift for all rows first. The body solve below then replaces the entries of the
    // bodies it handles, so it must run afterwards.
    stream << pinned_row_step_kernel().dispatch(n);
    const std::vector<uint> bodies = pinned_body_first_dofs();
    if (!bodies.empty()) {
        if (sim.cg_work2.size() != n || sim.cg_work3.size() != n)
            nuvra::log_fatal("pin lift: work arrays of {} / {} entries for {} DOFs", sim.cg_work2.size(), sim.cg_work3.size(), n);
        std::vector<float3> lift(n), b(n), out(n);
        buffer_download(stream, sim.q_direction, lift, false);
        // This download waits, which also completes the one queued before it, so both vectors can
        // be read by the body solve.
        buffer_download(stream, sim.cg_b, b, true);
        // Each call uploads a probe, multiplies and waits for the result. The returned reference
        // is to out, which the next call overwrites.
        solve_pinned_body_rows(bodies, b, lift, [&](const std::vector<float3> &probe) -> const std::vector<float3> & {
            buffer_upload(stream, probe, sim.cg_work2);
            device_spmv(stream, sim.cg_work2.view(), sim.cg_work3.view());
            buffer_download(stream, sim.cg_work3, out, true);
            return out;
        });
        buffer_upload(stream, lift, sim.q_direction);
        // The upload reads from the local vector lift, so it has to finish before that vector goes
        // out of scope.
        stream << nuvra::compute::synchronize();
    }
    // The product uses the final lift, body moves included. Subtracting it earlier would leave b
    // inconsistent with what device_pin_lift_end adds back.
    device_spmv(stream, sim.q_direction.view(), sim.cg_work1.view());
    stream << add_scaled_kernel(sim.cg_b.view(), sim.cg_work1.view(), -1.0f).dispatch(n);
}

// Adds the lift to the solver's result and restores b up to rounding, so later readers of cg_b see
// the original right-hand side. The Hessian and q_direction must be unchanged since the begin
// call.
void NewtonSolver::device_pin_lift_end(nuvra::compute::Stream &stream) {
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const uint n = uint(sim.cg_b.size());
    stream << add_scaled_kernel(sim.cg_x.view(), sim.q_direction.view(), 1.0f).dispatch(n);
    // The product is computed again rather than expected to survive the solve in the work vector.
    device_spmv(stream, sim.q_direction.view(), sim.cg_work1.view());
    stream << add_scaled_kernel(sim.cg_b.view(), sim.cg_work1.view(), 1.0f).dispatch(n);
}

// The host form of the lift. It needs no transfers, so the body solve writes straight into
// q_direction and reads cg_b in place, which works because cg_b is reduced only after the solve
// has finished.
void NewtonSolver::host_pin_lift_begin(nuvra::compute::Stream &stream) {
    SimulationData<std::vector> &d = host_sim_data;
    const uint n = uint(d.cg_b.size());
    if (d.q_direction.size() != n || d.cg_work1.size() != n || d.dof_property.size() < n || d.hessian_diag.size() < n)
        nuvra::log_fatal("pin lift: DOF arrays of {} / {} / {} entries for {} DOFs", d.q_direction.size(),
                         d.cg_work1.size(), d.dof_property.size(), n);
    parallel_for(0, n, kBlock, [&](uint k) { d.q_direction[k] = newton::pinned_row_step(d.hessian_diag[k], d.cg_b[k], d.dof_property[k]); });
    const std::vector<uint> bodies = pinned_body_first_dofs();
    if (!bodies.empty()) {
        std::vector<float3> out(n);
        // The product goes into a separate vector, so neither the right-hand side nor the lift
        // changes while the blocks are being gathered.
        solve_pinned_body_rows(bodies, d.cg_b, d.q_direction, [&](const std::vector<float3> &probe) -> const std::vector<float3> & {
            host_spmv(stream, probe, out);
            return out;
        });
    }
    host_spmv(stream, d.q_direction, d.cg_work1);
    parallel_for(0, n, kBlock, [&](uint k) { d.cg_b[k] = d.cg_b[k] - d.cg_work1[k]; });
}

void NewtonSolver::host_pin_lift_end(nuvra::compute::Stream &stream) {
    SimulationData<std::vector> &d = host_sim_data;
    const uint n = uint(d.cg_b.size());
    // From here cg_x holds the full step, while q_direction still holds only the lift, which the
    // product below needs to restore b.
    parallel_for(0, n, kBlock, [&](uint k) { d.cg_x[k] = d.cg_x[k] + d.q_direction[k]; });
    host_spmv(stream, d.q_direction, d.cg_work1);
    parallel_for(0, n, kBlock, [&](uint k) { d.cg_b[k] = d.cg_b[k] + d.cg_work1[k]; });
    // The norm is replaced here because cg_x is already on the host. The device path has to wait
    // until its direction has been downloaded.
    data_pointers.pcg_solver->last_result.infinity_norm = host_inf_norm(d.cg_x);
}

}  // namespace tolv
