// The fixed set of devices that machine checkpoints cover.
//
// The front end builds at most one context, after the System and every
// covered device exist, and keeps it for the run. Its identity token goes
// into every checkpoint it captures, so a checkpoint restores only into the
// context that took it (a later context never takes it for its own, even at
// the same address). capture and restore run on the game thread at a
// quiescent point of the System; after a restore the guest is resumed with
// sh4::throw_checkpoint at the restored pc. The machine is not owned and
// must outlive the context.
#pragma once

#include <memory>
#include <vector>

#include "runtime/machine/machine_checkpoint.h"
#include "runtime/mem/checkpoint_part.h"

namespace quarl {

class Machine;

class CheckpointContext {
public:
    using Parts = std::vector<std::unique_ptr<mem::CheckpointPart>>;

    // Over the System and the parts the machine lists (Machine::
    // checkpoint_parts): std::invalid_argument "null checkpoint device" when
    // a covered device is not built yet, "null checkpoint register page"
    // for a null page.
    explicit CheckpointContext(Machine& machine);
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

    Machine& machine() const { return *machine_; }
    // In restore order: each part checks its record in turn, then the System
    // restores its own, then each part installs its record in turn.
    const Parts& parts() const { return parts_; }

    const std::shared_ptr<int> identity;

private:
    Machine* machine_;
    Parts parts_;
};

}  // namespace quarl
