/*
 * Holds the description of one simulated object (its mesh, material, placement and pinned
 * vertices), checks what it is given and computes rest positions and time-dependent pin targets
 * from it. The mesh loaders and set_scale share input_mesh.positions, which holds the vertices
 * after automatic scaling, together with the factor and centre that undo it. Pin selection reads
 * those positions and appends to three parallel lists, so the mesh must be loaded before vertices
 * are picked by function or by box. The target functions later carry the stored vertices through
 * the object transform and then through the animation of their pin. Values that cannot be used are
 * logged and thrown, while an unknown model name falls back with a warning.
 */
#include "Application/world_data.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "Application/obj_mesh.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// Looks for the value itself first and for the fallback's entry only after the whole table has
// failed, so the order of the table does not matter. An unknown number silently yields the
// fallback's name; the view is empty only when the table lacks the fallback too.
template <typename E, size_t N>
std::string_view model_to_string(const std::array<Material::ModelNameTable<E>, N> &table, uint32_t value,
                                 E fallback) {
    for (const auto &[v, name] : table)
        if (uint32_t(v) == value) return name;
    for (const auto &[v, name] : table)
        if (v == fallback) return name;
    return {};
}

// An unknown name falls back, with a warning that names it and the model used instead.
template <typename E, size_t N>
E parse_model(const std::array<Material::ModelNameTable<E>, N> &table, std::string_view text, E fallback,
              std::string_view what) {
    for (const auto &[v, name] : table)
        if (name == text) return v;
    nuvra::log_warn("Unknown {} '{}'; using '{}' instead.", what, text, model_to_string(table, uint32_t(fallback), fallback));
    return fallback;
}

}  // namespace

// Takes the raw number rather than the enum, so a stored value outside the enum still gets a name.
// The four functions after it differ only in the table and fallback they pass.
std::string_view stretch_model_to_string(uint32_t value) {
    return model_to_string(Material::stretch_model_names, value, Material::stretch_model_fallback);
}
std::string_view bending_model_to_string(uint32_t value) {
    return model_to_string(Material::bending_model_names, value, Material::bending_model_fallback);
}
std::string_view tet_model_to_string(uint32_t value) {
    return model_to_string(Material::tet_model_names, value, Material::tet_model_fallback);
}
std::string_view rigid_model_to_string(uint32_t value) {
    return model_to_string(Material::rigid_model_names, value, Material::rigid_model_fallback);
}
std::string_view rod_model_to_string(uint32_t value) {
    return model_to_string(Material::rod_model_names, value, Material::rod_model_fallback);
}

// Compares with the same table that stretch_model_to_string reads, so names travel both ways. The
// match is exact, including case; the other parsers below follow the same pattern.
Material::StretchModel parse_stretch_model(std::string_view text) {
    return parse_model(Material::stretch_model_names, text, Material::stretch_model_fallback, "stretch model");
}
Material::BendingModel parse_bending_model(std::string_view text) {
    return parse_model(Material::bending_model_names, text, Material::bending_model_fallback, "bending model");
}
Material::TetModel parse_tet_model(std::string_view text) {
    return parse_model(Material::tet_model_names, text, Material::tet_model_fallback, "tetrahedral model");
}
Material::RigidModel parse_rigid_model(std::string_view text) {
    return parse_model(Material::rigid_model_names, text, Material::rigid_model_fallback, "rigid model");
}
Material::RodModel parse_rod_model(std::string_view text) {
    return parse_model(Material::rod_model_names, text, Material::rod_model_fallback, "rod model");
}

// ---------------------------------------------------------------------------------
// Transforms

float4x4 multiply_float4x4(const float4x4 &a, const float4x4 &b) {
    // Matrices are indexed by column: column j of the product is a applied to column j of b.
    // Transforming a point by the result therefore applies b first and a second.
    float4x4 r;
    for (size_t j = 0; j < 4; ++j) {
        const float4 &c = b[j];
        r[j] = a[0] * c[0] + a[1] * c[1] + a[2] * c[2] + a[3] * c[3];
    }
    return r;
}

float4x4 make_object_transform(const float3 &translation, const float3 &rotation, const float3 &scale) {
    const float cx = std::cos(rotation.x), sx = std::sin(rotation.x);
    const float cy = std::cos(rotation.y), sy = std::sin(rotation.y);
    const float cz = std::cos(rotation.z), sz = std::sin(rotation.z);

    float4x4 S = float4x4::identity();
    S[0][0] = scale.x;
    S[1][1] = scale.y;
    S[2][2] = scale.z;

    const float4x4 Rz = nuvra::make_float4x4({cz, sz, 0, 0}, {-sz, cz, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1});
    const float4x4 Ry = nuvra::make_float4x4({cy, 0, sy, 0}, {0, 1, 0, 0}, {-sy, 0, cy, 0}, {0, 0, 0, 1});
    const float4x4 Rx = nuvra::make_float4x4({1, 0, 0, 0}, {0, cx, -sx, 0}, {0, sx, cx, 0}, {0, 0, 0, 1});

    float4x4 T = float4x4::identity();
    T[3] = float4(translation.x, translation.y, translation.z, 1.0f);

    // Read from the right: scale, then the turns about z, y and x, then the translation. With
    // scale 2, no rotation and translation (1, 0, 0), the point (1, 0, 0) goes to (3, 0, 0);
    // translating before scaling would give (4, 0, 0).
    return multiply_float4x4(multiply_float4x4(T, multiply_float4x4(multiply_float4x4(Rx, Ry), Rz)), S);
}

float3 transform_point(const float4x4 &m, const float3 &p) {
    // The point's fourth coordinate is taken as 1, which is why column 3, the translation, is
    // added unscaled. The result's w is dropped without a division, so m must be affine.
    const float4 r = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
    return {r.x, r.y, r.z};
}

// ---------------------------------------------------------------------------------
// Animation

float3 animate_fixed_point(const Initializer::FixedInfo &info, float t, const float3 &point) {
    // The steps run in a fixed order, scale, rotate, translate, and swapping them changes the
    // path. Scaling and turning both use rotCenter as given, which does not travel with the
    // translation, and the translation is not turned by the rotation.
    float3 p = point;
    if (info.use_scale) {
        const float3 c = info.rotCenter;
        // The factor runs linearly from 1 at t = 0 to info.scale at t = 1 and is not clamped
        // beyond that: a scale of 2 gives 3 at t = 2, and a scale of 0 gives -1 there, a mirrored
        // point.
        const float3 factor = float3(1.0f) + (info.scale - float3(1.0f)) * t;
        p = c + (p - c) * factor;
    }
    if (info.use_rotate) {
        // Degrees become radians here: 90 degrees per unit of t at t = 2 gives 180 / 180 x pi,
        // half a turn.
        const float theta = ((info.rotAngVelDeg * t) / 180.0f) * 3.1415927f;
        const float3 a = info.rotAxis;
        // The squares can overflow for huge components (1e20 squared exceeds a float), which makes
        // the length infinite; the test below then skips the turn instead of dividing by it.
        const float len = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
        // An axis without a direction turns nothing.
        if (theta != 0.0f && len > 0.0f && std::isfinite(len)) {
            const float3 n = a * (1.0f / len);
            const float c = std::cos(theta), s = std::sin(theta), u = 1.0f - c;
            const float3 d = p - info.rotCenter;
            // These are the rows of the axis-angle (Rodrigues) rotation matrix, applied by dot
            // products. For the axis (0, 0, 1) and 90 degrees they are (0, -1, 0), (1, 0, 0) and
            // (0, 0, 1), so the offset (1, 0, 0) turns to (0, 1, 0).
            const float3 row0(c + u * n.x * n.x, u * n.x * n.y - s * n.z, u * n.x * n.z + s * n.y);
            const float3 row1(u * n.x * n.y + s * n.z, c + u * n.y * n.y, u * n.y * n.z - s * n.x);
            const float3 row2(u * n.x * n.z - s * n.y, u * n.y * n.z + s * n.x, c + u * n.z * n.z);
            p = float3(dot(row0, d), dot(row1, d), dot(row2, d)) + info.rotCenter;
        }
    }
    if (info.use_translate) p = p + info.translation * t;
    return p;
}

namespace Material {

// Throws at the first parameter that fails, so the message names one field even if several are
// bad. The object name serves only the message.
void check_material_parameters(const MaterialVariant &material, std::string_view object_name) {
    // Quantities that no simulation can use when negative or not a number.
    auto require_non_negative = [&](std::string_view field, float value) {
        // A NaN compares false with 0, so the sign test alone would let it pass; isfinite catches
        // it along with the infinities. Zero is accepted.
        if (!std::isfinite(value) || value < 0.0f)
            nuvra::log_error_and_throw("Material parameter {} = {} of '{}' is invalid: it must be a finite number of "
                                       "at least 0.",
                                       field, value, object_name);
    };
    // The five fields read first must exist in every alternative of the variant, or this does not
    // compile. The chain of kinds below has no final else: a new kind compiles without a branch,
    // and its own fields then go unchecked.
    std::visit(
        [&](const auto &m) {
            require_non_negative("density", m.density);
            require_non_negative("contact_offset", m.contact_offset);
            require_non_negative("mass", m.mass);
            require_non_negative("d_hat", m.d_hat);
            require_non_negative("friction_mu", m.friction_mu);
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ClothMaterial>) {
                require_non_negative("youngs_modulus", m.youngs_modulus);
                require_non_negative("thickness", m.thickness);
                require_non_negative("area_bending_stiffness", m.area_bending_stiffness);
            } else if constexpr (std::is_same_v<M, TetMaterial>) {
                require_non_negative("youngs_modulus", m.youngs_modulus);
            } else if constexpr (std::is_same_v<M, RigidMaterial>) {
                require_non_negative("thickness", m.thickness);
                require_non_negative("stiffness", m.stiffness);
            } else if constexpr (std::is_same_v<M, RodMaterial>) {
                require_non_negative("radius", m.radius);
                require_non_negative("bending_stiffness", m.bending_stiffness);
            }
        },
        material);
    // Only cloth and tetrahedral materials carry a Poisson ratio, so the other kinds are finished
    // here. The limits matter because lambda = E nu / ((1 + nu)(1 - 2 nu)) divides by zero at -1
    // and at 0.5.
    float nu = 0.0f;
    if (const auto *cloth = std::get_if<ClothMaterial>(&material)) nu = cloth->poisson_ratio;
    else if (const auto *tet = std::get_if<TetMaterial>(&material)) nu = tet->poisson_ratio;
    else return;
    if (!is_valid_poisson_ratio(nu))
        nuvra::log_error_and_throw("Poisson ratio {} of '{}' is out of range: it must lie strictly between -1 and 0.5.", nu,
                    object_name);
    // The membrane's shear stiffness is thickness x lambda, negative for a negative ratio:
    // its energy then falls as a face shears, the rest shape is no minimum, and a free
    // cloth stretches and shears away from it (2 % at -0.01, 11 % at -0.05 within half a
    // second; from -0.3 at the default youngs_modulus it blows apart in a few frames).
    const auto *cloth = std::get_if<ClothMaterial>(&material);
    // The general range check has already passed, so this narrows it for one model only: a ratio
    // of -0.3 is refused for FEM_Membrane but accepted for a cloth with another stretch model.
    if (cloth && cloth->stretch_model == StretchModel::FEM_Membrane && nu < 0.0f)
        nuvra::log_error_and_throw("Poisson ratio {} of '{}' is out of range for the FEM_Membrane stretch model: it must "
                                   "lie in [0, 0.5), since a negative ratio makes the membrane's shear stiffness "
                                   "(thickness x lambda) negative and the cloth shears away from its rest shape; use "
                                   "a ratio of at least 0, or the Spring stretch model.",
                                   nu, object_name);
}

void check_fixed_point_stiffness(float stiffness, std::string_view object_name) {
    // Written as a negated conjunction so that NaN fails as well. Unlike the material quantities
    // above, zero is refused.
    if (!(std::isfinite(stiffness) && stiffness > 0.0f))
        nuvra::log_error_and_throw("Fixed point stiffness {} of '{}' is invalid: it must be a positive finite number.",
                                   stiffness, object_name);
}

namespace {
// Both lookups below search this one table, and set_simulation_type uses it to decide whether a
// number is a type at all. A new MaterialType needs an entry here, with the array length raised,
// or it is refused there.
constexpr std::array<std::pair<MaterialType, std::string_view>, 4> material_type_names{{
    {MaterialType::Cloth, "Cloth"},
    {MaterialType::Tetrahedral, "Tetrahedral"},
    {MaterialType::Rigid, "Rigid"},
    {MaterialType::Rod, "Rod"},
}};
}  // namespace

// A number cast to the enum from outside its range gives nullopt, which lets callers test validity
// and get the name in one step.
std::optional<std::string_view> material_type_name(MaterialType type) {
    for (const auto &[value, name] : material_type_names)
        if (value == type) return name;
    return std::nullopt;
}

std::optional<MaterialType> find_material_type(std::string_view text) {
    for (const auto &[value, name] : material_type_names)
        if (name == text) return value;
    return std::nullopt;
}

}  // namespace Material

namespace Initializer {

// The type is derived from the material, so the two agree after this call whatever was set before.
// material_chosen records the explicit choice, which set_simulation_type then refuses to
// contradict. The parameter values are not checked here.
WorldData &WorldData::set_material(const Material::MaterialVariant &material) {
    physics_material = material;
    material_type = Material::material_kind(material);
    material_chosen = true;
    return *this;
}

WorldData &WorldData::set_simulation_type(Material::MaterialType type) {
    using Material::MaterialType;
    const auto name = Material::material_type_name(type);
    // Setup lays out and checks an object by its type; a value outside the enum matches
    // none of its cases and fails later on a broken invariant.
    if (!name)
        nuvra::log_error_and_throw("Object '{}': simulation type {} is not a MaterialType (Cloth 0, Tetrahedral 1, "
                                   "Rigid 2, Rod 3).",
                                   this->name, uint32_t(type));
    // Until a material has been chosen, the type can be set freely and repeatedly. After
    // set_material with a cloth, asking for Cloth still succeeds and asking for Rod throws. In
    // either case physics_material itself is left untouched.
    const MaterialType kind = Material::material_kind(physics_material);
    if (material_chosen && kind != type)
        nuvra::log_error_and_throw("Object '{}' has a {} material: simulation type {} would replace it by the default "
                                   "{} material. Set a {} material instead (it sets the simulation type too).",
                                   this->name, *Material::material_type_name(kind), *name, *name, *name);
    material_type = type;
    return *this;
}

// A flag alone is not motion: use_rotate with zero speed, or use_scale with scale (1, 1, 1),
// leaves the point where it is and counts as still. use_setting_position carries no amount to test
// here, so it counts as animated by itself.
bool fixed_info_is_animated(const FixedInfo &info) {
    const auto nonzero = [](const float3 &v) { return v.x != 0.0f || v.y != 0.0f || v.z != 0.0f; };
    return (info.use_translate && nonzero(info.translation)) || (info.use_rotate && info.rotAngVelDeg != 0.0f) ||
           (info.use_scale && nonzero(info.scale - float3(1.0f))) || info.use_setting_position;
}

std::optional<FixedPointsType> find_fixed_points_type(std::string_view text) {
    // Names are matched exactly ("leftback" is not "LeftBack").
    for (const auto &[name, value] : fixed_points_type_names)
        if (name == text) return value;
    return std::nullopt;
}

std::string fixed_points_type_name_list() {
    std::string out;
    for (const auto &[name, value] : fixed_points_type_names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The strict variant: an unknown name throws and lists the accepted names, while
// parse_fixed_points_type below warns and pins every vertex.
FixedPointsType require_fixed_points_type(std::string_view text, std::string_view object_name) {
    if (const auto method = find_fixed_points_type(text)) return *method;
    nuvra::log_error_and_throw("Unknown fixed-point method '{}' for '{}': the methods are {} (exact, case-sensitive "
                               "names).",
                               text, object_name, fixed_points_type_name_list());
}

FixedPointsType parse_fixed_points_type(std::string_view text) {
    if (const auto method = find_fixed_points_type(text)) return *method;
    // The warning prints the table's own spelling for All; the literal serves only if the table
    // has no entry for it.
    std::string_view fallback_name = "All";
    for (const auto &[name, value] : fixed_points_type_names)
        if (value == FixedPointsType::All) fallback_name = name;
    nuvra::log_warn("Unknown fixed-point method '{}'; using '{}' (every vertex is pinned).", text, fallback_name);
    return FixedPointsType::All;
}

// Computed anew from the current translation, rotation and scale at every call, so nothing goes
// stale when they change. The input positions already include automatic scaling, and the object's
// scale acts on top of it. Previous contents of out are overwritten.
void WorldData::compute_rest_positions(std::vector<std::array<float, 3>> &out) const {
    const float4x4 M = make_object_transform(translation, rotation, scale);
    const auto &positions = input_mesh.positions;
    out.resize(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        const float3 p = transform_point(M, float3(positions[i][0], positions[i][1], positions[i][2]));
        out[i] = {p.x, p.y, p.z};
    }
}

std::vector<std::array<float, 3>> WorldData::get_rest_positions() const {
    std::vector<std::array<float, 3>> out;
    compute_rest_positions(out);
    return out;
}

// ---------------------------------------------------------------------------------
// Automatic scaling

void WorldData::undo_auto_scaling() {
    // Inverts p' = (p - c) f + c with the stored factor and centre. A factor of 1 marks an
    // unscaled mesh and returns at once. The original coordinates come back up to float rounding,
    // not necessarily bit for bit.
    const float f = auto_scale_factor;
    if (f == 1.0f) return;
    if (!(f > 0.0f) || !std::isfinite(f)) nuvra::log_fatal("Mesh '{}' has invalid auto-scaling factor {}.", name, f);
    const float inv = 1.0f / f;
    const float3 c = auto_scale_center;
    for (auto &p : input_mesh.positions) {
        for (int a = 0; a < 3; ++a) {
            // A factor so small that its reciprocal overflows is undone by division.
            p[a] = std::isfinite(inv) ? (p[a] - c[a]) * inv + c[a] : (p[a] - c[a]) / f + c[a];
        }
    }
    // Resetting the factor makes a second call do nothing; otherwise the mesh would be enlarged
    // again each time.
    auto_scale_factor = 1.0f;
    auto_scale_center = float3(0.0f, 0.0f, 0.0f);
}

void WorldData::apply_auto_scaling() {
    auto &positions = input_mesh.positions;
    if (!auto_scaling || positions.empty()) return;
    // The bounds must be those of the original mesh. Without this, a repeated call would measure
    // the shrunken mesh and lose the factor needed to get back to the original size.
    undo_auto_scaling();

    float3 lo(FLT_MAX), hi(-FLT_MAX);
    for (const auto &p : positions) {
        for (int a = 0; a < 3; ++a) {
            // std::min and std::max keep the old bound when the new value is NaN, so a bad vertex
            // would slip through the bounds unnoticed without this test.
            if (!std::isfinite(p[a])) nuvra::log_error_and_throw("Mesh '{}' contains a non-finite vertex position.", name);
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    float span = 0.0f;
    for (int a = 0; a < 3; ++a) {
        // The size that counts is the one after the object's own scale, with abs because a
        // negative scale mirrors. Rotation is not considered. The difference can overflow for
        // bounds near the float limit, which the next test catches.
        const float s = std::abs(scale[a]) * (hi[a] - lo[a]);
        if (!std::isfinite(s)) nuvra::log_error_and_throw("Mesh '{}' has a non-finite span while applying auto scaling.", name);
        span = std::max(span, s);
    }
    // The limit and the target differ: spans up to 1.5 stay as they are, larger ones shrink to
    // 0.5. A mesh 10 wide with scale 0.1 spans 1 and is kept; with scale 0.3 it spans 3, gets f =
    // 1/6 and ends at 10 / 6 x 0.3 = 0.5.
    if (span <= 1.5f) return;

    const float f = 0.5f / span;
    // Halves first: the sum of two huge bounds must not overflow.
    const float3 c = hi * 0.5f + lo * 0.5f;
    auto_scale_factor = f;
    auto_scale_center = c;
    for (auto &p : positions)
        for (int a = 0; a < 3; ++a) p[a] = (p[a] - c[a]) * f + c[a];
    nuvra::log_info("Auto-scaled mesh '{}' from max span {} m to {} m (factor {}).", name, span, 0.5f, f);
}

void WorldData::set_auto_scaling(bool enabled) {
    if (enabled == auto_scaling) return;
    // The flag must change between the two calls: apply_auto_scaling reads it and returns early
    // when it is off, so disabling needs this explicit undo.
    if (!enabled) undo_auto_scaling();
    auto_scaling = enabled;
    apply_auto_scaling();
}

WorldData &WorldData::set_scale(const float3 &new_scale) {
    // The factor depends on the object's scale and has to be found again. A mesh 2 wide at scale 1
    // is shrunk by 0.25; after set_scale to 0.5 it spans 1 and returns to its full size. Changing
    // scale without this method would keep the old factor.
    undo_auto_scaling();
    scale = new_scale;
    apply_auto_scaling();
    return *this;
}

// ---------------------------------------------------------------------------------
// Mesh loading

WorldData &WorldData::load_mesh_from_arrays(const std::vector<std::array<float, 3>> &positions,
                                            const std::vector<std::array<uint32_t, 3>> &faces) {
    // The stored factor belongs to the old vertices. Left in place, it would later be undone on
    // the new mesh, which was never scaled by it.
    undo_auto_scaling();
    input_mesh.positions = positions;
    input_mesh.faces = faces;
    extract_unique_edges(input_mesh.faces, input_mesh.edges, input_mesh.dihedral_edges, true);
    apply_auto_scaling();
    return *this;
}

WorldData &WorldData::load_mesh_from_file(std::string_view path) {
    // Brings the factor back to 1 before the vertices are replaced. If loading fails, applying
    // again recomputes the factor from the old mesh, so the object keeps the size it had.
    undo_auto_scaling();
    bool loaded = false;
    try {
        loaded = load_obj_mesh(path, input_mesh);
    } catch (...) {
        // The reader leaves the mesh as it was; put its scaling back too.
        apply_auto_scaling();
        throw;
    }
    if (!loaded) {
        apply_auto_scaling();
        nuvra::log_error_and_throw("Cannot load mesh file '{}' into '{}'.", path, name);
    }
    apply_auto_scaling();
    return *this;
}

// ---------------------------------------------------------------------------------
// Fixed points

void WorldData::select_fixed_points_by_indices(const std::vector<uint32_t> &indices, float stiffness,
                                               const FixedInfo &info) {
    // Checked before anything is appended, so a bad stiffness leaves the lists unchanged. Indices
    // are not compared with the mesh here; compute_fixed_point_targets does that.
    Material::check_fixed_point_stiffness(stiffness, name);
    for (uint32_t i : indices) {
        // The three lists grow together and entry k of each describes the same pin. Calls
        // accumulate, and a vertex named twice gets two entries.
        fixed_point_indices.push_back(i);
        fixed_point_stiffness.push_back(stiffness);
        FixedInfo stored = info;
        // The caller's info is shared by the whole selection, so its own vertex_index is replaced
        // in each stored copy.
        stored.vertex_index = i;
        fixed_point_infos.push_back(stored);
    }
}

void WorldData::select_fixed_points_by_function(const std::function<bool(uint32_t)> &predicate, float stiffness,
                                                const FixedInfo &info) {
    const uint32_t n = uint32_t(input_mesh.positions.size());
    // Matches are gathered before any pin is stored, so a predicate that throws halfway leaves the
    // lists as they were.
    std::vector<uint32_t> selected;
    for (uint32_t i = 0; i < n; ++i)
        if (predicate(i)) selected.push_back(i);
    select_fixed_points_by_indices(selected, stiffness, info);
}

void WorldData::select_fixed_points_in_bounding_box(const std::function<bool(const float3 &)> &predicate,
                                                    float stiffness, const FixedInfo &info) {
    const auto &positions = input_mesh.positions;
    const uint32_t n = uint32_t(positions.size());
    if (n == 0) return;

    // Per-block bounds in parallel, merged here afterwards.
    constexpr uint32_t block = 256;
    // Rounds up so that the remainder gets its own block: 600 vertices give 3 blocks, the last
    // covering 512 to 599. Each task writes only the slots of its own block, so no lock is needed.
    const uint32_t num_blocks = (n + block - 1) / block;
    std::vector<float3> block_lo(num_blocks, float3(FLT_MAX)), block_hi(num_blocks, float3(-FLT_MAX));
    parallel_for(0, num_blocks, 1, [&](uint32_t k) {
        float3 lo(FLT_MAX), hi(-FLT_MAX);
        const uint32_t end = std::min(n, (k + 1) * block);
        for (uint32_t i = k * block; i < end; ++i) {
            const float3 p(positions[i][0], positions[i][1], positions[i][2]);
            lo = min(lo, p);
            hi = max(hi, p);
        }
        block_lo[k] = lo;
        block_hi[k] = hi;
    });
    float3 lo(FLT_MAX), hi(-FLT_MAX);
    for (uint32_t k = 0; k < num_blocks; ++k) {
        lo = min(lo, block_lo[k]);
        hi = max(hi, block_hi[k]);
    }
    float3 inv;
    // The lower bound prevents a division by zero for a flat mesh. All its vertices then get
    // coordinate 0 along that axis: a test for the low side takes all of them for any positive
    // range, and one for the high side takes none.
    for (int a = 0; a < 3; ++a) inv[a] = 1.0f / std::max(1e-4f, hi[a] - lo[a]);

    std::vector<uint32_t> selected;
    for (uint32_t i = 0; i < n; ++i) {
        const float3 p(positions[i][0], positions[i][1], positions[i][2]);
        // The predicate sees fractions of the bounding box, 0 at the low side and 1 at the high
        // side, measured along the mesh's own axes before the object is rotated or placed.
        const float3 q((p.x - lo.x) * inv.x, (p.y - lo.y) * inv.y, (p.z - lo.z) * inv.z);
        if (predicate(q)) selected.push_back(i);
    }
    select_fixed_points_by_indices(selected, stiffness, info);
}

WorldData &WorldData::add_fixed_point_info(const MakeFixedPointsInterface &selection, float stiffness) {
    const int32_t method = int32_t(selection.method);
    const float r = selection.range;
    if (!is_valid_fixed_point_range(r))
        nuvra::log_error_and_throw("Fixed-point range {} of '{}' is invalid: it must be a fraction of the bounding box "
                                   "from 0 to 1.",
                                   r, name);
    // Low sides select below r and high sides above 1 - r. With r = 0.1 on a mesh from x = 0 to 2,
    // these are x < 0.2 and x > 1.8. The comparisons are strict, so r = 0 selects nothing on any
    // side.
    const float hi = 1.0f - r;
    std::function<bool(const float3 &)> predicate;
    // The bare numbers 3 to 20 are values of FixedPointsType, so renumbering the enum means
    // changing them here too. Cases 3 to 8 take a slab at one side of the box; 9 to 20 require two
    // sides at once and take the strip along their common edge.
    switch (method) {
    case int32_t(FixedPointsType::FromIndices): {
        // Two things can be missing: get_if gives null when the source holds another kind, and the
        // pointer it holds may itself be null.
        const auto *list = std::get_if<const FixedPointIndexList *>(&selection.source);
        if (list == nullptr || *list == nullptr)
            nuvra::log_error_and_throw("FixedPointsType {} in provided fix point info needs an index list; none was given.", method);
        // The copy stays fixed while the pin lists grow, even if the pointer names one of this
        // object's own lists, whose storage may move during the appends.
        const FixedPointIndexList copy = **list;
        select_fixed_points_by_indices(copy, stiffness, selection.fixed_info);
        return *this;
    }
    case int32_t(FixedPointsType::FromFunction): {
        const auto *fn = std::get_if<const FixedPointPredicate *>(&selection.source);
        if (fn == nullptr || *fn == nullptr)
            nuvra::log_error_and_throw("FixedPointsType {} in provided fix point info needs a predicate; none was given.", method);
        const FixedPointPredicate copy = **fn;
        select_fixed_points_by_function(copy, stiffness, selection.fixed_info);
        return *this;
    }
    case 3: predicate = [r](const float3 &p) { return p.x < r; }; break;
    case 4: predicate = [hi](const float3 &p) { return p.x > hi; }; break;
    case 5: predicate = [r](const float3 &p) { return p.z < r; }; break;
    case 6: predicate = [hi](const float3 &p) { return p.z > hi; }; break;
    case 7: predicate = [hi](const float3 &p) { return p.y > hi; }; break;
    case 8: predicate = [r](const float3 &p) { return p.y < r; }; break;
    case 9: predicate = [r, hi](const float3 &p) { return p.x < r && p.y > hi; }; break;
    case 10: predicate = [r](const float3 &p) { return p.x < r && p.y < r; }; break;
    case 11: predicate = [r, hi](const float3 &p) { return p.x < r && p.z > hi; }; break;
    case 12: predicate = [r](const float3 &p) { return p.x < r && p.z < r; }; break;
    case 13: predicate = [hi](const float3 &p) { return p.x > hi && p.y > hi; }; break;
    case 14: predicate = [r, hi](const float3 &p) { return p.x > hi && p.y < r; }; break;
    case 15: predicate = [hi](const float3 &p) { return p.x > hi && p.z > hi; }; break;
    case 16: predicate = [r, hi](const float3 &p) { return p.x > hi && p.z < r; }; break;
    case 17: predicate = [r, hi](const float3 &p) { return p.y > hi && p.z < r; }; break;
    case 18: predicate = [r](const float3 &p) { return p.y < r && p.z < r; }; break;
    case 19: predicate = [hi](const float3 &p) { return p.y > hi && p.z > hi; }; break;
    case 20: predicate = [r, hi](const float3 &p) { return p.y < r && p.z > hi; }; break;
    case int32_t(FixedPointsType::All): predicate = [](const float3 &) { return true; }; break;
    default: nuvra::log_error_and_throw("Unsupported FixedPointsType {} in provided fix point info.", method);
    }
    select_fixed_points_in_bounding_box(predicate, stiffness, selection.fixed_info);
    return *this;
}

// ---------------------------------------------------------------------------------
// Animated targets

void WorldData::compute_fixed_point_targets(float t, std::vector<FixedPointTarget> &out) const {
    const auto &positions = input_mesh.positions;
    // All indices are checked before out is touched. The loaders keep the existing pins, so an
    // index that was valid for an earlier mesh can lie beyond the end of a smaller one.
    for (const FixedInfo &info : fixed_point_infos)
        if (info.vertex_index >= positions.size())
            nuvra::log_error_and_throw("Fixed point {} of mesh '{}' is out of range: the mesh has {} vertices.", info.vertex_index,
                        name, positions.size());
    const float4x4 M = make_object_transform(translation, rotation, scale);
    out.resize(fixed_point_infos.size());
    for (size_t k = 0; k < fixed_point_infos.size(); ++k) {
        const FixedInfo &info = fixed_point_infos[k];
        const auto &q = positions[info.vertex_index];
        // The vertex is placed in the world first and animated afterwards, so rotCenter, rotAxis
        // and translation of the info are in world coordinates. Entry k of out belongs to pin k.
        const float3 p = transform_point(M, float3(q[0], q[1], q[2]));
        out[k] = FixedPointTarget{info.vertex_index, animate_fixed_point(info, t, p)};
    }
}

RigidFixedTarget WorldData::compute_fixed_point_target(float t) const {
    const float4x4 M = make_object_transform(translation, rotation, scale);
    // The image of the origin is the object's translation, since scale and rotation leave the
    // origin in place.
    const float3 origin = transform_point(M, float3(0.0f, 0.0f, 0.0f));
    if (fixed_point_infos.empty()) return {origin, rotation};
    // The body has one target, driven by the first pin alone. An animated turn moves the origin
    // around rotCenter, while the rotation returned is the object's own, unchanged by t.
    return {animate_fixed_point(fixed_point_infos.front(), t, origin), rotation};
}

}  // namespace Initializer
}  // namespace tolv
