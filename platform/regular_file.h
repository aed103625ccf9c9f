// What a path names, asked without opening it. Opening a FIFO for reading
// blocks until a writer comes, and a folder or device opens but does not
// read as a file, so paths the user gives for reading are checked first.
#pragma once

#include <sys/stat.h>

namespace quarl::platform {

// missing: nothing can be looked up there (absent, or a folder on the way
// cannot be searched); errno says why. other: a folder, FIFO, device or
// socket. Symbolic links are followed.
enum class PathKind { missing, regular, other };

inline PathKind path_kind(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return PathKind::missing;
    return S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
}

inline constexpr char kNotRegularFile[] = "not a regular file";

}  // namespace quarl::platform
