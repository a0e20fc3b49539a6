// Validation of the additive continuous collision routines on a large generated set of
// vertex-triangle and edge-edge motions against a double-precision reference: the first
// time at which the true distance along the linear motion falls to the thickness.
//
// The reference samples the motion densely and refines every interval that might reach
// the thickness by bisection. An interval [a, b] is ruled out when the distance cannot
// dip to the thickness inside it: the distance is Lipschitz in time with constant
// L = max |dx_i - dx_j| (the relative speed of any two of the four points bounds the speed
// of the closest points), so its minimum over [a, b] is at least
// (d(a) + d(b) - L (b - a)) / 2. Intervals narrower than kMinInterval that cannot be ruled
// out count as reaching the thickness at their left end, which can only make the
// reference earlier, that is the test stricter.
//
// Soundness asserted: the reported time never lies past the first time the true distance
// falls to thickness - delta. delta is the float rounding of the routines' distance
// evaluation: the routines work in float32 on positions centred on their mean, so the
// distance they see differs from the exact one by a few units of float32 rounding of the
// largest coordinate magnitude S of the eight positions; delta = 64 * 2^-24 * S covers
// that with a wide margin (about 4e-6 for S = 1) and is far below the thicknesses used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/NarrowPhase/accd.h"
#include "distance_reference.h"

using namespace tolv;
using namespace tolv::testing;

namespace {

constexpr double kMinInterval = 1e-7;
constexpr int kSamples = 64;
constexpr double kNever = 2.0;  // reference time of a motion that never reaches the thickness

// One query: the four points' start and end positions in routine order (vertex, triangle
// corners; or edge a, edge b) and the thickness.
struct Query {
    bool vf;
    float3 s[4], e[4];
    float thickness;
    const char *family;
};

std::string describe(const Query &q) {
    char buf[160];
    std::snprintf(buf, sizeof buf, " thickness %.9g", q.thickness);
    std::string out = std::string(q.family) + (q.vf ? " vf" : " ee") + buf;
    for (int k = 0; k < 4; ++k) {
        std::snprintf(buf, sizeof buf, "\n  point %d: (%.9g, %.9g, %.9g) -> (%.9g, %.9g, %.9g)", k, q.s[k].x, q.s[k].y,
                      q.s[k].z, q.e[k].x, q.e[k].y, q.e[k].z);
        out += buf;
    }
    return out;
}

float kernel_toi(const Query &q) {
    return q.vf ? point_triangle_ccd(q.s[0], q.e[0], q.s[1], q.s[2], q.s[3], q.e[1], q.e[2], q.e[3], q.thickness)
                : edge_edge_ccd(q.s[0], q.s[1], q.s[2], q.s[3], q.e[0], q.e[1], q.e[2], q.e[3], q.thickness);
}
float host_toi(const Query &q) {
    return q.vf ? host_point_triangle_ccd(q.s[0], q.e[0], q.s[1], q.s[2], q.s[3], q.e[1], q.e[2], q.e[3], q.thickness)
                : host_edge_edge_ccd(q.s[0], q.s[1], q.s[2], q.s[3], q.e[0], q.e[1], q.e[2], q.e[3], q.thickness);
}

// The motion in double precision.
struct Motion {
    bool vf;
    D3 s[4], v[4];
    double lipschitz;

    explicit Motion(const Query &q) : vf(q.vf) {
        for (int k = 0; k < 4; ++k) {
            s[k] = d3(q.s[k]);
            v[k] = sub(d3(q.e[k]), s[k]);
        }
        double m = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) m = std::max(m, std::sqrt(dist2(v[i], v[j])));
        lipschitz = m * (1 + 1e-12);
    }
    double distance(double t) const {
        D3 x[4];
        for (int k = 0; k < 4; ++k) x[k] = add(s[k], mul(t, v[k]));
        return std::sqrt(vf ? dist2(x[0], ref_point_triangle(x[0], x[1], x[2], x[3]))
                            : ref_segment_segment(x[0], x[1], x[2], x[3]));
    }
};

// First t in [a, b] with distance <= target, kNever when none; d(a) > target.
double first_reach(const Motion &m, double target, double a, double da, double b, double db) {
    if (0.5 * (da + db - m.lipschitz * (b - a)) > target) return kNever;
    if (db <= target && b - a <= kMinInterval) return b;
    if (b - a <= kMinInterval) return a;
    const double c = 0.5 * (a + b), dc = m.distance(c);
    if (dc <= target) {
        const double left = first_reach(m, target, a, da, c, dc);
        return left < kNever ? left : c;
    }
    const double left = first_reach(m, target, a, da, c, dc);
    return left < kNever ? left : first_reach(m, target, c, dc, b, db);
}

// The reference: first time in [0, 1] the true distance falls to target.
double reference_time(const Motion &m, double target) {
    double a = 0, da = m.distance(0);
    if (da <= target) return 0;
    for (int i = 1; i <= kSamples; ++i) {
        const double b = double(i) / kSamples, db = m.distance(b);
        const double t = first_reach(m, target, a, da, b, db);
        if (t < kNever) return t;
        a = b, da = db;
    }
    return kNever;
}

// ---- Generators ----------------------------------------------------------------------------

struct Gen {
    std::mt19937 rng{20261215};
    float uni(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    float3 vec(float s) { return float3(uni(-s, s), uni(-s, s), uni(-s, s)); }
    bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; }
    float3 unit() {
        while (true) {
            const float3 v = vec(1);
            const float l = std::sqrt(dot(v, v));
            if (l > 0.1f && l < 1) return (1.0f / l) * v;
        }
    }
};

float3 lerp3(const float3 &a, const float3 &b, float t) { return a + t * (b - a); }
float3 cross3(const float3 &a, const float3 &b) {
    return float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Random motions of four points in a box, large steps.
Query random_motion(Gen &g, bool vf) {
    Query q{vf, {}, {}, g.uni(0, 0.05f), "random"};
    const float reach = g.coin() ? 2.5f : 0.3f;
    for (int k = 0; k < 4; ++k) {
        q.s[k] = g.vec(1);
        q.e[k] = q.s[k] + g.vec(reach);
    }
    return q;
}

// A vertex crossing the plane of a (moving) triangle at barycentric coordinates near an
// edge or a corner, just inside or just outside.
Query through_near_edges_and_corners(Gen &g) {
    Query q{true, {}, {}, g.coin() ? 0.0f : g.uni(0, 0.01f), "vertex through near edge/corner"};
    const float3 t0 = g.vec(1), t1 = g.vec(1), t2 = g.vec(1);
    float w1, w2;
    const float near = g.coin() ? 1e-3f : 1e-6f;
    switch (std::uniform_int_distribution<int>(0, 3)(g.rng)) {
        case 0: w1 = g.uni(-near, near), w2 = g.uni(0, 1); break;                  // near edge t0-t2
        case 1: w1 = g.uni(0, 1), w2 = g.uni(-near, near); break;                  // near edge t0-t1
        case 2: w1 = g.uni(-near, near), w2 = g.uni(-near, near); break;           // near corner t0
        default: w1 = g.uni(0, 1), w2 = 1 - w1 + g.uni(-near, near); break;        // near edge t1-t2
    }
    const float3 hit = t0 + w1 * (t1 - t0) + w2 * (t2 - t0);
    const float3 n = cross3(t1 - t0, t2 - t0);
    const float ln = std::sqrt(dot(n, n));
    const float3 dir = ln > 0 ? (1.0f / ln) * n + 0.3f * g.vec(1) : g.unit();
    const float before = g.uni(0.05f, 1.0f), after = g.uni(0.05f, 1.0f);
    q.s[0] = hit + before * dir, q.e[0] = hit - after * dir;
    const float3 drift = g.coin() ? float3(0, 0, 0) : g.vec(0.2f);
    q.s[1] = t0, q.s[2] = t1, q.s[3] = t2;
    q.e[1] = t0 + drift, q.e[2] = t1 + drift, q.e[3] = t2 + drift;
    if (g.coin()) q.e[1 + std::uniform_int_distribution<int>(0, 2)(g.rng)] += g.vec(0.1f);
    return q;
}

// Edge pairs: parallel (approaching, sliding, separating) or crossing (one passes over the
// other, possibly through it).
Query parallel_or_crossing_edges(Gen &g) {
    Query q{false, {}, {}, g.coin() ? 0.0f : g.uni(0, 0.01f), "parallel/crossing edges"};
    const float3 a0 = g.vec(1), dir = g.unit();
    const float la = g.uni(0.1f, 1.5f);
    const float3 a1 = a0 + la * dir;
    float3 side = cross3(dir, g.unit());
    side = (1.0f / std::sqrt(dot(side, side))) * side;
    const float gap = q.thickness + g.uni(1e-4f, 0.2f);
    float3 b0, b1;
    if (g.coin()) {  // parallel (up to a tiny tilt), offset sideways and along
        const float shift = g.uni(-1.0f, 1.0f);
        b0 = a0 + shift * dir + gap * side;
        b1 = b0 + g.uni(0.1f, 1.5f) * dir + g.uni(-1e-4f, 1e-4f) * side;
        q.family = "parallel edges";
    } else {  // crossing: b perpendicular over a's middle
        float3 across = cross3(dir, side);
        const float3 mid = a0 + g.uni(-0.1f, 1.1f) * (a1 - a0) + gap * side;
        b0 = mid - g.uni(0.05f, 1) * across, b1 = mid + g.uni(0.05f, 1) * across;
        q.family = "crossing edges";
    }
    q.s[0] = a0, q.s[1] = a1, q.s[2] = b0, q.s[3] = b1;
    // Edge b moves towards, through or along edge a; a may move too.
    const float3 move = g.uni(-1.5f, 0.5f) * gap * side * (1.0f / std::max(gap, 1e-3f)) + g.vec(0.3f);
    for (int k = 0; k < 4; ++k) q.e[k] = q.s[k];
    q.e[2] = b0 + move, q.e[3] = b1 + move;
    if (g.coin()) {
        const float3 ma = g.vec(0.2f);
        q.e[0] = a0 + ma, q.e[1] = a1 + ma;
    }
    return q;
}

// Grazing motions: the closest approach along the motion lies within a relative 1e-3 of
// the thickness, either side. Passing: the vertex moves along the triangle's normal beside
// a corner, outside both of the corner's edges, so its distance is hypot(clearance, s);
// edge b passes beyond edge a's end the same way. Sliding: the vertex slides over the
// face, edge b slides along edge a, at a constant distance near the thickness.
Query grazing(Gen &g, bool vf, bool sliding) {
    Query q{vf, {}, {}, g.uni(0.002f, 0.05f), sliding ? "sliding graze" : "passing graze"};
    const float clearance = q.thickness * (1 + g.uni(-1e-3f, 1e-3f));
    const float before = g.uni(0.1f, 1), after = g.uni(0.1f, 1);
    const float3 t0 = g.vec(1), t1 = g.vec(1), t2 = g.vec(1);
    const float3 n = cross3(t1 - t0, t2 - t0);
    const float ln = std::sqrt(dot(n, n));
    if (ln < 1e-2f) return grazing(g, vf, sliding);
    const float3 nn = (1.0f / ln) * n;
    const auto unit_of = [](const float3 &v) { return (1.0f / std::sqrt(dot(v, v))) * v; };
    if (vf) {
        float3 centre, move;
        if (sliding) {
            const float3 along = unit_of(cross3(nn, t1 - t0));
            centre = (t0 + t1 + t2) * (1.0f / 3.0f) + clearance * nn;
            move = along;
        } else {
            const float3 out = -1.0f * (unit_of(t1 - t0) + unit_of(t2 - t0));
            centre = t0 + clearance * unit_of(out);
            move = nn;
        }
        q.s[0] = centre - before * move, q.e[0] = centre + after * move;
        q.s[1] = q.e[1] = t0, q.s[2] = q.e[2] = t1, q.s[3] = q.e[3] = t2;
    } else {
        const float3 u = unit_of(t1 - t0), side = unit_of(cross3(u, nn)), across = cross3(u, side);
        const float la = g.uni(0.2f, 1.5f);
        const float3 a0 = t0, a1 = t0 + la * u;
        float3 mid, move;
        if (sliding) {
            mid = lerp3(a0, a1, g.uni(0.1f, 0.9f)) + clearance * side;
            move = u;
        } else {
            mid = a1 + clearance * u;
            move = side;
        }
        const float3 b0 = mid - g.uni(0.1f, 1) * across, b1 = mid + g.uni(0.1f, 1) * across;
        q.s[0] = q.e[0] = a0, q.s[1] = q.e[1] = a1;
        q.s[2] = b0 - before * move, q.s[3] = b1 - before * move;
        q.e[2] = b0 + after * move, q.e[3] = b1 + after * move;
    }
    return q;
}

// No relative motion: still, or one common translation.
Query zero_motion(Gen &g, bool vf) {
    Query q = random_motion(g, vf);
    q.family = "zero motion";
    const float3 common = g.coin() ? float3(0, 0, 0) : g.vec(1);
    for (int k = 0; k < 4; ++k) q.e[k] = q.s[k] + common;
    return q;
}

// Degenerate elements: a triangle with coincident or collinear corners, an edge of zero
// length, moving through the other element.
Query degenerate(Gen &g, bool vf) {
    Query q = random_motion(g, vf);
    q.family = "degenerate element";
    const int kind = std::uniform_int_distribution<int>(0, 2)(g.rng);
    if (vf) {
        if (kind == 0) {  // two corners coincide
            q.s[3] = q.s[2], q.e[3] = q.e[2];
        } else if (kind == 1) {  // collinear corners
            q.s[3] = lerp3(q.s[1], q.s[2], 0.3f), q.e[3] = lerp3(q.e[1], q.e[2], 0.3f);
        } else {  // all three at one point
            q.s[2] = q.s[3] = q.s[1], q.e[2] = q.e[3] = q.e[1];
        }
    } else {
        if (kind == 0) {  // edge a is a point
            q.s[1] = q.s[0], q.e[1] = q.e[0];
        } else if (kind == 1) {  // edge b is a point
            q.s[3] = q.s[2], q.e[3] = q.e[2];
        } else {  // edge a nearly a point
            q.s[1] = q.s[0] + float3(1e-6f, 0, 0), q.e[1] = q.e[0] + float3(0, 1e-6f, 0);
        }
    }
    return q;
}

double scale_of(const Query &q) {
    double s = q.thickness;
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) s = std::max({s, std::abs(double(q.s[k][c])), std::abs(double(q.e[k][c]))});
    return s;
}

}  // namespace

TEST(CcdValidation, NoFalseNegativesOnGeneratedMotions) {
    nuvra::compute::reset_device_assert_count();
    Gen g;
    std::vector<Query> queries;
    const auto add = [&](int n, const std::function<Query()> &make) {
        for (int i = 0; i < n; ++i) {
            Query q = make();
            // The routines take pairs that start outside the thickness (with room for the
            // rounding band below).
            const Motion m(q);
            if (m.distance(0) <= q.thickness + 1e-4 + 64 * 0x1p-24 * scale_of(q)) {
                --i;
                continue;
            }
            queries.push_back(q);
        }
    };
    for (bool vf : {true, false}) {
        add(15000, [&] { return random_motion(g, vf); });
        add(8000, [&] { return grazing(g, vf, false); });
        add(80, [&] { return grazing(g, vf, true); });
        add(2500, [&] { return zero_motion(g, vf); });
        add(5000, [&] { return degenerate(g, vf); });
    }
    add(12000, [&] { return through_near_edges_and_corners(g); });
    add(12000, [&] { return parallel_or_crossing_edges(g); });
    ASSERT_GE(queries.size(), 50000u);

    std::vector<double> ratios;
    size_t evaluated = 0, restricted = 0, within_rounding = 0;
    // Failures per family and routine, with the first case of each kept for the message.
    std::map<std::string, std::pair<size_t, std::string>> failures;
    const auto fail = [&](const std::string &key, const std::string &what) {
        auto &f = failures[key];
        if (f.first++ == 0) f.second = what;
    };
    for (const Query &q : queries) {
        const Motion m(q);
        const double delta = 64 * 0x1p-24 * scale_of(q);
        const double t_true = reference_time(m, q.thickness);
        const double t_sound = reference_time(m, q.thickness - delta);
        const bool zero = std::string(q.family) == "zero motion";
        for (bool host : {false, true}) {
            const float toi = host ? host_toi(q) : kernel_toi(q);
            ++evaluated;
            const std::string key = std::string(q.family) + (q.vf ? " vf" : " ee") + (host ? " host" : " kernel");
            char buf[200];
            std::snprintf(buf, sizeof buf, "toi %.9g, true first time %.9g (%.9g at thickness less %.3g) for ", toi,
                          t_true, t_sound, delta);
            const std::string times = buf + describe(q);
            if (!(std::isfinite(toi) && toi > 0.0f && toi <= 1.0f)) {
                fail(key + ": result outside (0, 1]", times);
                continue;
            }
            if (zero && toi != 1.0f) fail(key + ": restricts a pair without relative motion", times);
            // The sound behaviour: never past the first reach of the thickness (less the
            // rounding band). A result of 1.0 is past every reach inside the step.
            if (t_sound < kNever && double(toi) > t_sound) fail(key + ": false negative", times);
            if (t_true < kNever && double(toi) > t_true) ++within_rounding;
            if (t_true < kNever && t_true > 0) {
                ++restricted;
                ratios.push_back(double(toi) / t_true);
            }
        }
    }
    for (const auto &[key, f] : failures)
        ADD_FAILURE() << f.first << " x " << key << "; first case: " << f.second;
    ASSERT_GE(evaluated, 100000u);
    ASSERT_GT(ratios.size(), 20000u);
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    const double median = ratios[ratios.size() / 2];
    const auto lowest = *std::min_element(ratios.begin(), ratios.end());
    std::printf("[ccd validation] %zu queries (%zu evaluations), %zu reach the thickness within the step; "
                "median reported/true time %.4f, lowest %.3g; %zu past the true time within the rounding band\n",
                queries.size(), evaluated, restricted, median, lowest, within_rounding);
    // A useful bound: typically close to the true time, not a tiny fraction of it.
    EXPECT_GT(median, 0.5);
    EXPECT_EQ(nuvra::compute::device_assert_count(), 0u);
}

// The reference itself, on motions with a closed-form first time.
TEST(CcdValidation, ReferenceFindsKnownFirstTimes) {
    const float3 t0(-1, -1, 0), t1(2, -1, 0), t2(-1, 2, 0);
    // A vertex falling straight from height 1 to -1 reaches thickness 0.1 at t = 0.45.
    Query q{true, {float3(0, 0, 1), t0, t1, t2}, {float3(0, 0, -1), t0, t1, t2}, 0.1f, "known"};
    EXPECT_NEAR(reference_time(Motion(q), 0.1), 0.45, 1e-6);
    // Passing over the face at height 0.1005 never reaches 0.1; at 0.0995 it does, first
    // where the path enters the region above the face (x = -1 at t = 0.25 of the path
    // from x = -1.5 to 0.5).
    for (float h : {0.1005f, 0.0995f}) {
        Query r{true, {float3(-1.5f, 0, h), t0, t1, t2}, {float3(0.5f, 0, h), t0, t1, t2}, 0.1f, "known"};
        const double t = reference_time(Motion(r), 0.1);
        if (h > 0.1f) {
            EXPECT_EQ(t, kNever);
        } else {
            // Distance to the edge x = -1 is hypot(x + 1, h) <= 0.1 from x = -1 - sqrt(0.01 - h^2).
            const double x = -1 - std::sqrt(0.01 - double(h) * double(h));
            EXPECT_NEAR(t, (x + 1.5) / 2.0, 1e-6);
        }
    }
    // A dip far shorter than one sampling interval is found: a vertical edge whose lower end
    // sweeps over edge a at height 0.0499 reaches thickness 0.05 only while |y| <= 0.0032,
    // about 1.6e-4 of the step, between samples (y = 0 at t = 20 / 40.3).
    const float z = 0.0499f, thick = 0.05f;
    Query e{false, {float3(0, 0, 0), float3(1, 0, 0), float3(0.5f, -20, z), float3(0.5f, -20, 0.5f)},
            {float3(0, 0, 0), float3(1, 0, 0), float3(0.5f, 20.3f, z), float3(0.5f, 20.3f, 0.5f)}, thick, "known"};
    const double y = -std::sqrt(double(thick) * thick - double(z) * z);
    const double speed = double(20.3f) + 20;
    EXPECT_NEAR(reference_time(Motion(e), thick), (y + 20) / speed, 1e-6);
}

// Motions found by the generated set, kept exactly: a vertex against a triangle whose
// corners are collinear up to float rounding (the plane projection is taken from a
// near-zero Gram determinant), and two nearly parallel edges (the host routine takes the
// ill-conditioned line solution). Both routines of each family must stop at or before the
// true first reach.
TEST(CcdValidation, RecordedMotionsStopBeforeTheFirstReach) {
    const Query cases[] = {
        {true,
         {float3(-0.43600297f, 0.639420629f, -0.27836436f), float3(-0.571678519f, 0.279530048f, 0.970440149f),
          float3(-0.26433754f, 0.711657882f, -0.721920788f), float3(-0.479476213f, 0.409168422f, 0.462731838f)},
         {float3(-0.201989353f, 0.607976437f, -0.526748896f), float3(-0.424477369f, 0.387402177f, 1.05492139f),
          float3(-0.404250503f, 0.554615974f, -0.650513709f), float3(-0.418409318f, 0.43756631f, 0.543290854f)},
         0.0444405079f,
         "collinear triangle"},
        {false,
         {float3(-0.3359676f, -0.265165329f, 0.374431849f), float3(-0.852197528f, -1.0472461f, 1.29050279f),
          float3(-0.306969494f, -0.140278041f, 0.191545099f), float3(-0.71614635f, -0.760160148f, 0.917621911f)},
         {float3(-0.236598626f, -0.321155518f, 0.389250338f), float3(-0.752828538f, -1.10323632f, 1.30532122f),
          float3(0.203309089f, -0.192907155f, 0.483958483f), float3(-0.205867767f, -0.812789261f, 1.21003532f)},
         0.0042296052f,
         "nearly parallel edges"},
    };
    for (const Query &q : cases) {
        const Motion m(q);
        const double t_sound = reference_time(m, q.thickness - 64 * 0x1p-24 * scale_of(q));
        ASSERT_LT(t_sound, 0.3) << q.family;  // the motion does reach the thickness early
        EXPECT_LE(double(kernel_toi(q)), t_sound) << q.family << " kernel";
        EXPECT_LE(double(host_toi(q)), t_sound) << q.family << " host";
    }
}
