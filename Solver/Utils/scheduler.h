#pragma once
// The task scheduler behind the CPU parallel loops: a pool over all cores that a
// solver creates and binds to the thread that constructed it.
//
// Each thread keeps a stack of bound schedulers; loops use the most recent one.
// Unbinding removes the given scheduler wherever it stands in the stack, so two
// solvers alive on one thread each keep a working binding, whichever is destroyed
// first. A thread with no binding uses a process-wide default scheduler.
#include <cstdint>
#include <functional>
#include <memory>

namespace tolv {

class TaskScheduler {
public:
    // threads = 0: one worker per core of the process's affinity mask.
    explicit TaskScheduler(uint32_t threads = 0);
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler &) = delete;
    TaskScheduler &operator=(const TaskScheduler &) = delete;

    uint32_t concurrency() const;
    // Binds this scheduler to the calling thread (on top of any earlier binding).
    void bind();
    // Removes this scheduler's most recent binding from the calling thread.
    void unbind();
    bool bound_to_this_thread() const;

    // The scheduler bound most recently to the calling thread, or the default one.
    static TaskScheduler &current();
    // The cores the process may run on (its affinity mask; at least 1).
    static uint32_t hardware_threads();

    // Runs task(k) for k in [0, count) concurrently and waits for all of them.
    // An exception thrown by a task reaches the caller after every task has ended.
    void run_tasks(uint32_t count, const std::function<void(uint32_t)> &task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolv
