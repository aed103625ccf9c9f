#include "runtime/machine/checkpoint_context.h"

#include <optional>
#include <stdexcept>

#include "runtime/machine/machine.h"
#include "runtime/sh4/registry.h"

namespace quarl {

CheckpointContext::CheckpointContext(Machine& machine)
    : identity(std::make_shared<int>(0)), machine_(&machine), parts_(machine.checkpoint_parts()) {}

MachineCheckpoint CheckpointContext::capture() const {
    auto d = std::make_shared<MachineCheckpoint::Data>();
    d->identity = identity;
    d->core = machine_->system().checkpoint();
    d->parts.reserve(parts_.size());
    for (const auto& part : parts_) d->parts.push_back(part->save());
    return MachineCheckpoint(std::move(d));
}

void CheckpointContext::restore(const MachineCheckpoint& cp) {
    const MachineCheckpoint::Data* d = cp.data().get();
    if (!d || d->identity.get() != identity.get() || d->parts.size() != parts_.size()) {
        throw std::invalid_argument("machine checkpoint ownership mismatch");
    }

    // First pass: every part checks its record and stages a private copy to
    // install later.
    std::vector<std::unique_ptr<mem::StagedRecord>> staged;
    staged.reserve(parts_.size());
    for (std::size_t i = 0; i < parts_.size(); ++i) staged.push_back(parts_[i]->prepare(d->parts[i]));
    // The stored record stays compressed; its images are inflated into a
    // temporary copy of the core part.
    std::optional<CoreCheckpoint> inflated;
    if (d->compressed) inflated = inflate_core(*d);

    // The System checks its own parts, then commits them; nothing after it fails.
    machine_->system().restore(inflated ? *inflated : d->core);
    for (std::size_t i = 0; i < parts_.size(); ++i) parts_[i]->commit(*staged[i]);
    // Nothing looked up before the restore is trusted after it.
    sh4::clear_lookup_cache();
}

}  // namespace quarl
