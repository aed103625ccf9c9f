// Run once per value of QUARL_NO_FASTPATH (see CMakeLists.txt): the switch
// is read once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "runtime/mem/vl_memory.h"

using quarl::u32;
using quarl::mem::VlMemory;

namespace {

// The fast path is disabled by a value that is not empty and does not start with '0'. So "1"
// disables it, while "0" and even "01" do not.
bool expect_disabled() {
    const char* v = std::getenv("QUARL_NO_FASTPATH");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void expect_fields(const VlMemory& m, bool stores_observed) {
    const bool disabled = expect_disabled();
    EXPECT_EQ(m.ram_fast, disabled ? nullptr : m.main_ram.get());
    EXPECT_EQ(m.fast_writes, !disabled && !stores_observed);
    EXPECT_EQ(m.sq_fast, m.fast_writes ? m.store_queue.data() : nullptr);
    // Reads are never observed: only the switch takes sound RAM's base away.
    EXPECT_EQ(m.sound_fast, disabled ? nullptr : m.sound_ram.get());
}

}  // namespace

TEST(FastPath, ConstructorSetsTheInlineFields) {
    VlMemory m;
    expect_fields(m, false);
}

// Setting a field does not change the inline pointers by itself; update_fast_path works them out
// from the current state. So each case sets up, updates and then compares. A watch counts as an
// observer when it has both a hook and a range whose low end is below its high end.
TEST(FastPath, ObservedStoresTurnInlineWritesOff) {
    struct Case {
        const char* name;
        std::function<void(VlMemory&)> setup;
        bool observed;
    };
    const auto hook = [](u32, u32, u32) {};
    const Case cases[] = {
        {"tracing", [](VlMemory& m) { m.tracing = true; }, true},
        {"journaling", [](VlMemory& m) { m.journaling = true; }, true},
        {"watch with a range",
         [&](VlMemory& m) {
             m.watch_hook = hook;
             m.watch_lo = 0x0C000000;
             m.watch_hi = 0x0C000004;
         },
         true},
        {"watch hook, empty range", [&](VlMemory& m) { m.watch_hook = hook; }, false},
        {"watch range, no hook",
         [](VlMemory& m) {
             m.watch_lo = 0;
             m.watch_hi = 0x20000000;
         },
         false},
        {"unmapped and register hooks",
         [](VlMemory& m) {
             m.unmapped_hook = [](u32, u32, bool) {};
             m.mmio_hook = [] {};
         },
         false},
        {"mask_segment alone", [](VlMemory& m) { m.mask_segment = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlMemory m;
        c.setup(m);
        m.update_fast_path();
        expect_fields(m, c.observed);
    }

    VlMemory m;
    m.tracing = true;
    m.update_fast_path();
    m.tracing = false;
    m.update_fast_path();
    expect_fields(m, false);
}

TEST(FastPath, SwitchIsReadOncePerProcess) {
    VlMemory first;
    const bool was_disabled = first.ram_fast == nullptr;
    const char* old = std::getenv("QUARL_NO_FASTPATH");
    // Copied into a string because setenv may change or free the text that getenv pointed to.
    const std::string saved = old ? old : "";
    // Sets the switch to the opposite of what the process started with. If it were read again,
    // second would differ from first.
    setenv("QUARL_NO_FASTPATH", was_disabled ? "0" : "1", 1);
    VlMemory second;
    EXPECT_EQ(second.ram_fast == nullptr, was_disabled);
    // expect_disabled reads the environment at each call, so the starting value must be put back
    // for the other tests.
    if (old) {
        setenv("QUARL_NO_FASTPATH", saved.c_str(), 1);
    } else {
        unsetenv("QUARL_NO_FASTPATH");
    }
}
