/*
 * Merges the registered objects into one set of scene-wide mesh arrays, derives adjacency, areas,
 * volumes and masses from them, and hands the result to the device. prepare_world_data is a
 * separate call made beforehand: it fixes the object order, and an object's place in that order is
 * its mesh id in the arrays. init_mesh_data then validates, concatenates, builds the topology and
 * computes the mass properties, in that order, because each stage relies on the one before. Bad
 * input ends in input_error, which logs and throws. Sums are formed in fixed blocks and the
 * smallest bad index is reported, so results and messages do not change with thread scheduling.
 */
#include "Solver/SimulationCore/initializer_mesh.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Solver/SimulationCore/initializer_sim_detail.h"
#include "Solver/Utils/csr.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv::Initializer {

namespace {

using Material::MaterialType;

// Marks an empty slot in the fixed-size adjacency arrays and an unvisited vertex. As the largest
// uint it is also the right start value for atomic_min.
constexpr uint kNone = 0xffffffffu;

// Input errors: logged at error level, then thrown to the caller.
template <typename... Args> [[noreturn]] void input_error(fmt::format_string<Args...> f, Args &&...args) {
    // The message is built once and used for both the log and the exception. Because the function
    // does not return, code behind a call can rely on the checked condition.
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// Lowers `slot` to `value` from any thread.
void atomic_min(std::atomic<uint> &slot, uint value) {
    uint current = slot.load();
    // A failed exchange reloads current, so the comparison runs again with the newest value. If
    // the slot holds 9 and another thread stores 3 while this one tries 5, the retry sees 5 < 3
    // fail and leaves the 3.
    while (value < current && !slot.compare_exchange_weak(current, value)) {
    }
}

// Sum of f(i) over [begin, end) with one float partial per block of 256 elements,
// the partials added in block order: the result does not depend on scheduling.
template <typename F> float block_ordered_sum(uint begin, uint end, F &&f) {
    // Also protects the unsigned subtraction below, which would wrap for end < begin.
    if (end <= begin) return 0.0f;
    const uint n = end - begin;
    // Rounds up, so a shorter last block is counted: 600 elements give 855 / 256 = 3 blocks of
    // 256, 256 and 88.
    const uint blocks = (n + 255u) / 256u;
    std::vector<float> partials(blocks, 0.0f);
    parallel_for(0, blocks, 1, [&](uint k) {
        const uint lo = begin + k * 256u, hi = std::min(end, lo + 256u);
        float s = 0.0f;
        for (uint i = lo; i < hi; ++i) s += f(i);
        partials[k] = s;
    });
    float total = 0.0f;
    for (float p : partials) total += p;
    return total;
}

float3 to_float3(const std::array<float, 3> &p) { return float3(p[0], p[1], p[2]); }

// Thickness of an object's elements: the shell thickness (twice the radius for rods),
// 0 for a solid.
float object_thickness(const WorldData &object) {
    const Material::MaterialVariant &m = object.physics_material;
    // is_shell has the last word: a material with a thickness but without the flag counts as a
    // solid and returns 0.
    bool is_shell = false;
    float thickness = 0.0f;
    std::visit(
        [&](const auto &block) {
            using T = std::decay_t<decltype(block)>;
            is_shell = block.is_shell;
            // Resolved at compile time because not all material kinds have these members. A kind
            // named in neither branch keeps thickness 0.
            if constexpr (std::is_same_v<T, Material::ClothMaterial> || std::is_same_v<T, Material::RigidMaterial>)
                thickness = block.thickness;
            else if constexpr (std::is_same_v<T, Material::RodMaterial>)
                thickness = 2.0f * block.radius;
        },
        m);
    if (!is_shell) return 0.0f;
    // prepare_world_data clears is_shell for objects of tetrahedral type, so objects prepared that
    // way return above.
    if (Material::material_kind(m) == MaterialType::Tetrahedral)
        input_error("Mesh {} should not have thickness", object.name);
    return thickness;
}

bool object_is_shell(const WorldData &object) {
    return std::visit([](const auto &block) { return block.is_shell; }, object.physics_material);
}

// A mass of 0 means not given: init_mesh_mass_properties then falls back on density times volume.
float object_mass(const WorldData &object) {
    return std::visit([](const auto &block) { return block.mass; }, object.physics_material);
}

float object_density(const WorldData &object) {
    return std::visit([](const auto &block) { return block.density; }, object.physics_material);
}

// A block of another kind is replaced by a default-constructed M, so its settings, density and
// mass included, are lost. A matching block is left as it is.
template <typename M> void replace_material_if_other_kind(WorldData &object) {
    if (!std::holds_alternative<M>(object.physics_material)) object.physics_material = M{};
}

}  // namespace

// ---- Ordering and preparation ------------------------------------------------------------

void sort_world_data(std::vector<WorldData> &objects) {
    // Groups the objects by material type and orders them by registration id within a type.
    // std::sort is not stable, so it is the id that makes the order definite for objects of equal
    // type. Types 2, 0, 0 with ids 0, 1, 2 end up in id order 1, 2, 0.
    std::sort(objects.begin(), objects.end(), [](const WorldData &a, const WorldData &b) {
        const int32_t ta = int32_t(a.material_type), tb = int32_t(b.material_type);
        if (ta != tb) return ta < tb;
        return a.registration_id < b.registration_id;
    });
}

void prepare_world_data(std::vector<WorldData> &objects) {
    sort_world_data(objects);
    // Has to follow the sort. The stored index equals the mesh id that init_mesh_elements gives
    // the object, as long as the vector is not reordered in between.
    for (size_t i = 0; i < objects.size(); ++i) objects[i].sorted_index = uint(i);

    for (WorldData &object : objects) {
        if (object.input_mesh.positions.empty()) input_error("Mesh {} has no vertex positions.", object.name);
        // The object's type decides: the material block is made to match it, and is_shell is
        // overwritten for the four known types. Other values fall through to default and leave the
        // block alone.
        switch (int32_t(object.material_type)) {
        case int32_t(MaterialType::Cloth):
            replace_material_if_other_kind<Material::ClothMaterial>(object);
            std::get<Material::ClothMaterial>(object.physics_material).is_shell = true;
            break;
        case int32_t(MaterialType::Tetrahedral):
            replace_material_if_other_kind<Material::TetMaterial>(object);
            std::get<Material::TetMaterial>(object.physics_material).is_shell = false;
            break;
        case int32_t(MaterialType::Rigid): {
            replace_material_if_other_kind<Material::RigidMaterial>(object);
            auto &rigid = std::get<Material::RigidMaterial>(object.physics_material);
            rigid.is_shell = !rigid.is_solid;
            // Closed: every unique edge is shared by exactly one pair of triangles.
            const size_t edges = object.input_mesh.edges.size(), shared = object.input_mesh.dihedral_edges.size();
            // A closed tetrahedron surface has 6 edges and 6 shared ones and passes; a single
            // triangle has 3 edges and none shared and is refused.
            const bool closed = shared == edges;
            // The refusal names the body and counts its open edges.
            const auto open_mesh = [&](std::string_view what) {
                // The min keeps the unsigned subtraction from wrapping if more shared entries than
                // edges are listed.
                input_error("{}: {} of its {} edges are not shared by exactly two triangles. A rigid body must be a "
                            "closed surface: close the mesh, or simulate the object as cloth.",
                            what, edges - std::min(shared, edges), edges);
            };
            // Both kinds of rigid body must be closed and differ just in the message. open_mesh
            // ends in a throw, so the line that clears the thickness is reached by closed meshes
            // alone.
            if (rigid.is_solid) {
                if (!closed) open_mesh(fmt::format("The solid mesh is not closed (rigid body '{}')", object.name));
                // Keeps the block consistent with is_shell = false, for which object_thickness
                // returns 0 as well.
                rigid.thickness = 0.0f;
            } else if (!closed) {
                open_mesh(fmt::format("Non-closed mesh simulation is currently not supported for rigid body '{}'",
                                      object.name));
            }
            break;
        }
        case int32_t(MaterialType::Rod):
            replace_material_if_other_kind<Material::RodMaterial>(object);
            std::get<Material::RodMaterial>(object.physics_material).is_shell = true;
            break;
        default:
            break;
        }
    }
}

// ---- Input checks ---------------------------------------------------------------------------

void validate_world_data_indices(const std::vector<WorldData> &objects) {
    // Runs before the arrays are built, because init_mesh_elements and the later stages index with
    // these values unchecked. The first problem found, in object order, ends the call.
    for (size_t m = 0; m < objects.size(); ++m) {
        const WorldData &o = objects[m];
        const InputMesh &mesh = o.input_mesh;
        const size_t n = mesh.positions.size();
        // A NaN or infinite coordinate would spread into the rest positions, boxes, areas and
        // masses computed from it.
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                if (!std::isfinite(mesh.positions[i][c]))
                    input_error("Mesh '{}' (sorted index {}): vertex {} has a non-finite position.", o.name, m, i);
        // Valid indices are 0 to n - 1, so a mesh of 4 vertices refuses index 4. Indices are still
        // local to the object here; the offset is added later.
        auto check = [&](const char *kind, size_t element, uint32_t index) {
            if (index >= n)
                input_error("Mesh '{}' (sorted index {}): {} {} references vertex {}, but the mesh has {} vertices.",
                            o.name, m, kind, element, index, n);
        };
        for (size_t f = 0; f < mesh.faces.size(); ++f) {
            const auto &t = mesh.faces[f];
            for (uint32_t v : t) check("triangle", f, v);
            // Such a triangle has no area, and the topology stage could not find three distinct
            // edges for it.
            if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0])
                input_error("Mesh '{}' (sorted index {}): triangle {} ({}, {}, {}) repeats a vertex.", o.name, m, f,
                            t[0], t[1], t[2]);
        }
        for (size_t e = 0; e < mesh.edges.size(); ++e) {
            const auto &edge = mesh.edges[e];
            for (uint32_t v : edge) check("edge", e, v);
            if (edge[0] == edge[1])
                input_error("Mesh '{}' (sorted index {}): edge {} ({}, {}) repeats a vertex.", o.name, m, e, edge[0],
                            edge[1]);
        }
        for (size_t d = 0; d < mesh.dihedral_edges.size(); ++d)
            for (uint32_t v : mesh.dihedral_edges[d]) check("dihedral edge", d, v);
        // Checks the range alone: a tetrahedron that repeats a vertex passes and, having no
        // volume, receives the volume floor in init_mesh_mass_properties.
        for (size_t t = 0; t < mesh.tets.size(); ++t)
            for (uint32_t v : mesh.tets[t]) check("tetrahedron", t, v);
        for (size_t j = 0; j < o.fixed_point_indices.size(); ++j)
            check("fixed point", j, o.fixed_point_indices[j]);
        // init_mesh_elements reads both lists with the same index, so their lengths must agree.
        if (o.fixed_point_stiffness.size() != o.fixed_point_indices.size())
            input_error("Mesh '{}' (sorted index {}): {} fixed points but {} fixed-point stiffnesses.", o.name, m,
                        o.fixed_point_indices.size(), o.fixed_point_stiffness.size());
    }
}

// ---- Elements, positions and fixed points ------------------------------------------------------

void init_mesh_elements(const std::vector<WorldData> &objects, MeshData<std::vector> &md) {
    // Works in two passes. The first counts elements and fills the prefixes; the second writes
    // each object's elements into its own range, which lets the inner loops run in parallel
    // without locks.
    const uint M = uint(objects.size());
    md.num_meshes = M;
    // Entry m is where object m starts and entry M is the total. Objects with 4 and 10 vertices
    // give 0, 4, 14: object 1 owns [4, 14), and its local vertex 2 is global vertex 6.
    md.vert_prefix.assign(M + 1, 0);
    md.face_prefix.assign(M + 1, 0);
    md.edge_prefix.assign(M + 1, 0);
    md.dihedral_edge_prefix.assign(M + 1, 0);
    md.tet_prefix.assign(M + 1, 0);
    md.sorted_index_to_registration_id.assign(M, 0);
    md.registration_id_to_sorted_index.assign(M, 0);
    md.sa_mesh_translation.assign(M, float3(0.0f));
    md.sa_mesh_rotation.assign(M, float3(0.0f));
    md.sa_mesh_scale.assign(M, float3(0.0f));
    md.sa_mesh_face_orientation.assign(M, 0);
    md.fixed_verts_per_mesh.assign(M, {});

    uint nv = 0, nf = 0, ne = 0, nd = 0, nt = 0;
    for (uint m = 0; m < M; ++m) {
        const WorldData &o = objects[m];
        const uint r = o.registration_id;
        // Registration ids are the indices 0..M-1 in some order.
        if (r >= M) input_error("Mesh '{}' carries registration id {}, but {} objects are registered.", o.name, r, M);
        // The two maps are inverses of each other, leading from the position in the sorted order
        // to the registration id and back.
        md.sorted_index_to_registration_id[m] = r;
        md.registration_id_to_sorted_index[r] = m;
        md.vert_prefix[m] = nv;
        md.face_prefix[m] = nf;
        md.edge_prefix[m] = ne;
        md.dihedral_edge_prefix[m] = nd;
        md.tet_prefix[m] = nt;
        nv += uint(o.input_mesh.positions.size());
        nf += uint(o.input_mesh.faces.size());
        ne += uint(o.input_mesh.edges.size());
        nd += uint(o.input_mesh.dihedral_edges.size());
        nt += uint(o.input_mesh.tets.size());
    }
    // The closing entries let later code read object m's range as [prefix[m], prefix[m + 1])
    // without a special case for the last object.
    md.vert_prefix[M] = nv;
    md.face_prefix[M] = nf;
    md.edge_prefix[M] = ne;
    md.dihedral_edge_prefix[M] = nd;
    md.tet_prefix[M] = nt;
    md.num_verts = nv;
    md.num_faces = nf;
    md.num_edges = ne;
    md.num_dihedral_edges = nd;
    md.num_tets = nt;

    nuvra::log_info("Mesh : (numVerts : {}) (numFaces : {})  (numEdges : {}) (numDihedralEdges : {}), (numTets : {})",
                    nv, nf, ne, nd, nt);

    // Sized up front, so the parallel loops below write into existing slots and do not reallocate.
    md.sa_rest_x.assign(nv, float3(0.0f));
    md.sa_rest_v.assign(nv, float3(0.0f));
    md.sa_model_x.assign(nv, float3(0.0f));
    md.sa_scaled_model_x.assign(nv, float3(0.0f));
    md.sa_material_x.assign(nv, float2(0.0f));
    md.sa_is_fixed.assign(nv, 0);
    md.sa_fixed_stiffness.assign(nv, 0.0f);
    md.sa_vert_mesh_type.assign(nv, 0);
    md.sa_vert_local_id.assign(nv, 0);
    md.sa_vert_mesh_id.assign(nv, 0);
    md.sa_faces.assign(nf, uint3(0u));
    md.sa_face_mesh_id.assign(nf, 0);
    md.sa_edges.assign(ne, uint2(0u));
    md.sa_edge_mesh_id.assign(ne, 0);
    md.sa_dihedral_edges.assign(nd, uint4(0u));
    md.sa_dihedral_edge_mesh_id.assign(nd, 0);
    md.sa_tets.assign(nt, uint4(0u));
    md.sa_tet_mesh_id.assign(nt, 0);

    for (uint m = 0; m < M; ++m) {
        const WorldData &o = objects[m];
        const InputMesh &mesh = o.input_mesh;
        const uint Vm = md.vert_prefix[m], Fm = md.face_prefix[m], Em = md.edge_prefix[m];
        const uint Dm = md.dihedral_edge_prefix[m], Tm = md.tet_prefix[m];
        const uint n = uint(mesh.positions.size());

        md.sa_mesh_translation[m] = o.translation;
        md.sa_mesh_rotation[m] = o.rotation;
        md.sa_mesh_scale[m] = o.scale;
        md.sa_mesh_face_orientation[m] = uint(o.face_orientation);

        // The same transform as the object's own rest positions.
        const float4x4 transform = make_object_transform(o.translation, o.rotation, o.scale);
        const uint type = uint(o.material_type);
        // Vertex i writes to slot Vm + i alone, so the blocks need no ordering among themselves.
        parallel_for(0, n, 256, [&](uint i) {
            const float3 p = to_float3(mesh.positions[i]);
            const uint g = Vm + i;
            md.sa_model_x[g] = p;
            // Scale without rotation or translation, unlike sa_rest_x below, which has the full
            // transform applied.
            md.sa_scaled_model_x[g] = o.scale * p;
            // Takes x and z of the unscaled model position and drops y, so a sheet modelled flat
            // in the xz plane keeps its shape in these coordinates.
            md.sa_material_x[g] = float2(p.x, p.z);
            md.sa_rest_x[g] = transform_point(transform, p);
            md.sa_rest_v[g] = float3(0.0f);
            md.sa_vert_mesh_id[g] = m;
            md.sa_vert_mesh_type[g] = type;
            md.sa_vert_local_id[g] = i;
        });
        parallel_for(0, uint(mesh.faces.size()), 256, [&](uint i) {
            const auto &t = mesh.faces[i];
            // Adding Vm turns the object's local vertex index into a scene-wide one. Edges,
            // dihedral edges and tetrahedra below are shifted in the same way.
            md.sa_faces[Fm + i] = uint3(t[0] + Vm, t[1] + Vm, t[2] + Vm);
            md.sa_face_mesh_id[Fm + i] = m;
        });
        parallel_for(0, uint(mesh.edges.size()), 256, [&](uint i) {
            const auto &e = mesh.edges[i];
            md.sa_edges[Em + i] = uint2(e[0] + Vm, e[1] + Vm);
            md.sa_edge_mesh_id[Em + i] = m;
        });
        parallel_for(0, uint(mesh.dihedral_edges.size()), 256, [&](uint i) {
            const auto &d = mesh.dihedral_edges[i];
            md.sa_dihedral_edges[Dm + i] = uint4(d[0] + Vm, d[1] + Vm, d[2] + Vm, d[3] + Vm);
            md.sa_dihedral_edge_mesh_id[Dm + i] = m;
        });
        parallel_for(0, uint(mesh.tets.size()), 256, [&](uint i) {
            const auto &t = mesh.tets[i];
            md.sa_tets[Tm + i] = uint4(t[0] + Vm, t[1] + Vm, t[2] + Vm, t[3] + Vm);
            md.sa_tet_mesh_id[Tm + i] = m;
        });

        // Fixed points; a vertex listed twice keeps its later stiffness.
        md.fixed_verts_per_mesh[m].assign(o.fixed_point_indices.size(), 0);
        // Serial, so that the later of two entries for the same vertex wins in a defined way.
        for (size_t j = 0; j < o.fixed_point_indices.size(); ++j) {
            const uint g = Vm + o.fixed_point_indices[j];
            md.sa_is_fixed[g] = 1;
            md.sa_fixed_stiffness[g] = o.fixed_point_stiffness[j];
            // Appended and not reset in this function, which relies on init_mesh_data starting
            // from an empty record. A vertex listed twice also appears twice here.
            md.fixed_verts.push_back(g);
            md.fixed_verts_per_mesh[m][j] = g;
        }

        // Bounding box: one partial per block of 256 vertices, combined in block order.
        const uint blocks = (n + 255u) / 256u;
        // Starting from the largest and lowest floats makes the first vertex of a block replace
        // both bounds.
        std::vector<float3> lo(blocks, float3(FLT_MAX)), hi(blocks, float3(-FLT_MAX));
        parallel_for(0, blocks, 1, [&](uint k) {
            for (uint i = k * 256u; i < std::min(n, k * 256u + 256u); ++i) {
                lo[k] = min(lo[k], md.sa_rest_x[Vm + i]);
                hi[k] = max(hi[k], md.sa_rest_x[Vm + i]);
            }
        });
        float3 box_min(FLT_MAX), box_max(-FLT_MAX);
        for (uint k = 0; k < blocks; ++k) {
            box_min = min(box_min, lo[k]);
            box_max = max(box_max, hi[k]);
        }
        const uint num_edges = uint(mesh.edges.size());
        // Edge lengths are measured between rest positions, so the object's scale is included. The
        // average and the box go to the log and are not stored.
        const float edge_sum = block_ordered_sum(Em, Em + num_edges, [&](uint e) {
            return length(md.sa_rest_x[md.sa_edges[e].x] - md.sa_rest_x[md.sa_edges[e].y]);
        });
        const float avg_edge_length = num_edges == 0 ? 0.0f : edge_sum / float(num_edges);
        nuvra::log_info("Mesh {:<2} : numVerts = {:<5}, numFaces = {:<5}, numEdges = {:<5}, numTets = {:5} "
                        "avgEdgeLength = {:2.4f}, AABB range = {}",
                        m, n, mesh.faces.size(), num_edges, mesh.tets.size(), avg_edge_length, box_max - box_min);
    }
}

// ---- Topology ------------------------------------------------------------------------------------

void init_mesh_topology(MeshData<std::vector> &md) {
    // Builds the vertex lists first, since the edges of a triangle are looked up through them,
    // then triangle-to-edge, and from that the edge and triangle neighbours. Nested lists serve
    // the host lookups; flatten_to_csr provides the flat form that is uploaded.
    const uint V = md.num_verts, F = md.num_faces, E = md.num_edges, D = md.num_dihedral_edges, T = md.num_tets;

    md.vert_adj_face_lists.assign(V, {});
    md.vert_adj_edge_lists.assign(V, {});
    md.vert_adj_dihedral_edge_lists.assign(V, {});
    md.vert_neighbor_lists.assign(V, {});
    md.vert_adj_tet_lists.assign(V, {});

    // Serial because neighbouring triangles append to the same vertex list. Going through the
    // elements in order also leaves each list in ascending index order.
    for (uint f = 0; f < F; ++f)
        for (int k = 0; k < 3; ++k) md.vert_adj_face_lists[md.sa_faces[f][k]].push_back(f);
    flatten_to_csr(md.vert_adj_faces, md.vert_adj_face_lists);
    for (uint e = 0; e < E; ++e) {
        md.vert_adj_edge_lists[md.sa_edges[e].x].push_back(e);
        md.vert_adj_edge_lists[md.sa_edges[e].y].push_back(e);
    }
    flatten_to_csr(md.vert_adj_edges, md.vert_adj_edge_lists);
    for (uint d = 0; d < D; ++d)
        for (int k = 0; k < 4; ++k) md.vert_adj_dihedral_edge_lists[md.sa_dihedral_edges[d][k]].push_back(d);
    flatten_to_csr(md.vert_adj_dihedral_edges, md.vert_adj_dihedral_edge_lists);
    for (uint t = 0; t < T; ++t)
        for (int k = 0; k < 4; ++k) md.vert_adj_tet_lists[md.sa_tets[t][k]].push_back(t);
    flatten_to_csr(md.vert_adj_tets, md.vert_adj_tet_lists);
    // Both ends record each other, so the neighbour relation is symmetric; the component search
    // below depends on that to reach a whole component from its first vertex.
    for (uint e = 0; e < E; ++e) {
        const uint a = md.sa_edges[e].x, b = md.sa_edges[e].y;
        md.vert_neighbor_lists[a].push_back(b);
        md.vert_neighbor_lists[b].push_back(a);
    }
    flatten_to_csr(md.vert_neighbors, md.vert_neighbor_lists);

    // Connected components within each object, numbered from 0 per object.
    md.vert_component_id.assign(V, kNone);
    std::vector<uint> stack;
    for (uint m = 0; m < md.num_meshes; ++m) {
        const uint begin = md.vert_prefix[m], end = md.vert_prefix[m + 1];
        uint c = 0;
        for (uint v = begin; v < end; ++v) {
            if (md.vert_component_id[v] != kNone) continue;
            // A component numbered kNone could not be told from an unvisited vertex.
            if (c == kNone) nuvra::log_fatal("Topology component count overflow in registered object {}.", m);
            // Marked when pushed, not when popped, so a vertex enters the stack once even if
            // several neighbours lead to it.
            md.vert_component_id[v] = c;
            stack.push_back(v);
            while (!stack.empty()) {
                const uint u = stack.back();
                stack.pop_back();
                for (uint w : md.vert_neighbor_lists[u]) {
                    // init_mesh_elements shifts both ends of an edge by the same object's offset,
                    // so an edge leaving the range means the arrays do not fit together.
                    if (w < begin || w >= end)
                        nuvra::log_fatal("Topology edge ({}, {}) crosses registered object {} vertex range [{}, {}).", u,
                                         w, m, begin, end);
                    if (md.vert_component_id[w] == kNone) {
                        md.vert_component_id[w] = c;
                        stack.push_back(w);
                    }
                }
            }
            ++c;
        }
    }

    md.edge_adj_face_lists.assign(E, {});
    md.edge_adj_edge_lists.assign(E, {});
    md.face_adj_face_lists.assign(F, {});
    md.face_edges.assign(F, uint3(0u));
    md.face_adj_faces.assign(F, uint3(0u));
    // kNone remains in the slots that are not filled, such as the second triangle of a border
    // edge.
    md.edge_adj_faces.assign(E, uint2(kNone, kNone));
    md.edge_adj_edges.assign(E, uint4(kNone, kNone, kNone, kNone));

    // Edges of each triangle, found among the edges of its three vertices. A triangle
    // whose edges are not all in its object's edge list is reported after the loop
    // (the smallest such triangle), so the message does not depend on scheduling.
    std::atomic<uint> bad_face{kNone};
    parallel_for(0, F, 256, [&](uint f) {
        const uint3 t = md.sa_faces[f];
        // The larger id goes first, so the direction in which an edge is stored does not matter.
        uint keys[64][2];  // (larger id, smaller id) -> first edge found
        uint found[64];
        uint count = 0;
        bool overflow = false;
        for (int k = 0; k < 3; ++k) {
            for (uint e : md.vert_adj_edge_lists[t[k]]) {
                const uint a = md.sa_edges[e].x, b = md.sa_edges[e].y;
                // Keeps edges with both ends in this triangle. Such an edge turns up from both of
                // its corners, and known drops the repeat. For triangle (4, 7, 9), corner 4 yields
                // the keys (7, 4) and (9, 4), corner 7 adds (9, 7), and corner 9 adds nothing, so
                // count ends at 3.
                const bool a_in = a == t.x || a == t.y || a == t.z, b_in = b == t.x || b == t.y || b == t.z;
                if (!a_in || !b_in) continue;
                const uint hi = std::max(a, b), lo = std::min(a, b);
                bool known = false;
                for (uint s = 0; s < count; ++s)
                    if (keys[s][0] == hi && keys[s][1] == lo) known = true;
                if (known) continue;
                // Three distinct vertices form three pairs, so validated input stays far below
                // this limit, which protects the fixed-size arrays.
                if (count == 64) {
                    overflow = true;
                    continue;
                }
                keys[count][0] = hi;
                keys[count][1] = lo;
                found[count++] = e;
            }
        }
        auto edge_of = [&](uint a, uint b) {
            const uint hi = std::max(a, b), lo = std::min(a, b);
            for (uint s = 0; s < count; ++s)
                if (keys[s][0] == hi && keys[s][1] == lo) return found[s];
            return kNone;
        };
        // The slot order is part of the result: x holds the edge between corners x and y, y the
        // one between y and z, and z the one between z and x.
        const uint e0 = edge_of(t.x, t.y), e1 = edge_of(t.y, t.z), e2 = edge_of(t.z, t.x);
        if (overflow || count != 3 || e0 == kNone || e1 == kNone || e2 == kNone) {
            // Recorded rather than thrown, since the worker cannot report in a defined order;
            // face_edges keeps its zeros for this triangle, and the throw below stops them from
            // being used.
            atomic_min(bad_face, f);
            return;
        }
        md.face_edges[f] = uint3(e0, e1, e2);
    });
    if (const uint f = bad_face.load(); f != kNone) {
        const uint3 t = md.sa_faces[f];
        // Distinct vertex pairs of the triangle that its vertices' edges cover.
        std::vector<std::pair<uint, uint>> pairs;
        for (int k = 0; k < 3; ++k)
            for (uint e : md.vert_adj_edge_lists[t[k]]) {
                const uint a = md.sa_edges[e].x, b = md.sa_edges[e].y;
                const bool a_in = a == t.x || a == t.y || a == t.z, b_in = b == t.x || b == t.y || b == t.z;
                if (a_in && b_in) pairs.emplace_back(std::max(a, b), std::min(a, b));
            }
        // unique removes adjacent repeats only, so the pairs have to be sorted first. The count
        // then tells how many of the three sides are present.
        std::sort(pairs.begin(), pairs.end());
        const uint count = uint(std::unique(pairs.begin(), pairs.end()) - pairs.begin());
        if (count != 3) input_error("Face {} adj edge count {} != 3", f, count);
        input_error("Can not find adjacent edge for face {}", f);
    }

    // Triangles of each edge; the fixed-size entry keeps the first two.
    std::vector<uint> counter(E, 0);
    for (uint j = 0; j < F; ++j)
        for (int k = 0; k < 3; ++k) {
            const uint e = md.face_edges[j][k];
            md.edge_adj_face_lists[e].push_back(j);
            // Triangles are visited in ascending order, so an edge shared by triangles 2, 5 and 8
            // keeps 2 and 5 here, while the list above has all three.
            if (counter[e] < 2) md.edge_adj_faces[e][counter[e]++] = j;
        }

    // The other edges of each edge's triangles.
    parallel_for(0, E, 256, [&](uint e) {
        // Edge e appends to its own list and reads finished data from the earlier loops, so the
        // edges can be handled in parallel.
        std::vector<uint> &list = md.edge_adj_edge_lists[e];
        for (uint t : md.edge_adj_face_lists[e]) {
            const uint3 fe = md.face_edges[t];
            if (e == fe.x) {
                list.push_back(fe.y);
                list.push_back(fe.z);
            } else if (e == fe.y) {
                list.push_back(fe.x);
                list.push_back(fe.z);
            } else if (e == fe.z) {
                list.push_back(fe.x);
                list.push_back(fe.y);
            } else {
                nuvra::log_fatal("Can not find adjacent edge");
            }
            if (list.front() == kNone) nuvra::log_fatal("Can not find adjacent edge");
        }
        // An edge between two triangles has 2 + 2 = 4 other edges and fills the entry; a border
        // edge fills two slots and leaves kNone in the rest. Further edges are found in the nested
        // list and its flat form.
        for (size_t k = 0; k < list.size() && k < 4; ++k) md.edge_adj_edges[e][k] = list[k];
    });

    // Triangles sharing an edge with each triangle.
    parallel_for(0, F, 256, [&](uint f) {
        std::vector<uint> &list = md.face_adj_face_lists[f];
        for (int k = 0; k < 3; ++k)
            for (uint t : md.edge_adj_face_lists[md.face_edges[f][k]])
                if (t != f) list.push_back(t);
        // Slots are filled from the front, so slot k does not belong to edge k: if the first edge
        // lies on the border, slot 0 holds the neighbour across the second edge. Neighbours beyond
        // the third stay in the list alone.
        uint3 entry(kNone, kNone, kNone);
        for (size_t k = 0; k < list.size() && k < 3; ++k) entry[k] = list[k];
        md.face_adj_faces[f] = entry;
    });

    // Flattened here because the nested edge and triangle lists are complete only after the loops
    // above.
    flatten_to_csr(md.edge_adj_faces_csr, md.edge_adj_face_lists);
    flatten_to_csr(md.edge_adj_edges_csr, md.edge_adj_edge_lists);
    flatten_to_csr(md.face_adj_faces_csr, md.face_adj_face_lists);
}

// ---- Areas, volumes, thicknesses and masses ------------------------------------------------------

void init_mesh_mass_properties(const std::vector<WorldData> &objects, MeshData<std::vector> &md) {
    // Goes from elements to vertices and edges, then to whole objects, and last to vertex masses,
    // which need both the vertex volumes and the volume and mass of the object.
    const uint M = md.num_meshes, V = md.num_verts, F = md.num_faces, E = md.num_edges, T = md.num_tets;
    const std::vector<float3> &x = md.sa_rest_x;

    std::vector<float> thickness(M, 0.0f);
    // Worked out once per object and before the parallel loops, since object_thickness can throw.
    for (uint m = 0; m < M; ++m) thickness[m] = object_thickness(objects[m]);

    md.sa_vert_area.assign(V, 0.0f);
    md.sa_vert_volume.assign(V, 0.0f);
    md.sa_vert_thickness.assign(V, 0.0f);
    md.sa_edge_area.assign(E, 0.0f);
    md.sa_edge_thickness.assign(E, 0.0f);
    md.sa_face_area.assign(F, 0.0f);
    md.sa_face_thickness.assign(F, 0.0f);
    md.sa_tet_volume.assign(T, 0.0f);
    // Faces below the area floor, and vertex and edge areas (a third of the areas of their
    // faces) below it: faces just above the floor give such vertices and edges at the border.
    std::atomic<uint> small_face_area{0}, small_vertex_area{0}, small_edge_area{0}, small_volume{0};

    parallel_for(0, F, 256, [&](uint f) {
        const uint3 t = md.sa_faces[f];
        float area = length(cross(x[t.y] - x[t.x], x[t.z] - x[t.x])) / 2.0f;
        // Written as a negated comparison so that a NaN area also takes the floor; area < kMinArea
        // would let it through.
        if (!(area >= kMinArea)) {
            small_face_area.fetch_add(1);
            area = kMinArea;
        }
        md.sa_face_area[f] = area;
        md.sa_face_thickness[f] = thickness[md.sa_face_mesh_id[f]];
    });
    parallel_for(0, T, 256, [&](uint i) {
        const uint4 t = md.sa_tets[i];
        // Signed volume, positive for one vertex order. The corners (0,0,0), (1,0,0), (0,1,0),
        // (0,0,1) give 1 / 6; swapping two of them gives -1 / 6, which the test below replaces
        // with the floor and counts as small.
        float volume = dot(x[t.y] - x[t.x], cross(x[t.z] - x[t.x], x[t.w] - x[t.x])) / 6.0f;
        if (!(volume >= kMinVolume)) {
            small_volume.fetch_add(1);
            volume = kMinVolume;
        }
        md.sa_tet_volume[i] = volume;
    });

    // A vertex must lie in a triangle; inner vertices of a tetrahedral object lie in
    // tetrahedra only. They take the area floor without a warning and their volume
    // from their tetrahedra.
    std::atomic<uint> isolated{kNone};
    parallel_for(0, V, 256, [&](uint v) {
        const uint m = md.sa_vert_mesh_id[v];
        const std::vector<uint> &faces = md.vert_adj_face_lists[v];
        const std::vector<uint> &tets = md.vert_adj_tet_lists[v];
        const bool inner_tet_vertex = faces.empty() && !tets.empty() && md.sa_vert_mesh_type[v] == uint(MaterialType::Tetrahedral);
        // The smallest such vertex is kept and reported after the loop, so the message is the same
        // from run to run.
        if (faces.empty() && !inner_tet_vertex) {
            atomic_min(isolated, v);
            return;
        }
        // Summed in double and rounded to float once. A triangle gives a third of its area to each
        // corner: two triangles of area 0.3 add up to 0.2 for a vertex they share.
        double sum = 0.0;
        for (uint f : faces) sum += double(md.sa_face_area[f]) / 3.0;
        float area = float(sum);
        if (!(area >= kMinArea)) {
            if (!inner_tet_vertex) small_vertex_area.fetch_add(1);
            area = kMinArea;
        }
        md.sa_vert_area[v] = area;
        md.sa_vert_thickness[v] = thickness[m];
        // A shell vertex stands for its area times the thickness. Otherwise each tetrahedron gives
        // a quarter of its volume to each corner, which leaves 0 for a solid body without
        // tetrahedra.
        if (object_is_shell(objects[m])) {
            md.sa_vert_volume[v] = area * thickness[m];
        } else {
            double volume = 0.0;
            for (uint t : tets) volume += double(md.sa_tet_volume[t]) / 4.0;
            md.sa_vert_volume[v] = float(volume);
        }
    });
    if (const uint v = isolated.load(); v != kNone) {
        // The scene-wide index means little to a user, so the local index and the object name are
        // logged before the exception.
        const uint m = md.sa_vert_mesh_id[v];
        nuvra::log_error("Vertex {} (vertex {} of mesh '{}') is in no triangle.", v, md.sa_vert_local_id[v],
                         objects[m].name);
        input_error("Vertex {} has no adjacent face!", v);
    }

    parallel_for(0, E, 256, [&](uint e) {
        const std::vector<uint> &faces = md.edge_adj_face_lists[e];
        float area = kMinArea;
        // An edge in no triangle is allowed, unlike a vertex; it takes the floor and is counted in
        // the warning.
        if (faces.empty()) {
            small_edge_area.fetch_add(1);
        } else {
            double sum = 0.0;
            // A third per side, so the edge areas add up to the surface area, apart from floored
            // values and rounding.
            for (uint f : faces) sum += double(md.sa_face_area[f]) / 3.0;
            area = float(sum);
            if (!(area >= kMinArea)) {
                small_edge_area.fetch_add(1);
                area = kMinArea;
            }
        }
        md.sa_edge_area[e] = area;
        md.sa_edge_thickness[e] = thickness[md.sa_edge_mesh_id[e]];
    });

    // Logged after the loops as totals, so a mesh with many tiny elements gives one line per kind
    // and not one per element.
    if (const uint n = small_face_area.load(); n != 0)
        nuvra::log_warn("{} faces have small area < {}, set to {:.3e}", n, kMinArea, kMinArea);
    if (const uint nv = small_vertex_area.load(), ne = small_edge_area.load(); nv + ne != 0)
        nuvra::log_warn("{} vertices and {} edges have small area (a third of their faces' areas) < {}, set to {:.3e}",
                        nv, ne, kMinArea, kMinArea);
    if (const uint n = small_volume.load(); n != 0)
        nuvra::log_warn("{} tets have small volume < {}, set to {:.3e}", n, kMinVolume, kMinVolume);

    md.sa_mesh_mass.assign(M, 0.0f);
    md.sa_mesh_surface_area.assign(M, 0.0f);
    md.sa_mesh_volume.assign(M, 0.0f);
    for (uint m = 0; m < M; ++m) {
        const WorldData &o = objects[m];
        const uint f0 = md.face_prefix[m], f1 = md.face_prefix[m + 1];
        const uint t0 = md.tet_prefix[m], t1 = md.tet_prefix[m + 1];
        const bool shell = object_is_shell(o);
        float volume = 0.0f;
        if (shell) {
            const float h = thickness[m];
            // Volume of a thin shell as area times thickness. It uses the floored triangle areas,
            // the same ones the vertex volumes are built from, so the shares match the total.
            volume = block_ordered_sum(f0, f1, [&](uint f) { return md.sa_face_area[f] * h; });
        } else if (!o.input_mesh.tets.empty()) {
            volume = block_ordered_sum(t0, t1, [&](uint t) { return md.sa_tet_volume[t]; });
        } else {
            // Without this check a tetrahedral object would fall back on the volume enclosed by
            // its surface, while its vertices have no tetrahedra to take volume from.
            if (o.material_type == MaterialType::Tetrahedral)
                input_error("Mesh {} is set as Tetrahedral type but has no tetrahedron elements!", m);
            // Adds up signed tetrahedra from the origin to each triangle; for a closed surface the
            // parts outside the body cancel. For the corner tetrahedron with vertices at 0 and the
            // unit points, the three faces through the origin give 0 and the slanted one gives
            // dot((1,0,0), (1,1,1)) / 6 = 1 / 6.
            volume = block_ordered_sum(f0, f1, [&](uint f) {
                const uint3 t = md.sa_faces[f];
                return dot(x[t.x], cross(x[t.y] - x[t.x], x[t.z] - x[t.x])) / 6.0f;
            });
        }
        const float surface = block_ordered_sum(f0, f1, [&](uint f) { return md.sa_face_area[f]; });

        // Vertex masses are the body mass times volume shares, so the body volume must
        // be positive: a shell of thickness 0 has none, and a closed mesh wound inward
        // encloses a negative one.
        if (!(volume > 0.0f) || !std::isfinite(volume)) {
            // Same failed test, but a different cause and so a different message: a missing
            // thickness for shells, the winding for solids.
            if (shell)
                input_error("Mesh '{}' (sorted index {}) is a shell of thickness {}: its volume {} must be positive "
                            "for vertex masses; give it a positive thickness.",
                            o.name, m, thickness[m], volume);
            input_error("Mesh '{}' (sorted index {}) encloses volume {}: a closed mesh must be wound with its "
                        "triangles facing outward.",
                        o.name, m, volume);
        }
        const float material_mass = object_mass(o);
        // A given mass takes precedence over the density. With mass 0, density 1000 and volume
        // 0.002 the body weighs 2.
        const float mass = material_mass != 0.0f ? material_mass : object_density(o) * volume;
        if (!(mass > 0.0f) || !std::isfinite(mass))
            input_error("Mesh '{}' (sorted index {}) has body mass {} (mass {}, density {}): it must be positive.",
                        o.name, m, mass, material_mass, object_density(o));
        // Stored after both checks, so the division by the volume in the vertex loop below has a
        // positive, finite divisor.
        md.sa_mesh_volume[m] = volume;
        md.sa_mesh_surface_area[m] = surface;
        md.sa_mesh_mass[m] = mass;
        const uint n = md.vert_prefix[m + 1] - md.vert_prefix[m];
        nuvra::log_info("Mesh {}'s volume = {}{}, body mass = {}, avg vert mass = {}", m, volume,
                        shell ? fmt::format(", surface area = {}", surface) : std::string(), mass, mass / float(n));
    }

    // A solid body without tetrahedra takes its inertia from the enclosed volume: its
    // vertices carry no mass of their own and get the floor without a warning.
    std::vector<uint8_t> carries_mass(M);
    for (uint m = 0; m < M; ++m) carries_mass[m] = object_is_shell(objects[m]) || !objects[m].input_mesh.tets.empty();
    md.sa_vert_mass.assign(V, 0.0f);
    md.sa_vert_mass_inv.assign(V, 0.0f);
    parallel_for(0, V, 256, [&](uint v) {
        const uint m = md.sa_vert_mesh_id[v];
        // The vertex's share of the body volume. With body volume 0.01, body mass 2 and vertex
        // volume 0.0005, the weight is 0.05, the mass 0.1 and the inverse 10. The shares of a
        // shell or tetrahedral body add up to its mass, apart from floors and rounding.
        const float weight = md.sa_vert_volume[v] / md.sa_mesh_volume[m];
        float mass = md.sa_mesh_mass[m] * weight;
        if (!(mass >= kMinArea)) {
            if (carries_mass[m])
                nuvra::log_warn("Vert {} in mesh {} has very small mass {}, volume = {}, weight = {}", v, m, mass,
                                md.sa_vert_volume[v], weight);
            // kMinArea doubles as the floor for masses and keeps the inverse below finite.
            mass = kMinArea;
        }
        md.sa_vert_mass[v] = mass;
        // Inverse mass 0 makes a fixed vertex act as infinitely heavy wherever a correction is
        // scaled by it, while sa_vert_mass keeps the real value.
        md.sa_vert_mass_inv[v] = md.sa_is_fixed[v] == 1 ? 0.0f : 1.0f / mass;
    });
}

// ---- Whole stage -----------------------------------------------------------------------------------

void init_mesh_data(const std::vector<WorldData> &objects, MeshData<std::vector> &host_mesh_data) {
    // Clears leftovers of an earlier call, which init_mesh_elements needs because it appends to
    // fixed_verts. If a later check throws, the record is left partly filled.
    host_mesh_data = MeshData<std::vector>{};
    if (objects.empty()) input_error("No objects registered: register world data before init_solver().");
    // Ahead of the merge, which uses the indices without looking at them again.
    validate_world_data_indices(objects);
    init_mesh_elements(objects, host_mesh_data);
    const MeshData<std::vector> &md = host_mesh_data;
    // Every per-vertex, per-triangle and per-edge array becomes a device buffer.
    if (md.num_verts == 0 || md.num_faces == 0 || md.num_edges == 0)
        input_error("The scene has {} vertices, {} triangles and {} edges: simulation needs at least one of each.",
                    md.num_verts, md.num_faces, md.num_edges);
    // The order matters: the mass stage reads the triangle and tetrahedron lists built by the
    // topology stage.
    init_mesh_topology(host_mesh_data);
    init_mesh_mass_properties(objects, host_mesh_data);
}

// ---- Upload ------------------------------------------------------------------------------------------

namespace {

// Host is MeshData<std::vector>, const for separate device copies.
template <typename Host>
void upload_mesh_data_impl(nuvra::compute::Device &device, nuvra::compute::Stream &stream, Host &h,
                           MeshData<nuvra::compute::Buffer> &d, MeshStorage storage) {
    // The counts are plain values and are copied in both storage modes; the sharing below concerns
    // the arrays alone.
    d.num_meshes = h.num_meshes;
    d.num_verts = h.num_verts;
    d.num_faces = h.num_faces;
    d.num_edges = h.num_edges;
    d.num_dihedral_edges = h.num_dihedral_edges;
    d.num_tets = h.num_tets;
    const bool shared = storage == MeshStorage::SharedWithHost;
    // One helper for both modes. In shared mode the host arrays become the memory behind the
    // buffers and must then keep their size and place.
    auto up = [&](auto &host, auto &buffer) { detail::share_or_upload(device, stream, host, buffer, shared); };

    up(h.sa_mesh_translation, d.sa_mesh_translation);
    up(h.sa_mesh_rotation, d.sa_mesh_rotation);
    up(h.sa_mesh_scale, d.sa_mesh_scale);
    up(h.sa_model_x, d.sa_model_x);
    up(h.sa_material_x, d.sa_material_x);
    up(h.sa_scaled_model_x, d.sa_scaled_model_x);
    up(h.sa_rest_x, d.sa_rest_x);
    up(h.sa_rest_v, d.sa_rest_v);
    up(h.sa_faces, d.sa_faces);
    up(h.sa_edges, d.sa_edges);
    up(h.sa_mesh_face_orientation, d.sa_mesh_face_orientation);
    // Skipped when the scene has none, which leaves these buffers as they were, so users have to
    // look at num_dihedral_edges first. The tetrahedron arrays below are handled the same way.
    if (h.num_dihedral_edges != 0) {
        up(h.sa_dihedral_edges, d.sa_dihedral_edges);
        up(h.sa_dihedral_edge_mesh_id, d.sa_dihedral_edge_mesh_id);
    }
    if (!h.sa_tets.empty()) {
        up(h.sa_tets, d.sa_tets);
        up(h.sa_tet_mesh_id, d.sa_tet_mesh_id);
        up(h.sa_tet_volume, d.sa_tet_volume);
    }
    up(h.sa_mesh_mass, d.sa_mesh_mass);
    up(h.sa_vert_mass, d.sa_vert_mass);
    up(h.sa_vert_mass_inv, d.sa_vert_mass_inv);
    up(h.sa_is_fixed, d.sa_is_fixed);
    up(h.sa_fixed_stiffness, d.sa_fixed_stiffness);
    up(h.sa_vert_mesh_type, d.sa_vert_mesh_type);
    up(h.sa_vert_local_id, d.sa_vert_local_id);
    up(h.sa_vert_mesh_id, d.sa_vert_mesh_id);
    up(h.sa_face_mesh_id, d.sa_face_mesh_id);
    up(h.sa_edge_mesh_id, d.sa_edge_mesh_id);
    up(h.sa_mesh_surface_area, d.sa_mesh_surface_area);
    up(h.sa_mesh_volume, d.sa_mesh_volume);
    up(h.sa_vert_area, d.sa_vert_area);
    up(h.sa_edge_area, d.sa_edge_area);
    up(h.sa_face_area, d.sa_face_area);
    up(h.sa_vert_volume, d.sa_vert_volume);
    up(h.sa_vert_thickness, d.sa_vert_thickness);
    up(h.sa_edge_thickness, d.sa_edge_thickness);
    up(h.sa_face_thickness, d.sa_face_thickness);
    up(h.vert_neighbors, d.vert_neighbors);
    up(h.vert_adj_faces, d.vert_adj_faces);
    up(h.vert_adj_edges, d.vert_adj_edges);
    up(h.vert_adj_dihedral_edges, d.vert_adj_dihedral_edges);
    up(h.vert_adj_tets, d.vert_adj_tets);
    up(h.edge_adj_faces, d.edge_adj_faces);
    up(h.edge_adj_edges, d.edge_adj_edges);
    up(h.face_edges, d.face_edges);
    up(h.face_adj_faces, d.face_adj_faces);
    up(h.edge_adj_faces_csr, d.edge_adj_faces_csr);
    up(h.edge_adj_edges_csr, d.edge_adj_edges_csr);
    up(h.face_adj_faces_csr, d.face_adj_faces_csr);
    // Waits for the copies, so the host arrays may be changed or released once this returns.
    stream << nuvra::compute::synchronize();
}

}  // namespace

void upload_mesh_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                      const MeshData<std::vector> &h, MeshData<nuvra::compute::Buffer> &d) {
    // A const record cannot lend its memory to the device, hence the fixed mode.
    upload_mesh_data_impl(device, stream, h, d, MeshStorage::Separate);
}

void upload_mesh_data(nuvra::compute::Device &device, nuvra::compute::Stream &stream, MeshData<std::vector> &h,
                      MeshData<nuvra::compute::Buffer> &d, MeshStorage storage) {
    upload_mesh_data_impl(device, stream, h, d, storage);
}

// Frees arrays on both sides, so it must come after the last stage that reads them. The nested
// host lists and the counts stay.
void release_setup_only_arrays(MeshData<std::vector> &h, MeshData<nuvra::compute::Buffer> &d) {
    // The buffer first: it may lie over the host array.
    auto release = [](auto &host, auto &buffer) {
        // The parameters are references, so the reference is stripped to name the type whose empty
        // value is assigned.
        buffer = std::remove_reference_t<decltype(buffer)>{};
        // Swapping with an empty temporary hands over the storage, which is freed at the end of
        // the statement; clear() on a vector would keep its capacity.
        std::remove_reference_t<decltype(host)>{}.swap(host);
    };
    release(h.sa_model_x, d.sa_model_x);
    release(h.sa_scaled_model_x, d.sa_scaled_model_x);
    release(h.sa_rest_v, d.sa_rest_v);
    release(h.vert_adj_dihedral_edges, d.vert_adj_dihedral_edges);
    release(h.vert_adj_tets, d.vert_adj_tets);
    release(h.face_adj_faces, d.face_adj_faces);
    release(h.face_adj_faces_csr, d.face_adj_faces_csr);
}

}  // namespace tolv::Initializer
