// The console's real-time clock: seconds since 1950-01-01 00:00, read and set
// as two 16-bit halves behind a write-enable latch. It does not tick by
// itself; its owner adds one second per 200,000,000 guest cycles.
#pragma once

#include "runtime/mem/mmio.h"
#include "runtime/types.h"

namespace quarl::aica {

class Rtc : public mem::MmioHandler {
public:
    // Only the low byte of the address selects the register; size is ignored.
    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    u32 seconds = 0;
    u32 write_enable = 0;
};

}  // namespace quarl::aica
