/*
 * Runs libpng and zlib on memory buffers so that a codec's results can be checked against theirs.
 * A PNG decode calls run_read twice on one png_struct: the first call reads the header and settles
 * format and size, the second fills a buffer allocated in between. The read position and error
 * text live in locals of libpng_decode that the callbacks reach through libpng's pointers, so both
 * must outlive the reads. The zlib wrappers share no state.
 */
#include "tests/render/png_test_ref.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace pngref {

namespace {

// Points at the caller's bytes without copying them; pos carries on from the header pass into the
// pixel pass.
struct Source {
    const std::vector<uint8_t>* file;
    size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    // png_error ends in on_error's longjmp, so the copy below is not reached for a short file.
    if (s->pos + n > s->file->size()) png_error(png, "read past the end");
    std::memcpy(out, s->file->data() + s->pos, n);
    s->pos += n;
}

// libpng requires that this never returns. The message is copied out before the jump.
void on_error(png_structp png, png_const_charp msg) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text) *text = msg;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The libpng calls, kept apart from C++ objects so longjmp skips no destructor.
bool run_read(png_structp png, png_infop info, uint8_t* pixels, size_t capacity, uint32_t* w, uint32_t* h,
              bool size_only) {
    // Set anew on each call, because a jump target dies when the function that set it returns.
    if (setjmp(png_jmpbuf(png))) return false;
    if (size_only) {
        png_read_info(png, info);
        png_set_palette_to_rgb(png);
        png_set_tRNS_to_alpha(png);
        png_set_gray_to_rgb(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_read_update_info(png, info);
        *w = png_get_image_width(png, info);
        *h = png_get_image_height(png, info);
        // Refuses layouts other than 4 bytes a pixel: 16-bit RGBA of width 10 has 80-byte rows,
        // not 40.
        return png_get_rowbytes(png, info) == size_t(*w) * 4;
    }
    if (size_t(*w) * *h * 4 > capacity) return false;
    for (uint32_t y = 0; y < *h; ++y) png_read_row(png, pixels + size_t(y) * *w * 4, nullptr);
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

bool libpng_decode(const std::vector<uint8_t>& file, uint32_t& width, uint32_t& height, std::vector<uint32_t>& pixels,
                   std::string* error) {
    std::string text;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &text, on_error, on_warning);
    png_infop info = png_create_info_struct(png);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    Source src{&file, 0};
    png_set_read_fn(png, &src, read_from_memory);
    uint32_t w = 0, h = 0;
    bool ok = run_read(png, info, nullptr, 0, &w, &h, true);
    // Multiplied in 64 bits; 16384 x 16384 is exactly 2^28 and still passes, needing 1 GiB.
    if (ok && (w == 0 || h == 0 || uint64_t(w) * h > (uint64_t(1) << 28))) ok = false;
    std::vector<uint8_t> bytes;
    if (ok) {
        bytes.resize(size_t(w) * h * 4);
        ok = run_read(png, info, bytes.data(), bytes.size(), &w, &h, false);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        if (error) *error = text;
        return false;
    }
    width = w;
    height = h;
    pixels.resize(size_t(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t* p = bytes.data() + 4 * i;
        pixels[i] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    return true;
}

bool zlib_raw_inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    z_stream zs{};
    // Negative window bits select raw DEFLATE with a 32 KiB window.
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    out.clear();
    uint8_t buf[65536];
    int rc;
    // Truncated input ends the loop with Z_BUF_ERROR once no progress is possible.
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

std::vector<uint8_t> zlib_raw_deflate(const std::vector<uint8_t>& in, int level, int strategy) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
    // Room for the worst case lets a single Z_FINISH call complete the stream.
    std::vector<uint8_t> out(deflateBound(&zs, uLong(in.size())) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& in, int level) {
    uLongf n = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, in.data(), uLong(in.size()), level);
    out.resize(n);
    return out;
}

uint32_t zlib_adler32(const uint8_t* data, size_t size) {
    return uint32_t(adler32(adler32(0, nullptr, 0), data, uInt(size)));
}

uint32_t zlib_crc32(const uint8_t* data, size_t size) {
    return uint32_t(crc32(crc32(0, nullptr, 0), data, uInt(size)));
}

}  // namespace pngref
