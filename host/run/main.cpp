// The program's entry, as a list of stages: options, game description, disc
// and boot file, the machine, its devices, the window, sound and clock, the
// probes, the run to a stop condition (headless on this thread, or with a
// window on a game thread while this one pumps the window's events) and the
// end-of-run outputs.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/run/end_outputs.h"
#include "host/audio/audio_output.h"
#include "host/diagnostics/crash_handler.h"
#include "host/title/extension.h"
#include "host/run/game_config.h"
#include "host/run/input_script.h"
#include "host/live/live.h"
#include "host/live/live_rules.h"
#include "host/live/live_window.h"
#include "host/live/window_frame_hook.h"
#include "host/run/options.h"
#include "host/diagnostics/profiler.h"
#include "host/run/report.h"
#include "host/rewind/rewind.h"
#include "host/rewind/rewind_live.h"
#include "host/run/run_hooks.h"
#include "host/run/sha1.h"
#include "host/run/stop_run.h"
#include "platform/env/switches.h"
#include "platform/user_files.h"
#include "render/texture_pack.h"
#include "render/vehicle_pack.h"
#include "render/vk/context.h"
#include "render/vk/window.h"
#include "runtime/aica/aica.h"
#include "runtime/aica/rtc.h"
#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/iso9660.h"
#include "runtime/sh4/context.h"
#include "runtime/gdrom/mod_disc.h"
#include "runtime/hle/bios.h"
#include "runtime/hle/flash_image.h"
#include "runtime/holly/g2_dma.h"
#include "runtime/holly/system_block.h"
#include "runtime/machine/checkpoint_context.h"
#include "runtime/machine/machine.h"
#include "runtime/maple/bus.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "runtime/maple/vibration_pack.h"
#include "runtime/mem/mmio.h"
#include "runtime/pvr/core.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/dmac.h"
#include "runtime/sh4/registry.h"
#include "runtime/system/system.h"

namespace {

using namespace quarl;
using namespace quarl::host;
using ull = unsigned long long;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Reads at most limit bytes of a regular file; false when it is not one or
// cannot be read.
bool read_regular_file(const std::filesystem::path& path, std::vector<u8>& out, std::size_t limit) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    u8 buf[65536];
    std::size_t n;
    while (out.size() < limit && (n = std::fread(buf, 1, std::min(sizeof buf, limit - out.size()), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The crash handler's self-test: an invalid write to address 0 (which the
// undefined-behaviour checker must let through to the handler).
__attribute__((noinline, no_sanitize("undefined"))) void crash_self_test() {
    volatile int* volatile target = nullptr;
    *target = 0;
}

// The self-test QUARL_CRASH_TEST=game-thread: the thread that runs the guest
// overflows its stack as the run starts, which only an alternate signal
// stack of that thread's own can report.
volatile bool g_deeper = true;
__attribute__((noinline)) int overflow_stack(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return g_deeper ? overflow_stack(depth + 1) + pad[0] : 0;
}

// Ends the program before the run: the status main returns and the text for
// standard error, empty when there is nothing more to print (--help, or a
// failure its own code has reported).
struct SetupError {
    int status;
    std::string message;
};
using SetupResult = std::optional<SetupError>;

__attribute__((format(printf, 2, 3))) SetupError setup_error(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return {status, std::move(text)};
}

// A lower layer's failure as the entry's: its text as it stands, on a line of
// its own after the context it is printed under.
SetupError setup_error(int status, const char* context, const Error& error) {
    return {status, context + error.message + "\n"};
}

// Everything the stages build, in the order they build it, so that it is
// destroyed in the reverse order when the entry returns. Hooks hold
// references into it.
struct Entry {
    Entry(int argc, char** argv, Options& opts) : argc(argc), argv(argv), opts(opts) {}

    int argc;
    char** argv;
    Options& opts;
    bool crash_game_thread = false;
    bool card_named = false;  // the user's own arguments give --kvx
    const char* program = "quarl";
    GameConfig game;
    std::unique_ptr<gdrom::Disc> disc;
    std::vector<u8> boot;
    std::unique_ptr<Machine> machine;
    std::vector<u8> boot_snapshot;  // the boot area as the BIOS left it
    bool ta_seen = false;
    std::optional<DumpTa> dump_ta;
    std::function<void(unsigned, float, unsigned)> rumble;  // filled by the windowed run
    maple::MemoryCard* card = nullptr;
    maple::Controller* controller = nullptr;
    InputScript script;
    std::unique_ptr<Live> live;
    std::unique_ptr<PadPorts> pad_ports;
    std::unique_ptr<LiveFrameEnv> frame_env;
    std::unique_ptr<WindowFrameHook> frame_hook;
    AudioSink audio;
    AudioOutput output;
    std::optional<Watchdog> watchdog;
    OutputFile hash_file, log_file;
    CpuSamples samples;
    std::unique_ptr<CheckpointContext> checkpoint_context;
    std::unique_ptr<RewindMachineTest> machine_test;
    std::unique_ptr<HoldToRewind> rewind;
    const char* reason = kReasonReturned;
    int status = 0;
    double elapsed = 0;
};

// The crash handler first; this also makes standard output unbuffered.
void install_crash_handling(Entry& e) {
    install_crash_handler();
    // Past a file-size limit a write then fails with EFBIG, as on a full
    // disk, and the output that met it is reported and removed, where the
    // signal would end the program and leave the file cut short.
    std::signal(SIGXFSZ, SIG_IGN);
    const char* crash_test = env::text<env::Switch::crash_test>();
    e.crash_game_thread = crash_test && std::strcmp(crash_test, "game-thread") == 0;
    if (crash_test && !e.crash_game_thread) crash_self_test();
}

// The argument list, rewritten by the extensions when there are any, and the
// options; --help and --list-gpus end the program here.
SetupResult read_options(Entry& e) {
    int argc = e.argc;
    char** argv = e.argv;
    // Before the extensions add theirs.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--kvx") == 0) e.card_named = true;
        if (option_takes_value(argv[i])) ++i;
    }
    static std::vector<std::string> arg_strings;
    static std::vector<char*> arg_pointers;
    if (!extensions().empty()) {
        arg_strings.assign(argv, argv + argc);
        for (Extension* ext : extensions()) ext->adjust_arguments(arg_strings);
        for (std::string& s : arg_strings) arg_pointers.push_back(s.data());
        arg_pointers.push_back(nullptr);
        argc = static_cast<int>(arg_strings.size());
        argv = arg_pointers.data();
    }
    Options& opts = e.opts;
    opts.present_path = present_path_named(env::text<env::Switch::present_path>());
    if (int status = parse_options(argc, argv, opts, stdout, stderr); status >= 0) return SetupError{status, {}};
    if (opts.list_gpus) return SetupError{render::vk::list_gpus(stdout, stderr), {}};
    if (int status = check_options(opts, stderr); status >= 0) return SetupError{status, {}};
    e.program = argc > 0 ? argv[0] : "quarl";
    return {};
}

// The game description, and the input file checked before anything is made
// on disk (a new memory card), like the other files the run reads.
SetupResult load_game_file(Entry& e) {
    const Options& opts = e.opts;
    Expected<GameConfig> game = GameConfig::load(opts.config);
    if (!game) return setup_error(2, "", game.error());
    e.game = std::move(game).value();
    if (Expected<void> checked = check_input_file(opts.input_file); !checked)
        return setup_error(2, "", checked.error());
    return {};
}

// The disc (--disc wins over the description's), the boot file and the mod
// folders laid over the disc. A boot file path that is not a readable regular
// file (an empty binary.path names the folder itself) counts as unreadable,
// so the disc's own boot file is used, checked against the release this
// build was made from.
SetupResult open_disc_and_boot_file(Entry& e) {
    const Options& opts = e.opts;
    GameConfig& game = e.game;
    std::unique_ptr<gdrom::Disc>& disc = e.disc;
    std::vector<u8>& boot = e.boot;
    if (opts.disc) game.disc_image = std::filesystem::path(opts.disc);
    if (game.disc_image) {
        auto opened = gdrom::open_disc(*game.disc_image);
        if (!opened) return setup_error(2, "disc: ", opened.error());
        disc = std::move(opened).value();
    }
    if (!read_regular_file(game.binary_path, boot, SIZE_MAX)) {
        if (!disc) return setup_error(2, "cannot read %s\n", game.binary_path.c_str());
        std::string name;
        if (Expected<void> read = gdrom::load_boot_file(*disc, "", boot, &name); !read)
            return setup_error(2, "disc: %s: %s\n", disc->path.c_str(), read.error().message.c_str());
        const std::string digest = sha1_hex(boot.data(), boot.size());
        if (!game.sha1_1st_read.empty() && digest != game.sha1_1st_read)
            return setup_error(
                3,
                "disc: %s has SHA-1 %s, but this build was made from %s.\nThis is a different release or "
                "revision of the game; it cannot run here.\n",
                name.c_str(), digest.c_str(), game.sha1_1st_read.c_str());
    }
    if (!opts.mods.empty()) {
        if (!disc) return setup_error(2, "--mod needs a disc image (--disc or [disc] image)\n");
        std::string log;
        disc = gdrom::apply_mods(std::move(disc), opts.mods, log);
        std::fputs(log.c_str(), stdout);
        if (!log.empty() && log.back() != '\n') std::fputc('\n', stdout);
    }
    return {};
}

// The System and the BIOS with the disc, the flash image when one is given,
// the BIOS's boot, and the boot file in main RAM.
SetupResult build_machine(Entry& e) {
    const Options& opts = e.opts;
    const GameConfig& game = e.game;
    e.machine = std::make_unique<Machine>(e.disc.get());
    System* system = &e.machine->system();
    mem::VlMemory& memory = system->memory;
    hle::Bios* bios = &e.machine->bios();

    // The image is left alone unless the file is exactly one flash.
    static_assert(hle::kFlashSize == mem::VlMemory::flash_size);
    if (!opts.flash.empty()) {
        if (auto loaded = hle::load_flash_file(opts.flash, memory.flash.get()); !loaded)
            return setup_error(2, "", loaded.error());
        std::printf("flash: loaded %s\n", opts.flash.c_str());
    }
    // The digits of a flash record synthesised at boot.
    bios->record_byte3 = 1;
    bios->region = hle::region_code(game.region);
    bios->record_byte4 = bios->region == 2 ? 1 : 0;
    system->install();
    bios->boot(game.entry);
    // Reset and boot put this thread into the guest's floating-point mode
    // (rounding toward zero, flush to zero). The guest gets it back from
    // run_guest on whichever thread runs it; host work here keeps the host's
    // own mode, or sizes and printed figures come out truncated.
    sh4::apply_fpscr_host_mode(0);
    // The boot area the BIOS just filled, for the relocation finder.
    e.boot_snapshot.assign(memory.main_ram.get() + 0x8000, memory.main_ram.get() + 0x10000);
    // A boot file that does not fit in main RAM is refused.
    const std::vector<u8>& boot = e.boot;
    const u32 load_offset = game.load_address & 0xFFFFFF;
    if (boot.size() > mem::VlMemory::main_ram_size - load_offset)
        return setup_error(2, "boot file of %zu bytes does not fit in main RAM at offset 0x%06x (%u bytes there)\n",
                           boot.size(), load_offset, mem::VlMemory::main_ram_size - load_offset);
    if (!boot.empty()) std::memcpy(memory.main_ram.get() + load_offset, boot.data(), boot.size());
    return {};
}

// A memory card from --kvx for port A: loaded, or made when it is missing;
// null (and the run goes on without one) when another program holds it.
// A card the user named and cannot have ends the run; one added for them
// (an extension's default card) is left out with a line saying why.
SetupResult load_memory_card(const Options& opts, bool named, std::unique_ptr<maple::MemoryCard>& made) {
    made = maple::make_memory_card();
    const char* path = opts.kvx.c_str();
    auto refuse = [&](SetupError fatal, const std::string& why) -> SetupResult {
        made.reset();
        if (named) return fatal;
        std::fprintf(stderr, "memory card %s: %s: this run goes on without a memory card\n", path, why.c_str());
        return {};
    };
    const char* state = nullptr;  // said once the card is this program's
    switch (made->load(opts.kvx)) {
    case maple::MemoryCard::kLoaded: break;
    case maple::MemoryCard::kMissing:
        if (opts.no_create_kvx)
            return refuse(setup_error(2, "no memory card at %s (drop --no-create-kvx to make one)\n", path),
                          "no card there, and --no-create-kvx is given");
        made->format();
        if (!made->save_as(opts.kvx)) {
            // The system's reason, without the temporary's name before it.
            const std::string& why = made->save_error;
            const std::size_t colon = why.rfind(": ");
            return refuse(setup_error(2, "cannot create a memory card at %s\n", path),
                          "cannot create it: " + (colon == std::string::npos ? why : why.substr(colon + 2)));
        }
        state = "created, formatted and empty";
        break;
    case maple::MemoryCard::kWrongSize:
        return refuse(
            setup_error(2,
                        "%s is not a memory card image: a card is exactly %zu bytes.\nRefusing to touch it. Point "
                        "--kvx at a card, or at a path that does not exist yet and one will be made.\n",
                        path, maple::MemoryCard::kImageBytes),
            "not a memory card image (a card is exactly " + std::to_string(maple::MemoryCard::kImageBytes) +
                " bytes); it is left as it is");
    case maple::MemoryCard::kNotRegular:
        return refuse(setup_error(2, "%s is not a regular file: a memory card is a file of %zu bytes.\n", path,
                                  maple::MemoryCard::kImageBytes),
                      "not a regular file");
    default: {
        const std::string& why = made->load_error;
        return refuse(setup_error(2, "cannot read the memory card image %s%s%s%s\n", path, why.empty() ? "" : " (",
                                  why.c_str(), why.empty() ? "" : ")"),
                      why.empty() ? "cannot read it" : "cannot read it: " + why);
    }
    }
    // Two programs saving one card would each overwrite the other's saves.
    // The card is read again once it is this program's, so the saves of a
    // program that held it meanwhile are kept.
    switch (made->claim()) {
    case maple::MemoryCard::Claim::owned: break;
    case maple::MemoryCard::Claim::busy:
        std::fprintf(stderr, "memory card %s: in use by another program: this run goes on without a memory card\n",
                     path);
        made.reset();
        return {};
    case maple::MemoryCard::Claim::failed:
        std::fprintf(stderr, "memory card %s: cannot lock the card: another program may save to it too\n", path);
        break;
    case maple::MemoryCard::Claim::unreadable:
        return refuse(setup_error(2, "cannot read the memory card image %s\n", path), "cannot read it");
    }
    if (!state) state = made->is_formatted() ? "formatted" : "present but not formatted";
    std::printf("memory card %s: %s\n", path, state);
    if (made->read_only)
        std::fprintf(stderr,
                     "memory card %s: the file is read-only: the card is used read-only and saves to it are refused\n",
                     path);
    return {};
}

// The devices and the address map, the TA probes, port A (memory card,
// vibration pack, controller) and the input script on the vertical blank.
SetupResult add_devices(Entry& e) {
    const Options& opts = e.opts;
    Machine& machine = *e.machine;
    machine.map_devices(!env::flag<env::Switch::no_g1_stub>());
    System* system = &machine.system();
    pvr::Core* core = &machine.video();
    bool& ta_seen = e.ta_seen;
    if (opts.stop_on_ta) core->first_ta_write_hook = [&ta_seen] { throw_first_ta(ta_seen); };
    DumpTa& dump_ta = e.dump_ta.emplace(opts, *system, *core);
    if (!opts.dump_ta.empty() || opts.dump_ta_at_frame != 0)
        core->render_hook = [&dump_ta](const std::vector<u32>& words) { dump_ta.render(words); };

    maple::Bus* bus = &machine.maple();
    auto& rumble = e.rumble;
    if (!opts.kvx.empty()) {
        std::unique_ptr<maple::MemoryCard> made;
        if (SetupResult failed = load_memory_card(opts, e.card_named, made)) return failed;
        if (made) {
            e.card = made.get();
            bus->attach_unit(0, 0, std::move(made));
        }
    }
    auto pack = std::make_unique<maple::VibrationPack>();
    pack->hook = [&rumble](float strength, unsigned ms) {
        if (rumble) rumble(0, strength, ms);
    };
    bus->attach_unit(0, 1, std::move(pack));
    auto controller_owned = maple::make_controller();
    maple::Controller* controller = e.controller = controller_owned.get();
    bus->attach(0, std::move(controller_owned));

    InputScript& script = e.script;
    script.script_events = parse_press_script({script.shot_requested, script.quit_requested}, opts.press, 0);
    script.input_file = opts.input_file;
    script.script_only = opts.script_only;
    script.port_a = controller;
    script.bus = bus;
    System& sys = *system;
    script.extensions_frame = [&sys] {
        for (Extension* ext : extensions()) ext->on_guest_frame(sys);
    };
    system->spg.vblank_hook = [&script, &sys] { script.frame(sys.spg.frame_count()); };
    return {};
}

// With --window: the windowed run with its settings, the window, texture
// packs, bindings, overlays and rumble, its render and frame hooks chained
// after the ones installed before.
SetupResult open_window(Entry& e) {
    Options& opts = e.opts;
    if (!opts.window) return {};
    System* system = &e.machine->system();
    mem::VlMemory& memory = system->memory;
    pvr::Core* core = &e.machine->video();
    LiveSettings settings;
    settings.scale = opts.scale;
    settings.validation = opts.validation;
    settings.title = e.game.title.empty() ? "Quarlon" : e.game.title + " - Quarlon";
    settings.aspect = opts.render_aspect;
    settings.fullscreen = opts.fullscreen;
    settings.width = opts.width;
    settings.height = opts.height;
    settings.supersample = opts.supersample;
    settings.writeback = opts.framebuffer_writeback;
    settings.interpolate = opts.interpolate || opts.interpolate_auto;
    settings.interpolate_auto = opts.interpolate_auto && !opts.interpolate;
    settings.throttle = !opts.unthrottled;
    settings.sync_display = opts.sync_display;
    if (auto ns = env::nanoseconds<env::Switch::sync_margin_ms>()) settings.sync_margin_ns = *ns;
    if (auto ns = env::nanoseconds<env::Switch::sync_pad_ms>()) settings.sync_pad_ns = *ns;
    settings.read_back = opts.framebuffer_writeback || env::flag<env::Switch::no_direct_present>();
    settings.fps_shown = opts.fps;
    settings.screenshot_presented = opts.screenshot_presented;
    settings.present_mode = opts.present_mode;
    settings.present_path = opts.present_path;
    settings.screenshot_frames = opts.screenshot_at;
    settings.capture_at = opts.capture_at;
    settings.bindings_path = !opts.bindings.empty() ? opts.bindings : render::vk::default_bindings_path();
    settings.rumble_scale = static_cast<float>(opts.rumble / 100.0);
    // Overlays take the window's events and the menu key.
    for (Extension* ext : extensions())
        if (ext->is_overlay()) settings.overlays.push_back(ext);
    if (opts.bindings.empty() &&
        platform::left_at_former_place(render::vk::former_bindings_path(), settings.bindings_path))
        std::fprintf(stderr,
                     "bindings: an older version kept them in %s: they are read from %s now (move the file there "
                     "to keep them)\n",
                     render::vk::former_bindings_path().c_str(), settings.bindings_path.c_str());
    e.live = std::make_unique<Live>(memory, *core);
    Live& lv = *e.live;
    e.script.shot = [&lv] {
        lv.screenshot();
        std::fflush(stdout);
    };
    render::vk::set_gpu_choice(opts.gpu);
    if (Expected<void> opened = lv.open(settings); !opened) return setup_error(2, "window: ", opened.error());

    // The anisotropy in effect is what the device allows.
    render::TextureCache& cache = lv.texture_cache();
    cache.anisotropy = opts.anisotropy;
    const render::vk::Context& context = lv.context();
    const double anisotropy = context.anisotropy ? std::min<double>(opts.anisotropy, context.max_anisotropy) : 1.0;
    std::printf("graphics: supersampling %ux per axis; anisotropy %.0fx\n", opts.supersample, anisotropy);
    // Texture packs: each one's failure is reported and the run goes on.
    if (!opts.texture_pack.empty()) {
        const auto start = std::chrono::steady_clock::now();
        if (const Expected<void> indexed = cache.pack.index(opts.texture_pack, false))
            std::printf("texture pack: %s, %zu textures (indexed in %.1f ms)\n", opts.texture_pack.c_str(),
                        cache.pack.files.size(), ms_since(start));
        else
            std::printf("texture pack: %s\n", indexed.error().message.c_str());
    }
    if (!opts.ui_texture_pack.empty()) {
        const std::size_t before = cache.pack.files.size();
        if (const Expected<void> indexed = cache.pack.index(opts.ui_texture_pack, true))
            std::printf("menu texture pack: %s, %zu textures; smooth UI sampling\n", opts.ui_texture_pack.c_str(),
                        cache.pack.files.size() - before);
        else
            std::printf("menu texture pack: %s\n", indexed.error().message.c_str());
    }
    if (!opts.vehicle_texture_pack.empty()) {
        if (const Expected<void> loaded = cache.vehicle.load(opts.vehicle_texture_pack))
            std::printf("vehicle texture pack: %zu identities, native paint colours; 128 MiB demand cache\n",
                        cache.vehicle.statics.size() + cache.vehicle.paints.size());
        else
            std::printf("vehicle texture pack: %s\n", loaded.error().message.c_str());
    }
    if (!opts.dump_textures.empty()) {
        if (const Expected<void> opened = render::TextureDump::open(cache.pack, opts.dump_textures))
            std::printf("texture dump: writing new textures to %s\n", opts.dump_textures.c_str());
        else
            std::printf("texture dump: %s\n", opened.error().message.c_str());
    }
    if (opts.preload_textures && !cache.pack.files.empty()) {
        const u64 budget = opts.ui_texture_pack.empty() ? u64{128} << 20 : u64{384} << 20;
        const auto start = std::chrono::steady_clock::now();
        const u64 loaded = cache.pack.preload(budget);
        std::printf("textures: preloaded %zu PNGs before gameplay in %.2f ms (%zu MiB budget)\n",
                    static_cast<std::size_t>(loaded), ms_since(start), static_cast<std::size_t>(budget >> 20));
    }
    lv.load_bindings();
    if (lv.has_overlays()) fill_host_services(lv, opts.volume, opts.soft_clip);
    if (opts.rumble != 100) std::printf("rumble: %d%%\n", opts.rumble);
    e.rumble = [&lv](unsigned port, float strength, unsigned ms) { lv.window().input().rumble(port, strength, ms); };
    std::printf(!lv.has_overlays()
                    ? "F1 (or a pad's select button) opens the controller bindings\n"
                    : "Escape or a pad's select button opens the menu (an overlay may take F1: torvane's HUD "
                      "editor)\n");
    // Both hooks chain after the ones installed before.
    core->render_hook = chain_render_hook(std::move(core->render_hook), lv);
    e.pad_ports = std::make_unique<PadPorts>(lv, e.machine->maple(), e.script, e.rumble, e.controller);
    e.frame_env = std::make_unique<LiveFrameEnv>(lv, *system, *e.pad_ports);
    e.frame_hook = std::make_unique<WindowFrameHook>(lv.pacing(), *e.frame_env, opts.unthrottled);
    e.frame_hook->wrapped = std::move(system->spg.vblank_hook);
    WindowFrameHook& hook = *e.frame_hook;
    system->spg.vblank_hook = [&hook] { hook(); };
    return {};
}

// The sound chip with its sink (the recording, the histogram and the audio
// device, which plays at the volume), and the real-time clock. An audio
// device that does not open is reported and the run goes on silent.
SetupResult add_sound_and_clock(Entry& e) {
    Options& opts = e.opts;
    e.machine->map_sound();
    aica::Aica* aica = &e.machine->aica();
    aica->mixer.soft_clip = &opts.soft_clip;
    AudioSink& audio = e.audio;
    audio.record = !opts.wav.empty();
    AudioOutput& output = e.output;
    if (!opts.no_audio && (opts.audio || opts.window)) {
        if (const Expected<void> opened = output.open(44100))
            std::printf("audio: playing through the default device\n");
        else
            std::fprintf(stderr, "audio: %s\n", opened.error().message.c_str());
    }
    aica::Aica& chip = *aica;
    const int& volume = opts.volume;
    std::unique_ptr<Live>& live = e.live;
    aica->sample_sink = [&audio, &chip, &output, &volume, &live](s16 left, s16 right) {
        audio.sample(chip.arm.fetch_pc(), left, right);
        // Nothing is heard while rewind shows previews or replays.
        if (live && live->rewind_silenced()) return;
        if (volume == 100)
            output.push(left, right);
        else
            output.push(static_cast<s16>(left * volume / 100), static_cast<s16>(right * volume / 100));
    };
    e.machine->map_clock(opts.rtc_seed ? opts.rtc_seed : static_cast<u64>(std::time(nullptr)));
    return {};
}

// The stop conditions, write hash and write log, CPU sampling, the write
// watch, the entry and --dump checks, the extensions' start, and the
// rewind machine test or hold-to-rewind on the sync hook.
SetupResult add_probes(Entry& e) {
    const Options& opts = e.opts;
    System* system = &e.machine->system();
    System& sys = *system;
    mem::VlMemory& memory = system->memory;
    Watchdog& watchdog = e.watchdog.emplace(*system);
    watchdog.stop_on_unmapped = env::flag<env::Switch::stop_on_unmapped>();
    if (auto after = env::number<env::Switch::stop_unmapped_after>()) watchdog.unmapped_after = *after;
    if (watchdog.stop_on_unmapped)
        memory.unmapped_hook = [&watchdog](u32 a, u32 s, bool w) { watchdog.report_unmapped_access(a, s, w); };
    // A set-up failure below leaves none of these files behind.
    OutputFile& hash_file = e.hash_file;
    OutputFile& log_file = e.log_file;
    if (!opts.write_hash.empty()) {
        if (!open_output(hash_file, opts.write_hash)) return SetupError{2, {}};
        memory.tracing = true;
        memory.mask_segment = opts.mask_segment;
        std::fputs("# frame cycles hash writes\n", hash_file.get());
    }
    if (!opts.write_log.empty()) {
        if (!open_output(log_file, opts.write_log)) return SetupError{2, {}};
        memory.tracing = true;
        memory.mask_segment = opts.mask_segment;
        memory.log_first = opts.write_log_first;
        memory.log_end = opts.write_log_first + (opts.write_log_count ? opts.write_log_count : 1000000);
        FILE* lf = log_file.get();
        memory.write_log_hook = [lf, &sys](u64 index, u32 addr, u64 value, u32 size) {
            log_write(lf, sys.cpu, index, addr, value, size);
        };
    }
    // The samples go to their file as they are taken.
    CpuSamples& samples = e.samples;
    if (!opts.sample_file.empty() && !open_output(samples.file, opts.sample_file)) return SetupError{2, {}};
    watchdog.hash_file = hash_file.get();
    watchdog.max_frames = opts.max_frames;
    watchdog.max_seconds = opts.max_seconds;
    watchdog.interval = system->spg.line_period;
    watchdog.install();
    if (opts.sample) {
        const u64 every = opts.sample;
        int id = system->scheduler.add_event("sampler", nullptr);
        system->scheduler.events[id].callback = [&samples, &sys, id, every](u64 now, u64) {
            samples.add(sample_cpu(sys.cpu, now));
            sys.scheduler.schedule(id, every);
        };
        system->scheduler.schedule(id, every);
    }
    if (const char* watch = env::text<env::Switch::watch_write>()) {
        const u32 lo = static_cast<u32>(std::strtoul(watch, nullptr, 0)) & 0x1FFFFFFF;
        const char* colon = std::strchr(watch, ':');
        const u32 len = colon ? static_cast<u32>(std::strtoul(colon + 1, nullptr, 0)) : 4;
        memory.watch_lo = lo;
        memory.watch_hi = lo + len;
        memory.watch_hook = [&sys](u32 addr, u32 value, u32 size) {
            watch_write(stderr, sys.cpu, sys.spg.frame_count(), addr, value, size);
        };
    }

    if (!sh4::find_entry(e.game.entry, &memory))
        return setup_error(2, "no translated function at entry 0x%08x\n", e.game.entry);
    // A --dump range that does not fit the area it names is refused now,
    // not after the whole run.
    if (!opts.dump.empty()) {
        if (Expected<DumpRange> range = check_dump(memory, opts.dump); !range) return setup_error(2, "", range.error());
    }
    // The hooks above change the fast path.
    memory.update_fast_path();
    system->scheduler.profiling = profile_table_requested();
    for (Extension* ext : extensions()) ext->on_start(*system);
    // The machine test, headless and alone on the sync hook (an extension
    // may have put a probe there in on_start).
    if (rewind_machine_test_requested()) {
        if (opts.window || hash_file || log_file || system->sync_hook)
            return setup_error(2, "rewind machine test requires headless mode without another probe/write log\n");
        e.checkpoint_context = e.machine->make_checkpoint_context();
        e.machine_test = std::make_unique<RewindMachineTest>(*e.checkpoint_context, &e.controller->pad);
        RewindMachineTest& test = *e.machine_test;
        system->sync_hook = [&test](System& s) { test(s); };
    }
    // Hold-to-rewind.
    if (opts.rewind || rewind_requested()) {
        if (!opts.window || !e.live || system->sync_hook || hash_file || log_file || !opts.wav.empty())
            return setup_error(2, "rewind requires a window without another probe, write log or WAV recording\n");
        e.checkpoint_context = e.machine->make_checkpoint_context();
        RewindDriverOptions rewind_options;
        rewind_options.test = rewind_test_requested();
        rewind_options.host_pad_drives_port_a = !opts.script_only && opts.input_file.empty();
        e.rewind = std::make_unique<HoldToRewind>(*system, *e.checkpoint_context, *e.live, e.output, e.pad_ports->ports,
                                                  rewind_options);
        RewindDriver& driver = e.rewind->driver;
        system->sync_hook = [&driver](System& s) { driver(s); };
        std::printf("Experimental rewind: hold Backspace or the right stick button; 15 seconds, 256 MiB history\n");
    }
    return {};
}

// The run to its stop. With a window the guest runs on a game thread while
// this one moves the window's events into its queue, in waits of 5 ms.
void run_to_stop(Entry& e) {
    const Options& opts = e.opts;
    System* system = &e.machine->system();
    const std::unique_ptr<Live>& live = e.live;
    const char*& reason = e.reason;
    int& status = e.status;
    const bool crash_game_thread = e.crash_game_thread;
    const u32 entry = e.game.entry;
    const auto start = std::chrono::steady_clock::now();
    if (live && !env::flag<env::Switch::single_thread>()) {
        live->window().set_threaded(true);
        std::atomic<bool> done{false};
        std::thread game_thread([&] {
            // Alternate signal stacks are per thread: without its own, a
            // stack overflow here would end the process unreported.
            prepare_thread_for_crash_reports();
            if (crash_game_thread) overflow_stack(0);
            run_game(*system, entry, reason, status, opts.profile, opts.profile_interval);
            done = true;
        });
        while (!done.load()) live->window().pump_events(5);
        game_thread.join();
        live->window().set_threaded(false);
    } else {
        if (crash_game_thread) overflow_stack(0);
        run_game(*system, entry, reason, status, opts.profile, opts.profile_interval);
    }
    sh4::apply_fpscr_host_mode(0);  // the headless run leaves this thread in the guest's mode
    e.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // After the run nothing may dispatch scheduler events again: register
    // reads below would otherwise catch the scheduler up and run hooks
    // against a machine whose run is over.
    system->memory.mmio_hook = nullptr;
    system->spg.vblank_hook = nullptr;
    e.machine->video().render_hook = nullptr;
}

// The end-of-run outputs and the exit status. One that cannot be written
// whole says so and ends the run with status 1, unless the run set another
// already. The windowed run goes early, before the memory dumps.
int end_of_run(Entry& e) {
    const Options& opts = e.opts;
    const GameConfig& game = e.game;
    Machine& machine = *e.machine;
    System* system = &machine.system();
    mem::VlMemory& memory = system->memory;
    pvr::Core* core = &machine.video();
    const std::vector<u8>& boot = e.boot;
    const char* reason = e.reason;
    int& status = e.status;
    OutputFile& hash_file = e.hash_file;
    OutputFile& log_file = e.log_file;
    AudioOutput& output = e.output;
    const double elapsed = e.elapsed;
    auto output_failed = [&status] {
        if (status == 0) status = 1;
    };
    if (e.dump_ta && e.dump_ta->failed) output_failed();
    if (e.machine_test && !e.machine_test->passed()) {
        std::fprintf(stderr, "rewind machine test did not complete\n");
        status = 1;
    }
    for (Extension* ext : extensions()) ext->on_exit(*system, reason);
    if (system->scheduler.profiling && elapsed > 0) {
        const LiveCounters none;
        const LiveCounters& counters = e.live ? e.live->counters() : none;
        print_host_profile(stdout, system->scheduler, elapsed, counters.render_ns, counters.render_calls);
    }
    if (output.stream) {
        output.flush();
        std::fputs(output.summary().c_str(), stdout);
    }
    if (hash_file) {
        std::fprintf(hash_file.get(), "%llu %llu %016llx %llu\n", static_cast<ull>(system->spg.frame_count()),
                     static_cast<ull>(system->cpu.cycles), static_cast<ull>(memory.write_hash),
                     static_cast<ull>(memory.write_count));
        e.watchdog->hash_file = nullptr;
        if (finish_output(hash_file))
            std::printf("wrote %s: %llu writes hashed\n", opts.write_hash.c_str(),
                        static_cast<ull>(memory.write_count));
        else
            output_failed();
    }
    if (log_file) {
        memory.write_log_hook = nullptr;
        if (finish_output(log_file))
            std::printf("wrote %s\n", opts.write_log.c_str());
        else
            output_failed();
    }
    if (e.live) {
        if (e.live->files_failed()) output_failed();
        e.live->print_statistics(stdout);
        e.frame_hook.reset();
        e.frame_env.reset();
        e.pad_ports.reset();
        e.rumble = nullptr;
        services() = HostServices{};  // they reach into the windowed run
        e.live.reset();
    }
    if (!opts.dump_vram.empty()) {
        if (write_file(opts.dump_vram, memory.video_ram.get(), mem::VlMemory::video_ram_size))
            std::printf("wrote %s: %u bytes of video memory\n", opts.dump_vram.c_str(), mem::VlMemory::video_ram_size);
        else
            output_failed();
        if (!write_file(opts.dump_vram + ".regs", core->regs.data(), core->regs.size() * 4)) output_failed();
    }
    if (!opts.dump_aram.empty() && !write_file(opts.dump_aram, memory.sound_ram.get(), mem::VlMemory::sound_ram_size))
        output_failed();
    AudioSink& audio = e.audio;
    print_arm7_histogram(stdout, audio.histogram);
    if (!opts.wav.empty()) {
        if (write_wav(opts.wav, audio.wav))
            std::printf("wrote %s: %zu frames (%.1f s)\n", opts.wav.c_str(), audio.wav.size() / 2,
                        static_cast<double>(audio.wav.size() / 2) / 44100.0);
        else
            output_failed();
    }

    ReportData data;
    data.reason = reason;
    data.host_seconds = elapsed;
    gather_report(data, machine);
    const std::string report = build_report(data, boot, game.link_address, memory.main_ram.get());
    std::fputs(report.c_str(), stdout);
    // Copies the run called into first, then the other copies in low RAM.
    const std::vector<mem::FaultRecord> untranslated = system->untranslated.sorted();
    std::vector<GameConfig::Relocation> known = game.relocations;
    const std::string called_copies = suggest_target_relocations(
        untranslated, boot, game.link_address, memory.main_ram.get(), e.boot_snapshot, game.relocations, &known);
    const std::string relocations =
        suggest_relocations(memory.main_ram.get(), boot, game.link_address, game.load_address, e.boot_snapshot, known);
    if (!relocations.empty())
        std::printf("run-time copies of image code below the load address (candidate relocations):\n%s",
                    relocations.c_str());
    const std::string functions = suggest_functions(untranslated, game.link_address, boot.size(), game.extra);
    if (!write_suggestions(opts.suggest_config, e.program, reason, functions, called_copies + relocations,
                           untranslated.size()))
        output_failed();
    if (!opts.dump_flash.empty() && !write_file(opts.dump_flash, memory.flash.get(), mem::VlMemory::flash_size))
        output_failed();
    if (!opts.dump.empty() && !print_dump(stdout, memory, opts.dump)) output_failed();
    if (const std::string& serial = machine.serial().text; !serial.empty())
        std::printf("serial output (%zu bytes):\n%s\n", serial.size(), serial.c_str());
    if (!print_samples(e.samples)) output_failed();
    if (!opts.report.empty() && !write_file(opts.report, report.data(), report.size())) output_failed();
    if (opts.stop_on_ta && !e.ta_seen && status == 0) status = 1;
    return status;
}

int run_main(int argc, char** argv) {
    static Options opts;
    Entry entry{argc, argv, opts};
    install_crash_handling(entry);
    for (SetupResult (*stage)(Entry&) : {read_options, load_game_file, open_disc_and_boot_file, build_machine,
                                         add_devices, open_window, add_sound_and_clock, add_probes}) {
        if (SetupResult stop = stage(entry)) {
            std::fputs(stop->message.c_str(), stderr);
            return stop->status;
        }
    }
    run_to_stop(entry);
    return end_of_run(entry);
}

}  // namespace

int main(int argc, char** argv) { return run_main(argc, argv); }
