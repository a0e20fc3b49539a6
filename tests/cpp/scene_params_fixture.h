#pragma once
// A fresh set of global scene parameters for each test, cleared afterwards.
#include <gtest/gtest.h>

#include <memory>

#include "Application/scene_params.h"

namespace tolv::testing {

class SceneParamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        params = std::make_shared<SceneParams>();
        set_global_scene_params(params);
    }
    void TearDown() override { set_global_scene_params(nullptr); }
    std::shared_ptr<SceneParams> params;
};

}  // namespace tolv::testing
