/*
 * Chooses which vertices, edges and triangles take part in collision, derives contact distances
 * per vertex from the material and the surrounding mesh size, and gives the collision and
 * untangling records their first sizes. init_collision_data reads the finished mesh arrays,
 * including the vertex-to-triangle lists, so it runs after the mesh stage, and
 * upload_collision_data then passes its results to the device. Buffer lengths are written once, in
 * templates over the container kind; the HostSizer or DeviceSizer passed in decides whether a
 * member is resized or replaced, which keeps host and device lengths equal. Sizing of the
 * untangling record can be put off until ensure_untangling_data, which goes by the
 * containers_sized flags.
 */
#include "Solver/SimulationCore/initializer_collision.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Application/scene_params.h"
#include "Solver/SimulationCore/initializer_sim_detail.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv::Initializer {

namespace {

using nuvra::compute::Buffer;
using nuvra::compute::Device;

using detail::select_indices;
using detail::upload_array;

// Contact settings pulled out of the material variant, so the per-vertex code visits it once and
// then works with plain floats.
struct ContactMaterial {
    float contact_offset, d_hat, friction_mu;
};
// The generic lambda has to compile for each alternative of the variant, so a new material kind
// must also have these three members.
ContactMaterial contact_material(const WorldData &object) {
    return std::visit([](const auto &m) { return ContactMaterial{m.contact_offset, m.d_hat, m.friction_mu}; },
                      object.physics_material);
}

// Distance of p to the straight line through a and b (the midpoint stands in for a
// degenerate side).
float distance_to_line(const float3 &p, const float3 &a, const float3 &b) {
    const float3 ab = b - a;
    // The test below is on the squared length, so a side shorter than about 1e-4 counts as
    // degenerate and the division by len2 is skipped.
    const float len2 = dot(ab, ab);
    // t is not clamped to [0, 1], because the height of an obtuse triangle can meet the line
    // outside the side. With p = (3, 1), a = (0, 0), b = (2, 0): t = 6 / 4 = 1.5, the foot is (3,
    // 0) and the distance is 1.
    const float t = len2 <= 1e-8f ? 0.5f : dot(p - a, ab) / len2;
    return length(p - (a + t * ab));
}

// Resizes a host array or creates a device buffer of the same member.
struct HostSizer {
    template <typename T> void operator()(std::vector<T> &array, size_t n) const { array.resize(n); }
};
struct DeviceSizer {
    // Held by reference: the device must outlive the sizer, which callers build as a temporary for
    // a single sizing call.
    const Device &device;
    // Assignment replaces the former buffer, so its contents are not carried over as they are in
    // the host form.
    template <typename T> void operator()(Buffer<T> &buffer, size_t n) const { buffer = device.create_buffer<T>(n); }
};

// The integer division rounds down to whole units of 2^20 bytes, so 1572864 bytes are logged as 1
// MB. The second line appears above 2^30 bytes.
template <template <typename...> class C> void log_collision_bytes(const CollisionData<C> &record) {
    const uint64_t bytes = count_collision_buffer_bytes(record);
    nuvra::log_info("Allocated collision buffer size {} MB", bytes / 1048576u);
    const float gigabytes = float(bytes) / float(1ull << 30);
    if (gigabytes > 1.0f) nuvra::log_info("Allocated buffer size for collision pair = {} GB", gigabytes);
}

// Counters and per-DOF work arrays.
template <template <typename...> class C, typename Sizer>
void size_fixed_collision_buffers(CollisionData<C> &c, const Sizer &size, uint num_verts, uint num_dofs) {
    // These four lengths do not depend on the mesh. Code that starts using a further slot must
    // raise the length here, which changes host and device together.
    size(c.broad_phase_collision_count, 8);
    size(c.narrow_phase_collision_count, 12);
    size(c.narrow_phase_count_saved, 1);
    size(c.contact_energy, 4);
    size(c.toi_per_dof, num_dofs);
    size(c.vert_collision_work, num_verts);
    size(c.contact_dof_work0, num_dofs);
    size(c.contact_dof_work1, num_dofs);
    size(c.contact_dof_count0, num_dofs);
    size(c.contact_dof_count1, num_dofs);
    // The extra entry leaves room for an end offset behind the last DOF. The cast comes before the
    // addition, so the sum is formed in size_t.
    size(c.contact_dof_offset0, size_t(num_dofs) + 1);
    size(c.contact_dof_offset1, size_t(num_dofs) + 1);
}

// The two flags work independently, and members of a group that is switched off keep the size they
// had. With 1000 vertices and 3000 edges, ve is 4000: the narrow-phase list gets 8000 entries,
// sa_triplet_info 32000 and the arrays of length 24 * ve get 96000.
template <template <typename...> class C, typename Sizer>
void size_collision_buffers(CollisionData<C> &c, const Sizer &size, uint num_verts, uint num_edges, bool pair_lists,
                            bool contact_triplets) {
    // Widened before adding, so that neither the sum nor the products up to 24 * ve wrap at 32
    // bits.
    const size_t ve = size_t(num_verts) + num_edges;
    // E is twice the number of vertices plus edges here, not the edge count as in the other
    // functions.
    const size_t E = 2 * ve;
    if (pair_lists) {
        size(c.broad_phase_list_vf, 4 * size_t(num_verts));
        size(c.broad_phase_list_ee, 4 * size_t(num_edges));
        size(c.broad_phase_list_ef, 4 * size_t(num_edges));
        size(c.narrow_phase_list, E);
        size(c.narrow_phase_list_indices, E);
        size(c.sa_triplet_info, 8 * ve);
        size(c.sa_cgA_contact_offdiag_triplet_indices, 24 * ve);
        size(c.sa_cgA_contact_offdiag_triplet_indices2, 24 * ve);
        size(c.sa_cgA_contact_offdiag_triplet_property, 24 * ve);
        size(c.sa_cgA_contact_offdiag_triplet_property2, 24 * ve);
        size(c.narrow_phase_list_ef, size_t(num_edges));
        size(c.narrow_phase_list_ef_indices, size_t(num_edges));
    }
    // The lower bound keeps small scenes from starting with a tiny or empty list: 50 vertices and
    // 60 edges give E = 220, so 256 entries are made.
    if (contact_triplets) size(c.sa_cgA_contact_offdiag_triplet, std::max<size_t>(256, E));
    // Runs after the sizing, so the logged total reflects the new lengths.
    log_collision_bytes(c);
}

// One sizing table for host and device. Lengths depend on the mesh counts alone, so both records
// match as long as they are sized with the same counts.
template <template <typename...> class C, typename Sizer>
void size_untangling(UntanglingData<C> &u, const Sizer &size, uint nv, uint nf, uint ne) {
    // Copied into size_t so that products such as 4 * E are formed without 32-bit wrap.
    const size_t V = nv, F = nf, E = ne;
    // P is the capacity for per-task arrays and stays at least 2 even for a mesh without edges.
    const size_t P = std::max<size_t>(2, 2 * E);
    const size_t M = std::max({V, F, E, size_t(2)});
    // Rounds up to a multiple of 256: V = 100, F = 150 and E = 250 add up to 500, and (500 + 255)
    // / 256 * 256 = 512. A sum of 0 stays 0. R is rounded in the same way.
    const size_t S = (V + F + E + 255) / 256 * 256;
    const size_t R = (4 * E + 255) / 256 * 256;
    // The ef_pair arrays share the length E, so an index that is valid in one of them is valid in
    // the others.
    size(u.ef_pair_adj_pairs, E);
    size(u.ef_pair_contour_index, E);
    size(u.ef_pair_mesh_index, E);
    size(u.ef_pair_region_code, E);
    size(u.ef_pair_length, E);
    size(u.contour_count, 1);
    size(u.ef_pair_pos_2d, E);
    size(u.ef_pair_pos_3D, E);
    size(u.vert_region_indices_csr, 2 * V + 1);
    size(u.edge_region_indices_csr, 2 * E + 1);
    size(u.face_region_indices_csr, 2 * F + 1);
    size(u.face_normals, F);
    size(u.edge_normals, E);
    size(u.vertex_normals, V);
    size(u.prp_vert_adj_contours_csr, 5 * E);
    size(u.prp_total_counts, 100);
    size(u.prp_scratch_per_edge, E);
    size(u.prp_runtime_count, M);
    size(u.prp_runtime_prefix, M);
    size(u.prp_runtime_flags, 4 * E);
    size(u.prp_keyed_csr_fill_counts, R);
    size(u.prp_runtime_uint2_indices, 4 * E);
    size(u.prp_runtime_hit_attrs, 4 * E);
    size(u.prp_batch_uint2_indices, 4 * E);
    size(u.prp_batch_hit_attrs, 4 * E);
    size(u.prp_batch_combo_dirs, P);
    size(u.prp_batch_hit_combo_id, 4 * E);
    size(u.prp_batch_selected_roots, P);
    size(u.prp_batch_vf_request_src_ids, 4 * P);
    size(u.prp_batch_vf_request_task_id, 4 * P);
    size(u.prp_batch_ee_request_src_ids, 4 * P);
    size(u.prp_batch_ee_request_ray_max_dist, 4 * P);
    size(u.prp_batch_ee_request_task_id, 4 * P);
    size(u.prp_batch_fv_request_dst_ids, 4 * P);
    size(u.prp_batch_fv_request_task_id, 4 * P);
    size(u.prp_batch_task_contour_idx, P);
    size(u.prp_batch_task_target_face_range, P);
    size(u.prp_batch_task_target_edge_range, P);
    size(u.prp_batch_task_target_edge_proj_min, P);
    size(u.prp_batch_task_source_face_range, P);
    // Prefix arrays get P + 1 entries, which leaves room for the end of the last task's range.
    size(u.prp_batch_task_src_face_prefix, P + 1);
    size(u.prp_batch_task_src_face_ids, 4 * E);
    size(u.prp_batch_task_dst_face_prefix, P + 1);
    size(u.prp_batch_task_dst_face_ids, 4 * E);
    size(u.prp_batch_task_dst_edge_prefix, P + 1);
    size(u.prp_batch_task_dst_edge_ids, 4 * E);
    // These two get one element whatever the mesh size, so code that needs more must enlarge them
    // before use.
    size(u.prp_batch_task_boundary_hop_dense, 1);
    size(u.prp_batch_task_boundary_geom_dense, 1);
    size(u.prp_batch_task_locality_max_hop, P);
    size(u.prp_batch_task_hit_range, P);
    size(u.prp_batch_compact_task_id, 4 * E);
    size(u.prp_batch_combo_summary, P);
    size(u.prp_keyed_csr_count_src, S);
    size(u.prp_csr_touched_rows, S);
    size(u.prp_keyed_csr_prefix_src, S);
    size(u.prp_csr_touched_counts, S);
    size(u.prp_keyed_csr_data_src, 4 * E);
    size(u.prp_csr_touched_prefix, 4 * E);
    size(u.prp_runtime_cc_parent, 4 * E);
    size(u.prp_runtime_cc_changed, 1);
    size(u.prp_scratch_word, 1);
    size(u.prp_runtime_root_task_idx, 4 * E);
    size(u.prp_runtime_root_hit_count, 4 * E);
    size(u.prp_runtime_root_kept_hit_count, 4 * E);
    size(u.prp_runtime_root_boundary_attached, 4 * E);
    size(u.prp_runtime_root_coverage_count, 4 * E);
    size(u.prp_runtime_root_canonical_key, 4 * E);
    size(u.prp_runtime_root_canonical_key_high, 4 * E);
    size(u.prp_runtime_root_max_kept_tgt_geom, 4 * E);
    size(u.prp_keyed_csr_hash_keys, 1);
    size(u.prp_runtime_coverage_dense_mask, 1);
    size(u.prp_runtime_root_dense_id, 4 * E);
    size(u.prp_runtime_valid_root_count, 1);
    size(u.prp_batch_task_ef_prefix, P + 1);
    size(u.prp_batch_task_ef_edges, 1);
    size(u.prp_batch_task_ef_faces, 1);
    size(u.prp_batch_selected_boundary_counts, P);
    size(u.prp_batch_selected_hit_counts, P);
    size(u.prp_batch_selected_keys, P);
    size(u.prp_batch_selected_key_highs, P);
    size(u.prp_batch_task_component_count, P);
    size(u.prp_batch_task_largest_component_hits, P);
    size(u.prp_batch_task_max_kept_tgt_geom, P);
}

}  // namespace

// ---- Collision elements and contact parameters -----------------------------------------------------

std::vector<float> local_feature_sizes(const MeshData<std::vector> &md, bool with_fixed) {
    const std::vector<float3> &x = md.sa_rest_x;
    // The start value stands until an incident edge or triangle lowers it, so vertices without
    // either need no special case.
    std::vector<float> feature(x.size(), 1e10f);
    // One fixed vertex drops the whole edge or triangle, for its free vertices too. A free vertex
    // whose edges all lead to fixed ones therefore keeps 1e10, and its contact thickness then
    // follows from the material alone.
    auto skipped = [&](uint v) { return !with_fixed && md.sa_is_fixed[v] != 0; };
    for (const uint2 &e : md.sa_edges) {
        if (skipped(e.x) || skipped(e.y)) continue;
        const float len = length(x[e.x] - x[e.y]);
        feature[e.x] = std::min(feature[e.x], len);
        feature[e.y] = std::min(feature[e.y], len);
    }
    for (const uint3 &t : md.sa_faces) {
        if (skipped(t.x) || skipped(t.y) || skipped(t.z)) continue;
        // The smallest height can be shorter than the shortest side: a triangle with sides 3, 4
        // and 5 has heights 4, 3 and 2.4, giving h = 2.4. The last term caps h at 1e4.
        const float h = std::min({distance_to_line(x[t.x], x[t.y], x[t.z]), distance_to_line(x[t.y], x[t.z], x[t.x]),
                                  distance_to_line(x[t.z], x[t.x], x[t.y]), 1e4f});
        // The three vertices share the triangle's smallest height, rather than taking the height
        // from their own corner.
        for (int k = 0; k < 3; ++k) feature[t[k]] = std::min(feature[t[k]], h);
    }
    return feature;
}

// The vertex selection comes first because the edge test reads it through collides. The closing
// force estimate is for the log and is not stored.
void init_collision_data(const std::vector<WorldData> &objects, const MeshData<std::vector> &md,
                         SimulationData<std::vector> &sd, CollisionData<std::vector> &) {
    const uint V = md.num_verts, F = md.num_faces, E = md.num_edges;

    // An empty triangle list is what marks an inner vertex of a tetrahedral object, so
    // vert_adj_face_lists must be built by now.
    const IndexPredicate is_collision_vertex = [&](uint v) {
        return md.sa_vert_mesh_type[v] != uint(Material::MaterialType::Tetrahedral) ||
               !md.vert_adj_face_lists[v].empty();
    };
    sd.collision_verts = select_indices(V, is_collision_vertex);
    // vector<bool> packs its entries into shared words, so it is filled in a serial loop; parallel
    // writes to neighbouring vertices would race.
    std::vector<bool> collides(V, false);
    for (uint v : sd.collision_verts) collides[v] = true;

    // No vertex test is needed: a triangle's corners have non-empty triangle lists and so pass the
    // vertex test above.
    const IndexPredicate is_collision_face = [](uint) { return true; };
    sd.collision_faces = select_indices(F, is_collision_face);
    const IndexPredicate is_collision_edge = [&](uint e) {
        return collides[md.sa_edges[e].x] && collides[md.sa_edges[e].y];
    };
    sd.collision_edges = select_indices(E, is_collision_edge);

    const std::vector<float> feature = local_feature_sizes(md, false);

    sd.vert_d_hat.assign(V, 0.0f);
    sd.vert_thickness.assign(V, 0.0f);
    sd.vert_friction_mu.assign(V, 0.0f);
    // Splits the usable length e between thickness and d_hat, so that their sum stays within e.
    // With contact_offset 0.002 and d_hat 0.001, a feature of 0.01 gives e = 0.009, thickness
    // 0.001 and d_hat 0.001. A feature of 0.001 gives e = 0.0009, hence thickness 0.00045 and
    // d_hat 0.00045.
    const auto compute_vert_contact_params = [&](uint i) {
        const ContactMaterial c = contact_material(objects[md.sa_vert_mesh_id[i]]);
        const float e = kFeatureFraction * feature[i];
        const float thickness = e > 0.5f * c.contact_offset ? 0.5f * c.contact_offset : 0.5f * e;
        sd.vert_thickness[i] = thickness;
        sd.vert_d_hat[i] = std::min(e - thickness, c.d_hat);
        sd.vert_friction_mu[i] = c.friction_mu;
    };
    // Safe to split across threads because vertex i writes just its own slots, which were
    // allocated above.
    parallel_for(0, V, 256, compute_vert_contact_params);

    const SceneParams &params = get_scene_params();
    const float kappa = params.stiffness_collision, d_hat = params.d_hat, d = 1e-5f;
    // The negated derivative of the log barrier -(d - d_hat)^2 * ln(d / d_hat), times kappa, at
    // distance d. For d_hat = 1e-3 the bracket is -9.21 - 100 + 1 = -108.21, and times 0.00099
    // this gives a force of about 0.107 * kappa.
    const float force = -kappa * (2.0f * std::log(d / d_hat) - d_hat / d + 1.0f) * (d_hat - d);
    float area_sum = 0.0f;
    for (float a : md.sa_vert_area) area_sum += a;
    // Avoids dividing by zero for a mesh without vertices.
    const float avg_area = V == 0 ? 0.0f : area_sum / float(V);
    nuvra::log_info("Max force per area can provided by kappa {:1.2e} in d_hat {:1.2e}m and min_dist {:1.2e}m = "
                    "{:1.2e}N (Multiplied by avgArea {:6.5f} = {}N) ",
                    kappa, d_hat, d, force, avg_area, force * avg_area);
}

namespace {

// Host is SimulationData<std::vector>, const for separate device copies.
template <typename Host>
void upload_collision_data_impl(nuvra::compute::Device &device, nuvra::compute::Stream &stream, Host &h,
                                SimulationData<nuvra::compute::Buffer> &d, ElementOutputStorage storage) {
    const bool shared = storage == ElementOutputStorage::SharedWithHost;
    // With shared set, the buffers lie over the host arrays, so those arrays must not be resized
    // or freed while the buffers are in use.
    auto up = [&](auto &host, auto &buffer) { detail::share_or_upload(device, stream, host, buffer, shared); };
    up(h.collision_verts, d.collision_verts);
    up(h.collision_faces, d.collision_faces);
    up(h.collision_edges, d.collision_edges);
    up(h.vert_d_hat, d.vert_d_hat);
    up(h.vert_thickness, d.vert_thickness);
    up(h.vert_friction_mu, d.vert_friction_mu);
    // Waits here so that the caller may change or free the host arrays of a separate copy after
    // the return.
    stream << nuvra::compute::synchronize();
}

}  // namespace

void upload_collision_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                           const SimulationData<std::vector> &h, SimulationData<nuvra::compute::Buffer> &d,
                           const CollisionData<std::vector> &, CollisionData<nuvra::compute::Buffer> &) {
    // Const host arrays cannot serve as shared buffer memory, so this overload is fixed to
    // separate copies.
    upload_collision_data_impl(device, stream, h, d, ElementOutputStorage::Separate);
}

void upload_collision_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                           SimulationData<std::vector> &h, SimulationData<nuvra::compute::Buffer> &d,
                           const CollisionData<std::vector> &, CollisionData<nuvra::compute::Buffer> &,
                           ElementOutputStorage storage) {
    upload_collision_data_impl(device, stream, h, d, storage);
}

// ---- Collision buffers ---------------------------------------------------------------------------------

void size_host_collision_data(CollisionData<std::vector> &c, const nuvra::compute::Device &, uint num_verts, uint,
                              uint, uint num_dofs) {
    size_fixed_collision_buffers(c, HostSizer{}, num_verts, num_dofs);
}

void allocate_fixed_device_collision_buffers(CollisionData<nuvra::compute::Buffer> &c,
                                             const nuvra::compute::Device &device, uint num_verts, uint num_dofs) {
    size_fixed_collision_buffers(c, DeviceSizer{device}, num_verts, num_dofs);
}

void allocate_host_collision_buffers(CollisionData<std::vector> &c, const nuvra::compute::Device &, uint num_verts,
                                     uint, uint num_edges, uint, bool pair_lists, bool contact_triplets) {
    size_collision_buffers(c, HostSizer{}, num_verts, num_edges, pair_lists, contact_triplets);
}

void allocate_device_collision_buffers(CollisionData<nuvra::compute::Buffer> &c, const nuvra::compute::Device &device,
                                       uint num_verts, uint, uint num_edges, uint, bool pair_lists,
                                       bool contact_triplets) {
    size_collision_buffers(c, DeviceSizer{device}, num_verts, num_edges, pair_lists, contact_triplets);
}

// ---- Untangling record ---------------------------------------------------------------------------------

void allocate_host_untangling_data(UntanglingData<std::vector> &u, const nuvra::compute::Device &, uint num_verts,
                                   uint num_faces, uint num_edges, uint, bool, bool) {
    size_untangling(u, HostSizer{}, num_verts, num_faces, num_edges);
    // Set after the sizing, so an exception on the way leaves the flag unset and a later
    // ensure_untangling_data tries again.
    u.containers_sized = true;
}

void allocate_device_untangling_data(UntanglingData<nuvra::compute::Buffer> &u, const nuvra::compute::Device &device,
                                     uint num_verts, uint num_faces, uint num_edges, uint, bool, bool) {
    size_untangling(u, DeviceSizer{device}, num_verts, num_faces, num_edges);
    u.containers_sized = true;
}

// The records are tested separately, so one that is already sized keeps its contents while the
// other is filled in. The flags say nothing about the counts used: calling again with larger
// counts does not enlarge a sized record.
void ensure_untangling_data(UntanglingData<std::vector> &host, UntanglingData<nuvra::compute::Buffer> &dev,
                            const nuvra::compute::Device &device, uint num_verts, uint num_faces, uint num_edges) {
    if (!host.containers_sized) allocate_host_untangling_data(host, device, num_verts, num_faces, num_edges, 0, true, true);
    if (!dev.containers_sized) allocate_device_untangling_data(dev, device, num_verts, num_faces, num_edges, 0, true, true);
}

}  // namespace tolv::Initializer
