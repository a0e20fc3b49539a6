#pragma once
// Whether a frame's Newton iterations have stopped making progress: each of the last kWindow
// iterations applied less than kStalledStep of its direction (the swept bound and the line
// search cut it down that far), and the directions did not shrink over them. Such a frame
// moves its iterate by less than a tenth of the distance Newton still asks for in kWindow
// iterations, and by the Newton cap it has not gone half of it: it cannot reach the stop
// test. It happens where the state is resolved no finer than single precision allows (a
// cloth pressed between pinned bodies: the pins push with about 1e7 N, so one unit in the
// last place of a body's position changes the energy by about 0.1 to 1 J, while the cloth's
// own Newton step changes it by a thousandth of that, and the line search sees rounding).
// The frame then ends early and is reported as not converged.
#include <cstdint>

namespace tolv::newton {

class NewtonStall {
public:
    // Sixteen: a held frame of a pressed cloth can spend eight such iterations and still reach
    // the stop test later on the host path.
    static constexpr uint32_t kWindow = 16;
    static constexpr float kStalledStep = 0.01f;
    // The direction counts as shrinking when it fell below this fraction of its size at the
    // start of the window.
    static constexpr float kShrunk = 0.5f;

    void reset() { stalled_ = 0; }

    // One iteration: the fraction of its direction that the step applied (1 where the step
    // is not one uniform fraction, as with per-element step bounds) and the direction's
    // size. True when the frame has stopped making progress.
    bool note(float applied_fraction, float direction_size) {
        if (!(applied_fraction < kStalledStep) || !(direction_size > 0.0f)) {
            stalled_ = 0;
            return false;
        }
        sizes_[stalled_ % kWindow] = direction_size;
        ++stalled_;
        if (stalled_ < kWindow) return false;
        const float first = sizes_[stalled_ % kWindow];  // the oldest of the last kWindow
        return !(direction_size < kShrunk * first);
    }

    uint32_t stalled_iterations() const { return stalled_; }

private:
    uint32_t stalled_ = 0;
    float sizes_[kWindow] = {};
};

}  // namespace tolv::newton
