// Checks of what a frame step runs with: a device and kernels from the setup on that
// device, finite scene vectors, and no free vertex that the floor band would hold.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "Application/sim_files.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_pair_rules.h"
#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/SimulationSolver/newton_assembly_math.h"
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
    require_step_parameters();
    // Gravity and the step are live settings: one changed after init_solver can shrink a
    // frame's fall below what the positions resolve.
    require_motion_resolved_far_from_origin(fmt::format("Cannot step frame {}", scene_params->current_frame));
    // The stop distance follows implicit_dt, which may have been raised after init_solver.
    require_cloth_pieces_seen_by_stop_test(fmt::format("Cannot step frame {}", scene_params->current_frame));
    require_outside_floor_band(host_sim_data.x, 0, uint(host_sim_data.x.size()), "Cannot step");
    require_steppable_velocities();
}

void NewtonSolver::require_steppable_velocities() const {
    // Without the energy line search every Newton step is taken whole. A free vertex that
    // its velocity carries, in one step, farther from a neighbour than kMaxStepStretch edge
    // lengths starts the frame on elements stretched so far that the full steps overshoot
    // (the stretch Hessians turn indefinite); the frame ends at the iteration cap and commits
    // a wrong state, and the frames after it fail. The energy line search steps such a frame.
    // A rigid body's vertices move with its affine map and its edges do not stretch: they
    // are left out.
    const SceneParams &p = *scene_params;
    if (p.use_energy_linesearch) return;
    const MeshData<std::vector> &m = host_mesh_data;
    const SimulationData<std::vector> &d = host_sim_data;
    const std::vector<float3> &rest = d.x_rest;
    const uint E = uint(m.sa_edges.size()), V = std::min(uint(d.v.size()), d.num_verts_soft);
    if (rest.size() < V || m.sa_is_fixed.size() < V || d.q.size() < V) return;
    const double h = p.get_substep_dt();
    auto stretch = [&](uint e) {
        const uint2 ab = m.sa_edges[e];
        if (ab.x >= V || ab.y >= V || (m.sa_is_fixed[ab.x] != 0 && m.sa_is_fixed[ab.y] != 0)) return 0.0;
        const double L = length(rest[ab.x] - rest[ab.y]);
        return L > 0.0 ? double(length(step_velocity(ab.x) - step_velocity(ab.y))) * h / L : 0.0;
    };
    const uint worst = parallel_block_reduce(
        E, kInvalidIndex, [&](uint e) { return stretch(e) > kMaxStepStretch ? e : kInvalidIndex; },
        [](uint a, uint b) { return std::min(a, b); });
    // A pinned vertex is named as such: the step moves it to its target, whatever its velocity.
    auto who = [&](uint x) { return (m.sa_is_fixed[x] != 0 ? "pinned " : "") + describe_vertex(x); };
    const auto remedy = [&](uint a, uint b) {
        return m.sa_is_fixed[a] != 0 || m.sa_is_fixed[b] != 0
                   ? "turn use_energy_linesearch on, lower the velocity, or move the pinned vertices' targets with the "
                     "cloth (update_per_vertex_animation)."
                   : "turn use_energy_linesearch on or lower the velocity.";
    };
    if (worst != kInvalidIndex) {
        const uint2 ab = m.sa_edges[worst];
        const float3 va = step_velocity(ab.x), vb = step_velocity(ab.y);
        const uint fast = length(va) >= length(vb) ? ab.x : ab.y, other = fast == ab.x ? ab.y : ab.x;
        nuvra::log_error_and_throw(
            "Cannot step frame {}: {} moves at {:g} m/s (velocity {}) relative to its neighbour {} (velocity {} in "
            "the step); one step of {:g} s would stretch their edge to {:g} times its rest length {:g}, more than {:g}. "
            "With use_energy_linesearch off every Newton step is taken whole and such a frame does not converge; {}",
            p.current_frame, who(fast), length(va - vb), step_velocity(fast), who(other), step_velocity(other), h,
            stretch(worst), length(rest[ab.x] - rest[ab.y]), kMaxStepStretch, remedy(fast, other));
    }
    const FullStepMove move = largest_full_step_move();
    if (!(move.edges > newton::kMaxFullStepMove)) return;
    const float3 v = step_velocity(move.vertex);
    nuvra::log_error_and_throw(
        "Cannot step frame {}: {} moves at {:g} m/s (velocity {}), {:g} m in one step of {:g} s, {:g} times the "
        "length {:g} of its edge, more than {:g}. With use_energy_linesearch off every Newton step is taken whole, and "
        "a single-precision solve does not resolve so large a move to within the cloth's edges (the cloth would be torn "
        "apart); {}",
        p.current_frame, who(move.vertex), length(v), v, move.edges * move.edge_length, h, move.edges,
        move.edge_length, newton::kMaxFullStepMove, remedy(move.vertex, move.vertex));
}

float3 NewtonSolver::step_velocity(uint x) const {
    const SimulationData<std::vector> &d = host_sim_data;
    if (host_mesh_data.sa_is_fixed[x] == 0) return d.v[x];
    const auto slot = pinned_vertex_slots.find(x);
    if (slot == pinned_vertex_slots.end()) return d.v[x];
    return dirichlet_velocity(pinned_vertex_targets[slot->second].target, d.q[x], scene_params->implicit_dt);
}

NewtonSolver::FullStepMove NewtonSolver::largest_full_step_move() const {
    const SceneParams &p = *scene_params;
    const MeshData<std::vector> &m = host_mesh_data;
    const SimulationData<std::vector> &d = host_sim_data;
    const std::vector<float3> &rest = d.x_rest;
    const uint E = uint(m.sa_edges.size()), V = std::min(uint(d.v.size()), d.num_verts_soft);
    if (rest.size() < V || m.sa_is_fixed.size() < V || d.q.size() < V || d.dof_property.size() < V) return {};
    const double h = p.get_substep_dt();
    // The move the step's inertial target asks of x: a pinned vertex's to its target.
    auto move = [&](uint x) {
        const float3 v = step_velocity(x);
        const double g = newton::gravity_applies(d.dof_property[x]) ? h * h : 0.0;
        const double dx = h * v.x + g * p.gravity.x, dy = h * v.y + g * p.gravity.y, dz = h * v.z + g * p.gravity.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    auto edges = [&](uint e) {
        const uint2 ab = m.sa_edges[e];
        if (ab.x >= V || ab.y >= V) return FullStepMove{};
        const double L = length(rest[ab.x] - rest[ab.y]);
        if (!(L > 0.0)) return FullStepMove{};
        const uint fast = move(ab.x) >= move(ab.y) ? ab.x : ab.y;
        return FullStepMove{fast, move(fast) / L, L};
    };
    return parallel_block_reduce(
        E, FullStepMove{}, edges, [](const FullStepMove &a, const FullStepMove &b) {
            return b.edges > a.edges || (b.edges == a.edges && b.vertex < a.vertex) ? b : a;
        });
}

void NewtonSolver::require_step_parameters() const {
    // Each refused value steps silently wrong (no pair contact, no motion, non-finite
    // velocities) rather than failing, so it is refused before anything of the frame
    // changes, under the same rule as where it is set.
    scene_params->require_step_parameters();
    require_bending_within_range();
    require_stretch_within_precision();
    require_contact_within_range();
}

namespace {

// A pair of one object that starts inside its contact thickness at rest: the vertex
// tested, what it meets, their rest distance and the pair's thickness.
struct SelfPairAtRest {
    uint vertex = kInvalidIndex;
    std::string other;
    float distance = 0.0f, thickness = 0.0f;
};

}  // namespace

namespace {
float material_contact_offset(const Material::MaterialVariant &material) {
    return std::visit([](const auto &mat) { return mat.contact_offset; }, material);
}
}  // namespace

void NewtonSolver::require_no_self_pair_inside_thickness() const {
    // A vertex's thickness is at most half the contact_offset and, for a free vertex, at
    // most kFeatureFraction times its local feature size (its shortest incident edge or
    // triangle height); a pinned vertex keeps half the offset whatever the elements around
    // it. An offset near the edge length therefore puts faces and edges across a vertex's
    // neighbours inside their pair thickness at rest. The mesh holds such a pair together,
    // so it cannot separate, and the swept bound, which lets it close at most half its
    // distance per step, stops every object of the scene once the cloth deforms. Pairs are
    // tested by the narrow phase's candidate rules, each vertex against its own object, and
    // only where the vertex's thickness plus the largest of its object reaches half its
    // local feature size: closer primitives that share no vertex are not made by the mesh's
    // own neighbours.
    if (!scene_params->use_self_collision) return;
    const MeshData<std::vector> &m = host_mesh_data;
    const SimulationData<std::vector> &d = host_sim_data;
    const std::vector<float3> &x = d.x_rest;
    const std::vector<float> &t = d.vert_thickness;
    const std::vector<float> &dh = d.vert_d_hat;
    const std::vector<VertexProperty> &prop = d.vert_property;
    const uint V = uint(x.size());
    const size_t M = m.vert_prefix.empty() ? 0 : m.vert_prefix.size() - 1;
    if (t.size() < V || dh.size() < V || prop.size() < V || m.sa_rest_x.size() < V || m.vert_adj_edge_lists.size() < V ||
        m.vert_adj_face_lists.size() < V || m.sa_vert_mesh_id.size() < V || m.face_prefix.size() <= M ||
        m.edge_prefix.size() <= M || M == 0)
        return;
    // A second range, the thickness plus the barrier's d_hat, finds the pairs the barrier
    // already pushes apart at rest: they do not stop the scene, but the cloth starts
    // pre-stressed and its frames run to their caps, so they are warned of.
    std::vector<float> largest(M, 0.0f), largest_d_hat(M, 0.0f), longest_edge(M, 0.0f);
    for (uint v = 0; v < V; ++v) {
        largest[m.sa_vert_mesh_id[v]] = std::max(largest[m.sa_vert_mesh_id[v]], t[v]);
        largest_d_hat[m.sa_vert_mesh_id[v]] = std::max(largest_d_hat[m.sa_vert_mesh_id[v]], dh[v]);
    }
    const std::vector<float> feature = Initializer::local_feature_sizes(m, true);
    // A vertex's d_hat is at most 0.9 times its feature size less its thickness, so without
    // a thickness the barrier's range stays within the mesh's own spacing.
    auto tested = [&](uint u, bool with_d_hat) {
        const uint mesh = m.sa_vert_mesh_id[u];
        const float thickness = t[u] + largest[mesh];
        return !prop[u].is_affine() && thickness > 0.0f &&
               thickness + (with_d_hat ? largest_d_hat[mesh] : 0.0f) > 0.5f * feature[u];
    };
    bool any = false;
    for (uint u = 0; u < V && !any; ++u) any = tested(u, true);
    if (!any) return;
    for (size_t mesh = 0; mesh < M; ++mesh)
        for (uint e = m.edge_prefix[mesh]; e < m.edge_prefix[mesh + 1]; ++e)
            longest_edge[mesh] = std::max(longest_edge[mesh], length(x[m.sa_edges[e].x] - x[m.sa_edges[e].y]));

    auto vf_distance = [&](uint v, const uint3 &f) {
        const float3 w = host_point_triangle_closest_weights(x[v], x[f.x], x[f.y], x[f.z]);
        return length(w[0] * (x[f.x] - x[v]) + w[1] * (x[f.y] - x[v]) + w[2] * (x[f.z] - x[v]));
    };
    auto ee_distance = [&](const uint2 &a, const uint2 &b) {
        const float4 w = host_edge_edge_closest_weights(x[a.x], x[a.y], x[b.x], x[b.y]);
        return length((w[2] * x[b.x] + w[3] * x[b.y]) - (w[0] * x[a.x] + w[1] * x[a.y]));
    };
    // The first pair of vertex u inside its thickness (with_d_hat: inside its thickness plus
    // d_hat), by the candidate rules of the narrow phase (no shared vertex, not all pinned;
    // the thickness and d_hat of a pair are those of its first vertices), or none.
    auto first_pair = [&](uint u, bool with_d_hat) {
        SelfPairAtRest r;
        if (!tested(u, with_d_hat)) return r;
        auto range = [&](uint a, uint b) {
            return pair_thickness(t[a], t[b]) + (with_d_hat ? pair_d_hat(dh[a], dh[b]) : 0.0f);
        };
        const uint mesh = m.sa_vert_mesh_id[u];
        const float reach = longest_edge[mesh];
        const uint f0 = m.face_prefix[mesh], f1 = m.face_prefix[mesh + 1];
        const uint e0 = m.edge_prefix[mesh], e1 = m.edge_prefix[mesh + 1];
        const uint v0 = m.vert_prefix[mesh], v1 = m.vert_prefix[mesh + 1];
        auto found = [&](float dist, float thickness, std::string other) {
            r = {u, std::move(other), dist, thickness};
            return true;
        };
        auto vf = [&](uint v, uint fid) {
            const uint3 f = m.sa_faces[fid];
            if (v == f.x || v == f.y || v == f.z || vertex_pair_excluded({prop[v]}, {prop[f.x], prop[f.y], prop[f.z]}))
                return false;
            const float pt = range(v, f.x);
            if (length(x[v] - x[f.x]) > pt + reach) return false;  // no point of the face is that close
            const float dist = vf_distance(v, f);
            return dist <= pt && found(dist, pt, fmt::format("vertex {} and face {} (vertices {}, {}, {})", v - v0,
                                                             fid - f0, f.x - v0, f.y - v0, f.z - v0));
        };
        auto ee = [&](uint ea, uint eb) {
            const uint2 a = m.sa_edges[ea], b = m.sa_edges[eb];
            if (a.x == b.x || a.x == b.y || a.y == b.x || a.y == b.y ||
                vertex_pair_excluded({prop[a.x], prop[a.y]}, {prop[b.x], prop[b.y]}))
                return false;
            const float pt = range(a.x, b.x);
            if (length(x[a.x] - x[b.x]) > pt + 2.0f * reach) return false;
            const float dist = ee_distance(a, b);
            return dist <= pt && found(dist, pt, fmt::format("edges ({}, {}) and ({}, {})", a.x - v0, a.y - v0,
                                                             b.x - v0, b.y - v0));
        };
        for (uint fid = f0; fid < f1; ++fid)
            if (vf(u, fid)) return r;
        for (uint fid : m.vert_adj_face_lists[u])
            if (m.sa_faces[fid].x == u)
                for (uint v = v0; v < v1; ++v)
                    if (vf(v, fid)) return r;
        for (uint ea : m.vert_adj_edge_lists[u])
            if (m.sa_edges[ea].x == u)
                for (uint eb = e0; eb < e1; ++eb)
                    if (ee(ea, eb)) return r;
        return r;
    };
    auto first_vertex = [&](bool with_d_hat) {
        return parallel_block_reduce(
            V, kInvalidIndex, [&](uint v) { return first_pair(v, with_d_hat).vertex; },
            [](uint a, uint b) { return std::min(a, b); });
    };
    const uint reached = first_vertex(true);
    if (reached == kInvalidIndex) return;
    const uint inside = first_vertex(false);
    const uint u = inside != kInvalidIndex ? inside : reached;
    const SelfPairAtRest r = first_pair(u, inside == kInvalidIndex);
    const uint registration_id = query_registration_id_from_sorted_index(m.sa_vert_mesh_id[u]);
    const Initializer::WorldData *object = find_registered_world_data(registration_id);
    const float offset =
        object ? material_contact_offset(object->physics_material) : 0.0f;
    if (inside == kInvalidIndex) {
        const float d_hat =
            object ? std::visit([](const auto &mat) { return mat.d_hat; }, object->physics_material) : 0.0f;
        nuvra::log_warn("init_solver: the contact_offset {} and d_hat {} of object '{}' (registration id {}) reach "
                        "across its edges: at {} (shortest edge or triangle height {}), {} of the same object start "
                        "{} apart, inside the range {} where their contact barrier acts. The barrier pushes the "
                        "mesh's own neighbours apart at rest, and frames may run to their iteration caps; lower "
                        "d_hat or contact_offset below the edge length.",
                        offset, d_hat, object ? object->name : std::string("?"), registration_id, describe_vertex(u),
                        feature[u], r.other, r.distance, r.thickness);
        return;
    }
    nuvra::log_error_and_throw(
        "init_solver: the contact_offset {} of object '{}' (registration id {}) is too large for its edges: at {} "
        "(shortest edge or triangle height {}), {} of the same object start {} apart, inside their contact "
        "thickness {}. The mesh holds such a pair together and it would stop the scene; lower contact_offset "
        "below the edge length.",
        offset, object ? object->name : std::string("?"), registration_id, describe_vertex(u), feature[u], r.other,
        r.distance, r.thickness);
}

void NewtonSolver::warn_contact_offsets_cut_by_the_mesh() const {
    // A free vertex's thickness is half the contact_offset, or half of 0.9 times its local
    // feature size where the offset is larger than that: an offset from about twice the
    // spacing up is cut to the mesh, while one a little smaller is refused above. The
    // object then rests on the floor and meets others at the cut thickness, not at half its
    // offset, which would otherwise go without a word.
    const MeshData<std::vector> &m = host_mesh_data;
    const std::vector<float> &t = host_sim_data.vert_thickness;
    const uint V = uint(t.size());
    const size_t M = m.vert_prefix.empty() ? 0 : m.vert_prefix.size() - 1;
    if (m.sa_vert_mesh_id.size() < V || m.vert_prefix.size() <= M) return;
    for (size_t mesh = 0; mesh < M; ++mesh) {
        const uint registration_id = query_registration_id_from_sorted_index(uint(mesh));
        const Initializer::WorldData *object = find_registered_world_data(registration_id);
        if (!object) continue;
        const float offset = material_contact_offset(object->physics_material);
        uint cut = 0, thinnest = kInvalidIndex;
        for (uint v = m.vert_prefix[mesh]; v < std::min(V, m.vert_prefix[mesh + 1]); ++v)
            if (t[v] < 0.5f * offset) {
                ++cut;
                if (thinnest == kInvalidIndex || t[v] < t[thinnest]) thinnest = v;
            }
        if (cut == 0) continue;
        nuvra::log_warn("init_solver: the contact_offset {} of object '{}' (registration id {}) is larger than its mesh "
                        "allows at {} of its {} vertices: their contact thickness is cut to 0.45 times their shortest "
                        "incident edge or triangle height (down to {} at {}, where half the offset would be {}), and "
                        "the object rests on the floor and meets others at that thickness; lower contact_offset to "
                        "the thickness wanted.",
                        offset, object->name, registration_id, cut, m.vert_prefix[mesh + 1] - m.vert_prefix[mesh],
                        t[thinnest], describe_vertex(thinnest), 0.5f * offset);
    }
}

std::string NewtonSolver::describe_frame_extremes() const {
    const std::vector<uint2> &edges = host_mesh_data.sa_edges;
    const std::vector<float3> &x = host_sim_data.x, &rest = host_sim_data.x_rest;
    const float h = scene_params->get_substep_dt();
    const double fall = double(length(scene_params->gravity)) * double(h) * double(h);
    auto distance = [](const float3 &a, const float3 &b) {
        const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    uint worst = kInvalidIndex;
    double most = 0.0;
    for (uint i = 0; i < uint(edges.size()); ++i) {
        const uint2 e = edges[i];
        if (e.x >= x.size() || e.y >= x.size() || e.x >= rest.size() || e.y >= rest.size()) continue;
        const double r = distance(x[e.x], x[e.y]) / std::max(distance(rest[e.x], rest[e.y]), 1e-30);
        if (r > most || std::isnan(r)) most = r, worst = i;
    }
    const std::string gravity = fmt::format("|gravity| x dt^2 is {:g}", fall);
    if (worst == kInvalidIndex) return gravity;
    const uint2 e = edges[worst];
    return fmt::format("its most stretched edge joins {} at {} and {} at {}, {:g} times its rest length; {}. "
                       "Positions or pin targets that far apart, or gravity that large, take the elastic and inertia "
                       "terms beyond single precision",
                       describe_vertex(e.x), x[e.x], describe_vertex(e.y), x[e.y], most, gravity);
}

namespace {

// A group's outputs on the host: the host arrays, or copies of the device buffers.
template <typename T>
const std::vector<T> &group_outputs(nuvra::compute::Stream *, const std::vector<T> &host, std::vector<T> &) {
    return host;
}
template <typename T>
const std::vector<T> &group_outputs(nuvra::compute::Stream *stream, const nuvra::compute::Buffer<T> &device,
                                    std::vector<T> &copy) {
    copy.assign(stream && device.valid() ? device.size() : 0, T{});
    if (!copy.empty()) *stream << device.copy_to(copy.data()) << nuvra::compute::synchronize();
    return copy;
}

}  // namespace

template <typename Data>
std::string NewtonSolver::describe_term_extremes(const Data &d, bool with_contacts) const {
    struct Candidate {
        newton::ElementOutputExtreme extreme;
        const char *term = "";
        uint point = 0;  // the DOF the entry belongs to
    } best;
    nuvra::compute::Stream *stream = device_resources.active_stream;
    auto scan = [&](const auto &group, const char *term, auto stride) {
        constexpr uint N = decltype(stride)::value;
        std::vector<float3> g_copy;
        std::vector<float3x3> h_copy;
        using Index = typename std::decay_t<decltype(group)>::index_type;
        std::vector<Index> i_copy;
        const auto &g = group_outputs(stream, group.gradients, g_copy);
        const auto &h = group_outputs(stream, group.hessians, h_copy);
        const newton::ElementOutputExtreme e = newton::scan_element_outputs<N>(g.data(), g.size(), h.data(), h.size());
        if (!newton::extreme_outranks(e, best.extreme)) return;
        const auto &indices = group_outputs(stream, group.indices, i_copy);
        best = {e, term, e.element < indices.size() ? assembly::index_entry(indices[e.element], e.local) : kInvalidIndex};
    };
    // Ground contact adds into the inertia groups' outputs of the vertex or body.
    const bool floor = scene_params->use_floor;
    const char *soft_term = floor ? "Inertia Soft Body + Ground Collision" : "Inertia Soft Body";
    const char *rigid_term = floor ? "Inertia Rigid Body + Ground Collision" : "Inertia Rigid Body";
    scan(d.soft_inertia, soft_term, std::integral_constant<uint, 1>{});
    scan(d.stretch_spring, "Stretch Spring", std::integral_constant<uint, 2>{});
    scan(d.stretch_face, "Stretch Face", std::integral_constant<uint, 3>{});
    scan(d.bending_edge, "Cloth Bending", std::integral_constant<uint, 4>{});
    scan(d.abd_inertia, rigid_term, std::integral_constant<uint, 4>{});
    scan(d.abd_orthogonality, "ABD Orthogonality", std::integral_constant<uint, 3>{});
    // The contact pairs of the iteration, once their stage has run (the solve failed).
    const CollisionData<nuvra::compute::Buffer> *col = data_pointers.collision_data;
    if (with_contacts && scene_params->use_self_collision && stream && col && col->narrow_phase_collision_count.valid() &&
        col->narrow_phase_list.valid()) {
        uint count = 0;
        *stream << col->narrow_phase_collision_count.view(0, 1).copy_to(&count) << nuvra::compute::synchronize();
        std::vector<CollisionPair::CollisionPairTemplate> pairs(std::min<size_t>(count, col->narrow_phase_list.size()));
        if (!pairs.empty())
            *stream << col->narrow_phase_list.view(0, pairs.size()).copy_to(pairs.data()) << nuvra::compute::synchronize();
        const newton::ElementOutputExtreme e = newton::scan_contact_pairs(pairs.data(), pairs.size());
        if (newton::extreme_outranks(e, best.extreme)) best = {e, "Contact", pairs[e.element].indices[0] & 0x7fffffffu};
    }
    if (!best.extreme.found) return {};
    const newton::ElementOutputExtreme &e = best.extreme;
    const uint ns = host_sim_data.num_verts_soft;
    const bool pair = std::string_view(best.term) == "Contact";  // its point is the pair's first vertex
    const std::string point = best.point == kInvalidIndex ? std::string("?")
                              : pair || best.point < ns   ? describe_vertex(best.point)
                                                          : fmt::format("DOF {} of affine body {}", (best.point - ns) % 4,
                                                                        (best.point - ns) / 4);
    // The floor's share of those outputs grows with the contact stiffness and d_hat.
    std::string contact;
    if (pair) {
        const std::vector<float> &d_hat = host_sim_data.vert_d_hat;
        contact = fmt::format("; stiffness_collision {:g}, d_hat {:g}", scene_params->stiffness_collision,
                              best.point < d_hat.size() ? d_hat[best.point] : 0.0f);
    } else if (floor && (best.term == soft_term || best.term == rigid_term)) {
        const std::vector<float> &d_hat = host_sim_data.vert_d_hat;
        contact = best.point < ns && best.point < d_hat.size()
                      ? fmt::format("; stiffness_collision {:g}, d_hat {:g}", scene_params->stiffness_collision,
                                    d_hat[best.point])
                      : fmt::format("; stiffness_collision {:g}", scene_params->stiffness_collision);
    }
    return fmt::format("{} entry of the {} of term '{}' is {:g} (element {}, {}{})",
                       e.non_finite ? "The first non-finite" : "The largest", e.hessian ? "Hessian" : "gradient",
                       best.term, e.value, e.element, point, contact);
}

std::string NewtonSolver::describe_frame_term_extremes(bool with_contacts) const {
    return scene_params->use_gpu ? describe_term_extremes(*data_pointers.sim_data, with_contacts)
                                 : describe_term_extremes(host_sim_data, with_contacts);
}

void NewtonSolver::require_bending_within_range() const {
    const double scale = scene_params->stiffness_bending_ui;
    // Up to a scale of 1 every element is within the bound that setup checks.
    if (!(scale > 1.0)) return;
    const SimulationData<std::vector> &d = host_sim_data;
    const auto &be = d.bending_edge;
    const uint n = uint(be.stiffness.size());
    if (be.weight.size() < n || be.quadratic_form.size() < n || be.indices.size() < n) return;
    const uint worst = parallel_block_reduce(
        n, kInvalidIndex,
        [&](uint i) {
            return scale * Initializer::bending_coefficient(d, i) > Initializer::kMaxElementCoefficient ? i
                                                                                                 : kInvalidIndex;
        },
        [](uint a, uint b) { return std::min(a, b); });
    if (worst == kInvalidIndex) return;
    nuvra::log_error_and_throw("stiffness_bending_ui = {} is too large: the bending of the hinge at {} would have a "
                               "coefficient of {:g}, above {:g}, with no finite value in single precision; lower "
                               "stiffness_bending_ui or the object's area_bending_stiffness",
                               scene_params->stiffness_bending_ui, describe_vertex(be.indices[worst].x),
                               scale * Initializer::bending_coefficient(d, worst), Initializer::kMaxElementCoefficient);
}

namespace {
#ifdef TOLV_MEASURE_STRETCH_BOUND
// A measurement build (bench/stretch_bound.py, bench/small_triangles.py) refuses only far
// beyond the bounds, so that cloths past them step and their refusal still names their ratio.
constexpr double kStretchBoundScale = 1e6;
constexpr double kFaceMassContrastScale = 1e6;
#else
constexpr double kStretchBoundScale = 1.0;
constexpr double kFaceMassContrastScale = 1.0;
#endif
}  // namespace

void NewtonSolver::require_stretch_within_precision() const {
    // A cloth whose stretch is too stiff for its vertices' inertia at this step would hang
    // in mid-air: the single-precision solves no longer resolve its rigid motion.
    const SimulationData<std::vector> &d = host_sim_data;
    const MeshData<std::vector> &m = host_mesh_data;
    const auto &sf = d.stretch_face;
    const auto &si = d.soft_inertia;
    const uint n = uint(sf.indices.size()), S = d.num_verts_soft;
    if (sf.stiffness.size() < n || sf.rest_area.size() < n || sf.inv_rest_shape.size() < n || si.mass.size() < S ||
        si.inertia_weight.size() < S)
        return;
    const double h = scene_params->get_substep_dt();
    // A face's ratio over its bound, which grows as its edges shorten.
    struct Face {
        uint index = kInvalidIndex;
        double ratio = 0.0, bound = 0.0;
        double over() const { return ratio / bound; }
    };
    auto face = [&](uint i) {
        const uint3 t = sf.indices[i];
        double inertia = std::numeric_limits<double>::infinity();
        for (uint v : {t.x, t.y, t.z})
            if (v < S) inertia = std::min(inertia, double(si.mass[v]) * double(si.inertia_weight[v]));
        return Face{i, newton::stretch_inertia_ratio(Initializer::stretch_face_coefficient(d, i), inertia, h),
                    kStretchBoundScale * newton::stretch_inertia_bound(sf.rest_area[i], h)};
    };
    // The face furthest over its bound: the youngs_modulus the message suggests brings every
    // face within.
    const Face worst = parallel_block_reduce(
        n, Face{}, [&](uint i) { return face(i); },
        [](const Face &a, const Face &b) {
            if (b.index == kInvalidIndex) return a;
            if (a.index == kInvalidIndex) return b;
            return b.over() > a.over() || (b.over() == a.over() && b.index < a.index) ? b : a;
        });
    if (worst.index == kInvalidIndex || !(worst.ratio > worst.bound)) return;
    const uint v = sf.indices[worst.index].x;
    const uint registration_id =
        v < m.sa_vert_mesh_id.size() ? query_registration_id_from_sorted_index(m.sa_vert_mesh_id[v]) : 0u;
    const Initializer::WorldData *object = find_registered_world_data(registration_id);
    // Stretch faces belong to cloths alone.
    const auto *cloth = object ? std::get_if<Material::ClothMaterial>(&object->physics_material) : nullptr;
    if (!cloth) nuvra::log_fatal("Stretch face {} belongs to no registered cloth", worst.index);
    // The ratio grows with the step squared, and at a short enough step the fixed bound holds.
    const SceneParams &p = *scene_params;
    const double fixed_bound = kStretchBoundScale * newton::kMaxStretchInertiaRatio;
    // The remedy names implicit_dt alone: it is the step a user sets (a frame's step is
    // implicit_dt / num_substep, and num_substep is not settable from Python or a scene file).
    nuvra::log_error_and_throw(
        "Object '{}' (registration id {}): youngs_modulus = {:g} is too stiff for a step of {:g} s (implicit_dt {:g}): "
        "the stretch of the triangle at {} is {:g} times the inertia (mass / dt^2) of its lightest vertex, above {:g} "
        "(the bound for its edge length {:g} at this step), and a single-precision solve no longer resolves the "
        "cloth's motion (it would stop in mid-air); lower youngs_modulus to at most {:g}, or implicit_dt to at most "
        "{:g} s",
        object->name, registration_id, cloth->youngs_modulus, h, p.implicit_dt, describe_vertex(v), worst.ratio,
        worst.bound, std::sqrt(2.0 * double(sf.rest_area[worst.index])),
        double(cloth->youngs_modulus) * worst.bound / worst.ratio,
        h * std::sqrt(fixed_bound / worst.ratio) * double(p.num_substep));
}

void NewtonSolver::require_face_masses_comparable() const {
    // A triangle whose free vertices differ far in mass (a small triangle sharing a vertex
    // with a cloth of much larger faces) turns about its heavy vertex with only the inertia of
    // its light ones to hold the turn. The Jacobi-preconditioned solve measures every row by
    // its residual, which scales with the mass, and its diagonal, which the stretch dominates
    // as soon as the triangle tilts at all: the turn's error is seen by neither, so the light
    // vertices lag the cloth frame after frame (a 1 mm triangle on a 25 mm cloth: 4 to 8 % of
    // the fall) or tear, whatever the stiffness (bench/small_triangles.py).
    const SimulationData<std::vector> &d = host_sim_data;
    const MeshData<std::vector> &m = host_mesh_data;
    const auto &sf = d.stretch_face;
    const auto &si = d.soft_inertia;
    const uint n = uint(sf.indices.size()), S = d.num_verts_soft;
    if (si.mass.size() < S || m.sa_is_fixed.size() < S) return;
    struct Face {
        uint index = kInvalidIndex, light = kInvalidIndex, heavy = kInvalidIndex;
        double contrast = 0.0;
    };
    auto face = [&](uint i) {
        const uint3 t = sf.indices[i];
        Face f;
        f.index = i;
        for (uint v : {t.x, t.y, t.z}) {
            if (v >= S || m.sa_is_fixed[v] != 0) continue;  // a pinned vertex follows its target
            if (f.light == kInvalidIndex || si.mass[v] < si.mass[f.light]) f.light = v;
            if (f.heavy == kInvalidIndex || si.mass[v] > si.mass[f.heavy]) f.heavy = v;
        }
        if (f.light == kInvalidIndex || f.light == f.heavy) return Face{};
        f.contrast = double(si.mass[f.heavy]) / double(si.mass[f.light]);  // a massless vertex: infinity
        return f;
    };
    const Face worst = parallel_block_reduce(
        n, Face{}, [&](uint i) { return face(i); },
        [](const Face &a, const Face &b) {
            if (b.index == kInvalidIndex) return a;
            if (a.index == kInvalidIndex) return b;
            return b.contrast > a.contrast || (b.contrast == a.contrast && b.index < a.index) ? b : a;
        });
    if (worst.index == kInvalidIndex || !(worst.contrast > kFaceMassContrastScale * newton::kMaxFaceMassContrast))
        return;
    const uint3 t = sf.indices[worst.index];
    const std::vector<float3> &rest = d.x_rest;
    float shortest = std::numeric_limits<float>::infinity(), longest = 0.0f;
    if (std::max({t.x, t.y, t.z}) < rest.size())
        for (const uint2 e : {uint2(t.x, t.y), uint2(t.y, t.z), uint2(t.z, t.x)}) {
            const float L = length(rest[e.x] - rest[e.y]);
            shortest = std::min(shortest, L);
            longest = std::max(longest, L);
        }
    nuvra::log_error_and_throw(
        "init_solver: the triangle of {} (local vertices {}, {}, {}; edges {:g} to {:g} m) joins its vertex of mass {:g} "
        "kg to {} of mass {:g} kg, {:g} times heavier, more than {:g}: the light vertices turn about the heavy one with "
        "nothing but their own inertia to hold them, which the single-precision solve does not resolve, and they would "
        "lag the cloth or tear away from it. Change the mesh: refine the larger triangles around the heavy vertex or "
        "enlarge this triangle, so that the free vertices of every triangle are within {:g} times each other's mass",
        describe_vertex(worst.light), t.x < m.sa_vert_local_id.size() ? m.sa_vert_local_id[t.x] : t.x,
        t.y < m.sa_vert_local_id.size() ? m.sa_vert_local_id[t.y] : t.y,
        t.z < m.sa_vert_local_id.size() ? m.sa_vert_local_id[t.z] : t.z, shortest, longest, si.mass[worst.light],
        describe_vertex(worst.heavy), si.mass[worst.heavy], worst.contrast, newton::kMaxFaceMassContrast,
        newton::kMaxFaceMassContrast);
}

void NewtonSolver::measure_cloth_pieces() {
    smallest_cloth_piece = ClothPiece{};
    const MeshData<std::vector> &m = host_mesh_data;
    const std::vector<float3> &x = host_sim_data.x_rest;
    const uint V = std::min(host_sim_data.num_verts_soft, uint(x.size()));
    if (m.sa_is_fixed.size() < V || m.sa_vert_mesh_id.size() < V || m.vert_prefix.empty()) return;
    // Pieces by the edges between cloth vertices (union by the smaller root).
    std::vector<uint> root(V);
    for (uint v = 0; v < V; ++v) root[v] = v;
    auto find = [&](uint v) {
        while (root[v] != v) v = root[v] = root[root[v]];
        return v;
    };
    for (const uint2 e : m.sa_edges)
        if (e.x < V && e.y < V) {
            const uint a = find(e.x), b = find(e.y);
            if (a != b) root[std::max(a, b)] = std::min(a, b);
        }
    struct Piece {
        float3 lo, hi;
        uint vertices = 0;
        bool free = false;
    };
    std::vector<Piece> pieces(V);
    for (uint v = 0; v < V; ++v) {
        Piece &p = pieces[find(v)];
        if (p.vertices++ == 0) p.lo = p.hi = x[v];
        for (int k = 0; k < 3; ++k) p.lo[k] = std::min(p.lo[k], x[v][k]), p.hi[k] = std::max(p.hi[k], x[v][k]);
        p.free = p.free || m.sa_is_fixed[v] == 0;
    }
    // Roots in vertex order: the first of equally small pieces is kept.
    for (uint v = 0; v < V; ++v) {
        const Piece &p = pieces[v];
        if (root[v] != v || p.vertices < 2 || !p.free) continue;
        const double extent = length(p.hi - p.lo);
        if (!(extent < smallest_cloth_piece.extent)) continue;
        const uint mesh = m.sa_vert_mesh_id[v];
        const bool whole = mesh + 1 < m.vert_prefix.size() && m.vert_prefix[mesh + 1] - m.vert_prefix[mesh] == p.vertices;
        smallest_cloth_piece = {extent, v, whole};
    }
}

void NewtonSolver::require_cloth_pieces_seen_by_stop_test(const std::string &when) const {
    // A frame ends once a Newton step moves no vertex by the stop distance. A piece of cloth
    // smaller than that distance can turn, bend or stretch by its whole size without a step
    // ever showing it: its first solve's error (a turn that only its inertia resists, beside
    // stretch rows that swamp it) is never corrected, and its velocity carries the turn on
    // from frame to frame. A lone 0.1 mm triangle falling from rest at 1/60 s tipped over by
    // 40 % of its edge in 8 frames at youngs_modulus 1e4 and lagged free fall by 23 % at 1e5
    // (bench/lone_pieces.py). The bounding-box diagonal bounds every distance between two of
    // the piece's vertices: only a piece wholly below the distance is refused. The remedy
    // named is a larger piece: a shorter step lowers the distance, but 0.1 and 0.2 mm
    // triangles, a few stop distances across, still tipped over at 1/240 s.
    const ClothPiece &piece = smallest_cloth_piece;
    const float dt = scene_params->implicit_dt;
    const double stop = newton::small_step_threshold(dt);
    if (piece.vertex == kInvalidIndex || !(piece.extent < stop)) return;
    const MeshData<std::vector> &m = host_mesh_data;
    const uint registration_id = query_registration_id_from_sorted_index(m.sa_vert_mesh_id[piece.vertex]);
    const Initializer::WorldData *object = find_registered_world_data(registration_id);
    const std::string name = fmt::format("object '{}' (registration id {})", object ? object->name : std::string("?"),
                                         registration_id);
    const std::string what =
        piece.whole_object
            ? "Cloth " + name
            : fmt::format("The piece of cloth {} that holds its vertex {}", name, m.sa_vert_local_id[piece.vertex]);
    nuvra::log_error_and_throw(
        "{}: {} spans {:g} m (the diagonal of its rest bounding box), less than the Newton stop distance {:g} m "
        "(0.01 x implicit_dt {:g} s). A frame ends once its Newton step moves every vertex by less than that, so no "
        "iterate tells a turn or a bend of the piece from the solution, and it tips over or stops as it moves. Enlarge "
        "the piece beyond {:g} m (its mesh or the object's scale); a shorter implicit_dt lowers the distance, but "
        "pieces a few times larger than it still tipped over",
        when, what, piece.extent, stop, dt, stop);
}

namespace {

// A vertex's contact term at the smallest gap a barrier pair is evaluated at (the gap floor,
// kBarrierGapFloorFraction d_hat), per unit of stiffness x area: the largest gradient and
// Hessian the term reaches before the gap is raised to the floor. The penalty law reaches its
// largest gradient at zero gap; its Hessian is constant.
struct ContactTermScale {
    double gradient, hessian;
};
ContactTermScale contact_term_scale(float d_hat, uint contact_energy_type) {
    const float gap = contact_energy_type == 0 ? 0.0f : pair_barrier_gap_floor(d_hat);
    const GroundContactScalars c = ground_contact_scalars(gap, d_hat, 1.0f, contact_energy_type);
    return {std::abs(double(c.g)), std::abs(double(c.h))};
}

}  // namespace

void NewtonSolver::require_contact_within_range() const {
    const SceneParams &p = *scene_params;
    if (!p.use_floor && !p.use_self_collision) return;
    const MeshData<std::vector> &m = host_mesh_data;
    const SimulationData<std::vector> &d = host_sim_data;
    const uint V = uint(d.vert_d_hat.size());
    if (m.sa_vert_area.size() < V || m.sa_is_fixed.size() < V || d.vert_to_body.size() < V) return;
    const double kappa = p.stiffness_collision;
    const uint type = p.contact_energy_type;
    // Upper bound: the conjugate gradient solve sums squares of the right-hand side, so a
    // contact gradient above kMaxContactGradient (squares of 1e30, summed over up to 1e8
    // degrees of freedom) has no finite residual; the Hessian keeps the element bound.
    const uint worst = parallel_block_reduce(
        V, kInvalidIndex,
        [&](uint v) {
            const ContactTermScale c = contact_term_scale(d.vert_d_hat[v], type);
            const double k = kappa * double(m.sa_vert_area[v]);
            return k * c.gradient > kMaxContactGradient || k * c.hessian > Initializer::kMaxElementCoefficient
                       ? v
                       : kInvalidIndex;
        },
        [](uint a, uint b) { return std::min(a, b); });
    if (worst != kInvalidIndex) {
        const ContactTermScale c = contact_term_scale(d.vert_d_hat[worst], type);
        const double k = kappa * double(m.sa_vert_area[worst]);
        nuvra::log_error_and_throw(
            "stiffness_collision = {} is too large: the contact of {} (area {:g}, d_hat {:g}) would reach a gradient "
            "of {:g} and a Hessian of {:g} at its smallest gap, above {:g} and {:g}, with no finite solve in single "
            "precision; lower stiffness_collision",
            p.stiffness_collision, describe_vertex(worst), m.sa_vert_area[worst], d.vert_d_hat[worst],
            k * c.gradient, k * c.hessian, kMaxContactGradient, Initializer::kMaxElementCoefficient);
    }
    // Lower bound: at its smallest gap the contact must at least carry the weight of what
    // rests on it, or the weight presses it below that gap until the gap is lost in
    // rounding and the barrier has no finite value. A free cloth vertex carries its own
    // weight; a free body carries its weight on all its vertices at best. Vertices without
    // a contact distance have no contact term.
    const double g = length(p.gravity);
    if (!(g > 0.0)) return;
    auto capacity = [&](uint v) {
        return d.vert_d_hat[v] > 0.0f
                   ? kappa * double(m.sa_vert_area[v]) * contact_term_scale(d.vert_d_hat[v], type).gradient
                   : -1.0;
    };
    const uint soft = std::min<uint>(d.num_verts_soft, uint(d.soft_inertia.mass.size()));
    const uint light = parallel_block_reduce(
        soft, kInvalidIndex,
        [&](uint v) {
            const double f = capacity(v);
            return m.sa_is_fixed[v] == 0 && f >= 0.0 && f < double(d.soft_inertia.mass[v]) * g ? v : kInvalidIndex;
        },
        [](uint a, uint b) { return std::min(a, b); });
    uint light_body_vertex = kInvalidIndex;
    double body_force = 0.0, body_weight = 0.0;
    if (light == kInvalidIndex) {
        const uint B = d.num_affine_bodies;
        std::vector<double> force(B, 0.0);
        std::vector<uint> first(B, kInvalidIndex);
        for (uint v = d.num_verts_soft; v < V; ++v)
            if (const uint b = d.vert_to_body[v]; b < B && d.vert_d_hat[v] > 0.0f) {
                force[b] += capacity(v);
                first[b] = std::min(first[b], v);
            }
        for (uint b = 0; b < B && light_body_vertex == kInvalidIndex; ++b) {
            const uint dof = d.num_verts_soft + 4 * b;
            if (first[b] == kInvalidIndex || b >= d.abd_inertia.mass_matrix.size() || dof >= d.dof_is_fixed.size() ||
                d.dof_is_fixed[dof] != 0)
                continue;
            const double weight = double(d.abd_inertia.mass_matrix[b][0][0]) * g;
            if (force[b] < weight) light_body_vertex = first[b], body_force = force[b], body_weight = weight;
        }
    }
    if (light == kInvalidIndex && light_body_vertex == kInvalidIndex) return;
    const bool body = light == kInvalidIndex;
    const uint v = body ? light_body_vertex : light;
    nuvra::log_error_and_throw(
        "stiffness_collision = {} is too small: at its smallest gap (d_hat {:g}) the contact of {} pushes with at "
        "most {:g} N{}, less than the weight {:g} N it carries under gravity {:g}; it would sink until the gap is "
        "lost in rounding. Raise stiffness_collision",
        p.stiffness_collision, d.vert_d_hat[v], body ? "the rigid body of " + describe_vertex(v) : describe_vertex(v),
        body ? body_force : capacity(v), body ? " (all its vertices together)" : "",
        body ? body_weight : double(d.soft_inertia.mass[v]) * g, g);
}

void NewtonSolver::require_contact_distance_within_objects() const {
    // The setup lowers a free vertex's d_hat to its local feature size, but a vertex of a
    // fully pinned object keeps its object's value, and every query box of the scene grows by
    // the largest one: a d_hat beyond the object's own extent would make every pair of the
    // scene a contact candidate (and its barrier (gap - d_hat)^2 leaves single precision
    // long before 1e38). An object's d_hat is therefore at most the diagonal of its rest
    // bounding box.
    const MeshData<std::vector> &m = host_mesh_data;
    const std::vector<float3> &x = host_sim_data.x_rest;
    if (m.vert_prefix.empty() || m.vert_prefix.back() > x.size()) return;
    for (size_t mesh = 0; mesh + 1 < m.vert_prefix.size(); ++mesh) {
        const uint begin = m.vert_prefix[mesh], end = m.vert_prefix[mesh + 1];
        if (end <= begin) continue;
        const uint registration_id = query_registration_id_from_sorted_index(uint(mesh));
        const Initializer::WorldData *object = find_registered_world_data(registration_id);
        if (!object) continue;
        const float d_hat = std::visit([](const auto &mat) { return mat.d_hat; }, object->physics_material);
        float3 lo = x[begin], hi = x[begin];
        for (uint v = begin + 1; v < end; ++v)
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], x[v][k]), hi[k] = std::max(hi[k], x[v][k]);
        const double extent = length(hi - lo);
        if (double(d_hat) <= extent) continue;
        nuvra::log_error_and_throw("init_solver: the d_hat {:g} of object '{}' (registration id {}) is larger than "
                                   "the object itself (the diagonal of its rest bounding box is {:g}): every pair "
                                   "of the scene would be a contact candidate. Lower d_hat below the object's size "
                                   "(it is the distance at which contact starts to push).",
                                   d_hat, object->name, registration_id, extent);
    }
}

void NewtonSolver::require_motion_resolved_far_from_origin(const std::string &when) const {
    // Positions are single-precision: far from the origin a coordinate's float spacing
    // outgrows the move a frame makes under gravity. The first frame moves a free vertex by
    // |g_k| dt^2 along axis k; below a few spacings the move rounds to nothing or to a
    // multiple of the spacing, and the object hangs still or falls at a wrong rate.
    const SceneParams &p = *scene_params;
    const MeshData<std::vector> &m = host_mesh_data;
    const std::vector<float3> &x = host_sim_data.x_rest;
    if (m.vert_prefix.empty() || m.vert_prefix.back() > x.size() || m.sa_is_fixed.size() < x.size()) return;
    const double h = p.get_substep_dt();
    for (size_t mesh = 0; mesh + 1 < m.vert_prefix.size(); ++mesh) {
        const uint begin = m.vert_prefix[mesh], end = m.vert_prefix[mesh + 1];
        for (int k = 0; k < 3; ++k) {
            const double move = std::abs(double(p.gravity[k])) * h * h;
            if (!(move > 0.0)) continue;
            // The free vertex farthest from the origin along the axis.
            uint far = kInvalidIndex;
            for (uint v = begin; v < end; ++v)
                if (m.sa_is_fixed[v] == 0 && (far == kInvalidIndex || std::abs(x[v][k]) > std::abs(x[far][k]))) far = v;
            if (far == kInvalidIndex) continue;
            const double spacing = newton::float_spacing(x[far][k]);
            if (move >= newton::kMinResolvedMoveSpacings * spacing) continue;
            const char axis = "xyz"[k];
            nuvra::log_error_and_throw(
                "{}: {} lies too far from the origin for a frame to resolve its motion: its {} = {:g}, where "
                "single-precision positions are {:g} apart, and the first frame under gravity moves it by "
                "|gravity.{}| dt^2 = {:g} (dt {:g} s), less than {:g} such spacings (it would hang still or fall at "
                "a wrong rate). Move the scene nearer the origin (|{}| below {:g} at this step) or raise implicit_dt "
                "to at least {:.3g} s",
                when, describe_vertex(far), axis, x[far][k], spacing, axis, move, h, newton::kMinResolvedMoveSpacings, axis,
                newton::farthest_resolved_coordinate(move),
                double(p.implicit_dt) * std::sqrt(newton::kMinResolvedMoveSpacings * spacing / move));
        }
    }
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

void NewtonSolver::require_rigid_bodies_keep_their_shape() const {
    const SimulationData<std::vector> &d = host_sim_data;
    // A rigid body's matrix stays near a rotation while its orthogonality stiffness holds it:
    // the frame is not committed where the body would end flat, mirrored, shrunk or stretched
    // beyond the bounds a state file may give it. A stiffness too low for the body's loads
    // (1e3 on a 0.2 m box of density 1000 dropped 0.4 m onto the floor) crushed it flat
    // unseen; past those bounds no frame brings the body back. Only the result to be
    // committed is tested: a try dropped for its straight motion may crush a struck body.
    const uint first = d.num_verts_soft;
    for (uint b = 0; b < d.num_affine_bodies && first + 4 * size_t(b) + 3 < d.q_iter.size(); ++b) {
        const float3 *a = &d.q_iter[first + 4 * b + 1];
        const double ratio = affine_determinant_ratio(a[0], a[1], a[2]);
        const double lengths[3] = {double(length(a[0])), double(length(a[1])), double(length(a[2]))};
        const auto [shortest, longest] = std::minmax_element(lengths, lengths + 3);
        if (ratio > kMinAffineDeterminantRatio && *shortest >= kMinAffineColumnLength && *longest <= kMaxAffineColumnLength)
            continue;
        const uint mesh = b < d.body_to_mesh.size() ? d.body_to_mesh[b] : kInvalidIndex;
        const uint registration_id = mesh == kInvalidIndex ? kInvalidIndex : query_registration_id_from_sorted_index(mesh);
        const Initializer::WorldData *object = find_registered_world_data(registration_id);
        const auto *rigid = object ? std::get_if<Material::RigidMaterial>(&object->physics_material) : nullptr;
        const char *shape = ratio <= 0.0 ? "mirrored (inverted)"
                            : ratio <= kMinAffineDeterminantRatio ? "flat"
                            : *shortest < kMinAffineColumnLength  ? "shrunk"
                                                                  : "stretched";
        nuvra::log_error_and_throw(
            "Frame {} would leave {} {}: its affine matrix columns would have lengths {:.3g}, {:.3g} and {:.3g} "
            "(determinant {:.3g} times the cube of the longest; a rigid body keeps them from {:g} to {:g} and the "
            "ratio above {:g}). Its stiffness {} is too low to hold it rigid under the loads of the frame; raise "
            "stiffness (the default is 1e6). The frame is not committed",
            scene_params->current_frame, object ? describe_object(registration_id) : fmt::format("affine body {}", b),
            shape, lengths[0], lengths[1], lengths[2], ratio, kMinAffineColumnLength, kMaxAffineColumnLength,
            kMinAffineDeterminantRatio, rigid ? fmt::format("{:g}", rigid->stiffness) : std::string("?"));
    }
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
