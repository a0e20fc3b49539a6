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

// Reads the scene file at `path` (as given, relative paths against the working
// directory; a bare file name that does not exist there is looked up in the scenes
// folder), writes the parameters it names into the live scene parameters and calls
// on_object once per shell, in file order. The whole file is read and checked first:
// on any error nothing changes and no object is handed over. Errors are
// std::runtime_error naming the file and, for a value, its key and the value:
//  - a missing file, one that is not a regular file or is over kMaxSceneFileBytes,
//    one that is not valid JSON or whose top level is not an object;
//  - a key whose value has the wrong type or is out of range (integers beyond 32
//    bits, numbers that are not finite as float, vectors of other than three
//    numbers), implicit_dt that is not positive;
//  - a shell without a mesh file that exists, a mesh that cannot be read,
//    "material_type" that disagrees with the material's kind.
// Keys the loader does not know are ignored. Without live scene parameters:
// std::runtime_error once the file is parsed.
void load_scene_config(const std::function<void(const Initializer::WorldData &)> &on_object, std::string_view path);

}  // namespace tolv
