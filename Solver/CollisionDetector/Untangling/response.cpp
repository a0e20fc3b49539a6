// The ICM and GIA untangling methods: per-pair response directions and stiffnesses, the
// GIA regions enclosed by each contour with their labels, and the penalty terms they add
// to the host Newton system.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "Solver/Utils/csr.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

using CollisionPair::EfPair;
namespace un = untangle;

namespace {

template <typename T> const T &checked_at(const std::vector<T> &v, size_t i, const char *what) {
    if (i >= v.size()) nuvra::log_error_and_throw("{} index {} beyond {}", what, i, v.size());
    return v[i];
}

}  // namespace

// ---- Penalty terms of the pairs ---------------------------------------------------------------------

void IntersectionResolver::host_assemble_ef_penalty(float gradient_sign, const char *nan_message) {
    CollisionData<std::vector> &c = *host_collision_data;
    SimulationData<std::vector> &sim = *host_sim_data;
    std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    const uint n = std::min<uint>(host_ef_pair_count(), uint(pairs.size()));
    const bool gia = gradient_sign < 0.0f;

    // Directions first: a zero or (for GIA) non-finite response is reset to (0, 1, 0) with
    // no stiffness; a NaN that remains fails the iteration before the system changes.
    std::atomic<bool> nan_found{false};
    parallel_for(0, n, 256, [&](uint i) {
        EfPair &p = pairs[i];
        const float3 G = un::ef_gradient(p);
        const float b = dot(G, G);
        if (b < 1e-12f || (gia && !std::isfinite(b))) {
            un::set_ef_gradient(p, float3(0.0f, 1.0f, 0.0f));
            p.stiff = 0.0f;
            return;
        }
        const float3 nrm = G / std::sqrt(b);
        if (std::isnan(p.stiff) || (gia && std::isinf(p.stiff)) || is_nan_float3(nrm))
            nan_found.store(true, std::memory_order_relaxed);
    });
    if (nan_found.load()) nuvra::log_error_and_throw("{}", nan_message);

    const uint num_dofs = uint(std::min({size_t(sim.num_dofs), sim.cg_b.size(), sim.hessian_diag.size()}));
    const uint num_verts = uint(std::min(sim.vert_to_dof.size(), sim.x_local_rest.size()));
    std::vector<uint> &locks = host_untangling_data->vertex_locks;
    if (locks.size() < num_dofs) nuvra::log_error_and_throw("{} lock words for {} DOFs", locks.size(), num_dofs);
    parallel_for(0, n, 256, [&](uint i) {
        const EfPair &p = pairs[i];
        const float k = p.stiff;
        if (k == 0.0f) return;
        un::DofEntry entries[un::kMaxEfDofEntries];
        const uint count = un::ef_pair_dof_entries(
            p, num_verts, num_dofs, [&](uint v) { return sim.vert_to_dof[v]; },
            [&](uint v) { return sim.x_local_rest[v]; }, entries);
        if (count == 0) nuvra::log_error_and_throw("EF pair {} names a vertex or DOF outside the maps", i);
        const float3 G = un::ef_gradient(p);
        const float3 nrm = un::ef_response_direction(p);
        const float3x3 nn = outer_product(nrm, nrm);
        for (uint e = 0; e < count; ++e) {
            const uint d = entries[e].dof;
            const float beta = entries[e].coefficient;
            // The right-hand side holds the negative gradient.
            un::lock_word(locks[d]);
            sim.cg_b[d] -= G * (gradient_sign * k * beta);
            un::unlock_word(locks[d]);
            un::lock_word(locks[d]);
            sim.hessian_diag[d] += nn * (k * beta * beta);
            un::unlock_word(locks[d]);
        }
    });
}

// Pairs of the step, all of which the contour stage must have labelled.
uint IntersectionResolver::contoured_pair_count(const char *method) const {
    const uint n = std::min<uint>(host_ef_pair_count(), uint(host_collision_data->narrow_phase_list_ef.size()));
    const UntanglingData<std::vector> &u = *host_untangling_data;
    if (n != 0 && (u.ef_pair_contour_index.size() < n || u.ef_pair_mesh_index.size() < n))
        nuvra::log_error_and_throw("{} needs the contours of all {} EF pairs", method, n);
    return n;
}

// ---- ICM ----------------------------------------------------------------------------------------------

void IntersectionResolver::compute_icm_response() {
    CollisionData<std::vector> &c = *host_collision_data;
    const MeshData<std::vector> &m = *host_mesh_data;
    const UntanglingData<std::vector> &u = *host_untangling_data;
    const std::vector<float3> &x = host_sim_data->x_iter;
    std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    const uint n = contoured_pair_count("ICM");
    if (n == 0) return;
    auto pos = [&](uint v) { return checked_at(x, v, "Vertex"); };

    parallel_for(0, n, 256, [&](uint i) {
        EfPair &p = pairs[i];
        const uint2 key = c.narrow_phase_list_ef_indices[i];
        const uint2 edge = checked_at(m.sa_edges, key.x, "Edge");
        const uint3 face = checked_at(m.sa_faces, key.y, "Face");
        const uint2 tri = checked_at(m.edge_adj_faces, key.x, "Edge");
        uint3 adj[2];
        uint count = 0;
        for (uint s = 0; s < 2; ++s)
            if (tri[s] != un::kNone) adj[count++] = checked_at(m.sa_faces, tri[s], "Face");
        const un::IcmTerms t = un::icm_edge_face_terms(edge, face, adj, count, pos);
        const float a = p.baries[0];
        if (a == 0.0f || a == 1.0f) {
            un::set_ef_gradient(p, float3(0.0f));
            p.stiff = 0.0f;
            return;
        }
        // T + R is the way to move the crossing point that shortens the contour; the
        // assembly moves the edge point against the stored gradient, so it stores the
        // negative. (Storing T + R itself grows every contour it acts on.)
        un::set_ef_gradient(p, un::icm_limited(-(t.T + t.R)));
        p.stiff = 1e6f * 0.5f * (checked_at(m.sa_edge_area, key.x, "Edge") + checked_at(m.sa_face_area, key.y, "Face"));
    });

    // One correction per contour: the side-oriented sum of its pairs' responses.
    const uint nc = uint(u.intersection_contours.size());
    std::vector<float3> correction(nc, float3(0.0f));
    std::vector<uint> first_side(nc, 0u);
    for (uint ci = 0; ci < nc; ++ci) {
        const std::vector<uint> &contour = u.intersection_contours[ci];
        if (contour.empty()) continue;
        first_side[ci] = u.ef_pair_mesh_index[contour.front()];
        float3 S(0.0f);
        for (uint p : contour) {
            const float3 g = un::ef_gradient(pairs[p]);
            S += u.ef_pair_mesh_index[p] == first_side[ci] ? g : -g;
        }
        correction[ci] = un::icm_limited(S);
    }
    // The correction is the motion of the first pair's side against the other side, so the
    // other side's pairs take it negated. A pair's own response already is the motion of its
    // edge against its face and is kept as it is (negating it on one side would turn half of
    // the responses around, and they would cancel).
    const bool accumulate = get_scene_params().accumulate_ICM_correction;
    if (accumulate)
        parallel_for(0, n, 256, [&](uint i) {
            EfPair &p = pairs[i];
            const uint ci = u.ef_pair_contour_index[i];
            if (ci >= nc) return;
            un::set_ef_gradient(p, u.ef_pair_mesh_index[i] != first_side[ci] ? -correction[ci] : correction[ci]);
        });
    host_assemble_ef_penalty(1.0f, "ICM gradient exists NAN");
}

// ---- GIA regions ----------------------------------------------------------------------------------------

// Which of a contour side's two regions each end of a cut edge lies in. The contour cuts
// the surface of its side-s edges; around every cut edge its two adjacent faces tell how
// the contour divides their corners: the ends of an edge the contour crosses an odd number
// of times lie on different sides of it, those of an edge it does not cross (or crosses
// twice) on the same side. Walking these relations over the faces along the contour gives
// every vertex there a side bit, the same whichever order the pairs come in (a parity
// counted along the pair list would mix the two sides wherever consecutive pairs are not
// neighbours on the contour). Each pair's code then names the region of its sub-edge's
// first end (build_region_pairs seeds that end into it and the other end into its twin).
void IntersectionResolver::gia_contour_parallel_step() {
    UntanglingData<std::vector> &u = *host_untangling_data;
    const CollisionData<std::vector> &c = *host_collision_data;
    const MeshData<std::vector> &m = *host_mesh_data;
    const std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    const uint n = host_ef_pair_count();
    if (n == 0) return;
    if (u.ef_pair_mesh_index.size() < n || u.ef_pair_contour_index.size() < n || pairs.size() < n)
        nuvra::log_error_and_throw("GIA needs the contours of all {} EF pairs", n);
    const uint V = m.num_verts, E = m.num_edges;
    auto edge_of = [&](uint k) {
        const uint e = c.narrow_phase_list_ef_indices[k].x;
        if (e >= E || e >= m.edge_adj_faces.size()) nuvra::log_error_and_throw("EF pair {} edge {} beyond {} edges", k, e, E);
        return e;
    };

    // Rank of each pair along its edge among all pairs on that edge, loop-vertex pairs
    // included (the order of the refined sub-edges of build_region_pairs).
    std::vector<std::vector<uint>> on_edge(E);
    for (uint k = 0; k < n; ++k) on_edge[edge_of(k)].push_back(k);
    std::vector<uint> rank(n, 0u), along(n, 1u);
    for (std::vector<uint> &list : on_edge) {
        if (list.size() < 2) continue;
        sort_pairs_along_edge(list, pairs);
        for (uint r = 0; r < list.size(); ++r) rank[list[r]] = r, along[list[r]] = uint(list.size());
    }

    // Per contour side: crossings per edge, then the side bits by a walk over the faces
    // beside the cut edges, from the lowest vertex id.
    std::vector<uint> crossings(E, 0u), edge_stamp(E, 0u), vert_stamp(V, 0u), bit(V, 0u);
    std::vector<std::vector<uint>> members(2 * size_t(u.intersection_contours.size()));
    for (uint k = 0; k < n; ++k)
        if (!un::is_loop_vertex_pair(pairs[k]) && u.ef_pair_contour_index[k] < u.intersection_contours.size())
            members[2 * size_t(u.ef_pair_contour_index[k]) + (u.ef_pair_mesh_index[k] & 1u)].push_back(k);
    std::vector<uint> parity(n, 0u);
    uint stamp = 0;
    std::vector<uint> queue;
    for (const std::vector<uint> &list : members) {
        if (list.empty()) continue;
        ++stamp;
        for (uint k : list) {
            const uint e = edge_of(k);
            if (edge_stamp[e] != stamp) edge_stamp[e] = stamp, crossings[e] = 0;
            ++crossings[e];
        }
        auto cut = [&](uint e) { return edge_stamp[e] == stamp ? crossings[e] & 1u : 0u; };
        // The faces beside the cut edges and the relations along their edges.
        std::vector<std::pair<uint, std::pair<uint, uint>>> links;  // (vertex, (vertex, cut))
        for (uint k : list) {
            const uint e = edge_of(k);
            const uint2 tri = m.edge_adj_faces[e];
            for (uint t : {tri.x, tri.y}) {
                if (t == un::kNone || t >= m.face_edges.size()) continue;
                const uint3 fe = m.face_edges[t];
                for (uint j = 0; j < 3; ++j) {
                    if (fe[j] >= E) continue;
                    const uint2 ev = m.sa_edges[fe[j]];
                    if (ev.x >= V || ev.y >= V) continue;
                    links.push_back({ev.x, {ev.y, cut(fe[j])}});
                    links.push_back({ev.y, {ev.x, cut(fe[j])}});
                }
            }
        }
        std::sort(links.begin(), links.end());
        links.erase(std::unique(links.begin(), links.end()), links.end());
        // Walk: a vertex reached first fixes its bit; a later contradicting relation (a
        // contour through a vertex, a non-manifold fan) does not change it.
        for (size_t i = 0; i < links.size();) {
            const uint root = links[i].first;
            size_t next = i;
            while (next < links.size() && links[next].first == root) ++next;
            if (vert_stamp[root] != stamp) {
                vert_stamp[root] = stamp;
                bit[root] = 0;
                queue.assign(1, root);
                for (size_t q = 0; q < queue.size(); ++q) {
                    const uint v = queue[q];
                    auto it = std::lower_bound(links.begin(), links.end(), std::make_pair(v, std::make_pair(0u, 0u)));
                    for (; it != links.end() && it->first == v; ++it) {
                        const uint w = it->second.first;
                        if (vert_stamp[w] == stamp) continue;
                        vert_stamp[w] = stamp;
                        bit[w] = bit[v] ^ it->second.second;
                        queue.push_back(w);
                    }
                }
            }
            i = next;
        }
        for (uint k : list) {
            const uint2 ev = m.sa_edges[edge_of(k)];
            if (rank[k] == 0) parity[k] = ev.x < V && vert_stamp[ev.x] == stamp ? bit[ev.x] : 0u;
            else if (rank[k] + 1 == along[k]) parity[k] = ev.y < V && vert_stamp[ev.y] == stamp ? bit[ev.y] ^ 1u : 0u;
        }
    }
    u.ef_pair_region_code.assign(n, 0u);
    parallel_for(0, n, 256, [&](uint k) {
        u.ef_pair_region_code[k] = 4u * u.ef_pair_contour_index[k] + 2u * u.ef_pair_mesh_index[k] + parity[k];
    });
}

void sort_pairs_along_edge(std::vector<uint> &pair_indices, const std::vector<EfPair> &pairs) {
    // Ties by index, so that the sub-edges and the region codes agree on the order.
    std::sort(pair_indices.begin(), pair_indices.end(), [&](uint a, uint b) {
        const float ka = 1.0f - pairs[a].baries[0], kb = 1.0f - pairs[b].baries[0];
        return ka < kb || (ka == kb && a < b);
    });
}

void IntersectionResolver::build_region_pairs() {
    UntanglingData<std::vector> &u = *host_untangling_data;
    const CollisionData<std::vector> &c = *host_collision_data;
    const MeshData<std::vector> &m = *host_mesh_data;
    const std::vector<float3> &x = host_sim_data->x_iter;
    const std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    const uint n = host_ef_pair_count();
    const uint V = m.num_verts, E = m.num_edges;
    const uint nc = uint(u.intersection_contours.size());
    if (u.contour_records.size() != nc || u.ef_pair_region_code.size() < n || pairs.size() < n)
        nuvra::log_error_and_throw("GIA regions need the records of {} contours and the codes of {} pairs", nc, n);

    std::vector<std::vector<uint>> pairs_per_edge(E);
    for (uint i = 0; i < n; ++i) {
        const uint e = c.narrow_phase_list_ef_indices[i].x;
        if (e >= E) nuvra::log_error_and_throw("EF pair {} edge {} beyond {} edges", i, e, E);
        pairs_per_edge[e].push_back(i);
    }

    u.refined_positions.assign(x.begin(), x.begin() + std::min<size_t>(x.size(), V));
    u.refined_edges.assign(m.sa_edges.begin(), m.sa_edges.begin() + std::min<size_t>(m.sa_edges.size(), E));
    u.refined_ef_pair_indices.assign(c.narrow_phase_list_ef_indices.begin(), c.narrow_phase_list_ef_indices.begin() + n);
    for (uint i = 0; i < n; ++i) {
        const uint e0 = un::ef_id(pairs[i], 0), e1 = un::ef_id(pairs[i], 1);
        const float a = pairs[i].baries[0];
        u.refined_positions.push_back(checked_at(x, e0, "Vertex") * a + checked_at(x, e1, "Vertex") * (1.0f - a));
        u.refined_ef_pair_indices[i].x = uint(u.refined_edges.size());
        u.refined_edges.push_back(uint2(e0, e1));
    }
    for (uint e = 0; e < E; ++e) {
        std::vector<uint> &list = pairs_per_edge[e];
        if (list.size() < 2) continue;
        sort_pairs_along_edge(list, pairs);
        for (size_t s = 0; s + 1 < list.size(); ++s) {
            const uint v = list[s], w = list[s + 1];
            const uint l = uint(u.refined_positions.size());
            u.refined_positions.push_back((u.refined_positions[V + v] + u.refined_positions[V + w]) * 0.5f);
            u.refined_edges[E + v].y = l;
            u.refined_edges[E + w].x = l;
        }
    }

    u.region_vertex_sets.assign(4 * size_t(nc), {});
    u.region_seed_sets.clear();
    std::vector<std::set<uint>> loop_vertices(nc);
    for (uint ci = 0; ci < nc; ++ci)
        for (uint p : u.contour_records[ci].loop_pairs)
            if (p < n && un::is_loop_vertex_pair(pairs[p]) && un::ef_id(pairs[p], 0) < V)
                loop_vertices[ci].insert(un::ef_id(pairs[p], 0));
    auto classified = [&](uint ci) { return u.contour_records[ci].type >= 1 && u.contour_records[ci].type <= 7; };

    for (uint ci = 0; ci < nc; ++ci) {
        if (!classified(ci)) continue;
        for (uint w : u.intersection_contours[ci]) {
            const uint2 sub = checked_at(u.refined_edges, u.refined_ef_pair_indices[w].x, "Refined edge");
            if (sub.x == sub.y) continue;
            const uint K = u.ef_pair_region_code[w];
            if (K / 4 != ci) nuvra::log_error_and_throw("EF pair {} has region code {} outside its contour {}", w, K, ci);
            if (sub.x < V && !loop_vertices[ci].count(sub.x)) u.region_vertex_sets[K].insert(sub.x);
            if (sub.y < V && !loop_vertices[ci].count(sub.y)) u.region_vertex_sets[K ^ 1u].insert(sub.y);
        }
    }
    // A side whose surface has no edge cut by the contour (a corner or a small fold of the
    // other surface through the inside of its faces) gets no seeds above, hence no label, and
    // no pair of the contour would be pushed. It encloses nothing there: its region is the
    // contour's neighbourhood, from the vertices of the faces the contour crosses, grown as an
    // open side's.
    std::vector<uint8_t> face_seeded(2 * size_t(nc), 0);
    for (uint ci = 0; ci < nc; ++ci) {
        if (!classified(ci)) continue;
        for (uint s = 0; s < 2; ++s) {
            const uint r = 4 * ci + 2 * s;
            if (!u.region_vertex_sets[r].empty() || !u.region_vertex_sets[r + 1].empty()) continue;
            for (uint w : u.intersection_contours[ci]) {
                if (u.ef_pair_mesh_index[w] == s || un::is_loop_vertex_pair(pairs[w])) continue;
                for (uint k = 2; k < 5; ++k) {
                    const uint v = un::ef_id(pairs[w], k);
                    if (v < V && !loop_vertices[ci].count(v)) u.region_vertex_sets[r].insert(v);
                }
            }
            face_seeded[2 * ci + s] = u.region_vertex_sets[r].empty() ? 0 : 1;
        }
    }
    u.region_seed_sets = u.region_vertex_sets;

    // Growth along mesh edges, never across an edge the contour cuts.
    std::vector<uint> visit_stamp(V, 0u), hop(V, 0u), blocked_stamp(E, 0u);
    uint stamp = 0;
    for (uint r = 0; r < 4 * nc; ++r) {
        const uint ci = r / 4, s = (r >> 1) & 1u;
        const bool closed = u.contour_records[ci].mesh_closed[s] && !face_seeded[2 * ci + s];
        ++stamp;
        for (uint p : u.intersection_contours[ci]) blocked_stamp[c.narrow_phase_list_ef_indices[p].x] = stamp;
        std::deque<uint> queue;
        for (uint v : u.region_vertex_sets[r]) {
            visit_stamp[v] = stamp;
            hop[v] = 0;
            queue.push_back(v);
        }
        for (uint v : loop_vertices[ci]) visit_stamp[v] = stamp;
        std::set<uint> &region = u.region_vertex_sets[r];
        while (!queue.empty()) {
            const uint t = queue.front();
            queue.pop_front();
            if (!closed && hop[t] >= 2) continue;
            for (uint e : checked_at(m.vert_adj_edge_lists, t, "Vertex")) {
                if (e >= E || blocked_stamp[e] == stamp) continue;
                const uint2 ev = m.sa_edges[e];
                const uint w = ev.x == t ? ev.y : ev.x;
                if (w >= V || visit_stamp[w] == stamp) continue;
                visit_stamp[w] = stamp;
                hop[w] = hop[t] + 1;
                queue.push_back(w);
                region.insert(w);
            }
        }
    }
    for (uint ci = 0; ci < nc; ++ci)
        for (uint v : loop_vertices[ci])
            for (uint k = 0; k < 4; ++k) u.region_vertex_sets[4 * ci + k].erase(v);

    // One region per contour side: the smaller non-empty one.
    std::vector<uint2> chosen(nc, uint2(un::kNone, un::kNone));
    auto size_of = [&](uint r) -> size_t { return r == un::kNone ? 0 : u.region_vertex_sets[r].size(); };
    for (uint ci = 0; ci < nc; ++ci) {
        if (!classified(ci)) continue;
        const PRPContourRecord &rec = u.contour_records[ci];
        for (uint s = 0; s < 2; ++s) {
            const uint r0 = 4 * ci + 2 * s, r1 = r0 + 1;
            const bool seeds = rec.type == 7 && rec.mesh_closed[s];
            const size_t n0 = seeds ? u.region_seed_sets[r0].size() : u.region_vertex_sets[r0].size();
            const size_t n1 = seeds ? u.region_seed_sets[r1].size() : u.region_vertex_sets[r1].size();
            uint pick = un::kNone;
            if (n0 != 0 && (n1 == 0 || n0 <= n1)) pick = r0;
            else if (n1 != 0) pick = r1;
            (s == 0 ? chosen[ci].x : chosen[ci].y) = pick;
        }
        const uint r0 = chosen[ci].x, r1 = chosen[ci].y;
        nuvra::log_info("Contour {} [{}] (mesh_closed=[{},{}]): Invalid region pair {}, NumVerts = {} - {} (Compared "
                        "to {} = {})",
                        ci, contour_type_name(rec.type), rec.mesh_closed[0], rec.mesh_closed[1], chosen[ci], size_of(r0),
                        size_of(r1), size_of(r0 == un::kNone ? un::kNone : r0 ^ 1u),
                        size_of(r1 == un::kNone ? un::kNone : r1 ^ 1u));
    }

    // Labels 2c + s on the vertices of the chosen regions, then on edges and faces.
    std::vector<std::vector<uint>> vert_labels(V);
    for (uint ci = 0; ci < nc; ++ci) {
        if (!classified(ci)) continue;
        const PRPContourRecord &rec = u.contour_records[ci];
        for (uint s = 0; s < 2; ++s) {
            const uint r = s == 0 ? chosen[ci].x : chosen[ci].y;
            if (r == un::kNone) continue;
            const uint label = 2 * ci + s;
            const std::set<uint> &verts =
                rec.type == 7 && rec.mesh_closed[s] ? u.region_seed_sets[r] : u.region_vertex_sets[r];
            for (uint v : verts) vert_labels[v].push_back(label);
            if (!rec.mesh_closed[s])
                for (uint v : u.region_vertex_sets[r ^ 1u]) vert_labels[v].push_back(label);
        }
    }
    auto sort_unique = [](std::vector<uint> &l) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    };
    for (auto &l : vert_labels) sort_unique(l);
    std::vector<std::vector<uint>> edge_labels(E), face_labels(m.num_faces);
    parallel_for(0, E, 256, [&](uint e) {
        const uint2 ev = m.sa_edges[e];
        for (uint v : {ev.x, ev.y})
            if (v < V) edge_labels[e].insert(edge_labels[e].end(), vert_labels[v].begin(), vert_labels[v].end());
        sort_unique(edge_labels[e]);
    });
    parallel_for(0, m.num_faces, 256, [&](uint f) {
        const uint3 fv = m.sa_faces[f];
        for (uint v : {fv.x, fv.y, fv.z})
            if (v < V) face_labels[f].insert(face_labels[f].end(), vert_labels[v].begin(), vert_labels[v].end());
        sort_unique(face_labels[f]);
    });
    flatten_to_csr(u.vert_region_indices_csr, vert_labels);
    flatten_to_csr(u.edge_region_indices_csr, edge_labels);
    flatten_to_csr(u.face_region_indices_csr, face_labels);
}

// ---- GIA response ------------------------------------------------------------------------------------------

void IntersectionResolver::compute_gia_ef_response() {
    CollisionData<std::vector> &c = *host_collision_data;
    const MeshData<std::vector> &m = *host_mesh_data;
    const UntanglingData<std::vector> &u = *host_untangling_data;
    const std::vector<float3> &x = host_sim_data->x_iter;
    std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    const uint n = contoured_pair_count("GIA");
    if (n == 0) return;
    const std::vector<uint> &labels = u.vert_region_indices_csr;
    auto has_label = [&](uint v, uint label) {
        uint begin = 0, count = 0;
        if (!un::csr_range(labels, labels.size(), v, begin, count)) return false;
        for (uint k = 0; k < count; ++k)
            if (labels[begin + k] == label) return true;
        return false;
    };
    auto pos = [&](uint v) { return checked_at(x, v, "Vertex"); };

    parallel_for(0, n, 256, [&](uint i) {
        EfPair &p = pairs[i];
        const uint2 key = c.narrow_phase_list_ef_indices[i];
        const uint ci = u.ef_pair_contour_index[i], s = u.ef_pair_mesh_index[i] & 1u;
        const uint own = 2 * ci + s, opposite = 2 * ci + (1 - s);
        const uint e0 = un::ef_id(p, 0), e1 = un::ef_id(p, 1), f0 = un::ef_id(p, 2), f1 = un::ef_id(p, 3),
                   f2 = un::ef_id(p, 4);
        float3 acc(0.0f);
        if (has_label(f0, opposite) || has_label(f1, opposite) || has_label(f2, opposite)) {
            const float3 x0 = pos(f0), x1 = pos(f1), x2 = pos(f2);
            auto closest = [](const float3 &q, const float3 &a, const float3 &b, const float3 &cc) {
                return host_point_triangle_closest_weights(q, a, b, cc);
            };
            const bool l0 = has_label(e0, own), l1 = has_label(e1, own);
            if (l0) un::gia_vertex_push(x0, x1, x2, acc, pos(e0), closest);
            if (l1) un::gia_vertex_push(x0, x1, x2, acc, pos(e1), closest);
            // The assembly moves the edge point along the push. With both ends in the
            // region the pushes leave the larger one (towards the farther end), so the
            // nearer end comes back through the face. With one end in the region, that end
            // is the one to bring back: the edge moves away from it. (Moving towards it
            // would drive the enclosed region further through the other surface.)
            if (l0 != l1) acc = -acc;
        }
        const float a = p.baries[0];
        if (a == 0.0f || a == 1.0f) {
            un::set_ef_gradient(p, float3(0.0f));
            p.stiff = 0.0f;
        } else {
            un::set_ef_gradient(p, acc);
            p.stiff =
                1e6f * 0.5f * (checked_at(m.sa_face_area, key.y, "Face") + checked_at(m.sa_edge_area, key.x, "Edge"));
        }
    });

    // A contour that only crosses between two boundary points on different sides is pulled
    // through by the line between them: the assembly moves each edge point along its push,
    // so side 0 is pushed towards the side-1 boundary point and side 1 the other way, which
    // shortens the contour until the two boundaries slide past each other. (Pushing each
    // side away from the other lengthens the contour and never separates the surfaces.)
    for (uint ci = 0; ci < u.intersection_contours.size() && ci < u.contour_records.size(); ++ci) {
        const PRPContourRecord &rec = u.contour_records[ci];
        if (rec.type != 6 || rec.boundary_pairs.size() != 2) continue;
        uint q0 = rec.boundary_pairs[0], q1 = rec.boundary_pairs[1];
        if (u.ef_pair_mesh_index[q0] == 1 && u.ef_pair_mesh_index[q1] == 0) std::swap(q0, q1);
        auto edge_point = [&](uint q) {
            const EfPair &p = pairs[q];
            const float a = p.baries[0];
            return pos(un::ef_id(p, 0)) * a + pos(un::ef_id(p, 1)) * (1.0f - a);
        };
        const float3 D = edge_point(q1) - edge_point(q0);
        const float dd = dot(D, D);
        // The whole way to go (1 mm past the other boundary); the frame's bound below
        // takes what the frame may move of it.
        float3 o(0.0f);
        if (dd > 1e-12f && !std::isinf(dd)) {
            const float len = std::sqrt(dd);
            o = D / len * (len + 0.001f);
        }
        for (uint p : u.intersection_contours[ci])
            un::set_ef_gradient(pairs[p], u.ef_pair_mesh_index[p] == 0 ? o : -o);
    }

    // Each push is what is left of its frame's motion: re-applied in full in every Newton
    // iteration, the pushes of a frame would add up to the iteration count times a push
    // (the frame never reaching a small step while pairs exist, and the velocity update
    // turning the distance into momentum), so GIA's outcome would follow the Newton cap.
    const std::vector<float3> &x0 = frame_start_positions;
    if (x0.size() >= x.size()) {
        const float budget = un::kGiaPushSpeed * get_scene_params().get_substep_dt();
        parallel_for(0, n, 256, [&](uint i) {
            EfPair &p = pairs[i];
            float w[5];
            un::ef_pair_weights(p, w);
            float3 moved(0.0f);
            for (uint k = 0; k < 5; ++k) {
                const uint v = un::ef_id(p, k);
                const float3 xv = pos(v);
                moved += (xv - x0[v]) * w[k];
            }
            un::set_ef_gradient(p, un::gia_frame_bounded_push(un::ef_gradient(p), moved, budget));
        });
    }
    host_assemble_ef_penalty(-1.0f, "GIA-ICM gradient exists NAN");
}

}  // namespace tolv
