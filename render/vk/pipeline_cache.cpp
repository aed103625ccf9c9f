/*
 * Keeps pipeline keys and the driver's own cache data in one file between runs. Loading reads and
 * parses the file, checks the driver data against the present device and creates the Vulkan cache
 * from what is left; saving fetches the data from the driver and replaces the file in one step.
 * Damage to the file costs its contents but does not stop loading, and the reason stays in note.
 * Saving relies on the path and cache handle that a successful load leaves behind.
 */
#include "render/vk/pipeline_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarl::render::vk {

namespace {

// Assembles the low byte first whatever the host's byte order: 01 02 00 00 gives 513. The caller
// must have checked that four bytes remain at the offset.
u32 read_u32(std::span<const u8> bytes, u64 offset) {
    return static_cast<u32>(bytes[offset]) | static_cast<u32>(bytes[offset + 1]) << 8 |
           static_cast<u32>(bytes[offset + 2]) << 16 | static_cast<u32>(bytes[offset + 3]) << 24;
}

void put_u32(std::vector<u8>& out, u32 value) {
    out.push_back(static_cast<u8>(value));
    out.push_back(static_cast<u8>(value >> 8));
    out.push_back(static_cast<u8>(value >> 16));
    out.push_back(static_cast<u8>(value >> 24));
}

// The header every driver puts in front of its pipeline-cache data.
constexpr u64 kBlobHeaderSize = 16 + VK_UUID_SIZE;

// Must be called before any clean-up such as close, which may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Reads the whole file into `out`. A missing file is no data and no error;
// anything else that keeps the bytes from being read (a folder, a device or
// pipe in the file's place, a read error) is an error with its reason. The
// open does not wait for a writer on a pipe.
Expected<std::vector<u8>> read_whole_file(const std::string& path) {
    std::vector<u8> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        return Error{errno_text()};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error failed{errno_text()};
        ::close(fd);
        return failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"};
    }
    u8 piece[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error failed{errno_text()};
            ::close(fd);
            return failed;
        }
        if (n == 0) break;
        out.insert(out.end(), piece, piece + n);
    }
    ::close(fd);
    return out;
}

}  // namespace

// Layout in 32-bit words: magic, version, key count, the keys, driver data size, then the data.
// With two keys the size word is at byte 20 and the data starts at 24. A failed check returns what
// was read so far, so cut-short driver data still yields the keys. Bytes past the data are
// ignored.
PipelineCacheContents parse_pipeline_cache(std::span<const u8> bytes) {
    PipelineCacheContents out;
    const u64 size = bytes.size();
    if (size < 12) {
        out.note = size == 0 ? "pipeline cache: no data" : "pipeline cache: file shorter than its header";
        return out;
    }
    if (read_u32(bytes, 0) != kPipelineCacheMagic) {
        out.note = "pipeline cache: not a pipeline cache file";
        return out;
    }
    const u32 version = read_u32(bytes, 4);
    if (version != kPipelineCacheVersion) {
        out.note = "pipeline cache: unsupported version " + std::to_string(version);
        return out;
    }
    // N comes from the file: the sizes are computed in 64 bits so that a huge
    // count cannot wrap around into a small one.
    const u64 count = read_u32(bytes, 8);
    const u64 keys_end = 12 + 4 * count;
    // The extra 4 is the driver data's size word. This check also bounds the reserve below by the
    // real file size, whatever count the file claims.
    if (size < keys_end + 4) {
        out.note = "pipeline cache: key list cut short";
        return out;
    }
    out.keys.reserve(count);
    for (u64 i = 0; i < count; ++i) out.keys.push_back(read_u32(bytes, 12 + 4 * i) & kPipelineKeyMask);
    const u64 blob_size = read_u32(bytes, keys_end);
    const u64 blob_start = keys_end + 4;
    if (size < blob_start + blob_size) {
        out.note = "pipeline cache: driver data cut short";
        return out;
    }
    out.blob.assign(bytes.begin() + static_cast<std::ptrdiff_t>(blob_start),
                    bytes.begin() + static_cast<std::ptrdiff_t>(blob_start + blob_size));
    return out;
}

// Writes the layout that parse_pipeline_cache reads; the 16 reserved bytes are the four words
// besides the keys. Empty driver data is valid and is stored as size 0.
std::vector<u8> serialize_pipeline_cache(std::span<const u32> keys, std::span<const u8> blob) {
    std::vector<u8> out;
    out.reserve(16 + 4 * keys.size() + blob.size());
    put_u32(out, kPipelineCacheMagic);
    put_u32(out, kPipelineCacheVersion);
    put_u32(out, static_cast<u32>(keys.size()));
    for (u32 key : keys) put_u32(out, key & kPipelineKeyMask);
    put_u32(out, static_cast<u32>(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
    return out;
}

// An empty string means the data fits this device; otherwise it holds the reason. The size check
// comes first because the reads below reach up to byte 32.
std::string check_pipeline_cache_blob(std::span<const u8> blob, const VkPhysicalDeviceProperties& device) {
    if (blob.size() < kBlobHeaderSize) return "pipeline cache: driver data shorter than its header";
    const u32 header_size = read_u32(blob, 0);
    const u32 header_version = read_u32(blob, 4);
    // A header longer than the known 32 bytes is accepted as long as it lies within the data.
    if (header_size < kBlobHeaderSize || header_size > blob.size()) {
        return "pipeline cache: driver data header damaged";
    }
    if (header_version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) {
        return "pipeline cache: driver data of unknown header version " + std::to_string(header_version);
    }
    if (read_u32(blob, 8) != device.vendorID || read_u32(blob, 12) != device.deviceID ||
        std::memcmp(blob.data() + 16, device.pipelineCacheUUID, VK_UUID_SIZE) != 0) {
        return "pipeline cache: driver data is for another device or driver";
    }
    return {};
}

// Writes a temporary file beside the target, so that the rename stays within one folder. Until the
// rename, a failure leaves the old file untouched and removes the temporary one.
Expected<void> write_file_atomically(const std::string& path, std::span<const u8> bytes) {
    const std::string temp = path + ".tmp";
    auto fail = [](std::string what) { return Error{std::move(what)}; };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot create " + temp + ": " + errno_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = n < 0 ? errno_text() : "no progress";
            ::close(fd);
            ::unlink(temp.c_str());
            return fail("cannot write " + temp + ": " + why);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file, or a crash
    // could leave a complete name over incomplete contents.
    if (::fsync(fd) != 0) {
        const std::string why = errno_text();
        ::close(fd);
        ::unlink(temp.c_str());
        return fail("cannot write " + temp + ": " + why);
    }
    // close can still report a write error, so its result counts before the rename.
    if (::close(fd) != 0) {
        const std::string why = errno_text();
        ::unlink(temp.c_str());
        return fail("cannot write " + temp + ": " + why);
    }
    // rename replaces the old file in one step; removing it first would leave
    // a moment with no file at all.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = errno_text();
        ::unlink(temp.c_str());
        return fail("cannot replace " + path + ": " + why);
    }
    const std::size_t slash = path.find_last_of('/');
    // Keeps the slash, so "/a.bin" gives "/" and not an empty name.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // Syncing the folder makes the rename itself last through a crash. Failure here is ignored, as
    // the new file is already in place.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

PipelineCache::~PipelineCache() { destroy(); }

// Without a device or path it returns false and leaves the present cache alone. Otherwise true
// means a usable cache exists, even an empty one, so a missing or damaged file still gives true
// with note set.
bool PipelineCache::load(Context& context, const std::string& path) {
    if (!context.device || path.empty()) return false;
    // Must come before device_ changes, because the old cache has to be destroyed on the device
    // that made it.
    destroy();
    keys.clear();
    note.clear();
    device_ = context.device;
    path_ = path;

    const Expected<std::vector<u8>> bytes = read_whole_file(path);
    PipelineCacheContents contents = parse_pipeline_cache(bytes ? *bytes : std::vector<u8>{});
    note = contents.note;
    if (!bytes) {
        // The run goes on without the file's keys and data, as after any other
        // damage.
        note = "pipeline cache: cannot read " + path + ": " + bytes.error().message;
        std::fprintf(stderr, "%s; building pipelines on demand\n", note.c_str());
    }
    // Taken before the driver data is checked: the keys stay usable when that data belongs to
    // another device.
    keys = std::move(contents.keys);
    if (!contents.blob.empty()) {
        // Drivers should refuse foreign data themselves, but not all of them do
        // it gracefully; the blob's own header says whom it was written by.
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(context.physical_device, &props);
        const std::string reason = check_pipeline_cache_blob(contents.blob, props);
        if (!reason.empty()) {
            note = reason;
            contents.blob.clear();
        }
    }

    VkPipelineCacheCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = contents.blob.size();
    info.pInitialData = contents.blob.empty() ? nullptr : contents.blob.data();
    if (vkCreatePipelineCache(device_, &info, nullptr, &cache_) == VK_SUCCESS) return true;
    cache_ = VK_NULL_HANDLE;
    // The driver may refuse data whose header looked right, so a second try starts with an empty
    // cache.
    if (!contents.blob.empty()) {
        note = "pipeline cache: the driver refused its data";
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        if (vkCreatePipelineCache(device_, &info, nullptr, &cache_) == VK_SUCCESS) return true;
        cache_ = VK_NULL_HANDLE;
    }
    note = "pipeline cache: vkCreatePipelineCache failed";
    return false;
}

// Needs an earlier successful load, and must run before destroy, which clears the handle. If the
// driver gives no data, the keys are still written.
Expected<void> PipelineCache::save(std::span<const u32> pipeline_keys) {
    if (path_.empty() || !cache_) return Error{"pipeline cache: nothing to save"};
    std::vector<u8> blob;
    std::size_t size = 0;
    if (vkGetPipelineCacheData(device_, cache_, &size, nullptr) == VK_SUCCESS && size > 0) {
        blob.resize(size);
        // The first call asked for the size, this one fetches the bytes. If the cache grew in
        // between, the result is VK_INCOMPLETE and the partial data is dropped; if it shrank, the
        // resize trims the rest.
        if (vkGetPipelineCacheData(device_, cache_, &size, blob.data()) == VK_SUCCESS) {
            blob.resize(size);
        } else {
            blob.clear();
        }
    }
    const std::vector<u8> bytes = serialize_pipeline_cache(pipeline_keys, blob);
    if (Expected<void> written = write_file_atomically(path_, bytes); !written)
        return Error{"pipeline cache: " + written.error().message};
    return {};
}

// Can be called repeatedly, since the handles are nulled. The path and keys remain.
void PipelineCache::destroy() {
    if (device_ && cache_) vkDestroyPipelineCache(device_, cache_, nullptr);
    cache_ = VK_NULL_HANDLE;
    device_ = VK_NULL_HANDLE;
}

}  // namespace quarl::render::vk
