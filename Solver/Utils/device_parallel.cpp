/*
 * Backs the class-level new and delete of module objects with the global aligned operators and
 * counts the blocks still held. Single and array forms, with or without an explicit alignment,
 * forward to one allocate and deallocate pair that shares an atomic counter.
 */
#include "Solver/Utils/device_parallel.h"

#include <atomic>

namespace tolv {

namespace {
std::atomic<std::size_t> g_live_module_allocations{0};

// The module allocator: every allocation and its deallocation go through this pair.
void *module_allocate(std::size_t bytes, std::align_val_t alignment) {
    void *p = ::operator new(bytes, alignment);
    // Counted only once the memory exists: if operator new throws, the count stays as it was.
    g_live_module_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void module_deallocate(void *p, std::size_t bytes, std::align_val_t alignment) noexcept {
    // Returning early on null keeps the unsigned count from dropping for a block that was never
    // counted.
    if (!p) return;
    ::operator delete(p, bytes, alignment);
    g_live_module_allocations.fetch_sub(1, std::memory_order_relaxed);
}
// Forms without an alignment argument pass this value on both sides, since aligned memory must be
// released with the alignment it was requested with.
constexpr std::align_val_t kDefaultAlignment{__STDCPP_DEFAULT_NEW_ALIGNMENT__};
}  // namespace

void *NuvraModule::operator new(std::size_t bytes) { return module_allocate(bytes, kDefaultAlignment); }
void *NuvraModule::operator new(std::size_t bytes, std::align_val_t alignment) {
    return module_allocate(bytes, alignment);
}
void NuvraModule::operator delete(void *p, std::size_t bytes) noexcept {
    module_deallocate(p, bytes, kDefaultAlignment);
}
void NuvraModule::operator delete(void *p, std::size_t bytes, std::align_val_t alignment) noexcept {
    module_deallocate(p, bytes, alignment);
}
void *NuvraModule::operator new[](std::size_t bytes) { return module_allocate(bytes, kDefaultAlignment); }
void *NuvraModule::operator new[](std::size_t bytes, std::align_val_t alignment) {
    return module_allocate(bytes, alignment);
}
void NuvraModule::operator delete[](void *p, std::size_t bytes) noexcept {
    module_deallocate(p, bytes, kDefaultAlignment);
}
void NuvraModule::operator delete[](void *p, std::size_t bytes, std::align_val_t alignment) noexcept {
    module_deallocate(p, bytes, alignment);
}

std::size_t NuvraModule::live_allocations() noexcept {
    return g_live_module_allocations.load(std::memory_order_relaxed);
}

}  // namespace tolv
