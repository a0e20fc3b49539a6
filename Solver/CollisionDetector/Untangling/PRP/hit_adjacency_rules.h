#pragma once
// The ten rules by which two hits of one contour under one direction are neighbours on
// the mesh (product adjacency: neighbours on the source side and on the target side), and
// the rule by which a hit joins its contour's boundary. Both PRP paths walk these: the CPU
// path over its per-element hit buckets, the device kernels over the keyed hit table.
#include <cstdint>

#include "Solver/Core/float_n.h"

namespace tolv {

// Hit kinds as both paths number them (PRPHitRecord::Type and the kind bits of a device hit word).
inline constexpr uint32_t kPrpHitVF = 0, kPrpHitEE = 1, kPrpHitFV = 2;

// The mesh adjacency lists the rules read, each a flat CSR list (row begins first).
enum class PrpMeshList : uint32_t { VertexVertices, VertexFaces, VertexEdges, EdgeFaces, EdgeEdges };

inline bool prp_has_vertex(const uint3 &f, uint32_t v) { return f.x == v || f.y == v || f.z == v; }
inline bool prp_has_vertex(const uint2 &e, uint32_t v) { return e.x == v || e.y == v; }

// Visits the neighbour candidates of a hit of `kind` from element `src` to element `dst`,
// rule by rule (1 to 10) in a fixed order. `mesh` gives face(f) and edge(e) (vertex ids),
// face_edges(f), for_each(list, row, fn) over a row's entries in order and
// contains(list, row, value). row(element, kind, test) visits the other hits of `kind`
// whose source is `element` and keeps those for which test(source, target) holds.
template <typename Mesh, typename Row>
inline void for_each_prp_adjacency_rule(const Mesh &mesh, uint32_t kind, uint32_t src, uint32_t dst, Row &&row) {
    using L = PrpMeshList;
    if (kind == kPrpHitVF) {
        const uint32_t v = src, f = dst;
        // 1: a neighbouring vertex onto the same face.
        mesh.for_each(L::VertexVertices, v,
                      [&](uint32_t u) { row(u, kPrpHitVF, [&](uint32_t, uint32_t d) { return d == f; }); });
        // 2: a face around v onto a vertex of f.
        mesh.for_each(L::VertexFaces, v, [&](uint32_t g) {
            row(g, kPrpHitFV, [&](uint32_t, uint32_t d) { return prp_has_vertex(mesh.face(f), d); });
        });
        // 3: an edge at v onto an edge beside f.
        mesh.for_each(L::VertexEdges, v, [&](uint32_t e) {
            row(e, kPrpHitEE, [&](uint32_t, uint32_t d) { return mesh.contains(L::EdgeFaces, d, f); });
        });
    } else if (kind == kPrpHitFV) {
        const uint32_t f = src, v = dst;
        const uint3 fv = mesh.face(f);
        // 4: a vertex of f onto a face around v.
        for (uint32_t k = 0; k < 3; ++k)
            row(fv[k], kPrpHitVF, [&](uint32_t, uint32_t d) { return prp_has_vertex(mesh.face(d), v); });
        // 5: f itself onto a neighbouring vertex.
        row(f, kPrpHitFV, [&](uint32_t, uint32_t d) { return mesh.contains(L::VertexVertices, v, d); });
        // 6: an edge of f onto an edge at v.
        const uint3 fe = mesh.face_edges(f);
        for (uint32_t k = 0; k < 3; ++k)
            row(fe[k], kPrpHitEE, [&](uint32_t, uint32_t d) { return prp_has_vertex(mesh.edge(d), v); });
    } else if (kind == kPrpHitEE) {
        const uint32_t e1 = src, e2 = dst;
        const uint2 ev = mesh.edge(e1);
        // 7: a vertex of e1 onto a face beside e2.
        for (uint32_t k = 0; k < 2; ++k)
            row(ev[k], kPrpHitVF, [&](uint32_t, uint32_t d) { return mesh.contains(L::EdgeFaces, e2, d); });
        // 8: a face beside e1 onto a vertex of e2.
        mesh.for_each(L::EdgeFaces, e1, [&](uint32_t g) {
            row(g, kPrpHitFV, [&](uint32_t, uint32_t d) { return prp_has_vertex(mesh.edge(e2), d); });
        });
        // 9: e1 itself onto an edge next to e2.
        row(e1, kPrpHitEE,
            [&](uint32_t s, uint32_t d) { return s == e1 && mesh.contains(L::EdgeEdges, e2, d); });
        // 10: an edge next to e1 onto e2.
        mesh.for_each(L::EdgeEdges, e1,
                      [&](uint32_t u) { row(u, kPrpHitEE, [&](uint32_t, uint32_t d) { return d == e2; }); });
    }
}

// Whether a hit of contour `contour` joins the contour's boundary: each of its ns source
// vertices lies on the contour's side `source_side` and each of its nt target vertices on
// the other side. on_side(vertex, code) answers whether the vertex carries the contour-side
// code 2 * contour + side. A hit without vertices on either side (an unknown kind) does not join.
template <typename OnSide>
inline bool prp_hit_joins_contour_boundary(const uint32_t *source_verts, uint32_t ns, const uint32_t *target_verts,
                                           uint32_t nt, uint32_t contour, uint32_t source_side, OnSide &&on_side) {
    if (ns == 0 || nt == 0) return false;
    const uint32_t a = 2u * contour + source_side, b = 2u * contour + (source_side ^ 1u);
    for (uint32_t k = 0; k < ns; ++k)
        if (!on_side(source_verts[k], a)) return false;
    for (uint32_t k = 0; k < nt; ++k)
        if (!on_side(target_verts[k], b)) return false;
    return true;
}

}  // namespace tolv
