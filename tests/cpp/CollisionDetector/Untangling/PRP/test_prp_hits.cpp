// PRP hit records and hit infos: the ranking of hit infos, eligibility, reset and the
// canonical order of hit records.
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/CPU/cluster_culling.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/hit_adjacency.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_evaluation.h"
#include "Solver/SimulationCore/initializer_mesh.h"
#include "Solver/Utils/csr.h"
#include "Solver/CollisionDetector/Untangling/PRP/host_normals.h"
#include "log_capture.h"
#include "prp_fixtures.h"
#include "scene_params_fixture.h"
#include "Solver/CollisionDetector/Untangling/PRP/hit_records.h"
#include "Solver/CollisionDetector/Untangling/PRP/CPU/raycast_batch.h"
#include "Solver/CollisionDetector/Untangling/PRP/raycast_bvh.h"
#include "Solver/Utils/scheduler.h"

namespace tolv {
namespace {

// Checks how hits between two tangled surfaces are ordered, linked, culled and scored, first stage
// by stage on hand-made data and then with the stages chained. Data flows from ray casts to packed
// hit records, through build_hit_adjacency to neighbour lists, through parallel_cluster_culling to
// cluster ids and kept flags, and the kept hits go into evaluate_contour_hit_list. Small helpers
// build records and scenes whose expected values can be worked out by hand. Where results must not
// depend on threading, the same input runs under schedulers of one and four workers and the bytes
// or values are compared exactly.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

// The score is the objective divided by the square of the coverage, so 2 at coverage 0.5 gives 2 /
// 0.25 = 8. A coverage that is zero, negative, NaN or infinite, an objective that is not finite,
// or a quotient beyond the float range (1e30 / 1e-20 = 1e50) gives infinity, which then ranks
// last.
TEST(PrpHitInfoRanking, NormalizedObjective) {
    struct Case {
        float objective, coverage, expect;
    } cases[] = {
        {2.0f, 0.5f, 8.0f},
        {0.0f, 1.0f, 0.0f},
        {1e-30f, 1e-20f, 1e10f},          // the square of the coverage underflows in float
        {3.4e38f, 1.0f, 3.4e38f},
        {1.0f, 0.0f, kInf},
        {1.0f, -0.5f, kInf},
        {1.0f, kNaN, kInf},
        {1.0f, kInf, kInf},
        {kInf, 1.0f, kInf},
        {kNaN, 1.0f, kInf},
        {3e38f, 0.5f, kInf},              // 1.2e39 is a finite double beyond the float range
        {1e30f, 1e-10f, kInf},
    };
    for (const Case &c : cases) {
        const float got = prp_normalized_objective(c.objective, c.coverage);
        // Infinity is compared exactly because EXPECT_FLOAT_EQ allows a few units in the last
        // place and would accept the largest finite float in its place.
        if (std::isinf(c.expect)) {
            EXPECT_EQ(got, kInf) << c.objective << " / " << c.coverage;
        }
        else EXPECT_FLOAT_EQ(got, c.expect) << c.objective << " / " << c.coverage;
    }
}

// Fills the raw ranking keys and leaves normalized_objective at its default. Rows that differ in
// objective or coverage alone are therefore decided by a quotient the ranking derives itself, not
// by a stored one.
PRPMinContourHitInfo info(float objective, float coverage, float depth, float cost, uint32_t hits = 1,
                          uint32_t combo = 0) {
    PRPMinContourHitInfo r;
    r.objective = objective;
    r.contour_coverage = coverage;
    r.depth = depth;
    r.cost = cost;
    r.hit_count = hits;
    r.combo_idx = combo;
    return r;
}

// Each row: a, b and whether a ranks before b; the reverse is checked to be consistent
// (never both before the other).
TEST(PrpHitInfoRanking, IsBetterHitInfo) {
    // The keys apply in the order normalized objective, depth, cost, hit count, combo index, and a
    // later key counts only if the earlier ones tie. For example 1 at coverage 0.5 scores 4 and
    // loses to 3 at coverage 1. Objectives 1 and 1.000005 tie, while 1 and 1.00002 do not. Both
    // flags false means a full tie, which is_better_hit_info must report as false in both
    // directions.
    struct Case {
        const char *what;
        PRPMinContourHitInfo a, b;
        bool a_first, b_first;
    } cases[] = {
        {"lower normalized objective", info(1, 1, 9, 9), info(2, 1, 1, 1), true, false},
        {"objective over coverage squared", info(1, 0.5f, 1, 1), info(3, 1, 1, 1), false, true},
        {"objectives within tolerance: depth decides", info(1, 1, 1, 5), info(1.000005f, 1, 2, 1), true, false},
        {"objectives just beyond tolerance", info(1, 1, 2, 5), info(1.00002f, 1, 1, 1), true, false},
        {"objective and depth tie: cost decides", info(1, 1, 1, 2), info(1, 1, 1.000001f, 1), false, true},
        {"tiny values tie within 1e-7", info(1e-8f, 1, 0, 0, 2), info(5e-8f, 1, 0, 0, 1), false, true},
        {"all keys tie: fewer hits", info(1, 1, 1, 1, 3), info(1, 1, 1, 1, 4), true, false},
        {"then the smaller combo", info(1, 1, 1, 1, 3, 2), info(1, 1, 1, 1, 3, 1), false, true},
        {"identical", info(1, 1, 1, 1, 3, 2), info(1, 1, 1, 1, 3, 2), false, false},
        {"zero coverage loses to any finite objective", info(0, 0, 0, 0), info(1e30f, 1, 9, 9), false, true},
        {"non-finite objective loses", info(kNaN, 1, 0, 0), info(5, 1, 9, 9), false, true},
        {"quotient beyond float range loses", info(3e38f, 0.5f, 0, 0), info(3e38f, 1, 9, 9), false, true},
        {"two infinite objectives tie: depth decides", info(kInf, 1, 1, 9), info(1, 0, 2, 0), true, false},
        {"a NaN depth loses to a finite one", info(1, 1, kNaN, 0), info(1, 1, 5, 9), false, true},
        {"two NaN costs tie: hit count decides", info(1, 1, 1, kNaN, 1), info(1, 1, 1, kInf, 2), true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_better_hit_info(c.a, c.b), c.a_first) << c.what;
        // The swapped call has its own expectation: a result that merely negated the first call
        // would claim an order for identical infos.
        EXPECT_EQ(is_better_hit_info(c.b, c.a), c.b_first) << c.what << " (reversed)";
    }
}

TEST(PrpHitInfoRanking, ResetEligibilityAndBestIndex) {
    // The record is filled with values that differ from the reset state, so that a field the reset
    // forgets shows up below.
    PRPMinContourHitInfo r = info(5, 0.5f, 2, 3, 7, 4);
    r.kring_src = 3;
    r.frontier_converged = false;
    r.eligible = true;
    r.terminal = true;
    r.sep_dir = float3(1, 2, 3);
    r.normalized_objective = 1.0f;
    // Gives the vector real storage, so that the capacity check below can tell released memory
    // from a mere clear(), which would keep room for 100 records.
    r.hits.resize(100);
    reset_min_contour_hit_info(r, 9);
    EXPECT_EQ(r.contour_idx, 9u);
    EXPECT_EQ(r.combo_idx, 0u);
    EXPECT_EQ(r.sep_dir, float3(0, 0, 0));
    EXPECT_EQ(r.objective, 0.0f);
    EXPECT_EQ(r.hit_count, 0u);
    EXPECT_EQ(r.kring_src, 0xFFFFFFFFu);
    EXPECT_EQ(r.kring_dst, 0xFFFFFFFFu);
    EXPECT_TRUE(r.frontier_converged);
    EXPECT_FALSE(r.eligible || r.terminal);
    // The two derived scores go to infinity rather than zero. Lower is better, so a zero here
    // would make a record that was never evaluated look like the best one.
    EXPECT_EQ(r.normalized_objective, kInf);
    EXPECT_EQ(r.cost_per_covered_anchor, kInf);
    EXPECT_TRUE(r.hits.empty());
    EXPECT_EQ(r.hits.capacity(), 0u);
    EXPECT_FALSE(is_eligible_hit_info(r));

    // Builds an info that passes every eligibility condition. Each row below spoils exactly one
    // field, so a failure points at the condition that was not applied.
    auto usable = [](float objective, float coverage, uint32_t combo) {
        PRPMinContourHitInfo e = info(objective, coverage, 1, 1, 1, combo);
        e.eligible = true;
        e.covered_anchor_count = 1;
        e.boundary_anchor_count = 2;
        e.hits.resize(1);
        return e;
    };
    EXPECT_TRUE(is_eligible_hit_info(usable(1, 0.5f, 0)));
    // A plain function pointer is enough because the lambdas capture nothing: kInf and kNaN are
    // constants at namespace scope.
    struct Broken {
        const char *what;
        void (*change)(PRPMinContourHitInfo &);
    } broken[] = {
        {"not accepted", [](PRPMinContourHitInfo &e) { e.eligible = false; }},
        {"no hits", [](PRPMinContourHitInfo &e) { e.hits.clear(); }},
        {"no covered anchor", [](PRPMinContourHitInfo &e) { e.covered_anchor_count = 0; }},
        {"infinite objective", [](PRPMinContourHitInfo &e) { e.objective = kInf; }},
        {"zero coverage", [](PRPMinContourHitInfo &e) { e.contour_coverage = 0; }},
        {"NaN coverage", [](PRPMinContourHitInfo &e) { e.contour_coverage = kNaN; }},
        {"infinite coverage", [](PRPMinContourHitInfo &e) { e.contour_coverage = kInf; }},
    };
    for (const Broken &b : broken) {
        PRPMinContourHitInfo e = usable(1, 0.5f, 0);
        b.change(e);
        EXPECT_FALSE(is_eligible_hit_info(e)) << b.what;
    }
    // The largest finite float is still accepted as coverage. The condition is finite and above
    // zero, without an upper bound of 1.
    PRPMinContourHitInfo maxed = usable(1, kMax, 0);
    EXPECT_TRUE(is_eligible_hit_info(maxed));

    // Best index: ineligible entries are skipped, equal candidates keep the earliest, a
    // strictly better later one replaces.
    std::vector<PRPMinContourHitInfo> list;
    // 0xFFFFFFFF means that no entry qualifies. It is returned for an empty list as well as for
    // one holding ineligible entries alone, so callers must test for it before indexing.
    EXPECT_EQ(find_best_hit_info_index(list), 0xFFFFFFFFu);
    list.push_back(usable(1, 0, 0));  // not eligible (zero coverage)
    EXPECT_EQ(find_best_hit_info_index(list), 0xFFFFFFFFu);
    list.push_back(usable(4, 1, 1));
    list.push_back(usable(4, 1, 2));
    // Entries 1 and 2 both score 4 / 1 = 4 with equal depth, cost and hit count. The earlier one
    // also has the smaller combo, so the tie-break in the ranking and the scan order agree. The
    // result is a position in the list, which here happens to equal the combo index.
    EXPECT_EQ(find_best_hit_info_index(list), 1u);
    list.push_back(usable(1, 1, 3));
    list.push_back(usable(0.5f, 0.5f, 4));  // normalized 2: worse than entry 3
    EXPECT_EQ(find_best_hit_info_index(list), 3u);
}

// Canonical order against an independent byte image: each field written little-endian.
TEST(PrpHitRecordOrder, CanonicalOrderIsUnsignedByteOrder) {
    // Comparing two of these vectors with < is a lexicographic comparison of unsigned bytes, which
    // gives a reference that shares no code with prp_hit_canonical_less.
    auto image = [](const PRPHitRecord &h) {
        std::vector<uint8_t> bytes;
        // The low byte goes first, so the order is not numeric: 256 becomes 00 01 00 00 and sorts
        // before 1, which becomes 01 00 00 00.
        auto put = [&](uint32_t v) {
            for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(v >> (8 * k)));
        };
        // Floats enter by their bit pattern. The sign sits in the last byte written, so 1.0 (00 00
        // 80 3F) sorts before -1.0 (00 00 80 BF), and no float comparison with its special NaN
        // rules is involved.
        auto putf = [&](float f) {
            uint32_t v;
            std::memcpy(&v, &f, 4);
            put(v);
        };
        // The sequence of fields is part of the order being checked: an earlier field outranks all
        // later ones. Moving a field here without moving it in prp_hit_canonical_less makes the
        // two disagree.
        put(h.hit_type), put(h.slot), put(h.source_side), put(h.source_id), put(h.target_id);
        for (uint32_t v : h.source_verts) put(v);
        for (uint32_t v : h.target_verts) put(v);
        putf(h.weights[0]), putf(h.weights[1]);
        for (float f : h.dir) putf(f);
        putf(h.depth);
        return bytes;
    };
    std::mt19937 rng(3);
    // The default range of the second distribution spans all 32-bit values, so target ids also
    // exercise the high bytes, while small draws just 0, 1 or 2 to produce many ties.
    std::uniform_int_distribution<uint32_t> small(0, 2), any;
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<PRPHitRecord> hits(400);
    for (PRPHitRecord &h : hits) {
        // Few distinct values in the leading fields, so that later fields decide often.
        h.hit_type = small(rng);
        h.slot = small(rng);
        h.source_id = small(rng) == 0 ? 256 : small(rng);  // 256 vs 1: the low byte is not first in order
        h.target_id = any(rng);
        h.source_verts[0] = small(rng);
        h.depth = u(rng);
        h.weights[0] = u(rng);
    }
    // Each hit is compared with its successor and with its mirror from the end of the list. The
    // mirror of i is 399 - i, and as 399 is odd the two are never the same record.
    for (size_t i = 0; i + 1 < hits.size(); ++i)
        for (size_t j : {i + 1, hits.size() - 1 - i}) {
            const std::vector<uint8_t> a = image(hits[i]), b = image(hits[j]);
            EXPECT_EQ(prp_hit_canonical_less(hits[i], hits[j]), a < b);
            EXPECT_EQ(prp_hit_canonical_less(hits[j], hits[i]), b < a);
        }
    // A record must not sort before itself. std::sort and similar algorithms require such a strict
    // order.
    PRPHitRecord x;
    EXPECT_FALSE(prp_hit_canonical_less(x, x));
}

// A vertex side carries the single weight 1, an edge side splits into w and 1 - w, and a face side
// into w0, w1 and 1 - w0 - w1. With 0.2 and 0.7 the face weights are 0.2, 0.7 and 0.1, and the
// edge weights are 0.2 and 0.8 on the source, 0.7 and 0.3 on the target.
TEST(PrpHitRecordOrder, VertexWeightsSumToOnePerSide) {
    PRPHitRecord h;
    h.weights[0] = 0.2f;
    h.weights[1] = 0.7f;
    for (uint32_t type : {0u, 1u, 2u}) {
        h.hit_type = type;
        float s = 0, t = 0;
        for (uint32_t k = 0; k < prp_hit_source_vertex_count(type); ++k) s += prp_hit_source_weight(h, k);
        for (uint32_t k = 0; k < prp_hit_target_vertex_count(type); ++k) t += prp_hit_target_weight(h, k);
        EXPECT_FLOAT_EQ(s, 1.0f) << type;
        EXPECT_FLOAT_EQ(t, 1.0f) << type;
    }
    // An unknown type has zero vertices on both sides, so loops over a hit's vertices do nothing
    // for it and read no entries.
    EXPECT_EQ(prp_hit_source_vertex_count(7), 0u);
    EXPECT_EQ(prp_hit_target_vertex_count(7), 0u);
}

// ---------------------------------------------------------------------------------------
// Hit-list evaluation

PRPHitRecord make_hit(uint32_t type, uint32_t source_id, std::vector<uint32_t> src, std::vector<uint32_t> tgt,
                      float depth, float w0 = 0.25f, float w1 = 0.5f) {
    // Vertex entries beyond the given lists keep the record's defaults, and target_id and slot are
    // not set. The lists must not be longer than the record's arrays. The default weights 0.25 and
    // 0.5 leave 0.25 for the third vertex of a face, and the direction has unit length.
    PRPHitRecord h;
    h.hit_type = type;
    h.source_id = source_id;
    for (size_t k = 0; k < src.size(); ++k) h.source_verts[k] = src[k];
    for (size_t k = 0; k < tgt.size(); ++k) h.target_verts[k] = tgt[k];
    h.weights[0] = w0;
    h.weights[1] = w1;
    h.dir[0] = 0.6f, h.dir[1] = 0.0f, h.dir[2] = 0.8f;
    h.depth = depth;
    return h;
}

// Random areas, normals, masses and hits over a small mesh; the sums against a double
// reference, and the same bits whatever the number of workers.
TEST(PrpHitEvaluation, ParallelSumsMatchReference) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), s(-1.0f, 1.0f);
    const uint32_t V = 40, E = 60, F = 30;
    std::vector<float> va(V), ea(E), fa(F), mass(V);
    std::vector<float3> vn(V), en(E), fn(F);
    for (float &a : va) a = u(rng);
    for (float &a : ea) a = u(rng);
    for (float &a : fa) a = u(rng);
    for (float &m : mass) m = 0.1f + u(rng);
    mass[3] = 0.0f;    // counts as 1e-8: its hits cost next to nothing
    mass[4] = 2e9f;    // a VF hit from and onto heavy vertices only: inverse mass below 1e-8
    // The components are random and not normalised, so the reference has to use the same plain dot
    // product and must not assume unit normals.
    for (auto *ns : {&vn, &en, &fn})
        for (float3 &n : *ns) n = float3(s(rng), s(rng), s(rng));
    // Type 3 is none of the three known kinds. It is drawn on purpose, because such a hit adds no
    // area or volume but still has a cost.
    std::uniform_int_distribution<uint32_t> vid(0, V - 1), type(0, 3);
    std::vector<PRPHitRecord> hits;
    for (int i = 0; i < 700; ++i) {
        const uint32_t t = type(rng);
        // The id must fit the table its type selects: vertices for type 0, edges for type 1, faces
        // for type 2. Type 3 also gets a face-sized id although no table is read for it.
        const uint32_t id = t == 0 ? vid(rng) : t == 1 ? vid(rng) % E : vid(rng) % F;
        // Both weights stay at or below 0.5, so the third barycentric weight 1 - w0 - w1 is not
        // negative. The order in which arguments draw from the generator is unspecified in C++, so
        // values can differ between compilers. The reference is computed from the same records and
        // does not depend on them.
        PRPHitRecord h = make_hit(t, id, {vid(rng), vid(rng), vid(rng)}, {vid(rng), vid(rng), vid(rng)},
                                  i == 350 ? std::numeric_limits<float>::quiet_NaN() : 0.2f * u(rng),
                                  0.5f * u(rng), 0.5f * u(rng));
        h.dir[0] = s(rng), h.dir[1] = s(rng), h.dir[2] = s(rng);
        hits.push_back(h);
    }
    // All four vertices are number 4 with mass 2e9, which gives an inverse mass of (1 + 0.0625 +
    // 0.25 + 0.0625) / 2e9, about 6.9e-10. That is below the 1e-8 limit, so the hit adds no cost,
    // yet its area, volume and depth still count. The edge hit after it falls under the limit in
    // the same way.
    hits.push_back(make_hit(0, 4, {4}, {4, 4, 4}, 0.1f));
    hits.push_back(make_hit(1, 5, {4, 4}, {4, 4}, 0.9f));  // the deepest hit

    const PRPHitRecord nan_hit = hits[350];
    // The NaN hit is taken out for the reference, since a single NaN would turn the double sums
    // into NaN. Index 350 still points at it because the two extra hits were appended behind it.
    std::vector<PRPHitRecord> finite = hits;
    finite.erase(finite.begin() + 350);
    double volume = 0, area = 0, cost = 0;
    bool saw_heavy = false;
    for (const PRPHitRecord &h : finite) {
        // The hit type picks the area and normal table of the source element. A null table marks
        // the unknown type, which keeps the inverse mass of 1 set below and so costs (depth +
        // 0.003) squared.
        const std::vector<float> *a = h.hit_type == 0 ? &va : h.hit_type == 1 ? &ea : h.hit_type == 2 ? &fa : nullptr;
        const std::vector<float3> *n = h.hit_type == 0 ? &vn : h.hit_type == 1 ? &en : &fn;
        double inv = 1.0;
        if (a) {
            const double A = (*a)[h.source_id];
            const float3 nn = (*n)[h.source_id];
            area += A;
            // Volume is area times depth times the absolute cosine-like product of normal and
            // direction. Without the absolute value, surfaces facing opposite ways would cancel.
            volume += A * std::fabs(double(nn.x) * h.dir[0] + double(nn.y) * h.dir[1] + double(nn.z) * h.dir[2]) *
                      double(h.depth);
            inv = 0.0;
            // Each vertex adds its squared weight over its mass. The floor of 1e-8 keeps a zero
            // mass from dividing by zero: with weight 1 it contributes 1e8, which makes the cost
            // of that hit close to nothing.
            auto term = [&](uint32_t v, double w) { inv += w * w / std::max(1e-8, double(mass[v])); };
            const double w0 = h.weights[0], w1 = h.weights[1];
            if (h.hit_type == 0) term(h.source_verts[0], 1), term(h.target_verts[0], w0), term(h.target_verts[1], w1),
                term(h.target_verts[2], 1 - w0 - w1);
            if (h.hit_type == 1) term(h.source_verts[0], w0), term(h.source_verts[1], 1 - w0),
                term(h.target_verts[0], w1), term(h.target_verts[1], 1 - w1);
            if (h.hit_type == 2) term(h.source_verts[0], w0), term(h.source_verts[1], w1),
                term(h.source_verts[2], 1 - w0 - w1), term(h.target_verts[0], 1);
        }
        // Below this limit the cost is left out instead of divided by a value near zero, so one
        // practically immovable hit cannot swamp the sum.
        if (inv <= 1e-8) saw_heavy = true;
        else cost += (double(h.depth) + 0.003) * (double(h.depth) + 0.003) / inv;
    }
    // Guards the data rather than the evaluation: if the heavy hits no longer reach the skipped
    // branch, the comparison below would pass without covering it.
    ASSERT_TRUE(saw_heavy);
    const double fvolume = volume;
    TaskScheduler one(1), many(4);
    HitListEvaluation r1, r4;
    one.bind();
    // Taken with the one-worker scheduler bound. It is unbound before the four-worker one is bound
    // for the second run, so the two never overlap.
    r1 = evaluate_contour_hit_list_parallel(finite, fa, ea, va, mass, fn, en, vn);
    one.unbind();
    many.bind();
    r4 = evaluate_contour_hit_list_parallel(finite, fa, ea, va, mass, fn, en, vn);
    const HitListEvaluation with_nan = evaluate_contour_hit_list_parallel(hits, fa, ea, va, mass, fn, en, vn);
    many.unbind();
    // Float addition is not associative, so equal bits require that neither the split of the hits
    // nor the order in which partial sums are joined depends on the number of workers. A tolerance
    // here would hide such a dependence.
    EXPECT_EQ(std::memcmp(&r1, &r4, sizeof(HitListEvaluation)), 0);
    EXPECT_NEAR(r4.volume, fvolume, 1e-4 * fvolume);
    EXPECT_NEAR(r4.area, area, 1e-4 * area);
    EXPECT_NEAR(r4.cost, cost, 1e-4 * cost);
    EXPECT_FLOAT_EQ(r4.depth, 0.9f);
    // The objective uses the total area and the largest depth squared, not a sum per hit. The
    // deepest hit has depth 0.9, hence area * 0.81.
    EXPECT_FLOAT_EQ(r4.objective, float(area * 0.9 * 0.9));
    // A NaN depth leaves the maximum alone; its area still counts.
    EXPECT_FLOAT_EQ(with_nan.depth, 0.9f);
    // The type of hit 350 is random, so its area is looked up through the same table choice as
    // above, with 0 for the unknown type. Only depth and area are compared for this list.
    const float nan_area = nan_hit.hit_type == 0   ? va[nan_hit.source_id]
                           : nan_hit.hit_type == 1 ? ea[nan_hit.source_id]
                           : nan_hit.hit_type == 2 ? fa[nan_hit.source_id]
                                                   : 0.0f;
    EXPECT_NEAR(with_nan.area, area + nan_area, 1e-4 * area);

    const HitListEvaluation none = evaluate_contour_hit_list_parallel({}, fa, ea, va, mass, fn, en, vn);
    // The five scores are added up so that one comparison covers them; a NaN in any of them, for
    // instance from a division by an empty total, would fail it as well.
    EXPECT_EQ(none.volume + none.depth + none.area + none.objective + none.cost, 0.0f);
}

// Ten vertices; EF pairs:
//   0: edge (0, 1) on side 0, face (5, 6, 7) on side 1
//   1: edge (5, 6) on side 1, face (0, 2, 3) on side 0
//   2: edge (2, 3) on side 0, face (8, 9, 7) on side 1, vertex entries with the top bit set
struct AnchorScene {
    MeshData<std::vector> mesh;
    UntanglingData<std::vector> untangling;
    CollisionData<std::vector> collision;
    PrpStandardContourRuntime runtime;
    std::vector<float> va, ea, fa;
    std::vector<float3> vn, en, fn;
    AnchorScene() {
        mesh.num_verts = 10;
        mesh.sa_vert_mass.assign(10, 1.0f);
        // The first two indices form the edge, the last three the face, and side tells which side
        // the edge lies on; the face belongs to the other one. Both lists are appended together
        // because entry i of one describes entry i of the other.
        auto pair = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t side) {
            CollisionPair::EfPair p{};
            const uint32_t idx[5] = {a, b, c, d, e};
            std::copy(idx, idx + 5, p.indices);
            collision.narrow_phase_list_ef.push_back(p);
            untangling.ef_pair_mesh_index.push_back(side);
        };
        // A flag in the highest bit that must be masked off before the index is used. Unmasked, 2
        // would read as 0x80000002, far beyond the ten vertices, and pair 2 could never be
        // covered.
        const uint32_t top = 0x80000000u;
        pair(0, 1, 5, 6, 7, 0);
        pair(5, 6, 0, 2, 3, 1);
        pair(2 | top, 3 | top, 8 | top, 9 | top, 7 | top, 0);
        runtime.ef_pairs = {0, 1, 2};
        // Vertices, edges and faces get different areas and perpendicular normals, so a score
        // computed from the wrong table comes out visibly different.
        va.assign(10, 0.5f), ea.assign(20, 0.25f), fa.assign(20, 2.0f);
        vn.assign(10, float3(0, 0, 1)), en.assign(20, float3(1, 0, 0)), fn.assign(20, float3(0, 1, 0));
    }
    PRPMinContourHitInfo evaluate(const std::vector<PRPHitRecord> &hits, uint32_t k_src = 0xFFFFFFFFu,
                                  uint32_t k_dst = 0xFFFFFFFFu) {
        // The combo index and the eligible flag are set beforehand so that callers can see them
        // survive the evaluation. With the default ring sizes of 0xFFFFFFFF no finite hop distance
        // reaches the limit.
        PRPMinContourHitInfo info;
        info.combo_idx = 5;
        info.eligible = true;
        info.kring_src = k_src;
        info.kring_dst = k_dst;
        evaluate_contour_hit_list(info, runtime, hits, untangling, collision, mesh, fa, ea, va, fn, en, vn);
        return info;
    }
};

TEST(PrpHitEvaluation, AnchorCoverage) {
    // A pair is covered when at least one vertex of its edge is marked on the edge's side and at
    // least one of its face on the other side. For VF 0 -> (5 8 9), pair 0 finds edge vertex 0 and
    // face vertex 5, and pair 1 finds edge vertex 5 and face vertex 0. Marks are pooled over the
    // list, so an edge vertex from one hit and a face vertex from another cover a pair together.
    struct Case {
        const char *what;
        std::vector<PRPHitRecord> hits;
        uint32_t covered;
    } cases[] = {
        {"no hits", {}, 0},
        {"VF 0 -> (5 8 9) covers pairs 0 and 1", {make_hit(0, 0, {0}, {5, 8, 9}, 0.1f)}, 2},
        {"marks on the wrong sides", {make_hit(0, 5, {5}, {0, 1, 2}, 0.1f)}, 0},
        {"edge side only", {make_hit(0, 1, {1}, {4, 8, 9}, 0.1f)}, 0},
        {"EE (2 3) -> (9 4): top bits cleared", {make_hit(1, 0, {2, 3}, {9, 4}, 0.1f)}, 1},
        {"FV (0 2 4) -> 6", {make_hit(2, 0, {0, 2, 4}, {6}, 0.1f)}, 2},
        {"split over two hits", {make_hit(0, 1, {1}, {4, 4, 4}, 0.1f), make_hit(0, 4, {4}, {7, 4, 4}, 0.1f)}, 1},
        {"unknown type marks nothing", {make_hit(3, 0, {0, 1, 2}, {5, 6, 7}, 0.1f)}, 0},
    };
    AnchorScene scene;
    for (const Case &c : cases) {
        const PRPMinContourHitInfo r = scene.evaluate(c.hits);
        EXPECT_EQ(r.covered_anchor_count, c.covered) << c.what;
        EXPECT_EQ(r.boundary_anchor_count, 3u) << c.what;
        EXPECT_FLOAT_EQ(r.contour_coverage, float(c.covered) / 3.0f) << c.what;
        EXPECT_EQ(r.hit_count, c.hits.size()) << c.what;
        // With two of three pairs covered the coverage is 2/3 and the objective is divided by 4/9.
        // With none covered both quotients are infinite by rule, not by division, since an empty
        // hit list would otherwise give 0 / 0.
        if (c.covered > 0) {
            EXPECT_FLOAT_EQ(r.cost_per_covered_anchor, r.cost / float(c.covered)) << c.what;
            EXPECT_FLOAT_EQ(r.normalized_objective, r.objective / (r.contour_coverage * r.contour_coverage));
        } else {
            EXPECT_EQ(r.cost_per_covered_anchor, kInf) << c.what;
            EXPECT_EQ(r.normalized_objective, kInf) << c.what;
        }
        // Fields the evaluation does not own stay as given.
        EXPECT_EQ(r.combo_idx, 5u);
        EXPECT_TRUE(r.eligible);
    }

    // Marking skips ids beyond the vertex count and the unused entries.
    std::vector<uint8_t> marks[2] = {std::vector<uint8_t>(10, 0), std::vector<uint8_t>(10, 0)};
    // Vertex 0 is marked on side 0 and vertex 5 on side 1. Index 10 is the first one past the
    // ten-byte arrays, so without the bound check it would write outside them.
    mark_hit_vertices(make_hit(0, 0, {0}, {5, 10, 0xFFFFFFFFu}, 0.1f), marks);
    EXPECT_EQ(count_covered_anchors(scene.runtime.ef_pairs, marks, scene.untangling, scene.collision), 2u);
    EXPECT_EQ(std::count(marks[0].begin(), marks[0].end(), 1) + std::count(marks[1].begin(), marks[1].end(), 1), 2);

    // Scores of the FV hit: face area 2, normal (0, 1, 0) against dir (0.6, 0, 0.8).
    const PRPMinContourHitInfo fv = scene.evaluate({make_hit(2, 0, {0, 2, 4}, {6}, 0.5f)});
    EXPECT_FLOAT_EQ(fv.area, 2.0f);
    EXPECT_FLOAT_EQ(fv.depth, 0.5f);
    EXPECT_FLOAT_EQ(fv.objective, 0.5f);
    EXPECT_FLOAT_EQ(fv.volume, 0.0f);
    // The face weights 0.25, 0.5 and 0.25 and the single target vertex with weight 1 give 1.375 at
    // unit masses. The cost is the squared depth plus 0.003 over that: 0.253009 / 1.375, about
    // 0.184.
    const float inv = 0.25f * 0.25f + 0.5f * 0.5f + 0.25f * 0.25f + 1.0f;
    EXPECT_FLOAT_EQ(fv.cost, 0.503f * 0.503f / inv);

    // A contour without EF pairs: no coverage, and the objective cannot be normalized.
    scene.runtime.ef_pairs.clear();
    const PRPMinContourHitInfo none = scene.evaluate({make_hit(0, 0, {0}, {5, 8, 9}, 0.1f)});
    EXPECT_EQ(none.boundary_anchor_count, 0u);
    EXPECT_EQ(none.covered_anchor_count, 0u);
    EXPECT_EQ(none.contour_coverage, 0.0f);
    EXPECT_EQ(none.normalized_objective, kInf);
    EXPECT_EQ(none.cost_per_covered_anchor, kInf);
}

// Hop distances: dense on side 0 for vertices 0..5, beyond that the sparse ring; side 1
// sparse only. Unknown distances do not raise the maxima.
TEST(PrpHitEvaluation, FrontierHops) {
    AnchorScene scene;
    PrpStandardContourRuntime &r = scene.runtime;
    // The position in the dense table is the vertex id, and 0xFFFFFFFF marks vertex 3 as unknown.
    // Taken as a number it would become the maximum of every hit that touches the vertex.
    r.hop_distance[0] = {0, 1, 2, 0xFFFFFFFFu, 4, 1};
    // Each sparse entry is a vertex id followed by its hop distance, listed in ascending vertex
    // order. Side 1 has no dense table, so a vertex absent here, such as 0, counts as unknown.
    r.sparse_hops[0] = {uint2(7, 6), uint2(9, 3)};
    r.sparse_hops[1] = {uint2(2, 1), uint2(5, 2), uint2(8, 7)};
    // For VF 4 -> (5 2 0) the source reads 4 from the dense table, and the targets read 2, 1 and
    // unknown, giving (4, 2). For FV (7 9 6) -> 8 the sources lie past the six dense entries and
    // read 6, 3 and unknown, giving (6, 7).
    struct Case {
        const char *what;
        std::vector<PRPHitRecord> hits;
        uint32_t src, dst;
    } cases[] = {
        {"no hits", {}, 0, 0},
        {"VF from the dense table", {make_hit(0, 4, {4}, {5, 2, 0}, 0.1f)}, 4, 2},
        {"unknown everywhere", {make_hit(0, 3, {3}, {0, 1, 3}, 0.1f)}, 0, 0},
        {"sparse beyond the dense table", {make_hit(2, 0, {7, 9, 6}, {8}, 0.1f)}, 6, 7},
        {"EE: two of each", {make_hit(1, 0, {1, 2}, {2, 9}, 0.1f)}, 2, 1},
        {"maxima over hits", {make_hit(0, 1, {1}, {2, 4, 4}, 0.1f), make_hit(1, 0, {4, 0}, {5, 0}, 0.1f)}, 4, 2},
    };
    for (const Case &c : cases) {
        const uint2 m = compute_standard_hit_max_frontier_hop(r, c.hits);
        EXPECT_EQ(m.x, c.src) << c.what;
        EXPECT_EQ(m.y, c.dst) << c.what;
    }
    // Converged only while both maxima stay below their ring sizes.
    const std::vector<PRPHitRecord> hits = {make_hit(0, 4, {4}, {5, 2, 0}, 0.1f)};  // maxima (4, 2)
    // The comparison is strict: with maxima (4, 2) the rings (5, 3) converge, but (4, 3) and (5,
    // 2) each fail on the side where the hit has reached the ring size.
    struct Ring {
        uint32_t k_src, k_dst;
        bool converged;
    } rings[] = {{0xFFFFFFFFu, 0xFFFFFFFFu, true}, {5, 3, true}, {4, 3, false}, {5, 2, false}, {0, 0, false}};
    for (const Ring &k : rings) {
        const PRPMinContourHitInfo info = scene.evaluate(hits, k.k_src, k.k_dst);
        EXPECT_EQ(info.max_frontier_hop_src, 4u);
        EXPECT_EQ(info.max_frontier_hop_dst, 2u);
        EXPECT_EQ(info.frontier_converged, k.converged) << k.k_src << " " << k.k_dst;
    }
}

// ---------------------------------------------------------------------------------------
// Hit adjacency

// Two 3 x 3 vertex grids: object 0 (vertices 0-8, faces 0-7) at z = 0 and object 1
// (vertices 9-17, faces 8-15) at z = 1. Vertex (i, j) of a grid is base + 3j + i; cell
// (i, j) holds faces (v00, v10, v11) and (v00, v11, v01). Face 0 = (0 1 4), face 8 =
// (9 10 13), face 9 = (9 13 12).
struct TwoGrids {
    MeshData<std::vector> mesh;
    std::vector<float3> face_normals, edge_normals;
    PrpHitBuckets buckets;
    // The order of the steps matters: edges are derived from the finished face list, the element
    // counts from both, and then the topology and the buckets are built from the mesh with its
    // counts set.
    TwoGrids() {
        mesh.num_meshes = 2;
        mesh.num_verts = 18;
        mesh.vert_prefix = {0, 9, 18};
        for (uint32_t g = 0; g < 2; ++g) {
            const uint32_t base = 9 * g;
            for (uint32_t j = 0; j < 2; ++j)
                for (uint32_t i = 0; i < 2; ++i) {
                    const uint32_t v00 = base + 3 * j + i, v10 = v00 + 1, v01 = v00 + 3, v11 = v00 + 4;
                    mesh.sa_faces.push_back(uint3(v00, v10, v11));
                    mesh.sa_faces.push_back(uint3(v00, v11, v01));
                }
        }
        // Ordering each pair as (smaller, larger) lets the set merge an edge shared by two faces
        // into one entry. The sorted set also makes edge numbers the same in every instance, which
        // lets an id from one TwoGrids be used in another.
        std::set<std::pair<uint32_t, uint32_t>> edges;
        for (const uint3 &f : mesh.sa_faces)
            for (int k = 0; k < 3; ++k) edges.insert(std::minmax(f[k], f[(k + 1) % 3]));
        for (auto [a, b] : edges) mesh.sa_edges.push_back(uint2(a, b));
        mesh.num_faces = uint32_t(mesh.sa_faces.size());
        mesh.num_edges = uint32_t(mesh.sa_edges.size());
        Initializer::init_mesh_topology(mesh);
        for (const uint3 &f : mesh.sa_faces) mesh.sa_face_mesh_id.push_back(f.x < 9 ? 0 : 1);
        for (uint32_t v = 0; v < 18; ++v) mesh.sa_vert_mesh_id.push_back(v < 9 ? 0 : 1);
        mesh.sa_vert_mesh_type.assign(18, 2u);  // rigid
        face_normals.assign(mesh.num_faces, float3(0, 0, 1));
        edge_normals.assign(mesh.num_edges, float3(0, 0, 1));
        buckets.resize_for(mesh);
    }
    // Accepts the two vertices in either order, since edges are stored with the smaller one first.
    // An unknown pair records a test failure before returning 0, because 0 is a valid edge and
    // would otherwise go unnoticed.
    uint32_t edge(uint32_t a, uint32_t b) const {
        for (uint32_t e = 0; e < mesh.num_edges; ++e)
            if (mesh.sa_edges[e] == uint2(std::min(a, b), std::max(a, b))) return e;
        ADD_FAILURE() << "no edge " << a << " " << b;
        return 0;
    }
    // One slot per entry of counts.
    std::vector<std::vector<uint32_t>> adjacency(const std::vector<PRPHitRecord> &hits,
                                                 std::vector<uint32_t> counts = {}) {
        // Without counts all hits share one slot.
        if (counts.empty()) counts = {uint32_t(hits.size())};
        std::vector<uint32_t> offsets;
        uint32_t o = 0;
        // Offsets are the running sum of the counts before each slot: counts {1, 2} give offsets
        // {0, 1}. The hits must therefore be packed slot after slot.
        for (uint32_t c : counts) offsets.push_back(o), o += c;
        std::vector<uint32_t> contour(hits.size(), 0);
        std::vector<std::vector<uint32_t>> adj;
        build_hit_adjacency(hits, offsets, counts, contour, mesh, face_normals, edge_normals, buckets, adj);
        // The buckets are scratch space kept across calls. Each list has to be empty again
        // afterwards, or hits of one build would turn up as candidates in the next.
        for (auto *t : {&buckets.vertex_hit_buckets, &buckets.edge_hit_buckets, &buckets.face_hit_buckets,
                        &buckets.fv_target_vertex_buckets})
            for (const auto &list : *t) EXPECT_TRUE(list.empty());
        return adj;
    }
};

bool contains_id(const std::vector<uint32_t> &list, uint32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Leaves out the vertex entries and the weights: the adjacency cases are expressed through type,
// source id, target id, direction and depth. The direction is +z, along the default normals of
// TwoGrids.
PRPHitRecord adj_hit(uint32_t type, uint32_t source, uint32_t target, float depth = 0.1f) {
    PRPHitRecord h;
    h.hit_type = type;
    h.source_id = source;
    h.target_id = target;
    h.dir[2] = 1.0f;
    h.depth = depth;
    return h;
}

// Adjacency has to hold both ways, so a one-sided link is reported here even when the caller
// expects no link at all.
bool linked(const std::vector<std::vector<uint32_t>> &adj, uint32_t a, uint32_t b) {
    const bool ab = contains_id(adj[a], b), ba = contains_id(adj[b], a);
    EXPECT_EQ(ab, ba) << "asymmetric link " << a << " " << b;
    return ab;
}

class PrpHitAdjacency : public tolv::testing::SceneParamsTest {};

// Each row is one rule and its mirror: the pair is packed in both orders and must be
// linked (both ways) exactly when the rule holds.
TEST_F(PrpHitAdjacency, CandidateRulesAndMirrors) {
    // Switched off so that a link in this table can come from the candidate rules alone.
    params->PRP_solid_interior_adjacency = false;
    TwoGrids m;
    const uint32_t VF = 0, EE = 1, FV = 2;
    const uint32_t e01 = m.edge(0, 1), e14 = m.edge(1, 4), e12 = m.edge(1, 2);
    const uint32_t t9_10 = m.edge(9, 10), t10_13 = m.edge(10, 13), t11_14 = m.edge(11, 14), t10_11 = m.edge(10, 11);
    // Two hits link when one side is shared and the other adjacent, or when their elements contain
    // one another. VF 0 -> 8 and FV 0 -> 10 link because vertex 0 is on face 0 and vertex 10 on
    // face 8 = (9 10 13). Edges count as adjacent when they lie on a common face: (0, 1) and (1,
    // 4) both belong to face 0, while (0, 1) and (1, 2) share a vertex but no face and stay
    // unlinked.
    struct Case {
        const char *rule;
        PRPHitRecord a, b;
        bool link;
    } cases[] = {
        {"VF a: neighbouring sources, same face", adj_hit(VF, 0, 8), adj_hit(VF, 1, 8), true},
        {"VF a: neighbouring sources, adjacent faces", adj_hit(VF, 0, 8), adj_hit(VF, 1, 9), false},
        {"VF a: distant sources", adj_hit(VF, 0, 8), adj_hit(VF, 2, 8), false},
        {"VF: one source, two faces", adj_hit(VF, 0, 8), adj_hit(VF, 0, 9), false},
        {"VF b / FV a", adj_hit(VF, 0, 8), adj_hit(FV, 0, 10), true},
        {"VF b / FV a: vertex not on the face", adj_hit(VF, 0, 8), adj_hit(FV, 0, 11), false},
        {"VF b / FV a: face not at the vertex", adj_hit(VF, 0, 8), adj_hit(FV, 2, 10), false},
        {"VF c / EE a", adj_hit(VF, 0, 8), adj_hit(EE, e01, t9_10), true},
        {"VF c / EE a: edge not on the face", adj_hit(VF, 0, 8), adj_hit(EE, e01, t10_11), false},
        {"VF c / EE a: edge not at the vertex", adj_hit(VF, 0, 8), adj_hit(EE, e12, t9_10), false},
        {"FV b: same face, adjacent vertices", adj_hit(FV, 0, 9), adj_hit(FV, 0, 10), true},
        {"FV b: same face, distant vertices", adj_hit(FV, 0, 9), adj_hit(FV, 0, 11), false},
        {"FV b: other face", adj_hit(FV, 0, 9), adj_hit(FV, 1, 10), false},
        {"FV c / EE b", adj_hit(FV, 0, 9), adj_hit(EE, e01, t9_10), true},
        {"FV c / EE b: vertex off the edge", adj_hit(FV, 0, 11), adj_hit(EE, e01, t9_10), false},
        {"EE c: same edge, adjacent targets", adj_hit(EE, e01, t9_10), adj_hit(EE, e01, t10_13), true},
        {"EE c: same edge, distant targets", adj_hit(EE, e01, t9_10), adj_hit(EE, e01, t11_14), false},
        {"EE d: adjacent edges, same target", adj_hit(EE, e01, t9_10), adj_hit(EE, e14, t9_10), true},
        {"EE d: edges of no common face", adj_hit(EE, e01, t9_10), adj_hit(EE, e12, t9_10), false},
        {"unknown type", adj_hit(3, 0, 8), adj_hit(VF, 1, 8), false},
    };
    for (const Case &c : cases) {
        const auto ab = m.adjacency({c.a, c.b});
        EXPECT_EQ(linked(ab, 0, 1), c.link) << c.rule;
        // Swapping the packing order exercises the mirrored rule, in which the other hit type
        // starts the search, and must give the same answer.
        const auto ba = m.adjacency({c.b, c.a});
        EXPECT_EQ(linked(ba, 0, 1), c.link) << c.rule << " (mirrored)";
    }

    // Hits of different slots are never linked, however they relate; a lone hit has none.
    const auto split = m.adjacency({adj_hit(VF, 0, 8), adj_hit(VF, 1, 8), adj_hit(VF, 1, 8)}, {1, 2});
    EXPECT_TRUE(split[0].empty());
    EXPECT_TRUE(split[1].empty() && split[2].empty());  // the same source vertex: no link
    EXPECT_TRUE(m.adjacency({adj_hit(VF, 0, 8)})[0].empty());

    // A fan of hits gives each its full list, every entry within the slot.
    const auto fan = m.adjacency({adj_hit(VF, 0, 8), adj_hit(VF, 1, 8), adj_hit(VF, 3, 8), adj_hit(FV, 0, 13)});
    // Vertices 1 and 3 are neighbours of vertex 0 and hit the same face. The FV hit links as well,
    // because vertex 0 is on its face 0 and its vertex 13 is on face 8. The whole list is
    // compared, so duplicates or a different order would fail too.
    EXPECT_EQ(fan[0], (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(fan[3], (std::vector<uint32_t>{0, 1}));  // face 0 = (0 1 4): sources 0 and 1
}

TEST_F(PrpHitAdjacency, SolidInteriorLinks) {
    const uint32_t VF = 0, EE = 1, FV = 2;
    // These pairs share their source but hit two elements without a common face or edge link, so
    // none of the candidate rules applies and a link can come from the solid interior rule alone.
    struct Case {
        const char *what;
        std::vector<PRPHitRecord> hits;
        void (*setup)(TwoGrids &, SceneParams &);
        bool link;
    };
    // Enter through face 8 (normal against the ray), leave through face 14 (along it).
    auto through = [](TwoGrids &m, SceneParams &) {
        m.face_normals[8] = float3(0, 0, -1);
        m.face_normals[14] = float3(0, 0, 1);
    };
    // Used just to look up edge ids for the table. Every case builds its own TwoGrids in the same
    // way, so the ids stay valid there.
    TwoGrids probe;
    const uint32_t src = probe.edge(0, 1), in_e = probe.edge(9, 10), out_e = probe.edge(16, 17);
    // A link needs two hits consecutive in depth on one object, the first entering and the second
    // leaving it, a gap above 1e-5, and a mesh that is not cloth unless all meshes are allowed.
    // Limits are strict: an entry product of -1e-4 fails and -2e-4 passes. Face 14 already points
    // along the ray by default, so some setups turn face 8 alone. For FV hits the sign is
    // reversed, so face 14 must come first.
    const Case cases[] = {
        {"through a rigid object", {adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f)}, through, true},
        {"listed deepest first", {adj_hit(VF, 0, 14, 0.3f), adj_hit(VF, 0, 8, 0.1f)}, through, true},
        {"option off",
         {adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f)},
         [](TwoGrids &m, SceneParams &p) {
             m.face_normals[8] = float3(0, 0, -1);
             p.PRP_solid_interior_adjacency = false;
         },
         false},
        {"cloth object",
         {adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f)},
         [](TwoGrids &m, SceneParams &) {
             m.face_normals[8] = float3(0, 0, -1);
             m.mesh.sa_vert_mesh_type.assign(18, 0u);
         },
         false},
        {"cloth object, all meshes",
         {adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f)},
         [](TwoGrids &m, SceneParams &p) {
             m.face_normals[8] = float3(0, 0, -1);
             m.mesh.sa_vert_mesh_type.assign(18, 0u);
             p.PRP_solid_interior_adjacency_all_meshes = true;
         },
         true},
        {"faces of two objects", {adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 3, 0.3f)}, through, false},
        {"leaving first", {adj_hit(VF, 0, 14, 0.1f), adj_hit(VF, 0, 8, 0.3f)}, through, false},
        {"depths 1e-5 apart (the threshold)", {adj_hit(VF, 0, 8, 0.0f), adj_hit(VF, 0, 14, 1e-5f)}, through, false},
        {"depths 2e-5 apart", {adj_hit(VF, 0, 8, 0.0f), adj_hit(VF, 0, 14, 2e-5f)}, through, true},
        {"entry normal product at the threshold",
         {adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f)},
         [](TwoGrids &m, SceneParams &) { m.face_normals[8] = float3(0, 0, -1e-4f); },
         false},
        {"entry normal product beyond the threshold",
         {adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f)},
         [](TwoGrids &m, SceneParams &) { m.face_normals[8] = float3(0, 0, -2e-4f); },
         true},
        {"FV: the ray runs against dir", {adj_hit(FV, 14, 0, 0.1f), adj_hit(FV, 8, 0, 0.3f)}, through, true},
        {"FV: the other way round", {adj_hit(FV, 8, 0, 0.1f), adj_hit(FV, 14, 0, 0.3f)}, through, false},
        {"EE through edge normals",
         {adj_hit(EE, src, in_e, 0.1f), adj_hit(EE, src, out_e, 0.3f)},
         [](TwoGrids &m, SceneParams &) { m.edge_normals[m.edge(9, 10)] = float3(0, 0, -1); },
         true},
        {"EE, cloth", {adj_hit(EE, src, in_e, 0.1f), adj_hit(EE, src, out_e, 0.3f)},
         [](TwoGrids &m, SceneParams &) {
             m.edge_normals[m.edge(9, 10)] = float3(0, 0, -1);
             m.mesh.sa_vert_mesh_type.assign(18, 0u);
         },
         false},
    };
    for (const Case &c : cases) {
        // Mesh and parameters start fresh for every row, because a setup may change normals, mesh
        // types or options that would otherwise leak into the next one.
        TwoGrids m;
        *params = SceneParams{};
        c.setup(m, *params);
        EXPECT_EQ(linked(m.adjacency(c.hits), 0, 1), c.link) << c.what;
    }

    // Only consecutive hits by depth are linked: the first and third never directly.
    TwoGrids m;
    *params = SceneParams{};
    through(m, *params);
    // Face 15 becomes a second entry at depth 0.5. The ray is inside the object between 0.1 and
    // 0.3, which links hits 0 and 1, and outside it between 0.3 and 0.5, so hit 2 gets no link.
    m.face_normals[15] = float3(0, 0, -1);
    const auto three = m.adjacency({adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f), adj_hit(VF, 0, 15, 0.5f)});
    EXPECT_EQ(three[0], (std::vector<uint32_t>{1}));
    EXPECT_EQ(three[1], (std::vector<uint32_t>{0}));
    EXPECT_TRUE(three[2].empty());

    // The count is logged per slot with prp_debug only (a new pair counts twice).
    for (bool debug : {false, true}) {
        params->prp_debug = debug;
        // A new capture per round, in place before the build runs, so that the count reflects the
        // log of this setting alone.
        tolv::testing::LogCapture log;
        m.adjacency({adj_hit(VF, 0, 8, 0.1f), adj_hit(VF, 0, 14, 0.3f)});
        const std::vector<std::string> info = log.at(spdlog::level::info);
        const std::string line = "PRP Solid Interior Adjacency: established 2 volumetric connections across solid interior.";
        EXPECT_EQ(std::count(info.begin(), info.end(), line), debug ? 1 : 0);
    }
}

TEST_F(PrpHitAdjacency, BrokenAdjacencyIsFatal) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // plain fork, which is unreliable when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A neighbour list that is not mirrored: vertex 0 lists 2, vertex 2 does not list 0.
    auto broken = [this] {
        // EXPECT_DEATH matches its pattern against the child's standard error, so the log has to
        // be sent there. As the lambda body runs in the child, the sink does not stay behind in
        // the parent process.
        spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        TwoGrids m;
        m.mesh.vert_neighbor_lists[0].push_back(2);
        // The flat form is rebuilt from the lists so that both hold the one-sided neighbour. Hit 0
        // then finds hit 1 through vertex 0, but hit 1 does not find hit 0 through vertex 2, which
        // is the direction named in the expected message.
        flatten_to_csr(m.mesh.vert_neighbors, m.mesh.vert_neighbor_lists);
        m.adjacency({adj_hit(0, 0, 8), adj_hit(0, 2, 8)});
    };
    EXPECT_DEATH(broken(), "PRP hit adjacency is not dual: slot=0, contour=0, src_global=0, dst_global=1, "
                           "src\\(type=0, src_id=0, dst_id=8\\), dst\\(type=0, src_id=2, dst_id=8\\)");
}

// ---------------------------------------------------------------------------------------
// Cluster culling

// Slot hits with their adjacency (local pairs), boundary bytes and the expected cluster
// ids and kept flags. The anchors are those of AnchorScene: pairs 0 (edge 0-1 on side 0,
// face 5 6 7), 1 (edge 5-6 on side 1, face 0 2 3) and 2 (edge 2-3 on side 0, face 8 9 7).
TEST(PrpClusterCulling, KeepsTheBestAttachedCluster) {
    const PRPHitRecord covers01 = make_hit(0, 0, {0}, {5, 8, 9}, 0.1f);     // pairs 0 and 1
    const PRPHitRecord covers2 = make_hit(1, 0, {2, 3}, {9, 4}, 0.1f);      // pair 2
    const PRPHitRecord covers0 = make_hit(0, 1, {1}, {7, 4, 4}, 0.1f);      // pair 0
    const PRPHitRecord covers_none = make_hit(0, 4, {4}, {4, 4, 4}, 0.1f);  // nothing
    // Changes the ids and the type but not the vertex entries. Vertex 4 belongs to no pair, so
    // coverage stays 0 and the clusters differ in their key alone.
    auto with_ids = [](PRPHitRecord h, uint32_t type, uint32_t s, uint32_t t) {
        h.hit_type = type, h.source_id = s, h.target_id = t;
        return h;
    };
    // A cluster needs at least one boundary-adjacent hit; hits outside such clusters keep id -1,
    // as hit 2 of the first row does although it covers two pairs. The winner has the highest
    // coverage, then the most hits, then the smallest key of type, source id and target id, then
    // the lowest cluster id. In the fourth row one hit covering two pairs beats two hits covering
    // none.
    struct Case {
        const char *what;
        std::vector<PRPHitRecord> hits;
        std::vector<std::pair<uint32_t, uint32_t>> links;
        std::vector<uint8_t> boundary;
        std::vector<int32_t> cluster;
        std::vector<uint8_t> kept;
    } cases[] = {
        {"attached cluster kept, detached dropped",
         {covers_none, covers0, covers01},
         {{0, 1}},
         {0, 1, 0},
         {0, 0, -1},
         {1, 1, 0}},
        {"no boundary-adjacent hit", {covers01, covers2}, {{0, 1}}, {0, 0}, {-1, -1}, {0, 0}},
        {"a lone attached hit", {covers0}, {}, {1}, {0}, {1}},
        {"coverage beats size", {covers_none, covers_none, covers01}, {{0, 1}}, {1, 0, 1}, {0, 0, 1}, {0, 0, 1}},
        {"equal coverage: the larger", {covers0, covers0, covers_none}, {{1, 2}}, {1, 1, 0}, {0, 1, 1}, {0, 1, 1}},
        {"coverage 0 everywhere: the larger",
         {covers_none, covers_none, covers_none},
         {{1, 2}},
         {1, 1, 1},
         {0, 1, 1},
         {0, 1, 1}},
        {"equal coverage and size: smallest key (VF before EE)",
         {with_ids(covers_none, 1, 0, 0), with_ids(covers_none, 0, 9, 9)},
         {},
         {1, 1},
         {0, 1},
         {0, 1}},
        {"equal keys up to the source id",
         {with_ids(covers_none, 0, 7, 1), with_ids(covers_none, 0, 6, 5)},
         {},
         {1, 1},
         {0, 1},
         {0, 1}},
        {"equal in all three: the first",
         {with_ids(covers_none, 2, 3, 3), with_ids(covers_none, 2, 3, 3)},
         {},
         {1, 1},
         {0, 1},
         {1, 0}},
    };
    AnchorScene scene;
    // The tested slot refers to entry 1. Entry 0 has no pairs, so reading the wrong contour would
    // give zero coverage and break the rows that depend on it.
    const std::vector<PrpStandardContourRuntime> runtimes = {PrpStandardContourRuntime{}, scene.runtime};
    for (const Case &c : cases) {
        // The slot is preceded by one foreign hit that links into it: it must be ignored.
        std::vector<PRPHitRecord> packed = {covers01};
        packed.insert(packed.end(), c.hits.begin(), c.hits.end());
        const uint32_t n = uint32_t(c.hits.size());
        std::vector<std::vector<uint32_t>> adj(n + 1);
        // Links in the table count from the start of the slot, while the adjacency uses positions
        // in the packed array, hence the shift by one for the foreign hit.
        for (auto [a, b] : c.links) adj[a + 1].push_back(b + 1), adj[b + 1].push_back(a + 1);
        adj[1].push_back(0);
        std::vector<uint8_t> boundary;  // the foreign hit is boundary-adjacent
        boundary.reserve(n + 1);
        boundary.push_back(1);
        for (uint8_t b : c.boundary) boundary.push_back(b);
        std::vector<int32_t> cluster(n + 1, -1);
        std::vector<uint8_t> kept(n + 1, 0);
        const PrpClusterCullingInput in{packed, boundary, adj, runtimes, scene.untangling, scene.collision, 10};
        // The three lists are offset, count and contour per slot: slot 0 is empty, and slot 1
        // starts at 1 with n hits. The foreign hit at position 0 therefore belongs to neither.
        parallel_cluster_culling(in, {0, 1}, {0, n}, {0, 1}, cluster, kept);
        EXPECT_EQ(cluster[0], -1) << c.what;  // slot 0 has no hits: nothing written
        EXPECT_EQ(kept[0], 0) << c.what;
        EXPECT_EQ(std::vector<int32_t>(cluster.begin() + 1, cluster.end()), c.cluster) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(kept.begin() + 1, kept.end()), c.kept) << c.what;
    }
    // The type outweighs both ids: a VF hit with very large ids still sorts before an EE hit with
    // ids 0. An unknown type such as 7 comes after EE.
    EXPECT_LT(prp_cluster_key(with_ids(covers_none, 0, 0x3FFFFFFFu, 0x7FFFFFFFu)),
              prp_cluster_key(with_ids(covers_none, 1, 0, 0)));
    EXPECT_LT(prp_cluster_key(with_ids(covers_none, 1, 0x3FFFFFFFu, 0x7FFFFFFFu)),
              prp_cluster_key(with_ids(covers_none, 7, 0, 0)));
}

// ---------------------------------------------------------------------------------------
// Casts, adjacency, culling and scores together

// Object 0: two separate 2 x 2 vertex patches at z = 0 (vertices 0-3 at x 0..1, 4-7 at
// x 5..6). Object 1: one large triangle above each patch at z = 0.5 (vertices 8-10 and
// 11-13). The contour's only anchor is an EF pair of edge (0, 1) against the first
// triangle. Rays straight up from every patch vertex hit the triangle above it; the hits
// of each patch form one cluster, and only the first patch's touches the anchor.
TEST_F(PrpHitAdjacency, CastLinkCullAndScore) {
    // With this option off the links come from mesh neighbours alone, which the count check on the
    // adjacency below relies on.
    params->PRP_solid_interior_adjacency = false;
    MeshData<std::vector> mesh;
    mesh.num_meshes = 2;
    mesh.vert_prefix = {0, 8, 14};
    // The slanted side of the first triangle is x + y = 2.5, and the farthest corner of its patch
    // reaches 2. For the second the values are 7.5 and 7. Each patch thus lies fully under its own
    // triangle and outside the other.
    const std::vector<float3> x = {float3(0, 0, 0),       float3(1, 0, 0),        float3(0, 1, 0),
                                   float3(1, 1, 0),       float3(5, 0, 0),        float3(6, 0, 0),
                                   float3(5, 1, 0),       float3(6, 1, 0),        float3(-1, -1, 0.5f),
                                   float3(3.5f, -1, 0.5f), float3(-1, 3.5f, 0.5f), float3(4, -1, 0.5f),
                                   float3(8.5f, -1, 0.5f), float3(4, 3.5f, 0.5f)};
    mesh.num_verts = uint32_t(x.size());
    mesh.sa_faces = {uint3(0, 1, 3), uint3(0, 3, 2), uint3(4, 5, 7), uint3(4, 7, 6), uint3(8, 9, 10), uint3(11, 12, 13)};
    mesh.face_prefix = {0, 4, 6};
    std::set<std::pair<uint32_t, uint32_t>> edge_set;
    for (const uint3 &f : mesh.sa_faces)
        for (int k = 0; k < 3; ++k) edge_set.insert(std::minmax(f[k], f[(k + 1) % 3]));
    for (auto [a, b] : edge_set) mesh.sa_edges.push_back(uint2(a, b));
    mesh.num_faces = uint32_t(mesh.sa_faces.size());
    mesh.num_edges = uint32_t(mesh.sa_edges.size());
    Initializer::init_mesh_topology(mesh);
    for (uint32_t f = 0; f < mesh.num_faces; ++f) mesh.sa_face_mesh_id.push_back(f < 4 ? 0 : 1);
    for (uint32_t v = 0; v < mesh.num_verts; ++v) mesh.sa_vert_mesh_id.push_back(v < 8 ? 0 : 1);
    mesh.sa_vert_mesh_type.assign(mesh.num_verts, 0u);
    mesh.sa_vert_mass.assign(mesh.num_verts, 2.0f);

    // Casts: every object-0 vertex upwards against object 1's faces.
    RaycastBvhCache cache;
    const RaycastBvh &dst_faces =
        get_or_build_face_raycast_bvh(cache, {4, 5}, x, mesh.sa_faces, raycast_bvh_object_key(0, 1));
    std::vector<PrpVertexRayRequest> requests;
    for (uint32_t v = 0; v < 8; ++v) {
        PrpVertexRayRequest r;
        r.source_vertex = v;
        r.direction = float4(0, 0, 1, 0);
        // First face and number of faces, so faces 4 and 5. These are the same two the tree was
        // built from.
        r.target_range = uint2(4, 2);
        r.ray_max_dist = 1.0f;
        requests.push_back(r);
    }
    const std::vector<PRPHitRecord> hits = raycast_vertex_rays_batched(dst_faces, requests, mesh.sa_faces, 1, 1.0f)[0];
    // One hit per ray: each vertex is under exactly one triangle, at distance 0.5 and within the
    // ray length of 1. The run stops here if not, because the adjacency call below passes a fixed
    // count of 8.
    ASSERT_EQ(hits.size(), 8u);

    // The anchor and the boundary bytes: a hit from an anchor edge vertex onto the
    // anchor's face vertices.
    UntanglingData<std::vector> untangling;
    CollisionData<std::vector> collision;
    CollisionPair::EfPair anchor{};
    const uint32_t idx[5] = {0, 1, 8, 9, 10};
    std::copy(idx, idx + 5, anchor.indices);
    collision.narrow_phase_list_ef.push_back(anchor);
    untangling.ef_pair_mesh_index.push_back(0);
    std::vector<PrpStandardContourRuntime> runtimes(1);
    runtimes[0].ef_pairs = {0};
    std::vector<uint8_t> boundary(hits.size(), 0);
    // Just the hits from vertices 0 and 1 onto face 4 touch the anchor. Vertices 2 and 3 can join
    // the kept cluster through their links alone, which makes the adjacency necessary for the
    // result.
    for (size_t g = 0; g < hits.size(); ++g)
        boundary[g] = hits[g].source_id <= 1 && hits[g].target_id == 4;

    std::vector<float3> face_normals(mesh.num_faces, float3(0, 0, 1)), edge_normals(mesh.num_edges, float3(0, 0, 1));
    PrpHitBuckets buckets;
    buckets.resize_for(mesh);
    std::vector<std::vector<uint32_t>> adjacency;
    build_hit_adjacency(hits, {0}, {8}, std::vector<uint32_t>(8, 0), mesh, face_normals, edge_normals, buckets,
                        adjacency);
    std::vector<int32_t> cluster(hits.size(), -1);
    std::vector<uint8_t> kept(hits.size(), 0);
    const PrpClusterCullingInput in{hits, boundary, adjacency, runtimes, untangling, collision, mesh.num_verts};
    parallel_cluster_culling(in, {0}, {8}, {0}, cluster, kept);
    std::vector<PRPHitRecord> kept_hits;
    for (size_t g = 0; g < hits.size(); ++g) {
        const bool first_patch = hits[g].source_id < 4;
        EXPECT_EQ(kept[g], first_patch ? 1 : 0) << g;
        EXPECT_EQ(cluster[g], first_patch ? 0 : -1) << g;
        // Each hit is linked to the hits of its source vertex's mesh neighbours.
        EXPECT_EQ(adjacency[g].size(), mesh.vert_neighbor_lists[hits[g].source_id].size()) << g;
        if (kept[g]) kept_hits.push_back(hits[g]);
    }

    // Four kept vertex hits with area 0.25 each give area 1. At depth 0.5 with normals along the
    // ray this makes volume 0.5 and objective 1 * 0.25, and the full coverage of 1 leaves the
    // normalised value unchanged.
    const std::vector<float> va(mesh.num_verts, 0.25f), ea(mesh.num_edges, 0.1f), fa(mesh.num_faces, 0.5f);
    const std::vector<float3> vn(mesh.num_verts, float3(0, 0, 1));
    PRPMinContourHitInfo info;
    evaluate_contour_hit_list(info, runtimes[0], kept_hits, untangling, collision, mesh, fa, ea, va, face_normals,
                              edge_normals, vn);
    EXPECT_EQ(info.hit_count, 4u);
    EXPECT_EQ(info.covered_anchor_count, 1u);
    EXPECT_FLOAT_EQ(info.contour_coverage, 1.0f);
    EXPECT_FLOAT_EQ(info.depth, 0.5f);
    EXPECT_FLOAT_EQ(info.area, 1.0f);
    EXPECT_FLOAT_EQ(info.volume, 0.5f);
    EXPECT_FLOAT_EQ(info.objective, 0.25f);
    EXPECT_FLOAT_EQ(info.normalized_objective, 0.25f);
    double cost = 0;
    for (const PRPHitRecord &h : kept_hits) {
        const double w0 = h.weights[0], w1 = h.weights[1], w2 = 1.0 - w0 - w1;
        // The weights belong to the triangle corners 8, 9 and 10 in this order. As the ray is
        // vertical, blending the corners has to give back the x and y of the source vertex.
        EXPECT_NEAR(w0 * x[8].x + w1 * x[9].x + w2 * x[10].x, x[h.source_id].x, 1e-5);
        EXPECT_NEAR(w0 * x[8].y + w1 * x[9].y + w2 * x[10].y, x[h.source_id].y, 1e-5);
        // The numerator is depth 0.5 plus 0.003, squared. The inverse mass is the source weight 1
        // plus the squared corner weights, divided by the common mass of 2.
        cost += 0.503 * 0.503 / ((1.0 + w0 * w0 + w1 * w1 + w2 * w2) / 2.0);
    }
    EXPECT_NEAR(info.cost, cost, 1e-5 * cost);
}

// ---------------------------------------------------------------------------------------
// A tangled scene from the resolver: a cloth pierced by a rigid box

struct ComboRun {
    std::vector<PRPHitRecord> hits;  // VF, then EE, then FV
    // Both run index for index with hits, as does cluster. The hits stored inside info are the
    // kept records alone and have their own numbering.
    std::vector<uint8_t> boundary, kept;
    std::vector<int32_t> cluster;
    PRPMinContourHitInfo info;
};

// The prefix array holds the start of each object's range and, one entry further, its end, so it
// needs one entry more than there are objects.
std::vector<uint32_t> object_ids(const std::vector<uint32_t> &prefix, int object) {
    std::vector<uint32_t> ids;
    for (uint32_t i = prefix[object]; i < prefix[object + 1]; ++i) ids.push_back(i);
    return ids;
}

// Gives the first id and the length of the range up to the last one, so the list must be non-empty
// and ascending. Gaps are covered too: {4, 7} becomes (4, 4). The requests below therefore also
// carry the exact candidate list.
uint2 id_span(const std::vector<uint32_t> &ids) { return uint2(ids.front(), ids.back() - ids.front() + 1); }

// One combo of contour 0 over the complete side lists: casts, boundary bytes, adjacency,
// culling and scores, the way the CPU combo evaluation chains them.
ComboRun run_combo(tolv::testing::PrpScene &s, const PrpStandardContourRuntime &r, uint32_t combo,
                   RaycastBvhCache (&caches)[3]) {
    const MeshData<std::vector> &mesh = s.mesh();
    const std::vector<float3> &x = s.sim().x_iter;
    const int src = r.object_ids[0], dst = r.object_ids[1];
    // The trees span whole objects, not the side lists of the contour. The limit to the contour's
    // own elements comes with each request, through its range and candidates.
    const RaycastBvh &dst_faces = get_or_build_face_raycast_bvh(caches[0], object_ids(mesh.face_prefix, dst), x,
                                                                mesh.sa_faces, raycast_bvh_object_key(0, dst));
    const RaycastBvh &dst_edges = get_or_build_edge_raycast_bvh(caches[1], object_ids(mesh.edge_prefix, dst), x,
                                                                mesh.sa_edges, raycast_bvh_object_key(1, dst));
    const RaycastBvh &src_faces = get_or_build_face_raycast_bvh(caches[2], object_ids(mesh.face_prefix, src), x,
                                                                mesh.sa_faces, raycast_bvh_object_key(3, src));
    const float4 d(r.combo_dirs[combo], 0.0f);
    ComboRun out;
    std::vector<PrpVertexRayRequest> vf, fv;
    std::vector<PrpEdgeRayRequest> ee;
    for (uint32_t v : r.side_vertices[0]) {
        PrpVertexRayRequest q;
        q.source_vertex = v, q.direction = d, q.ray_max_dist = 1.0f;
        // The request stores a pointer to the list inside r, so r has to stay alive and unchanged
        // until the casts are done.
        q.target_range = id_span(r.side_faces[1]), q.target_candidates = &r.side_faces[1];
        vf.push_back(q);
    }
    for (uint32_t v : r.side_vertices[1]) {
        PrpVertexRayRequest q;
        // The roles are swapped here: vertices of side 1 against faces of side 0, with the same
        // direction. Mode 1 tells these requests apart from the VF ones.
        q.source_vertex = v, q.direction = d, q.mode = 1, q.ray_max_dist = 1.0f;
        q.target_range = id_span(r.side_faces[0]), q.target_candidates = &r.side_faces[0];
        fv.push_back(q);
    }
    // Collects the interval that the target edges occupy along the direction. It starts inverted,
    // with the maximum at the lowest float, so the first vertex sets both ends.
    float max_p = -3.4028235e38f, min_p = 3.4028235e38f;
    const float3 dd = d.xyz();
    for (uint32_t e : r.side_edges[1])
        for (uint32_t v : {mesh.sa_edges[e].x, mesh.sa_edges[e].y})
            max_p = std::max(max_p, dot(x[v], dd)), min_p = std::min(min_p, dot(x[v], dd));
    for (uint32_t e : r.side_edges[0]) {
        PrpEdgeRayRequest q;
        q.source_edge = e, q.direction = d, q.target_edge_proj_min = min_p;
        const float lo = std::min(dot(x[mesh.sa_edges[e].x], dd), dot(x[mesh.sa_edges[e].y], dd));
        // No target lies beyond max_p, so a ray starting at the lower end of the edge need not go
        // farther. With a unit direction, max_p 0.3 and a lower end at 0.1 give 0.20001. The 1e-5
        // keeps targets exactly at the end in reach, and the clamp turns an edge already past all
        // targets into length 0.
        q.ray_max_dist = std::clamp((max_p - lo) / dot(dd, dd) + 1e-5f, 0.0f, 1.0f);
        q.target_range = id_span(r.side_edges[1]), q.target_candidates = &r.side_edges[1];
        ee.push_back(q);
    }
    // The order of this list fixes the packed order of the hits, and so the indices that boundary,
    // cluster and kept refer to.
    for (const auto &part : {raycast_vertex_rays_batched(dst_faces, vf, mesh.sa_faces, 1, 1.0f)[0],
                             raycast_edge_rays_batched(dst_edges, ee, mesh.sa_edges, mesh.sa_edges, 1, 1.0f)[0],
                             raycast_vertex_rays_batched(src_faces, fv, mesh.sa_faces, 1, 1.0f)[0]})
        out.hits.insert(out.hits.end(), part.begin(), part.end());

    std::vector<std::vector<uint32_t>> sides;
    utils::compute_vert_in_boundary_flag(s.collision(), s.untangling(), mesh, sides);
    // The binary search needs the ids of each vertex in ascending order. A vertex beyond the table
    // counts as not on the boundary.
    auto has = [&](uint32_t v, uint32_t id) {
        return v < sides.size() && std::binary_search(sides[v].begin(), sides[v].end(), id);
    };
    // A hit is boundary-adjacent when all its source vertices carry id 0 and all its target
    // vertices id 1. A single vertex off the boundary clears the byte.
    for (const PRPHitRecord &h : out.hits) {
        bool all = true;
        for (uint32_t k = 0; k < prp_hit_source_vertex_count(h.hit_type); ++k) all = all && has(h.source_verts[k], 0);
        for (uint32_t k = 0; k < prp_hit_target_vertex_count(h.hit_type); ++k) all = all && has(h.target_verts[k], 1);
        out.boundary.push_back(all);
    }

    std::vector<float3> fn(mesh.num_faces), en(mesh.num_edges), vn(mesh.num_verts);
    utils::compute_normals(mesh, s.sim(), fn, en, vn);
    const uint32_t n = uint32_t(out.hits.size());
    PrpHitBuckets buckets;
    buckets.resize_for(mesh);
    std::vector<std::vector<uint32_t>> adjacency;
    // One slot starting at 0 and holding all n hits, so hits of the three kinds can link to each
    // other.
    build_hit_adjacency(out.hits, {0}, {n}, std::vector<uint32_t>(n, 0), mesh, fn, en, buckets, adjacency);
    out.cluster.assign(n, -1);
    out.kept.assign(n, 0);
    const std::vector<PrpStandardContourRuntime> runtimes = {r};
    const PrpClusterCullingInput in{out.hits, out.boundary, adjacency, runtimes, s.untangling(), s.collision(),
                                    mesh.num_verts};
    parallel_cluster_culling(in, {0}, {n}, {0}, out.cluster, out.kept);
    std::vector<PRPHitRecord> kept;
    for (uint32_t g = 0; g < n; ++g)
        if (out.kept[g]) kept.push_back(out.hits[g]);
    out.info.unculled = n;
    // With nothing kept the scores stay at their defaults, and the caller recognises the case by
    // the empty hit list. The number of hits before culling is recorded either way.
    if (!kept.empty())
        evaluate_contour_hit_list(out.info, r, kept, s.untangling(), s.collision(), mesh, mesh.sa_face_area,
                                  mesh.sa_edge_area, mesh.sa_vert_area, fn, en, vn);
    // Moved only after the evaluation above has read the list.
    out.info.hits = std::move(kept);
    return out;
}

TEST(PrpHitPipeline, ClothPiercedByABox) {
    tolv::testing::PrpScene s = tolv::testing::make_prp_scene(tolv::testing::PrpFixture::PiercedCloth);
    ASSERT_EQ(s.untangling().intersection_contours.size(), 1u);
    PrpStandardContourRuntime r;
    // The two preconditions end the test at once, since the loop below needs a valid runtime and
    // at least one direction to mean anything.
    ASSERT_TRUE(build_standard_contour_runtime(r, 0, s.untangling().intersection_contours[0], s.collision(),
                                               s.untangling(), s.mesh(), s.sim()));
    ASSERT_FALSE(r.combo_dirs.empty());
    uint32_t responses = 0;
    for (uint32_t combo = 0; combo < r.combo_dirs.size(); ++combo) {
        // Each run gets its own empty caches. With shared ones the second run would reuse the
        // trees of the first, and their construction would not be compared between worker counts.
        RaycastBvhCache one_caches[3], many_caches[3];
        TaskScheduler one(1), many(4);
        one.bind();
        const ComboRun a = run_combo(s, r, combo, one_caches);
        one.unbind();
        many.bind();
        const ComboRun b = run_combo(s, r, combo, many_caches);
        many.unbind();

        // The same hits, clusters and scores whatever the number of workers.
        ASSERT_EQ(a.hits.size(), b.hits.size()) << combo;
        EXPECT_EQ(std::memcmp(a.hits.data(), b.hits.data(), a.hits.size() * sizeof(PRPHitRecord)), 0) << combo;
        EXPECT_EQ(a.cluster, b.cluster) << combo;
        EXPECT_EQ(a.kept, b.kept) << combo;
        // Exact equality is meant here: the same hits summed in the same order have to give the
        // same float.
        EXPECT_EQ(a.info.cost, b.info.cost) << combo;
        EXPECT_EQ(a.info.volume, b.info.volume) << combo;

        // The kept hits are one boundary-attached cluster, and their scores hold together.
        const PRPMinContourHitInfo &info = a.info;
        // Collects the ids of the kept hits; more than one distinct id would mean that culling let
        // a second cluster through.
        std::set<int32_t> kept_clusters;
        bool attached = false;
        for (size_t g = 0; g < a.hits.size(); ++g)
            if (a.kept[g]) kept_clusters.insert(a.cluster[g]), attached = attached || a.boundary[g];
        // A direction may leave nothing, either because no ray hits or because no cluster touches
        // the boundary. Such combos are skipped, and the count after the loop makes sure that not
        // every direction ends this way.
        if (info.hits.empty()) {
            EXPECT_TRUE(kept_clusters.empty());
            continue;
        }
        EXPECT_EQ(kept_clusters.size(), 1u) << combo;
        EXPECT_GE(*kept_clusters.begin(), 0) << combo;
        EXPECT_TRUE(attached) << combo;
        EXPECT_EQ(info.hit_count, info.hits.size());
        EXPECT_LE(info.hit_count, info.unculled);
        EXPECT_EQ(info.boundary_anchor_count, r.ef_pairs.size());
        EXPECT_LE(info.covered_anchor_count, info.boundary_anchor_count);
        EXPECT_GT(info.depth, 0.0f);
        // The rays are no longer than 1, which bounds the depth of every hit and so the maximum.
        EXPECT_LE(info.depth, 1.0f);
        EXPECT_FLOAT_EQ(info.objective, info.area * info.depth * info.depth);
        for (const PRPHitRecord &h : info.hits) EXPECT_LE(h.depth, info.depth);
        // A kept cluster can still cover no pair, as attachment and coverage are separate
        // conditions, so only combos with coverage are counted.
        if (info.covered_anchor_count > 0) ++responses;
    }
    // Some direction pushes the pierced cloth off the box and anchors the contour.
    EXPECT_GT(responses, 0u);
}

}  // namespace
}  // namespace tolv
