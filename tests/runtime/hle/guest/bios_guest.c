/* A guest program that uses the BIOS the way a title does: through the
   function pointers in the system-call vectors, arguments in r4-r7 and the
   result in r0. The host test gives it its inputs at IN and reads what it
   found at OUT. */

typedef int (*service_fn)(int, int, int, int);

#define WORD(a) (*(volatile unsigned*)(a))
#define IN ((volatile unsigned*)0x8C300000)
#define OUT ((volatile unsigned*)0x8C300100)

static int call(unsigned vector, int r4, int r5, int r6, int r7) { return ((service_fn)WORD(vector))(r4, r5, r6, r7); }
static int sysinfo(int r4, int r7) { return call(0x8C0000B0, r4, 0, 0, r7); }
static int flashrom(int r4, int r5, int r6, int r7) { return call(0x8C0000B8, r4, r5, r6, r7); }
static int gdrom(int r4, int r5, int r7) { return call(0x8C0000BC, r4, r5, 0, r7); }

static volatile unsigned params[4];
static volatile unsigned result[4];
static volatile unsigned words[16];

static int queue(int command, unsigned p0, unsigned p1, unsigned p2) {
    params[0] = p0;
    params[1] = p1;
    params[2] = p2;
    params[3] = 0;
    return gdrom(command, (int)params, 0);
}

void guest_main(void) {
    unsigned i;
    int id, st, polls;

    /* System information: the block's address, then the block itself. */
    OUT[0] = sysinfo(0, 3);
    OUT[1] = sysinfo(0, 0);
    for (i = 0; i < 6; ++i) OUT[2 + i] = WORD(0x8C000068 + 4 * i);

    /* Flash: partition 2, its first data block, a write and a read back. */
    OUT[8] = flashrom(2, (int)words, 0, 0);
    OUT[9] = words[0];
    OUT[10] = words[1];
    OUT[11] = flashrom(0x1C040, (int)words, 64, 1);
    for (i = 0; i < 16; ++i) OUT[12 + i] = words[i];
    words[0] = 0x0F0F0F0F;
    words[1] = 0x00FF00FF;
    OUT[28] = flashrom(0x1C0C0, (int)words, 8, 2);
    words[0] = 0;
    words[1] = 0;
    flashrom(0x1C0C0, (int)words, 8, 1);
    OUT[29] = words[0];
    OUT[30] = words[1];

    /* GD-ROM: drive condition, a timed read polled to its end. */
    gdrom(0, 0, 3);
    gdrom((int)words, 0, 4);
    OUT[31] = words[0];
    OUT[32] = words[1];
    id = queue(16, IN[0], IN[1], 0x8C400000);
    OUT[33] = id;
    gdrom(0, 0, 2);
    OUT[34] = gdrom(id, (int)result, 1); /* still running */
    polls = 0;
    do {
        gdrom(0, 0, 2);
        st = gdrom(id, (int)result, 1);
        ++polls;
    } while (st == 1);
    OUT[35] = st;
    OUT[36] = result[2];
    OUT[37] = polls;

    /* A streamed read pulled by three PIO requests of the sizes given
       (part of a sector, across sectors, the rest), each run by the main
       loop. Straight-line code: no loop state lives across the calls. */
    id = queue(28, IN[2], IN[3], 0);
    gdrom(0, 0, 2);
    OUT[38] = gdrom(id, (int)result, 1);
    params[0] = 0x8C500000;
    params[1] = IN[4];
    OUT[39] = gdrom(0, (int)params, 12);
    gdrom(0, 0, 2);
    params[0] = 0x8C500000 + IN[4];
    params[1] = IN[5];
    OUT[39] |= gdrom(0, (int)params, 12);
    gdrom(0, 0, 2);
    params[0] = 0x8C500000 + IN[4] + IN[5];
    params[1] = IN[6];
    OUT[39] |= gdrom(0, (int)params, 12);
    gdrom(0, 0, 2);
    gdrom(0, (int)words, 13);
    OUT[40] = words[0];
    OUT[41] = gdrom(id, (int)result, 1);
    OUT[42] = gdrom(id, (int)result, 1);
    OUT[43] = 0x600DF00D;
}
