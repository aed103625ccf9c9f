// The fixed set of devices that machine checkpoints cover.
//
// The front end builds at most one context, after the System and every
// covered device exist, and keeps it for the run. Its identity token goes
// into every checkpoint it captures, so a checkpoint restores only into the
// context that took it (a later context never takes it for its own, even at
// the same address). capture and restore run on the game thread at a
// quiescent point of the System; after a restore the guest is resumed with
// sh4::throw_checkpoint at the restored pc. The devices are not owned and
// must outlive the context.
#pragma once

#include <memory>
#include <vector>

#include "runtime/aica/aica.h"
#include "runtime/aica/rtc.h"
#include "runtime/hle/bios.h"
#include "runtime/holly/g2_dma.h"
#include "runtime/holly/system_block.h"
#include "runtime/machine/machine_checkpoint.h"
#include "runtime/maple/bus.h"
#include "runtime/mem/mmio.h"
#include "runtime/pvr/core.h"
#include "runtime/sh4/dmac.h"
#include "runtime/system/system.h"

namespace quarl {

class CheckpointContext {
public:
    // std::invalid_argument "null checkpoint device" for a null device and
    // "null checkpoint register page" for a null page.
    CheckpointContext(System* system, pvr::Core* pvr, aica::Aica* aica, aica::Rtc* rtc_device, hle::Bios* bios,
                      maple::Bus* maple, sh4::Dmac* dmac, holly::SysBlock* sys_block, holly::G2Dma* g2dma,
                      std::vector<mem::RegisterFile*> pages);
    // The token is this context's alone: a copy would accept its checkpoints.
    CheckpointContext(const CheckpointContext&) = delete;
    CheckpointContext& operator=(const CheckpointContext&) = delete;

    // An uncompressed checkpoint of every device; only reads. Refused with
    // the System's and the devices' own errors (outside a quiescent
    // boundary, inside a device callback, ...), the machine unchanged.
    MachineCheckpoint capture() const;

    // Puts a checkpoint of this context back, compressed or not. Everything
    // is checked before anything changes: either it throws having changed
    // nothing, or it succeeds completely.
    void restore(const MachineCheckpoint& cp);

    System* system;
    pvr::Core* pvr;
    aica::Aica* aica;
    aica::Rtc* rtc_device;
    hle::Bios* bios;
    maple::Bus* maple;
    sh4::Dmac* dmac;
    holly::SysBlock* sys_block;
    holly::G2Dma* g2dma;
    std::vector<mem::RegisterFile*> pages;
    std::shared_ptr<int> identity;
};

}  // namespace quarl
