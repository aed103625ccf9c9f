#include "runtime/maple/memory_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

// Writes `bytes` to `dest` by way of a fresh file in the same folder, made
// exclusively and never through a link, then renamed over `dest`.
bool replace_file(const std::string& dest, const u8* bytes, std::size_t size) {
    mode_t mode = 0666;
    struct stat old {};
    const bool had_old = ::stat(dest.c_str(), &old) == 0;
    if (had_old) mode = old.st_mode & 07777;

    static unsigned counter = 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        temp = dest + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = write_all(fd, bytes, size);
    // Keep the card's permissions; a new card gets the usual ones under umask.
    if (ok) {
        if (had_old) {
            ok = ::fchmod(fd, mode) == 0;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ok = ::fchmod(fd, 0666 & ~mask) == 0;
        }
    }
    if (ok) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(temp.c_str(), dest.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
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

u8 MemoryCard::handle(u32 frame_header, const u32* payload, std::size_t words,
                      std::vector<u8>& data) {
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
            for (int b = 0; b < 4; ++b)
                image[offset + 4 * i + b] = static_cast<u8>(w >> (8 * b));
        }
        ++write_generation;
        ++block_writes;
        return save() ? kAnswerAck : kAnswerRefused;
    }
    case kCmdGetLastError:
    case kCmdSetCondition:
        return kAnswerAck;
    default:
        return kAnswerUnknownCommand;
    }
}

int MemoryCard::load(const std::string& file) {
    ++write_generation;
    path.clear();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return kMissing;
    if (st.st_size != static_cast<off_t>(kImageBytes)) return kWrongSize;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kUnreadable;
    std::array<u8, kImageBytes> incoming;
    const bool ok = read_all(fd, incoming.data(), incoming.size());
    ::close(fd);
    if (!ok) return kUnreadable;
    image = incoming;
    path = file;
    return kLoaded;
}

bool MemoryCard::save() {
    if (path.empty()) return false;
    // Save to the file a link points at, so the link itself stays in place.
    std::string dest = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        dest = real;
        std::free(real);
    }
    return replace_file(dest, image.data(), image.size());
}

bool MemoryCard::save_as(const std::string& file) {
    ++write_generation;
    path = file;
    return save();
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

}  // namespace quarl::maple
