// Scene parameters: defaults, step-size bookkeeping, the untangling checks, the
// checked writers and the process-wide holder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/scene_params.h"
#include "log_capture.h"

using tolv::QuasiStaticInertiaMode;
using tolv::float3;
using tolv::SceneParams;
using tolv::testing::LogCapture;

namespace {

// One row of the defaults table. Both values are widened to double so that bool, 32-bit unsigned
// and float fields fit one type; that widening is exact, so the rows can be compared with plain
// equality.
struct DefaultRow {
    // Points at the string literal that the ROW macro makes from the field expression, so it needs
    // no owner and stays valid for the whole run.
    const char *field;
    double actual;
    double expected;
};

TEST(SceneParams, EveryDefault) {
    // Const on purpose for the calls at the end of the test: get_substep_dt and
    // get_bending_stiffness_scaling have to stay callable on a read-only record.
    const SceneParams p;
    // Expected values as the parameter tables give them (floats as 32-bit literals).
#define ROW(field, value) DefaultRow{#field, double(p.field), double(value)}
    // ROW pastes its first argument after "p.", which is why nested members such as gravity.x work
    // and why a renamed field stops the build. A field added to SceneParams is not picked up by
    // itself; it needs its own row. Keep the f suffix on fractional values: 0.1f widened to double
    // is not equal to 0.1, so a double literal would fail against a correct default.
    const std::vector<DefaultRow> rows = {
        ROW(prp_debug, false),
        ROW(use_gpu, true),
        ROW(fix_scene, false),
        ROW(use_energy_linesearch, true),
        ROW(use_ccd_linesearch, true),
        ROW(use_global_ccd, true),
        ROW(use_quasi_static_mode, false),
        ROW(use_static_mode, false),
        ROW(print_system_energy, false),
        ROW(print_pcg_info, true),
        ROW(print_collision_info, true),
        ROW(use_floor, true),
        ROW(use_self_collision, true),
        ROW(ignore_near_zero_dist_pairs, true),
        ROW(use_untangling, false),
        ROW(use_gpu_untangling, false),
        ROW(use_untangling_ICM, false),
        ROW(use_untangling_GIA, false),
        ROW(use_untangling_PRP, false),
        ROW(accumulate_ICM_correction, true),
        ROW(GIA_use_EF_response, true),
        ROW(PRP_direction_optimization_iterations, 0u),
        ROW(untangling_response_depth, 0.003f),
        ROW(untangling_process_contours_count, 256u),
        ROW(PRP_cpu_contour_batch_size, 32u),
        ROW(PRP_use_intrinsic_contour_side_candidates, true),
        ROW(PRP_intrinsic_tau, 0.25f),
        ROW(PRP_use_blended_intrinsic_coordinates, false),
        ROW(PRP_intrinsic_blend_weight, 0.5f),
        ROW(PRP_use_rest_geodesic_distance_for_intrinsic_candidates, true),
        ROW(PRP_use_deformed_boundary_distance_for_intrinsic_candidates, true),
        ROW(PRP_solid_interior_adjacency, true),
        ROW(PRP_solid_interior_adjacency_all_meshes, false),
        ROW(PRP_solid_interior_adjacency_normal_eps, 0.0001f),
        ROW(PRP_solid_interior_adjacency_dist_eps, 0.00001f),
        ROW(pcg_lm_adaptive, true),
        ROW(pcg_lm_escalation_factor, 0.1f),
        ROW(consistent_solve, false),
        ROW(output_per_frame, false),
        ROW(output_per_iteration, false),
        ROW(scene_id, 0u),
        ROW(load_state_frame, 0u),
        ROW(num_substep, 1u),
        ROW(nonlinear_iter_count, 50u),
        ROW(pcg_iter_count, 1000u),
        ROW(pcg_relative_tolerance, 1e-6f),
        ROW(current_frame, 0u),
        ROW(current_nonlinear_iter, 0u),
        ROW(current_pcg_it, 0u),
        ROW(current_substep, 0u),
        ROW(collect_iteration_debug, true),
        ROW(collision_detection_frequece, 1u),
        ROW(contact_energy_type, 1u),
        ROW(implicit_dt, 0.016666668f),
        ROW(explicit_dt, 0.0001f),
        ROW(dt, 0.016666668f),
        ROW(inv_dt, 59.999996f),
        ROW(inv_dt2, 3599.9995f),
        ROW(stiffness_bending_ui, 1.0f),
        ROW(stiffness_collision, 1e8f),
        ROW(stiffness_untangling, 1e8f),
        ROW(stiffness_dirichlet, 1e9f),
        ROW(damping_rate, 2.0f),
        ROW(d_hat, 0.001f),
        ROW(gravity.x, 0.0f),
        ROW(gravity.y, -9.8f),
        ROW(gravity.z, 0.0f),
        ROW(floor.x, 0.0f),
        ROW(floor.y, 0.0f),
        ROW(floor.z, 0.0f),
    };
#undef ROW
    // EXPECT_EQ does not stop the loop, so a single run reports each wrong default, labelled with
    // its field name.
    for (const auto &row : rows) EXPECT_EQ(row.actual, row.expected) << row.field;
    EXPECT_EQ(p.qs_inertia_mode, QuasiStaticInertiaMode::HessianOnly);
    EXPECT_TRUE(p.bool_stats.empty() && p.uint_stats.empty() && p.float_stats.empty());
    // The numeric values matter because the error text of set_qs_inertia_mode names them: Off is
    // 0, HessianOnly 1 and Full 2, which makes 3 the first value that the writer test expects to
    // be refused.
    EXPECT_EQ(uint32_t(QuasiStaticInertiaMode::Off), 0u);
    EXPECT_EQ(uint32_t(QuasiStaticInertiaMode::Full), 2u);
    // The defaults are not 60 and 3600: inv_dt is the rounded reciprocal.
    EXPECT_NE(p.inv_dt, 60.0f);
    // With the default of one substep the division changes nothing, so the result equals
    // implicit_dt exactly.
    EXPECT_EQ(p.get_substep_dt(), 0.016666668f);
    EXPECT_EQ(p.get_bending_stiffness_scaling(), 1.0f);
}

TEST(SceneParams, StepSizeBookkeeping) {
    SceneParams p;
    // update_dt keeps dt, inv_dt and inv_dt2 in step with each other. It leaves implicit_dt alone,
    // and get_substep_dt works from implicit_dt, so that getter still gives 0.016666668 after this
    // call.
    p.update_dt(0.01f);
    EXPECT_EQ(p.dt, 0.01f);
    EXPECT_EQ(p.inv_dt, 1.0f / 0.01f);
    // The expected value squares the already rounded reciprocal. Computing 1 / (dt * dt) instead
    // rounds in other places and may differ in the last bit, which the exact comparison would
    // report.
    EXPECT_EQ(p.inv_dt2, (1.0f / 0.01f) * (1.0f / 0.01f));
    EXPECT_NEAR(p.inv_dt, 100.0f, 1e-4f);
    EXPECT_EQ(p.implicit_dt, 0.016666668f);  // untouched by update_dt
    EXPECT_EQ(p.get_substep_dt(), 0.016666668f);

    // 0.5 is a power of two, so 2 and 4 come out with no rounding. The second call also shows that
    // the derived values are replaced, not built up from the earlier 0.01.
    p.update_dt(0.5f);
    EXPECT_EQ(p.inv_dt, 2.0f);
    EXPECT_EQ(p.inv_dt2, 4.0f);

    // Four substeps make the division visible: 0.01 / 4 gives 0.0025. dt is still 0.5 from the
    // call above, so a getter that used dt would return 0.125 and fail.
    p.implicit_dt = 0.01f;
    p.num_substep = 4;
    EXPECT_EQ(p.get_substep_dt(), 0.01f / 4.0f);
    p.stiffness_bending_ui = 3.5f;
    EXPECT_EQ(p.get_bending_stiffness_scaling(), 3.5f);
}

// One configuration for validate_untangling_config. The setup edits a default record, the error is
// the whole expected message, and the name labels failures through SCOPED_TRACE.
struct UntanglingCase {
    const char *name;
    // std::function lets lambdas that capture nan or inf share one vector with those that capture
    // nothing.
    std::function<void(SceneParams &)> setup;
    std::string error;  // empty: passes
    // Expected use_untangling_PRP after the check, which may itself write the flag: with
    // untangling on and no method selected it turns PRP on. It is compared after refused
    // configurations too.
    bool prp_after;
};

TEST(SceneParams, ValidateUntanglingConfig) {
    // NaN makes ordered comparisons false, so a check written as "refuse if value <= 0" would let
    // it through. The nan cases below catch such a rewrite.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows fix which rules depend on use_untangling. The method, strength and tolerance rules
    // apply only when it is on, while the tau and deformed boundary rules apply even when it is
    // off. In the strength rows no method is chosen and PRP stays false after the error, so a
    // refused record must not come back with PRP switched on.
    const std::vector<UntanglingCase> cases = {
        {"defaults, untangling off", [](SceneParams &) {}, "", false},
        {"on, no method: PRP chosen", [](SceneParams &p) { p.use_untangling = true; }, "", true},
        {"on, ICM only", [](SceneParams &p) { p.use_untangling = p.use_untangling_ICM = true; }, "", false},
        {"on, GIA only", [](SceneParams &p) { p.use_untangling = p.use_untangling_GIA = true; }, "", false},
        {"on, PRP on gpu",
         [](SceneParams &p) { p.use_untangling = p.use_untangling_PRP = p.use_gpu_untangling = true; }, "", true},
        {"ICM and PRP",
         [](SceneParams &p) { p.use_untangling = p.use_untangling_ICM = p.use_untangling_PRP = true; },
         "Invalid untangling configuration: multiple methods enabled (PRP=true, ICM=true, GIA=false). Only one "
         "method may be enabled at a time.",
         true},
        {"ICM and GIA",
         [](SceneParams &p) { p.use_untangling = p.use_untangling_ICM = p.use_untangling_GIA = true; },
         "Invalid untangling configuration: multiple methods enabled (PRP=false, ICM=true, GIA=true). Only one "
         "method may be enabled at a time.",
         false},
        {"GIA on gpu",
         [](SceneParams &p) { p.use_untangling = p.use_untangling_GIA = p.use_gpu_untangling = true; },
         "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=false, GIA=true).",
         false},
        // Untangling strengths written directly (the checked writers refuse them earlier).
        {"stiffness 0", [](SceneParams &p) { p.use_untangling = true, p.stiffness_untangling = 0.0f; },
         "stiffness_untangling must be a positive finite number, got 0.", false},
        {"stiffness -1e8", [](SceneParams &p) { p.use_untangling = true, p.stiffness_untangling = -1e8f; },
         "stiffness_untangling must be a positive finite number, got -100000000.", false},
        {"stiffness inf", [inf = std::numeric_limits<float>::infinity()](SceneParams &p) {
             // Infinity is greater than zero, so a test for a positive value alone would accept
             // it. This row needs the finite test as well.
             p.use_untangling = true, p.stiffness_untangling = inf;
         },
         "stiffness_untangling must be a positive finite number, got inf.", false},
        {"depth -0.01", [](SceneParams &p) { p.use_untangling = true, p.untangling_response_depth = -0.01f; },
         "untangling_response_depth must be a positive finite distance, got -0.01.", false},
        {"depth nan", [nan](SceneParams &p) { p.use_untangling = true, p.untangling_response_depth = nan; },
         "untangling_response_depth must be a positive finite distance, got nan.", false},
        // A depth of 0 asks for no separation: the crossings stay.
        {"depth 0", [](SceneParams &p) { p.use_untangling = true, p.untangling_response_depth = 0.0f; },
         "untangling_response_depth must be a positive finite distance, got 0.", false},
        {"depth 1e-6", [](SceneParams &p) { p.use_untangling = true, p.untangling_response_depth = 1e-6f; }, "", true},
        {"blend weight nan", [nan](SceneParams &p) { p.use_untangling = true, p.PRP_intrinsic_blend_weight = nan; },
         "PRP_intrinsic_blend_weight must be a finite number (it is clamped to [0, 1]), got nan.", false},
        {"blend weight -inf",
         [inf = std::numeric_limits<float>::infinity()](SceneParams &p) {
             // Clamping would quietly turn -inf into 0, so the finite test has to look at the raw
             // value. A finite value outside the range, such as 7 in the next row, is accepted.
             p.use_untangling = true, p.PRP_intrinsic_blend_weight = -inf;
         },
         "PRP_intrinsic_blend_weight must be a finite number (it is clamped to [0, 1]), got -inf.", false},
        {"blend weight 7 (clamped)", [](SceneParams &p) { p.use_untangling = true, p.PRP_intrinsic_blend_weight = 7.0f; },
         "", true},
        {"normal eps -1e-4",
         [](SceneParams &p) { p.use_untangling = true, p.PRP_solid_interior_adjacency_normal_eps = -1e-4f; },
         "PRP_solid_interior_adjacency_normal_eps must be finite and not negative, got -0.0001.", false},
        {"dist eps nan", [nan](SceneParams &p) { p.use_untangling = true, p.PRP_solid_interior_adjacency_dist_eps = nan; },
         "PRP_solid_interior_adjacency_dist_eps must be finite and not negative, got nan.", false},
        {"tolerances 0", [](SceneParams &p) {
             // Zero is a legal tolerance here, unlike the stiffness and the response depth, where
             // zero is refused. Validation then goes on to choose PRP, hence the true at the end
             // of the row.
             p.use_untangling = true, p.PRP_solid_interior_adjacency_normal_eps = 0.0f;
             p.PRP_solid_interior_adjacency_dist_eps = 0.0f;
         }, "", true},
        {"bad strengths with untangling off",
         [](SceneParams &p) { p.stiffness_untangling = 0.0f, p.untangling_response_depth = -1.0f; }, "", false},
        {"tau 1.5 with untangling off", [](SceneParams &p) { p.PRP_intrinsic_tau = 1.5f; },
         "PRP_intrinsic_tau must be finite and lie in [0, 1], got 1.5.", false},
        {"tau NaN", [nan](SceneParams &p) { p.PRP_intrinsic_tau = nan; },
         "PRP_intrinsic_tau must be finite and lie in [0, 1], got nan.", false},
        {"tau -0.25", [](SceneParams &p) { p.PRP_intrinsic_tau = -0.25f; },
         "PRP_intrinsic_tau must be finite and lie in [0, 1], got -0.25.", false},
        {"tau 0", [](SceneParams &p) { p.PRP_intrinsic_tau = 0.0f; }, "", false},
        {"tau 1", [](SceneParams &p) { p.PRP_intrinsic_tau = 1.0f; }, "", false},
        {"deformed boundary without intrinsic candidates",
         [](SceneParams &p) { p.PRP_use_intrinsic_contour_side_candidates = false; },
         "Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.", false},
        {"rule 1 wins over rule 2",
         [](SceneParams &p) {
             // Breaks two rules at once: the candidates are off while the deformed boundary option
             // is still on by default, and tau is 2, above its limit of 1. Only the boundary
             // message may appear, which fixes the order of the two checks.
             p.PRP_use_intrinsic_contour_side_candidates = false;
             p.PRP_intrinsic_tau = 2.0f;
         },
         "Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.", false},
        {"neither option: fine",
         [](SceneParams &p) {
             // The deformed boundary option defaults to true, so it must be switched off together
             // with the candidates it depends on; switching off the candidates alone is the
             // refused case above.
             p.PRP_use_intrinsic_contour_side_candidates = false;
             p.PRP_use_deformed_boundary_distance_for_intrinsic_candidates = false;
         },
         "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SceneParams p;
        c.setup(p);
        // A new capture for each case, opened before the check, so that the log lines examined
        // below come from this configuration.
        LogCapture log;
        if (c.error.empty()) {
            EXPECT_NO_THROW(p.validate_untangling_config());
            // Only the error level is examined, so a message at another level does not fail a
            // passing case.
            EXPECT_TRUE(log.at(spdlog::level::err).empty());
        } else {
            // Written out by hand rather than with EXPECT_THROW because the message text has to be
            // compared as well as the type.
            try {
                p.validate_untangling_config();
                // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets
                // the log and flag checks below still run.
                ADD_FAILURE() << "expected an error";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(e.what(), c.error);
            }
            // A refusal is reported twice with the same text, once in the exception and once in
            // the error log. Changing only one of them breaks this test.
            EXPECT_TRUE(log.has(spdlog::level::err, c.error));
        }
        // Runs after both outcomes. "ICM and PRP" ends true because its setup set the flag, and
        // "stiffness 0" ends false because the record was refused.
        EXPECT_EQ(p.use_untangling_PRP, c.prp_after);
    }
}

TEST(SceneParams, CheckedWritersRefuseStepBreakingValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A refused call and its full message. There is no field for the resulting state because a
    // refused write must leave the record as it was.
    struct Case {
        const char *name;
        std::function<void(SceneParams &)> write;
        std::string error;
    };
    // The count cases need setters that take a signed type wider than 32 bits. If the value were
    // narrowed first, -1 would arrive as 4294967295 and pass, and 4294967296 would arrive as 0 and
    // be reported with the wrong number. The lower limits differ: nonlinear_iter_count may be 0,
    // while the pcg, substep and batch counts start at 1.
    const std::vector<Case> refused = {
        {"dt 0", [](SceneParams &p) { p.set_implicit_dt(0.0f); },
         "implicit_dt must be a positive finite number of seconds, at most 1000, got 0."},
        {"dt -0.01", [](SceneParams &p) { p.set_implicit_dt(-0.01f); },
         "implicit_dt must be a positive finite number of seconds, at most 1000, got -0.01."},
        {"dt inf", [inf](SceneParams &p) { p.set_implicit_dt(inf); },
         "implicit_dt must be a positive finite number of seconds, at most 1000, got inf."},
        {"dt nan", [nan](SceneParams &p) { p.set_implicit_dt(nan); },
         "implicit_dt must be a positive finite number of seconds, at most 1000, got nan."},
        {"dt 1e38", [](SceneParams &p) { p.set_implicit_dt(1e38f); },
         "implicit_dt must be a positive finite number of seconds, at most 1000, got 1e+38."},
        {"substeps 0", [](SceneParams &p) { p.set_num_substep(0); },
         "num_substep must lie in [1, 4294967295], got 0."},
        {"newton -1", [](SceneParams &p) { p.set_nonlinear_iter_count(-1); },
         "nonlinear_iter_count must lie in [0, 4294967295], got -1."},
        {"pcg -1", [](SceneParams &p) { p.set_pcg_iter_count(-1); },
         "pcg_iter_count must lie in [1, 4294967295], got -1."},
        {"pcg 0", [](SceneParams &p) { p.set_pcg_iter_count(0); },
         "pcg_iter_count must lie in [1, 4294967295], got 0."},
        {"pcg 2^32", [](SceneParams &p) { p.set_pcg_iter_count(4294967296ll); },
         "pcg_iter_count must lie in [1, 4294967295], got 4294967296."},
        {"pcg tolerance 0", [](SceneParams &p) { p.set_pcg_relative_tolerance(0.0f); },
         "pcg_relative_tolerance must lie in [1e-07, 1), got 0."},
        {"pcg tolerance 1", [](SceneParams &p) { p.set_pcg_relative_tolerance(1.0f); },
         "pcg_relative_tolerance must lie in [1e-07, 1), got 1."},
        {"pcg tolerance nan", [nan](SceneParams &p) { p.set_pcg_relative_tolerance(nan); },
         "pcg_relative_tolerance must lie in [1e-07, 1), got nan."},
        {"batch 0", [](SceneParams &p) { p.set_PRP_cpu_contour_batch_size(0); },
         "PRP_cpu_contour_batch_size must lie in [1, 4294967295], got 0."},
        {"untangling stiffness 0", [](SceneParams &p) { p.set_stiffness_untangling(0.0f); },
         "stiffness_untangling must be a positive finite number, got 0."},
        {"untangling stiffness -1e8", [](SceneParams &p) { p.set_stiffness_untangling(-1e8f); },
         "stiffness_untangling must be a positive finite number, got -100000000."},
        {"untangling stiffness nan", [nan](SceneParams &p) { p.set_stiffness_untangling(nan); },
         "stiffness_untangling must be a positive finite number, got nan."},
        {"response depth -0.01", [](SceneParams &p) { p.set_untangling_response_depth(-0.01f); },
         "untangling_response_depth must be a positive finite distance, got -0.01."},
        {"response depth inf", [inf](SceneParams &p) { p.set_untangling_response_depth(inf); },
         "untangling_response_depth must be a positive finite distance, got inf."},
        {"response depth 0", [](SceneParams &p) { p.set_untangling_response_depth(0.0f); },
         "untangling_response_depth must be a positive finite distance, got 0."},
        {"blend weight nan", [nan](SceneParams &p) { p.set_PRP_intrinsic_blend_weight(nan); },
         "PRP_intrinsic_blend_weight must be a finite number (it is clamped to [0, 1]), got nan."},
        {"normal eps inf", [inf](SceneParams &p) { p.set_PRP_solid_interior_adjacency_normal_eps(inf); },
         "PRP_solid_interior_adjacency_normal_eps must be finite and not negative, got inf."},
        {"dist eps -1", [](SceneParams &p) { p.set_PRP_solid_interior_adjacency_dist_eps(-1.0f); },
         "PRP_solid_interior_adjacency_dist_eps must be finite and not negative, got -1."},
        {"gravity 1.0001e9", [](SceneParams &p) { p.set_gravity(float3(0.0f, -1.0001e9f, 0.0f)); },
         "gravity must be finite with components of at most 1e+09 in size, got (0, -1000100000, 0)."},
        {"floor nan", [nan](SceneParams &p) { p.set_floor(float3(0.0f, nan, 0.0f)); },
         "floor must be finite with components of at most 1e+09 in size, got (0, nan, 0)."},
        {"damping -1", [](SceneParams &p) { p.set_damping_rate(-1.0f); },
         "damping_rate must be finite and not negative, got -1."},
        {"damping nan", [nan](SceneParams &p) { p.set_damping_rate(nan); },
         "damping_rate must be finite and not negative, got nan."},
        {"escalation factor -1", [](SceneParams &p) { p.set_pcg_lm_escalation_factor(-1.0f); },
         "pcg_lm_escalation_factor must be finite and not negative, got -1."},
        {"escalation factor nan", [nan](SceneParams &p) { p.set_pcg_lm_escalation_factor(nan); },
         "pcg_lm_escalation_factor must be finite and not negative, got nan."},
        {"collision stiffness -1", [](SceneParams &p) { p.set_stiffness_collision(-1.0f); },
         "stiffness_collision must be positive and finite, got -1."},
        {"collision stiffness 0", [](SceneParams &p) { p.set_stiffness_collision(0.0f); },
         "stiffness_collision must be positive and finite, got 0."},
        {"bending scale -100", [](SceneParams &p) { p.set_stiffness_bending_ui(-100.0f); },
         "stiffness_bending_ui must be finite and not negative, got -100."},
        {"bending scale nan", [nan](SceneParams &p) { p.set_stiffness_bending_ui(nan); },
         "stiffness_bending_ui must be finite and not negative, got nan."},
        {"bending scale inf", [inf](SceneParams &p) { p.set_stiffness_bending_ui(inf); },
         "stiffness_bending_ui must be finite and not negative, got inf."},
        {"contact energy type 2", [](SceneParams &p) { p.set_contact_energy_type(2); },
         "contact_energy_type must be 0 (quadratic penalty) or 1 (logarithmic barrier), got 2."},
        {"quasi-static inertia mode 3", [](SceneParams &p) { p.set_qs_inertia_mode(tolv::QuasiStaticInertiaMode(3)); },
         "qs_inertia_mode must be Off (0), HessianOnly (1) or Full (2), got 3."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        SceneParams p;
        // Copied before the write so that the comparisons below do not depend on the default
        // values themselves.
        const SceneParams before = p;
        LogCapture log;
        try {
            c.write(p);
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_TRUE(log.has(spdlog::level::err, c.error));
        // These comparisons run after each case, whichever setter was called, so a setter that
        // stores before it checks, or writes to a neighbouring field, is noticed. A NaN stored by
        // mistake also fails, since NaN is not equal to the old value. A new checked field needs
        // its own line here.
        EXPECT_EQ(p.implicit_dt, before.implicit_dt);
        EXPECT_EQ(p.num_substep, before.num_substep);
        EXPECT_EQ(p.nonlinear_iter_count, before.nonlinear_iter_count);
        EXPECT_EQ(p.pcg_iter_count, before.pcg_iter_count);
        EXPECT_EQ(p.PRP_cpu_contour_batch_size, before.PRP_cpu_contour_batch_size);
        EXPECT_EQ(p.stiffness_untangling, before.stiffness_untangling);
        EXPECT_EQ(p.untangling_response_depth, before.untangling_response_depth);
        EXPECT_EQ(p.PRP_intrinsic_blend_weight, before.PRP_intrinsic_blend_weight);
        EXPECT_EQ(p.PRP_solid_interior_adjacency_normal_eps, before.PRP_solid_interior_adjacency_normal_eps);
        EXPECT_EQ(p.PRP_solid_interior_adjacency_dist_eps, before.PRP_solid_interior_adjacency_dist_eps);
        EXPECT_EQ(p.gravity, before.gravity);
        EXPECT_EQ(p.floor, before.floor);
        EXPECT_EQ(p.damping_rate, before.damping_rate);
        EXPECT_EQ(p.pcg_lm_escalation_factor, before.pcg_lm_escalation_factor);
        EXPECT_EQ(p.stiffness_collision, before.stiffness_collision);
        EXPECT_EQ(p.stiffness_bending_ui, before.stiffness_bending_ui);
        EXPECT_EQ(p.contact_energy_type, before.contact_energy_type);
        EXPECT_EQ(p.qs_inertia_mode, before.qs_inertia_mode);
    }

    // The accepted side, with several values at the edge of their range: 0 nonlinear iterations, a
    // batch of 1, and 4294967295 pcg iterations, the largest value that fits the field.
    SceneParams p;
    p.set_implicit_dt(0.005f);
    p.set_num_substep(4);
    p.set_nonlinear_iter_count(0);
    p.set_pcg_iter_count(4294967295ll);
    p.set_PRP_cpu_contour_batch_size(1);
    p.set_stiffness_untangling(2e7f);
    p.set_untangling_response_depth(1e-6f);
    EXPECT_EQ(p.implicit_dt, 0.005f);
    EXPECT_EQ(p.num_substep, 4u);
    EXPECT_EQ(p.nonlinear_iter_count, 0u);
    EXPECT_EQ(p.pcg_iter_count, 4294967295u);
    EXPECT_EQ(p.PRP_cpu_contour_batch_size, 1u);
    EXPECT_EQ(p.stiffness_untangling, 2e7f);
    EXPECT_EQ(p.untangling_response_depth, 1e-6f);
    // The getter sees both written values: 0.005 / 4 gives 0.00125.
    EXPECT_EQ(p.get_substep_dt(), 0.005f / 4.0f);
    EXPECT_EQ(p.dt, 0.016666668f);  // the checked writer touches implicit_dt only
}

// Fields written directly (C++ callers) are refused by the check that init_solver and
// every frame run, under the writers' rules and messages; values at the limits pass.
TEST(SceneParams, StepCheckRefusesWhatTheWritersRefuse) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each pair holds a direct field write and the beginning of the expected message. The exact
    // wording of several of these messages is already pinned by the writer test, so a prefix is
    // enough to tell which rule fired.
    const std::vector<std::pair<std::function<void(SceneParams &)>, std::string>> cases = {
        {[](SceneParams &p) { p.gravity.x = 2e9f; }, "gravity must be finite with components of at most"},
        {[nan](SceneParams &p) { p.floor.y = nan; }, "floor must be finite with components of at most"},
        {[](SceneParams &p) { p.implicit_dt = 0.0f; }, "implicit_dt must be a positive finite number"},
        {[](SceneParams &p) { p.damping_rate = -1.0f; }, "damping_rate must be finite and not negative, got -1."},
        {[](SceneParams &p) { p.contact_energy_type = 2; }, "contact_energy_type must be 0 (quadratic penalty)"},
        {[](SceneParams &p) { p.stiffness_collision = -1.0f; }, "stiffness_collision must be positive and finite"},
        {[](SceneParams &p) { p.stiffness_bending_ui = -100.0f; }, "stiffness_bending_ui must be finite and not"},
        {[](SceneParams &p) { p.pcg_iter_count = 0; }, "pcg_iter_count must lie in [1, 4294967295], got 0."},
        {[](SceneParams &p) { p.pcg_lm_escalation_factor = -0.1f; }, "pcg_lm_escalation_factor must be finite and"},
        {[](SceneParams &p) { p.qs_inertia_mode = tolv::QuasiStaticInertiaMode(7); }, "qs_inertia_mode must be Off (0)"},
    };
    for (const auto &[write, error] : cases) {
        SCOPED_TRACE(error);
        SceneParams p;
        // A plain assignment checks nothing, so the bad value is now in the record and only
        // require_step_parameters can refuse it.
        write(p);
        LogCapture log;
        try {
            p.require_step_parameters();
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error &e) {
            // rfind with start position 0 can match only at the beginning, so a result of 0 means
            // that the message starts with the expected text. The full message is printed if it
            // does not.
            EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
        }
    }
    SceneParams p;
    // Both signs of the limit are tried, and 1e9 itself is allowed. The zeros below are legal for
    // bending, damping and the escalation factor; stiffness_collision keeps its default because
    // zero is refused there.
    p.gravity = float3(-1e9f, 1e9f, 0.0f);
    p.stiffness_bending_ui = 0.0f;
    p.damping_rate = 0.0f;
    p.contact_energy_type = 0;
    p.pcg_iter_count = 1;
    p.pcg_lm_escalation_factor = 0.0f;
    EXPECT_NO_THROW(p.require_step_parameters());
}

// Follows the shared record through publishing, sharing and expiry. It needs a process in which no
// other SceneParams is published and alive at the start, or the first expect_missing fails; it
// leaves the holder empty again at the end.
TEST(SceneParams, HolderLifetime) {
    const std::string missing = "SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.";
    // The empty state has two faces: get_scene_params logs and throws, whereas
    // lock_global_scene_params returns null, so a caller can test for a record without handling an
    // exception. Used before publishing and after each expiry.
    auto expect_missing = [&] {
        LogCapture log;
        try {
            tolv::get_scene_params();
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), missing);
        }
        EXPECT_TRUE(log.has(spdlog::level::err, missing));
        EXPECT_EQ(tolv::lock_global_scene_params(), nullptr);
    };
    expect_missing();

    // The first owner creates and publishes; a second one shares the same record.
    auto first = std::make_shared<SceneParams>();
    tolv::set_global_scene_params(first);
    auto second = tolv::lock_global_scene_params();
    // ASSERT rather than EXPECT because the next line dereferences second; a null pointer must end
    // the test here.
    ASSERT_EQ(second, first);
    second->implicit_dt = 0.02f;
    EXPECT_EQ(tolv::get_scene_params().implicit_dt, 0.02f);
    // Compares addresses to show that the getter hands out the published object itself and not a
    // copy with equal values.
    EXPECT_EQ(&tolv::get_scene_params(), first.get());

    // The holder alone keeps nothing alive.
    first.reset();
    // The first owner is gone but second still holds the record, so the 0.02 written earlier is
    // still readable.
    EXPECT_EQ(tolv::get_scene_params().implicit_dt, 0.02f);
    // Drops the last owner. The record is destroyed, and the holder must report it as missing
    // instead of returning a dangling reference.
    second.reset();
    expect_missing();

    auto fresh = std::make_shared<SceneParams>();
    // An expired holder can be filled again. Reading the default 0.016666668 rather than 0.02
    // shows that nothing of the old record carries over.
    tolv::set_global_scene_params(fresh);
    EXPECT_EQ(tolv::get_scene_params().implicit_dt, 0.016666668f);
    fresh.reset();
    expect_missing();
}

}  // namespace
