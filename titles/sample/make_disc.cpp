// Writes the sample title's disc: its data files, then, from the ISO 9660
// image genisoimage made of them, the raw track files and the GDI and CUE
// sheets that describe the same three tracks.
//
//   make_disc files DIR           DATA.BIN and README.TXT into DIR
//   make_disc dates ISO LBA        the image's time stamps set to one date
//   make_disc tracks ISO DIR NAME  DIR/NAME.gdi, DIR/NAME.cue and the tracks
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "tests/runtime/gdrom/iso_dates.h"
#include "tests/runtime/gdrom/raw_sector.h"
#include "titles/sample/layout.h"

namespace fs = std::filesystem;
using quarl::u32;
using quarl::u8;

namespace {

// Low-density track: 450 sectors, so the audio track starts at LBA 450 in
// both sheets. Audio track: 300 sectors of a quiet square wave.
constexpr u32 kLowFrames = 450;
constexpr u32 kAudioFrames = 300;

bool write_file(const fs::path& p, const void* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::fprintf(stderr, "make_disc: cannot write %s\n", p.c_str());
    return static_cast<bool>(out);
}

bool write_text(const fs::path& p, const std::string& text) { return write_file(p, text.data(), text.size()); }

std::vector<u8> data_file() {
    std::vector<u8> v(SAMPLE_DATA_SIZE);
    std::memcpy(v.data(), SAMPLE_DATA_MAGIC, 8);
    for (u32 i = 8; i < v.size(); ++i) v[i] = static_cast<u8>(i * 73 + (i >> 7) * 5 + 11);
    return v;
}

// Raw Mode-1 sectors from lba on, user data from user (zero past its end).
std::vector<u8> data_track(u32 lba, u32 frames, const std::vector<u8>& user) {
    std::vector<u8> out(static_cast<std::size_t>(frames) * 2352);
    u8 block[2048];
    for (u32 i = 0; i < frames; ++i) {
        std::memset(block, 0, sizeof block);
        const std::size_t at = static_cast<std::size_t>(i) * 2048;
        if (at < user.size()) std::memcpy(block, user.data() + at, std::min<std::size_t>(2048, user.size() - at));
        fixture::raw_sector(lba + i, block, out.data() + static_cast<std::size_t>(i) * 2352);
    }
    return out;
}

std::vector<u8> audio_track() {
    std::vector<u8> out(static_cast<std::size_t>(kAudioFrames) * 2352);
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        const int16_t s = ((i / 4) / 50) % 2 ? 800 : -800;
        for (int c = 0; c < 2; ++c) {
            out[i + 2 * c] = static_cast<u8>(s & 0xFF);
            out[i + 2 * c + 1] = static_cast<u8>((s >> 8) & 0xFF);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "files" && argc == 3) {
        const fs::path dir = argv[2];
        fs::create_directories(dir);
        const std::vector<u8> data = data_file();
        const std::string readme = "Sample title for the quarl runtime.\n";
        return write_file(dir / SAMPLE_DATA_NAME, data.data(), data.size()) && write_text(dir / "README.TXT", readme)
                   ? 0
                   : 1;
    }
    if (mode == "dates" && argc == 4) return fixture::fix_iso_dates_file(argv[2], argv[3]);
    if (mode == "tracks" && argc == 5) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::vector<u8> iso((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (iso.size() < 17 * 2048) {
            std::fprintf(stderr, "make_disc: %s is no file system image\n", argv[2]);
            return 1;
        }
        const fs::path dir = argv[3];
        const std::string name = argv[4];
        fs::create_directories(dir);
        const std::string low = name + "_track01.bin", audio = name + "_track02.raw", high = name + "_track03.bin";
        const u32 high_frames = static_cast<u32>((iso.size() + 2047) / 2048);
        const std::string label = "QUARL SAMPLE LOW DENSITY AREA\n";
        const std::vector<u8> low_user(label.begin(), label.end());
        const std::vector<u8> t1 = data_track(0, kLowFrames, low_user), t2 = audio_track(),
                              t3 = data_track(quarl::gdrom::kHighDensityLba, high_frames, iso);
        const std::string gdi = "3\n1 0 4 2352 " + low + " 0\n2 " + std::to_string(kLowFrames) + " 0 2352 " + audio +
                                " 0\n3 45000 4 2352 " + high + " 0\n";
        const std::string cue = "REM SINGLE-DENSITY AREA\nFILE \"" + low +
                                "\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nFILE \"" + audio +
                                "\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\nREM HIGH-DENSITY AREA\nFILE \"" +
                                high + "\" BINARY\n  TRACK 03 MODE1/2352\n    INDEX 01 00:00:00\n";
        const bool ok = write_file(dir / low, t1.data(), t1.size()) && write_file(dir / audio, t2.data(), t2.size()) &&
                        write_file(dir / high, t3.data(), t3.size()) && write_text(dir / (name + ".gdi"), gdi) &&
                        write_text(dir / (name + ".cue"), cue);
        return ok ? 0 : 1;
    }
    std::fprintf(stderr, "usage: make_disc files DIR | make_disc dates ISO LBA | make_disc tracks ISO DIR NAME\n");
    return 2;
}
