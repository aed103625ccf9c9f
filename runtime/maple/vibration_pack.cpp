/*
 * Answers the commands sent to the rumble device and turns each condition word into an intensity
 * and a duration for the host's hook. Identity requests go through answer_info_command first, and
 * the switch sees only what that leaves. Block writes set auto_stop_ms, which caps the duration of
 * later rumbles; a reset or shutdown stops the motor through the hook but keeps both stored
 * settings.
 */
#include "runtime/maple/vibration_pack.h"

#include <algorithm>

namespace quarl::maple {

namespace {
constexpr u32 kVibrationMediaWord = 0x3B07E010;
}  // namespace

const DeviceInfo kVibrationPackInfo = {
    kFunctionVibration,
    {0x00000101, 0, 0},
    "Vomblerix Pack",
    {0x00C8, 0x0640},
    "Version 1.000,1998/11/10,",
    "QRL-VB-0100",
    "   ,Vibration Motor:1,Fm:4 - 30Hz,Pow:7     ",
};

u32 VibrationPack::functions() { return kFunctionVibration; }

u8 VibrationPack::handle(u32 frame_header, const u32* payload, std::size_t words, std::vector<u8>& data) {
    const u8 command = static_cast<u8>(frame_header);
    u8 code = 0;
    if (answer_info_command(kVibrationPackInfo, command, data, code)) return code;
    switch (command) {
    case kCmdReset:
    case kCmdShutdown:
        if (hook) hook(0.0f, 0);
        return kAnswerAck;
    case kCmdGetCondition:
        put_u32(data, kFunctionVibration);
        put_u32(data, condition);
        return kAnswerData;
    case kCmdMediaInfo:
        put_u32(data, kFunctionVibration);
        put_u32(data, kVibrationMediaWord);
        return kAnswerData;
    case kCmdBlockRead:
        put_u32(data, kFunctionVibration);
        put_u32(data, 0);
        put_u16(data, 2);
        // auto_stop_ms below 250 cannot come from the guest (command 12 sets
        // at least 250); read it as the shortest setting rather than wrap.
        put_u16(data, static_cast<u16>(auto_stop_ms >= 250 ? (auto_stop_ms - 250) / 250 : 0));
        return kAnswerData;
    case kCmdBlockWrite:
        // The byte counts 250 ms steps from zero: 19 gives 5000 ms, 255 gives 64000. The block
        // read above inverts this.
        if (words >= 3) auto_stop_ms = (((payload[2] >> 16) & 0xFF) + 1) * 250;
        return kAnswerAck;
    case kCmdSetCondition: {
        if (words < 2) return kAnswerAck;
        const u32 c = payload[1];
        condition = c;
        const u32 p1 = (c >> 8) & 7;
        const u32 p2 = (c >> 12) & 7;
        const u32 f = (c >> 16) & 0xFF;
        const s32 n = static_cast<s32>(c >> 24);
        // Bit 15 wins when both direction bits are set.
        const s32 step = (c & 0x8000) ? -n : (c & 0x800) ? n : 0;
        const float intensity = std::min(static_cast<float>(p1 + p2) / 7.0f, 1.0f);
        u32 d = auto_stop_ms;
        if (f != 0) {
            if ((c & 1) == 0 && step == 0) {
                // One period at most: f = 20 gives 50 ms. The outer test keeps f = 0 from
                // dividing.
                d = std::min(d, 1000 / f);
            } else if (step != 0) {
                const u32 mag = static_cast<u32>(step < 0 ? -step : step);
                // Lasts until the ramp ends: mag 2, p1 4, p2 2 and f 16 give 500 ms. The largest
                // product, 1,785,000, fits in 32 bits.
                d = std::min(d, mag * std::max(p1, p2) * 1000 / f);
            }
        }
        ++rumble_commands;
        if (hook) hook(intensity, intensity > 0.0f ? d : 0);
        return kAnswerAck;
    }
    default: return kAnswerUnknownCommand;
    }
}

}  // namespace quarl::maple
