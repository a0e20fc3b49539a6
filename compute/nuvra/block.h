#pragma once
// Block kernels: one call runs a whole thread block of 256 lanes. Code between two
// barriers is a loop over the block's active lanes; shared arrays are locals of the
// block function; lanes past the dispatch size, or that returned early, are inactive.
// Warp operations combine the active lanes of each group of 32.
#include <array>
#include <cstdint>

#include "nuvra/vector.h"

namespace nuvra::compute {

inline constexpr uint32_t kBlockSize = 256;
inline constexpr uint32_t kWarpSize = 32;
inline constexpr uint32_t kWarpsPerBlock = kBlockSize / kWarpSize;

template <typename T> using LaneArray = std::array<T, kBlockSize>;

class Block {
public:
    Block(uint32_t block_id, uint32_t dispatch_size) : block_id_(block_id), dispatch_size_(dispatch_size) {
        const uint64_t base = uint64_t(block_id) * kBlockSize;
        const uint32_t live = base >= dispatch_size ? 0u : uint32_t(std::min<uint64_t>(kBlockSize, dispatch_size - base));
        for (uint32_t r = 0; r < kBlockSize; ++r) active_[r] = r < live;
    }

    uint32_t block_id() const { return block_id_; }
    uint32_t dispatch_size() const { return dispatch_size_; }
    // Dispatch index of lane r.
    uint32_t thread_id(uint32_t r) const { return block_id_ * kBlockSize + r; }
    bool active(uint32_t r) const { return active_[r]; }
    // Lane r returns early: it takes no part in later steps.
    void exit_lane(uint32_t r) { active_[r] = false; }
    uint32_t active_lanes() const {
        uint32_t c = 0;
        for (bool a : active_) c += a;
        return c;
    }
    bool any_active() const {
        for (bool a : active_)
            if (a) return true;
        return false;
    }

    // Runs f(r) for every active lane, in lane order: the code between two barriers.
    template <typename F> void lanes(F &&f) const {
        for (uint32_t r = 0; r < kBlockSize; ++r)
            if (active_[r]) f(r);
    }
    // Runs f(r) for the active lanes of warp w.
    template <typename F> void warp_lanes(uint32_t w, F &&f) const {
        for (uint32_t r = w * kWarpSize; r < (w + 1) * kWarpSize; ++r)
            if (active_[r]) f(r);
    }
    // Lanes run one step at a time, so a barrier only separates two lane loops.
    void barrier() const {}

private:
    uint32_t block_id_;
    uint32_t dispatch_size_;
    std::array<bool, kBlockSize> active_;
};

// Number of active lanes in warp w.
inline uint32_t warp_active_count(const Block &b, uint32_t w) {
    uint32_t c = 0;
    b.warp_lanes(w, [&](uint32_t) { ++c; });
    return c;
}

// out[r] = combination of in over the active lanes of r's warp, for every active r.
template <typename T, typename Op>
void warp_combine(const Block &b, const LaneArray<T> &in, LaneArray<T> &out, Op op) {
    for (uint32_t w = 0; w < kWarpsPerBlock; ++w) {
        bool first = true;
        T acc{};
        b.warp_lanes(w, [&](uint32_t r) {
            acc = first ? in[r] : op(acc, in[r]);
            first = false;
        });
        b.warp_lanes(w, [&](uint32_t r) { out[r] = acc; });
    }
}

template <typename T> void warp_active_sum(const Block &b, const LaneArray<T> &in, LaneArray<T> &out) {
    warp_combine(b, in, out, [](const T &a, const T &c) { return a + c; });
}
template <typename T> void warp_active_min(const Block &b, const LaneArray<T> &in, LaneArray<T> &out) {
    if constexpr (std::is_arithmetic_v<T>) warp_combine(b, in, out, [](T a, T c) { return c < a ? c : a; });
    else warp_combine(b, in, out, [](const T &a, const T &c) { return nuvra::min(a, c); });
}
template <typename T> void warp_active_max(const Block &b, const LaneArray<T> &in, LaneArray<T> &out) {
    if constexpr (std::is_arithmetic_v<T>) warp_combine(b, in, out, [](T a, T c) { return a < c ? c : a; });
    else warp_combine(b, in, out, [](const T &a, const T &c) { return nuvra::max(a, c); });
}
// out[r] = sum of in over the active lanes of r's warp below r.
template <typename T> void warp_prefix_sum(const Block &b, const LaneArray<T> &in, LaneArray<T> &out) {
    for (uint32_t w = 0; w < kWarpsPerBlock; ++w) {
        T acc{};
        b.warp_lanes(w, [&](uint32_t r) {
            const T v = in[r];
            out[r] = acc;
            acc = acc + v;
        });
    }
}
// The value of lane `lane` (0..31) of warp w.
template <typename T> T warp_read_lane(const LaneArray<T> &in, uint32_t w, uint32_t lane) {
    return in[w * kWarpSize + lane];
}

}  // namespace nuvra::compute
