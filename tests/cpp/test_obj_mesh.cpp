// OBJ reading through tinyobjloader, edge and dihedral-edge extraction, and the
// boundary of tetrahedral meshes.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "Application/obj_mesh.h"
#include "Application/sim_files.h"
#include "Application/scene_params.h"
#include "Application/scene_runner_demo_config.h"
#include "Application/tet_mesh_readers.h"

namespace fs = std::filesystem;
using tolv::Initializer::InputMesh;
using Tri = std::array<uint32_t, 3>;
using Edge = std::array<uint32_t, 2>;
using Quad = std::array<uint32_t, 4>;

namespace {

class TempDir : public tolv::test::TempDirTest {};

std::string resource(const std::string &name) { return std::string(TOLV_RESOURCES_DIR) + "/InputMesh/" + name; }

// Every member the reader writes, for "nothing changed" checks.
bool same_mesh(const InputMesh &a, const InputMesh &b) {
    return a.positions == b.positions && a.uvs == b.uvs && a.faces == b.faces &&
           a.face_normal_indices == b.face_normal_indices && a.face_uv_indices == b.face_uv_indices &&
           a.uv_to_vertex == b.uv_to_vertex && a.edges == b.edges && a.dihedral_edges == b.dihedral_edges &&
           a.material_names == b.material_names && a.face_material_ids == b.face_material_ids &&
           a.invalid_faces == b.invalid_faces && a.invalid_face_normal_indices == b.invalid_face_normal_indices &&
           a.invalid_face_uv_indices == b.invalid_face_uv_indices &&
           a.invalid_face_material_ids == b.invalid_face_material_ids && a.has_uv == b.has_uv;
}

// Independent edge reference: a map from sorted edge to the triangles using it, in
// triangle order; dihedral edges for every pair of them.
void reference_edges(const std::vector<Tri> &faces, std::vector<Edge> &edges, std::vector<Quad> &dihedral) {
    std::map<Edge, std::vector<uint32_t>> users;
    for (uint32_t f = 0; f < faces.size(); ++f)
        for (int k = 0; k < 3; ++k) {
            uint32_t a = faces[f][k], b = faces[f][(k + 1) % 3];
            users[{std::min(a, b), std::max(a, b)}].push_back(f);
        }
    edges.clear();
    dihedral.clear();
    for (auto &[e, fs_] : users) {
        edges.push_back(e);
        auto opp = [&](uint32_t f) {
            for (uint32_t v : faces[f])
                if (v != e[0] && v != e[1]) return v;
            return uint32_t(-1);
        };
        for (size_t i = 0; i < fs_.size(); ++i)
            for (size_t j = i + 1; j < fs_.size(); ++j) dihedral.push_back({e[0], e[1], opp(fs_[i]), opp(fs_[j])});
    }
}

}  // namespace

using ObjMesh = TempDir;

TEST_F(ObjMesh, ReadsTrianglesUvsNormalsAndKeepsDegenerateFacesApart) {
    const std::string path = file("tri.obj",
                                  "# two triangles, a degenerate one first\n"
                                  "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0.5\n"
                                  "vt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\nvt 0.5 0.5\nvt 0.25 0.25\nvt 0.75 0.75\n"
                                  "vn 0 0 1\n"
                                  "f 1/1/1 1/6/1 2/2/1\n"
                                  "f 1/1/1 2/2/1 3/3/1\n"
                                  "f 3/5 2/4 4/1\n");
    InputMesh mesh;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tolv::load_obj_mesh(path, mesh));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Illigal Face Input 0 : 0/0/1");

    ASSERT_EQ(mesh.positions.size(), 4u);
    EXPECT_EQ(mesh.positions[3], (std::array<float, 3>{1.f, 1.f, 0.5f}));
    EXPECT_TRUE(mesh.has_uv);
    ASSERT_EQ(mesh.uvs.size(), 7u);
    EXPECT_EQ(mesh.uvs[4], (std::array<float, 2>{0.5f, 0.5f}));
    EXPECT_EQ(mesh.faces, (std::vector<Tri>{{0, 1, 2}, {2, 1, 3}}));
    EXPECT_EQ(mesh.face_uv_indices, (std::vector<std::array<int32_t, 3>>{{0, 1, 2}, {4, 3, 0}}));
    EXPECT_EQ(mesh.face_normal_indices, (std::vector<std::array<int32_t, 3>>{{0, 0, 0}, {-1, -1, -1}}));
    EXPECT_EQ(mesh.face_material_ids, (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(mesh.invalid_faces, (std::vector<Tri>{{0, 0, 1}}));
    EXPECT_EQ(mesh.invalid_face_uv_indices, (std::vector<std::array<int32_t, 3>>{{0, 5, 1}}));
    EXPECT_EQ(mesh.invalid_face_normal_indices, (std::vector<std::array<int32_t, 3>>{{0, 0, 0}}));
    EXPECT_EQ(mesh.invalid_face_material_ids, (std::vector<int32_t>{-1}));
    // The last corner in file order that uses a texture coordinate decides its
    // vertex (uv 0: vertex 3 from the last triangle); the degenerate triangle
    // counts too (uv 5 -> vertex 0); the unused uv 6 keeps its own index.
    EXPECT_EQ(mesh.uv_to_vertex, (std::vector<uint32_t>{3, 1, 2, 1, 2, 0, 6}));
    // The degenerate triangle takes no part in the edges.
    EXPECT_EQ(mesh.edges, (std::vector<Edge>{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(mesh.dihedral_edges, (std::vector<Quad>{{1, 2, 0, 3}}));
}

TEST_F(ObjMesh, QuadsAreTriangulatedAndMaterialsRead) {
    file("two.mtl", "newmtl red\nKd 1 0 0\n\nnewmtl blue\nKd 0 0 1\n");
    const std::string path = file("quad.obj",
                                  "mtllib two.mtl\n"
                                  "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\n"
                                  "usemtl blue\nf 1 2 3 4\n"
                                  "usemtl red\nf 2 5 3\n");
    InputMesh mesh;
    ASSERT_TRUE(tolv::load_obj_mesh(path, mesh));
    EXPECT_FALSE(mesh.has_uv);
    EXPECT_TRUE(mesh.uvs.empty());
    EXPECT_TRUE(mesh.uv_to_vertex.empty());
    EXPECT_EQ(mesh.material_names, (std::vector<std::string>{"red", "blue"}));
    EXPECT_EQ(mesh.face_material_ids, (std::vector<int32_t>{1, 1, 0}));
    ASSERT_EQ(mesh.faces.size(), 3u);
    // The quad becomes two triangles over its four corners, both wound like the
    // quad (+z normal), covering its unit area.
    float area = 0;
    for (int t = 0; t < 2; ++t) {
        const auto &f = mesh.faces[t];
        for (uint32_t v : f) EXPECT_LT(v, 4u);
        const auto &a = mesh.positions[f[0]], &b = mesh.positions[f[1]], &c = mesh.positions[f[2]];
        const float nz = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        EXPECT_GT(nz, 0.f);
        area += nz / 2;
    }
    EXPECT_FLOAT_EQ(area, 1.f);
    EXPECT_EQ(mesh.faces[2], (Tri{1, 4, 2}));
    // Quad alone: five edges, one dihedral; the extra triangle adds two edges and
    // one more dihedral edge across (1, 2).
    EXPECT_EQ(mesh.edges.size(), 7u);
    EXPECT_EQ(mesh.dihedral_edges.size(), 2u);
}

TEST_F(ObjMesh, ResourceQuadPlaneWithMaterials) {
    InputMesh mesh;
    ASSERT_TRUE(tolv::load_obj_mesh(resource("quad_plane.obj"), mesh));
    EXPECT_EQ(mesh.positions.size(), 25u);
    EXPECT_EQ(mesh.faces.size(), 32u);
    EXPECT_EQ(mesh.material_names, (std::vector<std::string>{"cloth_red", "cloth_blue"}));
    EXPECT_EQ(std::count(mesh.face_material_ids.begin(), mesh.face_material_ids.end(), 0), 16);
    EXPECT_EQ(std::count(mesh.face_material_ids.begin(), mesh.face_material_ids.end(), 1), 16);
    EXPECT_TRUE(mesh.has_uv);
    // 5 x 5 grid split into triangles: 40 grid edges + 16 diagonals, 16 on the boundary.
    EXPECT_EQ(mesh.edges.size(), 56u);
    EXPECT_EQ(mesh.dihedral_edges.size(), 40u);
}

TEST_F(ObjMesh, EdgeCountsOfClosedAndOpenResourceMeshes) {
    struct Case {
        const char *file;
        size_t verts, faces, edges, dihedral;
    } cases[] = {
        {"box.obj", 8, 12, 18, 18},
        {"sphere.obj", 162, 320, 480, 480},
        // 20 x 20 grid: 2 * 19 * 20 axis edges + 19 * 19 diagonals; 4 * 19 on the boundary.
        {"cloth_grid_20.obj", 400, 722, 1121, 1121 - 76},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        InputMesh mesh;
        ASSERT_TRUE(tolv::load_obj_mesh(resource(c.file), mesh));
        EXPECT_EQ(mesh.positions.size(), c.verts);
        EXPECT_EQ(mesh.faces.size(), c.faces);
        EXPECT_EQ(mesh.edges.size(), c.edges);
        EXPECT_EQ(mesh.dihedral_edges.size(), c.dihedral);
        EXPECT_TRUE(mesh.invalid_faces.empty());
        std::vector<Edge> edges;
        std::vector<Quad> dihedral;
        reference_edges(mesh.faces, edges, dihedral);
        EXPECT_EQ(mesh.edges, edges);
        EXPECT_EQ(mesh.dihedral_edges, dihedral);
    }
}

TEST(UniqueEdges, SmallCasesAndRandomSoupAgainstReference) {
    std::vector<Edge> edges{{9, 9}};
    std::vector<Quad> dihedral{{9, 9, 9, 9}};
    tolv::extract_unique_edges({{0, 1, 2}, {2, 1, 3}}, edges, dihedral, true);
    EXPECT_EQ(edges, (std::vector<Edge>{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(dihedral, (std::vector<Quad>{{1, 2, 0, 3}}));

    // Three triangles on edge (4, 7): one dihedral edge per pair, by triangle index.
    tolv::extract_unique_edges({{4, 7, 1}, {7, 4, 2}, {3, 4, 7}}, edges, dihedral, true);
    EXPECT_EQ(dihedral, (std::vector<Quad>{{4, 7, 1, 2}, {4, 7, 1, 3}, {4, 7, 2, 3}}));

    // Without dihedral edges the list is still emptied.
    tolv::extract_unique_edges({{0, 1, 2}, {2, 1, 3}}, edges, dihedral, false);
    EXPECT_EQ(edges.size(), 5u);
    EXPECT_TRUE(dihedral.empty());

    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> pick(0, 29);
    std::vector<Tri> soup;
    while (soup.size() < 400) {
        Tri t{pick(rng), pick(rng), pick(rng)};
        if (t[0] != t[1] && t[0] != t[2] && t[1] != t[2]) soup.push_back(t);
    }
    std::vector<Edge> ref_edges;
    std::vector<Quad> ref_dihedral;
    reference_edges(soup, ref_edges, ref_dihedral);
    tolv::extract_unique_edges(soup, edges, dihedral, true);
    EXPECT_EQ(edges, ref_edges);
    EXPECT_EQ(dihedral, ref_dihedral);
}

// A face with fewer than three corners is dropped with a warning; the rest of the file
// loads, the face after it included.
TEST_F(ObjMesh, FacesWithFewerThanThreeCornersAreSkippedWithAWarning) {
    const std::string path = file("short.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4\nf 2 4 3\n");
    InputMesh mesh;
    tolv::testing::LogCapture log;
    ASSERT_TRUE(tolv::load_obj_mesh(path, mesh));
    EXPECT_EQ(mesh.positions.size(), 4u);
    EXPECT_EQ(mesh.faces, (std::vector<Tri>{{0, 1, 2}, {1, 3, 2}}));
    EXPECT_EQ(log.at(spdlog::level::warn),
              (std::vector<std::string>{"OBJ file " + path + " has a face with fewer than three corners; the face is skipped"}));
}

TEST_F(ObjMesh, MalformedFilesAreErrorsNamingTheLineThatChangeNothing) {
    const std::string verts = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvn 0 0 1\n";
    struct Case {
        const char *name;
        std::string text;     // empty: no file at all
        std::string message;  // expected in the error, after "OBJ file <path>"
    } cases[] = {
        {"missing", "", "Unable to open OBJ file: "},
        // The library would read these as zeros or as a wrapped index.
        {"wrapping_index", verts + "f 1 2 4294967299\n", ", line 7: vertex index 4294967299 is out of range: the file has 4 vertices: 'f 1 2 4294967299'"},
        {"huge_index", verts + "f 1 2 99999999999999999999\n", ", line 7: vertex index '99999999999999999999' is not an integer"},
        {"nan_vertex", "v nan 0 0\n" + verts + "f 1 2 3\n", ", line 1: vertex value 'nan' is not a finite number: 'v nan 0 0'"},
        {"inf_vertex", verts + "v 0 inf 0\nf 1 2 3\n", ", line 7: vertex value 'inf' is not a finite number"},
        {"float_overflow", verts + "v 0 0 1e39\nf 1 2 3\n", ", line 7: vertex value '1e39' is not a finite number"},
        {"word_vertex", verts + "  v a b c\nf 1 2 3\n", ", line 7: vertex value 'a' is not a finite number: 'v a b c'"},
        {"short_vertex", verts + "v 1\nf 1 2 3\n", ", line 7: a vertex needs 3 to 7 numbers, the line has 1: 'v 1'"},
        {"trailing_word", verts + "v 1 2 3 x\nf 1 2 3\n", ", line 7: vertex value 'x' is not a finite number"},
        {"bad_normal", verts + "vn 0 1\nf 1 2 3\n", ", line 7: a normal needs 3 numbers, the line has 2"},
        {"bad_uv", verts + "vt 0 nan\nf 1 2 3\n", ", line 7: texture coordinate value 'nan' is not a finite number"},
        {"word_index", verts + "f 1 2 x\n", ", line 7: vertex index 'x' is not an integer"},
        {"zero_index", verts + "f 0 1 2\n", ", line 7: vertex index 0 is out of range"},
        {"index_too_large", verts + "f 1 2 9\n", ", line 7: vertex index 9 is out of range: the file has 4 vertices"},
        {"negative_before_start", verts + "f -9 1 2\n", ", line 7: vertex index -9 is out of range: the file has 4 vertices (4 before this line)"},
        {"quad_index_too_large", verts + "f 1 2 3 9\n", ", line 7: vertex index 9 is out of range"},
        {"polygon_index_too_large", verts + "f 1 2 3 4 12\n", ", line 7: vertex index 12 is out of range"},
        {"normal_index_too_large", verts + "f 1//1 2//2 3//1\n", ", line 7: normal index 2 is out of range: the file has 1 normals"},
        {"uv_index_too_large", verts + "f 1/1 2/3 3/1\n", ", line 7: texture coordinate index 3 is out of range"},
        {"bad_corner", verts + "f 1/1/1/1 2 3\n", ", line 7: face corner '1/1/1/1' is not of the form v, v/t, v//n or v/t/n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.text.empty() ? (dir / "none.obj").string() : file(std::string(c.name) + ".obj", c.text);
        InputMesh mesh;
        mesh.positions = {{7.f, 7.f, 7.f}};
        mesh.faces = {{0, 0, 0}};
        mesh.material_names = {"keep"};
        const InputMesh before = mesh;
        tolv::testing::LogCapture log;
        try {
            tolv::load_obj_mesh(path, mesh);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            const std::string expected = c.text.empty() ? c.message + path : "OBJ file " + path + c.message;
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        EXPECT_TRUE(same_mesh(mesh, before));
    }
    // Negative indices count back from the vertices read so far; '+' and spacing are fine.
    InputMesh mesh;
    ASSERT_TRUE(tolv::load_obj_mesh(file("relative.obj", verts + "v 2 2 +1e-3\nf -1 -2 -3\n\tf  1/1/1 2//1 +3\r\n"), mesh));
    EXPECT_EQ(mesh.faces, (std::vector<Tri>{{4, 3, 2}, {0, 1, 2}}));
    EXPECT_EQ(mesh.positions[4], (std::array<float, 3>{2.f, 2.f, 1e-3f}));
}

// Only regular files are read, up to a size limit: a device never ends and a FIFO
// blocks the open until a writer comes. MTL files referenced by the OBJ file too.
TEST_F(ObjMesh, OnlyRegularFilesAreRead) {
    const std::string fifo = (dir / "pipe.obj").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string mtl_link = (dir / "zero.mtl").string();
    fs::create_symlink("/dev/zero", mtl_link);
    const std::string with_mtl = file("with_mtl.obj", "mtllib zero.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // Sparse: the size is refused before anything is read.
    const std::string big = (dir / "big.obj").string();
    std::ofstream(big).close();
    fs::resize_file(big, tolv::kMaxMeshFileBytes + 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "Cannot read /dev/zero: it is a character device, not a regular file"},
        {fifo, "Cannot read " + fifo + ": it is a FIFO, not a regular file"},
        {dir.string(), "Cannot read " + dir.string() + ": it is a folder, not a regular file"},
        {with_mtl, "Cannot read " + mtl_link + ": it is a character device, not a regular file"},
        {big, "Cannot read " + big + ": its 1073741825 bytes are more than the limit of 1 GiB for this kind of file"},
    };
    for (const auto &[path, message] : cases) {
        SCOPED_TRACE(path);
        InputMesh mesh;
        tolv::testing::LogCapture log;
        try {
            tolv::load_obj_mesh(path, mesh);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_TRUE(mesh.positions.empty());
    }
}

TEST(TetSurface, SingleTetAndSharedFace) {
    const std::vector<std::array<float, 3>> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    std::vector<uint32_t> interior{99}, boundary_tets;
    std::vector<Tri> faces{{5, 5, 5}};
    std::vector<uint32_t> verts{42};
    tolv::extract_tet_surface_faces(p, {{0, 1, 2, 3}}, interior, boundary_tets, faces, verts);
    EXPECT_EQ(faces, (std::vector<Tri>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}));
    EXPECT_EQ(verts, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(boundary_tets, (std::vector<uint32_t>{0}));
    EXPECT_EQ(interior, (std::vector<uint32_t>{99}));  // appended to, not cleared

    // A second tetrahedron on face (1, 2, 3): that face leaves the boundary.
    interior.clear();
    boundary_tets.clear();
    tolv::extract_tet_surface_faces(p, {{0, 1, 2, 3}, {1, 2, 3, 4}}, interior, boundary_tets, faces, verts);
    EXPECT_EQ(faces.size(), 6u);
    EXPECT_EQ(std::count(faces.begin(), faces.end(), Tri{1, 2, 3}), 0);
    EXPECT_EQ(verts.size(), 5u);
    EXPECT_EQ(boundary_tets, (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(interior.empty());

    // An index outside the positions is an error that changes no output.
    const auto faces_before = faces;
    EXPECT_THROW(tolv::extract_tet_surface_faces(p, {{0, 1, 2, 5}}, interior, boundary_tets, faces, verts),
                 std::runtime_error);
    EXPECT_EQ(faces, faces_before);
    EXPECT_EQ(boundary_tets.size(), 2u);
}

TEST(TetSurface, BlockBoundaryIsClosedOutwardAndMatchesCounts) {
    std::vector<std::array<float, 3>> p;
    std::vector<Quad> tets;
    ASSERT_TRUE(tolv::load_tet_text_mesh(std::string(TOLV_RESOURCES_DIR) + "/InputMesh/vtks/tet_block.txt", p, tets));
    ASSERT_EQ(p.size(), 64u);
    ASSERT_EQ(tets.size(), 162u);
    std::vector<uint32_t> interior, boundary_tets, verts;
    std::vector<Tri> faces;
    tolv::extract_tet_surface_faces(p, tets, interior, boundary_tets, faces, verts);

    // Reference: faces used by exactly one tetrahedron.
    std::map<Tri, int> uses;
    for (const auto &t : tets)
        for (int skip = 0; skip < 4; ++skip) {
            Tri f;
            int k = 0;
            for (int i = 0; i < 4; ++i)
                if (i != skip) f[k++] = t[i];
            std::sort(f.begin(), f.end());
            ++uses[f];
        }
    size_t reference_boundary = 0;
    for (auto &[f, n] : uses) reference_boundary += n == 1;
    EXPECT_EQ(faces.size(), reference_boundary);
    EXPECT_EQ(faces.size(), 6u * 9u * 2u);  // six sides of 3 x 3 squares, two triangles each
    EXPECT_EQ(verts.size(), 64u - 8u);      // all but the 2 x 2 x 2 inner vertices
    // The centre cube's six tetrahedra touch only inner vertices.
    EXPECT_EQ(interior.size(), 6u);
    EXPECT_EQ(interior.size() + boundary_tets.size(), tets.size());

    // Closed and outward: every directed edge appears once and its reverse once,
    // and the enclosed volume (divergence theorem) is the block's 0.3^3.
    std::set<Edge> directed;
    double volume = 0;
    for (const auto &f : faces) {
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(directed.insert({f[k], f[(k + 1) % 3]}).second);
        const auto &a = p[f[0]], &b = p[f[1]], &c = p[f[2]];
        volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                   double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                   double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                  6.0;
    }
    for (const auto &e : directed) EXPECT_TRUE(directed.count({e[1], e[0]}));
    EXPECT_NEAR(volume, 0.027, 1e-6);
}

// The shipped scene: a cloth pinned at its two back corners above a closed rigid
// box resting just above the floor. A misspelt key would be ignored silently, so
// the values that matter are checked after a real load.
TEST(ShippedScene, PinnedClothAboveRigidBox) {
    auto params = std::make_shared<tolv::SceneParams>();
    tolv::set_global_scene_params(params);
    std::vector<tolv::Initializer::WorldData> objects;
    tolv::load_scene_config([&](const tolv::Initializer::WorldData &w) { objects.push_back(w); }, "cloth_and_box.json");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_FLOAT_EQ(params->implicit_dt, 0.01f);
    EXPECT_TRUE(params->use_floor);

    const auto &cloth = objects[0];
    EXPECT_EQ(cloth.name, "cloth");
    EXPECT_EQ(cloth.material_type, tolv::Material::MaterialType::Cloth);
    ASSERT_TRUE(std::holds_alternative<tolv::Material::ClothMaterial>(cloth.physics_material));
    EXPECT_FLOAT_EQ(std::get<tolv::Material::ClothMaterial>(cloth.physics_material).youngs_modulus, 1e5f);
    EXPECT_EQ(cloth.input_mesh.positions.size(), 400u);
    // The two back corners (x at either end, smallest z) and nothing else.
    ASSERT_EQ(cloth.fixed_point_indices.size(), 2u);
    EXPECT_EQ(cloth.fixed_point_indices[0], 0u);
    EXPECT_EQ(cloth.fixed_point_indices[1], 19u);

    const auto &box = objects[1];
    EXPECT_EQ(box.name, "box");
    EXPECT_EQ(box.material_type, tolv::Material::MaterialType::Rigid);
    ASSERT_TRUE(std::holds_alternative<tolv::Material::RigidMaterial>(box.physics_material));
    EXPECT_FLOAT_EQ(std::get<tolv::Material::RigidMaterial>(box.physics_material).density, 500.f);
    EXPECT_EQ(box.scale, tolv::float3(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(box.input_mesh.dihedral_edges.size(), box.input_mesh.edges.size());  // closed
    EXPECT_TRUE(box.fixed_point_indices.empty());

    // Rest shapes: the box's bottom clears the floor, the cloth hangs above the box.
    float box_min_y = 1e9f, box_max_y = -1e9f, cloth_min_y = 1e9f;
    for (const auto &p : box.get_rest_positions()) {
        box_min_y = std::min(box_min_y, p[1]);
        box_max_y = std::max(box_max_y, p[1]);
    }
    for (const auto &p : cloth.get_rest_positions()) cloth_min_y = std::min(cloth_min_y, p[1]);
    EXPECT_GT(box_min_y, 0.f);
    EXPECT_GT(cloth_min_y, box_max_y + 0.1f);
}
