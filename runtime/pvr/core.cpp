/*
 * Routes guest writes by address: parameter words to the list parser, YUV data to a converter,
 * texture words to video RAM and register writes to their handlers. Parameter words arrive in
 * eight-word chunks and collect in the parser; list init and continue choose, by the kParamBase
 * register, which list is being built, and lists put aside wait in a small cache. Starting a
 * render looks a list up by the same key, hands it to render_hook and schedules the event that
 * raises the render-done interrupts. Restoring takes two steps: prepare_restore validates and
 * copies, commit_restore loads.
 */
#include "runtime/pvr/core.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "platform/env/switches.h"

namespace quarl::pvr {

namespace {

constexpr u32 kFifoEnd = Core::kYuvBase;
constexpr u32 kYuvEnd = Core::kTextureBase;
constexpr u32 kVram64 = 0x04000000;  // video RAM in its 64-bit layout

// QUARL_PVR_WATCH, read once per process at the first register write.
const std::vector<u32>& watch_offsets() {
    static const std::vector<u32> offsets = parse_watch_offsets(env::text<env::Switch::pvr_watch>());
    return offsets;
}

constexpr unsigned kWatchLineLimit = 2000;
unsigned watch_lines = 0;  // per process

}  // namespace

std::vector<u32> parse_watch_offsets(const char* s) {
    std::vector<u32> out;
    if (s == nullptr) return out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Hexadecimal numbers separated by one character of any kind: "50,5c" gives 0x50 and 0x5C. Two
    // separators in a row end the list, and a number longer than eight digits keeps its low 32
    // bits.
    while (digit(*s) >= 0) {
        u32 v = 0;
        for (; digit(*s) >= 0; ++s) v = (v << 4) | static_cast<u32>(digit(*s));
        out.push_back(v);
        if (*s == '\0') break;
        ++s;  // the separator
    }
    return out;
}

Core::Core(sched::Scheduler& scheduler, holly::Intc& intc, Spg& spg, mem::VlMemory& memory)
    : identity(std::make_shared<const int>(0)), scheduler(scheduler), intc(intc), spg(spg), memory(memory) {
    static constexpr std::pair<u32, u32> defaults[] = {
        {0x000, 0x17FD11DB}, {0x004, 0x00000011}, {0x008, 0x00000007}, {0x07C, 0x0007DF77}, {0x080, 0x00000007},
        {0x098, 0x00402000}, {0x0A0, 0x00000020}, {0x0A4, 0x0000001F}, {0x0A8, 0x15F28997}, {0x0E8, 0x00000108},
        {0x0EC, 0x0000009D}, {0x0F0, 0x00150015}, {0x0F4, 0x00000400}, {0x110, 0x00090639}, {0x11C, 0x000000FF},
    };
    for (const auto& [offset, value] : defaults) regs[offset >> 2] = value;

    // Both callbacks capture this, so the object must stay at its address while they can run.
    // this->intc is the member; plain intc would be the constructor's parameter.
    render_event = scheduler.add_event("pvr-render", [this](u64, u64) {
        ++renders_done;
        for (unsigned bit : kIrqRenderDone) this->intc.raise(bit);
    });
    parser.list_end_hook = [this](unsigned list_type) { this->intc.raise(kIrqListEnd[list_type]); };
}

u32 Core::read(u32 addr, u32 size) {
    if (addr < kRegBase || addr >= kRegEnd) return 0;
    if ((addr >= Spg::kRegBase && addr < Spg::kRegEnd) || addr == Spg::kStatusAddr) {
        return spg.read(addr, size);
    }
    return regs[(addr - kRegBase) >> 2];
}

void Core::write(u32 addr, u32 value, u32 size) {
    if (addr >= kFifoBase && addr < kFifoEnd) {
        const u32 index = (addr >> 2) & 7u;
        fifo_words[index] = value;
        // Word 7 completes a chunk whatever came before it, so words not rewritten keep their
        // values from the previous chunk.
        if (index == 7) feed_parameter(fifo_words.data());
        return;
    }
    if (addr >= kYuvBase && addr < kYuvEnd) {
        yuv_input(value);
        return;
    }
    if (addr >= kTextureBase && addr < kAreaEnd) {
        ++texture_words;
        // Going through write32 keeps the page bitmap, journal and trace informed. The mask leaves
        // bit 24 clear, which selects the 64-bit view.
        memory.write32((addr & 0xFFFFFCu) | kVram64, value);
        return;
    }
    if (addr >= kRegBase && addr < kRegEnd) write_register(addr, value, size);
}

void Core::write_block(u32 addr, const u32 words[8]) {
    if (addr >= kFifoBase && addr < kFifoEnd) {
        feed_parameter(words);
        return;
    }
    for (u32 i = 0; i < 8; ++i) write(addr + 4 * i, words[i], 4);
}

void Core::feed_parameter(const u32 words[8]) {
    if (!first_write_seen) {
        first_write_seen = true;
        if (first_ta_write_hook) first_ta_write_hook();
    }
    parser.feed(words);
    regs[kTaItpCurrent >> 2] += 32;
}

void Core::write_register(u32 addr, u32 value, u32 size) {
    const u32 offset = addr - kRegBase;
    const std::vector<u32>& watched = watch_offsets();
    if (!watched.empty() && watch_lines < kWatchLineLimit) {
        for (u32 w : watched) {
            if (w != offset) continue;
            ++watch_lines;
            std::fprintf(stderr, "pvr watch: +%03X <- %08X (size %u, renders %llu)\n", offset, value, size,
                         static_cast<unsigned long long>(renders));
            break;
        }
    }

    const u32 index = offset >> 2;
    // A narrow access addresses the register that holds it.
    const u32 reg_offset = offset & ~3u;
    if ((addr >= Spg::kRegBase && addr < Spg::kRegEnd) || (addr >= Spg::kStatusAddr && addr < Spg::kStatusEnd)) {
        spg.write(addr, value, size);
        return;
    }
    switch (reg_offset) {
    // Writes to these are dropped; yuv_convert and the YUV base and control writes maintain the
    // count.
    case kId:
    case kRevision:
    case kTaYuvTexCnt: return;
    case kSoftReset:
        regs[index] = value;
        if (value & 1u) {
            // Closes the open list but keeps the words already collected.
            parser.list_type = TaParser::kNoList;
            parser.pending = TaParser::kNoContext;
        }
        return;
    case kStartRender: start_render(); return;
    case kFbRCtrl: {
        const u32 old = regs[index];
        regs[index] = value;
        if ((old ^ value) & (1u << 23)) spg.set_pixel_clock((value >> 23) & 1u);
        return;
    }
    case kFbRSof1:
        regs[index] = value & 0x00FFFFFCu;
        ++frame_swaps;
        return;
    case kFbRSof2: regs[index] = value & 0x00FFFFFCu; return;
    case kFbWSof1:
    case kFbWSof2: regs[index] = value & 0x01FFFFFCu; return;
    case kTaListInit:
        if (value & 0x80000000u) {
            ++list_inits;
            start_list(true);
            // Rewinds the progress registers; kTaItpCurrent then advances 32 bytes per chunk in
            // feed_parameter.
            regs[kTaNextOpb >> 2] = regs[kTaNextOpbInit >> 2];
            regs[kTaItpCurrent >> 2] = regs[kTaIspBase >> 2];
        }
        return;
    case kTaYuvTexBase:
    case kTaYuvTexCtrl:
        regs[index] = value;
        // A new base or control value drops a partly filled macroblock and restarts at block 0.
        yuv_pos = 0;
        yuv_block = 0;
        regs[kTaYuvTexCnt >> 2] = 0;
        return;
    case kTaListCont: start_list(false); return;
    default: regs[index] = value; return;
    }
}

void Core::start_render() {
    ++renders;
    // Must match the key computed in start_list, or finished lists would not be found.
    const u32 key = regs[kParamBase >> 2] & 0x007FFFFCu;
    static const std::vector<u32> empty;
    const std::vector<u32>* words = &empty;
    // The list being built lives in the parser, not in the cache. An unknown key renders an empty
    // list and still schedules completion, so the interrupts come either way.
    if (key == current_key) {
        words = &parser.words;
    } else if (auto it = list_cache.find(key); it != list_cache.end()) {
        it->second.last_use = ++use_counter;
        words = &it->second.words;
    }
    if (render_hook) render_hook(*words);
    scheduler.schedule(render_event, render_base_cycles + render_cycles_per_word * words->size());
}

void Core::start_list(bool fresh) {
    const u32 key = regs[kParamBase >> 2] & 0x007FFFFCu;
    if (key == current_key) {
        // The conditional yields a separate vector, so the old words are moved out before reset
        // runs.
        parser.reset(fresh ? std::vector<u32>{} : std::move(parser.words));
        return;
    }
    list_cache[current_key] = CachedList{std::move(parser.words), ++use_counter};
    current_key = key;
    std::vector<u32> start;
    if (auto it = list_cache.find(key); it != list_cache.end()) {
        if (!fresh) start = std::move(it->second.words);
        // The key now belongs to the parser, so its cached copy goes: a list is in one place or
        // the other.
        list_cache.erase(it);
    }
    parser.reset(std::move(start));
    // Evicts the smallest stamp. Each switch adds at most one entry, so removing one restores the
    // limit; the list just put away carries the newest stamp.
    if (list_cache.size() > kMaxCachedLists) {
        auto oldest = list_cache.begin();
        for (auto it = list_cache.begin(); it != list_cache.end(); ++it) {
            if (it->second.last_use < oldest->second.last_use) oldest = it;
        }
        list_cache.erase(oldest);
    }
}

void Core::yuv_input(u32 value) {
    ++yuv_words;
    // Low byte first: 0x44332211 appends 0x11, 0x22, 0x33, 0x44.
    for (u32 i = 0; i < 4 && yuv_pos < kYuvMacroblockBytes; ++i) {
        yuv_buffer[yuv_pos++] = static_cast<u8>(value >> (8 * i));
    }
    if (yuv_pos >= kYuvMacroblockBytes) yuv_convert();
}

void Core::yuv_convert() {
    yuv_pos = 0;
    const u32 ctrl = regs[kTaYuvTexCtrl >> 2];
    // The fields hold width and height in macroblocks minus one; a macroblock is 16 pixels, 32
    // bytes, wide. With ctrl = 0x0103, w = 4, h = 2 and stride = 128, so block 5 (column 1, row 1)
    // starts 32 * (1 + 64) = 2080 bytes in.
    const u32 w = (ctrl & 0x3Fu) + 1;
    const u32 h = ((ctrl >> 8) & 0x3Fu) + 1;
    const u32 stride = 32 * w;
    const u32 start =
        (regs[kTaYuvTexBase >> 2] & 0x00FFFFF8u) + 32 * ((yuv_block % w) + 16 * w * ((yuv_block / w) % h));
    const u8* u_plane = yuv_buffer.data();
    const u8* v_plane = yuv_buffer.data() + 64;
    const u8* y_blocks = yuv_buffer.data() + 128;
    for (u32 i = 0; i < 16; ++i) {
        const u32 row = start + i * stride;
        for (u32 j = 0; j < 16; j += 2) {
            // One chroma sample serves 2 x 2 pixels: row 5, column 6 uses sample 19. For row 9,
            // column 10 the luma index is 64 * 3 + 8 + 2 = 202.
            const u32 c = (i / 2) * 8 + j / 2;
            // Four 8 x 8 luma blocks: top-left, top-right, bottom-left, bottom-right.
            const u8* y = y_blocks + 64 * ((i / 8) * 2 + j / 8) + (i % 8) * 8 + (j % 8);
            // Two pixels per word, in memory order U, Y0, V, Y1.
            const u32 word = u32{u_plane[c]} | u32{y[0]} << 8 | u32{v_plane[c]} << 16 | u32{y[1]} << 24;
            memory.write32(((row + (j / 2) * 4) & 0xFFFFFCu) | kVram64, word);
            ++texture_words;
        }
    }
    if (++yuv_block >= w * h) yuv_block = 0;
    regs[kTaYuvTexCnt >> 2] = yuv_block;
}

void Core::check_capture() const {
    if (scheduler.depth != 0) throw std::logic_error("PVR checkpoint inside device dispatch");
}

void Core::check_restore(const CheckpointData* cp) const {
    if (scheduler.depth != 0) throw std::logic_error("PVR restore inside device dispatch");
    // Identity is compared by pointer, so even an equal checkpoint from another Core is refused.
    if (!cp || cp->identity != identity) {
        throw std::invalid_argument("PVR checkpoint belongs to a different device");
    }
    if (cp->list_type > 7 || cp->pending > 7 || cp->words.size() % 8 != 0) {
        throw std::invalid_argument("TA checkpoint parser mismatch");
    }
    // yuv_input converts a full buffer at once, so yuv_pos at rest stays below the limit.
    if (cp->yuv_pos >= kYuvMacroblockBytes || cp->list_cache.size() > kMaxCachedLists) {
        throw std::invalid_argument("PVR checkpoint FIFO/context mismatch");
    }
}

std::shared_ptr<const Core::CheckpointData> Core::checkpoint() const { return mem::StatePart<Core>::save_state(*this); }

std::unique_ptr<Core::CheckpointData> Core::prepare_restore(const std::shared_ptr<const CheckpointData>& cp) const {
    check_restore(cp.get());
    // The checks and this copy can throw, but the device is still unchanged at this point, and cp
    // stays reusable.
    return std::make_unique<CheckpointData>(*cp);
}

void Core::commit_restore(std::unique_ptr<CheckpointData>&& staged) {
    // No checks are repeated, so staged must come from prepare_restore. Null does nothing;
    // otherwise ownership is taken.
    if (!staged) return;
    std::unique_ptr<CheckpointData> cp = std::move(staged);
    mem::StatePart<Core>::load_state(*this, *cp);
}

u64 Core::checkpoint_size(const std::shared_ptr<const CheckpointData>& cp) { return cp ? checkpoint_size(*cp) : 0; }

u64 Core::checkpoint_size(const CheckpointData& cp) {
    // An estimate: words at 4 bytes each, hash buckets and entries, without allocator or node
    // overhead.
    u64 size = sizeof(CheckpointData) + 4 * u64{cp.words.size()};
    size += sizeof(void*) * u64{cp.list_cache.bucket_count()};
    for (const auto& entry : cp.list_cache) {
        size += sizeof(ListCache::value_type) + 4 * u64{entry.second.words.size()};
    }
    return size;
}

std::string Core::report() const {
    const auto ull = [](u64 v) { return static_cast<unsigned long long>(v); };
    char line[200];
    std::snprintf(line, sizeof line,
                  "PVR: %llu TA chunks, %llu list inits, %llu renders (%llu done), %llu frame swaps, %llu texture "
                  "words, %llu yuv words\n",
                  ull(parser.parameters), ull(list_inits), ull(renders), ull(renders_done), ull(frame_swaps),
                  ull(texture_words), ull(yuv_words));
    std::string text = line;
    // Indexed by list type, so the order must follow the parser's numbering.
    static constexpr const char* kListNames[] = {"opaque", "opaque-mod", "translucent", "translucent-mod",
                                                 "punch-through"};
    for (u32 i = 0; i < TaParser::kListTypes; ++i) {
        const auto& row = parser.counts[i];
        if (row[TaParser::kParameters] == 0 && row[TaParser::kEnds] == 0) continue;
        std::snprintf(line, sizeof line, "  %s: %u polygons, %u sprites, %u modvols, %u vertices, %u ends\n",
                      kListNames[i], row[TaParser::kPolygons], row[TaParser::kSprites], row[TaParser::kModifierVolumes],
                      row[TaParser::kVertices], row[TaParser::kEnds]);
        text += line;
    }
    return text;
}

}  // namespace quarl::pvr
