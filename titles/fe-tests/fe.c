/* The front end's test program. Each entry point ends its run a different
   way, so one boot file on one disc drives every stop condition: fe_main
   returns, fe_spin runs until a limit or the input script stops it, fe_ta
   writes display-list data, fe_unmapped reads an address nothing answers,
   fe_fault calls code that was never translated. Everything is reported on
   the serial port. */

#define REG32(a) (*(volatile unsigned*)(a))
#define REG16(a) (*(volatile unsigned short*)(a))
#define REG8(a) (*(volatile unsigned char*)(a))

#define SCFTDR2 0xFFE8000C
#define SCFSR2 0xFFE80010
#define RTC_LOW 0xA0710004
#define TA_FIFO 0xB0000000
#define NOTHING_THERE 0xA0600000

/* Where the spinning entries leave their traces for the write hash. */
#define TRACE ((volatile unsigned*)0x8C300000)

typedef int (*service_fn)(int, int, int, int);

/* The untranslated routine's address plus one (fe_blob.S). */
extern const unsigned fe_blob_address;

static int call(unsigned vector, int r4, int r5, int r6, int r7) { return ((service_fn)REG32(vector))(r4, r5, r6, r7); }

static void put(const char* s) {
    for (; *s; ++s) {
        while (!(REG16(SCFSR2) & 0x20)) {}
        REG8(SCFTDR2) = (unsigned char)*s;
    }
}

static void put_hex(unsigned v) {
    static const char digits[] = "0123456789abcdef";
    char text[9];
    int i;
    for (i = 7; i >= 0; --i) {
        text[i] = digits[v & 15];
        v >>= 4;
    }
    text[8] = 0;
    put(text);
}

static void spin(void) {
    for (;;) {
        TRACE[0] = REG32(RTC_LOW);
        TRACE[1] += 1;
    }
}

static volatile unsigned params[4];
static volatile unsigned result[4];
static volatile unsigned char sector[2048] __attribute__((aligned(4)));

/* Reads one sector through the BIOS's GD-ROM service, polled to its end. */
static int read_sector(unsigned fad) {
    int id, st, polls = 0;
    call(0x8C0000BC, 0, 0, 0, 3);
    params[0] = fad;
    params[1] = 1;
    params[2] = (unsigned)sector;
    params[3] = 0;
    id = call(0x8C0000BC, 16, (int)params, 0, 0);
    do {
        call(0x8C0000BC, 0, 0, 0, 2);
        st = call(0x8C0000BC, id, (int)result, 0, 1);
    } while (st == 1 && ++polls < 100000);
    return st;
}

void fe_main(void) {
    int st;
    put("fe: hello\r\n");
    put("fe: sysinfo ");
    put_hex((unsigned)call(0x8C0000B0, 0, 0, 0, 3));
    put("\r\n");
    /* The primary volume descriptor, 16 sectors into the high-density area. */
    st = read_sector(45000 + 16 + 150);
    put("fe: gd-rom status ");
    put_hex((unsigned)st);
    if (sector[1] == 'C' && sector[2] == 'D' && sector[3] == '0' && sector[4] == '0' && sector[5] == '1')
        put(", CD001\r\n");
    else
        put(", no volume descriptor\r\n");
    put("fe: bye\r\n");
}

void fe_spin(void) {
    put("fe: spin\r\n");
    spin();
}

void fe_ta(void) {
    int i;
    put("fe: ta\r\n");
    /* An end-of-list control parameter: one 32-byte block of zeros. */
    for (i = 0; i < 8; ++i) REG32(TA_FIFO + 4 * i) = 0;
    put("fe: ta written\r\n");
    spin();
}

void fe_unmapped(void) {
    put("fe: unmapped\r\n");
    TRACE[2] = REG32(NOTHING_THERE);
    put("fe: went on\r\n");
    spin();
}

void fe_fault(void) {
    put("fe: fault\r\n");
    ((void (*)(void))(fe_blob_address - 1))();
    put("fe: not reached\r\n");
}
