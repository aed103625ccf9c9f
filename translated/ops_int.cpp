/*
 * Fetches the hooks anew for each trap and throws std::runtime_error when there are none.
 */
#include "translated/ops_int.h"

#include <cstdio>
#include <stdexcept>

#include "runtime/sh4/hooks.h"

namespace quarl::sh4 {

void op_trapa(Context& ctx, Memory& mem, u32 imm) {
    Hooks* hooks = get_hooks();
    if (hooks == nullptr) {
        char text[80];
        // Only the low eight bits count: 0x1C3 is reported as 0xc3.
        std::snprintf(text, sizeof text, "trapa #0x%02x (return pc 0x%08x) with no System installed", imm & 0xFFu,
                      ctx.pc);
        throw std::runtime_error(text);
    }
    hooks->trapa(ctx, mem, imm & 0xFFu);
}

}  // namespace quarl::sh4
