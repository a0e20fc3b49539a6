#pragma once
// The narrow-phase module: continuous collision detection for the line search,
// distance-based contact pairs, friction, contact energy and the contact blocks of
// the Hessian. It owns the kernels; the buffers live in the collision records.
#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationSolver/async_compiler.h"
#include <utility>

#include "nuvra/runtime.h"

namespace tolv {

class NarrowPhasesDetector {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    NarrowPhasesDetector() = default;
    NarrowPhasesDetector(const NarrowPhasesDetector &) = delete;
    NarrowPhasesDetector &operator=(const NarrowPhasesDetector &) = delete;

    CollisionData<nuvra::compute::Buffer> *collision_data = nullptr;
    CollisionData<std::vector> *host_collision_data = nullptr;

    // Builds the detector's kernels on the compiler's device; the collision records are
    // set before.
    void compile(AsyncCompiler &compiler);
    // Called once after compile with a temporary stream; nothing is left to do there.
    void post_compile(nuvra::compute::Device &device, nuvra::compute::Stream &stream);

    // ---- Counters and buffer growth -------------------------------------------------
    // Zero the broad-phase counters (word 2 VF, 3 EE, 4 EF candidates).
    void reset_broad_phase_count(nuvra::compute::Stream &stream);
    // Zero the narrow-phase counters; after the first Newton iteration word 0 restarts
    // from the saved first-iteration pair count, so later pairs append behind those.
    void reset_narrow_phase_count(nuvra::compute::Stream &stream);
    // Zero the two per-DOF counters of the contact-block assembly.
    void reset_contact_assembly_counts(nuvra::compute::Stream &stream);
    // In the first Newton iteration: word 0 into the saved count and its host copy
    // (valid after the next synchronisation).
    void save_narrow_phase_count(nuvra::compute::Stream &stream);
    // Download the counters, wait, and answer whether every count fits its list.
    bool check_broad_phase_capacity(nuvra::compute::Stream &stream);
    bool check_narrow_phase_capacity(nuvra::compute::Stream &stream);
    // Grows every list whose capacity is below what the host counters ask for (twice
    // the request); lists that fit are left alone.
    void resize_collision_buffers(nuvra::compute::Device &device, nuvra::compute::Stream &stream);
    // Zero the contact and friction energy accumulators.
    void reset_contact_energy(nuvra::compute::Stream &stream);
    // Download the accumulators and wait; returns (contact energy, friction energy).
    std::pair<float, float> download_contact_energy(nuvra::compute::Stream &stream);

    // Continuous collision detection for the line search.
    Shader<View<VertexProperty>> vertex_property_pass_kernel;
    Shader<View<float3>, View<float3>, float> vf_ccd_query_kernel;
    Shader<View<float3>, View<float3>, float> ee_ccd_query_kernel;
    Shader<View<float>> fill_one_kernel;
    Shader<View<float>> fill_zero_kernel;
    Shader<View<uint>> fill_zero_uint_kernel;
    // Proximity queries.
    Shader<View<float3>, float, float> vf_dcd_query_kernel;
    Shader<View<float3>, float, float> ee_dcd_query_kernel;
    // Contact energy, friction and assembly.
    Shader<View<float3>, View<float3>, View<float>, View<float>, View<float>, float, uint> contact_energy_kernel;
    Shader<View<float3>, View<float3>, View<float>, View<float>, View<float>, float, float, bool> friction_update_kernel;
    Shader<View<uint>, uint> count_dof_partners_kernel;
    Shader<> dof_partner_offsets_kernel;
    Shader<> triplet_assembly_step0_kernel;
    Shader<View<uint>, uint> contact_dof_pair_entries_kernel;
    Shader<View<uint2>, View<uint>, uint, uint> triplet_assembly_step1_kernel;
    Shader<> triplet_assembly_step2_kernel;
    Shader<uint, uint, uint> triplet_assembly_step3_kernel;
    Shader<uint> triplet_assembly_step4_kernel;
    Shader<View<float3>, uint, uint> contact_gradient_scatter_kernel;
    Shader<View<MatrixTriplet3x3>> triplet_assembly_step5_kernel;
    Shader<View<float3>, View<float>, View<float>, View<uint>, View<float3>, uint, View<float3>, View<float3x3>>
        contact_hessian_scatter_kernel;
    Shader<View<float3>, View<float3>> contact_block_product_kernel;
    Shader<View<float3>, View<float3>> host_assembly_upload_kernel;
    Shader<View<uint>> reset_collision_counts_kernel;
    Shader<View<uint>> save_collision_counts_kernel;
};

}  // namespace tolv
