#include "Solver/Utils/scheduler.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace tolv {

namespace {
thread_local std::vector<TaskScheduler *> t_bound;
}

struct TaskScheduler::Impl {
    tbb::task_arena arena;
    explicit Impl(int threads) : arena(threads) {}
};

uint32_t TaskScheduler::hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

TaskScheduler::TaskScheduler(uint32_t threads)
    : impl_(std::make_unique<Impl>(int(threads == 0 ? hardware_threads() : threads))) {}

TaskScheduler::~TaskScheduler() {
    // A scheduler destroyed while still bound must not stay reachable from this thread.
    std::erase(t_bound, this);
}

uint32_t TaskScheduler::concurrency() const { return uint32_t(impl_->arena.max_concurrency()); }

void TaskScheduler::bind() { t_bound.push_back(this); }

void TaskScheduler::unbind() {
    auto it = std::find(t_bound.rbegin(), t_bound.rend(), this);
    if (it != t_bound.rend()) t_bound.erase(std::next(it).base());
}

bool TaskScheduler::bound_to_this_thread() const {
    return std::find(t_bound.begin(), t_bound.end(), this) != t_bound.end();
}

TaskScheduler &TaskScheduler::current() {
    if (!t_bound.empty()) return *t_bound.back();
    static TaskScheduler *fallback = new TaskScheduler();  // lives until exit
    return *fallback;
}

void TaskScheduler::run_tasks(uint32_t count, const std::function<void(uint32_t)> &task) {
    if (count == 0) return;
    if (count == 1) {
        task(0);
        return;
    }
    impl_->arena.execute([&] {
        tbb::task_group group;
        for (uint32_t k = 1; k < count; ++k) group.run([&task, k] { task(k); });
        // The calling thread takes one share of the work and then waits for the rest.
        try {
            task(0);
        } catch (...) {
            group.wait();
            throw;
        }
        group.wait();
    });
}

}  // namespace tolv
