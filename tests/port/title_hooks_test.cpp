/*
 * Runs the title hooks against a bare System: guest RAM is seeded, a hook is called, and the RAM
 * words, write counts or display list that result are compared. The aspect and guest frame hooks
 * act on guest memory and depend on a matching build-check word, which the fixture plants first.
 * The guest frame hook also sets title_clip_repair from a guest word, and title_frame_hook later
 * reads that flag to decide whether to edit a display list. The flag is a global, so tests share
 * it and the fixture clears it. The last test drives the sync hook of the rewind probe, whose
 * presence depends on the environment.
 */
#include "port/title_hooks.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdlib>
#include <cstring>

#include "port/env.h"
#include "port/settings.h"
#include "render/display_list.h"
#include "runtime/sh4/hooks.h"
#include "runtime/system/system.h"
#include "tests/port/port_test_util.h"

namespace {

using quarl::u32;
using quarl::u8;

// Order matters: entry i is paired with column i of the expected values in AspectConstants.
constexpr u32 kFloatAddresses[6] = {0x0C106950, 0x0C106B5C, 0x0C1111F4, 0x0C1111F8, 0x0C1111FC, 0x0C111200};

// Reads the RAM array directly. The mask keeps a 24-bit offset, so 0x0C106950 and 0x8C106950 name
// the same bytes.
u32 ram32(quarl::System& s, u32 address) {
    u32 v;
    std::memcpy(&v, s.memory.main_ram.get() + (address & 0xFFFFFF), 4);
    return v;
}
// Bypasses the memory interface, so seeding never adds to write_count, even when tracing is
// already on.
void set_ram32(quarl::System& s, u32 address, u32 v) {
    std::memcpy(s.memory.main_ram.get() + (address & 0xFFFFFF), &v, 4);
}
float ramf(quarl::System& s, u32 address) { return std::bit_cast<float>(ram32(s, address)); }

struct TitleHooks : ::testing::Test {
    quarl::System sys;
    torvane::Settings settings;
    void SetUp() override {
        sys.memory.update_fast_path();
        set_ram32(sys, torvane::kBuildCheckAddress, torvane::kBuildCheckValue);
        // This global outlives the fixture object, so a value left by an earlier test would
        // otherwise leak into the next one.
        torvane::title_clip_repair = false;
    }
    void TearDown() override { std::fesetround(FE_TONEAREST); }  // the System sets the guest's mode
    // Call this before the hook whose stores are to be counted. The fast path is recomputed after
    // the flag changes, and fast_writes must then be off.
    void trace() {
        sys.memory.tracing = true;
        sys.memory.update_fast_path();
        ASSERT_FALSE(sys.memory.fast_writes);
    }
};

// With r = aspect / (4/3), the second constant is multiplied by r and the other five are divided
// by it. At 16:9, r is 4/3, so 960 becomes 720 and 0.9 becomes 1.2.
TEST_F(TitleHooks, AspectConstants) {
    struct Case {
        float aspect;
        float want[6];
    };
    const Case cases[] = {
        {4.0f / 3.0f, {960.0f, 0.9f, 1.5f, 1.2f, 0.8f, 2.0f}},
        {16.0f / 9.0f, {720.0f, 1.2f, 1.125f, 0.9f, 0.6f, 1.5f}},
        {1.0f, {960.0f, 0.9f, 1.5f, 1.2f, 0.8f, 2.0f}},  // below 4:3 counts as 4:3
    };
    for (const Case& c : cases) {
        torvane::title_aspect_hook(sys, c.aspect);
        const float r = (c.aspect < 4.0f / 3.0f ? 4.0f / 3.0f : c.aspect) / (4.0f / 3.0f);
        // Worked out in float with the same single multiply or divide, because the first check
        // below compares bits and not closeness.
        const float exact[6] = {960.0f / r, 0.9f * r, 1.5f / r, 1.2f / r, 0.8f / r, 2.0f / r};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(ram32(sys, kFloatAddresses[i]), std::bit_cast<u32>(exact[i])) << c.aspect << " " << i;
            EXPECT_FLOAT_EQ(ramf(sys, kFloatAddresses[i]), c.want[i]) << c.aspect << " " << i;
        }
    }
    // Here r is 1.75: 960 / 1.75 is 548.57 and 0.9 * 1.75 is 1.575.
    torvane::title_aspect_hook(sys, 7.0f / 3.0f);
    EXPECT_NEAR(ramf(sys, 0x0C106950), 548.57f, 0.01f);
    EXPECT_NEAR(ramf(sys, 0x0C106B5C), 1.575f, 0.0001f);
    // Unlimited, r would be 3.75 and the result 256. The expected 360 means r stops at 8/3, an
    // aspect of 32:9.
    torvane::title_aspect_hook(sys, 5.0f);
    EXPECT_NEAR(ramf(sys, 0x0C106950), 360.0f, 0.001f);
}

TEST_F(TitleHooks, WrongBuildDoesNothing) {
    set_ram32(sys, torvane::kBuildCheckAddress, 0x8C115FC1);
    // On a matching build this word drives title_clip_repair, so a hook that skipped the check
    // would show up in the flag.
    set_ram32(sys, 0x8C184F3C, 1);
    settings.values = {{"cheat_cars", "1"}, {"cheat_open_all", "1"}, {"cheat_menu", "1"}};
    trace();
    torvane::title_aspect_hook(sys, 16.0f / 9.0f);
    torvane::title_guest_frame_hook(sys, settings);
    EXPECT_EQ(sys.memory.write_count, 0u);
    EXPECT_FALSE(torvane::title_clip_repair);
    for (u32 a : kFloatAddresses) EXPECT_EQ(ram32(sys, a), 0u);
}

TEST_F(TitleHooks, TracedStoresGoThroughTheMemoryInterface) {
    trace();
    torvane::title_aspect_hook(sys, 16.0f / 9.0f);
    // Six float stores so far; the two cheats below add one word each, which makes eight.
    EXPECT_EQ(sys.memory.write_count, 6u);
    EXPECT_FLOAT_EQ(ramf(sys, 0x0C106950), 720.0f);
    settings.values = {{"cheat_cars", "yes"}, {"cheat_open_all", "on"}};
    torvane::title_guest_frame_hook(sys, settings);
    EXPECT_EQ(sys.memory.write_count, 8u);
    EXPECT_EQ(ram32(sys, 0x8C1A7DB8), 1u);
    EXPECT_EQ(ram32(sys, 0x8C1A7DB4), 1u);
}

// The word at 0x8C11000C gives the number of entry bytes to set. Counts 3 and 8 are honoured, 0
// and 9 write none, and a state word that is off by one also blocks them.
TEST_F(TitleHooks, CheatMenuEntries) {
    struct Case {
        u32 n, state;
        unsigned bytes;
    };
    for (const Case& c : {Case{0, 0x8C0F2618, 0}, Case{9, 0x8C0F2618, 0}, Case{3, 0x8C0F2618, 3},
                          Case{8, 0x8C0F2618, 8}, Case{3, 0x8C0F2619, 0}}) {
        for (bool traced : {false, true}) {
            // A fresh System per run keeps bytes set by one case from satisfying the next.
            quarl::System s;
            s.memory.tracing = traced;
            s.memory.update_fast_path();
            set_ram32(s, torvane::kBuildCheckAddress, torvane::kBuildCheckValue);
            set_ram32(s, 0x8C11000C, c.n);
            set_ram32(s, 0x8C536618, c.state);
            torvane::Settings menu;
            menu.values = {{"cheat_menu", "true"}};
            torvane::title_guest_frame_hook(s, menu);
            // This word is set even in the cases where no entry byte is written.
            EXPECT_EQ(ram32(s, 0x8C1A7F34), 1u);
            // Ten bytes are examined, two beyond the largest count of 8, to catch a loop that runs
            // too far.
            for (unsigned i = 0; i < 10; ++i)
                EXPECT_EQ(s.memory.main_ram[(0x8C184EAC + i) & 0xFFFFFF], i < c.bytes ? 1 : 0) << c.n << " " << i;
            if (traced) {
                // One store for the word above plus one per entry byte, so a count of 3 gives 4.
                EXPECT_EQ(s.memory.write_count, 1u + c.bytes);
            }
        }
    }
}

TEST_F(TitleHooks, ClipRepairFlagFollowsTheGuest) {
    set_ram32(sys, 0x8C184F3C, 5);
    torvane::title_guest_frame_hook(sys, settings);
    EXPECT_TRUE(torvane::title_clip_repair);
    set_ram32(sys, torvane::kBuildCheckAddress, 0);  // a failing check keeps the flag
    set_ram32(sys, 0x8C184F3C, 0);
    torvane::title_guest_frame_hook(sys, settings);
    EXPECT_TRUE(torvane::title_clip_repair);
    set_ram32(sys, torvane::kBuildCheckAddress, torvane::kBuildCheckValue);
    // The guest word is still 0 from the step above, so restoring the build check is enough to
    // drop the flag.
    torvane::title_guest_frame_hook(sys, settings);
    EXPECT_FALSE(torvane::title_clip_repair);
}

// Background plane last in the vertices and first in the opaque list, then
// the given window primitives.
quarl::render::DisplayList repair_list(bool deep_window) {
    quarl::render::DisplayList list;
    for (int i = 0; i < 3; ++i) list.vertices.push_back({10, 10, 1.0f});  // a flat overlay's
    // Vertices 3 to 5 differ in depth, which is what sets the second window apart from the flat
    // overlay.
    for (int i = 0; i < 3; ++i) list.vertices.push_back({10, 10, i == 0 ? 0.5f : 0.7f});
    for (int i = 0; i < 4; ++i) list.vertices.push_back({0, 0, 0.0001f});
    quarl::render::Primitive bg;
    bg.first_vertex = 6;
    bg.vertex_count = 4;
    bg.isp = 7u << 29;
    list.lists[0].push_back(bg);
    quarl::render::Primitive w;
    w.clip_mode = 3;
    w.clip_x0 = 400;
    w.clip_x1 = 592;
    w.clip_y0 = 32;
    w.clip_y1 = 96;
    w.vertex_count = 3;
    list.lists[0].push_back(w);  // flat: does not qualify
    // Reuses w, so clip mode, height and vertex count carry over. The width stays 192 as well: 202
    // - 10 equals 592 - 400.
    w.first_vertex = 3;
    w.clip_x0 = 10;
    w.clip_x1 = 202;
    if (deep_window) list.lists[0].push_back(w);
    return list;
}

TEST_F(TitleHooks, FrameHookOpensTheBackground) {
    torvane::title_clip_repair = true;
    auto list = repair_list(true);
    torvane::title_frame_hook(list);
    const auto& bg = list.lists[0][0];
    // The background takes over the clip rectangle of the window that qualifies, not that of the
    // flat one before it.
    EXPECT_EQ(bg.clip_mode, 3u);
    EXPECT_EQ(bg.clip_x0, 10);
    EXPECT_EQ(bg.clip_x1, 202);
    EXPECT_EQ(bg.clip_y0, 32);
    EXPECT_EQ(bg.clip_y1, 96);
    EXPECT_EQ(list.preserve_target, 1);

    struct Case {
        const char* name;
        void (*spoil)(quarl::render::DisplayList&);
    };
    // Each entry breaks one condition of a list that would otherwise be edited. For example,
    // first_vertex 8 plus 3 vertices ends at 11, past the 10 that exist.
    const Case untouched[] = {
        {"flag clear", [](quarl::render::DisplayList&) { torvane::title_clip_repair = false; }},
        {"no qualifying window", [](quarl::render::DisplayList& l) { l.lists[0].pop_back(); }},
        {"background not last", [](quarl::render::DisplayList& l) { l.vertices.push_back({}); }},
        {"depth mode not always", [](quarl::render::DisplayList& l) { l.lists[0][0].isp = 6u << 29; }},
        {"window 193 wide", [](quarl::render::DisplayList& l) { l.lists[0][2].clip_x1 = 203; }},
        {"window past the vertices", [](quarl::render::DisplayList& l) { l.lists[0][2].first_vertex = 8; }},
    };
    for (const Case& c : untouched) {
        // Set again on each pass because the first case clears the global.
        torvane::title_clip_repair = true;
        auto l = repair_list(true);
        c.spoil(l);
        const auto before = l.lists;
        torvane::title_frame_hook(l);
        EXPECT_EQ(l.lists, before) << c.name;
        EXPECT_EQ(l.preserve_target, 0) << c.name;
    }
}

TEST_F(TitleHooks, RewindProbe) {
    testing::internal::CaptureStdout();
    torvane::install_rewind_probe(sys, settings);
    const std::string banner = testing::internal::GetCapturedStdout();
    // Without the probe, installation must print nothing and leave the sync hook empty; the rest
    // of the test does not apply.
    if (!torvane::env::rewind_resume_probe()) {
        EXPECT_EQ(banner, "");
        EXPECT_FALSE(sys.sync_hook);
        return;
    }
    EXPECT_EQ(banner, "rewind probe: resume-only test, not gameplay rewind\n");
    ASSERT_TRUE(sys.sync_hook);
    sys.cpu.pc = 0x8C0100A0;
    // The hook asks for a resume by throwing CheckpointReturn, so a normal return means that no
    // resume was due.
    auto resumes = [&] {
        try {
            sys.sync_hook(sys);
        } catch (const quarl::sh4::CheckpointReturn& r) {
            EXPECT_EQ(r.pc, 0x8C0100A0u);
            return true;
        }
        return false;
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(resumes());  // frame 0
    sys.spg.frames = 1;
    EXPECT_TRUE(resumes());
    EXPECT_FALSE(resumes());  // the same frame resumes once
    sys.spg.frames = 2;
    EXPECT_TRUE(resumes());
    sys.spg.frames = 1000;
    sys.nesting = 0;
    EXPECT_TRUE(resumes());
    // Frame 2 resumed as well but has no line here: a resume is not always logged.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "rewind probe: frame 1, resume pc 8c0100a0, nesting 0\n"
              "rewind probe: frame 1000, resume pc 8c0100a0, nesting 0\n");
    EXPECT_EQ(sys.cpu.pc, 0x8C0100A0u);
}

}  // namespace
