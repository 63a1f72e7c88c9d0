#include "frontend/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <new>
#include <vector>

namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    try {
        out->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");
    }
}

void no_flush(png_structp) {}

// libpng reports its errors by a long jump back here: nothing with a
// destructor lives in this frame, the rows and the output are the caller's.
bool encode_rows(png_bytepp rows, int width, int height, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append, no_flush);
    // Thumbnails are written by the hundred: the fast end of zlib with one
    // filter that suits photographs.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // The rows arrive as B, G, R.
    png_set_bgr(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool encode_png(const std::uint8_t* bgr, int width, int height, std::string* png) {
    png->clear();
    if (width <= 0 || height <= 0) return false;
    try {
        // The BMP's bottom row is the PNG's last.
        std::vector<png_bytep> rows(static_cast<std::size_t>(height));
        const std::size_t stride = static_cast<std::size_t>(3) * static_cast<std::size_t>(width);
        for (int y = 0; y < height; ++y)
            rows[static_cast<std::size_t>(y)] =
                const_cast<png_bytep>(bgr + stride * static_cast<std::size_t>(height - 1 - y));
        // About a third of the raw size for a photograph.
        png->reserve(stride * static_cast<std::size_t>(height) / 2);
        return encode_rows(rows.data(), width, height, png);
    } catch (const std::bad_alloc&) {
        png->clear();
        return false;
    }
}
