// The JSON reader and the scene loader: lookup of scene and mesh files, every key
// kind, duplicate keys, number kinds, materials, fixed points and the failure paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/json_value.h"
#include "Application/scene_params.h"
#include "Application/scene_runner_demo_config.h"
#include "Application/sim_files.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using tolv::float3;
using tolv::SceneParams;
using tolv::Initializer::WorldData;
using tolv::testing::LogCapture;
namespace Mat = tolv::Material;

namespace {

// --- JSON reader --------------------------------------------------------------------

TEST(JsonReader, StrictFirstKeyWinsAndNumberKinds) {
    // Duplicate keys appear at the top level and in a nested object, and "n" lists numbers on both
    // sides of the 64-bit integer limits. The checks below index into "n" by position, so a new
    // number belongs at its end.
    const std::string text = R"({"a": 1, "b": {"k": "first", "k": "second"}, "a": 2,
        "n": [5, -5, 5.0, 1e2, 18446744073709551615, 100000000000000000000000, -9223372036854775809, -0],
        "s": "x-123456789012345678901234567890", "v": [1, "no", 3, 4], "short": [1, 2]})";
    const auto doc = tolv::json::Document::parse(text);
    // ASSERT rather than EXPECT, since parse returns null for bad text and the next line
    // dereferences the document.
    ASSERT_NE(doc, nullptr);
    const auto root = doc->root();
    EXPECT_EQ(root.find("a")->as_unsigned_low32(), 1u);
    EXPECT_EQ(root.find("b")->find("k")->as_string(), "first");
    EXPECT_FALSE(root.find("missing").has_value());
    EXPECT_FALSE(root.find("a")->find("a").has_value());  // not an object

    using K = tolv::json::NumberKind;
    const auto n = root.find("n")->elements();
    ASSERT_EQ(n.size(), 8u);
    // The kind follows the spelling and the range, not the value: 1e2 is a real although it is
    // whole, and -0 counts as non-negative. 18446744073709551615 is 2^64 - 1, the largest integer
    // kept as one, while -9223372036854775809 lies one below -2^63 and so becomes a real.
    const std::vector<K> kinds = {K::NonNegativeInteger, K::NegativeInteger, K::Real, K::Real,
                                  K::NonNegativeInteger, K::Real, K::Real, K::NonNegativeInteger};
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(n[i].number_kind(), kinds[i]) << i;
    // -5 wraps to 2^32 - 5 = 4294967291. The integer reader takes negative numbers this way,
    // whereas the unsigned reader below returns nothing for the same element.
    EXPECT_EQ(n[1].as_integer_low32(), 4294967291u);  // low 32 bits of -5
    EXPECT_FALSE(n[1].as_unsigned_low32().has_value());
    EXPECT_FALSE(n[2].as_integer_low32().has_value());  // 5.0 is a real
    EXPECT_EQ(n[2].as_float(), 5.0f);
    // The low 32 bits of 2^64 - 1 are all ones, hence 4294967295. Higher bits are dropped without
    // an error here, so a caller that needs a range check has to make it separately.
    EXPECT_EQ(n[4].as_unsigned_low32(), 4294967295u);
    EXPECT_FLOAT_EQ(*n[5].as_float(), 1e23f);  // beyond 64 bits: read as a real
    // The string holds a run of 30 digits, which would come back with ".0" in it if text in quotes
    // were treated like an oversized number.
    EXPECT_EQ(root.find("s")->as_string(), "x-123456789012345678901234567890");  // strings untouched
    // The argument stands in for an element that is not a number: "no" becomes 7. The fourth
    // element is ignored, but the two-element array below yields no vector at all, so the fallback
    // does not fill up a short array.
    EXPECT_EQ(root.find("v")->as_vector(7.0f), float3(1, 7, 3));
    EXPECT_FALSE(root.find("short")->as_vector(0.0f).has_value());
    EXPECT_FALSE(root.find("s")->as_number().has_value());

    for (const char *bad : {"{\"a\": 1,}", "[1, 2,]", "// c\n{}", "{\"a\": NaN}", "{\"a\": Infinity}", "", "{} {}",
                            "{'a': 1}", "{\"a\": 01}", "{\"a\": 1e400}"}) {
        // A failed parse has to return null and also fill in the reason. The inputs cover trailing
        // commas, comments, NaN and Infinity, empty text, two top-level values, single quotes, a
        // leading zero and 1e400, which is beyond the range of a double.
        std::string error;
        EXPECT_EQ(tolv::json::Document::parse(bad, &error), nullptr) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(JsonReader, WidenOnlyOutOfRangeIntegers) {
    using tolv::json::widen_big_integers;
    // 2^64 is the first integer above the unsigned 64-bit range and gains ".0", which makes it a
    // real. 2^64 - 1 and -2^63 are the outermost integers that fit, and they must pass through
    // unchanged.
    EXPECT_EQ(widen_big_integers(R"([18446744073709551616, 18446744073709551615, -9223372036854775808])"),
              R"([18446744073709551616.0, 18446744073709551615, -9223372036854775808])");
    // The key contains an escaped quote followed by 20 digits. A scan that took \" for the end of
    // the string would append ".0" inside the key. The negative value is widened with its sign
    // kept, and 1.5e30 is left as it is because it is already written as a real.
    EXPECT_EQ(widen_big_integers(R"({"k\"99999999999999999999": -99999999999999999999, "r": 1.5e30})"),
              R"({"k\"99999999999999999999": -99999999999999999999.0, "r": 1.5e30})");
}

// --- Scene files ----------------------------------------------------------------------

// Files written for one test and removed afterwards.
class SceneFiles {
public:
    SceneFiles() {
        // The process id separates test processes running at the same time, and the counter
        // separates the instances within one process.
        const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter++);
        tmp = fs::temp_directory_path() / ("tolv_scene_" + tag);
        fs::create_directories(tmp);
        // Goes into the names of files placed in the shared resources tree, where they sit next to
        // the real scenes and meshes.
        unique = "tolv_test_" + tag;
    }
    ~SceneFiles() {
        // The error_code overloads report a failed removal in ec instead of throwing a
        // filesystem_error out of the destructor. The result is ignored, so cleanup goes on with
        // the remaining paths.
        std::error_code ec;
        fs::remove_all(tmp, ec);
        for (const auto &p : resources) fs::remove_all(p, ec);
    }
    fs::path write(const fs::path &path, const std::string &text) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // caller can load the file as soon as the path is returned. An existing file of the same
        // name is overwritten.
        std::ofstream(path) << text;
        return path;
    }
    // A file under the resources tree (Scenes/ or InputMesh/); it and any folder
    // made for it are removed afterwards.
    fs::path write_resource(const std::string &relative, const std::string &text) {
        const fs::path rel(relative);
        auto it = rel.begin();
        // Keeps the first two components: "Scenes/x_sub/a.json" gives Scenes/x_sub, so the folder
        // goes along with the file, and "Scenes/a.json" gives the file itself. The path therefore
        // needs at least two components, and the second must be a name made for this test, because
        // the destructor deletes it recursively. Naming an existing resource folder there would
        // delete that folder.
        const fs::path top = fs::path(TOLV_RESOURCES_DIR) / *it / *std::next(it);
        // Recorded before the write, so that a folder is still removed when writing the file into
        // it fails.
        resources.push_back(top);
        return write(fs::path(TOLV_RESOURCES_DIR) / rel, text);
    }
    fs::path tmp;
    std::string unique;
    std::vector<fs::path> resources;
    // Shared by the instances in the process and raised by the constructor. The increment is not
    // atomic, so instances must not be constructed from several threads at once.
    static inline int counter = 0;
};

// A unit square in the plane y = 0, split into two triangles. OBJ faces count vertices from 1,
// whereas the loaded indices start at 0. Vertices 0 and 3 lie at x = 0, which the fixed-point
// checks rely on.
const std::string quad_obj = "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 2 3\nf 1 3 4\n";

// Gives a test fresh default parameters registered as the global ones, plus a place for its files.
// A load writes scene settings into params and hands the objects to a callback, so tests look at
// both.
class SceneLoader : public ::testing::Test {
protected:
    void SetUp() override {
        params = std::make_shared<SceneParams>();
        // The loader takes no parameter object and works on the one registered here. A test that
        // replaces params has to register the new one as well, or its checks would read an object
        // the load did not touch.
        tolv::set_global_scene_params(params);
    }
    void TearDown() override { params.reset(); }

    std::vector<WorldData> load(const std::string &path) {
        std::vector<WorldData> objects;
        // Copies the objects out of the callback. When the load throws, this vector is lost with
        // the exception, so tests that check that nothing was handed over pass a callback with
        // their own vector instead.
        tolv::load_scene_config([&](const WorldData &w) { objects.push_back(w); }, path);
        return objects;
    }
    // Loads a scene written to a temporary absolute path.
    std::vector<WorldData> load_text(const std::string &text) {
        // Reuses one file name, so a second call within a test replaces the previous scene.
        return load(files.write(files.tmp / "scene.json", text).string());
    }

    std::shared_ptr<SceneParams> params;
    SceneFiles files;
};

TEST_F(SceneLoader, TopLevelKeysRoundTrip) {
    // Sets dt to a value different from the implicit_dt in the scene, so that the checks can tell
    // the two fields apart after the load.
    params->update_dt(0.05f);
    LogCapture log;
    // The booleans and numbers are chosen to be recognisable after the load, and scene_id is given
    // twice. Negative and maximal counts are included because these fields are unsigned 32-bit: -1
    // for load_state_frame must arrive as 2^32 - 1 = 4294967295.
    const auto objects = load_text(R"({
        "scene_id": 7, "scene_id": 9,
        "use_floor": false, "use_gpu": false, "use_self_collision": false,
        "use_ccd_linesearch": false, "use_global_ccd": false, "use_energy_linesearch": true,
        "print_pcg_info": false, "print_collision_info": false,
        "implicit_dt": 0.01, "stiffness_collision": 12345, "stiffness_dirichlet": 2.5e3,
        "load_state_frame": -1, "nonlinear_iter_count": 4, "pcg_iter_count": 4294967295,
        "gravity": [0, -3, 1.5], "contact_energy_type": 1,
        "unknown_key": {"anything": [1, 2]}
    })");
    // There is no "shells" key, so the callback is not called.
    EXPECT_TRUE(objects.empty());
    EXPECT_TRUE(log.at(spdlog::level::err).empty());
    // Neither the repeated scene_id nor unknown_key, whose value is a nested object, causes a
    // warning. A misspelled top-level key is therefore passed over in silence.
    EXPECT_TRUE(log.at(spdlog::level::warn).empty());
    const SceneParams &p = *params;
    EXPECT_EQ(p.scene_id, 7u);  // first occurrence
    EXPECT_FALSE(p.use_floor);
    EXPECT_FALSE(p.use_gpu);
    EXPECT_FALSE(p.use_self_collision);
    EXPECT_FALSE(p.use_ccd_linesearch);  // contact type 1 but neither floor nor self collision
    EXPECT_FALSE(p.use_global_ccd);
    EXPECT_TRUE(p.use_energy_linesearch);
    EXPECT_TRUE(p.print_pcg_info);  // always switched back on
    EXPECT_TRUE(p.print_collision_info);
    EXPECT_EQ(p.implicit_dt, 0.01f);
    EXPECT_EQ(p.dt, 0.05f);  // only implicit_dt changes
    EXPECT_EQ(p.inv_dt, 1.0f / 0.05f);
    EXPECT_EQ(p.stiffness_collision, 12345.0f);
    EXPECT_EQ(p.stiffness_dirichlet, 2500.0f);
    EXPECT_EQ(p.load_state_frame, 4294967295u);
    EXPECT_EQ(p.nonlinear_iter_count, 4u);
    EXPECT_EQ(p.pcg_iter_count, 4294967295u);
    EXPECT_EQ(p.gravity, float3(0, -3, 1.5f));
    EXPECT_EQ(p.contact_energy_type, 1u);
}

// A value of the wrong type or out of range is an error naming the file, the key and
// the value; nothing of the file is applied, not even the keys before it.
TEST_F(SceneLoader, WrongTypesAndRangesAreErrorsThatChangeNothing) {
    const fs::path mesh = files.write(files.tmp / "m.obj", quad_obj);
    // The object is deliberately left open after a comma. A case adds its last key and the closing
    // brace. The mesh path is valid, so the refusal must come from the key under test and not from
    // a missing mesh.
    const std::string shell = R"({"absolute_path": ")" + mesh.string() + R"(", )";
    // "text" is pasted into the scene object, "key" is the path that the error puts in quotes,
    // such as shells[0].fixed_points[1], and "message" is the rest of the error. Some values sit
    // just past a limit: 4294967296 is 2^32, and 1e39 is finite as a double but beyond the largest
    // float, about 3.4e38.
    struct Case {
        std::string text, key, message;
    } cases[] = {
        {R"("scene_id": -1)", "scene_id", "must be an integer from 0 to 4294967295, got -1"},
        {R"("scene_id": 2.0)", "scene_id", "must be an integer from 0 to 4294967295, got 2.0"},
        {R"("contact_energy_type": 4294967296)", "contact_energy_type", "must be an integer from 0 to 4294967295, got 4294967296"},
        {R"("nonlinear_iter_count": 1099511627776)", "nonlinear_iter_count", "must be an integer from -2147483648 to 4294967295, got 1099511627776"},
        {R"("nonlinear_iter_count": 3.0)", "nonlinear_iter_count", "must be an integer from -2147483648 to 4294967295, got 3.0"},
        {R"("pcg_iter_count": "5")", "pcg_iter_count", "must be an integer from -2147483648 to 4294967295, got \"5\""},
        {R"("load_state_frame": -2147483649)", "load_state_frame", "must be an integer from -2147483648 to 4294967295, got -2147483649"},
        {R"("use_floor": 0)", "use_floor", "must be true or false, got 0"},
        {R"("implicit_dt": "fast")", "implicit_dt", "must be a positive finite number of seconds, got \"fast\""},
        {R"("stiffness_collision": true)", "stiffness_collision", "must be a finite number, got true"},
        {R"("stiffness_dirichlet": 1e39)", "stiffness_dirichlet", "must be a finite number, got 1e+39"},
        {R"("gravity": ["a", "b", "c"])", "gravity", "must be an array of three finite numbers, got [\"a\",\"b\",\"c\"]"},
        {R"("gravity": [1, 2])", "gravity", "must be an array of three finite numbers, got [1,2]"},
        {R"("gravity": [0, -9.8, 0, 1])", "gravity", "must be an array of three finite numbers, got [0,-9.8,0,1]"},
        {R"("shells": {})", "shells", "must be an array of objects, got {}"},
        {R"("shells": [3])", "shells[0]", "must be an object, got 3"},
        {R"("shells": [)" + shell + R"("model_name": 5}])", "shells[0].model_name", "must be a string, got 5"},
        {R"("shells": [)" + shell + R"("translation": [0, null, 0]}])", "shells[0].translation", "must be an array of three finite numbers, got [0,null,0]"},
        {R"("shells": [)" + shell + R"("translation": [1.0001e9, 0, 0]}])", "shells[0].translation", "must be an array of three numbers of at most 1e+09 in size, got [1000100000.0,0,0]"},
        {R"("shells": [)" + shell + R"("rotation": [0, 0, -2e9]}])", "shells[0].rotation", "must be an array of three numbers of at most 1e+09 in size, got [0,0,-2000000000.0]"},
        {R"("shells": [)" + shell + R"("scale": "big"}])", "shells[0].scale", "must be a finite number or an array of three finite numbers, got \"big\""},
        {R"("shells": [)" + shell + R"("material_type": 2}])", "shells[0].material_type", "must be a string, got 2"},
        {R"("shells": [)" + shell + R"("material": 5}])", "shells[0].material", "must be an object, or an array that holds one, got 5"},
        {R"("shells": [)" + shell + R"("material": {"friction_mu": "x"}}])", "shells[0].material.friction_mu", "must be a finite number, got \"x\""},
        {R"("shells": [)" + shell + R"("material": {"type": "Rigid", "is_shell": 1}}])", "shells[0].material.is_shell", "must be true or false, got 1"},
        {R"("shells": [)" + shell + R"("fixed_points": {"method": "Left"}}])", "shells[0].fixed_points", "must be an array of objects, got {\"method\":\"Left\"}"},
        {R"("shells": [)" + shell + R"("fixed_points": [{"range": 0.1}, 3]}])", "shells[0].fixed_points[1]", "must be an object, got 3"},
        {R"("shells": [)" + shell + R"("fixed_points": [{"fixed_info": []}]}])", "shells[0].fixed_points[0].fixed_info", "must be an object, got []"},
        {R"("shells": [)" + shell + R"("fixed_points": [{"fixed_info": {"scale": [1, 1]}}]}])", "shells[0].fixed_points[0].fixed_info.scale", "must be an array of three finite numbers, got [1,1]"},
        // A method name outside the table would pin every vertex; a range outside [0, 1] none or all.
        {R"("shells": [)" + shell + R"("fixed_points": [{"method": "Bogus"}]}])", "shells[0].fixed_points[0].method", "must be one of " + tolv::Initializer::fixed_points_type_name_list() + ", got \"Bogus\""},
        {R"("shells": [)" + shell + R"("fixed_points": [{"range": 0.1}, {"method": "leftback"}]}])", "shells[0].fixed_points[1].method", "must be one of None, FromIndices, FromFunction, Left, Right, Front, Back, Up, Down, LeftBack, LeftFront, RightBack, RightFront, All, got \"leftback\""},
        {R"("shells": [)" + shell + R"("fixed_points": [{"method": ""}]}])", "shells[0].fixed_points[0].method", "must be one of " + tolv::Initializer::fixed_points_type_name_list() + ", got \"\""},
        {R"("shells": [)" + shell + R"("fixed_points": [{"method": "Left", "range": -0.5}]}])", "shells[0].fixed_points[0].range", "must be a fraction of the bounding box from 0 to 1, got -0.5"},
        {R"("shells": [)" + shell + R"("fixed_points": [{"method": "Left", "range": 2}]}])", "shells[0].fixed_points[0].range", "must be a fraction of the bounding box from 0 to 1, got 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from defaults again, so a setting that leaked out of one case cannot affect the
        // next.
        params = std::make_shared<SceneParams>();
        tolv::set_global_scene_params(params);
        // A full copy taken before the load, against which the parameters are compared once the
        // load has failed.
        const SceneParams before = *params;
        // A valid key stands before the bad one. A loader that applied keys as it read them would
        // have switched use_global_ccd off by the time it met the error.
        const fs::path file = files.write(files.tmp / "typed.json", R"({"use_global_ccd": false, )" + c.text + "}");
        LogCapture log;
        std::vector<WorldData> got;
        try {
            tolv::load_scene_config([&](const WorldData &w) { got.push_back(w); }, file.string());
            // Reached when the load returns normally. Without it, a case that was wrongly accepted
            // would skip the message check and could go unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            // Compares the whole text, so changing the wording of a loader error means changing
            // the table above too.
            EXPECT_EQ(std::string(e.what()), "Scene file " + file.string() + ": \"" + c.key + "\" " + c.message);
        }
        EXPECT_TRUE(got.empty());
        // Guards the premise of the next check: the default has to be true, because if it were
        // false the scene's "false" would leave no trace.
        EXPECT_TRUE(before.use_global_ccd);
        EXPECT_EQ(params->use_global_ccd, before.use_global_ccd);
        // The load rules switch this flag on, so its staying equal also shows that those rules did
        // not run for a refused file.
        EXPECT_EQ(params->print_pcg_info, before.print_pcg_info);
    }
}

TEST_F(SceneLoader, StepBreakingValuesAreRefusedWithAnError) {
    // These values differ from the ones in the scenes below. 0.02 must survive the whole test,
    // while the two iteration counts are replaced by the first load.
    params->implicit_dt = 0.02f;
    params->nonlinear_iter_count = 3;
    params->pcg_iter_count = 50;
    // This load is valid. -2 is stored as 2^32 - 2 = 4294967294, and the stiffness of 7 becomes
    // the reference that the refused files below must leave in place.
    load_text(R"({"nonlinear_iter_count": -2, "pcg_iter_count": -1, "stiffness_collision": 7})");
    // Negative iteration caps are 32-bit integers like any other: their bits, -1 being "no cap".
    EXPECT_EQ(params->nonlinear_iter_count, 4294967294u);
    EXPECT_EQ(params->pcg_iter_count, 4294967295u);
    EXPECT_EQ(params->stiffness_collision, 7.0f);
    // Zero, negative, and so small that it rounds to a zero float: the whole file is refused.
    for (const char *dt : {"0", "-0.5", "1e-60"}) {
        SCOPED_TRACE(dt);
        LogCapture log;
        // The stiffness of 9 is acceptable and comes first, so finding 7 afterwards proves that
        // the refusal covered the whole file and not just the time step.
        const fs::path file =
            files.write(files.tmp / "dt.json", std::string(R"({"stiffness_collision": 9, "implicit_dt": )") + dt + "}");
        try {
            load(file.string());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            // rfind with position 0 looks for the text at the very start and gives 0 on a match.
            // The rest of the message, which holds the offending value, is left unchecked.
            EXPECT_EQ(std::string(e.what()).rfind("Scene file " + file.string() +
                                                      ": implicit_dt must be a positive finite number of seconds, at most 1000, got ",
                                                  0),
                      0u)
                << e.what();
        }
        EXPECT_EQ(params->implicit_dt, 0.02f);
        EXPECT_EQ(params->stiffness_collision, 7.0f);
    }
    // Values a frame cannot step with are refused at load under the rule of the field's
    // checked writer (the same message), and nothing of the file applies.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"("stiffness_collision": -1)", "stiffness_collision must be positive and finite, got -1."},
        {R"("stiffness_collision": 0)", "stiffness_collision must be positive and finite, got 0."},
        {R"("contact_energy_type": 2)",
         "contact_energy_type must be 0 (quadratic penalty) or 1 (logarithmic barrier), got 2."},
        {R"("pcg_iter_count": 0)", "pcg_iter_count must lie in [1, 4294967295], got 0."},
        {R"("gravity": [0, 1.0001e9, 0])",
         "gravity must be finite with components of at most 1e+09 in size, got (0, 1000100000, 0)."},
    };
    for (const auto &[text, message] : refused) {
        SCOPED_TRACE(text);
        LogCapture log;
        // scene_id 9 is the valid companion key here. If any of the file were applied, the last
        // check in the loop would find it.
        const fs::path file = files.write(files.tmp / "field.json", R"({"scene_id": 9, )" + text + "}");
        try {
            load(file.string());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "Scene file " + file.string() + ": " + message);
        }
        // The same params object is used for all of these cases: 7 and 4294967295 come from the
        // first load of this test, while the contact type and gravity are still the defaults.
        EXPECT_EQ(params->stiffness_collision, 7.0f);
        EXPECT_EQ(params->contact_energy_type, 1u);
        EXPECT_EQ(params->pcg_iter_count, 4294967295u);
        EXPECT_EQ(params->gravity, float3(0.0f, -9.8f, 0.0f));
        EXPECT_NE(params->scene_id, 9u);
    }
}

TEST_F(SceneLoader, EmptyObjectOnlyAppliesTheRules) {
    // An empty list of shells has to behave exactly like a file without the key.
    for (const char *text : {"{}", R"({"shells": []})"}) {
        SCOPED_TRACE(text);
        params = std::make_shared<SceneParams>();
        tolv::set_global_scene_params(params);
        // Switched off by hand first, because otherwise it could not be seen that the load
        // switches them on.
        params->print_pcg_info = params->print_collision_info = params->use_ccd_linesearch = false;
        // No key in the file names scene_id, so a non-default value must still be there
        // afterwards.
        params->scene_id = 4;
        const auto objects = load_text(text);
        EXPECT_TRUE(objects.empty());
        EXPECT_TRUE(params->print_pcg_info);
        EXPECT_TRUE(params->print_collision_info);
        EXPECT_TRUE(params->use_ccd_linesearch);  // contact type 1 with self collision on
        EXPECT_EQ(params->scene_id, 4u);
    }
    params->use_ccd_linesearch = false;
    // The line search is forced on for contact type 1 only. With type 0 the load must leave the
    // user's choice of false alone. TopLevelKeysRoundTrip covers the other exception, type 1 with
    // neither floor nor self collision.
    params->contact_energy_type = 0;
    load_text("{}");
    EXPECT_FALSE(params->use_ccd_linesearch);
}

// Files that cannot be used are errors naming the file; nothing changes.
TEST_F(SceneLoader, UnusableFilesAreErrorsThatChangeNothing) {
    // A marker value: several of the broken files below carry scene_id 5, which must not replace
    // it.
    params->scene_id = 3;
    const fs::path folder = files.tmp / "folder.json";
    fs::create_directories(folder);
    const fs::path fifo = files.tmp / "fifo.json";
    // Opening a FIFO for reading blocks until a writer appears. The loader therefore has to look
    // at the kind of file before it opens it, or this case would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = files.tmp / "big.json";
    std::ofstream(big).close();
    // Sets the length without writing any content. The size is one byte over the limit: 64 * 1024
    // * 1024 + 1 = 67108865, the number expected in the message.
    fs::resize_file(big, tolv::kMaxSceneFileBytes + 1);
    // Writes the file and returns its path. It runs while the table below is being built, so the
    // files exist before the loop starts.
    auto scene = [&](const std::string &name, const std::string &text) {
        return files.write(files.tmp / name, text).string();
    };
    const std::string missing = (files.tmp / "missing.json").string();
    // Pairs of a path and a part of the expected error. For parse errors just the beginning is
    // given, because the reason that follows depends on the JSON parser.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "Cannot find scene file '" + missing + "'"},
        {"/no/such/dir/cloth_and_box.json", "Cannot find scene file '/no/such/dir/cloth_and_box.json'"},
        {folder.string(), "Cannot read " + folder.string() + ": it is a folder, not a regular file"},
        {fifo.string(), "Cannot read " + fifo.string() + ": it is a FIFO, not a regular file"},
        {"/dev/zero", "Cannot read /dev/zero: it is a character device, not a regular file"},
        {big.string(), "Cannot read " + big.string() + ": its 67108865 bytes are more than the limit of 64 MiB for this kind of file"},
        {scene("trailing.json", R"({"scene_id": 5,})"), "Cannot parse scene file "},
        {scene("empty.json", ""), "Cannot parse scene file "},
        {scene("truncated.json", R"({"scene_id": 5, "shells": [)"), "Cannot parse scene file "},
        {scene("garbage.json", "\x01\x02 not json"), "Cannot parse scene file "},
        {scene("huge.json", R"({"stiffness_collision": 1e400})"), "Cannot parse scene file "},
        {scene("array.json", "[1, 2, 3]"), ": the top level must be a JSON object, got [1,2,3]"},
        {scene("string.json", "\"text\""), ": the top level must be a JSON object, got \"text\""},
    };
    for (const auto &[path, message] : cases) {
        SCOPED_TRACE(path);
        LogCapture log;
        try {
            load(path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            // A substring search, so text before and after the expected part is allowed. The next
            // check makes sure that the path is named, which the parse and top-level entries do
            // not cover by themselves.
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_EQ(params->scene_id, 3u);
        // The failure is logged exactly once besides being thrown. Logging it again at another
        // level of the loader would break this.
        EXPECT_EQ(log.at(spdlog::level::err).size(), 1u);
    }
}

TEST_F(SceneLoader, WithoutLiveParamsFailsOnceParsed) {
    const fs::path scene = files.write(files.tmp / "ok.json", "{}");
    // Drops the fixture's pointer to the registered parameters. The file itself is valid, so the
    // missing parameters are what makes the load throw.
    params.reset();
    LogCapture log;
    EXPECT_THROW(load(scene.string()), std::runtime_error);
}

// The path as given first (relative paths against the working directory); the
// scenes folder only for a bare file name that does not exist there.
TEST_F(SceneLoader, SceneLookupTriesTheGivenPathFirst) {
    // The same file name is used in four places with different scene_id values, 11 to 14, so the
    // number that ends up in params tells which file was read.
    const std::string name = files.unique + ".json";
    files.write_resource("Scenes/" + name, R"({"scene_id": 11})");
    files.write_resource("Scenes/" + files.unique + "_sub/" + name, R"({"scene_id": 12})");

    // The comma operator runs the load first and then yields the scene_id it has set. The returned
    // list of objects is dropped.
    EXPECT_EQ((load(name), params->scene_id), 11u);  // bundled scene by bare name
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. The three results are therefore stored
    // in variables, and the old directory is restored before anything is checked.
    fs::current_path(files.tmp);
    files.write(files.tmp / name, R"({"scene_id": 13})");
    files.write(files.tmp / "sub" / name, R"({"scene_id": 14})");
    // The bare name now exists both here and in the scenes folder, so 13 rather than 11 shows
    // which one is tried first.
    const unsigned local = (load(name), params->scene_id);  // the working directory wins
    const unsigned relative = (load("sub/" + name), params->scene_id);
    // The leading "./" must not change the result: it names the same file as the path before it.
    const unsigned dotted = (load("./sub/" + name), params->scene_id);
    fs::current_path(cwd);
    EXPECT_EQ(local, 13u);
    EXPECT_EQ(relative, 14u);
    EXPECT_EQ(dotted, 14u);
    EXPECT_EQ((load((files.tmp / name).string()), params->scene_id), 13u);  // absolute
    // A path with a folder part never falls back to a bundled scene, by its name or
    // under the scenes folder.
    for (const std::string &path : {"elsewhere/" + name, files.unique + "_sub/" + name, "/no/such/dir/" + name}) {
        SCOPED_TRACE(path);
        // Reset so that a wrong fallback would be visible: the bundled file would set 11, and the
        // one in the subfolder of the scenes folder would set 12.
        params->scene_id = 1;
        LogCapture log;
        EXPECT_THROW(load(path), std::runtime_error);
        EXPECT_EQ(params->scene_id, 1u);
    }
    params->scene_id = 1;
    LogCapture log;
    try {
        load(files.unique + "_missing.json");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        // For a bare name the error lists both places that were searched. The working directory is
        // the restored one, as saved in cwd.
        EXPECT_EQ(std::string(e.what()), "Cannot find scene file '" + files.unique +
                                             "_missing.json': it is neither in the working directory '" +
                                             cwd.string() + "' nor in the scenes folder '" + tolv::scenes_dir() + "'");
    }
}

TEST_F(SceneLoader, ShellsRoundTripIntoWorldData) {
    // The file name matters as well as the content: the third shell has no model_name and is
    // expected to be called cloth.obj.
    const fs::path mesh = files.write(files.tmp / "meshes" / "cloth.obj", quad_obj);
    const std::string rel_name = files.unique + "_rod.obj";
    files.write_resource("InputMesh/" + rel_name, quad_obj);
    // The first shell repeats absolute_path and thickness with different later values, so it loads
    // correctly only if the first occurrence wins inside nested objects too. The second wraps its
    // material in an array behind a number, the third gives its kind in both places, and the
    // fourth only inside the material.
    const std::string scene = R"({
      "shells": [
        {"absolute_path": ")" + mesh.string() + R"(", "absolute_path": "/nowhere.obj",
         "model_name": "sheet", "translation": [1, 2, 3], "rotation": [0, 0.5, 0],
         "scale": 2,
         "material": {"type": "Cloth", "thickness": 0.002, "youngs_modulus": 5e5, "poisson_ratio": 0.3,
                      "area_bending_stiffness": 0.1, "mass": 1, "density": 200, "d_hat": 0.004,
                      "contact_offset": 0.0005, "friction_mu": 0.2, "is_shell": false,
                      "stretch_model": "Spring", "bending_model": "bogus", "thickness": 9},
         "fixed_points": [
           {"method": "Left", "range": 0.5,
            "fixed_info": {"use_translate": true, "translate": [0, 1, 0], "use_rotate": true,
                           "rotCenter": [1, 0, 0], "rotAxis": [0, 1, 0], "rotAngVelDeg": 45,
                           "use_scale": false, "scale": [2, 2, 2],
                           "use_setting_position": false, "setting_position": [4, 5, 6]}},
           {"range": 0.2}
         ]},
        {"relative_path": ")" + rel_name + R"(", "scale": [1, 1, 3],
         "material": [5, {"type": "Rod", "radius": 0.01, "bending_stiffness": 7, "twisting_stiffness": 8,
                          "model": "Empty", "friction_mu": 0.9}]},
        {"absolute_path": ")" + mesh.string() + R"(", "material_type": "Rigid",
         "material": {"type": "Rigid", "is_shell": false, "thickness": 0.01, "stiffness": 2e7,
                      "model": "ARAP", "density": 500}},
        {"absolute_path": ")" + mesh.string() + R"(", "material": {"type": "Tetrahedral", "model": "StVK",
                      "youngs_modulus": 3e5}}
      ]
    })";
    LogCapture log;
    const auto objects = load_text(scene);
    ASSERT_EQ(objects.size(), 4u);
    // The full list is compared, so these must be the only two warnings and must come in this
    // order. An unknown bending model is replaced and reported, unlike an unknown material kind or
    // fixed-point method, which stops the load.
    EXPECT_EQ(log.at(spdlog::level::warn),
              (std::vector<std::string>{
                  "Unknown bending model 'bogus'; using 'DihedralAngle' instead.",
                  "Object 'sheet': the fixed_info animation of its fixed points is not applied; its pins stay at "
                  "their rest positions unless moved with update_per_vertex_animation or "
                  "update_per_body_animation."}));
    EXPECT_TRUE(log.at(spdlog::level::err).empty());

    // Shell 1: cloth with every key.
    const WorldData &a = objects[0];
    EXPECT_EQ(a.name, "sheet");
    EXPECT_EQ(a.input_mesh.positions.size(), 4u);
    EXPECT_EQ(a.input_mesh.faces.size(), 2u);
    EXPECT_EQ(a.translation, float3(1, 2, 3));
    EXPECT_EQ(a.rotation, float3(0, 0.5f, 0));
    // The scene gives the single number 2, which is spread over the three axes. The second shell
    // gives a separate value for each axis.
    EXPECT_EQ(a.scale, float3(2, 2, 2));
    EXPECT_EQ(a.material_type, Mat::MaterialType::Cloth);
    // The position in the variant identifies the kind: 0 is cloth, 1 tetrahedral, 2 rigid and 3
    // rod. It is asserted before std::get, which would throw on a different kind.
    ASSERT_EQ(a.physics_material.index(), 0u);
    const auto &c = std::get<Mat::ClothMaterial>(a.physics_material);
    // The first of the two thickness keys counts, not the 9 at the end of the material.
    EXPECT_EQ(c.thickness, 0.002f);
    EXPECT_EQ(c.youngs_modulus, 5e5f);
    EXPECT_EQ(c.poisson_ratio, 0.3f);
    EXPECT_EQ(c.area_bending_stiffness, 0.1f);
    EXPECT_EQ(c.mass, 1.0f);
    EXPECT_EQ(c.density, 200.0f);
    EXPECT_EQ(c.d_hat, 0.004f);
    EXPECT_EQ(c.contact_offset, 0.0005f);
    EXPECT_EQ(c.friction_mu, 0.2f);
    EXPECT_TRUE(c.is_shell);  // not read for cloth
    EXPECT_EQ(c.stretch_model, Mat::StretchModel::Spring);
    EXPECT_EQ(c.bending_model, Mat::BendingModel::DihedralAngle);  // unknown name: fallback
    // Fixed points: "Left" picks the two vertices at x = 0; the element without a
    // method selects every vertex; the number element is skipped.
    EXPECT_EQ(a.fixed_point_indices, (std::vector<uint32_t>{0, 3, 0, 1, 2, 3}));
    // One stiffness per entry of the index list, here 1e6 although the shell gives none. Indices,
    // stiffnesses and records run in parallel, so code that changes one list must keep the other
    // two at the same length.
    EXPECT_EQ(a.fixed_point_stiffness, std::vector<float>(6, 1e6f));
    ASSERT_EQ(a.fixed_point_infos.size(), 6u);
    // Entry 1 is the second vertex picked by "Left", vertex 3. It has the settings of that
    // element's fixed_info, which are copied to its vertices.
    const auto &fi = a.fixed_point_infos[1];
    EXPECT_EQ(fi.vertex_index, 3u);
    EXPECT_TRUE(fi.use_translate);
    EXPECT_EQ(fi.translation, float3(0, 1, 0));
    EXPECT_TRUE(fi.use_rotate);
    EXPECT_EQ(fi.rotCenter, float3(1, 0, 0));
    EXPECT_EQ(fi.rotAxis, float3(0, 1, 0));
    EXPECT_EQ(fi.rotAngVelDeg, 45.0f);
    EXPECT_TRUE(fi.use_scale);  // the vector after the flag switches it back on
    EXPECT_EQ(fi.scale, float3(2, 2, 2));
    EXPECT_TRUE(fi.use_setting_position);
    EXPECT_EQ(fi.setting_position, float3(4, 5, 6));
    // Entry 2 is the first one from the element without fixed_info. Its switches are off, and its
    // scale is 1 rather than 0, so the record describes a pin that does not move.
    const auto &plain = a.fixed_point_infos[2];
    EXPECT_FALSE(plain.use_translate || plain.use_rotate || plain.use_scale || plain.use_setting_position);
    EXPECT_EQ(plain.scale, float3(1, 1, 1));

    // Shell 2: relative path, per-axis scale, the first object of a material array.
    const WorldData &b = objects[1];
    // Without model_name the object takes its name from the mesh path, which for a relative path
    // is just the file name given here.
    EXPECT_EQ(b.name, rel_name);
    EXPECT_EQ(b.scale, float3(1, 1, 3));
    EXPECT_EQ(b.material_type, Mat::MaterialType::Rod);
    ASSERT_EQ(b.physics_material.index(), 3u);
    // The number 5 at the front of the material array is passed over, and the first object after
    // it is read.
    const auto &rod = std::get<Mat::RodMaterial>(b.physics_material);
    EXPECT_EQ(rod.radius, 0.01f);
    EXPECT_EQ(rod.bending_stiffness, 7.0f);
    EXPECT_EQ(rod.twisting_stiffness, 8.0f);
    EXPECT_EQ(rod.model, Mat::RodModel::Empty);
    EXPECT_EQ(rod.friction_mu, 0.9f);
    // Not given in the scene, so this is the default. It shows that keys which are left out keep
    // their default next to those that are set.
    EXPECT_EQ(rod.d_hat, 0.001f);
    EXPECT_TRUE(b.fixed_point_indices.empty());

    // Shell 3: rigid, named after its mesh file, is_shell read for this kind only.
    const WorldData &r = objects[2];
    // The folder is cut off the absolute path, and the file extension stays in the name.
    EXPECT_EQ(r.name, "cloth.obj");
    EXPECT_EQ(r.material_type, Mat::MaterialType::Rigid);
    ASSERT_EQ(r.physics_material.index(), 2u);
    const auto &rm = std::get<Mat::RigidMaterial>(r.physics_material);
    EXPECT_FALSE(rm.is_shell);
    // The scene has no key for this flag. It is expected to be true for a rigid body that is not a
    // shell.
    EXPECT_TRUE(rm.is_solid);
    EXPECT_EQ(rm.thickness, 0.01f);
    EXPECT_EQ(rm.stiffness, 2e7f);
    EXPECT_EQ(rm.model, Mat::RigidModel::ARAP);
    EXPECT_EQ(rm.density, 500.0f);

    // Shell 4: tetrahedral material without material_type takes its kind.
    const WorldData &t = objects[3];
    EXPECT_EQ(t.material_type, Mat::MaterialType::Tetrahedral);
    // The kind came from material.type alone, and both the type field and the stored material must
    // follow it.
    ASSERT_EQ(t.physics_material.index(), 1u);
    const auto &tm = std::get<Mat::TetMaterial>(t.physics_material);
    EXPECT_EQ(tm.model, Mat::TetModel::StVK);
    EXPECT_EQ(tm.youngs_modulus, 3e5f);
    EXPECT_TRUE(tm.is_shell);  // the loader marks every kind but rigid as a shell
}

// This function matches whole names and is case-sensitive. Whatever it does not know becomes cloth
// without an error, as "tet", "Rigid " with its trailing space and the empty string show. The
// scene loader must therefore check names itself, which MaterialKindRules tests.
TEST(SceneLoaderNames, ParseMaterialTypeTakesTheKindNames) {
    const struct {
        const char *text;
        Mat::MaterialType type;
    } rows[] = {
        {"Tet", Mat::MaterialType::Tetrahedral},   {"Tetrahedral", Mat::MaterialType::Tetrahedral},
        {"TetMaterial", Mat::MaterialType::Tetrahedral}, {"Rigid", Mat::MaterialType::Rigid},
        {"Rod", Mat::MaterialType::Rod},           {"Cloth", Mat::MaterialType::Cloth},
        {"tet", Mat::MaterialType::Cloth},         {"Rigid ", Mat::MaterialType::Cloth},
        {"TetMat", Mat::MaterialType::Cloth},      {"", Mat::MaterialType::Cloth},
    };
    // Prints the text in quotes on a failure, so that a trailing space or an empty name can be
    // seen.
    for (const auto &r : rows) EXPECT_EQ(tolv::parse_material_type(r.text), r.type) << '"' << r.text << '"';
}

TEST_F(SceneLoader, MaterialKindRules) {
    const fs::path mesh = files.write(files.tmp / "m.obj", quad_obj);
    const std::string path = mesh.string();
    // Wraps the given keys in a scene with a single shell and a valid mesh. The keys are pasted in
    // as JSON text and must not end with a comma.
    auto one = [&](const std::string &shell_keys) {
        return load_text(R"({"shells": [{"absolute_path": ")" + path + "\", " + shell_keys + "}]}");
    };

    // material_type alone: the type changes, the material stays the default cloth one.
    auto objs = one(R"("material_type": "Rigid")");
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0].material_type, Mat::MaterialType::Rigid);
    // Index 0 is the cloth material although the type says rigid, so code that reads the material
    // must go by the variant and not assume that it matches material_type.
    EXPECT_EQ(objs[0].physics_material.index(), 0u);

    // Without "type" the shell's material_type string names the kind.
    objs = one(R"("material_type": "Rod", "material": {"radius": 0.5})");
    ASSERT_EQ(objs.size(), 1u);
    // std::get throws if another kind is stored, so this line checks the kind as well as the
    // radius.
    EXPECT_EQ(std::get<Mat::RodMaterial>(objs[0].physics_material).radius, 0.5f);

    // A material's "type" names its kind, "Tet" and "TetMaterial" the tetrahedral kind too;
    // against a "material_type" the two must agree.
    const struct {
        const char *keys;
        Mat::MaterialType type;
    } kinds[] = {
        {R"("material_type": "Tetrahedral", "material": {"type": "Tetrahedral"})", Mat::MaterialType::Tetrahedral},
        {R"("material_type": "Tetrahedral", "material": {"type": "Tet", "youngs_modulus": 2e5})",
         Mat::MaterialType::Tetrahedral},
        {R"("material_type": "Tetrahedral", "material": {"type": "TetMaterial", "youngs_modulus": 2e5})",
         Mat::MaterialType::Tetrahedral},
        {R"("material": {"type": "Tet", "youngs_modulus": 2e5})", Mat::MaterialType::Tetrahedral},
        {R"("material": {"type": "TetMaterial", "youngs_modulus": 2e5})", Mat::MaterialType::Tetrahedral},
        {R"("material_type": "Cloth", "material": {"type": "Cloth"})", Mat::MaterialType::Cloth},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.keys);
        objs = one(k.keys);
        ASSERT_EQ(objs.size(), 1u);
        EXPECT_EQ(objs[0].material_type, k.type);
        // Relies on the enum values having the same order as the alternatives of the variant.
        // Inserting a kind into one of them without the other would break this comparison.
        EXPECT_EQ(objs[0].physics_material.index(), uint32_t(k.type));
        // Only rows that set youngs_modulus to 2e5 are checked. The first tetrahedral row has no
        // such key and keeps the default.
        if (const auto *tet = std::get_if<Mat::TetMaterial>(&objs[0].physics_material);
            tet && std::string(k.keys).find("2e5") != std::string::npos) {
            EXPECT_EQ(tet->youngs_modulus, 2e5f);  // read as the tetrahedral kind's key
        }
    }

    // Any other name would make the object cloth without a word, in either key, with the
    // other key or without it. "material_type" knows only the four type names.
    struct BadName {
        std::string keys;
        std::string key;  // the key the refusal names
        std::string value;
    };
    std::vector<BadName> bad;
    // "Tet" and "TetMaterial" are in this list because they are accepted for material.type but not
    // for material_type. Each name is tried alone and next to a valid material.type, which must
    // not hide the bad key.
    for (const char *name : {"Tet", "TetMaterial", "rigid", " Rigid", "Soft", ""}) {
        bad.push_back({R"("material_type": ")" + std::string(name) + "\"", "material_type", name});
        bad.push_back({R"("material_type": ")" + std::string(name) + R"(", "material": {"type": "Rigid"})",
                       "material_type", name});
    }
    // The same in the other direction: a bad material.type is tried alone and next to a valid
    // material_type. "Tetrahedra" and " Rigid" nearly match, which shows that prefixes and
    // surrounding spaces are not forgiven.
    for (const char *name : {"tet", "Tetrahedra", "rigid", " Rigid", "Soft", ""}) {
        bad.push_back({R"("material": {"type": ")" + std::string(name) + "\"}", "material.type", name});
        bad.push_back({R"("material_type": "Rigid", "material": {"type": ")" + std::string(name) + "\"}",
                       "material.type", name});
    }
    for (const BadName &c : bad) {
        SCOPED_TRACE(c.keys);
        std::vector<WorldData> got;
        // model_name is set because the error is expected to name the object as well as the key.
        const std::string scene = R"({"shells": [{"absolute_path": ")" + path + R"(", "model_name": "box", )" + c.keys + "}]}";
        const std::string p = files.write(files.tmp / "type.json", scene).string();
        // The two keys accept different names, so the expected list depends on which key is
        // refused.
        const std::string names =
            c.key == "material_type" ? "Cloth, Tetrahedral, Rigid, Rod" : "Cloth, Tet, Tetrahedral, TetMaterial, Rigid, Rod";
        try {
            tolv::load_scene_config([&](const WorldData &w) { got.push_back(w); }, p);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "Scene file " + p + ": object 'box': \"shells[0]." + c.key +
                                                 "\" must be one of " + names + ", got \"" + c.value + "\"");
        }
        EXPECT_TRUE(got.empty());
    }

    for (const char *mismatch : {R"("material_type": "Tetrahedral", "material": {"type": "Rod"})",
                                 R"("material_type": "Rigid", "material": {"type": "Tet"})",
                                 R"("material_type": "Cloth", "material": {"type": "TetMaterial"})",
                                 R"("material_type": "Rigid", "material": {"type": "Cloth"})",
                                 R"("material_type": "Cloth", "material": {"type": "Tetrahedral"})"}) {
        // Both names in a case are valid for their keys, but they stand for different kinds. The
        // short forms take part too: "Tet" against "Rigid" must be refused just as "Tetrahedral"
        // would be.
        SCOPED_TRACE(mismatch);
        LogCapture log;
        std::vector<WorldData> got;
        EXPECT_THROW(
            tolv::load_scene_config([&](const WorldData &w) { got.push_back(w); },
                                    files.write(files.tmp / "mm.json",
                                                R"({"shells": [{"absolute_path": ")" + path + "\", " + mismatch + "}]}")
                                        .string()),
            std::runtime_error);
        EXPECT_TRUE(got.empty());
        // Only the logged text is compared here, and for the exception just its type. Exactly one
        // error line is expected.
        EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{"material_type and material.type mismatch"});
    }
}

TEST_F(SceneLoader, ShellErrorsStopTheLoadAndHandOverNothing) {
    const fs::path mesh = files.write(files.tmp / "m.obj", quad_obj);
    // The face refers to vertices 2 and 3, but the file defines only one.
    const fs::path broken = files.write(files.tmp / "broken.obj", "v 0 0 0\nf 1 2 3\n");
    const std::string m = mesh.string();
    // A fixed-point method that cannot be used here, a mesh that cannot be read, and
    // mesh paths that name nothing or are missing.
    for (const std::string &second : {R"({"absolute_path": ")" + m + R"(", "fixed_points": [{"method": "None"}]})",
                                      R"({"absolute_path": ")" + broken.string() + R"("})",
                                      std::string(R"({"relative_path": "definitely_missing.obj"})"),
                                      std::string(R"({"absolute_path": "/no/such.obj", "relative_path": "no.obj"})"),
                                      std::string(R"({"model_name": "pathless"})")}) {
        SCOPED_TRACE(second);
        LogCapture log;
        std::vector<WorldData> got;
        // The bad shell stands between two good ones. If the loader handed over objects while
        // still reading, the first shell would already have reached the callback when the second
        // one failed.
        const std::string scene = R"({"shells": [{"absolute_path": ")" + m + R"("}, )" + second + R"(, {"absolute_path": ")" + m + R"("}]})";
        EXPECT_THROW(tolv::load_scene_config([&](const WorldData &w) { got.push_back(w); },
                                             files.write(files.tmp / "s.json", scene).string()),
                     std::runtime_error);
        // Callers can rely on this: the objects arrive after the whole scene has been accepted, so
        // a failed load leaves nothing for them to take back.
        EXPECT_TRUE(got.empty());
        EXPECT_FALSE(log.at(spdlog::level::err).empty());
    }
}

TEST(SceneLoaderNames, ResourcePaths) {
    // The folders end in a slash, so that a file name can be appended directly.
    EXPECT_EQ(tolv::resource_paths().input_mesh_dir, std::string(TOLV_RESOURCES_DIR) + "/InputMesh/");
    EXPECT_EQ(tolv::resource_paths().vtk_dir, std::string(TOLV_RESOURCES_DIR) + "/InputMesh/vtks/");
}

}  // namespace

// No step applies a fixed_info animation, so the load says so once per object that
// asks for one; records that leave their pins in place pass silently.
TEST_F(SceneLoader, AnimatedFixedPointsWarnOncePerObject) {
    const fs::path mesh = files.write(files.tmp / "meshes" / "cloth.obj", quad_obj);
    // "fixed_points" is the JSON array given to the shell, and "warns" tells whether its records
    // would move a pin.
    struct Case {
        const char *name, *fixed_points;
        bool warns;
    };
    // A translation or rotation counts when its switch is on and its amount is not zero. A scale
    // or set position counts without a switch, because giving the vector turns it on, but a scale
    // of 1 on all axes changes nothing. The last case has two moving elements in one object and
    // still expects a single warning.
    const Case cases[] = {
        {"no fixed_info", R"([{"method": "Left"}])", false},
        {"switches on, nothing moves",
         R"([{"fixed_info": {"use_translate": true, "translate": [0, 0, 0], "use_rotate": true, "rotAngVelDeg": 0,
                             "scale": [1, 1, 1]}}])",
         false},
        {"translation", R"([{"fixed_info": {"use_translate": true, "translate": [0, 1, 0]}}])", true},
        {"translation without its switch", R"([{"fixed_info": {"translate": [0, 1, 0]}}])", false},
        {"rotation", R"([{"fixed_info": {"use_rotate": true, "rotAxis": [0, 1, 0], "rotAngVelDeg": 30}}])", true},
        {"scale", R"([{"fixed_info": {"scale": [2, 1, 1]}}])", true},
        {"set position", R"([{"fixed_info": {"setting_position": [0, 1, 0]}}])", true},
        {"two animated elements, one warning",
         R"([{"method": "Left", "fixed_info": {"use_translate": true, "translate": [1, 0, 0]}},
             {"method": "Right", "fixed_info": {"use_rotate": true, "rotAxis": [0, 1, 0], "rotAngVelDeg": 5}}])",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scene = R"({"shells": [{"absolute_path": ")" + mesh.string() +
                                  R"(", "model_name": "flag", "fixed_points": )" + c.fixed_points + "}]}";
        LogCapture log;
        const auto objects = load_text(scene);
        ASSERT_EQ(objects.size(), 1u);
        // The vertices are pinned whether or not there is a warning: only the motion is dropped,
        // not the selection.
        EXPECT_FALSE(objects[0].fixed_point_indices.empty());
        const std::vector<std::string> expected =
            c.warns ? std::vector<std::string>{"Object 'flag': the fixed_info animation of its fixed points is not "
                                               "applied; its pins stay at their rest positions unless moved with "
                                               "update_per_vertex_animation or update_per_body_animation."}
                    : std::vector<std::string>{};
        // Comparing the whole list also catches a warning that is repeated per element or per
        // vertex, and one that appears where none is expected.
        EXPECT_EQ(log.at(spdlog::level::warn), expected);
    }
}
