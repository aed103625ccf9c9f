// quarl_disc: what is on a disc image, and one file off it.
//
//   quarl_disc ls IMAGE
//   quarl_disc extract IMAGE [NAME] -o FILE [--sha1 HEX]
//   quarl_disc extract IMAGE --boot-sectors -o FILE
//
// IMAGE is a GDI or CUE sheet or a CHD image. NAME is a path on the disc in
// any letter case; without it the boot file the boot sector names. The file
// is written whole or not at all: a damaged image, a missing name or a
// SHA-1 that does not match leave FILE as it was. --boot-sectors takes the
// 16 sectors at the start of the boot data track instead, which the BIOS
// copies to 0x8C008000 before the boot file runs, once the file system they
// start names a boot file there. FILE is a regular file or not there yet; a
// link is written through to the file it names, which keeps its mode.
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/run/sha1.h"
#include "platform/replace_file.h"
#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/iso9660.h"

namespace {

using namespace quarl;

constexpr const char* kUsage =
    "usage: quarl_disc ls IMAGE\n"
    "       quarl_disc extract IMAGE [NAME] -o FILE [--sha1 HEX]\n"
    "       quarl_disc extract IMAGE --boot-sectors -o FILE\n"
    "IMAGE is a .gdi, .cue or .chd disc image; NAME a file on its disc (default: the boot\n"
    "file); --sha1 refuses a file whose SHA-1 is not HEX (status 3); --boot-sectors takes\n"
    "the 16 boot sectors of the boot data track (32 KiB).\n";

int usage(const char* problem) {
    std::fprintf(stderr, "quarl_disc: %s\n%s", problem, kUsage);
    return 2;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The image, or null with the reason printed. A damaged image may make a
// reader throw; that is one more way of being unreadable.
std::unique_ptr<gdrom::Disc> open(const std::string& image) {
    std::string error;
    try {
        auto opened = gdrom::open_disc(image);
        if (opened) return std::move(opened).value();
        error = opened.error().message;
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::fprintf(stderr, "disc: %s\n", error.c_str());
    return nullptr;
}

bool list(gdrom::Disc& disc, const std::string& image, std::vector<gdrom::IsoEntry>& entries) {
    bool ok = false;
    try {
        ok = gdrom::list_iso9660(disc, entries);
    } catch (const std::exception&) {}
    if (!ok) std::fprintf(stderr, "disc: %s: no readable ISO 9660 file system on its data track\n", image.c_str());
    return ok;
}

int ls(const std::string& image) {
    auto disc = open(image);
    if (!disc) return 2;
    std::vector<gdrom::IsoEntry> entries;
    if (!list(*disc, image, entries)) return 2;
    for (const gdrom::IsoEntry& e : entries) {
        if (e.directory)
            std::printf("%10s  %8u  %s/\n", "-", e.lba, e.path.c_str());
        else
            std::printf("%10u  %8u  %s\n", e.size, e.lba, e.path.c_str());
    }
    return 0;
}

// FILE is replaced in one step, through a link to the file it names; what
// is not a regular file, or may not be written, is refused.
bool write_whole(const std::string& path, const std::vector<u8>& data) {
    if (Expected<void> written = platform::replace_file(path, data.data(), data.size()); !written) {
        std::fprintf(stderr, "quarl_disc: %s\n", written.error().message.c_str());
        return false;
    }
    return true;
}

// Whether the image has the boot file `name` (empty: the one its boot
// sector names); when not, the reason is printed after the image's name.
// A damaged image may make a reader throw; that is one more way of being
// unreadable.
bool names_boot_file(gdrom::Disc& disc, const std::string& image, const std::string& name) {
    std::string error;
    try {
        Expected<gdrom::IsoEntry> found = gdrom::find_boot_file(disc, name);
        if (found) return true;
        error = found.error().message;
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::fprintf(stderr, "disc: %s: %s\n", image.c_str(), error.c_str());
    return false;
}

int extract(const std::string& image, std::string name, const std::string& out, const std::string& sha1) {
    auto disc = open(image);
    if (!disc) return 2;
    std::vector<gdrom::IsoEntry> entries;
    if (!list(*disc, image, entries)) return 2;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (!name.empty()) {
        bool found = false;
        for (const gdrom::IsoEntry& e : entries) found = found || (!e.directory && upper(e.path) == upper(name));
        if (!found) {
            std::fprintf(stderr, "disc: %s: no file %s on the disc (quarl_disc ls lists them)\n", image.c_str(),
                         name.c_str());
            return 2;
        }
    }
    std::vector<u8> data;
    std::string found_name, error;
    try {
        if (Expected<void> read = gdrom::load_boot_file(*disc, name, data, &found_name); !read)
            error = read.error().message;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "disc: %s: %s\n", image.c_str(), error.c_str());
        return 2;
    }
    const std::string digest = host::sha1_hex(data.data(), data.size());
    if (!sha1.empty() && digest != sha1) {
        std::fprintf(stderr,
                     "disc: %s has SHA-1 %s, but this build was made from %s.\nThis is a different release or "
                     "revision of the game; it cannot run here.\n",
                     found_name.c_str(), digest.c_str(), sha1.c_str());
        return 3;
    }
    if (!write_whole(out, data)) return 1;
    std::printf("extracted %s (%zu bytes, SHA-1 %s) to %s\n", found_name.c_str(), data.size(), digest.c_str(),
                out.c_str());
    return 0;
}

// The BIOS boot reads this many sectors from the start of the boot data track.
constexpr u32 kBootSectors = 16;

// Sectors that do not begin a file system naming its boot file are not boot
// sectors, whatever they hold.
int extract_boot_sectors(const std::string& image, const std::string& out) {
    auto disc = open(image);
    if (!disc) return 2;
    const gdrom::Track* track = disc->boot_data_track();
    if (!track) {
        std::fprintf(stderr, "disc: %s: no data track\n", image.c_str());
        return 2;
    }
    std::vector<gdrom::IsoEntry> entries;
    if (!list(*disc, image, entries) || !names_boot_file(*disc, image, "")) return 2;
    std::vector<u8> data(kBootSectors * gdrom::kUserDataBytes);
    for (u32 i = 0; i < kBootSectors; ++i) {
        bool ok = false;
        try {
            ok = disc->read_user_data(track->start_lba + i, data.data() + gdrom::kUserDataBytes * i);
        } catch (const std::exception&) {}
        if (!ok) {
            std::fprintf(stderr, "disc: %s: cannot read boot sector %u: it is missing or damaged\n", image.c_str(), i);
            return 2;
        }
    }
    if (!write_whole(out, data)) return 1;
    std::printf("extracted the boot sectors (%zu bytes, SHA-1 %s) to %s\n", data.size(),
                host::sha1_hex(data.data(), data.size()).c_str(), out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    std::vector<std::string> positional;
    std::string out, sha1;
    bool boot_sectors = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--boot-sectors") {
            boot_sectors = true;
        } else if (args[i] == "-o" || args[i] == "--sha1") {
            if (i + 1 == args.size()) return usage((args[i] + " needs a value").c_str());
            std::string& value = args[i] == "-o" ? out : sha1;
            value = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usage(("unknown option: " + args[i]).c_str());
        } else {
            positional.push_back(args[i]);
        }
    }
    if (command == "ls") {
        if (positional.size() != 1 || !out.empty() || !sha1.empty() || boot_sectors) return usage("ls takes one image");
        return ls(positional[0]);
    }
    if (command == "extract") {
        if (positional.empty() || positional.size() > 2) return usage("extract takes an image and at most one name");
        if (out.empty()) return usage("extract needs -o FILE");
        if (boot_sectors) {
            if (positional.size() != 1 || !sha1.empty())
                return usage("--boot-sectors takes an image, and neither a name nor --sha1");
            return extract_boot_sectors(positional[0], out);
        }
        return extract(positional[0], positional.size() == 2 ? positional[1] : "", out, lower(sha1));
    }
    return usage(("unknown command: " + command).c_str());
}
