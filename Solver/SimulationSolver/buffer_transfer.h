#pragma once
// Whole-array transfers between a host vector and a device buffer of the same length.
// The checks run before a command is recorded, so a failed transfer moves nothing.
#include <algorithm>
#include <vector>

#include "nuvra/log.h"
#include "nuvra/runtime.h"

namespace tolv {

// dst := src for two host arrays of the frame state; their lengths must agree.
template <typename T> void copy_same_length(const std::vector<T> &src, std::vector<T> &dst) {
    if (src.size() != dst.size()) nuvra::log_fatal("Buffer size mismatch {} != {}", src.size(), dst.size());
    std::copy(src.begin(), src.end(), dst.begin());
}

// Records the upload of the whole host vector into the buffer (from element 0).
template <typename T>
void buffer_upload(nuvra::compute::Stream &stream, const std::vector<T> &host, const nuvra::compute::Buffer<T> &buffer) {
    if (!buffer.valid()) nuvra::log_fatal("buffer_upload failed: destination buffer is invalid");
    if (host.size() != buffer.size()) nuvra::log_fatal("buffer_upload size mismatch {} != {}", host.size(), buffer.size());
    stream << buffer.copy_from(host.data());
}

// Records the download of the whole buffer into the host vector; waits for the stream
// when `synchronize` is set.
template <typename T>
void buffer_download(nuvra::compute::Stream &stream, const nuvra::compute::Buffer<T> &buffer, std::vector<T> &host,
                     bool synchronize) {
    if (!buffer.valid()) nuvra::log_fatal("buffer_download failed: source buffer is invalid");
    if (host.size() != buffer.size())
        nuvra::log_fatal("buffer_download size mismatch {} != {}", host.size(), buffer.size());
    stream << buffer.copy_to(host.data());
    if (synchronize) stream << nuvra::compute::synchronize();
}

}  // namespace tolv
