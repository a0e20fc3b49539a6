#pragma once
// The JSON scene loader: scene parameters and one world data object per shell.
#include <functional>
#include <string>
#include <string_view>

#include "Application/world_data.h"

namespace tolv {

// Folders of the resources tree (absolute, with a trailing "/").
struct ResourcePaths {
    std::string input_mesh_dir;  // <resources>/InputMesh/
    std::string vtk_dir;         // <resources>/InputMesh/vtks/
};
// Forms the folder strings; resource_paths() holds the result made on first use.
ResourcePaths init_resource_paths();
const ResourcePaths &resource_paths();
// <resources>/Scenes/
std::string scenes_dir();

// Material kind of a kind string: "Tet", "Tetrahedral", "TetMaterial" -> Tetrahedral,
// "Rigid" -> Rigid, "Rod" -> Rod, anything else -> Cloth. Exact and case-sensitive.
Material::MaterialType parse_material_type(std::string_view text);

// Reads the scene file at `path` (absolute, else looked up under the scenes folder,
// else by its file name there), writes the parameters it names into the live scene
// parameters and calls on_object once per usable shell, in file order.
//  - A missing, unreadable or malformed file: a warning; nothing changes.
//  - A shell without a usable mesh file: warnings; the shell is skipped.
//  - implicit_dt that is not positive and finite, and negative iteration counts, are
//    refused with an error log; the field keeps its previous value and loading goes on.
//  - "material_type" that disagrees with the material's kind, a mesh that cannot be
//    read, or an invalid fixed-point method: error log, std::runtime_error; the load
//    stops (shells already handed over stay handed over).
//  - Without live scene parameters: std::runtime_error once the file is parsed.
void load_scene_config(const std::function<void(const Initializer::WorldData &)> &on_object, std::string_view path);

}  // namespace tolv
