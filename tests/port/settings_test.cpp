/*
 * Checks the settings store from file to memory and back: load names the file and fills the
 * values, set changes them and raises the dirty flag, and save writes them to the file that load
 * named. Tests that need a save to succeed therefore load first, even when the file does not exist
 * yet. Others cover typed reads, trimming, the choice of folder, saves that fail or compete, and a
 * reader on another thread. Where a second process is needed, the test forks and learns the
 * child's outcome from its exit status.
 */
#include "port/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include "tests/port/port_test_util.h"

namespace {

using port_test::read_file;
using port_test::TempDir;
using port_test::write_file;
using torvane::Settings;

TEST(PortSettings, LoadReadsEntriesCommentsAndLineEnds) {
    TempDir dir;
    write_file(dir / "settings.ini",
               "aspect=16:9\n"
               "   fps   =  auto  \n"
               "a = b = c\n"
               "=x\n"
               "   # note = not a key\n"
               "mods = a,b # old\n"
               "no equals sign here\n"
               "\n"
               "volume = 20\r\n"
               "volume = 80\r\n"
               "tab\t=\tvalue\t\r\n");
    Settings s;
    s.load(dir / "settings.ini");
    // The key ends at the first equals sign, so "a = b = c" stores "b = c" under "a". An empty key
    // is kept, a # starts a comment only at the head of a line, a line without an equals sign is
    // dropped, and the later of two equal keys wins.
    const std::map<std::string, std::string> want = {{"aspect", "16:9"}, {"fps", "auto"},       {"a", "b = c"},
                                                     {"", "x"},          {"mods", "a,b # old"}, {"volume", "80"},
                                                     {"tab", "value"}};
    EXPECT_EQ(s.values, want);
    EXPECT_FALSE(s.is_dirty());
    EXPECT_EQ(s.file_path(), dir / "settings.ini");
}

TEST(PortSettings, MissingFileGivesEmptyStoreAndLoadDiscardsChanges) {
    TempDir dir;
    Settings s;
    s.set("k", "v");
    EXPECT_TRUE(s.is_dirty());
    // Loading starts afresh even when there is no file to read: the unsaved "k" goes, and the flag
    // with it.
    s.load(dir / "nope.ini");
    EXPECT_TRUE(s.values.empty());
    EXPECT_FALSE(s.is_dirty());
    EXPECT_EQ(s.get("k", "default"), "default");
}

TEST(PortSettings, TypedReads) {
    Settings s;
    // Filled directly rather than through load, which would trim " on" and "  7" before the typed
    // reads could see their blanks.
    s.values = {{"TRUE", "TRUE"},       {"Yes", "Yes"},
                {"sp", " on"},          {"one", "1"},
                {"zero", "0"},          {"on", "on"},
                {"no", "no"},           {"empty", ""},
                {"oct", "010"},         {"hex", "0x1F"},
                {"neg", "-5"},          {"px", "12px"},
                {"big", "99999999999"}, {"small", "-99999999999"},
                {"lead", "  7"}};
    struct BoolCase {
        const char* key;
        bool fallback;
        bool want;
    };
    // The match is exact, so capitals or a leading blank do not make a value true. Where the
    // fallback is the opposite of the wanted answer, as for "one" and "zero", the stored text must
    // have decided. Empty text gives the fallback, as an absent key does.
    for (const BoolCase& c : std::initializer_list<BoolCase>{{"TRUE", false, false},
                                                             {"Yes", false, false},
                                                             {"sp", false, false},
                                                             {"one", false, true},
                                                             {"zero", true, false},
                                                             {"on", false, true},
                                                             {"no", true, false},
                                                             {"empty", true, true},
                                                             {"absent", true, true}})
        EXPECT_EQ(s.get_bool(c.key, c.fallback), c.want) << c.key;
    struct IntCase {
        const char* key;
        int want;
    };
    // The prefix picks the base, so 010 is 8 and 0x1F is 31. Leading blanks are skipped, but
    // trailing text as in "12px" gives the fallback 42, and a number out of range becomes the
    // nearest limit of int.
    for (const IntCase& c : std::initializer_list<IntCase>{{"oct", 8},
                                                           {"hex", 31},
                                                           {"neg", -5},
                                                           {"px", 42},
                                                           {"empty", 42},
                                                           {"absent", 42},
                                                           {"big", INT_MAX},
                                                           {"small", INT_MIN},
                                                           {"lead", 7}})
        EXPECT_EQ(s.get_int(c.key, 42), c.want) << c.key;
    EXPECT_EQ(s.get("empty", "d"), "");  // present but empty is not the default
}

TEST(PortSettings, SetMarksDirtyOnlyOnChange) {
    Settings s;
    s.set("a", "");
    EXPECT_EQ(s.values.count("a"), 1u);
    // The entry is made, yet giving an absent key an empty value does not count as a change.
    EXPECT_FALSE(s.is_dirty());
    // Written past set, so the flag stays down and the next set finds the same text already there.
    s.values["b"] = "1";
    s.set("b", "1");
    EXPECT_FALSE(s.is_dirty());
    s.set("c", "1");
    EXPECT_TRUE(s.is_dirty());
}

TEST(PortSettings, SaveWritesHeaderAndKeysInByteOrderAndRoundTrips) {
    TempDir dir;
    Settings s;
    s.load(dir / "sub" / "deeper" / "settings.ini");  // missing folders are created by save
    // Given out of order, so that the sorting shows: the empty key comes first, and "Zed" precedes
    // "aspect" because capitals have lower byte values than small letters.
    for (const char* k : {"cheat_menu", "aspect", "Zed", "cheat_cars", ""}) s.set(k, std::string("v_") + k);
    ASSERT_TRUE(s.save());
    EXPECT_EQ(read_file(dir / "sub" / "deeper" / "settings.ini"),
              "# torvane settings. Edited by the game's menus; safe to edit by hand while the\n"
              "# game is closed. Delete the file to return to the defaults.\n"
              " = v_\n"
              "Zed = v_Zed\n"
              "aspect = v_aspect\n"
              "cheat_cars = v_cheat_cars\n"
              "cheat_menu = v_cheat_menu\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "deeper" / "settings.ini.tmp"));
    EXPECT_TRUE(s.is_dirty());  // save keeps the flag
    Settings back;
    back.load(dir / "sub" / "deeper" / "settings.ini");
    // The header lines start with # and give no entries, while the line " = v_" comes back as the
    // empty key, so both maps match.
    EXPECT_EQ(back.values, s.values);
}

TEST(PortSettings, SaveFailuresLeaveTheOldFileWhole) {
    Settings none;
    EXPECT_FALSE(none.save());  // no path

    TempDir blocked;
    write_file(blocked / "file", "x");
    Settings under_file;
    // "file" is a plain file, so using it as a folder fails with "Not a directory".
    under_file.load(blocked / "file" / "settings.ini");  // its folder cannot be made
    under_file.set("k", "v");
    const auto saved = under_file.save();
    ASSERT_FALSE(saved);
    const std::string& message = saved.error().message;
    // What follows ".tmp." in the temporary's name is not fixed, so only the start of the message
    // and its last 17 characters, the length of ": Not a directory", are compared.
    EXPECT_EQ(message.rfind("cannot create " + (blocked / "file" / "settings.ini.tmp.").string(), 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - 17), ": Not a directory") << message;
    EXPECT_EQ(read_file(blocked / "file"), "x");

    // Stands after the checks above so that these still run as root.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    write_file(dir / "settings.ini", "old = 1\n");
    Settings s;
    s.load(dir / "settings.ini");
    s.set("new", "2");
    // Mode 0500 lets the folder be listed and entered but takes no new entry, so no temporary can
    // be made in it. The save is checked with EXPECT, not ASSERT, which would return before the
    // mode is put back.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0500), 0);
    EXPECT_FALSE(s.save());
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(read_file(dir / "settings.ini"), "old = 1\n");
}

// Names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // directory_iterator gives names in no particular order, and callers compare the whole vector.
    std::sort(names.begin(), names.end());
    return names;
}

// A save that runs out of room fails, leaves the old file whole and its
// temporary gone; done in a child, so that the size limit binds nothing
// else.
TEST(PortSettings, AFullDiskLeavesNoTemporary) {
    TempDir dir;
    write_file(dir / "settings.ini", "old = 1\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning from the test would make it run destructors
    // and the remaining tests a second time. Its verdict travels in the exit status, because a
    // failed EXPECT in the child would not reach the parent.
    if (child == 0) {
        // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored the write fails instead, with "File too large", and save can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Settings s;
        s.load(dir / "settings.ini");
        // These 200 bytes alone exceed the 64 that the limit allows.
        s.set("long", std::string(200, 'x'));
        const auto saved = s.save();
        ::_exit(!saved && saved.error().message.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir / "settings.ini"), "old = 1\n");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"settings.ini"});
}

// Two programs saving one file at once each replace it whole; neither
// reports a failure that did not happen.
TEST(PortSettings, TwoProgramsSavingAtOnceBothSucceed) {
    TempDir dir;
    const std::filesystem::path file = dir / "settings.ini";
    // Each process has its own Settings and its own key, so they share nothing but the file. The
    // value changes in every round, and failures are counted rather than asserted so that all 300
    // rounds run.
    auto save_often = [&file](const char* who) {
        Settings s;
        s.load(file);
        int failures = 0;
        for (int i = 0; i < 300; ++i) {
            s.set(who, std::to_string(i));
            if (!s.save()) ++failures;
        }
        return failures;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(save_often("child") == 0 ? 0 : 1);
    EXPECT_EQ(save_often("parent"), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // After 600 saves no temporary of either process may be left beside the file.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"settings.ini"});
    const std::string text = read_file(file);
    // Whichever process saved last has left its own final value, 299. The other's entry may be old
    // or absent, so only one of the two is required.
    EXPECT_TRUE(text.find("child = 299\n") != std::string::npos || text.find("parent = 299\n") != std::string::npos)
        << text;
}

TEST(PortSettings, SaveNeverWritesThroughAPlantedTemporaryLink) {
    TempDir dir;
    write_file(dir / "victim", "precious\n");
    // A save that simply opened this name for writing would follow the link and overwrite
    // "victim".
    std::filesystem::create_symlink(dir / "victim", dir / "settings.ini.tmp");
    Settings s;
    s.load(dir / "settings.ini");
    s.set("k", "v");
    ASSERT_TRUE(s.save());
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");
    // Had the link itself been renamed into place, the settings file would now be a link to
    // "victim".
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "settings.ini"));
    EXPECT_NE(read_file(dir / "settings.ini").find("k = v\n"), std::string::npos);
}

// APPDATA wins when absolute; else the XDG configuration folder when absolute;
// else ~/.config. Never the current folder.
TEST(PortSettings, SettingsDirIsThePerUserConfigurationFolder) {
    const char* names[] = {"APPDATA", "XDG_CONFIG_HOME", "HOME"};
    // The values are copied into strings because the pointers from getenv may not outlive the
    // setenv and unsetenv calls below. A variable that was unset gets no entry.
    std::vector<std::pair<const char*, std::string>> saved;
    for (const char* n : names)
        if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    struct Case {
        const char* appdata;
        const char* xdg;
        const char* want;
    } cases[] = {
        {"/some/appdata", "/xdg", "/some/appdata/torvane/zvt"},
        {"/some/appdata/", nullptr, "/some/appdata/torvane/zvt"},
        {"", "/xdg", "/xdg/torvane/zvt"},
        {"relative/appdata", "/xdg", "/xdg/torvane/zvt"},  // not absolute: ignored
        {nullptr, "/xdg/", "/xdg/torvane/zvt"},
        {nullptr, nullptr, "/home/player/.config/torvane/zvt"},
        {nullptr, "", "/home/player/.config/torvane/zvt"},
        {nullptr, "relative/xdg", "/home/player/.config/torvane/zvt"},  // not absolute: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.appdata ? c.appdata : "-") + " " + (c.xdg ? c.xdg : "-"));
        // All three are cleared for each case, so nothing leaks from the case before. A nullptr
        // then means unset, which differs from "", set but empty; both fall through to the next
        // choice.
        for (const char* n : names) ::unsetenv(n);
        ::setenv("HOME", "/home/player", 1);
        if (c.appdata) ::setenv("APPDATA", c.appdata, 1);
        if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        EXPECT_EQ(torvane::settings_dir("zvt"), std::filesystem::path(c.want));
    }
    // Clearing first and then restoring only the saved pairs leaves variables that were unset at
    // the start unset again.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : saved) ::setenv(n, v.c_str(), 1);
}

TEST(PortSettings, SaveMakesAMissingFolderPrivate) {
    TempDir dir;
    Settings s;
    s.load(dir / "new" / "deeper" / "settings.ini");
    s.set("k", "v");
    const auto saved = s.save();
    ASSERT_TRUE(saved) << saved.error().message;
    // Both new levels are checked, not just the innermost, and the mask 0777 drops the file type
    // bits that st_mode also carries.
    for (const char* f : {"new", "new/deeper"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
}

// A FIFO or folder where the file belongs is never opened (a FIFO would
// block for ever) and never replaced; a file the user made read-only is
// read but not replaced. Each says so.
TEST(PortSettings, FilesThatAreNotRegularOrNotWritable) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.ini");
    write_file(dir / "locked.ini", "volume = 30\n");
    ASSERT_EQ(::chmod((dir / "locked.ini").c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "locked.ini").c_str(), &before), 0);
    struct Case {
        const char* name;
        std::size_t values;
        const char* load_message;
        const char* save_reason;
    } cases[] = {
        {"fifo.ini", 0, ": not a regular file: the defaults apply and nothing is saved there\n", "not a regular file"},
        {"folder.ini", 0, ": not a regular file: the defaults apply and nothing is saved there\n",
         "not a regular file"},
        {"locked.ini", 1, ": the file is read-only: changes are not saved\n", "the file is read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = dir / c.name;
        Settings s;
        // Only load is captured: its warning goes to stderr, while the reason for a refused save
        // comes back in the error.
        testing::internal::CaptureStderr();
        s.load(file);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "torvane: settings " + file.string() + c.load_message);
        // The read-only file still yields its one entry; the FIFO and the folder yield none.
        EXPECT_EQ(s.values.size(), c.values);
        EXPECT_EQ(s.file_path(), file);  // still named, as the start line does
        s.set("k", "v");
        const auto saved = s.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, c.save_reason);
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.ini"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.ini"));
    struct stat after {};
    ASSERT_EQ(::stat((dir / "locked.ini").c_str(), &after), 0);
    // A file replaced by a rename would have another inode number even with the same contents.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(dir / "locked.ini"), "volume = 30\n");
}

TEST(PortSettings, TrimOnlyBlanks) {
    EXPECT_EQ(torvane::trim(" \t\r\n"), "");
    EXPECT_EQ(torvane::trim(""), "");
    EXPECT_EQ(torvane::trim("\t a b \r\n"), "a b");
    // A vertical tab is not a blank here, although isspace counts it as one.
    EXPECT_EQ(torvane::trim("\va\v"), "\va\v");
}

// Readers on another thread while the main thread saves and sets: the one
// mutex keeps every reader's copy whole (and ThreadSanitizer quiet).
TEST(PortSettings, ReadersWaitForSaves) {
    TempDir dir;
    Settings s;
    s.load(dir / "settings.ini");
    // Set before the reader starts, which could otherwise get the fallback "" and count it as bad.
    s.set("cheat_cars", "true");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string v = s.get("cheat_cars", "");
            if (v != "true" && v != "false") ++bad;
            (void)s.get_bool("cheat_menu", false);
        }
    });
    for (int i = 0; i < 200; ++i) {
        s.set("cheat_cars", i % 2 ? "true" : "false");
        // Seven keys, n0 to n6, are added in the first rounds and overwritten later, so the reader
        // meets both a growing map and changing values.
        s.set("n" + std::to_string(i % 7), std::to_string(i));
        ASSERT_TRUE(s.save());
    }
    // The reader loops until this is set, so it must come before the join; the count is read once
    // the thread has ended.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
