// The video sync generator of the PowerVR2 block.
//
// It counts video lines on the machine clock, raises the vertical-blank-in,
// vertical-blank-out and horizontal-blank interrupts, keeps the interlace
// field and a frame counter, and answers the SPG registers and SPG_STATUS.
// The vertical-blank-out line is the beat of the front end: vblank_hook runs
// there, inside the "spg-line" callback. The System owns one and maps it at
// 0x005F80C8-0x005F80E3 and 0x005F810C-0x005F810F (physical); the PowerVR2
// core forwards the same offsets to it and tells it the pixel clock.
// Game thread only.
#pragma once

#include <array>
#include <functional>

#include "runtime/holly/intc.h"
#include "runtime/mem/mmio.h"
#include "runtime/sched/scheduler.h"
#include "runtime/types.h"

namespace quarl::pvr {

class Spg : public mem::MmioHandler {
public:
    static constexpr u32 kRegBase = 0x005F80C8;     // SPG_HBLANK_INT, first of seven words
    static constexpr u32 kRegEnd = 0x005F80E4;      // exclusive
    static constexpr u32 kStatusAddr = 0x005F810C;  // SPG_STATUS
    static constexpr u32 kStatusEnd = 0x005F8110;   // exclusive

    // Index of each timing register in regs, in address order.
    enum Reg : unsigned {
        kHblankInt = 0,  // SPG_HBLANK_INT
        kVblankInt = 1,  // SPG_VBLANK_INT
        kControl = 2,    // SPG_CONTROL
        kHblank = 3,     // SPG_HBLANK
        kLoad = 4,       // SPG_LOAD
        kVblank = 5,     // SPG_VBLANK
        kWidth = 6,      // SPG_WIDTH
        kRegCount = 7,
    };
    static constexpr std::array<u32, kRegCount> kDefaults = {0x031D0000, 0x00150104, 0x00000000, 0x007E0345,
                                                             0x01060359, 0x00150104, 0x07F1933F};

    // Holly interrupt bits raised here.
    static constexpr unsigned kIrqVblankIn = 3;
    static constexpr unsigned kIrqVblankOut = 4;
    static constexpr unsigned kIrqHblank = 5;

    struct CheckpointData {
        std::array<u32, kRegCount> regs{};
        u8 pixel_clock_27mhz = 0;
        u64 line_period = 0;
        u32 line = 0;
        u8 in_vblank = 0;
        u8 field = 0;
        u64 frame_count = 0;

        bool operator==(const CheckpointData&) const = default;
    };

    // Registers "spg-line" and arms it one line period ahead.
    Spg(sched::Scheduler& scheduler, holly::Intc& intc);
    Spg(const Spg&) = delete;
    Spg& operator=(const Spg&) = delete;
    ~Spg() override = default;

    // The seven registers read as stored, SPG_STATUS as the live status;
    // any other address reads 0.
    u32 read(u32 addr, u32 size) override;
    // Stores one of the seven aligned registers; anything else (SPG_STATUS
    // included) is ignored. SPG_CONTROL and SPG_LOAD restart the line.
    void write(u32 addr, u32 value, u32 size) override;

    // The core calls this when FB_R_CTRL bit 23 changes; restarts the line.
    void set_pixel_clock(bool mhz27);

    // Power-on registers and counters; the pixel-clock flag is kept.
    void reset();

    u64 frame_count() const { return frames; }

    CheckpointData checkpoint() const;
    // std::invalid_argument "video timing checkpoint mismatch" when the stored
    // period does not follow from the stored registers and clock, or the
    // stored line is 1024 or more. Changes nothing.
    void validate_checkpoint(const CheckpointData& cp) const;
    // Installs a validated record; the line event's deadline comes back with
    // the scheduler's own record.
    void restore(const CheckpointData& cp);

    // Cycles per line for the given SPG_LOAD, SPG_CONTROL and clock.
    static u64 period_for(u32 load, u32 control, bool mhz27);

    std::function<void()> vblank_hook;
    std::array<u32, kRegCount> regs = kDefaults;
    sched::Scheduler& scheduler;
    holly::Intc& intc;
    int event_id = -1;
    u8 pixel_clock_27mhz = 0;
    u64 line_period = 0;
    u32 line = 0;
    u8 in_vblank = 0;
    u8 field = 0;
    u64 frames = 0;  // frame_count(): wraps of the line counter to 0

private:
    void on_line();
    void restart_line();
};

}  // namespace quarl::pvr
