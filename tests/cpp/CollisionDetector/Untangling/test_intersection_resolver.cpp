// The intersection resolver on small tangled scenes: edge-face detection against a
// double-precision brute force, preparation order independence, hashes, adjacency,
// contour types, the ICM and GIA responses with their DOF mapping, the untangling
// product against a dense reference, the response kernels, curves and contour export.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "Application/obj_mesh.h"
#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/Utils/csr.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "log_capture.h"
#include "nuvra/log.h"
#include "sim_test_scenes.h"
#include "prp_fixtures.h"
#include "tangled_scene.h"
#include "test_support.h"

namespace tolv {
namespace {

using CollisionPair::EfPair;
using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;
namespace un = untangle;

// ---- Scenes ------------------------------------------------------------------------------

enum class Scene { ClothThroughBox, TiltedBox, CrossingSquares, BoxCorner, CornerInsideOneFace, CutAcross };

// A rigid cube of half side 0.15 standing on a corner, the top corner 12 cm above the
// cloth plane y = 0.5 (its diagonal turned onto the y axis).
Initializer::WorldData corner_up_box() {
    const double h = 0.15, c = 1.0 / std::sqrt(3.0), sn = std::sqrt(2.0 / 3.0);
    const double k[3] = {-1.0 / std::sqrt(2.0), 0.0, 1.0 / std::sqrt(2.0)};
    const double centre[3] = {1.07, 0.5 + 0.12 - h * std::sqrt(3.0), 1.03};
    std::vector<std::array<float, 3>> pos;
    for (int i = 0; i < 8; ++i) {
        // The unit cube's vertex order, centred.
        static const int corners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                          {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        const double v[3] = {h * (2 * corners[i][0] - 1), h * (2 * corners[i][1] - 1), h * (2 * corners[i][2] - 1)};
        const double kv[3] = {k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
        const double kd = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
        std::array<float, 3> r;
        for (int a = 0; a < 3; ++a) r[a] = float(centre[a] + v[a] * c + kv[a] * sn + k[a] * kd * (1.0 - c));
        pos.push_back(r);
    }
    const std::vector<std::array<uint32_t, 3>> faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7},
                                                        {0, 1, 5}, {0, 5, 4}, {3, 7, 6}, {3, 6, 2},
                                                        {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    Material::RigidMaterial mat;
    mat.is_solid = true;
    return tolv::testing::world_object("box", pos, faces, mat, Material::MaterialType::Rigid);
}

// A cloth "b" of n x n vertices at position(i, j), two triangles per cell.
template <typename Position> Initializer::WorldData second_sheet(uint32_t n, Position position) {
    std::vector<std::array<float, 3>> pos;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i) pos.push_back(position(i, j));
    for (uint32_t j = 0; j + 1 < n; ++j)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            const uint32_t q = j * n + i;
            faces.push_back({q, q + n, q + 1});
            faces.push_back({q + 1, q + n, q + n + 1});
        }
    Material::ClothMaterial mat;
    return tolv::testing::world_object("b", pos, faces, mat, Material::MaterialType::Cloth);
}

std::unique_ptr<NewtonSolver> make_scene(Scene scene) {
    auto s = std::make_unique<NewtonSolver>();
    if (scene == Scene::BoxCorner) {
        Initializer::WorldData cloth =
            tolv::testing::make_cloth_grid(9, 0.25f, Material::StretchModel::FEM_Membrane, "cloth");
        cloth.translation = float3(0.0f, 0.5f, 0.0f);
        s->register_world_data(cloth);
        s->register_world_data(corner_up_box());
    } else if (scene == Scene::ClothThroughBox || scene == Scene::TiltedBox) {
        Initializer::WorldData cloth =
            tolv::testing::make_cloth_grid(9, 0.25f, Material::StretchModel::FEM_Membrane, "cloth");
        cloth.translation = float3(0.0f, 0.5f, 0.0f);
        s->register_world_data(cloth);
        Initializer::WorldData box = tolv::testing::make_unit_cube(true, "box");
        box.scale = float3(0.6f);
        box.translation = float3(0.7f, 0.23f, 0.69f);
        // Tilted, the side-oriented responses around the contour no longer cancel.
        if (scene == Scene::TiltedBox) box.rotation = float3(0.15f, 0.05f, 0.2f);
        s->register_world_data(box);
    } else if (scene == Scene::CornerInsideOneFace) {
        Initializer::WorldData a = tolv::testing::make_cloth_grid(5, 0.25f, Material::StretchModel::FEM_Membrane, "a");
        a.translation = float3(0.0f, 1.0f, 0.0f);
        s->register_world_data(a);
        // An upright 3 x 3 square (plane z = 0.3) turned by 45 degrees, its lower corner 5 cm
        // below the first sheet: the two border edges at the corner cross the inside of one
        // face of the sheet (x = 0.28 and 0.38, in the triangle x + z < 0.75 of the cell
        // [0.25, 0.5]^2), and no edge of the sheet crosses the square.
        const float c = std::sqrt(0.5f);
        s->register_world_data(second_sheet(3, [&](uint32_t i, uint32_t j) {
            const float p = 0.1f * i, q = 0.1f * j;
            return std::array<float, 3>{0.33f + c * (p - q), 0.95f + c * (p + q), 0.3f};
        }));
    } else if (scene == Scene::CutAcross) {
        Initializer::WorldData a = tolv::testing::make_cloth_grid(5, 0.25f, Material::StretchModel::FEM_Membrane, "a");
        a.translation = float3(0.0f, 1.0f, 0.0f);
        s->register_world_data(a);
        // A vertical 7 x 7 sheet (plane z = 0.43), wider than the first and slightly turned
        // about y, through it: the contour runs across the first sheet from border to
        // border and cuts it in two (10 vertices on one side, 15 on the other).
        s->register_world_data(second_sheet(7, [](uint32_t i, uint32_t j) {
            const float x = -0.2f + 0.23f * i;
            return std::array<float, 3>{x, 0.62f + 0.25f * j, 0.43f + 0.03f * (x - 0.5f)};
        }));
    } else {
        Initializer::WorldData a = tolv::testing::make_cloth_grid(5, 0.25f, Material::StretchModel::FEM_Membrane, "a");
        a.translation = float3(0.0f, 1.0f, 0.0f);  // above the floor band
        s->register_world_data(a);
        // A vertical 5 x 5 sheet (plane z = 0.43) through the middle of the first.
        s->register_world_data(second_sheet(5, [](uint32_t i, uint32_t j) {
            return std::array<float, 3>{0.11f + 0.25f * i, 0.57f + 0.25f * j, 0.43f};
        }));
    }
    s->create_device("", "");
    s->init_solver();
    EXPECT_TRUE(s->init_solver_completed);
    // The iterate starts at the current (rest) state on both sides.
    s->host_sim_data.x_iter = s->host_sim_data.x;
    Stream &stream = *s->device_resources.active_stream;
    stream << s->sim_data.x_iter.copy_from(s->host_sim_data.x_iter.data());
    return s;
}

Device &device_of(NewtonSolver &s) { return *s.device_resources.active_device; }
Stream &stream_of(NewtonSolver &s) { return *s.device_resources.active_stream; }

// Every (edge, face) pair as a broad-phase candidate, then the device detection; the EF
// list grows until it holds every pair.
void detect_all(NewtonSolver &s) { testing::prp_detail::detect_all_ef_pairs(s); }

// Parameters of a fresh untangling run with one method.
void use_method(bool icm, bool gia) {
    SceneParams &p = get_scene_params();
    p.use_untangling = true;
    p.use_untangling_ICM = icm;
    p.use_untangling_GIA = gia;
    p.use_untangling_PRP = !icm && !gia;
    p.use_gpu_untangling = false;
    p.use_ccd_linesearch = true;
    p.ignore_near_zero_dist_pairs = true;
    p.accumulate_ICM_correction = true;
    p.GIA_use_EF_response = true;
    p.prp_debug = false;
}

void resolve(NewtonSolver &s) {
    s.host_clear_gradient_hessian();
    s.intersection_resolver.resolve_intersections(device_of(s), stream_of(s));
}

// A scene with every intersection detected and resolved once by the chosen method.
std::unique_ptr<NewtonSolver> resolved_scene(Scene scene, bool icm, bool gia) {
    auto s = make_scene(scene);
    use_method(icm, gia);
    detect_all(*s);
    resolve(*s);
    return s;
}

// ---- Independent references (double precision) ---------------------------------------------

using D3 = std::array<double, 3>;
D3 d3(const float3 &v) { return {v.x, v.y, v.z}; }
D3 sub(const D3 &a, const D3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dotd(const D3 &a, const D3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 crossd(const D3 &a, const D3 &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Segment p-q through triangle (a, b, c): the edge parameter t of the crossing and the
// barycentric weights of a, b, c; false when the segment does not cross the plane
// within the triangle.
bool segment_crosses(const D3 &p, const D3 &q, const D3 &a, const D3 &b, const D3 &c, double &t, D3 &w) {
    const D3 n = crossd(sub(b, a), sub(c, a));
    const double dp = dotd(sub(p, a), n), dq = dotd(sub(q, a), n);
    if (dp * dq >= 0.0) return false;
    t = dp / (dp - dq);
    const D3 x = {p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])};
    const double nn = dotd(n, n);
    w[0] = dotd(crossd(sub(b, x), sub(c, x)), n) / nn;
    w[1] = dotd(crossd(sub(c, x), sub(a, x)), n) / nn;
    w[2] = dotd(crossd(sub(a, x), sub(b, x)), n) / nn;
    return w[0] >= 0 && w[1] >= 0 && w[2] >= 0;
}

std::map<std::pair<uint, uint>, std::array<double, 3>> brute_force_crossings(const NewtonSolver &s, double margin) {
    std::map<std::pair<uint, uint>, std::array<double, 3>> out;
    const MeshData<std::vector> &m = s.host_mesh_data;
    const std::vector<float3> &x = s.host_sim_data.x_iter;
    for (uint e = 0; e < m.num_edges; ++e)
        for (uint f = 0; f < m.num_faces; ++f) {
            const uint2 ev = m.sa_edges[e];
            const uint3 fv = m.sa_faces[f];
            if (ev.x == fv.x || ev.x == fv.y || ev.x == fv.z || ev.y == fv.x || ev.y == fv.y || ev.y == fv.z) continue;
            double t;
            D3 w;
            if (!segment_crosses(d3(x[ev.x]), d3(x[ev.y]), d3(x[fv.x]), d3(x[fv.y]), d3(x[fv.z]), t, w)) continue;
            if (std::min({w[0], w[1], w[2], t, 1 - t}) < margin) continue;
            out[{e, f}] = {1.0 - t, w[0], w[1]};
        }
    return out;
}

// Jacobian rows of one vertex: (DOF, coefficient) pairs, from the vertex-to-DOF map.
std::vector<std::pair<uint, double>> vertex_jacobian(const NewtonSolver &s, uint v) {
    const VertexToDofMap m = s.host_sim_data.vert_to_dof[v];
    if (!m.is_affine()) return {{m.dof(), 1.0}};
    const float3 X = s.host_sim_data.x_local_rest[v];
    return {{m.dof(), 1.0}, {m.dof() + 1, X.x}, {m.dof() + 2, X.y}, {m.dof() + 3, X.z}};
}

// ---- Detection --------------------------------------------------------------------------------

TEST(EfDetection, MatchesDoublePrecisionBruteForceOnBothScenes) {
    for (Scene scene : {Scene::ClothThroughBox, Scene::CrossingSquares}) {
        auto s = make_scene(scene);
        detect_all(*s);
        const uint n = s->host_collision_data.narrow_phase_collision_count[1];
        std::vector<EfPair> pairs(n);
        std::vector<uint2> keys(n);
        stream_of(*s) << s->collision_data.narrow_phase_list_ef.view(0, n).copy_to(pairs.data());
        stream_of(*s) << s->collision_data.narrow_phase_list_ef_indices.view(0, n).copy_to(keys.data());
        const auto clear = brute_force_crossings(*s, 1e-3);
        const auto loose = brute_force_crossings(*s, 0.0);
        ASSERT_GT(clear.size(), 8u);
        std::map<std::pair<uint, uint>, EfPair> found;
        for (uint i = 0; i < n; ++i) {
            EXPECT_TRUE(found.emplace(std::make_pair(keys[i].x, keys[i].y), pairs[i]).second) << "duplicate pair";
            const EfPair &p = pairs[i];
            for (uint k = 0; k < 5; ++k) EXPECT_EQ(p.indices[k] & 0x80000000u, 0u);
            EXPECT_EQ(p.stiff, 0.0f);
            EXPECT_EQ(un::ef_gradient(p), float3(0.0f));
            const uint2 ev = s->host_mesh_data.sa_edges[keys[i].x];
            const uint3 fv = s->host_mesh_data.sa_faces[keys[i].y];
            EXPECT_EQ(p.indices[0], ev.x);
            EXPECT_EQ(p.indices[1], ev.y);
            EXPECT_EQ(p.indices[2], fv.x);
            EXPECT_EQ(p.indices[4], fv.z);
            auto ref = loose.find({keys[i].x, keys[i].y});
            ASSERT_NE(ref, loose.end()) << "detected pair with no crossing";
            for (uint k = 0; k < 3; ++k) EXPECT_NEAR(p.baries[k], ref->second[k], 1e-4);
        }
        for (const auto &[key, bary] : clear) EXPECT_TRUE(found.count(key)) << "missed " << key.first << "/" << key.second;
    }
}

// Contact pairs (with their primitive keys) counted in word 0 behind one broad-phase
// vertex-face candidate; runs the EF detection and returns the narrow-phase counters.
std::vector<uint> detect_from_contacts(NewtonSolver &s, const std::vector<CollisionPair::CollisionPairTemplate> &list,
                                       const std::vector<uint2> &prims) {
    const uint n = uint(list.size());
    stream_of(s) << s.collision_data.narrow_phase_list.view(0, n).copy_from(list.data());
    stream_of(s) << s.collision_data.narrow_phase_list_indices.view(0, n).copy_from(prims.data());
    CollisionData<std::vector> &hc = s.host_collision_data;
    hc.broad_phase_collision_count.assign(s.collision_data.broad_phase_collision_count.size(), 0u);
    hc.broad_phase_collision_count[2] = 1;
    std::vector<uint> counts(s.collision_data.narrow_phase_collision_count.size(), 0u);
    counts[0] = n;
    stream_of(s) << s.collision_data.narrow_phase_collision_count.copy_from(counts.data());
    s.intersection_resolver.device_detect_ef_pairs(stream_of(s), s.sim_data.x_iter.view(), s.mesh_data.sa_edges.view(),
                                                   s.mesh_data.sa_faces.view(), s.sim_data.vert_property.view(),
                                                   s.sim_data.vert_d_hat.view());
    stream_of(s) << s.collision_data.narrow_phase_collision_count.copy_to(counts.data());
    return counts;
}

TEST(EfDetection, TouchingVertexFaceContactBecomesOnePairPerEdgeOfTheVertex) {
    auto s = make_scene(Scene::CrossingSquares);
    get_scene_params().ignore_near_zero_dist_pairs = false;
    // Vertex 12 (the middle of sheet a) touching face 0 of sheet b exactly at its centroid.
    const uint v = 12;
    const uint F0 = s->host_mesh_data.face_prefix[1];
    const uint3 f = s->host_mesh_data.sa_faces[F0];
    std::vector<float3> &x = s->host_sim_data.x_iter;
    x[v] = (x[f.x] + x[f.y] + x[f.z]) / 3.0f;
    stream_of(*s) << s->sim_data.x_iter.copy_from(x.data());
    CollisionPair::CollisionPairTemplate pair;
    write_vf_collision_pair(pair, uint4(v, f.x, f.y, f.z), float3(0, 1, 0), 1.0f, 1.0f, 1.0f,
                            float3(1.0f / 3, 1.0f / 3, 1.0f / 3));
    // One candidate, one contact pair counted.
    const std::vector<uint> counts = detect_from_contacts(*s, {pair}, {uint2(v, F0)});
    const auto &edges = s->host_mesh_data.vert_adj_edge_lists[v];
    ASSERT_EQ(counts[1], edges.size());
    std::vector<EfPair> pairs(counts[1]);
    stream_of(*s) << s->collision_data.narrow_phase_list_ef.view(0, counts[1]).copy_to(pairs.data());
    for (const EfPair &p : pairs) {
        EXPECT_TRUE(p.indices[0] == v || p.indices[1] == v);
        EXPECT_EQ(p.baries[0], p.indices[0] == v ? 1.0f : 0.0f);
        EXPECT_NEAR(p.baries[1], 1.0f / 3, 1e-6);
    }
    get_scene_params().ignore_near_zero_dist_pairs = true;
}

// An edge through the middle of a triangle, with the flags of its five vertices: the pair is
// skipped only when every vertex is fixed or both primitives belong to one affine body.
TEST(EfDetection, FixedAndAffineFlagsOfAllFiveVerticesDecideTheSkip) {
    const float3 x[5] = {float3(0.2f, -0.5f, 0.2f), float3(0.2f, 0.5f, 0.2f), float3(0, 0, 0), float3(1, 0, 0),
                         float3(0, 0, 1)};
    struct Case {
        uint fixed_mask;  // bit k: vertex k fixed (0, 1 the edge, 2-4 the face)
        bool affine;      // edge on body 1, face on body `face_mesh`
        uint face_mesh;
        bool detected;
    };
    const Case cases[] = {
        {0b00000, false, 0, true},  {0b00001, false, 0, true},  {0b00101, false, 0, true},
        {0b11101, false, 0, true},  {0b01111, false, 0, true},  {0b11111, false, 0, false},
        {0b00000, true, 1, false},  {0b00000, true, 2, true},   {0b11111, true, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "fixed " << c.fixed_mask << " affine " << c.affine << " face mesh "
                                          << c.face_mesh);
        auto prop = [&](uint v) {
            return VertexProperty::make(((c.fixed_mask >> v) & 1u) != 0, c.affine, v < 2 ? 1u : c.face_mesh);
        };
        EfPair out{};
        const bool found = un::detect_ef_candidate(uint2(0, 1), uint3(2, 3, 4), [&](uint v) { return x[v]; }, prop,
                                                   [](uint) { return 0.01f; }, out);
        EXPECT_EQ(found, c.detected);
        if (found) {
            EXPECT_NEAR(out.baries[0], 0.5f, 1e-6f);
        }
    }
}

// A cloth lying on the floor through a box standing on it: its edges cross the box's walls
// 25 um above their bottom edge (a face weight of 9e-5) and the box's upright edges cross
// its triangles 30 um above their lower end (t = 1e-4). Nothing else records these
// crossings (the neighbouring bottom face is not crossed and no contact pair is within the
// touching distance), so the exact test must report them, with the weights of a
// double-precision reference. Positions from a frame of that scene. A crossing exactly on
// the border of the face is left to the touching conversion.
TEST(EfDetection, CrossingsNextToABorderOfTheFaceOrAnEndOfTheEdgeAreDetected) {
    struct Case {
        const char *what;
        float3 x[5];  // e0, e1, f0, f1, f2
        bool detected;
    };
    const Case cases[] = {
        {"cloth edge through a box wall next to its bottom edge",
         {float3(0.21822384f, 0.000991650042f, 0.218274102f), float3(0.163677052f, 0.000987854088f, 0.272824496f),
          float3(0.199997351f, 0.000968400214f, 0.199997336f), float3(0.199997962f, 0.000965605606f, 0.399997294f),
          float3(0.200001463f, 0.249946624f, 0.40000084f)},
         true},
        {"upright box edge through a cloth triangle next to its lower end",
         {float3(0.199997351f, 0.000968400214f, 0.199997336f), float3(0.200000852f, 0.249949396f, 0.200000823f),
          float3(0.218218371f, 0.000992553891f, 0.163723126f), float3(0.21822384f, 0.000991650042f, 0.218274102f),
          float3(0.163673654f, 0.000992694055f, 0.21827504f)},
         true},
        {"edge through the border of the face",
         {float3(0.5f, -0.5f, 0.0f), float3(0.5f, 0.5f, 0.0f), float3(0, 0, 0), float3(1, 0, 0), float3(0, 0, 1)},
         false},
    };
    auto prop = [](uint) { return VertexProperty::make(false, false, 0u); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EfPair out{};
        const bool found = un::detect_ef_candidate(uint2(0, 1), uint3(2, 3, 4), [&](uint v) { return c.x[v]; }, prop,
                                                   [](uint) { return 0.001f; }, out);
        ASSERT_EQ(found, c.detected);
        if (!found) continue;
        // Reference in double: the segment meets the plane at t, weights by sub-areas.
        auto d3 = [](const float3 &p) { return std::array<double, 3>{p.x, p.y, p.z}; };
        const auto e0 = d3(c.x[0]), e1 = d3(c.x[1]), a = d3(c.x[2]), b = d3(c.x[3]), q = d3(c.x[4]);
        auto sub = [](const std::array<double, 3> &u, const std::array<double, 3> &v) {
            return std::array<double, 3>{u[0] - v[0], u[1] - v[1], u[2] - v[2]};
        };
        auto crs = [](const std::array<double, 3> &u, const std::array<double, 3> &v) {
            return std::array<double, 3>{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                         u[0] * v[1] - u[1] * v[0]};
        };
        auto dt = [](const std::array<double, 3> &u, const std::array<double, 3> &v) {
            return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
        };
        const auto n = crs(sub(b, a), sub(q, a));
        const double s0 = dt(sub(e0, a), n), s1 = dt(sub(e1, a), n), t = s0 / (s0 - s1);
        const std::array<double, 3> p{e0[0] + t * (e1[0] - e0[0]), e0[1] + t * (e1[1] - e0[1]),
                                      e0[2] + t * (e1[2] - e0[2])};
        const double nn = dt(n, n);
        const double w0 = dt(crs(sub(b, p), sub(q, p)), n) / nn, w1 = dt(crs(sub(q, p), sub(a, p)), n) / nn;
        EXPECT_NEAR(out.baries[0], 1.0 - t, 2e-6);
        EXPECT_NEAR(out.baries[1], w0, 2e-6);
        EXPECT_NEAR(out.baries[2], w1, 2e-6);
        EXPECT_LT(std::min({1.0 - t, t, w0, w1, 1.0 - w0 - w1}), 1e-4);  // next to a border indeed
    }
}

// Edges running nearly in the plane of the face they cross. The first two cases are from a
// soft sheet that landed folded through itself: both layers lie flat on the floor and pass
// through each other with edge ends 0.2 to 1.3 um from the other layer's planes. The
// random cases (faces of 4 cm anywhere within 1 m of the origin, edges at 1e-7 to 1e-3 of
// the face's size from its plane) compare the test with a double-precision reference:
// every crossing farther than 1e-5 of the face's size from the plane, the border and the
// edge's ends is found, with the reference's weights, and every pair found crosses.
TEST(EfDetection, EdgesRunningNearlyInTheFacesPlaneAreDetected) {
    auto prop = [](uint) { return VertexProperty::make(false, false, 0u); };
    auto detect = [&](const float3 (&x)[5], EfPair &out) {
        return un::detect_ef_candidate(uint2(0, 1), uint3(2, 3, 4), [&](uint v) { return x[v]; }, prop,
                                       [](uint) { return 0.001f; }, out);
    };
    // Reference: crossing, weights (1 - t, w0, w1) and the margin to the nearest of the
    // plane, the face's border and the edge's ends, in units of the face's length scale.
    auto reference = [](const float3 (&x)[5], std::array<double, 3> &bary, double &margin) {
        double t;
        D3 w;
        const D3 p = d3(x[0]), q = d3(x[1]), a = d3(x[2]), b = d3(x[3]), c = d3(x[4]);
        if (!segment_crosses(p, q, a, b, c, t, w)) return false;
        const D3 n = crossd(sub(b, a), sub(c, a));
        const double nl = std::sqrt(dotd(n, n)), h = std::sqrt(nl);
        const double d0 = std::fabs(dotd(sub(p, a), n)) / nl, d1 = std::fabs(dotd(sub(q, a), n)) / nl;
        bary = {1.0 - t, w[0], w[1]};
        margin = std::min({d0 / h, d1 / h, w[0], w[1], w[2], t, 1.0 - t});
        return true;
    };
    const float3 floor_cases[2][5] = {
        {float3(0.10294283f, 0.000982065f, 0.05788244f), float3(0.12553018f, 0.0009844524f, 0.039114375f),
         float3(0.15163395f, 0.0009816912f, 0.06370462f), float3(0.112234585f, 0.0009833669f, 0.047061633f),
         float3(0.10296829f, 0.0009828621f, 0.07221492f)},
        {float3(0.15163395f, 0.0009816912f, 0.06370462f), float3(0.112234585f, 0.0009833669f, 0.047061633f),
         float3(0.1036716f, 0.0009836387f, 0.010147486f), float3(0.12553018f, 0.0009844524f, 0.039114375f),
         float3(0.10294283f, 0.000982065f, 0.05788244f)},
    };
    for (const auto &x : floor_cases) {
        std::array<double, 3> bary;
        double margin = 0.0;
        ASSERT_TRUE(reference(x, bary, margin));
        EfPair out{};
        ASSERT_TRUE(detect(x, out));
        for (uint k = 0; k < 3; ++k) EXPECT_NEAR(out.baries[k], bary[k], 1e-6);
    }

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::uniform_real_distribution<double> exponent(-7.0, -3.0);
    uint crossings = 0, clear = 0, found_pairs = 0;
    for (uint i = 0; i < 20000; ++i) {
        const float3 axis = normalize(float3(uni(rng), uni(rng), uni(rng)) + float3(0.0f, 0.0f, 1e-3f));
        const float3 u = normalize(cross(axis, float3(uni(rng), uni(rng), uni(rng)) + float3(1e-3f, 0.0f, 0.0f)));
        const float3 v = cross(axis, u);
        const float3 o(uni(rng), uni(rng), uni(rng));
        const float size = 0.04f;
        float3 x[5];
        x[2] = o;
        x[3] = o + u * size;
        x[4] = o + (u * 0.5f + v * 0.8f) * size;
        const float3 mid = o + (u * (0.5f + 0.6f * uni(rng)) + v * (0.35f + 0.5f * uni(rng))) * size;
        const float3 dir = normalize(u * uni(rng) + v * uni(rng));
        const float h0 = float(std::pow(10.0, exponent(rng))) * size, h1 = float(std::pow(10.0, exponent(rng))) * size;
        const float along = 0.5f + 0.45f * uni(rng);
        x[0] = mid + dir * (along * size) + axis * h0;
        x[1] = mid - dir * ((1.0f - along) * size) - axis * h1;
        std::array<double, 3> bary;
        double margin = 0.0;
        const bool crosses = reference(x, bary, margin);
        EfPair out{};
        const bool found = detect(x, out);
        crossings += crosses;
        found_pairs += found;
        if (found) {
            ASSERT_TRUE(crosses) << "pair " << i << " found where the segment does not cross";
            for (uint k = 0; k < 3; ++k) EXPECT_NEAR(out.baries[k], bary[k], 1e-6) << "case " << i;
        }
        if (crosses && margin >= 1e-5) {
            ++clear;
            EXPECT_TRUE(found) << "case " << i << " missed, margin " << margin;
        }
    }
    EXPECT_GT(clear, 1000u);
    EXPECT_LE(found_pairs, crossings);
}

// In a later Newton iteration the pass's contact pairs lie behind the first iteration's
// records: a live touching pair at slot 2 is converted, the two kept records before it
// (their weights are from the first iteration) are not.
TEST(EfDetection, LaterIterationsConvertOnlyThePairsOfTheirOwnPass) {
    auto s = make_scene(Scene::CrossingSquares);
    SceneParams &params = get_scene_params();
    params.ignore_near_zero_dist_pairs = false;
    params.current_nonlinear_iter = 1;
    const uint F0 = s->host_mesh_data.face_prefix[1];
    std::vector<float3> &x = s->host_sim_data.x_iter;
    // Vertex 12 of sheet a touches face F0 of sheet b at its centroid, vertex 6 face F0 + 1.
    auto touching = [&](uint v, uint fid) {
        const uint3 f = s->host_mesh_data.sa_faces[fid];
        x[v] = (x[f.x] + x[f.y] + x[f.z]) / 3.0f;
        CollisionPair::CollisionPairTemplate pair;
        write_vf_collision_pair(pair, uint4(v, f.x, f.y, f.z), float3(0, 1, 0), 1.0f, 1.0f, 1.0f,
                                float3(1.0f / 3, 1.0f / 3, 1.0f / 3));
        return pair;
    };
    const std::vector<CollisionPair::CollisionPairTemplate> list = {touching(12, F0), touching(12, F0),
                                                                    touching(6, F0 + 1)};
    const std::vector<uint2> prims = {uint2(12, F0), uint2(12, F0), uint2(6, F0 + 1)};
    stream_of(*s) << s->sim_data.x_iter.copy_from(x.data());
    // Two records kept from the first iteration, one candidate and one pair in this pass.
    const uint saved = 2;
    stream_of(*s) << s->collision_data.narrow_phase_count_saved.view(0, 1).copy_from(&saved);
    const std::vector<uint> counts = detect_from_contacts(*s, list, prims);
    params.ignore_near_zero_dist_pairs = true;
    params.current_nonlinear_iter = 0;
    ASSERT_EQ(counts[1], s->host_mesh_data.vert_adj_edge_lists[6].size());
    std::vector<uint2> keys(counts[1]);
    stream_of(*s) << s->collision_data.narrow_phase_list_ef_indices.view(0, counts[1]).copy_to(keys.data());
    for (const uint2 &k : keys) {
        EXPECT_EQ(k.y, F0 + 1);
        const uint2 e = s->host_mesh_data.sa_edges[k.x];
        EXPECT_TRUE(e.x == 6 || e.y == 6) << k.x;
    }
}

// ---- Hashes, degenerate filter, preparation ------------------------------------------------------

TEST(EfPreparation, FnvHashOfFixedBytes) {
    EXPECT_EQ(un::fnv1a_bytes(0xcbf29ce484222325ull, "a", 1), 0xaf63dc4c8601ec8cull);  // the standard FNV-1a vector
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = (unsigned char)i;
    EXPECT_EQ(un::fnv1a_bytes(un::kDetHashSeed, bytes, 16), 0x088b84ce5271b343ull);
    EXPECT_EQ(un::fnv1a_bytes(un::kDetHashSeed, bytes, 0), un::kDetHashSeed);
}

TEST(EfPreparation, DegenerateThresholdsAreStrict) {
    struct Case {
        float a, b1, b2;
        bool degenerate;
    } cases[] = {{5e-7f, 0.3f, 0.3f, true},      {1e-6f, 0.3f, 0.3f, false},     {0.9999996f, 0.3f, 0.3f, true},
                 {0.5f, 5e-7f, 0.3f, true},      {0.5f, 0.3f, 1e-6f, false},     {0.5f, 0.5f, 0.4999995f, true},
                 {0.5f, 0.45f, 0.45f, false},    {0.00005f, 0.3f, 0.3f, false},  {0.5f, 0.5f, 0.49995f, false},
                 {0.0f, 0.3f, 0.3f, true},       {1.0f, 0.3f, 0.7f, true}};
    for (const Case &c : cases)
        EXPECT_EQ(is_degenerate_ef_pair(un::make_ef_pair(0, 1, 2, 3, 4, c.a, c.b1, c.b2)), c.degenerate)
            << c.a << " " << c.b1 << " " << c.b2;
}

// A downloaded pair naming an edge, a face or a vertex outside the mesh is an error that
// names the first such pair (whatever the task order), its key and its vertices.
TEST(EfPreparation, DownloadRefusesPairsOutsideTheMesh) {
    auto s = make_scene(Scene::CrossingSquares);
    detect_all(*s);
    const uint n = s->host_collision_data.narrow_phase_collision_count[1];
    ASSERT_GT(n, 5u);
    const MeshData<std::vector> &m = s->host_mesh_data;
    std::vector<EfPair> pairs(n);
    std::vector<uint2> keys(n);
    stream_of(*s) << s->collision_data.narrow_phase_list_ef.view(0, n).copy_to(pairs.data());
    stream_of(*s) << s->collision_data.narrow_phase_list_ef_indices.view(0, n).copy_to(keys.data());
    // Which word of pair 3 leaves the mesh (0, 1: the key; 2 + k: vertex k); pair 5 is
    // broken too, so that pair 3 is the first.
    for (uint word = 0; word < 7; ++word) {
        SCOPED_TRACE(word);
        std::vector<EfPair> p = pairs;
        std::vector<uint2> k = keys;
        for (const uint j : {5u, 3u}) {
            if (word == 0) k[j].x = m.num_edges;
            else if (word == 1) k[j].y = m.num_faces + 7;
            else p[j].indices[word - 2] = m.num_verts + j;
        }
        stream_of(*s) << s->collision_data.narrow_phase_list_ef.view(0, n).copy_from(p.data());
        stream_of(*s) << s->collision_data.narrow_phase_list_ef_indices.view(0, n).copy_from(k.data());
        const auto id = [&](uint v) { return v & 0x7fffffffu; };
        const std::string want = fmt::format(
            "Invalid EF pair: pair_idx = 3, edge_id = {}, face_id = {}, edge = {}, face = {} . Num Verts/Edges/Faces = "
            "{}/{}/{}",
            k[3].x, k[3].y, uint2(id(p[3].indices[0]), id(p[3].indices[1])),
            uint3(id(p[3].indices[2]), id(p[3].indices[3]), id(p[3].indices[4])), m.num_verts, m.num_edges,
            m.num_faces);
        tolv::testing::LogCapture log;
        EXPECT_EQ(tolv::test::runtime_error_of([&] { s->intersection_resolver.download_ef_pairs(stream_of(*s)); }),
                  want);
    }
    // The intact list passes.
    stream_of(*s) << s->collision_data.narrow_phase_list_ef.view(0, n).copy_from(pairs.data());
    stream_of(*s) << s->collision_data.narrow_phase_list_ef_indices.view(0, n).copy_from(keys.data());
    EXPECT_EQ(tolv::test::runtime_error_of([&] { s->intersection_resolver.download_ef_pairs(stream_of(*s)); }),
              "(no error)");
}

struct Prepared {
    std::vector<uint2> keys;
    std::vector<EfPair> pairs;
    std::vector<std::vector<uint>> adjacency;
    std::vector<float> lengths;
    std::vector<std::string> hashes;
};

// Every pair detected, then the device list re-ordered as another run of the atomic
// counter might have written it.
void detect_all_in_order(NewtonSolver &s, uint seed) {
    detect_all(s);
    const uint n = s.host_collision_data.narrow_phase_collision_count[1];
    std::vector<EfPair> pairs(n);
    std::vector<uint2> keys(n);
    stream_of(s) << s.collision_data.narrow_phase_list_ef.view(0, n).copy_to(pairs.data());
    stream_of(s) << s.collision_data.narrow_phase_list_ef_indices.view(0, n).copy_to(keys.data());
    std::vector<uint> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    std::mt19937 rng(seed);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<EfPair> p2(n);
    std::vector<uint2> k2(n);
    for (uint i = 0; i < n; ++i) {
        p2[i] = pairs[perm[i]];
        k2[i] = keys[perm[i]];
    }
    stream_of(s) << s.collision_data.narrow_phase_list_ef.view(0, n).copy_from(p2.data());
    stream_of(s) << s.collision_data.narrow_phase_list_ef_indices.view(0, n).copy_from(k2.data());
}

Prepared prepare_with_order(NewtonSolver &s, uint seed) {
    detect_all_in_order(s, seed);
    tolv::testing::LogCapture log;
    s.intersection_resolver.download_ef_pairs(stream_of(s));
    s.intersection_resolver.prepare_ef_pairs(device_of(s), stream_of(s));
    Prepared out{s.host_collision_data.narrow_phase_list_ef_indices, s.host_collision_data.narrow_phase_list_ef,
                 s.host_untangling_data.ef_pair_adjacency, s.host_untangling_data.ef_pair_length, {}};
    for (const std::string &m : log.at(spdlog::level::info))
        if (m.rfind("[DET]", 0) == 0) out.hashes.push_back(m);
    return out;
}

TEST(EfPreparation, ResultDoesNotDependOnDetectionOrderAndDeviceFollowsHost) {
    auto s = make_scene(Scene::ClothThroughBox);
    use_method(true, false);
    get_scene_params().prp_debug = true;
    const Prepared a = prepare_with_order(*s, 1), b = prepare_with_order(*s, 2);
    get_scene_params().prp_debug = false;
    ASSERT_EQ(a.hashes.size(), 3u);
    EXPECT_EQ(a.hashes, b.hashes);
    EXPECT_EQ(a.keys, b.keys);
    ASSERT_EQ(a.pairs.size(), b.pairs.size());
    EXPECT_EQ(0, std::memcmp(a.pairs.data(), b.pairs.data(), a.pairs.size() * sizeof(EfPair)));
    EXPECT_EQ(a.adjacency, b.adjacency);
    EXPECT_EQ(a.lengths, b.lengths);
    for (size_t i = 1; i < a.keys.size(); ++i)
        EXPECT_TRUE(a.keys[i - 1].x < a.keys[i].x || (a.keys[i - 1].x == a.keys[i].x && a.keys[i - 1].y <= a.keys[i].y));
    // The device list and its keys are the host's final list; per-pair outputs have one entry per pair.
    const uint c = s->host_collision_data.narrow_phase_collision_count[1];
    ASSERT_EQ(c, a.keys.size());
    std::vector<uint2> dkeys(c);
    std::vector<EfPair> dpairs(c);
    stream_of(*s) << s->collision_data.narrow_phase_list_ef_indices.view(0, c).copy_to(dkeys.data());
    stream_of(*s) << s->collision_data.narrow_phase_list_ef.view(0, c).copy_to(dpairs.data());
    EXPECT_EQ(dkeys, a.keys);
    EXPECT_EQ(0, std::memcmp(dpairs.data(), a.pairs.data(), c * sizeof(EfPair)));
    const UntanglingData<std::vector> &u = s->host_untangling_data;
    EXPECT_EQ(u.ef_pair_pos_3D.size(), c);
    EXPECT_EQ(u.ef_pair_pos_2d.size(), c);
    EXPECT_EQ(u.ef_pair_length.size(), c);
    EXPECT_EQ(u.ef_pair_adj_pairs.size(), c);
}

TEST(EfPreparation, HashOfOneCraftedPair) {
    auto s = make_scene(Scene::CrossingSquares);
    use_method(true, false);
    get_scene_params().prp_debug = true;
    CollisionData<std::vector> &hc = s->host_collision_data;
    hc.narrow_phase_collision_count.assign(s->collision_data.narrow_phase_collision_count.size(), 0u);
    hc.narrow_phase_collision_count[1] = 1;
    hc.narrow_phase_list_ef.assign(1, un::make_ef_pair(1, 2, 3, 4, 5, 0.5f, 0.25f, 0.25f));
    hc.narrow_phase_list_ef_indices.assign(1, uint2(3, 7));
    tolv::testing::LogCapture log;
    s->intersection_resolver.prepare_ef_pairs(device_of(*s), stream_of(*s));
    get_scene_params().prp_debug = false;
    EXPECT_TRUE(log.has(spdlog::level::info, "[DET] P0_sorted_ef 055d83c61357caf6"));
}

// ---- Adjacency, loop vertices, contours ----------------------------------------------------------

TEST(EfAdjacency, ClosedCurveAroundTheBoxHasTwoNeighboursPerPairAndItsLength) {
    auto s = make_scene(Scene::ClothThroughBox);
    use_method(false, true);
    detect_all(*s);
    resolve(*s);
    const UntanglingData<std::vector> &u = s->host_untangling_data;
    const uint c = s->host_collision_data.narrow_phase_collision_count[1];
    ASSERT_GT(c, 8u);
    float total = 0.0f;
    for (uint i = 0; i < c; ++i) {
        ASSERT_EQ(u.ef_pair_adjacency[i].size(), 2u) << i;
        for (uint j : u.ef_pair_adjacency[i]) {
            const auto &back = u.ef_pair_adjacency[j];
            EXPECT_NE(std::find(back.begin(), back.end(), i), back.end()) << "asymmetric " << i << " " << j;
        }
        total += u.ef_pair_length[i];
    }
    // The cloth cuts the 0.6 m box in a square of perimeter 2.4 m.
    EXPECT_NEAR(total, 2.4f, 1e-3f);
    ASSERT_EQ(u.intersection_contours.size(), 1u);
    ASSERT_EQ(u.contour_records.size(), 1u);
    EXPECT_EQ(u.contour_records[0].type, 1);
    EXPECT_TRUE(u.contour_records[0].mesh_closed[0] && u.contour_records[0].mesh_closed[1]);
    EXPECT_EQ(u.contour_count[0], 1u);
    // GIA's region lists filter the candidates across the contour; ICM, which has no
    // region lists, leaves out the candidates within the tangle. Neither changes the
    // user's setting.
    EXPECT_TRUE(get_scene_params().use_ccd_linesearch);
    EXPECT_FALSE(s->intersection_resolver.leaves_out_tangle_candidates());
    get_scene_params().use_untangling_GIA = false;
    get_scene_params().use_untangling_ICM = true;
    EXPECT_TRUE(s->intersection_resolver.leaves_out_tangle_candidates());
}

TEST(EfAdjacency, LoopVertexCandidatesAndNeighbourPasses) {
    // Triangle T = (3, 4, 0) shares vertex 0 with F = (0, 1, 2); its edge (3, 4) crosses F.
    const std::vector<uint2> edges = {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {0, 4}, {0, 3}};
    const std::vector<uint3> faces = {{0, 1, 2}, {3, 4, 0}};
    const std::vector<uint3> face_edges = {{0, 1, 2}, {3, 4, 5}};
    const std::vector<uint2> adj_faces = {{0, un::kNone}, {0, un::kNone}, {0, un::kNone},
                                          {1, un::kNone}, {1, un::kNone}, {1, un::kNone}};
    std::vector<uint2> keys_out, list;
    append_loop_vertex_pairs(3, 0, 7, edges, faces, adj_faces, face_edges, keys_out, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], uint2(0, 7));
    EXPECT_EQ(keys_out[0], uint2(4, 0));  // the first edge of T through vertex 0
    // An edge that shares no vertex through its triangle adds nothing.
    const std::vector<uint3> faces2 = {{0, 1, 2}, {3, 4, 5}};
    keys_out.clear();
    list.clear();
    append_loop_vertex_pairs(3, 0, 7, edges, faces2, adj_faces, face_edges, keys_out, list);
    EXPECT_TRUE(list.empty());

    // Pass A: pairs (e1, F) and (e2, F) with e1, e2 edges of one triangle list each other;
    // pass B: (e, F) and (e', T) with T a triangle of e and e' an edge of F.
    const std::vector<uint2> keys = {{3, 0}, {4, 0}, {0, 1}, {3, 0}};
    const std::vector<uint4> adj_edges = {{1, 2, un::kNone, un::kNone}, {0, 2, un::kNone, un::kNone},
                                          {0, 1, un::kNone, un::kNone}, {4, 5, un::kNone, un::kNone},
                                          {3, 5, un::kNone, un::kNone}, {3, 4, un::kNone, un::kNone}};
    std::vector<std::vector<uint>> by_edge(6), by_face(2);
    for (uint k = 0; k < keys.size(); ++k) by_edge[keys[k].x].push_back(k);
    for (uint f = 0; f < 2; ++f)
        for (uint s = 0; s < 3; ++s) by_face[f].insert(by_face[f].end(), by_edge[face_edges[f][s]].begin(), by_edge[face_edges[f][s]].end());
    EXPECT_EQ(collect_adjacent_ef_pairs(3, 0, 0, by_edge, by_face, adj_edges, adj_faces, keys), (std::vector<uint>{1, 2}));
    EXPECT_EQ(collect_adjacent_ef_pairs(4, 0, 1, by_edge, by_face, adj_edges, adj_faces, keys), (std::vector<uint>{0, 3, 2}));
    // Same key twice: no self-listing between them through pass A (same edge is not "another" edge).
    const auto l3 = collect_adjacent_ef_pairs(3, 0, 3, by_edge, by_face, adj_edges, adj_faces, keys);
    EXPECT_EQ(std::count(l3.begin(), l3.end(), 0u), 0);
}

TEST(Contours, TypesOfHandMadeContours) {
    // Pairs: loop-vertex pairs have equal first indices.
    auto ordinary = un::make_ef_pair(0, 1, 2, 3, 4, 0.5f, 0.3f, 0.3f);
    auto loop = un::make_ef_pair(9, 9, 9, 9, 9, 1.0f, 1.0f, 0.0f);
    struct Case {
        std::vector<bool> is_loop, is_boundary;
        std::vector<uint> labels;
        std::vector<size_t> neighbour_counts;
        int type, record_type;
        bool closed0, closed1;
        // The per-side flags of classify_contour_record (both drivers): a side is closed
        // when it has a pair and none of its non-loop pairs has a single neighbour.
        bool side_closed0, side_closed1;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {2, 2, 2}, 1, 1, true, true, true, true},
        {{0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {2, 2, 2}, 2, 2, true, true, true, true},
        {{0, 1, 1}, {0, 0, 0}, {0, 1, 0}, {2, 2, 2}, 3, 3, true, true, true, true},
        {{0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {1, 2, 2}, 4, 4, false, false, false, true},
        {{0, 1, 0}, {1, 0, 1}, {1, 0, 1}, {1, 2, 1}, 5, 5, false, true, true, false},
        {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 2, 1}, 6, 6, false, false, false, false},
        {{0, 0, 0}, {1, 0, 1}, {1, 0, 1}, {1, 2, 1}, 7, 7, false, true, true, false},
        {{0, 0, 0}, {1, 1, 1}, {0, 1, 0}, {1, 2, 1}, 0, 0, false, false, false, true},
        {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 2, 1}, 0, 1, true, true, false, true},  // open ends: only classify_contour sees them
        // Every pair on side 0: side 1 has no pair and is not closed.
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {2, 2, 2}, 1, 1, true, true, true, false},
        {{0, 0, 1}, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, 2, 2, true, true, false, true},
    };
    for (const Case &c : cases) {
        const uint n = uint(c.is_loop.size());
        std::vector<EfPair> pairs;
        std::vector<uint8_t> boundary;
        std::vector<std::vector<uint>> neighbours;
        std::vector<uint> contour;
        uint detected = 0;
        for (uint i = 0; i < n; ++i) detected += c.is_loop[i] ? 0 : 1;
        // Loop-vertex pairs go last, as the preparation appends them.
        std::vector<uint> order;
        for (uint i = 0; i < n; ++i)
            if (!c.is_loop[i]) order.push_back(i);
        for (uint i = 0; i < n; ++i)
            if (c.is_loop[i]) order.push_back(i);
        std::vector<uint> labels(n);
        for (uint k = 0; k < n; ++k) {
            const uint i = order[k];
            pairs.push_back(c.is_loop[i] ? loop : ordinary);
            boundary.push_back(c.is_boundary[i]);
            neighbours.push_back(std::vector<uint>(c.neighbour_counts[i], 0u));
            labels[k] = c.labels[i];
            contour.push_back(k);
        }
        std::vector<uint8_t> on_boundary;
        EXPECT_EQ(classify_contour(pairs, labels, neighbours, boundary, on_boundary, contour), c.type);
        const PRPContourRecord r = build_contour_record(boundary, labels, {contour}, detected, 0);
        EXPECT_EQ(r.type, c.record_type);
        EXPECT_EQ(r.mesh_closed[0], c.closed0) << c.record_type;
        EXPECT_EQ(r.mesh_closed[1], c.closed1) << c.record_type;
        EXPECT_EQ(r.pair_count, n);
        EXPECT_EQ(r.loop_pairs.size(), n - detected);
        PRPContourRecord side_record;
        side_record.loop_pair_on_boundary = {7, 7, 7, 7};  // replaced
        classify_contour_record(pairs, labels, neighbours, boundary, contour, side_record);
        EXPECT_EQ(side_record.type, c.type);
        EXPECT_EQ(side_record.loop_pair_on_boundary, on_boundary);
        EXPECT_EQ(side_record.mesh_closed[0], c.side_closed0) << c.type;
        EXPECT_EQ(side_record.mesh_closed[1], c.side_closed1) << c.type;
    }
    EXPECT_STREQ(contour_type_name(6), "BIBI  ");
    EXPECT_STREQ(contour_type_name(0), "Undifined");
}

TEST(Contours, ComponentsAndSideLabelsFollowParity) {
    // 0-1-2 chain with parities 1, 0; 3 alone; 4-5 with parity 1.
    const std::vector<std::vector<uint>> nb = {{1}, {0, 2}, {1}, {}, {5}, {4}};
    const std::vector<std::vector<int>> parity = {{1}, {1, 0}, {0}, {}, {1}, {1}};
    std::vector<uint> labels;
    const auto comps = find_connected_components(nb, parity, labels);
    ASSERT_EQ(comps.size(), 3u);
    EXPECT_EQ(comps[0], (std::vector<uint>{0, 1, 2}));
    EXPECT_EQ(comps[1], (std::vector<uint>{3}));
    EXPECT_EQ(labels, (std::vector<uint>{0, 1, 1, 0, 0, 1}));
}

// ---- ICM, GIA and the untangling product ----------------------------------------------------------

// Dense reference of the pairs' full penalty Hessians in DOF space (J^T H_x J in double)
// times x, and the pairs' gradient in DOF space.
void dense_reference(const NewtonSolver &s, const std::vector<float3> &x, std::vector<D3> &Hx, std::vector<D3> &grad,
                     float gradient_sign) {
    const uint nd = s.host_sim_data.num_dofs;
    Hx.assign(nd, D3{0, 0, 0});
    grad.assign(nd, D3{0, 0, 0});
    const uint n = s.host_collision_data.narrow_phase_collision_count[1];
    for (uint p = 0; p < n; ++p) {
        const EfPair &pair = s.host_collision_data.narrow_phase_list_ef[p];
        const double k = pair.stiff;
        if (k == 0) continue;
        const D3 g = d3(un::ef_gradient(pair));
        const double gl = std::sqrt(dotd(g, g));
        const D3 nn = {g[0] / gl, g[1] / gl, g[2] / gl};
        const double a = pair.baries[0], b1 = pair.baries[1], b2 = pair.baries[2];
        const double w[5] = {a, 1 - a, -b1, -b2, b1 + b2 - 1};
        // s = n . sum_i w_i x(vertex i), with the vertex values from the DOFs.
        double sproj = 0;
        for (uint i = 0; i < 5; ++i)
            for (auto [d, c] : vertex_jacobian(s, pair.indices[i])) sproj += w[i] * c * dotd(nn, d3(x[d]));
        for (uint i = 0; i < 5; ++i)
            for (auto [d, c] : vertex_jacobian(s, pair.indices[i]))
                for (int r = 0; r < 3; ++r) {
                    Hx[d][r] += k * w[i] * c * nn[r] * sproj;
                    grad[d][r] += gradient_sign * k * w[i] * c * g[r];
                }
    }
}

void check_untangling_system(NewtonSolver &s, float gradient_sign) {
    const uint nd = s.host_sim_data.num_dofs;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> U(-1.0f, 1.0f);
    std::vector<float3> x(nd);
    for (auto &v : x) v = float3(U(rng), U(rng), U(rng));
    // Host: diagonal blocks the response assembled plus the product.
    std::vector<float3> y(nd, float3(0.0f));
    s.intersection_resolver.host_intersection_hessian_product(x, y);
    std::vector<float3> full = y;
    for (uint d = 0; d < nd; ++d) full[d] += s.host_sim_data.hessian_diag[d] * x[d];
    std::vector<D3> Hx, grad;
    dense_reference(s, x, Hx, grad, gradient_sign);
    double scale = 0;
    for (const D3 &v : Hx) scale = std::max({scale, std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
    ASSERT_GT(scale, 0.0);
    for (uint d = 0; d < nd; ++d)
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(full[d][r], Hx[d][r], 1e-4 * scale) << "dof " << d;
            // The right-hand side holds the negative gradient.
            EXPECT_NEAR(-s.host_sim_data.cg_b[d][r], grad[d][r], 1e-4 * scale + 1e-3) << "dof " << d;
        }
    // The line search's model of the terms along x: slope g.x and curvature x.H x of the
    // dense reference.
    double slope = 0.0, curvature = 0.0, slope_scale = 0.0, curvature_scale = 0.0;
    for (uint d = 0; d < nd; ++d) {
        slope += dotd(grad[d], d3(x[d]));
        curvature += dotd(Hx[d], d3(x[d]));
        for (int r = 0; r < 3; ++r) {
            slope_scale += std::fabs(grad[d][r] * x[d][r]);
            curvature_scale += std::fabs(Hx[d][r] * x[d][r]);
        }
    }
    const UntanglingStepModel model = s.intersection_resolver.step_model(x, {});
    EXPECT_NEAR(model.slope, slope, 1e-4 * slope_scale + 1e-6);
    EXPECT_NEAR(model.curvature, curvature, 1e-4 * curvature_scale);
    EXPECT_GT(model.curvature, 0.0);
    EXPECT_EQ(model.response_pairs, 0u);
    // Device product agrees with the host product.
    Buffer<float3> dx = device_of(s).create_buffer<float3>(nd), dy = device_of(s).create_buffer<float3>(nd);
    std::vector<float3> zeros(nd, float3(0.0f)), ydev(nd);
    stream_of(s) << dx.copy_from(x.data()) << dy.copy_from(zeros.data());
    s.intersection_resolver.device_intersection_hessian_product(stream_of(s), dx.view(), dy.view());
    stream_of(s) << dy.copy_to(ydev.data());
    for (uint d = 0; d < nd; ++d)
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(ydev[d][r], y[d][r], 1e-5 * scale) << "dof " << d;
    // A translation (soft DOFs and body translations t, body matrices 0) gives zero.
    const float3 t(0.3f, -0.2f, 0.5f);
    std::vector<float3> xt(nd, float3(0.0f)), yt(nd, float3(0.0f));
    for (uint d = 0; d < nd; ++d)
        if (!s.host_sim_data.dof_property[d].is_affine() || s.host_sim_data.dof_property[d].is_first_of_body()) xt[d] = t;
    s.intersection_resolver.host_intersection_hessian_product(xt, yt);
    for (uint d = 0; d < nd; ++d) {
        const float3 r = yt[d] + s.host_sim_data.hessian_diag[d] * xt[d];
        EXPECT_LT(length(r), 1e-4 * scale) << "dof " << d;
    }
}

TEST(IcmResponse, BoundedDirectionsAndTheSystemMatchesTheDenseReferenceWithAffineDofs) {
    auto s = make_scene(Scene::TiltedBox);
    use_method(true, false);
    // Per-pair responses first: the box's corner edges through the cloth respond.
    get_scene_params().accumulate_ICM_correction = false;
    detect_all(*s);
    resolve(*s);
    const CollisionData<std::vector> &c = s->host_collision_data;
    const UntanglingData<std::vector> &u = s->host_untangling_data;
    const uint n = c.narrow_phase_collision_count[1];
    ASSERT_GT(n, 8u);
    ASSERT_EQ(u.intersection_contours.size(), 1u);
    uint responding = 0;
    float3 S(0.0f);
    for (uint i = 0; i < n; ++i) {
        const EfPair &p = c.narrow_phase_list_ef[i];
        if (p.stiff == 0.0f) {
            EXPECT_EQ(un::ef_gradient(p), float3(0, 1, 0));
            continue;
        }
        ++responding;
        EXPECT_LT(length(un::ef_gradient(p)), 0.01f);
        // The contour sum, oriented as the first pair's side.
        const bool first_side = u.ef_pair_mesh_index[i] == u.ef_pair_mesh_index[u.intersection_contours[0][0]];
        S += first_side ? un::ef_gradient(p) : -un::ef_gradient(p);
    }
    EXPECT_GE(responding, 4u);
    check_untangling_system(*s, 1.0f);
    // The stored pairs reached the device with their responses.
    std::vector<EfPair> dev(n);
    stream_of(*s) << s->collision_data.narrow_phase_list_ef.view(0, n).copy_to(dev.data());
    EXPECT_EQ(0, std::memcmp(dev.data(), c.narrow_phase_list_ef.data(), n * sizeof(EfPair)));

    // Accumulated: every pair carries the contour's limited sum, negated on the other side.
    get_scene_params().accumulate_ICM_correction = true;
    detect_all(*s);
    resolve(*s);
    const float3 D = un::icm_limited(S);
    const uint first = u.intersection_contours[0][0];
    for (uint i = 0; i < n; ++i) {
        const EfPair &p = c.narrow_phase_list_ef[i];
        if (dot(D, D) < 1e-12f) {
            EXPECT_EQ(un::ef_gradient(p), float3(0, 1, 0));
            continue;
        }
        const float3 expect = u.ef_pair_mesh_index[i] == u.ef_pair_mesh_index[first] ? D : -D;
        EXPECT_LT(length(un::ef_gradient(p) - expect), 1e-6f) << i;
    }
}

// The system moves each edge point against its pair's stored response: at the two ends
// of a contour running from boundary to boundary that shortens the contour, each end
// moving towards the other.
TEST(IcmResponse, ResponsesAtTheEndsOfAnOpenContourShortenIt) {
    auto s = make_scene(Scene::CrossingSquares);
    use_method(true, false);
    get_scene_params().accumulate_ICM_correction = false;
    detect_all(*s);
    resolve(*s);
    s->intersection_resolver.classify_contour_types();
    const UntanglingData<std::vector> &u = s->host_untangling_data;
    const std::vector<EfPair> &pairs = s->host_collision_data.narrow_phase_list_ef;
    const std::vector<float3> &x = s->host_sim_data.x_iter;
    ASSERT_EQ(u.contour_records.size(), 1u);
    const std::vector<uint> &ends = u.contour_records[0].boundary_pairs;
    ASSERT_EQ(ends.size(), 2u);
    auto edge_point = [&](uint q) {
        const EfPair &p = pairs[q];
        return x[un::ef_id(p, 0)] * p.baries[0] + x[un::ef_id(p, 1)] * (1.0f - p.baries[0]);
    };
    for (uint k = 0; k < 2; ++k) {
        const uint b = ends[k], o = ends[1 - k];
        ASSERT_GT(pairs[b].stiff, 0.0f);
        EXPECT_GT(dot(-un::ef_gradient(pairs[b]), edge_point(o) - edge_point(b)), 0.0f) << b;
    }
}

TEST(IcmResponse, NonFiniteStiffnessFailsTheIterationBeforeTheSystemChanges) {
    auto s = make_scene(Scene::TiltedBox);
    use_method(true, false);
    get_scene_params().accumulate_ICM_correction = false;
    std::fill(s->host_mesh_data.sa_face_area.begin(), s->host_mesh_data.sa_face_area.end(), std::nanf(""));
    detect_all(*s);
    const std::string message = tolv::test::runtime_error_of([&] { resolve(*s); });
    EXPECT_EQ(message, "ICM gradient exists NAN");
    for (const float3 &b : s->host_sim_data.cg_b) EXPECT_EQ(b, float3(0.0f));
    for (const float3x3 &d : s->host_sim_data.hessian_diag) EXPECT_EQ(d, float3x3{});
}

TEST(GiaResponse, PushesWithinBoundsAndTheSystemMatchesTheDenseReference) {
    for (Scene scene : {Scene::TiltedBox, Scene::CrossingSquares}) {
        auto s = make_scene(scene);
        use_method(false, true);
        detect_all(*s);
        resolve(*s);
        const CollisionData<std::vector> &c = s->host_collision_data;
        const uint n = c.narrow_phase_collision_count[1];
        ASSERT_GT(n, 2u);
        EXPECT_FALSE(s->host_untangling_data.vert_region_indices_csr.empty());
        uint pushed = 0;
        for (uint i = 0; i < n; ++i) {
            const EfPair &p = c.narrow_phase_list_ef[i];
            if (p.stiff == 0.0f) {
                EXPECT_EQ(un::ef_gradient(p), float3(0, 1, 0));
                continue;
            }
            ++pushed;
            const float l = length(un::ef_gradient(p));
            // Every push asks for the whole way (an edge end's distance from the face plus
            // 0.001, a contour between two boundaries the distance between them), bounded by a
            // frame's motion.
            EXPECT_GT(l, 0.0f);
            EXPECT_LE(l, un::kGiaPushSpeed * get_scene_params().get_substep_dt() + 1e-7f);
        }
        EXPECT_GT(pushed, 0u);
        check_untangling_system(*s, -1.0f);
    }
}

// Directions of the pushes, which the assembly applies to the edge point relative to the
// face point: a two-boundary contour is shortened (each side pulled towards the other
// side's boundary crossing), and an edge with one end in its region moves away from that
// end, so the end comes back through the face.
TEST(GiaResponse, PushesShortenTheContourAndBringRegionEndsBack) {
    {
        auto s = resolved_scene(Scene::CrossingSquares, false, true);
        const UntanglingData<std::vector> &u = s->host_untangling_data;
        const std::vector<EfPair> &pairs = s->host_collision_data.narrow_phase_list_ef;
        const std::vector<float3> &x = s->host_sim_data.x_iter;
        ASSERT_EQ(u.contour_records.size(), 1u);
        const PRPContourRecord &rec = u.contour_records[0];
        ASSERT_EQ(rec.type, 6);
        ASSERT_EQ(rec.boundary_pairs.size(), 2u);
        auto edge_point = [&](uint q) {
            const EfPair &p = pairs[q];
            return x[un::ef_id(p, 0)] * p.baries[0] + x[un::ef_id(p, 1)] * (1.0f - p.baries[0]);
        };
        uint q0 = rec.boundary_pairs[0], q1 = rec.boundary_pairs[1];
        if (u.ef_pair_mesh_index[q0] == 1) std::swap(q0, q1);
        ASSERT_NE(u.ef_pair_mesh_index[q0], u.ef_pair_mesh_index[q1]);
        const float3 D = edge_point(q1) - edge_point(q0);
        for (uint p : u.intersection_contours[0]) {
            const float along = dot(un::ef_gradient(pairs[p]), D);
            EXPECT_TRUE(u.ef_pair_mesh_index[p] == 0 ? along > 0.0f : along < 0.0f) << p;
        }
    }
    {
        auto s = resolved_scene(Scene::BoxCorner, false, true);
        const UntanglingData<std::vector> &u = s->host_untangling_data;
        const std::vector<EfPair> &pairs = s->host_collision_data.narrow_phase_list_ef;
        const std::vector<float3> &x = s->host_sim_data.x_iter;
        const std::vector<uint> &labels = u.vert_region_indices_csr;
        auto has_label = [&](uint v, uint label) {
            uint begin = 0, count = 0;
            if (!un::csr_range(labels, labels.size(), v, begin, count)) return false;
            return std::find(labels.begin() + begin, labels.begin() + begin + count, label) != labels.begin() + begin + count;
        };
        uint single = 0;
        for (uint i = 0; i < s->host_collision_data.narrow_phase_collision_count[1]; ++i) {
            const EfPair &p = pairs[i];
            const uint ci = u.ef_pair_contour_index[i];
            if (p.stiff == 0.0f || ci == un::kNone || u.contour_records[ci].type == 6) continue;
            const uint own = 2 * ci + (u.ef_pair_mesh_index[i] & 1u);
            const bool l0 = has_label(un::ef_id(p, 0), own), l1 = has_label(un::ef_id(p, 1), own);
            if (l0 == l1) continue;
            ++single;
            const float3 face_point = x[un::ef_id(p, 2)] * p.baries[1] + x[un::ef_id(p, 3)] * p.baries[2] +
                                      x[un::ef_id(p, 4)] * (1.0f - p.baries[1] - p.baries[2]);
            const float3 to_end = x[un::ef_id(p, l0 ? 0 : 1)] - face_point;
            EXPECT_LT(dot(un::ef_gradient(p), to_end), 0.0f) << i;
        }
        EXPECT_GT(single, 0u);
    }
}

// The two regions of a contour side that cuts its sheet in two are the sheet's two parts,
// whatever order the detection wrote the pairs in: every vertex of the cut sheet lies in
// the region of its own part (checked against the cutting plane), the labels go on the
// smaller part, and the labels and pushes are the same for every order. (A side parity
// counted along the pair list put vertices of both parts into both regions, which then
// grew over the whole sheet, and the labelled part changed with the order.)
TEST(GiaRegions, PartsOfACutSheetDoNotDependOnThePairOrder) {
    std::vector<uint> first_labels;
    std::vector<float3> first_pushes;
    for (uint seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        auto s = make_scene(Scene::CutAcross);
        use_method(false, true);
        detect_all_in_order(*s, seed);
        resolve(*s);
        const UntanglingData<std::vector> &u = s->host_untangling_data;
        const CollisionData<std::vector> &c = s->host_collision_data;
        const std::vector<float3> &x = s->host_sim_data.x_iter;
        const uint n = c.narrow_phase_collision_count[1];
        ASSERT_EQ(u.contour_records.size(), 1u);
        const PRPContourRecord &rec = u.contour_records[0];
        ASSERT_EQ(rec.type, 7);
        ASSERT_EQ(rec.boundary_pairs.size(), 2u);
        // The cut sheet is the side of the boundary pairs (vertices 0 .. 24).
        const uint side = u.ef_pair_mesh_index[rec.boundary_pairs[0]];
        ASSERT_TRUE(rec.mesh_closed[side]);
        auto beyond = [&](uint v) { return x[v].z > 0.43f + 0.03f * (x[v].x - 0.5f); };
        std::set<uint> near_part, far_part;
        for (uint v = 0; v < 25; ++v) (beyond(v) ? far_part : near_part).insert(v);
        ASSERT_EQ(near_part.size(), 10u);
        const std::set<uint> &r0 = u.region_vertex_sets[2 * side], &r1 = u.region_vertex_sets[2 * side + 1];
        EXPECT_TRUE((r0 == near_part && r1 == far_part) || (r0 == far_part && r1 == near_part))
            << ::testing::PrintToString(r0) << " / " << ::testing::PrintToString(r1);
        // The label 2 * 0 + side on the smaller part's vertices next to the cut (a closed
        // side of a contour between two borders labels its seeds): the row z = 0.25.
        const std::vector<uint> &labels = u.vert_region_indices_csr;
        for (uint v = 0; v < 25; ++v) {
            uint begin = 0, count = 0;
            ASSERT_TRUE(un::csr_range(labels, labels.size(), v, begin, count));
            const bool labelled =
                std::find(labels.begin() + begin, labels.begin() + begin + count, side) != labels.begin() + begin + count;
            EXPECT_EQ(labelled, v >= 5 && v < 10) << v << " at z = " << x[v].z;
        }
        std::vector<float3> pushes(n);
        for (uint i = 0; i < n; ++i) pushes[i] = un::ef_gradient(c.narrow_phase_list_ef[i]);
        if (first_labels.empty()) {
            first_labels = labels;
            first_pushes = pushes;
        } else {
            EXPECT_EQ(labels, first_labels);
            EXPECT_EQ(pushes, first_pushes);
        }
    }
}

// A corner of one sheet through the inside of one face of another: the contour runs between
// two border crossings of the corner's sheet and cuts no edge of the other, whose side has no
// seed vertex of its own. That side's region is the neighbourhood of the crossed face, so both
// pairs are pushed, each edge away from the corner (the end in its region), which brings the
// corner back through the face. (Without a region there, no pair was pushed and the corner
// stayed through the sheet.)
TEST(GiaResponse, CornerThroughTheInsideOfAFaceIsPushedBack) {
    auto s = resolved_scene(Scene::CornerInsideOneFace, false, true);
    const UntanglingData<std::vector> &u = s->host_untangling_data;
    const CollisionData<std::vector> &c = s->host_collision_data;
    const std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    const std::vector<float3> &x = s->host_sim_data.x_iter;
    ASSERT_EQ(c.narrow_phase_collision_count[1], 2u);
    ASSERT_EQ(u.contour_records.size(), 1u);
    ASSERT_EQ(u.contour_records[0].type, 7);
    ASSERT_EQ(u.ef_pair_mesh_index[0], u.ef_pair_mesh_index[1]);
    const std::vector<uint> &labels = u.vert_region_indices_csr;
    auto has_label = [&](uint v, uint label) {
        uint begin = 0, count = 0;
        if (!un::csr_range(labels, labels.size(), v, begin, count)) return false;
        return std::find(labels.begin() + begin, labels.begin() + begin + count, label) != labels.begin() + begin + count;
    };
    const uint corner = un::ef_id(pairs[0], 0) == un::ef_id(pairs[1], 0) || un::ef_id(pairs[0], 0) == un::ef_id(pairs[1], 1)
                            ? un::ef_id(pairs[0], 0)
                            : un::ef_id(pairs[0], 1);
    const uint face_side = 1u - (u.ef_pair_mesh_index[0] & 1u);
    for (uint i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const EfPair &p = pairs[i];
        for (uint k = 2; k < 5; ++k) EXPECT_TRUE(has_label(un::ef_id(p, k), face_side)) << k;
        ASSERT_GT(p.stiff, 0.0f);
        const float3 face_point = x[un::ef_id(p, 2)] * p.baries[1] + x[un::ef_id(p, 3)] * p.baries[2] +
                                  x[un::ef_id(p, 4)] * (1.0f - p.baries[1] - p.baries[2]);
        EXPECT_LT(x[corner].y, face_point.y);
        EXPECT_LT(dot(un::ef_gradient(p), x[corner] - face_point), 0.0f);
    }
}

// A mesh table that names a face beyond the mesh fails the iteration with an error the
// caller can handle, instead of ending the process.
TEST(Resolution, MeshTableIndexBeyondTheMeshRaises) {
    auto s = make_scene(Scene::ClothThroughBox);
    use_method(false, true);
    detect_all(*s);
    MeshData<std::vector> &m = s->host_mesh_data;
    for (uint2 &tris : m.edge_adj_faces) tris.x = m.num_faces + 3;
    const std::string message = tolv::test::runtime_error_of([&] { resolve(*s); });
    EXPECT_NE(message.find("beyond"), std::string::npos) << message;
}

// The pushes of one frame add up to the frame's motion: a second iteration of the same frame,
// after one sheet has moved part of the way since the frame started, pushes each pair only
// by what is left along its push, nothing once it has moved the whole budget, and back to
// the budget past it.
TEST(GiaResponse, PushesOfAFrameAddUpToItsMotion) {
    auto s = resolved_scene(Scene::CrossingSquares, false, true);  // a new solver: the frame's first iteration
    SceneParams &params = get_scene_params();
    ASSERT_EQ(params.current_nonlinear_iter, 0u);
    const float budget = un::kGiaPushSpeed * params.get_substep_dt();
    const CollisionData<std::vector> &c = s->host_collision_data;
    const UntanglingData<std::vector> &u = s->host_untangling_data;
    const uint n = c.narrow_phase_collision_count[1];
    ASSERT_GT(n, 2u);
    ASSERT_EQ(u.contour_records.size(), 1u);
    ASSERT_EQ(u.contour_records[0].type, 6);
    // By (edge, face): the detection's order varies from one pass to the next.
    std::map<std::pair<uint, uint>, float3> first;
    auto key_of = [&](uint i) {
        return std::make_pair(c.narrow_phase_list_ef_indices[i].x, c.narrow_phase_list_ef_indices[i].y);
    };
    for (uint i = 0; i < n; ++i) first[key_of(i)] = un::ef_gradient(c.narrow_phase_list_ef[i]);
    // The contour asks for more than a frame may move: every pair takes the whole budget.
    uint side0 = un::kNone;
    for (uint i = 0; i < n; ++i) {
        if (c.narrow_phase_list_ef[i].stiff == 0.0f) continue;
        EXPECT_NEAR(length(first[key_of(i)]), budget, 1e-6f) << i;
        if (u.ef_pair_mesh_index[i] == 0 && side0 == un::kNone) side0 = i;
    }
    ASSERT_NE(side0, un::kNone);
    const float3 dir = first[key_of(side0)] / length(first[key_of(side0)]);
    // The sheet of the side-0 edges moved `part` of the budget along the push since the frame
    // started (the frame's start positions set back by it), the other sheet stood still.
    const uint sheet = s->host_mesh_data.sa_vert_mesh_id[un::ef_id(c.narrow_phase_list_ef[side0], 0)];
    for (const float part : {0.25f, 1.0f, 1.5f}) {
        IntersectionResolver &r = s->intersection_resolver;
        params.current_nonlinear_iter = 0;
        detect_all(*s);
        resolve(*s);
        for (uint v = 0; v < r.frame_start_positions.size(); ++v)
            if (s->host_mesh_data.sa_vert_mesh_id[v] == sheet) r.frame_start_positions[v] -= dir * (part * budget);
        params.current_nonlinear_iter = 1;
        detect_all(*s);
        resolve(*s);
        ASSERT_EQ(c.narrow_phase_collision_count[1], n);
        uint pushed = 0;
        for (uint i = 0; i < n; ++i) {
            const EfPair &p = c.narrow_phase_list_ef[i];
            if (part == 1.0f) {
                EXPECT_EQ(p.stiff, 0.0f) << i;
                continue;
            }
            if (p.stiff == 0.0f) continue;
            ++pushed;
            EXPECT_NEAR(length(un::ef_gradient(p)), std::fabs(1.0f - part) * budget, 1e-5f) << i;
            ASSERT_EQ(first.count(key_of(i)), 1u);
            EXPECT_EQ(dot(un::ef_gradient(p), first[key_of(i)]) > 0.0f, part < 1.0f) << i;
        }
        if (part == 1.0f) continue;
        EXPECT_GT(pushed, 0u);
        check_untangling_system(*s, -1.0f);
    }
    params.current_nonlinear_iter = 0;
}

TEST(GiaResponse, FrameBoundedPushTable) {
    const float3 x(1, 0, 0), y(0, 1, 0);
    const struct {
        float3 push, moved, expect;
    } cases[] = {
        {x * 0.002f, float3(0.0f), x * 0.002f},          // nothing moved yet: the push as it is
        {x * 0.05f, float3(0.0f), x * 0.02f},            // longer than the budget: cut to it
        {x * 0.05f, x * 0.015f, x * 0.005f},             // what is left along the push
        {x * 0.05f, y * 0.5f, x * 0.02f},                // motion across the push does not count
        {x * 0.05f, x * 0.02f, float3(0.0f)},            // moved the whole budget: no push
        {x * 0.05f, x * 0.03f, x * -0.01f},              // moved past it: pulled back to it
        {x * 0.002f, x * -0.01f, x * 0.002f},            // moved back: the push as it is
        {float3(0.0f), x * 0.01f, float3(0.0f)},         // no push stays none
    };
    for (const auto &cs : cases) {
        const float3 g = un::gia_frame_bounded_push(cs.push, cs.moved, 0.02f);
        EXPECT_LT(length(g - cs.expect), 1e-7f) << cs.push.x << " " << cs.moved.x << " " << cs.moved.y;
    }
}

TEST(GiaResponse, VertexPushLengthTable) {
    const float3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    auto closest = [](const float3 &p, const float3 &x0, const float3 &x1, const float3 &x2) {
        return host_point_triangle_closest_weights(p, x0, x1, x2);
    };
    const struct {
        float height, length;
    } cases[] = {{0.5f, 0.501f}, {0.0005f, 0.0015f}, {0.001f, 0.002f}, {-0.0002f, 0.0012f}, {1e-11f, 0.0f}};
    for (const auto &cs : cases) {
        float3 acc(0.0f);
        un::gia_vertex_push(a, b, c, acc, float3(0.25f, 0.25f, cs.height), closest);
        EXPECT_NEAR(length(acc), cs.length, 1e-6f) << cs.height;
        if (cs.length > 0) {
            EXPECT_EQ(acc.z > 0, cs.height > 0);
        }
    }
}

// ---- Response kernels and the candidate filter ----------------------------------------------------

TEST(ResponseKernels, RegionPairTestTable) {
    // Vertices 0..2 and faces 0..1, edges 0..2, in CSR form.
    const std::vector<uint> v = {4, 5, 6, 6, /*labels*/ 2, 3};         // v0: {2}, v1: {3}, v2: {}
    const std::vector<uint> f = {3, 4, 4, /*labels*/ 5};               // f0: {5}, f1: {}
    const std::vector<uint> e = {4, 6, 7, 7, /*labels*/ 1, 2, 3};      // e0: {1, 2}, e1: {3}, e2: {}
    auto r = [&](uint type, uint p, uint q) {
        return un::classify_region_pair(type, p, q, v, v.size(), e, e.size(), f, f.size());
    };
    EXPECT_EQ(r(kPairTypeVF, 0, 0), 2u);  // 2 and 5: different contours
    EXPECT_EQ(r(kPairTypeVF, 1, 1), 2u);  // only the vertex carries a label
    EXPECT_EQ(r(kPairTypeVF, 2, 1), 0u);  // neither
    EXPECT_EQ(r(kPairTypeEE, 0, 1), 1u);  // 2 and 3 are the two sides of contour 1
    EXPECT_EQ(r(kPairTypeEE, 0, 0), 2u);  // {1, 2} against itself: no label meets its partner
    EXPECT_EQ(r(kPairTypeEE, 1, 1), 2u);  // a label shared by both edges does not count
    EXPECT_EQ(r(kPairTypeVV, 0, 0), 0u);
    EXPECT_EQ(r(kPairTypeVF, 7, 9), 0u);  // ids outside the lists count as unlabelled
}

TEST(ResponseKernels, FlaggedAndOppositePairsAreSwitchedOffAndCandidatesMarked) {
    auto s = make_scene(Scene::CrossingSquares);
    use_method(false, true);
    Stream &stream = stream_of(*s);
    CollisionData<Buffer> &dc = s->collision_data;
    CollisionData<std::vector> &hc = s->host_collision_data;
    const std::vector<float3> &x = s->host_sim_data.x_iter;
    // Pair 0: vertex 0 against face (6, 7, 8) at distance 0 (x of 0 placed on the face) -> flags 0, 6, 7, 8.
    // Pair 1: far, shares vertex 8 -> off.  Pair 2: far, unrelated -> kept.  Pair 3: a response pair (kept).
    const uint3 fa = s->host_mesh_data.sa_faces[s->host_mesh_data.face_prefix[1]];
    std::vector<float3> xi = x;
    xi[0] = (x[fa.x] + x[fa.y] + x[fa.z]) / 3.0f;
    stream << s->sim_data.x_iter.copy_from(xi.data());
    std::vector<CollisionPair::CollisionPairTemplate> pairs(4);
    const float3 third(1.0f / 3, 1.0f / 3, 1.0f / 3);
    write_vf_collision_pair(pairs[0], uint4(0, fa.x, fa.y, fa.z), float3(0, 1, 0), 5, 5, 1, third);
    write_ee_collision_pair(pairs[1], uint4(24, 23, fa.z, fa.y), float3(0, 1, 0), 5, 5, 1, float2(0.5f, 0), float2(0.5f, 0));
    write_ee_collision_pair(pairs[2], uint4(24, 23, 19, 18), float3(0, 1, 0), 5, 5, 1, float2(0.5f, 0), float2(0.5f, 0));
    write_ee_collision_pair(pairs[3], uint4(0, 1, fa.x, fa.y), float3(0, 1, 0), 5, 5, 1, float2(0.5f, 0), float2(0.5f, 0));
    stream << dc.narrow_phase_list.view(0, 4).copy_from(pairs.data());
    std::vector<uint2> prims = {{0, 0}, {1, 2}, {3, 4}, {5, 6}};
    stream << dc.narrow_phase_list_indices.view(0, 4).copy_from(prims.data());
    hc.narrow_phase_collision_count.assign(dc.narrow_phase_collision_count.size(), 0u);
    hc.narrow_phase_collision_count[0] = 4;
    hc.narrow_phase_collision_count[1] = 1;
    // One edge-face intersection of the last five vertices, which no contact pair touches.
    const uint last = s->host_mesh_data.num_verts - 5;
    const EfPair ef = un::make_ef_pair(last, last + 1, last + 2, last + 3, last + 4, 0.5f, 0.25f, 0.25f);
    stream << dc.narrow_phase_list_ef.view(0, 1).copy_from(&ef);
    s->host_untangling_data.target_point_template_pairs.assign(1, pairs[3]);
    std::vector<uint> zeros(dc.vert_collision_work.size(), 0u);
    stream << dc.vert_collision_work.copy_from(zeros.data());
    s->intersection_resolver.device_process_response_pairs(stream);
    stream << dc.narrow_phase_list.view(0, 4).copy_to(pairs.data());
    EXPECT_EQ(pairs[0].vec2[0], 0.0f);
    EXPECT_EQ(pairs[1].vec2[1], 0.0f);
    EXPECT_EQ(pairs[2].vec2[0], 5.0f);
    EXPECT_EQ(pairs[3].vec2[0], 5.0f);
    std::vector<uint> flags(dc.vert_collision_work.size());
    stream << dc.vert_collision_work.copy_to(flags.data());
    // Bit 0: at or inside the thickness; bit 1: a vertex of an intersection.
    for (uint v : {0u, fa.x, fa.y, fa.z}) EXPECT_EQ(flags[v], 1u) << v;
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 1u), 4);
    for (uint v = last; v < last + 5; ++v) EXPECT_EQ(flags[v], 2u) << v;
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 2u), 5);

    // Candidate filter: vertex-face (0, face 3) flagged; (3, face 3) with opposite labels;
    // (4, face 1) neither. Labels: vertex 3 carries 0, face 3's vertices carry 1.
    const uint V = s->host_mesh_data.num_verts, F = s->host_mesh_data.num_faces, E = s->host_mesh_data.num_edges;
    std::vector<std::vector<uint>> vl(V), el(E), fl(F);
    vl[3] = {0};
    fl[3] = {1};
    UntanglingData<std::vector> &hu = s->host_untangling_data;
    flatten_to_csr(hu.vert_region_indices_csr, vl);
    flatten_to_csr(hu.edge_region_indices_csr, el);
    flatten_to_csr(hu.face_region_indices_csr, fl);
    UntanglingData<Buffer> &du = s->untangling_data;
    du.vert_region_indices_csr = device_of(*s).create_buffer<uint>(hu.vert_region_indices_csr.size());
    du.edge_region_indices_csr = device_of(*s).create_buffer<uint>(hu.edge_region_indices_csr.size());
    du.face_region_indices_csr = device_of(*s).create_buffer<uint>(hu.face_region_indices_csr.size());
    stream << du.vert_region_indices_csr.copy_from(hu.vert_region_indices_csr.data())
           << du.edge_region_indices_csr.copy_from(hu.edge_region_indices_csr.data())
           << du.face_region_indices_csr.copy_from(hu.face_region_indices_csr.data());
    // (last, face 1): a vertex of the intersection only, which still bounds the step.
    std::vector<uint> vf = {0, 3, 3, 3, 4, 1, last, 1};
    stream << dc.broad_phase_list_vf.view(0, vf.size()).copy_from(vf.data());
    hc.broad_phase_collision_count.assign(dc.broad_phase_collision_count.size(), 0u);
    hc.broad_phase_collision_count[2] = 4;
    // Vertex 3 is also flagged: both marks.
    flags[3] = 1;
    stream << dc.vert_collision_work.copy_from(flags.data());
    s->intersection_resolver.filter_broad_phase_pairs(stream);
    stream << dc.broad_phase_list_vf.view(0, vf.size()).copy_to(vf.data());
    EXPECT_EQ(vf[0], 0u | 0x40000000u);  // flagged vertex only
    EXPECT_EQ(vf[1], 3u | 0x40000000u);
    EXPECT_EQ(vf[2], 3u | 0xC0000000u);  // flagged and on opposite sides
    EXPECT_EQ(vf[3], 3u | 0xC0000000u);
    EXPECT_EQ(vf[4], 4u);
    EXPECT_EQ(vf[5], 1u);
    EXPECT_EQ(vf[6], last);
    EXPECT_EQ(vf[7], 1u);
    // Without EF pairs the lists stay as they are.
    hc.narrow_phase_collision_count[1] = 0;
    for (uint &w : vf) w &= 0x3fffffffu;
    stream << dc.broad_phase_list_vf.view(0, vf.size()).copy_from(vf.data());
    s->intersection_resolver.filter_broad_phase_pairs(stream);
    std::vector<uint> after(vf.size());
    stream << dc.broad_phase_list_vf.view(0, vf.size()).copy_to(after.data());
    EXPECT_EQ(after, vf);
}

TEST(ResponseKernels, ChunkedDispatchCoversEveryIndexOnce) {
    std::vector<std::pair<uint, uint>> calls;
    dispatch_in_chunks([&](uint count, uint offset) { calls.push_back({count, offset}); }, 0xFFFF00u + 1);
    EXPECT_EQ(calls, (std::vector<std::pair<uint, uint>>{{0xFFFF00u, 0u}, {1u, 0xFFFF00u}}));
    calls.clear();
    dispatch_in_chunks([&](uint count, uint offset) { calls.push_back({count, offset}); }, 0);
    EXPECT_TRUE(calls.empty());
}

// ---- Dispatch, statistics, PRP entries -------------------------------------------------------------

TEST(Resolution, StatisticsAndPrpEntries) {
    auto s = make_scene(Scene::CrossingSquares);
    use_method(false, false);  // PRP
    detect_all(*s);
    SceneParams &p = get_scene_params();
    p.collect_iteration_debug = true;
    p.uint_stats.erase("intersection_resolver_input_ef_pair_count");
    // The CPU entry resolves: response pairs behind the narrow-phase pairs, region lists.
    const uint before = s->host_collision_data.narrow_phase_collision_count[0];
    resolve(*s);
    const size_t responses = s->host_untangling_data.target_point_template_pairs.size();
    EXPECT_GT(responses, 0u);
    EXPECT_EQ(s->host_collision_data.narrow_phase_collision_count[0], before + responses);
    EXPECT_FALSE(s->host_untangling_data.vert_region_indices_csr.empty());
    EXPECT_EQ(p.uint_stats.count("intersection_resolver_input_ef_pair_count"), 1u);
    // The device path runs on trees at the current positions (its results are tested with
    // the device driver).
    p.use_gpu_untangling = true;
    detect_all(*s);
    tolv::testing::build_trees_at_current_positions(*s);
    EXPECT_NO_THROW(resolve(*s));
    EXPECT_EQ(s->host_untangling_data.intersection_contours.size(), 1u);
    // No EF pairs: the count is recorded, nothing else happens, GIA leaves the bound on.
    use_method(false, true);
    s->host_collision_data.narrow_phase_collision_count[1] = 0;
    p.uint_stats["intersection_resolver_input_ef_pair_count"] = 99;
    resolve(*s);
    EXPECT_EQ(p.uint_stats["intersection_resolver_input_ef_pair_count"], 0u);
    EXPECT_TRUE(p.use_ccd_linesearch);
    EXPECT_FALSE(s->intersection_resolver.leaves_out_tangle_candidates());
}

// ---- Curves and contour export -------------------------------------------------------------------

class ContourExport : public tolv::test::TempDirTest {};

TEST_F(ContourExport, ObjReadsBackAndCurvesFollowTheContours) {
    auto s = make_scene(Scene::ClothThroughBox);
    use_method(true, false);
    detect_all(*s);
    resolve(*s);
    const UntanglingData<std::vector> &u = s->host_untangling_data;
    const uint n = s->host_collision_data.narrow_phase_collision_count[1];

    std::vector<float3> points, colors;
    std::vector<uint2> segments;
    s->get_visualize_curves(points, segments, colors);
    ASSERT_EQ(points.size(), n);
    size_t expected_segments = 0;
    for (uint k = 0; k < n; ++k) expected_segments += u.ef_pair_adjacency[k].size();
    ASSERT_EQ(segments.size(), expected_segments);
    ASSERT_EQ(colors.size(), segments.size());
    for (size_t j = 0; j < segments.size(); ++j) {
        EXPECT_EQ(points[segments[j].x], u.ef_pair_pos_3D[segments[j].x]);
        EXPECT_EQ(colors[j], float3(1, 0, 0));  // contour 0
    }

    for (uint rings : {0u, 1u}) {
        const auto paths = s->export_contour_submeshes(dir.string(), 0, rings);
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "export_contour_0_ring_" + std::to_string(rings) + ".obj");
        Initializer::InputMesh mesh;
        ASSERT_TRUE(load_obj_mesh(paths[0], mesh));
        // Side vertices: the contour's own vertices on each surface (plus one ring).
        std::set<uint> side[2];
        for (uint p : u.intersection_contours[0]) {
            const EfPair &pair = s->host_collision_data.narrow_phase_list_ef[p];
            const uint t = u.ef_pair_mesh_index[p];
            side[t].insert(pair.indices[0]);
            side[t].insert(pair.indices[1]);
            for (uint k = 2; k < 5; ++k) side[t ^ 1].insert(pair.indices[k]);
        }
        if (rings == 0) {
            EXPECT_EQ(mesh.positions.size(), side[0].size() + side[1].size());
        }
        else EXPECT_GT(mesh.positions.size(), side[0].size() + side[1].size());
        EXPECT_FALSE(mesh.faces.empty());
        for (const auto &f : mesh.faces)
            for (uint k = 0; k < 3; ++k) EXPECT_LT(f[k], mesh.positions.size());
    }
    EXPECT_NE(tolv::test::runtime_error_of([&] { s->export_contour_submeshes(dir.string(), 1, 0); })
                  .find("Contour index 1 is out of range [0, 1)."),
              std::string::npos);

    // An export that fails part-way (here at a file size limit) keeps the earlier file of
    // that name whole and leaves no partial file behind.
    const std::string earlier = (dir / "export_contour_0_ring_1.obj").string();
    auto text_of = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream t;
        t << in.rdbuf();
        return t.str();
    };
    const std::string before = text_of(earlier);
    ASSERT_GT(before.size(), 100u);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 100;
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    const std::string error = tolv::test::runtime_error_of([&] { s->export_contour_submeshes(dir.string(), 0, 1); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error, "Failed to write file: " + earlier);
    EXPECT_EQ(text_of(earlier), before);
    size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u) << "a partial file was left behind";  // the ring 0 and ring 1 exports
}

}  // namespace
}  // namespace tolv
