// The program's entry: options, game description, disc and boot file, the
// machine device by device, run hooks, the run to a stop condition (headless
// on this thread, or with a window on a game thread while this one pumps the
// window's events) and the end-of-run outputs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/audio_output.h"
#include "host/crash_handler.h"
#include "host/end_outputs.h"
#include "host/extension.h"
#include "host/game_config.h"
#include "host/input_script.h"
#include "host/live.h"
#include "host/live_rules.h"
#include "host/live_window.h"
#include "host/options.h"
#include "host/profiler.h"
#include "host/report.h"
#include "host/rewind.h"
#include "host/rewind_live.h"
#include "host/run_hooks.h"
#include "host/serial_capture.h"
#include "host/sha1.h"
#include "host/stop_run.h"
#include "host/window_frame_hook.h"
#include "platform/env/switches.h"
#include "render/texture_pack.h"
#include "render/vehicle_pack.h"
#include "render/vk/context.h"
#include "render/vk/window.h"
#include "runtime/aica/aica.h"
#include "runtime/aica/rtc.h"
#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/mod_disc.h"
#include "runtime/hle/bios.h"
#include "runtime/hle/flash_image.h"
#include "runtime/holly/g2_dma.h"
#include "runtime/holly/system_block.h"
#include "runtime/machine/checkpoint_context.h"
#include "runtime/maple/bus.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "runtime/maple/vibration_pack.h"
#include "runtime/mem/mmio.h"
#include "runtime/pvr/core.h"
#include "runtime/sh4/context.h"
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
    // The error_code form reports a missing path or a refused lookup as false, where the plain
    // form would throw.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    u8 buf[65536];
    std::size_t n;
    // The request shrinks near the limit: for 100000 bytes the reads are 65536 and then at most
    // 34464. A longer file is cut at the limit and still counts as read.
    while (out.size() < limit && (n = std::fread(buf, 1, std::min(sizeof buf, limit - out.size()), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end and on an error, so the stream's error flag has to tell them
    // apart, and it must be asked before the stream is closed.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The crash handler's self-test: an invalid write to address 0 (which the
// undefined-behaviour checker must let through to the handler).
__attribute__((noinline, no_sanitize("undefined"))) void crash_self_test() {
    // The inner volatile keeps the store itself; the outer one makes the compiler load the pointer
    // at run time, so it cannot reason from the null value and drop or replace the write.
    volatile int* volatile target = nullptr;
    *target = 0;
}

// The self-test QUARL_CRASH_TEST=game-thread: the thread that runs the guest
// overflows its stack as the run starts, which only an alternate signal
// stack of that thread's own can report.
volatile bool g_deeper = true;
// The volatile flag hides that the recursion has no end, and reading pad after the call keeps it
// from becoming a loop. At 1 KiB or more a call, an 8 MiB stack is gone within 8192 calls.
__attribute__((noinline)) int overflow_stack(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return g_deeper ? overflow_stack(depth + 1) + pad[0] : 0;
}

// Builds the machine, runs it and writes the outputs, returning the process's exit status: 2 for a
// set-up failure, 3 for a boot file of another release. Devices and hooks hold plain references to
// the locals here, so declaration order matters: locals are destroyed in reverse, and whatever is
// referred to must be declared before its user or be unhooked first.
int run_main(int argc, char** argv) {
    // Step 1; this also makes standard output unbuffered.
    install_crash_handler();
    const char* crash_test = env::text<env::Switch::crash_test>();
    const bool crash_game_thread = crash_test && std::strcmp(crash_test, "game-thread") == 0;
    // A value other than game-thread crashes at once on this thread; the game-thread test waits
    // until the guest is about to start.
    if (crash_test && !crash_game_thread) crash_self_test();

    // Step 2: the argument list, rewritten by the extensions when there are any.
    static std::vector<std::string> arg_strings;
    // These pointers aim into the buffers of arg_strings, so that vector must not change once they
    // are taken. Static storage keeps both valid for options that hold on to argument text.
    static std::vector<char*> arg_pointers;
    if (!extensions().empty()) {
        arg_strings.assign(argv, argv + argc);
        for (Extension* ext : extensions()) ext->adjust_arguments(arg_strings);
        for (std::string& s : arg_strings) arg_pointers.push_back(s.data());
        // An argument vector ends in a null pointer, which argc does not count: three strings give
        // four pointers and an argc of 3.
        arg_pointers.push_back(nullptr);
        argc = static_cast<int>(arg_strings.size());
        argv = arg_pointers.data();
    }
    static Options opts;
    // Put in before the arguments are parsed, so the environment supplies the starting value and
    // parsing works on top of it.
    opts.present_path = present_path_named(env::text<env::Switch::present_path>());
    // A status of 0 or more means the program is finished and is its exit code; a negative one
    // means carry on. check_options below follows the same rule.
    if (int status = parse_options(argc, argv, opts, stdout, stderr); status >= 0) return status;
    if (opts.list_gpus) return render::vk::list_gpus(stdout, stderr);
    if (int status = check_options(opts, stderr); status >= 0) return status;
    // The extensions may have left an empty argument list, so argv[0] is not taken for granted.
    const char* program = argc > 0 ? argv[0] : "quarl";

    // Step 3.
    GameConfig game;
    std::string error;
    if (!GameConfig::load(opts.config, game, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    // Before anything is made on disk (a new memory card), like the other
    // files the run reads.
    if (!check_input_file(opts.input_file, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    // Steps 4-5.
    if (opts.disc) game.disc_image = std::filesystem::path(opts.disc);
    std::unique_ptr<gdrom::Disc> disc;
    if (game.disc_image) {
        disc = gdrom::open_disc(*game.disc_image, error);
        if (!disc) {
            std::fprintf(stderr, "disc: %s\n", error.c_str());
            return 2;
        }
    }
    // Step 6: a path that is not a readable regular file (an empty binary.path
    // names the folder itself) counts as unreadable, so the disc is used.
    std::vector<u8> boot;
    if (!read_regular_file(game.binary_path, boot, SIZE_MAX)) {
        if (!disc) {
            std::fprintf(stderr, "cannot read %s\n", game.binary_path.c_str());
            return 2;
        }
        std::string name;
        if (!disc->read_boot_file("", boot, &name)) {
            std::fprintf(stderr, "disc: no boot file in the image's filesystem\n");
            return 2;
        }
        // Only a boot file taken from the disc is checked, and only when the description gives a
        // digest. The translated code was made from one exact image, so another release is refused
        // with its own status, 3.
        const std::string digest = sha1_hex(boot.data(), boot.size());
        if (!game.sha1_1st_read.empty() && digest != game.sha1_1st_read) {
            std::fprintf(stderr,
                         "disc: %s has SHA-1 %s, but this build was made from %s.\nThis is a different release or "
                         "revision of the game; it cannot run here.\n",
                         name.c_str(), digest.c_str(), game.sha1_1st_read.c_str());
            return 3;
        }
    }
    // Step 7.
    if (!opts.mods.empty()) {
        if (!disc) {
            std::fprintf(stderr, "--mod needs a disc image (--disc or [disc] image)\n");
            return 2;
        }
        std::string log;
        // Ownership goes in and comes back, perhaps as a different object, so this has to happen
        // before the BIOS takes its plain pointer to the disc in step 8.
        disc = gdrom::apply_mods(std::move(disc), opts.mods, log);
        std::fputs(log.c_str(), stdout);
        if (!log.empty() && log.back() != '\n') std::fputc('\n', stdout);
    }
    // Step 8.
    auto system = std::make_unique<System>();
    mem::VlMemory& memory = system->memory;
    auto bios = std::make_unique<hle::Bios>(*system);
    // The BIOS borrows the disc, and the pointer is null when the run has none. The disc is
    // declared earlier and so outlives it.
    bios->disc = disc.get();
    ++bios->media_generation;

    // Step 9. The image is left alone unless the file is exactly one flash.
    static_assert(hle::kFlashSize == mem::VlMemory::flash_size);
    if (!opts.flash.empty()) {
        if (!hle::load_flash_file(opts.flash, memory.flash.get(), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        std::printf("flash: loaded %s\n", opts.flash.c_str());
    }
    // Steps 10-11.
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
    // Step 12.
    std::vector<u8> boot_snapshot(memory.main_ram.get() + 0x8000, memory.main_ram.get() + 0x10000);
    // Step 13: a boot file that does not fit in main RAM is refused.
    const u32 load_offset = game.load_address & 0xFFFFFF;
    // Compared by subtraction, so a huge file cannot overflow a sum. With 16 MiB of RAM and offset
    // 0x010000, 16711680 bytes are left.
    if (boot.size() > mem::VlMemory::main_ram_size - load_offset) {
        std::fprintf(stderr, "boot file of %zu bytes does not fit in main RAM at offset 0x%06x (%u bytes there)\n",
                     boot.size(), load_offset, mem::VlMemory::main_ram_size - load_offset);
        return 2;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!boot.empty()) std::memcpy(memory.main_ram.get() + load_offset, boot.data(), boot.size());

    // Step 14: devices and the address map, in the map's order.
    auto core = std::make_unique<pvr::Core>(system->scheduler, system->holly_intc, system->spg, memory);
    memory.map_physical(pvr::Core::kRegBase, pvr::Core::kRegEnd, core.get());
    memory.map_physical(pvr::Core::kFifoBase, pvr::Core::kAreaEnd, core.get());
    // Shared with the hook by reference and looked at again on the last lines, where a run that
    // was to stop at the first write but saw none ends with status 1.
    bool ta_seen = false;
    if (opts.stop_on_ta) core->first_ta_write_hook = [&ta_seen] { throw_first_ta(ta_seen); };
    // The object exists in every run, but the render hook is set only when a dump is asked for.
    // The windowed run later chains its own hook after this one.
    DumpTa dump_ta{opts, *system, *core};
    if (!opts.dump_ta.empty() || opts.dump_ta_at_frame != 0)
        core->render_hook = [&dump_ta](const std::vector<u32>& words) { dump_ta.render(words); };
    auto dmac = std::make_unique<sh4::Dmac>(memory);
    memory.map_p4(0xFFA00000, 0xFFA00044, dmac.get());
    auto sysblock = std::make_unique<holly::SysBlock>(*dmac, system->holly_intc, memory, *core);
    memory.map_physical(holly::SysBlock::kBase, holly::SysBlock::kEnd, sysblock.get());
    auto g2dma = std::make_unique<holly::G2Dma>(system->scheduler, system->holly_intc, memory);
    // The second figure counts 32-bit registers and has to agree with the range mapped below: 8 of
    // them fill the 0x20 bytes from 0x005F6940, and 20 fill the 0x50 bytes from 0xFF800000. The
    // pages are also listed in both checkpoint contexts further down, so a new page belongs in
    // those lists too.
    mem::RegisterFile page_6940(0x005F6940, 8), page_7400(0x005F7400, 64), page_7c00(0x005F7C00, 64),
        page_ff80(0xFF800000, 20), page_ff20(0xFF200000, 9), page_ffc0(0xFFC00000, 4), page_ffc8(0xFFC80000, 16);
    memory.map_physical(0x005F6940, 0x005F6960, &page_6940);
    if (!env::flag<env::Switch::no_g1_stub>()) memory.map_physical(0x005F7400, 0x005F7500, &page_7400);
    memory.map_physical(holly::G2Dma::kBase, holly::G2Dma::kEnd, g2dma.get());
    memory.map_physical(0x005F7C00, 0x005F7D00, &page_7c00);
    // This range holds the SH-4's cache and TLB arrays. Mapping it gives guest accesses a handler
    // instead of leaving them to the unmapped path.
    mem::NullRegion null_region;
    memory.map_p4(0xF0000000, 0xF8000000, &null_region);
    memory.map_p4(0xFF800000, 0xFF800050, &page_ff80);
    memory.map_p4(0xFF200000, 0xFF200024, &page_ff20);
    memory.map_p4(0xFFC00000, 0xFFC00010, &page_ffc0);
    memory.map_p4(0xFFC80000, 0xFFC80040, &page_ffc8);
    SerialCapture serial;
    memory.map_p4(SerialCapture::kBase, SerialCapture::kEnd, &serial);

    // Step 15: port A.
    auto bus = std::make_unique<maple::Bus>(system->scheduler, system->holly_intc, memory);
    // Declared ahead of the bus because the vibration pack's hook refers to it. It is tested at
    // each request, so a headless run, which leaves it empty, drops the request.
    std::function<void(unsigned, float, unsigned)> rumble;  // filled by the windowed run
    // A borrowed pointer for the report at the end; the bus owns the card once it is attached. It
    // stays null when no card is asked for or another program holds it.
    maple::MemoryCard* card = nullptr;
    if (!opts.kvx.empty()) {
        auto made = maple::make_memory_card();
        // Only a path with nothing at it leads to a new card. A file of the wrong size, a
        // non-regular file or a failed read ends the run, so that an existing file is not
        // overwritten by a blank card.
        switch (made->load(opts.kvx)) {
            case maple::MemoryCard::kLoaded:
                std::printf("memory card %s: %s\n", opts.kvx.c_str(),
                            made->is_formatted() ? "formatted" : "present but not formatted");
                break;
            case maple::MemoryCard::kMissing:
                if (opts.no_create_kvx) {
                    std::fprintf(stderr, "no memory card at %s (drop --no-create-kvx to make one)\n", opts.kvx.c_str());
                    return 2;
                }
                made->format();
                // The blank card is written out at once, so a path that cannot be written stops
                // the run now instead of losing saves later.
                if (!made->save_as(opts.kvx)) {
                    std::fprintf(stderr, "cannot create a memory card at %s\n", opts.kvx.c_str());
                    return 2;
                }
                std::printf("memory card %s: created, formatted and empty\n", opts.kvx.c_str());
                break;
            case maple::MemoryCard::kWrongSize:
                std::fprintf(stderr,
                             "%s is not a memory card image: a card is exactly %zu bytes.\nRefusing to touch it. Point "
                             "--kvx at a card, or at a path that does not exist yet and one will be made.\n",
                             opts.kvx.c_str(), maple::MemoryCard::kImageBytes);
                return 2;
            case maple::MemoryCard::kNotRegular:
                std::fprintf(stderr, "%s is not a regular file: a memory card is a file of %zu bytes.\n",
                             opts.kvx.c_str(), maple::MemoryCard::kImageBytes);
                return 2;
            default:
                std::fprintf(stderr, "cannot read the memory card image %s\n", opts.kvx.c_str());
                return 2;
        }
        if (made->read_only)
            std::fprintf(stderr, "memory card %s: the file is read-only: the card is used read-only and saves to it are refused\n",
                         opts.kvx.c_str());
        // Two programs saving one card would each overwrite the other's saves.
        switch (made->claim()) {
            case maple::MemoryCard::Claim::owned: break;
            case maple::MemoryCard::Claim::busy:
                std::fprintf(stderr, "memory card %s: in use by another program: this run goes on without a memory card\n",
                             opts.kvx.c_str());
                // Dropping the card leaves the test below false, so nothing is attached to the
                // slot. When the lock merely failed, the card is kept and the run uses it after
                // the warning.
                made.reset();
                break;
            case maple::MemoryCard::Claim::failed:
                std::fprintf(stderr, "memory card %s: cannot lock the card: another program may save to it too\n",
                             opts.kvx.c_str());
                break;
        }
        if (made) {
            // The address is taken before the move; moving a unique_ptr hands over ownership and
            // leaves the object where it is, so card stays valid.
            card = made.get();
            bus->attach_unit(0, 0, std::move(made));
        }
    }
    auto pack = std::make_unique<maple::VibrationPack>();
    pack->hook = [&rumble](float strength, unsigned ms) {
        if (rumble) rumble(0, strength, ms);
    };
    bus->attach_unit(0, 1, std::move(pack));
    auto controller_owned = maple::make_controller();
    // Kept for the input script, the pad ports, the machine test and the report, while the bus
    // becomes the owner on the next line.
    maple::Controller* controller = controller_owned.get();
    bus->attach(0, std::move(controller_owned));
    memory.map_physical(0x005F6C00, 0x005F6D00, bus.get());

    // Step 16.
    InputScript script;
    script.script_events = parse_press_script({script.shot_requested, script.quit_requested}, opts.press, 0);
    script.input_file = opts.input_file;
    script.script_only = opts.script_only;
    script.port_a = controller;
    script.bus = bus.get();
    System& sys = *system;
    script.extensions_frame = [&sys] {
        for (Extension* ext : extensions()) ext->on_guest_frame(sys);
    };
    // The frame count is read when the hook fires, not now. A windowed run later moves this hook
    // into its own, which calls it first.
    system->spg.vblank_hook = [&script, &sys] { script.frame(sys.spg.frame_count()); };

    // Steps 17-29: the windowed run.
    std::unique_ptr<Live> live;
    std::unique_ptr<PadPorts> pad_ports;
    std::unique_ptr<LiveFrameEnv> frame_env;
    std::unique_ptr<WindowFrameHook> frame_hook;
    if (opts.window) {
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
        // Either option turns interpolation on, but the plain one wins over automatic: with both
        // given, interpolate is true and interpolate_auto false. With automatic alone, both are
        // true.
        settings.interpolate = opts.interpolate || opts.interpolate_auto;
        settings.interpolate_auto = opts.interpolate_auto && !opts.interpolate;
        settings.throttle = !opts.unthrottled;
        settings.sync_display = opts.sync_display;
        // An unset switch gives no value, and the default already in settings then stands; the
        // same goes for the pad time below.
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
        live = std::make_unique<Live>(memory, *core);
        Live& lv = *live;
        // The script only holds this callback, so a headless run, which never sets it, takes no
        // pictures through it.
        script.shot = [&lv] {
            lv.screenshot();
            std::fflush(stdout);
        };
        render::vk::set_gpu_choice(opts.gpu);
        if (!lv.open(settings)) {
            std::fprintf(stderr, "window: %s\n", lv.error().c_str());
            return 2;
        }
        // Step 23.
        render::TextureCache& cache = lv.texture_cache();
        cache.anisotropy = opts.anisotropy;
        const render::vk::Context& context = lv.context();
        // The cache above receives the figure as asked, while this one is for the message: 16
        // asked on a device whose limit is 8 prints 8, and a device without the feature prints 1.
        const double anisotropy =
            context.anisotropy ? std::min<double>(opts.anisotropy, context.max_anisotropy) : 1.0;
        std::printf("graphics: supersampling %ux per axis; anisotropy %.0fx\n", opts.supersample, anisotropy);
        // Step 24: each pack's failure is reported and the run goes on.
        if (!opts.texture_pack.empty()) {
            const auto start = std::chrono::steady_clock::now();
            if (cache.pack.index(opts.texture_pack, &error, false))
                std::printf("texture pack: %s, %zu textures (indexed in %.1f ms)\n", opts.texture_pack.c_str(),
                            cache.pack.files.size(), ms_since(start));
            else
                std::printf("texture pack: %s\n", error.c_str());
        }
        if (!opts.ui_texture_pack.empty()) {
            // Both packs share one table, so the menu pack's own number is the growth: 1000
            // entries before and 1250 after print 250.
            const std::size_t before = cache.pack.files.size();
            if (cache.pack.index(opts.ui_texture_pack, &error, true))
                std::printf("menu texture pack: %s, %zu textures; smooth UI sampling\n", opts.ui_texture_pack.c_str(),
                            cache.pack.files.size() - before);
            else
                std::printf("menu texture pack: %s\n", error.c_str());
        }
        if (!opts.vehicle_texture_pack.empty()) {
            if (cache.vehicle.load(opts.vehicle_texture_pack, error))
                std::printf("vehicle texture pack: %zu identities, native paint colours; 128 MiB demand cache\n",
                            cache.vehicle.statics.size() + cache.vehicle.paints.size());
            else
                std::printf("vehicle texture pack: %s\n", error.c_str());
        }
        if (!opts.dump_textures.empty()) {
            if (render::TextureDump::open(cache.pack, opts.dump_textures, &error))
                std::printf("texture dump: writing new textures to %s\n", opts.dump_textures.c_str());
            else
                std::printf("texture dump: %s\n", error.c_str());
        }
        if (opts.preload_textures && !cache.pack.files.empty()) {
            // The budget is in bytes: 128 MiB is 134217728, and a menu pack raises it to 384 MiB.
            // Both packs sit in the same table and share it.
            const u64 budget = opts.ui_texture_pack.empty() ? u64{128} << 20 : u64{384} << 20;
            const auto start = std::chrono::steady_clock::now();
            const u64 loaded = cache.pack.preload(budget);
            std::printf("textures: preloaded %zu PNGs before gameplay in %.2f ms (%zu MiB budget)\n",
                        static_cast<std::size_t>(loaded), ms_since(start), static_cast<std::size_t>(budget >> 20));
        }
        // Step 25.
        lv.load_bindings();
        // The option is a percentage and the window wants a factor, so 50 becomes 0.5.
        lv.window().rumble_scale = static_cast<float>(opts.rumble / 100.0);
        // Step 26.
        for (Extension* ext : extensions())
            if (ext->is_overlay()) lv.add_overlay(ext);
        // With an overlay present, Escape and the pad's select button belong to its menu, so the
        // window's own uses of them are turned off and events pass through the filter first.
        if (lv.has_overlays()) {
            lv.window().escape_closes = false;
            lv.window().pad_back_opens_bindings = false;
            lv.window().event_hook = [&lv](const SDL_Event* event) { return filter_window_event(lv, event); };
            fill_host_services(lv, opts.volume, opts.soft_clip);
        }
        // Step 27.
        if (opts.rumble != 100) std::printf("rumble: %d%%\n", opts.rumble);
        // From here the vibration pack's hook finds a target. It refers to the window, so it has
        // to be emptied before the window goes.
        rumble = [&lv](unsigned port, float strength, unsigned ms) { lv.window().rumble(port, strength, ms); };
        std::printf(!lv.has_overlays()
                        ? "F1 (or a pad's select button) opens the controller bindings\n"
                        : "Escape or a pad's select button opens the menu (an overlay may take F1: torvane's HUD "
                          "editor)\n");
        // Steps 28-29: both hooks chain after the ones installed before.
        core->render_hook = chain_render_hook(std::move(core->render_hook), lv);
        pad_ports = std::make_unique<PadPorts>(lv, *bus, script, rumble, controller);
        frame_env = std::make_unique<LiveFrameEnv>(lv, *system, *pad_ports);
        // The hook keeps a reference to opts.unthrottled, not a copy, so a change to the option
        // takes effect at the next frame. The options are static and outlive it.
        frame_hook = std::make_unique<WindowFrameHook>(lv.pacing(), *frame_env, opts.unthrottled);
        // The script's hook has to be moved into wrapped before the slot is overwritten;
        // afterwards it would be lost, or the new hook would end up calling itself.
        frame_hook->wrapped = std::move(system->spg.vblank_hook);
        WindowFrameHook& hook = *frame_hook;
        system->spg.vblank_hook = [&hook] { hook(); };
    }

    // Step 30.
    auto aica = std::make_unique<aica::Aica>(system->scheduler, system->holly_intc, memory);
    // The mixer is given the option's address, the same variable the overlay services receive, so
    // a change made there during play reaches it.
    aica->mixer.soft_clip = &opts.soft_clip;
    memory.map_physical(aica::Aica::kBase, aica::Aica::kEnd, aica.get());
    AudioSink audio;
    audio.record = !opts.wav.empty();
    AudioOutput output;
    // Step 31: a failure to open is reported and the run goes on silent.
    if (!opts.no_audio && (opts.audio || opts.window)) {
        if (output.open(44100))
            std::printf("audio: playing through the default device\n");
        else
            std::fprintf(stderr, "audio: %s\n", output.error.c_str());
    }
    // Step 32. The volume scales what is played, not the recording.
    aica::Aica& chip = *aica;
    // A reference, so the sink below reads the current volume at each sample and the overlay
    // services can change it during the run.
    const int& volume = opts.volume;
    aica->sample_sink = [&audio, &chip, &output, &volume, &live](s16 left, s16 right) {
        // Comes before the silence and volume tests, so the recording and the histogram of ARM7
        // addresses cover samples that are not played.
        audio.sample(chip.arm.fetch_pc(), left, right);
        // Nothing is heard while rewind shows previews or replays.
        if (live && live->rewind_silenced()) return;
        // Full volume passes samples through untouched. Otherwise the product is an int and the
        // division truncates toward zero: at 50, a sample of 1001 becomes 500 and -3 becomes -1.
        if (volume == 100)
            output.push(left, right);
        else
            output.push(static_cast<s16>(left * volume / 100), static_cast<s16>(right * volume / 100));
    };

    // Step 33.
    aica::Rtc rtc;
    // A given seed makes the guest's clock start the same in each run. Zero stands for no seed and
    // takes the host's time instead.
    rtc.seed(opts.rtc_seed ? opts.rtc_seed : static_cast<u64>(std::time(nullptr)));
    memory.map_physical(0x00710000, 0x00710100, &rtc);
    // The callback has to reschedule its own event, so the event is added without one first and
    // the callback, which copies the number, is filled in after. The sampler below is built the
    // same way.
    int rtc_event = system->scheduler.add_event("rtc", nullptr);
    system->scheduler.events[rtc_event].callback = [&rtc, &sys, rtc_event](u64, u64) {
        rtc.tick();
        sys.scheduler.schedule(rtc_event, aica::Rtc::kTickCycles);
    };
    system->scheduler.schedule(rtc_event, aica::Rtc::kTickCycles);

    // Steps 34-39.
    Watchdog watchdog{*system};
    watchdog.stop_on_unmapped = env::flag<env::Switch::stop_on_unmapped>();
    if (auto after = env::number<env::Switch::stop_unmapped_after>()) watchdog.unmapped_after = *after;
    if (watchdog.stop_on_unmapped)
        memory.unmapped_hook = [&watchdog](u32 a, u32 s, bool w) { watchdog.report_unmapped_access(a, s, w); };
    // A set-up failure below leaves neither file behind.
    OutputFile hash_file, log_file;
    // The hash and the write log share the tracing switch and the segment mask, so asking for
    // either turns tracing on and both can run together.
    if (!opts.write_hash.empty()) {
        if (!open_output(hash_file, opts.write_hash)) return 2;
        memory.tracing = true;
        memory.mask_segment = opts.mask_segment;
        std::fputs("# frame cycles hash writes\n", hash_file.get());
    }
    if (!opts.write_log.empty()) {
        if (!open_output(log_file, opts.write_log)) return 2;
        memory.tracing = true;
        memory.mask_segment = opts.mask_segment;
        memory.log_first = opts.write_log_first;
        // The end is exclusive: first 500 with count 20 logs writes 500 to 519. A count of 0 means
        // a million writes.
        memory.log_end = opts.write_log_first + (opts.write_log_count ? opts.write_log_count : 1000000);
        // The hook borrows the stream while log_file owns it, so the hook is removed before the
        // file is finished at the end.
        FILE* lf = log_file.get();
        memory.write_log_hook = [lf, &sys](u64 index, u32 addr, u64 value, u32 size) {
            log_write(lf, sys.cpu, index, addr, value, size);
        };
    }
    watchdog.hash_file = hash_file.get();
    watchdog.max_frames = opts.max_frames;
    watchdog.max_seconds = opts.max_seconds;
    watchdog.interval = system->spg.line_period;
    watchdog.install();
    std::vector<CpuSample> samples;
    if (opts.sample) {
        const u64 every = opts.sample;
        int id = system->scheduler.add_event("sampler", nullptr);
        // Takes one sample each time it fires and books the next, so samples gathers a steady
        // series until the run stops.
        system->scheduler.events[id].callback = [&samples, &sys, id, every](u64 now, u64) {
            samples.push_back(sample_cpu(sys.cpu, now));
            sys.scheduler.schedule(id, every);
        };
        system->scheduler.schedule(id, every);
    }
    if (const char* watch = env::text<env::Switch::watch_write>()) {
        // The text is an address with an optional length: strtoul stops at the colon, and base 0
        // accepts hex. 0x8C010000:8 drops the segment bits and watches 0x0C010000 up to, not
        // including, 0x0C010008; without a colon the length is 4.
        const u32 lo = static_cast<u32>(std::strtoul(watch, nullptr, 0)) & 0x1FFFFFFF;
        const char* colon = std::strchr(watch, ':');
        const u32 len = colon ? static_cast<u32>(std::strtoul(colon + 1, nullptr, 0)) : 4;
        memory.watch_lo = lo;
        memory.watch_hi = lo + len;
        memory.watch_hook = [&sys](u32 addr, u32 value, u32 size) {
            watch_write(stderr, sys.cpu, sys.spg.frame_count(), addr, value, size);
        };
    }

    // Step 40.
    if (!sh4::find_entry(game.entry, &memory)) {
        std::fprintf(stderr, "no translated function at entry 0x%08x\n", game.entry);
        return 2;
    }
    // A --dump range that does not fit the area it names is refused now,
    // not after the whole run.
    if (!opts.dump.empty()) {
        if (std::string why; !check_dump(memory, opts.dump, why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 2;
        }
    }
    // Step 41.
    memory.update_fast_path();
    system->scheduler.profiling = profile_table_requested();
    for (Extension* ext : extensions()) ext->on_start(*system);
    // Step 42: the machine test, headless and alone on the sync hook (an
    // extension may have put a probe there in on_start).
    std::unique_ptr<CheckpointContext> checkpoint_context;
    std::unique_ptr<RewindMachineTest> machine_test;
    if (rewind_machine_test_requested()) {
        // The test takes the single sync hook for itself, so one already installed by an extension
        // is a reason to refuse rather than something to replace.
        if (opts.window || hash_file || log_file || system->sync_hook) {
            std::fprintf(stderr, "rewind machine test requires headless mode without another probe/write log\n");
            return 2;
        }
        // Names the machine's parts that a checkpoint deals with, including the plain register
        // pages. The list in step 43 has the same parts in the same order and must be kept equal
        // to this one.
        checkpoint_context = std::make_unique<CheckpointContext>(
            system.get(), core.get(), aica.get(), &rtc, bios.get(), bus.get(), dmac.get(), sysblock.get(), g2dma.get(),
            std::vector<mem::RegisterFile*>{&page_7400, &page_7c00, &page_6940, &page_ff80, &page_ff20, &page_ffc0,
                                            &page_ffc8});
        machine_test = std::make_unique<RewindMachineTest>(*checkpoint_context, &controller->pad);
        RewindMachineTest& test = *machine_test;
        system->sync_hook = [&test](System& s) { test(s); };
    }
    // Step 43: hold-to-rewind.
    std::unique_ptr<HoldToRewind> rewind;
    if (opts.rewind || rewind_requested()) {
        // The recording outputs are refused because a rewound stretch is played again and would
        // appear in them twice. The sync hook test also keeps out an extension's probe.
        if (!opts.window || !live || system->sync_hook || hash_file || log_file || !opts.wav.empty()) {
            std::fprintf(stderr, "rewind requires a window without another probe, write log or WAV recording\n");
            return 2;
        }
        checkpoint_context = std::make_unique<CheckpointContext>(
            system.get(), core.get(), aica.get(), &rtc, bios.get(), bus.get(), dmac.get(), sysblock.get(), g2dma.get(),
            std::vector<mem::RegisterFile*>{&page_7400, &page_7c00, &page_6940, &page_ff80, &page_ff20, &page_ffc0,
                                            &page_ffc8});
        RewindDriverOptions rewind_options;
        rewind_options.test = rewind_test_requested();
        // Host input drives port A only when neither a script-only run nor an input file is in
        // charge of it.
        rewind_options.host_pad_drives_port_a = !opts.script_only && opts.input_file.empty();
        rewind = std::make_unique<HoldToRewind>(*system, *checkpoint_context, *live, output, pad_ports->ports,
                                                rewind_options);
        RewindDriver& driver = rewind->driver;
        system->sync_hook = [&driver](System& s) { driver(s); };
        std::printf("Experimental rewind: hold Backspace or the right stick button; 15 seconds, 256 MiB history\n");
    }

    // Step 44: with a window the guest runs on a game thread while this one
    // moves the window's events into its queue, in waits of 5 ms.
    const char* reason = kReasonReturned;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    if (live && !env::flag<env::Switch::single_thread>()) {
        live->window().threaded = true;
        // The flag only ends the pumping loop. The join after it is what makes the game thread's
        // writes to reason and status complete before this thread reads them.
        std::atomic<bool> done{false};
        std::thread game_thread([&] {
            // Alternate signal stacks are per thread: without its own, a
            // stack overflow here would end the process unreported.
            prepare_thread_for_crash_reports();
            if (crash_game_thread) overflow_stack(0);
            run_game(*system, game.entry, reason, status, opts.profile, opts.profile_interval);
            // Set last, after run_game has returned, so that this thread goes on serving window
            // events for as long as the guest may wait on them.
            done = true;
        });
        while (!done.load()) live->window().pump_events(5);
        game_thread.join();
        live->window().threaded = false;
    } else {
        if (crash_game_thread) overflow_stack(0);
        run_game(*system, game.entry, reason, status, opts.profile, opts.profile_interval);
    }
    sh4::apply_fpscr_host_mode(0);  // the headless run leaves this thread in the guest's mode
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // After the run nothing may dispatch scheduler events again: register
    // reads below would otherwise catch the scheduler up and run hooks
    // against a machine whose run is over.
    memory.mmio_hook = nullptr;
    system->spg.vblank_hook = nullptr;
    core->render_hook = nullptr;

    // End-of-run outputs. One that cannot be written whole says so and
    // ends the run with status 1, unless the run set another already.
    auto output_failed = [&status] {
        if (status == 0) status = 1;
    };
    if (machine_test && !machine_test->passed()) {
        std::fprintf(stderr, "rewind machine test did not complete\n");
        status = 1;
    }
    for (Extension* ext : extensions()) ext->on_exit(*system, reason);
    // The profile sets its figures against the run's time, so a run too short to measure prints
    // none.
    if (system->scheduler.profiling && elapsed > 0) print_host_profile(stdout, system->scheduler, elapsed, render_time_ns, render_calls);
    // There is a stream only if the device was opened, so a silent run prints no sound summary.
    if (output.stream) {
        output.flush();
        std::fputs(output.summary().c_str(), stdout);
    }
    if (hash_file) {
        // The closing line has the four columns of the heading written in step 34-39: frame,
        // cycles, hash and writes.
        std::fprintf(hash_file.get(), "%llu %llu %016llx %llu\n", static_cast<ull>(system->spg.frame_count()),
                     static_cast<ull>(system->cpu.cycles), static_cast<ull>(memory.write_hash),
                     static_cast<ull>(memory.write_count));
        // The watchdog borrows this stream, so its pointer is cleared before the file is finished.
        watchdog.hash_file = nullptr;
        if (finish_output(hash_file))
            std::printf("wrote %s: %llu writes hashed\n", opts.write_hash.c_str(), static_cast<ull>(memory.write_count));
        else
            output_failed();
    }
    if (log_file) {
        // Removed first because it still holds the stream that the next line finishes.
        memory.write_log_hook = nullptr;
        if (finish_output(log_file))
            std::printf("wrote %s\n", opts.write_log.c_str());
        else
            output_failed();
    }
    if (live) {
        live->print_statistics(stdout);
        // Taken down from the last made to the first, since each holds references to those before
        // it. The rumble callback and the overlay services point into the window as well and are
        // emptied before it is destroyed.
        frame_hook.reset();
        frame_env.reset();
        pad_ports.reset();
        rumble = nullptr;
        services() = HostServices{};  // they reach into the windowed run
        live.reset();
    }
    if (!opts.dump_vram.empty()) {
        if (write_file(opts.dump_vram, memory.video_ram.get(), mem::VlMemory::video_ram_size))
            std::printf("wrote %s: %u bytes of video memory\n", opts.dump_vram.c_str(), mem::VlMemory::video_ram_size);
        else
            output_failed();
        // The registers go beside the memory image: a dump to out.bin also makes out.bin.regs,
        // with four bytes a register.
        if (!write_file(opts.dump_vram + ".regs", core->regs.data(), core->regs.size() * 4)) output_failed();
    }
    if (!opts.dump_aram.empty() && !write_file(opts.dump_aram, memory.sound_ram.get(), mem::VlMemory::sound_ram_size))
        output_failed();
    print_arm7_histogram(stdout, audio.histogram);
    if (!opts.wav.empty()) {
        // The samples are interleaved left and right, so 88200 of them are 44100 frames, or 1.0 s.
        if (write_wav(opts.wav, audio.wav))
            std::printf("wrote %s: %zu frames (%.1f s)\n", opts.wav.c_str(), audio.wav.size() / 2,
                        static_cast<double>(audio.wav.size() / 2) / 44100.0);
        else
            output_failed();
    }

    ReportData data;
    data.reason = reason;
    data.host_seconds = elapsed;
    // The devices are still alive here, and the card pointer may be null when the run had none.
    gather_report(data, *system, *bios, *core, *bus, *controller, card, *aica, *g2dma, *sysblock, *dmac);
    const std::string report = build_report(data, boot, game.link_address, memory.main_ram.get());
    std::fputs(report.c_str(), stdout);
    // Works from the RAM as the guest left it, the boot image and the snapshot of step 12,
    // together with the relocations already known to the description.
    const std::string relocations = suggest_relocations(memory.main_ram.get(), boot, game.link_address,
                                                        game.load_address, boot_snapshot, game.relocations);
    if (!relocations.empty())
        std::printf("run-time copies of image code below the load address (candidate relocations):\n%s",
                    relocations.c_str());
    const std::string functions = suggest_functions(system->untranslated.sorted(), game.link_address, boot.size(), game.extra);
    // Called with the suggestions even when both texts are empty, and counted as a failed output
    // if it returns false.
    if (!write_suggestions(opts.suggest_config, program, reason, functions, relocations)) output_failed();
    if (!opts.dump_flash.empty() && !write_file(opts.dump_flash, memory.flash.get(), mem::VlMemory::flash_size))
        output_failed();
    if (!opts.dump.empty() && !print_dump(stdout, memory, opts.dump)) output_failed();
    if (!serial.text.empty()) std::printf("serial output (%zu bytes):\n%s\n", serial.text.size(), serial.text.c_str());
    if (!print_samples(opts.sample_file, samples)) output_failed();
    if (!opts.report.empty() && !write_file(opts.report, report.data(), report.size())) output_failed();
    // Lets a caller tell from the exit status that the awaited write never came, without hiding a
    // status set earlier.
    if (opts.stop_on_ta && !ta_seen && status == 0) status = 1;
    return status;
}

}  // namespace

int main(int argc, char** argv) { return run_main(argc, argv); }
