#pragma once
// The tangled cloth-and-box scene of the resolver benchmark and its cross-checks, and the
// edge-face intersection pairs of a solver's current positions as one Newton iteration
// finds them: both hierarchies built at the positions (face leaves grown by the activation
// distance, edge leaves by the thickness), edges queried against the face tree, then the
// device detection. The candidate and pair lists grow until everything is stored.
#include <vector>

#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "sim_test_scenes.h"

namespace tolv::testing {

// Registers a grid x grid cloth of 1 m side at height 0.5 and a solid box of 0.6 m,
// tilted and placed through it.
inline void register_cloth_through_box(NewtonSolver &s, uint grid) {
    Initializer::WorldData cloth = make_cloth_grid(grid, 1.0f / float(grid - 1), Material::StretchModel::FEM_Membrane,
                                                   "cloth");
    cloth.translation = float3(0.0f, 0.5f, 0.0f);
    s.register_world_data(cloth);
    Initializer::WorldData box = make_unit_cube(true, "box");
    box.scale = float3(0.6f);
    box.translation = float3(0.2f, 0.23f, 0.19f);
    box.rotation = float3(0.15f, 0.05f, 0.2f);
    s.register_world_data(box);
}

// The face and edge trees built and refit at the current positions, face leaves grown by
// the activation distance, edge leaves by the thickness.
inline void build_trees_at_current_positions(NewtonSolver &s) {
    nuvra::compute::Stream &st = *s.device_resources.active_stream;
    const auto x = s.sim_data.x_iter.view();
    s.lbvh_face.reduce_face_aabb(st, x, s.mesh_data.sa_faces.view());
    s.lbvh_face.construct_tree(st);
    s.lbvh_face.update_face_leaf_aabb(st, s.sim_data.vert_d_hat.view(), x, x, s.mesh_data.sa_faces.view());
    s.lbvh_face.refit(st);
    s.lbvh_edge.reduce_edge_aabb(st, x, s.mesh_data.sa_edges.view());
    s.lbvh_edge.construct_tree(st);
    s.lbvh_edge.update_edge_leaf_aabb(st, s.sim_data.vert_thickness.view(), x, x, s.mesh_data.sa_edges.view());
    s.lbvh_edge.refit(st);
}

// Whether the lists held every candidate and pair within eight attempts.
inline bool detect_ef_pairs_through_face_tree(NewtonSolver &s) {
    CollisionData<nuvra::compute::Buffer> &dc = s.collision_data;
    CollisionData<std::vector> &hc = s.host_collision_data;
    nuvra::compute::Device &device = *s.device_resources.active_device;
    nuvra::compute::Stream &st = *s.device_resources.active_stream;
    const auto x = s.sim_data.x_iter.view();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<uint> zeros(dc.broad_phase_collision_count.size(), 0u);
        st << dc.broad_phase_collision_count.copy_from(zeros.data());
        std::vector<uint> nzeros(dc.narrow_phase_collision_count.size(), 0u);
        st << dc.narrow_phase_collision_count.copy_from(nzeros.data());
        build_trees_at_current_positions(s);
        s.lbvh_face.broad_phase_query_ef(st, x, x, s.mesh_data.sa_edges.view(), dc.broad_phase_collision_count.view(4, 1),
                                         dc.broad_phase_list_ef.view(), s.sim_data.vert_d_hat.view(),
                                         s.sim_data.vert_thickness.view());
        hc.broad_phase_collision_count.resize(dc.broad_phase_collision_count.size());
        st << dc.broad_phase_collision_count.copy_to(hc.broad_phase_collision_count.data());
        if (2ull * hc.broad_phase_collision_count[4] > dc.broad_phase_list_ef.size()) {
            dc.broad_phase_list_ef = device.create_buffer<uint>(4ull * hc.broad_phase_collision_count[4]);
            continue;
        }
        s.intersection_resolver.device_detect_ef_pairs(st, x, s.mesh_data.sa_edges.view(), s.mesh_data.sa_faces.view(),
                                                       s.sim_data.vert_property.view(), s.sim_data.vert_d_hat.view());
        hc.narrow_phase_collision_count.resize(dc.narrow_phase_collision_count.size());
        st << dc.narrow_phase_collision_count.copy_to(hc.narrow_phase_collision_count.data());
        const uint n = hc.narrow_phase_collision_count[1];
        if (n <= dc.narrow_phase_list_ef.size()) return true;
        dc.narrow_phase_list_ef = device.create_buffer<CollisionPair::EfPair>(2 * n);
        dc.narrow_phase_list_ef_indices = device.create_buffer<uint2>(2 * n);
    }
    return false;
}

}  // namespace tolv::testing
