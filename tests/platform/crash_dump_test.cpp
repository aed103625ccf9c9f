/*
 * Writes crash dumps with write_crash_dump to a temporary file and reads them back with
 * read_crash_dump, so the writer and the reader are checked against each other. The round trip
 * fills a CrashInfo from the live thread, then compares the parsed registers, stack memory,
 * modules and threads with what the process knows about itself. The other tests leave the context
 * out, or damage a good dump one way at a time and look for the reason given. The fixture owns the
 * path, which must be free before a test opens it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/crash_dump.h"
#include "platform/module_info.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

using namespace quarl;
using namespace quarl::platform;
namespace fs = std::filesystem;

// The process id in the name keeps test processes running side by side off each other's file.
class CrashDumpFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = fs::temp_directory_path() / ("quarl_dump_" + std::to_string(getpid()) + ".dmp");
        // The tests open with O_EXCL, which fails on an existing file, so one left by an earlier
        // process with the same id has to go first.
        fs::remove(path);
    }
    void TearDown() override { fs::remove(path); }

    std::vector<char> bytes() const {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Opening truncates, so a short case keeps no tail of a longer one before it. The temporary
    // stream closes at the end of the statement, before the caller reads the file.
    void rewrite(const std::vector<char>& b) const {
        std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    }

    fs::path path;
};

TEST_F(CrashDumpFile, RoundTripOfEveryRecord) {
    prepare_crash_dump();
    // volatile makes the compiler store the words in this frame, where the dumped stack can be
    // searched for them by address.
    volatile u64 marker[4] = {0x1122334455667788ull, 0x99aabbccddeeff00ull, 3, 4};
    ucontext_t uc;
    // The context describes this very frame, which stays live until the dump is written, so its
    // stack pointer still leads to valid memory.
    ASSERT_EQ(getcontext(&uc), 0);
    const char text[] = "\ncrash: exception 0xC0000005 at ...\n";
    CrashInfo info;
    info.code = 0xC0000005;
    info.signal = 11;
    info.si_code = 1;
    info.access = 1;
    info.fault_address = 0x40;
    info.pc = static_cast<u64>(uc.uc_mcontext.gregs[REG_RIP]);
    info.thread_id = static_cast<u32>(syscall(SYS_gettid));
    info.context = &uc;
    info.text = text;
    // The terminating null is not part of the text; counting it would make d.text one character
    // longer than the string compared below.
    info.text_size = sizeof text - 1;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_crash_dump(fd, info, 1700000000));
    close(fd);

    const auto read = read_crash_dump(path);
    ASSERT_TRUE(read) << read.error().message;
    const CrashDump& d = *read;
    EXPECT_EQ(d.version, 1u);
    EXPECT_EQ(d.time, 1700000000u);
    EXPECT_EQ(d.pid, static_cast<u32>(getpid()));
    EXPECT_EQ(d.tid, info.thread_id);
    ASSERT_TRUE(d.has_exception);
    EXPECT_EQ(d.exception.code, 0xC0000005u);
    EXPECT_EQ(d.exception.signal, 11);
    EXPECT_EQ(d.exception.si_code, 1);
    EXPECT_EQ(d.exception.access, 1u);
    EXPECT_EQ(d.exception.fault_address, 0x40u);
    EXPECT_EQ(d.exception.pc, info.pc);
    ASSERT_TRUE(d.has_context);
    EXPECT_EQ(d.context_tid, info.thread_id);
    for (unsigned i = 0; i < crash_dump::kGregs; ++i)
        EXPECT_EQ(d.gregs[i], static_cast<u64>(uc.uc_mcontext.gregs[i])) << i;
    EXPECT_EQ(d.fxsave.size(), 512u);
    EXPECT_EQ(d.text, std::string(text));

    // The stack holds the marker where it was.
    u64 seen[2] = {};
    // Looks up by the address the words had in the running process, not by an offset in the file.
    ASSERT_TRUE(d.read(reinterpret_cast<u64>(&marker[0]), seen, sizeof seen));
    EXPECT_EQ(seen[0], marker[0]);
    EXPECT_EQ(seen[1], marker[1]);
    // Nothing of the environment's strings.
    const u64 env_string = reinterpret_cast<u64>(environ[0]);
    // On Linux the initial environment strings lie in the stack mapping above the frames, so
    // copying the stack to its very end would take them in. Each block is the half-open range from
    // address to address plus size.
    for (const CrashDump::Memory& m : d.memory)
        EXPECT_FALSE(env_string >= m.address && env_string < m.address + m.bytes.size()) << std::hex << m.address;
    EXPECT_LE(d.memory.size(), 1u + crash_dump::kReferencedBlocks);

    EXPECT_NE(d.maps.find(file_name_of(executable_path())), std::string::npos);
    bool program = false, libc = false;
    for (const CrashDump::Module& m : d.modules) {
        if (m.path == executable_path()) {
            program = true;
            EXPECT_EQ(m.build_id.size(), 20u);  // SHA-1 build id
            // start is inclusive and end exclusive; the pc came from getcontext in this test, so
            // it must fall inside the program's own range.
            EXPECT_LE(m.start, info.pc);
            EXPECT_GT(m.end, info.pc);
        }
        if (file_name_of(m.path) == "libc.so.6") libc = true;
    }
    EXPECT_TRUE(program);
    EXPECT_TRUE(libc);
    bool self = false;
    for (const CrashDump::Thread& t : d.threads)
        if (t.id == info.thread_id) {
            self = true;
            // Linux keeps 15 characters of a thread name, so a longer program name would be cut
            // here too.
            EXPECT_EQ(t.name, file_name_of(executable_path()).substr(0, 15));
            // The thread is busy writing the dump when its state is taken, hence running.
            EXPECT_EQ(t.state, 'R');
        }
    EXPECT_TRUE(self);
}

// With no registers there is no stack pointer to start from, so no memory is expected. The fields
// left unset also pin CrashInfo's defaults: no access kind and an empty text.
TEST_F(CrashDumpFile, WithoutAContextOnlyTheFixedRecords) {
    CrashInfo info;
    info.code = 0xE06D7363;
    info.signal = 6;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(write_crash_dump(fd, info, 5));
    close(fd);
    const auto read = read_crash_dump(path);
    ASSERT_TRUE(read) << read.error().message;
    const CrashDump& d = *read;
    EXPECT_TRUE(d.has_exception);
    EXPECT_EQ(d.exception.access, crash_dump::kAccessNone);
    EXPECT_FALSE(d.has_context);
    EXPECT_TRUE(d.memory.empty());
    EXPECT_EQ(d.text, "");
}

TEST_F(CrashDumpFile, DamagedFilesAreRefusedWithTheReason) {
    CrashInfo info;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(write_crash_dump(fd, info, 5));
    close(fd);
    const std::vector<char> good = bytes();
    struct Case {
        const char* name;
        std::vector<char> data;
        const char* error;
    };
    // Each copy differs from the good dump in one respect, so the reason reported can only come
    // from that change.
    std::vector<char> magic = good, version = good,
                      cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), extra = good, size = good;
    magic[0] = 'X';
    // Byte 8 is the low byte of the little-endian version, so 1 becomes 2.
    version[8] = 2;
    extra.push_back(0);
    size[32 + 8 + 6] = 0x7F;  // first record larger than the file
    const Case cases[] = {
        {"magic", magic, "not a crash dump"},
        {"version", version, "version 2 is not known"},
        {"cut", cut, "is cut short"},
        {"trailing", extra, "bytes after the last record"},
        {"record size", size, "record 0 is cut short"},
        {"empty", {}, "not a crash dump"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rewrite(c.data);
        const auto read = read_crash_dump(path);
        ASSERT_FALSE(read);
        // Only a part of the message is compared, which leaves the reader free to add details
        // around the reason.
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
    const auto missing = read_crash_dump(path.string() + ".missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "cannot read " + path.string() + ".missing");
}

}  // namespace
