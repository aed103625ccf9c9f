// The console's real-time clock: seconds since 1950-01-01 00:00, read and set
// as two 16-bit halves behind a write-enable latch. It does not tick by
// itself; its owner adds one second per 200,000,000 guest cycles.
#pragma once

#include "runtime/clock.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/types.h"

namespace quarl::aica {

class Rtc : public mem::MmioHandler {
public:
    static constexpr u32 kBase = 0x00710000;
    static constexpr u32 kEnd = 0x00710100;  // exclusive
    // Seconds from 1950-01-01 to 1970-01-01 (7,305 days).
    static constexpr u32 kEpochOffset = 631152000;
    // Guest cycles per clock second, the period of the owner's tick event.
    static constexpr u64 kTickCycles = kCpuHz;

    // Starts the clock at a host time in seconds since 1970 and closes the latch.
    void seed(u64 unix_seconds) {
        seconds = static_cast<u32>(unix_seconds + kEpochOffset);
        write_enable = 0;
    }
    // One clock second; the body of the owner's "rtc" event.
    void tick() { seconds += 1; }

    // Only the low byte of the address selects the register; size is ignored.
    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    struct CheckpointData {
        u32 seconds = 0;
        u32 write_enable = 0;

        bool operator==(const CheckpointData&) const = default;
    };
    template <class Self, class Record, class Io>
    static void state(Self& rtc, Record& r, Io& io) {
        io("seconds", rtc.seconds, r.seconds);
        io("write enable", rtc.write_enable, r.write_enable);
        // Only the latch bit comes back.
        if constexpr (Io::loads) rtc.write_enable &= 1u;
    }

    u32 seconds = 0;
    u32 write_enable = 0;
};

}  // namespace quarl::aica
