/*
 * Turns a JSON scene file into scene parameters and mesh objects. load_scene_config finds and
 * parses the file, reads the top-level keys into a copy of the live parameters, builds one object
 * per entry of "shells", and then commits the copy and hands the objects to the callback in file
 * order. A Node carries each JSON object together with its path in the file, so that the read
 * helpers can name the exact key they refuse. An absent key keeps the value already in the target,
 * so defaults come from the C++ records. The live parameter record must exist before a scene is
 * loaded.
 */
#include "Application/scene_runner_demo_config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Application/json_value.h"
#include "Application/scene_params.h"
#include "Application/sim_files.h"
#include "nuvra/log.h"

namespace tolv {

ResourcePaths init_resource_paths() {
    const std::string root = TOLV_RESOURCES_DIR;
    // The closing slashes matter: shell_mesh_file appends the relative path directly to
    // input_mesh_dir.
    return ResourcePaths{root + "/InputMesh/", root + "/InputMesh/vtks/"};
}

const ResourcePaths &resource_paths() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const ResourcePaths paths = init_resource_paths();
    return paths;
}

std::string scenes_dir() { return std::string(TOLV_RESOURCES_DIR) + "/Scenes/"; }

// The match is exact and case-sensitive, and unknown text falls through to cloth: "rigid" gives
// Cloth. Code that has to tell a misspelling from a real "Cloth" goes through find_material_kind
// instead.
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
    // The error_code overload does not throw on a failed query; such a path then counts as not
    // existing. A directory counts as existing.
    return std::filesystem::exists(path, ec);
}

// The last path component; both separators count.
std::string_view file_name_of(std::string_view path) {
    // "meshes/a.obj" gives "a.obj". A path that ends in a separator gives an empty name, and one
    // without separators comes back whole.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An object of the scene file and where it stands in it, for messages: keys are named
// with their path from the top ("shells[0].material.density").
struct Node {
    // Both references are borrowed: the value and the file name must outlive the Node and the
    // children made from it. The prefix is a copy of its own.
    const Value &value;
    const std::string &file;
    std::string prefix;  // empty at the top level, else ending in "."

    std::string key_path(std::string_view key) const { return prefix + std::string(key); }
    // From prefix "shells[0]." the key "material" gives "shells[0].material.", so a bad density is
    // reported as "shells[0].material.density".
    Node child(const Value &v, std::string_view key) const { return Node{v, file, key_path(key) + "."}; }
    std::optional<Value> find(std::string_view key) const { return value.find(key); }

    // Does not return, which is why the readers can dereference their optional right after the
    // test without an else.
    [[noreturn]] void bad(std::string_view key, const Value &v, std::string_view expected) const {
        file_input_error(fmt::format("Scene file {}: \"{}\" must be {}, got {}", file, key_path(key), expected,
                                     v.text()));
    }
};

constexpr std::string_view kFiniteNumber = "a finite number";
constexpr std::string_view kVector = "an array of three finite numbers";

// A number that is finite as a float.
std::optional<float> finite_float(const Value &v) {
    // Two failures end in the same empty result: a value that is not a number, and one that
    // becomes infinite or NaN as a float.
    const auto f = v.as_float();
    if (!f || !std::isfinite(*f)) return std::nullopt;
    return f;
}

// The read helpers share this contract: an absent key returns with the target untouched, and a
// present key of the wrong type is refused rather than skipped.
void read_bool(const Node &object, std::string_view key, bool &target) {
    const auto v = object.find(key);
    if (!v) return;
    const auto b = v->as_bool();
    if (!b) object.bad(key, *v, "true or false");
    target = *b;
}

void read_float(const Node &object, std::string_view key, float &target) {
    const auto v = object.find(key);
    if (!v) return;
    const auto f = finite_float(*v);
    if (!f) object.bad(key, *v, kFiniteNumber);
    target = *f;
}

void read_unsigned(const Node &object, std::string_view key, uint &target) {
    const auto v = object.find(key);
    if (!v) return;
    const auto u = v->as_uint64();
    // The comparison is made at 64 bits, before narrowing; otherwise 4294967296 would be stored as
    // 0.
    if (!u || *u > UINT32_MAX) object.bad(key, *v, "an integer from 0 to 4294967295");
    target = uint(*u);
}

// A 32-bit integer, signed or unsigned, stored as its bits: -1 is 4294967295 ("no cap"
// for the iteration counts).
void read_integer(const Node &object, std::string_view key, uint &target) {
    const auto v = object.find(key);
    if (!v) return;
    const auto u = v->as_uint64();
    const auto i = v->as_int64();
    // The unsigned reading is tried first and covers 0 to 4294967295; the signed one then takes
    // just the negatives. So -2 is stored as 4294967294, while 4294967296 and -2147483649 fit
    // neither branch and are refused.
    if (u && *u <= UINT32_MAX) target = uint(*u);
    else if (i && *i >= INT32_MIN && *i < 0) target = uint(uint32_t(int32_t(*i)));
    else object.bad(key, *v, "an integer from -2147483648 to 4294967295");
}

std::optional<float3> vector_of(const Value &v) {
    const std::vector<Value> elements = v.elements();
    if (!v.is_array() || elements.size() != 3) return std::nullopt;
    // Filled locally and returned only when all three elements pass, so a bad third element cannot
    // leave the caller's vector half written.
    float3 out;
    for (int i = 0; i < 3; ++i) {
        const auto f = finite_float(elements[size_t(i)]);
        if (!f) return std::nullopt;
        out[i] = *f;
    }
    return out;
}

void read_vector(const Node &object, std::string_view key, float3 &target) {
    const auto v = object.find(key);
    if (!v) return;
    const auto vec = vector_of(*v);
    if (!vec) object.bad(key, *v, kVector);
    target = *vec;
}

// Keeps an absent key (no value) apart from an empty string (a value of length 0); find_type_key
// relies on this to refuse "" while accepting a missing key.
std::optional<std::string_view> find_string(const Node &object, std::string_view key) {
    const auto v = object.find(key);
    if (!v) return std::nullopt;
    const auto s = v->as_string();
    if (!s) object.bad(key, *v, "a string");
    return s;
}

// The elements of an array value; each must be an object.
std::vector<Value> object_elements(const Node &object, std::string_view key) {
    const auto v = object.find(key);
    // A missing list is the same as an empty one, so a scene without "shells" loads with no
    // objects and a shell without "fixed_points" has no pins.
    if (!v) return {};
    if (!v->is_array()) object.bad(key, *v, "an array of objects");
    std::vector<Value> elements = v->elements();
    for (size_t i = 0; i < elements.size(); ++i)
        if (!elements[i].is_object()) object.bad(fmt::format("{}[{}]", key, i), elements[i], "an object");
    return elements;
}

// A value of the file through the field's checked writer, whose refusal names the file.
template <typename Write> void write_checked(const Node &root, Write &&write) {
    // The setters of SceneParams know the field but not the file, so their error is caught and
    // thrown again with the file name in front. The setter's own message has been logged by then.
    try {
        write();
    } catch (const std::runtime_error &e) {
        file_input_error(fmt::format("Scene file {}: {}", root.file, e.what()));
    }
}

// A coordinate vector of a shell: finite, components within the input range.
void read_coordinates(const Node &object, std::string_view key, float3 &target) {
    read_vector(object, key, target);
    // This test runs even when the key is absent, and a refusal dereferences find(key). The target
    // must therefore come in already within range, so that a refusal can only come from a value in
    // the file.
    if (!within_input_range(target))
        object.bad(key, *object.find(key), fmt::format("an array of three numbers of at most {:g} in size",
                                                       kMaxInputMagnitude));
}

void read_scene_params(const Node &root, SceneParams &params) {
    read_unsigned(root, "scene_id", params.scene_id);
    read_bool(root, "use_floor", params.use_floor);
    read_bool(root, "use_gpu", params.use_gpu);
    read_bool(root, "use_self_collision", params.use_self_collision);
    read_bool(root, "use_ccd_linesearch", params.use_ccd_linesearch);
    read_bool(root, "use_global_ccd", params.use_global_ccd);
    read_bool(root, "use_energy_linesearch", params.use_energy_linesearch);
    read_bool(root, "print_pcg_info", params.print_pcg_info);
    read_bool(root, "print_collision_info", params.print_collision_info);
    params.print_pcg_info = true;
    params.print_collision_info = true;
    if (const auto v = root.find("implicit_dt")) {
        const auto f = v->as_float();
        if (!f) root.bad("implicit_dt", *v, "a positive finite number of seconds");
        write_checked(root, [&] { params.set_implicit_dt(*f); });  // refuses 0, negative and non-finite steps
    }
    // The fields a frame steps with go through the same checked writers as from Python.
    float stiffness_collision = params.stiffness_collision;
    read_float(root, "stiffness_collision", stiffness_collision);
    if (root.find("stiffness_collision")) write_checked(root, [&] { params.set_stiffness_collision(stiffness_collision); });
    read_float(root, "stiffness_dirichlet", params.stiffness_dirichlet);
    read_integer(root, "load_state_frame", params.load_state_frame);
    read_integer(root, "nonlinear_iter_count", params.nonlinear_iter_count);
    uint pcg_iter_count = params.pcg_iter_count;
    // A file value of -1 has become 4294967295 before the setter sees it, so it passes as a very
    // high cap. A value of 0 stays 0 and is refused by the setter.
    read_integer(root, "pcg_iter_count", pcg_iter_count);
    if (root.find("pcg_iter_count")) write_checked(root, [&] { params.set_pcg_iter_count(pcg_iter_count); });
    float3 gravity = params.gravity;
    read_vector(root, "gravity", gravity);
    if (root.find("gravity")) write_checked(root, [&] { params.set_gravity(gravity); });
    uint contact_energy_type = params.contact_energy_type;
    // A negative type is refused here by the unsigned read; 2 and above get through and are
    // refused by the setter.
    read_unsigned(root, "contact_energy_type", contact_energy_type);
    if (root.find("contact_energy_type")) write_checked(root, [&] { params.set_contact_energy_type(contact_energy_type); });
    if (const auto v = root.find("pcg_relative_tolerance")) {
        // Plain as_float is enough, since the setter refuses infinity and NaN itself and states
        // the allowed range.
        const auto f = v->as_float();
        if (!f) root.bad("pcg_relative_tolerance", *v, "a number in [1e-07, 1)");
        write_checked(root, [&] { params.set_pcg_relative_tolerance(*f); });
    }
    // A logarithmic barrier is defined only for positive distances, so steps must not pass through
    // a contact, and the collision line search is forced on. This overrides a false in the file
    // while self-collision or the floor is on. It has to stay after the reads of the four values
    // it uses.
    if (params.contact_energy_type == 1 && (params.use_self_collision || params.use_floor))
        params.use_ccd_linesearch = true;
}

// The kind a material's "type" names: "Cloth", or a name that parse_material_type takes to
// another kind ("Tet" and "TetMaterial" name the tetrahedral kind too); nothing for any
// other text.
std::optional<MaterialType> find_material_kind(std::string_view text) {
    // Must be tested first: parse_material_type also returns Cloth for unknown text, so from here
    // on a Cloth result means that the name was not recognised. "TetMaterial" gives Tetrahedral;
    // "cloth" gives nothing.
    if (text == "Cloth") return MaterialType::Cloth;
    const MaterialType kind = parse_material_type(text);
    if (kind == MaterialType::Cloth) return std::nullopt;
    return kind;
}

// The type a string key names through `find` (names: the names it knows, for the message).
// Any other text ('rigid', ' Rigid', '', a misspelling) is refused, naming the object, the
// key and the value: taken as cloth, it would make a rigid body deform without a word.
std::optional<MaterialType> find_type_key(const Node &node, std::string_view key, std::string_view object_name,
                                          std::optional<MaterialType> (*find)(std::string_view),
                                          std::string_view names) {
    // The lookup is a parameter because the two callers accept different names: a shell's
    // "material_type" and a material's "type" have separate lists.
    const std::optional<std::string_view> text = find_string(node, key);
    if (!text) return std::nullopt;
    const auto type = find(*text);
    if (!type)
        file_input_error(fmt::format("Scene file {}: object '{}': \"{}\" must be one of {}, got {}", node.file,
                                     object_name, node.key_path(key), names, node.find(key)->text()));
    return type;
}

// A template, so the material records need only these five field names in common. Keys that are
// absent keep the defaults of the particular record.
template <typename M> void read_common(const Node &m, M &material) {
    read_float(m, "mass", material.mass);
    read_float(m, "density", material.density);
    read_float(m, "d_hat", material.d_hat);
    read_float(m, "contact_offset", material.contact_offset);
    read_float(m, "friction_mu", material.friction_mu);
}

// Starts from a fresh record of the given kind and reads just the keys of that kind, so a "radius"
// on a cloth material is passed over. Ranges are not tested here beyond being finite; load_shell
// calls check_material_parameters on the result.
Material::MaterialVariant read_material(const Node &m, MaterialType kind) {
    switch (kind) {
    case MaterialType::Cloth: {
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
    case MaterialType::Tetrahedral: {
        Material::TetMaterial t;
        read_float(m, "youngs_modulus", t.youngs_modulus);
        read_float(m, "poisson_ratio", t.poisson_ratio);
        read_common(m, t);
        t.is_shell = true;  // setup clears it for every tetrahedral material
        if (const auto s = find_string(m, "model")) t.model = parse_tet_model(*s);
        return t;
    }
    case MaterialType::Rigid: {
        Material::RigidMaterial r;
        read_float(m, "thickness", r.thickness);
        read_float(m, "stiffness", r.stiffness);
        read_common(m, r);
        r.is_shell = true;
        // Among the four kinds, rigid is the one where the file can choose this flag. True, set
        // just before, stands when the key is absent.
        read_bool(m, "is_shell", r.is_shell);
        if (const auto s = find_string(m, "model")) r.model = parse_rigid_model(*s);
        return r;
    }
    case MaterialType::Rod: {
        Material::RodMaterial r;
        read_float(m, "radius", r.radius);
        read_float(m, "bending_stiffness", r.bending_stiffness);
        read_float(m, "twisting_stiffness", r.twisting_stiffness);
        read_common(m, r);
        r.is_shell = true;
        if (const auto s = find_string(m, "model")) r.model = parse_rod_model(*s);
        return r;
    }
    }
    // Each case above returns, so control gets here only with a kind outside the four enumerators.
    nuvra::log_fatal("Material type {} is none of the four", uint32_t(kind));
}

Initializer::MakeFixedPointsInterface read_fixed_point_selection(const Node &e) {
    Initializer::MakeFixedPointsInterface selection;  // All, range 0.001, default animation record
    if (const auto s = find_string(e, "method")) {
        // An unknown method name is refused with the list of valid ones instead of falling back to
        // the default selection.
        const auto method = Initializer::find_fixed_points_type(*s);
        if (!method) e.bad("method", *e.find("method"), "one of " + Initializer::fixed_points_type_name_list());
        selection.method = *method;
    }
    read_float(e, "range", selection.range);
    // Also runs on the default of 0.001, which lies in the allowed range, so a refusal means that
    // the key is present and find("range") can be dereferenced.
    if (!Initializer::is_valid_fixed_point_range(selection.range))
        e.bad("range", *e.find("range"), "a fraction of the bounding box from 0 to 1");
    if (const auto fi_value = e.find("fixed_info")) {
        if (!fi_value->is_object()) e.bad("fixed_info", *fi_value, "an object");
        const Node fi = e.child(*fi_value, "fixed_info");
        Initializer::FixedInfo &info = selection.fixed_info;
        read_bool(fi, "use_translate", info.use_translate);
        read_vector(fi, "translate", info.translation);
        read_bool(fi, "use_rotate", info.use_rotate);
        read_vector(fi, "rotCenter", info.rotCenter);
        read_vector(fi, "rotAxis", info.rotAxis);
        read_float(fi, "rotAngVelDeg", info.rotAngVelDeg);
        read_bool(fi, "use_scale", info.use_scale);
        // Giving a scale switches scaling on, even beside "use_scale": false, which is why the
        // flag is read first. "setting_position" below works the same way, whereas translation and
        // rotation take effect by their own flags alone.
        if (fi.find("scale")) {
            read_vector(fi, "scale", info.scale);
            info.use_scale = true;
        }
        read_bool(fi, "use_setting_position", info.use_setting_position);
        if (fi.find("setting_position")) {
            read_vector(fi, "setting_position", info.setting_position);
            info.use_setting_position = true;
        }
    }
    return selection;
}

// The mesh file of a shell: "absolute_path" as given (a relative value against the
// working directory), else the mesh folder + "relative_path". A shell without either,
// or whose paths name nothing, is an error.
std::string shell_mesh_file(const Node &shell) {
    const auto abs = find_string(shell, "absolute_path");
    const auto rel = find_string(shell, "relative_path");
    // The absolute path wins if it exists. If it does not, the relative path is still tried, so a
    // scene can carry both and load on a machine that has just the mesh folder.
    if (abs && path_exists(std::string(*abs))) return std::string(*abs);
    const std::string candidate = rel ? resource_paths().input_mesh_dir + std::string(*rel) : std::string();
    if (rel && path_exists(candidate)) return candidate;
    // Here no candidate was found. A shell that gives no path at all gets its own message; substr
    // drops the final dot, so "shells[0]." is shown as "shells[0]".
    if (!abs && !rel)
        file_input_error(fmt::format("Scene file {}: \"{}\" names no mesh file: give \"absolute_path\" or "
                                     "\"relative_path\"",
                                     shell.file, shell.prefix.substr(0, shell.prefix.size() - 1)));
    // Lists what was tried. With both keys present the two parts are joined by "nor", and the
    // relative one also shows the full path that was checked.
    std::string tried;
    if (abs) tried = fmt::format("\"{}absolute_path\" '{}'", shell.prefix, *abs);
    if (rel)
        tried += fmt::format("{}\"{}relative_path\" '{}' (checked '{}')", abs ? " nor " : "", shell.prefix, *rel,
                             candidate);
    file_input_error(fmt::format("Scene file {}: mesh file not found: neither {} exists", shell.file, tried));
}

// Builds one shell's object.
Initializer::WorldData load_shell(const Node &shell) {
    const std::string mesh_file = shell_mesh_file(shell);

    Initializer::WorldData object;
    // The name is settled before the material is read because the type errors, the parameter check
    // and the pin warning all quote it. Without "model_name" it is the mesh file's name, such as
    // "a.obj".
    if (const auto name = find_string(shell, "model_name")) object.name = std::string(*name);
    else object.name = std::string(file_name_of(mesh_file));
    object.load_mesh_from_file(mesh_file);

    read_coordinates(shell, "translation", object.translation);
    read_coordinates(shell, "rotation", object.rotation);
    if (const auto v = shell.find("scale")) {
        // A single number is tried first, then an array of three. Anything else, such as [1, 2] or
        // a string, is refused.
        if (const auto s = finite_float(*v)) object.set_scale(float3(*s));
        else if (const auto vec = vector_of(*v)) object.set_scale(*vec);
        else shell.bad("scale", *v, "a finite number or an array of three finite numbers");
    }

    const std::optional<MaterialType> shell_type = find_type_key(shell, "material_type", object.name,
                                                                 Material::find_material_type,
                                                                 "Cloth, Tetrahedral, Rigid, Rod");
    // Takes effect even when the shell has no "material"; if there is one, the kind chosen below
    // replaces it. Without the key the object keeps its own default.
    if (shell_type) object.material_type = *shell_type;

    std::optional<Value> material;
    if (const auto m = shell.find("material")) {
        // In an array the first element that is an object is used and later ones are ignored. An
        // array without an object is refused, but an empty object is accepted and yields a
        // material with default values.
        if (m->is_object()) material = *m;
        else
            for (const Value &e : m->elements())
                if (e.is_object()) {
                    material = e;
                    break;
                }
        if (!material) shell.bad("material", *m, "an object, or an array that holds one");
    }
    if (material) {
        const Node m = shell.child(*material, "material");
        // The material's own "type", else the shell's "material_type", else cloth.
        const std::optional<MaterialType> material_type = find_type_key(
            m, "type", object.name, find_material_kind, "Cloth, Tet, Tetrahedral, TetMaterial, Rigid, Rod");
        // Example: "material_type" "Rigid" and a material without "type" give a rigid material;
        // with neither key the result is cloth.
        const MaterialType kind = material_type.value_or(shell_type.value_or(MaterialType::Cloth));
        // Compares kinds, not text, and only when both keys are given: "Tetrahedral" on the shell
        // agrees with "Tet" in the material, while "Rigid" with "Tet" is an error.
        if (material_type && shell_type && *material_type != *shell_type) {
            nuvra::log_error("material_type and material.type mismatch");
            throw std::runtime_error(fmt::format("Scene file {}: \"{}material_type\" {} and \"{}material.type\" {} "
                                                 "do not match (material_type and material.type mismatch)",
                                                 shell.file, shell.prefix, shell.find("material_type")->text(),
                                                 shell.prefix, m.find("type")->text()));
        }
        object.physics_material = read_material(m, kind);
        object.material_chosen = true;
        Material::check_material_parameters(object.physics_material, object.name);
        // Written back so that material_type matches the record held in physics_material, also
        // when only the material named its type.
        object.material_type = kind;
    }

    const std::vector<Value> fixed = object_elements(shell, "fixed_points");
    // The index goes into the child's path, so a bad entry is reported as, for example,
    // "shells[0].fixed_points[2].range".
    for (size_t i = 0; i < fixed.size(); ++i)
        object.add_fixed_point_info(read_fixed_point_selection(shell.child(fixed[i], fmt::format("fixed_points[{}]", i))),
                                    Initializer::kDefaultFixedPointStiffness);
    // The records are kept with the object, but no step moves a pin by them: the
    // targets stay where setup puts them until Python moves them.
    const std::vector<Initializer::FixedInfo> &infos = object.fixed_point_infos;
    // any_of gives one warning per object, however many of its records are animated.
    if (std::any_of(infos.begin(), infos.end(), Initializer::fixed_info_is_animated))
        nuvra::log_warn("Object '{}': the fixed_info animation of its fixed points is not applied; its pins stay at "
                        "their rest positions unless moved with update_per_vertex_animation or "
                        "update_per_body_animation.",
                        object.name);
    return object;
}

// The scene file for path: the path as given (relative to the working directory when
// relative); for a bare file name that does not exist there, the bundled scene of that
// name in the scenes folder. Anything else is an error.
std::string find_scene_file(const std::string &path, const std::string &scenes) {
    // The path as given comes first, so a file in the working directory hides a bundled scene of
    // the same name.
    if (path_exists(path)) return path;
    // True when the path is not empty and has no separator: "demo.json" may be looked up in the
    // scenes folder, but "./demo.json" may not.
    const bool bare_name = !path.empty() && file_name_of(path).size() == path.size();
    if (bare_name && path_exists(scenes + path)) return scenes + path;
    file_input_error(bare_name ? fmt::format("Cannot find scene file '{}': it is neither in the working directory "
                                             "'{}' nor in the scenes folder '{}'",
                                             path, std::filesystem::current_path().string(), scenes)
                               : fmt::format("Cannot find scene file '{}'", path));
}

}  // namespace

void load_scene_config(const std::function<void(const Initializer::WorldData &)> &on_object, std::string_view path) {
    // Comes before any file lookup: a string_view can hold a zero byte, and system calls that take
    // C strings would end the path there.
    require_path_without_nul(path);
    const std::string scene_file = find_scene_file(std::string(path), scenes_dir());
    const std::string text = read_input_file(scene_file, kMaxSceneFileBytes, "Unable to open scene file: {}");
    std::string reason;
    const std::unique_ptr<json::Document> doc = json::Document::parse(text, &reason);
    if (!doc) file_input_error(fmt::format("Cannot parse scene file {}: {}", scene_file, reason));
    const Value root = doc->root();
    if (!root.is_object())
        file_input_error(fmt::format("Scene file {}: the top level must be a JSON object, got {}", scene_file,
                                     root.text()));

    // Everything is read and checked before anything changes: a bad file leaves the
    // scene parameters as they were and hands over no object.
    const Node top{root, scene_file, ""};
    // A copy, taken from the live record, so keys missing from the file keep their current values
    // rather than the built-in defaults. Throws if no record exists yet.
    SceneParams params = get_scene_params();
    read_scene_params(top, params);
    std::vector<Initializer::WorldData> objects;
    const std::vector<Value> shells = object_elements(top, "shells");
    // The prefix ends in a dot because key_path appends the key directly: "shells[0]." and "scale"
    // give "shells[0].scale".
    for (size_t i = 0; i < shells.size(); ++i)
        objects.push_back(load_shell(Node{shells[i], scene_file, fmt::format("shells[{}].", i)}));

    // Replaces the whole record, counters and statistics maps included, with the copy taken above.
    // It comes before the callbacks so that on_object sees the new parameters. If a callback
    // throws, the parameters stay changed and the objects already handed over are not taken back.
    get_scene_params() = params;
    for (const Initializer::WorldData &object : objects) on_object(object);
}

}  // namespace tolv
