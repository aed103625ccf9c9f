/*
 * Serves the clock's 32-bit count as two 16-bit registers, where writes to either half are ignored
 * while the latch is shut.
 */
#include "runtime/aica/rtc.h"

namespace quarl::aica {

u32 Rtc::read(u32 addr, u32) {
    switch (addr & 0xFF) {
    case 0x00: return seconds >> 16;
    case 0x04: return seconds & 0xFFFF;
    case 0x08: return write_enable;
    default: return 0;
    }
}

void Rtc::write(u32 addr, u32 value, u32) {
    switch (addr & 0xFF) {
    case 0x00:
        if (write_enable == 1) {
            seconds = (seconds & 0xFFFF) | ((value & 0xFFFF) << 16);
            write_enable = 0;  // the high half closes the latch
        }
        break;
    case 0x04:
        // Has to come before the high half, since that write shuts the latch and a later low half
        // is dropped.
        if (write_enable == 1) seconds = (seconds & 0xFFFF0000u) | (value & 0xFFFF);
        break;
    case 0x08: write_enable = value & 1; break;
    default: break;
    }
}

}  // namespace quarl::aica
