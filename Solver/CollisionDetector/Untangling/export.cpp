// Read-only views of the untangling state: coloured curves of the response pairs and of
// the edge-face pairs along their adjacency, and the OBJ export of one contour's
// neighbourhood on both surfaces.
#include <algorithm>
#include <deque>
#include <fstream>

#include "Application/scene_params.h"
#include "Application/sim_files.h"
#include "Solver/CollisionDetector/Untangling/intersection_resolver.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "nuvra/log.h"

namespace tolv {

using CollisionPair::CollisionPairTemplate;
using CollisionPair::EfPair;
namespace un = untangle;

namespace {

const float3 kContourPalette[10] = {{1, 0, 0},    {0, 1, 0},    {0, 0, 1},    {1, 1, 0},    {1, 0, 1},
                                    {0, 1, 1},    {1, 0.5f, 0}, {0.5f, 0, 1}, {0, 0.5f, 1}, {0.5f, 1, 0}};
const float3 kSeparated{0.0f, 0.0f, 0.0f};
const float3 kNoContour{0.8f, 0.8f, 0.8f};

}  // namespace

// Writes two groups into the same arrays: first one segment per response pair with its own two
// points, then the links between adjacent edge-face pairs over one shared block of points. Each
// segment gets exactly one colour, so segments and colors stay parallel.
void compute_visualize_curves(std::vector<float3> &points, std::vector<uint2> &segments, std::vector<float3> &colors,
                              const UntanglingData<std::vector> &u, const CollisionData<std::vector> &c,
                              const SimulationData<std::vector> &sim) {
    points.clear();
    segments.clear();
    colors.clear();
    const std::vector<float3> &x = sim.x;
    const std::vector<float> &thickness = sim.vert_thickness;
    auto pos = [&](uint v) {
        if (v >= x.size()) nuvra::log_error_and_throw("Curve vertex {} beyond the {} positions", v, x.size());
        return x[v];
    };
    // A missing thickness counts as 0, whereas a missing position throws: thickness only affects
    // the colour choice.
    auto thick = [&](uint v) { return v < thickness.size() ? thickness[v] : 0.0f; };

    const size_t m = u.target_point_template_pairs.size();
    if (u.target_point_template_pairs_indices.size() < m)
        nuvra::log_error_and_throw("Curves: {} response pairs but {} index records", m,
                                   u.target_point_template_pairs_indices.size());
    for (size_t j = 0; j < m; ++j) {
        const CollisionPairTemplate &R = u.target_point_template_pairs[j];
        uint id[4];
        // The mask keeps the index bits of each entry; the unmasked value is not usable as a
        // vertex number.
        for (uint k = 0; k < 4; ++k) id[k] = R.indices[k] & kPairIndexMask;
        const uint t = collision_pair_type(R);
        const float beta = R.vec2[2], gamma = R.vec2[3];
        // A pair of any other type keeps both points at the origin. It still adds a segment, so
        // segment j belongs to response pair j.
        float3 A(0.0f), B(0.0f);
        if (t == kPairTypeVF) {
            A = pos(id[0]);
            // Barycentric point on the triangle: beta 0.2 and gamma 0.3 weight the three vertices
            // 0.2, 0.3 and |0.2 + 0.3 - 1| = 0.5. The absolute value turns the negative third term
            // into a weight.
            B = pos(id[1]) * std::fabs(beta) + pos(id[2]) * std::fabs(gamma) +
                pos(id[3]) * std::fabs(beta + gamma - 1.0f);
        } else if (t == kPairTypeEE) {
            // Each edge is interpolated with its own parameter: beta 0.25 takes a quarter of the
            // first vertex and three quarters of the second.
            A = pos(id[0]) * std::fabs(beta) + pos(id[1]) * std::fabs(1.0f - beta);
            B = pos(id[2]) * std::fabs(gamma) + pos(id[3]) * std::fabs(gamma - 1.0f);
        }
        const uint base = uint(points.size());
        points.push_back(A);
        points.push_back(B);
        segments.push_back(uint2(base, base + 1));
        const uint w = u.target_point_template_pairs_indices[j][2];
        // A pair closer than the two thicknesses plus 1e-6 is drawn black. Otherwise w picks the
        // colour, with 2k and 2k + 1 sharing one: w = 6 and w = 7 both give entry 4, and w = 18
        // wraps to entry 0.
        colors.push_back(length(A - B) < thick(id[0]) + thick(id[2]) + 1e-6f ? kSeparated
                                                                               : kContourPalette[((w / 2) + 1) % 10]);
    }

    const uint ne = c.narrow_phase_collision_count.size() > 1 ? c.narrow_phase_collision_count[1] : 0u;
    // Without edge-face pairs the curves of the response pairs are already complete.
    if (ne == 0) return;
    if (u.ef_pair_pos_3D.size() < ne || u.ef_pair_adjacency.size() < ne || c.narrow_phase_list_ef.size() < ne)
        nuvra::log_error_and_throw("Curves: the edge-face pair data covers fewer than its {} pairs", ne);
    const uint base = uint(points.size());
    // Points are added for all pairs, including those whose contour is skipped below, so that base
    // + k remains the point of pair k.
    for (uint k = 0; k < ne; ++k) points.push_back(u.ef_pair_pos_3D[k]);
    const uint limit = get_scene_params().untangling_process_contours_count;
    const bool has_contours = !u.ef_pair_contour_index.empty();
    for (uint k = 0; k < ne; ++k) {
        // Before contours exist every pair counts as contour 0 and is drawn grey, provided the
        // limit is not 0. A limit of 3 draws contours 0, 1 and 2.
        const uint ci = has_contours ? (k < u.ef_pair_contour_index.size() ? u.ef_pair_contour_index[k] : un::kNone) : 0u;
        if (ci >= limit) continue;
        const float3 color = has_contours ? kContourPalette[ci % 10] : kNoContour;
        const std::vector<uint> &adj = u.ef_pair_adjacency[k];
        if (adj.empty()) {
            const EfPair &p = c.narrow_phase_list_ef[k];
            // A pair without neighbours becomes a zero-length segment, so it still shows up in the
            // arrays.
            segments.push_back(uint2(base + k, base + k));
            colors.push_back(color);
            nuvra::log_info("Pair idx {}: Contour idx = {}, is_loop_vertex = {}, EF = {} / {}, no adjacent pair", k, ci,
                            un::is_loop_vertex_pair(p), uint2(un::ef_id(p, 0), un::ef_id(p, 1)),
                            uint3(un::ef_id(p, 2), un::ef_id(p, 3), un::ef_id(p, 4)));
            continue;
        }
        // Links are drawn as listed: one that appears in the lists of both its pairs yields two
        // segments.
        for (uint q : adj) {
            if (q >= ne) nuvra::log_error_and_throw("Adj pair idx {} out of range {}", q, ne);
            segments.push_back(uint2(base + k, base + q));
            colors.push_back(color);
        }
    }
}

// Works in three stages: the contour's pairs are split into seed vertices for the two sides, each
// side grows by ring_count rings of edges within its mesh, and both patches go into one OBJ file.
// ring_count 0 keeps just the seeds and the faces spanned by them. Returns the path of the file
// written.
std::vector<std::string> export_contour_submeshes(const UntanglingData<std::vector> &u,
                                                  const CollisionData<std::vector> &c, const MeshData<std::vector> &mesh,
                                                  const std::vector<float3> &positions,
                                                  const std::function<uint(uint)> &registration_id,
                                                  std::string_view output_dir, uint contour_index, uint ring_count) {
    const size_t nc = u.intersection_contours.size();
    if (nc == 0)
        nuvra::log_error_and_throw("No intersection contours available. Run collision detection or a simulation step first.");
    if (contour_index >= nc) nuvra::log_error_and_throw("Contour index {} is out of range [0, {}).", contour_index, nc);
    const std::vector<uint> &contour = u.intersection_contours[contour_index];
    if (contour.empty()) nuvra::log_error_and_throw("Contour {} is empty.", contour_index);
    const std::vector<EfPair> &pairs = c.narrow_phase_list_ef;
    if (u.ef_pair_mesh_index.size() < pairs.size())
        nuvra::log_error_and_throw("Contour export requires ef_pair_mesh_index to be populated on host.");

    struct Side {
        // The signed 64-bit type leaves -1 free as the unset mark beside every 32-bit mesh number.
        int64_t mesh = -1;
        std::vector<uint> seeds;
    } sides[2];
    auto mesh_of = [&](uint v) -> int64_t {
        if (v >= mesh.sa_vert_mesh_id.size())
            nuvra::log_error_and_throw("Contour {} names vertex {} beyond the {} vertices.", contour_index, v,
                                       mesh.sa_vert_mesh_id.size());
        return mesh.sa_vert_mesh_id[v];
    };
    for (uint p : contour) {
        if (p >= pairs.size() || p >= u.ef_pair_mesh_index.size())
            nuvra::log_error_and_throw("Contour {} references invalid pair index {}.", contour_index, p);
        // The label names the side that the edge belongs to; the face goes to the opposite side, t
        // ^ 1. For t = 1 the edge's vertices seed side 1 and the face's vertices seed side 0.
        const uint t = u.ef_pair_mesh_index[p];
        if (t > 1) nuvra::log_error_and_throw("Contour {} pair {} has invalid side index {}.", contour_index, p, t);
        const EfPair &pair = pairs[p];
        const int64_t me = mesh_of(un::ef_id(pair, 0)), mf = mesh_of(un::ef_id(pair, 2));
        // The first pair fixes the mesh of a side and later pairs must agree, since one side is
        // grown within a single vertex range. The two sides are not compared with each other, so
        // both may name the same mesh.
        auto assign = [&](Side &side, int64_t mi, const char *what, uint s) {
            if (side.mesh == -1) side.mesh = mi;
            else if (side.mesh != mi)
                nuvra::log_error_and_throw("Contour {} mixes multiple {} objects on side {}: {} vs {}.", contour_index,
                                           what, s, side.mesh, mi);
        };
        assign(sides[t], me, "edge", t);
        assign(sides[t ^ 1u], mf, "face", t ^ 1u);
        sides[t].seeds.push_back(un::ef_id(pair, 0));
        sides[t].seeds.push_back(un::ef_id(pair, 1));
        for (uint k = 2; k < 5; ++k) sides[t ^ 1u].seeds.push_back(un::ef_id(pair, k));
    }
    const std::string dir = output_dir.empty() ? std::string(".") : std::string(output_dir);

    struct Submesh {
        uint side, id;
        std::vector<uint> verts, faces;
    };
    std::vector<Submesh> submeshes;
    for (uint s = 0; s < 2; ++s) {
        Side &side = sides[s];
        if (side.mesh == -1) nuvra::log_error_and_throw("Contour {} side {} does not resolve to a mesh.", contour_index, s);
        // Pairs along a contour can share vertices, so duplicates are dropped before the seeds
        // enter the queue.
        std::sort(side.seeds.begin(), side.seeds.end());
        side.seeds.erase(std::unique(side.seeds.begin(), side.seeds.end()), side.seeds.end());
        const uint mi = uint(side.mesh);
        Submesh sub{s, registration_id(mi), {}, {}};
        // A mesh outside the prefix tables leaves the patch empty, but it is still stored, so the
        // file has a header line for each side.
        if (mi < mesh.num_meshes && size_t(mi) + 1 < mesh.vert_prefix.size() && size_t(mi) + 1 < mesh.face_prefix.size()) {
            const uint vb = mesh.vert_prefix[mi], ve = mesh.vert_prefix[mi + 1];
            const uint fb = mesh.face_prefix[mi], fe = mesh.face_prefix[mi + 1];
            // Ring distance of each vertex of this mesh, indexed from vb; kNone means not reached.
            std::vector<uint> level(ve - vb, un::kNone);
            std::deque<uint> queue;
            for (uint v : side.seeds)
                if (v >= vb && v < ve) {
                    level[v - vb] = 0;
                    queue.push_back(v);
                }
            // Breadth-first growth: the queue hands out vertices in order of distance, so the
            // first level a vertex gets is its smallest.
            while (!queue.empty()) {
                const uint t = queue.front();
                queue.pop_front();
                // Vertices on the last ring stay in the patch but are not expanded. With
                // ring_count 1 the seeds reach their neighbours at level 1, and those stop here.
                if (level[t - vb] >= ring_count) continue;
                if (t >= mesh.vert_adj_edge_lists.size()) continue;
                for (uint e : mesh.vert_adj_edge_lists[t]) {
                    if (e >= mesh.sa_edges.size()) continue;
                    // Either end of the edge may be t itself, so both are tried. The kNone test
                    // lets a vertex enter the queue once, which also ends the loop.
                    for (uint w : {mesh.sa_edges[e].x, mesh.sa_edges[e].y})
                        if (w != t && w >= vb && w < ve && level[w - vb] == un::kNone) {
                            level[w - vb] = level[t - vb] + 1;
                            queue.push_back(w);
                        }
                }
            }
            // Scanning the range upwards yields sub.verts in ascending order, which the binary
            // search in the writer depends on.
            for (uint v = vb; v < ve; ++v)
                if (level[v - vb] != un::kNone) sub.verts.push_back(v);
            // A face is listed by each of its vertices, so it is marked at the first encounter to
            // be added at most once. The levels are final by now, so one test per face is enough.
            std::vector<uint8_t> seen(fe - fb, 0);
            auto in_side = [&](uint v) { return v >= vb && v < ve && level[v - vb] != un::kNone; };
            for (uint v : sub.verts) {
                if (v >= mesh.vert_adj_face_lists.size()) continue;
                for (uint g : mesh.vert_adj_face_lists[v]) {
                    if (g < fb || g >= fe || seen[g - fb]) continue;
                    seen[g - fb] = 1;
                    const uint3 f = mesh.sa_faces[g];
                    // A face needs all three vertices in the patch; otherwise the file would refer
                    // to a vertex it does not contain.
                    if (in_side(f.x) && in_side(f.y) && in_side(f.z)) sub.faces.push_back(g);
                }
            }
            // Faces were found in vertex order; sorting makes their order in the file follow the
            // face ids.
            std::sort(sub.faces.begin(), sub.faces.end());
        }
        submeshes.push_back(std::move(sub));
    }

    const std::string path = fmt::format("{}/export_contour_{}_ring_{}.obj", dir, contour_index, ring_count);
    // Through a temporary file: a failed write leaves an earlier export of the same name whole.
    write_text_file(path, [&](std::ostream &out) {
        out << "# contour submesh export" << std::endl;
        out << "o contour_" << contour_index << "_ring_" << ring_count << std::endl;
        // OBJ numbers vertices from 1 and continues through the whole file, so first carries over
        // from one side to the next.
        uint first = 1;
        for (const Submesh &sub : submeshes) {
            out << "# side " << sub.side << ", mesh " << sub.id << std::endl;
            for (uint v : sub.verts) {
                if (v >= positions.size())
                    nuvra::log_error_and_throw("Contour export: vertex {} beyond the {} positions", v, positions.size());
                const float3 &p = positions[v];
                out << "v " << p.x << " " << p.y << " " << p.z << std::endl;
            }
            auto local = [&](uint v) {
                // The position in the sorted vertex list plus first gives the file's number. If
                // side 0 has 5 vertices, side 1 starts at 6, and its vertex at position 2 is
                // written as 8.
                return first + uint(std::lower_bound(sub.verts.begin(), sub.verts.end(), v) - sub.verts.begin());
            };
            for (uint g : sub.faces) {
                const uint3 f = mesh.sa_faces[g];
                out << "f " << local(f.x) << " " << local(f.y) << " " << local(f.z) << std::endl;
            }
            // Must follow the faces of this side, since local reads first by reference.
            first += uint(sub.verts.size());
        }
    });
    return {path};
}

}  // namespace tolv
