/*
 * Chooses high-resolution images for vehicle textures and computes some of them from the guest's
 * pixels. A manifest fills two tables, and each lookup tries the static table by texture hash,
 * then the paint table by an identity without the codebook, then the plate redraw. Table hits go
 * through an image cache that holds a reference and an HD image per entry; static hits return the
 * HD image itself, while paint hits blend it with the guest's colours. Paint and plate results
 * share the one `converted` image, so each overwrites the last. Until a manifest has loaded,
 * lookup returns null for everything, plates included.
 */
#include "render/vehicle_pack.h"

#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "render/png.h"
#include "render/texture_hash.h"

namespace quarl::render {

namespace fs = std::filesystem;

namespace {

constexpr u64 kHeaderBytes = 20;
constexpr u64 kCodebookEnd = kHeaderBytes + kVqCodebookBytes;  // 2068

// Exactly 16 digits fill the 64 bits, so the shift loses nothing; a final "1f" adds 1 * 16 + 15 =
// 31. Upper-case digits are refused. On failure `value` may hold the digits read so far.
bool parse_identity(const std::string& text, u64& value) {
    if (text.size() != 16) return false;
    value = 0;
    for (char c : text) {
        u64 digit;
        if (c >= '0' && c <= '9') {
            digit = u64(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = u64(c - 'a' + 10);
        } else {
            return false;
        }
        value = (value << 4) | digit;
    }
    return true;
}

// The length limit keeps the number at 99999 or less before the range check, and the digit loop
// refuses signs and spaces. Leading zeros pass: "00064" is 64.
bool parse_side(const std::string& text, u32& value) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= kVehicleMaxSide;
}

// Channel 0 is the lowest byte, red, and 3 is alpha: channel 0 of 0xFF102030 is 0x30.
u8 channel(u32 pixel, int c) { return u8(pixel >> (8 * c)); }

// Source position of a 4x-upscaled pixel: the sample point, its two
// neighbours (the second clamped to the last column) and the weight.
struct Tap {
    u32 i0, i1;
    double f;
};

// Clamping repeats the border pixels outside the image. With size 64, s = 0.875 gives pixels 0 and
// 1 with weight 0.875, and s = 63 gives 63 twice with weight 0. `size` must be at least 1, since
// `size - 1` is unsigned.
Tap tap(double s, u32 size) {
    s = std::clamp(s, 0.0, double(size - 1));
    const u32 i0 = u32(s);
    return {i0, std::min(i0 + 1, size - 1), s - double(i0)};
}

// The values are top left, top right, bottom left and bottom right; their four weights add up to
// 1.
double bilinear(double a, double b, double c, double d, double fx, double fy) {
    return a * (1 - fx) * (1 - fy) + b * fx * (1 - fy) + c * (1 - fx) * fy + d * fx * fy;
}

double channel_at(const std::vector<u32>& px, u32 width, const Tap& tx, const Tap& ty, int c) {
    return bilinear(channel(px[size_t(ty.i0) * width + tx.i0], c), channel(px[size_t(ty.i0) * width + tx.i1], c),
                    channel(px[size_t(ty.i1) * width + tx.i0], c), channel(px[size_t(ty.i1) * width + tx.i1], c), tx.f,
                    ty.f);
}

// Rounds before clamping, since the blends can leave the byte range: 254.6 and 300 both give 255,
// and -3 gives 0.
u32 clamp_byte(double v) { return u32(std::clamp<long>(std::lround(v), 0, 255)); }

// The guest's paint applied to the HD image: each channel keeps the HD
// detail (its difference from the reference) scaled by how the guest's
// colour compares with the reference's.
void convert_paint(const CachedVehicleImages& images, const std::vector<u32>& guest, u32 width, u32 height,
                   Rgba8Image& out) {
    const Rgba8Image& hd = images.hd;
    out.width = hd.width;
    out.height = hd.height;
    out.pixels.assign(hd.pixels.size(), 0);
    for (u32 y = 0; y < hd.height; ++y) {
        // Maps pixel centres to pixel centres: row 0 lands at -0.375 and is clamped to 0, row 5
        // lands at 0.875, between guest rows 0 and 1.
        const Tap ty = tap((y + 0.5) / 4 - 0.5, height);
        for (u32 x = 0; x < hd.width; ++x) {
            const Tap tx = tap((x + 0.5) / 4 - 0.5, width);
            const u32 h = hd.pixels[size_t(y) * hd.width + x];
            u32 result = h & 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
                // Both images are indexed with the same width, so the reference and the guest must
                // each be width x height; lookup and load_images check this beforehand.
                const double o = channel_at(images.reference.pixels, width, tx, ty, c);
                const double g = channel_at(guest, width, tx, ty, c);
                // The 8 avoids division by zero and calms the ratio in dark areas, and the cap of
                // 2 limits how far detail is amplified. With reference 100, guest 48 and HD 120
                // the ratio is 56 / 108, about 0.52, and the result 0.52 * 20 + 48, about 58.
                // Where guest and reference agree, the HD value comes out unchanged.
                const double ratio = std::clamp((g + 8) / (o + 8), 0.0, 2.0);
                result |= clamp_byte(ratio * (double(channel(h, c)) - o) + g) << (8 * c);
            }
            out.pixels[size_t(y) * hd.width + x] = result;
        }
    }
}

constexpr u32 kPlateW = 64;
constexpr u32 kPlateH = 16;

// Removes every 8-connected group of marked positions of at most 3.
void remove_specks(std::vector<u8>& mask) {
    std::vector<u8> seen(mask.size(), 0);
    std::vector<u32> group;
    for (u32 start = 0; start < mask.size(); ++start) {
        if (!mask[start] || seen[start]) continue;
        group.clear();
        group.push_back(start);
        seen[start] = 1;
        // `group` is also the work queue: it grows while it is scanned, so the loop uses an index,
        // which stays valid when the vector reallocates.
        for (size_t k = 0; k < group.size(); ++k) {
            const int px = int(group[k] % kPlateW), py = int(group[k] / kPlateW);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = px + dx, ny = py + dy;
                    // Testing both coordinates keeps a neighbour from wrapping round a row:
                    // position 64, the start of row 1, is not next to position 63.
                    if (nx < 0 || ny < 0 || nx >= int(kPlateW) || ny >= int(kPlateH)) continue;
                    const u32 n = u32(ny) * kPlateW + u32(nx);
                    if (mask[n] && !seen[n]) {
                        seen[n] = 1;
                        group.push_back(n);
                    }
                }
            }
        }
        if (group.size() <= 3) {
            for (u32 n : group) mask[n] = 0;
        }
    }
}

// One image of an entry, which must be width x height: the header is
// checked against that before anything is inflated, as texture-pack images
// are checked against their limits, and only regular files are opened.
bool read_image(const fs::path& file, u32 width, u32 height, Rgba8Image& out) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    png::DecodeLimits limits;
    // The limits bound the longer side and the total bytes, not the exact shape: where 64x128 is
    // wanted, 128x64 passes too. load_images therefore compares the sizes afterwards.
    limits.max_side = std::max(width, height);
    limits.max_bytes = 4 * u64(width) * height;
    return png::read_file(file, out, nullptr, &limits);
}

}  // namespace

u64 vehicle_paint_identity(const TextureInfo& info, const u8* vram, u64 vram_size) {
    const auto format = PixelFormat(info.format);
    if (!info.vq || format == PixelFormat::PAL4 || format == PixelFormat::PAL8) return 0;
    TextureHashRecord record = build_texture_hash_record(info, vram, vram_size, nullptr);
    // Covers the empty record as well, and keeps the erase below within range.
    if (record.size() < kCodebookEnd) return 0;
    // The header stays, so size, format and flags still tell entries apart. A 256x256 texture has
    // 128 x 128 index bytes: of its 18452-byte record, 16404 bytes are hashed.
    record.erase(record.begin() + long(kHeaderBytes), record.begin() + long(kCodebookEnd));
    return XXH64(record.data(), record.size(), kVehiclePaintSeed);
}

Expected<void> VehiclePack::load(const fs::path& dir) {
    std::ifstream file(dir / "manifest.tsv", std::ios::binary);
    std::error_code ec;
    // On some platforms a directory opens as a stream without error, so it is ruled out
    // separately.
    if (!file || fs::is_directory(dir / "manifest.tsv", ec)) return Error{"vehicle manifest not found"};
    // Entries are gathered in local tables and moved into the pack only after the last check, so
    // that an error on any line leaves the pack untouched.
    std::unordered_map<u64, VehicleEntry> new_statics, new_paints;
    u64 entries = 0;
    std::string line;
    while (std::getline(file, line)) {
        // Binary mode keeps the carriage return of CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::istringstream fields(line);
        char kind = 0;
        std::string id, width_text, height_text;
        fields >> kind >> id >> width_text >> height_text;
        VehicleEntry entry;
        u64 identity;
        // The order matters: the fields are parsed only if all four were read, and `entries`
        // counts only lines that passed every earlier test. Anything after the height is ignored.
        if (!fields || (kind != 'S' && kind != 'D') || !parse_identity(id, identity) ||
            !parse_side(width_text, entry.width) || !parse_side(height_text, entry.height) ||
            ++entries > kVehicleMaxEntries) {
            return Error{"invalid vehicle manifest"};
        }
        entry.id = id;
        auto& table = kind == 'S' ? new_statics : new_paints;
        if (!table.emplace(identity, std::move(entry)).second) return Error{"duplicate vehicle identity"};
    }
    // getline ends the loop on a read error just as at the end of the file; without this test a
    // partly read manifest would be accepted.
    if (file.bad()) return Error{"vehicle manifest not found"};
    if (entries == 0) return Error{"empty vehicle manifest"};
    folder = dir;
    statics = std::move(new_statics);
    paints = std::move(new_paints);
    // The cache is keyed by identity alone, so images from the previous folder would otherwise be
    // served for the new one. Pointers to cached images end here.
    cache.clear();
    bytes_used = 0;
    return {};
}

const CachedVehicleImages* VehiclePack::load_images(u64 identity, const VehicleEntry& entry) {
    if (auto held = cache.find(identity); held != cache.end()) {
        held->second.last_use = ++use_counter;
        return held->second.failed ? nullptr : &held->second;
    }
    // 4 bytes for each reference pixel plus 4 for each of its 16 HD pixels make 68. A 256x256
    // entry costs 4456448 bytes, so 30 of them fit the default budget.
    const u64 cost = 68 * u64(entry.width) * entry.height;
    // Drops the entry with the smallest `last_use` until the new pair fits. Failed entries take
    // part too, and once dropped may be tried again. An entry costlier than the whole budget never
    // fits, so the empty cache is what ends the loop then.
    while (!cache.empty() && budget < cost + bytes_used) {
        auto oldest = cache.begin();
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->second.last_use < oldest->second.last_use) oldest = it;
        }
        bytes_used -= 4 * u64(oldest->second.reference.pixels.size() + oldest->second.hd.pixels.size());
        cache.erase(oldest);
    }
    // Taken after the eviction, which could have erased it; inserting other entries later does not
    // move it.
    CachedVehicleImages& slot = cache[identity];
    slot.last_use = ++use_counter;
    if (cost <= budget) {
        const std::string name = entry.id + ".png";
        const bool ok = read_image(folder / "originals" / name, entry.width, entry.height, slot.reference) &&
                        read_image(folder / "hd" / name, 4 * entry.width, 4 * entry.height, slot.hd) &&
                        slot.reference.width == entry.width && slot.reference.height == entry.height &&
                        slot.hd.width == 4 * entry.width && slot.hd.height == 4 * entry.height;
        if (ok) {
            // Bytes are added only for a complete pair, and eviction subtracts the same amount
            // from the stored pixel counts.
            bytes_used += 4 * u64(slot.reference.pixels.size() + slot.hd.pixels.size());
            return &slot;
        }
    }
    // A reference may have been read before the HD image failed. Its pixels were not added to
    // `bytes_used`, so they must not remain for eviction to subtract.
    slot.reference.clear();
    slot.hd.clear();
    slot.failed = true;
    ++load_failures;
    return nullptr;
}

const Rgba8Image* VehiclePack::lookup(const TextureInfo& info, std::optional<u64> hash, const u8* vram, u64 vram_size,
                                      const std::vector<u32>& guest) {
    if (!in_use()) return nullptr;
    u64 identity = 0;
    const VehicleEntry* entry = nullptr;
    bool paint = false;
    if (hash) {
        // A static match takes precedence: the paint identity is not even computed then.
        if (auto it = statics.find(*hash); it != statics.end()) {
            identity = *hash;
            entry = &it->second;
        }
    }
    if (!entry && info.vq) {
        // 0 is what textures without a paint identity get; it names no entry.
        const u64 id = vehicle_paint_identity(info, vram, vram_size);
        if (auto it = id ? paints.find(id) : paints.end(); it != paints.end()) {
            identity = id;
            entry = &it->second;
            paint = true;
        }
    }
    // Only textures in neither table reach the plate test; an entry with the wrong size or
    // unreadable images gives null instead.
    if (!entry) {
        if (!info.vq && !info.mipmapped && info.format == u32(PixelFormat::RGB565) &&
            synthesise_plate(guest, info.width, info.height, converted)) {
            ++hd_replacements;
            ++hd_plates;
            return &converted;
        }
        return nullptr;
    }
    // Together with the size checks in load_images, this guarantees that the HD image is exactly
    // four times the guest's size on each side, as convert_paint assumes.
    if (entry->width != info.width || entry->height != info.height) return nullptr;
    const CachedVehicleImages* images = load_images(identity, *entry);
    if (!images) return nullptr;
    if (!paint) {
        ++hd_replacements;
        // Points into the cache, where a later lookup may evict it.
        return &images->hd;
    }
    // convert_paint indexes `guest` by width and height without checks of its own.
    if (guest.size() != size_t(info.width) * info.height) return nullptr;
    convert_paint(*images, guest, info.width, info.height, converted);
    ++hd_replacements;
    ++paint_conversions;
    return &converted;
}

bool VehiclePack::synthesise_plate(const std::vector<u32>& guest, u32 width, u32 height, Rgba8Image& out) {
    if (width != kPlateW || height != kPlateH || guest.size() != kPlateW * kPlateH) return false;

    std::vector<u8> mask(kPlateW * kPlateH, 0);
    u32 bright = 0, white = 0, yellow = 0, dark = 0;
    // Leaves out a border of two rows and three columns, so 12 x 58 = 696 pixels are judged and
    // the border of the mask stays unmarked.
    for (u32 y = 2; y <= 13; ++y) {
        for (u32 x = 3; x <= 60; ++x) {
            const u32 p = guest[y * kPlateW + x];
            const int r = channel(p, 0), g = channel(p, 1), b = channel(p, 2);
            if (r > 145 && g > 130) {
                ++bright;
                if (b > 130) ++white;
                if (b < 100) ++yellow;
            }
            // A luma estimate, mostly green: grey 80 gives 80 and is marked as glyph, while yellow
            // (240, 205, 30) gives about 200 and is not.
            if (0.213 * r + 0.715 * g + 0.072 * b < 85) {
                ++dark;
                mask[y * kPlateW + x] = 1;
            }
        }
    }
    // About half of the 696 pixels must be bright, 12 to 330 dark, and nine tenths of the bright
    // ones of a single tone. Bright pixels with blue from 100 to 130 count as neither tone, which
    // weighs against a match.
    if (bright < 350 || dark < 12 || dark > 330 || std::max(white, yellow) < 9 * bright / 10) return false;
    const bool is_yellow = yellow > white;

    // On yellow plates only rows 3 to 12 can hold glyphs; groups are measured after the other rows
    // are cleared, so a remnant of at most 3 pixels goes as well.
    if (is_yellow) {
        for (u32 y = 0; y < kPlateH; ++y) {
            if (y >= 3 && y <= 12) continue;
            std::fill_n(mask.begin() + y * kPlateW, kPlateW, u8(0));
        }
        remove_specks(mask);
    }

    // Signed distance to the glyph outline: positive inside glyphs.
    std::vector<double> field(kPlateW * kPlateH);
    for (u32 i = 0; i < field.size(); ++i) {
        const int xi = int(i % kPlateW), yi = int(i / kPlateW);
        // The starting value, 64 squared, remains if no pixel differs, as when the cleaning above
        // empties the mask; the field is then -63.5 everywhere and no glyph is drawn.
        int e = 4096;
        for (u32 j = 0; j < field.size(); ++j) {
            if (mask[j] == mask[i]) continue;
            const int dx = int(j % kPlateW) - xi, dy = int(j / kPlateW) - yi;
            e = std::min(e, dx * dx + dy * dy);
        }
        // The outline runs midway between neighbouring pixel centres. Two adjacent pixels on
        // either side of it get +0.5 and -0.5, so interpolation crosses zero exactly between them.
        const double d = std::sqrt(double(e)) - 0.5;
        field[i] = mask[i] ? d : -d;
    }

    constexpr double kPi = 3.14159265358979323846;
    const double face_colour[3] = {is_yellow ? 249.0 : 240.0, is_yellow ? 205.0 : 241.0, is_yellow ? 28.0 : 238.0};
    const double rim_base[3] = {35, 36, 34};
    const double rim_gain[3] = {95, 96, 94};
    const double glyph_colour[3] = {13, 15, 16};
    const double screws[2][2] = {{2, 8}, {62, 8}};

    // `out` is first touched here, after every rejection, so a false result leaves it alone.
    out.width = 8 * kPlateW;
    out.height = 8 * kPlateH;
    out.pixels.assign(size_t(out.width) * out.height, 0);
    for (u32 y = 0; y < out.height; ++y) {
        // Positions are in guest pixels, 8 output pixels each: output row 0 is at 0.0625 and row
        // 127 at 15.9375.
        const double v = (y + 0.5) / 8;
        const Tap ty = tap(v - 0.5, kPlateH);
        for (u32 x = 0; x < out.width; ++x) {
            const double u = (x + 0.5) / 8;
            const Tap tx = tap(u - 0.5, kPlateW);
            const double d = bilinear(field[ty.i0 * kPlateW + tx.i0], field[ty.i0 * kPlateW + tx.i1],
                                      field[ty.i1 * kPlateW + tx.i0], field[ty.i1 * kPlateW + tx.i1], tx.f, ty.f);
            // 8 * d is the distance in output pixels, so the glyph edge fades over one of them:
            // coverage is 0.5 on the outline and 1 from d = 0.0625 inwards.
            const double glyph = std::clamp(8 * d + 0.5, 0.0, 1.0);
            // Distance to the nearest plate border. The rim brightens over the first 0.65, while
            // the face colour starts to cover it at 0.3 and hides it fully from 0.425.
            const double edge = std::min({u, v, 64 - u, 16 - v});
            const double rim = std::clamp(edge / 0.65, 0.0, 1.0);
            const double face = std::clamp((edge - 0.3) * 8, 0.0, 1.0);
            // Runs from about 0.955 at the top through 1 in the middle to about 1.045 at the
            // bottom, so the face gets lighter downwards.
            const double shade = 1 - 0.045 * std::cos(v * kPi / 16);
            double colour[3];
            for (int c = 0; c < 3; ++c) {
                colour[c] = (rim_base[c] + rim_gain[c] * rim) * (1 - face) + face * shade * face_colour[c];
            }
            for (const auto& screw : screws) {
                const double s = std::clamp((0.42 - std::hypot(u - screw[0], v - screw[1])) * 8 + 0.5, 0.0, 1.0);
                // The dark slot of the screw covers exactly output rows 63 and 64, whose centres
                // lie 0.0625 from v = 8; the next rows are 0.1875 away.
                const double metal = std::abs(v - 8) < 0.075 ? 45 : 145;
                for (double& ch : colour) ch = (1 - s) * ch + s * metal;
            }
            u32 pixel = 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
                // Glyphs are blended last, over face, rim and screws. The clamp is needed at the
                // bottom of a yellow face, where red reaches 249 * 1.045, about 260.
                pixel |= clamp_byte((1 - glyph) * colour[c] + glyph * glyph_colour[c]) << (8 * c);
            }
            out.pixels[size_t(y) * out.width + x] = pixel;
        }
    }
    return true;
}

}  // namespace quarl::render
