#pragma once
// 64-bit determinism fingerprints of intermediate results (FNV-1a steps from a fixed
// seed). Comparing the "[DET]" lines of two runs shows the first checkpoint at which
// their data differ.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Application/scene_params.h"
#include "Solver/CollisionDetector/Untangling/resolver_math.h"
#include "nuvra/log.h"
#include "nuvra/vector.h"

namespace tolv {

class DetHash {
public:
    static constexpr uint64_t kSeed = untangle::kDetHashSeed;
    static constexpr uint64_t kPrime = untangle::kFnvPrime;

    void mix_bytes(const void *data, size_t size) { state_ = untangle::fnv1a_bytes(state_, data, size); }

    // The eight bytes of the value, least significant first. Narrower values are widened:
    // unsigned integers and bools with zero bits, signed integers by sign extension.
    template <typename T>
        requires std::integral<T>
    void mix_u64(T value) {
        uint64_t wide;
        if constexpr (std::is_same_v<T, bool>) wide = value ? 1u : 0u;
        else if constexpr (std::is_signed_v<T>) wide = uint64_t(int64_t(value));
        else wide = uint64_t(value);
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(wide >> (8 * i));
        mix_bytes(bytes, 8);
    }

    // A float3 slot: its three components, then four zero bytes in place of the fourth
    // word, whatever that word holds. Equals mixing the 16 stored bytes of a slot whose
    // fourth word is zero, and never depends on bytes no writer defined.
    void mix_float3(const nuvra::float3 &v) {
        const float xyz[3] = {v.x, v.y, v.z};
        mix_bytes(xyz, sizeof(xyz));
        const unsigned char zero[4] = {0, 0, 0, 0};
        mix_bytes(zero, sizeof(zero));
    }

    // The element count (as mix_u64), then each element's bytes in memory order; float3
    // elements as mix_float3.
    template <typename T> void mix_array(std::span<const T> list) {
        static_assert(std::is_trivially_copyable_v<T>, "mix_array hashes raw element bytes");
        mix_u64(uint64_t(list.size()));
        if constexpr (std::is_same_v<T, nuvra::float3>) {
            for (const nuvra::float3 &v : list) mix_float3(v);
        } else {
            if (!list.empty()) mix_bytes(list.data(), list.size_bytes());
        }
    }
    template <typename T> void mix_array(const std::vector<T> &list) { mix_array(std::span<const T>(list)); }

    uint64_t value() const { return state_; }

private:
    uint64_t state_ = kSeed;
};

// For writers of float3 slots that are hashed as raw bytes: clears the fourth word.
inline void clear_slot_fourth_word(nuvra::float3 &v) { v.pad_ = 0.0f; }

// With prp_debug set: info line "[DET] {tag} {hash:016x}"; otherwise nothing.
inline void log_det_hash(std::string_view tag, uint64_t hash) {
    if (get_scene_params().prp_debug) nuvra::log_info("[DET] {} {:016x}", tag, hash);
}

}  // namespace tolv
