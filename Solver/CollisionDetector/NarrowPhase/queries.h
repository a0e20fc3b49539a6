#pragma once
// Per-candidate math of the narrow-phase queries, shared by their kernels and host
// loops: the continuous collision bound of one vertex-face or edge-edge candidate for
// the line search, and the proximity test that turns one candidate into a contact pair
// record with its stiffness terms k1 (dE/dx) and k2 (d2E/dx2) of the gap x.
#include <bit>
#include <cmath>
#include <cstdint>

#include "Solver/CollisionDetector/NarrowPhase/accd.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_pair_rules.h"
#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/Core/float_n.h"
#include "Solver/Energies/ground_collision_element.h"
#include "Solver/SimulationCore/collision_data.h"
#include "nuvra/atomic.h"
#include "nuvra/runtime.h"

namespace tolv {

// Candidate list words: bits 31 and 30 are the intersection filter's marks (the pair is
// skipped), bit 29 marks a pair that restricted the line-search step; the index is below.
inline constexpr uint kCandidateFilterMarks = 0xC0000000u;
inline constexpr uint kCandidateRestrictMark = 0x20000000u;
inline constexpr uint kCandidateIndexMask = 0x1FFFFFFFu;

// Largest dispatch of one query kernel (65,535 blocks of 256 threads).
inline constexpr uint kMaxDispatchChunk = 0xFFFF00u;

// Words of the detector's fix-up counters: what the queries had to correct, per pass.
// The CCD words come first, then the proximity words; behind the counters, two pairs of
// words hold the representative vertices of one pair of each named CCD fix-up (the pair
// that was counted first), so the solver can name the objects.
enum QueryFixup : uint {
    kFixupCcdInvalid = 0,          // CCD on non-finite positions: bound 0 for the pair
    kFixupCcdPassLimit = 1,        // CCD pass limit reached: the time reached so far kept as the bound
    kFixupCcdInsideThickness = 2,  // CCD pair starting inside its thickness (or touching)
    kFixupGapClamped = 3,          // barrier pair inside its thickness: reduced thickness or gap floor
    kFixupNonFiniteStiffness = 4,  // contact pair whose k1 or k2 is not finite: not written
    kNumQueryFixups = 5,
    kNoFixup = kNumQueryFixups,
};
inline constexpr uint kNumCcdFixups = kFixupGapClamped;  // words [0, kNumCcdFixups) are the CCD counters
inline constexpr uint kFixupInvalidPairWord = kNumQueryFixups;           // two words
inline constexpr uint kFixupInsidePairWord = kNumQueryFixups + 2;        // two words
inline constexpr uint kNumQueryFixupWords = kNumQueryFixups + 4;

// Squared-distance cut of the barrier's activation and the distance below which the
// contact normal falls back to +y: the float square of 5e-6, one unit in the last place
// below the float nearest 2.5e-11.
inline constexpr float kProximityEpsilon = std::bit_cast<float>(0x2DDBE6FEu);

// ---- Candidate filter -------------------------------------------------------------------

// A vertex-face candidate is not evaluated when the vertex belongs to the face or the pair
// is excluded by its vertices' flags; an edge-edge candidate when the edges share a vertex
// or are excluded. One rule for the continuous and the proximity queries.
inline bool vf_candidate_skipped(const nuvra::compute::BufferView<VertexProperty> &prop, uint v, const uint3 &f) {
    return v == f.x || v == f.y || v == f.z || vertex_pair_excluded({prop[v]}, {prop[f.x], prop[f.y], prop[f.z]});
}
inline bool ee_candidate_skipped(const nuvra::compute::BufferView<VertexProperty> &prop, const uint2 &a,
                                 const uint2 &b) {
    return a.x == b.x || a.x == b.y || a.y == b.x || a.y == b.y ||
           vertex_pair_excluded({prop[a.x], prop[a.y]}, {prop[b.x], prop[b.y]});
}

// ---- Continuous collision bound --------------------------------------------------------

// The step bound that a CCD result gives its pair (1 leaves the step free), and the fix-up
// it counts. Non-finite positions allow no motion at all (the solver raises an error on
// the count); a pass-limit result is the safe time reached and stays the bound; a pair
// that started inside its thickness, or touching, keeps its positive result and is counted
// for the solver's warning.
inline float conservative_ccd_bound(const AccdResult &r, uint &fixup) {
    fixup = kNoFixup;
    if (r.status == AccdStatus::NonFinite || !(r.toi >= 0.0f) || std::isinf(r.toi)) {
        fixup = kFixupCcdInvalid;
        return 0.0f;
    }
    if (r.status == AccdStatus::PassLimit) fixup = kFixupCcdPassLimit;
    if (r.status == AccdStatus::StartedInside || r.status == AccdStatus::Touching) fixup = kFixupCcdInsideThickness;
    return r.toi > 1.0f ? 1.0f : r.toi;
}

// Whether a pair counts towards the inside-thickness report besides its own fix-up: one that
// started inside its thickness and ran into the pass limit.
inline bool ccd_pass_limit_inside_thickness(const AccdResult &r) {
    return r.status == AccdStatus::PassLimit && r.started_inside;
}

// Counts fix-up `fixup` of a pair with representative vertices `verts`; the first pair
// counted for a named fix-up leaves its vertices behind the counters.
inline void count_ccd_fixup(nuvra::compute::BufferView<uint> words, uint fixup, uint2 verts) {
    const uint before = nuvra::compute::atomic_fetch_add(words[fixup], 1u);
    if (before != 0) return;
    const uint at = fixup == kFixupCcdInvalid ? kFixupInvalidPairWord
                    : fixup == kFixupCcdInsideThickness ? kFixupInsidePairWord
                                                        : kNumQueryFixupWords;
    if (at == kNumQueryFixupWords) return;
    words[at] = verts.x;
    words[at + 1] = verts.y;
}

struct CcdQueryInputs {
    nuvra::compute::BufferView<float3> start;  // positions at the start of the trial step
    nuvra::compute::BufferView<float3> end;    // trial positions
    nuvra::compute::BufferView<uint3> faces;
    nuvra::compute::BufferView<uint2> edges;
    nuvra::compute::BufferView<VertexProperty> vert_property;
    nuvra::compute::BufferView<float> thickness;  // per vertex
    // Per-vertex flags of the intersection resolver (non-zero: a vertex of an edge-face
    // intersection or of a contact at or inside its thickness); empty without untangling.
    nuvra::compute::BufferView<uint> resolver_flags;
};

// The float floor of a candidate's sweep (float epsilons of its largest coordinate): off
// for a pair with a vertex the resolver flagged, whose primitives the untangling responses
// move back through each other; every other pair keeps it.
template <size_t N> inline float candidate_floor_ulps(const CcdQueryInputs &in, const uint (&verts)[N]) {
    for (uint v : verts)
        if (v < in.resolver_flags.size() && in.resolver_flags[v] != 0u) return 0.0f;
    return accd_detail::kFloorUlps;
}

// CCD result of vertex v against face fid, with the pair's representative vertices (the
// vertex and the face's first vertex); 1.0 (no evaluation) for a vertex of the face or an
// excluded pair.
inline AccdResult vf_ccd_candidate_toi(const CcdQueryInputs &in, uint v, uint fid, uint2 &verts) {
    const uint3 f = in.faces[fid];
    verts = uint2(v, f.x);
    if (vf_candidate_skipped(in.vert_property, v, f))
        return {};
    const float t = pair_thickness(in.thickness[v], in.thickness[f.x]);
    return point_triangle_ccd_result(in.start[v], in.end[v], in.start[f.x], in.start[f.y], in.start[f.z], in.end[f.x],
                                     in.end[f.y], in.end[f.z], t, candidate_floor_ulps(in, {v, f.x, f.y, f.z}));
}

// CCD result of edge ea against edge eb, with the first vertex of each edge; 1.0 for
// edges sharing a vertex or an excluded pair.
inline AccdResult ee_ccd_candidate_toi(const CcdQueryInputs &in, uint ea, uint eb, uint2 &verts) {
    const uint2 a = in.edges[ea], b = in.edges[eb];
    verts = uint2(a.x, b.x);
    if (ee_candidate_skipped(in.vert_property, a, b))
        return {};
    const float t = pair_thickness(in.thickness[a.x], in.thickness[b.x]);
    return edge_edge_ccd_result(in.start[a.x], in.start[a.y], in.start[b.x], in.start[b.y], in.end[a.x], in.end[a.y],
                                in.end[b.x], in.end[b.y], t, candidate_floor_ulps(in, {a.x, a.y, b.x, b.y}));
}

// ---- Pairs swept in the float band --------------------------------------------------------

// One pair the swept bound met in the float band: its four vertices in routine order and
// whether it is a vertex-face pair.
struct BandPairRecord {
    uint4 verts;
    bool vf;
};
inline constexpr uint kBandPairWords = 5;
// Room for this many band pairs at first; the list grows when a pass counts more.
inline constexpr uint kInitialBandPairs = 4096;
// Band pairs a list of `words` words holds.
inline uint64_t band_pair_capacity(uint64_t words) { return words == 0 ? 0 : (words - 1) / kBandPairWords; }

// Appends a band pair behind word 0 of `band` (counted always, written while there is room;
// a pass that counts more than the list holds is run again on a grown list).
inline void record_band_pair(nuvra::compute::BufferView<uint> band, bool vf, const uint4 &verts) {
    if (band.size() == 0) return;
    const uint slot = nuvra::compute::atomic_fetch_add(band[0], 1u);
    if (uint64_t(slot) >= band_pair_capacity(band.size())) return;
    const uint at = 1 + kBandPairWords * slot;
    band[at] = vf ? 1u : 0u;
    for (uint k = 0; k < 4; ++k) band[at + 1 + k] = verts[k];
}

// ---- Proximity contact pairs ---------------------------------------------------------------

struct ProximityInputs {
    nuvra::compute::BufferView<float3> x;   // current positions
    nuvra::compute::BufferView<float3> x0;  // positions at the start of the step
    nuvra::compute::BufferView<float> vert_area;
    nuvra::compute::BufferView<float> face_area;
    nuvra::compute::BufferView<float> edge_area;
    nuvra::compute::BufferView<uint3> faces;
    nuvra::compute::BufferView<uint2> edges;
    nuvra::compute::BufferView<VertexProperty> vert_property;
    nuvra::compute::BufferView<float> d_hat;      // per vertex
    nuvra::compute::BufferView<float> thickness;  // per vertex
    float kappa = 0.0f;
    uint contact_energy_type = 1;  // 0 quadratic penalty, 1 logarithmic barrier
};

// Stiffness terms of an active pair at distance dist (dist0 at the step start), with
// thickness h, activation distance d_hat and area weight A. The barrier takes its gap from
// pair_barrier_gap: a pair that started inside its thickness uses a reduced one, a gap below
// the floor takes the barrier's expansion there (both counted). Returns false, with the fix-up named,
// when k1 or k2 is not finite.
inline bool proximity_stiffness(float dist, float dist0, float h, float d_hat, float area, float kappa, uint type,
                                float &k1, float &k2, uint &fixup, float float_floor = INFINITY) {
    bool fixed_up = false;
    const GroundContactScalars c = pair_contact_scalars(dist, dist0, h, d_hat, kappa * area, type, float_floor, fixed_up);
    fixup = fixed_up ? kFixupGapClamped : kNoFixup;
    k1 = c.g;
    k2 = c.h;
    if (!std::isfinite(k1) || !std::isfinite(k2)) {
        fixup = kFixupNonFiniteStiffness;
        return false;
    }
    return true;
}

// Whether a pair at squared distance d2 is an active contact: closer than thickness plus
// activation distance, and (for the barrier) not touching and with a positive activation
// distance. The barrier stays on however close the pair comes: with a thickness of 0 (the
// default contact offset) the swept bound lets a pair come within a few units in the last
// place, and a barrier that switched off there would leave the Newton step pushing the pair
// straight in, held only by the bound.
inline bool proximity_active(float d2, float h, float d_hat, uint type) {
    if (!(d2 < (h + d_hat) * (h + d_hat))) return false;
    if (type == 0) return true;
    return d2 > 0.0f && d_hat > 0.0f;
}

inline float3 proximity_normal(const float3 &m, float dist) {
    return dist < kProximityEpsilon ? float3(0.0f, 1.0f, 0.0f) : m / dist;
}

struct ProximityTerms {
    bool active = false;
    float3 normal;
    float k1 = 0.0f, k2 = 0.0f, area = 0.0f;
};

// The contact terms of a pair whose difference vector (second side to first) is m, m0 with
// the same weights at the step start, and whose representative vertices are v0 and v2 (the
// pair's thickness and activation distance come from them; the thickness is raised to the
// pair's float floor `floor`); inactive, or with non-finite stiffness, gives active = false.
inline ProximityTerms proximity_terms(const ProximityInputs &in, const float3 &m, const float3 &m0, uint v0, uint v2,
                                      float area, float floor, uint &fixup) {
    ProximityTerms c;
    const float d2 = dot(m, m);
    const float d_hat = pair_d_hat(in.d_hat[v0], in.d_hat[v2]);
    const float h = floored_thickness(pair_thickness(in.thickness[v0], in.thickness[v2]), floor);
    if (!proximity_active(d2, h, d_hat, in.contact_energy_type)) return c;
    const float dist = std::sqrt(d2);
    c.area = area;
    c.normal = proximity_normal(m, dist);
    c.active = proximity_stiffness(dist, length(m0), h, d_hat, area, in.kappa, in.contact_energy_type, c.k1, c.k2,
                                   fixup, floor);
    return c;
}

// Vertex v against face fid. Fills the record and its element ids and returns true for an
// active pair with finite stiffness; `fixup` names what had to be corrected.
inline bool vf_proximity_pair(const ProximityInputs &in, uint v, uint fid, CollisionPair::CollisionPairTemplate &record,
                              uint2 &ids, uint &fixup) {
    fixup = kNoFixup;
    const uint3 f = in.faces[fid];
    if (vf_candidate_skipped(in.vert_property, v, f))
        return false;
    const float3 p = in.x[v], t0 = in.x[f.x], t1 = in.x[f.y], t2 = in.x[f.z];
    const float3 w = point_triangle_closest_weights(p, t0, t1, t2);
    // The weights the record keeps, so that every later stage sees this distance.
    const float4 slots = vf_pair_weights(w[0], w[1]);
    const float3 points[4] = {p, t0, t1, t2};
    const float3 points0[4] = {in.x0[v], in.x0[f.x], in.x0[f.y], in.x0[f.z]};
    const float3 m = pair_difference(points, slots), m0 = pair_difference(points0, slots);
    const ProximityTerms c = proximity_terms(in, m, m0, v, f.x, pair_area_weight(in.vert_area[v], in.face_area[fid]),
                                             float_floor_of_points(points), fixup);
    if (!c.active) return false;
    init_collision_pair(record);
    write_vf_collision_pair(record, uint4(v, f.x, f.y, f.z), c.normal, c.k1, c.k2, c.area, w);
    ids = uint2(v, fid);
    return true;
}

// Edge l against edge r, as vf_proximity_pair.
inline bool ee_proximity_pair(const ProximityInputs &in, uint l, uint r, CollisionPair::CollisionPairTemplate &record,
                              uint2 &ids, uint &fixup) {
    fixup = kNoFixup;
    const uint2 a = in.edges[l], b = in.edges[r];
    if (ee_candidate_skipped(in.vert_property, a, b))
        return false;
    const float3 a0 = in.x[a.x], a1 = in.x[a.y], b0 = in.x[b.x], b1 = in.x[b.y];
    const float4 w = edge_edge_closest_weights(a0, a1, b0, b1);
    const float4 slots = ee_pair_weights(w[0], w[2]);
    const float3 points[4] = {a0, a1, b0, b1};
    const float3 points0[4] = {in.x0[a.x], in.x0[a.y], in.x0[b.x], in.x0[b.y]};
    const float3 m = pair_difference(points, slots), m0 = pair_difference(points0, slots);
    const ProximityTerms c = proximity_terms(in, m, m0, a.x, b.x, pair_area_weight(in.edge_area[l], in.edge_area[r]),
                                             float_floor_of_points(points), fixup);
    if (!c.active) return false;
    init_collision_pair(record);
    write_ee_collision_pair(record, uint4(a.x, a.y, b.x, b.y), c.normal, c.k1, c.k2, c.area, float2(w[0], w[1]),
                            float2(w[2], w[3]));
    ids = uint2(l, r);
    return true;
}

}  // namespace tolv
