// Distances from a contour side's boundary vertices over its own object: edge hops and
// rest geodesic length as dense per-vertex tables, and the sparse hop rings that stand in
// for the tables on a record built without them.
#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

#include "Solver/CollisionDetector/Untangling/PRP/contour_runtime.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// [begin, end) vertex ids of an object; empty for an object the prefix does not know.
uint2 vertex_bounds(const MeshData<std::vector> &mesh, int object) {
    // Object k needs entries k and k+1 of the prefix, so the last entry only closes the final
    // object. With a prefix of {0, 4, 9}, object 1 gives [4, 9) and object 2 gives the empty
    // range.
    if (object < 0 || size_t(object) + 1 >= mesh.vert_prefix.size()) return uint2(0, 0);
    return uint2(mesh.vert_prefix[size_t(object)], mesh.vert_prefix[size_t(object) + 1]);
}

std::span<const uint> neighbours_of(const MeshData<std::vector> &mesh, uint v) {
    return csr_row(mesh.vert_neighbors, v, "vert_neighbors");
}

// Index of vertex v in a list of (vertex, value) pairs ascending by vertex, or size.
size_t find_vertex(const std::vector<uint2> &list, uint v) {
    // The binary search relies on the list staying ascending by vertex. A miss comes back as
    // list.size(), so callers compare against the size before indexing.
    auto it = std::lower_bound(list.begin(), list.end(), v, [](const uint2 &e, uint key) { return e.x < key; });
    return (it != list.end() && it->x == v) ? size_t(it - list.begin()) : list.size();
}

bool contains_vertex(const std::vector<uint2> &list, uint v) { return find_vertex(list, v) != list.size(); }

// Merges b into a; both ascending by vertex with disjoint vertices.
void merge_by_vertex(std::vector<uint2> &a, const std::vector<uint2> &b) {
    // std::merge cannot write into its own input, hence the separate output. Disjoint inputs
    // matter because equal vertices would both survive, and find_vertex would then see only the
    // first of them.
    std::vector<uint2> out;
    out.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out),
               [](const uint2 &l, const uint2 &r) { return l.x < r.x; });
    a = std::move(out);
}

// The range here is (first vertex, count), unlike the [begin, end) pair of vertex_bounds. Testing
// the lower bound first keeps the unsigned subtraction from wrapping: (4, 5) accepts 4 to 8 and
// rejects 3.
bool in_range(uint v, const uint2 &range) { return v >= range.x && v - range.x < range.y; }

}  // namespace

// Works in separate passes: reset all outputs, validate the seeds of both sides, search each
// side's object, then read separations. The last pass looks up one side's boundary in the other
// side's table, so both searches must be finished before it starts.
bool compute_boundary_hop_distances(std::vector<uint> (&hop)[2], std::vector<float> (&rest)[2], uint (&max_side_hop)[2],
                                    float (&min_sep)[2], float (&max_sep)[2], const MeshData<std::vector> &mesh,
                                    const std::vector<uint> (&boundary)[2], const int (&object_ids)[2],
                                    uint2 *outside_seed) {
    const uint V = mesh.num_verts;
    for (int s = 0; s < 2; ++s) {
        max_side_hop[s] = 0;
        min_sep[s] = FLT_MAX;
        max_sep[s] = 0.0f;
        hop[s].assign(V, kPrpNoHop);
        rest[s].assign(V, kPrpUnreached);
    }
    // Every seed must lie in its side's object; otherwise the tables stay unreached.
    for (uint s = 0; s < 2; ++s) {
        const uint2 b = vertex_bounds(mesh, object_ids[s]);
        for (const uint v : boundary[s])
            if (v < b.x || v >= b.y) {
                // Reports the first offending vertex with its side. Both sides are validated
                // before either search starts, so a bad seed on side 1 leaves side 0's tables
                // unreached too, and the minimum separations become 0 instead of FLT_MAX.
                if (outside_seed) *outside_seed = uint2(v, s);
                min_sep[0] = min_sep[1] = 0.0f;
                return false;
            }
    }
    if (mesh.sa_rest_x.size() < V) nuvra::log_fatal("{} rest positions for {} vertices.", mesh.sa_rest_x.size(), V);

    for (int s = 0; s < 2; ++s) {
        const uint2 b = vertex_bounds(mesh, object_ids[s]);
        std::vector<uint> &h = hop[s];
        std::vector<float> &g = rest[s];
        // Unit edge weights: a breadth-first search gives the least hop counts.
        std::queue<uint> frontier;
        using Item = std::pair<float, uint>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
        for (const uint v : boundary[s]) {
            // A vertex listed twice in the boundary enters the queue once, because its hop count
            // is already 0 the second time. The heap may hold it twice, which costs a repeated
            // scan but cannot lower any length.
            if (h[v] != 0) frontier.push(v);
            h[v] = 0;
            g[v] = 0.0f;
            heap.push({0.0f, v});
        }
        while (!frontier.empty()) {
            const uint v = frontier.front();
            frontier.pop();
            // The bounds test confines the search to this side's object even if a neighbour list
            // leads outside it. On a chain a-b-c seeded at a, the hop counts become 0, 1 and 2;
            // the strict comparison stops a settled vertex from being queued again.
            for (const uint w : neighbours_of(mesh, v))
                if (w >= b.x && w < b.y && h[v] + 1 < h[w]) {
                    h[w] = h[v] + 1;
                    frontier.push(w);
                }
        }
        while (!heap.empty()) {
            const auto [t, v] = heap.top();
            heap.pop();
            // Improved lengths are pushed again rather than updated in place, so outdated entries
            // remain in the heap. If a vertex was pushed at 3.0 and later at 2.5, the 2.5 entry
            // pops first and the 3.0 entry is skipped here.
            if (t > g[v]) continue;
            for (const uint w : neighbours_of(mesh, v)) {
                if (w < b.x || w >= b.y) continue;
                // Edge lengths come from the rest positions, so the result does not depend on the
                // current deformation. They are path lengths along mesh edges, not straight-line
                // distances.
                const float u = t + length(mesh.sa_rest_x[v] - mesh.sa_rest_x[w]);
                if (g[w] > u) {
                    g[w] = u;
                    heap.push({u, w});
                }
            }
        }
        // Vertices that no seed can reach keep kPrpNoHop and are left out, since the sentinel
        // would otherwise be taken for a hop count.
        for (uint v = b.x; v < b.y; ++v)
            if (h[v] != kPrpNoHop) max_side_hop[s] = std::max(max_side_hop[s], h[v]);
    }
    for (int s = 0; s < 2; ++s) {
        for (const uint v : boundary[s]) {
            // The other side's table has values only inside that side's object. Separations
            // therefore arise when both sides lie on the same object and are connected; lengths of
            // 0.2 and 0.5 give a minimum of 0.2 and a maximum of 0.5.
            const float t = rest[1 - s][v];
            if (t == kPrpUnreached) continue;
            max_sep[s] = std::max(max_sep[s], t);
            min_sep[s] = std::min(min_sep[s], t);
        }
        // With no reachable vertex the minimum is still FLT_MAX; it is turned into 0 to match the
        // maximum, which started at 0.
        if (min_sep[s] == FLT_MAX) min_sep[s] = 0.0f;
    }
    return true;
}

// An empty dense table fails the size test for every vertex, which is what selects the sparse
// rings. In sparse mode kPrpNoHop can also mean that the rings have not grown that far yet, so
// ensure_sparse_hop has to run first for the vertices of interest.
uint lookup_hop_distance(const PrpStandardContourRuntime &r, uint side, uint v) {
    if (v < r.hop_distance[side].size()) return r.hop_distance[side][v];
    const std::vector<uint2> &sparse = r.sparse_hops[side];
    const size_t i = find_vertex(sparse, v);
    return i == sparse.size() ? kPrpNoHop : sparse[i].y;
}

// Grows one side by a single breadth-first ring: the in-range neighbours of the current frontier
// that no earlier ring holds become the next frontier, one level further out. Each new vertex also
// inherits the source of the frontier vertex it was reached from.
void expand_sparse_hop_frontier(PrpStandardContourRuntime &r, const MeshData<std::vector> &mesh, uint s) {
    if (r.sparse_hop_done[s]) return;
    if (r.sparse_frontier[s].empty()) {
        r.sparse_hop_done[s] = 1;
        return;
    }
    const uint level = r.sparse_hop_level[s] + 1;
    const uint2 range = r.vertex_range[s];
    std::vector<uint2> candidates;  // (vertex, source)
    for (const uint u : r.sparse_frontier[s]) {
        const size_t i = find_vertex(r.sparse_hop_sources[s], u);
        // A frontier vertex without a recorded source counts as its own source.
        const uint source = i == r.sparse_hop_sources[s].size() ? u : r.sparse_hop_sources[s][i].y;
        for (const uint w : neighbours_of(mesh, u))
            if (in_range(w, range)) candidates.push_back(uint2(w, source));
    }
    // Sorting by vertex and then source puts duplicates side by side with the smallest source
    // first, so the choice does not depend on the frontier's order. From (7, 5) and (7, 3) the
    // loop below keeps (7, 3).
    std::sort(candidates.begin(), candidates.end(),
              [](const uint2 &a, const uint2 &b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    std::vector<uint> frontier;
    std::vector<uint2> hops, sources;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0 && candidates[i].x == candidates[i - 1].x) continue;
        const uint w = candidates[i].x;
        // A vertex already in a ring has a hop count no larger than this level and must keep it.
        // Skipping it also makes the new entries disjoint from the old ones, as merge_by_vertex
        // requires.
        if (contains_vertex(r.sparse_hops[s], w)) continue;
        frontier.push_back(w);
        hops.push_back(uint2(w, level));
        sources.push_back(candidates[i]);
    }
    // Nothing new was reached, so the level and the maximum hop stay at the last ring that holds
    // vertices, and the done flag ends later calls at once.
    if (frontier.empty()) {
        r.sparse_frontier[s].clear();
        r.sparse_hop_done[s] = 1;
        return;
    }
    merge_by_vertex(r.sparse_hops[s], hops);
    merge_by_vertex(r.sparse_hop_sources[s], sources);
    r.sparse_frontier[s] = std::move(frontier);
    r.sparse_hop_level[s] = level;
    r.max_side_hop[s] = std::max(r.max_side_hop[s], level);
}

// Grows the rings only as far as the hits need: expansion of a side stops once every in-range hit
// vertex has an entry or the side is exhausted. Rings from earlier calls are kept, so a later call
// continues from where they ended.
void ensure_sparse_hop(PrpStandardContourRuntime &r, const MeshData<std::vector> &mesh,
                       const std::vector<PRPHitRecord> &hits) {
    if (!r.hop_distance[0].empty() && !r.hop_distance[1].empty()) return;
    std::vector<uint> sources, targets;
    for (const PRPHitRecord &hit : hits) {
        const uint ns = prp_hit_source_vertex_count(hit.hit_type), nt = prp_hit_target_vertex_count(hit.hit_type);
        for (uint k = 0; k < ns; ++k) sources.push_back(hit.source_verts[k]);
        for (uint k = 0; k < nt; ++k) targets.push_back(hit.target_verts[k]);
    }
    std::vector<uint> lists[2] = {sources, targets};
    // On a shared object, source and target vertices can both be looked up from either side, so
    // each side's list takes the vertices of both.
    if (r.object_ids[0] == r.object_ids[1]) {
        lists[0].insert(lists[0].end(), targets.begin(), targets.end());
        lists[1].insert(lists[1].end(), sources.begin(), sources.end());
    }
    for (uint s = 0; s < 2; ++s) {
        std::vector<uint> &list = lists[s];
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        // Vertices outside the side's range are ignored because no ring can ever hold them. One
        // that is in range but disconnected stays missing until the expansion runs dry and sets
        // the done flag, which ends the loop.
        auto missing = [&] {
            for (const uint v : list)
                if (in_range(v, r.vertex_range[s]) && !contains_vertex(r.sparse_hops[s], v)) return true;
            return false;
        };
        while (!r.sparse_hop_done[s] && missing()) expand_sparse_hop_frontier(r, mesh, s);
    }
}

}  // namespace tolv
