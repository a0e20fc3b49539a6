#pragma once
// Shared test fixtures: cpu devices in each block order, and a per-test temp folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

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
