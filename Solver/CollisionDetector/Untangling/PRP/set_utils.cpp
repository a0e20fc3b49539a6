/*
 * Computes inverse effective masses of hits, merges ascending id lists and answers mesh adjacency
 * questions, all without state of its own. The mass sum runs over the source and then the target
 * vertices through one helper that checks the index and clamps the mass. The list-based adjacency
 * tests share one CSR lookup that validates the offsets before it searches, while the edge and
 * face tests compare the stored vertex ids directly. Bad element ids end in a fatal log instead of
 * a false result.
 */
#include "Solver/CollisionDetector/Untangling/PRP/set_utils.h"

#include <algorithm>

#include "nuvra/log.h"

namespace tolv {

namespace {

// One term of the sum: weight 0.5 on mass 2 gives 0.25 * 0.5 = 0.125. The clamp to 1e-8 keeps the
// division finite for a vertex of zero mass.
float inverse_mass_term(float weight, uint32_t vertex, const std::vector<float> &masses) {
    if (vertex >= masses.size())
        nuvra::log_fatal("hit_inverse_effective_mass: vertex {} out of range {}.", vertex, masses.size());
    const float m = std::max(1e-8f, masses[vertex]);
    return weight * weight * (1.0f / m);
}

// True when value occurs in list `list` of the CSR array A of `count` lists.
bool csr_list_contains(const std::vector<uint32_t> &A, uint32_t count, uint32_t list, uint32_t value,
                       const char *what) {
    // The array starts with count + 1 offsets, so list + 1 is readable once both tests pass. The
    // size_t cast keeps count + 1 from wrapping.
    if (list >= count || size_t(count) + 1 > A.size())
        nuvra::log_fatal("{}: list {} out of range {} (array of {} entries).", what, list, count, A.size());
    // Offsets count from the start of A itself, not from the end of the offset table. For count 2
    // and A = {3, 5, 6, 7, 8, 9}, list 0 is {7, 8} and list 1 is {9}.
    const uint32_t begin = A[list], end = A[list + 1];
    if (begin > end || end > A.size())
        nuvra::log_fatal("{}: list {} spans [{}, {}) of {} entries.", what, list, begin, end, A.size());
    return std::find(A.begin() + begin, A.begin() + end, value) != A.begin() + end;
}

}  // namespace

float hit_inverse_effective_mass(const PRPHitRecord &hit, const std::vector<float> &masses) {
    const uint32_t ns = prp_hit_source_vertex_count(hit.hit_type);
    const uint32_t nt = prp_hit_target_vertex_count(hit.hit_type);
    if (ns == 0) return 1.0f;
    float sum = 0.0f;
    // Keep the order of the additions: a float sum can change in its last bits when the terms are
    // reordered.
    for (uint32_t k = 0; k < ns; ++k) sum += inverse_mass_term(prp_hit_source_weight(hit, k), hit.source_verts[k], masses);
    for (uint32_t k = 0; k < nt; ++k) sum += inverse_mass_term(prp_hit_target_weight(hit, k), hit.target_verts[k], masses);
    return sum;
}

std::vector<uint32_t> sorted_set_intersection(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    std::vector<uint32_t> out;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Two-pointer merge: the smaller head can have no partner further on, because both lists
        // ascend. Unsorted input would silently lose matches.
        if (a[i] < b[j]) ++i;
        else if (b[j] < a[i]) ++j;
        else {
            out.push_back(a[i]);
            ++i;
            ++j;
        }
    }
    return out;
}

std::vector<uint32_t> sorted_set_difference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    std::vector<uint32_t> out;
    size_t i = 0, j = 0;
    while (i < a.size()) {
        // The j == b.size() test comes first so that b is not read past its end; from then on the
        // rest of a is copied. For a = {1, 3, 5} and b = {3, 4} the result is {1, 5}.
        if (j == b.size() || a[i] < b[j]) out.push_back(a[i++]);
        else if (b[j] < a[i]) ++j;
        else {
            ++i;
            ++j;
        }
    }
    return out;
}

bool edge_has_vertex(const MeshData<std::vector> &mesh, uint32_t edge, uint32_t vertex) {
    if (edge >= mesh.sa_edges.size()) nuvra::log_fatal("edge_has_vertex: edge {} out of range {}.", edge, mesh.sa_edges.size());
    const uint2 e = mesh.sa_edges[edge];
    return e.x == vertex || e.y == vertex;
}

bool face_has_vertex(const MeshData<std::vector> &mesh, uint32_t face, uint32_t vertex) {
    if (face >= mesh.sa_faces.size()) nuvra::log_fatal("face_has_vertex: face {} out of range {}.", face, mesh.sa_faces.size());
    const uint3 f = mesh.sa_faces[face];
    return f.x == vertex || f.y == vertex || f.z == vertex;
}

// The list searched belongs to the edge although the face is the earlier parameter; swapping the
// two ids still compiles.
bool edge_faces_contain(const MeshData<std::vector> &mesh, uint32_t face, uint32_t edge) {
    return csr_list_contains(mesh.edge_adj_faces_csr, mesh.num_edges, edge, face, "edge_faces_contain");
}

bool edge_edges_contain(const MeshData<std::vector> &mesh, uint32_t edge, uint32_t other) {
    return csr_list_contains(mesh.edge_adj_edges_csr, mesh.num_edges, edge, other, "edge_edges_contain");
}

bool vertex_neighbours_contain(const MeshData<std::vector> &mesh, uint32_t vertex, uint32_t other) {
    return csr_list_contains(mesh.vert_neighbors, mesh.num_verts, vertex, other, "vertex_neighbours_contain");
}

}  // namespace tolv
