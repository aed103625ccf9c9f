// Peripherals on the Maple bus and what they share: the frame interface,
// the controller condition written by the front end, the rumble hook, and
// the device-information record every device answers with.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "runtime/types.h"

namespace quarl::maple {

// Answer codes a device returns from handle().
inline constexpr u8 kAnswerDeviceInfo = 5;
inline constexpr u8 kAnswerExtendedInfo = 6;
inline constexpr u8 kAnswerAck = 7;
inline constexpr u8 kAnswerData = 8;
inline constexpr u8 kAnswerWrongFunction = 0xFE;
inline constexpr u8 kAnswerUnknownCommand = 0xFD;
inline constexpr u8 kAnswerRefused = 0xFB;

// Frame commands.
inline constexpr u8 kCmdDeviceInfo = 1;
inline constexpr u8 kCmdExtendedInfo = 2;
inline constexpr u8 kCmdReset = 3;
inline constexpr u8 kCmdShutdown = 4;
inline constexpr u8 kCmdGetCondition = 9;
inline constexpr u8 kCmdMediaInfo = 10;
inline constexpr u8 kCmdBlockRead = 11;
inline constexpr u8 kCmdBlockWrite = 12;
inline constexpr u8 kCmdGetLastError = 13;
inline constexpr u8 kCmdSetCondition = 14;

// Function words, as they travel in payload word 0 and in the records.
inline constexpr u32 kFunctionController = 0x01000000;
inline constexpr u32 kFunctionStorage = 0x02000000;
inline constexpr u32 kFunctionScreen = 0x04000000;
inline constexpr u32 kFunctionVibration = 0x00010000;

class Device {
public:
    virtual ~Device() = default;
    // The function bits this device announces.
    virtual u32 functions() = 0;
    // frame_header carries the command in bits 7-0; payload holds `words`
    // words, already byte-swapped by the bus where needed. The answer data
    // is appended to `data` as bytes; the result is the answer code.
    virtual u8 handle(u32 frame_header, const u32* payload, std::size_t words, std::vector<u8>& data) = 0;
};

// Controller condition; buttons are active low (a clear bit is pressed).
struct PadState {
    u16 buttons = 0xFFFF;
    u8 right_trigger = 0;
    u8 left_trigger = 0;
    u8 stick_x = 0x80;
    u8 stick_y = 0x80;
    u8 stick2_x = 0x80;
    u8 stick2_y = 0x80;
};

// (intensity 0..1, duration in ms); (0, 0) stops the motor.
using RumbleHook = std::function<void(float intensity, unsigned milliseconds)>;

// Host axis amounts (each 0..1 towards one side) to a stick byte; 128 is centre.
u8 stick_to_byte(float negative, float positive);
// Host trigger amount 0..1 to a trigger byte.
u8 trigger_to_byte(float v);

// Little-endian appenders for answer data.
void put_u8(std::vector<u8>& data, u8 v);
void put_u16(std::vector<u8>& data, u16 v);
void put_u32(std::vector<u8>& data, u32 v);

// The fixed parts of one device's information record.
struct DeviceInfo {
    u32 functions;
    u32 function_words[3];
    std::string_view product;  // padded with blanks to 30
    u16 values[2];
    std::string_view version_head;  // 25 characters
    std::string_view part_number;   // 11 characters
    std::string_view version_tail;  // 44 characters
};

inline constexpr std::size_t kInfoBytes = 112;
inline constexpr std::size_t kExtendedInfoBytes = 192;

// Appends the record's first 112 bytes (extended = false) or all 192.
void append_device_info(const DeviceInfo& info, bool extended, std::vector<u8>& data);

// Answers commands 1 and 2 from the record; false for any other command.
bool answer_info_command(const DeviceInfo& info, u8 command, std::vector<u8>& data, u8& code);

}  // namespace quarl::maple
