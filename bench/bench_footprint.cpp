// Memory breakdown of the frame step, in bytes per vertex, by array group and record:
// a pinned cloth of n x n vertices (default 128 and 256) and the 128 x 128 cloth beside
// 100 rigid cubes (affine bodies). Counted from the records after setup and again after
// three device-path frames (the contact buffers grow while frames run); the process's
// resident set and the device's live buffer bytes are shown beside the counts.
//
// Usage: bench_footprint [--top=K] [n ...]   (a size written as n+c adds c cubes, e.g. 128+100;
// --top=K lists the K largest arrays, 16 by default)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "Solver/SimulationSolver/solver_footprint.h"
#include "tests/cpp/pinned_cloth_scene.h"

using namespace tolv;

namespace {

// Resident and peak resident set of this process, in bytes.
void resident_set(uint64_t &rss, uint64_t &hwm) {
    rss = hwm = 0;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) rss = kb * 1024;
            if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) hwm = kb * 1024;
        }
        std::fclose(f);
    }
}

size_t kTopArrays = 16;

double per_vertex(uint64_t bytes, uint verts) { return verts ? double(bytes) / double(verts) : 0.0; }

void report(const char *title, const SolverFootprint &fp) {
    const uint nv = fp.num_verts;
    std::printf("\n### %s (%u vertices)\n\n", title, nv);
    std::printf("| Group | Host memory B/vertex | Device buffers B/vertex | Total B/vertex |\n|---|---|---|---|\n");
    for (uint g = 0; g < uint(FootprintGroup::Count); ++g) {
        uint64_t host = 0, device = 0;
        for (const FootprintEntry &e : fp.entries) {
            if (e.group != FootprintGroup(g)) continue;
            (e.device ? device : host) += e.bytes;
        }
        if (host + device == 0) continue;
        std::printf("| %s | %.0f | %.0f | %.0f |\n", footprint_group_name(FootprintGroup(g)), per_vertex(host, nv),
                    per_vertex(device, nv), per_vertex(host + device, nv));
    }
    uint64_t device_counted = 0;
    for (const FootprintEntry &e : fp.entries)
        if (e.device) device_counted += e.bytes;
    std::printf("| **all** | | | **%.0f** |\n| all but contact buffers | | | **%.0f** |\n",
                per_vertex(fp.total(), nv), per_vertex(fp.total_without_contact(), nv));
    std::printf("\nDevice buffers counted in the records: %.0f B/vertex; live on the device: %.0f B/vertex.\n",
                per_vertex(device_counted, nv), per_vertex(fp.device_live_bytes, nv));

    std::vector<FootprintEntry> top = fp.entries;
    std::sort(top.begin(), top.end(), [](const FootprintEntry &a, const FootprintEntry &b) { return a.bytes > b.bytes; });
    std::printf("\nLargest arrays:\n\n| Record | Member | B/vertex |\n|---|---|---|\n");
    for (size_t i = 0; i < top.size() && i < kTopArrays; ++i) {
        const FootprintEntry &e = top[i];
        if (e.bytes == 0) break;
        std::printf("| %s | %s%s%s | %.1f |\n", e.record.c_str(), e.element_group.c_str(),
                    e.element_group.empty() ? "" : ".", e.member.c_str(), per_vertex(e.bytes, nv));
    }
}

void run(uint n, uint cubes) {
    uint64_t rss0, hwm0, rss1, hwm1, rss2, hwm2;
    resident_set(rss0, hwm0);
    std::unique_ptr<NewtonSolver> solver = testing::make_pinned_cloth_solver(n, cubes);
    resident_set(rss1, hwm1);
    char title[128];
    std::snprintf(title, sizeof title, "%ux%u cloth%s%s, after setup", n, n, cubes ? " + cubes: " : "",
                  cubes ? std::to_string(cubes).c_str() : "");
    const SolverFootprint setup = solver_footprint(*solver);
    report(title, setup);
    for (int f = 0; f < 3; ++f) solver->physics_step_GPU();
    resident_set(rss2, hwm2);
    std::snprintf(title, sizeof title, "%ux%u cloth%s%s, after 3 frames", n, n, cubes ? " + cubes: " : "",
                  cubes ? std::to_string(cubes).c_str() : "");
    const SolverFootprint frames = solver_footprint(*solver);
    report(title, frames);
    const uint nv = frames.num_verts;
    std::printf("\nResident set: %.0f B/vertex growth over setup, %.0f after 3 frames (peak %.0f), %.1f MiB in all.\n",
                per_vertex(rss1 - rss0, nv), per_vertex(rss2 - rss0, nv), per_vertex(hwm2 - rss0, nv),
                double(rss2) / 1048576.0);
}

}  // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::warn);
    std::vector<std::pair<uint, uint>> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--top=", 0) == 0) {
            kTopArrays = size_t(std::atoi(a.c_str() + 6));
            continue;
        }
        const size_t plus = a.find('+');
        const uint n = uint(std::atoi(a.substr(0, plus).c_str()));
        const uint c = plus == std::string::npos ? 0u : uint(std::atoi(a.substr(plus + 1).c_str()));
        if (n < 2) {
            std::fprintf(stderr, "bench_footprint: size %s is not at least 2\n", a.c_str());
            return 2;
        }
        sizes.emplace_back(n, c);
    }
    if (sizes.empty()) sizes = {{128, 0}, {256, 0}, {128, 100}};
    for (auto [n, c] : sizes) run(n, c);
    return 0;
}
