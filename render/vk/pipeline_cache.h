// pipeline_cache.bin: the pipeline keys a run created and the driver's
// pipeline-cache data, so that the next run can build those pipelines before
// the guest starts and feed the driver its own blob.
//
// Layout, little-endian u32 fields: "QLPC", version 1, N, N keys (low 14 bits
// of a pipeline key), B, then B bytes exactly as vkGetPipelineCacheData gave
// them. Any damage degrades to building pipelines on demand: nothing is
// printed, but `note` says what was dropped and why. Only a file that is
// there but cannot be read (a folder in its place, a read error) is also
// reported on standard error, since the user has to mend it.
#pragma once

#include <vulkan/vulkan.h>

#include <span>
#include <string>
#include <vector>

#include "render/vk/context.h"
#include "runtime/types.h"

namespace quarl::render::vk {

inline constexpr u32 kPipelineCacheMagic = 0x4350'4C51;  // "QLPC" read as a little-endian u32
inline constexpr u32 kPipelineCacheVersion = 1;
inline constexpr u32 kPipelineKeyMask = 0x3FFF;  // keys are 14 bits wide
inline constexpr const char* kPipelineCacheFileName = "pipeline_cache.bin";

struct PipelineCacheContents {
    std::vector<u32> keys;
    std::vector<u8> blob;
    std::string note;  // empty when the file was whole
};

// Splits a file image into keys and blob. Keys survive a blob that is cut
// short; a bad header or a cut key list gives neither.
PipelineCacheContents parse_pipeline_cache(std::span<const u8> bytes);

// The file image for these keys (bits above 13 cleared) and this blob.
std::vector<u8> serialize_pipeline_cache(std::span<const u32> keys, std::span<const u8> blob);

// Empty when the blob's own header names this device and driver, else the
// reason it must not be handed to the driver.
std::string check_pipeline_cache_blob(std::span<const u8> blob, const VkPhysicalDeviceProperties& device);

// Writes `bytes` to `path` + ".tmp", flushes it to disk and renames it over
// `path`, so that a crash leaves either the old file or the new one. On
// failure the old file is untouched.
Expected<void> write_file_atomically(const std::string& path, std::span<const u8> bytes);

// Owner of the VkPipelineCache and its file.
class PipelineCache {
public:
    std::vector<u32> keys;  // keys read from the file, in file order
    std::string note;       // what the last load dropped, empty when nothing

    PipelineCache() = default;
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;
    ~PipelineCache();

    // Reads `path` and creates the VkPipelineCache from its blob, or empty
    // when the file is unreadable or the blob is missing, damaged, for another
    // device or refused by the driver. Does nothing without a device or with an empty path. True when a
    // VkPipelineCache exists afterwards.
    bool load(Context& context, const std::string& path);

    // Writes the keys given and the driver's current data to the path of the
    // last load. Refused when there is nothing to save or the file could not
    // be written.
    Expected<void> save(std::span<const u32> pipeline_keys);

    // Destroys the VkPipelineCache; call it before the device goes.
    void destroy();

    VkPipelineCache handle() const { return cache_; }
    const std::string& path() const { return path_; }

private:
    VkDevice device_ = VK_NULL_HANDLE;
    VkPipelineCache cache_ = VK_NULL_HANDLE;
    std::string path_;
};

}  // namespace quarl::render::vk
