// Edge-face pairs on the host: download and validation, canonical order with its
// determinism hashes, adjacency between pairs, the degenerate filter, loop-vertex pairs
// and the per-pair data the contour stages read.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/resize_buffer.h"
#include "nuvra/log.h"

namespace tolv {

using CollisionPair::EfPair;
namespace un = untangle;

namespace {

// Ascending by edge id, face id, then the record's bytes.
bool canonical_less(const uint2 &ka, const EfPair &pa, const uint2 &kb, const EfPair &pb) {
    if (ka.x != kb.x) return ka.x < kb.x;
    if (ka.y != kb.y) return ka.y < kb.y;
    // Pairs may share a key, so the record bytes break the tie. Byte order is not numeric order of
    // the weights, but the sort only needs a repeatable order, and records equal in every byte are
    // interchangeable.
    return std::memcmp(&pa, &pb, sizeof(EfPair)) < 0;
}

// Chains the keys onto a running hash, edge id before face id, so the result depends on the order
// of the list as well as on its content.
uint64_t hash_keys(uint64_t h, const std::vector<uint2> &keys) {
    for (const uint2 &k : keys) {
        h = un::fnv1a_bytes(h, &k.x, 4);
        h = un::fnv1a_bytes(h, &k.y, 4);
    }
    return h;
}

// Logs three hashes that together narrow down where two runs diverge: keys and records in list
// order, keys alone with their duplicate count, and the re-sorted multiset. If the second agrees
// while the first differs, the same edges and faces were found but the record contents changed.
void log_determinism_hashes(const std::vector<uint2> &keys, const std::vector<EfPair> &pairs) {
    const uint n = uint(keys.size());
    uint64_t h = un::fnv1a_bytes(un::kDetHashSeed, &n, 4);
    h = hash_keys(h, keys);
    h = un::fnv1a_bytes(h, pairs.data(), pairs.size() * sizeof(EfPair));
    nuvra::log_info("[DET] P0_sorted_ef {:016x}", h);

    // Comparing neighbours finds every repeat only because equal keys are adjacent in the sorted
    // list. A key present three times counts as two duplicates.
    uint64_t duplicates = 0;
    for (uint k = 1; k < n; ++k)
        if (keys[k] == keys[k - 1]) ++duplicates;
    uint64_t ha = hash_keys(un::fnv1a_bytes(un::kDetHashSeed, &n, 4), keys);
    ha = un::fnv1a_bytes(ha, &duplicates, 8);
    nuvra::log_info("[DET] P0a_sorted_indices {:016x} (duplicate_keys={})", ha, duplicates);

    struct Combined {
        uint2 key;
        EfPair pair;
    };
    // Key and record travel together through this sort, so the third hash does not depend on the
    // order the caller passed the list in.
    std::vector<Combined> combined(n);
    for (uint k = 0; k < n; ++k) combined[k] = {keys[k], pairs[k]};
    std::sort(combined.begin(), combined.end(),
              [](const Combined &a, const Combined &b) { return canonical_less(a.key, a.pair, b.key, b.pair); });
    uint64_t hb = un::fnv1a_bytes(un::kDetHashSeed, &n, 4);
    for (const Combined &c : combined) {
        hb = un::fnv1a_bytes(hb, &c.key.x, 4);
        hb = un::fnv1a_bytes(hb, &c.key.y, 4);
        hb = un::fnv1a_bytes(hb, &c.pair, sizeof(EfPair));
    }
    nuvra::log_info("[DET] P0b_canonical_multiset {:016x}", hb);
}

}  // namespace

// ---- Download and validation -------------------------------------------------------------------

void IntersectionResolver::download_ef_pairs(Stream &stream) {
    const uint n = host_ef_pair_count();
    // With no pairs the host lists keep their previous content. prepare_ef_pairs clears them when
    // it sees the same zero count.
    if (n == 0) return;
    CollisionData<nuvra::compute::Buffer> &dc = *collision_data;
    CollisionData<std::vector> &hc = *host_collision_data;
    // The host lists take the full length of the device pair list, not n, so entries from n
    // onwards are filler or leftovers and must not be read as pairs.
    if (hc.narrow_phase_list_ef.size() != dc.narrow_phase_list_ef.size()) {
        hc.narrow_phase_list_ef.resize(dc.narrow_phase_list_ef.size(), EfPair{});
        hc.narrow_phase_list_ef_indices.resize(dc.narrow_phase_list_ef.size(), uint2(0u));
    }
    if (n > dc.narrow_phase_list_ef.size() || n > dc.narrow_phase_list_ef_indices.size() ||
        n > hc.narrow_phase_list_ef_indices.size())
        nuvra::log_error_and_throw("EF pair count {} exceeds the EF lists ({} pairs, {} keys on the device)", n,
                         dc.narrow_phase_list_ef.size(), dc.narrow_phase_list_ef_indices.size());
    stream << dc.narrow_phase_list_ef.view(0, n).copy_to(hc.narrow_phase_list_ef.data());
    stream << dc.narrow_phase_list_ef_indices.view(0, n).copy_to(hc.narrow_phase_list_ef_indices.data());
    // The validation below reads the host copies, so both downloads have to be complete first.
    stream.synchronize();

    const MeshData<std::vector> &m = *host_mesh_data;
    // Ids are checked once here because later stages index mesh tables with them. The reduction
    // takes the minimum, with kNone standing for a valid pair: if pairs 12 and 40 are both
    // invalid, pair 12 is reported.
    const uint nv = m.num_verts, ne = m.num_edges, nf = m.num_faces;
    // The first invalid pair, whatever the order the tasks run in.
    const uint bad = parallel_block_reduce(
        n, un::kNone,
        [&](uint j) {
            const uint2 key = hc.narrow_phase_list_ef_indices[j];
            const EfPair &p = hc.narrow_phase_list_ef[j];
            bool ok = key.x < ne && key.y < nf;
            // Slots 0 and 1 are the edge's vertices and slots 2 to 4 the face's. The weights are
            // not part of this check.
            for (uint k = 0; k < 5; ++k) ok = ok && un::ef_id(p, k) < nv;
            return ok ? un::kNone : j;
        },
        [](uint a, uint b) { return std::min(a, b); });
    if (bad != un::kNone) {
        const uint2 key = hc.narrow_phase_list_ef_indices[bad];
        const EfPair &p = hc.narrow_phase_list_ef[bad];
        nuvra::log_error_and_throw(
            "Invalid EF pair: pair_idx = {}, edge_id = {}, face_id = {}, edge = {}, face = {} . Num Verts/Edges/Faces = "
            "{}/{}/{}",
            bad, key.x, key.y, uint2(un::ef_id(p, 0), un::ef_id(p, 1)),
            uint3(un::ef_id(p, 2), un::ef_id(p, 3), un::ef_id(p, 4)), nv, ne, nf);
    }
}

// ---- Adjacency and loop vertices -----------------------------------------------------------------

std::vector<uint> collect_adjacent_ef_pairs(uint edge_id, uint face_id, uint pair_index,
                                            const std::vector<std::vector<uint>> &pairs_by_edge,
                                            const std::vector<std::vector<uint>> &pairs_by_face,
                                            const std::vector<uint4> &edge_adj_edges,
                                            const std::vector<uint2> &edge_adj_faces, const std::vector<uint2> &keys) {
    // Where a triangle of the edge cuts the face, the intersection is a segment with this pair at
    // one end. The other end is either another edge of that triangle crossing the same face (pass
    // A) or an edge of the face crossing that triangle (pass B). An interior edge has two
    // triangles, so the curve can continue in two directions.
    std::vector<uint> out;
    if (edge_id >= edge_adj_edges.size() || edge_id >= edge_adj_faces.size() || face_id >= pairs_by_face.size())
        nuvra::log_error_and_throw("EF pair {} key ({}, {}) outside the mesh tables", pair_index, edge_id, face_id);
    // Pass A: the other end on another edge of a triangle of the edge, same face.
    const uint4 others = edge_adj_edges[edge_id];
    // The four slots hold the other two edges of each triangle at this edge. On an open edge the
    // missing ones are kNone and are skipped.
    for (uint s = 0; s < 4; ++s) {
        const uint e2 = others[s];
        if (e2 == un::kNone || e2 >= pairs_by_edge.size()) continue;
        for (uint j : pairs_by_edge[e2])
            if (j != pair_index && keys[j].y == face_id) out.push_back(j);
    }
    // Pass B: an edge of the face crossing a triangle of the edge.
    const uint2 tris = edge_adj_faces[edge_id];
    // pairs_by_face[f] lists the pairs whose edge belongs to face f, not the pairs whose crossed
    // face is f. For key (e, F) this loop therefore visits edges of F and keeps those that cross a
    // triangle T of e.
    for (uint j : pairs_by_face[face_id]) {
        if (j == pair_index) continue;
        for (uint s = 0; s < 2; ++s) {
            const uint T = tris[s];
            if (T == un::kNone) continue;
            if (keys[j].y == T && keys[j].x != edge_id) out.push_back(j);
        }
    }
    return out;
}

// Builds the two lookup tables, then applies the neighbour rule to each pair independently. The
// returned indices are positions in keys, so reordering or removing keys makes the result stale.
std::vector<std::vector<uint>> IntersectionResolver::build_ef_pair_adjacency(const std::vector<uint2> &keys) const {
    const MeshData<std::vector> &m = *host_mesh_data;
    const uint n = uint(keys.size());
    const uint E = m.num_edges, F = m.num_faces;
    if (m.edge_adj_edges.size() < E || m.edge_adj_faces.size() < E || m.face_edges.size() < F)
        nuvra::log_error_and_throw("Mesh adjacency tables are shorter than the {} edges / {} faces", E, F);
    std::vector<std::vector<uint>> by_edge(E), by_face(F);
    // Serial filling keeps each edge's list in ascending pair order, and the range check has to
    // come before the id is used as an index.
    for (uint k = 0; k < n; ++k) {
        if (keys[k].x >= E || keys[k].y >= F)
            nuvra::log_error_and_throw("EF pair {} key ({}, {}) beyond {} edges / {} faces", k, keys[k].x, keys[k].y, E, F);
        by_edge[keys[k].x].push_back(k);
    }
    // Each task writes only its own by_face entry and just reads by_edge, so no locking is needed
    // and the order inside each list does not depend on scheduling.
    parallel_for(0, F, 256, [&](uint f) {
        const uint3 fe = m.face_edges[f];
        for (uint s = 0; s < 3; ++s)
            if (fe[s] < E) by_face[f].insert(by_face[f].end(), by_edge[fe[s]].begin(), by_edge[fe[s]].end());
    });
    std::vector<std::vector<uint>> adjacency(n);
    parallel_for(0, n, 256, [&](uint i) {
        adjacency[i] = collect_adjacent_ef_pairs(keys[i].x, keys[i].y, i, by_edge, by_face, m.edge_adj_edges,
                                                 m.edge_adj_faces, keys);
    });
    return adjacency;
}

void append_loop_vertex_pairs(uint edge_id, uint face_id, uint pair_index, const std::vector<uint2> &edges,
                              const std::vector<uint3> &faces, const std::vector<uint2> &edge_adj_faces,
                              const std::vector<uint3> &face_edges, std::vector<uint2> &loop_vertex_keys,
                              std::vector<uint2> &loop_vertex_list) {
    if (edge_id >= edges.size() || edge_id >= edge_adj_faces.size() || face_id >= faces.size())
        nuvra::log_error_and_throw("EF pair {} key ({}, {}) outside the mesh tables", pair_index, edge_id, face_id);
    const uint3 F = faces[face_id];
    const uint s = edges[edge_id].x + edges[edge_id].y;
    const uint2 tris = edge_adj_faces[edge_id];
    for (uint k = 0; k < 2; ++k) {
        const uint T = tris[k];
        if (T == un::kNone) continue;
        if (T >= faces.size() || T >= face_edges.size())
            nuvra::log_error_and_throw("Edge {} names face {} beyond {}", edge_id, T, faces.size());
        const uint3 tv = faces[T];
        // Subtracting the edge's vertex sum from the triangle's leaves the opposite vertex: edge
        // (4, 7) in triangle (4, 7, 9) gives 20 - 11 = 9. Should the unsigned sums wrap, the
        // difference still comes out right.
        const uint g = tv.x + tv.y + tv.z - s;
        // When the opposite vertex also belongs to F, triangle and face meet at that vertex and
        // the curve ends there. Without a shared vertex there is nothing to append.
        if (g != F.x && g != F.y && g != F.z) continue;
        const uint3 te = face_edges[T];
        auto contains = [&](uint e) { return e < edges.size() && (edges[e].x == g || edges[e].y == g); };
        // The key needs an edge of T other than edge_id that ends at g. Both remaining edges
        // normally do, so the first in face_edges order is taken, which makes the choice
        // repeatable.
        uint t;
        if (edge_id == te.x) t = contains(te.y) ? te.y : te.z;
        else if (edge_id == te.y) t = contains(te.x) ? te.x : te.z;
        else if (edge_id == te.z) t = contains(te.x) ? te.x : te.y;
        else nuvra::log_error_and_throw("Edge {} not adjacent to face {}", edge_id, T);
        // The two lists grow together: entry j of one belongs to entry j of the other. A pair can
        // add up to two entries, one per triangle of its edge.
        loop_vertex_list.push_back(uint2(g, pair_index));
        loop_vertex_keys.push_back(uint2(t, face_id));
    }
}

bool is_degenerate_ef_pair(const EfPair &pair) { return un::ef_pair_at_border(pair); }

// ---- Preparation -------------------------------------------------------------------------------

void IntersectionResolver::prepare_ef_pairs(Device &device, Stream &stream) {
    const SceneParams &params = get_scene_params();
    CollisionData<std::vector> &hc = *host_collision_data;
    CollisionData<nuvra::compute::Buffer> &dc = *collision_data;
    UntanglingData<std::vector> &u = *host_untangling_data;
    const MeshData<std::vector> &mesh = *host_mesh_data;
    const bool gia = params.use_untangling_GIA;

    uint n = host_ef_pair_count();
    if (n > hc.narrow_phase_list_ef.size() || n > hc.narrow_phase_list_ef_indices.size())
        nuvra::log_error_and_throw("EF pair count {} exceeds the host EF lists ({} / {})", n, hc.narrow_phase_list_ef.size(),
                         hc.narrow_phase_list_ef_indices.size());
    // Only the first n host entries are current, so the work is done on trimmed copies that
    // replace the host lists at the end.
    std::vector<uint2> keys(hc.narrow_phase_list_ef_indices.begin(), hc.narrow_phase_list_ef_indices.begin() + n);
    std::vector<EfPair> pairs(hc.narrow_phase_list_ef.begin(), hc.narrow_phase_list_ef.begin() + n);

    // Later stages read the per-pair arrays by list position, so an empty list has to empty them
    // too, or data from an earlier iteration would remain. The device counter is zeroed to match,
    // and the wait comes before the local zero goes out of scope.
    if (n == 0) {
        hc.narrow_phase_list_ef_indices.clear();
        hc.narrow_phase_list_ef.clear();
        u.loop_vertex_list.clear();
        u.ef_pair_adj_pairs.clear();
        u.ef_pair_adjacency.clear();
        u.ef_pair_pos_2d.clear();
        u.ef_pair_pos_3D.clear();
        u.ef_pair_length.clear();
        if (hc.narrow_phase_collision_count.size() > 1) hc.narrow_phase_collision_count[1] = 0;
        const uint zero = 0;
        stream << dc.narrow_phase_collision_count.view(1, 1).copy_from(&zero);
        stream.synchronize();
        return;
    }

    // Canonical order: independent of the order the device appended the pairs in (GIA's
    // contour sides, region numbers and ties follow the list order too, so it takes it as
    // well: the same positions give the same responses).
    {
        std::vector<uint> perm(n);
        std::iota(perm.begin(), perm.end(), 0u);
        // Sorting a permutation lets keys and records be rearranged by the same indices. An
        // unstable sort is enough, since only fully identical pairs compare equal.
        std::sort(perm.begin(), perm.end(),
                  [&](uint a, uint b) { return canonical_less(keys[a], pairs[a], keys[b], pairs[b]); });
        std::vector<uint2> sorted_keys(n);
        std::vector<EfPair> sorted_pairs(n);
        parallel_for(0, n, 256, [&](uint i) {
            sorted_keys[i] = keys[perm[i]];
            sorted_pairs[i] = pairs[perm[i]];
        });
        keys.swap(sorted_keys);
        pairs.swap(sorted_pairs);
        if (params.prp_debug) log_determinism_hashes(keys, pairs);
    }

    std::vector<std::vector<uint>> adjacency = build_ef_pair_adjacency(keys);

    // Degenerate candidates that stand alone are dropped.
    if (!params.ignore_near_zero_dist_pairs) {
        std::vector<uint8_t> flag(n);
        uint D = 0;
        for (uint i = 0; i < n; ++i) {
            flag[i] = is_degenerate_ef_pair(pairs[i]) ? 1 : 0;
            D += flag[i];
        }
        if (D != 0) {
            uint A = 0;
            std::vector<uint> keep;
            for (uint i = 0; i < n; ++i) {
                if (!flag[i]) {
                    keep.push_back(i);
                    continue;
                }
                // A degenerate pair survives if at least one direct neighbour is non-degenerate.
                // The test looks one step only: a degenerate pair linked solely to other
                // degenerate pairs is dropped even if one of those is kept.
                const bool adjacent = std::any_of(adjacency[i].begin(), adjacency[i].end(),
                                                  [&](uint j) { return j < n && !flag[j]; });
                if (adjacent) {
                    ++A;
                    keep.push_back(i);
                }
            }
            // This happens only when all pairs are degenerate, since a non-degenerate pair is
            // always kept. Dropping them would leave no contour at all, so the list stays as it
            // is.
            if (keep.empty()) {
                nuvra::log_info("All {} EF pairs are boundary/degenerate (pure boundary intersection complex); "
                                "retaining all pairs for contour solver.",
                                n);
            } else {
                nuvra::log_info("Degenerate EF candidates from proximity search: {} total, {} adjacent to "
                                "non-degenerate EF pairs, {} isolated and removed",
                                D, A, D - A);
                // With 5 degenerate candidates of which 2 touch a regular pair, 3 are removed.
                // Removal keeps the canonical order but shifts the positions, so the adjacency is
                // rebuilt for the shorter list.
                if (D - A > 0) {
                    std::vector<uint2> kept_keys;
                    std::vector<EfPair> kept_pairs;
                    for (uint i : keep) {
                        kept_keys.push_back(keys[i]);
                        kept_pairs.push_back(pairs[i]);
                    }
                    keys.swap(kept_keys);
                    pairs.swap(kept_pairs);
                    n = uint(keys.size());
                    hc.narrow_phase_collision_count[1] = n;
                    adjacency = build_ef_pair_adjacency(keys);
                }
            }
        }
    }

    // Loop-vertex pairs close the curves where a triangle of the edge shares a vertex with the face.
    std::vector<uint2> loop_list, loop_keys;
    for (uint k = 0; k < n; ++k)
        append_loop_vertex_pairs(keys[k].x, keys[k].y, k, mesh.sa_edges, mesh.sa_faces, mesh.edge_adj_faces,
                                 mesh.face_edges, loop_keys, loop_list);
    // All five ids are g and the weights are 1 for the edge and (1, 0, 0) for the face, so the
    // usual interpolation yields exactly the position of vertex g.
    auto loop_pair = [](uint g) { return un::make_ef_pair(g, g, g, g, g, 1.0f, 1.0f, 0.0f); };
    if (!gia) {
        // Each entry becomes its own pair with a single neighbour k, even if several entries name
        // the same vertex. The link is entered on both sides to keep the adjacency symmetric.
        // Entry j of loop_list ends up as pair n + j.
        for (size_t j = 0; j < loop_list.size(); ++j) {
            const uint m = uint(pairs.size()), k = loop_list[j].y;
            pairs.push_back(loop_pair(loop_list[j].x));
            keys.push_back(loop_keys[j]);
            adjacency.push_back({k});
            adjacency[k].push_back(m);
        }
    } else {
        // For GIA, entries with the same vertex merge into one pair linked to all of their source
        // pairs. With n = 5 and entries (9, 0), (4, 2), (9, 3), pair 5 is vertex 4 linked to 2,
        // and pair 6 is vertex 9 linked to 0 and 3. The stable sort keeps the source pairs of a
        // vertex in list order.
        std::vector<uint> order(loop_list.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](uint a, uint b) { return loop_list[a].x < loop_list[b].x; });
        std::vector<uint2> grouped;
        for (size_t s = 0; s < order.size();) {
            const uint g = loop_list[order[s]].x;
            const uint m = uint(pairs.size());
            pairs.push_back(loop_pair(g));
            keys.push_back(loop_keys[order[s]]);
            // The merged entry records only the first source pair, and its key comes from that one
            // too. The complete set of links is in the adjacency. After the swap, entry j again
            // corresponds to pair n + j.
            grouped.push_back(uint2(g, loop_list[order[s]].y));
            std::vector<uint> links;
            for (; s < order.size() && loop_list[order[s]].x == g; ++s) {
                const uint k = loop_list[order[s]].y;
                links.push_back(k);
                adjacency[k].push_back(m);
            }
            adjacency.push_back(std::move(links));
        }
        loop_list.swap(grouped);
    }
    const uint c = uint(pairs.size());
    hc.narrow_phase_collision_count[1] = c;
    nuvra::log_info("EF pairs count = {} (= {} orig pairs + {} loop vertex pairs)", c, n, c - n);

    // The final list on the host and, with its keys, on the device.
    hc.narrow_phase_list_ef_indices = keys;
    hc.narrow_phase_list_ef = pairs;
    // The appended pairs can exceed the detected count, so the device lists are resized before
    // views of c entries are taken.
    resize_buffer(device, dc.narrow_phase_list_ef, c, "narrow_phase_list_ef (augmented)");
    resize_buffer(device, dc.narrow_phase_list_ef_indices, c, "narrow_phase_list_ef_indices (augmented)");
    stream << dc.narrow_phase_collision_count.view(1, 1).copy_from(&hc.narrow_phase_collision_count[1]);
    stream << dc.narrow_phase_list_ef.view(0, c).copy_from(hc.narrow_phase_list_ef.data());
    stream << dc.narrow_phase_list_ef_indices.view(0, c).copy_from(hc.narrow_phase_list_ef_indices.data());
    stream.synchronize();

    // Per-pair outputs, one entry per pair of the final list.
    u.loop_vertex_list = loop_list;
    // Holds the first two neighbours in adjacency order, with kNone for a missing one. A pair can
    // have more than two, for instance a merged loop vertex, and those appear only in
    // ef_pair_adjacency.
    u.ef_pair_adj_pairs.assign(c, uint2(un::kNone, un::kNone));
    for (uint i = 0; i < c; ++i) {
        if (adjacency[i].size() > 0) u.ef_pair_adj_pairs[i].x = adjacency[i][0];
        if (adjacency[i].size() > 1) u.ef_pair_adj_pairs[i].y = adjacency[i][1];
    }
    u.ef_pair_adjacency = adjacency;

    const std::vector<float3> &X = host_sim_data->x_iter;
    const std::vector<float2> &U = mesh.sa_material_x;
    // An id must be valid in both the position and the material table, so the shorter one sets the
    // limit.
    const size_t nv = std::min(X.size(), U.size());
    u.ef_pair_pos_3D.assign(c, float3(0.0f));
    u.ef_pair_pos_2d.assign(c, float4(0.0f));
    u.ef_pair_length.assign(c, 0.0f);
    parallel_for(0, c, 256, [&](uint i) {
        const EfPair &p = pairs[i];
        uint id[5];
        for (uint k = 0; k < 5; ++k) {
            id[k] = un::ef_id(p, k);
            if (id[k] >= nv) nuvra::log_error_and_throw("EF pair {} vertex {} beyond {} positions", i, id[k], nv);
        }
        // The edge weight a belongs to the first end: a = 0.25 places the point at a quarter of
        // vertex 0 plus three quarters of vertex 1. The face stores two weights and the third is
        // what remains to 1.
        const float a = p.baries[0], b1 = p.baries[1], b2 = p.baries[2], b3 = (1.0f - b1) - b2;
        u.ef_pair_pos_3D[i] = X[id[0]] * a + X[id[1]] * (1.0f - a);
        const float2 ue = U[id[0]] * a + U[id[1]] * (1.0f - a);
        const float2 uf = U[id[2]] * b1 + U[id[3]] * b2 + U[id[4]] * b3;
        // The same crossing has two material positions: x and y hold it on the edge's side, z and
        // w on the face's side.
        u.ef_pair_pos_2d[i] = float4(ue.x, ue.y, uf.x, uf.y);
    });
    // A second pass is needed because it reads the neighbours' positions, which the first one
    // writes in parallel. Each pair takes half of every adjoining segment, so neighbours at 0.2
    // and 0.4 give a length of 0.3, and a segment's two halves add up to its full length across
    // the contour.
    parallel_for(0, c, 256, [&](uint i) {
        float sum = 0.0f;
        for (uint j : adjacency[i])
            if (j < c) sum += length(u.ef_pair_pos_3D[j] - u.ef_pair_pos_3D[i]);
        u.ef_pair_length[i] = 0.5f * sum;
    });
}

}  // namespace tolv
