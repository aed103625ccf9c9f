// The port extension: the title's one implementation of the host's
// extension interface, registered before main. It rewrites the launch
// arguments, claims the port's options, prints its usage block, settles the
// aspect every guest frame, edits each decoded display list (title repair,
// sharp 2D, widescreen HUD) and saves the settings at exit.
#pragma once

#include <memory>

#include "host/title/extension.h"

namespace torvane {

// A new extension object in its initial state, as the registered one starts;
// the program itself uses only the registered instance.
std::unique_ptr<quarl::host::Extension> make_core();

}  // namespace torvane
