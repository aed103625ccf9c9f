/* A title for the display-sync runs: shows a CPU-drawn picture at the
   machine's standard video timing (13.5 MHz pixel clock, the rate of a
   television, just under 60 Hz) and waits for vertical blanks until the
   run is stopped. Integer code only. */

#define REG32(a) (*(volatile unsigned*)(a))
#define PVR(offset) REG32(0xA05F8000 + (offset))

#define FB_R_CTRL 0x044
#define FB_R_SOF1 0x050
#define FB_R_SIZE 0x05C
#define SPG_STATUS 0x10C

#define VRAM16 ((volatile unsigned short*)0xA4000000)
#define PICTURE 0x400000

/* Looks at the status now and then only: every register read lets the
   machine catch up. */
static unsigned in_vblank(void) {
    volatile unsigned i;
    for (i = 0; i < 2000; ++i) {}
    return PVR(SPG_STATUS) & 0x2000;
}

int sync_spin(void) {
    unsigned x, y, n = 0;
    for (y = 0; y < 480; ++y)
        for (x = 0; x < 640; ++x)
            VRAM16[(PICTURE / 2) + y * 640 + x] = (unsigned short)(((x / 20) & 31) << 11 | ((y / 8) & 63) << 5);
    PVR(FB_R_SIZE) = (1u << 20) | (479u << 10) | 319u; /* 640 x 480 */
    PVR(FB_R_CTRL) = 1u | (1u << 2);                   /* on, RGB565, standard pixel clock */
    PVR(FB_R_SOF1) = PICTURE;
    for (;;) {
        while (in_vblank()) {}
        while (!in_vblank()) {}
        ++n;
    }
    return (int)n;
}
