// World data records, materials and model names, the rest transform and the
// automatic scaling of oversized meshes.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <csignal>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/world_data.h"
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include "log_capture.h"

using tolv::float3;
using tolv::float4x4;
using tolv::Initializer::WorldData;
using tolv::testing::LogCapture;
namespace Mat = tolv::Material;

namespace {

using Positions = std::vector<std::array<float, 3>>;
using Faces = std::vector<std::array<uint32_t, 3>>;

// The eight corners of the box [lo, hi] and its twelve triangles.
void make_box(WorldData &w, float3 lo, float3 hi) {
    // Corner i takes its x from bit 0 of i, y from bit 1 and z from bit 2, so corner 0 is lo,
    // corner 1 is (hi.x, lo.y, lo.z) and corner 7 is hi. Tests below pick vertices by these
    // indices, so the order must stay.
    Positions p;
    for (int i = 0; i < 8; ++i)
        p.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    // Two triangles per side, wound so that their normals point out of the box while lo is below
    // hi on each axis. For example {4, 5, 6} turns from +x to +y and faces +z.
    const Faces f = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                     {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    // Loading is also where automatic scaling is applied, so a test that wants it sets
    // auto_scaling and scale before calling make_box.
    w.load_mesh_from_arrays(p, f);
}

TEST(WorldData, FreshRecordAndMaterialDefaults) {
    const WorldData w;
    EXPECT_EQ(w.name, "unnamed");
    EXPECT_EQ(w.translation, float3(0, 0, 0));
    EXPECT_EQ(w.rotation, float3(0, 0, 0));
    EXPECT_EQ(w.scale, float3(1, 1, 1));
    EXPECT_FALSE(w.auto_scaling);
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.auto_scale_center, float3(0, 0, 0));
    EXPECT_EQ(w.material_type, Mat::MaterialType::Cloth);
    EXPECT_EQ(w.face_orientation, 0);
    EXPECT_EQ(w.registration_id, 4294967295u);
    EXPECT_EQ(w.sorted_index, 4294967295u);
    EXPECT_TRUE(w.input_mesh.positions.empty() && w.fixed_point_indices.empty() && w.fixed_point_infos.empty());

    // Cloth is alternative 0. The check is an ASSERT because std::get on another alternative would
    // throw.
    ASSERT_EQ(w.physics_material.index(), 0u);
    const auto &c = std::get<Mat::ClothMaterial>(w.physics_material);
    EXPECT_EQ(c.contact_offset, 0.0f);
    EXPECT_EQ(c.mass, 0.0f);
    EXPECT_EQ(c.density, 1000.0f);
    EXPECT_EQ(c.d_hat, 0.001f);
    EXPECT_EQ(c.friction_mu, 0.5f);
    EXPECT_TRUE(c.is_shell);
    EXPECT_EQ(c.stretch_model, Mat::StretchModel::FEM_Membrane);
    EXPECT_EQ(c.bending_model, Mat::BendingModel::DihedralAngle);
    EXPECT_EQ(c.thickness, 0.001f);
    EXPECT_EQ(c.youngs_modulus, 1e6f);
    EXPECT_EQ(c.poisson_ratio, 0.35f);
    EXPECT_EQ(c.area_bending_stiffness, 0.05f);

    // A fresh record holds cloth, so the other material types are default-constructed on their own
    // to check their initial values.
    const Mat::TetMaterial t;
    EXPECT_FALSE(t.is_shell);
    EXPECT_EQ(t.model, Mat::TetModel::Spring);
    EXPECT_EQ(t.youngs_modulus, 1e6f);
    EXPECT_EQ(t.poisson_ratio, 0.35f);
    EXPECT_EQ(t.density, 1000.0f);
    const Mat::RigidMaterial r;
    EXPECT_TRUE(r.is_shell);
    EXPECT_TRUE(r.is_solid);
    EXPECT_EQ(r.model, Mat::RigidModel::Orthogonality);
    EXPECT_EQ(r.thickness, 0.001f);
    EXPECT_EQ(r.stiffness, 1e6f);
    const Mat::RodMaterial rod;
    EXPECT_TRUE(rod.is_shell);
    EXPECT_EQ(rod.model, Mat::RodModel::Spring);
    EXPECT_EQ(rod.radius, 0.001f);
    EXPECT_EQ(rod.bending_stiffness, 1e4f);
    EXPECT_EQ(rod.twisting_stiffness, 1e4f);
    EXPECT_EQ(rod.friction_mu, 0.5f);

    // The variant's tag follows MaterialType.
    EXPECT_EQ(Mat::material_kind(Mat::MaterialVariant{Mat::RodMaterial{}}), Mat::MaterialType::Rod);
    EXPECT_EQ(Mat::material_kind(Mat::MaterialVariant{Mat::TetMaterial{}}), Mat::MaterialType::Tetrahedral);
    // Fixes the numeric value, not just the name, since the parse table below and the to_string
    // functions also work with plain integers.
    EXPECT_EQ(uint32_t(Mat::MaterialType::Rigid), 2u);
}

TEST(WorldData, ModelNamesParseExactlyAndFallBack) {
    // One text and the enum value, as an integer, that each of the five parsers must return for
    // it.
    struct ParseCase {
        const char *text;
        uint32_t stretch, bending, tet, rigid, rod;
    };
    // Unknown text gives the fallbacks 2, 2, 1, 2, 1 in column order. A name counts only for the
    // models that have it: "Spring" yields stretch 1 but bending 2, the fallback. The same name
    // may also have different numbers, as "ARAP" is 5 for tet and 3 for rigid. Case and trailing
    // spaces matter, so "spring" and "Spring " both fall back.
    const std::vector<ParseCase> cases = {
        {"Empty", 0, 0, 0, 0, 0},
        {"Spring", 1, 2, 1, 1, 1},
        {"spring", 2, 2, 1, 2, 1},
        {"FEM_Membrane", 2, 2, 1, 2, 1},
        {"QuadraticBending", 2, 1, 1, 2, 1},
        {"DihedralAngle", 2, 2, 1, 2, 1},
        {"StVK", 2, 2, 2, 2, 1},
        {"StableNeoHookean", 2, 2, 3, 4, 1},
        {"Corotated", 2, 2, 4, 2, 1},
        {"ARAP", 2, 2, 5, 3, 1},
        {"Orthogonality", 2, 2, 1, 2, 1},
        {"orthogonality", 2, 2, 1, 2, 1},
        {"Linear", 2, 2, 1, 2, 1},
        {"Spring ", 2, 2, 1, 2, 1},
        {"", 2, 2, 1, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uint32_t(tolv::parse_stretch_model(c.text)), c.stretch);
        EXPECT_EQ(uint32_t(tolv::parse_bending_model(c.text)), c.bending);
        EXPECT_EQ(uint32_t(tolv::parse_tet_model(c.text)), c.tet);
        EXPECT_EQ(uint32_t(tolv::parse_rigid_model(c.text)), c.rigid);
        EXPECT_EQ(uint32_t(tolv::parse_rod_model(c.text)), c.rod);
    }
    // An embedded NUL is not a prefix match.
    EXPECT_EQ(tolv::parse_rod_model(std::string_view("Empty\0x", 7)), Mat::RodModel::Spring);

    // Names of every value, and the fallback past each table.
    const std::vector<std::string> stretch = {"Empty", "Spring", "FEM_Membrane", "FEM_Membrane"};
    // Only 0 to 2 are bending models; 3 to 7 check that the fallback holds for several values past
    // the end, not just the first.
    const std::vector<std::string> bending = {"Empty", "QuadraticBending", "DihedralAngle", "DihedralAngle",
                                              "DihedralAngle", "DihedralAngle", "DihedralAngle", "DihedralAngle"};
    const std::vector<std::string> tet = {"Empty", "Spring", "StVK", "StableNeoHookean", "Corotated", "ARAP", "Spring"};
    const std::vector<std::string> rigid = {"Empty", "Spring", "Orthogonality", "ARAP", "StableNeoHookean",
                                            "Orthogonality"};
    const std::vector<std::string> rod = {"Empty", "Spring", "Spring"};
    // The position in each list is the value passed in, so entries must stay in enum order, with
    // the fallback entries last.
    for (uint32_t v = 0; v < stretch.size(); ++v) EXPECT_EQ(tolv::stretch_model_to_string(v), stretch[v]);
    for (uint32_t v = 0; v < bending.size(); ++v) EXPECT_EQ(tolv::bending_model_to_string(v), bending[v]);
    for (uint32_t v = 0; v < tet.size(); ++v) EXPECT_EQ(tolv::tet_model_to_string(v), tet[v]);
    for (uint32_t v = 0; v < rigid.size(); ++v) EXPECT_EQ(tolv::rigid_model_to_string(v), rigid[v]);
    for (uint32_t v = 0; v < rod.size(); ++v) EXPECT_EQ(tolv::rod_model_to_string(v), rod[v]);
    // The largest uint32_t must also take the fallback and not be used as an index into the names.
    EXPECT_EQ(tolv::tet_model_to_string(0xffffffffu), "Spring");
}

TEST(WorldData, CopiesAreIndependent) {
    WorldData a;
    make_box(a, float3(0, 0, 0), float3(1, 1, 1));
    a.fixed_point_indices = {1, 2};
    a.fixed_point_stiffness = {1.0f, 1.0f};
    a.physics_material = Mat::RigidMaterial{};
    // The copy is taken before the edits to a, which touch a vector's length, a vector's element
    // and the material inside the variant. Shared storage in any of the three would show up in b.
    const WorldData b = a;
    a.fixed_point_indices.push_back(3);
    a.input_mesh.positions[0] = {9, 9, 9};
    std::get<Mat::RigidMaterial>(a.physics_material).stiffness = 5.0f;
    EXPECT_EQ(b.fixed_point_indices.size(), 2u);
    EXPECT_EQ(b.input_mesh.positions[0][0], 0.0f);
    EXPECT_EQ(b.input_mesh.faces.size(), 12u);
    EXPECT_EQ(std::get<Mat::RigidMaterial>(b.physics_material).stiffness, 1e6f);
}

TEST(WorldData, LoadFromArraysRebuildsEdges) {
    WorldData w;
    // Two triangles that share the side between vertices 1 and 2, which the second one lists in
    // the opposite direction.
    w.load_mesh_from_arrays({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {2, 1, 3}});
    using E = std::array<uint32_t, 2>;
    // Six triangle sides minus the shared one leave five edges. Each is stored with the smaller
    // index first and the list is sorted, so the side given as 2, 1 appears once as {1, 2}.
    EXPECT_EQ(w.input_mesh.edges, (std::vector<E>{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}));
    ASSERT_EQ(w.input_mesh.dihedral_edges.size(), 1u);
    // The shared edge comes first, then the vertex opposite it in each triangle: edge 1-2, then 0
    // and 3.
    EXPECT_EQ(w.input_mesh.dihedral_edges[0], (std::array<uint32_t, 4>{1, 2, 0, 3}));
    // A second load replaces positions and topology.
    w.load_mesh_from_arrays({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    EXPECT_EQ(w.input_mesh.positions.size(), 3u);
    EXPECT_EQ(w.input_mesh.edges.size(), 3u);
    // A lone triangle has no side shared with another, so the entry from the first load must be
    // gone.
    EXPECT_TRUE(w.input_mesh.dihedral_edges.empty());
}

// --- Rest transform ----------------------------------------------------------------

// Independent reference: scale, turn about z by +az, about y by -ay, about x by -ax
// (the y and x turns are right-handed rotations by the negated angle), translate.
Eigen::Vector3d reference_transform(const float3 &t, const float3 &r, const float3 &s, const float3 &p) {
    // Works in double so that the reference adds almost no rounding error of its own to the
    // comparison.
    const Eigen::Vector3d scaled(double(s.x) * p.x, double(s.y) * p.y, double(s.z) * p.z);
    // The rightmost factor acts first on a column vector, so the turn about z comes before y and y
    // before x. Reordering the factors changes the result for general angles.
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(-double(r.x), Eigen::Vector3d::UnitX()) *
                               Eigen::AngleAxisd(-double(r.y), Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(double(r.z), Eigen::Vector3d::UnitZ()))
                                  .toRotationMatrix();
    return R * scaled + Eigen::Vector3d(t.x, t.y, t.z);
}

TEST(RestTransform, HandExamples) {
    const float h = float(M_PI / 2);
    struct Case {
        float3 t, r, s, p, expected;
    };
    // The second row shows the negated angle: a turn of -90 degrees about x takes +y to -z. In the
    // fourth row x is doubled to (2, 0, 0), turned to (0, 2, 0) and moved to (0, 2, 5); rotating
    // first would end at (0, 1, 5).
    const std::vector<Case> cases = {
        {{0, 0, 0}, {0, 0, h}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}},
        {{0, 0, 0}, {h, 0, 0}, {1, 1, 1}, {0, 1, 0}, {0, 0, -1}},
        {{0, 0, 0}, {0, h, 0}, {1, 1, 1}, {1, 0, 0}, {0, 0, 1}},
        {{0, 0, 5}, {0, 0, h}, {2, 1, 1}, {1, 0, 0}, {0, 2, 5}},  // scale before rotation
        {{1, 2, 3}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        const float3 q = tolv::transform_point(tolv::make_object_transform(c.t, c.r, c.s), c.p);
        // A tolerance is needed because h is only the float nearest to pi/2, so its cosine is not
        // exactly zero.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(q[a], c.expected[a], 1e-6f);
    }
}

TEST(RestTransform, MatchesReferenceComposition) {
    // The fixed seed makes the sequence of draws repeat from run to run.
    std::mt19937 rng(7);
    // The angles reach slightly past a half turn in both directions, and scales drawn from val can
    // be negative, so mirrored transforms are covered too.
    std::uniform_real_distribution<float> ang(-3.2f, 3.2f), val(-2.0f, 2.0f);
    for (int k = 0; k < 200; ++k) {
        const float3 t(val(rng), val(rng), val(rng)), r(ang(rng), ang(rng), ang(rng)),
            s(val(rng), val(rng), val(rng)), p(val(rng), val(rng), val(rng));
        const float3 q = tolv::transform_point(tolv::make_object_transform(t, r, s), p);
        const Eigen::Vector3d ref = reference_transform(t, r, s, p);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(q[a], ref[a], 2e-5) << "case " << k;
    }
}

TEST(RestTransform, MultiplyIsTheMatrixProduct) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    float4x4 a, b;
    Eigen::Matrix4d A, B;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            // float4x4 is indexed column first and Eigen row first, hence the swapped indices here
            // and in the comparison below.
            a[c][r] = val(rng);
            b[c][r] = val(rng);
            A(r, c) = a[c][r];
            B(r, c) = b[c][r];
        }
    const float4x4 m = tolv::multiply_float4x4(a, b);
    // Both matrices are random, so a product taken in the wrong order, B * A, would not match.
    const Eigen::Matrix4d M = A * B;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(m[c][r], M(r, c), 1e-6);
}

TEST(RestTransform, RestPositionsApplyTheObjectMatrix) {
    WorldData w;
    make_box(w, float3(-1, 0, 2), float3(1, 0.5f, 3));
    w.translation = float3(0.5f, -1, 2);
    w.rotation = float3(0.3f, -1.1f, 2.0f);
    w.scale = float3(1, 2, 0.5f);
    const auto rest = w.get_rest_positions();
    ASSERT_EQ(rest.size(), 8u);
    for (size_t i = 0; i < rest.size(); ++i) {
        const auto &p = w.input_mesh.positions[i];
        const Eigen::Vector3d ref = reference_transform(w.translation, w.rotation, w.scale, float3(p[0], p[1], p[2]));
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(rest[i][a], ref[a], 2e-5);
    }
    // Starts with the wrong length and stale values, so both the resize and the overwriting of old
    // entries are tested.
    std::vector<std::array<float, 3>> out(3, {7, 7, 7});  // resized to the vertex count
    w.compute_rest_positions(out);
    EXPECT_EQ(out, rest);
}

// --- Automatic scaling ---------------------------------------------------------------

TEST(AutoScaling, OversizedMeshIsScaledAboutItsCentre) {
    WorldData w;
    w.name = "cube";
    make_box(w, float3(1, 1, 1), float3(2, 2, 2));
    const Positions raw = w.input_mesh.positions;

    // The flag is switched on, but a span of 1 does not exceed the 1.5 threshold, so the factor
    // stays 1.
    w.set_auto_scaling(true);  // span 1: left alone
    EXPECT_EQ(w.input_mesh.positions, raw);
    EXPECT_EQ(w.auto_scale_factor, 1.0f);

    LogCapture log;
    // set_scale works out the automatic scaling again. The span includes the object scale: 1 * 2 =
    // 2 along x, and 0.5 / 2 gives the factor 0.25.
    w.set_scale(float3(2, 1, 1));  // span 2 along x
    EXPECT_EQ(w.auto_scale_factor, 0.25f);
    // The centre comes from the raw vertices, (1 + 2) / 2 = 1.5 on each axis, without the object
    // scale.
    EXPECT_EQ(w.auto_scale_center, float3(1.5f, 1.5f, 1.5f));
    // Raw coordinates 1 and 2 become 1.375 and 1.625. That leaves 0.25 between them, which the
    // object scale of 2 turns into 0.5 along x.
    for (size_t i = 0; i < raw.size(); ++i)
        for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(w.input_mesh.positions[i][a], (raw[i][a] - 1.5f) * 0.25f + 1.5f);
    EXPECT_TRUE(log.has(spdlog::level::info, "Auto-scaled mesh 'cube' from max span 2 m to 0.5 m (factor 0.25)."));

    // Largest scaled extent is now 0.5.
    const auto rest = w.get_rest_positions();
    // Only x is measured because it alone has scale 2; y and z end up at 0.25.
    float lo = FLT_MAX, hi = -FLT_MAX;
    for (const auto &p : rest) lo = std::min(lo, p[0]), hi = std::max(hi, p[0]);
    EXPECT_FLOAT_EQ(hi - lo, 0.5f);

    // Switching on again does nothing; switching off restores the raw mesh.
    w.set_auto_scaling(true);
    EXPECT_EQ(w.auto_scale_factor, 0.25f);
    w.set_auto_scaling(false);
    // Exact equality is possible because the factor is a power of two and the coordinates are
    // short binary fractions, so scaling and undoing lose no bits.
    EXPECT_EQ(w.input_mesh.positions, raw);
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.auto_scale_center, float3(0, 0, 0));
    EXPECT_FALSE(w.auto_scaling);
}

TEST(AutoScaling, ThresholdAndRescaleOnScaleChange) {
    WorldData at;
    at.auto_scaling = true;
    make_box(at, float3(0, 0, 0), float3(1.5f, 0.2f, 0.2f));
    EXPECT_EQ(at.auto_scale_factor, 1.0f);  // exactly 1.5 is not oversized

    WorldData above;
    above.auto_scaling = true;
    // The smallest float above 1.5, which pins the threshold as a strict comparison.
    const float x = std::nextafter(1.5f, 2.0f);
    make_box(above, float3(0, 0, 0), float3(x, 0.2f, 0.2f));
    // Compares exactly against the same float division; the value is about 0.333.
    EXPECT_EQ(above.auto_scale_factor, 0.5f / x);

    // Raw span 4: scaled by 0.125; set_scale(0.5) restores, finds span 2, scales by 0.25.
    WorldData w;
    w.auto_scaling = true;
    make_box(w, float3(-2, 0, 0), float3(2, 1, 1));
    EXPECT_EQ(w.auto_scale_factor, 0.125f);
    // Undoing first matters: the raw span 4 times 0.5 is 2, giving 0.25. Measured on the already
    // scaled mesh, the span would be 0.25 and no scaling would follow.
    w.set_scale(float3(0.5f));
    EXPECT_EQ(w.auto_scale_factor, 0.25f);
    // Vertex 1 is the high x corner, raw value 2, and the centre of -2 and 2 is 0, so the expected
    // position is 0.5.
    EXPECT_FLOAT_EQ(w.input_mesh.positions[1][0], (2.0f - 0.0f) * 0.25f + 0.0f);
    // Translation and rotation do not touch the scaling; reloading replaces the mesh unscaled first.
    w.translation = float3(3, 3, 3);
    EXPECT_EQ(w.auto_scale_factor, 0.25f);
    // The object scale is still 0.5, so the unit box spans 0.5 and needs no scaling.
    make_box(w, float3(0, 0, 0), float3(1, 1, 1));
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.input_mesh.positions[7], (std::array<float, 3>{1, 1, 1}));
}

TEST(AutoScaling, NonFiniteInputIsRefusedAndLeftUnscaled) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The x span of 4 would call for scaling, so the NaN in the third vertex is what stops it.
    const Positions p = {{0, 0, 0}, {4, 0, 0}, {0, nan, 0}};
    const Faces f = {{0, 1, 2}};
    {
        WorldData w;
        w.name = "bad";
        w.auto_scaling = true;
        LogCapture log;
        try {
            w.load_mesh_from_arrays(p, f);
            // Reached only if the load does not throw. The try block is written out because the
            // message is checked as well as the type.
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Mesh 'bad' contains a non-finite vertex position.");
        }
        EXPECT_TRUE(log.has(spdlog::level::err, "Mesh 'bad' contains a non-finite vertex position."));
        EXPECT_EQ(w.auto_scale_factor, 1.0f);
        // The error comes after the new positions are stored: vertex 1 keeps its raw 4 and the
        // factor stays 1.
        EXPECT_EQ(w.input_mesh.positions[1][0], 4.0f);
    }
    {
        WorldData w;  // automatic scaling off: accepted as is
        EXPECT_NO_THROW(w.load_mesh_from_arrays(p, f));
        EXPECT_TRUE(std::isnan(w.input_mesh.positions[2][1]));
    }
    {
        WorldData w;
        w.name = "huge";
        make_box(w, float3(0, 0, 0), float3(1, 1, 1));
        // Assigned directly and not through set_scale, so that set_auto_scaling is the call that
        // meets the infinite scale. The vertices are finite here, which leads to the span message
        // and not the vertex one.
        w.scale = float3(std::numeric_limits<float>::infinity(), 1, 1);
        LogCapture log;
        EXPECT_THROW(w.set_auto_scaling(true), std::runtime_error);
        EXPECT_TRUE(log.has(spdlog::level::err, "Mesh 'huge' has a non-finite span while applying auto scaling."));
        EXPECT_EQ(w.auto_scale_factor, 1.0f);
        EXPECT_EQ(w.input_mesh.positions[7], (std::array<float, 3>{1, 1, 1}));
    }
    {
        WorldData w;  // empty meshes are neither scaled nor tested
        // With no vertices there are no bounds to measure, so even an infinite scale must not
        // raise the error.
        w.scale = float3(std::numeric_limits<float>::infinity());
        EXPECT_NO_THROW(w.set_auto_scaling(true));
        EXPECT_EQ(w.auto_scale_factor, 1.0f);
    }
}

TEST(AutoScaling, ExtremeBoundsStayFinite) {
    // Bounds near the float limit: neither the centre nor the undo may overflow into
    // infinities or NaN (the halves of the bounds are added, and a reciprocal that
    // overflows is replaced by a division).
    WorldData w;
    w.auto_scaling = true;
    // Adding the x bounds first would give 5e38, above the float limit of about 3.4e38, while
    // adding their halves gives 1e38 + 1.5e38 = 2.5e38. The largest span is 2e38 along y, so the
    // factor is about 2.5e-39.
    make_box(w, float3(2e38f, -3e38f, 0), float3(3e38f, -1e38f, 1));
    EXPECT_FLOAT_EQ(w.auto_scale_center.x, 2.5e38f);
    EXPECT_FLOAT_EQ(w.auto_scale_center.y, -2e38f);
    EXPECT_GT(w.auto_scale_factor, 0.0f);
    // Confirms that the case is extreme enough: 1 / 2.5e-39 is about 4e38 and overflows, so the
    // undo below has to divide.
    EXPECT_FALSE(std::isfinite(1.0f / w.auto_scale_factor));
    for (const auto &p : w.input_mesh.positions)
        for (float v : p) EXPECT_TRUE(std::isfinite(v));
    w.set_auto_scaling(false);
    // Only finiteness is checked, since the raw values cannot come back. Scaled x offsets of about
    // 0.125 vanish when added to a centre of 2.5e38.
    for (const auto &p : w.input_mesh.positions)
        for (float v : p) EXPECT_TRUE(std::isfinite(v));
}

TEST(AutoScalingDeathTest, CorruptFactorIsFatal) {
    // The threadsafe style runs the test again in a new process for the statement that dies, so
    // the logger replaced there does not affect this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WorldData w;
    w.name = "broken";
    make_box(w, float3(0, 0, 0), float3(1, 1, 1));
    // Written straight into the field, since the scaling code itself yields positive factors for
    // finite meshes.
    w.auto_scale_factor = -2.0f;
    // The message goes to the logger; send it to stderr where the death test looks.
    EXPECT_EXIT(
        {
            spdlog::set_default_logger(spdlog::stderr_logger_st("death"));
            w.undo_auto_scaling();
        },
        ::testing::KilledBySignal(SIGABRT), "Mesh 'broken' has invalid auto-scaling factor -2.");
}

// --- Loading from a file ----------------------------------------------------------------

TEST(WorldData, LoadFromFileKeepsScalingAndMeshOnFailure) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("tolv_world_data_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto obj = dir / "long.obj";
    {
        // The inner scope closes the stream, so the text is flushed to disk before the mesh is
        // loaded.
        std::ofstream out(obj);
        // A 4 by 1 rectangle split along one diagonal. OBJ indices start at 1. The five edges
        // expected below are the four sides and the diagonal.
        out << "v 0 0 0\nv 4 0 0\nv 4 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n";
    }
    WorldData w;
    w.name = "long";
    w.auto_scaling = true;
    w.load_mesh_from_file(obj.string());
    EXPECT_EQ(w.input_mesh.positions.size(), 4u);
    EXPECT_EQ(w.input_mesh.faces.size(), 2u);
    EXPECT_EQ(w.input_mesh.edges.size(), 5u);
    // The file path applies scaling like the array path does: 0.5 / 4 = 0.125.
    EXPECT_EQ(w.auto_scale_factor, 0.125f);
    const Positions scaled = w.input_mesh.positions;

    LogCapture log;
    // Reading must fail before the old mesh is undone or replaced; otherwise the positions and
    // factor checked below would no longer belong together.
    EXPECT_THROW(w.load_mesh_from_file((dir / "missing.obj").string()), std::runtime_error);
    // Requires some error to be logged without fixing its wording.
    EXPECT_FALSE(log.at(spdlog::level::err).empty());
    EXPECT_EQ(w.input_mesh.positions, scaled);
    EXPECT_EQ(w.auto_scale_factor, 0.125f);
    std::filesystem::remove_all(dir);
}

}  // namespace
