/* The picture: every frame of play builds a display list through the tile
   accelerator's FIFO and renders it into one of two framebuffers while the
   display shows the other. The scene is small but touches each kind of
   drawing the renderer has: an opaque Gouraud background strip that takes
   shadows, a textured quad with a texture written here into video memory,
   a rotating Gouraud quad, a
   translucent quad and one modifier-volume shadow. Held buttons change
   colours so the pad shows on screen. Everything depends only on the frame
   number and the pad, so two runs draw the same. */
#include "sample.h"

#define PVR(offset) REG32(0xA05F8000 + (offset))
#define STARTRENDER 0x014
#define PARAM_BASE 0x020
#define FB_R_CTRL 0x044
#define FB_W_CTRL 0x048
#define FB_W_LINESTRIDE 0x04C
#define FB_R_SOF1 0x050
#define FB_R_SIZE 0x05C
#define FB_W_SOF1 0x060
#define FB_X_CLIP 0x068
#define FB_Y_CLIP 0x06C
#define FPU_SHAD_SCALE 0x074
#define TA_LIST_INIT 0x144

#define TA_FIFO ((volatile u32*)0xB0000000)
/* Video memory as the renderer and the display read it. */
#define VRAM16(offset) REG16(0xA4000000 + (offset))

/* Two 640 x 480 RGB565 framebuffers and an 8 x 8 RGB565 texture. */
static const u32 framebuffers[2] = {0x200000, 0x300000};
#define TEXTURE 0x500000
#define TEXTURE_SIZE 8

/* Parameter control words. */
#define PCW_HEADER 0x80000000u
#define PCW_VERTEX 0xE0000000u
#define PCW_LAST_VERTEX 0xF0000000u
#define PCW_END_OF_LIST 0x00000000u
#define LIST_OPAQUE (0u << 24)
#define LIST_OPAQUE_VOLUME (1u << 24)
#define LIST_TRANSLUCENT (2u << 24)
#define PCW_SHADOW (1u << 7) /* modifier volumes darken it */
#define PCW_TEXTURED (1u << 3)
#define PCW_GOURAUD (1u << 1)
/* ISP words: depth compare "greater or equal" (1/w grows towards the eye). */
#define ISP_DEPTH_GE (6u << 29)
#define ISP_DEPTH_ALWAYS (7u << 29)
#define ISP_VOLUME_NORMAL (0u << 29)
#define ISP_VOLUME_INSIDE_LAST (1u << 29)
/* TSP words: blend factors, alpha on, shading instruction, sizes. */
#define TSP_OPAQUE (1u << 29)               /* one, zero */
#define TSP_BLEND ((4u << 29) | (5u << 26)) /* source alpha, inverse source alpha */
#define TSP_USE_ALPHA (1u << 20)
#define TSP_DECAL (0u << 6)
/* Texture control: RGB565, not twiddled, address in 8-byte units. */
#define TCW_RGB565_LINEAR ((1u << 27) | (1u << 26))

static u32 bits(float f) {
    union {
        float f;
        u32 u;
    } v;
    v.f = f;
    return v.u;
}

static void param(u32 w0, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5, u32 w6, u32 w7) {
    volatile u32* p = TA_FIFO;
    p[0] = w0;
    p[1] = w1;
    p[2] = w2;
    p[3] = w3;
    p[4] = w4;
    p[5] = w5;
    p[6] = w6;
    p[7] = w7;
}

static void header(u32 pcw, u32 isp, u32 tsp, u32 tcw) { param(PCW_HEADER | pcw, isp, tsp, tcw, 0, 0, 0, 0); }

static void vertex(int last, float x, float y, float z, u32 colour) {
    param(last ? PCW_LAST_VERTEX : PCW_VERTEX, bits(x), bits(y), bits(z), 0, 0, colour, 0);
}

static void textured_vertex(int last, float x, float y, float z, float u, float v, u32 colour) {
    param(last ? PCW_LAST_VERTEX : PCW_VERTEX, bits(x), bits(y), bits(z), bits(u), bits(v), colour, 0);
}

static void end_of_list(void) { param(PCW_END_OF_LIST, 0, 0, 0, 0, 0, 0, 0); }

/* One modifier-volume triangle: a 64-byte parameter. */
static void volume_triangle(const float* v) {
    param(PCW_VERTEX, bits(v[0]), bits(v[1]), bits(v[2]), bits(v[3]), bits(v[4]), bits(v[5]), bits(v[6]));
    param(bits(v[7]), bits(v[8]), 0, 0, 0, 0, 0, 0);
}

/* A strip of four: top left, top right, bottom left, bottom right. */
static void flat_quad(float x0, float y0, float x1, float y1, float z, u32 top, u32 bottom) {
    vertex(0, x0, y0, z, top);
    vertex(0, x1, y0, z, top);
    vertex(0, x0, y1, z, bottom);
    vertex(1, x1, y1, z, bottom);
}

/* sin(2 pi i / 64) x 16384 for i = 0..16; the other quarters by symmetry. */
static const u16 quarter_sine[17] = {0,     1606,  3196,  4756,  6270,  7723,  9102,  10394, 11585,
                                     12665, 13623, 14449, 15137, 15679, 16069, 16305, 16384};

static int sine64(u32 i) {
    i &= 63;
    if (i < 16) return quarter_sine[i];
    if (i < 32) return quarter_sine[32 - i];
    if (i < 48) return -(int)quarter_sine[i - 32];
    return -(int)quarter_sine[64 - i];
}

/* The float of v / 16, exactly: the rotation is worked out in integers
   (libgcc's software float does not come through the translation). */
__attribute__((noinline)) static u32 sixteenths(int v) {
    if (v == 0) return 0;
    const u32 sign = v < 0 ? 0x80000000u : 0;
    u32 m = v < 0 ? (u32)-v : (u32)v;
    int e = 31;
    while (!(m & 0x80000000u)) {
        m <<= 1;
        --e;
    }
    /* m holds the value with its top bit at 31; 24 bits fit a float. */
    return sign | (u32)(e - 4 + 127) << 23 | ((m >> 8) & 0x7FFFFF);
}

/* The texture: a two-colour checker of 2 x 2 texels with a white diagonal. */
void draw_start(void) {
    for (u32 y = 0; y < TEXTURE_SIZE; ++y)
        for (u32 x = 0; x < TEXTURE_SIZE; ++x) {
            u16 c = ((x >> 1) ^ (y >> 1)) & 1 ? 0xF800 /* red */ : 0x001F /* blue */;
            if (x == y) c = 0xFFFF;
            VRAM16(TEXTURE + 2 * (y * TEXTURE_SIZE + x)) = c;
        }
    PVR(FB_R_SIZE) = (1u << 20) | (479u << 10) | 319u; /* 640 x 480, no gap */
    /* On, RGB565; the rest (the video clock among it) stays as the boot set
     it, so the frame rate the timer step checks against does not change. */
    PVR(FB_R_CTRL) = (PVR(FB_R_CTRL) & ~0xFu) | 1u | (1u << 2);
    PVR(FB_R_SOF1) = framebuffers[1];
    PVR(FB_W_CTRL) = 1; /* RGB565 */
    PVR(FB_W_LINESTRIDE) = 640 * 2 / 8;
    PVR(FB_X_CLIP) = 639u << 16;
    PVR(FB_Y_CLIP) = 479u << 16;
    PVR(FPU_SHAD_SCALE) = 0x100 | 128; /* shadows keep half the colour */
}

/* The rotating quad: centre (400, 220), corners 90 pixels out. */
static void rotating_quad(u32 frame, u16 buttons) {
    static const u32 normal[4] = {0xFFFF2020, 0xFF20FF20, 0xFFFFFF20, 0xFF2020FF};
    static const u32 held[4] = {0xFFFFFFFF, 0xFFFF8000, 0xFF00FFFF, 0xFFFF00FF};
    const u32* colours = (buttons & PAD_A) ? normal : held; /* active low */
    const int s = sine64(frame), c = sine64(frame + 16);
    /* Corners of a square 90 pixels out (x and y of +-64 x 16 = 1024
     sixteenths, 90.5 px along the diagonal), a strip around it. */
    static const short corner_x[4] = {-1024, 1024, -1024, 1024};
    static const short corner_y[4] = {-1024, -1024, 1024, 1024};
    header(LIST_OPAQUE | PCW_GOURAUD, ISP_DEPTH_GE, TSP_OPAQUE, 0);
    for (int i = 0; i < 4; ++i) {
        const int x = corner_x[i], y = corner_y[i];
        const int rx = (x * c - y * s) >> 14, ry = (x * s + y * c) >> 14;
        param(i == 3 ? PCW_LAST_VERTEX : PCW_VERTEX, sixteenths(400 * 16 + rx), sixteenths(220 * 16 + ry), bits(0.4f),
              0, 0, colours[i], 0);
    }
}

/* The shadow: a box from depth 0.01 (behind the background) to 0.5 (in
   front of it) over 480..620 x 360..460. Its sides are edge-on and cover no
   pixels, so its front and back faces close it. */
static void shadow_volume(void) {
    const float x0 = 480.0f, x1 = 620.0f, y0 = 360.0f, y1 = 460.0f, front = 0.5f, back = 0.01f;
    const float tris[4][9] = {
        {x0, y0, front, x1, y0, front, x0, y1, front},
        {x1, y0, front, x1, y1, front, x0, y1, front},
        {x0, y0, back, x0, y1, back, x1, y0, back},
        {x1, y0, back, x0, y1, back, x1, y1, back},
    };
    header(LIST_OPAQUE_VOLUME, ISP_VOLUME_NORMAL, 0, 0);
    for (int i = 0; i < 3; ++i) volume_triangle(tris[i]);
    header(LIST_OPAQUE_VOLUME, ISP_VOLUME_INSIDE_LAST, 0, 0);
    volume_triangle(tris[3]);
    end_of_list();
}

u32 draw_renders;

void draw_frame(u32 frame, u16 buttons) {
    /* Show what the last frame rendered; render into the other buffer. */
    PVR(FB_R_SOF1) = framebuffers[(frame + 1) & 1];
    PVR(PARAM_BASE) = 0;
    PVR(TA_LIST_INIT) = 0x80000000u;

    /* Opaque: background strip (B held turns it green), textured quad and
     the rotating quad. */
    const int b_held = !(buttons & PAD_B);
    header(LIST_OPAQUE | PCW_GOURAUD | PCW_SHADOW, ISP_DEPTH_ALWAYS, TSP_OPAQUE, 0);
    flat_quad(0.0f, 0.0f, 640.0f, 480.0f, 0.1f, b_held ? 0xFF206020 : 0xFF202060, b_held ? 0xFF40C040 : 0xFF6060C0);
    header(LIST_OPAQUE | PCW_TEXTURED, ISP_DEPTH_GE, TSP_OPAQUE | TSP_DECAL, TCW_RGB565_LINEAR | (TEXTURE >> 3));
    textured_vertex(0, 40.0f, 40.0f, 0.3f, 0.0f, 0.0f, 0xFFFFFFFF);
    textured_vertex(0, 168.0f, 40.0f, 0.3f, 1.0f, 0.0f, 0xFFFFFFFF);
    textured_vertex(0, 40.0f, 168.0f, 0.3f, 0.0f, 1.0f, 0xFFFFFFFF);
    textured_vertex(1, 168.0f, 168.0f, 0.3f, 1.0f, 1.0f, 0xFFFFFFFF);
    rotating_quad(frame, buttons);
    end_of_list();

    shadow_volume();

    /* Translucent: half-transparent white over the background. */
    header(LIST_TRANSLUCENT, ISP_DEPTH_GE, TSP_BLEND | TSP_USE_ALPHA, 0);
    flat_quad(200.0f, 380.0f, 360.0f, 460.0f, 0.9f, 0x80FFFFFF, 0x80FFFFFF);
    end_of_list();

    PVR(FB_W_SOF1) = framebuffers[frame & 1];
    PVR(STARTRENDER) = 1;
    ++draw_renders;
}
