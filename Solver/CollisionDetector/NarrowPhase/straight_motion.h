#pragma once
// Whether the straight motion of a contact pair from one committed frame to the next keeps
// its two sides apart. The Newton iterates of a frame each take a swept step, but the path
// they take together can go round a body; what a renderer draws between two frames is the
// straight motion from the one to the other, which then passes through it.
#include <cmath>

#include "Solver/CollisionDetector/NarrowPhase/float_band.h"
#include "Solver/Core/float_n.h"

namespace tolv {

// A pair passes (or grazes) the other side when on the way it comes closer than this
// fraction of the nearer of its two end distances. A pair that only approaches, or slides
// along a face at its contact distance, stays above it; one that passes through reaches 0.
inline constexpr double kStraightMotionKeepFraction = 0.5;

// The four points in routine order (vertex then triangle, or edge then edge), at the two
// ends of the motion; swept in double precision. A pair touching at either end (distance 0)
// has no side to keep and is not counted.
inline bool straight_motion_keeps_apart(bool vf, const float3 (&start)[4], const float3 (&end)[4]) {
    float_band::D3 e[4];
    for (int k = 0; k < 4; ++k) e[k] = float_band::d3(end[k]);
    const double d1 = float_band::pair_distance(vf, e);
    if (!(d1 > 0.0)) return true;
    double d0 = 0.0;
    const double t = float_band::band_time_to(
        vf, start, end, [&](double d) { return kStraightMotionKeepFraction * std::fmin(d, d1); }, d0);
    return !(d0 > 0.0) || t >= 1.0;
}

}  // namespace tolv
