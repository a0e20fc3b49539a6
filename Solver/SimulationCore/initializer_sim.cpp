/*
 * Turns the registered objects and their merged mesh data into the simulation's host arrays, then
 * mirrors those arrays on the compute device. Setup runs in a fixed order: the input is checked,
 * energy elements are selected, degrees of freedom are laid out with soft vertices first and four
 * per affine body after them, rest data is computed for each element group, and the adjacency and
 * Hessian layouts are built from the result. Upload then either copies the host arrays or, in the
 * shared form, places device buffers over them. The per-group arrays run parallel to the index
 * lists chosen at the start, so entry i of every array in a group describes the same element. The
 * last functions free lists needed only during setup and allocate the solver's work arrays.
 */
#include "Solver/SimulationCore/initializer_sim.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <variant>

#include "Solver/Energies/bending_element.h"
#include "Solver/SimulationCore/initializer_sim_detail.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv::Initializer {

using detail::input_error;
using detail::select_indices;
using Material::MaterialType;

namespace {

// Vertex types are stored as plain uint in sa_vert_mesh_type, so the enum value is converted once
// for those comparisons.
constexpr uint kRigidType = uint(MaterialType::Rigid);
// Lower bound for spring rest lengths, which are used as a divisor in check_element_data.
constexpr float kMinSpringRestLength = 1e-6f;
constexpr float kMinMassMatrixDiagonal = 1.1920929e-7f;  // 2^-23

using Host = SimulationData<std::vector>;
using Mesh = MeshData<std::vector>;

// Lame parameters in double from float parameters; the product nu E is formed in float.
struct Lame {
    // mu is the shear modulus and lambda the first Lame parameter. Both stay in double until the
    // caller has multiplied in a thickness, so rounding to float happens once, at the end.
    double mu = 0.0, lambda = 0.0;
};
// Uses mu = E / (2 (1 + nu)) and lambda = nu E / ((1 + nu)(1 - 2 nu)). With E = 1000 and nu =
// 0.25, mu is 1000 / 2.5 = 400 and lambda is 250 / (1.25 * 0.5) = 400. As nu nears 0.5 the divisor
// of lambda goes to zero and lambda grows without bound.
Lame lame_parameters(float youngs_modulus, float poisson_ratio) {
    const double e = youngs_modulus, nu = poisson_ratio;
    const float nu_e = poisson_ratio * youngs_modulus;
    return {e / (2.0 * (1.0 + nu)), double(nu_e) / ((1.0 + nu) * (1.0 - 2.0 * nu))};
}


// Sizes the element list and the per-element data of one group; new matrices are identity.
template <typename T> void size_array(std::vector<T> &v, size_t n) { v.assign(n, T{}); }
// For these three matrix types the plain overload is preferred over the template, which would
// otherwise fill the vector with value-initialized matrices.
void size_array(std::vector<float2x2> &v, size_t n) { v.assign(n, float2x2::identity()); }
void size_array(std::vector<float3x3> &v, size_t n) { v.assign(n, float3x3::identity()); }
void size_array(std::vector<float4x4> &v, size_t n) { v.assign(n, float4x4::identity()); }

// Every input the setup cannot turn into finite simulation data is rejected up front.
void check_objects(const std::vector<WorldData> &objects, const Mesh &mesh) {
    // Object m and mesh m must be the same thing: the rest of the setup indexes objects with mesh
    // ids and the prefix arrays with object numbers.
    if (objects.size() != mesh.num_meshes)
        nuvra::log_fatal("init_sim_data: {} objects but the mesh data holds {} meshes", objects.size(),
                         mesh.num_meshes);
    // The setup below indexes these arrays without bounds checks, so their sizes are compared with
    // the counts first. The prefix arrays need one entry more than there are objects, because the
    // range of mesh m runs from prefix[m] up to, but not including, prefix[m + 1].
    const size_t V = mesh.num_verts;
    if (mesh.sa_rest_x.size() != V || mesh.sa_is_fixed.size() != V || mesh.sa_vert_mesh_type.size() != V ||
        mesh.sa_vert_mesh_id.size() != V || mesh.sa_vert_mass.size() != V || mesh.sa_fixed_stiffness.size() != V ||
        mesh.sa_scaled_model_x.size() != V || mesh.sa_rest_v.size() != V || mesh.vert_prefix.size() != objects.size() + 1 ||
        mesh.face_prefix.size() != objects.size() + 1 || mesh.tet_prefix.size() != objects.size() + 1 ||
        mesh.sa_edges.size() != mesh.num_edges || mesh.sa_edge_mesh_id.size() != mesh.num_edges ||
        mesh.sa_faces.size() != mesh.num_faces || mesh.sa_face_mesh_id.size() != mesh.num_faces ||
        mesh.sa_dihedral_edges.size() != mesh.num_dihedral_edges ||
        mesh.sa_dihedral_edge_mesh_id.size() != mesh.num_dihedral_edges || mesh.sa_tets.size() != mesh.num_tets ||
        mesh.sa_tet_mesh_id.size() != mesh.num_tets || mesh.sa_mesh_translation.size() != objects.size() ||
        mesh.sa_mesh_rotation.size() != objects.size() || mesh.sa_mesh_volume.size() != objects.size())
        nuvra::log_fatal("init_sim_data: the mesh data arrays do not match its counts");
    for (const WorldData &o : objects) Material::check_material_parameters(o.physics_material, o.name);
    for (uint v = 0; v < V; ++v)
        if (!within_input_range(mesh.sa_rest_x[v])) {
            // The message gives the vertex number within its own object: with a vertex prefix of
            // 100, global vertex 107 is reported as vertex 7.
            const WorldData &o = objects[mesh.sa_vert_mesh_id[v]];
            input_error("Object '{}' (registration id {}): vertex {} rests at {}, beyond the {:g} the solver takes in "
                        "each coordinate; scale or move the object",
                        o.name, o.registration_id, v - mesh.vert_prefix[mesh.sa_vert_mesh_id[v]], mesh.sa_rest_x[v],
                        kMaxInputMagnitude);
        }
}

}  // namespace

// Tells whether a hinge has four distinct vertices, a shared edge of usable length and two wings
// with area. The bending setup relies on this, since it divides by the edge length and by the
// cross products of both triangles.
bool is_valid_dihedral_element(const uint4 &ids, const std::vector<float3> &positions) {
    for (uint i = 0; i < 4; ++i)
        for (uint j = i + 1; j < 4; ++j)
            if (ids[i] == ids[j]) return false;
    // The indices are tested before any position is read, so a stencil with an out-of-range index
    // is rejected instead of reading past the array.
    for (uint i = 0; i < 4; ++i)
        if (ids[i] >= positions.size()) return false;
    const float3 x0 = positions[ids[0]], x1 = positions[ids[1]], x2 = positions[ids[2]], x3 = positions[ids[3]];
    // The thresholds apply to squared lengths: 1e-12 means an edge of at least 1e-6, and 1e-20
    // means a cross product of at least 1e-10, which is a triangle area of 5e-11.
    const float3 e = x1 - x0;
    // Written so that a NaN fails every test.
    if (!(dot(e, e) >= 1e-12f)) return false;
    const float3 na = cross(e, x2 - x0), nb = cross(x3 - x0, e);
    return dot(na, na) >= 1e-20f && dot(nb, nb) >= 1e-20f;
}

// Same index and area rules as for a wing of a hinge. A right triangle with legs of 1e-4 has a
// cross product of 1e-8, squared 1e-16, and passes; with legs of 1e-6 the square is 1e-24 and it
// fails. The stretch setup divides by lengths that vanish for a triangle without area.
bool is_valid_stretch_face(const uint3 &ids, const std::vector<float3> &positions) {
    if (ids.x == ids.y || ids.y == ids.z || ids.x == ids.z) return false;
    if (ids.x >= positions.size() || ids.y >= positions.size() || ids.z >= positions.size()) return false;
    const float3 n = cross(positions[ids.y] - positions[ids.x], positions[ids.z] - positions[ids.x]);
    // Written so that a NaN fails the test.
    return dot(n, n) >= 1e-20f;
}

float bending_rest_angle(const float3 &x0, const float3 &x1, const float3 &x2, const float3 &x3) {
    // The angle the bending term measures, so that a rest pose folded flat starts at rest.
    return bending_angle(x0, x1, x2, x3);
}

// Builds the rank-one matrix (3 / (a1 + a2)) k k^T, where k weights the four hinge vertices. The
// weights sum to zero, so moving the whole hinge costs nothing. Both triangles must have area,
// because the cotangents and the scale divide by it; init_dof_layout passes only stencils that
// is_valid_dihedral_element accepted.
float4x4 bending_quadratic_form(const float3 &x0, const float3 &x1, const float3 &x2, const float3 &x3) {
    // Cotangent weights of the hinge x0-x1 with wings x2 and x3.
    auto cot = [](const float3 &a, const float3 &b) { return dot(a, b) / length(cross(a, b)); };
    const float3 e0 = x1 - x0, e1 = x2 - x0, e2 = x3 - x0, e3 = x2 - x1, e4 = x3 - x1;
    // c01 and c02 are the cotangents at x0 in the triangles of x2 and x3, and c03 and c04 those at
    // x1. The edge is negated for the latter two so that both vectors leave x1.
    const float c01 = cot(e0, e1), c02 = cot(e0, e2), c03 = cot(-e0, e3), c04 = cot(-e0, e4);
    // Take x0 = (0,0,0), x1 = (1,0,0), x2 = (0,1,0) and x3 = (0,-1,0). The angles at x0 are right,
    // so c01 = c02 = 0; those at x1 are 45 degrees, so c03 = c04 = 1. That gives k = (2, 0, -1,
    // -1), and the weighted sum of the positions is zero, as it is for a flat hinge. Each area is
    // 0.5, so scale is 3 and q[0][0] is 12.
    const float4 k(c03 + c04, c01 + c02, -c01 - c03, -c02 - c04);
    const float a1 = 0.5f * length(cross(x1 - x0, x2 - x0));
    const float a2 = 0.5f * length(cross(x1 - x0, x3 - x0));
    const float scale = 3.0f / (a1 + a2);
    float4x4 q;
    for (uint c = 0; c < 4; ++c)
        for (uint r = 0; r < 4; ++r) q[c][r] = scale * k[r] * k[c];
    return q;
}

// Computes the 4x4 moments of mass over (1, X), with X in the body frame: entry 00 is the mass,
// the rest of row and column 0 the first moments, and the lower 3x3 block the second moments.
// Shells and bodies with tetrahedra sum their vertex masses; other bodies are integrated over the
// volume their triangles enclose. That second path needs a rigid material, since std::get throws
// for any other.
float4x4 affine_body_mass_matrix(const WorldData &object, const Mesh &mesh, const std::vector<float3> &x_local_rest,
                                 uint m) {
    const bool shell = std::visit([](const auto &mat) { return mat.is_shell; }, object.physics_material);
    const bool has_tets = mesh.tet_prefix[m + 1] != mesh.tet_prefix[m];
    // Sums are kept in double, since many small contributions, some of opposite sign, are added
    // before the result is narrowed to float.
    double M[4][4] = {};
    if (shell || has_tets) {
        // Lumped: the vertex masses at their body-frame positions.
        for (uint v = mesh.vert_prefix[m]; v < mesh.vert_prefix[m + 1]; ++v) {
            const float3 X = x_local_rest[v];
            const double xb[4] = {1.0, X.x, X.y, X.z};
            for (uint j = 0; j < 4; ++j)
                for (uint k = 0; k < 4; ++k) M[j][k] += double(mesh.sa_vert_mass[v]) * xb[j] * xb[k];
        }
    } else {
        // Exact moments of the solid bounded by the triangles: each triangle spans a
        // tetrahedron with the frame origin, signed by its orientation.
        double vol = 0.0, first[3] = {}, second[3][3] = {};
        // The signed tetrahedra add up to the enclosed solid only if the triangles form a closed
        // surface with one consistent orientation; the parts lying outside the body then cancel
        // between triangles.
        for (uint f = mesh.face_prefix[m]; f < mesh.face_prefix[m + 1]; ++f) {
            const uint3 t = mesh.sa_faces[f];
            const float3 fa = x_local_rest[t.x], fb = x_local_rest[t.y], fc = x_local_rest[t.z];
            const double a[3] = {fa.x, fa.y, fa.z}, b[3] = {fb.x, fb.y, fb.z}, c[3] = {fc.x, fc.y, fc.z};
            // Six times the signed volume of the tetrahedron (origin, a, b, c). For a, b, c equal
            // to the three unit vectors det is 1, so the volume is 1/6, each first moment 1/24,
            // the second moment xx is (1 + 1) / 120 = 1/60, and xy is (0 + 1) / 120 = 1/120.
            const double det = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                               a[2] * (b[0] * c[1] - b[1] * c[0]);
            vol += det / 6.0;
            for (uint i = 0; i < 3; ++i) {
                const double si = a[i] + b[i] + c[i];
                first[i] += det / 24.0 * si;
                for (uint j = 0; j < 3; ++j) {
                    const double sj = a[j] + b[j] + c[j];
                    second[i][j] += det / 120.0 * (a[i] * a[j] + b[i] * b[j] + c[i] * c[j] + si * sj);
                }
            }
        }
        // A body given by its mass spreads that mass over its volume, as its body mass does;
        // otherwise it has the material's density.
        const auto &rigid = std::get<Material::RigidMaterial>(object.physics_material);
        // A mass of exactly zero selects the density. With a given mass, rho * vol returns that
        // mass whatever the sign of the volume. A zero volume then gives non-finite moments, which
        // check_element_data rejects.
        const double rho = rigid.mass != 0.0f ? double(rigid.mass) / vol : double(rigid.density);
        M[0][0] = rho * vol;
        for (uint i = 0; i < 3; ++i) {
            M[0][i + 1] = M[i + 1][0] = rho * first[i];
            for (uint j = 0; j < 3; ++j) M[i + 1][j + 1] = rho * second[i][j];
        }
    }
    float4x4 out;
    for (uint c = 0; c < 4; ++c)
        for (uint r = 0; r < 4; ++r) out[c][r] = float(M[r][c]);
    // A body whose points all have z = 0 has no second moment along z, so its last diagonal entry
    // would be zero; the floor keeps every diagonal entry positive. A NaN fails the comparison and
    // passes through to the later check.
    for (uint i = 0; i < 4; ++i)
        if (out[i][i] < kMinMassMatrixDiagonal) out[i][i] = kMinMassMatrixDiagonal;
    return out;
}

// Size of element i of the bending group: stiffness times weight times the Frobenius norm of its
// quadratic form. For the form 3 k k^T with k = (2, 0, -1, -1) the norm is 3 * 6 = 18.
// check_element_data compares the result with the limit, and the double arithmetic keeps the
// squares from overflowing float.
double bending_coefficient(const SimulationData<std::vector> &sim, size_t i) {
    const float4x4 &q = sim.bending_edge.quadratic_form[i];
    double n = 0.0;
    for (uint c = 0; c < 4; ++c)
        for (uint r = 0; r < 4; ++r) n += double(q[c][r]) * double(q[c][r]);
    return double(sim.bending_edge.stiffness[i]) * double(sim.bending_edge.weight[i]) * std::sqrt(n);
}

// Multiplies both stiffnesses, taken as absolute values, by the rest area and the squared norm of
// the inverse rest shape. For a right triangle with two legs L the area is L^2 / 2 and the squared
// norm 2 / L^2, so the result is |k.x| + |k.y| at any size; only thin triangles raise it.
double stretch_face_coefficient(const SimulationData<std::vector> &sim, size_t i) {
    const float2 k = sim.stretch_face.stiffness[i];
    const float2x2 &a = sim.stretch_face.inv_rest_shape[i];
    double n = 0.0;
    for (uint c = 0; c < 2; ++c)
        for (uint r = 0; r < 2; ++r) n += double(a[c][r]) * double(a[c][r]);
    return (std::abs(double(k.x)) + std::abs(double(k.y))) * double(sim.stretch_face.rest_area[i]) * n;
}

namespace {

// Declared ahead because init_dof_layout calls it as its last step.
void check_element_data(const std::vector<WorldData> &objects, const Mesh &mesh, const Host &sim,
                        const std::vector<uint> &springs, const std::vector<uint> &faces,
                        const std::vector<uint> &stencils, const std::vector<uint> &bodies);

// Element lists, DOF layout and rest state.
void init_dof_layout(const std::vector<WorldData> &objects, const Mesh &mesh, Host &sim) {
    using namespace Material;
    auto fixed = [&](uint v) { return mesh.sa_is_fixed[v] != 0; };

    // Springs come from cloth and rods set to the spring model. An edge with both ends fixed is
    // dropped, while one free end is enough to keep it. The lists built here hold global mesh
    // indices, and their order defines the element numbering of each group.
    const std::vector<uint> springs = select_indices(mesh.num_edges, [&](uint e) {
        const uint2 ed = mesh.sa_edges[e];
        const MaterialVariant &mat = objects[mesh.sa_edge_mesh_id[e]].physics_material;
        bool spring_model = false;
        if (const auto *c = std::get_if<ClothMaterial>(&mat)) spring_model = c->stretch_model == StretchModel::Spring;
        else if (const auto *r = std::get_if<RodMaterial>(&mat)) spring_model = r->model == RodModel::Spring;
        return spring_model && !(fixed(ed.x) && fixed(ed.y));
    });
    auto membrane_face = [&](uint f) {
        const auto *c = std::get_if<ClothMaterial>(&objects[mesh.sa_face_mesh_id[f]].physics_material);
        return c && c->stretch_model == StretchModel::FEM_Membrane;
    };
    const std::vector<uint> faces = select_indices(mesh.num_faces, [&](uint f) {
        const uint3 t = mesh.sa_faces[f];
        return membrane_face(f) && !(fixed(t.x) && fixed(t.y) && fixed(t.z)) &&
               is_valid_stretch_face(t, mesh.sa_rest_x);
    });
    // A triangle without area has no rest shape to stretch from: it is left out of the
    // stretch term once here, not flagged at every evaluation.
    const uint invalid_faces = parallel_count_if(
        0, mesh.num_faces, [&](uint f) { return membrane_face(f) && !is_valid_stretch_face(mesh.sa_faces[f], mesh.sa_rest_x); },
        0, 256);
    if (invalid_faces > 0)
        nuvra::log_warn("Skipped {} degenerate triangle(s) with repeated vertices or zero rest area in the stretch term.",
                        invalid_faces);
    // Only cloth bends here, and the geometry test comes with the selection, so the rest data
    // below can divide by edge lengths and areas of the kept stencils.
    const std::vector<uint> stencils = select_indices(mesh.num_dihedral_edges, [&](uint d) {
        const uint4 s = mesh.sa_dihedral_edges[d];
        const auto *c = std::get_if<ClothMaterial>(&objects[mesh.sa_dihedral_edge_mesh_id[d]].physics_material);
        return c && c->bending_model != BendingModel::Empty &&
               !(fixed(s.x) && fixed(s.y) && fixed(s.z) && fixed(s.w)) &&
               is_valid_dihedral_element(s, mesh.sa_rest_x);
    });
    // Counted over every dihedral edge regardless of material or fixed vertices, so this number is
    // not the difference between the total and the selected stencils.
    const uint invalid_stencils = parallel_count_if(
        0, mesh.num_dihedral_edges,
        [&](uint d) { return !is_valid_dihedral_element(mesh.sa_dihedral_edges[d], mesh.sa_rest_x); }, 0, 256);
    if (invalid_stencils > 0)
        nuvra::log_warn("Skipped {} invalid dihedral edge(s) with repeated vertices or degenerate geometry.",
                        invalid_stencils);
    const std::vector<uint> tets = select_indices(mesh.num_tets, [&](uint t) {
        const uint4 s = mesh.sa_tets[t];
        return material_kind(objects[mesh.sa_tet_mesh_id[t]].physics_material) == MaterialType::Tetrahedral &&
               !(fixed(s.x) && fixed(s.y) && fixed(s.z) && fixed(s.w));
    });
    // Position b in this list is the body number used from here on, and the stored value is its
    // mesh. body_to_mesh keeps the mapping.
    const std::vector<uint> bodies = select_indices(
        mesh.num_meshes, [&](uint m) { return material_kind(objects[m].physics_material) == MaterialType::Rigid; });
    const std::vector<uint> soft =
        select_indices(mesh.num_verts, [&](uint v) { return mesh.sa_vert_mesh_type[v] != kRigidType; });

    const uint S = uint(soft.size()), B = uint(bodies.size());
    // Later loops use i as soft DOF and as mesh vertex at once. If vertices 0 to 9 were rigid and
    // 10 to 14 soft, soft[0] would be 10 and the states of different vertices would be mixed, so
    // such a scene is refused here.
    for (uint i = 0; i < S; ++i)
        if (soft[i] != i)
            input_error("Soft DOF {} maps to mesh vertex {}, but the DOF layout requires the identity mapping (soft "
                        "mesh vertices must be the first {} global vertices). Materials sorting after Rigid (e.g. "
                        "Rod) cannot be mixed with Rigid bodies in one scene.",
                        i, soft[i], S);
    // Each body's vertices must all be rigid vertices, and no other vertex may be.
    uint rigid_vertices = 0;
    for (const uint m : bodies)
        for (uint v = mesh.vert_prefix[m]; v < mesh.vert_prefix[m + 1]; ++v) {
            if (mesh.sa_vert_mesh_type[v] != kRigidType)
                nuvra::log_fatal("Vertex {} of rigid mesh {} is not of the rigid simulation type", v, m);
            ++rigid_vertices;
        }
    // The loop above has shown that each vertex of a rigid mesh has the rigid type. A larger
    // number of non-soft vertices therefore means that some rigid-type vertex belongs to a mesh
    // without a rigid material.
    if (rigid_vertices != mesh.num_verts - S)
        nuvra::log_fatal("{} rigid vertices, but {} vertices belong to rigid materials", mesh.num_verts - S,
                         rigid_vertices);

    // Each soft vertex is one float3 DOF and each body takes four in a row: its translation, then
    // its three matrix columns. With S = 100 and B = 2 there are 108, and body 1 starts at 104.
    const uint D = S + 4 * B, V = mesh.num_verts;
    nuvra::log_info("Initialized energy element counts:");
    nuvra::log_info("      num Stretch Spring = {} (<{})", springs.size(), mesh.num_edges);
    nuvra::log_info("      num Stretch Face   = {} (<{})", faces.size(), mesh.num_faces);
    nuvra::log_info("      num Bending Edge   = {} (<{})", stencils.size(), mesh.num_dihedral_edges);
    nuvra::log_info("      num Stress Tet     = {} (<{})", tets.size(), mesh.num_tets);
    nuvra::log_info("      num Affine Body    = {} (<{})", B, mesh.num_meshes);
    nuvra::log_info("      Total DOF   = {}, NumVertSoft = {}, NumAffineBodies = {}", D, S, B);
    nuvra::log_info("      Total Verts = {}, NumVertSoft = {}, NumVertRigid    = {}", V, S, V - S);

    sim.num_verts = V;
    sim.num_verts_soft = S;
    sim.num_verts_rigid = V - S;
    sim.num_affine_bodies = B;
    sim.num_dofs = D;
    sim.dof_count.assign(1, D);

    for (auto *a : {&sim.q_rest, &sim.q_v_rest, &sim.q_iter, &sim.q_v_iter, &sim.q_iter_start, &sim.q_step_start,
                    &sim.q_tilde, &sim.q_direction, &sim.q, &sim.q_v})
        a->assign(D, float3(0.0f));
    sim.dof_is_fixed.assign(D, 0u);
    sim.dof_property.assign(D, DofProperty{0});
    for (auto *a : {&sim.x_local_rest, &sim.x_rest, &sim.v_rest, &sim.x_iter, &sim.x_direction, &sim.v_iter,
                    &sim.x_step_start, &sim.x_iter_start, &sim.x, &sim.v})
        a->assign(V, float3(0.0f));
    sim.ground_friction_carry.assign(V, float4(0.0f));
    sim.vert_to_dof.assign(V, VertexToDofMap{0});
    sim.vert_property.assign(V, VertexProperty{0});
    // The value 0xffffffff marks a vertex that belongs to no body. Soft vertices keep it; those of
    // rigid meshes are overwritten below.
    sim.vert_to_body.assign(V, 0xffffffffu);

    parallel_for(0, S, 256, [&](uint i) {
        sim.q_rest[i] = mesh.sa_rest_x[soft[i]];
        sim.q_v_rest[i] = mesh.sa_rest_v[soft[i]];
    });
    for (uint b = 0; b < B; ++b) {
        const uint m = bodies[b];
        // The scale is one because x_local_rest is filled from positions that already include it.
        // Column 3 is then the translation and columns 0 to 2 are the pure rotation, stored in
        // that order from S + 4 * b.
        const float4x4 M = make_object_transform(mesh.sa_mesh_translation[m], mesh.sa_mesh_rotation[m], float3(1.0f));
        sim.q_rest[S + 4 * b] = M[3].xyz();
        for (uint k = 0; k < 3; ++k) sim.q_rest[S + 4 * b + 1 + k] = M[k].xyz();
    }
    parallel_for(0, V, 256, [&](uint v) {
        sim.x_rest[v] = mesh.sa_rest_x[v];
        sim.v_rest[v] = mesh.sa_rest_v[v];
        sim.x_local_rest[v] = mesh.sa_scaled_model_x[v];
    });
    parallel_for(0, S, 256, [&](uint i) {
        const bool f = fixed(i);
        sim.vert_property[i] = VertexProperty::make(f, false, mesh.sa_vert_mesh_id[i]);
        sim.vert_to_dof[i] = VertexToDofMap::soft(i);
        sim.dof_property[i] = DofProperty::make(f, false, 0);
        sim.dof_is_fixed[i] = f ? 1u : 0u;
    });
    for (uint b = 0; b < B; ++b) {
        const uint m = bodies[b], d = S + 4 * b;
        bool body_fixed = false;
        // One fixed vertex fixes the whole body. The search needs its own pass, because the flag
        // is written to every vertex of the body, including those that come before the fixed one.
        for (uint v = mesh.vert_prefix[m]; v < mesh.vert_prefix[m + 1]; ++v) body_fixed = body_fixed || fixed(v);
        for (uint v = mesh.vert_prefix[m]; v < mesh.vert_prefix[m + 1]; ++v) {
            sim.vert_property[v] = VertexProperty::make(body_fixed, true, m);
            sim.vert_to_dof[v] = VertexToDofMap::affine(d);
            sim.vert_to_body[v] = b;
        }
        // All four DOFs of a body share the flag, and k records which of the four each one is.
        for (uint k = 0; k < 4; ++k) {
            sim.dof_is_fixed[d + k] = body_fixed ? 1u : 0u;
            sim.dof_property[d + k] = DofProperty::make(body_fixed, true, k);
        }
    }
    sim.energy_per_term.assign(kEnergyPerTermLength, 0.0f);

    // ---- Rest data, group by group -------------------------------------------------------
    const std::vector<float3> &X = mesh.sa_rest_x;

    auto &sp = sim.stretch_spring;
    const uint ns = uint(springs.size());
    size_array(sp.indices, ns), size_array(sp.rest_length, ns), size_array(sp.stiffness, ns);
    parallel_for(0, ns, 256, [&](uint i) {
        const uint e = springs[i];
        const uint2 ed = mesh.sa_edges[e];
        sp.indices[i] = ed;
        float len = length(X[ed.x] - X[ed.y]);
        // Coincident end points would give a zero length and a division by zero in the stiffness
        // check; the floor keeps the quotient defined.
        if (len < kMinSpringRestLength) len = kMinSpringRestLength;  // a NaN length stays NaN
        sp.rest_length[i] = len;
        const MaterialVariant &mat = objects[mesh.sa_edge_mesh_id[e]].physics_material;
        // The selection admits only cloth and rods, so a material that is not cloth must be a rod
        // and the std::get below cannot throw.
        if (const auto *c = std::get_if<ClothMaterial>(&mat)) {
            const Lame l = lame_parameters(c->youngs_modulus, c->poisson_ratio);
            // Shear modulus times thickness: mu = 400 with a thickness of 0.001 gives a stiffness
            // of 0.4.
            sp.stiffness[i] = float(double(c->thickness) * l.mu);
        } else {
            // Rods carry no stretch modulus: their springs use the rod's bending stiffness.
            sp.stiffness[i] = std::get<RodMaterial>(mat).bending_stiffness;
        }
    });

    auto &sf = sim.stretch_face;
    const uint nf = uint(faces.size());
    size_array(sf.indices, nf), size_array(sf.rest_area, nf), size_array(sf.stiffness, nf),
        size_array(sf.inv_rest_shape, nf);
    parallel_for(0, nf, 256, [&](uint i) {
        const uint f = faces[i];
        const uint3 t = mesh.sa_faces[f];
        sf.indices[i] = t;
        const auto &c = std::get<ClothMaterial>(objects[mesh.sa_face_mesh_id[f]].physics_material);
        const Lame l = lame_parameters(c.youngs_modulus, c.poisson_ratio);
        // The components are thickness times mu and thickness times lambda, in that order.
        sf.stiffness[i] = float2(float(double(c.thickness) * l.mu), float(double(c.thickness) * l.lambda));
        const float3 xa = X[t.x], xb = X[t.y], xc = X[t.z];
        const float3 e1 = xb - xa, e2 = xc - xa;
        sf.rest_area[i] = 0.5f * length(cross(e1, e2));
        // Builds an orthonormal frame in the plane of the triangle: tan runs along the first edge
        // and w is perpendicular to it on the side of the third vertex. The divisions rely on the
        // area test made at selection.
        const float3 tan = e1 / length(e1);
        const float3 n = cross(e1, e2);
        const float3 nt = cross(n, tan);
        const float3 w = nt / length(nt);
        const float ua = dot(tan, xa), ub = dot(tan, xb), uc = dot(tan, xc);
        const float va = dot(w, xa), vb = dot(w, xb), vc = dot(w, xc);
        // The two edges in that frame are the columns (d00, d10) and (d01, d11), and their 2x2
        // inverse is stored by columns. For xa = (0,0,0), xb = (2,0,0), xc = (0,1,0) the frame is
        // the x and y axes, the edges are (2, 0) and (0, 1), det is 2, and the inverse is diagonal
        // with 0.5 and 1.
        const float d00 = ub - ua, d01 = uc - ua, d10 = vb - va, d11 = vc - va;
        const float det = d00 * d11 - d01 * d10;
        sf.inv_rest_shape[i] = nuvra::make_float2x2(float2(d11 / det, -d10 / det), float2(-d01 / det, d00 / det));
    });

    auto &be = sim.bending_edge;
    const uint nb = uint(stencils.size());
    size_array(be.indices, nb), size_array(be.rest_angle, nb), size_array(be.stiffness, nb),
        size_array(be.quadratic_form, nb), size_array(be.weight, nb);
    parallel_for(0, nb, 256, [&](uint i) {
        const uint d = stencils[i];
        const uint4 s = mesh.sa_dihedral_edges[d];
        const float3 x0 = X[s.x], x1 = X[s.y], x2 = X[s.z], x3 = X[s.w];
        be.rest_angle[i] = bending_rest_angle(x0, x1, x2, x3);
        const float a1 = 0.5f * length(cross(x1 - x0, x2 - x0));
        const float a2 = 0.5f * length(cross(x1 - x0, x3 - x0));
        // Rest area of both triangles over three times the edge length: two triangles of area 0.5
        // on a unit edge give 1 / 3.
        be.weight[i] = (a1 + a2) / (3.0f * length(x0 - x1));
        be.indices[i] = s;
        be.stiffness[i] = std::get<ClothMaterial>(objects[mesh.sa_dihedral_edge_mesh_id[d]].physics_material)
                              .area_bending_stiffness;
        be.quadratic_form[i] = bending_quadratic_form(x0, x1, x2, x3);
    });
    // Only huge or non-finite coordinates make a rest angle NaN; reported serially.
    for (uint i = 0; i < nb; ++i)
        if (std::isnan(be.rest_angle[i])) input_error("is nan rest angle {}", i);

    auto &st = sim.stress_tet;
    const uint nt = uint(tets.size());
    size_array(st.indices, nt), size_array(st.rest_volume, nt), size_array(st.lame, nt),
        size_array(st.inv_rest_shape, nt);
    parallel_for(0, nt, 256, [&](uint i) {
        const uint t = tets[i];
        const uint4 s = mesh.sa_tets[t];
        st.indices[i] = s;
        // The columns are the three edges leaving the first vertex. The determinant is six times
        // the volume, so a corner of a unit cube gives 1 / 6. Its sign follows the vertex order
        // and is kept in rest_volume.
        const float3x3 dm = nuvra::make_float3x3(X[s.y] - X[s.x], X[s.z] - X[s.x], X[s.w] - X[s.x]);
        st.rest_volume[i] = determinant(dm) / 6.0f;
        st.inv_rest_shape[i] = inverse(dm);
        const auto &mat = std::get<TetMaterial>(objects[mesh.sa_tet_mesh_id[t]].physics_material);
        const Lame l = lame_parameters(mat.youngs_modulus, mat.poisson_ratio);
        st.lame[i] = float2(float(l.mu), float(l.lambda));
    });

    auto &si = sim.soft_inertia;
    size_array(si.indices, S), size_array(si.mass, S), size_array(si.inertia_weight, S);
    parallel_for(0, S, 256, [&](uint i) {
        const uint v = soft[i];
        si.indices[i] = v;
        si.mass[i] = mesh.sa_vert_mass[v];
        // A fixed vertex stays in the inertia term like a free one, but its weight is the pin
        // stiffness instead of one.
        si.inertia_weight[i] = fixed(v) ? mesh.sa_fixed_stiffness[v] : 1.0f;
    });

    auto &ai = sim.abd_inertia;
    auto &ao = sim.abd_orthogonality;
    size_array(ai.indices, B), size_array(ai.inertia_weight, B), size_array(ai.mass_matrix, B);
    size_array(ao.indices, B), size_array(ao.stiffness, B), size_array(ao.volume, B);
    sim.body_to_mesh.assign(B, 0u);
    sim.abd_mass_matrix_full.assign(B, Float12x12{});
    for (uint b = 0; b < B; ++b) {
        const uint m = bodies[b], d = S + 4 * b;
        sim.body_to_mesh[b] = m;
        ai.indices[b] = uint4(d, d + 1, d + 2, d + 3);
        // The orthogonality term acts on the three matrix columns only, so the translation DOF d
        // is left out.
        ao.indices[b] = uint3(d + 1, d + 2, d + 3);
        // Uses x_local_rest, which the vertex loop above must have filled already.
        const float4x4 M = affine_body_mass_matrix(objects[m], mesh, sim.x_local_rest, m);
        ai.mass_matrix[b] = M;
        Float12x12 &full = sim.abd_mass_matrix_full[b];
        // Expands the 4x4 matrix to 12x12 by putting M[k][j] on the diagonal of the 3x3 block (k,
        // j), since the x, y and z components do not couple. For k = 1, j = 2, r = 0 the index is
        // 12 * 3 + 6 = 42. M is symmetric up to rounding, so reading it by rows or by columns
        // gives the same matrix.
        for (uint j = 0; j < 4; ++j)
            for (uint k = 0; k < 4; ++k)
                for (uint r = 0; r < 3; ++r) full[12 * (3 * k + r) + 3 * j + r] = M[k][j];
        // The matrices are logged only for scenes of at most 19 bodies, which bounds the length of
        // the log.
        if (B <= 19) {
            nuvra::log_info("Affine Body {} Mass Matrix : ", b);
            for (uint c = 0; c < 4; ++c) nuvra::log_info("Affine Body {} Mass Matrix : {}", b, M[c]);
        }
        float weight = 1.0f;
        if (sim.dof_is_fixed[d] != 0) {
            // The pin stiffness of a body is the stiffness of its first fixed point, the
            // point through which its pinned record is found.
            if (mesh.fixed_verts_per_mesh.size() <= m || mesh.fixed_verts_per_mesh[m].empty())
                nuvra::log_fatal("Rigid mesh {} has fixed vertices but no fixed point list", m);
            weight = mesh.sa_fixed_stiffness[mesh.fixed_verts_per_mesh[m].front()];
        }
        ai.inertia_weight[b] = weight;
        ao.volume[b] = mesh.sa_mesh_volume[m];
        ao.stiffness[b] = std::get<RigidMaterial>(objects[m].physics_material).stiffness;
    }
    // Runs last because it reads the finished rest data of the groups, and it takes the selection
    // lists to trace an element back to its mesh.
    check_element_data(objects, mesh, sim, springs, faces, stencils, bodies);
}

// Every element's coefficient (its stiffness times its rest measure, at the scale of its
// Hessian) must be at most 1e30, so that gradients, Hessians and their products with a step
// stay finite in single precision; huge material values or rest shapes that overflow would
// otherwise give elements without a finite value in every frame. Names the first such element.
void check_element_data(const std::vector<WorldData> &objects, const Mesh &mesh, const Host &sim,
                        const std::vector<uint> &springs, const std::vector<uint> &faces,
                        const std::vector<uint> &stencils, const std::vector<uint> &bodies) {
    constexpr double kMaxCoefficient = kMaxElementCoefficient;
    // Infinity and NaN fail isfinite, so an overflow in the float data is caught as well as a
    // value that is merely too large.
    auto fits = [](double v) { return std::isfinite(v) && std::abs(v) <= kMaxCoefficient; };
    auto fail = [&](uint m, std::string_view element, uint local, std::string_view value, double v,
                    std::string_view fields) {
        input_error("Object '{}' (registration id {}): {} {} has no finite value in single precision ({} = {:g}, "
                    "above {:g}); lower {}",
                    objects[m].name, objects[m].registration_id, element, local, value, v, kMaxCoefficient, fields);
    };
    auto norm2 = [](const auto &a) {
        // The number of columns is taken from the type of the cols member and used for the rows
        // too, so this works for square matrices only.
        constexpr size_t N = std::size(decltype(a.cols){});
        double n = 0.0;
        for (size_t c = 0; c < N; ++c)
            for (size_t r = 0; r < N; ++r) n += double(a[c][r]) * double(a[c][r]);
        return n;
    };
    for (size_t i = 0; i < springs.size(); ++i) {
        const uint e = springs[i], m = mesh.sa_edge_mesh_id[e];
        // Entry i of the sim arrays belongs to mesh edge springs[i]; the loops below use their
        // lists the same way. A stiffness of 0.4 on a rest length raised to 1e-6 gives 4e5.
        const double k = double(sim.stretch_spring.stiffness[i]) / double(sim.stretch_spring.rest_length[i]);
        if (!fits(k)) fail(m, "the stretch spring of edge", e - mesh.edge_prefix[m], "stiffness / rest length", k,
                          "youngs_modulus and thickness (rods: bending_stiffness)");
    }
    for (size_t i = 0; i < faces.size(); ++i) {
        const uint f = faces[i], m = mesh.sa_face_mesh_id[f];
        const double c = stretch_face_coefficient(sim, i);
        if (!fits(c)) fail(m, "the stretch of triangle", f - mesh.face_prefix[m], "stiffness x rest area / edge^2", c,
                          "youngs_modulus or thickness, or move poisson_ratio away from 0.5");
    }
    for (size_t i = 0; i < stencils.size(); ++i) {
        const uint d = stencils[i], m = mesh.sa_dihedral_edge_mesh_id[d];
        const double c = bending_coefficient(sim, i);
        if (!fits(c)) fail(m, "the bending of dihedral edge", d - mesh.dihedral_edge_prefix[m],
                           "area_bending_stiffness x rest weight / area", c,
                           "area_bending_stiffness");
    }
    // No list is needed here: init_dof_layout has established that soft vertex, DOF and inertia
    // element share one number.
    for (uint v = 0; v < sim.num_verts_soft; ++v) {
        const uint m = mesh.sa_vert_mesh_id[v];
        const double c = double(sim.soft_inertia.mass[v]) * double(sim.soft_inertia.inertia_weight[v]);
        if (!fits(c)) fail(m, "the inertia of vertex", v - mesh.vert_prefix[m], "mass x pin weight", c,
                          "density or mass, or the fixed-point stiffness");
    }
    for (size_t b = 0; b < bodies.size(); ++b) {
        const uint m = bodies[b];
        const double mass = norm2(sim.abd_inertia.mass_matrix[b]) * double(sim.abd_inertia.inertia_weight[b]);
        if (!fits(mass)) fail(m, "the affine body", 0, "mass matrix x pin weight", mass,
                            "density or mass, or the fixed-point stiffness");
        const double c = double(sim.abd_orthogonality.stiffness[b]) * double(sim.abd_orthogonality.volume[b]);
        if (!fits(c)) fail(m, "the orthogonality of body", 0, "stiffness x volume", c, "stiffness");
    }
}

}  // namespace

// Entry point of the host setup. The order matters: the checks come before anything indexes the
// arrays, the element lists and DOF layout come before the adjacency, and the Hessian layout is
// verified before the triplet indices are set up.
void init_sim_data(const std::vector<WorldData> &objects, const MeshData<std::vector> &host_mesh_data,
                   SimulationData<std::vector> &host_sim_data) {
    check_objects(objects, host_mesh_data);
    // Built afresh: nothing of an earlier setup survives.
    host_sim_data = SimulationData<std::vector>{};
    init_dof_layout(objects, host_mesh_data, host_sim_data);
    init_constraint_adjacency(host_sim_data);
    init_hessian_layout(host_sim_data);
    if (const std::optional<std::string> error =
            verify_hessian_layout(host_sim_data.hessian_triplet_property, host_sim_data.vert_adj_verts))
        nuvra::log_fatal("{}", *error);
    init_triplet_indices(host_sim_data);
}

// ---- Upload -------------------------------------------------------------------------------

namespace {

using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;

using detail::create_sized;
using detail::make_upload_command;

// The visit_data overloads pair the host arrays of a group with its device arrays, and the type of
// the device group selects the overload. H is deduced, so a const or a mutable host group fits. An
// array added to a group must be listed here, or upload_group will not transfer it.
template <typename H, typename F>
void visit_data(H &h, ElementGroups::StretchSpring<Buffer> &d, F &&f) {
    f(h.rest_length, d.rest_length), f(h.stiffness, d.stiffness);
}
template <typename H, typename F>
void visit_data(H &h, ElementGroups::StretchFace<Buffer> &d, F &&f) {
    f(h.rest_area, d.rest_area), f(h.stiffness, d.stiffness), f(h.inv_rest_shape, d.inv_rest_shape);
}
template <typename H, typename F>
void visit_data(H &h, ElementGroups::BendingEdge<Buffer> &d, F &&f) {
    f(h.rest_angle, d.rest_angle), f(h.stiffness, d.stiffness), f(h.quadratic_form, d.quadratic_form),
        f(h.weight, d.weight);
}
template <typename H, typename F>
void visit_data(H &h, ElementGroups::StressTet<Buffer> &d, F &&f) {
    f(h.rest_volume, d.rest_volume), f(h.lame, d.lame), f(h.inv_rest_shape, d.inv_rest_shape);
}
template <typename H, typename F>
void visit_data(H &h, ElementGroups::SoftInertia<Buffer> &d, F &&f) {
    f(h.mass, d.mass), f(h.inertia_weight, d.inertia_weight);
}
template <typename H, typename F>
void visit_data(H &h, ElementGroups::AbdInertia<Buffer> &d, F &&f) {
    f(h.inertia_weight, d.inertia_weight), f(h.mass_matrix, d.mass_matrix);
}
template <typename H, typename F>
void visit_data(H &h, ElementGroups::AbdOrthogonality<Buffer> &d,
                F &&f) {
    f(h.stiffness, d.stiffness), f(h.volume, d.volume);
}

// An empty group leaves (or makes) its device buffers invalid, so its term skips its
// dispatches; otherwise every array of the group is uploaded, or in a shared group
// becomes a buffer over the host array.
template <typename H, typename D>
bool upload_group(Device &device, Stream &stream, H &host, D &dev, ElementOutputStorage storage) {
    // The index list decides for the whole group, since its other arrays have one entry per index.
    // Assigning a new group also drops buffers left by an earlier, non-empty setup.
    if (host.indices.empty()) {
        dev = D{};
        return false;
    }
    const bool shared = storage == ElementOutputStorage::SharedWithHost;
    auto up = [&](auto &h, auto &d) { detail::share_or_upload(device, stream, h, d, shared); };
    up(host.indices, dev.indices);
    visit_data(host, dev, up);
    up(host.triplet_indices, dev.triplet_indices);
    up(host.gradients, dev.gradients);
    up(host.hessians, dev.hessians);
    up(host.vert_adj_elements, dev.vert_adj_elements);
    return true;
}

// Host is a template parameter so that one body serves both public overloads: a const host for
// separate copies, and a mutable one whose arrays can back device buffers.
template <typename Host>
void upload_sim_data_impl(nuvra::compute::Device &device, nuvra::compute::Stream &stream, Host &host,
                          SimulationData<nuvra::compute::Buffer> &dev, ElementOutputStorage storage) {
    dev.num_verts = host.num_verts;
    dev.num_verts_soft = host.num_verts_soft;
    dev.num_verts_rigid = host.num_verts_rigid;
    dev.num_affine_bodies = host.num_affine_bodies;
    dev.num_dofs = host.num_dofs;

    // Arrays held once in the shared form (buffers over the host arrays): those no step
    // writes, and the off-diagonal triplets, which each path resets from the layout and
    // assembles itself before its product reads them.
    const bool shared = storage == ElementOutputStorage::SharedWithHost;
    auto held_once = [&](auto &h, auto &d) { detail::share_or_upload(device, stream, h, d, shared); };
    // Copied in both forms, like vert_property, ground_friction_carry and body_to_mesh below, so
    // the device has its own version of these arrays.
    stream << make_upload_command(device, dev.dof_count, host.dof_count);
    held_once(host.q_rest, dev.q_rest);
    held_once(host.q_v_rest, dev.q_v_rest);
    held_once(host.dof_is_fixed, dev.dof_is_fixed);
    held_once(host.dof_property, dev.dof_property);
    // These iteration arrays receive a size but no host values, so whatever uses them has to write
    // them first.
    for (auto *b : {&dev.q_iter, &dev.q_v_iter, &dev.q_iter_start, &dev.q_step_start, &dev.q_tilde, &dev.q_direction})
        create_sized(device, *b, host.num_dofs);
    held_once(host.x_rest, dev.x_rest);
    held_once(host.v_rest, dev.v_rest);
    held_once(host.x_local_rest, dev.x_local_rest);
    held_once(host.vert_to_dof, dev.vert_to_dof);
    stream << make_upload_command(device, dev.vert_property, host.vert_property);
    const size_t V = size_t(host.num_verts_soft) + host.num_verts_rigid;
    for (auto *b : {&dev.x_iter, &dev.v_iter, &dev.x_step_start, &dev.x_iter_start, &dev.x_direction})
        create_sized(device, *b, V);
    stream << make_upload_command(device, dev.ground_friction_carry, host.ground_friction_carry);
    create_sized(device, dev.energy_per_term, host.energy_per_term.size());
    held_once(host.hessian_triplets, dev.hessian_triplets);
    held_once(host.hessian_triplet_property, dev.hessian_triplet_property);
    held_once(host.vert_adj_verts, dev.vert_adj_verts);

    upload_group(device, stream, host.stretch_spring, dev.stretch_spring, storage);
    upload_group(device, stream, host.stretch_face, dev.stretch_face, storage);
    upload_group(device, stream, host.bending_edge, dev.bending_edge, storage);
    upload_group(device, stream, host.stress_tet, dev.stress_tet, storage);
    upload_group(device, stream, host.soft_inertia, dev.soft_inertia, storage);
    // body_to_mesh lies outside the group but follows it: without bodies its buffer is reset to an
    // invalid one, just as the group's buffers are.
    if (upload_group(device, stream, host.abd_inertia, dev.abd_inertia, storage))
        stream << make_upload_command(device, dev.body_to_mesh, host.body_to_mesh);
    else
        dev.body_to_mesh = Buffer<uint>{};
    upload_group(device, stream, host.abd_orthogonality, dev.abd_orthogonality, storage);

    held_once(host.vert_to_body, dev.vert_to_body);
    // Queued after every upload above, so it covers all of them.
    stream << nuvra::compute::synchronize();
}

}  // namespace

// A const host cannot lend its arrays to writable device buffers, so this overload always makes
// separate copies.
void upload_sim_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                     const SimulationData<std::vector> &host, SimulationData<nuvra::compute::Buffer> &dev) {
    upload_sim_data_impl(device, stream, host, dev, ElementOutputStorage::Separate);
}

// With SharedWithHost the device buffers lie directly over the host vectors. The host data must
// then outlive dev, and those vectors must not be resized or reassigned while dev is in use.
void upload_sim_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                     SimulationData<std::vector> &host, SimulationData<nuvra::compute::Buffer> &dev,
                     ElementOutputStorage storage) {
    upload_sim_data_impl(device, stream, host, dev, storage);
}

namespace {
// Swapping with an empty temporary frees the memory, whereas clear() would keep the capacity.
template <typename List> void release_list(List &list) { List{}.swap(list); }
}  // namespace

// To be called once nothing needs these neighbor lists any more, as they are empty afterwards. The
// vertex-to-face and vertex-to-edge lists keep their contents.
void release_setup_only_lists(MeshData<std::vector> &mesh) {
    release_list(mesh.vert_neighbor_lists);
    release_list(mesh.vert_adj_dihedral_edge_lists);
    release_list(mesh.vert_adj_tet_lists);
    release_list(mesh.edge_adj_face_lists);
    release_list(mesh.edge_adj_edge_lists);
    release_list(mesh.face_adj_face_lists);
    // The lists that stay were grown element by element: trimmed to what they hold.
    for (std::vector<uint> &list : mesh.vert_adj_face_lists) list.shrink_to_fit();
    for (std::vector<uint> &list : mesh.vert_adj_edge_lists) list.shrink_to_fit();
}

// Drops the nested per-vertex lists of the simulation data. The upload reads the separate
// vert_adj_verts and vert_adj_elements arrays, so it does not depend on what is freed here.
void release_setup_only_lists(SimulationData<std::vector> &sim) {
    release_list(sim.vert_adj_vert_lists);
    release_list(sim.stretch_spring.vert_adj_element_lists);
    release_list(sim.stretch_face.vert_adj_element_lists);
    release_list(sim.bending_edge.vert_adj_element_lists);
    release_list(sim.abd_orthogonality.vert_adj_element_lists);
    release_list(sim.stress_tet.vert_adj_element_lists);
    release_list(sim.abd_inertia.vert_adj_element_lists);
    release_list(sim.soft_inertia.vert_adj_element_lists);
}

void init_solver_work_arrays(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                             const MeshData<std::vector> &mesh, SimulationData<std::vector> &host,
                             SimulationData<nuvra::compute::Buffer> &dev) {
    init_solver_work_arrays(device, stream, mesh, host, dev, ElementOutputStorage::Separate);
}

// Sizes the host work arrays first and creates the device buffers afterwards. In the shared form
// this order is required, because a later resize could move the storage under a buffer. The stream
// and mesh parameters are unused.
void init_solver_work_arrays(nuvra::compute::Device &device, nuvra::compute::Stream &,
                             const MeshData<std::vector> &, SimulationData<std::vector> &host,
                             SimulationData<nuvra::compute::Buffer> &dev, ElementOutputStorage storage) {
    const uint n = host.num_dofs;
    // Two entries per started block of 256 DOFs; clearing the lowest bit rounds down to an even
    // number. For n = 1 it is 256 >> 7 = 2, for n = 256 it is 511 >> 7 = 3, cleared to 2, for n =
    // 257 it is 4, and for n = 0 it is 0.
    const uint blocks = ((n + 255u) >> 7) & ~1u;  // 2 ceil(n / 256)
    // resize fills only entries it adds. A second call with the same DOF count leaves the old
    // contents in place; init_sim_data is what starts from empty arrays.
    host.cg_x.resize(n, float3(0.0f));
    host.cg_b.resize(n, float3(0.0f));
    host.hessian_diag.resize(n, float3x3::identity());
    host.dof_locks.resize(n, 0u);
    host.cg_precond.resize(n, float3x3::identity());
    for (auto *w : {&host.cg_work0, &host.cg_work1, &host.cg_work2, &host.cg_work3}) w->resize(n, float3(0.0f));
    host.cg_block_sums.resize(blocks, 0.0f);
    host.cg_reduce_scratch.resize(kCgReduceScratchLength, 0.0f);

    // The conjugate-gradient work arrays: in the shared form buffers over the host arrays,
    // since each path's solve runs on its own record's arrays from start to end.
    auto work = [&](auto &h, auto &d) {
        using T = typename std::remove_reference_t<decltype(h)>::value_type;
        // An empty host array has no storage to place a buffer over, so it takes the ordinary path
        // even in the shared form.
        if (storage == ElementOutputStorage::SharedWithHost && !h.empty()) d = device.create_buffer_over_host(h);
        else d = device.create_buffer<T>(h.size());
    };
    work(host.cg_x, dev.cg_x);
    // cg_b and hessian_diag get device memory of their own in both forms, so the host and device
    // versions can hold different values at the same time.
    dev.cg_b = device.create_buffer<float3>(n);
    dev.hessian_diag = device.create_buffer<float3x3>(n);
    work(host.cg_precond, dev.cg_precond);
    work(host.cg_work0, dev.cg_work0);
    work(host.cg_work1, dev.cg_work1);
    work(host.cg_work2, dev.cg_work2);
    work(host.cg_work3, dev.cg_work3);
    work(host.cg_block_sums, dev.cg_block_sums);
    work(host.cg_reduce_scratch, dev.cg_reduce_scratch);
}

}  // namespace tolv::Initializer
