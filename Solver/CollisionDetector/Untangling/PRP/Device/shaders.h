#pragma once
// The kernel set of the GPU path of the PRP untangling method: thirty-five kernels in
// fixed slots and a flag that tells whether they have been built.
#include "Solver/CollisionDetector/Untangling/PRP/Device/combo_summary.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/async_compiler.h"
#include "nuvra/runtime.h"

namespace tolv {

struct DevicePRPPrecomputeShaders {
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;
    // A hierarchy node box: element 0 the minimum, element 1 the maximum corner in xyz.
    using NodeBox = XMatrix<2, 4>;

    DevicePRPPrecomputeShaders() = default;
    DevicePRPPrecomputeShaders(const DevicePRPPrecomputeShaders &) = delete;
    DevicePRPPrecomputeShaders &operator=(const DevicePRPPrecomputeShaders &) = delete;
    DevicePRPPrecomputeShaders(DevicePRPPrecomputeShaders &&) noexcept = default;
    // Slot by slot, in order: the old kernel is released on its device and the
    // source's handle is taken; then the compiled flag is copied.
    DevicePRPPrecomputeShaders &operator=(DevicePRPPrecomputeShaders &&) noexcept = default;

    // Normals.
    Shader<View<uint3>, View<float3>, View<uint>, View<uint>, View<float3>> compute_face_normals;     // 0
    Shader<View<uint>, View<float>, View<float3>, View<float3>> compute_edge_normals;                 // 1
    Shader<View<uint>, View<float>, View<float3>, View<float3>> compute_vert_normals;                 // 2
    // Buffer utilities.
    Shader<View<uint>> clear_uint_buffer;                                                            // 3
    Shader<View<uint>, uint> fill_uint_buffer;                                                       // 4
    Shader<View<uint>, View<uint>, uint> copy_uint_buffer;                                           // 5
    Shader<View<uint>, View<uint>, View<uint>, uint> allocate_offsets_atomic;                        // 6
    // Ray casting. Arguments: positions, faces (VF, FV) or edges (EE), the per-task forest's
    // node boxes, node links, leaf primitives and per-task roots, the request tables, the per-task
    // tables, ray length, per-task hit counts, the three hit arrays, task capacity,
    // request count and the traversal fault word (bit 0 a full stack dropped a node, bit 1
    // a request ran out of its step budget).
    Shader<View<float3>, View<uint3>, View<NodeBox>, View<uint2>, View<uint>, View<uint>, View<uint>, View<uint>,
           View<uint2>, View<uint>, View<uint>, View<float3>, float, View<uint>, View<uint2>, View<float4>,
           View<uint>, uint, uint, View<uint>>
        raycast_VF;  // 7
    Shader<View<float3>, View<uint2>, View<NodeBox>, View<uint2>, View<uint>, View<uint>, View<uint>, View<float>,
           View<uint>, View<uint2>, View<float>, View<uint>, View<uint>, View<float3>, float, View<uint>,
           View<uint2>, View<float4>, View<uint>, uint, uint, View<uint>>
        raycast_EE;  // 8
    Shader<View<float3>, View<uint3>, View<NodeBox>, View<uint2>, View<uint>, View<uint>, View<uint>, View<uint>,
           View<uint2>, View<uint>, View<uint>, View<float3>, float, View<uint>, View<uint2>, View<float4>,
           View<uint>, uint, uint, View<uint>>
        raycast_FV;  // 9
    // Cluster culling: the coverage-mask rows of the valid roots cleared (root dense ids,
    // mask, words per row, dense capacity, root count), so that only rows in use are touched.
    Shader<View<uint>, View<uint>, uint, uint, uint> clear_root_coverage_rows;                       // 10
    // Summaries.
    Shader<View<PRPDeviceComboSummary>, uint> clear_combo_summaries;                                 // 11
    Shader<View<uint2>, View<float4>, View<uint>, View<uint>, View<float3>, View<uint>, View<uint3>, View<uint2>,
           View<float3>, View<float>, View<float>, View<float>, View<float>, View<float3>, View<float3>, View<float3>,
           View<PRPDeviceComboSummary>, uint, uint>
        device_summary;                                                                              // 12
    // Raw hits, raw attributes, per-task raw counts and prefix, the VF, EE and FV domain
    // prefix and id lists, per-task exact cursor, kind counts, overflow flag, the three
    // exact outputs, task capacity, task count, raw slot count, exact capacity, mode.
    Shader<View<uint2>, View<float4>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>,
           View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint2>, View<float4>, View<uint>, uint,
           uint, uint, uint, uint>
        indexed_exact_filter;  // 13
    // Union-find and cluster culling.
    Shader<View<uint>, uint> init_union_find_parents;                                                // 14
    Shader<View<uint>, View<uint>, uint> resolve_union_find_roots;                                   // 15
    Shader<View<uint>, View<uint>> update_union_find_convergence;                                    // 16
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<float>, View<uint>,
           uint>
        reset_cluster_roots;                                                                         // 17
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<float>, uint, uint>
        reset_task_selection;                                                                        // 18
    Shader<View<uint2>, View<uint>, View<uint>, View<uint>, View<uint3>, View<uint2>, View<uint>, View<uint>, View<uint>,
           View<float>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<float>, View<uint>,
           uint, uint, uint>
        accumulate_cluster_roots;                                                                    // 19
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, uint, uint> assign_root_dense_ids;  // 20
    Shader<View<uint2>, View<uint>, View<uint>, View<uint>, View<uint3>, View<uint2>, View<uint>, View<uint>, View<uint>,
           View<uint>, uint, uint, uint, uint, uint>
        mark_root_coverage;                                                                          // 21
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint3>, View<uint3>, View<uint>, View<uint>,
           uint, uint, uint, uint>
        count_root_coverage;                                                                         // 22
    Shader<View<uint2>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, uint> compute_root_canonical_keys;  // 23
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>,
           View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, uint, uint>
        select_task_roots_pass;                                                                      // 24
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<float>, View<uint>, View<uint>, View<uint>,
           View<uint>, View<uint>, View<float>, uint, uint>
        write_selected_roots;                                                                        // 25
    Shader<View<uint2>, View<uint>, View<uint>, View<uint3>, View<uint2>, View<uint>, View<uint>, View<uint>, View<uint>,
           uint, uint, uint, uint>
        mark_selected_cluster_hits;                                                                  // 26
    // Keyed hit tables.
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, uint> gather_touched_row_counts;           // 27
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, uint> scatter_touched_row_prefix;          // 28
    Shader<View<uint>, View<uint>, View<uint>, uint> reset_touched_fill_counts;                       // 29
    Shader<View<uint2>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, uint, uint, uint, uint,
           uint, uint>
        keyed_csr_hash_count;                                                                        // 30
    Shader<View<uint2>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, uint, uint, uint, uint,
           uint, uint>
        keyed_csr_hash_fill;                                                                         // 31
    // Adjacency unions.
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint2>, View<float4>, View<uint>, View<uint>, View<uint>,
           View<uint>, uint, uint, uint, uint, uint>
        union_product_adjacency;                                                                     // 32
    // Per pass: each hit joined with its solid-interior partner (partner table, parents,
    // changed, converged, hit count).
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, uint> union_solid_interior_adjacency;  // 33
    // Once a call, one block a task: hits, attributes, task hit ranges and directions, the
    // ray-order scratch, the partner table, the mesh tables and normals, task count, hit
    // count (the no-partner value), all-meshes flag, normal and distance epsilons.
    Shader<View<uint2>, View<float4>, View<uint2>, View<float3>, View<uint>, View<uint>, View<uint3>, View<uint2>,
           View<uint>, View<uint>, View<uint>, View<float3>, View<float3>, uint, uint, uint, float, float>
        find_solid_interior_partners;                                                                // 34

    bool compiled = false;

    // Builds the kernels on the compiler's device when they have not been built yet,
    // then sets the flag.
    void compile_all(AsyncCompiler &compiler, const MeshData<nuvra::compute::Buffer> &mesh_data);
    // Slots 0 to 2.
    void compile_normal_kernels(AsyncCompiler &compiler);
    // Slots 3 to 6.
    void compile_uint_buffer_kernels(AsyncCompiler &compiler);
    // Slot 13, then slots 7 to 9.
    void compile_raycast_kernels(AsyncCompiler &compiler);
    // Slot 13 (called by compile_raycast_kernels).
    void compile_exact_filter_kernel(AsyncCompiler &compiler);

    // Wraps fn, void(uint tid, slot arguments...), into a thread kernel in the slot.
    template <typename... A, typename F>
    static void build_kernel(const nuvra::compute::Device &device, Shader<A...> &slot, F fn) {
        slot = device.compile_kernel<A...>(std::move(fn));
    }
    // Wraps fn, void(Block &, slot arguments...), into a block kernel in the slot.
    template <typename... A, typename F>
    static void build_block_kernel(const nuvra::compute::Device &device, Shader<A...> &slot, F fn) {
        slot = device.compile_block_kernel<A...>(std::move(fn));
    }

    // Builders, each filling its own slots on the compiler's device.
    void compile_summary_kernels(AsyncCompiler &compiler);  // 11-12
    // 30-34; the union kernel of slot 32 keeps views of the mesh topology buffers, which
    // must stay allocated while the kernels are used.
    void compile_product_adjacency_and_union_find(AsyncCompiler &compiler,
                                                  const MeshData<nuvra::compute::Buffer> &mesh_data);
    void compile_cluster_culling_kernels(AsyncCompiler &compiler);  // 10, 14-26
    void compile_keyed_csr_kernels(AsyncCompiler &compiler);        // 27-29
};

namespace utils {

// Unit face, edge and vertex normals at the current positions into the untangling data's
// three normal buffers: slot 0 over the faces, then slots 1 and 2 over the edges and the
// vertices (each only for a non-zero count). Records the work and waits for nothing.
void device_compute_normals(nuvra::compute::Stream &stream, UntanglingData<nuvra::compute::Buffer> &untangling,
                            const MeshData<nuvra::compute::Buffer> &mesh,
                            const SimulationData<nuvra::compute::Buffer> &sim, uint num_faces, uint num_edges,
                            uint num_verts, const DevicePRPPrecomputeShaders &shaders);

}  // namespace utils
}  // namespace tolv
