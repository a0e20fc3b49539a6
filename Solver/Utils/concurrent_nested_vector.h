#pragma once
// Per-item lists of uint32 values that many parallel tasks append to at once, each item
// guarded by its own one-word spin lock. Usage: resize to the item count, push_back from
// a parallel loop, then sort_unique every item in a second pass (the order of values in
// an item depends on task timing until then), then read `lists` directly.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "nuvra/log.h"

namespace tolv {

class ConcurrentNestedVector {
public:
    std::vector<std::vector<uint32_t>> lists;

    ConcurrentNestedVector() = default;
    ConcurrentNestedVector(const ConcurrentNestedVector &) = delete;
    ConcurrentNestedVector &operator=(const ConcurrentNestedVector &) = delete;

    // n items: items below n keep their values, new ones are empty; every lock is freed.
    // Not to be called while tasks push.
    void resize(size_t n) {
        lists.resize(n);
        locks_.reset();
        if (n > 0) {
            locks_ = std::make_unique<std::atomic<int32_t>[]>(n);
            for (size_t i = 0; i < n; ++i) locks_[i].store(0, std::memory_order_relaxed);
        }
        lock_count_ = n;
    }

    // Appends value to item i; safe from any number of tasks at once.
    void push_back(size_t i, uint32_t value) {
        check_index(i);
        if (i >= lock_count_) nuvra::log_fatal("ConcurrentNestedVector index {} out of range {}.", i, lock_count_);
        std::atomic<int32_t> &lock = locks_[i];
        while (lock.exchange(1, std::memory_order_seq_cst) == 1) {
#if defined(__x86_64__) || defined(_M_X64)
            _mm_pause();
#endif
            while (lock.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
        }
        lists[i].push_back(value);
        lock.store(0, std::memory_order_release);
    }

    // Sorts item i ascending and drops repeated values; after all pushes, no lock taken.
    void sort_unique(size_t i) {
        check_index(i);
        std::vector<uint32_t> &list = lists[i];
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    // Item i, range-checked as push_back is.
    const std::vector<uint32_t> &at(size_t i) const {
        check_index(i);
        return lists[i];
    }

    size_t size() const { return lists.size(); }

private:
    void check_index(size_t i) const {
        if (i >= lists.size()) nuvra::log_fatal("ConcurrentNestedVector index {} out of range {}.", i, lists.size());
    }

    std::unique_ptr<std::atomic<int32_t>[]> locks_;
    uint64_t lock_count_ = 0;
};

}  // namespace tolv
