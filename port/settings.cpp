#include "port/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace torvane {

std::mutex settings_mutex;
Settings global_settings;

namespace {

constexpr const char* kHeader =
    "# torvane settings. Edited by the game's menus; safe to edit by hand while the\n"
    "# game is closed. Delete the file to return to the defaults.\n";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string trim(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::filesystem::path settings_dir(const std::string& title_id) {
    const char* appdata = std::getenv("APPDATA");
    std::filesystem::path base =
        appdata && appdata[0] ? std::filesystem::path(appdata) : std::filesystem::current_path();
    return base / "torvane" / title_id;
}

void Settings::load(const std::filesystem::path& file) {
    std::lock_guard lock(settings_mutex);
    path = file;
    values.clear();
    dirty = false;
    std::ifstream in(file);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
}

bool Settings::save() {
    std::lock_guard lock(settings_mutex);
    if (path.empty()) return false;
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const std::string tmp = path.string() + ".tmp";
    // A stale or planted temporary is removed (a link, not what it points
    // to) and the new one made exclusively, so a save never writes through
    // a link into some other file.
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        return false;
    }
    std::fputs(kHeader, out);
    for (const auto& [key, value] : values) {
        std::fwrite(key.data(), 1, key.size(), out);
        std::fputs(" = ", out);
        std::fwrite(value.data(), 1, value.size(), out);
        std::fputc('\n', out);
    }
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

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
    if (end == text || *end != '\0') return fallback;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

void Settings::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(settings_mutex);
    std::string& stored = values[key];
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
