#pragma once
// The process-wide scene parameters: every switch, count, step size, stiffness and
// untangling option, the running step counters and three statistics maps. Solvers
// own the one record jointly; everything else reaches it through get_scene_params().
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Solver/Core/float_n.h"

namespace tolv {

// Largest coordinate (position, target, translation, floor) or acceleration the solver
// takes: products and squares of such values stay finite in single precision, so a
// frame can be computed. Larger inputs are refused where they are set.
inline constexpr float kMaxInputMagnitude = 1e9f;
// Longest time step: its square and the inertia weight mass / dt^2 stay representable.
inline constexpr float kMaxTimeStep = 1e3f;
// True when every component is finite and at most kMaxInputMagnitude in size.
inline bool within_input_range(const float3 &v) {
    return std::abs(v.x) <= kMaxInputMagnitude && std::abs(v.y) <= kMaxInputMagnitude &&
           std::abs(v.z) <= kMaxInputMagnitude;  // false for NaN
}

// Tightest relative residual a CG solve can be asked for: single precision reaches no further.
inline constexpr float kMinPcgRelativeTolerance = 1e-7f;

enum class QuasiStaticInertiaMode : uint32_t { Off = 0, HessianOnly = 1, Full = 2 };

struct SceneParams {
    bool prp_debug = false;
    std::unordered_map<std::string, bool> bool_stats;
    std::unordered_map<std::string, uint> uint_stats;
    std::unordered_map<std::string, float> float_stats;

    bool use_gpu = true;
    bool fix_scene = false;
    bool use_energy_linesearch = true;
    bool use_ccd_linesearch = true;
    bool use_global_ccd = true;
    bool use_quasi_static_mode = false;
    bool use_static_mode = false;
    QuasiStaticInertiaMode qs_inertia_mode = QuasiStaticInertiaMode::HessianOnly;
    bool print_system_energy = false;
    bool print_pcg_info = true;
    bool print_collision_info = true;
    bool use_floor = true;
    bool use_self_collision = true;

    // Untangling.
    bool ignore_near_zero_dist_pairs = true;
    bool use_untangling = false;
    bool use_gpu_untangling = false;
    bool use_untangling_ICM = false;
    bool use_untangling_GIA = false;
    bool use_untangling_PRP = false;
    bool accumulate_ICM_correction = true;
    bool GIA_use_EF_response = true;
    uint PRP_direction_optimization_iterations = 0;
    float untangling_response_depth = 0.003f;
    uint untangling_process_contours_count = 256;
    uint PRP_cpu_contour_batch_size = 32;
    bool PRP_use_intrinsic_contour_side_candidates = true;
    float PRP_intrinsic_tau = 0.25f;
    bool PRP_use_blended_intrinsic_coordinates = false;
    float PRP_intrinsic_blend_weight = 0.5f;
    bool PRP_use_rest_geodesic_distance_for_intrinsic_candidates = true;
    bool PRP_use_deformed_boundary_distance_for_intrinsic_candidates = true;
    bool PRP_solid_interior_adjacency = true;
    bool PRP_solid_interior_adjacency_all_meshes = false;
    float PRP_solid_interior_adjacency_normal_eps = 0.0001f;
    float PRP_solid_interior_adjacency_dist_eps = 0.00001f;

    bool pcg_lm_adaptive = true;
    float pcg_lm_escalation_factor = 0.1f;
    bool consistent_solve = false;
    bool output_per_frame = false;
    bool output_per_iteration = false;
    uint scene_id = 0;
    uint load_state_frame = 0;
    uint num_substep = 1;
    // At most this many Newton iterations per frame; a frame ends earlier on the small-step
    // test, which a normal frame meets in a few iterations. The cap is for frames that do
    // not converge: a frame cut short commits an iterate that has lost motion.
    uint nonlinear_iter_count = 50;
    // At most this many CG steps per linear solve. Each Newton direction is solved to a
    // relative residual that follows the Newton progress (PcgForcing), at least as tight
    // as pcg_relative_tolerance near the solution; the cap only stops solves that do not
    // get there.
    uint pcg_iter_count = 1000;
    float pcg_relative_tolerance = 1e-6f;
    uint current_frame = 0;
    uint current_nonlinear_iter = 0;
    uint current_pcg_it = 0;
    uint current_substep = 0;
    bool collect_iteration_debug = true;
    uint collision_detection_frequece = 1;
    uint contact_energy_type = 1;  // 0 quadratic penalty, 1 logarithmic barrier
    float implicit_dt = 1.0f / 60.0f;
    float explicit_dt = 0.0001f;
    float dt = 1.0f / 60.0f;
    float inv_dt = 1.0f / (1.0f / 60.0f);
    float inv_dt2 = (1.0f / (1.0f / 60.0f)) * (1.0f / (1.0f / 60.0f));
    float stiffness_bending_ui = 1.0f;  // scale on every cloth's bending stiffness; 0 turns bending off
    float stiffness_collision = 1e8f;
    float stiffness_untangling = 1e8f;
    float stiffness_dirichlet = 1e9f;
    float damping_rate = 2.0f;
    float d_hat = 0.001f;
    float3 gravity{0.0f, -9.8f, 0.0f};
    float3 floor{0.0f, 0.0f, 0.0f};

    // dt := x, inv_dt := 1/x, inv_dt2 := inv_dt * inv_dt. No check (nothing reads them).
    void update_dt(float x);
    // implicit_dt / num_substep.
    float get_substep_dt() const;
    float get_bending_stiffness_scaling() const { return stiffness_bending_ui; }
    // Checks the untangling options; switches PRP on when untangling is on and no
    // method is chosen. A violated rule: error log, then std::runtime_error.
    void validate_untangling_config();

    // Checked writers for the fields that the step divides by or loops over. Each
    // rejects a bad value (error log, std::runtime_error) and leaves the field as it was.
    // implicit_dt: positive and finite.
    void set_implicit_dt(float value);
    // num_substep: at least 1.
    void set_num_substep(int64_t value);
    // Iteration caps: nonlinear_iter_count 0 .. 4294967295, pcg_iter_count 1 ..
    // 4294967295 (negative values are refused, not wrapped).
    void set_nonlinear_iter_count(int64_t value);
    void set_pcg_iter_count(int64_t value);
    // pcg_relative_tolerance: in [1e-7, 1) (below, single precision cannot reach it).
    void set_pcg_relative_tolerance(float value);
    // PRP_cpu_contour_batch_size: at least 1.
    void set_PRP_cpu_contour_batch_size(int64_t value);
    // stiffness_untangling: positive and finite; untangling_response_depth: positive and
    // finite (a depth of 0 asks for no separation, a negative one drives the response
    // deeper into the other surface).
    void set_stiffness_untangling(float value);
    void set_untangling_response_depth(float value);
    // PRP_intrinsic_blend_weight: finite (a non-finite weight rejects every candidate);
    // the solid-interior tolerances: finite and not negative.
    void set_PRP_intrinsic_blend_weight(float value);
    void set_PRP_solid_interior_adjacency_normal_eps(float value);
    void set_PRP_solid_interior_adjacency_dist_eps(float value);
    // The fields a frame steps with, each under the rule that require_step_parameters
    // applies: gravity and floor within kMaxInputMagnitude, damping_rate finite and not
    // negative, stiffness_collision positive and finite, stiffness_bending_ui finite and
    // not negative (a scale of 0 switches cloth bending off), contact_energy_type 0 or
    // 1, pcg_iter_count at least 1 (a frame without conjugate gradient iterations never
    // moves).
    void set_gravity(const float3 &value);
    void set_floor(const float3 &value);
    void set_damping_rate(float value);
    void set_stiffness_collision(float value);
    void set_stiffness_bending_ui(float value);
    void set_contact_energy_type(int64_t value);
    // pcg_lm_escalation_factor: finite and not negative (the damping of the gated
    // re-solve, which the solver refuses otherwise in the middle of a frame).
    void set_pcg_lm_escalation_factor(float value);
    // qs_inertia_mode: one of Off, HessianOnly, Full (any other value would act as
    // HessianOnly without saying so).
    void set_qs_inertia_mode(QuasiStaticInertiaMode value);
    // Refuses the first field a frame cannot step with (same rules and messages as the
    // checked writers), for records written without them: at init_solver and at the
    // start of every frame.
    void require_step_parameters() const;
};

// Weak reference to the live record; the solvers hold the strong references.
extern std::weak_ptr<SceneParams> g_scene_params_holder;

// The live record. Without one: error log and std::runtime_error
// "SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.".
SceneParams &get_scene_params();
// A strong reference to the live record, or an empty one.
std::shared_ptr<SceneParams> lock_global_scene_params();
// Makes the holder refer to `params` (never keeps it alive by itself).
void set_global_scene_params(const std::shared_ptr<SceneParams> &params);

}  // namespace tolv
