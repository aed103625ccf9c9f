/*
 * Latches interrupt bits in three status words and turns them into three request lines through a
 * set of masks for each level. Devices enter by raise() and clear(), the guest by write(), and
 * each of these ends in update_lines() once a register may have changed. The SH-4 controller
 * therefore sees the levels that the current words imply.
 */
#include "runtime/holly/intc.h"

#include <cstdio>

namespace quarl::holly {

u32* Intc::status_word(unsigned bit) {
    if (bit < kExternalBase) return &ISTNRM;
    if (bit < kErrorBase) return &ISTEXT;
    return &ISTERR;
}

// Null means the address is not a mask; read() then answers 0 and write() changes nothing.
u32* Intc::mask_register(u32 addr) {
    switch (addr) {
    case kIml2nrm: return &IML2NRM;
    case kIml2ext: return &IML2EXT;
    case kIml2err: return &IML2ERR;
    case kIml4nrm: return &IML4NRM;
    case kIml4ext: return &IML4EXT;
    case kIml4err: return &IML4ERR;
    case kIml6nrm: return &IML6NRM;
    case kIml6ext: return &IML6EXT;
    case kIml6err: return &IML6ERR;
    default: return nullptr;
    }
}

// The bank comes from the number and the position from its low five bits: 79 sets bit 15 of
// ISTERR. The bit stays set until it is cleared, so raising it again adds nothing.
void Intc::raise(unsigned bit) {
    *status_word(bit) |= 1u << (bit % 32);
    update_lines();
}

void Intc::clear(unsigned bit) {
    *status_word(bit) &= ~(1u << (bit % 32));
    update_lines();
}

u32 Intc::istnrm_read() const {
    // Bits 30 and 31 are worked out at each read, replacing whatever is stored there. ISTNRM 8
    // with any external bit set reads 0x40000008.
    return (ISTNRM & 0x3FFFFFFFu) | (ISTEXT != 0 ? 0x40000000u : 0) | (ISTERR != 0 ? 0x80000000u : 0);
}

bool Intc::pending(unsigned bit) const {
    const u32 word = bit < kExternalBase ? ISTNRM : bit < kErrorBase ? ISTEXT : ISTERR;
    return (word >> (bit % 32)) & 1u;
}

u32 Intc::read(u32 addr, u32) {
    switch (addr) {
    case kIstnrm: return istnrm_read();
    case kIstext: return ISTEXT;
    case kIsterr: return ISTERR;
    default: {
        const u32* mask = mask_register(addr);
        return mask ? *mask : 0;
    }
    }
}

void Intc::write(u32 addr, u32 value, u32) {
    switch (addr) {
    case kIstnrm: ISTNRM &= ~value; break;  // write 1 to clear
    case kIstext: break;                    // cleared only by its device
    case kIsterr: ISTERR &= ~value; break;
    default: {
        u32* mask = mask_register(addr);
        if (!mask) return;  // not a register: lines untouched
        *mask = value;
        break;
    }
    }
    update_lines();
}

// The lines are levels, not pulses: acknowledging one of two unmasked interrupts leaves the line
// high for the other.
void Intc::update_lines() {
    sh4_intc->set_pending(sh4::Intc::kHollyLevel6, ((ISTNRM & IML6NRM) | (ISTEXT & IML6EXT) | (ISTERR & IML6ERR)) != 0);
    sh4_intc->set_pending(sh4::Intc::kHollyLevel4, ((ISTNRM & IML4NRM) | (ISTEXT & IML4EXT) | (ISTERR & IML4ERR)) != 0);
    sh4_intc->set_pending(sh4::Intc::kHollyLevel2, ((ISTNRM & IML2NRM) | (ISTEXT & IML2EXT) | (ISTERR & IML2ERR)) != 0);
}

void Intc::reset() {
    restore(Registers{});
    update_lines();
}

Intc::Registers Intc::checkpoint() const {
    // The order must match the indexes in restore().
    return {ISTNRM, ISTEXT, ISTERR, IML2NRM, IML2EXT, IML2ERR, IML4NRM, IML4EXT, IML4ERR, IML6NRM, IML6EXT, IML6ERR};
}

void Intc::restore(const Registers& r) {
    ISTNRM = r[0];
    ISTEXT = r[1];
    ISTERR = r[2];
    IML2NRM = r[3];
    IML2EXT = r[4];
    IML2ERR = r[5];
    IML4NRM = r[6];
    IML4EXT = r[7];
    IML4ERR = r[8];
    IML6NRM = r[9];
    IML6EXT = r[10];
    IML6ERR = r[11];
}

std::string Intc::report(unsigned gdrom_bit) const {
    char line[200];
    std::snprintf(line, sizeof line,
                  "holly: ISTNRM %08x ISTEXT %08x IML2NRM %08x IML4NRM %08x IML6NRM %08x IML2EXT %08x IML4EXT %08x "
                  "IML6EXT %08x; GD-ROM DMA irq %s\n",
                  istnrm_read(), ISTEXT, IML2NRM, IML4NRM, IML6NRM, IML2EXT, IML4EXT, IML6EXT,
                  pending(gdrom_bit) ? "raised" : "clear");
    return line;
}

}  // namespace quarl::holly
