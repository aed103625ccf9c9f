// The bindings screen's keys and the bindings file as the windowed run uses
// them, with a stand-in window and the real screen and file functions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/live/live_menu.h"

namespace quarl::host {
namespace {

using render::vk::HostAction;

// A MenuWindow held in plain fields. The test fills the key arrays and the capture fields, the
// menu code reads them through the overrides, and what it does to the window lands in installed,
// applied, capturing and escape_closes for the test to check.
class FakeWindow : public MenuWindow {
public:
    bool held_keys[render::vk::kHostActionCount] = {};
    bool pressed_keys[render::vk::kHostActionCount] = {};
    Bindings installed = Bindings::defaults();
    // Counts installs, so a test can tell a fresh apply_bindings from a set that was left alone.
    int applied = 0;
    bool capturing = false;
    bool has_capture = false;
    Binding capture;
    bool capture_escaped = false;
    bool escape_closes = true;
    std::vector<std::string> names = {"KEYBOARD"};

    bool held(HostAction a) const override { return held_keys[static_cast<int>(a)]; }
    bool pressed(HostAction a) const override { return pressed_keys[static_cast<int>(a)]; }
    const Bindings& bindings() const override { return installed; }
    void apply_bindings(const Bindings& b) override {
        installed = b;
        ++applied;
    }
    void start_capture() override { capturing = true; }
    void cancel_capture() override { capturing = false; }
    bool take_captured_binding(Binding* b, bool* escaped) override {
        // A capture is handed over once: the flag drops before the outputs are filled, so the next
        // poll returns false. With nothing waiting, b and escaped stay untouched.
        if (!has_capture) return false;
        has_capture = false;
        *b = capture;
        *escaped = capture_escaped;
        return true;
    }
    void set_escape_closes(bool on) override { escape_closes = on; }
    const std::vector<std::string>& device_names() const override { return names; }

    // One present's poll: exactly these keys went down (and are held).
    void press(std::initializer_list<HostAction> keys) {
        // Clearing both arrays first makes each call a new press. Two steps of Up therefore count
        // as two presses, with no release step between them, and an empty list means that no key
        // is down.
        for (bool& p : pressed_keys) p = false;
        for (bool& h : held_keys) h = false;
        for (HostAction a : keys) pressed_keys[static_cast<int>(a)] = held_keys[static_cast<int>(a)] = true;
    }
};

class LiveMenu : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = std::filesystem::temp_directory_path() / ("live_menu_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "bindings.txt").string();
        out = open_memstream(&out_buf, &out_size);
        err = open_memstream(&err_buf, &err_size);
    }
    void TearDown() override {
        // The streams are closed before their buffers are freed, because fclose still writes to
        // the buffer and sets its pointer.
        std::fclose(out);
        std::fclose(err);
        std::free(out_buf);
        std::free(err_buf);
        std::filesystem::remove_all(dir);
    }
    // Built anew for each step. The tests read changes to screen, dirty and escape_wait from the
    // fixture afterwards, so the returned state has to refer to these members, not hold copies.
    MenuState state(bool overlays_empty = true) { return {screen, path, dirty, escape_wait, overlays_empty}; }
    void step(std::initializer_list<HostAction> keys) {
        window.press(keys);
        handle_menu_keys(window, state(), out, err);
    }
    std::string out_text() {
        // The pointer and size of a memory stream are valid only after a flush or close. The text
        // is everything since SetUp, not just the last step's.
        std::fflush(out);
        return std::string(out_buf, out_size);
    }
    std::string err_text() {
        std::fflush(err);
        return std::string(err_buf, err_size);
    }

    std::filesystem::path dir;
    std::string path;
    FakeWindow window;
    BindingsScreen screen;
    bool dirty = false;
    bool escape_wait = false;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    std::size_t out_size = 0, err_size = 0;
};

TEST_F(LiveMenu, F1OpensAndClosesWithoutAChangeWritesNothing) {
    step({HostAction::F1});
    EXPECT_TRUE(screen.open);
    EXPECT_FALSE(window.escape_closes);
    // F1 is up again here, and the screen must stay open: a press toggles it, not the key's being
    // held.
    step({});
    EXPECT_TRUE(screen.open);
    step({HostAction::F1});
    EXPECT_FALSE(screen.open);
    EXPECT_TRUE(escape_wait);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(out_text(), "");
    // Escape is closing the window again only once it has been let go.
    step({HostAction::Escape});
    EXPECT_FALSE(window.escape_closes);
    step({});
    EXPECT_TRUE(window.escape_closes);
    EXPECT_FALSE(escape_wait);
}

TEST_F(LiveMenu, OverlaysKeepF1AndEscape) {
    window.press({HostAction::F1});
    handle_menu_keys(window, state(false), out, err);
    EXPECT_FALSE(screen.open);
    // Set by hand, as if the screen had just closed. Escape is up in the next poll, which would
    // end the wait if no overlay were there.
    escape_wait = true;
    window.press({});
    handle_menu_keys(window, state(false), out, err);
    EXPECT_FALSE(window.escape_closes);  // an overlay owns Escape
}

TEST_F(LiveMenu, AChangeIsInstalledAtOnceAndSavedOnClose) {
    step({HostAction::F1});
    step({HostAction::Up});  // the screen opens on the first control row
    step({HostAction::Up});  // dead zone
    // Taken after the row moves, so that the one further install can only come from the Right
    // step.
    const int applied = window.applied;
    step({HostAction::Right});
    EXPECT_TRUE(dirty);
    EXPECT_EQ(window.applied, applied + 1);
    EXPECT_EQ(window.installed.deadzone, Bindings::defaults().deadzone + 5);
    step({HostAction::Escape});
    EXPECT_FALSE(screen.open);
    EXPECT_FALSE(dirty);
    EXPECT_EQ(out_text(), "bindings saved to " + path + "\n");
    std::ifstream f(path);
    ASSERT_TRUE(f.good());
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // The file holds the same text that the installed set writes, so the saved and the running
    // bindings agree.
    EXPECT_EQ(text, window.installed.write());
}

TEST_F(LiveMenu, CaptureOfAKey) {
    step({HostAction::F1});
    ASSERT_EQ(screen.row, BindingsScreen::kFirstControlRow);
    step({HostAction::Return});
    EXPECT_TRUE(screen.capturing);
    EXPECT_TRUE(window.capturing);
    // Plays the window's part: an input has been caught, and the next step collects it through
    // take_captured_binding although no menu key is down.
    window.has_capture = true;
    ASSERT_TRUE(Binding::parse("key:K", window.capture));
    step({});
    EXPECT_FALSE(screen.capturing);
    EXPECT_TRUE(dirty);
    // The first control row with the keyboard as device is entry 0 of the keyboard bindings.
    EXPECT_EQ(window.installed.keyboard[0], window.capture);
    // Escape while waiting for an input cancels the wait, not the screen.
    step({HostAction::Return});
    window.has_capture = true;
    window.capture_escaped = true;
    step({});
    EXPECT_TRUE(screen.open);
    EXPECT_FALSE(screen.capturing);
}

// With one gamepad open the device row reaches it: the count is the device
// names' (keyboard and gamepad), not the gamepads'.
TEST_F(LiveMenu, OneGamepadCanBeChosen) {
    window.names = {"KEYBOARD", "PAD ONE"};
    step({HostAction::F1});
    // The screen opens on the first control row, so three Ups pass the dead zone row and end on
    // row 0, the device row.
    for (int i = 0; i < 3; ++i) step({HostAction::Up});
    ASSERT_EQ(screen.row, 0u);
    step({HostAction::Right});
    EXPECT_EQ(screen.device, 1u);
    // With two names the choice wraps both ways: Right goes from 1 to 0, then Left from 0 back to
    // 1.
    step({HostAction::Right});
    EXPECT_EQ(screen.device, 0u);
    step({HostAction::Left});
    EXPECT_EQ(screen.device, 1u);
}

TEST_F(LiveMenu, CloseRowSaves) {
    step({HostAction::F1});
    step({HostAction::Up});
    step({HostAction::Up});
    // Changes the dead zone, so that closing has something to save.
    step({HostAction::Right});
    step({HostAction::Up});
    step({HostAction::Up});  // wraps to the last row
    ASSERT_EQ(screen.row, BindingsScreen::kCloseRow);
    step({HostAction::Z});
    EXPECT_FALSE(screen.open);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(LiveMenu, NoFileToSaveIn) {
    // Works after SetUp because state() passes the path again at each step.
    path.clear();
    step({HostAction::F1});
    step({HostAction::Up});
    step({HostAction::Up});
    step({HostAction::Right});
    step({HostAction::F1});
    EXPECT_EQ(out_text(), "bindings changed for this run only: no file to save them in\n");
}

TEST_F(LiveMenu, AFailedSaveIsNotRetriedWithoutANewChange) {
    // The folder does not exist and saving does not create it, so opening the file fails.
    path = (dir / "missing-folder" / "bindings.txt").string();
    step({HostAction::F1});
    step({HostAction::Up});
    step({HostAction::Up});
    step({HostAction::Right});
    step({HostAction::F1});
    const std::string failed = "cannot write the bindings to " + path + ": No such file or directory\n";
    EXPECT_EQ(err_text(), failed);
    const int applied = window.applied;
    step({HostAction::F1});
    step({HostAction::F1});
    // The error text accumulates, so equality with the first message shows that the second close
    // did not try to write.
    EXPECT_EQ(err_text(), failed);
    EXPECT_EQ(window.applied, applied);  // the changed set stays in the window
    EXPECT_EQ(window.installed.deadzone, Bindings::defaults().deadzone + 5);
}

TEST_F(LiveMenu, LoadInstallsDefaultsOrTheFile) {
    // A value other than the default, so that loading an absent file visibly puts the defaults
    // back.
    window.installed.deadzone = 55;
    load_bindings(window, (dir / "absent.txt").string(), out, err);
    EXPECT_EQ(window.installed, Bindings::defaults());
    EXPECT_EQ(out_text(), "");
    Bindings b = Bindings::defaults();
    b.deadzone = 30;
    {
        // The inner block closes the stream, which gets the text onto disk before load_bindings
        // reads it.
        std::ofstream f(path);
        f << b.write() << "nonsense line\n";
    }
    load_bindings(window, path, out, err);
    EXPECT_EQ(window.installed.deadzone, 30);
    EXPECT_EQ(out_text(), "bindings: " + path + "\n");
    // A match at position 0 means that the message begins with the path. The bad line is reported,
    // yet the dead zone of 30 before it still takes effect.
    EXPECT_EQ(err_text().rfind(path + ":\n", 0), 0u) << err_text();
}

}  // namespace
}  // namespace quarl::host
