#pragma once
// Atomic operations on buffer elements (float and uint), via std::atomic_ref.
#include <atomic>
#include <cmath>
#include <cstdint>

namespace nuvra::compute {

template <typename T> inline T atomic_fetch_add(T &ref, T v) {
    return std::atomic_ref<T>(ref).fetch_add(v, std::memory_order_relaxed);
}
template <typename T> inline T atomic_fetch_sub(T &ref, T v) {
    return std::atomic_ref<T>(ref).fetch_sub(v, std::memory_order_relaxed);
}
template <typename T> inline T atomic_fetch_or(T &ref, T v) {
    return std::atomic_ref<T>(ref).fetch_or(v, std::memory_order_relaxed);
}
template <typename T> inline T atomic_exchange(T &ref, T v) {
    return std::atomic_ref<T>(ref).exchange(v, std::memory_order_relaxed);
}
// Returns the old value; stores desired only when the old value equals expected.
template <typename T> inline T atomic_compare_exchange(T &ref, T expected, T desired) {
    std::atomic_ref<T>(ref).compare_exchange_strong(expected, desired, std::memory_order_relaxed);
    return expected;
}
// Min and max return the old value. For floats a NaN argument never replaces.
template <typename T> inline T atomic_fetch_min(T &ref, T v) {
    std::atomic_ref<T> a(ref);
    T cur = a.load(std::memory_order_relaxed);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}
template <typename T> inline T atomic_fetch_max(T &ref, T v) {
    std::atomic_ref<T> a(ref);
    T cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
    return cur;
}
template <typename T> inline T atomic_load(T &ref) { return std::atomic_ref<T>(ref).load(std::memory_order_relaxed); }

}  // namespace nuvra::compute
