#include "Application/tet_mesh_readers.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Application/sim_files.h"
#include "nuvra/log.h"

namespace tolv {

namespace {

// The readers report on the standard error stream; the same text then goes to
// the error log and into the exception, so Python callers see it too.
[[noreturn]] void fail(const std::string &message, bool line_end = true) {
    std::cerr << message;
    if (line_end) std::cerr << '\n';
    std::cerr.flush();
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// Every index of every tetrahedron must name a vertex of the same file (indices
// are zero-based into the file's own vertices).
void check_tet_indices(const std::vector<std::array<int64_t, 4>> &tets, size_t num_positions,
                       std::string_view what, std::string_view path) {
    for (size_t t = 0; t < tets.size(); ++t)
        for (int64_t index : tets[t])
            if (index < 0 || uint64_t(index) >= num_positions)
                fail(fmt::format("{} {} refers to vertex {}, but the mesh has {} vertices, in file {}", what, t,
                                 index, num_positions, path));
}

void commit(std::vector<std::array<float, 3>> &positions, std::vector<std::array<uint32_t, 4>> &tets,
            const std::vector<std::array<float, 3>> &new_positions,
            const std::vector<std::array<int64_t, 4>> &new_tets) {
    positions.reserve(positions.size() + new_positions.size());
    tets.reserve(tets.size() + new_tets.size());
    positions.insert(positions.end(), new_positions.begin(), new_positions.end());
    for (const auto &t : new_tets) tets.push_back({uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[2]), uint32_t(t[3])});
}

// The whole file as a stream: only regular files up to the mesh size limit are read
// (a device never ends, a FIFO blocks the open).
std::istringstream open_mesh_file(const std::string &path, std::string_view open_failure_message) {
    std::string text;
    try {
        text = read_input_file(path, kMaxMeshFileBytes, open_failure_message);
    } catch (const std::runtime_error &e) {
        fail(e.what());
    }
    std::istringstream in(std::move(text));
    in.imbue(std::locale::classic());
    return in;
}

// Counts in a file header only guide the reservation; a corrupt count must not
// make the reader ask for an absurd amount of memory up front.
constexpr uint64_t kMaxReserve = uint64_t(1) << 20;

}  // namespace

bool load_tet_text_mesh(const std::string &path, std::vector<std::array<float, 3>> &positions,
                        std::vector<std::array<uint32_t, 4>> &tets) {
    std::istringstream in = open_mesh_file(path, "Error opening file {}");

    std::vector<std::array<float, 3>> new_positions;
    std::vector<std::array<int64_t, 4>> new_tets;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ls.imbue(std::locale::classic());
        std::string word;
        if (!(ls >> word)) continue;
        if (word == "Vertex") {
            int id = 0;
            float x = 0, y = 0, z = 0;
            if (!(ls >> id >> x >> y >> z)) fail("Error reading vertex data from file " + path);
            new_positions.push_back({x, y, z});
        } else if (word == "Tet") {
            int id = 0, a = 0, b = 0, c = 0, d = 0;
            if (!(ls >> id >> a >> b >> c >> d)) fail("Error reading tetrahedron data from file " + path);
            new_tets.push_back({a, b, c, d});
        }
    }
    check_tet_indices(new_tets, new_positions.size(), "Tetrahedron", path);
    commit(positions, tets, new_positions, new_tets);
    return true;
}

bool load_vtk_tet_mesh(std::string_view path_view, std::vector<std::array<float, 3>> &positions,
                       std::vector<std::array<uint32_t, 4>> &tets) {
    const std::string path(path_view);
    std::istringstream in = open_mesh_file(path, "Error opening file: {}");

    std::vector<std::array<float, 3>> new_positions;
    std::vector<std::array<int64_t, 4>> new_tets;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ls.imbue(std::locale::classic());
        std::string word;
        ls >> word;
        if (word == "POINTS") {
            uint64_t n = 0;
            std::string type;
            if (!(ls >> n >> type)) fail("Error reading vertex coordinates from file " + path);
            new_positions.reserve(new_positions.size() + std::min(n, kMaxReserve));
            for (uint64_t i = 0; i < n; ++i) {
                float x = 0, y = 0, z = 0;
                if (!(in >> x >> y >> z)) fail("Error reading vertex coordinates from file " + path);
                new_positions.push_back({x, y, z});
            }
        } else if (word == "CELLS") {
            uint64_t m = 0, total = 0;
            if (!(ls >> m >> total)) fail("Error reading cell data from file " + path);
            new_tets.reserve(new_tets.size() + std::min(m, kMaxReserve));
            for (uint64_t j = 0; j < m; ++j) {
                int count = 0, a = 0, b = 0, c = 0, d = 0;
                if (!(in >> count >> a >> b >> c >> d)) fail("Error reading cell data from file " + path);
                if (count != 4) fail("Invalid number of points in cell " + std::to_string(j));
                new_tets.push_back({a, b, c, d});
            }
        } else if (word == "CELL_TYPES") {
            break;
        }
    }
    if (new_positions.empty() || new_tets.empty()) fail("Input Tetrahedral Mesh is Empty!!!", false);
    check_tet_indices(new_tets, new_positions.size(), "Cell", path);
    commit(positions, tets, new_positions, new_tets);
    return true;
}

}  // namespace tolv
