#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Solver/CollisionDetector/NarrowPhase/straight_motion.h"
#include "distance_reference.h"

using namespace tolv;
using namespace tolv::testing;

namespace {

struct Motion {
    const char *name;
    bool vf;
    float3 start[4], end[4];
    bool keeps_apart;
};

// Distance of the pair at time t of its straight motion, in double (independent reference).
double reference_distance(bool vf, const float3 (&start)[4], const float3 (&end)[4], double t) {
    D3 x[4];
    for (int k = 0; k < 4; ++k) x[k] = add(mul(1.0 - t, d3(start[k])), mul(t, d3(end[k])));
    if (vf) return std::sqrt(dist2(x[0], ref_point_triangle(x[0], x[1], x[2], x[3])));
    return std::sqrt(ref_segment_segment(x[0], x[1], x[2], x[3]));
}

// Smallest distance over 4000 samples, refined around the best one by a ternary search.
double sampled_min_distance(bool vf, const float3 (&start)[4], const float3 (&end)[4]) {
    constexpr int kSamples = 4000;
    double m = 1e300;
    int best = 0;
    for (int i = 0; i <= kSamples; ++i) {
        const double d = reference_distance(vf, start, end, double(i) / kSamples);
        if (d < m) m = d, best = i;
    }
    double lo = std::max(0.0, (best - 1.0) / kSamples), hi = std::min(1.0, (best + 1.0) / kSamples);
    for (int k = 0; k < 100; ++k) {
        const double a = lo + (hi - lo) / 3.0, b = hi - (hi - lo) / 3.0;
        if (reference_distance(vf, start, end, a) < reference_distance(vf, start, end, b)) hi = b;
        else lo = a;
    }
    return std::min(m, reference_distance(vf, start, end, 0.5 * (lo + hi)));
}

// The distance the rule asks a pair to keep: its fraction of the nearer end distance.
double keep_limit(bool vf, const float3 (&start)[4], const float3 (&end)[4], double d0, double d1) {
    (void)vf;
    double motion = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const D3 a = sub(d3(end[i]), d3(start[i])), b = sub(d3(end[j]), d3(start[j]));
            motion = std::max(motion, std::sqrt(dist2(a, b)));
        }
    const double nearer = std::min(d0, d1);
    return straight_motion_keep_fraction(nearer, motion) * nearer;
}

}  // namespace

// Cases a frame meets: a vertex through a face, round a face's edge, up to a face and along
// it; edges crossing and edges passing by. A triangle in the plane y = 0.
TEST(StraightMotion, TellsPassingThroughFromApproachingAndSliding) {
    const float3 t0(-1, 0, -1), t1(1, 0, -1), t2(0, 0, 1);
    const float3 a0(-1, 0, 0), a1(1, 0, 0);
    const Motion cases[] = {
        {"vertex through the face", true, {{0, 0.5f, 0}, t0, t1, t2}, {{0, -0.5f, 0}, t0, t1, t2}, false},
        {"vertex through the face, face moving", true, {{0, 0.1f, 0}, t0, t1, t2},
         {{0, 0.3f, 0}, t0 + float3(0, 0.5f, 0), t1 + float3(0, 0.5f, 0), t2 + float3(0, 0.5f, 0)}, false},
        {"vertex up to the face", true, {{0, 0.5f, 0}, t0, t1, t2}, {{0, 1e-3f, 0}, t0, t1, t2}, true},
        {"vertex sliding along the face at its gap", true, {{-0.3f, 1e-3f, 0}, t0, t1, t2},
         {{0.3f, 1e-3f, 0.2f}, t0, t1, t2}, true},
        {"vertex from above to below, round the face", true, {{3, 0.5f, 0}, t0, t1, t2},
         {{3, -0.5f, 0}, t0, t1, t2}, true},
        {"vertex through the face's edge", true, {{-0.5f, 0.05f, -0.999f}, t0, t1, t2},
         {{0.5f, -0.05f, -0.999f}, t0, t1, t2}, false},
        {"vertex sliding over the face's edge at its gap in a short move", true, {{0, 2e-3f, -1.01f}, t0, t1, t2},
         {{0, 1e-3f, -0.99f}, t0, t1, t2}, true},
        {"vertex passing close by the face's edge in a long move", true, {{-0.5f, 0.05f, -1.01f}, t0, t1, t2},
         {{0.5f, -0.05f, -1.01f}, t0, t1, t2}, false},
        {"edge sliding over an edge at its gap", false, {a0, a1, {-0.5f, 1e-3f, -1}, {-0.5f, 1e-3f, 1}},
         {a0, a1, {0.5f, 1e-3f, -1}, {0.5f, 1e-3f, 1}}, true},
        {"vertex passing the face's edge at a distance", true, {{-0.5f, 0.05f, -1.2f}, t0, t1, t2},
         {{0.5f, -0.05f, -1.2f}, t0, t1, t2}, true},
        {"edges crossing", false, {a0, a1, {0, 0.5f, -1}, {0, 0.5f, 1}}, {a0, a1, {0, -0.5f, -1}, {0, -0.5f, 1}},
         false},
        {"edges approaching", false, {a0, a1, {0, 0.5f, -1}, {0, 0.5f, 1}}, {a0, a1, {0, 2e-3f, -1}, {0, 2e-3f, 1}},
         true},
        {"edge passing beside", false, {a0, a1, {3, 0.5f, -1}, {3, 0.5f, 1}}, {a0, a1, {3, -0.5f, -1}, {3, -0.5f, 1}},
         true},
    };
    for (const Motion &m : cases) {
        EXPECT_EQ(straight_motion_keeps_apart(m.vf, m.start, m.end), m.keeps_apart) << m.name;
        // The table agrees with the sampled distance.
        const double d0 = reference_distance(m.vf, m.start, m.end, 0.0), d1 = reference_distance(m.vf, m.start, m.end, 1.0);
        EXPECT_EQ(sampled_min_distance(m.vf, m.start, m.end) >= keep_limit(m.vf, m.start, m.end, d0, d1), m.keeps_apart)
            << m.name;
    }
}

// Random pairs and motions against the sampled distance: where the sampled minimum is
// clearly below (above) the kept fraction of the nearer end distance, the pair passes
// (keeps apart).
TEST(StraightMotion, AgreesWithSampledDistanceOnRandomMotions) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto point = [&] { return float3(u(rng), u(rng), u(rng)); };
    int passing = 0, apart = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const bool vf = trial % 2 == 0;
        float3 start[4], end[4];
        for (int k = 0; k < 4; ++k) {
            start[k] = point();
            end[k] = start[k] + 0.5f * point();
        }
        const double d0 = reference_distance(vf, start, end, 0.0), d1 = reference_distance(vf, start, end, 1.0);
        const double limit = keep_limit(vf, start, end, d0, d1);
        const double m = sampled_min_distance(vf, start, end);
        // Too close to the limit for the refined sampling to decide.
        if (std::abs(m - limit) < 1e-3 * limit + 1e-9) continue;
        const bool keeps = straight_motion_keeps_apart(vf, start, end);
        EXPECT_EQ(keeps, m > limit) << "trial " << trial << " sampled min " << m << " limit " << limit;
        (keeps ? apart : passing) += 1;
    }
    // Both outcomes are exercised.
    EXPECT_GT(passing, 25);
    EXPECT_GT(apart, 25);
}

// The inertial-path rule: a pair that passes through counts only over a motion above the
// least one asked for; a pair pressed in by a short move, or one sliding along a face at its
// distance over a long one, does not count at all.
TEST(StraightMotion, InertialPathCountsOnlyLongPassingMotions) {
    const float3 tri[3] = {float3(-1.0f, 0.0f, -1.0f), float3(1.0f, 0.0f, -1.0f), float3(0.0f, 0.0f, 1.0f)};
    auto vf = [&](float3 a, float3 b, float3 (&start)[4], float3 (&end)[4]) {
        start[0] = a;
        end[0] = b;
        for (int k = 0; k < 3; ++k) start[k + 1] = end[k + 1] = tri[k];
    };
    struct Case {
        const char *name;
        float3 from, to;
        double least;
        bool counts;
    };
    const Case cases[] = {
        {"through, 0.4 over least 0.1", float3(0.0f, 0.2f, 0.0f), float3(0.0f, -0.2f, 0.0f), 0.1, true},
        {"through, 0.4 under least 0.5", float3(0.0f, 0.2f, 0.0f), float3(0.0f, -0.2f, 0.0f), 0.5, false},
        {"pressed in by 1 mm", float3(0.0f, 0.002f, 0.0f), float3(0.0f, 0.001f, 0.0f), 0.0, false},
        {"sliding 1 m at 1 mm", float3(-0.4f, 0.001f, 0.0f), float3(0.4f, 0.001f, 0.0f), 0.1, false},
    };
    for (const Case &c : cases) {
        float3 start[4], end[4];
        vf(c.from, c.to, start, end);
        EXPECT_EQ(inertial_path_passes(true, start, end, c.least), c.counts) << c.name;
    }
}
