// The end-of-run report and the two suggestions for the game description
// file, built from plain records of what the machine counted.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/run/game_config.h"
#include "runtime/mem/fault_set.h"
#include "runtime/pvr/ta_parser.h"
#include "runtime/types.h"

namespace quarl::host {

struct RteRecord {
    u32 from_pc = 0, from_sp = 0, to_pc = 0, to_sp = 0;
};

struct RefusedDma {
    u32 dmaor = 0, sar2 = 0, c2dstat = 0, c2dlen = 0;
};

// Everything the report prints, gathered from the components after the run.
struct ReportData {
    std::string reason;
    double host_seconds = 0;
    u64 cycles = 0;
    u64 frames = 0;
    u32 pc = 0;
    u64 game_thread_cycles = 0;  // 0: not measured

    u64 interrupts = 0;
    u32 max_nesting = 0;
    u64 traps = 0;
    u64 task_switch_rtes = 0;
    std::vector<RteRecord> rtes;

    std::map<std::string, u64> syscalls;
    u64 sectors_read = 0;

    u64 ta_parameters = 0, list_inits = 0, renders = 0, renders_done = 0, frame_swaps = 0, texture_words = 0,
        yuv_words = 0;
    pvr::TaParser::Counts list_counts{};

    bool card = false;
    u64 card_block_reads = 0, card_block_writes = 0, card_media_info_reads = 0, card_screen_writes = 0;

    std::array<u64, 256> maple_by_recipient{};
    std::array<u64, 256> maple_by_command{};
    u64 maple_transfers = 0, maple_frames = 0, maple_empty_port_frames = 0, pad_polls = 0;

    u64 ch2_transfers = 0, ch2_ta_bytes = 0, ch2_texture_bytes = 0, ch2_refused = 0, sort_dma_starts = 0,
        dmac_manual = 0;
    RefusedDma first_refused, last_refused;

    u64 g2_transfers = 0, g2_bytes = 0, g2_sound_bytes = 0, g2_refused = 0;

    bool arm_running = false;
    u32 arm_pc = 0;
    u64 aica_samples = 0, arm_instructions = 0, arm_fiqs = 0, arm_swis = 0, arm_undefined = 0, aica_timer_irqs = 0,
        aica_sh4_irqs = 0, aica_channel_writes = 0, aica_dsp_writes = 0, dsp_work_writes = 0, key_ons = 0;
    u32 channels_active = 0;
    u64 nonzero_samples = 0, mixed_samples = 0;
    bool dsp_stopped = true;
    u64 scpu_sh4_to_arm = 0, scpu_arm_to_sh4 = 0, reg_writes_sh4 = 0, reg_writes_arm = 0;

    // ISTNRM ISTEXT IML2NRM IML4NRM IML6NRM IML2EXT IML4EXT IML6EXT.
    std::array<u32, 8> holly{};
    bool gdrom_irq = false;

    u64 untranslated_total = 0;
    std::string untranslated_report;
    std::vector<mem::FaultRecord> untranslated;           // sorted
    std::vector<std::pair<u32, u32>> untranslated_calls;  // (target, calling pc)

    u64 unmapped_total = 0;
    std::string unmapped_report;
};

// The Holly register addresses the report reads, in its order.
inline constexpr std::array<u32, 8> kHollyReportRegs = {0xA05F6900, 0xA05F6904, 0xA05F6910, 0xA05F6920,
                                                        0xA05F6930, 0xA05F6914, 0xA05F6924, 0xA05F6934};

// main_ram: the 16 MiB array.
std::string build_report(const ReportData& data, const std::vector<u8>& image, u32 link_address, const u8* main_ram);

// Untranslated call targets inside the image, as a [functions] extra table.
std::string suggest_functions(const std::vector<mem::FaultRecord>& untranslated, u32 link_address,
                              std::size_t image_size, const std::vector<u32>& extra);

// Stretches of low RAM that reproduce image code, as [[relocations]] entries.
std::string suggest_relocations(const u8* main_ram, const std::vector<u8>& image, u32 link_address, u32 load_address,
                                const std::vector<u8>& boot_snapshot,
                                const std::vector<GameConfig::Relocation>& relocations);

}  // namespace quarl::host
