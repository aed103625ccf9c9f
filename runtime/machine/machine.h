// The whole console: the System and every device around it, built and mapped
// in the order start-up needs them, each at its block's own addresses.
//
// Building goes in steps because the front end does work between them that
// later devices rely on (the flash loaded and the BIOS booted before the
// video core exists, the window opened before the sound chip): the System
// and the BIOS first, then map_devices, map_sound and map_clock. Accessors
// of a device are valid once its step has run. Devices are destroyed in the
// reverse order of construction.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "runtime/aica/aica.h"
#include "runtime/aica/rtc.h"
#include "runtime/gdrom/disc.h"
#include "runtime/hle/bios.h"
#include "runtime/holly/g2_dma.h"
#include "runtime/holly/system_block.h"
#include "runtime/machine/checkpoint_context.h"
#include "runtime/maple/bus.h"
#include "runtime/mem/checkpoint_pages.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/pvr/core.h"
#include "runtime/sh4/dmac.h"
#include "runtime/sh4/serial_capture.h"
#include "runtime/system/system.h"

namespace quarl {

class Machine {
public:
    // The System and the BIOS on it, with disc (not owned, may be null) in
    // the drive as new media.
    explicit Machine(gdrom::Disc* disc);
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Builds and maps the video core, SH-4 DMA, system block, G2 DMA, the
    // plain register pages, the cache and TLB arrays, the serial port and the
    // Maple bus (its devices are attached by the caller). The G1 page is
    // built either way but mapped only when map_g1_page is set.
    void map_devices(bool map_g1_page);
    // Builds and maps the sound chip.
    void map_sound();
    // Builds and maps the real-time clock, started at unix_seconds, with an
    // "rtc" event that adds one second every period cycles.
    void map_clock(u64 unix_seconds, u64 period = aica::Rtc::kTickCycles);

    // A context over every device with state and the register pages; after
    // map_clock. Each call makes a new context (with an identity of its own).
    std::unique_ptr<CheckpointContext> make_checkpoint_context();
    // The parts of such a context, one per device with state, in restore
    // order; std::invalid_argument "null checkpoint device" before map_clock.
    std::vector<std::unique_ptr<mem::CheckpointPart>> checkpoint_parts();
    // The register pages a checkpoint keeps, in its order; after map_devices.
    const mem::CheckpointPages& checkpoint_pages() const { return *checkpoint_pages_; }

    System& system() { return *system_; }
    hle::Bios& bios() { return *bios_; }
    pvr::Core& video() { return *video_; }
    sh4::Dmac& dmac() { return *dmac_; }
    holly::SysBlock& sys_block() { return *sys_block_; }
    holly::G2Dma& g2dma() { return *g2dma_; }
    // The plain register page at base; std::out_of_range for another base.
    mem::RegisterFile& page(u32 base);
    sh4::SerialCapture& serial() { return *serial_; }
    maple::Bus& maple() { return *maple_; }
    aica::Aica& aica() { return *aica_; }
    aica::Rtc& rtc() { return *rtc_; }
    int clock_event() const { return clock_event_; }

    // Runs inside the "rtc" event after each tick when set.
    std::function<void()> clock_hook;

private:
    // In construction order: later devices hold references to earlier ones.
    std::unique_ptr<System> system_;
    std::unique_ptr<hle::Bios> bios_;
    std::unique_ptr<pvr::Core> video_;
    std::unique_ptr<sh4::Dmac> dmac_;
    std::unique_ptr<holly::SysBlock> sys_block_;
    std::unique_ptr<holly::G2Dma> g2dma_;
    std::vector<std::unique_ptr<mem::RegisterFile>> pages_;  // in map order
    std::unique_ptr<mem::CheckpointPages> checkpoint_pages_;
    std::unique_ptr<mem::NullRegion> null_region_;
    std::unique_ptr<sh4::SerialCapture> serial_;
    std::unique_ptr<maple::Bus> maple_;
    std::unique_ptr<aica::Aica> aica_;
    std::unique_ptr<aica::Rtc> rtc_;
    int clock_event_ = -1;
};

}  // namespace quarl
