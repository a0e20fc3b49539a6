#pragma once
// Shared test fixtures: cpu devices in each block order, the message of a thrown error,
// distinct random draws, a bound task scheduler, and a per-test temp folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "Solver/Utils/scheduler.h"
#include "nuvra/runtime.h"

namespace tolv::test {

inline constexpr nuvra::compute::BlockOrder kAllBlockOrders[] = {
    nuvra::compute::BlockOrder::Parallel, nuvra::compute::BlockOrder::OneThread, nuvra::compute::BlockOrder::Shuffled};

inline nuvra::compute::Device make_cpu_device(nuvra::compute::BlockOrder order = nuvra::compute::BlockOrder::Parallel) {
    nuvra::compute::Context ctx("");
    nuvra::compute::DeviceConfig cfg;
    cfg.block_order = order;
    return ctx.create_device("cpu", &cfg);
}

// The message of the std::runtime_error f throws, or "(no error)".
template <typename F> std::string runtime_error_of(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

// k distinct values drawn from dist, in draw order.
template <typename Dist, typename Rng>
std::vector<typename Dist::result_type> distinct_draws(Dist &dist, Rng &rng, size_t k) {
    std::vector<typename Dist::result_type> out;
    while (out.size() < k) {
        const auto d = dist(rng);
        if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
    return out;
}

// Binds a task scheduler (default thread count) for the length of each test.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { scheduler.bind(); }
    void TearDown() override { scheduler.unbind(); }
    TaskScheduler scheduler{0};
};

// A fresh folder per test, removed afterwards; file() writes a fixture into it.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(::testing::TempDir()) /
              ("tolv_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(const std::string &name, const std::string &text) const {
        const std::filesystem::path p = dir / name;
        std::ofstream(p) << text;
        return p.string();
    }
    std::filesystem::path dir;
};

}  // namespace tolv::test
