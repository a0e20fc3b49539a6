#pragma once
#include <string_view>
// Per-element math of the Newton solver's own kernels, shared by the device kernels and
// the host loops so that both paths compute the same bits.
#include <cmath>
#include <utility>

#include "Solver/CollisionDetector/NarrowPhase/contact_pair_math.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/LinearSolver/pcg_kernels.h"
#include "Solver/SimulationCore/collision_data.h"

namespace tolv::newton {

// Gravity acts on soft DOFs and on the translation of an affine body, never on a fixed
// DOF and never on the matrix columns of a body.
inline bool gravity_applies(DofProperty p) {
    const bool fixed = (p.value & 1u) != 0;
    const bool affine = (p.value & 2u) != 0;
    const bool first = (p.value & 4u) != 0;
    return !fixed && !(affine && !first);
}

// Inertial target of one DOF: base + h (h g [where gravity applies] + v [unless a static mode]).
inline float3 predict_position(DofProperty p, const float3 &q_rest, const float3 &q_step_start, const float3 &q_v,
                               float h, const float3 &gravity, bool quasi_static, bool static_mode) {
    const float3 base = static_mode ? q_rest : q_step_start;
    float3 a(0.0f);
    if (gravity_applies(p)) a = a + h * gravity;
    if (!quasi_static && !static_mode) a = a + q_v;
    return base + h * a;
}

// Velocity that carried a DOF from s to x in h, damped by exp(-damping h).
inline float3 damped_velocity(const float3 &x, const float3 &s, float h, float damping_rate) {
    return (x - s) / h * std::exp(-damping_rate * h);
}

// Height of a vertex at y above the floor band [f, f + r] of its contact offset r.
inline float floor_band_clearance(float y, float r, float f) { return (y - r) - f; }
// At or below the top of the band (NaN counts as inside).
inline bool inside_floor_band(float y, float r, float f) { return !(floor_band_clearance(y, r, f) > 0.0f); }
// A move from s to e that the floor bound stops dead: it starts inside the band and
// heads down below its top (ground_toi gives 0).
inline bool held_by_floor_band(const float3 &s, const float3 &e, float r, float f) {
    return e.y - r < f && inside_floor_band(s.y, r, f) && s.y - e.y > 0.0f;
}

// Fraction of the step from s to e at which a vertex with contact offset r reaches the
// floor at height f, or 1 when the trial position stays at or above f + r. A vertex that
// starts inside its offset band may not move further down (bound 0) and is not bounded
// otherwise; the result always lies in [0, 1].
inline float ground_toi(const float3 &s, const float3 &e, float r, float f) {
    if (!(e.y - r < f)) return 1.0f;
    const float start_gap = floor_band_clearance(s.y, r, f);
    const float drop = s.y - e.y;
    if (!(start_gap > 0.0f)) return drop > 0.0f ? 0.0f : 1.0f;
    if (!(drop > 0.0f)) return 1.0f;  // cannot happen with start above and end below; guards the divisor
    const float t = start_gap / drop;  // NaN for a start at infinity: no move then
    return t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
}

// Pinned rows of a frame's first solve. The frame starts where the last one ended while
// the pins' targets have moved on, so the first gradient is mostly the pins' penalty pull
// (stiffness times m / dt^2 times the target's move). A relative-residual solve of that
// system stops after one step that moves the pins alone and leaves what touches or joins
// them behind (the cloth round a pinned vertex strained, a cloth resting on a turned body
// pushed into its barrier and dragged by its friction); the frame then spends its
// iterations undoing that. So the first solve starts with every pinned DOF's own rows
// solved, l, solves A d = b - A l for what the pins' move does to the rest of the scene,
// and takes l + d. A pinned cloth vertex's rows are its diagonal block, l = D^-1 b (one
// Jacobi step). A pinned body's four DOFs are coupled through its mass matrix, which their
// diagonal blocks alone do not solve: its l solves the body's whole 12 x 12 block
// (pinned_body_rows_step); a body already within the stop test's step of its target, and
// bodies that touch nothing (whose move does nothing to the rest of the scene), keep l = 0.
// Later iterations start with the pins on target and solve as they are.
inline bool pin_lift_applies(uint newton_iteration, bool damped, bool has_pins) {
    return newton_iteration == 0 && !damped && has_pins;
}
inline float3 pinned_row_step(const float3x3 &diag, const float3 &b, DofProperty dof) {
    return dof.is_fixed() && !dof.is_affine() ? pcg_jacobi_block(diag, 0.0f).inverse * b : float3(0.0f);
}

// The block of the system on a pinned body's four DOFs (its pin, which is its inertia drawn
// to the target, its orthogonality term and its contacts' share: a body held back by a
// contact moves against that contact's stiffness, not through it) solved for the body's part
// of the right-hand side, a[r][c] the entry of row r and column c, row 3 k + i being
// component i of the body's DOF k. Gaussian elimination with partial pivoting in double
// precision; false where the block is singular or not finite (the body's rows are then left
// to the solve).
inline constexpr int kBodyRows = 12;
inline bool pinned_body_rows_step(double (&a)[kBodyRows][kBodyRows], double (&b)[kBodyRows], double (&x)[kBodyRows]) {
    double scale = 0.0;
    for (int r = 0; r < kBodyRows; ++r)
        for (int c = 0; c < kBodyRows; ++c) scale = std::fmax(scale, std::fabs(a[r][c]));
    if (!(scale > 0.0) || !std::isfinite(scale)) return false;
    for (int k = 0; k < kBodyRows; ++k) {
        int pivot = k;
        for (int r = k + 1; r < kBodyRows; ++r)
            if (std::fabs(a[r][k]) > std::fabs(a[pivot][k])) pivot = r;
        if (!(std::fabs(a[pivot][k]) > 1e-12 * scale)) return false;
        if (pivot != k) {
            for (int c = 0; c < kBodyRows; ++c) std::swap(a[k][c], a[pivot][c]);
            std::swap(b[k], b[pivot]);
        }
        for (int r = k + 1; r < kBodyRows; ++r) {
            const double f = a[r][k] / a[k][k];
            if (f == 0.0) continue;
            for (int c = k; c < kBodyRows; ++c) a[r][c] -= f * a[k][c];
            b[r] -= f * b[k];
        }
    }
    for (int k = kBodyRows - 1; k >= 0; --k) {
        double v = b[k];
        for (int c = k + 1; c < kBodyRows; ++c) v -= a[k][c] * x[c];
        x[k] = v / a[k][k];
        if (!std::isfinite(x[k])) return false;
    }
    return true;
}

// Step-size gate of a later Newton iteration: re-solve with damping only when adaptive
// damping is on, the frame's first direction was not zero and the current one is
// strictly larger than `factor` times the reference.
inline bool gate_requires_resolve(bool adaptive, float first_step_norm, float norm, float factor) {
    return adaptive && first_step_norm > 0.0f && norm > factor * first_step_norm;
}

// Reference size of the gate: the frame's first direction, but never less than the move
// to the inertial target (|q_tilde - q_step_start|_inf). Near a sticking contact the first
// direction is tiny (the smoothed friction is very stiff at zero slip), and the later,
// larger directions of a body that starts to slide stay within the inertial move.
inline float gate_reference(float first_step_norm, float inertial_move_norm) {
    return inertial_move_norm > first_step_norm ? inertial_move_norm : first_step_norm;
}

// Direction size below which a Newton iteration may end the frame: 1 % of the frame's step
// length in metres.
inline float small_step_threshold(float implicit_dt) { return 0.01f * implicit_dt; }

// Move below which a step leaves every vertex in contact (of a contact pair, or in the
// floor's band) converged: a tenth of the friction smoothing length, where that is the
// tighter bound. A move of the order of that length at a contact is the first, stiff
// iteration of a contact that is about to slide, or a twentieth of a barrier's activation
// distance, not a converged one. The bound concerns the vertices in contact only: cloth or a
// body away from every contact (a fold of a cloth wrapped round a dropped body, whose
// compressed faces leave its energy nearly flat and its Newton iterates converging slowly)
// stops on the step size alone.
inline float contact_move_threshold(float implicit_dt, float friction_eps) {
    const float by_step = small_step_threshold(implicit_dt);
    const float by_friction = 0.1f * friction_eps;
    return by_friction < by_step ? by_friction : by_step;
}

// A small direction says the frame has converged only when its solve found it: a solve that
// stopped far from its tolerance (stagnated above it, stopped at its step cap or at a
// breakdown) hands over what it reached, which may be tiny while the Newton step it missed is
// not (a stiff cloth whose stretch Hessian swamps its inertia in single precision loses the
// rigid motion the inertia alone decides, and its solves return noise of tiny size). A solve
// that met a direction of non-positive curvature within kStopCurvatureSlack times its
// tolerance counts as converged: stiff contacts make that common near the solution. A
// direction of a damped solve (lambda > 0: the step-size gate's re-solve) is shortened by its
// damping, however well solved: after a gate at a stiff impact it was 1e-5 of the Newton step,
// and a frame that stopped on it lost a quarter of the momentum of two colliding cubes.
inline constexpr float kStopCurvatureSlack = 2.0f;
inline bool direction_may_stop(bool converged, bool curvature_break, uint iterations, float relative_residual,
                               float tolerance, float lambda) {
    if (!(lambda == 0.0f)) return false;
    if (converged) return true;
    return curvature_break && iterations > 0 && relative_residual <= kStopCurvatureSlack * tolerance;
}

// Largest ratio of a stretch face's coefficient (stretch_face_coefficient) to the inertia
// m / h^2 of its lightest vertex that a frame may have. Beyond it the stretch Hessian swamps
// the inertia in single precision: the solves lose the rigid motion that the inertia alone
// decides and a free cloth stops in mid-air. Measured on free cloths (bench/stretch_bound.py,
// bench/README.md): every cloth up to kMaxStretchInertiaRatio fell (4 to 400 vertices a side,
// edges of 0.0013 to 0.5 m, jittered too, Poisson ratios 0 to 0.45, thicknesses 0.001 and
// 0.01, steps of 1/30 to 1/1000 s; the first to stop had 6.2e6). Beyond it a cloth of short
// edges still falls while its face's coefficient x rest area / mass (which is (mu + lambda) /
// density times a shape factor, whatever the step) times its edge length sqrt(2 x rest area)
// is at most kStretchEdgeBound: the finer the mesh, the larger the ratio it takes at a long
// step, while at short steps the fixed ratio is the bound. Measured on regular grids of the
// default material 1 m above the floor, up to 400 vertices a side (0.5 m cloths at 1/60 s:
// 40 a side fell up to 1.28e8, 100 up to 2e9, 400 up to 3.2e10; at 1/240 s up to 8e6, 1.28e8
// and 8e9): most fell up to 4.6e5 of this measure, but where a step's fall g h^2 is an edge
// or more (200 and 400 a side at 1/60 s) only up to 2.3e5 and 1.1e5, and the bound is the
// smallest. The suite's scenes stay below 1e4 (a 30 x 30 default cloth of 0.5 m at 1/60 s:
// 7e3).
inline constexpr double kMaxStretchInertiaRatio = 2e6;
inline constexpr double kStretchEdgeBound = 1.1e5;  // m^3 / s^2
inline double stretch_inertia_ratio(double coefficient, double inertia, double h) {
    return coefficient * h * h / inertia;  // a massless vertex: infinity
}
// The ratio bound of a face of rest area `area` at step h: the fixed ratio, or the one its
// edge length allows where that is the larger.
inline double stretch_inertia_bound(double area, double h) {
    const double by_edge = kStretchEdgeBound * h * h / (area * std::sqrt(2.0 * area));
    return by_edge > kMaxStretchInertiaRatio ? by_edge : kMaxStretchInertiaRatio;  // NaN: the fixed one
}

// Largest ratio of the masses of two free vertices of one stretch face. Measured with a small
// right triangle joined by one vertex to a 0.1 m cloth of 25 mm or 10 mm faces, falling freely
// for 6 frames at the defaults, youngs_modulus 1e5 to 1e8 (bench/small_triangles.py,
// bench/README.md): every triangle of ratio up to 13.7 fell within 1e-3 of implicit Euler,
// unstretched, at every stiffness; from 17 on some lagged (a 2.5 mm triangle on 10 mm faces by
// 0.1 to 0.4 %, 1 mm ones on 25 mm faces by 4 to 10 %) and 0.1 mm ones tore. The ratio, not
// the stiffness, decides: a 1 mm triangle on 25 mm faces lags at 1e4 as well.
inline constexpr double kMaxFaceMassContrast = 15.0;

// Float spacing of a coordinate: the gap from |x| to the next single-precision value.
inline double float_spacing(float x) {
    const float a = std::abs(x);
    return double(std::nextafter(a, INFINITY)) - double(a);
}
// A frame's smallest move (a free vertex's first frame under gravity, |g_k| h^2 along axis k)
// must be at least kMinResolvedMoveSpacings float spacings of the vertex's coordinate on that
// axis; at fewer the move rounds to a multiple of the spacing and the fall is wrong
// (bench/far_from_origin.py).
inline constexpr double kMinResolvedMoveSpacings = 8.0;
// Largest |x| below which every coordinate resolves `move` (its spacing is at most
// move / kMinResolvedMoveSpacings): the spacing is 2^(n - 23) on [2^n, 2^(n + 1)).
inline double farthest_resolved_coordinate(double move) {
    int e = 0;
    std::frexp(move / kMinResolvedMoveSpacings, &e);  // the largest power of two within is 2^(e - 1)
    return std::ldexp(1.0, e + 23);
}

// With the energy line search off every Newton step is taken whole, and the error of the
// frame's first direction moves the cloth with it: a solve to relative residual eta leaves an
// error of about eta times the inertial move. The first solve of such a frame runs to
// kFullStepFirstError / (move / edge length), so that its error stays about a hundredth of
// an edge; a move of more than kMaxFullStepMove edge lengths in one step needs a tolerance
// below what the single-precision solve reaches, and is refused.
inline constexpr double kFullStepFirstError = 1e-2;
inline constexpr double kMaxFullStepMove = 1e5;
inline float full_step_first_tolerance(double move_in_edges, float loosest) {
    const double t = kFullStepFirstError / move_in_edges;
    return t < double(loosest) ? float(t) : loosest;  // NaN or no move: the loosest
}

// How far an iterate is from the stop test, in thresholds: the larger of the direction
// size and the largest move at a contact, each over its own threshold (below 1: the test
// is met).
inline float stop_test_miss(float size, float threshold, float contact_move, float contact_threshold) {
    const float by_size = size / threshold;
    const float by_contact = contact_move / contact_threshold;
    return by_contact > by_size ? by_contact : by_size;  // NaN size: NaN
}

// A frame that used up its Newton budget without meeting the stop test ends near the stop
// when its last direction missed the stop test by at most a factor kBudgetNearStopMiss (its
// iterates move by less than that many thresholds, whatever their trend), or when the
// distance still to go from its committed iterate, estimated as the geometric tail of its
// last two directions, |dq_k| r / (1 - r) with r = |dq_k| / |dq_k-1| < 1, is at most
// kBudgetNearStopFactor thresholds. A longer last direction that stopped shrinking (r >= 1),
// or of a frame's only iteration, is not near: nor is a slowly contracting one (r = 0.99 at
// three thresholds still has a hundred times its last step to go).
inline constexpr float kBudgetNearStopMiss = 2.0f;
inline constexpr float kBudgetNearStopFactor = 10.0f;
// The frame step passes the stop-test misses of its last two iterations (stop_test_miss),
// with a threshold of 1.
inline bool budget_ended_near_stop(float last_miss, float previous_miss, float threshold) {
    if (last_miss <= kBudgetNearStopMiss * threshold) return true;
    const float r = last_miss / previous_miss;
    if (!(r >= 0.0f && r < 1.0f)) return false;  // NaN too
    return last_miss * r <= kBudgetNearStopFactor * threshold * (1.0f - r);
}

// Scaling of one step bound: untouched bounds (exactly 1) stay 1.
inline float scale_toi(float v, float factor) { return v != 1.0f ? factor * v : v; }

inline float3 apply_step(const float3 &start, const float3 &direction, float alpha) {
    return start + alpha * direction;
}

// Step-bound slot of a vertex: its own DOF, or its body's first DOF.
inline uint toi_slot_of_vertex(VertexToDofMap m) { return m.dof(); }
// Step-bound slot of a DOF: itself, or its body's first DOF.
inline uint toi_slot_of_dof(uint i, DofProperty p) { return i - ((p.value >> 16) & 15u); }

// A usable per-element step length: a number in [0, 1].
inline bool step_length_is_safe(float a) { return a >= 0.0f && a <= 1.0f; }

// Value of vertex v from the per-DOF vector read through `dof(k)`: a copy for a soft
// vertex, p + A r for a body vertex (p = dof(b), columns of A = dof(b + 1..3), r its
// body-frame position).
template <typename DofAt> inline float3 vertex_value_from_dofs(VertexToDofMap m, const float3 &r, DofAt &&dof) {
    if (!m.is_affine()) return dof(m.dof());
    const uint b = m.dof();
    float3x3 a = float3x3::identity();
    a[0] = dof(b + 1);
    a[1] = dof(b + 2);
    a[2] = dof(b + 3);
    return dof(b) + a * r;
}

// A triplet record rebuilt from its layout record with a zero block.
inline MatrixTriplet3x3 reset_triplet(const uint3 &property) {
    MatrixTriplet3x3 t = init_matrix_triplet();
    t.header[0] = property.x;
    t.header[1] = property.y;
    t.header[2] = property.z;
    return t;
}

// True for the messages of a frame whose gradient, Hessian or right-hand side holds NaN
// or an infinity (element assembly, the preconditioner and the start of either linear
// solve).
inline bool names_non_finite_system(std::string_view message) {
    for (std::string_view m : {"NaN/INF detected in assembly", "initial residual is invalid",
                               "right-hand-side norm is invalid", "finite Jacobi preconditioner"})
        if (message.find(m) != std::string_view::npos) return true;
    return false;
}

// The entry of a group's per-element outputs that broke a system: the first non-finite
// one in element order (gradients before blocks), else the one of largest magnitude.
struct ElementOutputExtreme {
    bool found = false;
    bool non_finite = false;
    bool hessian = false;  // a 3x3 block, else a gradient
    uint element = 0;
    uint local = 0;        // the element's point the entry belongs to
    float value = 0.0f;    // the entry (signed) or the non-finite value
};

// Elements of N points: gradients[N e + i], hessians[N^2 e + N i + j] (row point i).
template <uint N>
inline ElementOutputExtreme scan_element_outputs(const float3 *gradients, size_t num_gradients,
                                                 const float3x3 *hessians, size_t num_hessians) {
    ElementOutputExtreme r;
    auto visit = [&](float v, bool hessian, size_t k, size_t per_element, size_t per_point) {
        const bool bad = !std::isfinite(v);
        if (r.non_finite || (!bad && r.found && std::fabs(v) <= std::fabs(r.value))) return;
        r = ElementOutputExtreme{true, bad, hessian, uint(k / per_element), uint((k % per_element) / per_point), v};
    };
    for (size_t k = 0; k < num_gradients && !r.non_finite; ++k)
        for (int c = 0; c < 3; ++c) visit(gradients[k][c], false, k, N, 1);
    for (size_t k = 0; k < num_hessians && !r.non_finite; ++k)
        for (int c = 0; c < 3; ++c)
            for (int row = 0; row < 3; ++row) visit(hessians[k][c][row], true, k, size_t(N) * N, N);
    return r;
}

// Of two groups' extremes, the one that names the failure: non-finite first, then the
// larger magnitude; the earlier group on a tie.
inline bool extreme_outranks(const ElementOutputExtreme &a, const ElementOutputExtreme &b) {
    if (!a.found) return false;
    if (!b.found) return true;
    if (a.non_finite != b.non_finite) return a.non_finite;
    return !a.non_finite && std::fabs(a.value) > std::fabs(b.value);
}

// The same rule over contact pairs, each pair one element of one point: the gradient and
// Hessian of its energy with respect to its distance vector (normal and friction parts).
inline ElementOutputExtreme scan_contact_pairs(const CollisionPair::CollisionPairTemplate *pairs, size_t count) {
    ElementOutputExtreme best;
    for (size_t k = 0; k < count; ++k) {
        const ContactPairDerivatives d = contact_pair_derivatives(pairs[k]);
        ElementOutputExtreme e = scan_element_outputs<1>(&d.gradient, 1, &d.hessian, 1);
        e.element = uint(k);
        if (extreme_outranks(e, best)) best = e;
        if (best.non_finite) break;
    }
    return best;
}

}  // namespace tolv::newton
