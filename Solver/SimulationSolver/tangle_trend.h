#pragma once
// Whether a tangle has stopped coming apart under its untangling method: the count of
// intersecting edge-face pairs at the start of each committed frame is compared with the
// lowest count since the tangle appeared. The solver warns once when the tangle has set no
// new lowest for kWindow frames, its count stayed well above that lowest in each of the
// last kFrames frames, and it shows no downward trend over the window (the later half of
// the window holds no fewer pairs than the earlier half, and the latest count is within
// 10 % of the window's highest). A rise that falls back, or a count that keeps shrinking
// however slowly, is a tangle coming apart and is not reported. The count cannot tell
// whether the tangle parts later (some do, a few frames on), so the warning states only
// what the counts show.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tolv {

class TangleTrend {
public:
    // Frames in a row whose count is well above the lowest one.
    static constexpr uint32_t kFrames = 3;
    // Frames since the lowest count, over which the count must not fall.
    static constexpr uint32_t kWindow = 8;
    // "Well above": by half the lowest count and by at least this many pairs.
    static constexpr uint32_t kMinGrowth = 4;

    // Adds one frame's count; true exactly once per tracker, at the frame that meets the
    // rule. A count of 0 ends the tangle (the next one starts afresh).
    bool note(uint32_t count) {
        if (count == 0) {
            tracking_ = false;
            grown_frames_ = since_lowest_ = frames_ = 0;
            return false;
        }
        ++frames_;
        latest_ = count;
        std::copy(recent_.begin() + 1, recent_.end(), recent_.begin());
        recent_.back() = count;
        if (!tracking_ || count < lowest_) {
            tracking_ = true;
            lowest_ = count;
            grown_frames_ = since_lowest_ = 0;
            return false;
        }
        ++since_lowest_;
        const bool grown = count - lowest_ >= std::max(lowest_ / 2, kMinGrowth);
        grown_frames_ = grown ? grown_frames_ + 1 : 0;
        if (warned_ || grown_frames_ < kFrames || since_lowest_ < kWindow) return false;
        uint64_t earlier = 0, later = 0;
        for (uint32_t k = 0; k < kWindow; ++k) (k < kWindow / 2 ? earlier : later) += recent_[k];
        const uint32_t peak = *std::max_element(recent_.begin(), recent_.end());
        if (later < earlier || uint64_t(count) * 10 < uint64_t(peak) * 9) return false;
        warned_ = true;
        return true;
    }
    uint32_t lowest() const { return lowest_; }
    // Frames in a row that started with intersecting pairs, the latest included.
    uint32_t frames() const { return frames_; }
    // Frames since the lowest count was set.
    uint32_t since_lowest() const { return since_lowest_; }

    // The warning for the frame at which note() returned true.
    std::string warning(uint32_t frame, const char *method) const {
        return fmt::format(
            "Frame {}: the tangle has not come apart in {} frames under the {} untangling method: its count of "
            "intersecting edge-face pairs has set no new lowest for {} frames and has stayed well above it in the "
            "last {} (lowest {}, now {}). The counts do not tell whether it comes apart later (reported once).",
            frame, frames_, method, since_lowest_, kFrames, lowest_, latest_);
    }

private:
    bool tracking_ = false, warned_ = false;
    uint32_t lowest_ = 0, latest_ = 0, grown_frames_ = 0, since_lowest_ = 0, frames_ = 0;
    std::array<uint32_t, kWindow> recent_{};
};

}  // namespace tolv
