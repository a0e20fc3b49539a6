/*
 * Checks values on their way into the scene parameters and gives access to the one shared record.
 * The rule functions in the unnamed namespace throw through input_error, and the setters call
 * their rule before they assign, so a refused value leaves the field as it was. The fields are
 * public, so require_step_parameters and validate_untangling_config apply rules again to values
 * that were written directly. The record is reached through a weak holder, which
 * set_global_scene_params must fill before get_scene_params can succeed.
 */
#include "Application/scene_params.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "nuvra/log.h"

namespace tolv {

// Empty at start, and expired again once the last strong reference goes, so a late lookup fails
// instead of reaching a destroyed record.
std::weak_ptr<SceneParams> g_scene_params_holder;

namespace {
// Logs and throws the same text. It does not return, so the rules need no else branch after
// calling it.
template <typename... Args> [[noreturn]] void input_error(fmt::format_string<Args...> f, Args &&...args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    // The finished message is passed as an argument, not as the format string, because braces in
    // it would be parsed as placeholders.
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// The value comes in as int64_t so that the range test sees it before narrowing: -1 would
// otherwise arrive as 4294967295 and pass. With lowest = 1, the values 0, -1 and 4294967296 are
// refused and 4294967295 is accepted.
uint checked_count(const char *field, int64_t value, int64_t lowest) {
    if (value < lowest || value > int64_t(std::numeric_limits<uint>::max()))
        input_error("{} must lie in [{}, 4294967295], got {}.", field, lowest, value);
    return uint(value);
}

void require_untangling_stiffness(float value) {
    // The sign test alone would let +infinity through, hence isfinite.
    if (!std::isfinite(value) || !(value > 0.0f))
        input_error("stiffness_untangling must be a positive finite number, got {}.", value);
}

void require_untangling_depth(float value) {
    if (!std::isfinite(value) || !(value > 0.0f))
        input_error("untangling_response_depth must be a positive finite distance, got {}.", value);
}

// Outside blend mode the weight is not read, but a non-finite one would reject every
// candidate once blending is switched on; it is refused wherever it is written.
void require_blend_weight(float value) {
    if (!std::isfinite(value))
        input_error("PRP_intrinsic_blend_weight must be a finite number (it is clamped to [0, 1]), got {}.", value);
}

void require_tolerance(const char *field, float value) {
    if (!std::isfinite(value) || value < 0.0f) input_error("{} must be finite and not negative, got {}.", field, value);
}

void require_time_step(float value) {
    // The accepted range is stated and then negated, so NaN, which fails both comparisons, is
    // refused too. The upper bound also shuts out infinity: 1/60 passes, while 0 and 2000 do not.
    if (!(value > 0.0f && value <= kMaxTimeStep))
        input_error("implicit_dt must be a positive finite number of seconds, at most {:g}, got {}.", kMaxTimeStep,
                    value);
}

void require_scene_vector(const char *field, const float3 &value) {
    if (!within_input_range(value))
        input_error("{} must be finite with components of at most {:g} in size, got ({}, {}, {}).", field,
                    kMaxInputMagnitude, value.x, value.y, value.z);
}

void require_damping_rate(float value) {
    if (!(std::isfinite(value) && value >= 0.0f))
        input_error("damping_rate must be finite and not negative, got {}.", value);
}

void require_pcg_lm_escalation_factor(float value) {
    if (!(std::isfinite(value) && value >= 0.0f))
        input_error("pcg_lm_escalation_factor must be finite and not negative, got {}.", value);
}

// Below 1e-7 a single-precision residual cannot get; 1 or above would stop every solve at once.
void require_pcg_relative_tolerance(float value) {
    if (!(value >= kMinPcgRelativeTolerance && value < 1.0f))
        input_error("pcg_relative_tolerance must lie in [{:g}, 1), got {}.", kMinPcgRelativeTolerance, value);
}

// Each of the stiffness rules below keeps a frame from stepping silently wrong: no
// contact, no bending resistance or a bending Hessian that is not positive semi-definite.
void require_stiffness_collision(float value) {
    if (!(std::isfinite(value) && value > 0.0f))
        input_error("stiffness_collision must be positive and finite, got {}.", value);
}

void require_stiffness_bending_ui(float value) {
    // 0 switches bending off; larger scales are bounded with the elements at init_solver.
    if (!(std::isfinite(value) && value >= 0.0f))
        input_error("stiffness_bending_ui must be finite and not negative, got {}.", value);
}

void require_contact_energy_type(int64_t value) {
    // Tested at 64 bits, before set_contact_energy_type narrows it: 4294967297 would become 1 as a
    // uint and look valid.
    if (value != 0 && value != 1)
        input_error("contact_energy_type must be 0 (quadratic penalty) or 1 (logarithmic barrier), got {}.", value);
}
void require_qs_inertia_mode(QuasiStaticInertiaMode value) {
    // The enum type does not limit the value, since a cast can put another number, such as 3, into
    // it; hence the comparison with each enumerator.
    if (value != QuasiStaticInertiaMode::Off && value != QuasiStaticInertiaMode::HessianOnly &&
        value != QuasiStaticInertiaMode::Full)
        input_error("qs_inertia_mode must be Off (0), HessianOnly (1) or Full (2), got {}.", uint32_t(value));
}
}  // namespace

// Sets the three fields together so that they stay consistent: x = 0.01 gives about 100 and 10000.
// x must not be 0, which would make both inverses infinite. implicit_dt, the step that
// get_substep_dt divides, is left alone.
void SceneParams::update_dt(float x) {
    dt = x;
    inv_dt = 1.0f / x;
    inv_dt2 = inv_dt * inv_dt;
}

// Needs num_substep to be at least 1, the rule set_num_substep applies. An implicit_dt of 1/60
// with 2 substeps gives 1/120.
float SceneParams::get_substep_dt() const { return implicit_dt / float(num_substep); }

void SceneParams::validate_untangling_config() {
    // This rule and the one on PRP_intrinsic_tau come before the early return, so they hold even
    // while untangling is off.
    if (PRP_use_deformed_boundary_distance_for_intrinsic_candidates && !PRP_use_intrinsic_contour_side_candidates)
        input_error("Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.");
    if (!std::isfinite(PRP_intrinsic_tau) || PRP_intrinsic_tau < 0.0f || PRP_intrinsic_tau > 1.0f)
        input_error("PRP_intrinsic_tau must be finite and lie in [0, 1], got {}.", PRP_intrinsic_tau);
    if (!use_untangling) return;
    // Fields written without the checked writers (C++ callers) are caught here, before
    // anything of the frame changes.
    require_untangling_stiffness(stiffness_untangling);
    require_untangling_depth(untangling_response_depth);
    require_blend_weight(PRP_intrinsic_blend_weight);
    require_tolerance("PRP_solid_interior_adjacency_normal_eps", PRP_solid_interior_adjacency_normal_eps);
    require_tolerance("PRP_solid_interior_adjacency_dist_eps", PRP_solid_interior_adjacency_dist_eps);
    // Must run before the count below, so that choosing no method ends up as exactly one. The flag
    // stays set in the record: switching ICM on later without clearing PRP makes the count 2 and
    // is refused.
    if (!use_untangling_ICM && !use_untangling_GIA) use_untangling_PRP = true;
    const int enabled = int(use_untangling_PRP) + int(use_untangling_ICM) + int(use_untangling_GIA);
    if (enabled >= 2)
        input_error("Invalid untangling configuration: multiple methods enabled (PRP={}, ICM={}, GIA={}). Only one "
                    "method may be enabled at a time.",
                    use_untangling_PRP, use_untangling_ICM, use_untangling_GIA);
    // At this point exactly one method is on, so this refuses the GPU path for ICM and GIA and
    // leaves it to PRP.
    if ((use_untangling_ICM || use_untangling_GIA) && use_gpu_untangling)
        input_error("Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM={}, GIA={}).",
                    use_untangling_ICM, use_untangling_GIA);
}

void SceneParams::set_implicit_dt(float value) {
    require_time_step(value);
    implicit_dt = value;
}

void SceneParams::set_stiffness_untangling(float value) {
    require_untangling_stiffness(value);
    stiffness_untangling = value;
}

void SceneParams::set_untangling_response_depth(float value) {
    require_untangling_depth(value);
    untangling_response_depth = value;
}

void SceneParams::set_PRP_intrinsic_blend_weight(float value) {
    require_blend_weight(value);
    PRP_intrinsic_blend_weight = value;
}

void SceneParams::set_PRP_solid_interior_adjacency_normal_eps(float value) {
    require_tolerance("PRP_solid_interior_adjacency_normal_eps", value);
    PRP_solid_interior_adjacency_normal_eps = value;
}

void SceneParams::set_PRP_solid_interior_adjacency_dist_eps(float value) {
    require_tolerance("PRP_solid_interior_adjacency_dist_eps", value);
    PRP_solid_interior_adjacency_dist_eps = value;
}

void SceneParams::set_gravity(const float3 &value) {
    require_scene_vector("gravity", value);
    gravity = value;
}

void SceneParams::set_floor(const float3 &value) {
    require_scene_vector("floor", value);
    floor = value;
}

void SceneParams::set_damping_rate(float value) {
    require_damping_rate(value);
    damping_rate = value;
}

void SceneParams::set_pcg_lm_escalation_factor(float value) {
    require_pcg_lm_escalation_factor(value);
    pcg_lm_escalation_factor = value;
}

void SceneParams::set_stiffness_collision(float value) {
    require_stiffness_collision(value);
    stiffness_collision = value;
}

void SceneParams::set_stiffness_bending_ui(float value) {
    require_stiffness_bending_ui(value);
    stiffness_bending_ui = value;
}

void SceneParams::set_contact_energy_type(int64_t value) {
    require_contact_energy_type(value);
    contact_energy_type = uint(value);
}

void SceneParams::set_qs_inertia_mode(QuasiStaticInertiaMode value) {
    require_qs_inertia_mode(value);
    qs_inertia_mode = value;
}

// Stops at the first broken rule, so the order here decides which message the user sees when
// several fields are bad. It changes nothing, so it can be repeated at every frame.
void SceneParams::require_step_parameters() const {
    require_scene_vector("gravity", gravity);
    require_scene_vector("floor", floor);
    require_time_step(implicit_dt);
    require_damping_rate(damping_rate);
    require_contact_energy_type(contact_energy_type);
    require_qs_inertia_mode(qs_inertia_mode);
    require_stiffness_collision(stiffness_collision);
    require_stiffness_bending_ui(stiffness_bending_ui);
    checked_count("pcg_iter_count", pcg_iter_count, 1);
    require_pcg_relative_tolerance(pcg_relative_tolerance);
    require_pcg_lm_escalation_factor(pcg_lm_escalation_factor);
}

void SceneParams::set_num_substep(int64_t value) { num_substep = checked_count("num_substep", value, 1); }

// The lowest value is 0 here, unlike the other counts, so a frame with no Newton iterations can be
// asked for.
void SceneParams::set_nonlinear_iter_count(int64_t value) {
    nonlinear_iter_count = checked_count("nonlinear_iter_count", value, 0);
}

void SceneParams::set_pcg_iter_count(int64_t value) { pcg_iter_count = checked_count("pcg_iter_count", value, 1); }

void SceneParams::set_pcg_relative_tolerance(float value) {
    require_pcg_relative_tolerance(value);
    pcg_relative_tolerance = value;
}

void SceneParams::set_PRP_cpu_contour_batch_size(int64_t value) {
    PRP_cpu_contour_batch_size = checked_count("PRP_cpu_contour_batch_size", value, 1);
}

SceneParams &get_scene_params() {
    // lock() takes a strong reference only while the record is alive, so a record
    // that is being destroyed is never revived. The solvers keep it alive afterwards.
    std::shared_ptr<SceneParams> locked = g_scene_params_holder.lock();
    if (!locked) input_error("SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.");
    // The strong reference ends with this call. The returned reference is valid only as long as
    // some other owner holds the record.
    return *locked;
}

// For callers that must keep the record alive themselves. Nothing is thrown when there is none, so
// the result has to be tested before use.
std::shared_ptr<SceneParams> lock_global_scene_params() { return g_scene_params_holder.lock(); }

// An empty params clears the holder, after which get_scene_params throws.
void set_global_scene_params(const std::shared_ptr<SceneParams> &params) { g_scene_params_holder = params; }

}  // namespace tolv
