#pragma once
// The default logger (spdlog) and the fatal path of the compute layer.
#include <cstdint>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>
#include <string_view>

#include "nuvra/vector.h"

namespace nuvra {

template <typename... Args> void log_info(fmt::format_string<Args...> f, Args &&...args) {
    spdlog::info(f, std::forward<Args>(args)...);
}
template <typename... Args> void log_warn(fmt::format_string<Args...> f, Args &&...args) {
    spdlog::warn(f, std::forward<Args>(args)...);
}
template <typename... Args> void log_error(fmt::format_string<Args...> f, Args &&...args) {
    spdlog::error(f, std::forward<Args>(args)...);
}

// Logs the message at error level, then throws it as std::runtime_error: the error path
// of everything that input can reach.
template <typename... Args> [[noreturn]] void log_error_and_throw(fmt::format_string<Args...> f, Args &&...args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    spdlog::error("{}", message);
    throw std::runtime_error(message);
}

// Logs the message at error level, then one line per stack frame, then aborts.
[[noreturn]] void fatal_message(std::string_view message);
template <typename... Args> [[noreturn]] void log_fatal(fmt::format_string<Args...> f, Args &&...args) {
    fatal_message(fmt::format(f, std::forward<Args>(args)...));
}
// Logs the current call stack at error level, one frame per line.
void log_backtrace();

namespace detail {
template <typename T> constexpr const char *vector_type_name() {
    if constexpr (std::is_same_v<T, float>) return "float";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint";
    else if constexpr (std::is_same_v<T, int32_t>) return "int";
    else if constexpr (std::is_same_v<T, double>) return "double";
    else return "unknown";
}
}  // namespace detail

}  // namespace nuvra

// "float3(1, 2, 3)", "uint2(4, 7)".
template <typename T, size_t N> struct fmt::formatter<nuvra::Vector<T, N>> {
    constexpr auto parse(format_parse_context &ctx) { return ctx.begin(); }
    template <typename Ctx> auto format(const nuvra::Vector<T, N> &v, Ctx &ctx) const {
        auto out = fmt::format_to(ctx.out(), "{}{}({}", nuvra::detail::vector_type_name<T>(), N, v[0]);
        for (size_t i = 1; i < N; ++i) out = fmt::format_to(out, ", {}", v[i]);
        return fmt::format_to(out, ")");
    }
};
