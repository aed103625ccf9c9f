// Helpers shared by the memory-map tests.
#pragma once

#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "runtime/mem/mmio.h"
#include "runtime/types.h"

namespace quarl::mem::test {

// The message of the exception f throws, when it is exactly of type E;
// otherwise a text that names what happened instead.
template <typename E, typename F>
std::string thrown_message(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(E)) return std::string("<other exception> ") + e.what();
        return e.what();
    }
    return "<no exception>";
}

// A register block that logs every access it receives.
struct Recorder : MmioHandler {
    struct Access {
        char op;  // 'r' read, 'w' write, 'h' the memory map's register-access hook
        u32 addr;
        u32 value;
        u32 size;
        bool operator==(const Access&) const = default;
    };

    u32 read(u32 addr, u32 size) override {
        log.push_back({'r', addr, 0, size});
        return read_value ^ addr;
    }
    void write(u32 addr, u32 value, u32 size) override { log.push_back({'w', addr, value, size}); }

    u32 read_value = 0xA1B2C3D4;
    std::vector<Access> log;
};

// Takes store-queue bursts whole, as the video core does.
struct BlockRecorder : Recorder {
    void write_block(u32 addr, const u32 words[8]) override {
        block_addr.push_back(addr);
        std::vector<u32> w(words, words + 8);
        blocks.push_back(w);
    }
    std::vector<u32> block_addr;
    std::vector<std::vector<u32>> blocks;
};

inline u64 load_le(const u8* p, u32 size) {
    u64 v = 0;
    std::memcpy(&v, p, size);
    return v;
}

}  // namespace quarl::mem::test
