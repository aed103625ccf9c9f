/*
 * Checks where per-user files go, which folders may be created for them, and how a path is judged
 * before it is written. The folder rules read environment variables, which the whole process
 * shares, so those tests hold an Environment object that clears the variables and later restores
 * them. The tests that touch the disk work in a temporary folder of their own, apart from one look
 * at /dev/null.
 */
#include "platform/user_files.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quarl::platform {
namespace {

namespace fs = std::filesystem;

// Sets the variables for one test and puts the old values back after it.
class Environment {
public:
    // The values are copied into strings because the pointers from getenv need not survive the
    // unsetenv calls that follow. All saving is therefore done before the first variable is
    // cleared.
    Environment() {
        for (const char* n : kNames)
            if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
        for (const char* n : kNames) ::unsetenv(n);
    }
    // Clearing comes first so that a variable the test set, but which was absent before, does not
    // stay behind; only those in saved_ come back.
    ~Environment() {
        for (const char* n : kNames) ::unsetenv(n);
        for (const auto& [n, v] : saved_) ::setenv(n, v.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"};
    std::vector<std::pair<const char*, std::string>> saved_;
};

struct Scratch : quarl::test_support::TempDir {
    Scratch() : TempDir("user_files") {}
};

// The order is an absolute APPDATA, then the kind's own absolute XDG variable, then a folder under
// HOME. Empty and relative values count as unset, and trailing slashes go: "/x//" gives "/x", and
// the HOME used here, "/home/p/", yields no double slash.
TEST(UserFolder, EachKindByTheBaseDirectoryRules) {
    struct Case {
        const char* appdata;
        const char* xdg;  // the kind's own variable
        const char* config;
        const char* data;
        const char* cache;
    } cases[] = {
        {nullptr, nullptr, "/home/p/.config", "/home/p/.local/share", "/home/p/.cache"},
        {nullptr, "/x", "/x", "/x", "/x"},
        {nullptr, "x", "/home/p/.config", "/home/p/.local/share", "/home/p/.cache"},
        {"", "/x//", "/x", "/x", "/x"},
        {"/appdata", "/x", "/appdata", "/appdata", "/appdata"},
        // A relative APPDATA is ignored as a relative XDG variable is: it
        // would put the files in the current folder.
        {"appdata", "/x", "/x", "/x", "/x"},
        {"./appdata", nullptr, "/home/p/.config", "/home/p/.local/share", "/home/p/.cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.appdata ? c.appdata : "-") + " " + (c.xdg ? c.xdg : "-"));
        // Made anew for each case, so a variable set by one row can't leak into the next, where a
        // null means unset.
        Environment env;
        ::setenv("HOME", "/home/p/", 1);
        if (c.appdata) ::setenv("APPDATA", c.appdata, 1);
        for (const char* n : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            if (c.xdg) ::setenv(n, c.xdg, 1);
        EXPECT_EQ(user_folder(UserFolder::config), c.config);
        EXPECT_EQ(user_folder(UserFolder::data), c.data);
        EXPECT_EQ(user_folder(UserFolder::cache), c.cache);
    }
    // Without HOME, the account's own home folder; never the current folder.
    Environment env;
    const std::string config = user_folder(UserFolder::config);
    // Empty is accepted for an account without a usable home folder. "/.config" has 8 characters,
    // so the size test keeps the subtraction from wrapping and also rejects a bare "/.config".
    EXPECT_TRUE(config.empty() ||
                (config[0] == '/' && config.size() > 8 && config.compare(config.size() - 8, 8, "/.config") == 0))
        << config;
}

TEST(UserFolder, FoldersAreMadePrivateAndOnlyInsideTheUserFolders) {
    Scratch scratch;
    Environment env;
    ::setenv("XDG_CONFIG_HOME", (scratch.path / "config").c_str(), 1);
    ::setenv("HOME", (scratch.path / "home").c_str(), 1);
    // None of the three folders exists yet, so one call has to make config, a and b, each with
    // mode 0700 and not just the last.
    const fs::path file = scratch.path / "config" / "a" / "b" / "f.txt";
    EXPECT_TRUE(make_user_folder_for(file.string()));
    for (const fs::path& f : {scratch.path / "config", scratch.path / "config" / "a", file.parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
    // A folder the user named elsewhere is the user's to make.
    EXPECT_FALSE(make_user_folder_for((scratch.path / "elsewhere" / "f.txt").string()));
    EXPECT_FALSE(fs::exists(scratch.path / "elsewhere"));
    // "configx" begins with the text of the allowed folder "config" without being inside it, so a
    // plain prefix comparison would wrongly accept it.
    EXPECT_FALSE(make_user_folder_for((scratch.path / "configx" / "f.txt").string()));
    EXPECT_FALSE(fs::exists(scratch.path / "configx"));
    // Made under the home fallbacks too.
    EXPECT_TRUE(make_user_folder_for((scratch.path / "home" / ".cache" / "q" / "f").string()));
    // A file in the way.
    std::ofstream(scratch.path / "config" / "plain") << "x";
    EXPECT_FALSE(make_private_folders((scratch.path / "config" / "plain" / "sub").string()));
}

TEST(CheckFile, WhatStandsAtAPath) {
    Scratch scratch;
    const fs::path& d = scratch.path;
    std::ofstream(d / "plain") << "x";
    std::ofstream(d / "locked") << "x";
    // Mode 0444 takes write permission from the owner too, which is the account running the test.
    ASSERT_EQ(::chmod((d / "locked").c_str(), 0444), 0);
    // A blocking open of a FIFO waits for a peer, and there is none here, so check_file has to
    // reach its verdict without such an open or the test hangs.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_directory(d / "folder");
    // Links are judged by what they point to: this one is read-only and the next one is not a
    // regular file.
    fs::create_symlink(d / "locked", d / "link-to-locked");
    fs::create_symlink(d / "fifo", d / "link-to-fifo");
    struct Case {
        fs::path path;
        FileState state;
        const char* refusal;
    } cases[] = {
        {d / "absent", FileState::absent, ""},
        {d / "plain", FileState::writable, ""},
        {d / "locked", FileState::read_only, "the file is read-only"},
        {d / "link-to-locked", FileState::read_only, "the file is read-only"},
        {d / "fifo", FileState::not_regular, "not a regular file"},
        {d / "link-to-fifo", FileState::not_regular, "not a regular file"},
        {d / "folder", FileState::not_regular, "not a regular file"},
        {"/dev/null", FileState::not_regular, "not a regular file"},
        {d / "plain" / "under", FileState::unknown, "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // An absent file and a writable one both give an empty refusal, since either can be
        // written. For the unknown state the text is the system's error message, here for a path
        // that runs through a plain file.
        const FileCheck check = check_file(c.path.string());
        EXPECT_EQ(check.state, c.state);
        EXPECT_EQ(refusal_text(check), c.refusal);
    }
}

}  // namespace
}  // namespace quarl::platform
