#include "Solver/SimulationSolver/newton_solver.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "nuvra/log.h"

namespace tolv {

namespace {

// Input errors: logged at error level, then thrown to the caller.
template <typename... Args> [[noreturn]] void input_error(fmt::format_string<Args...> f, Args &&...args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// dst := src for two host arrays that setup made with equal lengths.
template <typename T> void copy_same_length(const std::vector<T> &src, std::vector<T> &dst) {
    if (src.size() != dst.size()) nuvra::log_fatal("Buffer size mismatch {} != {}", src.size(), dst.size());
    std::copy(src.begin(), src.end(), dst.begin());
}

}  // namespace

NewtonSolver::NewtonSolver() {
    // Share the live scene parameters, or make and publish new ones.
    std::shared_ptr<SceneParams> params = lock_global_scene_params();
    if (!params) {
        params = std::make_shared<SceneParams>();
        set_global_scene_params(params);
    }
    scene_params = std::move(params);
}

// Members go in reverse declaration order: kernels, scene parameters, device resources
// (owned stream, device, context), scheduler, energy terms, modules, data records,
// registered objects. Kernel and buffer handles hold their own device references.
NewtonSolver::~NewtonSolver() = default;

uint NewtonSolver::register_world_data(const Initializer::WorldData &world_data) {
    const uint id = uint(registered_world_data.size());
    registered_world_data.push_back(world_data);
    registered_world_data.back().registration_id = id;
    return id;
}

// ---- Setup ------------------------------------------------------------------------------

void NewtonSolver::init_solver() {
    if (!device_resources.device_initialized)
        input_error("Device not initialized. Call create_device() or set_device_from_pointers() first.");
    input_error("init_solver: simulation setup is not available in this build");
}

void NewtonSolver::wire_data_pointers() {
    data_pointers.host_mesh_data = &host_mesh_data;
    data_pointers.mesh_data = &mesh_data;
    data_pointers.host_sim_data = &host_sim_data;
    data_pointers.sim_data = &sim_data;
    data_pointers.lbvh_data_face = &lbvh_data_face;
    data_pointers.lbvh_data_edge = &lbvh_data_edge;
    data_pointers.host_collision_data = &host_collision_data;
    data_pointers.collision_data = &collision_data;
    data_pointers.host_untangling_data = &host_untangling_data;
    data_pointers.untangling_data = &untangling_data;
    data_pointers.kernel_slots = &kernel_slots;
    data_pointers.device_parallel = &device_parallel;
    data_pointers.lbvh_face = &lbvh_face;
    data_pointers.lbvh_edge = &lbvh_edge;
    data_pointers.narrow_phase_detector = &narrow_phase_detector;
    data_pointers.pcg_solver = &pcg_solver;
    data_pointers.intersection_resolver = &intersection_resolver;
}

void NewtonSolver::physics_step_CPU() {
    input_error("physics_step_CPU: time stepping is not available in this build");
}

void NewtonSolver::physics_step_GPU() {
    if (scene_params->consistent_solve) {
        nuvra::log_warn(
            "consistent_solve is enabled: routing physics_step_GPU to the deterministic CPU path (use_gpu forced to 0).");
        physics_step_CPU();
        return;
    }
    input_error("physics_step_GPU: time stepping is not available in this build");
}

// ---- Device ownership ----------------------------------------------------------------------

void NewtonSolver::create_device(std::string_view binary_path, std::string_view backend_name) {
    using namespace nuvra::compute;
    DeviceResources &res = device_resources;
    if (res.device_initialized)
        input_error("Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set "
                    "external device and stream.");
    nuvra::log_info("Creating nuvra compute context/device/stream...");
    res.owned_context = std::make_unique<Context>(std::string(binary_path));

    const std::string backend = backend_name.empty() ? std::string("cpu") : std::string(backend_name);
    const std::vector<std::string> names = res.owned_context->backend_device_names(backend);
    if (names.empty()) {
        nuvra::log_warn("No hardware device found for backend '{}'.", backend);
        input_error("No hardware device found for backend: {}", backend);
    }
    for (size_t i = 0; i < names.size(); ++i) nuvra::log_info("Device {}: {}", i, names[i]);

    Device device = res.owned_context->create_device(backend, nullptr, false);
    std::unique_ptr<Stream> stream;
    try {
        res.owned_device = std::make_unique<Device>(std::move(device));
        stream = std::make_unique<Stream>(res.owned_device->create_stream(1));
    } catch (const std::exception &e) {
        input_error("Failed to create nuvra device: {}", e.what());
    }
    res.owned_stream = std::move(stream);

    res.active_device = res.owned_device.get();
    res.active_stream = res.owned_stream.get();
    res.device_initialized = true;
    res.device_owned = true;
}

void NewtonSolver::set_device_from_pointers(uint64_t device_ptr, uint64_t stream_ptr) {
    using namespace nuvra::compute;
    DeviceResources &res = device_resources;
    if (device_ptr == 0 || stream_ptr == 0) input_error("device_ptr and stream_ptr must be non-null.");
    if (res.device_initialized) input_error("Device already initialized. Call cleanup_device() first.");

    // Addresses from outside are looked up in the compute layer's registry of live
    // handles, never dereferenced.
    std::optional<Device> device = Device::from_address(device_ptr);
    if (!device)
        input_error("device_ptr {:#x} is not the address of a live nuvra::compute::Device of this process.",
                    device_ptr);
    std::optional<Stream> stream = Stream::from_address(stream_ptr);
    if (!stream)
        input_error("stream_ptr {:#x} is not the address of a live nuvra::compute::Stream of this process.",
                    stream_ptr);
    if (stream->impl()->device() != device->impl())
        input_error("stream_ptr {:#x} is not a stream of the device at device_ptr {:#x}.", stream_ptr, device_ptr);

    res.borrowed_device.emplace(std::move(*device));
    res.borrowed_stream.emplace(std::move(*stream));
    res.active_device = &*res.borrowed_device;
    res.active_stream = &*res.borrowed_stream;
    res.device_initialized = true;
    res.device_owned = false;
}

void NewtonSolver::cleanup_device() {
    // The old PRP kernels are released while their device still exists; the empty set
    // is compiled again by the next setup.
    intersection_resolver.prp_shaders = DevicePRPPrecomputeShaders{};
    release_device_resources();
}

void NewtonSolver::release_device_resources() {
    DeviceResources &res = device_resources;
    res.active_device = nullptr;
    res.active_stream = nullptr;
    if (res.device_owned) {
        res.owned_stream.reset();
        res.owned_device.reset();
        res.owned_context.reset();
    }
    // Dropping the borrowed handles gives back this solver's share only.
    res.borrowed_stream.reset();
    res.borrowed_device.reset();
    res.device_initialized = false;
    res.device_owned = false;
}

// ---- Pinned targets --------------------------------------------------------------------------

void NewtonSolver::update_dirichlet_velocities() {
    const float h = scene_params->implicit_dt;
    std::vector<float3> &q = host_sim_data.sa_q;
    std::vector<float3> &q_v = host_sim_data.sa_q_v;
    if (q.size() != q_v.size()) nuvra::log_fatal("Buffer size mismatch {} != {}", q.size(), q_v.size());

    for (const PinnedVertexTarget &pinned : pinned_vertex_targets) {
        const uint i = pinned.vid;
        if (i >= q.size()) nuvra::log_fatal("Pinned vertex {} beyond the {} DOF rows", i, q.size());
        q_v[i] = dirichlet_velocity(pinned.target, q[i], h);
    }
    for (const PinnedBodyTarget &body : pinned_body_targets) {
        const uint d = body.dof_start;
        if (size_t(d) + 4 > q.size()) nuvra::log_fatal("Pinned body rows {}..{} beyond the {} DOF rows", d, d + 3, q.size());
        const std::array<float3, 4> rows = pinned_body_target_rows(body);
        for (uint k = 0; k < 4; ++k) q_v[d + k] = dirichlet_velocity(rows[k], q[d + k], h);
    }
    copy_same_length(q, host_sim_data.sa_q_step_start);
    copy_same_length(q_v, host_sim_data.sa_q_v_step);
}

void NewtonSolver::update_pinned_vertex_target(uint registration_id, uint local_vid, const float3 &target) {
    const uint m = query_sorted_index_from_registration_id(registration_id);
    uint begin = 0, end = 0;
    if (!sorted_vertex_range(m, begin, end))
        input_error("Vertex {} in mesh {} (Sorted = {}) is not a pinned vertex. Cannot update position.", local_vid,
                    registration_id, m);
    // A local id beyond the object's vertices would name a vertex of another object.
    if (local_vid >= end - begin)
        input_error("Vertex {} in mesh {} (Sorted = {}) is out of range: the mesh has {} vertices. Cannot update "
                    "position.",
                    local_vid, registration_id, m, end - begin);
    const uint g = begin + local_vid;
    const auto it = pinned_vertex_slots.find(g);
    if (it == pinned_vertex_slots.end())
        input_error("Vertex {} in mesh {} (Sorted = {}) is not a pinned vertex. Cannot update position.", local_vid,
                    registration_id, m);
    pinned_vertex_targets.at(it->second).target = target;
}

void NewtonSolver::update_pinned_body_target(uint registration_id, const float3 &translation, const float3 &rotation) {
    const uint m = query_sorted_index_from_registration_id(registration_id);
    const auto it = pinned_body_slots.find(m);
    if (it == pinned_body_slots.end())
        input_error("Mesh {} (SortedIdx = {}) is not a pinned rigid body. Cannot update state.", registration_id, m);
    PinnedBodyTarget &body = pinned_body_targets.at(it->second);
    body.translation = translation;
    body.rotation = rotation;
}

void NewtonSolver::apply_fixed_point_animation() {
    const float t = scene_params->implicit_dt * float(scene_params->current_frame);
    std::vector<Initializer::FixedPointTarget> targets;
    for (const Initializer::WorldData &object : registered_world_data) {
        if (object.fixed_point_infos.empty()) continue;
        if (Material::material_kind(object.physics_material) == Material::MaterialType::Rigid) {
            const Initializer::RigidFixedTarget body = object.compute_fixed_point_target(t);
            update_pinned_body_target(object.registration_id, body.translation, body.rotation);
        } else {
            object.compute_fixed_point_targets(t, targets);
            for (const Initializer::FixedPointTarget &target : targets)
                update_pinned_vertex_target(object.registration_id, target.vertex_index, target.target);
        }
    }
}

// ---- Frame state ----------------------------------------------------------------------------

void NewtonSolver::commit_frame_state() {
    SimulationData<std::vector> &d = host_sim_data;
    copy_same_length(d.sa_x_step, d.sa_x);
    copy_same_length(d.sa_v_step, d.sa_v);
    copy_same_length(d.sa_q_step, d.sa_q);
    copy_same_length(d.sa_q_v_step, d.sa_q_v);
    scene_params->current_frame += 1;
}

void NewtonSolver::reset_to_rest_state() {
    SimulationData<std::vector> &d = host_sim_data;
    copy_same_length(d.sa_rest_x, d.sa_x);
    copy_same_length(d.sa_rest_v, d.sa_v);
    copy_same_length(d.sa_rest_q, d.sa_q);
    copy_same_length(d.sa_rest_q_v, d.sa_q_v);
}

void NewtonSolver::set_object_vertex_positions(uint registration_id, const std::vector<float3> &positions) {
    const uint s = query_sorted_index_from_registration_id(registration_id);
    uint begin = 0, end = 0;
    if (!sorted_vertex_range(s, begin, end)) input_error("Invalid sorted index {}. Out of range.", s);
    if (positions.size() != size_t(end - begin))
        input_error("Input vertex count {} does not match the number of vertices {} for the mesh with registration id "
                    "{}.",
                    positions.size(), end - begin, registration_id);

    SimulationData<std::vector> &d = host_sim_data;
    if (end > d.sa_x.size() || end > d.sa_vert_dof_map.size())
        nuvra::log_fatal("Vertex range [{}, {}) beyond the {} simulated vertices", begin, end, d.sa_x.size());
    for (uint k = 0; k < end - begin; ++k) {
        const uint v = begin + k;
        d.sa_x[v] = positions[k];
        const VertexToDofMap map = d.sa_vert_dof_map[v];
        if (!map.is_affine()) {
            if (map.dof() >= d.sa_q.size()) nuvra::log_fatal("DOF row {} beyond the {} DOF rows", map.dof(), d.sa_q.size());
            d.sa_q[map.dof()] = positions[k];
        }
    }
}

// ---- Id conversions ---------------------------------------------------------------------------

bool NewtonSolver::sorted_vertex_range(uint sorted_index, uint &begin, uint &end) const {
    const MeshData<std::vector> &m = host_mesh_data;
    if (sorted_index >= m.num_meshes || size_t(sorted_index) + 1 >= m.prefix_num_verts.size()) return false;
    begin = m.prefix_num_verts[sorted_index];
    end = m.prefix_num_verts[sorted_index + 1];
    if (end < begin) nuvra::log_fatal("Vertex prefix of mesh {} decreases: {} > {}", sorted_index, begin, end);
    return true;
}

uint NewtonSolver::query_sorted_index_from_registration_id(uint registration_id) const {
    const std::vector<uint> &map = host_mesh_data.registration_to_sorted_index;
    if (registration_id >= map.size()) {
        nuvra::log_warn("Invalid registration_id {}. Out of range.", registration_id);
        return kInvalidIndex;
    }
    return map[registration_id];
}

uint NewtonSolver::query_registration_id_from_sorted_index(uint sorted_index) const {
    const MeshData<std::vector> &m = host_mesh_data;
    if (sorted_index >= m.num_meshes || sorted_index >= m.sorted_to_registration_id.size()) {
        nuvra::log_warn("Invalid sorted index {}. Out of range.", sorted_index);
        return kInvalidIndex;
    }
    return m.sorted_to_registration_id[sorted_index];
}

uint NewtonSolver::query_local_vid_from_global_vid(uint global_vid) const {
    const std::vector<uint> &local = host_mesh_data.sa_vert_local_id;
    return global_vid < local.size() ? local[global_vid] : kInvalidIndex;
}

uint NewtonSolver::query_registration_id_from_global_vid(uint global_vid) const {
    const std::vector<uint> &mesh = host_mesh_data.sa_vert_mesh_id;
    const uint sorted = global_vid < mesh.size() ? mesh[global_vid] : kInvalidIndex;
    return query_registration_id_from_sorted_index(sorted);
}

uint NewtonSolver::query_global_vid_from_registration_id_and_local_vid(uint registration_id, uint local_vid) const {
    const uint s = query_sorted_index_from_registration_id(registration_id);
    uint begin = 0, end = 0;
    if (!sorted_vertex_range(s, begin, end)) return kInvalidIndex;
    if (local_vid >= end - begin) {
        nuvra::log_warn("Invalid local_vid {} for registration_id {}. Out of range.", local_vid, registration_id);
        return kInvalidIndex;
    }
    return begin + local_vid;
}

std::vector<uint> NewtonSolver::query_vert_adj_edges(uint global_vid) const {
    const std::vector<std::vector<uint>> &adj = host_mesh_data.vert_adj_edges;
    if (global_vid >= adj.size()) {
        nuvra::log_warn("Invalid global_vid {}. Out of range.", global_vid);
        return {};
    }
    return adj[global_vid];
}

const Initializer::WorldData *NewtonSolver::find_registered_world_data(uint registration_id) const {
    // Before setup the index is the id; setup reorders the list, so look the id up.
    if (registration_id < registered_world_data.size() &&
        registered_world_data[registration_id].registration_id == registration_id)
        return &registered_world_data[registration_id];
    for (const Initializer::WorldData &object : registered_world_data)
        if (object.registration_id == registration_id) return &object;
    return nullptr;
}

// ---- Results --------------------------------------------------------------------------------

namespace {

// Calls f(sorted index, registration id) for every laid-out object.
template <typename F> void for_each_laid_out_object(const MeshData<std::vector> &m, F &&f) {
    if (m.sorted_to_registration_id.size() < m.num_meshes || m.prefix_num_verts.size() < size_t(m.num_meshes) + 1 ||
        m.prefix_num_faces.size() < size_t(m.num_meshes) + 1 || m.prefix_num_edges.size() < size_t(m.num_meshes) + 1)
        nuvra::log_fatal("Mesh prefix/order data is inconsistent for {} meshes", m.num_meshes);
    for (uint s = 0; s < m.num_meshes; ++s) {
        const uint r = m.sorted_to_registration_id[s];
        if (r >= m.num_meshes) nuvra::log_fatal("Sorted mesh {} maps to registration id {} of {}", s, r, m.num_meshes);
        f(s, r);
    }
}

template <typename T>
std::vector<T> copy_range(const std::vector<T> &src, uint begin, uint end, const char *what) {
    if (end < begin || end > src.size()) nuvra::log_fatal("Range [{}, {}) beyond the {} entries of {}", begin, end, src.size(), what);
    return std::vector<T>(src.begin() + begin, src.begin() + end);
}

// Global vertex ids of a topology range, made local to their object.
template <typename V> std::vector<V> local_topology(const std::vector<V> &src, uint begin, uint end, uint first_vertex,
                                                    const char *what) {
    std::vector<V> out = copy_range(src, begin, end, what);
    for (V &element : out) element = element - first_vertex;
    return out;
}

}  // namespace

void NewtonSolver::get_sim_result_positions(std::vector<std::vector<float3>> &out) const {
    const MeshData<std::vector> &m = host_mesh_data;
    out.assign(m.num_meshes, {});
    for_each_laid_out_object(m, [&](uint s, uint r) {
        out[r] = copy_range(host_sim_data.sa_x, m.prefix_num_verts[s], m.prefix_num_verts[s + 1], "sa_x");
    });
}

void NewtonSolver::get_sim_result_faces(std::vector<std::vector<uint3>> &out) const {
    const MeshData<std::vector> &m = host_mesh_data;
    out.assign(m.num_meshes, {});
    for_each_laid_out_object(m, [&](uint s, uint r) {
        out[r] = local_topology(m.sa_faces, m.prefix_num_faces[s], m.prefix_num_faces[s + 1], m.prefix_num_verts[s],
                                "sa_faces");
    });
}

void NewtonSolver::get_surface_edges(std::vector<std::vector<uint2>> &out) const {
    const MeshData<std::vector> &m = host_mesh_data;
    out.assign(m.num_meshes, {});
    for_each_laid_out_object(m, [&](uint s, uint r) {
        out[r] = local_topology(m.sa_edges, m.prefix_num_edges[s], m.prefix_num_edges[s + 1], m.prefix_num_verts[s],
                                "sa_edges");
    });
}

void NewtonSolver::get_object_sim_result_by_registration_id(uint registration_id, std::vector<float3> &vertices,
                                                            std::vector<uint3> &faces) const {
    const MeshData<std::vector> &m = host_mesh_data;
    const uint s = query_sorted_index_from_registration_id(registration_id);
    uint begin = 0, end = 0;
    if (!sorted_vertex_range(s, begin, end) || size_t(s) + 1 >= m.prefix_num_faces.size())
        input_error("Invalid sorted index {}. Out of range.", s);
    vertices = copy_range(host_sim_data.sa_x, begin, end, "sa_x");
    faces = local_topology(m.sa_faces, m.prefix_num_faces[s], m.prefix_num_faces[s + 1], begin, "sa_faces");
}

void NewtonSolver::get_visualize_curves(std::vector<float3> &vertices, std::vector<uint2> &edges,
                                        std::vector<float3> &colors) const {
    vertices.clear();
    edges.clear();
    colors.clear();
    // Curves are drawn from response pairs and edge-face pairs; without either there is
    // nothing to draw.
    const std::vector<uint> &counts = host_collision_data.narrow_phase_collision_count;
    const bool has_ef_pairs = counts.size() >= 2 && counts[1] != 0;
    if (host_untangling_data.target_point_template_pairs.empty() && !has_ef_pairs) return;
    input_error("get_visualize_curves: intersection curves are not available in this build");
}

std::vector<std::string> NewtonSolver::export_contour_submeshes(std::string_view output_dir, uint contour_idx,
                                                                uint ring_count) const {
    const UntanglingData<std::vector> &u = host_untangling_data;
    const size_t num_contours = u.intersection_contours.size();
    if (num_contours == 0)
        input_error("No intersection contours available. Run collision detection or a simulation step first.");
    if (contour_idx >= num_contours) input_error("Contour index {} is out of range [0, {}).", contour_idx, num_contours);
    if (u.intersection_contours[contour_idx].empty()) input_error("Contour {} is empty.", contour_idx);
    if (u.ef_pair_mesh_index.size() < host_collision_data.narrow_phase_list_ef.size())
        input_error("Contour export requires ef_pair_mesh_index to be populated on host.");
    input_error("export_contour_submeshes: contour export to '{}' (ring count {}) is not available in this build",
                output_dir, ring_count);
}

}  // namespace tolv
