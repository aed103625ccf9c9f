/*
 * Looks up bytes in a memory image made of segments, and fills images and symbol lists from files.
 * Both the loaders here and the lookups put addresses through registered(), so they compare in one
 * form; a segment added elsewhere must have its address in that form too. The loaders append to
 * what the caller passes and may leave part of it filled when they fail, while read_file replaces
 * its output.
 */
#include "tools/translator/image.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace quarl::xlat {

// The whole access must lie in one segment: with 0x10 bytes at 0x1000, four bytes at 0x100C fit
// and four at 0x100E do not. The ends are computed in 64 bits so that an access near the top of
// the address space cannot wrap. Where segments overlap, the first in the list wins.
const Segment* Image::find(u32 addr, u32 width) const {
    addr = registered(addr);
    for (const Segment& s : segments) {
        if (addr >= s.address && static_cast<u64>(addr) + width <= s.address + static_cast<u64>(s.bytes.size()))
            return &s;
    }
    return nullptr;
}

std::optional<u16> Image::read16(u32 addr) const {
    const Segment* s = find(addr, 2);
    if (!s) return std::nullopt;
    const size_t o = registered(addr) - s->address;
    return static_cast<u16>(s->bytes[o] | (s->bytes[o + 1] << 8));
}

std::optional<u32> Image::read32(u32 addr) const {
    const Segment* s = find(addr, 4);
    if (!s) return std::nullopt;
    const size_t o = registered(addr) - s->address;
    u32 v;
    // memcpy allows any offset, as o need not be a multiple of 4.
    std::memcpy(&v, s->bytes.data() + o, 4);
    return v;
}

// An empty file is a success and leaves out empty.
bool read_file(const std::string& path, std::vector<u8>& out, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

namespace {

u16 le16(const std::vector<u8>& b, size_t o) { return static_cast<u16>(b[o] | (b[o + 1] << 8)); }
u32 le32(const std::vector<u8>& b, size_t o) {
    // The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
    // otherwise reach the sign bit of int. Neither helper checks bounds; callers do that first.
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<u32>(b[o + 3]) << 24);
}

}  // namespace

bool load_elf(const std::string& path, Image& image, std::string& error) {
    std::vector<u8> f;
    if (!read_file(path, f, error)) return false;
    auto bad = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    // An ELF32 header is 52 bytes long, so this test also covers the fixed header offsets read
    // below.
    if (f.size() < 52 || std::memcmp(f.data(),
                                     "\x7f"
                                     "ELF",
                                     4) != 0)
        return bad("not an ELF file");
    if (f[4] != 1 || f[5] != 1) return bad("not a 32-bit little-endian ELF file");
    if (le16(f, 18) != 42) return bad("not an SH ELF file");
    const u32 phoff = le32(f, 28), shoff = le32(f, 32);
    const u16 phentsize = le16(f, 42), phnum = le16(f, 44);
    const u16 shentsize = le16(f, 46), shnum = le16(f, 48);
    image.entry = registered(le32(f, 24));
    for (u32 i = 0; i < phnum; ++i) {
        const size_t o = phoff + static_cast<size_t>(i) * phentsize;
        if (o + 32 > f.size()) return bad("truncated program header");
        if (le32(f, o) != 1) continue;  // PT_LOAD
        const u32 offset = le32(f, o + 4), vaddr = le32(f, o + 8);
        const u32 filesz = le32(f, o + 16), memsz = le32(f, o + 20), flags = le32(f, o + 24);
        if (memsz == 0) continue;
        // The filesz > memsz test keeps the memcpy below within the buffer, which holds memsz
        // bytes.
        if (static_cast<u64>(offset) + filesz > f.size() || filesz > memsz) return bad("segment outside the file");
        Segment s;
        s.address = registered(vaddr);
        s.executable = (flags & 1) != 0;
        // Memory past the file's part stays zero, as ELF requires: filesz 0x100 with memsz 0x180
        // leaves 0x80 zero bytes.
        s.bytes.assign(memsz, 0);
        std::memcpy(s.bytes.data(), f.data() + offset, filesz);
        image.segments.push_back(std::move(s));
    }
    if (image.segments.empty()) return bad("no loadable segment");
    // Function symbols from .symtab with the names from its string table.
    if (shoff != 0 && static_cast<u64>(shoff) + static_cast<u64>(shnum) * shentsize <= f.size()) {
        for (u32 i = 0; i < shnum; ++i) {
            const size_t o = shoff + static_cast<size_t>(i) * shentsize;
            if (le32(f, o + 4) != 2) continue;  // SHT_SYMTAB
            const u32 off = le32(f, o + 16), size = le32(f, o + 20), link = le32(f, o + 24);
            const u32 entsize = le32(f, o + 36);
            // A symbol table that fails these tests is skipped without failing the load, as the
            // segments are already in place. An entry needs 16 bytes because the loop reads as far
            // as e + 12.
            if (entsize < 16 || link >= shnum || static_cast<u64>(off) + size > f.size()) continue;
            const size_t so = shoff + static_cast<size_t>(link) * shentsize;
            const u32 stroff = le32(f, so + 16), strsize = le32(f, so + 20);
            if (static_cast<u64>(stroff) + strsize > f.size()) continue;
            for (u32 k = 0; k + entsize <= size; k += entsize) {
                const size_t e = off + k;
                const u32 name = le32(f, e), value = le32(f, e + 4), sz = le32(f, e + 8);
                const u8 info = f[e + 12];
                if ((info & 0xF) != 2) continue;  // STT_FUNC
                Symbol sym;
                sym.address = registered(value);
                sym.size = sz;
                // A name offset outside the string table leaves the name empty but keeps the
                // symbol. strnlen stops at the table's end if the last string has no terminator.
                if (name < strsize) {
                    const char* p = reinterpret_cast<const char*>(f.data() + stroff + name);
                    sym.name.assign(p, strnlen(p, strsize - name));
                }
                image.functions.push_back(std::move(sym));
            }
        }
    }
    return true;
}

// Each line holds an address, then optionally a type letter or a size, then optionally a name.
// "8c010000 T main" gives no size, "0x8c010000 0x40 main" gives size 0x40, and in "8c010000 main"
// the second word is not a number and so becomes the name. Blank lines and text after # are
// ignored, and a bad address ends the load.
bool load_symbol_file(const std::string& path, std::vector<Symbol>& out, std::string& error) {
    std::ifstream f(path);
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    int number = 0;
    auto parse_number = [](const std::string& t, u32& v, bool hex_default) {
        if (t.empty()) return false;
        char* end = nullptr;
        const unsigned long x = std::strtoul(t.c_str(), &end, hex_default ? 16 : 0);
        if (*end != '\0' || x > 0xFFFFFFFFul) return false;
        v = static_cast<u32>(x);
        return true;
    };
    while (std::getline(f, line)) {
        ++number;
        if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
        std::istringstream in(line);
        std::vector<std::string> tok;
        for (std::string t; in >> t;) tok.push_back(t);
        if (tok.empty()) continue;
        Symbol s;
        u32 addr = 0;
        // Addresses without a prefix are read as hexadecimal, unlike sizes, where "64" means
        // sixty-four.
        const bool c_form = tok[0].rfind("0x", 0) == 0 || tok[0].rfind("0X", 0) == 0;
        if (!parse_number(tok[0], addr, !c_form)) {
            error = path + ":" + std::to_string(number) + ": bad address " + tok[0];
            return false;
        }
        s.address = registered(addr);
        size_t next = 1;
        // Tested before the size, so a single letter in second place is taken as a type and not as
        // a name.
        if (tok.size() > 1 && tok[1].size() == 1 && std::isalpha(static_cast<unsigned char>(tok[1][0]))) {
            next = 2;  // nm type letter
        } else if (tok.size() > 1) {
            u32 size = 0;
            if (parse_number(tok[1], size, false)) {
                s.size = size;
                next = 2;
            }
        }
        if (next < tok.size()) s.name = tok[next];
        out.push_back(std::move(s));
    }
    return true;
}

}  // namespace quarl::xlat
