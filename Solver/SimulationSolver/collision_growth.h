#pragma once
// The grow-and-retry protocol of the collision passes: a pass whose counts overflow its
// lists grows the lists and runs again, a bounded number of times.
#include <cstdint>

#include "nuvra/log.h"

namespace tolv {

inline constexpr uint32_t kMaxCollisionGrowths = 10;

// fits() answers whether the last pass fitted its lists; grow_and_rerun() grows them and
// repeats the pass. After kMaxCollisionGrowths growths a pass that still overflows is an
// input error (the scene asks for more than the lists can give); `message` takes the
// number of growths. With log_attempts every growth is announced at info level.
template <typename Fits, typename GrowAndRerun>
void grow_until_fits(Fits &&fits, GrowAndRerun &&grow_and_rerun, const char *message,
                     bool log_attempts) {
    for (uint32_t attempt = 1; !fits(); ++attempt) {
        if (attempt > kMaxCollisionGrowths)
            nuvra::log_error_and_throw("{}", fmt::format(fmt::runtime(message), kMaxCollisionGrowths));
        if (log_attempts)
            nuvra::log_info("Broadphase collision count out of range, reallocate buffers and retry (attempt {}).", attempt);
        grow_and_rerun();
    }
}

}  // namespace tolv
