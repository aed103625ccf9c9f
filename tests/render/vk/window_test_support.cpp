/*
 * Gives the window tests a private X server, a per-test count of validation messages and helpers
 * that draw and check a frame. The environment forks Xvfb, learns its display number through a
 * pipe and sets the variables that SDL reads, so it must run before a window is opened. A test
 * then draws with clear_frame and compares the result with expect_presented, both going through
 * the window's swapchain.
 */
#include "tests/render/vk/window_test_support.h"

#include <SDL2/SDL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "render/vk/context.h"
#include "tests/render/vk/vk_test_support.h"

namespace quarl::render::vk::test {

void XvfbEnvironment::SetUp() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers copied from the parent, and
        // closing the pipe ends the parent's read with no number.
        _exit(127);
    }
    // The parent must drop its write end, or the read below would wait for ever if Xvfb dies
    // without answering.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start (is the xvfb package installed?)";
    // Xvfb writes the bare number and a newline, so "99" becomes ":99".
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    tmp_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(getpid()));
    std::filesystem::create_directories(tmp_);
    // Per-user files of these tests stay in the scratch folder.
    unsetenv("APPDATA");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) setenv(name, tmp_.c_str(), 1);
    // The last argument 0 keeps a runtime folder that is already set.
    setenv("XDG_RUNTIME_DIR", tmp_.c_str(), 0);
    use_lavapipe();
}

void XvfbEnvironment::TearDown() {
    // SDL must let go of the display before the server dies, because Xlib ends the process when
    // its connection breaks.
    SDL_Quit();
    // The guard matters: kill with the initial -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
}

// The counter runs on across tests, so its starting value is kept and only the difference counts.
void WindowFixture::SetUp() { messages_ = debug_message_count(); }

void WindowFixture::TearDown() {
    win_.reset();
    EXPECT_EQ(debug_message_count(), messages_) << "validation messages";
}

WindowSettings test_window(const char* title, PresentPath path, PresentMode mode, int width, int height) {
    WindowSettings s;
    s.title = title;
    s.width = width;
    s.height = height;
    s.validation = true;
    s.present_path = path;
    s.present_mode = mode;
    return s;
}

bool clear_frame(Window& w, float r, float g, float b, u32* index) {
    u32 acquired = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    Swapchain& swapchain = w.swapchain();
    if (!swapchain.acquire(&acquired, &cmd)) return false;
    if (index) *index = acquired;
    // Indexed by attachment: 0 is the colour, 1 the depth, cleared to the far value. The pass has
    // no draws, so its clears make the whole picture.
    VkClearValue clears[2]{};
    clears[0].color = {{r, g, b, 1.0f}};
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = swapchain.render_pass();
    begin.framebuffer = swapchain.framebuffer(acquired);
    begin.renderArea.extent = swapchain.extent();
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(cmd);
    return swapchain.present(acquired);
}

void expect_presented(Window& w, u8 r, u8 g, u8 b) {
    std::vector<u8> rgb;
    u32 width = 0, height = 0;
    ASSERT_TRUE(w.swapchain().read_back_presented(&rgb, &width, &height));
    ASSERT_EQ(width, w.swapchain().extent().width);
    ASSERT_EQ(height, w.swapchain().extent().height);
    // Guards the i + 1 and i + 2 reads below; 320x240 needs 230,400 bytes.
    ASSERT_EQ(rgb.size(), size_t{width} * height * 3);
    size_t wrong = 0;
    // Counting mismatches gives one failure message instead of one per pixel.
    for (size_t i = 0; i < rgb.size(); i += 3) wrong += rgb[i] != r || rgb[i + 1] != g || rgb[i + 2] != b;
    EXPECT_EQ(wrong, 0u) << "first pixel " << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
}

}  // namespace quarl::render::vk::test
