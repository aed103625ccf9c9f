/*
 * Emulates the Maple bus as a DMA engine with registers. A start, from a write to SB_MDST or from
 * vblank_trigger, makes run_transfer walk the descriptor list in guest memory, pass each frame to
 * its device and keep the answers in `pending`. It then schedules the "maple-dma" event after a
 * delay worked out from the bits exchanged. When that fires, complete() writes the answers to
 * guest memory, raises the interrupt and clears SB_MDST. The checkpoint functions save and restore
 * this state, and refuse when the attached devices or a memory card changed since capture.
 */
#include "runtime/maple/bus.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "runtime/clock.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "runtime/maple/vibration_pack.h"
#include "runtime/sh4/mem_access.h"

namespace quarl::maple {

namespace {

// Drops the top three address bits and aligns down to 32 bytes: 0x8C001234 becomes 0x0C001220.
constexpr u32 kAddressMask = 0x1FFFFFE0;
constexpr u32 kLastDescriptor = 0x80000000;
constexpr u64 kSendBitsPerSecond = 2'000'000;
constexpr u64 kReceiveBitsPerSecond = 740'000;

u32 swap32(u32 v) { return __builtin_bswap32(v); }

}  // namespace

Bus::Bus(sched::Scheduler& scheduler, holly::Intc& intc, mem::VlMemory& memory)
    : identity(std::make_shared<const int>(0)), scheduler(scheduler), intc(intc), memory(memory) {
    // The callback holds `this`, so the bus must stay at one address for as long as the scheduler
    // can fire the event.
    dma_event = scheduler.add_event("maple-dma", [this](u64, u64) { complete(); });
}

// Descriptor and answer words take the same path as the guest's own loads
// and stores, so the write hash sees answers exactly as it sees stores.
u32 Bus::guest_read32(u32 addr) { return sh4::read32(memory, addr); }

void Bus::guest_write32(u32 addr, u32 value) { sh4::write32(memory, addr, value); }

u32 Bus::read(u32 addr, u32) {
    switch (addr) {
    case kMdstar: return SB_MDSTAR;
    case kMdtsel: return SB_MDTSEL;
    case kMden: return SB_MDEN;
    case kMdst: return SB_MDST;
    case kMsys: return SB_MSYS;
    case kVblankClear: return vblank_clear_word;
    case kMdapro: return SB_MDAPRO;
    case kMmsel: return SB_MMSEL;
    default: return 0;
    }
}

void Bus::write(u32 addr, u32 value, u32) {
    switch (addr) {
    case kMdstar: SB_MDSTAR = value & kAddressMask; break;
    case kMdtsel: SB_MDTSEL = value & 1; break;
    case kMden:
        SB_MDEN = value & 1;
        // A completion event already queued is not cancelled; if the bus is still disabled when it
        // fires, complete() drops the answers and raises no interrupt.
        if (SB_MDEN == 0) SB_MDST = 0;
        break;
    case kMdst:
        // A start needs the bus enabled and idle. Writing 1 again during a transfer is ignored,
        // which protects the answers waiting in `pending`.
        if ((value & 1) && (SB_MDEN & 1) && SB_MDST == 0) {
            SB_MDST = 1;
            run_transfer();
        }
        break;
    case kMsys: SB_MSYS = value; break;
    case kVblankClear:
        if (value & 1) vblank_latch = 0;
        break;
    case kMdapro:
        // The upper half must carry the code or the write is ignored. The mask clears bit 7 of
        // both low bytes, so 0xFFFF is stored as 0x7F7F.
        if ((value >> 16) == kMdaproCode) SB_MDAPRO = value & 0x7F7F;
        break;
    case kMmsel: SB_MMSEL = value & 1; break;
    default: break;
    }
}

void Bus::attach(unsigned port, std::unique_ptr<Device> device) {
    // Counted even when a null device empties the port, so checkpoints taken before the change are
    // refused by check_restore. A port number wraps: 5 means port 1.
    ++topology_generation;
    devices[port & 3] = std::move(device);
}

void Bus::attach_unit(unsigned port, unsigned unit, std::unique_ptr<Device> device) {
    if (unit >= kUnits) return;  // the device goes out of scope here
    ++topology_generation;
    units[port & 3][unit] = std::move(device);
}

// Index 0 is the port's main device and higher indexes are its units shifted by one, so index 2 is
// units[port][1]. Out-of-range arguments give null, the same as an empty slot.
Device* Bus::slot(unsigned port, unsigned index) const {
    if (port >= kPorts || index >= kSlots) return nullptr;
    return index == 0 ? devices[port].get() : units[port][index - 1].get();
}

// Descriptors are read and devices answer at once, at the start; just the delivery waits for the
// event. Guest changes to the list after the start therefore have no effect on this transfer.
void Bus::run_transfer() {
    ++transfers;
    pending.clear();
    u64 sent = 0;
    u64 received = 0;
    // Swapping covers headers, payloads and device answers, but not the control word or the
    // receive address. One lambda serves both directions because a byte swap undoes itself.
    const bool swap = SB_MMSEL == 0;
    auto in = [&](u32 v) { return swap ? swap32(v) : v; };

    std::vector<u32> payload;
    std::vector<u8> data;
    u32 addr = SB_MDSTAR & kAddressMask;
    // The bound ends the walk when a list has no descriptor marked as last.
    for (std::size_t count = 0; count < kMaxDescriptors; ++count) {
        const u32 control = guest_read32(addr);
        if ((control >> 8) & 7) {
            // A pattern descriptor carries no frame.
            sent += 8;
            // Such a descriptor is a single word, so the next one starts 4 bytes on; its
            // last-descriptor bit still counts.
            addr += 4;
            if (control & kLastDescriptor) break;
            continue;
        }
        const u32 n = control & 0xFF;
        const unsigned port = (control >> 16) & 3;
        const u32 receive = guest_read32(addr + 4) & kAddressMask;
        const u32 header = in(guest_read32(addr + 8));
        payload.resize(n);
        for (u32 i = 0; i < n; ++i) payload[i] = in(guest_read32(addr + 12 + 4 * i));
        // Three fixed words (control, receive address, header) plus the payload: with n = 2 the
        // next descriptor is 20 bytes further.
        addr += 4 * (3 + n);

        ++frames;
        sent += 56 + 32 * u64{n};
        // From the low byte up, the header holds command, recipient and sender: 0x01002001 is
        // command 0x01 to recipient 0x20 from sender 0x00. The top byte is not used here, as the
        // payload length comes from the control word.
        const u8 command = static_cast<u8>(header);
        const u8 recipient = static_cast<u8>(header >> 8);
        const u8 sender = static_cast<u8>(header >> 16);
        ++frames_by_recipient[recipient];
        ++frames_by_command[command];

        Device* device = nullptr;
        u8 answering = recipient;
        if (recipient & 0x20) {
            device = devices[port].get();
            // The answer's address also shows which units are plugged in: recipient 0x20 with
            // units 0 and 1 present answers as 0x23.
            for (unsigned i = 0; i < kUnits; ++i)
                if (units[port][i]) answering |= static_cast<u8>(1u << i);
        } else {
            // The lowest set bit picks the unit, so 0x02 selects units[port][1]. The search stops
            // there even if that unit is absent, and the frame then counts as sent to an empty
            // port.
            for (unsigned i = 0; i < kUnits; ++i) {
                if (recipient & (1u << i)) {
                    device = units[port][i].get();
                    break;
                }
            }
        }

        if (device == nullptr) {
            ++empty_port_frames;
            // Stored without the swap, and adds nothing to the receive time.
            pending.push_back({receive, {kNoDevice}});
        } else {
            data.clear();
            const u8 code = device->handle(header, payload.data(), n, data);
            // Whole words only: 10 bytes of answer data give w = 2 and the last two bytes are left
            // out.
            const u32 w = static_cast<u32>(data.size() / 4);
            Response r{receive, {}};
            r.words.reserve(w + 1);
            // The original sender becomes the addressee. Code 5 from address 0x21 to sender 0 with
            // 28 data words gives 0x1C210005 before any swap.
            r.words.push_back(in(u32{code} | u32{sender} << 8 | u32{answering} << 16 | w << 24));
            for (u32 i = 0; i < w; ++i) {
                u32 word;
                std::memcpy(&word, data.data() + 4 * i, 4);  // answer data is little-endian, as is the host
                r.words.push_back(in(word));
            }
            pending.push_back(std::move(r));
            received += 32 * (u64{w} + 1) + 24;
        }
        if (control & kLastDescriptor) break;
    }

    // Bits become CPU cycles at each direction's own rate. A one-word frame sends 88 bits, or 44
    // microseconds; a 28-word answer is 952 bits, about 1.29 ms. Multiplying before dividing keeps
    // the fraction from being lost early.
    u64 delay = sent * kCpuHz / kSendBitsPerSecond + received * kCpuHz / kReceiveBitsPerSecond;
    if (delay == 0) delay = 1;
    scheduler.schedule(dma_event, delay);
}

void Bus::complete() {
    if (SB_MDEN & 1) {
        for (const Response& r : pending) {
            // A receive address of 0 discards that answer alone; the others are still written.
            if (r.receive_address == 0) continue;
            for (std::size_t i = 0; i < r.words.size(); ++i)
                guest_write32(r.receive_address + static_cast<u32>(4 * i), r.words[i]);
        }
        // Raised after the answers are stored, so a handler that runs on it finds them in memory.
        intc.raise(kDoneInterrupt);
    }
    pending.clear();
    SB_MDST = 0;
}

void Bus::vblank_trigger() {
    if ((SB_MDEN & 1) == 0) return;
    if (SB_MDTSEL == 1) {
        if (vblank_latch) return;
        SB_MDST = 1;
        run_transfer();
        // With bit 12 of SB_MSYS set, one vblank start blocks the next ones until the guest writes
        // 1 to kVblankClear, or a vblank arrives with the bus enabled and SB_MDTSEL at 0.
        if (SB_MSYS & (1u << 12)) vblank_latch = 1;
    } else {
        vblank_latch = 0;
    }
}

u64 Bus::card_generation() const {
    u64 sum = 0;
    // Empty slots need no test of their own, since dynamic_cast of a null pointer gives null.
    for (unsigned p = 0; p < kPorts; ++p)
        for (unsigned s = 0; s < kSlots; ++s)
            if (auto* card = dynamic_cast<MemoryCard*>(slot(p, s))) sum += card->write_generation;
    return sum;
}

void Bus::check_capture() const {
    if (scheduler.depth != 0) throw std::logic_error("Maple checkpoint inside device dispatch");
}

// Changes nothing, so a refusal leaves the bus as it was. The identity test compares the pointers,
// not the integers behind them, which ties a record to one Bus object.
void Bus::check_restore(const CheckpointData* record) const {
    if (scheduler.depth != 0) throw std::logic_error("Maple restore inside device dispatch");
    if (!record || record->identity != identity || record->topology_generation != topology_generation)
        throw std::invalid_argument("Maple checkpoint topology/device mismatch");
    for (unsigned p = 0; p < kPorts; ++p)
        for (unsigned s = 0; s < kSlots; ++s)
            if (auto* card = dynamic_cast<MemoryCard*>(slot(p, s)))
                if (card->write_generation != record->slots[p][s].card_generation)
                    throw std::invalid_argument("Maple checkpoint predates a memory-card change");
}

// Empty slots and controllers keep the default SlotState. An unknown device type throws, so a new
// one cannot be left out of checkpoints unnoticed; it needs a branch here and, if it has state to
// put back, one in load_slots.
void Bus::save_slots(CheckpointData& record) const {
    for (unsigned p = 0; p < kPorts; ++p) {
        for (unsigned s = 0; s < kSlots; ++s) {
            Device* d = slot(p, s);
            if (d == nullptr || dynamic_cast<Controller*>(d)) continue;
            SlotState& st = record.slots[p][s];
            if (auto* card = dynamic_cast<MemoryCard*>(d)) {
                st.card_generation = card->write_generation;
            } else if (auto* pack = dynamic_cast<VibrationPack*>(d)) {
                st.vibration_condition = pack->condition;
                st.vibration_auto_stop = pack->auto_stop_ms;
            } else {
                throw std::logic_error("Maple device has no rewind state adapter");
            }
        }
    }
}

// Vibration packs alone are written back: check_restore has already required each card's
// generation to match. It relies on that check for the topology too, as it does not compare slots
// with the record.
void Bus::load_slots(const CheckpointData& record) {
    for (unsigned p = 0; p < kPorts; ++p) {
        for (unsigned s = 0; s < kSlots; ++s) {
            if (auto* pack = dynamic_cast<VibrationPack*>(slot(p, s))) {
                pack->condition = record.slots[p][s].vibration_condition;
                pack->auto_stop_ms = record.slots[p][s].vibration_auto_stop;
            }
        }
    }
}

std::shared_ptr<const Bus::CheckpointData> Bus::checkpoint() const { return mem::StatePart<Bus>::save_state(*this); }

// A null record throws inside check_restore, before the dereference. The private copy lets the
// commit work without touching the shared record.
std::unique_ptr<Bus::CheckpointData> Bus::prepare_restore(const std::shared_ptr<const CheckpointData>& record) const {
    check_restore(record.get());
    return std::make_unique<CheckpointData>(*record);
}

// Takes ownership, so the caller's pointer is empty afterwards; a null one does nothing.
void Bus::commit_restore(std::unique_ptr<CheckpointData>&& staged) {
    if (!staged) return;
    std::unique_ptr<CheckpointData> cp = std::move(staged);
    mem::StatePart<Bus>::load_state(*this, *cp);
}

u64 Bus::checkpoint_size(const std::shared_ptr<const CheckpointData>& record) {
    return record ? checkpoint_size(*record) : 0;
}

u64 Bus::checkpoint_size(const CheckpointData& record) {
    u64 bytes = sizeof(CheckpointData) + record.pending.capacity() * sizeof(Response);
    for (const Response& r : record.pending) bytes += 4 * u64{r.words.size()};
    return bytes;
}

std::string Bus::report() const {
    std::string text;
    u64 pad_polls = 0;
    for (unsigned p = 0; p < kPorts; ++p) {
        for (unsigned s = 0; s < kSlots; ++s) {
            if (auto* card = dynamic_cast<const MemoryCard*>(slot(p, s))) text += card->report();
            if (auto* pad = dynamic_cast<const Controller*>(slot(p, s))) pad_polls += pad->polls;
        }
    }
    char line[160];
    // Both tables print the same way, leaving out zero counts: 15 frames to recipient 0x20 appear
    // as " 20:15", index in hex and count in decimal.
    for (const auto& [title, counts] : {std::pair{"maple frames by recipient:", &frames_by_recipient},
                                        std::pair{"maple frames by command:", &frames_by_command}}) {
        text += title;
        for (unsigned i = 0; i < 256; ++i) {
            if (!(*counts)[i]) continue;
            std::snprintf(line, sizeof line, " %02x:%llu", i, static_cast<unsigned long long>((*counts)[i]));
            text += line;
        }
        text += "\n";
    }
    // Even with four 20-digit counters the line is about 136 characters, within the 160-byte
    // buffer; longer text would be cut off by snprintf.
    std::snprintf(line, sizeof line, "maple: %llu transfers, %llu frames, %llu to empty ports, %llu pad polls\n",
                  static_cast<unsigned long long>(transfers), static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(empty_port_frames), static_cast<unsigned long long>(pad_polls));
    return text + line;
}

}  // namespace quarl::maple
