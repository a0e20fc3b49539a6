/*
 * Checks the host simulation record that init_sim_data derives from world objects and their mesh
 * data, then its upload to device buffers, the solver's work arrays and the tables of pinned
 * points. The usual path is to make WorldData objects, run build_mesh_data, which lays their
 * vertices out in sorted object order, and pass the same objects and mesh to init_sim_data.
 * Expected values come from hand calculation or from a second, independent formula. Several tests
 * run a step again on records that are already filled, because a later setup must replace the
 * earlier content and not extend it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "Solver/SimulationCore/constitution_bindings.h"
#include "Solver/Energies/bending_element.h"
#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/Utils/scheduler.h"
#include "log_capture.h"
#include "nuvra/runtime.h"
#include "test_support.h"
#include "sim_test_scenes.h"

using namespace tolv;
using namespace tolv::testing;
using Initializer::WorldData;

namespace {

using SimDataTest = tolv::test::SchedulerTest;

// Sorted order: spring cloth (0), pinned membrane cloth (1), solid cube (2), pinned
// shell cube (3, pinned through its vertex 5 only).
struct MixedScene {
    std::vector<WorldData> objects;
    MeshData<std::vector> mesh;
    SimulationData<std::vector> sim;

    // Runs both build steps, so a test starts from a finished record. The bodies are rotated, and
    // one is moved and the other scaled, so that their model coordinates differ from their rest
    // positions and a mix-up of the two becomes visible.
    MixedScene() {
        WorldData cube_solid = make_unit_cube(true, "solid cube");
        cube_solid.translation = float3(1.0f, 2.0f, 3.0f);
        cube_solid.rotation = float3(0.3f, -0.2f, 0.5f);
        WorldData spring_cloth = make_cloth_grid(3, 0.5f, Material::StretchModel::Spring, "spring cloth");
        WorldData pinned_cloth = make_cloth_grid(3, 0.5f, Material::StretchModel::FEM_Membrane, "pinned cloth");
        pinned_cloth.translation = float3(0.0f, 1.0f, 0.0f);
        // Listed out of order on purpose. This cloth starts at global vertex 9, so the pinned
        // vertices are 12 and 9.
        pinned_cloth.select_fixed_points_by_indices({3, 0}, 1e6f, {});
        WorldData cube_pinned = make_unit_cube(false, "pinned cube");
        cube_pinned.set_scale(float3(2.0f, 1.0f, 1.0f));
        cube_pinned.rotation = float3(0.0f, 0.7f, 0.0f);
        cube_pinned.select_fixed_points_by_indices({5}, 2e5f, {});
        // Registration order differs from the sorted order on purpose.
        objects = {cube_solid, spring_cloth, pinned_cloth, cube_pinned};
        // The mesh must be built first: init_sim_data reads vertex ranges, rest positions and
        // fixed flags from it.
        build_mesh_data(objects, mesh);
        Initializer::init_sim_data(objects, mesh, sim);
    }
};

float3 body_position(const SimulationData<std::vector> &sim, uint first_dof, const float3 &X) {
    const auto &q = sim.q_rest;
    // The first of a body's four DOFs is its translation and the other three are the columns of
    // its linear part. With unit columns, X = (1, 0, 0) gives the translation plus (1, 0, 0).
    return q[first_dof] + q[first_dof + 1] * X.x + q[first_dof + 2] * X.y + q[first_dof + 3] * X.z;
}

}  // namespace

// Fixes the layout the rest of the solver indexes by: soft vertices first with one DOF each, then
// four DOFs per affine body.
TEST_F(SimDataTest, DofMapsAndFlagWordsOfClothPinnedClothAndTwoBodies) {
    const MixedScene s;
    const auto &sim = s.sim;
    // Two grids of 9 vertices and two cubes of 8 give the running starts 0, 9, 18, 26 and the
    // total 34.
    ASSERT_EQ(s.mesh.vert_prefix, (std::vector<uint>{0, 9, 18, 26, 34}));
    EXPECT_EQ(sim.num_verts, 34u);
    EXPECT_EQ(sim.num_verts_soft, 18u);
    EXPECT_EQ(sim.num_verts_rigid, 16u);
    EXPECT_EQ(sim.num_affine_bodies, 2u);
    // 18 soft vertices + 2 bodies * 4 DOFs = 26.
    EXPECT_EQ(sim.num_dofs, 26u);
    EXPECT_EQ(sim.dof_count, (std::vector<uint>{26}));
    EXPECT_EQ(sim.body_to_mesh, (std::vector<uint>{2, 3}));

    // Soft vertices: their own DOF, flag words carry the mesh index and the fixed bit.
    for (uint v = 0; v < 18; ++v) {
        const uint mesh_index = v < 9 ? 0 : 1;
        const bool fixed = v == 9 || v == 12;  // vertices 0 and 3 of the pinned cloth
        EXPECT_EQ(sim.vert_to_dof[v].value, v);
        // The mesh index sits above two flag bits, where bit 0 means fixed. Vertex 12 is in mesh 1
        // and pinned, so its word is (1 << 2) | 1 = 5.
        EXPECT_EQ(sim.vert_property[v].value, (mesh_index << 2) | (fixed ? 1u : 0u)) << v;
        // All bits set marks a vertex that belongs to no body.
        EXPECT_EQ(sim.vert_to_body[v], 0xffffffffu);
        EXPECT_EQ(sim.dof_is_fixed[v], fixed ? 1u : 0u);
        // The DOF word of a soft vertex carries the fixed bit but no mesh index, unlike the vertex
        // word.
        EXPECT_EQ(sim.dof_property[v].value, fixed ? 1u : 0u);
    }
    // Body vertices: bit 31 and the body's first DOF; the pinned body marks all its vertices.
    for (uint v = 18; v < 34; ++v) {
        const uint b = v < 26 ? 0 : 1, m = 2 + b;
        const bool fixed = b == 1;
        // Every vertex of a body points to the body's first DOF. Vertex 30 lies in body 1, whose
        // DOFs start at 18 + 4 = 22, so its word is 0x80000016.
        EXPECT_EQ(sim.vert_to_dof[v].value, 0x80000000u | (18 + 4 * b)) << v;
        // Bit 1 marks a body vertex. For vertex 30 in mesh 3, which is pinned, the word is (3 <<
        // 2) | 2 | 1 = 15.
        EXPECT_EQ(sim.vert_property[v].value, (m << 2) | 2u | (fixed ? 1u : 0u)) << v;
        EXPECT_EQ(sim.vert_to_body[v], b);
    }
    // The upper half holds the DOF's place k within its body, bit 1 marks an affine DOF and bit 0
    // a fixed one; bit 2 is set on the body's first DOF. 0x10003 is thus k = 1 of the pinned body,
    // and 0x6 the first DOF of the free one.
    const uint body_dof_words[2][4] = {{0x6, 0x10002, 0x20002, 0x30002}, {0x7, 0x10003, 0x20003, 0x30003}};
    for (uint b = 0; b < 2; ++b)
        for (uint k = 0; k < 4; ++k) {
            EXPECT_EQ(sim.dof_property[18 + 4 * b + k].value, body_dof_words[b][k]) << b << "," << k;
            EXPECT_EQ(sim.dof_is_fixed[18 + 4 * b + k], b == 1 ? 1u : 0u);
        }

    // Element groups: springs only from the spring cloth, faces only from the membrane.
    EXPECT_EQ(sim.stretch_spring.indices.size(), 16u);  // 12 grid edges + 4 diagonals
    EXPECT_EQ(sim.stretch_face.indices.size(), 8u);
    // Both cloths bend, whatever their stretch model: each 3 by 3 grid has 16 edges, 8 of them on
    // the border, which leaves 8 hinges per cloth.
    EXPECT_EQ(sim.bending_edge.indices.size(), 16u);
    EXPECT_TRUE(sim.stress_tet.indices.empty());
    EXPECT_EQ(sim.soft_inertia.indices.size(), 18u);
    // The inertia element names all four DOFs of a body, while the orthogonality element below
    // leaves out the first one, since a translation cannot distort the body.
    EXPECT_EQ(sim.abd_inertia.indices, (std::vector<uint4>{uint4(18, 19, 20, 21), uint4(22, 23, 24, 25)}));
    EXPECT_EQ(sim.abd_orthogonality.indices, (std::vector<uint3>{uint3(19, 20, 21), uint3(23, 24, 25)}));

    // Inertia weights: a pinned vertex and the pinned body carry their pin stiffness; the
    // body's first vertex (0) is not one of its fixed points.
    EXPECT_FLOAT_EQ(sim.soft_inertia.inertia_weight[9], 1e6f);
    EXPECT_FLOAT_EQ(sim.soft_inertia.inertia_weight[10], 1.0f);
    EXPECT_FLOAT_EQ(sim.abd_inertia.inertia_weight[0], 1.0f);
    EXPECT_FLOAT_EQ(sim.abd_inertia.inertia_weight[1], 2e5f);
    EXPECT_FLOAT_EQ(sim.soft_inertia.mass[4], s.mesh.sa_vert_mass[4]);
}

TEST_F(SimDataTest, RestStateOfBodiesReproducesTheirVertices) {
    const MixedScene s;
    const auto &sim = s.sim;
    for (uint v = 0; v < sim.num_verts; ++v) {
        EXPECT_EQ(sim.x_rest[v], s.mesh.sa_rest_x[v]);
        // The local position already includes the object's scale, so a body's DOFs have to express
        // just its rotation and translation.
        EXPECT_EQ(sim.x_local_rest[v], s.mesh.sa_scaled_model_x[v]);
        const VertexToDofMap map = sim.vert_to_dof[v];
        // A body vertex is rebuilt from its body's four DOFs and its local position; a soft vertex
        // is its own DOF and is read directly. Both have to give the same rest position.
        const float3 x = map.is_affine() ? body_position(sim, map.dof(), sim.x_local_rest[v]) : sim.q_rest[map.dof()];
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(x[c], sim.x_rest[v][c], 1e-5f) << v << "," << c;
    }
    for (const float3 &qv : sim.q_v_rest) EXPECT_EQ(qv, float3(0.0f));
}

TEST_F(SimDataTest, SecondSetupBuildsFreshListsInsteadOfAppending) {
    MixedScene s;
    // Copied before the second call, which writes into s.sim itself.
    const SimulationData<std::vector> first = s.sim;
    Initializer::init_sim_data(s.objects, s.mesh, s.sim);
    const auto &a = first, &b = s.sim;
    EXPECT_EQ(a.q_rest, b.q_rest);
    EXPECT_EQ(a.vert_adj_verts, b.vert_adj_verts);
    EXPECT_EQ(a.vert_adj_vert_lists, b.vert_adj_vert_lists);
    // The triplet layout and the element indices into it must agree between runs too, as assembly
    // relies on both matching.
    EXPECT_EQ(a.hessian_triplet_property, b.hessian_triplet_property);
    EXPECT_EQ(a.stretch_spring.indices, b.stretch_spring.indices);
    EXPECT_EQ(a.stretch_spring.triplet_indices, b.stretch_spring.triplet_indices);
    EXPECT_EQ(a.stretch_spring.vert_adj_element_lists, b.stretch_spring.vert_adj_element_lists);
    EXPECT_EQ(a.bending_edge.vert_adj_elements, b.bending_edge.vert_adj_elements);
    // Lists this short show appending at once: a second run that appended would leave {0, 0}.
    EXPECT_EQ(a.soft_inertia.triplet_indices, (std::vector<uint>{0}));
    EXPECT_EQ(b.soft_inertia.triplet_indices, (std::vector<uint>{0}));
    EXPECT_EQ(a.abd_mass_matrix_full.size(), b.abd_mass_matrix_full.size());
    EXPECT_EQ(b.energy_per_term.size(), 10240u);
}

// Checks spring and face rest data against the material formulas, with different thickness,
// modulus and Poisson ratio per object, so that reading the wrong object's material gives a wrong
// number.
TEST_F(SimDataTest, SpringAndFaceRestData) {
    std::vector<WorldData> objects = {make_cloth_grid(3, 0.5f, Material::StretchModel::Spring, "springs"),
                                      make_cloth_grid(3, 0.25f, Material::StretchModel::FEM_Membrane, "faces")};
    auto &cloth = std::get<Material::ClothMaterial>(objects[0].physics_material);
    cloth.thickness = 0.002f, cloth.youngs_modulus = 3e5f, cloth.poisson_ratio = 0.3f;
    auto &membrane = std::get<Material::ClothMaterial>(objects[1].physics_material);
    membrane.thickness = 0.004f, membrane.youngs_modulus = 2e6f, membrane.poisson_ratio = 0.0f;
    objects[1].rotation = float3(0.4f, 1.1f, -0.6f);  // frame not aligned with any axis
    objects[1].translation = float3(0.3f, -2.0f, 1.0f);
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    SimulationData<std::vector> sim;
    Initializer::init_sim_data(objects, mesh, sim);

    const auto &sp = sim.stretch_spring;
    ASSERT_EQ(sp.indices.size(), 16u);
    // Thickness times the shear modulus E / (2 (1 + nu)): 0.002 * 3e5 / 2.6, about 230.8.
    const float spring_k = float(0.002 * 3e5 / (2.0 * 1.3));
    for (size_t i = 0; i < sp.indices.size(); ++i) {
        const float3 d = mesh.sa_rest_x[sp.indices[i].x] - mesh.sa_rest_x[sp.indices[i].y];
        EXPECT_FLOAT_EQ(sp.rest_length[i], length(d));
        // The two lengths in a grid of spacing 0.5 are the side and the cell diagonal, 0.5 *
        // sqrt(2).
        EXPECT_TRUE(std::fabs(sp.rest_length[i] - 0.5f) < 1e-6f || std::fabs(sp.rest_length[i] - 0.70710678f) < 1e-6f);
        EXPECT_FLOAT_EQ(sp.stiffness[i], spring_k);
    }

    // Faces: Dm is the inverse of the stored matrix; its first edge lies along t, its
    // second on the positive w side, and Dm^T Dm is the frame-free metric of the edges.
    const auto &sf = sim.stretch_face;
    ASSERT_EQ(sf.indices.size(), 8u);
    // With nu = 0 the shear modulus is E / 2 = 1e6, so the first stiffness is 0.004 * 1e6 = 4000.
    // The second one, thickness times lambda, vanishes because lambda is proportional to nu.
    const double mu = 2e6 / 2.0;
    for (size_t i = 0; i < sf.indices.size(); ++i) {
        EXPECT_FLOAT_EQ(sf.stiffness[i].x, float(0.004 * mu));
        EXPECT_EQ(sf.stiffness[i].y, 0.0f);  // Poisson ratio 0
        const uint3 t = sf.indices[i];
        const float3 e1 = mesh.sa_rest_x[t.y] - mesh.sa_rest_x[t.x], e2 = mesh.sa_rest_x[t.z] - mesh.sa_rest_x[t.x];
        EXPECT_NEAR(sf.rest_area[i], 0.5 * 0.25 * 0.25, 1e-7);
        // Matrices are indexed [column][row], so dm[0] is the first edge in the face's own 2D
        // frame and dm[1] the second.
        const float2x2 dm = inverse(sf.inv_rest_shape[i]);
        EXPECT_NEAR(dm[0][1], 0.0, 1e-6);  // v of the first edge
        EXPECT_GT(dm[0][0], 0.0f);
        EXPECT_GT(dm[1][1], 0.0f);
        // Edge lengths and their dot product do not depend on the frame, so they can be compared
        // with the rotated 3D edges. They fix the triangle up to a turn or a mirror image, and the
        // zero and the two signs checked above remove that freedom.
        const double g00 = dm[0][0] * dm[0][0] + dm[0][1] * dm[0][1], g01 = dm[0][0] * dm[1][0] + dm[0][1] * dm[1][1],
                     g11 = dm[1][0] * dm[1][0] + dm[1][1] * dm[1][1];
        EXPECT_NEAR(g00, dot(e1, e1), 1e-6);
        EXPECT_NEAR(g01, dot(e1, e2), 1e-6);
        EXPECT_NEAR(g11, dot(e2, e2), 1e-6);
    }
}

TEST_F(SimDataTest, RightTriangleFaceFrameAndCoincidentSpringEnds) {
    // Legs of length 0.5 along t (first edge) and 0.25 along w; the spring cloth has
    // two coincident vertices.
    WorldData tri;
    tri.load_mesh_from_arrays({{0, 0, 0}, {0.5f, 0, 0}, {0, 0.25f, 0}}, {{0, 1, 2}});
    tri.physics_material = Material::ClothMaterial{};
    WorldData degenerate = make_cloth_grid(2, 1.0f, Material::StretchModel::Spring, "degenerate");
    // Moved before build_mesh_data, so the mesh and the rest lengths are both computed from the
    // coincident points.
    degenerate.input_mesh.positions[1] = degenerate.input_mesh.positions[0];
    std::vector<WorldData> objects = {tri, degenerate};
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    SimulationData<std::vector> sim;
    Initializer::init_sim_data(objects, mesh, sim);

    ASSERT_EQ(sim.stretch_face.indices.size(), 1u);
    const float2x2 inv = sim.stretch_face.inv_rest_shape[0];
    // The rest matrix is diagonal with 0.5 and 0.25, so its inverse has 2 and 4 there; the area is
    // 0.5 * 0.5 * 0.25 = 0.0625.
    EXPECT_FLOAT_EQ(inv[0][0], 2.0f);
    EXPECT_FLOAT_EQ(inv[1][1], 4.0f);
    EXPECT_EQ(inv[0][1], 0.0f);
    EXPECT_EQ(inv[1][0], 0.0f);
    EXPECT_FLOAT_EQ(sim.stretch_face.rest_area[0], 0.0625f);

    // Guards against the loop passing without having met the spring in question.
    bool found_short = false;
    for (size_t i = 0; i < sim.stretch_spring.indices.size(); ++i)
        if (sim.stretch_spring.indices[i] == uint2(3, 4)) {
            // A zero rest length is raised to 1e-6, which keeps a division by it finite.
            EXPECT_EQ(sim.stretch_spring.rest_length[i], 1e-6f);
            found_short = true;
        }
    EXPECT_TRUE(found_short);
}

namespace {

// Reference cotangent weights in double from angles (atan2), independent of the
// dot-over-cross form.
std::array<double, 4> reference_cotangents(const float3 &x0, const float3 &x1, const float3 &x2, const float3 &x3) {
    // Cotangent of the angle at apex between the directions to p and q. The sine in the divisor is
    // zero when the three points lie on a line, so callers must pass proper triangles.
    auto cot_at = [](const float3 &apex, const float3 &p, const float3 &q) {
        const double ax = p.x - apex.x, ay = p.y - apex.y, az = p.z - apex.z;
        const double bx = q.x - apex.x, by = q.y - apex.y, bz = q.z - apex.z;
        const double d = ax * bx + ay * by + az * bz;
        const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
        const double angle = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), d);
        return std::cos(angle) / std::sin(angle);
    };
    // c01 and c03 are the angles at x0 and x1 in the wing of x2; c02 and c04 are the same two in
    // the wing of x3.
    const double c01 = cot_at(x0, x1, x2), c02 = cot_at(x0, x1, x3), c03 = cot_at(x1, x0, x2),
                 c04 = cot_at(x1, x0, x3);
    // The weights add up to zero, so moving the whole stencil has no effect. For the flat hinge in
    // the test below the cotangents are 0.4, 0.875, 0.6 and 0.375, which gives the weights 0.975,
    // 1.275, -1 and -1.25.
    return {c03 + c04, c01 + c02, -c01 - c03, -c02 - c04};
}

}  // namespace

TEST_F(SimDataTest, BendingRestAnglesWeightsAndQuadraticForm) {
    // A hinge along x with wing x2 at +z and wing x3 at -z, folded out of the plane by
    // +/-theta; the flat case has angle 0 and K annihilates every coordinate.
    const float theta = 0.6f;
    struct Case {
        float fold;
        float expected_magnitude;
    };
    std::vector<float> folded;
    for (const Case c : {Case{0.0f, 0.0f}, Case{theta, theta}, Case{-theta, theta}}) {
        const float3 x0(0, 0, 0), x1(1, 0, 0), x2(0.4f, 0, 1.0f);
        // x3 turns about the hinge at a constant distance of 0.8, so the change in the dihedral
        // angle is exactly the fold.
        const float3 x3(0.7f, std::sin(c.fold) * 0.8f, -std::cos(c.fold) * 0.8f);
        // Wings (x0, x2, x1) and (x0, x1, x3) are consistently oriented.
        const float angle = Initializer::bending_rest_angle(x0, x1, x2, x3);
        // Only the size is compared, as the sign convention is left open here; the product check
        // after the loop requires the two folds to differ in sign.
        EXPECT_NEAR(std::fabs(angle), c.expected_magnitude, 1e-5f) << c.fold;
        if (c.fold == 0.0f) {
            EXPECT_EQ(angle, 0.0f);
        } else {
            folded.push_back(angle);
        }

        // The form is 3 / (a1 + a2) times the outer product of the weights. Here the areas are 0.5
        // and 0.4, so the factor is about 3.33 and the first diagonal entry 3.33 * 0.975 * 0.975,
        // about 3.17.
        const float4x4 q = Initializer::bending_quadratic_form(x0, x1, x2, x3);
        const std::array<double, 4> k = reference_cotangents(x0, x1, x2, x3);
        const double a1 = 0.5 * length(cross(x1 - x0, x2 - x0)), a2 = 0.5 * length(cross(x1 - x0, x3 - x0));
        for (uint r = 0; r < 4; ++r)
            for (uint col = 0; col < 4; ++col) EXPECT_NEAR(q[col][r], 3.0 / (a1 + a2) * k[r] * k[col], 1e-4);
        // Q annihilates the coordinates of a planar stencil.
        const float3 xs[4] = {x0, x1, x2, x3};
        // The form acts on one coordinate axis at a time. Folding changes neither the angles
        // within the wings nor their areas, so the weights stay the same, but x3 gains a height:
        // the weighted sum in y becomes -1.25 * 0.8 * sin(0.6), about -0.56 in size, where the
        // flat hinge gives zero.
        for (int comp = 0; comp < 3; ++comp) {
            const float4 coords(xs[0][comp], xs[1][comp], xs[2][comp], xs[3][comp]);
            const float4 qx = q * coords;
            const double norm = std::fabs(qx.x) + std::fabs(qx.y) + std::fabs(qx.z) + std::fabs(qx.w);
            if (c.fold == 0.0f) {
                EXPECT_LT(norm, 1e-4) << comp;
            } else if (comp == 1) {
                EXPECT_GT(norm, 1e-2) << "a folded stencil bends";
            }
        }
    }
    ASSERT_EQ(folded.size(), 2u);
    EXPECT_LT(folded[0] * folded[1], 0.0f) << "folding the other way flips the sign";
    // Folded flat onto itself: pi, the angle the bending term reads, so the pose is at rest.
    const float3 x0(0, 0, 0), x1(1, 0, 0), x2(0.4f, 0, 1.0f), x3(0.7f, 0, 0.8f);
    EXPECT_NEAR(std::fabs(Initializer::bending_rest_angle(x0, x1, x2, x3)), 3.14159265f, 1e-6f);
    EXPECT_EQ(Initializer::bending_rest_angle(x0, x1, x2, x3), bending_angle(x0, x1, x2, x3));
}

TEST_F(SimDataTest, BendingStencilsOfAGridCarryTheirRestData) {
    std::vector<WorldData> objects = {make_cloth_grid(4, 0.5f, Material::StretchModel::FEM_Membrane)};
    std::get<Material::ClothMaterial>(objects[0].physics_material).area_bending_stiffness = 0.125f;
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    SimulationData<std::vector> sim;
    Initializer::init_sim_data(objects, mesh, sim);
    const auto &be = sim.bending_edge;
    // Nothing is pinned or degenerate here, so each dihedral edge of the mesh keeps its stencil,
    // in the same order, and index i can be used for both lists.
    ASSERT_EQ(be.indices.size(), mesh.num_dihedral_edges);
    for (size_t i = 0; i < be.indices.size(); ++i) {
        const uint4 s = be.indices[i];
        EXPECT_EQ(s, mesh.sa_dihedral_edges[i]);
        const float3 x0 = mesh.sa_rest_x[s.x], x1 = mesh.sa_rest_x[s.y], x2 = mesh.sa_rest_x[s.z],
                     x3 = mesh.sa_rest_x[s.w];
        EXPECT_EQ(be.rest_angle[i], 0.0f);
        const double a1 = 0.5 * length(cross(x1 - x0, x2 - x0)), a2 = 0.5 * length(cross(x1 - x0, x3 - x0));
        // Every triangle has area 0.125, so a side of length 0.5 gets the weight 0.25 / 1.5, about
        // 0.167, and a diagonal 0.25 / 2.121, about 0.118.
        EXPECT_NEAR(be.weight[i], (a1 + a2) / (3.0 * length(x0 - x1)), 1e-6);
        // The material's area stiffness is taken as it is, without a factor for thickness.
        EXPECT_EQ(be.stiffness[i], 0.125f);
    }
}

TEST_F(SimDataTest, AffineMassMatrixOfUnitCubeFromMomentsAndLumped) {
    std::vector<WorldData> objects = {make_unit_cube(true, "solid"), make_unit_cube(false, "shell"),
                                      make_unit_cube(true, "solid given its mass")};
    // If the world position entered the mass matrix, the first moments would shift by 5 and the
    // comparison with the moments of [0, 1]^3 would fail.
    objects[0].translation = float3(5.0f, 0.0f, 0.0f);  // the body frame is the model frame
    objects[2].translation = float3(-5.0f, 0.0f, 0.0f);
    std::get<Material::RigidMaterial>(objects[2].physics_material).mass = 3.0f;
    tolv::testing::LogCapture log;
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    SimulationData<std::vector> sim;
    Initializer::init_sim_data(objects, mesh, sim);
    ASSERT_EQ(sim.num_affine_bodies, 3u);

    // Solid: rho times the moments of [0, 1]^3.
    const float rho = std::get<Material::RigidMaterial>(objects[0].physics_material).density;
    // Rows and columns stand for 1, x, y, z. Over the unit cube the integral of 1 is 1, of x 1/2,
    // of x * x 1/3 and of x * y 1/4.
    const double moments[4][4] = {{1, 0.5, 0.5, 0.5}, {0.5, 1 / 3.0, 0.25, 0.25}, {0.5, 0.25, 1 / 3.0, 0.25},
                                  {0.5, 0.25, 0.25, 1 / 3.0}};
    const float4x4 solid = sim.abd_inertia.mass_matrix[0];
    for (uint r = 0; r < 4; ++r)
        for (uint c = 0; c < 4; ++c) EXPECT_NEAR(solid[c][r], rho * moments[r][c], 1e-3) << r << "," << c;
    // A solid given its mass carries that mass (not the material's density) over its volume.
    ASSERT_NE(rho, 3.0f);
    // The cube has volume 1, so a mass of 3 acts like a density of 3 and scales the same moments.
    const float4x4 given = sim.abd_inertia.mass_matrix[2];
    for (uint r = 0; r < 4; ++r)
        for (uint c = 0; c < 4; ++c) EXPECT_NEAR(given[c][r], 3.0 * moments[r][c], 1e-5) << r << "," << c;

    // Shell: lumped vertex masses at the corners.
    const float4x4 shell = sim.abd_inertia.mass_matrix[1];
    // Sum over the shell's vertices of mass times the outer product of (1, X) with itself, in
    // model coordinates. It uses the masses the mesh step assigned, so it checks the summation and
    // not the masses.
    double ref[4][4] = {};
    for (uint v = mesh.vert_prefix[1]; v < mesh.vert_prefix[2]; ++v) {
        const float3 X = mesh.sa_scaled_model_x[v];
        const double xb[4] = {1, X.x, X.y, X.z};
        for (uint r = 0; r < 4; ++r)
            for (uint c = 0; c < 4; ++c) ref[r][c] += double(mesh.sa_vert_mass[v]) * xb[r] * xb[c];
    }
    for (uint r = 0; r < 4; ++r)
        for (uint c = 0; c < 4; ++c) EXPECT_NEAR(shell[c][r], ref[r][c], 1e-5 * std::fabs(ref[r][c]) + 1e-9);

    // The 12x12 form is M (x) I3.
    const Float12x12 &full = sim.abd_mass_matrix_full[0];
    for (uint row = 0; row < 12; ++row)
        for (uint col = 0; col < 12; ++col) {
            // The 12x12 matrix is stored by columns, and an entry is nonzero only where row and
            // column belong to the same axis. Row 4, column 1 is full[16]: both are y, so it
            // equals solid[0][1], the first moment in x.
            const float expected = (row % 3 == col % 3) ? solid[col / 3][row / 3] : 0.0f;
            EXPECT_EQ(full[12 * col + row], expected) << row << "," << col;
        }
    EXPECT_EQ(sim.abd_orthogonality.volume[0], mesh.sa_mesh_volume[0]);
    EXPECT_EQ(sim.abd_orthogonality.stiffness[0], 1e6f);
    EXPECT_TRUE(log.has(spdlog::level::info, "Affine Body 0 Mass Matrix : "));
    EXPECT_TRUE(log.has(spdlog::level::info, fmt::format("Affine Body 1 Mass Matrix : {}", shell[3])));
}

TEST_F(SimDataTest, PoissonRatioOutsideTheOpenRangeIsRejected) {
    // A membrane cloth takes no negative ratio (its shear stiffness thickness x lambda would be
    // negative); a spring cloth and a tetrahedral body take the whole open range.
    struct Case {
        float nu;
        // valid applies to the spring cloth and the tetrahedral body, membrane_valid to the
        // membrane cloth.
        bool valid, membrane_valid;
    };
    // Both ends of the range are excluded because the standard lambda, E nu / ((1 + nu)(1 - 2
    // nu)), divides by zero at -1 and at 0.5. NaN compares false with everything, so a check that
    // merely looks for values outside the range would let it through.
    const Case cases[] = {{0.0f, true, true},    {0.35f, true, true},   {0.4999f, true, true},
                          {-0.9f, true, false},  {-1e-6f, true, false}, {0.5f, false, false},
                          {0.7f, false, false},  {-1.0f, false, false}, {-3.0f, false, false},
                          {std::nanf(""), false, false}};
    for (const Case &c : cases) {
        Material::ClothMaterial membrane, spring;
        membrane.poisson_ratio = spring.poisson_ratio = c.nu;
        spring.stretch_model = Material::StretchModel::Spring;
        Material::TetMaterial tet;
        tet.poisson_ratio = c.nu;
        for (const auto &[material, valid] : {std::pair<Material::MaterialVariant, bool>{membrane, c.membrane_valid},
                                              {spring, c.valid}, {tet, c.valid}}) {
            if (valid) EXPECT_NO_THROW(Material::check_material_parameters(material, "o")) << c.nu;
            else EXPECT_THROW(Material::check_material_parameters(material, "o"), std::runtime_error) << c.nu;
        }
    }
    // Setup checks again: a material written directly never reaches the Lame formulas.
    std::vector<WorldData> objects = {make_cloth_grid(3, 0.5f, Material::StretchModel::FEM_Membrane, "bad")};
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    // Changed after build_mesh_data, so a check in an earlier step cannot have seen the value and
    // init_sim_data has to catch it.
    std::get<Material::ClothMaterial>(objects[0].physics_material).poisson_ratio = 0.5f;
    SimulationData<std::vector> sim;
    tolv::testing::LogCapture log;
    try {
        Initializer::init_sim_data(objects, mesh, sim);
        // FAIL() records the failure and returns from the test, so the catch below does not take
        // it for the expected error.
        FAIL() << "expected an input error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Poisson ratio 0.5 of 'bad' is out of range: it must lie strictly between -1 "
                                         "and 0.5.");
        // The same text has to reach the log as an error, not just the exception.
        EXPECT_TRUE(log.has(spdlog::level::err, e.what()));
    }
}

TEST_F(SimDataTest, RodSortedAfterRigidIsAnInputError) {
    WorldData rod = make_cloth_grid(2, 1.0f, Material::StretchModel::Spring, "rod");
    // The grid keeps its mesh; the changed type alone moves it behind the rigid cube in sorted
    // order. The cube then holds vertices 0 to 7 and the rod starts at 8, which breaks the rule
    // that soft vertices come first.
    rod.material_type = Material::MaterialType::Rod;
    std::vector<WorldData> objects = {rod, make_unit_cube(true)};
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    SimulationData<std::vector> sim;
    try {
        Initializer::init_sim_data(objects, mesh, sim);
        FAIL() << "expected an input error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Soft DOF 0 maps to mesh vertex 8, but the DOF layout requires the "
                                              "identity mapping (soft mesh vertices must be the first 4 global",
                                              0),
                  0u)
            << e.what();
    }
    // A rod alone is fine; its springs take the rod's bending stiffness.
    std::vector<WorldData> rods = {rod};
    // mesh and sim are reused after the failed attempt, so both steps must replace what it left
    // behind.
    build_mesh_data(rods, mesh);
    EXPECT_NO_THROW(Initializer::init_sim_data(rods, mesh, sim));
    // One cell: four sides and one diagonal.
    ASSERT_EQ(sim.stretch_spring.indices.size(), 5u);
    EXPECT_EQ(sim.stretch_spring.stiffness[0], 1e4f);
}

TEST_F(SimDataTest, TopologyErrorsThatInputReachesAreInputErrors) {
    // A spring naming one DOF twice, and a DOF with 256 neighbours (255 pass).
    SimulationData<std::vector> self;
    // Filled by hand with a DOF count and springs alone, since that is enough input for
    // init_constraint_adjacency to meet both errors.
    self.num_dofs = 4;
    self.stretch_spring.indices = {uint2(0, 1), uint2(3, 3)};
    EXPECT_THROW(Initializer::init_constraint_adjacency(self), std::runtime_error);

    for (const uint neighbours : {255u, 256u}) {
        SimulationData<std::vector> fan;
        // A fan: DOF 0 is tied to every other one, so it has as many neighbours as there are
        // springs, and the record needs one DOF more than that.
        fan.num_dofs = neighbours + 1;
        for (uint d = 1; d <= neighbours; ++d) fan.stretch_spring.indices.push_back(uint2(0, d));
        if (neighbours == 255) {
            Initializer::init_constraint_adjacency(fan);
            EXPECT_EQ(fan.vert_adj_vert_lists[0].size(), 255u);
        } else {
            EXPECT_THROW(Initializer::init_constraint_adjacency(fan), std::runtime_error);
        }
    }
}

TEST_F(SimDataTest, UploadMirrorsTheHostRecordAndRecreatesForAnotherScene) {
    using namespace nuvra::compute;
    Context ctx("");
    Device device = ctx.create_device("cpu");
    Stream stream = device.create_stream();
    MixedScene s;
    SimulationData<Buffer> dev;
    // The host record is the reference in this test: device buffers are read back and compared
    // with it.
    Initializer::upload_sim_data(device, stream, s.sim, dev);

    auto download = [&](const auto &buffer) {
        using T = typename std::decay_t<decltype(buffer)>::value_type;
        std::vector<T> out(buffer.size());
        // The copy is queued on the stream, so synchronize() has to wait for it before out is
        // returned.
        stream << buffer.copy_to(out.data()) << synchronize();
        return out;
    };
    EXPECT_EQ(dev.num_dofs, 26u);
    EXPECT_EQ(download(dev.q_rest), s.sim.q_rest);
    EXPECT_EQ(download(dev.vert_adj_verts), s.sim.vert_adj_verts);
    EXPECT_EQ(download(dev.hessian_triplet_property), s.sim.hessian_triplet_property);
    EXPECT_EQ(download(dev.stretch_spring.triplet_indices), s.sim.stretch_spring.triplet_indices);
    EXPECT_EQ(download(dev.abd_inertia.mass_matrix), s.sim.abd_inertia.mass_matrix);
    EXPECT_EQ(download(dev.body_to_mesh), s.sim.body_to_mesh);
    const auto words = download(dev.dof_property);
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i].value, s.sim.dof_property[i].value);
    // Arrays named after q follow the 26 DOFs, those named after x the 34 vertices.
    EXPECT_EQ(dev.q_tilde.size(), 26u);
    EXPECT_EQ(dev.x_direction.size(), 34u);
    EXPECT_EQ(dev.energy_per_term.size(), 10240u);
    // A group without elements gets no buffer at all, and code that uses it must test valid()
    // first.
    EXPECT_FALSE(dev.stress_tet.indices.valid());
    // This upload does not create the collision vertices, although they are present after a
    // complete solver setup.
    EXPECT_FALSE(dev.collision_verts.valid());

    // Bindings hand the energy kernels views of the group buffers.
    const Constitutions::AbdInertia abd = make_abd_inertia_binding(dev);
    EXPECT_EQ(abd.indices.size(), 2u);
    // Equal addresses show that a binding refers to the device buffer and holds no copy. A group
    // without a buffer gives an empty view below.
    EXPECT_EQ(abd.mass_matrix.data(), dev.abd_inertia.mass_matrix.data());
    EXPECT_TRUE(make_stress_tet_binding(dev).indices.empty());

    // A later setup of a cloth-only scene: buffers take the new lengths and the body
    // groups are released, so no term runs on stale bodies.
    std::vector<WorldData> cloth = {make_cloth_grid(4, 0.5f, Material::StretchModel::Spring)};
    MeshData<std::vector> mesh;
    build_mesh_data(cloth, mesh);
    SimulationData<std::vector> sim;
    Initializer::init_sim_data(cloth, mesh, sim);
    // Uploads into the same device record, which still holds the larger scene with its two bodies.
    Initializer::upload_sim_data(device, stream, sim, dev);
    EXPECT_EQ(download(dev.q_rest), sim.q_rest);
    EXPECT_EQ(download(dev.hessian_triplets).size(), sim.hessian_triplets.size());
    // The 4 by 4 grid has 16 vertices, none of them in a body.
    EXPECT_EQ(download(dev.vert_to_body), std::vector<uint>(16, 0xffffffffu));
    EXPECT_FALSE(dev.abd_inertia.indices.valid());
    EXPECT_FALSE(dev.abd_orthogonality.stiffness.valid());
    EXPECT_FALSE(dev.body_to_mesh.valid());
}

TEST_F(SimDataTest, SolverWorkArraysAreSizedPerDof) {
    using namespace nuvra::compute;
    Context ctx("");
    Device device = ctx.create_device("cpu");
    Stream stream = device.create_stream();
    // Left empty: the array sizes asserted here follow from host.num_dofs.
    MeshData<std::vector> mesh;
    struct Case {
        uint n, block_sums;
    };
    // Two sums per started block of 256 DOFs: 256 fits in one block, 257 needs two, and 1000 needs
    // four, which gives eight sums. The scratch arrays keep the same length for every case.
    for (const Case c : {Case{1, 2}, Case{256, 2}, Case{257, 4}, Case{1000, 8}}) {
        SimulationData<std::vector> host;
        SimulationData<Buffer> dev;
        host.num_dofs = c.n;
        Initializer::init_solver_work_arrays(device, stream, mesh, host, dev);
        EXPECT_EQ(host.cg_block_sums.size(), c.block_sums) << c.n;
        EXPECT_EQ(dev.cg_block_sums.size(), c.block_sums) << c.n;
        EXPECT_EQ(host.cg_reduce_scratch.size(), 10240u);
        EXPECT_EQ(dev.cg_reduce_scratch.size(), 10240u);
        for (const auto *v : {&host.cg_x, &host.cg_b, &host.cg_work0, &host.cg_work1, &host.cg_work2, &host.cg_work3})
            EXPECT_EQ(*v, std::vector<float3>(c.n, float3(0.0f)));
        // Matrices start as the identity and not as zero, unlike the vectors above.
        EXPECT_EQ(host.hessian_diag, std::vector<float3x3>(c.n, float3x3::identity()));
        EXPECT_EQ(host.cg_precond, std::vector<float3x3>(c.n, float3x3::identity()));
        EXPECT_EQ(host.dof_locks, std::vector<uint>(c.n, 0u));
        for (const auto *b : {&dev.cg_x, &dev.cg_b, &dev.cg_work0, &dev.cg_work1, &dev.cg_work2, &dev.cg_work3})
            EXPECT_EQ(b->size(), c.n);
        EXPECT_EQ(dev.hessian_diag.size(), c.n);
        EXPECT_EQ(dev.cg_precond.size(), c.n);
        // The locks exist on the host alone.
        EXPECT_TRUE(dev.dof_locks.empty());

        // Existing entries keep their values; device buffers are made anew.
        host.hessian_diag[0] = float3x3::identity() * 5.0f;
        host.cg_x[0] = float3(7.0f);
        // Kept just to compare addresses; after the next call it may no longer point to live
        // memory.
        const float3 *old = dev.cg_x.data();
        host.num_dofs = c.n + 1;
        Initializer::init_solver_work_arrays(device, stream, mesh, host, dev);
        EXPECT_EQ(host.hessian_diag[0], float3x3::identity() * 5.0f);
        // The one added entry, at index c.n, starts with the default value.
        EXPECT_EQ(host.hessian_diag[c.n], float3x3::identity());
        EXPECT_EQ(host.cg_x[0], float3(7.0f));
        EXPECT_EQ(dev.cg_x.size(), c.n + 1);
        EXPECT_NE(dev.cg_x.data(), old);
    }
}

TEST_F(SimDataTest, PinnedPointTables) {
    WorldData cloth = make_cloth_grid(3, 0.5f, Material::StretchModel::FEM_Membrane, "cloth");
    cloth.translation = float3(0.0f, 2.0f, 0.0f);
    cloth.rotation = float3(0.5f, 0.0f, 0.25f);
    cloth.select_fixed_points_by_indices({3, 0, 3}, 1e6f, {});  // 3 listed twice
    WorldData free_cloth = make_cloth_grid(2, 1.0f, Material::StretchModel::FEM_Membrane, "free");
    WorldData body = make_unit_cube(true, "body");
    body.set_scale(float3(2.0f));
    body.translation = float3(1.0f, 2.0f, 3.0f);
    body.rotation = float3(0.1f, 0.2f, 0.3f);
    body.select_fixed_points_by_indices({5, 1, 2}, 3e4f, {});
    std::vector<WorldData> objects = {cloth, free_cloth, body};
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    SimulationData<std::vector> sim;
    Initializer::init_sim_data(objects, mesh, sim);

    std::unordered_map<uint, uint> vertex_slots, body_slots;
    std::vector<PinnedVertexTarget> vertex_targets;
    std::vector<PinnedBodyTarget> body_targets;
    // The tables refer to the four containers declared above, so results appear there directly and
    // earlier content is still present on the next call.
    Initializer::PinnedPointTables tables{vertex_slots, body_slots, vertex_targets, body_targets};
    for (int round = 0; round < 2; ++round) {  // a second setup rebuilds, never appends
        Initializer::init_pinned_points(objects, mesh, sim, tables);
        // One record per listed point, repeats included: three here, while the slot map below has
        // two keys.
        ASSERT_EQ(vertex_targets.size(), 3u);
        EXPECT_EQ(vertex_targets[0].vid, 3u);
        EXPECT_EQ(vertex_targets[1].vid, 0u);
        EXPECT_EQ(vertex_targets[2].vid, 3u);
        for (const PinnedVertexTarget &t : vertex_targets) EXPECT_EQ(t.target, mesh.sa_rest_x[t.vid]);
        EXPECT_EQ(vertex_slots.size(), 2u);
        EXPECT_EQ(vertex_slots.at(3), 2u);  // the repeated index maps to its last record
        EXPECT_EQ(vertex_slots.at(0), 1u);
        // Three fixed points on a body still give one target, because the body is held as a whole.
        ASSERT_EQ(body_targets.size(), 1u);
        EXPECT_EQ(body_slots.size(), 1u);
        // The value is the place in body_targets, just as vertex_slots gives the place in
        // vertex_targets.
        EXPECT_EQ(body_slots.at(2), 0u);
        EXPECT_EQ(body_targets[0].dof_start, 13u);  // 9 + 4 soft vertices before the body
        EXPECT_EQ(body_targets[0].translation, float3(1.0f, 2.0f, 3.0f));
        EXPECT_EQ(body_targets[0].rotation, float3(0.1f, 0.2f, 0.3f));
        // The object is scaled by 2, but its local rest positions already contain that, so a scale
        // of 2 here would apply it twice.
        EXPECT_EQ(body_targets[0].scale, float3(1.0f));
    }
    EXPECT_EQ(Initializer::get_rest_position(objects[0], 4), mesh.sa_rest_x[4]);
    // The grid has vertices 0 to 8, so 9 is the first index that must be refused.
    EXPECT_THROW(Initializer::get_rest_position(objects[0], 9), std::runtime_error);

    // Without fixed points both tables end empty.
    std::vector<WorldData> none = {free_cloth};
    build_mesh_data(none, mesh);
    Initializer::init_sim_data(none, mesh, sim);
    // The tables still hold the earlier scene's points, so this call has to clear them even though
    // it has none to add.
    Initializer::init_pinned_points(none, mesh, sim, tables);
    EXPECT_TRUE(vertex_targets.empty() && body_targets.empty() && vertex_slots.empty() && body_slots.empty());
}

TEST_F(SimDataTest, ElementSelectionByModelAndFixedVertices) {
    struct Case {
        const char *what;
        Material::StretchModel stretch;
        Material::BendingModel bending;
        std::vector<uint32_t> fixed;
        // Expected element counts after selection.
        size_t springs, faces, stencils;
    };
    using SM = Material::StretchModel;
    using BM = Material::BendingModel;
    std::vector<uint32_t> all(9);
    for (uint32_t i = 0; i < 9; ++i) all[i] = i;
    // An element is dropped once all of its vertices are fixed. In the membrane case, vertices 0,
    // 1 and 3 form one whole triangle, which leaves 7 of 8 faces, but a hinge stencil needs four
    // vertices, so all 8 stay.
    const Case cases[] = {
        {"free springs", SM::Spring, BM::DihedralAngle, {}, 16, 0, 8},
        // Spring (0, 1) has both ends fixed; (1, 2) and (0, 3) keep one free end.
        {"two fixed", SM::Spring, BM::DihedralAngle, {0, 1}, 15, 0, 8},
        {"all fixed", SM::Spring, BM::DihedralAngle, all, 0, 0, 0},
        {"membrane", SM::FEM_Membrane, BM::QuadraticBending, {0, 1, 3}, 0, 7, 8},
        {"empty models", SM::Empty, BM::Empty, {}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        WorldData w = make_cloth_grid(3, 0.5f, c.stretch);
        std::get<Material::ClothMaterial>(w.physics_material).bending_model = c.bending;
        w.select_fixed_points_by_indices(c.fixed, 1e6f, {});
        std::vector<WorldData> objects = {w};
        MeshData<std::vector> mesh;
        build_mesh_data(objects, mesh);
        SimulationData<std::vector> sim;
        Initializer::init_sim_data(objects, mesh, sim);
        EXPECT_EQ(sim.stretch_spring.indices.size(), c.springs) << c.what;
        EXPECT_EQ(sim.stretch_face.indices.size(), c.faces) << c.what;
        EXPECT_EQ(sim.bending_edge.indices.size(), c.stencils) << c.what;
        // Fixed vertices stay soft DOFs with the fixed flag and keep their inertia element.
        EXPECT_EQ(sim.soft_inertia.indices.size(), 9u) << c.what;
        for (uint32_t v : c.fixed) EXPECT_EQ(sim.dof_is_fixed[v], 1u) << c.what;
        // The count alone would not show which springs were dropped; this confirms that each one
        // left has a free end.
        for (size_t i = 0; i < sim.stretch_spring.indices.size(); ++i) {
            const uint2 e = sim.stretch_spring.indices[i];
            EXPECT_FALSE(mesh.sa_is_fixed[e.x] && mesh.sa_is_fixed[e.y]) << c.what;
        }
    }

    // A wing that lies on its hinge line is skipped and counted once.
    WorldData flat;
    flat.name = "sliver";
    // Vertex 3 lies on the line through 0 and 1, so the second triangle has no area and its wing
    // gives no usable angle.
    flat.load_mesh_from_arrays({{0, 0, 0}, {1, 0, 0}, {0.5f, 0, 1}, {2, 0, 0}}, {{0, 2, 1}, {0, 1, 3}});
    flat.physics_material = Material::ClothMaterial{};
    std::vector<WorldData> objects = {flat};
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    // The mesh step still counts this hinge; it is init_sim_data that drops it, which is why the
    // log below reports 0 kept out of 1.
    ASSERT_EQ(mesh.num_dihedral_edges, 1u);
    SimulationData<std::vector> sim;
    tolv::testing::LogCapture log;
    Initializer::init_sim_data(objects, mesh, sim);
    EXPECT_TRUE(sim.bending_edge.indices.empty());
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "Skipped 1 invalid dihedral edge(s) with repeated vertices or degenerate geometry."));
    EXPECT_TRUE(log.has(spdlog::level::info, "      num Bending Edge   = 0 (<1)"));
}
