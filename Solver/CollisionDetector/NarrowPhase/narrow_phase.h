#pragma once
// The narrow-phase module: continuous collision detection for the line search,
// distance-based contact pairs, friction, contact energy and the contact blocks of
// the Hessian. It owns the kernels; the buffers live in the collision records.
#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/CollisionDetector/NarrowPhase/friction_anchor_store.h"
#include "Solver/CollisionDetector/NarrowPhase/queries.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/Utils/async_compiler.h"
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuvra/runtime.h"

namespace tolv {

// Arguments of one chunk of a CCD query kernel (one thread per candidate pair).
struct CcdQueryArgs {
    nuvra::compute::BufferView<uint> candidates;  // two words per pair
    nuvra::compute::BufferView<float> toi;        // lowered by atomic minimum
    CcdQueryInputs in;
    nuvra::compute::BufferView<VertexToDofMap> vert_to_dof;
    nuvra::compute::BufferView<uint> fixups;  // kNumQueryFixupWords words (counters, named pairs)
    // Pairs swept in the float band: word 0 counts them, then kBandPairWords words each.
    nuvra::compute::BufferView<uint> band;
    bool use_global_ccd = true;
    uint offset = 0;
};

// Arguments of one chunk of a proximity query kernel (one thread per candidate pair).
struct ProximityQueryArgs {
    nuvra::compute::BufferView<uint> broad_phase_count;  // word 2 VF, word 3 EE candidates
    nuvra::compute::BufferView<uint> candidates;         // two words per pair
    nuvra::compute::BufferView<uint> narrow_phase_count;  // word 0: pair counter
    nuvra::compute::BufferView<CollisionPair::CollisionPairTemplate> pairs;
    nuvra::compute::BufferView<uint2> pair_ids;
    ProximityInputs in;
    nuvra::compute::BufferView<uint> fixups;
    uint capacity = 0;
    uint offset = 0;
};

// Arguments of one chunk of a straight-motion kernel (one thread per candidate pair).
struct MotionCrossingArgs {
    nuvra::compute::BufferView<uint> candidates;  // two words per pair
    nuvra::compute::BufferView<float3> start, end;
    nuvra::compute::BufferView<uint3> faces;
    nuvra::compute::BufferView<uint2> edges;
    nuvra::compute::BufferView<VertexProperty> vert_property;
    nuvra::compute::BufferView<uint> words;  // count, then the first pair's two vertices
    // Per vertex, the size of its body; with body_fraction > 0 a pair counts only when its
    // relative motion exceeds body_fraction times the smaller size of its two bodies.
    nuvra::compute::BufferView<float> body_size;
    float body_fraction = 0.0f;
    uint offset = 0;
};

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
    // Every element of ccd_toi back to 1 (no bound).
    void reset_toi(nuvra::compute::Stream &stream);
    // Waits for the stream, then refuses a global step bound (element 0 of the host copy
    // of ccd_toi, as last downloaded) below 1e-6 or not a number.
    void check_small_toi(nuvra::compute::Stream &stream);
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
    // Grows the contact pair list (and its index list) to twice `pairs` records when it
    // holds fewer than `pairs`, keeping its first `keep` records.
    void grow_pair_list(nuvra::compute::Device &device, nuvra::compute::Stream &stream, uint64_t pairs, uint keep);
    // Sets counter word 0 (the pair count) and its host copy to `count`; waits.
    void set_pair_count(nuvra::compute::Stream &stream, uint count);
    // Zero the contact and friction energy accumulators.
    void reset_contact_energy(nuvra::compute::Stream &stream);
    // Download the accumulators and wait; returns (contact energy, friction energy).
    std::pair<float, float> download_contact_energy(nuvra::compute::Stream &stream);

    // Calls chunk(count, offset) for consecutive chunks of at most kMaxDispatchChunk of
    // the n indices; no call for n = 0.
    static void dispatch_in_chunks(uint64_t n, const std::function<void(uint, uint)> &chunk);
    // Uploads the first (host word 0) records of the host pair list.
    void upload_narrow_phase_list(nuvra::compute::Stream &stream);

    // ---- Continuous collision queries of the line search ------------------------------
    // Builds the vertex-flag pass, the two CCD query kernels, the three fill kernels and
    // the fix-up counters.
    void compile_ccd_query(AsyncCompiler &compiler);
    // For every counted vertex-face (edge-edge) candidate: the step bound of the pair from
    // start to end positions lowers ccd_toi (entry 0 with use_global_ccd, else the
    // entries of the DOFs involved) and marks the candidate's words with bit 29. Results
    // the continuous test cannot vouch for give a conservative bound and are counted.
    void vf_ccd_query(nuvra::compute::Stream &stream, View<float3> start, View<float3> end, View<uint3> faces,
                      View<VertexProperty> vert_property, View<VertexToDofMap> vert_to_dof, View<float> d_hat,
                      View<float> thickness);
    void ee_ccd_query(nuvra::compute::Stream &stream, View<float3> start, View<float3> end, View<uint2> edges,
                      View<VertexProperty> vert_property, View<VertexToDofMap> vert_to_dof, View<float> d_hat,
                      View<float> thickness);
    // Every vertex against every face (every edge of one list against every edge of the
    // other) on the host, one thickness a + b for all; logs each restricting pair and
    // lowers host ccd_toi[0] to the smallest bound. Products beyond 2^31 - 1 combinations
    // are an input error.
    float &host_report_vf_ccd(nuvra::compute::Stream &stream, const std::vector<float3> &vert_start,
                              const std::vector<float3> &vert_end, const std::vector<float3> &face_start,
                              const std::vector<float3> &face_end, const std::vector<uint3> &faces,
                              float thickness_a, float thickness_b);
    float &host_report_ee_ccd(nuvra::compute::Stream &stream, const std::vector<float3> &start_a,
                              const std::vector<float3> &start_b, const std::vector<float3> &end_a,
                              const std::vector<float3> &end_b, const std::vector<uint2> &edges_a,
                              const std::vector<uint2> &edges_b, float thickness_a, float thickness_b);

    // ---- Straight motion between committed frames ------------------------------------------
    void compile_motion_crossing(AsyncCompiler &compiler);
    // The counted vertex-face and edge-edge candidates whose straight motion start -> end
    // passes the other side (straight_motion_keeps_apart): their count and the
    // representative vertices of one of them. With body_fraction > 0 only those whose
    // motion is long against their bodies (inertial_path_passes, body_size per vertex).
    // Waits for the stream.
    std::array<uint, 3> count_motion_crossings(nuvra::compute::Stream &stream, View<float3> start, View<float3> end,
                                               View<uint3> faces, View<uint2> edges,
                                               View<VertexProperty> vert_property, View<float> body_size,
                                               float body_fraction);
    nuvra::compute::Buffer<uint> motion_crossing_words;
    Shader<MotionCrossingArgs> vf_motion_crossing_kernel;
    Shader<MotionCrossingArgs> ee_motion_crossing_kernel;

    // ---- Proximity queries ----------------------------------------------------------------
    void compile_dcd_query_repulsion(AsyncCompiler &compiler);
    // Contact pairs of the counted vertex-face (edge-edge) candidates closer than their
    // thickness plus activation distance, appended behind word 0 of the narrow-phase
    // counter (only slots below the list's capacity are written; every pair is counted).
    // x_step_start (the positions at the step start) decides the barrier's thickness of a pair
    // that started inside its own (pair_barrier_gap).
    void vf_dcd_query_repulsion(nuvra::compute::Stream &stream, View<float3> x, View<float3> x_step_start,
                                View<float> vert_area, View<float> face_area, View<uint3> faces,
                                View<VertexProperty> vert_property, View<float> d_hat, View<float> thickness,
                                float kappa);
    void ee_dcd_query_repulsion(nuvra::compute::Stream &stream, View<float3> x, View<float3> x_step_start,
                                View<float> edge_area, View<uint2> edges, View<VertexProperty> vert_property,
                                View<float> d_hat, View<float> thickness, float kappa);

    // ---- Query fix-up counters (QueryFixup words) -------------------------------------------
    // Zeroes the counters of the proximity pass (gap clamps, non-finite stiffness), or of
    // the CCD pass (invalid, pass-limit and inside-thickness results, with their named pairs).
    void reset_proximity_fixups(nuvra::compute::Stream &stream);
    void reset_ccd_fixups(nuvra::compute::Stream &stream);
    // Downloads the counters and waits; returns the host copy.
    const std::array<uint, kNumQueryFixupWords> &download_query_fixups(nuvra::compute::Stream &stream);
    nuvra::compute::Buffer<uint> query_fixups;
    std::array<uint, kNumQueryFixupWords> host_query_fixups{};
    // The pairs the last CCD pass swept in the float band (band_step_keeps_side checks the
    // step applied for them): downloads them into host_band_pairs and returns it, one
    // record per pair. The pass must have fitted them (band_pairs_fit).
    std::vector<BandPairRecord> &download_band_pairs(nuvra::compute::Stream &stream);
    // Whether the last CCD pass fitted its band pairs into the list (waits for the count);
    // else grow_band_pairs makes room for them and the pass runs again.
    bool band_pairs_fit(nuvra::compute::Stream &stream);
    void grow_band_pairs(nuvra::compute::Device &device);
    uint host_band_pair_count = 0;
    nuvra::compute::Buffer<uint> band_pairs;
    std::vector<BandPairRecord> host_band_pairs;

    // Continuous collision detection for the line search.
    Shader<View<VertexProperty>> vertex_property_pass_kernel;
    Shader<CcdQueryArgs> vf_ccd_query_kernel;
    Shader<CcdQueryArgs> ee_ccd_query_kernel;
    Shader<View<float>> fill_one_kernel;
    Shader<View<float>> fill_zero_kernel;
    Shader<View<uint>> fill_zero_uint_kernel;
    // Proximity queries.
    Shader<ProximityQueryArgs> vf_dcd_query_kernel;
    Shader<ProximityQueryArgs> ee_dcd_query_kernel;
    Shader<View<uint>> reset_collision_counts_kernel;
    Shader<View<uint>> save_collision_counts_kernel;

    // ==== Contact pairs, friction, contact energy and contact assembly ====================
    // The stages that consume the contact pair records of narrow_phase_list: DOF-pair
    // entries, the lagged friction update, the contact energy, the contact block list and
    // the scatter into the Newton system on the device, and the deterministic assembly on
    // the host.

    // The six buffers of the contact Hessian blocks, in argument order.
    struct ContactTripletData {
        View<uint> sa_triplet_info;                          // per request: pair (bits 0-29), side code (30-31)
        View<MatrixTriplet3x3> sa_cgA_contact_offdiag_triplet;  // the contact block list
        View<uint2> sa_cgA_contact_offdiag_triplet_indices;     // per request: row word, column word
        View<uint2> sa_cgA_contact_offdiag_triplet_indices2;    // first-pass list of merged keys
        View<uint> sa_cgA_contact_offdiag_triplet_property;     // per request: working word, then block index
        View<uint> sa_cgA_contact_offdiag_triplet_property2;    // per first-pass entry: working word
    };
    ContactTripletData bind_contact_triplet_data() const;

    // Builds every kernel of this section; called from compile.
    void compile_contact_kernels(AsyncCompiler &compiler);

    // Per-DOF counts of DOF-pair entries, their offsets and the total in counter word 4.
    // vert_to_body: per vertex its affine body (0xffffffff for a soft vertex);
    // first_affine_dof: the soft DOF count.
    void device_prepare_contact_pairs(nuvra::compute::Stream &stream, const nuvra::compute::Buffer<uint> &vert_to_body,
                                      uint first_affine_dof);
    // One entry per ordered pair of distinct DOF entries of every pair, grouped by the
    // first DOF; waits for the stream.
    void device_build_contact_triplet_info(nuvra::compute::Stream &stream,
                                           const nuvra::compute::Buffer<uint> &vert_to_body, uint first_affine_dof);
    // Lagged friction update of the first iteration's pairs (run in every Newton iteration).
    // step_start_velocity: per vertex, the velocity at the start of the step; the first
    // iteration stores each pair's slip over the last step from it (see contact_pair_math.h).
    void device_evaluate_contact(nuvra::compute::Stream &stream, const nuvra::compute::Buffer<float3> &x,
                                 const nuvra::compute::Buffer<float3> &x_step_start,
                                 const nuvra::compute::Buffer<float> &friction_mu,
                                 const nuvra::compute::Buffer<float> &d_hat,
                                 const nuvra::compute::Buffer<float> &thickness,
                                 const nuvra::compute::Buffer<float3> &step_start_velocity);
    // Contact and friction energy of the pairs at x into contact_energy words 0 and 1;
    // word 2 counts the barrier pairs inside their thickness. Does not clear. The last
    // `left_out` pairs of the list (untangling responses, whose terms the line search
    // models itself) are not evaluated.
    void device_compute_contact_energy(nuvra::compute::Stream &stream, const nuvra::compute::Buffer<float3> &x,
                                       const nuvra::compute::Buffer<float3> &x_step_start,
                                       const nuvra::compute::Buffer<float> &d_hat,
                                       const nuvra::compute::Buffer<float> &thickness,
                                       const nuvra::compute::Buffer<float> &friction_mu, float stiffness,
                                       uint left_out = 0);
    // The same for the n pairs of the list from index first on.
    void device_compute_contact_energy_range(nuvra::compute::Stream &stream, uint first, uint n,
                                             const nuvra::compute::Buffer<float3> &x,
                                             const nuvra::compute::Buffer<float3> &x_step_start,
                                             const nuvra::compute::Buffer<float> &d_hat,
                                             const nuvra::compute::Buffer<float> &thickness, float stiffness);
    // out += off-diagonal parts of every pair's per-vertex blocks applied to in (per
    // vertex); the host twin walks the host pair list serially.
    void device_perPair_hessian_product(nuvra::compute::Stream &stream, View<float3> in, View<float3> out);
    void host_perPair_hessian_product(const std::vector<float3> &in, std::vector<float3> &out) const;

    // Lays out the contact block list: merges equal (row, column) requests, places the
    // blocks row by row and sets counter word 5 to their number.
    void device_collect_contact_triplets(nuvra::compute::Stream &stream);
    // Maps every request to its block, writes the headers, pads the list to a multiple
    // of 256 and scatters the off-diagonal blocks. rest: body-frame rest positions.
    void device_assemble_contact_triplet(nuvra::compute::Stream &stream, const nuvra::compute::Buffer<float3> &rest,
                                         uint soft_dofs);
    // Adds every request's block s H into its block of the list (after either layout).
    void device_scatter_contact_offdiag_blocks(nuvra::compute::Stream &stream, const nuvra::compute::Buffer<float3> &rest,
                                               uint soft_dofs);
    // Friction update, then every pair's gradient (subtracted) and diagonal blocks.
    void device_evaluate_and_assemble_contact(
        nuvra::compute::Stream &stream, const nuvra::compute::Buffer<float3> &x,
        const nuvra::compute::Buffer<float3> &x_step_start, const nuvra::compute::Buffer<float> &friction_mu,
        const nuvra::compute::Buffer<float> &d_hat, const nuvra::compute::Buffer<float> &thickness,
        const nuvra::compute::Buffer<float3> &step_start_velocity, const nuvra::compute::Buffer<uint> &vert_to_body,
        const nuvra::compute::Buffer<float3> &rest, uint soft_dofs, const nuvra::compute::Buffer<float3> &gradient,
        const nuvra::compute::Buffer<float3x3> &diagonal);
    // The block list of the device (word 5 rounded up to 256 records) into the host copy.
    void download_contact_triplets(nuvra::compute::Stream &stream);
    // The first word-0 pair records and index pairs into the host copies; waits.
    void download_narrow_phase_list(nuvra::compute::Stream &stream);
    // Largest vertex move dx of the pairs of the host list, its first word-0 records
    // (contact_pair_step_move).
    float host_max_contact_move(const std::vector<float3> &dx) const;
    // Host assembly in canonical pair order, on the calling thread: gradients and
    // diagonal blocks, then the off-diagonal blocks (host list, word 5, device mirror).
    void host_perPair_evaluate_gradient_hessian(const std::vector<uint> &vert_to_body, const std::vector<float3> &rest,
                                                uint soft_dofs, std::vector<float3> &gradient,
                                                std::vector<float3x3> &diagonal) const;
    void consistent_solve(nuvra::compute::Stream &stream, const std::vector<uint> &vert_to_body,
                          const std::vector<float3> &rest, uint soft_dofs);
    // The off-diagonal assembly of consistent_solve; with block_segments the list is
    // sorted on the task scheduler and its flag words mark 256-record block segments (as
    // the device layout does), so the host product may walk it in parallel blocks.
    void host_assemble_contact_offdiag(nuvra::compute::Stream &stream, const std::vector<uint> &vert_to_body,
                                       const std::vector<float3> &rest, uint soft_dofs, bool block_segments);
    // Puts the pairs from `first` to counter word 0 (host copy) of the device pair list,
    // and their index pairs, into canonical pair order; waits. The proximity queries
    // append through an atomic counter, so their order varies from run to run.
    void order_pair_list(nuvra::compute::Stream &stream, uint first);
    // Host alternative of the device layout: one global sort of the request keys on the
    // task scheduler, then the one-pass device mapping of the requests to their blocks.
    void host_assemble_contact_triplet(nuvra::compute::Stream &stream);

    // Kernels of this section.
    Shader<CollisionDataGroup, View<float3>, View<float3>, View<float>, View<float>, float, uint, uint, View<float4>,
           View<float4>, uint>
        contact_energy_kernel;
    Shader<CollisionDataGroup, View<float4>, uint> contact_energy_sum_kernel;
    // Per-block partials of the contact energy kernel (grown to the largest dispatch).
    nuvra::compute::Buffer<float4> contact_energy_partials;
    Shader<CollisionDataGroup, View<float3>, View<float3>, View<float>, View<float3>, View<float4>, float, bool>
        friction_update_kernel;

    // ---- Friction anchors (friction_anchors.cpp) ----
    // A contact pair that sticks carries its tangential displacement from the end of one step
    // into the next (friction_kernel.h). Pairs are known by their four index words (type bits
    // included), so a pair found again in the next step takes its carry back, on either path
    // and in any list order. Committed and step anchors are kept apart (FrictionAnchorStore).
    struct FrictionAnchorKeyHash {
        size_t operator()(const std::array<uint, 4> &k) const;
    };
    // Per pair: the carried displacement and the friction weight it was built with.
    using FrictionAnchors = std::unordered_map<std::array<uint, 4>, float4, FrictionAnchorKeyHash>;
    // The step starts from the committed carries (each try of a frame).
    void restore_friction_anchors() { anchors.restore(); }
    // The frame is committed with the carries its last step left.
    void commit_friction_anchors() { anchors.commit(); }
    // Positions were set from outside: no contact carries anything.
    void clear_friction_anchors() { anchors.clear(); }
    // The positions of vertices [begin, end) were set from outside: the pairs with one of
    // them carry nothing.
    void clear_friction_anchors_of_vertices(uint begin, uint end);
    // At the end of a step, from its end and start positions (per vertex): the carries of the
    // pairs that stick, for the next step. Waits for the stream.
    void end_step_friction_anchors(nuvra::compute::Stream &stream, const std::vector<float3> &x_end,
                                   const std::vector<float3> &x_start);
    const FrictionAnchors &friction_anchors() const { return anchors.step; }
    // Per friction pair of the current step: carry (x y z); its weight before the first
    // iteration, the pair's last slip from it on (w).
    nuvra::compute::Buffer<float4> friction_carry;
    Shader<CollisionDataGroup, View<uint>, uint> count_dof_partners_kernel;
    Shader<CollisionDataGroup> dof_partner_offsets_kernel;
    Shader<CollisionDataGroup, ContactTripletData, View<uint>, uint> contact_dof_pair_entries_kernel;
    Shader<View<MatrixTriplet3x3>> fill_empty_contact_triplets;
    Shader<CollisionDataGroup, View<uint2>, View<uint>, uint, uint> sort_contact_triplet_keys;
    Shader<CollisionDataGroup> scan_contact_row_offsets;
    Shader<CollisionDataGroup, ContactTripletData, uint, uint, uint> compact_contact_triplet_keys;
    Shader<CollisionDataGroup, ContactTripletData, uint> map_contact_triplet_requests;
    Shader<CollisionDataGroup, ContactTripletData> map_sorted_contact_triplet_requests;
    Shader<CollisionDataGroup, View<uint>, View<float3>, uint, View<float3>, View<float3x3>>
        scatter_contact_gradient_diagonal;
    Shader<CollisionDataGroup, ContactTripletData, View<float3>, uint, uint> scatter_contact_offdiag_blocks;
    Shader<CollisionDataGroup, View<float3>, View<float3>> contact_block_product_kernel;

private:
    void compile_contact_triplet_assembly(const nuvra::compute::Device &device);
    // The first iteration's f friction pairs take their carries from the step's anchors.
    void load_friction_carry(nuvra::compute::Stream &stream, uint f);
    void ensure_friction_carry(size_t n);
    FrictionAnchorStore<FrictionAnchors> anchors;
    std::vector<float4> host_friction_carry;
    std::vector<uint8_t> host_friction_anchored;
};

}  // namespace tolv
