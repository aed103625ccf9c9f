/*
 * Tests the text printed at the end of a run and the suggestions made from it for the game's TOML.
 * Counters go from a Machine through gather_report into a ReportData, which build_report prints
 * together with a comparison of RAM against the program image. The suggestion functions work on
 * fault records, the image and RAM, looking for call targets and copied code; their output is also
 * parsed again as configuration. RAM is a plain 16 MiB buffer indexed by the low 24 address bits,
 * so 0x8C010000 is offset 0x10000.
 */
#include "host/run/report.h"
#include "host/run/run_hooks.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "runtime/hle/bios.h"
#include "runtime/machine/machine.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "tests/run_program.h"

namespace {

using quarl::u32;
using quarl::u8;
using quarl::host::ReportData;

struct Ram {
    // The empty parentheses zero the buffer, and the tests count on untouched RAM being zero.
    std::unique_ptr<u8[]> bytes{new u8[0x1000000]()};
    u8* get() { return bytes.get(); }
};

std::vector<u8> pattern(std::size_t n, unsigned seed) {
    std::vector<u8> v(n);
    // A multiple of 131 alone would repeat every 256 bytes, so a copied run would match the image
    // in many places; the two shifted terms break that cycle. With seed 1, byte 0 is 7 and byte 1
    // is 138.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>((i * 131 + seed * 7 + (i >> 8)) ^ (i >> 3));
    return v;
}

// The lines come from the devices of a machine whose counters are set by
// hand; the run's own figures are the record's.
TEST(Report, FixedLinesAndCounters) {
    Ram ram;
    quarl::Machine m(nullptr);
    m.map_devices(true);
    m.map_sound();
    m.map_clock(0);
    quarl::System& s = m.system();
    s.interrupts = 5;
    s.max_nesting = 2;
    s.traps = 1;
    s.rte_mismatches = 1;
    // Four distinct values show that each reaches its own place in the line: the pc and sp left,
    // then the pc and sp entered.
    s.rte_records = {{1, 2, 3, 4}};
    // Given as gdrom then font, these are printed in name order.
    m.bios().syscall_counts = {{"gdrom", 3}, {"font", 1}};
    // The fifth number has no place in the report: the translucent line shows 1, 2, 3, 4 and then
    // 6. Lists whose counts are all zero get no line.
    m.video().parser.counts[2] = {1, 2, 3, 4, 5, 6};
    m.video().parser.counts[4] = {0, 0, 0, 0, 0, 1};
    // Recipients and commands are printed as two hexadecimal digits, so 0x20 shows as 20 and 9 as
    // 09.
    m.maple().frames_by_recipient[0x20] = 4;
    m.maple().frames_by_command[9] = 4;
    m.sys_block().refused = 1;
    m.sys_block().first_refusal = {1, 2, 3, 4};
    m.sys_block().last_refusal = {5, 6, 7, 8};
    quarl::holly::Intc& holly = s.holly_intc;
    holly.ISTNRM = 1 | 1u << quarl::hle::kGdromInterrupt;
    // With ISTEXT nonzero, ISTNRM is printed with bit 30 set as well, the summary of external
    // interrupts: 0x4001 stored here appears as 40004001.
    holly.ISTEXT = 2;
    holly.IML2NRM = 3;
    holly.IML4NRM = 4;
    holly.IML6NRM = 5;
    holly.IML2EXT = 6;
    holly.IML4EXT = 7;
    holly.IML6EXT = 8;
    // The same access recorded twice makes one line marked x2, while the heading counts both.
    s.untranslated.record(0x8C020000, 4, false);
    s.untranslated.record(0x8C020000, 4, false);
    s.untranslated_calls = {{0x8C020000, 0x8C010010}};
    s.memory.faults.record(0x00000004, 4, false);

    ReportData d;
    quarl::host::gather_report(d, m);
    d.reason = "frame limit";
    d.host_seconds = 2.0;
    // Together with the two host seconds this gives the speed: 400 million cycles are 2.000 guest
    // seconds at 200 MHz, and 2.000 over 2.00 is 1.0x.
    d.cycles = 400000000;
    d.frames = 120;
    d.pc = 0x8C010020;
    // The empty image leaves nothing to compare, hence 0 changed ranges.
    const std::string r = quarl::host::build_report(d, {}, 0x8C010000, ram.get());
    const std::string want =
        "stop: frame limit\nguest: 2.000 s (400000000 cycles), 120 frames, pc 0x8c010020\nhost: 2.00 s (1.0x real "
        "time)\n"
        "interrupts delivered: 5 (max nesting 2), traps: 1\n"
        "task-switching RTEs: 1\n  rte from pc 0x00000001 sp 0x00000002 -> pc 0x00000003 sp 0x00000004\n"
        "syscalls: font=1 gdrom=3\nGD-ROM sectors read: 0\n"
        "PVR: 0 TA chunks, 0 list inits, 0 renders (0 done), 0 frame swaps, 0 texture words, 0 yuv words\n"
        "  translucent: 1 polygons, 2 sprites, 3 modvols, 4 vertices, 6 ends\n"
        "  punch-through: 0 polygons, 0 sprites, 0 modvols, 0 vertices, 1 ends\n"
        "maple frames by recipient: 20:4\nmaple frames by command: 09:4\n"
        "maple: 0 transfers, 0 frames, 0 to empty ports, 0 pad polls\n"
        "ch2 DMA: 0 transfers (0 TA bytes, 0 texture bytes, 1 refused), 0 sort-DMA starts, 0 manual DMAC transfers\n"
        "  first refused: DMAOR 0x00000001 SAR2 0x00000002 C2DSTAT 0x00000003 C2DLEN 0x4\n"
        "  last refused: DMAOR 0x00000005 SAR2 0x00000006 C2DSTAT 0x00000007 C2DLEN 0x8\n"
        "image bytes changed in RAM: 0 range(s)\n"
        "G2 DMA: 0 transfers (0 bytes, 0 to sound RAM), 0 refused\n"
        "AICA: arm7 held at pc 0x00000000, 0 samples, 0 ARM instructions, 0 FIQs, 0 SWIs, 0 undefined, 0 timer irqs, "
        "0 SH-4 irq raises, 0 channel writes, 0 dsp writes (0 to its work registers); mixer: 0 key-ons, 0 channels "
        "active, 0 of 0 samples non-zero, dsp stopped; SCPU sh4->arm 0, arm->sh4 0; reg writes sh4 0 arm 0\n"
        "holly: ISTNRM 40004001 ISTEXT 00000002 IML2NRM 00000003 IML4NRM 00000004 IML6NRM 00000005 IML2EXT 00000006 "
        "IML4EXT 00000007 IML6EXT 00000008; GD-ROM DMA irq raised\n"
        "untranslated call targets: 2\n0x8c020000 r4 x2\n  0x8c020000 called from 0x8c010010\n"
        "unmapped memory accesses: 1\n0x00000004 r4 x1\n";
    EXPECT_EQ(r, want);
    // The game thread line appears once its cycle count is nonzero; the report above, made without
    // one, lacks it. Zero host seconds must print as 0.0x and not divide by zero.
    d.game_thread_cycles = 1500000000;
    d.host_seconds = 0;
    const std::string r2 = quarl::host::build_report(d, {}, 0x8C010000, ram.get());
    EXPECT_NE(r2.find("host: 0.00 s (0.0x real time)\ngame thread: 1.500 G CPU cycles\n"), std::string::npos);

    // The Maple bus reports each memory card and counts the pads' polls.
    auto card = quarl::maple::make_memory_card();
    // Counters are set before the move, because the bus takes ownership and the local pointer is
    // empty afterwards.
    card->block_reads = 1;
    card->block_writes = 2;
    card->media_info_reads = 3;
    card->screen_writes = 4;
    m.maple().attach_unit(0, 0, std::move(card));
    auto pad = quarl::maple::make_controller();
    pad->polls = 9;
    m.maple().attach(0, std::move(pad));
    EXPECT_EQ(m.maple().report(),
              "memory card: 1 block reads, 2 block writes, 3 media-info reads, 4 screen writes\n"
              "maple frames by recipient: 20:4\nmaple frames by command: 09:4\n"
              "maple: 0 transfers, 0 frames, 0 to empty ports, 9 pad polls\n");
}

// Returns the text from the first marker up to, but not including, the second. If the first is
// missing, substr throws and the test fails there.
std::string section(const std::string& r, const char* from, const char* to) {
    const auto a = r.find(from);
    const auto b = r.find(to, a);
    return r.substr(a, b - a);
}

TEST(Report, ImageRanges) {
    Ram ram;
    std::vector<u8> image(0x400, 0);
    u8* base = ram.get() + 0x10000;
    base[0x10] = base[0x18] = 1;  // 8 apart: one range
    base[0x30] = base[0x39] = 1;  // 9 apart: two
    ReportData d;
    std::string r = quarl::host::build_report(d, image, 0x8C010000, ram.get());
    // A range runs from its first changed byte to one past its last, so 0x10 and 0x18 give
    // 0x10..0x19, 9 bytes including the unchanged ones between.
    EXPECT_EQ(section(r, "image bytes", "G2 DMA"),
              "image bytes changed in RAM: 3 range(s)\n  0x8c010010..0x8c010019 (9 bytes)\n"
              "  0x8c010030..0x8c010031 (1 bytes)\n  0x8c010039..0x8c01003a (1 bytes)\n");
    std::memset(base, 0, 0x400);
    // The marks are 16 bytes apart, too far to be joined, so they make 30 separate ranges.
    for (int i = 0; i < 30; ++i) base[i * 16] = 1;
    r = quarl::host::build_report(d, image, 0x8C010000, ram.get());
    const std::string s = section(r, "image bytes", "G2 DMA");
    EXPECT_EQ(s.rfind("image bytes changed in RAM: 30 range(s)\n", 0), 0u);
    // The heading gives the full 30, but the listing is cut short: 25 lines, heading included.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 25);
    // An image that would run past main RAM is compared only up to its end.
    std::vector<u8> big(0x20000, 0);
    // This is the last byte of main RAM. The image would reach 0x8D010000, so just its first
    // 0x10000 bytes have RAM to be compared with.
    ram.get()[0xFFFFFF] = 9;
    r = quarl::host::build_report(d, big, 0x8CFF0000, ram.get());
    EXPECT_NE(r.find("  0x8cffffff..0x8d000000 (1 bytes)\n"), std::string::npos);
}

TEST(Report, UntranslatedTargetsMatchedAgainstTheImage) {
    // The game file may give its link address in either region. Source addresses are printed in
    // the region of the link address, while targets keep the address they were called at.
    for (u32 link : {0x8C010000u, 0x0C010000u}) {
        SCOPED_TRACE(link);
        Ram ram;
        const std::vector<u8> image = pattern(0x1000, 1);
        std::memcpy(ram.get() + 0x10000, image.data(), image.size());
        // A copy of image bytes 0x200.. placed at RAM 0x8000, partly.
        std::memcpy(ram.get() + 0x8000, image.data() + 0x200, 0x40);
        ReportData d;
        // The lines about targets must land between these two blocks, which is how the section
        // below is cut out.
        d.bus_lines = "untranslated call targets: 0\n";
        d.memory_lines = "unmapped memory accesses: 0\n";
        // The first target is a copy and the second is inside the image, with 0x1000 - 0x100 =
        // 3840 bytes left from there. The other two, one close to the end of RAM and one outside
        // main RAM, get no line.
        d.untranslated = {
            {0x8C008000, 4, false, 1}, {0x8C010100, 4, false, 2}, {0x8CFFFFF0, 4, false, 1}, {0x00000100, 4, false, 1}};
        const std::string r = quarl::host::build_report(d, image, link, ram.get());
        const std::string s = section(r, "untranslated call targets", "unmapped memory");
        const std::string a = link == 0x8C010000u ? "0x8c010200" : "0x0c010200";
        EXPECT_EQ(s,
                  "untranslated call targets: 0\n"
                  "  0x8c008000: bytes match the image at " +
                      a + " for 64 bytes (relocation source = " + a +
                      ", dest = 0x8c008000)\n"
                      "  0x8c010100: in the image, 3840 bytes of it, but discovery never reached it (add to "
                      "[functions] extra)\n");
    }
}

TEST(Report, SuggestFunctions) {
    using quarl::mem::FaultRecord;
    // The first two are one place seen through two regions, and each keeps its own line and count.
    // The image covers 0x8C010000 up to 0x8C030000, so the third lies below it and the fourth
    // above, and both are left out.
    const std::vector<FaultRecord> targets = {
        {0x0C012000, 4, false, 1}, {0x8C012000, 4, false, 3}, {0x8C000100, 4, false, 1}, {0x8C040000, 4, false, 1}};
    const std::string header =
        "# Call targets this run reached that the translator had not found. Paste into the game's\n"
        "# TOML, rebuild, and run again: each one seeds discovery, which usually finds more than\n"
        "# the one function. Addresses are in link space, which is what [functions] expects.\n[functions]\n";
    // The link address in either region finds the same targets, printed in its region.
    EXPECT_EQ(quarl::host::suggest_functions(targets, 0x0C010000, 0x20000, {}),
              header + "extra = [0x0C012000,  # called 1 time\n         0x0C012000]  # called 3 times\n");
    EXPECT_EQ(quarl::host::suggest_functions(targets, 0x8C010000, 0x20000, {}),
              header + "extra = [0x8C012000,  # called 1 time\n         0x8C012000]  # called 3 times\n");
    // A function that is already known hides its target whichever region either address uses, and
    // with nothing left to suggest even the heading is dropped.
    for (u32 alias : {0x8C012000u, 0x0C012000u, 0xAC012000u})
        EXPECT_EQ(quarl::host::suggest_functions(targets, 0x8C010000, 0x20000, {alias}), "") << alias;
    // SH-4 instructions are two bytes long, so this is the last one in the image; the address
    // after it, tested next, is outside.
    EXPECT_EQ(quarl::host::suggest_functions({{0x8C01FFFE, 4, false, 1}}, 0x8C010000, 0x10000, {}),
              header + "extra = [0x8C01FFFE]  # called 1 time\n");
    EXPECT_EQ(quarl::host::suggest_functions({{0x8C020000, 4, false, 1}}, 0x8C010000, 0x10000, {}), "");
}

// Untranslated call targets the report places: copies of image code and
// the boot sectors become relocations whose entries are the targets.
TEST(Report, SuggestTargetRelocations) {
    using quarl::GameConfig;
    using quarl::mem::FaultRecord;
    const std::vector<u8> image = pattern(0x2000, 3);
    Ram ram;
    u8* r = ram.get();
    std::memcpy(r + 0x10000, image.data(), image.size());
    std::memcpy(r + 0x100, image.data() + 0x90, 36);      // a vector routine
    std::memcpy(r + 0xFE0000, image.data() + 0x1C0, 64);  // a routine in high RAM
    std::memcpy(r + 0x3000, image.data() + 0x600, 64);    // one the game file has
    const std::vector<u8> boot_sectors = pattern(0x8000, 4);
    std::memcpy(r + 0x8000, boot_sectors.data(), boot_sectors.size());
    // Describes the copy at 0x3000, so its target needs no suggestion.
    GameConfig::Relocation known;
    known.dest = 0x8C003000;
    known.size = 64;
    // The order is mixed on purpose. Two targets share the high copy and two the boot sectors, and
    // each pair must become one relocation. Those inside the image, inside the known relocation,
    // or at RAM that matches nothing must give none.
    const std::vector<FaultRecord> targets = {
        {0x8CFE0010, 4, false, 1}, {0x8C000100, 4, false, 1}, {0x8CFE0000, 4, false, 2}, {0x8C010200, 4, false, 1},
        {0x8C003000, 4, false, 1}, {0x8C00FA00, 4, false, 1}, {0x8C00F400, 4, false, 1}, {0x8C400000, 4, false, 1}};
    std::vector<GameConfig::Relocation> found;
    const std::string s =
        quarl::host::suggest_target_relocations(targets, image, 0x8C010000, r, boot_sectors, {known}, &found);
    const std::string boot_block =
        "  [[relocations]]  # call target 0x8c00f400: the boot sectors the BIOS loaded (quarl_disc extract IMAGE "
        "--boot-sectors -o boot_sectors.bin)\n  image = \"boot_sectors.bin\"\n  source = 0x8C008000\n"
        "  size = 0x8000\n  dest = 0x8C008000\n";
    // Relocations come out by destination and their entries by address, whatever the order of the
    // targets. The lowest target names the block, so 0x8CFE0000 heads it though 0x8CFE0010 was
    // given first.
    EXPECT_EQ(s,
              "  [[relocations]]  # call target 0x8c000100: RAM reproduces image 0x8c010090 for 36 bytes\n"
              "  source = 0x8C010090\n  size = 0x24\n  dest = 0x8C000100\n  entries = [0x8C000100]\n" +
                  boot_block +
                  "  entries = [0x8C00F400, 0x8C00FA00]\n"
                  "  [[relocations]]  # call target 0x8cfe0000: RAM reproduces image 0x8c0101c0 for 64 bytes\n"
                  "  source = 0x8C0101C0\n  size = 0x40\n  dest = 0x8CFE0000\n  entries = [0x8CFE0000, 0x8CFE0010]\n");
    // The same suggestions are returned as structures, in the order of the text, so index 1 is the
    // boot sectors.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[1].image, std::filesystem::path("boot_sectors.bin"));
    EXPECT_FALSE(found[1].no_fold);

    // Words of the boot area the run changed are read at run time.
    r[0xF800] ^= 1;
    // The changed byte lies away from the target at 0xF400, whose own code still matches, so the
    // relocation stands but gains no_fold.
    const std::string changed =
        quarl::host::suggest_target_relocations({{0x8C00F400, 4, false, 1}}, image, 0x8C010000, r, boot_sectors, {});
    EXPECT_EQ(changed, boot_block +
                           "  no_fold = true  # the run changed words of it after the BIOS loaded it\n"
                           "  entries = [0x8C00F400]\n");
    // Code at a target that is neither (overwritten boot code) suggests nothing.
    r[0xF400] ^= 1;
    EXPECT_EQ(
        quarl::host::suggest_target_relocations({{0x8C00F400, 4, false, 1}}, image, 0x8C010000, r, boot_sectors, {}),
        "");

    // The suggestions read back through the game description.
    const auto parsed = GameConfig::parse(
        "[game]\nid = \"t\"\ntitle = \"T\"\n[binary]\npath = \"b\"\nload_address = 0x8C010000\n"
        "entry = 0x8C010000\n" +
            changed + s,
        "");
    ASSERT_TRUE(parsed) << parsed.error().message;
    // One from the changed text and three from the first, in that order, so index 0 is the one
    // with no_fold and index 3 the routine in high RAM.
    ASSERT_EQ(parsed->relocations.size(), 4u);
    EXPECT_TRUE(parsed->relocations[0].no_fold);
    EXPECT_EQ(parsed->relocations[3].entries, (std::vector<u32>{0x8CFE0000, 0x8CFE0010}));
}

TEST(Report, SuggestRelocations) {
    const std::vector<u8> image = pattern(0x2000, 2);
    Ram ram;
    u8* r = ram.get();
    // The shortest run reported without a call target to support it is 48 bytes; the 36-byte
    // routine in the test above was accepted because a call had landed on it.
    std::memcpy(r + 0x1000, image.data() + 0x100, 47);  // too short
    std::memcpy(r + 0x2000, image.data() + 0x400, 48);  // just long enough
    std::memcpy(r + 0x9000, image.data() + 0x800, 64);  // there since boot
    std::memcpy(r + 0xA000, image.data() + 0x900, 64);  // covered by a relocation
    // Taken after the copies at 0x9000 and 0xA000 but before the one at 0xB000. What still equals
    // the snapshot was there at boot and is not suggested, so moving this line changes the result.
    std::vector<u8> snapshot(r + 0x8000, r + 0x10000);
    std::memcpy(r + 0xB000, image.data() + 0xA00, 100);  // copied after boot
    quarl::GameConfig::Relocation known;
    known.dest = 0x8C00A000;
    known.size = 0x40;
    const std::string s = quarl::host::suggest_relocations(r, image, 0x8C010000, 0x8C010000, snapshot, {known});
    const std::string want =
        "  [[relocations]]  # RAM 0x8c002000 reproduces image 0x8c010400 for 48 bytes\n  source = 0x8C010400\n"
        "  size = 0x30\n  dest = 0x8C002000\n"
        "  [[relocations]]  # RAM 0x8c00b000 reproduces image 0x8c010a00 for 100 bytes\n  source = 0x8C010A00\n"
        "  size = 0x64\n  dest = 0x8C00B000\n";
    EXPECT_EQ(s, want);
    // A load offset of 0x4000 scans only below it.
    EXPECT_EQ(quarl::host::suggest_relocations(r, image, 0x8C010000, 0x8C004000, snapshot, {}),
              want.substr(0, want.find("  [[relocations]]  # RAM 0x8c00b000")));

    // Both suggestions read back as TOML: through the game description and python.
    const std::string functions = quarl::host::suggest_functions({{0x8C010010, 4, false, 2}}, 0x8C010000, 0x100, {});
    const std::string text =
        "[game]\nid = \"t\"\ntitle = \"T\"\n[binary]\npath = \"b\"\nload_address = 0x8C010000\n"
        "entry = 0x8C010000\n" +
        functions + "\n" + s;
    const auto parsed = quarl::GameConfig::parse(text, "");
    ASSERT_TRUE(parsed) << parsed.error().message;
    const quarl::GameConfig& c = *parsed;
    EXPECT_EQ(c.extra, std::vector<u32>{0x8C010010});
    ASSERT_EQ(c.relocations.size(), 2u);
    EXPECT_EQ(c.relocations[1].source, 0x8C010A00u);
    EXPECT_EQ(c.relocations[1].size, 0x64u);
    EXPECT_EQ(c.relocations[1].dest, 0x8C00B000u);
    const quarl::test_support::TempDir scratch;
    const auto file = scratch / "suggest.toml";
    // The temporary stream closes here, so python finds the complete text.
    std::ofstream(file) << text;
    // Under -c, argv[0] is the switch itself and the file is argv[1]. A second TOML reader guards
    // against text that only this program's own parser would accept.
    const auto python = quarl::test_support::run_program(
        {"python3", "-c",
         "import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
         "print(hex(d['functions']['extra'][0]), len(d['relocations']), hex(d['relocations'][1]['size']))",
         file.string()});
    EXPECT_EQ(python.out, "0x8c010010 2 0x64\n") << python.err;
}

}  // namespace
