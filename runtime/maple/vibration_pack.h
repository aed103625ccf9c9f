// The vibration pack: a sub-unit that forwards rumble requests to the host.
#pragma once

#include "runtime/maple/device.h"

namespace quarl::maple {

class VibrationPack : public Device {
public:
    u32 functions() override;
    u8 handle(u32 frame_header, const u32* payload, std::size_t words, std::vector<u8>& data) override;

    RumbleHook hook;
    u32 condition = 0;        // the last condition word the title set
    u32 auto_stop_ms = 5000;  // longest a rumble runs without a new command
    u64 rumble_commands = 0;
};

extern const DeviceInfo kVibrationPackInfo;

}  // namespace quarl::maple
