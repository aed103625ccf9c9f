/*
 * Finds the per-user base folders from the environment or the account database, and creates
 * folders beneath them. make_user_folder_for compares a file's folder with each base from
 * user_folder and leaves the creation to make_private_folders. Nothing is cached, so a changed
 * environment variable takes effect at the next call.
 */
#include "platform/user_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quarl::platform {

namespace {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the account has no entry; only `found` tells the two apart.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// An absolute APPDATA gives the same folder for all three kinds.
std::string user_folder(UserFolder kind) {
    // Relative values are invalid by the base-directory rules and ignored,
    // APPDATA's as the XDG variables'.
    if (const char* appdata = std::getenv("APPDATA"); appdata && appdata[0] == '/')
        return without_trailing_slash(appdata);
    const char* variable = "XDG_CONFIG_HOME";
    const char* fallback = ".config";
    if (kind == UserFolder::data) {
        variable = "XDG_DATA_HOME";
        fallback = ".local/share";
    } else if (kind == UserFolder::cache) {
        variable = "XDG_CACHE_HOME";
        fallback = ".cache";
    }
    if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') return without_trailing_slash(xdg);
    const std::string home = home_folder();
    if (home.empty()) return {};
    return without_trailing_slash(home) + "/" + fallback;
}

bool make_private_folders(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    // For "/a/b/c" this tries "/a", "/a/b", then the whole path. Starting at 1 skips the root, and
    // parts ending in a slash, from doubled or trailing ones, are passed over.
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    // EEXIST was accepted above even for a plain file, so the final check decides.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_user_folder_for(const std::string& file) {
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string folder = file.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    for (UserFolder kind : {UserFolder::config, UserFolder::data, UserFolder::cache}) {
        const std::string base = user_folder(kind);
        // The slash test keeps a base of /u/.config from matching /u/.config2/x.
        if (!base.empty() && folder.size() > base.size() && folder.compare(0, base.size(), base) == 0 &&
            folder[base.size()] == '/')
            return make_private_folders(folder);
    }
    return false;
}

bool left_at_former_place(const std::string& before, const std::string& now) {
    struct stat old_file {
    }, new_file{};
    if (before.empty() || now.empty() || ::stat(before.c_str(), &old_file) != 0 || !S_ISREG(old_file.st_mode))
        return false;
    // lstat makes even a dangling link at `now` count as present. Errors other than these two,
    // such as a denied search, leave the question open and give false.
    return ::lstat(now.c_str(), &new_file) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace quarl::platform
