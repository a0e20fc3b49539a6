/*
 * Accumulates wall-clock times under slash-separated paths and writes them out as ranked JSON. An
 * opening scope makes its name relative to the innermost open one and pushes it on a per-thread
 * stack; closing adds the elapsed milliseconds to a mutex-guarded map shared by all threads.
 * Scopes on a thread must close in reverse order of opening, since closing pops the top of the
 * stack. To nest work on another thread, a PrpProfileParent is taken on the parent thread and
 * adopted on the other. Export takes a snapshot of the map, sorts and formats it, then writes the
 * file.
 */
#include "Solver/CollisionDetector/Untangling/PRP/profiler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "nuvra/log.h"

namespace tolv {

namespace {

// The mutex guards the map, and resetting, adding and snapshotting each take it before touching
// stats.
struct ProfileRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, PrpProfileStat> stats;
};

// Created on first use (thread-safe static initialisation), destroyed at exit.
ProfileRegistry &registry() {
    static ProfileRegistry r;
    return r;
}

// Relative names of the scopes open on this thread, innermost last.
thread_local std::vector<std::string> scope_stack;

int64_t steady_now_ns() {
    // The steady clock never runs backwards, so a change of the system time cannot produce a
    // negative duration.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string join_profile_path(const std::vector<std::string> &parts, size_t begin = 0) {
    std::string out;
    // Starting at a later component drops the leading ones: {a, b, c} from 1 gives "b/c". A start
    // at or past the end gives an empty string.
    for (size_t i = begin; i < parts.size(); ++i) {
        if (i > begin) out += '/';
        out += parts[i];
    }
    return out;
}

// The name relative to the innermost open scope: components it shares with the top
// entry from the start are dropped; a name that is a leading part of the top entry
// keeps its last component.
std::string relative_profile_name(const std::string &name) {
    if (scope_stack.empty() || name.empty() || scope_stack.back().empty()) return name;
    const std::vector<std::string> n = split_profile_path(name);
    const std::vector<std::string> t = split_profile_path(scope_stack.back());
    // Counts the shared leading components. With "prp/solve" on top, "prp/solve/hits" becomes
    // "hits", "prp" stays "prp" through the last return, and "io/read" shares nothing and is
    // returned whole.
    size_t k = 0;
    while (k < n.size() && k < t.size() && n[k] == t[k]) ++k;
    if (k == 0) return name;
    if (k < n.size()) return join_profile_path(n, k);
    return n.back();
}

// %g with 6 significant digits, as an output stream writes a double by default. JSON has
// no NaN or Infinity: those are written as 0.
std::string format_profile_number(double v) {
    if (!std::isfinite(v)) return "0";
    return fmt::format("{:.6g}", v);
}

// Sort key and root candidate of a total: non-finite totals count as 0.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double largest_total(const std::vector<PrpProfileEntry> &rows) {
    // Starting from 0 gives an empty table a root of 0 rather than an undefined maximum.
    double root = 0.0;
    for (const PrpProfileEntry &e : rows) root = std::max(root, finite_or_zero(e.total_ms));
    return root;
}

}  // namespace

std::string prp_profile_json_path(PrpProfileDriver driver) {
    const char *file = driver == PrpProfileDriver::GPU ? "prp_profile_latest_gpu.json" : "prp_profile_latest_cpu.json";
    return std::string(kPrpProfileFolder) + file;
}

std::string normalize_profile_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // A separator only sets the flag; the slash is written when the next ordinary character
    // arrives. Leading and trailing separators therefore vanish and runs collapse: ".a..b/"
    // becomes "a/b".
    bool in_run = false;
    for (char c : name) {
        if (c == '.' || c == '/') {
            in_run = true;
            continue;
        }
        if (in_run && !out.empty()) out += '/';
        in_run = false;
        out += c;
    }
    return out;
}

std::vector<std::string> split_profile_path(std::string_view text) {
    std::vector<std::string> parts;
    size_t begin = 0;
    // When begin equals the size, the final piece is empty and begin moves past the end, which
    // stops the loop. Empty pieces are skipped, so "a//b" gives a and b.
    while (begin <= text.size()) {
        size_t end = text.find('/', begin);
        if (end == std::string_view::npos) end = text.size();
        if (end > begin) parts.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

std::string escape_json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    // Working one input character at a time keeps the backslashes added here from being escaped
    // again.
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// The clock is read before the name is processed, so the cost of building the path counts towards
// the scope itself. The full path is fixed here, and later changes to the stack do not alter where
// the sample goes.
PrpProfileScope::PrpProfileScope(std::string_view name) : start_ns_(steady_now_ns()) {
    std::string relative = relative_profile_name(normalize_profile_name(name));
    // A name made up of separators alone normalises to nothing; the placeholder keeps an empty
    // component out of the path.
    if (relative.empty()) relative = "scope";
    scope_stack.push_back(std::move(relative));
    path_ = join_profile_path(scope_stack);
    active_ = true;
}

// Converts nanoseconds to milliseconds, so 2,500,000 ns is added as 2.5. The pop acts on the stack
// of the thread running the destructor, so a scope has to end on the thread that opened it.
PrpProfileScope::~PrpProfileScope() {
    if (!active_) return;
    const double ms = double(steady_now_ns() - start_ns_) * 1e-6;
    add_prp_profile_sample(path_, ms);
    if (!scope_stack.empty()) scope_stack.pop_back();
}

// Reads the calling thread's stack, so it must be constructed on the thread whose open scopes are
// to act as parents.
PrpProfileParent::PrpProfileParent() : stack_(scope_stack) {}

// Sets this thread's own stack aside and continues on the parent's, so scopes opened from here on
// get paths below it. They must be closed before this object is destroyed, because the destructor
// puts the saved stack back.
PrpProfileAdoptParent::PrpProfileAdoptParent(const PrpProfileParent &parent) : saved_(std::move(scope_stack)) {
    scope_stack = parent.stack();
}

PrpProfileAdoptParent::~PrpProfileAdoptParent() { scope_stack = std::move(saved_); }

void reset_prp_profile() {
    ProfileRegistry &r = registry();
    std::lock_guard lock(r.mutex);
    // Scopes still open at this point are unaffected and add their full time, including the part
    // before the reset, when they close.
    r.stats.clear();
}

void add_prp_profile_sample(std::string_view path, double ms) {
    ProfileRegistry &r = registry();
    std::lock_guard lock(r.mutex);
    // The first sample of a path creates its entry. The path is used exactly as given, without
    // normalisation, so a direct caller has to pass the joined form to share an entry with a
    // scope.
    PrpProfileStat &stat = r.stats[std::string(path)];
    stat.total_ms += ms;
    stat.count += 1;
}

std::vector<PrpProfileEntry> snapshot_prp_profile() {
    std::vector<PrpProfileEntry> rows;
    {
        ProfileRegistry &r = registry();
        // The lock covers only the copying, so the ratios below are computed without holding up
        // other threads. Rows come out in the hash map's order, and format_prp_profile_json does
        // the sorting.
        std::lock_guard lock(r.mutex);
        rows.reserve(r.stats.size());
        for (const auto &[path, stat] : r.stats) {
            PrpProfileEntry e;
            e.path = path;
            // The depth is the number of slashes: "prp/solve/hits" has depth 2 and parent
            // "prp/solve", while "prp" has depth 0 and no parent is assigned.
            e.depth = uint32_t(std::count(path.begin(), path.end(), '/'));
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) e.parent = path.substr(0, slash);
            e.total_ms = stat.total_ms;
            e.count = stat.count;
            e.avg_ms = stat.count > 0 ? stat.total_ms / double(stat.count) : 0.0;
            rows.push_back(std::move(e));
        }
    }
    // The root total is the largest total, not the entry of an outermost scope: that scope
    // may still be open (not yet in the registry) when the driver exports.
    const double root = largest_total(rows);
    // Avoids dividing by zero when nothing measurable was recorded; the ratios then keep their
    // initial value.
    if (root > 1e-12)
        for (PrpProfileEntry &e : rows) e.ratio_to_root = finite_or_zero(e.total_ms) / root;
    return rows;
}

std::string format_prp_profile_json(std::vector<PrpProfileEntry> rows) {
    // The rows are taken by value, so sorting leaves the caller's vector alone. Counting
    // non-finite totals as 0 keeps the comparison a valid ordering, and the stable sort leaves
    // equal totals in their incoming order.
    std::stable_sort(rows.begin(), rows.end(), [](const PrpProfileEntry &a, const PrpProfileEntry &b) {
        return finite_or_zero(a.total_ms) > finite_or_zero(b.total_ms);
    });
    const double root = largest_total(rows);
    std::string out;
    out += "{\n";
    out += fmt::format("  \"root_total_ms\": {},\n", format_profile_number(root));
    out += fmt::format("  \"entry_count\": {},\n", rows.size());
    out += "  \"entries\": [\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const PrpProfileEntry &e = rows[i];
        out += "    {\n";
        out += fmt::format("      \"rank\": {},\n", i + 1);
        out += fmt::format("      \"path\": \"{}\",\n", escape_json_string(e.path));
        out += fmt::format("      \"depth\": {},\n", e.depth);
        out += fmt::format("      \"parent\": \"{}\",\n", escape_json_string(e.parent));
        out += fmt::format("      \"total_ms\": {},\n", format_profile_number(e.total_ms));
        out += fmt::format("      \"count\": {},\n", e.count);
        out += fmt::format("      \"avg_ms\": {},\n", format_profile_number(e.avg_ms));
        out += fmt::format("      \"ratio_to_root\": {}\n", format_profile_number(e.ratio_to_root));
        // JSON allows no comma after the last element, so the final entry closes without one.
        out += i + 1 < rows.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n";
    out += "}\n";
    return out;
}

// An exception leaving a noexcept function would terminate the program, so all work sits inside
// the try block. The warnings in the handlers have their own try blocks because formatting or
// logging may throw as well.
void export_prp_profile_json(std::string_view file_path) noexcept {
    try {
        const std::string text = format_prp_profile_json(snapshot_prp_profile());
        const std::filesystem::path path{std::string(file_path)};
        // A bare file name has no parent, and there is then no directory to create.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        std::ofstream file(path, std::ios::out | std::ios::trunc);
        // By default a stream that fails to open sets its error state instead of throwing, so the
        // handlers below would not notice it.
        if (!file) {
            nuvra::log_warn("Failed to open PRP profile JSON file: {}", file_path);
            return;
        }
        file << text;
        file.close();
        nuvra::log_info("[PRP] Profile JSON exported: {}", file_path);
    } catch (const std::exception &e) {
        try {
            nuvra::log_warn("Failed to export PRP profile JSON ({}): {}", file_path, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            nuvra::log_warn("Failed to export PRP profile JSON ({}): {}", file_path, "unknown error");
        } catch (...) {
        }
    }
}

}  // namespace tolv
