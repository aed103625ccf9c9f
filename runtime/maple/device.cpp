/*
 * Turns host input amounts and device records into the bytes of Maple answers. The put functions
 * append to the caller's buffer, so the order of the calls is the layout of the answer.
 */
#include "runtime/maple/device.h"

#include <algorithm>
#include <cmath>

namespace quarl::maple {

namespace {

constexpr std::string_view kLicence = "Produced By or Under License From VIRN ENTERPRISES,LTD.";

// Writes exactly width bytes with no terminator, cutting longer text, so the fields after it keep
// their offsets.
void put_text(std::vector<u8>& data, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) data.push_back(i < text.size() ? static_cast<u8>(text[i]) : u8{' '});
}

}  // namespace

u8 stick_to_byte(float negative, float positive) {
    const float v = std::clamp(positive - negative, -1.0f, 1.0f);
    // lroundf rounds halves away from zero, so a stick at rest gives 127.5 and then 128; the
    // clamped ends give 0 and 255.
    return static_cast<u8>(std::lroundf(v * 127.5f + 127.5f));
}

u8 trigger_to_byte(float v) { return static_cast<u8>(std::lroundf(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

void put_u8(std::vector<u8>& data, u8 v) { data.push_back(v); }

void put_u16(std::vector<u8>& data, u16 v) {
    data.push_back(static_cast<u8>(v));
    data.push_back(static_cast<u8>(v >> 8));
}

void put_u32(std::vector<u8>& data, u32 v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<u8>(v >> (8 * i)));
}

void append_device_info(const DeviceInfo& info, bool extended, std::vector<u8>& data) {
    put_u32(data, info.functions);
    for (u32 w : info.function_words) put_u32(data, w);
    put_u8(data, 0xFF);
    put_u8(data, 0);
    put_text(data, info.product, 30);
    put_text(data, kLicence, 60);
    put_u16(data, info.values[0]);
    put_u16(data, info.values[1]);
    // So far 16 + 2 + 30 + 60 + 4 = 112 bytes; the rest adds 25 + 11 + 44 = 80, making 192.
    if (!extended) return;
    put_text(data, info.version_head, 25);
    put_text(data, info.part_number, 11);
    put_text(data, info.version_tail, 44);
}

bool answer_info_command(const DeviceInfo& info, u8 command, std::vector<u8>& data, u8& code) {
    if (command == kCmdDeviceInfo) {
        append_device_info(info, false, data);
        code = kAnswerDeviceInfo;
        return true;
    }
    if (command == kCmdExtendedInfo) {
        append_device_info(info, true, data);
        code = kAnswerExtendedInfo;
        return true;
    }
    // Neither data nor code has been touched here, so the caller can go on to its own commands.
    return false;
}

}  // namespace quarl::maple
