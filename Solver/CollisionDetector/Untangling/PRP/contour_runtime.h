#pragma once
// The working record of the PRP direction search for one intersection contour, and the
// host stages that fill it: construction (identity, side lists, boundary vertices), the
// combo table of ray directions, hop and rest-geodesic distances from the boundary
// vertices with the sparse hop rings, and the candidate rings with their intrinsic
// filtering on rest and deformed boundary distances.
//
// A contour has two sides: side 0 (src) and side 1 (dst). The side of an EF pair's edge
// is its ef_pair_mesh_index entry; the pair's face lies on the other side. Every [2]
// member holds the src entry, then the dst entry.
#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "nuvra/log.h"

namespace tolv {

struct RaycastBvh;

// List j of a CSR array of the mesh data (n + 1 absolute begins, then the lists).
inline std::span<const uint> csr_row(const std::vector<uint> &csr, uint j, const char *name) {
    if (csr.empty() || j + 1 >= csr[0] || csr[j + 1] > csr.size() || csr[j] > csr[j + 1])
        nuvra::log_fatal("CSR list {} has no row {} ({} entries).", name, j, csr.size());
    return std::span<const uint>(csr.data() + csr[j], csr[j + 1] - csr[j]);
}

inline constexpr uint kPrpNoHop = 0xFFFFFFFFu;     // unreached hop distance
inline constexpr float kPrpUnreached = FLT_MAX;    // unreached rest-geodesic distance
inline constexpr uint kPrpNoRingSize = 0xFFFFFFFFu;

// An EF pair seen from its edge: the contour and the edge parameter (baries[0]).
struct PrpEdgeEfEntry {
    uint contour_idx = 0;
    float edge_bary = 0.0f;
};
// An EF pair seen from its face: the contour, the edge parameter (baries[0]) and the face
// barycentrics baries[1], baries[2], 1 - their sum.
struct PrpFaceEfEntry {
    uint contour_idx = 0;
    float edge_bary = 0.0f;
    float face_bary[3] = {0.0f, 0.0f, 0.0f};
};

// One list of entries per mesh element (edge or face), stored sparsely so that memory
// grows with the entries, not with the mesh: the ids of the elements that have entries
// (ascending), the start of each one's run, and the runs back to back. Every element
// below element_count() reads back its list; elements without entries read empty.
template <typename Entry>
class PrpElementEntryLists {
public:
    uint element_count() const { return element_count_; }
    // The elements with at least one entry, ascending.
    const std::vector<uint> &elements() const { return elements_; }
    size_t entry_count() const { return entries_.size(); }
    // Bytes held by the three arrays.
    size_t storage_bytes() const {
        return elements_.capacity() * sizeof(uint) + offsets_.capacity() * sizeof(uint) +
               entries_.capacity() * sizeof(Entry);
    }

    std::span<const Entry> operator[](uint element) const {
        if (element >= element_count_)
            nuvra::log_fatal("PRP entry list {} asked of {} mesh elements.", element, element_count_);
        const auto it = std::lower_bound(elements_.begin(), elements_.end(), element);
        if (it == elements_.end() || *it != element) return {};
        const size_t k = size_t(it - elements_.begin());
        return std::span<const Entry>(entries_.data() + offsets_[k], offsets_[k + 1] - offsets_[k]);
    }

    void clear() { *this = PrpElementEntryLists(); }

    // Rebuilds the lists of element_count elements from (element, entry) items. Each
    // element's list is ordered by `less`; entries that `less` does not order keep their
    // order in items. Items naming an element at or beyond element_count are fatal.
    template <typename Less>
    void assign(uint element_count, std::vector<std::pair<uint, Entry>> items, Less less) {
        for (const auto &[element, entry] : items)
            if (element >= element_count)
                nuvra::log_fatal("PRP entry for element {} of {} mesh elements.", element, element_count);
        std::stable_sort(items.begin(), items.end(), [&](const auto &x, const auto &y) {
            if (x.first != y.first) return x.first < y.first;
            return less(x.second, y.second);
        });
        PrpElementEntryLists built;
        built.element_count_ = element_count;
        built.entries_.reserve(items.size());
        built.offsets_.push_back(0);
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0 && items[i].first != items[i - 1].first) built.offsets_.push_back(uint(i));
            if (i == 0 || items[i].first != items[i - 1].first) built.elements_.push_back(items[i].first);
            built.entries_.push_back(items[i].second);
        }
        if (!items.empty()) built.offsets_.push_back(uint(items.size()));
        built.elements_.shrink_to_fit();
        built.offsets_.shrink_to_fit();
        *this = std::move(built);
    }

private:
    uint element_count_ = 0;
    std::vector<uint> elements_;
    std::vector<uint> offsets_;  // run starts, then the entry count: elements_.size() + 1
    std::vector<Entry> entries_;
};

struct PrpStandardContourRuntime {
    uint contour_idx = 0;
    std::vector<uint> ef_pairs;  // the contour's EF pair ids, contour order
    // Contour identity: registered-object label and topology component of each side.
    int object_ids[2] = {0, 0};
    int component_ids[2] = {-1, -1};
    // Every vertex, edge and face id of the side's object, ascending.
    std::vector<uint> side_vertices[2];
    std::vector<uint> side_edges[2];
    std::vector<uint> side_faces[2];
    // Id ranges of the side's object: x = first id, y = count.
    uint2 vertex_range[2] = {};
    uint2 edge_range[2] = {};
    uint2 face_range[2] = {};
    // Sparse hop rings, for a record without dense hop tables.
    std::vector<uint2> sparse_hops[2];         // (vertex, hop), ascending by vertex
    std::vector<uint2> sparse_hop_sources[2];  // (vertex, source vertex), ascending by vertex
    std::vector<uint> sparse_frontier[2];
    uint sparse_hop_level[2] = {0, 0};
    uint8_t sparse_hop_done[2] = {0, 0};
    // Per mesh edge / face, the contour's EF pairs on it (filled by the device driver only):
    // edge lists by contour, then edge parameter; face lists in pair order.
    PrpElementEntryLists<PrpEdgeEfEntry> edge_ef_entries;
    PrpElementEntryLists<PrpFaceEfEntry> face_ef_entries;
    // Vertices of the side's EF-pair edges and faces, ascending and duplicate-free.
    std::vector<uint> boundary_vertices[2];
    // Candidates for the current ring sizes.
    std::vector<uint> ring_vertices[2];
    std::vector<uint> ring_edges[2];
    std::vector<uint> ring_faces[2];
    bool intrinsic_applied = false;
    uint vertex_count_before[2] = {0, 0};
    uint edge_count_before[2] = {0, 0};
    uint face_count_before[2] = {0, 0};
    // Dense tables, one entry per mesh vertex.
    std::vector<uint> hop_distance[2];
    std::vector<float> rest_geodesic_distance[2];
    // Deformed boundary distances computed so far, and the vertices whose deformed
    // distance came out below their rest geodesic distance.
    std::unordered_map<uint, float> deformed_distance_cache[2];
    std::unordered_set<uint> deformed_distance_shortened[2];
    float deformed_distance_min[2] = {FLT_MAX, FLT_MAX};
    float deformed_distance_max[2] = {0.0f, 0.0f};
    uint max_side_hop[2] = {0, 0};
    float min_boundary_separation[2] = {0.0f, 0.0f};
    float max_boundary_separation[2] = {0.0f, 0.0f};
    // Combo table: one unit direction per combo (fourth word 0); the combo index is the
    // position in the list.
    std::vector<float3> combo_dirs;
    std::vector<uint> active_combos;
    std::vector<uint8_t> combo_done;
    std::vector<uint8_t> objective_pruned;
    std::vector<PRPMinContourHitInfo> combo_hit_infos;
    std::vector<uint8_t> combo_evaluated;
    bool no_accepted_response = false;
    // CPU ray-casting hierarchies (not owned): dst faces, dst edges, src faces.
    const RaycastBvh *dst_face_hierarchy = nullptr;
    const RaycastBvh *dst_edge_hierarchy = nullptr;
    const RaycastBvh *src_face_hierarchy = nullptr;
    uint k_src_initial = kPrpNoRingSize;
    uint k_dst_initial = kPrpNoRingSize;
    uint k_src = kPrpNoRingSize;
    uint k_dst = kPrpNoRingSize;
    uint k_src_max = 0;
    uint k_dst_max = 0;
    bool expansion_finished = false;
};

// The candidate lists a contour casts with on both paths, per side (0 src, 1 dst): its
// ring lists (use_ring) or its whole side lists.
struct PrpCandidateLists {
    const std::vector<uint> *vertices[2];
    const std::vector<uint> *edges[2];
    const std::vector<uint> *faces[2];
};
inline PrpCandidateLists prp_candidate_lists(const PrpStandardContourRuntime &r, bool use_ring) {
    PrpCandidateLists l{};
    for (int s = 0; s < 2; ++s) {
        l.vertices[s] = use_ring ? &r.ring_vertices[s] : &r.side_vertices[s];
        l.edges[s] = use_ring ? &r.ring_edges[s] : &r.side_edges[s];
        l.faces[s] = use_ring ? &r.ring_faces[s] : &r.side_faces[s];
    }
    return l;
}

// (smallest id, largest - smallest + 1) of an id list; (fallback_start, 0) for an empty one.
inline uint2 prp_id_range(const std::vector<uint> &ids, uint fallback_start = 0) {
    if (ids.empty()) return uint2(fallback_start, 0u);
    uint lo = ids[0], hi = ids[0];
    for (const uint id : ids) {
        lo = std::min(lo, id);
        hi = std::max(hi, id);
    }
    return uint2(lo, hi - lo + 1u);
}

// The fields every evaluation of combo `combo` of a contour writes first into its result:
// contour and combo, the combo's direction, and the ring sizes the evaluation was limited
// to (kPrpNoRingSize without rings).
inline void begin_combo_hit_info(PRPMinContourHitInfo &info, const PrpStandardContourRuntime &r, uint contour,
                                 uint combo, bool use_ring) {
    info.contour_idx = contour;
    info.combo_idx = combo;
    info.sep_dir = r.combo_dirs[combo];
    info.kring_src = use_ring ? r.k_src : kPrpNoRingSize;
    info.kring_dst = use_ring ? r.k_dst : kPrpNoRingSize;
}

// object_ids[0], object_ids[1], component_ids[0], component_ids[1].
using PrpContourIdentity = std::array<int, 4>;

// ---- Construction ----------------------------------------------------------------------------

// Fills everything of the record that depends only on the contour and the mesh: identity,
// side lists and ranges, boundary vertices, hop and rest tables, combo table and per-combo
// state, initial ring sizes. When given, contour_object_ids / contour_component_ids get
// the contour's identity at its index. Returns false when the contour cannot be searched
// (a boundary vertex lies outside its side's object, as when one contour spans more than
// two objects): a warning names it, the record has no combos and no_accepted_response
// set, so the contour gets no response. An empty pair list sets only contour_idx.
bool build_standard_contour_runtime(PrpStandardContourRuntime &record, uint contour_idx,
                                    const std::vector<uint> &ef_pairs, const CollisionData<std::vector> &collision,
                                    const UntanglingData<std::vector> &untangling, const MeshData<std::vector> &mesh,
                                    const SimulationData<std::vector> &sim,
                                    std::vector<int2> *contour_object_ids = nullptr,
                                    std::vector<int2> *contour_component_ids = nullptr);

// Identity from one EF pair whose edge lies on edge_side.
PrpContourIdentity resolve_contour_identity(const CollisionPair::EfPair &pair, uint edge_side,
                                            const MeshData<std::vector> &mesh);
void check_shared_topology_component(const MeshData<std::vector> &mesh, PrpContourIdentity &identity, uint slot,
                                     const uint *vertices, uint count, const char *name);
void init_prp_candidate_ranges(PrpStandardContourRuntime &record, const MeshData<std::vector> &mesh);
void collect_boundary_vertices(PrpStandardContourRuntime &record, const std::vector<uint> &ef_pairs,
                               const CollisionData<std::vector> &collision,
                               const UntanglingData<std::vector> &untangling);
// Per EF pair its 3-D point and its length (the weight).
void gather_contour_pair_points(const std::vector<uint> &ef_pairs, const UntanglingData<std::vector> &untangling,
                                std::vector<float3> &points, std::vector<float> &weights);
void init_combo_state(PrpStandardContourRuntime &record);
void init_kring_limits(PrpStandardContourRuntime &record);

// ---- Ray directions --------------------------------------------------------------------------

// Combo table: +-principal axes of the boundary vertices about the curve centre, each
// side's centre offset, the offset from the scene centre; the LDA normal as last resort.
std::vector<float3> compute_contour_ray_directions(const std::vector<float3> &pair_points,
                                                   const std::vector<float> &pair_weights,
                                                   const std::vector<uint> (&boundary_vertices)[2],
                                                   const SimulationData<std::vector> &sim,
                                                   const MeshData<std::vector> &mesh);
// Appends v/|v| and -v/|v| when v is finite and |v|^2 > 1e-12.
void push_direction_pair(std::vector<float3> &table, const float3 &v);
float3 get_weighted_mean(const std::vector<float3> &values, const float3 &start, const std::vector<float> &weights);

struct PrpEigen3 {
    bool ok = false;
    float3 vectors[3];    // eigenvector k (column k of the eigenvector matrix)
    float values[3] = {}; // ascending
};
// Row-major symmetric 3x3 matrix.
PrpEigen3 eigen_decompose_symmetric3(const std::array<float, 9> &matrix);
// Unit eigenvectors by ascending eigenvalue, or the fallback basis (y, x, z).
std::array<float3, 3> compute_eigen_basis3(const std::array<float3, 3> &rows);
// Normal of the plane that fits the weighted points best; (0, 1, 0) when undefined.
float3 compute_lda_direction(const std::vector<float3> &points, const std::vector<float> &weights);

// ---- Hop distances ---------------------------------------------------------------------------

// Dense hop and rest-geodesic tables of both sides from their boundary vertices, through
// vertices of the side's object only; the sides' largest hop and rest separations.
// Returns false, with every table unreached and outside_seed (when given) set to
// (vertex, side), when a boundary vertex lies outside its side's object.
bool compute_boundary_hop_distances(std::vector<uint> (&hop_distance)[2], std::vector<float> (&rest_geodesic_distance)[2],
                                    uint (&max_side_hop)[2], float (&min_boundary_separation)[2],
                                    float (&max_boundary_separation)[2], const MeshData<std::vector> &mesh,
                                    const std::vector<uint> (&boundary_vertices)[2], const int (&object_ids)[2],
                                    uint2 *outside_seed = nullptr);
// Hop of vertex v on side s: the dense table, else the sparse rings, else kPrpNoHop.
uint lookup_hop_distance(const PrpStandardContourRuntime &record, uint side, uint v);
// Grows the sparse rings until every vertex of the hits is reached or the side is done;
// nothing when the record has dense tables.
void ensure_sparse_hop(PrpStandardContourRuntime &record, const MeshData<std::vector> &mesh,
                       const std::vector<PRPHitRecord> &hits);
void expand_sparse_hop_frontier(PrpStandardContourRuntime &record, const MeshData<std::vector> &mesh, uint side);

// ---- Candidate rings -------------------------------------------------------------------------

// compute_deformed_boundary_distances of every listed contour at its k_src, k_dst, in parallel.
void build_candidate_deformed_distances(std::vector<PrpStandardContourRuntime> &records,
                                        const std::vector<uint> &contours, const MeshData<std::vector> &mesh,
                                        const SimulationData<std::vector> &sim);
// Ring lists of both sides for the given ring sizes, then the intrinsic filter.
void compute_deformed_boundary_distances(PrpStandardContourRuntime &record, uint k_src, uint k_dst,
                                         const MeshData<std::vector> &mesh, const SimulationData<std::vector> *sim);
bool intrinsic_candidate_test(PrpStandardContourRuntime &record, uint side, uint v, bool use_rest, bool use_deformed,
                              const SimulationData<std::vector> *sim);
// Nearest current-position distance of v to the side's boundary vertices (cached).
float deformed_distance_matrix(PrpStandardContourRuntime &record, uint side, uint v,
                               const SimulationData<std::vector> *sim);

}  // namespace tolv
