/*
 * Builds the kernel groups one after another and sets the flag only after the last builder
 * returns, so an exception on the way leaves it false.
 */
#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"

namespace tolv {

void DevicePRPPrecomputeShaders::compile_all(AsyncCompiler &compiler,
                                             const MeshData<nuvra::compute::Buffer> &mesh_data) {
    // Later calls return here, even with different mesh data.
    if (compiled) return;
    compile_normal_kernels(compiler);
    compile_uint_buffer_kernels(compiler);
    compile_summary_kernels(compiler);
    compile_product_adjacency_and_union_find(compiler, mesh_data);
    compile_cluster_culling_kernels(compiler);
    compile_keyed_csr_kernels(compiler);
    compile_raycast_kernels(compiler);
    compiled = true;
}

}  // namespace tolv
