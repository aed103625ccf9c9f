/*
 * Holds the process-wide extension list and services record, and clamps volume and render scale
 * into range.
 */
#include "host/title/extension.h"

namespace quarl::host {

std::vector<Extension*>& extensions() {
    // Built on the first call, so static initializers elsewhere can use it in any order.
    static std::vector<Extension*> registry;
    return registry;
}

HostServices& services() {
    static HostServices record;
    return record;
}

int volume_percent(float value) {
    if (!(value >= 0.0f)) value = 0.0f;  // NaN too
    if (value > 1.0f) value = 1.0f;
    // Adding 0.5 rounds to nearest: 0.125 gives 13.
    return static_cast<int>(value * 100.0f + 0.5f);
}

unsigned render_scale(unsigned value) {
    if (value == 0) return 1;
    return value > 8 ? 8 : value;
}

}  // namespace quarl::host
