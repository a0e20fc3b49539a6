// PRP hit records and hit infos: the ranking of hit infos, eligibility, reset and the
// canonical order of hit records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Solver/CollisionDetector/prp_hit_records.h"

namespace tolv {
namespace {

// Infinity stands for a hit info that cannot be ranked, so it is both an input and the expected
// output in the tests below.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

TEST(PrpHitInfoRanking, NormalizedObjective) {
    // The expected value is the objective divided by the coverage squared: 2 over 0.5 gives 2 /
    // 0.25 = 8. Coverage that is zero, negative or non-finite, a non-finite objective and a
    // quotient too large for float must all give positive infinity, so that such entries rank last
    // rather than spreading NaN into comparisons.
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
        // place, and the largest finite float is only one step from infinity.
        if (std::isinf(c.expect)) EXPECT_EQ(got, kInf) << c.objective << " / " << c.coverage;
        else EXPECT_FLOAT_EQ(got, c.expect) << c.objective << " / " << c.coverage;
    }
}

// Apart from coverage, which feeds the normalized objective, the parameters follow the order of
// the ranking keys. The eligible flag is not set here, so the ranking cases do not depend on
// eligibility.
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
    // Keys are tried in turn: normalized objective, depth, cost, hit count, combo. In the second
    // row 1 / 0.25 = 4 loses to 3. Relative differences of 5e-6 count as a tie while 2e-5 does
    // not, and near zero an absolute tolerance takes over, so 1e-8 and 5e-8 tie. Two non-finite
    // values must tie as well, although their difference is NaN.
    struct Case {
        const char *what;
        PRPMinContourHitInfo a, b;
        // Both directions are stored because a full tie expects false twice, which a single flag
        // could not tell from b ranking first.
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
        EXPECT_EQ(is_better_hit_info(c.b, c.a), c.b_first) << c.what << " (reversed)";
    }
}

TEST(PrpHitInfoRanking, ResetEligibilityAndBestIndex) {
    // The record is first filled with values that differ from the reset state, so a field that
    // reset leaves alone shows up in the checks.
    PRPMinContourHitInfo r = info(5, 0.5f, 2, 3, 7, 4);
    r.kring_src = 3;
    r.frontier_converged = false;
    r.eligible = true;
    r.terminal = true;
    r.sep_dir = float3(1, 2, 3);
    r.normalized_objective = 1.0f;
    r.hits.resize(100);
    // The second argument becomes the contour index; the other fields checked below return to
    // fixed defaults.
    reset_min_contour_hit_info(r, 9);
    EXPECT_EQ(r.contour_idx, 9u);
    EXPECT_EQ(r.combo_idx, 0u);
    EXPECT_EQ(r.sep_dir, float3(0, 0, 0));
    EXPECT_EQ(r.objective, 0.0f);
    EXPECT_EQ(r.hit_count, 0u);
    EXPECT_EQ(r.kring_src, 0xFFFFFFFFu);
    EXPECT_EQ(r.kring_dst, 0xFFFFFFFFu);
    // This flag resets to true, unlike the other two, which is why it was set to false beforehand.
    EXPECT_TRUE(r.frontier_converged);
    EXPECT_FALSE(r.eligible || r.terminal);
    // An unscored record starts at infinity, since zero would make it look like the best possible
    // candidate.
    EXPECT_EQ(r.normalized_objective, kInf);
    EXPECT_EQ(r.cost_per_covered_anchor, kInf);
    EXPECT_TRUE(r.hits.empty());
    // The capacity must drop to zero too, so emptying the vector while keeping its storage is not
    // enough.
    EXPECT_EQ(r.hits.capacity(), 0u);
    EXPECT_FALSE(is_eligible_hit_info(r));

    // Builds a record that meets each eligibility condition, for the rows below to break one at a
    // time.
    auto usable = [](float objective, float coverage, uint32_t combo) {
        PRPMinContourHitInfo e = info(objective, coverage, 1, 1, 1, combo);
        e.eligible = true;
        e.covered_anchor_count = 1;
        e.boundary_anchor_count = 2;
        e.hits.resize(1);
        return e;
    };
    // The unmodified record has to pass, otherwise the rejections below would prove nothing about
    // the field they change.
    EXPECT_TRUE(is_eligible_hit_info(usable(1, 0.5f, 0)));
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
        // A fresh record per row keeps one broken condition from hiding another.
        PRPMinContourHitInfo e = usable(1, 0.5f, 0);
        b.change(e);
        EXPECT_FALSE(is_eligible_hit_info(e)) << b.what;
    }
    // The largest finite coverage is still accepted, so the limit is finiteness and not size.
    PRPMinContourHitInfo maxed = usable(1, kMax, 0);
    EXPECT_TRUE(is_eligible_hit_info(maxed));

    // Best index: ineligible entries are skipped, equal candidates keep the earliest, a
    // strictly better later one replaces.
    std::vector<PRPMinContourHitInfo> list;
    // An empty list and a list without eligible entries both return 0xFFFFFFFF, so callers must
    // test for it before indexing.
    EXPECT_EQ(find_best_hit_info_index(list), 0xFFFFFFFFu);
    list.push_back(usable(1, 0, 0));  // not eligible (zero coverage)
    EXPECT_EQ(find_best_hit_info_index(list), 0xFFFFFFFFu);
    list.push_back(usable(4, 1, 1));
    list.push_back(usable(4, 1, 2));
    // Entries 1 and 2 tie up to the hit count, and the combo of entry 1 is the smaller one.
    EXPECT_EQ(find_best_hit_info_index(list), 1u);
    list.push_back(usable(1, 1, 3));
    list.push_back(usable(0.5f, 0.5f, 4));  // normalized 2: worse than entry 3
    EXPECT_EQ(find_best_hit_info_index(list), 3u);
}

// Canonical order against an independent byte image: each field written little-endian.
TEST(PrpHitRecordOrder, CanonicalOrderIsUnsignedByteOrder) {
    // Shifting out the low byte first gives the same image on any host, and comparing uint8_t
    // vectors is lexicographic and unsigned.
    auto image = [](const PRPHitRecord &h) {
        std::vector<uint8_t> bytes;
        auto put = [&](uint32_t v) {
            for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(v >> (8 * k)));
        };
        // Floats are ordered by their bit pattern and not by value, so the low mantissa byte is
        // compared first and the sign bit sits in the last byte.
        auto putf = [&](float f) {
            uint32_t v;
            std::memcpy(&v, &f, 4);
            put(v);
        };
        // The sequence of these calls is the priority of the fields; changing it in the comparator
        // alone would break the match.
        put(h.hit_type), put(h.slot), put(h.source_side), put(h.source_id), put(h.target_id);
        for (uint32_t v : h.source_verts) put(v);
        for (uint32_t v : h.target_verts) put(v);
        putf(h.weights[0]), putf(h.weights[1]);
        for (float f : h.dir) putf(f);
        putf(h.depth);
        return bytes;
    };
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> small(0, 2), any;
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<PRPHitRecord> hits(400);
    for (PRPHitRecord &h : hits) {
        // Few distinct values in the leading fields, so that later fields decide often.
        h.hit_type = small(rng);
        h.slot = small(rng);
        // In little-endian bytes 256 is 00 01 00 00 and 1 is 01 00 00 00, so 256 comes first
        // although it is larger.
        h.source_id = small(rng) == 0 ? 256 : small(rng);  // 256 vs 1: the low byte is not first in order
        h.target_id = any(rng);
        h.source_verts[0] = small(rng);
        h.depth = u(rng);
        h.weights[0] = u(rng);
    }
    // Each record meets its neighbour and its mirror from the other end; with 400 records the
    // mirror is never the record itself.
    for (size_t i = 0; i + 1 < hits.size(); ++i)
        for (size_t j : {i + 1, hits.size() - 1 - i}) {
            const std::vector<uint8_t> a = image(hits[i]), b = image(hits[j]);
            EXPECT_EQ(prp_hit_canonical_less(hits[i], hits[j]), a < b);
            EXPECT_EQ(prp_hit_canonical_less(hits[j], hits[i]), b < a);
        }
    // A record must not precede itself, as std::sort demands of its comparator.
    PRPHitRecord x;
    EXPECT_FALSE(prp_hit_canonical_less(x, x));
}

TEST(PrpHitRecordOrder, VertexWeightsSumToOnePerSide) {
    PRPHitRecord h;
    h.weights[0] = 0.2f;
    h.weights[1] = 0.7f;
    // Only two weights are stored, so the accessors must supply the remaining share for each side
    // to add up to one.
    for (uint32_t type : {0u, 1u, 2u}) {
        h.hit_type = type;
        float s = 0, t = 0;
        for (uint32_t k = 0; k < prp_hit_source_vertex_count(type); ++k) s += prp_hit_source_weight(h, k);
        for (uint32_t k = 0; k < prp_hit_target_vertex_count(type); ++k) t += prp_hit_target_weight(h, k);
        EXPECT_FLOAT_EQ(s, 1.0f) << type;
        EXPECT_FLOAT_EQ(t, 1.0f) << type;
    }
    // An unknown type yields no vertices, so loops like the ones above do nothing for it.
    EXPECT_EQ(prp_hit_source_vertex_count(7), 0u);
    EXPECT_EQ(prp_hit_target_vertex_count(7), 0u);
}

}  // namespace
}  // namespace tolv
