/*
 * Flattens solver state into keyed, shaped arrays that can be read without the solver's own
 * structs. Two exporters build an ExportTable, one from collision response pairs and one from
 * edge-face intersection contours; both pass each array through make_array, which compares shape
 * with value count. Variable-length lists become a prefix array plus a data array. The third
 * exporter splits material positions by mesh and throws on inconsistent input, where the table
 * builders report through log_fatal. The inputs are taken by const reference and copied, so the
 * results own their data.
 */
#include "Solver/SimulationSolver/newton_solver_exports.h"

#include <cmath>
#include <stdexcept>

#include "nuvra/log.h"

namespace tolv {

// Counts scalars, not rows: an array of shape {P, 4} reports 4 * P. The visit is needed because
// the element type is known only at run time.
size_t ExportArray::element_count() const {
    return std::visit([](const auto &v) { return v.size(); }, data);
}

namespace {

// Marks "no entry" in index arrays. Indices masked with 0x7fffffff can never equal it, so a masked
// value and a missing one stay distinct.
constexpr uint32_t kNoIndex = 0xffffffffu;

// T has to be an element type that ExportArray's data can hold; uint32_t, float and uint8_t are
// used here.
template <typename T> ExportArray make_array(std::string key, std::vector<size_t> shape, std::vector<T> values) {
    // The product of the dimensions must equal the number of values. Shape {3, 4} needs 12, and
    // any zero dimension needs an empty vector. This has to run before the moves below, which
    // empty key, shape and values.
    size_t count = 1;
    for (size_t d : shape) count *= d;
    if (count != values.size())
        nuvra::log_fatal("Export array '{}' holds {} values for {} elements", key, values.size(), count);
    return ExportArray{std::move(key), std::move(shape), std::move(values)};
}

// prefix[0] = 0, prefix[i + 1] = prefix[i] + |lists[i]| for i < n (missing lists count
// 0); data = the lists concatenated.
void lists_to_prefix_data(const std::vector<std::vector<uint32_t>> &lists, size_t n, std::vector<uint32_t> &prefix,
                          std::vector<uint32_t> &data) {
    // Both outputs are reset, so earlier contents don't leak in. For n = 3 and lists {3, 5}, {},
    // {7}, prefix becomes 0, 2, 2, 3 and data 3, 5, 7; list i occupies data[prefix[i]] up to but
    // excluding data[prefix[i + 1]]. Lists past n are ignored.
    prefix.assign(n + 1, 0u);
    data.clear();
    for (size_t i = 0; i < n; ++i) {
        if (i < lists.size()) data.insert(data.end(), lists[i].begin(), lists[i].end());
        prefix[i + 1] = uint32_t(data.size());
    }
}

// Gathers the top bit of each of the four indices into a mask, with index k giving bit k. A flag
// on indices[2] alone gives 4; flags on indices 0 and 2 give 5, which matches no case in the
// weight switch.
uint32_t pair_type(const CollisionPair::CollisionPairTemplate &pair) {
    uint32_t t = 0;
    for (uint32_t k = 0; k < 4; ++k) t |= ((pair.indices[k] >> 31) & 1u) << k;
    return t;
}

}  // namespace

// Expands each packed pair into parallel arrays that share row i. vec1 carries the normal and the
// area, vec2 two stiffness values followed by the two parameters z and w from which the weights
// are rebuilt.
ExportTable export_response_pair_data(const UntanglingData<std::vector> &untangling,
                                      const SimulationData<std::vector> &sim) {
    const auto &pairs = untangling.target_point_template_pairs;
    const auto &records = untangling.target_point_template_pairs_indices;
    const auto &x = sim.x_iter_start;
    const size_t P = pairs.size();
    const size_t K = records.size();

    std::vector<uint32_t> indices(P * 4), types(P);
    std::vector<float> weights(P * 4, 0.0f), normals(P * 3), stiff(P * 2), area(P), src(P * 3, 0.0f),
        dst(P * 3, 0.0f);

    // The bounds check precedes the access. Only types 4 and 8 look up positions, and they check
    // every vertex they use, even one whose weight is zero.
    auto position = [&](uint32_t v) -> const float3 & {
        if (v >= x.size()) nuvra::log_fatal("Response pair vertex {} beyond the {} vertices", v, x.size());
        return x[v];
    };

    for (size_t i = 0; i < P; ++i) {
        const CollisionPair::CollisionPairTemplate &pair = pairs[i];
        uint32_t p[4];
        // Strips the flag bit to leave a plain vertex index; pair_type reads the flags from the
        // untouched pair.
        for (int k = 0; k < 4; ++k) p[k] = pair.indices[k] & 0x7fffffffu;
        const uint32_t t = pair_type(pair);
        const float z = pair.vec2[2], w = pair.vec2[3];

        float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // Weights follow the order of p. Type 4 sets one point against a triangle: z = 0.2, w =
        // 0.3 gives 1, 0.2, 0.3, 0.5. Type 8 sets one edge against another: z = 0.25, w = 0.4
        // gives 0.25, 0.75, 0.4, 0.6. fabs keeps weights non-negative when a parameter strays
        // slightly out of range, though they may then sum to more than 1. Other masks keep all
        // weights at zero.
        switch (t) {
        case 1: a[0] = 1.0f, a[1] = 0.0f, a[2] = 1.0f, a[3] = 0.0f; break;
        case 2: a[0] = 1.0f, a[1] = 0.0f, a[2] = std::fabs(z), a[3] = std::fabs(w); break;
        case 4: a[0] = 1.0f, a[1] = std::fabs(z), a[2] = std::fabs(w), a[3] = std::fabs(z + w - 1.0f); break;
        case 8: a[0] = std::fabs(z), a[1] = std::fabs(1.0f - z), a[2] = std::fabs(w), a[3] = std::fabs(w - 1.0f); break;
        default: break;
        }

        // Source and target points stay at the origin for all types but 4 and 8, so a zero src or
        // dst there is a filler, not a position.
        float3 s(0.0f), d(0.0f);
        if (t == 4) {
            s = position(p[0]);
            d = a[1] * position(p[1]) + a[2] * position(p[2]) + a[3] * position(p[3]);
        } else if (t == 8) {
            s = a[0] * position(p[0]) + a[1] * position(p[1]);
            d = a[2] * position(p[2]) + a[3] * position(p[3]);
        }

        for (int k = 0; k < 4; ++k) {
            indices[i * 4 + k] = p[k];
            weights[i * 4 + k] = a[k];
        }
        types[i] = t;
        for (int c = 0; c < 3; ++c) {
            normals[i * 3 + c] = pair.vec1[c];
            src[i * 3 + c] = s[c];
            dst[i * 3 + c] = d[c];
        }
        stiff[i * 2 + 0] = pair.vec2[0];
        stiff[i * 2 + 1] = pair.vec2[1];
        area[i] = pair.vec1[3];
    }

    // Copied as stored, without masking off the top bit, unlike the pair indices above.
    std::vector<uint32_t> index_records(K * 4);
    for (size_t i = 0; i < K; ++i)
        for (int k = 0; k < 4; ++k) index_records[i * 4 + k] = records[i][k];

    ExportTable table;
    table.push_back(make_array("target_point_template_pair_indices", {P, 4}, std::move(indices)));
    table.push_back(make_array("target_point_template_pair_weights", {P, 4}, std::move(weights)));
    table.push_back(make_array("target_point_template_pair_collision_type", {P}, std::move(types)));
    table.push_back(make_array("target_point_template_pair_normal", {P, 3}, std::move(normals)));
    table.push_back(make_array("target_point_template_pair_stiff", {P, 2}, std::move(stiff)));
    table.push_back(make_array("target_point_template_pair_area", {P}, std::move(area)));
    table.push_back(make_array("target_point_template_pair_src", {P, 3}, std::move(src)));
    table.push_back(make_array("target_point_template_pair_dst", {P, 3}, std::move(dst)));
    table.push_back(make_array("target_point_template_pairs_indices", {K, 4}, std::move(index_records)));
    table.push_back(make_array("num_template_pairs", {1}, std::vector<uint32_t>{uint32_t(P)}));
    table.push_back(make_array("num_template_pairs_indices", {1}, std::vector<uint32_t>{uint32_t(K)}));
    return table;
}

// Row i of every per-pair array describes the same edge-face pair. Source arrays may be shorter
// than the pair count; their missing rows keep the fill value.
ExportTable export_intersection_contour_data(const CollisionData<std::vector> &collision,
                                             const UntanglingData<std::vector> &untangling) {
    const std::vector<uint32_t> &counts = collision.narrow_phase_collision_count;
    // The second counter gives the number of edge-face pairs and sizes all the per-pair arrays.
    // With fewer than two counters the export has zero pairs but keeps every key.
    const size_t P = counts.size() >= 2 ? counts[1] : 0;
    const size_t M = untangling.intersection_contours.size();
    const auto &ef = collision.narrow_phase_list_ef;
    const auto &u = untangling;

    // Index arrays start as kNoIndex and positions as zero, so a missing position can't be told
    // from a real one at the origin by its value alone.
    std::vector<uint32_t> pair_indices(P * 5, kNoIndex), contour_index(P, kNoIndex), mesh_index(P, kNoIndex);
    std::vector<float> pos3(P * 3, 0.0f), pos2(P * 4, 0.0f);
    for (size_t i = 0; i < P; ++i) {
        if (i < ef.size())
            for (int k = 0; k < 5; ++k) pair_indices[i * 5 + k] = ef[i].indices[k] & 0x7fffffffu;
        if (i < u.ef_pair_contour_index.size()) contour_index[i] = u.ef_pair_contour_index[i];
        if (i < u.ef_pair_mesh_index.size()) mesh_index[i] = u.ef_pair_mesh_index[i];
        if (i < u.ef_pair_pos_3D.size())
            for (int c = 0; c < 3; ++c) pos3[i * 3 + c] = u.ef_pair_pos_3D[i][c];
        if (i < u.ef_pair_pos_2d.size())
            for (int c = 0; c < 4; ++c) pos2[i * 4 + c] = u.ef_pair_pos_2d[i][c];
    }

    std::vector<uint32_t> adj_prefix, adj_data, contour_prefix, contour_data;
    // P and M set the prefix lengths, so adjacency lists beyond the last pair are dropped and a
    // pair without a list gets an empty range.
    lists_to_prefix_data(u.ef_pair_adjacency, P, adj_prefix, adj_data);
    lists_to_prefix_data(u.intersection_contours, M, contour_prefix, contour_data);
    std::vector<uint32_t> contour_types(M, 0u);
    // Contours without a record keep type 0.
    for (size_t j = 0; j < M && j < u.contour_records.size(); ++j) contour_types[j] = uint32_t(u.contour_records[j].type);

    // Sizes are read before the tables are built because argument evaluation order is unspecified:
    // reading adj_data.size() in the same call that moves adj_data could yield 0.
    const size_t num_adj = adj_data.size(), num_contour_entries = contour_data.size();
    ExportTable table;
    table.push_back(make_array("narrow_phase_list_ef", {P, 5}, std::move(pair_indices)));
    table.push_back(make_array("ef_pair_contour_index", {P}, std::move(contour_index)));
    table.push_back(make_array("ef_pair_mesh_index", {P}, std::move(mesh_index)));
    table.push_back(make_array("ef_pair_pos_3d", {P, 3}, std::move(pos3)));
    table.push_back(make_array("ef_pair_pos_2d", {P, 4}, std::move(pos2)));
    table.push_back(make_array("ef_pair_adj_pairs_ext_prefix", {P + 1}, std::move(adj_prefix)));
    table.push_back(make_array("ef_pair_adj_pairs_ext_data", {num_adj}, std::move(adj_data)));
    table.push_back(make_array("intersection_contours_prefix", {M + 1}, std::move(contour_prefix)));
    table.push_back(make_array("intersection_contours_data", {num_contour_entries}, std::move(contour_data)));
    table.push_back(make_array("contour_types", {M}, std::move(contour_types)));
    // From here to the hit arrays the values are fixed: both indices are kNoIndex and the rest are
    // empty. A leading zero dimension, as in {0, 2}, keeps the column count visible while still
    // matching an empty vector.
    table.push_back(make_array("prp_debug_uv_contour_idx", {1}, std::vector<uint32_t>{kNoIndex}));
    table.push_back(make_array("prp_debug_uv_combo_idx", {1}, std::vector<uint32_t>{kNoIndex}));
    for (int side = 0; side < 2; ++side) {
        const std::string prefix = "prp_debug_uv_side" + std::to_string(side);
        table.push_back(make_array(prefix + "_vertex_ids", {0}, std::vector<uint32_t>{}));
        table.push_back(make_array(prefix + "_vertex_uv", {0, 2}, std::vector<float>{}));
        table.push_back(make_array(prefix + "_vertex_has_uv", {0}, std::vector<uint8_t>{}));
        table.push_back(make_array(prefix + "_vertex_is_boundary", {0}, std::vector<uint8_t>{}));
        table.push_back(make_array(prefix + "_faces", {0, 3}, std::vector<uint32_t>{}));
        table.push_back(make_array(prefix + "_segments", {0, 4}, std::vector<float>{}));
    }
    table.push_back(make_array("prp_debug_uv_hit_src_uv", {0, 2}, std::vector<float>{}));
    table.push_back(make_array("prp_debug_uv_hit_dst_uv", {0, 2}, std::vector<float>{}));
    table.push_back(make_array("prp_debug_uv_hit_src_has_uv", {0}, std::vector<uint8_t>{}));
    table.push_back(make_array("prp_debug_uv_hit_dst_has_uv", {0}, std::vector<uint8_t>{}));
    table.push_back(make_array("prp_debug_uv_hit_src_key", {0}, std::vector<uint32_t>{}));
    table.push_back(make_array("prp_debug_uv_hit_dst_key", {0}, std::vector<uint32_t>{}));
    table.push_back(make_array("prp_debug_uv_hit_winding_key", {0}, std::vector<uint32_t>{}));
    table.push_back(make_array("prp_debug_uv_hit_is_valid", {0}, std::vector<uint8_t>{}));
    table.push_back(make_array("num_pairs", {1}, std::vector<uint32_t>{uint32_t(P)}));
    table.push_back(make_array("num_contours", {1}, std::vector<uint32_t>{uint32_t(M)}));
    return table;
}

namespace {
// Logs, then throws, so callers need no return path after it. The message is passed as an argument
// to "{}", so braces inside it are not parsed as a format.
[[noreturn]] void export_error(const char *message) {
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}
}  // namespace

// Meshes lie in the global array in sorted order, but mesh_positions is indexed by registration
// id. With ids {1, 0} and prefix {0, 3, 5}, vertices 0 to 2 go to mesh_positions[1] and 3 to 4 to
// mesh_positions[0].
MaterialPositionExport export_material_position_data(const MeshData<std::vector> &mesh) {
    const uint32_t n = mesh.num_meshes, num_verts = mesh.num_verts;
    if (mesh.sa_material_x.size() != num_verts) export_error("sa_material_x size does not match the global vertex count.");
    // Widening n before adding 1 avoids 32-bit wraparound. These sizes make the reads of s and s +
    // 1 in the loop valid.
    if (mesh.vert_prefix.size() != size_t(n) + 1 || mesh.sorted_index_to_registration_id.size() != n)
        export_error("Mesh prefix/order data is inconsistent while exporting sa_material_x.");

    MaterialPositionExport out;
    out.global_positions = mesh.sa_material_x;
    out.mesh_positions.assign(n, {});
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t r = mesh.sorted_index_to_registration_id[s];
        if (r >= n) export_error("Invalid sorted-to-registration mesh index while exporting sa_material_x.");
        const uint32_t b = mesh.vert_prefix[s], e = mesh.vert_prefix[s + 1];
        // Since num_verts equals the array size checked earlier, b <= e <= num_verts keeps both
        // iterators in bounds. An empty range is allowed and gives an empty mesh.
        if (e < b || e > num_verts) export_error("Invalid vertex prefix range while exporting sa_material_x.");
        // Assign replaces the whole entry, so if two sorted slots named the same id, the later one
        // would win.
        out.mesh_positions[r].assign(mesh.sa_material_x.begin() + b, mesh.sa_material_x.begin() + e);
    }
    return out;
}

}  // namespace tolv
