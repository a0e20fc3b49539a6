#pragma once
// The intersection resolver module: edge-face intersection pairs, contours, the
// untangling methods and their hooks into the Newton solve. It owns its kernels and
// the PRP kernel set; the data records it works on belong to the solver.
#include <vector>

#include "Solver/CollisionDetector/intersection_resolver_gpu.h"
#include "Solver/CollisionDetector/lbvh_data.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/SimulationSolver/async_compiler.h"
#include "nuvra/runtime.h"

namespace tolv {

class IntersectionResolver {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;

    IntersectionResolver() = default;
    IntersectionResolver(const IntersectionResolver &) = delete;
    IntersectionResolver &operator=(const IntersectionResolver &) = delete;

    // Released last, after the resolver's own kernels.
    DevicePRPPrecomputeShaders prp_shaders;

    // The records the resolver works on; set by setup before compilation.
    CollisionData<nuvra::compute::Buffer> *collision_data = nullptr;
    CollisionData<std::vector> *host_collision_data = nullptr;
    UntanglingData<nuvra::compute::Buffer> *untangling_data = nullptr;
    UntanglingData<std::vector> *host_untangling_data = nullptr;
    MeshData<nuvra::compute::Buffer> *mesh_data = nullptr;
    MeshData<std::vector> *host_mesh_data = nullptr;
    SimulationData<nuvra::compute::Buffer> *sim_data = nullptr;
    SimulationData<std::vector> *host_sim_data = nullptr;
    LbvhData<nuvra::compute::Buffer> *lbvh_face = nullptr;
    LbvhData<nuvra::compute::Buffer> *lbvh_edge = nullptr;

    // Sizes the host vertex locks, builds the resolver's kernels and the PRP kernel set;
    // the ten record pointers are set before.
    void compile(AsyncCompiler &compiler);
    // Edge-face pair detection and touching-contact conversion.
    void compile_ef_pair_shaders(AsyncCompiler &compiler);
    // Response, filtering and Hessian-product kernels.
    void compile_response_shaders(AsyncCompiler &compiler);

    Shader<View<uint>> clear_uint_kernel;
    Shader<View<float3>, View<uint2>, View<uint3>, uint> detect_ef_pairs_kernel;
    Shader<View<float3>, View<uint2>, View<uint3>, uint, uint> convert_touching_contacts_kernel;
    Shader<View<float3>, View<uint>> mark_penetrating_vertices_kernel;
    Shader<View<uint>, uint> disable_flagged_contacts_kernel;
    Shader<View<uint>, uint> disable_opposite_region_contacts_kernel;
    Shader<View<uint>, uint> filter_vf_candidates_kernel;
    Shader<View<uint>, uint> filter_ee_candidates_kernel;
    Shader<View<float3>, View<float3>> intersection_hessian_product_kernel;
};

}  // namespace tolv
