// The solver's pinned tables: one target per fixed point of a deformable object and one
// target transform per pinned rigid body.
#include <array>

#include "Solver/SimulationCore/initializer_sim.h"
#include "Solver/SimulationCore/initializer_sim_detail.h"

namespace tolv::Initializer {

using detail::input_error;

float3 get_rest_position(const WorldData &object, uint k) {
    const auto &positions = object.input_mesh.positions;
    // input_error throws, so the read of positions[k] below is reached only with a valid index.
    // For the fixed points of deformable objects this is the range check that init_pinned_points
    // relies on.
    if (k >= positions.size()) input_error("Vertex ID out of range in get_rest_position");
    const float4x4 M = make_object_transform(object.translation, object.rotation, object.scale);
    const std::array<float, 3> &p = positions[k];
    return transform_point(M, float3(p[0], p[1], p[2]));
}

void init_pinned_points(const std::vector<WorldData> &objects, const MeshData<std::vector> &mesh,
                        const SimulationData<std::vector> &sim, PinnedPointTables tables) {
    // The slot maps hold indices into the target lists, so all four are emptied together; a slot
    // left from an earlier call would name a wrong or absent target.
    tables.vertex_slots.clear();
    tables.body_slots.clear();
    tables.vertex_targets.clear();
    tables.body_targets.clear();
    // The extra prefix entry is needed because a body's vertex count is read as vert_prefix[i + 1]
    // - vert_prefix[i].
    if (objects.size() < mesh.num_meshes || mesh.vert_prefix.size() < size_t(mesh.num_meshes) + 1)
        nuvra::log_fatal("init_pinned_points: {} objects and {} prefixes for {} meshes", objects.size(),
                         mesh.vert_prefix.size(), mesh.num_meshes);
    for (uint i = 0; i < mesh.num_meshes; ++i) {
        const WorldData &o = objects[i];
        if (o.fixed_point_indices.empty()) continue;
        const uint p = mesh.vert_prefix[i];
        if (Material::material_kind(o.physics_material) == Material::MaterialType::Rigid) {
            // The body is found through its first fixed point, which must be one of its vertices.
            const uint k = o.fixed_point_indices.front();
            const uint count = mesh.vert_prefix[i + 1] - p;
            if (k >= count)
                input_error("Fixed point {} of rigid object '{}' is out of range: the object has {} vertices.", k,
                            o.name, count);
            // The sum is formed in size_t so that it cannot wrap in 32 bits and pass the test.
            // vert_to_dof must already be filled when this runs.
            if (size_t(p) + k >= sim.vert_to_dof.size())
                nuvra::log_fatal("init_pinned_points: vertex {} beyond the {} mapped vertices", p + k,
                                 sim.vert_to_dof.size());
            tables.body_slots[i] = uint(tables.body_targets.size());
            PinnedBodyTarget body;
            body.dof_start = sim.vert_to_dof[p + k].dof();
            body.translation = o.translation;
            body.rotation = o.rotation;
            body.scale = float3(1.0f);
            tables.body_targets.push_back(body);
        } else {
            for (const uint k : o.fixed_point_indices) {
                const uint v = p + k;
                const float3 target = get_rest_position(o, k);
                // The slot is taken before the push, so it equals the new record's index: with
                // vert_prefix 100, k = 7 and three targets stored, vertex 107 gets slot 3. An
                // index listed twice adds two targets, and the slot names the later one.
                tables.vertex_slots[v] = uint(tables.vertex_targets.size());
                tables.vertex_targets.push_back(PinnedVertexTarget{v, target});
            }
        }
    }
}

}  // namespace tolv::Initializer
