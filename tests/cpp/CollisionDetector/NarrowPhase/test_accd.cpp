#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <random>
#include <vector>

#include "Solver/CollisionDetector/NarrowPhase/accd.h"
#include "distance_reference.h"
#include "test_support.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

using namespace tolv::testing;

double ref_pt(const D3 &p, const D3 &t0, const D3 &t1, const D3 &t2) { return dist2(p, ref_point_triangle(p, t0, t1, t2)); }
double ref_ee(const D3 &a0, const D3 &a1, const D3 &b0, const D3 &b1) { return ref_segment_segment(a0, a1, b0, b1); }

// Eight positions of one pair: starts of the four points, then their ends (routine order).
struct Pair {
    float3 s[4], e[4];
    float thickness;
};

float kernel_ccd(bool vf, const Pair &q) {
    return vf ? point_triangle_ccd(q.s[0], q.e[0], q.s[1], q.s[2], q.s[3], q.e[1], q.e[2], q.e[3], q.thickness)
              : edge_edge_ccd(q.s[0], q.s[1], q.s[2], q.s[3], q.e[0], q.e[1], q.e[2], q.e[3], q.thickness);
}
float host_ccd(bool vf, const Pair &q) {
    return vf ? host_point_triangle_ccd(q.s[0], q.e[0], q.s[1], q.s[2], q.s[3], q.e[1], q.e[2], q.e[3], q.thickness)
              : host_edge_edge_ccd(q.s[0], q.s[1], q.s[2], q.s[3], q.e[0], q.e[1], q.e[2], q.e[3], q.thickness);
}

// True distance at time t, positions moved in double.
double true_distance(bool vf, const Pair &q, double t) {
    D3 x[4];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) x[k][c] = double(q.s[k][c]) + t * (double(q.e[k][c]) - double(q.s[k][c]));
    return std::sqrt(vf ? ref_pt(x[0], x[1], x[2], x[3]) : ref_ee(x[0], x[1], x[2], x[3]));
}

std::mt19937 &rng() {
    static std::mt19937 r(515);
    return r;
}
float uni(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng()); }
float3 rand3(float s) { return float3(uni(-s, s), uni(-s, s), uni(-s, s)); }

Pair random_pair(bool vf) {
    while (true) {
        Pair q;
        for (int k = 0; k < 4; ++k) {
            q.s[k] = rand3(1);
            q.e[k] = q.s[k] + rand3(2.5f);
        }
        q.thickness = uni(0, 0.05f);
        if (true_distance(vf, q, 0) > q.thickness + 1e-3) return q;
    }
}

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

}  // namespace

// Conservative against a fine sweep of the true distance: before the returned time the pair
// never comes closer than the thickness plus the gap, and a result below 1.0 from the
// converged test leaves the pair inside the gap band (not needlessly early).
TEST(Accd, ConservativeAgainstFineSweep) {
    reset_device_assert_count();
    for (bool vf : {true, false}) {
        int restricted = 0;
        for (int iter = 0; iter < 1000; ++iter) {
            const Pair q = random_pair(vf);
            const double d0 = true_distance(vf, q, 0);
            const double g = 0.01 * (d0 - q.thickness), target = g + q.thickness;
            for (bool host : {false, true}) {
                const float toi = host ? host_ccd(vf, q) : kernel_ccd(vf, q);
                ASSERT_GT(toi, 0.0f);
                ASSERT_LE(toi, 1.0f);
                const int n = 2000;
                for (int i = 0; i <= n; ++i) {
                    const double t = double(toi) * i / n;
                    ASSERT_GE(true_distance(vf, q, t), target - 1e-5 - 1e-3 * g)
                        << (vf ? "vf" : "ee") << (host ? " host" : " kernel") << " iter " << iter << " t " << t;
                }
                if (toi < 1.0f) {
                    if (!host) ++restricted;
                    EXPECT_LE(true_distance(vf, q, toi), q.thickness + 2 * g + 1e-5) << iter;
                }
            }
        }
        EXPECT_GT(restricted, 60) << (vf ? "vf" : "ee");
    }
    EXPECT_EQ(device_assert_count(), 0u);
}

TEST(Accd, CasesFromTheMotion) {
    const float3 t0(-1, -1, 0), t1(2, -1, 0), t2(-1, 2, 0);
    // Same motion for all four points, or none: unrestricted, whatever the distance.
    for (const float3 &move : {float3(0, 0, 0), float3(0, 0, -5)}) {
        const float3 p(0, 0, 0.001f);
        EXPECT_EQ(point_triangle_ccd(p, p + move, t0, t1, t2, t0 + move, t1 + move, t2 + move, 0.01f), 1.0f);
        EXPECT_EQ(host_point_triangle_ccd(p, p + move, t0, t1, t2, t0 + move, t1 + move, t2 + move, 0.01f), 1.0f);
        EXPECT_EQ(edge_edge_ccd(t0, t1, t0, t2, t0 + move, t1 + move, t0 + move, t2 + move, 0.0f), 1.0f);
        EXPECT_EQ(host_edge_edge_ccd(t0, t1, t0, t2, t0 + move, t1 + move, t0 + move, t2 + move, 0.0f), 1.0f);
    }
    // A vertex straight through a static triangle, from height 1 to -1: one advance by
    // 0.99 / 2 of the distance above the float floor (32 float epsilons of the largest
    // coordinate, 2), then converged.
    const float3 p0(0, 0, 1), p1(0, 0, -1);
    const double floor = 32 * 1.1920929e-07 * 2;
    EXPECT_NEAR(point_triangle_ccd(p0, p1, t0, t1, t2, t0, t1, t2, 0.0f), 0.495 * (1 - floor), 1e-6f);
    EXPECT_NEAR(host_point_triangle_ccd(p0, p1, t0, t1, t2, t0, t1, t2, 0.0f), 0.495 * (1 - floor), 1e-6f);
    // A pair far apart that barely moves towards each other.
    EXPECT_EQ(point_triangle_ccd(float3(0, 0, 5), float3(0, 0, 4), t0, t1, t2, t0, t1, t2, 0.1f), 1.0f);
    // A large common offset of all eight positions changes the result by rounding and by
    // the float floor of coordinates up to 201.
    const float3 off(100, -200, 50);
    EXPECT_NEAR(point_triangle_ccd(p0 + off, p1 + off, t0 + off, t1 + off, t2 + off, t0 + off, t1 + off, t2 + off, 0.0f),
                0.495 * (1 - 32 * 1.1920929e-07 * 201), 1e-4f);
}

// Edges sliding parallel at a constant distance 0.05 (thickness 0.04, above the float
// floor of coordinates up to 1e4): each pass advances by the surplus 0.0099 over the
// relative displacement L. About L / 0.0099 passes end with 1.0
// while that stays within 10001 passes; beyond, both routines return the safe time reached
// after 10001 passes and say so.
TEST(Accd, ParallelSlidingAndThePassLimit) {
    const float3 a0(-1e4f, 0, 0), a1(1e4f, 0, 0), b0(-1e4f, 0.05f, 0), b1(1e4f, 0.05f, 0);
    auto run = [&](float l, bool host) {
        const float3 m(l, 0, 0);
        return host ? host_edge_edge_ccd_result(a0, a1, b0, b1, a0, a1, b0 + m, b1 + m, 0.04f)
                    : edge_edge_ccd_result(a0, a1, b0, b1, a0, a1, b0 + m, b1 + m, 0.04f);
    };
    for (bool host : {false, true}) {
        EXPECT_EQ(run(1.0f, host).toi, 1.0f);
        EXPECT_EQ(run(0.0099f * 9000, host).toi, 1.0f);
        const AccdResult limit = run(0.0099f * 11000, host);
        EXPECT_EQ(limit.status, AccdStatus::PassLimit);
        EXPECT_NEAR(limit.toi, 10001.0f / 11000.0f, 2e-3f) << host;
    }
}

namespace {
// A vertex above a large triangle moving from height h0 to h1 (and a little sideways).
Pair vf_heights(float h0, float h1, float thickness) {
    Pair q;
    q.s[0] = float3(0, 0, h0), q.e[0] = float3(0.1f, 0, h1);
    q.s[1] = q.e[1] = float3(-1, -1, 0), q.s[2] = q.e[2] = float3(2, -1, 0), q.s[3] = q.e[3] = float3(-1, 2, 0);
    q.thickness = thickness;
    return q;
}
// Edge a along x moving from height h0 to h1 over edge b along y at height 0.
Pair ee_heights(float h0, float h1, float thickness) {
    Pair q;
    q.s[0] = float3(-1, 0, h0), q.s[1] = float3(1, 0, h0);
    q.e[0] = float3(-1, 0.05f, h1), q.e[1] = float3(1, 0.05f, h1);
    q.s[2] = q.e[2] = float3(0, -1, 0), q.s[3] = q.e[3] = float3(0, 1, 0);
    q.thickness = thickness;
    return q;
}
AccdResult ccd_result(bool vf, bool host, const Pair &q) {
    if (vf)
        return host ? host_point_triangle_ccd_result(q.s[0], q.e[0], q.s[1], q.s[2], q.s[3], q.e[1], q.e[2], q.e[3],
                                                     q.thickness)
                    : point_triangle_ccd_result(q.s[0], q.e[0], q.s[1], q.s[2], q.s[3], q.e[1], q.e[2], q.e[3],
                                                q.thickness);
    return host ? host_edge_edge_ccd_result(q.s[0], q.s[1], q.s[2], q.s[3], q.e[0], q.e[1], q.e[2], q.e[3], q.thickness)
                : edge_edge_ccd_result(q.s[0], q.s[1], q.s[2], q.s[3], q.e[0], q.e[1], q.e[2], q.e[3], q.thickness);
}
}  // namespace

// A pair that starts inside its thickness, on both routines: approaching, the result is
// positive and the pair closes by at most half its depth (at most 3/8 of its distance, and a
// thousandth of it at exactly the thickness) until then, on the true distance; separating is
// free (1.0); a pair at distance 0 is not restricted and says so; non-finite input gives NaN.
// No device assertion fires.
TEST(Accd, StartInsideThicknessHalvesAtMostAndMaySeparate) {
    reset_device_assert_count();
    const float nan = std::nanf("");
    for (bool vf : {true, false})
        for (bool host : {false, true}) {
            SCOPED_TRACE(std::string(vf ? "vf" : "ee") + (host ? " host" : " kernel"));
            auto make = vf ? vf_heights : ee_heights;
            // 2 mm apart with thickness 4 mm, approaching by 1 cm or by 0.5 mm; at exactly
            // the thickness, moving far through.
            for (const auto &[h0, h1] : {std::pair{0.002f, -0.008f}, std::pair{0.002f, 0.0015f}, std::pair{0.004f, -0.5f}}) {
                const Pair q = make(h0, h1, 0.004f);
                const AccdResult r = ccd_result(vf, host, q);
                EXPECT_EQ(r.status, AccdStatus::StartedInside);
                EXPECT_GT(r.toi, 0.0f);
                EXPECT_LE(r.toi, 1.0f);
                const double d0 = true_distance(vf, q, 0);
                const double target = std::min(inside_thickness_target(d0, std::max(d0, 0.004)), 0.999 * d0);
                for (int i = 0; i <= 1000; ++i)
                    ASSERT_GE(true_distance(vf, q, r.toi * i / 1000.0), target * (1 - 1e-4)) << h1 << " " << i;
                // Not needlessly early: the pair closes to about its target.
                if (r.toi < 1.0f) {
                    EXPECT_LE(true_distance(vf, q, r.toi), target + 0.02 * d0) << h1;
                }
            }
            EXPECT_EQ(ccd_result(vf, host, make(0.002f, 0.01f, 0.004f)).toi, 1.0f);  // separating
            // Starting on the plane of the other primitive (within the rounding of the
            // floats) and moving to one side: the floats do not tell whether it moves off or
            // through, so the pair is held (or, at a float distance of exactly 0, touching).
            const AccdResult on_plane = ccd_result(vf, host, make(0.0f, -0.01f, 0.004f));
            EXPECT_TRUE(on_plane.toi == 0.0f || on_plane.status == AccdStatus::Touching) << on_plane.toi;
            // Touching at the start (distance exactly 0: the vertex on a triangle corner, an
            // edge through the other edge's end), moving through: not restricted, said so.
            for (const float th : {0.004f, 0.0f}) {
                Pair q = make(0.0f, -0.01f, th);
                if (vf) q.s[0] = q.s[1], q.e[0] = q.s[1] + float3(0.3f, 0.3f, -0.01f);
                else q.s[0] = q.s[2] + float3(-1, 0, 0), q.s[1] = q.s[2] + float3(1, 0, 0),
                     q.e[0] = q.s[0] + float3(0, 0.5f, -0.01f), q.e[1] = q.s[1] + float3(0, 0.5f, -0.01f);
                const AccdResult touch = ccd_result(vf, host, q);
                EXPECT_EQ(touch.toi, 1.0f) << th;
                EXPECT_EQ(touch.status, AccdStatus::Touching) << th;
            }
            for (const Pair &bad : {make(nan, -0.01f, 0.004f), make(0.002f, nan, 0.004f)}) {
                const AccdResult r = ccd_result(vf, host, bad);
                EXPECT_TRUE(std::isnan(r.toi));
                EXPECT_EQ(r.status, AccdStatus::NonFinite);
            }
        }
    EXPECT_EQ(device_assert_count(), 0u);
}

// The kernel and host routines share their arithmetic: where the two distance families
// agree (vertex against a triangle; edges that translate rigidly, far from parallel) the
// results are the same bits.
TEST(Accd, KernelAndHostAgreeBitwise) {
    for (int iter = 0; iter < 500; ++iter) {
        const Pair q = random_pair(true);
        ASSERT_EQ(bits(kernel_ccd(true, q)), bits(host_ccd(true, q))) << iter;
        Pair e;
        const float3 da = rand3(1), db = rand3(1), ca = rand3(0.5f), cb = rand3(0.5f);
        e.s[0] = ca + float3(-0.5f, uni(-0.1f, 0.1f), 0), e.s[1] = ca + float3(0.5f, uni(-0.1f, 0.1f), 0);
        e.s[2] = cb + float3(uni(-0.1f, 0.1f), -0.5f, 0), e.s[3] = cb + float3(uni(-0.1f, 0.1f), 0.5f, 0);
        for (int k = 0; k < 4; ++k) e.e[k] = e.s[k] + (k < 2 ? da : db);
        e.thickness = 0.01f;
        if (true_distance(false, e, 0) <= 0.02) continue;
        ASSERT_EQ(bits(kernel_ccd(false, e)), bits(host_ccd(false, e))) << iter;
    }
}

// The kernel-side routines run inside a device kernel and give the same bits there.
TEST(Accd, InsideADeviceKernel) {
    Device device = tolv::test::make_cpu_device();
    Stream stream = device.create_stream();
    const uint n = 700;
    std::vector<float3> pos(size_t(n) * 8);
    std::vector<float> thick(n);
    for (uint i = 0; i < n; ++i) {
        const Pair q = random_pair(i % 2 == 0);
        for (int k = 0; k < 4; ++k) pos[8 * i + k] = q.s[k], pos[8 * i + 4 + k] = q.e[k];
        thick[i] = q.thickness;
    }
    auto bpos = device.create_buffer<float3>(pos.size());
    auto bthick = device.create_buffer<float>(n);
    auto bout = device.create_buffer<float>(n);
    auto kernel = device.compile([](uint i, BufferView<float3> x, BufferView<float> th, BufferView<float> out) {
        const uint b = 8 * i;
        out[i] = (i % 2 == 0) ? point_triangle_ccd(x[b], x[b + 4], x[b + 1], x[b + 2], x[b + 3], x[b + 5], x[b + 6],
                                                    x[b + 7], th[i])
                              : edge_edge_ccd(x[b], x[b + 1], x[b + 2], x[b + 3], x[b + 4], x[b + 5], x[b + 6],
                                              x[b + 7], th[i]);
    });
    std::vector<float> out(n, -1.0f);
    stream << bpos.copy_from(pos.data()) << bthick.copy_from(thick.data())
           << kernel(bpos.view(), bthick.view(), bout.view()).dispatch(n) << bout.copy_to(out.data()) << synchronize();
    for (uint i = 0; i < n; ++i) {
        Pair q;
        for (int k = 0; k < 4; ++k) q.s[k] = pos[8 * i + k], q.e[k] = pos[8 * i + 4 + k];
        q.thickness = thick[i];
        ASSERT_EQ(bits(out[i]), bits(kernel_ccd(i % 2 == 0, q))) << i;
    }
}

namespace {

// Signed volume of the four points in double: for a vertex over a triangle the side of its
// plane, for two edges far from parallel the side of one edge the other passes on.
double side(const Pair &q, double t, bool applied, float alpha) {
    D3 x[4];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) {
            // The applied step: start plus alpha times the direction, rounded to float as
            // the solver stores it; otherwise the exact straight motion.
            const float dir = q.e[k][c] - q.s[k][c];
            x[k][c] = applied ? double(q.s[k][c] + alpha * dir)
                              : double(q.s[k][c]) + t * (double(q.e[k][c]) - double(q.s[k][c]));
        }
    const D3 u{x[1][0] - x[0][0], x[1][1] - x[0][1], x[1][2] - x[0][2]};
    const D3 v{x[2][0] - x[0][0], x[2][1] - x[0][1], x[2][2] - x[0][2]};
    const D3 w{x[3][0] - x[0][0], x[3][1] - x[0][1], x[3][2] - x[0][2]};
    return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
}

}  // namespace

// Fast pairs (a few cm of relative motion in the step) that start closer than the float
// resolution of their coordinates: the first is an edge of a falling box over an edge of
// the cloth it lands on, 4e-8 m apart at 0.74 m, taken from a landing frame; the second a
// vertex 2 float units above a triangle, falling 5 cm. Without the float floor the sweep's
// target (1 % of the start distance) is below the rounding of its own positions, and the
// whole step is allowed while the pair passes through. The bound that is applied (0.9 of
// the result, rounded to float positions) keeps every pair on its side, on the straight
// motion and at the stored positions.
TEST(Accd, FloatFloorKeepsFastPairsApart) {
    reset_device_assert_count();
    Pair box_edge{{float3(0.2423255890607834f, 0.738922119140625f, 0.2985609769821167f),
                   float3(0.24132594466209412f, 0.7456003427505493f, 0.31535962224006653f),
                   float3(0.19992008805274963f, 0.7382036447525024f, 0.30088475346565247f),
                   float3(0.2998623847961426f, 0.7420805096626282f, 0.30086857080459595f)},
                  {float3(0.24192990362644196f, 0.6928951144218445f, 0.2988349199295044f),
                   float3(0.24147024750709534f, 0.7014142274856567f, 0.31780916452407837f),
                   float3(0.20024506747722626f, 0.6921097636222839f, 0.30299583077430725f),
                   float3(0.3001437187194824f, 0.6971942186355591f, 0.3025519549846649f)},
                  0.0f};
    const float y = 0.74f, above = y + 2.0f * 5.9604645e-08f;
    const float3 t0(0.2f, y, 0.2f), t1(0.3f, y, 0.2f), t2(0.2f, y, 0.3f), down(0.0f, -0.05f, 0.0f);
    Pair vertex{{float3(0.22f, above, 0.22f), t0, t1, t2}, {float3(0.22f, above, 0.22f) + down, t0, t1, t2}, 0.0f};
    for (const auto &[vf, q] : {std::pair{false, box_edge}, std::pair{true, vertex}})
        for (bool host : {false, true}) {
            SCOPED_TRACE(std::string(vf ? "vf" : "ee") + (host ? " host" : " kernel"));
            const double s0 = side(q, 0.0, false, 0.0f);
            ASSERT_NE(s0, 0.0);
            // Both start within a quarter of their float floor: held (0) or, where the probe
            // finds the pair no closer, a short step.
            const float toi = ccd_result(vf, host, q).toi;
            ASSERT_GE(toi, 0.0f);
            ASSERT_LT(toi, 1.0f);
            const float alpha = 0.9f * toi;
            for (int i = 0; i <= 1000; ++i) ASSERT_GT(side(q, alpha * i / 1000.0, false, 0.0f) * s0, 0.0) << i;
            EXPECT_GT(side(q, 0.0, true, alpha) * s0, 0.0);
            // Without the bound the step passes through.
            EXPECT_LT(side(q, 1.0, false, 0.0f) * s0, 0.0);
        }
    EXPECT_EQ(device_assert_count(), 0u);
}

// The leading top edge of a driven rigid box (coordinates near 0.2 m) and a cloth edge draped
// over it, taken from a frame of a box dragged by its pin under a cloth: the pair starts
// 1.6e-9 m apart (double distance of the stored floats; the float distance says 1.2e-8) and
// the step carries the box edge 7 mm through the cloth edge. It got there by halving its
// distance inside the float floor on every iteration; at this depth the float distance is
// noise and the sweep found nothing in the way (bound 1.0). Held now: the bound keeps the
// pair on its side. Both the kernel and the host routine.
TEST(Accd, FloatFloorHoldsAnApproachingPairInTheRoundingNoise) {
    reset_device_assert_count();
    const Pair q{{float3(0.10615069419145584f, 0.20199993252754211f, -0.10000000149011612f),
                  float3(0.10615070909261703f, 0.20199993252754211f, 0.10000000149011612f),
                  float3(0.11232711374759674f, 0.19599108397960663f, -0.043074943125247955f),
                  float3(0.09981530159711838f, 0.20816345512866974f, -0.025953762233257294f)},
                 {float3(0.11310114711523056f, 0.2019994556903839f, -0.10000000149011612f),
                  float3(0.11310131102800369f, 0.20199960470199585f, 0.10000000149011612f),
                  float3(0.11239618808031082f, 0.19606009125709534f, -0.04307493194937706f),
                  float3(0.09994064271450043f, 0.2082936018705368f, -0.02595376968383789f)},
                 0.0f};
    const double s0 = side(q, 0.0, false, 0.0f);
    ASSERT_NE(s0, 0.0);
    ASSERT_LT(side(q, 1.0, false, 0.0f) * s0, 0.0);  // the whole step passes through
    for (bool host : {false, true}) {
        SCOPED_TRACE(host ? "host" : "kernel");
        const AccdResult r = ccd_result(false, host, q);
        EXPECT_EQ(r.status, AccdStatus::StartedInside);
        const float alpha = 0.9f * r.toi;
        for (int i = 0; i <= 1000; ++i) ASSERT_GT(side(q, alpha * i / 1000.0, false, 0.0f) * s0, 0.0) << i;
        EXPECT_GT(side(q, 0.0, true, alpha) * s0, 0.0);
    }
    EXPECT_EQ(device_assert_count(), 0u);
}

namespace {

// One line-search iteration of the solver on a vertex-triangle pair whose triangle stays put:
// the bound of the motion to `target`, 0.9 of it applied and rounded to float positions, and
// for a pair the bound swept in the float band the stored positions checked again, the step
// halved until they keep the pair on its side (at worst no step).
float3 solver_iteration(bool host, const float3 &p, const float3 &target, const float3 (&t)[3], float &bound) {
    const Pair q{{p, t[0], t[1], t[2]}, {target, t[0], t[1], t[2]}, 0.0f};
    const AccdResult r = ccd_result(true, host, q);
    bound = r.toi;
    float alpha = 0.9f * r.toi;
    const float3 dir = target - p;
    for (int k = 0; k <= 24; ++k) {
        const float3 stored = p + alpha * dir;
        const float3 start[4] = {p, t[0], t[1], t[2]}, end[4] = {stored, t[0], t[1], t[2]};
        if (!r.in_band || band_step_keeps_side(true, start, end)) return stored;
        alpha = k < 24 ? 0.5f * alpha : 0.0f;
    }
    return p;
}

// A random unit normal n and a unit u orthogonal to it.
void random_frame(std::mt19937 &gen, std::normal_distribution<double> &normal, double (&n)[3], double (&u)[3]) {
    for (double &x : n) x = normal(gen);
    for (double &x : u) x = normal(gen);
    const double ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double &x : n) x /= ln;
    const double un = u[0] * n[0] + u[1] * n[1] + u[2] * n[2];
    for (int i = 0; i < 3; ++i) u[i] -= un * n[i];
    const double lu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double &x : u) x /= lu;
}

double plane_side(const float3 &p, const float3 (&t)[3]) {
    const Pair q{{p, t[0], t[1], t[2]}, {p, t[0], t[1], t[2]}, 0.0f};
    return side(q, 0.0, false, 0.0f);
}

}  // namespace

// The bound of a vertex over a triangle at coordinates about 1 (thickness 0), at start
// distances from 0.05 to 2 times its float floor F, against four motions, on one flat and 40
// tilted triangles, with the step applied as the solver applies it (20 iterations):
// - moving straight away or sliding while separating: a bound above 0 in the first iteration;
// - sliding 1 cm along the face, separating or at constant distance: most of the way (at
//   least 60 %) in 20 iterations;
// - pushed 1 mm through on every iteration: never on the other side nor touching.
// Kernel and host routines alike; no device assertion fires.
TEST(Accd, PairsInTheFloatBandMoveApartAndSlideButNeverPassThrough) {
    reset_device_assert_count();
    std::mt19937 gen(46);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double c = 1.0;
    for (int geometry = 0; geometry <= 40; ++geometry) {
        // An orthonormal frame: identity for the flat triangle, random for the tilted ones.
        double n[3] = {0, 0, 1}, u[3] = {1, 0, 0};
        if (geometry > 0) random_frame(gen, normal, n, u);
        const double v[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
        auto at = [&](double a, double b, double h) {
            return float3(float(c + a * u[0] + b * v[0] + h * n[0]), float(c + a * u[1] + b * v[1] + h * n[1]),
                          float(c + a * u[2] + b * v[2] + h * n[2]));
        };
        const float3 t[3] = {at(-0.2, -0.2, 0), at(0.3, -0.2, 0), at(-0.2, 0.3, 0)};
        float m = 0.0f;
        for (const float3 &x : t)
            for (int k = 0; k < 3; ++k) m = std::max(m, std::fabs(x[k]));
        const double F = 32.0 * 1.1920929e-07 * m;
        for (double k : {0.05, 0.1, 0.2, 0.3, 1.0, 2.0})
            for (int motion = 0; motion < 4; ++motion)
                for (bool host : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "geometry " << geometry << " distance " << k << " F motion "
                                                      << motion << (host ? " host" : " kernel"));
                    float3 p = at(0, 0, k * F);
                    const double s0 = plane_side(p, t);
                    ASSERT_NE(s0, 0.0);  // the float vertex is off the plane
                    // 0 straight away 1 mm, 1 a 1 cm slide separating by 1 um, 2 a 1 cm slide at
                    // constant distance, 3 pushed 1 mm through the face.
                    const double slide = motion == 1 || motion == 2 ? 0.01 : 0.0;
                    const double lift = motion == 0 ? 1e-3 : motion == 1 ? 1e-6 : 0.0;
                    const float3 start = p;
                    const float3 goal = at(slide, 0, k * F + lift);
                    for (int it = 0; it < 20; ++it) {
                        const float3 target = motion == 3 ? p - float3(float(1e-3 * n[0]), float(1e-3 * n[1]),
                                                                        float(1e-3 * n[2]))
                                                          : goal;
                        float bound = 0.0f;
                        p = solver_iteration(host, p, target, t, bound);
                        if (it == 0 && motion <= 1) {
                            EXPECT_GT(bound, 0.0f);
                        }
                        ASSERT_GT(plane_side(p, t) * s0, 0.0) << "iteration " << it;
                    }
                    if (motion == 1 || motion == 2) {
                        double done = 0.0;
                        for (int j = 0; j < 3; ++j) done += (double(p[j]) - double(start[j])) * u[j];
                        EXPECT_GT(done / slide, 0.6);
                    }
                }
    }
    EXPECT_EQ(device_assert_count(), 0u);
}

namespace {

// The float distance the routines start from: the centred positions' float distance.
float float_start_distance(const float3 &p, const float3 (&t)[3]) {
    float3 x[4] = {p, t[0], t[1], t[2]};
    accd_detail::centre(x);
    return std::sqrt(point_triangle_distance_squared(x[0], x[1], x[2], x[3]));
}

// Pushes p straight in along -n by `push` per iteration for `iterations` line-search
// iterations; the first iteration at which the vertex is on the other side of the plane of
// t, or on it, or -1.
int first_side_change(bool host, float3 p, const float3 (&t)[3], const double (&n)[3], double push, int iterations) {
    const double s0 = plane_side(p, t);
    for (int it = 0; it < iterations; ++it) {
        const float3 target = p - float3(float(push * n[0]), float(push * n[1]), float(push * n[2]));
        float bound = 0.0f;
        p = solver_iteration(host, p, target, t, bound);
        if (!(plane_side(p, t) * s0 > 0.0)) return it;
    }
    return -1;
}

}  // namespace

// Pairs whose float distance cannot show which side they are on, one table:
// - a vertex 1.16e-8 m above a tilted triangle whose float distance is 0, moving 0.1 m
//   through it in one step (from a pushed scene): bounded and kept on its side;
// - vertices 1e-9 to 1e-7 m above tilted triangles at coordinates about 1 (float distance 0
//   or not), pushed straight in by 0.1 m or 1 mm on every iteration, the step applied as
//   the solver applies it with the stored-step check: no side ever changes;
// - the floor off (pairs at vertices the untangling flagged), thickness 1e-3, vertex-face
//   and edge-edge pairs at and a few float units around the thickness: moving apart they are
//   free, moving in they get a positive bound, at or inside the thickness one that lets them
//   close by at least a part in 2000 of their distance (their stored step is checked);
//   never 0 and never a device assertion.
TEST(Accd, PairsTheFloatDistanceCannotPlaceKeepTheirSide) {
    reset_device_assert_count();
    {
        const float3 t[3] = {float3(0.274893045f, 1.23847044f, 0.00107374066f),
                             float3(0.943540573f, 0.645866096f, -0.448070616f),
                             float3(1.33218074f, 1.3190341f, 0.355548501f)};
        const float3 p(0.898402393f, 1.09291446f, 0.00812021457f), motion(0.0240743309f, 0.0652633011f, -0.0725336373f);
        ASSERT_EQ(float_start_distance(p, t), 0.0f);
        const Pair q{{p, t[0], t[1], t[2]}, {p + motion, t[0], t[1], t[2]}, 0.0f};
        const double s0 = side(q, 0.0, false, 0.0f);
        ASSERT_NE(s0, 0.0);
        ASSERT_LT(side(q, 1.0, false, 0.0f) * s0, 0.0);  // the whole step passes through
        for (bool host : {false, true}) {
            SCOPED_TRACE(host ? "reproducer host" : "reproducer kernel");
            const AccdResult r = ccd_result(true, host, q);
            EXPECT_TRUE(r.in_band);
            EXPECT_LT(r.toi, 1.0f);
            float bound = 0.0f;
            const float3 stored = solver_iteration(host, p, p + motion, t, bound);
            EXPECT_GT(plane_side(stored, t) * plane_side(p, t), 0.0);
        }
    }
    {
        std::mt19937 gen(51);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        int float_zero = 0, float_positive = 0;
        for (int geometry = 0; geometry < 12; ++geometry) {
            double n[3], u[3];
            random_frame(gen, normal, n, u);
            const double v[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
            const double c[3] = {0.5 + unit(gen), 0.5 + unit(gen), unit(gen) - 0.5};
            auto at = [&](double a, double b, double h) {
                return float3(float(c[0] + a * u[0] + b * v[0] + h * n[0]), float(c[1] + a * u[1] + b * v[1] + h * n[1]),
                              float(c[2] + a * u[2] + b * v[2] + h * n[2]));
            };
            const float3 t[3] = {at(-0.3, -0.3, 0), at(0.4, -0.3, 0), at(-0.3, 0.4, 0)};
            // The float triangle's own unit normal, in double.
            const D3 e1{double(t[1].x) - t[0].x, double(t[1].y) - t[0].y, double(t[1].z) - t[0].z};
            const D3 e2{double(t[2].x) - t[0].x, double(t[2].y) - t[0].y, double(t[2].z) - t[0].z};
            double m[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            const double lm = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
            for (double &x : m) x /= lm;
            auto height = [&](const float3 &p) {
                return (double(p.x) - t[0].x) * m[0] + (double(p.y) - t[0].y) * m[1] + (double(p.z) - t[0].z) * m[2];
            };
            for (double h : {1e-9, 3e-9, 1e-8, 3e-8, 1e-7})
                for (bool zero : {true, false}) {
                    // A float vertex over the face's interior whose double height above the float
                    // plane is within a factor 3 of h and whose float distance is 0 (or not):
                    // tried at points of the face until one is.
                    float3 p;
                    bool found = false;
                    for (int tries = 0; tries < 4000 && !found; ++tries) {
                        p = at(-0.2 * unit(gen), -0.2 * unit(gen), h);
                        const double d = height(p);
                        found = d >= h / 3 && d <= 3 * h && (float_start_distance(p, t) == 0.0f) == zero;
                    }
                    if (!found) continue;
                    (zero ? float_zero : float_positive)++;
                    for (double push : {0.1, 1e-3})
                        for (bool host : {false, true})
                            EXPECT_EQ(first_side_change(host, p, t, m, push, 30), -1)
                                << "geometry " << geometry << " height " << height(p) << " float distance "
                                << float_start_distance(p, t) << " push " << push << (host ? " host" : " kernel");
                }
        }
        // The family holds both kinds of start.
        EXPECT_GT(float_zero, 3);
        EXPECT_GT(float_positive, 3);
    }
    {
        const float th = 1e-3f;
        for (bool vf : {true, false})
            for (int ulps : {-8, -3, -1, 0, 1, 3}) {
                float h = th;
                for (int k = 0; k < std::abs(ulps); ++k) h = std::nextafter(h, ulps < 0 ? 0.0f : 1.0f);
                for (float move : {1e-4f, 1e-2f, -1e-4f, -1e-2f}) {
                    SCOPED_TRACE(::testing::Message() << (vf ? "vf" : "ee") << " floor off, " << ulps
                                                      << " ulps from the thickness, motion " << move);
                    Pair q;
                    if (vf) {
                        q.s[0] = float3(0.1f, 0.1f, h), q.e[0] = float3(0.1f, 0.1f, h + move);
                        q.s[1] = q.e[1] = float3(-1, -1, 0), q.s[2] = q.e[2] = float3(2, -1, 0),
                        q.s[3] = q.e[3] = float3(-1, 2, 0);
                    } else {
                        q.s[0] = float3(-1, 0, h), q.s[1] = float3(1, 0, h);
                        q.e[0] = float3(-1, 0, h + move), q.e[1] = float3(1, 0, h + move);
                        q.s[2] = q.e[2] = float3(0, -1, 0), q.s[3] = q.e[3] = float3(0, 1, 0);
                    }
                    const AccdResult r =
                        vf ? point_triangle_ccd_result(q.s[0], q.e[0], q.s[1], q.s[2], q.s[3], q.e[1], q.e[2], q.e[3],
                                                       th, 0.0f)
                           : edge_edge_ccd_result(q.s[0], q.s[1], q.s[2], q.s[3], q.e[0], q.e[1], q.e[2], q.e[3], th,
                                                  0.0f);
                    if (move > 0) {
                        EXPECT_EQ(r.toi, 1.0f);
                        continue;
                    }
                    ASSERT_GT(r.toi, 0.0f);
                    ASSERT_LT(r.toi, 1.0f);
                    // At or inside the thickness: swept in double precision, room to move.
                    const double d0 = true_distance(vf, q, 0.0);
                    if (ulps <= 0) {
                        EXPECT_TRUE(r.in_band);
                        EXPECT_GE(d0 - true_distance(vf, q, r.toi), 5e-4 * d0);
                    }
                    // Never below its thickness by more than it allows (a part in 1000).
                    EXPECT_GE(true_distance(vf, q, r.toi), std::min(d0, double(th)) * (1 - 1e-3) * (1 - 1e-9));
                }
            }
    }
    EXPECT_EQ(device_assert_count(), 0u);
}
