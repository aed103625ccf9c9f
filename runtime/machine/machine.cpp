/*
 * Builds the console around one System and registers each device's address range with the shared
 * memory, so guest accesses reach the right handler. Construction order follows the references:
 * the system block needs the DMA controller and the video core, so both exist before it. Devices
 * that work over time share the System's scheduler and interrupt controller. Once all three
 * mapping steps have run, checkpoint_parts wraps the stateful devices for CheckpointContext, which
 * pairs parts and saved records by position.
 */
#include "runtime/machine/machine.h"

#include <stdexcept>

#include "runtime/holly/register_pages.h"
#include "runtime/sh4/register_pages.h"

namespace quarl {

// The BIOS initialiser dereferences system_, which works because system_ is declared before bios_
// in the class; member declaration order decides this, not the order written here.
Machine::Machine(gdrom::Disc* disc)
    : system_(std::make_unique<System>()), bios_(std::make_unique<hle::Bios>(*system_)) {
    bios_->disc = disc;
    ++bios_->media_generation;
}

void Machine::map_devices(bool map_g1_page) {
    System& sys = *system_;
    mem::VlMemory& memory = sys.memory;
    video_ = std::make_unique<pvr::Core>(sys.scheduler, sys.holly_intc, sys.spg, memory);
    memory.map_physical(pvr::Core::kRegBase, pvr::Core::kRegEnd, video_.get());
    // The same core object serves both ranges, its registers and the FIFO area, so it has to tell
    // them apart by address.
    memory.map_physical(pvr::Core::kFifoBase, pvr::Core::kAreaEnd, video_.get());
    dmac_ = std::make_unique<sh4::Dmac>(memory);
    memory.map_p4(sh4::Dmac::kBase, sh4::Dmac::kEnd, dmac_.get());
    sys_block_ = std::make_unique<holly::SysBlock>(*dmac_, sys.holly_intc, memory, *video_);
    memory.map_physical(holly::SysBlock::kBase, holly::SysBlock::kEnd, sys_block_.get());
    g2dma_ = std::make_unique<holly::G2Dma>(sys.scheduler, sys.holly_intc, memory);
    // Builds the pages without mapping them. Each sits behind its own unique_ptr, so raw pointers
    // handed out later stay valid while this vector grows.
    for (const mem::PageSpan& span : {holly::kPage6940, holly::kG1Page, holly::kPage7C00, sh4::kBscPage, sh4::kUbcPage,
                                      sh4::kCpgPage, sh4::kRtcPage})
        pages_.push_back(std::make_unique<mem::RegisterFile>(span.base, span.count));
    // Looks the page up by its base, so a span missing from the loop above throws
    // std::out_of_range here instead of being mapped to nothing.
    auto map_page = [this, &memory](const mem::PageSpan& span, bool p4) {
        if (p4)
            memory.map_p4(span.base, span.end(), &page(span.base));
        else
            memory.map_physical(span.base, span.end(), &page(span.base));
    };
    // The G1 page is kept even when it is left unmapped.
    checkpoint_pages_ = std::make_unique<mem::CheckpointPages>(std::vector<mem::RegisterFile*>{
        &page(holly::kG1Page.base), &page(holly::kPage7C00.base), &page(holly::kPage6940.base),
        &page(sh4::kBscPage.base), &page(sh4::kUbcPage.base), &page(sh4::kCpgPage.base), &page(sh4::kRtcPage.base)});
    map_page(holly::kPage6940, false);
    if (map_g1_page) map_page(holly::kG1Page, false);
    memory.map_physical(holly::G2Dma::kBase, holly::G2Dma::kEnd, g2dma_.get());
    map_page(holly::kPage7C00, false);
    null_region_ = std::make_unique<mem::NullRegion>();
    memory.map_p4(sh4::kCacheTlbArraysBase, sh4::kCacheTlbArraysEnd, null_region_.get());
    map_page(sh4::kBscPage, true);
    map_page(sh4::kUbcPage, true);
    map_page(sh4::kCpgPage, true);
    map_page(sh4::kRtcPage, true);
    serial_ = std::make_unique<sh4::SerialCapture>();
    memory.map_p4(sh4::SerialCapture::kBase, sh4::SerialCapture::kEnd, serial_.get());
    maple_ = std::make_unique<maple::Bus>(sys.scheduler, sys.holly_intc, memory);
    memory.map_physical(maple::Bus::kBase, maple::Bus::kEnd, maple_.get());
}

void Machine::map_sound() {
    System& sys = *system_;
    aica_ = std::make_unique<aica::Aica>(sys.scheduler, sys.holly_intc, sys.memory);
    sys.memory.map_physical(aica::Aica::kBase, aica::Aica::kEnd, aica_.get());
}

void Machine::map_clock(u64 unix_seconds, u64 period) {
    System& sys = *system_;
    rtc_ = std::make_unique<aica::Rtc>();
    rtc_->seed(unix_seconds);
    sys.memory.map_physical(aica::Rtc::kBase, aica::Rtc::kEnd, rtc_.get());
    // The event is registered without a callback so that its index is in clock_event_ before the
    // callback, which needs it to reschedule itself, is installed.
    clock_event_ = sys.scheduler.add_event("rtc", nullptr);
    // Each run queues the next one, which is what keeps the clock going. The hook comes last, so
    // it sees the new time with the following tick already queued.
    sys.scheduler.events[clock_event_].callback = [this, period](u64, u64) {
        rtc_->tick();
        system_->scheduler.schedule(clock_event_, period);
        if (clock_hook) clock_hook();
    };
    sys.scheduler.schedule(clock_event_, period);
}

// Matches the exact base of a page; an address further inside a page is not found.
mem::RegisterFile& Machine::page(u32 base) {
    for (const auto& p : pages_)
        if (p->base == base) return *p;
    throw std::out_of_range("no register page at that base");
}

std::unique_ptr<CheckpointContext> Machine::make_checkpoint_context() {
    return std::make_unique<CheckpointContext>(*this);
}

// The three pointers tested stand for the three mapping steps: video_ for map_devices, aica_ for
// map_sound and rtc_ for map_clock. The System has no part here because CheckpointContext captures
// it separately as the core record. A new device with state needs an entry in this list, or a
// restore leaves it as it was.
std::vector<std::unique_ptr<mem::CheckpointPart>> Machine::checkpoint_parts() {
    // Capture and restore reach every device, so a missing one would only
    // show up later as a crash.
    if (!video_ || !aica_ || !rtc_) throw std::invalid_argument("null checkpoint device");
    // The video core and the Maple bus first: a restore checks them first.
    std::vector<std::unique_ptr<mem::CheckpointPart>> parts;
    parts.push_back(mem::make_state_part("video core", *video_));
    parts.push_back(mem::make_state_part("Maple bus", *maple_));
    parts.push_back(mem::make_state_part("sound chip", *aica_));
    parts.push_back(mem::make_state_part("BIOS", *bios_));
    parts.push_back(mem::make_state_part("real-time clock", *rtc_));
    parts.push_back(mem::make_state_part("SH-4 DMA", *dmac_));
    parts.push_back(mem::make_state_part("system block", *sys_block_));
    parts.push_back(mem::make_state_part("G2 DMA", *g2dma_));
    parts.push_back(mem::make_state_part("register pages", *checkpoint_pages_));
    return parts;
}

}  // namespace quarl
