#pragma once
// One simulated object as Python or the scene loader describes it: name, rest
// transform, material, mesh, fixed points with their animation records, and the
// simulation type. The solver registers copies of these records.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Solver/Core/float_n.h"

namespace tolv {

namespace Material {

// The simulation type of an object; also the tag order of MaterialVariant.
enum class MaterialType : uint32_t { Cloth = 0, Tetrahedral = 1, Rigid = 2, Rod = 3 };

enum class StretchModel : uint32_t { Empty = 0, Spring = 1, FEM_Membrane = 2 };
enum class BendingModel : uint32_t { Empty = 0, QuadraticBending = 1, DihedralAngle = 2 };
enum class TetModel : uint32_t { Empty = 0, Spring = 1, StVK = 2, StableNeoHookean = 3, Corotated = 4, ARAP = 5 };
enum class RigidModel : uint32_t { Empty = 0, Spring = 1, Orthogonality = 2, ARAP = 3, StableNeoHookean = 4 };
enum class RodModel : uint32_t { Empty = 0, Spring = 1 };

// Name tables, in value order. A name outside a table parses to its fallback, and a
// value beyond a table prints as the fallback name.
template <typename E> using ModelNameTable = std::pair<E, std::string_view>;
inline constexpr std::array<ModelNameTable<StretchModel>, 3> stretch_model_names{{
    {StretchModel::Empty, "Empty"}, {StretchModel::Spring, "Spring"}, {StretchModel::FEM_Membrane, "FEM_Membrane"}}};
inline constexpr std::array<ModelNameTable<BendingModel>, 3> bending_model_names{{
    {BendingModel::Empty, "Empty"},
    {BendingModel::QuadraticBending, "QuadraticBending"},
    {BendingModel::DihedralAngle, "DihedralAngle"}}};
inline constexpr std::array<ModelNameTable<TetModel>, 6> tet_model_names{{{TetModel::Empty, "Empty"},
                                                                          {TetModel::Spring, "Spring"},
                                                                          {TetModel::StVK, "StVK"},
                                                                          {TetModel::StableNeoHookean, "StableNeoHookean"},
                                                                          {TetModel::Corotated, "Corotated"},
                                                                          {TetModel::ARAP, "ARAP"}}};
inline constexpr std::array<ModelNameTable<RigidModel>, 5> rigid_model_names{{{RigidModel::Empty, "Empty"},
                                                                              {RigidModel::Spring, "Spring"},
                                                                              {RigidModel::Orthogonality, "Orthogonality"},
                                                                              {RigidModel::ARAP, "ARAP"},
                                                                              {RigidModel::StableNeoHookean, "StableNeoHookean"}}};
inline constexpr std::array<ModelNameTable<RodModel>, 2> rod_model_names{{{RodModel::Empty, "Empty"}, {RodModel::Spring, "Spring"}}};

inline constexpr StretchModel stretch_model_fallback = StretchModel::FEM_Membrane;
inline constexpr BendingModel bending_model_fallback = BendingModel::DihedralAngle;
inline constexpr TetModel tet_model_fallback = TetModel::Spring;
inline constexpr RigidModel rigid_model_fallback = RigidModel::Orthogonality;
inline constexpr RodModel rod_model_fallback = RodModel::Spring;

// Every kind starts with the same six members (contact_offset ... is_shell).
struct ClothMaterial {
    float contact_offset = 0.0f;
    float mass = 0.0f;
    float density = 1000.0f;
    float d_hat = 0.001f;
    float friction_mu = 0.5f;
    bool is_shell = true;
    StretchModel stretch_model = StretchModel::FEM_Membrane;
    BendingModel bending_model = BendingModel::DihedralAngle;
    float thickness = 0.001f;
    float youngs_modulus = 1e6f;
    float poisson_ratio = 0.35f;
    float area_bending_stiffness = 0.05f;
};

struct TetMaterial {
    float contact_offset = 0.0f;
    float mass = 0.0f;
    float density = 1000.0f;
    float d_hat = 0.001f;
    float friction_mu = 0.5f;
    bool is_shell = false;
    TetModel model = TetModel::Spring;
    float youngs_modulus = 1e6f;
    float poisson_ratio = 0.35f;
};

struct RigidMaterial {
    float contact_offset = 0.0f;
    float mass = 0.0f;
    float density = 1000.0f;
    float d_hat = 0.001f;
    float friction_mu = 0.5f;
    bool is_shell = true;
    RigidModel model = RigidModel::Orthogonality;
    bool is_solid = true;
    float thickness = 0.001f;
    float stiffness = 1e6f;
};

struct RodMaterial {
    float contact_offset = 0.0f;
    float mass = 0.0f;
    float density = 1000.0f;
    float d_hat = 0.001f;
    float friction_mu = 0.5f;
    bool is_shell = true;
    RodModel model = RodModel::Spring;
    float radius = 0.001f;
    float bending_stiffness = 1e4f;
    float twisting_stiffness = 1e4f;
};

// The material block; variant index == MaterialType value.
using MaterialVariant = std::variant<ClothMaterial, TetMaterial, RigidMaterial, RodMaterial>;

// The kind that a material block holds.
inline MaterialType material_kind(const MaterialVariant &m) { return MaterialType(uint32_t(m.index())); }

// The name of a simulation type ("Cloth", "Tetrahedral", "Rigid", "Rod"); nothing for a
// value outside the enum (Python can make one from any integer).
std::optional<std::string_view> material_type_name(MaterialType type);
// The simulation type of exactly that name, or nothing.
std::optional<MaterialType> find_material_type(std::string_view text);

// True for a Poisson ratio strictly between -1 and 0.5: only those give finite,
// positive Lame parameters (NaN is not valid).
inline bool is_valid_poisson_ratio(float poisson_ratio) { return poisson_ratio > -1.0f && poisson_ratio < 0.5f; }

// Rejects a material that no simulation can use (a negative or non-finite density,
// contact offset, Young's modulus or thickness; a Poisson ratio outside (-1, 0.5) of a
// cloth or tetrahedral material, or below 0 of a FEM_Membrane cloth): error log naming
// the object, then std::runtime_error.
void check_material_parameters(const MaterialVariant &material, std::string_view object_name);
// A pin of no, negative or non-finite stiffness holds nothing or makes the system
// indefinite: error log and std::runtime_error naming the object and the value.
void check_fixed_point_stiffness(float stiffness, std::string_view object_name);

}  // namespace Material

std::string_view stretch_model_to_string(uint32_t value);
std::string_view bending_model_to_string(uint32_t value);
std::string_view tet_model_to_string(uint32_t value);
std::string_view rigid_model_to_string(uint32_t value);
std::string_view rod_model_to_string(uint32_t value);

// Exact, case-sensitive; unknown names give the table's fallback.
Material::StretchModel parse_stretch_model(std::string_view text);
Material::BendingModel parse_bending_model(std::string_view text);
Material::TetModel parse_tet_model(std::string_view text);
Material::RigidModel parse_rigid_model(std::string_view text);
Material::RodModel parse_rod_model(std::string_view text);

namespace Initializer {

// The object's mesh in its own frame.
struct InputMesh {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 2>> uvs;
    std::vector<std::array<uint32_t, 3>> faces;
    std::vector<std::array<int32_t, 3>> face_normal_indices;
    std::vector<std::array<int32_t, 3>> face_uv_indices;
    std::vector<uint32_t> uv_to_vertex;
    std::vector<std::array<uint32_t, 2>> edges;           // unique edges of faces, ascending
    std::vector<std::array<uint32_t, 4>> dihedral_edges;  // (a, b, opposite in first, opposite in second)
    std::vector<std::array<uint32_t, 4>> tets;
    std::vector<std::string> material_names;
    std::vector<int32_t> face_material_ids;
    std::vector<std::array<uint32_t, 3>> invalid_faces;
    std::vector<std::array<int32_t, 3>> invalid_face_normal_indices;
    std::vector<std::array<int32_t, 3>> invalid_face_uv_indices;
    std::vector<int32_t> invalid_face_material_ids;
    bool has_uv = false;
};

// How fixed points are chosen. Position predicates work on coordinates normalised
// to the mesh's bounding box (x, y, z in [0, 1]) with r = range. Values without a
// parseable name (9, 10, 13, 14, 17..20) can be set only as numbers.
enum class FixedPointsType : int32_t {
    None = 0,
    FromIndices = 1,
    FromFunction = 2,
    Left = 3,         // x < r
    Right = 4,        // x > 1 - r
    Front = 5,        // z < r
    Back = 6,         // z > 1 - r
    Up = 7,           // y > 1 - r
    Down = 8,         // y < r
    LeftUp = 9,       // x < r and y > 1 - r
    LeftDown = 10,    // x < r and y < r
    LeftFront = 11,   // x < r and z > 1 - r
    LeftBack = 12,    // x < r and z < r
    RightUp = 13,     // x > 1 - r and y > 1 - r
    RightDown = 14,   // x > 1 - r and y < r
    RightFront = 15,  // x > 1 - r and z > 1 - r
    RightBack = 16,   // x > 1 - r and z < r
    UpBack = 17,      // y > 1 - r and z < r
    DownBack = 18,    // y < r and z < r
    UpFront = 19,     // y > 1 - r and z > 1 - r
    DownFront = 20,   // y < r and z > 1 - r
    All = 21,
};

inline constexpr std::array<std::pair<std::string_view, FixedPointsType>, 14> fixed_points_type_names{{
    {"None", FixedPointsType::None},
    {"FromIndices", FixedPointsType::FromIndices},
    {"FromFunction", FixedPointsType::FromFunction},
    {"Left", FixedPointsType::Left},
    {"Right", FixedPointsType::Right},
    {"Front", FixedPointsType::Front},
    {"Back", FixedPointsType::Back},
    {"Up", FixedPointsType::Up},
    {"Down", FixedPointsType::Down},
    {"LeftBack", FixedPointsType::LeftBack},
    {"LeftFront", FixedPointsType::LeftFront},
    {"RightBack", FixedPointsType::RightBack},
    {"RightFront", FixedPointsType::RightFront},
    {"All", FixedPointsType::All},
}};

// Exact, case-sensitive; every other text (the empty one included) gives All.
FixedPointsType parse_fixed_points_type(std::string_view text);
// The method of exactly that name, or nothing.
std::optional<FixedPointsType> find_fixed_points_type(std::string_view text);
// The names of fixed_points_type_names, comma-separated, for messages.
std::string fixed_points_type_name_list();
// The method of exactly that name. Any other text would pin every vertex of the object:
// an input error naming the object, the text and the methods there are.
FixedPointsType require_fixed_points_type(std::string_view text, std::string_view object_name);

// The fraction of the bounding box a position method selects from: a NaN range selects
// nothing, a negative one nothing, one above 1 the whole box.
inline bool is_valid_fixed_point_range(float range) { return range >= 0.0f && range <= 1.0f; }

// Animation record of one fixed point (see animate_fixed_point).
struct FixedInfo {
    uint32_t vertex_index = 0;
    bool use_translate = false;
    float3 translation{0.0f, 0.0f, 0.0f};  // velocity, per second
    bool use_scale = false;
    float3 scale{1.0f, 1.0f, 1.0f};  // per-axis factor reached after one second
    bool use_rotate = false;
    float3 rotCenter{0.0f, 0.0f, 0.0f};
    float3 rotAxis{0.0f, 0.0f, 0.0f};  // need not be unit length
    float rotAngVelDeg = 0.0f;         // degrees per second
    bool use_setting_position = false;  // carried only
    float3 setting_position{0.0f, 0.0f, 0.0f};
};

// True when the record moves its target over time (translation, rotation or scale) or
// asks for a set position.
bool fixed_info_is_animated(const FixedInfo &info);

// Stiffness of a fixed point when the caller gives none (scene files and Python alike):
// strong enough that a pin holds its target under the default scene parameters.
inline constexpr float kDefaultFixedPointStiffness = 1e6f;

using FixedPointIndexList = std::vector<uint32_t>;
using FixedPointPredicate = std::function<bool(uint32_t)>;
// Non-owning source of the FromIndices / FromFunction methods; empty for the others.
using FixedPointsSource = std::variant<std::monostate, const FixedPointIndexList *, const FixedPointPredicate *>;

// A selection rule for WorldData::add_fixed_point_info.
struct MakeFixedPointsInterface {
    FixedPointsType method = FixedPointsType::All;
    FixedInfo fixed_info{};
    float range = 0.001f;
    FixedPointsSource source{};
};

// Output record of WorldData::compute_fixed_point_targets.
struct FixedPointTarget {
    uint32_t vertex_index = 0;  // mesh-local
    float3 target{};
};

// Output of WorldData::compute_fixed_point_target: a rigid object's target transform.
struct RigidFixedTarget {
    float3 translation{};
    float3 rotation{};
};

struct WorldData {
    std::string name = "unnamed";
    float3 translation{0.0f, 0.0f, 0.0f};
    float3 rotation{0.0f, 0.0f, 0.0f};  // radians about x, y, z
    float3 scale{1.0f, 1.0f, 1.0f};
    bool auto_scaling = false;
    Material::MaterialVariant physics_material{Material::ClothMaterial{}};
    std::vector<uint32_t> fixed_point_indices;
    std::vector<float> fixed_point_stiffness;
    std::vector<FixedInfo> fixed_point_infos;
    Material::MaterialType material_type = Material::MaterialType::Cloth;
    InputMesh input_mesh;
    int32_t face_orientation = 0;  // 0 not given, 1 along triangle winding, 2 against
    uint32_t registration_id = 0xffffffffu;
    uint32_t sorted_index = 0xffffffffu;
    float auto_scale_factor = 1.0f;
    float3 auto_scale_center{0.0f, 0.0f, 0.0f};
    // physics_material was chosen by a material setter or a scene file (not the default).
    bool material_chosen = false;

    // Simulation type and material. ---------------------------------------------------
    // Stores the material and sets material_type to its kind.
    WorldData &set_material(const Material::MaterialVariant &material);
    // Sets material_type alone. A value outside MaterialType, and a type other than the
    // kind of a chosen material (setup would drop that material for the type's
    // defaults), are input errors naming the object and the value; nothing changes.
    WorldData &set_simulation_type(Material::MaterialType type);

    // Rest transform. ------------------------------------------------------------
    // out[i] = object matrix applied to positions[i]; out is resized to the vertex count.
    void compute_rest_positions(std::vector<std::array<float, 3>> &out) const;
    std::vector<std::array<float, 3>> get_rest_positions() const;

    // Automatic scaling: positions = (raw - center) * factor + center. -------------
    void undo_auto_scaling();
    // Scales an oversized mesh (span above 1.5 m including scale) down to 0.5 m.
    // Non-finite positions or span: error log, std::runtime_error, mesh left unscaled.
    void apply_auto_scaling();
    void set_auto_scaling(bool enabled);
    // Undo scaling, store the scale, re-apply (how every scale change is made).
    WorldData &set_scale(const float3 &new_scale);

    // Mesh loading; both keep the automatic scaling consistent. -------------------
    WorldData &load_mesh_from_arrays(const std::vector<std::array<float, 3>> &positions,
                                     const std::vector<std::array<uint32_t, 3>> &faces);
    // The path is passed to the OBJ reader unchanged. On a read failure the record
    // keeps its previous mesh and std::runtime_error is thrown.
    WorldData &load_mesh_from_file(std::string_view path);

    // Fixed points. ---------------------------------------------------------------
    // Appends every vertex the rule selects with the stiffness and a copy of
    // selection.fixed_info carrying the vertex index. Unsupported methods, a range
    // outside [0, 1] and a missing source are input errors (error log,
    // std::runtime_error, nothing appended).
    WorldData &add_fixed_point_info(const MakeFixedPointsInterface &selection, float stiffness);
    void select_fixed_points_by_indices(const std::vector<uint32_t> &indices, float stiffness, const FixedInfo &info);
    void select_fixed_points_by_function(const std::function<bool(uint32_t)> &predicate, float stiffness,
                                         const FixedInfo &info);
    void select_fixed_points_in_bounding_box(const std::function<bool(const float3 &)> &predicate, float stiffness,
                                             const FixedInfo &info);

    // Animated targets at time t. ---------------------------------------------------
    // One record per animation record: (v, animate(record, t, object matrix * positions[v])).
    // A vertex index outside the mesh is an input error.
    void compute_fixed_point_targets(float t, std::vector<FixedPointTarget> &out) const;
    // A rigid object's target: its translation animated by the first animation record
    // (unchanged when there is none) and its rest rotation.
    RigidFixedTarget compute_fixed_point_target(float t) const;
};

}  // namespace Initializer

// Object matrix M = T * ((Rx * Ry) * Rz) * S: scale, then turn about z, y, x, then translate.
float4x4 make_object_transform(const float3 &translation, const float3 &rotation, const float3 &scale);
// a * b (column j of the result is a applied to column j of b).
float4x4 multiply_float4x4(const float4x4 &a, const float4x4 &b);
// First three components of M * (p, 1).
float3 transform_point(const float4x4 &m, const float3 &p);

// The animated position of point p at time t: scale step, rotation step, translation
// step, each only when its switch is on.
//  - scale: p = c + (p - c) * (1 + (scale - 1) * t) per axis, c = rotCenter; so the
//    factor is 1 at t = 0 and `scale` after one second, growing linearly.
//  - rotate: by rotAngVelDeg * t degrees about the axis through rotCenter along
//    rotAxis (right-handed); a zero-length or non-finite axis leaves p unturned.
//  - translate: p += t * translation.
float3 animate_fixed_point(const Initializer::FixedInfo &info, float t, const float3 &p);

}  // namespace tolv
