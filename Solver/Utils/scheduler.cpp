#include "Solver/Utils/scheduler.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "nuvra/runtime.h"

namespace tolv {

namespace {
// Bindings of every thread, so that a scheduler destroyed on another thread than the
// one it was bound to can still remove itself everywhere.
struct Bindings {
    std::mutex mutex;
    std::unordered_map<std::thread::id, std::vector<TaskScheduler *>> stacks;
};
Bindings &bindings() {
    static Bindings *b = new Bindings;  // lives until exit
    return *b;
}
// The scheduler whose task the calling thread is running: a loop started inside a
// task stays on that task's scheduler.
thread_local TaskScheduler *t_executing = nullptr;
}  // namespace

struct TaskScheduler::Impl {
    tbb::task_arena arena;
    explicit Impl(int threads) : arena(threads) {}
};

uint32_t TaskScheduler::hardware_threads() { return nuvra::compute::usable_cores(); }

TaskScheduler::TaskScheduler(uint32_t threads)
    : impl_(std::make_unique<Impl>(int(threads == 0 ? hardware_threads() : threads))) {}

TaskScheduler::~TaskScheduler() {
    auto &b = bindings();
    std::lock_guard lock(b.mutex);
    for (auto &[id, stack] : b.stacks) std::erase(stack, this);
}

uint32_t TaskScheduler::concurrency() const { return uint32_t(impl_->arena.max_concurrency()); }

void TaskScheduler::bind() {
    auto &b = bindings();
    std::lock_guard lock(b.mutex);
    b.stacks[std::this_thread::get_id()].push_back(this);
}

void TaskScheduler::unbind() {
    auto &b = bindings();
    std::lock_guard lock(b.mutex);
    auto found = b.stacks.find(std::this_thread::get_id());
    if (found == b.stacks.end()) return;
    auto &stack = found->second;
    auto it = std::find(stack.rbegin(), stack.rend(), this);
    if (it != stack.rend()) stack.erase(std::next(it).base());
    if (stack.empty()) b.stacks.erase(found);
}

bool TaskScheduler::bound_to_this_thread() const {
    auto &b = bindings();
    std::lock_guard lock(b.mutex);
    auto found = b.stacks.find(std::this_thread::get_id());
    return found != b.stacks.end() && std::find(found->second.begin(), found->second.end(), this) != found->second.end();
}

TaskScheduler &TaskScheduler::current() {
    if (t_executing) return *t_executing;
    {
        auto &b = bindings();
        std::lock_guard lock(b.mutex);
        auto found = b.stacks.find(std::this_thread::get_id());
        if (found != b.stacks.end() && !found->second.empty()) return *found->second.back();
    }
    static TaskScheduler *fallback = new TaskScheduler();  // lives until exit
    return *fallback;
}

void TaskScheduler::run_tasks(uint32_t count, const std::function<void(uint32_t)> &task) {
    if (count == 0) return;
    auto run_one = [this, &task](uint32_t k) {
        TaskScheduler *previous = t_executing;
        t_executing = this;
        try {
            task(k);
        } catch (...) {
            t_executing = previous;
            throw;
        }
        t_executing = previous;
    };
    if (count == 1) {
        run_one(0);
        return;
    }
    impl_->arena.execute([&] {
        tbb::task_group group;
        for (uint32_t k = 1; k < count; ++k) group.run([&run_one, k] { run_one(k); });
        // The calling thread takes one share of the work and then waits for the rest.
        try {
            run_one(0);
        } catch (...) {
            group.wait();
            throw;
        }
        group.wait();
    });
}

}  // namespace tolv
