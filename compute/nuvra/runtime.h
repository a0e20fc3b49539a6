#pragma once
// The CPU compute layer: context, devices, streams, buffers and kernels.
//
// A "device" runs kernels on all cores of this machine. Kernels are C++ callables
// wrapped into shader handles; a dispatch of n threads runs blocks of 256 threads.
// Stream commands execute eagerly, in order, when they are recorded.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "nuvra/block.h"
#include "nuvra/log.h"
#include "nuvra/vector.h"

namespace nuvra::compute {

#if defined(NUVRA_BOUNDS_CHECK) || !defined(NDEBUG)
inline constexpr bool kBoundsCheck = true;
#else
inline constexpr bool kBoundsCheck = false;
#endif

// Order in which a device runs the blocks of a dispatch. Results that must not
// depend on block order can be checked by running the same work in each order.
enum class BlockOrder : uint32_t { Parallel = 0, OneThread = 1, Shuffled = 2 };

// Options of a kernel build. The CPU layer compiles nothing, so they are carried unchanged.
struct ShaderOption {
    bool enable_cache = true;
    bool enable_fast_math = false;
    std::string name;
    std::string native_include;
};

// What a device has run since it was made or since its last reset: dispatches (kernel
// runs with n > 0), the blocks they ran, the wall time spent inside them, and downloads
// (copies from a buffer to host memory). Counting is always on; the wall time is taken
// only while the device's dispatch timing is on (two clock reads cost about 50 ns, ten
// times a one-block dispatch), and stays 0 otherwise.
struct DispatchStats {
    uint64_t dispatches = 0;
    uint64_t blocks = 0;
    uint64_t dispatch_ns = 0;
    uint64_t downloads = 0;
    // Dispatches of more than two blocks that ran on the calling thread alone because
    // their measured work was too little to pay for waking workers.
    uint64_t caller_dispatches = 0;
};

struct DeviceConfig {
    BlockOrder block_order = BlockOrder::Parallel;
    uint64_t shuffle_seed = 0x5eedULL;
};

// Cores this process may run on: the CPUs of the calling thread's affinity mask (at least
// 1; the hardware thread count when the mask cannot be read). Under taskset or a
// container's CPU set this is fewer than the machine has, and a pool with more threads
// than it would only make them share cores.
uint32_t usable_cores() noexcept;

// Device assertions log an error, count and let the kernel go on.
uint64_t device_assert_count() noexcept;
void reset_device_assert_count() noexcept;
namespace detail {
void device_assert_failed(std::string_view message) noexcept;
[[noreturn]] void out_of_bounds(size_t index, size_t size);
}  // namespace detail
template <typename... Args> inline void device_assert(bool condition, fmt::format_string<Args...> f, Args &&...args) {
    if (!condition) [[unlikely]]
        detail::device_assert_failed(fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {

// Signature of the per-chunk entry of a dispatch: runs blocks [first, last).
using BlockRangeFn = void (*)(const void *ctx, uint64_t first, uint64_t last);

class DeviceImpl {
public:
    DeviceImpl(std::string backend, const DeviceConfig &config);
    ~DeviceImpl();
    DeviceImpl(const DeviceImpl &) = delete;
    DeviceImpl &operator=(const DeviceImpl &) = delete;

    const std::string &backend() const { return backend_; }
    BlockOrder block_order() const { return order_.load(std::memory_order_relaxed); }
    void set_block_order(BlockOrder order, uint64_t seed) {
        order_.store(order, std::memory_order_relaxed);
        seed_ = seed;
    }
    uint32_t concurrency() const;

    void *allocate(size_t bytes);
    void deallocate(void *p, size_t bytes) noexcept;
    void shader_created() noexcept { live_shaders_.fetch_add(1, std::memory_order_relaxed); }
    void shader_released() noexcept { live_shaders_.fetch_sub(1, std::memory_order_relaxed); }
    size_t live_buffer_bytes() const noexcept { return live_bytes_.load(); }
    size_t live_buffers() const noexcept { return live_buffers_.load(); }
    size_t live_shaders() const noexcept { return live_shaders_.load(); }

    // Runs fn over all blocks in [0, num_blocks) following the block order, and counts
    // the dispatch in the statistics.
    // block_ns, when given, is the kernel's measured work per block (see KernelBase).
    void run_blocks(uint64_t num_blocks, BlockRangeFn fn, const void *ctx, std::atomic<uint32_t> *block_ns = nullptr);
    void count_download() noexcept { stats_.downloads.fetch_add(1, std::memory_order_relaxed); }
    DispatchStats dispatch_stats() const noexcept;
    void reset_dispatch_stats() noexcept;
    void set_dispatch_timing(bool on) noexcept;
    bool dispatch_timing() const noexcept;
    // Byte copy; large copies are spread over the device's cores.
    void copy_bytes(void *dst, const void *src, size_t bytes);

private:
    struct Arena;
    void run_blocks_ordered(uint64_t num_blocks, BlockRangeFn fn, const void *ctx, std::atomic<uint32_t> *block_ns);
    // On a line of their own: the dispatching thread writes them, workers never touch them.
    struct alignas(64) Counters {
        std::atomic<uint64_t> dispatches{0}, blocks{0}, dispatch_ns{0}, downloads{0}, caller_dispatches{0};
        std::atomic<bool> timing{false};
    };
    std::string backend_;
    std::atomic<BlockOrder> order_;
    uint64_t seed_;
    std::unique_ptr<Arena> arena_;
    std::atomic<size_t> live_bytes_{0}, live_buffers_{0}, live_shaders_{0};
    Counters stats_;
};

class StreamImpl {
public:
    explicit StreamImpl(std::shared_ptr<DeviceImpl> device, uint32_t tag) : device_(std::move(device)), tag_(tag) {}
    const std::shared_ptr<DeviceImpl> &device() const { return device_; }
    uint32_t tag() const { return tag_; }
    uint64_t commands() const { return commands_; }
    void count_command() { ++commands_; }

private:
    std::shared_ptr<DeviceImpl> device_;
    uint32_t tag_;
    uint64_t commands_ = 0;
};

// Registry of live Device and Stream handles by address, so that addresses that
// cross a language boundary can be checked before use.
void register_device(const void *handle, const std::shared_ptr<DeviceImpl> &impl);
void unregister_device(const void *handle) noexcept;
void register_stream(const void *handle, const std::shared_ptr<StreamImpl> &impl);
void unregister_stream(const void *handle) noexcept;
std::shared_ptr<DeviceImpl> find_device(uint64_t address);
std::shared_ptr<StreamImpl> find_stream(uint64_t address);

}  // namespace detail

template <typename T> class Buffer;

// A window of a buffer: offset and count, both in elements. Views are passed to
// kernels by value and own nothing.
template <typename T> class BufferView {
public:
    using value_type = T;
    BufferView() = default;
    BufferView(T *data, size_t size, size_t offset = 0) : data_(data), size_(size), offset_(offset) {}

    size_t size() const { return size_; }
    size_t size_bytes() const { return size_ * sizeof(T); }
    size_t offset() const { return offset_; }
    T *data() const { return data_; }
    bool empty() const { return size_ == 0; }

    T &operator[](size_t i) const {
        if constexpr (kBoundsCheck) {
            if (i >= size_) [[unlikely]]
                detail::out_of_bounds(i, size_);
        }
        return data_[i];
    }
    T &read(size_t i) const { return (*this)[i]; }
    void write(size_t i, const T &v) const { (*this)[i] = v; }

    BufferView subview(size_t offset, size_t count) const {
        if (offset > size_ || count > size_ - offset)
            log_fatal("Buffer view [{}, {}) out of range of {} elements", offset, offset + count, size_);
        return BufferView(data_ + offset, count, offset_ + offset);
    }

    struct UploadCommand {
        BufferView dst;
        const void *src;
        void execute(detail::DeviceImpl *dev) const { dev->copy_bytes(dst.data(), src, dst.size_bytes()); }
    };
    struct DownloadCommand {
        BufferView src;
        void *dst;
        void execute(detail::DeviceImpl *dev) const {
            dev->count_download();
            dev->copy_bytes(dst, src.data(), src.size_bytes());
        }
    };
    struct CopyCommand {
        BufferView dst, src;
        void execute(detail::DeviceImpl *dev) const {
            if (dst.size() != src.size())
                log_fatal("Buffer copy size mismatch: {} != {}", dst.size(), src.size());
            dev->copy_bytes(dst.data(), src.data(), dst.size_bytes());
        }
    };
    // Host memory -> this view (size() elements).
    UploadCommand copy_from(const void *host) const { return {*this, host}; }
    // This view -> host memory (size() elements).
    DownloadCommand copy_to(void *host) const { return {*this, host}; }
    // Another view of equal size -> this view.
    CopyCommand copy_from(BufferView other) const { return {*this, other}; }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
    size_t offset_ = 0;
};

// A device allocation of `size` elements of T. Handles start empty; a filled
// handle keeps its own reference to the device and releases through it.
template <typename T> class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "buffer elements are copied as bytes");

public:
    using value_type = T;
    Buffer() = default;
    Buffer(std::shared_ptr<detail::DeviceImpl> device, size_t size) : device_(std::move(device)), size_(size) {
        data_ = static_cast<T *>(device_->allocate(size * sizeof(T)));
    }
    // A buffer over `size` elements of host memory that the caller owns and keeps in
    // place for the buffer's lifetime (the device reads and writes host memory directly).
    Buffer(std::shared_ptr<detail::DeviceImpl> device, T *host_memory, size_t size)
        : device_(std::move(device)), data_(host_memory), size_(size), owned_(false) {}
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&o) noexcept : device_(std::move(o.device_)), data_(o.data_), size_(o.size_), owned_(o.owned_) {
        o.data_ = nullptr;
        o.size_ = 0;
        o.owned_ = true;
    }
    Buffer &operator=(Buffer &&o) noexcept {
        if (this != &o) {
            release();
            device_ = std::move(o.device_);
            data_ = o.data_;
            size_ = o.size_;
            owned_ = o.owned_;
            o.data_ = nullptr;
            o.size_ = 0;
            o.owned_ = true;
        }
        return *this;
    }
    ~Buffer() { release(); }

    void release() noexcept {
        if (data_ && owned_) device_->deallocate(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
        owned_ = true;
        device_.reset();
    }
    bool valid() const { return data_ != nullptr; }
    // False for a buffer over caller-owned host memory.
    bool owns_memory() const { return owned_; }
    explicit operator bool() const { return valid(); }
    size_t size() const { return size_; }
    size_t size_bytes() const { return size_ * sizeof(T); }
    T *data() const { return data_; }
    const std::shared_ptr<detail::DeviceImpl> &device_impl() const { return device_; }

    BufferView<T> view() const { return BufferView<T>(data_, size_, 0); }
    BufferView<T> view(size_t offset, size_t count) const { return view().subview(offset, count); }
    operator BufferView<T>() const { return view(); }

    auto copy_from(const void *host) const { return view().copy_from(host); }
    auto copy_to(void *host) const { return view().copy_to(host); }
    auto copy_from(BufferView<T> other) const { return view().copy_from(other); }

private:
    std::shared_ptr<detail::DeviceImpl> device_;
    T *data_ = nullptr;
    size_t size_ = 0;
    bool owned_ = true;
};

namespace detail {

template <typename... Args> struct KernelBase {
    virtual ~KernelBase() = default;
    // Work of one block in nanoseconds as last measured (0: not yet), which lets a
    // dispatch of little work run on the calling thread.
    mutable std::atomic<uint32_t> block_ns{0};
    virtual void run(uint64_t first_block, uint64_t last_block, uint32_t n, const Args &...args) const = 0;
};

// One call per thread index; a chunk of consecutive blocks is one tight loop.
template <typename F, typename... Args> struct ThreadKernel final : KernelBase<Args...> {
    F fn;
    explicit ThreadKernel(F f) : fn(std::move(f)) {}
    void run(uint64_t first_block, uint64_t last_block, uint32_t n, const Args &...args) const override {
        const uint32_t begin = uint32_t(first_block * kBlockSize);
        const uint32_t end = uint32_t(std::min<uint64_t>(last_block * kBlockSize, n));
        for (uint32_t i = begin; i < end; ++i) fn(i, args...);
    }
};

// One call per block of 256 lanes.
template <typename F, typename... Args> struct BlockKernel final : KernelBase<Args...> {
    F fn;
    explicit BlockKernel(F f) : fn(std::move(f)) {}
    void run(uint64_t first_block, uint64_t last_block, uint32_t n, const Args &...args) const override {
        for (uint64_t b = first_block; b < last_block; ++b) {
            Block block(uint32_t(b), n);
            fn(block, args...);
        }
    }
};

template <typename T> struct CallableTraits : CallableTraits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A> struct CallableTraits<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A> struct CallableTraits<R (C::*)(A...)> {
    using args = std::tuple<A...>;
};
template <typename R, typename... A> struct CallableTraits<R (*)(A...)> {
    using args = std::tuple<A...>;
};

}  // namespace detail

template <size_t Dim, typename... Args> class Shader;

// A compiled one-dimensional kernel. Handles start empty; a filled handle keeps its
// own reference to the device that made it and releases through it.
template <typename... Args> class Shader<1, Args...> {
public:
    Shader() = default;
    Shader(std::shared_ptr<detail::DeviceImpl> device, std::unique_ptr<detail::KernelBase<Args...>> kernel)
        : device_(std::move(device)), kernel_(std::move(kernel)) {
        device_->shader_created();
    }
    Shader(const Shader &) = delete;
    Shader &operator=(const Shader &) = delete;
    Shader(Shader &&o) noexcept = default;
    Shader &operator=(Shader &&o) noexcept {
        if (this != &o) {
            release();
            device_ = std::move(o.device_);
            kernel_ = std::move(o.kernel_);
        }
        return *this;
    }
    ~Shader() { release(); }

    void release() noexcept {
        if (kernel_) {
            kernel_.reset();
            device_->shader_released();
        }
        device_.reset();
    }
    bool valid() const { return kernel_ != nullptr; }
    explicit operator bool() const { return valid(); }

    struct DispatchCommand {
        const Shader *shader;
        std::tuple<std::decay_t<Args>...> args;
        uint32_t n;
        void execute(detail::DeviceImpl *) const { shader->run(n, args); }
    };
    struct Invocation {
        const Shader *shader;
        std::tuple<std::decay_t<Args>...> args;
        DispatchCommand dispatch(uint32_t n) && { return {shader, std::move(args), n}; }
        DispatchCommand dispatch(uint32_t n) const & { return {shader, args, n}; }
    };
    Invocation operator()(Args... args) const { return {this, std::tuple<std::decay_t<Args>...>(std::move(args)...)}; }

    // Runs n threads now (the stream's eager execution calls this).
    void run(uint32_t n, const std::tuple<std::decay_t<Args>...> &args) const {
        if (!kernel_) log_fatal("Dispatch of an empty shader handle");
        if (n == 0) return;
        struct Ctx {
            const detail::KernelBase<Args...> *kernel;
            const std::tuple<std::decay_t<Args>...> *args;
            uint32_t n;
        } ctx{kernel_.get(), &args, n};
        const uint64_t blocks = (uint64_t(n) + kBlockSize - 1) / kBlockSize;
        device_->run_blocks(
            blocks,
            [](const void *p, uint64_t first, uint64_t last) {
                const Ctx &c = *static_cast<const Ctx *>(p);
                std::apply([&](const auto &...a) { c.kernel->run(first, last, c.n, a...); }, *c.args);
            },
            &ctx, &kernel_->block_ns);
    }

private:
    std::shared_ptr<detail::DeviceImpl> device_;
    std::unique_ptr<detail::KernelBase<Args...>> kernel_;
};

class Stream;

// A reference-counted device. Copies are not allowed; moving keeps the registry in step.
class Device {
public:
    Device() = default;
    explicit Device(std::shared_ptr<detail::DeviceImpl> impl);
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    Device(Device &&o) noexcept;
    Device &operator=(Device &&o) noexcept;
    ~Device();

    bool valid() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::DeviceImpl> &impl() const { return impl_; }
    // Another handle to the same device.
    Device share() const { return Device(impl_); }
    const std::string &backend_name() const { return impl_->backend(); }
    void set_block_order(BlockOrder order, uint64_t seed = 0x5eedULL) { impl_->set_block_order(order, seed); }
    BlockOrder block_order() const { return impl_->block_order(); }
    DispatchStats dispatch_stats() const { return impl_->dispatch_stats(); }
    void reset_dispatch_stats() { impl_->reset_dispatch_stats(); }
    // Whether dispatches add their wall time to dispatch_stats().dispatch_ns (off by default).
    void set_dispatch_timing(bool on) { impl_->set_dispatch_timing(on); }
    bool dispatch_timing() const { return impl_->dispatch_timing(); }

    Stream create_stream(uint32_t tag = 1) const;

    template <typename T> Buffer<T> create_buffer(size_t size) const {
        if (size == 0) {
            log_error("Cannot create a buffer of zero elements.");
            throw std::runtime_error("Cannot create a buffer of zero elements.");
        }
        return Buffer<T>(impl_, size);
    }
    // A buffer over the host array's memory, which must stay in place (no resize) and
    // outlive the buffer. Refuses an empty array.
    template <typename T> Buffer<T> create_buffer_over_host(std::vector<T> &host) const {
        if (host.empty()) {
            log_error("Cannot create a buffer over an empty host array.");
            throw std::runtime_error("Cannot create a buffer over an empty host array.");
        }
        return Buffer<T>(impl_, host.data(), host.size());
    }

    // Wraps a callable void(uint tid, Args...) into a thread kernel.
    template <typename... Args, typename F> Shader<1, Args...> compile_kernel(F fn) const {
        return Shader<1, Args...>(impl_, std::make_unique<detail::ThreadKernel<F, Args...>>(std::move(fn)));
    }
    template <typename F> auto compile(F fn) const {
        using A = typename detail::CallableTraits<F>::args;
        return compile_from_tuple(std::move(fn), static_cast<A *>(nullptr));
    }
    // Wraps a callable void(Block &, Args...) into a block kernel (256 lanes a call).
    template <typename... Args, typename F> Shader<1, Args...> compile_block_kernel(F fn) const {
        return Shader<1, Args...>(impl_, std::make_unique<detail::BlockKernel<F, Args...>>(std::move(fn)));
    }
    template <typename F> auto compile_block(F fn) const {
        using A = typename detail::CallableTraits<F>::args;
        return compile_block_from_tuple(std::move(fn), static_cast<A *>(nullptr));
    }

    // A new handle to the same device, if address names a live Device of this process.
    static std::optional<Device> from_address(uint64_t address);

private:
    template <typename F, typename Tid, typename... Args> auto compile_from_tuple(F fn, std::tuple<Tid, Args...> *) const {
        return compile_kernel<std::decay_t<Args>...>(std::move(fn));
    }
    template <typename F, typename B, typename... Args>
    auto compile_block_from_tuple(F fn, std::tuple<B, Args...> *) const {
        return compile_block_kernel<std::decay_t<Args>...>(std::move(fn));
    }
    std::shared_ptr<detail::DeviceImpl> impl_;
};

struct SynchronizeCommand {
    void execute(detail::DeviceImpl *) const {}
};
inline SynchronizeCommand synchronize() { return {}; }

// Commands run eagerly and in order when recorded; synchronize has nothing to wait for.
class Stream {
public:
    Stream() = default;
    explicit Stream(std::shared_ptr<detail::StreamImpl> impl);
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    Stream(Stream &&o) noexcept;
    Stream &operator=(Stream &&o) noexcept;
    ~Stream();

    bool valid() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::StreamImpl> &impl() const { return impl_; }
    uint64_t command_count() const { return impl_ ? impl_->commands() : 0; }

    template <typename Cmd> Stream &operator<<(const Cmd &cmd) {
        if (!impl_) log_fatal("Command recorded on an empty stream handle");
        impl_->count_command();
        cmd.execute(impl_->device().get());
        return *this;
    }
    void synchronize() {}

    static std::optional<Stream> from_address(uint64_t address);

private:
    std::shared_ptr<detail::StreamImpl> impl_;
};

// Entry point: lists backends' devices and creates devices. Loads nothing from its path.
class Context {
public:
    explicit Context(std::string binary_path) : path_(std::move(binary_path)) {}
    const std::string &path() const { return path_; }
    // "cpu" lists this machine; "cuda", "dx" and "metal" are known and list nothing.
    std::vector<std::string> backend_device_names(std::string_view backend) const;
    std::vector<std::string> installed_backends() const { return {"cpu"}; }
    Device create_device(std::string_view backend, const DeviceConfig *config = nullptr,
                         bool enable_validation = false) const;

private:
    std::string path_;
};

}  // namespace nuvra::compute
