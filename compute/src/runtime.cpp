#include "nuvra/runtime.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <thread>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace nuvra::compute {

namespace {
std::atomic<uint64_t> g_assert_count{0};
}

uint64_t device_assert_count() noexcept { return g_assert_count.load(); }
void reset_device_assert_count() noexcept { g_assert_count.store(0); }

namespace detail {

void device_assert_failed(std::string_view message) noexcept {
    g_assert_count.fetch_add(1);
    try {
        spdlog::error("Device assertion failed: {}", message);
    } catch (...) {
    }
}

void out_of_bounds(size_t index, size_t size) {
    log_fatal("Buffer index {} out of bounds (size {})", index, size);
}

struct DeviceImpl::Arena {
    tbb::task_arena arena;
    // Dispatches replay the block-to-worker mapping of the earlier ones, so a worker
    // finds the stretches of the vectors it touched in the last pass in its own cache.
    // One dispatch at a time uses it (in_use); a concurrent or nested one partitions
    // afresh. The mapping decides only where blocks run, never what they compute.
    tbb::affinity_partitioner affinity;
    std::atomic<bool> in_use{false};
    explicit Arena(int threads) : arena(threads) {}
};

DeviceImpl::DeviceImpl(std::string backend, const DeviceConfig &config)
    : backend_(std::move(backend)), order_(config.block_order), seed_(config.shuffle_seed) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    arena_ = std::make_unique<Arena>(int(hw));
}

DeviceImpl::~DeviceImpl() = default;

uint32_t DeviceImpl::concurrency() const { return uint32_t(arena_->arena.max_concurrency()); }

void *DeviceImpl::allocate(size_t bytes) {
    void *p = ::operator new(bytes, std::align_val_t(64));
    live_bytes_.fetch_add(bytes);
    live_buffers_.fetch_add(1);
    return p;
}

void DeviceImpl::deallocate(void *p, size_t bytes) noexcept {
    ::operator delete(p, std::align_val_t(64));
    live_bytes_.fetch_sub(bytes);
    live_buffers_.fetch_sub(1);
}

DispatchStats DeviceImpl::dispatch_stats() const noexcept {
    DispatchStats s;
    s.dispatches = stats_.dispatches.load(std::memory_order_relaxed);
    s.blocks = stats_.blocks.load(std::memory_order_relaxed);
    s.dispatch_ns = stats_.dispatch_ns.load(std::memory_order_relaxed);
    s.downloads = stats_.downloads.load(std::memory_order_relaxed);
    return s;
}

void DeviceImpl::reset_dispatch_stats() noexcept {
    stats_.dispatches.store(0, std::memory_order_relaxed);
    stats_.blocks.store(0, std::memory_order_relaxed);
    stats_.dispatch_ns.store(0, std::memory_order_relaxed);
    stats_.downloads.store(0, std::memory_order_relaxed);
}

void DeviceImpl::set_dispatch_timing(bool on) noexcept { stats_.timing.store(on, std::memory_order_relaxed); }
bool DeviceImpl::dispatch_timing() const noexcept { return stats_.timing.load(std::memory_order_relaxed); }

void DeviceImpl::run_blocks(uint64_t num_blocks, BlockRangeFn fn, const void *ctx) {
    if (num_blocks == 0) return;
    stats_.dispatches.fetch_add(1, std::memory_order_relaxed);
    stats_.blocks.fetch_add(num_blocks, std::memory_order_relaxed);
    if (!stats_.timing.load(std::memory_order_relaxed)) {
        run_blocks_ordered(num_blocks, fn, ctx);
        return;
    }
    using Clock = std::chrono::steady_clock;
    struct Timer {
        std::atomic<uint64_t> &total;
        Clock::time_point start = Clock::now();
        // Added on the way out too, so a kernel that throws still shows.
        ~Timer() {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            total.fetch_add(uint64_t(ns), std::memory_order_relaxed);
        }
    } timer{stats_.dispatch_ns};
    run_blocks_ordered(num_blocks, fn, ctx);
}

void DeviceImpl::run_blocks_ordered(uint64_t num_blocks, BlockRangeFn fn, const void *ctx) {
    switch (block_order()) {
    case BlockOrder::OneThread:
        fn(ctx, 0, num_blocks);
        return;
    case BlockOrder::Shuffled: {
        std::vector<uint64_t> order(num_blocks);
        std::iota(order.begin(), order.end(), uint64_t(0));
        std::mt19937_64 rng(seed_);
        std::shuffle(order.begin(), order.end(), rng);
        for (uint64_t b : order) fn(ctx, b, b + 1);
        return;
    }
    case BlockOrder::Parallel:
        break;
    }
    if (num_blocks == 1) {
        fn(ctx, 0, 1);
        return;
    }
    // A few chunks per core keep the load balanced without one claim per block.
    const uint64_t chunks = uint64_t(concurrency()) * 8;
    const uint64_t grain = std::max<uint64_t>(1, num_blocks / chunks);
    const tbb::blocked_range<uint64_t> range(0, num_blocks, grain);
    auto body = [&](const tbb::blocked_range<uint64_t> &r) { fn(ctx, r.begin(), r.end()); };
    Arena &a = *arena_;
    if (!a.in_use.exchange(true, std::memory_order_acquire)) {
        struct Release {
            std::atomic<bool> &flag;
            ~Release() { flag.store(false, std::memory_order_release); }
        } release{a.in_use};
        a.arena.execute([&] { tbb::parallel_for(range, body, a.affinity); });
        return;
    }
    a.arena.execute([&] { tbb::parallel_for(range, body, tbb::simple_partitioner()); });
}

void DeviceImpl::copy_bytes(void *dst, const void *src, size_t bytes) {
    constexpr size_t kParallelCopy = size_t(8) << 20;
    // A copy between a host array and a buffer over that same memory has nothing to do.
    if (bytes == 0 || dst == src) return;
    if (bytes < kParallelCopy || block_order() != BlockOrder::Parallel) {
        std::memcpy(dst, src, bytes);
        return;
    }
    constexpr size_t kChunk = size_t(1) << 20;
    const size_t chunks = (bytes + kChunk - 1) / kChunk;
    arena_->arena.execute([&] {
        tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
            const size_t off = c * kChunk;
            std::memcpy(static_cast<char *>(dst) + off, static_cast<const char *>(src) + off,
                        std::min(kChunk, bytes - off));
        });
    });
}

namespace {
struct Registry {
    std::mutex mutex;
    std::unordered_map<const void *, std::weak_ptr<DeviceImpl>> devices;
    std::unordered_map<const void *, std::weak_ptr<StreamImpl>> streams;
};
Registry &registry() {
    static Registry *r = new Registry;  // never destroyed: handles may unregister during exit
    return *r;
}
}  // namespace

void register_device(const void *handle, const std::shared_ptr<DeviceImpl> &impl) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    r.devices[handle] = impl;
}
void unregister_device(const void *handle) noexcept {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    r.devices.erase(handle);
}
void register_stream(const void *handle, const std::shared_ptr<StreamImpl> &impl) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    r.streams[handle] = impl;
}
void unregister_stream(const void *handle) noexcept {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    r.streams.erase(handle);
}
std::shared_ptr<DeviceImpl> find_device(uint64_t address) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.devices.find(reinterpret_cast<const void *>(uintptr_t(address)));
    return it == r.devices.end() ? nullptr : it->second.lock();
}
std::shared_ptr<StreamImpl> find_stream(uint64_t address) {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.streams.find(reinterpret_cast<const void *>(uintptr_t(address)));
    return it == r.streams.end() ? nullptr : it->second.lock();
}

}  // namespace detail

// ---- Device ----

Device::Device(std::shared_ptr<detail::DeviceImpl> impl) : impl_(std::move(impl)) {
    if (impl_) detail::register_device(this, impl_);
}
Device::Device(Device &&o) noexcept : impl_(std::move(o.impl_)) {
    detail::unregister_device(&o);
    if (impl_) detail::register_device(this, impl_);
}
Device &Device::operator=(Device &&o) noexcept {
    if (this != &o) {
        detail::unregister_device(this);
        detail::unregister_device(&o);
        impl_ = std::move(o.impl_);
        if (impl_) detail::register_device(this, impl_);
    }
    return *this;
}
Device::~Device() { detail::unregister_device(this); }

Stream Device::create_stream(uint32_t tag) const {
    if (!impl_) throw std::runtime_error("Cannot create a stream on an empty device handle.");
    return Stream(std::make_shared<detail::StreamImpl>(impl_, tag));
}

std::optional<Device> Device::from_address(uint64_t address) {
    auto impl = detail::find_device(address);
    if (!impl) return std::nullopt;
    return Device(std::move(impl));
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<detail::StreamImpl> impl) : impl_(std::move(impl)) {
    if (impl_) detail::register_stream(this, impl_);
}
Stream::Stream(Stream &&o) noexcept : impl_(std::move(o.impl_)) {
    detail::unregister_stream(&o);
    if (impl_) detail::register_stream(this, impl_);
}
Stream &Stream::operator=(Stream &&o) noexcept {
    if (this != &o) {
        detail::unregister_stream(this);
        detail::unregister_stream(&o);
        impl_ = std::move(o.impl_);
        if (impl_) detail::register_stream(this, impl_);
    }
    return *this;
}
Stream::~Stream() { detail::unregister_stream(this); }

std::optional<Stream> Stream::from_address(uint64_t address) {
    auto impl = detail::find_stream(address);
    if (!impl) return std::nullopt;
    return Stream(std::move(impl));
}

// ---- Context ----

std::vector<std::string> Context::backend_device_names(std::string_view backend) const {
    if (backend == "cpu") {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        return {fmt::format("CPU ({} threads)", hw)};
    }
    return {};  // "cuda", "dx", "metal" and unknown backends have no device here
}

Device Context::create_device(std::string_view backend, const DeviceConfig *config, bool) const {
    if (backend_device_names(backend).empty()) {
        const std::string msg = fmt::format("No hardware device found for backend: {}", backend);
        log_error("{}", msg);
        throw std::runtime_error(msg);
    }
    const DeviceConfig cfg = config ? *config : DeviceConfig{};
    return Device(std::make_shared<detail::DeviceImpl>(std::string(backend), cfg));
}

}  // namespace nuvra::compute
