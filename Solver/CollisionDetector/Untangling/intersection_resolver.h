#pragma once
// The intersection resolver module: edge-face intersection pairs, contours, the
// untangling methods and their hooks into the Newton solve. It owns its kernels and
// the PRP kernel set; the data records it works on belong to the solver.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh_data.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_data_record.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/async_compiler.h"
#include "nuvra/runtime.h"

namespace tolv {

// Wall time of the untangling stage of the Newton iterations (resolution and response
// pairs), summed over the frame, in the scene's float statistics when
// collect_iteration_debug is set.
inline constexpr const char *kStageTimeUntangling = "stage_time_untangling_ms";

// The untangling terms of one Newton iteration along its search direction, as the system
// holds them: a linear term plus a quadratic one, U(alpha) = alpha slope + alpha^2
// curvature / 2. They are not energies of the positions (each iteration rebuilds them),
// so the line search adds this model to the energy it compares.
struct UntanglingStepModel {
    double slope = 0.0;
    double curvature = 0.0;
    // Trailing contact pairs that are untangling responses: the model holds their terms,
    // the contact energy leaves them out.
    uint response_pairs = 0;
    double at(double alpha) const { return alpha * slope + 0.5 * alpha * alpha * curvature; }
};

class IntersectionResolver {
public:
    template <typename... Args> using Shader = nuvra::compute::Shader<1, Args...>;
    template <typename T> using View = nuvra::compute::BufferView<T>;
    using Device = nuvra::compute::Device;
    using Stream = nuvra::compute::Stream;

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

    // Sizes the host lock words, builds the resolver's kernels and the PRP kernel set;
    // the ten record pointers are set before.
    void compile(AsyncCompiler &compiler);
    // Edge-face pair detection and touching-contact conversion.
    void compile_ef_pair_shaders(AsyncCompiler &compiler);
    // Response, filtering and Hessian-product kernels.
    void compile_response_shaders(AsyncCompiler &compiler);

    // ---- Per-iteration stages ------------------------------------------------------
    // Appends the edge-face intersections of the current positions (broad-phase
    // candidates tested exactly, touching contact pairs converted) to the device
    // edge-face list; zeroes the per-vertex penetration flags first.
    void device_detect_ef_pairs(Stream &stream, View<float3> x, View<uint2> edges, View<uint3> faces,
                                View<VertexProperty> vert_property, View<float> d_hat);
    // The untangling stage of one Newton iteration: download, preparation, the chosen
    // method, uploads of the region lists and the pairs.
    void resolve_intersections(Device &device, Stream &stream);
    void reset_untangling_outputs();
    // The PRP method on the host or the device path, timed.
    void host_untangling(Device &device, Stream &stream);
    void device_untangling(Device &device, Stream &stream);
    // Switches off contact pairs at penetrating vertices and across contour sides.
    void device_process_response_pairs(Stream &stream);
    // Flags the vertices of the edge-face intersections (the swept bound leaves the float
    // floor off for pairs at flagged vertices) and marks line-search candidates across
    // contour sides, within the tangle (ICM) or at penetrating vertices: the swept bound
    // skips them.
    void filter_broad_phase_pairs(Stream &stream);
    // Adds the off-diagonal untangling penalty blocks times x to y (per-DOF vectors).
    void host_intersection_hessian_product(const std::vector<float3> &x, std::vector<float3> &y);
    void host_intersection_hessian_product_parallel(const std::vector<float3> &x, std::vector<float3> &y);
    void device_intersection_hessian_product(Stream &stream, View<float3> x, View<float3> y);
    void device_dispatch_intersection_hessian_product(Stream &stream, View<float3> x, View<float3> y);
    void get_visualize_curves(std::vector<float3> &points, std::vector<uint2> &segments,
                              std::vector<float3> &colors) const;

    // ---- Host stages -----------------------------------------------------------------
    void download_ef_pairs(Stream &stream);
    void prepare_ef_pairs(Device &device, Stream &stream);
    std::vector<std::vector<uint>> build_ef_pair_adjacency(const std::vector<uint2> &keys) const;
    void classify_contour_types();
    void compute_icm_response();
    void gia_contour_parallel_step();
    void build_region_pairs();
    void compute_gia_ef_response();

    // Edge-face pair count (word 1 of the host narrow-phase counters).
    uint host_ef_pair_count() const;
    // The detected edge-face pair count of the current frame's first Newton iteration:
    // the intersections of the state the frame started from.
    uint frame_start_ef_pair_count = 0;
    // The vertex positions the current frame started from (host copy of the first Newton
    // iteration's iterate, GIA only): GIA bounds a frame's pushes by the motion since then.
    std::vector<float3> frame_start_positions;

    // The model of this iteration's untangling terms along the direction (per-DOF
    // q_direction, per-vertex x_direction, host copies).
    UntanglingStepModel step_model(const std::vector<float3> &q_direction,
                                   const std::vector<float3> &x_direction) const;
    // Whether the swept bound of this iteration leaves out the candidates within the tangle
    // (both primitives touching a vertex of an edge-face intersection): ICM with
    // intersections present, which moves intersecting surfaces back through each other
    // and keeps no contour regions for the candidate filter. Every other candidate, and
    // the floor, still bounds the step.
    bool leaves_out_tangle_candidates() const;

    Shader<View<uint>> clear_uint_kernel;
    Shader<CollisionDataGroup, View<float3>, View<uint2>, View<uint3>, View<VertexProperty>, View<float>, uint>
        detect_ef_pairs_kernel;
    Shader<CollisionDataGroup, View<float3>, View<uint2>, View<uint3>, View<uint>, View<uint>, uint, uint,
           bool>
        convert_touching_contacts_kernel;
    Shader<CollisionDataGroup, View<float3>, View<float>> mark_penetrating_vertices_kernel;
    Shader<CollisionDataGroup> mark_intersecting_vertices_kernel;
    Shader<CollisionDataGroup> disable_flagged_contacts_kernel;
    Shader<View<CollisionPair::CollisionPairTemplate>, View<uint2>, View<uint>, View<uint>, View<uint>>
        disable_opposite_region_contacts_kernel;
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint3>, uint, bool>
        filter_vf_candidates_kernel;
    Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint2>, uint, bool>
        filter_ee_candidates_kernel;
    Shader<CollisionDataGroup, View<VertexToDofMap>, View<float3>, uint, View<float3>, View<float3>>
        intersection_hessian_product_kernel;

private:
    // Adds the pairs' penalty gradients and diagonal blocks to the host Newton system;
    // sign +1 adds k w G to the gradient (ICM), -1 subtracts it (GIA).
    void host_assemble_ef_penalty(float gradient_sign, const char *nan_message);
    uint contoured_pair_count(const char *method) const;
};

// ---- Free routines of the resolver stages -------------------------------------------------

// Statistics record of the input pair count (with prp_debug or collect_iteration_debug).
void record_input_ef_pair_count(const uint &count);
// Calls f(count, offset) over [0, n) in chunks of 0xFFFF00 indices.
void dispatch_in_chunks(const std::function<void(uint, uint)> &f, uint n);

// The degenerate test of the preparation: a weight of the crossing below kEfBorderWeight,
// at an end of the edge or on the face's border.
bool is_degenerate_ef_pair(const CollisionPair::EfPair &pair);

// Neighbour rule of one pair (see build_ef_pair_adjacency).
std::vector<uint> collect_adjacent_ef_pairs(uint edge_id, uint face_id, uint pair_index,
                                            const std::vector<std::vector<uint>> &pairs_by_edge,
                                            const std::vector<std::vector<uint>> &pairs_by_face,
                                            const std::vector<uint4> &edge_adj_edges,
                                            const std::vector<uint2> &edge_adj_faces, const std::vector<uint2> &keys);
// Loop-vertex candidates of pair k with key (e, F): one entry per triangle of e that
// shares its opposite vertex with F.
void append_loop_vertex_pairs(uint edge_id, uint face_id, uint pair_index, const std::vector<uint2> &edges,
                              const std::vector<uint3> &faces, const std::vector<uint2> &edge_adj_faces,
                              const std::vector<uint3> &face_edges, std::vector<uint2> &loop_vertex_keys,
                              std::vector<uint2> &loop_vertex_list);

// Contours, side labels and contour indices of the prepared pairs.
void build_intersection_contours(UntanglingData<std::vector> &untangling, const CollisionData<std::vector> &collision);
std::vector<std::vector<uint>> find_connected_components(const std::vector<std::vector<uint>> &neighbours,
                                                         const std::vector<std::vector<int>> &parity,
                                                         std::vector<uint> &side_labels);
// Whether edge e (an index into edge_adj_faces, which the caller checks) borders at most
// one face (0xffffffff marks a missing face): the boundary flag of an EF pair on it, in
// every contour classification.
inline bool is_open_edge(const MeshData<std::vector> &mesh, uint e) {
    const uint2 f = mesh.edge_adj_faces[e];
    return (f.x != 0xffffffffu ? 1u : 0u) + (f.y != 0xffffffffu ? 1u : 0u) <= 1;
}
int classify_contour(const std::vector<CollisionPair::EfPair> &pairs, const std::vector<uint> &side_labels,
                     const std::vector<std::vector<uint>> &neighbours, const std::vector<uint8_t> &boundary,
                     std::vector<uint8_t> &loop_pair_on_boundary, const std::vector<uint> &contour);
// The record of one contour from its pairs, as both PRP drivers keep it: its type with
// the boundary flags of its loop-vertex pairs (the flags are replaced), and per side
// whether it is closed there: at least one pair on the side and no non-loop pair on
// the side with a single neighbour.
void classify_contour_record(const std::vector<CollisionPair::EfPair> &pairs, const std::vector<uint> &side_labels,
                             const std::vector<std::vector<uint>> &neighbours, const std::vector<uint8_t> &boundary,
                             const std::vector<uint> &contour, PRPContourRecord &record);
PRPContourRecord build_contour_record(const std::vector<uint8_t> &boundary, const std::vector<uint> &side_labels,
                                      const std::vector<std::vector<uint>> &contours, uint detected_pair_count,
                                      uint contour_index);
// Display name of a contour type ("Undifined" outside 1..7).
const char *contour_type_name(int type);
void sort_pairs_along_edge(std::vector<uint> &pair_indices, const std::vector<CollisionPair::EfPair> &pairs);

void compute_visualize_curves(std::vector<float3> &points, std::vector<uint2> &segments, std::vector<float3> &colors,
                              const UntanglingData<std::vector> &untangling, const CollisionData<std::vector> &collision,
                              const SimulationData<std::vector> &sim);

// Writes both sides of contour c grown by ring_count vertex rings as one OBJ file and
// returns its path; positions are the current state. registration_id maps a sorted mesh
// index to its registration id. Failures raise std::runtime_error.
std::vector<std::string> export_contour_submeshes(const UntanglingData<std::vector> &untangling,
                                                  const CollisionData<std::vector> &collision,
                                                  const MeshData<std::vector> &mesh,
                                                  const std::vector<float3> &positions,
                                                  const std::function<uint(uint)> &registration_id,
                                                  std::string_view output_dir, uint contour_index, uint ring_count);

// The PRP drivers: the CPU one (PRP/CPU/driver.cpp) and the device one (PRP/Device/driver.cpp).
void host_resolve_intersections_PRP(nuvra::compute::Device &device, nuvra::compute::Stream &stream,
                                    CollisionData<nuvra::compute::Buffer> &collision_data,
                                    CollisionData<std::vector> &host_collision_data,
                                    UntanglingData<std::vector> &host_untangling_data,
                                    MeshData<std::vector> &host_mesh_data, SimulationData<std::vector> &host_sim_data);
void device_resolve_intersections_PRP(
    nuvra::compute::Device &device, nuvra::compute::Stream &stream, CollisionData<nuvra::compute::Buffer> &collision_data,
    CollisionData<std::vector> &host_collision_data, UntanglingData<nuvra::compute::Buffer> &untangling_data,
    UntanglingData<std::vector> &host_untangling_data, MeshData<nuvra::compute::Buffer> &mesh_data,
    MeshData<std::vector> &host_mesh_data, SimulationData<nuvra::compute::Buffer> &sim_data,
    SimulationData<std::vector> &host_sim_data, LbvhData<nuvra::compute::Buffer> &lbvh_face,
    LbvhData<nuvra::compute::Buffer> &lbvh_edge, DevicePRPPrecomputeShaders &shaders);

}  // namespace tolv
