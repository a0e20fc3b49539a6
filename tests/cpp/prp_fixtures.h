#pragma once
// Small hand-made tangled scenes for the PRP stages, set up through the solver and with
// their EF pairs, adjacency and contours built by the intersection resolver itself:
//  - CrossingSquares: two two-triangle squares of different cloth objects crossing in
//    one open segment (object 0: vertices 0-3, object 1: vertices 4-7);
//  - PiercedCloth: a 4 x 4 cloth grid (vertices 0-15, row-major, spacing 0.3 in the
//    plane y = 1) pierced through its middle cell (vertices 5, 6, 9, 10) by a small
//    rigid box (vertices 16-23);
//  - FoldedStrip: one cloth strip folded over so that its end (vertices 8-11) passes
//    through its first quad (vertices 0-3).
// Every scene has its positions at rest and exactly one contour.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "sim_test_scenes.h"

namespace tolv::testing {

enum class PrpFixture { CrossingSquares, PiercedCloth, FoldedStrip };

struct PrpScene {
    std::unique_ptr<NewtonSolver> solver;
    const MeshData<std::vector> &mesh() const { return solver->host_mesh_data; }
    SimulationData<std::vector> &sim() { return solver->host_sim_data; }
    CollisionData<std::vector> &collision() { return solver->host_collision_data; }
    UntanglingData<std::vector> &untangling() { return solver->host_untangling_data; }
    uint ef_pair_count() const { return solver->host_collision_data.narrow_phase_collision_count[1]; }
};

namespace prp_detail {

using Positions = std::vector<std::array<float, 3>>;
using Faces = std::vector<std::array<uint32_t, 3>>;

inline Initializer::WorldData cloth(const char *name, const Positions &p, const Faces &f) {
    return world_object(name, p, f, Material::ClothMaterial{}, Material::MaterialType::Cloth);
}

// Quads between consecutive vertex pairs (2i, 2i + 1), two triangles each.
inline Faces strip_faces(uint32_t quads) {
    Faces f;
    for (uint32_t i = 0; i < quads; ++i) {
        const uint32_t a = 2 * i;
        f.push_back({a, a + 2, a + 1});
        f.push_back({a + 1, a + 2, a + 3});
    }
    return f;
}

inline void register_objects(NewtonSolver &s, PrpFixture which) {
    switch (which) {
    case PrpFixture::CrossingSquares:
        // A horizontal square at y = 1 and a vertical one in the plane z = 0.5.
        s.register_world_data(cloth("flat", {{0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}}, {{0, 2, 1}, {0, 3, 2}}));
        s.register_world_data(cloth("upright", {{0.15f, 0.6f, 0.5f}, {0.75f, 0.6f, 0.5f}, {0.75f, 1.5f, 0.5f},
                                                {0.15f, 1.5f, 0.5f}},
                                    {{0, 1, 2}, {0, 2, 3}}));
        break;
    case PrpFixture::PiercedCloth: {
        Positions p;
        Faces f;
        for (uint32_t j = 0; j < 4; ++j)
            for (uint32_t i = 0; i < 4; ++i) p.push_back({0.3f * float(i), 1.0f, 0.3f * float(j)});
        for (uint32_t j = 0; j < 3; ++j)
            for (uint32_t i = 0; i < 3; ++i) {
                const uint32_t a = 4 * j + i, b = a + 1, c = a + 4, d = c + 1;
                f.push_back({a, c, b});
                f.push_back({b, c, d});
            }
        s.register_world_data(cloth("grid", p, f));
        // Off the middle cell's diagonal (x + z = 0.9), so no crossing is degenerate, and
        // centred below the cloth, so its centre stands apart from the contour's.
        Initializer::WorldData box = make_unit_cube(true, "box");
        box.scale = float3(0.12f);
        box.translation = float3(0.42f, 0.9f, 0.39f);
        s.register_world_data(box);
        break;
    }
    case PrpFixture::FoldedStrip: {
        // Profile points in (x, y); the strip spans z in [0, 1], narrowed to [0.2, 0.8]
        // on its descending end, which crosses the first quad at x = 0.7333.
        const float profile[6][2] = {{0, 1}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {0.6f, 0.5f}};
        Positions p;
        for (int i = 0; i < 6; ++i) {
            const float lo = i < 4 ? 0.0f : 0.2f, hi = i < 4 ? 1.0f : 0.8f;
            p.push_back({profile[i][0], profile[i][1], lo});
            p.push_back({profile[i][0], profile[i][1], hi});
        }
        s.register_world_data(cloth("strip", p, strip_faces(5)));
        break;
    }
    }
}

// The scene parameters of the PRP scenes: no floor, PRP untangling on the CPU path.
inline void use_prp_params() {
    SceneParams &params = get_scene_params();
    params.use_floor = false;
    params.use_untangling = true;
    params.use_untangling_PRP = true;
    params.use_untangling_ICM = false;
    params.use_untangling_GIA = false;
    params.use_gpu_untangling = false;
    params.prp_debug = false;
}

// Every (edge, face) pair as a broad-phase candidate, then the device detection, growing
// the EF list until it holds every pair.
inline void detect_all_ef_pairs(NewtonSolver &s) {
    CollisionData<nuvra::compute::Buffer> &dc = s.collision_data;
    CollisionData<std::vector> &hc = s.host_collision_data;
    nuvra::compute::Device &device = *s.device_resources.active_device;
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    const uint E = s.host_mesh_data.num_edges, F = s.host_mesh_data.num_faces;
    std::vector<uint> candidates;
    for (uint e = 0; e < E; ++e)
        for (uint f = 0; f < F; ++f) candidates.insert(candidates.end(), {e, f});
    dc.broad_phase_list_ef = device.create_buffer<uint>(candidates.size());
    stream << dc.broad_phase_list_ef.copy_from(candidates.data());
    hc.broad_phase_collision_count.assign(dc.broad_phase_collision_count.size(), 0u);
    hc.broad_phase_collision_count[4] = E * F;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<uint> zeros(dc.narrow_phase_collision_count.size(), 0u);
        stream << dc.narrow_phase_collision_count.copy_from(zeros.data());
        s.intersection_resolver.device_detect_ef_pairs(stream, s.sim_data.x_iter.view(), s.mesh_data.sa_edges.view(),
                                                       s.mesh_data.sa_faces.view(), s.sim_data.vert_property.view(),
                                                       s.sim_data.vert_d_hat.view());
        hc.narrow_phase_collision_count.resize(dc.narrow_phase_collision_count.size());
        stream << dc.narrow_phase_collision_count.copy_to(hc.narrow_phase_collision_count.data());
        const uint n = hc.narrow_phase_collision_count[1];
        if (n <= dc.narrow_phase_list_ef.size()) return;
        dc.narrow_phase_list_ef = device.create_buffer<CollisionPair::EfPair>(2 * n);
        dc.narrow_phase_list_ef_indices = device.create_buffer<uint2>(2 * n);
    }
    FAIL() << "EF list did not grow to its pairs";
}

}  // namespace prp_detail

// Builds the scene, detects its EF pairs at rest, prepares them and groups them into
// contours with the resolver's own stages.
// Initialises the solver of a scene whose objects are registered, then finds its EF pairs
// by brute force, prepares them and builds the contours.
inline void prepare_prp_scene(PrpScene &scene) {
    NewtonSolver &s = *scene.solver;
    s.create_device("", "");
    s.init_solver();
    EXPECT_TRUE(s.init_solver_completed);
    s.host_sim_data.x_iter = s.host_sim_data.x;
    nuvra::compute::Stream &stream = *s.device_resources.active_stream;
    stream << s.sim_data.x_iter.copy_from(s.host_sim_data.x_iter.data());
    prp_detail::detect_all_ef_pairs(s);
    s.intersection_resolver.download_ef_pairs(stream);
    s.intersection_resolver.prepare_ef_pairs(*s.device_resources.active_device, stream);
    build_intersection_contours(s.host_untangling_data, s.host_collision_data);
}

inline PrpScene make_prp_scene(PrpFixture which) {
    PrpScene scene{std::make_unique<NewtonSolver>()};
    prp_detail::use_prp_params();
    prp_detail::register_objects(*scene.solver, which);
    prepare_prp_scene(scene);
    return scene;
}

}  // namespace tolv::testing
