// Face, edge and vertex normals and the per-vertex contour-side lists on the host.
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"

#include <algorithm>

#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "Solver/Utils/concurrent_nested_vector.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv::utils {

namespace {

float3 normalized_or_zero(const float3 &n) {
    const float L = n.z * n.z + (n.x * n.x + n.y * n.y);
    // The negated comparison also catches NaN, which would pass a plain "L <= 1e-20f" test. The
    // limit applies to the squared length, so vectors up to about 1e-10 long become zero.
    if (!(L > 1e-20f)) return float3(0.0f);
    const float len = std::sqrt(L);
    return float3(n.x / len, n.y / len, n.z / len);
}

// Normalised area-weighted sum of the listed faces' normals.
float3 blended_normal(std::span<const uint> faces, const MeshData<std::vector> &mesh,
                      const std::vector<float3> &face_normals) {
    // The face normals are already unit length or zero, so the area factor supplies the whole
    // weight. An empty face list leaves the sum at zero, and the result is the zero vector.
    float3 m(0.0f);
    for (const uint f : faces) m += face_normals[f] * mesh.sa_face_area[f];
    return normalized_or_zero(m);
}

}  // namespace

// The edge and vertex passes read face_normals, so the face pass has to be complete before they
// start. Within a pass each index writes only its own slot, which lets the loops run in parallel
// without locks.
void compute_normals(const MeshData<std::vector> &mesh, const SimulationData<std::vector> &sim,
                     std::vector<float3> &face_normals, std::vector<float3> &edge_normals,
                     std::vector<float3> &vertex_normals) {
    const uint F = mesh.num_faces, E = mesh.num_edges, V = mesh.num_verts;
    if (face_normals.size() < F || edge_normals.size() < E || vertex_normals.size() < V)
        nuvra::log_fatal("Normal arrays of {}, {}, {} entries for {} faces, {} edges, {} vertices.",
                         face_normals.size(), edge_normals.size(), vertex_normals.size(), F, E, V);
    if (sim.x_iter.size() < V)
        nuvra::log_fatal("Normals of {} vertices need as many positions ({}).", V, sim.x_iter.size());
    const std::vector<float3> &x = sim.x_iter;
    parallel_for(0, F, 256, [&](uint f) {
        const uint3 t = mesh.sa_faces[f];
        const float3 e1 = x[t.y] - x[t.x], e2 = x[t.z] - x[t.x];
        // Cross product of the two edges leaving the first corner. Corners (0,0,0), (1,0,0),
        // (0,1,0) give (0, 0, 1), and a set orientation flag on the face's mesh turns that to
        // point along negative z.
        const float3 n = normalized_or_zero(float3(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z,
                                                   e1.x * e2.y - e1.y * e2.x));
        const float sign = mesh.sa_mesh_face_orientation[mesh.sa_face_mesh_id[f]] != 0 ? -1.0f : 1.0f;
        face_normals[f] = float3(sign * n.x, sign * n.y, sign * n.z);
    });
    parallel_for(0, E, 256,
                 [&](uint e) { edge_normals[e] = blended_normal(csr_row(mesh.edge_adj_faces_csr, e, "edge_adj_faces_csr"), mesh, face_normals); });
    parallel_for(0, V, 256,
                 [&](uint v) { vertex_normals[v] = blended_normal(csr_row(mesh.vert_adj_faces, v, "vert_adj_faces"), mesh, face_normals); });
}

void compute_vert_in_boundary_flag(const CollisionData<std::vector> &collision,
                                   const UntanglingData<std::vector> &untangling, const MeshData<std::vector> &mesh,
                                   std::vector<std::vector<uint>> &lists) {
    // The number of pairs comes from entry 1 of the counts, not from the list's size, which may be
    // larger. Without that entry n is 0 and every vertex ends up with an empty list.
    const uint n = collision.narrow_phase_collision_count.size() > 1 ? collision.narrow_phase_collision_count[1] : 0u;
    if (collision.narrow_phase_list_ef.size() < n || untangling.ef_pair_contour_index.size() < n ||
        untangling.ef_pair_mesh_index.size() < n)
        nuvra::log_fatal("Boundary lists of {} EF pairs need as many pairs ({}), contours ({}) and sides ({}).", n,
                         collision.narrow_phase_list_ef.size(), untangling.ef_pair_contour_index.size(),
                         untangling.ef_pair_mesh_index.size());
    ConcurrentNestedVector nested;
    nested.resize(mesh.num_verts);
    parallel_for(0, n, 256, [&](uint i) {
        const uint *ids = collision.narrow_phase_list_ef[i].indices;
        if (ids[0] == ids[1]) return;  // loop-vertex pair
        uint id = 0;
        if (!untangle::ef_pair_contour_side(untangling.ef_pair_contour_index[i], untangling.ef_pair_mesh_index[i], id))
            return;
        // The mask clears the top bit, leaving the vertex id used as the index. Indices 0 and 1
        // are the edge and 2 to 4 the face: a pair with side id 6 (contour 3, side 0) adds 6 to
        // both edge vertices and 7 to the three face vertices.
        nested.push_back(ids[0] & 0x7FFFFFFFu, id);
        nested.push_back(ids[1] & 0x7FFFFFFFu, id);
        for (int k = 2; k < 5; ++k) nested.push_back(ids[k] & 0x7FFFFFFFu, id ^ 1u);
    });
    lists = std::move(nested.lists);
    nested.resize(0);
    // Parallel pushes arrive in no fixed order, and pairs sharing a vertex push the same id
    // repeatedly. Sorting and removing duplicates turns {7, 2, 7} into {2, 7}, making the result
    // repeatable and giving the ascending lists that the set operations in merge.cpp depend on.
    parallel_for(0, uint(lists.size()), 256, [&](uint v) {
        std::vector<uint> &l = lists[v];
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    });
}

}  // namespace tolv::utils
