#pragma once
// Module objects held in the solver's module block: the base of module classes whose
// heap instances use the module allocator, the device parallel module, and the record of
// kernel slots.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace tolv {

// Module objects allocated on the heap take their memory from the module allocator and
// give it back to the same allocator: allocation and deallocation are both defined here.
// The destructor is protected and not virtual: delete through the derived class.
class NuvraModule {
public:
    static void *operator new(std::size_t bytes);
    static void *operator new(std::size_t bytes, std::align_val_t alignment);
    static void operator delete(void *p, std::size_t bytes) noexcept;
    static void operator delete(void *p, std::size_t bytes, std::align_val_t alignment) noexcept;
    static void *operator new[](std::size_t bytes);
    static void *operator new[](std::size_t bytes, std::align_val_t alignment);
    static void operator delete[](void *p, std::size_t bytes) noexcept;
    static void operator delete[](void *p, std::size_t bytes, std::align_val_t alignment) noexcept;

    // Heap allocations of module objects not yet given back.
    static std::size_t live_allocations() noexcept;

protected:
    NuvraModule() = default;
    ~NuvraModule() = default;
};

class DeviceParallel : public NuvraModule {
public:
    using SharedObjectMap = std::unordered_map<std::string, std::shared_ptr<void>>;

    DeviceParallel() = default;
    virtual ~DeviceParallel() = default;  // the maps go last first, releasing their shares

    uint32_t block_size = 256;
    uint32_t warp_size = 32;
    uint32_t log2_warp_size = 5;  // 2^5 = warp_size
    uint64_t temp_storage_bytes = 0;
    bool initialized = false;
    // Shared objects by name; no operation fills them at present.
    SharedObjectMap reduce_kernels;
    SharedObjectMap scan_kernels;
    SharedObjectMap sort_kernels;
    SharedObjectMap select_kernels;
    SharedObjectMap fill_kernels;
    SharedObjectMap temp_buffers;
    SharedObjectMap host_buffers;
};

// Type-erased owner of one kernel object (a shader handle); deleting it releases the
// kernel through the device that created it.
struct KernelObject {
    virtual ~KernelObject() = default;
};
template <typename ShaderT> struct KernelHandle final : KernelObject {
    explicit KernelHandle(ShaderT s) : shader(std::move(s)) {}
    ShaderT shader;
};
template <typename ShaderT> std::unique_ptr<KernelObject> make_kernel_object(ShaderT &&shader) {
    return std::make_unique<KernelHandle<std::decay_t<ShaderT>>>(std::forward<ShaderT>(shader));
}

// The record of kernel slots: a block size and thirteen owning slots, empty at start.
struct KernelSlots {
    static constexpr std::size_t kSlotCount = 13;

    KernelSlots() = default;
    KernelSlots(const KernelSlots &) = delete;
    KernelSlots &operator=(const KernelSlots &) = delete;
    // Present kernel objects are deleted last slot first.
    ~KernelSlots() {
        for (std::size_t i = kSlotCount; i-- > 0;) slots[i].reset();
    }

    uint32_t block_size = 256;
    std::array<std::unique_ptr<KernelObject>, kSlotCount> slots{};
};

}  // namespace tolv
