// PRP diagnostics and shared utilities: the profiler's scope paths and JSON export, the
// determinism hash, the concurrent nested vector, the mass, set and membership helpers,
// and the named PRP statistics and metric records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "Application/json_value.h"
#include "Solver/CollisionDetector/Untangling/PRP/debug_stats.h"
#include "Solver/CollisionDetector/Untangling/PRP/det_hash.h"
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"
#include "Solver/CollisionDetector/Untangling/PRP/set_utils.h"
#include "Solver/Utils/concurrent_nested_vector.h"
#include "Solver/Utils/parallel_for.h"
#include "Solver/Utils/scheduler.h"
#include "log_capture.h"
#include "scene_params_fixture.h"
#include "sim_test_scenes.h"
#include "test_support.h"

using namespace tolv;
using tolv::testing::LogCapture;

namespace {

// Binary mode keeps the bytes as written, so comparisons with a golden text also cover line
// endings. A file that can't be opened gives an empty string rather than an error; the caller's
// comparison is what fails then.
std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fatal messages go to the default logger; a death-test child must send them to stderr.
void log_to_stderr() { spdlog::set_default_logger(spdlog::stderr_logger_mt("death")); }

// ---- Profiler -------------------------------------------------------------------------------

class PrpProfiler : public tolv::test::TempDirTest {
protected:
    // The profile registry is shared by the whole process, so samples left by an earlier test
    // would change counts, ranks and ratios here. It is emptied both before and after each test.
    void SetUp() override {
        TempDirTest::SetUp();
        reset_prp_profile();
    }
    void TearDown() override {
        reset_prp_profile();
        TempDirTest::TearDown();
    }
};

// Dots and slashes are both separators, runs of them count as one, and leading or trailing ones
// vanish: ".a..b/.c/" gives a, b, c. A name made of separators alone becomes empty, which is the
// case the scopes have to replace with a name of their own.
TEST(PrpProfilePath, NameHelpers) {
    EXPECT_EQ(normalize_profile_name(".a..b/.c/"), "a/b/c");
    EXPECT_EQ(normalize_profile_name("raycasting.raycast_VF"), "raycasting/raycast_VF");
    EXPECT_EQ(normalize_profile_name("./."), "");
    EXPECT_EQ(normalize_profile_name("a"), "a");
    EXPECT_EQ(split_profile_path("a//b/"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_profile_path("//").empty());
    // Quote, backslash, newline, carriage return and tab get a backslash form. The byte 0x01 and
    // the two bytes of the UTF-8 letter pass through unchanged.
    EXPECT_EQ(escape_json_string("q\"b\\n\nr\rt\t\x01\xC3\xA9"), "q\\\"b\\\\n\\nr\\rt\\t\x01\xC3\xA9");
}

// Scope paths: the names opened from the outside in, and the path of the innermost.
TEST_F(PrpProfiler, ScopePathsNestPerThreadRelativeToTheInnermostScope) {
    struct Case {
        std::vector<std::string> names;
        std::string path;
    };
    // A name that normalises to nothing becomes "scope". Leading parts that repeat the enclosing
    // scope are dropped, so "a/c" inside "a/b" gives "a/b/c", but the last part stays even if
    // everything repeats: "a" inside "a" is "a/a". Only leading parts count, so "a/b" inside "b"
    // keeps both and gives "b/a/b".
    const Case cases[] = {
        {{""}, "scope"},
        {{"./."}, "scope"},
        {{"a", "/."}, "a/scope"},
        {{".a..b/.c/"}, "a/b/c"},
        {{"a", "a.b.c"}, "a/b/c"},
        {{"a", "a"}, "a/a"},
        {{"a/b", "a"}, "a/b/a"},
        {{"a/b", "a/c"}, "a/b/c"},
        {{"b", "a/b"}, "b/a/b"},
        {{"find_contours_hits_batched", "batched_direction_standard",
          "batched_direction_standard.select_runtime_best_results"},
         "find_contours_hits_batched/batched_direction_standard/select_runtime_best_results"},
        {{"x", "raycasting", "raycasting.raycast_VF"}, "x/raycasting/raycast_VF"},
        {{"x", "raycasting", "raycasting"}, "x/raycasting/raycasting"},
    };
    for (const Case &c : cases) {
        // Owning pointers let each case open a different number of scopes. The loop below closes
        // them one at a time because a vector doesn't promise in which order it destroys its
        // elements, and nested scopes have to close from the inside out.
        std::vector<std::unique_ptr<PrpProfileScope>> open;
        for (const std::string &n : c.names) open.push_back(std::make_unique<PrpProfileScope>(n));
        EXPECT_EQ(open.back()->path(), c.path) << c.names.back();
        while (!open.empty()) open.pop_back();  // innermost first
    }
    // Every scope closed: the registry holds each path, and the thread's stack is empty.
    PrpProfileScope after("after");
    // A scope left on the thread's stack by a case above would show up here as a prefix of
    // "after".
    EXPECT_EQ(after.path(), "after");
    // Only the last case produces this path, so its count must be exactly 1, whereas its parent
    // "x/raycasting" was closed in two cases. Depth counts the separators: a top-level path has
    // depth 0, this one 2.
    bool found = false;
    for (const PrpProfileEntry &e : snapshot_prp_profile())
        if (e.path == "x/raycasting/raycasting") found = e.count == 1 && e.depth == 2 && e.parent == "x/raycasting";
    EXPECT_TRUE(found);
}

TEST_F(PrpProfiler, RepeatedScopesSumAndTasksNestOnTheirOwnThread) {
    tolv::TaskScheduler scheduler(0);
    scheduler.bind();
    constexpr uint32_t kTasks = 4000;
    {
        PrpProfileScope outer("outer");
        // The scope closes at the end of each pass, so the same path is recorded twice; both
        // durations add up in one entry and the average is half the total.
        for (int i = 0; i < 2; ++i) PrpProfileScope inner("inner");
        // A scope opened inside a parallel task does not see the launching thread's scopes
        // (the calling thread also runs blocks: its stack holds "outer").
        std::atomic<uint32_t> on_worker{0};
        // Taken before the loop starts, so that blocks run by the launching thread can be told
        // apart. They return before opening a scope; otherwise they would record "outer/task" and
        // spoil the last check of the test.
        const auto caller = std::this_thread::get_id();
        parallel_for(0, kTasks, 1, [&](uint32_t) {
            if (std::this_thread::get_id() == caller) return;
            PrpProfileScope task("task");
            // Counts the tasks that really ran on another thread. It may stay 0 if the launching
            // thread happens to run every block, which is why the checks on "task" below are
            // conditional.
            on_worker.fetch_add(1);
        });
        scheduler.unbind();
        std::map<std::string, PrpProfileEntry> rows;
        for (PrpProfileEntry &e : snapshot_prp_profile()) rows[e.path] = e;
        // The presence check comes before the lookups because operator[] on a map inserts an empty
        // entry for a missing key, and the test would then compare zeros.
        ASSERT_EQ(rows.count("outer/inner"), 1u);
        EXPECT_EQ(rows["outer/inner"].count, 2u);
        EXPECT_DOUBLE_EQ(rows["outer/inner"].avg_ms, rows["outer/inner"].total_ms / 2);
        EXPECT_EQ(rows.count("outer"), 0u);  // still open
        if (on_worker.load() > 0) {
            ASSERT_EQ(rows.count("task"), 1u);
            EXPECT_EQ(rows["task"].count, on_worker.load());  // every closure counted under the lock
        }
        // The workers' scopes were opened while "outer" was open on the launching thread. If the
        // stack were shared between threads, their path would be this one.
        EXPECT_EQ(rows.count("outer/task"), 0u);
    }
}

// A task that adopts the launching thread's scopes records under them, on any thread, and
// the worker's own scopes come back afterwards.
TEST_F(PrpProfiler, AdoptedParentNestsWorkerScopesUnderTheCaller) {
    PrpProfileScope outer("outer");
    PrpProfileScope stage("outer.stage");
    // Holds the launching thread's position at this moment, with "outer/stage" open. It has to be
    // built on the launching thread, before the worker starts, since the worker can't see this
    // stack itself.
    const PrpProfileParent parent;
    std::string adopted, own_after;
    std::thread worker([&] {
        // Opened before the adoption, so the worker already has a stack that must be set aside and
        // then restored, not merely cleared.
        PrpProfileScope own("own");
        {
            // The adoption lasts until the end of this block. The task scope is declared after it
            // and so is destroyed first, closing while the adopted parent is still in force.
            const PrpProfileAdoptParent adopt(parent);
            PrpProfileScope task("stage.task");
            adopted = task.path();
        }
        PrpProfileScope next("next");
        own_after = next.path();
    });
    // The worker writes both strings without a lock, so they may be read only after the join.
    worker.join();
    // The task's name "stage.task" begins with the last part of the adopted path, so that part is
    // not repeated: "outer/stage" and "stage/task" combine to "outer/stage/task".
    EXPECT_EQ(adopted, "outer/stage/task");
    EXPECT_EQ(own_after, "own/next");
    // The launching thread's stack is untouched.
    PrpProfileScope here("here");
    EXPECT_EQ(here.path(), "outer/stage/here");
}

// The samples are fed in directly, so every number in the file is known. Entries are ordered by
// total time, largest first, which is why "zz" ranks before the child of "find". Numbers carry six
// significant digits: "zz" totals 1234.5678 over three samples, printed as 1234.57 with an average
// of 411.523. The root total is the largest single total, 1234567, not the sum of the top-level
// ones, and every ratio is taken against it: 1 / 1234567 gives 8.10001e-07.
TEST_F(PrpProfiler, ExportMatchesTheGoldenDocument) {
    add_prp_profile_sample("zz", 1234.5678);
    add_prp_profile_sample("zz", 0.0);
    add_prp_profile_sample("zz", 0.0);
    add_prp_profile_sample("find", 1234567.0);
    add_prp_profile_sample("find/ray\\cast", 0.5);
    add_prp_profile_sample("find/ray\\cast", 0.5);
    // This name holds each character with a backslash form plus a UTF-8 letter, and its parent
    // holds a backslash as well, so escaping is tested in both the path and the parent field.
    add_prp_profile_sample("find/ray\\cast/\"q\"\n\t\r\xC3\xA9", 0.00001);
    const std::string golden =
        "{\n"
        "  \"root_total_ms\": 1.23457e+06,\n"
        "  \"entry_count\": 4,\n"
        "  \"entries\": [\n"
        "    {\n"
        "      \"rank\": 1,\n"
        "      \"path\": \"find\",\n"
        "      \"depth\": 0,\n"
        "      \"parent\": \"\",\n"
        "      \"total_ms\": 1.23457e+06,\n"
        "      \"count\": 1,\n"
        "      \"avg_ms\": 1.23457e+06,\n"
        "      \"ratio_to_root\": 1\n"
        "    },\n"
        "    {\n"
        "      \"rank\": 2,\n"
        "      \"path\": \"zz\",\n"
        "      \"depth\": 0,\n"
        "      \"parent\": \"\",\n"
        "      \"total_ms\": 1234.57,\n"
        "      \"count\": 3,\n"
        "      \"avg_ms\": 411.523,\n"
        "      \"ratio_to_root\": 0.001\n"
        "    },\n"
        "    {\n"
        "      \"rank\": 3,\n"
        "      \"path\": \"find/ray\\\\cast\",\n"
        "      \"depth\": 1,\n"
        "      \"parent\": \"find\",\n"
        "      \"total_ms\": 1,\n"
        "      \"count\": 2,\n"
        "      \"avg_ms\": 0.5,\n"
        "      \"ratio_to_root\": 8.10001e-07\n"
        "    },\n"
        "    {\n"
        "      \"rank\": 4,\n"
        "      \"path\": \"find/ray\\\\cast/\\\"q\\\"\\n\\t\\r\xC3\xA9\",\n"
        "      \"depth\": 2,\n"
        "      \"parent\": \"find/ray\\\\cast\",\n"
        "      \"total_ms\": 1e-05,\n"
        "      \"count\": 1,\n"
        "      \"avg_ms\": 1e-05,\n"
        "      \"ratio_to_root\": 8.10001e-12\n"
        "    }\n"
        "  ]\n"
        "}\n";
    // Neither folder exists yet, so the export has to create the whole chain before it can open
    // the file.
    const std::filesystem::path file = dir / "new" / "deeper" / "profile.json";
    LogCapture log;
    export_prp_profile_json(file.string());
    // Compared byte for byte: indentation, key order, number format and the final newline are all
    // part of the expected result.
    EXPECT_EQ(read_file(file), golden);
    EXPECT_TRUE(log.has(spdlog::level::info, "[PRP] Profile JSON exported: " + file.string()));
    // Strict JSON whose strings read back as the registry keys.
    auto doc = json::Document::parse(golden);
    ASSERT_TRUE(doc);
    const auto entries = doc->root().find("entries")->elements();
    // Fatal on purpose, because the next line indexes the fourth entry.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(*entries[3].find("path")->as_string(), "find/ray\\cast/\"q\"\n\t\r\xC3\xA9");

    // An existing file is replaced; an empty registry gives an empty list.
    reset_prp_profile();
    // The new document is much shorter than the one already in the file, so a writer that failed
    // to truncate would leave the tail of the old text behind.
    export_prp_profile_json(file.string());
    EXPECT_EQ(read_file(file), "{\n  \"root_total_ms\": 0,\n  \"entry_count\": 0,\n  \"entries\": [\n  ]\n}\n");
}

TEST_F(PrpProfiler, ExportNeverWritesNanOrInfinityAndNeverDividesByZero) {
    // Exports the current registry, checks that the text parses and holds no non-finite number,
    // and returns it for the case's own checks. The same file is overwritten on every call.
    const auto export_text = [&] {
        const std::filesystem::path file = dir / "p.json";
        export_prp_profile_json(file.string());
        const std::string text = read_file(file);
        // Lowered so that any spelling of the two words is found. The search covers the whole
        // text, paths included, so sample names in this test must not contain "nan" or "inf";
        // hence "not_a_number" and "unbounded" below.
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(lower.find("nan"), std::string::npos) << text;
        EXPECT_EQ(lower.find("inf"), std::string::npos) << text;
        EXPECT_TRUE(json::Document::parse(text)) << text;
        return text;
    };
    // Exported while the outermost scope is open: it is not in the file, and its largest
    // child is the root of the ratios.
    {
        PrpProfileScope root("root");
        { PrpProfileScope child("child"); }
        const std::string text = export_text();
        EXPECT_EQ(text.find("\"path\": \"root\""), std::string::npos);
        EXPECT_NE(text.find("\"path\": \"root/child\""), std::string::npos);
        // The newline is part of the pattern so that only a ratio of exactly 1 matches, not a
        // longer number that begins with 1.
        EXPECT_NE(text.find("\"ratio_to_root\": 1\n"), std::string::npos);
    }
    // Totals no larger than 1e-12 give ratios 0; non-finite totals are written as 0.
    reset_prp_profile();
    // This total lies below the 1e-12 limit, so it is still written as the root total but is not
    // used as a divisor. The entry's ratio is therefore 0, although dividing it by itself would
    // give 1.
    add_prp_profile_sample("tiny", 1e-13);
    add_prp_profile_sample("zero", 0.0);
    std::string text = export_text();
    EXPECT_NE(text.find("\"root_total_ms\": 1e-13,"), std::string::npos);
    // Without a newline the pattern is a prefix, so this rules out every ratio that starts with
    // the digit 1.
    EXPECT_EQ(text.find("\"ratio_to_root\": 1"), std::string::npos);
    add_prp_profile_sample("not_a_number", std::numeric_limits<double>::quiet_NaN());
    add_prp_profile_sample("unbounded", std::numeric_limits<double>::infinity());
    // The only ordinary total among the three new ones. It must become both the root total and
    // rank 1, which shows that the infinite and NaN totals neither win the ordering nor reach the
    // ratios. A raw NaN would also break the ordering a sort relies on.
    add_prp_profile_sample("big", 2.0);
    text = export_text();
    EXPECT_NE(text.find("\"root_total_ms\": 2,"), std::string::npos);
    EXPECT_NE(text.find("\"rank\": 1,\n      \"path\": \"big\""), std::string::npos);
}

// The two cases fail at different stages: creating the parent folder, and opening the target. Each
// must give exactly one warning, no success message and no exception, so a failed export can't
// stop the program being profiled.
TEST_F(PrpProfiler, UnwritableTargetsWarnOnceAndNeverThrow) {
    add_prp_profile_sample("a", 1.0);
    const std::string blocker = file("blocker", "x");
    struct Case {
        std::string path, warning;
    };
    const Case cases[] = {
        // A folder cannot be created below a regular file.
        {blocker + "/sub/p.json", "Failed to export PRP profile JSON (" + blocker + "/sub/p.json): "},
        // The target is a folder.
        {dir.string(), "Failed to open PRP profile JSON file: " + dir.string()},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_NO_THROW(export_prp_profile_json(c.path));
        const auto warnings = log.at(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u) << c.path;
        // rfind with position 0 is a starts-with test. Only the beginning is compared because the
        // first case's message goes on with the system's error text, which differs between
        // platforms.
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        EXPECT_TRUE(log.at(spdlog::level::info).empty());
    }
}

TEST_F(PrpProfiler, ProfileFilesGoToTheFixedOutputFolder) {
    EXPECT_EQ(prp_profile_json_path(PrpProfileDriver::CPU), "ResearchLog/Tmp/prp_profile_latest_cpu.json");
    EXPECT_EQ(prp_profile_json_path(PrpProfileDriver::GPU), "ResearchLog/Tmp/prp_profile_latest_gpu.json");
    // Relative to the working directory, created on demand.
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is changed only around the export
    // and put back before the check, or later tests would resolve their relative paths against
    // this folder.
    std::filesystem::current_path(dir);
    add_prp_profile_sample("a", 1.0);
    export_prp_profile_json(prp_profile_json_path(PrpProfileDriver::CPU));
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ResearchLog" / "Tmp" / "prp_profile_latest_cpu.json"));
}

// ---- Determinism hash -------------------------------------------------------------------

// Reference FNV-1a over explicit bytes.
uint64_t fnv_reference(const std::vector<uint8_t> &bytes) {
    // The byte is mixed in before the multiplication, which is the order that makes it FNV-1a
    // rather than FNV-1. The product wraps modulo 2^64, which is well defined for unsigned
    // integers.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

TEST(PrpDetHash, FixedVectors) {
    // With nothing mixed in, the value is the starting constant itself, the same one the reference
    // function uses.
    EXPECT_EQ(DetHash{}.value(), 0x14650fb0739d0383ull);
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table can't capture anything; each works
        // only on the hash it is given.
        void (*mix)(DetHash &);
        uint64_t expected;
    };
    // Integers are widened to 64 bits before mixing, so the 32-bit 1 and true give one value. An
    // array is preceded by its length, so an empty one equals a 64-bit 0. Signed values are
    // sign-extended: -1 becomes eight bytes of 0xff.
    const Case cases[] = {
        {"empty array", [](DetHash &h) { h.mix_array(std::vector<uint32_t>{}); }, 0x47fe0d7eaf8e51e3ull},
        {"u64 0", [](DetHash &h) { h.mix_u64(uint64_t(0)); }, 0x47fe0d7eaf8e51e3ull},
        {"u32 1", [](DetHash &h) { h.mix_u64(uint32_t(1)); }, 0x29034675a49f07c2ull},
        {"true", [](DetHash &h) { h.mix_u64(true); }, 0x29034675a49f07c2ull},
        {"i32 -1", [](DetHash &h) { h.mix_u64(int32_t(-1)); }, 0xa2e4fe0a8a14645bull},
        {"bytes abc", [](DetHash &h) { h.mix_bytes("abc", 3); }, 0xe16801510db89efdull},
        {"sequence",
         [](DetHash &h) {
             // Mixes every kind of input in one hash, so the result depends on the order of the
             // calls as well as on the encoding of each.
             h.mix_u64(7u);
             h.mix_u64(int32_t(-2));
             h.mix_u64(true);
             h.mix_array(std::vector<float>{1.5f, -0.25f});
             h.mix_float3(float3(1.0f, 2.0f, 3.0f));
         },
         0x5a73ede88aefedbcull},
        {"float3 array",
         [](DetHash &h) { h.mix_array(std::vector<float3>{float3(1, 0, 0), float3(0, -1, 0.5f)}); },
         0x1ebb163f6035794cull},
    };
    for (const Case &c : cases) {
        DetHash h;
        c.mix(h);
        EXPECT_EQ(h.value(), c.expected) << c.what;
    }
    // Ties the table's value for -1 to explicit bytes. Zero extension would feed four 0xff bytes
    // and four zeros, and give a different hash.
    EXPECT_EQ(fnv_reference({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 0xa2e4fe0a8a14645bull);
}

TEST(PrpDetHash, FourthWordOfAFloat3SlotNeverReachesTheHash) {
    float3 clean(0.25f, -1.0f, 8.0f);
    float3 dirty = clean;
    dirty.pad_ = 123.0f;  // a writer that left the fourth word undefined
    DetHash a, b, raw;
    a.mix_float3(clean);
    b.mix_float3(dirty);
    raw.mix_bytes(&clean, sizeof(clean));  // the full stored slot, fourth word zero
    EXPECT_EQ(a.value(), b.value());
    // The fourth word is mixed as zero rather than skipped. That is what makes hashing by
    // components agree with hashing the stored bytes of a slot whose fourth word is zero.
    EXPECT_EQ(a.value(), raw.value());
    DetHash arr_clean, arr_dirty;
    arr_clean.mix_array(std::vector<float3>{clean, clean});
    // The altered slot comes first, with a good one after it, so the fourth word has to be masked
    // per element and not only at the end of the array.
    arr_dirty.mix_array(std::vector<float3>{dirty, clean});
    EXPECT_EQ(arr_clean.value(), arr_dirty.value());
    // The writers' helper makes the stored bytes themselves defined.
    clear_slot_fourth_word(dirty);
    EXPECT_EQ(std::memcmp(&dirty, &clean, sizeof(float3)), 0);
    // The components still count.
    DetHash c;
    // Differs from the first value in its last component only, 8.5 instead of 8.0, so the masking
    // can't have swallowed the word next to the padding.
    c.mix_float3(float3(0.25f, -1.0f, 8.5f));
    EXPECT_NE(c.value(), a.value());
}

class PrpDetLog : public tolv::testing::SceneParamsTest {};

TEST_F(PrpDetLog, LinesOnlyWithPrpDebug) {
    LogCapture log;
    // Same call as the one after the switch is turned on, so the flag alone decides whether the
    // line appears; it is read at the time of the call.
    log_det_hash("P2_contours", 0xabcdull);
    EXPECT_TRUE(log.messages().empty());
    params->prp_debug = true;
    log_det_hash("P2_contours", 0xabcdull);
    log_det_hash("P5_response_pairs", DetHash{}.value());
    // Hashes are printed as 16 hexadecimal digits with leading zeros, so 0xabcd becomes
    // 000000000000abcd and lines from two runs can be compared as plain text.
    EXPECT_EQ(log.at(spdlog::level::info),
              (std::vector<std::string>{"[DET] P2_contours 000000000000abcd", "[DET] P5_response_pairs 14650fb0739d0383"}));
}

// ---- Concurrent nested vector -------------------------------------------------------------

// Per-item sets gathered from a parallel loop over "pairs": pair p touches items
// (p * 7) % items and (p * 13 + 5) % items with the value p % 97 (many repeats).
std::vector<std::vector<uint32_t>> gather_sets(uint32_t threads, uint32_t items, uint32_t pairs) {
    // With 37 items, pair 100 pushes the value 3 into items 34 (700 % 37) and 10 (1305 % 37). The
    // order within a list depends on how the tasks were scheduled; sorting afterwards makes the
    // result independent of it.
    tolv::TaskScheduler scheduler(threads);
    scheduler.bind();
    ConcurrentNestedVector sets;
    // Must come before the pushes: an index at or beyond the item count is fatal, and push_back
    // doesn't add items.
    sets.resize(items);
    parallel_for(0, pairs, 1, [&](uint32_t p) {
        sets.push_back((p * 7u) % items, p % 97u);
        sets.push_back((p * 13u + 5u) % items, p % 97u);
    });
    // A separate loop, so that sorting begins only after the last push. Each task handles one
    // item, so no two tasks sort the same list.
    parallel_for(0, items, 1, [&](uint32_t i) { sets.sort_unique(i); });
    scheduler.unbind();
    // The list is a member of the local object, not a local variable itself, so it would be copied
    // without the explicit move.
    return std::move(sets.lists);
}

// Each set's length goes into the hash ahead of its values, so moving a value across a boundary
// shows: {1}, {2} and {1, 2}, {} give different inputs although the values in sequence are the
// same.
uint64_t hash_sets(const std::vector<std::vector<uint32_t>> &sets) {
    DetHash h;
    for (const auto &s : sets) h.mix_array(s);
    return h.value();
}

TEST(PrpConcurrentNestedVector, ManyTasksAppendingLoseNothingAndDuplicateNothing) {
    // 37 and 97 share no factor and there are more than 37 * 97 = 3589 pairs, so every item
    // receives all of the values 0 to 96. The 40000 pushes shrink to 3589 entries, about eleven
    // copies of each.
    constexpr uint32_t kItems = 37, kPairs = 20000;
    // Built on one thread with std::set, which orders and deduplicates exactly as the sorted lists
    // should be.
    std::vector<std::set<uint32_t>> reference(kItems);
    for (uint32_t p = 0; p < kPairs; ++p) {
        reference[(p * 7u) % kItems].insert(p % 97u);
        reference[(p * 13u + 5u) % kItems].insert(p % 97u);
    }
    const auto many = gather_sets(0, kItems, kPairs);
    ASSERT_EQ(many.size(), kItems);
    for (uint32_t i = 0; i < kItems; ++i)
        EXPECT_EQ(many[i], std::vector<uint32_t>(reference[i].begin(), reference[i].end())) << i;
    // Equal inputs give equal fingerprints on one thread and on all of them.
    EXPECT_EQ(hash_sets(gather_sets(1, kItems, kPairs)), hash_sets(many));

    // Before sort_unique every push is there: all tasks push distinct values into few
    // items at once.
    tolv::TaskScheduler scheduler(0);
    scheduler.bind();
    ConcurrentNestedVector raw;
    // Three items for 30000 pushes, so that many tasks compete for the same list at the same time.
    raw.resize(3);
    constexpr uint32_t kValues = 30000;
    parallel_for(0, kValues, 1, [&](uint32_t v) { raw.push_back(v % 3u, v); });
    // And many tasks pushing one value leave exactly one copy.
    ConcurrentNestedVector same;
    same.resize(1);
    parallel_for(0, kValues, 1, [&](uint32_t) { same.push_back(0, 42u); });
    scheduler.unbind();
    size_t total = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        // A copy is sorted because the order of arrival varies from run to run. No equal
        // neighbours means no duplicates, and the remainder check means no value landed in the
        // wrong list; together with the total below, that proves nothing was lost.
        std::vector<uint32_t> got = raw.at(i);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [i](uint32_t v) { return v % 3u == i; }));
        total += got.size();
    }
    EXPECT_EQ(total, kValues);
    // Every copy must still be there before sort_unique: push_back doesn't deduplicate, so callers
    // that need a set have to sort first.
    EXPECT_EQ(same.at(0).size(), kValues);
    same.sort_unique(0);
    EXPECT_EQ(same.at(0), std::vector<uint32_t>{42u});
}

TEST(PrpConcurrentNestedVector, ResizeKeepsItemsBelowTheNewCount) {
    ConcurrentNestedVector v;
    v.resize(3);
    // The repeated 3 and the mixed order give sort_unique something to do: 3, 1, 3, 2 becomes 1,
    // 2, 3.
    for (uint32_t x : {3u, 1u, 3u, 2u}) v.push_back(1, x);
    v.push_back(2, 9);
    v.sort_unique(1);
    EXPECT_EQ(v.at(1), (std::vector<uint32_t>{1, 2, 3}));
    v.resize(3);  // same size: contents kept, locks fresh
    // Pushed after the sort, the 0 goes to the end. A list is a sorted set only until its next
    // push.
    v.push_back(1, 0);
    EXPECT_EQ(v.at(1), (std::vector<uint32_t>{1, 2, 3, 0}));
    EXPECT_EQ(v.at(2), (std::vector<uint32_t>{9}));
    // Shrinking drops item 2 and its value 9. Growing again must give an empty list there, not the
    // old content, while item 1 keeps its four values.
    v.resize(2);
    v.resize(4);
    EXPECT_EQ(v.size(), 4u);
    EXPECT_TRUE(v.at(2).empty());
    EXPECT_EQ(v.at(1).size(), 4u);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so their child processes
// start before other tests have launched threads.
TEST(PrpConcurrentNestedVectorDeathTest, IndicesOutsideTheItemsAreFatal) {
    // In this style the child runs the test binary again from the start instead of continuing from
    // a fork, which matters when the parent may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        size_t items, index;
        void (*use)(ConcurrentNestedVector &, size_t);
        const char *message;
    };
    const Case cases[] = {
        {10, 10, [](ConcurrentNestedVector &v, size_t i) { v.push_back(i, 1); }, "index 10 out of range 10\\."},
        {2, 5, [](ConcurrentNestedVector &v, size_t i) { v.sort_unique(i); }, "index 5 out of range 2\\."},
        {2, 2, [](ConcurrentNestedVector &v, size_t i) { (void)v.at(i); }, "index 2 out of range 2\\."},
        // Resized to nothing.
        {0, 0, [](ConcurrentNestedVector &v, size_t i) { v.push_back(i, 1); }, "index 0 out of range 0\\."},
        // Lists taken over by a move leave no items to push into.
        {2, 0,
         [](ConcurrentNestedVector &v, size_t i) {
             // Moving the vector out leaves the member empty, so the message must report range 0,
             // not the 2 items set by resize. The bound has to follow the list itself, not a
             // remembered count.
             auto taken = std::move(v.lists);
             v.push_back(i, 1);
         },
         "index 0 out of range 0\\."},
    };
    for (const Case &c : cases) {
        ConcurrentNestedVector v;
        // Starts larger than the case needs, so the bound must follow the shrink. Index 2 of 2,
        // for instance, would have been valid with the first size.
        v.resize(4);
        v.resize(c.items);
        // The comma expression runs in the child, where the logger is switched first; EXPECT_DEATH
        // matches only what the child writes to stderr. The message is a regular expression, hence
        // the escaped full stops in the table.
        EXPECT_DEATH((log_to_stderr(), c.use(v, c.index)), std::string("ConcurrentNestedVector ") + c.message);
    }
}

// ---- Mass, set and membership helpers ---------------------------------------------------

PRPHitRecord make_hit(uint32_t type, std::vector<uint32_t> src, std::vector<uint32_t> dst, float w0, float w1) {
    // Slots that are not given keep the record's defaults. Only two weights are stored per hit;
    // the remaining weight of a face or an edge follows from them.
    PRPHitRecord h;
    h.hit_type = type;
    for (size_t k = 0; k < src.size(); ++k) h.source_verts[k] = src[k];
    for (size_t k = 0; k < dst.size(); ++k) h.target_verts[k] = dst[k];
    h.weights[0] = w0;
    h.weights[1] = w1;
    return h;
}

TEST(PrpSetUtils, InverseEffectiveMassAgainstADoubleReference) {
    const std::vector<float> masses = {2.0f, 0.5f, 0.0f, 4.0f, 1.0f, 1e-9f};
    // The reference applies the same lower limit of 1e-8 in double precision, so zero and tiny
    // masses give a large but finite inverse.
    const auto M = [&](uint32_t v) { return std::max(1e-8, double(masses[v])); };
    struct Case {
        PRPHitRecord hit;
        double expected;
    };
    const double a = 0.2, b = 0.3;
    // Each vertex adds its weight squared divided by its mass. Type 0 is one source vertex against
    // three target vertices weighted a, b and 1-a-b, type 2 is the reverse, and type 1 pairs two
    // vertices per side weighted a, 1-a and b, 1-b. The first case is 0.5 + 0.08 + 0.0225 + 0.25 =
    // 0.8525. An unknown type gives 1.
    const Case cases[] = {
        {make_hit(0, {0}, {1, 3, 4}, 0.2f, 0.3f), 1 / M(0) + a * a / M(1) + b * b / M(3) + (1 - a - b) * (1 - a - b) / M(4)},
        // A face corner: the other two weights vanish.
        {make_hit(0, {3}, {1, 4, 2}, 1.0f, 0.0f), 1 / M(3) + 1 / M(1)},
        // Zero and tiny masses count as 1e-8.
        {make_hit(1, {2, 5}, {0, 1}, 0.2f, 0.3f),
         a * a / M(2) + (1 - a) * (1 - a) / M(5) + b * b / M(0) + (1 - b) * (1 - b) / M(1)},
        {make_hit(2, {0, 1, 3}, {4}, 0.2f, 0.3f), a * a / M(0) + b * b / M(1) + (1 - a - b) * (1 - a - b) / M(3) + 1 / M(4)},
        {make_hit(7, {}, {}, 0.2f, 0.3f), 1.0},
    };
    for (const Case &c : cases) {
        const float got = hit_inverse_effective_mass(c.hit, masses);
        // The tolerance is relative because the results range from about 1 to nearly 7e7 where the
        // mass limit applies.
        EXPECT_NEAR(got, c.expected, 1e-6 * c.expected) << "type " << c.hit.hit_type;
    }
    // Both stored weights are 0, so the third vertex carries weight 1: 1/2 for vertex 0 plus 1/1
    // for vertex 4. The massless vertex 2 adds 0 squared over 1e-8, which is 0. Every step is
    // exact in binary, so plain equality is used.
    EXPECT_EQ(hit_inverse_effective_mass(make_hit(2, {2, 1, 0}, {4}, 0.0f, 0.0f), masses), 1.5f);
}

TEST(PrpSetUtils, SortedSetsMatchTheStandardAlgorithms) {
    using L = std::vector<uint32_t>;
    struct Case {
        L a, b, intersection, difference;
    };
    const Case cases[] = {
        {{}, {1, 2}, {}, {}},
        {{1, 2, 3}, {}, {}, {1, 2, 3}},
        {{1, 3, 5, 7}, {3, 4, 5}, {3, 5}, {1, 7}},
        {{1, 0x80000001u}, {0x80000001u, 0xffffffffu}, {0x80000001u}, {1}},  // unsigned order
        {{1, 1, 2}, {1, 1, 3}, {1, 1}, {2}},                                 // one per match
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sorted_set_intersection(c.a, c.b), c.intersection);
        EXPECT_EQ(sorted_set_difference(c.a, c.b), c.difference);
    }
    // A fixed seed, so a failing trial comes up again when the test is rerun.
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> pick(0, 60);
    for (int trial = 0; trial < 200; ++trial) {
        std::set<uint32_t> sa, sb;
        // The factor spreads the values over the unsigned range: the largest, 60 * 0x04000001,
        // still fits in 32 bits, and values from 32 upward pass 2^31, where a signed comparison
        // would order them wrongly. The loop's limit is drawn again on each pass, so sets tend to
        // be short and can be empty.
        for (int i = 0; i < int(pick(rng) % 30); ++i) sa.insert(pick(rng) * 0x04000001u);
        for (int i = 0; i < int(pick(rng) % 30); ++i) sb.insert(pick(rng) * 0x04000001u);
        const L a(sa.begin(), sa.end()), b(sb.begin(), sb.end());
        L inter, diff;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(inter));
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
        EXPECT_EQ(sorted_set_intersection(a, b), inter);
        EXPECT_EQ(sorted_set_difference(a, b), diff);
    }
}

class PrpMembership : public tolv::test::SchedulerTest {};

TEST_F(PrpMembership, TestsAgreeWithTheMeshLists) {
    // Two triangles sharing the diagonal 0-2 of a square, and a lone triangle.
    std::vector<Initializer::WorldData> objects(2);
    objects[0].name = "square";
    objects[0].load_mesh_from_arrays({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
    objects[1].name = "tri";
    objects[1].load_mesh_from_arrays({{3, 0, 0}, {4, 0, 0}, {3, 1, 0}}, {{0, 1, 2}});
    for (auto &o : objects) {
        o.material_type = Material::MaterialType::Cloth;
        o.physics_material = Material::ClothMaterial{};
    }
    const MeshData<std::vector> mesh = tolv::testing::build_mesh_data(objects);
    // The square has four vertices and two faces, the lone triangle three and one. The loops below
    // would pass trivially on an empty mesh, so the counts are checked first.
    ASSERT_EQ(mesh.num_verts, 7u);
    ASSERT_EQ(mesh.num_faces, 3u);
    // Brute force from the element lists alone.
    for (uint32_t e = 0; e < mesh.num_edges; ++e) {
        const uint2 ev = mesh.sa_edges[e];
        for (uint32_t v = 0; v < mesh.num_verts; ++v) EXPECT_EQ(edge_has_vertex(mesh, e, v), ev.x == v || ev.y == v);
        for (uint32_t f = 0; f < mesh.num_faces; ++f) {
            const uint3 fv = mesh.sa_faces[f];
            const auto in_face = [&](uint32_t v) { return fv.x == v || fv.y == v || fv.z == v; };
            // In a triangle every two corners are joined by an edge, so an edge belongs to a face
            // exactly when both its ends are corners of it.
            EXPECT_EQ(edge_faces_contain(mesh, f, e), in_face(ev.x) && in_face(ev.y)) << "edge " << e << " face " << f;
        }
        for (uint32_t x = 0; x < mesh.num_edges; ++x) {
            const uint2 xv = mesh.sa_edges[x];
            // Stays false when both ids are the same edge, since the loop condition stops at once:
            // an edge is not listed as its own neighbour. The diagonal 0-2 has four neighbours,
            // one pair from each triangle, while 0-1 and 2-3 share no face and must not be listed.
            bool share_face = false;
            for (uint32_t f = 0; f < mesh.num_faces && x != e; ++f) {
                const uint3 fv = mesh.sa_faces[f];
                const auto in_face = [&](uint32_t v) { return fv.x == v || fv.y == v || fv.z == v; };
                share_face |= in_face(ev.x) && in_face(ev.y) && in_face(xv.x) && in_face(xv.y);
            }
            EXPECT_EQ(edge_edges_contain(mesh, e, x), share_face) << "edge " << e << " edge " << x;
        }
    }
    for (uint32_t f = 0; f < mesh.num_faces; ++f)
        for (uint32_t v = 0; v < mesh.num_verts; ++v) {
            const uint3 fv = mesh.sa_faces[f];
            EXPECT_EQ(face_has_vertex(mesh, f, v), fv.x == v || fv.y == v || fv.z == v);
        }
    for (uint32_t v = 0; v < mesh.num_verts; ++v)
        for (uint32_t x = 0; x < mesh.num_verts; ++x) {
            bool edge = false;
            for (uint32_t e = 0; e < mesh.num_edges; ++e) {
                const uint2 ev = mesh.sa_edges[e];
                // An edge stores its ends in one order only, so both directions are compared.
                // Corners 0 and 2 of the square are neighbours through the diagonal; 1 and 3 are
                // not, and no vertex neighbours itself.
                edge |= (ev.x == v && ev.y == x) || (ev.x == x && ev.y == v);
            }
            EXPECT_EQ(vertex_neighbours_contain(mesh, v, x), edge) << v << " " << x;
        }
}

using PrpSetUtilsDeathTest = PrpMembership;

TEST_F(PrpSetUtilsDeathTest, IdsOutsideTheListsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> masses = {1.0f, 1.0f};
    // Vertex 2 is the first id past the two masses and carries weight 0.5 as a target of the hit.
    const PRPHitRecord outside = make_hit(0, {0}, {1, 2, 0}, 0.5f, 0.5f);
    EXPECT_DEATH((log_to_stderr(), hit_inverse_effective_mass(outside, masses)), "vertex 2 out of range 2");
    MeshData<std::vector> mesh;
    mesh.num_verts = 2;
    mesh.num_edges = 1;
    mesh.sa_edges = {uint2(0, 1)};
    // Offsets and entries share one array: the first three numbers are where the lists begin and
    // end, counted from the array's start. Vertex 0 owns positions 3 to 4, holding 1, and vertex 1
    // owns 4 to 5, holding 0. The two edge tables below hold offsets alone, so edge 0 has an empty
    // list.
    mesh.vert_neighbors = {3, 4, 5, 1, 0};
    mesh.edge_adj_faces_csr = {2, 2};
    mesh.edge_adj_edges_csr = {2, 2};
    // Two valid lookups first, to show that the hand-built tables are well formed and that the
    // deaths below come from the ids alone.
    EXPECT_TRUE(vertex_neighbours_contain(mesh, 0, 1));
    EXPECT_FALSE(edge_faces_contain(mesh, 0, 0));
    EXPECT_DEATH((log_to_stderr(), edge_has_vertex(mesh, 1, 0)), "edge 1 out of range 1");
    // The mesh was given no faces, so even face 0 is outside.
    EXPECT_DEATH((log_to_stderr(), face_has_vertex(mesh, 0, 0)), "face 0 out of range 0");
    EXPECT_DEATH((log_to_stderr(), vertex_neighbours_contain(mesh, 2, 0)), "list 2 out of range 2");
    EXPECT_DEATH((log_to_stderr(), edge_edges_contain(mesh, 1, 0)), "list 1 out of range 1");
}

// ---- PRP statistics and metric records --------------------------------------------------

namespace stats_test {

// Baseline that meets every condition for valid hits; tests then spoil one field at a time.
// Covered and boundary anchors are equal, which makes the contour coverage full.
PRPMinContourHitInfo eligible_info(uint32_t combo) {
    PRPMinContourHitInfo info;
    info.combo_idx = combo;
    info.sep_dir = float3(0.0f, 0.6f, -0.8f);
    info.depth = 0.02f;
    info.volume = 0.5f;
    info.objective = 0.25f;
    info.cost = 3.5f;
    info.hits.resize(2);
    info.hit_count = 2;
    info.unculled = 5;
    info.max_frontier_hop_src = 1;
    info.max_frontier_hop_dst = 2;
    info.kring_dst = 3;  // kring_src stays unlimited
    info.contour_coverage = 1.0f;
    info.covered_anchor_count = 4;
    info.boundary_anchor_count = 4;
    info.eligible = true;
    info.expansion_level_count = 2;
    return info;
}

// Contour 7 with two combos: combo 0 evaluated and never optimised, combo 1 not evaluated
// but optimised (two trials, one accepted). objective_pruned has an entry for combo 0 only.
// Side 0 computed three deformed distances, side 1 none.
PrpStandardContourRuntime runtime_fixture() {
    PrpStandardContourRuntime r;
    r.contour_idx = 7;
    r.combo_dirs = {float3(1, 0, 0), float3(-1, 0, 0)};
    r.combo_hit_infos = {eligible_info(0), eligible_info(1)};
    // Only combo 1 carries optimiser counts, so its opt_eval stage is expected and combo 0's is
    // not. Together with the evaluated flags, each combo then has one present and one absent
    // stage.
    r.combo_hit_infos[1].opt_iter_count = 2;
    r.combo_hit_infos[1].opt_accepted_count = 1;
    r.combo_hit_infos[1].self_collision_flipped = true;
    r.combo_evaluated = {1, 0};
    r.objective_pruned = {1};
    r.intrinsic_applied = true;
    // The counts are set on different sides with different values, so swapping the sides or the
    // three kinds of element would show in the statistics.
    r.vertex_count_before[0] = 10;
    r.edge_count_before[1] = 20;
    r.face_count_before[0] = 30;
    r.ring_vertices[0] = {1, 2, 3};
    r.ring_faces[1] = {4};
    // The smallest separation is on side 1 and the largest on side 0, so the combined values 0.25
    // and 2.0 can only come from looking at both sides.
    r.min_boundary_separation[0] = 0.5f;
    r.min_boundary_separation[1] = 0.25f;
    r.max_boundary_separation[0] = 2.0f;
    r.max_boundary_separation[1] = 1.5f;
    // Three queried vertices, one of them listed as shortened, give the ratio 1/3. Side 1 gets no
    // entries, so its minimum and maximum keep their starting values.
    r.deformed_distance_cache[0] = {{1, 0.1f}, {2, 0.2f}, {3, 0.4f}};
    r.deformed_distance_shortened[0] = {2};
    r.deformed_distance_min[0] = 0.1f;
    r.deformed_distance_max[0] = 0.4f;
    return r;
}

}  // namespace stats_test

// Each key of the table is in the map with the table's value.
template <typename Map, typename Table> void expect_entries(const Map &map, const Table &table) {
    // Keys that are missing from the table are not reported, so callers check the size of each map
    // as well.
    for (const auto &[key, value] : table) {
        const auto it = map.find(key);
        // Leaves only this helper, so the first missing key ends the check of this table while the
        // calling test goes on.
        ASSERT_NE(it, map.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }
}

class PrpStatistics : public tolv::testing::SceneParamsTest {};

TEST_F(PrpStatistics, ContourStatisticsWriteTheDocumentedKeys) {
    params->PRP_intrinsic_blend_weight = 0.75f;
    params->PRP_use_deformed_boundary_distance_for_intrinsic_candidates = false;
    const PrpStandardContourRuntime r = stats_test::runtime_fixture();
    PRPDebugStats stats;
    record_prp_contour_statistics(r, stats);
    // With the debug switch off the call must leave all three maps untouched.
    EXPECT_TRUE(stats.bool_stats.empty() && stats.uint_stats.empty() && stats.float_stats.empty());

    params->prp_debug = true;
    record_prp_contour_statistics(r, stats);
    // Contour, side-candidate and side keys; per combo 2 flags and 4 counters; per present
    // stage 7 flags, 14 counters, 8 floats; per absent stage 2 flags, 2 counters.
    EXPECT_EQ(stats.bool_stats.size(), 5u + 2 * 2 + 2 * (7 + 2));
    // Two combos with two stages each give two present and two absent stages in total, so 60
    // counters, 27 flags and 25 floats. A new statistic changes one of these sums, and the test
    // has to be updated with it.
    EXPECT_EQ(stats.uint_stats.size(), 1u + 3 + 2 * 8 + 2 * 4 + 2 * (14 + 2));
    EXPECT_EQ(stats.float_stats.size(), 3u + 2 * 3 + 2 * 8);
    const std::string s = "prp.c7.intrinsic_contour_side_candidates.";
    // Many flags are written twice, as a bool and as a 0 or 1 counter, so the same names appear in
    // this table and in the next.
    const std::pair<std::string, uint32_t> counters[] = {
        {"prp.c7.combo_count", 2},
        {s + "enabled", 1},
        {s + "applied", 1},
        {s + "use_deformed_boundary_distance", 0},
        {s + "role0.vertex_count_before", 10},
        {s + "role1.edge_count_before", 20},
        {s + "role0.face_count_before", 30},
        {s + "role0.vertex_count_after", 3},
        {s + "role1.vertex_count_after", 0},
        {s + "role1.face_count_after", 1},
        {s + "role0.deformed_distance_query_count", 3},
        {s + "role0.deformed_distance_shortened_count", 1},
        {s + "role1.deformed_distance_query_count", 0},
        {"prp.c7.combo0.opt_selected", 0},
        {"prp.c7.combo1.opt_selected", 1},
        {"prp.c7.combo1.opt_iter_count", 2},
        {"prp.c7.combo1.opt_accepted_count", 1},
        {"prp.c7.combo0.objective_pruned", 1},
        {"prp.c7.combo1.objective_pruned", 0},  // beyond the list
        {"prp.c7.combo0.eval.present", 1},
        {"prp.c7.combo0.eval.has_valid_hits", 1},
        {"prp.c7.combo0.eval.hit_count", 2},
        {"prp.c7.combo0.eval.unculled_hit_count", 5},
        {"prp.c7.combo0.eval.evaluated_kring_src", 4294967295u},
        {"prp.c7.combo0.eval.evaluated_kring_dst", 3},
        {"prp.c7.combo0.eval.max_frontier_hop_dst", 2},
        {"prp.c7.combo0.eval.expansion_level_count", 2},
        {"prp.c7.combo0.opt_eval.present", 0},
        {"prp.c7.combo1.eval.present", 0},
        {"prp.c7.combo1.opt_eval.present", 1},
        {"prp.c7.combo1.opt_eval.self_collision_flipped", 1},
        {"prp.c7.combo1.opt_eval.opt_accepted_count", 1},
    };
    expect_entries(stats.uint_stats, counters);
    const std::pair<std::string, bool> flags[] = {
        {s + "use_rest_geodesic_distance", true},
        {s + "use_blended_coordinates", false},
        {s + "enabled", true},
        {s + "use_deformed_boundary_distance", false},
        {"prp.c7.combo1.opt_selected", true},
        {"prp.c7.combo0.objective_pruned", true},
        {"prp.c7.combo0.eval.full_contour_coverage", true},
        {"prp.c7.combo0.eval.frontier_converged", true},
        {"prp.c7.combo0.eval.full_mesh_evaluated", false},
        {"prp.c7.combo0.opt_eval.has_valid_hits", false},
        {"prp.c7.combo1.opt_eval.self_collision_flipped", true},
    };
    expect_entries(stats.bool_stats, flags);
    const std::pair<std::string, float> floats[] = {
        {s + "blend_weight", 0.75f},
        {s + "min_boundary_separation", 0.25f},
        {s + "max_boundary_separation", 2.0f},
        {s + "role0.deformed_distance_shortened_ratio", 1.0f / 3.0f},
        {s + "role0.deformed_distance_min", 0.1f},
        {s + "role0.deformed_distance_max", 0.4f},
        // No query: zeros, not the largest float the minimum starts at.
        {s + "role1.deformed_distance_shortened_ratio", 0.0f},
        {s + "role1.deformed_distance_min", 0.0f},
        {s + "role1.deformed_distance_max", 0.0f},
        {"prp.c7.combo0.eval.penetration_depth", 0.02f},
        {"prp.c7.combo0.eval.penetration_objective", 0.25f},
        {"prp.c7.combo0.eval.response_objective", 0.25f},
        {"prp.c7.combo0.eval.displacement_cost", 3.5f},
        {"prp.c7.combo1.opt_eval.best_direction.y", 0.6f},
        {"prp.c7.combo1.opt_eval.best_direction.z", -0.8f},
    };
    expect_entries(stats.float_stats, floats);
    // The value tables can't show that a key is absent, so these two are checked directly.
    EXPECT_EQ(stats.uint_stats.count(s + "use_rest_geodesic_distance"), 0u);  // flag only
    EXPECT_EQ(stats.uint_stats.count("prp.c7.combo1.eval.hit_count"), 0u);    // absent stage

    // No directions: the count and nothing per combo. Written into the scene parameters.
    PrpStandardContourRuntime empty;
    // The debug switch is still on, so an absent per-combo key comes from the empty list of
    // directions and not from recording being off.
    empty.contour_idx = 12;
    record_prp_contour_statistics(empty, PRPDebugStatsRef::of(*params));
    EXPECT_EQ(params->uint_stats.at("prp.c12.combo_count"), 0u);
    for (const auto &[key, value] : params->uint_stats) EXPECT_EQ(key.find(".combo0"), std::string::npos) << key;
}

TEST_F(PrpStatistics, ValidHitsNeedPresenceAndAnEligibleHitInfo) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    using Info = PRPMinContourHitInfo;
    struct Case {
        const char *what;
        // A std::function rather than a function pointer, because some of the cases capture the
        // infinity or NaN declared above.
        std::function<void(Info &)> spoil;
        bool present, valid;
    };
    // Each case breaks one condition and leaves the rest intact. The second one leaves the hit
    // info eligible and clears only the presence flag, so both are needed. The objective must be
    // finite, and the coverage finite and greater than 0.
    const Case cases[] = {
        {"eligible", [](Info &) {}, true, true},
        {"absent", [](Info &) {}, false, false},
        {"not accepted", [](Info &i) { i.eligible = false; }, true, false},
        {"no hits", [](Info &i) { i.hits.clear(); }, true, false},
        {"no anchor", [](Info &i) { i.covered_anchor_count = 0; }, true, false},
        {"objective inf", [&](Info &i) { i.objective = inf; }, true, false},
        {"objective nan", [&](Info &i) { i.objective = nan; }, true, false},
        {"coverage 0", [](Info &i) { i.contour_coverage = 0.0f; }, true, false},
        {"coverage < 0", [](Info &i) { i.contour_coverage = -1.0f; }, true, false},
        {"coverage inf", [&](Info &i) { i.contour_coverage = inf; }, true, false},
        {"coverage nan", [&](Info &i) { i.contour_coverage = nan; }, true, false},
    };
    for (const Case &c : cases) {
        // Built anew for every case, so one spoiled field can't carry over into the next.
        Info info = stats_test::eligible_info(3);
        c.spoil(info);
        PRPDebugStats stats;
        record_prp_combo_eval_metrics(5, 3, "eval", info, c.present, stats);
        const std::string p = "prp.c5.combo3.eval.";
        EXPECT_EQ(stats.bool_stats.at(p + "present"), c.present) << c.what;
        EXPECT_EQ(stats.bool_stats.at(p + "has_valid_hits"), c.valid) << c.what;
        EXPECT_EQ(stats.uint_stats.at(p + "has_valid_hits"), c.valid ? 1u : 0u) << c.what;
        // A present combo writes its metrics whether or not they are valid.
        EXPECT_EQ(stats.uint_stats.size(), c.present ? 14u : 2u) << c.what;
        EXPECT_EQ(stats.float_stats.size(), c.present ? 8u : 0u) << c.what;
    }
    // No anchors at all: equal counts (0 == 0) are not full coverage.
    PRPMinContourHitInfo none = stats_test::eligible_info(0);
    none.covered_anchor_count = none.boundary_anchor_count = 0;
    PRPDebugStats stats;
    record_prp_combo_opt_eval_metrics(1, 0, "opt_eval", none, true, stats);
    EXPECT_FALSE(stats.bool_stats.at("prp.c1.combo0.opt_eval.full_contour_coverage"));
}

TEST_F(PrpStatistics, ContourMetricsWriteTwentyKeysIntoTheSceneParameters) {
    struct Case {
        int2 objects, components;
        bool self;
    };
    // A contour counts as a self-intersection when both object ids match and both component ids
    // match and are resolved. Components of -1 are equal yet give false, while object ids of -1
    // with components 2 and 2 still give true.
    const Case cases[] = {
        {int2(3, 3), int2(0, 0), true},
        {int2(3, 3), int2(-1, -1), false},  // identity unresolved on side 0
        {int2(3, 3), int2(-1, 0), false},
        {int2(3, 3), int2(0, 1), false},
        {int2(3, 4), int2(0, 0), false},
        {int2(-1, -1), int2(2, 2), true},
    };
    for (const Case &c : cases) {
        // The same keys are written for every case. Clearing the maps makes the count of 20 and
        // the values belong to this call alone.
        params->bool_stats.clear();
        params->uint_stats.clear();
        params->float_stats.clear();
        // Written whatever the debug switch and the hit info's state.
        PRPMinContourHitInfo info;
        info.combo_idx = 4;
        info.objective = 0.125f;
        info.sep_dir = float3(0.0f, 0.0f, 1.0f);
        record_prp_contour_metrics(9, info, 1.5f, 11, c.objects, c.components, 6);
        EXPECT_EQ(params->bool_stats.size() + params->uint_stats.size() + params->float_stats.size(), 20u);
        EXPECT_EQ(params->bool_stats.at("prp.c9.meta.is_self_intersection"), c.self);
        // The signed id is stored as an unsigned counter, so -1 turns into 4294967295.
        EXPECT_EQ(params->uint_stats.at("prp.c9.meta.object_id0"), uint32_t(c.objects.x));
        EXPECT_EQ(params->uint_stats.at("prp.c9.meta.object_id1"), uint32_t(c.objects.y));
    }
    // From here on the maps hold what the last case wrote, the one with object ids of -1.
    EXPECT_EQ(params->uint_stats.at("prp.c9.meta.object_id0"), 4294967295u);
    EXPECT_EQ(params->uint_stats.at("prp.c9.eval.best_combo"), 4u);
    EXPECT_EQ(params->uint_stats.at("prp.c9.meta.contour_ef_pair_count"), 11u);
    EXPECT_EQ(params->uint_stats.at("prp.c9.contour_type"), 6u);
    EXPECT_EQ(params->float_stats.at("prp.c9.eval.raycast_ms"), 1.5f);
    EXPECT_EQ(params->float_stats.at("prp.c9.eval.penetration_objective"), 0.125f);
    // One objective from the hit info is written under both names.
    EXPECT_EQ(params->float_stats.at("prp.c9.eval.response_objective"), 0.125f);
    EXPECT_EQ(params->float_stats.at("prp.c9.opt.best_direction.z"), 1.0f);
    EXPECT_EQ(params->float_stats.at("prp.c9.opt.best_direction.x"), 0.0f);
}

using PrpStatisticsDeathTest = PrpStatistics;

TEST_F(PrpStatisticsDeathTest, MissingPerComboEntriesAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needed for the failure to happen at all: with the switch off the function writes nothing, as
    // the statistics test shows.
    params->prp_debug = true;
    PrpStandardContourRuntime r = stats_test::runtime_fixture();
    // Leaves one flag for two directions. The fixture's pruned list is just as short, but there a
    // missing entry simply counts as 0; a missing evaluated flag is fatal.
    r.combo_evaluated.pop_back();
    PRPDebugStats stats;
    EXPECT_DEATH((log_to_stderr(), record_prp_contour_statistics(r, stats)),
                 "contour 7 has 2 directions but 2 hit infos and 1 evaluated flags");
}

}  // namespace
