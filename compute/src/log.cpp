/*
 * Logs the current thread's call stack with C++ names demangled; the fatal path logs its message
 * first, then the stack, and ends the process.
 */
#include "nuvra/log.h"

#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>

namespace nuvra {

namespace {
// backtrace_symbols gives "module(mangled+0xoff) [addr]"; demangle the name part.
std::string demangle_frame(const char *frame) {
    std::string s(frame);
    const auto open = s.find('(');
    const auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // An empty name also returns the frame as it is: in "lib(+0x1f)" open is 3 and plus is 4, so
    // nothing lies between them.
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
    const std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    if (status != 0 || !name) return s;
    return s.substr(0, open + 1) + name.get() + s.substr(plus);
}
}  // namespace

void log_backtrace() {
    void *frames[128];
    const int n = backtrace(frames, 128);
    std::unique_ptr<char *, void (*)(void *)> symbols(backtrace_symbols(frames, n), std::free);
    if (!symbols) return;
    // Frame 0 is this function itself, so the loop starts at 1 and numbers the next frame 0.
    for (int i = 1; i < n; ++i) spdlog::error("    [{}] {}", i - 1, demangle_frame(symbols.get()[i]));
}

void fatal_message(std::string_view message) {
    spdlog::error("{}", message);
    log_backtrace();
    // abort() runs no static destructors, so buffered log lines could be lost without this flush.
    spdlog::default_logger()->flush();
    std::abort();
}

}  // namespace nuvra
