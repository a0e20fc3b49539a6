#pragma once
// Helpers shared by the simulation-data setup files.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Solver/Core/float_n.h"
#include "nuvra/log.h"

namespace tolv::Initializer::detail {

// Input errors: logged at error level, then thrown to the caller.
template <typename... Args> [[noreturn]] void input_error(fmt::format_string<Args...> f, Args &&...args) {
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    nuvra::log_error("{}", message);
    throw std::runtime_error(message);
}

// Component k of an element's index entry (a plain uint has one component).
inline uint index_component(uint v, uint) { return v; }
template <size_t N> inline uint index_component(const nuvra::Vector<uint, N> &v, uint k) { return v[k]; }

// "[a, b, c]".
inline std::string format_list(const std::vector<uint> &list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(list[i]);
    }
    return s + "]";
}

}  // namespace tolv::Initializer::detail
