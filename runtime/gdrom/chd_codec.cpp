/*
 * Decompresses the hunks of a CHD disc image. make_codec turns a four-letter tag into a codec
 * object, whose decompress then runs zlib, liblzma, libFLAC or the Huffman decoder through small
 * wrappers. The CD codecs decode sectors and subcodes separately, join them into frames and have
 * ecc_generate rebuild the parity of frames flagged in the stream. Codec objects keep decoder
 * state and buffers between hunks, so one object can serve only one call at a time. A failed call
 * may leave dest partly written.
 */
#include "runtime/gdrom/chd_codec.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quarl::gdrom::chd {

// Works a byte at a time, top bit first, with polynomial 0x1021 and a start value of 0xFFFF, which
// is also the result for zero length.
u16 crc16(const u8* data, std::size_t length) {
    static const std::array<u16, 256> table = [] {
        std::array<u16, 256> t{};
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i << 8;
            for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            t[i] = static_cast<u16>(c);
        }
        return t;
    }();
    u16 crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) crc = static_cast<u16>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

namespace {

struct EccTables {
    u8 f[256];  // multiply by x in GF(2^8), polynomial 0x11D
    u8 b[256];  // inverse of (f[i] ^ i)
    EccTables() {
        for (u32 i = 0; i < 256; ++i) {
            u32 j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            f[i] = static_cast<u8>(j);
            b[i ^ j] = static_cast<u8>(i);
        }
    }
};

// Reed-Solomon parity over the sector viewed as 16-bit words in rows of the
// given geometry (P: 86 x 24, Q: 52 x 43).
void ecc_block(const u8* src, u32 major_count, u32 minor_count, u32 major_mult, u32 minor_inc, u8* dest) {
    static const EccTables tables;
    const u32 size = major_count * minor_count;
    for (u32 major = 0; major < major_count; ++major) {
        // Majors pair up as the two bytes of one 16-bit word. With major_mult 2 this is just
        // major; with 86, majors 2 and 3 start at 86 and 87.
        u32 index = (major >> 1) * major_mult + (major & 1);
        u8 a = 0, b = 0;
        for (u32 minor = 0; minor < minor_count; ++minor) {
            u8 v = src[index];
            index += minor_inc;
            // One subtraction is enough because minor_inc is below size. The Q diagonals do wrap:
            // major 50 starts at 2150, steps to 2238 and lands on 2.
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = tables.f[a];
        }
        // Solves for the two parity bytes: their XOR must equal b, and together they must cancel
        // the weighted sum in a. The b table does the division by x + 1 that this needs.
        a = tables.b[tables.f[a] ^ b];
        dest[major] = a;
        dest[major + major_count] = static_cast<u8>(a ^ b);
    }
}

}  // namespace

// P comes before Q because the Q pass spans 52 * 43 = 2236 bytes from offset 12, which takes in
// the 172 P bytes written at 0x81C. Header and data must be in place before the call; the sync
// bytes are not read.
void ecc_generate(u8* sector) {
    ecc_block(sector + 0xC, 86, 24, 2, 86, sector + 0x81C);
    ecc_block(sector + 0xC, 52, 43, 86, 88, sector + 0x8C8);
}

// Returns the next bits without moving the position; bytes past the end read as zero. Five bytes
// cover 32 bits at a bit offset of up to 7. For position 13 and 3 bits, the window starts at byte
// 1 and the shift is 40 - 5 - 3 = 32, leaving that byte's low three bits.
u32 BitReader::peek(int bits) const {
    if (bits == 0) return 0;
    u64 byte = position_ >> 3;
    u64 window = 0;
    for (int i = 0; i < 5; ++i) {
        window <<= 8;
        if (byte + i < length_) window |= data_[byte + i];
    }
    int shift = 40 - static_cast<int>(position_ & 7) - bits;
    return static_cast<u32>((window >> shift) & ((u64{1} << bits) - 1));
}

HuffmanDecoder::HuffmanDecoder(int numcodes, int maxbits)
    : numcodes_(numcodes),
      maxbits_(maxbits),
      numbits_(numcodes, 0),
      codes_(numcodes, 0),
      lookup_(std::size_t{1} << maxbits, 0) {}

// Turns code lengths into codes, longest first, so the longest codes start at 0. Lengths 1, 2, 2
// give the codes 1, 00 and 01: the two long codes use up the prefix 0, and the next free one is 1.
// Returns false on a length above maxbits_ or on an odd total that cannot be paired up into the
// next shorter length.
bool HuffmanDecoder::assign_canonical_codes() {
    u32 histogram[33] = {};
    for (int i = 0; i < numcodes_; ++i) {
        if (numbits_[i] > maxbits_) return false;
        histogram[numbits_[i]]++;
    }
    u32 start = 0;
    for (int len = 32; len > 0; --len) {
        u32 next = (start + histogram[len]) >> 1;
        // Length 1 is exempt so that a tree with a single one-bit code is accepted.
        if (len != 1 && next * 2 != start + histogram[len]) return false;
        histogram[len] = start;
        start = next;
    }
    for (int i = 0; i < numcodes_; ++i)
        if (numbits_[i] > 0) codes_[i] = histogram[numbits_[i]]++;
    return true;
}

// Gives each slot whose top bits match a code the entry symbol << 5 | length. With maxbits_ 6,
// symbol 3 with the two-bit code 01 stores 98 in slots 16 to 31. Slots that no code reaches stay
// 0.
void HuffmanDecoder::build_lookup_table() {
    std::fill(lookup_.begin(), lookup_.end(), 0);
    for (int i = 0; i < numcodes_; ++i) {
        int n = numbits_[i];
        if (n == 0) continue;
        u32 value = (static_cast<u32>(i) << 5) | static_cast<u32>(n);
        int shift = maxbits_ - n;
        u64 first = static_cast<u64>(codes_[i]) << shift;
        u64 last = ((static_cast<u64>(codes_[i]) + 1) << shift) - 1;
        // Codes are below 2^n, so the range stays inside the table.
        for (u64 j = first; j <= last && j < lookup_.size(); ++j) lookup_[j] = value;
    }
}

// Reads the code lengths in fixed-width fields, where 1 is an escape: 1, 1 is a literal length of
// 1, and 1, n, r is a run of r + 3 lengths of n. With 4-bit fields, 1, 5, 2 sets five lengths to
// 5. A run past the last symbol fails.
bool HuffmanDecoder::import_tree_rle(BitReader& bits) {
    const int width = maxbits_ >= 16 ? 5 : maxbits_ >= 8 ? 4 : 3;
    int node = 0;
    while (node < numcodes_) {
        u32 n = bits.read(width);
        if (n != 1) {
            numbits_[node++] = static_cast<u8>(n);
            continue;
        }
        n = bits.read(width);
        if (n == 1) {
            numbits_[node++] = 1;
            continue;
        }
        u32 repeat = bits.read(width) + 3;
        if (node + static_cast<int>(repeat) > numcodes_) return false;
        while (repeat--) numbits_[node++] = static_cast<u8>(n);
    }
    if (bits.overflowed() || !assign_canonical_codes()) return false;
    build_lookup_table();
    return true;
}

// Reads the tree in two stages: a small 24-symbol code comes first and then decodes the real code
// lengths. Symbol 0 repeats the last length, and a symbol v from 1 up sets a length of v - 1.
bool HuffmanDecoder::import_tree_huffman(BitReader& bits) {
    HuffmanDecoder small(24, 6);
    small.numbits_[0] = static_cast<u8>(bits.read(3));
    int start = static_cast<int>(bits.read(3)) + 1;
    u32 count = 0;
    for (int i = 1; i < 24; ++i) {
        // Symbols 1 to start - 1 get length 0 without being read, and a 7 ends the list, leaving
        // the rest at 0.
        if (i < start || count == 7) {
            small.numbits_[i] = 0;
        } else {
            count = bits.read(3);
            small.numbits_[i] = static_cast<u8>(count == 7 ? 0 : count);
        }
    }
    if (!small.assign_canonical_codes()) return false;
    small.build_lookup_table();

    int rle_bits = 0;
    // Width of the long repeat field. For 256 symbols, 247 needs 8 bits, and long repeats start at
    // 9, so one run can cover all 256.
    for (u32 t = static_cast<u32>(numcodes_) - 9; t != 0; t >>= 1) ++rle_bits;
    u8 last = 0;
    int node = 0;
    while (node < numcodes_) {
        u32 value = small.decode_one(bits);
        if (value != 0) {
            last = static_cast<u8>(value - 1);
            numbits_[node++] = last;
        } else {
            u32 repeat = bits.read(3) + 2;
            if (repeat == 7 + 2) repeat += bits.read(rle_bits);
            for (; repeat != 0 && node < numcodes_; --repeat) numbits_[node++] = last;
        }
        if (bits.overflowed()) return false;
    }
    if (!assign_canonical_codes()) return false;
    build_lookup_table();
    return true;
}

namespace {

// Raw deflate; the output must fill the hunk exactly.
class Inflater {
public:
    Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool run(const u8* src, u32 srclen, u8* dest, u32 destlen) {
        // The reset drops the last hunk's history and zeroes total_out, which the final test
        // relies on.
        if (!ok_ || inflateReset(&z_) != Z_OK) return false;
        z_.next_in = const_cast<Bytef*>(src);
        z_.avail_in = srclen;
        z_.next_out = dest;
        z_.avail_out = destlen;
        int r = inflate(&z_, Z_FINISH);
        // Z_OK and Z_BUF_ERROR are let through because the output can fill up before the end
        // marker is seen; the length decides.
        if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) return false;
        return z_.total_out == destlen;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

// Raw LZMA1 (lc 3, lp 0, pb 2) without header or end marker; decoding stops
// when the output is full.
class LzmaDecoder {
public:
    explicit LzmaDecoder(u32 hunkbytes) {
        lzma_lzma_preset(&options_, 9);
        options_.lc = 3;
        options_.lp = 0;
        options_.pb = 2;
        // Each hunk is decoded on its own, so no match reaches back further than one hunk; 4096 is
        // liblzma's minimum.
        options_.dict_size = std::max<u32>(hunkbytes, 4096);
    }
    ~LzmaDecoder() { lzma_end(&stream_); }
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    bool run(const u8* src, u32 srclen, u8* dest, u32 destlen) {
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_raw_decoder(&stream_, filters) != LZMA_OK) return false;
        stream_.next_in = src;
        stream_.avail_in = srclen;
        stream_.next_out = dest;
        stream_.avail_out = destlen;
        lzma_ret r = lzma_code(&stream_, LZMA_RUN);
        if (stream_.avail_out != 0 && r == LZMA_OK) r = lzma_code(&stream_, LZMA_FINISH);
        return stream_.avail_out == 0 && (r == LZMA_OK || r == LZMA_STREAM_END);
    }

private:
    lzma_options_lzma options_{};
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// FLAC frames of 16-bit stereo at 44.1 kHz without a stream header: the
// decoder is fed a made-up header first.
class FlacDecoder {
public:
    FlacDecoder() : decoder_(FLAC__stream_decoder_new()) {}
    ~FlacDecoder() {
        if (decoder_) FLAC__stream_decoder_delete(decoder_);
    }
    FlacDecoder(const FlacDecoder&) = delete;
    FlacDecoder& operator=(const FlacDecoder&) = delete;

    // Decodes `samples` stereo samples into dest; consumed gets the bytes of
    // src the frames took.
    bool run(const u8* src, u32 srclen, u32 blocksize, bool big_endian, u8* dest, u32 samples, u32& consumed) {
        if (!decoder_) return false;
        make_header(blocksize);
        src_ = src;
        srclen_ = srclen;
        position_ = 0;
        dest_ = dest;
        capacity_ = samples;
        written_ = 0;
        big_endian_ = big_endian;
        failed_ = false;
        if (FLAC__stream_decoder_init_stream(decoder_, &read_cb, nullptr, &tell_cb, nullptr, nullptr, &write_cb,
                                             nullptr, &error_cb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return false;
        bool ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder_);
        // Stops on the sample count and not on the end of input, since other data, such as
        // subcodes, may follow the frames.
        while (ok && written_ < capacity_ && !failed_) {
            if (!FLAC__stream_decoder_process_single(decoder_)) {
                ok = false;
                break;
            }
            if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        }
        FLAC__uint64 pos = 0;
        // The decode position counts the made-up header too, and it has to be read before finish
        // resets the decoder.
        if (ok && !failed_ && written_ == capacity_ && FLAC__stream_decoder_get_decode_position(decoder_, &pos) &&
            pos >= kHeaderBytes && pos - kHeaderBytes <= srclen) {
            consumed = static_cast<u32>(pos - kHeaderBytes);
        } else {
            ok = false;
        }
        // Returns the decoder to its uninitialised state, which the next init_stream needs.
        FLAC__stream_decoder_finish(decoder_);
        return ok && !failed_;
    }

private:
    static constexpr u32 kHeaderBytes = 42;

    void make_header(u32 blocksize) {
        u8* h = header_;
        // The fields left at zero, which are frame sizes, sample total and MD5, mean unknown in
        // FLAC.
        std::memset(h, 0, sizeof header_);
        std::memcpy(h, "fLaC", 4);
        h[4] = 0x80;  // last metadata block, STREAMINFO
        h[7] = 34;
        h[8] = static_cast<u8>(blocksize >> 8);
        h[9] = static_cast<u8>(blocksize);
        h[10] = static_cast<u8>(blocksize >> 8);
        h[11] = static_cast<u8>(blocksize);
        // 44100 Hz (20 bits), 2 channels - 1 (3 bits), 16 bits - 1 (5 bits),
        // unknown total samples.
        u64 info = (u64{44100} << 44) | (u64{1} << 41) | (u64{15} << 36);
        for (int i = 0; i < 8; ++i) h[18 + i] = static_cast<u8>(info >> (56 - 8 * i));
    }

    // Serves the header and then src as one stream, with position_ counting across both. The loop
    // lets one request take the last header bytes and the first frame bytes together.
    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* data) {
        auto* self = static_cast<FlacDecoder*>(data);
        u64 total = kHeaderBytes + static_cast<u64>(self->srclen_);
        std::size_t n = 0;
        while (n < *bytes && self->position_ < total) {
            if (self->position_ < kHeaderBytes) {
                buffer[n++] = self->header_[self->position_++];
            } else {
                std::size_t chunk = std::min<u64>(*bytes - n, total - self->position_);
                std::memcpy(buffer + n, self->src_ + (self->position_ - kHeaderBytes), chunk);
                n += chunk;
                self->position_ += chunk;
            }
        }
        *bytes = n;
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    // libFLAC can only report a decode position when it has this callback.
    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
        *offset = static_cast<FlacDecoder*>(data)->position_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
        auto* self = static_cast<FlacDecoder*>(data);
        u32 n = frame->header.blocksize;
        // written_ stays within capacity_, so the subtraction cannot wrap, and a block that would
        // overrun dest is refused whole.
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
            n > self->capacity_ - self->written_) {
            self->failed_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        u8* out = self->dest_ + static_cast<std::size_t>(self->written_) * 4;
        for (u32 i = 0; i < n; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                u16 s = static_cast<u16>(buffer[ch][i]);
                if (self->big_endian_) {
                    *out++ = static_cast<u8>(s >> 8);
                    *out++ = static_cast<u8>(s);
                } else {
                    *out++ = static_cast<u8>(s);
                    *out++ = static_cast<u8>(s >> 8);
                }
            }
        }
        self->written_ += n;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // libFLAC may resynchronise and carry on after an error; the flag makes run fail all the same.
    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
        static_cast<FlacDecoder*>(data)->failed_ = true;
    }

    FLAC__StreamDecoder* decoder_;
    u8 header_[kHeaderBytes];
    const u8* src_ = nullptr;
    u32 srclen_ = 0;
    u64 position_ = 0;
    u8* dest_ = nullptr;
    u32 capacity_ = 0;
    u32 written_ = 0;
    bool big_endian_ = false;
    bool failed_ = false;
};

class ZlibCodec : public Codec {
public:
    bool decompress(const u8* src, u32 srclen, u8* dest, u32 destlen) override {
        return inflater_.run(src, srclen, dest, destlen);
    }

private:
    Inflater inflater_;
};

class LzmaCodec : public Codec {
public:
    explicit LzmaCodec(u32 hunkbytes) : lzma_(hunkbytes) {}
    bool decompress(const u8* src, u32 srclen, u8* dest, u32 destlen) override {
        return lzma_.run(src, srclen, dest, destlen);
    }

private:
    LzmaDecoder lzma_;
};

class HuffCodec : public Codec {
public:
    bool decompress(const u8* src, u32 srclen, u8* dest, u32 destlen) override {
        BitReader bits(src, srclen);
        // Every hunk sends its own tree; the decoder's tables are reused.
        if (!decoder_.import_tree_huffman(bits)) return false;
        for (u32 i = 0; i < destlen; ++i) dest[i] = static_cast<u8>(decoder_.decode_one(bits));
        return !bits.overflowed();
    }

private:
    HuffmanDecoder decoder_{256, 16};
};

class FlacCodec : public Codec {
public:
    explicit FlacCodec(u32 hunkbytes) {
        // Block size in stereo samples of 4 bytes, halved until it is at most 2048: a 16384-byte
        // hunk gives 4096, then 2048.
        blocksize_ = hunkbytes / 4;
        while (blocksize_ > 2048) blocksize_ /= 2;
    }
    bool decompress(const u8* src, u32 srclen, u8* dest, u32 destlen) override {
        if (srclen < 1 || (src[0] != 'L' && src[0] != 'B') || destlen % 4 != 0) return false;
        u32 consumed = 0;
        return flac_.run(src + 1, srclen - 1, blocksize_, src[0] == 'B', dest, destlen / 4, consumed);
    }

private:
    FlacDecoder flac_;
    u32 blocksize_;
};

// The CD codecs split a hunk of 2448-byte frames into a stream of 2352-byte
// sectors and a stream of 96-byte subcodes and reassemble them here.
class CdCodec : public Codec {
public:
    enum class Base { kZlib, kLzma, kFlac };
    CdCodec(Base base, u32 hunkbytes)
        : base_(base), frames_(hunkbytes / kCdFrameBytes), buffer_(hunkbytes), lzma_(frames_ * kCdSectorBytes) {
        blocksize_ = frames_ * kCdSectorBytes / 4;
        while (blocksize_ > kCdSectorBytes) blocksize_ /= 2;
    }

    bool decompress(const u8* src, u32 srclen, u8* dest, u32 destlen) override {
        if (destlen != frames_ * kCdFrameBytes) return false;
        const u32 sector_bytes = frames_ * kCdSectorBytes;
        const u32 subcode_bytes = frames_ * kCdSubcodeBytes;
        u8* sectors = buffer_.data();
        u8* subcode = buffer_.data() + sector_bytes;
        const u8* ecc_map = nullptr;
        // The FLAC layout has no header: the subcode stream starts where the last audio frame
        // ended, hence consumed. ecc_map stays null, so no parity is rebuilt.
        if (base_ == Base::kFlac) {
            u32 consumed = 0;
            if (!flac_.run(src, srclen, blocksize_, true, sectors, sector_bytes / 4, consumed)) return false;
            if (!subcode_.run(src + consumed, srclen - consumed, subcode, subcode_bytes)) return false;
        } else {
            // The stream opens with one bit per frame, then the length of the sector stream, high
            // byte first. With 8 frames that is 1 + 2 bytes; from 27 frames on, destlen is at
            // least 66096 and the length takes 3.
            const u32 ecc_bytes = (frames_ + 7) / 8;
            const u32 length_bytes = destlen < 65536 ? 2 : 3;
            const u32 header = ecc_bytes + length_bytes;
            if (srclen < header) return false;
            u32 base_len = (u32{src[ecc_bytes]} << 8) | src[ecc_bytes + 1];
            if (length_bytes == 3) base_len = (base_len << 8) | src[ecc_bytes + 2];
            // srclen is at least header here, so the subtraction cannot wrap, and passing this
            // test keeps the subcode length below from wrapping too.
            if (base_len > srclen - header) return false;
            const u8* base = src + header;
            bool ok = base_ == Base::kZlib ? inflater_.run(base, base_len, sectors, sector_bytes)
                                           : lzma_.run(base, base_len, sectors, sector_bytes);
            if (!ok) return false;
            if (!subcode_.run(base + base_len, srclen - header - base_len, subcode, subcode_bytes)) return false;
            ecc_map = src;
        }
        static const u8 kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        for (u32 f = 0; f < frames_; ++f) {
            u8* frame = dest + static_cast<std::size_t>(f) * kCdFrameBytes;
            std::memcpy(frame, sectors + static_cast<std::size_t>(f) * kCdSectorBytes, kCdSectorBytes);
            std::memcpy(frame + kCdSectorBytes, subcode + static_cast<std::size_t>(f) * kCdSubcodeBytes,
                        kCdSubcodeBytes);
            // Lowest bit first: frame 10 is bit 2 of byte 1. Rebuilding has to wait until the
            // sector has been copied, as the parity is computed from it.
            if (ecc_map && (ecc_map[f / 8] & (1u << (f % 8)))) {
                std::memcpy(frame, kSync, sizeof kSync);
                ecc_generate(frame);
                ++ecc_frames;
            }
        }
        return true;
    }

private:
    Base base_;
    // Declared ahead of lzma_, whose initialiser uses it.
    u32 frames_;
    u32 blocksize_;
    std::vector<u8> buffer_;
    Inflater inflater_;
    Inflater subcode_;
    LzmaDecoder lzma_;
    FlacDecoder flac_;
};

}  // namespace

// out is cleared first, so it is null after any failure. The tags beginning with cd need a hunk of
// whole frames, and an unknown tag gives CHDERR_UNSUPPORTED_FORMAT.
chd_error make_codec(u32 tag, u32 hunkbytes, std::unique_ptr<Codec>& out) {
    out.reset();
    auto cd = [&](CdCodec::Base base) {
        if (hunkbytes % kCdFrameBytes != 0) return CHDERR_CODEC_ERROR;
        out = std::make_unique<CdCodec>(base, hunkbytes);
        return CHDERR_NONE;
    };
    switch (tag) {
    case make_tag('z', 'l', 'i', 'b'): out = std::make_unique<ZlibCodec>(); return CHDERR_NONE;
    case make_tag('l', 'z', 'm', 'a'): out = std::make_unique<LzmaCodec>(hunkbytes); return CHDERR_NONE;
    case make_tag('h', 'u', 'f', 'f'): out = std::make_unique<HuffCodec>(); return CHDERR_NONE;
    case make_tag('f', 'l', 'a', 'c'):
        if (hunkbytes % 4 != 0) return CHDERR_CODEC_ERROR;
        out = std::make_unique<FlacCodec>(hunkbytes);
        return CHDERR_NONE;
    case make_tag('c', 'd', 'z', 'l'): return cd(CdCodec::Base::kZlib);
    case make_tag('c', 'd', 'l', 'z'): return cd(CdCodec::Base::kLzma);
    case make_tag('c', 'd', 'f', 'l'): return cd(CdCodec::Base::kFlac);
    default: return CHDERR_UNSUPPORTED_FORMAT;
    }
}

}  // namespace quarl::gdrom::chd
