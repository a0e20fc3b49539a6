// Float3 and SceneParams.
#include <cstdio>
#include <tuple>
#include <utility>

#include "Application/scene_params.h"
#include "bindings/py_solver.h"

namespace tolv_py {

using tolv::float3;
using tolv::SceneParams;

namespace {

// Formats in two passes: the first snprintf call gets no buffer and only returns the length n, the
// second writes into a string of that size. For (1, 2.5, -3) the text is "Float3(1.000000,
// 2.500000, -3.000000)", so n is 37. With six decimals, a component smaller in size than about
// 5e-7 shows as zero although it is not.
std::string float3_repr(const float3 &v) {
    // printf's %f for each component; large values print all their integer digits.
    const int n = std::snprintf(nullptr, 0, "Float3(%f, %f, %f)", double(v.x), double(v.y), double(v.z));
    // One byte more than n, because snprintf counts its terminating null in the size it is given.
    // With exactly n bytes it would cut off the closing parenthesis.
    std::string text(size_t(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), "Float3(%f, %f, %f)", double(v.x), double(v.y), double(v.z));
    // Drops the terminating null again (38 back to 37 in the example above); otherwise it would
    // stay in the std::string and turn up as a last character in Python.
    text.resize(size_t(n));
    return text;
}

}  // namespace

// Builds both Python classes on the given module. SceneParams gets no constructor here, so scripts
// work on an instance handed to them from C++. A field is bound in one of three ways: plain
// read-write, which stores whatever converts to the field's type; read-only, which raises
// AttributeError on assignment; or a property whose setter calls the matching set_ method. A new
// field with a limited range belongs in the third group.
void register_scene_params(py::module_ &m) {
    // The setters take the object by reference and write one component in place. When a script got
    // the Float3 from a SceneParams field, such a write therefore lands in the scene itself and
    // not in a copy.
    py::class_<float3>(m, "Float3")
        .def(py::init([]() { return float3(0.0f, 0.0f, 0.0f); }))
        .def(py::init([](float x, float y, float z) { return float3(x, y, z); }))
        .def_property(
            "x", [](const float3 &v) { return v.x; }, [](float3 &v, float value) { v.x = value; })
        .def_property(
            "y", [](const float3 &v) { return v.y; }, [](float3 &v, float value) { v.y = value; })
        .def_property(
            "z", [](const float3 &v) { return v.z; }, [](float3 &v, float value) { v.z = value; })
        .def("__repr__", &float3_repr);

    // Writes through the checked setters reject values the step cannot run with (a time
    // step, gravity, floor, damping, contact or bending stiffness, contact energy type,
    // quasi-static inertia mode, iteration count, contour batch or untangling value out
    // of its range); the field keeps its value then. Unsigned fields refuse negative
    // values before the body runs.
    py::class_<SceneParams> c(m, "SceneParams");
    // The class is declared without dynamic attributes, so assigning to a misspelled name raises
    // AttributeError and does not quietly create a new attribute. The strings are what scripts
    // spell out: renaming a C++ member is harmless to them, changing its string is not.
    c.def("update_dt", &SceneParams::update_dt);
    c.def_readwrite("use_gpu", &SceneParams::use_gpu);
    c.def_readwrite("fix_scene", &SceneParams::fix_scene);
    c.def_readwrite("use_energy_linesearch", &SceneParams::use_energy_linesearch);
    c.def_readwrite("use_ccd_linesearch", &SceneParams::use_ccd_linesearch);
    c.def_readwrite("use_global_ccd", &SceneParams::use_global_ccd);
    c.def_readwrite("use_quasi_static_mode", &SceneParams::use_quasi_static_mode);
    c.def_readwrite("use_static_mode", &SceneParams::use_static_mode);
    // The enum's own Python type has to be registered before a script reads or assigns this
    // property, since the conversion looks it up at run time; otherwise the access raises
    // TypeError. The explicit reference return type matters as well: a plain auto return would
    // deduce a value and hand out a copy.
    c.def_property(
        "qs_inertia_mode", [](SceneParams &p) -> tolv::QuasiStaticInertiaMode & { return p.qs_inertia_mode; },
        [](SceneParams &p, tolv::QuasiStaticInertiaMode value) { p.set_qs_inertia_mode(value); },
        py::return_value_policy::reference_internal);
    c.def_readwrite("print_system_energy", &SceneParams::print_system_energy);
    c.def_readwrite("print_pcg_info", &SceneParams::print_pcg_info);
    c.def_readwrite("print_collision_info", &SceneParams::print_collision_info);
    c.def_readwrite("use_floor", &SceneParams::use_floor);
    c.def_readwrite("use_self_collision", &SceneParams::use_self_collision);
    c.def_readwrite("output_per_frame", &SceneParams::output_per_frame);
    c.def_readwrite("output_per_iteration", &SceneParams::output_per_iteration);
    c.def_readwrite("scene_id", &SceneParams::scene_id);
    c.def_readwrite("load_state_frame", &SceneParams::load_state_frame);
    c.def_readonly("num_substep", &SceneParams::num_substep);
    // The uint32_t parameter makes the binding refuse negative numbers and anything above
    // 4294967295. The value is then widened to int64_t, which holds the whole unsigned range, so
    // 4294967295 reaches the check as that number and not as -1.
    c.def_property(
        "nonlinear_iter_count", [](const SceneParams &p) { return p.nonlinear_iter_count; },
        [](SceneParams &p, uint32_t value) { p.set_nonlinear_iter_count(int64_t(value)); });
    c.def_property(
        "pcg_iter_count", [](const SceneParams &p) { return p.pcg_iter_count; },
        [](SceneParams &p, uint32_t value) { p.set_pcg_iter_count(int64_t(value)); });
    c.def_property(
        "pcg_relative_tolerance", [](const SceneParams &p) { return p.pcg_relative_tolerance; },
        [](SceneParams &p, float value) { p.set_pcg_relative_tolerance(value); });
    c.def_readwrite("current_frame", &SceneParams::current_frame);
    // This counter and the next two can only be read from Python, while current_frame above can
    // also be assigned.
    c.def_readonly("current_nonlinear_iter", &SceneParams::current_nonlinear_iter);
    c.def_readonly("current_pcg_it", &SceneParams::current_pcg_it);
    c.def_readonly("current_substep", &SceneParams::current_substep);
    c.def_readwrite("collision_detection_frequece", &SceneParams::collision_detection_frequece);
    c.def_property(
        "contact_energy_type", [](const SceneParams &p) { return p.contact_energy_type; },
        [](SceneParams &p, uint32_t value) { p.set_contact_energy_type(int64_t(value)); });
    c.def_property(
        "implicit_dt", [](const SceneParams &p) { return p.implicit_dt; },
        [](SceneParams &p, float value) { p.set_implicit_dt(value); });
    c.def_readwrite("explicit_dt", &SceneParams::explicit_dt);
    c.def_readonly("dt", &SceneParams::dt);
    // Vectors the step integrates with: a non-finite assignment is refused (a component
    // written in place is caught when a frame starts).
    using VectorSetter = void (SceneParams::*)(const float3 &);
    // Both tuples must have one and the same type for the braced list to deduce, and the
    // VectorSetter cast fixes the setter's signature for that. The lambdas capture member and
    // setter by value because they are called long after the loop has ended. The getter returns a
    // reference tied to the SceneParams object: p.gravity.y = 0 goes through the y setter of
    // Float3 and never calls set_gravity, whereas p.gravity = Float3(0, 0, 0) does.
    for (auto [name, member, setter] : {std::tuple{"floor", &SceneParams::floor, VectorSetter(&SceneParams::set_floor)},
                                        std::tuple{"gravity", &SceneParams::gravity, VectorSetter(&SceneParams::set_gravity)}})
        c.def_property(
            name, [member](SceneParams &p) -> float3 & { return p.*member; },
            [setter](SceneParams &p, const float3 &value) { (p.*setter)(value); },
            py::return_value_policy::reference_internal);
    c.def_property(
        "stiffness_bending_ui", [](const SceneParams &p) { return p.stiffness_bending_ui; },
        [](SceneParams &p, float value) { p.set_stiffness_bending_ui(value); });
    c.def_property(
        "stiffness_collision", [](const SceneParams &p) { return p.stiffness_collision; },
        [](SceneParams &p, float value) { p.set_stiffness_collision(value); });
    c.def_property(
        "stiffness_untangling", [](const SceneParams &p) { return p.stiffness_untangling; },
        [](SceneParams &p, float value) { p.set_stiffness_untangling(value); });
    // Stored as a single-precision float, like the other float fields bound this way: a script
    // that assigns 0.1 reads back 0.10000000149011612, so compare with a tolerance.
    c.def_readwrite("stiffness_dirichlet", &SceneParams::stiffness_dirichlet);
    c.def_property(
        "damping_rate", [](const SceneParams &p) { return p.damping_rate; },
        [](SceneParams &p, float value) { p.set_damping_rate(value); });
    c.def_readwrite("d_hat", &SceneParams::d_hat);
    // These flags are independent plain fields. Switching one method on does not switch another
    // off, so a script that changes method has to set each flag itself.
    c.def_readwrite("use_untangling", &SceneParams::use_untangling);
    c.def_readwrite("use_untangling_ICM", &SceneParams::use_untangling_ICM);
    c.def_readwrite("use_untangling_GIA", &SceneParams::use_untangling_GIA);
    c.def_readwrite("use_untangling_PRP", &SceneParams::use_untangling_PRP);
    c.def_readwrite("use_gpu_untangling", &SceneParams::use_gpu_untangling);
    c.def_readwrite("PRP_use_intrinsic_contour_side_candidates",
                    &SceneParams::PRP_use_intrinsic_contour_side_candidates);
    c.def_readwrite("PRP_use_rest_geodesic_distance_for_intrinsic_candidates",
                    &SceneParams::PRP_use_rest_geodesic_distance_for_intrinsic_candidates);
    c.def_readwrite("PRP_intrinsic_tau", &SceneParams::PRP_intrinsic_tau);
    c.def_readwrite("PRP_use_blended_intrinsic_coordinates", &SceneParams::PRP_use_blended_intrinsic_coordinates);
    c.def_property(
        "PRP_intrinsic_blend_weight", [](const SceneParams &p) { return p.PRP_intrinsic_blend_weight; },
        [](SceneParams &p, float value) { p.set_PRP_intrinsic_blend_weight(value); });
    c.def_readwrite("PRP_use_deformed_boundary_distance_for_intrinsic_candidates",
                    &SceneParams::PRP_use_deformed_boundary_distance_for_intrinsic_candidates);
    c.def_readwrite("PRP_direction_optimization_iterations", &SceneParams::PRP_direction_optimization_iterations);
    c.def_readwrite("accumulate_ICM_correction", &SceneParams::accumulate_ICM_correction);
    c.def_readwrite("GIA_use_EF_response", &SceneParams::GIA_use_EF_response);
    c.def_readwrite("ignore_near_zero_dist_pairs", &SceneParams::ignore_near_zero_dist_pairs);
    // Takes the same route as nonlinear_iter_count: unsigned at the binding, then widened to
    // int64_t for the check.
    c.def_property(
        "PRP_cpu_contour_batch_size", [](const SceneParams &p) { return p.PRP_cpu_contour_batch_size; },
        [](SceneParams &p, uint32_t value) { p.set_PRP_cpu_contour_batch_size(int64_t(value)); });
    c.def_readwrite("untangling_process_contours_count", &SceneParams::untangling_process_contours_count);
    c.def_property(
        "untangling_response_depth", [](const SceneParams &p) { return p.untangling_response_depth; },
        [](SceneParams &p, float value) { p.set_untangling_response_depth(value); });
    c.def_readwrite("pcg_lm_adaptive", &SceneParams::pcg_lm_adaptive);
    c.def_property(
        "pcg_lm_escalation_factor", [](const SceneParams &p) { return p.pcg_lm_escalation_factor; },
        [](SceneParams &p, float value) { p.set_pcg_lm_escalation_factor(value); });
    c.def_readwrite("consistent_solve", &SceneParams::consistent_solve);
    c.def_readwrite("collect_iteration_debug", &SceneParams::collect_iteration_debug);
    c.def_readwrite("prp_debug", &SceneParams::prp_debug);
    c.def_readwrite("PRP_solid_interior_adjacency", &SceneParams::PRP_solid_interior_adjacency);
    c.def_readwrite("PRP_solid_interior_adjacency_all_meshes", &SceneParams::PRP_solid_interior_adjacency_all_meshes);
    c.def_property(
        "PRP_solid_interior_adjacency_normal_eps", [](const SceneParams &p) { return p.PRP_solid_interior_adjacency_normal_eps; },
        [](SceneParams &p, float value) { p.set_PRP_solid_interior_adjacency_normal_eps(value); });
    c.def_property(
        "PRP_solid_interior_adjacency_dist_eps", [](const SceneParams &p) { return p.PRP_solid_interior_adjacency_dist_eps; },
        [](SceneParams &p, float value) { p.set_PRP_solid_interior_adjacency_dist_eps(value); });
    // Bound as methods and not as properties, so scripts need the parentheses; without them they
    // get the bound method object instead of a number.
    c.def("get_substep_dt", &SceneParams::get_substep_dt);
    c.def("get_bending_stiffness_scaling", &SceneParams::get_bending_stiffness_scaling);
}

}  // namespace tolv_py
