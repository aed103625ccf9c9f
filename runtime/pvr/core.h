// The PowerVR2 graphics core as the guest sees it.
//
// The register block at 0x005F8000-0x005F9FFF, the tile accelerator's
// parameter input (FIFO at 0x10000000-0x107FFFFF) with the YUV converter
// (0x10800000-0x10FFFFFF) and the direct texture path (0x11000000-0x11FFFFFF)
// behind it, and the render start. It does not draw: it collects the title's
// display-list words, keeps up to 16 finished lists by parameter base, hands
// a list's words to render_hook at each STARTRENDER write and then schedules
// the render-done interrupts. The front end maps it at 0x005F8000-0x005FA000
// and 0x10000000-0x12000000 (physical). Game thread only; the hooks run
// synchronously inside the guest's write.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/holly/intc.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/pvr/spg.h"
#include "runtime/pvr/ta_parser.h"
#include "runtime/sched/scheduler.h"
#include "runtime/types.h"

namespace quarl::pvr {

// The register offsets named by a QUARL_PVR_WATCH text: hexadecimal numbers
// separated by any single character ("44,50,144"); parsing stops at the first
// character that does not start a number, or at the end. Null gives none.
std::vector<u32> parse_watch_offsets(const char* text);

class Core : public mem::MmioHandler {
public:
    static constexpr u32 kRegBase = 0x005F8000;
    static constexpr u32 kRegEnd = 0x005FA000;  // exclusive
    static constexpr u32 kRegWords = 2048;
    static constexpr u32 kFifoBase = 0x10000000;
    static constexpr u32 kYuvBase = 0x10800000;
    static constexpr u32 kTextureBase = 0x11000000;
    static constexpr u32 kAreaEnd = 0x12000000;  // exclusive

    // Register offsets from kRegBase.
    static constexpr u32 kId = 0x000;
    static constexpr u32 kRevision = 0x004;
    static constexpr u32 kSoftReset = 0x008;
    static constexpr u32 kStartRender = 0x014;
    static constexpr u32 kParamBase = 0x020;
    static constexpr u32 kFbRCtrl = 0x044;
    static constexpr u32 kFbRSof1 = 0x050;
    static constexpr u32 kFbRSof2 = 0x054;
    static constexpr u32 kFbWSof1 = 0x060;
    static constexpr u32 kFbWSof2 = 0x064;
    static constexpr u32 kTaIspBase = 0x128;
    static constexpr u32 kTaNextOpb = 0x134;
    static constexpr u32 kTaItpCurrent = 0x138;  // grows by 32 per FIFO parameter
    static constexpr u32 kTaListInit = 0x144;
    static constexpr u32 kTaYuvTexBase = 0x148;
    static constexpr u32 kTaYuvTexCtrl = 0x14C;
    static constexpr u32 kTaYuvTexCnt = 0x150;
    static constexpr u32 kTaListCont = 0x160;
    static constexpr u32 kTaNextOpbInit = 0x164;

    static constexpr u32 kMaxCachedLists = 16;
    static constexpr u32 kYuvMacroblockBytes = 384;

    // Holly interrupt bits: render done, and list end by list type.
    static constexpr std::array<unsigned, 3> kIrqRenderDone = {2, 1, 0};  // in raising order
    static constexpr std::array<unsigned, TaParser::kListTypes> kIrqListEnd = {7, 8, 9, 10, 21};

    struct CachedList {
        std::vector<u32> words;
        u64 last_use = 0;

        bool operator==(const CachedList&) const = default;
    };
    using ListCache = std::unordered_map<u32, CachedList>;

    struct CheckpointData {
        std::shared_ptr<const int> identity;
        TaParser::Counts counts{};
        u64 parameters = 0;
        u64 invalid = 0;
        u32 list_type = TaParser::kNoList;
        u32 pending = 0;
        std::vector<u32> words;
        ListCache list_cache;
        u32 current_key = 0;
        u64 use_counter = 0;
        std::array<u8, kYuvMacroblockBytes> yuv_buffer{};
        u32 yuv_pos = 0;
        u32 yuv_block = 0;
        std::array<u32, kRegWords> regs{};
        std::array<u32, 8> fifo_words{};
        bool first_write_seen = false;

        bool operator==(const CheckpointData&) const = default;
    };

    Core(sched::Scheduler& scheduler, holly::Intc& intc, Spg& spg, mem::VlMemory& memory);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() override = default;

    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;
    // In the FIFO range the eight words are one parameter (the staging words
    // are left alone); anywhere else eight 32-bit writes. The system block's
    // channel-2 DMA calls this for every 32 bytes it moves.
    void write_block(u32 addr, const u32 words[8]) override;

    // std::logic_error "PVR checkpoint inside device dispatch" inside a
    // scheduler callback.
    std::shared_ptr<const CheckpointData> checkpoint() const;
    // Checks the record and returns a private copy; changes nothing here.
    // std::logic_error "PVR restore inside device dispatch"; std::invalid_argument
    // "PVR checkpoint belongs to a different device", "TA checkpoint parser
    // mismatch" or "PVR checkpoint FIFO/context mismatch".
    std::unique_ptr<CheckpointData> prepare_restore(const std::shared_ptr<const CheckpointData>& cp) const;
    // Installs a copy made by prepare_restore (hooks, counters and the
    // scheduler event stay as they are); a null copy changes nothing.
    void commit_restore(std::unique_ptr<CheckpointData>&& staged);
    // Bytes charged for a record, 0 for none.
    static u64 checkpoint_size(const std::shared_ptr<const CheckpointData>& cp);
    static u64 checkpoint_size(const CheckpointData& cp);

    // The refusals of checkpoint and prepare_restore.
    void check_capture() const;
    void check_restore(const CheckpointData* cp) const;
    // Every field a checkpoint keeps; hooks, counters and the scheduler
    // event are not among them.
    template <class Self, class Record, class Io>
    static void state(Self& core, Record& r, Io& io) {
        io.key("identity", core.identity, r.identity);
        io("list counts", core.parser.counts, r.counts);
        io("parameters", core.parser.parameters, r.parameters);
        io("invalid parameters", core.parser.invalid, r.invalid);
        io("list type", core.parser.list_type, r.list_type);
        io("pending words", core.parser.pending, r.pending);
        io("parameter words", core.parser.words, r.words);
        io("list cache", core.list_cache, r.list_cache);
        io("current list", core.current_key, r.current_key);
        io("use counter", core.use_counter, r.use_counter);
        io("YUV buffer", core.yuv_buffer, r.yuv_buffer);
        io("YUV position", core.yuv_pos, r.yuv_pos);
        io("YUV block", core.yuv_block, r.yuv_block);
        io("registers", core.regs, r.regs);
        io("FIFO words", core.fifo_words, r.fifo_words);
        io("first write seen", core.first_write_seen, r.first_write_seen);
    }

    u32 reg(u32 offset) const { return regs[(offset >> 2) & (kRegWords - 1)]; }

    // The end-of-run report's "PVR: ..." line, then one line per display
    // list type that saw parameters.
    std::string report() const;

    TaParser parser;
    std::function<void()> first_ta_write_hook;
    std::function<void(const std::vector<u32>&)> render_hook;

    u64 renders = 0;        // STARTRENDER writes
    u64 renders_done = 0;   // "pvr-render" completions
    u64 frame_swaps = 0;    // FB_R_SOF1 writes
    u64 yuv_words = 0;      // words into the YUV converter
    u64 texture_words = 0;  // words through the direct texture path or from the converter
    u64 list_inits = 0;     // accepted TA_LIST_INIT writes

    u64 render_base_cycles = 200000;
    u64 render_cycles_per_word = 4;

    std::shared_ptr<const int> identity;
    ListCache list_cache;
    u32 current_key = 0;
    u64 use_counter = 0;

    std::array<u8, kYuvMacroblockBytes> yuv_buffer{};
    u32 yuv_pos = 0;
    u32 yuv_block = 0;

    sched::Scheduler& scheduler;
    holly::Intc& intc;
    Spg& spg;
    mem::VlMemory& memory;

    std::array<u32, kRegWords> regs{};
    std::array<u32, 8> fifo_words{};
    int render_event = -1;
    bool first_write_seen = false;

private:
    void write_register(u32 addr, u32 value, u32 size);
    void feed_parameter(const u32 words[8]);
    void start_render();
    void start_list(bool fresh);
    void yuv_input(u32 value);
    void yuv_convert();
};

}  // namespace quarl::pvr
