/* The BIOS services as a title calls them: through the function pointers
   in the system-call vectors, arguments in R4-R7, the result in R0. Then
   the title's own uses of them: system information, the flash system
   record and a file read off the disc's ISO 9660 file system. */
#include "sample.h"

typedef int (*service_fn)(int, int, int, int);

#define VECTOR(a) ((service_fn)REG32(a))

int bios_sysinfo(int r4, int r5, int r6, int r7) { return VECTOR(0x8C0000B0)(r4, r5, r6, r7); }
int bios_flashrom(int r4, int r5, int r6, int r7) { return VECTOR(0x8C0000B8)(r4, r5, r6, r7); }
int bios_gdrom(int r4, int r5, int r6, int r7) { return VECTOR(0x8C0000BC)(r4, r5, r6, r7); }
int bios_misc(int r4, int r5, int r6, int r7) { return VECTOR(0x8C0000E0)(r4, r5, r6, r7); }

/* The call with R7 = 0 comes before the one with R7 = 3, whose result is the block's address. Of
   the five settings characters printed, only the first must be a digit for the step to pass. */
void step_sysinfo(void) {
    bios_sysinfo(0, 0, 0, 0);
    const u8* block = (const u8*)bios_sysinfo(0, 0, 0, 3);
    if ((u32)block != 0x8C000068) fail("sysinfo", "unexpected block address");
    put_str("sample: sysinfo id ");
    for (int i = 0; i < 8; ++i) put_hex(block[i], 2);
    put_str(" settings ");
    for (int i = 8; i < 13; ++i) put_char((char)block[i]);
    put_char('\n');
    if (block[8] < '0' || block[8] > '9') fail("sysinfo", "no settings digits");
}

static u8 flash_buffer[64] __attribute__((aligned(4)));

void step_flash(void) {
    u32 part[2] = {0, 0};
    if (bios_flashrom(0, (int)part, 0, 0) != 0) fail("flash", "partition 0 unknown");
    put_str("sample: flash partition 0 at 0x");
    put_hex(part[0], 5);
    put_str(" size 0x");
    put_hex(part[1], 4);
    put_char('\n');
    /* Sixteen bytes are just enough for the check below: the compared text starts at byte 5, and 5
       + 11 = 16. */
    if (bios_flashrom((int)part[0], (int)flash_buffer, 16, 1) != 0) fail("flash", "read refused");
    if (!mem_equal(flash_buffer + 5, "Veloranth  ", 11)) fail("flash", "no system record");
    put_str("sample: flash system record region ");
    put_char((char)flash_buffer[2]);
    put_str(" ok\n");
    if (bios_misc(0, 0, 0, 0) == 0 || bios_misc(2, 0, 0, 0) != 0) fail("misc", "no disc reported");
}

/* GD-ROM: queue a command, run the drive until it reports completion. */
static u32 gd_params[4] __attribute__((aligned(4)));
static u32 gd_result[4] __attribute__((aligned(4)));

/* Returns 1 when the command completes and 0 when it fails. An id of 0 means the request was not
   taken, so the drive is run once and the request repeated. Each status poll then follows another
   run of the drive, and a status other than 2 or -1 goes round again. */
static int gd_run(u32 command, u32 p0, u32 p1, u32 p2) {
    gd_params[0] = p0;
    gd_params[1] = p1;
    gd_params[2] = p2;
    gd_params[3] = 0;
    int id;
    while ((id = bios_gdrom((int)command, (int)gd_params, 0, 0)) == 0) bios_gdrom(0, 0, 0, 2);
    for (;;) {
        bios_gdrom(0, 0, 0, 2);
        const int status = bios_gdrom(id, (int)gd_result, 0, 1);
        if (status == 2) return 1;
        if (status == -1) return 0;
    }
}

static int gd_read(u32 lba, u32 sectors, void* dest) {
    BARRIER();
    /* Callers count in LBAs while the drive takes FADs, which are 150 higher: LBA 16 is asked for
       as 166. */
    const int ok = gd_run(16, lba + 150, sectors, (u32)dest);
    BARRIER();
    return ok;
}

/* Built from single bytes because the fields read here need not be aligned, such as the one at
   offset 158, and the SH-4 faults on a misaligned long read. */
static u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

static u8 sector[2048] __attribute__((aligned(32)));
static u32 toc[102] __attribute__((aligned(4)));

u32 step_disc(u8* out, u32 room) {
    u32 drive[2] = {0, 0};
    bios_gdrom(0, 0, 0, 3);
    bios_gdrom((int)drive, 0, 0, 4);
    if (drive[0] != 1) fail("disc", "no disc in the drive");
    put_str("sample: disc type 0x");
    put_hex(drive[1], 2);
    put_char('\n');
    if (!gd_run(19, 1, (u32)toc, 0)) fail("disc", "table of contents refused");
    BARRIER();
    const u32 first = (toc[99] >> 16) & 0xFF, last = (toc[100] >> 16) & 0xFF;
    /* The table is indexed by track number less one, so track 3 is toc[2]; the low 24 bits are its
       FAD. */
    const u32 data_fad = toc[first - 1] & 0xFFFFFF;
    put_str("sample: high-density tracks ");
    put_dec(first);
    put_char('-');
    put_dec(last);
    put_str(" data at FAD ");
    put_dec(data_fad);
    put_char('\n');
    if (first < 1 || first > 99 || data_fad < 150) fail("disc", "bad table of contents");
    const u32 track = data_fad - 150;

    /* The file system: volume descriptor, root directory, the file. */
    if (!gd_read(track + 16, 1, sector)) fail("disc", "volume descriptor unreadable");
    if (!mem_equal(sector + 1, "CD001", 5)) fail("disc", "no ISO 9660 volume");
    /* The root's directory record starts at byte 156 of the descriptor, so its extent is at 156 +
       2 and its size at 156 + 10. Both are copied out now because the directory reads reuse the
       sector buffer. */
    const u32 root = le32(sector + 158), root_size = le32(sector + 166);
    u32 file_lba = 0, file_size = 0;
    for (u32 off = 0; off < root_size && !file_lba; off += 2048) {
        if (!gd_read(root + off / 2048, 1, sector)) fail("disc", "directory unreadable");
        /* A record's first byte is its length. Records do not cross sectors, so a zero length ends
           this sector and the outer loop reads the next. */
        for (u32 pos = 0; pos + 33 < 2048 && sector[pos] != 0; pos += sector[pos]) {
            const u32 len = sector[pos + 32];
            /* Takes the bare name or one with a version, such as DATA.BIN;1, but not a longer name
               that merely begins alike. */
            if (len >= 8 && pos + 33 + len <= 2048 && mem_equal(sector + pos + 33, SAMPLE_DATA_NAME, 8) &&
                (len == 8 || sector[pos + 33 + 8] == ';')) {
                file_lba = le32(sector + pos + 2);
                file_size = le32(sector + pos + 10);
                break;
            }
        }
    }
    if (!file_lba) fail("disc", SAMPLE_DATA_NAME " not found");
    put_str("sample: " SAMPLE_DATA_NAME " at LBA ");
    put_dec(file_lba);
    put_str(", ");
    put_dec(file_size);
    put_str(" bytes\n");
    /* The read fills whole sectors, so the rounded size must fit: 20,000 bytes take 10 sectors,
       20,480 bytes. */
    if (((file_size + 2047) & ~2047u) > room) fail("disc", "file too large");
    if (!gd_read(file_lba, (file_size + 2047) / 2048, out)) fail("disc", "file unreadable");
    return file_size;
}
