/*
 * Answers bus frames as a game pad. Information commands go to the shared record code first, and a
 * switch on the command byte settles the rest. A condition request turns the current pad state
 * into 12 answer bytes.
 */
#include "runtime/maple/controller.h"

namespace quarl::maple {

namespace {
// Buttons this pad does not have always read released.
constexpr u16 kAbsentButtons = 0xF901;
}  // namespace

const DeviceInfo kControllerInfo = {
    kFunctionController,
    {0xFE060F00, 0, 0},
    "Veloranth Controller",
    {0x01AE, 0x01F4},
    "Version 1.010,1998/09/28,",
    "QRL-CT-0101",
    "   ,Analog Module : The 4th Edition.5/8  +DF",
};

u32 Controller::functions() { return kFunctionController; }

u8 Controller::handle(u32 frame_header, const u32* payload, std::size_t words, std::vector<u8>& data) {
    const u8 command = static_cast<u8>(frame_header);
    u8 code = 0;
    if (answer_info_command(kControllerInfo, command, data, code)) return code;
    switch (command) {
    case kCmdReset:
    case kCmdShutdown: return kAnswerAck;
    case kCmdGetCondition:
        // The length test comes first, so an empty payload is refused without reading word 0.
        if (words < 1 || payload[0] != kFunctionController) return kAnswerWrongFunction;
        ++polls;
        put_u32(data, kFunctionController);
        // Buttons are active low, so the OR forces absent ones to released: 0xFFFE, with bit 0
        // pressed, goes out as 0xFFFF.
        put_u16(data, static_cast<u16>(pad.buttons | kAbsentButtons));
        put_u8(data, pad.right_trigger);
        put_u8(data, pad.left_trigger);
        put_u8(data, pad.stick_x);
        put_u8(data, pad.stick_y);
        put_u8(data, pad.stick2_x);
        put_u8(data, pad.stick2_y);
        return kAnswerData;
    default: return kAnswerUnknownCommand;
    }
}

std::unique_ptr<Controller> make_controller() { return std::make_unique<Controller>(); }

}  // namespace quarl::maple
