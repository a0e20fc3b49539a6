#pragma once
// Additive continuous collision detection of a vertex-triangle or edge-edge pair whose four
// points move on straight lines over one trial step.
//
// Time advances in safe increments: the distance surplus over the target distance
// (thickness plus a gap of 1 % of the initial surplus) divided by an upper bound of the
// relative motion of any two points of the pair over the whole step. Until the returned
// time the pair stays at least at the target distance; 1.0 means the pair does not
// restrict the step.
//
// Start states outside the plain domain, one rule for the kernel-side routines
// (point_triangle_ccd, edge_edge_ccd) and the host routines (host_*):
// - Float floor (float_band.h): the target distance is never below the pair's float floor
//   F. A pair within F/8 above its least thickness (thickness raised to F), where the float
//   distance cannot resolve its surplus, is swept in double precision and may close half of
//   its distance above that thickness. A pair that starts at or inside it may close by half
//   of its depth, at most 3/8 of its distance, over the step (inside_thickness_target) and
//   may separate freely. The result is positive.
// - A pair in the float band (at or below 3/4 of F, float distance 0 included) is swept in
//   double precision on its float positions (band_sweep) against the same target: it may
//   move apart or slide freely and is never held by its own distance. The solver checks the
//   stored positions of the step it applies for these pairs again (band_step_keeps_side).
//   So is every pair whose float sweep cannot show a positive time, or whose target lies
//   within F/8 of its start distance.
// - The line-search queries leave the floor off for the pairs at vertices the intersection
//   resolver flagged: their target may lie below F and they stay on the float sweep, except
//   at float distance 0, where the float sweep cannot show a positive time, and inside their
//   thickness where the target lies within F/8 of the start distance: those are swept in
//   double precision too. So a pair at or just below its thickness gets a positive bound,
//   and moving apart 1.0.
// - A pair at double distance exactly 0 (touching, or edges crossing exactly) has no motion
//   that is known to be safe: any fraction of a step may pass it through. It does not
//   restrict the step (1.0) and is reported as a pair inside its thickness; a bound of 0
//   would hold the pair and, with the global bound, the whole scene.
// - Non-finite start positions or motion give NaN, which the callers treat as invalid.
// At the pass limit the result is the time reached so far, which is still a safe bound.
#include <cmath>

#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/CollisionDetector/NarrowPhase/float_band.h"
#include "nuvra/runtime.h"

namespace tolv {

// How a CCD evaluation ended, for the callers' reports.
enum class AccdStatus : uint {
    Plain = 0,         // started outside its thickness; converged, far or stagnated
    StartedInside,     // started inside its thickness: tested against the reduced thickness
    Touching,          // started at distance 0: not restricted
    PassLimit,         // the pass limit was reached: the time reached so far
    NonFinite,         // non-finite start distance or motion: result NaN
};

struct AccdResult {
    float toi = 1.0f;
    AccdStatus status = AccdStatus::Plain;
    // Started at or inside its thickness (also when the pass limit ended the evaluation).
    bool started_inside = false;
    // Swept in double precision in the float band: the solver checks its stored positions
    // after the step (band_step_keeps_side).
    bool in_band = false;
};

namespace accd_detail {

// At most this many passes run.
inline constexpr unsigned kMaxPasses = 10001;

// Moves each value of v by the mean of the four, accumulated in order from zero.
inline void centre(float3 (&v)[4]) {
    float3 mean(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 4; ++k) mean = mean + 0.25f * v[k];
    for (int k = 0; k < 4; ++k) v[k] = v[k] - mean;
}

// Largest |dx_i - dx_j| over the six pairs; a NaN anywhere gives NaN.
inline float max_relative_displacement(const float3 (&dx)[4]) {
    float m = 0.0f;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const float3 d = dx[i] - dx[j];
            const float d2 = dot(d, d);
            if (std::isnan(d2) || d2 > m) m = d2;
        }
    return std::sqrt(m);
}

inline constexpr float kFloorUlps = float_band::kFloorUlps;

// The float floor of a pair from its eight positions, at `ulps` float epsilons.
inline float float_floor(const float3 (&start)[4], const float3 (&end)[4], float ulps) {
    return ulps / kFloorUlps * std::fmax(float_floor_of_points(start), float_floor_of_points(end));
}

inline bool started_inside_thickness(float d0, float thickness, float floor) {
    return !(d0 > floored_thickness(thickness, floor) + float_band::kNoiseFraction * floor);
}
// The distance a pair at start distance d0 is tested against (the rules above).
inline float effective_thickness(float d0, float thickness, float floor) {
    const float h = floored_thickness(thickness, floor);
    if (!started_inside_thickness(d0, thickness, floor)) return h;
    return inside_thickness_target(d0, h);
}
// The target distance lies this fraction of the surplus d0 - thickness above the thickness.
inline constexpr float kTargetGapFraction = 0.01f;

// One evaluation. dist2 gives the squared distance of the four points in routine order
// (vf: vertex then triangle; else edge then edge); kernel_side adds the device assertion on
// a finite result.
template <bool kernel_side, typename Dist2>
inline AccdResult accd(bool vf, const float3 (&start)[4], const float3 (&end)[4], float thickness, Dist2 dist2,
                       float floor_ulps = kFloorUlps) {
    float3 x[4], dx[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = start[k];
        dx[k] = end[k] - start[k];
    }
    centre(x);
    centre(dx);
    const float l_p = max_relative_displacement(dx);
    if (l_p == 0.0f) return {1.0f, AccdStatus::Plain};

    const float d0 = std::sqrt(dist2(x));
    if (!std::isfinite(d0) || !std::isfinite(l_p) || !std::isfinite(thickness))
        return {std::nanf(""), AccdStatus::NonFinite};
    AccdResult out;
    const float floor = float_floor(start, end, floor_ulps);
    // The float resolution of the pair's distances, with the floor on or off.
    const float resolution = float_floor(start, end, kFloorUlps);
    out.started_inside = started_inside_thickness(d0, thickness, floor);
    if (out.started_inside) out.status = AccdStatus::StartedInside;
    // In the float band, and wherever the float sweep cannot show a positive time, the pair
    // is swept in double precision.
    auto in_double = [&]() {
        double d0_double = 0.0;
        out.toi = band_sweep(vf, start, end, floored_thickness(thickness, floor), d0_double);
        out.status = d0_double > 0.0 ? AccdStatus::StartedInside : AccdStatus::Touching;
        if (out.status == AccdStatus::Touching) out.toi = 1.0f;
        out.started_inside = true;
        out.in_band = out.status == AccdStatus::StartedInside;
        return out;
    };
    // A float distance of 0 does not show the pair's side, with the floor on or off.
    if (d0 == 0.0f || in_float_band(d0, floor)) return in_double();
    // Just above its least thickness, within the float resolution of the surplus (a pair
    // pressed to rest): swept in double precision, it may close half of its distance above
    // that thickness and never goes below it.
    const float least = floored_thickness(thickness, floor);
    if (floor > 0.0f && d0 > least && out.started_inside) {
        const float t = above_thickness_sweep(vf, start, end, least);
        if (t > 0.0f) {
            out.toi = t;
            out.status = AccdStatus::Plain;
            out.started_inside = false;
            return out;
        }
    }
    const float h = effective_thickness(d0, thickness, floor);
    // A target within the float resolution of the start distance: in double precision.
    // Without the floor, a pair inside its thickness whose target is as close.
    if ((floor > 0.0f || out.started_inside) && !(d0 - h > float_band::kNoiseFraction * resolution))
        return in_double();
    const float g = kTargetGapFraction * (d0 - h);
    const float g_t = g + h;
    const float g2 = g * g;
    const float inv_l_p = 1.0f / l_p;
    float toc = 0.0f;
    unsigned passes = 0;
    while (true) {
        if (passes >= kMaxPasses) {
            out.status = AccdStatus::PassLimit;  // toc is the safe time reached so far
            break;
        }
        ++passes;
        float3 xt[4];
        for (int k = 0; k < 4; ++k) xt[k] = x[k] + toc * dx[k];
        const float d2 = dist2(xt);
        const float d = std::sqrt(d2);
        const float surplus = (d2 - g_t * g_t) / (d + g_t);
        // Far: the pair cannot reach the gap band before the end of the step.
        if ((1.0f - toc) * l_p < surplus - g) {
            toc = 1.0f;
            break;
        }
        // Converged inside the gap band.
        if (toc > 0.0f && surplus * surplus < g2) break;
        const float next = toc + surplus * inv_l_p;
        if (!(next > toc)) break;  // the increment vanished (or the float distance fell below the target)
        toc = next;
        if (toc > 1.0f) {
            toc = 1.0f;
            break;
        }
    }
    // The float distances could not show any time: the surplus was within their rounding.
    if (!(toc > 0.0f)) return in_double();
    if (kernel_side)
        nuvra::compute::device_assert(toc > 0.0f, "CCD bound {} is not positive (start distance {}, thickness {}, motion {})",
                                      toc, d0, h, l_p);
    out.toi = toc;
    return out;
}

}  // namespace accd_detail

// Smallest distance the swept bound lets a pair at start distance d0 > 0 reach over one
// trial step: its target distance (the tested thickness plus the gap). Taken without the
// float floor: for a pair whose thickness is at least the floor (every pair at ordinary
// coordinates and thicknesses) the floor only raises the target.
inline float ccd_min_separation(float d0, float thickness) {
    const float h = accd_detail::effective_thickness(d0, thickness, 0.0f);
    return h + accd_detail::kTargetGapFraction * (d0 - h);
}

// Time of impact of vertex p against triangle t0 t1 t2 (start and end positions), with
// how the evaluation ended.
inline AccdResult point_triangle_ccd_result(const float3 &p_start, const float3 &p_end, const float3 &t0_start,
                                            const float3 &t1_start, const float3 &t2_start, const float3 &t0_end,
                                            const float3 &t1_end, const float3 &t2_end, float thickness,
                                            float floor_ulps = accd_detail::kFloorUlps) {
    const float3 start[4] = {p_start, t0_start, t1_start, t2_start};
    const float3 end[4] = {p_end, t0_end, t1_end, t2_end};
    return accd_detail::accd<true>(
        true, start, end, thickness,
        [](const float3(&v)[4]) { return point_triangle_distance_squared(v[0], v[1], v[2], v[3]); }, floor_ulps);
}
inline float point_triangle_ccd(const float3 &p_start, const float3 &p_end, const float3 &t0_start,
                                const float3 &t1_start, const float3 &t2_start, const float3 &t0_end,
                                const float3 &t1_end, const float3 &t2_end, float thickness) {
    return point_triangle_ccd_result(p_start, p_end, t0_start, t1_start, t2_start, t0_end, t1_end, t2_end, thickness)
        .toi;
}

// Time of impact of edge a0-a1 against edge b0-b1 (start positions, then end positions).
inline AccdResult edge_edge_ccd_result(const float3 &a0_start, const float3 &a1_start, const float3 &b0_start,
                                       const float3 &b1_start, const float3 &a0_end, const float3 &a1_end,
                                       const float3 &b0_end, const float3 &b1_end, float thickness,
                                       float floor_ulps = accd_detail::kFloorUlps) {
    const float3 start[4] = {a0_start, a1_start, b0_start, b1_start};
    const float3 end[4] = {a0_end, a1_end, b0_end, b1_end};
    return accd_detail::accd<true>(
        false, start, end, thickness,
        [](const float3(&v)[4]) { return edge_edge_distance_squared(v[0], v[1], v[2], v[3]); }, floor_ulps);
}
inline float edge_edge_ccd(const float3 &a0_start, const float3 &a1_start, const float3 &b0_start,
                           const float3 &b1_start, const float3 &a0_end, const float3 &a1_end, const float3 &b0_end,
                           const float3 &b1_end, float thickness) {
    return edge_edge_ccd_result(a0_start, a1_start, b0_start, b1_start, a0_end, a1_end, b0_end, b1_end, thickness).toi;
}

// Host twin of point_triangle_ccd, on the host closest-point weights.
inline AccdResult host_point_triangle_ccd_result(const float3 &p_start, const float3 &p_end, const float3 &t0_start,
                                                 const float3 &t1_start, const float3 &t2_start,
                                                 const float3 &t0_end, const float3 &t1_end, const float3 &t2_end,
                                                 float thickness) {
    const float3 start[4] = {p_start, t0_start, t1_start, t2_start};
    const float3 end[4] = {p_end, t0_end, t1_end, t2_end};
    return accd_detail::accd<false>(true, start, end, thickness, [](const float3(&v)[4]) {
        const float3 w = host_point_triangle_closest_weights(v[0], v[1], v[2], v[3]);
        return distance_detail::point_triangle_weights_distance_squared(w, v[0], v[1], v[2], v[3]);
    });
}
inline float host_point_triangle_ccd(const float3 &p_start, const float3 &p_end, const float3 &t0_start,
                                     const float3 &t1_start, const float3 &t2_start, const float3 &t0_end,
                                     const float3 &t1_end, const float3 &t2_end, float thickness) {
    return host_point_triangle_ccd_result(p_start, p_end, t0_start, t1_start, t2_start, t0_end, t1_end, t2_end,
                                          thickness)
        .toi;
}

// Host twin of edge_edge_ccd, on the host closest-point weights.
inline AccdResult host_edge_edge_ccd_result(const float3 &a0_start, const float3 &a1_start, const float3 &b0_start,
                                            const float3 &b1_start, const float3 &a0_end, const float3 &a1_end,
                                            const float3 &b0_end, const float3 &b1_end, float thickness) {
    const float3 start[4] = {a0_start, a1_start, b0_start, b1_start};
    const float3 end[4] = {a0_end, a1_end, b0_end, b1_end};
    return accd_detail::accd<false>(false, start, end, thickness, [](const float3(&v)[4]) {
        const float4 w = host_edge_edge_closest_weights(v[0], v[1], v[2], v[3]);
        return distance_detail::edge_edge_weights_distance_squared(w, v[0], v[1], v[2], v[3]);
    });
}
inline float host_edge_edge_ccd(const float3 &a0_start, const float3 &a1_start, const float3 &b0_start,
                                const float3 &b1_start, const float3 &a0_end, const float3 &a1_end,
                                const float3 &b0_end, const float3 &b1_end, float thickness) {
    return host_edge_edge_ccd_result(a0_start, a1_start, b0_start, b1_start, a0_end, a1_end, b0_end, b1_end,
                                     thickness)
        .toi;
}

}  // namespace tolv
