/*
 * Checks the starting values, shared ownership and allocation counting of DeviceParallel, then how
 * KernelSlots owns and destroys the objects put into it. The lifetime tests share one pattern: an
 * inner scope ends the owner's life, and a counter or log that outlives the scope is read
 * afterwards. The last test runs a compiled shader out of a slot before checking that the device
 * has it back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "Solver/Utils/device_parallel.h"
#include "nuvra/runtime.h"

using namespace tolv;
using namespace nuvra::compute;

TEST(DeviceParallel, ConstructedValues) {
    DeviceParallel p;
    EXPECT_EQ(p.block_size, 256u);
    EXPECT_EQ(p.warp_size, 32u);
    EXPECT_EQ(p.log2_warp_size, 5u);
    EXPECT_EQ(1u << p.log2_warp_size, p.warp_size);
    EXPECT_EQ(p.temp_storage_bytes, 0u);
    EXPECT_FALSE(p.initialized);
    for (const auto *m : {&p.reduce_kernels, &p.scan_kernels, &p.sort_kernels, &p.select_kernels, &p.fill_kernels,
                          &p.temp_buffers, &p.host_buffers})
        EXPECT_TRUE(m->empty());
    static_assert(std::has_virtual_destructor_v<DeviceParallel>);
    static_assert(std::is_base_of_v<NuvraModule, DeviceParallel>);
}

TEST(DeviceParallel, MapsReleaseTheirShares) {
    auto shared = std::make_shared<int>(5);
    {
        DeviceParallel p;
        p.reduce_kernels["a"] = shared;
        p.host_buffers["b"] = shared;
        // Three owners: the local pointer and one entry in each of the two maps.
        EXPECT_EQ(shared.use_count(), 3);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(DeviceParallel, HeapObjectsUseOneAllocatorBothWays) {
    // The counter is static and covers the whole process, so the checks compare against this
    // starting value, not against zero.
    const size_t before = NuvraModule::live_allocations();
    auto *p = new DeviceParallel();
    EXPECT_EQ(NuvraModule::live_allocations(), before + 1);
    p->sort_kernels["k"] = std::make_shared<int>(1);
    delete p;
    EXPECT_EQ(NuvraModule::live_allocations(), before);

    // Owning pointers and arrays take the same path.
    {
        auto owned = std::make_unique<DeviceParallel>();
        auto *many = new DeviceParallel[3];
        // An array counts as one allocation whatever its length: one for the owned object plus one
        // for the array of three.
        EXPECT_EQ(NuvraModule::live_allocations(), before + 2);
        delete[] many;
    }
    EXPECT_EQ(NuvraModule::live_allocations(), before);

    // An over-aligned module type uses the aligned pair.
    struct alignas(64) Wide : DeviceParallel {
        char payload[100];
    };
    auto *w = new Wide();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
    EXPECT_EQ(NuvraModule::live_allocations(), before + 1);
    delete w;
    EXPECT_EQ(NuvraModule::live_allocations(), before);
}

namespace {
struct Recorder final : KernelObject {
    Recorder(std::vector<int> &log, int id) : log(log), id(id) {}
    ~Recorder() override { log.push_back(id); }
    std::vector<int> &log;
    int id;
};
}  // namespace

TEST(KernelSlots, StartEmptyAndDeleteLastFirst) {
    {
        KernelSlots slots;
        EXPECT_EQ(slots.block_size, 256u);
        EXPECT_EQ(slots.slots.size(), 13u);
        for (const auto &s : slots.slots) EXPECT_EQ(s, nullptr);
    }
    // Declared outside the scope because each Recorder keeps a reference to it and writes to it
    // from its destructor.
    std::vector<int> log;
    {
        KernelSlots slots;
        // Slot 7 is filled after slot 12, so the expected 12, 7, 3, 0 proves deletion by
        // descending index; undoing the insertion order would give 7, 12, 3, 0.
        for (int k : {0, 3, 12, 7}) slots.slots[k] = std::make_unique<Recorder>(log, k);
    }
    EXPECT_EQ(log, (std::vector<int>{12, 7, 3, 0}));
}

TEST(KernelSlots, ShaderHandlesAreReleasedThroughTheirDevice) {
    Context ctx("");
    Device device = ctx.create_device("cpu");
    Stream stream = device.create_stream();
    auto out = device.create_buffer<uint>(8);
    {
        KernelSlots slots;
        slots.slots[4] = make_kernel_object(device.compile([](uint tid, BufferView<uint> o) { o[tid] = tid * 3; }));
        EXPECT_EQ(device.impl()->live_shaders(), 1u);
        // The slot stores only the base type. The cast to a reference throws std::bad_cast if the
        // argument list here differs from that of the compiled kernel.
        auto &handle = dynamic_cast<KernelHandle<Shader<1, BufferView<uint>>> &>(*slots.slots[4]);
        std::vector<uint> host(8);
        // The host vector may be read only after synchronize(); element 7 then holds 7 * 3 = 21.
        stream << handle.shader(out.view()).dispatch(8) << out.copy_to(host.data()) << synchronize();
        EXPECT_EQ(host[7], 21u);
    }
    EXPECT_EQ(device.impl()->live_shaders(), 0u);
}
