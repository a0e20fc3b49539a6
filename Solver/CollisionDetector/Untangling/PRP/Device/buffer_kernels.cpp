// Clearing, filling and copying uint buffers, and turning per-element counts into
// disjoint ranges with one atomic addition per block.
#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_common.h"

namespace tolv {

void DevicePRPPrecomputeShaders::compile_uint_buffer_kernels(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;
    build_kernel(device, clear_uint_buffer, [](uint i, View<uint> buffer) { buffer[i] = 0u; });
    build_kernel(device, fill_uint_buffer, [](uint i, View<uint> buffer, uint value) { buffer[i] = value; });
    build_kernel(device, copy_uint_buffer, [](uint i, View<uint> src, View<uint> dst, uint count) {
        if (i < count) dst[i] = src[i];
    });
    // Element i owns [offsets[i], offsets[i] + counts[i]); a block's ranges follow each
    // other in index order and the block's slice is taken from counter[counter_index].
    build_block_kernel(
        device, allocate_offsets_atomic,
        [](nuvra::compute::Block &b, View<uint> counts, View<uint> offsets, View<uint> counter, uint counter_index) {
            contact_detail::block_offsets_from_counts(b, counts, offsets, counter[counter_index]);
        });
}

}  // namespace tolv
