#pragma once
// Jacobi-preconditioned conjugate gradients over a matrix-vector product callback, on
// the device and on the host, solving (A + lambda S) x = b for the Newton direction.
//
// A is applied only through the caller's product; S is the block diagonal with s_i I
// per DOF, s_i = max(mean diagonal entry of D_i, 0). The module owns its kernels; the
// vectors live in the simulation data (cg_x solution, cg_b right-hand side,
// hessian_diag D, cg_precond M, cg_work0 p, cg_work1 Ap, cg_work2 r, cg_work3 z,
// cg_block_sums partials, cg_reduce_scratch scalars, dof_count).
//
// A solve that stops without converging (breakdown, stagnation above the accepted
// residual, step cap, zero cap) keeps its last iterate and says why in its record. Invalid numbers (a bad damping value, NaN or Inf
// in the system or during the iteration) can come from the scene, so they are logged
// as errors and thrown as std::runtime_error.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Sparse>

#include "Solver/Core/float_n.h"
#include "Solver/LinearSolver/pcg_kernels.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"
#include "nuvra/runtime.h"

namespace tolv {

// The outcome of one linear solve.
struct PcgSolveResult {
    float regularization_factor = 0.0f;  // lambda
    float relative_residual = 0.0f;      // sqrt(rTr / rTr0) at exit
    float infinity_norm = 0.0f;          // largest Euclidean length of a solution entry
    uint regularization_retries = 0;     // always 0 here
    uint iterations = 0;                 // completed steps
    float tolerance = 1e-6f;             // relative residual the solve aimed at
    bool converged = false;
    bool adaptive_retry_used = false;  // always false here
    bool stagnated = false;            // converged by the stagnation rule, above the tolerance
    bool step_capped = false;          // stopped by pcg_iter_count (not converged)
    bool curvature_break = false;      // stopped at a direction of non-positive curvature
    std::string reason;                // why a non-converged solve stopped; empty when converged
};

// When both solves stop, fed after every completed step with the relative residual and
// the step's decrease of the quadratic model q(x) = x.Ax / 2 - b.x, which is
// alpha rTz / 2: the decreases sum to half the squared A-norm length of the path that
// the iterate has covered.
//
// Once the last kPcgStagnationWindow steps together lower q by at most FLT_EPSILON^2
// times the decrease so far, their A-norm length is below single-precision rounding of
// the solution: further steps no longer change x at this precision, and the solve has
// stagnated. It counts as converged when its relative residual is at most
// kPcgStagnationResidual and as failed otherwise (a right-hand side the preconditioned
// iteration cannot reach, for instance). The relative residual itself is no stagnation
// test: for an ill-conditioned system it wanders by orders of magnitude while x still
// improves, and q falls monotonically.
inline constexpr float kPcgTolerance = 1e-6f;
inline constexpr uint kPcgStagnationWindow = 10;
// A solve stopped by its step cap below this relative residual hands the Newton iteration
// an inexact direction (still a descent direction of the quadratic model, which the line
// search and the next iteration correct): it is noted, not warned about.
inline constexpr float kPcgInexactResidual = 0.1f;
inline constexpr float kPcgStagnationResidual = 1e-2f;
// Reason of a solve that met a direction p with p.(A + lambda S)p <= 0. After at least one
// step and below kPcgInexactResidual it hands over an inexact direction too: the iterate
// reached is still a descent direction of the quadratic model. A stiff contact makes the
// system singular to single precision along directions that move both sides together, and
// rounding then gives such a p a curvature of either sign.
inline constexpr const char *kPcgNonPositiveCurvature = "non-positive pT(A+lambda S)p";
inline constexpr double kPcgStagnationRatio = double(FLT_EPSILON) * double(FLT_EPSILON);

enum class PcgStop { Continue, Converged, Stagnated, StagnatedAboveResidual };

// A solve is converged when its relative residual |r| / |r0| is within the tolerance. A
// rule given the preconditioned start residual rTz0 > 0 also asks it of the preconditioned
// residual sqrt(rTz / rTz0): in a scene where stiff rows (a pinned body, a contact) carry
// nearly all of |r|, the plain ratio is met while the light rows (cloth vertices pressed by
// that body) are still far from solved, and their direction points anywhere.
class PcgStopRule {
public:
    explicit PcgStopRule(float tolerance = kPcgTolerance, float preconditioned_start = 0.0f)
        : tolerance_(tolerance), rTz0_(preconditioned_start) {}
    bool met(float relative_residual, float rTz) const {
        if (!(relative_residual <= tolerance_)) return false;
        return !(rTz0_ > 0.0f) || std::sqrt(std::max(rTz, 0.0f) / rTz0_) <= tolerance_;
    }
    PcgStop after_step(float relative_residual, float rTz, float model_decrease) {
        total_ += double(model_decrease);
        window_[steps_ % kPcgStagnationWindow] = double(model_decrease);
        ++steps_;
        if (met(relative_residual, rTz)) return PcgStop::Converged;
        if (steps_ < kPcgStagnationWindow) return PcgStop::Continue;
        double recent = 0.0;
        for (double d : window_) recent += d;
        if (!(recent <= kPcgStagnationRatio * total_)) return PcgStop::Continue;
        return relative_residual <= kPcgStagnationResidual ? PcgStop::Stagnated : PcgStop::StagnatedAboveResidual;
    }

private:
    float tolerance_;
    float rTz0_;
    double window_[kPcgStagnationWindow] = {};
    double total_ = 0.0;
    uint steps_ = 0;
};

// Inexact Newton: within a frame, the relative residual each Newton direction is solved to
// follows the Newton iteration's own progress (the second forcing term of Eisenstat and
// Walker). With g_k the right-hand side (gradient) norm of iteration k,
//   eta_0 = kPcgForcingMax,  eta_k = clamp(kPcgForcingGamma (|g_k| / |g_{k-1}|)^2, floor, kPcgForcingMax),
// floor being the scene's pcg_relative_tolerance. Far from the solution a direction needs
// few digits (the line search and the next iteration correct it); as the gradient falls
// the tolerance tightens with its square, which keeps Newton's fast final convergence.
// A second solve of the same iteration (the damped re-solve) keeps that iteration's value.
// A step that the swept bound cut below kPcgForcingShortStep of its direction says nothing
// of the Newton progress (the gradient barely changes), and a loose direction is what runs
// into the contact there: its light rows (cloth pressed by a pinned body) are the least
// solved. The solve after such a step runs to the floor.
inline constexpr float kPcgForcingMax = 1e-2f;
inline constexpr float kPcgForcingGamma = 0.9f;
inline constexpr float kPcgForcingShortStep = 0.5f;
inline constexpr uint kPcgNoNewtonIteration = 0xFFFFFFFFu;

struct PcgForcing {
    bool active = false;          // outside a Newton frame every solve runs to kPcgTolerance
    float floor = kPcgTolerance;  // tightest tolerance (pcg_relative_tolerance)
    uint iteration = kPcgNoNewtonIteration;  // Newton iteration of `eta`
    float rhs_norm = 0.0f;                   // |g| of that iteration
    float eta = kPcgForcingMax;
    bool after_short_step = false;  // the last step was cut below kPcgForcingShortStep
    // Tolerance of the frame's first solve (eta_0), at most kPcgForcingMax: tighter in a
    // frame whose steps are taken whole, where the first direction's error is all moved.
    float first = kPcgForcingMax;

    // Tolerance of a solve in Newton iteration `newton_iteration` with right-hand side norm
    // `norm`; both step paths call it at the start of their solve.
    float tolerance(uint newton_iteration, float norm) {
        if (!active) return kPcgTolerance;
        if (newton_iteration == iteration) return eta;
        const float top = floor > kPcgForcingMax ? floor : kPcgForcingMax;
        float next = top;
        if (newton_iteration == 0 && first < top) next = first > floor ? first : floor;
        if (newton_iteration != 0 && iteration != kPcgNoNewtonIteration && rhs_norm > 0.0f) {
            const float ratio = norm / rhs_norm;
            next = after_short_step ? floor : kPcgForcingGamma * ratio * ratio;
            if (!(next <= top)) next = top;  // NaN too
            if (next < floor) next = floor;
        }
        iteration = newton_iteration;
        rhs_norm = norm;
        eta = next;
        return eta;
    }
};

// Reasons of the stops that are not breakdowns.
std::string pcg_step_cap_reason(uint cap, float relative_residual, uint iterations);
std::string pcg_stagnation_reason(float relative_residual, uint iterations);

// Overwrites the output with A times the input, recording on the solve's stream.
using PcgDeviceProduct =
    std::function<void(nuvra::compute::BufferView<float3> input, nuvra::compute::BufferView<float3> output)>;
// Overwrites every entry of the output with A times the input.
using PcgHostProduct = std::function<void(const std::vector<float3> &input, std::vector<float3> &output)>;
// Adds (A - D) times the input to the output, D being the bound diagonal blocks
// (hessian_diag). Given this part alone, a solve forms D p itself in the pass that forms
// the search direction p (one dispatch and one pass over p fewer per step); the result
// has the same bits as with the full product D x + (A - D) x.
struct PcgDeviceOffDiagonal {
    PcgDeviceProduct add;
};
struct PcgHostOffDiagonal {
    PcgHostProduct add;
};
// Accepted by the solves and released on return, never called.
using PcgAuxCallback = std::function<double()>;

// One warning for a solve that stopped without converging.
void report_pcg_not_converged(const char *tag, const PcgSolveResult &result);
// The statistics of the solve (when collect_iteration_debug is set) and, for a
// converged solve, the summary line (when print_pcg_info is set).
void record_pcg_stats(const char *tag, const PcgSolveResult &result);

class ConjugateGradientSolver {
public:
    ConjugateGradientSolver() = default;
    ConjugateGradientSolver(const ConjugateGradientSolver &) = delete;
    ConjugateGradientSolver &operator=(const ConjugateGradientSolver &) = delete;

    // The kernels, in creation order.
    PcgKernels kernels;

    MeshData<std::vector> *host_mesh_data = nullptr;
    MeshData<nuvra::compute::Buffer> *mesh_data = nullptr;
    SimulationData<std::vector> *host_sim_data = nullptr;
    SimulationData<nuvra::compute::Buffer> *sim_data = nullptr;

    PcgSolveResult last_result;
    // Tolerance rule of the Newton frame in progress (both step paths read it).
    PcgForcing forcing;

    // Builds the kernels on the compile context's device, binding the device
    // simulation data's solver arrays (which must exist and stay in place afterwards).
    void compile(AsyncCompiler &compiler);

    // Device solve; n is the length of the host cg_x. Leaves x in cg_x on both sides,
    // stores the record in last_result (also for n = 0), warns when not converged and
    // records the statistics with the tag "GPU". product(cg_work0, cg_work1) is called
    // once per step.
    void device_solve(nuvra::compute::Stream &stream, PcgDeviceProduct product, PcgAuxCallback aux,
                      std::optional<float> lambda_override);
    // The same with the product less its diagonal blocks.
    void device_solve(nuvra::compute::Stream &stream, PcgDeviceOffDiagonal off_diagonal, PcgAuxCallback aux,
                      std::optional<float> lambda_override);

    // Host solve of the same system on the host vectors, then last_result and the
    // statistics with the tag "CPU". The stream is not used. The result has the same
    // bits for any number of worker threads when the product's has.
    void host_solve(nuvra::compute::Stream &stream, PcgHostProduct product, PcgAuxCallback aux,
                    std::optional<float> lambda_override);
    void host_solve(nuvra::compute::Stream &stream, PcgHostOffDiagonal off_diagonal, PcgAuxCallback aux,
                    std::optional<float> lambda_override);
    // The host solve itself: leaves x in the host cg_x and returns the record; warns
    // when not converged (for a zero step cap only with prp_debug).
    PcgSolveResult host_pcg_solve(const PcgHostProduct &product, std::optional<float> lambda_override);
    PcgSolveResult host_pcg_solve(const PcgHostOffDiagonal &off_diagonal, std::optional<float> lambda_override);
    // x = z = p = Ap = 0 and r = b on the host.
    void host_pcg_reset();

    // Eigen's conjugate gradient solve of a system the caller built (tolerance 0.01)
    // into the host cg_x; product is accepted and not called.
    void host_eigen_solve(const Eigen::SparseMatrix<float> &a, Eigen::VectorXf &x, const Eigen::VectorXf &b,
                          PcgHostProduct product);

private:
    // The device arrays the kernels bind, taken from the device simulation data.
    PcgDeviceArrays device_arrays() const;
};

}  // namespace tolv
