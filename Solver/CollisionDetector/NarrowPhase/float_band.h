#pragma once
// How close a contact pair may come in single precision, and the sweep of the pairs that
// are closer anyway.
//
// Positions are floats. Below a few units in the last place of a pair's largest coordinate
// the float distance does not tell which side a point is on, and every applied step rounds
// each coordinate once more. The float floor F (kFloorUlps float epsilons of the pair's
// largest coordinate) is the one limit, used by every stage:
// - the barrier treats F as the least thickness of a pair: it diverges there and keeps its
//   full strength down to a 32nd of F above it (contact_pair_rules.h), so a pressed pair
//   comes to rest above F under any load the floats represent;
// - the swept bound never targets a distance below F (accd.h);
// - a pair that is inside 3/4 of F anyway (a start state, rounding, a recomputed rigid
//   vertex) is in the band: its sweep runs in double precision on its float positions,
//   which double holds exactly. It may close by at most half of its depth inside its least
//   thickness (and 3/8 of its distance) over the step and may move apart or slide freely
//   (band_sweep). Because the stored step is rounded
//   once more, the positions a step leaves are checked again (band_step_keeps_side) and a
//   step that would take a band pair through, or within a quarter of its distance, is
//   shortened.
#include <cmath>

#include "Solver/Core/float_n.h"

namespace tolv {

namespace float_band {

inline constexpr float kFloatEpsilon = 1.1920929e-07f;  // 2^-23
// Float epsilons of the largest coordinate: the applied step's rounding moves a pair by up
// to about 4 units in the last place, and the distances along a float sweep are float sums
// of the same size.
inline constexpr float kFloorUlps = 32.0f;
// A pair whose float start distance is at or below this fraction of the floor is in the band
// and swept in double precision.
inline constexpr float kBandFraction = 0.75f;
// Surplus over the thickness, as a fraction of the floor, below which the float distance
// does not resolve it: such a pair is swept as one inside its thickness.
inline constexpr float kNoiseFraction = 0.125f;
// Over one step a pair just above its least thickness keeps this fraction of its distance
// above it, and a band pair this fraction of its distance at the stored positions.
inline constexpr double kBandKeepFraction = 0.5;
inline constexpr double kStoredKeepFraction = 0.25;
inline constexpr unsigned kBandMaxPasses = 40000;
// A pair in the band may always close by this fraction of its distance.
inline constexpr double kMinCloseFraction = 1e-3;
// A band pair above its thickness (swept without the floor) may close by this fraction of
// its surplus over the thickness, as much as a pair inside it may close of its distance.
inline constexpr double kAboveCloseFraction = 0.375;

}  // namespace float_band

// The difference vector sum_k w_k x_k of a pair's four points (slot weights summing to 0 over
// its sides), summed in double precision. In float each product of a coordinate about 0.4 m
// from the origin rounds by some 1e-8 m, as much as the gap at which a pressed pair rests:
// the barrier's energy would then be noise at that gap, and its terms and the energy the
// line search compares would each see a different distance.
inline float3 pair_difference(const float3 (&x)[4], const float4 &w) {
    double m[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) m[c] += double(w[k]) * double(x[k][c]);
    return float3(float(m[0]), float(m[1]), float(m[2]));
}

// The float floor of a pair whose largest coordinate is max_abs.
inline float float_floor_of(float max_abs) { return float_band::kFloorUlps * float_band::kFloatEpsilon * max_abs; }

template <size_t N> inline float float_floor_of_points(const float3 (&x)[N]) {
    float m = 0.0f;
    for (size_t k = 0; k < N; ++k)
        for (int c = 0; c < 3; ++c) m = std::fmax(m, std::fabs(x[k][c]));
    return float_floor_of(m);
}

// The least thickness of a pair: its own, raised to its float floor.
inline float floored_thickness(float thickness, float floor) { return thickness > floor ? thickness : floor; }

// Whether a pair at float distance d0 is in the band of floor `floor` (0: no floor).
inline bool in_float_band(float d0, float floor) { return floor > 0.0f && d0 <= float_band::kBandFraction * floor; }

namespace float_band {

struct D3 {
    double x = 0.0, y = 0.0, z = 0.0;
};
inline D3 d3(const float3 &v) { return {double(v.x), double(v.y), double(v.z)}; }
inline D3 operator+(const D3 &a, const D3 &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator-(const D3 &a, const D3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator*(double s, const D3 &a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(const D3 &a, const D3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 cross(const D3 &a, const D3 &b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double norm(const D3 &a) { return std::sqrt(dot(a, a)); }
inline double det(const D3 &a, const D3 &b, const D3 &c) { return dot(a, cross(b, c)); }

inline double clamp01(double t) { return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t); }

// Squared distance of p to segment a-b.
inline double point_segment_d2(const D3 &p, const D3 &a, const D3 &b) {
    const D3 e = b - a;
    const double l = dot(e, e);
    const double t = l > 0.0 ? clamp01(dot(p - a, e) / l) : 0.0;
    const D3 r = p - (a + t * e);
    return dot(r, r);
}

// Squared distance of p to triangle a b c: the plane projection when it falls inside,
// else the nearest of the three edges (degenerate triangles too).
inline double point_triangle_d2(const D3 &p, const D3 &a, const D3 &b, const D3 &c) {
    const D3 n = cross(b - a, c - a);
    const double nn = dot(n, n);
    if (nn > 0.0) {
        const double w0 = dot(cross(b - p, c - p), n), w1 = dot(cross(c - p, a - p), n),
                     w2 = dot(cross(a - p, b - p), n);
        if (w0 >= 0.0 && w1 >= 0.0 && w2 >= 0.0) {
            const double h = dot(p - a, n);
            return h * h / nn;
        }
    }
    return std::fmin(point_segment_d2(p, a, b), std::fmin(point_segment_d2(p, b, c), point_segment_d2(p, a, c)));
}

// Squared distance of segments a0-a1 and b0-b1: the lines' distance where their closest
// points lie inside both, else the nearest endpoint against the other segment.
inline double segment_segment_d2(const D3 &a0, const D3 &a1, const D3 &b0, const D3 &b1) {
    const D3 ea = a1 - a0, eb = b1 - b0, d = b0 - a0, n = cross(ea, eb);
    const double nn = dot(n, n);
    double best = std::fmin(std::fmin(point_segment_d2(a0, b0, b1), point_segment_d2(a1, b0, b1)),
                            std::fmin(point_segment_d2(b0, a0, a1), point_segment_d2(b1, a0, a1)));
    if (nn > 0.0) {
        const double s = dot(cross(d, eb), n) / nn, t = dot(cross(d, ea), n) / nn;
        if (s >= 0.0 && s <= 1.0 && t >= 0.0 && t <= 1.0) {
            const double h = dot(d, n);
            best = std::fmin(best, h * h / nn);
        }
    }
    return best;
}

// The four points of a pair in routine order: vertex then triangle, or edge a then edge b.
inline double pair_distance(bool vf, const D3 (&x)[4]) {
    return std::sqrt(vf ? point_triangle_d2(x[0], x[1], x[2], x[3]) : segment_segment_d2(x[0], x[1], x[2], x[3]));
}

// The signed volume V(t) = det(e1, e2, w) of a pair moving on straight lines, as a cubic in
// t, and an upper bound K of |e1 x e2| over t in [0, 1]: |V(t)| / K is then a lower bound
// of the distance (a vertex from its triangle's plane, or the distance of the two edges'
// lines), since the triangle lies in its plane and each edge on its line.
struct VolumeCubic {
    double c[4];  // V(t) = c0 + c1 t + c2 t^2 + c3 t^3
    double k;
    double at(double t) const { return ((c[3] * t + c[2]) * t + c[1]) * t + c[0]; }
};
inline VolumeCubic volume_cubic(bool vf, const D3 (&x)[4], const D3 (&dx)[4]) {
    // vf: e1 = t1 - t0, e2 = t2 - t0, w = p - t0; ee: e1 = a1 - a0, e2 = b1 - b0, w = b0 - a0.
    const D3 A0 = vf ? x[2] - x[1] : x[1] - x[0], A1 = vf ? dx[2] - dx[1] : dx[1] - dx[0];
    const D3 B0 = vf ? x[3] - x[1] : x[3] - x[2], B1 = vf ? dx[3] - dx[1] : dx[3] - dx[2];
    const D3 C0 = vf ? x[0] - x[1] : x[2] - x[0], C1 = vf ? dx[0] - dx[1] : dx[2] - dx[0];
    VolumeCubic v;
    v.c[0] = det(A0, B0, C0);
    v.c[1] = det(A1, B0, C0) + det(A0, B1, C0) + det(A0, B0, C1);
    v.c[2] = det(A1, B1, C0) + det(A1, B0, C1) + det(A0, B1, C1);
    v.c[3] = det(A1, B1, C1);
    v.k = norm(cross(A0, B0)) + norm(cross(A1, B0) + cross(A0, B1)) + norm(cross(A1, B1));
    return v;
}

// Largest T in [0, 1] with |V(t)| > level on [0, T], for |V(0)| > level (else 0): the first
// time V reaches sign(V(0)) level, found on the monotone pieces between the critical points.
inline double volume_stays_above(const VolumeCubic &v, double level) {
    const double s = v.c[0] > 0.0 ? 1.0 : -1.0;
    auto f = [&](double t) { return s * v.at(t) - level; };
    if (!(f(0.0) > 0.0)) return 0.0;
    // Critical points: roots of c1 + 2 c2 t + 3 c3 t^2 in (0, 1).
    double cuts[4];
    int n = 0;
    const double qa = 3.0 * v.c[3], qb = 2.0 * v.c[2], qc = v.c[1];
    if (qa != 0.0) {
        const double disc = qb * qb - 4.0 * qa * qc;
        if (disc >= 0.0) {
            const double r = std::sqrt(disc);
            const double q = -0.5 * (qb + (qb >= 0.0 ? r : -r));
            const double r0 = q / qa, r1 = q != 0.0 ? qc / q : r0;
            for (double t : {r0, r1})
                if (t > 0.0 && t < 1.0) cuts[n++] = t;
        }
    } else if (qb != 0.0) {
        const double t = -qc / qb;
        if (t > 0.0 && t < 1.0) cuts[n++] = t;
    }
    if (n == 2 && cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
    cuts[n++] = 1.0;
    double lo = 0.0;
    for (int i = 0; i < n; ++i) {
        const double hi = cuts[i];
        if (f(hi) > 0.0) {
            lo = hi;
            continue;
        }
        // f falls from above 0 at lo to at most 0 at hi on a monotone piece.
        double a = lo, b = hi;
        for (int k = 0; k < 80 && b - a > 0.0; ++k) {
            const double m = 0.5 * (a + b);
            if (m <= a || m >= b) break;
            (f(m) > 0.0 ? a : b) = m;
        }
        return a;
    }
    return 1.0;
}

// Additive sweep in double: the largest time reached, in safe increments, before the pair
// comes within `target` (the pass limit ends it with the time reached).
inline double accd_double(bool vf, const D3 (&x)[4], const D3 (&dx)[4], double d0, double target) {
    double lp2 = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const D3 r = dx[i] - dx[j];
            lp2 = std::fmax(lp2, dot(r, r));
        }
    const double lp = std::sqrt(lp2);
    if (lp == 0.0) return 1.0;
    const double gap = 0.01 * (d0 - target);
    double toc = 0.0;
    for (unsigned pass = 0; pass < kBandMaxPasses; ++pass) {
        D3 xt[4];
        for (int k = 0; k < 4; ++k) xt[k] = x[k] + toc * dx[k];
        const double surplus = pair_distance(vf, xt) - target;
        if ((1.0 - toc) * lp < surplus) return 1.0;
        if (toc > 0.0 && surplus < gap) return toc;
        const double next = toc + surplus / lp;
        if (!(next > toc)) return toc;
        toc = next;
        if (toc >= 1.0) return 1.0;
    }
    return toc;
}

// Largest time of the straight motion start -> end (double, from the floats) before which
// the pair stays at the distance target_of(d0) (d0 its start distance): the larger of what
// the volume's plane or line bound and the additive sweep can show. 0 for a target not
// below d0.
template <typename TargetOf>
inline double band_time_to(bool vf, const float3 (&start)[4], const float3 (&end)[4], TargetOf &&target_of, double &d0) {
    D3 x[4], dx[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = d3(start[k]);
        dx[k] = d3(end[k]) - x[k];
    }
    d0 = pair_distance(vf, x);
    const double target = target_of(d0);
    if (!(d0 > target) || !(target >= 0.0)) return 0.0;
    const VolumeCubic v = volume_cubic(vf, x, dx);
    double t = v.k > 0.0 ? volume_stays_above(v, target * v.k) : 0.0;
    if (t < 1.0) t = std::fmax(t, accd_double(vf, x, dx, d0, target));
    return t;
}

// Keeps `keep` of the start distance above `above`.
inline double band_time(bool vf, const float3 (&start)[4], const float3 (&end)[4], double keep, double &d0,
                        double above = 0.0) {
    return band_time_to(vf, start, end, [&](double d) { return above + keep * (d - above); }, d0);
}

}  // namespace float_band

// The distance a pair inside its least thickness h (at distance d0 <= h) may come to over a
// step: it may close by half of its depth h - d0, and by no more than 3/8 of its distance.
// The barrier of such a pair takes its depth as gap (contact_pair_rules.h), so it stays finite
// over any step this allows.
template <typename Real> inline Real inside_thickness_target(Real d0, Real h) {
    Real depth = h - d0;
    if (depth > Real(0.75) * d0) depth = Real(0.75) * d0;
    if (depth < Real(0)) depth = Real(0);
    return d0 - Real(0.5) * depth;
}

// A time in [0, 1] as a float bound no later than it.
inline float float_time_at_most(double t) {
    float r = float(t);
    if (double(r) > t) r = std::nextafter(r, 0.0f);
    return r;
}

// Bound of a pair in the band (least thickness h) over the trial motion start -> end, in
// double precision: it keeps the inside-thickness target (above h: 5/8 of its surplus over h
// and never below h), and it is never held by its own
// distance (the result is positive for any pair at a positive double distance inside h).
// `d0` receives the double start distance.
inline float band_sweep(bool vf, const float3 (&start)[4], const float3 (&end)[4], double h, double &d0) {
    const double t = float_band::band_time_to(
        vf, start, end,
        [&](double d) {
            // At least a little room: a pair held at exactly its target could not even move apart.
            const double t = d > h ? d - float_band::kAboveCloseFraction * (d - h) : inside_thickness_target(d, h);
            const double most = (1.0 - float_band::kMinCloseFraction) * d;
            return t < most ? t : most;
        },
        d0);
    return float_time_at_most(t);
}

// Bound of a pair just above its least thickness h (within the float resolution of its
// surplus): it may close at most half of its distance above h. 0 when the double distance is
// not above h.
inline float above_thickness_sweep(bool vf, const float3 (&start)[4], const float3 (&end)[4], float h) {
    double d0 = 0.0;
    return float_time_at_most(float_band::band_time(vf, start, end, float_band::kBandKeepFraction, d0, double(h)));
}

// Whether the stored positions a step left keep a band pair on its side: on the straight
// motion from its start positions to the stored ones it keeps a quarter of its distance.
inline bool band_step_keeps_side(bool vf, const float3 (&start)[4], const float3 (&stored)[4]) {
    bool moved = false;
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) moved = moved || start[k][c] != stored[k][c];
    if (!moved) return true;
    double d0 = 0.0;
    return float_band::band_time(vf, start, stored, float_band::kStoredKeepFraction, d0) >= 1.0;
}

}  // namespace tolv
