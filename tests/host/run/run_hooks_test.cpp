// The run hooks on a bare machine: the watchdog's limits, write-hash lines
// and unmapped-access reports, the display-list dump's file selection, the
// --dump listing, the sample sink and its outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/run/end_outputs.h"
#include "host/run/options.h"
#include "host/run/run_hooks.h"
#include "host/run/stop_run.h"
#include "runtime/pvr/core.h"
#include "runtime/system/system.h"

namespace fs = std::filesystem;
using namespace quarl;
using namespace quarl::host;

namespace {

// A temporary file whose text can be read back.
struct TempText {
    TempText() : f(std::tmpfile()) {}
    ~TempText() { std::fclose(f); }
    // Flushes what the tested code wrote, then reads from the start to the end of the file. The
    // read leaves the position at the end, so later output is appended and a second call returns
    // the earlier text plus the new.
    std::string text() const {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
        return s;
    }
    FILE* f;
};

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, so a
// missing dump shows up as a failed comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one event; the reason it stopped with, or "" when it went on.
std::string reason_of(Watchdog& w, u64 now) {
    try {
        w.event(now);
    } catch (const StopRun& stop) {
        return stop.reason;
    }
    return "";
}

// Member order matters: wd is built from system, and it is destroyed before err, whose stream it
// has been given.
struct WatchdogRig {
    WatchdogRig() {
        wd.err = err.f;
        wd.interval = 12711;
        wd.install();
    }
    System system;
    TempText err;
    Watchdog wd{system};
};

// A limit of 0 is off: 100000 frames with max_frames 0 go on. Both limits are inclusive: with 2
// seconds, 399999999 goes on and 400000000 stops, which makes 200000000 time units a second.
TEST(Watchdog, FrameAndTimeLimits) {
    struct Case {
        u64 max_frames, max_seconds, frames, now;
        const char* reason;
    } cases[] = {
        {1, 0, 0, 1000, ""},
        {1, 0, 1, 1000, kReasonFrameLimit},
        {0, 0, 100000, 1000, ""},
        {0, 2, 0, 399999999, ""},
        {0, 2, 0, 400000000, kReasonTimeLimit},
        {5, 2, 5, 400000000, kReasonFrameLimit},  // both: the frame limit wins
    };
    for (const Case& c : cases) {
        // Packs both limits into one number for the failure message: 5 frames and 2 seconds show
        // as 5002. Cases with equal limits show the same number.
        SCOPED_TRACE(c.max_frames * 1000 + c.max_seconds);
        WatchdogRig r;
        r.wd.max_frames = c.max_frames;
        r.wd.max_seconds = c.max_seconds;
        r.system.spg.frames = c.frames;
        EXPECT_EQ(reason_of(r.wd, c.now), c.reason);
    }
}

// Three events give two lines. The event at 200 is still in frame 0, which already has its line
// from 100, so it adds nothing. A line holds the frame, the time, the hash in 16 hex digits and
// the write count in decimal.
TEST(Watchdog, OneWriteHashLinePerFrame) {
    WatchdogRig r;
    TempText hash;
    r.wd.hash_file = hash.f;
    r.system.memory.write_hash = 0xABCDEF;
    r.system.memory.write_count = 7;
    EXPECT_EQ(reason_of(r.wd, 100), "");
    EXPECT_EQ(reason_of(r.wd, 200), "");
    r.system.spg.frames = 1;
    r.system.memory.write_count = 9;
    EXPECT_EQ(reason_of(r.wd, 300), "");
    EXPECT_EQ(hash.text(), "0 100 0000000000abcdef 7\n1 300 0000000000abcdef 9\n");
}

// Two paths report a fault: event() prints the first recorded access once and lets the run go on,
// while report_unmapped_access() throws StopRun from frame unmapped_after on.
TEST(Watchdog, UnmappedAccessReportedOnceAndStopsFromItsFrame) {
    WatchdogRig r;
    r.wd.stop_on_unmapped = true;
    r.wd.unmapped_after = 2;
    r.system.cpu.pc = 0x8C010000;
    r.system.cpu.r[3] = 0x33;
    // The same access recorded twice must come out as one line ending in "x2".
    r.system.memory.faults.record(0xA0600000, 4, false);
    r.system.memory.faults.record(0xA0600000, 4, false);
    // Before its frame: reported by the watchdog, the run goes on.
    EXPECT_EQ(reason_of(r.wd, 2e8), "");
    // Kept for two later checks: comparing it with the whole text proves that the next event
    // printed nothing, and its length marks where the hook's own report begins.
    const std::string first = r.err.text();
    // rfind with position 0 matches only at the very start, so this is a prefix test. It ends
    // before the value of r15, which is not checked.
    EXPECT_EQ(first.rfind("first unmapped access by frame 0 (1.000 guest s): pc 0x8c010000 pr 0x00000000 r15 ", 0), 0u)
        << first;
    EXPECT_NE(first.find("  r0  00000000  r1  00000000  r2  00000000  r3  00000033\n"), std::string::npos);
    EXPECT_NE(first.find("  read4 0xa0600000 x2\n"), std::string::npos);
    // Frame 3 is past unmapped_after, yet event() still returns normally; the stop is left to the
    // hook below.
    r.system.spg.frames = 3;
    EXPECT_EQ(reason_of(r.wd, 3e8), "");  // never a second report
    EXPECT_EQ(r.err.text(), first);

    // The hook stops at or after the frame, with its own report.
    try {
        // The size is given in bytes. This report prints it in bits, so 2 becomes write16, while
        // the list in the first report prints bytes, as in read4.
        r.wd.report_unmapped_access(0xA0600004, 2, true);
        ADD_FAILURE() << "no stop";
    } catch (const StopRun& stop) {
        EXPECT_STREQ(stop.reason, kReasonUnmapped);
    }
    const std::string more = r.err.text().substr(first.size());
    EXPECT_EQ(more.rfind("unmapped write16 of 0xa0600004 at frame 3: pc 0x8c010000", 0), 0u) << more;
    EXPECT_NE(more.find("  guest call chain: not available on this platform\n"), std::string::npos);
    // Back before frame 2, the same call must return instead of throwing.
    r.system.spg.frames = 1;
    EXPECT_NO_THROW(r.wd.report_unmapped_access(0xA0600004, 2, true));
}

// The process id in the folder name keeps parallel runs apart. The dump is built before the
// constructor body sets dump_ta, and the tests change opts later still, so DumpTa has to read the
// options when it renders, not when it is built.
struct DumpRig {
    DumpRig() {
        dir = fs::temp_directory_path() / ("quarl_dump_ta_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        opts.dump_ta = (dir / "ta").string();
        dump.out = out.f;
        dump.err = err.f;
    }
    ~DumpRig() { fs::remove_all(dir); }
    bool has(const std::string& name) const { return fs::exists(dir / name); }

    fs::path dir;
    Options opts;
    System system;
    pvr::Core core{system.scheduler, system.holly_intc, system.spg, system.memory};
    TempText out, err;
    DumpTa dump{opts, system, core};
};

TEST(DumpTa, DefaultModeSkipsShortListsAndKeeps64Files) {
    DumpRig r;
    // 512 words are 64 chunks of 8 and still too short to be written, while 520 words, 65 chunks,
    // are enough. The skipped list counts as a render all the same, which is why the first file is
    // announced as render 2.
    r.dump.render(std::vector<u32>(512, 1));
    EXPECT_FALSE(r.has("ta.000"));
    const std::vector<u32> words(520, 0x01020304);
    for (int i = 0; i < 70; ++i) r.dump.render(words);
    EXPECT_TRUE(r.has("ta.000"));
    EXPECT_TRUE(r.has("ta.063"));
    EXPECT_FALSE(r.has("ta.064"));
    EXPECT_EQ(fs::file_size(r.dir / "ta.000"), 520u * 4);
    const std::string first =
        "wrote " + (r.dir / "ta.000").string() + ": render 2 at frame 0, 520 parameter words (65 chunks)\n";
    EXPECT_EQ(r.out.text().rfind(first, 0), 0u) << r.out.text();
}

// Renders count from 1, so dump_ta_frame 3 picks the pass with i equal to 2. A single dump takes
// the plain name without a number, and its memory and registers go to files with .vram and
// .vram.regs added.
TEST(DumpTa, OneRenderByNumberWithItsVideoMemory) {
    DumpRig r;
    r.opts.dump_ta_frame = 3;
    r.opts.dump_vram = "yes";
    r.system.memory.video_ram[5] = 0x5A;
    for (int i = 0; i < 5; ++i) r.dump.render(std::vector<u32>(4, static_cast<u32>(i)));
    // The length 16 is passed because the text holds zero bytes, at which a plain literal would
    // end. It is four words of value 2, low byte first.
    EXPECT_EQ(read_file(r.dir / "ta"), std::string("\x02\0\0\0\x02\0\0\0\x02\0\0\0\x02\0\0\0", 16));
    const std::string vram = read_file(r.dir / "ta.vram");
    ASSERT_EQ(vram.size(), mem::VlMemory::video_ram_size);
    EXPECT_EQ(vram[5], 0x5A);
    EXPECT_EQ(fs::file_size(r.dir / "ta.vram.regs"), 8192u);
    EXPECT_TRUE(r.dump.done);
}

// A count of 1 gives the plain name and a larger count gives numbered files. Five renders are
// offered at frame 5, more than either count, so done must be set by reaching the count.
TEST(DumpTa, RendersFromAFrameOn) {
    for (u32 count : {1u, 3u}) {
        SCOPED_TRACE(count);
        DumpRig r;
        r.opts.dump_ta_at_frame = 5;
        r.opts.dump_ta_count = count;
        r.system.spg.frames = 4;
        r.dump.render(std::vector<u32>(4, 0));
        r.system.spg.frames = 5;
        for (int i = 0; i < 5; ++i) r.dump.render(std::vector<u32>(4, 0));
        if (count == 1) {
            EXPECT_TRUE(r.has("ta"));
            EXPECT_FALSE(r.has("ta.000"));
        } else {
            EXPECT_TRUE(r.has("ta.000") && r.has("ta.001") && r.has("ta.002"));
            EXPECT_FALSE(r.has("ta.003"));
        }
        EXPECT_TRUE(r.dump.done);
    }
}

// 600 characters exceed the 255 bytes that common Linux file systems allow in one name. The
// refused dump creates nothing and confirms nothing, but it sets done as well as failed.
TEST(DumpTa, NameThatDoesNotFitIsRefused) {
    DumpRig r;
    r.opts.dump_ta = (r.dir / std::string(600, 'n')).string();
    r.opts.dump_ta_frame = 1;
    r.dump.render(std::vector<u32>(4, 0));
    EXPECT_TRUE(fs::is_empty(r.dir));
    EXPECT_EQ(r.out.text(), "");
    EXPECT_TRUE(r.dump.done);
    EXPECT_TRUE(r.dump.failed);
}

// A dump that cannot be written whole says why, is not confirmed and
// fails the run; the counters still move on.
TEST(DumpTa, DumpsThatCannotBeWrittenSayWhyAndFailTheRun) {
    // On Linux /dev/full opens normally and fails each write with "No space left on device", so it
    // tests a failed write, while the missing folder tests a failed open.
    struct Case {
        const char* name;
        const char* dump_ta;    // relative to the rig's folder unless absolute
        const char* vram_link;  // ta.vram made a link to this, or null
        const char* said;
        const char* confirmed;  // a line that is still printed, or ""
    } cases[] = {
        {"full device", "/dev/full", nullptr, "cannot write /dev/full: No space left on device\n", ""},
        {"no folder", "no/such/ta", nullptr, "/no/such/ta: No such file or directory\n", ""},
        {"video memory", "ta", "/dev/full", "ta.vram: No space left on device\n", ": render 1 at frame 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DumpRig r;
        r.opts.dump_ta_frame = 1;
        r.opts.dump_ta = c.dump_ta[0] == '/' ? std::string(c.dump_ta) : (r.dir / c.dump_ta).string();
        // The link sends only the video memory to /dev/full. The list itself is written and
        // confirmed, and the run must fail even so, without a line that claims the video memory.
        if (c.vram_link) {
            r.opts.dump_vram = "yes";
            fs::create_symlink(c.vram_link, r.dir / "ta.vram");
        }
        r.dump.render(std::vector<u32>(4, 0));
        EXPECT_TRUE(r.dump.failed);
        EXPECT_TRUE(r.dump.done);
        EXPECT_NE(r.err.text().find(c.said), std::string::npos) << r.err.text();
        if (*c.confirmed) {
            EXPECT_NE(r.out.text().find(c.confirmed), std::string::npos) << r.out.text();
            EXPECT_EQ(r.out.text().find("video memory"), std::string::npos) << r.out.text();
        } else {
            EXPECT_EQ(r.out.text(), "");
        }
    }
    // The counterpart: a dump that succeeds must leave failed unset.
    DumpRig fine;
    fine.opts.dump_ta_frame = 1;
    fine.dump.render(std::vector<u32>(4, 0));
    EXPECT_FALSE(fine.dump.failed);
}

TEST(PrintDump, LinesWordsAndForms) {
    System system;
    // Word i repeats the hex digit i + 1, from 11111111 to 88888888, so a wrong address or order
    // is visible in the output.
    for (u32 i = 0; i < 8; ++i) {
        const u32 w = 0x11111111u * (i + 1);
        std::memcpy(system.memory.main_ram.get() + 0x100 + 4 * i, &w, 4);
    }
    // The length is in bytes: 20 gives five words, four on the first line and one on a second that
    // starts 16 bytes further on. 0x8C000100 and 0x0C000104 both reach main RAM, and the printed
    // address keeps the form that was given.
    struct Case {
        const char* range;
        const char* text;
    } cases[] = {
        {"0x8C000100:20", "8c000100: 11111111 22222222 33333333 44444444\n8c000110: 55555555\n"},
        {"0x0C000104:8", "0c000104: 22222222 33333333\n"},
        {"0x8C000100:0", ""},
        // One number is both the address and the length.
        {"16", "00000010: 00000000 00000000 00000000 00000000\n"},
    };
    for (const Case& c : cases) {
        TempText out;
        print_dump(out.f, system.memory, c.range);
        EXPECT_EQ(out.text(), c.text) << c.range;
    }
}

// The histogram counts by word: 0x100 / 4 is slot 0x40. It counts whether or not record is set, so
// that slot reaches 2 although the first sample never enters wav.
TEST(AudioSink, HistogramAndRecording) {
    AudioSink sink;
    sink.sample(0x100, 1, -1);
    EXPECT_TRUE(sink.wav.empty());  // no --wav
    sink.record = true;
    sink.sample(0x100, 2, -2);
    sink.sample(0x200003, 3, -3);  // beyond sound RAM: wraps, word-aligned
    EXPECT_EQ(sink.histogram[0x40], 2u);
    EXPECT_EQ(sink.histogram[0], 1u);
    EXPECT_EQ(sink.wav, (std::vector<s16>{2, -2, 3, -3}));
}

TEST(AudioSink, HistogramLine) {
    std::vector<u32> h(AudioSink::kHistogramWords, 0);
    TempText empty;
    print_arm7_histogram(empty.f, h);
    EXPECT_EQ(empty.text(), "ARM7 pc histogram (per sample tick):\n");
    // Fourteen slots are non-zero, two more than are shown. Slot 20 prints as address 0x50 and
    // leads with 9; among the equal fives, slots 0 and 1 have the lowest addresses and drop out.
    for (u32 i = 0; i < 13; ++i) h[i] = 5;
    h[20] = 9;
    TempText out;
    print_arm7_histogram(out.f, h);
    // Largest first, equal counts from the higher address down, twelve shown.
    EXPECT_EQ(out.text(),
              "ARM7 pc histogram (per sample tick): 00000050:9 00000030:5 0000002c:5 00000028:5 00000024:5 00000020:5 "
              "0000001c:5 00000018:5 00000014:5 00000010:5 0000000c:5 00000008:5\n");
}

TEST(AudioSink, WavFile) {
    const fs::path p = fs::temp_directory_path() / ("quarl_wav_" + std::to_string(::getpid()) + ".wav");
    ASSERT_TRUE(write_wav(p.string(), {1, -2, 0x1234, -32768}));
    const std::string w = read_file(p);
    fs::remove(p);
    // Four samples are 8 bytes of data, so the RIFF size is 36 + 8 = 44. The rate bytes 0x44 0xAC
    // are 44100, and 44100 times 4 bytes per stereo frame gives the 176400 after it. Samples are
    // stored low byte first: -2 is FE FF.
    const unsigned char want[] = {'R', 'I', 'F',  'F',  44, 0, 0, 0,    'W',  'A',  'V',  'E',  'f',
                                  'm', 't', ' ',  16,   0,  0, 0, 1,    0,    2,    0,    0x44, 0xAC,
                                  0,   0,   0x10, 0xB1, 2,  0, 4, 0,    16,   0,    'd',  'a',  't',
                                  'a', 8,   0,    0,    0,  1, 0, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80};
    EXPECT_EQ(w, std::string(reinterpret_cast<const char*>(want), sizeof want));
    EXPECT_FALSE(write_wav("/nonexistent-dir/x.wav", {}));
}

}  // namespace
