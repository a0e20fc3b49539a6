#include "Solver/CollisionDetector/intersection_resolver.h"

#include "nuvra/log.h"

namespace tolv {

void IntersectionResolver::compile(AsyncCompiler &compiler) {
    if (!collision_data || !host_collision_data || !untangling_data || !host_untangling_data || !mesh_data ||
        !host_mesh_data || !sim_data || !host_sim_data || !lbvh_face || !lbvh_edge)
        nuvra::log_fatal("IntersectionResolver::compile: the data records are not set");
    // One lock word per scene vertex for the host assembly paths, all free.
    host_untangling_data->vertex_locks.resize(host_mesh_data->num_verts, 0u);

    clear_uint_kernel = compiler.device.compile([](uint i, View<uint> buffer) { buffer[i] = 0u; });
    compile_ef_pair_shaders(compiler);
    compile_response_shaders(compiler);
    prp_shaders.compile_all(compiler, *mesh_data);
}

// The detection, response and PRP kernels join as their routines land; until then
// these build nothing and their handles stay empty.
void IntersectionResolver::compile_ef_pair_shaders(AsyncCompiler &) {}
void IntersectionResolver::compile_response_shaders(AsyncCompiler &) {}

void DevicePRPPrecomputeShaders::compile_all(AsyncCompiler &, const MeshData<nuvra::compute::Buffer> &) {
    if (compiled) return;
    // Nothing is built yet, so the flag stays clear and a later build compiles them.
}

}  // namespace tolv
