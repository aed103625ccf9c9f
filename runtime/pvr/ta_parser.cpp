/*
 * Stores each 32-byte parameter, then classifies it by the top three bits of its first word. Two
 * pieces of state carry over between calls: list_type, opened by the first header and closed by an
 * end of list, and pending, which says how the next parameter is to be read. Headers set pending,
 * and vertices step it through the halves of 64-byte parameters.
 */
#include "runtime/pvr/ta_parser.h"

#include <utility>

namespace quarl::pvr {

namespace {

// PCW fields.
constexpr u32 pcw_type(u32 pcw) { return pcw >> 29; }
constexpr u32 pcw_list(u32 pcw) { return (pcw >> 24) & 7u; }

// What follows a polygon header: its own second half, then 32- or 64-byte
// vertices.
u32 polygon_pending(u32 pcw) {
    const bool offset = (pcw >> 2) & 1u;
    const bool textured = (pcw >> 3) & 1u;
    const u32 colour = (pcw >> 4) & 3u;
    const bool two_volumes = (pcw >> 6) & 1u;
    const u32 vertex_size = (textured && (colour == 1 || two_volumes)) ? 1 : 0;
    const bool long_header = colour == 2 && (two_volumes || (textured && offset));
    // Relies on the enum order, where each 64-byte state follows its 32-byte one. Low bits 0x2C
    // (offset, textured, colour 2) give kHeaderHalf32; 0x6C adds two volumes and gives
    // kHeaderHalf64.
    return (long_header ? TaParser::kHeaderHalf32 : TaParser::kVertex32) + vertex_size;
}

}  // namespace

void TaParser::reset(std::vector<u32> start) {
    list_type = kNoList;
    counts = {};
    pending = kNoContext;
    words = std::move(start);
}

void TaParser::feed(const u32 p[8]) {
    ++parameters;
    words.insert(words.end(), p, p + 8);

    // A second half is plain data with no type bits, so it must be consumed before the switch on
    // the type below.
    switch (pending) {
    case kHeaderHalf32: pending = kVertex32; return;
    case kHeaderHalf64: pending = kVertex64; return;
    case kVertexHalf: pending = kVertex64; return;
    case kVolumeHalf: pending = kVolume64; return;
    default: break;
    }

    const u32 pcw = p[0];
    auto row = [this](u32 t) -> std::array<u32, kCountColumns>* { return t < kListTypes ? &counts[t] : nullptr; };

    switch (pcw_type(pcw)) {
    case 0: {  // end of list
        // An end with no list open takes the list type from its own word.
        const u32 t = list_type != kNoList ? list_type : pcw_list(pcw);
        if (t < kListTypes) {
            ++counts[t][kEnds];
            // The hook runs while list_type is still set and words already holds this parameter.
            if (list_end_hook) list_end_hook(t);
        }
        list_type = kNoList;
        pending = kNoContext;
        break;
    }
    case 1:  // user tile clip
    case 2:  // object list set
        if (auto* r = row(list_type)) ++(*r)[kParameters];
        break;
    case 3:
    case 6: ++invalid; break;
    case 4: {  // polygon or modifier-volume header
        // Only the first header picks the list; later ones keep it until the end of list.
        if (list_type == kNoList) list_type = pcw_list(pcw);
        const u32 t = list_type;
        auto* r = row(t);
        if (r) ++(*r)[kParameters];
        // Of the counted types, 1 and 3 hold modifier volumes.
        if (t & 1u) {
            if (r) ++(*r)[kModifierVolumes];
            pending = kVolume64;
        } else {
            if (r) ++(*r)[kPolygons];
            pending = polygon_pending(pcw);
        }
        break;
    }
    case 5: {  // sprite header
        if (list_type == kNoList) list_type = pcw_list(pcw);
        if (auto* r = row(list_type)) {
            ++(*r)[kSprites];
            ++(*r)[kParameters];
        }
        pending = kVertex64;
        break;
    }
    default: {  // 7: vertex
        if (auto* r = row(list_type)) {
            ++(*r)[kVertices];
            ++(*r)[kParameters];
        }
        switch (pending) {
        case kVertex32: break;
        case kVertex64: pending = kVertexHalf; break;
        case kVolume64: pending = kVolumeHalf; break;
        // Only kNoContext gets here, as the half states returned earlier.
        default: ++invalid; break;
        }
        break;
    }
    }
}

}  // namespace quarl::pvr
