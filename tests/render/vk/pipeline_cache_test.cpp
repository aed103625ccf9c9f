/*
 * Checks the pipeline cache file from its bytes up to its use with a real driver. The first tests
 * need no device: they compare the serialised layout, parse hand-made files, check the driver
 * blob's header against device properties and replace files through a temporary neighbour. The
 * later ones run on lavapipe, where a load, a pipeline build and a save produce a real file that
 * is then reloaded, damaged or blocked. The rule throughout is that bad data costs at most the
 * cached content: the load still gives a usable cache, and a failed save leaves the old file
 * alone.
 */
#include "render/vk/pipeline_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/render/vk/vk_test_support.h"

namespace quarl::render::vk {
namespace {

namespace fs = std::filesystem;

// Writes each word with its lowest byte first, whatever the host's byte order. The magic
// 0x43504C51 becomes 51 4C 50 43, which reads as the letters QLPC.
std::vector<u8> words(std::initializer_list<u32> list) {
    std::vector<u8> out;
    for (u32 w : list) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(w >> (8 * i)));
    }
    return out;
}

std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file that cannot be opened gives an empty vector, so a missing file shows up as a content
// mismatch in the comparisons.
std::vector<u8> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The process id keeps test processes that run side by side out of each other's folders.
fs::path process_folder() { return fs::path(::testing::TempDir()) / ("quarl-plc-" + std::to_string(::getpid())); }

// Removes this process's folders when the tests end.
struct FolderCleanup {
    ~FolderCleanup() {
        // The error_code form is used because an exception must not leave a destructor. A failed
        // removal is ignored.
        std::error_code ec;
        fs::remove_all(process_folder(), ec);
    }
} folder_cleanup;

// A fresh folder per test under the test temporary directory.
fs::path fresh_folder(const char* name) {
    const fs::path dir = process_folder() / name;
    // Clears what an earlier process with the same id may have left, so a test that expects no
    // file yet really starts without one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

constexpr u32 kMagic = 0x43504C51;  // "QLPC"

TEST(PipelineCacheFile, MagicIsTheFourLetters) {
    const std::vector<u8> bytes = serialize_pipeline_cache({}, {});
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QLPC");
}

TEST(PipelineCacheFile, SerializedLayoutIsExact) {
    const u32 keys[] = {0x0001, 0x3FFF, 0xFFFF'C005};
    const u8 blob[] = {9, 8, 7};
    // The order is magic, version 1, key count, the keys, blob size, blob. Only the low 14 bits of
    // a key are stored, so 0xFFFFC005 is written as 0x0005.
    const std::vector<u8> expected = words({kMagic, 1, 3, 0x0001, 0x3FFF, 0x0005, 3}) + std::vector<u8>{9, 8, 7};
    EXPECT_EQ(serialize_pipeline_cache(keys, blob), expected);
}

TEST(PipelineCacheFile, ParseTable) {
    const std::vector<u8> blob = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        std::vector<u32> keys;
        std::vector<u8> blob;
        const char* note;
    };
    // Damage in or before the key list yields nothing, while damage in the blob still yields the
    // keys. The count 0x40000000 times 4 bytes is 2^32, which is 0 in 32 bits, so a size check
    // done in 32 bits would let it through. In the masking case 0x00014003 loses bits 14 and 16
    // and leaves 3, and 0x80000000 leaves 0.
    const Case cases[] = {
        {"whole file", words({kMagic, 1, 2, 7, 9, 5}) + blob, {7, 9}, blob, ""},
        {"no keys, empty blob", words({kMagic, 1, 0, 0}), {}, {}, ""},
        {"trailing bytes are ignored", words({kMagic, 1, 1, 4, 1}) + std::vector<u8>{1, 2, 3}, {4}, {1}, ""},
        {"exactly 12 bytes: the blob size is missing",
         words({kMagic, 1, 0}),
         {},
         {},
         "pipeline cache: key list cut short"},
        {"nothing at all", {}, {}, {}, "pipeline cache: no data"},
        {"shorter than the header", words({kMagic, 1}), {}, {}, "pipeline cache: file shorter than its header"},
        {"wrong magic", words({0x43504C52, 1, 0, 0}), {}, {}, "pipeline cache: not a pipeline cache file"},
        {"wrong version", words({kMagic, 2, 0, 0}), {}, {}, "pipeline cache: unsupported version 2"},
        {"key list cut", words({kMagic, 1, 3, 1, 2}), {}, {}, "pipeline cache: key list cut short"},
        {"a count that would wrap 32-bit sizes",
         words({kMagic, 1, 0x4000'0000, 0, 0}),
         {},
         {},
         "pipeline cache: key list cut short"},
        {"the largest count", words({kMagic, 1, 0xFFFF'FFFF, 0, 0}), {}, {}, "pipeline cache: key list cut short"},
        {"blob cut short keeps the keys",
         words({kMagic, 1, 2, 7, 9, 6}) + blob,
         {7, 9},
         {},
         "pipeline cache: driver data cut short"},
        {"a blob size that would wrap",
         words({kMagic, 1, 1, 7, 0xFFFF'FFFF}) + blob,
         {7},
         {},
         "pipeline cache: driver data cut short"},
        {"bits above 13 are cleared", words({kMagic, 1, 2, 0x0001'4003, 0x8000'0000, 0}), {3, 0}, {}, ""},
    };
    for (const Case& c : cases) {
        const PipelineCacheContents got = parse_pipeline_cache(c.bytes);
        EXPECT_EQ(got.keys, c.keys) << c.what;
        EXPECT_EQ(got.blob, c.blob) << c.what;
        EXPECT_EQ(got.note, c.note) << c.what;
    }
}

TEST(PipelineCacheFile, BlobHeaderCheck) {
    VkPhysicalDeviceProperties device{};
    device.vendorID = 0x10005;
    device.deviceID = 0x1234;
    for (u32 i = 0; i < VK_UUID_SIZE; ++i) device.pipelineCacheUUID[i] = static_cast<u8>(0x40 + i);
    // Builds four words and the 16 UUID bytes, 32 bytes in all. The size argument is only the
    // length the header claims, so a wrong claim can be tested against the same real length.
    auto header = [&](u32 size, u32 version, u32 vendor, u32 id) {
        std::vector<u8> out = words({size, version, vendor, id});
        out.insert(out.end(), device.pipelineCacheUUID, device.pipelineCacheUUID + VK_UUID_SIZE);
        return out;
    };
    std::vector<u8> other_uuid = header(32, 1, 0x10005, 0x1234);
    // The UUID starts at byte 16, after the four words, so this flips a single bit in its sixth
    // byte. One differing bit is enough to reject the blob.
    other_uuid[16 + 5] ^= 0x01;
    struct Case {
        const char* what;
        std::vector<u8> blob;
        std::string reason;
    };
    // A header may be longer than 32 bytes as long as the blob holds it: 36 passes with 32 + 4
    // bytes, whereas 33 fails with only 32. The accepted case with 64 further bytes shows that the
    // data behind the header is not judged.
    const Case cases[] = {
        {"this device", header(32, 1, 0x10005, 0x1234) + std::vector<u8>(64, 3), ""},
        {"a longer header", header(36, 1, 0x10005, 0x1234) + std::vector<u8>(4, 0), ""},
        {"another vendor", header(32, 1, 0x10DE, 0x1234),
         "pipeline cache: driver data is for another device or driver"},
        {"another device", header(32, 1, 0x10005, 0x1235),
         "pipeline cache: driver data is for another device or driver"},
        {"another cache UUID", other_uuid, "pipeline cache: driver data is for another device or driver"},
        {"header version 2", header(32, 2, 0x10005, 0x1234), "pipeline cache: driver data of unknown header version 2"},
        {"header size too small", header(16, 1, 0x10005, 0x1234), "pipeline cache: driver data header damaged"},
        {"header size beyond the blob", header(33, 1, 0x10005, 0x1234), "pipeline cache: driver data header damaged"},
        {"shorter than a header", std::vector<u8>(31, 0), "pipeline cache: driver data shorter than its header"},
    };
    for (const Case& c : cases) EXPECT_EQ(check_pipeline_cache_blob(c.blob, device), c.reason) << c.what;
}

TEST(PipelineCacheFile, AtomicWriteReplacesAndLeavesNoTemp) {
    const fs::path dir = fresh_folder("atomic");
    const fs::path file = dir / "pipeline_cache.bin";
    // The second content is shorter than the first, so a write that left the old tail in place
    // would be noticed.
    const std::vector<u8> first = {1, 2, 3}, second = {4, 5};
    const auto wrote_first = write_file_atomically(file.string(), first);
    ASSERT_TRUE(wrote_first) << wrote_first.error().message;
    EXPECT_EQ(read_file(file), first);
    const auto wrote_second = write_file_atomically(file.string(), second);
    ASSERT_TRUE(wrote_second) << wrote_second.error().message;
    EXPECT_EQ(read_file(file), second);
    EXPECT_FALSE(fs::exists(dir / "pipeline_cache.bin.tmp"));
}

TEST(PipelineCacheFile, FailedWriteKeepsTheOldFile) {
    const fs::path dir = fresh_folder("failed");
    const fs::path file = dir / "pipeline_cache.bin";
    const std::vector<u8> old = {7, 7, 7};
    write_file(file, old);
    // A folder in the temporary file's place: it cannot be opened for writing
    // (this works for root too, unlike a read-only folder).
    fs::create_directory(dir / "pipeline_cache.bin.tmp");
    const auto written = write_file_atomically(file.string(), std::vector<u8>{1});
    ASSERT_FALSE(written);
    // rfind with position 0 tests for a prefix. The rest of the message is left open.
    EXPECT_EQ(written.error().message.rfind("cannot create " + (dir / "pipeline_cache.bin.tmp").string(), 0), 0u)
        << written.error().message;
    EXPECT_EQ(read_file(file), old);

    // A path whose folder is a regular file.
    const fs::path under_file = file / "pipeline_cache.bin";
    EXPECT_FALSE(write_file_atomically(under_file.string(), std::vector<u8>{1}));
    EXPECT_EQ(read_file(file), old);
}

// ---------------------------------------------------------------------------
// On lavapipe: the driver's real data

using test::LavapipeTest;

class PipelineCacheTest : public LavapipeTest {
protected:
    // Loads `path` and builds the test pipeline through the resulting cache.
    void load_and_build(PipelineCache& cache, const fs::path& path) {
        // The load has to succeed whatever is at the path, since callers also pass missing and
        // damaged files. A failed ASSERT leaves only this helper and the calling test goes on.
        // Building through the handle gives the driver something to put into the cache for a later
        // save.
        ASSERT_TRUE(cache.load(*context_, path.string()));
        ASSERT_NE(cache.handle(), nullptr);
        test::FillPipeline fill;
        ASSERT_TRUE(fill.create(*context_, VK_FORMAT_R8G8B8A8_UNORM, cache.handle()));
    }

    // A file as a first run leaves it: keys {3, 5} and the driver's blob.
    std::vector<u8> first_run(const fs::path& path) {
        PipelineCache cache;
        load_and_build(cache, path);
        // 0x4005 has bit 14 set, which is dropped on saving, so the file holds 5.
        const u32 keys[] = {3, 0x4005};
        const auto saved = cache.save(keys);
        EXPECT_TRUE(saved) << saved.error().message;
        return read_file(path);
    }
};

TEST_F(PipelineCacheTest, SaveThenLoadOnTheSameDevice) {
    const fs::path path = fresh_folder("roundtrip") / "pipeline_cache.bin";
    PipelineCache cache;
    load_and_build(cache, path);
    EXPECT_TRUE(cache.keys.empty());
    EXPECT_EQ(cache.note, "pipeline cache: no data") << "no file yet";
    const u32 keys[] = {3, 0x4005};
    const auto saved = cache.save(keys);
    ASSERT_TRUE(saved) << saved.error().message;
    // The first cache is gone before the second is loaded, so what the second one knows can come
    // only from the file.
    cache.destroy();

    const std::vector<u8> bytes = read_file(path);
    ASSERT_GE(bytes.size(), 24u);
    // With two keys the part before the blob is six words, 24 bytes: magic, version, count, 3, 5
    // and the blob size. That size must account for all the remaining bytes.
    EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.begin() + 24), words({kMagic, 1, 2, 3, 5, u32(bytes.size() - 24)}));
    const PipelineCacheContents contents = parse_pipeline_cache(bytes);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(context_->physical_device, &props);
    EXPECT_EQ(check_pipeline_cache_blob(contents.blob, props), "") << "the driver's own data passes the check";

    PipelineCache second;
    load_and_build(second, path);
    EXPECT_EQ(second.keys, (std::vector<u32>{3, 5}));
    EXPECT_EQ(second.note, "");
    EXPECT_EQ(second.path(), path.string());
}

TEST_F(PipelineCacheTest, DamagedFiles) {
    const fs::path dir = fresh_folder("damaged");
    const fs::path good_path = dir / "good.bin";
    const std::vector<u8> good = first_run(good_path);
    // The cases below write at fixed offsets up to byte 40, so a shorter file has to stop the test
    // here.
    ASSERT_GE(good.size(), 24u + 32u) << "lavapipe's blob has at least a header";
    constexpr std::size_t kBlob = 24;  // blob offset with two keys

    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        std::vector<u32> keys;
        const char* note;
    };
    // Within the blob, byte 8 begins the vendor id and byte 16 the UUID. Cutting the file to 18
    // bytes ends it inside the second key, which occupies bytes 16 to 19, so not even the first
    // key is kept. Dropping the last byte leaves the blob one byte shorter than its stated size.
    const Case cases[] = {
        {"corrupt magic", [](std::vector<u8>& b) { b[0] = 'X'; }, {}, "pipeline cache: not a pipeline cache file"},
        {"another file version", [](std::vector<u8>& b) { b[4] = 9; }, {}, "pipeline cache: unsupported version 9"},
        {"another device's cache UUID",
         [](std::vector<u8>& b) { b[kBlob + 16] ^= 0xFF; },
         {3, 5},
         "pipeline cache: driver data is for another device or driver"},
        {"another vendor",
         [](std::vector<u8>& b) { b[kBlob + 8] ^= 0x01; },
         {3, 5},
         "pipeline cache: driver data is for another device or driver"},
        {"blob truncated", [](std::vector<u8>& b) { b.pop_back(); }, {3, 5}, "pipeline cache: driver data cut short"},
        {"key list truncated", [](std::vector<u8>& b) { b.resize(18); }, {}, "pipeline cache: key list cut short"},
        {"a file of one byte",
         [](std::vector<u8>& b) { b.resize(1); },
         {},
         "pipeline cache: file shorter than its header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages its own copy of the good file, so the damage does not add up from case
        // to case.
        std::vector<u8> bytes = good;
        c.damage(bytes);
        const fs::path path = dir / "damaged.bin";
        write_file(path, bytes);
        PipelineCache cache;
        // Whatever the damage, a usable (empty) cache results and pipelines build.
        load_and_build(cache, path);
        EXPECT_EQ(cache.keys, c.keys);
        EXPECT_EQ(cache.note, c.note);
    }
}

// Something in the file's place that cannot be read is reported and the run
// goes on as with no file: an empty cache, pipelines built on demand.
TEST_F(PipelineCacheTest, UnreadableFileIsReportedAndReadsAsNoCache) {
    const fs::path dir = fresh_folder("unreadable");
    const fs::path folder = dir / "folder.bin";
    fs::create_directory(folder);
    const fs::path pipe = dir / "pipe.bin";
    // Opening a pipe for reading normally blocks until someone opens it for writing. The load must
    // therefore turn it down without waiting, or the test would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* what;
        fs::path path;
        std::string reason;
    };
    // On Linux /proc/self/mem counts as a regular file, but reading at address 0, where nothing is
    // mapped, fails. It stands for an error that appears only after a successful open. Of these
    // cases only the missing file passes in silence.
    const Case cases[] = {
        {"a folder", folder, "Is a directory"},
        {"a pipe nobody writes to", pipe, "not a regular file"},
        {"a regular file whose read fails", "/proc/self/mem", "Input/output error"},
        {"a file where its folder should be", dir / "plain" / "y.bin", "Not a directory"},
        {"missing", dir / "missing.bin", ""},
    };
    // The table holds only paths, so this file can be made after it, as long as it exists before
    // the loop. It makes the parent of y.bin a regular file.
    write_file(dir / "plain", {1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PipelineCache cache;
        testing::internal::CaptureStderr();
        load_and_build(cache, c.path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cache.keys.empty());
        if (c.reason.empty()) {
            // A missing file is simply no data, and nothing is said.
            EXPECT_EQ(cache.note, "pipeline cache: no data");
            EXPECT_EQ(err, "");
            continue;
        }
        const std::string note = "pipeline cache: cannot read " + c.path.string() + ": " + c.reason;
        EXPECT_EQ(cache.note, note);
        // The stderr text is the note with an ending added, and the exact match allows no second
        // message.
        EXPECT_EQ(err, note + "; building pipelines on demand\n");
    }
    // Saving over the folder fails and leaves it in place.
    PipelineCache cache;
    // The load prints its complaint about the folder again. It is captured and dropped, because
    // the loop has already checked it.
    testing::internal::CaptureStderr();
    load_and_build(cache, folder);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cache.save(std::vector<u32>{1}));
    EXPECT_TRUE(fs::is_directory(folder));
}

// Covers the two ways to end without a cache, an empty path and a context on which create() was
// never called. In both the handle stays null, and a save without one is an error that writes
// nothing.
TEST_F(PipelineCacheTest, NothingToDo) {
    PipelineCache cache;
    EXPECT_FALSE(cache.load(*context_, "")) << "an empty path makes no cache";
    EXPECT_EQ(cache.handle(), nullptr);
    const auto saved = cache.save(std::vector<u32>{1});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "pipeline cache: nothing to save");

    Context no_device;
    EXPECT_FALSE(cache.load(no_device, (fresh_folder("nodevice") / "x.bin").string()));
    EXPECT_EQ(cache.handle(), nullptr);
}

TEST_F(PipelineCacheTest, FailedSaveKeepsThePreviousFile) {
    const fs::path dir = fresh_folder("failedsave");
    const fs::path path = dir / "pipeline_cache.bin";
    const std::vector<u8> previous = first_run(path);
    PipelineCache cache;
    load_and_build(cache, path);
    // The blocking folder is made after the load and the build, so both run normally and the save
    // is the step that fails.
    fs::create_directory(dir / "pipeline_cache.bin.tmp");
    const auto saved = cache.save(std::vector<u32>{1, 2, 3});
    ASSERT_FALSE(saved);
    // The save puts its own prefix before the message of the file write, so the text begins with
    // both parts.
    EXPECT_EQ(saved.error().message.rfind("pipeline cache: cannot create ", 0), 0u) << saved.error().message;
    // The new keys 1, 2, 3 must not reach the file: its bytes are still those of the first run.
    EXPECT_EQ(read_file(path), previous);
}

}  // namespace
}  // namespace quarl::render::vk
