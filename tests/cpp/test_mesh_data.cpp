// Host mesh record: ordering, global numbering, rest transforms, fixed points, topology
// tables, areas, volumes and masses, input errors, and the upload to the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/obj_mesh.h"
#include "Solver/SimulationCore/initializer_mesh.h"
#include "Solver/Utils/scheduler.h"
#include "log_capture.h"
#include "sim_test_scenes.h"
#include "test_support.h"
#include "nuvra/runtime.h"

using namespace tolv;
using Initializer::WorldData;
using tolv::testing::build_mesh_data;
using tolv::test::runtime_error_of;
using tolv::testing::LogCapture;

namespace {

// Fills the unused places of the fixed-width tables such as edge_adj_faces and face_adj_faces,
// where an open edge or a border triangle has fewer neighbours than columns.
constexpr uint N = 0xffffffffu;
using Positions = std::vector<std::array<float, 3>>;
using Faces = std::vector<std::array<uint32_t, 3>>;

// GoogleTest builds a new fixture for each test, so each one binds its own scheduler. TearDown
// runs after a failed ASSERT too, so the scheduler is unbound before it is destroyed.
class MeshDataTest : public ::testing::Test {
protected:
    void SetUp() override { scheduler.bind(); }
    void TearDown() override { scheduler.unbind(); }
    TaskScheduler scheduler{0};
};

// Loading from arrays also derives the edges, three for a single triangle. Tests that need a
// certain edge order or a broken input overwrite input_mesh afterwards.
WorldData cloth(const Positions &p, const Faces &f, const char *name = "cloth") {
    WorldData w;
    w.name = name;
    w.load_mesh_from_arrays(p, f);
    w.material_type = Material::MaterialType::Cloth;
    w.physics_material = Material::ClothMaterial{};
    return w;
}

// Builds on cloth() for the mesh and then replaces both the type and the material. The two must
// agree, because preparation swaps a material of the wrong kind for defaults.
WorldData rigid(const Positions &p, const Faces &f, bool solid, const char *name = "body") {
    WorldData w = cloth(p, f, name);
    w.material_type = Material::MaterialType::Rigid;
    Material::RigidMaterial m;
    m.is_solid = solid;
    w.physics_material = m;
    return w;
}

// Corners 0 to 3 lie at z = 0 and corners 4 to 7 at z = 1 in the same order, so corner k + 4 sits
// above corner k.
const Positions kCubePositions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                  {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Outward-facing triangles of the unit cube.
const Faces kCubeFaces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                          {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};

// n x n grid in the xz-plane with spacing 1.
WorldData grid(uint n) {
    Positions p;
    Faces f;
    // The x index runs fastest, which gives the vertex at (i, j) the number j * n + i.
    for (uint j = 0; j < n; ++j)
        for (uint i = 0; i < n; ++i) p.push_back({float(i), 0.0f, float(j)});
    for (uint j = 0; j + 1 < n; ++j)
        for (uint i = 0; i + 1 < n; ++i) {
            // a is the cell's corner with the lowest x and z, and a + n its neighbour in z. The
            // two triangles share the diagonal from a + 1 to a + n. For n = 4, i = 1, j = 2, a is
            // 9 and the triangles are (9, 13, 10) and (10, 13, 14).
            const uint a = j * n + i;
            f.push_back({a, a + n, a + 1});
            f.push_back({a + 1, a + n, a + n + 1});
        }
    return cloth(p, f, "grid");
}

// The lists a CSR array encodes.
std::vector<std::vector<uint>> csr_lists(const std::vector<uint> &csr) {
    std::vector<std::vector<uint>> out;
    // The first word is the offset of the first list and equals the number of lists plus one. {3,
    // 4, 5, 1, 0} therefore decodes to two lists, {1} and {0}. at() turns a bad offset index into
    // an exception.
    const uint n = csr.at(0) - 1;
    for (uint i = 0; i < n; ++i) out.emplace_back(csr.begin() + csr.at(i), csr.begin() + csr.at(i + 1));
    // The last offset has to equal the array's size, or entries would be missing or left over.
    EXPECT_EQ(csr.at(n), csr.size());
    return out;
}

}  // namespace

// ---- Topology ---------------------------------------------------------------------------------

TEST_F(MeshDataTest, TwoTriangleSquareTablesMatchHandCounts) {
    WorldData w = cloth({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {2, 1, 3}});
    // Replaces the derived edges so that their numbers are known: the tables below are written by
    // hand against this order, with edge 1 as the shared diagonal.
    w.input_mesh.edges = {{0, 1}, {1, 2}, {2, 0}, {1, 3}, {3, 2}};
    std::vector<WorldData> objects{w};
    const MeshData<std::vector> md = build_mesh_data(objects);

    // A face lists its edges in the order of its corners. Face 1 is (2, 1, 3), so its edges are
    // 2-1, 1-3 and 3-2, which are numbers 1, 3 and 4.
    EXPECT_EQ(md.face_edges, (std::vector<uint3>{uint3(0, 1, 2), uint3(1, 3, 4)}));
    EXPECT_EQ(md.edge_adj_faces, (std::vector<uint2>{uint2(0, N), uint2(0, 1), uint2(0, N), uint2(1, N), uint2(1, N)}));
    EXPECT_EQ(md.face_adj_faces, (std::vector<uint3>{uint3(1, N, N), uint3(0, N, N)}));
    // The neighbours of an edge are the other edges of its faces, face by face: 0 and 2 from face
    // 0, then 3 and 4 from face 1. Edge 0 belongs to one face, so half of its places stay N.
    EXPECT_EQ(md.edge_adj_edges[1], uint4(0, 2, 3, 4));
    EXPECT_EQ(md.edge_adj_edges[0], uint4(1, 2, N, N));
    // Offsets 5, 6, 8, 10, 11 for four vertices, then the faces: vertex 0 is in face 0, vertices 1
    // and 2 are in both, vertex 3 is in face 1.
    EXPECT_EQ(md.vert_adj_faces, (std::vector<uint>{5, 6, 8, 10, 11, 0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(csr_lists(md.vert_adj_edges), (std::vector<std::vector<uint>>{{0, 2}, {0, 1, 3}, {1, 2, 4}, {3, 4}}));
    // Neighbours follow the order of the vertex's edges and are not sorted: vertex 2 has the edges
    // 1, 2 and 4, which lead to 1, 0 and 3.
    EXPECT_EQ(csr_lists(md.vert_neighbors), (std::vector<std::vector<uint>>{{1, 2}, {0, 2, 3}, {1, 0, 3}, {1, 2}}));
    EXPECT_EQ(md.edge_adj_faces_csr, (std::vector<uint>{6, 7, 9, 10, 11, 12, 0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(md.face_adj_faces_csr, (std::vector<uint>{3, 4, 5, 1, 0}));
    EXPECT_EQ(csr_lists(md.edge_adj_edges_csr)[1], (std::vector<uint>{0, 2, 3, 4}));
    // The one dihedral edge names all four vertices.
    ASSERT_EQ(md.num_dihedral_edges, 1u);
    EXPECT_EQ(csr_lists(md.vert_adj_dihedral_edges), (std::vector<std::vector<uint>>(4, {0})));
    EXPECT_EQ(md.vert_component_id, (std::vector<uint>(4, 0)));
    // Without tetrahedra the table still has its five offsets, all pointing at its end, so a
    // reader finds empty lists.
    EXPECT_EQ(md.vert_adj_tets, (std::vector<uint>{5, 5, 5, 5, 5}));
}

TEST_F(MeshDataTest, OpenGridTablesAgreeWithBruteForce) {
    std::vector<WorldData> objects{grid(4)};
    const MeshData<std::vector> md = build_mesh_data(objects);
    // 16 vertices, 18 triangles, 24 axis edges + 9 diagonals, 12 of them on the boundary.
    ASSERT_EQ(md.num_verts, 16u);
    // The counts follow from the 3 x 3 cells: 2 * 9 triangles, 2 * 4 * 3 axis edges plus 9
    // diagonals, and 33 - 12 = 21 edges shared by two triangles, which are the dihedral ones.
    ASSERT_EQ(md.num_faces, 18u);
    ASSERT_EQ(md.num_edges, 33u);
    EXPECT_EQ(md.num_dihedral_edges, 21u);

    std::map<std::pair<uint, uint>, uint> edge_id;
    // Keys are ordered pairs (smaller, larger), so an edge is found whichever way a triangle runs
    // along it. A missing edge makes at() throw.
    for (uint e = 0; e < md.num_edges; ++e)
        edge_id[{std::min(md.sa_edges[e].x, md.sa_edges[e].y), std::max(md.sa_edges[e].x, md.sa_edges[e].y)}] = e;
    auto id = [&](uint a, uint b) { return edge_id.at({std::min(a, b), std::max(a, b)}); };

    std::vector<std::vector<uint>> edge_faces(md.num_edges);
    for (uint f = 0; f < md.num_faces; ++f) {
        const uint3 t = md.sa_faces[f];
        const uint3 expected(id(t.x, t.y), id(t.y, t.z), id(t.z, t.x));
        EXPECT_EQ(md.face_edges[f], expected) << f;
        // Faces are visited in ascending order, so the expected lists are ascending too; the
        // comparison below checks order as well as content.
        for (int k = 0; k < 3; ++k) edge_faces[expected[k]].push_back(f);
    }
    EXPECT_EQ(md.edge_adj_face_lists, edge_faces);
    uint boundary = 0;
    for (uint e = 0; e < md.num_edges; ++e) {
        boundary += edge_faces[e].size() == 1;
        // The first entry can be read without a test because each grid edge bounds at least one
        // triangle.
        EXPECT_EQ(md.edge_adj_faces[e], uint2(edge_faces[e][0], edge_faces[e].size() > 1 ? edge_faces[e][1] : N));
    }
    EXPECT_EQ(boundary, 12u);
    for (uint f = 0; f < md.num_faces; ++f) {
        // The expected order is by the face's own edges first. Two grid triangles share at most
        // one edge, so no neighbour appears twice.
        std::vector<uint> neighbours;
        for (int k = 0; k < 3; ++k)
            for (uint g : edge_faces[md.face_edges[f][k]])
                if (g != f) neighbours.push_back(g);
        EXPECT_EQ(md.face_adj_face_lists[f], neighbours) << f;
    }
    for (uint v = 0; v < md.num_verts; ++v) {
        std::vector<uint> faces;
        for (uint f = 0; f < md.num_faces; ++f)
            for (int k = 0; k < 3; ++k)
                if (md.sa_faces[f][k] == v) faces.push_back(f);
        EXPECT_EQ(md.vert_adj_face_lists[v], faces) << v;
    }
    EXPECT_EQ(csr_lists(md.edge_adj_edges_csr), md.edge_adj_edge_lists);
    EXPECT_EQ(csr_lists(md.face_adj_faces_csr), md.face_adj_face_lists);
    // Each table has 16 + 1 offsets. A triangle adds an entry at each of its 3 corners, 17 + 54 =
    // 71, and an edge adds one at both ends, 17 + 66 = 83.
    EXPECT_EQ(md.vert_adj_faces.size(), 16u + 1 + 3 * 18);
    EXPECT_EQ(md.vert_neighbors.size(), 16u + 1 + 2 * 33);
}

TEST_F(MeshDataTest, ClosedBoxHasTwoTrianglesPerEdgeAndThreeNeighboursPerTriangle) {
    WorldData box;
    box.name = "box";
    box.load_mesh_from_file(std::string(TOLV_RESOURCES_DIR) + "/InputMesh/box.obj");
    box.material_type = Material::MaterialType::Rigid;
    box.physics_material = Material::RigidMaterial{};
    std::vector<WorldData> objects{box};
    const MeshData<std::vector> md = build_mesh_data(objects);
    ASSERT_EQ(md.num_verts, 8u);
    ASSERT_EQ(md.num_faces, 12u);
    // Twelve triangles have 36 sides and each edge of a closed surface takes two of them, which
    // leaves 18 edges, all of them dihedral.
    ASSERT_EQ(md.num_edges, 18u);
    EXPECT_EQ(md.num_dihedral_edges, 18u);
    for (uint e = 0; e < 18; ++e) {
        EXPECT_EQ(md.edge_adj_face_lists[e].size(), 2u);
        EXPECT_NE(md.edge_adj_faces[e].y, N);
        // Both triangles of an edge contribute their two other edges, so a closed mesh has four
        // here for each edge.
        EXPECT_EQ(md.edge_adj_edge_lists[e].size(), 4u);
    }
    for (uint f = 0; f < 12; ++f) {
        EXPECT_EQ(md.face_adj_face_lists[f].size(), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_NE(md.face_adj_faces[f][k], N);
    }
    // A closed box wound outward encloses its volume; a solid body's mass comes from it.
    EXPECT_NEAR(md.sa_mesh_volume[0], 1.0f, 1e-6f);
    EXPECT_NEAR(md.sa_mesh_mass[0], 1000.0f, 1e-3f);
}

TEST_F(MeshDataTest, ComponentsRestartPerObjectAndIdsAreGlobal) {
    // Object 0: two disjoint triangles; object 1: one triangle.
    WorldData a = cloth({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {5, 0, 0}, {6, 0, 0}, {5, 0, 1}}, {{0, 1, 2}, {3, 4, 5}}, "a");
    WorldData b = cloth({{0, 1, 0}, {1, 1, 0}, {0, 1, 1}}, {{0, 1, 2}}, "b");
    std::vector<WorldData> objects{a, b};
    const MeshData<std::vector> md = build_mesh_data(objects);
    // The second triangle of object 0 is component 1, but object 1 starts again at 0. A component
    // is therefore identified by mesh and id together.
    EXPECT_EQ(md.vert_component_id, (std::vector<uint>{0, 0, 0, 1, 1, 1, 0, 0, 0}));
    // A prefix table has one entry more than there are objects: entry i is the first global index
    // of object i and the last entry is the total.
    EXPECT_EQ(md.vert_prefix, (std::vector<uint>{0, 6, 9}));
    EXPECT_EQ(md.face_prefix, (std::vector<uint>{0, 2, 3}));
    EXPECT_EQ(md.edge_prefix, (std::vector<uint>{0, 6, 9}));
    // Object 1 starts at vertex 6, so its local triangle (0, 1, 2) is stored as (6, 7, 8).
    EXPECT_EQ(md.sa_faces[2], uint3(6, 7, 8));
    EXPECT_EQ(md.sa_face_mesh_id, (std::vector<uint>{0, 0, 1}));
    EXPECT_EQ(md.sa_vert_local_id, (std::vector<uint>{0, 1, 2, 3, 4, 5, 0, 1, 2}));
    for (uint e = md.edge_prefix[1]; e < md.num_edges; ++e) {
        EXPECT_GE(md.sa_edges[e].x, 6u);
        EXPECT_EQ(md.sa_edge_mesh_id[e], 1u);
    }
}

// ---- Ordering, transforms, fixed points ---------------------------------------------------------

TEST_F(MeshDataTest, ObjectsSortByTypeThenRegistrationAndMaterialsFollowTheirType) {
    const Positions tri = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    WorldData r0 = rigid(kCubePositions, kCubeFaces, true, "r0");
    Material::RigidMaterial explicit_rigid;
    // A thickness that differs from the default shows further down that preparing a solid body
    // clears it, while the density of 10 survives.
    explicit_rigid.thickness = 0.25f;
    explicit_rigid.density = 10.0f;
    r0.physics_material = explicit_rigid;
    WorldData c1 = cloth(tri, {{0, 1, 2}}, "c1");
    c1.physics_material = Material::RigidMaterial{};  // material of the wrong kind
    WorldData r2 = rigid(kCubePositions, kCubeFaces, false, "r2");
    WorldData c3 = cloth(tri, {{0, 1, 2}}, "c3");
    // Registered with the types mixed, so that sorting has to move objects. build_mesh_data
    // reorders this vector in place, and the indices below refer to the new order.
    std::vector<WorldData> objects{r0, c1, r2, c3};
    const MeshData<std::vector> md = build_mesh_data(objects);

    std::vector<std::string> names;
    for (const WorldData &o : objects) names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"c1", "c3", "r0", "r2"}));
    for (uint i = 0; i < 4; ++i) EXPECT_EQ(objects[i].sorted_index, i);
    // The two tables are inverse to each other. r0 was registered as 0 and sorts to place 2, so
    // the first table holds 0 at place 2 and the second holds 2 at place 0.
    EXPECT_EQ(md.sorted_index_to_registration_id, (std::vector<uint>{1, 3, 0, 2}));
    EXPECT_EQ(md.registration_id_to_sorted_index, (std::vector<uint>{2, 0, 3, 1}));
    EXPECT_EQ(md.vert_prefix, (std::vector<uint>{0, 3, 6, 14, 22}));

    // The cloth with a rigid block gets the full cloth defaults.
    const auto &c = std::get<Material::ClothMaterial>(objects[0].physics_material);
    EXPECT_TRUE(c.is_shell);
    EXPECT_EQ(c.thickness, 0.001f);
    EXPECT_EQ(c.youngs_modulus, 1e6f);
    // A closed solid keeps its values except the shell flag and the thickness.
    const auto &solid = std::get<Material::RigidMaterial>(objects[2].physics_material);
    EXPECT_FALSE(solid.is_shell);
    EXPECT_EQ(solid.thickness, 0.0f);
    EXPECT_EQ(solid.density, 10.0f);
    EXPECT_EQ(md.sa_face_thickness[md.face_prefix[2]], 0.0f);
    const auto &shell = std::get<Material::RigidMaterial>(objects[3].physics_material);
    EXPECT_TRUE(shell.is_shell);
    EXPECT_EQ(md.sa_vert_thickness[md.vert_prefix[3]], 0.001f);

    // A tetrahedral block claiming to be a shell ends solid.
    WorldData t;
    // One position is enough because only the preparation step runs here; building the whole
    // record would refuse an object without triangles.
    t.input_mesh.positions = {{0, 0, 0}};
    t.material_type = Material::MaterialType::Tetrahedral;
    Material::TetMaterial tm;
    tm.is_shell = true;
    t.physics_material = tm;
    std::vector<WorldData> tets{t};
    Initializer::prepare_world_data(tets);
    EXPECT_FALSE(std::get<Material::TetMaterial>(tets[0].physics_material).is_shell);

    std::vector<WorldData> none;
    LogCapture log;
    // An empty list passes through preparation without a message. The refusal of an empty scene
    // belongs to build_mesh_data and is tested with the input errors.
    Initializer::prepare_world_data(none);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(MeshDataTest, RestTransformsAndMaterialCoordinates) {
    const float h = std::numbers::pi_v<float> / 2;
    // The expected rest positions fix the conventions. A quarter turn about z takes +x to +y,
    // while one about x takes +y to -z. Scale comes before translation: (1, 1, 1) scaled by (2, 3,
    // 4) and moved by (0, 1, 0) gives (2, 4, 4).
    struct Case {
        float3 translation, rotation, scale, input, rest;
    } cases[] = {
        {float3(1, 2, 3), float3(0, 0, 0), float3(1, 1, 1), float3(0.5f, 0, 0.25f), float3(1.5f, 2, 3.25f)},
        {float3(0, 0, 0), float3(0, 0, h), float3(1, 1, 1), float3(1, 0, 0), float3(0, 1, 0)},
        {float3(0, 0, 0), float3(h, 0, 0), float3(1, 1, 1), float3(0, 1, 0), float3(0, 0, -1)},
        {float3(0, 1, 0), float3(0, 0, 0), float3(2, 3, 4), float3(1, 1, 1), float3(2, 4, 4)},
    };
    for (const Case &c : cases) {
        // Only the first vertex is compared with the table; the other two give it a triangle with
        // a positive area.
        const Positions p = {{c.input.x, c.input.y, c.input.z}, {9, 9, 9}, {9, 9, 10}};
        WorldData w = cloth(p, {{0, 1, 2}});
        w.translation = c.translation;
        w.rotation = c.rotation;
        w.set_scale(c.scale);
        std::vector<WorldData> objects{w};
        const MeshData<std::vector> md = build_mesh_data(objects);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(md.sa_rest_x[0][k], c.rest[k], 1e-6f) << k;
        // Model positions stay as they were loaded and the scaled ones have the scale alone. The
        // material coordinates are x and z of the unscaled input.
        EXPECT_EQ(md.sa_model_x[0], c.input);
        EXPECT_EQ(md.sa_scaled_model_x[0], c.scale * c.input);
        EXPECT_EQ(md.sa_material_x[0], float2(c.input.x, c.input.z));
        EXPECT_EQ(md.sa_mesh_translation[0], c.translation);
        EXPECT_EQ(md.sa_mesh_rotation[0], c.rotation);
        EXPECT_EQ(md.sa_mesh_scale[0], c.scale);
        // The same transform as the object's own rest positions.
        const auto rest = objects[0].get_rest_positions();
        // Compared exactly and not within a tolerance, so the object and the mesh record have to
        // compute the transform in the same way.
        EXPECT_EQ(md.sa_rest_x[1], float3(rest[1][0], rest[1][1], rest[1][2]));
    }
}

TEST_F(MeshDataTest, FixedPointsKeepListOrderAndTheLaterStiffness) {
    WorldData first = cloth({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 2}}, "first");
    WorldData second = cloth({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}}, {{0, 1, 2}, {1, 3, 2}}, "second");
    // Vertex 3 is listed twice with the stiffnesses 10 and 30. Global ids add the 3 vertices of
    // the first object, so the list becomes 6, 3, 6 with the duplicate kept, while the value per
    // vertex ends as the later 30.
    second.fixed_point_indices = {3, 0, 3};
    second.fixed_point_stiffness = {10.0f, 20.0f, 30.0f};
    std::vector<WorldData> objects{first, second};
    const MeshData<std::vector> md = build_mesh_data(objects);
    EXPECT_EQ(md.fixed_verts, (std::vector<uint>{6, 3, 6}));
    EXPECT_EQ(md.fixed_verts_per_mesh, (std::vector<std::vector<uint>>{{}, {6, 3, 6}}));
    EXPECT_EQ(md.sa_is_fixed, (std::vector<uint>{0, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(md.sa_fixed_stiffness[6], 30.0f);
    EXPECT_EQ(md.sa_fixed_stiffness[3], 20.0f);
    for (uint v = 0; v < md.num_verts; ++v) {
        // A fixed vertex is held by an inverse mass of 0. Its mass itself stays positive, so sums
        // over the masses still count it.
        EXPECT_EQ(md.sa_vert_mass_inv[v] == 0.0f, md.sa_is_fixed[v] == 1) << v;
        EXPECT_GT(md.sa_vert_mass[v], 0.0f);
    }
}

// ---- Areas, volumes, masses ----------------------------------------------------------------------

TEST_F(MeshDataTest, RightTriangleAreasAndAreaShareMasses) {
    // A mass of 0 means that it follows from density, area and thickness: 1000 * 0.5 * 0.001 = 0.5
    // and 200 * 0.5 * 0.01 = 1. In the third case the given mass of 2 wins over the 0.5 that the
    // density would yield.
    struct Case {
        float mass, density, thickness, body_mass;
    } cases[] = {{0.0f, 1000.0f, 0.001f, 0.5f}, {0.0f, 200.0f, 0.01f, 1.0f}, {2.0f, 1000.0f, 0.001f, 2.0f}};
    for (const Case &c : cases) {
        WorldData w = cloth({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
        Material::ClothMaterial m;
        m.mass = c.mass;
        m.density = c.density;
        m.thickness = c.thickness;
        w.physics_material = m;
        std::vector<WorldData> objects{w};
        const MeshData<std::vector> md = build_mesh_data(objects);
        EXPECT_EQ(md.sa_face_area[0], 0.5f);
        EXPECT_EQ(md.sa_mesh_surface_area[0], 0.5f);
        EXPECT_NEAR(md.sa_mesh_volume[0], 0.5f * c.thickness, 1e-9f);
        EXPECT_NEAR(md.sa_mesh_mass[0], c.body_mass, 1e-6f);
        // The triangle shares its area and mass equally among its corners: 0.5 / 3 = 1/6 of area
        // each, and a third of the body's mass.
        for (uint v = 0; v < 3; ++v) {
            EXPECT_NEAR(md.sa_vert_area[v], 1.0f / 6, 1e-7f);
            EXPECT_NEAR(md.sa_vert_mass[v], c.body_mass / 3, 1e-6f);
            EXPECT_NEAR(md.sa_vert_mass_inv[v], 3 / c.body_mass, 1e-3f);
            EXPECT_EQ(md.sa_vert_thickness[v], c.thickness);
        }
        for (uint e = 0; e < 3; ++e) EXPECT_NEAR(md.sa_edge_area[e], 1.0f / 6, 1e-7f);
    }
}

TEST_F(MeshDataTest, DegenerateElementsAreClampedWithOneWarningEach) {
    LogCapture log;
    // Collinear triangle: its area, its three vertex areas and its three edge areas.
    std::vector<WorldData> objects{cloth({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 1, 2}})};
    MeshData<std::vector> md = build_mesh_data(objects);
    EXPECT_EQ(md.sa_face_area[0], Initializer::kMinArea);
    // The vertex is floored in its own right: a third of the already clamped face is about 3.3e-8,
    // below the floor again.
    EXPECT_EQ(md.sa_vert_area[0], Initializer::kMinArea);
    EXPECT_EQ(log.at(spdlog::level::warn),
              (std::vector<std::string>{"1 faces have small area < 1e-07, set to 1.000e-07",
                                        "3 vertices and 3 edges have small area (a third of their faces' areas) < "
                                        "1e-07, set to 1.000e-07"}));

    // An inverted tetrahedron in a tetrahedral object.
    log.clear();
    WorldData t;
    t.name = "tet";
    t.input_mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    t.input_mesh.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    // The mesh is filled in by hand and not through a loader, so its edges have to be derived
    // here.
    extract_unique_edges(t.input_mesh.faces, t.input_mesh.edges, t.input_mesh.dihedral_edges, true);
    // With the corners 2 and 1 swapped the signed volume is -1/6. The expected result is the small
    // floor value and not 1/6, so the sign is not dropped.
    t.input_mesh.tets = {{0, 2, 1, 3}};
    t.material_type = Material::MaterialType::Tetrahedral;
    t.physics_material = Material::TetMaterial{};
    objects = {t};
    md = build_mesh_data(objects);
    EXPECT_EQ(md.sa_tet_volume[0], Initializer::kMinVolume);
    EXPECT_TRUE(log.has(spdlog::level::warn, "1 tets have small volume < 1e-08, set to 1.000e-08"));
}

// The count of small faces is of faces: a grid of 32 faces of area 5e-9 reports 32, while
// faces of 1.6e-7 (above the floor) report none, only the border's vertices and edges,
// whose third of one face is below it.
TEST_F(MeshDataTest, SmallAreaWarningsCountFacesVerticesAndEdgesApart) {
    // In the first case a corner of the grid has one or two clamped faces, at most two thirds of
    // the floor, while other border vertices have three and reach it. In the second case one face
    // gives 1.6e-7 / 3 = 5.3e-8, below the floor, and two give 1.07e-7, above it. That leaves the
    // two corners with a single triangle and the 4 * 4 border edges.
    struct Case {
        float face_area;
        std::vector<std::string> warnings;
    } cases[] = {
        {5e-9f,
         {"32 faces have small area < 1e-07, set to 1.000e-07",
          // Clamped to the floor, the faces give each corner one or two thirds of it, and
          // each edge one or two thirds.
          "4 vertices and 56 edges have small area (a third of their faces' areas) < 1e-07, set to 1.000e-07"}},
        {1.6e-7f,
         {"2 vertices and 16 edges have small area (a third of their faces' areas) < 1e-07, set to 1.000e-07"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.face_area);
        LogCapture log;
        WorldData w = grid(5);  // 4 x 4 cells, 32 faces, 56 edges
        // A cell consists of two right triangles with legs of one spacing, so a face area A needs
        // a spacing of sqrt(2A): 5e-9 gives 1e-4.
        const float spacing = std::sqrt(2.0f * c.face_area);
        for (auto &p : w.input_mesh.positions)
            for (float &x : p) x *= spacing;
        std::vector<WorldData> objects{w};
        const MeshData<std::vector> md = build_mesh_data(objects);
        ASSERT_EQ(md.num_faces, 32u);
        EXPECT_EQ(log.at(spdlog::level::warn), c.warnings);
    }
}

TEST_F(MeshDataTest, SolidBodyWithoutTetrahedraGetsFlooredVertexMasses) {
    LogCapture log;
    std::vector<WorldData> objects{rigid(kCubePositions, kCubeFaces, true)};
    const MeshData<std::vector> md = build_mesh_data(objects);
    EXPECT_NEAR(md.sa_mesh_volume[0], 1.0f, 1e-6f);
    EXPECT_NEAR(md.sa_mesh_mass[0], 1000.0f, 1e-3f);
    for (uint v = 0; v < 8; ++v) {
        // Vertex volumes come from tetrahedra, which this body lacks, so they are 0 and the masses
        // fall to the floor. Their sum is far from the body's 1000, and the average of 125 in the
        // message is the body mass divided by 8 vertices.
        EXPECT_EQ(md.sa_vert_volume[v], 0.0f);
        EXPECT_EQ(md.sa_vert_mass[v], Initializer::kMinArea);
    }
    // Its vertices carry no mass of their own (the body's inertia comes from the
    // enclosed volume), so the floor is no warning.
    EXPECT_TRUE(log.at(spdlog::level::warn).empty());
    EXPECT_TRUE(log.has(spdlog::level::info, "Mesh 0's volume = 1, body mass = 1000, avg vert mass = 125"));
}

// Vertices that do carry mass (a cloth, a rigid shell) still warn when their share is
// below the floor; the solid body beside them does not.
TEST_F(MeshDataTest, SmallMassWarnsOnlyForVerticesThatCarryMass) {
    LogCapture log;
    WorldData light = cloth({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, "light");
    // The share of a vertex is 3.3e-8, below the floor of 1e-7. The shell gets the same total for
    // eight vertices, so its shares are below the floor too.
    std::get<Material::ClothMaterial>(light.physics_material).mass = 1e-7f;  // 1/3 of it per vertex
    WorldData shell = rigid(kCubePositions, kCubeFaces, false, "shell");
    std::get<Material::RigidMaterial>(shell.physics_material).mass = 1e-7f;
    // The solid body stands between the two others. Sorting puts cloth first and keeps the order
    // of registration among the rigid ones, so it stays mesh 1, which the search in the warnings
    // relies on.
    std::vector<WorldData> objects{light, rigid(kCubePositions, kCubeFaces, true, "solid"), shell};
    const MeshData<std::vector> md = build_mesh_data(objects);
    for (float m : md.sa_vert_mass) EXPECT_EQ(m, Initializer::kMinArea);
    const std::vector<std::string> warnings = log.at(spdlog::level::warn);
    EXPECT_EQ(warnings.size(), 3u + 8u);  // the cloth's three vertices and the shell's eight
    for (const std::string &w : warnings) {
        EXPECT_NE(w.find("has very small mass"), std::string::npos) << w;
        EXPECT_EQ(w.find("in mesh 1 "), std::string::npos) << w;  // the solid body is mesh 1
    }
}

TEST_F(MeshDataTest, TetrahedralCubeWithAnInnerVertexLoads) {
    // The unit cube cut into 12 tetrahedra around its centre, which is in no triangle.
    WorldData t;
    t.name = "tet cube";
    t.input_mesh.positions = kCubePositions;
    t.input_mesh.positions.push_back({0.5f, 0.5f, 0.5f});
    t.input_mesh.faces = kCubeFaces;
    extract_unique_edges(t.input_mesh.faces, t.input_mesh.edges, t.input_mesh.dihedral_edges, true);
    // Swapping the last two corners of an outward triangle makes it face the centre, vertex 8,
    // which gives the tetrahedron a positive volume. Each one has a twelfth of the cube.
    for (const auto &f : kCubeFaces) t.input_mesh.tets.push_back({f[0], f[2], f[1], 8});
    t.material_type = Material::MaterialType::Tetrahedral;
    t.physics_material = Material::TetMaterial{};
    LogCapture log;
    std::vector<WorldData> objects{t};
    const MeshData<std::vector> md = build_mesh_data(objects);
    EXPECT_TRUE(log.at(spdlog::level::warn).empty());
    for (float v : md.sa_tet_volume) EXPECT_NEAR(v, 1.0f / 12, 1e-6f);
    EXPECT_NEAR(md.sa_mesh_volume[0], 1.0f, 1e-5f);
    EXPECT_EQ(md.vert_adj_tet_lists[8].size(), 12u);
    // The centre has no triangle, so its area is the floor value, yet the log above is empty. For
    // a cloth a vertex without a face is an error, as the isolated vertex case below shows.
    EXPECT_EQ(md.sa_vert_area[8], Initializer::kMinArea);
    // The centre takes a quarter of every tetrahedron; the masses add up to the body's.
    EXPECT_NEAR(md.sa_vert_volume[8], 0.25f, 1e-5f);
    double total = 0.0;
    for (float m : md.sa_vert_mass) total += m;
    EXPECT_NEAR(total, 1000.0, 1e-2);
    EXPECT_NEAR(md.sa_vert_mass[8], 250.0f, 1e-2f);
    EXPECT_EQ(md.sa_vert_thickness[8], 0.0f);
}

// ---- Input errors ------------------------------------------------------------------------------

TEST_F(MeshDataTest, BadInputIsAnInputErrorNamingTheProblem) {
    const Positions tri = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    struct Case {
        const char *what;
        // The scene is a function so that it is built inside the loop, while that case's log
        // capture is in place.
        std::function<std::vector<WorldData>()> scene;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"triangle index", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "bad");
             // The triangles are replaced after loading, so the edges and positions are still
             // those of a valid mesh and the bad index is the one thing to report.
             w.input_mesh.faces = {{0, 1, 7}};
             return std::vector<WorldData>{w};
         },
         "Mesh 'bad' (sorted index 0): triangle 0 references vertex 7, but the mesh has 3 vertices."},
        {"fixed index", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "bad");
             // Index 3 is the first one past three vertices. The message names the position in the
             // list, 1, and the object's place after sorting, also 1 because the good cloth comes
             // before it.
             w.fixed_point_indices = {1, 3};
             w.fixed_point_stiffness = {1, 1};
             return std::vector<WorldData>{cloth(tri, {{0, 1, 2}}, "good"), w};
         },
         "Mesh 'bad' (sorted index 1): fixed point 1 references vertex 3, but the mesh has 3 vertices."},
        {"edge index", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "bad");
             // Loading derived the edges 0 to 2, so the added one is edge 3 in the message.
             w.input_mesh.edges.push_back({2, 5});
             return std::vector<WorldData>{w};
         },
         "Mesh 'bad' (sorted index 0): edge 3 references vertex 5, but the mesh has 3 vertices."},
        {"tetrahedron index", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "bad");
             w.input_mesh.tets = {{0, 1, 2, 3}};
             return std::vector<WorldData>{w};
         },
         "Mesh 'bad' (sorted index 0): tetrahedron 0 references vertex 3, but the mesh has 3 vertices."},
        {"repeated vertex", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "bad");
             w.input_mesh.faces = {{0, 1, 1}};
             return std::vector<WorldData>{w};
         },
         "Mesh 'bad' (sorted index 0): triangle 0 (0, 1, 1) repeats a vertex."},
        {"missing edge", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "bad");
             // The triangle itself stays valid but finds just two of its three edges in the list.
             w.input_mesh.edges.pop_back();
             return std::vector<WorldData>{w};
         },
         "Face 0 adj edge count 2 != 3"},
        {"isolated vertex", [&] {
             return std::vector<WorldData>{cloth({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {4, 4, 4}}, {{0, 1, 2}}, "bad")};
         },
         "Vertex 3 has no adjacent face!"},
        {"zero thickness", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "flat");
             Material::ClothMaterial m;
             m.thickness = 0.0f;
             w.physics_material = m;
             return std::vector<WorldData>{w};
         },
         "Mesh 'flat' (sorted index 0) is a shell of thickness 0: its volume 0 must be positive for vertex masses; "
         "give it a positive thickness."},
        {"inward cube", [&] {
             Faces inward = kCubeFaces;
             // Swapping two corners turns every triangle around. The surface is still closed, so
             // the check on open edges passes and the signed volume of -1 gives the problem away.
             for (auto &f : inward) std::swap(f[1], f[2]);
             return std::vector<WorldData>{rigid(kCubePositions, inward, true, "inside out")};
         },
         "Mesh 'inside out' (sorted index 0) encloses volume -1: a closed mesh must be wound with its triangles "
         "facing outward."},
        {"no tetrahedra", [&] {
             WorldData w = cloth(tri, {{0, 1, 2}}, "tet");
             // Only the type is changed and the material block is still a cloth's. The type
             // decides which elements an object has to provide.
             w.material_type = Material::MaterialType::Tetrahedral;
             return std::vector<WorldData>{w};
         },
         "Mesh 0 is set as Tetrahedral type but has no tetrahedron elements!"},
        {"tetrahedra only", [&] {
             WorldData w;
             w.name = "bare tet";
             w.input_mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
             // One valid tetrahedron does not make up for the missing surface: the scene also
             // needs triangles and edges, and the message counts what is there.
             w.input_mesh.tets = {{0, 1, 2, 3}};
             w.material_type = Material::MaterialType::Tetrahedral;
             w.physics_material = Material::TetMaterial{};
             return std::vector<WorldData>{w};
         },
         "The scene has 4 vertices, 0 triangles and 0 edges: simulation needs at least one of each."},
        {"no positions", [&] { return std::vector<WorldData>{cloth({}, {}, "empty")}; },
         "Mesh empty has no vertex positions."},
        // A rigid body must be closed: the refusal names it and counts its open edges.
        {"open solid", [&] { return std::vector<WorldData>{rigid(tri, {{0, 1, 2}}, true)}; },
         "The solid mesh is not closed (rigid body 'body'): 3 of its 3 edges are not shared by exactly two "
         "triangles. A rigid body must be a closed surface: close the mesh, or simulate the object as cloth."},
        {"box without a face", [&] {
             // Leaves out the last triangle (1, 6, 5). Its three edges each keep one other
             // triangle, so all 18 edges still exist and three of them are open.
             Faces open(kCubeFaces.begin(), kCubeFaces.end() - 1);
             return std::vector<WorldData>{rigid(kCubePositions, open, true, "lidless")};
         },
         "The solid mesh is not closed (rigid body 'lidless'): 3 of its 18 edges are not shared by exactly two "
         "triangles. A rigid body must be a closed surface: close the mesh, or simulate the object as cloth."},
        {"open shell body", [&] { return std::vector<WorldData>{rigid(tri, {{0, 1, 2}}, false)}; },
         "Non-closed mesh simulation is currently not supported for rigid body 'body': 3 of its 3 edges "
         "are not shared by exactly two triangles. A rigid body must be a closed surface: close the mesh, or simulate "
         "the object as cloth."},
        {"no objects", [&] { return std::vector<WorldData>{}; },
         "No objects registered: register world data before init_solver()."},
    };
    for (const Case &c : cases) {
        // A new capture for each case keeps the message of an earlier one from satisfying the
        // check below.
        LogCapture log;
        std::vector<WorldData> objects = c.scene();
        // The error has to arrive twice with the same text: thrown as a runtime error and logged
        // at error level.
        EXPECT_EQ(runtime_error_of([&] { build_mesh_data(objects); }), c.message) << c.what;
        EXPECT_TRUE(log.has(spdlog::level::err, c.message)) << c.what;
    }
}

// ---- Upload -----------------------------------------------------------------------------------------

TEST_F(MeshDataTest, UploadMirrorsTheHostRecordAndSkipsAbsentElementKinds) {
    nuvra::compute::Context context("");
    nuvra::compute::Device device = context.create_device("cpu", nullptr, false);
    nuvra::compute::Stream stream = device.create_stream();
    std::vector<WorldData> objects{grid(3)};
    MeshData<std::vector> host = build_mesh_data(objects);
    MeshData<nuvra::compute::Buffer> dev;
    Initializer::upload_mesh_data(device, stream, host, dev);
    EXPECT_EQ(dev.num_verts, 9u);
    EXPECT_EQ(dev.num_faces, 8u);
    EXPECT_EQ(dev.num_dihedral_edges, host.num_dihedral_edges);
    // The grid has no tetrahedra, and buffers for an absent kind of element are not created. Code
    // that uses them has to ask valid() first.
    EXPECT_FALSE(dev.sa_tets.valid());
    EXPECT_FALSE(dev.sa_tet_mesh_id.valid());
    EXPECT_FALSE(dev.sa_tet_volume.valid());
    ASSERT_TRUE(dev.sa_dihedral_edges.valid());
    std::vector<float3> x(9);
    stream << dev.sa_rest_x.copy_to(x.data());
    EXPECT_EQ(x, host.sa_rest_x);
    // The host vector takes its size from the device buffer, so the comparison also fails if the
    // upload has the wrong length.
    std::vector<uint> csr(dev.face_adj_faces_csr.size());
    stream << dev.face_adj_faces_csr.copy_to(csr.data());
    EXPECT_EQ(csr, host.face_adj_faces_csr);
    std::vector<float> mass(dev.sa_vert_mass.size());
    stream << dev.sa_vert_mass.copy_to(mass.data());
    EXPECT_EQ(mass, host.sa_vert_mass);

    // A single triangle has no dihedral edge; a larger scene re-creates the buffers.
    objects = {cloth({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 2}})};
    // This record is uploaded to twice. The triangle leaves its dihedral buffer uncreated and its
    // positions at 3 entries; the 4 x 4 grid then needs 16, so a buffer kept from the first upload
    // would show in the sizes.
    MeshData<nuvra::compute::Buffer> small;
    host = build_mesh_data(objects);
    Initializer::upload_mesh_data(device, stream, host, small);
    EXPECT_FALSE(small.sa_dihedral_edges.valid());
    objects = {grid(4)};
    host = build_mesh_data(objects);
    Initializer::upload_mesh_data(device, stream, host, small);
    EXPECT_EQ(small.sa_rest_x.size(), 16u);
    EXPECT_EQ(small.vert_adj_faces.size(), host.vert_adj_faces.size());
}
