#include "runtime/machine/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarl {
namespace {

mem::MmioHandler* handler_at(Machine& m, u32 addr) {
    const mem::VlMemory::Route route = m.system().memory.translate(addr, 4, true);
    return route.kind == mem::VlMemory::Route::device ? route.handler : nullptr;
}

TEST(Machine, MapsEveryDeviceOverItsWholeBlockAndNoFurther) {
    Machine m(nullptr);
    m.map_devices(true);
    m.map_sound();
    m.map_clock(0);
    mem::MmioHandler* const null_region = handler_at(m, 0xF0000000);
    ASSERT_NE(null_region, nullptr);
    struct Case {
        const char* what;
        u32 first, last;  // the first and the last word of the block
        mem::MmioHandler* handler;
    };
    const Case cases[] = {
        {"video core registers", 0xA05F8000, 0xA05F9FFC, &m.video()},
        {"tile accelerator input", 0x10000000, 0x11FFFFFC, &m.video()},
        {"SH-4 DMA", 0xFFA00000, 0xFFA00040, &m.dmac()},
        {"system block", 0xA05F6800, 0xA05F68FC, &m.sys_block()},
        {"page at 0x005F6940", 0xA05F6940, 0xA05F695C, &m.page(0x005F6940)},
        {"G1 page", 0xA05F7400, 0xA05F74FC, &m.page(0x005F7400)},
        {"G2 DMA", 0xA05F7800, 0xA05F78FC, &m.g2dma()},
        {"page at 0x005F7C00", 0xA05F7C00, 0xA05F7CFC, &m.page(0x005F7C00)},
        {"cache and TLB arrays", 0xF0000000, 0xF7FFFFFC, null_region},
        {"bus state controller", 0xFF800000, 0xFF80004C, &m.page(0xFF800000)},
        {"user break controller", 0xFF200000, 0xFF200020, &m.page(0xFF200000)},
        {"clock pulse generator", 0xFFC00000, 0xFFC0000C, &m.page(0xFFC00000)},
        {"on-chip clock", 0xFFC80000, 0xFFC8003C, &m.page(0xFFC80000)},
        {"serial port", 0xFFE80000, 0xFFE80024, &m.serial()},
        {"Maple bus", 0xA05F6C00, 0xA05F6CFC, &m.maple()},
        {"sound chip", 0xA0700000, 0xA0707FFC, &m.aica()},
        {"real-time clock", 0xA0710000, 0xA07100FC, &m.rtc()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler_at(m, c.first), c.handler) << c.what;
        EXPECT_EQ(handler_at(m, c.last), c.handler) << c.what;
        EXPECT_NE(handler_at(m, c.first - 4), c.handler) << c.what;
        EXPECT_NE(handler_at(m, c.last + 4), c.handler) << c.what;
    }
    EXPECT_THROW(m.page(0x005F6800), std::out_of_range);
}

// The G1 page can be left unmapped, but a checkpoint keeps it all the same,
// in the fixed page order.
TEST(Machine, UnmappedG1PageStaysInTheCheckpoint) {
    Machine m(nullptr);
    m.map_devices(false);
    m.map_sound();
    m.map_clock(0);
    EXPECT_EQ(handler_at(m, 0xA05F7400), nullptr);
    std::vector<u32> bases;
    for (const mem::RegisterFile* page : m.checkpoint_pages().pages()) bases.push_back(page->base);
    EXPECT_EQ(bases,
              (std::vector<u32>{0x005F7400, 0x005F7C00, 0x005F6940, 0xFF800000, 0xFF200000, 0xFFC00000, 0xFFC80000}));
}

// Every part's state function lists every field of its record: a field added
// to a record and left out of the list would read back as it was before a
// restore, and every compressed checkpoint would carry it as captured.
TEST(Machine, EveryCheckpointPartListsItsWholeRecord) {
    Machine m(nullptr);
    m.map_devices(true);
    m.map_sound();
    m.map_clock(0);
    const std::vector<std::unique_ptr<mem::CheckpointPart>> parts = m.checkpoint_parts();
    EXPECT_FALSE(parts.empty());
    for (const auto& part : parts) {
        std::string holes;
        for (const std::string& hole : part->unlisted()) holes += " " + hole;
        EXPECT_EQ(holes, "") << part->name() << "'s state function leaves fields out";
    }
}

}  // namespace
}  // namespace quarl
