#include "output/bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "output/colour.h"
#include "output/frame_output.h"

BmpTarget bmp_target;

namespace {

int scaled_width(int out_width, float x_factor) {
    // A factor that is not a number leaves no column to count.
    if (std::isnan(x_factor)) return 0;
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

// The header and the pixels in one system call where the file takes them at
// once; a short write goes on from where it stopped. False when the file
// would not take them all.
bool write_all(int fd, const std::uint8_t* header, std::size_t header_bytes, const std::uint8_t* pixels,
               std::size_t pixel_bytes) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(header), header_bytes},
                      {const_cast<std::uint8_t*>(pixels), pixel_bytes}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t n = ::writev(fd, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        std::size_t done = static_cast<std::size_t>(n);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

}  // namespace

BmpSize bmp_size(int out_width, int out_height, float x_factor, float y_factor) {
    BmpSize size;
    const int w = scaled_width(out_width, x_factor);
    if (w <= 0) return size;
    const float step = static_cast<float>(out_width) / static_cast<float>(w);
    // The source column (row) of an output column (row) is the product
    // rounded down; it lies inside the picture exactly when the unrounded
    // value does. Compared unrounded, a product too large for an int, or not
    // a number, ends the count rather than wrapping round into it.
    int columns = 0;
    while (static_cast<float>(columns) * step + 0.5 < out_width) ++columns;
    int rows = 0;
    while (static_cast<float>(rows) * y_factor + 0.5 < out_height) ++rows;
    size.width = columns;
    size.height = rows;
    return size;
}

void request_bmp(const std::string& path, float x_factor, float y_factor, PictureWriter writer) {
    bmp_target.path = path;
    bmp_target.writer = writer;
    bmp_target.x_factor = x_factor;
    bmp_target.y_factor = y_factor;
    bmp_target.pending = true;
    bmp_target.result = BmpResult::none;
}

void reset_bmp_target() { bmp_target = BmpTarget{}; }

void cancel_bmp_request() { bmp_target.pending = false; }

void answer_bmp_request(std::uint8_t* rgb, int width, int height) {
    if (!bmp_target.pending) return;
    bmp_target.result = write_bmp(bmp_target, rgb, width, height);
    if (bmp_target.result != BmpResult::written) return;
    bmp_target.pending = false;
    set_output_colour_space(OUTPUT_YUY2);
}

BmpResult write_bmp(const BmpTarget& target, std::uint8_t* rgb, int Wp, int Hp) {
    const int w = scaled_width(Wp, target.x_factor);
    const BmpSize size = bmp_size(Wp, Hp, target.x_factor, target.y_factor);
    if (w <= 0 || size.width <= 0 || size.height <= 0) return BmpResult::nothing_left;
    // Opened as "wb" would, but the old contents are cut to the new length
    // after the write rather than to nothing before it: a file emptied by the
    // open is flushed to disk on close by ext4 (its guard for files rewritten
    // in place), which costs a snapshot more than writing the picture.
    int fd = -1;
    if (!target.writer) {
        fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return BmpResult::cannot_write;
    }
    const float step = static_cast<float>(Wp) / static_cast<float>(w);
    // Rows are gathered at the start of the RGB buffer, which is safe while
    // the output is no wider than the picture; a wider one (a width that is
    // not a multiple of 4) is gathered into a buffer of its own.
    std::vector<std::uint8_t> separate;
    std::uint8_t* out = rgb;
    if (size.width > Wp) {
        separate.resize(static_cast<std::size_t>(3) * size.width * size.height);
        out = separate.data();
    }
    // The source column of each output column, the same for every row.
    std::vector<int> columns(static_cast<std::size_t>(size.width));
    bool identity = size.width == Wp;
    for (int j = 0; j < size.width; ++j) {
        columns[j] = static_cast<int>(static_cast<float>(j) * step + 0.5);
        identity = identity && columns[j] == j;
    }
    for (int i = 0; i < size.height; ++i) {
        const int r = static_cast<int>(static_cast<float>(i) * target.y_factor + 0.5);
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
    if (target.writer) return target.writer(target, out, size.width, size.height);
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
    const bool whole = write_all(fd, header, sizeof header, out, pixel_bytes);
    // Whatever the old file held beyond the new picture goes (a pipe or a
    // device has no length to set: nothing to do there).
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (whole && end >= 0) (void)::ftruncate(fd, end);
    const bool closed = ::close(fd) == 0;
    if (whole && closed) return BmpResult::written;
    // Half a picture is worse than none (a full disk, a quota).
    struct stat st {};
    if (::stat(target.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(target.path.c_str());
    return BmpResult::cannot_write;
}
