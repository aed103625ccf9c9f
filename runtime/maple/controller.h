// The standard controller: digital buttons, two triggers and two sticks.
#pragma once

#include <memory>

#include "runtime/maple/device.h"

namespace quarl::maple {

class Controller : public Device {
public:
    u32 functions() override;
    u8 handle(u32 frame_header, const u32* payload, std::size_t words, std::vector<u8>& data) override;

    PadState pad;   // written by the front end between frames
    u64 polls = 0;  // condition requests answered
};

extern const DeviceInfo kControllerInfo;

std::unique_ptr<Controller> make_controller();

}  // namespace quarl::maple
