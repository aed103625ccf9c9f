// Shared pieces of the window tests: a private Xvfb server for the whole
// process with lavapipe as the only driver, a fixture that owns one window
// and fails on any validation message, frames cleared to one colour and the
// check of the picture the window presented.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "render/vk/window.h"
#include "runtime/types.h"

namespace quarl::render::vk::test {

// Starts Xvfb (1280x720x24, no TCP) on a display it picks, and points SDL at
// it through X11; the per-user data and runtime folders go to a scratch
// folder named `folder_prefix` and the process id, removed at the end.
// Register one per process with ::testing::AddGlobalTestEnvironment.
class XvfbEnvironment : public ::testing::Environment {
public:
    explicit XvfbEnvironment(std::string folder_prefix) : prefix_(std::move(folder_prefix)) {}
    void SetUp() override;
    void TearDown() override;

private:
    std::string prefix_;
    pid_t pid_ = -1;
    std::filesystem::path tmp_;
};

// At most one window per test, destroyed before the validation messages
// that arrived during the test are counted.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<Window> win_;
    u64 messages_ = 0;
};

// The settings of a test window: 320x240 with validation on.
WindowSettings test_window(const char* title, PresentPath path = PresentPath::unnamed,
                           PresentMode mode = PresentMode::vsync, int width = 320, int height = 240);

// One frame of `w` cleared to (r, g, b) through the window's pass: false
// when acquire or present fails. `index` (when given) receives the image
// acquired, and is left alone when none was.
bool clear_frame(Window& w, float r, float g, float b, u32* index = nullptr);

// The last presented picture reads back at the window's size with every
// pixel (r, g, b).
void expect_presented(Window& w, u8 r, u8 g, u8 b);

}  // namespace quarl::render::vk::test
