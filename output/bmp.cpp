#include "output/bmp.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "output/colour.h"
#include "output/frame_output.h"
#include "video/picture.h"

BmpTarget bmp_target;

namespace {

int scaled_width(int out_width, float x_factor) {
    const int n = static_cast<int>((out_width - 0.5) / x_factor) + 1;
    return 4 * static_cast<int>(n * 0.25 + 0.5);
}

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

}  // namespace

BmpSize bmp_size(int out_width, int out_height, float x_factor, float y_factor) {
    BmpSize size;
    const int w = scaled_width(out_width, x_factor);
    if (w <= 0) return size;
    const float step = static_cast<float>(out_width) / static_cast<float>(w);
    int columns = 0;
    while (static_cast<int>(static_cast<float>(columns) * step + 0.5) < out_width) ++columns;
    int rows = 0;
    while (static_cast<int>(static_cast<float>(rows) * y_factor + 0.5) < out_height) ++rows;
    size.width = columns;
    size.height = rows;
    return size;
}

void write_bmp() {
    std::FILE* f = std::fopen(bmp_target.path.c_str(), "wb");
    if (!f) return;  // the request stays pending: the next picture tries again
    const int Wp = geometry.width, Hp = geometry.height;
    const int w = scaled_width(Wp, bmp_target.x_factor);
    if (w <= 0) {
        std::fclose(f);
        return;
    }
    const float step = static_cast<float>(Wp) / static_cast<float>(w);
    std::uint8_t* rgb = stores.rgb;
    // Rows are gathered at the start of the RGB buffer, which is safe while
    // the output is no wider than the picture; a wider one (a width that is
    // not a multiple of 4) is gathered into a buffer of its own.
    const BmpSize size = bmp_size(Wp, Hp, bmp_target.x_factor, bmp_target.y_factor);
    std::vector<std::uint8_t> separate;
    std::uint8_t* out = rgb;
    if (size.width > Wp) {
        separate.resize(static_cast<std::size_t>(3) * size.width * size.height);
        out = separate.data();
    }
    // The source column of each output column, the same for every row.
    static std::vector<int> columns;
    columns.resize(static_cast<std::size_t>(size.width));
    bool identity = size.width == Wp;
    for (int j = 0; j < size.width; ++j) {
        columns[j] = static_cast<int>(static_cast<float>(j) * step + 0.5);
        identity = identity && columns[j] == j;
    }
    for (int i = 0; i < size.height; ++i) {
        const int r = static_cast<int>(static_cast<float>(i) * bmp_target.y_factor + 0.5);
        const std::uint8_t* src = rgb + static_cast<std::size_t>(3) * Wp * r;
        std::uint8_t* dst = out + static_cast<std::size_t>(3) * size.width * i;
        if (identity) {
            if (dst != src) std::memmove(dst, src, static_cast<std::size_t>(3) * Wp);
            continue;
        }
        // Forward byte copies are safe in place: every pixel is read before
        // any later output pixel can overwrite it.
        for (int j = 0; j < size.width; ++j) {
            const std::uint8_t* p = src + 3 * columns[j];
            std::uint8_t* q = dst + 3 * j;
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    }
    const std::uint32_t pixel_bytes = static_cast<std::uint32_t>(3) * size.width * size.height;
    std::uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, 54 + pixel_bytes);
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, static_cast<std::uint32_t>(size.width));
    put32(header + 22, static_cast<std::uint32_t>(size.height));
    put16(header + 26, 1);
    put16(header + 28, 24);
    put32(header + 34, pixel_bytes);
    std::fwrite(header, 1, sizeof header, f);
    std::fwrite(out, 1, pixel_bytes, f);
    std::fclose(f);
    output.colour_space = OUTPUT_YUY2;
}
