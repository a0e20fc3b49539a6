// Narrow-phase queries against brute force in double precision: the proximity queries'
// active pair set, stiffness terms and weights; the continuous collision bounds against
// the first time of contact found by dense sampling; the conservative treatment of
// results the continuous test cannot vouch for; chunked dispatch; the bounded growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "Solver/CollisionDetector/NarrowPhase/contact_pair_math.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/SimulationCore/initializer_collision.h"
#include "Solver/SimulationSolver/collision_growth.h"
#include "distance_reference.h"
#include "lbvh_test_util.h"
#include "log_capture.h"
#include "scene_params_fixture.h"
#include "test_support.h"

using namespace tolv;
using namespace tolv::testing;
using nuvra::compute::Buffer;
using nuvra::compute::Device;
using nuvra::compute::Stream;

namespace {

// A soup of random triangles with random per-vertex contact values and flags. Vertices
// from `affine_from` on belong to one affine body whose first DOF is `affine_dof`.
struct Soup {
    std::vector<float3> x, x_end;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    std::vector<float> d_hat, thickness, vert_area, face_area, edge_area;
    std::vector<VertexProperty> prop;
    std::vector<VertexToDofMap> vert_to_dof;
    uint affine_from = 0, affine_dof = 0, num_dofs = 0;
};

Soup make_soup(uint seed, uint nv, uint nf, float extent, float motion) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Soup s;
    for (uint i = 0; i < nv; ++i) {
        const float3 p(extent * u(rng), extent * u(rng), extent * u(rng));
        s.x.push_back(p);
        s.x_end.push_back(p + motion * float3(u(rng) - 0.5f, u(rng) - 0.5f, u(rng) - 0.5f));
        s.d_hat.push_back(0.01f + 0.04f * u(rng));
        s.thickness.push_back(0.02f * u(rng));
        s.vert_area.push_back(0.5f + u(rng));
    }
    std::uniform_int_distribution<uint> pick(0, nv - 1);
    std::set<std::pair<uint, uint>> edge_set;
    for (uint f = 0; f < nf; ++f) {
        const std::vector<uint> v = tolv::test::distinct_draws(pick, rng, 3);
        s.faces.push_back(uint3(v[0], v[1], v[2]));
        s.face_area.push_back(0.5f + u(rng));
        for (int k = 0; k < 3; ++k) edge_set.insert({std::min(v[k], v[(k + 1) % 3]), std::max(v[k], v[(k + 1) % 3])});
    }
    for (const auto &[a, b] : edge_set) {
        s.edges.push_back(uint2(a, b));
        s.edge_area.push_back(0.5f + u(rng));
    }
    // Flags: every fifth vertex fixed; the last quarter one affine body of mesh 3.
    s.affine_from = nv - nv / 4;
    s.affine_dof = s.affine_from;
    s.num_dofs = s.affine_from + 4;
    for (uint i = 0; i < nv; ++i) {
        const bool affine = i >= s.affine_from;
        s.prop.push_back(VertexProperty::make(i % 5 == 0, affine, affine ? 3u : 1u));
        s.vert_to_dof.push_back(affine ? VertexToDofMap::affine(s.affine_dof) : VertexToDofMap::soft(i));
    }
    return s;
}

// Reference exclusion, written from the rule: every vertex of both primitives fixed, or
// both of the same affine body.
bool ref_excluded(const Soup &s, std::initializer_list<uint> a, std::initializer_list<uint> b) {
    bool fixed = true;
    for (uint v : a) fixed = fixed && (s.prop[v].value & 1u);
    for (uint v : b) fixed = fixed && (s.prop[v].value & 1u);
    const uint a0 = *a.begin(), b0 = *b.begin();
    const bool same_body = (s.prop[a0].value & 2u) && (s.prop[b0].value & 2u) &&
                           (s.prop[a0].value >> 2) == (s.prop[b0].value >> 2);
    return fixed || same_body;
}

// Every vertex-face pair and every edge-edge pair (i < j) as a candidate list.
std::vector<uint> all_vf_candidates(const Soup &s) {
    std::vector<uint> c;
    for (uint v = 0; v < s.x.size(); ++v)
        for (uint f = 0; f < s.faces.size(); ++f) c.insert(c.end(), {v, f});
    return c;
}
std::vector<uint> all_ee_candidates(const Soup &s) {
    std::vector<uint> c;
    for (uint a = 0; a < s.edges.size(); ++a)
        for (uint b = a + 1; b < s.edges.size(); ++b) c.insert(c.end(), {a, b});
    return c;
}

// A detector on its own device with the setup's collision buffers; candidate lists and
// their counts are set by the tests.
struct Harness {
    Device device = tolv::test::make_cpu_device();
    Stream stream = device.create_stream();
    CollisionData<Buffer> col;
    CollisionData<std::vector> host_col;
    NarrowPhasesDetector narrow;

    Harness(uint nv, uint ne, uint ndofs) {
        Initializer::size_host_collision_data(host_col, device, nv, 0, ne, ndofs);
        Initializer::allocate_fixed_device_collision_buffers(col, device, nv, ndofs);
        Initializer::allocate_device_collision_buffers(col, device, nv, 0, ne, ndofs, true, true);
        narrow.collision_data = &col;
        narrow.host_collision_data = &host_col;
        AsyncCompiler compiler(device);
        narrow.compile(compiler);
        narrow.post_compile(device, stream);
        narrow.reset_broad_phase_count(stream);
        narrow.reset_narrow_phase_count(stream);
    }
    // Candidate list (two words per pair) into counter word `word`, host copy included.
    void set_candidates(Buffer<uint> &list, uint word, const std::vector<uint> &pairs) {
        list = upload(device, stream, pairs);
        std::vector<uint> counts = download(stream, col.broad_phase_collision_count, 8);
        counts[word] = uint(pairs.size() / 2);
        stream << col.broad_phase_collision_count.copy_from(counts.data());
        host_col.broad_phase_collision_count = counts;
    }
    uint pair_count() { return download(stream, col.narrow_phase_collision_count, 1)[0]; }
};

struct DeviceSoup {
    Buffer<float3> x, x_end;
    Buffer<uint3> faces;
    Buffer<uint2> edges;
    Buffer<float> d_hat, thickness, vert_area, face_area, edge_area;
    Buffer<VertexProperty> prop;
    Buffer<VertexToDofMap> vert_to_dof;
    DeviceSoup(Harness &h, const Soup &s)
        : x(upload(h.device, h.stream, s.x)), x_end(upload(h.device, h.stream, s.x_end)),
          faces(upload(h.device, h.stream, s.faces)), edges(upload(h.device, h.stream, s.edges)),
          d_hat(upload(h.device, h.stream, s.d_hat)), thickness(upload(h.device, h.stream, s.thickness)),
          vert_area(upload(h.device, h.stream, s.vert_area)), face_area(upload(h.device, h.stream, s.face_area)),
          edge_area(upload(h.device, h.stream, s.edge_area)), prop(upload(h.device, h.stream, s.prop)),
          vert_to_dof(upload(h.device, h.stream, s.vert_to_dof)) {}
};

// The vertex-face and edge-edge proximity queries over the candidates already set, from
// zeroed fix-up counters; the pairs append behind counter word 0.
void proximity_pass(Harness &h, const DeviceSoup &d, float kappa) {
    h.narrow.reset_proximity_fixups(h.stream);
    h.narrow.vf_dcd_query_repulsion(h.stream, d.x.view(), d.x.view(), d.vert_area.view(), d.face_area.view(),
                                    d.faces.view(), d.prop.view(), d.d_hat.view(), d.thickness.view(), kappa);
    h.narrow.ee_dcd_query_repulsion(h.stream, d.x.view(), d.x.view(), d.edge_area.view(), d.edges.view(),
                                    d.prop.view(), d.d_hat.view(), d.thickness.view(), kappa);
}

// One swept pass over the candidates already set: ccd_toi filled with 1, the CCD fix-ups
// zeroed, then the vertex-face and the edge-edge query; returns ccd_toi.
std::vector<float> ccd_pass(Harness &h, const DeviceSoup &d, uint num_dofs) {
    std::vector<float> ones(num_dofs, 1.0f);
    h.stream << h.col.toi_per_dof.copy_from(ones.data());
    h.narrow.reset_ccd_fixups(h.stream);
    h.narrow.vf_ccd_query(h.stream, d.x.view(), d.x_end.view(), d.faces.view(), d.prop.view(), d.vert_to_dof.view(),
                          d.d_hat.view(), d.thickness.view());
    h.narrow.ee_ccd_query(h.stream, d.x.view(), d.x_end.view(), d.edges.view(), d.prop.view(), d.vert_to_dof.view(),
                          d.d_hat.view(), d.thickness.view());
    return download(h.stream, h.col.toi_per_dof, num_dofs);
}

// The barrier's first and second derivative in double.
double ref_b1(double x, double d) { return (d - x) * (2.0 * std::log(x / d) - d / x + 1.0); }
double ref_b2(double x, double d) { return (d / x) * (d / x) + 2.0 * d / x - 3.0 - 2.0 * std::log(x / d); }

struct RefPair {
    double dist, h, d_hat, area, gap_floor;
};

// ---- Proximity queries ------------------------------------------------------------------

class ProximityQueries : public SceneParamsTest {};
class CcdQueries : public SceneParamsTest {};

// Every candidate pair of a random soup is tested in double precision: the records the
// queries write are exactly the active pairs (pairs within 1e-5 of the activation
// distance are not judged), with k1, k2 of the energy's derivatives at the gap, the
// closest-point weights giving the reference distance, and pairs at or inside their
// thickness carrying the finite terms of their reduced thickness, counted.
TEST_F(ProximityQueries, ActivePairsAndStiffnessMatchBruteForce) {
    for (const uint type : {1u, 0u}) {
        SCOPED_TRACE(type);
        get_scene_params().contact_energy_type = type;
        get_scene_params().current_nonlinear_iter = 0;
        const Soup s = make_soup(7 + type, 48, 40, 0.25f, 0.0f);
        Harness h(uint(s.x.size()), uint(s.edges.size()), s.num_dofs);
        DeviceSoup d(h, s);
        h.set_candidates(h.col.broad_phase_list_vf, 2, all_vf_candidates(s));
        h.set_candidates(h.col.broad_phase_list_ee, 3, all_ee_candidates(s));
        // Room for every pair, so nothing is dropped.
        h.col.narrow_phase_list = h.device.create_buffer<CollisionPair::CollisionPairTemplate>(20000);
        h.col.narrow_phase_list_indices = h.device.create_buffer<uint2>(20000);
        const float kappa = 1e3f;
        proximity_pass(h, d, kappa);
        const uint n = h.pair_count();
        const auto records = download(h.stream, h.col.narrow_phase_list, n);
        const auto ids = download(h.stream, h.col.narrow_phase_list_indices, n);
        const auto fixups = h.narrow.download_query_fixups(h.stream);

        // Reference: (type, id, id) -> pair values.
        std::map<std::tuple<uint, uint, uint>, RefPair> ref;
        std::set<std::tuple<uint, uint, uint>> ambiguous;
        uint inside = 0;
        // The pair's thickness is raised to its float floor, and its barrier's gap floor is
        // 1e-3 d_hat, at most a 32nd of that floor.
        auto judge = [&](uint kind, uint i, uint j, double dist, uint v0, uint v2, double area, const uint4 &q) {
            const float3 points[4] = {s.x[q.x], s.x[q.y], s.x[q.z], s.x[q.w]};
            const double floor = float_floor_of_points(points);
            const double dh = 0.5 * (double(s.d_hat[v0]) + double(s.d_hat[v2]));
            const double th = std::max(double(s.thickness[v0]) + double(s.thickness[v2]), floor);
            const double gap_floor = std::min(1e-3 * dh, floor / 32.0);
            if (std::abs(dist - (th + dh)) < 1e-5 || (type == 1 && std::abs(dist - th) < 1e-5)) {
                ambiguous.insert({kind, i, j});
                return;
            }
            if (dist < th + dh) {
                ref[{kind, i, j}] = RefPair{dist, th, dh, area, gap_floor};
                if (type == 1 && dist < th) ++inside;
            }
        };
        for (uint v = 0; v < s.x.size(); ++v)
            for (uint f = 0; f < s.faces.size(); ++f) {
                const uint3 t = s.faces[f];
                if (v == t.x || v == t.y || v == t.z || ref_excluded(s, {v}, {t.x, t.y, t.z})) continue;
                const D3 c = ref_point_triangle(d3(s.x[v]), d3(s.x[t.x]), d3(s.x[t.y]), d3(s.x[t.z]));
                judge(kPairTypeVF, v, f, std::sqrt(dist2(d3(s.x[v]), c)), v, t.x,
                      std::min(double(s.vert_area[v]), double(s.face_area[f])), uint4(v, t.x, t.y, t.z));
            }
        for (uint a = 0; a < s.edges.size(); ++a)
            for (uint b = a + 1; b < s.edges.size(); ++b) {
                const uint2 ea = s.edges[a], eb = s.edges[b];
                if (ea.x == eb.x || ea.x == eb.y || ea.y == eb.x || ea.y == eb.y || ref_excluded(s, {ea.x, ea.y}, {eb.x, eb.y}))
                    continue;
                const double dist = std::sqrt(ref_segment_segment(d3(s.x[ea.x]), d3(s.x[ea.y]), d3(s.x[eb.x]),
                                                                  d3(s.x[eb.y])));
                judge(kPairTypeEE, a, b, dist, ea.x, eb.x, std::min(double(s.edge_area[a]), double(s.edge_area[b])),
                      uint4(ea.x, ea.y, eb.x, eb.y));
            }
        ASSERT_GT(ref.size(), 50u);
        if (type == 1) {
            EXPECT_GT(inside, 5u);
        }

        std::set<std::tuple<uint, uint, uint>> found;
        uint clamped = 0;
        for (uint k = 0; k < n; ++k) {
            const auto &r = records[k];
            const uint kind = collision_pair_type(r);
            const auto key = std::make_tuple(kind, ids[k].x, ids[k].y);
            ASSERT_TRUE(found.insert(key).second) << "pair written twice";
            if (ambiguous.count(key)) continue;
            const auto it = ref.find(key);
            ASSERT_NE(it, ref.end()) << "inactive pair written: type " << kind << " " << ids[k].x << " " << ids[k].y;
            const RefPair &p = it->second;
            for (int c = 0; c < 4; ++c) ASSERT_TRUE(std::isfinite(r.vec2[c]));
            EXPECT_NEAR(length(float3(r.vec1.x, r.vec1.y, r.vec1.z)), 1.0, 1e-5);
            EXPECT_NEAR(r.vec1.w, p.area, 1e-6 * p.area);
            EXPECT_EQ(r.vec3, float4(0.f, 0.f, 0.f, 0.f));
            // The stored weights rebuild the closest points: their distance is the reference.
            const float4 w = collision_pair_weights(r);
            float3 m(0.f, 0.f, 0.f);
            for (int c = 0; c < 4; ++c) m = m + w[c] * s.x[r.indices[c] & kPairIndexMask];
            EXPECT_NEAR(length(m), p.dist, 2e-6);
            // The barrier of a pair inside its thickness (the step start is here) takes its
            // depth as gap, at most d_hat / 2 and 3/4 of its distance, and at least what
            // leaves two gap floors below the distance (ccd_min_separation) the swept bound lets it
            // reach; a gap still below the floor is raised to it.
            double x = p.dist - p.h;
            if (type == 1 && x <= 0.0) {
                x = std::max(std::min({-x, 0.5 * p.d_hat, 0.75 * p.dist}),
                             p.dist - std::max(double(ccd_min_separation(float(p.dist), float(p.h))) - 2.0 * p.gap_floor, 0.0));
                ++clamped;
            }
            if (type == 1 && x < p.gap_floor) {
                x = p.gap_floor;
                if (p.dist > p.h) ++clamped;
            }
            const double ka = double(kappa) * p.area;
            const double k1 = type == 0 ? ka * (x - p.d_hat) : ka * ref_b1(x, p.d_hat);
            const double k2 = type == 0 ? ka : ka * ref_b2(x, p.d_hat);
            // Relative to the term's size over the gap's float rounding.
            const double dx = 4e-7 * std::max(1.0, p.dist / x);
            EXPECT_NEAR(r.vec2[0], k1, 1e-3 * std::abs(k1) + ka * dx * (type == 0 ? 1.0 : std::abs(ref_b2(x, p.d_hat))))
                << k;
            EXPECT_NEAR(r.vec2[1], k2, 2e-3 * std::abs(k2) + ka * dx * (type == 0 ? 0.0 : 4.0 * p.d_hat * p.d_hat / (x * x * x)))
                << k;
        }
        for (const auto &[key, p] : ref) EXPECT_TRUE(found.count(key)) << "active pair missing";
        if (type == 1) {
            // Pairs within rounding of the thickness are not judged, nor counted here.
            EXPECT_GE(fixups[kFixupGapClamped], clamped);
            EXPECT_LE(fixups[kFixupGapClamped], clamped + ambiguous.size());
            EXPECT_GT(clamped, 0u);
        } else {
            EXPECT_EQ(fixups[kFixupGapClamped], 0u);
        }
        EXPECT_EQ(fixups[kFixupNonFiniteStiffness], 0u);
    }
    get_scene_params().contact_energy_type = 1;
}

// With capacity c and more active pairs, every pair is counted and exactly the slots
// below c are written; a non-finite stiffness writes no record and is counted.
TEST_F(ProximityQueries, CapacityAndNonFiniteStiffness) {
    get_scene_params().contact_energy_type = 1;
    get_scene_params().current_nonlinear_iter = 0;
    const Soup s = make_soup(3, 40, 30, 0.2f, 0.0f);
    Harness h(uint(s.x.size()), uint(s.edges.size()), s.num_dofs);
    DeviceSoup d(h, s);
    h.set_candidates(h.col.broad_phase_list_vf, 2, all_vf_candidates(s));
    auto run = [&](float kappa) {
        h.narrow.reset_narrow_phase_count(h.stream);
        h.narrow.reset_proximity_fixups(h.stream);
        h.narrow.vf_dcd_query_repulsion(h.stream, d.x.view(), d.x.view(), d.vert_area.view(), d.face_area.view(),
                                        d.faces.view(), d.prop.view(), d.d_hat.view(), d.thickness.view(), kappa);
        return h.pair_count();
    };
    h.col.narrow_phase_list = h.device.create_buffer<CollisionPair::CollisionPairTemplate>(20000);
    h.col.narrow_phase_list_indices = h.device.create_buffer<uint2>(20000);
    const uint all = run(1e3f);
    ASSERT_GT(all, 20u);
    const uint cap = all / 3;
    std::array<unsigned char, sizeof(CollisionPair::CollisionPairTemplate)> marker_bytes;
    marker_bytes.fill(0xAB);
    const std::vector<CollisionPair::CollisionPairTemplate> marker(
        20000, std::bit_cast<CollisionPair::CollisionPairTemplate>(marker_bytes));
    h.col.narrow_phase_list = h.device.create_buffer<CollisionPair::CollisionPairTemplate>(cap + 5);
    h.col.narrow_phase_list_indices = h.device.create_buffer<uint2>(cap);  // the smaller of the two bounds
    h.stream << h.col.narrow_phase_list.copy_from(marker.data());
    EXPECT_EQ(run(1e3f), all);
    const auto records = download(h.stream, h.col.narrow_phase_list, cap + 5);
    for (uint k = 0; k < cap; ++k) EXPECT_NE(collision_pair_type(records[k]), 0u) << k;
    for (uint k = cap; k < cap + 5; ++k) EXPECT_EQ(std::memcmp(&records[k], marker.data(), sizeof(records[k])), 0) << k;

    EXPECT_EQ(run(std::numeric_limits<float>::infinity()), 0u);
    EXPECT_EQ(h.narrow.download_query_fixups(h.stream)[kFixupNonFiniteStiffness], all);
}

// The queries append through an atomic counter, so the blocks' order decides the list's
// order. Filled in shuffled block orders, the lists differ; put into canonical order they
// are bitwise equal, sorted by (type, vertex ids), with the leading pairs kept in place;
// the contact energy summed over them has the same bits.
TEST_F(ProximityQueries, PairListsInCanonicalOrderWhateverTheBlockOrder) {
    get_scene_params().contact_energy_type = 1;
    get_scene_params().current_nonlinear_iter = 0;
    const Soup s = make_soup(11, 96, 90, 0.2f, 0.0f);
    Harness h(uint(s.x.size()), uint(s.edges.size()), s.num_dofs);
    DeviceSoup d(h, s);
    h.set_candidates(h.col.broad_phase_list_vf, 2, all_vf_candidates(s));
    h.set_candidates(h.col.broad_phase_list_ee, 3, all_ee_candidates(s));
    h.col.narrow_phase_list = h.device.create_buffer<CollisionPair::CollisionPairTemplate>(40000);
    h.col.narrow_phase_list_indices = h.device.create_buffer<uint2>(40000);
    using Pair = CollisionPair::CollisionPairTemplate;
    struct Lists {
        std::vector<Pair> pairs;
        std::vector<uint2> ids;
        std::pair<float, float> energy;
    };
    auto key = [](const Pair &p) {
        const uint4 v = contact_pair_vertices(p);
        return std::make_tuple(collision_pair_type(p), v[0], v[1], v[2], v[3]);
    };
    const uint keep = 5;
    auto run = [&](uint64_t seed, bool ordered) {
        h.device.set_block_order(nuvra::compute::BlockOrder::Shuffled, seed);
        h.narrow.reset_narrow_phase_count(h.stream);
        proximity_pass(h, d, 1e3f);
        h.narrow.check_narrow_phase_capacity(h.stream);
        const uint n = h.host_col.narrow_phase_collision_count[0];
        Lists l;
        if (ordered) {
            // Behind leading pairs that keep their places, then the whole list.
            const std::vector<Pair> before = download(h.stream, h.col.narrow_phase_list, n);
            h.narrow.order_pair_list(h.stream, keep);
            const std::vector<Pair> behind = download(h.stream, h.col.narrow_phase_list, n);
            for (uint k = 0; k < keep; ++k) EXPECT_EQ(std::memcmp(&behind[k], &before[k], sizeof(Pair)), 0) << k;
            for (uint k = keep + 1; k < n; ++k) EXPECT_LE(key(behind[k - 1]), key(behind[k])) << k;
            h.narrow.order_pair_list(h.stream, 0);
        }
        l.pairs = download(h.stream, h.col.narrow_phase_list, n);
        l.ids = download(h.stream, h.col.narrow_phase_list_indices, n);
        h.narrow.reset_contact_energy(h.stream);
        h.narrow.device_compute_contact_energy(h.stream, d.x, d.x, d.d_hat, d.thickness, d.d_hat, 1e3f);
        l.energy = h.narrow.download_contact_energy(h.stream);
        return l;
    };
    auto same = [](const Lists &a, const Lists &b) {
        return a.pairs.size() == b.pairs.size() &&
               std::memcmp(a.pairs.data(), b.pairs.data(), a.pairs.size() * sizeof(Pair)) == 0 &&
               std::memcmp(a.ids.data(), b.ids.data(), a.ids.size() * sizeof(uint2)) == 0;
    };
    const Lists raw1 = run(1, false), raw2 = run(2, false);
    ASSERT_GT(raw1.pairs.size(), 600u) << "several blocks of pairs";
    ASSERT_FALSE(same(raw1, raw2)) << "the shuffled block orders fill the list in different orders";

    const Lists first = run(1, true);
    for (uint64_t seed : {2u, 3u, 4u}) {
        const Lists other = run(seed, true);
        ASSERT_TRUE(same(first, other)) << "seed " << seed;
        EXPECT_EQ(std::memcmp(&first.energy, &other.energy, sizeof(first.energy)), 0) << "seed " << seed;
    }
    EXPECT_GT(first.energy.first, 0.0f);
    for (size_t k = 1; k < first.pairs.size(); ++k) EXPECT_LE(key(first.pairs[k - 1]), key(first.pairs[k])) << k;
    h.device.set_block_order(nuvra::compute::BlockOrder::Parallel, 0);
}

// ---- Continuous collision queries -----------------------------------------------------------

// First time in [0, 1] at which the pair's distance (double, linear motion) falls to the
// thickness, by dense sampling; 2 when it never does.
template <typename Dist> double first_contact(Dist &&dist, double thickness) {
    constexpr int kSamples = 4000;
    for (int i = 0; i <= kSamples; ++i) {
        const double t = double(i) / kSamples;
        if (dist(t) <= thickness) return t;
    }
    return 2.0;
}
D3 lerp(const float3 &a, const float3 &b, double t) { return add(d3(a), mul(t, sub(d3(b), d3(a)))); }

// The bound the queries give every DOF is never past the first time of contact of any
// pair that DOF takes part in, per DOF and globally; restricted candidates carry bit 29.
// A pair that starts inside its thickness is held to half its start distance: its bound
// is positive and never past the first time its distance halves; such pairs are counted.
TEST_F(CcdQueries, BoundsNeverPassTheFirstContact) {
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global);
        get_scene_params().use_global_ccd = global;
        const Soup s = make_soup(11 + global, 40, 30, 0.4f, 0.3f);
        Harness h(uint(s.x.size()), uint(s.edges.size()), s.num_dofs);
        DeviceSoup d(h, s);
        const std::vector<uint> vf = all_vf_candidates(s), ee = all_ee_candidates(s);
        h.set_candidates(h.col.broad_phase_list_vf, 2, vf);
        h.set_candidates(h.col.broad_phase_list_ee, 3, ee);
        std::vector<float> ones(s.num_dofs, 1.0f);
        h.stream << h.col.toi_per_dof.copy_from(ones.data());
        h.narrow.reset_ccd_fixups(h.stream);
        h.narrow.vf_ccd_query(h.stream, d.x.view(), d.x_end.view(), d.faces.view(), d.prop.view(),
                              d.vert_to_dof.view(), d.d_hat.view(), d.thickness.view());
        h.narrow.ee_ccd_query(h.stream, d.x.view(), d.x_end.view(), d.edges.view(), d.prop.view(),
                              d.vert_to_dof.view(), d.d_hat.view(), d.thickness.view());
        const auto toi = download(h.stream, h.col.toi_per_dof, s.num_dofs);
        const auto vf_marked = download(h.stream, h.col.broad_phase_list_vf, vf.size());
        const auto ee_marked = download(h.stream, h.col.broad_phase_list_ee, ee.size());
        auto dof = [&](uint v) { return v >= s.affine_from ? s.affine_dof : v; };
        auto bound_of = [&](uint v) { return global ? toi[0] : toi[dof(v)]; };

        uint contacts = 0, inside = 0, near_thickness = 0;
        // The first time the pair reaches its thickness, or half its start distance when it
        // starts inside; pairs within 1e-5 of their thickness at the start are not judged.
        auto reach = [&](auto &&dist, double th) {
            const double d0 = dist(0.0);
            if (std::abs(d0 - th) < 1e-5) {
                ++near_thickness;
                return 2.0;
            }
            if (d0 < th) ++inside;
            return first_contact(dist, d0 < th ? 0.5 * d0 : th);
        };
        auto check = [&](double t_star, std::initializer_list<uint> verts, bool marked) {
            if (t_star > 1.0) return;
            ++contacts;
            EXPECT_TRUE(marked);
            for (uint v : verts) EXPECT_LE(bound_of(v), t_star + 1e-6) << "vertex " << v;
        };
        for (size_t p = 0; p < vf.size() / 2; ++p) {
            const uint v = vf[2 * p];
            const uint3 f = s.faces[vf[2 * p + 1]];
            if (v == f.x || v == f.y || v == f.z || ref_excluded(s, {v}, {f.x, f.y, f.z})) {
                EXPECT_EQ(vf_marked[2 * p], vf[2 * p]);
                continue;
            }
            const double th = double(s.thickness[v]) + double(s.thickness[f.x]);
            const double t_star = reach(
                [&](double t) {
                    const D3 q = lerp(s.x[v], s.x_end[v], t);
                    return std::sqrt(dist2(q, ref_point_triangle(q, lerp(s.x[f.x], s.x_end[f.x], t),
                                                                 lerp(s.x[f.y], s.x_end[f.y], t),
                                                                 lerp(s.x[f.z], s.x_end[f.z], t))));
                },
                th);
            check(t_star, {v, f.x, f.y, f.z}, (vf_marked[2 * p] & kCandidateRestrictMark) != 0);
        }
        for (size_t p = 0; p < ee.size() / 2; ++p) {
            const uint2 a = s.edges[ee[2 * p]], b = s.edges[ee[2 * p + 1]];
            if (a.x == b.x || a.x == b.y || a.y == b.x || a.y == b.y || ref_excluded(s, {a.x, a.y}, {b.x, b.y})) continue;
            const double th = double(s.thickness[a.x]) + double(s.thickness[b.x]);
            const double t_star = reach(
                [&](double t) {
                    return std::sqrt(ref_segment_segment(lerp(s.x[a.x], s.x_end[a.x], t), lerp(s.x[a.y], s.x_end[a.y], t),
                                                         lerp(s.x[b.x], s.x_end[b.x], t), lerp(s.x[b.y], s.x_end[b.y], t)));
                },
                th);
            check(t_star, {a.x, a.y, b.x, b.y}, (ee_marked[2 * p] & kCandidateRestrictMark) != 0);
        }
        EXPECT_GT(contacts, 20u);
        for (float t : toi) EXPECT_TRUE(t > 0.0f && t <= 1.0f);
        const auto fixups = h.narrow.download_query_fixups(h.stream);
        EXPECT_GT(inside, 5u);
        EXPECT_GE(fixups[kFixupCcdInsideThickness], inside);
        EXPECT_LE(fixups[kFixupCcdInsideThickness], inside + near_thickness);
        EXPECT_EQ(fixups[kFixupCcdInvalid], 0u);
    }
    get_scene_params().use_global_ccd = true;
}

// The bound a CCD result gives its pair, and the fix-up it counts: results that are not
// finite allow no motion; pass-limit and inside-thickness results keep their safe time.
TEST_F(CcdQueries, ConservativeBoundOfResults) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    using S = AccdStatus;
    const struct {
        float raw;
        AccdStatus status;
        float bound;
        uint fixup;
    } rows[] = {{0.7f, S::Plain, 0.7f, kNoFixup},
                {0.002f, S::Plain, 0.002f, kNoFixup},
                {0.0f, S::Plain, 0.0f, kNoFixup},
                {1.0f, S::Plain, 1.0f, kNoFixup},
                {1.5f, S::Plain, 1.0f, kNoFixup},
                {0.3f, S::PassLimit, 0.3f, kFixupCcdPassLimit},
                {0.4f, S::StartedInside, 0.4f, kFixupCcdInsideThickness},
                {1.0f, S::Touching, 1.0f, kFixupCcdInsideThickness},
                {nan, S::NonFinite, 0.0f, kFixupCcdInvalid},
                {-0.3f, S::Plain, 0.0f, kFixupCcdInvalid},
                {nan, S::Plain, 0.0f, kFixupCcdInvalid},
                {inf, S::Plain, 0.0f, kFixupCcdInvalid},
                {-inf, S::Plain, 0.0f, kFixupCcdInvalid}};
    for (const auto &r : rows) {
        uint fixup = 99;
        EXPECT_EQ(conservative_ccd_bound(AccdResult{r.raw, r.status}, fixup), r.bound) << r.raw;
        EXPECT_EQ(fixup, r.fixup) << r.raw;
    }
}

// Single pairs through the query kernel: a vertex moving through a triangle lowers the
// per-DOF bounds of exactly its vertex and the three face vertices, or the body's first
// DOF for an affine face; filtered candidates (bit 30 or 31) are not evaluated; at the
// pass limit the time reached is kept as the bound and counted.
TEST_F(CcdQueries, SinglePairsLowerTheirOwnDofsAndFilteredPairsAreSkipped) {
    get_scene_params().use_global_ccd = false;
    Soup s;
    s.x = {float3(0.2f, 0.2f, 1.0f), float3(-1, -1, 0), float3(2, -1, 0), float3(-1, 2, 0), float3(5, 5, 5)};
    s.x_end = s.x;
    s.x_end[0] = float3(0.2f, 0.2f, -1.0f);
    s.faces = {uint3(1, 2, 3)};
    s.edges = {uint2(0, 4)};
    s.thickness.assign(5, 0.0f);
    s.d_hat.assign(5, 0.01f);
    s.num_dofs = 5;
    for (const bool affine_face : {false, true}) {
        SCOPED_TRACE(affine_face);
        s.prop.clear();
        s.vert_to_dof.clear();
        for (uint i = 0; i < 5; ++i) {
            const bool a = affine_face && i >= 1 && i <= 3;
            s.prop.push_back(VertexProperty::make(false, a, a ? 2u : 0u));
            s.vert_to_dof.push_back(a ? VertexToDofMap::affine(1) : VertexToDofMap::soft(i));
        }
        for (const uint mark : {0u, 0x40000000u, 0x80000000u}) {
            Harness h(5, 1, 5);
            DeviceSoup d(h, s);
            h.set_candidates(h.col.broad_phase_list_vf, 2, {0u | mark, 0u | mark});
            std::vector<float> ones(5, 1.0f);
            h.stream << h.col.toi_per_dof.copy_from(ones.data());
            h.narrow.vf_ccd_query(h.stream, d.x.view(), d.x_end.view(), d.faces.view(), d.prop.view(),
                                  d.vert_to_dof.view(), d.d_hat.view(), d.thickness.view());
            const auto toi = download(h.stream, h.col.toi_per_dof, 5);
            const auto words = download(h.stream, h.col.broad_phase_list_vf, 2);
            if (mark != 0) {
                EXPECT_EQ(toi, ones);
                EXPECT_EQ(words, (std::vector<uint>{mark, mark}));
                continue;
            }
            EXPECT_NEAR(toi[0], 0.495f, 1e-3f);
            EXPECT_EQ(words, (std::vector<uint>{kCandidateRestrictMark, kCandidateRestrictMark}));
            const std::vector<uint> lowered = affine_face ? std::vector<uint>{0, 1} : std::vector<uint>{0, 1, 2, 3};
            for (uint i = 0; i < 5; ++i) {
                const bool low = std::find(lowered.begin(), lowered.end(), i) != lowered.end();
                EXPECT_EQ(toi[i] < 1.0f, low) << i;
                if (low) {
                    EXPECT_EQ(toi[i], toi[0]);
                }
            }
        }
    }
    // Edges sliding parallel at a small constant distance by a long way run into the
    // pass limit (as in the ccd routine's own tests): the time reached after 10001 passes
    // (about 10001 / 11000 of the step, safe since they never come closer) is the bound.
    // Outside: 5 cm apart, 4 cm thick (above the float floor of coordinates of 1e4). Inside
    // their thickness (1 cm apart, 2 cm thick) they are also within 3/4 of their float floor
    // (3.8 cm at 1e4): swept in double precision with its longer pass budget, the whole slide
    // is shown safe (1.0), and they are counted for the inside-thickness warning.
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside);
        Soup q;
        const float gap = inside ? 0.01f : 0.05f;
        const float3 m((inside ? 0.00495f : 0.0099f) * 11000, 0, 0);
        q.x = {float3(-1e4f, 0, 0), float3(1e4f, 0, 0), float3(-1e4f, gap, 0), float3(1e4f, gap, 0)};
        q.x_end = {q.x[0], q.x[1], q.x[2] + m, q.x[3] + m};
        q.edges = {uint2(0, 1), uint2(2, 3)};
        q.faces = {uint3(0, 1, 2)};
        q.thickness.assign(4, inside ? 0.01f : 0.02f);
        q.d_hat.assign(4, 0.01f);
        q.prop.assign(4, VertexProperty::make(false, false, 0));
        for (uint i = 0; i < 4; ++i) q.vert_to_dof.push_back(VertexToDofMap::soft(i));
        Harness h(4, 2, 4);
        DeviceSoup d(h, q);
        h.set_candidates(h.col.broad_phase_list_ee, 3, {0u, 1u});
        std::vector<float> ones(4, 1.0f);
        h.stream << h.col.toi_per_dof.copy_from(ones.data());
        h.narrow.reset_ccd_fixups(h.stream);
        h.narrow.ee_ccd_query(h.stream, d.x.view(), d.x_end.view(), d.edges.view(), d.prop.view(),
                              d.vert_to_dof.view(), d.d_hat.view(), d.thickness.view());
        const auto toi = download(h.stream, h.col.toi_per_dof, 4);
        for (float t : toi) EXPECT_NEAR(t, inside ? 1.0f : 10001.0f / 11000.0f, 2e-3f);
        const auto fixups = h.narrow.download_query_fixups(h.stream);
        EXPECT_EQ(fixups[kFixupCcdPassLimit], inside ? 0u : 1u);
        EXPECT_EQ(fixups[kFixupCcdInvalid], 0u);
        EXPECT_EQ(fixups[kFixupCcdInsideThickness], inside ? 1u : 0u);
        if (inside) {
            EXPECT_EQ(fixups[kFixupInsidePairWord + 1], 2u);  // the first vertex of each edge
        }
    }
    get_scene_params().use_global_ccd = true;
}

// A vertex that starts inside its 4 mm thickness (activation distance 10 mm) at several
// depths and moves straight through a large triangle: at the bound the swept test gives,
// the barrier still has a gap above its floor, so a step the bound allows never ends in
// the floored-gap band.
TEST(InsideThicknessRule, StepsTheSweptBoundAllowsKeepTheBarrierGapAboveItsFloor) {
    const float h = 0.004f, d_hat = 0.01f;
    const float3 t0(-1, -1, 0), t1(2, -1, 0), t2(-1, 2, 0);
    for (const float ratio : {0.999f, 0.95f, 0.9f, 0.8f, 0.7f, 0.67f, 0.6f, 0.5f, 0.3f, 0.1f}) {
        SCOPED_TRACE(ratio);
        const float d0 = ratio * h;
        const float3 p0(0.1f, 0.1f, d0), p1(0.1f, 0.1f, -d0);
        for (const bool host : {false, true}) {
            const float toi = host ? host_point_triangle_ccd(p0, p1, t0, t1, t2, t0, t1, t2, h)
                                   : point_triangle_ccd(p0, p1, t0, t1, t2, t0, t1, t2, h);
            ASSERT_GT(toi, 0.0f);
            ASSERT_LT(toi, 1.0f);
            const float reached = d0 - toi * 2.0f * d0;
            const PairBarrierGap b = pair_barrier_gap(reached, d0, h, d_hat);
            EXPECT_GT(b.gap, pair_barrier_gap_floor(d_hat)) << "reached " << reached << " host " << host;
        }
    }
}

namespace {

// One vertex-face pair (vertex 0 against face 1-2-3) and one edge-edge pair (edge 4-5
// against edge 6-7), each 5 mm apart with the first primitive moving 1 cm through the
// second: the proximity query finds both and the swept bound restricts both. `fixed` is a
// bit mask over the vertex roles of a pair (bit k: role k fixed).
Soup crossing_pairs(uint vf_fixed, uint ee_fixed, bool same_body = false) {
    Soup s;
    s.x = {float3(0.2f, 0.2f, 0.005f), float3(-1, -1, 0), float3(2, -1, 0), float3(-1, 2, 0),
           float3(-1, 0, 3.005f),      float3(1, 0, 3.005f), float3(0, -1, 3), float3(0, 1, 3)};
    s.x_end = s.x;
    for (uint v : {0u, 4u, 5u}) s.x_end[v] = s.x[v] + float3(0.01f, 0, -0.01f);
    s.faces = {uint3(1, 2, 3)};
    s.edges = {uint2(4, 5), uint2(6, 7)};
    s.thickness.assign(8, 0.0f);
    s.d_hat.assign(8, 0.01f);
    s.vert_area.assign(8, 1.0f);
    s.face_area.assign(1, 1.0f);
    s.edge_area.assign(2, 1.0f);
    s.num_dofs = 8;
    for (uint i = 0; i < 8; ++i) {
        const bool fixed = i < 4 ? (vf_fixed >> i) & 1u : (ee_fixed >> (i - 4)) & 1u;
        s.prop.push_back(VertexProperty::make(fixed, same_body, same_body ? 6u : i));
        s.vert_to_dof.push_back(VertexToDofMap::soft(i));
    }
    return s;
}

struct PairOutcome {
    bool vf_restricted, ee_restricted;
    uint contacts;
};

// The pairs through the swept bound (per DOF) and through the proximity queries.
PairOutcome run_crossing_pairs(const Soup &s) {
    Harness h(8, 2, 8);
    DeviceSoup d(h, s);
    h.set_candidates(h.col.broad_phase_list_vf, 2, {0u, 0u});
    h.set_candidates(h.col.broad_phase_list_ee, 3, {0u, 1u});
    const auto toi = ccd_pass(h, d, 8);
    // The candidate words lost their restrict marks' meaning for the proximity pass.
    h.set_candidates(h.col.broad_phase_list_vf, 2, {0u, 0u});
    h.set_candidates(h.col.broad_phase_list_ee, 3, {0u, 1u});
    h.narrow.vf_dcd_query_repulsion(h.stream, d.x.view(), d.x.view(), d.vert_area.view(), d.face_area.view(),
                                    d.faces.view(), d.prop.view(), d.d_hat.view(), d.thickness.view(), 1e3f);
    h.narrow.ee_dcd_query_repulsion(h.stream, d.x.view(), d.x.view(), d.edge_area.view(), d.edges.view(),
                                    d.prop.view(), d.d_hat.view(), d.thickness.view(), 1e3f);
    return {toi[0] < 1.0f, toi[4] < 1.0f, h.pair_count()};
}

}  // namespace

// A pair is skipped only when every vertex of both primitives is fixed (or both belong to
// the same affine body), on the swept bound and on the proximity queries alike: a pinned
// edge against a triangle with one free vertex, whichever role the fixed flags take.
TEST_F(CcdQueries, FixedFlagsSkipOnlyPairsWithoutAFreeVertex) {
    get_scene_params().use_global_ccd = false;
    const struct {
        uint fixed;  // mask over the four roles, the same for the VF and the EE pair
        bool evaluated;
    } rows[] = {{0b0000, true},  {0b0001, true},  {0b0010, true},  {0b0011, true}, {0b0101, true},
                {0b0111, true},  {0b1011, true},  {0b1101, true},  {0b1110, true}, {0b1100, true},
                {0b1111, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.fixed);
        const PairOutcome o = run_crossing_pairs(crossing_pairs(r.fixed, r.fixed));
        EXPECT_EQ(o.vf_restricted, r.evaluated);
        EXPECT_EQ(o.ee_restricted, r.evaluated);
        EXPECT_EQ(o.contacts, r.evaluated ? 2u : 0u);
    }
    // Both primitives of one affine body: skipped; mixed masks per pair kind.
    EXPECT_EQ(run_crossing_pairs(crossing_pairs(0, 0, true)).contacts, 0u);
    const PairOutcome mixed = run_crossing_pairs(crossing_pairs(0b1111, 0b0011));
    EXPECT_FALSE(mixed.vf_restricted);
    EXPECT_TRUE(mixed.ee_restricted);
    EXPECT_EQ(mixed.contacts, 1u);
    get_scene_params().use_global_ccd = true;
}

// A vertex over a triangle inside its thickness of 4 mm (activation distance 10 mm), from
// the query kernel with the step-start positions: the record's terms are finite, push the
// pair apart, stay bounded when deep (the gap floor would give k2 ~ 1e6 kappa A), are
// counted, and are the derivatives of the energy the line search evaluates (finite
// differences of contact_pair_energy along the normal), also after the pair moved.
TEST_F(ProximityQueries, PairInsideItsThicknessHasFiniteBoundedTermsOfItsEnergy) {
    get_scene_params().contact_energy_type = 1;
    get_scene_params().current_nonlinear_iter = 0;
    const float kappa = 1e3f;
    const struct {
        float z0, z;  // vertex height at the step start and now
        double eps;   // finite-difference step, below the barrier's gap
    } rows[] = {{0.002f, 0.002f, 2e-5},    {0.002f, 0.0026f, 2e-5},   {0.002f, 0.0012f, 2e-5},
                {0.0039f, 0.0039f, 2e-6}, {0.0005f, 0.0004f, 1e-5}};
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "z0 " << r.z0 << " z " << r.z);
        Soup s = crossing_pairs(0, 0);
        s.thickness.assign(8, 0.002f);
        std::vector<float3> x0 = s.x;
        x0[0].z = r.z0;
        s.x[0].z = r.z;
        Harness h(8, 2, 8);
        DeviceSoup d(h, s);
        const Buffer<float3> bx0 = upload(h.device, h.stream, x0);
        h.set_candidates(h.col.broad_phase_list_vf, 2, {0u, 0u});
        h.narrow.reset_proximity_fixups(h.stream);
        h.narrow.vf_dcd_query_repulsion(h.stream, d.x.view(), bx0.view(), d.vert_area.view(), d.face_area.view(),
                                        d.faces.view(), d.prop.view(), d.d_hat.view(), d.thickness.view(), kappa);
        ASSERT_EQ(h.pair_count(), 1u);
        const auto rec = download(h.stream, h.col.narrow_phase_list, 1)[0];
        const auto fixups = h.narrow.download_query_fixups(h.stream);
        EXPECT_EQ(fixups[kFixupGapClamped], 1u);
        EXPECT_EQ(fixups[kFixupNonFiniteStiffness], 0u);
        const float k1 = rec.vec2[0], k2 = rec.vec2[1];
        ASSERT_TRUE(std::isfinite(k1) && std::isfinite(k2));
        EXPECT_LT(k1, 0.0f);  // the energy falls as the distance grows: the force pushes apart
        EXPECT_GT(k2, 0.0f);
        if (0.004f - r.z0 >= 0.001f) {
            EXPECT_LT(k2, 1e-2 * kappa * ref_b2(pair_barrier_gap_floor(0.01f), 0.01));
        } else {
            // Just inside: its barrier takes its depth as gap, with the thickness at least two
            // gap floors below the distance the swept bound lets it reach (ccd_min_separation;
            // the gap floor is 1e-3 d_hat, at most a 32nd of the pair's float floor).
            const uint3 f = s.faces[0];
            const float3 points[4] = {s.x[0], s.x[f.x], s.x[f.y], s.x[f.z]};
            const double gap_floor = pair_barrier_gap_floor(0.01f, float_floor_of_points(points));
            const double h_eff = std::min(r.z0 - std::min({0.004 - r.z0, 0.005, 0.75 * r.z0}),
                                          double(ccd_min_separation(r.z0, 0.004f)) - 2.0 * gap_floor);
            EXPECT_NEAR(k2, kappa * ref_b2(r.z - h_eff, 0.01), 1e-2 * k2);
        }
        EXPECT_NEAR(rec.vec1[2], 1.0f, 1e-6f);
        auto energy = [&](double dz) {
            std::vector<float3> x = s.x;
            x[0].z = float(double(r.z) + dz);
            const ContactPairEnergy e = contact_pair_energy(
                rec, [&](uint v) { return x[v]; }, [&](uint v) { return x0[v]; }, [&](uint v) { return s.d_hat[v]; },
                [&](uint v) { return s.thickness[v]; }, kappa, 1u);
            EXPECT_TRUE(e.gap_clamped);
            return double(e.contact);
        };
        const double eps = r.eps, e0 = energy(0.0), ep = energy(eps), em = energy(-eps);
        ASSERT_TRUE(std::isfinite(e0) && e0 > 0.0);
        EXPECT_NEAR((ep - em) / (2 * eps), k1, 1e-2 * std::abs(k1));
        EXPECT_NEAR((ep - 2 * e0 + em) / (eps * eps), k2, 3e-2 * std::abs(k2));
    }
}

// A pair starting inside its thickness through the query kernel: 2 mm apart with thickness
// 4 mm, approaching: the global bound is positive and lets the pair close by half its depth,
// at most 3/8 of its distance; separating leaves the step free; a pair touching at the start (the vertex on a
// triangle corner) is not restricted. Each is counted and the first pair's vertices are
// kept for the solver's warning; no device assertion fires.
TEST_F(CcdQueries, PairsInsideTheirThicknessKeepAPositiveBound) {
    nuvra::compute::reset_device_assert_count();
    const struct {
        float3 end;  // of the vertex, from (0.2, 0.2, 0.002)
        bool touching;
        bool restricted;
    } rows[] = {{float3(0.2f, 0.2f, -0.008f), false, true},
                {float3(0.21f, 0.2f, 0.0016f), false, false},  // closes by a fifth: free
                {float3(0.2f, 0.2f, 0.01f), false, false},
                {float3(-0.7f, -0.7f, -0.01f), true, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(fmt::format("{}", r.end));
        Soup s = crossing_pairs(0, 0);
        s.x[0] = r.touching ? s.x[1] : float3(0.2f, 0.2f, 0.002f);
        s.x_end[0] = r.end;
        s.thickness.assign(8, 0.002f);  // pair thickness 4 mm
        Harness h(8, 2, 8);
        DeviceSoup d(h, s);
        h.set_candidates(h.col.broad_phase_list_vf, 2, {0u, 0u});
        const float bound = ccd_pass(h, d, 8)[0];
        const auto f = h.narrow.download_query_fixups(h.stream);
        EXPECT_EQ(f[kFixupCcdInsideThickness], 1u);
        EXPECT_EQ(f[kFixupCcdInvalid], 0u);
        EXPECT_EQ(f[kFixupInsidePairWord], 0u);
        EXPECT_EQ(f[kFixupInsidePairWord + 1], 1u);
        EXPECT_GT(bound, 0.0f);
        EXPECT_EQ(bound < 1.0f, r.restricted);
        if (r.touching) continue;
        const double d0 = 0.002, z = 0.002 + double(bound) * (double(r.end.z) - 0.002);
        const double target = inside_thickness_target(d0, 0.004);  // 0.625 d0 here
        EXPECT_GE(z, target * (1 - 1e-4));
        if (r.restricted) {
            EXPECT_LE(z, target + 0.02 * d0);
        }
    }
    // Non-finite positions: bound 0, counted as invalid with the pair named.
    Soup s = crossing_pairs(0, 0);
    s.x_end[0] = float3(0.2f, std::nanf(""), 0.0f);
    Harness h(8, 2, 8);
    DeviceSoup d(h, s);
    h.set_candidates(h.col.broad_phase_list_vf, 2, {0u, 0u});
    EXPECT_EQ(ccd_pass(h, d, 8)[0], 0.0f);
    const auto f = h.narrow.download_query_fixups(h.stream);
    EXPECT_EQ(f[kFixupCcdInvalid], 1u);
    EXPECT_EQ(f[kFixupInvalidPairWord + 1], 1u);
    EXPECT_EQ(nuvra::compute::device_assert_count(), 0u);
}

// Host reports: every vertex against every face on the host; the vertex of a face and
// far pairs are silent, a vertex through a triangle is logged and lowers ccd_toi[0],
// which is never raised.
TEST_F(CcdQueries, HostReportLowersTheHostBoundAndLogsRestrictingPairs) {
    TaskScheduler scheduler(0);
    scheduler.bind();
    Harness h(4, 1, 4);
    const std::vector<float3> start = {float3(0.2f, 0.2f, 1.0f), float3(-1, -1, 0), float3(2, -1, 0), float3(-1, 2, 0)};
    std::vector<float3> end = start;
    end[0] = float3(0.2f, 0.2f, -1.0f);
    const std::vector<uint3> faces = {uint3(1, 2, 3)};
    h.host_col.toi_per_dof.assign(4, 1.0f);
    {
        LogCapture log;
        EXPECT_NEAR(h.narrow.host_report_vf_ccd(h.stream, start, end, start, end, faces, 0.0f, 0.0f), 0.495f, 1e-3f);
        const auto lines = log.at(spdlog::level::info);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("VF pair 0/", 0), 0u) << lines[0];
    }
    {
        LogCapture log;
        h.host_col.toi_per_dof[0] = 0.1f;
        EXPECT_EQ(h.narrow.host_report_vf_ccd(h.stream, start, start, start, start, faces, 0.0f, 0.0f), 0.1f);
        EXPECT_TRUE(log.at(spdlog::level::info).empty());
    }
    const std::vector<uint2> a = {uint2(0, 1)}, b = {uint2(2, 3)};
    std::vector<float3> ea = {float3(0, 1, -1), float3(0, 1, 1)}, eb = {float3(-1, 0, 0), float3(1, 0, 0)};
    std::vector<float3> ea_end = {float3(0, -1, -1), float3(0, -1, 1)};
    std::vector<float3> b_start = {float3(), float3(), eb[0], eb[1]}, b_end = b_start;
    h.host_col.toi_per_dof[0] = 1.0f;
    const std::vector<uint2> a0 = {uint2(0, 1)};
    EXPECT_NEAR(h.narrow.host_report_ee_ccd(h.stream, ea, b_start, ea_end, b_end, a0, b, 0.0f, 0.0f), 0.495f, 1e-3f);
    scheduler.unbind();
}

// ---- Dispatch and growth ----------------------------------------------------------------------

// With untangling on and edge-face pairs present, a fast pair far from the intersections
// keeps the sweep's float floor: an edge of a falling box 4e-8 m over a cloth edge at
// 0.74 m, whose unfloored target lies below the rounding of its own positions. Only a pair
// with a vertex the resolver flagged is swept without it (the flags of an intersection
// on one of its vertices, or elsewhere in the scene).
TEST_F(CcdQueries, FloatFloorStaysOffOnlyAtVerticesTheResolverFlagged) {
    const float3 s0(0.2423255890607834f, 0.738922119140625f, 0.2985609769821167f),
        s1(0.24132594466209412f, 0.7456003427505493f, 0.31535962224006653f),
        s2(0.19992008805274963f, 0.7382036447525024f, 0.30088475346565247f),
        s3(0.2998623847961426f, 0.7420805096626282f, 0.30086857080459595f);
    const float3 e0(0.24192990362644196f, 0.6928951144218445f, 0.2988349199295044f),
        e1(0.24147024750709534f, 0.7014142274856567f, 0.31780916452407837f),
        e2(0.20024506747722626f, 0.6921097636222839f, 0.30299583077430725f),
        e3(0.3001437187194824f, 0.6971942186355591f, 0.3025519549846649f);
    const float floored = edge_edge_ccd_result(s0, s1, s2, s3, e0, e1, e2, e3, 0.0f).toi;
    const float unfloored = edge_edge_ccd_result(s0, s1, s2, s3, e0, e1, e2, e3, 0.0f, 0.0f).toi;
    ASSERT_LT(floored, 1.0f);
    ASSERT_GT(unfloored, 1.5f * floored);
    Soup q;
    q.x = {s0, s1, s2, s3, float3(3, 0, 0), float3(3.1f, 0, 0)};
    q.x_end = {e0, e1, e2, e3, q.x[4], q.x[5]};
    q.edges = {uint2(0, 1), uint2(2, 3), uint2(4, 5)};
    q.faces = {uint3(0, 1, 2)};
    q.thickness.assign(6, 0.0f);
    q.d_hat.assign(6, 0.01f);
    q.prop.assign(6, VertexProperty::make(false, false, 0));
    for (uint i = 0; i < 6; ++i) q.vert_to_dof.push_back(VertexToDofMap::soft(i));
    const struct {
        bool untangling;
        uint ef_pairs;
        int flagged;  // vertex with a resolver flag, -1 none
        float bound;
    } rows[] = {{false, 0, -1, floored}, {true, 0, -1, floored}, {true, 3, 4, floored},
                {true, 3, 5, floored},   {true, 3, 0, unfloored}, {true, 3, 3, unfloored}};
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.untangling << " " << r.ef_pairs << " " << r.flagged);
        get_scene_params().use_untangling = r.untangling;
        Harness h(6, 3, 6);
        DeviceSoup d(h, q);
        std::vector<uint> flags(6, 0u);
        if (r.flagged >= 0) flags[r.flagged] = r.flagged == 4 ? 2u : 1u;
        h.stream << h.col.vert_collision_work.view(0, 6).copy_from(flags.data());
        h.host_col.narrow_phase_collision_count.resize(2);
        h.host_col.narrow_phase_collision_count[1] = r.ef_pairs;
        h.set_candidates(h.col.broad_phase_list_ee, 3, {0u, 1u});
        EXPECT_EQ(ccd_pass(h, d, 6)[0], std::min(r.bound, 1.0f));
    }
    get_scene_params().use_untangling = false;
}

// More pairs in the float band than the band list first holds (4096): the pass counts them
// all, the list grows as the collision lists do and the pass runs again (as the swept bound
// of the line search does), and every pair comes back for the stored-step check, with its
// vertices. 5000 vertices one float unit above a triangle at height 1, moving down 1 mm.
TEST_F(CcdQueries, BandListHoldsAnyNumberOfBandPairs) {
    const uint n = 5000;
    Soup s;
    for (uint i = 0; i < n; ++i) {
        const float3 p(0.1f + 0.8f * float(i % 70) / 70.0f, 0.1f + 0.8f * float(i / 70) / 72.0f,
                       std::nextafter(1.0f, 2.0f));
        s.x.push_back(p);
        s.x_end.push_back(p - float3(0.0f, 0.0f, 1e-3f));
    }
    for (const float3 &t : {float3(0, 0, 1), float3(2, 0, 1), float3(0, 2, 1)}) s.x.push_back(t), s.x_end.push_back(t);
    const uint nv = n + 3;
    s.faces = {uint3(n, n + 1, n + 2)};
    s.edges = {uint2(n, n + 1)};
    s.thickness.assign(nv, 0.0f);
    s.d_hat.assign(nv, 0.01f);
    s.vert_area.assign(nv, 1.0f);
    s.face_area = {1.0f};
    s.edge_area = {1.0f};
    s.prop.assign(nv, VertexProperty::make(false, false, 0));
    for (uint i = 0; i < nv; ++i) s.vert_to_dof.push_back(VertexToDofMap::soft(i));
    Harness h(nv, 1, nv);
    DeviceSoup d(h, s);
    std::vector<uint> candidates;
    for (uint v = 0; v < n; ++v) candidates.insert(candidates.end(), {v, 0u});
    h.set_candidates(h.col.broad_phase_list_vf, 2, candidates);
    ccd_pass(h, d, nv);
    EXPECT_FALSE(h.narrow.band_pairs_fit(h.stream));
    EXPECT_EQ(h.narrow.host_band_pair_count, n);
    uint growths = 0;
    grow_until_fits([&] { return h.narrow.band_pairs_fit(h.stream); },
                    [&] {
                        ++growths;
                        h.narrow.grow_band_pairs(h.device);
                        ccd_pass(h, d, nv);
                    },
                    "band list still out of range after {} growths", false);
    EXPECT_EQ(growths, 1u);
    const std::vector<BandPairRecord> &band = h.narrow.download_band_pairs(h.stream);
    ASSERT_EQ(band.size(), n);
    std::set<uint> seen;
    for (const BandPairRecord &r : band) {
        EXPECT_TRUE(r.vf);
        EXPECT_EQ(r.verts[1], n);
        EXPECT_EQ(r.verts[2], n + 1);
        EXPECT_EQ(r.verts[3], n + 2);
        seen.insert(r.verts[0]);
    }
    EXPECT_EQ(seen.size(), n);
    EXPECT_EQ(*seen.rbegin(), n - 1);
}

TEST(NarrowPhaseDispatch, ChunksOfAtMost0xFFFF00) {
    const struct {
        uint64_t n;
        std::vector<std::pair<uint, uint>> calls;
    } rows[] = {{0, {}},
                {1, {{1, 0}}},
                {0xFFFF00, {{0xFFFF00, 0}}},
                {0xFFFF01, {{0xFFFF00, 0}, {1, 0xFFFF00}}},
                {3 * 0xFFFF00ull + 7, {{0xFFFF00, 0}, {0xFFFF00, 0xFFFF00}, {0xFFFF00, 2 * 0xFFFF00}, {7, 3 * 0xFFFF00}}}};
    for (const auto &r : rows) {
        std::vector<std::pair<uint, uint>> calls;
        NarrowPhasesDetector::dispatch_in_chunks(r.n, [&](uint c, uint o) { calls.push_back({c, o}); });
        EXPECT_EQ(calls, r.calls) << r.n;
    }
}

class StepBoundChecks : public SceneParamsTest {};

// reset_toi puts every per-DOF bound back to 1; check_small_toi reads only the host copy
// (it downloads nothing) and refuses a global bound below 1e-6 or not a number.
TEST_F(StepBoundChecks, ResetToOneAndRefuseATinyHostBound) {
    Harness h(4, 1, 5);
    const std::vector<float> lowered = {0.25f, 0.0f, 1e-9f, 0.5f, 0.75f};
    ASSERT_EQ(h.col.toi_per_dof.size(), lowered.size());
    h.stream << h.col.toi_per_dof.copy_from(lowered.data());
    h.narrow.reset_toi(h.stream);
    EXPECT_EQ(download(h.stream, h.col.toi_per_dof, 5), std::vector<float>(5, 1.0f));

    // The device holds 1 everywhere: a download would hide every tiny host value.
    const struct {
        float host_toi;
        const char *error;
    } rows[] = {{1.0f, "(no error)"},
                {1e-6f, "(no error)"},
                {2e-6f, "(no error)"},
                {9.9e-7f, "  small toi : 9.9e-07"},
                {0.0f, "  small toi : 0"},
                {-0.5f, "  small toi : -0.5"},
                {std::numeric_limits<float>::quiet_NaN(), "  small toi : nan"}};
    for (const auto &r : rows) {
        h.host_col.toi_per_dof.assign(5, 1.0f);
        h.host_col.toi_per_dof[0] = r.host_toi;
        EXPECT_EQ(tolv::test::runtime_error_of([&] { h.narrow.check_small_toi(h.stream); }), r.error) << r.host_toi;
    }
    h.host_col.toi_per_dof.clear();
    EXPECT_EQ(tolv::test::runtime_error_of([&] { h.narrow.check_small_toi(h.stream); }),
              "check_small_toi: the host copy of ccd_toi is empty");
}

class ContactTripletDownload : public SceneParamsTest {};
class CollisionBufferGrowth : public SceneParamsTest {};

// The contact-block list comes down padded to whole 256-block groups of the counted
// blocks; the host list takes the device list's length.
TEST_F(ContactTripletDownload, DownloadsTheCountRoundedUpTo256Blocks) {
    for (const auto &[count, expected] : std::vector<std::pair<uint, size_t>>{{0, 0}, {1, 256}, {256, 256}, {257, 512}}) {
        Harness h(4, 1, 4);
        h.col.sa_cgA_contact_offdiag_triplet = h.device.create_buffer<MatrixTriplet3x3>(1024);
        std::vector<MatrixTriplet3x3> marked(1024);
        for (uint k = 0; k < 1024; ++k) marked[k].header[0] = k + 1;
        h.stream << h.col.sa_cgA_contact_offdiag_triplet.copy_from(marked.data());
        h.host_col.narrow_phase_collision_count.assign(12, 0);
        h.host_col.narrow_phase_collision_count[5] = count;
        h.host_col.sa_cgA_contact_offdiag_triplet.assign(3, MatrixTriplet3x3{});
        h.narrow.download_contact_triplets(h.stream);
        const auto &host = h.host_col.sa_cgA_contact_offdiag_triplet;
        ASSERT_EQ(host.size(), 1024u);
        size_t copied = 0;
        while (copied < host.size() && host[copied].header[0] == copied + 1) ++copied;
        EXPECT_EQ(copied, expected) << count;
        for (size_t k = copied; k < host.size(); ++k) ASSERT_EQ(host[k].header[0], 0u) << count;
    }
}

// A count whose doubled list would pass the 2 GiB per-buffer limit is an input error;
// nothing is resized.
TEST_F(CollisionBufferGrowth, BeyondTheBufferLimitIsAnInputError) {
    Harness h(4, 1, 4);
    const size_t before = h.col.broad_phase_list_vf.size();
    h.host_col.broad_phase_collision_count.assign(8, 0);
    h.host_col.broad_phase_collision_count[2] = 300000000u;
    EXPECT_EQ(tolv::test::runtime_error_of([&] { h.narrow.resize_collision_buffers(h.device, h.stream); }),
              "Buffer broad_phase_list_vf requests 1200000000 elements (4800000000 bytes), exceeding the 2 GiB "
              "per-buffer limit before allocation.");
    EXPECT_EQ(h.col.broad_phase_list_vf.size(), before);
    h.host_col.broad_phase_collision_count[2] = 0;
    h.host_col.narrow_phase_collision_count.assign(12, 0);
    h.host_col.narrow_phase_collision_count[0] = (1u << 24) + 1;
    EXPECT_EQ(tolv::test::runtime_error_of([&] { h.narrow.resize_collision_buffers(h.device, h.stream); }),
              "Buffer narrow_phase_list requests 33554434 elements (2147483776 bytes), exceeding the 2 GiB per-buffer "
              "limit before allocation.");
}

// Ten growths that still leave the pass overflowing are an input error naming 10; a pass
// that fits after nine growths goes on.
TEST(CollisionGrowth, AtMostTenGrowthsThenAnInputError) {
    for (const uint fits_after : {0u, 1u, 9u, 10u, 11u, 1000u}) {
        uint growths = 0;
        const std::string error = tolv::test::runtime_error_of([&] {
            grow_until_fits([&] { return growths >= fits_after; }, [&] { ++growths; },
                            "Narrowphase collision count still out of range after {} buffer resize attempts.", false);
        });
        if (fits_after <= 10) {
            EXPECT_EQ(error, "(no error)") << fits_after;
            EXPECT_EQ(growths, fits_after);
        } else {
            EXPECT_EQ(error, "Narrowphase collision count still out of range after 10 buffer resize attempts.");
            EXPECT_EQ(growths, 10u);
        }
    }
}

}  // namespace

// With a thickness of 0 (the default contact offset) the swept bound lets a pair come down
// to its float floor, well below 5e-6 m: the barrier must stay on there, with a finite force
// that does not weaken as the pair closes, or the Newton step pushes the pair straight in and the
// bound alone holds it (a driven box then stalls against a cloth and ends through it). A pair at
// distance exactly 0 has no normal and no barrier.
TEST(ProximityBarrier, StaysOnDownToTheFloatFloor) {
    const float d_hat = 1e-3f, kappa = 1e8f, area = 1e-4f;
    float previous = 0.0f;
    for (const float dist : {4e-5f, 4e-6f, 1e-6f, 4e-7f, 1e-7f}) {
        SCOPED_TRACE(dist);
        ASSERT_TRUE(proximity_active(dist * dist, 0.0f, d_hat, 1u));
        float k1 = 0.0f, k2 = 0.0f;
        uint fixup = kNoFixup;
        ASSERT_TRUE(proximity_stiffness(dist, dist, 0.0f, d_hat, area, kappa, 1u, k1, k2, fixup));
        EXPECT_TRUE(std::isfinite(k1) && std::isfinite(k2));
        EXPECT_GE(std::abs(k1), previous);  // never weaker as the pair closes
        EXPECT_GT(k2, 0.0f);
        previous = std::abs(k1);
    }
    EXPECT_FALSE(proximity_active(0.0f, 0.0f, d_hat, 1u));
}
