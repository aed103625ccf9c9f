// Sector read throughput on a GD-ROM-shaped image made here: a data track,
// an audio track and a 20,000-sector high-density track of raw Mode-1
// sectors, read whole from its GDI sheet and from a CHD of it (chdman's
// default codecs), against chdman extractcd of the same CHD.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "tests/runtime/gdrom/fixture_data.h"
#include "tests/runtime/gdrom/raw_sector.h"

namespace fs = std::filesystem;
using quarl::u32;
using quarl::u8;

namespace {

// Pattern and framing are both built from the disc address lba + i, not from the position in the
// file: the first sector of a file made with lba 45000 is sector 45000, though it sits at offset
// 0. The 2048 user bytes become 2352 raw ones.
void write_data_track(const fs::path& p, u32 lba, u32 frames) {
    std::ofstream out(p, std::ios::binary);
    std::vector<u8> user(2048), raw(2352);
    for (u32 i = 0; i < frames; ++i) {
        fixture::sector_pattern(lba + i, user.data());
        fixture::raw_sector(lba + i, user.data(), raw.data());
        out.write(reinterpret_cast<const char*>(raw.data()), 2352);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads every sector of the image once; the time joins `best` when it is
// lower, the bytes read go to `bytes`.
bool read_whole(const std::string& image, double& best, unsigned long long& bytes) {
    // The clock starts before open_disc, so the cost of opening the image counts as well as the
    // reads.
    const auto start = std::chrono::steady_clock::now();
    auto opened = quarl::gdrom::open_disc(image);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        return false;
    }
    std::unique_ptr<quarl::gdrom::Disc> disc = std::move(opened).value();
    bytes = 0;
    u8 sector[quarl::gdrom::kMaxSectorBytes];
    for (const auto& t : std::vector<quarl::gdrom::Track>(disc->tracks))
        for (u32 lba = t.start_lba; lba < t.start_lba + t.frames; ++lba) {
            if (!disc->read_sector(lba, sector)) {
                std::fprintf(stderr, "%s: sector %u failed\n", image.c_str(), lba);
                return false;
            }
            bytes += t.sector_size;
        }
    // Reached only after every sector has been read, so a run that fails partway cannot set a best
    // time.
    best = std::min(best, seconds_since(start));
    return true;
}

}  // namespace

int main() {
    // The process id in the name keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("quarl_chd_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_data_track(dir / "track01.bin", 0, 4000);
    {
        std::vector<u8> audio(2000 * 2352);
        fixture::audio_pattern(audio.data(), audio.size());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before chdman reads it. The sheet below relies on the same.
        std::ofstream(dir / "track02.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
    }
    write_data_track(dir / "track03.bin", 45000, 20000);
    // The start addresses 0 and 45000 must match those given to write_data_track, since the
    // sectors were built for them. Track 2 starts at 4150, 150 sectors after the end of track 1's
    // 4000, and no file holds that gap.
    std::ofstream(dir / "disc.gdi") << "3\n1 0 4 2352 track01.bin 0\n2 4150 0 2352 track02.raw 0\n"
                                       "3 45000 4 2352 track03.bin 0\n";
    const std::string chd = (dir / "disc.chd").string();
    if (std::system(("chdman createcd -f -i '" + (dir / "disc.gdi").string() + "' -o '" + chd + "' > /dev/null 2>&1")
                        .c_str()) != 0) {
        std::fprintf(stderr, "chdman createcd failed\n");
        return 1;
    }

    // Larger than any real time in seconds, so the first run replaces each of them.
    double ours = 1e9, sheet = 1e9, theirs = 1e9;
    unsigned long long bytes = 0;
    // The three readers take turns within a round, so a slow spell of the host is less likely to
    // hit just one of them, and each keeps its lowest time. read_whole sets bytes afresh each
    // time, so the count left at the end is the sheet's.
    for (int run = 0; run < 3; ++run) {
        if (!read_whole(chd, ours, bytes) || !read_whole((dir / "disc.gdi").string(), sheet, bytes)) return 1;

        // Covers the start of the shell and of chdman and the writing of the extracted files. The
        // -f lets later rounds overwrite the first one's output.
        const auto start = std::chrono::steady_clock::now();
        const std::string cmd =
            "chdman extractcd -f -i '" + chd + "' -o '" + (dir / "x.gdi").string() + "' > /dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "chdman extractcd failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds_since(start));
    }
    fs::remove_all(dir);
    // In units of 10^6 bytes, and shared by all three rates: the track files hold 26,000 sectors
    // of 2352 bytes, 61,152,000 in all.
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("CHD sector reads: %.1f MB in %.3f s = %.1f MB/s\n", mb, ours, mb / ours);
    std::printf("GDI sector reads: %.1f MB in %.3f s = %.1f MB/s\n", mb, sheet, mb / sheet);
    std::printf("chdman extractcd: %.1f MB in %.3f s = %.1f MB/s\n", mb, theirs, mb / theirs);
    // Above 1 means this reader is faster: 0.6 s for chdman against 0.3 s here gives 2.00.
    std::printf("ratio (chdman time / our time): %.2f (target >= 1.00)\n", theirs / ours);
    return 0;
}
