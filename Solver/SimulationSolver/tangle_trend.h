#pragma once
// Whether a tangle keeps getting worse under its untangling method: the count of
// intersecting edge-face pairs at the start of each committed frame is compared with the
// lowest count since the tangle appeared. A count that stays well above that lowest one
// for several frames in a row means the method is not parting this tangle; the solver
// warns once then.
#include <algorithm>
#include <cstdint>

namespace tolv {

class TangleTrend {
public:
    // Frames in a row whose count is well above the lowest one before the warning.
    static constexpr uint32_t kFrames = 3;
    // "Well above": by half the lowest count and by at least this many pairs.
    static constexpr uint32_t kMinGrowth = 4;

    // Adds one frame's count; true exactly once per tracker, at the frame that completes
    // the run of grown frames. A count of 0 ends the tangle (the next one starts afresh).
    bool note(uint32_t count) {
        if (count == 0) {
            tracking_ = false;
            grown_frames_ = 0;
            return false;
        }
        if (!tracking_ || count < lowest_) {
            tracking_ = true;
            lowest_ = count;
            grown_frames_ = 0;
            return false;
        }
        const bool grown = count - lowest_ >= std::max(lowest_ / 2, kMinGrowth);
        grown_frames_ = grown ? grown_frames_ + 1 : 0;
        if (grown_frames_ < kFrames || warned_) return false;
        warned_ = true;
        return true;
    }
    uint32_t lowest() const { return lowest_; }

private:
    bool tracking_ = false, warned_ = false;
    uint32_t lowest_ = 0, grown_frames_ = 0;
};

}  // namespace tolv
