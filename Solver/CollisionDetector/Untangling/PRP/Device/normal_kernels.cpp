// Unit normals of every face, edge and vertex at the current positions.
#include "Solver/CollisionDetector/Untangling/PRP/Device/shaders.h"
#include "Solver/CollisionDetector/Untangling/PRP/geometry.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Builds the kernels that compute unit normals on the device and submits them for a mesh. The face
// kernel derives one normal per triangle from the current positions, and the edge and vertex
// kernels then blend those normals over the adjacent faces by area. Both later passes read the
// buffer the face pass fills, so the order on the stream matters. The kernels must be compiled
// before device_compute_normals dispatches them.
template <typename T> using View = nuvra::compute::BufferView<T>;

// Area-weighted sum of the face normals listed in row i of a CSR, made unit length.
inline float3 weighted_normal(uint i, const View<uint> &csr, const View<float> &weight,
                              const View<float3> &face_normals) {
    // Offsets and entries share one buffer, and offsets count from its start. With csr = {3, 5, 6,
    // 7, 9, 4}, row 0 spans 3 to 5 and lists faces 7 and 9. An empty row leaves the sum at zero.
    const uint begin = csr[i], end = csr[i + 1];
    float3 acc(0.0f);
    for (uint k = 0; k < end - begin; ++k) {
        const uint g = csr[begin + k];
        acc = acc + face_normals[g] * weight[g];
    }
    return unit_or_zero(acc);
}

}  // namespace

void DevicePRPPrecomputeShaders::compile_normal_kernels(AsyncCompiler &compiler) {
    const nuvra::compute::Device &device = compiler.device;
    build_kernel(
        device, compute_face_normals,
        [](uint f, View<uint3> faces, View<float3> x, View<uint> face_mesh, View<uint> orientation, View<float3> out) {
            const uint3 t = faces[f];
            // The orientation flag is stored per mesh, so a face reaches it through its mesh id.
            out[f] = oriented_face_normal(x[t.x], x[t.y], x[t.z], orientation[face_mesh[f]] != 0u);
        });
    // Edges and vertices differ only in the CSR bound at dispatch, so one body serves both
    // kernels.
    const auto per_element = [](uint i, View<uint> csr, View<float> weight, View<float3> face_normals,
                                View<float3> out) { out[i] = weighted_normal(i, csr, weight, face_normals); };
    build_kernel(device, compute_edge_normals, per_element);
    build_kernel(device, compute_vert_normals, per_element);
}

namespace utils {

void device_compute_normals(nuvra::compute::Stream &stream, UntanglingData<nuvra::compute::Buffer> &untangling,
                            const MeshData<nuvra::compute::Buffer> &mesh,
                            const SimulationData<nuvra::compute::Buffer> &sim, uint num_faces, uint num_edges,
                            uint num_verts, const DevicePRPPrecomputeShaders &shaders) {
    // Larger buffers pass, since the dispatches below cover only the given counts.
    if (untangling.face_normals.size() < num_faces || untangling.edge_normals.size() < num_edges ||
        untangling.vertex_normals.size() < num_verts)
        nuvra::log_fatal("PRP normal buffers ({} faces, {} edges, {} vertices) are smaller than the mesh ({}, {}, {}).",
                         untangling.face_normals.size(), untangling.edge_normals.size(),
                         untangling.vertex_normals.size(), num_faces, num_edges, num_verts);
    // Must precede the two passes below, which read these face normals.
    if (num_faces > 0)
        stream << shaders
                      .compute_face_normals(mesh.sa_faces.view(), sim.x_iter.view(), mesh.sa_face_mesh_id.view(),
                                            mesh.sa_mesh_face_orientation.view(), untangling.face_normals.view())
                      .dispatch(num_faces);
    if (num_edges > 0)
        stream << shaders
                      .compute_edge_normals(mesh.edge_adj_faces_csr.view(), mesh.sa_face_area.view(),
                                            untangling.face_normals.view(), untangling.edge_normals.view())
                      .dispatch(num_edges);
    if (num_verts > 0)
        stream << shaders
                      .compute_vert_normals(mesh.vert_adj_faces.view(), mesh.sa_face_area.view(),
                                            untangling.face_normals.view(), untangling.vertex_normals.view())
                      .dispatch(num_verts);
}

}  // namespace utils
}  // namespace tolv
