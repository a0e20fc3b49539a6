// Filter of the raw ray-cast hits to each task's exact candidate domain. One thread per
// valid raw hit (in task order): the count pass (mode 0) counts the kept hits per task
// and per kind, the scatter pass (mode 1) writes them into each task's output range. The
// placing pass (mode 2), for ranges sized by the raw counts, writes every hit at its
// task's start (the cursor, left unchanged) plus its raw position, so the hits of a task
// share no counter; it counts the hits it drops by kind.
#include <atomic>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "nuvra/atomic.h"

namespace tolv {

namespace {

template <typename T> using View = nuvra::compute::BufferView<T>;

constexpr uint kIdBits = 0x3fffffffu;

// The last task whose start in the concatenation of valid raw hits is at or before i.
inline uint task_of_raw_slot(const View<uint> &task_raw_prefix, uint task_count, uint i) {
    uint lo = 0, hi = task_count;
    while (lo + 1 < hi) {
        const uint mid = (lo + hi) >> 1;
        if (task_raw_prefix[mid] <= i)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

void DevicePRPPrecomputeShaders::compile_exact_filter_kernel(AsyncCompiler &compiler) {
    build_kernel(
        compiler.device, indexed_exact_filter,
        [](uint i, View<uint2> raw_hits, View<float4> raw_attrs, View<uint> task_raw_count, View<uint> task_raw_prefix,
           View<uint> vf_prefix, View<uint> vf_ids, View<uint> ee_prefix, View<uint> ee_ids, View<uint> fv_prefix,
           View<uint> fv_ids, View<uint> task_exact_cursor, View<uint> kind_counts, View<uint> exact_overflow_flag,
           View<uint2> exact_hits, View<float4> exact_attrs, View<uint> exact_task, uint task_capacity, uint task_count,
           uint raw_slot_count, uint exact_capacity, uint mode) {
            if (i >= raw_slot_count || task_count == 0u) return;
            const uint k = task_of_raw_slot(task_raw_prefix, task_count, i);
            const uint local = i - task_raw_prefix[k];
            if (local >= task_raw_count[k] || local >= task_capacity) return;
            const size_t raw = size_t(k) * task_capacity + local;
            const uint2 h = raw_hits[raw];
            const uint kind = h.x >> 30;
            bool kept = false;
            if (kind == 0u)
                kept = sorted_csr_contains(vf_prefix, vf_ids, k, h.y & kIdBits);
            else if (kind == 1u)
                kept = sorted_csr_contains(ee_prefix, ee_ids, k, h.y & kIdBits);
            else if (kind == 2u)
                kept = sorted_csr_contains(fv_prefix, fv_ids, k, h.x & kIdBits);
            if (!kept) {
                if (mode == 2u) nuvra::compute::atomic_fetch_add(kind_counts[kind], 1u);
                return;
            }
            const uint slot = mode == 2u ? task_exact_cursor[k] + local
                                         : nuvra::compute::atomic_fetch_add(task_exact_cursor[k], 1u);
            if (mode == 0u) {
                nuvra::compute::atomic_fetch_add(kind_counts[kind], 1u);
                nuvra::compute::atomic_fetch_add(kind_counts[3], 1u);
                return;
            }
            if (slot < exact_capacity) {
                exact_hits[slot] = h;
                exact_attrs[slot] = raw_attrs[raw];
                exact_task[slot] = k;
            } else {
                nuvra::compute::atomic_exchange(exact_overflow_flag[0], 1u);
            }
        });
}

}  // namespace tolv
