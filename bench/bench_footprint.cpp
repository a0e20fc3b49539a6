// Memory breakdown of the frame step, in bytes per vertex, by array group and by array:
// a pinned cloth of n x n vertices (default 128 and 256) and the 128 x 128 cloth beside
// 100 rigid cubes (affine bodies). Counted from the records after setup and again after
// three device-path frames (the contact buffers grow while frames run), beside the
// resident pages of each array and the process's resident set and peak (VmRSS, VmHWM).
// Each scene runs in a process of its own (the program runs itself once per scene), so
// the growth and the peak of one scene owe nothing to the scenes before it.
//
// Usage: bench_footprint [--top=K] [n ...]   (a size written as n+c adds c cubes, e.g. 128+100;
// --top=K lists the K largest arrays, 16 by default, 0 for all)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Resident bytes of the pages that [data, data + bytes) touches (a page shared with a
// neighbouring array counts for both).
uint64_t resident_bytes(const void *data, uint64_t bytes) {
    if (!data || bytes == 0) return 0;
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = uintptr_t(data) & ~(page - 1);
    const uintptr_t end = (uintptr_t(data) + bytes + page - 1) & ~(page - 1);
    std::vector<unsigned char> in_core((end - first) / page);
    if (mincore(reinterpret_cast<void *>(first), end - first, in_core.data()) != 0) return 0;
    uint64_t pages = 0;
    for (unsigned char c : in_core) pages += c & 1u;
    return pages * page;
}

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

    uint64_t resident = 0;
    for (const FootprintEntry &e : fp.entries) resident += resident_bytes(e.data, e.contiguous_bytes);
    std::printf("Resident pages of the counted arrays (nested lists: outer array only): %.0f B/vertex.\n",
                per_vertex(resident, nv));

    std::vector<FootprintEntry> top = fp.entries;
    std::sort(top.begin(), top.end(), [](const FootprintEntry &a, const FootprintEntry &b) { return a.bytes > b.bytes; });
    std::printf("\nLargest arrays (resident: the pages of the array's own storage that are in memory):\n\n"
                "| Record | Group | Member | B/vertex | resident B/vertex |\n|---|---|---|---|---|\n");
    for (size_t i = 0; i < top.size() && (kTopArrays == 0 || i < kTopArrays); ++i) {
        const FootprintEntry &e = top[i];
        if (e.bytes == 0) break;
        std::printf("| %s | %s | %s%s%s | %.1f | %.1f |\n", e.record.c_str(), footprint_group_name(e.group),
                    e.element_group.c_str(), e.element_group.empty() ? "" : ".", e.member.c_str(),
                    per_vertex(e.bytes, nv), per_vertex(resident_bytes(e.data, e.contiguous_bytes), nv));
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
    std::printf("\nResident set over the process's before setup: %.0f B/vertex after setup (setup peak %.0f), "
                "%.0f after 3 frames (peak %.0f); %.1f MiB in all, peak %.1f MiB.\n",
                per_vertex(rss1 - rss0, nv), per_vertex(hwm1 - rss0, nv), per_vertex(rss2 - rss0, nv),
                per_vertex(hwm2 - rss0, nv), double(rss2) / 1048576.0, double(hwm2) / 1048576.0);
    std::fflush(stdout);
}

// Runs this program again for one scene and waits for it; false when it failed.
bool run_in_own_process(const std::string &scene) {
    std::fflush(stdout);
    const std::string top = "--top=" + std::to_string(kTopArrays);
    const std::string one = "--scene=" + scene;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execl("/proc/self/exe", "bench_footprint", top.c_str(), one.c_str(), static_cast<char *>(nullptr));
        std::perror("bench_footprint: exec");
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool parse_scene(const std::string &a, uint &n, uint &c) {
    const size_t plus = a.find('+');
    n = uint(std::atoi(a.substr(0, plus).c_str()));
    c = plus == std::string::npos ? 0u : uint(std::atoi(a.substr(plus + 1).c_str()));
    if (n >= 2) return true;
    std::fprintf(stderr, "bench_footprint: size %s is not at least 2\n", a.c_str());
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::warn);
    std::vector<std::string> scenes;
    std::string own_scene;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        uint n = 0, c = 0;
        if (a.rfind("--top=", 0) == 0) {
            kTopArrays = size_t(std::atoi(a.c_str() + 6));
        } else if (a.rfind("--scene=", 0) == 0) {  // one scene in this process
            own_scene = a.substr(8);
        } else {
            if (!parse_scene(a, n, c)) return 2;
            scenes.push_back(a);
        }
    }
    if (!own_scene.empty()) {
        uint n = 0, c = 0;
        if (!parse_scene(own_scene, n, c)) return 2;
        run(n, c);
        return 0;
    }
    if (scenes.empty()) scenes = {"128", "256", "128+100"};
    int failed = 0;
    for (const std::string &scene : scenes)
        if (!run_in_own_process(scene)) {
            std::fprintf(stderr, "bench_footprint: scene %s failed\n", scene.c_str());
            failed = 1;
        }
    return failed;
}
