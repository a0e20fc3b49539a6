#pragma once
// Grow-only device buffers: a buffer that is too short is replaced by one of twice the
// requested length; its contents are not kept.
#include <cstdint>
#include <new>
#include <string_view>

#include "nuvra/log.h"
#include "nuvra/runtime.h"

namespace tolv {

// Leaves `buffer` alone when it holds at least `requested` elements; otherwise releases
// it and creates a buffer of 2 * requested elements on `device` (contents undefined),
// with an info log. Returns the element count before the call. Buffers are indexed with
// 32-bit indices, so a doubled count of 2^32 or more is fatal, as is a failed allocation.
template <typename T>
uint64_t resize_buffer(const nuvra::compute::Device &device, nuvra::compute::Buffer<T> &buffer, uint64_t requested,
                       std::string_view name) {
    const uint64_t old_size = buffer.size();
    if (old_size >= requested) return old_size;
    if (requested > 0x7fffffffull)
        nuvra::log_fatal("Resize buffer {} : a request of {} elements doubles to 2^32 or more, beyond 32-bit "
                         "element indices",
                         name, requested);
    const uint64_t new_size = 2 * requested;
    const uint64_t new_bytes = new_size * sizeof(T);
    nuvra::log_info("Resize buffer {} : from {} (< 2*CurrMax = {}) to {} ({} MB)", name, old_size, new_size, new_size,
                    new_bytes >> 20);
    buffer.release();
    try {
        buffer = device.create_buffer<T>(size_t(new_size));
    } catch (const std::bad_alloc &) {
        nuvra::log_fatal("Resize buffer {} : cannot allocate {} elements ({} bytes)", name, new_size, new_bytes);
    }
    return old_size;
}

}  // namespace tolv
