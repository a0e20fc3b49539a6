// The contact part of the Newton system: the contact block list laid out on the device
// (block-local sorts, row offsets, request mapping), the device scatter of every pair's
// gradient, diagonal and off-diagonal blocks, the deterministic host assembly in
// canonical pair order, and the host layout of the block list by one global key sort.
//
// Row ordinals of the block list are kept in 31 bits (bit 31 marks a run head), so a
// row may hold any number of blocks the buffers can take.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <vector>

#include <tbb/parallel_sort.h>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_pair_math.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_common.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/reduce_helper.h"
#include "nuvra/atomic.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

using namespace contact_detail;

// The low 28 bits of a request word are the DOF index. The bits above them stay out of sort keys
// and block headers, yet reach contact_request_coefficient, which gets the whole word.
constexpr uint kDofMask = 0x0FFFFFFFu;
constexpr uint kHeadBit = 0x80000000u;
constexpr uint kOrdinalMask = 0x7FFFFFFFu;
// Largest sort dispatch. It is a multiple of 256, so capping a rounded-up size with it still ends
// on a whole block.
constexpr uint kChunk = 0xFFFF00u;

// Smallest multiple of 256 that is at least n: 1 and 256 give 256, 257 gives 512. Zero is split
// off because n - 1 would wrap around.
uint round_up_256(uint n) { return n == 0 ? 0u : ((n - 1u) & ~255u) + 256u; }

// Row in the high half, column in the low half, so ascending keys group by row and then by column.
// Row 2, column 5 gives 0x0000000200000005. Both words are masked, so a key stays below the
// all-ones padding key of sort_keys_block.
ulong request_key(const uint2 &words) { return (ulong(words[0] & kDofMask) << 32) | ulong(words[1] & kDofMask); }

// Padding record for the tail of the block list. An all-ones row and column cannot match a live
// block, whose indices are masked to 28 bits.
MatrixTriplet3x3 empty_triplet() {
    MatrixTriplet3x3 t = init_matrix_triplet();
    t.header[0] = 0xFFFFFFFFu;
    t.header[1] = 0xFFFFFFFFu;
    return t;
}

// Each component is added atomically on its own, not the vector as a unit. That is enough for sums
// read after the dispatch, but the order of additions, and so the last bits of the result, can
// differ between runs.
void atomic_sub_float3(float3 &target, const float3 &v) {
    for (int c = 0; c < 3; ++c) nuvra::compute::atomic_fetch_add(target[c], -v[c]);
}
void atomic_add_float3x3(float3x3 &target, const float3x3 &m) {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) nuvra::compute::atomic_fetch_add(target[c][r], m[c][r]);
}

// Block-local sort of request keys: run heads of equal keys take their row ordinal from
// the per-row counter; every request gets its run's ordinal, or-ed with the head bit.
void sort_keys_block(const Block &b, const CollisionDataGroup &c, View<uint2> indices, View<uint> property, uint count,
                     uint offset) {
    // The offset must be a multiple of the block size, so that each chunk continues the block
    // partition of the one before.
    const uint block_start = offset + b.block_id() * nuvra::compute::kBlockSize;
    LaneArray<ulong> keys{};
    LaneArray<ushort> payload{};
    b.lanes([&](uint r) {
        const uint i = block_start + r;
        // Lanes past the end get the largest key and sort behind every real request, so the valid
        // keys fill the first lanes of a partly filled block.
        keys[r] = i < count ? request_key(indices[i]) : ~ulong(0);
        payload[r] = ushort(r);
    });
    b.barrier();
    // The payload follows the keys through the sort and holds the lane each key came from, which
    // is needed to write the result back to the right request.
    LaneArray<ulong> sorted = keys;
    block_bitonic_sort(b, payload, sorted, true);
    LaneArray<uint> head{};
    b.lanes([&](uint r) {
        const bool valid = block_start + r < count;
        // The comparison does not look into the neighbouring block, so a key present in two blocks
        // gets a head, and a row ordinal, in each of them.
        head[r] = valid && (r == 0 || sorted[r] != sorted[r - 1]) ? 1u : 0u;
    });
    LaneArray<uint> total{};
    // Exclusive prefix sum of the heads. For sorted keys A A B the heads are 1 0 1 and the prefix
    // is 0 1 1, so the head lanes store their ordinals in slots 0 and 1.
    const LaneArray<uint> prefix = block_reduce_uint(b, head, total);
    std::array<uint, nuvra::compute::kBlockSize> ordinals{};
    b.lanes([&](uint r) {
        if (head[r]) {
            const uint row = uint(sorted[r] >> 32);
            // Blocks compete for the same row counter. The ordinals of a row are distinct and
            // without gaps, but which key gets which one depends on scheduling.
            ordinals[prefix[r]] = nuvra::compute::atomic_fetch_add(c.contact_row_count[row], 1u) & kOrdinalMask;
        }
    });
    b.barrier();
    b.lanes([&](uint r) {
        // Padding lanes belong to no request and must not write, since their position lies past
        // count.
        if (block_start + r >= count) return;
        // Adding the lane's own head turns the exclusive prefix into the index of its run: for A A
        // B this gives 0, 0, 1. Only the first lane of a run passes the head bit on to its
        // request.
        const uint run = prefix[r] + head[r] - 1u;
        property[block_start + payload[r]] = ordinals[run] | (head[r] ? kHeadBit : 0u);
    });
}


// Final mapping of request i whose key is `words` and whose row ordinal and head bit are
// in `ordinal_word`: its block index into the working word, and, for a head, the block's
// header at that index (the row's blocks occupy [offset, offset + count - 1]).
template <typename Group, typename Triplets>
void map_request_to_block(const Group &c, const Triplets &t, uint i, const uint2 &words, uint ordinal_word) {
    const uint row = words[0] & kDofMask;
    const uint row_offset = c.contact_row_offset[row];
    const uint p = row_offset + (ordinal_word & kOrdinalMask);
    t.sa_cgA_contact_offdiag_triplet_property[i] = p;
    // The header write also clears the matrix, so all mapping has to be finished before any value
    // is scattered into the list. Requests that share a head word write the same record, so their
    // order does not matter.
    if (ordinal_word & kHeadBit)
        t.sa_cgA_contact_offdiag_triplet[p] = make_matrix_triplet(
            row, words[1] & kDofMask,
            block_segmented_reduce_triplet(p, row_offset, row_offset + c.contact_row_count[row] - 1u), float3x3{});
}

// ---- Host DOF entries of a pair ----------------------------------------------------------

struct HostPairEntries {
    // Room for the largest entry count a pair may produce. The slot number 8k + l in
    // host_assemble_contact_offdiag relies on this limit.
    ContactDofEntry entries[8];
    uint count = 0;
};

// The pair's DOF entries from the host arrays; a vertex beyond them is an input error.
HostPairEntries host_pair_entries(const Pair &pair, const std::vector<uint> &vert_to_body,
                                  const std::vector<float3> &rest, uint soft_dofs, uint pair_index) {
    // Both lookups below index with these vertex ids unchecked, so the ids are tested against both
    // arrays first.
    const uint4 v = contact_pair_vertices(pair);
    for (uint k = 0; k < 4; ++k)
        if (v[k] >= vert_to_body.size() || v[k] >= rest.size())
            nuvra::log_error_and_throw("Contact pair {} names vertex {} beyond the {} vertices", pair_index, v[k],
                                       vert_to_body.size());
    HostPairEntries e;
    e.count = contact_pair_dof_entries(
        pair, [&](uint u) { return vert_to_body[u]; }, [&](uint u) { return rest[u]; }, soft_dofs, e.entries);
    return e;
}

// Canonical pair order: type, the four vertex ids, then the raw bytes. Records equal in
// all of them are interchangeable, so every correct sort gives the same sequence.
bool canonical_pair_less(const Pair &pa, const Pair &pb) {
    const uint ta = collision_pair_type(pa), tb = collision_pair_type(pb);
    if (ta != tb) return ta < tb;
    const uint4 va = contact_pair_vertices(pa), vb = contact_pair_vertices(pb);
    for (uint k = 0; k < 4; ++k)
        if (va[k] != vb[k]) return va[k] < vb[k];
    // Byte order is not numeric order for the float fields. It only has to be repeatable, which is
    // all the canonical order needs.
    return std::memcmp(&pa, &pb, sizeof(Pair)) < 0;
}

// Positions 0..n-1 in canonical pair order (equal records by position).
std::vector<uint> canonical_pair_order(const std::vector<Pair> &pairs, uint n) {
    std::vector<uint> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint a, uint b) {
        if (canonical_pair_less(pairs[a], pairs[b])) return true;
        if (canonical_pair_less(pairs[b], pairs[a])) return false;
        // The position breaks the last tie, which makes the order total and the outcome
        // independent of the sort algorithm.
        return a < b;
    });
    return order;
}

}  // namespace

// Builds the kernels that the layout and scatter methods below dispatch, so it has to run before
// any of them.
void NarrowPhasesDetector::compile_contact_triplet_assembly(const nuvra::compute::Device &device) {
    fill_empty_contact_triplets = device.compile([](uint i, View<MatrixTriplet3x3> t) { t[i] = empty_triplet(); });

    sort_contact_triplet_keys = device.compile_block(
        [](Block &b, CollisionDataGroup c, View<uint2> indices, View<uint> property, uint count, uint offset) {
            sort_keys_block(b, c, indices, property, count, offset);
        });

    // Row offsets from row counts; the block bases come from word 5.
    scan_contact_row_offsets = device.compile_block([](Block &b, CollisionDataGroup c) {
        block_offsets_from_counts(b, c.contact_row_count, c.contact_row_offset, c.narrow_phase_collision_count[5]);
    });

    // Gathers the run heads of the first sort into indices2, grouped by row, and replaces each
    // request's ordinal with the position of its run there. With a row offset of 40 and ordinal 3,
    // the request now holds 43, and the head also stores its key at 43.
    compact_contact_triplet_keys = device.compile(
        [](uint tid, CollisionDataGroup c, ContactTripletData t, uint requests, uint first_pass, uint offset) {
            const uint i = offset + tid;
            if (i >= requests) return;
            const uint2 words = t.sa_cgA_contact_offdiag_triplet_indices[i];
            // The old word is read before it is overwritten below, because its head bit still
            // decides whether the key is copied.
            const uint old = t.sa_cgA_contact_offdiag_triplet_property[i];
            const uint w = c.contact_row_offset[words[0] & kDofMask] + (old & kOrdinalMask);
            // first_pass is the number of runs the scan counted. A position at or beyond it would
            // write outside the compacted list, so the request is dropped after the assertion.
            if (w >= first_pass) {
                nuvra::compute::device_assert(false, "Invalid target triplet index");
                return;
            }
            t.sa_cgA_contact_offdiag_triplet_property[i] = w;
            if (old & kHeadBit) t.sa_cgA_contact_offdiag_triplet_indices2[w] = words;
        });

    // Follows two steps: request i to its compacted key a, then a to the ordinal the second sort
    // gave that key. The property entry of i is replaced by the final block index, so this may run
    // only once per layout.
    map_contact_triplet_requests = device.compile([](uint tid, CollisionDataGroup c, ContactTripletData t, uint offset) {
        const uint i = offset + tid;
        const uint a = t.sa_cgA_contact_offdiag_triplet_property[i];
        map_request_to_block(c, t, i, t.sa_cgA_contact_offdiag_triplet_indices2[a],
                             t.sa_cgA_contact_offdiag_triplet_property2[a]);
    });

    // One-step variant for the host layout, where the global sort has already put the final
    // ordinal and head bit into the request's own property entry.
    map_sorted_contact_triplet_requests = device.compile([](uint i, CollisionDataGroup c, ContactTripletData t) {
        map_request_to_block(c, t, i, t.sa_cgA_contact_offdiag_triplet_indices[i],
                             t.sa_cgA_contact_offdiag_triplet_property[i]);
    });

    // Gradient and diagonal blocks, one thread per pair.
    scatter_contact_gradient_diagonal =
        device.compile([](uint p, CollisionDataGroup c, View<uint> vert_to_body, View<float3> rest, uint soft_dofs,
                          View<float3> gradient, View<float3x3> diagonal) {
            const Pair pair = c.narrow_phase_list[p];
            const ContactPairDerivatives d = contact_pair_derivatives(pair);
            ContactDofEntry entries[8];
            const uint n = contact_pair_dof_entries(
                pair, [&](uint u) { return vert_to_body[u]; }, [&](uint u) { return rest[u]; }, soft_dofs, entries);
            // Each entry adds its own square here: a coefficient of 0.5 subtracts half the
            // gradient and adds a quarter of the Hessian. Products of two different entries, even
            // on the same DOF, belong to the off-diagonal requests.
            for (uint k = 0; k < n; ++k) {
                atomic_sub_float3(gradient[entries[k].dof], d.gradient * entries[k].coefficient);
                atomic_add_float3x3(diagonal[entries[k].dof],
                                    d.hessian * (entries[k].coefficient * entries[k].coefficient));
            }
        });

    // Off-diagonal blocks, one thread per request: s H into the request's block.
    scatter_contact_offdiag_blocks = device.compile([](uint tid, CollisionDataGroup c, ContactTripletData t,
                                                       View<float3> rest, uint soft_dofs, uint offset) {
        const uint i = offset + tid;
        const uint info = t.sa_triplet_info[i];
        const Pair pair = c.narrow_phase_list[info & 0x3FFFFFFFu];
        // The info word holds the pair index in its low 30 bits and one selector bit each for the
        // row and the column above. Code 2, binary 10, passes 1 for the row word and 0 for the
        // column word.
        const uint code = info >> 30;
        const uint type = collision_pair_type(pair);
        const uint4 v = contact_pair_vertices(pair);
        const float4 w = collision_pair_weights(pair);
        const uint2 words = t.sa_cgA_contact_offdiag_triplet_indices[i];
        auto rest_at = [&](uint u) { return rest[u]; };
        const float s = contact_request_coefficient(words[0], soft_dofs, type, code >> 1, w, v, rest_at) *
                        contact_request_coefficient(words[1], soft_dofs, type, code & 1u, w, v, rest_at);
        const float3x3 H = contact_pair_derivatives(pair).hessian;
        // The property entry must already hold the final block index from the mapping. Several
        // requests can share a block, hence the atomic add.
        atomic_add_triplet_block(t.sa_cgA_contact_offdiag_triplet, t.sa_cgA_contact_offdiag_triplet_property[i], H * s);
    });
}

// ---- Device layout ---------------------------------------------------------------------------

void NarrowPhasesDetector::device_collect_contact_triplets(Stream &stream) {
    CollisionData<Buffer> &c = *collision_data;
    const uint r = host_word(host_collision_data->narrow_phase_collision_count, 4);
    if (r == 0) return;
    if (r > c.sa_cgA_contact_offdiag_triplet_indices.size() || r > c.sa_cgA_contact_offdiag_triplet_indices2.size() ||
        r > c.sa_cgA_contact_offdiag_triplet_property.size() || r > c.sa_cgA_contact_offdiag_triplet_property2.size())
        nuvra::log_fatal("Contact block requests {} exceed their buffers", r);
    const CollisionDataGroup group = bind_collision_data_expr(c);
    const ContactTripletData t = bind_contact_triplet_data();
    const uint rows = uint(c.contact_dof_count1.size());
    auto sort_pass = [&](View<uint2> indices, View<uint> property, uint count) {
        dispatch_in_chunks(count, [&](uint n, uint offset) {
            // Whole blocks are dispatched, while the true count goes along as an argument so that
            // the kernel can recognise padding lanes.
            stream << sort_contact_triplet_keys(group, indices, property, count, offset)
                          .dispatch(std::min(round_up_256(n), kChunk));
        });
    };

    // The sort adds to the row counters, so they must start at zero in each round.
    stream << fill_zero_uint_kernel(c.contact_dof_count1.view()).dispatch(rows);
    sort_pass(t.sa_cgA_contact_offdiag_triplet_indices, t.sa_cgA_contact_offdiag_triplet_property, r);
    stream << scan_contact_row_offsets(group).dispatch(rows);
    check_narrow_phase_capacity(stream);
    // Read after the scan, which leaves the number of first-round runs in word 5. This is the
    // compaction bound and the input size of the second sort.
    const uint m = host_word(host_collision_data->narrow_phase_collision_count, 5);
    dispatch_in_chunks(r, [&](uint n, uint offset) {
        stream << compact_contact_triplet_keys(group, t, r, m, offset).dispatch(n);
    });
    // The counters can be cleared now because compaction used only the row offsets. Doing this
    // before the first scan would lose the counts it needs.
    stream << fill_zero_uint_kernel(c.contact_dof_count1.view()).dispatch(rows);
    sort_pass(t.sa_cgA_contact_offdiag_triplet_indices2, t.sa_cgA_contact_offdiag_triplet_property2, m);
    // The scan takes its bases from word 5, which still holds the first round's total, so it is
    // cleared before the second scan.
    stream << fill_zero_uint_kernel(c.narrow_phase_collision_count.view(5, 1)).dispatch(1)
           << scan_contact_row_offsets(group).dispatch(rows);
    check_narrow_phase_capacity(stream);
}

// Runs after device_collect_contact_triplets: maps the requests, pads the list and then adds the
// values. The order is fixed, since mapping clears the blocks that the scatter adds to.
void NarrowPhasesDetector::device_assemble_contact_triplet(Stream &stream, const Buffer<float3> &rest, uint soft_dofs) {
    CollisionData<Buffer> &c = *collision_data;
    const uint r = host_word(host_collision_data->narrow_phase_collision_count, 4);
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 5);
    if (r == 0) return;
    const uint padded = round_up_256(n);
    if (padded > c.sa_cgA_contact_offdiag_triplet.size())
        nuvra::log_fatal("Contact block list of {} records for {} blocks", c.sa_cgA_contact_offdiag_triplet.size(), padded);
    const CollisionDataGroup group = bind_collision_data_expr(c);
    const ContactTripletData t = bind_contact_triplet_data();
    dispatch_in_chunks(r, [&](uint count, uint offset) {
        stream << map_contact_triplet_requests(group, t, offset).dispatch(count);
    });
    // The tail may hold records of an earlier, longer list. With 300 blocks the padded size is
    // 512, so 212 records are overwritten with empty ones.
    if (padded != n)
        stream << fill_empty_contact_triplets(c.sa_cgA_contact_offdiag_triplet.view(n, padded - n)).dispatch(padded - n);
    device_scatter_contact_offdiag_blocks(stream, rest, soft_dofs);
}

// Adds to whatever the blocks hold and clears nothing. The mapping kernels must have written zero
// blocks and final indices beforehand.
void NarrowPhasesDetector::device_scatter_contact_offdiag_blocks(Stream &stream, const Buffer<float3> &rest,
                                                                 uint soft_dofs) {
    const uint r = host_word(host_collision_data->narrow_phase_collision_count, 4);
    const CollisionDataGroup group = bind_collision_data_expr(*collision_data);
    const ContactTripletData t = bind_contact_triplet_data();
    dispatch_in_chunks(r, [&](uint count, uint offset) {
        stream << scatter_contact_offdiag_blocks(group, t, rest.view(), soft_dofs, offset).dispatch(count);
    });
}

void NarrowPhasesDetector::device_evaluate_and_assemble_contact(Stream &stream, const Buffer<float3> &x,
                                                                const Buffer<float3> &x_step_start,
                                                                const Buffer<float> &friction_mu,
                                                                const Buffer<float> &d_hat, const Buffer<float> &thickness,
                                                                const Buffer<float3> &step_start_velocity,
                                                                const Buffer<uint> &vert_to_body,
                                                                const Buffer<float3> &rest, uint soft_dofs,
                                                                const Buffer<float3> &gradient,
                                                                const Buffer<float3x3> &diagonal) {
    // Evaluation goes first because the scatter derives its gradient and Hessian from the pair
    // records. The scatter adds to gradient and diagonal, so their earlier contents are kept.
    device_evaluate_contact(stream, x, x_step_start, friction_mu, d_hat, thickness, step_start_velocity);
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    if (n == 0) return;
    stream << scatter_contact_gradient_diagonal(bind_collision_data_expr(*collision_data), vert_to_body.view(),
                                                rest.view(), soft_dofs, gradient.view(), diagonal.view())
                  .dispatch(n);
}

void NarrowPhasesDetector::download_contact_triplets(Stream &stream) {
    const Buffer<MatrixTriplet3x3> &device_list = collision_data->sa_cgA_contact_offdiag_triplet;
    std::vector<MatrixTriplet3x3> &host_list = host_collision_data->sa_cgA_contact_offdiag_triplet;
    // The host list follows the device capacity, not the current block count, so it is resized
    // only when the device buffer changes.
    if (host_list.size() != device_list.size()) {
        host_list.resize(device_list.size(), init_matrix_triplet());
        nuvra::log_info("Resize host contact triplet buffer to {}", host_list.size());
    }
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 5);
    if (n > 0) {
        // The empty tail is copied too, so the host list ends in the same padding as the device
        // list.
        const uint padded = std::min<uint>(round_up_256(n), uint(device_list.size()));
        stream << device_list.view(0, padded).copy_to(host_list.data());
    }
    // Waits even when nothing was copied, so all earlier work on the stream is complete on return.
    stream << nuvra::compute::synchronize();
}

// Largest step move over the pairs in the host list, or zero if there are none. A vertex beyond dx
// counts as not moving. Taking a maximum gives the same result however the pairs are split among
// workers.
float NarrowPhasesDetector::host_max_contact_move(const std::vector<float3> &dx) const {
    const CollisionData<std::vector> &h = *host_collision_data;
    const uint n = std::min<uint>(host_word(h.narrow_phase_collision_count, 0), uint(h.narrow_phase_list.size()));
    return parallel_block_reduce(
        n, 0.0f,
        [&](uint p) {
            return contact_pair_step_move(h.narrow_phase_list[p],
                                          [&](uint v) { return v < dx.size() ? dx[v] : float3(0.0f); });
        },
        [](float a, float b) { return std::max(a, b); });
}

void NarrowPhasesDetector::download_narrow_phase_list(Stream &stream) {
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    if (n == 0) return;
    CollisionData<std::vector> &h = *host_collision_data;
    const CollisionData<Buffer> &c = *collision_data;
    if (n > c.narrow_phase_list.size() || n > c.narrow_phase_list_indices.size())
        nuvra::log_fatal("Contact pair count {} exceeds the device pair list of {}", n, c.narrow_phase_list.size());
    // The host lists only grow. Entries past the current pair count can be left from an earlier
    // download and must not be read as pairs.
    if (h.narrow_phase_list.size() < n) {
        Pair zero;
        init_collision_pair(zero);
        h.narrow_phase_list.resize(n, zero);
    }
    if (h.narrow_phase_list_indices.size() < n) h.narrow_phase_list_indices.resize(n, uint2(0u, 0u));
    stream << c.narrow_phase_list.view(0, n).copy_to(h.narrow_phase_list.data())
           << c.narrow_phase_list_indices.view(0, n).copy_to(h.narrow_phase_list_indices.data())
           << nuvra::compute::synchronize();
}

// Puts the pairs from position first onwards into canonical order and leaves those before it
// alone. With 10 pairs and first = 4, the six pairs 4 to 9 are sorted among themselves.
void NarrowPhasesDetector::order_pair_list(Stream &stream, uint first) {
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    // The first test guards the unsigned subtraction in the second. Fewer than two pairs need no
    // sorting.
    if (n <= first || n - first < 2) return;
    const CollisionData<Buffer> &c = *collision_data;
    if (n > c.narrow_phase_list.size() || n > c.narrow_phase_list_indices.size())
        nuvra::log_fatal("Contact pair count {} exceeds the device pair list of {}", n, c.narrow_phase_list.size());
    const uint m = n - first;
    std::vector<Pair> pairs(m), sorted_pairs(m);
    std::vector<uint2> ids(m), sorted_ids(m);
    stream << c.narrow_phase_list.view(first, m).copy_to(pairs.data())
           << c.narrow_phase_list_indices.view(first, m).copy_to(ids.data()) << nuvra::compute::synchronize();
    std::vector<uint> order(m);
    std::iota(order.begin(), order.end(), 0u);
    // Ties of the record fall to the primitive ids; what remains equal is the same entry twice.
    tbb::parallel_sort(order.begin(), order.end(), [&](uint a, uint b) {
        if (canonical_pair_less(pairs[a], pairs[b])) return true;
        if (canonical_pair_less(pairs[b], pairs[a])) return false;
        return ids[a][0] != ids[b][0] ? ids[a][0] < ids[b][0] : ids[a][1] < ids[b][1];
    });
    // Records and primitive ids are permuted by the same order, so entry i of both lists still
    // describes the same contact.
    parallel_for(0, m, 256, [&](uint i) {
        sorted_pairs[i] = pairs[order[i]];
        sorted_ids[i] = ids[order[i]];
    });
    // The source vectors are local, so the copies must finish before the method returns.
    stream << c.narrow_phase_list.view(first, m).copy_from(sorted_pairs.data())
           << c.narrow_phase_list_indices.view(first, m).copy_from(sorted_ids.data()) << nuvra::compute::synchronize();
}

// ---- Deterministic host assembly --------------------------------------------------------------

void NarrowPhasesDetector::host_perPair_evaluate_gradient_hessian(const std::vector<uint> &vert_to_body,
                                                                  const std::vector<float3> &rest, uint soft_dofs,
                                                                  std::vector<float3> &gradient,
                                                                  std::vector<float3x3> &diagonal) const {
    const uint n = host_word(host_collision_data->narrow_phase_collision_count, 0);
    if (n == 0) return;
    const std::vector<Pair> &pairs = host_collision_data->narrow_phase_list;
    if (pairs.size() < n)
        nuvra::log_fatal("host_perPair_evaluate_gradient_hessian: pair list size {} < count {}", pairs.size(), n);
    // One thread adds the pairs in canonical order. Floating-point sums depend on order, so this
    // gives the same bits however the pair list was arranged. The index p remains the original
    // position, for the error messages.
    for (uint p : canonical_pair_order(pairs, n)) {
        const ContactPairDerivatives d = contact_pair_derivatives(pairs[p]);
        const HostPairEntries e = host_pair_entries(pairs[p], vert_to_body, rest, soft_dofs, p);
        for (uint k = 0; k < e.count; ++k) {
            const ContactDofEntry &entry = e.entries[k];
            if (entry.dof >= gradient.size() || entry.dof >= diagonal.size())
                nuvra::log_error_and_throw("Contact pair {} reaches DOF {} beyond the {} DOFs", p, entry.dof,
                                           gradient.size());
            gradient[entry.dof] -= d.gradient * entry.coefficient;
            diagonal[entry.dof] += d.hessian * (entry.coefficient * entry.coefficient);
        }
    }
}

// Assembles without block segments: rows are marked as whole segments and the list is not padded.
void NarrowPhasesDetector::consistent_solve(Stream &stream, const std::vector<uint> &vert_to_body,
                                            const std::vector<float3> &rest, uint soft_dofs) {
    host_assemble_contact_offdiag(stream, vert_to_body, rest, soft_dofs, false);
}

void NarrowPhasesDetector::host_assemble_contact_offdiag(Stream &stream, const std::vector<uint> &vert_to_body,
                                                         const std::vector<float3> &rest, uint soft_dofs,
                                                         bool block_segments) {
    CollisionData<std::vector> &h = *host_collision_data;
    std::vector<uint> &counts = h.narrow_phase_collision_count;
    if (counts.size() < 6) counts.resize(6, 0u);
    const uint n = counts[0];
    if (n == 0) {
        counts[5] = 0;
        return;
    }
    if (h.narrow_phase_list.size() < n)
        nuvra::log_fatal("consistent_solve: pair list size {} < count {}", h.narrow_phase_list.size(), n);

    // Every ordered pair of a pair's DOF entries, equal DOFs included (entries of the two
    // sides on one body couple through a block on the body's own rows).
    struct Entry {
        // The sequence is the pair's place in canonical order and the slot is 8k + l, for instance
        // 19 for entries 2 and 3. Together with row and column they identify an entry uniquely.
        uint row, column, sequence, slot;
        float3x3 block;
    };
    std::vector<Entry> entries;
    // Four DOF entries give 4 x 3 = 12 ordered pairs. Pairs with more entries simply make the
    // vector grow.
    entries.reserve(size_t(12) * n);
    const std::vector<uint> order = canonical_pair_order(h.narrow_phase_list, n);
    for (uint q = 0; q < n; ++q) {
        const Pair &pair = h.narrow_phase_list[order[q]];
        const float3x3 H = contact_pair_derivatives(pair).hessian;
        const HostPairEntries e = host_pair_entries(pair, vert_to_body, rest, soft_dofs, order[q]);
        // Both (k, l) and (l, k) are stored, so the list covers both triangles of the matrix. The
        // case k = l is left to host_perPair_evaluate_gradient_hessian.
        for (uint k = 0; k < e.count; ++k)
            for (uint l = 0; l < e.count; ++l)
                if (k != l)
                    entries.push_back({e.entries[k].dof, e.entries[l].dof, q, 8u * k + l,
                                       H * (e.entries[k].coefficient * e.entries[l].coefficient)});
    }
    // The keys are unique, so the parallel sort gives the sequential one's order.
    auto entry_less = [](const Entry &a, const Entry &b) {
        if (a.row != b.row) return a.row < b.row;
        if (a.column != b.column) return a.column < b.column;
        if (a.sequence != b.sequence) return a.sequence < b.sequence;
        return a.slot < b.slot;
    };
    if (block_segments)
        tbb::parallel_sort(entries.begin(), entries.end(), entry_less);
    else
        std::sort(entries.begin(), entries.end(), entry_less);

    std::vector<MatrixTriplet3x3> &list = h.sa_cgA_contact_offdiag_triplet;
    uint m = 0;
    // Each turn merges the run [i, j) of equal row and column into one record. The blocks are
    // added in sequence and slot order, which keeps the rounding the same between runs.
    for (size_t i = 0; i < entries.size();) {
        size_t j = i + 1;
        float3x3 sum = entries[i].block;
        while (j < entries.size() && entries[j].row == entries[i].row && entries[j].column == entries[i].column)
            sum += entries[j++].block;
        uint flags = kTripletLive;
        // A record starts a segment when the row before it differs and ends one when the row after
        // it differs. The only block of a row therefore gets both flags.
        if (i == 0 || entries[i - 1].row != entries[i].row) flags |= kTripletSegmentStart;
        if (j == entries.size() || entries[j].row != entries[i].row) flags |= kTripletSegmentEnd;
        if (list.size() <= m) list.resize(size_t(m) + 1, init_matrix_triplet());
        list[m++] = make_matrix_triplet(entries[i].row, entries[i].column, flags, sum);
        i = j;
    }
    counts[5] = m;
    // Segments of 256-record blocks, as the device layout marks them, so that the product
    // walks the list in parallel blocks (same bits for any number of workers).
    // Padded with empty records to a multiple of 256, as the device list is.
    if (block_segments) {
        // Walks the rows as inclusive ranges [first, last] and replaces the whole-row flags set
        // above. This needs the records of a row to be contiguous, which the sort ensures.
        for (uint first = 0; first < m;) {
            uint last = first;
            while (last + 1 < m && list[last + 1].header[0] == list[first].header[0]) ++last;
            for (uint i = first; i <= last; ++i) list[i].header[2] = block_segmented_reduce_triplet(i, first, last);
            first = last + 1;
        }
        const uint padded = round_up_256(m);
        if (list.size() < padded) list.resize(padded);
        std::fill(list.begin() + m, list.begin() + padded, empty_triplet());
    }

    const CollisionData<Buffer> &c = *collision_data;
    if (m > 0) {
        // Too small a device buffer is not fatal here, because the host list is complete by
        // itself. Only the m live records are copied, without the padding.
        if (c.sa_cgA_contact_offdiag_triplet.size() < m)
            nuvra::log_warn("consistent_solve: device contact triplet buffer ({}) smaller than host assembly ({}); "
                            "skipping device mirror",
                            c.sa_cgA_contact_offdiag_triplet.size(), m);
        else
            stream << c.sa_cgA_contact_offdiag_triplet.view(0, m).copy_from(list.data());
    }
    const uint words = uint(std::min(counts.size(), c.narrow_phase_collision_count.size()));
    // The counts go to the device even if the list was not copied. The wait lets the caller change
    // the host vectors afterwards.
    stream << c.narrow_phase_collision_count.view(0, words).copy_from(counts.data()) << nuvra::compute::synchronize();
}

// ---- Host layout by sorted keys ------------------------------------------------------------

void NarrowPhasesDetector::host_assemble_contact_triplet(Stream &stream) {
    CollisionData<std::vector> &h = *host_collision_data;
    CollisionData<Buffer> &c = *collision_data;
    // One request per DOF-pair entry (word 4), whatever the pair types.
    const uint r = host_word(h.narrow_phase_collision_count, 4);
    if (h.narrow_phase_collision_count.size() < 6) h.narrow_phase_collision_count.resize(6, 0u);
    if (r > 0) {
        if (r > c.sa_cgA_contact_offdiag_triplet_indices.size() || r > c.sa_cgA_contact_offdiag_triplet_property.size())
            nuvra::log_fatal("Contact block requests {} exceed their buffers", r);
        const uint rows = uint(c.contact_dof_count1.size());
        std::vector<uint2> &indices = h.sa_cgA_contact_offdiag_triplet_indices;
        std::vector<uint> &property = h.sa_cgA_contact_offdiag_triplet_property;
        std::vector<uint> &row_count = h.contact_dof_count1;
        std::vector<uint> &row_offset = h.contact_dof_offset1;
        if (indices.size() < r) indices.resize(r);
        if (property.size() < r) property.resize(r);
        row_count.resize(rows);
        row_offset.resize(size_t(rows) + 1);
        stream << c.sa_cgA_contact_offdiag_triplet_indices.view(0, r).copy_to(indices.data())
               << nuvra::compute::synchronize();
        parallel_fill(row_count, 0u, rows);

        std::vector<ulong> keys(r);
        std::vector<uint> order(r), ordinal(r, 0u), head_words((size_t(r) + 31) / 32, 0u);
        parallel_for(0, r, 256, [&](uint i) {
            keys[i] = request_key(indices[i]);
            order[i] = i;
        });
        // Equal keys may come out in any order. They share one run and one block, so it does not
        // matter which of them becomes the head.
        std::sort(order.begin(), order.end(), [&](uint a, uint b) { return keys[a] < keys[b]; });
        // Each 256-position block runs on one task, so no head word is shared by two tasks.
        parallel_for(0, (r + 255u) / 256u, 1, [&](uint block) {
            const uint end = std::min(r, (block + 1u) * 256u);
            for (uint j = block * 256u; j < end; ++j) {
                const ulong k = keys[order[j]];
                // The look back at j - 1 crosses the edge of the 256-position block, so a run
                // spanning two tasks still gets a single head.
                if (j == 0 || keys[order[j - 1]] != k) {
                    const uint row = uint(k >> 32);
                    // Runs of one row can lie in several tasks, so the counter is atomic. The
                    // ordinals are distinct, but their order within a row can vary between runs.
                    ordinal[j] = std::atomic_ref<uint>(row_count[row]).fetch_add(1u);
                    // Position 37 sets bit 5 of word 1. A task's 256 positions cover exactly eight
                    // words.
                    head_words[j / 32] |= 1u << (j % 32);
                }
            }
        });
        std::vector<uint> running(rows);
        parallel_copy(running.data(), row_count.data(), rows);
        // Turns the counts into running totals: 2, 0, 3 becomes 2, 2, 5. Shifted by one behind a
        // leading zero, the offsets are 0, 2, 2, 5, and the last one is the number of blocks.
        for (uint i = 1; i < rows; ++i) running[i] += running[i - 1];
        row_offset[0] = 0;
        parallel_for(0, rows, 256, [&](uint i) { row_offset[i + 1] = running[i]; });
        const uint blocks = row_offset[rows];

        std::vector<uint> heads(r), run_sum(r), run_ordinal(r);
        parallel_for(0, r, 256, [&](uint j) { heads[j] = (head_words[j / 32] >> (j % 32)) & 1u; });
        // The inclusive sum numbers the runs from one: heads 1 0 1 give 1 1 2, so subtracting one
        // yields runs 0, 0, 1. Position 0 is a head whenever r is positive, so the subtraction
        // never goes below zero.
        std::inclusive_scan(heads.begin(), heads.end(), run_sum.begin());
        parallel_for(0, r, 256, [&](uint j) {
            if (heads[j]) run_ordinal[run_sum[j] - 1u] = ordinal[j];
        });
        parallel_for(0, r, 256, [&](uint j) {
            // Indexing with order[j] returns the result from sorted position to the original
            // request, as the mapping kernel reads key and property at the same index.
            property[order[j]] = (run_ordinal[run_sum[j] - 1u] & kOrdinalMask) | (heads[j] ? kHeadBit : 0u);
        });
        // Stored before the resize, because resize_collision_buffers is given no size as an
        // argument.
        h.narrow_phase_collision_count[5] = blocks;
        // The block count is known only now: grow the list (on the device that owns it).
        if (round_up_256(blocks) > c.sa_cgA_contact_offdiag_triplet.size()) {
            nuvra::compute::Device device(c.sa_cgA_contact_offdiag_triplet.device_impl());
            resize_collision_buffers(device, stream);
        }
        // These copies read host member vectors and no wait follows here, so the vectors must stay
        // unchanged until the stream has run them.
        stream << c.sa_cgA_contact_offdiag_triplet_property.view(0, r).copy_from(property.data())
               << c.contact_dof_count1.view(0, rows).copy_from(row_count.data())
               << c.contact_dof_offset1.view(0, size_t(rows) + 1).copy_from(row_offset.data());
        const uint padded = round_up_256(blocks);
        if (padded != blocks)
            stream << fill_empty_contact_triplets(c.sa_cgA_contact_offdiag_triplet.view(blocks, padded - blocks))
                          .dispatch(padded - blocks);
    }
    // The buffers are bound only now, after a possible resize, so the kernel sees the current
    // ones.
    stream << map_sorted_contact_triplet_requests(bind_collision_data_expr(c), bind_contact_triplet_data()).dispatch(r);
}

}  // namespace tolv
