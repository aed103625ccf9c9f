// The end-of-run report and the two suggestions for the game description
// file, built from the run's figures and the lines the devices format.
#pragma once

#include <string>
#include <vector>

#include "host/run/game_config.h"
#include "runtime/mem/fault_set.h"
#include "runtime/types.h"

namespace quarl::host {

// Everything the report prints: the run's own figures and the machine's
// lines as its devices format them.
struct ReportData {
    std::string reason;
    double host_seconds = 0;
    u64 cycles = 0;
    u64 frames = 0;
    u32 pc = 0;
    u64 game_thread_cycles = 0;  // 0: not measured

    // In report order: the CPU side, the BIOS, the video core, the Maple bus
    // and the system block's DMA; the image's changed ranges follow them.
    std::string machine_lines;
    // G2 DMA, the sound chip, the Holly interrupts and the untranslated
    // call targets; the targets matched against the image follow them.
    std::string bus_lines;
    std::vector<mem::FaultRecord> untranslated;  // sorted
    std::string memory_lines;                    // the unmapped accesses
};

// main_ram: the 16 MiB array.
std::string build_report(const ReportData& data, const std::vector<u8>& image, u32 link_address, const u8* main_ram);

// Untranslated call targets inside the image, as a [functions] extra table.
std::string suggest_functions(const std::vector<mem::FaultRecord>& untranslated, u32 link_address,
                              std::size_t image_size, const std::vector<u32>& extra);

// Untranslated call targets whose bytes RAM holds as a copy of image code
// (the report's "bytes match the image" lines), or as the BIOS loaded them
// from the boot sectors (the boot area as `boot_snapshot` holds it), as
// [[relocations]] entries with the targets as their entries; targets inside
// one of `relocations` are left out. The relocations suggested are added to
// `suggested`.
std::string suggest_target_relocations(const std::vector<mem::FaultRecord>& untranslated, const std::vector<u8>& image,
                                       u32 link_address, const u8* main_ram, const std::vector<u8>& boot_snapshot,
                                       const std::vector<GameConfig::Relocation>& relocations,
                                       std::vector<GameConfig::Relocation>* suggested = nullptr);

// Stretches of low RAM that reproduce image code, as [[relocations]] entries.
std::string suggest_relocations(const u8* main_ram, const std::vector<u8>& image, u32 link_address, u32 load_address,
                                const std::vector<u8>& boot_snapshot,
                                const std::vector<GameConfig::Relocation>& relocations);

}  // namespace quarl::host
