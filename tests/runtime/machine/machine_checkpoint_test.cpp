#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <unistd.h>

#include "runtime/sh4/dispatch.h"
#include "tests/run_program.h"
#include "tests/runtime/machine/machine_rig.h"

namespace quarl::machine_test {
namespace {

constexpr u64 kCapture = 1'500'000;  // guest cycles
constexpr u64 kEnd = 4'500'000;

// What a replay compares at its end besides the machine record.
struct Ending {
    MachineCheckpoint cp;
    u64 write_hash = 0;
    u64 write_count = 0;
    u64 sample_hash = 0;
};

class MachineCheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        m = std::make_unique<Rig>();
        m->setup_guest();
    }
    void TearDown() override { m.reset(); }

    Ending ending() { return {m->ctx.capture(), m->sys.memory.write_hash, m->sys.memory.write_count, m->sample_hash}; }
    // Plays to the first quiescent point at or after kCapture, keeps a
    // checkpoint there with the hashes, and stops.
    void run_to_capture() {
        m->sys.sync_hook = [this](System& s) {
            if (s.cpu.cycles < kCapture) return;
            at_capture = ending();
            throw StopRun{};
        };
        m->run();
        m->sys.sync_hook = nullptr;
    }
    // Puts a checkpoint back with the hashes it was taken with.
    void rewind_to(const MachineCheckpoint& cp, const Ending& hashes) {
        m->ctx.restore(cp);
        m->sys.memory.write_hash = hashes.write_hash;
        m->sys.memory.write_count = hashes.write_count;
        m->sample_hash = hashes.sample_hash;
    }

    std::unique_ptr<Rig> m;
    Ending at_capture;
};

void expect_same_ending(const CheckpointContext& ctx, const Ending& a, const Ending& b) {
    EXPECT_EQ(a.write_hash, b.write_hash);
    EXPECT_EQ(a.write_count, b.write_count);
    EXPECT_EQ(a.sample_hash, b.sample_hash);
    expect_same_state(ctx, *a.cp.data(), *b.cp.data());
}

// Capture mid-run, play on, rewind from inside the sync hook and resume with
// a checkpoint return, as rewind does: the stretch replays exactly, from the
// raw checkpoint and from its compressed form alike.
TEST_F(MachineCheckpointTest, ReplayFromARestoreIsExact) {
    std::vector<Ending> ends;
    MachineCheckpoint raw, packed;
    m->sys.sync_hook = [&](System& s) {
        if (raw.empty() && s.cpu.cycles >= kCapture) {
            at_capture = ending();
            raw = at_capture.cp;
            packed = raw.compressed(1);
            return;
        }
        if (raw.empty() || s.cpu.cycles < kEnd) return;
        ends.push_back(ending());
        if (ends.size() == 3) throw StopRun{};
        const MachineCheckpoint& from = ends.size() == 1 ? raw : packed;
        rewind_to(from, at_capture);
        // Capturing again at once gives the captured machine back.
        expect_same_state(m->ctx, *m->ctx.capture().data(), *raw.data());
        sh4::throw_checkpoint(s.cpu, s.memory, s.cpu.pc);
    };
    m->run();
    ASSERT_EQ(ends.size(), 3u);

    // The stretch was busy: every kind of device traffic happened in it.
    const MachineCheckpoint::Data& start = *raw.data();
    const MachineCheckpoint::Data& end = *ends[0].cp.data();
    const auto& start_audio = record_of<aica::AudioCheckpoint>(start);
    const auto& end_audio = record_of<aica::AudioCheckpoint>(end);
    EXPECT_GT(ends[0].write_count, at_capture.write_count + 10000);
    EXPECT_NE(ends[0].sample_hash, at_capture.sample_hash);
    EXPECT_NE(end_audio.last_left, 0);
    EXPECT_GT(m->sys.interrupts, 20u);
    EXPECT_GT(record_of<aica::Rtc::CheckpointData>(end).seconds, record_of<aica::Rtc::CheckpointData>(start).seconds);
    EXPECT_NE(record_of<pvr::Core::CheckpointData>(end).regs, record_of<pvr::Core::CheckpointData>(start).regs);
    EXPECT_NE(end_audio.arm.regs, start_audio.arm.regs);
    EXPECT_NE(end.core.spg.line, start.core.spg.line);
    EXPECT_GT(m->machine->maple().transfers, 10u);
    EXPECT_GT(m->machine->sys_block().transfers, 5u);
    EXPECT_GT(m->machine->dmac().transfers, 2u);
    // A G2 transfer was under way at capture; its completion came back with
    // the scheduler's deadlines.
    EXPECT_EQ(record_of<holly::G2Dma::CheckpointData>(start).regs[holly::G2Dma::kSt], 1u);
    EXPECT_NE(start.core.scheduler.deadlines[m->machine->g2dma().events[0]], sched::Scheduler::kIdle);

    expect_same_ending(m->ctx, ends[1], ends[0]);
    expect_same_ending(m->ctx, ends[2], ends[0]);
    EXPECT_TRUE(packed.is_compressed());
    EXPECT_FALSE(raw.is_compressed());
}

TEST_F(MachineCheckpointTest, EmptyCheckpointAnswersNothingAndIsRefused) {
    const MachineCheckpoint empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.time(), 0u);
    EXPECT_FALSE(empty.is_compressed());
    EXPECT_EQ(empty.memory_bytes(), 0u);
    expect_refusal<std::invalid_argument>([&] { (void)empty.compressed(1); }, "invalid checkpoint compression request");
    expect_refusal<std::invalid_argument>([&] { m->ctx.restore(empty); }, "machine checkpoint ownership mismatch");
}

TEST_F(MachineCheckpointTest, CompressedRecordSharesDeviceRecordsAndKeepsExactStreams) {
    run_to_capture();
    const MachineCheckpoint& raw = at_capture.cp;
    EXPECT_EQ(raw.time(), m->sys.cpu.cycles);
    const MachineCheckpoint packed = raw.compressed(1);
    const MachineCheckpoint::Data& r = *raw.data();
    const MachineCheckpoint::Data& p = *packed.data();

    EXPECT_TRUE(p.compressed);
    EXPECT_EQ(packed.time(), raw.time());
    EXPECT_EQ(p.identity, r.identity);
    ASSERT_EQ(p.parts.size(), r.parts.size());
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
        EXPECT_EQ(p.parts[i].address(), r.parts[i].address()) << m->ctx.parts()[i]->name() << " copied, not shared";
        EXPECT_EQ(p.parts[i].bytes(), r.parts[i].bytes());
    }
    for (std::size_t i = 0; i < kCheckpointImages; ++i) {
        EXPECT_TRUE(checkpoint_image(p.core.memory, i).empty()) << i;
        EXPECT_FALSE(p.compressed_memory[i].empty()) << i;
        // Exactly the produced bytes are kept: the budget charges capacity.
        EXPECT_EQ(p.compressed_memory[i].capacity(), p.compressed_memory[i].size()) << i;
        // The source is left as it was.
        EXPECT_EQ(checkpoint_image(r.core.memory, i).size(), checkpoint_image_sizes[i]) << i;
        EXPECT_TRUE(r.compressed_memory[i].empty()) << i;
    }
    EXPECT_FALSE(r.compressed);
    EXPECT_TRUE(inflate_core(p).memory == r.core.memory);

    // Levels are checked even when no work follows; a compressed checkpoint
    // asked again at another level is the same record.
    for (int level : {0, 10, -1}) {
        expect_refusal<std::invalid_argument>([&] { (void)raw.compressed(level); },
                                              "invalid checkpoint compression request");
        expect_refusal<std::invalid_argument>([&] { (void)packed.compressed(level); },
                                              "invalid checkpoint compression request");
    }
    EXPECT_EQ(packed.compressed(9).data(), packed.data());

    // The pool-thread form: the same bytes as on the game thread.
    MachineCheckpoint elsewhere;
    std::thread([&] { elsewhere = raw.compressed(1); }).join();
    EXPECT_EQ(elsewhere.data()->compressed_memory, p.compressed_memory);
}

// The stored form is plain zlib: an independent inflater (python3's zlib,
// which also checks each stream's Adler-32) gives the raw images back.
TEST_F(MachineCheckpointTest, StreamsInflateWithAnotherZlibConsumer) {
    if (test_support::run_program({"python3", "-c", "import zlib"}).status != 0) GTEST_SKIP() << "no python3 with zlib";
    run_to_capture();
    const MachineCheckpoint packed = at_capture.cp.compressed(1);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quarl_checkpoint_streams_" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < kCheckpointImages; ++i) {
        const auto& stream = packed.data()->compressed_memory[i];
        const auto& image = checkpoint_image(at_capture.cp.data()->core.memory, i);
        std::ofstream(dir / ("z" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        std::ofstream(dir / ("r" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const std::string script =
        "import sys,zlib\n"
        "d=sys.argv[1]\n"
        "ok=all(zlib.decompress(open(d+'/z%d'%i,'rb').read())==open(d+'/r%d'%i,'rb').read() for i in range(6))\n"
        "sys.exit(0 if ok else 1)\n";
    const auto script_path = dir / "check.py";
    std::ofstream(script_path) << script;
    const int status = test_support::run_program({"python3", script_path.string(), dir.string()}).status;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0);
}

// The same compressed checkpoint restores any number of times and stays
// compressed; both restores give the same machine as the raw one.
TEST_F(MachineCheckpointTest, CompressedCheckpointRestoresRepeatedly) {
    run_to_capture();
    const MachineCheckpoint packed = at_capture.cp.compressed(1);
    const auto streams = packed.data()->compressed_memory;
    for (int round = 0; round < 2; ++round) {
        // Move the machine away first.
        m->sys.memory.main_ram[0x123456] ^= 0xFF;
        m->sys.cpu.r[7] ^= 1;
        m->ctx.restore(packed);
        expect_same_state(m->ctx, live_state(*m), *at_capture.cp.data());
        EXPECT_TRUE(packed.is_compressed());
        EXPECT_EQ(packed.data()->compressed_memory, streams);
    }
    // All video RAM counts as changed after a restore.
    for (u64 word : m->sys.memory.vram_dirty) EXPECT_EQ(word, ~u64{0});
}

TEST_F(MachineCheckpointTest, SizeAccounting) {
    run_to_capture();
    const MachineCheckpoint& raw = at_capture.cp;
    const MachineCheckpoint packed = raw.compressed(1);
    const MachineCheckpoint::Data& r = *raw.data();
    const MachineCheckpoint::Data& p = *packed.data();

    // The same checkpoint is always charged the same.
    EXPECT_EQ(raw.memory_bytes(), raw.memory_bytes());
    EXPECT_EQ(MachineCheckpoint(raw.data()).memory_bytes(), raw.memory_bytes());

    // Everything but the images is charged alike in both forms, so the two
    // figures differ by exactly the images' capacities.
    u64 raw_images = 0, packed_images = 0;
    for (std::size_t i = 0; i < kCheckpointImages; ++i) {
        raw_images += checkpoint_image(r.core.memory, i).capacity();
        packed_images += p.compressed_memory[i].capacity();
    }
    EXPECT_EQ(raw_images, 29'499'392u);
    EXPECT_EQ(raw.memory_bytes() - raw_images, packed.memory_bytes() - packed_images);

    // The raw figure: the record, twelve image entries, the parts' records
    // and the scheduler part.
    u64 expected = sizeof(MachineCheckpoint::Data) + 64 + raw_images + 12 * 32;
    for (const mem::PartRecord& part : r.parts) expected += part.bytes();
    const auto& s = r.core.scheduler;
    expected += 8 * s.deadlines.capacity() + 32 * s.names.capacity() + 64;
    for (const auto& name : s.names) expected += 32 + name.capacity();
    EXPECT_EQ(raw.memory_bytes(), expected);

    // What the parts charge: the video core and the Maple bus what their
    // records hold, the sound chip its record and the mixer's, the BIOS a
    // fixed figure, the register pages their words, a plain record its size.
    EXPECT_EQ(slot_of<pvr::Core::CheckpointData>(r).bytes(),
              pvr::Core::checkpoint_size(record_of<pvr::Core::CheckpointData>(r)));
    EXPECT_EQ(slot_of<maple::Bus::CheckpointData>(r).bytes(),
              maple::Bus::checkpoint_size(record_of<maple::Bus::CheckpointData>(r)));
    EXPECT_EQ(slot_of<aica::AudioCheckpoint>(r).bytes(), sizeof(aica::AudioCheckpoint) + 16'936);
    EXPECT_EQ(slot_of<hle::Bios::CheckpointData>(r).bytes(), 232u);
    EXPECT_EQ(slot_of<sh4::Dmac::CheckpointData>(r).bytes(), sizeof(sh4::Dmac::CheckpointData));
    const auto& pages = record_of<mem::CheckpointPages::CheckpointData>(r).pages;
    u64 page_bytes = 32 * pages.capacity() + 32;
    for (const auto& page : pages) page_bytes += 4 * page.words.capacity() + 32;
    EXPECT_EQ(slot_of<mem::CheckpointPages::CheckpointData>(r).bytes(), page_bytes);
    // Seven pages of 185 words in all.
    u64 words = 0;
    for (const auto& page : pages) words += page.words.size();
    EXPECT_EQ(words, 185u);

    // A mostly idle machine packs to a small fraction.
    EXPECT_LT(packed.memory_bytes() * 20, raw.memory_bytes());
}

// Every refusal leaves the machine exactly as it was, whatever stage of the
// restore refuses.
TEST_F(MachineCheckpointTest, RefusedRestoresChangeNothing) {
    run_to_capture();
    const MachineCheckpoint& good = at_capture.cp;
    const MachineCheckpoint packed = good.compressed(1);
    // Move the machine away from the checkpoint so a partial restore shows.
    m->sys.memory.main_ram[0x10] ^= 0xFF;
    m->sys.cpu.r[3] ^= 0x55;
    m->sys.scheduler.schedule(m->rtc_event, 12345);
    m->machine->rtc().seconds += 7;
    m->machine->page(0x005F7C00).regs[0] ^= 1;
    m->machine->dmac().dmaor ^= 0x100;

    // Records made by other objects of the same kinds.
    System other_system;
    pvr::Core other_core(other_system.scheduler, other_system.holly_intc, other_system.spg, other_system.memory);
    maple::Bus other_bus(other_system.scheduler, other_system.holly_intc, other_system.memory);

    using Edit = std::function<void(MachineCheckpoint::Data&)>;
    struct Case {
        const char* what;
        Edit edit;
        bool compress;
        const char* text;
        enum { invalid, logic, runtime } type;
    };
    using Pages = mem::CheckpointPages::CheckpointData;
    const auto pages = [](auto change) { return [change](auto& d) { edit_record<Pages>(d, change); }; };
    const Case cases[] = {
        {"another core's record",
         [&](auto& d) { slot_of<pvr::Core::CheckpointData>(d) = mem::PartRecord(other_core.checkpoint(), 0); }, false,
         "PVR checkpoint belongs to a different device", Case::invalid},
        {"another bus's record",
         [&](auto& d) { slot_of<maple::Bus::CheckpointData>(d) = mem::PartRecord(other_bus.checkpoint(), 0); }, false,
         "Maple checkpoint topology/device mismatch", Case::invalid},
        {"a sound timer out of phase",
         [](auto& d) { edit_record<aica::AudioCheckpoint>(d, [](auto& a) { a.timer_countdown[1] = 0; }); }, false,
         "audio checkpoint timer phase mismatch", Case::invalid},
        {"no disc record", [](auto& d) { slot_of<hle::Bios::CheckpointData>(d) = mem::PartRecord(); }, false,
         "disc checkpoint media/device mismatch", Case::invalid},
        {"a page fewer", pages([](Pages& p) { p.pages.pop_back(); }), false,
         "machine checkpoint register layout mismatch", Case::invalid},
        {"a page moved", pages([](Pages& p) { p.pages[3].base += 0x100; }), false,
         "register checkpoint layout mismatch", Case::invalid},
        {"a page resized", pages([](Pages& p) { p.pages[6].words.push_back(0); }), false,
         "register checkpoint layout mismatch", Case::invalid},
        {"a part fewer", [](auto& d) { d.parts.pop_back(); }, false, "machine checkpoint ownership mismatch",
         Case::invalid},
        {"a damaged stream", [](auto& d) { d.compressed_memory[1][d.compressed_memory[1].size() / 2] ^= 0x5A; }, true,
         "checkpoint decompression failed", Case::runtime},
        {"a truncated stream", [](auto& d) { d.compressed_memory[5].resize(d.compressed_memory[5].size() - 1); }, true,
         "checkpoint decompression failed", Case::runtime},
        {"another System's core", [&](auto& d) { d.core.owner = &other_system; }, false,
         "core checkpoint owner or clock mismatch", Case::invalid},
        {"clocks disagreeing", [](auto& d) { d.core.cpu.cycles = d.core.scheduler.now - 1; }, false,
         "core checkpoint owner or clock mismatch", Case::invalid},
        {"a short image", [](auto& d) { d.core.memory.flash.resize(16); }, false,
         "memory checkpoint backing size mismatch", Case::invalid},
        {"a timer prescaler", [](auto& d) { d.core.tmu.tpsc[2] = 3; }, false, "timer checkpoint prescaler mismatch",
         Case::invalid},
        {"a video line past the frame", [](auto& d) { d.core.spg.line = 1024; }, false,
         "video timing checkpoint mismatch", Case::invalid},
        {"an event renamed", [](auto& d) { d.core.scheduler.names.back() = "clock"; }, false,
         "scheduler checkpoint event identity mismatch", Case::invalid},
        {"an event more",
         [](auto& d) {
             d.core.scheduler.names.push_back("sampler");
             d.core.scheduler.deadlines.push_back(sched::Scheduler::kIdle);
         },
         false, "scheduler checkpoint event count mismatch", Case::invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MachineCheckpoint& base = c.compress ? packed : good;
        auto edited = std::make_shared<MachineCheckpoint::Data>(*base.data());
        c.edit(*edited);
        const MachineCheckpoint cp(edited);
        const MachineCheckpoint::Data before = live_state(*m);
        const auto attempt = [&] { m->ctx.restore(cp); };
        switch (c.type) {
        case Case::invalid: expect_refusal<std::invalid_argument>(attempt, c.text); break;
        case Case::logic: expect_refusal<std::logic_error>(attempt, c.text); break;
        case Case::runtime: expect_refusal<std::runtime_error>(attempt, c.text); break;
        }
        expect_same_state(m->ctx, live_state(*m), before);
    }

    // The unedited records still restore.
    m->ctx.restore(packed);
    expect_same_state(m->ctx, live_state(*m), *good.data());
}

// Changes outside the record that make it stale: the memory card was
// written, the disc changed, the checkpoint came from another context.
TEST_F(MachineCheckpointTest, StaleCheckpointsAreRefused) {
    run_to_capture();
    const MachineCheckpoint& cp = at_capture.cp;
    const MachineCheckpoint::Data before = live_state(*m);

    ++m->card->write_generation;
    expect_refusal<std::invalid_argument>([&] { m->ctx.restore(cp); },
                                          "Maple checkpoint predates a memory-card change");
    --m->card->write_generation;
    expect_same_state(m->ctx, live_state(*m), before);

    ++m->machine->bios().media_generation;
    expect_refusal<std::invalid_argument>([&] { m->ctx.restore(cp); }, "disc checkpoint media/device mismatch");
    --m->machine->bios().media_generation;
    expect_same_state(m->ctx, live_state(*m), before);

    // Another context over the very same devices has a token of its own,
    // and so does a context built later, even at the same address.
    alignas(CheckpointContext) unsigned char storage[sizeof(CheckpointContext)];
    const auto make_other = [&] { return new (storage) CheckpointContext(*m->machine); };
    CheckpointContext* other = make_other();
    const MachineCheckpoint foreign = other->capture();
    expect_refusal<std::invalid_argument>([&] { m->ctx.restore(foreign); }, "machine checkpoint ownership mismatch");
    expect_refusal<std::invalid_argument>([&] { other->restore(cp); }, "machine checkpoint ownership mismatch");
    other->~CheckpointContext();
    other = make_other();  // the same address; the old token lives on in foreign
    expect_refusal<std::invalid_argument>([&] { other->restore(foreign); }, "machine checkpoint ownership mismatch");
    other->~CheckpointContext();
    expect_same_state(m->ctx, live_state(*m), before);

    EXPECT_NO_THROW(m->ctx.restore(cp));
}

// At the wrong moment: inside a delivered interrupt's handler, inside a
// device callback, during differential journaling.
TEST_F(MachineCheckpointTest, WrongMomentsAreRefused) {
    run_to_capture();
    const MachineCheckpoint& cp = at_capture.cp;
    const MachineCheckpoint packed = cp.compressed(1);
    const std::string quiescent = "core checkpoint requires a quiescent CPU boundary";

    // In the handler every device would accept, so the System's own check
    // refuses, after the staged copies and the inflated images were made.
    int in_handler = 0;
    handler_action = [&](sh4::Context&, Memory&) {
        if (in_handler++ > 0) return;
        const MachineCheckpoint::Data before = live_state(*m);
        expect_refusal<std::logic_error>([&] { (void)m->ctx.capture(); }, quiescent);
        expect_refusal<std::logic_error>([&] { m->ctx.restore(cp); }, quiescent);
        expect_refusal<std::logic_error>([&] { m->ctx.restore(packed); }, quiescent);
        expect_same_state(m->ctx, live_state(*m), before);
    };
    int in_callback = 0;
    m->in_rtc_callback = [&] {
        if (in_callback++ > 0) return;
        expect_refusal<std::logic_error>([&] { (void)m->ctx.capture(); }, quiescent);
        expect_refusal<std::logic_error>([&] { m->ctx.restore(cp); }, "PVR restore inside device dispatch");
    };
    m->sys.sync_hook = [&](System& s) {
        if (in_handler > 0 && in_callback > 0 && s.cpu.cycles > kCapture + 200'000) throw StopRun{};
    };
    m->run();
    EXPECT_GT(in_handler, 0);
    EXPECT_GT(in_callback, 0);
    handler_action = nullptr;
    m->in_rtc_callback = nullptr;

    const MachineCheckpoint::Data before = live_state(*m);
    m->sys.memory.journaling = true;
    expect_refusal<std::logic_error>([&] { (void)m->ctx.capture(); },
                                     "memory checkpoint during differential journaling");
    expect_refusal<std::logic_error>([&] { m->ctx.restore(cp); }, "memory restore during differential journaling");
    m->sys.memory.journaling = false;
    expect_same_state(m->ctx, live_state(*m), before);
}

// The clock's latch keeps only its enable bit across a restore.
TEST_F(MachineCheckpointTest, OnlyTheClockLatchBitComesBack) {
    run_to_capture();
    for (u32 stored : {0xFFFFFFFEu, 0x00000003u}) {
        auto edited = std::make_shared<MachineCheckpoint::Data>(*at_capture.cp.data());
        edit_record<aica::Rtc::CheckpointData>(*edited, [&](auto& r) {
            r.write_enable = stored;
            r.seconds = 0x12345678;
        });
        m->ctx.restore(MachineCheckpoint(edited));
        EXPECT_EQ(m->machine->rtc().write_enable, stored & 1);
        EXPECT_EQ(m->machine->rtc().seconds, 0x12345678u);
    }
}

TEST(CheckpointContextTest, NullDevicesAndPagesAreRefused) {
    Rig m;
    expect_refusal<std::invalid_argument>(
        [&] {
            mem::CheckpointPages pages({&m.machine->page(0x005F7400), nullptr});
        },
        "null checkpoint register page");
    // A machine whose sound chip and clock are not built yet.
    Machine early(nullptr);
    early.map_devices(true);
    expect_refusal<std::invalid_argument>([&] { CheckpointContext c(early); }, "null checkpoint device");
    // No pages at all is a valid (if unusual) layout.
    mem::CheckpointPages bare({});
    const mem::PartRecord none = mem::make_state_part("pages", bare)->save();
    ASSERT_NE(none.get<mem::CheckpointPages::CheckpointData>(), nullptr);
    EXPECT_TRUE(none.get<mem::CheckpointPages::CheckpointData>()->pages.empty());
}

}  // namespace
}  // namespace quarl::machine_test
