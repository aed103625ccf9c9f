/*
 * Finds pack images for guest textures by hash and writes undecorated guest textures out as PNG
 * files, with all state held in the TexturePack passed around. Indexing maps the hash in each file
 * name to its path; loading turns a hash into a decoded image, and preloading runs that same load
 * over the index ahead of time. Opening a dump folder records the hashes already there, and
 * writing adds to that set before it creates a file. A folder must therefore be indexed before
 * load or preload can find anything in it, and opened before write does anything.
 */
#include "render/texture_pack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "render/png.h"
#include "render/texture_hash.h"

namespace quarl::render {

namespace fs = std::filesystem;

namespace {

constexpr u64 kPreloadMaxImages = 256;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The width and height of a PNG from its first 24 bytes (signature, IHDR).
bool read_png_size(const fs::path& file, u32& width, u32& height) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    u8 head[24];
    const bool ok = std::fread(head, 1, sizeof head, f) == sizeof head;
    std::fclose(f);
    static constexpr u8 kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!ok || !std::equal(head, head + 8, kSignature)) return false;
    // PNG stores these numbers most significant byte first; the width follows the 8-byte signature
    // and the chunk's 4-byte length and 4-byte type. Bytes 00 00 04 00 give 1024.
    width = (u32(head[16]) << 24) | (u32(head[17]) << 16) | (u32(head[18]) << 8) | head[19];
    height = (u32(head[20]) << 24) | (u32(head[21]) << 16) | (u32(head[22]) << 8) | head[23];
    return true;
}

}  // namespace

Expected<void> TexturePack::index(const fs::path& dir, bool ui) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return Error{"not a directory: " + dir.string()};
    size_t repeats = 0;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that an entry whose type cannot be read is skipped instead of
        // ending the walk as a failure of the whole folder.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        u64 hash;
        if (!parse_pack_hash(it->path().filename().string(), hash)) continue;
        // The map outlives the call, so a folder indexed earlier also wins over a later one. A
        // repeat leaves before the UI set is touched.
        if (!files.emplace(hash, it->path()).second) {
            ++repeats;
            continue;
        }
        if (ui) ui_hashes.insert(hash);
    }
    if (ec) return Error{"cannot read " + dir.string() + ": " + ec.message()};
    if (repeats) std::fprintf(stderr, "texture pack: %zu files repeat a hash already in the pack; ignored\n", repeats);
    return {};
}

const Rgba8Image* TexturePack::load(const TextureInfo& info, u64 hash) {
    const auto file = files.find(hash);
    if (file == files.end()) return nullptr;
    // Only images kept in the cache are found here; one that went to `overflow` is read from its
    // file again.
    if (const auto held = cache.find(hash); held != cache.end())
        return held->second->failed ? nullptr : &held->second->image;

    auto record = std::make_unique<TexturePackImage>();
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    png::DecodeLimits limits;
    if (max_image_side != 0) limits.max_side = std::min(max_image_side, png::kMaxDimension);
    limits.max_bytes = image_budget;
    const bool ok = png::read_file(file->second, record->image, &error, &limits);
    load_ms += ms_since(start);
    if (!ok) {
        std::fprintf(stderr, "texture pack: %s: %s\n", file->second.string().c_str(), error.c_str());
        ++load_failures;
        record->failed = true;
        cache.emplace(hash, std::move(record));
        return nullptr;
    }
    Rgba8Image& image = record->image;
    // Cross-multiplying compares the aspect ratios without rounding: 1024x512 against 256x128
    // gives 131072 on both sides, so nothing is printed.
    if (u64(image.width) * info.height != u64(image.height) * info.width) {
        std::fprintf(stderr, "texture pack: %s is %ux%u, the original is %ux%u; it will be stretched\n",
                     file->second.filename().string().c_str(), image.width, image.height, info.width, info.height);
    }
    const u64 bytes = 4 * u64(image.pixels.size());
    // Nothing is evicted to make room, because earlier callers may still hold pointers into the
    // cache.
    if (cached_bytes + bytes > budget) {
        overflow = std::move(image);
        return &overflow;
    }
    cached_bytes += bytes;
    // Taken before the move, which leaves `record` null; the image itself stays at the same
    // address.
    const Rgba8Image* result = &record->image;
    cache.emplace(hash, std::move(record));
    return result;
}

u64 TexturePack::preload(u64 limit) {
    const u64 cap = std::min(budget, limit);
    u64 loaded = 0;
    for (const auto& [hash, path] : files) {
        // Stopping at the cap also keeps `cap - cached_bytes` below from wrapping. Skipped and
        // failed files do not count towards the 256.
        if (loaded >= kPreloadMaxImages || cached_bytes >= cap) break;
        if (cache.count(hash)) continue;
        u32 width, height;
        // The header alone tells the decoded size, so an image that would not fit is passed over
        // without being inflated.
        if (!read_png_size(path, width, height)) continue;
        if (width == 0 || height == 0) continue;
        // 4 x width x height can pass 2^64 for header values up to 2^32 - 1.
        if ((unsigned __int128)(cap - cached_bytes) < (unsigned __int128)4 * width * height) continue;
        // load reads only the two sides, for its aspect check; the file's own sizes make that
        // check pass.
        TextureInfo info;
        info.width = width;
        info.height = height;
        if (load(info, hash)) ++loaded;
    }
    return loaded;
}

Expected<void> TextureDump::open(TexturePack& pack, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) return Error{"cannot create " + dir.string()};
    pack.dump_dir = dir;
    fs::directory_iterator it(dir, ec);
    const fs::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        u64 hash;
        if (parse_pack_hash(it->path().filename().string(), hash)) pack.dumped_hashes.insert(hash);
    }
    return {};
}

// The underscore, 16 digits and ".png" form the 21-character ending that parse_pack_hash expects,
// so dumps can be recognised by open and indexed as pack files. Zero padding matters for this:
// hash 0x1f becomes 000000000000001f.
std::string TextureDump::file_name(const TextureInfo& info, u64 hash) {
    std::string tag = info.vq ? "vq" : "";
    tag += pixel_format_text(info.format);
    if (info.mipmapped) tag += "mm";
    char name[96];
    std::snprintf(name, sizeof name, "%ux%u_%s_%016llx.png", info.width, info.height, tag.c_str(),
                  static_cast<unsigned long long>(hash));
    return name;
}

void TextureDump::write(TexturePack& pack, const TextureInfo& info, u64 hash, const std::vector<uint32_t>& pixels) {
    if (pack.dump_dir.empty()) return;
    // The hash is marked before writing, so each one is attempted at most once, even when the file
    // cannot be written.
    if (!pack.dumped_hashes.insert(hash).second) return;
    if (pixels.size() < u64(info.width) * info.height) return;
    const auto start = std::chrono::steady_clock::now();
    const fs::path file = pack.dump_dir / file_name(info, hash);
    if (png::write_file(file, pixels.data(), info.width, info.height)) {
        ++pack.dumped;
    } else {
        std::fprintf(stderr, "texture dump: cannot write %s\n", file.string().c_str());
    }
    pack.dump_ms += ms_since(start);
}

}  // namespace quarl::render
