// State files, result OBJ files, position loading from OBJ files and output
// folders, through the free functions and the solver methods over host data.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "Application/sim_files.h"
#include "Solver/Energies/abd_ortho_element.h"
#include "Solver/SimulationSolver/newton_solver.h"

namespace fs = std::filesystem;
using tolv::float3;
using tolv::uint3;
using tolv::VertexToDofMap;

namespace {

// Exercises reading and writing of state files, result OBJ files and mesh OBJ files, on scratch
// files and small scenes held in host vectors. The fixture gives each test a folder of its own and
// makes the input files in it, special kinds such as a FIFO included. A typical test fills a fresh
// solver, snapshots its four row and vertex arrays, runs a save or load, then compares file text,
// error text or the arrays with the snapshot. Failed loads must leave the snapshot equal, and
// failed saves must leave existing files and links as they were. Comparisons are mostly bit for
// bit or text for text, so a change of number format or message wording shows up here.
class SimFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name together keep test processes that run at the same time
        // out of each other's folders.
        dir = fs::path(::testing::TempDir()) / ("tolv_simfiles_" + std::to_string(::getpid()) + "_" + info->name());
        // An earlier process with the same id may have ended before TearDown. Its leftovers would
        // upset the tests that count folder entries or expect a path to be absent.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string &name, const std::string &text) const {
        const fs::path p = dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned. Binary mode keeps "\r\n" in the test
        // texts as written.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string path(const std::string &name) const { return (dir / name).string(); }
    // "/dev/zero", or a FIFO, folder or sparse over-limit file made on request.
    std::optional<std::string> special_file(const std::string &kind) const {
        // The device exists already, so its path is handed back and nothing is made in the scratch
        // folder.
        if (kind == "/dev/zero") return kind;
        const std::string p = path("special_" + kind);
        std::error_code ec;
        // mkfifo fails on a path that exists, so the existence check lets a second request in the
        // same test get the same FIFO back.
        if (kind == "fifo" && (fs::exists(p, ec) || ::mkfifo(p.c_str(), 0600) == 0)) return p;
        // create_directories returns false for a folder that is already there, which is why
        // is_directory is asked as well.
        if (kind == "folder" && (fs::create_directories(p, ec) || fs::is_directory(p, ec))) return p;
        // Growing an empty file with resize_file gives it a length of one byte over the limit
        // without writing that much data, so the size check can be tested cheaply.
        if (kind == "big") {
            std::ofstream(p).close();
            fs::resize_file(p, tolv::kMaxStateFileBytes + 1);
            return p;
        }
        // An empty result means that the text names no special kind. The malformed-file test
        // relies on this to treat the same string as file contents instead.
        return std::nullopt;
    }
    fs::path dir;
};

// Reads in binary mode, so the comparisons see the exact bytes, line ends included.
std::string read_text(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool same_bits(const std::vector<float3> &a, const std::vector<float3> &b) {
    // Comparing bytes is stricter than ==: 0 and -0 differ, and a NaN equals itself when its bits
    // match. The size test comes first, so memcmp does not run past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float3)) == 0;
}

// Three cloth vertices (rows 0-2) and one affine body (rows 3-6, turned by 90 degrees
// about z) with two vertices.
void fill_mixed_scene(tolv::NewtonSolver &s) {
    // The seven rows are three for the cloth vertices plus four for the body: row 3 is its
    // translation and rows 4 to 6 are its matrix columns. Several tests depend on this layout,
    // through line numbers in the state file and through row counts in messages.
    auto &sim = s.host_sim_data;
    sim.num_verts = 5;
    sim.num_verts_soft = 3;
    sim.num_affine_bodies = 1;
    sim.num_dofs = 7;
    sim.q = {{0.1f, 1.5e-7f, 1.5f}, {-2.f, 1e6f, 0.f}, {3.25f, -0.5f, 1e-5f},
                {0.f, 0.f, 0.f},       {0.f, 1.f, 0.f},  {-1.f, 0.f, 0.f},     {0.f, 0.f, 1.f}};
    sim.q_v = {{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f},  {7.f, 8.f, 9.f},   {0.5f, 0.f, 0.f},
                  {0.f, 0.f, 0.f}, {0.f, 0.25f, 0.f}, {0.f, 0.f, 0.f}};
    // No vertex that follows from the rows equals (-1, -1, -1), so a load that forgets to
    // recompute the vertices is noticed.
    sim.x.assign(5, float3(-1.f));
    sim.v.assign(5, float3(-1.f));
    sim.x_local_rest = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1.f, 0.f, 0.f}, {0.5f, 2.f, -1.f}};
    // Both body vertices map to row 3, the first of the body's four rows, and not to rows of their
    // own. That is how five vertices go with seven rows.
    sim.vert_to_dof = {VertexToDofMap::soft(0), VertexToDofMap::soft(1), VertexToDofMap::soft(2),
                           VertexToDofMap::affine(3), VertexToDofMap::affine(3)};
}

// Two cloth meshes of 3 and 4 vertices and a third of 2 vertices without triangles.
void fill_cloth_scene(tolv::NewtonSolver &s) {
    auto &sim = s.host_sim_data;
    auto &mesh = s.host_mesh_data;
    // One row per vertex, with no body. The OBJ position loader needs this match, since it refuses
    // a scene whose vertex and row counts differ.
    sim.num_verts = sim.num_dofs = 9;
    // The loop appends to the vectors, so the function needs a solver whose host data is still
    // empty. A second call would leave 18 entries against a count of 9.
    for (uint32_t i = 0; i < 9; ++i) {
        const float3 p(0.1f * float(i), 1.f + float(i), -0.25f * float(i));
        sim.x.push_back(p);
        sim.q.push_back(p);
        sim.v.push_back(float3(float(i)));
        sim.q_v.push_back(float3(float(i)));
        sim.vert_to_dof.push_back(VertexToDofMap::soft(i));
    }
    sim.x_local_rest.assign(9, float3(0.f));
    mesh.num_meshes = 3;
    mesh.num_verts = 9;
    // Mesh i owns the entries from prefix[i] up to but not including prefix[i + 1]. Mesh 1 has
    // vertices 3 to 6 and faces 1 and 2; mesh 2 has vertices 7 and 8 and the empty face range from
    // 3 to 3.
    mesh.vert_prefix = {0, 3, 7, 9};
    mesh.face_prefix = {0, 1, 3, 3};
    // The indices count over the whole scene and not from the start of a mesh: the second mesh
    // begins at vertex 3.
    mesh.sa_faces = {uint3(0, 1, 2), uint3(3, 4, 5), uint3(4, 6, 5)};
}

struct HostState {
    // Copies, not references, so the snapshot stays as it was while the solver goes on changing.
    std::vector<float3> q, q_v, x, v;
    explicit HostState(const tolv::NewtonSolver &s)
        : q(s.host_sim_data.q), q_v(s.host_sim_data.q_v), x(s.host_sim_data.x), v(s.host_sim_data.v) {}
    // Uses same_bits, so even a 0 that became -0, or a resized vector, counts as a change.
    bool operator==(const HostState &o) const {
        return same_bits(q, o.q) && same_bits(q_v, o.q_v) && same_bits(x, o.x) && same_bits(v, o.v);
    }
};

// Runs the call and turns its outcome into a string that tests can compare. Only
// std::runtime_error is caught; an exception of another type escapes to the test framework and
// fails the test, so the error type is checked too.
template <typename F> std::string error_of(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    // A fixed text for success. An expected message is not found in it, so a call that should have
    // failed and did not makes the test fail with a readable output.
    return "<no error>";
}

}  // namespace

TEST_F(SimFiles, StateFileTextRoundTripAndVertexRecomputation) {
    tolv::NewtonSolver solver;
    fill_mixed_scene(solver);
    const std::string p = path("state.txt");
    // The scene has values on both sides of the switch to scientific notation: 0.1 stays fixed,
    // while 1.5e-7, 1e6 and 1e-5 come out with a signed exponent of two digits.
    solver.save_current_state(p);
    EXPECT_EQ(read_text(p),
              "o State\n"
              "v 0.1 1.5e-07 1.5\nv -2 1e+06 0\nv 3.25 -0.5 1e-05\n"
              "v 0 0 0\nv 0 1 0\nv -1 0 0\nv 0 0 1\n"
              "o Velocity\n"
              "v 1 2 3\nv 4 5 6\nv 7 8 9\nv 0.5 0 0\nv 0 0 0\nv 0 0.25 0\nv 0 0 0\n");

    const HostState saved(solver);
    auto &sim = solver.host_sim_data;
    // Overwrites the rows with a value that is not in the file. Without this, a load that did
    // nothing would pass the comparison below.
    sim.q.assign(7, float3(42.f));
    sim.q_v.assign(7, float3(42.f));
    solver.load_target_state(p);
    // Every value here has an exact six-digit text: the rows come back bit for bit.
    EXPECT_TRUE(same_bits(sim.q, saved.q));
    EXPECT_TRUE(same_bits(sim.q_v, saved.q_v));
    // Vertices follow from the rows: soft vertices copy theirs; the body's vertex
    // with r = (1, 0, 0) over rows (0,0,0), (0,1,0), (-1,0,0), (0,0,1) lies at (0, 1, 0).
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_bits({sim.x[i]}, {sim.q[i]}));
        EXPECT_TRUE(same_bits({sim.v[i]}, {sim.q_v[i]}));
    }
    EXPECT_TRUE(same_bits({sim.x[3]}, {float3(0.f, 1.f, 0.f)}));
    EXPECT_TRUE(same_bits({sim.v[3]}, {float3(0.5f, 0.f, 0.f)}));
    // r = (0.5, 2, -1): (0,0,0) + 0.5 (0,1,0) + 2 (-1,0,0) - (0,0,1); velocity 0.5 + 2 * (0, 0.25, 0).
    EXPECT_TRUE(same_bits({sim.x[4]}, {float3(-2.f, 0.5f, -1.f)}));
    EXPECT_TRUE(same_bits({sim.v[4]}, {float3(0.5f, 0.5f, 0.f)}));

    // Arbitrary floats near the origin, near 1e5 and up to the limits come back bit for
    // bit (the body keeps its turned matrix, rows 4-6); writing what was read gives the same text.
    std::mt19937 rng(3);
    // Values from -1 to 1, multiplied below by the amount that each scale allows.
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    struct Scale {
        const char *name;
        float offset, position, velocity;
    } scales[] = {{"origin", 0.f, 1e-3f, 1.f},
                  {"1e5", 1e5f, 0.5f, 10.f},
                  {"limits", 0.f, tolv::kMaxInputMagnitude, tolv::kMaxStateVelocity}};
    for (const Scale &scale : scales) {
        SCOPED_TRACE(scale.name);
        // Rows 0 to 3 are the cloth vertices and the body's translation, which may take arbitrary
        // values. Random numbers in rows 4 to 6 could form a flat or mirrored matrix, and the load
        // would refuse the file.
        for (size_t i = 0; i < 4; ++i) {
            // At an offset of 1e5 neighbouring floats are 0.0078125 apart, so six digits would
            // merge many of them into 100000. The z component stays within 1e-6 in size, which
            // brings in scientific notation at every scale.
            sim.q[i] = float3(scale.offset + u(rng) * scale.position, u(rng) * scale.position, u(rng) * 1e-6f);
            sim.q_v[i] = float3(u(rng), u(rng), u(rng)) * scale.velocity;
        }
        solver.save_current_state(p);
        const std::string first = read_text(p);
        // Taken after the save and before the rows are overwritten, so it holds the values that
        // the file was written from.
        const HostState written(solver);
        sim.q.assign(7, float3(42.f));
        sim.q_v.assign(7, float3(42.f));
        solver.load_target_state(p);
        EXPECT_TRUE(same_bits(sim.q, written.q));
        EXPECT_TRUE(same_bits(sim.q_v, written.q_v));
        // The second save goes to another file, so the text first read from state.txt is compared
        // with text produced purely from the loaded rows.
        solver.save_current_state(path("state2.txt"));
        EXPECT_EQ(read_text(path("state2.txt")), first);
    }
}

TEST_F(SimFiles, FloatTextIsTheShortestThatReadsBackExactly) {
    // The stream's layout: fixed for decimal exponents -4 to 5, else scientific.
    const std::pair<float, const char *> cases[] = {
        {0.f, "0"},
        {-0.f, "-0"},
        {0.1f, "0.1"},
        {1.5e-7f, "1.5e-07"},
        {1e-5f, "1e-05"},
        {1e-4f, "0.0001"},
        {-0.000123456791f, "-0.00012345679"},
        {100000.f, "100000"},
        {1e6f, "1e+06"},
        {1234567.f, "1.234567e+06"},
        {123456.79f, "123456.79"},
        {100000.0078125f, "100000.01"},  // one step above 1e5
        {1.f / 3.f, "0.33333334"},
        {16777216.f, "1.6777216e+07"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto &[value, text] : cases) {
        // The buffer has the capacity constant that goes with format_float, and the string is
        // built from the returned length, so the test does not depend on a terminating zero.
        char out[tolv::kFloatTextCapacity];
        EXPECT_EQ(std::string(out, tolv::format_float(value, out)), text);
    }
    // Random bit patterns: every finite float reads back bit for bit, and a normal one
    // that six significant digits hold is written exactly as the stream writes it (files
    // of six digits stay as they were; a subnormal may get a shorter text).
    std::mt19937 rng(11);
    // Counts the values that reach the comparison with the stream's text, so that the check at the
    // end can tell whether that comparison ran at all.
    size_t six_digit = 0;
    for (int i = 0; i < 200000; ++i) {
        // The generator gives 32 random bits, used directly as the float's pattern. This covers
        // all exponents evenly, where a uniform range of values would almost never give tiny
        // numbers.
        const uint32_t bits = rng();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        // Patterns whose eight exponent bits are all ones are infinities or NaNs, about 1 in 256,
        // and have no number text to read back.
        if (!std::isfinite(value)) continue;
        char out[tolv::kFloatTextCapacity];
        const size_t n = tolv::format_float(value, out);
        float back = 0.f;
        const auto r = std::from_chars(out, out + n, back);
        // r.ptr == out + n shows that the parser used the whole text. A text such as "1.5x" would
        // parse without an error code but stop early.
        ASSERT_TRUE(r.ec == std::errc() && r.ptr == out + n) << std::string(out, n);
        // Bits are compared, not values, so a lost minus sign on zero would fail.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << std::string(out, n);
        std::ostringstream stream;
        // A stream with default settings writes six significant digits, so its text may stand for
        // a different float than the one given.
        stream << value;
        const std::string six = stream.str();
        float six_back = 0.f;
        std::from_chars(six.data(), six.data() + six.size(), six_back);
        // The texts must agree only where the six digits read back to the same bits. For 1/3 the
        // stream gives 0.333333, which is another float, so format_float has to write the longer
        // 0.33333334 and the case is skipped here.
        if (std::isnormal(value) && std::memcmp(&six_back, &value, sizeof value) == 0) {
            ++six_digit;
            ASSERT_EQ(std::string(out, n), six);
        }
    }
    // Guards against a loop that passes because no value qualified for the comparison with the
    // stream.
    EXPECT_GT(six_digit, 100u);
}

TEST_F(SimFiles, StateFileReaderRules) {
    // Each case is the text of a file and the two rows of positions and velocities it must give.
    // When a section repeats, its rows overwrite from row 0 and rows it does not reach keep their
    // values: the second "o State" holds one row, so the result is (3, 3, 3) and then (2, 2, 2)
    // from the first section. A velocity section may be left out altogether, and the velocities
    // are then zero. A row needs no space after the v, and words after the third number are
    // ignored, so "v1 2 3 extra" gives (1, 2, 3).
    struct Case {
        const char *name;
        std::string text;
        std::vector<float3> q, q_v;
    } cases[] = {
        {"positions only", "o State\nv 1 2 3\nv 4 5 6\n", {{1, 2, 3}, {4, 5, 6}}, {{0, 0, 0}, {0, 0, 0}}},
        {"rows before a section are ignored", "v 9 9 9\nv 9 9 9\nv 9 9 9\no State\nv 1 2 3\nv 4 5 6\n",
         {{1, 2, 3}, {4, 5, 6}}, {{0, 0, 0}, {0, 0, 0}}},
        {"a repeated section restarts at row 0",
         "o State\nv 1 1 1\nv 2 2 2\no Velocity\nv 5 5 5\nv 6 6 6\no State\nv 3 3 3\n", {{3, 3, 3}, {2, 2, 2}},
         {{5, 5, 5}, {6, 6, 6}}},
        {"blank and other lines, CRLF, signs",
         "# header\r\no State\r\n\r\nv  +1 -2e-3 3\r\nx 8 8 8\r\nv1 2 3 extra\r\no Velocity\r\nv 4 5 6\r\n"
         "v 7 8 9\r\n",
         {{1, -2e-3f, 3}, {1, 2, 3}}, {{4, 5, 6}, {7, 8, 9}}},
        {"values at the size limits",
         fmt::format("o State\nv {0:g} -{0:g} 0\nv 0 0 0\no Velocity\nv -{1:g} 0 {1:g}\nv 0 0 0\n",
                     tolv::kMaxInputMagnitude, tolv::kMaxStateVelocity),
         {{tolv::kMaxInputMagnitude, -tolv::kMaxInputMagnitude, 0}, {0, 0, 0}},
         {{-tolv::kMaxStateVelocity, 0, tolv::kMaxStateVelocity}, {0, 0, 0}}},
        // A section line is any line that begins with "o State" or "o Velocity".
        {"section lines with words after them", "o State of frame 3\nv 1 2 3\nv 4 5 6\no Velocity2\nv 7 8 9\nv 1 1 1\n",
         {{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}, {1, 1, 1}}},
        {"section lines run together", "o Statex\nv 1 2 3\nv 4 5 6\no Velocity_of_frame\nv 7 8 9\nv 1 1 1\n",
         {{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}, {1, 1, 1}}},
        // Other lines, those that begin like no section included, are skipped.
        {"other object lines are skipped", "o Stat\no State\nv 1 2 3\no Cloth\no velocity\no Veloc\nv 4 5 6\n",
         {{1, 2, 3}, {4, 5, 6}}, {{0, 0, 0}, {0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The 2 is the number of rows the scene expects, and each text gives that many positions.
        // The free function is called directly, so no scene or affine matrix check is involved.
        const tolv::StateRows rows = tolv::read_state_file(file("s.txt", c.text), 2);
        EXPECT_TRUE(same_bits(rows.q, c.q));
        EXPECT_TRUE(same_bits(rows.q_v, c.q_v));
    }
}

TEST_F(SimFiles, MalformedStateFilesAreErrorsThatChangeNothing) {
    const std::string seven = "v 1 1 1\nv 1 1 1\nv 1 1 1\nv 1 1 1\nv 1 1 1\nv 1 1 1\nv 1 1 1\n";
    struct Case {
        const char *name;
        std::string text;  // empty: no file
        // A part of the message that must appear, not the whole of it. Some inputs appear twice,
        // once for the wording and once for the counts and line numbers.
        std::string message;
    } cases[] = {
        {"missing file", "", "Unable to open state file: "},
        // Only regular files are read: a device never ends, a FIFO blocks the open.
        {"device", "/dev/zero", "Cannot read /dev/zero: it is a character device, not a regular file"},
        {"fifo", "fifo", ": it is a FIFO, not a regular file"},
        {"folder", "folder", ": it is a folder, not a regular file"},
        {"over the size limit", "big", "bytes are more than the limit of 1 GiB for this kind of file"},
        {"too many position rows", "o State\n" + seven + "v 2 2 2\n",
         "Count of loaded q vertices exceeds the number of state q in the sim data, stopping load: line 9 of state "
         "file "},
        {"too many position rows (counts)", "o State\n" + seven + "v 2 2 2\n",
         "bad.txt is position row 8, but the sim data has 7 state q."},
        {"too many velocity rows", "o State\n" + seven + "o Velocity\n" + seven + "v 2 2 2\n",
         "Count of loaded qv vertices exceeds"},
        {"too many velocity rows (counts)", "o State\n" + seven + "o Velocity\n" + seven + "v 2 2 2\n",
         ": line 17 of state file " + path("bad.txt") + " is velocity row 8, but the sim data has 7 state q_v."},
        // Finite but beyond the size limits: every later frame would turn non-finite.
        {"huge position", "o State\nv 1 1 1\nv 1 -1e30 1\n" + seven.substr(16),
         "Line 3 of state file " + path("bad.txt") + " holds a position component beyond " +
             fmt::format("{:g}", tolv::kMaxInputMagnitude) + " in size: 'v 1 -1e30 1'"},
        {"position just beyond the limit", "o State\n" + fmt::format("v {:g} 0 0\n", tolv::kMaxInputMagnitude * 1.01f) +
             seven.substr(8), "holds a position component beyond"},
        {"huge velocity", "o State\n" + seven + "o Velocity\nv 0 1e30 0\n" + seven.substr(8),
         "Line 10 of state file " + path("bad.txt") + " holds a velocity component beyond " +
             fmt::format("{:g}", tolv::kMaxStateVelocity) + " in size: 'v 0 1e30 0'"},
        {"velocity just beyond the limit",
         "o State\n" + seven + "o Velocity\n" + fmt::format("v 0 0 -{:g}\n", tolv::kMaxStateVelocity * 1.01f) +
             seven.substr(8),
         "holds a velocity component beyond"},
        {"non-numeric row", "o State\nv 1 2 3\nv 1 x 3\n", "line 3 of state file"},
        {"two numbers", "o State\nv 1 2\n", "Cannot read three numbers"},
        {"number out of range", "o State\nv 1e50 0 0\n", "Cannot read three numbers"},
        {"trailing garbage in a number", "o State\nv 1 2 3abc\n", "Cannot read three numbers"},
        // Missing rows would put their DOFs at the origin.
        {"too few position rows", "o State\nv 1 1 1\no Velocity\n" + seven, "has 1 position rows, but the sim data has 7"},
        {"no position section", "o Velocity\n" + seven, "has 0 position rows"},
        {"too few velocity rows", "o State\n" + seven + "o Velocity\nv 1 1 1\n", "has 1 velocity rows"},
        {"not a number", "o State\nv 1 nan 1\n" + seven.substr(8), "holds a value that is not finite"},
        {"infinite", "o State\n" + seven + "o Velocity\nv inf 0 0\n" + seven.substr(8), "not finite"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tolv::NewtonSolver solver;
        fill_mixed_scene(solver);
        // Replaces the -1 fillers with the vertices that follow from the rows, so the snapshot
        // below is a consistent scene, as it would be in a running simulation.
        tolv::recompute_vertices_from_dofs(solver.host_sim_data.q, solver.host_sim_data.q_v,
                                           solver.host_sim_data.x_local_rest, solver.host_sim_data.vert_to_dof,
                                           solver.host_sim_data.x, solver.host_sim_data.v);
        const HostState before(solver);
        // The text field serves three uses: empty names an absent file, a special kind names a
        // file made on request, and other text becomes the contents of bad.txt. The argument of
        // value_or is evaluated in every non-empty case, so bad.txt is written for special kinds
        // too, but the load then gets the special path.
        const std::string p = c.text.empty() ? path("absent.txt") : special_file(c.text).value_or(file("bad.txt", c.text));
        const std::string err = error_of([&] { solver.load_target_state(p); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Checks rows and vertices alike. Some of the bad rows come after many good ones, so a
        // loader that stored rows while reading would fail here.
        EXPECT_TRUE(HostState(solver) == before);
    }
}

TEST_F(SimFiles, AffineMatricesThatAreFlatMirroredShrunkOrStretchedAreRefused) {
    // The body's translation row is line 5 and its matrix rows are lines 6 to 8.
    struct Case {
        const char *name;
        std::string columns;
        // The word that must follow "the body would be ". Flatness is reported ahead of length: a
        // third column of length 0.0005 is also too short, yet the answer is "flat". In the
        // opposite direction, columns of length 1e-30 have a determinant of 1e-90, which a float
        // cannot hold, and must still be reported as "shrunk". The nearly flat case that is
        // accepted has a third column of length about 0.7, so its flatness alone decides, with a
        // determinant of 0.01.
        const char *refusal;  // null: accepted
    } cases[] = {
        {"zero", "v 0 0 0\nv 0 0 0\nv 0 0 0\n", "flat (not invertible)"},
        {"rank one", "v 1 2 3\nv 2 4 6\nv -1 -2 -3\n", "flat (not invertible)"},
        {"rank one up to rounding", "v 0.03 0.21 0.06\nv 0.09 0.63 0.18\nv 0.07 0.49 0.14\n", "flat (not invertible)"},
        {"rank two", "v 1 0 0\nv 0 1 0\nv 1 1 0\n", "flat (not invertible)"},
        {"flatter than the limit", "v 1 0 0\nv 0 1 0\nv 0 0 0.0005\n", "flat (not invertible)"},
        {"mirrored", "v 0 1 0\nv 1 0 0\nv 0 0 1\n", "mirrored (inverted)"},
        {"mirrored and scaled", "v -2 0 0\nv 0 2 0\nv 0 0 2\n", "mirrored (inverted)"},
        // The flatness ratio is the same at every scale: a uniformly shrunk or grown
        // matrix is refused by its column lengths.
        {"shrunk to a point", "v 1e-6 0 0\nv 0 1e-6 0\nv 0 0 1e-6\n", "shrunk"},
        {"shrunk to nothing", "v 0 1e-30 0\nv -1e-30 0 0\nv 0 0 1e-30\n", "shrunk"},
        {"scaled down", "v 0.01 0 0\nv 0 0.01 0\nv 0 0 0.01\n", "shrunk"},
        {"one column short", "v 1 0 0\nv 0 1 0\nv 0 0 0.49\n", "shrunk"},
        // Below about 1/sqrt(3) the orthogonality term does not bring a column back.
        {"one column below the spring-back length", "v 1 0 0\nv 0 0.57 0\nv 0 0 1\n", "shrunk"},
        {"scaled below the spring-back length", "v 0.55 0 0\nv 0 0.55 0\nv 0 0 0.55\n", "shrunk"},
        {"scaled up", "v 2.01 0 0\nv 0 2.01 0\nv 0 0 2.01\n", "stretched"},
        {"one column long", "v 1 0 0\nv 0 3 0\nv 0 0 1\n", "stretched"},
        {"turned", "v 0 1 0\nv -1 0 0\nv 0 0 1\n", nullptr},
        {"scaled to the longest", "v 2 0 0\nv 0 2 0\nv 0 0 2\n", nullptr},
        {"scaled to the shortest", "v 0.578 0 0\nv 0 0.578 0\nv 0 0 0.578\n", nullptr},
        {"sheared", "v 1 0 0\nv 0.5 1 0\nv 0 0 1\n", nullptr},
        {"sheared nearly flat, within the limit", "v 1 0 0\nv 0 1 0\nv 0.7 0 0.01\n", nullptr},
    };
    // Seven rows, one for each state row. A velocity section with fewer rows would be refused for
    // its count before the matrix could be judged on its own.
    const std::string velocities = "o Velocity\nv 0 0 0\nv 0 0 0\nv 0 0 0\nv 0 0 0\nv 0 0 0\nv 0 0 0\nv 0 0 0\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tolv::NewtonSolver solver;
        fill_mixed_scene(solver);
        const HostState before(solver);
        // The translation row and the cloth rows stay the same in every case, so a refusal can
        // come only from the three column rows.
        const std::string p = file("body.txt", "o State\nv 0 0 0\nv 1 1 1\nv 2 2 2\nv 0 0 0\n" + c.columns + velocities);
        const std::string err = error_of([&] { solver.load_target_state(p); });
        // For accepted matrices the absence of an error is the whole check; the values that a load
        // gives are covered by the round trip test.
        if (!c.refusal) {
            EXPECT_EQ(err, "<no error>");
            continue;
        }
        // The three matrix rows are named by their lines in the file, and bodies are counted from
        // 0.
        EXPECT_NE(err.find("State file " + p + ": lines 6, 7 and 8 give affine body 0 the affine matrix columns"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(std::string("the body would be ") + c.refusal), std::string::npos) << err;
        // The allowed range is part of the message only when a length is at fault. The string_view
        // makes this a comparison of text and not of pointers.
        if (std::string_view(c.refusal) == "shrunk" || std::string_view(c.refusal) == "stretched") {
            EXPECT_NE(err.find(fmt::format("each column length must be from {:g} to {:g}.",
                                           tolv::kMinAffineColumnLength, tolv::kMaxAffineColumnLength)),
                      std::string::npos)
                << err;
        }
        if (std::string_view(c.name) == "one column below the spring-back length") {
            EXPECT_NE(err.find("column 1 (line 7) has length 0.57."), std::string::npos) << err;
        }
        EXPECT_TRUE(HostState(solver) == before);
    }
}

// The shortest column a state may give sits where the orthogonality term's stiffness along a
// column turns positive: with the other two columns unit and orthogonal, the energy along
// column 0 is kappa V (c^2 - 1)^2, its gradient 4 kappa V c (c^2 - 1) (no rest between 0 and 1)
// and its curvature 4 kappa V (3 c^2 - 1), negative below 1/sqrt(3), where a frame's solve
// leaves the column where it is.
TEST(SimFilesColumnBound, OrthogonalityStiffnessAlongAColumnIsPositiveFromTheBoundOn) {
    // s is the common factor 4 kappa V, here 4 * 3 * 0.25 = 3. It scales the expected values and
    // also the tolerances.
    const float kappa = 3.0f, volume = 0.25f, s = 4.0f * kappa * volume;
    // The lengths surround the bound closely: 0.577 is just below 1/sqrt(3) and must still give a
    // negative stiffness, while the bound itself must already give a positive one. Moving the
    // constant to the wrong side of the root fails one of these.
    for (double c : {0.5, 0.55, 0.577, tolv::kMinAffineColumnLength, 0.8, 1.0}) {
        const tolv::AbdOrthoInputs in{{float3(float(c), 0, 0), float3(0, 1, 0), float3(0, 0, 1)}, kappa, volume};
        const auto r = tolv::abd_ortho_gradient_hessian(in);
        // Takes the entry for column 0 along its own x direction, the direction in which the
        // column is shortened. For c = 0.5 the stiffness is 3 * (0.75 - 1) = -0.75 and the
        // gradient 3 * 0.5 * (0.25 - 1) = -1.125.
        const double along = r.hessians[0][0][0], pull = r.gradients[0].x;
        EXPECT_NEAR(along, s * (3 * c * c - 1), 1e-5 * s) << c;
        EXPECT_NEAR(pull, s * c * (c * c - 1), 1e-5 * s) << c;
        // Compares two truth values, so it fails both when the bound is too low and when an
        // accepted length has no positive stiffness.
        EXPECT_EQ(along > 0.0, c >= tolv::kMinAffineColumnLength) << c;
        // At c = 1 the gradient is zero, because the column is at rest there, so the sign is
        // checked for shorter columns only.
        if (c < 1.0) {
            EXPECT_LT(pull, 0.0) << c;  // the energy falls as the column lengthens
        }
    }
}

TEST_F(SimFiles, ResultObjLayoutAndReadBack) {
    tolv::NewtonSolver solver;
    fill_cloth_scene(solver);
    // Neither folder exists yet, so the save has to create both, and the printed message names the
    // deeper one.
    const fs::path out_dir = dir / "new" / "nested";
    const std::string p = (out_dir / "result.obj").string();
    testing::internal::CaptureStdout();
    solver.save_sim_result(p);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Created directory: " + out_dir.string() + "\nOBJ file saved: " + p + "\n");
    // OBJ indices count from 1 over the whole file, so face (4, 6, 5) becomes "f 5 7 6". Vertex 0
    // has z = -0.25 * 0, which is -0, and the sign is kept in the text. The third mesh has an
    // empty face range and gets vertex lines without faces.
    EXPECT_EQ(read_text(p),
              "# Simulated Reulst\n"
              "o mesh_0\nv 0 1 -0\nv 0.1 2 -0.25\nv 0.2 3 -0.5\nf 1 2 3\n"
              "o mesh_1\nv 0.3 4 -0.75\nv 0.4 5 -1\nv 0.5 6 -1.25\nv 0.6 7 -1.5\nf 4 5 6\nf 5 7 6\n"
              "o mesh_2\nv 0.7 8 -1.75\nv 0.8 9 -2\n");

    // Read back as positions (a scene without affine bodies): the written text is
    // what the floats print as, so the file rewrites identically.
    auto &sim = solver.host_sim_data;
    // Velocities are kept aside because an OBJ file holds none, and the load must leave the
    // existing ones alone.
    const std::vector<float3> v_before = sim.v, q_v_before = sim.q_v;
    const std::vector<float3> x_before = sim.x;
    // Sets positions and rows to a value that is not in the file, so both must really be filled by
    // the load.
    sim.x.assign(9, float3(5.f));
    sim.q.assign(9, float3(5.f));
    solver.load_target_state_from_obj(p);
    for (size_t i = 0; i < 9; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(sim.x[i][c], x_before[i][c]);
    // With one row per vertex, the loader has to set rows and vertices to the same values. If it
    // set the vertices alone, the two would disagree.
    EXPECT_TRUE(same_bits(sim.q, sim.x));
    EXPECT_TRUE(same_bits(sim.v, v_before));
    EXPECT_TRUE(same_bits(sim.q_v, q_v_before));
    const std::string first = read_text(p);
    testing::internal::CaptureStdout();
    solver.save_sim_result(p);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(p), first);

    // A solver that has not been set up writes the header only.
    tolv::NewtonSolver empty;
    // The save prints a message on success; it is captured here to keep it out of the test output.
    testing::internal::CaptureStdout();
    empty.save_sim_result(path("empty.obj"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_text(path("empty.obj")), "# Simulated Reulst\n");
}

TEST_F(SimFiles, PositionsFromObjFiles) {
    // Three lines count as vertices: the plain one, the one indented by a tab with a fourth
    // number, and the one with three more numbers after the position. The lines that start with
    // vt, vn and vp also begin with a v but must not be taken for positions.
    const std::string good = file("good.obj",
                                  "# comment\nmtllib x.mtl\no a\nv 1 2 3\nvt 0.5 0.5\nvn 0 0 1\n\tv 4 5 6 1\n"
                                  "v 7 8 9 0.1 0.2 0.3\nf 1/1/1 2/1/1 3/1/1\nvp 1 2 3\n");
    {
        SCOPED_TRACE("vertex lines only");
        tolv::NewtonSolver solver;
        auto &sim = solver.host_sim_data;
        sim.num_verts = sim.num_dofs = 3;
        // The arrays must have their sizes before the load, because the vertex count of the file
        // is compared with the scene and not used to resize it.
        sim.x = sim.q = sim.v = sim.q_v = std::vector<float3>(3, float3(0.f));
        solver.load_target_state_from_obj(good);
        EXPECT_TRUE(same_bits(sim.x, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
        EXPECT_TRUE(same_bits(sim.q, sim.x));
    }
    struct Case {
        const char *name;
        // Three vertices with four rows stand for a scene with an affine body: its rows cannot be
        // derived from vertex positions, so the load refuses it even though the file's vertex
        // count is right.
        uint32_t num_verts, num_dof;
        std::string file_path;
        std::string message;
    } cases[] = {
        {"vertex count differs", 4, 4, good, "Loaded vertex count 3 does not match the number of vertices 4"},
        {"affine bodies", 3, 4, good, "Size of position buffer and q buffer do not match"},
        {"missing file", 3, 3, path("absent.obj"), "Unable to open OBJ file: "},
        {"device", 3, 3, "/dev/zero", "Cannot read /dev/zero: it is a character device, not a regular file"},
        {"fifo", 3, 3, *special_file("fifo"), ": it is a FIFO, not a regular file"},
        {"non-numeric vertex", 3, 3, file("bad.obj", "v 1 2 3\nv 1 2 3\nv 1 nan? 3\n"), "vertex line 3"},
        {"non-finite vertex", 3, 3, file("nan.obj", "v 1 2 3\nv nan 2 3\nv 1 2 3\n"),
         "Vertex line 2 of " + path("nan.obj") + " holds a value that is not finite or beyond"},
        {"huge vertex", 3, 3, file("huge.obj", "o a\nv 1 2 3\nv 1 2 3\nv 1 2 1e30\n"),
         "Vertex line 4 of " + path("huge.obj") + " holds a value that is not finite or beyond " +
             fmt::format("{:g}", tolv::kMaxInputMagnitude) + " in size: 'v 1 2 1e30'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tolv::NewtonSolver solver;
        auto &sim = solver.host_sim_data;
        sim.num_verts = c.num_verts;
        sim.num_dofs = c.num_dof;
        // Vertices are filled with 3 and rows with 4, so a load that copied one into the other
        // before failing would change the snapshot.
        sim.x = sim.v = std::vector<float3>(c.num_verts, float3(3.f));
        sim.q = sim.q_v = std::vector<float3>(c.num_dof, float3(4.f));
        const HostState before(solver);
        const std::string err = error_of([&] { solver.load_target_state_from_obj(c.file_path); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(HostState(solver) == before);
    }
}

TEST_F(SimFiles, SaveMeshesAsObj) {
    const std::vector<std::vector<std::array<float, 3>>> verts{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                                              {{0, 0, 1}, {1, 0, 1}, {0.5f, 1.5f, 1e-7f}}};
    // Here the indices count from the start of each mesh, unlike in the solver's own mesh data.
    // The writer adds the vertices of the earlier meshes and 1, so (0, 2, 1) in the second mesh
    // becomes "f 4 6 5".
    const std::vector<std::vector<std::array<uint32_t, 3>>> faces{{{0, 1, 2}}, {{0, 2, 1}}};
    const std::string p = (dir / "sub" / "meshes.obj").string();
    EXPECT_TRUE(tolv::save_meshes_as_obj(verts, faces, p));
    EXPECT_EQ(read_text(p),
              "# Simulated by NuvraComputeSolver\n"
              "o mesh_0\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
              "o mesh_1\nv 0 0 1\nv 1 0 1\nv 0.5 1.5 1e-07\nf 4 6 5\n");

    struct Case {
        const char *name;
        // In the second case each mesh has three vertices, so the valid indices are 0 to 2 and 3
        // is the first one outside. Without the check it would name a vertex of no mesh in the
        // file.
        std::vector<std::vector<std::array<uint32_t, 3>>> faces;
        std::string message;
    } cases[] = {
        {"fewer face lists", {{{0, 1, 2}}}, "2 vertex lists but 1 face lists"},
        {"index outside its mesh", {{{0, 1, 2}}, {{0, 3, 1}}}, "face 0 of mesh 1 refers to vertex 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string q = (dir / "never" / "m.obj").string();
        const std::string err = error_of([&] { tolv::save_meshes_as_obj(verts, c.faces, q); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The input is checked ahead of folder creation, so a refused call leaves no trace on
        // disk.
        EXPECT_FALSE(fs::exists(dir / "never"));
    }
}

// Under a file size limit of a few bytes every write past it fails (EFBIG; SIGXFSZ ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Must come before the limit is lowered: the default action of SIGXFSZ ends the process,
        // and the write would then never return its error.
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        // Lowers the soft limit only. The hard limit stays as it was, since an ordinary process
        // could not raise it again and the destructor could not restore the old state.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // The handler goes back after the limit has been lifted, so no write meets the limit while
        // the default action is in force.
        std::signal(SIGXFSZ, old_handler);
    }

private:
    // The limits and the handler from before construction. They belong to the whole process, so
    // objects of this class must end in the reverse order in which they began.
    rlimit saved{};
    void (*old_handler)(int) = nullptr;
};

TEST_F(SimFiles, WriteFailuresAreErrors) {
    const std::string plain_file = file("plain", "x");
    const std::string under_file = plain_file + "/out.txt";  // the parent is a regular file
    // A write that fails part-way keeps the file it would have replaced.
    const std::string full_file = file("full.txt", "previous contents\n");
    struct Target {
        const char *name;
        std::string path, message;
        // Whether the target is written under the limit. The other target fails at the open
        // instead, without help from a limit.
        bool size_limited;
    } targets[] = {
        {"file size limit", full_file, "Failed to write file: " + full_file, true},
        {"unopenable", under_file, "Unable to open file: " + under_file, false},
    };
    for (const Target &t : targets) {
        SCOPED_TRACE(t.name);
        tolv::NewtonSolver solver;
        fill_cloth_scene(solver);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string e1, e2, e3;
        {
            // The optional lets the limit apply to some targets only, and the block ends it before
            // the captured output is collected and the checks run.
            std::optional<FileSizeLimit> limit;
            // Eight bytes are exactly the length of "o State\n", so a state file could get its
            // first line out and then fail, which is the part-way failure wanted here.
            if (t.size_limited) limit.emplace(8);
            e1 = error_of([&] { solver.save_sim_result(t.path); });
            e2 = error_of([&] { solver.save_current_state(t.path); });
            // One mesh with a single vertex and an empty face list. The list counts match, so the
            // call passes the input checks and gets as far as writing.
            e3 = error_of([&] { tolv::save_meshes_as_obj({{{0, 0, 0}}}, {{}}, t.path); });
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // Discarded: the target below a regular file makes folder creation fail, which is reported
        // on stderr as well as through the later error.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(e1, t.message);
        EXPECT_EQ(e2, t.message);
        EXPECT_EQ(e3, t.message);
        // The success message must not be printed when the write failed.
        EXPECT_EQ(out.find("OBJ file saved"), std::string::npos) << out;
    }
    EXPECT_EQ(read_text(full_file), "previous contents\n");
    // Counts the entries of the scratch folder, so a temporary file left beside the target would
    // be noticed whatever its name.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u) << "a partial file was left behind";  // "plain" and "full.txt"
}

// Saving over an existing file replaces it whole, through a link to it too, and keeps its
// permissions.
TEST_F(SimFiles, SavingReplacesTheFileALinkNames) {
    tolv::NewtonSolver solver;
    fill_cloth_scene(solver);
    // Much longer than the new state, whose text has no x in it. Overwriting in place without
    // shortening the file would leave x's at the end.
    const std::string target = file("state.txt", std::string(100000, 'x'));
    // Mode 0640 differs from the 0600 or 0644 that a newly created file commonly gets, so
    // permissions that were not carried over would show.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::string link = path("state_link.txt");
    fs::create_symlink(target, link);
    testing::internal::CaptureStdout();
    solver.save_current_state(link);
    testing::internal::GetCapturedStdout();
    // Replacing the path itself by renaming would turn the link into a regular file and leave the
    // old target with its old contents.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(target).rfind("o State\n", 0), 0u);
    EXPECT_EQ(read_text(target).find('x'), std::string::npos);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A link whose file does not exist yet (relative, through a second link too) gets that
// file written; the links stay links. A link into a missing folder, or a loop of links,
// writes nothing and replaces no link.
TEST_F(SimFiles, SavingThroughADanglingLinkWritesTheFileItNames) {
    tolv::NewtonSolver solver;
    fill_cloth_scene(solver);
    fs::create_directories(path("sub"));
    const std::string inner = path("sub/inner_link.txt"), outer = path("outer_link.txt");
    fs::create_symlink("state.txt", inner);  // relative to the folder of the link: sub/state.txt
    // Saving through this link takes two steps: it leads to sub/inner_link.txt, whose own target
    // is read relative to sub, so the file to write is sub/state.txt.
    fs::create_symlink("sub/inner_link.txt", outer);
    const std::string missing = path("missing_link.txt"), loop_a = path("loop_a.txt"), loop_b = path("loop_b.txt");
    fs::create_symlink("no_such_folder/state.txt", missing);
    // Each of the two links names the other, so following them never reaches a file. The save must
    // give up with an error instead of going round forever.
    fs::create_symlink("loop_b.txt", loop_a);
    fs::create_symlink("loop_a.txt", loop_b);
    testing::internal::CaptureStdout();
    solver.save_current_state(outer);
    for (const std::string &link : {missing, loop_a})
        EXPECT_EQ(error_of([&] { solver.save_current_state(link); }), "Unable to open file: " + link);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_symlink(outer) && fs::is_symlink(inner) && fs::is_symlink(missing) && fs::is_symlink(loop_a) &&
                fs::is_symlink(loop_b));
    // Also shows that the inner link was read relative to its own folder; otherwise the file would
    // be state.txt in the scratch folder.
    EXPECT_EQ(read_text(path("sub/state.txt")).rfind("o State\n", 0), 0u);
    // The folder named by the link's target must not be created, although the folders of a plain
    // path are.
    EXPECT_FALSE(fs::exists(path("no_such_folder")));
}

// Opening a FIFO for writing blocks until a reader comes: every writer must refuse an
// existing path that is not a regular file before opening it. alarm() ends the test
// process instead of letting a blocked open hang the run.
TEST_F(SimFiles, WriteTargetsThatAreNotRegularFilesAreRefused) {
    const std::string fifo = *special_file("fifo");
    // Reaches the FIFO through a link, so a check that looks at the link itself and not at what it
    // names would miss it.
    const std::string link = path("link_to_fifo");
    fs::create_symlink(fifo, link);
    const std::string folder = *special_file("folder");
    const std::string socket_path = path("sock");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the strcpy below also writes a terminating zero into the fixed array.
    // A long temporary folder name stops the test here.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding is what creates the socket's entry in the file system; socket() alone makes no file.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    struct Target {
        const char *name;
        std::string path, kind;
    } targets[] = {
        {"fifo", fifo, "a FIFO"},
        {"link to a fifo", link, "a FIFO"},
        {"folder", folder, "a folder"},
        {"character device", "/dev/null", "a character device"},
        {"socket", socket_path, "a socket"},
    };
    ::alarm(60);
    for (const Target &t : targets) {
        SCOPED_TRACE(t.name);
        tolv::NewtonSolver solver;
        fill_cloth_scene(solver);
        testing::internal::CaptureStdout();
        // The message names the path as it was given, so for the link it is the link's path
        // together with the kind of the file behind it.
        const std::string expected = "Cannot write " + t.path + ": it is " + t.kind + ", not a regular file";
        EXPECT_EQ(error_of([&] { solver.save_sim_result(t.path); }), expected);
        EXPECT_EQ(error_of([&] { solver.save_current_state(t.path); }), expected);
        EXPECT_EQ(error_of([&] { tolv::save_meshes_as_obj({{{0, 0, 0}}}, {{}}, t.path); }), expected);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("saved"), std::string::npos) << out;
    }
    ::alarm(0);
    ::close(sock);
    // The targets must still be what they were, and the empty folder shows that no temporary file
    // was put inside it.
    EXPECT_TRUE(fs::is_fifo(fifo) && fs::is_symlink(link) && fs::is_directory(folder) && fs::is_empty(folder));
}

// The system would cut a path at a NUL byte and read or write another file: refused by
// every reader and writer, and the cut name is neither created nor read.
TEST_F(SimFiles, PathsWithANulByteAreRefused) {
    tolv::NewtonSolver solver;
    fill_cloth_scene(solver);
    const std::string cut = path("a.state");
    // The NUL is added as a string of length 1. Inside a literal that is converted to std::string
    // it would end the text, and the path would lose ".bak".
    const std::string nul_path = cut + std::string(1, '\0') + ".bak";
    // The message shows the byte as the two characters \0, and its position counts from 0, so it
    // equals the length of the part before it.
    const std::string expected =
        "Path '" + cut + "\\0.bak' holds a NUL byte at position " + std::to_string(cut.size()) +
        ": the system would cut the path there";
    testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { solver.save_current_state(nul_path); }), expected);
    EXPECT_EQ(error_of([&] { solver.save_sim_result(nul_path); }), expected);
    EXPECT_EQ(error_of([&] { tolv::save_meshes_as_obj({{{0, 0, 0}}}, {{}}, nul_path); }), expected);
    EXPECT_FALSE(fs::exists(cut));
    // A readable file under the cut name: the readers must not take it.
    solver.save_current_state(cut);
    testing::internal::GetCapturedStdout();
    // The readers must fail before they touch the scene, although the file under the cut name
    // holds a valid state for it.
    const HostState before(solver);
    EXPECT_EQ(error_of([&] { solver.load_target_state(nul_path); }), expected);
    EXPECT_EQ(error_of([&] { solver.load_target_state_from_obj(nul_path); }), expected);
    // The error must be the one about the NUL byte and not the open-failure text passed here, so
    // the path is checked before an open is tried.
    EXPECT_EQ(error_of([&] { tolv::read_input_file(nul_path, 1 << 20, "Unable to open {}"); }), expected);
    EXPECT_TRUE(HostState(solver) == before);
}

TEST_F(SimFiles, EnsureDirectory) {
    testing::internal::CaptureStdout();
    tolv::ensure_directory("file_in_working_dir.txt");  // no folder part: nothing to do
    tolv::ensure_directory(path("a/b/c/x.txt"));
    tolv::ensure_directory(path("a/b/c/y.txt"));  // exists now: silent
    const std::string out = testing::internal::GetCapturedStdout();
    // One line for three calls: the first and the third print nothing, and the second reports the
    // deepest folder once, not every level it creates.
    EXPECT_EQ(out, "Created directory: " + path("a/b/c") + "\n");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));

    // A folder that cannot be created is reported and left to the caller's open.
    const std::string plain_file = file("plain", "x");
    // The parent is a regular file, so no folder can be made below it. The failure must be
    // reported on stderr and not thrown, which leaves the caller's own open to raise the error.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(tolv::ensure_directory(plain_file + "/sub/x.txt"));
    const std::string err = testing::internal::GetCapturedStderr();
    // Checks only the start of the message, since the rest may hold text that depends on the
    // system.
    EXPECT_EQ(err.rfind("Error creating directory: ", 0), 0u) << err;
}
