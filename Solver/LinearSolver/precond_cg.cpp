/*
 * Solves the regularised system (A + lambda S) x = b by conjugate gradients, once with device
 * kernels and once with host loops that follow the same steps. Both paths start from x = 0 and r =
 * b, build the Jacobi blocks, then repeat direction, matrix product, p . ap and update until the
 * stop rule, the step cap or a breakdown ends the loop. The caller supplies the matrix product,
 * either whole or without its diagonal blocks. The solution ends up in the host vector cg_x, whose
 * size sets n. Invalid numbers throw, while a solve that merely falls short returns its last x
 * with a reason. The device path needs compile to have run first.
 */
#include "Solver/LinearSolver/precond_cg.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Application/scene_params.h"
#include "Solver/LinearSolver/eigen_solves.h"
#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Invalid numbers reach the solve from the scene (positions, materials, the damping
// factor), so they are reported and thrown rather than ending the process.
template <typename... Args> [[noreturn]] void solve_error(fmt::format_string<Args...> f, Args &&...args) {
    // Formatted once, so the log line and the exception carry the same text.
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// Finite and not negative; -0 passes.
bool finite_non_negative(float v) { return std::isfinite(v) && !(v < 0.0f); }
// Minus infinity passes. The callers divide a positive rTz by a positive rTz_prev or pAp, so a
// quotient that overflows can go only to plus infinity.
bool nan_or_plus_inf(float v) { return std::isnan(v) || v == INFINITY; }

// No override means lambda = 0, the plain system. Both paths call this before looking at n, so a
// negative or non-finite override throws even for an empty solve.
float checked_lambda(std::optional<float> lambda_override) {
    const float lambda = lambda_override.value_or(0.0f);
    if (!finite_non_negative(lambda))
        solve_error("Invalid PCG regularization factor {}. The internal override must be finite and non-negative.",
                    lambda);
    return lambda;
}

// The comparison is false for NaN and for -0, so both come out as +0.
float clamp_non_negative(float v) { return v > 0.0f ? v : 0.0f; }

// Result of a solve that takes no step. The infinity norm is 0 because x is empty or was just
// zeroed. The caller passes a relative residual of 0 when there is nothing to solve, and 1 when
// steps are forbidden, since r is then still b.
PcgSolveResult trivial_result(float lambda, float relative_residual, bool converged, std::string reason) {
    PcgSolveResult r;
    r.regularization_factor = clamp_non_negative(lambda);
    r.relative_residual = relative_residual;
    r.infinity_norm = 0.0f;
    r.regularization_retries = 0;
    r.iterations = 0;
    r.converged = converged;
    r.adaptive_retry_used = false;
    r.reason = std::move(reason);
    return r;
}

}  // namespace

// Nine significant digits are enough to read the exact float back from the text.
std::string pcg_step_cap_reason(uint cap, float relative_residual, uint iterations) {
    return fmt::format("step cap: reached pcg_iter_count = {} with relative residual {:.9g} after {} iterations", cap,
                       relative_residual, iterations);
}

// Names both limits, the window of steps and the residual it had to be under, so the text stays
// right when the constants change.
std::string pcg_stagnation_reason(float relative_residual, uint iterations) {
    return fmt::format("stagnated: the last {} steps no longer change the solution at single precision, relative "
                       "residual {:.9g} above {:.0e} after {} iterations",
                       kPcgStagnationWindow, relative_residual, kPcgStagnationResidual, iterations);
}

// Picks the log level by how usable the direction is. A capped or curvature-stopped solve whose
// residual is within kPcgInexactResidual still serves the Newton iteration and is logged as
// information. The rest are warnings.
void report_pcg_not_converged(const char *tag, const PcgSolveResult &result) {
    if (result.step_capped && result.relative_residual <= kPcgInexactResidual) {
        nuvra::log_info("{} PCG used its {} steps: relative residual = {:.9g}, |x|_inf = {:.3e}; the Newton iteration "
                        "goes on with this inexact direction",
                        tag, result.iterations, result.relative_residual, result.infinity_norm);
        return;
    }
    // The step count must be positive: when the very first product shows non-positive curvature, x
    // is still zero and there is no direction to go on with.
    if (result.curvature_break && result.iterations > 0 && result.relative_residual <= kPcgInexactResidual) {
        nuvra::log_info("{} PCG met a direction of non-positive curvature after {} steps: relative residual = {:.9g}, "
                        "|x|_inf = {:.3e}; the Newton iteration goes on with this inexact direction",
                        tag, result.iterations, result.relative_residual, result.infinity_norm);
        return;
    }
    // The two branches give a named string and a temporary, so the conditional makes a new string,
    // and binding it to the reference keeps it alive until the function returns.
    const std::string &reason = result.reason.empty() ? std::string("unspecified") : result.reason;
    nuvra::log_warn(
        "{} PCG did not converge; returning the last finite direction: steps = {}, relative residual = {:.9g}, "
        "|x|_inf = {:.3e}, lambda = {:.1e} ({} retries), reason = {}",
        tag, result.iterations, result.relative_residual, result.infinity_norm, result.regularization_factor,
        result.regularization_retries, reason);
}

// Publishes one solve to the scene's statistics. Entries written with = describe the latest solve,
// and those written with += accumulate over solves. result.tolerance has to be filled in before
// this call, which is why the solve functions set it right after finished_result.
void record_pcg_stats(const char *tag, const PcgSolveResult &result) {
    SceneParams &params = get_scene_params();
    if (params.collect_iteration_debug) {
        params.uint_stats["frame"] = params.current_frame;
        params.uint_stats["nonlinear_iter"] = params.current_nonlinear_iter;
        params.uint_stats["pcg_regularization_retries"] = result.regularization_retries;
        params.uint_stats["pcg_iterations"] = result.iterations;
        params.uint_stats["pcg_solve_total_count"] += 1;
        params.uint_stats["pcg_solve_total_retries"] += result.regularization_retries;
        // Running total of steps over all solves, so callers can count the steps of a frame.
        params.uint_stats["pcg_solve_total_iterations"] += result.iterations;
        if (result.regularization_retries != 0) params.uint_stats["pcg_solve_upgraded_count"] += 1;
        if (result.step_capped) params.uint_stats["pcg_solve_capped_count"] += 1;
        params.float_stats["pcg_regularization_factor"] = result.regularization_factor;
        params.float_stats["pcg_relative_residual"] = result.relative_residual;
        params.float_stats["pcg_tolerance"] = result.tolerance;
        params.float_stats["pcg_infinity_norm"] = result.infinity_norm;
        params.bool_stats["pcg_converged"] = result.converged;
        params.bool_stats["pcg_adaptive_retry_used"] = result.adaptive_retry_used;
        params.bool_stats["pcg_stagnated"] = result.stagnated;
    }
    if (params.print_pcg_info && result.converged)
        nuvra::log_info(
            "  In newton iter {:2}, {} PCG steps = {:3}, error = {:7.6f}, |x|_inf = {:.3e}, lambda = {:.1e} ({} "
            "retries{}{})",
            params.current_nonlinear_iter, tag, result.iterations, result.relative_residual, result.infinity_norm,
            result.regularization_factor, result.regularization_retries,
            result.adaptive_retry_used ? ", adaptive" : "", result.stagnated ? ", stagnated" : "");
}

namespace {

// The record of a finished iteration on either path ("GPU" or "CPU"): checks the
// solution, reports a solve that did not converge.
PcgSolveResult finished_result(const char *tag, const std::vector<float3> &x, float lambda, float rel,
                               uint iterations, bool converged, bool stagnated, bool capped, const std::string &reason) {
    // Runs before the result is built, so a bad solution never reaches the caller as a result. The
    // scan is serial, so the exception leaves from the calling thread.
    for (const float3 &v : x)
        if (!pcg_finite3(v))
            solve_error("{} PCG solution contains NaN or Inf at lambda={:.1e}, step {}.", tag, lambda, iterations);

    PcgSolveResult result;
    result.regularization_factor = lambda;
    result.relative_residual = rel;
    // The norm is the largest length of a vertex entry, not the largest component: an entry (3, 4,
    // 0) counts as 5. x is not empty here, since both paths return early for n = 0.
    result.infinity_norm = parallel_max_norm(x);
    result.regularization_retries = 0;
    result.iterations = iterations;
    result.converged = converged;
    result.adaptive_retry_used = false;
    // A stagnated solve may still count as converged, so this flag is kept only with converged,
    // while the next two are kept only without it.
    result.stagnated = converged && stagnated;
    result.step_capped = !converged && capped;
    // Recognised by comparing the reason text, so both loops must assign this very constant. A
    // reworded reason would lose the flag and turn the information message into a warning.
    result.curvature_break = !converged && reason == kPcgNonPositiveCurvature;
    result.reason = converged ? std::string() : reason;
    if (!converged) report_pcg_not_converged(tag, result);
    return result;
}

// off_diagonal: the product leaves out the diagonal blocks, which the direction pass adds.
void solve_on_device(nuvra::compute::Stream &stream, const PcgKernels &k, const PcgDeviceArrays &a,
                     std::vector<float3> &host_x, const PcgDeviceProduct &product, bool off_diagonal,
                     std::optional<float> lambda_override, PcgForcing &forcing, PcgSolveResult &last_result) {
    using nuvra::compute::synchronize;
    const float lambda = checked_lambda(lambda_override);
    const uint n = uint(host_x.size());
    if (n == 0) {
        const PcgSolveResult result = trivial_result(lambda, 0.0f, true, {});
        last_result = result;
        record_pcg_stats("GPU", result);
        return;
    }
    // Rounds up, so a short last block gets its own partial: n = 600 gives 855 / 256 = 3 blocks.
    // The residual pass stores a pair per block, hence the demand for 2 * 3 = 6 floats below.
    const uint partial_blocks = (n + 255u) / 256u;
    if (a.x.size() < n || a.b.size() < n || a.r.size() < n || a.z.size() < n || a.p.size() < n ||
        a.ap.size() < n || a.a_diag.size() < n || a.minv.size() < n || a.partial_sums.size() < 2 * partial_blocks ||
        a.scalars.size() < 4 || a.num_dof.size() < 1)
        nuvra::log_fatal("GPU PCG: the bound arrays are shorter than the {} entries of the solve", n);

    SceneParams &params = get_scene_params();
    // Thread count of the final summing kernels, which run as one block of at most 256 threads. n
    // = 600 dispatches 3 threads, while n = 100000 has 391 partials but dispatches 256.
    const uint blocks = std::min(partial_blocks, 256u);

    float start[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The order matters. The invalid flag is cleared first, or one left by an earlier solve would
    // fail this one. The preconditioner pass needs both r = b from the init kernel and the
    // finished minv, and its block sums must exist before they are combined. All of it costs a
    // single wait.
    stream << k.pcg_fill_float(a.scalars.subview(3, 1)).dispatch(1) << k.pcg_init().dispatch(n)
           << k.pcg_build_jacobi(lambda).dispatch(n) << k.pcg_apply_preconditioner().dispatch(n)
           << k.pcg_residual_final().dispatch(blocks) << a.scalars.subview(0, 4).copy_to(start) << synchronize();
    if (start[3] != 0.0f)
        solve_error("GPU PCG cannot construct a finite Jacobi preconditioner at lambda={:.1e}; the Hessian diagonal "
                    "contains NaN or Inf.",
                    lambda);
    const float rTr0 = start[0];
    float rTz = start[1];
    // b is not scanned entry by entry here: a NaN or Inf in it makes rTr non-finite. Only
    // finiteness is asked of rTz, because a non-positive value is handled inside the loop as an
    // ordinary stop.
    if (!finite_non_negative(rTr0) || !std::isfinite(rTz))
        solve_error("GPU PCG initial residual is invalid at lambda={:.1e} (rTr={}, rTz={}); the right-hand side or "
                    "Hessian diagonal contains NaN or Inf.",
                    lambda, rTr0, rTz);

    uint iterations = 0;
    bool converged = true, stagnated = false, capped = false;
    std::string reason;
    float rel = 0.0f;
    const float tolerance = forcing.tolerance(params.current_nonlinear_iter, std::sqrt(rTr0));
    // With b = 0 the zeroed x is already exact, and the relative residual in the loop would be 0 /
    // 0.
    if (rTr0 == 0.0f) {
        rel = 0.0f;
    } else if (params.pcg_iter_count == 0) {
        reason = "pcg_iter_count is zero; linear solve skipped";
        rel = 1.0f;
        converged = false;
    } else {
        float rTr = rTr0, rTz_prev = 0.0f;
        bool reached = false;
        // Within a frame the preconditioned residual must fall as far as the plain one.
        PcgStopRule rule(tolerance, forcing.active ? rTz : 0.0f);
        for (uint step = 0;; ) {
            // The cap is tested first, yet convergence on the last permitted step is not missed,
            // because after_step has judged that step already. With a cap of 1, step 0 runs, and
            // this line ends the loop only if after_step let it go on.
            if (step >= params.pcg_iter_count) break;
            params.current_pcg_it = step;
            rel = std::sqrt(rTr) / std::sqrt(rTr0);
            if (!std::isfinite(rel))
                solve_error("GPU PCG relative residual became NaN or Inf at lambda={:.1e}, step {}.", lambda,
                            iterations);
            if (rule.met(rel, rTz)) {
                reached = true;
                break;
            }
            // The Jacobi inverses are never negative, so rTz is a sum of non-negative terms. It is
            // 0 when the remaining residual sits entirely in entries whose inverse is 0, or when
            // the terms underflow. No step can then reduce the residual, and the next beta would
            // divide by zero.
            if (rTz <= 0.0f) {
                reason = "non-positive rTz";
                break;
            }
            // The first direction is z itself, as there is no previous rTz. Later, a fall of rTz
            // from 8 to 2 gives beta = 0.25.
            const float beta = step == 0 ? 0.0f : rTz / rTz_prev;
            if (!std::isfinite(beta))
                solve_error("GPU PCG beta became NaN or Inf at lambda={:.1e}, step {}.", lambda, iterations);
            // With off_diagonal, ap holds D p after this pass and the product must add to it.
            // Otherwise ap still holds the values of the step before, and the product must
            // overwrite them.
            if (off_diagonal)
                stream << k.pcg_direction_and_diagonal(beta).dispatch(n);
            else
                stream << k.pcg_update_direction(beta).dispatch(n);
            product(a.p, a.ap);
            // One wait per iteration: the update kernel takes its step from the scalars
            // and leaves x and r alone when the checks below stop the solve.
            float updated[3] = {0.0f, 0.0f, 0.0f};
            // p . ap must include the lambda term before the update kernel forms its step from rTz
            // and pAp. residual_final comes last because it replaces the rTr and rTz scalars, and
            // the update still needs the old rTz.
            stream << k.pcg_pap_partial(lambda).dispatch(n) << k.pcg_pap_final().dispatch(blocks)
                   << k.pcg_update_and_precondition().dispatch(n) << k.pcg_residual_final().dispatch(blocks)
                   << a.scalars.subview(0, 3).copy_to(updated) << synchronize();
            const float pAp = updated[2];
            if (!std::isfinite(pAp))
                solve_error("GPU PCG pT(A+lambda S)p became NaN or Inf at lambda={:.1e}, step {}.", lambda,
                            iterations);
            // The matrix is not positive definite along p, so no step length minimises along it. x
            // and rel stay those of the last completed step.
            if (pAp <= 0.0f) {
                reason = kPcgNonPositiveCurvature;
                break;
            }
            // Repeats the step the kernel took, from the old rTz, as updated[1] already belongs to
            // the new residual. It is needed for the check and for the decrease passed to the stop
            // rule.
            const float alpha = rTz / pAp;
            if (!std::isfinite(alpha))
                solve_error("GPU PCG alpha became NaN or Inf at lambda={:.1e}, step {}.", lambda, iterations);
            ++iterations;
            if (!finite_non_negative(updated[0]) || !std::isfinite(updated[1]))
                solve_error("GPU PCG updated residual became invalid at lambda={:.1e}, step {} (rTr={}, rTz={}).",
                            lambda, iterations, updated[0], updated[1]);
            rTr = updated[0];
            rel = std::sqrt(rTr) / std::sqrt(rTr0);
            if (!std::isfinite(rel))
                solve_error("GPU PCG updated relative residual became NaN or Inf at lambda={:.1e}, step {}.", lambda,
                            iterations);
            ++step;
            // The last argument is how much this step lowers the quadratic x . A x / 2 - b . x,
            // with lambda included in A. For rTz = 2 and pAp = 4, alpha is 0.5 and the decrease is
            // 0.5.
            const PcgStop stop = rule.after_step(rel, updated[1], 0.5f * alpha * rTz);
            rTz_prev = rTz;
            rTz = updated[1];
            if (stop == PcgStop::Converged || stop == PcgStop::Stagnated) {
                reached = true;
                stagnated = stop == PcgStop::Stagnated;
                break;
            }
            if (stop == PcgStop::StagnatedAboveResidual) {
                reason = pcg_stagnation_reason(rel, iterations);
                break;
            }
        }
        if (!reached) {
            // Each other exit that leaves reached false has set a reason, so an empty one means
            // the step cap ended the loop. A new exit must set a reason too, or it will be
            // reported as a cap.
            capped = reason.empty();
            if (capped) reason = pcg_step_cap_reason(params.pcg_iter_count, rel, iterations);
            converged = false;
        }
    }

    // Copied for failed solves as well, since the caller may go on with the last x. The wait is
    // needed because finished_result reads host_x at once.
    stream << a.x.subview(0, n).copy_to(host_x.data()) << synchronize();
    last_result = finished_result("GPU", host_x, lambda, rel, iterations, converged, stagnated, capped, reason);
    last_result.tolerance = tolerance;
    record_pcg_stats("GPU", last_result);
}

// The host vectors of a solve; n is x->size().
struct PcgHostArrays {
    // Borrowed pointers: the vectors belong to the simulation data and must outlive the solve.
    std::vector<float3> *x, *b, *r, *z, *p, *ap;
    const std::vector<float3x3> *a_diag;
    std::vector<float3x3> *minv;
};

// Filled by position, so the order must follow the fields of PcgHostArrays. The work vectors 0 to
// 3 hold p, ap, r and z, the same assignment as in device_arrays.
PcgHostArrays host_arrays(SimulationData<std::vector> &h) {
    return {&h.cg_x, &h.cg_b, &h.cg_work2, &h.cg_work3, &h.cg_work0, &h.cg_work1, &h.hessian_diag, &h.cg_precond};
}

// n, after checking that every vector holds at least n entries.
uint host_size(const PcgHostArrays &a) {
    const uint n = uint(a.x->size());
    if (a.b->size() < n || a.r->size() < n || a.z->size() < n || a.p->size() < n || a.ap->size() < n ||
        a.a_diag->size() < n || a.minv->size() < n)
        nuvra::log_fatal("CPU PCG: the host vectors are shorter than the {} entries of the solve", n);
    return n;
}

// With x = 0 the residual b - A x is just b, so no product is needed. p must be cleared although
// the first beta is 0, because 0 times a NaN left by a failed solve is still NaN.
void reset_host_vectors(const PcgHostArrays &a) {
    const uint n = host_size(a);
    std::vector<float3> &x = *a.x, &b = *a.b, &r = *a.r, &z = *a.z, &p = *a.p, &ap = *a.ap;
    parallel_for(0, n, 256, [&](uint i) {
        x[i] = float3(0.0f);
        z[i] = float3(0.0f);
        p[i] = float3(0.0f);
        ap[i] = float3(0.0f);
        r[i] = b[i];
    });
}

// Fused vector passes of the host iteration over 256-entry blocks. Each block's sums
// start at zero and run in index order, and the block sums are combined in block order,
// exactly as parallel_dot forms them, so fusing changes no result.
class HostPasses {
public:
    // partial_ has two slots per block for the residual pass, and the p . ap pass uses the first
    // half of it.
    HostPasses(const PcgHostArrays &a, uint n) : a_(a), n_(n), blocks_((n + 255u) / 256u), partial_(2 * blocks_) {}

    struct ResidualSums {
        float rTr, rTz;
    };
    // z = minv r with r.r and r.z; with update, x and r first step alpha along p and ap.
    ResidualSums precondition(bool update, float alpha) {
        // Each entry is updated and then preconditioned in the same turn, so z and both sums
        // belong to the new residual. A block writes only its own entries and its own two slots,
        // so the workers need no lock.
        std::vector<float3> &x = *a_.x, &r = *a_.r, &z = *a_.z;
        const std::vector<float3> &p = *a_.p, &ap = *a_.ap;
        const std::vector<float3x3> &minv = *a_.minv;
        parallel_for(0, blocks_, 1, [&](uint blk) {
            // The last block may be short: for n = 600, block 2 covers entries 512 to 599.
            const uint lo = blk * 256u, hi = std::min(lo + 256u, n_);
            float rr = 0.0f, rz = 0.0f;
            for (uint i = lo; i < hi; ++i) {
                if (update) {
                    x[i] = x[i] + alpha * p[i];
                    r[i] = r[i] - alpha * ap[i];
                }
                const float3 res = r[i];
                const float3 zi = pcg_precondition(minv[i], res);
                z[i] = zi;
                rr += pcg_dot(res, res);
                rz += pcg_dot(res, zi);
            }
            partial_[2 * blk] = rr;
            partial_[2 * blk + 1] = rz;
        });
        ResidualSums sums{0.0f, 0.0f};
        for (uint blk = 0; blk < blocks_; ++blk) {
            sums.rTr += partial_[2 * blk];
            sums.rTz += partial_[2 * blk + 1];
        }
        return sums;
    }

    // ap += lambda s p when lambda > 0, then p.ap.
    float regularized_pap(float lambda) {
        // The lambda term is written into ap itself, not just into the sum, so the later r -=
        // alpha ap follows the residual of the regularised system. Diagonal entries 1, 2, 3 have
        // mean 2, and with lambda = 0.1 about 0.2 p is added.
        const std::vector<float3> &p = *a_.p;
        std::vector<float3> &ap = *a_.ap;
        const std::vector<float3x3> &diag = *a_.a_diag;
        parallel_for(0, blocks_, 1, [&](uint blk) {
            const uint lo = blk * 256u, hi = std::min(lo + 256u, n_);
            float s = 0.0f;
            for (uint i = lo; i < hi; ++i) {
                if (lambda > 0.0f) ap[i] = ap[i] + (lambda * pcg_diagonal_scale(diag[i])) * p[i];
                s += pcg_dot(p[i], ap[i]);
            }
            partial_[blk] = s;
        });
        float sum = 0.0f;
        for (uint blk = 0; blk < blocks_; ++blk) sum += partial_[blk];
        return sum;
    }

private:
    const PcgHostArrays &a_;
    // blocks_ must stay declared before partial_, since members are initialised in declaration
    // order and partial_ takes its size from it.
    uint n_, blocks_;
    std::vector<float> partial_;
};

// Host counterpart of solve_on_device. It returns its result without storing or recording it, and
// leaves that to host_solve.
PcgSolveResult solve_on_host(const PcgHostArrays &a, const PcgHostProduct &product, bool off_diagonal,
                             std::optional<float> lambda_override, PcgForcing &forcing) {
    const float lambda = checked_lambda(lambda_override);
    const uint n = host_size(a);
    if (n == 0) return trivial_result(lambda, 0.0f, true, {});

    SceneParams &params = get_scene_params();
    std::vector<float3> &x = *a.x, &b = *a.b, &z = *a.z, &p = *a.p, &ap = *a.ap;
    const std::vector<float3x3> &diag = *a.a_diag;
    std::vector<float3x3> &minv = *a.minv;

    for (uint i = 0; i < n; ++i)
        if (!pcg_finite3(b[i])) solve_error("CPU PCG right-hand side contains NaN or Inf.");
    // Finite entries can still fail the check below: a component of 1e20 squares to 1e40, beyond
    // the float range, and the sum becomes infinite.
    const float rTr0 = parallel_dot(b.data(), b.data(), n);
    if (!finite_non_negative(rTr0)) solve_error("CPU PCG right-hand-side norm is invalid: {}.", rTr0);

    // Comes before the early returns, so x is zero when b is zero or when no steps are permitted.
    reset_host_vectors(a);
    if (rTr0 == 0.0f) return trivial_result(lambda, 0.0f, true, {});
    if (params.pcg_iter_count == 0) {
        PcgSolveResult result = trivial_result(lambda, 1.0f, false, "pcg_iter_count is zero; linear solve skipped");
        if (params.prp_debug) report_pcg_not_converged("CPU", result);
        return result;
    }
    const float bnorm = std::sqrt(rTr0);
    const float tolerance = forcing.tolerance(params.current_nonlinear_iter, bnorm);

    // Workers only ever store false, so their order does not matter. The error is raised after the
    // loop, from the calling thread and not from a worker.
    std::atomic<bool> valid{true};
    parallel_for(0, n, 256, [&](uint i) {
        const PcgJacobiBlock m = pcg_jacobi_block(diag[i], lambda);
        minv[i] = m.inverse;
        if (!m.valid) valid.store(false, std::memory_order_relaxed);
    });
    if (!valid.load())
        solve_error("CPU PCG cannot construct a finite Jacobi preconditioner at lambda={:.1e}; the Hessian diagonal "
                    "contains NaN or Inf.",
                    lambda);

    // Each update of x and r also preconditions the new residual and sums r.r and r.z,
    // which the next iteration starts from.
    HostPasses passes(a, n);
    // First preconditioning with r = b. No update is asked for, so alpha is not used.
    HostPasses::ResidualSums sums = passes.precondition(false, 0.0f);
    uint steps = 0;
    float rr = 1.0f, rTz_prev = 0.0f;
    bool converged = false, stagnated = false, capped = false;
    std::string reason;
    // Within a frame the preconditioned residual must fall as far as the plain one.
    PcgStopRule rule(tolerance, forcing.active ? sums.rTz : 0.0f);
    for (uint it = 0;;) {
        if (it >= params.pcg_iter_count) {
            reason = pcg_step_cap_reason(params.pcg_iter_count, rr, steps);
            capped = true;
            break;
        }
        params.current_pcg_it = it;
        float rTr = sums.rTr;
        const float rTz = sums.rTz;
        if (!finite_non_negative(rTr) || !std::isfinite(rTz))
            solve_error("CPU PCG residual became invalid at lambda={:.1e}, step {} (rTr={}, rTz={}).", lambda, steps,
                        rTr, rTz);
        rr = std::sqrt(rTr) / bnorm;
        if (!std::isfinite(rr))
            solve_error("CPU PCG relative residual became NaN or Inf at lambda={:.1e}, step {}.", lambda, steps);
        if (rule.met(rr, rTz)) {
            converged = true;
            break;
        }
        if (rTz <= 0.0f) {
            reason = "non-positive rTz";
            break;
        }
        const float beta = it == 0 ? 0.0f : rTz / rTz_prev;
        if (nan_or_plus_inf(beta))
            solve_error("CPU PCG beta became NaN or Inf at lambda={:.1e}, step {}.", lambda, steps);
        // Each entry reads and writes only its own p, so updating in place is correct in parallel.
        // The product after it reads neighbouring entries and needs the whole of p finished.
        if (off_diagonal)
            parallel_for(0, n, 256, [&](uint i) {
                const float3 d = pcg_direction(z[i], beta, p[i]);
                p[i] = d;
                ap[i] = diag_block_product(diag[i], d);
            });
        else
            parallel_for(0, n, 256, [&](uint i) { p[i] = pcg_direction(z[i], beta, p[i]); });
        product(p, ap);
        const float pAp = passes.regularized_pap(lambda);
        if (!std::isfinite(pAp))
            solve_error("CPU PCG pT(A+lambda S)p became NaN or Inf at lambda={:.1e}, step {}.", lambda, steps);
        if (pAp <= 0.0f) {
            reason = kPcgNonPositiveCurvature;
            break;
        }
        const float alpha = rTz / pAp;
        if (nan_or_plus_inf(alpha))
            solve_error("CPU PCG alpha became NaN or Inf at lambda={:.1e}, step {}.", lambda, steps);
        // Replaces sums with those of the new residual. The local rTz keeps the old value, which
        // the decrease below and the next beta both need.
        sums = passes.precondition(true, alpha);
        rTr = sums.rTr;
        ++steps;
        if (!finite_non_negative(rTr))
            solve_error("CPU PCG updated residual became invalid at lambda={:.1e}, step {} (rTr={}).", lambda, steps,
                        rTr);
        rr = std::sqrt(rTr) / bnorm;
        if (!std::isfinite(rr))
            solve_error("CPU PCG updated relative residual became NaN or Inf at lambda={:.1e}, step {}.", lambda,
                        steps);
        ++it;
        const PcgStop stop = rule.after_step(rr, sums.rTz, 0.5f * alpha * rTz);
        if (stop == PcgStop::Converged || stop == PcgStop::Stagnated) {
            converged = true;
            stagnated = stop == PcgStop::Stagnated;
            break;
        }
        if (stop == PcgStop::StagnatedAboveResidual) {
            reason = pcg_stagnation_reason(rr, steps);
            break;
        }
        rTz_prev = rTz;
    }

    PcgSolveResult result = finished_result("CPU", x, lambda, rr, steps, converged, stagnated, capped, reason);
    result.tolerance = tolerance;
    return result;
}

}  // namespace

// Filled by position in the field order of PcgDeviceArrays, where several neighbours share a type,
// so a swap would compile and mix up the vectors.
PcgDeviceArrays ConjugateGradientSolver::device_arrays() const {
    const SimulationData<nuvra::compute::Buffer> &d = *sim_data;
    return {d.dof_count.view(), d.cg_x.view(),     d.cg_b.view(),     d.hessian_diag.view(),
            d.cg_precond.view(), d.cg_work0.view(), d.cg_work1.view(), d.cg_work2.view(),
            d.cg_work3.view(),  d.cg_block_sums.view(), d.cg_reduce_scratch.view()};
}

// The kernels bind the views taken here, so the buffers must exist beforehand and stay alive as
// long as the kernels are used.
void ConjugateGradientSolver::compile(AsyncCompiler &compiler) {
    if (!sim_data) nuvra::log_fatal("ConjugateGradientSolver::compile before the simulation data is set");
    kernels = compile_pcg_kernels(compiler.device, device_arrays());
}

// An empty pcg_init shows that compile has not run. This overload takes a product that writes all
// of A p, diagonal blocks included.
void ConjugateGradientSolver::device_solve(nuvra::compute::Stream &stream, PcgDeviceProduct product,
                                           PcgAuxCallback aux, std::optional<float> lambda_override) {
    if (!host_sim_data || !sim_data || !kernels.pcg_init)
        nuvra::log_fatal("GPU PCG solve before the solver is compiled");
    solve_on_device(stream, kernels, device_arrays(), host_sim_data->cg_x, product, false, lambda_override,
                    forcing, last_result);
}

// Here the callback adds only the off-diagonal part, and the direction kernel supplies D p, saving
// a separate pass over p.
void ConjugateGradientSolver::device_solve(nuvra::compute::Stream &stream, PcgDeviceOffDiagonal off_diagonal,
                                           PcgAuxCallback aux, std::optional<float> lambda_override) {
    if (!host_sim_data || !sim_data || !kernels.pcg_init)
        nuvra::log_fatal("GPU PCG solve before the solver is compiled");
    solve_on_device(stream, kernels, device_arrays(), host_sim_data->cg_x, off_diagonal.add, true, lambda_override,
                    forcing, last_result);
}

void ConjugateGradientSolver::host_pcg_reset() {
    if (!host_sim_data) nuvra::log_fatal("CPU PCG reset before the simulation data is set");
    reset_host_vectors(host_arrays(*host_sim_data));
}

// Returns the result without touching last_result or the statistics, so a caller that wants those
// must use host_solve.
PcgSolveResult ConjugateGradientSolver::host_pcg_solve(const PcgHostProduct &product,
                                                        std::optional<float> lambda_override) {
    if (!host_sim_data) nuvra::log_fatal("CPU PCG solve before the simulation data is set");
    return solve_on_host(host_arrays(*host_sim_data), product, false, lambda_override, forcing);
}

PcgSolveResult ConjugateGradientSolver::host_pcg_solve(const PcgHostOffDiagonal &off_diagonal,
                                                        std::optional<float> lambda_override) {
    if (!host_sim_data) nuvra::log_fatal("CPU PCG solve before the simulation data is set");
    return solve_on_host(host_arrays(*host_sim_data), off_diagonal.add, true, lambda_override, forcing);
}

// If the solve throws, last_result keeps the value of the earlier solve and nothing is recorded.
void ConjugateGradientSolver::host_solve(nuvra::compute::Stream &, PcgHostProduct product, PcgAuxCallback aux,
                                         std::optional<float> lambda_override) {
    last_result = host_pcg_solve(product, lambda_override);
    record_pcg_stats("CPU", last_result);
}

void ConjugateGradientSolver::host_solve(nuvra::compute::Stream &, PcgHostOffDiagonal off_diagonal, PcgAuxCallback aux,
                                         std::optional<float> lambda_override) {
    last_result = host_pcg_solve(off_diagonal, lambda_override);
    record_pcg_stats("CPU", last_result);
}

// Works on the assembled sparse matrix and does not use the product callback. Neither last_result
// nor the statistics are updated here.
void ConjugateGradientSolver::host_eigen_solve(const Eigen::SparseMatrix<float> &a, Eigen::VectorXf &x,
                                               const Eigen::VectorXf &b, PcgHostProduct) {
    if (!host_sim_data) nuvra::log_fatal("Eigen solve before the simulation data is set");
    eigen_cg_solve(a, x, b, host_sim_data->cg_x);
}

}  // namespace tolv
