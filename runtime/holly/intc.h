// The Holly system ASIC's interrupt controller.
//
// Devices raise and clear its interrupts by bit number; the guest reads the
// status registers and acknowledges by writing 1s. Three mask banks turn the
// status into the level-6, level-4 and level-2 request lines, which drive
// sources 0, 1 and 2 of the SH-4 controller. Mapped at the physical range
// 0x005F6900-0x005F693F.
#pragma once

#include <array>
#include <string>

#include "runtime/mem/mmio.h"
#include "runtime/sh4/intc.h"
#include "runtime/types.h"

namespace quarl::holly {

class Intc : public mem::MmioHandler {
public:
    static constexpr u32 kBase = 0x005F6900;
    static constexpr u32 kIstnrm = 0x005F6900;
    static constexpr u32 kIstext = 0x005F6904;
    static constexpr u32 kIsterr = 0x005F6908;
    static constexpr u32 kIml2nrm = 0x005F6910;
    static constexpr u32 kIml2ext = 0x005F6914;
    static constexpr u32 kIml2err = 0x005F6918;
    static constexpr u32 kIml4nrm = 0x005F6920;
    static constexpr u32 kIml4ext = 0x005F6924;
    static constexpr u32 kIml4err = 0x005F6928;
    static constexpr u32 kIml6nrm = 0x005F6930;
    static constexpr u32 kIml6ext = 0x005F6934;
    static constexpr u32 kIml6err = 0x005F6938;

    // Bit numbers: 0-31 normal bank, 32-63 external bank, 64 and above the
    // error bank (modulo 32).
    static constexpr unsigned kExternalBase = 32;
    static constexpr unsigned kErrorBase = 64;

    // The twelve registers in field order, as a core checkpoint keeps them.
    using Registers = std::array<u32, 12>;

    explicit Intc(sh4::Intc& out) : sh4_intc(&out) {}

    void raise(unsigned bit);
    void clear(unsigned bit);
    // The status bit as stored (no ISTNRM summary bits).
    bool pending(unsigned bit) const;

    // Size is ignored: the whole register is returned or written.
    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    // Drives SH-4 sources 0, 1, 2 from the level-6, level-4, level-2 banks.
    void update_lines();
    // Every register 0, and so the three lines low.
    void reset();

    // The end-of-run report's "holly: ..." line: the status words as the
    // guest reads them, the normal and external masks, and whether the GD-ROM
    // DMA interrupt (status bit gdrom_bit) is pending.
    std::string report(unsigned gdrom_bit) const;

    Registers checkpoint() const;
    // Puts the registers back as stored; the lines are not recomputed (the
    // SH-4 controller's pending mask is restored with it).
    void restore(const Registers& regs);

    u32 ISTNRM = 0;
    u32 ISTEXT = 0;
    u32 ISTERR = 0;
    u32 IML2NRM = 0;
    u32 IML2EXT = 0;
    u32 IML2ERR = 0;
    u32 IML4NRM = 0;
    u32 IML4EXT = 0;
    u32 IML4ERR = 0;
    u32 IML6NRM = 0;
    u32 IML6EXT = 0;
    u32 IML6ERR = 0;
    sh4::Intc* sh4_intc;  // not owned: the controller the lines drive

private:
    // ISTNRM as read, bits 30 and 31 summarising the external and error banks.
    u32 istnrm_read() const;
    u32* status_word(unsigned bit);
    u32* mask_register(u32 addr);
};

}  // namespace quarl::holly
