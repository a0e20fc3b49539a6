#pragma once
// Progress of a long frame: the Newton loop asks after each iteration whether a progress
// line is due; one is due once the frame has run for the interval since its start or
// since the last line, so a frame that takes minutes shows it is moving.
#include <chrono>

namespace tolv {

// Seconds between two progress lines of one frame.
inline constexpr double kFrameProgressIntervalSeconds = 5.0;

class FrameProgress {
public:
    explicit FrameProgress(double interval_seconds)
        : interval_(interval_seconds), start_(Clock::now()), last_(start_) {}
    // True (and the interval restarts) when the interval has passed since the last line.
    bool take_due() {
        const Clock::time_point now = Clock::now();
        if (std::chrono::duration<double>(now - last_).count() < interval_) return false;
        last_ = now;
        return true;
    }
    double elapsed_seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    double interval_;
    Clock::time_point start_, last_;
};

}  // namespace tolv
