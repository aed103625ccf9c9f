// The tile accelerator's parameter classifier.
//
// It keeps every display-list word fed since the list began and follows the
// parameter boundaries (32- and 64-byte headers, vertices, sprites and
// modifier-volume triangles) just far enough to count them per list type and
// to see each end of list. Decoding the words for drawing is the renderer's
// business.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "runtime/types.h"

namespace quarl::pvr {

class TaParser {
public:
    // List types; kNoList while no list is open.
    static constexpr u32 kListTypes = 5;
    static constexpr u32 kNoList = 7;

    // Columns of counts.
    enum Count : unsigned {
        kPolygons = 0,
        kSprites = 1,
        kModifierVolumes = 2,
        kVertices = 3,
        kParameters = 4,
        kEnds = 5,
        kCountColumns = 6,
    };

    // What the next parameter is.
    enum Pending : u32 {
        kNoContext = 0,     // no polygon context
        kVertex32 = 1,      // 32-byte vertices follow
        kVertex64 = 2,      // 64-byte vertices (or sprites) follow
        kVolume64 = 3,      // 64-byte modifier-volume triangles follow
        kHeaderHalf32 = 4,  // second half of a 64-byte header, then kVertex32
        kHeaderHalf64 = 5,  // second half of a 64-byte header, then kVertex64
        kVertexHalf = 6,    // second half of a 64-byte vertex, then kVertex64
        kVolumeHalf = 7,    // second half of a triangle, then kVolume64
    };

    using Counts = std::array<std::array<u32, kCountColumns>, kListTypes>;

    // One 32-byte parameter.
    void feed(const u32 words[8]);
    // Closes whatever was open: no list, no context, counts 0, and words
    // replaced by start (moved in). parameters and invalid keep counting.
    void reset(std::vector<u32> start = {});

    std::function<void(unsigned list_type)> list_end_hook;
    Counts counts{};
    u64 parameters = 0;  // every 32-byte parameter fed
    u64 invalid = 0;     // types 3 and 6, and vertices outside a polygon context
    u32 list_type = kNoList;
    std::vector<u32> words;
    u32 pending = kNoContext;
};

}  // namespace quarl::pvr
