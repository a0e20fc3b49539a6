// Keyed primitive hit table: an open-addressed table keyed by (task, source element)
// whose rows list the compact hits with that key, laid out back to back like a CSR list.
#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/Device/hit_math.h"

namespace tolv {

using namespace prp;
using nuvra::compute::atomic_compare_exchange;
using nuvra::compute::atomic_exchange;
using nuvra::compute::atomic_fetch_add;
using nuvra::compute::atomic_load;

namespace {

// Row mode 1 addresses the per-row arrays by the key itself; mode 0 hashes, and mode 2
// hashes without listing the claimed rows (the caller lays the rows out over all slots).
constexpr uint kRowModeHashed = 0;
constexpr uint kRowModeHashedUnlisted = 2;

uint hit_key(uint2 w, uint task, uint vertex_count, uint edge_count, uint elem_count) {
    const HitWord h = decode_hit(w);
    return keyed_row_key(task, elem_count, select_index_by_mode(h.kind, h.src, vertex_count, edge_count, true));
}

}  // namespace

void prp::build_keyed_csr_hash_kernels(const nuvra::compute::Device &device, DevicePRPPrecomputeShaders &s) {
    // Inserts each hit's key and counts it in its row. Counters keep counting past the
    // arrays they index, so the host sees the true totals; writes stay inside the arrays.
    s.keyed_csr_hash_count = device.compile(
        [](uint i, View<uint2> hits, View<uint> hit_task, View<uint> hash_keys, View<uint> row_counts,
           View<uint> touched_rows, View<uint> touched_row_count, View<uint> overflow_flag, uint vertex_count,
           uint edge_count, uint elem_count, uint hash_capacity, uint hit_count, uint row_mode) {
            if (i >= hit_count) return;
            const uint key = hit_key(hits[i], hit_task[i], vertex_count, edge_count, elem_count);
            if (row_mode != kRowModeHashed && row_mode != kRowModeHashedUnlisted) {
                if (atomic_fetch_add(row_counts[key], 1u) == 0) {
                    const uint pos = atomic_fetch_add(touched_row_count[0], 1u);
                    if (pos < touched_rows.size()) touched_rows[pos] = key;
                }
                return;
            }
            if (hash_capacity != 0) {
                uint slot = lowbias32_hash(key) % hash_capacity;
                for (uint step = 0; step < kKeyedProbeLimit; ++step) {
                    // A slot already holding a key is read, not claimed: most hits share
                    // their key with others, and a compare-exchange would take the line.
                    const uint seen = atomic_load(hash_keys[slot]);
                    const uint prev = seen != kNone ? seen : atomic_compare_exchange(hash_keys[slot], kNone, key);
                    if (prev == kNone || prev == key) {
                        if (prev == kNone && row_mode == kRowModeHashed) {
                            const uint pos = atomic_fetch_add(touched_row_count[0], 1u);
                            if (pos < touched_rows.size()) touched_rows[pos] = slot;
                        }
                        atomic_fetch_add(row_counts[slot], 1u);
                        return;
                    }
                    slot = slot + 1 == hash_capacity ? 0 : slot + 1;
                }
            }
            atomic_exchange(overflow_flag[0], 1u);
        });

    // Writes each hit's index into its row.
    s.keyed_csr_hash_fill =
        device.compile([](uint i, View<uint2> hits, View<uint> hit_task, View<uint> hash_keys, View<uint> row_begin,
                          View<uint> row_fill, View<uint> row_hits, View<uint> missing_flag, uint vertex_count,
                          uint edge_count, uint elem_count, uint hash_capacity, uint hit_count, uint row_mode) {
            if (i >= hit_count) return;
            const uint key = hit_key(hits[i], hit_task[i], vertex_count, edge_count, elem_count);
            const uint row = row_mode != kRowModeHashed && row_mode != kRowModeHashedUnlisted
                                 ? key
                                 : find_keyed_row(hash_keys, hash_capacity, key);
            if (row == kNone) {
                atomic_exchange(missing_flag[0], 1u);
                return;
            }
            const uint place = atomic_fetch_add(row_fill[row], 1u);
            const size_t at = size_t(row_begin[row]) + place;
            if (at < row_hits.size()) row_hits[at] = i;
        });
}

void DevicePRPPrecomputeShaders::compile_keyed_csr_kernels(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;

    // Counts of the rows claimed in this build, zero beyond their number.
    gather_touched_row_counts = device.compile([](uint i, View<uint> row_counts, View<uint> touched_rows,
                                                  View<uint> touched_counts, View<uint> touched_row_count, uint n) {
        if (i >= n) return;
        touched_counts[i] = i < touched_row_count[0] ? row_counts[touched_rows[i]] : 0u;
    });

    scatter_touched_row_prefix = device.compile([](uint i, View<uint> row_begin, View<uint> touched_rows,
                                                   View<uint> touched_prefix, View<uint> touched_row_count, uint n) {
        if (i >= n || i >= touched_row_count[0]) return;
        row_begin[touched_rows[i]] = touched_prefix[i];
    });

    reset_touched_fill_counts =
        device.compile([](uint i, View<uint> row_fill, View<uint> touched_rows, View<uint> touched_row_count, uint n) {
            if (i >= n || i >= touched_row_count[0]) return;
            row_fill[touched_rows[i]] = 0u;
        });
}

}  // namespace tolv
