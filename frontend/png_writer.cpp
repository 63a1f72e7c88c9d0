#include "frontend/png_writer.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace {

// libpng reports its errors by a long jump back here: nothing with a
// destructor lives in this frame, the rows are the caller's.
bool write_rows(std::FILE* file, png_bytepp rows, int width, int height) {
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
    png_init_io(png, file);
    // Thumbnails are written by the hundred: the fast end of zlib with the
    // one filter that suits photographs costs a few milliseconds a picture.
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

BmpResult write_png_picture(const BmpTarget& target, const std::uint8_t* bgr, int width, int height) {
    if (width <= 0 || height <= 0) return BmpResult::nothing_left;
    std::FILE* file = std::fopen(target.path.c_str(), "wb");
    if (!file) return BmpResult::cannot_write;
    // The BMP's bottom row is the PNG's last.
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    const std::size_t stride = static_cast<std::size_t>(3) * static_cast<std::size_t>(width);
    for (int y = 0; y < height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(bgr + stride * static_cast<std::size_t>(height - 1 - y));
    const bool whole = write_rows(file, rows.data(), width, height);
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    if (whole && flushed && closed) return BmpResult::written;
    // Half a picture is worse than none.
    struct stat st {};
    if (::stat(target.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(target.path.c_str());
    return BmpResult::cannot_write;
}
