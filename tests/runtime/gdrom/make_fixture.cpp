// Writes the disc fixtures of the gdrom tests: the file tree that
// genisoimage turns into file systems, raw track files around them and the
// GDI and CUE sheets. chdman then makes CHD images from the sheets.
//
//   make_fixture tree DIR          files of the main file system
//   make_fixture deep DIR LEVELS   a chain of LEVELS nested directories
//   make_fixture dates ISO LBA     the image's time stamps set to one date
//   make_fixture disc DIR          tracks and sheets from DIR/gd.iso
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/gdrom/fixture_data.h"
#include "tests/runtime/gdrom/iso_dates.h"
#include "tests/runtime/gdrom/raw_sector.h"

namespace fs = std::filesystem;
using quarl::u32;
using quarl::u8;

namespace {

void write_file(const fs::path& p, const std::vector<u8>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

void write_text(const fs::path& p, const std::string& text) {
    write_file(p, std::vector<u8>(text.begin(), text.end()));
}

std::vector<u8> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<u8> data_track(u32 lba, u32 frames, const std::vector<u8>* iso) {
    std::vector<u8> out(static_cast<std::size_t>(frames) * 2352);
    std::vector<u8> user(2048);
    for (u32 i = 0; i < frames; ++i) {
        if (iso) {
            std::fill(user.begin(), user.end(), 0);
            if ((i + 1) * 2048ull <= iso->size()) std::memcpy(user.data(), iso->data() + i * 2048ull, 2048);
        } else {
            fixture::sector_pattern(lba + i, user.data());
        }
        fixture::raw_sector(lba + i, user.data(), out.data() + static_cast<std::size_t>(i) * 2352);
    }
    return out;
}

std::vector<u8> audio_track(u32 frames) {
    std::vector<u8> out(static_cast<std::size_t>(frames) * 2352);
    fixture::audio_pattern(out.data(), out.size());
    return out;
}

// 2048 bytes: the boot file's name at byte 96, padded with blanks to 16
// bytes, the rest zero.
void write_boot_sector(const fs::path& file, const std::string& name) {
    std::vector<u8> boot(2048, 0);
    std::string field = name.substr(0, 16);
    field.resize(16, ' ');
    std::memcpy(boot.data() + 96, field.data(), 16);
    write_file(file, boot);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    if (mode == "dates" && argc == 4) return fixture::fix_iso_dates_file(argv[2], argv[3]);
    if (mode == "tree") {
        for (const auto& f : fixture::tree_files()) write_file(dir / "tree" / f.path, fixture::file_bytes(f));
        write_boot_sector(dir / "bootsect.bin", "1st_read.bin");
        return 0;
    }
    // A boot sector naming NAME.
    if (mode == "bootsect" && argc == 4) {
        write_boot_sector(dir / "bootsect.bin", argv[3]);
        return 0;
    }
    if (mode == "deep" && argc == 4) {
        int levels = std::atoi(argv[3]);
        fs::path p = dir;
        for (int i = 0; i < levels; ++i) p /= "D";
        write_text(p / "LEAF.TXT", "leaf\n");
        return 0;
    }
    if (mode == "disc") {
        std::vector<u8> iso = read_file(dir / "gd.iso");
        if (iso.empty() || iso.size() > 1000u * 2048) return 1;
        write_file(dir / "track01.bin", data_track(0, 300, nullptr));
        write_file(dir / "track02.raw", audio_track(375));
        write_file(dir / "track03.bin", data_track(45000, 1000, &iso));
        write_text(dir / "disc.gdi",
                   "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352 track02.raw 0\n3 45000 4 2352 track03.bin 0\n");
        // One file holding a data track and an audio track with a pregap.
        std::vector<u8> single = data_track(0, 300, nullptr);
        std::vector<u8> audio = audio_track(375);
        single.insert(single.end(), audio.begin(), audio.end());
        write_file(dir / "single.bin", single);
        write_text(dir / "single.cue",
                   "FILE \"single.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                   "  TRACK 02 AUDIO\n    INDEX 00 00:04:00\n    INDEX 01 00:06:00\n");
        // A 2048-byte data file followed by an audio file.
        std::vector<u8> cooked(179 * 2048);
        for (u32 i = 0; i < 179; ++i) fixture::sector_pattern(i, cooked.data() + i * 2048ull);
        write_file(dir / "mixed.iso", cooked);
        write_file(dir / "mixed.raw", audio_track(100));
        write_text(dir / "mixed.cue",
                   "FILE \"mixed.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                   "FILE \"mixed.raw\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
        return 0;
    }
    return 2;
}
