/*
 * Builds three groups of PRP kernels on the first completed call; later calls return at once.
 */
#include "Solver/CollisionDetector/intersection_resolver_gpu.h"

namespace tolv {

void DevicePRPPrecomputeShaders::compile_all(AsyncCompiler &compiler, const MeshData<nuvra::compute::Buffer> &) {
    if (compiled) return;
    compile_normal_kernels(compiler);
    compile_uint_buffer_kernels(compiler);
    compile_raycast_kernels(compiler);
    // Set last, so a build that throws leaves it clear.
    compiled = true;
}

}  // namespace tolv
