// Hit-graph unions: hits of one task whose elements are neighbours on both sides of the
// contour (product adjacency), and entry and exit hits of one ray through a solid (their
// pairs found once a call, joined in every pass).
#include <algorithm>
#include <cstdint>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/hit_math.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_adjacency_rules.h"

namespace tolv {

using namespace prp;

namespace {

static_assert(kKindVF == kPrpHitVF && kKindEE == kPrpHitEE && kKindFV == kPrpHitFV);

// Mesh topology the product-adjacency kernel walks; views of the device mesh buffers, read
// through the accessors the shared adjacency rules call.
struct MeshTopology {
    View<uint3> faces;
    View<uint2> edges;
    View<uint3> face_edge_ids;
    View<uint> vert_adj_verts, vert_adj_faces, vert_adj_edges, edge_adj_faces, edge_adj_edges;

    uint3 face(uint f) const { return faces[f]; }
    uint2 edge(uint e) const { return edges[e]; }
    uint3 face_edges(uint f) const { return face_edge_ids[f]; }
    View<uint> list(PrpMeshList l) const {
        switch (l) {
        case PrpMeshList::VertexVertices: return vert_adj_verts;
        case PrpMeshList::VertexFaces: return vert_adj_faces;
        case PrpMeshList::VertexEdges: return vert_adj_edges;
        case PrpMeshList::EdgeFaces: return edge_adj_faces;
        default: return edge_adj_edges;
        }
    }
    template <typename Visit> void for_each(PrpMeshList l, uint x, Visit &&visit) const {
        const View<uint> csr = list(l);
        const uint end = csr[x + 1];
        for (uint k = csr[x]; k < end; ++k) visit(csr[k]);
    }
    bool contains(PrpMeshList l, uint row, uint value) const { return csr_row_contains(list(l), row, value); }
};

// Every visited hit must be of the kind its rule expects; anything else means an
// inconsistent keyed table.
bool assert_typed_argument(uint2 w, uint expected_kind) {
    const bool ok = (w.x >> 30) == expected_kind;
    nuvra::compute::device_assert(ok, "Type assertion failed");
    return ok;
}

// Calls unite(j) for every hit j of the same task adjacent to hit i (kind, source s,
// target d) by the shared rule of its pair of kinds.
template <typename Unite>
void for_each_product_adjacent_hit(const MeshTopology &m, const KeyedRows &rows, uint i, uint task, const HitWord &h,
                                   Unite &&unite) {
    auto row = [&](uint element, uint kind, auto &&test) {
        for_each_hit_in_keyed_row(rows, i, task, element, kind, [&](uint j, uint2 w) {
            if (!assert_typed_argument(w, kind)) return;
            const HitWord o = decode_hit(w);
            if (test(o.src, o.dst)) unite(j);
        });
    };
    for_each_prp_adjacency_rule(m, h.kind, h.src, h.dst, row);
}

// Which way a hit's surface faces the task direction, and the object it lies on.
struct SolidSide {
    float facing;   // dot of the hit surface's normal with the direction
    uint group;     // object of the hit surface
    uint sim_type;  // simulation type of that object
};
// The mesh tables solid_side reads; views of the device mesh and normal buffers.
struct SolidMesh {
    View<uint3> faces;
    View<uint2> edges;
    View<uint> face_mesh_id, vert_mesh_id, vert_sim_type;
    View<float3> face_normals, edge_normals;
};
SolidSide solid_side(const HitWord &h, float3 dir, const SolidMesh &m) {
    if (h.kind == kKindVF)
        return {dot(m.face_normals[h.dst], dir), m.face_mesh_id[h.dst], m.vert_sim_type[m.faces[h.dst].x]};
    if (h.kind == kKindEE) {
        const uint v = m.edges[h.dst].x;
        return {dot(m.edge_normals[h.dst], dir), m.vert_mesh_id[v], m.vert_sim_type[v]};
    }
    return {dot(m.face_normals[h.src], dir), m.face_mesh_id[h.src], m.vert_sim_type[m.faces[h.src].x]};
}

// The ray a hit lies on within its task: its kind, then the ray's origin element (VF and
// EE rays start at the source element, FV rays at the target vertex).
uint64_t ray_key(const HitWord &h) { return (uint64_t(h.kind) << 32) | (h.kind == kKindFV ? h.dst : h.src); }

// The solid-interior partner of hit i, whose ray's hits are listed in `ray`: when i
// enters a solid, the nearest later hit of the ray on the same object (gap above dist_eps
// and below 1e30; of equal gaps the smallest index), provided that one faces the way out;
// hit_count otherwise. FV rays run against the task direction, hence the opposite
// signs.
uint solid_interior_partner(const SolidMesh &m, View<uint2> hits, View<float4> hit_attrs, View<uint> ray, uint i,
                            float3 dir, uint hit_count, uint all_meshes, float normal_eps, float dist_eps) {
    const HitWord h = decode_hit(hits[i]);
    if (h.kind > kKindFV) return hit_count;
    const SolidSide in = solid_side(h, dir, m);
    if (all_meshes == 0 && in.sim_type != 1 && in.sim_type != 2) return hit_count;
    const bool enters = h.kind == kKindFV ? in.facing > normal_eps : in.facing < -normal_eps;
    if (!enters) return hit_count;

    const float t = hit_attrs[i].z;
    float best = 1e30f;
    uint partner = hit_count;
    for (uint q = 0; q < ray.size(); ++q) {
        const uint j = ray[q];
        if (j == i || solid_side(decode_hit(hits[j]), dir, m).group != in.group) continue;
        const float gap = hit_attrs[j].z - t;
        if (gap > dist_eps && (gap < best || (gap == best && partner < hit_count && j < partner))) {
            best = gap;
            partner = j;
        }
    }
    if (partner >= hit_count) return hit_count;
    const SolidSide out = solid_side(decode_hit(hits[partner]), dir, m);
    const bool exits = h.kind == kKindFV ? out.facing < -normal_eps : out.facing > normal_eps;
    return exits ? partner : hit_count;
}

}  // namespace

void DevicePRPPrecomputeShaders::compile_product_adjacency_and_union_find(
    AsyncCompiler &compiler, const MeshData<nuvra::compute::Buffer> &mesh_data) {
    const nuvra::compute::Device &device = compiler.device;
    build_keyed_csr_hash_kernels(device, *this);

    const MeshTopology topo{mesh_data.sa_faces.view(),           mesh_data.sa_edges.view(),
                            mesh_data.face_edges.view(),         mesh_data.vert_neighbors.view(),
                            mesh_data.vert_adj_faces.view(),     mesh_data.vert_adj_edges.view(),
                            mesh_data.edge_adj_faces_csr.view(), mesh_data.edge_adj_edges_csr.view()};

    union_product_adjacency =
        device.compile([topo](uint i, View<uint> row_counts, View<uint> row_begin, View<uint> row_hits,
                              View<uint> hash_keys, View<uint2> hits, View<float4> /*hit_attrs*/, View<uint> hit_task,
                              View<uint> parent, View<uint> changed, View<uint> converged, uint vertex_count,
                              uint edge_count, uint elem_count, uint hash_capacity, uint hit_count) {
            if (i >= hit_count || converged[0] != 0) return;
            const KeyedRows rows{row_counts,   row_begin,  row_hits,   hash_keys,    hits,
                                 vertex_count, edge_count, elem_count, hash_capacity};
            for_each_product_adjacent_hit(topo, rows, i, hit_task[i], decode_hit(hits[i]),
                                          [&](uint j) { union_roots(parent, changed, i, j); });
        });

    // Joins every hit with its solid-interior partner (hit_count: none).
    union_solid_interior_adjacency =
        device.compile([](uint i, View<uint> partner, View<uint> parent, View<uint> changed, View<uint> converged,
                          uint hit_count) {
            if (i >= hit_count || converged[0] != 0) return;
            const uint j = partner[i];
            if (j < hit_count) union_roots(parent, changed, i, j);
        });

    // One block a task: sorts the task's hits by ray (kind, origin element), then index,
    // into its slice of ray_order, then gives every hit its solid-interior partner, looking
    // only at the hits of its own ray.
    find_solid_interior_partners = device.compile_block(
        [](nuvra::compute::Block &b, View<uint2> hits, View<float4> hit_attrs, View<uint2> task_hit_range,
           View<float3> task_directions, View<uint> ray_order, View<uint> partner, View<uint3> faces,
           View<uint2> edges, View<uint> face_mesh_id, View<uint> vert_mesh_id, View<uint> vert_sim_type,
           View<float3> face_normals, View<float3> edge_normals, uint task_count, uint hit_count, uint all_meshes,
           float normal_eps, float dist_eps) {
            const uint task = b.block_id();
            if (task >= task_count) return;
            const uint2 range = task_hit_range[task];
            if (range.y == 0) return;
            nuvra::compute::device_assert(range.x <= hit_count && range.y <= hit_count - range.x,
                                          "Task hit range out of the hit list");
            const SolidMesh mesh{faces, edges, face_mesh_id, vert_mesh_id, vert_sim_type, face_normals, edge_normals};
            uint *order = ray_order.subview(range.x, range.y).data();
            for (uint q = 0; q < range.y; ++q) order[q] = range.x + q;
            auto key = [&](uint j) { return ray_key(decode_hit(hits[j])); };
            std::sort(order, order + range.y, [&](uint a, uint c) {
                const uint64_t ka = key(a), kc = key(c);
                return ka < kc || (ka == kc && a < c);
            });
            const float3 dir = task_directions[task];
            for (uint first = 0; first < range.y;) {
                const uint64_t k = key(order[first]);
                uint last = first + 1;
                while (last < range.y && key(order[last]) == k) ++last;
                const View<uint> ray(order + first, last - first);
                for (uint q = first; q < last; ++q)
                    partner[order[q]] = solid_interior_partner(mesh, hits, hit_attrs, ray, order[q], dir, hit_count,
                                                               all_meshes, normal_eps, dist_eps);
                first = last;
            }
        });
}

}  // namespace tolv
