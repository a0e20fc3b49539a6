#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "distance_reference.h"

using namespace tolv;

namespace {

using namespace tolv::testing;

D3 tri_point(const float3 &w, const float3 &t0, const float3 &t1, const float3 &t2) {
    return add(add(mul(w.x, d3(t0)), mul(w.y, d3(t1))), mul(w.z, d3(t2)));
}

void expect_triangle_weights_valid(const float3 &w, const char *who) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(w[i], 0.0f) << who;
        EXPECT_LE(w[i], 1.0f) << who;
    }
    EXPECT_NEAR(w.x + w.y + w.z, 1.0f, 1e-5f) << who;
}

std::mt19937 &rng() {
    static std::mt19937 r(20261215);
    return r;
}
float uni(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng()); }
float3 rand3(float s) { return float3(uni(-s, s), uni(-s, s), uni(-s, s)); }

}  // namespace

TEST(Distance, SolveSymmetric2x2SolvesOrLeavesTheResult) {
    float2 x(7.0f, -7.0f);
    // Singular (rank one) and zero matrices: not solved, x untouched.
    for (const float2x2 &m : {make_float2x2(float2(1, 2), float2(2, 4)), float2x2()}) {
        EXPECT_FALSE(solve_symmetric_2x2(m, float2(1, 1), x));
        EXPECT_EQ(x, float2(7.0f, -7.0f));
    }
    const float2x2 m = make_float2x2(float2(4, 1), float2(1, 3));
    ASSERT_TRUE(solve_symmetric_2x2(m, float2(1, 2), x));
    EXPECT_NEAR(x.x, 1.0 / 11.0, 1e-7);
    EXPECT_NEAR(x.y, 7.0 / 11.0, 1e-7);
    // A tiny but nonzero determinant still solves: no tolerance.
    EXPECT_TRUE(solve_symmetric_2x2(make_float2x2(float2(1e-10f, 0), float2(0, 1e-10f)), float2(1e-10f, 0), x));
    EXPECT_FLOAT_EQ(x.x, 1.0f);
}

TEST(Distance, PointSegmentAndPlaneWeights) {
    const float3 a(0, 0, 0), b(2, 0, 0);
    // Unclamped projection parameter.
    EXPECT_EQ(point_segment_weights(float3(3, 1, 0), a, b), float2(-0.5f, 1.5f));
    EXPECT_EQ(point_segment_weights(float3(0.5f, -4, 2), a, b), float2(0.75f, 0.25f));
    // Degenerate below the float epsilon in squared length: midpoint.
    const float3 tiny(std::sqrt(1.1e-7f), 0, 0), small(std::sqrt(1.3e-7f), 0, 0);
    EXPECT_EQ(point_segment_weights(float3(5, 0, 0), a, tiny), float2(0.5f, 0.5f));
    EXPECT_NE(point_segment_weights(float3(5, 0, 0), a, small), float2(0.5f, 0.5f));

    // Plane weights reproduce the projection, also outside the triangle.
    const float3 t0(0, 0, 0), t1(1, 0, 0), t2(0, 1, 0);
    const float3 w = point_plane_weights(float3(2, 0.5f, 3), t0, t1, t2);
    EXPECT_FLOAT_EQ(w.x, -1.5f);
    EXPECT_FLOAT_EQ(w.y, 2.0f);
    EXPECT_FLOAT_EQ(w.z, 0.5f);
    // Collinear vertices: exact zero Gram determinant gives a third each.
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(third, 0.33333334f);
    EXPECT_EQ(point_plane_weights(float3(0, 1, 0), t0, t1, float3(2, 0, 0)), float3((1.0f - third) - third, third, third));
}

// Closest points of random configurations, on the device and host routines, against the
// double-precision reference. The triangles include strongly obtuse ones and the points lie
// in every region, above, below and in the plane.
TEST(Distance, PointTriangleMatchesReferenceOnRandomConfigurations) {
    int obtuse_vertex_region = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        const float3 t0 = rand3(1), t1 = rand3(1);
        // Every fourth triangle: third vertex close to the first edge's line, very obtuse.
        const float3 t2 = (iter % 4 == 0) ? t0 + uni(0.2f, 0.8f) * (t1 - t0) + rand3(0.05f) : rand3(1);
        float3 p = rand3(2);
        if (iter % 5 == 0) {  // in the plane
            const float u = uni(-1.5f, 2.5f), v = uni(-1.5f, 2.5f);
            p = t0 + u * (t1 - t0) + v * (t2 - t0);
        }
        const D3 ref = ref_point_triangle(d3(p), d3(t0), d3(t1), d3(t2));
        const double ref_d2 = dist2(d3(p), ref);
        const float3 plane = point_plane_weights(p, t0, t1, t2);
        if (int(plane.x < 0) + int(plane.y < 0) + int(plane.z < 0) == 2) ++obtuse_vertex_region;
        for (bool host : {false, true}) {
            const char *who = host ? "host" : "kernel";
            const float3 w =
                host ? host_point_triangle_closest_weights(p, t0, t1, t2) : point_triangle_closest_weights(p, t0, t1, t2);
            expect_triangle_weights_valid(w, who);
            const double err = std::sqrt(dist2(tri_point(w, t0, t1, t2), ref));
            ASSERT_LT(err, 1e-3) << who << " iter " << iter;
        }
        const float d2 = point_triangle_distance_squared(p, t0, t1, t2);
        ASSERT_NEAR(d2, ref_d2, 2e-5 * (1 + ref_d2)) << iter;
    }
    EXPECT_GT(obtuse_vertex_region, 1000);
}

TEST(Distance, PointTriangleRegions) {
    const float3 t0(0, 0, 0), t1(2, 0, 0), t2(0, 2, 0);
    struct Case {
        const char *name;
        float3 p, t0, t1, t2;
        float3 kernel, host;  // expected weights
    };
    const float r = std::sqrt(5e-8f);  // edge length^2 between the host and kernel thresholds
    const Case cases[] = {
        {"interior above", float3(0.5f, 0.5f, 3), t0, t1, t2, float3(0.5f, 0.25f, 0.25f), float3(0.5f, 0.25f, 0.25f)},
        {"interior below", float3(0.5f, 1.0f, -2), t0, t1, t2, float3(0.25f, 0.25f, 0.5f),
         float3(0.25f, 0.25f, 0.5f)},
        {"beyond t1", float3(3, -0.5f, 1), t0, t1, t2, float3(0, 1, 0), float3(0, 1, 0)},
        {"beyond t0", float3(-1, -1, 0), t0, t1, t2, float3(1, 0, 0), float3(1, 0, 0)},
        {"beyond t2", float3(-0.5f, 3, 0), t0, t1, t2, float3(0, 0, 1), float3(0, 0, 1)},
        {"edge t1-t2", float3(2, 2, 1), t0, t1, t2, float3(0, 0.5f, 0.5f), float3(0, 0.5f, 0.5f)},
        {"edge t0-t1 in plane", float3(1.5f, -1, 0), t0, t1, t2, float3(0.25f, 0.75f, 0), float3(0.25f, 0.75f, 0)},
        // Obtuse corner at t2: the plane projection lies beyond t2 (w0, w1 < 0) but the
        // nearest point is inside edge t0-t2, not at the corner.
        {"obtuse corner", float3(0.8f, -0.5f, 0), float3(0, 0, 0), float3(2, 1, 0), float3(1, 0, 0),
         float3(0.2f, 0, 0.8f), float3(0.2f, 0, 0.8f)},
        // Collinear vertices: the nearest point of the segment they span.
        {"collinear", float3(-1, 1, 0), float3(0, 0, 0), float3(1, 0, 0), float3(2, 0, 0), float3(1, 0, 0),
         float3(1, 0, 0)},
        {"collapsed", float3(1, 1, 1), float3(3, 3, 3), float3(3, 3, 3), float3(3, 3, 3), float3(0, 0.5f, 0.5f),
         float3(0, 0.5f, 0.5f)},
        // Edge t1-t2 of squared length 5e-8 faces the point: a midpoint on the device, the
        // projection on the host.
        {"short edge", float3(0.001f, 0.25f * r, 0.5f), float3(-0.001f, 0.5f * r, 0), float3(0, 0, 0),
         float3(0, r, 0), float3(0, 0.5f, 0.5f), float3(0, 0.75f, 0.25f)},
    };
    for (const Case &c : cases) {
        const float3 wk = point_triangle_closest_weights(c.p, c.t0, c.t1, c.t2);
        const float3 wh = host_point_triangle_closest_weights(c.p, c.t0, c.t1, c.t2);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(wk[i], c.kernel[i], 1e-6f) << c.name << " kernel " << i;
            EXPECT_NEAR(wh[i], c.host[i], 1e-6f) << c.name << " host " << i;
        }
    }
    // Interior: squared distance is the squared height.
    EXPECT_FLOAT_EQ(point_triangle_distance_squared(float3(0.5f, 0.5f, 3), t0, t1, t2), 9.0f);
    // Vertex results are exact.
    EXPECT_EQ(point_triangle_closest_weights(float3(3, -0.5f, 1), t0, t1, t2), float3(0, 1, 0));
    EXPECT_EQ(host_point_triangle_closest_weights(float3(3, -0.5f, 1), t0, t1, t2), float3(0, 1, 0));
}

// Random segment pairs, nearly parallel ones among them, against the reference, on the
// device and host routines.
TEST(Distance, EdgeEdgeMatchesReferenceOnRandomConfigurations) {
    for (int iter = 0; iter < 20000; ++iter) {
        float3 a0 = rand3(1), a1 = rand3(1), b0 = rand3(1), b1 = rand3(1);
        if (iter % 10 == 0) b1 = b0 + uni(-2, 2) * (a1 - a0) + rand3(0.02f);  // nearly parallel
        if (iter % 50 == 0) b1 = b0;                                          // degenerate
        const double ref = ref_segment_segment(d3(a0), d3(a1), d3(b0), d3(b1));
        for (bool host : {false, true}) {
            const char *who = host ? "host" : "kernel";
            const float4 w = host ? host_edge_edge_closest_weights(a0, a1, b0, b1) : edge_edge_closest_weights(a0, a1, b0, b1);
            for (int i = 0; i < 4; ++i) {
                ASSERT_GE(w[i], -1e-6f) << who << iter;
                ASSERT_LE(w[i], 1.0f + 1e-6f) << who << iter;
            }
            EXPECT_NEAR(w.x + w.y, 1.0f, 1e-6f);
            EXPECT_NEAR(w.z + w.w, 1.0f, 1e-6f);
            const D3 pa = add(mul(w.x, d3(a0)), mul(w.y, d3(a1))), pb = add(mul(w.z, d3(b0)), mul(w.w, d3(b1)));
            const double d2 = dist2(pa, pb);
            // Never closer than the true distance; equal to it where the routine is exact.
            ASSERT_GE(d2, ref - 1e-5 * (1 + ref)) << who << " iter " << iter;
            ASSERT_NEAR(std::sqrt(d2), std::sqrt(ref), 2e-4) << who << " iter " << iter;
        }
        ASSERT_NEAR(edge_edge_distance_squared(a0, a1, b0, b1), ref, 2e-5 * (1 + ref)) << iter;
    }
}

TEST(Distance, EdgeEdgeParallelDegenerateAndCrossing) {
    struct Case {
        const char *name;
        float3 a0, a1, b0, b1;
        float4 kernel, host;  // expected weights
    };
    const Case cases[] = {
        {"crossing", float3(-1, 0, 0), float3(1, 0, 0), float3(0, -1, 0), float3(0, 1, 0), float4(0.5f, 0.5f, 0.5f, 0.5f),
         float4(0.5f, 0.5f, 0.5f, 0.5f)},
        // All four candidates at distance 1: the first one (a0 against b) wins.
        {"parallel, equal candidates", float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0), float3(1, 1, 0),
         float4(1, 0, 1, 0), float4(1, 0, 1, 0)},
        // Overlapping halves: a1 against b is the first nearest candidate.
        {"parallel, offset", float3(0, 0, 0), float3(1, 0, 0), float3(0.5f, 0.01f, 0), float3(1.5f, 0.01f, 0),
         float4(0, 1, 0.5f, 0.5f), float4(0, 1, 0.5f, 0.5f)},
        // End to end on one line: a1 meets b0.
        {"collinear, apart", float3(0, 0, 0), float3(1, 0, 0), float3(3, 0, 0), float3(4, 0, 0), float4(0, 1, 1, 0),
         float4(0, 1, 1, 0)},
        {"second degenerate", float3(0, 0, 0), float3(2, 0, 0), float3(0.5f, 1, 0), float3(0.5f, 1, 0),
         float4(0.75f, 0.25f, 1, 0), float4(0.75f, 0.25f, 1, 0)},
        {"both degenerate", float3(0, 0, 0), float3(0, 0, 0), float3(0, 3, 0), float3(0, 3, 0),
         float4(1, 0, 0.5f, 0.5f), float4(1, 0, 0.5f, 0.5f)},
        // Skew, line solution beyond a1: clamped endpoint candidate.
        {"skew outside", float3(0, 0, 0), float3(1, 0, 0), float3(2, -1, 1), float3(2, 1, 1), float4(0, 1, 0.5f, 0.5f),
         float4(0, 1, 0.5f, 0.5f)},
    };
    for (const Case &c : cases) {
        const float4 wk = edge_edge_closest_weights(c.a0, c.a1, c.b0, c.b1);
        const float4 wh = host_edge_edge_closest_weights(c.a0, c.a1, c.b0, c.b1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(wk[i], c.kernel[i], 1e-6f) << c.name << " kernel " << i;
            EXPECT_NEAR(wh[i], c.host[i], 1e-6f) << c.name << " host " << i;
        }
        // The squared distance is that of the returned weights.
        const float3 m = (wk.x * c.a0 + wk.y * c.a1) - (wk.z * c.b0 + wk.w * c.b1);
        EXPECT_EQ(edge_edge_distance_squared(c.a0, c.a1, c.b0, c.b1), dot(m, m)) << c.name;
    }
    EXPECT_EQ(edge_edge_distance_squared(float3(-1, 0, 0), float3(1, 0, 0), float3(0, -1, 0), float3(0, 1, 0)), 0.0f);
    // Parallel lines leave the line weights at the midpoints.
    EXPECT_EQ(segment_line_weights(float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0), float3(1, 1, 0)),
              float4(0.5f, 0.5f, 0.5f, 0.5f));
    // The candidate search on its own.
    float4 w(9, 9, 9, 9);
    edge_edge_candidate_weights(float3(0, 0, 0), float3(1, 0, 0), float3(3, 0, 0), float3(4, 0, 0), w);
    EXPECT_EQ(w, float4(0, 1, 1, 0));
}

// Segments at a small angle (sin^2 just below 1e-4) whose line solution lies inside both: the
// endpoint candidates overstate the distance there (the closest points lie in the middle,
// at height 0.1), so both routines must find the line solution, not an endpoint.
TEST(Distance, EdgeEdgeNearlyParallel) {
    const float d = 0.0095f;
    const float3 a0(-1, 0, 0), a1(1, 0, 0), b0(-1, -d, 0.1f), b1(1, d, 0.1f);
    const float3 ea = a1 - a0, eb = b1 - b0, c = cross(ea, eb);
    const float sin2 = dot(c, c) / (dot(ea, ea) * dot(eb, eb) + 1e-8f);
    ASSERT_LT(sin2, 1e-4f);
    ASSERT_GT(sin2, 0.8e-4f);
    float4 candidates;
    edge_edge_candidate_weights(a0, a1, b0, b1, candidates);
    const float3 mc = (candidates.x * a0 + candidates.y * a1) - (candidates.z * b0 + candidates.w * b1);
    ASSERT_GT(dot(mc, mc), 0.01f + 8e-5f);  // the endpoints are farther apart
    for (bool host : {false, true}) {
        const float4 w = host ? host_edge_edge_closest_weights(a0, a1, b0, b1) : edge_edge_closest_weights(a0, a1, b0, b1);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[i], 0.5f, 1e-5f) << (host ? "host " : "kernel ") << i;
        const float3 m = (w.x * a0 + w.y * a1) - (w.z * b0 + w.w * b1);
        EXPECT_NEAR(dot(m, m), 0.01f, 1e-7f) << (host ? "host" : "kernel");
    }
    EXPECT_NEAR(edge_edge_distance_squared(a0, a1, b0, b1), 0.01f, 1e-7f);
}

namespace {

// A random value 10^x with x uniform in [lo, hi].
float log_uniform(float lo, float hi) { return std::pow(10.0f, uni(lo, hi)); }

// Unit vector perpendicular to v.
float3 perpendicular(const float3 &v) {
    const float3 c = cross(v, rand3(1));
    return (1.0f / std::sqrt(dot(c, c))) * c;
}

float max_abs(std::initializer_list<float3> points) {
    float s = 0.0f;
    for (const float3 &p : points) s = std::max({s, std::abs(p.x), std::abs(p.y), std::abs(p.z)});
    return s;
}

}  // namespace

// The distance of both families is never overstated: generated random and near-degenerate
// configurations (triangles with nearly collinear or nearly coincident corners, nearly
// parallel or nearly degenerate segments, query points in and near the plane, segments
// nearly touching) against the double-precision minimum. The distance of the returned
// weights may exceed the true minimum by float rounding of the coordinates only, and is
// never below it by more.
TEST(Distance, DistanceNeverOverstatedOnNearDegenerateConfigurations) {
    double worst_pt = 0, worst_ee = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        // Triangle: random, or thin with the third corner at a relative height 10^[-8, -1]
        // over the first edge (or on it up to rounding), or two corners nearly coincident.
        float3 t0 = rand3(1), t1 = rand3(1), t2 = rand3(1);
        const int kind = iter % 4;
        const float3 e = t1 - t0, side = perpendicular(e);
        const float len = std::sqrt(dot(e, e));
        if (kind == 1) t2 = t0 + uni(-0.5f, 1.5f) * e + (iter % 8 == 1 ? 0.0f : log_uniform(-8, -1) * len) * side;
        if (kind == 2) t2 = t1 + log_uniform(-7, -2) * rand3(1);
        // Query point: random, or in or just off the plane near the triangle.
        float3 p = rand3(1.5f);
        if (kind != 0) {
            const float u = uni(-0.2f, 1.2f), v = uni(-0.2f, 1.2f);
            const float3 n = cross(t1 - t0, t2 - t0);
            const float ln = std::sqrt(dot(n, n));
            const float3 up = ln > 0 ? (1.0f / ln) * n : perpendicular(e);
            p = t0 + u * (t1 - t0) + v * (t2 - t0) + (iter % 3 == 0 ? 0.0f : log_uniform(-7, -1)) * up;
        }
        const double ref = std::sqrt(dist2(d3(p), ref_point_triangle(d3(p), d3(t0), d3(t1), d3(t2))));
        const double tol = 64 * 0x1p-24 * max_abs({p, t0, t1, t2});
        for (bool host : {false, true}) {
            const float3 w =
                host ? host_point_triangle_closest_weights(p, t0, t1, t2) : point_triangle_closest_weights(p, t0, t1, t2);
            expect_triangle_weights_valid(w, host ? "host" : "kernel");
            const double d = std::sqrt(dist2(d3(p), tri_point(w, t0, t1, t2)));
            worst_pt = std::max(worst_pt, (d - ref) / tol);
            ASSERT_LE(d, ref + tol) << (host ? "host" : "kernel") << " vf iter " << iter;
        }
        const double dk = std::sqrt(double(point_triangle_distance_squared(p, t0, t1, t2)));
        ASSERT_NEAR(dk, ref, tol) << "vf iter " << iter;

        // Segments: random, or nearly parallel at a relative tilt 10^[-8, -1] and a height
        // 10^[-7, -1] (closest points inside both, or at the ends), or one nearly a point.
        float3 a0 = rand3(1), a1 = rand3(1), b0 = rand3(1), b1 = rand3(1);
        const float3 ea = a1 - a0, off = perpendicular(ea);
        if (kind == 1 || kind == 3) {
            const float tilt = iter % 8 == 3 ? 0.0f : log_uniform(-8, -1);
            const float height = iter % 3 == 0 ? 0.0f : log_uniform(-7, -1);
            b0 = a0 + uni(-0.5f, 1.0f) * ea + height * off + tilt * rand3(1);
            b1 = b0 + uni(-1.5f, 1.5f) * ea + tilt * rand3(1);
        }
        if (kind == 2) b1 = b0 + log_uniform(-7, -2) * rand3(1);
        const double ref_e = std::sqrt(ref_segment_segment(d3(a0), d3(a1), d3(b0), d3(b1)));
        const double tol_e = 64 * 0x1p-24 * max_abs({a0, a1, b0, b1});
        for (bool host : {false, true}) {
            const float4 w = host ? host_edge_edge_closest_weights(a0, a1, b0, b1) : edge_edge_closest_weights(a0, a1, b0, b1);
            const D3 pa = add(mul(w.x, d3(a0)), mul(w.y, d3(a1))), pb = add(mul(w.z, d3(b0)), mul(w.w, d3(b1)));
            const double d = std::sqrt(dist2(pa, pb));
            worst_ee = std::max(worst_ee, (d - ref_e) / tol_e);
            ASSERT_LE(d, ref_e + tol_e) << (host ? "host" : "kernel") << " ee iter " << iter;
            ASSERT_GE(d, ref_e - tol_e) << (host ? "host" : "kernel") << " ee iter " << iter;
        }
        ASSERT_NEAR(std::sqrt(double(edge_edge_distance_squared(a0, a1, b0, b1))), ref_e, tol_e) << "ee iter " << iter;
    }
    std::printf("worst overstatement in units of the rounding band: point-triangle %.3g, edge-edge %.3g\n", worst_pt,
                worst_ee);
}
