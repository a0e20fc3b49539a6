/*
 * Turns the 3x3 blocks of a Newton system into one scalar sparse matrix and solves it on the host
 * with Eigen's conjugate gradient. One path takes a ready matrix and accepts the result only if
 * the solver's error estimate meets the tolerance. The other assembles the matrix from block
 * lists, solves to a tighter tolerance and rejects non-finite results. Both flatten vectors as
 * three consecutive scalars per entry, and a rejected solve is logged and then thrown as a
 * runtime_error.
 */
#include "Solver/LinearSolver/eigen_solves.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/IterativeLinearSolvers>

#include "Application/scene_params.h"
#include "Solver/LinearSolver/pcg_kernels.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using EigenCg = Eigen::ConjugateGradient<EigenSparseMatrix, Eigen::Lower, Eigen::DiagonalPreconditioner<float>>;

// Formats the text once, so the log and the exception carry the same message. It is logged through
// "{}" so that braces inside it are not parsed as a format again.
template <typename... Args> [[noreturn]] void solve_error(fmt::format_string<Args...> f, Args &&...args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

}  // namespace

void append_block_entries(std::vector<Eigen::Triplet<float>> &entries, const MatrixTriplet3x3 &block) {
    if (!(block.header[2] & kTripletLive)) return;
    const int row = int(block.header[0]), col = int(block.header[1]);
    // Values are stored column by column: for block (2, 5), value 7 has c = 2 and m = 1 and lands
    // at scalar (7, 17).
    for (int c = 0; c < 3; ++c)
        for (int m = 0; m < 3; ++m) entries.emplace_back(3 * row + m, 3 * col + c, block.values[3 * c + m]);
}

EigenSparseMatrix assemble_eigen_system(const EigenSystemInput &input) {
    const uint d = input.num_dof;
    const Eigen::Index size = Eigen::Index(3) * d;
    std::vector<Eigen::Triplet<float>> entries;
    const size_t offdiag = input.offdiag ? input.offdiag->size() : 0;
    // Nine scalars per block is an upper bound, since blocks that are not live add none.
    entries.reserve(9 * (size_t(d) + offdiag + input.contact_count));
    // Diagonal blocks take the same path as the others, so they need the live flag or they would
    // be dropped.
    for (uint i = 0; i < d; ++i)
        append_block_entries(entries, make_matrix_triplet(i, i, kTripletLive, (*input.diag)[i]));
    for (size_t k = 0; k < offdiag; ++k) append_block_entries(entries, (*input.offdiag)[k]);
    if (input.contact_count != 0) {
        if (!input.contact || input.contact->size() < input.contact_count)
            nuvra::log_fatal("Contact block count {} exceeds the {} host contact blocks", input.contact_count,
                             input.contact ? input.contact->size() : size_t(0));
        for (uint k = 0; k < input.contact_count; ++k) append_block_entries(entries, (*input.contact)[k]);
    }
    // Runs before the matrix is built, because setFromTriplets needs positions inside it. Dividing
    // by 3 gives back the block index: with d = 4, scalar row 12 is reported as block 4.
    for (const auto &e : entries)
        if (e.row() >= size || e.col() >= size)
            nuvra::log_fatal("Hessian block at ({}, {}) lies outside the {} DOF system", e.row() / 3, e.col() / 3, d);
    EigenSparseMatrix a(size, size);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

void eigen_cg_solve(const EigenSparseMatrix &a, Eigen::VectorXf &x, const Eigen::VectorXf &b,
                    std::vector<float3> &host_x) {
    const uint n = uint(host_x.size());
    const Eigen::Index size = Eigen::Index(3) * n;
    if (a.rows() != size || a.cols() != size || x.size() != size || b.size() != size)
        nuvra::log_fatal("Eigen solve of {} entries: matrix {}x{}, x {}, b {}", n, a.rows(), a.cols(), x.size(),
                         b.size());
    EigenCg cg;
    cg.setTolerance(0.01f);
    cg.compute(a);
    // Whatever the caller left in x is discarded, so the guess passed below is zero.
    x.setZero();
    x = cg.solveWithGuess(b, x);
    const long iterations = long(cg.iterations());
    const float error = float(cg.error());
    // Written as a negated >= so that a NaN error fails too. Throwing here leaves host_x
    // untouched.
    if (!(cg.tolerance() >= error)) solve_error("Eigen: Solve failed in {} iterations", iterations);
    parallel_for(0, n, 256, [&](uint i) { host_x[i] = float3(x[3 * i], x[3 * i + 1], x[3 * i + 2]); });
    const SceneParams &params = get_scene_params();
    if (params.print_pcg_info)
        nuvra::log_info("  In newton iter {:2}, Eigen-PCG iters = {}, error = {:.3e}, max_element(p) = {:.3e}",
                        params.current_nonlinear_iter, iterations, error, parallel_max_norm(host_x));
}

void eigen_solve_system(const EigenSystemInput &input, std::vector<float3> &host_x) {
    const uint d = input.num_dof;
    if (input.b->size() < d || input.diag->size() < d || host_x.size() < d)
        nuvra::log_fatal("Eigen solve of {} DOF: b {}, diagonal {}, x {}", d, input.b->size(), input.diag->size(),
                         host_x.size());
    const Eigen::Index size = Eigen::Index(3) * d;
    Eigen::VectorXf b = Eigen::VectorXf::Zero(size);
    for (uint i = 0; i < d; ++i)
        for (int k = 0; k < 3; ++k) b[3 * i + k] = (*input.b)[i][k];
    const EigenSparseMatrix a = assemble_eigen_system(input);

    Eigen::VectorXf x = Eigen::VectorXf::Zero(size);
    // An empty system skips the solver and keeps the empty x.
    if (size != 0) {
        EigenCg cg;
        cg.setTolerance(1e-6f);
        cg.compute(a);
        if (cg.info() != Eigen::Success) solve_error("Eigen PCG decomposition failed!");
        x = cg.solve(b);
    }
    for (uint i = 0; i < d; ++i) host_x[i] = float3(x[3 * i], x[3 * i + 1], x[3 * i + 2]);

    // The largest length ignores NaN entries, so a NaN or infinite entry is looked
    // for directly and reported in its place.
    float h = parallel_max_norm(host_x);
    for (uint i = 0; i < d; ++i) {
        const float len = pcg_norm(host_x[i]);
        if (!std::isfinite(len)) {
            h = len;
            break;
        }
    }
    // By now host_x already holds the rejected solution, so a caller that catches the exception
    // must not use it.
    if (!std::isfinite(h)) solve_error("cgX exist NAN/INF value : {}", h);

    // This product uses every stored entry, while the solver reads only the lower triangle, so
    // blocks that differ across the diagonal show up in the residual.
    const float error = size == 0 ? 0.0f : (b - a * x).norm();
    const SceneParams &params = get_scene_params();
    nuvra::log_info("  In newton iter {:2}, EigenSolve error = {:.3e}, max_element(p) = {:6.5f}",
                    params.current_nonlinear_iter, error, h);
}

}  // namespace tolv
