/*
 * Evaluates contact and friction between mesh vertices and a horizontal floor, as energies and as
 * gradients with Hessians, in device kernels and in CPU loops. Either route packs one vertex into
 * GroundVertexInputs and the floor settings into GroundParams, then calls the same per-vertex
 * functions, so both follow one formula. compile has to run before the device_evaluate methods,
 * which record the kernels it builds. Friction spans a step: host_begin_step_friction fills
 * host.ground_friction_carry, the evaluations read the carries during the iterations, and
 * host_end_step_friction turns them into the anchors that the next step begins with.
 */
#include "Solver/Energies/ground_collision_energy.h"

#include <algorithm>

#include "Application/scene_params.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"
#include "Solver/Utils/parallel_for.h"

namespace tolv {

namespace {

const char *term_name() { return kEnergyTermNames[size_t(EnergyTerm::GroundCollision)]; }

// The vertex's carry for the step: none past the end of the carries (a term built without them).
template <typename Carries> float3 carry_of(uint v, const Carries &carry) {
    // The size test lets callers pass an empty container to mean zero carry, as the begin and end
    // friction passes do. The w component, the friction weight, is dropped here.
    return v < carry.size() ? carry[v].xyz() : float3(0.0f);
}

// Templated so that device views and host vectors go through the same packing. The position x is
// separate from x_start, so a caller can evaluate trial positions against a fixed step start.
// v_start is not filled: callers set it themselves when the first iteration needs it. Apart from
// the carry, arrays are indexed without a size check and must cover v.
template <typename Area, typename Fixed, typename Scalars, typename Positions, typename Carries>
GroundVertexInputs vertex_inputs(uint v, const Positions &x, const Positions &x_start, const Fixed &fixed,
                                 const Area &area, const Scalars &d_hat, const Scalars &thickness,
                                 const Scalars &friction_mu, const Carries &carry) {
    GroundVertexInputs in;
    in.x = x[v];
    in.x_start = x_start[v];
    in.carry = carry_of(v, carry);
    in.fixed = fixed[v] != 0;
    in.area = area[v];
    in.d_hat = d_hat[v];
    in.thickness = thickness[v];
    in.friction_mu = friction_mu[v];
    return in;
}

// The device energy kernel leaves the last two arguments at their defaults; the gradient kernels
// pass both.
GroundParams ground_params(float floor_y, bool use_floor, float stiffness, uint contact_energy_type,
                           bool first_iteration = false, float h = 0.0f) {
    GroundParams p;
    p.floor_y = floor_y;
    p.use_floor = use_floor;
    p.stiffness = stiffness;
    p.contact_energy_type = contact_energy_type;
    p.first_iteration = first_iteration;
    p.dt = h;
    return p;
}

// Reads the scene at the moment of the call, so current_nonlinear_iter must already be right when
// a host method runs: the value 0 is what switches on the use of step-start velocities.
GroundParams scene_ground_params() {
    const SceneParams &s = get_scene_params();
    return ground_params(s.floor.y, s.use_floor, s.stiffness_collision, s.contact_energy_type,
                         s.current_nonlinear_iter == 0, s.get_substep_dt());
}

// The first iteration's friction reads a step-start velocity for every vertex it visits.
void require_step_start_velocities(bool first_iteration, size_t velocities, size_t vertices) {
    // Later iterations do not read the velocities, so a short or empty array passes then. With 100
    // velocities for 120 vertices, iteration 0 is fatal and iteration 1 is accepted.
    if (first_iteration && velocities < vertices)
        nuvra::log_fatal("Ground term: step-start velocities of {} vertices for {}", velocities, vertices);
}

}  // namespace

void GroundCollisionEnergy::compile(AsyncCompiler &compiler) {
    using nuvra::compute::Block;
    // The counters are created first because the views taken from them below are captured by the
    // kernels.
    flags.create(compiler.device);
    // Local copies make the [=] lambdas hold the views themselves instead of this. As a result, a
    // view assigned to a member after compile does not reach the energy and affine kernels until
    // compile runs again.
    const View<float> area = vert_area, thickness = vert_thickness, d_hat = vert_d_hat, mu = vert_friction_mu;
    const View<uint> fixed = vert_is_fixed;
    const View<float3> x_start = x_step_start, x_now = x_iter, rest = x_local_rest, v_start = v_step_start;
    const View<float4> carry = friction_carry;
    const View<VertexToDofMap> to_dof = vert_to_dof;
    const View<uint> energy_flags = flags.energy_view(), gradient_flags = flags.gradient_view();

    // Two terms are registered, contact then friction. This order must match the float2 that the
    // energy kernel stores, x for contact and y for friction.
    partials.compile(compiler.device, energy_per_term, uint(EnergyTerm::GroundCollision),
                     uint(EnergyTerm::GroundFriction));
    // A pointer to the member, not a copy, so this object must stay at its address while the
    // kernel can use it.
    const EnergyBlockPartials *block_sums = &partials;
    energy_kernel = compiler.device.compile_block_kernel<View<float3>, float, bool, float, uint>(
        [=](Block &b, View<float3> x, float floor_y, bool use_floor, float stiffness, uint type) {
            const GroundParams p = ground_params(floor_y, use_floor, stiffness, type);
            LaneArray<float2> e{};
            b.lanes([&](uint r) {
                const uint v = b.thread_id(r);
                const GroundVertexEnergy ve =
                    ground_vertex_energy(vertex_inputs(v, x, x_start, fixed, area, d_hat, thickness, mu, carry), p);
                // A flagged vertex is counted, and its returned energies still enter the block
                // sum.
                if (ve.status != kElementOk) detail::record_flag(&energy_flags[0], ve.status);
                e[r] = float2(ve.contact, ve.friction);
            });
            const LaneArray<float2> sum = block_reduce_float2(b, e, WarpSum{});
            b.lanes([&](uint r) {
                // After the reduction one lane writes for the whole block, so a slot has a single
                // writer. Indexing by block id keeps the partial sums in a fixed order for the
                // final addition.
                if (r == 0) block_sums->slots[b.block_id()] = sum[0];
            });
        });

    // Gradients are taken at x_iter, bound at compile time, whereas the energy kernel receives its
    // positions as an argument. v_start is read just in the first iteration, the one case where
    // its length has been checked.
    auto gradient_inputs = [=](uint v, bool first_iteration) {
        GroundVertexInputs in = vertex_inputs(v, x_now, x_start, fixed, area, d_hat, thickness, mu, carry);
        if (first_iteration) in.v_start = v_start[v];
        return in;
    };

    soft_gradient_hessian_kernel =
        compiler.device.compile_kernel<Constitutions::SoftInertia, float, bool, float, uint, bool, float>(
            [this](uint t, const Constitutions::SoftInertia &g, float floor_y, bool use_floor, float stiffness,
                   uint type, bool first, float h) {
                // The body lives in a member function so that kernels combining several terms run
                // exactly the same code for a soft vertex.
                add_soft_vertex_gradient_hessian(g, floor_y, use_floor, stiffness, type, first, h, t);
            });

    affine_gradient_hessian_kernel =
        compiler.device.compile_kernel<Constitutions::AbdInertia, float, bool, float, uint, uint, bool, float>(
            [=](uint t, Constitutions::AbdInertia g, float floor_y, bool use_floor, float stiffness, uint num_soft,
                uint type, bool first, float h) {
                // Work items count affine vertices from 0, while the per-vertex arrays are indexed
                // by mesh vertex, with the soft vertices first.
                const uint v = t + num_soft;
                const GroundParams p = ground_params(floor_y, use_floor, stiffness, type, first, h);
                GroundVertexGradientHessian r = ground_vertex_gradient_hessian(gradient_inputs(v, first), p);
                // Recording comes before the touched test, so a vertex that is flagged but not
                // touched is still counted.
                if (r.status != kElementOk) detail::record_flag(&gradient_flags[0], r.status);
                expose_non_finite(r);
                if (!r.touched) return;
                // Soft vertices take one DOF block each and come first; a body then takes four.
                // With num_soft = 100 and dof 108, body is 2, its gradients are entries 8 to 11
                // and its Hessian blocks 32 to 47.
                const uint body = (to_dof[v].dof() - num_soft) / 4;
                // Spreads the vertex's 3-vector and 3x3 block over the body's four DOF blocks,
                // using the rest position: 4 gradients and 16 Hessian blocks.
                const ElementGradientHessian<4> m = ground_affine_vertex_to_body(rest[v], r.gradient, r.hessian);
                for (uint i = 0; i < 4; ++i) {
                    float3 &gi = g.gradients[4 * body + i];
                    // Vertices of one body run concurrently and add into the same entries, so
                    // plain additions would lose updates. The order of the additions is not fixed
                    // here, unlike in the CPU version.
                    for (int c = 0; c < 3; ++c) nuvra::compute::atomic_fetch_add(gi[c], m.gradients[i][c]);
                }
                for (uint k = 0; k < 16; ++k) {
                    float3x3 &hk = g.hessians[16 * body + k];
                    for (int c = 0; c < 3; ++c)
                        for (int row = 0; row < 3; ++row)
                            nuvra::compute::atomic_fetch_add(hk[c][row], m.hessians[k][c][row]);
                }
            });
}

// Vertex t is also output slot t, and the sums are plain read-modify-write. A kernel that calls
// this must therefore let no other work item write slot t at the same time.
void GroundCollisionEnergy::add_soft_vertex_gradient_hessian(const Constitutions::SoftInertia &group, float floor_y,
                                                             bool use_floor, float stiffness, uint contact_energy_type,
                                                             bool first_iteration, float h, uint t) const {
    const GroundParams p = ground_params(floor_y, use_floor, stiffness, contact_energy_type, first_iteration, h);
    GroundVertexInputs in = vertex_inputs(t, x_iter, x_step_start, vert_is_fixed, vert_area, vert_d_hat,
                                          vert_thickness, vert_friction_mu, friction_carry);
    if (first_iteration) in.v_start = v_step_start[t];
    GroundVertexGradientHessian r = ground_vertex_gradient_hessian(in, p);
    if (r.status != kElementOk) detail::record_flag(&flags.gradient_view()[0], r.status);
    expose_non_finite(r);
    if (!r.touched) return;
    group.gradients[t] = group.gradients[t] + r.gradient;
    group.hessians[t] = group.hessians[t] + r.hessian;
}

// For callers that dispatch add_soft_vertex_gradient_hessian from their own kernels;
// device_evaluate_gradient_hessian_soft makes the same check itself.
void GroundCollisionEnergy::require_soft_inputs(bool first_iteration, uint count) const {
    require_step_start_velocities(first_iteration, v_step_start.size(), count);
}

void GroundCollisionEnergy::device_evaluate_energy(nuvra::compute::Stream &stream, View<float3> positions,
                                                   float floor_y, bool use_floor, float stiffness,
                                                   uint contact_energy_type, uint count) const {
    // Goes through partials, which owns the slots that the kernel writes. No velocity check is
    // needed, since the energy kernel never fills v_start.
    partials.dispatch(stream, energy_kernel(positions, floor_y, use_floor, stiffness, contact_energy_type), count);
}

void GroundCollisionEnergy::device_evaluate_gradient_hessian_soft(nuvra::compute::Stream &stream,
                                                                  const Constitutions::SoftInertia &group,
                                                                  float floor_y, bool use_floor, float stiffness,
                                                                  uint contact_energy_type, uint count,
                                                                  bool first_iteration, float h) const {
    require_step_start_velocities(first_iteration, v_step_start.size(), count);
    stream << soft_gradient_hessian_kernel(group, floor_y, use_floor, stiffness, contact_energy_type, first_iteration, h)
                  .dispatch(count);
}

void GroundCollisionEnergy::device_evaluate_gradient_hessian_affine(nuvra::compute::Stream &stream,
                                                                    const Constitutions::AbdInertia &group,
                                                                    float floor_y, bool use_floor, float stiffness,
                                                                    uint num_verts_soft, uint contact_energy_type,
                                                                    uint count, bool first_iteration, float h) const {
    // Affine vertices sit behind the soft ones, so both counts matter: 100 soft and 40 affine
    // vertices need 140 velocities. Widening to size_t before adding keeps the sum from wrapping.
    require_step_start_velocities(first_iteration, v_step_start.size(), size_t(num_verts_soft) + count);
    stream << affine_gradient_hessian_kernel(group, floor_y, use_floor, stiffness, num_verts_soft, contact_energy_type,
                                             first_iteration, h)
                  .dispatch(count);
}

// Adds to whatever the soft and affine outputs already hold, so they must be sized and initialised
// beforehand. The two groups write to separate arrays and run one after the other.
ElementFlagReport GroundCollisionEnergy::host_evaluate_gradient_hessian(SimulationData<std::vector> &host,
                                                                        const MeshData<std::vector> &mesh) const {
    const GroundParams p = scene_ground_params();
    if (!p.use_floor) return {};
    require_step_start_velocities(p.first_iteration, host.v_iter.size(), host.x_iter.size());
    auto inputs = [&](uint v) {
        GroundVertexInputs in = vertex_inputs(v, host.x_iter, host.x_step_start, mesh.sa_is_fixed, mesh.sa_vert_area,
                                              host.vert_d_hat, host.vert_thickness, host.vert_friction_mu,
                                              host.ground_friction_carry);
        // v_iter serves as the step-start velocity, so it must not have been updated yet when the
        // first iteration is evaluated.
        if (p.first_iteration) in.v_start = host.v_iter[v];
        return in;
    };
    // Shared by both loops below, so one report covers soft and affine vertices.
    uint counter[2] = {0, 0};
    auto &soft = host.soft_inertia;
    if (!soft.indices.empty()) {
        // Index i is mesh vertex and output slot at once, so workers never write the same entry
        // and need no atomics.
        parallel_for(0, uint(soft.indices.size()), 256, [&](uint32_t i) {
            GroundVertexGradientHessian r = ground_vertex_gradient_hessian(inputs(i), p);
            if (r.status != kElementOk) detail::record_flag(counter, r.status);
            expose_non_finite(r);
            if (!r.touched) return;
            soft.gradients[i] += r.gradient;
            soft.hessians[i] += r.hessian;
        });
    }
    auto &abd = host.abd_inertia;
    const uint S = host.num_verts_soft, R = host.num_verts_rigid;
    if (!abd.indices.empty() && R > 0) {
        // The vertices of each body in index order (CSR), then one task per body sums its
        // own vertices: no two workers touch one body, and the order of the additions is
        // fixed, so the result is the same for any thread count.
        const uint B = uint(abd.indices.size());
        std::vector<uint> start(B + 1, 0), verts(R);
        auto body_of = [&](uint v) {
            // A dof below S wraps to a huge unsigned value, which the b >= B test then rejects.
            const uint b = (host.vert_to_dof[v].dof() - S) / 4;
            if (!host.vert_to_dof[v].is_affine() || b >= B)
                nuvra::log_fatal("Ground term: vertex {} maps to no affine body", v);
            return b;
        };
        // Counts are stored one place to the right so that the running sum turns them into start
        // offsets. Two bodies with 3 and 2 vertices give {0, 3, 2}, then {0, 3, 5}: body 0 owns
        // verts 0 to 2 and body 1 owns 3 and 4.
        for (uint a = 0; a < R; ++a) ++start[body_of(S + a) + 1];
        for (uint b = 0; b < B; ++b) start[b + 1] += start[b];
        // Write cursors, kept apart from start because the loop over bodies still needs the
        // original offsets.
        std::vector<uint> fill(start.begin(), start.end() - 1);
        for (uint a = 0; a < R; ++a) verts[fill[body_of(S + a)]++] = S + a;
        parallel_for(0, B, 32, [&](uint32_t b) {
            for (uint k = start[b]; k < start[b + 1]; ++k) {
                const uint v = verts[k];
                GroundVertexGradientHessian r = ground_vertex_gradient_hessian(inputs(v), p);
                if (r.status != kElementOk) detail::record_flag(counter, r.status);
                expose_non_finite(r);
                // Must be continue, not return: the task covers a whole body, and returning would
                // drop its remaining vertices.
                if (!r.touched) continue;
                const ElementGradientHessian<4> m =
                    ground_affine_vertex_to_body(host.x_local_rest[v], r.gradient, r.hessian);
                for (uint i = 0; i < 4; ++i) abd.gradients[4 * b + i] += m.gradients[i];
                for (uint i = 0; i < 16; ++i) abd.hessians[16 * b + i] += m.hessians[i];
            }
        });
    }
    return log_element_flags(term_name(), "the CPU gradient", {counter[0], counter[1]});
}

// Takes the maximum over the vertices that dx, x_start and x_iter all cover. The reduction starts
// from 0, so an empty range or a disabled floor gives 0.
float GroundCollisionEnergy::host_max_contact_move(const SimulationData<std::vector> &host,
                                               const MeshData<std::vector> &mesh, const std::vector<float3> &x_start,
                                               const std::vector<float3> &dx) const {
    const GroundParams p = scene_ground_params();
    if (!p.use_floor) return 0.0f;
    const uint n = uint(std::min({dx.size(), x_start.size(), host.x_iter.size()}));
    return parallel_block_reduce(
        n, 0.0f,
        [&](uint v) {
            return ground_vertex_step_move(vertex_inputs(v, host.x_iter, x_start, mesh.sa_is_fixed, mesh.sa_vert_area,
                                                         host.vert_d_hat, host.vert_thickness, host.vert_friction_mu,
                                                         host.ground_friction_carry),
                                           p, dx[v]);
        },
        [](float a, float b) { return std::max(a, b); });
}

void GroundCollisionEnergy::host_begin_step_friction(SimulationData<std::vector> &host,
                                                     const MeshData<std::vector> &mesh,
                                                     const std::vector<float4> &anchors,
                                                     const std::vector<float3> &v_start) const {
    const GroundParams p = scene_ground_params();
    const uint n = uint(host.x_step_start.size());
    if (v_start.size() < n) nuvra::log_fatal("Ground term: step-start velocities of {} vertices for {}", v_start.size(), n);
    // Done before the floor test, so a step without a floor holds zero carries instead of those of
    // the step before.
    host.ground_friction_carry.assign(n, float4(0.0f));
    if (!p.use_floor) return;
    const std::vector<float4> none;
    parallel_for(0, n, 256, [&](uint v) {
        // Current and start position are both the step start, so the inputs carry no displacement
        // yet. The empty carry is passed because the carry is what this loop computes.
        GroundVertexInputs in = vertex_inputs(v, host.x_step_start, host.x_step_start, mesh.sa_is_fixed,
                                              mesh.sa_vert_area, host.vert_d_hat, host.vert_thickness,
                                              host.vert_friction_mu, none);
        in.v_start = v_start[v];
        // Vertices beyond the anchors start without stored friction: with 80 anchors for 100
        // vertices, 80 to 99 use zero.
        host.ground_friction_carry[v] = ground_friction_step_carry(in, p, v < anchors.size() ? anchors[v] : float4(0.0f));
    });
}

void GroundCollisionEnergy::host_end_step_friction(const SimulationData<std::vector> &host,
                                                   const MeshData<std::vector> &mesh,
                                                   std::vector<float4> &anchors) const {
    const GroundParams p = scene_ground_params();
    const uint n = uint(host.x_iter.size());
    // Zeroed first, so the early return below leaves n empty anchors. That return also covers
    // carries whose count does not match the vertices, for instance when host_begin_step_friction
    // has not run for this mesh.
    anchors.assign(n, float4(0.0f));
    if (!p.use_floor || host.ground_friction_carry.size() != n || host.x_step_start.size() != n) return;
    const std::vector<float4> none;
    parallel_for(0, n, 256, [&](uint v) {
        const GroundVertexInputs in = vertex_inputs(v, host.x_iter, host.x_step_start, mesh.sa_is_fixed,
                                                    mesh.sa_vert_area, host.vert_d_hat, host.vert_thickness,
                                                    host.vert_friction_mu, none);
        // The full float4 is handed over separately because the carry in the inputs has no w.
        // x_step_start must still hold the start of the finished step here.
        anchors[v] = ground_friction_anchor_at_step_end(in, p, host.ground_friction_carry[v]);
    });
}

GroundEnergies GroundCollisionEnergy::host_evaluate_energy(const SimulationData<std::vector> &host,
                                                           const MeshData<std::vector> &mesh,
                                                           const std::vector<float3> &positions) const {
    const GroundParams p = scene_ground_params();
    if (!p.use_floor) return {};
    GroundEnergies out;
    const uint n = uint(positions.size());
    // Computes both energies at the given positions, which need not be x_iter.
    auto energy_of = [&](uint v) {
        return ground_vertex_energy(vertex_inputs(v, positions, host.x_step_start, mesh.sa_is_fixed,
                                                  mesh.sa_vert_area, host.vert_d_hat, host.vert_thickness,
                                                  host.vert_friction_mu, host.ground_friction_carry),
                                    p);
    };
    out.contact = host_energy_loop(term_name(), n, 256, [&](uint v) {
        const GroundVertexEnergy e = energy_of(v);
        return ElementEnergy{e.contact, e.status};
    });
    // Friction flags are the same vertices; count them once.
    out.friction = host_energy_loop(term_name(), n, 256, [&](uint v) {
        // The loop sums one scalar per pass, so the vertex is evaluated a second time and the
        // other half kept.
        const GroundVertexEnergy e = energy_of(v);
        return ElementEnergy{e.friction, kElementOk};
    });
    return out;
}

}  // namespace tolv
