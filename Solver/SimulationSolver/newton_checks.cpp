// Checks of what a frame step runs with: a device and kernels from the setup on that
// device, finite scene vectors, and no free vertex that the floor band would hold.
#include <cmath>
#include <string>

#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/SimulationSolver/newton_step_math.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

bool NewtonSolver::floor_band_binds() const {
    const SceneParams &p = *scene_params;
    return p.use_floor && (p.use_ccd_linesearch || p.contact_energy_type != 0);
}

std::string NewtonSolver::describe_vertex(uint global_vid) const {
    const MeshData<std::vector> &m = host_mesh_data;
    if (global_vid >= m.sa_vert_mesh_id.size() || global_vid >= m.sa_vert_local_id.size())
        return fmt::format("global vertex {}", global_vid);
    const uint registration_id = query_registration_id_from_sorted_index(m.sa_vert_mesh_id[global_vid]);
    const Initializer::WorldData *object = find_registered_world_data(registration_id);
    return fmt::format("vertex {} of object '{}' (registration id {})", m.sa_vert_local_id[global_vid],
                       object ? object->name : std::string("?"), registration_id);
}

uint NewtonSolver::find_free_vertex_in_floor_band(const std::vector<float3> &x, uint begin, uint end) const {
    const std::vector<uint> &fixed = host_mesh_data.sa_is_fixed;
    const std::vector<float> &offset = host_sim_data.vert_thickness;
    if (end > x.size()) nuvra::log_fatal("Floor band test of vertices [{}, {}) beyond the {} positions", begin, end, x.size());
    // Without laid-out mesh and contact data (records filled by hand) there is no band.
    if (end <= begin || end > fixed.size() || end > offset.size()) return kInvalidIndex;
    const float f = scene_params->floor.y;
    return parallel_block_reduce(
        end - begin, kInvalidIndex,
        [&](uint k) {
            const uint v = begin + k;
            return fixed[v] == 0 && newton::inside_floor_band(x[v].y, offset[v], f) ? v : kInvalidIndex;
        },
        [](uint a, uint b) { return a < b ? a : b; });
}

void NewtonSolver::require_outside_floor_band(const std::vector<float3> &x, uint begin, uint end,
                                              std::string_view when) const {
    if (!floor_band_binds()) return;
    const uint v = find_free_vertex_in_floor_band(x, begin, end);
    if (v == kInvalidIndex) return;
    nuvra::log_error_and_throw(
        "{}: {} starts inside the floor band (height {} is not above floor {} + contact offset {}); the floor would "
        "hold it in place. Move it above the band or lower the floor.",
        when, describe_vertex(v), x[v].y, scene_params->floor.y, host_sim_data.vert_thickness[v]);
}

void NewtonSolver::require_usable_rest_transforms() const {
    auto finite = [](const float3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); };
    for (const Initializer::WorldData &o : registered_world_data)
        if (!finite(o.translation) || !finite(o.rotation) || !finite(o.scale) || o.scale.x == 0.0f ||
            o.scale.y == 0.0f || o.scale.z == 0.0f || !within_input_range(o.translation) ||
            !within_input_range(o.rotation) || !within_input_range(o.scale))
            nuvra::log_error_and_throw("Object '{}' (registration id {}) has an unusable rest transform: translation "
                                       "{}, rotation {}, scale {} (all finite, no zero scale, components of at most "
                                       "{:g} in size).",
                                       o.name, o.registration_id, o.translation, o.rotation, o.scale,
                                       kMaxInputMagnitude);
}

void NewtonSolver::require_frame_inputs() const {
    const DeviceResources &res = device_resources;
    if (!res.device_initialized || !res.active_device || !res.active_stream)
        nuvra::log_error_and_throw("Device not initialized. Call init_device() or set_device() and then init_solver() "
                                   "before stepping.");
    if (!setup_device_current)
        nuvra::log_error_and_throw("The device was released after init_solver(): call init_solver() again before "
                                   "stepping.");
    const SceneParams &p = *scene_params;
    for (const auto &[name, value] : {std::pair{"gravity", p.gravity}, std::pair{"floor", p.floor}})
        if (!within_input_range(value))
            nuvra::log_error_and_throw("{} must be finite with components of at most {:g} in size, got {}", name,
                                       kMaxInputMagnitude, value);
    if (!(p.implicit_dt > 0.0f && p.implicit_dt <= kMaxTimeStep))
        nuvra::log_error_and_throw("implicit_dt must be a positive finite number of seconds, at most {:g}, got {}",
                                   kMaxTimeStep, p.implicit_dt);
    require_outside_floor_band(host_sim_data.x, 0, uint(host_sim_data.x.size()), "Cannot step");
    require_step_parameters();
}

void NewtonSolver::require_step_parameters() const {
    const SceneParams &p = *scene_params;
    // Each of these steps silently wrong (no pair contact, no motion, non-finite velocities)
    // rather than failing, so they are refused before anything of the frame changes.
    if (!(std::isfinite(p.damping_rate) && p.damping_rate >= 0.0f))
        nuvra::log_error_and_throw("damping_rate must be finite and not negative, got {}", p.damping_rate);
    if (p.contact_energy_type > 1)
        nuvra::log_error_and_throw("contact_energy_type must be 0 (quadratic penalty) or 1 (logarithmic barrier), got {}",
                                   p.contact_energy_type);
    if (!(std::isfinite(p.stiffness_collision) && p.stiffness_collision > 0.0f))
        nuvra::log_error_and_throw("stiffness_collision must be positive and finite, got {}", p.stiffness_collision);
    if (p.pcg_iter_count == 0) nuvra::log_error_and_throw("pcg_iter_count must be at least 1, got 0");
    if (!(p.pcg_relative_tolerance >= kMinPcgRelativeTolerance && p.pcg_relative_tolerance < 1.0f))
        nuvra::log_error_and_throw("pcg_relative_tolerance must lie in [{:g}, 1), got {}", kMinPcgRelativeTolerance,
                                   p.pcg_relative_tolerance);
}

void NewtonSolver::require_finite_frame_state() const {
    const SimulationData<std::vector> &d = host_sim_data;
    auto first_bad = [](const std::vector<float3> &v) {
        return parallel_block_reduce(
            uint(v.size()), kInvalidIndex,
            [&](uint i) {
                return std::isfinite(v[i].x) && std::isfinite(v[i].y) && std::isfinite(v[i].z) ? kInvalidIndex : i;
            },
            [](uint a, uint b) { return std::min(a, b); });
    };
    for (const auto &[values, what] : {std::pair{&d.x_iter, "position"}, std::pair{&d.v_iter, "velocity"}})
        if (const uint v = first_bad(*values); v != kInvalidIndex)
            nuvra::log_error_and_throw("Frame {} ended with a non-finite {} at {} (damping_rate = {}); the frame is not "
                                       "committed",
                                       scene_params->current_frame, what, describe_vertex(v), scene_params->damping_rate);
    for (const auto &[values, what] : {std::pair{&d.q_iter, "position"}, std::pair{&d.q_v_iter, "velocity"}})
        if (const uint k = first_bad(*values); k != kInvalidIndex)
            nuvra::log_error_and_throw("Frame {} ended with a non-finite {} of degree of freedom {} (damping_rate = {}); "
                                       "the frame is not committed",
                                       scene_params->current_frame, what, k, scene_params->damping_rate);
}

void NewtonSolver::require_no_vertex_held_by_floor() const {
    if (!scene_params->use_floor || !scene_params->use_ccd_linesearch) return;
    const SimulationData<std::vector> &d = host_sim_data;
    const std::vector<uint> &fixed = host_mesh_data.sa_is_fixed;
    const uint n = uint(d.x_iter_start.size());
    if (d.x_direction.size() < n || d.vert_thickness.size() < n || fixed.size() < n)
        nuvra::log_fatal("Floor hold test: vertex arrays shorter than the {} vertices", n);
    const float f = scene_params->floor.y;
    const uint v = parallel_block_reduce(
        n, kInvalidIndex,
        [&](uint i) {
            const float3 s = d.x_iter_start[i];
            return fixed[i] == 0 && newton::held_by_floor_band(s, s + d.x_direction[i], d.vert_thickness[i], f)
                       ? i
                       : kInvalidIndex;
        },
        [](uint a, uint b) { return a < b ? a : b; });
    if (v == kInvalidIndex) return;
    nuvra::log_error_and_throw(
        "Frame {} failed: {} is held in the floor band (height {} is not above floor {} + contact offset {}) and "
        "cannot move down; the frame is not committed.",
        scene_params->current_frame, describe_vertex(v), d.x_iter_start[v].y, f, d.vert_thickness[v]);
}

}  // namespace tolv
