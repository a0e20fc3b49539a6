/*
 * Tests a preconditioned conjugate gradient solver for systems of 3x3 blocks, on its device path
 * and its host path. Results are held against a double-precision direct solution, against a plain
 * CG loop written here, and against each other. PcgRig loads one system into host vectors and
 * device buffers and passes the matrix product to the solver as a callback; the solution and a
 * result record come back on the host. Settings and statistics travel through the shared `params`,
 * so the step cap and print flags must be set before a solve. Bitwise comparisons hold only where
 * the order of float sums is fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/SparseCholesky>

#include "Application/scene_params.h"
#include "Solver/LinearSolver/precond_cg.h"
#include "Solver/LinearSolver/block_spmv.h"
#include "Solver/Utils/scheduler.h"
#include "block_system_builder.h"
#include "log_capture.h"
#include "pcg_device_buffers.h"
#include "scene_params_fixture.h"
#include "nuvra/runtime.h"

using namespace tolv;
using namespace tolv::testing;
using namespace nuvra::compute;

namespace {

enum class Path { Device, Host };
// The product a solve is given: all of A, or A less its diagonal blocks (as the Newton step
// gives it), whose diagonal part the solve forms in its direction pass.
enum class Form { Full, OffDiagonal };
// These labels match the tags in the solver's messages, which the tests compare word for word.
// Path::Device therefore reads "GPU", although the rig creates its device from the "cpu" backend.
const char *path_name(Path p) { return p == Path::Device ? "GPU" : "CPU"; }

// The solver wired to simulation data holding a system in the Hessian layout, with
// the block-sparse products as its callbacks.
class PcgRig {
public:
    explicit PcgRig(const BlockSystem &system)
        : sys(system), device(Context("").create_device("cpu")), stream(device.create_stream()) {
        // The buffers get room for at least one DOF even when the system is empty, while dof_count
        // keeps the true n of 0.
        const uint n = sys.num_dof, cap = std::max(n, 1u);
        host.num_dofs = n;
        allocate_pcg_buffers(device, dev, cap, n, sys.offdiag.size());
        contact = device.create_buffer<MatrixTriplet3x3>(256);
        stream << dev.dof_count.copy_from(&n);
        if (!sys.offdiag.empty()) stream << dev.hessian_triplets.copy_from(sys.offdiag.data());
        // Starting x at 7 rather than 0 makes a missing write visible: tests that expect a zero
        // solution fail if the solver returns early and leaves cg_x alone.
        host.cg_x.assign(n, float3(7.0f));
        for (auto *v : {&host.cg_work0, &host.cg_work1, &host.cg_work2, &host.cg_work3}) v->assign(n, float3(0.0f));
        host.cg_precond.assign(n, float3x3());
        host.hessian_triplets = sys.offdiag;
        set_diag(sys.diag);
        // The rig starts with a zero right-hand side, so a test that never calls set_rhs solves A
        // x = 0.
        set_rhs(std::vector<float3>(n));

        // The solver keeps raw pointers to this rig's own members, so a copied or moved rig would
        // have a solver that still points at the old one.
        solver.host_sim_data = &host;
        solver.sim_data = &dev;
        AsyncCompiler compiler(device);
        solver.compile(compiler);
        // The kernel is made for a view of this one buffer. A later set_diag must therefore write
        // into the buffer, as it does, and not replace it.
        diag_kernel = make_diag_product_kernel(device, dev.hessian_diag.view());
        triplet_kernel = make_spmv_triplet_kernel(device);
    }

    // Writes b to the host vector and the device buffer, so either path can be run next on the
    // same problem. An empty b skips the device copy.
    void set_rhs(const std::vector<float3> &b) {
        host.cg_b = b;
        if (!b.empty()) stream << dev.cg_b.view(0, b.size()).copy_from(b.data());
    }
    // Replaces the diagonal that the solver sees on both sides but leaves `sys` as built. Tests
    // use it to feed in zero or NaN blocks after construction.
    void set_diag(const std::vector<float3x3> &diag) {
        host.hessian_diag = diag;
        if (!diag.empty()) stream << dev.hessian_diag.view(0, diag.size()).copy_from(diag.data());
    }

    // One solve; x comes back in the host cg_x and the record in last_result.
    void solve(Path path, std::optional<float> lambda = std::nullopt, Form form = Form::Full) {
        // The wrapper type tells the solver which product it gets: the OffDiagonal wrappers say
        // that the D p part is missing and must be added by the solver, while a bare lambda is the
        // full product. Each callback counts itself in product_calls, so a test can tell how many
        // products a solve needed.
        if (form == Form::OffDiagonal) {
            if (path == Path::Device)
                solver.device_solve(
                    stream, PcgDeviceOffDiagonal{[this](BufferView<float3> in, BufferView<float3> out) {
                        ++product_calls;
                        device_block_spmv_off_diagonal(stream, triplet_kernel, in, out,
                                                       {dev.hessian_triplets.view(), contact.view(), 0});
                    }},
                    [] { return 0.0; }, lambda);
            else
                solver.host_solve(
                    stream, PcgHostOffDiagonal{[this](const std::vector<float3> &in, std::vector<float3> &out) {
                        ++product_calls;
                        // The diagonal slot is null because this product leaves the diagonal out;
                        // the full host product below passes hessian_diag in the same place.
                        host_block_spmv_off_diagonal({nullptr, &host.hessian_triplets, nullptr, 0}, in, out, false,
                                                     scratch);
                    }},
                    [] { return 0.0; }, lambda);
            return;
        }
        if (path == Path::Device) {
            solver.device_solve(
                stream,
                [this](BufferView<float3> in, BufferView<float3> out) {
                    ++product_calls;
                    device_block_spmv(stream, diag_kernel, triplet_kernel, in, out,
                                      {dev.hessian_triplets.view(), contact.view(), 0});
                },
                [] { return 0.0; }, lambda);
        } else {
            solver.host_solve(
                stream,
                [this](const std::vector<float3> &in, std::vector<float3> &out) {
                    ++product_calls;
                    host_block_spmv({&host.hessian_diag, &host.hessian_triplets, nullptr, 0}, in, out, false, scratch);
                },
                [] { return 0.0; }, lambda);
        }
    }
    // x() and result() return references to storage that the next solve overwrites. A test that
    // compares two solves must copy the first one's values before it starts the second.
    const std::vector<float3> &x() const { return host.cg_x; }
    const PcgSolveResult &result() const { return solver.last_result; }
    // Reads x back from the device buffer itself, to compare with the host copy that the solve
    // leaves. synchronize() waits for the copy, so `out` is filled before it is returned.
    std::vector<float3> device_x() {
        std::vector<float3> out(sys.num_dof);
        if (!out.empty()) stream << dev.cg_x.view(0, out.size()).copy_to(out.data()) << synchronize();
        return out;
    }

    // The declaration order matters: members are initialised from top to bottom, and `stream` is
    // created from `device`, so it has to come after it.
    BlockSystem sys;
    Device device;
    Stream stream;
    SimulationData<std::vector> host;
    SimulationData<Buffer> dev;
    Buffer<MatrixTriplet3x3> contact;
    ConjugateGradientSolver solver;
    DiagProductShader diag_kernel;
    TripletProductShader triplet_kernel;
    HostSpmvScratch scratch;
    int product_calls = 0;
};

class Pcg : public tolv::testing::SceneParamsTest {};

// Reference solution of (A + lambda S) x = b in double precision.
Eigen::VectorXd reference_solution(const BlockSystem &s, const std::vector<float3> &b, float lambda) {
    Eigen::SparseMatrix<double> a = reference_matrix(s.num_dof, s.diag, {{&s.offdiag, uint(s.offdiag.size())}});
    // Adds the damping lambda S to the three diagonal entries of each DOF. The product is formed
    // in float and only then widened, so the reference carries the same rounded shift that a float
    // solver would use.
    for (uint i = 0; i < s.num_dof; ++i)
        for (int k = 0; k < 3; ++k) a.coeffRef(3 * i + k, 3 * i + k) += double(lambda * pcg_diagonal_scale(s.diag[i]));
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(a);
    return ldlt.solve(to_eigen(b));
}

// The largest Euclidean length among the 3-vectors, not the largest single component; this is what
// the solver reports as infinity_norm. An entry of (3, 4, 0) counts as 5, and an empty vector
// gives 0.
float max_length(const std::vector<float3> &v) {
    float m = 0.0f;
    for (const float3 &e : v) m = std::max(m, std::sqrt((e.x * e.x + e.y * e.y) + e.z * e.z));
    return m;
}

// Draws random pairs until `edges` of them are kept, dropping self-loops. The same pair may come
// up twice, in either order, and is then listed twice. With edges above zero n must be at least 2,
// since with n = 1 each draw is a self-loop and the loop would not end.
std::vector<std::pair<uint, uint>> random_graph(uint n, uint edges, uint seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint> u(0, n - 1);
    std::vector<std::pair<uint, uint>> out;
    while (out.size() < edges) {
        const uint i = u(rng), j = u(rng);
        if (i != j) out.emplace_back(i, j);
    }
    return out;
}

// Joins each DOF to the next: n = 4 gives (0, 1), (1, 2), (2, 3). The test is written i + 1 < n
// because n is unsigned, and n - 1 would wrap to a huge value for n = 0.
std::vector<std::pair<uint, uint>> chain(uint n) {
    std::vector<std::pair<uint, uint>> out;
    for (uint i = 0; i + 1 < n; ++i) out.emplace_back(i, i + 1);
    return out;
}

struct SystemCase {
    const char *name;
    BlockSystem system;
};

// Each list goes to make_spd_system and also to the spring_elements of the same grid, so the
// structure and the element values describe the same edges.
const std::vector<std::pair<uint, uint>> grid_edges_70 = grid_edges(70, 70);
const std::vector<std::pair<uint, uint>> grid_edges_20 = grid_edges(20, 20);

// Tests pick systems by position ([1], [2], [3] and back()), so a new case must not shift these.
// The sizes 300, 4900 and 66000 are no multiples of 256 and leave a short last block; 66000 DOF
// make 257 full blocks and one of 208.
std::vector<SystemCase> spd_systems() {
    return {
        {"one DOF", make_spd_system(1, {}, random_elements(1, 1.0), 2.0)},
        {"random graph, 300 DOF", make_spd_system(300, random_graph(300, 700, 9), random_elements(2, 20.0), 1.0)},
        {"stiff cloth grid 70 x 70",
         make_spd_system(4900, grid_edges_70, spring_elements(70, grid_edges_70, 100.0), 1.0)},
        {"chain of 66000 DOF (over 256 partial blocks)",
         make_spd_system(66000, chain(66000), random_elements(4, 0.5), 1.0)},
    };
}

// Stricter than comparing floats: memcmp tells -0 from +0 and accepts NaNs whose bits agree. The
// sizes are compared first, so memcmp cannot read past the shorter vector.
bool bitwise_equal(const std::vector<float3> &a, const std::vector<float3> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float3)) == 0;
}

}  // namespace

TEST_F(Pcg, BothPathsSolveSpdSystemsAgainstReference) {
    // The cap is set far above the steps these systems should need, so that the tolerance and not
    // the cap ends each solve.
    params->pcg_iter_count = 2000;
    params->print_pcg_info = false;
    for (const SystemCase &c : spd_systems()) {
        PcgRig rig(c.system);
        const std::vector<float3> b = random_vector(c.system.num_dof, 21);
        rig.set_rhs(b);
        for (float lambda : {0.0f, 0.5f}) {
            const Eigen::VectorXd ref = reference_solution(c.system, b, lambda);
            for (Path path : {Path::Device, Path::Host}) {
                SCOPED_TRACE(std::string(c.name) + ", " + path_name(path) + ", lambda " + std::to_string(lambda));
                // This counter runs on from solve to solve, so the test remembers its value and
                // expects a rise of one. pcg_iterations below is different: it holds the count of
                // the latest solve alone.
                const uint total_before = params->uint_stats["pcg_solve_total_count"];
                rig.solve(path, lambda);
                const PcgSolveResult &r = rig.result();
                EXPECT_TRUE(r.converged);
                EXPECT_TRUE(r.reason.empty());
                EXPECT_GT(r.iterations, 0u);
                EXPECT_LE(r.relative_residual, 1e-6f);
                EXPECT_EQ(r.regularization_factor, lambda);
                EXPECT_EQ(r.regularization_retries, 0u);
                EXPECT_FALSE(r.adaptive_retry_used);
                EXPECT_FLOAT_EQ(r.infinity_norm, max_length(rig.x()));
                const double err = (to_eigen(rig.x()) - ref).norm() / ref.norm();
                // The error in x can exceed the relative residual by up to the condition number of
                // the matrix, so this bound is looser than the 1e-6 asked of the residual.
                EXPECT_LT(err, 2e-5);
                if (path == Path::Device) {
                    EXPECT_TRUE(bitwise_equal(rig.device_x(), rig.x()));
                }
                EXPECT_EQ(params->uint_stats["pcg_solve_total_count"], total_before + 1);
                EXPECT_EQ(params->uint_stats["pcg_iterations"], r.iterations);
                EXPECT_TRUE(params->bool_stats["pcg_converged"]);
                EXPECT_EQ(params->float_stats["pcg_relative_residual"], r.relative_residual);
            }
        }
    }
}

// The host iteration as separate vector passes, one loop per vector operation, each dot
// product formed as 256-entry block sums combined in block order: the arithmetic the
// fused passes of the solver must reproduce bit for bit.
std::vector<float3> unfused_host_cg(const BlockSystem &sys, const std::vector<float3> &b, float lambda, uint cap,
                                    uint &steps) {
    const uint n = sys.num_dof;
    // Sums each run of 256 entries on its own and then adds the partial sums in order: n = 600
    // gives the runs 0-255, 256-511 and 512-599. One running sum over all entries would round
    // differently and break the bitwise comparison.
    auto dot = [n](const std::vector<float3> &u, const std::vector<float3> &v) {
        float sum = 0.0f;
        for (uint lo = 0; lo < n; lo += 256u) {
            float s = 0.0f;
            for (uint i = lo; i < std::min(lo + 256u, n); ++i) s += pcg_dot(u[i], v[i]);
            sum += s;
        }
        return sum;
    };
    // With x = 0 the first residual is b itself, so no product is needed before the loop.
    std::vector<float3> x(n, float3(0.0f)), r = b, z(n), p(n, float3(0.0f)), ap(n, float3(0.0f));
    std::vector<float3x3> minv(n);
    for (uint i = 0; i < n; ++i) minv[i] = pcg_jacobi_block(sys.diag[i], lambda).inverse;
    const float bnorm = std::sqrt(dot(b, b));
    HostSpmvScratch scratch;
    steps = 0;
    float rTz_prev = 0.0f;
    PcgStopRule rule;
    for (uint it = 0; it < cap;) {
        // Both stop tests come before a new direction is formed, so a residual already within 1e-6
        // costs no further product. A rTz that is zero or negative also ends the loop here, before
        // it is used as a divisor in the next step.
        for (uint i = 0; i < n; ++i) z[i] = pcg_precondition(minv[i], r[i]);
        const float rTr = dot(r, r), rTz = dot(r, z);
        if (std::sqrt(rTr) / bnorm <= 1e-6f || rTz <= 0.0f) break;
        // The first step has no earlier rTz to divide by; beta = 0 makes the first direction equal
        // to z.
        const float beta = it == 0 ? 0.0f : rTz / rTz_prev;
        for (uint i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
        host_block_spmv({&sys.diag, &sys.offdiag, nullptr, 0}, p, ap, false, scratch);
        // The damping is added row by row after the product. It is skipped at lambda = 0, because
        // adding a zero term is not neutral for the bits: -0 plus +0 gives +0.
        if (lambda > 0.0f)
            for (uint i = 0; i < n; ++i) ap[i] = ap[i] + (lambda * pcg_diagonal_scale(sys.diag[i])) * p[i];
        const float pAp = dot(p, ap);
        // Leaves before x and r are touched, so a direction of non-positive curvature is not
        // counted in `steps`.
        if (pAp <= 0.0f) break;
        const float alpha = rTz / pAp;
        for (uint i = 0; i < n; ++i) {
            x[i] = x[i] + alpha * p[i];
            r[i] = r[i] - alpha * ap[i];
        }
        ++steps;
        ++it;
        // The last argument, alpha * rTz / 2, is how much this step lowers the quadratic q(x) =
        // x^T A x / 2 - b^T x that CG minimises. The rule uses it to see when steps stop
        // mattering.
        if (rule.after_step(std::sqrt(dot(r, r)) / bnorm, 0.0f, 0.5f * alpha * rTz) != PcgStop::Continue) break;
        rTz_prev = rTz;
    }
    return x;
}

TEST_F(Pcg, HostSolveMatchesSeparatePassesBitwise) {
    params->print_pcg_info = false;
    const std::vector<SystemCase> systems = spd_systems();
    // The 70 x 70 grid and the long chain span many 256-entry blocks, which is where fused and
    // separate passes could combine their sums differently.
    for (const SystemCase &c : {systems[2], systems[3]}) {
        // A cap of 7 compares the iterates while they are still changing strongly; 2000 lets the
        // stop rule end the solve, so the two must also stop at the same step.
        for (uint cap : {7u, 2000u}) {
            for (float lambda : {0.0f, 0.5f}) {
                SCOPED_TRACE(std::string(c.name) + ", cap " + std::to_string(cap) + ", lambda " +
                             std::to_string(lambda));
                params->pcg_iter_count = cap;
                PcgRig rig(c.system);
                const std::vector<float3> b = random_vector(c.system.num_dof, 33);
                rig.set_rhs(b);
                rig.solve(Path::Host, lambda);
                uint steps = 0;
                const std::vector<float3> ref = unfused_host_cg(c.system, b, lambda, cap, steps);
                EXPECT_EQ(rig.result().iterations, steps);
                EXPECT_TRUE(bitwise_equal(rig.x(), ref));
            }
        }
    }
}

// Given the product less its diagonal, both paths form D p in the direction pass and give
// the bits of the full product, with the same steps; the host also those of the
// separate-pass reference. The device runs its blocks in order on one thread: the sums of
// rows shared between blocks are atomic adds, in no fixed order when blocks run in parallel.
TEST_F(Pcg, OffDiagonalProductGivesTheFullProductsBitsOnBothPaths) {
    params->print_pcg_info = false;
    const std::vector<SystemCase> systems = spd_systems();
    for (const SystemCase &c : {systems[1], systems[2], systems[3]}) {
        for (uint cap : {7u, 2000u}) {
            for (float lambda : {0.0f, 0.5f}) {
                SCOPED_TRACE(std::string(c.name) + ", cap " + std::to_string(cap) + ", lambda " +
                             std::to_string(lambda));
                params->pcg_iter_count = cap;
                PcgRig rig(c.system);
                rig.device.set_block_order(BlockOrder::OneThread);
                const std::vector<float3> b = random_vector(c.system.num_dof, 41);
                rig.set_rhs(b);
                uint steps = 0;
                const std::vector<float3> ref = unfused_host_cg(c.system, b, lambda, cap, steps);
                for (Path path : {Path::Device, Path::Host}) {
                    rig.solve(path, lambda, Form::Full);
                    const PcgSolveResult full = rig.result();
                    const std::vector<float3> x_full = rig.x();
                    // Reset so that the count covers the off-diagonal solve alone. It must then
                    // equal the iterations: one product per step, with none spent on the first
                    // residual or on the diagonal part.
                    rig.product_calls = 0;
                    rig.solve(path, lambda, Form::OffDiagonal);
                    const PcgSolveResult &split = rig.result();
                    EXPECT_EQ(split.iterations, full.iterations) << path_name(path);
                    EXPECT_EQ(rig.product_calls, int(split.iterations)) << path_name(path);
                    // Compared as bytes, because agreement up to rounding would not show that the
                    // two forms do the same arithmetic.
                    EXPECT_EQ(std::memcmp(&split.relative_residual, &full.relative_residual, sizeof(float)), 0);
                    EXPECT_TRUE(bitwise_equal(rig.x(), x_full)) << path_name(path);
                    if (path == Path::Device) continue;
                    EXPECT_EQ(split.iterations, steps);
                    EXPECT_TRUE(bitwise_equal(rig.x(), ref));
                }
            }
        }
    }
}

TEST_F(Pcg, HostSolveIsBitwiseIndependentOfThreadCount) {
    params->pcg_iter_count = 2000;
    params->print_pcg_info = false;
    const BlockSystem sys = make_spd_system(4900, grid_edges(70, 70), random_elements(5, 1.0), 1.0);
    std::vector<std::vector<float3>> x;
    std::vector<PcgSolveResult> results;
    // One run uses a single thread and the other passes 0, which leaves the size of the pool to
    // the scheduler. The bits can agree because the sums are made per block and combined in block
    // order, whichever thread computed a block.
    for (uint threads : {1u, 0u}) {
        TaskScheduler scheduler(threads);
        // Bound before the rig is built, so that the host loops of the solve run on this scheduler
        // and not on the default one.
        scheduler.bind();
        PcgRig rig(sys);
        rig.set_rhs(random_vector(sys.num_dof, 8));
        rig.solve(Path::Host, 0.25f);
        x.push_back(rig.x());
        results.push_back(rig.result());
        scheduler.unbind();
    }
    EXPECT_TRUE(bitwise_equal(x[0], x[1]));
    EXPECT_EQ(results[0].iterations, results[1].iterations);
    EXPECT_EQ(std::memcmp(&results[0].relative_residual, &results[1].relative_residual, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&results[0].infinity_norm, &results[1].infinity_norm, sizeof(float)), 0);
}

namespace {

float3x3 diagonal(float a, float b, float c) {
    float3x3 m;
    m[0][0] = a;
    m[1][1] = b;
    m[2][2] = c;
    return m;
}

// Two DOF with [[1, 2], [2, 1]] per component: indefinite although its diagonal is
// positive.
BlockSystem indefinite_system() {
    // The matrix is symmetric, so the coupling block is entered in both rows. Per component the
    // eigenvalues are 3 and -1.
    std::vector<std::map<uint, float3x3>> rows(2);
    rows[0].emplace(1, diagonal(2, 2, 2));
    rows[1].emplace(0, diagonal(2, 2, 2));
    BlockSystem s;
    s.num_dof = 2;
    s.diag = {diagonal(1, 1, 1), diagonal(1, 1, 1)};
    s.offdiag = layout_rows(2, rows);
    return s;
}

// Builds the exact text expected from the solver for a failed solve. Lambda and the retry count
// are fixed at zero in it, so it fits only solves without damping or retries.
std::string not_converged_warning(const char *tag, const PcgSolveResult &r) {
    return fmt::format("{} PCG did not converge; returning the last finite direction: steps = {}, relative residual = "
                       "{:.9g}, |x|_inf = {:.3e}, lambda = 0.0e+00 (0 retries), reason = {}",
                       tag, r.iterations, r.relative_residual, r.infinity_norm, r.reason);
}

}  // namespace

TEST_F(Pcg, EdgeCasesOnBothPaths) {
    const BlockSystem grid = make_spd_system(400, grid_edges(20, 20), spring_elements(20, grid_edges_20, 100.0), 1.0);
    // The blocks below share `params` and run in order. Those that change the cap set it to 100
    // when done, and later blocks count on that; prp_debug is switched off again in the same way.
    for (Path path : {Path::Device, Path::Host}) {
        const char *tag = path_name(path);
        SCOPED_TRACE(tag);
        LogCapture log;

        {  // No DOF: converged, nothing touched; -0 damping counts as 0.
            PcgRig rig(make_spd_system(0, {}, random_elements(1, 1.0), 1.0));
            // Plants a stale value, so an early return that does not reset the record is caught by
            // the check for 0 below.
            rig.solver.last_result.infinity_norm = 5.0f;
            const uint before = params->uint_stats["pcg_solve_total_count"];
            rig.solve(path, -0.0f);
            const PcgSolveResult &r = rig.result();
            EXPECT_TRUE(r.converged);
            EXPECT_EQ(r.iterations, 0u);
            EXPECT_EQ(r.relative_residual, 0.0f);
            EXPECT_EQ(r.infinity_norm, 0.0f);
            EXPECT_EQ(r.regularization_factor, 0.0f);
            // Needed besides the comparison with 0.0f, which -0 would also pass.
            EXPECT_FALSE(std::signbit(r.regularization_factor));
            EXPECT_EQ(rig.product_calls, 0);
            EXPECT_EQ(params->uint_stats["pcg_solve_total_count"], before + 1);
            EXPECT_TRUE(log.has(spdlog::level::info,
                                fmt::format("  In newton iter  0, {} PCG steps =   0, error = 0.000000, |x|_inf = "
                                            "0.000e+00, lambda = 0.0e+00 (0 retries)",
                                            tag)));
        }
        {  // Zero right-hand side: x = 0 at once.
            PcgRig rig(grid);
            rig.solve(path);
            EXPECT_TRUE(rig.result().converged);
            EXPECT_EQ(rig.result().iterations, 0u);
            EXPECT_EQ(rig.result().relative_residual, 0.0f);
            EXPECT_EQ(rig.result().infinity_norm, 0.0f);
            EXPECT_EQ(rig.product_calls, 0);
            EXPECT_EQ(max_length(rig.x()), 0.0f);
        }
        {  // A step cap of zero skips the solve; the CPU warns only with prp_debug.
            params->pcg_iter_count = 0;
            for (bool debug : {false, true}) {
                params->prp_debug = debug;
                log.clear();
                PcgRig rig(grid);
                rig.set_rhs(random_vector(400, 3));
                rig.solve(path);
                const PcgSolveResult &r = rig.result();
                EXPECT_FALSE(r.converged);
                // With x = 0 the residual is still b, and its size relative to b is exactly 1.
                EXPECT_EQ(r.relative_residual, 1.0f);
                EXPECT_EQ(r.reason, "pcg_iter_count is zero; linear solve skipped");
                EXPECT_EQ(max_length(rig.x()), 0.0f);
                EXPECT_EQ(rig.product_calls, 0);
                EXPECT_EQ(log.at(spdlog::level::warn).size(), (path == Path::Device || debug) ? 1u : 0u);
            }
            params->prp_debug = false;
            params->pcg_iter_count = 100;
        }
        {  // Zero diagonal: zero preconditioner, rTz = 0.
            PcgRig rig(grid);
            // All inverse blocks become zero, so z = 0 and the solve ends before the first
            // product. x stays 0 and the relative residual stays 1.
            rig.set_diag(std::vector<float3x3>(400));
            rig.set_rhs(random_vector(400, 3));
            rig.solve(path);
            EXPECT_FALSE(rig.result().converged);
            EXPECT_EQ(rig.result().reason, "non-positive rTz");
            EXPECT_EQ(rig.result().iterations, 0u);
            EXPECT_EQ(rig.result().relative_residual, 1.0f);
            EXPECT_EQ(max_length(rig.x()), 0.0f);
        }
        {  // Negative curvature: stop before the first update.
            PcgRig rig(indefinite_system());
            // This b lies along the eigenvector of -1. The diagonal blocks are identities, so the
            // first direction is b itself, and A b = -b gives p^T A p = -6 over the three
            // components.
            rig.set_rhs({float3(1, 1, 1), float3(-1, -1, -1)});
            log.clear();
            rig.solve(path);
            EXPECT_FALSE(rig.result().converged);
            EXPECT_EQ(rig.result().reason, "non-positive pT(A+lambda S)p");
            EXPECT_TRUE(rig.result().curvature_break);
            EXPECT_EQ(rig.result().iterations, 0u);
            // One product is unavoidable, since the curvature is known only after A p has been
            // formed; x must not have moved by then.
            EXPECT_EQ(rig.product_calls, 1);
            EXPECT_EQ(max_length(rig.x()), 0.0f);
            EXPECT_TRUE(log.has(spdlog::level::warn, not_converged_warning(tag, rig.result())));
        }
        {  // The step cap names pcg_iter_count and the last relative residual.
            params->pcg_iter_count = 3;
            PcgRig rig(grid);
            rig.set_rhs(random_vector(400, 4));
            log.clear();
            rig.solve(path);
            const PcgSolveResult &r = rig.result();
            EXPECT_FALSE(r.converged);
            EXPECT_EQ(r.iterations, 3u);
            EXPECT_GT(r.relative_residual, 1e-6f);
            EXPECT_EQ(r.reason, fmt::format("step cap: reached pcg_iter_count = 3 with relative residual {:.9g} after 3 "
                                            "iterations",
                                            r.relative_residual));
            EXPECT_GT(max_length(rig.x()), 0.0f);
            // The index is zero-based: after three steps it still names the last one, 2.
            EXPECT_EQ(params->current_pcg_it, 2u);
            EXPECT_FALSE(params->bool_stats["pcg_converged"]);
            EXPECT_TRUE(r.step_capped);
            EXPECT_GT(r.relative_residual, kPcgInexactResidual);
            EXPECT_TRUE(log.has(spdlog::level::warn, not_converged_warning(tag, r)));
            EXPECT_TRUE(log.at(spdlog::level::info).empty());  // no summary for a non-converged solve
            params->pcg_iter_count = 100;
        }
        {  // A cap reached well below the residual of a usable direction: a note, no warning.
            // Same matrix and right-hand side as in the block before, with 25 steps instead of 3.
            // Only the residual reached differs, and that alone must turn the warning into a note.
            params->pcg_iter_count = 25;
            PcgRig rig(grid);
            rig.set_rhs(random_vector(400, 4));
            log.clear();
            rig.solve(path);
            const PcgSolveResult &r = rig.result();
            EXPECT_FALSE(r.converged);
            EXPECT_TRUE(r.step_capped);
            EXPECT_GT(r.relative_residual, 1e-6f);
            EXPECT_LE(r.relative_residual, kPcgInexactResidual);
            EXPECT_TRUE(log.at(spdlog::level::warn).empty());
            EXPECT_EQ(log.at(spdlog::level::info).size(), 1u);
            params->pcg_iter_count = 100;
        }
    }
}

TEST_F(Pcg, InvalidNumbersAreReportedAndThrown) {
    const BlockSystem grid = make_spd_system(300, grid_edges(20, 15), random_elements(6, 1.0), 1.0);
    struct Case {
        const char *what;
        Path path;
        std::optional<float> lambda;
        bool nan_diag, nan_rhs;
        std::string message;
    };
    const std::string nan_diag = " PCG cannot construct a finite Jacobi preconditioner at lambda=0.0e+00; the Hessian "
                                 "diagonal contains NaN or Inf.";
    // A case without lambda leaves the damping to the solver, whose messages then show 0.0e+00.
    // The -1e-30 cases show that the check allows no slack below zero, although -0 is accepted in
    // the test above. A NaN in b is worded differently per path: the host names the right-hand
    // side, the device reports its first rTr and rTz.
    const std::vector<Case> cases = {
        {"NaN damping", Path::Device, NAN, false, false,
         "Invalid PCG regularization factor nan. The internal override must be finite and non-negative."},
        {"infinite damping", Path::Host, INFINITY, false, false,
         "Invalid PCG regularization factor inf. The internal override must be finite and non-negative."},
        {"tiny negative damping", Path::Device, -1e-30f, false, false,
         "Invalid PCG regularization factor -1e-30. The internal override must be finite and non-negative."},
        {"tiny negative damping", Path::Host, -1e-30f, false, false,
         "Invalid PCG regularization factor -1e-30. The internal override must be finite and non-negative."},
        {"NaN diagonal", Path::Device, std::nullopt, true, false, "GPU" + nan_diag},
        {"NaN diagonal", Path::Host, std::nullopt, true, false, "CPU" + nan_diag},
        {"NaN right-hand side", Path::Host, std::nullopt, false, true, "CPU PCG right-hand side contains NaN or Inf."},
        {"NaN right-hand side", Path::Device, std::nullopt, false, true,
         "GPU PCG initial residual is invalid at lambda=0.0e+00 (rTr=nan, rTz=nan); the right-hand side or Hessian "
         "diagonal contains NaN or Inf."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + path_name(c.path));
        PcgRig rig(grid);
        std::vector<float3> b = random_vector(300, 1);
        // A single NaN component is enough to be noticed, since it spreads through any sum it
        // enters.
        if (c.nan_rhs) b[123].y = NAN;
        rig.set_rhs(b);
        if (c.nan_diag) {
            std::vector<float3x3> d = grid.diag;
            d[77][2][1] = NAN;  // an off-diagonal entry of a diagonal block counts too
            rig.set_diag(d);
        }
        // Created after the rig, so the captured messages come from the solve and not from the
        // setup.
        LogCapture log;
        try {
            rig.solve(c.path, c.lambda);
            // Reached only when solve() returns normally, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The error must be logged as well as thrown, with the same text in both places.
        EXPECT_TRUE(log.has(spdlog::level::err, c.message));
    }
}

TEST_F(Pcg, JacobiBlocksOnBothPaths) {
    struct Case {
        float3x3 d;
        float lambda;
        float3 inverse;
        bool valid;
    };
    float3x3 coupled = diagonal(4, 2, 1);
    coupled[1][0] = 100.0f;  // off-diagonal entries do not enter the inverse
    float3x3 infinite = diagonal(1, 1, 1);
    infinite[0][2] = INFINITY;
    // The damping adds lambda times the mean of the diagonal. For (3, 6, 9) the mean is 6, so 3 is
    // added and the inverses are 1/6, 1/9 and 1/12; for (-9, 1, 2) the mean is -2, nothing is
    // added, and -9 still gets inverse 0. As to the denormal, 1 / 1e-39 would be 1e39, beyond the
    // float maximum of about 3.4e38, while 1 / 1.2e-38 still fits.
    const std::vector<Case> cases = {
        {diagonal(2, 4, 8), 0.0f, float3(0.5f, 0.25f, 0.125f), true},
        // Entries are inverted on their own, however far below the others: the inertia of a
        // light vertex across its face next to the stretch along it.
        {diagonal(5e-7f, 1, 1), 0.0f, float3(2e6f, 1, 1), true},
        {diagonal(5e-4f, 2e-3f, 1e3f), 0.0f, float3(2e3f, 500, 1e-3f), true},
        {diagonal(6e-4f, 1e7f, 3e9f), 0.0f, float3(1 / 6e-4f, 1e-7f, 1 / 3e9f), true},
        {diagonal(-2, 4, 0), 0.0f, float3(0, 0.25f, 0), true},            // negative and zero entries
        {diagonal(5e-11f, -5e-11f, 0), 0.0f, float3(2e10f, 0, 0), true},
        {diagonal(1e-39f, 1.2e-38f, 1), 0.0f, float3(0, 1 / 1.2e-38f, 1), true},  // a denormal: no finite inverse
        {diagonal(3, 6, 9), 0.5f, float3(1 / 6.0f, 1 / 9.0f, 1 / 12.0f), true},  // s = 0.5 * 6
        {diagonal(-9, 1, 2), 0.5f, float3(0, 1, 0.5f), true},             // negative mean: s = 0
        {coupled, 0.0f, float3(0.25f, 0.5f, 1), true},
        {infinite, 0.0f, float3(0, 0, 0), false},
    };
    std::vector<float3x3> diag;
    for (const Case &c : cases) {
        const PcgJacobiBlock m = pcg_jacobi_block(c.d, c.lambda);
        EXPECT_EQ(m.valid, c.valid);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(m.inverse[k][k], c.inverse[k]);
        for (int col = 0; col < 3; ++col)
            for (int row = 0; row < 3; ++row)
                if (row != col) {
                    EXPECT_EQ(m.inverse[col][row], 0.0f);
                }
        diag.push_back(c.d);
    }
    // The device kernel forms the same blocks and raises the flag for the invalid one.
    BlockSystem sys;
    sys.num_dof = uint(diag.size());
    sys.diag = diag;
    // The rows are given without any blocks, as only the diagonal matters for the preconditioner.
    sys.offdiag = layout_rows(sys.num_dof, std::vector<std::map<uint, float3x3>>(sys.num_dof));
    for (float lambda : {0.0f, 0.5f}) {
        PcgRig rig(sys);
        std::vector<float3x3> minv(diag.size());
        // Starts at a value the test does not expect, so a flag that was never copied back cannot
        // pass for a raised one.
        float flag = -1.0f;
        const PcgKernels &k = rig.solver.kernels;
        // Slot 3 of cg_reduce_scratch carries the flag for an invalid block. It is filled before
        // the build, so the value read back does not depend on what the buffer held earlier, and
        // synchronize() makes both host copies complete before they are checked.
        rig.stream << k.pcg_fill_float(rig.dev.cg_reduce_scratch.view(3, 1)).dispatch(1)
                   << k.pcg_build_jacobi(lambda).dispatch(sys.num_dof)
                   << rig.dev.cg_precond.view(0, sys.num_dof).copy_to(minv.data())
                   << rig.dev.cg_reduce_scratch.view(3, 1).copy_to(&flag) << synchronize();
        EXPECT_EQ(flag, 1.0f);
        for (size_t i = 0; i < diag.size(); ++i) {
            const float3x3 host = pcg_jacobi_block(diag[i], lambda).inverse;
            // Exact bits are required here because both paths start their iteration from these
            // blocks; a difference would carry into each later step.
            EXPECT_EQ(std::memcmp(&minv[i], &host, sizeof(float3x3)), 0) << i;
        }
    }
}

TEST_F(Pcg, StatisticsAndSummaryLine) {
    params->current_frame = 12;
    params->current_nonlinear_iter = 3;
    // The record is filled in by hand, so this test runs no solve and sees only what
    // record_pcg_stats does with it.
    PcgSolveResult r;
    r.regularization_factor = 0.1f;
    // Printed with six decimals this becomes 0.000000 in the summary line, while the statistics
    // must keep the full value.
    r.relative_residual = 4.5e-7f;
    r.infinity_norm = 2.5f;
    r.iterations = 42;
    r.converged = true;
    {
        LogCapture log;
        record_pcg_stats("GPU", r);
        record_pcg_stats("CPU", r);
        EXPECT_EQ(log.at(spdlog::level::info),
                  (std::vector<std::string>{
                      "  In newton iter  3, GPU PCG steps =  42, error = 0.000000, |x|_inf = 2.500e+00, lambda = "
                      "1.0e-01 (0 retries)",
                      "  In newton iter  3, CPU PCG steps =  42, error = 0.000000, |x|_inf = 2.500e+00, lambda = "
                      "1.0e-01 (0 retries)"}));
    }
    EXPECT_EQ(params->uint_stats["frame"], 12u);
    EXPECT_EQ(params->uint_stats["nonlinear_iter"], 3u);
    EXPECT_EQ(params->uint_stats["pcg_iterations"], 42u);
    EXPECT_EQ(params->uint_stats["pcg_solve_total_count"], 2u);
    EXPECT_EQ(params->uint_stats["pcg_solve_total_retries"], 0u);
    // Asked with count() because operator[] would create the entry. The key must not exist until a
    // solve has needed a retry.
    EXPECT_EQ(params->uint_stats.count("pcg_solve_upgraded_count"), 0u);
    EXPECT_EQ(params->float_stats["pcg_regularization_factor"], 0.1f);
    EXPECT_EQ(params->float_stats["pcg_relative_residual"], 4.5e-7f);
    EXPECT_EQ(params->float_stats["pcg_infinity_norm"], 2.5f);
    EXPECT_TRUE(params->bool_stats["pcg_converged"]);
    EXPECT_FALSE(params->bool_stats["pcg_adaptive_retry_used"]);

    // Retries count as an upgrade; the adaptive flag adds its suffix.
    r.regularization_retries = 2;
    r.adaptive_retry_used = true;
    r.relative_residual = 0.25f;
    {
        LogCapture log;
        record_pcg_stats("GPU", r);
        EXPECT_EQ(log.at(spdlog::level::info),
                  std::vector<std::string>{"  In newton iter  3, GPU PCG steps =  42, error = 0.250000, |x|_inf = "
                                           "2.500e+00, lambda = 1.0e-01 (2 retries, adaptive)"});
    }
    EXPECT_EQ(params->uint_stats["pcg_solve_total_count"], 3u);
    // The retry total adds up retries, 0 + 0 + 2, while the upgrade counter counts solves that had
    // any, so it is 1.
    EXPECT_EQ(params->uint_stats["pcg_solve_total_retries"], 2u);
    EXPECT_EQ(params->uint_stats["pcg_solve_upgraded_count"], 1u);

    // Without statistics nothing is written, the summary still prints; without
    // print_pcg_info nothing prints, the statistics are still written.
    params->collect_iteration_debug = false;
    // Cleared first, so that an empty map afterwards proves nothing was written. For the same
    // reason the total starts again and reads 1 in the next block.
    params->uint_stats.clear();
    {
        LogCapture log;
        record_pcg_stats("GPU", r);
        EXPECT_TRUE(params->uint_stats.empty());
        EXPECT_EQ(log.at(spdlog::level::info).size(), 1u);
    }
    params->collect_iteration_debug = true;
    params->print_pcg_info = false;
    {
        LogCapture log;
        record_pcg_stats("GPU", r);
        EXPECT_EQ(params->uint_stats["pcg_solve_total_count"], 1u);
        EXPECT_TRUE(log.messages().empty());
    }
    // A non-converged record prints no summary, only its statistics.
    params->print_pcg_info = true;
    r.converged = false;
    {
        LogCapture log;
        record_pcg_stats("CPU", r);
        EXPECT_TRUE(log.messages().empty());
        EXPECT_FALSE(params->bool_stats["pcg_converged"]);
    }
}

TEST_F(Pcg, NotConvergedWarning) {
    PcgSolveResult r;
    r.regularization_factor = 0.1f;
    // The float nearest to this value prints as 0.123456791 with nine digits. Likewise 1234.5 lies
    // exactly halfway between two results with three decimals and rounds to the even one,
    // 1.234e+03.
    r.relative_residual = 0.123456789f;
    r.infinity_norm = 1234.5f;
    r.iterations = 7;
    LogCapture log;
    // Called with an empty reason, which the message must replace by "unspecified".
    report_pcg_not_converged("CPU", r);
    r.reason = "non-positive rTz";
    report_pcg_not_converged("GPU", r);
    EXPECT_EQ(log.at(spdlog::level::warn),
              (std::vector<std::string>{
                  "CPU PCG did not converge; returning the last finite direction: steps = 7, relative residual = "
                  "0.123456791, |x|_inf = 1.234e+03, lambda = 1.0e-01 (0 retries), reason = unspecified",
                  "GPU PCG did not converge; returning the last finite direction: steps = 7, relative residual = "
                  "0.123456791, |x|_inf = 1.234e+03, lambda = 1.0e-01 (0 retries), reason = non-positive rTz"}));
    // Stopped by the step cap: below the inexact-direction residual a note, above it a warning.
    r.step_capped = true;
    r.relative_residual = 0.05f;
    LogCapture capped;
    report_pcg_not_converged("CPU", r);
    EXPECT_TRUE(capped.at(spdlog::level::warn).empty());
    EXPECT_EQ(capped.at(spdlog::level::info),
              std::vector<std::string>{"CPU PCG used its 7 steps: relative residual = 0.0500000007, |x|_inf = "
                                       "1.234e+03; the Newton iteration goes on with this inexact direction"});
    r.relative_residual = 0.5f;
    report_pcg_not_converged("CPU", r);
    EXPECT_EQ(capped.at(spdlog::level::warn).size(), 1u);

    // Stopped at non-positive curvature: after a step and below the same residual a note;
    // at the first step (no direction yet) or above it a warning.
    r.step_capped = false;
    r.curvature_break = true;
    r.reason = kPcgNonPositiveCurvature;
    // A note needs both a step taken and a small residual; the second and third cases each break
    // one of the two conditions.
    struct Case {
        uint iterations;
        float rel;
        bool note;
    };
    for (const Case &c : {Case{7, 0.05f, true}, Case{0, 0.05f, false}, Case{7, 0.5f, false}}) {
        SCOPED_TRACE(c.iterations);
        r.iterations = c.iterations;
        r.relative_residual = c.rel;
        LogCapture curvature;
        report_pcg_not_converged("GPU", r);
        EXPECT_EQ(curvature.at(spdlog::level::warn).size(), c.note ? 0u : 1u);
        EXPECT_EQ(curvature.at(spdlog::level::info).size(), c.note ? 1u : 0u);
    }
}

// The stop rule alone: it waits for a full window, accepts a stagnated solve only at a
// small relative residual, and converges at the tolerance whatever the window holds.
TEST(PcgStopRuleTest, StagnationAfterAFullWindowOfNegligibleSteps) {
    struct Case {
        const char *name;
        float rel;
        PcgStop expected;
    };
    for (const Case &c : {Case{"small residual", 1e-4f, PcgStop::Stagnated},
                          Case{"large residual", 0.5f, PcgStop::StagnatedAboveResidual},
                          Case{"tolerance", 1e-6f, PcgStop::Converged}}) {
        SCOPED_TRACE(c.name);
        // The rule remembers recent steps, so each case needs a fresh one.
        PcgStopRule rule;
        // This step lowers q by 1 and stands for all the real progress, against which the later
        // steps are measured.
        EXPECT_EQ(rule.after_step(0.1f, 0.0f, 1.0f), PcgStop::Continue);
        // Steps that lower q by 1e-16 of the total: negligible, but until the first step
        // has left the window it holds a real decrease.
        for (uint k = 1; k < kPcgStagnationWindow; ++k) EXPECT_EQ(rule.after_step(0.1f, 0.0f, 1e-16f), PcgStop::Continue);
        // The first step and the negligible ones so far just fill the window. This call pushes the
        // first step out, and only now can the rule see a window without real progress.
        EXPECT_EQ(rule.after_step(c.rel, 0.0f, 1e-16f), c.expected);
    }
    // Steps of 1e-12 of the total still move x at single precision.
    PcgStopRule rule;
    rule.after_step(0.1f, 0.0f, 1.0f);
    // Runs for three windows to show that small steps are not taken for stagnation just because
    // they go on for long. The threshold thus lies between 1e-16 and 1e-12 of the total per step.
    for (uint k = 0; k < 3 * kPcgStagnationWindow; ++k) EXPECT_EQ(rule.after_step(1e-4f, 0.0f, 1e-12f), PcgStop::Continue);
}

namespace {

// The 20 x 20 spring grid with one soft direction: the z entry of DOF 210's diagonal
// block is a denormal, positive but without a finite inverse, so the Jacobi block leaves it
// out and that component of the residual is never preconditioned and keeps about the size
// of its right-hand side, `floor` relative to the rest.
struct SoftDirectionSystem {
    BlockSystem system;
    std::vector<float3> b;
};
SoftDirectionSystem soft_direction_system(float floor) {
    SoftDirectionSystem s;
    s.system = make_spd_system(400, grid_edges(20, 20), spring_elements(20, grid_edges_20, 100.0), 1.0);
    // Changed after the build, so only this one entry departs from the spring grid; its neighbours
    // keep their coupling to it.
    s.system.diag[210][2][2] = 1e-39f;
    s.b = random_vector(400, 12);
    // Clears z everywhere, so that the load set on DOF 210 below is the only one in that
    // direction.
    for (float3 &v : s.b) v.z = 0.0f;
    float norm = 0.0f;
    for (const float3 &v : s.b) norm += pcg_dot(v, v);
    // The norm is taken before this entry is set, so `floor` is relative to the x and y load.
    // Against the whole of b the share is slightly smaller: 0.3 becomes 0.3 / sqrt(1.09), about
    // 0.287.
    s.b[210].z = floor * std::sqrt(norm);
    return s;
}

}  // namespace

TEST_F(Pcg, StagnationStopsBothPathsAlike) {
    params->pcg_iter_count = 2000;
    params->print_pcg_info = true;
    struct Case {
        const char *name;
        float floor;
        bool converged;
    };
    // The two floors lie on either side of the 1e-2 limit that the failure message names: at 1e-4
    // a stagnated solve counts as solved, at 0.3 it does not.
    for (const Case &c : {Case{"floor 1e-4: accepted", 1e-4f, true}, Case{"floor 0.3: failed", 0.3f, false}}) {
        SCOPED_TRACE(c.name);
        const SoftDirectionSystem s = soft_direction_system(c.floor);
        std::vector<PcgSolveResult> results;
        std::vector<std::vector<float3>> xs;
        for (Path path : {Path::Device, Path::Host}) {
            SCOPED_TRACE(path_name(path));
            LogCapture log;
            PcgRig rig(s.system);
            rig.set_rhs(s.b);
            rig.solve(path);
            const PcgSolveResult &r = rig.result();
            EXPECT_EQ(r.converged, c.converged);
            // The flag marks only a stagnation that was accepted. The failed case leaves it false
            // and explains itself through `reason`.
            EXPECT_EQ(r.stagnated, c.converged);
            EXPECT_LT(r.iterations, 2000u);  // stopped by the rule, not by the cap
            // The part of b that the solve cannot reduce stays in the residual. Half the floor
            // leaves room for the norm of b and for what the coupling to neighbours changes.
            EXPECT_GT(r.relative_residual, 0.5f * c.floor);
            EXPECT_EQ(params->bool_stats["pcg_converged"], c.converged);
            if (c.converged) {
                EXPECT_TRUE(r.reason.empty());
                EXPECT_TRUE(log.at(spdlog::level::warn).empty());
                EXPECT_EQ(log.at(spdlog::level::info).size(), 1u);
                EXPECT_NE(log.at(spdlog::level::info)[0].find(", stagnated)"), std::string::npos);
            } else {
                EXPECT_EQ(r.reason, fmt::format("stagnated: the last 10 steps no longer change the solution at single "
                                                "precision, relative residual {:.9g} above 1e-02 after {} iterations",
                                                r.relative_residual, r.iterations));
                EXPECT_TRUE(log.has(spdlog::level::warn, not_converged_warning(path_name(path), r)));
                EXPECT_TRUE(log.at(spdlog::level::info).empty());
            }
            results.push_back(r);
            xs.push_back(rig.x());
        }
        // The two paths sum in different orders, so they agree up to rounding.
        EXPECT_NEAR(double(results[0].iterations), double(results[1].iterations), 5.0);
        EXPECT_NEAR(results[0].relative_residual, results[1].relative_residual, 1e-2f * results[1].relative_residual);
        const Eigen::VectorXd x0 = to_eigen(xs[0]), x1 = to_eigen(xs[1]);
        EXPECT_LT((x0 - x1).norm(), 1e-4 * x1.norm());
    }
}

// Inexact Newton: the first solve of a frame stops at the forcing cap, a later iteration at
// gamma (|g_k| / |g_k-1|)^2 within [floor, cap], a second solve of the same iteration keeps
// its value, and both paths stop at the same step with the same tolerance.
TEST_F(Pcg, ForcingToleranceFollowsTheNewtonProgressOnBothPaths) {
    params->pcg_iter_count = 2000;
    params->print_pcg_info = false;
    const SystemCase c = spd_systems().back();
    PcgRig rig(c.system);
    const std::vector<float3> b = random_vector(c.system.num_dof, 5);
    struct Expect {
        uint iteration;
        float scale, eta;
    };
    // Right-hand sides scaled 1, 0.05, 0.05 (the same iteration again), 5e-6: eta at the cap,
    // 0.9 * 0.05^2, the same, and the floor.
    const Expect seq[] = {{0, 1.0f, 1e-2f}, {1, 0.05f, 0.9f * 0.0025f}, {1, 0.05f, 0.9f * 0.0025f}, {2, 5e-6f, 1e-5f}};
    // The first index is the path, 0 for the device and 1 for the host; the second is the solve in
    // the sequence.
    uint steps[2][4] = {};
    for (Path path : {Path::Device, Path::Host}) {
        // The forcing state remembers the size of earlier right-hand sides, so it is replaced for
        // each path; otherwise the host's first solve would be compared with the device's last
        // one.
        rig.solver.forcing = PcgForcing{};
        rig.solver.forcing.active = true;
        rig.solver.forcing.floor = 1e-5f;
        for (uint k = 0; k < 4; ++k) {
            SCOPED_TRACE(std::string(path_name(path)) + " solve " + std::to_string(k));
            std::vector<float3> scaled(b);
            // Scaling b sets the ratio of norms directly. From 1 to 0.05 it is 0.05, so eta = 0.9
            // * 0.0025 = 2.25e-3, within the limits. From 0.05 to 5e-6 it is 1e-4, so eta would be
            // 9e-9 and is raised to the floor. The repeated solve has ratio 1, which would give
            // the cap if it were not tied to the same iteration.
            for (float3 &v : scaled) v = v * seq[k].scale;
            rig.set_rhs(scaled);
            // Set before the solve, since this number tells a new Newton iteration from a second
            // solve of the same one.
            params->current_nonlinear_iter = seq[k].iteration;
            rig.solve(path);
            const PcgSolveResult &r = rig.result();
            EXPECT_NEAR(r.tolerance, seq[k].eta, 1e-5f * seq[k].eta);  // the norms are float sums
            EXPECT_TRUE(r.converged);
            EXPECT_LE(r.relative_residual, seq[k].eta);
            steps[path == Path::Host][k] = r.iterations;
        }
    }
    for (uint k = 0; k < 4; ++k) EXPECT_EQ(steps[0][k], steps[1][k]) << k;
    EXPECT_LT(steps[0][0], steps[0][3]);  // the loose first solve is the shorter one
    rig.solver.forcing = PcgForcing{};
    params->current_nonlinear_iter = 0;
    rig.solve(Path::Host);
    EXPECT_EQ(rig.result().tolerance, kPcgTolerance);  // outside a frame: the fixed tolerance
}

// A loose solve within a frame still solves the light rows of a system whose right-hand side
// a stiff row carries almost alone (a body held by a stiff pin 10 microns from its target,
// pressing on cloth): its residual is 300 times the cloth rows' and falls by the tolerance in
// one step; the cloth rows must fall by the tolerance too before the solve stops.
TEST_F(Pcg, LooseSolveSolvesTheLightRowsBesideAStiffRowOnBothPaths) {
    params->pcg_iter_count = 2000;
    params->print_pcg_info = false;
    BlockSystem s = make_spd_system(400, grid_edges_20, spring_elements(20, grid_edges_20, 100.0), 1.0);
    const uint stiff = 210;
    // With this stiffness the load of 1e4 set below moves the DOF by about 1e4 / 1e9 = 1e-5, the
    // 10 microns of the pin.
    for (int k = 0; k < 3; ++k) s.diag[stiff][k][k] += 1e9f;
    std::vector<float3> b = random_vector(s.num_dof, 17);
    b[stiff] = float3(0.0f, 0.0f, 1e4f);
    const Eigen::VectorXd ref = reference_solution(s, b, 0.0f);
    // The largest solution component outside the stiff DOF gives the scale for the error check, so
    // the stiff row can neither hide nor inflate an error in the cloth.
    double light_ref = 0.0;
    for (uint i = 0; i < s.num_dof; ++i)
        if (i != stiff)
            for (int k = 0; k < 3; ++k) light_ref = std::max(light_ref, std::abs(ref(3 * i + k)));
    PcgRig rig(s);
    rig.set_rhs(b);
    for (Path path : {Path::Device, Path::Host}) {
        SCOPED_TRACE(path_name(path));
        // A new forcing state together with iteration 0 makes this the first solve of a frame,
        // which gets the loosest tolerance, kPcgForcingMax.
        rig.solver.forcing = PcgForcing{};
        rig.solver.forcing.active = true;
        params->current_nonlinear_iter = 0;
        rig.solve(path);
        EXPECT_EQ(rig.result().tolerance, kPcgForcingMax);
        EXPECT_TRUE(rig.result().converged);
        // The error is measured on x itself, row by row, because the overall relative residual is
        // ruled by the stiff row and would look small even with the light rows unsolved.
        double light_error = 0.0;
        for (uint i = 0; i < s.num_dof; ++i)
            if (i != stiff)
                for (int k = 0; k < 3; ++k)
                    light_error = std::max(light_error, std::abs(double(rig.x()[i][k]) - ref(3 * i + k)));
        EXPECT_LT(light_error, 0.05 * light_ref);
    }
    rig.solver.forcing = PcgForcing{};
}
