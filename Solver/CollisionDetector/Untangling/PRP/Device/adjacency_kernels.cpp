// Hit-graph unions: hits of one task whose elements are neighbours on both sides of the
// contour (product adjacency), and entry and exit hits of one ray through a solid.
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
SolidSide solid_side(const HitWord &h, float3 dir, View<uint3> faces, View<uint2> edges, View<uint> face_mesh_id,
                     View<uint> vert_mesh_id, View<uint> vert_sim_type, View<float3> face_normals,
                     View<float3> edge_normals) {
    if (h.kind == kKindVF) return {dot(face_normals[h.dst], dir), face_mesh_id[h.dst], vert_sim_type[faces[h.dst].x]};
    if (h.kind == kKindEE) {
        const uint v = edges[h.dst].x;
        return {dot(edge_normals[h.dst], dir), vert_mesh_id[v], vert_sim_type[v]};
    }
    return {dot(face_normals[h.src], dir), face_mesh_id[h.src], vert_sim_type[faces[h.src].x]};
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

    // Joins the hit where a task's ray enters a solid with the nearest later hit of the
    // same ray on the same object, when that one faces the way out. FV rays run against
    // the task direction, hence the opposite signs.
    union_solid_interior_adjacency = device.compile(
        [](uint i, View<uint2> hits, View<float4> hit_attrs, View<uint> hit_task, View<uint2> task_hit_range,
           View<float3> task_directions, View<uint> parent, View<uint> changed, View<uint> converged, View<uint3> faces,
           View<uint2> edges, View<uint> face_mesh_id, View<uint> vert_mesh_id, View<uint> vert_sim_type,
           View<float3> face_normals, View<float3> edge_normals, uint hit_count, uint all_meshes, float normal_eps,
           float dist_eps) {
            if (i >= hit_count || converged[0] != 0) return;
            const uint task = hit_task[i];
            const HitWord h = decode_hit(hits[i]);
            if (h.kind > kKindFV) return;
            const float t = hit_attrs[i].z;
            const float3 dir = task_directions[task];
            const SolidSide in =
                solid_side(h, dir, faces, edges, face_mesh_id, vert_mesh_id, vert_sim_type, face_normals, edge_normals);
            if (all_meshes == 0 && in.sim_type != 1 && in.sim_type != 2) return;
            const bool enters = h.kind == kKindFV ? in.facing > normal_eps : in.facing < -normal_eps;
            if (!enters) return;

            const uint2 range = task_hit_range[task];
            float best = 1e30f;
            uint partner = hit_count;
            for (uint q = 0; q < range.y; ++q) {
                const uint j = range.x + q;
                if (j == i) continue;
                const HitWord o = decode_hit(hits[j]);
                if (o.kind != h.kind) continue;
                bool same_origin;
                uint group;
                if (h.kind == kKindVF) {
                    same_origin = o.src == h.src;
                    group = face_mesh_id[o.dst];
                } else if (h.kind == kKindEE) {
                    same_origin = o.src == h.src;
                    group = vert_mesh_id[edges[o.dst].x];
                } else {
                    same_origin = o.dst == h.dst;
                    group = face_mesh_id[o.src];
                }
                if (!same_origin || group != in.group) continue;
                const float gap = hit_attrs[j].z - t;
                if (gap > dist_eps && gap < best) {
                    best = gap;
                    partner = j;
                }
            }
            if (partner >= hit_count) return;
            const SolidSide out = solid_side(decode_hit(hits[partner]), dir, faces, edges, face_mesh_id, vert_mesh_id,
                                             vert_sim_type, face_normals, edge_normals);
            const bool exits = h.kind == kKindFV ? out.facing < -normal_eps : out.facing > normal_eps;
            if (exits) union_roots(parent, changed, i, partner);
        });
}

}  // namespace tolv
