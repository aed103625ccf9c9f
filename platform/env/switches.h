// The program's environment switches: one table that names each switch with
// how its value is read, what holds when it is unset and what it does, and the
// reader every part of the program goes through. The reader looks a variable
// up at the call; a switch read once per process is cached by its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarl::env {

// How a switch's value is read.
enum class Reading : std::uint8_t {
    set,           // present with any value, the empty value included
    on,            // present, not empty and not beginning with '0'
    first_one,     // present and beginning with '1'
    text,          // the value as given, parsed where it is used
    number,        // an unsigned 64-bit number, C's base 0 (0x hexadecimal)
    milliseconds,  // a decimal number of milliseconds, read as nanoseconds
};

// One per switch, in the order of the table.
enum class Switch : std::uint8_t {
    present_path,
    single_thread,
    no_direct_present,
    sync_margin_ms,
    sync_pad_ms,
    spin_ms,
    phase_lock,
    dxgi_min_depth,
    dxgi_latest,
    stop_on_unmapped,
    stop_unmapped_after,
    watch_write,
    profile,
    crash_dir,
    crash_test,
    no_fastpath,
    no_g1_stub,
    trace_gdrom,
    trace_nonlocal,
    trace_irq_regs,
    pvr_watch,
    arm7_watch,
    aica_probe,
    audio_trace,
    no_fog,
    no_tile_clip,
    no_modvol,
    no_mipmaps,
    no_pipeline_cache,
    no_vram_invalidate,
    no_writeback_invalidate,
    tex_slow,
    dump_mips,
    shot_interp,
    swapchain_trace,
    rewind,
    rewind_test,
    rewind_machine_test,
    rewind_resume_probe,
    settings_file,
    no_launcher,
    no_hud_fix,
    no_sharp_2d,
};

struct SwitchInfo {
    Switch id;
    const char* name;
    Reading reading;
    const char* unset;    // what holds when the variable is absent
    const char* meaning;  // one line
};

inline constexpr SwitchInfo kSwitches[] = {
    {Switch::present_path, "QUARL_PRESENT_PATH", Reading::text, "`--present-path` decides",
     "`vulkan` or `dxgi`: the default of `--present-path`"},
    {Switch::single_thread, "QUARL_SINGLE_THREAD", Reading::on, "off",
     "a windowed run keeps the guest on the main thread"},
    {Switch::no_direct_present, "QUARL_NO_DIRECT_PRESENT", Reading::on, "off",
     "present through a CPU read-back, as `--framebuffer-writeback` does"},
    {Switch::sync_margin_ms, "QUARL_SYNC_MARGIN_MS", Reading::milliseconds, "the window's own",
     "display sync's margin"},
    {Switch::sync_pad_ms, "QUARL_SYNC_PAD_MS", Reading::milliseconds, "the window's own", "display sync's pad"},
    {Switch::spin_ms, "QUARL_SPIN_MS", Reading::text, "no busy-wait",
     "`MS`: busy-wait the last milliseconds of each frame's sleep (above 0, at most 1000)"},
    {Switch::phase_lock, "QUARL_PHASE_LOCK", Reading::text, "on",
     "beginning with 0 turns the DXGI path's phase lock off"},
    {Switch::dxgi_min_depth, "QUARL_DXGI_MIN_DEPTH", Reading::text, "the path's own",
     "`N`: the DXGI path's least queue depth"},
    {Switch::dxgi_latest, "QUARL_DXGI_LATEST", Reading::first_one, "off", "the DXGI path presents without vsync"},
    {Switch::stop_on_unmapped, "QUARL_STOP_ON_UNMAPPED", Reading::set, "off",
     "stop at the first unmapped memory access"},
    {Switch::stop_unmapped_after, "QUARL_STOP_UNMAPPED_AFTER", Reading::number, "0",
     "`FRAME`: the guest frame from which an unmapped access stops the run"},
    {Switch::watch_write, "QUARL_WATCH_WRITE", Reading::text, "off",
     "`ADDR[:LEN]`: print every guest store into that range (LEN 4 without one)"},
    {Switch::profile, "QUARL_PROFILE", Reading::on, "off", "time every scheduler event and print a host profile table"},
    {Switch::crash_dir, "QUARL_CRASH_DIR", Reading::text, "the per-user folder",
     "`DIR`: where crash reports go (empty counts as unset)"},
    {Switch::crash_test, "QUARL_CRASH_TEST", Reading::text, "off",
     "crash on purpose to test the handler; `game-thread`: overflow the game thread's stack instead"},
    {Switch::no_fastpath, "QUARL_NO_FASTPATH", Reading::on, "off",
     "every guest memory access through the full memory map"},
    {Switch::no_g1_stub, "QUARL_NO_G1_STUB", Reading::set, "off", "leave the register page at 0x005F7400 unmapped"},
    {Switch::trace_gdrom, "QUARL_TRACE_GDROM", Reading::set, "off", "trace drive calls"},
    {Switch::trace_nonlocal, "QUARL_TRACE_NONLOCAL", Reading::set, "off", "trace non-local returns"},
    {Switch::trace_irq_regs, "QUARL_TRACE_IRQ_REGS", Reading::set, "off", "trace registers changed by interrupts"},
    {Switch::pvr_watch, "QUARL_PVR_WATCH", Reading::text, "off", "`OFF,...`: trace writes to these video registers"},
    {Switch::arm7_watch, "QUARL_ARM7_WATCH", Reading::text, "off",
     "`ADDR[,N]`: trace the sound CPU at an address (N arrivals, 8 without one)"},
    {Switch::aica_probe, "QUARL_AICA_PROBE", Reading::text, "off",
     "`FIRST,N[,FILE]`: write the mixer's samples (to aica_probe.txt without a file)"},
    {Switch::audio_trace, "QUARL_AUDIO_TRACE", Reading::set, "off", "say when sound blocks are dropped"},
    {Switch::no_fog, "QUARL_NO_FOG", Reading::set, "off", "draw without fog"},
    {Switch::no_tile_clip, "QUARL_NO_TILE_CLIP", Reading::set, "off", "draw without tile clipping"},
    {Switch::no_modvol, "QUARL_NO_MODVOL", Reading::set, "off", "draw without modifier volumes"},
    {Switch::no_mipmaps, "QUARL_NO_MIPMAPS", Reading::set, "off", "draw without guest mip levels"},
    {Switch::no_pipeline_cache, "QUARL_NO_PIPELINE_CACHE", Reading::set, "off", "no pipeline cache file"},
    {Switch::no_vram_invalidate, "QUARL_NO_VRAM_INVALIDATE", Reading::set, "off",
     "keep textures when video memory changes them"},
    {Switch::no_writeback_invalidate, "QUARL_NO_WRITEBACK_INVALIDATE", Reading::set, "off",
     "keep textures when a write-back changes them"},
    {Switch::tex_slow, "QUARL_TEX_SLOW", Reading::text, "off", "`MS`: report texture decodes slower than that"},
    {Switch::dump_mips, "QUARL_DUMP_MIPS", Reading::text, "off", "`DIR`: dump the mip levels of new textures there"},
    {Switch::shot_interp, "QUARL_SHOT_INTERP", Reading::set, "off", "a screenshot also writes the in-between frame"},
    {Switch::swapchain_trace, "QUARL_SWAPCHAIN_TRACE", Reading::set, "off", "trace the swapchain"},
    {Switch::rewind, "ZVT_REWIND", Reading::first_one, "off", "rewind on, as `--rewind`"},
    {Switch::rewind_test, "ZVT_REWIND_TEST", Reading::first_one, "off", "rewind's automated holds"},
    {Switch::rewind_machine_test, "ZVT_REWIND_MACHINE_TEST", Reading::first_one, "off", "the headless checkpoint test"},
    {Switch::rewind_resume_probe, "ZVT_REWIND_RESUME_PROBE", Reading::first_one, "off", "a resume probe"},
    {Switch::settings_file, "TORVANE_SETTINGS", Reading::text, "the default file",
     "`FILE`: another settings file when no `--settings` is given"},
    {Switch::no_launcher, "TORVANE_NO_LAUNCHER", Reading::on, "off", "as `--no-launcher`"},
    {Switch::no_hud_fix, "TORVANE_NO_HUD_FIX", Reading::set, "off", "the port layer without its HUD correction"},
    {Switch::no_sharp_2d, "TORVANE_NO_SHARP_2D", Reading::set, "off", "the port layer without point-sampled 2D"},
};

inline constexpr std::size_t kSwitchCount = sizeof kSwitches / sizeof kSwitches[0];

constexpr const SwitchInfo& info(Switch s) { return kSwitches[static_cast<std::size_t>(s)]; }

// Each entry sits at the index of its id, so info() is a plain look-up.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < kSwitchCount; ++i)
        if (static_cast<std::size_t>(kSwitches[i].id) != i) return false;
    return true;
}
static_assert(table_in_order(), "kSwitches must list the switches in the order of Switch");

// The readings of a value (null: the variable is unset).
bool flag_value(Reading reading, const char* value);
std::optional<std::uint64_t> number_value(const char* value);
// Nanoseconds of a number of milliseconds read with atof; nothing when the
// result is not finite or does not fit a signed 64-bit integer.
std::optional<std::int64_t> nanoseconds_value(const char* value);

// The variable's value as it is now, null when unset.
const char* lookup(const char* name);

template <Switch S>
bool flag() {
    constexpr Reading r = info(S).reading;
    static_assert(r == Reading::set || r == Reading::on || r == Reading::first_one, "not a flag");
    return flag_value(r, lookup(info(S).name));
}

template <Switch S>
const char* text() {
    static_assert(info(S).reading == Reading::text, "not a text switch");
    return lookup(info(S).name);
}

template <Switch S>
std::optional<std::uint64_t> number() {
    static_assert(info(S).reading == Reading::number, "not a number switch");
    return number_value(lookup(info(S).name));
}

template <Switch S>
std::optional<std::int64_t> nanoseconds() {
    static_assert(info(S).reading == Reading::milliseconds, "not a milliseconds switch");
    return nanoseconds_value(lookup(info(S).name));
}

// The README's section on the switches, made from the table.
std::string readme_section();

}  // namespace quarl::env
