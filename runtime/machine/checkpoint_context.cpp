#include "runtime/machine/checkpoint_context.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "runtime/sh4/registry.h"

namespace quarl {

CheckpointContext::CheckpointContext(System* system, pvr::Core* pvr, aica::Aica* aica, aica::Rtc* rtc_device,
                                     hle::Bios* bios, maple::Bus* maple, sh4::Dmac* dmac, holly::SysBlock* sys_block,
                                     holly::G2Dma* g2dma, std::vector<mem::RegisterFile*> pages)
    : system(system),
      pvr(pvr),
      aica(aica),
      rtc_device(rtc_device),
      bios(bios),
      maple(maple),
      dmac(dmac),
      sys_block(sys_block),
      g2dma(g2dma),
      pages(std::move(pages)),
      identity(std::make_shared<int>(0)) {
    // Capture and restore reach every device, so a missing one would only
    // show up later as a crash.
    if (!system || !pvr || !aica || !rtc_device || !bios || !maple || !dmac || !sys_block || !g2dma) {
        throw std::invalid_argument("null checkpoint device");
    }
    if (std::find(this->pages.begin(), this->pages.end(), nullptr) != this->pages.end()) {
        throw std::invalid_argument("null checkpoint register page");
    }
}

MachineCheckpoint CheckpointContext::capture() const {
    auto d = std::make_shared<MachineCheckpoint::Data>();
    d->identity = identity;
    d->core = system->checkpoint();
    d->pvr = pvr->checkpoint();
    d->audio = aica->checkpoint();
    d->rtc_seconds = rtc_device->seconds;
    d->rtc_write_enable = rtc_device->write_enable;
    d->bios = bios->checkpoint();
    d->maple = maple->checkpoint();
    for (unsigned ch = 0; ch < 4; ++ch) {
        const sh4::DmacChannel& c = dmac->channels[ch];
        d->dmac[4 * ch + 0] = c.sar;
        d->dmac[4 * ch + 1] = c.dar;
        d->dmac[4 * ch + 2] = c.dmatcr;
        d->dmac[4 * ch + 3] = c.chcr;
    }
    d->dmac[16] = dmac->dmaor;
    std::copy(std::begin(sys_block->regs), std::end(sys_block->regs), d->sys_block.begin());
    std::copy(std::begin(g2dma->regs), std::end(g2dma->regs), d->g2dma.begin());
    d->pages.reserve(pages.size());
    for (const mem::RegisterFile* page : pages) d->pages.push_back({page->base, page->regs});
    return MachineCheckpoint(std::move(d));
}

void CheckpointContext::restore(const MachineCheckpoint& cp) {
    const MachineCheckpoint::Data* d = cp.data().get();
    if (!d || d->identity.get() != identity.get()) {
        throw std::invalid_argument("machine checkpoint ownership mismatch");
    }

    // First pass: every device of the other subsystems checks its record;
    // the video core and the Maple bus stage private copies to install later.
    std::unique_ptr<pvr::Core::CheckpointData> staged_pvr = pvr->prepare_restore(d->pvr);
    std::unique_ptr<maple::Bus::CheckpointData> staged_maple = maple->prepare_restore(d->maple);
    aica->validate_checkpoint(d->audio);
    bios->validate_checkpoint(d->bios);
    if (d->pages.size() != pages.size()) throw std::invalid_argument("machine checkpoint register layout mismatch");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (d->pages[i].base != pages[i]->base || d->pages[i].words.size() != pages[i]->regs.size()) {
            throw std::invalid_argument("register checkpoint layout mismatch");
        }
    }
    // The stored record stays compressed; its images are inflated into a
    // temporary copy of the core part.
    std::optional<CoreCheckpoint> inflated;
    if (d->compressed) inflated = inflate_core(*d);

    // The System checks its own parts, then commits them; nothing after it fails.
    system->restore(inflated ? *inflated : d->core);
    pvr->commit_restore(std::move(staged_pvr));
    maple->commit_restore(std::move(staged_maple));
    aica->restore(d->audio);
    bios->restore(d->bios);
    rtc_device->seconds = d->rtc_seconds;
    rtc_device->write_enable = d->rtc_write_enable & 1u;
    // Register words only: no transfer starts and nothing is called. A G2
    // DMA completion pending at capture came back with the scheduler.
    for (unsigned ch = 0; ch < 4; ++ch) {
        sh4::DmacChannel& c = dmac->channels[ch];
        c.sar = d->dmac[4 * ch + 0];
        c.dar = d->dmac[4 * ch + 1];
        c.dmatcr = d->dmac[4 * ch + 2];
        c.chcr = d->dmac[4 * ch + 3];
    }
    dmac->dmaor = d->dmac[16];
    std::copy(d->sys_block.begin(), d->sys_block.end(), std::begin(sys_block->regs));
    std::copy(d->g2dma.begin(), d->g2dma.end(), std::begin(g2dma->regs));
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i]->regs = d->pages[i].words;
    // Nothing looked up before the restore is trusted after it.
    sh4::clear_lookup_cache();
}

}  // namespace quarl
