#pragma once
// A counter that threads can wait on until it reaches zero.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tolv {

class WaitGroup {
public:
    explicit WaitGroup(uint32_t count = 0) : state_(std::make_shared<State>()) { state_->count = count; }
    void add(uint32_t n = 1) const {
        std::lock_guard lock(state_->mutex);
        state_->count += n;
    }
    // Returns true when the count reached zero.
    bool done() const {
        std::lock_guard lock(state_->mutex);
        if (--state_->count == 0) {
            state_->cv.notify_all();
            return true;
        }
        return false;
    }
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->count == 0; });
    }
    uint32_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        uint32_t count = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tolv
