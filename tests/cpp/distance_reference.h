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

inline D3 crossd(const D3 &a, const D3 &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The normal n = u x v is used where it is trusted: |n|^2 above 1e-20 |u|^2 |v|^2. The
// differences and products of float inputs are exact or nearly so in double, so n keeps
// its relative accuracy down to very small angles (a Gram determinant, which squares the
// angle, would not).
inline bool trusted_normal(const D3 &n, const D3 &u, const D3 &v) {
    return dotd(n, n) > 1e-20 * dotd(u, u) * dotd(v, v);
}

// Closest point of triangle t0 t1 t2 to p: the plane projection when inside, else the
// nearest point of the three edges (also for degenerate triangles). Barycentric weights
// from signed areas against the normal.
inline D3 ref_point_triangle(const D3 &p, const D3 &t0, const D3 &t1, const D3 &t2) {
    const D3 e1 = sub(t1, t0), e2 = sub(t2, t0), n = crossd(e1, e2);
    if (trusted_normal(n, e1, e2)) {
        const double nn = dotd(n, n);
        const double w0 = dotd(crossd(sub(t1, p), sub(t2, p)), n), w1 = dotd(crossd(sub(t2, p), sub(t0, p)), n),
                     w2 = dotd(crossd(sub(t0, p), sub(t1, p)), n);
        if (w0 >= 0 && w1 >= 0 && w2 >= 0) return sub(p, mul(dotd(sub(p, t0), n) / nn, n));
    }
    D3 best = ref_point_segment(p, t0, t1);
    for (const D3 &q : {ref_point_segment(p, t1, t2), ref_point_segment(p, t0, t2)})
        if (dist2(p, q) < dist2(p, best)) best = q;
    return best;
}

// Squared distance of segments a0-a1 and b0-b1: the distance of the two lines when their
// closest points lie in both segments, else the best endpoint-against-segment candidate.
inline double ref_segment_segment(const D3 &a0, const D3 &a1, const D3 &b0, const D3 &b1) {
    const D3 ea = sub(a1, a0), eb = sub(b1, b0), d = sub(b0, a0), n = crossd(ea, eb);
    double best = 1e300;
    if (trusted_normal(n, ea, eb)) {
        const double nn = dotd(n, n);
        const double s = dotd(crossd(d, eb), n) / nn, t = dotd(crossd(d, ea), n) / nn;
        if (s >= 0 && s <= 1 && t >= 0 && t <= 1) {
            const double h = dotd(d, n);
            best = h * h / nn;
        }
    }
    best = std::min(best, dist2(a0, ref_point_segment(a0, b0, b1)));
    best = std::min(best, dist2(a1, ref_point_segment(a1, b0, b1)));
    best = std::min(best, dist2(b0, ref_point_segment(b0, a0, a1)));
    best = std::min(best, dist2(b1, ref_point_segment(b1, a0, a1)));
    return best;
}

}  // namespace tolv::testing
