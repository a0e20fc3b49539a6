// The Newton system of the host records solved by Eigen's conjugate gradients: an
// alternative to the built-in solves that no frame step calls.
#include "Solver/LinearSolver/eigen_solves.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace tolv {

void NewtonSolver::eigen_solve() {
    SimulationData<std::vector> &d = host_sim_data;
    const CollisionData<std::vector> &col = host_collision_data;
    const std::vector<uint> &counts = col.narrow_phase_collision_count;
    EigenSystemInput input;
    input.num_dof = d.num_dofs;
    input.b = &d.cg_b;
    input.diag = &d.hessian_diag;
    input.offdiag = &d.hessian_triplets;
    input.contact = &col.sa_cgA_contact_offdiag_triplet;
    input.contact_count = counts.size() > 5 ? counts[5] : 0u;
    eigen_solve_system(input, d.cg_x);
}

}  // namespace tolv
