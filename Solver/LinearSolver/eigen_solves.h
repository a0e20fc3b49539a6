#pragma once
// Solves of the Newton system with Eigen's sparse conjugate gradient solver (lower
// triangle, diagonal preconditioner), as an alternative to the built-in solves.
#include <vector>

#include <Eigen/Sparse>

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"

namespace tolv {

using EigenSparseMatrix = Eigen::SparseMatrix<float>;

// Appends the nine scalar entries of a live block (bit 3 set; others add nothing):
// entry (m, c) of the block, value 3c + m, goes to (3 row + m, 3 col + c).
void append_block_entries(std::vector<Eigen::Triplet<float>> &entries, const MatrixTriplet3x3 &block);

// The host system of the Newton step.
struct EigenSystemInput {
    uint num_dof = 0;
    const std::vector<float3> *b = nullptr;                 // right-hand side, num_dof entries
    const std::vector<float3x3> *diag = nullptr;            // diagonal blocks, num_dof entries
    const std::vector<MatrixTriplet3x3> *offdiag = nullptr;  // energy blocks, whole array
    const std::vector<MatrixTriplet3x3> *contact = nullptr;  // contact blocks
    uint contact_count = 0;                                  // contact blocks in use
};

// The 3 num_dof square matrix of the diagonal, energy and contact blocks (equal
// positions summed).
EigenSparseMatrix assemble_eigen_system(const EigenSystemInput &input);

// Solves A x = b from x = 0 with tolerance 0.01 and, on success, copies x into
// host_x (three floats per entry) and logs the summary when print_pcg_info is set.
// An error estimate above the tolerance (or NaN) is an error.
void eigen_cg_solve(const EigenSparseMatrix &a, Eigen::VectorXf &x, const Eigen::VectorXf &b,
                    std::vector<float3> &host_x);

// Builds the system from `input`, solves it with tolerance 1e-6, writes host_x
// (num_dof entries) and logs the absolute residual and the largest entry length.
// A non-finite solution entry is an error.
void eigen_solve_system(const EigenSystemInput &input, std::vector<float3> &host_x);

}  // namespace tolv
