#pragma once
// Jacobi-preconditioned conjugate gradients over a matrix-vector product callback.
// The module owns its kernels; the vectors live in the simulation data.
#include <string>
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "nuvra/runtime.h"

namespace tolv {

// The outcome of one linear solve.
struct PcgSolveResult {
    float regularization_factor = 0.0f;
    float relative_residual = 0.0f;
    float infinity_norm = 0.0f;
    uint regularization_retries = 0;
    uint iterations = 0;
    bool converged = false;
    bool adaptive_retry_used = false;
    std::string reason;
};

class ConjugateGradientSolver {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    ConjugateGradientSolver() = default;
    ConjugateGradientSolver(const ConjugateGradientSolver &) = delete;
    ConjugateGradientSolver &operator=(const ConjugateGradientSolver &) = delete;

    Shader<View<float3>> reset_vector_kernel;
    Shader<View<float3x3>> build_preconditioner_kernel;
    Shader<View<float3>, View<float3>> apply_preconditioner_kernel;
    Shader<View<float3>, View<float3>, View<float>> dot_block_kernel;
    Shader<View<float>, View<float>> dot_reduce_kernel;
    Shader<View<float3>, View<float3>, View<float>> update_x_r_kernel;
    Shader<View<float3>, View<float3>, View<float>> update_p_kernel;
    Shader<View<float3>, View<float>> norm_block_kernel;
    Shader<View<float>, View<float>> norm_reduce_kernel;
    Shader<View<float3>, View<float3>, float> damping_product_kernel;
    Shader<View<float3>, View<float3>> copy_vector_kernel;
    Shader<View<float>> reset_scalars_kernel;

    MeshData<std::vector> *host_mesh_data = nullptr;
    MeshData<nuvra::compute::Buffer> *mesh_data = nullptr;
    SimulationData<std::vector> *host_sim_data = nullptr;
    SimulationData<nuvra::compute::Buffer> *sim_data = nullptr;

    PcgSolveResult last_result;
};

}  // namespace tolv
