#include "runtime/maple/memory_card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/user_files.h"

namespace quarl::maple {

namespace {

// Media information of a card that carries no system block.
void put_default_media_info(std::vector<u8>& data) {
    for (u16 v : {255, 0, 255, 254, 1, 253, 13}) put_u16(data, v);
    put_u8(data, 0);
    put_u8(data, 0);
    put_u16(data, 200);
    put_u16(data, 31);
    put_u32(data, 0);
}

u32 block_of(u32 location) { return ((location >> 16) & 0xFF) << 8 | (location >> 24); }
u32 phase_of(u32 location) { return (location >> 8) & 0xFF; }

bool write_all(int fd, const u8* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::write(fd, p, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool read_all(int fd, u8* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;  // shrank since it was measured
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string folder_of(const std::string& file) {
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

std::string name_of(const std::string& file) {
    const auto slash = file.find_last_of('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The file a save replaces: the target of a link, so the link stays. A
// link to nothing names the file a save makes; links that loop name none
// (empty, errno ELOOP).
std::string save_target(const std::string& file) {
    if (char* real = ::realpath(file.c_str(), nullptr)) {
        std::string dest = real;
        std::free(real);
        return dest;
    }
    std::string path = file;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return path;
        target.resize(static_cast<std::size_t>(n));
        path = target[0] == '/' ? target : folder_of(path) + "/" + target;
    }
    errno = ELOOP;
    return {};
}

constexpr const char* kTempInfix = ".tmp.";

// The name of a save's temporary: the card's name, ".tmp.", the process id,
// "." and a count.
std::string temp_name(const std::string& dest, unsigned count) {
    return dest + kTempInfix + std::to_string(::getpid()) + "." + std::to_string(count);
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whether `entry` is a temporary that a save of the card `name` makes.
bool is_temp_of(const std::string& entry, const std::string& name) {
    const std::string head = name + kTempInfix;
    if (entry.size() <= head.size() || entry.compare(0, head.size(), head) != 0) return false;
    const std::string tail = entry.substr(head.size());
    const auto dot = tail.find('.');
    return dot != std::string::npos && all_digits(tail.substr(0, dot)) && all_digits(tail.substr(dot + 1));
}

// Removes the temporaries of saves that never finished. Only regular files
// under the save's exact name pattern go; anything else is left alone.
void remove_stale_temporaries(const std::string& dest) {
    const std::string name = name_of(dest);
    DIR* dir = ::opendir(folder_of(dest).c_str());
    if (!dir) return;
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (!is_temp_of(e->d_name, name)) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(dir);
}

std::string failure(const char* what, const std::string& file) {
    return std::string(what) + " " + file + ": " + std::strerror(errno);
}

// Writes `bytes` to `dest` by way of a fresh file in the same folder, made
// exclusively and never through a link, then renamed over `dest`. When the
// card is claimed (`lock_fd` >= 0) the new file is locked before it takes
// the card's name, so the card stays held across the rename.
bool replace_file(const std::string& dest, const u8* bytes, std::size_t size, int& lock_fd, std::string& error) {
    mode_t mode = 0666;
    struct stat old {};
    const bool had_old = ::stat(dest.c_str(), &old) == 0;
    if (had_old) mode = old.st_mode & 07777;

    static unsigned counter = 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        temp = temp_name(dest, counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            error = failure("cannot create", temp);
            return false;
        }
    }
    if (fd < 0) {
        error = failure("cannot create", temp);
        return false;
    }

    bool ok = write_all(fd, bytes, size);
    if (!ok) error = failure("cannot write", temp);
    // Keep the card's permissions; a new card gets the usual ones under umask.
    if (ok) {
        if (had_old) {
            ok = ::fchmod(fd, mode) == 0;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ok = ::fchmod(fd, 0666 & ~mask) == 0;
        }
        if (!ok) error = failure("cannot set the permissions of", temp);
    }
    if (ok && !(ok = ::fsync(fd) == 0)) error = failure("cannot write", temp);
    if (ok && lock_fd >= 0 && !(ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0)) error = failure("cannot lock", temp);
    // Unclaimed, the file is closed before it becomes the card, so a late
    // write error still keeps the old card.
    const bool keep_open = lock_fd >= 0;
    if (!keep_open && ::close(fd) != 0 && ok) {
        ok = false;
        error = failure("cannot write", temp);
    }
    if (ok && !(ok = ::rename(temp.c_str(), dest.c_str()) == 0)) error = failure("cannot replace", dest);
    if (!ok) {
        if (keep_open) ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (keep_open) {
        ::close(lock_fd);
        lock_fd = fd;
    }
    // Make the rename itself durable; the card is already whole either way.
    const int dir = ::open(folder_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

const DeviceInfo kMemoryCardInfo = {
    0x0E000000,
    {0x403F7E7E, 0x00100500, 0x00410F00},
    "Quorvantimble",
    {0x007C, 0x0082},
    "Version 1.005,1999/04/15,",
    "QRL-MC-0105",
    ",VIRN Quorvantimble System BIOS Produced by ",
};

u32 MemoryCard::functions() { return kMemoryCardInfo.functions; }

u8 MemoryCard::handle(u32 frame_header, const u32* payload, std::size_t words, std::vector<u8>& data) {
    const u8 command = static_cast<u8>(frame_header);
    u8 code = 0;
    if (answer_info_command(kMemoryCardInfo, command, data, code)) return code;
    switch (command) {
    case kCmdMediaInfo:
        if (words < 1) return kAnswerRefused;
        if (payload[0] != kFunctionStorage) return kAnswerWrongFunction;
        ++media_info_reads;
        put_u32(data, kFunctionStorage);
        if (is_formatted())
            data.insert(data.end(), image.begin() + kMediaInfo, image.begin() + kMediaInfo + 24);
        else
            put_default_media_info(data);
        return kAnswerData;
    case kCmdBlockRead: {
        if (words < 2) return kAnswerRefused;
        if (payload[0] != kFunctionStorage) return kAnswerWrongFunction;
        const u32 block = block_of(payload[1]);
        if (block >= kBlocks) return kAnswerRefused;
        ++block_reads;
        put_u32(data, kFunctionStorage);
        put_u32(data, payload[1]);
        const auto* start = image.data() + std::size_t{block} * kBlockBytes;
        data.insert(data.end(), start, start + kBlockBytes);
        return kAnswerData;
    }
    case kCmdBlockWrite: {
        if (words < 2) return kAnswerRefused;
        if (payload[0] == kFunctionScreen) {
            ++screen_writes;
            return kAnswerAck;
        }
        if (payload[0] != kFunctionStorage) return kAnswerWrongFunction;
        const u64 offset = (u64{block_of(payload[1])} * 4 + phase_of(payload[1])) * 128;
        const u64 size = 4 * (u64{words} - 2);
        if (offset + size > kImageBytes) return kAnswerRefused;
        for (std::size_t i = 0; i < words - 2; ++i) {
            const u32 w = payload[2 + i];
            for (int b = 0; b < 4; ++b) image[offset + 4 * i + b] = static_cast<u8>(w >> (8 * b));
        }
        ++write_generation;
        if (!save()) {
            if (!path.empty())
                std::fprintf(stderr, "memory card %s: not saved: %s\n", path.c_str(), save_error.c_str());
            return kAnswerRefused;
        }
        ++block_writes;
        return kAnswerAck;
    }
    case kCmdGetLastError:
    case kCmdSetCondition: return kAnswerAck;
    default: return kAnswerUnknownCommand;
    }
}

MemoryCard::~MemoryCard() {
    if (lock_fd >= 0) ::close(lock_fd);
}

int MemoryCard::load(const std::string& file) {
    ++write_generation;
    path.clear();
    read_only = false;
    if (lock_fd >= 0) {
        ::close(lock_fd);
        lock_fd = -1;
    }
    load_error.clear();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // Absent (a link to nothing included): a card may be made there,
        // or making it says why not.
        if (errno == ENOENT || errno == ENOTDIR) return kMissing;
        load_error = std::strerror(errno);
        return kUnreadable;
    }
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    if (st.st_size != static_cast<off_t>(kImageBytes)) return kWrongSize;
    // Not blocking: the name may have been swapped for a FIFO since the stat.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        load_error = std::strerror(errno);
        return kUnreadable;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return kNotRegular;
    }
    std::array<u8, kImageBytes> incoming;
    errno = 0;
    const bool ok = read_all(fd, incoming.data(), incoming.size());
    if (!ok) load_error = errno ? std::strerror(errno) : "the file shrank while it was read";
    ::close(fd);
    if (!ok) return kUnreadable;
    image = incoming;
    path = file;
    read_only = platform::check_file(save_target(file)).state == platform::FileState::read_only;
    return kLoaded;
}

bool MemoryCard::save() {
    save_error.clear();
    if (path.empty()) {
        save_error = "no file behind the card";
        return false;
    }
    if (read_only) {
        save_error = "the card is read-only";
        return false;
    }
    const std::string dest = save_target(path);
    if (dest.empty()) {
        save_error = std::strerror(errno);
        return false;
    }
    // Made read-only, or replaced by something else, since it was loaded.
    const platform::FileCheck check = platform::check_file(dest);
    if (check.state == platform::FileState::read_only || check.state == platform::FileState::not_regular) {
        save_error = platform::refusal_text(check);
        return false;
    }
    return replace_file(dest, image.data(), image.size(), lock_fd, save_error);
}

bool MemoryCard::save_as(const std::string& file) {
    ++write_generation;
    path = file;
    read_only = false;
    return save();
}

MemoryCard::Claim MemoryCard::claim() {
    if (path.empty()) return Claim::failed;
    if (lock_fd >= 0) {
        ::close(lock_fd);
        lock_fd = -1;
    }
    const std::string dest = save_target(path);
    if (dest.empty()) return Claim::failed;
    // A save of the holder may replace the file between the open and the
    // lock; the lock then sits on a file that is no longer the card.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(dest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return Claim::failed;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            return e == EWOULDBLOCK ? Claim::busy : Claim::failed;
        }
        struct stat held {
        }, now{};
        if (::fstat(fd, &held) == 0 && ::stat(dest.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            // The card as the last holder left it: what was read before the
            // lock may be older, and saving it would undo that holder's saves.
            std::array<u8, kImageBytes> current;
            if (held.st_size != static_cast<off_t>(kImageBytes) || !read_all(fd, current.data(), current.size())) {
                ::close(fd);
                return Claim::unreadable;
            }
            if (current != image) {
                image = current;
                ++write_generation;
            }
            lock_fd = fd;
            remove_stale_temporaries(dest);
            return Claim::owned;
        }
        ::close(fd);
    }
    return Claim::failed;
}

void MemoryCard::format() {
    ++write_generation;
    image.fill(0);
    auto put16 = [this](u32 at, u16 v) {
        image[at] = static_cast<u8>(v);
        image[at + 1] = static_cast<u8>(v >> 8);
    };
    std::memset(image.data() + kSystemBlock, 0x55, 16);
    const u8 tag[] = {0x01, 0xFF, 0xFF, 0xFF};
    std::memcpy(image.data() + 0x1FE10, tag, sizeof tag);
    image[0x1FE14] = 0x64;
    const u8 stamp[] = {0x19, 0x98, 0x11, 0x27, 0x00, 0x00, 0x59, 0x04};
    std::memcpy(image.data() + 0x1FE30, stamp, sizeof stamp);
    const u16 media[] = {255, 0, 255, 254, 1, 253, 13};
    for (u32 i = 0; i < 7; ++i) put16(kMediaInfo + 2 * i, media[i]);
    image[0x1FE4E] = 5;
    put16(0x1FE50, 200);
    put16(0x1FE52, 31);
    image[0x1FE56] = 0x80;
    // Allocation table: free user blocks, the directory chained downwards,
    // and the table and system blocks marked as system.
    for (u32 e = 0; e <= 240; ++e) put16(kAllocationTable + 2 * e, 0xFFFC);
    put16(kAllocationTable + 2 * 241, 0xFFFA);
    for (u32 e = 242; e <= 253; ++e) put16(kAllocationTable + 2 * e, static_cast<u16>(e - 1));
    put16(kAllocationTable + 2 * 254, 0xFFFA);
    put16(kAllocationTable + 2 * 255, 0xFFFA);
}

bool MemoryCard::is_formatted() const {
    for (u32 i = 0; i < 16; ++i)
        if (image[kSystemBlock + i] != 0x55) return false;
    return true;
}

std::unique_ptr<MemoryCard> make_memory_card() { return std::make_unique<MemoryCard>(); }

std::string MemoryCard::report() const {
    char line[160];
    std::snprintf(line, sizeof line,
                  "memory card: %llu block reads, %llu block writes, %llu media-info reads, %llu screen writes\n",
                  static_cast<unsigned long long>(block_reads), static_cast<unsigned long long>(block_writes),
                  static_cast<unsigned long long>(media_info_reads), static_cast<unsigned long long>(screen_writes));
    return line;
}

}  // namespace quarl::maple
