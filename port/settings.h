// The player's settings: settings.ini, a map of text keys to text values
// behind one process-wide lock. Loaded once while the launch arguments are
// rewritten, read from the main thread and every guest frame from the game
// thread, written back at exit when the port decides to save.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace torvane {

// Guards every operation of every Settings; not recursive, and no operation
// calls another while holding it.
extern std::mutex settings_mutex;

class Settings {
public:
    // Replaces the store with the file's entries; a file that cannot be
    // opened leaves an empty store. Clears the dirty flag. A read-only file
    // is read with a message; something that is not a regular file is not
    // opened at all.
    void load(const std::filesystem::path& file);
    // Writes a temporary of its own beside the file (settings.ini.tmp.PID.N)
    // and renames it over the file, removing it when that fails; true only
    // when the rename replaced it. A file the user made read-only,
    // or a FIFO or folder in its place, is refused. The dirty flag is kept.
    quarl::Expected<void> save();

    std::string get(const std::string& key, const std::string& fallback) const;
    // "true", "1", "on", "yes" / "false", "0", "off", "no"; else the fallback.
    bool get_bool(const std::string& key, bool fallback) const;
    // The whole value as a C number of base 0, clamped to 32 bits; else the fallback.
    int get_int(const std::string& key, int fallback) const;
    // Stores value (inserting an absent key); dirty only when the text changed.
    void set(const std::string& key, const std::string& value);

    bool is_dirty() const;
    std::filesystem::path file_path() const;

    std::filesystem::path path;
    std::map<std::string, std::string> values;  // byte-wise key order
    bool dirty = false;
};

extern Settings global_settings;

// <the per-user configuration folder>/torvane/<id> (APPDATA when absolute, else
// the XDG configuration folder); empty when there is no home. Creates nothing.
std::filesystem::path settings_dir(const std::string& title_id);

// Without spaces, tabs, CR and LF at either end.
std::string trim(const std::string& text);

// Why key = value could not be saved so that it reads back as it is: a
// line break or NUL in either (the line would split), or a key beginning
// with '#' (the line would be a comment). Empty when it can be.
std::string unsaveable_setting(const std::string& key, const std::string& value);

}  // namespace torvane
