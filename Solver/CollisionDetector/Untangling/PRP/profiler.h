#pragma once
// Hierarchical wall-clock profiler of the PRP untangling stage.
//
// A PrpProfileScope measures the time from its construction to its destruction. Scopes
// nest per thread: a scope opened while another is open on the same thread records under
// the '/'-joined path of all open scopes. A task run on a worker thread adopts the scopes
// of the thread that started it (PrpProfileParent, PrpProfileAdoptParent). One process-wide registry (one mutex) sums the
// milliseconds and counts the closures per path. The drivers reset the registry when they
// start and export it, sorted by time, as a JSON file when they end. Where stages follow
// one another in one block, hold the scope in a std::optional and emplace the next one
// after resetting the current one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolv {

struct PrpProfileStat {
    double total_ms = 0.0;
    uint64_t count = 0;
};

// One row of the export.
struct PrpProfileEntry {
    std::string path;
    uint32_t depth = 0;     // number of '/' in path
    std::string parent;     // path up to its last '/', empty without one
    double total_ms = 0.0;
    uint64_t count = 0;
    double avg_ms = 0.0;        // total_ms / count, 0 for count 0
    double ratio_to_root = 0.0; // total_ms / largest total_ms, 0 when that is <= 1e-12
};

class PrpProfileScope {
public:
    explicit PrpProfileScope(std::string_view name);
    ~PrpProfileScope();
    PrpProfileScope(const PrpProfileScope &) = delete;
    PrpProfileScope &operator=(const PrpProfileScope &) = delete;
    PrpProfileScope(PrpProfileScope &&) = delete;
    PrpProfileScope &operator=(PrpProfileScope &&) = delete;

    // The full path this scope records under.
    const std::string &path() const { return path_; }

private:
    bool active_ = false;
    std::string path_;
    int64_t start_ns_ = 0;
};

// The scopes open on one thread, captured so that tasks that thread hands to worker
// threads record under the same parent path as if they ran on it.
class PrpProfileParent {
public:
    // The scopes open on the calling thread now.
    PrpProfileParent();
    const std::vector<std::string> &stack() const { return stack_; }

private:
    std::vector<std::string> stack_;
};

// While alive, scopes opened on the current thread nest under the captured parent; the
// thread's own open scopes come back at its end. Hold one at the top of each task body
// run by a parallel loop.
class PrpProfileAdoptParent {
public:
    explicit PrpProfileAdoptParent(const PrpProfileParent &parent);
    ~PrpProfileAdoptParent();
    PrpProfileAdoptParent(const PrpProfileAdoptParent &) = delete;
    PrpProfileAdoptParent &operator=(const PrpProfileAdoptParent &) = delete;

private:
    std::vector<std::string> saved_;
};

// Which driver writes the profile; selects the fixed file name.
enum class PrpProfileDriver { CPU, GPU };

// The output folder of the profile files, relative to the working directory.
inline constexpr std::string_view kPrpProfileFolder = "ResearchLog/Tmp/";

// "ResearchLog/Tmp/prp_profile_latest_cpu.json" or "..._gpu.json". The path is fixed:
// nothing from outside the program takes part in it.
std::string prp_profile_json_path(PrpProfileDriver driver);

// Removes every registry entry (thread-local scope stacks are left alone).
void reset_prp_profile();

// Adds one closed scope of ms milliseconds to the registry entry of path (what a scope
// does when it ends).
void add_prp_profile_sample(std::string_view path, double ms);

// The registry as export rows, in no particular order (ratio_to_root is filled in).
std::vector<PrpProfileEntry> snapshot_prp_profile();

// The JSON document of the rows, sorted by total_ms, largest first. Non-finite numbers
// are written as 0: the document is always valid JSON.
std::string format_prp_profile_json(std::vector<PrpProfileEntry> rows);

// Writes the registry to file_path, creating missing parent folders. Failures are logged
// as warnings; never throws.
void export_prp_profile_json(std::string_view file_path) noexcept;

// Backslash, double quote, newline, carriage return and tab escaped; every other byte as is.
std::string escape_json_string(std::string_view text);

// The non-empty pieces between '/' characters, in order ("a//b/" gives "a", "b").
std::vector<std::string> split_profile_path(std::string_view text);

// Every run of '.' and '/' becomes one '/'; a leading run and trailing '/' are dropped
// (".a..b/.c/" gives "a/b/c").
std::string normalize_profile_name(std::string_view name);

}  // namespace tolv
