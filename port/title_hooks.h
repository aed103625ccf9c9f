// This title's own hooks: its widened-view constants, its cheats, one
// display-list repair and a test probe of the rewind resume path. They know
// the title's guest memory and act only when the build check word holds the
// guard of the translated code of this build.
#pragma once

#include "runtime/types.h"

namespace quarl {
class System;
class Memory;
namespace render {
struct DisplayList;
}
}  // namespace quarl

namespace torvane {

class Settings;

inline constexpr quarl::u32 kBuildCheckAddress = 0x0C01002C;
inline constexpr quarl::u32 kBuildCheckValue = 0x8C115FC0;

// Set from the guest's flag each guest frame whose build check passes.
extern bool title_clip_repair;

// Writes the six view constants for the aspect, limited to 4/3 .. 32/9.
void title_aspect_hook(quarl::System& system, float aspect);
// The clip-repair flag and the cheats of the settings.
void title_guest_frame_hook(quarl::System& system, Settings& settings);
// Opens the background plane over the first 192 x 64 outside-clip window.
void title_frame_hook(quarl::render::DisplayList& list);
// With ZVT_REWIND_RESUME_PROBE starting with '1': replaces the sync hook
// with the resume probe.
void install_rewind_probe(quarl::System& system, Settings& settings);
// Once per new video frame: a checkpoint return at the current pc.
void rewind_resume_probe(quarl::System& system, quarl::u64& last_frame);

// Guest access as the hooks make it: inline in main RAM when the memory
// allows it, else through the memory interface so tracing sees the stores.
quarl::u32 guest_read32(quarl::Memory& memory, quarl::u32 address);
void guest_write32(quarl::Memory& memory, quarl::u32 address, quarl::u32 value);
void guest_write8(quarl::Memory& memory, quarl::u32 address, quarl::u8 value);

}  // namespace torvane
