// Fixed points: every selection method, the animation of a fixed point over time,
// the targets of an object and the pinned-body target matrix.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/pinned_targets.h"
#include "Application/world_data.h"
#include "log_capture.h"

using tolv::float3;
using tolv::Initializer::FixedInfo;
using tolv::Initializer::FixedPointsType;
using tolv::Initializer::MakeFixedPointsInterface;
using tolv::Initializer::WorldData;
using tolv::testing::LogCapture;

namespace {

using Positions = std::vector<std::array<float, 3>>;

// Only the positions are filled in. Every other field keeps its default, which is why the range
// errors further down name the object 'unnamed'.
WorldData with_points(const Positions &p) {
    WorldData w;
    w.input_mesh.positions = p;
    return w;
}

// Leaves the source pointer unset, so FromIndices and FromFunction are refused until the caller
// points it at a list or a predicate.
MakeFixedPointsInterface selection_of(FixedPointsType method, float range) {
    MakeFixedPointsInterface s;
    s.method = method;
    s.range = range;
    return s;
}

// Takes the world by value because add_fixed_point_info appends to the object it is called on. The
// caller's world stays unpinned and can be queried again with another method or range.
std::vector<uint32_t> select(WorldData w, FixedPointsType method, float range) {
    w.add_fixed_point_info(selection_of(method, range), 1.0f);
    return w.fixed_point_indices;
}

TEST(FixedPoints, ParseNames) {
    // The value 21 stands both for "All" and for any text the parser does not recognise. Matching
    // is exact: case, a trailing space or an unlisted pair such as "LeftUp" all lead to 21.
    const std::vector<std::pair<std::string, int>> cases = {
        {"None", 0},      {"FromIndices", 1}, {"FromFunction", 2}, {"Left", 3},       {"Right", 4},
        {"Front", 5},     {"Back", 6},        {"Up", 7},           {"Down", 8},       {"LeftFront", 11},
        {"LeftBack", 12}, {"RightFront", 15}, {"RightBack", 16},   {"All", 21},       {"left", 21},
        {"Top", 21},      {"", 21},           {"Left ", 21},       {"LeftUp", 21},    {"NONE", 21},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(int(tolv::Initializer::parse_fixed_points_type(text)), value) << text;

    // Where a caller gives a name, only the names of the table are methods: any other text
    // would pin every vertex. The error names the object, the text and every method.
    const std::string methods = "None, FromIndices, FromFunction, Left, Right, Front, Back, Up, Down, LeftBack, "
                                "LeftFront, RightBack, RightFront, All";
    EXPECT_EQ(tolv::Initializer::fixed_points_type_name_list(), methods);
    for (const auto &[text, value] : cases) {
        SCOPED_TRACE(text);
        const std::optional<FixedPointsType> found = tolv::Initializer::find_fixed_points_type(text);
        // The number alone cannot separate "All" from the fallback, so the text decides. "Top" has
        // 21 and is unknown, "All" has 21 and is known, and "Left" has 3 and is known.
        const bool known = value != 21 || text == "All";
        EXPECT_EQ(found.has_value(), known);
        if (known) {
            EXPECT_EQ(int(*found), value);
            EXPECT_EQ(int(tolv::Initializer::require_fixed_points_type(text, "cloth")), value);
            continue;
        }
        // The capture has to exist before the call, since the same message is expected twice: in
        // the exception and in the log at error level.
        LogCapture log;
        const std::string error = "Unknown fixed-point method '" + text + "' for 'cloth': the methods are " + methods +
                                  " (exact, case-sensitive names).";
        try {
            tolv::Initializer::require_fixed_points_type(text, "cloth");
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), error);
        }
        EXPECT_TRUE(log.has(spdlog::level::err, error));
    }
}

// The selection rule of every position method, written out independently: per
// method the axes that must be low (< r) and high (> 1 - r).
struct Rule {
    int method;
    // Each letter adds one condition and all of them must hold. An axis named in neither string is
    // unconstrained.
    std::string low, high;  // axis letters
};
// Covers the methods 3 to 21; the last row has no condition and so takes every vertex. The pairs
// cannot be derived from the single methods: Front (5) wants low z, while LeftFront (11) and
// RightFront (15) want high z.
const std::vector<Rule> rules = {
    {3, "x", ""},   {4, "", "x"},   {5, "z", ""},   {6, "", "z"},   {7, "", "y"},   {8, "y", ""},
    {9, "x", "y"},  {10, "xy", ""}, {11, "x", "z"}, {12, "xz", ""}, {13, "", "xy"}, {14, "y", "x"},
    {15, "", "xz"}, {16, "z", "x"}, {17, "z", "y"}, {18, "yz", ""}, {19, "", "yz"}, {20, "y", "z"},
    {21, "", ""},
};

// Expects coordinates normalised to the bounding box, 0 to 1 per axis, and maps 'x', 'y', 'z' to
// 0, 1, 2. With r = 0.3, rule 11 needs x below 0.3 and z above 0.7. Both comparisons are strict,
// and they are written negated so that a NaN coordinate fails the rule instead of slipping
// through.
bool reference_select(const Rule &rule, const std::array<double, 3> &n, double r) {
    for (char a : rule.low)
        if (!(n[a - 'x'] < r)) return false;
    for (char a : rule.high)
        if (!(n[a - 'x'] > 1.0 - r)) return false;
    return true;
}

TEST(FixedPoints, EveryPositionMethodMatchesBruteForce) {
    // Random points over more than one block of 256; reference bounds in double.
    std::mt19937 rng(11);
    // The three axes differ in width and offset (4, 0.5 and 1 wide, z wholly negative), so a
    // selection that skipped the normalisation or mixed up axes would give other vertices.
    std::uniform_real_distribution<float> ux(-1.0f, 3.0f), uy(0.5f, 1.0f), uz(-2.0f, -1.0f);
    // 1000 points make three full blocks of 256 and a partial one of 232, so the tail of the last
    // block is covered as well.
    Positions pts(1000);
    for (auto &p : pts) p = {ux(rng), uy(rng), uz(rng)};
    // The start values lie far outside the sampled ranges, so the first point replaces both bounds
    // on every axis.
    std::array<double, 3> lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
    for (const auto &p : pts)
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], double(p[a])), hi[a] = std::max(hi[a], double(p[a]));
    const WorldData w = with_points(pts);
    for (const float range : {0.05f, 0.3f}) {
        for (const Rule &rule : rules) {
            std::vector<uint32_t> expected;
            for (uint32_t i = 0; i < pts.size(); ++i) {
                std::array<double, 3> n;
                // Position within the box as a fraction. With bounds near -1 and 3, x = 0 becomes
                // about 0.25, which is low for range 0.3 but not for 0.05.
                for (int a = 0; a < 3; ++a) n[a] = (pts[i][a] - lo[a]) / (hi[a] - lo[a]);
                if (reference_select(rule, n, range)) expected.push_back(i);
            }
            // The vectors are compared element by element, so the selection must also come out in
            // ascending vertex order without repeats.
            EXPECT_EQ(select(w, FixedPointsType(rule.method), range), expected)
                << "method " << rule.method << " range " << range;
        }
    }
}

TEST(FixedPoints, SmallMeshEdgeCases) {
    // Flat cloth in the x-z plane: normalised y is 0 everywhere.
    const WorldData flat = with_points({{0, 2, 0}, {1, 2, 0}, {0, 2, 1}, {1, 2, 1}});
    // Down asks for 0 < 0.001, which holds for all four vertices, while Up asks for 0 > 0.999,
    // which holds for none. An axis without extent must therefore not lead to a division by zero
    // that yields NaN.
    EXPECT_EQ(select(flat, FixedPointsType::Down, 0.001f), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(select(flat, FixedPointsType::Up, 0.001f).empty());

    // 2x2 grid at x, z in {0, 1}.
    const WorldData grid = with_points({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}});
    EXPECT_EQ(select(grid, FixedPointsType::Left, 0.5f), (std::vector<uint32_t>{0, 2}));
    // Only vertex 2 at (0, 0, 1) has both low x and high z. The next line shows Front alone taking
    // the low z side, vertices 0 and 1.
    EXPECT_EQ(select(grid, FixedPointsType::LeftFront, 0.5f), (std::vector<uint32_t>{2}));
    EXPECT_EQ(select(grid, FixedPointsType::Front, 0.5f), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(select(grid, FixedPointsType::RightBack, 0.5f), (std::vector<uint32_t>{1}));
    // The comparison is strict, so with range 0 even a vertex lying on the minimum fails 0 < 0.
    // All has no comparison and ignores the range.
    EXPECT_TRUE(select(grid, FixedPointsType::Left, 0.0f).empty());
    EXPECT_EQ(select(grid, FixedPointsType::All, 0.0f), (std::vector<uint32_t>{0, 1, 2, 3}));

    // A NaN coordinate satisfies no position rule (but "All" takes every vertex).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const WorldData holey = with_points({{0, 0, 0}, {nan, 0, 0}, {1, 0, 0}});
    // Vertex 0 is selected only if the NaN of vertex 1 stays out of the bounds: x must still span
    // 0 to 1. NaN bounds would make every normalised x NaN and the result empty.
    EXPECT_EQ(select(holey, FixedPointsType::Left, 0.5f), (std::vector<uint32_t>{0}));
    EXPECT_EQ(select(holey, FixedPointsType::All, 0.5f), (std::vector<uint32_t>{0, 1, 2}));

    // Empty mesh: nothing for every method but an index list.
    const WorldData empty;
    for (const Rule &rule : rules) EXPECT_TRUE(select(empty, FixedPointsType(rule.method), 0.5f).empty());
}

TEST(FixedPoints, AppendsStiffnessAndAnimationRecords) {
    WorldData w = with_points({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}});
    MakeFixedPointsInterface selection = selection_of(FixedPointsType::Left, 0.5f);
    selection.fixed_info.vertex_index = 77;  // ignored: each copy carries its own vertex
    selection.fixed_info.use_translate = true;
    selection.fixed_info.translation = float3(0, 1, 0);
    // The call returns the world itself, so calls can be chained.
    WorldData &same = w.add_fixed_point_info(selection, 2.0f);
    EXPECT_EQ(&same, &w);
    // Changing the selection after the first call must not reach the records already stored; the
    // checks on records 1 and 3 rely on each call having copied its fixed_info.
    selection.fixed_info.use_translate = false;
    w.add_fixed_point_info(selection, 3.0f);  // appends again, never merges
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint32_t>{0, 2, 0, 2}));
    // Indices, stiffness and records are parallel arrays: entry k of each describes the same pin.
    // A vertex pinned twice has two entries, here with stiffness 2 and 3.
    EXPECT_EQ(w.fixed_point_stiffness, (std::vector<float>{2, 2, 3, 3}));
    ASSERT_EQ(w.fixed_point_infos.size(), 4u);
    EXPECT_EQ(w.fixed_point_infos[1].vertex_index, 2u);
    EXPECT_TRUE(w.fixed_point_infos[1].use_translate);
    EXPECT_EQ(w.fixed_point_infos[1].translation, float3(0, 1, 0));
    EXPECT_FALSE(w.fixed_point_infos[3].use_translate);
}

TEST(FixedPoints, IndexListAndPredicateSources) {
    WorldData w = with_points({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    const tolv::Initializer::FixedPointIndexList list = {3, 3, 9, 0};
    MakeFixedPointsInterface by_list = selection_of(FixedPointsType::FromIndices, 0.0f);
    // The source is a pointer, so the list must outlive the call. The same selection is used again
    // below on an empty mesh.
    by_list.source = &list;
    w.add_fixed_point_info(by_list, 1.0f);
    // Unchanged: duplicates and indices beyond the mesh stay (setup rejects them).
    EXPECT_EQ(w.fixed_point_indices, (std::vector<uint32_t>{3, 3, 9, 0}));
    EXPECT_EQ(w.fixed_point_infos[2].vertex_index, 9u);

    const tolv::Initializer::FixedPointPredicate odd = [](uint32_t i) { return i % 2 == 1; };
    MakeFixedPointsInterface by_fn = selection_of(FixedPointsType::FromFunction, 0.0f);
    by_fn.source = &odd;
    WorldData v = with_points({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    v.add_fixed_point_info(by_fn, 1.0f);
    EXPECT_EQ(v.fixed_point_indices, (std::vector<uint32_t>{1, 3}));

    // An index list on an empty mesh is appended unchanged.
    WorldData e;
    e.add_fixed_point_info(by_list, 1.0f);
    EXPECT_EQ(e.fixed_point_indices.size(), 4u);

    // An empty predicate: the standard bad-function-call, nothing appended.
    const tolv::Initializer::FixedPointPredicate none;
    // The pointer is set, so this is not the refused case of a missing predicate. The failure
    // comes from calling an empty function, and it has to happen before anything is appended.
    by_fn.source = &none;
    WorldData x = with_points({{0, 0, 0}});
    EXPECT_THROW(x.add_fixed_point_info(by_fn, 1.0f), std::bad_function_call);
    EXPECT_TRUE(x.fixed_point_indices.empty());
}

TEST(FixedPoints, RefusedSpecsAppendNothing) {
    struct Case {
        MakeFixedPointsInterface selection;
        std::string error;
    };
    // The selections in the table hold only a pointer to this list, so it is declared before them
    // and lives until the loop ends.
    const tolv::Initializer::FixedPointIndexList list = {0};
    MakeFixedPointsInterface wrong_source = selection_of(FixedPointsType::FromFunction, 0.0f);
    wrong_source.source = &list;  // a list where a predicate is needed
    const std::vector<Case> cases = {
        {selection_of(FixedPointsType::None, 0.5f), "Unsupported FixedPointsType 0 in provided fix point info."},
        {selection_of(FixedPointsType(22), 0.5f), "Unsupported FixedPointsType 22 in provided fix point info."},
        {selection_of(FixedPointsType(-3), 0.5f), "Unsupported FixedPointsType -3 in provided fix point info."},
        {selection_of(FixedPointsType::FromIndices, 0.5f),
         "FixedPointsType 1 in provided fix point info needs an index list; none was given."},
        {selection_of(FixedPointsType::FromFunction, 0.5f),
         "FixedPointsType 2 in provided fix point info needs a predicate; none was given."},
        {wrong_source, "FixedPointsType 2 in provided fix point info needs a predicate; none was given."},
        // A NaN or negative range selects nothing, one above 1 the whole box: refused for every method.
        {selection_of(FixedPointsType::Left, std::numeric_limits<float>::quiet_NaN()),
         "Fixed-point range nan of 'unnamed' is invalid: it must be a fraction of the bounding box from 0 to 1."},
        {selection_of(FixedPointsType::All, std::numeric_limits<float>::infinity()),
         "Fixed-point range inf of 'unnamed' is invalid: it must be a fraction of the bounding box from 0 to 1."},
        {selection_of(FixedPointsType::Right, -0.25f),
         "Fixed-point range -0.25 of 'unnamed' is invalid: it must be a fraction of the bounding box from 0 to 1."},
        {selection_of(FixedPointsType::LeftBack, 1.5f),
         "Fixed-point range 1.5 of 'unnamed' is invalid: it must be a fraction of the bounding box from 0 to 1."},
    };
    for (const auto &c : cases) {
        // A fresh world for each case, so that the empty arrays at the end speak for this one
        // refusal.
        WorldData w = with_points({{0, 0, 0}, {1, 1, 1}});
        LogCapture log;
        try {
            w.add_fixed_point_info(c.selection, 1.0f);
            ADD_FAILURE() << "expected an error: " << c.error;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_TRUE(log.has(spdlog::level::err, c.error)) << c.error;
        // All three arrays are checked because they must stay the same length: a refusal after a
        // partial append would leave entries that no longer match.
        EXPECT_TRUE(w.fixed_point_indices.empty() && w.fixed_point_stiffness.empty() && w.fixed_point_infos.empty());
    }
}

// --- Animation ---------------------------------------------------------------------

void expect_near3(const float3 &a, const float3 &b, float tol = 1e-6f) {
    // The tolerance is absolute and applies to each component on its own.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

TEST(Animation, HandComputedSteps) {
    FixedInfo rot;
    rot.use_rotate = true;
    // The axis has length 2 on purpose. At 90 degrees per second for one second the point makes a
    // quarter turn, from (1,0,0) to (0,1,0), and keeps its length only if the axis is normalised
    // first.
    rot.rotAxis = float3(0, 0, 2);
    rot.rotAngVelDeg = 90.0f;
    expect_near3(tolv::animate_fixed_point(rot, 1.0f, float3(1, 0, 0)), float3(0, 1, 0));
    // Compared exactly: at time 0 the point must come back without any rounding.
    EXPECT_EQ(tolv::animate_fixed_point(rot, 0.0f, float3(1, 0, 0)), float3(1, 0, 0));
    rot.rotCenter = float3(1, 1, 0);  // about a shifted axis
    // The offset from the centre is (1,0,5); the quarter turn makes it (0,1,5), and adding the
    // centre back gives (1,2,5). The part along the axis does not change.
    expect_near3(tolv::animate_fixed_point(rot, 1.0f, float3(2, 1, 5)), float3(1, 2, 5));
    FixedInfo still = rot;
    still.rotAngVelDeg = 0.0f;
    EXPECT_EQ(tolv::animate_fixed_point(still, 3.0f, float3(2, 1, 5)), float3(2, 1, 5));
    // An axis without direction turns nothing instead of producing NaN.
    FixedInfo no_axis = rot;
    no_axis.rotAxis = float3(0, 0, 0);
    EXPECT_EQ(tolv::animate_fixed_point(no_axis, 1.0f, float3(2, 1, 5)), float3(2, 1, 5));

    FixedInfo move;
    move.use_translate = true;
    move.translation = float3(0, 1, 0);
    // The translation is a velocity: half a second at 1 per second lifts y from 2 to 2.5.
    EXPECT_EQ(tolv::animate_fixed_point(move, 0.5f, float3(1, 2, 3)), float3(1, 2.5f, 3));

    // Scale about rotCenter, linear in time: factor 1 + (s - 1) t.
    FixedInfo grow;
    grow.use_scale = true;
    grow.scale = float3(2, 1, 0.5f);
    grow.rotCenter = float3(1, 0, 0);
    EXPECT_EQ(tolv::animate_fixed_point(grow, 0.0f, float3(3, 1, 1)), float3(3, 1, 1));
    // At t = 0.5 the factors are (1.5, 1, 0.75). In x the offset 2 from the centre becomes 3,
    // giving 4; in z, 2 becomes 1.5.
    EXPECT_EQ(tolv::animate_fixed_point(grow, 0.5f, float3(3, 1, 2)), float3(4, 1, 1.5f));
    EXPECT_EQ(tolv::animate_fixed_point(grow, 1.0f, float3(3, 1, 2)), float3(5, 1, 1));

    // Order: scale, then rotate, then translate.
    FixedInfo all;
    all.use_scale = true;
    all.scale = float3(3, 3, 3);
    all.use_rotate = true;
    all.rotAxis = float3(0, 0, 1);
    all.rotAngVelDeg = 90.0f;
    all.use_translate = true;
    all.translation = float3(10, 0, 0);
    // Traced: (1,0,0) scales to (3,0,0), turns to (0,3,0) and moves to (10,3,0). Translating
    // before the turn would give (0,13,0) instead.
    expect_near3(tolv::animate_fixed_point(all, 1.0f, float3(1, 0, 0)), float3(10, 3, 0), 1e-5f);

    // Switches off: the point is returned unchanged whatever the parameters.
    FixedInfo off = all;
    off.use_scale = off.use_rotate = off.use_translate = false;
    EXPECT_EQ(tolv::animate_fixed_point(off, 2.0f, float3(1, 2, 3)), float3(1, 2, 3));
}

TEST(Animation, RotationMatchesAngleAxisReference) {
    // The fixed seed makes the hundred cases repeat from run to run with the same standard
    // library.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int k = 0; k < 100; ++k) {
        FixedInfo info;
        info.use_rotate = true;
        info.rotAxis = float3(u(rng), u(rng), u(rng));
        info.rotCenter = float3(u(rng), u(rng), u(rng));
        // Speeds reach 180 degrees per second either way and times reach 2 seconds, so the angles
        // cover up to a full turn in both directions.
        info.rotAngVelDeg = 90.0f * u(rng);
        const float t = std::abs(u(rng));
        const float3 p(u(rng), u(rng), u(rng));
        const double angle = double(info.rotAngVelDeg) * t / 180.0 * M_PI;
        const Eigen::Vector3d axis = Eigen::Vector3d(info.rotAxis.x, info.rotAxis.y, info.rotAxis.z).normalized();
        const Eigen::Vector3d c(info.rotCenter.x, info.rotCenter.y, info.rotCenter.z);
        // Turns about an axis through c: shift c to the origin, rotate, shift back. The reference
        // is computed in double, so the tolerance below is there for the float arithmetic under
        // test.
        const Eigen::Vector3d ref = Eigen::AngleAxisd(angle, axis) * (Eigen::Vector3d(p.x, p.y, p.z) - c) + c;
        const float3 q = tolv::animate_fixed_point(info, t, p);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(q[a], ref[a], 2e-5) << "case " << k;
    }
}

TEST(Animation, ObjectTargets) {
    WorldData w = with_points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
    w.translation = float3(0, 0, 5);
    w.rotation = float3(0, 0, float(M_PI / 2));
    w.scale = float3(2, 1, 1);
    // The choice is made on the mesh positions before the object transform. In world space x is
    // about 0, 0 and -1 for the three vertices, and Right would take 0 and 1 instead.
    MakeFixedPointsInterface selection = selection_of(FixedPointsType::Right, 0.1f);  // vertices 1 and 2
    selection.fixed_info.use_translate = true;
    selection.fixed_info.translation = float3(0, 0, -2);
    w.add_fixed_point_info(selection, 1.0f);

    // Starts with seven entries to show that the call sets the size to the number of fixed points,
    // dropping what was there.
    std::vector<tolv::Initializer::FixedPointTarget> out(7);
    w.compute_fixed_point_targets(0.0f, out);  // t = 0: the rest positions
    ASSERT_EQ(out.size(), 2u);
    const auto rest = w.get_rest_positions();
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(out[k].vertex_index, w.fixed_point_indices[k]);
        const auto &r = rest[out[k].vertex_index];
        EXPECT_EQ(out[k].target, float3(r[0], r[1], r[2]));
    }
    w.compute_fixed_point_targets(0.5f, out);
    // The transform scales, then rotates, then translates: (1,0,0) becomes (2,0,0), then (0,2,0),
    // then (0,2,5). The animation works on that world position, adding -2 times 0.5 in z.
    expect_near3(out[0].target, float3(0, 2, 4));   // (1,0,0) -> (0,2,5), then moved by -1 in z
    expect_near3(out[1].target, float3(-1, 2, 4));  // (1,1,0) -> (-1,2,5)

    // Rigid object target: its translation animated by the first record, rest rotation kept.
    const auto target = w.compute_fixed_point_target(0.5f);
    // The object's own translation (0,0,5) takes the place of the vertex position: 5 - 2 * 0.5 =
    // 4.
    EXPECT_EQ(target.translation, float3(0, 0, 4));
    EXPECT_EQ(target.rotation, w.rotation);
    WorldData bare;
    bare.translation = float3(1, 2, 3);
    bare.rotation = float3(0.1f, 0.2f, 0.3f);
    const auto still = bare.compute_fixed_point_target(9.0f);  // no record: not animated
    EXPECT_EQ(still.translation, float3(1, 2, 3));
    EXPECT_EQ(still.rotation, bare.rotation);
}

TEST(Animation, TargetOfAVertexOutsideTheMeshIsRefused) {
    WorldData w = with_points({{0, 0, 0}, {1, 0, 0}});
    w.name = "short";
    // Vertex 1 exists and vertex 5 does not. Adding the list succeeds; the index is checked
    // against the mesh only when targets are computed.
    const tolv::Initializer::FixedPointIndexList list = {1, 5};
    MakeFixedPointsInterface selection = selection_of(FixedPointsType::FromIndices, 0.0f);
    selection.source = &list;
    w.add_fixed_point_info(selection, 1.0f);
    std::vector<tolv::Initializer::FixedPointTarget> out;
    LogCapture log;
    EXPECT_THROW(w.compute_fixed_point_targets(0.0f, out), std::runtime_error);
    EXPECT_TRUE(log.has(spdlog::level::err, "Fixed point 5 of mesh 'short' is out of range: the mesh has 2 vertices."));
    // No partial result is left behind, although vertex 1 comes first and is valid.
    EXPECT_TRUE(out.empty());
}

// --- Pinned targets -------------------------------------------------------------------

TEST(PinnedTargets, BodyTargetRows) {
    tolv::PinnedBodyTarget body;
    body.translation = float3(1, 2, 3);
    // Row 0 is the translation, and rows 1 to 3 are the images of the x, y and z axes. With the
    // default rotation and scale these are the unit axes, compared exactly.
    auto rows = tolv::pinned_body_target_rows(body);
    EXPECT_EQ(rows[0], float3(1, 2, 3));
    EXPECT_EQ(rows[1], float3(1, 0, 0));
    EXPECT_EQ(rows[2], float3(0, 1, 0));
    EXPECT_EQ(rows[3], float3(0, 0, 1));

    body.rotation = float3(0, 0, float(M_PI / 2));
    rows = tolv::pinned_body_target_rows(body);
    expect_near3(rows[0], float3(1, 2, 3));
    // The x axis turns to +y and the y axis to -x. These need a tolerance because the float
    // nearest to pi / 2 has a cosine that is tiny but not zero.
    expect_near3(rows[1], float3(0, 1, 0));
    expect_near3(rows[2], float3(-1, 0, 0));
    expect_near3(rows[3], float3(0, 0, 1));

    // The same composition as the object matrix.
    body.rotation = float3(0.4f, -0.7f, 1.3f);
    body.scale = float3(2, 0.5f, 1);
    const auto m = tolv::compute_pinned_body_target_q(body);
    const auto o = tolv::make_object_transform(body.translation, body.rotation, body.scale);
    // Exact equality, with no tolerance: a change to the arithmetic of one of the two functions
    // has to be made in the other as well.
    EXPECT_TRUE(m == o);
}

TEST(PinnedTargets, DirichletVelocity) {
    const float h = 1.0f / 60.0f;
    EXPECT_EQ(tolv::dirichlet_velocity(float3(1, 2, 3), float3(1, 2, 3), h), float3(0, 0, 0));
    // The target comes first and the current position second, so moving up gives a positive
    // velocity: (1.01 - 1) * 60 = 0.6. Dividing by h magnifies the rounding of 1.01 sixtyfold,
    // hence the tolerance.
    const float3 v = tolv::dirichlet_velocity(float3(0, 1.01f, 0), float3(0, 1, 0), h);
    EXPECT_NEAR(v.y, 0.6f, 1e-4f);
    EXPECT_EQ(v.x, 0.0f);
}

}  // namespace
