// MaterialType, QuasiStaticInertiaMode, MakeFixedPointsInterface, WorldData, ConstWorldData.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Application/scene_params.h"
#include "bindings/py_solver.h"

namespace tolv_py {

using tolv::float3;
using tolv::Initializer::FixedPointsType;
using tolv::Initializer::kDefaultFixedPointStiffness;
using tolv::Initializer::MakeFixedPointsInterface;
using tolv::Initializer::WorldData;
namespace Material = tolv::Material;

namespace {

// The six members every material kind starts with.
template <typename M>
void set_common_material(M &mat, float contact_offset, float mass, float density, float d_hat, bool is_shell) {
    // The material setters call this first, then fill in what is special to their kind, and only
    // then run the parameter check, so the check sees these values as well.
    mat.contact_offset = contact_offset;
    mat.mass = mass;
    mat.density = density;
    mat.d_hat = d_hat;
    // Friction is fixed at 0.5 for the four kinds; none of the Python setters offers it as an
    // argument.
    mat.friction_mu = 0.5f;
    mat.is_shell = is_shell;
}


// Bodies shared by WorldData and ConstWorldData.
py::list fixed_point_indices(const WorldData &w) {
    // Builds a new list in the order in which the record stores the indices. Changing that list in
    // Python does not change the pins, and an index that was added twice appears twice.
    py::list out;
    for (uint32_t i : w.fixed_point_indices) out.append(i);
    return out;
}

// Computes the positions anew from the record on each call, so a later call reflects changes made
// to the record in between. The returned array is a copy, and a mesh without vertices gives shape
// (0, 3).
py::array_t<float> rest_positions(const WorldData &w) {
    std::vector<std::array<float, 3>> rest;
    w.compute_rest_positions(rest);
    py::array_t<float> out({rest.size(), size_t(3)});
    auto m = out.mutable_unchecked<2>();
    for (size_t i = 0; i < rest.size(); ++i)
        for (size_t k = 0; k < 3; ++k) m(i, k) = rest[i][k];
    return out;
}

// Returns a new list of three plain floats. Assigning to its elements does not reach the record;
// the set_ methods are the way to change it.
py::list float3_list(const float3 &v) {
    py::list out;
    out.append(v.x);
    out.append(v.y);
    out.append(v.z);
    return out;
}

using WD = WorldDataWrapper;

}  // namespace

void register_enums(py::module_ &m) {
    // export_values also puts Cloth, Tetrahedral, Rigid and Rod directly into the module, so
    // Python can write either MaterialType.Cloth or the bare module attribute.
    py::enum_<Material::MaterialType>(m, "MaterialType")
        .value("Cloth", Material::MaterialType::Cloth)
        .value("Tetrahedral", Material::MaterialType::Tetrahedral)
        .value("Rigid", Material::MaterialType::Rigid)
        .value("Rod", Material::MaterialType::Rod)
        .export_values();
    // There is no export_values here, so names as general as Off and Full are found only under
    // QuasiStaticInertiaMode.
    py::enum_<tolv::QuasiStaticInertiaMode>(m, "QuasiStaticInertiaMode")
        .value("Off", tolv::QuasiStaticInertiaMode::Off)
        .value("HessianOnly", tolv::QuasiStaticInertiaMode::HessianOnly)
        .value("Full", tolv::QuasiStaticInertiaMode::Full);
}

// Registers two views of an object. WorldData is the editable handle: its setters go through
// get_for_change and its getters through get. ConstWorldData offers only getters and reaches a
// registered record through with_record. Both use the same conversion helpers, so the same query
// gives the same Python types on either one.
void register_world_data(py::module_ &m) {
    // method is exposed as its integer value: the fixed-point type has no Python type of
    // its own (WorldData.add_fixed_point_by_method takes the method by name).
    py::class_<MakeFixedPointsInterface>(m, "MakeFixedPointsInterface")
        .def(py::init<>())
        .def_property(
            "method", [](const MakeFixedPointsInterface &f) { return int32_t(f.method); },
            [](MakeFixedPointsInterface &f, int32_t value) {
                // Only the methods of the enum: any other number selects nothing usable.
                if (value < int32_t(FixedPointsType::None) || value > int32_t(FixedPointsType::All))
                    raise("MakeFixedPointsInterface.method must be a fixed-point method from {} (None) to {} (All), "
                          "got {}",
                          int32_t(FixedPointsType::None), int32_t(FixedPointsType::All), value);
                // The test above lets through each integer between the two bounds, so it relies on
                // None and All being the lowest and highest enum values with no gaps between them.
                f.method = FixedPointsType(value);
            })
        .def_readwrite("range", &MakeFixedPointsInterface::range);

    // Setters hand back the very object they were called on (no keep-alive on itself).
    const auto self = py::return_value_policy::reference;
    // The setters return the object itself, so calls can be chained in Python, as in
    // w.set_name("a").set_scale(2.0).
    py::class_<WD>(m, "WorldData")
        .def(
            "set_name",
            [](WD &w, const std::string &name) -> WD & {
                // Each setter passes its own Python name to get_for_change. The string is written
                // by hand, so renaming a binding means changing it too.
                w.get_for_change("set_name").name = name;
                return w;
            },
            self)
        .def(
            "set_simulation_type",
            [](WD &w, Material::MaterialType type) -> WD & {
                w.get_for_change("set_simulation_type").set_simulation_type(type);
                return w;
            },
            self)
        .def(
            "set_auto_scaling",
            [](WD &w, bool enabled) -> WD & {
                w.get_for_change("set_auto_scaling").set_auto_scaling(enabled);
                return w;
            },
            py::arg("enabled"), "Scale meshes whose maximum AABB span exceeds 1.5 m down to 0.5 m", self)
        .def(
            "set_physics_material_cloth",
            [](WD &w, const std::string &stretch_model, const std::string &bending_model, float thickness,
               float youngs_modulus, float poisson_ratio, float area_bending_stiffness, float d_hat,
               float contact_offset) -> WD & {
                WorldData &d = w.get_for_change("set_physics_material_cloth");
                Material::ClothMaterial mat;
                // Cloth takes neither mass nor density from Python: mass is fixed at 0 and density
                // at 1000. The last argument sets is_shell.
                set_common_material(mat, contact_offset, 0.0f, 1000.0f, d_hat, true);
                // Models are chosen by name. The default names come from the matching to_string
                // functions, so the parser has to accept what those functions return.
                mat.stretch_model = tolv::parse_stretch_model(stretch_model);
                mat.bending_model = tolv::parse_bending_model(bending_model);
                mat.thickness = thickness;
                mat.youngs_modulus = youngs_modulus;
                mat.poisson_ratio = poisson_ratio;
                mat.area_bending_stiffness = area_bending_stiffness;
                // The check runs on the local material, before set_material. If it throws, or if a
                // model name is refused earlier, the record keeps the material it had.
                Material::check_material_parameters(mat, d.name);
                d.set_material(mat);
                return w;
            },
            py::arg("stretch_model") = std::string(tolv::stretch_model_to_string(2)),
            py::arg("bending_model") = std::string(tolv::bending_model_to_string(2)), py::arg("thickness") = 0.001f,
            py::arg("youngs_modulus") = 1000000.0f, py::arg("poisson_ratio") = 0.35f,
            py::arg("area_bending_stiffness") = 0.05f, py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f,
            self)
        .def(
            "set_physics_material_tet",
            [](WD &w, const std::string &model, float youngs_modulus, float poisson_ratio, float density, float mass,
               float d_hat, float contact_offset) -> WD & {
                WorldData &d = w.get_for_change("set_physics_material_tet");
                Material::TetMaterial mat;
                // This is the one kind that passes false for is_shell; cloth, rigid and rod pass
                // true. Mass and density are both handed over as given, by default 0 and 1000.
                set_common_material(mat, contact_offset, mass, density, d_hat, false);
                mat.model = tolv::parse_tet_model(model);
                mat.youngs_modulus = youngs_modulus;
                mat.poisson_ratio = poisson_ratio;
                Material::check_material_parameters(mat, d.name);
                d.set_material(mat);
                return w;
            },
            py::arg("model") = std::string(tolv::tet_model_to_string(1)), py::arg("youngs_modulus") = 1000000.0f,
            py::arg("poisson_ratio") = 0.35f, py::arg("density") = 1000.0f, py::arg("mass") = 0.0f,
            py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f, self)
        .def(
            "set_physics_material_rigid",
            [](WD &w, const std::string &model, float thickness, float stiffness, float density, float mass,
               float d_hat, float contact_offset) -> WD & {
                WorldData &d = w.get_for_change("set_physics_material_rigid");
                Material::RigidMaterial mat;
                set_common_material(mat, contact_offset, mass, density, d_hat, true);
                mat.model = tolv::parse_rigid_model(model);
                // Fixed here and not offered to Python. Since is_shell was set to true just
                // before, a rigid material carries both flags.
                mat.is_solid = true;
                mat.thickness = thickness;
                mat.stiffness = stiffness;
                Material::check_material_parameters(mat, d.name);
                d.set_material(mat);
                return w;
            },
            py::arg("model") = std::string(tolv::rigid_model_to_string(2)), py::arg("thickness") = 0.001f,
            py::arg("stiffness") = 1000000.0f, py::arg("density") = 1000.0f, py::arg("mass") = 0.0f,
            py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f, self)
        .def(
            "set_physics_material_rod",
            [](WD &w, const std::string &model, float radius, float bending_stiffness, float twisting_stiffness,
               float density, float mass, float d_hat, float contact_offset) -> WD & {
                WorldData &d = w.get_for_change("set_physics_material_rod");
                Material::RodMaterial mat;
                // The arguments go in as contact_offset, mass, density, d_hat, which is not the
                // order of the Python signature. All four are floats, so a mix-up would compile.
                set_common_material(mat, contact_offset, mass, density, d_hat, true);
                mat.model = tolv::parse_rod_model(model);
                mat.radius = radius;
                mat.bending_stiffness = bending_stiffness;
                mat.twisting_stiffness = twisting_stiffness;
                // As with the other kinds, the rod material becomes part of the record only once
                // this check has passed.
                Material::check_material_parameters(mat, d.name);
                d.set_material(mat);
                return w;
            },
            py::arg("model") = std::string(tolv::rod_model_to_string(1)), py::arg("radius") = 0.001f,
            py::arg("bending_stiffness") = 10000.0f, py::arg("twisting_stiffness") = 10000.0f,
            py::arg("density") = 1000.0f, py::arg("mass") = 0.0f, py::arg("d_hat") = 0.001f,
            py::arg("contact_offset") = 0.0f, self)
        .def(
            "add_fixed_point_by_method",
            [](WD &w, const std::string &method, float stiffness, float range) -> WD & {
                WorldData &d = w.get_for_change("add_fixed_point_by_method");
                MakeFixedPointsInterface selection;
                // The method is given by name here, while MakeFixedPointsInterface.method takes
                // its number. The name is resolved before anything is added to the record.
                selection.method = tolv::Initializer::require_fixed_points_type(method, d.name);
                selection.range = range;
                d.add_fixed_point_info(selection, stiffness);
                return w;
            },
            py::arg("method"), py::arg("stiffness") = kDefaultFixedPointStiffness, py::arg("range") = 0.001f, self)
        .def(
            "add_fixed_point_by_indices",
            [](WD &w, const py::object &indices_argument, float stiffness) -> WD & {
                WorldData &d = w.get_for_change("add_fixed_point_by_indices");
                // The stiffness is checked once, ahead of the loop, so a refused value leaves the
                // record without a partly added set of pins.
                Material::check_fixed_point_stiffness(stiffness, d.name);
                // Negative entries are skipped: 3, -1, 5 pins 3 and 5.
                for (uint32_t i : index_array_argument(indices_argument, "indices")) {
                    // The two vectors run in parallel: entry n of the stiffness list belongs to
                    // entry n of the index list, so they must grow together. Adding 3 and 5 with
                    // stiffness 10 and then 7 with 20 gives indices 3, 5, 7 and stiffnesses 10,
                    // 10, 20. Calls append, and repeated indices are not merged.
                    d.fixed_point_indices.push_back(i);
                    d.fixed_point_stiffness.push_back(stiffness);
                }
                return w;
            },
            py::arg("indices"), py::arg("stiffness") = kDefaultFixedPointStiffness, self)
        .def(
            "set_translation",
            [](WD &w, float x, float y, float z) -> WD & {
                WorldData &d = w.get_for_change("set_translation");
                // All three components are checked before the assignment, so a NaN or infinite one
                // leaves the former translation in place. The new value replaces the old one;
                // repeated calls do not add up.
                require_finite3("translation", x, y, z);
                d.translation = float3(x, y, z);
                return w;
            },
            self)
        .def(
            "set_rotation",
            [](WD &w, float x, float y, float z) -> WD & {
                WorldData &d = w.get_for_change("set_rotation");
                // Follows the same rule as set_translation: check all three first, then replace
                // the whole vector.
                require_finite3("rotation", x, y, z);
                d.rotation = float3(x, y, z);
                return w;
            },
            self)
        .def(
            "set_scale",
            [](WD &w, float s) -> WD & {
                WorldData &d = w.get_for_change("set_scale");
                // A zero scale collapses every vertex onto one point.
                if (!std::isfinite(s) || s == 0.0f) raise("scale must be a finite, non-zero number, got {}", s);
                // Scaling from Python is uniform: 0.5 becomes (0.5, 0.5, 0.5). The sign is not
                // restricted by the test above, which refuses only zero and non-finite values.
                d.set_scale(float3(s, s, s));
                return w;
            },
            self)
        .def(
            "set_face_orientation",
            [](WD &w, bool along_triangle_winding) -> WD & {
                // The flag is stored as a number: true gives 2 - 1 = 1 and false gives 2 - 0 = 2.
                // This setter never writes 0.
                w.get_for_change("set_face_orientation").face_orientation = 2 - int32_t(along_triangle_winding);
                return w;
            },
            py::arg("along_triangle_winding") = true, self)
        .def("get_rest_translation", [](const WD &w) { return float3_list(w.get().translation); })
        .def("get_rest_rotation", [](const WD &w) { return float3_list(w.get().rotation); })
        .def("get_rest_scale", [](const WD &w) { return float3_list(w.get().scale); })
        .def("get_name", [](const WD &w) { return w.get().name; })
        .def("get_id", [](const WD &w) { return w.get().registration_id; })
        .def("get_registration_index", [](const WD &w) { return w.get().registration_id; })
        .def(
            "get_fixed_point_indices", [](const WD &w) { return fixed_point_indices(w.get()); },
            "Return currently registered fixed-point local vertex indices as a Python list")
        .def(
            "get_rest_positions", [](const WD &w) { return rest_positions(w.get()); },
            "Return rest positions (after object transform) as an (N,3) float32 numpy array");

    using CW = ConstWorldDataWrapper;
    // with_record runs the given function on the record and passes its result on. The lambdas
    // return by value, so the name and the id are copies that do not refer back to the record. No
    // setter is bound here, so a handle from get_object_by_registration_id can only be read.
    py::class_<CW>(m, "ConstWorldData")
        .def("get_name", [](const CW &w) { return w.with_record([](const WorldData &d) { return d.name; }); })
        .def("get_registration_index",
             [](const CW &w) { return w.with_record([](const WorldData &d) { return d.registration_id; }); })
        .def(
            "get_fixed_point_indices", [](const CW &w) { return w.with_record(fixed_point_indices); },
            "Return currently registered fixed-point local vertex indices as a Python list")
        .def(
            "get_rest_positions", [](const CW &w) { return w.with_record(rest_positions); },
            "Return rest positions (after object transform) as an (N,3) float32 numpy array")
        .def("get_rest_translation",
             [](const CW &w) { return w.with_record([](const WorldData &d) { return float3_list(d.translation); }); })
        .def("get_rest_rotation",
             [](const CW &w) { return w.with_record([](const WorldData &d) { return float3_list(d.rotation); }); })
        .def("get_rest_scale",
             [](const CW &w) { return w.with_record([](const WorldData &d) { return float3_list(d.scale); }); });
}

}  // namespace tolv_py
