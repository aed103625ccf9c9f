/*
 * Writes the new contents to a temporary file in the target's own folder, then renames it over the
 * target. replace_file first sends the path through resolve_links, so the check, the temporary
 * name and the rename all use the file at the end of the links. Writing, setting the mode, syncing
 * and closing come before the rename; if one of these steps fails, the temporary file is unlinked
 * and the target keeps its old contents.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/regular_file.h"

namespace quarl::platform {

namespace {

// As the kernel counts when it follows links itself.
constexpr int kMaxLinks = 40;

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/x" the part before the slash is empty, so the root is named explicitly.
    return slash == 0 ? "/" : path.substr(0, slash);
}

Error failure(const char* what, const std::string& file, int error) {
    return Error{std::string(what) + " " + file + ": " + std::strerror(error)};
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Expected<std::string> resolve_links(const std::string& path) {
    std::string p = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        // A failed lstat ends the walk without an error: the path may name a file yet to be
        // created.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (links == kMaxLinks) return failure("cannot follow", path, ELOOP);
        // Two spare bytes show whether the text was cut: a 5-byte link gets 7 bytes, and a result
        // that fills all 7 may be incomplete. Such a retry also counts towards kMaxLinks.
        std::vector<char> text(static_cast<std::size_t>(st.st_size) + 2);
        const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
        // A link that changed length while it was read is read again.
        if (n < 0) return failure("cannot follow", path, errno);
        if (static_cast<std::size_t>(n) == text.size()) continue;
        const std::string target(text.data(), static_cast<std::size_t>(n));
        // A link /a/b holding "c/d" leads to /a/c/d.
        p = !target.empty() && target[0] == '/' ? target : folder_of(p) + "/" + target;
    }
}

Expected<void> replace_file(const std::string& path, const void* data, std::size_t size) {
    Expected<std::string> resolved = resolve_links(path);
    if (!resolved) return resolved.error();
    const std::string& target = resolved.value();
    const FileCheck check = check_file(target);
    if (check.state == FileState::not_regular || check.state == FileState::read_only ||
        check.state == FileState::unknown)
        return Error{"cannot write " + target + ": " + refusal_text(check)};
    struct stat old {};
    const bool had_old = check.state == FileState::writable && ::stat(target.c_str(), &old) == 0;

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        // Rename cannot cross file systems, so the temporary file sits beside the target. The
        // process id and the atomic counter keep processes and threads apart; a leftover name
        // gives EEXIST and the next number is tried.
        temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // Private until it is whole; a new file gets the umask's mode.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, had_old ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return failure("cannot write", target, errno);
    }
    if (fd < 0) return failure("cannot write", target, EEXIST);
    bool ok = write_all(fd, static_cast<const unsigned char*>(data), size);
    // Restores the old bits, such as 0640, which fchmod sets without applying the umask.
    if (ok && had_old) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    if (ok) ok = ::fsync(fd) == 0;
    // Saved now because close and unlink may overwrite errno.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return failure("cannot replace", target, error);
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return failure("cannot write", target, error);
    }
    return {};
}

}  // namespace quarl::platform
