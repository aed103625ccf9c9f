// The GD-ROM drive service of the Bios: one queued command at a time,
// executed by the title's main-loop call, sectors delivered by the timed
// "gdrom-hle" event or by the title's PIO and DMA requests.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env/switches.h"
#include "runtime/hle/bios.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/mem_access.h"

namespace quarl::hle {

namespace {

constexpr u32 kMinusOne = 0xFFFFFFFFu;
constexpr u32 kSectorBytes = gdrom::kUserDataBytes;
// With 2048-byte sectors, five of them make 10240 bytes, which is also the largest amount
// gdrom_read_delay prices by the byte.
constexpr u32 kSectorsPerStep = 5;
constexpr u32 kStreamCountLimit = 0x200000;
constexpr u32 kTocWords = 102;
constexpr char kVersionText[] = "GDC Version 1.10 1999-03-31 ";

// Function numbers (R7).
enum : u32 {
    fn_queue = 0,
    fn_check = 1,
    fn_main_loop = 2,
    fn_init = 3,
    fn_check_drive = 4,
    fn_dma_end = 5,
    fn_dma = 6,
    fn_check_dma = 7,
    fn_abort = 8,
    fn_reset = 9,
    fn_data_type = 10,
    fn_callback = 11,
    fn_pio = 12,
    fn_check_pio = 13,
};

// Error codes in result[0].
constexpr u32 kErrorUnreadable = 3;
constexpr u32 kErrorRefused = 5;

// The low 24 bits hold a frame address that counts 150 frames ahead of block 0, so 45150 gives
// block 45000. A value under 150 wraps to a huge block number.
u32 block_of(u32 fad) { return (fad & 0xFFFFFFu) - 150u; }

// QUARL_TRACE_GDROM: on when set to anything; looked up once per process.
bool trace_gdrom() {
    static const bool on = env::flag<env::Switch::trace_gdrom>();
    return on;
}

}  // namespace

// Two cycles per byte up to 10240 bytes, with a floor of 1000, and a flat 1000000 beyond that.
// With 2048-byte sectors, 1 sector costs 4096 cycles, 5 cost 20480 and 6 cost 1000000.
u64 gdrom_read_delay(u32 sectors) {
    const u64 bytes = u64{kSectorBytes} * sectors;
    if (bytes > 10240) return 1000000;
    return std::max<u64>(2 * bytes, 1000);
}

// Runs the events due by the guest's current cycle, so that a timed read whose moment has passed
// is delivered before the caller looks at the drive state.
void Bios::catch_up(const sh4::Context& ctx) {
    if (scheduler.now < ctx.cycles) scheduler.run_until(ctx.cycles);
}

// Takes the function number from R7 and arguments from R4 and R5, and answers in R0. The cycles
// are charged first, so a title that does nothing but poll still moves time towards its read
// event.
void Bios::gdrom(sh4::Context& ctx, Memory& mem) {
    ctx.cycles += kGdromCycles;
    const u32 fn = ctx.r[7], r4 = ctx.r[4], r5 = ctx.r[5];
    if (ctx.r[6] == kMinusOne) {
        count("misc");
        ctx.r[0] = (fn == 0 || fn == 1) ? 0 : kMinusOne;
        return;
    }
    count("gdrom");
    DriveState& d = drive;
    u32 r0 = 0;
    switch (fn) {
    case fn_queue:
        // Only an idle drive (status 0) accepts a command. Otherwise R0 stays 0 and the running
        // command is untouched.
        if (d.status != 0) break;
        d.command = r4;
        // The parameters are copied now because the command runs in a later main-loop call, when
        // the guest may have reused this memory. A null R5 stands for four zeros.
        for (u32 i = 0; i < 4; ++i) d.params[i] = r5 != 0 ? sh4::read32(mem, r5 + 4 * i) : 0;
        std::memset(d.result, 0, sizeof d.result);
        d.read_remaining = 0;
        d.read_total = 0;
        d.status = 1;
        d.request_id = d.next_request_id++;
        r0 = d.request_id;
        break;
    case fn_check: {
        catch_up(ctx);
        // A request that is not the current one gets 0, and its result block is not written.
        if (r4 != d.request_id) break;
        if (r5 != 0)
            for (u32 i = 0; i < 4; ++i) sh4::write32(mem, r5 + 4 * i, d.result[i]);
        // The status is saved before the changes below, so each state is seen by one check at
        // least. A stream drained by PIO reports 3 here and becomes 2, and the next check reports
        // 2 and frees the drive.
        const s32 reported = d.status;
        r0 = static_cast<u32>(reported);
        if (d.status == 3 && d.stream_remaining == 0) {
            d.status = 2;
            d.result[3] = 0;
        }
        // An end state, good or bad, is reported once. Going back to 0 is what lets fn_queue
        // accept the next command.
        if (reported == 2 || reported == -1) d.status = 0;
        break;
    }
    case fn_main_loop:
        if (d.status == 1 || (d.status == 3 && d.pio_requested)) {
            catch_up(ctx);
            // Tested again because catch_up may have run the read event, which can finish or fail
            // the command.
            if (d.status == 1 || (d.status == 3 && d.pio_requested)) run_command(ctx, mem);
        }
        break;
    case fn_init: d = DriveState{}; break;
    case fn_check_drive:
        catch_up(ctx);
        sh4::write32(mem, r4, disc != nullptr ? 1 : 7);
        sh4::write32(mem, r4 + 4, disc != nullptr ? disc->disc_type : 0);
        break;
    // Installs the callback, acknowledges the interrupt and, if a DMA has ended since the last
    // such call, runs the callback straight away.
    case fn_dma_end:
        d.callback = r4;
        d.callback_arg = r5;
        intc.clear(kGdromInterrupt);
        ctx.r[0] = 0;
        if (d.callback != 0 && d.dma_end_pending) {
            // Cleared before the guest code runs, so a callback that calls this function again is
            // not started twice for one transfer.
            d.dma_end_pending = false;
            ctx.r[4] = d.callback_arg;
            sh4::call_guest(ctx, mem, d.callback);
        }
        // R0 is what the callback left, or 0 without one.
        r0 = ctx.r[0];
        break;
    case fn_dma: {
        const u32 address = sh4::read32(mem, r5);
        const u32 size = sh4::read32(mem, r5 + 4);
        // The whole copy is done inside this call; only its end is signalled, by the interrupt and
        // dma_end_pending.
        r0 = stream_transfer(ctx, mem, address, size, TransferKind::dma) ? 0 : kMinusOne;
        break;
    }
    case fn_check_dma:
        if (r5 != 0) sh4::write32(mem, r5, d.stream_remaining);
        r0 = d.status == 3 ? 0 : 1;
        break;
    case fn_abort:
        // Only the current request can be aborted, so a late abort with an old id cannot stop a
        // newer command.
        if (r4 != d.request_id) {
            r0 = kMinusOne;
            break;
        }
        d.read_remaining = 0;
        d.stream_remaining = 0;
        d.pio_requested = false;
        // Without this the event of the abandoned read could fire during the next command.
        scheduler.schedule(event_id, sched::Scheduler::kIdle);
        d.status = 0;
        break;
    case fn_reset:
        d.status = 0;
        // No longer matches the id handed out earlier, so a check for the old request falls
        // through to 0.
        d.request_id = kMinusOne;
        break;
    case fn_data_type:
        for (u32 i = 0; i < 4; ++i) d.data_type[i] = sh4::read32(mem, r4 + 4 * i);
        break;
    case fn_callback:
        d.callback = r4;
        d.callback_arg = r5;
        break;
    // Only records the request; run_command copies the data on the next main-loop call. There is
    // room for one, so a second request is refused until the first has been taken, as is one
    // larger than what is left of the stream.
    case fn_pio: {
        const u32 size = sh4::read32(mem, r5 + 4);
        if (d.status != 3 || d.stream_remaining < size || d.pio_requested) {
            r0 = kMinusOne;
            break;
        }
        d.pio_address = sh4::read32(mem, r5);
        d.pio_size = size;
        d.pio_requested = true;
        break;
    }
    case fn_check_pio:
        if (r5 != 0) sh4::write32(mem, r5, d.stream_remaining);
        r0 = d.status == 3 ? 0 : kMinusOne;
        break;
    default:
        count("gdrom.unknown_fn");
        r0 = kMinusOne;
        break;
    }
    ctx.r[0] = r0;
    if (trace_gdrom()) trace(mem, fn, r4, r5, r0);
}

// Runs after the call, so the guest words it prints are those the service left in memory, and the
// status is the one after any change.
void Bios::trace(Memory& mem, u32 fn, u32 r4, u32 r5, u32 r0) const {
    const DriveState& d = drive;
    char line[256];
    int n = std::snprintf(line, sizeof line,
                          "gdrom fn %2u r4 %08x r5 %08x -> r0 %08x  [status %d cmd %u remaining %u total %u req %u]",
                          fn, r4, r5, r0, d.status, d.command, d.read_remaining, d.read_total, d.request_id);
    std::string text(line, static_cast<std::size_t>(std::max(n, 0)));
    auto words = [&](u32 at, const char* format, int count) {
        // Words beyond count stay 0. snprintf ignores arguments its format does not use, so a
        // two-word format can still be passed all four.
        u32 w[4] = {};
        for (int i = 0; i < count; ++i) w[i] = sh4::read32(mem, at + 4 * static_cast<u32>(i));
        const int k = std::snprintf(line, sizeof line, format, w[0], w[1], w[2], w[3]);
        text.append(line, static_cast<std::size_t>(std::max(k, 0)));
    };
    if (fn == fn_check_drive && r4 != 0) words(r4, " drv %u type %u", 2);
    if (fn == fn_check && r5 != 0) words(r5, " res %u %u %u %u", 4);
    if (fn == fn_queue && r5 != 0) words(r5, " params %08x %08x %08x %08x", 4);
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

// Advances the queued command by one main-loop call. Most commands finish here with status 2,
// sector reads stay at 1 until timed_read_step ends them, and streams move to 3 and wait for
// transfer requests.
void Bios::run_command(sh4::Context& ctx, Memory& mem) {
    DriveState& d = drive;
    if (d.status == 3 && d.pio_requested) {
        // Cleared before the transfer because its callback may ask for the next piece, which
        // fn_pio refuses while a request is outstanding.
        d.pio_requested = false;
        stream_transfer(ctx, mem, d.pio_address, d.pio_size, TransferKind::pio);
        return;
    }
    switch (d.command) {
    case 16:
    case 17:
        // The main loop comes back here while the read is in progress. A nonzero total means it
        // has already started, and starting over would rewind the block and destination.
        if (d.read_remaining != 0 || d.read_total != 0) return;
        d.read_lba = block_of(d.params[0]);
        d.read_total = d.read_remaining = d.params[1];
        d.read_dest = d.params[2];
        d.result[2] = d.result[3] = 0;
        if (d.read_total == 0) {
            // Nothing to fetch: finish now rather than wait on an event
            // that would find no sectors and leave the command queued.
            d.status = 2;
            intc.raise(kGdromInterrupt);
            return;
        }
        scheduler.schedule(event_id, gdrom_read_delay(d.params[1]));
        return;
    case 19: {
        u32 toc[kTocWords];
        if (disc != nullptr)
            disc->build_toc(d.params[0], toc);
        else
            std::fill(std::begin(toc), std::end(toc), kMinusOne);
        // All 102 words are written even without a disc, when each is 0xFFFFFFFF; the result
        // reports 408 bytes.
        for (u32 i = 0; i < kTocWords; ++i) sh4::write32(mem, d.params[1] + 4 * i, toc[i]);
        d.result[2] = kTocWords * 4;
        d.status = 2;
        return;
    }
    case 24:
        d.callback = 0;
        d.read_remaining = 0;
        d.status = 2;
        return;
    case 28:
    case 37:
    case 38:
    case 39:
        d.stream_lba = block_of(d.params[0]);
        d.stream_offset = 0;
        // Keeps the byte count within 32 bits: with 2048-byte sectors, 0x200000 of them would be
        // exactly 2^32 and wrap to 0, while 0x1FFFFF gives 0xFFFFF800.
        if (d.params[1] >= kStreamCountLimit) {
            d.status = -1;
            d.result[0] = kErrorRefused;
            return;
        }
        d.stream_total = d.stream_remaining = d.params[1] * kSectorBytes;
        d.result[2] = d.command == 28 ? kSectorBytes : 0;
        d.result[3] = (d.command == 28 && d.params[1] != 0) ? 1 : 0;
        // Nothing has been copied yet. The data moves when the title asks for it through fn_dma or
        // fn_pio.
        d.status = 3;
        return;
    case 30:
        for (u32 i = 0; i < 4; ++i) sh4::write32(mem, d.params[0] + 4 * i, d.mode[i]);
        d.result[2] = 10;
        d.status = 2;
        return;
    // Stores the four parameters that command 30 hands back.
    case 31:
        std::memcpy(d.mode, d.params, sizeof d.mode);
        d.result[2] = 10;
        d.status = 2;
        return;
    case 34: {
        const u32 n = std::min<u32>(d.params[1], 100);
        for (u32 i = 0; i < n; ++i) sh4::write8(mem, d.params[2] + i, 0);
        // The reply is zeros except byte 1, which is set only if the requested length reaches it:
        // a length of 1 writes a single 0.
        if (n >= 2) sh4::write8(mem, d.params[2] + 1, 1);
        d.result[2] = n;
        d.status = 2;
        return;
    }
    // Replies with six bytes, the last three a big-endian frame address. Parameter 0 gives the
    // track count and disc end, 2 the start of the third track, and anything else keeps 1 and 150.
    // A third track at block 45000 gives 45150, or bytes 1 0 3 00 B0 5E.
    case 35: {
        u32 c = 1, t = 150;
        if (disc != nullptr) {
            if (d.params[0] == 0) {
                c = static_cast<u32>(disc->tracks.size()) & 0xFF;
                t = disc->end_lba() + 150;
            } else if (d.params[0] == 2 && disc->tracks.size() >= 3) {
                c = 3;
                t = disc->tracks[2].start_lba + 150;
            }
        }
        const u8 bytes[6] = {
            1, 0, static_cast<u8>(c), static_cast<u8>(t >> 16), static_cast<u8>(t >> 8), static_cast<u8>(t)};
        for (u32 i = 0; i < 6; ++i) sh4::write8(mem, d.params[1] + i, bytes[i]);
        d.result[2] = 6;
        d.status = 2;
        return;
    }
    case 40:
        // Only the first 16 characters are sent, and the last of them is then replaced by the
        // value 2.
        for (u32 i = 0; i < 16; ++i) sh4::write8(mem, d.params[0] + i, static_cast<u8>(kVersionText[i]));
        sh4::write8(mem, d.params[0] + 15, 2);
        d.status = 2;
        return;
    case 20:
    case 21:
    case 22:
    case 23:
    case 27:
    case 32:
    case 33:
        // Counted and reported as finished with no other effect, so a title waiting on one of
        // these carries on.
        count("gdrom.cdda");
        d.status = 2;
        return;
    default:
        count("gdrom.unknown_cmd");
        d.status = -1;
        d.result[0] = kErrorRefused;
        return;
    }
}

// Delivers up to five sectors, then finishes or schedules itself again. With 2048-byte sectors a
// 12-sector read takes three steps of 5, 5 and 2, after delays of 1000000, 1000000 and 8192
// cycles.
void Bios::timed_read_step() {
    DriveState& d = drive;
    // An event that arrives when no read is in progress must not touch guest memory.
    if (d.status != 1 || d.read_remaining == 0) return;
    const u32 n = std::min(d.read_remaining, kSectorsPerStep);
    u8 sector[kSectorBytes];
    for (u32 i = 0; i < n; ++i) {
        if (disc == nullptr || !disc->read_user_data(d.read_lba, sector)) {
            // As a streamed read does: the title must not take the stale
            // memory for the sector. The interrupt still ends the command,
            // so a title waiting on it learns the error from the status.
            count("gdrom.read_miss");
            // Credits the sectors of this step that did arrive. With 12 in total, 7 left and a
            // failure at i = 2, 5 remain and the result reports 7 sectors.
            d.read_remaining -= i;
            d.result[0] = kErrorUnreadable;
            d.result[2] = (d.read_total - d.read_remaining) * kSectorBytes;
            d.read_remaining = 0;
            d.status = -1;
            intc.raise(kGdromInterrupt);
            return;
        }
        write_sector(memory, d.read_dest, sector);
        d.read_lba += 1;
        d.read_dest += kSectorBytes;
        sectors_read += 1;
    }
    d.read_remaining -= n;
    d.result[2] = (d.read_total - d.read_remaining) * kSectorBytes;
    if (d.read_remaining == 0) {
        d.status = 2;
        intc.raise(kGdromInterrupt);
        return;
    }
    scheduler.schedule(event_id, gdrom_read_delay(d.read_remaining));
}

// Copies the next size bytes of the open stream to the guest, across sector boundaries if need be.
// False means the request was refused with nothing changed, or a sector was unreadable and the
// command has failed with status -1; bytes copied before that stay.
bool Bios::stream_transfer(sh4::Context& ctx, Memory& mem, u32 address, u32 size, TransferKind kind) {
    DriveState& d = drive;
    if (d.status != 3 || size > d.stream_remaining) return false;
    // An empty DMA is refused, but an empty PIO request goes through and still reaches the
    // callback.
    if (kind == TransferKind::dma && size == 0) return false;
    u8 sector[kSectorBytes];
    while (size > 0) {
        std::memset(sector, 0, sizeof sector);
        if (disc == nullptr || !disc->read_user_data(d.stream_lba, sector)) {
            count("gdrom.read_miss");
            d.result[0] = kErrorUnreadable;
            d.status = -1;
            return false;
        }
        // A sector taken in several pieces is read from the disc again for each, but counted once,
        // at its first byte.
        if (d.stream_offset == 0) sectors_read += 1;
        // Stops at the sector's end. With 2048-byte sectors, offset 1536 and size 1024 copy 512
        // bytes here and 512 from the next sector.
        const u32 k = std::min(kSectorBytes - d.stream_offset, size);
        if (k == kSectorBytes) {
            write_sector(mem, address, sector);
        } else {
            for (u32 i = 0; i < k; ++i) sh4::write8(mem, address + i, sector[d.stream_offset + i]);
        }
        d.stream_remaining -= k;
        d.stream_offset += k;
        if (d.stream_offset == kSectorBytes) {
            d.stream_lba += 1;
            d.stream_offset = 0;
        }
        address += k;
        size -= k;
    }
    if (kind == TransferKind::dma) {
        d.result[2] = kSectorBytes;
        d.result[3] = d.stream_remaining != 0 ? 1 : 0;
        d.dma_end_pending = true;
        // DMA ends the command as soon as the stream is empty; after PIO the status stays 3 until
        // fn_check notices.
        if (d.stream_remaining == 0) d.status = 2;
        intc.raise(kGdromInterrupt);
        return true;
    }
    // Counts all bytes since the stream was opened, not just this piece. The state is settled
    // before the callback, which may call the service again.
    d.result[2] = d.stream_total - d.stream_remaining;
    d.result[3] = 0;
    if (d.callback != 0) {
        ctx.r[4] = d.callback_arg;
        sh4::call_guest(ctx, mem, d.callback);
    }
    return true;
}

}  // namespace quarl::hle
