/*
 * Tests the memory card device by sending it command words and comparing its reply codes, its
 * image and the file behind it. The first tests use a card with no file, so a block write changes
 * the image but is answered 0xFB. The CardFiles tests work in a scratch folder, reached through
 * load or save_as, and look at inodes, links, modes and folder entries after a write. The later
 * ones put several cards on one file, where claim decides which of them holds it. Counters on the
 * card, such as write_generation and block_writes, show which step took effect.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/maple/memory_card.h"
#include "tests/temp_dir.h"

using namespace quarl;
using namespace quarl::maple;
namespace fs = std::filesystem;

namespace {

constexpr u32 kStorage = 0x02000000;

// Location word for block b, phase p, as the title sends it.
u32 location(u32 block, u32 phase) { return (block & 0xFF) << 24 | ((block >> 8) & 0xFF) << 16 | (phase & 0xFF) << 8; }

u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

struct Answer {
    u8 code;
    std::vector<u8> data;
};

// Sends one command straight to handle and keeps the reply code with the reply bytes. data starts
// empty, so a test can tell that a refused request wrote no reply. The size passed counts 32-bit
// words, not bytes.
Answer ask(Device& dev, u8 command, const std::vector<u32>& payload) {
    Answer a{};
    a.code = dev.handle(command, payload.data(), payload.size(), a.data);
    return a;
}

// A block write of `words` data words, each word i holding seed + i.
std::vector<u32> write_frame(u32 loc, std::size_t words, u32 seed) {
    // The function and location words come first, so a frame for a whole phase is 34 words long:
    // these two and 32 words of data, 128 bytes.
    std::vector<u32> p = {kStorage, loc};
    for (std::size_t i = 0; i < words; ++i) p.push_back(seed + static_cast<u32>(i));
    return p;
}

class CardFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = scratch.path; }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<u8> slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
    }
    static void spit(const fs::path& p, std::size_t size, u8 fill) {
        std::ofstream out(p, std::ios::binary);
        const std::vector<char> bytes(size, static_cast<char>(fill));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    quarl::test_support::TempDir scratch{"maple-card"};
    fs::path dir;
};

}  // namespace

// The image is 0x20000 bytes, 256 blocks of 512. The 0x55 bytes open block 255, at 255 * 512 =
// 0x1FE00, and the allocation table fills block 254, at 0x1FC00. The rest of block 255 must be
// zero.
TEST(MemoryCard, FormatWritesTheSystemAreas) {
    auto card = make_memory_card();
    card->image[5] = 0xAA;  // user data is wiped
    EXPECT_FALSE(card->is_formatted());
    card->format();
    EXPECT_TRUE(card->is_formatted());
    EXPECT_EQ(card->write_generation, 1u);
    const u8* img = card->image.data();
    EXPECT_EQ(img[5], 0);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(img[0x1FE00 + i], 0x55);
    const std::vector<u8> system(img + 0x1FE10, img + 0x1FE60);
    const std::vector<u8> want = {
        0x01, 0xFF, 0xFF, 0xFF, 0x64, 0,    0,    0,    0, 0, 0,    0, 0,  0, 0, 0,  // 0x1FE10
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0,    0, 0,  0, 0, 0,  // 0x1FE20
        0x19, 0x98, 0x11, 0x27, 0x00, 0x00, 0x59, 0x04, 0, 0, 0,    0, 0,  0, 0, 0,  // 0x1FE30
        0xFF, 0,    0,    0,    0xFF, 0,    0xFE, 0,    1, 0, 0xFD, 0, 13, 0, 5, 0,  // 0x1FE40
        200,  0,    31,   0,    0,    0,    0x80, 0,    0, 0, 0,    0, 0,  0, 0, 0,  // 0x1FE50
    };
    EXPECT_EQ(system, want);
    for (u32 i = 0x1FE60; i < 0x20000; ++i) ASSERT_EQ(img[i], 0) << i;

    // The table has 256 entries of two bytes, one for each block. Entries 253 down to 242 name the
    // block below them and 241 holds 0xFFFA, so a walk from 253 passes 13 blocks and stops there.
    // That is the 13 among the bytes above, at 0x1FE4C.
    const u8* fat = img + 0x1FC00;
    for (u32 e = 0; e <= 240; ++e) ASSERT_EQ(le16(fat + 2 * e), 0xFFFC) << e;
    EXPECT_EQ(le16(fat + 2 * 241), 0xFFFA);
    for (u32 e = 242; e <= 253; ++e) EXPECT_EQ(le16(fat + 2 * e), e - 1) << e;
    EXPECT_EQ(le16(fat + 2 * 254), 0xFFFA);
    EXPECT_EQ(le16(fat + 2 * 255), 0xFFFA);
}

// The reply is the function word and 24 bytes of media data. Before a format the data is a fixed
// set; afterwards it is copied from 0x1FE40 in the image. Byte 14 of the data is one that tells
// the two apart: 0 before and 5 after.
TEST(MemoryCard, MediaInformationBeforeAndAfterFormat) {
    auto card = make_memory_card();
    Answer a = ask(*card, 10, {kStorage});
    EXPECT_EQ(a.code, 8);
    const std::vector<u8> defaults = {0,    0, 0,  2, 0xFF, 0, 0,   0, 0xFF, 0, 0xFE, 0, 1, 0,
                                      0xFD, 0, 13, 0, 0,    0, 200, 0, 31,   0, 0,    0, 0, 0};
    EXPECT_EQ(a.data, defaults);

    card->format();
    a = ask(*card, 10, {kStorage});
    EXPECT_EQ(a.code, 8);
    ASSERT_EQ(a.data.size(), 28u);
    EXPECT_EQ(std::vector<u8>(a.data.begin() + 4, a.data.end()),
              std::vector<u8>(card->image.begin() + 0x1FE40, card->image.begin() + 0x1FE58));
    EXPECT_EQ(a.data[4 + 14], 5);
    EXPECT_EQ(card->media_info_reads, 2u);

    EXPECT_EQ(ask(*card, 10, {}).code, 0xFB);
    EXPECT_EQ(ask(*card, 10, {0x01000000}).code, 0xFE);
    EXPECT_EQ(card->media_info_reads, 2u);
}

// With no path on the card, a write reaches the image but cannot be saved, so the reply is 0xFB
// even though the data can be read back. The reply tells whether the file has the data, not
// whether memory has it.
TEST(MemoryCard, BlockWritesInPhasesThenReadBack) {
    auto card = make_memory_card();
    ASSERT_TRUE(card->path.empty());
    // Four 128-byte phases of block 0x12 (the block number's low byte
    // travels in bits 31-24, the phase in bits 15-8).
    for (u32 phase = 0; phase < 4; ++phase)
        EXPECT_EQ(ask(*card, 12, write_frame(location(0x0012, phase), 32, 0x10000000 * phase + 1)).code, 0xFB);
    EXPECT_EQ(card->block_writes, 0u);  // no file behind the card: nothing was saved
    EXPECT_EQ(card->write_generation, 4u);
    const Answer r = ask(*card, 11, {kStorage, location(0x0012, 0)});
    EXPECT_EQ(r.code, 8);
    ASSERT_EQ(r.data.size(), 8u + 512);
    EXPECT_EQ(r.data[3], 0x02);
    EXPECT_EQ(r.data[4 + 3], 0x12);  // the location word as received
    for (u32 i = 0; i < 128; ++i) {
        // Word i of the block belongs to phase i / 32. For i = 33 that is the second word of phase
        // 1: 0x10000000 + 1 + 1 = 0x10000002.
        const u32 phase = i / 32;
        const u32 want = 0x10000000 * phase + 1 + i % 32;
        const u8* p = r.data.data() + 8 + 4 * i;
        ASSERT_EQ(u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24, want) << i;
    }
    EXPECT_EQ(0, std::memcmp(r.data.data() + 8, card->image.data() + 0x12 * 512, 512));
    EXPECT_EQ(card->block_reads, 1u);
}

// Runs the bad requests against one shared card, so the checks after the loop prove that none of
// them changed the image or a counter. Block 255, phase 3 starts at 255 * 512 + 3 * 128 = 130944
// and has room for 32 words. A 33rd would end at 131076, past the image's 131072 bytes.
TEST(MemoryCard, RequestsOutOfRangeOrMalformed) {
    auto card = make_memory_card();
    struct Case {
        const char* name;
        u8 command;
        std::vector<u32> payload;
        u8 code;
    };
    const Case cases[] = {
        {"read without location", 11, {kStorage}, 0xFB},
        {"read for another function", 11, {0x04000000, 0}, 0xFE},
        {"read block 256", 11, {kStorage, location(256, 0)}, 0xFB},
        {"read block 0xFFFF", 11, {kStorage, 0xFFFF0000}, 0xFB},
        {"write without location", 12, {kStorage}, 0xFB},
        {"write for another function", 12, {0x01000000, 0, 1}, 0xFE},
        {"write one word past the end", 12, write_frame(location(255, 3), 33, 1), 0xFB},
        {"write past the end from phase 4", 12, write_frame(location(255, 4), 1, 1), 0xFB},
        {"write block 0xFFFF", 12, write_frame(0xFFFF0000, 1, 1), 0xFB},
        {"unknown command", 15, {kStorage}, 0xFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = ask(*card, c.command, c.payload);
        EXPECT_EQ(a.code, c.code);
        EXPECT_TRUE(a.data.empty());
    }
    EXPECT_EQ(card->block_reads, 0u);
    EXPECT_EQ(card->block_writes, 0u);
    EXPECT_EQ(card->write_generation, 0u);
    for (u8 b : card->image) ASSERT_EQ(b, 0);

    EXPECT_EQ(ask(*card, 12, {0x04000000, 0, 1, 2}).code, 7);  // screen data is dropped
    EXPECT_EQ(card->screen_writes, 1u);
    EXPECT_EQ(ask(*card, 13, {}).code, 7);
    EXPECT_EQ(ask(*card, 14, {}).code, 7);
    EXPECT_EQ(card->write_generation, 0u);
}

// The highest phase ends exactly at the image's last byte, so it must pass the range check that
// refuses one word more. With a file behind the card the reply is 7, and the file already equals
// the image.
TEST_F(CardFiles, LastPhaseOfTheCardIsAcceptedAndSaved) {
    auto card = make_memory_card();
    const fs::path file = dir / "card.bin";
    ASSERT_TRUE(card->save_as(file));
    EXPECT_EQ(card->write_generation, 1u);
    EXPECT_EQ(ask(*card, 12, write_frame(location(255, 3), 32, 0xA0B0C0D0)).code, 7);
    EXPECT_EQ(card->image[131071], 0xA0);  // last byte of word 0xA0B0C0D0 + 31
    EXPECT_EQ(card->image[130944], 0xD0);
    EXPECT_EQ(slurp(file), std::vector<u8>(card->image.begin(), card->image.end()));
    EXPECT_EQ(entries(), std::vector<std::string>{"card.bin"});  // no temporary left behind
}

TEST_F(CardFiles, SaveReloadRoundTrip) {
    auto card = make_memory_card();
    card->format();
    const fs::path file = dir / "card.bin";
    ASSERT_TRUE(card->save_as(file));
    ask(*card, 12, write_frame(location(7, 2), 8, 0x01020304));
    const u64 gen = card->write_generation;

    auto again = make_memory_card();
    EXPECT_EQ(again->load(file), 0);
    EXPECT_EQ(again->path, file.string());
    EXPECT_EQ(again->write_generation, 1u);
    EXPECT_EQ(again->image, card->image);
    EXPECT_TRUE(again->is_formatted());
    EXPECT_EQ(card->write_generation, gen);

    // A later save replaces the file rather than rewriting it in place, and
    // keeps the permissions the user gave it.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // The inode proves the replacement: the new file is made while the old one still exists, so
    // the two cannot share a number. A new file does not take over the old one's mode by itself,
    // so the save has to carry 0640 across.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ask(*again, 12, write_frame(location(0, 0), 1, 0xDEADBEEF));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(file)[0], 0xEF);
    EXPECT_EQ(entries(), std::vector<std::string>{"card.bin"});
}

// Renaming a new file over the link's own name would turn the link into a plain file and leave its
// target stale. The save therefore has to find the target first and replace that.
TEST_F(CardFiles, SaveThroughALinkUpdatesItsTarget) {
    const fs::path real = dir / "real.bin";
    const fs::path link = dir / "card.bin";
    spit(real, MemoryCard::kImageBytes, 0x11);
    fs::create_symlink(real, link);
    auto card = make_memory_card();
    ASSERT_EQ(card->load(link), 0);
    EXPECT_EQ(card->image[100], 0x11);
    // Location 0 is block 0, phase 0. One word changes bytes 0 to 3, so byte 100 must keep the
    // 0x11 it was loaded with.
    EXPECT_EQ(ask(*card, 12, write_frame(0, 1, 0x22222222)).code, 7);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real)[0], 0x22);
    EXPECT_EQ(slurp(real)[100], 0x11);
    EXPECT_EQ(entries(), (std::vector<std::string>{"card.bin", "real.bin"}));
}

// A card named by a link to nothing is made where the link points, and
// the link stays; links that loop are refused, and nothing is made.
TEST_F(CardFiles, ALinkToNothingIsMadeThroughAndALoopIsRefused) {
    fs::create_directory(dir / "sub");
    // The third case passes two links: card.bin names hop.bin, which names sub/far.bin. A relative
    // target counts from the folder of its link, not from the working directory.
    struct Case {
        const char* target;  // of card.bin
        const char* made;    // the file the card is made as
    } cases[] = {{"real.bin", "real.bin"}, {"sub/real.bin", "sub/real.bin"}, {"hop.bin", "sub/far.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        fs::remove(dir / "card.bin");
        fs::remove(dir / "real.bin");
        fs::remove(dir / "sub/real.bin");
        fs::remove(dir / "hop.bin");
        fs::create_symlink(c.target, dir / "card.bin");
        if (std::string(c.target) == "hop.bin") fs::create_symlink(dir / "sub/far.bin", dir / "hop.bin");
        auto card = make_memory_card();
        ASSERT_EQ(card->load(dir / "card.bin"), MemoryCard::kMissing);
        card->format();
        ASSERT_TRUE(card->save_as(dir / "card.bin")) << card->save_error;
        EXPECT_TRUE(fs::is_symlink(dir / "card.bin"));
        EXPECT_EQ(fs::read_symlink(dir / "card.bin"), c.target);
        EXPECT_EQ(slurp(dir / c.made), std::vector<u8>(card->image.begin(), card->image.end()));
        EXPECT_EQ(card->claim(), MemoryCard::Claim::owned);
        EXPECT_EQ(make_memory_card()->load(dir / "card.bin"), MemoryCard::kLoaded);
        fs::remove(dir / "sub/far.bin");
    }

    fs::remove(dir / "card.bin");
    fs::create_symlink("loop.bin", dir / "card.bin");
    fs::create_symlink("card.bin", dir / "loop.bin");
    auto card = make_memory_card();
    EXPECT_EQ(card->load(dir / "card.bin"), MemoryCard::kUnreadable);
    EXPECT_EQ(card->load_error, std::strerror(ELOOP));
    EXPECT_FALSE(card->save_as(dir / "card.bin"));
    EXPECT_EQ(card->save_error, std::strerror(ELOOP));
    EXPECT_TRUE(fs::is_symlink(dir / "card.bin"));
    EXPECT_TRUE(fs::is_symlink(dir / "loop.bin"));
}

TEST_F(CardFiles, FailedSavesKeepTheDataAndLeaveNoTemporary) {
    auto card = make_memory_card();
    // No file at all: the write lands in memory but is refused.
    EXPECT_EQ(ask(*card, 12, write_frame(location(3, 0), 2, 0x55667788)).code, 0xFB);
    EXPECT_EQ(card->image[3 * 512], 0x88);
    EXPECT_EQ(card->block_writes, 0u);  // counts only what reached the file
    EXPECT_EQ(card->write_generation, 1u);
    EXPECT_FALSE(card->save());

    // A folder that does not exist: each refused write says so once, with
    // the reason.
    const std::string missing = (dir / "missing" / "card.bin").string();
    // The failed save_as still leaves this path on the card: the block write below tries to save
    // there and names it in its message.
    EXPECT_FALSE(card->save_as(missing));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ask(*card, 12, write_frame(location(3, 1), 1, 0x99)).code, 0xFB);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("memory card " + missing + ": not saved: cannot create " + missing + ".tmp.", 0), 0u) << said;
    EXPECT_NE(said.find("No such file or directory\n"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
    EXPECT_EQ(card->image[3 * 512 + 128], 0x99);
    EXPECT_EQ(card->block_writes, 0u);

    // The card's name is taken by a folder: the rename fails and the
    // temporary is removed again.
    fs::create_directory(dir / "card.bin");
    // A file cannot be renamed over a folder, so this save fails at its last step, and the listing
    // below proves that the cleanup ran.
    EXPECT_FALSE(card->save_as((dir / "card.bin").string()));
    EXPECT_EQ(entries(), std::vector<std::string>{"card.bin"});
    EXPECT_TRUE(fs::is_directory(dir / "card.bin"));
}

// A load that fails still clears path and raises write_generation, which reaches 6 after six
// calls, but it leaves the image alone. Clearing the path matters: a later block write then cannot
// put this image in place of a file that was refused, or of the card loaded before.
TEST_F(CardFiles, LoadResults) {
    auto card = make_memory_card();
    card->image[0] = 0x42;
    card->path = "old";
    spit(dir / "short.bin", 1000, 0x33);
    spit(dir / "long.bin", MemoryCard::kImageBytes + 1, 0x33);
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.bin");
    EXPECT_EQ(card->load(dir / "none.bin"), 1);
    EXPECT_EQ(card->load(dir / "short.bin"), 2);
    EXPECT_EQ(card->load(dir / "long.bin"), 2);
    // Never opened, so a FIFO cannot hold the program up.
    EXPECT_EQ(card->load(dir / "fifo.bin"), MemoryCard::kNotRegular);
    EXPECT_EQ(card->load(dir / "folder.bin"), MemoryCard::kNotRegular);
    EXPECT_EQ(card->load("/dev/zero"), MemoryCard::kNotRegular);
    EXPECT_EQ(card->write_generation, 6u);
    EXPECT_TRUE(card->path.empty());
    EXPECT_EQ(card->image[0], 0x42);  // a failed load keeps the card in memory

    // A card file the user may not read. Root reads anything, so the load
    // is made by a child that gave up root.
    const fs::path locked = dir / "locked.bin";
    spit(locked, MemoryCard::kImageBytes, 0x33);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    // The child becomes another user, who needs search permission on the folder. Without it the
    // load would fail on the folder and not on the file's own mode.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit, which skips destructors and exit handlers, so it cannot remove
    // the scratch folder the parent still uses. Status 0 is a pass, 100 a failed setuid, and 10
    // plus the load result otherwise: 11 would mean that the file was reported missing.
    if (child == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(100);
        auto probe = make_memory_card();
        const int r = probe->load(locked);
        ::_exit(r == 3 && probe->path.empty() && probe->image[0] == 0 ? 0 : 10 + r);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Inode and bytes together show that a file was left alone: a save by rename would change the
// inode, and one in place would change the bytes.
struct FileImage {
    ino_t inode;
    std::vector<u8> bytes;
};

FileImage file_image(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    std::ifstream in(p, std::ios::binary);
    return {st.st_ino, std::vector<u8>(std::istreambuf_iterator<char>(in), {})};
}

}  // namespace

TEST_F(CardFiles, ACardTheUserCannotWriteIsUsedReadOnly) {
    // Read-only from the start, and made read-only while in use. Root may
    // write any file, so the mode alone makes a card read-only here.
    for (const bool from_the_start : {true, false}) {
        SCOPED_TRACE(from_the_start ? "read-only at load" : "made read-only after load");
        const fs::path file = dir / "card.bin";
        fs::remove(file);
        spit(file, MemoryCard::kImageBytes, 0x33);
        if (from_the_start) {
            ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        }
        auto card = make_memory_card();
        ASSERT_EQ(card->load(file), 0);
        EXPECT_EQ(card->read_only, from_the_start);
        // read_only was settled as false by the load, so this round tests the look at the file's
        // mode that the save itself makes.
        if (!from_the_start) {
            ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        }
        const FileImage before = file_image(file);

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ask(*card, 12, write_frame(location(1, 0), 4, 0x01020304)).code, 0xFB);
        EXPECT_EQ(ask(*card, 12, write_frame(location(1, 1), 4, 0x01020304)).code, 0xFB);
        const std::string said = ::testing::internal::GetCapturedStderr();
        // The reason tells which check refused: the flag set at load, or the mode found when
        // saving. Two refused writes give two equal lines, so the message is not held back after
        // the first.
        const std::string reason = from_the_start ? "the card is read-only" : "the file is read-only";
        const std::string line = "memory card " + file.string() + ": not saved: " + reason + "\n";
        EXPECT_EQ(said, line + line);
        EXPECT_EQ(card->block_writes, 0u);
        EXPECT_EQ(card->image[512], 0x04);  // the run keeps the data in memory

        const FileImage after = file_image(file);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(entries(), std::vector<std::string>{"card.bin"});
    }
}

// The hold belongs to an open file, so two card objects in one process compete just as two
// programs do. load reads the card without the hold; claim takes it, or reports busy while another
// has it.
TEST_F(CardFiles, OneProgramAtATimeHoldsACard) {
    const fs::path file = dir / "card.bin";
    auto first = make_memory_card();
    first->format();
    ASSERT_TRUE(first->save_as(file));
    ASSERT_EQ(first->claim(), MemoryCard::Claim::owned);

    // Each open of the file is a holder of its own, as a second program's is.
    auto second = make_memory_card();
    ASSERT_EQ(second->load(file), 0);
    EXPECT_EQ(second->claim(), MemoryCard::Claim::busy);

    // The hold moves to the file each save puts in the card's place.
    EXPECT_EQ(ask(*first, 12, write_frame(location(2, 0), 1, 0xAA)).code, 7);
    EXPECT_EQ(ask(*first, 12, write_frame(location(2, 1), 1, 0xBB)).code, 7);
    EXPECT_EQ(second->claim(), MemoryCard::Claim::busy);

    first.reset();  // the program ends
    EXPECT_EQ(second->claim(), MemoryCard::Claim::owned);
    // The card taken is the one the holder left, not the one read before:
    // saving that would undo the holder's saves.
    EXPECT_EQ(second->image[2 * 512], 0xAA);
    EXPECT_EQ(second->image[2 * 512 + 128], 0xBB);
    EXPECT_EQ(make_memory_card()->load(file), 0);
    auto third = make_memory_card();
    ASSERT_EQ(third->load(file), 0);
    EXPECT_EQ(third->claim(), MemoryCard::Claim::busy);
    EXPECT_EQ(third->image[2 * 512 + 128], 0xBB);
}

// claim looks at the file again, so a change of size since the load is caught there. The claim
// fails, the image from the load is kept, and lock_fd at -1 shows that no hold is left behind.
TEST_F(CardFiles, ACardCutShortBeforeItIsTakenIsNotTaken) {
    const fs::path file = dir / "card.bin";
    spit(file, MemoryCard::kImageBytes, 0x11);
    auto card = make_memory_card();
    ASSERT_EQ(card->load(file), 0);
    spit(file, 1000, 0x22);
    EXPECT_EQ(card->claim(), MemoryCard::Claim::unreadable);
    EXPECT_EQ(card->image[0], 0x11);
    EXPECT_EQ(card->lock_fd, -1);
}

TEST_F(CardFiles, ClaimingACardRemovesItsOwnStaleTemporariesOnly) {
    const fs::path file = dir / "card.bin";
    spit(file, MemoryCard::kImageBytes, 0x33);
    // What a save killed midway leaves: the card's name, ".tmp.", a process
    // id, "." and a count.
    for (const char* name : {"card.bin.tmp.4242.0", "card.bin.tmp.1.17"}) spit(dir / name, 4096, 0);
    // Names and files that are not such temporaries.
    const std::vector<std::string> kept = {
        "card.bin",           "card.bin.tmp",      "card.bin.tmp.1",    "card.bin.tmp.1.",  "card.bin.tmp..1",
        "card.bin.tmp.1.2.3", "card.bin.tmp.a.1",  "card.bin.tmpx.1.2", "card.bin.tmp.5.6", "card.bin.tmp.7.8",
        "other.bin.tmp.1.2",  "xcard.bin.tmp.1.2", "card.bin.bak"};
    // The three names left out are made in other ways: card.bin above, the other two below as a
    // folder and a link. Those two fit the pattern of a temporary, and it is their file type that
    // keeps them from being removed.
    for (const std::string& name : kept)
        if (name != "card.bin" && name != "card.bin.tmp.5.6" && name != "card.bin.tmp.7.8") spit(dir / name, 10, 1);
    fs::create_directory(dir / "card.bin.tmp.5.6");
    fs::create_symlink(dir / "card.bin.bak", dir / "card.bin.tmp.7.8");

    // A program that finds the card busy removes nothing: the holder's save
    // may be under way.
    auto holder = make_memory_card();
    ASSERT_EQ(holder->load(file), 0);
    auto busy = make_memory_card();
    ASSERT_EQ(busy->load(file), 0);
    // Locks the file through a descriptor of the test's own. holder has loaded the card but not
    // claimed it, so this lock is what makes busy fail. Closing the descriptor releases it before
    // holder claims.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(busy->claim(), MemoryCard::Claim::busy);
    EXPECT_TRUE(fs::exists(dir / "card.bin.tmp.4242.0"));
    ::close(fd);

    ASSERT_EQ(holder->claim(), MemoryCard::Claim::owned);
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(), want);
}
