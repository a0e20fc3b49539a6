#include "Application/scene_runner_demo_config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Application/json_value.h"
#include "Application/scene_params.h"
#include "nuvra/log.h"

namespace tolv {

ResourcePaths init_resource_paths() {
    const std::string root = TOLV_RESOURCES_DIR;
    return ResourcePaths{root + "/InputMesh/", root + "/InputMesh/vtks/"};
}

const ResourcePaths &resource_paths() {
    static const ResourcePaths paths = init_resource_paths();
    return paths;
}

std::string scenes_dir() { return std::string(TOLV_RESOURCES_DIR) + "/Scenes/"; }

Material::MaterialType parse_material_type(std::string_view text) {
    if (text == "Tet" || text == "Tetrahedral" || text == "TetMaterial") return Material::MaterialType::Tetrahedral;
    if (text == "Rigid") return Material::MaterialType::Rigid;
    if (text == "Rod") return Material::MaterialType::Rod;
    return Material::MaterialType::Cloth;
}

namespace {

using json::Value;
using Material::MaterialType;

bool path_exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The last path component; both separators count.
std::string_view file_name_of(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads the whole file; nullopt when it cannot be opened or read (folders included).
std::optional<std::string> read_file(const std::string &path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

void read_bool(const Value &object, std::string_view key, bool &target) {
    if (const auto v = object.find(key))
        if (const auto b = v->as_bool()) target = *b;
}

void read_float(const Value &object, std::string_view key, float &target) {
    if (const auto v = object.find(key))
        if (const auto f = v->as_float()) target = *f;
}

void read_unsigned(const Value &object, std::string_view key, uint &target) {
    if (const auto v = object.find(key))
        if (const auto u = v->as_unsigned_low32()) target = *u;
}

void read_integer(const Value &object, std::string_view key, uint &target) {
    if (const auto v = object.find(key))
        if (const auto u = v->as_integer_low32()) target = *u;
}

void read_vector(const Value &object, std::string_view key, float element_default, float3 &target) {
    if (const auto v = object.find(key))
        if (const auto vec = v->as_vector(element_default)) target = *vec;
}

std::optional<std::string_view> find_string(const Value &object, std::string_view key) {
    if (const auto v = object.find(key)) return v->as_string();
    return std::nullopt;
}

// An iteration cap: any JSON integer, stored as its low 32 bits, so -1 is 4294967295
// ("no cap"). Reals and other types are ignored.
void read_iteration_cap(const Value &object, std::string_view key, uint &target) {
    const auto v = object.find(key);
    if (!v) return;
    if (const auto u = v->as_integer_low32()) target = *u;
}

void read_scene_params(const Value &root, SceneParams &params) {
    if (root.is_object()) {
        read_unsigned(root, "scene_id", params.scene_id);
        read_bool(root, "use_floor", params.use_floor);
        read_bool(root, "use_gpu", params.use_gpu);
        read_bool(root, "use_self_collision", params.use_self_collision);
        read_bool(root, "use_ccd_linesearch", params.use_ccd_linesearch);
        read_bool(root, "use_global_ccd", params.use_global_ccd);
        read_bool(root, "use_energy_linesearch", params.use_energy_linesearch);
        read_bool(root, "print_pcg_info", params.print_pcg_info);
        read_bool(root, "print_collision_info", params.print_collision_info);
    }
    params.print_pcg_info = true;
    params.print_collision_info = true;
    if (root.is_object()) {
        if (const auto v = root.find("implicit_dt")) {
            if (const auto f = v->as_float()) {
                try {
                    params.set_implicit_dt(*f);  // refuses 0, negative and non-finite steps
                } catch (const std::runtime_error &) {
                }
            }
        }
        read_float(root, "stiffness_collision", params.stiffness_collision);
        read_float(root, "stiffness_dirichlet", params.stiffness_dirichlet);
        read_integer(root, "load_state_frame", params.load_state_frame);
        read_iteration_cap(root, "nonlinear_iter_count", params.nonlinear_iter_count);
        read_iteration_cap(root, "pcg_iter_count", params.pcg_iter_count);
        read_vector(root, "gravity", 0.0f, params.gravity);
        read_unsigned(root, "contact_energy_type", params.contact_energy_type);
    }
    if (params.contact_energy_type == 1 && (params.use_self_collision || params.use_floor))
        params.use_ccd_linesearch = true;
}

// The material kinds a material object can name; Fallback builds a cloth record.
enum class MaterialKind { Cloth, Tetrahedral, Rigid, Rod, Fallback };

MaterialKind material_kind_of(std::string_view text) {
    if (text == "Cloth") return MaterialKind::Cloth;
    if (text == "Tet" || text == "Tetrahedral" || text == "TetMaterial") return MaterialKind::Tetrahedral;
    if (text == "Rigid") return MaterialKind::Rigid;
    if (text == "Rod") return MaterialKind::Rod;
    return MaterialKind::Fallback;
}

template <typename M> void read_common(const Value &m, M &material) {
    read_float(m, "mass", material.mass);
    read_float(m, "density", material.density);
    read_float(m, "d_hat", material.d_hat);
    read_float(m, "contact_offset", material.contact_offset);
    read_float(m, "friction_mu", material.friction_mu);
}

Material::MaterialVariant read_material(const Value &m, MaterialKind kind) {
    switch (kind) {
    case MaterialKind::Cloth: {
        Material::ClothMaterial c;
        read_float(m, "thickness", c.thickness);
        read_float(m, "youngs_modulus", c.youngs_modulus);
        read_float(m, "poisson_ratio", c.poisson_ratio);
        read_float(m, "area_bending_stiffness", c.area_bending_stiffness);
        read_common(m, c);
        c.is_shell = true;
        if (const auto s = find_string(m, "stretch_model")) c.stretch_model = parse_stretch_model(*s);
        if (const auto s = find_string(m, "bending_model")) c.bending_model = parse_bending_model(*s);
        return c;
    }
    case MaterialKind::Tetrahedral: {
        Material::TetMaterial t;
        read_float(m, "youngs_modulus", t.youngs_modulus);
        read_float(m, "poisson_ratio", t.poisson_ratio);
        read_common(m, t);
        t.is_shell = true;  // setup clears it for every tetrahedral material
        if (const auto s = find_string(m, "model")) t.model = parse_tet_model(*s);
        return t;
    }
    case MaterialKind::Rigid: {
        Material::RigidMaterial r;
        read_float(m, "thickness", r.thickness);
        read_float(m, "stiffness", r.stiffness);
        read_common(m, r);
        r.is_shell = true;
        read_bool(m, "is_shell", r.is_shell);
        if (const auto s = find_string(m, "model")) r.model = parse_rigid_model(*s);
        return r;
    }
    case MaterialKind::Rod: {
        Material::RodMaterial r;
        read_float(m, "radius", r.radius);
        read_float(m, "bending_stiffness", r.bending_stiffness);
        read_float(m, "twisting_stiffness", r.twisting_stiffness);
        read_common(m, r);
        r.is_shell = true;
        if (const auto s = find_string(m, "model")) r.model = parse_rod_model(*s);
        return r;
    }
    case MaterialKind::Fallback: break;
    }
    Material::ClothMaterial c;
    read_float(m, "thickness", c.thickness);
    read_float(m, "d_hat", c.d_hat);
    read_float(m, "contact_offset", c.contact_offset);
    c.is_shell = true;
    return c;
}

Initializer::MakeFixedPointsInterface read_fixed_point_selection(const Value &e) {
    Initializer::MakeFixedPointsInterface selection;  // All, range 0.001, default animation record
    if (const auto s = find_string(e, "method")) selection.method = Initializer::parse_fixed_points_type(*s);
    read_float(e, "range", selection.range);
    if (const auto fi = e.find("fixed_info"); fi && fi->is_object()) {
        Initializer::FixedInfo &info = selection.fixed_info;
        read_bool(*fi, "use_translate", info.use_translate);
        read_vector(*fi, "translate", 0.0f, info.translation);
        read_bool(*fi, "use_rotate", info.use_rotate);
        read_vector(*fi, "rotCenter", 0.0f, info.rotCenter);
        read_vector(*fi, "rotAxis", 0.0f, info.rotAxis);
        read_float(*fi, "rotAngVelDeg", info.rotAngVelDeg);
        read_bool(*fi, "use_scale", info.use_scale);
        if (const auto v = fi->find("scale"))
            if (const auto vec = v->as_vector(1.0f)) {
                info.scale = *vec;
                info.use_scale = true;
            }
        read_bool(*fi, "use_setting_position", info.use_setting_position);
        if (const auto v = fi->find("setting_position"))
            if (const auto vec = v->as_vector(0.0f)) {
                info.setting_position = *vec;
                info.use_setting_position = true;
            }
    }
    return selection;
}

// Builds one shell's object and hands it over; skipped shells return early.
void load_shell(const Value &shell, const std::function<void(const Initializer::WorldData &)> &on_object) {
    std::string mesh_file;
    if (const auto abs = find_string(shell, "absolute_path")) {
        const std::string candidate(*abs);
        if (path_exists(candidate)) mesh_file = candidate;
        else nuvra::log_warn("absolute_dir '{}' not found", *abs);
    }
    if (mesh_file.empty()) {
        if (const auto rel = find_string(shell, "relative_path")) {
            const std::string candidate = resource_paths().input_mesh_dir + std::string(*rel);
            if (path_exists(candidate)) mesh_file = candidate;
            else nuvra::log_warn("relative_path '{}' (checked '{}') not found", *rel, candidate);
        }
    }
    if (mesh_file.empty()) {
        nuvra::log_warn(
            "Neither 'absolute_path' nor 'relative_path' exist or point to a valid file for this shell; skipping shell");
        return;
    }

    Initializer::WorldData object;
    if (const auto name = find_string(shell, "model_name")) object.name = std::string(*name);
    else object.name = std::string(file_name_of(mesh_file));
    object.load_mesh_from_file(mesh_file);

    read_vector(shell, "translation", 0.0f, object.translation);
    read_vector(shell, "rotation", 0.0f, object.rotation);
    if (const auto v = shell.find("scale")) {
        if (const auto s = v->as_float()) object.set_scale(float3(*s));
        else if (const auto vec = v->as_vector(1.0f)) object.set_scale(*vec);
    }

    const auto material_type_value = shell.find("material_type");
    const std::optional<std::string_view> material_type_text =
        material_type_value ? material_type_value->as_string() : std::nullopt;
    if (material_type_text) {
        if (*material_type_text == "Rigid") object.material_type = MaterialType::Rigid;
        else if (*material_type_text == "Tetrahedral") object.material_type = MaterialType::Tetrahedral;
        else if (*material_type_text == "Rod") object.material_type = MaterialType::Rod;
        else object.material_type = MaterialType::Cloth;
    }

    std::optional<Value> material;
    if (const auto m = shell.find("material")) {
        if (m->is_object()) material = *m;
        else
            for (const Value &e : m->elements())
                if (e.is_object()) {
                    material = e;
                    break;
                }
    }
    if (material) {
        std::string_view kind_text = "Cloth";
        if (const auto type = find_string(*material, "type")) kind_text = *type;
        else if (material_type_text) kind_text = *material_type_text;
        const MaterialKind kind = material_kind_of(kind_text);
        object.physics_material = read_material(*material, kind);
        Material::check_material_parameters(object.physics_material, object.name);
        if (!material_type_value) {
            object.material_type = kind == MaterialKind::Fallback ? MaterialType::Cloth : MaterialType(uint32_t(kind));
        } else if (kind != MaterialKind::Fallback && parse_material_type(kind_text) != object.material_type) {
            nuvra::log_error("material_type and material.type mismatch");
            throw std::runtime_error("material_type and material.type mismatch");
        }
    }

    if (const auto fixed = shell.find("fixed_points"))
        for (const Value &e : fixed->elements())
            if (e.is_object())
                object.add_fixed_point_info(read_fixed_point_selection(e), Initializer::kDefaultFixedPointStiffness);
    // The records are kept with the object, but no step moves a pin by them: the
    // targets stay where setup puts them until Python moves them.
    const std::vector<Initializer::FixedInfo> &infos = object.fixed_point_infos;
    if (std::any_of(infos.begin(), infos.end(), Initializer::fixed_info_is_animated))
        nuvra::log_warn("Object '{}': the fixed_info animation of its fixed points is not applied; its pins stay at "
                        "their rest positions unless moved with update_per_vertex_animation or "
                        "update_per_body_animation.",
                        object.name);

    on_object(object);
}

}  // namespace

void load_scene_config(const std::function<void(const Initializer::WorldData &)> &on_object, std::string_view path) {
    const std::string scenes = scenes_dir();
    const std::string path_text(path);
    std::string scene_file;
    if (!path_text.empty() && path_text.front() == '/' && path_exists(path_text)) scene_file = path_text;
    else if (path_exists(scenes + path_text)) scene_file = scenes + path_text;
    else if (path_exists(scenes + std::string(file_name_of(path_text))))
        scene_file = scenes + std::string(file_name_of(path_text));
    else {
        nuvra::log_warn("Cannot find json file at provided path '{}' nor in '{}', using default scene params", path,
                        scenes);
        return;
    }

    const std::optional<std::string> text = read_file(scene_file);
    if (!text) {
        nuvra::log_warn("Found json candidate '{}' but failed to open it, using default scene params", scene_file);
        return;
    }
    const std::unique_ptr<json::Document> doc = json::Document::parse(*text);
    if (!doc) {
        nuvra::log_warn("Cannot parse json file: {}, using default scene params", path);
        return;
    }

    const Value root = doc->root();
    read_scene_params(root, get_scene_params());

    if (!root.is_object()) return;
    if (const auto shells = root.find("shells"))
        for (const Value &shell : shells->elements())
            if (shell.is_object()) load_shell(shell, on_object);
}

}  // namespace tolv
