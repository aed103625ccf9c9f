// What a path names, asked without opening it. Opening a FIFO for reading
// blocks until a writer comes, and a folder or device opens but does not
// read as a file, so paths the user gives are checked first: files to read
// for what they are, files the program may replace also for whether the
// user may write them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quarl::platform {

inline constexpr char kNotRegularFile[] = "not a regular file";

enum class FileState {
    absent,       // nothing there (it may be created)
    writable,     // a regular file the user may replace
    read_only,    // a regular file the user cannot, or chose not to, write
    not_regular,  // a folder, FIFO, device or socket: never opened as a file
    unknown,      // its status cannot be read (a folder on the way is missing
                  // or closed); `error` holds errno
};

struct FileCheck {
    FileState state = FileState::absent;
    int error = 0;
};

// Follows links, as opening the path does. A file that carries no write
// permission bit at all counts as read-only even for a user (root) whom the
// system would let write it: its owner marked it so.
inline FileCheck check_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {FileState::absent, 0};
        return {FileState::unknown, errno};
    }
    if (!S_ISREG(st.st_mode)) return {FileState::not_regular, 0};
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return {FileState::read_only, EACCES};
    if (::access(path.c_str(), W_OK) != 0) return {FileState::read_only, errno};
    return {FileState::writable, 0};
}

// The reason a file in that state cannot be replaced, for messages; empty
// for absent and writable.
inline std::string refusal_text(const FileCheck& check) {
    switch (check.state) {
    case FileState::read_only: return "the file is read-only";
    case FileState::not_regular: return kNotRegularFile;
    case FileState::unknown: return std::strerror(check.error);
    default: return {};
    }
}

// For files only read. missing: nothing can be looked up there (absent, or a
// folder on the way cannot be searched); errno says why. other: a folder,
// FIFO, device or socket.
enum class PathKind { missing, regular, other };

inline PathKind path_kind(const char* path) {
    const int saved = errno;
    const FileCheck check = check_file(path);
    switch (check.state) {
    case FileState::absent:
    case FileState::unknown: errno = check.error ? check.error : ENOENT; return PathKind::missing;
    case FileState::not_regular: errno = saved; return PathKind::other;
    default: errno = saved; return PathKind::regular;
    }
}

}  // namespace quarl::platform
