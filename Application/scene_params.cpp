#include "Application/scene_params.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "nuvra/log.h"

namespace tolv {

std::weak_ptr<SceneParams> g_scene_params_holder;

namespace {
template <typename... Args> [[noreturn]] void input_error(fmt::format_string<Args...> f, Args &&...args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

uint checked_count(const char *field, int64_t value, int64_t lowest) {
    if (value < lowest || value > int64_t(std::numeric_limits<uint>::max()))
        input_error("{} must lie in [{}, 4294967295], got {}.", field, lowest, value);
    return uint(value);
}

void require_untangling_stiffness(float value) {
    if (!std::isfinite(value) || !(value > 0.0f))
        input_error("stiffness_untangling must be a positive finite number, got {}.", value);
}

void require_untangling_depth(float value) {
    if (!std::isfinite(value) || value < 0.0f)
        input_error("untangling_response_depth must be a non-negative finite distance, got {}.", value);
}
}  // namespace

void SceneParams::update_dt(float x) {
    dt = x;
    inv_dt = 1.0f / x;
    inv_dt2 = inv_dt * inv_dt;
}

float SceneParams::get_substep_dt() const { return implicit_dt / float(num_substep); }

void SceneParams::validate_untangling_config() {
    if (PRP_use_deformed_boundary_distance_for_intrinsic_candidates && !PRP_use_intrinsic_contour_side_candidates)
        input_error("Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.");
    if (!std::isfinite(PRP_intrinsic_tau) || PRP_intrinsic_tau < 0.0f || PRP_intrinsic_tau > 1.0f)
        input_error("PRP_intrinsic_tau must be finite and lie in [0, 1], got {}.", PRP_intrinsic_tau);
    if (!use_untangling) return;
    // Fields written without the checked writers (C++ callers) are caught here, before
    // anything of the frame changes.
    require_untangling_stiffness(stiffness_untangling);
    require_untangling_depth(untangling_response_depth);
    if (!use_untangling_ICM && !use_untangling_GIA) use_untangling_PRP = true;
    const int enabled = int(use_untangling_PRP) + int(use_untangling_ICM) + int(use_untangling_GIA);
    if (enabled >= 2)
        input_error("Invalid untangling configuration: multiple methods enabled (PRP={}, ICM={}, GIA={}). Only one "
                    "method may be enabled at a time.",
                    use_untangling_PRP, use_untangling_ICM, use_untangling_GIA);
    if ((use_untangling_ICM || use_untangling_GIA) && use_gpu_untangling)
        input_error("Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM={}, GIA={}).",
                    use_untangling_ICM, use_untangling_GIA);
}

void SceneParams::set_implicit_dt(float value) {
    if (!(value > 0.0f && value <= kMaxTimeStep))
        input_error("implicit_dt must be a positive finite number of seconds, at most {:g}, got {}.", kMaxTimeStep,
                    value);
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

void SceneParams::set_num_substep(int64_t value) { num_substep = checked_count("num_substep", value, 1); }

void SceneParams::set_nonlinear_iter_count(int64_t value) {
    nonlinear_iter_count = checked_count("nonlinear_iter_count", value, 0);
}

void SceneParams::set_pcg_iter_count(int64_t value) { pcg_iter_count = checked_count("pcg_iter_count", value, 0); }

void SceneParams::set_pcg_relative_tolerance(float value) {
    if (!(value >= kMinPcgRelativeTolerance && value < 1.0f))
        input_error("pcg_relative_tolerance must lie in [{:g}, 1), got {}.", kMinPcgRelativeTolerance, value);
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
    return *locked;
}

std::shared_ptr<SceneParams> lock_global_scene_params() { return g_scene_params_holder.lock(); }

void set_global_scene_params(const std::shared_ptr<SceneParams> &params) { g_scene_params_holder = params; }

}  // namespace tolv
