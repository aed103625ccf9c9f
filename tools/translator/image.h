// Guest code and data the translator reads: loaded segments by address,
// function symbols, and the word reader the analysis uses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/translator/decoder.h"

namespace quarl::xlat {

// Registered form of a code address: top three bits clear.
inline u32 registered(u32 a) { return a & 0x1FFFFFFFu; }

struct Segment {
    u32 address = 0;  // registered form
    std::vector<u8> bytes;
    bool executable = true;
};

struct Symbol {
    u32 address = 0;  // registered form
    u32 size = 0;     // 0 when unknown
    std::string name;
};

struct Image {
    std::vector<Segment> segments;
    std::vector<Symbol> functions;
    std::optional<u32> entry;

    const Segment* find(u32 addr, u32 width) const;
    bool contains(u32 addr, u32 width = 2) const { return find(addr, width) != nullptr; }
    bool executable(u32 addr) const {
        const Segment* s = find(addr, 2);
        return s != nullptr && s->executable;
    }
    std::optional<u16> read16(u32 addr) const;
    std::optional<u32> read32(u32 addr) const;
};

// Reads a 32-bit little-endian SH ELF executable: PT_LOAD segments (bss
// zero-filled) and STT_FUNC symbols. Returns false with a message.
bool load_elf(const std::string& path, Image& image, std::string& error);

// Reads a whole file.
bool read_file(const std::string& path, std::vector<u8>& out, std::string& error);

// Symbol file of a game: one function per line, "ADDRESS [SIZE] [NAME]" or
// nm's "ADDRESS TYPE NAME"; '#' starts a comment. Numbers in C notation, and
// a bare hexadecimal address is accepted too.
bool load_symbol_file(const std::string& path, std::vector<Symbol>& out, std::string& error);

}  // namespace quarl::xlat
