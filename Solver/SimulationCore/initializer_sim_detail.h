#pragma once
// Helpers shared by the simulation-data setup files.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Solver/Core/float_n.h"
#include "Solver/Utils/parallel_for.h"
#include "nuvra/log.h"
#include "nuvra/runtime.h"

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

// The ordered ids in [0, count) whose predicate holds.
inline std::vector<uint> select_indices(uint count, const IndexPredicate &predicate) {
    const uint n = parallel_count_if(0, count, predicate, 0, 256);
    std::vector<uint> out(n);
    if (n != 0) parallel_select_indices(0, count, predicate, out, 0, 256);
    return out;
}

// Creates the buffer when it is missing, has another length (a later setup of a
// different scene) or lies over host memory.
template <typename T>
void create_sized(const nuvra::compute::Device &device, nuvra::compute::Buffer<T> &buffer, size_t n) {
    if (!buffer.valid() || buffer.size() != n || !buffer.owns_memory()) buffer = device.create_buffer<T>(n);
}

// Sizes the buffer to the host array (see create_sized), then returns the upload of the
// whole array.
template <typename T>
auto make_upload_command(const nuvra::compute::Device &device, nuvra::compute::Buffer<T> &buffer,
                         const std::vector<T> &host) {
    create_sized(device, buffer, host.size());
    return buffer.copy_from(host.data());
}

// Records make_upload_command on the stream.
template <typename T>
void upload_array(const nuvra::compute::Device &device, nuvra::compute::Stream &stream, const std::vector<T> &host,
                  nuvra::compute::Buffer<T> &buffer) {
    stream << make_upload_command(device, buffer, host);
}

// The device side of one array: with `shared` set a buffer over the host array's memory
// (nothing is copied, and the host array must stay in place while the buffer lives),
// else a device copy sized and uploaded as upload_array does. An empty host array is
// always uploaded, so it gets its error; a const one cannot be shared.
template <typename T>
void share_or_upload(const nuvra::compute::Device &device, nuvra::compute::Stream &stream, std::vector<T> &host,
                     nuvra::compute::Buffer<T> &buffer, bool shared) {
    if (shared && !host.empty()) buffer = device.create_buffer_over_host(host);
    else upload_array(device, stream, host, buffer);
}
template <typename T>
void share_or_upload(const nuvra::compute::Device &device, nuvra::compute::Stream &stream, const std::vector<T> &host,
                     nuvra::compute::Buffer<T> &buffer, bool) {
    upload_array(device, stream, host, buffer);
}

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
