// One application object (TApplication) for the whole test program, made before the first test
// and destroyed after the last; tests run on the offscreen platform.
#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "gui/Application.h"

namespace {

class QtTestApplication : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Never a real display: a dialog shown by mistake must not wait for a user.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        app_ = std::make_unique<TApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "gui_test";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<TApplication> app_;
};

[[maybe_unused]] ::testing::Environment *const qtTestApplication =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication);

} // namespace
