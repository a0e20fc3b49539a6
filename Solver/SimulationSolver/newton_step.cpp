// The frame steps: the implicit Newton step of one frame on the device and on the host,
// the line search that bounds and applies each Newton step, and the system energy that
// the energy line search compares.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/NarrowPhase/straight_motion.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/SimulationCore/constitution_bindings.h"
#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/newton_step_math.h"
#include "Solver/SimulationSolver/stage_timer.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using nuvra::compute::Device;
using nuvra::compute::Stream;

constexpr float kGateFactor = 6.0f;
// Halvings of a step whose stored positions take a band pair through, before no step.
constexpr uint kBandStepHalvings = 24;
constexpr uint kMaxNewtonIterations = 100;
// A frame whose straight motion passes bodies through each other runs again in halves, down
// to kFrameParts parts, and further while a part still moves a body by more than
// kInertialPathBodyFraction of the thinnest body's least side, down to kMaxFrameParts (a
// 1/30 s frame in parts of 33 us: a body at 150 m/s moves 5 mm per part). A longer part lets
// the iterates take a small striker round the struck body's edge to its inertial target
// beyond, or a striker pressing a thin spinning slab through it along the straight motion.
constexpr uint kFrameParts = 16;
constexpr uint kMaxFrameParts = 1024;
// A split frame's parts move the bodies by at most this fraction of the scene's shortest edge
// (up to the frame's most parts).
constexpr float kPartMoveEdges = 0.5f;
// Energy line search: a trial is accepted at or below E0 (1 + this), one float epsilon, the
// rounding of the float element energies that sum to E; halving stops below the smallest
// step. A wider band accepts real rises: where stiff pins hold most of the energy (1.8e5 J in
// a cloth pressed between two pinned boxes) 8 epsilons are 0.17 J, more than the barrier of a
// pressed pair changes over a step, and such pairs sank into their floor.
constexpr double kLineSearchRelativeTolerance = 1.0 * FLT_EPSILON;
constexpr double kLineSearchMinAlpha = 1e-4;
// A pinned DOF farther than this from its target at the end of a frame is reported.
constexpr float kPinDriftWarning = 0.005f;

// Whole host vector into a device buffer of at least its length, without the length check
// of buffer_upload (the device buffer decides the size).
template <typename T> void raw_upload(Stream &stream, const std::vector<T> &host, const nuvra::compute::Buffer<T> &buffer) {
    if (!buffer.valid() || host.size() < buffer.size())
        nuvra::log_fatal("raw upload: host array of {} entries for a device buffer of {}", host.size(), buffer.size());
    stream << buffer.copy_from(host.data());
}

template <typename T> void fill_zero(std::vector<T> &v) { std::fill(v.begin(), v.end(), T{}); }

}  // namespace

void NewtonSolver::reset_collision_counts(Stream &stream) {
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    narrow.reset_broad_phase_count(stream);
    narrow.reset_narrow_phase_count(stream);
    narrow.reset_contact_assembly_counts(stream);
    if (!scene_params->use_self_collision) {
        // Every host reader of the counts (statistics, product, energies) then sees no pairs.
        CollisionData<std::vector> &host_col = *data_pointers.host_collision_data;
        fill_zero(host_col.broad_phase_collision_count);
        fill_zero(host_col.narrow_phase_collision_count);
        fill_zero(host_col.narrow_phase_count_saved);
    }
}

// ---- Energy terms into the system --------------------------------------------------------

void NewtonSolver::device_evaluate_and_assemble(Stream &stream, float h) {
    const SceneParams &p = *scene_params;
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const uint ns = host_sim_data.num_verts_soft;
    const float floor_y = p.floor.y;
    const bool first_iteration = p.current_nonlinear_iter == 0;
    auto &ground = static_cast<GroundCollisionEnergy &>(*energy_ground_collision);
    auto &abd = static_cast<AbdInertiaEnergy &>(*energy_abd_inertia);
    auto &ortho = static_cast<AbdOrthoEnergy &>(*energy_abd_ortho);

    // Ground contact adds into the two inertia groups, so it runs after the inertia terms;
    // the assembly gathers every group once all are evaluated.
    if (const auto g = make_soft_inertia_binding(sim); g.indices.size() > 0) {
        ground.require_soft_inputs(first_iteration, ns);
        stream << soft_vertex_gradient_kernel(g, sim.q_iter.view(), h, p.use_quasi_static_mode, p.use_static_mode,
                                              uint(p.qs_inertia_mode), ns, floor_y, p.use_floor, p.stiffness_collision,
                                              p.contact_energy_type, first_iteration)
                      .dispatch(uint(std::max<size_t>(g.indices.size(), ns)));
    }
    // Springs, faces and bending stencils in one dispatch.
    {
        const auto springs = make_stretch_spring_binding(sim);
        const auto faces = make_stretch_face_binding(sim);
        const auto stencils = make_bending_edge_binding(sim);
        const size_t n = std::max({springs.indices.size(), faces.indices.size(), stencils.indices.size()});
        if (n > 0)
            stream << cloth_gradient_kernel(springs, faces, stencils, sim.x_iter.view(), p.stiffness_bending_ui)
                          .dispatch(uint(n));
    }
    if (const auto g = make_abd_inertia_binding(sim); g.indices.size() > 0) {
        abd.device_evaluate_gradient_hessian(stream, g, sim.q_iter.view(), h, uint(g.indices.size()));
        ground.device_evaluate_gradient_hessian_affine(stream, g, floor_y, p.use_floor, p.stiffness_collision, ns,
                                                       p.contact_energy_type, host_sim_data.num_verts_rigid,
                                                       first_iteration, h);
    }
    if (const auto g = make_abd_orthogonality_binding(sim); g.indices.size() > 0)
        ortho.device_evaluate_gradient_hessian(stream, g, uint(g.indices.size()));
    // The assembly kernel skips what it cannot place and counts a device assertion; a
    // system assembled that way is wrong, so the frame fails as on the host.
    const uint64_t asserts_before = nuvra::compute::device_assert_count();
    device_assemble_gradient_hessian(stream);
    if (nuvra::compute::device_assert_count() != asserts_before)
        nuvra::log_error_and_throw("Error in assembly: the device assembly could not place every element block "
                                   "(see the errors above); the frame is not committed");
    // Elements the terms flagged (non-finite input or rest data, collapsed elements) are
    // logged and fail the frame through their NaN gradients, as on the host.
    if (take_element_flags(stream) != 0) device_check_element_gradients(stream);
}

uint NewtonSolver::take_element_flags(Stream &stream) {
    constexpr uint W = DeviceFlagCounters::kWords;
    if (!element_flags.valid() || element_flags.size() < kNumEnergyTerms * W)
        nuvra::log_fatal("Element flag array of {} words, {} needed", element_flags.size(), kNumEnergyTerms * W);
    std::array<uint, kNumEnergyTerms * W> words{};
    const std::array<uint, kNumEnergyTerms * W> zero{};
    const auto all = element_flags.view(0, kNumEnergyTerms * W);
    stream << all.copy_to(words.data()) << all.copy_from(zero.data()) << nuvra::compute::synchronize();
    uint flagged = 0;
    // In the order the terms were read one by one before.
    for (EnergyTerm term : {EnergyTerm::SoftInertia, EnergyTerm::GroundCollision, EnergyTerm::StretchSpring,
                            EnergyTerm::StretchFace, EnergyTerm::ClothBending, EnergyTerm::RigidInertia,
                            EnergyTerm::AbdOrthogonality})
        flagged |= DeviceFlagCounters::report(&words[size_t(term) * W], kEnergyTermNames[size_t(term)]).second.status;
    return flagged;
}

void NewtonSolver::host_evaluate_and_assemble() {
    SimulationData<std::vector> &d = host_sim_data;
    if (energy_spring) static_cast<SpringEnergy &>(*energy_spring).host_evaluate_gradient_hessian(d);
    if (energy_stretch_face) static_cast<StretchFaceEnergy &>(*energy_stretch_face).host_evaluate_gradient_hessian(d);
    if (energy_bending) static_cast<BendingEnergy &>(*energy_bending).host_evaluate_gradient_hessian(d);
    if (energy_soft_inertia) static_cast<SoftInertiaEnergy &>(*energy_soft_inertia).host_evaluate_gradient_hessian(d);
    if (energy_abd_inertia) static_cast<AbdInertiaEnergy &>(*energy_abd_inertia).host_evaluate_gradient_hessian(d);
    if (energy_abd_ortho) static_cast<AbdOrthoEnergy &>(*energy_abd_ortho).host_evaluate_gradient_hessian(d);
    if (energy_ground_collision && scene_params->use_floor)
        static_cast<GroundCollisionEnergy &>(*energy_ground_collision).host_evaluate_gradient_hessian(d, host_mesh_data);
    host_assemble_gradient_hessian();
}

// ---- Newton loop ---------------------------------------------------------------------------

template <typename Iteration> void NewtonSolver::run_newton_loop(Iteration &&iteration) {
    float first_step_norm = -1.0f;
    bool may_stop = false, small_step = false;
    uint i = 0;
    FrameProgress progress(progress_log_interval_seconds);
    last_line_search_energy = std::numeric_limits<double>::quiet_NaN();
    last_direction_norm = std::numeric_limits<float>::quiet_NaN();
    last_stop_miss = previous_stop_miss = std::numeric_limits<float>::quiet_NaN();
    last_contact_move = last_contact_move_threshold = 0.0f;
    last_direction_unsolved.clear();
    newton_stall.reset();
    bool stalled = false;
    // Frame statistics of the tiny steps: the longest run of iterations that applied under
    // kStalledStep of their direction, alone and with a line search that saw no energy change
    // beyond m float roundings of the total (m = 1, 4, 16, 64).
    constexpr uint kRoundingBands[] = {1, 4, 16, 64};
    uint tiny_run = 0, tiny_run_max = 0;
    uint rounding_run[4] = {}, rounding_run_max[4] = {};
    auto note_tiny_step = [&] {
        const bool tiny = last_applied_step < newton::NewtonStall::kStalledStep;
        tiny_run = tiny ? tiny_run + 1 : 0;
        tiny_run_max = std::max(tiny_run_max, tiny_run);
        for (int k = 0; k < 4; ++k) {
            const bool rounding = tiny && last_line_search_change_roundings <= float(kRoundingBands[k]);
            rounding_run[k] = rounding ? rounding_run[k] + 1 : 0;
            rounding_run_max[k] = std::max(rounding_run_max[k], rounding_run[k]);
        }
        if (!scene_params->collect_iteration_debug) return;
        scene_params->uint_stats["newton_stall_tiny_run_max"] = tiny_run_max;
        for (int k = 0; k < 4; ++k)
            scene_params->uint_stats[fmt::format("newton_stall_rounding_run_max_{}", kRoundingBands[k])] =
                rounding_run_max[k];
    };
    // The frame's solves follow its Newton progress; solves outside a frame run to the
    // fixed tolerance again.
    struct ForcingScope {
        PcgForcing &forcing;
        ~ForcingScope() { forcing = PcgForcing{}; }
    } forcing_scope{pcg_solver.forcing};
    pcg_solver.forcing = PcgForcing{};
    pcg_solver.forcing.active = true;
    pcg_solver.forcing.floor = scene_params->pcg_relative_tolerance;
    // Steps taken whole move the first direction's error with them: its solve keeps that
    // error within kFullStepFirstError of the edges the move crosses.
    if (!scene_params->use_energy_linesearch)
        pcg_solver.forcing.first = newton::full_step_first_tolerance(largest_full_step_move().edges, kPcgForcingMax);
    last_frame_small_step = false;
    for (; i < scene_params->nonlinear_iter_count || !may_stop;) {
        scene_params->current_nonlinear_iter = i;
        if (scene_params->collect_iteration_debug) scene_params->uint_stats["newton_frame_iterations"] = i + 1;
        try {
            iteration(first_step_norm, may_stop, small_step);
        } catch (const std::runtime_error &e) {
            // A system without a finite value comes from inputs too far apart for single
            // precision: the failure names the largest of them.
            if (!newton::names_non_finite_system(e.what())) throw;
            // The contact pairs are evaluated after the assembly, before the solve.
            const bool after_contacts =
                std::string_view(e.what()).find("NaN/INF detected in assembly") == std::string_view::npos;
            const std::string term = describe_frame_term_extremes(after_contacts);
            nuvra::log_error_and_throw("{} Frame {}: {}{}{}", e.what(), scene_params->current_frame,
                                       describe_frame_extremes(), term.empty() ? "" : ". ", term);
        }
        report_frame_progress(progress, i + 1);
        if (!small_step) note_tiny_step();
        if (i == kMaxNewtonIterations - 1) {
            nuvra::log_warn("Solver is not converged in 100 iters");
            break;
        }
        i += 1;
        if (small_step) break;
        if (newton_stall.note(last_applied_step, last_direction_norm)) {
            stalled = true;
            break;
        }
    }
    last_frame_small_step = small_step;
    // The frame commits its last iterate; say so when the stop test was never met, as a
    // warning when the last step was still far from it.
    if (!small_step && i > 0) {
        const std::string contact =
            last_contact_move_threshold > 0.0f
                ? fmt::format(", largest move at a contact {:.3e}, stop below {:.3e}", last_contact_move, last_contact_move_threshold)
                : std::string();
        const std::string unsolved =
            last_direction_unsolved.empty()
                ? std::string()
                : fmt::format(", and its linear solve did not converge ({})", last_direction_unsolved);
        if (stalled) {
            // Its iterate no longer moves: the rest of the budget would not bring it nearer.
            // Where its line searches saw no energy change beyond the rounding of the float
            // total, say so with the figures: single precision is the limit there.
            const uint rounding = rounding_run[1];
            const std::string seen =
                rounding > 0 ? fmt::format("; the line search of the last {} saw no energy change beyond {} float "
                                           "epsilons of the total {:.7g} J, {:.3g} J",
                                           rounding, kRoundingBands[1], last_line_search_start_energy,
                                           kRoundingBands[1] * FLT_EPSILON * std::abs(last_line_search_start_energy))
                             : std::string();
            nuvra::log_warn("Frame {}: no progress in the last {} Newton iterations (each applied less than {} of its "
                            "direction{}; last |dq|_inf = {:.3e}, stop below {:.3e}{}{}); the frame ends after {} "
                            "iterations, not converged, and commits its last iterate",
                            scene_params->current_frame, newton_stall.stalled_iterations(),
                            newton::NewtonStall::kStalledStep, seen, last_direction_norm, last_small_step_threshold,
                            contact, unsolved, i);
            if (scene_params->collect_iteration_debug) scene_params->bool_stats["newton_frame_stalled"] = true;
            return;
        }
        const std::string message = fmt::format(
            "Frame {}: the {} Newton iterations ran out before the step became small (last |dq|_inf = {:.3e}, stop "
            "below {:.3e}{}{}); the last iterate is committed",
            scene_params->current_frame, i, last_direction_norm, last_small_step_threshold, contact, unsolved);
        if (newton::budget_ended_near_stop(last_stop_miss, previous_stop_miss, 1.0f))
            nuvra::log_info("{}", message);
        else
            nuvra::log_warn("{}", message);
    }
}

template <typename Solve>
void NewtonSolver::step_size_gate(float &first_step_norm, float inertial_move_norm, Solve &&solve) {
    const SceneParams &p = *scene_params;
    const float n = pcg_solver.last_result.infinity_norm;
    if (first_step_norm < 0.0f) {
        first_step_norm = n;
        return;
    }
    const float reference = newton::gate_reference(first_step_norm, inertial_move_norm);
    if (first_step_norm > 0.0f && newton::gate_requires_resolve(p.pcg_lm_adaptive, reference, n, kGateFactor)) {
        nuvra::log_warn("Newton delta gate: |dq|_inf = {:.3e} > {} x first step {:.3e}; re-solving with lambda = {}", n,
                        kGateFactor, reference, p.pcg_lm_escalation_factor);
        solve(p.pcg_lm_escalation_factor);
    }
}

float NewtonSolver::inertial_move_norm() const {
    const SimulationData<std::vector> &h = host_sim_data;
    if (h.q_tilde.size() != h.q_step_start.size())
        nuvra::log_fatal("Buffer size mismatch {} != {}", h.q_tilde.size(), h.q_step_start.size());
    return parallel_block_reduce(
        uint(h.q_tilde.size()), 0.0f, [&](uint k) { return length(h.q_tilde[k] - h.q_step_start[k]); },
        [](float a, float b) { return std::max(a, b); });
}

// ---- Frame parts ---------------------------------------------------------------------------

bool NewtonSolver::run_frame_parts(const std::function<void()> &part) {
    SceneParams &p = *scene_params;
    Device &device = *device_resources.active_device;
    Stream &stream = *device_resources.active_stream;
    const float frame_dt = p.implicit_dt;
    const float frame_h = p.get_substep_dt();
    // The frame's start positions, for the test of its straight motion.
    const bool tested = p.use_self_collision && !p.use_untangling;
    if (tested) {
        frame_start_positions.resize(host_sim_data.x.size());
        host_dof_to_positions(host_sim_data.q, frame_start_positions);
    }
    uint parts = 1;
    std::string first;
    if (tested && inertial_path_passes_bodies(frame_h, first)) {
        // Solved whole, the frame's iterates may take the striker round the struck body to
        // its inertial target beyond it: the bodies are to meet within a part instead.
        parts = parts_for_motion(frame_h);
        nuvra::log_info("Frame {}: the straight path to the inertial targets takes bodies through each other (first "
                        "between {}); the frame runs as {} steps of {:.4g} s",
                        p.current_frame, first, parts, frame_h / float(parts));
    }
    for (;;) {
        update_dirichlet_velocities();
        // Each try of the frame starts from the friction anchors of the committed frame; a
        // part leaves its own for the next part (device_frame_part, host_frame_part).
        restore_friction_anchors();
        bool converged = true;
        uint iterations = 0;
        {
            // Every stage reads its step from the record: it holds the part's length while the
            // parts run, and the frame's again afterwards (also when a part fails).
            struct StepScope {
                SceneParams &p;
                float frame_dt;
                ~StepScope() { p.implicit_dt = frame_dt; }
            } scope{p, frame_dt};
            p.implicit_dt = frame_dt / float(parts);
            for (uint k = 0; k < parts; ++k) {
                if (k > 0) {
                    copy_same_length(host_sim_data.q_iter, host_sim_data.q_step_start);
                    set_part_pinned_velocities(k, frame_h / float(parts), frame_dt);
                }
                part();
                require_finite_frame_state();
                converged = converged && last_frame_small_step;
                if (p.collect_iteration_debug) iterations += p.uint_stats["newton_frame_iterations"];
            }
        }
        if (p.collect_iteration_debug) {
            p.uint_stats["newton_frame_iterations"] = iterations;
            p.uint_stats["frame_step_parts"] = parts;
        }
        const uint crossings =
            tested ? frame_motion_crossings(device, stream, frame_start_positions, host_sim_data.x_iter, 0.0f, first) : 0;
        // A committed frame keeps every rigid body rigid and carries its friction anchors on.
        auto commit = [&] {
            require_rigid_bodies_keep_their_shape();
            commit_friction_anchors();
        };
        if (crossings == 0) {
            commit();
            return converged;
        }
        // The body sizes are known once the inertial path is tested.
        if (parts >= most_frame_parts(frame_motion_bound(frame_h))) {
            commit();
            nuvra::log_warn("Frame {}: run as {} steps, its straight motion still takes {} contact pairs through each "
                            "other (first between {}); the frame is committed as it is",
                            p.current_frame, parts, crossings, first);
            return converged;
        }
        // The bodies meet within a part whose motion is short against their edges; a longer
        // part lets the iterates slide the pair round each other.
        const uint next = std::max(parts * 2, parts == 1 ? parts_for_motion(frame_h) : 0u);
        nuvra::log_info("Frame {}: its straight motion would take {} contact pairs through each other (first between "
                        "{}); the frame runs again as {} steps of {:.4g} s",
                        p.current_frame, crossings, first, next, frame_h / float(next));
        parts = next;
    }
}

bool NewtonSolver::inertial_path_passes_bodies(float frame_h, std::string &first) {
    Device &device = *device_resources.active_device;
    Stream &stream = *device_resources.active_stream;
    const SimulationData<std::vector> &d = host_sim_data;
    std::vector<float3> target(d.q.size());
    for (size_t k = 0; k < target.size(); ++k) target[k] = d.q[k] + frame_h * d.q_v[k];
    frame_inertial_positions.resize(frame_start_positions.size());
    host_dof_to_positions(target, frame_inertial_positions);
    vertex_body_sizes(device, stream);
    // No pair moves by more than twice the largest vertex move: a frame whose moves are all
    // short against the smallest body needs no sweep.
    const float move = parallel_block_reduce(
        uint(frame_start_positions.size()), 0.0f,
        [&](uint v) { return length(frame_inertial_positions[v] - frame_start_positions[v]); },
        [](float a, float b) { return std::max(a, b); });
    if (!(2.0f * move > float(kInertialPathBodyFraction) * smallest_body_size)) return false;
    return frame_motion_crossings(device, stream, frame_start_positions, frame_inertial_positions,
                                  float(kInertialPathBodyFraction), first) > 0;
}

float NewtonSolver::frame_motion_bound(float frame_h) const {
    float speed = 0.0f;
    for (const float3 &v : host_sim_data.q_v) speed = std::max(speed, length(v));
    return (speed + length(scene_params->gravity) * frame_h) * frame_h;
}

uint NewtonSolver::most_frame_parts(float move) const {
    const float body = float(kInertialPathBodyFraction) * thinnest_body_side;
    uint parts = kFrameParts;
    if (!(body > 0.0f)) return parts;  // degenerate bodies (a single point) set no bound
    while (parts < kMaxFrameParts && move > body * float(parts)) parts *= 2;
    return parts;
}

uint NewtonSolver::parts_for_motion(float frame_h) const {
    const std::vector<float3> &rest = host_mesh_data.sa_rest_x;
    float edge = std::numeric_limits<float>::infinity();
    for (const uint2 &e : host_mesh_data.sa_edges)
        if (e.x < rest.size() && e.y < rest.size()) edge = std::min(edge, length(rest[e.x] - rest[e.y]));
    const float move = frame_motion_bound(frame_h);
    const uint most = most_frame_parts(move);
    uint parts = 2;
    while (parts < most && move > kPartMoveEdges * edge * float(parts)) parts *= 2;
    return parts;
}

// ---- Frame on the device -------------------------------------------------------------------

void NewtonSolver::physics_step_GPU() {
    SceneParams &p = *scene_params;
    if (p.consistent_solve) {
        nuvra::log_warn(
            "consistent_solve is enabled: routing physics_step_GPU to the deterministic CPU path (use_gpu forced to 0).");
        physics_step_CPU();
        return;
    }
    clear_frame_statistics();
    require_frame_inputs();
    require_supported_collision_options();
    p.use_gpu = true;
    reset_stage_times(p);
    const bool converged = run_frame_parts([&] { device_frame_part(); });
    check_pin_drift();
    note_tangle_trend();
    commit_frame_state();
    record_frame_committed(converged);
}

void NewtonSolver::device_frame_part() {
    SceneParams &p = *scene_params;
    Device &device = *device_resources.active_device;
    Stream &stream = *device_resources.active_stream;
    SimulationData<std::vector> &host = host_sim_data;
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    device_start_step_state(stream);
    // The stop test finds the vertices in floor contact from the step's start positions on the host.
    buffer_download(stream, sim.x_step_start, host.x_step_start, true);
    // The first iteration's friction (floor and pairs) reads the vertex velocities at the
    // step start; the buffer is free until the velocity update at the end of the step.
    device_dof_to_positions(stream, sim.q_v_iter.view(), sim.v_iter.view());
    begin_step_ground_friction(stream);
    begin_frame_collision(stream, false);
    const float h = p.get_substep_dt();

    stream << predict_position_kernel(h, p.gravity, p.use_quasi_static_mode, p.use_static_mode).dispatch(host.num_dofs);
    buffer_download(stream, sim.q_tilde, host.q_tilde, true);
    nuvra::log_info("=== In frame {} ===", p.current_frame);
    const float inertial_move = inertial_move_norm();

    run_newton_loop([&](float &first_step_norm, bool &may_stop, bool &small_step) {
        device_start_iteration_state(stream);
        device_clear_gradient_hessian(stream);
        device_evaluate_and_assemble(stream, h);
        reset_collision_counts(stream);
        collision_detection(device, stream);
        stream << nuvra::compute::synchronize();
        if (p.use_self_collision) {
            const StageTimer timer(p, kStageTimeContactAssembly);
            device_contact_stage(device, stream);
        }

        {
            const StageTimer timer(p, kStageTimeSolve);
            device_solve_direction(stream, std::nullopt);
            step_size_gate(first_step_norm, inertial_move,
                           [&](float lambda) { device_solve_direction(stream, lambda); });
        }
        line_search(device, stream, may_stop, small_step);
        narrow.resize_collision_buffers(device, stream);
    });

    stream << update_velocity_kernel(h, p.fix_scene, p.damping_rate).dispatch(host.num_dofs);
    device_dof_to_positions(stream, sim.q_v_iter.view(), sim.v_iter.view());
    stream << nuvra::compute::synchronize();
    download_step_results(stream);
    if (p.use_self_collision) narrow.end_step_friction_anchors(stream, host.x_iter, host.x_step_start);
    end_step_ground_friction();
}

// ---- Frame on the host ---------------------------------------------------------------------

void NewtonSolver::physics_step_CPU() {
    clear_frame_statistics();
    require_frame_inputs();
    require_supported_collision_options();
    SceneParams &p = *scene_params;
    p.use_gpu = false;
    reset_stage_times(p);
    const bool converged = run_frame_parts([&] { host_frame_part(); });
    check_pin_drift();
    note_tangle_trend();
    commit_frame_state();
    record_frame_committed(converged);
}

void NewtonSolver::host_frame_part() {
    SceneParams &p = *scene_params;
    Device &device = *device_resources.active_device;
    Stream &stream = *device_resources.active_stream;
    SimulationData<std::vector> &host = host_sim_data;
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    ConjugateGradientSolver &pcg = *data_pointers.pcg_solver;
    // The line-search energies are summed from per-block partials in block order, so the
    // energy line search keeps the host step repeatable (no warning with consistent_solve).
    host_dof_to_positions(host.q_step_start, host.x_step_start);
    // The first iteration's friction (floor and pairs) reads the vertex velocities at the
    // step start; the array is free until the velocity update at the end of the step.
    host_dof_to_positions(host.q_v_iter, host.v_iter);
    copy_same_length(host.q_step_start, host.q_iter);
    copy_same_length(host.x_step_start, host.x_iter);
    begin_step_ground_friction(stream);
    begin_frame_collision(stream, true);
    nuvra::log_info("=== In frame {} ===", p.current_frame);

    host_predict_position();
    if (p.use_energy_linesearch) {
        raw_upload(stream, host.q_tilde, sim.q_tilde);
        // The line-search energy measures ground friction from the step's start positions.
        buffer_upload(stream, host.x_step_start, sim.x_step_start);
    }
    const float inertial_move = inertial_move_norm();

    auto host_solve = [&](std::optional<float> lambda) {
        const bool lift = pin_lift_applies(lambda);
        if (lift) host_pin_lift_begin(stream);
        pcg.host_solve(
            stream,
            PcgHostOffDiagonal{
                [this](const std::vector<float3> &in, std::vector<float3> &out) { host_spmv_off_diagonal(in, out); }},
            [] { return 0.0; }, lambda);
        if (lift) host_pin_lift_end(stream);
    };

    run_newton_loop([&](float &first_step_norm, bool &may_stop, bool &small_step) {
        copy_same_length(host.x_iter, host.x_iter_start);
        copy_same_length(host.q_iter, host.q_iter_start);
        buffer_upload(stream, host.x_iter_start, sim.x_iter_start);
        buffer_upload(stream, host.q_iter_start, sim.q_iter_start);
        buffer_upload(stream, host.x_iter, sim.x_iter);
        host_clear_gradient_hessian();
        host_reset_hessian_triplets();
        reset_collision_counts(stream);
        collision_detection(device, stream);
        host_evaluate_and_assemble();
        if (p.use_self_collision) {
            const StageTimer timer(p, kStageTimeContactAssembly);
            host_contact_stage(device, stream);
        }

        {
            const StageTimer timer(p, kStageTimeSolve);
            host_solve(std::nullopt);
            step_size_gate(first_step_norm, inertial_move, host_solve);
        }
        copy_same_length(host.cg_x, host.q_direction);
        host_dof_to_positions(host.q_direction, host.x_direction);
        buffer_upload(stream, host.q_direction, sim.q_direction);
        buffer_upload(stream, host.x_direction, sim.x_direction);
        line_search(device, stream, may_stop, small_step);
        narrow.resize_collision_buffers(device, stream);
    });

    host_update_velocity();
    host_dof_to_positions(host.q_v_iter, host.v_iter);
    if (p.use_self_collision) narrow.end_step_friction_anchors(stream, host.x_iter, host.x_step_start);
    end_step_ground_friction();
}

// ---- Friction anchors ----------------------------------------------------------------------

void NewtonSolver::begin_step_ground_friction(Stream &stream) {
    SimulationData<std::vector> &host = host_sim_data;
    step_start_vertex_velocities.resize(host.num_verts);
    host_dof_to_positions(host.q_v_iter, step_start_vertex_velocities);
    static_cast<GroundCollisionEnergy &>(*energy_ground_collision)
        .host_begin_step_friction(host, host_mesh_data, ground_friction_anchors.step, step_start_vertex_velocities);
    buffer_upload(stream, host.ground_friction_carry, data_pointers.sim_data->ground_friction_carry);
}

void NewtonSolver::end_step_ground_friction() {
    static_cast<GroundCollisionEnergy &>(*energy_ground_collision)
        .host_end_step_friction(host_sim_data, host_mesh_data, ground_friction_anchors.step);
}

void NewtonSolver::restore_friction_anchors() {
    ground_friction_anchors.restore();
    if (data_pointers.narrow_phase_detector) data_pointers.narrow_phase_detector->restore_friction_anchors();
}

void NewtonSolver::commit_friction_anchors() {
    ground_friction_anchors.commit();
    if (data_pointers.narrow_phase_detector) data_pointers.narrow_phase_detector->commit_friction_anchors();
}

void NewtonSolver::clear_friction_anchors(uint begin, uint end) {
    NarrowPhasesDetector *narrow = data_pointers.narrow_phase_detector;
    if (begin >= end) {
        ground_friction_anchors.clear();
        if (narrow) narrow->clear_friction_anchors();
        return;
    }
    for (std::vector<float4> *set : {&ground_friction_anchors.committed, &ground_friction_anchors.step})
        for (uint v = begin; v < std::min<size_t>(end, set->size()); ++v) (*set)[v] = float4(0.0f);
    if (narrow) narrow->clear_friction_anchors_of_vertices(begin, end);
}

// ---- Line search ---------------------------------------------------------------------------

void NewtonSolver::compute_ccd_toi(Device &device, Stream &stream) {
    const SceneParams &p = *scene_params;
    CollisionData<nuvra::compute::Buffer> &col = *data_pointers.collision_data;
    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const size_t n = col.toi_per_dof.size();
    stream << fill_float_kernel(col.toi_per_dof.view(), 1.0f).dispatch(n);
    if (p.use_floor) stream << ground_ccd_kernel(p.floor.y, p.use_floor, p.use_global_ccd).dispatch(sim.x_iter.size());
    // Candidates that untangling must move back through each other are left out by the
    // resolver's candidate filter; every other one bounds the step.
    self_collision_ccd_bound(device, stream);
    stream << scale_toi_kernel(col.toi_per_dof.view(), 0.9f).dispatch(n);
    // A bound of 0 from a vertex stuck in the floor band would stall its object (with the
    // global bound, every object) without a word.
    require_no_vertex_held_by_floor();
}

void NewtonSolver::line_search(Device &device, Stream &stream, bool &may_stop, bool &small_step) {
    SceneParams &p = *scene_params;
    SimulationData<std::vector> &host = host_sim_data;
    CollisionData<std::vector> &host_col = *data_pointers.host_collision_data;
    CollisionData<nuvra::compute::Buffer> &col = *data_pointers.collision_data;
    auto word = [](const std::vector<uint> &v, size_t i) { return i < v.size() ? v[i] : 0u; };

    float bound = 1.0f;
    std::vector<BandPairRecord> *band = nullptr;
    if (p.use_ccd_linesearch) {
        device_apply_step(stream, 1.0f);
        compute_ccd_toi(device, stream);
        if (p.use_self_collision) band = &data_pointers.narrow_phase_detector->download_band_pairs(stream);
        buffer_download(stream, col.toi_per_dof, host_col.toi_per_dof, true);
        const std::vector<float> &toi = host_col.toi_per_dof;
        if (p.use_global_ccd) {
            bound = toi.empty() ? 1.0f : toi[0];
        } else {
            for (float t : toi) {
                if (std::isnan(t)) {
                    bound = t;
                    break;
                }
                bound = std::min(bound, t);
            }
        }
        // A bound that is not a number fails both comparisons; it is invalid too.
        if (!(bound >= 0.0f && bound <= 1.0f)) nuvra::log_error_and_throw("Invalid Toi {}", bound);

        const uint vf = word(host_col.broad_phase_collision_count, 2), ee = word(host_col.broad_phase_collision_count, 3);
        const uint pairs = word(host_col.narrow_phase_collision_count, 0);
        const uint friction = word(host_col.narrow_phase_count_saved, 0);
        const uint triplets = word(host_col.narrow_phase_collision_count, 5);
        if (p.collect_iteration_debug) {
            p.uint_stats["frame"] = p.current_frame;
            p.uint_stats["nonlinear_iter"] = p.current_nonlinear_iter;
            p.float_stats["ccd_toi"] = bound;
            p.uint_stats["broad_phase_vf_count"] = vf;
            p.uint_stats["broad_phase_ee_count"] = ee;
            p.uint_stats["narrow_phase_count"] = pairs;
            p.uint_stats["friction_pair_count"] = friction;
            p.uint_stats["hessian_triplet_count"] = triplets;
        }
        if (p.print_collision_info)
            nuvra::log_info("  In newton iter {:2}: CCD toi = {:6.5f}, BroadPhase VF/EE = {} / {}, NarrowPhase = {} "
                            "(Friction = {}), HessTriplet = {}",
                            p.current_nonlinear_iter, bound, vf, ee, pairs, friction, triplets);
    }

    const float size = host_inf_norm(host.q_direction);
    // The solve hands over its last finite direction; a non-finite one would spread NaN.
    if (std::isnan(size) || std::isinf(size)) nuvra::log_error_and_throw("Search direction is not finite: |dq|_inf = {}", size);
    if (p.collect_iteration_debug) {
        p.uint_stats["frame"] = p.current_frame;
        p.uint_stats["nonlinear_iter"] = p.current_nonlinear_iter;
        p.float_stats["max_dq"] = size;
        p.float_stats["newton_step_inf_norm"] = size;
    }

    auto apply_uniform = [&](float alpha) {
        device_apply_step(stream, alpha);
        host_apply_step(alpha);
        stream << nuvra::compute::synchronize();
    };
    // The pairs the bound swept in the float band are checked again at the positions the step
    // stores (rounded once more): a step that would take one through, or within a quarter of
    // its distance, is halved until none does (at worst to no step).
    auto band_kept = [&] { return !band || band->empty() || band_pairs_keep_side(*band); };
    auto apply_alpha = [&](float alpha) {
        if (!p.use_global_ccd && p.use_ccd_linesearch && alpha >= bound - 1e-6f) {
            device_apply_step_per_element(stream, col.toi_per_dof);
            host_apply_step_per_element(host_col.toi_per_dof);
            stream << nuvra::compute::synchronize();
            alpha = bound;  // halved from the scene's bound if a band pair is not kept
        } else {
            apply_uniform(alpha);
        }
        if (band_kept()) return;
        for (uint k = 0; k < kBandStepHalvings; ++k) {
            alpha *= 0.5f;
            apply_uniform(alpha);
            if (band_pairs_keep_side(*band)) return;
        }
        apply_uniform(0.0f);
    };

    // The stop test: the direction below 1 % of the step length, and its moves of the
    // vertices in contact below a tenth of the friction smoothing length.
    const float threshold = newton::small_step_threshold(p.implicit_dt);
    const bool contact_can_act = p.use_floor || p.use_self_collision;
    const float contact_threshold = contact_can_act ? newton::contact_move_threshold(p.implicit_dt, kGroundFrictionEps) : 0.0f;
    const float contact_move = contact_can_act ? contact_step_move(stream) : 0.0f;
    last_direction_norm = size;
    last_small_step_threshold = threshold;
    last_contact_move = contact_move;
    last_contact_move_threshold = contact_threshold;
    previous_stop_miss = last_stop_miss;
    last_stop_miss = newton::stop_test_miss(size, threshold, contact_move, contact_can_act ? contact_threshold : 1.0f);
    const bool contacts_converged = !contact_can_act || contact_move < contact_threshold;
    const PcgSolveResult &solve = pcg_solver.last_result;
    const bool solved = newton::direction_may_stop(solve.converged, solve.curvature_break, solve.iterations,
                                                   solve.relative_residual, solve.tolerance,
                                                   solve.regularization_factor);
    last_direction_unsolved =
        solved ? std::string()
        : !solve.reason.empty()
            ? solve.reason
            : fmt::format("damped by lambda = {:.3g} after the step-size gate", solve.regularization_factor);
    // The size of an unsolved direction says nothing about the distance to the solution.
    if (!solved) last_stop_miss = std::numeric_limits<float>::quiet_NaN();
    if (size < threshold && contacts_converged) {
        if (!solved) {
            if (p.print_pcg_info)
                nuvra::log_info("  In newton iter {:2}: small searching direction {} < {} from {} ({}); the "
                                "iteration goes on",
                                p.current_nonlinear_iter, size, threshold,
                                solve.regularization_factor > 0.0f ? "a damped linear solve"
                                                                   : "a linear solve that did not converge",
                                last_direction_unsolved);
        } else {
            if (p.print_pcg_info)
                nuvra::log_info("  In newton iter {:2}: Iteration break for small searching direction {} < {}",
                                p.current_nonlinear_iter, size, threshold);
            apply_alpha(bound);
            may_stop = true;
            small_step = true;
            return;
        }
    }
    small_step = false;
    float alpha = bound;
    last_line_search_change_roundings = std::numeric_limits<float>::infinity();
    // No energy decrease along a solved direction ends the frame; along an unsolved one it
    // says nothing of the distance to the solution.
    if (p.use_energy_linesearch) small_step = !energy_line_search(stream, bound, alpha) && solved;
    apply_alpha(alpha);
    // Per-element step bounds move each DOF by its own fraction: not one the stall rule reads.
    last_applied_step = !p.use_global_ccd && p.use_ccd_linesearch && alpha >= bound - 1e-6f ? 1.0f : alpha;
    pcg_solver.forcing.after_short_step = bound < kPcgForcingShortStep;

    // Distance of the pinned DOFs from their targets: the smaller of the last step and the
    // remaining gap, so a pinned DOF that stopped moving counts as arrived. A pin that
    // misses its target at the end of a frame is reported by check_pin_drift.
    const uint n = uint(host.q_iter.size());
    if (host.dof_is_fixed.size() < n || host.q_direction.size() < n || host.q_tilde.size() < n)
        nuvra::log_fatal("line_search: DOF arrays shorter than the {} DOFs", n);
    const float m = parallel_block_reduce(
        n, -1e9f,
        [&](uint k) {
            return host.dof_is_fixed[k] != 0
                       ? std::min(length(host.q_direction[k]), length(host.q_iter[k] - host.q_tilde[k]))
                       : 0.0f;
        },
        [](float a, float b) { return std::max(a, b); });
    if (!(double(m) < 0.001) && p.print_pcg_info)
        nuvra::log_info("  In newton iter {:2}: Dirichlet point not converged, max delta = {}", p.current_nonlinear_iter, m);
    may_stop = true;
}

bool NewtonSolver::band_pairs_keep_side(const std::vector<BandPairRecord> &band) const {
    const SimulationData<std::vector> &h = host_sim_data;
    const uint n = uint(h.x_iter.size());
    if (h.x_iter_start.size() != n) nuvra::log_fatal("Buffer size mismatch {} != {}", h.x_iter_start.size(), n);
    const uint bad = parallel_block_reduce(
        uint(band.size()), 0u,
        [&](uint i) {
            const BandPairRecord &r = band[i];
            float3 start[4], stored[4];
            for (uint k = 0; k < 4; ++k) {
                if (r.verts[k] >= n) return 1u;
                start[k] = h.x_iter_start[r.verts[k]];
                stored[k] = h.x_iter[r.verts[k]];
            }
            return band_step_keeps_side(r.vf, start, stored) ? 0u : 1u;
        },
        [](uint a, uint b) { return a + b; });
    return bad == 0;
}

float NewtonSolver::contact_step_move(Stream &stream) {
    const SceneParams &p = *scene_params;
    SimulationData<std::vector> &host = host_sim_data;
    float contact_move = 0.0f;
    if (p.use_self_collision) {
        NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
        // The host step holds the iteration's pairs already; the device step fetches them.
        if (p.use_gpu) narrow.download_narrow_phase_list(stream);
        contact_move = narrow.host_max_contact_move(host.x_direction);
    }
    if (p.use_floor && energy_ground_collision)
        contact_move = std::max(contact_move, static_cast<GroundCollisionEnergy &>(*energy_ground_collision)
                                  .host_max_contact_move(host, host_mesh_data, host.x_step_start, host.x_direction));
    return contact_move;
}

bool NewtonSolver::energy_line_search(Stream &stream, float bound, float &alpha) {
    const SceneParams &p = *scene_params;
    const SimulationData<std::vector> &host = host_sim_data;
    // The untangling terms are part of what the step minimises: their model along the
    // direction joins the energy (zero without untangling).
    const IntersectionResolver *resolver = data_pointers.intersection_resolver;
    line_search_model = resolver && p.use_self_collision ? resolver->step_model(host.q_direction, host.x_direction)
                                                         : UntanglingStepModel{};
    struct ModelReset {
        UntanglingStepModel &model;
        ~ModelReset() { model = UntanglingStepModel{}; }
    } reset{line_search_model};

    device_apply_step(stream, 0.0f);
    const double e0 = compute_system_energy(stream, 0.0f);
    last_line_search_start_energy = e0;
    // The element energies are floats: a trial within their rounding of E0 has not risen.
    const double accept_below = e0 + kLineSearchRelativeTolerance * std::abs(e0);
    const std::string toi_suffix = bound != 1.0f ? fmt::format("CCD toi = {:.6f}", bound) : std::string();
    float shortest_finite = -1.0f;
    // E0 is complete: the iteration's pairs were found at its start positions. A trial's
    // barrier pairs are found anew at the trial.
    const bool trial_pairs = line_search_detects_trial_pairs();
    device_apply_step(stream, alpha);
    double e = compute_system_energy(stream, alpha, false, trial_pairs);
    // Every trial is tested, the last one (below the smallest step) too; a non-finite
    // trial is halved like a rising one.
    for (uint i = 0;; ++i) {
        if (e <= accept_below) {
            last_line_search_energy = e;
            last_line_search_change_roundings = float(std::abs(e - e0) / (FLT_EPSILON * std::abs(e0)));
            if (alpha != 1.0f)
                nuvra::log_info("     Line search {} break : alpha = {:6.5f}, curr energy = {:12.10f} , prev energy "
                                "{:12.10f} , {}",
                                i, alpha, e, e0, toi_suffix);
            return true;
        }
        if (std::isfinite(e)) shortest_finite = alpha;
        if (i == 0)
            nuvra::log_info("     Line search {} : alpha = {:6.5f}, energy = {:12.10f} , prev state energy {:12.10f} {}",
                            0, alpha, e, e0, bound != 1.0f ? ", " + toi_suffix : std::string());
        if (double(alpha) < kLineSearchMinAlpha) break;
        alpha = alpha * 0.5f;
        device_apply_step(stream, alpha);
        e = compute_system_energy(stream, alpha, false, trial_pairs);
        nuvra::log_info("     Line search {} : alpha = {:6.5f}, energy = {:12.10f}", i, alpha, e);
    }
    // No trial lowered the energy: the direction holds no decrease that float energies can
    // see (or every trial was non-finite). The iteration keeps the shortest finite trial,
    // which the step bound made safe, and the frame goes on.
    const float smallest = alpha;
    alpha = shortest_finite > 0.0f ? shortest_finite : 0.0f;
    last_line_search_change_roundings = 0.0f;  // no change that the float total resolves
    nuvra::log_warn("  In newton iter {:2}: Line search found no energy decrease down to alpha = {:.3e} (energy = {}, "
                    "prev state energy = {}); the iteration keeps alpha = {:.3e} and the frame goes on",
                    p.current_nonlinear_iter, smallest, e, e0, alpha);
    return false;
}

void NewtonSolver::clear_frame_statistics() {
    SceneParams &p = *scene_params;
    if (!p.collect_iteration_debug) return;
    p.bool_stats["newton_frame_converged"] = false;
    p.bool_stats["newton_frame_stalled"] = false;
    p.uint_stats["newton_frame_iterations"] = 0;
    p.uint_stats["pcg_solve_capped_count"] = 0;
    p.uint_stats["newton_stall_tiny_run_max"] = 0;
    for (uint m : {1u, 4u, 16u, 64u}) p.uint_stats[fmt::format("newton_stall_rounding_run_max_{}", m)] = 0;
}

void NewtonSolver::record_frame_committed(bool converged) {
    if (scene_params->collect_iteration_debug) scene_params->bool_stats["newton_frame_converged"] = converged;
}

void NewtonSolver::check_pin_drift() {
    const SimulationData<std::vector> &host = host_sim_data;
    const uint n = uint(std::min({host.q_iter.size(), host.q_tilde.size(), host.dof_is_fixed.size()}));
    last_pin_drift = parallel_block_reduce(
        n, 0.0f, [&](uint k) { return host.dof_is_fixed[k] != 0 ? length(host.q_iter[k] - host.q_tilde[k]) : 0.0f; },
        [](float a, float b) { return std::max(a, b); });
    if (pin_drift_reported || !(last_pin_drift > kPinDriftWarning)) return;
    pin_drift_reported = true;
    // The pin furthest behind names its object: a cloth vertex by its own index, an affine
    // body by its first vertex.
    uint worst = 0;
    float worst_drift = -1.0f;
    for (uint k = 0; k < n; ++k) {
        const float d = host.dof_is_fixed[k] != 0 ? length(host.q_iter[k] - host.q_tilde[k]) : 0.0f;
        if (d > worst_drift) worst_drift = d, worst = k;
    }
    std::string who = fmt::format("degree of freedom {}", worst);
    if (worst < host.num_verts_soft) {
        who = describe_vertex(worst);
    } else {
        const uint first = host.num_verts_soft + (worst - host.num_verts_soft) / 4 * 4;
        for (uint v = 0; v < host.vert_to_dof.size(); ++v)
            if (host.vert_to_dof[v].is_affine() && host.vert_to_dof[v].dof() == first) {
                who = "the rigid body of " + describe_vertex(v);
                break;
            }
    }
    nuvra::log_warn("Frame {}: a pinned point ({}) ended the frame {:.4f} m from its target (more than {} m); its "
                    "pin stiffness does not hold it against the scene's forces (reported once)",
                    scene_params->current_frame, who, last_pin_drift, kPinDriftWarning);
}

void NewtonSolver::note_tangle_trend() {
    const SceneParams &p = *scene_params;
    if (!p.use_self_collision || !p.use_untangling) return;
    const uint count = intersection_resolver.frame_start_ef_pair_count;
    if (!tangle_trend.note(count)) return;
    const char *method = p.use_untangling_ICM ? "ICM" : p.use_untangling_GIA ? "GIA" : "PRP";
    nuvra::log_warn("{}", tangle_trend.warning(p.current_frame, method));
}

// ---- Energies ------------------------------------------------------------------------------

void NewtonSolver::device_compute_energies(Stream &stream, std::map<std::string, double> &energies) {
    const SceneParams &p = *scene_params;
    SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    const float h = p.get_substep_dt();
    stream << reset_energy_per_term(sim.energy_per_term.view()).dispatch(kNumEnergyTerms);

    if (const auto g = make_soft_inertia_binding(sim); g.indices.size() > 0)
        static_cast<SoftInertiaEnergy &>(*energy_soft_inertia)
            .device_evaluate_energy(stream, g, sim.x_iter.view(), h, host_sim_data.num_verts_soft);
    if (const auto g = make_abd_inertia_binding(sim); g.indices.size() > 0)
        static_cast<AbdInertiaEnergy &>(*energy_abd_inertia)
            .device_evaluate_energy(stream, g, sim.q_iter.view(), h, uint(g.indices.size()));
    if (const auto g = make_abd_orthogonality_binding(sim); g.indices.size() > 0)
        static_cast<AbdOrthoEnergy &>(*energy_abd_ortho).device_evaluate_energy(stream, g,
                                                                                uint(g.indices.size()));
    if (p.use_floor)
        static_cast<GroundCollisionEnergy &>(*energy_ground_collision)
            .device_evaluate_energy(stream, sim.x_iter.view(), p.floor.y, true, p.stiffness_collision,
                                    p.contact_energy_type, host_mesh_data.num_verts);
    if (const auto g = make_stretch_spring_binding(sim); g.indices.size() > 0)
        static_cast<SpringEnergy &>(*energy_spring).device_evaluate_energy(stream, g, sim.x_iter.view(),
                                                                           uint(g.indices.size()));
    if (const auto g = make_stretch_face_binding(sim); g.indices.size() > 0)
        static_cast<StretchFaceEnergy &>(*energy_stretch_face)
            .device_evaluate_energy(stream, g, sim.x_iter.view(), uint(g.indices.size()));
    if (const auto g = make_bending_edge_binding(sim); g.indices.size() > 0)
        static_cast<BendingEnergy &>(*energy_bending)
            .device_evaluate_energy(stream, g, sim.x_iter.view(), p.stiffness_bending_ui, uint(g.indices.size()));

    std::vector<float> &values = host_sim_data.energy_per_term;
    if (sim.energy_per_term.size() < kNumEnergyTerms || values.size() < kNumEnergyTerms)
        nuvra::log_fatal("Per-term energy array of {} entries, {} needed", sim.energy_per_term.size(), kNumEnergyTerms);
    stream << sim.energy_per_term.view(0, kNumEnergyTerms).copy_to(values.data()) << nuvra::compute::synchronize();
    for (EnergyTerm term : {EnergyTerm::SoftInertia, EnergyTerm::RigidInertia, EnergyTerm::GroundCollision,
                            EnergyTerm::GroundFriction, EnergyTerm::StretchSpring, EnergyTerm::StretchFace,
                            EnergyTerm::ClothBending, EnergyTerm::AbdOrthogonality})
        energies.emplace(kEnergyTermNames[size_t(term)], double(values[size_t(term)]));
}

double NewtonSolver::compute_system_energy(Stream &stream, float alpha, bool require_finite, bool trial_pairs) {
    const SceneParams &p = *scene_params;
    NarrowPhasesDetector &narrow = *data_pointers.narrow_phase_detector;
    std::map<std::string, double> energies;
    device_compute_energies(stream, energies);

    const SimulationData<nuvra::compute::Buffer> &sim = *data_pointers.sim_data;
    std::pair<float, float> contact;
    if (trial_pairs) {
        contact = trial_contact_energy(stream, line_search_model.response_pairs);
    } else {
        narrow.reset_contact_energy(stream);
        narrow.device_compute_contact_energy(stream, sim.x_iter, sim.x_step_start, sim.vert_d_hat, sim.vert_thickness,
                                             sim.vert_friction_mu, p.stiffness_collision,
                                             line_search_model.response_pairs);
        contact = narrow.download_contact_energy(stream);
    }
    energies.emplace("Contact", double(contact.first));
    energies.emplace("Friction", double(contact.second));
    if (line_search_model.slope != 0.0 || line_search_model.curvature != 0.0)
        energies.emplace("Untangling model", line_search_model.at(alpha));
    // Pairs evaluated with their gap raised to its floor (interpenetration within the
    // thickness): the energy stays finite, the count goes into the statistics.
    const std::vector<float> &accumulators = data_pointers.host_collision_data->contact_energy;
    const uint clamped = accumulators.size() > 2 ? uint(accumulators[2]) : 0u;
    if (p.collect_iteration_debug) scene_params->uint_stats["contact_energy_clamped_gap_count"] = clamped;

    double total = 0.0;
    for (const auto &[name, value] : energies) total += value;

    if (p.print_system_energy) {
        const char *rule = "  +----------------------+----------------------+";
        nuvra::log_info("{}", rule);
        nuvra::log_info("  | {:<20} | {:>20} |", fmt::format("Energy in step {:4.3f}", alpha), "Value");
        nuvra::log_info("{}", rule);
        for (const auto &[name, value] : energies) nuvra::log_info("  | {:<20} | {:>20.10f} |", name, value);
        nuvra::log_info("{}", rule);
    }
    for (const auto &[name, value] : energies)
        if (std::isinf(value) || std::isnan(value)) {
            if (require_finite) nuvra::log_error_and_throw("{} energy is not valid : {}", name, value);
            return std::numeric_limits<double>::infinity();
        }
    return total;
}

}  // namespace tolv

