/*
 * Holds the process-wide Hooks pointer; set_hooks replaces it without deleting the old object.
 */
#include "runtime/sh4/hooks.h"

namespace quarl::sh4 {

namespace {
Hooks* installed_hooks = nullptr;
}

Hooks* get_hooks() { return installed_hooks; }
void set_hooks(Hooks* hooks) { installed_hooks = hooks; }

}  // namespace quarl::sh4
