// Stands in for the SH-4's serial port with FIFO (0xFFE80000-0xFFE80028):
// transmitted bytes are kept as text for the end of the run.
#pragma once

#include <string>

#include "runtime/mem/mmio.h"

namespace quarl::sh4 {

class SerialCapture : public mem::MmioHandler {
public:
    static constexpr u32 kBase = 0xFFE80000;
    static constexpr u32 kEnd = 0xFFE80028;

    // SCFSR2 always reports transmit end and an empty transmit FIFO.
    u32 read(u32 addr, u32) override { return (addr & 0xFF) == 0x10 ? 0x60 : 0; }
    // Only SCFTDR2 (the transmit FIFO) keeps anything: the low byte.
    void write(u32 addr, u32 value, u32) override {
        if ((addr & 0xFF) == 0x0C) text.push_back(static_cast<char>(value & 0xFF));
    }

    std::string text;
};

}  // namespace quarl::sh4
