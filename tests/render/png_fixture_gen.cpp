// Writes PNG files with libpng for the reader's tests: every colour type and
// bit depth, interlaced or not, each filter and compression setting, split
// IDAT data and ancillary chunks. manifest.txt lists each file with either
// "ok" (then FILE.rgba holds the pixels libpng itself reads back, expanded to
// RGBA8: u32 width, u32 height little-endian, then R, G, B, A bytes) or "err"
// and the error text the reader must give.
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The settings for one generated file. The defaults give a small 8-bit RGBA image, and main
// changes only the fields a case is about. The values -1 and 0 marked as defaults below mean that
// the libpng setter is not called.
struct Case {
    std::string name;
    int colour_type = PNG_COLOR_TYPE_RGBA;
    int depth = 8;
    int interlace = PNG_INTERLACE_NONE;
    int filter = -1;    // -1: libpng's default
    int level = -1;     // -1: default
    int strategy = -1;  // -1: default
    // Also bounds the data in one IDAT chunk, so a small value splits the image over many chunks.
    int buffer = 0;     // compression buffer size, 0: default
    int trns = 0;       // palette: number of tRNS entries; others: 1 sets a transparent colour
    bool extras = false;
    unsigned width = 37;
    unsigned height = 23;
};

// The fixed start makes the output repeatable. The state runs on from file to file, so a case
// added in the middle changes the noise in those after it.
uint32_t rng_state = 12345;
uint32_t rnd() {
    rng_state = rng_state * 1664525u + 1013904223u;
    // Drops the low eight bits, which repeat with short periods in a generator of this kind, and
    // leaves 24.
    return rng_state >> 8;
}

// Samples stored per pixel. A palette pixel is a single index, whatever colours it leads to.
int channels(int colour_type) {
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    default: return 4;
    }
}

// Sample rows: gradients, flat patches and noise, so that every filter and
// match kind gets used. Palette indices stay below the palette size.
std::vector<std::vector<png_byte>> make_rows(const Case& c, int palette_size) {
    const int ch = channels(c.colour_type);
    // Rounds up to whole bytes, as PNG packs its rows: 37 pixels of 1 bit take 5 bytes, and 37 RGB
    // pixels of 8 bits take 111.
    const size_t row_bytes = (size_t(c.width) * ch * c.depth + 7) / 8;
    std::vector<std::vector<png_byte>> rows(c.height, std::vector<png_byte>(row_bytes));
    for (unsigned y = 0; y < c.height; ++y) {
        for (size_t i = 0; i < row_bytes; ++i) {
            png_byte v;
            // The pixel column when samples are one byte wide. At other depths it only steers the
            // pattern.
            unsigned x = unsigned(i / size_t(ch > 0 ? ch : 1));
            // One row in five is pure noise. Other rows have a gradient in the left third, a flat
            // value shared by groups of four rows in the middle, and weak noise on the right.
            if (y % 5 == 2)
                v = png_byte(rnd());
            else if (x < c.width / 3)
                v = png_byte(x * 7 + y * 3 + i % ch * 50);
            else if (x < 2 * c.width / 3)
                v = png_byte(0x40 + (y / 4) * 16);
            else
                v = png_byte(rnd() & 0x0F) + png_byte(y * 5);
            // 8-bit palettes have only 200 entries, so larger values must be folded back. Smaller
            // depths have an entry for each possible index and need no folding.
            if (c.colour_type == PNG_COLOR_TYPE_PALETTE && c.depth == 8) v = png_byte(v % palette_size);
            rows[y][i] = v;
        }
    }
    // A transparent colour must occur: the first pixel of row 0 and a few others.
    if (c.trns && c.depth == 8 && c.colour_type == PNG_COLOR_TYPE_RGB) {
        // Plants pure blue, the transparent colour that write_png sets, in every fifth pixel.
        // Chance alone might never produce an exact match.
        for (unsigned x = 0; x < c.width; x += 5) {
            rows[0][3 * x] = 0;
            rows[0][3 * x + 1] = 0;
            rows[0][3 * x + 2] = 255;
        }
    }
    if (c.trns && c.depth == 8 && c.colour_type == PNG_COLOR_TYPE_GRAY) {
        // 0x40 is the transparent grey that write_png sets. The modulo keeps the row valid in an
        // image of height 1.
        for (unsigned x = 0; x < c.width; x += 4) rows[1 % c.height][x] = 0x40;
    }
    return rows;
}

// Returns false when the file cannot be opened, when libpng reports an error or when closing
// fails. The rows and all metadata are prepared first and handed to libpng in the order it
// requires.
bool write_png(const std::string& path, const Case& c) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // With null handlers libpng uses its own, which print the message and jump to the setjmp point
    // below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // 200 entries at 8 bits leaves indices without a colour; lower depths use all they can
    // address, such as 16 at 4 bits.
    const int palette_size = c.depth == 8 ? 200 : (1 << c.depth);
    std::vector<std::vector<png_byte>> rows = make_rows(c, palette_size);
    std::vector<png_bytep> row_ptrs;
    // These pointers refer into rows, which must not be resized until the image is written.
    for (auto& r : rows) row_ptrs.push_back(r.data());
    std::vector<png_color> palette(static_cast<size_t>(palette_size));
    for (int i = 0; i < palette_size; ++i)
        palette[size_t(i)] = {png_byte(i * 3), png_byte(255 - i), png_byte(i * 7 + 1)};
    std::vector<png_byte> alphas(size_t(c.trns > 0 ? c.trns : 1));
    // Alpha steps by 5 and wraps after entry 51 (255), so entry 52 gets 4. The vector has one
    // unused element when no transparency is asked for.
    for (size_t i = 0; i < alphas.size(); ++i) alphas[i] = png_byte(i * 5);
    // Holds both an RGB and a grey value; the colour type decides which of them is written. Both
    // must match what make_rows plants.
    png_color_16 trans_colour{};
    trans_colour.red = 0;
    trans_colour.green = 0;
    trans_colour.blue = 255;
    trans_colour.gray = 0x40;
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("made by the test generator");
    png_unknown_chunk unknown{};
    // Copies the terminating zero too. The lower-case first letter marks the chunk as ancillary,
    // so a reader that does not know it may skip it.
    std::memcpy(unknown.name, "prVt", 5);
    png_byte unknown_data[3] = {1, 2, 3};
    unknown.data = unknown_data;
    unknown.size = 3;
    unknown.location = PNG_HAVE_PLTE;

    // libpng errors return here a second time. The vectors are all built above this point, because
    // a jump past the destructor of a C++ object is undefined behaviour.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, c.width, c.height, c.depth, c.colour_type, c.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette.data(), palette_size);
        // Gives alphas to the first c.trns entries only; those after them count as opaque.
        if (c.trns > 0) png_set_tRNS(png, info, alphas.data(), c.trns, nullptr);
    } else if (c.trns) {
        png_set_tRNS(png, info, nullptr, 0, &trans_colour);
    }
    // The encoder settings have to be in place before png_write_info and the image rows.
    if (c.filter >= 0) png_set_filter(png, 0, c.filter);
    if (c.level >= 0) png_set_compression_level(png, c.level);
    if (c.strategy >= 0) png_set_compression_strategy(png, c.strategy);
    if (c.buffer > 0) png_set_compression_buffer_size(png, png_size_t(c.buffer));
    if (c.extras) {
        png_set_text(png, info, &text, 1);
        png_set_gAMA(png, info, 0.45455);
        png_set_unknown_chunks(png, info, &unknown, 1);
    }
    png_write_info(png, info);
    png_write_image(png, row_ptrs.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only now, so a failed close counts as a failed write.
    return std::fclose(f) == 0;
}

// libpng's own reading, expanded to RGBA8, as the reference.
bool read_reference(const std::string& path, const std::string& out_path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Declared before setjmp for the same reason as in write_png, and filled only once the size is
    // known.
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // These four requests bring all colour types to four bytes a pixel: palette to RGB, tRNS to
    // alpha, grey to RGB, and 0xFF as alpha where the file has none. They take effect through
    // png_read_update_info, which must come after them and before the row size is asked for.
    png_set_palette_to_rgb(png);
    png_set_tRNS_to_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    // The buffer below assumes w * 4 bytes a row, 148 for width 37. Any other size would make
    // libpng write outside it, so this goes to the same cleanup as a libpng error.
    if (png_get_rowbytes(png, info) != size_t(w) * 4) longjmp(png_jmpbuf(png), 1);
    pixels.resize(size_t(w) * h * 4);
    // Points into pixels, which therefore has its final size by now.
    for (png_uint_32 y = 0; y < h; ++y) rows.push_back(pixels.data() + size_t(y) * w * 4);
    png_read_image(png, rows.data());
    // Reads on to IEND, so an error behind the image data also fails the file.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);

    std::FILE* o = std::fopen(out_path.c_str(), "wb");
    if (!o) return false;
    unsigned char header[8];
    // Lowest byte first whatever the machine's byte order: width 37 is stored as 25 00 00 00 in
    // hex.
    for (int i = 0; i < 4; ++i) {
        header[i] = (unsigned char)(w >> (8 * i));
        header[4 + i] = (unsigned char)(h >> (8 * i));
    }
    bool ok = std::fwrite(header, 1, 8, o) == 8 && std::fwrite(pixels.data(), 1, pixels.size(), o) == pixels.size();
    // fclose stands first so that the file is closed even when a write has failed.
    return std::fclose(o) == 0 && ok;
}

}  // namespace

// Builds the list of cases, then writes the files and the manifest into an existing directory.
// Returns 2 for wrong usage, 1 at the first file that fails and 0 when all is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<Case> cases;
    const struct {
        int type;
        const char* tag;
    } types[] = {{PNG_COLOR_TYPE_GRAY, "g"},
                 {PNG_COLOR_TYPE_RGB, "rgb"},
                 {PNG_COLOR_TYPE_PALETTE, "pal"},
                 {PNG_COLOR_TYPE_GRAY_ALPHA, "ga"},
                 {PNG_COLOR_TYPE_RGBA, "rgba"}};
    const struct {
        int filter;
        const char* tag;
    } filters[] = {{PNG_FILTER_NONE, "none"}, {PNG_FILTER_SUB, "sub"},     {PNG_FILTER_UP, "up"},
                   {PNG_FILTER_AVG, "avg"},   {PNG_FILTER_PAETH, "paeth"}, {PNG_ALL_FILTERS, "all"}};
    const struct {
        int level, strategy;
        const char* tag;
    } packs[] = {{0, -1, "l0"},
                 {1, -1, "l1"},
                 {9, -1, "l9"},
                 {-1, Z_FILTERED, "filtered"},
                 {-1, Z_HUFFMAN_ONLY, "huff"},
                 {-1, Z_RLE, "rle"},
                 {-1, Z_FIXED, "fixed"}};
    for (const auto& t : types) {
        for (const auto& f : filters) {
            Case c;
            c.colour_type = t.type;
            c.filter = f.filter;
            c.name = std::string(t.tag) + "_f" + f.tag;
            cases.push_back(c);
        }
        // Varies level or strategy with all filters allowed, so the compressor's block and match
        // choices change while the filter setting stays the same.
        for (const auto& p : packs) {
            Case c;
            c.colour_type = t.type;
            c.filter = PNG_ALL_FILTERS;
            c.level = p.level;
            c.strategy = p.strategy;
            c.name = std::string(t.tag) + "_" + p.tag;
            cases.push_back(c);
        }
        Case split;
        split.colour_type = t.type;
        // 64-byte IDAT chunks cut the zlib stream at arbitrary places, and the extra chunks must
        // be skipped without disturbing the image.
        split.buffer = 64;
        split.extras = true;
        split.name = std::string(t.tag) + "_split_extras";
        cases.push_back(split);
        Case big;
        big.colour_type = t.type;
        big.width = 301;
        big.height = 157;
        big.name = std::string(t.tag) + "_big";
        cases.push_back(big);
        Case one;
        one.colour_type = t.type;
        one.width = one.height = 1;
        one.name = std::string(t.tag) + "_1x1";
        cases.push_back(one);
        Case adam7;
        adam7.colour_type = t.type;
        adam7.interlace = PNG_INTERLACE_ADAM7;
        adam7.name = std::string(t.tag) + "_adam7";
        cases.push_back(adam7);
    }
    // With 200 palette entries, 50 leaves the rest to the default alpha and 200 covers them all.
    for (int trns : {50, 200}) {
        Case c;
        c.colour_type = PNG_COLOR_TYPE_PALETTE;
        c.trns = trns;
        c.name = "pal_trns" + std::to_string(trns);
        cases.push_back(c);
    }
    for (int type : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB}) {
        Case c;
        c.colour_type = type;
        c.trns = 1;
        c.name = std::string(type == PNG_COLOR_TYPE_GRAY ? "g" : "rgb") + "_trns";
        cases.push_back(c);
    }
    // Depth 8 is done above. PNG allows no 16-bit palette, and depths below 8 only for grey and
    // palette, so the two tests skip pairs that libpng would refuse to write.
    for (int depth : {1, 2, 4, 16}) {
        for (const auto& t : types) {
            if (depth == 16 && t.type == PNG_COLOR_TYPE_PALETTE) continue;
            if (depth < 8 && t.type != PNG_COLOR_TYPE_GRAY && t.type != PNG_COLOR_TYPE_PALETTE) continue;
            for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
                Case c;
                c.colour_type = t.type;
                c.depth = depth;
                c.interlace = interlace;
                c.name = std::string(t.tag) + "_d" + std::to_string(depth) + (interlace ? "_adam7" : "");
                cases.push_back(c);
            }
        }
    }

    std::string manifest;
    for (const Case& c : cases) {
        // The name is also the file name, so it must be unique or a later case would overwrite an
        // earlier one.
        const std::string file = c.name + ".png";
        if (!write_png(dir + "/" + file, c)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
        // Depth is tested before interlacing because a file can have both properties, like
        // g_d16_adam7.png, and the manifest holds one error text for it: the one about depth.
        if (c.depth != 8) {
            manifest += file + " err png: only 8-bit channels are supported\n";
        } else if (c.interlace != PNG_INTERLACE_NONE) {
            manifest += file + " err png: interlaced images are not supported\n";
        } else {
            // Runs only for files the reader should accept, and must succeed before the "ok" line
            // is added, so that such a line always has its .rgba file.
            if (!read_reference(dir + "/" + file, dir + "/" + file + ".rgba")) {
                std::fprintf(stderr, "libpng cannot read back %s\n", file.c_str());
                return 1;
            }
            manifest += file + " ok\n";
        }
    }
    std::FILE* m = std::fopen((dir + "/manifest.txt").c_str(), "wb");
    // The tests run left to right: a file that did not open is never written to, and a close that
    // fails is an error like a short write.
    if (!m || std::fwrite(manifest.data(), 1, manifest.size(), m) != manifest.size() || std::fclose(m) != 0) {
        std::fprintf(stderr, "cannot write the manifest\n");
        return 1;
    }
    return 0;
}
