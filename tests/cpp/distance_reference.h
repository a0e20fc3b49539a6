#pragma once
// Double-precision reference distances for the contact tests: exact minimisation over a
// triangle and over two segments.
#include <algorithm>
#include <array>

#include "Solver/Core/float_n.h"

namespace tolv::testing {

using D3 = std::array<double, 3>;
inline D3 d3(const float3 &v) { return {v.x, v.y, v.z}; }
inline D3 sub(const D3 &a, const D3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline D3 add(const D3 &a, const D3 &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline D3 mul(double s, const D3 &a) { return {s * a[0], s * a[1], s * a[2]}; }
inline double dotd(const D3 &a, const D3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double dist2(const D3 &a, const D3 &b) { return dotd(sub(a, b), sub(a, b)); }

// Closest point of segment a-b to p.
inline D3 ref_point_segment(const D3 &p, const D3 &a, const D3 &b) {
    const D3 e = sub(b, a);
    const double l = dotd(e, e);
    if (l == 0) return a;
    const double t = std::clamp(dotd(e, sub(p, a)) / l, 0.0, 1.0);
    return add(a, mul(t, e));
}

// Closest point of triangle t0 t1 t2 to p: the plane projection when inside, else the
// nearest point of the three edges (also for degenerate triangles).
inline D3 ref_point_triangle(const D3 &p, const D3 &t0, const D3 &t1, const D3 &t2) {
    const D3 e1 = sub(t1, t0), e2 = sub(t2, t0), d = sub(p, t0);
    const double a = dotd(e1, e1), b = dotd(e1, e2), c = dotd(e2, e2), r0 = dotd(e1, d), r1 = dotd(e2, d);
    const double det = a * c - b * b;
    if (det > 1e-14 * a * c) {
        const double u = (c * r0 - b * r1) / det, v = (a * r1 - b * r0) / det;
        if (u >= 0 && v >= 0 && u + v <= 1) return add(t0, add(mul(u, e1), mul(v, e2)));
    }
    D3 best = ref_point_segment(p, t0, t1);
    for (const D3 &q : {ref_point_segment(p, t1, t2), ref_point_segment(p, t0, t2)})
        if (dist2(p, q) < dist2(p, best)) best = q;
    return best;
}

// Squared distance of segments a0-a1 and b0-b1: the interior stationary point when it lies
// in both segments, else the best endpoint-against-segment candidate.
inline double ref_segment_segment(const D3 &a0, const D3 &a1, const D3 &b0, const D3 &b1) {
    const D3 ea = sub(a1, a0), eb = sub(b1, b0), d = sub(b0, a0);
    const double aa = dotd(ea, ea), bb = dotd(eb, eb), ab = dotd(ea, eb);
    const double det = aa * bb - ab * ab;
    double best = 1e300;
    if (det > 1e-14 * aa * bb) {
        const double ra = dotd(ea, d), rb = -dotd(eb, d);
        const double s = (bb * ra + ab * rb) / det, t = (aa * rb + ab * ra) / det;
        if (s >= 0 && s <= 1 && t >= 0 && t <= 1) best = dist2(add(a0, mul(s, ea)), add(b0, mul(t, eb)));
    }
    best = std::min(best, dist2(a0, ref_point_segment(a0, b0, b1)));
    best = std::min(best, dist2(a1, ref_point_segment(a1, b0, b1)));
    best = std::min(best, dist2(b0, ref_point_segment(b0, a0, a1)));
    best = std::min(best, dist2(b1, ref_point_segment(b1, a0, a1)));
    return best;
}

}  // namespace tolv::testing
