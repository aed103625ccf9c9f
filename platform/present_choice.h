// The window's two presentation choices, as the command line names them:
// the options choose them and the window acts on them.
#pragma once

#include <cstdint>

namespace quarl::platform {

// Which presentation path the window takes; only dxgi asks for the DXGI
// presenter, the other two use the Vulkan swapchain.
enum class PresentPath : std::uint8_t { unnamed, vulkan, dxgi };

// How the swapchain paces presents.
enum class PresentMode : std::uint8_t { vsync, mailbox, immediate };

}  // namespace quarl::platform
