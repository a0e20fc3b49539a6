// Contact pairs after detection: DOF-pair entries of every pair, the lagged friction
// update, the contact and friction energy, and the per-pair block product.
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_pair_math.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_common.h"
#include "Solver/Utils/reduce_helper.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using namespace contact_detail;

// The DOF entry words of a pair and its side counts, from the bodies of its vertices 0 and 2.
struct PairDofEntries {
    // The first count_a words belong to the side of vertex 0, and the next count_b to the side of
    // vertex 2. Readers stop at count_a + count_b.
    std::array<uint, 8> words;
    uint count_a = 0, count_b = 0;
};
// Used for both counting and writing the entries. The two passes must agree on the number of words
// per pair, or the segments sized by the first would not fit what the second writes.
inline PairDofEntries pair_dof_entries(const Pair &pair, View<uint> vert_to_body, uint first_affine_dof) {
    PairDofEntries e;
    // Words that the call below does not write keep this filler instead of an undefined value.
    for (uint &w : e.words) w = 0x7FFFFFFFu;
    const uint4 v = contact_pair_vertices(pair);
    // One vertex per side is enough to find the body: vertex 0 stands for the first side and
    // vertex 2 for the second.
    collision_pair_triplet_slots(pair, e.words, e.count_a, e.count_b, uint2(vert_to_body[v[0]], vert_to_body[v[2]]),
                                 first_affine_dof);
    return e;
}

void add_float3(float3 &target, const float3 &v) {
    // Several pairs can share a vertex, so each component is added atomically. The three additions
    // are separate, so the vector is only complete once the whole dispatch has finished.
    for (int c = 0; c < 3; ++c) nuvra::compute::atomic_fetch_add(target[c], v[c]);
}

// r_a = sum over i != a of (w_a w_i) K x_i, K = k2 n n^T + H_f: the off-diagonal vertex
// blocks of the pair applied to a per-vertex vector.
template <typename Add>
void pair_block_product(const Pair &pair, const float3 *in_at_slots, Add &&add) {
    // The normal is in the first three entries of vec1, and the contact stiffness k2 is vec2[1]. K
    // is the same for all blocks of the pair, so it is built once and only the weights differ.
    const float3 n(pair.vec1[0], pair.vec1[1], pair.vec1[2]);
    const float3x3 K = outer_product(n, n) * pair.vec2[1] + contact_pair_friction(pair).hessian;
    const float4 w = collision_pair_weights(pair);
    // Summing the weighted inputs first needs one matrix product per vertex instead of three. For
    // a = 0, s = w1 x1 + w2 x2 + w3 x3 and the result is w0 K s. The term i = a is left out
    // because it belongs to the diagonal block.
    for (uint a = 0; a < 4; ++a) {
        float3 s(0.0f);
        for (uint i = 0; i < 4; ++i)
            if (i != a) s += in_at_slots[i] * w[i];
        add(a, (K * s) * w[a]);
    }
}

}  // namespace

// The views are listed in the field order of ContactTripletData, so a change there has to be
// repeated here. They are taken from the current buffers at each call.
NarrowPhasesDetector::ContactTripletData NarrowPhasesDetector::bind_contact_triplet_data() const {
    const CollisionData<Buffer> &c = *collision_data;
    return {c.sa_triplet_info.view(),
            c.sa_cgA_contact_offdiag_triplet.view(),
            c.sa_cgA_contact_offdiag_triplet_indices.view(),
            c.sa_cgA_contact_offdiag_triplet_indices2.view(),
            c.sa_cgA_contact_offdiag_triplet_property.view(),
            c.sa_cgA_contact_offdiag_triplet_property2.view()};
}

void NarrowPhasesDetector::compile_contact_kernels(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;

    // Lagged friction: one thread per first-iteration pair. carry: per pair, the displacement
    // it carries into the step (x y z) and the friction weight it was built with (w); the first
    // iteration keeps its tangential part for the step and puts the length of the pair's
    // tangential slip over the last step in w.
    friction_update_kernel = device.compile([](uint p, CollisionDataGroup c, View<float3> x, View<float3> x0,
                                               View<float> mu, View<float3> v0, View<float4> carry, float h,
                                               bool first_iteration) {
        // The kernel updates a local copy and writes it back whole. Each thread owns one pair, so
        // this needs no atomics.
        Pair pair = c.narrow_phase_list[p];
        const float4 k = carry[p];
        // A local variable, because the update may change the displacement; it reaches the carry
        // buffer only in the first iteration.
        float3 d(k[0], k[1], k[2]);
        const float slip = contact_pair_friction_update(
            pair, [&](uint v) { return x[v]; }, [&](uint v) { return x0[v]; }, [&](uint v) { return mu[v]; },
            [&](uint v) { return v0[v]; }, h, first_iteration, d, k[3]);
        c.narrow_phase_list[p] = pair;
        // Later iterations of the step must see the displacement fixed here, so they leave the
        // carry alone. From then on the k[3] handed to the update is this slip and no longer the
        // friction weight.
        if (first_iteration) carry[p] = float4(d, slip);
    });

    // Contact and friction energy: per-lane pair energies summed over the block into the
    // block's partial (contact, friction, barrier pairs inside their thickness); the
    // partials are added in block order afterwards, so the sums do not depend on the
    // order in which blocks run.
    contact_energy_kernel = device.compile_block([](Block &b, CollisionDataGroup c, View<float3> x, View<float3> x0,
                                                    View<float> d_hat, View<float> thickness, float stiffness,
                                                    uint energy_type, uint first, View<float4> partials,
                                                    View<float4> carry, uint carried) {
        // Zeroed at the start so that lanes without a pair in a partly filled last block add
        // nothing to the sums.
        LaneArray<float2> e{};
        LaneArray<float> clamped{};
        b.lanes([&](uint r) {
            // Thread ids start at 0 for each range: with first = 100, thread 5 evaluates pair 105.
            const uint p = first + b.thread_id(r);
            float3 k(0.0f);
            // Pairs from index carried onwards have no loaded carry and are evaluated with a zero
            // displacement.
            if (p < carried) k = float3(carry[p][0], carry[p][1], carry[p][2]);
            const ContactPairEnergy pe = contact_pair_energy(
                c.narrow_phase_list[p], [&](uint v) { return x[v]; }, [&](uint v) { return x0[v]; },
                [&](uint v) { return d_hat[v]; }, [&](uint v) { return thickness[v]; }, stiffness, energy_type, k);
            e[r] = float2(pe.contact, pe.friction);
            // Counted as a float so that the number can travel in the same float4 partial as the
            // two energies.
            clamped[r] = pe.gap_clamped ? 1.0f : 0.0f;
        });
        const LaneArray<float2> sum = block_reduce_float2(b, e, WarpSum{});
        const LaneArray<float> clamped_sum = block_reduce_float(b, clamped, WarpSum{});
        b.lanes([&](uint r) {
            // A single lane stores the reduced values, which gives exactly one write per block.
            if (r == 0) partials[b.block_id()] = float4(sum[0][0], sum[0][1], clamped_sum[0], 0.0f);
        });
    });
    // Runs as one thread, so the plain additions are in a fixed order. It adds to contact_energy
    // without clearing it, so the energies of several pair ranges accumulate until something
    // resets them.
    contact_energy_sum_kernel = device.compile([](uint, CollisionDataGroup c, View<float4> partials, uint blocks) {
        for (uint k = 0; k < blocks; ++k) {
            c.contact_energy[0] += partials[k][0];
            c.contact_energy[1] += partials[k][1];
            c.contact_energy[2] += partials[k][2];
        }
    });

    // Partner counting: every DOF entry of a pair gains n_p - 1 partners.
    count_dof_partners_kernel = device.compile([](uint p, CollisionDataGroup c, View<uint> vert_to_body, uint first_affine) {
        // A pair with 1 entry on one side and 4 on the other has n = 5. Each of its 5 DOFs gains 4
        // partners, which makes 20 entries for the pair. The mask strips the upper four bits,
        // leaving the DOF index.
        const PairDofEntries e = pair_dof_entries(c.narrow_phase_list[p], vert_to_body, first_affine);
        const uint n = e.count_a + e.count_b;
        for (uint i = 0; i < n; ++i)
            nuvra::compute::atomic_fetch_add(c.dof_contact_count[e.words[i] & 0x0FFFFFFFu], n - 1u);
    });

    // Per-DOF offsets: block-wide exclusive scan, one atomic per block on word 4.
    dof_partner_offsets_kernel = device.compile_block([](Block &b, CollisionDataGroup c) {
        // Within a block, counts of 4, 0 and 2 give the offsets s, s + 4 and s + 4, where s is the
        // start the block draws from word 4. Word 4 must be zero beforehand and ends up as the
        // total number of entries.
        block_offsets_from_counts(b, c.dof_contact_count, c.dof_contact_offset, c.narrow_phase_collision_count[4]);
    });

    // DOF-pair entries: each DOF entry of a pair writes its n_p - 1 partners contiguously
    // into its DOF's segment.
    contact_dof_pair_entries_kernel = device.compile([](uint p, CollisionDataGroup c, ContactTripletData t,
                                                        View<uint> vert_to_body, uint first_affine) {
        const Pair pair = c.narrow_phase_list[p];
        const uint4 v = contact_pair_vertices(pair);
        // Vertices 0 and 2 represent the two sides, so a pair that names one vertex for both has
        // no two sides to couple.
        nuvra::compute::device_assert(v[0] != v[2], "Invalid contact pair detect from narrow phase!");
        const PairDofEntries e = pair_dof_entries(pair, vert_to_body, first_affine);
        const uint n = e.count_a + e.count_b;
        for (uint i = 0; i < n; ++i) {
            const uint d = e.words[i] & 0x0FFFFFFFu;
            // The counts, cleared before this dispatch, now serve as fill cursors. The atomic add
            // returns the old value and so reserves n - 1 slots: with offset 10 and two pairs of n
            // = 3, one gets 10 and 11, the other 12 and 13. Which pair comes first depends on
            // thread order.
            const uint start = c.dof_contact_offset[d] + nuvra::compute::atomic_fetch_add(c.dof_contact_count[d], n - 1u);
            uint k = 0;
            for (uint j = 0; j < n; ++j) {
                if (j == i) continue;
                // Bit 1 is the side of the row entry i, bit 0 the side of the partner j. A row on
                // the second side with a partner on the first gives 2.
                const uint side = 2u * (i >= e.count_a ? 1u : 0u) + (j >= e.count_a ? 1u : 0u);
                // The full words are stored here; only the index into the offsets and counts is
                // masked.
                t.sa_cgA_contact_offdiag_triplet_indices[start + k] = uint2(e.words[i], e.words[j]);
                // The side takes the top two bits, so the pair index must stay below 1073741824.
                // Pair 5 with side 2 becomes 0x80000005.
                t.sa_triplet_info[start + k] = p | (side << 30);
                ++k;
            }
        }
    });

    // Off-diagonal vertex blocks of every pair applied to a per-vertex vector.
    contact_block_product_kernel = device.compile([](uint p, CollisionDataGroup c, View<float3> in, View<float3> out) {
        const Pair pair = c.narrow_phase_list[p];
        const uint4 v = contact_pair_vertices(pair);
        float3 xs[4];
        // Vertex values are gathered into pair order first, so that the product works on slots 0
        // to 3 and needs no vertex indices.
        for (uint k = 0; k < 4; ++k) xs[k] = in[v[k]];
        // Results are added to what out already holds, atomically because neighbouring pairs write
        // to the same vertices.
        pair_block_product(pair, xs, [&](uint a, const float3 &r) { add_float3(out[v[a]], r); });
    });

    compile_contact_triplet_assembly(device);
}

// ---- Pair preparation -----------------------------------------------------------------------

void NarrowPhasesDetector::device_prepare_contact_pairs(Stream &stream, const Buffer<uint> &vert_to_body,
                                                        uint first_affine_dof) {
    CollisionData<Buffer> &c = *collision_data;
    // The host copy of the pair count sets the dispatch size, so it has to be read back from
    // detection before this call.
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    const CollisionDataGroup group = bind_collision_data_expr(c);
    if (n > 0) {
        // The scan keeps its running total in word 4, hence at least five words.
        if (c.narrow_phase_collision_count.size() < 5)
            nuvra::log_fatal("narrow_phase_collision_count holds {} words, 5 needed", c.narrow_phase_collision_count.size());
        if (n > c.narrow_phase_list.size())
            nuvra::log_fatal("Contact pair count {} exceeds the pair list of {}", n, c.narrow_phase_list.size());
        // The order matters: the total and the per-DOF counts are cleared, then the pairs are
        // counted, and only then can the scan below turn counts into offsets.
        stream << fill_zero_uint_kernel(c.narrow_phase_collision_count.view(4, 1)).dispatch(1)
               << fill_zero_uint_kernel(c.contact_dof_count0.view()).dispatch(uint(c.contact_dof_count0.size()))
               << count_dof_partners_kernel(group, vert_to_body.view(), first_affine_dof).dispatch(n);
    }
    stream << dof_partner_offsets_kernel(group).dispatch(uint(host_collision_data->contact_dof_count0.size()));
}

// Needs the offsets from device_prepare_contact_pairs and the entry total copied back to the host
// in between, since the capacity check relies on that host word.
void NarrowPhasesDetector::device_build_contact_triplet_info(Stream &stream, const Buffer<uint> &vert_to_body,
                                                             uint first_affine_dof) {
    CollisionData<Buffer> &c = *collision_data;
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    if (n == 0) return;
    const uint entries = host_word(host_collision_data->narrow_phase_collision_count, 4);
    // Tested before dispatch, because the kernel writes at offset plus cursor without a bounds
    // check of its own.
    if (entries > c.sa_cgA_contact_offdiag_triplet_indices.size() || entries > c.sa_triplet_info.size())
        nuvra::log_fatal("Contact DOF-pair entries {} exceed their buffers ({}, {})", entries,
                         c.sa_cgA_contact_offdiag_triplet_indices.size(), c.sa_triplet_info.size());
    // The counts are cleared a second time because the kernel reuses them as cursors. Leftover
    // values would shift the writes out of each DOF's segment. The offsets already hold what is
    // needed from the first use.
    stream << fill_zero_uint_kernel(c.contact_dof_count0.view()).dispatch(uint(c.contact_dof_count0.size()))
           << contact_dof_pair_entries_kernel(bind_collision_data_expr(c), bind_contact_triplet_data(), vert_to_body.view(),
                                              first_affine_dof)
                  .dispatch(n)
           << nuvra::compute::synchronize();
}

// ---- Friction update and energy -------------------------------------------------------------

void NarrowPhasesDetector::device_evaluate_contact(Stream &stream, const Buffer<float3> &x,
                                                   const Buffer<float3> &x_step_start, const Buffer<float> &friction_mu,
                                                   const Buffer<float> &, const Buffer<float> &,
                                                   const Buffer<float3> &step_start_velocity) {
    // Only the first f pairs of the list, those of the saved count, get a friction update; with
    // none saved there is nothing to do.
    const uint f = host_word(host_collision_data->narrow_phase_count_saved, 0);
    if (f == 0) return;
    if (f > collision_data->narrow_phase_list.size())
        nuvra::log_fatal("Friction pair count {} exceeds the pair list of {}", f, collision_data->narrow_phase_list.size());
    // The kernel looks up velocities by vertex index just like positions, so a shorter buffer
    // would be read past its end.
    if (step_start_velocity.size() < x.size())
        nuvra::log_fatal("Step-start velocities of {} vertices for {} positions", step_start_velocity.size(), x.size());
    const SceneParams &p = get_scene_params();
    const bool first = p.current_nonlinear_iter == 0;
    // The carry is loaded once per step and before the dispatch that reads it. Loading it again in
    // a later iteration would overwrite what the first one stored.
    if (first) load_friction_carry(stream, f);
    stream << friction_update_kernel(bind_collision_data_expr(*collision_data), x.view(), x_step_start.view(),
                                     friction_mu.view(), step_start_velocity.view(), friction_carry.view(),
                                     p.get_substep_dt(), first)
                  .dispatch(f);
}

void NarrowPhasesDetector::device_compute_contact_energy(Stream &stream, const Buffer<float3> &x,
                                                         const Buffer<float3> &x_step_start, const Buffer<float> &d_hat,
                                                         const Buffer<float> &thickness, const Buffer<float> &,
                                                         float stiffness, uint left_out) {
    const uint count = host_word(host_collision_data->narrow_phase_collision_count, 0);
    // The counts are unsigned, so a larger left_out would wrap the subtraction below into a huge
    // range.
    if (left_out > count) nuvra::log_fatal("{} response pairs behind a contact pair count of {}", left_out, count);
    // The excluded pairs are the last ones in the list: 120 pairs with 20 left out evaluate pairs
    // 0 to 99.
    device_compute_contact_energy_range(stream, 0, count - left_out, x, x_step_start, d_hat, thickness, stiffness);
}

void NarrowPhasesDetector::device_compute_contact_energy_range(Stream &stream, uint first, uint n,
                                                               const Buffer<float3> &x, const Buffer<float3> &x_step_start,
                                                               const Buffer<float> &d_hat, const Buffer<float> &thickness,
                                                               float stiffness) {
    if (n == 0) return;
    // Added in 64 bits so that a large first plus n cannot wrap and pass the check.
    if (uint64_t(first) + n > collision_data->narrow_phase_list.size())
        nuvra::log_fatal("Contact pairs {} to {} exceed the pair list of {}", first, uint64_t(first) + n,
                         collision_data->narrow_phase_list.size());
    const uint type = uint(get_scene_params().contact_energy_type);
    // Rounded up, so kBlockSize + 1 pairs need two partials, the second for a single pair.
    const uint blocks = (n + nuvra::compute::kBlockSize - 1) / nuvra::compute::kBlockSize;
    // Grows to twice the need, so a slowly rising pair count does not allocate at each call. The
    // old contents can be dropped because each evaluation writes its partials before summing them.
    if (contact_energy_partials.size() < blocks) {
        const nuvra::compute::Device device(collision_data->narrow_phase_list.device_impl());
        contact_energy_partials = device.create_buffer<float4>(2 * size_t(blocks));
    }
    const CollisionDataGroup group = bind_collision_data_expr(*collision_data);
    // The kernel binds the carry buffer even when no pair has friction, so it has to exist with at
    // least one entry.
    ensure_friction_carry(1);
    // Only carries loaded for the current friction list count (the buffer holds the previous
    // list's, or nothing written, until its first friction update).
    const uint carried = std::min({host_word(host_collision_data->narrow_phase_count_saved, 0),
                                   uint(host_friction_carry.size()), uint(friction_carry.size())});
    // Block ids start at 0 for each range, so ranges reuse the same partials. The sum therefore
    // follows its own evaluation directly, before another range can overwrite them.
    stream << contact_energy_kernel(group, x.view(), x_step_start.view(), d_hat.view(), thickness.view(), stiffness, type,
                                    first, contact_energy_partials.view(), friction_carry.view(), carried)
                  .dispatch(n)
           << contact_energy_sum_kernel(group, contact_energy_partials.view(), blocks).dispatch(1);
}

// ---- Per-pair block product -----------------------------------------------------------------

void NarrowPhasesDetector::device_perPair_hessian_product(Stream &stream, View<float3> in, View<float3> out) {
    // The product covers all contact pairs, and out is added to, not cleared; the caller decides
    // what it starts from.
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    if (n == 0) return;
    stream << contact_block_product_kernel(bind_collision_data_expr(*collision_data), in, out).dispatch(n);
}

// Serial host counterpart of the device product, using the same pair_block_product. in and out
// must be different vectors, otherwise the results of earlier pairs would feed into later ones.
void NarrowPhasesDetector::host_perPair_hessian_product(const std::vector<float3> &in, std::vector<float3> &out) const {
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    const std::vector<Pair> &pairs = host_collision_data->narrow_phase_list;
    if (pairs.size() < n) nuvra::log_fatal("host_perPair_hessian_product: pair list size {} < count {}", pairs.size(), n);
    for (uint p = 0; p < n; ++p) {
        const uint4 v = contact_pair_vertices(pairs[p]);
        float3 xs[4];
        for (uint k = 0; k < 4; ++k) {
            // An index is tested against both vectors before it is used. If it throws, out already
            // contains the contributions of the earlier pairs.
            if (v[k] >= in.size() || v[k] >= out.size())
                nuvra::log_error_and_throw("Contact pair {} names vertex {} beyond the {} vector entries", p, v[k],
                                           in.size());
            xs[k] = in[v[k]];
        }
        // Pairs are handled one after another here, so a plain addition replaces the atomic one.
        pair_block_product(pairs[p], xs, [&](uint a, const float3 &r) { out[v[a]] += r; });
    }
}

}  // namespace tolv
