// Trust-region refinement of each contour's best ray direction.
#include <algorithm>
#include <cmath>

#include "Solver/CollisionDetector/Untangling/PRP/search.h"
#include "Solver/CollisionDetector/Untangling/PRP/selection.h"
#include "Solver/CollisionDetector/Untangling/PRP/set_utils.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Larger than any real table size, so the range test in the search loop also skips a contour that
// never got a combo.
constexpr uint kNoCombo = 0xFFFFFFFFu;
constexpr float kCostDepthOffset = 0.003f;  // the displacement cost's depth offset

// Progress of one contour across the iterations. Once converged is set, the contour is skipped for
// the rest of the call; it also marks contours with nothing to refine.
struct ContourDirectionState {
    uint combo_idx = kNoCombo;
    uint opt_iter_count = 0;
    uint opt_accepted_count = 0;
    // Measured on a unit direction, so a full step of 0.3 turns the ray by atan(0.3), about 17
    // degrees.
    float step = 0.3f;  // trust radius in the tangent plane
    bool converged = false;
};

// What a trial step changed, to be restored when it is rejected.
struct DirectionTrial {
    // A full copy, because the evaluation overwrites the combo's entry in the runtime.
    PRPMinContourHitInfo info;
    float3 direction;
    std::vector<uint> active_combos;
    // Compared with the real drop in the objective when the next trust radius is chosen.
    float predicted_gain = 0.0f;
    float tangent_gradient_norm = 0.0f;
};

bool all_finite(const float3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A trust-region step in the tangent plane of d, or false when the contour is converged.
// On success writes the new unit direction and the trial's predicted gain and gradient norm.
bool propose_direction(const PRPMinContourHitInfo &x, const std::vector<float3> &positions,
                       const std::vector<float> &masses, float radius, float3 &new_dir, float &predicted_gain,
                       float &gradient_norm) {
    if (x.hits.empty() || !all_finite(x.sep_dir) || length_squared(x.sep_dir) <= 1e-12f) return false;
    // The derivatives below assume a unit direction, so the stored one is normalised again.
    const float3 d = x.sep_dir / length(x.sep_dir);

    // Gradient and Hessian over the direction of sum (depth + offset)^2 / m, each hit's
    // depth varying as depth * gamma / (n . d).
    float3 g(0.0f);
    float H[3][3] = {};
    uint count = 0;
    for (const PRPHitRecord &hit : x.hits) {
        const float3 n = hit_geometric_normal(hit, positions);
        const float n_len = length(n);
        // A degenerate face or pair of edges has no usable normal, and the hit is left out of the
        // model.
        if (!std::isfinite(n_len) || n_len < 1e-8f) continue;
        const float3 nh = n / n_len;
        const float gamma = dot(nh, d);
        // A ray almost parallel to the surface would make the divisions by gamma blow up.
        if (!std::isfinite(gamma) || std::fabs(gamma) < 1e-6f) continue;
        const float m = hit_inverse_effective_mass(hit, masses);
        if (!std::isfinite(m) || m <= 1e-8f) continue;
        const float delta = hit.depth;
        const float w = 2.0f * (delta + kCostDepthOffset) / m;
        // First derivative of the hit's cost along nh. Flipping the normal also flips gamma, so
        // the vertex order of the face does not matter. With depth 0.01, m = 1 and gamma = 1, w is
        // 0.026 and the gradient has length 0.00026.
        g = g - nh * (w * delta / gamma);
        // Second derivative of the same cost. For the numbers above it is (0.00006 + 0.0003) * 2 =
        // 0.00072.
        const float h = (2.0f * delta * kCostDepthOffset + 3.0f * delta * delta) * (2.0f / m) / (gamma * gamma);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) H[i][j] += h * nh[i] * nh[j];
        ++count;
    }
    if (count == 0) return false;

    // The helper axis must not be nearly parallel to d, or the cross product would vanish: d = (0,
    // 1, 0) takes the x axis instead.
    const float3 u = std::fabs(d.y) < 0.9f ? float3(0.0f, 1.0f, 0.0f) : float3(1.0f, 0.0f, 0.0f);
    const float3 t1 = normalize(cross(u, d));
    const float3 basis[2] = {t1, normalize(cross(d, t1))};
    // The part along d would change only the length of the direction, which has no meaning for a
    // ray, so it is removed.
    const float3 gt = g - d * dot(g, d);
    const float G[2] = {dot(gt, basis[0]), dot(gt, basis[1])};
    const float gnorm = std::sqrt(G[0] * G[0] + G[1] * G[1]);
    if (!std::isfinite(gnorm) || gnorm < 1e-6f) return false;

    float A[2][2];
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            float v = 0.0f;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) v += basis[a][i] * H[i][j] * basis[b][j];
            A[a][b] = v;
        }
    const float det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
    float s[2];
    // A positive first entry and determinant mean the 2x2 Hessian is positive definite, so the
    // Newton step -A^-1 G leads to a minimum. A single hit gives a rank-one Hessian with a
    // determinant of about zero and takes the other branch.
    if (A[0][0] > 0.0f && det > 1e-10f && std::isfinite(det)) {
        s[0] = -(A[1][1] * G[0] - A[0][1] * G[1]) / det;
        s[1] = -(A[0][0] * G[1] - A[1][0] * G[0]) / det;
    } else {
        // Steepest descent instead: alpha minimises the quadratic model along -G, and where the
        // model has no upward curvature the step is about one radius long.
        const float q = G[0] * (A[0][0] * G[0] + A[0][1] * G[1]) + G[1] * (A[1][0] * G[0] + A[1][1] * G[1]);
        const float alpha = q > 1e-10f ? (gnorm * gnorm) / q : radius / (gnorm + 1e-20f);
        s[0] = -alpha * G[0];
        s[1] = -alpha * G[1];
    }
    float s_len = std::sqrt(s[0] * s[0] + s[1] * s[1]);
    if (!std::isfinite(s_len) || s_len < 1e-7f) return false;
    // Shortens the step without turning it: (0.6, 0.8) with radius 0.3 becomes (0.18, 0.24).
    if (s_len > radius) {
        const float scale = radius / s_len;
        s[0] *= scale;
        s[1] *= scale;
    }
    const float3 moved = d + basis[0] * s[0] + basis[1] * s[1];
    if (!all_finite(moved) || length_squared(moved) <= 1e-12f) return false;
    new_dir = moved / length(moved);
    // First-order estimate only; the curvature term is left out.
    predicted_gain = std::max(0.0f, -(G[0] * s[0] + G[1] * s[1]));
    gradient_norm = gnorm;
    return true;
}

// Leaves the slot's fourth word as it is. Assigning the whole float3 could copy an undefined word
// into a table that is hashed as raw bytes.
void set_direction(float3 &slot, const float3 &d) {
    slot.x = d.x;
    slot.y = d.y;
    slot.z = d.z;
}

}  // namespace

// The result is not normalised and its sign follows the vertex order, so callers have to handle
// length and orientation themselves.
float3 hit_geometric_normal(const PRPHitRecord &hit, const std::vector<float3> &positions) {
    const auto p = [&](uint v) {
        if (v >= positions.size()) nuvra::log_fatal("PRP hit vertex {} outside the {} positions.", v, positions.size());
        return positions[v];
    };
    switch (hit.hit_type) {
    case 2: {  // FV: the source face
        const uint *s = hit.source_verts;
        return cross(p(s[1]) - p(s[0]), p(s[2]) - p(s[0]));
    }
    case 0: {  // VF: the target face
        const uint *t = hit.target_verts;
        return cross(p(t[1]) - p(t[0]), p(t[2]) - p(t[0]));
    }
    case 1: {  // EE: both edges, or the closest-point offset for parallel edges
        const uint *s = hit.source_verts;
        const uint *t = hit.target_verts;
        const float3 n = cross(p(s[1]) - p(s[0]), p(t[1]) - p(t[0]));
        // The cross product of parallel edges vanishes. Each weight belongs to the first vertex of
        // its edge: w0 = 0.25 gives a quarter of s[0] and three quarters of s[1].
        if (length(n) >= 1e-8f) return n;
        const float w0 = hit.weights[0], w1 = hit.weights[1];
        return (p(t[0]) * w1 + p(t[1]) * (1.0f - w1)) - (p(s[0]) * w0 + p(s[1]) * (1.0f - w0));
    }
    default:
        return float3(0.0f, 1.0f, 0.0f);
    }
}

// Each iteration has three phases: propose a step for every unconverged contour, evaluate them all
// in one callback, then keep or undo each step. A contour may be listed only once, since a second
// entry would save the trial direction as the one to restore.
void optimize_best_directions(std::vector<PrpStandardContourRuntime> &runtimes, const std::vector<uint> &contours,
                              const MeshData<std::vector> &mesh, const SimulationData<std::vector> &sim,
                              uint iterations, const PrpEvaluateDirectionsCallback &evaluate_directions) {
    if (iterations == 0 || contours.empty()) return;
    const std::vector<float3> &positions = sim.x_iter;
    const std::vector<float> &masses = mesh.sa_vert_mass;

    std::vector<ContourDirectionState> states(runtimes.size());
    for (uint c : contours) {
        // at() checks the contour index here, which the unchecked indexing in the loops below
        // relies on.
        const std::vector<PRPMinContourHitInfo> &infos = runtimes.at(c).combo_hit_infos;
        const uint best = find_best_hit_info_index(infos);
        if (best == kPrpNoBestHitInfo)
            states[c].converged = true;
        else
            states[c].combo_idx = infos[best].combo_idx;
    }

    std::vector<DirectionTrial> trials(runtimes.size());
    std::vector<uint> updated;
    for (uint it = 0; it < iterations; ++it) {
        updated.clear();
        for (uint c : contours) {
            ContourDirectionState &S = states[c];
            PrpStandardContourRuntime &R = runtimes[c];
            if (S.converged || S.combo_idx >= R.combo_hit_infos.size()) continue;
            const PRPMinContourHitInfo &x = R.combo_hit_infos[S.combo_idx];
            DirectionTrial &trial = trials[c];
            float3 new_dir;
            if (!propose_direction(x, positions, masses, S.step, new_dir, trial.predicted_gain,
                                   trial.tangent_gradient_norm)) {
                S.converged = true;
                continue;
            }
            S.opt_iter_count += 1;
            // Everything a rejection needs is saved before the runtime is changed.
            trial.info = x;
            trial.direction = R.combo_dirs.at(S.combo_idx);
            trial.active_combos = R.active_combos;
            set_direction(R.combo_dirs[S.combo_idx], new_dir);
            // Narrows the active list to the refined combo while the callback runs; the saved list
            // comes back whatever the verdict.
            R.active_combos.assign(1, S.combo_idx);
            updated.push_back(c);
        }
        if (updated.empty()) break;
        evaluate_directions(runtimes, updated);

        for (uint c : updated) {
            ContourDirectionState &S = states[c];
            PrpStandardContourRuntime &R = runtimes[c];
            DirectionTrial &trial = trials[c];
            PRPMinContourHitInfo &y = R.combo_hit_infos[S.combo_idx];
            const PRPMinContourHitInfo &b = trial.info;
            R.active_combos = std::move(trial.active_combos);
            const bool b_ok = is_eligible_hit_info(b);
            // An ineligible result is never taken, while any eligible one replaces an ineligible
            // predecessor.
            const bool take_new = is_eligible_hit_info(y) && (!b_ok || is_better_hit_info(y, b));
            if (take_new) {
                S.opt_accepted_count += 1;
                // The counters are written into the info after the evaluation, because the
                // statistics recorder reads them from there.
                y.opt_iter_count = S.opt_iter_count;
                y.opt_accepted_count = S.opt_accepted_count;
                set_direction(R.combo_dirs[S.combo_idx], y.sep_dir);
                const float gain = hit_info_objective(b) - hit_info_objective(y);
                S.step = prp_next_trust_radius(S.step, true, gain, trial.predicted_gain);
            } else {
                // b refers to trial.info and must not be read after this move.
                y = std::move(trial.info);
                y.opt_iter_count = S.opt_iter_count;
                y.opt_accepted_count = S.opt_accepted_count;
                set_direction(R.combo_dirs[S.combo_idx], trial.direction);
                S.step = prp_next_trust_radius(S.step, false, 0.0f, trial.predicted_gain);
                // Convergence is tested only after a rejection; an accepted step always leaves the
                // contour open for another try.
                if (S.step <= kPrpMinTrustRadius || trial.tangent_gradient_norm < 1e-6f) S.converged = true;
            }
            trial.info = PRPMinContourHitInfo{};
            trial.active_combos.clear();
        }
    }
}

}  // namespace tolv
