/*
 * Converts between PNG bytes and 32-bit RGBA pixels, with its own DEFLATE code in both directions.
 * Decoding runs in stages: the chunk walk checks each CRC and gathers the compressed bytes, the
 * header fields and limits are checked before anything is inflated, and then the zlib stream is
 * expanded, the row filters are undone in place and the samples are widened to pixels. Encoding
 * goes the other way: filter each row, compress, wrap in chunks. Both directions share the length
 * and distance tables, the checksums and the Paeth predictor. Failures on the decoding side return
 * false and leave a message through set_error.
 */
#include "render/png.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace quarl::png {

namespace {

constexpr u8 kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Takes the low bit first and shifts right, which is what lets crc32 index the table with the low
// byte of its running value.
constexpr std::array<u32, 256> make_crc_table() {
    std::array<u32, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<u32, 256> kCrcTable = make_crc_table();

u32 be32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]); }

// DEFLATE sends Huffman codes with their most significant bit first, but the bit reader and writer
// work from the least significant bit. Codes are therefore mirrored before they are stored in
// tables: 0011 with length 4 becomes 1100.
constexpr u32 reverse_bits(u32 code, unsigned length) {
    u32 r = 0;
    for (unsigned i = 0; i < length; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// RFC 1951 length and distance tables.
constexpr u16 kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Extra bits read after a length symbol and added to its base. Symbol 265 is index 8: base 11 with
// one extra bit, so it covers lengths 11 and 12.
constexpr u8 kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u16 kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// Same scheme for distances: symbol 4 has base 5 and one extra bit, so it covers distances 5 and
// 6.
constexpr u8 kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block stores the lengths of its code-length code. A block sends
// just the first hclen of them and the rest stay 0.
constexpr u8 kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Reads DEFLATE's bit order, least significant bit first. Bytes past the end
// read as 0; callers compare consumed() with the input size afterwards.
struct BitReader {
    const u8* data;
    u64 size;
    // Next byte to load. It keeps counting past size, which is how an overrun is noticed later.
    u64 pos = 0;
    u64 bits = 0;
    unsigned count = 0;

    BitReader(const u8* d, u64 n) : data(d), size(n) {}

    // Peeks at the next n bits without using them up. Near the end of the input a table lookup may
    // ask for more bits than remain, so loading zeros here is not yet an error; what counts is how
    // many bits are consumed.
    u32 need(unsigned n) {
        while (count < n) {
            u64 byte = pos < size ? data[pos] : 0;
            ++pos;
            bits |= byte << count;
            count += 8;
        }
        return u32(bits & ((u64(1) << n) - 1));
    }
    // The n bits must already be buffered by need(); otherwise count would wrap below zero.
    void consume(unsigned n) {
        bits >>= n;
        count -= n;
    }
    u32 get(unsigned n) {
        u32 v = need(n);
        consume(n);
        return v;
    }
    // Bits handed out so far: everything loaded minus what is still buffered. With pos 3 and count
    // 5, 19 bits have been used.
    u64 consumed() const { return pos * 8 - count; }
    bool overrun() const { return consumed() > size * 8; }
    // Input is loaded in whole bytes, so count % 8 is the number of bits left in the partly used
    // byte.
    void align() { consume(count % 8); }
};

struct BitWriter {
    std::vector<uint8_t>& out;
    u64 bits = 0;
    unsigned count = 0;

    explicit BitWriter(std::vector<uint8_t>& o) : out(o) {}

    // The value must have no bits set at or above n, since they would be merged into whatever is
    // written next. Fewer than 8 bits remain pending on return.
    void put(u32 value, unsigned n) {
        bits |= u64(value) << count;
        count += n;
        while (count >= 8) {
            out.push_back(u8(bits));
            bits >>= 8;
            count -= 8;
        }
    }
    // Pads the last partial byte with zero bits. Without this call up to 7 bits of the stream
    // would be lost.
    void flush() {
        if (count > 0) out.push_back(u8(bits));
        bits = 0;
        count = 0;
    }
};

// One lookup table of 2^L entries, L the longest code length present; each
// entry is (symbol << 4) | length, 0 for no code.
struct Huffman {
    std::vector<u16> table;
    unsigned bits = 0;
};

// Builds the canonical code from a list of code lengths (0 to 15, where 0 means the symbol is
// unused). Returns false if the lengths claim more codes than exist. An incomplete set is
// accepted: its gaps stay 0 in the table, and decode_symbol rejects them when they turn up.
bool build_huffman(const u8* lengths, unsigned n, Huffman& h) {
    unsigned count[16] = {};
    unsigned longest = 0;
    for (unsigned i = 0; i < n; ++i) {
        ++count[lengths[i]];
        longest = std::max<unsigned>(longest, lengths[i]);
    }
    // left counts the codes still free at each length: it doubles with every added bit and drops
    // by the codes used. Lengths 1, 2, 2 give 1 and then 0, a full code; lengths 1, 1, 1 give -1
    // and fail.
    int left = 1;
    for (unsigned len = 1; len < 16; ++len) {
        left = 2 * left - int(count[len]);
        if (left < 0) return false;
    }
    u32 next[16] = {};
    u32 code = 0;
    // Unused symbols were counted under length 0 and must not shift the first code of length 1.
    count[0] = 0;
    for (unsigned len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    h.bits = longest;
    // Clears what an earlier block left, since the same Huffman object is filled again for each
    // dynamic block. With no codes at all the table is a single 0 entry, so every lookup fails.
    h.table.assign(size_t(1) << longest, 0);
    for (unsigned s = 0; s < n; ++s) {
        unsigned len = lengths[s];
        if (len == 0) continue;
        u32 r = reverse_bits(next[len]++, len);
        // A code shorter than the longest one owns every index whose low bits match it. With
        // lengths 1, 2, 2 the codes are 0, 10 and 11: the first fills entries 0 and 2, the
        // mirrored others fill 1 and 3.
        for (u32 i = r; i < h.table.size(); i += u32(1) << len) h.table[i] = u16((s << 4) | len);
    }
    return true;
}

// The next symbol, or -1 when the bits name no code or run past the input.
int decode_symbol(BitReader& br, const Huffman& h) {
    u16 e = h.table[br.need(h.bits)];
    if (e == 0) return -1;
    // The lookup peeked at the longest code length; just the bits of the code actually found are
    // used up.
    br.consume(e & 15);
    if (br.overrun()) return -1;
    return e >> 4;
}

// Decodes symbols until the end-of-block symbol, appending to out. start is the size of out when
// inflate began, so distances and the size cap count this stream's output and not bytes the caller
// already had there. An expected of 0 switches the cap off.
bool inflate_block(BitReader& br, const Huffman& lit, const Huffman& dist, std::vector<uint8_t>& out, size_t start,
                   u64 expected, std::string* error) {
    for (;;) {
        int sym = decode_symbol(br, lit);
        if (sym < 0) {
            set_error(error, "inflate: bad literal/length code or truncated data");
            return false;
        }
        if (sym < 256) {
            if (expected != 0 && out.size() - start + 1 > expected) {
                set_error(error, "inflate: more data than the image needs");
                return false;
            }
            out.push_back(u8(sym));
            continue;
        }
        if (sym == 256) return true;
        // The fixed code assigns codes to symbols 286 and 287, but the length tables have no
        // entries for them.
        if (sym >= 286) {
            set_error(error, "inflate: invalid length symbol");
            return false;
        }
        unsigned li = unsigned(sym) - 257;
        // The order of reads is fixed by the format: length extra bits, distance code, distance
        // extra bits. Running out of input inside the extra bits needs no test here, because the
        // next decode_symbol call sees the overrun.
        u32 length = kLengthBase[li] + br.get(kLengthExtra[li]);
        int dsym = decode_symbol(br, dist);
        if (dsym < 0 || dsym >= 30) {
            set_error(error, "inflate: bad distance code");
            return false;
        }
        u32 distance = kDistBase[dsym] + br.get(kDistExtra[dsym]);
        size_t produced = out.size() - start;
        if (distance > produced) {
            set_error(error, "inflate: distance reaches before the start of the data");
            return false;
        }
        // Checked before the copy so that a bomb never grows the buffer.
        if (expected != 0 && produced + length > expected) {
            set_error(error, "inflate: more data than the image needs");
            return false;
        }
        size_t at = out.size();
        // The pointers below are taken after the resize, which may move the buffer. The forward
        // byte loop is needed when distance is smaller than length: distance 1 with length 5
        // writes the last byte five more times, each read seeing the byte just written.
        out.resize(at + length);
        u8* dst = out.data() + at;
        const u8* src = dst - distance;
        for (u32 i = 0; i < length; ++i) dst[i] = src[i];  // overlapping copies repeat
    }
}

// The results of build_huffman are ignored because these constant lengths cannot be
// over-subscribed. The 288 literal lengths fill their code exactly, while the 30 distance lengths
// leave two 5-bit codes empty, which decode as errors.
void fixed_tables(Huffman& lit, Huffman& dist) {
    u8 lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    build_huffman(lengths, 288, lit);
    u8 dlengths[30];
    std::fill(dlengths, dlengths + 30, 5);
    build_huffman(dlengths, 30, dist);
}

// Reads the code lengths for both tables, which are themselves Huffman coded with a small code
// sent first.
bool dynamic_tables(BitReader& br, Huffman& lit, Huffman& dist, std::string* error) {
    u32 hlit = br.get(5);
    u32 hdist = br.get(5);
    u32 hclen = br.get(4) + 4;
    // Keeps the literal count at 286 or less and the distance count at 30 or less, which is the
    // room the lengths array has.
    if (hlit >= 30 || hdist >= 30) {
        set_error(error, "inflate: too many codes in a dynamic block");
        return false;
    }
    u8 cl_lengths[19] = {};
    for (u32 i = 0; i < hclen; ++i) cl_lengths[kCodeLengthOrder[i]] = u8(br.get(3));
    Huffman cl;
    if (!build_huffman(cl_lengths, 19, cl)) {
        set_error(error, "inflate: bad code-length code");
        return false;
    }
    const u32 nlit = hlit + 257;
    // Literal and distance lengths form one sequence, so a repeat may run from the first group
    // into the second. They are split after the loop.
    const u32 total = nlit + hdist + 1;
    u8 lengths[286 + 30] = {};
    u32 i = 0;
    while (i < total) {
        int sym = decode_symbol(br, cl);
        if (sym < 0) {
            set_error(error, "inflate: bad code length");
            return false;
        }
        if (sym < 16) {
            lengths[i++] = u8(sym);
            continue;
        }
        // Symbol 16 repeats the previous length 3 to 6 times. Symbols 17 and 18 write runs of
        // zeros, 3 to 10 and 11 to 138 long, so value stays 0 for them.
        u8 value = 0;
        u32 repeat;
        if (sym == 16) {
            if (i == 0) {
                set_error(error, "inflate: repeat with no previous length");
                return false;
            }
            value = lengths[i - 1];
            repeat = 3 + br.get(2);
        } else if (sym == 17) {
            repeat = 3 + br.get(3);
        } else {
            repeat = 11 + br.get(7);
        }
        // Must come before the fill, which would otherwise write past the array.
        if (i + repeat > total) {
            set_error(error, "inflate: code lengths overrun");
            return false;
        }
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    // Without a code for symbol 256 the block could never end normally.
    if (lengths[256] == 0) {
        set_error(error, "inflate: no end-of-block code");
        return false;
    }
    if (!build_huffman(lengths, nlit, lit) || !build_huffman(lengths + nlit, hdist + 1, dist)) {
        set_error(error, "inflate: over-subscribed Huffman code");
        return false;
    }
    return true;
}

// Fixed literal/length codes, already bit-reversed for the writer.
struct FixedCode {
    u16 code;
    u8 length;
};
// Yields the same codes that build_huffman derives from the lengths in fixed_tables, so the output
// can be read back by inflate. The 24 codes of 7 bits put the first 8-bit code at 24 * 2 = 0x30;
// the 152 codes of 8 bits put the first 9-bit code at (48 + 152) * 2 = 0x190.
constexpr std::array<FixedCode, 288> make_fixed_codes() {
    std::array<FixedCode, 288> t{};
    for (u32 s = 0; s < 288; ++s) {
        u32 code;
        unsigned len;
        if (s < 144) {
            code = 0x30 + s;
            len = 8;
        } else if (s < 256) {
            code = 0x190 + (s - 144);
            len = 9;
        } else if (s < 280) {
            code = s - 256;
            len = 7;
        } else {
            code = 0xC0 + (s - 280);
            len = 8;
        }
        t[s] = {u16(reverse_bits(code, len)), u8(len)};
    }
    return t;
}
constexpr std::array<FixedCode, 288> kFixedCodes = make_fixed_codes();

// Length 3-258 to its index in kLengthBase.
constexpr std::array<u8, 259> make_length_index() {
    std::array<u8, 259> t{};
    for (u32 len = 3; len <= 258; ++len) {
        // Searching from the top gives 258 its own index 28 instead of index 27, whose base 227
        // plus 5 extra bits would also reach it. Length 12 stops at index 8, base 11.
        u32 i = 28;
        while (kLengthBase[i] > len) --i;
        t[len] = u8(i);
    }
    return t;
}
constexpr std::array<u8, 259> kLengthIndex = make_length_index();

// The distance must be at least 1, the smallest base, or the search would run below index 0.
// Distance 6 gives index 4, leaving 1 for the extra bit.
unsigned distance_index(u32 distance) {
    unsigned i = 29;
    while (kDistBase[i] > distance) --i;
    return i;
}

void put_code(BitWriter& bw, u32 sym) { bw.put(kFixedCodes[sym].code, kFixedCodes[sym].length); }

// One byte per channel, as decode accepts a depth of 8 and nothing else. The result 0 marks an
// unknown colour type, which decode turns into an error.
unsigned bytes_per_pixel(u8 colour_type) {
    switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

}  // namespace

// Callers may pass a null error when they do not want the message.
void set_error(std::string* error, const char* text) {
    if (error) *error = text;
}

// Keeps the plain sum in the low half and the sum of sums in the high half. Passing an earlier
// result as adler continues over the next piece of data.
u32 adler32(const u8* data, u64 size, u32 adler) {
    u32 a = adler & 0xFFFF;
    u32 b = adler >> 16;
    while (size > 0) {
        // The remainders are taken once per run of 5552 bytes, the longest run for which b cannot
        // overflow 32 bits when both sums start reduced.
        u64 n = std::min<u64>(size, 5552);
        size -= n;
        while (n-- > 0) {
            a += *data++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

u32 crc32(const u8* data, u64 size, u32 crc) {
    // Undoes the final complement of an earlier result, so a checksum can be continued by passing
    // it as crc.
    u32 c = ~crc;
    for (u64 i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Returns whichever neighbour is closest to a + b - c, computed in int because it ranges from -255
// to 510. Ties go to a, then b; the encoder and decoder must agree on this. For a = 10, b = 20, c
// = 15 the estimate is 15, so c is returned.
u8 paeth(u8 a, u8 b, u8 c) {
    int p = int(a) + int(b) - int(c);
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

void put_be32(std::vector<uint8_t>& out, u32 value) {
    out.push_back(u8(value >> 24));
    out.push_back(u8(value >> 16));
    out.push_back(u8(value >> 8));
    out.push_back(u8(value));
}

void write_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    put_be32(out, u32(data.size()));
    // An offset rather than a pointer, since the inserts may move the buffer. The CRC covers the
    // type and the data but not the length field.
    size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(out.data() + type_at, 4 + data.size()));
}

// Appends the expanded data to out, and on failure leaves there whatever was produced so far.
// expected is an upper bound, not a demand: a stream that ends early still succeeds, so the caller
// has to compare sizes itself.
bool inflate(const u8* data, u64 size, std::vector<uint8_t>& out, u64 expected, std::string* error) {
    BitReader br(data, size);
    const size_t start = out.size();
    // The fixed tables are the same for every block, so they are built at most once per call; the
    // dynamic ones are rebuilt for each block that uses them.
    Huffman fixed_lit, fixed_dist;
    bool fixed_built = false;
    Huffman lit, dist;
    for (;;) {
        u32 final_block = br.get(1);
        u32 type = br.get(2);
        // Past the end the reader returns zeros, which would otherwise pass for the header of a
        // stored block.
        if (br.overrun()) {
            set_error(error, "inflate: truncated data");
            return false;
        }
        if (type == 0) {
            br.align();
            u32 len = br.get(16);
            u32 nlen = br.get(16);
            if (br.overrun()) {
                set_error(error, "inflate: truncated stored block");
                return false;
            }
            // The second field must be the one's complement of the first, so the two add up to
            // 0xFFFF.
            if (((len + nlen) & 0xFFFF) != 0xFFFF) {
                set_error(error, "inflate: stored block length check failed");
                return false;
            }
            // The buffer holds only whole bytes now; read the rest straight.
            u64 at = br.pos - br.count / 8;
            br.bits = 0;
            br.count = 0;
            // The overrun check above guarantees that at is not beyond size, so the subtraction
            // cannot wrap.
            if (len > size - at) {
                set_error(error, "inflate: truncated stored block");
                return false;
            }
            if (expected != 0 && out.size() - start + len > expected) {
                set_error(error, "inflate: more data than the image needs");
                return false;
            }
            out.insert(out.end(), data + at, data + at + len);
            br.pos = at + len;
        } else if (type == 1) {
            if (!fixed_built) {
                fixed_tables(fixed_lit, fixed_dist);
                fixed_built = true;
            }
            if (!inflate_block(br, fixed_lit, fixed_dist, out, start, expected, error)) return false;
        } else if (type == 2) {
            if (!dynamic_tables(br, lit, dist, error)) return false;
            if (!inflate_block(br, lit, dist, out, start, expected, error)) return false;
        } else {
            set_error(error, "inflate: reserved block type");
            return false;
        }
        if (final_block) break;
    }
    if (br.overrun()) {
        set_error(error, "inflate: truncated data");
        return false;
    }
    return true;
}

// Writes one final block with the fixed codes, taking the longest match found at each position
// without looking ahead. For six equal bytes it emits one literal, then a match of length 5 at
// distance 1.
void deflate(const u8* data, u64 size, std::vector<uint8_t>& out) {
    BitWriter bw(out);
    bw.put(1, 1);  // BFINAL
    bw.put(1, 2);  // fixed codes
    constexpr s64 kNone = -1;
    // head holds the latest position for each 3-byte hash. prev is a ring indexed by position
    // modulo 32768 that links each position to the previous one with the same hash, forming a
    // chain from newest to oldest.
    std::vector<s64> head(32768, kNone);
    std::vector<s64> prev(32768, kNone);
    // Needs three readable bytes at p, so every caller first checks that at least 3 remain. The
    // shift by 17 leaves 15 bits, matching the 32768 entries of head.
    auto hash3 = [data](u64 p) {
        u32 v = u32(data[p]) | (u32(data[p + 1]) << 8) | (u32(data[p + 2]) << 16);
        return (v * 0x9E3779B1u) >> 17;
    };
    auto insert = [&](u64 p) {
        u32 h = hash3(p);
        prev[p & 0x7FFF] = head[h];
        head[h] = s64(p);
    };
    u64 p = 0;
    while (p < size) {
        const u64 left = size - p;
        u32 best_len = 0;
        u32 best_dist = 0;
        if (left >= 3) {
            const u32 max_len = u32(std::min<u64>(258, left));
            s64 cand = head[hash3(p)];
            // Looks at no more than 32 candidates, which bounds the work on repetitive data, and
            // stops at the window limit, since chain entries only get older.
            for (int steps = 0; steps < 32 && cand != kNone && s64(p) - cand <= 32767; ++steps) {
                const u8* c = data + cand;
                const u8* q = data + p;
                // A candidate can beat the best length only if it also matches at that offset, so
                // one comparison skips most losers. best_len is below max_len here, so the read
                // stays inside the data.
                if (best_len == 0 || c[best_len] == q[best_len]) {
                    u32 len = 0;
                    while (len < max_len && c[len] == q[len]) ++len;
                    if (len > best_len) {
                        best_len = len;
                        best_dist = u32(s64(p) - cand);
                        if (len == max_len) break;
                    }
                }
                s64 next = prev[cand & 0x7FFF];
                if (next >= cand) break;  // stale slot: a newer position took it
                cand = next;
            }
        }
        if (best_len >= 3) {
            unsigned li = kLengthIndex[best_len];
            put_code(bw, 257 + li);
            if (kLengthExtra[li]) bw.put(best_len - kLengthBase[li], kLengthExtra[li]);
            unsigned di = distance_index(best_dist);
            // The fixed distance codes are the plain 5-bit symbol numbers, mirrored like any other
            // code. Extra bits are not mirrored.
            bw.put(reverse_bits(di, 5), 5);
            if (kDistExtra[di]) bw.put(best_dist - kDistBase[di], kDistExtra[di]);
            // Positions inside the match are entered too, so that later matches can begin there. A
            // position is inserted after its own search; earlier, it would find itself at distance
            // 0.
            for (u64 q = p; q < p + best_len && size - q >= 3; ++q) insert(q);
            p += best_len;
        } else {
            put_code(bw, data[p]);
            if (left >= 3) insert(p);
            ++p;
        }
    }
    put_code(bw, 256);
    bw.flush();
}

// Leaves out empty on failure, because the image is assembled in a local and moved over at the
// very end. limits may be null, which skips the size limits set by the caller.
bool decode(const u8* data, u64 size, Rgba8Image& out, std::string* error, const DecodeLimits* limits) {
    out.clear();
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) {
        set_error(error, "png: not a PNG file");
        return false;
    }
    // The signature plus the smallest possible chunk: 8 + 12 bytes.
    if (size < 20) {
        set_error(error, "png: missing IHDR or IEND");
        return false;
    }
    bool have_ihdr = false, have_iend = false, have_plte = false;
    u32 width = 0, height = 0;
    u8 depth = 0, colour_type = 0, interlace = 0;
    u32 palette[256] = {};
    u32 palette_count = 0;
    bool have_trns_colour = false, have_trns_grey = false;
    u16 trns_r = 0, trns_g = 0, trns_b = 0, trns_grey = 0;
    std::vector<uint8_t> idat;

    u64 pos = 8;
    // A chunk takes at least 12 bytes: length, type and CRC. pos never exceeds size, so the
    // subtraction cannot wrap.
    while (size - pos >= 12) {
        const u32 length = be32(data + pos);
        const u8* type = data + pos + 4;
        // 64-bit sum: a length near 2^32 must not wrap past the check.
        if (u64(length) + 12 > size - pos) {
            set_error(error, "png: chunk runs past the end of the file");
            return false;
        }
        const u8* body = data + pos + 8;
        // Checked before the body is looked at, and it covers the four type bytes as well.
        if (crc32(type, u64(length) + 4) != be32(body + length)) {
            set_error(error, "png: chunk CRC mismatch");
            return false;
        }
        pos += u64(length) + 12;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length != 13) {
                set_error(error, "png: bad IHDR");
                return false;
            }
            width = be32(body);
            height = be32(body + 4);
            depth = body[8];
            colour_type = body[9];
            interlace = body[12];
            if (body[10] != 0 || body[11] != 0) {
                set_error(error, "png: unknown compression or filter method");
                return false;
            }
            have_ihdr = true;
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            palette_count = std::min<u32>(length / 3, 256);
            for (u32 i = 0; i < palette_count; ++i) {
                const u8* e = body + 3 * i;
                // Pixels are packed with red in the lowest byte and alpha in the highest. Entries
                // start opaque; tRNS may lower their alpha afterwards.
                palette[i] = u32(e[0]) | (u32(e[1]) << 8) | (u32(e[2]) << 16) | 0xFF000000u;
            }
            have_plte = true;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            // The meaning of this chunk depends on the colour type, so it relies on IHDR having
            // been read. For palettes it replaces the alpha of the first entries; for grey and RGB
            // it names one colour that becomes transparent. Bodies too short for that colour are
            // ignored.
            if (colour_type == 3) {
                const u32 n = std::min<u32>(length, 256);
                for (u32 i = 0; i < n; ++i) palette[i] = (palette[i] & 0x00FFFFFFu) | (u32(body[i]) << 24);
            } else if (colour_type == 2 && length > 5) {
                trns_r = u16((body[0] << 8) | body[1]);
                trns_g = u16((body[2] << 8) | body[3]);
                trns_b = u16((body[4] << 8) | body[5]);
                have_trns_colour = true;
            } else if (colour_type == 0 && length > 1) {
                trns_grey = u16((body[0] << 8) | body[1]);
                have_trns_grey = true;
            }
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The pieces are joined before inflating, because one zlib stream may be split between
            // chunks at any byte.
            idat.insert(idat.end(), body, body + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            have_iend = true;
            break;
        } else if (!(type[0] & 0x20)) {
            set_error(error, "png: unknown critical chunk");
            return false;
        }
    }
    if (!have_ihdr || !have_iend) {
        set_error(error, "png: missing IHDR or IEND");
        return false;
    }
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
        set_error(error, "png: unsupported dimensions");
        return false;
    }
    if (depth != 8) {
        set_error(error, "png: only 8-bit channels are supported");
        return false;
    }
    if (interlace != 0) {
        set_error(error, "png: interlaced images are not supported");
        return false;
    }
    const unsigned bpp = bytes_per_pixel(colour_type);
    if (bpp == 0) {
        set_error(error, "png: unknown colour type");
        return false;
    }
    if (colour_type == 3 && !have_plte) {
        set_error(error, "png: palette image without PLTE");
        return false;
    }
    if (limits) {
        char text[160];
        // Counts the decoded image at four bytes per pixel, whatever the colour type in the file.
        const u64 bytes = 4 * u64(width) * height;
        if (width > limits->max_side || height > limits->max_side) {
            std::snprintf(text, sizeof text, "png: %ux%u is larger than the GPU's largest image (%u)", width, height,
                          limits->max_side);
            set_error(error, text);
            return false;
        }
        if (limits->max_bytes != 0 && bytes > limits->max_bytes) {
            // The need is rounded up to whole MiB: 1025x1024 takes 4198400 bytes and is reported
            // as 5 MiB.
            std::snprintf(text, sizeof text, "png: %ux%u needs %llu MiB, above the %llu MiB budget for one texture",
                          width, height, static_cast<unsigned long long>((bytes + (1u << 20) - 1) >> 20),
                          static_cast<unsigned long long>(limits->max_bytes >> 20));
            set_error(error, text);
            return false;
        }
    }

    const u64 n = idat.size();
    // Two header bytes and four checksum bytes are the minimum, which also keeps n - 6 below from
    // wrapping.
    if (n <= 5) {
        set_error(error, "zlib: stream too short");
        return false;
    }
    const u8 cmf = idat[0], flg = idat[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((u32(cmf) << 8) | flg) % 31 != 0) {
        set_error(error, "zlib: bad header");
        return false;
    }
    if (flg & 0x20) {
        set_error(error, "zlib: preset dictionaries are not supported");
        return false;
    }
    const u64 row_bytes = u64(width) * bpp;
    // Each row is preceded by one filter byte: a 2x2 RGBA image expands to 2 * (8 + 1) = 18 bytes.
    const u64 expected = u64(height) * (row_bytes + 1);
    std::vector<uint8_t> raw;
    // DEFLATE cannot expand more than 1032:1, so a small file claiming a huge
    // image does not get a huge buffer before it has produced the data.
    raw.reserve(size_t(std::min<u64>(expected, n * 1032 + 1024)));
    if (!inflate(idat.data() + 2, n - 6, raw, expected, error)) return false;
    if (adler32(raw.data(), raw.size()) != be32(idat.data() + n - 4)) {
        set_error(error, "zlib: Adler-32 mismatch");
        return false;
    }
    // Catches streams that end too early; inflate has already refused longer ones. The row loops
    // below rely on the exact size.
    if (raw.size() != expected) {
        set_error(error, "png: image data is the wrong size");
        return false;
    }
    // Frees the compressed bytes before the pixel buffer is allocated, which lowers the peak
    // memory use.
    idat.clear();
    idat.shrink_to_fit();

    // Stands in for the row above the first one, which the filters treat as all zeros.
    const std::vector<uint8_t> zero_row(size_t(row_bytes), 0);
    for (u32 y = 0; y < height; ++y) {
        u8* row = raw.data() + y * (row_bytes + 1);
        const u8 filter = row[0];
        u8* cur = row + 1;
        // Rows are rebuilt in place from top to bottom, so the row above already holds its final
        // bytes when it is used for prediction.
        const u8* up = y == 0 ? zero_row.data() : cur - (row_bytes + 1);
        switch (filter) {
        case 0: break;
        case 1:
            // The first pixel has no left neighbour and is kept as it is. Going left to right
            // matters, as each byte adds to one already rebuilt.
            for (u64 i = bpp; i < row_bytes; ++i) cur[i] = u8(cur[i] + cur[i - bpp]);
            break;
        case 2:
            for (u64 i = 0; i < row_bytes; ++i) cur[i] = u8(cur[i] + up[i]);
            break;
        case 3:
            for (u64 i = 0; i < row_bytes; ++i) {
                unsigned left = i >= bpp ? cur[i - bpp] : 0;
                // The sum is formed in unsigned and not in a byte: 200 and 100 average to 150,
                // where a wrapped sum of 44 would give 22.
                cur[i] = u8(cur[i] + ((left + up[i]) >> 1));
            }
            break;
        case 4:
            for (u64 i = 0; i < row_bytes; ++i) {
                u8 left = i >= bpp ? cur[i - bpp] : 0;
                u8 upper_left = i >= bpp ? up[i - bpp] : 0;
                cur[i] = u8(cur[i] + paeth(left, up[i], upper_left));
            }
            break;
        default: set_error(error, "png: unknown filter type"); return false;
        }
    }

    Rgba8Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(size_t(width) * height);
    u32* px = image.pixels.data();
    for (u32 y = 0; y < height; ++y) {
        const u8* s = raw.data() + y * (row_bytes + 1) + 1;
        for (u32 x = 0; x < width; ++x, ++px) {
            switch (colour_type) {
            case 0: {
                u32 g = s[x];
                // The transparent value is kept at 16 bits, so one above 255 matches no 8-bit
                // sample.
                u32 a = have_trns_grey && trns_grey == g ? 0 : 0xFF;
                *px = g | (g << 8) | (g << 16) | (a << 24);
                break;
            }
            case 2: {
                const u8* p = s + 3 * x;
                u32 a = have_trns_colour && trns_r == p[0] && trns_g == p[1] && trns_b == p[2] ? 0 : 0xFF;
                *px = u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (a << 24);
                break;
            }
            case 3:
                // Measured against the entries PLTE supplied, not the 256 slots of the array.
                if (s[x] >= palette_count) {
                    set_error(error, "png: palette index out of range");
                    return false;
                }
                *px = palette[s[x]];
                break;
            case 4: {
                u32 g = s[2 * x];
                *px = g | (g << 8) | (g << 16) | (u32(s[2 * x + 1]) << 24);
                break;
            }
            // Colour type 6; the other values were turned away by the bytes_per_pixel check.
            default: {
                const u8* p = s + 4 * x;
                *px = u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
                break;
            }
            }
        }
    }
    out = std::move(image);
    return true;
}

bool read_file(const std::filesystem::path& file, Rgba8Image& out, std::string* error, const DecodeLimits* limits) {
    out.clear();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        set_error(error, "png: cannot open the file");
        return false;
    }
    std::vector<uint8_t> bytes;
    constexpr size_t kPiece = 64 * 1024;
    // Grows the buffer piece by piece instead of asking for the file size. A short read ends the
    // loop for both end of file and error, so ferror has to tell them apart, before the file is
    // closed.
    for (;;) {
        size_t at = bytes.size();
        bytes.resize(at + kPiece);
        size_t got = std::fread(bytes.data() + at, 1, kPiece, f);
        bytes.resize(at + got);
        if (got < kPiece) break;
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        set_error(error, "png: cannot read the file");
        return false;
    }
    return decode(bytes.data(), bytes.size(), out, error, limits);
}

// Expects width * height tightly packed pixels in the layout decode produces, red in the low byte.
std::vector<uint8_t> encode(const u32* pixels, u32 width, u32 height) {
    std::vector<uint8_t> png(kSignature, kSignature + 8);
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Depth 8, colour type 6 (RGBA), then zeros for compression, filter method and no interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    write_chunk(png, "IHDR", ihdr);

    const size_t row_bytes = size_t(width) * 4;
    std::vector<uint8_t> raw;
    raw.reserve(size_t(height) * (row_bytes + 1));
    std::vector<uint8_t> cur(row_bytes), up(row_bytes, 0);
    std::vector<uint8_t> trial[5];
    for (auto& t : trial) t.resize(row_bytes);
    for (u32 y = 0; y < height; ++y) {
        const u32* src = pixels + size_t(y) * width;
        for (u32 x = 0; x < width; ++x) {
            u32 p = src[x];
            cur[4 * x] = u8(p);
            cur[4 * x + 1] = u8(p >> 8);
            cur[4 * x + 2] = u8(p >> 16);
            cur[4 * x + 3] = u8(p >> 24);
        }
        // Tries all five filters on each row and keeps the one whose residuals have the smallest
        // sum of magnitudes, a cheap guess at which compresses best. Ties keep the lower filter
        // number.
        u64 best_sum = ~u64(0);
        int best = 0;
        for (int f = 0; f < 5; ++f) {
            u8* t = trial[f].data();
            u64 sum = 0;
            for (size_t i = 0; i < row_bytes; ++i) {
                // Predictions use the unfiltered bytes in cur and up, the same values the decoder
                // has rebuilt at that point.
                u8 left = i >= 4 ? cur[i - 4] : 0;
                u8 upper_left = i >= 4 ? up[i - 4] : 0;
                u8 pred = 0;
                switch (f) {
                case 1: pred = left; break;
                case 2: pred = up[i]; break;
                case 3: pred = u8((unsigned(left) + up[i]) >> 1); break;
                case 4: pred = paeth(left, up[i], upper_left); break;
                default: break;
                }
                t[i] = u8(cur[i] - pred);
                // Residuals wrap modulo 256, so they are weighed as signed: 0xFF counts as 1, not
                // 255.
                int v = s8(t[i]);
                sum += u64(v < 0 ? -v : v);
            }
            if (sum < best_sum) {
                best_sum = sum;
                best = f;
            }
        }
        raw.push_back(u8(best));
        raw.insert(raw.end(), trial[best].begin(), trial[best].end());
        // The current row becomes the row above for the next pass, and the old buffer is
        // overwritten.
        std::swap(cur, up);
    }

    // The zlib header: method 8, and 0x7801 is 30721 = 31 * 991, so it meets the divisibility test
    // in decode. deflate appends behind it.
    std::vector<uint8_t> z = {0x78, 0x01};
    deflate(raw.data(), raw.size(), z);
    // The checksum is taken over the filtered rows before compression, as decode verifies it after
    // inflating.
    put_be32(z, adler32(raw.data(), raw.size()));
    write_chunk(png, "IDAT", z);
    write_chunk(png, "IEND", {});
    return png;
}

bool write_file(const std::filesystem::path& file, const u32* pixels, u32 width, u32 height) {
    const std::vector<uint8_t> bytes = encode(pixels, width, height);
    // Opening for writing empties an existing file, so a failure after this point leaves it
    // incomplete.
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // Its result counts because buffered bytes may reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace quarl::png
