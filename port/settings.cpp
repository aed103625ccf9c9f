/*
 * Keeps text settings in a map that load fills from the file, the getters read and convert, set
 * changes and save writes back. Each Settings method takes settings_mutex for its whole run, while
 * the free helpers take no lock and so can be called from inside one. load also records the path
 * that save writes to; with an empty path save fails. Values stay text throughout, and a getter
 * that cannot convert one returns the caller's fallback.
 */
#include "port/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/user_files.h"

namespace torvane {

std::mutex settings_mutex;
Settings global_settings;

namespace {

constexpr const char* kHeader =
    "# torvane settings. Edited by the game's menus; safe to edit by hand while the\n"
    "# game is closed. Delete the file to return to the defaults.\n";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Two indices close in from both ends; text that is all blanks makes them meet and gives an empty
// string. Blanks inside stay.
std::string trim(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string unsaveable_setting(const std::string& key, const std::string& value) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it.
    for (const std::string* text : {&key, &value})
        if (text->find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
            return "a setting may not hold a line break or NUL";
    // The key is trimmed first because load trims a line before it looks for '#', so "  #x" would
    // come back as a comment too.
    if (trim(key).rfind('#', 0) == 0) return "a key may not begin with '#', which makes its line a comment";
    return {};
}

std::filesystem::path settings_dir(const std::string& title_id) {
    const std::string base = quarl::platform::user_folder(quarl::platform::UserFolder::config);
    // Without this return the join below would give a relative path, and the settings would land
    // under the current folder.
    if (base.empty()) return {};
    return std::filesystem::path(base) / "torvane" / title_id;
}

namespace {

// The whole file, or nothing when it cannot be read. Opened without
// blocking and checked once open, so a FIFO put in its place cannot hold
// the program up.
bool read_text(const std::filesystem::path& file, std::string& text) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // fstat looks at the descriptor already open, so the file checked is the file read, even if
    // the name is given to another one meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char chunk[4096];
    while (ok) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A read broken off by a signal is repeated. After that 0 means the end of the file and
        // success, and a negative count means failure.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // After a failed read `text` may hold the part read so far; the caller must drop it, as load
    // does.
    return ok;
}

}  // namespace

void Settings::load(const std::filesystem::path& file) {
    std::lock_guard lock(settings_mutex);
    // Path, map and flag are reset before anything can fail, so every early return below leaves an
    // empty store that still knows its file.
    path = file;
    values.clear();
    dirty = false;
    if (file.empty()) return;
    const quarl::platform::FileCheck check = quarl::platform::check_file(file.string());
    if (check.state == quarl::platform::FileState::not_regular) {
        std::fprintf(stderr,
                     "torvane: settings %s: not a regular file: the defaults apply and nothing is saved there\n",
                     file.c_str());
        return;
    }
    std::string text;
    if (!read_text(file, text)) return;
    if (check.state == quarl::platform::FileState::read_only)
        std::fprintf(stderr, "torvane: settings %s: the file is read-only: changes are not saved\n", file.c_str());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its line feed; it then runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(at, end - at));
        at = end + 1;
        // '#' counts only as the first character after trimming, so a value may contain one.
        if (line.empty() || line[0] == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The split is at the first '=', so "a = b=c" stores "b=c" under "a". When a key occurs
        // twice the later line wins.
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
}

quarl::Expected<void> Settings::save() {
    // Held through all the disk work, so the map cannot change between two entries; getters on
    // other threads wait until the save ends.
    std::lock_guard lock(settings_mutex);
    auto fail = [](std::string why) { return quarl::Error{std::move(why)}; };
    // Reads errno when it is called, so nothing that might change errno may run between the failed
    // call and this one.
    auto fail_errno = [&fail](const char* what, const std::string& file) {
        return fail(std::string(what) + " " + file + ": " + std::strerror(errno));
    };
    if (path.empty()) return fail("no settings file");
    // The rename would replace a file the user made read-only, or a FIFO or
    // folder standing where the settings file belongs.
    const quarl::platform::FileCheck check = quarl::platform::check_file(path.string());
    if (check.state == quarl::platform::FileState::read_only || check.state == quarl::platform::FileState::not_regular)
        return fail(quarl::platform::refusal_text(check));
    if (path.has_parent_path()) {
        const std::string folder = path.parent_path().string();
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 && !quarl::platform::make_private_folders(folder))
            return fail_errno("cannot create the folder", folder);
    }
    // A temporary of this save's own, made exclusively and never through a
    // link, so a save never writes into some other file and two programs
    // saving at once do not take each other's; it is removed when the
    // save fails.
    static unsigned count = 0;
    std::string tmp;
    int fd = -1;
    // A name already taken (EEXIST) moves on to the next number, up to 64 tries; any other error
    // ends the loop at once. The counter is shared by all saves of the process and advances under
    // the lock, so no two of them try the same name.
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(count++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail_errno("cannot create", tmp);
    auto fail_removing = [&fail_errno, &tmp](const char* what, const std::string& file) {
        // unlink may overwrite errno, so the cause of the first failure is put aside and restored
        // for the message.
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail_errno(what, file);
    };
    FILE* out = ::fdopen(fd, "w");
    if (!out) {
        // When fdopen fails the descriptor is still ours to close; once it succeeds, fclose closes
        // it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return fail_removing("cannot write", tmp);
    }
    std::fputs(kHeader, out);
    for (const auto& [key, value] : values) {
        std::fwrite(key.data(), 1, key.size(), out);
        std::fputs(" = ", out);
        std::fwrite(value.data(), 1, value.size(), out);
        std::fputc('\n', out);
    }
    // stdio buffers the text, so a full disk may show up only at the flush; ferror also catches a
    // write that failed earlier.
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (!written) {
        const int e = errno;
        std::fclose(out);
        errno = e;
        return fail_removing("cannot write", tmp);
    }
    // fclose can still report an error and ends the stream either way, so only the temporary is
    // left to remove.
    if (std::fclose(out) != 0) return fail_removing("cannot write", tmp);
    // Up to here the old file is untouched, and the rename puts the new one in its place in a
    // single step.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail_removing("cannot replace", path.string());
    return {};
}

// Returns a copy, which stays valid after the lock is released and the map changes.
std::string Settings::get(const std::string& key, const std::string& fallback) const {
    std::lock_guard lock(settings_mutex);
    auto it = values.find(key);
    return it != values.end() ? it->second : fallback;
}

bool Settings::get_bool(const std::string& key, bool fallback) const {
    std::lock_guard lock(settings_mutex);
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    const std::string& v = it->second;
    // The words are case-sensitive: "True" matches neither list and gives the fallback.
    if (v == "true" || v == "1" || v == "on" || v == "yes") return true;
    if (v == "false" || v == "0" || v == "off" || v == "no") return false;
    return fallback;
}

int Settings::get_int(const std::string& key, int fallback) const {
    std::lock_guard lock(settings_mutex);
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return fallback;
    const char* text = it->second.c_str();
    char* end = nullptr;
    // A 64-bit reader clamped to 32 bits, so out-of-range numbers saturate
    // as they do where long is 32 bits wide.
    const long long n = std::strtoll(text, &end, 0);
    // The number must reach the end of the text: "12px" gives the fallback, "0x10" gives 16 and
    // "010", read as octal, gives 8.
    if (end == text || *end != '\0') return fallback;
    // "3000000000" fits in 64 bits and is cut to 2147483647 here.
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

void Settings::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(settings_mutex);
    std::string& stored = values[key];
    // Setting the text already stored leaves the dirty flag as it was.
    if (stored != value) {
        stored = value;
        dirty = true;
    }
}

bool Settings::is_dirty() const {
    std::lock_guard lock(settings_mutex);
    return dirty;
}

std::filesystem::path Settings::file_path() const {
    std::lock_guard lock(settings_mutex);
    return path;
}

}  // namespace torvane
