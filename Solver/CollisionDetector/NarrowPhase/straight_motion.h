#pragma once
// Whether the straight motion of a contact pair from one committed frame to the next keeps
// its two sides apart. The Newton iterates of a frame each take a swept step, but the path
// they take together can go round a body; what a renderer draws between two frames is the
// straight motion from the one to the other, which then passes through it.
#include <cmath>

#include "Solver/CollisionDetector/NarrowPhase/float_band.h"
#include "Solver/Core/float_n.h"

namespace tolv {

// A pair passes the other side when on the way it comes closer than a fraction of the
// nearer of its two end distances: kTouchFraction (one that passes through reaches 0), or
// kGrazeFraction where its motion is long against those distances (more than
// kLongMotion times the nearer): such a move, which the iterates may have taken round the
// other side, is as suspect when it only grazes it. A pair that approaches, or slides along
// a face or over an edge at its contact distance in a short move, stays above its fraction.
inline constexpr double kStraightMotionTouchFraction = 1e-3;
inline constexpr double kStraightMotionGrazeFraction = 0.5;
inline constexpr double kStraightMotionLongMotion = 10.0;

// The fraction of the nearer end distance a pair must keep over a straight motion whose
// largest relative point motion is `motion`.
inline double straight_motion_keep_fraction(double nearer, double motion) {
    return motion > kStraightMotionLongMotion * nearer ? kStraightMotionGrazeFraction : kStraightMotionTouchFraction;
}

// The largest relative motion of two of the four points over the straight motion.
inline double straight_motion_relative_motion(const float3 (&start)[4], const float3 (&end)[4]) {
    float_band::D3 dx[4];
    for (int k = 0; k < 4; ++k) dx[k] = float_band::d3(end[k]) - float_band::d3(start[k]);
    double motion = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) motion = std::fmax(motion, float_band::norm(dx[i] - dx[j]));
    return motion;
}

// The four points in routine order (vertex then triangle, or edge then edge), at the two
// ends of the motion; swept in double precision in safe increments (the distance above the
// kept one over the largest relative motion of two points). A pair touching at either end
// (distance 0) has no side to keep and is not counted; one the pass limit stops is.
inline bool straight_motion_keeps_apart(bool vf, const float3 (&start)[4], const float3 (&end)[4]) {
    float_band::D3 x[4], dx[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = float_band::d3(start[k]);
        dx[k] = float_band::d3(end[k]) - x[k];
    }
    const double motion = straight_motion_relative_motion(start, end);
    float_band::D3 e[4];
    for (int k = 0; k < 4; ++k) e[k] = x[k] + dx[k];
    const double nearer = std::fmin(float_band::pair_distance(vf, x), float_band::pair_distance(vf, e));
    if (!(nearer > 0.0) || motion == 0.0) return true;
    const double keep = straight_motion_keep_fraction(nearer, motion) * nearer;
    double t = 0.0;
    for (unsigned pass = 0; pass < float_band::kBandMaxPasses; ++pass) {
        float_band::D3 xt[4];
        for (int k = 0; k < 4; ++k) xt[k] = x[k] + t * dx[k];
        const double surplus = float_band::pair_distance(vf, xt) - keep;
        if (!(surplus > 1e-9 * keep)) return false;
        if ((1.0 - t) * motion < surplus) return true;
        t += surplus / motion;
        if (t >= 1.0) return true;
    }
    return false;
}

// A frame is split before it is solved when the straight path of its bodies to their
// inertial targets (x + v dt) takes a pair through each other and the pair's motion is
// long against its bodies: more than kInertialPathBodyFraction of the smaller of their
// sizes (the longest side of a body's rest bounding box). The iterates of such a frame may
// find the striker's target beyond the struck body and slide it round; a shorter move, a
// pair pressed together or one sliding along a face, is left to the frame's own step.
inline constexpr double kInertialPathBodyFraction = 0.5;

// Whether a pair on the inertial path is one that splits its frame: it passes the other
// side (straight_motion_keeps_apart) over a relative motion above `least_motion`.
inline bool inertial_path_passes(bool vf, const float3 (&start)[4], const float3 (&end)[4], double least_motion) {
    return straight_motion_relative_motion(start, end) > least_motion && !straight_motion_keeps_apart(vf, start, end);
}

}  // namespace tolv
