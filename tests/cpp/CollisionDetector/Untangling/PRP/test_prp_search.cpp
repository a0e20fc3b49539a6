// The PRP search stages on their callbacks alone: the ring expansion and the direction
// optimisation driven by scripted evaluators (no ray casting), and the response selection
// on tables of hit infos.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/PRP/search.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include <spdlog/sinks/stdout_sinks.h>

#include "log_capture.h"
#include "scene_params_fixture.h"

namespace tolv {
namespace {

using testing::LogCapture;
// Infinity and NaN serve the selection tests, where a record with such an objective or coverage
// must lose even though its other fields look good.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A hit info with a usable result: `hits` hits, one covered anchor of `anchors`.
PRPMinContourHitInfo usable(float objective, float coverage = 1.0f, uint hop_src = 0, uint hop_dst = 0,
                            uint hits = 1) {
    PRPMinContourHitInfo x;
    x.hits.resize(hits);
    // Distinct source ids keep the hits apart from one another; the other hit fields stay at their
    // defaults, because the ring expansion is driven by the counts, scores and hops below.
    for (uint i = 0; i < hits; ++i) x.hits[i].source_id = i;
    x.hit_count = hits;
    // The count before culling is set two above the kept hits, so a test can tell the two
    // statistics apart: 2 hits give raw_hits 4 and kept_hits 2.
    x.unculled = hits + 2;
    x.objective = objective;
    x.contour_coverage = coverage;
    x.covered_anchor_count = 1;
    x.boundary_anchor_count = 4;
    // A hop equal to the ring size means the hit touches the frontier on that side. The default 0
    // is therefore inside a ring of size 1 or more, but still on the frontier of an empty ring of
    // size 0.
    x.max_frontier_hop_src = hop_src;
    x.max_frontier_hop_dst = hop_dst;
    return x;
}

// A built-looking runtime with n combos, all active and unevaluated.
PrpStandardContourRuntime make_runtime(uint c, uint n, uint k_src, uint k_dst, uint k_src_max, uint k_dst_max) {
    PrpStandardContourRuntime r;
    r.contour_idx = c;
    for (uint j = 0; j < n; ++j) {
        // The directions cycle through +x, +y and +z with j % 3, so the first three combos get
        // different unit vectors and combo 3 repeats combo 0.
        r.combo_dirs.push_back(float3(j % 3 == 0 ? 1.0f : 0.0f, j % 3 == 1 ? 1.0f : 0.0f, j % 3 == 2 ? 1.0f : 0.0f));
        r.active_combos.push_back(j);
    }
    // The flag lists and the record list must be as long as the direction list, since an active
    // combo indexes into them. The death test below breaks this rule on purpose.
    r.combo_done.assign(n, 0);
    r.objective_pruned.assign(n, 0);
    r.combo_evaluated.assign(n, 0);
    r.combo_hit_infos.resize(n);
    // Only the initial and maximum sizes are set here. The current sizes k_src and k_dst are left
    // to the expansion, which starts them from the initial ones.
    r.k_src_initial = k_src;
    r.k_dst_initial = k_dst;
    r.k_src_max = k_src_max;
    r.k_dst_max = k_dst_max;
    return r;
}

// Scripted ray casting: model(contour, combo, k_src, k_dst) gives the scores; every call
// of both callbacks is recorded with the ring sizes it saw.
struct MockSearch {
    // One record per evaluation call. The entries of k run parallel to contours, so k[i] holds the
    // source and target ring sizes of contours[i] at that call.
    struct Eval {
        std::vector<uint> contours;
        uint combo;
        std::vector<std::array<uint, 2>> k;
    };
    using Model = std::function<PRPMinContourHitInfo(uint, uint, uint, uint)>;
    // The mock keeps a pointer to the caller's vector because it has to read the ring sizes and
    // directions as they are at each call, not as they were at construction. The vector must
    // outlive the mock.
    MockSearch(std::vector<PrpStandardContourRuntime> *r, Model m) : runtimes(r), model(std::move(m)) {}

    std::vector<PrpStandardContourRuntime> *runtimes;
    Model model;
    std::vector<std::vector<uint>> builds;
    std::vector<Eval> evals;

    PrpBuildCandidatesCallback build() {
        // Both callbacks capture this, so they are valid only while the mock lives. The build
        // callback does nothing but log which contours were asked for, which gives one entry per
        // expansion level.
        return [this](const std::vector<uint> &contours) { builds.push_back(contours); };
    }
    PrpEvaluateCombosCallback evaluate() {
        return [this](const std::vector<uint> &contours, uint combo, bool use_rings) {
            EXPECT_TRUE(use_rings);
            uint size = 0;
            // The result list is indexed by contour id and not by position in the request. A
            // request for contour 1 alone returns two entries, with entry 0 left at its defaults.
            for (uint c : contours) size = std::max(size, c + 1);
            std::vector<PRPMinContourHitInfo> out(size);
            Eval e{contours, combo, {}};
            for (uint c : contours) {
                const PrpStandardContourRuntime &r = (*runtimes)[c];
                // The sizes are copied now because the expansion grows them in place between
                // levels; reading them after the run would show only the final ones.
                e.k.push_back({r.k_src, r.k_dst});
                out[c] = model(c, combo, r.k_src, r.k_dst);
                // Direction and ring sizes are stamped from the runtime after the model has run,
                // so a record reports the direction it was evaluated with, also when the
                // optimisation has just replaced it.
                out[c].sep_dir = r.combo_dirs[combo];
                out[c].kring_src = r.k_src;
                out[c].kring_dst = r.k_dst;
            }
            evals.push_back(std::move(e));
            return out;
        };
    }
    void run(const std::vector<uint> &contours, bool first_pass = true) {
        // Fresh callbacks are made for every run, but the logs live in the mock and keep growing
        // over several runs.
        expand_adaptive_krings(*runtimes, contours, first_pass, build(), evaluate());
    }
    // The ring sizes contour c saw at each evaluation of combo j.
    std::vector<std::array<uint, 2>> rings_of(uint c, uint j) const {
        // The evaluations are scanned in call order, so the list reads as the growth history of
        // one contour for one combo. An empty list means the pair was never evaluated.
        std::vector<std::array<uint, 2>> out;
        for (const Eval &e : evals)
            if (e.combo == j)
                for (size_t i = 0; i < e.contours.size(); ++i)
                    if (e.contours[i] == c) out.push_back(e.k[i]);
        return out;
    }
};

using Rings = std::vector<std::array<uint, 2>>;

// The expansion is steered by params->prp_debug and writes its per-level statistics to
// params->uint_stats, both reached through the base fixture.
class PrpExpansion : public testing::SceneParamsTest {};

// Level 0 evaluates both combos for both contours at rings 3/3. Contour 1's combo 1 reports hop 3
// on a source ring of 3 and stays open, so the source ring doubles to 6, where the hop drops to 1
// and the combo closes.
TEST_F(PrpExpansion, EligibleCombosCloseAtOnceAndLevelsBatchAllContoursThatNeedACombo) {
    params->prp_debug = true;
    std::vector<PrpStandardContourRuntime> rts;
    rts.push_back(make_runtime(0, 2, 3, 3, 10, 10));
    rts.push_back(make_runtime(1, 2, 3, 3, 10, 10));
    rts[0].ring_vertices[1] = {7, 8};  // stale rings are dropped before the first level
    rts[0].combo_hit_infos[1].terminal = true;
    MockSearch m{&rts, [](uint c, uint j, uint ks, uint kd) {
                     // Contour 0: both combos inside their rings at once.
                     // Contour 1: combo 1 touches the src frontier until k_src = 6.
                     if (c == 1 && j == 1) return usable(0.5f, 1.0f, ks < 6 ? ks : 1, 0, 2);
                     // Hops 1 and 2 are below the ring size 3 on both sides, so these results are
                     // eligible at level 0.
                     return usable(j == 0 ? 2.0f : 1.0f, 1.0f, 1, 2);
                 }};
    m.run({0, 1});

    // The candidates are rebuilt once per level, and only for contours that still have an open
    // combo.
    ASSERT_EQ(m.builds, (std::vector<std::vector<uint>>{{0, 1}, {1}}));
    // There is one evaluation per combo and level, shared by the contours that need it: two at
    // level 0 and one at level 1. Evaluating per contour would give five.
    ASSERT_EQ(m.evals.size(), 3u);
    EXPECT_EQ(m.evals[0].contours, (std::vector<uint>{0, 1}));
    EXPECT_EQ(m.evals[1].contours, (std::vector<uint>{0, 1}));
    // Level 1: only contour 1's combo 1, open with a lower objective than its eligible combo 0.
    EXPECT_EQ(m.evals[2].contours, (std::vector<uint>{1}));
    EXPECT_EQ(m.evals[2].combo, 1u);
    EXPECT_EQ(m.rings_of(1, 1), (Rings{{3, 3}, {6, 3}}));

    for (uint c : {0u, 1u}) {
        const PrpStandardContourRuntime &r = rts[c];
        EXPECT_TRUE(r.expansion_finished);
        EXPECT_FALSE(r.no_accepted_response);
        EXPECT_TRUE(r.ring_vertices[1].empty());
        for (uint j : {0u, 1u}) {
            const PRPMinContourHitInfo &x = r.combo_hit_infos[j];
            EXPECT_TRUE(x.eligible);
            EXPECT_EQ(r.combo_done[j], 1);
            EXPECT_EQ(r.combo_evaluated[j], 1);
            EXPECT_EQ(r.objective_pruned[j], 0);
            EXPECT_EQ(x.contour_idx, c);
            EXPECT_EQ(x.combo_idx, j);
            EXPECT_FALSE(x.full_mesh_evaluated);
            EXPECT_FALSE(x.terminal);  // reset before the search
            EXPECT_EQ(x.expansion_level_count, (c == 1 && j == 1) ? 2u : 1u);
        }
    }
    // The runtime keeps the ring sizes of its last level. The target side stays at 3 because its
    // hop was 0, inside the ring.
    EXPECT_EQ(rts[1].k_src, 6u);
    EXPECT_EQ(rts[1].k_dst, 3u);
    EXPECT_EQ(rts[1].combo_hit_infos[1].hits.size(), 2u);

    // Per-level statistics: levels count from 0 in the keys.
    const auto &u = params->uint_stats;
    EXPECT_EQ(u.at("prp.c1.combo1.range0.k_src"), 3u);
    EXPECT_EQ(u.at("prp.c1.combo1.range1.k_src"), 6u);
    EXPECT_EQ(u.at("prp.c1.combo1.range1.raw_hits"), 4u);
    EXPECT_EQ(u.at("prp.c1.combo1.range1.kept_hits"), 2u);
    EXPECT_EQ(u.at("prp.c0.combo0.range0.covered_anchors"), 1u);
    EXPECT_EQ(u.at("prp.c0.combo0.range0.anchors"), 4u);
    // Contour 0 closed at level 0, so no key of a second level may exist for it.
    EXPECT_EQ(u.count("prp.c0.combo0.range1.k_src"), 0u);
}

// Each case fixes what the evaluator reports and lists the ring sizes expected level by level. A
// side doubles while its frontier is reached and is cut to its maximum, as in 3, 6, 12, 13 with a
// maximum of 13.
TEST_F(PrpExpansion, RingsGrowPerSideOnlyWhereTheFrontierIsReached) {
    struct Case {
        const char *name;
        uint ks, kd, ks_max, kd_max;
        bool hits;              // a usable result, else no hits at all
        bool src_on_frontier;   // hop_src = k_src, else inside
        bool dst_on_frontier;
        Rings expected;
    };
    // In the first case the source side goes 0, 1, 2 while the target side goes 3, 6, 8, where 12
    // is cut to 8. In the last case the initial 3 is evaluated as it is and not lowered to the
    // smaller maximum.
    const Case cases[] = {
        // No hits: both sides grow until both are at their maximum; 0 grows to 1.
        {"no hits", 0, 3, 2, 8, false, false, false, {{0, 3}, {1, 6}, {2, 8}}},
        {"dst frontier", 3, 3, 40, 8, true, false, true, {{3, 3}, {3, 6}, {3, 8}}},
        {"src frontier", 3, 3, 13, 40, true, true, false, {{3, 3}, {6, 3}, {12, 3}, {13, 3}}},
        {"both frontiers", 3, 3, 6, 5, true, true, true, {{3, 3}, {6, 5}}},
        // An initial size above the maximum counts as at the maximum.
        {"above max", 3, 3, 1, 2, false, false, false, {{3, 3}}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 1, tc.ks, tc.kd, tc.ks_max, tc.kd_max)};
        MockSearch m{&rts, [&](uint, uint, uint ks, uint kd) {
                         if (!tc.hits) return PRPMinContourHitInfo{};
                         // Reporting the current ring size as the hop keeps a side on its frontier
                         // however far it has grown, so only the maximum can end its growth. With
                         // both sides then unable to gain from growing, the result becomes
                         // eligible.
                         return usable(1.0f, 0.5f, tc.src_on_frontier ? ks : 0, tc.dst_on_frontier ? kd : 0);
                     }};
        m.run({0});
        EXPECT_EQ(m.rings_of(0, 0), tc.expected);
        const PrpStandardContourRuntime &r = rts[0];
        const PRPMinContourHitInfo &x = r.combo_hit_infos[0];
        EXPECT_TRUE(r.expansion_finished);
        // A search that reaches its maxima without hits still counts as finished, but it records
        // that no response was accepted.
        EXPECT_EQ(r.no_accepted_response, !tc.hits);
        EXPECT_EQ(x.eligible, tc.hits);
        EXPECT_EQ(x.expansion_level_count, uint(tc.expected.size()));
        EXPECT_EQ(r.k_src, tc.expected.back()[0]);
        EXPECT_EQ(r.k_dst, tc.expected.back()[1]);
        // The combo is closed in both outcomes, since done means that growing further cannot
        // change it and does not mean that it has a usable result.
        EXPECT_EQ(r.combo_done[0], 1);
    }
}

TEST_F(PrpExpansion, CombosNoBetterThanTheBestEligibleArePrunedAndTheOthersKeepGrowing) {
    std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 5, 3, 3, 24, 24)};
    // Combo 4 is not active: never evaluated, its record untouched.
    rts[0].active_combos = {0, 1, 2, 3};
    // The inactive record is given a tempting score of 0.01 in advance. If it counted as the best
    // eligible one, combo 2 with 0.25 would be pruned after the first level.
    rts[0].combo_hit_infos[4] = usable(0.01f);
    rts[0].combo_hit_infos[4].eligible = true;
    MockSearch m{&rts, [](uint, uint j, uint ks, uint) {
                     switch (j) {
                     case 0: return usable(1.0f);                        // eligible, objective 1
                     case 1: return usable(4.0f, 2.0f, ks);              // 4 / 2^2 = 1: equal, pruned
                     case 2: return usable(0.25f, 1.0f, ks < 12 ? ks : 0);  // better, open until k_src 12
                     default: return PRPMinContourHitInfo{};            // no hits: +inf, pruned
                     }
                 }};
    m.run({0});
    const PrpStandardContourRuntime &r = rts[0];
    EXPECT_EQ(m.rings_of(0, 0).size(), 1u);
    EXPECT_EQ(m.rings_of(0, 1).size(), 1u);
    EXPECT_EQ(m.rings_of(0, 3).size(), 1u);
    EXPECT_EQ(m.rings_of(0, 2), (Rings{{3, 3}, {6, 3}, {12, 3}}));
    EXPECT_TRUE(m.rings_of(0, 4).empty());
    // Pruned and done are separate endings: a pruned combo stays not done, and the inactive combo
    // 4 has neither flag.
    EXPECT_EQ(r.objective_pruned, (std::vector<uint8_t>{0, 1, 0, 1, 0}));
    EXPECT_EQ(r.combo_done, (std::vector<uint8_t>{1, 0, 1, 0, 0}));
    EXPECT_TRUE(r.combo_hit_infos[2].eligible);
    EXPECT_FALSE(r.combo_hit_infos[1].eligible);
    EXPECT_FLOAT_EQ(r.combo_hit_infos[4].objective, 0.01f);
    EXPECT_EQ(r.combo_evaluated[4], 0);
    EXPECT_TRUE(r.expansion_finished);
    EXPECT_FALSE(r.no_accepted_response);
}

TEST_F(PrpExpansion, AContourWithoutActiveCombosFinishesWithoutEvaluation) {
    // The two ways of having nothing to evaluate: contour 0 has no combos at all, contour 1 has
    // two but none of them active.
    std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 0, 3, 3, 5, 5), make_runtime(1, 2, 3, 3, 5, 5)};
    rts[1].active_combos.clear();
    MockSearch m{&rts, [](uint, uint, uint, uint) { return usable(1.0f); }};
    m.run({1, 0});
    // The candidates are built before the active combos are looked at, so one build takes place,
    // with the contours in the order the caller gave.
    EXPECT_EQ(m.builds, (std::vector<std::vector<uint>>{{1, 0}}));
    EXPECT_TRUE(m.evals.empty());
    for (const PrpStandardContourRuntime &r : rts) {
        EXPECT_TRUE(r.expansion_finished);
        EXPECT_TRUE(r.no_accepted_response);
    }
}

TEST_F(PrpExpansion, SummaryLinesOnlyOnTheFirstPassWithDebug) {
    params->prp_debug = true;
    // The maxima equal the initial sizes, so a single level settles everything and the log holds
    // just the summaries.
    std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 2, 3, 4, 3, 4), make_runtime(1, 1, 3, 3, 3, 3)};
    MockSearch m{&rts, [](uint c, uint j, uint, uint) {
                     if (c == 1) return PRPMinContourHitInfo{};
                     // With coverage 0.5 the scores are 1 / 0.25 = 4 for combo 0 and 0.5 / 0.25 =
                     // 2 for combo 1. The summary must therefore name combo 1 and print the
                     // corrected objective 2 instead of the raw 0.5.
                     PRPMinContourHitInfo x = usable(j == 0 ? 1.0f : 0.5f, 0.5f, 0, 0, 3);
                     // The printed coverage 2/4 comes from the anchor counts, not from
                     // contour_coverage, so the count is set to match.
                     x.covered_anchor_count = 2;
                     return x;
                 }};
    {
        LogCapture log;
        m.run({0, 1}, true);
        EXPECT_EQ(log.at(spdlog::level::info),
                  (std::vector<std::string>{"Contour 0: combo 1, k 3/4, hits 3, coverage 2/4, objective 2.",
                                            "Contour 1: no usable Cluster Culling response."}));
    }
    {
        LogCapture log;
        // Debug is still on here; only the first-pass flag differs. The re-runs made by the
        // direction optimisation pass false and would otherwise repeat these lines for each trial.
        m.run({0, 1}, false);
        EXPECT_TRUE(log.messages().empty());
    }
    params->prp_debug = false;
    LogCapture log;
    m.run({0, 1}, true);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(PrpExpansion, OutOfRangeContoursAndShortResultListsThrow) {
    std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 1, 3, 3, 3, 3)};
    MockSearch m{&rts, [](uint, uint, uint, uint) { return usable(1.0f); }};
    // Contour 1 does not exist in a runtime list of length one. The access is checked and throws
    // instead of reading past the end.
    EXPECT_THROW(m.run({0, 1}), std::out_of_range);
    // The evaluator must return at least contour id + 1 entries. An empty list breaks that for
    // contour 0.
    const PrpEvaluateCombosCallback empty_result = [](const std::vector<uint> &, uint, bool) {
        return std::vector<PRPMinContourHitInfo>{};
    };
    EXPECT_THROW(expand_adaptive_krings(rts, {0}, true, m.build(), empty_result), std::out_of_range);
}

// A contour whose rings cannot grow although a combo is still open (here the evaluator
// shrinks the side maxima under the search) and contours still open after the level cap
// leave the search with a warning instead of stopping the process. They keep an eligible
// result when they found one.
TEST_F(PrpExpansion, StalledAndOverlongSearchesEndTheContourWithAWarning) {
    {
        // Combo 0 finds nothing at 3/3 and is left open, because the maxima are still 10 at that
        // moment. The evaluation of combo 1 then lowers them to 3, so an open combo remains but
        // neither side can grow.
        std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 2, 3, 3, 10, 10)};
        MockSearch m{&rts, nullptr};
        // The model is set after construction and changes the very runtimes the search is working
        // on, which is how the limits move in the middle of a level.
        m.model = [&](uint c, uint j, uint ks, uint kd) {
            if (j == 1) {
                rts[c].k_src_max = ks;
                rts[c].k_dst_max = kd;
            }
            return PRPMinContourHitInfo{};
        };
        LogCapture log;
        m.run({0});
        EXPECT_EQ(log.at(spdlog::level::warn),
                  (std::vector<std::string>{
                      "PRP expansion stalled for contour 0 at k 3/3; it keeps the responses found so far."}));
        // The contour leaves the search unfinished, and with no eligible record it is also marked
        // as having no accepted response.
        EXPECT_FALSE(rts[0].expansion_finished);
        EXPECT_TRUE(rts[0].no_accepted_response);
        EXPECT_EQ(m.evals.size(), 2u);
    }
    {
        // Both sides start at 0 with no practical maximum and alternate on the frontier:
        // each level grows one side by doubling, far more levels than allowed.
        const uint huge = 0xFFFFFFFFu;
        std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 2, 0, 0, huge, huge),
                                                   make_runtime(1, 1, 0, 0, huge, huge)};
        MockSearch m{&rts, [](uint, uint j, uint ks, uint kd) {
                         if (j == 1) return usable(5.0f);  // eligible as soon as both rings are non-empty
                         // The smaller ring, or the source ring when they are equal, is reported
                         // on its frontier. At (0, 0) both sides grow, since hop 0 is the frontier
                         // of an empty ring; after that the sizes run (1, 1), (2, 1), (2, 2), (4,
                         // 2) and so on. Objective 1 beats the eligible 5 of combo 1, so this
                         // combo is not pruned.
                         return ks <= kd ? usable(1.0f, 1.0f, ks, 0) : usable(1.0f, 1.0f, 0, kd);
                     }};
        LogCapture log;
        m.run({0, 1});
        EXPECT_EQ(log.at(spdlog::level::warn),
                  (std::vector<std::string>{"PRP expansion exceeded 65 levels for contours [0, 1]; they keep the "
                                            "responses found so far."}));
        // The level cap applies to the search as a whole: 65 builds are made, and both contours
        // are still in the last of them.
        EXPECT_EQ(m.builds.size(), 65u);
        EXPECT_EQ(m.rings_of(1, 0).size(), 65u);
        EXPECT_EQ(m.rings_of(0, 1).size(), 2u);  // eligible at (1, 1)
        for (const PrpStandardContourRuntime &r : rts) EXPECT_FALSE(r.expansion_finished);
        // Contour 0 keeps the response combo 1 found at the second level, although its search
        // never finished. Contour 1 has only the combo that stays open and is left without one.
        EXPECT_FALSE(rts[0].no_accepted_response);
        EXPECT_TRUE(rts[0].combo_hit_infos[1].eligible);
        EXPECT_TRUE(rts[1].no_accepted_response);
    }
}

using PrpExpansionDeathTest = PrpExpansion;

TEST_F(PrpExpansionDeathTest, AnActiveComboOutsideTheComboListsIsFatal) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary
    // instead of continuing from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<PrpStandardContourRuntime> rts{make_runtime(0, 2, 3, 3, 3, 3)};
    // Combo 1 is still active, but the evaluated list now ends at combo 0, so the lists no longer
    // agree in length.
    rts[0].combo_evaluated.resize(1);
    MockSearch m{&rts, [](uint, uint, uint, uint) { return usable(1.0f); }};
    // The message is matched against what the dying process writes to stderr, so the statement
    // first routes the default logger there. The logger is replaced only in the child process.
    EXPECT_DEATH(
        {
            spdlog::set_default_logger(spdlog::stderr_logger_mt("death"));
            m.run({0});
        },
        "Invalid PRP combo 1 for contour 0.");
}

// ---- Direction optimisation --------------------------------------------------------------

// A mesh of one source vertex per hit and one target triangle per hit, unit masses.
struct HitScene {
    // The scene fills only what the cost needs: vertex masses in the mesh and current positions in
    // the simulation data.
    MeshData<std::vector> mesh;
    SimulationData<std::vector> sim;
    std::vector<PRPHitRecord> hits;

    // A VF hit against the triangle with normal n (unnormalised is fine) at depth delta;
    // the hit point has barycentrics (w0, w1, 1 - w0 - w1).
    void add_vf(float3 n, float delta, float w0 = 0.5f, float w1 = 0.25f) {
        const float3 nn = normalize(n);
        // The helper axis must not be nearly parallel to the normal, or the cross product would be
        // close to zero. If the normal has an x component of 0.9 or more in size, y is taken
        // instead of x.
        const float3 a = normalize(cross(std::fabs(nn.x) < 0.9f ? float3(1, 0, 0) : float3(0, 1, 0), nn));
        // With b = nn x a, the triangle (0, a, b) has a x b = nn, so its winding yields the
        // requested normal with the right sign.
        const float3 b = cross(nn, a);
        // Every hit gets four vertices of its own: one source vertex and three triangle corners.
        // Since hits share no vertices, the cost is a plain sum over them.
        const uint base = uint(sim.x_iter.size());
        sim.x_iter.push_back(float3(0, 0, 0));
        sim.x_iter.push_back(float3(0, 0, 0));
        sim.x_iter.push_back(a);
        sim.x_iter.push_back(b);
        // resize fills only the new entries, so the masses stay as long as the position list and
        // earlier entries are left alone.
        mesh.sa_vert_mass.resize(sim.x_iter.size(), 1.0f);
        PRPHitRecord h;
        h.hit_type = PRPHitRecord::VF;
        h.source_verts[0] = base;
        h.target_verts[0] = base + 1;
        h.target_verts[1] = base + 2;
        h.target_verts[2] = base + 3;
        h.weights[0] = w0;
        h.weights[1] = w1;
        h.depth = delta;
        hits.push_back(h);
    }
};

// Displacement cost of the hits when the direction becomes d: each depth scales as
// gamma0 / (n . d). Double precision, from the hit geometry directly.
double model_cost(const HitScene &s, const std::array<double, 3> &d0, const std::array<double, 3> &d) {
    double f = 0.0;
    for (const PRPHitRecord &h : s.hits) {
        // The normal is rebuilt from the stored positions and not taken from the add_vf argument,
        // so the reference works from the same geometry as the tested code.
        const float3 nf = normalize(cross(s.sim.x_iter[h.target_verts[1]] - s.sim.x_iter[h.target_verts[0]],
                                          s.sim.x_iter[h.target_verts[2]] - s.sim.x_iter[h.target_verts[0]]));
        const double n[3] = {nf.x, nf.y, nf.z};
        // g0 and gd are the cosines-like factors for the old and the new direction. With g0 = 0.5
        // and gd = 1 the depth halves. gd must not be zero, so directions perpendicular to a hit
        // normal are outside this model.
        const double g0 = n[0] * d0[0] + n[1] * d0[1] + n[2] * d0[2];
        const double gd = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
        const double w0 = h.weights[0], w1 = h.weights[1], w2 = 1.0 - w0 - w1;
        // The sum of squared weights is the inverse effective mass for unit masses. The default
        // weights 0.5, 0.25 and 0.25 give 1 + 0.25 + 0.0625 + 0.0625 = 1.375.
        const double m = 1.0 + w0 * w0 + w1 * w1 + w2 * w2;  // unit masses
        const double depth = h.depth * g0 / gd;
        // For an unchanged direction and depth 0.05 a hit adds 0.053 squared over 1.375, about
        // 0.00204.
        f += (depth + 0.003) * (depth + 0.003) / m;
    }
    return f;
}

std::array<double, 3> unit(const float3 &v) {
    // The length is computed in double so that the reference values do not inherit float rounding.
    // The vector must not be zero.
    const double l = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
    return {v.x / l, v.y / l, v.z / l};
}

// The Newton step of the cost in the tangent plane of d0 from finite differences.
std::array<double, 3> reference_newton_step(const HitScene &s, const std::array<double, 3> &d0) {
    const std::array<double, 3> a0 = std::fabs(d0[0]) < 0.9 ? std::array<double, 3>{1, 0, 0}
                                                            : std::array<double, 3>{0, 1, 0};
    auto cross3 = [](const std::array<double, 3> &p, const std::array<double, 3> &q) {
        return std::array<double, 3>{p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
    };
    auto norm3 = [](std::array<double, 3> p) {
        const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<double, 3>{p[0] / l, p[1] / l, p[2] / l};
    };
    // e1 and e2 are orthonormal and perpendicular to d0, so (u, v) are coordinates in the tangent
    // plane and (0, 0) is d0 itself.
    const auto e1 = norm3(cross3(a0, d0)), e2 = norm3(cross3(d0, e1));
    auto f = [&](double u, double v) {
        std::array<double, 3> d;
        // The shifted direction is deliberately not normalised: the step is taken in the plane,
        // and normalising happens only when a trial direction is formed.
        for (int i = 0; i < 3; ++i) d[i] = d0[i] + u * e1[i] + v * e2[i];
        return model_cost(s, d0, d);
    };
    // Central differences cancel the first error term. The second derivatives divide by h * h =
    // 1e-8, which only double precision can carry.
    const double h = 1e-4;
    const double f0 = f(0, 0);
    const double gu = (f(h, 0) - f(-h, 0)) / (2 * h), gv = (f(0, h) - f(0, -h)) / (2 * h);
    const double huu = (f(h, 0) - 2 * f0 + f(-h, 0)) / (h * h), hvv = (f(0, h) - 2 * f0 + f(0, -h)) / (h * h);
    const double huv = (f(h, h) - f(h, -h) - f(-h, h) + f(-h, -h)) / (4 * h * h);
    // The 2 x 2 system H s = -g is solved in closed form. It needs a non-zero determinant, so the
    // hits of a scene must constrain both tangent directions.
    const double det = huu * hvv - huv * huv;
    const double su = -(hvv * gu - huv * gv) / det, sv = -(huu * gv - huv * gu) / det;
    // The result is an offset perpendicular to d0, not a direction. The caller adds it to d0 and
    // normalises the sum.
    return {su * e1[0] + sv * e2[0], su * e1[1] + sv * e2[1], su * e1[2] + sv * e2[2]};
}

double angle_between(const float3 &a, const float3 &b) {
    const auto p = unit(a), q = unit(b);
    // Rounding can push the dot product of nearly equal unit vectors just above 1, where acos
    // returns NaN, hence the clamp.
    return std::acos(std::min(1.0, p[0] * q[0] + p[1] * q[1] + p[2] * q[2]));
}

class PrpDirectionOptimisation : public testing::SceneParamsTest {
protected:
    // Contour 0 with three combos; combo 1 is the best and holds the scene's hits with
    // direction d0.
    void build(const HitScene &scene, float3 d0, float best_objective = 1.0f) {
        rts.assign(1, make_runtime(0, 3, 3, 3, 3, 3));
        for (uint j = 0; j < 3; ++j) {
            // The other two combos get twice the objective, so combo 1 stays the best at the start
            // whatever value the test passes.
            PRPMinContourHitInfo x = usable(j == 1 ? best_objective : 2.0f * best_objective);
            x.eligible = true;
            x.combo_idx = j;
            x.sep_dir = rts[0].combo_dirs[j];
            rts[0].combo_hit_infos[j] = x;
        }
        // The direction is written both to the runtime's list and to the record. The optimisation
        // steps from the record's sep_dir, while the list is what an evaluation reads, so the two
        // have to agree.
        rts[0].combo_dirs[1] = d0;
        PRPMinContourHitInfo &best = rts[0].combo_hit_infos[1];
        best.sep_dir = d0;
        best.hits = scene.hits;
        best.hit_count = uint(scene.hits.size());
    }
    std::vector<PrpStandardContourRuntime> rts;
};

// The expected step comes from finite differences of the cost, so the test does not repeat the
// derivative formulas of the code under test.
TEST_F(PrpDirectionOptimisation, TheTrialDirectionIsTheNewtonStepOfTheDisplacementCost) {
    HitScene s;
    // Hit normals 50 to 60 degrees off the direction in three azimuths.
    s.add_vf(float3(1.4f, 0.0f, 1.0f), 0.05f);
    s.add_vf(float3(-0.8f, 1.3f, 1.0f), 0.02f, 0.2f, 0.3f);
    s.add_vf(float3(-0.5f, -1.5f, 1.1f), 0.08f, 0.6f, 0.1f);
    const float3 d0 = normalize(float3(0.1f, 0.1f, 1.0f));
    build(s, d0);
    const auto step = reference_newton_step(s, unit(d0));
    const double step_len = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
    ASSERT_LT(step_len, 0.3);  // inside the trust radius
    // A lower bound on the step keeps the check meaningful: it is five times the 2e-4 tolerance
    // used below, so a trial that never moved would fail.
    ASSERT_GT(step_len, 1e-3);

    std::vector<float3> seen;
    auto evaluate = [&](std::vector<PrpStandardContourRuntime> &r, const std::vector<uint> &cs) {
        ASSERT_EQ(cs, std::vector<uint>{0});
        // During a re-evaluation the active list is narrowed to the optimised combo, and the trial
        // direction is already in combo_dirs.
        EXPECT_EQ(r[0].active_combos, std::vector<uint>{1});
        seen.push_back(r[0].combo_dirs[1]);
        // Better: accepted, with the evaluated direction.
        PRPMinContourHitInfo y = usable(0.5f);
        y.eligible = true;
        y.combo_idx = 1;
        y.sep_dir = r[0].combo_dirs[1];
        // The whole record is replaced, as an expansion would do, so the optimisation has to carry
        // its own counters over to the new one.
        r[0].combo_hit_infos[1] = y;
    };
    optimize_best_directions(rts, {0}, s.mesh, s.sim, 1, evaluate);
    ASSERT_EQ(seen.size(), 1u);
    const auto d = unit(d0);
    // The step lies in the tangent plane of d0, so the trial is d0 + step scaled back to unit
    // length.
    std::array<double, 3> expected{d[0] + step[0], d[1] + step[1], d[2] + step[2]};
    const double l = std::sqrt(expected[0] * expected[0] + expected[1] * expected[1] + expected[2] * expected[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(seen[0][i], expected[i] / l, 2e-4) << i;
    // The cost model improves along the step.
    EXPECT_LT(model_cost(s, d, unit(seen[0])), model_cost(s, d, d));

    const PrpStandardContourRuntime &r = rts[0];
    // The narrowed active list must be put back after the trials, or later stages would see combo
    // 1 alone.
    EXPECT_EQ(r.active_combos, (std::vector<uint>{0, 1, 2}));
    EXPECT_EQ(r.combo_dirs[1].x, seen[0].x);
    EXPECT_EQ(r.combo_hit_infos[1].opt_iter_count, 1u);
    EXPECT_EQ(r.combo_hit_infos[1].opt_accepted_count, 1u);
}

// Near a hit normal the cost's Newton step is far longer than any trust radius, so the
// angle of each trial to the direction before it shows the radius the step was cut to.
TEST_F(PrpDirectionOptimisation, TrustRadiusGrowsOnGoodGainsShrinksOnRejectionAndEndsAtTheFloor) {
    // Good is a large objective gain, Small is a better record without objective gain, and Reject
    // is a worse record.
    enum Verdict { Good, Small, Reject };
    struct Case {
        const char *name;
        std::vector<Verdict> verdicts;  // per trial; the last repeats
        std::vector<double> radii;      // expected trial lengths
        uint accepted;
    };
    // A trial length is the radius before that trial's verdict. In the second case 0.3 grows to
    // 0.6 after Good, stays at 0.6 after Small, and the rejection at 0.6 leaves 0.3 for the last
    // trial. In the third, half of 0.01875 falls below the floor of 0.01 and the trials end.
    const Case cases[] = {
        {"good gains", {Good}, {0.3, 0.6, 1.0, 1.0}, 4},
        {"small gain keeps", {Good, Small, Reject}, {0.3, 0.6, 0.6, 0.3}, 2},
        {"rejections", {Reject}, {0.3, 0.15, 0.075, 0.0375, 0.01875}, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        HitScene s;
        s.add_vf(float3(0, 0, 1), 0.05f);
        s.add_vf(float3(0, 0.02f, 1), 0.05f);
        const float3 d0 = normalize(float3(0.09f, 0, 1));  // about 5 degrees off the normals
        // The start value of 100 leaves room for a full unit of gain per trial: four good trials
        // end at 96.
        build(s, d0, 100.0f);
        std::vector<double> trial_lengths;
        uint call = 0;
        auto evaluate = [&](std::vector<PrpStandardContourRuntime> &r, const std::vector<uint> &) {
            // The call counter is capped at the last verdict, so a one-entry list applies to all
            // trials.
            const Verdict v = tc.verdicts[std::min<size_t>(call++, tc.verdicts.size() - 1)];
            // The step is perpendicular to the unit vector d0, so the tangent of the angle between
            // d0 and the trial equals the step length, which is the radius when the step was cut.
            trial_lengths.push_back(std::tan(angle_between(d0, r[0].combo_dirs[1])));
            // The record still holds the trial's starting point (nothing re-ran the expansion).
            const PRPMinContourHitInfo &cur = r[0].combo_hit_infos[1];
            PRPMinContourHitInfo y = usable(cur.objective);
            y.depth = cur.depth;
            y.eligible = true;
            y.combo_idx = 1;
            // The hits are handed on with the new record, because the next trial builds its cost
            // model from them.
            y.hits = s.hits;
            y.hit_count = uint(s.hits.size());
            // Accepted results report the original direction, so every trial starts from d0.
            y.sep_dir = d0;
            if (v == Good) y.objective -= 1.0f;  // a gain far above the model's prediction
            // With equal objectives the lower depth makes the record win, so the trial is
            // accepted. The gain ratio is still 0, which is why the radius does not grow.
            if (v == Small) y.depth -= 1.0f;     // better on depth only: no objective gain
            if (v == Reject) y.objective += 1.0f;
            r[0].combo_hit_infos[1] = y;
        };
        // The rejection case may use five more iterations than it has radii. That it stops after 5
        // of 10 shows that the floor, not the iteration limit, ended it.
        optimize_best_directions(rts, {0}, s.mesh, s.sim, uint(tc.radii.size()) + (tc.accepted ? 0 : 5), evaluate);
        ASSERT_EQ(trial_lengths.size(), tc.radii.size());
        for (size_t i = 0; i < tc.radii.size(); ++i) EXPECT_NEAR(trial_lengths[i], tc.radii[i], 2e-4) << i;
        const PrpStandardContourRuntime &r = rts[0];
        EXPECT_EQ(r.combo_hit_infos[1].opt_iter_count, uint(tc.radii.size()));
        EXPECT_EQ(r.combo_hit_infos[1].opt_accepted_count, tc.accepted);
        EXPECT_EQ(r.active_combos, (std::vector<uint>{0, 1, 2}));
        if (tc.accepted == 0) {
            // Every rejection restored the old direction and the old hits.
            EXPECT_EQ(r.combo_dirs[1].x, d0.x);
            EXPECT_EQ(r.combo_dirs[1].z, d0.z);
            EXPECT_FLOAT_EQ(r.combo_hit_infos[1].objective, 100.0f);
            EXPECT_EQ(r.combo_hit_infos[1].hits.size(), s.hits.size());
        }
    }
}

// The update itself, at gain ratios either side of the 3/4 growth threshold and at the caps.
TEST(PrpTrustRadius, GrowsOnlyAboveThreeQuartersOfThePredictedGainAndStaysInItsRange) {
    // The ratio is gain over predicted. Growth doubles the radius and cuts it at 1, so 0.6 becomes
    // 1 and not 1.2; a rejection halves it and stops at 0.01, so 0.015 does not become 0.0075. A
    // zero prediction must not count as an infinite ratio.
    struct Case {
        float radius;
        bool accepted;
        float gain, predicted, next;
    } cases[] = {
        {0.3f, true, 0.8f, 1.0f, 0.6f},       // ratio 0.8: grows
        {0.3f, true, 0.5f, 1.0f, 0.3f},       // ratio 0.5: kept
        {0.3f, true, 0.75f, 1.0f, 0.3f},      // exactly 3/4: kept
        {0.3f, true, 0.0f, 1.0f, 0.3f},       // no gain: kept
        {0.3f, true, -0.2f, 1.0f, 0.3f},      // the objective rose: kept
        {0.3f, true, 5e-21f, 0.0f, 0.3f},     // no predicted gain: kept
        {0.6f, true, 2.0f, 1.0f, 1.0f},       // capped at 1
        {0.3f, false, 2.0f, 1.0f, 0.15f},     // rejected: halved whatever the gain
        {0.015f, false, 0.0f, 1.0f, 0.01f},   // floor
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(prp_next_trust_radius(c.radius, c.accepted, c.gain, c.predicted), c.next)
            << c.radius << " " << c.accepted << " " << c.gain << "/" << c.predicted;
}

TEST_F(PrpDirectionOptimisation, OnlyContoursWithAnEligibleBestAndAUsableModelAreStepped) {
    HitScene s;
    s.add_vf(float3(0, 0.1f, 1), 0.01f);
    s.add_vf(float3(0.1f, 0, 1), 0.01f);
    const float3 d0 = normalize(float3(0.3f, 0.2f, 1.0f));
    build(s, d0);
    // A separate copy is needed because vector::assign must not be given a reference to one of the
    // vector's own elements.
    PrpStandardContourRuntime stepped = rts[0];
    rts.assign(4, stepped);
    for (uint c = 0; c < 4; ++c) rts[c].contour_idx = c;
    // 1: nothing eligible. 3: the best record's direction is degenerate.
    for (auto &x : rts[1].combo_hit_infos) x.eligible = false;
    // Only the record's direction is zeroed while combo_dirs keeps d0, so the contour is left out
    // on account of the record.
    rts[3].combo_hit_infos[1].sep_dir = float3(0, 0, 0);
    const std::vector<PrpStandardContourRuntime> before = rts;

    std::vector<std::vector<uint>> calls;
    auto evaluate = [&](std::vector<PrpStandardContourRuntime> &, const std::vector<uint> &cs) {
        calls.push_back(cs);  // leaves the trial's result as it was: not better, rejected
    };
    // With zero iterations nothing is evaluated and no direction is changed.
    optimize_best_directions(rts, {2, 1, 0, 3}, s.mesh, s.sim, 0, evaluate);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(rts[0].combo_dirs[1].x, d0.x);

    optimize_best_directions(rts, {2, 1, 0, 3}, s.mesh, s.sim, 2, evaluate);
    // Contours 2 and 0 are stepped together in the order given. Both appear again in the second
    // iteration, because one rejection only halves the radius to 0.15, well above the floor.
    EXPECT_EQ(calls, (std::vector<std::vector<uint>>{{2, 0}, {2, 0}}));
    for (uint c = 0; c < 4; ++c) {
        // For contours 0 and 2 this shows that a rejected trial puts the old direction back; for 1
        // and 3 that they were never touched.
        EXPECT_EQ(rts[c].combo_dirs[1].y, before[c].combo_dirs[1].y) << c;
        EXPECT_EQ(rts[c].active_combos, before[c].active_combos) << c;
    }
    EXPECT_EQ(rts[0].combo_hit_infos[1].opt_iter_count, 2u);
    EXPECT_EQ(rts[1].combo_hit_infos[1].opt_iter_count, 0u);
}

// The optimisation re-runs the real expansion on the optimised combo only.
TEST_F(PrpDirectionOptimisation, ReevaluationThroughTheExpansionTouchesOnlyTheOptimisedCombo) {
    HitScene s;
    s.add_vf(float3(0, 0.1f, 1), 0.01f);
    s.add_vf(float3(0.1f, 0, 1), 0.01f);
    const float3 d0 = normalize(float3(0.3f, 0.2f, 1.0f));
    std::vector<PrpStandardContourRuntime> r0{make_runtime(0, 3, 3, 3, 3, 3)};
    r0[0].combo_dirs[1] = d0;
    // Scores fall as the direction turns toward +z; every result is eligible at once.
    MockSearch m{&r0, [&](uint c, uint j, uint, uint) {
                     // The score reads the direction from the runtime, so it follows the trial. d0
                     // has z = 1 / sqrt(1.13), about 0.941, which gives roughly 0.530; the lowest
                     // reachable value is 0.5 at z = 1.
                     PRPMinContourHitInfo x = usable(j == 1 ? 1.0f - r0[c].combo_dirs[1].z * 0.5f : 2.0f);
                     // The scene's hits are attached so that the optimisation has normals and
                     // depths to build its model from. Those normals lie close to +z, the side on
                     // which the score falls.
                     x.hits = s.hits;
                     x.hit_count = uint(s.hits.size());
                     return x;
                 }};
    m.run({0});
    ASSERT_EQ(m.evals.size(), 3u);
    const float first_objective = r0[0].combo_hit_infos[1].objective;
    auto evaluate = [&](std::vector<PrpStandardContourRuntime> &r, const std::vector<uint> &cs) {
        // False marks a later pass, which keeps the summary lines quiet, and the mock logs these
        // evaluations behind the first three.
        expand_adaptive_krings(r, cs, false, m.build(), m.evaluate());
    };
    optimize_best_directions(r0, {0}, s.mesh, s.sim, 3, evaluate);
    ASSERT_GT(m.evals.size(), 3u);
    for (size_t i = 3; i < m.evals.size(); ++i) EXPECT_EQ(m.evals[i].combo, 1u);
    const PRPMinContourHitInfo &best = r0[0].combo_hit_infos[1];
    EXPECT_GT(best.opt_accepted_count, 0u);
    EXPECT_LT(best.objective, first_objective);
    EXPECT_GT(r0[0].combo_dirs[1].z, d0.z);
    EXPECT_EQ(r0[0].combo_dirs[1].x, best.sep_dir.x);
    EXPECT_EQ(r0[0].active_combos, (std::vector<uint>{0, 1, 2}));
    // The re-runs must leave the flags and the record of an inactive combo as they were, since the
    // selection still compares all combos afterwards.
    EXPECT_EQ(r0[0].combo_done[0], 1);
    EXPECT_TRUE(r0[0].combo_hit_infos[0].eligible);
}

TEST(PrpHitGeometricNormal, FaceEdgeAndParallelEdgeHits) {
    // Points 0, 1 and 2 span a right triangle in the plane z = 0 with legs 2 and 3, so cross
    // products have length 6. Points 3 and 4 form an edge parallel to 0-1, one unit above it.
    const std::vector<float3> p{float3(0, 0, 0), float3(2, 0, 0), float3(0, 3, 0), float3(0, 0, 1),
                                float3(1, 0, 1)};
    auto hit = [](uint type, std::array<uint, 3> s, std::array<uint, 3> t, float w0 = 0, float w1 = 0) {
        PRPHitRecord h;
        h.hit_type = type;
        for (int i = 0; i < 3; ++i) h.source_verts[i] = s[i], h.target_verts[i] = t[i];
        h.weights[0] = w0;
        h.weights[1] = w1;
        return h;
    };
    // Slots a hit type does not use are filled with the no-vertex marker, so reading one would
    // index far outside the point list.
    const uint N = PRPHitRecord::kNoVertex;
    struct Case {
        PRPHitRecord h;
        float3 expected;
    };
    // The normals are not normalised and follow the vertex order: the FV triangle 0, 2, 1 gives
    // -6. For the parallel edges the weight belongs to the first vertex: the source point is (1.5,
    // 0, 0), the target point (0.5, 0, 1), and target minus source is (-1, 0, 1). The unknown type
    // 7 falls back to +y.
    const Case cases[] = {
        {hit(PRPHitRecord::VF, {3, N, N}, {0, 1, 2}), float3(0, 0, 6)},
        {hit(PRPHitRecord::FV, {0, 2, 1}, {3, N, N}), float3(0, 0, -6)},
        {hit(PRPHitRecord::EE, {0, 1, N}, {0, 2, N}), float3(0, 0, 6)},
        // Parallel edges (0-1 and 3-4): the offset between the two weighted points.
        {hit(PRPHitRecord::EE, {0, 1, N}, {3, 4, N}, 0.25f, 0.5f), float3(-1, 0, 1)},
        {hit(7, {0, 1, 2}, {0, 1, 2}), float3(0, 1, 0)},
    };
    for (const Case &tc : cases) {
        const float3 n = hit_geometric_normal(tc.h, p);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(n[i], tc.expected[i]) << "type " << tc.h.hit_type << " axis " << i;
    }
}

// ---- Response selection ------------------------------------------------------------------

class PrpSelection : public testing::SceneParamsTest {
protected:
    static PRPMinContourHitInfo eligible(float objective, uint combo, float depth = 0.1f, uint hits = 1) {
        // Coverage is 1, so the compared score equals the objective passed in, and ties can be
        // built directly from the arguments.
        PRPMinContourHitInfo x = usable(objective, 1.0f, 0, 0, hits);
        x.eligible = true;
        x.combo_idx = combo;
        x.depth = depth;
        return x;
    }
    // The lookup throws when the key is missing, so reading a counter as 0 also proves that it was
    // written.
    uint counter(const char *key) const { return params->uint_stats.at(key); }
};

TEST_F(PrpSelection, TheBestEligibleRecordWinsAndUnusableOnesNeverDo) {
    // Each record starts with a far better objective than its rivals and is then spoiled in a
    // single field, so the test fails if that one check is missing.
    PRPMinContourHitInfo bad_coverage = eligible(1e-6f, 0), nan_objective = eligible(1e-6f, 0),
                         inf_objective = eligible(1e-6f, 0), no_anchor = eligible(1e-6f, 0),
                         no_hits = eligible(1e-6f, 0), not_flagged = eligible(1e-6f, 0),
                         inf_coverage = eligible(1e-6f, 0);
    bad_coverage.contour_coverage = 0.0f;
    nan_objective.objective = kNaN;
    inf_objective.objective = kInf;
    no_anchor.covered_anchor_count = 0;
    no_hits.hits.clear();
    not_flagged.eligible = false;
    inf_coverage.contour_coverage = kInf;
    const std::vector<PRPMinContourHitInfo> unusable{bad_coverage, nan_objective, inf_objective, no_anchor,
                                                      no_hits,      not_flagged,   inf_coverage};
    struct Case {
        const char *name;
        std::vector<PRPMinContourHitInfo> infos;
        uint expected;  // index of the selected record, or kPrpNoBestHitInfo
    };
    // Ties are broken in order: the score within a small tolerance, then the smaller depth, then
    // fewer hits, then the earlier position. 1.0 and 1.000001 count as equal, so the depth 0.1
    // beats 0.2.
    std::vector<Case> cases = {
        {"lowest objective", {eligible(3, 0), eligible(1, 1), eligible(2, 2)}, 1},
        {"equal: the earlier", {eligible(2, 0), eligible(1, 1), eligible(1, 2)}, 1},
        {"within tolerance: depth decides", {eligible(1.0f, 0, 0.2f), eligible(1.000001f, 1, 0.1f)}, 1},
        {"then fewer hits", {eligible(1, 0, 0.1f, 3), eligible(1, 1, 0.1f, 2)}, 1},
        {"empty list", {}, kPrpNoBestHitInfo},
        {"only unusable", unusable, kPrpNoBestHitInfo},
    };
    Case mixed{"unusable around an eligible one", unusable, 3};
    // The eligible record goes in at index 3 with unusable ones on both sides, so the returned
    // index has to refer to the full list and not to a filtered one.
    mixed.infos.insert(mixed.infos.begin() + 3, eligible(50, 3));
    cases.push_back(mixed);

    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(find_best_hit_info_index(tc.infos), tc.expected);
        std::vector<PrpStandardContourRuntime> rts(3);
        rts[2].contour_idx = 2;
        rts[2].combo_hit_infos = tc.infos;
        // The flag is set as the expansion would set it. Without it an empty selection is treated
        // as an unexpected state and logs a warning.
        rts[2].no_accepted_response = tc.expected == kPrpNoBestHitInfo;
        std::vector<PRPMinContourHitInfo> selected(3);
        selected[0].depth = 7.0f;  // not listed: untouched
        // The slot is filled with an older result first, so a contour without a response must have
        // it cleared and not merely left alone.
        selected[2] = eligible(9, 9);
        std::vector<PRPDebugStats> stats;
        select_runtime_best_results(selected, stats, rts, {2}, false);
        EXPECT_FLOAT_EQ(selected[0].depth, 7.0f);
        const PRPMinContourHitInfo &s = selected[2];
        if (tc.expected == kPrpNoBestHitInfo) {
            // A contour without a response gets a fresh record with only the terminal mark and its
            // contour index, so a later stage finds no hits in it.
            EXPECT_TRUE(s.terminal);
            EXPECT_FALSE(s.eligible);
            EXPECT_TRUE(s.hits.empty());
            EXPECT_EQ(s.contour_idx, 2u);
            EXPECT_EQ(s.combo_idx, 0u);
            EXPECT_EQ(counter(kPrpNoResponseContourCountKey), 1u);
            EXPECT_EQ(counter(kPrpResponseContourCountKey), 0u);
        } else {
            const PRPMinContourHitInfo &want = tc.infos[tc.expected];
            EXPECT_EQ(s.combo_idx, want.combo_idx);
            EXPECT_EQ(s.objective, want.objective);
            EXPECT_EQ(s.hits.size(), want.hits.size());
            EXPECT_FALSE(s.terminal);
            EXPECT_EQ(rts[2].combo_hit_infos[tc.expected].hits.size(), want.hits.size());  // copied, not moved
            EXPECT_EQ(counter(kPrpNoResponseContourCountKey), 0u);
            EXPECT_EQ(counter(kPrpResponseContourCountKey), 1u);
        }
    }
}

TEST_F(PrpSelection, FlippedOptimaAreSkippedAndMissingTerminalStatesWarn) {
    std::vector<PrpStandardContourRuntime> rts(3);
    for (uint c = 0; c < 3; ++c) rts[c].contour_idx = c;
    rts[0].combo_hit_infos = {eligible(2, 0), eligible(1, 1)};
    // The flipped record is also the best one. The selection must then skip the whole contour and
    // not fall back to combo 0 with objective 2.
    rts[0].combo_hit_infos[1].self_collision_flipped = true;
    rts[1].combo_hit_infos = {PRPMinContourHitInfo{}};  // nothing eligible, no terminal state recorded
    rts[2].combo_hit_infos = {eligible(1, 0)};
    std::vector<PRPMinContourHitInfo> selected(3, eligible(5, 5));
    std::vector<PRPDebugStats> stats;
    LogCapture log;
    select_runtime_best_results(selected, stats, rts, {0, 1, 2}, false);
    EXPECT_EQ(log.at(spdlog::level::warn),
              (std::vector<std::string>{
                  "Contour 0, Optimal combo 1 is self-collision flipped; skipping response injection for this "
                  "contour this iteration.",
                  "PRP contour 1 has no selectable response without an explicit no-response terminal state; it "
                  "gets no response."}));
    // A skipped contour differs from one without a response: it carries the flipped mark, is not
    // terminal, and has neither hits nor the eligible flag.
    EXPECT_TRUE(selected[0].self_collision_flipped);
    EXPECT_FALSE(selected[0].terminal);
    EXPECT_FALSE(selected[0].eligible);
    EXPECT_TRUE(selected[0].hits.empty());
    EXPECT_EQ(selected[0].contour_idx, 0u);
    EXPECT_TRUE(selected[1].terminal);
    EXPECT_TRUE(selected[1].hits.empty());
    EXPECT_EQ(selected[2].combo_idx, 0u);
    // The flipped contour 0 counts as having a response, together with contour 2, although nothing
    // is injected for it. Only contour 1 adds to the other counter.
    EXPECT_EQ(counter(kPrpResponseContourCountKey), 2u);
    EXPECT_EQ(counter(kPrpNoResponseContourCountKey), 1u);
}

TEST_F(PrpSelection, CountersAccumulateOverBatchesAndResetBetweenCalls) {
    std::vector<PrpStandardContourRuntime> rts(4);
    rts[0].combo_hit_infos = {eligible(1, 0)};
    rts[1].no_accepted_response = true;
    rts[2].combo_hit_infos = {eligible(1, 0)};
    rts[3].combo_hit_infos = {eligible(1, 0)};
    std::vector<PRPMinContourHitInfo> selected(4);
    std::vector<PRPDebugStats> stats;
    // One frame in three batches: the first overwrites, the later ones add.
    const std::vector<std::vector<uint>> batches{{0, 1}, {2}, {3}};
    // The last argument chooses between overwriting and adding. Passing false for the first batch
    // drops the counts of the call before, and true for the rest sums the frame: contours 0, 2 and
    // 3 respond, contour 1 does not.
    for (size_t b = 0; b < batches.size(); ++b) select_runtime_best_results(selected, stats, rts, batches[b], b != 0);
    EXPECT_EQ(counter(kPrpResponseContourCountKey), 3u);
    EXPECT_EQ(counter(kPrpNoResponseContourCountKey), 1u);
    // An empty list adds nothing, or writes zeros.
    select_runtime_best_results(selected, stats, rts, {}, true);
    EXPECT_EQ(counter(kPrpResponseContourCountKey), 3u);
    // Overwriting applies to both counters, so the response count falls from 3 to 0 although this
    // batch has no such contour.
    select_runtime_best_results(selected, stats, rts, {1}, false);
    EXPECT_EQ(counter(kPrpResponseContourCountKey), 0u);
    EXPECT_EQ(counter(kPrpNoResponseContourCountKey), 1u);
    // A call with no batch at all leaves zeros after the driver's reset, not the last counts.
    reset_prp_response_counters();
    EXPECT_EQ(counter(kPrpResponseContourCountKey), 0u);
    EXPECT_EQ(counter(kPrpNoResponseContourCountKey), 0u);
    // add_prp_counter wraps and creates keys.
    std::unordered_map<std::string, uint> m;
    // The first add creates the key. The second wraps modulo 2^32: 0xFFFFFFFF + 2 gives 1.
    add_prp_counter(true, m, "k", 0xFFFFFFFFu);
    add_prp_counter(true, m, "k", 2);
    EXPECT_EQ(m.at("k"), 1u);
    add_prp_counter(false, m, "k", 5);
    EXPECT_EQ(m.at("k"), 5u);
}

TEST_F(PrpSelection, StatisticsAreRecordedWithDebugForContoursInsideTheStagingList) {
    std::vector<PrpStandardContourRuntime> rts;
    for (uint c = 0; c < 3; ++c) {
        rts.push_back(make_runtime(c, 2, 3, 3, 3, 3));
        rts[c].combo_hit_infos[0] = eligible(1, 0);
        rts[c].combo_evaluated.assign(2, 1);
    }
    rts[1].combo_hit_infos[0].self_collision_flipped = true;
    std::vector<PRPMinContourHitInfo> selected(3);
    // The staging list is one shorter than the contour list, so contour 2 has no slot to write to.
    std::vector<PRPDebugStats> stats(2);
    select_runtime_best_results(selected, stats, rts, {0, 1, 2}, false);
    // Without debug the staging maps stay empty, although the selection itself ran for the same
    // contours.
    EXPECT_TRUE(stats[0].uint_stats.empty());
    params->prp_debug = true;
    select_runtime_best_results(selected, stats, rts, {0, 1, 2}, false);
    EXPECT_EQ(stats[0].uint_stats.at("prp.c0.combo_count"), 2u);
    EXPECT_EQ(stats[1].uint_stats.at("prp.c1.combo_count"), 2u);  // also for a skipped response
    EXPECT_EQ(stats[1].uint_stats.count("prp.c0.combo_count"), 0u);
    // The list must not be enlarged to make room for contour 2; its statistics are dropped.
    EXPECT_EQ(stats.size(), 2u);
    // rfind with position 0 can match only at the start of the key, so this is a prefix test. It
    // shows that the dropped statistics did not end up in the global map either.
    for (const auto &[key, value] : params->uint_stats) EXPECT_EQ(key.rfind("prp.c2.", 0), std::string::npos) << key;
}

}  // namespace
}  // namespace tolv
