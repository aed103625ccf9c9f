/*
 * Turns the figures of a finished run into the text report, then compares main RAM with the
 * program image to propose entries for the game description file. An image offset and a RAM offset
 * are tied together by the link address, whose low 24 bits index the 16 MiB array. place_in_image
 * does the matching for both the report and suggest_target_relocations, while suggest_relocations
 * scans low RAM by itself through a hash index. Targets that lie in the image at their own address
 * go to suggest_functions, and those running from a copy become relocations. The text is built up
 * in strings, with formatted parts appended through add.
 */
#include "host/run/report.h"

#include <algorithm>
#include <optional>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "runtime/clock.h"

namespace quarl::host {
namespace {

constexpr u32 kRamBytes = 0x1000000;
// Drops the top three address bits, so the same RAM seen through different regions compares equal:
// 0x8C010000 and 0xAC010000 both give 0x0C010000.
constexpr u32 kPhysMask = 0x1FFFFFFF;
// The name suggested for the boot sectors taken off the disc.
constexpr char kBootSectorsFile[] = "boot_sectors.bin";

using ull = unsigned long long;

// Formats twice, first to measure and then to write in place, so a line has no fixed length limit.
// An empty result or a formatting error appends nothing.
[[gnu::format(printf, 2, 3)]] void add(std::string& s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and ap stays fresh for
    // the second pass.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        const std::size_t old = s.size();
        // The extra byte is room for the terminator vsnprintf writes; the last resize drops it
        // again so that later appends follow the text directly.
        s.resize(old + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(s.data() + old, static_cast<std::size_t>(n) + 1, fmt, ap);
        s.resize(old + static_cast<std::size_t>(n));
    }
    va_end(ap);
}

// Lists where RAM no longer holds the image's bytes. At most 24 ranges are printed, but the
// heading gives the full count.
void image_ranges(std::string& s, const std::vector<u8>& image, u32 link, const u8* ram) {
    struct Range {
        std::size_t first, last;
    };
    std::vector<Range> ranges;
    const std::size_t base = link & 0xFFFFFF;
    // The entry refuses images that do not fit; stop at the end of RAM anyway.
    const std::size_t n = base >= kRamBytes ? 0 : std::min(image.size(), kRamBytes - base);
    for (std::size_t k = 0; k < n; ++k) {
        if (image[k] == ram[base + k]) continue;
        // Differences up to 8 bytes apart share a range, so one with a few unchanged bytes inside
        // is not split. After a change at offset 100, one at 108 extends the range and one at 109
        // starts another.
        if (!ranges.empty() && ranges.back().last + 8 >= k)
            ranges.back().last = k;
        else
            ranges.push_back({k, k});
    }
    add(s, "image bytes changed in RAM: %zu range(s)\n", ranges.size());
    for (std::size_t i = 0; i < ranges.size() && i < 24; ++i) {
        const Range& r = ranges[i];
        add(s, "  0x%08x..0x%08x (%u bytes)\n", static_cast<u32>(link + r.first), static_cast<u32>(link + r.last + 1),
            static_cast<u32>(r.last - r.first + 1));
    }
}

// Where the longest run of image bytes (at least 32) that RAM holds from
// `addr` on lies in the image; nothing for an address outside main RAM.
struct ImagePlace {
    u32 source = 0;  // link address of the first matching byte
    std::size_t bytes = 0;
};

// Tries the image at every even offset, comparing 32 bytes first and extending only the places
// that pass. On equal lengths the earliest place wins, because a later one has to be strictly
// longer.
std::optional<ImagePlace> place_in_image(u32 addr, const std::vector<u8>& image, u32 link, const u8* ram) {
    // Address bits 26 to 28 select the area, and area 3 is main RAM: 0x8C010000 >> 26 is 0x23,
    // whose low three bits are 3.
    if (image.size() < 32 || ((addr >> 26) & 7) != 3) return std::nullopt;
    const std::size_t off = addr & 0xFFFFFF;
    if (off + 32 > kRamBytes) return std::nullopt;  // the first compare would leave main RAM
    std::size_t best_len = 0, best_t = 0;
    // SH-4 instructions are two bytes long, so code starts only at even offsets.
    for (std::size_t t = 0; t + 32 <= image.size(); t += 2) {
        if (std::memcmp(image.data() + t, ram + off, 32) != 0) continue;
        std::size_t len = 32;
        while (t + len < image.size() && off + len < kRamBytes && image[t + len] == ram[off + len]) ++len;
        if (len > best_len) {
            best_len = len;
            best_t = t;
        }
    }
    if (!best_len) return std::nullopt;
    return ImagePlace{static_cast<u32>(link + best_t), best_len};
}

// Sorts the untranslated targets into two kinds: code still at its linked address, and code that
// runs from a copy elsewhere. Targets with no match of 32 bytes get no line.
void image_matches(std::string& s, const ReportData& d, const std::vector<u8>& image, u32 link, const u8* ram) {
    for (const mem::FaultRecord& rec : d.untranslated) {
        const std::optional<ImagePlace> place = place_in_image(rec.addr, image, link, ram);
        if (!place) continue;
        // Link space and the recorded target may name the same RAM through
        // different address regions.
        if ((place->source & kPhysMask) == (rec.addr & kPhysMask))
            add(s,
                "  0x%08x: in the image, %zu bytes of it, but discovery never reached it (add to [functions] extra)\n",
                rec.addr, place->bytes);
        else
            add(s,
                "  0x%08x: bytes match the image at 0x%08x for %zu bytes (relocation source = 0x%08x, dest = 0x%08x)\n",
                rec.addr, place->source, place->bytes, place->source, rec.addr);
    }
}

}  // namespace

// The order of the appends is the layout of the report: each block of device lines comes directly
// before the image comparison that belongs under it.
std::string build_report(const ReportData& d, const std::vector<u8>& image, u32 link, const u8* ram) {
    std::string s;
    const double guest = static_cast<double>(d.cycles) / static_cast<double>(kCpuHz);
    add(s, "stop: %s\nguest: %.3f s (%llu cycles), %llu frames, pc 0x%08x\nhost: %.2f s (%.1fx real time)\n",
        d.reason.c_str(), guest, static_cast<ull>(d.cycles), static_cast<ull>(d.frames), d.pc, d.host_seconds,
        d.host_seconds > 0 ? guest / d.host_seconds : 0.0);
    if (d.game_thread_cycles)
        add(s, "game thread: %.3f G CPU cycles\n", static_cast<double>(d.game_thread_cycles) * 1e-9);
    s += d.machine_lines;
    image_ranges(s, image, link, ram);
    s += d.bus_lines;
    image_matches(s, d, image, link, ram);
    s += d.memory_lines;
    return s;
}

std::string suggest_functions(const std::vector<mem::FaultRecord>& untranslated, u32 link, std::size_t image_size,
                              const std::vector<u32>& extra) {
    // Brings an address to one form whatever region it was called through, so a target recorded as
    // 0xAC010200 is recognised in extra when listed there as 0x8C010200.
    auto link_form = [](u32 a) { return (a & 0x13FFFFFFu) | 0x0C000000u; };
    // Compared as physical RAM, printed in the link address's own region.
    const u64 lo = link & kPhysMask;
    // Kept in 64 bits so that adding the image size cannot wrap; hi is the first address past the
    // image.
    const u64 hi = lo + image_size;
    std::vector<std::pair<u32, u64>> found;
    for (const mem::FaultRecord& rec : untranslated) {
        const u32 c = link_form(rec.addr);
        const u64 phys = c & kPhysMask;
        if (phys < lo || phys >= hi) continue;
        if (std::any_of(extra.begin(), extra.end(), [&](u32 e) { return link_form(e) == c; })) continue;
        // Puts the link address's region bits back: with link 0x8C010000, physical 0x0C010200 is
        // printed as 0x8C010200.
        found.emplace_back((link & ~kPhysMask) | static_cast<u32>(phys), rec.count);
    }
    if (found.empty()) return {};
    std::sort(found.begin(), found.end());
    std::string s =
        "# Call targets this run reached that the translator had not found. Paste into the game's\n"
        "# TOML, rebuild, and run again: each one seeds discovery, which usually finds more than\n"
        "# the one function. Addresses are in link space, which is what [functions] expects.\n"
        "[functions]\n";
    // The first entry opens the TOML array and the last closes it, so a single one reads extra =
    // [0x8C010200] on its line.
    for (std::size_t i = 0; i < found.size(); ++i)
        add(s, "%s0x%08X%s  # called %llu time%s\n", i == 0 ? "extra = [" : "         ", found[i].first,
            i + 1 == found.size() ? "]" : ",", static_cast<ull>(found[i].second), found[i].second == 1 ? "" : "s");
    return s;
}

// Each target passes a chain of tests: it must match image code at another address or unchanged
// boot code, and lie in no known relocation. What is left either joins a copy found earlier or
// starts a new one.
std::string suggest_target_relocations(const std::vector<mem::FaultRecord>& untranslated, const std::vector<u8>& image,
                                       u32 link, const u8* ram, const std::vector<u8>& boot_snapshot,
                                       const std::vector<GameConfig::Relocation>& relocations,
                                       std::vector<GameConfig::Relocation>* suggested) {
    // The boot sectors the BIOS loads at 0x8C008000, as the snapshot taken
    // after boot holds them.
    constexpr u32 kBootArea = 0x0C008000, kBootAreaBytes = 0x8000;
    // Checks up to 32 bytes at the target against the snapshot, fewer near the end of the area: at
    // offset 0x7FF0 only 16 remain. A snapshot too short to cover them counts as no match.
    auto boot_code = [&](u32 a) {
        const u32 p = a & kPhysMask;
        if (p < kBootArea || p >= kBootArea + kBootAreaBytes || ((a >> 26) & 7) != 3) return false;
        const std::size_t at = p - kBootArea, n = std::min<std::size_t>(32, kBootAreaBytes - at);
        return boot_snapshot.size() >= at + n && std::memcmp(ram + (p & 0xFFFFFF), boot_snapshot.data() + at, n) == 0;
    };
    auto within = [](u32 a, const GameConfig::Relocation& r) {
        const u64 d = r.dest & kPhysMask;
        return (a & kPhysMask) >= d && (a & kPhysMask) < d + r.size;
    };
    std::vector<mem::FaultRecord> targets = untranslated;
    // Ascending order lets the lowest target in a copy open it, since dest is set to that target
    // and the range reaches only upwards from there.
    std::sort(targets.begin(), targets.end(),
              [](const mem::FaultRecord& a, const mem::FaultRecord& b) { return a.addr < b.addr; });
    std::vector<GameConfig::Relocation> found;
    std::vector<std::size_t> matched;
    for (const mem::FaultRecord& rec : targets) {
        const std::optional<ImagePlace> place = place_in_image(rec.addr, image, link, ram);
        // In the image itself it is a function start for [functions] extra.
        if (place && (place->source & kPhysMask) == (rec.addr & kPhysMask)) continue;
        // The boot sectors are considered only when the image gave no match.
        const bool boot = !place && boot_code(rec.addr);
        if (!place && !boot) continue;
        if (std::any_of(relocations.begin(), relocations.end(),
                        [&](const GameConfig::Relocation& r) { return within(rec.addr, r); }))
            continue;
        // A target inside a copy already suggested is one more entry of it.
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const GameConfig::Relocation& r) { return within(rec.addr, r); });
        // With dest 0x8C300000 and size 0x100, a later target 0x8C300040 lands here and becomes a
        // second entry.
        if (it != found.end()) {
            it->entries.push_back(rec.addr);
            continue;
        }
        GameConfig::Relocation r;
        // One boot target suggests the whole 0x8000-byte area at its own address, so further boot
        // targets join as entries. A snapshot shorter than the area sets no_fold too, and testing
        // its length first keeps memcmp from reading past its end.
        if (boot) {
            r.image = kBootSectorsFile;
            r.source = r.dest = 0x80000000u | kBootArea;
            r.size = kBootAreaBytes;
            // Words the run changed after the load are read as the run
            // leaves them, not as the file holds them.
            r.no_fold = boot_snapshot.size() < kBootAreaBytes ||
                        std::memcmp(ram + (kBootArea & 0xFFFFFF), boot_snapshot.data(), kBootAreaBytes) != 0;
        } else {
            r.source = place->source;
            // Rounded up to whole instructions: 33 matching bytes give a size of 34.
            r.size = static_cast<u32>((place->bytes + 1) & ~std::size_t{1});
            r.dest = rec.addr;
        }
        r.entries = {rec.addr};
        found.push_back(r);
        // Runs parallel to found and keeps the length before rounding for the printed comment;
        // boot entries do not print it.
        matched.push_back(boot ? 0 : place->bytes);
    }
    std::string s;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const GameConfig::Relocation& r = found[k];
        if (r.image)
            add(s,
                "  [[relocations]]  # call target 0x%08x: the boot sectors the BIOS loaded (quarl_disc extract IMAGE "
                "--boot-sectors -o %s)\n  image = \"%s\"\n  source = 0x%08X\n  size = 0x%X\n  dest = 0x%08X\n%s"
                "  entries = [",
                r.entries[0], kBootSectorsFile, kBootSectorsFile, r.source, r.size, r.dest,
                r.no_fold ? "  no_fold = true  # the run changed words of it after the BIOS loaded it\n" : "");
        else
            add(s,
                "  [[relocations]]  # call target 0x%08x: RAM reproduces image 0x%08x for %zu bytes\n"
                "  source = 0x%08X\n  size = 0x%X\n  dest = 0x%08X\n  entries = [",
                r.dest, r.source, matched[k], r.source, r.size, r.dest);
        for (std::size_t i = 0; i < r.entries.size(); ++i) add(s, "%s0x%08X", i ? ", " : "", r.entries[i]);
        s += "]\n";
    }
    // Appended, so entries the caller already had in the vector stay.
    if (suggested) suggested->insert(suggested->end(), found.begin(), found.end());
    return s;
}

// Indexes the image by 16-byte windows, then walks low RAM in 4-byte steps, extends each hit to
// its full length and prints the stretches that are long enough and not yet accounted for.
std::string suggest_relocations(const u8* ram, const std::vector<u8>& image, u32 link, u32 load,
                                const std::vector<u8>& snapshot,
                                const std::vector<GameConfig::Relocation>& relocations) {
    struct Key {
        u64 a, b;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<u64>()(k.a * 0x9E3779B97F4A7C15ull ^ k.b); }
    };
    auto key_at = [](const u8* p) {
        Key k;
        std::memcpy(&k.a, p, 8);
        std::memcpy(&k.b, p + 8, 8);
        return k;
    };
    std::unordered_map<Key, std::vector<std::size_t>, KeyHash> index;
    for (std::size_t o = 0; o + 16 <= image.size(); o += 4) {
        u32 w[4];
        std::memcpy(w, image.data() + o, 16);
        // Windows of one repeated word, such as zero fill, would match in many places and say
        // nothing about copied code.
        if (w[0] == w[1] && w[1] == w[2] && w[2] == w[3]) continue;
        index[key_at(image.data() + o)].push_back(o);
    }
    // The scan ends at the load address or after 64 KiB, whichever comes first, so the loaded
    // image is not matched against itself.
    const std::size_t limit = std::min<std::size_t>(load & 0xFFFFFF, 0x10000);
    std::string s;
    std::size_t pos = 0;
    while (pos + 16 <= limit) {
        std::size_t len = 0, best_t = 0;
        if (auto it = index.find(key_at(ram + pos)); it != index.end()) {
            for (std::size_t t : it->second) {
                std::size_t i = 0;
                while (t + i < image.size() && pos + i < limit && image[t + i] == ram[pos + i]) ++i;
                if (i > len) {
                    len = i;
                    best_t = t;
                }
            }
        }
        // A stretch equal to the snapshot was there after boot and not copied in by the run. The
        // snapshot starts at RAM offset 0x8000, so pos 0x9000 is compared from its offset 0x1000.
        const bool already = pos >= 0x8000 && len > 0 && snapshot.size() + 0x8000 >= pos + len &&
                             std::memcmp(ram + pos, snapshot.data() + (pos - 0x8000), len) == 0;
        const u32 here = 0x8C000000u + static_cast<u32>(pos);
        const bool known = std::any_of(relocations.begin(), relocations.end(), [&](const GameConfig::Relocation& r) {
            const u64 d = r.dest & kPhysMask;
            return (here & kPhysMask) >= d && (here & kPhysMask) < d + r.size;
        });
        // No match leaves len at 0 and takes this path too; moving by one word keeps pos aligned.
        if (len < 48 || already || known) {
            pos += 4;
            continue;
        }
        add(s,
            "  [[relocations]]  # RAM 0x%08x reproduces image 0x%08x for %zu bytes\n  source = 0x%08X\n  size = 0x%zX\n"
            "  dest = 0x%08X\n",
            here, static_cast<u32>(link + best_t), len, static_cast<u32>(link + best_t), (len + 3) & ~std::size_t{3},
            here);
        // Resumes after the stretch, rounded down to stay on a word: 50 matching bytes move pos by
        // 48.
        pos += len & ~std::size_t{3};
    }
    return s;
}

}  // namespace quarl::host
