/*
 * Opens CHD version 5 files and returns their hunks and metadata. Opening reads the header, makes
 * a codec for each compressor slot in use and expands the whole hunk map into memory, so a later
 * read only looks up its entry, follows self references, decodes and checks the CRC. The metadata
 * chain is left alone until the first look-up, then indexed by tag. Reads share the file position,
 * the codecs and a scratch buffer, so calls on one handle must not overlap.
 */
#include "runtime/gdrom/chd_file.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <unordered_set>
#include <vector>

#include "runtime/gdrom/chd_codec.h"
#include "runtime/gdrom/host_file.h"

namespace quarl::gdrom::chd {

namespace {

constexpr u32 kHeaderV5Bytes = 124;
// One byte of type, three of length, six of offset and two of CRC: the layout the map's checksum
// is computed over.
constexpr u32 kMapEntryBytes = 12;
// Bounds on what a header may claim, so that a damaged file cannot make the
// reader allocate without limit: hunks of at most 16 MiB, maps of at most
// 2^22 hunks (tens of gigabytes of CD frames).
constexpr u32 kMaxHunkBytes = 16u << 20;
// At 12 bytes an entry, the expanded table in read_compressed_map stays within 48 MiB.
constexpr u64 kMaxHunks = u64{1} << 22;
// Metadata chains longer than this are treated as looping.
constexpr u32 kMaxMetadataEntries = 65536;

// Values 0 to 13 are the symbols of a compressed map. The run lengths 7 and 8 are used up while
// the types are expanded, and 9 to 13 are rewritten as kSelf or kParent, so a finished map holds
// only 0 to 6, plus kZeroFilled when it was uncompressed. That is why 7 can serve twice.
enum MapType : u8 {
    kCodec0 = 0,
    kCodec3 = 3,
    kUncompressed = 4,
    kSelf = 5,
    kParent = 6,
    kRleSmall = 7,
    kRleLarge = 8,
    kSelf0 = 9,
    kSelf1 = 10,
    kParentSelf = 11,
    kParent0 = 12,
    kParent1 = 13,
    // Not in the file: a hunk of zeros in an uncompressed map.
    kZeroFilled = 7,
};

// The bytes are widened to u32 before shifting; as plain int, a first byte of 0x80 or more would
// be shifted into the sign bit.
u32 be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }
u64 be64(const u8* p) { return (u64{be32(p)} << 32) | be32(p + 4); }
u64 be48(const u8* p) { return (u64{p[0]} << 40) | (u64{p[1]} << 32) | be32(p + 2); }
u16 be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

}  // namespace

// One entry of the metadata chain: where it lies and what its header says.
struct MetadataEntry {
    // Position of the 16-byte entry header; the item's data follows directly after it.
    u64 offset;
    u32 tag;
    u32 length;
    u8 flags;
};

struct chd_file {
    FilePtr file;
    u64 file_size = 0;
    chd_header header;
    std::vector<chd_map_entry> map;
    // Indexed by map types 0 to 3. A slot whose compressor tag is zero stays null.
    std::unique_ptr<Codec> codecs[4];
    // Scratch space for the packed bytes of a hunk, kept between reads so that its memory is
    // reused.
    std::vector<u8> compressed;
    // The metadata chain, walked once on the first look-up: its entries up
    // to where it ends, their positions by tag, and how the walk ended
    // (CHDERR_METADATA_NOT_FOUND at a clean end).
    bool metadata_walked = false;
    std::vector<MetadataEntry> metadata;
    // Positions are in chain order, so the n-th of a tag's list is the item that searchindex n
    // asks for.
    std::map<u32, std::vector<u32>> metadata_by_tag;
    chd_error metadata_end = CHDERR_METADATA_NOT_FOUND;
};

const char* chd_error_string(chd_error err) {
    switch (err) {
    case CHDERR_NONE: return "no error";
    case CHDERR_NO_INTERFACE: return "no drive interface";
    case CHDERR_OUT_OF_MEMORY: return "out of memory";
    case CHDERR_INVALID_FILE: return "invalid file";
    case CHDERR_INVALID_PARAMETER: return "invalid parameter";
    case CHDERR_INVALID_DATA: return "invalid data";
    case CHDERR_FILE_NOT_FOUND: return "file not found";
    case CHDERR_REQUIRES_PARENT: return "requires parent";
    case CHDERR_FILE_NOT_WRITEABLE: return "file not writeable";
    case CHDERR_READ_ERROR: return "read error";
    case CHDERR_WRITE_ERROR: return "write error";
    case CHDERR_CODEC_ERROR: return "codec error";
    case CHDERR_INVALID_PARENT: return "invalid parent";
    case CHDERR_HUNK_OUT_OF_RANGE: return "hunk out of range";
    case CHDERR_DECOMPRESSION_ERROR: return "decompression error";
    case CHDERR_COMPRESSION_ERROR: return "compression error";
    case CHDERR_CANT_CREATE_FILE: return "can't create file";
    case CHDERR_CANT_VERIFY: return "can't verify file";
    case CHDERR_NOT_SUPPORTED: return "operation not supported";
    case CHDERR_METADATA_NOT_FOUND: return "can't find metadata";
    case CHDERR_INVALID_METADATA_SIZE: return "invalid metadata size";
    case CHDERR_UNSUPPORTED_VERSION: return "unsupported CHD version";
    case CHDERR_VERIFY_INCOMPLETE: return "incomplete verify";
    case CHDERR_INVALID_METADATA: return "invalid metadata";
    case CHDERR_INVALID_STATE: return "invalid state";
    case CHDERR_OPERATION_PENDING: return "operation pending";
    case CHDERR_NO_ASYNC_OPERATION: return "no async operation in progress";
    case CHDERR_UNSUPPORTED_FORMAT: return "unsupported format";
    }
    // Reached only by a value that is none of the enumerators. With no default label in the
    // switch, compilers can warn when a new code lacks its text.
    return "undocumented error";
}

namespace {

chd_error read_header(chd_file& chd) {
    u8 raw[kHeaderV5Bytes] = {};
    u8 start[16] = {};
    if (!read_at(chd.file.get(), 0, start, sizeof start)) return CHDERR_INVALID_DATA;
    if (std::memcmp(start, "MComprHD", 8) != 0) return CHDERR_INVALID_DATA;
    chd_header& h = chd.header;
    h.length = be32(start + 8);
    h.version = be32(start + 12);
    if (h.version == 0 || h.version > 5) return CHDERR_UNSUPPORTED_VERSION;
    // Versions 1 to 4 predate the codecs of CD images written for a decade.
    if (h.version != 5) return CHDERR_UNSUPPORTED_VERSION;
    if (h.length != kHeaderV5Bytes) return CHDERR_INVALID_DATA;
    if (!read_at(chd.file.get(), 0, raw, sizeof raw)) return CHDERR_READ_ERROR;
    for (int i = 0; i < 4; ++i) h.compression[i] = be32(raw + 16 + 4 * i);
    h.logicalbytes = be64(raw + 32);
    h.mapoffset = be64(raw + 40);
    h.metaoffset = be64(raw + 48);
    h.hunkbytes = be32(raw + 56);
    h.unitbytes = be32(raw + 60);
    std::memcpy(h.rawsha1, raw + 64, 20);
    std::memcpy(h.sha1, raw + 84, 20);
    std::memcpy(h.parentsha1, raw + 104, 20);
    // Both sizes serve as divisors, here and when parent references are worked out, so zero must
    // not get past this point.
    if (h.hunkbytes == 0 || h.unitbytes == 0 || h.hunkbytes > kMaxHunkBytes) return CHDERR_INVALID_DATA;
    // Rounds up without adding to logicalbytes first, which could overflow: 20000 bytes in hunks
    // of 19584 give 1 + 1 = 2. The bound below is tested on the u64, before the count is narrowed.
    u64 hunks = h.logicalbytes / h.hunkbytes + (h.logicalbytes % h.hunkbytes != 0);
    if (hunks > kMaxHunks) return CHDERR_INVALID_DATA;
    h.totalhunks = static_cast<u32>(hunks);
    return CHDERR_NONE;
}

// The map is one 32-bit block number per hunk, counted in hunk sizes from the start of the file:
// block 3 with 4096-byte hunks lies at 12288. Block 0 would be the file header itself, so it can
// mark a hunk with no stored data.
chd_error read_uncompressed_map(chd_file& chd) {
    const chd_header& h = chd.header;
    u64 bytes = u64{h.totalhunks} * 4;
    // Comparing with the space left, rather than adding offset and size, keeps a huge mapoffset
    // from wrapping around and passing.
    if (h.mapoffset > chd.file_size || bytes > chd.file_size - h.mapoffset) return CHDERR_INVALID_FILE;
    std::vector<u8> raw(bytes);
    if (bytes && !read_at(chd.file.get(), h.mapoffset, raw.data(), raw.size())) return CHDERR_READ_ERROR;
    chd.map.resize(h.totalhunks);
    for (u32 i = 0; i < h.totalhunks; ++i) {
        u32 block = be32(raw.data() + 4 * i);
        chd_map_entry& e = chd.map[i];
        e.type = block == 0 ? kZeroFilled : kUncompressed;
        e.length = h.hunkbytes;
        e.offset = u64{block} * h.hunkbytes;
        e.crc = 0;
    }
    return CHDERR_NONE;
}

// The map is decoded in two passes over one bit stream, because the types of all hunks come first
// and the fields belonging to each type follow. The entries are then packed again in plain form,
// and the checksum of that form decides whether the decoding was right.
chd_error read_compressed_map(chd_file& chd) {
    const chd_header& h = chd.header;
    u8 mh[16];
    if (h.mapoffset > chd.file_size || chd.file_size - h.mapoffset < sizeof mh) return CHDERR_INVALID_FILE;
    if (!read_at(chd.file.get(), h.mapoffset, mh, sizeof mh)) return CHDERR_READ_ERROR;
    const u32 map_bytes = be32(mh);
    const u64 first_offset = be48(mh + 4);
    const u16 map_crc = be16(mh + 10);
    const int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
    // BitReader returns 32 bits at most, so wider fields could not be read.
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32) return CHDERR_INVALID_DATA;
    if (map_bytes > chd.file_size - h.mapoffset - sizeof mh) return CHDERR_INVALID_FILE;
    std::vector<u8> packed(map_bytes);
    if (map_bytes && !read_at(chd.file.get(), h.mapoffset + sizeof mh, packed.data(), packed.size()))
        return CHDERR_READ_ERROR;

    BitReader bits(packed.data(), packed.size());
    HuffmanDecoder decoder(16, 8);
    if (!decoder.import_tree_rle(bits)) return CHDERR_DECOMPRESSION_ERROR;

    std::vector<u8> types(h.totalhunks);
    u32 repeat = 0;
    u8 last = 0;
    // A run covers the current hunk plus repeat more. kRleSmall followed by 1 sets repeat to 3,
    // four hunks in all; kRleLarge followed by 1 and 2 sets it to 2 + 16 + 16 + 2 = 36, so 37
    // hunks. Run symbols leave last unchanged, so runs can follow each other.
    for (u32 i = 0; i < h.totalhunks; ++i) {
        if (repeat > 0) {
            types[i] = last;
            --repeat;
            continue;
        }
        u32 v = decoder.decode_one(bits);
        if (v == kRleSmall) {
            types[i] = last;
            repeat = 2 + decoder.decode_one(bits);
        } else if (v == kRleLarge) {
            types[i] = last;
            repeat = 2 + 16 + (decoder.decode_one(bits) << 4);
            // A statement of its own, because the high digit must be decoded before the low one
            // and a single expression would not fix that order.
            repeat += decoder.decode_one(bits);
        } else {
            types[i] = last = static_cast<u8>(v);
        }
    }

    chd.map.resize(h.totalhunks);
    std::vector<u8> expanded(static_cast<std::size_t>(h.totalhunks) * kMapEntryBytes);
    // Stored hunks lie back to back in the file, so the map gives only their lengths and the
    // offset is summed up here. References store nothing and leave it where it is.
    u64 offset = first_offset;
    u64 last_self = 0, last_parent = 0;
    const u64 units_per_hunk = h.hunkbytes / h.unitbytes;
    for (u32 i = 0; i < h.totalhunks; ++i) {
        chd_map_entry& e = chd.map[i];
        e = chd_map_entry{types[i], 0, 0, 0};
        switch (types[i]) {
        case 0:
        case 1:
        case 2:
        case 3:
            e.length = bits.read(length_bits);
            e.crc = static_cast<u16>(bits.read(16));
            e.offset = offset;
            offset += e.length;
            break;
        case kUncompressed:
            e.length = h.hunkbytes;
            e.crc = static_cast<u16>(bits.read(16));
            e.offset = offset;
            offset += h.hunkbytes;
            break;
        case kSelf: e.offset = last_self = bits.read(self_bits); break;
        case kParent: e.offset = last_parent = bits.read(parent_bits); break;
        case kSelf0:
            e.type = kSelf;
            e.offset = last_self;
            break;
        case kSelf1:
            // One past the previous reference, which makes a run of copied hunks cheap: after a
            // reference to hunk 40 this one means 41, and the next 42.
            e.type = kSelf;
            e.offset = ++last_self;
            break;
        case kParentSelf:
            e.type = kParent;
            // Parent offsets count units, not hunks: with 19584-byte hunks and 2448-byte units,
            // hunk 5 is unit 40.
            e.offset = last_parent = u64{i} * h.hunkbytes / h.unitbytes;
            break;
        case kParent0:
            e.type = kParent;
            e.offset = last_parent;
            break;
        case kParent1:
            e.type = kParent;
            e.offset = last_parent += units_per_hunk;
            break;
        default: return CHDERR_DECOMPRESSION_ERROR;
        }
        // Uses e.type rather than types[i], since the checksum covers the resolved entries: a
        // kSelf1 goes in as kSelf with its full hunk number.
        u8* x = expanded.data() + static_cast<std::size_t>(i) * kMapEntryBytes;
        x[0] = e.type;
        x[1] = static_cast<u8>(e.length >> 16);
        x[2] = static_cast<u8>(e.length >> 8);
        x[3] = static_cast<u8>(e.length);
        for (int b = 0; b < 6; ++b) x[4 + b] = static_cast<u8>(e.offset >> (40 - 8 * b));
        x[10] = static_cast<u8>(e.crc >> 8);
        x[11] = static_cast<u8>(e.crc);
    }
    // Bits past the end read as zero and so look like valid fields; only the overflow test shows
    // that the map was cut short.
    if (bits.overflowed() || crc16(expanded.data(), expanded.size()) != map_crc) return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

// The steps depend on each other: the size is needed for the map's bounds checks, and the header
// for the codecs and the choice of map. The short error tests rely on CHDERR_NONE being zero.
chd_error open_file(const char* filename, chd_file& chd) {
    chd.file.reset(std::fopen(filename, "rb"));
    if (!chd.file) return CHDERR_FILE_NOT_FOUND;
    if (fseeko(chd.file.get(), 0, SEEK_END) != 0) return CHDERR_READ_ERROR;
    off_t end = ftello(chd.file.get());
    if (end < 0) return CHDERR_READ_ERROR;
    chd.file_size = static_cast<u64>(end);
    if (chd_error e = read_header(chd)) return e;
    const chd_header& h = chd.header;
    static const u8 kNoParent[20] = {};
    if (std::memcmp(h.parentsha1, kNoParent, 20) != 0) return CHDERR_REQUIRES_PARENT;
    for (int i = 0; i < 4; ++i) {
        if (h.compression[i] == 0) continue;
        if (chd_error e = make_codec(h.compression[i], h.hunkbytes, chd.codecs[i])) return e;
    }
    // An empty first slot means the whole file is uncompressed; chd_read makes the same test to
    // know whether entries carry a CRC.
    return h.compression[0] == 0 ? read_uncompressed_map(chd) : read_compressed_map(chd);
}

}  // namespace

chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** out) {
    // Cleared before anything can fail, so a caller may hand the pointer to chd_close whatever the
    // result.
    if (out) *out = nullptr;
    if (!filename || !out || mode != CHD_OPEN_READ) return CHDERR_INVALID_PARAMETER;
    if (parent) return CHDERR_NOT_SUPPORTED;
    chd_file* chd = new (std::nothrow) chd_file;
    if (!chd) return CHDERR_OUT_OF_MEMORY;
    chd_error err;
    try {
        err = open_file(filename, *chd);
    } catch (const std::bad_alloc&) {
        err = CHDERR_OUT_OF_MEMORY;
    }
    if (err != CHDERR_NONE) {
        delete chd;
        return err;
    }
    *out = chd;
    return CHDERR_NONE;
}

void chd_close(chd_file* chd) { delete chd; }

// The pointer leads into the handle and is valid only until chd_close.
const chd_header* chd_get_header(const chd_file* chd) { return chd ? &chd->header : nullptr; }

chd_error chd_get_map_entry(const chd_file* chd, u32 hunknum, chd_map_entry* entry) {
    if (!chd || !entry) return CHDERR_INVALID_PARAMETER;
    if (hunknum >= chd->map.size()) return CHDERR_HUNK_OUT_OF_RANGE;
    *entry = chd->map[hunknum];
    return CHDERR_NONE;
}

u64 chd_ecc_frames_restored(const chd_file* chd) {
    u64 n = 0;
    if (chd)
        for (const auto& c : chd->codecs)
            if (c) n += c->ecc_frames;
    return n;
}

namespace {

// Walks the chain once. An offset seen before means the chain loops, which
// ends the walk at once; so does running past the bound on its length.
void walk_metadata(chd_file& chd) {
    // A damaged chain is not walked again either: the entries before the damage stay available and
    // metadata_end keeps the error for look-ups that miss.
    chd.metadata_walked = true;
    std::unordered_set<u64> seen;
    for (u64 offset = chd.header.metaoffset; offset != 0;) {
        if (chd.metadata.size() >= kMaxMetadataEntries || !seen.insert(offset).second) {
            chd.metadata_end = CHDERR_INVALID_METADATA;
            return;
        }
        u8 raw[16];
        // Because the whole entry header must fit in the file, chd_get_metadata can later subtract
        // the data's position from the file size without wrapping.
        if (offset > chd.file_size || chd.file_size - offset < sizeof raw) {
            chd.metadata_end = CHDERR_INVALID_METADATA;
            return;
        }
        if (!read_at(chd.file.get(), offset, raw, sizeof raw)) {
            chd.metadata_end = CHDERR_READ_ERROR;
            return;
        }
        // The second word holds the flags in its top byte and the length in the other three:
        // 0x01000056 means flags 1 and 86 bytes.
        const MetadataEntry e{offset, be32(raw), be32(raw + 4) & 0xFFFFFF, raw[4]};
        chd.metadata_by_tag[e.tag].push_back(static_cast<u32>(chd.metadata.size()));
        chd.metadata.push_back(e);
        offset = be64(raw + 8);
    }
    chd.metadata_end = CHDERR_METADATA_NOT_FOUND;
}

}  // namespace

chd_error chd_get_metadata(chd_file* chd, u32 searchtag, u32 searchindex, void* output, u32 outputlen, u32* resultlen,
                           u32* resulttag, u8* resultflags) {
    if (!chd) return CHDERR_INVALID_PARAMETER;
    try {
        if (!chd->metadata_walked) walk_metadata(*chd);
    } catch (const std::bad_alloc&) {
        return CHDERR_OUT_OF_MEMORY;
    }
    auto found = chd->metadata_by_tag.find(searchtag);
    // A miss returns how the walk ended, so an item lost behind damage is not reported as simply
    // absent.
    if (found == chd->metadata_by_tag.end() || searchindex >= found->second.size()) return chd->metadata_end;
    const MetadataEntry& e = chd->metadata[found->second[searchindex]];
    const u64 text = e.offset + 16;
    if (e.length > chd->file_size - text) return CHDERR_INVALID_METADATA;
    // A short buffer gets the start of the item and no terminator; the caller can tell from
    // resultlen that it was cut.
    u32 n = e.length < outputlen ? e.length : outputlen;
    if (n && !read_at(chd->file.get(), text, output, n)) return CHDERR_READ_ERROR;
    if (resultlen) *resultlen = e.length;
    if (resulttag) *resulttag = e.tag;
    if (resultflags) *resultflags = e.flags;
    return CHDERR_NONE;
}

chd_error chd_read(chd_file* chd, u32 hunknum, void* buffer) {
    if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
    const chd_header& h = chd->header;
    if (hunknum >= chd->map.size()) return CHDERR_HUNK_OUT_OF_RANGE;
    u8* dest = static_cast<u8*>(buffer);
    // A self reference names an earlier hunk with the same contents; only
    // strictly earlier hunks are followed, so a chain always ends.
    u32 current = hunknum;
    while (chd->map[current].type == kSelf) {
        u64 target = chd->map[current].offset;
        // This also keeps the target inside the map and within 32 bits for the cast below.
        if (target >= current) return CHDERR_DECOMPRESSION_ERROR;
        current = static_cast<u32>(target);
    }
    // From here on the entry is that of the hunk finally reached, so its CRC is the one checked.
    const chd_map_entry& e = chd->map[current];
    try {
        switch (e.type) {
        case 0:
        case 1:
        case 2:
        case 3: {
            Codec* codec = chd->codecs[e.type].get();
            if (!codec) return CHDERR_DECOMPRESSION_ERROR;
            if (e.offset > chd->file_size || e.length > chd->file_size - e.offset) return CHDERR_READ_ERROR;
            chd->compressed.resize(e.length);
            if (e.length && !read_at(chd->file.get(), e.offset, chd->compressed.data(), e.length))
                return CHDERR_READ_ERROR;
            if (!codec->decompress(chd->compressed.data(), e.length, dest, h.hunkbytes))
                return CHDERR_DECOMPRESSION_ERROR;
            // The CRC is that of the unpacked hunk, so it catches a codec that succeeds with wrong
            // output as well as damaged input.
            if (crc16(dest, h.hunkbytes) != e.crc) return CHDERR_DECOMPRESSION_ERROR;
            return CHDERR_NONE;
        }
        case kUncompressed: {
            if (e.offset > chd->file_size || h.hunkbytes > chd->file_size - e.offset) return CHDERR_READ_ERROR;
            if (!read_at(chd->file.get(), e.offset, dest, h.hunkbytes)) return CHDERR_READ_ERROR;
            // Uncompressed maps carry no CRC.
            if (h.compression[0] != 0 && crc16(dest, h.hunkbytes) != e.crc) return CHDERR_DECOMPRESSION_ERROR;
            return CHDERR_NONE;
        }
        case kZeroFilled:
            // Type 7 has this meaning only in an uncompressed map.
            if (h.compression[0] != 0) return CHDERR_DECOMPRESSION_ERROR;
            std::memset(dest, 0, h.hunkbytes);
            return CHDERR_NONE;
        // Opening refuses files that name a parent by hash, but a map entry can still refer to
        // one, and its data cannot be supplied.
        case kParent: return CHDERR_REQUIRES_PARENT;
        default: return CHDERR_DECOMPRESSION_ERROR;
        }
    } catch (const std::bad_alloc&) {
        return CHDERR_OUT_OF_MEMORY;
    }
}

}  // namespace quarl::gdrom::chd
