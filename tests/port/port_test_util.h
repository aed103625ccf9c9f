// Shared helpers of the port tests: temporary folders, files and
// hand-built display lists.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "render/display_list.h"
#include "tests/temp_dir.h"

namespace port_test {

namespace fs = std::filesystem;

using TempDir = quarl::test_support::TempDir;

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte equality of two vertex arrays (NaN depths compare equal to themselves).
inline bool same_bytes(const std::vector<quarl::render::Vertex>& a, const std::vector<quarl::render::Vertex>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

struct Corner {
    float x, y, z = 1.0f, u = 0, v = 0;
};

// Appends a primitive with the given vertices to list `type`; returns its index.
inline std::size_t add_prim(quarl::render::DisplayList& list, quarl::u32 type, quarl::u32 pcw,
                            std::initializer_list<Corner> corners, quarl::u32 tsp = 0, quarl::u32 tcw = 0) {
    quarl::render::Primitive p;
    p.first_vertex = static_cast<quarl::u32>(list.vertices.size());
    p.vertex_count = static_cast<quarl::u32>(corners.size());
    p.pcw = pcw;
    p.tsp = tsp;
    p.tcw = tcw;
    for (const Corner& c : corners) {
        quarl::render::Vertex v;
        v.x = c.x;
        v.y = c.y;
        v.z = c.z;
        v.u = c.u;
        v.v = c.v;
        list.vertices.push_back(v);
    }
    list.lists[type].push_back(p);
    return list.lists[type].size() - 1;
}

}  // namespace port_test
