#pragma once
// Small scenes for the simulation-data tests: cloth grids and closed unit cubes as world
// data, turned into host mesh data through the setup's own mesh stage.
#include <array>
#include <cstdint>
#include <vector>

#include "Application/world_data.h"
#include "Solver/SimulationCore/initializer_mesh.h"
#include "Solver/SimulationCore/mesh_data.h"

namespace tolv::testing {

// A named world object of the given mesh and material.
template <typename MaterialT>
Initializer::WorldData world_object(const char *name, const std::vector<std::array<float, 3>> &pos,
                                    const std::vector<std::array<uint32_t, 3>> &faces, const MaterialT &mat,
                                    Material::MaterialType type) {
    Initializer::WorldData w;
    w.name = name;
    w.load_mesh_from_arrays(pos, faces);
    w.physics_material = mat;
    w.material_type = type;
    return w;
}

// An n x n vertex grid of spacing h in the xz-plane (y = 0), two triangles per cell.
inline Initializer::WorldData make_cloth_grid(uint32_t n, float h, Material::StretchModel stretch,
                                              const char *name = "cloth") {
    std::vector<std::array<float, 3>> pos;
    std::vector<std::array<uint32_t, 3>> faces;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i) pos.push_back({float(i) * h, 0.0f, float(j) * h});
    for (uint32_t j = 0; j + 1 < n; ++j)
        for (uint32_t i = 0; i + 1 < n; ++i) {
            const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            faces.push_back({a, c, b});
            faces.push_back({b, c, d});
        }
    Material::ClothMaterial mat;
    mat.stretch_model = stretch;
    return world_object(name, pos, faces, mat, Material::MaterialType::Cloth);
}

// The unit cube [0, 1]^3 with outward-facing triangles.
inline Initializer::WorldData make_unit_cube(bool solid, const char *name = "cube") {
    const std::vector<std::array<float, 3>> pos = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                                   {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    const std::vector<std::array<uint32_t, 3>> faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7},
                                                        {0, 1, 5}, {0, 5, 4}, {3, 7, 6}, {3, 6, 2},
                                                        {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    Material::RigidMaterial mat;
    mat.is_solid = solid;
    return world_object(name, pos, faces, mat, Material::MaterialType::Rigid);
}

// Registration ids in list order, then the setup's ordering and mesh stage.
inline void build_mesh_data(std::vector<Initializer::WorldData> &objects, MeshData<std::vector> &mesh) {
    for (size_t i = 0; i < objects.size(); ++i) objects[i].registration_id = uint32_t(i);
    Initializer::prepare_world_data(objects);
    Initializer::init_mesh_data(objects, mesh);
}

// The same, returning the mesh data.
inline MeshData<std::vector> build_mesh_data(std::vector<Initializer::WorldData> &objects) {
    MeshData<std::vector> mesh;
    build_mesh_data(objects, mesh);
    return mesh;
}

}  // namespace tolv::testing
