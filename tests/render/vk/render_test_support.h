// Shared pieces of the renderer and render-target tests: one validated
// lavapipe context, Renderer and small Target for a whole suite, hand-built
// display lists and pixel probes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/display_list.h"
#include "render/render_params.h"
#include "render/vk/renderer.h"
#include "render/vk/target.h"
#include "tests/render/vk/vk_test_support.h"

namespace quarl::render::vk::test {

// Guest pixels map one to one onto the target.
inline constexpr u32 kWidth = 64;
inline constexpr u32 kHeight = 48;

inline constexpr u32 isp_compare(u32 mode) { return mode << 29; }
inline constexpr u32 isp_cull(u32 mode) { return mode << 27; }
inline constexpr u32 kIspAlways = 7u << 29;
inline constexpr u32 kIspNoDepthWrite = 1u << 26;
inline constexpr u32 tsp_blend(u32 src, u32 dst) { return src << 29 | dst << 26; }
inline constexpr u32 tsp_fog(u32 mode) { return mode << 22; }
// Source one, destination zero, no fog.
inline constexpr u32 kTspPlain = (1u << 29) | (2u << 22);
inline constexpr u32 kTspUseAlpha = 1u << 20;
inline constexpr u32 kPcwTextured = 0x8;
inline constexpr u32 kPcwOffset = 0x4;
inline constexpr u32 kPcwAffected = 0x80;

using Rgba = std::array<int, 4>;

// RGBA of an ARGB8888 word.
inline Rgba rgba(u32 argb) {
    return {static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF), static_cast<int>(argb & 0xFF),
            static_cast<int>(argb >> 24)};
}

struct Quad {
    float x0 = 0, y0 = 0, x1 = kWidth, y1 = kHeight;
    float z = 1.0f;
    float z_right = 0;  // when not 0, the z of the right-hand vertices
    u32 base = 0xFF000000;
    u32 offset = 0;
    u32 pcw = 0;
    u32 isp = kIspAlways;
    u32 tsp = kTspPlain;
    u32 tcw = 0;
    float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
    bool reversed = false;  // the other winding
};

// A strip of four vertices: top left, top right, bottom left, bottom right
// (clockwise on screen), or top right first with `reversed`.
Primitive& add_quad(DisplayList& list, u32 type, const Quad& q);

// A closed box modifier volume over [x0, x1) x [y0, y1): two front triangles
// at `z_front` under a header with instruction 0, then two back triangles at
// `z_back` under a last header with `instruction`. Uses two volume numbers
// from `volume`.
void add_box_volume(DisplayList& list, float x0, float y0, float x1, float y1, float z_front, float z_back,
                    u32 instruction, u32 volume, bool translucent = false);

// Sets a variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A validated context with one Renderer and one 64 x 48 Target for the
// suite; every test fails on any validation message.
class RenderTest : public LavapipeTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Renders into the suite's target and returns its pixels (null on failure).
    static const u8* draw(const DisplayList& list, const RenderParams& params = default_params());
    static const u8* draw(Target& target, const DisplayList& list, const RenderParams& params = default_params());
    static RenderParams default_params();

    static Rgba pixel(const u8* pixels, u32 x, u32 y, u32 width = kWidth);

    static Renderer* renderer_;
    static Target* target_;
    static std::vector<u8>* vram_;
    static std::vector<u32>* palette_;
};

// Every channel within `tolerance`.
::testing::AssertionResult near(const Rgba& actual, const Rgba& expected, int tolerance = 1);

}  // namespace quarl::render::vk::test
