// Intersection contours: edge-face pairs grouped along their adjacency, side labels from
// the parity of face changes, and the classification of each contour.
#include <algorithm>

#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

using CollisionPair::EfPair;
namespace un = untangle;

// Names for the codes that contour_type returns; code 0 ends in the default branch. The padding
// keeps the log columns aligned.
const char *contour_type_name(int type) {
    switch (type) {
    case 1: return "Closed";
    case 2: return "Eight ";
    case 3: return "LL    ";
    case 4: return "BLI   ";
    case 5: return "Cross ";
    case 6: return "BIBI  ";
    case 7: return "BBII  ";
    default: return "Undifined";
    }
}

// Depth-first flood with an explicit stack, started from each pair not yet visited in ascending
// order. Each stack entry carries the number of parity steps taken from the start pair, and the
// lowest bit of that number becomes the side label. Components come out ordered by their lowest
// pair, and that pair comes first in its component.
std::vector<std::vector<uint>> find_connected_components(const std::vector<std::vector<uint>> &neighbours,
                                                         const std::vector<std::vector<int>> &parity,
                                                         std::vector<uint> &side_labels) {
    const uint m = uint(neighbours.size());
    std::vector<uint8_t> visited(m, 0);
    // resize fills only new entries, but old labels do not survive: every pair lands in one
    // component and has its label written there.
    side_labels.resize(m, un::kNone);
    std::vector<std::vector<uint>> components;
    std::vector<std::pair<uint, int>> stack, found;
    for (uint i = 0; i < m; ++i) {
        if (visited[i]) continue;
        visited[i] = 1;
        found.assign(1, {i, 0});
        stack.assign(1, {i, 0});
        while (!stack.empty()) {
            const auto [g, lambda] = stack.back();
            stack.pop_back();
            const std::vector<uint> &list = neighbours[g];
            for (size_t k = 0; k < list.size(); ++k) {
                const uint j = list[k];
                if (j >= m) nuvra::log_error_and_throw("EF pair {} lists neighbour {} beyond {}", g, j, m);
                if (visited[j]) continue;
                // Marked when pushed, not when popped; otherwise a pair reachable from two
                // neighbours could enter the component twice.
                visited[j] = 1;
                // A missing parity entry counts as 0, so the neighbour takes the same side as g.
                const int step = (g < parity.size() && k < parity[g].size()) ? parity[g][k] : 0;
                stack.push_back({j, lambda + step});
                found.push_back({j, lambda + step});
            }
        }
        std::vector<uint> component;
        component.reserve(found.size());
        for (const auto &[j, lambda] : found) {
            // The start pair has lambda 0 and hence label 0. Along a chain with steps 0, 1, 1 the
            // lambdas are 0, 1, 2 and the labels 0, 1, 0. Labels are relative to their own
            // component: label 0 in two contours need not mean the same surface.
            side_labels[j] = uint(lambda) & 1u;
            component.push_back(j);
        }
        components.push_back(std::move(component));
    }
    return components;
}

// Needs ef_pair_adjacency filled for the current pairs. Derives a parity for each adjacency link,
// floods the pairs into contours with side labels, then builds the reverse map from pair to
// contour.
void build_intersection_contours(UntanglingData<std::vector> &u, const CollisionData<std::vector> &c) {
    u.intersection_contours.clear();
    u.ef_pair_contour_index.clear();
    u.ef_pair_mesh_index.clear();
    // Entry 1 of the collision counts holds the number of edge-face pairs; the pair list itself
    // may be longer, so n is the bound to use.
    const uint n = c.narrow_phase_collision_count.size() > 1 ? c.narrow_phase_collision_count[1] : 0u;
    if (u.ef_pair_adjacency.size() != n || c.narrow_phase_list_ef.size() < n)
        nuvra::log_error_and_throw("Contours of {} EF pairs need as many adjacency lists ({}) and pairs ({})", n,
                         u.ef_pair_adjacency.size(), c.narrow_phase_list_ef.size());
    const std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    std::vector<std::vector<int>> parity(n);
    for (uint i = 0; i < n; ++i) {
        const std::vector<uint> &list = u.ef_pair_adjacency[i];
        parity[i].resize(list.size());
        for (size_t h = 0; h < list.size(); ++h) {
            const uint j = list[h];
            if (j >= n) nuvra::log_error_and_throw("EF pair {} lists neighbour {} beyond {}", i, j, n);
            bool same = true;
            // Ids 2 to 4 of a pair are its face vertices, compared slot by slot. Faces (4, 7, 9)
            // and (4, 7, 9) give parity 0, while (4, 7, 9) and (4, 9, 12) give 1, which flips the
            // side label across the link.
            for (uint k = 2; k < 5; ++k) same = same && un::ef_id(pairs[i], k) == un::ef_id(pairs[j], k);
            parity[i][h] = same ? 0 : 1;
        }
    }
    u.ef_pair_adjacency_parity = parity;
    u.intersection_contours = find_connected_components(u.ef_pair_adjacency, u.ef_pair_adjacency_parity,
                                                        u.ef_pair_mesh_index);
    u.ef_pair_contour_index.assign(n, un::kNone);
    // Components cover all n pairs without overlap, so each kNone set above is replaced.
    for (uint ci = 0; ci < u.intersection_contours.size(); ++ci)
        for (uint p : u.intersection_contours[ci]) u.ef_pair_contour_index[p] = ci;
}

namespace {

// Type from the loop-vertex and boundary pairs; closed_ok false forces 0 without boundary pairs.
int contour_type(const std::vector<uint> &L, const std::vector<uint> &B, bool closed_ok,
                 const std::vector<uint> &side_labels) {
    // Without boundary pairs the type follows from the number of loop-vertex pairs: none gives 1,
    // one gives 2, two give 3, and more give 0.
    if (B.empty()) {
        if (!closed_ok || L.size() > 2) return 0;
        return 1 + int(L.size());
    }
    // Two boundary pairs and no loop vertex: the contour's two ends decide, 7 when both carry the
    // same side label and 6 when the labels differ.
    if (L.empty()) {
        if (B.size() != 2) return 0;
        return side_labels[B.front()] == side_labels[B.back()] ? 7 : 6;
    }
    if (L.size() == 1 && B.size() == 1) return 4;
    if (L.size() == 1 && B.size() == 2) return 5;
    return 0;
}

}  // namespace

// Appends to loop_pair_on_boundary without clearing it, so a caller that wants the flags of one
// contour must empty the list first. Loop-vertex pairs are recognised from the pair itself here,
// not from their index.
int classify_contour(const std::vector<EfPair> &pairs, const std::vector<uint> &side_labels,
                     const std::vector<std::vector<uint>> &neighbours, const std::vector<uint8_t> &boundary,
                     std::vector<uint8_t> &loop_pair_on_boundary, const std::vector<uint> &contour) {
    loop_pair_on_boundary.reserve(loop_pair_on_boundary.size() + contour.size());
    std::vector<uint> L, B;
    bool closed_ok = true;
    for (uint p : contour) {
        if (p >= pairs.size() || p >= side_labels.size() || p >= neighbours.size() || p >= boundary.size())
            nuvra::log_error_and_throw("Contour names EF pair {} beyond the pair tables", p);
        const bool loop = un::is_loop_vertex_pair(pairs[p]);
        if (loop) {
            L.push_back(p);
            loop_pair_on_boundary.push_back(boundary[p] != 0 ? 1 : 0);
        }
        if (boundary[p] != 0) {
            B.push_back(p);
            closed_ok = false;
        }
        // An ordinary pair with a single neighbour is a loose end of the curve, so the contour
        // cannot pass as closed. Loop-vertex pairs are exempt.
        if (!loop && neighbours[p].size() == 1) closed_ok = false;
    }
    return contour_type(L, B, closed_ok, side_labels);
}

// Fills the type, the loop flags and the closedness of each side. The classification must run
// before the side loop, because it checks the indices which that loop then reads unchecked.
void classify_contour_record(const std::vector<EfPair> &pairs, const std::vector<uint> &side_labels,
                             const std::vector<std::vector<uint>> &neighbours, const std::vector<uint8_t> &boundary,
                             const std::vector<uint> &contour, PRPContourRecord &record) {
    record.loop_pair_on_boundary.clear();
    record.type = classify_contour(pairs, side_labels, neighbours, boundary, record.loop_pair_on_boundary, contour);
    for (uint side = 0; side < 2; ++side) {
        // A side without a pair in this contour counts as not closed, hence the separate any flag.
        bool any = false, closed = true;
        for (const uint p : contour) {
            if (side_labels[p] != side) continue;
            any = true;
            if (!un::is_loop_vertex_pair(pairs[p]) && neighbours[p].size() == 1) closed = false;
        }
        record.mesh_closed[side] = any && closed;
    }
}

// Classifies by index and boundary flags alone, without pair data or adjacency. Loose ends are
// therefore not looked for, and contour_type receives closed_ok as true.
PRPContourRecord build_contour_record(const std::vector<uint8_t> &boundary, const std::vector<uint> &side_labels,
                                      const std::vector<std::vector<uint>> &contours, uint detected_pair_count,
                                      uint contour_index) {
    if (contour_index >= contours.size())
        nuvra::log_error_and_throw("Contour {} beyond the {} contours", contour_index, contours.size());
    const std::vector<uint> &contour = contours[contour_index];
    PRPContourRecord r;
    r.pair_count = uint(contour.size());
    r.loop_pair_on_boundary.reserve(contour.size());
    for (uint p : contour) {
        if (p >= boundary.size() || p >= side_labels.size())
            nuvra::log_error_and_throw("Contour {} names EF pair {} beyond the pair tables", contour_index, p);
        // Relies on the loop-vertex pairs standing behind the detected ones. With 10 pairs and 2
        // loop vertices detected_pair_count is 8, so pairs 8 and 9 are loop pairs.
        if (p >= detected_pair_count) {
            r.loop_pairs.push_back(p);
            r.loop_pair_on_boundary.push_back(boundary[p] != 0 ? 1 : 0);
        }
        if (boundary[p] != 0) r.boundary_pairs.push_back(p);
    }
    r.type = contour_type(r.loop_pairs, r.boundary_pairs, true, side_labels);
    switch (r.type) {
    case 1:
    case 2:
    case 3: r.mesh_closed[0] = r.mesh_closed[1] = true; break;
    case 5:
    case 7: {
        // Only the side labelled like the first boundary pair is marked closed: label 1 gives
        // mesh_closed = {false, true}. Both types have two boundary pairs, so front() is valid.
        const uint s = side_labels[r.boundary_pairs.front()];
        r.mesh_closed[0] = s == 0;
        r.mesh_closed[1] = s == 1;
        break;
    }
    default: break;
    }
    return r;
}

// Must run after build_intersection_contours, whose contours and side labels it reads. Flags the
// pairs lying on open edges, then builds one record per contour and logs how often each type
// occurs.
void IntersectionResolver::classify_contour_types() {
    UntanglingData<std::vector> &u = *host_untangling_data;
    const CollisionData<std::vector> &c = *host_collision_data;
    const MeshData<std::vector> &m = *host_mesh_data;
    const uint n = host_ef_pair_count();
    // Bytes rather than vector<bool>: the parallel loop writes neighbouring elements, and packed
    // bits would share memory between threads.
    std::vector<uint8_t> boundary(n, 0);
    parallel_for(0, n, 256, [&](uint i) {
        const uint e = c.narrow_phase_list_ef_indices[i].x;
        if (e >= m.edge_adj_faces.size()) nuvra::log_error_and_throw("EF pair {} edge {} beyond the edge table", i, e);
        boundary[i] = is_open_edge(m, e) ? 1 : 0;
    });
    const uint nc = uint(u.intersection_contours.size());
    if (u.contour_count.empty()) u.contour_count.push_back(0);
    u.contour_count[0] = nc;
    u.contour_records.assign(nc, PRPContourRecord{});
    // Clamped with min so that a loop-vertex list longer than the pair list gives 0 instead of
    // wrapping the unsigned difference.
    const uint detected = n - std::min<uint>(n, uint(u.loop_vertex_list.size()));
    uint counts[8] = {};
    for (uint ci = 0; ci < nc; ++ci) {
        u.contour_records[ci] = build_contour_record(boundary, u.ef_pair_mesh_index, u.intersection_contours, detected, ci);
        const int t = u.contour_records[ci].type;
        // A type outside 0 to 7 is counted under 0, which keeps the index inside counts.
        ++counts[t >= 0 && t < 8 ? t : 0];
    }
    for (int t = 0; t < 8; ++t)
        if (counts[t] != 0) nuvra::log_info("Contour type {:10} count: {}", contour_type_name(t), counts[t]);
}

}  // namespace tolv
