#include "nuvra/runtime.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <sched.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace nuvra::compute {

namespace {
std::atomic<uint64_t> g_assert_count{0};
}

uint32_t usable_cores() noexcept {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return uint32_t(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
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

namespace {

using Clock = std::chrono::steady_clock;
uint64_t elapsed_ns(Clock::time_point since) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void futex_wait(std::atomic<uint32_t> &word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake_all(std::atomic<uint32_t> &word) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Polls until done() holds or the time bound has passed; true when done() holds. After
// the first microseconds each round also yields the core, so that on a machine with more
// runnable threads than cores a poller gives way to the thread it waits for.
template <typename Done> bool spin_until(Done &&done, std::chrono::nanoseconds bound) {
    const Clock::time_point start = Clock::now(), deadline = start + bound;
    const Clock::time_point yield_from = start + std::chrono::microseconds(2);
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (done()) return true;
            cpu_relax();
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return done();
        if (now >= yield_from) std::this_thread::yield();
    }
}

// How long an idle worker keeps polling for the next dispatch before it sleeps, and
// how long a dispatching thread polls for the last chunks before it sleeps (it has
// nothing else to do, and a sleeping caller costs the dispatch a wake-up). Long enough
// to bridge the host's work between the dispatches of a Newton iteration (a worker that
// went to sleep costs the next dispatch a wake-up call and its time to get a core back),
// short enough that idle workers give their cores back soon; after 2 us they yield the
// core on every poll.
constexpr std::chrono::nanoseconds kWorkerSpin = std::chrono::microseconds(200);
constexpr std::chrono::nanoseconds kCallerSpin = std::chrono::microseconds(1000);
// Dispatches of at most this many blocks run on the calling thread.
constexpr uint64_t kCallerBlocks = 2;
// A dispatch of up to kInlineBlocks blocks whose measured work is at most kInlineWorkNs
// also runs there: waking workers and joining them costs a few microseconds. The block
// cap bounds what a wrong estimate (a kernel whose work grew) can cost in one dispatch.
constexpr uint64_t kInlineBlocks = 16;
constexpr uint64_t kInlineWorkNs = 4000;
// Work per block from which every block may go to its own participant (as the host
// scheduler's loops do): the element kernels of a small scene are a few heavy blocks.
constexpr uint32_t kHeavyBlockNs = 2000;

uint32_t per_block(uint64_t ns, uint64_t blocks) {
    return uint32_t(std::clamp<uint64_t>(ns / std::max<uint64_t>(blocks, 1), 1, UINT32_MAX));
}

}  // namespace

// Persistent workers for the dispatches of one device. A dispatch cuts its blocks into
// one contiguous range per participant (the dispatching thread is participant 0), so a
// worker streams through consecutive memory and meets the same blocks again in the
// next pass over arrays of the same size. Each range is claimed in a few chunks from
// its own counter; a participant that has finished its range takes chunks from the
// others', so a worker that the system has descheduled delays nobody. Idle workers
// poll briefly, then sleep on a futex.
//
// Job protocol: gen_ is even while a job is posted (or none), odd while the dispatching
// thread rewrites the job. A worker joins by raising active_ and then re-reading gen_;
// the dispatching thread makes gen_ odd and then waits for active_ to fall to 0, so no
// worker reads a job while it is rewritten (both sides use sequentially consistent
// operations). A job is done when every chunk has run (remaining_ reaches 0).
class DispatchPool {
public:
    // Throws when the system refuses a thread; the threads started until then are joined.
    explicit DispatchPool(unsigned participants) : participants_(participants), ranges_(new Range[participants]) {
        try {
            threads_.reserve(participants - 1);
            for (unsigned w = 1; w < participants; ++w) threads_.emplace_back([this, w] { worker_main(w); });
        } catch (...) {
            stop_and_join();
            throw;
        }
    }
    ~DispatchPool() { stop_and_join(); }
    DispatchPool(const DispatchPool &) = delete;
    DispatchPool &operator=(const DispatchPool &) = delete;

    // Runs fn over [0, num_blocks); false (nothing run) while another dispatch holds the
    // pool, a concurrent one or one nested in a kernel.
    // first_chunk_ns, when given, receives the calling thread's work per block in its
    // first chunk (0 when it ran none).
    // blocks_per_participant: the fewest blocks a participant is given (1 spreads the
    // blocks of a kernel with much work per block over as many cores as there are blocks).
    // block_ns: the kernel's measured work per block (0: not known).
    bool try_run(uint64_t num_blocks, BlockRangeFn fn, const void *ctx, uint32_t *first_chunk_ns = nullptr,
                 uint64_t blocks_per_participant = 2, uint32_t block_ns = 0) {
        if (busy_.exchange(true, std::memory_order_acquire)) return false;
        struct Release {
            std::atomic<bool> &flag;
            ~Release() { flag.store(false, std::memory_order_release); }
        } release{busy_};

        const uint32_t g = gen_.load(std::memory_order_relaxed);
        gen_.store(g + 1, std::memory_order_seq_cst);
        if (!spin_until([&] { return active_.load(std::memory_order_seq_cst) == 0; }, kCallerSpin))
            while (active_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        fn_ = fn;
        ctx_ = ctx;
        error_ = nullptr;
        cancel_.store(false, std::memory_order_relaxed);
        // Small dispatches use fewer participants: the work of a block or two does not
        // pay for waking another worker, and every participant that the system
        // deschedules in the middle of a chunk holds up the dispatch.
        const uint64_t per = std::max<uint64_t>(1, blocks_per_participant);
        used_ = unsigned(std::clamp<uint64_t>((num_blocks + per - 1) / per, 1, participants_));
        // Chunks of at least kMinChunkNs of measured work: below that a claim, which may
        // move a cache line between cores, costs as much as the work it hands out.
        const uint64_t least_chunk = block_ns == 0 ? 1 : std::max<uint64_t>(1, kMinChunkNs / block_ns);
        for (unsigned w = 0; w < participants_; ++w) {
            Range &r = ranges_[w];
            const uint64_t lo = w < used_ ? num_blocks * w / used_ : 0, hi = w < used_ ? num_blocks * (w + 1) / used_ : 0;
            r.chunk = std::max<uint64_t>(least_chunk, (hi - lo + kChunksPerRange - 1) / kChunksPerRange);
            r.end = hi;
            r.next.store(lo, std::memory_order_relaxed);
        }
        remaining_.store(uint32_t(num_blocks), std::memory_order_relaxed);
        gen_.store(g + 2, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake_all(gen_);

        participate(0, first_chunk_ns);
        if (!spin_until([&] { return remaining_.load(std::memory_order_acquire) == 0; }, kCallerSpin)) {
            caller_waiting_.store(1, std::memory_order_seq_cst);
            for (uint32_t left; (left = remaining_.load(std::memory_order_seq_cst)) != 0;) futex_wait(remaining_, left);
            caller_waiting_.store(0, std::memory_order_relaxed);
        }
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    static constexpr uint64_t kChunksPerRange = 8;
    static constexpr uint64_t kMinChunkNs = 1000;
    struct alignas(64) Range {
        std::atomic<uint64_t> next{0};
        uint64_t end = 0, chunk = 1;
    };

    void stop_and_join() noexcept {
        stop_.store(true, std::memory_order_seq_cst);
        gen_.fetch_add(2, std::memory_order_seq_cst);
        futex_wake_all(gen_);
        for (std::thread &t : threads_) t.join();
    }

    void worker_main(unsigned self) {
        // stop_ is set before gen_ moves, so a worker that starts after the pool was
        // told to stop sees it here.
        uint32_t seen = gen_.load(std::memory_order_seq_cst);
        auto moved = [&] { return gen_.load(std::memory_order_seq_cst) != seen || stop_.load(std::memory_order_seq_cst); };
        for (;;) {
            if (!spin_until(moved, kWorkerSpin)) {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                while (!moved()) futex_wait(gen_, seen);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (stop_.load(std::memory_order_seq_cst)) return;
            seen = gen_.load(std::memory_order_seq_cst);
            if (seen & 1u) continue;  // being rewritten: wait for the job
            active_.fetch_add(1, std::memory_order_seq_cst);
            if (gen_.load(std::memory_order_seq_cst) == seen) participate(self);
            active_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    // Runs chunks of the own range, then of the others' in turn, until none is left.
    void participate(unsigned self, uint32_t *first_chunk_ns = nullptr) {
        if (first_chunk_ns) *first_chunk_ns = 0;
        if (self >= used_) return;
        uint32_t ran = 0;  // blocks claimed, run or skipped after a failure
        for (unsigned k = 0; k < used_; ++k) {
            Range &r = ranges_[(self + k) % used_];
            for (;;) {
                const uint64_t first = r.next.fetch_add(r.chunk, std::memory_order_relaxed);
                if (first >= r.end) break;
                if (!cancel_.load(std::memory_order_relaxed)) {
                    try {
                        const uint64_t last = std::min(first + r.chunk, r.end);
                        if (first_chunk_ns) {
                            const Clock::time_point start = Clock::now();
                            fn_(ctx_, first, last);
                            *first_chunk_ns = per_block(elapsed_ns(start), last - first);
                            first_chunk_ns = nullptr;
                        } else {
                            fn_(ctx_, first, last);
                        }
                    } catch (...) {
                        // The first failure is rethrown to the dispatching thread; the
                        // chunks not yet started are skipped.
                        std::lock_guard lock(error_mutex_);
                        if (!error_) error_ = std::current_exception();
                        cancel_.store(true, std::memory_order_relaxed);
                    }
                }
                ran += uint32_t(std::min(first + r.chunk, r.end) - first);
            }
        }
        // One subtraction per participant, not one per chunk: each is a transfer of the
        // counter's cache line between cores.
        if (ran != 0 && remaining_.fetch_sub(ran, std::memory_order_seq_cst) == ran &&
            caller_waiting_.load(std::memory_order_seq_cst) != 0)
            futex_wake_all(remaining_);
    }

    const unsigned participants_;
    unsigned used_ = 1;  // participants of the current job
    std::unique_ptr<Range[]> ranges_;
    std::vector<std::thread> threads_;
    BlockRangeFn fn_ = nullptr;
    const void *ctx_ = nullptr;
    std::exception_ptr error_;
    std::mutex error_mutex_;
    std::atomic<bool> cancel_{false}, stop_{false}, busy_{false};
    alignas(64) std::atomic<uint32_t> gen_{0};
    std::atomic<uint32_t> sleepers_{0};
    alignas(64) std::atomic<uint32_t> active_{0};
    alignas(64) std::atomic<uint32_t> remaining_{0};
    std::atomic<uint32_t> caller_waiting_{0};
};

struct DeviceImpl::Arena {
    // Fallback of a dispatch that finds the pool taken (concurrent or nested), and the
    // device's large copies.
    tbb::task_arena arena;
    // Started by the first dispatch that spreads over the cores; null when the system
    // refused its threads, and then every dispatch takes the fallback.
    std::once_flag pool_started;
    std::unique_ptr<DispatchPool> pool;
    explicit Arena(int threads) : arena(threads) {}
    DispatchPool *dispatch_pool() {
        std::call_once(pool_started, [this] {
            try {
                pool = std::make_unique<DispatchPool>(unsigned(arena.max_concurrency()));
            } catch (const std::system_error &e) {
                log_warn("Dispatch workers could not be started ({}); dispatches fall back to the task arena",
                         e.what());
            }
        });
        return pool.get();
    }
};

DeviceImpl::DeviceImpl(std::string backend, const DeviceConfig &config)
    : backend_(std::move(backend)), order_(config.block_order), seed_(config.shuffle_seed) {
    arena_ = std::make_unique<Arena>(int(usable_cores()));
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
    s.caller_dispatches = stats_.caller_dispatches.load(std::memory_order_relaxed);
    return s;
}

void DeviceImpl::reset_dispatch_stats() noexcept {
    stats_.dispatches.store(0, std::memory_order_relaxed);
    stats_.blocks.store(0, std::memory_order_relaxed);
    stats_.dispatch_ns.store(0, std::memory_order_relaxed);
    stats_.downloads.store(0, std::memory_order_relaxed);
    stats_.caller_dispatches.store(0, std::memory_order_relaxed);
}

void DeviceImpl::set_dispatch_timing(bool on) noexcept { stats_.timing.store(on, std::memory_order_relaxed); }
bool DeviceImpl::dispatch_timing() const noexcept { return stats_.timing.load(std::memory_order_relaxed); }

void DeviceImpl::run_blocks(uint64_t num_blocks, BlockRangeFn fn, const void *ctx, std::atomic<uint32_t> *block_ns) {
    if (num_blocks == 0) return;
    stats_.dispatches.fetch_add(1, std::memory_order_relaxed);
    stats_.blocks.fetch_add(num_blocks, std::memory_order_relaxed);
    if (!stats_.timing.load(std::memory_order_relaxed)) {
        run_blocks_ordered(num_blocks, fn, ctx, block_ns);
        return;
    }
    struct Timer {
        std::atomic<uint64_t> &total;
        Clock::time_point start = Clock::now();
        // Added on the way out too, so a kernel that throws still shows.
        ~Timer() {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            total.fetch_add(uint64_t(ns), std::memory_order_relaxed);
        }
    } timer{stats_.dispatch_ns};
    run_blocks_ordered(num_blocks, fn, ctx, block_ns);
}

void DeviceImpl::run_blocks_ordered(uint64_t num_blocks, BlockRangeFn fn, const void *ctx,
                                    std::atomic<uint32_t> *block_ns) {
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
    // A dispatch of a few blocks costs less on the calling thread than waking workers.
    if (num_blocks <= kCallerBlocks || concurrency() == 1) {
        fn(ctx, 0, num_blocks);
        return;
    }
    DispatchPool *pool = arena_->dispatch_pool();
    if (block_ns && num_blocks <= kInlineBlocks) {
        const uint64_t work = uint64_t(block_ns->load(std::memory_order_relaxed)) * num_blocks;
        if (work != 0 && work <= kInlineWorkNs) {
            const Clock::time_point start = Clock::now();
            fn(ctx, 0, num_blocks);
            block_ns->store(per_block(elapsed_ns(start), num_blocks), std::memory_order_relaxed);
            stats_.caller_dispatches.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (pool) {
        uint32_t measured = 0;
        // Two blocks at the least per participant, unless a block's measured work alone
        // outweighs a worker's join.
        const uint64_t per =
            block_ns && block_ns->load(std::memory_order_relaxed) >= kHeavyBlockNs ? 1 : 2;
        if (pool->try_run(num_blocks, fn, ctx, block_ns ? &measured : nullptr, per,
                          block_ns ? block_ns->load(std::memory_order_relaxed) : 0)) {
            if (block_ns && measured != 0) block_ns->store(measured, std::memory_order_relaxed);
            return;
        }
    }
    // A few chunks per core keep the load balanced without one claim per block.
    const uint64_t chunks = uint64_t(concurrency()) * 8;
    const uint64_t grain = std::max<uint64_t>(1, num_blocks / chunks);
    const tbb::blocked_range<uint64_t> range(0, num_blocks, grain);
    arena_->arena.execute([&] {
        tbb::parallel_for(range, [&](const tbb::blocked_range<uint64_t> &r) { fn(ctx, r.begin(), r.end()); },
                          tbb::simple_partitioner());
    });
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
        return {fmt::format("CPU ({} threads)", usable_cores())};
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
