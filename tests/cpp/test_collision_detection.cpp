// The proximity pass of the Newton step on a solver: two cloths lying closer than their
// contact distance. Forced tiny list capacities give the same pairs as large ones, a
// growth in a later Newton iteration keeps the first iteration's pairs bit for bit, and
// pairs inside their thickness are counted in the collision statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "Solver/SimulationSolver/buffer_transfer.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "distance_reference.h"
#include "log_capture.h"
#include "sim_test_scenes.h"

using namespace tolv;
using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;
using Pair = CollisionPair::CollisionPairTemplate;

namespace {

// Two 6 x 6 cloths of spacing 0.1, the upper one `gap` above the lower and shifted
// sideways, both with contact offset 0.01 (pair thickness 0.01, activation 0.001).
void build_two_cloths(NewtonSolver &s, float gap) {
    for (int k = 0; k < 2; ++k) {
        Initializer::WorldData c =
            tolv::testing::make_cloth_grid(6, 0.1f, Material::StretchModel::FEM_Membrane, k ? "upper" : "lower");
        c.translation = k ? float3(0.03f, 0.5f + gap, 0.04f) : float3(0.0f, 0.5f, 0.0f);
        std::get<Material::ClothMaterial>(c.physics_material).contact_offset = 0.01f;
        s.register_world_data(c);
    }
    s.create_device("", "");
    s.init_solver();
    ASSERT_TRUE(s.init_solver_completed);
    s.scene_params->use_self_collision = true;
    s.scene_params->contact_energy_type = 1;
}

struct Found {
    std::vector<Pair> pairs;
    std::vector<uint2> ids;
};

// Positions x into the iterate (and the step start, for the hierarchies), the counters
// reset as the Newton step does, the proximity pass, and the pairs it left in the list.
Found detect(NewtonSolver &s, const std::vector<float3> &x, uint iteration, bool rebuild = true) {
    Stream &stream = *s.device_resources.active_stream;
    Device &device = *s.device_resources.active_device;
    s.scene_params->current_nonlinear_iter = iteration;
    buffer_upload(stream, x, s.sim_data.x_iter);
    if (rebuild) {
        buffer_upload(stream, x, s.sim_data.x_step_start);
        s.begin_frame_collision(stream, false);
    }
    s.narrow_phase_detector.reset_broad_phase_count(stream);
    s.narrow_phase_detector.reset_narrow_phase_count(stream);
    s.narrow_phase_detector.reset_contact_assembly_counts(stream);
    s.collision_detection(device, stream);
    const uint n = s.host_collision_data.narrow_phase_collision_count.at(0);
    Found f{std::vector<Pair>(n), std::vector<uint2>(n)};
    if (n)
        stream << s.collision_data.narrow_phase_list.view(0, n).copy_to(f.pairs.data())
               << s.collision_data.narrow_phase_list_indices.view(0, n).copy_to(f.ids.data())
               << nuvra::compute::synchronize();
    return f;
}

// Records of [begin, end) by (type, first id, second id); their bytes as the value.
std::map<std::tuple<uint, uint, uint>, std::vector<unsigned char>> by_key(const Found &f, size_t begin, size_t end) {
    std::map<std::tuple<uint, uint, uint>, std::vector<unsigned char>> m;
    for (size_t k = begin; k < end; ++k) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&f.pairs[k]);
        m[{collision_pair_type(f.pairs[k]), f.ids[k].x, f.ids[k].y}] = std::vector<unsigned char>(b, b + sizeof(Pair));
    }
    EXPECT_EQ(m.size(), end - begin) << "a pair written twice";
    return m;
}

// Lists of one element (pairs) or one pair (candidates): every pass overflows at once.
void force_tiny_lists(NewtonSolver &s) {
    const Device &device = *s.device_resources.active_device;
    s.collision_data.broad_phase_list_vf = device.create_buffer<uint>(2);
    s.collision_data.broad_phase_list_ee = device.create_buffer<uint>(2);
    s.collision_data.narrow_phase_list = device.create_buffer<Pair>(1);
    s.collision_data.narrow_phase_list_indices = device.create_buffer<uint2>(1);
}

size_t count_containing(const std::vector<std::string> &lines, const std::string &text) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

TEST(CollisionDetection, TinyCapacitiesGiveTheSamePairsAsLargeOnes) {
    NewtonSolver s;
    build_two_cloths(s, 0.0105f);
    const std::vector<float3> x = s.host_sim_data.x;
    const Found large = detect(s, x, 0);
    ASSERT_GT(large.pairs.size(), 40u);
    force_tiny_lists(s);
    tolv::testing::LogCapture log;
    const Found tiny = detect(s, x, 0);
    EXPECT_EQ(by_key(tiny, 0, tiny.pairs.size()), by_key(large, 0, large.pairs.size()));
    const auto info = log.at(spdlog::level::info);
    EXPECT_EQ(count_containing(info, "Resize buffer narrow_phase_list "), 1u);
    EXPECT_EQ(count_containing(info, "Resize buffer broad_phase_list_vf "), 1u);
    EXPECT_TRUE(log.at(spdlog::level::err).empty());
}

// A growth in iteration 1 keeps the first iteration's F records at the head of the list
// bit for bit; the later iteration's pairs follow them, the same set as with room to spare.
TEST(CollisionDetection, GrowthInALaterIterationKeepsTheFirstIterationsPairs) {
    NewtonSolver s;
    build_two_cloths(s, 0.0105f);
    Stream &stream = *s.device_resources.active_stream;
    const Device &device = *s.device_resources.active_device;
    std::vector<float3> x = s.host_sim_data.x;
    const Found first = detect(s, x, 0);
    const size_t F = first.pairs.size();
    ASSERT_GT(F, 40u);
    ASSERT_EQ(s.host_collision_data.narrow_phase_count_saved.at(0), F);

    // The upper cloth sinks a little: more pairs in iteration 1.
    for (uint v = 36; v < 72; ++v) x[v].y -= 0.004f;
    const Found roomy = detect(s, x, 1, false);
    ASSERT_GT(roomy.pairs.size(), F + 40);

    // The same iteration again, with the lists holding exactly the first iteration's pairs.
    s.collision_data.narrow_phase_list = device.create_buffer<Pair>(F);
    s.collision_data.narrow_phase_list_indices = device.create_buffer<uint2>(F);
    stream << s.collision_data.narrow_phase_list.copy_from(first.pairs.data())
           << s.collision_data.narrow_phase_list_indices.copy_from(first.ids.data());
    tolv::testing::LogCapture log;
    const Found grown = detect(s, x, 1, false);
    EXPECT_EQ(count_containing(log.at(spdlog::level::info), "Resize buffer narrow_phase_list "), 1u);
    ASSERT_EQ(grown.pairs.size(), roomy.pairs.size());
    EXPECT_EQ(std::memcmp(grown.pairs.data(), first.pairs.data(), F * sizeof(Pair)), 0);
    EXPECT_EQ(std::memcmp(grown.ids.data(), first.ids.data(), F * sizeof(uint2)), 0);
    EXPECT_EQ(by_key(grown, F, grown.pairs.size()), by_key(roomy, F, roomy.pairs.size()));
}

// Cloths closer than their thickness: every pair is clamped to the barrier's gap floor,
// its terms stay finite, and the count reaches the statistics.
TEST(CollisionDetection, PairsInsideTheThicknessAreClampedAndCounted) {
    NewtonSolver s;
    build_two_cloths(s, 0.006f);
    const Found f = detect(s, s.host_sim_data.x, 0);
    ASSERT_GT(f.pairs.size(), 40u);
    for (const Pair &p : f.pairs)
        for (int c = 0; c < 4; ++c) {
            ASSERT_TRUE(std::isfinite(p.vec1[c]));
            ASSERT_TRUE(std::isfinite(p.vec2[c]));
        }
    EXPECT_EQ(s.scene_params->uint_stats.at("contact_gap_clamped_pair_count"), f.pairs.size());
}

// The whole proximity pass (hierarchies, candidates, contact pairs) against every pair
// tested in double precision. A small triangle with a large activation distance hovers
// over a cloth with a small one: cloth vertices under the triangle are in contact within
// the mean of the two distances, farther than their own.
TEST(CollisionDetection, PassFindsExactlyTheBruteForcePairs) {
    NewtonSolver s;
    Initializer::WorldData lower =
        tolv::testing::make_cloth_grid(6, 0.1f, Material::StretchModel::FEM_Membrane, "lower");
    std::get<Material::ClothMaterial>(lower.physics_material).d_hat = 0.0005f;
    Initializer::WorldData upper = tolv::testing::world_object(
        "upper", {{0.05f, 0.001f, 0.05f}, {0.38f, 0.001f, 0.07f}, {0.12f, 0.001f, 0.41f}}, {{0, 1, 2}},
        Material::ClothMaterial{}, Material::MaterialType::Cloth);
    std::get<Material::ClothMaterial>(upper.physics_material).d_hat = 0.002f;
    s.register_world_data(lower);
    s.register_world_data(upper);
    s.create_device("", "");
    s.scene_params->use_floor = false;  // the sheets lie at the floor's height
    s.init_solver();
    ASSERT_TRUE(s.init_solver_completed);
    s.scene_params->use_self_collision = true;
    const std::vector<float3> x = s.host_sim_data.x;
    const Found f = detect(s, x, 0);

    const MeshData<std::vector> &m = s.host_mesh_data;
    const std::vector<float> &dh = s.host_sim_data.vert_d_hat, &th = s.host_sim_data.vert_thickness;
    using namespace tolv::testing;
    std::set<std::tuple<uint, uint, uint>> expected, ambiguous, found;
    auto judge = [&](uint type, uint i, uint j, double dist, uint v0, uint v2) {
        const double limit = double(th[v0]) + double(th[v2]) + 0.5 * (double(dh[v0]) + double(dh[v2]));
        if (std::abs(dist - limit) < 1e-6 || dist < 5e-6) ambiguous.insert({type, i, j});
        else if (dist < limit) expected.insert({type, i, j});
    };
    for (uint v = 0; v < m.num_verts; ++v)
        for (uint k = 0; k < m.num_faces; ++k) {
            const uint3 t = m.sa_faces[k];
            if (v == t.x || v == t.y || v == t.z) continue;
            const D3 c = ref_point_triangle(d3(x[v]), d3(x[t.x]), d3(x[t.y]), d3(x[t.z]));
            judge(kPairTypeVF, v, k, std::sqrt(dist2(d3(x[v]), c)), v, t.x);
        }
    for (uint a = 0; a < m.num_edges; ++a)
        for (uint b = a + 1; b < m.num_edges; ++b) {
            const uint2 ea = m.sa_edges[a], eb = m.sa_edges[b];
            if (ea.x == eb.x || ea.x == eb.y || ea.y == eb.x || ea.y == eb.y) continue;
            judge(kPairTypeEE, a, b, std::sqrt(ref_segment_segment(d3(x[ea.x]), d3(x[ea.y]), d3(x[eb.x]), d3(x[eb.y]))),
                  ea.x, eb.x);
        }
    // Cloth vertices under the triangle, in contact only through the triangle's distance.
    uint through_mean = 0;
    for (const auto &[type, i, j] : expected)
        if (type == kPairTypeVF && i < 36 && j == m.num_faces - 1) ++through_mean;
    ASSERT_GT(through_mean, 3u);
    for (size_t k = 0; k < f.pairs.size(); ++k) {
        const auto key = std::make_tuple(collision_pair_type(f.pairs[k]), f.ids[k].x, f.ids[k].y);
        found.insert(key);
        if (!ambiguous.count(key)) {
            EXPECT_TRUE(expected.count(key)) << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
        }
    }
    for (const auto &key : expected)
        EXPECT_TRUE(found.count(key)) << "missing " << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
}

}  // namespace
