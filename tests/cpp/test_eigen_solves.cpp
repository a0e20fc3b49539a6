/*
 * Checks the assembly of a block system into an Eigen sparse matrix and the two solves built on
 * it, eigen_solve_system and eigen_cg_solve. The first test compares matrix and solutions with a
 * double-precision reference, the second uses a system small enough to solve by hand, and the
 * third drives both solves into failure. Captured log messages are part of the expected behaviour,
 * so the log is cleared between calls whose messages are counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/SparseCholesky>

#include "Application/scene_params.h"
#include "Solver/LinearSolver/eigen_solves.h"
#include "block_system_builder.h"
#include "log_capture.h"
#include "scene_params_fixture.h"

using namespace tolv;
using namespace tolv::testing;

namespace {

class EigenSolves : public tolv::testing::SceneParamsTest {};

// A row-sorted contact list over the given pairs (with repeats), flagged per row
// range, padded to 256; `dead` clears the block bit of one record.
std::vector<MatrixTriplet3x3> contacts(const std::vector<std::pair<uint, uint>> &pairs,
                                       const std::vector<float3x3> &blocks, int dead = -1) {
    std::vector<MatrixTriplet3x3> out;
    const uint n = uint(pairs.size());
    for (uint p = 0; p < n; ++p) {
        // Widens from p in both directions to the ends of its row, which relies on equal rows
        // being adjacent. For rows 3, 3, 3, 40, 40, 77 and p = 1 this gives first = 0 and last =
        // 2.
        uint first = p, last = p;
        while (first > 0 && pairs[first - 1].first == pairs[p].first) --first;
        while (last + 1 < n && pairs[last + 1].first == pairs[p].first) ++last;
        uint flags = block_segmented_reduce_triplet(p, first, last);
        // Only the live bit goes; the record keeps its place, indices and values, so a reader that
        // ignores the bit would add the block.
        if (int(p) == dead) flags &= ~kTripletLive;
        out.push_back(make_matrix_triplet(pairs[p].first, pairs[p].second, flags, blocks[p]));
    }
    // Resizing would also cut a list longer than 256, so callers must stay below that.
    out.resize(256, empty_triplet());
    return out;
}

// The three vectors are columns: b lands at row 1, column 0 and c at row 0, column 1.
float3x3 block(float a, float b, float c, float d) {
    // Non-symmetric: entry (row 0, column 1) differs from (row 1, column 0).
    return nuvra::make_float3x3(float3(a, b, 0.1f), float3(c, a, 0.2f), float3(0.3f, d, a));
}

}  // namespace

TEST_F(EigenSolves, AssembledMatrixAndSolutionMatchReference) {
    const BlockSystem sys = make_spd_system(120, grid_edges(12, 10), random_elements(2, 1.0), 2.0);
    // Contact blocks as symmetric pairs: (3,40) twice, so equal positions are summed;
    // one dead record that must add nothing.
    const float3x3 c0 = block(0.5f, 0.2f, -0.1f, 0.05f), c1 = block(-0.3f, 0.1f, 0.25f, -0.2f);
    // Sorted by row, as contacts() needs. Each block at (i, j) has its transpose at (j, i) in the
    // list below, which keeps the whole matrix symmetric for the LDLT reference and the conjugate
    // gradient solve.
    const std::vector<std::pair<uint, uint>> pairs = {{3, 40}, {3, 40}, {3, 77}, {40, 3}, {40, 3}, {77, 3}};
    const std::vector<float3x3> blocks = {c0, c1, c1, transpose(c0), transpose(c1), transpose(c1)};
    std::vector<MatrixTriplet3x3> contact = contacts(pairs, blocks);
    contact.push_back(make_matrix_triplet(5, 6, 0, block(9, 9, 9, 9)));  // past the count
    const std::vector<float3> b = random_vector(sys.num_dof, 4);
    const EigenSystemInput input{sys.num_dof, &b, &sys.diag, &sys.offdiag, &contact, uint(pairs.size())};

    const EigenSparseMatrix a = assemble_eigen_system(input);
    const Eigen::SparseMatrix<double> ref =
        reference_matrix(sys.num_dof, sys.diag,
                         {{&sys.offdiag, uint(sys.offdiag.size())}, {&contact, uint(pairs.size())}});
    EXPECT_LT((Eigen::MatrixXd(a.cast<double>()) - Eigen::MatrixXd(ref)).cwiseAbs().maxCoeff(), 1e-6);
    // Entry (row 0, column 1) of block (3, 40) is c0 + c1 at that position.
    EXPECT_FLOAT_EQ(a.coeff(9, 121), c0[1][0] + c1[1][0]);
    // Scalar indices are 3 * vertex + component, so (10, 120) is row 1 of vertex 3 against column
    // 0 of vertex 40. Blocks are indexed column first, hence [0][1], giving 0.2 + 0.1 = 0.3, while
    // (9, 121) gives -0.1 + 0.25 = 0.15. A transposed assembly would swap the two.
    EXPECT_FLOAT_EQ(a.coeff(10, 120), c0[0][1] + c1[0][1]);

    // Filled with 9 so that entries the solve fails to write show up in the comparison.
    std::vector<float3> x(sys.num_dof, float3(9.0f));
    LogCapture log;
    eigen_solve_system(input, x);
    const Eigen::VectorXd exact = Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>>(ref).solve(to_eigen(b));
    EXPECT_LT((to_eigen(x) - exact).norm() / exact.norm(), 1e-4);
    const auto info = log.at(spdlog::level::info);
    ASSERT_EQ(info.size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the printed error value open.
    EXPECT_EQ(info[0].rfind("  In newton iter  0, EigenSolve error = ", 0), 0u) << info[0];

    // The Eigen solve with its caller's matrix writes the same direction.
    std::vector<float3> y(sys.num_dof);
    Eigen::VectorXf xe(3 * sys.num_dof), be(3 * sys.num_dof);
    for (uint i = 0; i < sys.num_dof; ++i)
        for (int k = 0; k < 3; ++k) be[3 * i + k] = b[i][k];
    log.clear();
    eigen_cg_solve(a, xe, be, y);
    // The iterative solve is held to a looser bound than the 1e-4 used above.
    EXPECT_LT((to_eigen(y) - exact).norm() / exact.norm(), 1e-2);
    // The solution comes back twice, in the caller's Eigen vector and as one float3 per vertex,
    // and both must hold identical floats.
    for (uint i = 0; i < sys.num_dof; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(y[i][k], xe[3 * i + k]);
    ASSERT_EQ(log.at(spdlog::level::info).size(), 1u);
    EXPECT_EQ(log.at(spdlog::level::info)[0].rfind("  In newton iter  0, Eigen-PCG iters = ", 0), 0u);
}

TEST_F(EigenSolves, DeadBlocksZeroRightHandSideAndPrinting) {
    // Diagonal blocks only plus one dead contact block: the block-diagonal system.
    const uint n = 4;
    std::vector<float3x3> diag(n);
    // With the right-hand side (3, 4, 8) each vertex solves to (1, 1, 2): 2 + 1 = 3, 1 + 3 = 4 and
    // 4 * 2 = 8.
    for (uint i = 0; i < n; ++i) diag[i] = nuvra::make_float3x3(float3(2, 1, 0), float3(1, 3, 0), float3(0, 0, 4));
    const std::vector<MatrixTriplet3x3> offdiag = layout_rows(n, std::vector<std::map<uint, float3x3>>(n));
    // This record lies within the count of 1 passed below, so only its cleared live bit keeps the
    // 50s from coupling vertices 1 and 2.
    const std::vector<MatrixTriplet3x3> contact = contacts({{1, 2}}, {block(50, 50, 50, 50)}, 0);
    std::vector<float3> b(n, float3(3, 4, 8)), x(n);
    params->print_pcg_info = false;
    // Shows up as the iteration number in the message expected below.
    params->current_nonlinear_iter = 7;
    LogCapture log;
    eigen_solve_system({n, &b, &diag, &offdiag, &contact, 1}, x);
    for (uint i = 0; i < n; ++i) {
        EXPECT_NEAR(x[i].x, 1.0f, 1e-6f);
        EXPECT_NEAR(x[i].y, 1.0f, 1e-6f);
        EXPECT_NEAR(x[i].z, 2.0f, 1e-6f);
    }
    ASSERT_EQ(log.at(spdlog::level::info).size(), 1u);  // printed whatever print_pcg_info says

    // A zero right-hand side must give exactly zero, and the logged error must read 0.000e+00, not
    // NaN.
    std::fill(b.begin(), b.end(), float3(0.0f));
    log.clear();
    eigen_solve_system({n, &b, &diag, &offdiag, &contact, 1}, x);
    for (const float3 &v : x) EXPECT_EQ(v, float3(0.0f));
    EXPECT_EQ(log.at(spdlog::level::info),
              std::vector<std::string>{"  In newton iter  7, EigenSolve error = 0.000e+00, max_element(p) = 0.00000"});

    const EigenSparseMatrix a = assemble_eigen_system({n, &b, &diag, &offdiag, &contact, 1});
    Eigen::VectorXf xe(3 * n), be = Eigen::VectorXf::Zero(3 * n);
    // Starts at 5, so the zeros checked below must have been written by the solve.
    std::vector<float3> y(n, float3(5.0f));
    log.clear();
    eigen_cg_solve(a, xe, be, y);
    for (const float3 &v : y) EXPECT_EQ(v, float3(0.0f));
    EXPECT_TRUE(log.messages().empty());  // print_pcg_info is off
}

TEST_F(EigenSolves, FailuresAreReportedAndThrown) {
    // A zero matrix cannot be solved for a non-zero right-hand side.
    const uint n = 3;
    const std::vector<float3x3> diag(n);
    const std::vector<MatrixTriplet3x3> offdiag = layout_rows(n, std::vector<std::map<uint, float3x3>>(n));
    const std::vector<float3> b(n, float3(1.0f));
    // A system without contacts passes a null list together with a count of 0.
    const EigenSparseMatrix a = assemble_eigen_system({n, &b, &diag, &offdiag, nullptr, 0});
    Eigen::VectorXf xe(3 * n), be = Eigen::VectorXf::Ones(3 * n);
    std::vector<float3> y(n, float3(5.0f));
    LogCapture log;
    EXPECT_THROW(eigen_cg_solve(a, xe, be, y), std::runtime_error);
    // 18 is Eigen's default iteration limit, twice the number of unknowns: 2 * (3 * 3).
    EXPECT_TRUE(log.has(spdlog::level::err, "Eigen: Solve failed in 18 iterations"));
    // The result is handed over only on success, so a caller that catches the exception still has
    // its old values.
    for (const float3 &v : y) EXPECT_EQ(v, float3(5.0f));  // untouched

    // A solution with NaN entries is refused even though its largest length skips them.
    std::vector<float3> x(n);
    log.clear();
    EXPECT_THROW(eigen_solve_system({n, &b, &diag, &offdiag, nullptr, 0}, x), std::runtime_error);
    const auto errors = log.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // The sign printed for a NaN is not fixed, so both spellings are accepted.
    EXPECT_TRUE(errors[0] == "cgX exist NAN/INF value : nan" || errors[0] == "cgX exist NAN/INF value : -nan")
        << errors[0];
}
