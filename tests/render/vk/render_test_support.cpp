/*
 * Builds display lists by hand, renders them on a lavapipe device and reads back single pixels, so
 * that tests can compare them with expected colours. The suite's set-up creates a Target first,
 * because the Renderer is initialised with that target's clear pass. A test fills a list with the
 * add functions, passes it to draw(), which waits for the pixels, and checks the result with
 * pixel() and near(). Creation failures are recorded in the suite's set-up, and SetUp() then stops
 * each test before its body runs.
 */
#include "tests/render/vk/render_test_support.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace quarl::render::vk::test {

// The returned reference points into list.lists[type], so adding another quad of the same type can
// invalidate it. Finish changing the primitive before the next call.
Primitive& add_quad(DisplayList& list, u32 type, const Quad& q) {
    Primitive p;
    // Must be read before the corners are appended: a second quad in an empty list gets 4, the
    // index of its own first corner.
    p.first_vertex = static_cast<u32>(list.vertices.size());
    p.vertex_count = 4;
    p.pcw = q.pcw;
    p.isp = q.isp;
    p.tsp = q.tsp;
    p.tcw = q.tcw;
    // Zero stands for "same as z", so a right edge at exactly z 0 cannot be requested beside a
    // nonzero left edge.
    const float zr = q.z_right != 0 ? q.z_right : q.z;
    Vertex corners[4];
    corners[0] = {q.x0, q.y0, q.z, q.u0, q.v0, q.base, q.offset};
    corners[1] = {q.x1, q.y0, zr, q.u1, q.v0, q.base, q.offset};
    corners[2] = {q.x0, q.y1, q.z, q.u0, q.v1, q.base, q.offset};
    corners[3] = {q.x1, q.y1, zr, q.u1, q.v1, q.base, q.offset};
    if (q.reversed) {
        // Swapping within each row flips the winding of the strip, while every vertex keeps its
        // own position and texture coordinates, so the same area is covered.
        std::swap(corners[0], corners[1]);
        std::swap(corners[2], corners[3]);
    }
    for (const Vertex& v : corners) list.vertices.push_back(v);
    list.lists[type].push_back(p);
    return list.lists[type].back();
}

void add_box_volume(DisplayList& list, float x0, float y0, float x1, float y1, float z_front, float z_back,
                    u32 instruction, u32 volume, bool translucent) {
    const auto face = [&](float z, u32 isp, u32 number) {
        // The two triangles share the diagonal from top right to bottom left and together cover
        // the rectangle once.
        const float xs[2][3] = {{x0, x1, x0}, {x1, x1, x0}};
        const float ys[2][3] = {{y0, y0, y1}, {y0, y1, y1}};
        for (int t = 0; t < 2; ++t) {
            ModifierVolumeTriangle tri;
            for (int i = 0; i < 3; ++i) {
                tri.x[i] = xs[t][i];
                tri.y[i] = ys[t][i];
                tri.z[i] = z;
            }
            tri.isp = isp;
            tri.volume = number;
            tri.translucent = translucent ? 1 : 0;
            list.modifier_volumes.push_back(tri);
        }
    };
    face(z_front, 0, volume);
    // The back face takes the next volume number, which makes it a run of its own; callers that
    // stack boxes must therefore advance `volume` by 2.
    face(z_back, instruction << 29, volume + 1);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may overwrite the storage getenv points to. An empty optional
    // means the variable was unset, which differs from set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

Renderer* RenderTest::renderer_ = nullptr;
Target* RenderTest::target_ = nullptr;
std::vector<u8>* RenderTest::vram_ = nullptr;
std::vector<u32>* RenderTest::palette_ = nullptr;

void RenderTest::SetUpTestSuite() {
    LavapipeTest::SetUpTestSuite();
    if (!context_ || !context_->device) return;
    target_ = new Target;
    // ADD_FAILURE does not return, so set-up carries on after a failure and SetUp() has to test
    // the handles again.
    if (const auto made = target_->create(*context_, kWidth, kHeight); !made)
        ADD_FAILURE() << "target: " << made.error().message;
    renderer_ = new Renderer;
    if (const auto made = renderer_->init(*context_, target_->clear_pass); !made)
        ADD_FAILURE() << "renderer: " << made.error().message;
    vram_ = new std::vector<u8>(0x800000, 0);
    palette_ = new std::vector<u32>(1024, 0);
    renderer_->set_sources(vram_->data(), vram_->size(), palette_->data(), 3);
}

void RenderTest::TearDownTestSuite() {
    // The renderer goes before the target whose pass it was initialised with and the vectors it
    // was given pointers to; the base class tears down last because both were created on its
    // context.
    delete renderer_;
    delete target_;
    delete vram_;
    delete palette_;
    // The pointers are static, so a later set-up that returns early would otherwise leave dangling
    // values that pass the null check in SetUp().
    renderer_ = nullptr;
    target_ = nullptr;
    vram_ = nullptr;
    palette_ = nullptr;
    LavapipeTest::TearDownTestSuite();
}

void RenderTest::SetUp() {
    LavapipeTest::SetUp();
    // The null check must come first, since the next assertion dereferences the pointer; a failed
    // ASSERT leaves SetUp() at once.
    ASSERT_NE(renderer_, nullptr);
    ASSERT_TRUE(renderer_->context) << "no renderer (its failure is reported by the suite's set-up)";
    ASSERT_TRUE(target_->clear_pass) << "no target (its failure is reported by the suite's set-up)";
}

RenderParams RenderTest::default_params() {
    RenderParams params;
    params.view = {0, 0, static_cast<float>(kWidth), static_cast<float>(kHeight)};
    return params;
}

const u8* RenderTest::draw(const DisplayList& list, const RenderParams& params) { return draw(*target_, list, params); }

const u8* RenderTest::draw(Target& target, const DisplayList& list, const RenderParams& params) {
    renderer_->texture_cache.end_frame();
    if (!target.render(*renderer_, list, params)) {
        ADD_FAILURE() << "render: " << target.error;
        return nullptr;
    }
    const u8* pixels = target.pixels();
    // lavapipe draws on the CPU: on a loaded machine a frame (with the
    // shader variants compiled while it runs) can take longer than the
    // second the target waits. The frame is still running then, and the
    // test waits on for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The wait ends when pixels arrive, when no frame is submitted any more, or at the deadline,
    // so a frame that is no longer pending does not cost the full 120 seconds.
    while (!pixels && target.submitted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pixels = target.pixels();
    }
    if (!pixels) ADD_FAILURE() << "no pixels: " << target.error;
    return pixels;
}

Rgba RenderTest::pixel(const u8* pixels, u32 x, u32 y, u32 width) {
    if (!pixels) return {-1, -1, -1, -1};
    // Rows are tightly packed at four bytes a pixel: x 2, y 1 at width 64 reads from byte (64 + 2)
    // * 4 = 264. A target of another width needs its own `width` here.
    const u8* p = pixels + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(const Rgba& actual, const Rgba& expected, int tolerance) {
    for (int i = 0; i < 4; ++i) {
        // The limit is inclusive: with tolerance 1, 254 matches 255 but 253 does not. The first
        // channel outside it ends the loop, and the message shows all four.
        if (std::abs(actual[i] - expected[i]) > tolerance) {
            std::ostringstream out;
            out << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", " << actual[3] << ") vs ("
                << expected[0] << ", " << expected[1] << ", " << expected[2] << ", " << expected[3] << ")";
            return ::testing::AssertionFailure() << out.str();
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace quarl::render::vk::test
