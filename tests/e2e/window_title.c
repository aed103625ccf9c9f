/* A title for the windowed end-to-end run: it shows a picture it drew with
   the CPU into video memory for a while, then renders one flat-coloured
   triangle through the tile accelerator every frame and shows that, and
   returns after a fixed number of frames. The pictures depend on nothing
   but the frame count, so two runs show the same. Integer code only: the
   vertex coordinates are written as their float bit patterns. */

#define REG32(a) (*(volatile unsigned*)(a))
#define PVR(offset) REG32(0xA05F8000 + (offset))

#define SOFTRESET 0x008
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
#define SPG_STATUS 0x10C
#define TA_LIST_INIT 0x144

#define TA_FIFO ((volatile unsigned*)0xB0000000)
/* Video memory as the renderer and display read it (64-bit area). */
#define VRAM16 ((volatile unsigned short*)0xA4000000)

#define CPU_PICTURE 0x400000
#define RENDERED 0x200000
#define CPU_FRAMES 40
#define RENDER_FRAMES 80

/* Looks at the status now and then only: every register read lets the
   machine catch up, which costs far more than the loop between reads. */
static unsigned in_vblank(void) {
    volatile unsigned i;
    for (i = 0; i < 2000; ++i) {}
    return PVR(SPG_STATUS) & 0x2000;
}

static void wait_frames(unsigned n) {
    while (n--) {
        while (in_vblank()) {}
        while (!in_vblank()) {}
    }
}

static void ta_param(unsigned w0, unsigned w1, unsigned w2, unsigned w3, unsigned w4, unsigned w5, unsigned w6,
                     unsigned w7) {
    TA_FIFO[0] = w0;
    TA_FIFO[1] = w1;
    TA_FIFO[2] = w2;
    TA_FIFO[3] = w3;
    TA_FIFO[4] = w4;
    TA_FIFO[5] = w5;
    TA_FIFO[6] = w6;
    TA_FIFO[7] = w7;
}

/* 640 x 480 RGB565: colour bands across, a ramp down, a checker on top. */
static void draw_cpu_picture(void) {
    unsigned x, y;
    for (y = 0; y < 480; ++y)
        for (x = 0; x < 640; ++x) {
            unsigned r = (x / 20) & 31, g = (y / 8) & 63, b = ((x / 32) ^ (y / 32)) & 1 ? 31 : 4;
            VRAM16[(CPU_PICTURE / 2) + y * 640 + x] = (unsigned short)(r << 11 | g << 5 | b);
        }
}

static void show(unsigned address) {
    PVR(FB_R_SIZE) = (1u << 20) | (479u << 10) | 319u; /* 640 x 480, no gap */
    PVR(FB_R_CTRL) = 1u | (1u << 2) | (1u << 23);      /* on, RGB565, both fields */
    PVR(FB_R_SOF1) = address;
}

#define F(v) (v) /* float bit patterns */
#define X_100 0x42C80000u
#define X_320 0x43A00000u
#define X_540 0x44070000u
#define Y_60 0x42700000u
#define Y_420 0x43D20000u
#define ONE 0x3F800000u

static void render_triangle(void) {
    PVR(PARAM_BASE) = 0;
    PVR(TA_LIST_INIT) = 0x80000000u;
    /* Opaque polygon, packed colour, untextured; depth test always passes. */
    ta_param(0x80000000u, 0xE0000000u, 0x80000000u, 0, 0, 0, 0, 0);
    ta_param(0xE0000000u, F(X_320), F(Y_60), ONE, 0, 0, 0xFFE03020u, 0);
    ta_param(0xE0000000u, F(X_540), F(Y_420), ONE, 0, 0, 0xFFE03020u, 0);
    ta_param(0xF0000000u, F(X_100), F(Y_420), ONE, 0, 0, 0xFFE03020u, 0);
    ta_param(0, 0, 0, 0, 0, 0, 0, 0); /* end of list */
    PVR(FB_W_SOF1) = RENDERED;
    PVR(FB_W_CTRL) = 1; /* RGB565 */
    PVR(FB_W_LINESTRIDE) = 640 * 2 / 8;
    PVR(FB_X_CLIP) = 639u << 16;
    PVR(FB_Y_CLIP) = 479u << 16;
    PVR(STARTRENDER) = 1;
}

int window_main(void) {
    unsigned i;
    draw_cpu_picture();
    show(CPU_PICTURE);
    wait_frames(CPU_FRAMES);
    for (i = 0; i < RENDER_FRAMES; ++i) {
        render_triangle();
        show(RENDERED);
        wait_frames(1);
    }
    return 0;
}

/* Spins until the run is stopped (the window closes, a frame limit). */
int window_spin(void) {
    unsigned n = 0;
    draw_cpu_picture();
    show(CPU_PICTURE);
    for (;;) {
        render_triangle();
        show(RENDERED);
        wait_frames(1);
        ++n;
    }
    return (int)n;
}
