// A read-only reader of CHD version 5 files: header, hunk map, metadata and
// the codecs CD images use. Error codes and their texts follow the format's
// reference reader, so messages read the same as with other CHD tools.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/types.h"

namespace quarl::gdrom::chd {

enum chd_error : int {
    CHDERR_NONE,
    CHDERR_NO_INTERFACE,
    CHDERR_OUT_OF_MEMORY,
    CHDERR_INVALID_FILE,
    CHDERR_INVALID_PARAMETER,
    CHDERR_INVALID_DATA,
    CHDERR_FILE_NOT_FOUND,
    CHDERR_REQUIRES_PARENT,
    CHDERR_FILE_NOT_WRITEABLE,
    CHDERR_READ_ERROR,
    CHDERR_WRITE_ERROR,
    CHDERR_CODEC_ERROR,
    CHDERR_INVALID_PARENT,
    CHDERR_HUNK_OUT_OF_RANGE,
    CHDERR_DECOMPRESSION_ERROR,
    CHDERR_COMPRESSION_ERROR,
    CHDERR_CANT_CREATE_FILE,
    CHDERR_CANT_VERIFY,
    CHDERR_NOT_SUPPORTED,
    CHDERR_METADATA_NOT_FOUND,
    CHDERR_INVALID_METADATA_SIZE,
    CHDERR_UNSUPPORTED_VERSION,
    CHDERR_VERIFY_INCOMPLETE,
    CHDERR_INVALID_METADATA,
    CHDERR_INVALID_STATE,
    CHDERR_OPERATION_PENDING,
    CHDERR_NO_ASYNC_OPERATION,
    CHDERR_UNSUPPORTED_FORMAT,
};

inline constexpr int CHD_OPEN_READ = 1;

// Four-character codes, first character in the most significant byte.
constexpr u32 make_tag(char a, char b, char c, char d) {
    return (static_cast<u32>(static_cast<u8>(a)) << 24) | (static_cast<u32>(static_cast<u8>(b)) << 16) |
           (static_cast<u32>(static_cast<u8>(c)) << 8) | static_cast<u32>(static_cast<u8>(d));
}
inline constexpr u32 CDROM_TRACK_METADATA_TAG = make_tag('C', 'H', 'T', 'R');
inline constexpr u32 CDROM_TRACK_METADATA2_TAG = make_tag('C', 'H', 'T', '2');
inline constexpr u32 GDROM_OLD_METADATA_TAG = make_tag('C', 'H', 'G', 'T');
inline constexpr u32 GDROM_TRACK_METADATA_TAG = make_tag('C', 'H', 'G', 'D');

struct chd_header {
    u32 length = 0;
    u32 version = 0;
    u32 compression[4] = {};
    u64 logicalbytes = 0;
    u64 mapoffset = 0;
    u64 metaoffset = 0;
    u32 hunkbytes = 0;
    u32 unitbytes = 0;
    u32 totalhunks = 0;
    u8 rawsha1[20] = {};
    u8 sha1[20] = {};
    u8 parentsha1[20] = {};
};

struct chd_file;

// Opens a file read-only. A parent is not supported: a file that needs one
// fails with CHDERR_REQUIRES_PARENT.
chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** out);
void chd_close(chd_file* chd);
const char* chd_error_string(chd_error err);
const chd_header* chd_get_header(const chd_file* chd);
// Copies at most outputlen bytes of the index-th metadata item with this tag;
// resultlen gets the item's full length. CHDERR_METADATA_NOT_FOUND when the
// chain holds no such item; CHDERR_INVALID_METADATA when the chain is damaged
// (it loops, or leaves the file) before one is found. The chain is read from
// the file once, on the first call.
chd_error chd_get_metadata(chd_file* chd, u32 searchtag, u32 searchindex, void* output, u32 outputlen, u32* resultlen,
                           u32* resulttag, u8* resultflags);
// Decompresses one hunk (hunkbytes bytes) into buffer and checks its CRC.
chd_error chd_read(chd_file* chd, u32 hunknum, void* buffer);

// Frames of the last hunks read whose sync and error-correction bytes the
// CD codecs regenerated.
u64 chd_ecc_frames_restored(const chd_file* chd);

// Where the map places one hunk, for tools and tests.
struct chd_map_entry {
    u8 type;     // 0-3 codec slot, 4 uncompressed, 5 self, 6 parent, 7 zero-filled
    u32 length;  // compressed bytes
    u64 offset;  // file offset, or hunk number for self references
    u16 crc;
};
chd_error chd_get_map_entry(const chd_file* chd, u32 hunknum, chd_map_entry* entry);

}  // namespace quarl::gdrom::chd
