/*
 * Lays folders of replacement files over a disc with apply_mods() and checks what a reader of the
 * result sees. The call takes ownership of the base disc and returns either an overlay or, when no
 * file matches, the base itself. The tests then list the file system again, read the files through
 * their directory records and compare the log. Small replacements stay at the old extent, larger
 * ones move behind the last sector of the track, and the directory records have to follow in both
 * cases.
 */
#include "runtime/gdrom/mod_disc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <set>
#include <sstream>

#include "runtime/gdrom/iso9660.h"
#include "tests/run_program.h"
#include "tests/runtime/gdrom/fixture_data.h"
#include "tests/runtime/gdrom/test_util.h"

namespace quarl::gdrom {
namespace {

using namespace gdrom_test;

std::unique_ptr<Disc> main_disc() {
    std::string error;
    auto disc = open_or_null(fixtures() / "disc.gdi", error);
    EXPECT_NE(disc, nullptr) << error;
    return disc;
}

// Folders list their entries in no fixed order, so log lines are compared as a set; a line logged
// twice would count once.
std::set<std::string> lines(const std::string& log) {
    std::set<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) out.insert(line);
    return out;
}

// The reference points into entries, which must stay alive and unchanged while it is used.
const IsoEntry& find(const std::vector<IsoEntry>& entries, const std::string& path) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const IsoEntry& e) { return e.path == path; });
    EXPECT_NE(it, entries.end()) << path;
    return *it;
}

// The bytes of a file as the disc's directory records describe it.
std::vector<u8> read_file(Disc& disc, const IsoEntry& e) {
    std::vector<u8> out;
    // The last sector gives only what is left of the size: 5000 bytes are taken as 2048, 2048 and
    // 904. Reading user data keeps this independent of the track's stored sector size.
    for (u32 off = 0; off < e.size; off += 2048) {
        u8 user[2048];
        EXPECT_TRUE(disc.read_user_data(e.lba + off / 2048, user)) << e.path;
        out.insert(out.end(), user, user + std::min<u32>(2048, e.size - off));
    }
    return out;
}

TEST(ModDisc, ReplacesInPlaceRelocatesAndPatchesRecords) {
    ScratchDir dir;
    // Each file has its own pattern seed, so bytes from the wrong replacement cannot pass for the
    // right ones. The folders below vary in case to show that matching against the disc ignores
    // it.
    const std::vector<u8> a = fixture::pattern_bytes(3000, 50), b = fixture::pattern_bytes(1000, 51),
                          c = fixture::pattern_bytes(5000, 52), other = fixture::pattern_bytes(3000, 53);
    write_bytes(dir / "A/data/a.bin", a);      // 3000 over 4096: in place
    write_bytes(dir / "A/DATA/B.BIN", b);      // 1000 over 6000: in place, tail zeroed
    write_bytes(dir / "A/Data/c.bin", c);      // 5000 over 4096: relocated
    write_bytes(dir / "A/DATA/Z.BIN", {});     // empty
    write_bytes(dir / "A/extra/new.bin", a);   // not on the disc
    write_bytes(dir / "B/data/a.bin", other);  // A provides it already

    auto base = main_disc();
    ASSERT_TRUE(base);
    std::vector<IsoEntry> before;
    ASSERT_TRUE(list_iso9660(*base, before));
    // These are copies taken before the overlay exists; the old places are needed later to check
    // what remains there.
    const IsoEntry old_a = find(before, "DATA/A.BIN"), old_b = find(before, "DATA/B.BIN"),
                   old_c = find(before, "DATA/C.BIN"), old_z = find(before, "DATA/Z.BIN");
    // base is moved away below, so the plain pointer is kept just to tell whether a new disc came
    // back.
    Disc* base_ptr = base.get();

    std::string log;
    // Earlier folders win, so B's a.bin is passed over. The missing folder and the path that is a
    // file are skipped too, and none of the three leaves a line in the log.
    auto disc = apply_mods(std::move(base), {dir / "A", dir / "missing", dir / "A/data/a.bin", dir / "B"}, log);
    ASSERT_NE(disc.get(), base_ptr);
    auto* mod = dynamic_cast<ModDisc*>(disc.get());
    ASSERT_NE(mod, nullptr);
    const std::string A = (dir / "A").string();
    // Log lines spell the path as the mod folder does, not as the disc does.
    EXPECT_EQ(lines(log), (std::set<std::string>{
                              "mods: data/a.bin <- " + A + "/data/a.bin (3000 bytes, in place)",
                              "mods: DATA/B.BIN <- " + A + "/DATA/B.BIN (1000 bytes, in place)",
                              "mods: Data/c.bin <- " + A + "/Data/c.bin (5000 bytes, relocated)",
                              "mods: DATA/Z.BIN <- " + A + "/DATA/Z.BIN (0 bytes, in place)",
                              "mods: ignored extra/new.bin (not on the disc)",
                          }));
    ASSERT_EQ(disc->tracks.size(), 3u);
    // 5000 bytes need three sectors where the old extent has two, so the file moves and the track
    // grows by three. The other replacements add nothing.
    EXPECT_EQ(disc->tracks[2].frames, 1000u + 3);
    EXPECT_EQ(disc->tracks[0].frames, 300u);
    EXPECT_EQ(disc->disc_type, 0x80u);

    std::vector<IsoEntry> after;
    ASSERT_TRUE(list_iso9660(*disc, after));
    const IsoEntry &na = find(after, "DATA/A.BIN"), &nb = find(after, "DATA/B.BIN"), &nc = find(after, "DATA/C.BIN"),
                   &nz = find(after, "DATA/Z.BIN");
    EXPECT_EQ(na.lba, old_a.lba);
    EXPECT_EQ(na.size, 3000u);
    EXPECT_EQ(nb.lba, old_b.lba);
    EXPECT_EQ(nc.lba, 46000u);  // the first LBA after the boot track
    EXPECT_EQ(nz.size, 0u);
    EXPECT_EQ(read_file(*disc, na), a);
    EXPECT_EQ(read_file(*disc, nb), b);
    EXPECT_EQ(read_file(*disc, nc), c);
    // A file without a replacement must still read as the base disc has it.
    EXPECT_EQ(read_file(*disc, find(after, "1ST_READ.BIN")), fixture::file_bytes(fixture::tree_files()[0]));

    u8 user[2048];
    ASSERT_TRUE(disc->read_user_data(old_a.lba + 1, user));  // 952 bytes, then zeros
    EXPECT_TRUE(std::all_of(user + 952, user + 2048, [](u8 v) { return v == 0; }));
    // The old file took three sectors and the new one fills part of the first, so the other two
    // must not show old data.
    for (u32 k = 1; k < 3; ++k) {
        ASSERT_TRUE(disc->read_user_data(old_b.lba + k, user));
        EXPECT_TRUE(std::all_of(user, user + 2048, [](u8 v) { return v == 0; })) << k;
    }
    for (u32 k = 0; k < 2; ++k) {
        ASSERT_TRUE(disc->read_user_data(old_z.lba + k, user));
        EXPECT_TRUE(std::all_of(user, user + 2048, [](u8 v) { return v == 0; })) << k;
    }
    // An empty replacement has no bytes to fetch, so no entry may stand under its old first LBA.
    EXPECT_EQ(mod->file_sectors.count(old_z.lba), 0u);

    // The relocated record holds its new extent in both byte orders.
    ASSERT_TRUE(disc->read_user_data(nc.record_lba, user));
    // 46000 is B3B0 in hex: bytes 2 to 5 hold B0 B3 00 00 and bytes 6 to 9 hold 00 00 B3 B0.
    // Readers may use either copy, so both must change together. The little-endian size was
    // already used by the listing above.
    const u8* r = user + nc.record_offset;
    EXPECT_EQ(r[2] | r[3] << 8 | r[4] << 16 | static_cast<u32>(r[5]) << 24, 46000u);
    EXPECT_EQ(static_cast<u32>(r[6]) << 24 | r[7] << 16 | r[8] << 8 | r[9], 46000u);
    EXPECT_EQ(static_cast<u32>(r[14]) << 24 | r[15] << 16 | r[16] << 8 | r[17], 5000u);
}

TEST(ModDisc, UnusedFoldersReturnTheBaseItself) {
    ScratchDir dir;
    write_bytes(dir / "M/one.bin", {1});
    write_bytes(dir / "M/sub/two.bin", {2});
    auto base = main_disc();
    Disc* base_ptr = base.get();
    std::string log;
    auto disc = apply_mods(std::move(base), {dir / "M"}, log);
    // With no match there is nothing to overlay, and the base comes back without a wrapper, though
    // the ignored files are still logged.
    EXPECT_EQ(disc.get(), base_ptr);
    EXPECT_EQ(lines(log), (std::set<std::string>{"mods: ignored one.bin (not on the disc)",
                                                 "mods: ignored sub/two.bin (not on the disc)"}));
    log.clear();
    disc = apply_mods(std::move(disc), {}, log);
    EXPECT_EQ(disc.get(), base_ptr);
    EXPECT_TRUE(log.empty());
    // A null base passes through as null, so a disc that failed to open can be handed on directly.
    EXPECT_EQ(apply_mods(nullptr, {dir / "M"}, log), nullptr);
}

// Entries whose status cannot be read and folders that cannot be listed
// are named with their reason, and the walk goes on past them, whatever
// order the folder lists its entries in.
TEST(ModDisc, EntriesAndFoldersThatCannotBeReadAreNamedAndPassed) {
    ScratchDir dir;
    const fs::path m = dir / "M";
    // The names sort on both sides of the troublesome entries, so a walk that stopped at one of
    // them would likely miss a file.
    const char* names[] = {"A.BIN", "B.BIN", "C.BIN", "Z.BIN"};
    for (const char* name : names) write_bytes(m / "DATA" / name, {1, 2, 3});
    write_bytes(m / "DATA/LOCKED/X.BIN", {1});
    fs::create_symlink("LOOP.BIN", m / "DATA/LOOP.BIN");  // a link to itself
    // The target does not exist. Unlike the link to itself, this one gets no line in the expected
    // log.
    fs::create_symlink("GONE.BIN", m / "DATA/DANGLING.BIN");
    fs::create_directory_symlink(m, m / "DATA/UP");  // not walked into
    // The child may run as another user, which needs search permission on every folder down to
    // DATA.
    for (const fs::path& d : {dir.path(), m, m / "DATA"}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((m / "DATA/LOCKED").c_str(), 0), 0);

    // Root reads any folder, so the walk is made by a child that gave up
    // root; it reports through a pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the parent's destructors or go on with
    // other tests. Code 100 means it could not give up root, 101 that the log was not written in
    // full.
    if (child == 0) {
        ::close(pipe_fds[0]);
        // A user other than root is already kept out by mode 0 and needs no change of identity.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(100);
        std::string log, error;
        apply_mods(open_or_null(fixtures() / "disc.gdi", error), {m}, log);
        const ssize_t wrote = ::write(pipe_fds[1], log.data(), log.size());
        ::_exit(wrote == static_cast<ssize_t>(log.size()) ? 0 : 101);
    }
    ::close(pipe_fds[1]);
    std::string log;
    char chunk[4096];
    // The pipe is drained before waiting for the child: a log larger than the pipe's buffer would
    // otherwise block both sides. The loop ends because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) log.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod((m / "DATA/LOCKED").c_str(), 0755);
    // LOCKED has its mode back by now, so a failure here leaves a folder that can be listed again.
    // The exit code means something only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The set is exact: X.BIN inside LOCKED and the files reachable again through UP must not
    // appear.
    std::set<std::string> want = {
        "mods: ignored DATA/LOOP.BIN (" + std::string(std::strerror(ELOOP)) + ")",
        "mods: cannot read the folder " + (m / "DATA/LOCKED").string() + " (" + std::strerror(EACCES) + ")",
    };
    for (const char* name : names)
        want.insert(std::string("mods: DATA/") + name + " <- " + (m / "DATA" / name).string() + " (3 bytes, in place)");
    EXPECT_EQ(lines(log), want) << log;
}

TEST(ModDisc, StoredFormOfServedSectors) {
    ModDisc mod;
    // Two stored sector sizes are set up by hand, without a base disc, because format_sector()
    // picks the layout from the track that holds the LBA.
    mod.tracks = {{1, 0, 100, 2336, true}, {3, 45000, 10, 2352, true}};
    u8 user[2048];
    for (int i = 0; i < 2048; ++i) user[i] = static_cast<u8>(i);
    u8 out[kMaxSectorBytes];
    // The filler makes bytes that format_sector() leaves unwritten stand out from zeros.
    std::memset(out, 0xAA, sizeof out);
    mod.format_sector(45000, user, out);
    // Twelve sync bytes, then the address in BCD and the mode. LBA 45000 plus the 150-frame lead
    // is 45150 frames, at 75 a second 602 seconds, so 10:02:00; the final 1 is the mode.
    const u8 head[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x10, 0x02, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(out, head, 16), 0);
    EXPECT_EQ(std::memcmp(out + 16, user, 2048), 0);
    // The 288 bytes behind the user data, where a raw sector keeps its error codes, are zeros and
    // not computed.
    EXPECT_TRUE(std::all_of(out + 2064, out + 2352, [](u8 v) { return v == 0; }));
    mod.format_sector(45009, user, out);
    EXPECT_EQ(out[12], 0x10);
    EXPECT_EQ(out[13], 0x02);
    EXPECT_EQ(out[14], 0x09);
    std::memset(out, 0xAA, sizeof out);
    // The 2336-byte form has no sync or address: 8 zero bytes, the user data, then 280 more zeros.
    mod.format_sector(5, user, out);
    EXPECT_TRUE(std::all_of(out, out + 8, [](u8 v) { return v == 0; }));
    EXPECT_EQ(std::memcmp(out + 8, user, 2048), 0);
    EXPECT_EQ(out[2335], 0);
    mod.format_sector(500, user, out);  // no track: bare user data
    EXPECT_EQ(std::memcmp(out, user, 2048), 0);
    EXPECT_EQ(quarl::to_upper("data/a.bin"), "DATA/A.BIN");
}

TEST(ModDisc, HostFileGoneAtReadTime) {
    ScratchDir dir;
    write_bytes(dir / "M/DATA/A.BIN", fixture::pattern_bytes(100, 9));
    std::string log;
    auto disc = apply_mods(main_disc(), {dir / "M"}, log);
    std::vector<IsoEntry> entries;
    ASSERT_TRUE(list_iso9660(*disc, entries));
    const IsoEntry& a = find(entries, "DATA/A.BIN");
    // Contents are fetched from the host when a sector is read, not when the overlay is made. A
    // file that has gone must fail the read and not fall back to the old data on the disc.
    fs::remove(dir / "M/DATA/A.BIN");
    u8 out[kMaxSectorBytes];
    EXPECT_FALSE(disc->read_sector(a.lba, out));
    EXPECT_TRUE(disc->read_sector(a.lba + 1, out));  // zeroed tail, held in memory
}

// An ISO 9660 reader of its own must see the replacement files: the
// overlaid track is written out as an image and isoinfo extracts from it.
TEST(ModDisc, IsoinfoReadsTheOverlay) {
    ScratchDir dir;
    const std::vector<u8> big = fixture::pattern_bytes(9000, 77), small = fixture::pattern_bytes(10, 78);
    write_bytes(dir / "M/DATA/A.BIN", big);
    write_bytes(dir / "M/SOUND/DATA.BIN", small);
    // plain.iso counts its extents from the track start, so an image written from that sector on
    // is one isoinfo can read by itself. The relocated file's record must use that same numbering.
    write_text(dir / "p.gdi", "1\n1 45000 4 2048 " + sheet_name(fixtures() / "plain.iso") + "\n");
    std::string error, log;
    auto disc = apply_mods(open_or_null(dir / "p.gdi", error), {dir / "M"}, log);
    ASSERT_TRUE(disc);
    const Track& t = disc->tracks[0];
    std::vector<u8> image;
    // frames is the count after the overlay, so the image includes the sectors added for the
    // 9000-byte file, which needs five where the old one had two.
    for (u32 lba = t.start_lba; lba < t.start_lba + t.frames; ++lba) {
        u8 user[2048];
        ASSERT_TRUE(disc->read_user_data(lba, user)) << lba;
        image.insert(image.end(), user, user + 2048);
    }
    write_bytes(dir / "out.iso", image);
    // isoinfo wants the full name with its version, and -x writes the file's bytes to standard
    // output.
    for (auto [name, want] : {std::pair{"/DATA/A.BIN;1", big}, std::pair{"/SOUND/DATA.BIN;1", small}}) {
        const auto r = quarl::test_support::run_program({"isoinfo", "-i", (dir / "out.iso").string(), "-x", name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::vector<u8>(r.out.begin(), r.out.end()), want) << name;
    }
}

}  // namespace
}  // namespace quarl::gdrom

namespace quarl::gdrom {
namespace {

TEST(ModDisc, RelativeToRoot) {
    ScratchDir dir;
    write_bytes(dir / "M/DATA/A.BIN", {1});
    std::error_code ec;
    // Dot components are resolved on both sides before the paths are compared. A leftover ".." or
    // "." would give a name that matches no entry on the disc.
    EXPECT_EQ(relative_to_root(dir / "M/DATA/../DATA/A.BIN", dir / "M/.", ec).generic_string(), "DATA/A.BIN");
    EXPECT_FALSE(ec);
    EXPECT_EQ(relative_to_root(dir / "M/DATA/A.BIN", dir / "M/DATA", ec).generic_string(), "A.BIN");
    // A folder given with dot components still yields disc paths, while the
    // log names the host file as the walk found it.
    std::string log;
    auto disc = apply_mods(main_disc(), {dir / "M/./"}, log);
    // One file gives one line, so the log can be compared whole, including its line end.
    EXPECT_EQ(log, "mods: DATA/A.BIN <- " + (dir / "M/./DATA/A.BIN").string() + " (1 bytes, in place)\n");
}

}  // namespace
}  // namespace quarl::gdrom
