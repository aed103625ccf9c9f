// The program's entry, as a list of stages: options, game description, disc
// and boot file, the machine, its devices, the window, sound and clock, the
// probes, the run to a stop condition (headless on this thread, or with a
// window on a game thread while this one pumps the window's events) and the
// end-of-run outputs. Each stage takes only the parts of the entry it uses.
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

// A stage that ends the program (a failure, or --help) gives the status to
// end with in its Error, and the text for standard error, empty when there
// is nothing more to print.
__attribute__((format(printf, 2, 3))) Error stop(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return {std::move(text), status};
}

// A lower layer's failure as the entry's: its text as it stands, on a line of
// its own after the context it is printed under.
Error stop(int status, const char* context, const Error& error) { return {context + error.message + "\n", status}; }

// The command line the options were read from. The extensions' rewritten
// arguments live here for the whole run: options keep pointers into them.
struct CommandLine {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    bool card_named = false;  // the user's own arguments give --kvx
    const char* program = "quarl";
};

// The video core's probes: the first TA write and the display-list dump.
struct TaProbes {
    bool seen = false;
    std::optional<DumpTa> dump;
};

// Port A's devices, and the rumble the windowed run drives.
struct PortA {
    RumbleFunction rumble;  // empty headless
    maple::MemoryCard* card = nullptr;
    maple::Controller* controller = nullptr;
};

// The windowed run and what joins it to the machine.
struct Windowed {
    std::unique_ptr<Live> live;
    std::unique_ptr<PadPorts> pad_ports;
    std::unique_ptr<LiveFrameEnv> frame_env;
    std::unique_ptr<WindowFrameHook> frame_hook;
};

struct Sound {
    AudioSink sink;
    AudioOutput output;
};

// The stop conditions and the files that follow the run as it goes.
struct Probes {
    std::optional<Watchdog> watchdog;
    OutputFile hash_file, log_file;
    CpuSamples samples;
};

// The checkpoint context with the rewind machine test or hold-to-rewind.
struct Rewind {
    std::unique_ptr<CheckpointContext> context;
    std::unique_ptr<RewindMachineTest> machine_test;
    std::unique_ptr<HoldToRewind> hold;
};

struct RunEnd {
    const char* reason = kReasonReturned;
    int status = 0;
    double elapsed = 0;  // host seconds
};

// Everything the stages build, in the order they build it, so that it is
// destroyed in the reverse order when the entry returns. Hooks hold
// references into it.
struct Entry {
    CommandLine line;
    Options opts;
    GameConfig game;
    std::unique_ptr<gdrom::Disc> disc;
    std::vector<u8> boot;
    std::unique_ptr<Machine> machine;
    std::vector<u8> boot_snapshot;  // the boot area as the BIOS left it
    TaProbes ta;
    PortA port_a;
    InputScript script;
    Windowed windowed;
    Sound sound;
    Probes probes;
    Rewind rewind;
    RunEnd end;
};

// The crash handler first; this also makes standard output unbuffered.
// True when the game thread is to overflow its stack as the run starts.
bool install_crash_handling() {
    install_crash_handler();
    // Past a file-size limit a write then fails with EFBIG, as on a full
    // disk, and the output that met it is reported and removed, where the
    // signal would end the program and leave the file cut short.
    std::signal(SIGXFSZ, SIG_IGN);
    const char* crash_test = env::text<env::Switch::crash_test>();
    const bool game_thread = crash_test && std::strcmp(crash_test, "game-thread") == 0;
    if (crash_test && !game_thread) crash_self_test();
    return game_thread;
}

// The argument list, rewritten by the extensions when there are any, and the
// options; --help and --list-gpus end the program here.
Expected<void> read_options(int argc, char** argv, CommandLine& line, Options& opts) {
    // Before the extensions add theirs.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--kvx") == 0) line.card_named = true;
        if (option_takes_value(argv[i])) ++i;
    }
    if (!extensions().empty()) {
        line.strings.assign(argv, argv + argc);
        for (Extension* ext : extensions()) ext->adjust_arguments(line.strings);
        for (std::string& s : line.strings) line.pointers.push_back(s.data());
        line.pointers.push_back(nullptr);
        argc = static_cast<int>(line.strings.size());
        argv = line.pointers.data();
    }
    opts.present_path = present_path_named(env::text<env::Switch::present_path>());
    if (int status = parse_options(argc, argv, opts, stdout, stderr); status >= 0) return Error{{}, status};
    if (opts.list_gpus) return Error{{}, render::vk::list_gpus(stdout, stderr)};
    if (int status = check_options(opts, stderr); status >= 0) return Error{{}, status};
    line.program = argc > 0 ? argv[0] : "quarl";
    return {};
}

// The game description, and the input file checked before anything is made
// on disk (a new memory card), like the other files the run reads.
Expected<void> load_game_file(const Options& opts, GameConfig& game) {
    Expected<GameConfig> loaded = GameConfig::load(opts.config);
    if (!loaded) return stop(2, "", loaded.error());
    game = std::move(loaded).value();
    if (Expected<void> checked = check_input_file(opts.input_file); !checked) return stop(2, "", checked.error());
    return {};
}

// The disc (--disc wins over the description's), the boot file and the mod
// folders laid over the disc. A boot file path that is not a readable regular
// file (an empty binary.path names the folder itself) counts as unreadable,
// so the disc's own boot file is used, checked against the release this
// build was made from.
Expected<void> open_disc_and_boot_file(const Options& opts, GameConfig& game, std::unique_ptr<gdrom::Disc>& disc,
                                       std::vector<u8>& boot) {
    if (opts.disc) game.disc_image = std::filesystem::path(opts.disc);
    if (game.disc_image) {
        auto opened = gdrom::open_disc(*game.disc_image);
        if (!opened) return stop(2, "disc: ", opened.error());
        disc = std::move(opened).value();
    }
    if (!read_regular_file(game.binary_path, boot, SIZE_MAX)) {
        if (!disc) return stop(2, "cannot read %s\n", game.binary_path.c_str());
        std::string name;
        if (Expected<void> read = gdrom::load_boot_file(*disc, "", boot, &name); !read)
            return stop(2, "disc: %s: %s\n", disc->path.c_str(), read.error().message.c_str());
        const std::string digest = sha1_hex(boot.data(), boot.size());
        if (!game.sha1_1st_read.empty() && digest != game.sha1_1st_read)
            return stop(3,
                        "disc: %s has SHA-1 %s, but this build was made from %s.\nThis is a different release or "
                        "revision of the game; it cannot run here.\n",
                        name.c_str(), digest.c_str(), game.sha1_1st_read.c_str());
    }
    if (!opts.mods.empty()) {
        if (!disc) return stop(2, "--mod needs a disc image (--disc or [disc] image)\n");
        std::string log;
        disc = gdrom::apply_mods(std::move(disc), opts.mods, log);
        std::fputs(log.c_str(), stdout);
        if (!log.empty() && log.back() != '\n') std::fputc('\n', stdout);
    }
    return {};
}

// The System and the BIOS with the disc, the flash image when one is given,
// the BIOS's boot, the boot area as it left it, and the boot file in main RAM.
Expected<void> build_machine(const Options& opts, const GameConfig& game, gdrom::Disc* disc,
                             const std::vector<u8>& boot, std::unique_ptr<Machine>& machine,
                             std::vector<u8>& boot_snapshot) {
    machine = std::make_unique<Machine>(disc);
    System& system = machine->system();
    mem::VlMemory& memory = system.memory;
    hle::Bios& bios = machine->bios();

    // The image is left alone unless the file is exactly one flash.
    static_assert(hle::kFlashSize == mem::VlMemory::flash_size);
    if (!opts.flash.empty()) {
        if (auto loaded = hle::load_flash_file(opts.flash, memory.flash.get()); !loaded)
            return stop(2, "", loaded.error());
        std::printf("flash: loaded %s\n", opts.flash.c_str());
    }
    // The digits of a flash record synthesised at boot.
    bios.record_byte3 = 1;
    bios.region = hle::region_code(game.region);
    bios.record_byte4 = bios.region == 2 ? 1 : 0;
    system.install();
    bios.boot(game.entry);
    // Reset and boot put this thread into the guest's floating-point mode
    // (rounding toward zero, flush to zero). The guest gets it back from
    // run_guest on whichever thread runs it; host work here keeps the host's
    // own mode, or sizes and printed figures come out truncated.
    sh4::apply_fpscr_host_mode(0);
    // The boot area the BIOS just filled, for the relocation finder.
    boot_snapshot.assign(memory.main_ram.get() + 0x8000, memory.main_ram.get() + 0x10000);
    // A boot file that does not fit in main RAM is refused.
    const u32 load_offset = game.load_address & 0xFFFFFF;
    if (boot.size() > mem::VlMemory::main_ram_size - load_offset)
        return stop(2, "boot file of %zu bytes does not fit in main RAM at offset 0x%06x (%u bytes there)\n",
                    boot.size(), load_offset, mem::VlMemory::main_ram_size - load_offset);
    if (!boot.empty()) std::memcpy(memory.main_ram.get() + load_offset, boot.data(), boot.size());
    return {};
}

// A memory card from --kvx for port A: loaded, or made when it is missing;
// null (and the run goes on without one) when another program holds it.
// A card the user named and cannot have ends the run; one added for them
// (an extension's default card) is left out with a line saying why.
Expected<void> load_memory_card(const Options& opts, bool named, std::unique_ptr<maple::MemoryCard>& made) {
    made = maple::make_memory_card();
    const char* path = opts.kvx.c_str();
    auto refuse = [&](Error fatal, const std::string& why) -> Expected<void> {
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
            return refuse(stop(2, "no memory card at %s (drop --no-create-kvx to make one)\n", path),
                          "no card there, and --no-create-kvx is given");
        made->format();
        if (!made->save_as(opts.kvx)) {
            // The system's reason, without the temporary's name before it.
            const std::string& why = made->save_error;
            const std::size_t colon = why.rfind(": ");
            return refuse(stop(2, "cannot create a memory card at %s\n", path),
                          "cannot create it: " + (colon == std::string::npos ? why : why.substr(colon + 2)));
        }
        state = "created, formatted and empty";
        break;
    case maple::MemoryCard::kWrongSize:
        return refuse(stop(2,
                           "%s is not a memory card image: a card is exactly %zu bytes.\nRefusing to touch it. Point "
                           "--kvx at a card, or at a path that does not exist yet and one will be made.\n",
                           path, maple::MemoryCard::kImageBytes),
                      "not a memory card image (a card is exactly " + std::to_string(maple::MemoryCard::kImageBytes) +
                          " bytes); it is left as it is");
    case maple::MemoryCard::kNotRegular:
        return refuse(stop(2, "%s is not a regular file: a memory card is a file of %zu bytes.\n", path,
                           maple::MemoryCard::kImageBytes),
                      "not a regular file");
    default: {
        const std::string& why = made->load_error;
        return refuse(stop(2, "cannot read the memory card image %s%s%s%s\n", path, why.empty() ? "" : " (",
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
        return refuse(stop(2, "cannot read the memory card image %s\n", path), "cannot read it");
    }
    if (!state) state = made->is_formatted() ? "formatted" : "present but not formatted";
    std::printf("memory card %s: %s\n", path, state);
    if (made->read_only)
        std::fprintf(stderr,
                     "memory card %s: the file is read-only: the card is used read-only and saves to it are refused\n",
                     path);
    return {};
}

// The first-TA stop and the display-list dump on the video core's hooks.
void add_ta_probes(const Options& opts, Machine& machine, TaProbes& ta) {
    pvr::Core& core = machine.video();
    bool& seen = ta.seen;
    if (opts.stop_on_ta) core.first_ta_write_hook = [&seen] { throw_first_ta(seen); };
    DumpTa& dump = ta.dump.emplace(opts, machine.system(), core);
    if (!opts.dump_ta.empty() || opts.dump_ta_at_frame != 0)
        core.render_hook = [&dump](const std::vector<u32>& words) { dump.render(words); };
}

// Port A: the memory card from --kvx, a vibration pack whose rumble goes to
// the windowed run, and the controller.
Expected<void> attach_port_a(const Options& opts, bool card_named, maple::Bus& bus, PortA& port_a) {
    if (!opts.kvx.empty()) {
        std::unique_ptr<maple::MemoryCard> made;
        if (Expected<void> loaded = load_memory_card(opts, card_named, made); !loaded) return loaded;
        if (made) {
            port_a.card = made.get();
            bus.attach_unit(0, 0, std::move(made));
        }
    }
    bus.attach_unit(0, 1, make_vibration_pack(port_a.rumble, 0));
    auto controller = maple::make_controller();
    port_a.controller = controller.get();
    bus.attach(0, std::move(controller));
    return {};
}

// The --press script and the input file on the vertical blank, with the
// extensions' per-frame calls.
void start_input_script(const Options& opts, Machine& machine, maple::Controller* port_a, InputScript& script) {
    script.script_events = parse_press_script({script.shot_requested, script.quit_requested}, opts.press, 0);
    script.input_file = opts.input_file;
    script.script_only = opts.script_only;
    script.port_a = port_a;
    script.bus = &machine.maple();
    System& sys = machine.system();
    script.extensions_frame = [&sys] {
        for (Extension* ext : extensions()) ext->on_guest_frame(sys);
    };
    sys.spg.vblank_hook = [&script, &sys] { script.frame(sys.spg.frame_count()); };
}

// The devices and the address map, the TA probes, port A and the input
// script.
Expected<void> add_devices(const Options& opts, bool card_named, Machine& machine, TaProbes& ta, PortA& port_a,
                           InputScript& script) {
    machine.map_devices(!env::flag<env::Switch::no_g1_stub>());
    add_ta_probes(opts, machine, ta);
    if (Expected<void> attached = attach_port_a(opts, card_named, machine.maple(), port_a); !attached) return attached;
    start_input_script(opts, machine, port_a.controller, script);
    return {};
}

// What the windowed run is opened with.
LiveSettings live_settings(const Options& opts, const GameConfig& game) {
    LiveSettings settings;
    settings.scale = opts.scale;
    settings.validation = opts.validation;
    settings.title = game.title.empty() ? "Quarlon" : game.title + " - Quarlon";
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
    if (opts.bindings.empty() &&
        platform::left_at_former_place(render::vk::former_bindings_path(), settings.bindings_path))
        std::fprintf(stderr,
                     "bindings: an older version kept them in %s: they are read from %s now (move the file there "
                     "to keep them)\n",
                     render::vk::former_bindings_path().c_str(), settings.bindings_path.c_str());
    settings.rumble_scale = static_cast<float>(opts.rumble / 100.0);
    // Overlays take the window's events and the menu key.
    for (Extension* ext : extensions())
        if (ext->is_overlay()) settings.overlays.push_back(ext);
    return settings;
}

// The windowed run made and opened, the input script's screenshot action
// going to it.
Expected<void> open_live(const Options& opts, const GameConfig& game, Machine& machine, InputScript& script,
                         std::unique_ptr<Live>& made) {
    const LiveSettings settings = live_settings(opts, game);
    made = std::make_unique<Live>(machine.system().memory, machine.video());
    Live& live = *made;
    script.shot = [&live] {
        live.screenshot();
        std::fflush(stdout);
    };
    render::vk::set_gpu_choice(opts.gpu);
    if (Expected<void> opened = live.open(settings); !opened) return stop(2, "window: ", opened.error());
    return {};
}

// The texture cache's filtering (the anisotropy in effect is what the
// device allows) and the texture packs; each pack's failure is reported and
// the run goes on.
void load_texture_packs(const Options& opts, Live& live) {
    render::TextureCache& cache = live.texture_cache();
    cache.anisotropy = opts.anisotropy;
    const render::vk::Context& context = live.context();
    const double anisotropy = context.anisotropy ? std::min<double>(opts.anisotropy, context.max_anisotropy) : 1.0;
    std::printf("graphics: supersampling %ux per axis; anisotropy %.0fx\n", opts.supersample, anisotropy);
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
}

// The bindings file, the host services for overlays and the vibration
// packs' rumble through the window's pads.
void connect_controls(Options& opts, Live& live, RumbleFunction& rumble) {
    live.load_bindings();
    if (live.has_overlays()) fill_host_services(live, opts.volume, opts.soft_clip);
    if (opts.rumble != 100) std::printf("rumble: %d%%\n", opts.rumble);
    rumble = [&live](unsigned port, float strength, unsigned ms) { live.window().input().rumble(port, strength, ms); };
    std::printf(!live.has_overlays()
                    ? "F1 (or a pad's select button) opens the controller bindings\n"
                    : "Escape or a pad's select button opens the menu (an overlay may take F1: torvane's HUD "
                      "editor)\n");
}

// The render hook and the vertical-blank hook, each chained after the one
// installed before: the windowed run renders each list, and presents, paces
// and reads the pads each frame.
void add_frame_hooks(const Options& opts, Machine& machine, InputScript& script, PortA& port_a, Windowed& windowed) {
    Live& live = *windowed.live;
    System& system = machine.system();
    pvr::Core& core = machine.video();
    core.render_hook = chain_render_hook(std::move(core.render_hook), live);
    windowed.pad_ports = std::make_unique<PadPorts>(live, machine.maple(), script, port_a.rumble, port_a.controller);
    windowed.frame_env = std::make_unique<LiveFrameEnv>(live, system, *windowed.pad_ports);
    windowed.frame_hook = std::make_unique<WindowFrameHook>(live.pacing(), *windowed.frame_env, opts.unthrottled);
    windowed.frame_hook->wrapped = std::move(system.spg.vblank_hook);
    WindowFrameHook& hook = *windowed.frame_hook;
    system.spg.vblank_hook = [&hook] { hook(); };
}

// With --window: the windowed run opened, its texture packs, the controls,
// and its hooks.
Expected<void> open_window(Options& opts, const GameConfig& game, Machine& machine, InputScript& script, PortA& port_a,
                           Windowed& windowed) {
    if (!opts.window) return {};
    if (Expected<void> opened = open_live(opts, game, machine, script, windowed.live); !opened) return opened;
    load_texture_packs(opts, *windowed.live);
    connect_controls(opts, *windowed.live, port_a.rumble);
    add_frame_hooks(opts, machine, script, port_a, windowed);
    return {};
}

// The sound chip with its sink (the recording, the histogram and the audio
// device, which plays at the volume), and the real-time clock. An audio
// device that does not open is reported and the run goes on silent.
void add_sound_and_clock(Options& opts, Machine& machine, Sound& sound, const std::unique_ptr<Live>& live) {
    machine.map_sound();
    aica::Aica& chip = machine.aica();
    chip.mixer.soft_clip = &opts.soft_clip;
    AudioSink& sink = sound.sink;
    sink.record = !opts.wav.empty();
    AudioOutput& output = sound.output;
    if (!opts.no_audio && (opts.audio || opts.window)) {
        if (const Expected<void> opened = output.open(44100))
            std::printf("audio: playing through the default device\n");
        else
            std::fprintf(stderr, "audio: %s\n", opened.error().message.c_str());
    }
    const int& volume = opts.volume;
    chip.sample_sink = [&sink, &chip, &output, &volume, &live](s16 left, s16 right) {
        sink.sample(chip.arm.fetch_pc(), left, right);
        // Nothing is heard while rewind shows previews or replays.
        if (live && live->rewind_silenced()) return;
        if (volume == 100)
            output.push(left, right);
        else
            output.push(static_cast<s16>(left * volume / 100), static_cast<s16>(right * volume / 100));
    };
    machine.map_clock(opts.rtc_seed ? opts.rtc_seed : static_cast<u64>(std::time(nullptr)));
}

// The stop conditions on the "watchdog" event (the first unmapped access,
// the frame and time limits, with the write hash's lines), the write hash
// and write log, and the CPU samples' file. A file that cannot be opened
// ends the run before it starts, and none of them is left behind.
Expected<void> open_write_files(const Options& opts, Machine& machine, Probes& probes) {
    System& sys = machine.system();
    mem::VlMemory& memory = sys.memory;
    Watchdog& watchdog = probes.watchdog.emplace(sys);
    watchdog.stop_on_unmapped = env::flag<env::Switch::stop_on_unmapped>();
    if (auto after = env::number<env::Switch::stop_unmapped_after>()) watchdog.unmapped_after = *after;
    if (watchdog.stop_on_unmapped)
        memory.unmapped_hook = [&watchdog](u32 a, u32 s, bool w) { watchdog.report_unmapped_access(a, s, w); };
    OutputFile& hash_file = probes.hash_file;
    OutputFile& log_file = probes.log_file;
    if (!opts.write_hash.empty()) {
        if (!open_output(hash_file, opts.write_hash)) return Error{{}, 2};
        memory.tracing = true;
        memory.mask_segment = opts.mask_segment;
        std::fputs("# frame cycles hash writes\n", hash_file.get());
    }
    if (!opts.write_log.empty()) {
        if (!open_output(log_file, opts.write_log)) return Error{{}, 2};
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
    if (!opts.sample_file.empty() && !open_output(probes.samples.file, opts.sample_file)) return Error{{}, 2};
    watchdog.hash_file = hash_file.get();
    watchdog.max_frames = opts.max_frames;
    watchdog.max_seconds = opts.max_seconds;
    watchdog.interval = sys.spg.line_period;
    watchdog.install();
    return {};
}

// --sample every N cycles, and QUARL_WATCH_WRITE's range.
void add_cpu_probes(const Options& opts, Machine& machine, CpuSamples& samples) {
    System& sys = machine.system();
    if (opts.sample) {
        const u64 every = opts.sample;
        int id = sys.scheduler.add_event("sampler", nullptr);
        sys.scheduler.events[id].callback = [&samples, &sys, id, every](u64 now, u64) {
            samples.add(sample_cpu(sys.cpu, now));
            sys.scheduler.schedule(id, every);
        };
        sys.scheduler.schedule(id, every);
    }
    if (const char* watch = env::text<env::Switch::watch_write>()) {
        mem::VlMemory& memory = sys.memory;
        const u32 lo = static_cast<u32>(std::strtoul(watch, nullptr, 0)) & 0x1FFFFFFF;
        const char* colon = std::strchr(watch, ':');
        const u32 len = colon ? static_cast<u32>(std::strtoul(colon + 1, nullptr, 0)) : 4;
        memory.watch_lo = lo;
        memory.watch_hi = lo + len;
        memory.watch_hook = [&sys](u32 addr, u32 value, u32 size) {
            watch_write(stderr, sys.cpu, sys.spg.frame_count(), addr, value, size);
        };
    }
}

// The translated entry function, and a --dump range that does not fit the
// area it names, refused now rather than after the whole run; then the fast
// path (the hooks above change it), the host profile and the extensions'
// start.
Expected<void> check_and_start(const Options& opts, const GameConfig& game, Machine& machine) {
    System& sys = machine.system();
    mem::VlMemory& memory = sys.memory;
    if (!sh4::find_entry(game.entry, &memory)) return stop(2, "no translated function at entry 0x%08x\n", game.entry);
    if (!opts.dump.empty()) {
        if (Expected<DumpRange> range = check_dump(memory, opts.dump); !range) return stop(2, "", range.error());
    }
    memory.update_fast_path();
    sys.scheduler.profiling = profile_table_requested();
    for (Extension* ext : extensions()) ext->on_start(sys);
    return {};
}

// The rewind machine test, headless and alone on the sync hook (an extension
// may have put a probe there in on_start), or hold-to-rewind in a window.
Expected<void> add_rewind(const Options& opts, Machine& machine, const Probes& probes, const PortA& port_a,
                          Windowed& windowed, Sound& sound, Rewind& rewind) {
    System& sys = machine.system();
    const bool other_probe = probes.hash_file || probes.log_file;
    if (rewind_machine_test_requested()) {
        if (opts.window || other_probe || sys.sync_hook)
            return stop(2, "rewind machine test requires headless mode without another probe/write log\n");
        rewind.context = machine.make_checkpoint_context();
        rewind.machine_test = std::make_unique<RewindMachineTest>(*rewind.context, &port_a.controller->pad);
        RewindMachineTest& test = *rewind.machine_test;
        sys.sync_hook = [&test](System& s) { test(s); };
    }
    if (opts.rewind || rewind_requested()) {
        if (!opts.window || !windowed.live || sys.sync_hook || other_probe || !opts.wav.empty())
            return stop(2, "rewind requires a window without another probe, write log or WAV recording\n");
        rewind.context = machine.make_checkpoint_context();
        RewindDriverOptions rewind_options;
        rewind_options.test = rewind_test_requested();
        rewind_options.host_pad_drives_port_a = !opts.script_only && opts.input_file.empty();
        rewind.hold = std::make_unique<HoldToRewind>(sys, *rewind.context, *windowed.live, sound.output,
                                                     windowed.pad_ports->ports, rewind_options);
        RewindDriver& driver = rewind.hold->driver;
        sys.sync_hook = [&driver](System& s) { driver(s); };
        std::printf("Experimental rewind: hold Backspace or the right stick button; 15 seconds, 256 MiB history\n");
    }
    return {};
}

// Every stage before the run, in order; the first that ends the program
// says with which status.
Expected<void> set_up(Entry& e, int argc, char** argv) {
    Options& opts = e.opts;
    Expected<void> done = read_options(argc, argv, e.line, opts);
    if (done) done = load_game_file(opts, e.game);
    if (done) done = open_disc_and_boot_file(opts, e.game, e.disc, e.boot);
    if (done) done = build_machine(opts, e.game, e.disc.get(), e.boot, e.machine, e.boot_snapshot);
    if (done) done = add_devices(opts, e.line.card_named, *e.machine, e.ta, e.port_a, e.script);
    if (done) done = open_window(opts, e.game, *e.machine, e.script, e.port_a, e.windowed);
    if (done) add_sound_and_clock(opts, *e.machine, e.sound, e.windowed.live);
    if (done) done = open_write_files(opts, *e.machine, e.probes);
    if (done) add_cpu_probes(opts, *e.machine, e.probes.samples);
    if (done) done = check_and_start(opts, e.game, *e.machine);
    if (done) done = add_rewind(opts, *e.machine, e.probes, e.port_a, e.windowed, e.sound, e.rewind);
    return done;
}

// The run to its stop. With a window the guest runs on a game thread while
// this one moves the window's events into its queue, in waits of 5 ms.
void run_to_stop(const Options& opts, u32 entry, Machine& machine, Live* live, bool crash_game_thread, RunEnd& end) {
    System& system = machine.system();
    const char*& reason = end.reason;
    int& status = end.status;
    const auto start = std::chrono::steady_clock::now();
    if (live && !env::flag<env::Switch::single_thread>()) {
        render::vk::Window& window = live->window();
        window.set_threaded(true);
        std::atomic<bool> done{false};
        std::thread game_thread([&] {
            // Alternate signal stacks are per thread: without its own, a
            // stack overflow here would end the process unreported.
            prepare_thread_for_crash_reports();
            if (crash_game_thread) overflow_stack(0);
            run_game(system, entry, reason, status, opts.profile, opts.profile_interval);
            done = true;
        });
        while (!done.load()) window.pump_events(5);
        game_thread.join();
        window.set_threaded(false);
    } else {
        if (crash_game_thread) overflow_stack(0);
        run_game(system, entry, reason, status, opts.profile, opts.profile_interval);
    }
    sh4::apply_fpscr_host_mode(0);  // the headless run leaves this thread in the guest's mode
    end.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // After the run nothing may dispatch scheduler events again: register
    // reads below would otherwise catch the scheduler up and run hooks
    // against a machine whose run is over.
    system.memory.mmio_hook = nullptr;
    system.spg.vblank_hook = nullptr;
    machine.video().render_hook = nullptr;
}

// An output that cannot be written whole says so and ends the run with
// status 1, unless the run set another already.
void output_failed(int& status) {
    if (status == 0) status = 1;
}

// A display-list dump not written whole, and a machine test that did not
// pass.
void check_probes(const TaProbes& ta, const Rewind& rewind, int& status) {
    if (ta.dump && ta.dump->failed) output_failed(status);
    if (rewind.machine_test && !rewind.machine_test->passed()) {
        std::fprintf(stderr, "rewind machine test did not complete\n");
        status = 1;
    }
}

// The extensions' exit, the host profile and what the sound output played.
void finish_run(Machine& machine, const Live* live, AudioOutput& output, const RunEnd& end) {
    System& system = machine.system();
    for (Extension* ext : extensions()) ext->on_exit(system, end.reason);
    if (system.scheduler.profiling && end.elapsed > 0) {
        const LiveCounters none;
        const LiveCounters& counters = live ? live->counters() : none;
        print_host_profile(stdout, system.scheduler, end.elapsed, counters.render_ns, counters.render_calls);
    }
    if (output.stream) {
        output.flush();
        std::fputs(output.summary().c_str(), stdout);
    }
}

// The write hash's last line, and both files finished.
void close_write_files(const Options& opts, Machine& machine, Probes& probes, int& status) {
    System& system = machine.system();
    mem::VlMemory& memory = system.memory;
    if (OutputFile& hash_file = probes.hash_file) {
        std::fprintf(hash_file.get(), "%llu %llu %016llx %llu\n", static_cast<ull>(system.spg.frame_count()),
                     static_cast<ull>(system.cpu.cycles), static_cast<ull>(memory.write_hash),
                     static_cast<ull>(memory.write_count));
        probes.watchdog->hash_file = nullptr;
        if (finish_output(hash_file))
            std::printf("wrote %s: %llu writes hashed\n", opts.write_hash.c_str(),
                        static_cast<ull>(memory.write_count));
        else
            output_failed(status);
    }
    if (OutputFile& log_file = probes.log_file) {
        memory.write_log_hook = nullptr;
        if (finish_output(log_file))
            std::printf("wrote %s\n", opts.write_log.c_str());
        else
            output_failed(status);
    }
}

// The windowed run's statistics, then the windowed run itself and what
// reaches into it (its hooks, the rumble, the host services), before the
// memory dumps.
void close_window(Windowed& windowed, RumbleFunction& rumble, int& status) {
    if (!windowed.live) return;
    if (windowed.live->files_failed()) output_failed(status);
    windowed.live->print_statistics(stdout);
    windowed.frame_hook.reset();
    windowed.frame_env.reset();
    windowed.pad_ports.reset();
    rumble = nullptr;
    services() = HostServices{};
    windowed.live.reset();
}

// Video and sound memory, the sound CPU's histogram and the WAV.
void write_memory_files(const Options& opts, Machine& machine, const AudioSink& sink, int& status) {
    mem::VlMemory& memory = machine.system().memory;
    if (!opts.dump_vram.empty()) {
        if (write_file(opts.dump_vram, memory.video_ram.get(), mem::VlMemory::video_ram_size))
            std::printf("wrote %s: %u bytes of video memory\n", opts.dump_vram.c_str(), mem::VlMemory::video_ram_size);
        else
            output_failed(status);
        const pvr::Core& core = machine.video();
        if (!write_file(opts.dump_vram + ".regs", core.regs.data(), core.regs.size() * 4)) output_failed(status);
    }
    if (!opts.dump_aram.empty() && !write_file(opts.dump_aram, memory.sound_ram.get(), mem::VlMemory::sound_ram_size))
        output_failed(status);
    print_arm7_histogram(stdout, sink.histogram);
    if (!opts.wav.empty()) {
        if (write_wav(opts.wav, sink.wav))
            std::printf("wrote %s: %zu frames (%.1f s)\n", opts.wav.c_str(), sink.wav.size() / 2,
                        static_cast<double>(sink.wav.size() / 2) / 44100.0);
        else
            output_failed(status);
    }
}

// The end-of-run report on standard output; its text for --report.
std::string print_report(const RunEnd& end, const GameConfig& game, const std::vector<u8>& boot, Machine& machine) {
    ReportData data;
    data.reason = end.reason;
    data.host_seconds = end.elapsed;
    gather_report(data, machine);
    std::string report = build_report(data, boot, game.link_address, machine.system().memory.main_ram.get());
    std::fputs(report.c_str(), stdout);
    return report;
}

// The game file this run earned: the copies the run called into first,
// then the other copies in low RAM, and the call targets discovery missed
// (--suggest-config, or on standard output).
void write_suggested_config(const Options& opts, const GameConfig& game, const std::vector<u8>& boot,
                            const std::vector<u8>& boot_snapshot, Machine& machine, const char* program, RunEnd& end) {
    const u8* ram = machine.system().memory.main_ram.get();
    const std::vector<mem::FaultRecord> untranslated = machine.system().untranslated.sorted();
    std::vector<GameConfig::Relocation> known = game.relocations;
    const std::string called_copies =
        suggest_target_relocations(untranslated, boot, game.link_address, ram, boot_snapshot, game.relocations, &known);
    const std::string relocations =
        suggest_relocations(ram, boot, game.link_address, game.load_address, boot_snapshot, known);
    if (!relocations.empty())
        std::printf("run-time copies of image code below the load address (candidate relocations):\n%s",
                    relocations.c_str());
    const std::string functions = suggest_functions(untranslated, game.link_address, boot.size(), game.extra);
    if (!write_suggestions(opts.suggest_config, program, end.reason, functions, called_copies + relocations,
                           untranslated.size()))
        output_failed(end.status);
}

// The flash and --dump, the guest's serial output, the CPU samples and the
// report's file.
void write_last_outputs(const Options& opts, Machine& machine, CpuSamples& samples, const std::string& report,
                        int& status) {
    mem::VlMemory& memory = machine.system().memory;
    if (!opts.dump_flash.empty() && !write_file(opts.dump_flash, memory.flash.get(), mem::VlMemory::flash_size))
        output_failed(status);
    if (!opts.dump.empty() && !print_dump(stdout, memory, opts.dump)) output_failed(status);
    if (const std::string& serial = machine.serial().text; !serial.empty())
        std::printf("serial output (%zu bytes):\n%s\n", serial.size(), serial.c_str());
    if (!print_samples(samples)) output_failed(status);
    if (!opts.report.empty() && !write_file(opts.report, report.data(), report.size())) output_failed(status);
}

// The end-of-run outputs and the exit status.
int end_of_run(Entry& e) {
    const Options& opts = e.opts;
    Machine& machine = *e.machine;
    RunEnd& end = e.end;
    check_probes(e.ta, e.rewind, end.status);
    finish_run(machine, e.windowed.live.get(), e.sound.output, end);
    close_write_files(opts, machine, e.probes, end.status);
    close_window(e.windowed, e.port_a.rumble, end.status);
    write_memory_files(opts, machine, e.sound.sink, end.status);
    const std::string report = print_report(end, e.game, e.boot, machine);
    write_suggested_config(opts, e.game, e.boot, e.boot_snapshot, machine, e.line.program, end);
    write_last_outputs(opts, machine, e.probes.samples, report, end.status);
    if (opts.stop_on_ta && !e.ta.seen && end.status == 0) end.status = 1;
    return end.status;
}

int run_main(int argc, char** argv) {
    Entry e;
    const bool crash_game_thread = install_crash_handling();
    if (Expected<void> started = set_up(e, argc, argv); !started) {
        std::fputs(started.error().message.c_str(), stderr);
        return started.error().status;
    }
    run_to_stop(e.opts, e.game.entry, *e.machine, e.windowed.live.get(), crash_game_thread, e.end);
    return end_of_run(e);
}

}  // namespace

int main(int argc, char** argv) { return run_main(argc, argv); }
